#include "internal/drivers/iosxe/parsers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

namespace nimbrook::iosxe {
namespace {

using V = std::vector<std::string>;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- running configuration ----

TEST(ConfigParsers, NameLists) {
  struct Case {
    const char* name;
    std::function<V(std::string_view)> parse;
    std::string text;
    V want;
  };
  const Case cases[] = {
      {"route-map sequences give one name",
       ParseIosXePolicyNames,
       "route-map RM-IN permit 10\n match ip address prefix-list PL-A\nroute-map RM-IN deny 20\n"
       "route-map RM-OUT permit 10\n",
       {"RM-IN", "RM-OUT"}},
      {"route-map name as captured, quotes kept",
       ParseIosXePolicyNames,
       "route-map \"Q\" permit 10\n",
       {"\"Q\""}},
      {"near miss: route-maps word is no route-map",
       ParseIosXePolicyNames,
       "route-maps X\n neighbor 1.1.1.1 route-map RM-IN in\n",
       {}},
      {"IPv4 and IPv6 prefix lists share names",
       ParseIosXePrefixListNames,
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\nipv6 prefix-list PL-A seq 5 permit ::/0\n"
       "ipv6 prefix-list PL-6 permit 2001:db8::/32\n",
       {"PL-A", "PL-6"}},
      {"near miss: ipv4 prefix-list is not a form",
       ParseIosXePrefixListNames,
       "ipv4 prefix-list X permit 1.0.0.0/8\n",
       {}},
      {"community names lose their quotes",
       ParseIosXeCommunityNames,
       "ip community-list standard \"CL-A\" permit 65000:1\nip community-list 10 permit 65000:2\n"
       "ip community-list expanded 'CL-X' permit _65000_\nip large-community-list LC permit "
       "1:2:3\n",
       {"CL-A", "10", "CL-X"}},
      {"as-path names",
       ParseIosXeAsPathNames,
       "ip as-path access-list 10 permit ^65000_\nip as-path access-list \"AP\" deny .*\n",
       {"10", "AP"}},
      {"route-map bindings, once each, groups as written",
       ParseIosXePolicyBindings,
       " neighbor 10.0.0.1 route-map RM-IN in\n neighbor 10.0.0.1 route-map RM-IN in\n"
       " neighbor PEERS route-map RM-OUT out\n neighbor 10.0.0.1 route-map RM-X inbound\n",
       {"10.0.0.1|import|RM-IN", "PEERS|export|RM-OUT"}},
      {"configured neighbours: addresses only, sorted",
       ParseIosXeBgpNeighborsConfigured,
       " neighbor PEERS remote-as 65001\n neighbor fd00::1 remote-as 65002\n"
       " neighbor 2001:db8::1 remote-as 65003\n neighbor 10.0.0.1 remote-as 65004\n"
       " neighbor 10.0.0.1 remote-as 65004\n neighbor abc remote-as 1\n",
       {"10.0.0.1", "2001:db8::1", "fd00::1"}},
      {"configured neighbours: peer-group members, by address, once",
       ParseIosXeBgpNeighborsConfigured,
       " neighbor PEERS peer-group\n neighbor PEERS remote-as 65010\n"
       " neighbor 198.51.100.21 peer-group PEERS\n neighbor 198.51.100.20 peer-group PEERS\n"
       " neighbor 198.51.100.20 remote-as 65011\n neighbor 2001:db8::7 peer-group PEERS\n"
       " neighbor INNER peer-group PEERS\n",
       {"198.51.100.20", "198.51.100.21", "2001:db8::7"}},
      {"configured neighbours: peer-session template members, by address, once",
       ParseIosXeBgpNeighborsConfigured,
       "router bgp 65000\n template peer-session EXT-SESSION\n  remote-as 65100\n"
       " exit-peer-session\n !\n neighbor 198.51.100.7 inherit peer-session EXT-SESSION\n"
       " neighbor 198.51.100.8 inherit peer-session EXT-SESSION\r\n"
       " neighbor 198.51.100.8 remote-as 65108\n"
       " neighbor 2001:db8::9 inherit peer-session EXT-SESSION\n"
       " neighbor 198.51.100.10 inherit peer-policy EXT-POLICY\n"
       " neighbor NAMED inherit peer-session EXT-SESSION\n",
       {"198.51.100.7", "198.51.100.8", "2001:db8::9"}},
      {"VRFs only in the first column",
       ParseIosXeVRFs,
       "vrf definition RED\nvrf definition BLUE\n vrf definition INDENTED\nvrf forwarding X\n"
       "vrf definition RED\n",
       {"BLUE", "RED"}},
      {"knob before any family is ignored",
       ParseIosXeSessionKnobs,
       " neighbor 10.0.0.1 default-originate\n address-family ipv4\n"
       "  neighbor 10.0.0.1 default-originate\n address-family ipv6 unicast\n"
       "  neighbor 2001:db8::1 default-originate\n address-family ipv4 vrf RED\n"
       "  neighbor 10.9.9.9 default-originate\n address-family vpnv4\n"
       "  neighbor 10.0.0.1 default-originate\n  neighbor 10.0.0.1 default-originate-x\n",
       {"10.0.0.1/ipv4|default-originate", "2001:db8::1/ipv6|default-originate",
        "10.9.9.9/ipv6|default-originate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.text), c.want);
  }
}

TEST(ConfigParsers, MemberMaps) {
  const std::string text =
      "ip community-list standard CL-A permit 65000:1\n"
      "ip community-list standard CL-A permit 65000:1\n"
      "ip community-list standard CL-A permit 65000:2 65000:3\n"
      "ip community-list standard CL-A deny 65000:9\n"
      " ip community-list standard CL-B permit 1:1\n"
      "ip large-community-list LC permit 1:2:3\n"
      "ip as-path access-list 10 permit ^65000_\n"
      "ip as-path access-list 10 deny .*\n"
      "ip prefix-list PL-A seq 5 permit 10.0.0.0/8 le 24\n"
      "ip prefix-list PL-A seq 10 deny 10.0.0.0/8 le 24\n"
      "ip prefix-list PL-A seq 15 deny 192.168.0.0/16 ge 24 le 32\n"
      "ip prefix-list PL-B seq 5 permit not-a-prefix\n"
      "ipv6 prefix-list PL-6 permit 2001:db8::/32\n";
  auto comm = ParseIosXeCommunityMembers(text);
  EXPECT_EQ(comm.size(), 2u);
  EXPECT_EQ(comm["CL-A"], (V{"65000:1", "65000:2 65000:3"}));
  EXPECT_EQ(comm["LC"], (V{"1:2:3"}));
  EXPECT_EQ(ParseIosXeAsPathMembers(text), (StringMap{{"10", {"^65000_"}}}));
  auto pl = ParseIosXePrefixEntries(text);
  EXPECT_EQ(pl.count("PL-B"), 0u);
  EXPECT_EQ(pl["PL-A"].size(), 2u);
  EXPECT_EQ(pl["PL-6"].size(), 1u);
}

TEST(ConfigParsers, BgpGroups) {
  auto g = ParseIosXeBgpGroups(
      " neighbor EMPTY peer-group\n neighbor PEERS peer-group\n"
      " neighbor 10.0.0.2 peer-group PEERS\n neighbor 10.0.0.10 peer-group PEERS\n"
      " neighbor 10.0.0.2 peer-group PEERS\n neighbor 10.0.0.3 peer-group LATE\n");
  EXPECT_EQ(
      g, (StringMap{{"EMPTY", {}}, {"LATE", {"10.0.0.3"}}, {"PEERS", {"10.0.0.10", "10.0.0.2"}}}));
}

TEST(ConfigParsers, Firewall) {
  auto fw = ParseIosXeFirewall(
      "ip access-list standard STD\nip access-list extended ACL-IN\n permit ip any any\n"
      "ipv6 access-list ACL6\nip access-list extended ACL-IN\n"
      "interface GigabitEthernet1\n ip access-group ACL-IN in\n ipv6 traffic-filter ACL6 out\n"
      "!\n ip access-group ACL-LATE in\ninterface Loopback0\n\n ip access-group ACL-LO out\n");
  EXPECT_EQ(dump(Json(fw)),
            R"({"policies":[{"name":"ACL-IN","family":"ipv4"},{"name":"ACL6","family":"ipv6"}],)"
            R"("bindings":[{"interface":"GigabitEthernet1","direction":"in","policy":"ACL-IN"},)"
            R"({"interface":"GigabitEthernet1","direction":"out","policy":"ACL6"},)"
            R"({"interface":"Loopback0","direction":"out","policy":"ACL-LO"}]})");
}

TEST(ConfigParsers, IGPAndMPLS) {
  const std::string text =
      "interface GigabitEthernet1\n ip ospf 1 area 0\n mpls ip\n!\n"
      "interface GigabitEthernet2\n ip ospf 2 area 0\n ospfv3 5 ipv6 area 0\n ip router isis CORE\n"
      "!\n mpls ip\n"  // a "!" keeps the interface current here

      "router ospf 1\nrouter ospfv3 5\nrouter isis CORE\nrouter isis\n"
      "mpls ldp router-id Loopback0\nmpls traffic-eng tunnels\nsegment-routing mpls\n";
  EXPECT_EQ(dump(Json(ParseIosXeIGP(text))),
            R"([{"protocol":"isis","instance":"","interfaces":[]},)"
            R"({"protocol":"isis","instance":"CORE","interfaces":["GigabitEthernet2"]},)"
            R"({"protocol":"ospf","instance":"1","interfaces":["GigabitEthernet1"]},)"
            R"({"protocol":"ospfv3","instance":"5","interfaces":["GigabitEthernet2"]}])");
  EXPECT_EQ(
      dump(Json(ParseIosXeMPLS(text))),
      R"({"protocols":["ldp","rsvp","segment-routing"],"interfaces":["GigabitEthernet1","GigabitEthernet2"]})");
  EXPECT_EQ(dump(Json(ParseIosXeMPLS("mpls ldp router-id Lo0\n"))),
            R"({"protocols":["ldp"],"interfaces":[]})");
}

TEST(ConfigParsers, StaticRoutes) {
  auto r = ParseIosXeStaticRoutes(
      "ip route 10.0.0.0 255.0.0.0 Null0\n"
      "ip route 10.1.0.0 255.255.0.0 GigabitEthernet1 192.0.2.1\n"
      "ip route 10.2.0.1 255.255.0.0 192.0.2.1\n"  // host bits set
      "ip route 10.3.0.0 255.0.255.0 192.0.2.1\n"  // mask not one run
      "ip route vrf RED 0.0.0.0 0.0.0.0 192.0.2.9 250\n"
      "ip route 10.4.0.0 255.255.0.0 Tunnel1 name x\n"
      "ip route 10.0.0.0 255.0.0.0 Null0\n"
      "ipv6 route 2001:DB8::/32 2001:db8::1\n"
      "ipv6 route 2001:db8:1::1/48 Null0\n");
  EXPECT_EQ(dump(Json(r)),
            R"([{"vrf":"","prefix":"10.0.0.0/8","type":"discard","next_hop":""},)"
            R"({"vrf":"","prefix":"10.1.0.0/16","type":"address","next_hop":"192.0.2.1"},)"
            R"({"vrf":"","prefix":"10.4.0.0/16","type":"interface","next_hop":"Tunnel1"},)"
            R"({"vrf":"","prefix":"2001:db8::/32","type":"address","next_hop":"2001:db8::1"},)"
            R"({"vrf":"RED","prefix":"0.0.0.0/0","type":"address","next_hop":"192.0.2.9"}])");
}

TEST(ConfigParsers, SmallConversions) {
  EXPECT_EQ(xeMaskToLen("255.255.255.0"), 24);
  EXPECT_EQ(xeMaskToLen("0.0.0.0"), 0);
  EXPECT_EQ(xeMaskToLen("255.255.255.255"), 32);
  EXPECT_EQ(xeMaskToLen("255.0.255.0"), -1);
  EXPECT_EQ(xeMaskToLen("::ffff:255.255.255.0"), -1);
  EXPECT_EQ(xeMaskToLen("255.255.255"), -1);
  EXPECT_EQ(xeClassify("NULL0"), (std::pair<std::string, std::string>{"discard", ""}));
  EXPECT_EQ(xeClassify("fe80::1"), (std::pair<std::string, std::string>{"address", "fe80::1"}));
  EXPECT_EQ(xeClassify("Gi1"), (std::pair<std::string, std::string>{"interface", "Gi1"}));
  EXPECT_TRUE(looksLikeNetconfXML("  <?xml version=\"1.0\"?>"));
  EXPECT_TRUE(looksLikeNetconfXML("\n<rpc-reply>"));
  EXPECT_FALSE(looksLikeNetconfXML("!\n<?xml"));
  const std::pair<const char*, int64_t> uptimes[] = {
      {"01:02:03", 3723},
      {"1d02h", 93600},
      {"5", 0},
      {"never", 0},
      {"", 0},
      {"1w2d", 777600},
      {"1y", 31536000},
      {"aa:bb:01", 1},
      {"3m10s", 190},
      // Absurd counts hold at the limit instead of overflowing.
      {"9999999999999y", INT64_MAX},
      {"9999999999999999:00:00", INT64_MAX}};
  for (const auto& [text, want] : uptimes) EXPECT_EQ(parseIOSXEUptimeSeconds(text), want) << text;
}

TEST(ConfigParsers, BlankConfigurationHasEverySixteenKeys) {
  for (const char* text : {"", "   \n\n", "!\nend\n"}) {
    auto obs = ObservedConfigFromText(text);
    EXPECT_EQ(dump(Json(obs)),
              R"({"as_path_members":{},"as_path_sets":[],"bgp_groups":{},)"
              R"("bgp_neighbors_configured":[],"communities":[],"community_members":{},)"
              R"("firewall":{"policies":[],"bindings":[]},"igp":[],)"
              R"("mpls":{"protocols":[],"interfaces":[]},"policies":[],"policy_bindings":[],)"
              R"("prefix_list_entries":{},"prefix_lists":[],"session_knobs":[],)"
              R"("static_routes":[],"vrfs":[]})");
  }
}

// Synthetic configuration written for this test.
constexpr char kGoldenConfig[] =
    "Building configuration...\r\n\r\nCurrent configuration : 900 bytes\r\n!\r\n"
    "hostname R1\r\n!\r\nvrf definition RED\r\n!\r\n"
    "interface GigabitEthernet1\r\n ip address 10.0.0.1 255.255.255.0\r\n"
    " ip access-group ACL-IN in\r\n ip ospf 1 area 0\r\n mpls ip\r\n!\r\n"
    "router ospf 1\r\n!\r\n"
    "router bgp 65000\r\n neighbor PEERS peer-group\r\n neighbor 10.0.0.2 remote-as 65001\r\n"
    " neighbor 10.0.0.2 peer-group PEERS\r\n address-family ipv4\r\n"
    "  neighbor 10.0.0.2 route-map RM-IN in\r\n  neighbor 10.0.0.2 default-originate\r\n"
    " exit-address-family\r\n!\r\n"
    "ip community-list standard CL-A permit 65000:100\r\n"
    "ip as-path access-list 5 permit ^65001_\r\n"
    "ip prefix-list PL-A seq 5 permit 10.0.0.0/8 le 24\r\n"
    "ip route 0.0.0.0 0.0.0.0 10.0.0.254\r\n"
    "ip access-list extended ACL-IN\r\n permit ip any any\r\n!\r\n"
    "route-map RM-IN permit 10\r\n match ip address prefix-list PL-A\r\n!\r\nend\r\n";

TEST(ConfigParsers, GoldenConfiguration) {
  auto obs = ObservedConfigFromText(kGoldenConfig);
  EXPECT_EQ(
      dump(Json(obs)),
      R"({"as_path_members":{"5":["^65001_"]},"as_path_sets":["5"],)"
      R"("bgp_groups":{"PEERS":["10.0.0.2"]},"bgp_neighbors_configured":["10.0.0.2"],)"
      R"("communities":["CL-A"],"community_members":{"CL-A":["65000:100"]},)"
      R"("firewall":{"policies":[{"name":"ACL-IN","family":"ipv4"}],)"
      R"("bindings":[{"interface":"GigabitEthernet1","direction":"in","policy":"ACL-IN"}]},)"
      R"("igp":[{"protocol":"ospf","instance":"1","interfaces":["GigabitEthernet1"]}],)"
      R"("mpls":{"protocols":["ldp"],"interfaces":["GigabitEthernet1"]},)"
      R"("policies":["RM-IN"],"policy_bindings":["10.0.0.2|import|RM-IN"],)"
      R"("prefix_list_entries":{"PL-A":["10.0.0.0/8|8|24"]},"prefix_lists":["PL-A"],)"
      R"("session_knobs":["10.0.0.2/ipv4|default-originate"],)"
      R"("static_routes":[{"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"10.0.0.254"}],)"
      R"("vrfs":["RED"]})");
}

// ---- interfaces ----

TEST(InterfaceParsers, NamesAndKinds) {
  const std::pair<const char*, const char*> names[] = {
      {"GigabitEthernet1/0/1", "gi1/0/1"},
      {"Gi1/0/1", "gi1/0/1"},
      {"Port-channel10", "po10"},
      {"Vlan100", "vl100"},
      {"Serial0/1/0", "serial0/1/0"},
      {"FortyGigabitEthernet1/1/1", "fortygigabitethernet1/1/1"},
      {"TenGigabitEthernet0/0/0", "te0/0/0"},
      {"", ""}};
  for (const auto& [in, want] : names) EXPECT_EQ(normalizeIOSXEIfName(in), want) << in;
  const std::pair<const char*, const char*> kinds[] = {
      {"Loopback0", "loopback"},      {"GigabitEthernet1.100", "subinterface"},
      {"Port-channel1", "lag"},       {"Vlan100", "other"},
      {"GigabitEthernet0/0", "mgmt"}, {"GigabitEthernet0/0/0", "physical"},
      {"Tunnel1", "other"},           {"MgmtEth0", "mgmt"}};
  for (const auto& [in, want] : kinds) EXPECT_EQ(iosxeIfKind(in), want) << in;
  EXPECT_EQ(stripIOSXEFlag("Gi1/0/1(P)"), "Gi1/0/1");
}

TEST(InterfaceParsers, BriefDescriptionsAndEtherChannel) {
  const std::string brief =
      "Interface              IP-Address      OK? Method Status                Protocol\n"
      "GigabitEthernet1       10.0.0.1        YES manual up                    up\n"
      "GigabitEthernet1.100   10.1.0.1        YES manual administratively down down\n"
      "Port-channel1          unassigned      YES unset  up                    up\n"
      "Loopback0              192.0.2.1       yes NVRAM  up                    up\n"
      "Tunnel9                unassigned      maybe unset up                   up\n"
      "short line\n";
  const std::string desc =
      "Interface                      Status         Protocol Description\n"
      "Gi1                            up             up       uplink to core\n"
      "Gi1.100                        admin down     down\n"
      "Po1                            up             up       bundle\n";
  const std::string ether =
      "Flags:  D - down        P - bundled in port-channel\n"
      "1      Po9(SU)         LACP        Gi9/0/9(P)\n"  // above the separator: never read
      "Group  Port-channel  Protocol    Ports\n"
      "------+-------------+-----------+-----------------------------------------------\n"
      "1      Po1(SU)         LACP        Gi1/0/1(P)  Gi1/0/2(P)\n"
      "                                 Gi1/0/3(P)\n"
      "2      Po2(SD)\n";
  auto ifs = parseIOSXEInterfaces(brief, desc, ether);
  ASSERT_EQ(ifs.size(), 4u);
  EXPECT_EQ(dump(Json(ifs[0])),
            dump(Json(drivers::DiscoveredInterface{.Name = "GigabitEthernet1",
                                                   .Kind = "physical",
                                                   .Description = "uplink to core",
                                                   .AdminUp = true,
                                                   .OperUp = true,
                                                   .IPv4 = {"10.0.0.1"}})));
  EXPECT_EQ(ifs[1].Kind, "subinterface");
  EXPECT_EQ(ifs[1].Parent, "GigabitEthernet1");
  EXPECT_EQ(ifs[1].VLAN, 100);
  EXPECT_FALSE(ifs[1].AdminUp);
  EXPECT_FALSE(ifs[1].OperUp);
  EXPECT_EQ(ifs[1].IPv4, V{"10.1.0.1"});
  EXPECT_EQ(ifs[1].Description, "");
  EXPECT_EQ(ifs[2].LAGMembers, (V{"gi1/0/1", "gi1/0/2", "gi1/0/3"}));
  EXPECT_EQ(ifs[2].Description, "bundle");
  EXPECT_TRUE(ifs[2].IPv4.empty());
  EXPECT_EQ(ifs[3].Kind, "loopback");
  EXPECT_EQ(parseIOSXEEtherChannel(ether)["po2"], V{});
  EXPECT_TRUE(parseIOSXEInterfaces("", "", "").empty());
}

// ---- BGP show commands ----

TEST(BGPParsers, Summary) {
  const std::string text =
      "BGP router identifier 1.1.1.1, local AS number 65000\n"
      "10.9.9.9        4        65009       0       0        1    0    0 00:00:01 5\n"  // before
                                                                                        // header
      "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
      "10.0.0.2        4        65001     100     101        9    0    0 01:02:03        7\n"
      "10.0.0.3        4        65002       0       0        1    0    0 never    Active\n"
      "10.0.0.4        4        65003       0       0        1    0    0 1d02h    Idle (Admin)\n"
      "2001:DB8::1\n"
      "                4        65004       0       0        1    0    0 never    Idle\n"
      "FD00::2         4        65005       1       1        1    0    0 00:01:00 0\n";
  auto rows = parseIOSXEBGPSummary(text, "RED");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(dump(Json(rows[0])), dump(Json(drivers::BGPNeighborState{.PeerIP = "10.0.0.2",
                                                                     .State = "Established",
                                                                     .ASN = "65001",
                                                                     .ReceivedPrefixes = 7,
                                                                     .Uptime = "01:02:03",
                                                                     .UptimeSeconds = 3723,
                                                                     .VRF = "RED"})));
  EXPECT_EQ(rows[1].State, "Active");
  EXPECT_EQ(rows[1].Uptime, "");
  EXPECT_EQ(rows[1].ReceivedPrefixes, 0);
  // A state of more than one word is the router's whole state; the time is its own column.
  EXPECT_EQ(rows[2].State, "Idle (Admin)");
  EXPECT_EQ(rows[2].Uptime, "1d02h");
  EXPECT_EQ(rows[2].UptimeSeconds, 93600);
  // An address wider than its column stands alone; its counters are on the next line.
  EXPECT_EQ(rows[3].PeerIP, "2001:db8::1");
  EXPECT_EQ(rows[3].ASN, "65004");
  EXPECT_EQ(rows[3].State, "Idle");
  EXPECT_EQ(rows[4].PeerIP, "fd00::2");
  EXPECT_EQ(rows[4].State, "Established");
}

// Summaries as IOS XE 17 prints them, the per-VRF VPNv6 one included: every neighbour listed,
// whatever the width of its address or the notation of its AS.
TEST(BGPParsers, SummariesAsPrinted) {
  struct Want {
    std::string peer, asn, state, uptime;
    int64_t received;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  const std::string header =
      "BGP router identifier 10.0.0.1, local AS number 65000\n"
      "BGP table version is 9, main routing table version 9\n"
      "4 network entries using 992 bytes of memory\n\n"
      "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n";
  const Case cases[] = {
      {"three IPv6 neighbours, two wrapped",
       header +
           "2001:DB8:CAFE:100::2\n"
           "                4        65001      52      50        9    0    0 00:41:10        2\n"
           "2001:DB8:CAFE:200::2\n"
           "                4        65002       0       0        1    0    0 00:03:15 Idle "
           "(Admin)\n"
           "FE80::2%GigabitEthernet2\n"
           "                4        65003       0       0        1    0    0 never    Active\n",
       {{"2001:db8:cafe:100::2", "65001", "Established", "00:41:10", 2},
        {"2001:db8:cafe:200::2", "65002", "Idle (Admin)", "00:03:15", 0},
        {"fe80::2%gigabitethernet2", "65003", "Active", "", 0}}},
      {"asdot AS numbers read as the plain number",
       header +
           "10.0.0.2        4         1.10      10      12        9    0    0 00:10:00        4\n"
           "10.0.0.3        4        65002       0       0        1    0    0 never    Connect\n",
       {{"10.0.0.2", "65546", "Established", "00:10:00", 4},
        {"10.0.0.3", "65002", "Connect", "", 0}}},
      {"per-VRF VPNv6 summary",
       "BGP router identifier 10.0.0.1, local AS number 65000\n"
       "BGP table version is 3, main routing table version 3\n\n"
       "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
       "2001:DB8:F::2   4        65010       9       9        3    0    0 00:05:01        1\n"
       "2001:DB8:FFFF:EEEE::2\n"
       "                4      1.65000       9       9        3    0    0 00:05:02        3\n",
       {{"2001:db8:f::2", "65010", "Established", "00:05:01", 1},
        {"2001:db8:ffff:eeee::2", "130536", "Established", "00:05:02", 3}}},
      {"a wrapped address at the end of the reply is no neighbour", header + "2001:DB8::9\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parseIOSXEBGPSummary(c.text, "");
    ASSERT_EQ(rows.size(), c.want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].PeerIP, c.want[i].peer);
      EXPECT_EQ(rows[i].ASN, c.want[i].asn);
      EXPECT_EQ(rows[i].State, c.want[i].state);
      EXPECT_EQ(rows[i].Uptime, c.want[i].uptime);
      EXPECT_EQ(rows[i].ReceivedPrefixes, c.want[i].received);
    }
  }
}

constexpr char kNeighbors[] =
    "BGP neighbor is 10.0.0.2,  remote AS 65001, external link\n"
    "  Description: to R2  \n"
    "  BGP version 4, remote router ID 2.2.2.2\n"
    "  BGP state = Established, up for 01:02:03\n"
    "  Last read 00:00:01, last write 00:00:02, hold time is 180, keepalive interval is 60 "
    "seconds\n"
    "  Neighbor capabilities:\n"
    "    Route refresh: advertised and received(new)\n"
    "    Four-octets ASN Capability: advertised and received\n"
    "    Address family IPv4 Unicast: advertised and received\n"
    "    Stateful capabilities: advertised and received\n"
    "    Graceful Restart Capability: advertised\n"
    " For address family: IPv4 Unicast\n"
    "                                 Sent       Rcvd\n"
    "    Prefixes Current:               3          7 (Consumes 560 bytes)\n"
    " For address family: VPNv4 Unicast\n"
    "    Prefixes Current:               1          2\n"
    " For address family: L2VPN EVPN\n"
    "    no counters here\n"
    "BGP neighbor is 2001:DB8::1,  remote AS 65002, external link\n"
    "  BGP state = Idle\n"
    " For address family: IPv6 Unicast\n"
    "    Prefixes Current:               4          5\n"
    "BGP neighbor is 10.0.0.2,  remote AS 65001, external link\n"
    "    Prefixes Current:               10         20\n";

TEST(BGPParsers, AllNeighborsPrefixes) {
  auto t = parseIOSXEAllNeighborsPrefixes(kNeighbors);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t["10.0.0.2"].Advertised, 14);
  EXPECT_EQ(t["10.0.0.2"].Received, 29);
  // A VRF neighbour's section is its own: it adds nothing to the default table's neighbour
  // above it, nor to one of the same address there.
  t = parseIOSXEAllNeighborsPrefixes(std::string(kNeighbors) +
                                     "BGP neighbor is 10.0.0.2,  vrf RED,  remote AS 65009, "
                                     "external link\n"
                                     "    Prefixes Current:               50         60\n"
                                     "BGP neighbor is 10.1.1.1,  vrf RED,  remote AS 1.10\n"
                                     "    Prefixes Current:               70         80\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t["10.0.0.2"].Advertised, 14);
  EXPECT_EQ(t["10.0.0.2"].Received, 29);
  EXPECT_EQ(t["2001:db8::1"].Advertised, 4);
  EXPECT_EQ(t["2001:db8::1"].Received, 5);
}

TEST(BGPParsers, PrefixSumsHoldAtTheLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto neighbour = [](int families, const char* sent, const char* rcvd) {
    std::string s = "BGP neighbor is 10.0.0.2,  remote AS 65001\n";
    for (int i = 0; i < families; ++i) {
      s += fmt::format("    Prefixes Current:  {}  {}\n", sent, rcvd);
    }
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    int64_t advertised, received;
  };
  const Case cases[] = {
      {"ten 18-digit families", neighbour(10, "999999999999999999", "999999999999999999"), kMax,
       kMax},
      {"one side only", neighbour(10, "1", "999999999999999999"), 10, kMax},
      {"just below the limit", neighbour(9, "999999999999999999", "1"), 8999999999999999991, 9},
      // A neighbour met again (the same address in a second section) adds to its counts.
      {"repeated neighbour",
       neighbour(5, "999999999999999999", "0") + neighbour(5, "999999999999999999", "0"), kMax, 0},
      // Past 18 digits a counter is not a number the router could hold: it counts nothing.
      {"19 digits", neighbour(2, "9999999999999999999", "7"), 0, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseIOSXEAllNeighborsPrefixes(c.text);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t["10.0.0.2"].Advertised, c.advertised);
    EXPECT_EQ(t["10.0.0.2"].Received, c.received);
  }
}

TEST(BGPParsers, NeighborDetail) {
  auto d = ParseIOSXENeighborDetail(kNeighbors, "10.0.0.2");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(dump(Json(*d)),
            dump(Json(drivers::BGPNeighborDetail{
                .PeerIP = "10.0.0.2",
                .PeerASN = "65001",
                .PeerRouterID = "2.2.2.2",
                .PeerDescription = "to R2",
                .State = "Established",
                .Uptime = "01:02:03",
                .HoldTimeNegotiated = 180,
                .KeepaliveNegotiated = 60,
                .Capabilities = {"route-refresh", "four-octets-asn", "address-family-ipv4-unicast"},
                .AddressFamilies = {{.Family = "ipv4-unicast", .Accepted = 7, .Advertised = 3},
                                    {.Family = "vpnv4 unicast", .Accepted = 2, .Advertised = 1},
                                    // Sections run to the next family line, whoever's it is.
                                    {.Family = "ipv6-unicast", .Accepted = 5, .Advertised = 4}}})));

  auto v6 = ParseIOSXENeighborDetail(
      "BGP neighbor is 2001:db8::1,  remote AS 65002\n  BGP state = Idle\n", "2001:DB8::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->PeerIP, "2001:DB8::1");
  EXPECT_EQ(v6->State, "Idle");
  EXPECT_EQ(v6->Uptime, "");

  // A VRF neighbour's header, and an AS in asdot.
  struct Case {
    const char* name;
    std::string text, peer, asn, state;
  };
  const Case headers[] = {
      {"vrf neighbour",
       "BGP neighbor is 10.1.1.1,  vrf RED,  remote AS 65001, external link\n"
       "  BGP version 4, remote router ID 10.1.1.1\n  BGP state = Established, up for 2d03h\n",
       "10.1.1.1", "65001", "Established"},
      {"asdot AS", "BGP neighbor is 10.0.0.7,  remote AS 1.10, external link\n  BGP state = Idle\n",
       "10.0.0.7", "65546", "Idle"},
      {"vrf neighbour with an asdot AS",
       "BGP neighbor is 2001:DB8::7,  vrf BLUE,  remote AS 65535.65535, external link\n"
       "  BGP state = Active\n",
       "2001:db8::7", "4294967295", "Active"},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.name);
    auto got = ParseIOSXENeighborDetail(c.text, c.peer);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->PeerASN, c.asn);
    EXPECT_EQ(got->State, c.state);
  }

  auto missing = ParseIOSXENeighborDetail("% No such neighbor\n", "10.0.0.9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "unsupported: GetNeighborDetail (peer not present)");
  auto other = ParseIOSXENeighborDetail(kNeighbors, "10.0.0.9");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "unsupported: GetNeighborDetail (peer not present): the router answered for neighbor "
            "10.0.0.2");
}

TEST(BGPParsers, Titles) {
  EXPECT_EQ(iosxeAFToFamily("VPNv4 Unicast"), "vpnv4 unicast");
  EXPECT_EQ(iosxeAFToFamily("IPv6 Unicast"), "ipv6-unicast");
  EXPECT_EQ(iosxeCapabilityName("Route refresh"), "route-refresh");
  EXPECT_EQ(iosxeCapabilityName("Four-octets ASN Capability"), "four-octets-asn");
}

// Route lists as IOS prints them: every line with status codes and a network is a prefix,
// whether the network has its mask (classful ones do not), the route failed to enter the RIB
// ("r>") or its IPv6 network wrapped; a line with codes and no network is another path of the
// prefix above it.
TEST(BGPParsers, RoutesAsPrinted) {
  const std::string header =
      "BGP table version is 27, local router ID is 10.0.0.1\n"
      "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,\n"
      "              r RIB-failure, S Stale, m multipath, b backup-path, f RT-Filter,\n"
      "              x best-external, a additional-path, c RIB-compressed,\n"
      "              t secondary path, L long-lived-stale,\n"
      "Origin codes: i - IGP, e - EGP, ? - incomplete\n"
      "RPKI validation codes: V valid, I invalid, N Not found\n\n"
      "     Network          Next Hop            Metric LocPrf Weight Path\n";
  struct Case {
    const char* name;
    std::string text;
    V want;
    V unreadable = {};
  };
  const Case cases[] = {
      {"five routes: classful, masked, RIB failure, another path",
       header + " *>   10.0.0.0         0.0.0.0                  0         32768 i\n"
                " *>   172.16.0.0       0.0.0.0                  0         32768 i\n"
                " r>   192.168.50.0     10.0.0.2                 0             0 65001 i\n"
                " *                     10.0.0.3                 0             0 65002 i\n"
                " *>   192.168.1.0/25   0.0.0.0                  0         32768 i\n"
                " *>i  198.51.100.0/24  10.0.0.4                 0    100      0 i\n"
                " *    0.0.0.0          10.0.0.5                 0             0 65005 i\n"
                "\nTotal number of prefixes 6 \n",
       {"10.0.0.0/8", "172.16.0.0/16", "192.168.50.0/24", "192.168.1.0/25", "198.51.100.0/24",
        "0.0.0.0/0"}},
      {"IPv6 networks wrapped onto their own line",
       header + " *>   2001:DB8:CAFE:1::/64\n"
                "                       2001:DB8:CAFE:100::2\n"
                "                                                0             0 65001 i\n"
                " *                     2001:DB8:CAFE:200::2\n"
                "                                                0             0 65002 i\n"
                " *>   2001:DB8::/32    ::                       0         32768 i\n"
                " r>i  2001:DB8:CAFE:FFFF:EEEE::/80\n"
                "                       ::FFFF:10.0.0.4          0    100      0 i\n",
       {"2001:DB8:CAFE:1::/64", "2001:DB8::/32", "2001:DB8:CAFE:FFFF:EEEE::/80"}},
      {"codes in front of the network, RPKI codes, codes in two groups",
       "   Network          Next Hop            Metric LocPrf Weight Path\n"
       "*>i10.0.0.0         172.16.232.179           0    100      0 ?\n"
       "*> 10.20.2.0/24     10.0.0.0                 0         32768 i\n"
       "V*>  10.30.0.0/16   10.0.0.2                 0             0 65001 i\n"
       "N*>i 10.40.0.0/16   10.0.0.3                 0    100      0 i\n"
       " * i 10.40.0.0/16   10.0.0.4                 0    100      0 i\n"
       " *m   10.50.0.0/16  10.0.0.5                 0             0 65003 i\r\n"
       " s>   10.60.1.0/24  10.0.0.6                 0             0 65003 i\n",
       {"10.0.0.0/8", "10.20.2.0/24", "10.30.0.0/16", "10.40.0.0/16", "10.50.0.0/16",
        "10.60.1.0/24"}},
      {"a repeated prefix once; a classful network whose next hop wrapped",
       " *>   10.0.0.0/8       0.0.0.0\n *>   10.0.0.0         0.0.0.0\n"
       " *>   150.1.0.0\n                       2001:DB8::1\n",
       {"10.0.0.0/8", "150.1.0.0/16"}},
      {"default route sent by default-originate",
       "Originating default network 0.0.0.0\n\n" + header +
           " *>   10.1.0.0/16      0.0.0.0                  0         32768 i\n",
       {"0.0.0.0/0", "10.1.0.0/16"}},
      {"neither a legend nor a footer nor a stray word is a route",
       header + " *>   a b c/d\n *>   10.1.1.1/33      0.0.0.0\n *>   224.0.0.0   10.0.0.1\n"
                "Total number of prefixes 0\n",
       {}},
      {"empty reply", "", {}},
      // Status codes a, b, c, d and f are hex digits too.
      {"lower-case IPv6 networks after blank-separated codes",
       header + " *>   fd00::/64        ::                       0         32768 i\n"
                " *>i  abcd:1::/48      ::FFFF:10.0.0.4          0    100      0 i\n"
                " *    fd00::/64        fe80::1                  0             0 65002 i\n",
       {"fd00::/64", "abcd:1::/48"}},
      {"codes run into the network where the header's column starts",
       "   Network          Next Hop            Metric LocPrf Weight Path\n"
       "*>ifd00::/64        ::FFFF:10.0.0.4          0    100      0 i\n"
       "*>aabcd:1::/48      ::                       0         32768 i\n"
       "*>abcd::/48         ::                       0         32768 i\n"
       "*>i10.9.0.0/16      10.0.0.4                 0    100      0 i\n"
       "  Network          Next Hop            Metric LocPrf Weight Path\n"
       "*>fd01::/64        ::                       0         32768 i\n",
       {"fd00::/64", "abcd:1::/48", "bcd::/48", "10.9.0.0/16", "fd01::/64"}},
      {"without a header a word that reads as more than one network is reported, never guessed",
       " *>   10.1.0.0/16      0.0.0.0\n"
       "*>abcd::/48         ::                       0         32768 i\n"
       " *>   fd00::/64        ::\n"
       "*>i10.2.0.0/16      10.0.0.4\n"
       " *>   2001:db8::/32    ::\n",
       {"10.1.0.0/16", "10.2.0.0/16", "2001:db8::/32"},
       {"*>abcd::/48         ::                       0         32768 i",
        "*>   fd00::/64        ::"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteList got = ParseIOSXEAdvertisedRoutes(c.text);
    EXPECT_EQ(got.Prefixes, c.want);
    EXPECT_EQ(got.UnreadableLines, c.unreadable);
    EXPECT_EQ(got.Unreadable, c.unreadable.size());
  }
  // Every unreadable line counts; the first few are kept to be shown.
  std::string many;
  for (int i = 0; i < 5; ++i) many += fmt::format("*>abcd:{}::/48   ::\n", i);
  const RouteList got = ParseIOSXEAdvertisedRoutes(many);
  EXPECT_EQ(got.Unreadable, 5u);
  EXPECT_EQ(got.UnreadableLines,
            (V{"*>abcd:0::/48   ::", "*>abcd:1::/48   ::", "*>abcd:2::/48   ::"}));
  EXPECT_TRUE(got.Prefixes.empty());
  // A word of a million codes is read in one pass, and shown cut short.
  const RouteList huge = ParseIOSXEAdvertisedRoutes(std::string(1 << 20, '*') + "abcd::/48\n");
  EXPECT_EQ(huge.Unreadable, 1u);
  ASSERT_EQ(huge.UnreadableLines.size(), 1u);
  EXPECT_EQ(huge.UnreadableLines[0], std::string(200, '*') + " (cut)");
}

// A full table's reply is read in one pass, each prefix kept once, in the order first seen.
TEST(BGPParsers, RoutesOfAFullTable) {
  std::string reply = "     Network          Next Hop            Metric LocPrf Weight Path\n";
  V want;
  for (int i = 0; i < 20000; ++i) {
    const std::string net = fmt::format("{}.{}.{}.0", 1 + i / 65536, (i / 256) % 256, i % 256);
    reply += fmt::format(" *>   {}/24      10.0.0.2    0    0 65001 i\n", net);
    if (i % 7 == 0) reply += "                    10.0.0.3    0    0 65002 i\n";
    if (i % 9 == 0) reply += fmt::format(" *    {}/24      10.0.0.4    0    0 65003 i\n", net);
    want.push_back(net + "/24");
  }
  const RouteList got = ParseIOSXEAdvertisedRoutes(reply);
  EXPECT_EQ(got.Prefixes, want);
  EXPECT_EQ(got.Unreadable, 0u);
}

TEST(BGPParsers, VRFList) {
  std::vector<std::string> ran;
  auto vrfs = listIOSXEVRFs([&](const std::string& cmd) -> base::Result<std::string> {
    ran.push_back(cmd);
    return "  Name                             Default RD            Protocols   Interfaces\n"
           "  RED                              65000:1               ipv4        Gi2\n"
           "  BLUE                             <not set>             ipv4,ipv6   Gi3\n"
           "                                                                     Gi4\n"
           "  RED                              65000:1               ipv4        Gi5\n"
           "  A|B                              <not set>             ipv4\n"
           "  Mgmt-intf                        <not set>             ipv4,ipv6   Gi1\n"
           "% some warning\n";
  });
  EXPECT_EQ(ran, V{"show vrf brief"});
  // The continuation line's first field is taken as a name, as the router's layout implies.
  EXPECT_EQ(vrfs, (V{"RED", "BLUE", "Gi4", "Mgmt-intf"}));
  EXPECT_TRUE(listIOSXEVRFs([](const std::string&) -> base::Result<std::string> {
                return base::Fail(base::Error("boom"));
              }).empty());
  // A refusal is no list of VRFs: its caret line must never become a VRF named "^".
  for (const char* refused : {"                ^\n% Invalid input detected at '^' marker.\n",
                              "Command authorization failed.\n", "% Incomplete command.\n"}) {
    SCOPED_TRACE(refused);
    EXPECT_TRUE(listIOSXEVRFs([&](const std::string&) -> base::Result<std::string> {
                  return std::string(refused);
                }).empty());
  }
}

}  // namespace
}  // namespace nimbrook::iosxe
