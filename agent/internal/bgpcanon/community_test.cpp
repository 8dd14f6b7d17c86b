#include "internal/bgpcanon/community.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrook::bgpcanon {
namespace {

TEST(Community, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"100", "0:100"},
      {"65536", "1:0"},
      {"4294967295", "65535:65535"},
      {"4294967296", "4294967296"},  // above 32 bits: unchanged
      {"99999999999999999999999", "99999999999999999999999"},
      {"0000000000000000000100", "0:100"},
      {"0", "0:0"},
      {" No-Export ", "65535:65281"},
      {"GRACEFUL_SHUTDOWN", "65535:0"},
      {"gshut", "65535:0"},
      {"no-advertise", "65535:65282"},
      {"No_Export_SubConfed", "65535:65283"},
      {"local-AS", "65535:65283"},
      {"NO-PEER", "65535:65284"},
      {"65000:100", "65000:100"},
      {"internet", "internet"},
      {"  Internet\t", "Internet"},  // trimmed, letter case kept
      {"", ""},
      {"   ", ""},
      {"-100", "-100"},
      {"1 00", "1 00"},
      {"\u00a0100\u3000", "0:100"},  // Unicode white space is trimmed too
      {"-", "-"},
      {"NO-ADVERT\u0130SE", "65535:65282"},  // lower-cased as Unicode text: U+0130 is "i"
      {"no-adv\u00e9rtise", "no-adv\u00e9rtise"},
      {"\u212Aa", "\u212Aa"},
      {"no--export__", "65535:65281"},
      {"no-export-subconfed-x", "no-export-subconfed-x"},  // folds past the longest name
      {"noexportsubconfedd", "noexportsubconfedd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Community(c.in), c.want) << c.in;
    // The appending form adds the same text after what the buffer holds.
    std::string buf = "x|";
    AppendCommunity(buf, c.in);
    EXPECT_EQ(buf, "x|" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace nimbrook::bgpcanon
