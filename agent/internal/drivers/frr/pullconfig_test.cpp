#include "internal/drivers/frr/pullconfig.h"

#include <gtest/gtest.h>

#include "testing/testutil/files.h"

namespace nimbrook::frr {
namespace {

using drivers::Json;

TEST(PullConfigParsersTest, BgpNeighboursAndGroups) {
  const std::string cfg =
      "router bgp 65001\n"
      " neighbor EDGE peer-group\n"
      " neighbor 10.0.0.9 peer-group EDGE\n"
      " neighbor EDGE remote-as 100\n"
      " neighbor EDGE route-map RM-E out\n"
      " neighbor 10.0.0.1 remote-as 65002\n"
      " neighbor 10.0.0.1 peer-group EDGE\n"
      " neighbor 10.0.0.1 password s3cret\n"
      " neighbor 10.0.0.1 description to  core   one\n"
      " neighbor 10.0.0.1 ebgp-multihop 2\n"
      " neighbor 10.0.0.1 update-source lo\n"
      " neighbor 10.0.0.1 local-as 64999\n"
      " neighbor 10.0.0.1 passive\n"
      " neighbor 10.0.0.1 maximum-prefix 100\n"
      " neighbor 10.0.0.2 remote-as external\n"
      " neighbor 10.0.0.3 peer-group EDGE\n"
      " !\n"
      " address-family ipv6 unicast\n"
      "  neighbor 10.0.0.1 maximum-prefix 50\n"
      "  neighbor 10.0.0.1 route-map RM-IN in\n"
      " exit-address-family\n"
      "  neighbor 10.0.0.2 activate\n"
      "exit\n"
      " neighbor 10.0.0.2 passive\n"
      "router bgp 65001 vrf RED\n"
      " neighbor 10.0.0.1 remote-as 1\n";
  auto [n, g] = parseBGP(cfg);
  // Members without a remote-as of their own are neighbours too, with their group's AS.
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(Json(n[0]).dump(),
            Json(drivers::DiscoveredNeighbor{.PeerIP = "10.0.0.9", .PeerASN = 100, .Group = "EDGE"})
                .dump());
  EXPECT_EQ(Json(n[1]).dump(), Json(drivers::DiscoveredNeighbor{
                                        .PeerIP = "10.0.0.1",
                                        .PeerASN = 65002,
                                        .Description = "to core one",
                                        .Group = "EDGE",
                                        .AddressFamilies = {"ipv6"},
                                        .MaxPrefixV4 = 100,
                                        .MaxPrefixV6 = 50,
                                        .ImportPolicies = {"RM-IN"},
                                        .LocalAddress = "lo",
                                        .Multihop = 2,
                                        .AuthKeyPresent = true,
                                        .Passive = true,
                                        .LocalAS = 64999,
                                    })
                                   .dump());
  EXPECT_EQ(n[2].PeerASN, 0);
  EXPECT_FALSE(n[2].Passive);  // outside the block
  EXPECT_TRUE(n[2].AddressFamilies.empty());
  EXPECT_EQ(n[3].PeerIP, "10.0.0.3");
  EXPECT_EQ(n[3].PeerASN, 100);
  EXPECT_EQ(n[4].PeerIP, "10.0.0.1");
  EXPECT_EQ(n[4].PeerASN, 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Name, "EDGE");
  EXPECT_EQ(g[0].Type, "external");
  EXPECT_EQ(g[0].NeighborCount, 3);  // 10.0.0.9 before the group's remote-as counts too
  EXPECT_EQ(g[0].ExportPolicies, std::vector<std::string>{"RM-E"});
  EXPECT_TRUE(parseBGP("interface eth0\n").first.empty());

  // A group's AS is a member's only when it is a number; a member's own remote-as wins,
  // whichever line comes first; an unnumbered member carries no address and is no neighbour.
  auto [m, mg] = parseBGP(
      "router bgp 65001\n"
      " neighbor EXT peer-group\n"
      " neighbor EXT remote-as external\n"
      " neighbor TRANSIT peer-group\n"
      " neighbor TRANSIT remote-as 65010\n"
      " neighbor 198.51.100.20 peer-group TRANSIT\n"
      " neighbor 198.51.100.21 peer-group TRANSIT\n"
      " neighbor 198.51.100.21 remote-as 65011\n"
      " neighbor 2001:db8::7 peer-group EXT\n"
      " neighbor eth0 interface peer-group TRANSIT\n"
      " neighbor eth1.100 interface peer-group TRANSIT\n"
      " address-family ipv4 unicast\n"
      "  neighbor 198.51.100.20 activate\n"
      " exit-address-family\n"
      "exit\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(Json(m[0]).dump(), Json(drivers::DiscoveredNeighbor{.PeerIP = "198.51.100.20",
                                                                .PeerASN = 65010,
                                                                .Group = "TRANSIT",
                                                                .AddressFamilies = {"ipv4"}})
                                   .dump());
  EXPECT_EQ(m[1].PeerIP, "198.51.100.21");
  EXPECT_EQ(m[1].PeerASN, 65011);
  EXPECT_EQ(m[2].PeerIP, "2001:db8::7");
  EXPECT_EQ(m[2].PeerASN, 0);
  EXPECT_EQ(m[2].Group, "EXT");
  ASSERT_EQ(mg.size(), 2u);
  EXPECT_EQ(mg[0].NeighborCount, 1);
  EXPECT_EQ(mg[1].Name, "TRANSIT");
  EXPECT_EQ(mg[1].NeighborCount, 2);

  // Under "bgp as-notation dot" the configuration writes 4-byte AS numbers dotted.
  auto [dotted, none] = parseBGP(
      "router bgp 1.0\n bgp as-notation dot\n neighbor 10.0.0.5 remote-as 1.10\n"
      " neighbor 10.0.0.5 local-as 0.65010\n neighbor 10.0.0.6 remote-as 65006\n");
  ASSERT_EQ(dotted.size(), 2u);
  EXPECT_EQ(dotted[0].PeerASN, 65546);
  EXPECT_EQ(dotted[0].LocalAS, 65010);
  EXPECT_EQ(dotted[1].PeerASN, 65006);
  EXPECT_TRUE(none.empty());
}

TEST(PullConfigParsersTest, ListsAndRouteMaps) {
  const std::string cfg =
      "bgp community-list standard CL-A seq 5 permit 65000:1 65000:2\n"
      "bgp community-list expanded CL-A permit _65000_\n"
      "bgp community-list standard CL-A permit 1:1\n"
      "bgp large-community-list standard LC seq 5 permit 1:2:3\n"
      "ip prefix-list PL seq 10 deny any\n"
      "ip prefix-list PL seq 5 permit 10.0.0.0/8 le 24\n"
      "ipv6 prefix-list PL seq 6 permit ::/0 ge 8 le 64\n"
      "ip prefix-list PL description no action here\n"
      "bgp as-path access-list AP seq 5 permit ^65000_\n"
      "bgp as-path access-list AP deny .*\n"
      "route-map RM permit 10\n"
      " description first term\n"
      " match ip address prefix-list PL\n"
      " match community CL-A\n"
      " set as-path prepend 100 100 100\n"
      " set community 100:1 100:2 additive\n"
      " set metric 50\n"
      " on-match goto 20\n"
      "!\n"
      " set local-preference 9\n"
      "route-map RM deny 20\n"
      " set comm-list CL-A delete\n";
  auto c = parseCommunityLists(cfg);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(Json(c[0]).dump(),
            R"({"name":"CL-A","members":["65000:1 65000:2","_65000_","1:1"],"type":"extended"})");
  EXPECT_EQ(c[1].Type, "large");
  auto p = parsePrefixLists(cfg);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(Json(p[0]).dump(),
            R"({"name":"PL","family":"ipv4","entries":[{"prefix":"any"},)"
            R"({"prefix":"10.0.0.0/8","le":24},{"prefix":"::/0","ge":8,"le":64}]})");
  auto a = parseASPathLists(cfg);
  EXPECT_EQ(Json(a).dump(), R"([{"name":"AP","entries":[{"regex":"^65000_"},{"regex":".*"}]}])");
  auto rm = parseRouteMaps(cfg);
  ASSERT_EQ(rm.size(), 1u);
  ASSERT_EQ(rm[0].Terms->size(), 2u);
  const auto& t = (*rm[0].Terms)[0];
  EXPECT_EQ(t.Name, "first term");
  EXPECT_EQ(t.Action, "next-term");
  EXPECT_EQ(Json(t.Match).dump(), R"({"community":"CL-A","prefix_list":"PL"})");
  EXPECT_EQ(Json(t.Set).dump(),
            R"({"as_path_prepend":3,"community_add":["100:1","100:2"],"med":50})");
  EXPECT_EQ((*rm[0].Terms)[1].Action, "reject");
  EXPECT_EQ(Json((*rm[0].Terms)[1].Set).dump(), R"({"community_delete":"CL-A"})");
}

TEST(PullConfigParsersTest, Interfaces) {
  auto i = parseInterfaces(
      "interface eth0 vrf blue\n description up link\n ip address 10.0.0.1/24\n mtu 9000\n!\n"
      " ip address 10.9.9.9/24\n"
      "interface eth0\n ipv6 address 2001:db8::1/64\n ip address 10.0.0.1/24\nexit\n");
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(i[0].Name, "eth0");
  EXPECT_EQ(i[0].Description, "up link");
  EXPECT_EQ(i[0].MTU, 9000);
  EXPECT_EQ(i[0].IPv4, (std::vector<std::string>{"10.0.0.1/24", "10.0.0.1/24"}));
  EXPECT_EQ(i[0].IPv6, (std::vector<std::string>{"2001:db8::1/64"}));
}

}  // namespace
}  // namespace nimbrook::frr
