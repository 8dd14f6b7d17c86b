#include "internal/base/fatal.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nimbrook::base {
namespace {

// An exception that escapes a thread's work ends the process with status 1 and one JSON record
// that says why, never an abort by signal.
TEST(FatalDeathTest, AnUncaughtExceptionOnAnyThreadExitsWithOneRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* want;  // a regular expression the record must match
  } cases[] = {
      {"memory", [] { throw std::bad_alloc(); },
       R"(^\{"time":"[0-9-]+T[0-9:.]+Z","level":"ERROR","msg":"out of memory; the agent stops","err":"std::bad_alloc"\}
$)"},
      {"thread",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       R"("msg":"could not start a thread; the agent stops","err":"thread: Resource temporarily unavailable"\})"},
      {"other", [] { throw std::runtime_error("bad \"quote\"\nline"); },
       R"("msg":"uncaught failure; the agent stops","err":"bad \\"quote\\"\\u000aline"\})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ExitOnUncaughtException(2);
          std::thread(c.fail).join();
        },
        ::testing::ExitedWithCode(1), c.want);
  }
}

}  // namespace
}  // namespace nimbrook::base
