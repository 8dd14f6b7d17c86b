// Configuration observation: BGP, VRFs, access lists, interface inventory, MPLS, IGP and
// static routes, each with the near misses that show which element finding it uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kBGP = R"(<bgp xmlns="x"><bgp-entity>
<neighbor-groups><neighbor-group><neighbor-group-name>G1</neighbor-group-name></neighbor-group>
<neighbor-group><neighbor-group-name> G-IDLE </neighbor-group-name></neighbor-group></neighbor-groups>
<neighbors>
<neighbor><neighbor-address>10.0.0.1</neighbor-address><neighbor-group-add-member>G1</neighbor-group-add-member>
<neighbor-afs><neighbor-af><af-name>ipv4-unicast</af-name><route-policy-in>IN</route-policy-in><route-policy-out>OUT</route-policy-out>
<default-originate><enable>true</enable></default-originate></neighbor-af>
<neighbor-af><route-policy-in>BARE</route-policy-in><default-originate><enable>false</enable></default-originate></neighbor-af>
<neighbor-af><af-name>ipv6-unicast</af-name><route-policy-in>IN</route-policy-in><default-originate><route-policy-name>X</route-policy-name><enable>true</enable></default-originate></neighbor-af>
</neighbor-afs></neighbor>
<neighbor><neighbor-address>10.0.0.2</neighbor-address><neighbor-group-add-member>G-NEW</neighbor-group-add-member>
<neighbor-afs><neighbor-af><af-name>vpnv4-unicast</af-name><default-originate><enable>true</enable></default-originate></neighbor-af></neighbor-afs></neighbor>
<neighbor><neighbor-address>10.0.0.1</neighbor-address><neighbor-afs><neighbor-af><af-name>ipv4-unicast</af-name><route-policy-in>IN</route-policy-in></neighbor-af></neighbor-afs></neighbor>
<neighbor attr="1"><neighbor-address>10.0.0.3</neighbor-address></neighbor>
</neighbors></bgp-entity></bgp>)";

TEST(BGPConfigObservationTest, Table) {
  EXPECT_THAT(*ParseIosXrBgpCfgNeighborsConfigured(kBGP),
              ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3"));
  // An unused group stays with no members; a member of an undefined group makes it.
  EXPECT_EQ(*ParseIosXrBgpCfgGroups(kBGP),
            (NameLists{{"G-IDLE", {}}, {"G-NEW", {"10.0.0.2"}}, {"G1", {"10.0.0.1"}}}));
  EXPECT_THAT(*ParseIosXrBgpCfgPolicyBindings(kBGP),
              ElementsAre("10.0.0.1/ipv4-unicast|import|IN", "10.0.0.1/ipv4-unicast|export|OUT",
                          "10.0.0.1|import|BARE", "10.0.0.1/ipv6-unicast|import|IN"));
  // "6" in vpnv4 is not there, so vpnv4 counts as ipv4; the false enable gives nothing.
  EXPECT_THAT(*ParseIosXrBgpCfgSessionKnobs(kBGP),
              ElementsAre("10.0.0.1/ipv4|default-originate", "10.0.0.1/ipv6|default-originate",
                          "10.0.0.2/ipv4|default-originate"));
  // Each of these replies lacks the "<bgp" marker, so every reader returns nullopt rather than an
  // empty list; "<bgpx" is the one checked the other way.
  for (std::string_view none : {"", "<data/>", "<bgpx"}) {
    SCOPED_TRACE(none);
    if (none == "<bgpx") {
      // "<bgp" is only a text test: a longer name passes it.
      EXPECT_TRUE(ParseIosXrBgpCfgNeighborsConfigured(none));
      continue;
    }
    EXPECT_FALSE(ParseIosXrBgpCfgNeighborsConfigured(none));
    EXPECT_FALSE(ParseIosXrBgpCfgGroups(none));
    EXPECT_FALSE(ParseIosXrBgpCfgPolicyBindings(none));
    EXPECT_FALSE(ParseIosXrBgpCfgSessionKnobs(none));
  }
}

// A neighbour group may use another; its own neighbor-group-add-member makes no member.
TEST(BGPConfigObservationTest, GroupUsingAGroupLendsNoMembership) {
  // EDGE uses BASE through a neighbor-group-add-member inside its own group element. That element
  // is not an exact neighbor block, so BASE ends with no member.
  constexpr std::string_view reply = R"(<bgp><bgp-entity><neighbor-groups>
<neighbor-group><neighbor-group-name>BASE</neighbor-group-name></neighbor-group>
<neighbor-group><neighbor-group-name>EDGE</neighbor-group-name>
<neighbor-group-add-member>BASE</neighbor-group-add-member></neighbor-group></neighbor-groups>
<neighbors><neighbor><neighbor-address>10.0.0.1</neighbor-address>
<neighbor-group-add-member>EDGE</neighbor-group-add-member></neighbor></neighbors>
</bgp-entity></bgp>)";
  EXPECT_EQ(*ParseIosXrBgpCfgGroups(reply), (NameLists{{"BASE", {}}, {"EDGE", {"10.0.0.1"}}}));
  EXPECT_THAT(*ParseIosXrBgpCfgNeighborsConfigured(reply), ElementsAre("10.0.0.1"));
}

// " A " and "A" collapse to one name after trimming, and the empty vrf-name is dropped.
TEST(VRFObservationTest, Table) {
  EXPECT_THAT(*ParseIosXrVrfDefinitions(
                  "<vrfs><vrf><vrf-name> A </vrf-name></vrf><vrf><vrf-name>B</vrf-name></vrf>"
                  "<vrf><vrf-name>A</vrf-name></vrf><vrf><vrf-name></vrf-name></vrf></vrfs>"),
              ElementsAre("A", "B"));
  // The reply lacks "<vrfs", so the result is nullopt even though it holds a vrf.
  EXPECT_FALSE(ParseIosXrVrfDefinitions("<data><vrf><vrf-name>A</vrf-name></vrf></data>"));
}

// The third access has no name and is skipped. access-x is not an exact access element, so NOT is
// never read.
TEST(ACLObservationTest, NamesAndBindings) {
  const std::string v4 =
      "<ipv4-acl-and-prefix-list><accesses><access><access-list-name> A "
      "</access-list-name></access>"
      "<access><access-list-name>A</access-list-name></access><access><x/></access>"
      "<access-x><access-list-name>NOT</access-list-name></access-x></accesses></"
      "ipv4-acl-and-prefix-list>";
  EXPECT_THAT(*ParseIosXrAclNames(v4, "access-list-name"), ElementsAre("A"));
  // The caller chooses the name element, so the same parser reads replies that use name instead of
  // access-list-name.
  EXPECT_THAT(*ParseIosXrAclNames("<accesses><access><name>A</name></access></accesses>", "name"),
              ElementsAre("A"));
  EXPECT_FALSE(ParseIosXrAclNames("<data/>", "name"));

  // The second interface-configuration has no interface-name, so its NONAME binding is dropped.
  // The ipv6 outbound holds no acl-name-array and gives nothing.
  const std::string ifc =
      "<interface-configurations><interface-configuration><interface-name>Gi0</interface-name>"
      "<ipv4-packet-filter><outbound><acl-name-array>OUT</acl-name-array></outbound>"
      "<inbound><acl-name-array> IN </acl-name-array></inbound></ipv4-packet-filter>"
      "<ipv6-packet-filter><inbound><acl-name-array>IN6</acl-name-array></inbound>"
      "<outbound><x/></outbound></ipv6-packet-filter></interface-configuration>"
      "<interface-configuration><ipv4-packet-filter><inbound><acl-name-array>NONAME</"
      "acl-name-array>"
      "</inbound></ipv4-packet-filter></interface-configuration></interface-configurations>";
  const auto b = ParseIosXrAclBindings(ifc);
  ASSERT_TRUE(b);
  // Three bindings come back: ipv4 inbound IN (trimmed), then ipv4 outbound OUT, even though OUT
  // comes first in the reply, then ipv6 inbound IN6.
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0].Direction, "ingress");
  EXPECT_EQ((*b)[0].Policy, "IN");
  EXPECT_EQ((*b)[1].Direction, "egress");
  EXPECT_EQ((*b)[1].Policy, "OUT");
  EXPECT_EQ((*b)[2].Policy, "IN6");
  EXPECT_EQ((*b)[2].Interface, "Gi0");
  EXPECT_FALSE(ParseIosXrAclBindings("<data/>"));
  // Empty Bindings still serialise as an array. The expected dump also fixes key order: policies
  // before bindings, and name before family.
  ObservedFirewall fw{{{"A", "ipv4"}}, {}};
  EXPECT_EQ(drivers::Json(fw).dump(),
            R"({"policies":[{"name":"A","family":"ipv4"}],"bindings":[]})");
}

TEST(InterfaceInventoryTest, Table) {
  // Six configurations are given; the last has no interface-name and is left out, which leaves
  // five.
  const std::string reply =
      "<interface-configurations>"
      "<interface-configuration><interface-name>GigabitEthernet0/0/0/0.100</interface-name>"
      "<shutdown/><mtus><mtu><owner>x</owner><mtu> 1500 </mtu></mtu></mtus>"
      "<addresses><primary><address>10.0.0.1</address><netmask>255.255.255.0</netmask></primary>"
      "</addresses></interface-configuration>"
      "<interface-configuration><interface-name>Gi0/0/0/1.x</interface-name></"
      "interface-configuration>"
      "<interface-configuration><interface-name>TenGigE0/1</interface-name><bundle-member><id>"
      "<bundle-id>10</bundle-id></id></bundle-member></interface-configuration>"
      "<interface-configuration><interface-name>Bundle-Ether10</interface-name>"
      "<regular-addresses><regular-address><address>2001:db8::1</address><prefix-length>64"
      "</prefix-length></regular-address></regular-addresses></interface-configuration>"
      "<interface-configuration><interface-name>tunnel-te1</interface-name>"
      "<description> d </description></interface-configuration>"
      "<interface-configuration><description>no name</description></interface-configuration>"
      "</interface-configurations>";
  const auto inv = parseXRInterfaceInventory(reply);
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->size(), 5u);
  const auto& sub = (*inv)[0];
  EXPECT_EQ(sub.Kind, "subinterface");
  EXPECT_EQ(sub.Parent, "GigabitEthernet0/0/0/0");
  EXPECT_EQ(sub.VLAN, 100);
  EXPECT_FALSE(sub.AdminUp);
  EXPECT_EQ(sub.MTU, 1500);  // the mtu holding elements is passed over
  EXPECT_THAT(sub.IPv4, ElementsAre("10.0.0.1/24"));
  // "Gi0/0/0/1.x" has a non-numeric suffix, so VLAN stays 0. Without shutdown, AdminUp is true.
  EXPECT_EQ((*inv)[1].VLAN, 0);
  EXPECT_TRUE((*inv)[1].AdminUp);
  EXPECT_EQ((*inv)[2].Kind, "physical");
  // TenGigE0/1 names bundle-id 10, so it appears as a LAG member of Bundle-Ether10. The IPv6
  // address is joined with its prefix-length of 64.
  EXPECT_EQ((*inv)[3].Kind, "lag");
  EXPECT_THAT((*inv)[3].LAGMembers, ElementsAre("TenGigE0/1"));
  EXPECT_THAT((*inv)[3].IPv6, ElementsAre("2001:db8::1/64"));
  EXPECT_EQ((*inv)[4].Kind, "other");
  EXPECT_EQ((*inv)[4].Description, "d");
  EXPECT_FALSE(parseXRInterfaceInventory("<data/>"));

  // Expected classes by name: a dotted name is a subinterface even on a bundle, and an unknown
  // prefix such as BVI is other.
  struct Kind {
    std::string name, kind;
  } kinds[] = {{"Loopback0", "loopback"},           {"MgmtEth0/RP0/CPU0/0", "mgmt"},
               {"HundredGigE0/0/0/0", "physical"},  {"FastEthernet0", "physical"},
               {"Bundle-Ether1.5", "subinterface"}, {"BVI1", "other"}};
  for (const auto& k : kinds) EXPECT_EQ(classifyXRInterface(k.name), k.kind) << k.name;
}

// Gi2 comes only from LDP and arrives trimmed; Gi1 comes from both protocols and appears once.
// RSVP's bandwidth name "no" is not read, because its parent is not interface.
TEST(MPLSAndIGPObservationTest, Table) {
  const auto m = ParseIosXrMPLS(
      "<mpls-ldp><interfaces><interface><interface-name> Gi2 </interface-name></interface>"
      "<interface><interface-name>Gi1</interface-name></interface></interfaces></mpls-ldp>",
      "<rsvp><interfaces><interface><name>Gi1</name><bandwidth><name>no</name></bandwidth>"
      "</interface></interfaces></rsvp>");
  EXPECT_THAT(*m.Protocols, ElementsAre("ldp", "rsvp"));
  EXPECT_THAT(*m.Interfaces, ElementsAre("Gi1", "Gi2"));
  // "<data/>" holds neither marker, so both lists are present but empty.
  const auto none = ParseIosXrMPLS("<data/>", "<data/>");
  EXPECT_THAT(*none.Protocols, IsEmpty());
  EXPECT_THAT(*none.Interfaces, IsEmpty());

  // The ospf processes listed B then A come back as A then B. "<ospfv3/>" alone yields one ospfv3
  // entry with an empty instance, and "<data/>" yields no isis entry.
  const auto igp = ParseIosXrIGP(
      "<ospf><processes><process><process-name>B</process-name><interface-name>Gi1</interface-name>"
      "</process><process><process-name>A</process-name><interface-name>Gi2</interface-name>"
      "</process></processes></ospf>",
      "<ospfv3/>", "<data/>");
  ASSERT_EQ(igp.size(), 3u);
  EXPECT_EQ(igp[0].Protocol, "ospf");
  EXPECT_EQ(igp[0].Instance, "A");
  EXPECT_THAT(*igp[0].Interfaces, ElementsAre("Gi1", "Gi2"));  // not tied to the instance
  EXPECT_EQ(igp[1].Instance, "B");
  EXPECT_EQ(igp[2].Protocol, "ospfv3");
  EXPECT_EQ(igp[2].Instance, "");
  EXPECT_THAT(*igp[2].Interfaces, IsEmpty());
}

// The a: prefix is dropped from names, &amp; is decoded, and the child b's text joins n's. The
// empty <n/> gives no value because its trimmed text is empty.
TEST(TokenWalkTest, PrefixesEntitiesAndABrokenReply) {
  EXPECT_THAT(
      xrCollectElementText("<a:r xmlns:a=\"u\"><a:n>x &amp; <b>y</b> z</a:n><n/></a:r>", "n"),
      ElementsAre("x & y z"));
  // Broken part-way: values read before the error stay; the open element gets no end.
  EXPECT_THAT(xrCollectElementText("<r><n>1</n><n>2</n><n>3", "n"), ElementsAre("1", "2"));
  // The mismatched </m> stops the walk, so the open n holding 2 is lost.
  EXPECT_THAT(xrCollectElementText("<r><n>1</n><n>2</m></r>", "n"), ElementsAre("1"));
  // The </n> inside the comment does not close n, so 2 never reaches End.
  EXPECT_THAT(xrCollectElementText("<r><n>1</n><n>2<!-- </n> -->", "n"), ElementsAre("1"));
  // The unfinished "<q" is an error, and the self-closed <n/> before it had no text anyway.
  EXPECT_THAT(xrCollectElementText("<r><n>1</n><n/><q", "n"), ElementsAre("1"));
  // The second interface's name never closes, so only A is listed.
  EXPECT_THAT(xrCollectInterfaceNames("<interface><name>A</name></interface><interface><name>B"),
              ElementsAre("A"));
  EXPECT_THAT(xrCollectElementText("", "n"), IsEmpty());
  // Deep nesting neither recurses nor crawls.
  std::string deep;
  // A hundred thousand unclosed starts only raise depth; none reaches End, so nothing is emitted.
  for (int i = 0; i < 100000; ++i) deep += "<n>";
  EXPECT_THAT(xrCollectElementText(deep, "n"), IsEmpty());
}

constexpr std::string_view kStatic =
    R"(<router-static><default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes>
<vrf-prefix><prefix>10.0.0.0</prefix><prefix-length>8</prefix-length><vrf-route><vrf-next-hop-table>
<vrf-next-hop-interface-name><interface-name>NULL0</interface-name></vrf-next-hop-interface-name>
<vrf-next-hop-interface-name><interface-name>Gi0</interface-name></vrf-next-hop-interface-name>
<vrf-next-hop-interface-name-next-hop-address><interface-name>Gi0</interface-name><next-hop-address>10.1.1.1</next-hop-address></vrf-next-hop-interface-name-next-hop-address>
<vrf-next-hop-next-hop-address><next-hop-address>10.1.1.1</next-hop-address></vrf-next-hop-next-hop-address>
</vrf-next-hop-table></vrf-route></vrf-prefix>
<vrf-prefix><prefix>10.1.2.3</prefix><prefix-length>16</prefix-length><vrf-route><vrf-next-hop-table>
<vrf-next-hop-next-hop-address><next-hop-address>10.9.9.9</next-hop-address></vrf-next-hop-next-hop-address></vrf-next-hop-table></vrf-route></vrf-prefix>
<vrf-prefix><prefix>9.0.0.0</prefix><prefix-length>8</prefix-length><vrf-route><vrf-next-hop-table>
<vrf-next-hop-next-hop-address><next-hop-address>10.2.2.2</next-hop-address></vrf-next-hop-next-hop-address></vrf-next-hop-table></vrf-route></vrf-prefix>
</vrf-prefixes></vrf-unicast></vrfipv4></address-family></default-vrf>
<vrfs><vrf><vrf-name>V</vrf-name><address-family><vrfipv6><vrf-unicast><vrf-prefixes>
<vrf-prefix><prefix>2001:DB8::</prefix><prefix-length>32</prefix-length><vrf-route><vrf-next-hop-table>
<vrf-next-hop-interface-name><interface-name>Null0</interface-name></vrf-next-hop-interface-name></vrf-next-hop-table></vrf-route></vrf-prefix>
</vrf-prefixes></vrf-unicast></vrfipv6></address-family></vrf></vrfs></router-static>)";

// Flattens each route to VRF|prefix|type|next-hop, so whole lists compare as strings. The default
// VRF shows as an empty first field.
std::vector<std::string> routeTexts(const std::vector<drivers::ObservedStaticRoute>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.VRF + "|" + r.Prefix + "|" + r.Type + "|" + r.NextHop);
  return out;
}

// The VRF route's prefix 2001:DB8:: is expected back lower-cased, as 2001:db8::/32.
TEST(StaticRouteObservationTest, Table) {
  const auto routes = ParseIosXrStaticRoutesXML(kStatic);
  ASSERT_TRUE(routes);
  // Byte order: 10.0.0.0/8 before 9.0.0.0/8; host bits set drop the route; the same route
  // twice is listed once; Null0 in any case is a discard route.
  EXPECT_THAT(routeTexts(*routes),
              ElementsAre("|10.0.0.0/8|address|10.1.1.1", "|10.0.0.0/8|discard|",
                          "|10.0.0.0/8|interface|Gi0", "|9.0.0.0/8|address|10.2.2.2",
                          "V|2001:db8::/32|discard|"));
  // "<data/>" gives nullopt rather than an empty list.
  EXPECT_FALSE(ParseIosXrStaticRoutesXML("<data/>"));
  // A reply broken part-way keeps the routes emitted before the error.
  const std::string cut(kStatic.substr(0, kStatic.find("<vrf-prefix><prefix>10.1.2.3")));
  EXPECT_THAT(routeTexts(*ParseIosXrStaticRoutesXML(cut + "<vrf-prefix><prefix>1</bad>")),
              ElementsAre("|10.0.0.0/8|address|10.1.1.1", "|10.0.0.0/8|discard|",
                          "|10.0.0.0/8|interface|Gi0"));
  // An element open at the error emits nothing.
  EXPECT_THAT(routeTexts(*ParseIosXrStaticRoutesXML(
                  "<router-static><vrf-prefix><prefix>10.0.0.0</prefix><prefix-length>8"
                  "</prefix-length><vrf-next-hop-next-hop-address><next-hop-address>1.1.1.1"
                  "</next-hop-address>")),
              IsEmpty());
}

}  // namespace
}  // namespace nimbrook::iosxr
