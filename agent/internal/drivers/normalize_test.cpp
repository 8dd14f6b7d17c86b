#include "internal/drivers/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::drivers {
namespace {

using Strings = std::vector<std::string>;

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

TEST(NormalizeObservedIGPs, Table) {
  struct Case {
    const char* name;
    std::vector<ObservedIGP> in;
    std::string want;  // JSON of the result
  } cases[] = {
      {"empty stays a present list", {}, "[]"},
      {"merge into the first, dedupe and sort interfaces",
       {{"ospf", "1", Strings{"A", ""}}, {"ospf", "1", Strings{"B", "A"}}},
       R"([{"protocol":"ospf","instance":"1","interfaces":["A","B"]}])"},
      {"empty protocol disappears",
       {{"", "x", Strings{"A"}}, {"isis", "core", std::nullopt}},
       R"([{"protocol":"isis","instance":"core","interfaces":[]}])"},
      {"sorted by protocol then instance in byte order",
       {{"ospfv3", "", Strings{"b"}},
        {"ospf", "b", Strings{"z", "Z"}},
        {"isis", "", std::nullopt},
        {"ospf", "B", Strings{}},
        {"ospf", "b", Strings{"y"}}},
       R"([{"protocol":"isis","instance":"","interfaces":[]},)"
       R"({"protocol":"ospf","instance":"B","interfaces":[]},)"
       R"({"protocol":"ospf","instance":"b","interfaces":["Z","y","z"]},)"
       R"({"protocol":"ospfv3","instance":"","interfaces":["b"]}])"},
      {"same protocol, different instances stay apart",
       {{"ospf", "2", Strings{"e2"}}, {"ospf", "", Strings{"e0"}}},
       R"([{"protocol":"ospf","instance":"","interfaces":["e0"]},)"
       R"({"protocol":"ospf","instance":"2","interfaces":["e2"]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Json(NormalizeObservedIGPs(c.in))), c.want) << c.name;
}

TEST(NormalizeObservedMPLS, BothShapes) {
  ObservedMPLS got = NormalizeObservedMPLS(ObservedMPLS{});
  EXPECT_EQ(dump(Json(got)), R"({"protocols":[],"interfaces":[]})");

  got = NormalizeObservedMPLS(
      ObservedMPLS{Strings{"rsvp", "ldp", "", "ldp"}, Strings{"xe-0/0/1", "", "xe-0/0/0"}});
  EXPECT_EQ(dump(Json(got)),
            R"({"protocols":["ldp","rsvp"],"interfaces":["xe-0/0/0","xe-0/0/1"]})");

  auto [protocols, interfaces] =
      NormalizeObservedMPLS(Strings{"segment-routing", "mpls", "mpls"}, Strings{});
  EXPECT_EQ(protocols, (Strings{"mpls", "segment-routing"}));
  EXPECT_EQ(interfaces, Strings{});
}

TEST(SortObservedStaticRoutes, OrdersByVRFPrefixTypeNextHop) {
  std::vector<ObservedStaticRoute> routes = {
      {"blue", "10.0.0.0/8", "address", "192.0.2.1"}, {"", "10.0.0.0/8", "discard", ""},
      {"", "10.0.0.0/8", "address", "192.0.2.9"},     {"", "10.0.0.0/8", "address", "192.0.2.10"},
      {"", "0.0.0.0/0", "interface", "ge-0/0/0"},     {"Blue", "10.0.0.0/8", "reject", ""},
  };
  SortObservedStaticRoutes(routes);
  std::vector<ObservedStaticRoute> want = {
      {"", "0.0.0.0/0", "interface", "ge-0/0/0"}, {"", "10.0.0.0/8", "address", "192.0.2.10"},
      {"", "10.0.0.0/8", "address", "192.0.2.9"}, {"", "10.0.0.0/8", "discard", ""},
      {"Blue", "10.0.0.0/8", "reject", ""},       {"blue", "10.0.0.0/8", "address", "192.0.2.1"},
  };
  EXPECT_EQ(dump(Json(routes)), dump(Json(want)));
}

TEST(CanonicalPrefix, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.0.0/8", ""},  // host bits set: refused, not corrected
      {"2001:DB8::/32", "2001:db8::/32"},
      {"2001:db8::1/32", ""},
      {"2001:db8:0:0:0:0:0:1/128", "2001:db8::1/128"},
      {"192.0.2.1/32", "192.0.2.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"not a prefix", ""},
      {"10.0.0.0", ""},
      {"fe80::/64%eth0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPrefix(c.in), c.want) << c.in;
}

TEST(FormatUptime, Table) {
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {59, "59s"},
      {60, "1m0s"},
      {61, "1m1s"},
      {3600, "1h0m"},
      {3700, "1h1m"},
      {86400 + 3600 + 60 + 1, "1d1h"},
      {1221720, "14d3h"},
      {INT64_MAX, "106751991167300d15h"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUptime(c.in), c.want) << c.in;
}

// Routers print a 4-byte AS number plain, in asdot (small numbers plain) or in asdot+ (every
// number dotted); all three are the same number.
TEST(ParseASN, EveryNotationIsOneNumber) {
  struct Case {
    std::string in;
    std::optional<uint32_t> want;
    std::string plain;
  } cases[] = {
      {"65001", 65001, "65001"},
      {"1.10", 65546, "65546"},
      {"0.65000", 65000, "65000"},  // asdot+
      {" 65535.65535 ", UINT32_MAX, "4294967295"},
      {"4294967295", UINT32_MAX, "4294967295"},
      {"0", 0, "0"},
      {"4294967296", std::nullopt, "4294967296"},  // past 32 bits
      {"1.65536", std::nullopt, "1.65536"},
      {"65536.0", std::nullopt, "65536.0"},
      {"1.", std::nullopt, "1."},
      {".1", std::nullopt, ".1"},
      {"1.2.3", std::nullopt, "1.2.3"},
      {"-1", std::nullopt, "-1"},
      {"+5", std::nullopt, "+5"},
      {"", std::nullopt, ""},
      {"?", std::nullopt, "?"},
      {"00000000000065001", std::nullopt, "00000000000065001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseASN(c.in), c.want) << c.in;
    EXPECT_EQ(PlainASN(c.in), c.plain) << c.in;
  }
}

}  // namespace
}  // namespace nimbrook::drivers
