// Readers of the running configuration. Fixtures are synthetic configuration text.
#include <gtest/gtest.h>

#include "internal/drivers/eos/parsers.h"

namespace nimbrook::eos {
namespace {

using drivers::Json;

TEST(EosRunningConfig, BlankConfigurationFillsEveryKeyEmpty) {
  for (const char* text : {"", "  \n\t\n"}) {
    drivers::DeviceState st;
    fillFromRunningConfig(text, st);
    ASSERT_TRUE(st.PolicyNames && st.PrefixLists);
    EXPECT_TRUE(st.PolicyNames->empty());
    EXPECT_TRUE(st.PrefixLists->empty());
    EXPECT_EQ(st.ObservedConfig.size(), 17u);
    EXPECT_EQ(st.ObservedConfig["firewall"].dump(), R"({"policies":[],"bindings":[]})");
    EXPECT_EQ(st.ObservedConfig["mpls"].dump(), R"({"protocols":[],"interfaces":[]})");
    for (const char* key :
         {"bgp_groups", "prefix_list_entries", "community_members", "as_path_members"}) {
      EXPECT_EQ(st.ObservedConfig[key].dump(), "{}") << key;
    }
    for (const char* key : {"policies", "prefix_lists", "communities", "large_communities",
                            "as_path_sets", "policy_bindings", "session_knobs",
                            "bgp_neighbors_configured", "vrfs", "static_routes", "igp"}) {
      EXPECT_EQ(st.ObservedConfig[key].dump(), "[]") << key;
    }
  }
}

TEST(EosRunningConfig, NameLists) {
  const char* text =
      "route-map RM-IN permit 10\n"
      "route-map RM-OUT deny 20\n"
      "route-map RM-IN permit 20\n"
      "ip prefix-list PL-A seq 10 permit 10.0.0.0/8\n"
      "ipv6 prefix-list PL-B\n"
      "   seq 10 permit 2001:db8::/32\n"
      "ip community-list standard \"CL-Q\" permit 65000:1\n"
      "ip community-list CL-Q permit 65000:2\n"
      "ip community-list expanded 'CL-E' permit _65000_\n"
      "ip large-community-list LC-1 permit 1:2:3\n"
      "ip as-path access-list AS-1 permit ^65000$ any\n"
      "ip as-path access-list \"\" permit .*\n"
      "vrf instance RED\n"
      "vrf instance BLUE\n"
      "vrf instance RED\n"
      "router bgp 65000\n"
      "   neighbor 10.0.0.2 remote-as 65002\n"
      "   neighbor 10.0.0.1 remote-as 65001\n"
      "   neighbor 2001:db8::1 remote-as 65003\n"
      "   neighbor fe80::2:a remote-as 65004\n"
      "   neighbor UPSTREAM remote-as 65005\n"
      "   neighbor dead:beef remote-as 65006\n";
  EXPECT_EQ(ParseEosPolicyNames(text), (NameList{"RM-IN", "RM-OUT"}));
  EXPECT_EQ(ParseEosPrefixListNames(text), (NameList{"PL-A", "PL-B"}));
  EXPECT_EQ(ParseEosCommunityNames(text), (NameList{"CL-Q", "CL-E"}));
  EXPECT_EQ(ParseEosLargeCommunityNames(text), (NameList{"LC-1"}));
  EXPECT_EQ(ParseEosAsPathNames(text), (NameList{"AS-1"}));  // a name of quotes only is dropped
  EXPECT_EQ(ParseEosVRFs(text), (NameList{"BLUE", "RED"}));
  // A peer-group name is no address; a colon makes one.
  EXPECT_EQ(ParseEosBgpNeighborsConfigured(text),
            (NameList{"10.0.0.1", "10.0.0.2", "2001:db8::1", "dead:beef", "fe80::2:a"}));
}

TEST(EosRunningConfig, MemberMaps) {
  const char* text =
      "ip community-list CL-1 permit GShut\n"
      "ip community-list CL-1 permit graceful-shutdown\n"
      "ip community-list standard CL-1 permit no_export\n"
      "ip community-list CL-1 permit 4259905537  \n"
      "ip community-list CL-1 permit 4294967296\n"
      "ip community-list CL-1 permit 65000:1 65000:2\n"
      "ip large-community-list LC-1 permit 1:2:3\n"
      " ip community-list CL-INDENTED permit 1:1\n"
      "ip as-path access-list AS-1 permit ^65000_ any\n"
      "ip as-path access-list AS-1 permit ^65000_\n"
      "ip as-path access-list AS-1 permit ^65001$ anyway\n"
      "ip as-path access-list AS-2 deny .*\n";
  MemberMap communities{
      {"CL-1", {"65535:0", "65535:65281", "65001:1", "4294967296", "65000:1 65000:2"}},
      {"LC-1", {"1:2:3"}}};
  EXPECT_EQ(ParseEosCommunityMembers(text), communities);
  MemberMap aspaths{{"AS-1", {"^65000_", "^65001$ anyway"}}};
  EXPECT_EQ(ParseEosAsPathMembers(text), aspaths);
}

TEST(EosRunningConfig, PeerGroupsBindingsAndKnobs) {
  const char* text =
      "router bgp 65000\n"
      "   neighbor EMPTY peer group\n"
      "   neighbor UP peer-group\n"
      "   neighbor 10.0.0.2 peer group UP\n"
      "   neighbor 10.0.0.1 peer-group UP\n"
      "   neighbor 10.0.0.1 peer-group UP\n"
      "   neighbor 10.0.0.9 peer group NEVER-DEFINED\n"
      "   neighbor 10.0.0.1 route-map RM-IN in\n"
      "   neighbor 10.0.0.1 route-map RM-IN in\n"
      "   neighbor UP route-map RM-OUT out\n"
      "   neighbor 10.0.0.3 route-map RM-X inbound\n"
      "   neighbor 10.0.0.4 default-originate\n"
      "   address-family ipv4\n"
      "      neighbor 10.0.0.1 default-originate\n"
      "      neighbor 10.0.0.1 default-originate route-map X\n"
      "   address-family ipv6 unicast\n"
      "      neighbor 2001:db8::1 default-originate\n"
      "      neighbor 2001:db8::1 default-originated\n";
  MemberMap groups{
      {"EMPTY", {}}, {"NEVER-DEFINED", {"10.0.0.9"}}, {"UP", {"10.0.0.1", "10.0.0.2"}}};
  EXPECT_EQ(ParseEosBgpGroups(text), groups);
  // Members of a group, in either form, are configured peers though no remote-as line names them.
  EXPECT_EQ(ParseEosBgpNeighborsConfigured(text), (NameList{"10.0.0.1", "10.0.0.2", "10.0.0.9"}));
  EXPECT_EQ(ParseEosBgpNeighborsConfigured("router bgp 65000\n"
                                           "   neighbor TRANSIT peer group\n"
                                           "   neighbor TRANSIT remote-as 65100\n"
                                           "   neighbor 10.0.0.20 peer group TRANSIT\n"
                                           "   neighbor 2001:db8::20 peer-group TRANSIT\n"
                                           "   neighbor 10.0.0.21 remote-as 65021\n"
                                           "   neighbor 10.0.0.21 peer group TRANSIT\n"),
            (NameList{"10.0.0.20", "10.0.0.21", "2001:db8::20"}));
  EXPECT_EQ(ParseEosPolicyBindings(text), (NameList{"10.0.0.1|import|RM-IN", "UP|export|RM-OUT"}));
  EXPECT_EQ(ParseEosSessionKnobs(text),
            (NameList{"10.0.0.1/ipv4|default-originate", "2001:db8::1/ipv6|default-originate"}));
}

TEST(EosRunningConfig, PrefixEntries) {
  const char* text =
      "ip prefix-list PL-A\n"
      "   seq 10 permit 10.0.0.0/8 le 24\n"
      "   seq 20 deny 10.1.0.0/16 ge 24\n"
      "   seq 30 permit 10.1.2.3/8\n"
      "\n"
      "   seq 40 permit 10.0.0.0/8 le 24\n"
      "   seq 50 permit not-a-prefix\n"
      "   remark ignored but keeps the list\n"
      "ip prefix-list PL-A seq 60 permit 192.168.0.0/16\n"
      "   seq 70 permit 172.16.0.0/12\n"
      "ipv6 prefix-list PL-6\n"
      "   seq 10 permit 2001:DB8::/32 ge 48 le 64\n"
      "ip prefix-list PL-EMPTY\n"
      "!\n"
      "   seq 10 permit 1.0.0.0/8\n"
      "seq 10 permit 2.0.0.0/8\n";
  MemberMap want{
      {"PL-A", {"10.0.0.0/8|8|24", "10.1.0.0/16|24|24", "10.0.0.0/8|8|8"}},
      {"PL-6", {"2001:db8::/32|48|64"}},
      {"PL-EMPTY", {}},
  };
  EXPECT_EQ(ParseEosPrefixEntries(text), want);
}

TEST(EosRunningConfig, StaticRoutes) {
  const char* text =
      "ip route 10.1.0.0/16 Null0\n"
      "ip route 10.2.0.0/16 null0\n"
      "ip route 10.3.0.0/16 10.0.0.1\n"
      "ip route 10.3.0.0/16 10.0.0.1\n"
      "ip route 10.4.0.0/16 Ethernet1 10.0.0.5\n"
      "ip route 10.5.0.0/16 Ethernet2\n"
      "ip route 10.6.0.1/16 10.0.0.1\n"
      "ip route vrf RED 0.0.0.0/0 10.9.0.1\n"
      "ipv6 route 2001:DB8::/32 2001:db8::1\n"
      " ip route 10.7.0.0/16 10.0.0.1\n";
  auto got = ParseEosStaticRoutes(text);
  std::vector<std::string> rendered;
  for (const auto& r : got) {
    rendered.push_back(fmt::format("{}|{}|{}|{}", r.VRF, r.Prefix, r.Type, r.NextHop));
  }
  EXPECT_EQ(rendered, (std::vector<std::string>{
                          "|10.1.0.0/16|discard|",
                          "|10.2.0.0/16|discard|",
                          "|10.3.0.0/16|address|10.0.0.1",
                          "|10.4.0.0/16|address|10.0.0.5",
                          "|10.5.0.0/16|interface|Ethernet2",
                          "|2001:db8::/32|address|2001:db8::1",
                          "RED|0.0.0.0/0|address|10.9.0.1",
                      }));
}

TEST(EosRunningConfig, Firewall) {
  const char* text =
      "ip access-list ACL-IN\n"
      "   10 permit ip any any\n"
      "ipv6 access-list ACL-IN\n"
      "ip access-list ACL-IN\n"
      "interface Ethernet1\n"
      "   ip access-group ACL-IN in\n"
      "   ipv6 access-group ACL-IN out\n"
      "   ip access-group ACL-IN in\n"
      "!\n"
      "   ip access-group AFTER-BANG in\n"
      "interface Ethernet2\n"
      "\n"
      "   ip access-group KEPT in\n"
      "ip access-group TOP-LEVEL in\n";
  auto fw = ParseEosFirewall(text);
  Json j = fw;
  EXPECT_EQ(j.dump(),
            R"({"policies":[{"name":"ACL-IN","family":"ipv4"},{"name":"ACL-IN","family":"ipv6"}],)"
            R"("bindings":[{"interface":"Ethernet1","direction":"in","policy":"ACL-IN"},)"
            R"({"interface":"Ethernet1","direction":"out","policy":"ACL-IN"},)"
            R"({"interface":"Ethernet1","direction":"in","policy":"ACL-IN"},)"
            R"({"interface":"Ethernet2","direction":"in","policy":"KEPT"}]})");
}

TEST(EosRunningConfig, IGPAndMPLS) {
  const char* text =
      "interface Ethernet1\n"
      "   ip ospf area 0.0.0.0\n"
      "   isis enable CORE\n"
      "   mpls ip\n"
      "interface Ethernet2\n"
      "   ip ospf network point-to-point\n"
      "   isis enable EDGE\n"
      "!\n"
      "   ospfv3 area 0\n"
      "interface Ethernet3\n"
      "   ospfv3 area 0\n"
      "   mpls ipv6\n"
      "hostname sw1\n"
      "   ip ospf area 1\n"
      "router ospf 1\n"
      "router ospf 2\n"
      "router ospfv3\n"
      "router isis CORE\n"
      "mpls ip\n"
      "mpls ldp\n"
      "   segment-routing mpls\n"
      "mpls rsvp\n";
  Json igp = ParseEosIGP(text);
  EXPECT_EQ(igp.dump(),
            R"([{"protocol":"isis","instance":"CORE","interfaces":["Ethernet1"]},)"
            R"({"protocol":"ospf","instance":"1","interfaces":["Ethernet1","Ethernet2"]},)"
            R"({"protocol":"ospf","instance":"2","interfaces":["Ethernet1","Ethernet2"]},)"
            R"({"protocol":"ospfv3","instance":"","interfaces":["Ethernet2","Ethernet3"]}])");
  Json mpls = ParseEosMPLS(text);
  EXPECT_EQ(mpls.dump(),
            R"({"protocols":["ldp","mpls","rsvp","segment-routing"],"interfaces":["Ethernet1"]})");
  // Near miss: "mpls ip" indented but outside any interface adds nothing.
  Json none = ParseEosMPLS("hostname x\n   mpls ip\n");
  EXPECT_EQ(none.dump(), R"({"protocols":[],"interfaces":[]})");
}

}  // namespace
}  // namespace nimbrook::eos
