// The set-command readers: the edge cases of each observed key, with near misses beside them.
#include "internal/drivers/vyos/observed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace nimbrook::vyos {
namespace {

using L = std::vector<std::string>;

TEST(VyOSObserved, EmptyTextShapes) {
  auto obs = observedConfigVyOS("");
  ASSERT_EQ(obs.size(), 17u);
  std::map<std::string, std::string> got;
  for (auto& [k, v] : obs) got[k] = v.dump();
  EXPECT_EQ(got["communities"], "[]");
  EXPECT_EQ(got["bgp_groups"], "{}");
  EXPECT_EQ(got["firewall"], R"({"policies":[],"bindings":[]})");
  EXPECT_EQ(got["mpls"], R"({"protocols":[],"interfaces":[]})");
  EXPECT_EQ(got["igp"], "[]");
  EXPECT_EQ(got["static_routes"], "[]");
  EXPECT_EQ(got["policies"], "null");
  EXPECT_EQ(got["prefix_lists"], "null");
}

TEST(VyOSObserved, NameReaders) {
  const std::string text =
      "set policy route-map RM-A rule 10 action 'permit'\n"
      "set policy route-map 'RM-B' rule 10 action 'deny'\n"
      "set policy route-map RM-A rule 20 action 'permit'\n"
      "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n"
      "set policy prefix-list6 'PL6' rule 5 prefix '2001:db8::/32'\n"
      "set policy community-list 'CL-1' rule 10 regex '65000:100'\n"
      "set policy large-community-list LC rule 10 regex '65000:1:2'\n"
      "set policy as-path-list AS1 rule 10 regex '^65000_'\n"
      " set policy community-list indented\n"
      "set policy community-listX x\n";
  EXPECT_EQ(extractRouteMapNames(text), (L{"RM-A", "RM-B"}));
  EXPECT_EQ(extractPrefixListNames(text), (L{"PL-X", "PL6"}));
  EXPECT_EQ(ParseVyOSCommunityNames(text), (L{"CL-1"}));
  EXPECT_EQ(ParseVyOSLargeCommunityNames(text), (L{"LC"}));
  EXPECT_EQ(ParseVyOSAsPathNames(text), (L{"AS1"}));
  // Route-maps without prefix lists: the prefix-list key is absent, not empty.
  EXPECT_EQ(extractPrefixListNames("set policy route-map X rule 1 action permit"), std::nullopt);
  // config.boot: route-map blocks only; the API's JSON: nothing.
  const std::string boot =
      "policy {\n    route-map RM-X {\n        rule 10 {\n    prefix-list PL-Y {\n"
      "    neighbor 192.0.2.1 {\n        route-map {\n";
  EXPECT_EQ(extractRouteMapNames(boot), (L{"RM-X"}));
  EXPECT_EQ(extractPrefixListNames(boot), std::nullopt);
  const std::string api = "{\n  \"policy\": {\n    \"route-map\": {\n      \"RM-A\": {}\n";
  EXPECT_EQ(extractRouteMapNames(api), std::nullopt);
  EXPECT_EQ(extractPrefixListNames(api), std::nullopt);
}

TEST(VyOSObserved, BindingsKnobsGroupsNeighbors) {
  const std::string text =
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import RM-IN\n"
      "set protocols bgp peer-group PG address-family ipv4-unicast route-map import 'RM-IN'\n"
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import RM-IN\n"
      "set protocols bgp peer-group 'PG' address-family ipv6-unicast default-originate\n"
      "set protocols bgp neighbor 2001:db8::1 address-family ipv6-unicast default-originate\n"
      "set protocols bgp neighbor 192.0.2.9 peer-group 'PG'\n"
      "set protocols bgp neighbor 192.0.2.1 peer-group PG\n"
      "set protocols bgp peer-group \"DQ\" remote-as 1\n"
      "set protocols bgp neighbor eth1 interface v6only\n"
      "set vrf name RED protocols bgp neighbor 10.9.9.9 remote-as 1\n"
      "set vrf name RED table '100'\n"
      "set vrf name BLUE description x\n"
      "set vrf name 'GREEN' table 200\n";
  EXPECT_EQ(ParseVyOSPolicyBindings(text),
            (L{"192.0.2.1/ipv4-unicast|import|RM-IN", "group:PG/ipv4-unicast|import|RM-IN"}));
  EXPECT_EQ(ParseVyOSSessionKnobs(text),
            (L{"PG/ipv6|default-originate", "2001:db8::1/ipv6|default-originate"}));
  NameMap groups = ParseVyOSBgpGroups(text);
  EXPECT_EQ(groups, (NameMap{{"PG", {"192.0.2.1", "192.0.2.9"}}, {"\"DQ\"", {}}}));
  EXPECT_EQ(ParseVyOSBgpNeighborsConfigured(text),
            (L{"192.0.2.1", "192.0.2.9", "2001:db8::1"}));
  EXPECT_EQ(ParseVyOSVRFs(text), (L{"'GREEN'", "RED"}));
}

TEST(VyOSObserved, PrefixEntriesAndMembers) {
  const std::string text =
      "set policy prefix-list PL rule 20 ge '16'\n"
      "set policy prefix-list PL rule 10 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL rule 10 le '24'\n"
      "set policy prefix-list PL rule 20 prefix '172.16.0.0/12'\n"
      "set policy prefix-list PL rule 30 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL rule 30 le '24'\n"
      "set policy prefix-list ONLYGE rule 1 ge 8\n"
      "set policy prefix-list ONLYGE rule 1 le 9\n"
      "set policy prefix-list6 PL rule 40 prefix '2001:DB8::/32'\n"
      "set policy community-list CL rule 10 regex '65000:100'\n"
      "set policy community-list CL rule 20 regex 'no-export'\n"
      "set policy community-list CL rule 30 regex '65000:100'\n"
      "set policy large-community-list CL rule 10 regex '65000:1:1'\n"
      "set policy as-path-list AP rule 10 regex '^65000 .*$'\n"
      "set policy as-path-list AP rule 20 action permit\n";
  EXPECT_EQ(ParseVyOSPrefixEntries(text),
            (NameMap{{"PL", {"172.16.0.0/12|16|16", "10.0.0.0/8|8|24", "2001:db8::/32|32|32"}},
                     {"ONLYGE", {}}}));
  auto members = ParseVyOSCommunityMembers(text);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members["CL"].size(), 3u);
  EXPECT_EQ(members["CL"][0], "65000:100");
  EXPECT_EQ(ParseVyOSAsPathMembers(text), (NameMap{{"AP", {"^65000 .*$"}}}));
}

TEST(VyOSObserved, StaticRoutesMPLSIGP) {
  const std::string text =
      "set protocols static route 10.1.0.0/16 next-hop 192.0.2.1\n"
      "set protocols static route 10.1.0.0/16 next-hop 192.0.2.2\n"
      "set protocols static route 10.2.0.0/16 interface eth0\n"
      "set protocols static route 10.3.0.0/16 blackhole\n"
      "set protocols static route 10.4.0.0/16 reject\n"
      "set protocols static route 10.5.0.0/16 next-hop notanip\n"
      "set protocols static route 10.6.0.0/16 interface\n"
      "set protocols static route 10.7.0.0/16 description 'x'\n"
      "set protocols static route6 2001:db8::/32 next-hop 2001:db8::1\n"
      "set vrf name RED protocols static route 0.0.0.0/0 next-hop 10.0.0.1\n"
      "set protocols mpls ldp interface 'eth1'\n"
      "set protocols mpls interface eth2\n"
      "set protocols segment-routing interface eth3\n"
      "set protocols ospf interface eth0 area 0\n"
      "set protocols ospf interface 'eth1'\n"
      "set protocols ospf area 0 network 10.0.0.0/8\n"
      "set vrf name RED protocols isis interface eth5\n"
      "set protocols ospfv3 parameters router-id 1.1.1.1\n";
  auto routes = ParseVyOSStaticRoutes(text);
  std::vector<std::string> got;
  for (const auto& r : routes)
    got.push_back(r.VRF + "|" + r.Prefix + "|" + r.Type + "|" + r.NextHop);
  EXPECT_EQ(got, (L{"|10.1.0.0/16|address|192.0.2.1", "|10.1.0.0/16|address|192.0.2.2",
                    "|10.2.0.0/16|interface|eth0", "|10.3.0.0/16|discard|", "|10.4.0.0/16|reject|",
                    "|2001:db8::/32|address|2001:db8::1", "RED|0.0.0.0/0|address|10.0.0.1"}));
  auto mpls = ParseVyOSMPLS(text);
  EXPECT_EQ(*mpls.Protocols, (L{"ldp", "mpls", "segment-routing"}));
  EXPECT_EQ(*mpls.Interfaces, (L{"eth1", "eth2", "eth3"}));
  auto igp = ParseVyOSIGP(text);
  ASSERT_EQ(igp.size(), 3u);
  std::vector<std::string> ig;
  for (const auto& e : igp) {
    std::string s = e.Protocol + "/" + e.Instance + ":";
    for (const auto& i : e.Interfaces.value_or(L{})) s += i + ",";
    ig.push_back(s);
  }
  std::sort(ig.begin(), ig.end());
  EXPECT_EQ(ig, (L{"isis/RED:eth5,", "ospf/:eth0,eth1,", "ospfv3/:"}));
}

TEST(VyOSObserved, Firewall) {
  const std::string text =
      "set firewall ipv4 name 'WAN-IN' rule 10 action accept\n"
      "set firewall ipv4 name WAN-IN default-action drop\n"
      "set firewall ipv6 name WAN-IN default-action drop\n"
      "set firewall ipv4 input filter rule 10 jump-target 'WAN-IN'\n"
      "set firewall ipv4 input filter rule 10 inbound-interface name 'eth0'\n"
      "set firewall ipv4 forward filter rule 5 jump-target WAN-IN\n"
      "set firewall ipv4 forward filter rule 5 inbound-interface name eth1\n"
      "set firewall ipv4 forward filter rule 5 outbound-interface name eth2\n"
      "set firewall ipv4 output filter rule 7 jump-target ONLY-TARGET\n"
      "set firewall ipv4 input filter rule 8 inbound-interface name eth9\n";
  auto fw = ParseVyOSFirewall(text);
  ASSERT_EQ(fw.Policies.size(), 2u);
  EXPECT_EQ(fw.Policies[0].Name, "WAN-IN");
  EXPECT_EQ(fw.Policies[1].Family, "ipv6");
  std::vector<std::string> b;
  for (const auto& x : fw.Bindings) b.push_back(x.Interface + "/" + x.Direction + "/" + x.Policy);
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (L{"eth0/in/WAN-IN", "eth2/out/WAN-IN"}));
}

// The one walk that hands each reader its share of the lines answers as each reader does over
// the whole text: with every kind of line mixed, and with the lines that send the name readers
// the whole text (indented, brace and non-ASCII starts).
TEST(VyOSObserved, OneWalkAnswersAsEachReader) {
  const std::string mixed =
      "set policy prefix-list PL-X rule 10 prefix '10.1.2.0/8'\n"
      "set interfaces ethernet eth0 address '10.0.0.1/31'\n"
      "set policy prefix-list PL-X rule 10 le '24'\n"
      "set policy prefix-list6 PL6 rule 5 prefix '2001:db8::/32'\n"
      "set policy prefix-list EMPTY rule 1 action permit\n"
      "set policy route-map RM-A rule 10 action 'permit'\n"
      "set policy community-list 'CL-1' rule 10 regex 'no-export'\n"
      "set policy large-community-list LC rule 10 regex '65000:1:2'\n"
      "set policy community-list CL-1 rule 20 regex '100'\n"
      "set policy as-path-list AS1 rule 10 regex '^65000_'\n"
      "set protocols bgp peer-group PG remote-as 65001\n"
      "set protocols bgp neighbor 192.0.2.2 peer-group 'PG'\n"
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import RM-A\n"
      "set protocols bgp neighbor 2001:db8::1 address-family ipv6-unicast default-originate\n"
      "set protocols static route 10.3.0.0/16 blackhole\n"
      "set vrf name RED table 100\n"
      "set vrf name RED protocols static route 0.0.0.0/0 next-hop 10.0.0.1\n"
      "set protocols static route 10.1.0.0/16 next-hop 192.0.2.1\n"
      "set protocols static route 10.1.0.0/16 next-hop 192.0.2.1\n"
      "set protocols mpls ldp interface 'eth1'\n"
      "set protocols ospf interface eth0 area 0\n"
      "set vrf name RED protocols isis interface eth5\n"
      "set firewall ipv4 name 'WAN-IN' rule 10 action accept\n"
      "set firewall ipv4 input filter rule 10 jump-target 'WAN-IN'\n"
      "\tset firewall ipv4 input filter rule 10 inbound-interface name 'eth0'\n";
  for (const std::string& text :
       {mixed, mixed + "  set policy route-map RM-INDENTED rule 1 action permit\n",
        mixed + "policy {\n route-map RM-BRACE {\n", mixed + "\xc2\xa0set policy prefix-list NB\n",
        std::string("set policy route-map RM-ONLY\n")}) {
    SCOPED_TRACE(text);
    std::map<std::string, drivers::Json> got;
    for (auto& [k, v] : observedConfigVyOS(text)) got[k] = v;
    auto opt = [](std::optional<NameList> l) { return l ? drivers::Json(*l) : drivers::Json(); };
    EXPECT_EQ(got[drivers::kObsFirewall], drivers::Json(ParseVyOSFirewall(text)));
    EXPECT_EQ(got[drivers::kObsCommunities], drivers::Json(ParseVyOSCommunityNames(text)));
    EXPECT_EQ(got[drivers::kObsLargeCommunities],
              drivers::Json(ParseVyOSLargeCommunityNames(text)));
    EXPECT_EQ(got[drivers::kObsASPathSets], drivers::Json(ParseVyOSAsPathNames(text)));
    EXPECT_EQ(got[drivers::kObsPolicyBindings], drivers::Json(ParseVyOSPolicyBindings(text)));
    EXPECT_EQ(got[drivers::kObsBGPGroups], drivers::Json(ParseVyOSBgpGroups(text)));
    EXPECT_EQ(got[drivers::kObsBGPNeighborsConfigured],
              drivers::Json(ParseVyOSBgpNeighborsConfigured(text)));
    EXPECT_EQ(got[drivers::kObsVRFs], drivers::Json(ParseVyOSVRFs(text)));
    EXPECT_EQ(got[drivers::kObsStaticRoutes], drivers::Json(ParseVyOSStaticRoutes(text)));
    EXPECT_EQ(got[drivers::kObsMPLS], drivers::Json(ParseVyOSMPLS(text)));
    EXPECT_EQ(got[drivers::kObsIGP], drivers::Json(ParseVyOSIGP(text)));
    EXPECT_EQ(got[drivers::kObsPrefixListEntries], drivers::Json(ParseVyOSPrefixEntries(text)));
    EXPECT_EQ(got[drivers::kObsCommunityMembers], drivers::Json(ParseVyOSCommunityMembers(text)));
    EXPECT_EQ(got[drivers::kObsASPathMembers], drivers::Json(ParseVyOSAsPathMembers(text)));
    EXPECT_EQ(got[drivers::kObsSessionKnobs], drivers::Json(ParseVyOSSessionKnobs(text)));
    EXPECT_EQ(got[drivers::kObsPolicies], opt(extractRouteMapNames(text)));
    EXPECT_EQ(got[drivers::kObsPrefixLists], opt(extractPrefixListNames(text)));
  }
  // The mixed text reaches every reader (so the comparison above is not of empty values).
  std::map<std::string, drivers::Json> got;
  for (auto& [k, v] : observedConfigVyOS(mixed)) got[k] = v;
  for (const auto& [k, v] : got) {
    SCOPED_TRACE(k);
    if (k == drivers::kObsMPLS || k == drivers::kObsFirewall) {
      EXPECT_FALSE(v.begin()->empty());
    } else {
      EXPECT_FALSE(v.empty());
    }
  }
}

TEST(VyOSObserved, DeclaredNames) {
  EXPECT_EQ(ParseVyOSDeclaredNames("set policy route-map 'A' rule 1\n"
                                   "  set policy prefix-list6 B rule 1\n"
                                   "set policy large-community-list L rule 1\n"
                                   "set policy route-map A rule 2\n"
                                   "set policy community-list C\nset policy as-path-list D\n"
                                   "set policy prefix-list E\nset policy prefix-list F\n"),
            (L{"A", "B", "C", "D", "E"}));
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ParseIPJSONInterfaces, CapturedInANamespace) {
  // "ip -j -d addr show" in a network namespace with a veth pair, addresses and an alias. This
  // machine's kernel has no bond, vlan or vrf link types: those records are synthetic, written
  // in the same form (ip_addr_bond_vrf.json).
  auto veth = parseIPJSONInterfaces(readFile(std::string(NB_VYOS_TESTDATA) + "/ip_addr_veth.json"));
  ASSERT_TRUE(veth);
  std::map<std::string, drivers::DiscoveredInterface> v;
  for (auto& i : *veth) v[i.Name] = i;
  EXPECT_EQ(v["lo"].Kind, "loopback");
  EXPECT_EQ(v["lo"].IPv4, (L{"127.0.0.1/8"}));
  EXPECT_EQ(v["lo"].IPv6, (L{"::1/128"}));
  EXPECT_EQ(v["eth2"].Kind, "physical");
  EXPECT_EQ(v["eth2"].MTU, 1400);
  EXPECT_EQ(v["eth2"].Description, "uplink");
  EXPECT_TRUE(v["eth2"].AdminUp);
  EXPECT_TRUE(v["eth2"].OperUp);
  EXPECT_EQ(v["eth2"].IPv4, (L{"192.0.2.1/24"}));
  EXPECT_EQ(v["eth2"].IPv6.size(), 2u);

  auto ifs =
      parseIPJSONInterfaces(readFile(std::string(NB_VYOS_TESTDATA) + "/ip_addr_bond_vrf.json"));
  ASSERT_TRUE(ifs);
  std::map<std::string, drivers::DiscoveredInterface> by;
  for (auto& i : *ifs) by[i.Name] = i;
  EXPECT_EQ(by["bond0"].Kind, "lag");
  EXPECT_EQ(by["bond0"].LAGMembers, (L{"eth1"}));
  EXPECT_EQ(by["eth2.100"].Kind, "subinterface");
  EXPECT_EQ(by["eth2.100"].Parent, "eth2");
  EXPECT_EQ(by["eth2.100"].VLAN, 100);
  EXPECT_EQ(by["eth2.100"].Description, "uplink");
  EXPECT_EQ(by["eth3"].VRF, "red");
  EXPECT_EQ(by["eth1"].VRF, "");
  EXPECT_EQ(by["red"].Kind, "other");
}

TEST(ParseIPJSONInterfaces, EdgeCases) {
  EXPECT_EQ(parseIPJSONInterfaces(""), std::nullopt);
  EXPECT_EQ(parseIPJSONInterfaces("{}"), std::nullopt);
  EXPECT_EQ(parseIPJSONInterfaces(R"([{"ifname":"x","mtu":"big"}])"), std::nullopt);
  auto one = parseIPJSONInterfaces(
      R"([{"ifname":"swp1","flags":["up"],"operstate":"up","link":"",
           "addr_info":[{"family":"inet6","local":"fe80::1","prefixlen":64},
                        {"family":"link","local":"x","prefixlen":1},{"local":""}]},
          {"ifname":""},
          {"ifname":"eth0.x","link":"eth9"}])");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].Kind, "other");
  EXPECT_TRUE((*one)[0].AdminUp);
  EXPECT_TRUE((*one)[0].OperUp);
  EXPECT_EQ((*one)[0].IPv6, (L{"fe80::1/64"}));
  EXPECT_EQ((*one)[1].Parent, "eth9");
  EXPECT_EQ((*one)[1].VLAN, 0);
}

}  // namespace
}  // namespace nimbrook::vyos

namespace nimbrook::vyos {
namespace {

// The straight readers of the busiest patterns answer exactly as the patterns do, near misses
// included.
TEST(VyOSObserved, FastCapturesMatchThePatterns) {
  using namespace std::string_literals;
  const std::vector<std::string> lines = {
      "set policy prefix-list PL rule 10 prefix '10.0.0.0/8'",
      "set policy prefix-list6 'PL6' rule '5' le 64",
      "set policy prefix-list PL rule 10 prefix 'open",
      "set policy prefix-list PL rule 10 prefix x'y",
      "set policy prefix-list PL rule 10 action permit",
      "set policy prefix-list PL rule 1x prefix 1.2.3.4/32",
      "set policy prefix-list PL rule 10 prefix ''",
      "set policy prefix-list PL rule 10 ge",
      "set policy prefix-list  PL rule 10 ge 9",
      "set policy prefix-listX PL rule 10 ge 9",
      "set policy prefix-list PL rule 10 prefixes 9",
      "set policy community-list CL rule 10 regex '65000:100'",
      "set policy community-list CL rule 10 regex '65000:100'  ",
      "set policy community-list CL rule 10 regex 65000:.* ",
      "set policy community-list CL rule 10 regex 'a b '",
      "set policy community-list CL rule 10 regex   ",
      "set policy community-list CL rule 10 regex ",
      "set policy community-list CL rule 10 regex ''",
      "set policy community-list CL rule 10 regex 'a'b",
      "set policy community-list CL rule 10 regex a'b",
      "set policy community-list CL rule 10 regex 'open",
      "set policy large-community-list 'LC' rule '20' regex '1:2:3'",
      "set policy community-list CL rule 10 action permit",
      "set policy as-path-list AP rule 10 regex '^65000 .*$'",
      "set policy as-path-list AP rule x regex y",
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import RM",
      "set protocols bgp peer-group 'PG' address-family 'ipv6-unicast' route-map export 'RM'x",
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map in RM",
      "set protocols bgp neighbor 192.0.2.1 remote-as 65001",
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import",
      "set protocols bgp neighbor '' address-family x route-map import y",
      // RE2 reads UTF-8: a token takes a well-formed sequence whole and ends at a malformed one.
      "set policy prefix-list PL-X rule 10 prefix '10.0\0\0\xfe\xff\xff\xfb\0.0.0/8'"s,
      "set policy prefix-list PL rule 10 prefix 10.0.0.0/8\xc3",
      "set policy prefix-list PL-\xc3\xa9 rule 10 le '24'",
      "set policy prefix-list PL-\xc3 rule 10 le '24'",
      "set policy community-list CL rule 10 regex '65000:\xff'",
      "set policy as-path-list AP-\xe2\x82\xac rule 10 regex '^65000 \xe2\x82\xac$' ",
      "set policy as-path-list AP rule 10 regex \xf0\x9f\x98  ",
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import RM\x80",
      "set protocols bgp neighbor 192.0.2.1 address-family \xe4\xb8\xad route-map import RM",
      "set protocols bgp neighbor 192.0.2.1",
      "set protocols bgp neighbor 2001:db8::1\tremote-as 65001",
      "set protocols bgp neighbor  192.0.2.1 remote-as 65001",
      "set protocols bgp neighbor ",
      "set protocols bgp neighbor\xc3\xa9 x",
      "set protocols bgp neighbor n\xc3\xa9 remote-as 1",
      "set protocols bgp neighbor \xff",
      "set policy community-list 'CL-1' rule 10 regex x",
      "set policy community-list ''",
      "set policy community-list 'x",
      "set policy community-list  CL",
      "set policy large-community-list LC\xff rule 1",
      "set policy as-path-list \"AP\"",
      "set protocols static route 10.0.0.0/8 next-hop 192.0.2.1",
      "set protocols static route6 2001:db8::/32 blackhole",
      "set vrf name RED protocols static route 10.0.0.0/8 interface eth0",
      "set vrf name  RED protocols static route 10.0.0.0/8 reject",
      "set vrf name RED protocols static route66 x reject",
      "set vrf name protocols static route 10.0.0.0/8 reject",
      "set vrf name RED table 100",
      "set protocols static route 10.0.0.0/8 next-hopX",
      "set protocols static route 10.0.0.0/8 next-hop  x",
      "set protocols static route 10.0.0.0/8 next-hop",
      "set protocols static route 10.0.0.0/8 next-hop \r",
      "set protocols static route 10.0.0.0/8\tnext-hop x",
      "set protocols static route 10.0.0.0/8 interface eth0 distance 5",
      "set protocols static route 10.0.0.0/8 interface \xc3\xa9",
      "set protocols static route \xff next-hop 192.0.2.1",
      "set protocols static route  10.0.0.0/8 blackhole",
      "set protocols static route6 10.0.0.0/8 distance 5",
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    std::array<std::string_view, 4> a{}, b{};
    const bool m1 = internal::prefixRuleFast(l, a);
    ASSERT_EQ(m1, internal::prefixRuleRE2(l, b));
    if (m1) {
      EXPECT_EQ(a, b);
    }
    for (bool asPath : {false, true}) {
      std::array<std::string_view, 2> c{}, d{};
      const bool m2 = internal::communityRegexFast(l, c, asPath);
      ASSERT_EQ(m2, internal::communityRegexRE2(l, d, asPath));
      if (m2) {
        EXPECT_EQ(c, d);
      }
    }
    std::array<std::string_view, 5> e{}, f{};
    const bool m3 = internal::bindingFast(l, e);
    ASSERT_EQ(m3, internal::bindingRE2(l, f));
    if (m3) {
      EXPECT_EQ(e, f);
    }
    std::array<std::string_view, 1> g{}, h{};
    const bool m4 = internal::neighborFast(l, g);
    ASSERT_EQ(m4, internal::neighborRE2(l, h));
    if (m4) {
      EXPECT_EQ(g, h);
    }
    for (auto kind : {internal::ListKind::kCommunity, internal::ListKind::kLargeCommunity,
                      internal::ListKind::kASPath}) {
      const bool m5 = internal::listNameFast(l, g, kind);
      ASSERT_EQ(m5, internal::listNameRE2(l, h, kind));
      if (m5) {
        EXPECT_EQ(g, h);
      }
    }
    const bool m6 = internal::staticRouteFast(l, a);
    ASSERT_EQ(m6, internal::staticRouteRE2(l, b));
    if (m6) {
      EXPECT_EQ(a, b);
    }
  }
}

}  // namespace
}  // namespace nimbrook::vyos
