#include "internal/drivers/redact.h"

#include <gtest/gtest.h>

namespace nimbrook::drivers {
namespace {

TEST(RedactSecrets, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"neighbor 10.0.0.1 password s3cret", "neighbor 10.0.0.1 password <redacted>"},
      {"neighbor 10.0.0.1 password 7 0822455D0A16", "neighbor 10.0.0.1 password 7 <redacted>"},
      {"'neighbor 10.0.0.1 password abc' failed", "'neighbor 10.0.0.1 password <redacted>' failed"},
      {"enable SECRET hunter2 and Key k1", "enable SECRET <redacted> and Key <redacted>"},
      {"ospf authentication-key 0 abc", "ospf authentication-key 0 <redacted>"},
      {"no password here:", "no password <redacted>"},  // any word after it
      {"keyboard layout us", "keyboard layout us"},
      {"password", "password"},
      {"failure: tcp-md5-key=s3cret is invalid", "failure: tcp-md5-key=<redacted> is invalid"},
      {"auth-key=abc,def name=x", "auth-key=<redacted> name=x"},
      {"=password=\"two words\" x", "=password=<redacted> x"},
      {"secret = k2", "secret = <redacted>"},
      {R"(tcp-md5-key="a\"b c\\" name=x)", "tcp-md5-key=<redacted> name=x"},
      {"key=\"unterminated \\\" tail\nnext line", "key=<redacted>\nnext line"},
      {"hotkey=1 monkey=2", "hotkey=1 monkey=2"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RedactSecrets(in), want);
  }
}

}  // namespace
}  // namespace nimbrook::drivers
