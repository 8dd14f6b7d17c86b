#include "internal/base/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fatal.h"
#include "internal/base/logger.h"

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

// A pipe whose reader the test controls, at its smallest size so a few lines fill it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Everything written until the write end closes.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t nl = s.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(s.substr(at));  // a line without its end: cut
      break;
    }
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Runs fn on its own thread; whether it returned within a generous bound. A call stuck on a
// stalled reader never returns.
bool returns(std::function<void()> fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(30s) == std::future_status::ready;
}

// A reader that stalls costs dropped lines, never a blocked logger: lines that got in come out
// whole and in order once it reads again, followed by one notice with the count of the others.
TEST(LogWriterTest, AStalledReaderDropsLinesAndTheirCountFollowsTheDrain) {
  Pipe p;
  auto w = std::make_unique<LogWriter>(p.w, 8192);
  Logger log([&w](std::string_view line) { w->Put(line); });
  const std::string pad(200, 'x');
  constexpr int kLines = 500;
  ASSERT_TRUE(returns([&] {
    for (int i = 0; i < kLines; ++i) log.Info("line", {{"n", i}, {"pad", pad}});
  })) << "a log call waited on the stalled reader";
  EXPECT_GT(w->Dropped(), 0u);
  EXPECT_FALSE(w->Flush(50ms)) << "nothing can drain while nobody reads";

  std::string got;
  std::thread reader([&] { got = p.readAll(); });
  EXPECT_TRUE(w->Flush(30s));
  const uint64_t dropped = w->Dropped();
  w.reset();
  ::close(p.w);
  p.w = -1;
  reader.join();

  const auto lines = splitLines(got);
  ASSERT_FALSE(lines.empty());
  int last = -1;
  size_t written = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto rec = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << "a line cut or mixed: " << lines[i].substr(0, 80);
    if (rec["msg"] == "line") {
      EXPECT_GT(rec["n"].get<int>(), last);
      last = rec["n"].get<int>();
      ++written;
      continue;
    }
    EXPECT_EQ(rec["msg"], "log lines dropped");
    EXPECT_EQ(rec["level"], "WARN");
    EXPECT_EQ(rec["dropped"].get<uint64_t>(), dropped);
    EXPECT_EQ(i, lines.size() - 1) << "the count comes once the buffer has drained";
  }
  EXPECT_EQ(written + dropped, static_cast<size_t>(kLines));
}

// With a reader that keeps up nothing is dropped, and Flush returns once all is out.
TEST(LogWriterTest, AReaderThatKeepsUpGetsEveryLine) {
  Pipe p;
  std::string got;
  std::thread reader([&] { got = p.readAll(); });
  auto w = std::make_unique<LogWriter>(p.w, 1 << 16);
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "{\"n\":" + std::to_string(i) + "}\n";
    while (!w->Put(line)) std::this_thread::yield();
  }
  EXPECT_TRUE(w->Flush(30s));
  EXPECT_EQ(w->Dropped(), 0u);
  w.reset();
  ::close(p.w);
  p.w = -1;
  reader.join();
  const auto lines = splitLines(got);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.back(), "{\"n\":1999}");
}

// The last words of a process whose log reader stalled: the fatal line and an ordinary exit both
// wait a bounded time for the log, then end the process with their code.
TEST(LogWriterDeathTest, AnExitDoesNotWaitOnAStalledReader) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> end;
    int code;
  } cases[] = {
      {"fatal",
       [] {
         ExitOnUncaughtException(STDOUT_FILENO);
         std::thread([] { throw std::bad_alloc(); }).join();
       },
       1},
      {"exit", [] { ExitProcess(75); }, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Pipe p;  // never read
          ::dup2(p.w, STDOUT_FILENO);
          Logger log;
          for (int i = 0; i < 2000; ++i) log.Info("filler", {{"pad", std::string(300, 'y')}});
          c.end();
        },
        ::testing::ExitedWithCode(c.code), "");
  }
}

}  // namespace
}  // namespace nimbrook::base
