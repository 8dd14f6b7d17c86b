#include "internal/drivers/frr/observed.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "testing/testutil/files.h"

namespace nimbrook::frr {
namespace {

std::string fixture(const std::string& name) {
  return testutil::ReadAll(std::string(NB_FRR_TESTDATA) + "/" + name);
}

using L = NameList;
using M = NameMap;

// FRR 8.4.4's own running configuration, captured from the integration rig.
TEST(ObservedTest, CapturedRunningConfigWithSeqNumbers) {
  const std::string cfg = fixture("running_config.txt");
  EXPECT_EQ(ParseFrrPolicyNames(cfg), (L{"RM-OLD", "LOCAL-MAP", "RM-Z"}));
  EXPECT_EQ(ParseFrrPrefixListNames(cfg), (L{"PL-OLD", "LOCAL-KEEP", "PL-Q", "nbrk-def6"}));
  EXPECT_EQ(ParseFrrCommunityNames(cfg), (L{"CL-X"}));
  EXPECT_EQ(ParseFrrLargeCommunityNames(cfg), (L{"nbrk-cl-z"}));
  EXPECT_EQ(ParseFrrAsPathNames(cfg), (L{"ANY"}));
  // Members are read past "seq N".
  EXPECT_EQ(ParseFrrCommunityMembers(cfg), (M{{"CL-X", {"65000:1"}}, {"nbrk-cl-z", {"1:2:3"}}}));
  EXPECT_EQ(ParseFrrAsPathMembers(cfg), (M{{"ANY", {".*"}}}));
  EXPECT_EQ(ParseFrrPolicyBindings(cfg), (L{"198.51.100.2|export|RM-OLD"}));
  EXPECT_EQ(ParseFrrBgpGroups(cfg), (M{{"TRANSIT", {"198.51.100.9"}}}));
  EXPECT_EQ(ParseFrrBgpNeighborsConfigured(cfg),
            (L{"198.51.100.2", "198.51.100.9", "2001:db8::2"}));
  EXPECT_EQ(ParseFrrVRFs(cfg), L{});
  EXPECT_EQ(ParseFrrPrefixEntries(cfg), (M{{"LOCAL-KEEP", {"10.0.0.0/8|8|8"}},
                                           {"PL-OLD", {"10.99.0.0/16|16|16"}},
                                           {"PL-Q", {"10.0.0.0/8|8|8"}},
                                           {"nbrk-def6", {"::/0|0|0"}}}));
  EXPECT_EQ(ParseFrrSessionKnobs(cfg), (L{"2001:db8::2/ipv6|default-originate"}));
  drivers::Json routes = ParseFrrStaticRoutes(cfg);
  EXPECT_EQ(routes.dump(),
            R"([{"vrf":"","prefix":"10.99.0.0/16","type":"discard","next_hop":""}])");
  EXPECT_EQ(drivers::Json(ParseFrrIGP(cfg)).dump(), "[]");
  auto keys = ObservedConfigFrr(cfg);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.front().first, "communities");
  EXPECT_EQ(keys.back().first, "prefix_lists");
}

// The one walk that hands the prefix-list lines to their readers and the rest to the others
// answers as each reader does over the whole text, blocks broken by prefix-list lines
// included.
TEST(ObservedTest, OneWalkAnswersAsEachReader) {
  const std::string blocks =
      "mpls ldp\n"
      " interface eth0\n"
      "ip prefix-list A seq 5 permit 10.0.0.0/8\n"
      "ip prefix-list A seq 10 permit 10.1.0.0/16 le 24\n"
      " interface eth1\n"
      "mpls ldp\n"
      "ipv6 prefix-list B permit 2001:db8::/32\n"
      " interface eth2\n"
      "interface eth3\n"
      " ip ospf area 0\n"
      "ip prefix-list C permit 192.0.2.0/24\n"
      "ip prefix-list C permit 192.0.2.0/24\n"
      " ip ospf area 0\n"
      "interface eth4\n"
      " ip ospf area 0\n"
      "router ospf\n"
      "vrf RED\n"
      "ip prefix-list D permit 10.0.0.0/8 ge 9\n"
      " ip route 10.9.0.0/16 blackhole\n"
      "exit-vrf\n"
      "route-map RM permit 10\n"
      "bgp community-list standard CL seq 5 permit no-export\n"
      "bgp as-path access-list AP seq 5 permit ^65000_\n"
      "router bgp 65001\n"
      " neighbor PG peer-group\n"
      " neighbor 192.0.2.1 remote-as 65002\n"
      " neighbor 192.0.2.1 peer-group PG\n"
      " neighbor 192.0.2.1 route-map RM in\n"
      " address-family ipv6 unicast\n"
      "  neighbor 192.0.2.1 default-originate\n";
  for (const std::string& cfg : {fixture("running_config.txt"), blocks}) {
    std::map<std::string, drivers::Json> got;
    for (auto& [k, v] : ObservedConfigFrr(cfg)) got[k] = v;
    EXPECT_EQ(got[drivers::kObsCommunities], drivers::Json(ParseFrrCommunityNames(cfg)));
    EXPECT_EQ(got[drivers::kObsLargeCommunities], drivers::Json(ParseFrrLargeCommunityNames(cfg)));
    EXPECT_EQ(got[drivers::kObsASPathSets], drivers::Json(ParseFrrAsPathNames(cfg)));
    EXPECT_EQ(got[drivers::kObsPolicyBindings], drivers::Json(ParseFrrPolicyBindings(cfg)));
    EXPECT_EQ(got[drivers::kObsBGPGroups], drivers::Json(ParseFrrBgpGroups(cfg)));
    EXPECT_EQ(got[drivers::kObsBGPNeighborsConfigured],
              drivers::Json(ParseFrrBgpNeighborsConfigured(cfg)));
    EXPECT_EQ(got[drivers::kObsVRFs], drivers::Json(ParseFrrVRFs(cfg)));
    EXPECT_EQ(got[drivers::kObsStaticRoutes], drivers::Json(ParseFrrStaticRoutes(cfg)));
    EXPECT_EQ(got[drivers::kObsMPLS], drivers::Json(ParseFrrMPLS(cfg)));
    EXPECT_EQ(got[drivers::kObsIGP], drivers::Json(ParseFrrIGP(cfg)));
    EXPECT_EQ(got[drivers::kObsPrefixListEntries], drivers::Json(ParseFrrPrefixEntries(cfg)));
    EXPECT_EQ(got[drivers::kObsCommunityMembers], drivers::Json(ParseFrrCommunityMembers(cfg)));
    EXPECT_EQ(got[drivers::kObsASPathMembers], drivers::Json(ParseFrrAsPathMembers(cfg)));
    EXPECT_EQ(got[drivers::kObsSessionKnobs], drivers::Json(ParseFrrSessionKnobs(cfg)));
    EXPECT_EQ(got[drivers::kObsPolicies], drivers::Json(ParseFrrPolicyNames(cfg)));
    EXPECT_EQ(got[drivers::kObsPrefixLists], drivers::Json(ParseFrrPrefixListNames(cfg)));
  }
  // A prefix-list line ends an LDP or interface block as any top-level line does.
  EXPECT_EQ(drivers::Json(ParseFrrMPLS(blocks)).dump(),
            R"({"protocols":["ldp"],"interfaces":["eth0"]})");
  EXPECT_EQ(drivers::Json(ParseFrrIGP(blocks)).dump(),
            R"([{"protocol":"ospf","instance":"","interfaces":["eth3","eth4"]}])");
}

TEST(ObservedTest, EmptyTextGivesEmptyValuesNeverAbsent) {
  for (std::string cfg : {"", "  \n\t\n"}) {
    for (const auto& [k, v] : ObservedConfigFrr(cfg)) {
      SCOPED_TRACE(k);
      if (k == "mpls") {
        EXPECT_EQ(v.dump(), R"({"protocols":[],"interfaces":[]})");
      } else if (k == "bgp_groups" || k.ends_with("_members") || k == "prefix_list_entries") {
        EXPECT_EQ(v.dump(), "{}");
      } else {
        EXPECT_EQ(v.dump(), "[]");
      }
    }
  }
}

TEST(ObservedTest, NameListsAndMembersNearMisses) {
  const std::string cfg =
      "bgp community-list standard 'Q1' seq 5 deny 65000:9\n"
      "bgp community-list expanded CL-E permit _65000:.*_\n"
      " bgp community-list standard CL-IND permit 1:1\n"
      "bgp large-community-list expanded nbrk-cl-l seq 10 permit 1:2:.*\n"
      "bgp community-list standard CL-W permit no-export 65000:2\n"
      "bgp as-path access-list AP1 deny ^65000$\n"
      "bgp as-path access-list AP1 seq 7 permit ^65001_\n"
      "route-map nbrk-a permit 10\n"
      " route-map INDENTED permit 10\n"
      "ip prefix-list PL-ANY seq 5 permit any\n"
      "ip prefix-list PL-HOST seq 5 permit 10.1.2.3/8 ge 16\n"
      "ip prefix-list PL-HOST seq 6 permit 10.0.0.0/8\n"
      "ip prefix-list PL-HOST seq 7 permit 10.0.0.0/8\n";
  EXPECT_EQ(ParseFrrCommunityNames(cfg), (L{"Q1", "CL-E", "CL-IND", "CL-W"}));
  EXPECT_EQ(ParseFrrLargeCommunityNames(cfg), (L{"nbrk-cl-l"}));
  EXPECT_EQ(
      ParseFrrCommunityMembers(cfg),
      (M{{"CL-E", {"_65000:.*_"}}, {"CL-W", {"no-export 65000:2"}}, {"nbrk-cl-l", {"1:2:.*"}}}));
  EXPECT_EQ(ParseFrrAsPathMembers(cfg), (M{{"AP1", {"^65001_"}}}));
  EXPECT_EQ(ParseFrrPolicyNames(cfg), (L{"nbrk-a"}));
  EXPECT_EQ(ParseFrrPrefixListNames(cfg), (L{"PL-ANY", "PL-HOST"}));
  EXPECT_EQ(ParseFrrPrefixEntries(cfg), (M{{"PL-HOST", {"10.0.0.0/8|16|16", "10.0.0.0/8|8|8"}}}));
}

TEST(ObservedTest, BgpShapesVrfsKnobsAndRoutes) {
  const std::string cfg =
      "vrf RED\n"
      " ip route 10.1.0.0/16 Null0\n"
      " ip route 10.2.0.0/16 null0\n"
      "exit\n"
      "ip route 10.3.0.0/16 reject\n"
      "exit-vrf\n"
      "ip route 10.4.0.0/16 eth1 vrf BLUE\n"
      "ip route 10.5.1.0/16 10.0.0.1\n"
      "ip route 10.6.0.0/16 10.0.0.1 nexthop-vrf GREEN\n"
      "vrf BLUE extra\n"
      "router bgp 65001\n"
      " neighbor GRP peer-group\n"
      " neighbor swp1 interface remote-as external\n"
      " neighbor swp1 peer-group LONE\n"
      " neighbor swp1 route-map RM-X in\n"
      " neighbor 10.0.0.1 default-originate\n"
      " address-family l2vpn evpn\n"
      " address-family ipv4 unicast\n"
      "  neighbor 10.0.0.1 default-originate\n"
      " address-family l2vpn evpn\n"
      "  neighbor 10.0.0.2 default-originate\n";
  EXPECT_EQ(ParseFrrVRFs(cfg), (L{"RED"}));
  EXPECT_EQ(ParseFrrBgpGroups(cfg), (M{{"GRP", {}}, {"LONE", {"swp1"}}}));
  EXPECT_EQ(ParseFrrBgpNeighborsConfigured(cfg), L{});
  // A member that takes its AS from its group is configured too, once; a name that is no
  // address is not.
  EXPECT_EQ(ParseFrrBgpNeighborsConfigured("router bgp 1\n neighbor T peer-group\n"
                                           " neighbor T remote-as 2\n"
                                           " neighbor 198.51.100.21 peer-group T\n"
                                           " neighbor 198.51.100.20 peer-group T\n"
                                           " neighbor 198.51.100.20 remote-as 3\n"
                                           " neighbor eth0.100 peer-group T\n"),
            (L{"198.51.100.20", "198.51.100.21"}));
  EXPECT_EQ(ParseFrrPolicyBindings(cfg), (L{"swp1|import|RM-X"}));
  EXPECT_EQ(ParseFrrSessionKnobs(cfg),
            (L{"10.0.0.1/ipv4|default-originate", "10.0.0.2/ipv4|default-originate"}));
  drivers::Json routes = ParseFrrStaticRoutes(cfg);
  EXPECT_EQ(routes.dump(),
            R"([{"vrf":"","prefix":"10.6.0.0/16","type":"address","next_hop":"10.0.0.1"},)"
            R"({"vrf":"BLUE","prefix":"10.4.0.0/16","type":"interface","next_hop":"eth1"},)"
            R"({"vrf":"RED","prefix":"10.1.0.0/16","type":"discard","next_hop":""},)"
            R"({"vrf":"RED","prefix":"10.2.0.0/16","type":"discard","next_hop":""},)"
            R"({"vrf":"RED","prefix":"10.3.0.0/16","type":"reject","next_hop":""}])");
}

TEST(ObservedTest, MplsAndIgp) {
  const std::string cfg =
      "interface eth0\n"
      " ip ospf area 0\n"
      " ipv6 router isis CORE\n"
      " ip router isis CORE\n"
      "exit\n"
      "interface eth1 vrf RED\n"
      " ipv6 ospf6 area 0\n"
      "router ospf\n"
      "router ospf vrf RED\n"
      "router ospf6\n"
      "router isis CORE\n"
      "mpls ldp\n"
      " address-family ipv4\n"
      "  interface eth0\n"
      "  interface eth0\n"
      " exit-address-family\n"
      "exit\n"
      " interface eth9\n"
      "segment-routing\n"
      "mpls label bind 10.0.0.0/8 100\n";
  drivers::Json mpls = ParseFrrMPLS(cfg);
  EXPECT_EQ(mpls.dump(), R"({"protocols":["ldp","mpls","segment-routing"],"interfaces":["eth0"]})");
  drivers::Json igp = ParseFrrIGP(cfg);
  EXPECT_EQ(igp.dump(), R"([{"protocol":"isis","instance":"CORE","interfaces":["eth0"]},)"
                        R"({"protocol":"ospf","instance":"","interfaces":["eth0"]},)"
                        R"({"protocol":"ospf","instance":"RED","interfaces":["eth0"]},)"
                        R"({"protocol":"ospfv3","instance":"","interfaces":["eth1 vrf RED"]}])");
}

TEST(InterfacesJSONTest, CapturedAndEdgeCases) {
  auto list = parseFRRInterfacesJSON("% warning\n" + fixture("interfaces.json"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, drivers::DiscoveredInterface> by;
  for (auto& i : *list) by[i.Name] = i;
  EXPECT_EQ(by["lo"].Kind, "loopback");
  EXPECT_EQ(by["lo"].MTU, 65536);
  EXPECT_EQ(by["lo"].VRF, "");
  EXPECT_TRUE(by["eth1"].AdminUp);
  EXPECT_TRUE(by["eth1"].OperUp);
  EXPECT_EQ(by["eth1"].Kind, "physical");
  EXPECT_EQ(by["eth1"].IPv4, (std::vector<std::string>{"198.51.100.1/30"}));
  EXPECT_EQ(by["eth1"].IPv6, (std::vector<std::string>{"fe80::2c18:57ff:fe17:6b6f/64"}));
  auto sub = parseFRRInterfacesJSON(
      R"({"eth0.100":{"administrativeStatus":"down","operationalStatus":"DOWN","vrfName":"RED"}})");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)[0].Kind, "subinterface");
  EXPECT_EQ((*sub)[0].Parent, "eth0");
  EXPECT_EQ((*sub)[0].VLAN, 100);
  EXPECT_EQ((*sub)[0].VRF, "RED");
  EXPECT_FALSE((*sub)[0].OperUp);

  auto p = parseFRRInterfacesJSON(
      R"({"bond0.x":{"ipAddresses":[{"address":"10.0.0.1","prefixlen":24},{"address":"10.0.0.2"},{"address":""}]}})");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].Parent, "bond0");
  EXPECT_EQ((*p)[0].VLAN, 0);
  EXPECT_EQ((*p)[0].IPv4, (std::vector<std::string>{"10.0.0.1/24", "10.0.0.2"}));
  EXPECT_FALSE(parseFRRInterfacesJSON("not json"));
  EXPECT_FALSE(parseFRRInterfacesJSON(R"({"eth0":{"mtu":"1500"}})"));
  EXPECT_EQ(std::get<0>(classifyFRRInterface("swp1")), "physical");
  EXPECT_EQ(std::get<0>(classifyFRRInterface("bond1")), "lag");
  EXPECT_EQ(std::get<0>(classifyFRRInterface("enp0s3")), "physical");
}

}  // namespace
}  // namespace nimbrook::frr

namespace nimbrook::frr {
namespace {

// The plain-shape capture readers against RE2 itself, on lines built from the words that
// matter to the patterns, spaced in every way (a line the reader declines is RE2's).
TEST(FastCapturesTest, AgreeWithRE2) {
  const RE2 routeMapName(R"((?m)^route-map (\S+))", RE2::Latin1);
  const RE2 prefixListName(R"((?m)^(?:ip|ipv6) prefix-list (\S+))", RE2::Latin1);
  const std::vector<std::string> words = {
      "ip", "ipv6", "prefix-list", "seq",        "5",   "permit",    "deny", "ge",
      "le", "24",   "x1",          "10.0.0.0/8", "any", "route-map", "-1",   "2x"};
  const std::vector<std::string> gaps = {" ", " ", " ", " ", " ", " ", " ", " ", " ", "  ", "\t"};
  std::mt19937 rng(7);
  size_t fastLines = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line;
    const int n = 1 + static_cast<int>(rng() % 10);
    // Mostly the real shape with a word or two changed, sometimes anything.
    std::vector<std::string> shape = {"ip",         "prefix-list", "x1", "seq", "5", "permit",
                                      "10.0.0.0/8", "ge",          "24", "le",  "24"};
    if (rng() % 3 == 0) shape.assign(static_cast<size_t>(n), "");
    for (auto& w : shape) {
      if (w.empty() || rng() % 10 == 0) w = words[rng() % words.size()];
    }
    if (rng() % 4 == 0) shape.resize(std::min<size_t>(shape.size(), 1 + rng() % shape.size()));
    for (size_t k = 0; k < shape.size(); ++k) {
      line += (k ? gaps[rng() % gaps.size()] : "") + shape[k];
    }
    if (rng() % 5 == 0) line += gaps[rng() % gaps.size()];
    SCOPED_TRACE(line);

    std::array<std::string_view, 4> fast, slow;
    if (internal::prefixEntryFast(line, fast)) {
      ++fastLines;
      ASSERT_TRUE(internal::prefixEntryRE2(line, slow));
      for (size_t k = 0; k < 4; ++k) ASSERT_EQ(fast[k], slow[k]) << k;
    }
    std::array<std::string_view, 1> name;
    std::string want;
    if (internal::prefixListNameFast(line, name)) {
      ASSERT_TRUE(RE2::PartialMatch(line, prefixListName, &want));
      ASSERT_EQ(name[0], want);
    }
    if (internal::routeMapNameFast(line, name)) {
      ASSERT_TRUE(RE2::PartialMatch(line, routeMapName, &want));
      ASSERT_EQ(name[0], want);
    }
  }
  EXPECT_GT(fastLines, 1000u);  // the plain shape was exercised
  std::array<std::string_view, 1> rm;
  ASSERT_TRUE(internal::routeMapNameFast("route-map RM-A permit 10", rm));
  EXPECT_EQ(rm[0], "RM-A");
}

}  // namespace
}  // namespace nimbrook::frr
