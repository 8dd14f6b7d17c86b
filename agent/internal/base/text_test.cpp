#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {1500ms, "1.5s"},  {60s, "1m0s"}, {22500ms, "22.5s"},
      {90061s, "25h1m1s"}, {300ms, "300ms"},  {1ns, "1ns"},  {1500ns, "1.5\xC2\xB5s"},
      {-2s, "-2s"},        {3600s, "1h0m0s"}, {10s, "10s"},  {1ms + 1ns, "1.000001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(TextTest, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, RFC3339RoundTrip) {
  WallTime t = WallTime(std::chrono::seconds(1767225600) + 120ms);
  EXPECT_EQ(FormatRFC3339(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
  auto p = ParseRFC3339("2026-01-01T00:00:00.12Z");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  auto off = ParseRFC3339("2026-01-01T02:00:00+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatRFC3339(*off), "2026-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00Zjunk",
        "2026-01-01T00:00:00.", "1012-12-31T23:00:00Z", "2300-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TextTest, HexEncodeLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(TextTest, Base64URLStrictUnpadded) {
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("-_8").value(), "\xfb\xff");
  for (std::string bad : {"-_8=", "a", "ab+c", "ab/c", "-_9", "a b"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
  EXPECT_EQ(Base64URLDecode("").value(), "");
}

TEST(TextTest, TrimSpaceAndUtf8) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(ToValidUTF8("ok\xC3\xA9\xff\xC3"), "ok\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerASCII("Ab-C"), "ab-c");
}

TEST(TextTest, AsValidUTF8CopiesOnlyWhenAByteIsNotUTF8) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Caf\xC3\xA9 \xF0\x9F\x98\x80", true, "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"Caf\xE9 b", false, "Caf\xEF\xBF\xBD b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xE2\x82", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Quote(c.in);
    std::string storage;
    const std::string_view got = AsValidUTF8(c.in, storage);
    EXPECT_EQ(got, c.want) << Quote(c.in);
    // Valid text is handed back as it stands, never copied.
    if (c.valid) {
      EXPECT_EQ(got.data(), c.in.data()) << Quote(c.in);
    }
  }
}

TEST(TextTest, FieldsSplitAtTheWhiteSpaceTrimSpaceRemoves) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"a", {"a"}},
      {"  route-policy  RP-IN\tin\r", {"route-policy", "RP-IN", "in"}},
      // No-break space and ideographic space separate words; invalid bytes stay in them.
      {"x\xC2\xA0y\xE3\x80\x80z", {"x", "y", "z"}},
      {"\xff\xC2 a", {"\xff\xC2", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace nimbrook::base

namespace nimbrook::base {
namespace {

TEST(TextTest, LinesAreThePiecesBetweenLineEnds) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"\n\n", {"", "", ""}},
      {"one\r\n two \nthree", {"one\r", " two ", "three"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view l : Lines(c.text)) {
      // Views into the text itself, never copies.
      EXPECT_TRUE(l.data() >= c.text.data() && l.data() + l.size() <= c.text.data() + c.text.size())
          << c.text;
      got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << base::Quote(c.text);
  }
}

TEST(JSONDepthWithinTest, CountsBracketsOutsideStrings) {
  const struct {
    const char* text;
    int limit;
    bool want;
  } cases[] = {
      {"[[1]]", 2, true},        {"[[[1]]]", 2, false},         {R"({"a":"[[[["})", 1, true},
      {R"(["\"[[["])", 1, true}, {R"(["\\",[[1]]])", 2, false}, {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDepthWithin(c.text, c.limit), c.want) << c.text;
}

}  // namespace
}  // namespace nimbrook::base
