/*
 * Tests for the IOS XE reply readers, driven by small NETCONF replies built in the tests and by
 * one fixture of a running configuration. The reply, neighbor and bgp helpers wrap fragments so
 * each case shows only what it varies. Tables of cases are compared field by field, or through a
 * per-case check. Operational readers must reject damaged replies. Configuration readers must
 * instead return what was finished before the damage, which the cut-reply tests pin down point by
 * point.
 */
#include "internal/drivers/iosxe/xml_parsers.h"

#include <gtest/gtest.h>

#include "testing/fakerouter/iosxe_fixtures.h"

namespace nimbrook::iosxe {
namespace {

using V = std::vector<std::string>;

// Frames a fragment as the data child of an rpc-reply with the NETCONF base namespace, after an
// XML declaration, which is the shape the readers accept as a reply.
std::string reply(std::string_view data) {
  return "<?xml version=\"1.0\"?><rpc-reply message-id=\"100\" "
         "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data>" +
         std::string(data) + "</data></rpc-reply>";
}

// One neighbor entry whose vrf-name is "default", which the cases expect to come back as an empty
// VRF. Extra markup goes after the neighbor-id, inside the entry.
std::string neighbor(std::string_view afi, std::string_view id, std::string_view extra = "") {
  return fmt::format(
      "<neighbor><afi-safi>{}</afi-safi><vrf-name>default</vrf-name><neighbor-id>{}</neighbor-id>"
      "{}</neighbor>",
      afi, id, extra);
}

// The summaries sit in one ipv4-unicast address family that carries no vrf-name. The cases show
// such a family still lends its AS to neighbors whose vrf-name is default, including an
// ipv6-unicast one.
std::string bgp(std::string_view neighbors, std::string_view summaries = "") {
  return reply(fmt::format(
      "<bgp-state-data xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper\"><neighbors>{}"
      "</neighbors><address-families><address-family><afi-safi>ipv4-unicast</afi-safi>"
      "<bgp-neighbor-summaries>{}</bgp-neighbor-summaries></address-family></address-families>"
      "</bgp-state-data>",
      neighbors, summaries));
}

TEST(XEBGPOper, RowsFromNeighborEntries) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::vector<drivers::BGPNeighborState>> want;
  };
  // Sent maps to AdvertisedPrefixes and received to ReceivedPrefixes; the spaces around 7 are
  // trimmed, so it reads as 7.
  const std::string counts =
      "<prefix-activity><sent><current-prefixes> 7 </current-prefixes></sent>"
      "<received><current-prefixes>12</current-prefixes></received></prefix-activity>";
  // Full row: the id is trimmed, fsm-established becomes Established, and 01:02:03 gives 3723
  // seconds (3600 + 120 + 3). FE80::1 is lower-cased and matches both summaries, so the later AS 2
  // wins. fsm-Established with a capital E is not recognised and passes through as written. An
  // up-time of never leaves Uptime empty and UptimeSeconds at 0.
  const std::vector<Case> cases = {
      {"full row",
       bgp(neighbor("ipv4-unicast", " 10.0.0.2 ",
                    "<up-time>01:02:03</up-time><session-state>fsm-established</session-state>" +
                        counts),
           "<bgp-neighbor-summary><id>10.0.0.2</id><as>65001</as></bgp-neighbor-summary>"),
       std::vector<drivers::BGPNeighborState>{{.PeerIP = "10.0.0.2",
                                               .State = "Established",
                                               .ASN = "65001",
                                               .ReceivedPrefixes = 12,
                                               .AdvertisedPrefixes = 7,
                                               .Uptime = "01:02:03",
                                               .UptimeSeconds = 3723,
                                               .VRF = ""}}},
      {"other afi skipped, blank id skipped",
       bgp(neighbor("vpnv4-unicast", "10.0.0.3") + neighbor("ipv4-unicast", "  ")),
       std::vector<drivers::BGPNeighborState>{}},
      {"upper-case ipv6, unknown state passed, never uptime, later AS wins",
       bgp(neighbor("ipv6-unicast", "FE80::1",
                    "<up-time>never</up-time><session-state>fsm-Established</session-state>"),
           "<bgp-neighbor-summary><id>FE80::1</id><as>1</as></bgp-neighbor-summary>"
           "<bgp-neighbor-summary><id>fe80::1</id><as>2</as></bgp-neighbor-summary>"),
       std::vector<drivers::BGPNeighborState>{
           {.PeerIP = "fe80::1", .State = "fsm-Established", .ASN = "2"}}},
      {"prefixed elements and a VRF",
       reply("<b:bgp-state-data xmlns:b=\"x\"><b:neighbors><b:neighbor><b:afi-safi>ipv4-unicast"
             "</b:afi-safi><b:vrf-name>blue</b:vrf-name><b:neighbor-id>10.1.1.1</b:neighbor-id>"
             "</b:neighbor></b:neighbors></b:bgp-state-data>"),
       std::vector<drivers::BGPNeighborState>{{.PeerIP = "10.1.1.1", .VRF = "blue"}}},
      {"a peer in both families gives two rows",
       bgp(neighbor("ipv4-unicast", "10.0.0.9") + neighbor("ipv6-unicast", "10.0.0.9")),
       std::vector<drivers::BGPNeighborState>{{.PeerIP = "10.0.0.9"}, {.PeerIP = "10.0.0.9"}}},
      {"one address in the default instance and a VRF keeps each session's AS",
       reply("<bgp-state-data><neighbors>" + neighbor("ipv4-unicast", "10.0.0.1") +
             "<neighbor><afi-safi>ipv4-unicast</afi-safi><vrf-name>CUST</vrf-name>"
             "<neighbor-id>10.0.0.1</neighbor-id></neighbor></neighbors><address-families>"
             "<address-family><afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name>"
             "<bgp-neighbor-summaries><bgp-neighbor-summary><id>10.0.0.1</id><as>65010</as>"
             "</bgp-neighbor-summary></bgp-neighbor-summaries></address-family>"
             "<address-family><afi-safi>ipv4-unicast</afi-safi><vrf-name>CUST</vrf-name>"
             "<bgp-neighbor-summaries><bgp-neighbor-summary><id>10.0.0.1</id><as>65099</as>"
             "</bgp-neighbor-summary></bgp-neighbor-summaries></address-family>"
             "</address-families></bgp-state-data>"),
       std::vector<drivers::BGPNeighborState>{
           {.PeerIP = "10.0.0.1", .ASN = "65010"},
           {.PeerIP = "10.0.0.1", .ASN = "65099", .VRF = "CUST"}}},
      {"a VRF summary lends no AS to the default session of the same address",
       reply("<bgp-state-data><neighbors>" + neighbor("ipv4-unicast", "10.0.0.1") +
             "</neighbors><address-families><address-family><afi-safi>ipv4-unicast</afi-safi>"
             "<vrf-name>CUST</vrf-name><bgp-neighbor-summaries><bgp-neighbor-summary>"
             "<id>10.0.0.1</id><as>65099</as></bgp-neighbor-summary></bgp-neighbor-summaries>"
             "</address-family></address-families></bgp-state-data>"),
       std::vector<drivers::BGPNeighborState>{{.PeerIP = "10.0.0.1"}}},
      {"empty counter reads 0",
       bgp(neighbor("ipv4-unicast", "10.0.0.2",
                    "<prefix-activity><sent><current-prefixes/></sent></prefix-activity>")),
       std::vector<drivers::BGPNeighborState>{{.PeerIP = "10.0.0.2"}}},
      {"non-integer counter: undecodable",
       bgp(neighbor("ipv4-unicast", "10.0.0.2",
                    "<prefix-activity><sent><current-prefixes>7x</current-prefixes></sent>"
                    "</prefix-activity>")),
       std::nullopt},
      {"malformed: undecodable", bgp(neighbor("ipv4-unicast", "10.0.0.2")).substr(0, 120),
       std::nullopt},
      {"not xml", "hello", std::nullopt},
  };
  // Presence is compared first, then the row count, then each row in order. The expected rows
  // therefore follow the order of the neighbor entries in the reply.
  for (const auto& c : cases) {
    auto got = parseXEBGPOper(c.reply);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.name;
    for (size_t i = 0; i < got->size(); ++i) {
      const auto &g = (*got)[i], &w = (*c.want)[i];
      // std::tie compares all eight fields at once, so a failure prints both tuples.
      EXPECT_EQ(std::tie(g.PeerIP, g.State, g.ASN, g.ReceivedPrefixes, g.AdvertisedPrefixes,
                         g.Uptime, g.UptimeSeconds, g.VRF),
                std::tie(w.PeerIP, w.State, w.ASN, w.ReceivedPrefixes, w.AdvertisedPrefixes,
                         w.Uptime, w.UptimeSeconds, w.VRF))
          << c.name << " row " << i;
    }
  }
}

TEST(XEIfOper, FoundFlagAndFields) {
  auto ifs = [](std::string_view inner) {
    return reply(
        fmt::format("<interfaces xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper\">{}"
                    "</interfaces>",
                    inner));
  };
  // A reply without an interfaces container reports false. An empty container reports true with no
  // rows.
  auto [none, foundNone] = parseXEIfOper(reply("<other/>"));
  EXPECT_FALSE(foundNone);
  auto [empty, foundEmpty] = parseXEIfOper(ifs(""));
  EXPECT_TRUE(foundEmpty);
  EXPECT_TRUE(empty.empty());
  // A non-integer mtu, or a reply cut after 150 bytes, makes the container undecodable, so the
  // flag is false even though the container is there.
  EXPECT_FALSE(parseXEIfOper(ifs("<interface><name>Gi1</name><mtu>big</mtu></interface>")).second);
  EXPECT_FALSE(parseXEIfOper(ifs("<interface>").substr(0, 150)).second);

  auto [rows, found] = parseXEIfOper(
      ifs("<interface><name> GigabitEthernet1.100 </name><admin-status>if-state-up</admin-status>"
          "<oper-status>if-oper-state-ready</oper-status><description> uplink &amp; core "
          "</description><mtu> 1500 </mtu><vrf>blue</vrf><ipv4>10.0.0.1</ipv4>"
          "<ipv4-subnet-mask>255.255.255.0</ipv4-subnet-mask><ipv6-addrs>fe80::1</ipv6-addrs>"
          "<ipv6-addrs>2001:db8::1</ipv6-addrs><ipv6-addrs>fe80::2/64</ipv6-addrs></interface>"
          "<interface><name>Loopback0</name><admin-status>if-state-down</admin-status>"
          "<ipv4>10.9.9.9</ipv4><ipv4-subnet-mask>255.0.255.0</ipv4-subnet-mask></interface>"
          "<interface><name>Gi2.x</name><ipv4>0.0.0.0</ipv4></interface>"
          "<interface><name>Gi3</name><ipv4>10.3.3.3</ipv4><ipv4-subnet-mask/></interface>"
          "<interface><name> </name></interface>"));
  ASSERT_TRUE(found);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "GigabitEthernet1.100");
  EXPECT_EQ(rows[0].Kind, "subinterface");
  EXPECT_EQ(rows[0].Description, "uplink & core");
  EXPECT_TRUE(rows[0].AdminUp);
  EXPECT_TRUE(rows[0].OperUp);
  EXPECT_EQ(rows[0].MTU, 1500);
  EXPECT_EQ(rows[0].VRF, "blue");
  EXPECT_EQ(rows[0].Parent, "GigabitEthernet1");
  EXPECT_EQ(rows[0].VLAN, 100);
  EXPECT_EQ(rows[0].IPv4, V{"10.0.0.1/24"});
  EXPECT_EQ(rows[0].IPv6, (V{"2001:db8::1", "fe80::2/64"}));
  EXPECT_FALSE(rows[1].AdminUp);
  EXPECT_EQ(rows[1].IPv4, V{"10.9.9.9"});  // non-contiguous mask: bare address
  EXPECT_EQ(rows[2].Parent, "Gi2");
  EXPECT_EQ(rows[2].VLAN, 0);
  EXPECT_TRUE(rows[2].IPv4.empty());
  EXPECT_EQ(rows[3].IPv4, V{"10.3.3.3"});  // empty mask: bare address
}

TEST(XEIfOper, MaskToPrefixLen) {
  // Only dotted quads count. The ::ffff: form gives 25 from its last four octets. A pure IPv6
  // mask, three octets, an empty string or a leading space each give -1, since nothing is trimmed.
  const std::vector<std::pair<std::string, int>> cases = {{"255.255.255.0", 24},
                                                          {"255.255.255.255", 32},
                                                          {"0.0.0.0", 0},
                                                          {"255.255.0.255", -1},
                                                          {"", -1},
                                                          {"::ffff:255.255.255.128", 25},
                                                          {"ffff::", -1},
                                                          {"255.255.255", -1},
                                                          {" 255.0.0.0", -1}};
  for (const auto& [mask, want] : cases) EXPECT_EQ(maskToPrefixLen(mask), want) << mask;
}

TEST(XELAG, MembersFromChannelGroups) {
  std::vector<drivers::DiscoveredInterface> ifs(3);
  ifs[0].Name = "Port-channel5";
  ifs[1].Name = "Port-channel6";
  ifs[1].LAGMembers = {"kept?"};
  ifs[2].Name = "GigabitEthernet1/0/1";
  // A member is named by its element name plus its name text, so GigabitEthernet with 1/0/1
  // becomes GigabitEthernet1/0/1. A channel-group nested deeper, as under x for 1/0/2, still
  // counts.
  const std::string cfg =
      "<?xml version=\"1.0\"?><native><interface>"
      "<GigabitEthernet><name>1/0/1</name><channel-group><number>5</number></channel-group>"
      "</GigabitEthernet>"
      "<GigabitEthernet><name>1/0/2</name><x><channel-group><number>5</number></channel-group>"
      "</x></GigabitEthernet>"
      "<Port-channel><name>5</name><channel-group><number>6</number></channel-group>"
      "</Port-channel>"
      "<TenGigabitEthernet><channel-group><number>6</number></channel-group></TenGigabitEthernet>"
      "</interface></native>";
  enrichXEInterfacesFromNativeConfig(ifs, cfg);
  EXPECT_EQ(ifs[0].LAGMembers, (V{"GigabitEthernet1/0/1", "GigabitEthernet1/0/2"}));
  // Port-channel6's only candidates are Port-channel5 itself and a TenGigabitEthernet with no
  // name. Neither counts, so the list set beforehand is left as it was.
  EXPECT_EQ(ifs[1].LAGMembers, V{"kept?"});  // a Port-channel's own group and a nameless member
  EXPECT_TRUE(ifs[2].LAGMembers.empty());

  std::vector<drivers::DiscoveredInterface> one(1);
  one[0].Name = "Port-channel5";
  std::string noGroup = cfg;
  // The replacement is as long as channel-group and does not contain it, so each find moves
  // forward and the loop ends once none is left.
  for (size_t p; (p = noGroup.find("channel-group")) != std::string::npos;) {
    noGroup.replace(p, 13, "bundle-groupx");
  }
  enrichXEInterfacesFromNativeConfig(one, noGroup);
  EXPECT_TRUE(one[0].LAGMembers.empty());
}

TEST(XENative, NamesMembersAndBindings) {
  struct Case {
    std::string name;
    std::string xml;
    std::function<void(const NativeObserved&)> check;
  };
  // Wraps a fragment in the native container with its namespace, inside rpc-reply and data.
  auto doc = [](std::string_view inner) {
    return "<?xml version=\"1.0\"?><rpc-reply><data><native "
           "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\">" +
           std::string(inner) + "</native></data></rpc-reply>";
  };
  const std::vector<Case> cases = {
      {"route map twice, names decoded",
       doc("<route-map><name>RM-A&amp;B</name></route-map><route-map><name>RM-A&amp;B</name>"
           "</route-map><route-map><name>RM-0</name></route-map>"),
       [](const NativeObserved& o) {
         // The repeated name collapses to one entry and the list is sorted byte-wise, which puts
         // RM-0 before RM-A&B.
         EXPECT_EQ(o.PolicyNames, (V{"RM-0", "RM-A&B"}));
       }},
      {"prefix list without seq, bad prefix, non-integer ge",
       doc("<ip><prefix-list><prefixes><name>PL-EMPTY</name></prefixes><prefixes><name>PL-X</name>"
           "<seq><no>5</no><action>permit</action><ip>10.0.0.0/8</ip><ge>x</ge><le>24</le></seq>"
           "<seq><no>10</no><ip>nonsense</ip></seq></prefixes></prefix-list></ip>"
           "<prefix-list><prefixes><name>NOT-IP-PARENT</name></prefixes></prefix-list>"),
       [](const NativeObserved& o) {
         // Only prefix lists under ip count, so NOT-IP-PARENT is ignored. A list with no seq still
         // gets an empty entry vector. PL-X's two seqs, one with a non-integer ge and one whose ip
         // is not a prefix, leave one entry between them.
         EXPECT_EQ(o.PrefixLists, (V{"PL-EMPTY", "PL-X"}));
         ASSERT_EQ(o.PrefixListEntries.size(), 2u);
         EXPECT_EQ(o.PrefixListEntries.at("PL-EMPTY"), V{});
         EXPECT_EQ(o.PrefixListEntries.at("PL-X").size(), 1u);
       }},
      {"communities: standard canonical, expanded permit as written, deny dropped",
       doc("<ip><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\">"
           "<standard><name>CL-S</name><permit><permit-list>No-Export</permit-list></permit>"
           "</standard><expanded><name>CL-E</name><extended_grouping><action>permit</action>"
           "<string>_65000:1[0-9]_</string></extended_grouping><extended_grouping>"
           "<action>deny</action><string>_1:1_</string></extended_grouping></expanded>"
           "</community-list></ip>"
           "<ip><as-path><access-list><name>AS-1</name><extended_grouping><action>permit"
           "</action><string>^65000_</string></extended_grouping></access-list></as-path></ip>"),
       [](const NativeObserved& o) {
         EXPECT_EQ(o.Communities, (V{"CL-E", "CL-S"}));
         EXPECT_EQ(o.CommunityMembers.at("CL-E"), V{"_65000:1[0-9]_"});
         // The standard list's No-Export is written in canonical numeric form. The expanded list
         // keeps its permit string as written and drops the deny.
         EXPECT_EQ(o.CommunityMembers.at("CL-S"), V{"65535:65281"});
         EXPECT_EQ(o.AsPathSets, V{"AS-1"});
         EXPECT_EQ(o.AsPathMembers.at("AS-1"), V{"^65000_"});
       }},
      {"bindings sorted, lower-cased address, other direction kept",
       doc("<router><bgp><neighbor><id>2001:DB8::1</id><route-map><inout>in</inout>"
           "<route-map-name>RM-IN</route-map-name></route-map><route-map><inout>both</inout>"
           "<route-map-name>RM-X</route-map-name></route-map></neighbor><neighbor><id>10.0.0.1"
           "</id><route-map><inout>out</inout><route-map-name>RM-OUT</route-map-name>"
           "</route-map><route-map><inout>out</inout><route-map-name>RM-OUT</route-map-name>"
           "</route-map></neighbor><neighbor><route-map><inout>in</inout><route-map-name>RM-N"
           "</route-map-name></route-map></neighbor></bgp></router>"),
       [](const NativeObserved& o) {
         EXPECT_EQ(o.PolicyBindings, (V{"10.0.0.1|export|RM-OUT", "2001:db8::1|both|RM-X",
                                        "2001:db8::1|import|RM-IN"}));
       }},
      {"vrfs",
       doc("<vrf><definition><name>blue</name></definition><definition><name>blue</name>"
           "</definition></vrf>"),
       [](const NativeObserved& o) { EXPECT_EQ(o.Vrfs, V{"blue"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = ParseIosXeNativeConfig(c.xml);
    ASSERT_TRUE(o.has_value());
    c.check(*o);
  }
  // Blank text gives nullopt, while a bare rpc-reply after leading whitespace is accepted and
  // gives an empty result.
  EXPECT_FALSE(ParseIosXeNativeConfig("   ").has_value());
  EXPECT_FALSE(ParseIosXeNativeConfig("<native/>").has_value());  // not a reply or document
  EXPECT_TRUE(ParseIosXeNativeConfig(" <rpc-reply/>").has_value());
}

// The full reply finishes two route maps and one prefix list with a single seq, and each cut below
// removes a known part of it.
TEST(XENative, CutReplyGivesWhatPrecedesTheCut) {
  const std::string full =
      "<?xml version=\"1.0\"?><rpc-reply><data><native><route-map><name>RM-ONE</name>"
      "</route-map><route-map><name>RM-TWO</name></route-map><ip><prefix-list><prefixes>"
      "<name>PL-A</name><seq><ip>10.0.0.0/8</ip></seq></prefixes></prefix-list></ip>"
      "</native></data></rpc-reply>";
  // Cut in the second name's text: the first name only (no "RM-T").
  auto cut1 = ParseIosXeNativeConfig(full.substr(0, full.find("RM-TWO") + 4));
  ASSERT_TRUE(cut1);
  EXPECT_EQ(cut1->PolicyNames, V{"RM-ONE"});
  // Cut inside the seq before its end tag: the list, but no entry from the unfinished seq.
  auto cut2 = ParseIosXeNativeConfig(full.substr(0, full.find("</seq>") + 3));
  ASSERT_TRUE(cut2);
  EXPECT_EQ(cut2->PrefixLists, V{"PL-A"});
  // Either outcome is accepted: no key for PL-A, or a key with no entries.
  EXPECT_TRUE(cut2->PrefixListEntries.empty() || cut2->PrefixListEntries["PL-A"].empty());
  // A mismatched end tag ends the walk there.
  std::string bad = full;
  // This turns the first route map's end tag into a mismatched one. RM-ONE is still reported
  // because its name element had closed, even though its route-map never does.
  bad.replace(bad.find("</route-map><route-map>"), 12, "</routemap>");
  auto cut3 = ParseIosXeNativeConfig(bad);
  ASSERT_TRUE(cut3);
  EXPECT_EQ(cut3->PolicyNames, V{"RM-ONE"});
  // The whole reply for comparison.
  auto whole = ParseIosXeNativeConfig(full);
  EXPECT_EQ(whole->PolicyNames, (V{"RM-ONE", "RM-TWO"}));
}

TEST(XENative, DoctypeIsNotProcessed) {
  // The internal subset declares entity e, but &e; is never expanded. The numeric reference &#65;
  // is decoded, which the check for RM-A below relies on.
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"RM-INJECTED\">]><rpc-reply><native>"
      "<route-map><name>&e;</name></route-map><route-map><name>RM-&#65;</name></route-map>"
      "</native></rpc-reply>";
  auto o = ParseIosXeNativeConfig(xml);
  ASSERT_TRUE(o);
  for (const auto& n : o->PolicyNames) EXPECT_EQ(n.find("INJECTED"), std::string::npos) << n;
  EXPECT_NE(std::find(o->PolicyNames.begin(), o->PolicyNames.end(), "RM-A"), o->PolicyNames.end());
}

TEST(XEStaticRoutes, NativeAndRoutingTree) {
  const std::string xml =
      "<?xml version=\"1.0\"?><rpc-reply><data><native><ip><route>"
      "<ip-route-interface-forwarding-list><prefix>10.0.0.0</prefix><mask>255.0.0.0</mask>"
      "<fwd-list><fwd>GigabitEthernet1</fwd></fwd-list><fwd-list><fwd>192.0.2.1</fwd></fwd-list>"
      "</ip-route-interface-forwarding-list>"
      "<ip-route-interface-forwarding-list><prefix>10.1.0.0</prefix><mask>255.0.255.0</mask>"
      "<fwd-list><fwd>192.0.2.1</fwd></fwd-list></ip-route-interface-forwarding-list>"
      "<vrf><name>blue</name><ip-route-interface-forwarding-list><prefix>172.16.0.0</prefix>"
      "<mask>255.255.0.0</mask><fwd-list><fwd>Null0</fwd></fwd-list>"
      "</ip-route-interface-forwarding-list></vrf></route></ip>"
      "<ipv6><route><ipv6-route-list><prefix>2001:DB8::/32</prefix><ipv6-fwd-list>"
      "<fwd>2001:db8::1</fwd></ipv6-fwd-list></ipv6-route-list></route></ipv6></native>"
      "<routing><routing-instance><name>default</name><routing-protocols><routing-protocol>"
      "<static-routes><ipv4><route><destination-prefix>10.0.0.0/8</destination-prefix>"
      "<next-hop><next-hop-address>192.0.2.1</next-hop-address></next-hop></route>"
      "<route><destination-prefix>10.2.0.0/16</destination-prefix><next-hop>"
      "<special-next-hop>receive</special-next-hop></next-hop></route>"
      "<route><destination-prefix>10.3.0.0/16</destination-prefix><next-hop>"
      "<special-next-hop>prohibit</special-next-hop></next-hop></route>"
      "<route><destination-prefix>10.4.0.0/16</destination-prefix><next-hop>"
      "<special-next-hop>blackhole</special-next-hop></next-hop></route>"
      "<route><destination-prefix>10.5.0.0/16</destination-prefix><next-hop>"
      "<outgoing-interface>Gi<!-- split -->2</outgoing-interface></next-hop></route>"
      "</ipv4></static-routes></routing-protocol></routing-protocols></routing-instance>"
      "</routing></data></rpc-reply>";
  auto r = ParseIosXeNativeStaticRoutes(xml);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& x : *r) got.push_back(x.VRF + "|" + x.Prefix + "|" + x.Type + "|" + x.NextHop);
  EXPECT_EQ(got, (V{"|10.0.0.0/8|address|192.0.2.1", "|10.0.0.0/8|interface|GigabitEthernet1",
                    "|10.3.0.0/16|reject|", "|10.4.0.0/16|discard|", "|10.5.0.0/16|interface|Gi2",
                    "|2001:db8::/32|address|2001:db8::1", "blue|172.16.0.0/16|discard|"}));
  EXPECT_FALSE(ParseIosXeNativeStaticRoutes("").has_value());
}

TEST(XEMPLSAndIGP, Walks) {
  // The second GigabitEthernet has its mpls before its name, and the third ospf sits under x
  // rather than directly under router.
  const std::string xml =
      "<?xml version=\"1.0\"?><rpc-reply><data><native><interface><GigabitEthernet><name>2"
      "</name><mpls><ip/></mpls></GigabitEthernet><GigabitEthernet><mpls><ip/></mpls><name>3"
      "</name></GigabitEthernet></interface><mpls><ldp/><traffic-eng/></mpls>"
      "<segment-routing/><router><ospf><id>1</id></ospf><ospf><id>2</id></ospf><isis/>"
      "<x><ospf><id>9</id></ospf></x></router></native></data></rpc-reply>";
  auto m = ParseIosXeNativeMPLS(xml);
  ASSERT_TRUE(m);
  // traffic-eng is reported as rsvp and segment-routing comes from the top level. Only
  // GigabitEthernet2 is listed, because its name preceded its mpls element.
  EXPECT_EQ(*m->Protocols, (V{"ldp", "rsvp", "segment-routing"}));
  EXPECT_EQ(*m->Interfaces, V{"GigabitEthernet2"});
  auto g = ParseIosXeNativeIGP(xml);
  ASSERT_TRUE(g);
  // The ospf under x is not counted. isis, which has no id, has an empty instance and comes first
  // even though it appears after both ospf entries.
  ASSERT_EQ(g->size(), 3u);
  EXPECT_EQ((*g)[0].Protocol, "isis");
  EXPECT_EQ((*g)[0].Instance, "");
  EXPECT_EQ((*g)[1].Instance, "1");
  EXPECT_EQ((*g)[2].Instance, "2");
  // CLI text is not XML, so it gives nullopt rather than an empty list.
  EXPECT_FALSE(ParseIosXeNativeIGP("router ospf 1").has_value());
}

TEST(XENative, GoldenObservedConfiguration) {
  // The fixture's running configuration is framed as a reply. Its Observed map, serialised to
  // JSON, must match the golden string byte for byte.
  auto st = NativeStateFromConfig(reply(fakerouter::iosxe_fixtures::kNativeRunning));
  ASSERT_TRUE(st);
  drivers::Json j(st->Observed);
  EXPECT_EQ(j.dump(), fakerouter::iosxe_fixtures::kNativeRunningObserved);
  EXPECT_EQ(st->PolicyNames, (V{"RM-IN", "RM-OUT"}));
}

TEST(XEParsers, DedupeSorted) {
  // The empty text and the second "b" go, and the rest is sorted.
  EXPECT_EQ(dedupeSorted({"b", "", "a", "b"}), (V{"a", "b"}));
  EXPECT_EQ(dedupeSorted({}), V{});
}

}  // namespace
}  // namespace nimbrook::iosxe

namespace nimbrook::iosxe {
namespace {

// Each cut point of one reply: the walks never report what the unread rest would have made.
TEST(XEWalks, CutRepliesReportOnlyFinishedElements) {
  // The reply finishes one static route and one ospf instance with id 7.
  const std::string full =
      "<?xml version=\"1.0\"?><rpc-reply><data><native><ip><route>"
      "<ip-route-interface-forwarding-list><prefix>10.0.0.0</prefix><mask>255.0.0.0</mask>"
      "<fwd-list><fwd>192.0.2.1</fwd></fwd-list></ip-route-interface-forwarding-list>"
      "</route></ip><router><ospf><id>7</id></ospf></router></native></data></rpc-reply>";
  struct Case {
    std::string cutBefore;
    size_t routes;
    size_t igps;
  };
  // The counts show when an entry becomes final. A route counts once its forwarding list closes,
  // even before route closes. An ospf instance counts once its id closes, even before ospf closes.
  const std::vector<Case> cases = {
      {"</fwd>", 0, 0},  // the next hop's text is not finished
      {"</ip-route-interface-forwarding-list>", 0, 0},
      {"</route>", 1, 0},
      {"</id>", 1, 0},
      {"</ospf>", 1, 1},
      {"</native>", 1, 1},
  };
  for (const auto& c : cases) {
    // The cut keeps everything before the named end tag, so the element that tag would close is
    // still open.
    const std::string cut = full.substr(0, full.find(c.cutBefore));
    EXPECT_EQ(ParseIosXeNativeStaticRoutes(cut)->size(), c.routes) << c.cutBefore;
    EXPECT_EQ(ParseIosXeNativeIGP(cut)->size(), c.igps) << c.cutBefore;
    // One byte of the end tag does not finish it either.
    const std::string cut1 = full.substr(0, full.find(c.cutBefore) + c.cutBefore.size() - 1);
    EXPECT_EQ(ParseIosXeNativeStaticRoutes(cut1)->size(), c.routes) << c.cutBefore << " -1";
  }
  EXPECT_EQ(ParseIosXeNativeStaticRoutes(full)->size(), 1u);
  // A deeply nested reply walks without recursion.
  std::string deep = "<?xml version=\"1.0\"?>";
  // 200000 open elements with none closed: the reply is accepted and yields no names.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_TRUE(ParseIosXeNativeConfig(deep)->PolicyNames.empty());
}

}  // namespace
}  // namespace nimbrook::iosxe
