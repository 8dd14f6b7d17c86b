// Routing-policy observation: RPL text rebuilt from the policy-repository reply, and the name,
// member and prefix-entry readers over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/drivers/iosxr/html_entities.h"
#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Decodes into a fresh string, so each case sees only its own output.
std::string unescape(std::string_view s) {
  std::string out;
  internal::AppendUnescapedHTML(out, s);
  return out;
}

// Every reference that is not recognised or is malformed passes through unchanged. The four
// out-of-range numeric references on one line all give the same three-byte replacement sequence.
TEST(HTMLUnescapeTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#39;&#x27;&#X27;", "'''"},
      {"&#36", "$"},               // numeric without ";"
      {"&amp x", "& x"},           // a legacy name without ";"
      {"&ampfoo;", "&foo;"},       // the longest legacy name that begins the run
      {"&notit;", "\xC2\xACit;"},  // "not" is a legacy name
      {"&bogus; &; & &#; &#x;", "&bogus; &; & &#; &#x;"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},  // two code points
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#128;&#x9f;", "\xE2\x82\xAC\xC5\xB8"},  // the C1 range read as Windows-1252
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"plain", "plain"},
      {"&", "&"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.want) << c.in;
}

// Strict less-than between neighbours proves both ascending order and that no name repeats. The
// size floor catches a table that was cut short.
TEST(HTMLUnescapeTest, TableIsSortedAndComplete) {
  ASSERT_GT(internal::kNamedReferenceCount, 2000u);
  for (size_t i = 1; i < internal::kNamedReferenceCount; ++i) {
    ASSERT_LT(internal::kNamedReferences[i - 1].name, internal::kNamedReferences[i].name);
  }
}

// In "shortest text", the lazy body ends at the first closing tag, and the stray
// "b</rpl-community-set>" after it has no opening tag. In "marker without a complete element", a
// full opening tag with no closing tag ends the output early. Self-closing and attributed tags are
// not full opening tags, so they are skipped byte by byte.
TEST(RoutingPolicyToCLITest, Table) {
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"no marker: unchanged", "<data><x>route-policy A</x></data>",
       "<data><x>route-policy A</x></data>"},
      {"entities decoded",
       "<rpl-route-policy>route-policy A\n  if med &lt; 10 then\n  set community (65000:1) "
       "&#39;x&#39;\nend-policy</rpl-route-policy>",
       "route-policy A\n  if med < 10 then\n  set community (65000:1) 'x'\nend-policy\n"},
      {"each element once, in order, open and close names may differ",
       "<rpl-prefix-set>prefix-set P</rpl-prefix-set><x/><rplas-path-set>as-path-set "
       "Q</rpl-route-policy>"
       "<large-community-set-as-text>large-community-set L</large-community-set-as-text>",
       "prefix-set P\nas-path-set Q\nlarge-community-set L\n"},
      {"self-closing and attributed elements are not matched",
       "<rpl-route-policy/><rpl-route-policy a=\"1\">route-policy X</rpl-route-policy>", ""},
      {"marker without a complete element", "<rpl-route-policy>route-policy A", ""},
      {"shortest text", "<rpl-community-set>a</rpl-community-set>b</rpl-community-set>", "a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xrRoutingPolicyToCLI(c.reply), c.want) << c.name;
}

// The fixture is irregular on purpose. It has a repeated policy name, indented headers, quoted
// names, a member line after end-set outside any set, a "!" inside a large-community set, an empty
// set and repeated members.
constexpr std::string_view kRPL =
    "route-policy RP-A\n"
    "  pass\n"
    "end-policy\n"
    "  route-policy RP-B\n"
    "route-policy RP-A\n"
    "route-policy 'RP-Q'\n"
    "prefix-set PS-1\n"
    "  10.0.0.0/8 le 24,\n"
    "  192.168.0.0/16 ge 16 le 24,\n"
    "  172.16.0.0/12 eq 24,\n"
    "  10.1.0.0/16 le 24 ge 20,\n"
    "  10.1.2.3/16,\n"
    "  10.0.0.0/8 le 24\n"
    "end-set\n"
    "prefix-set \"PS-2\"\n"
    "end-set\n"
    " prefix-set PS-INDENTED\n"
    "  10.9.0.0/16\n"
    "end-set\n"
    "community-set 'CS-1'\n"
    "  65000:100,\n"
    "  ios-regex '_65000:.*',\n"
    "  65000:100\n"
    "end-set\n"
    "  10.8.0.0/16\n"
    "large-community-set LC-1\n"
    "  65000:1:1\n"
    "!\n"
    "  65000:2:2\n"
    "community-set CS-EMPTY\n"
    "end-set\n"
    "as-path-set AP-1\n"
    "  ios-regex '^65000_',\n"
    "  length ge 10\n"
    "end-set\n";

// Names come out once each in first-seen order, and headers indented with blanks still count.
// Policy and prefix-set names keep their quotes.
TEST(RPLNameListTest, Table) {
  EXPECT_THAT(ParseIosXrPolicyNames(kRPL), ElementsAre("RP-A", "RP-B", "'RP-Q'"));
  EXPECT_THAT(ParseIosXrPrefixListNames(kRPL), ElementsAre("PS-1", "\"PS-2\"", "PS-INDENTED"));
  // Quotes come off object names; a large-community-set header is not a community-set one.
  EXPECT_THAT(ParseIosXrCommunityNames(kRPL), ElementsAre("CS-1", "CS-EMPTY"));
  EXPECT_THAT(ParseIosXrLargeCommunityNames(kRPL), ElementsAre("LC-1"));
  EXPECT_THAT(ParseIosXrAsPathNames(kRPL), ElementsAre("AP-1"));
  // A reply that never became RPL text: no line begins with a keyword.
  const std::string xml =
      xrRoutingPolicyToCLI("<data><route-policy-name>X</route-policy-name></data>");
  EXPECT_THAT(ParseIosXrPolicyNames(xml), IsEmpty());
  EXPECT_THAT(ParseIosXrCommunityMembers(xml), IsEmpty());
}

// Member lists are keyed by the header name as written, quotes included, and the expected lists
// are written in byte order of the names rather than file order. The community reader also reads
// large-community sets. An "ios-regex" member loses its keyword and quotes, and the "!" line ends
// LC-1's members. A set with no members still gets an empty list.
TEST(RPLMembersTest, Table) {
  EXPECT_EQ(ParseIosXrCommunityMembers(kRPL), (NameLists{{"'CS-1'", {"65000:100", "_65000:.*"}},
                                                         {"CS-EMPTY", {}},
                                                         {"LC-1", {"65000:1:1"}}}));
  EXPECT_EQ(ParseIosXrAsPathMembers(kRPL), (NameLists{{"AP-1", {"^65000_", "length ge 10"}}}));
  // One name in two headers gets one list, repeats skipped.
  EXPECT_EQ(ParseIosXrAsPathMembers("as-path-set A\n  x\nend-set\nas-path-set A\n  x,\n  y\n"),
            (NameLists{{"A", {"x", "y"}}}));
}

TEST(RPLPrefixEntriesTest, Table) {
  EXPECT_EQ(ParseIosXrPrefixEntries(kRPL),
            (NameLists{{"\"PS-2\"", {}},
                       {"PS-1",
                        {"10.0.0.0/8|8|24", "192.168.0.0/16|16|24", "172.16.0.0/12|24|24",
                         "10.1.0.0/16|16|16"}}}));  // le before ge matches no entry
  // eq wins over ge and le; an unparsable prefix is dropped.
  EXPECT_EQ(ParseIosXrPrefixEntries("prefix-set P\n  10.0.0.0/8 ge 9 le 30 eq 12\n  nope/8\n"),
            (NameLists{{"P", {"10.0.0.0/8|12|12"}}}));
  // Any non-digit, or an empty string, gives 0 rather than a partial value.
  EXPECT_EQ(atoiIosXr("24"), 24);
  EXPECT_EQ(atoiIosXr(""), 0);
  EXPECT_EQ(atoiIosXr("2x"), 0);
}

// The fast paths must read exactly what the patterns read: random lines and texts built from
// the pieces that matter, each read both ways.
std::string randomText(std::mt19937& rng, int pieces) {
  // The pieces include bytes at or above 0x80, so lines that take the RE2 fallback inside the fast
  // matchers are mixed with plain ASCII ones.
  static const char* kPieces[] = {" ",
                                  "  ",
                                  "\t",
                                  "\r",
                                  "\n",
                                  ",",
                                  "ge",
                                  "le",
                                  "eq",
                                  " ge ",
                                  " le ",
                                  " eq ",
                                  "1",
                                  "24",
                                  "10.0.0.0/8",
                                  "x",
                                  "'",
                                  "\"",
                                  "prefix-set ",
                                  "route-policy ",
                                  "community-set ",
                                  "large-community-set ",
                                  "as-path-set ",
                                  "\xC3\xA9",
                                  "\xFF"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (int i = 0; i < pieces; ++i) out += kPieces[pick(rng)];
  return out;
}

// The fixed seed makes a failing line reproducible. Both readers must agree on accepting the line
// and on each of the four groups, and a group that is absent compares as an empty view on both
// sides.
TEST(FastPathTest, PrefixEntryLinesReadAsThePatternReadsThem) {
  std::mt19937 rng(20);
  for (int i = 0; i < 200000; ++i) {
    std::string line = randomText(rng, 1 + i % 9);
    // The entry matcher reads one line at a time, so newlines are removed before comparing.
    std::erase(line, '\n');
    std::string_view p, g, l, e;
    const bool fast = internal::matchPrefixEntry(line, &p, &g, &l, &e);
    re2::StringPiece rp, rg, rl, re;
    const bool slow = RE2::FullMatch(line, internal::prefixEntryPattern(), &rp, &rg, &rl, &re);
    ASSERT_EQ(fast, slow) << testing::PrintToString(line);
    if (!fast) continue;
    ASSERT_EQ(p, std::string_view(rp.data(), rp.size())) << testing::PrintToString(line);
    ASSERT_EQ(g, std::string_view(rg.data(), rg.size())) << testing::PrintToString(line);
    ASSERT_EQ(l, std::string_view(rl.data(), rl.size())) << testing::PrintToString(line);
    ASSERT_EQ(e, std::string_view(re.data(), re.size())) << testing::PrintToString(line);
  }
}

// Each fast reader is checked against a reference built from a plain multiline pattern. The texts
// run to 40 pieces, so they include newlines, blank-only lines and headers that are cut off.
TEST(FastPathTest, NameListsReadAsThePatternsReadThem) {
  std::mt19937 rng(21);
  const RE2 route("(?m)^\\s*route-policy (\\S+)", RE2::Latin1);
  const RE2 prefix("(?m)^\\s*prefix-set (\\S+)", RE2::Latin1);
  const RE2 community("(?m)^\\s*community-set (\\S+)", RE2::Latin1);
  const RE2 large("(?m)^\\s*large-community-set (\\S+)", RE2::Latin1);
  const RE2 aspath("(?m)^\\s*as-path-set (\\S+)", RE2::Latin1);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = randomText(rng, 1 + i % 40);
    ASSERT_EQ(ParseIosXrPolicyNames(text), uniqueNamesIosXr(route, text))
        << testing::PrintToString(text);
    ASSERT_EQ(ParseIosXrPrefixListNames(text), uniqueNamesIosXr(prefix, text));
    ASSERT_EQ(ParseIosXrCommunityNames(text), uniqueObjectNamesIosXr(community, text));
    ASSERT_EQ(ParseIosXrLargeCommunityNames(text), uniqueObjectNamesIosXr(large, text));
    ASSERT_EQ(ParseIosXrAsPathNames(text), uniqueObjectNamesIosXr(aspath, text));
    // One header pattern covers both community-set and large-community-set, matching the way the
    // member reader merges the two kinds.
    const RE2 header("^(?:large-)?community-set (\\S+)\\s*$", RE2::Latin1);
    ASSERT_EQ(ParseIosXrCommunityMembers(text), blockMembersIosXr(header, text));
  }
}

// The expected text comes from an unanchored FindAndConsume over the same pattern. Comparing it
// with the real converter checks that skipping candidates and returning early lose no element the
// full scan would find.
TEST(FastPathTest, RPLTextRebuiltAsThePatternFindsIt) {
  const RE2 element(
      "(?s)<(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|large-community-"
      "set-as-text)>(.*?)</(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|"
      "large-community-set-as-text)>",
      RE2::Latin1);
  static const char* kPieces[] = {"<rpl-route-policy>",
                                  "</rpl-route-policy>",
                                  "<rpl-prefix-set>",
                                  "</rplas-path-set>",
                                  "<large-community-set-as-text>",
                                  "</large-community-set-as-text>",
                                  "<rpl",
                                  "<rpl-route-policy a=\"1\">",
                                  "<rpl-prefix-set/>",
                                  "x",
                                  "&lt;",
                                  "\n",
                                  "</",
                                  ">",
                                  "<"};
  std::mt19937 rng(22);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int k = 0; k < 1 + i % 12; ++k) text += kPieces[pick(rng)];
    std::string want;
    // This mirrors the converter's pass-through for replies without a marker, so such texts are
    // expected back unchanged.
    if (text.find("<rpl-") == std::string::npos && text.find("<rplas-") == std::string::npos &&
        text.find("<large-community-set-as-text>") == std::string::npos) {
      want = text;
    } else {
      re2::StringPiece in(text), g;
      while (RE2::FindAndConsume(&in, element, &g)) {
        internal::AppendUnescapedHTML(want, std::string_view(g.data(), g.size()));
        want += '\n';
      }
    }
    ASSERT_EQ(xrRoutingPolicyToCLI(text), want) << testing::PrintToString(text);
  }
}

// Lines are built from quotes, commas, "ios-regex" fragments and bytes above 0x7F. The matcher
// must accept exactly the lines the pattern fully matches, and return the same captured member.
TEST(FastPathTest, MemberLinesReadAsThePatternReadsThem) {
  static const char* kPieces[] = {" ", "  ",        "\t",         "\r",      ",",
                                  "'", "ios-regex", "ios-regex ", "65000:1", "x",
                                  "_", "\xC3\xA9",  "\xFF",       "\""};
  std::mt19937 rng(23);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    for (int k = 0; k < 1 + i % 8; ++k) line += kPieces[pick(rng)];
    std::string_view fast;
    const bool ok = internal::matchMember(internal::memberPattern(), line, &fast);
    re2::StringPiece slow;
    const bool want = RE2::FullMatch(line, internal::memberPattern(), &slow);
    ASSERT_EQ(ok, want) << testing::PrintToString(line);
    if (ok) {
      ASSERT_EQ(fast, std::string_view(slow.data(), slow.size())) << testing::PrintToString(line);
    }
  }
}

}  // namespace
}  // namespace nimbrook::iosxr
