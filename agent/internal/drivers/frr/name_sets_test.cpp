#include "internal/drivers/frr/name_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace nimbrook::frr::internal {
namespace {

// The collections against the plain form of what they promise (first appearance, each value
// once per list, lists by name in byte order), over lists of every length around the point
// where a list moves into the table, with values repeated near and far.
TEST(NameSetsTest, MatchThePlainForm) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> names, values;
    const int nNames = 1 + round % 9, nValues = 1 + (round * 7) % 40;
    for (int i = 0; i < nNames; ++i) names.push_back("L" + std::to_string(rng() % 12));
    for (int i = 0; i < nValues; ++i)
      values.push_back(std::string(1 + rng() % 3, 'a' + rng() % 26));
    values.push_back("");

    MemberMap m;
    UniqueList u;
    UniqueViews uv;
    std::map<std::string, std::vector<std::string>> want;
    std::vector<std::string> wantUnique;
    for (int i = 0; i < 300; ++i) {
      const std::string& n = names[rng() % names.size()];
      const std::string& v = values[rng() % values.size()];
      m.add(n, v);
      auto& l = want[n];
      if (std::find(l.begin(), l.end(), v) == l.end()) l.push_back(v);
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(u.add(v), !v.empty() && std::find(wantUnique.begin(), wantUnique.end(), v) ==
                                              wantUnique.end());
        uv.add(v);
        if (!v.empty() && std::find(wantUnique.begin(), wantUnique.end(), v) == wantUnique.end()) {
          wantUnique.push_back(v);
        }
      }
    }
    EXPECT_EQ(u.take(), wantUnique);
    EXPECT_EQ(sortedStrings(uv.take()), [&] {
      auto s = wantUnique;
      std::sort(s.begin(), s.end());
      return s;
    }());
    MemberMap copy = m;
    EXPECT_EQ(m.take(), want);
    EXPECT_EQ(copy.takeJSON(), drivers::Json(want));
  }
}

// Names that agree in their first eight bytes, or are zero-padded prefixes of one another,
// still sort in byte order.
TEST(NameSetsTest, SortByLeadingBytesKeepsByteOrder) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {"abcdefgh2", "abcdefgh1", "abc",  "abc\0"s,      "ab\xff",
                                          "",          "abcdefgh",  "\x80", "abcdefgh\0x"s};
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto want = texts;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedStrings(views), want);
}

}  // namespace
}  // namespace nimbrook::frr::internal
