/*
 * Table tests pin the canonical prefix-list key, the or-longer key and the parser beneath both.
 * Each table runs its cases one by one and tags every failure with the input. Key and AppendKey
 * are checked against the same expected text, so the two forms cannot drift apart. The parser
 * table fixes exactly which texts are accepted and how each accepted one prints, and the last test
 * traces masking at lengths that fall inside a byte, for both IPv4 and IPv6.
 */
#include "internal/prefixcanon/prefixcanon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::prefixcanon {
namespace {

TEST(Key, Table) {
  struct Case {
    std::string prefix;
    int64_t ge, le;
    std::string want;
  } cases[] = {
      {"10.1.2.3/24", 0, 0, "10.1.2.0/24|24|24"},
      {"10.0.0.0/8", 16, 0, "10.0.0.0/8|16|16"},
      {"10.0.0.0/24", 16, 0, "10.0.0.0/24|16|24"},
      {"10.0.0.0/8", 0, 24, "10.0.0.0/8|8|24"},
      {"10.0.0.0/8", 16, 24, "10.0.0.0/8|16|24"},
      {"2001:DB8:0:1::/32", 0, 0, "2001:db8::/32|32|32"},
      {"0.0.0.0/0", 0, 0, "0.0.0.0/0|0|0"},
      {"192.0.2.1/32", 0, 0, "192.0.2.1/32|32|32"},
      {"not-a-prefix", 0, 0, ""},
      {"10.0.0.0", 0, 0, ""},
      {"", 8, 24, ""},
      {"::ffff:10.1.2.3/120", 0, 0, "::ffff:10.1.2.0/120|120|120"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", 0, 0,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128|128|128"},
      {"255.255.255.255/32", INT64_MIN, INT64_MAX,
       "255.255.255.255/32|-9223372036854775808|9223372036854775807"},
      {"10.0.0.0/8", -1, 0, "10.0.0.0/8|-1|8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key(c.prefix, c.ge, c.le), c.want) << c.prefix << " " << c.ge << " " << c.le;
    // The appending form adds the same key, and leaves the buffer alone when there is none.
    std::string buf = "x|";
    // The return value must match whether Key produced text; an empty want stands for a prefix
    // that does not parse.
    EXPECT_EQ(AppendKey(buf, c.prefix, c.ge, c.le), !c.want.empty()) << c.prefix;
    // Because want is empty on failure, this one comparison also proves the buffer is left as "x|"
    // when nothing is appended.
    EXPECT_EQ(buf, "x|" + c.want) << c.prefix;
  }
}

TEST(OrLonger, Table) {
  struct Case {
    std::string prefix, want;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8|8|32"},
      {"2001:db8::/32", "2001:db8::/32|32|128"},
      {"0.0.0.0/0", "0.0.0.0/0|0|32"},
      {"10.1.2.3/16", "10.1.0.0/16|16|32"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104|104|128"},
      {"10.0.0.0/33", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OrLonger(c.prefix), c.want) << c.prefix;
}

// The parser decides what every canonical form accepts, so its edges are pinned here.
TEST(ParseIPPrefix, AcceptsOnlyStrictAddressSlashLength) {
  struct Case {
    std::string in;
    // Comparing with String() means every accepted input also pins the compressed lower-case
    // output form.
    std::string want;  // String() of the parsed prefix; empty when refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001/128", "2001:db8::1:0:0:1/128"},
      {"2001:db8:0:1:1:1:1:1/128", "2001:db8:0:1:1:1:1:1/128"},  // one zero group stays
      {"0:0:1:0:0:1:0:0/128", "::1:0:0:1:0:0/128"},              // first of equal runs
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"::2:3/128", "::2:3/128"},  // not written as an IPv4-compatible address
      {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1/128"},
      {"fe80::1%eth0/64", ""},  // zone
      {"010.0.0.0/8", ""},      // leading zero in an octet
      {"10.0.0/8", ""},
      {"10.0.0.0.0/8", ""},
      {"256.0.0.0/8", ""},
      {"10.0.0.0/08", ""},  // leading zero in the length
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/33", ""},
      {"::/129", ""},
      {"10.0.0.0/", ""},
      {"/8", ""},
      {"10.0.0.0 /8", ""},
      {" 10.0.0.0/8", ""},
      {"10.0.0.0/8/8", ""},
      {std::string("10.0.0.0\0/8", 11), ""},
      {std::string("::1\0junk/128", 12), ""},
      {"1:2:3:4:5:6:7:8:9/64", ""},
      {"12345::/16", ""},
  };
  // The two-argument std::string cases keep an embedded NUL; "::1\0junk" must be refused by the
  // parser's NUL check rather than cut short to "::1" by inet_pton.
  for (const auto& c : cases) {
    auto p = ParseIPPrefix(c.in);
    EXPECT_EQ(p ? p->String() : "", c.want) << c.in;
  }
}

TEST(ParseIPPrefix, HostBitsAndMasking) {
  auto p = ParseIPPrefix("10.1.0.0/8");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasHostBits());
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_FALSE(p->Masked().HasHostBits());

  // Bit 33 falls in byte 4: the mask is (0xff00 >> 1) truncated to 0x80, so 0xff becomes 0x80,
  // byte 5 gets mask 0x00, and group ffff turns into 8000.
  p = ParseIPPrefix("2001:db8:ffff::/33");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasHostBits());
  EXPECT_EQ(p->Masked().String(), "2001:db8:8000::/33");

  // The last byte keeps 27 - 24 = 3 bits: (0xff00 >> 3) truncated to a byte is 0xe0, and 255 &
  // 0xe0 = 224.
  p = ParseIPPrefix("192.0.2.255/27");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "192.0.2.224/27");
}

}  // namespace
}  // namespace nimbrook::prefixcanon
