#include "internal/drivers/redact.h"

#include <gtest/gtest.h>

namespace nimbrook::drivers {
namespace {

struct MaskCase {
  const char* in;
  const char* want;
};

// Masking a second time changes nothing: errors are masked again by each layer they cross.
void expectMasked(const MaskCase& c) {
  SCOPED_TRACE(c.in);
  const std::string once = RedactSecrets(c.in);
  EXPECT_EQ(once, c.want);
  EXPECT_EQ(RedactSecrets(once), once);
}

TEST(RedactSecrets, Table) {
  const MaskCase cases[] = {
      {"neighbor 10.0.0.1 password s3cret", "neighbor 10.0.0.1 password <redacted>"},
      {"neighbor 10.0.0.1 password 7 0822455D0A16", "neighbor 10.0.0.1 password 7 <redacted>"},
      // A quote after a bare value is part of it.
      {"'neighbor 10.0.0.1 password abc' failed", "'neighbor 10.0.0.1 password <redacted> failed"},
      {"enable SECRET hunter2 and Key k1", "enable SECRET <redacted> and Key <redacted>"},
      {"ospf authentication-key 0 abc", "ospf authentication-key 0 <redacted>"},
      {"no password here:", "no password <redacted>"},  // any word after it
      {"keyboard layout us", "keyboard layout us"},
      {"password", "password"},
      {"password \nnext", "password \nnext"},  // a value never starts on the next line
      {"failure: tcp-md5-key=s3cret is invalid", "failure: tcp-md5-key=<redacted> is invalid"},
      {"auth-key=abc,def name=x", "auth-key=<redacted> name=x"},
      {"auth_key=abc name=x", "auth_key=<redacted> name=x"},
      {"=password=\"two words\" x", "=password=<redacted> x"},
      {"secret = k2", "secret = <redacted>"},
      {R"(tcp-md5-key="a\"b c\\" name=x)", "tcp-md5-key=<redacted> name=x"},
      {"key=\"unterminated \\\" tail\nnext line", "key=<redacted>\nnext line"},
      {"hotkey=1 monkey=2", "hotkey=1 monkey=2"},
      {"", ""},
  };
  for (const auto& c : cases) expectMasked(c);
}

// Each platform's own line forms, with values holding the other kind of quote.
TEST(RedactSecrets, QuotesOfEveryKindAreMaskedWhole) {
  const MaskCase cases[] = {
      // RouterOS: attribute lines, API words, the export's quoted values and wrapped lines.
      {"tcp-md5-key=Ab'Tail9Secret", "tcp-md5-key=<redacted>"},
      {"/routing bgp connection add name=p1 remote.address=192.0.2.1 tcp-md5-key=Ab'Tail9Secret "
       "templates=default",
       "/routing bgp connection add name=p1 remote.address=192.0.2.1 tcp-md5-key=<redacted> "
       "templates=default"},
      {"tcp-md5-key=a\"b name=x", "tcp-md5-key=<redacted> name=x"},
      {R"(add tcp-md5-key="it's \"q\" x" name=x)", "add tcp-md5-key=<redacted> name=x"},
      {"=password=a'b\"c =name=x", "=password=<redacted> =name=x"},
      {"!trap =message=bad value: tcp-md5-key='q w' =x=1",
       "!trap =message=bad value: "
       "tcp-md5-key=<redacted> =x=1"},
      {"add tcp-md5-key=\"abc \\\r\n    def\" name=x", "add tcp-md5-key=<redacted> name=x"},
      {"add tcp-md5-key=abc\\\n    def name=x", "add tcp-md5-key=<redacted> name=x"},
      {"add name=p1 \\\n    tcp-md5-key=abc", "add name=p1 \\\n    tcp-md5-key=<redacted>"},
      // A command quoted inside an error keeps the error's own text.
      {R"(line "add tcp-md5-key=\"a \\\"b\\\" c\" name=x": failure)",
       R"(line "add tcp-md5-key=<redacted> name=x": failure)"},
      {R"(line "add tcp-md5-key=\"a b": failure)", R"(line "add tcp-md5-key=<redacted>": failure)"},
      // VyOS: single quotes, no escapes inside.
      {"set protocols bgp neighbor 192.0.2.1 password 'x y'",
       "set protocols bgp neighbor 192.0.2.1 password <redacted>"},
      {"set protocols bgp neighbor 192.0.2.1 password 'a\"b'",
       "set protocols bgp neighbor 192.0.2.1 password <redacted>"},
      {"[protocols bgp neighbor 192.0.2.1 password 'x y'] is not valid",
       "[protocols bgp neighbor 192.0.2.1 password <redacted>] is not valid"},
      {R"(password 'C:\' x)", "password <redacted> x"},
      {R"(set service x password 'it'\''s a' x)", "set service x password <redacted> x"},
      {"set system login user u authentication plaintext-password 'open\nset x",
       "set system login user u authentication plaintext-password <redacted>\nset x"},
      // FRR.
      {"neighbor 10.0.0.1 password abc'def", "neighbor 10.0.0.1 password <redacted>"},
      {"line 3: % Unknown command: neighbor 10.0.0.1 password s3 cr3t\n% Unknown",
       "line 3: % Unknown command: neighbor 10.0.0.1 password <redacted> cr3t\n% Unknown"},
      {" ip ospf message-digest-key 1 md5 K3y", " ip ospf message-digest-key 1 md5 <redacted>"},
      // IOS.
      {"neighbor 1.1.1.1 password 7 0822455D0A16", "neighbor 1.1.1.1 password 7 <redacted>"},
      {"username u secret 9 $9$abc", "username u secret 9 <redacted>"},
      {"enable secret level 15 5 $1$xy", "enable secret level 15 5 <redacted>"},
      {" key-string 7 060506324F41\r\n", " key-string 7 <redacted>\r\n"},
      {"crypto isakmp key Sh4'red address 10.0.0.2",
       "crypto isakmp key <redacted> address 10.0.0.2"},
      // Junos: set and curly forms, text escaped inside XML.
      {"set protocols bgp group G authentication-key \"$9$abc\"",
       "set protocols bgp group G authentication-key <redacted>"},
      {"set security ike policy P pre-shared-key ascii-text \"p s'k\"",
       "set security ike policy P pre-shared-key ascii-text <redacted>"},
      {"authentication-key \"$9$xyz\"; ## SECRET-DATA",
       "authentication-key <redacted>; ## "
       "SECRET-DATA"},
      {"echo authentication-key &quot;a b&quot; done", "echo authentication-key <redacted> done"},
      // An element's name is no statement: its attributes stay, a secret attribute is masked.
      {"<secret a=\"1\" password=\"x y\">s</secret >",
       "<secret a=\"1\" password=<redacted>>s</secret >"},
      // Not secrets: words that only hold one of the secret words.
      {"keyboard hotkey=1 keychain KC key-id 2", "keyboard hotkey=1 keychain KC key-id 2"},
      {"service password-encryption", "service password-encryption"},
      {"set x authentication-key-chain K", "set x authentication-key-chain K"},
      {"description \"secrets here\"", "description \"secrets here\""},
  };
  for (const auto& c : cases) expectMasked(c);
}

// IOS takes the rest of the line as a password or key, blanks and all; the line after it and a
// quoted value's end are as in every dialect.
TEST(RedactSecrets, IOSValuesRunToTheLineEnd) {
  const MaskCase cases[] = {
      {"username u password 0 my pass phrase\r\nend", "username u password 0 <redacted>\r\nend"},
      {"neighbor 1.1.1.1 password 7 0822455D0A16", "neighbor 1.1.1.1 password 7 <redacted>"},
      {"% Invalid input: neighbor 1.1.1.1 password a'b \"c d\nR1#",
       "% Invalid input: neighbor 1.1.1.1 password <redacted>\nR1#"},
      {"key-string 7 060506324F41", "key-string 7 <redacted>"},
      {"keychain KC key-id 2", "keychain KC key-id 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = RedactSecrets(c.in, BareValue::ToLineEnd);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(RedactSecrets(once, BareValue::ToLineEnd), once);
  }
}

}  // namespace
}  // namespace nimbrook::drivers
