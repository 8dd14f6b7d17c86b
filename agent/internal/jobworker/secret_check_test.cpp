#include "internal/jobworker/secret_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/rosapi/rosapi.h"

namespace nimbrook::jobworker {
namespace {

const std::string kRef = "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000";
const std::string kPlaceholder = "{{nbrk-secret:" + kRef + "}}";

std::string replaced(std::string_view text, std::string_view placeholder, std::string_view with) {
  std::string out(text);
  out.replace(out.find(placeholder), placeholder.size(), with);
  return out;
}

// RouterOS: a secret goes where its placeholder stands, and the applier's own reader gets the
// value back exactly; only a placeholder inside a bare word refuses what would end the word or
// be read as a variable, a command or a comment.
TEST(FillSecrets, RouterOSValuesReadBackByTheApplier) {
  struct Case {
    const char* name;
    std::string secret;
    bool inWord;  // the placeholder inside a bare word ("ab{{...}}") carries it
  };
  const Case cases[] = {
      {"dollars", "Pa$$w0rd", false},
      {"a double quote", "a\"b", false},
      {"a backslash, also last", "a\\b\\", false},
      {"blanks inside and at the ends", " sp ace ", false},
      {"a semicolon, brackets and a hash", "x;[y]#z", false},
      {"a question mark", "why?", true},
      {"control characters", "t\tn\nr\r\x01\x7f", false},
      {"a C1 control character", "c1\xc2\x85", false},
      {"an escape-looking text", "\\n\\_\\41", false},
      {"plain UTF-8", "P\xc3\xa4ss-w0rd", true},
  };
  struct Position {
    const char* name;
    std::string attr;    // the password attribute as the artifact writes it
    std::string prefix;  // what the value begins with before the secret
  };
  const Position positions[] = {
      {"inside double quotes", "password=\"" + kPlaceholder + "\"", ""},
      {"a whole bare value", "password=" + kPlaceholder, ""},
      {"inside a bare word", "password=ab" + kPlaceholder, "ab"},
  };
  for (const auto& c : cases) {
    for (const auto& pos : positions) {
      SCOPED_TRACE(std::string(c.name) + ", " + pos.name);
      const std::string text =
          "/routing/bgp/connection\nadd name=P1 " + pos.attr + " remote.address=192.0.2.1\n";
      auto got = fillSecrets("mikrotik", "", text, {{kRef, c.secret}});
      const bool carried = pos.prefix.empty() || c.inWord;
      ASSERT_EQ(got.has_value(), carried) << (got ? got->Text : got.error().message());
      if (!carried) {
        EXPECT_TRUE(got.error().message().starts_with("secret " + kRef + " holds "))
            << got.error().message();
        EXPECT_EQ(got.error().message().find(c.secret), std::string::npos);
        continue;
      }
      const auto lines = rosapi::CommandLines(got->Text);
      ASSERT_EQ(lines.size(), 2u) << got->Text;
      auto cmd = rosapi::ParseCommandLine("/routing/bgp/connection " + lines[1]);
      ASSERT_TRUE(cmd.has_value()) << cmd.error().message() << "\n" << got->Text;
      std::optional<std::string> sent;
      for (const auto& [k, v] : rosapi::SentAttributes(*cmd)) {
        if (k == "password") sent = v;
      }
      EXPECT_EQ(sent, pos.prefix + c.secret) << got->Text;
      // The form written, where it is not the value, is named for the job's masks.
      for (const auto& [form, placeholder] : got->Forms) {
        EXPECT_EQ(placeholder, kPlaceholder);
        EXPECT_NE(got->Text.find(form), std::string::npos);
      }
      EXPECT_EQ(got->Forms.empty(), got->Text == replaced(text, kPlaceholder, c.secret));
    }
  }
}

// The other formats that quote: Junos reads '\"' and '\\' inside double quotes, SR Linux reads
// JSON strings. Outside quotes what they read as syntax is refused, but for a Junos word of its
// own, and formats that do not quote keep their table wherever the placeholder stands.
TEST(FillSecrets, QuotesOfOtherFormats) {
  const std::string secret = "a\"b\\c";
  auto junos = fillSecrets("junos", "", "set x key \"" + kPlaceholder + "\"\n", {{kRef, secret}});
  ASSERT_TRUE(junos.has_value()) << junos.error().message();
  EXPECT_EQ(junos->Text, "set x key \"a\\\"b\\\\c\"\n");
  // A line break is no character a Junos line carries, quoted or not.
  EXPECT_FALSE(fillSecrets("junos", "", "set x key \"" + kPlaceholder + "\"\n", {{kRef, "a\nb"}}));
  // A word of its own goes in double quotes where it needs them; within a word it cannot.
  auto word = fillSecrets("junos", "", "set x key " + kPlaceholder + "\n", {{kRef, secret}});
  ASSERT_TRUE(word.has_value()) << word.error().message();
  EXPECT_EQ(word->Text, "set x key \"a\\\"b\\\\c\"\n");
  auto spaced = fillSecrets("junos", "", "set x key " + kPlaceholder, {{kRef, " a b"}});
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message();
  EXPECT_EQ(spaced->Text, "set x key \" a b\"");
  auto plain = fillSecrets("junos", "", "set x key " + kPlaceholder, {{kRef, "Pa$$?"}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Text, "set x key Pa$$?");
  auto inWord = fillSecrets("junos", "", "set x key ab" + kPlaceholder + "\n", {{kRef, secret}});
  ASSERT_FALSE(inWord.has_value());
  EXPECT_NE(inWord.error().message().find("outside double quotes"), std::string::npos);
  EXPECT_FALSE(fillSecrets("junos", "", "set x key ab" + kPlaceholder, {{kRef, "a b"}}));
  // A quote closed before the placeholder leaves it bare.
  EXPECT_FALSE(fillSecrets("junos", "", "set x \"d\" key ab" + kPlaceholder, {{kRef, secret}}));
  // An escaped quote does not close the quotes around the placeholder.
  EXPECT_TRUE(fillSecrets("junos", "", "set x \"d\\\" " + kPlaceholder + "\"", {{kRef, secret}}));

  const std::string tricky = "q\"b\\s\x01\n\xc2\x85";
  auto srl =
      fillSecrets("srlinux", "", "{\"key\": \"" + kPlaceholder + "\", \"n\": 1}", {{kRef, tricky}});
  ASSERT_TRUE(srl.has_value()) << srl.error().message();
  auto doc = nlohmann::json::parse(srl->Text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << srl->Text;
  EXPECT_EQ(doc["key"], tricky);

  auto vyos = fillSecrets("vyos", "", "set x key '" + kPlaceholder + "'\n", {{kRef, "it's"}});
  EXPECT_FALSE(vyos.has_value());
  auto frr =
      fillSecrets("frr", "", " neighbor X password " + kPlaceholder + "\n", {{kRef, "Pa$$\"w"}});
  ASSERT_TRUE(frr.has_value());
  EXPECT_EQ(frr->Text, " neighbor X password Pa$$\"w\n");
  EXPECT_TRUE(frr->Forms.empty());
}

}  // namespace
}  // namespace nimbrook::jobworker
