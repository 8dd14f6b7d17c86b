// Configuration discovery readers, and the round trip of a rendered BGP body through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string entryText(const drivers::DiscoveredPrefixEntry& e) {
  return fmt::format("{} {} {}", e.Prefix, e.GE, e.LE);
}

TEST(DiscoveryPrefixSetsTest, Table) {
  const std::string reply =
      "<prefix-sets>"
      "<prefix-set><set-name> PL-A </set-name><rpl-prefix-set>prefix-set PL-A\n"
      "  10.0.0.0/8 le 24,\n  192.168.0.0/16 ge 24 le 32,\n  172.16.0.0/12 eq 20\n"
      "  10.1.0.0/16 ge x le\nend-set</rpl-prefix-set></prefix-set>"
      "<prefix-set><set-name>PL-6</set-name><rpl-prefix-set>prefix-set PL-6\n"
      "  2001:db8::/32,\n  10.0.0.0/8\nend-set</rpl-prefix-set></prefix-set>"
      "<prefix-set><set-name>PL-EMPTY</set-name><rpl-prefix-set>prefix-set PL-EMPTY\nend-set"
      "</rpl-prefix-set></prefix-set>"
      "<prefix-set><set-name>PL-NOBODY</set-name></prefix-set>"
      "</prefix-sets>";
  const auto sets = parseXRPrefixSets(reply);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].Name, "PL-A");
  EXPECT_EQ(sets[0].Family, "ipv4");
  std::vector<std::string> got;
  for (const auto& e : *sets[0].Entries) got.push_back(entryText(e));
  EXPECT_THAT(got, ElementsAre("10.0.0.0/8 0 24", "192.168.0.0/16 24 32", "172.16.0.0/12 20 20",
                               "10.1.0.0/16 0 0"));
  EXPECT_EQ(sets[1].Family, "ipv6");
  EXPECT_EQ((*sets[1].Entries)[0].Prefix, "2001:db8::/32");
}

TEST(DiscoveryCommunityAndASPathTest, Table) {
  const std::string reply =
      "<large-community-sets><large-community-set><set-name>L</"
      "set-name><large-community-set-as-text>"
      "large-community-set L\n  65000:100,\n  no-export\nend-set</large-community-set-as-text>"
      "</large-community-set></large-community-sets>"
      "<community-sets><community-set><set-name>C</set-name><rpl-community-set>community-set C\n"
      "  65000:100,\n  no-export\nend-set</rpl-community-set></community-set>"
      "<community-set><set-name>C-EMPTY</set-name><rpl-community-set>community-set C-EMPTY\nend-set"
      "</rpl-community-set></community-set></community-sets>"
      "<as-path-sets><as-path-set><set-name>AP</set-name><rplas-path-set>as-path-set AP\n"
      "  ios-regex '^65000_',\n  dfa-regex \"^65000_\"\n  length ge 10\nend-set</rplas-path-set>"
      "</as-path-set></as-path-sets>";
  const auto cs = parseXRCommunitySets(reply);
  ASSERT_EQ(cs.size(), 2u);  // community sets first, then large ones; the empty one is left out
  EXPECT_EQ(cs[0].Name, "C");
  EXPECT_EQ(cs[0].Type, "standard");
  EXPECT_THAT(*cs[0].Members, ElementsAre("65000:100", "no-export"));
  EXPECT_EQ(cs[1].Name, "L");
  EXPECT_EQ(cs[1].Type, "large");
  EXPECT_THAT(*cs[1].Members, ElementsAre("65000:100", "no-export"));
  const auto ap = parseXRASPathSets(reply);
  ASSERT_EQ(ap.size(), 1u);
  std::vector<std::string> regexes;
  for (const auto& e : *ap[0].Entries) regexes.push_back(e.Regex);
  EXPECT_THAT(regexes, ElementsAre("^65000_", "^65000_", "length ge 10"));
}

std::string termText(const drivers::DiscoveredPolicyTerm& t) {
  return fmt::format("{} match={} action={} set={}", t.Name,
                     t.Match.empty() ? "-" : drivers::Json(t.Match).dump(), t.Action,
                     t.Set.empty() ? "-" : drivers::Json(t.Set).dump());
}

TEST(DiscoveryPoliciesTest, Table) {
  struct Case {
    std::string body;
    std::vector<std::string> terms;
  } cases[] = {
      {"route-policy P\n  if destination in PL-A then\n    set local-preference 200\n    pass\n"
       "  elseif community matches-any CS-B then\n    drop\n  else\n    set med 50\n    done\n"
       "  endif\nend-policy",
       {R"(clause-1 match={"condition":"destination in PL-A"} action=accept set={"local_preference":200})",
        R"(clause-2 match={"condition":"community matches-any CS-B"} action=reject set=-)",
        R"(clause-3-else match=- action=accept set={"med":50})"}},
      {"pass", {"clause-1 match=- action=accept set=-"}},
      {"route-policy P\nend-policy", {}},
      {"set local-preference high\nset community CS-X additive\nprepend as-path 65000 2\n"
       "apply OTHER\nset med 10\nset med 20",
       {R"(clause-1 match=- action= set={"apply_policy":"OTHER","as_path_prepend":"65000 2","community_set":"CS-X additive","med":20})"}},
      // Nesting is not kept: the inner endif closes the term, the next line opens another.
      {"if a then\n  if b then\n    drop\n  endif\n  pass\nendif",
       {R"(clause-1 match={"condition":"a"} action= set=-)",
        R"(clause-2 match={"condition":"b"} action=reject set=-)",
        "clause-3 match=- action=accept set=-"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : parseXRPolicyBody(c.body)) got.push_back(termText(t));
    EXPECT_EQ(got, c.terms) << c.body;
  }
  const auto ps = parseXRRoutePolicies(
      "<route-policies><route-policy><route-policy-name>P</route-policy-name><rpl-route-policy>"
      "route-policy P\nend-policy</rpl-route-policy></route-policy>"
      "<route-policy><route-policy-name>NOBODY</route-policy-name></route-policy></"
      "route-policies>");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_FALSE(ps[0].Terms);
}

TEST(DiscoveryInterfacesTest, Table) {
  const std::string reply =
      "<interface-configurations>"
      "<interface-configuration><interface-name>Loopback0</interface-name><primary><address>1.1.1.1"
      "</address><netmask>255.255.255.255</netmask></primary></interface-configuration>"
      "<interface-configuration><interface-name>MgmtEth0/RP0/CPU0/0</interface-name><primary>"
      "<address>10.0.0.9</address><netmask>255.255.255.0</netmask></primary></"
      "interface-configuration>"
      "<interface-configuration><interface-name>Gi0</interface-name><description> d </description>"
      "<mtu>9000</mtu><primary><address>10.0.0.1</address><netmask>255.255.255.252</netmask></"
      "primary>"
      "</interface-configuration>"
      "<interface-configuration><interface-name>Gi1</interface-name><primary><address>10.0.1.1"
      "</address><netmask>255.255.0</netmask></primary><regular-addresses><regular-address>"
      "<address>2001:db8::1</address><prefix-length>64</prefix-length></regular-address>"
      "</regular-addresses></interface-configuration>"
      "<interface-configuration><interface-name>Gi2</interface-name></interface-configuration>"
      "</interface-configurations>";
  const auto ifs = parseXRInterfaces(reply);
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0].Name, "Gi0");
  EXPECT_EQ(ifs[0].Description, "d");
  EXPECT_EQ(ifs[0].MTU, 9000);
  EXPECT_THAT(ifs[0].IPv4, ElementsAre("10.0.0.1/30"));
  EXPECT_THAT(ifs[1].IPv4, ElementsAre("10.0.1.1/0"));
  EXPECT_THAT(ifs[1].IPv6, ElementsAre("2001:db8::1/64"));
  EXPECT_EQ(ifs[1].Kind, "");
}

// A neighbour rendered for deploy is what discovery and observation read back.
TEST(BGPRoundTripTest, RenderedNeighborIsDiscoveredAndObserved) {
  const xrBGPConfig cfg = parseXRBGPSection(
      "router bgp 65000\n"
      " neighbor 10.1.1.1\n"
      "  remote-as 4200000001\n"
      "  description peer one\n"
      "  address-family ipv4 unicast\n"
      "   route-policy RP-IN in\n"
      "   route-policy RP-OUT out\n"
      "   maximum-prefix 1000 80\n"
      "  !\n"
      "  address-family ipv6 unicast\n"
      "   route-policy RP-IN6 in\n"
      "   maximum-prefix 200\n"
      "  !\n"
      " !\n"
      "!\n");
  ASSERT_EQ(cfg.Neighbors.size(), 1u);
  const std::string reply = "<data>" + buildXRBGPXML(cfg) + "</data>";
  const auto d = parseXRBGPConfig(reply);
  ASSERT_EQ(d.Neighbors.size(), 1u);
  const auto& n = d.Neighbors[0];
  EXPECT_EQ(n.PeerIP, "10.1.1.1");
  EXPECT_EQ(n.PeerASN, 4200000001);
  EXPECT_EQ(n.Description, "peer one");
  EXPECT_THAT(n.AddressFamilies, ElementsAre("ipv4", "ipv6"));
  EXPECT_THAT(n.ImportPolicies, ElementsAre("RP-IN", "RP-IN6"));
  EXPECT_THAT(n.ExportPolicies, ElementsAre("RP-OUT"));
  EXPECT_EQ(n.MaxPrefixV4, 1000);
  EXPECT_EQ(n.MaxPrefixV6, 200);
  EXPECT_FALSE(n.AuthKeyPresent);
  EXPECT_THAT(d.PeerGroups, IsEmpty());

  EXPECT_THAT(*ParseIosXrBgpCfgNeighborsConfigured(reply), ElementsAre("10.1.1.1"));
  EXPECT_THAT(
      *ParseIosXrBgpCfgPolicyBindings(reply),
      ElementsAre("10.1.1.1/ipv4-unicast|import|RP-IN", "10.1.1.1/ipv4-unicast|export|RP-OUT",
                  "10.1.1.1/ipv6-unicast|import|RP-IN6"));
}

TEST(DiscoveryBGPTest, GroupsAndASForms) {
  const std::string reply =
      "<bgp><neighbor-groups><neighbor-group><neighbor-group-name>G</neighbor-group-name>"
      "<neighbor-afs><neighbor-af><af-name>ipv6-unicast</af-name><route-policy-in>GI</"
      "route-policy-in>"
      "</neighbor-af><neighbor-af><af-name>l2vpn-evpn</af-name></neighbor-af></neighbor-afs>"
      "</neighbor-group><neighbor-group><neighbor-group-name>H</neighbor-group-name></"
      "neighbor-group>"
      "</neighbor-groups><neighbors>"
      "<neighbor><neighbor-address>10.0.0.1</neighbor-address><remote-as> 65001 </remote-as>"
      "<neighbor-group-add-member>G</neighbor-group-add-member></neighbor>"
      "<neighbor><neighbor-address>10.0.0.2</neighbor-address><remote-as><as-xx>x</as-xx>"
      "<as-yy>1</as-yy></remote-as><neighbor-group-add-member>G</neighbor-group-add-member></"
      "neighbor>"
      "<neighbor><neighbor-address></neighbor-address></neighbor>"
      "</neighbors></bgp>";
  const auto d = parseXRBGPConfig(reply);
  ASSERT_EQ(d.PeerGroups.size(), 2u);
  EXPECT_EQ(d.PeerGroups[0].Name, "G");
  EXPECT_EQ(d.PeerGroups[0].NeighborCount, 2);
  EXPECT_THAT(d.PeerGroups[0].AddressFamilies, ElementsAre("ipv6"));
  EXPECT_THAT(d.PeerGroups[0].ImportPolicies, ElementsAre("GI"));
  EXPECT_EQ(d.PeerGroups[1].NeighborCount, 0);
  EXPECT_EQ(drivers::Json(d.PeerGroups[1]).dump(),
            R"({"name":"H","type":"external","neighbor_count":0})");
  ASSERT_EQ(d.Neighbors.size(), 2u);
  EXPECT_EQ(d.Neighbors[0].PeerASN, 65001);
  EXPECT_EQ(d.Neighbors[1].PeerASN, 0);
}

// Members whose AS is set on their session group or neighbour group peer with that AS.
TEST(DiscoveryBGPTest, MembersTakeTheirGroupsAS) {
  auto as = [](std::string_view v) { return "<remote-as>" + std::string(v) + "</remote-as>"; };
  auto asHalves = [](std::string_view xx, std::string_view yy) {
    return "<remote-as><as-xx>" + std::string(xx) + "</as-xx><as-yy>" + std::string(yy) +
           "</as-yy></remote-as>";
  };
  auto nb = [](std::string_view ip, std::string_view inner) {
    return "<neighbor><neighbor-address>" + std::string(ip) + "</neighbor-address>" +
           std::string(inner) + "</neighbor>";
  };
  auto member = [](std::string_view g) {
    return "<neighbor-group-add-member>" + std::string(g) + "</neighbor-group-add-member>";
  };
  auto usesSession = [](std::string_view s) {
    return "<session-group-add-member>" + std::string(s) + "</session-group-add-member>";
  };
  const std::string groups =
      "<session-groups><session-group><session-group-name>S</session-group-name>" +
      asHalves("0", "65300") +
      "</session-group><session-group><session-group-name>BARE</session-group-name>"
      "</session-group></session-groups><neighbor-groups><neighbor-group>"
      "<neighbor-group-name>G</neighbor-group-name>" +
      asHalves("0", "65100") +
      "</neighbor-group><neighbor-group><neighbor-group-name>GS</neighbor-group-name>" +
      usesSession("S") +
      "</neighbor-group><neighbor-group><neighbor-group-name>NONE</neighbor-group-name>"
      "</neighbor-group><neighbor-group><neighbor-group-name>GU</neighbor-group-name>" +
      member("G") +
      "</neighbor-group><neighbor-group><neighbor-group-name>R1</neighbor-group-name>" +
      member("R2") +
      "</neighbor-group><neighbor-group><neighbor-group-name>R2</neighbor-group-name>" +
      member("R1") + "</neighbor-group></neighbor-groups>";
  struct Case {
    const char* name;
    std::string neighbor;
    int64_t want;
  };
  const Case cases[] = {
      {"own remote-as first", nb("10.0.0.1", as("65001") + member("G")), 65001},
      {"the neighbour group's", nb("10.0.0.2", member("G")), 65100},
      {"the session group's before the neighbour group's",
       nb("10.0.0.3", member("G") + usesSession("S")), 65300},
      {"the neighbour group's session group", nb("10.0.0.4", member("GS")), 65300},
      {"a session group without an AS leaves the group's",
       nb("10.0.0.5", member("G") + usesSession("BARE")), 65100},
      {"no group names one", nb("10.0.0.6", member("NONE")), 0},
      {"a group that uses another takes its AS", nb("10.0.0.8", member("GU")), 65100},
      {"groups that use each other name none", nb("10.0.0.9", member("R1")), 0},
      {"an own remote-as that does not read is not the group's",
       nb("10.0.0.7", asHalves("x", "1") + member("G")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Groups before and after the neighbours: the reply's order does not matter.
    for (const std::string& reply :
         {"<bgp>" + groups + "<neighbors>" + c.neighbor + "</neighbors></bgp>",
          "<bgp><neighbors>" + c.neighbor + "</neighbors>" + groups + "</bgp>"}) {
      const auto d = parseXRBGPConfig(reply);
      ASSERT_EQ(d.Neighbors.size(), 1u);
      EXPECT_EQ(d.Neighbors[0].PeerASN, c.want);
      ASSERT_EQ(d.PeerGroups.size(), 6u);
      EXPECT_EQ(d.PeerGroups[0].Name, "G");
    }
  }
}

}  // namespace
}  // namespace nimbrook::iosxr
