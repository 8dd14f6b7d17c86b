/*
 * Checks the static route reader and renderer end to end: CLI text is parsed into routes, which
 * are rendered and compared against a golden body or checked with CheckXRBody against the module
 * name. A table of read cases pins the section rules (indentation, vrf blocks, families, comments,
 * CRLF and tabs) and the word rules of a route line. Other cases build route structs directly to
 * test family selection, empty output and XML escaping.
 */
#include "internal/drivers/iosxr/static_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/iosxr_render/body_check.h"

namespace nimbrook::iosxr {

// gtest finds this through argument-dependent lookup and uses it to print routes when an EXPECT_EQ
// on routes fails.
void PrintTo(const xrStaticRoute& r, std::ostream* os) {
  *os << '{' << r.Prefix << '/' << r.PrefixLen << (r.IsV6 ? " v6" : " v4") << " if '" << r.Interface
      << "' nh '" << r.NextHop << "' tag " << r.Tag << '}';
}

namespace {

// Passed to CheckXRBody; it matches the module name the renderer puts in the root element's
// namespace.
constexpr char kNS[] = "Cisco-IOS-XR-ip-static-cfg";

TEST(StaticRenderTest, GoldenBody) {
  // The input covers each hop shape: a tag that is kept, a description that gives no next hop, a
  // trailing 200 that is not read, and an IPv6 next hop accepted for its ':'.
  const std::string body = buildXRStaticXML(parseXRStaticSection(R"(router static
 address-family ipv4 unicast
  0.0.0.0/0 Null0
  10.1.0.0/16 GigabitEthernet0/0/0/1 10.0.0.1 tag 100
  10.2.0.0/16 GigabitEthernet0/0/0/2 description to.core
  10.3.0.0/16 10.0.0.2 200
 !
 address-family ipv6 unicast
  ::/0 Null0
  2001:db8:1::/48 GigabitEthernet0/0/0/1 fe80::1 tag 7
 !
!
)"));
  EXPECT_EQ(
      body,
      "<router-static xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ip-static-cfg\">"
      "<default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes>"
      "<vrf-prefix><prefix>0.0.0.0</prefix><prefix-length>0</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-interface-name><interface-name>Null0</interface-name>"
      "</vrf-next-hop-interface-name></vrf-next-hop-table></vrf-route></vrf-prefix>"
      "<vrf-prefix><prefix>10.1.0.0</prefix><prefix-length>16</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-interface-name-next-hop-address>"
      "<interface-name>GigabitEthernet0/0/0/1</interface-name>"
      "<next-hop-address>10.0.0.1</next-hop-address><tag>100</tag>"
      "</vrf-next-hop-interface-name-next-hop-address></vrf-next-hop-table></vrf-route>"
      "</vrf-prefix>"
      "<vrf-prefix><prefix>10.2.0.0</prefix><prefix-length>16</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-interface-name>"
      "<interface-name>GigabitEthernet0/0/0/2</interface-name></vrf-next-hop-interface-name>"
      "</vrf-next-hop-table></vrf-route></vrf-prefix>"
      "<vrf-prefix><prefix>10.3.0.0</prefix><prefix-length>16</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-next-hop-address>"
      "<next-hop-address>10.0.0.2</next-hop-address></vrf-next-hop-next-hop-address>"
      "</vrf-next-hop-table></vrf-route></vrf-prefix>"
      "</vrf-prefixes></vrf-unicast></vrfipv4><vrfipv6><vrf-unicast><vrf-prefixes>"
      "<vrf-prefix><prefix>::</prefix><prefix-length>0</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-interface-name><interface-name>Null0</interface-name>"
      "</vrf-next-hop-interface-name></vrf-next-hop-table></vrf-route></vrf-prefix>"
      "<vrf-prefix><prefix>2001:db8:1::</prefix><prefix-length>48</prefix-length><vrf-route>"
      "<vrf-next-hop-table><vrf-next-hop-interface-name-next-hop-address>"
      "<interface-name>GigabitEthernet0/0/0/1</interface-name>"
      "<next-hop-address>fe80::1</next-hop-address><tag>7</tag>"
      "</vrf-next-hop-interface-name-next-hop-address></vrf-next-hop-table></vrf-route>"
      "</vrf-prefix></vrf-prefixes></vrf-unicast></vrfipv6></address-family></default-vrf>"
      "</router-static>");
  // CheckXRBody returns an empty string when the body passes its checks.
  EXPECT_EQ(testutil::CheckXRBody(body, "router-static", kNS), "");
}

TEST(StaticRenderTest, FamiliesAndEmptyBodies) {
  // IsV6 defaults to false and Tag to 0, so this is a v4 route with no tag element.
  const std::string v4only =
      buildXRStaticXML({{.Prefix = "10.0.0.0", .PrefixLen = 8, .NextHop = "10.1.1.1"}});
  // Only families that have routes get a container; here the v6 one must be absent.
  EXPECT_EQ(v4only.find("vrfipv6"), std::string::npos);
  EXPECT_EQ(testutil::CheckXRBody(v4only, "router-static", kNS), "");
  const std::string v6only = buildXRStaticXML(
      {{.Prefix = "2001:db8::", .PrefixLen = 32, .IsV6 = true, .Interface = "Null0"}});
  EXPECT_EQ(v6only.find("vrfipv4"), std::string::npos);
  EXPECT_NE(v6only.find("<vrfipv6>"), std::string::npos);
  EXPECT_EQ(buildXRStaticXML({}), "");
  // Nothing writable: no destination, or nowhere to send it.
  EXPECT_EQ(buildXRStaticXML({{.Interface = "Null0"}, {.Prefix = "10.0.0.0", .PrefixLen = 8}}), "");
  // Prefix, interface and next hop pass through appendElement, which must escape &, < and >.
  const std::string escaped =
      buildXRStaticXML({{.Prefix = "a&b", .PrefixLen = 1, .Interface = "<If>", .NextHop = "c>d"}});
  EXPECT_NE(escaped.find("<prefix>a&amp;b</prefix>"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<interface-name>&lt;If&gt;</interface-name>"), std::string::npos);
  EXPECT_NE(escaped.find("<next-hop-address>c&gt;d</next-hop-address>"), std::string::npos);
  EXPECT_EQ(testutil::CheckXRBody(escaped, "router-static", kNS), "");
}

// name labels each case through SCOPED_TRACE; want lists the routes in text order.
struct ReadCase {
  const char* name;
  const char* text;
  std::vector<xrStaticRoute> want;
};

// Empty strings stand for an absent interface or next hop, matching what the reader leaves unset.
xrStaticRoute via(const char* prefix, int64_t len, const char* iface, const char* nh,
                  int64_t tag = 0, bool v6 = false) {
  return {.Prefix = prefix,
          .PrefixLen = len,
          .IsV6 = v6,
          .Interface = iface,
          .NextHop = nh,
          .Tag = tag};
}

const ReadCase kReadCases[] = {
    {"ipv6 family routes are v6; the flag comes from the family line, not the address",
     "router static\n address-family ipv6 unicast\n  ::/0 Null0\n !\n address-family ipv4 unicast\n"
     "  2001:db8::/32 Null0\n",
     {via("::", 0, "Null0", "", 0, true), via("2001:db8::", 32, "Null0", "")}},
    {"default route to Null0; near miss: any word starting with a letter is an interface",
     "router static\n 0.0.0.0/0 Null0\n 0.0.0.0/0 null0 10.0.0.1\n",
     {via("0.0.0.0", 0, "Null0", ""), via("0.0.0.0", 0, "null0", "10.0.0.1")}},
    {"interface, next hop and tag; a distance after a next hop is ignored",
     "router static\n 10.1.0.0/16 Gi0/0/0/1 10.0.0.1 tag 5\n 10.2.0.0/16 10.0.0.1 200\n"
     " 10.3.0.0/16 Gi0/0/0/1 10.0.0.1 200 tag 6 tag 7\n",
     {via("10.1.0.0", 16, "Gi0/0/0/1", "10.0.0.1", 5), via("10.2.0.0", 16, "", "10.0.0.1"),
      via("10.3.0.0", 16, "Gi0/0/0/1", "10.0.0.1", 7)}},
    {"near miss: a last word tag, or a tag without a number, gives no tag",
     "router static\n 10.1.0.0/16 Gi0/0/0/1 tag\n 10.2.0.0/16 Gi0/0/0/1 tag x\n",
     {via("10.1.0.0", 16, "Gi0/0/0/1", ""), via("10.2.0.0", 16, "Gi0/0/0/1", "")}},
    {"third word description, bfd or tag is not a next hop even with a dot",
     "router static\n 10.1.0.0/16 Gi0/0/0/1 description to.core\n"
     " 10.2.0.0/16 Gi0/0/0/1 bfd fast-detect\n 10.3.0.0/16 Gi0/0/0/1 permanent\n",
     {via("10.1.0.0", 16, "Gi0/0/0/1", ""), via("10.2.0.0", 16, "Gi0/0/0/1", ""),
      via("10.3.0.0", 16, "Gi0/0/0/1", "")}},
    {"a second word with a leading digit is the next hop whatever it holds",
     "router static\n 10.1.0.0/16 250\n",
     {via("10.1.0.0", 16, "", "250")}},
    {"no lines and prefixes without / are ignored; near miss: / with nothing before it",
     "router static\n no 10.1.0.0/16 Null0\n 10.2.0.0 255.255.0.0 Null0\n /8 Null0\n"
     " 10.3.0.0/16\n 10.4.0.0/ Null0\n",
     {via("10.4.0.0", 0, "Null0", "")}},
    {"a vrf block drops itself and the rest of the section",
     "router static\n 10.1.0.0/16 Null0\n vrf CUST\n  address-family ipv4 unicast\n"
     "   10.9.0.0/16 Null0\n  !\n !\n address-family ipv4 unicast\n  10.2.0.0/16 Null0\n!\n",
     {via("10.1.0.0", 16, "Null0", "")}},
    {"near miss: a later router static section is read again after a vrf block",
     "router static\n vrf CUST\n  10.9.0.0/16 Null0\n!\nrouter static\n 10.2.0.0/16 Null0\n",
     {via("10.2.0.0", 16, "Null0", "")}},
    {"a prefix-set written after the section gives no route",
     "router static\n address-family ipv4 unicast\n  10.0.0.0/8 Null0\n !\n!\n"
     "prefix-set PS\n  10.0.0.0/8 le 24\nend-set\n",
     {via("10.0.0.0", 8, "Null0", "")}},
    {"near miss: ! lines and comments inside the section do not end it",
     "router static\n address-family ipv4 unicast\n  10.0.0.0/8 Null0\n !\n!\n! note\n!! note\n"
     "\n address-family ipv6 unicast\n  ::/0 Null0\n",
     {via("10.0.0.0", 8, "Null0", ""), via("::", 0, "Null0", "", 0, true)}},
    {"any other unindented line ends the section; so does an indented router line",
     "router static\n 10.1.0.0/16 Null0\nhostname r1\n 10.2.0.0/16 Null0\nrouter static\n"
     " 10.3.0.0/16 Null0\n router ospf 1\n 10.4.0.0/16 Null0\n",
     {via("10.1.0.0", 16, "Null0", ""), via("10.3.0.0", 16, "Null0", "")}},
    {"two router static sections: both are read, the family flag carries over",
     "router static\n address-family ipv6 unicast\n  ::/0 Null0\n!\nrouter bgp 1\n!\n"
     "router static\n  2001:db8::/32 Null0\n",
     {via("::", 0, "Null0", "", 0, true), via("2001:db8::", 32, "Null0", "", 0, true)}},
    {"CRLF line ends and tab indentation read the same",
     "router static\r\n\taddress-family ipv4 unicast\r\n\t 10.1.0.0/16 Gi0/0/0/1 10.0.0.1\r\n!\r\n",
     {via("10.1.0.0", 16, "Gi0/0/0/1", "10.0.0.1")}},
    {"near miss: routes before any router static line are not read",
     "10.1.0.0/16 Null0\n 10.2.0.0/16 Null0\n",
     {}},
};

TEST(StaticReadTest, Table) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // Each case also renders its routes, so every reader output is checked to give a well-formed
    // body.
    const auto got = parseXRStaticSection(c.text);
    EXPECT_EQ(got, c.want);
    const std::string body = buildXRStaticXML(got);
    // A case with no routes renders an empty body, which is not a body to check.
    if (!body.empty()) {
      EXPECT_EQ(testutil::CheckXRBody(body, "router-static", kNS), "");
    }
  }
}

// A line needs at least two words and a first word holding an address before "/".
TEST(StaticReadTest, StatementNeedsTwoWordsAndAPrefix) {
  EXPECT_FALSE(parseStaticStmt("10.0.0.0/8", false));
  EXPECT_FALSE(parseStaticStmt("", false));
  EXPECT_FALSE(parseStaticStmt("Null0 10.0.0.0/8", false));
  // Read alone, a prefix-set entry becomes a route to an interface "le"; only the section reader's
  // indentation rule keeps such lines out.
  const auto r = parseStaticStmt("10.0.0.0/8 le 24", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, via("10.0.0.0", 8, "le", "", 0, true));
}

}  // namespace
}  // namespace nimbrook::iosxr
