/*
 * Tests the interface stanza reader and renderer. The cases are a golden body for a typical
 * config, an empty list, a half-set IPv4 address, the boundaries of splitCIDR, and a table of
 * reader cases. Every non-empty rendered body also goes through testutil::CheckXRBody, whose empty
 * result the tests count as a pass.
 */
#include "internal/drivers/iosxr/interface_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/iosxr_render/body_check.h"

namespace nimbrook::iosxr {

// Lets gtest show an xrIface in failure messages as its fields on one line.
void PrintTo(const xrIface& i, std::ostream* os) {
  *os << '{' << i.Name << " desc '" << i.Description << "' vrf '" << i.VRF << "' vlan '" << i.VLANID
      << "' v4 '" << i.IPv4Addr << ' ' << i.IPv4Mask << "' v6 '" << i.IPv6 << "'}";
}

namespace {

// The module every CheckXRBody call expects on the interface-configurations root.
constexpr char kNS[] = "Cisco-IOS-XR-ifmgr-cfg";

// Three stanzas cover every element. The first sets all fields and shows "<", ">" and "&" in its
// description escaped in the output. Loopback0 has only a description. The third has only a
// link-local IPv6 address without "/", so it is kept but rendered with just its name.
TEST(InterfaceRenderTest, GoldenBody) {
  const std::string body =
      buildXRInterfaceXML(parseXRInterfaceStanzas(R"(interface GigabitEthernet0/0/0/1.100
 description uplink <core> & lab
 vrf CUST-A
 encapsulation dot1q 100
 ipv4 address 10.10.0.1 255.255.255.0
 ipv6 address 2001:db8:10::1/64
!
interface Loopback0
 description router id
!
interface GigabitEthernet0/0/0/2
 ipv6 address fe80::1 link-local
!
)"));
  // Pins the element order within each interface-configuration: name, non-physical mode,
  // description, vrf, VLAN, IPv4, then IPv6.
  EXPECT_EQ(
      body,
      "<interface-configurations xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ifmgr-cfg\">"
      "<interface-configuration><active>act</active>"
      "<interface-name>GigabitEthernet0/0/0/1.100</interface-name>"
      "<interface-mode-non-physical>default</interface-mode-non-physical>"
      "<description>uplink &lt;core&gt; &amp; lab</description>"
      "<vrf xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-infra-rsi-cfg\">CUST-A</vrf>"
      "<vlan-sub-configuration xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-l2-eth-infra-cfg\">"
      "<vlan-identifier><vlan-type>vlan-type-dot1q</vlan-type><first-tag>100</first-tag>"
      "</vlan-identifier></vlan-sub-configuration>"
      "<ipv4-network xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-io-cfg\"><addresses>"
      "<primary><address>10.10.0.1</address><netmask>255.255.255.0</netmask></primary>"
      "</addresses></ipv4-network>"
      "<ipv6-network xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv6-ma-cfg\"><addresses>"
      "<regular-addresses><regular-address><address>2001:db8:10::1</address>"
      "<prefix-length>64</prefix-length></regular-address></regular-addresses></addresses>"
      "</ipv6-network></interface-configuration>"
      "<interface-configuration><active>act</active><interface-name>Loopback0</interface-name>"
      "<description>router id</description></interface-configuration>"
      "<interface-configuration><active>act</active>"
      "<interface-name>GigabitEthernet0/0/0/2</interface-name></interface-configuration>"
      "</interface-configurations>");
  EXPECT_EQ(testutil::CheckXRBody(body, "interface-configurations", kNS), "");
}

TEST(InterfaceRenderTest, EmptyListAndHalfAddresses) {
  EXPECT_EQ(buildXRInterfaceXML({}), "");
  // An IPv4 address needs its mask; a stanza is still written with its name.
  const std::string body = buildXRInterfaceXML({{.Name = "Gi&0", .IPv4Addr = "10.0.0.1"}});
  EXPECT_EQ(body,
            "<interface-configurations xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ifmgr-cfg\">"
            "<interface-configuration><active>act</active><interface-name>Gi&amp;0"
            "</interface-name></interface-configuration></interface-configurations>");
  EXPECT_EQ(testutil::CheckXRBody(body, "interface-configurations", kNS), "");
}

// Checks each boundary: the last "/" is the one chosen, and there is no result for a missing "/",
// a leading "/", a trailing "/" or empty text.
TEST(InterfaceRenderTest, SplitCIDR) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(splitCIDR("2001:db8::1/64"), (P{"2001:db8::1", "64"}));
  EXPECT_EQ(splitCIDR("a/b/c"), (P{"a/b", "c"}));
  EXPECT_EQ(splitCIDR("x/y"), (P{"x", "y"}));
  EXPECT_FALSE(splitCIDR("fe80::1"));
  EXPECT_FALSE(splitCIDR("/64"));
  EXPECT_FALSE(splitCIDR("2001:db8::/"));
  EXPECT_FALSE(splitCIDR(""));
}

// One reader case: a label shown through SCOPED_TRACE, the config text, and the stanzas expected
// in order.
struct ReadCase {
  const char* name;
  const char* text;
  std::vector<xrIface> want;
};

// Each label states the rule tested, and "near miss" cases differ from a passing neighbour in one
// detail. For example, in the blank-line case the line of two spaces counts as indented and keeps
// Gi0 open, while the empty line closes it, so "description b" is never read.
const ReadCase kReadCases[] = {
    {"only other settings: not sent; a description alone: sent",
     "interface Gi0/0/0/0\n shutdown\n mtu 9000\n!\ninterface Gi0/0/0/1\n description a  b \n!\n",
     {{.Name = "Gi0/0/0/1", .Description = "a  b"}}},
    {"ipv4 address/length form is ignored; a later plain address replaces the earlier one",
     "interface Gi0\n ipv4 address 10.0.0.1/24\n ipv4 address 10.0.0.1 255.255.255.0\n"
     " ipv4 address 10.0.1.1 255.255.255.128\n",
     {{.Name = "Gi0", .IPv4Addr = "10.0.1.1", .IPv4Mask = "255.255.255.128"}}},
    {"a secondary address never replaces the primary",
     "interface Gi0\n ipv4 address 10.0.0.1 255.255.255.0\n"
     " ipv4 address 10.9.0.1 255.255.255.0 secondary\n",
     {{.Name = "Gi0", .IPv4Addr = "10.0.0.1", .IPv4Mask = "255.255.255.0"}}},
    {"near miss: a stanza whose only setting is a secondary address is not sent; a fifth "
     "word other than secondary still sets the primary",
     "interface Gi0\n ipv4 address 10.9.0.1 255.255.255.0 secondary\n!\n"
     "interface Gi1\n ipv4 address 10.0.0.1 255.255.255.0 route-tag 5\n",
     {{.Name = "Gi1", .IPv4Addr = "10.0.0.1", .IPv4Mask = "255.255.255.0"}}},
    {"an IPv6 address without / is kept (the renderer leaves it out)",
     "interface Gi0\n ipv6 address fe80::1 link-local\n",
     {{.Name = "Gi0", .IPv6 = "fe80::1"}}},
    {"an indented interface line in an IGP section starts a stanza, dropped without settings",
     "router ospf 1\n area 0\n  interface Loopback0\n   passive enable\n  !\n"
     "  interface Gi0\n   cost 10\n",
     {}},
    {"near miss: that stanza is sent when it holds a setting the reader knows",
     "router isis 1\n interface Bundle-Ether1\n  description core\n",
     {{.Name = "Bundle-Ether1", .Description = "core"}}},
    {"vrf needs exactly two words; dot1q needs three",
     "interface Gi0.5\n vrf A B\n encapsulation dot1q\n description x\n!\n"
     "interface Gi0.6\n vrf C\n encapsulation dot1q 6 second-dot1q 7\n",
     {{.Name = "Gi0.5", .Description = "x"}, {.Name = "Gi0.6", .VRF = "C", .VLANID = "6"}}},
    {"an unindented line or ! ends the stanza; indented lines after it are not read",
     "interface Gi0\n description a\nhostname r1\n description b\ninterface Gi1\n !\n"
     " description c\n!\n description d\n",
     {{.Name = "Gi0", .Description = "a"}, {.Name = "Gi1", .Description = "c"}}},
    {"CRLF line ends and tab indentation read the same",
     "interface Gi0\r\n\tdescription d\r\n\tipv6 address 2001:db8::1/64\r\n!\r\n",
     {{.Name = "Gi0", .Description = "d", .IPv6 = "2001:db8::1/64"}}},
    {"near miss: an empty line closes the stanza, an indented blank line does not",
     "interface Gi0\n  \n description a\n\n description b\n",
     {{.Name = "Gi0", .Description = "a"}}},
    {"a name keeps inner blanks; interface with nothing after it starts nothing",
     "interface   Gi0  extra \n description a\ninterface\n description b\n",
     {{.Name = "Gi0  extra", .Description = "a"}}},
};

// Each case is parsed, compared, rendered and, when the body is non-empty, shape-checked. A case
// whose stanzas are all dropped renders "" and has no root to check.
TEST(InterfaceReadTest, Table) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const auto got = parseXRInterfaceStanzas(c.text);
    EXPECT_EQ(got, c.want);
    const std::string body = buildXRInterfaceXML(got);
    if (!body.empty()) {
      EXPECT_EQ(testutil::CheckXRBody(body, "interface-configurations", kNS), "");
    }
  }
}

}  // namespace
}  // namespace nimbrook::iosxr
