/*
 * Checks the drift wording helpers against literal strings. DriftResult is run over table cases
 * from no objects up to a list past the naming cap, and SameValue and SameWords over spellings,
 * prefixes, addresses and placeholders. WhatDiffers is tried in and out of order and with a long
 * value, and NotTakenBack at its cap.
 */
#include "internal/drivers/drift.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrook::drivers {
namespace {

// Numbering starts at 1, so names("X", 11) gives X1 through X11, and X11 is the one counted as "1
// more".
std::vector<std::string> names(const char* stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", stem, i));
  return out;
}

TEST(DriftResult, NamesEachFindingAndSaysWhenNothingWasCompared) {
  struct Case {
    const char* name;
    DriftFindings f;
    bool hasDiff;
    std::string summary;
  };
  // The summary keeps each vector's order, so RM-IN comes before PL-IN as listed.
  const Case cases[] = {
      {"nothing on either side",
       {},
       false,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none"},
      {"all match",
       {.Compared = 1},
       false,
       "no drift: 1 managed object compared with the cancelled deploy"},
      {"every kind of finding, in a fixed order",
       {.Missing = {"PL-NEW"}, .Extra = {"RM-IN", "PL-IN"}, .Changed = {"CL-A"}, .Compared = 4},
       true,
       "missing on the router: PL-NEW; on the router, not in the cancelled deploy: RM-IN, PL-IN; "
       "changed on the router: CL-A"},
      // Ten names, then how many more: the summary ends up in a job's error, which is capped.
      {"eleven extra",
       {.Extra = names("X", 11), .Compared = 11},
       true,
       "on the router, not in the cancelled deploy: X1, X2, X3, X4, X5, X6, X7, X8, X9, X10 and 1 "
       "more"},
      {"exactly ten missing",
       {.Missing = names("M", 10), .Compared = 10},
       true,
       "missing on the router: M1, M2, M3, M4, M5, M6, M7, M8, M9, M10"},
  };
  for (const auto& c : cases) {
    // Tags any failed expectation with the case's name.
    SCOPED_TRACE(c.name);
    const DiffResult d = DriftResult(c.f);
    EXPECT_EQ(d.HasDiff, c.hasDiff);
    EXPECT_EQ(d.Summary, c.summary);
    // Only a comparison of nothing at all is no evidence.
    EXPECT_EQ(d.NothingCompared, c.f.Compared == 0);
  }
}

TEST(DriftValues, SameValueTakesTheRoutersSpellingAndPlaceholders) {
  struct Case {
    const char* wrote;
    const char* holds;
    bool same;
  };
  const Case cases[] = {
      {"65001", "65001", true},
      {"65001", "65099", false},
      {"yes", "true", true},
      {"no", "false", true},
      {"no", "true", false},
      {"2001:DB8:0::/48", "2001:db8::/48", true},
      {"10.20.0.0/16", "198.51.100.0/24", false},
      {"10.20.0.1/16", "10.20.0.0/16", false},  // a host address is no prefix to respell
      {"2001:DB8::1", "2001:db8::1", true},
      {"{{nbrk-secret:bgp.md5:0e6c6a43-6b5a-4d8f-9d55-8d2b9c1f0a11}}", "anything", true},
      {"{{nbrk-secret:", "anything", false},  // an opening alone is no placeholder
      {"nbrk-in", "nbrk-in-v6", false},
  };
  // The written value goes into the failure message so the row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(SameValue(c.wrote, c.holds), c.same) << c.wrote;
  // A line is its words, each held to the same rule; a word more or less is another line.
  EXPECT_TRUE(SameWords({"prefix", "2001:DB8::/32", "yes"}, {"prefix", "2001:db8::/32", "true"}));
  // Four words against three fail on the count alone, though the first three match.
  EXPECT_FALSE(SameWords({"set", "med", "10"}, {"set", "med", "10", "additive"}));
  EXPECT_FALSE(SameWords({"pass"}, {"drop"}));
}

TEST(DriftValues, WhatDiffersNamesTheFirstPlaceTheyPart) {
  const std::vector<std::string> wrote = {"10.20.0.0/16", "10.30.0.0/16"};
  EXPECT_EQ(WhatDiffers("prefix-list P", wrote, {"198.51.100.0/24", "10.30.0.0/16"}, false),
            "prefix-list P: the deploy wrote \"10.20.0.0/16\", the router holds "
            "\"198.51.100.0/24\"");
  EXPECT_EQ(
      WhatDiffers("prefix-list P", wrote, {"10.30.0.0/16", "10.20.0.0/16", "10.9.0.0/16"}, false),
      "prefix-list P: the deploy wrote nothing, the router holds \"10.9.0.0/16\"");
  // In order, the same entries swapped part at the first.
  EXPECT_EQ(WhatDiffers("policy P", wrote, {"10.30.0.0/16", "10.20.0.0/16"}, true),
            "policy P: the deploy wrote \"10.20.0.0/16\", the router holds \"10.30.0.0/16\"");
  // The 200-byte value is cut to 80 bytes plus "...". With holds empty the ordered loop stops at
  // once, so the router's side reads nothing.
  const std::string longLine(200, 'x');
  EXPECT_EQ(WhatDiffers("p", {longLine}, {}, true),
            "p: the deploy wrote \"" + std::string(80, 'x') + "...\", the router holds nothing");
}

TEST(DriftValues, NotTakenBackNamesTenLinesThenCounts) {
  // No lines give an empty string, not the bare heading.
  EXPECT_EQ(NotTakenBack({}), "");
  EXPECT_EQ(NotTakenBack({"a", "b"}), "not taken back by the revert: a; b");
  // Twelve lines: ten are named, then " and 2 more".
  EXPECT_EQ(NotTakenBack(names("L", 12)),
            "not taken back by the revert: L1; L2; L3; L4; L5; L6; L7; L8; L9; L10 and 2 more");
}

}  // namespace
}  // namespace nimbrook::drivers
