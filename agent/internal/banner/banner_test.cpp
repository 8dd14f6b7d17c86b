#include "internal/banner/banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::banner {
namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  EXPECT_EQ(start, s.size()) << "last line not ended by a newline";
  return lines;
}

TEST(Banner, Layout) {
  for (const char* version : {"dev", "1.4.2", "v2.0.0-rc.1+build.7"}) {
    SCOPED_TRACE(version);
    auto lines = splitLines(Text(version));
    ASSERT_EQ(lines.size(), 12u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_FALSE(lines[i].empty()) << "logo line " << i;
      EXPECT_EQ(lines[i].find_last_not_of(' '), lines[i].size() - 1) << "trailing blank " << i;
    }
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "Nimbrook Agent");
    EXPECT_EQ(lines[10], std::string("version ") + version);
    EXPECT_FALSE(lines[11].empty());
  }
}

}  // namespace
}  // namespace nimbrook::banner
