#include "internal/base/error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "internal/base/openssl_errors.h"

namespace nimbrook::base {
namespace {

struct Category {
  std::string name;
};

Result<int> failing() { return Failf("get routers returned HTTP {}: {}", 500, "boom"); }

TEST(ErrorTest, WrapKeepsChainCodeAndPayload) {
  Error inner = Error::FromErrno(ENOENT, "open /x");
  inner.WithPayload(Category{"io"});
  Error outer = wrap(inner, "reading config {}", "/x");
  EXPECT_EQ(outer.message(), "reading config /x: open /x: no such file or directory");
  EXPECT_TRUE(outer.IsNotExist());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x: no such file or directory");
  ASSERT_NE(outer.payload<Category>(), nullptr);
  EXPECT_EQ(outer.payload<Category>()->name, "io");
  EXPECT_EQ(outer.payload<int>(), nullptr);
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(ErrorTest, CopiesDoNotShareLaterChanges) {
  Error a("x");
  Error b = a;
  b.WithCode(std::make_error_code(std::errc::timed_out));
  EXPECT_FALSE(a.code());
  EXPECT_TRUE(b.Is(std::errc::timed_out));
}

TEST(ErrorTest, ResultHelpers) {
  auto r = failing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "get routers returned HTTP 500: boom");
  Status ok = Ok();
  EXPECT_TRUE(ok);
  EXPECT_EQ(Error().message(), "");
}

TEST(OpenSSLErrorsTest, DrainJoinsAndEmptiesTheQueue) {
  EXPECT_EQ(DrainOpenSSLErrors(), "");
  ERR_raise(ERR_LIB_SYS, ENOENT);
  ERR_raise(ERR_LIB_SYS, EACCES);
  std::string text = DrainOpenSSLErrors();
  EXPECT_NE(text.find("; "), std::string::npos) << text;
  EXPECT_EQ(DrainOpenSSLErrors(), "");
}

}  // namespace
}  // namespace nimbrook::base
