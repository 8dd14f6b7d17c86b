/*
 * Tests the IOS-XR driver's text helpers, its reading of RPL objects out of a configuration
 * artifact, the XML bodies it renders for routing policy, static routes, interfaces and BGP, the
 * undeployed-line report, and its parsing of operational BGP neighbour replies. Rendering tests
 * rebuild the expected body from the per-section parse and build functions, so renderXRArtifact is
 * checked as their composition. Every rendered body is also passed to testutil::CheckXRBody with
 * its root element and namespace, and BodyCheckTest first shows that this checker rejects
 * malformed bodies.
 */
#include "internal/drivers/iosxr/driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/interface_config.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/iosxr/static_config.h"
#include "testing/iosxr_render/body_check.h"

namespace nimbrook::iosxr {
namespace {

constexpr char kPolicyNS[] = "Cisco-IOS-XR-policy-repository-cfg";

// parseIntOrZero trims surrounding whitespace and accepts one leading sign. Any other non-digit,
// an empty string or a sign alone gives 0. A well-formed number beyond the int64 range saturates
// to the nearest limit.
TEST(TextFunctionsTest, ParseIntOrZero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {" 42 ", 42},
      {"\t-7\r\n", -7},
      {"+7", 7},
      {"word", 0},
      {"", 0},
      {"+", 0},
      {"4 2", 0},
      {"42x", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {"-123456789012345678901234567890", kMin},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIntOrZero(c.in), c.want) << c.in;
}

TEST(TextFunctionsTest, MaskToCIDR) {
  const struct {
    const char* in;
    int want;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
      {"255.255.0", 0},      {"255.255.255.0.0", 0},  {"", 0},
      {"255.x.255.0", 16},   {"255.255.255.-1", 24},  {"255.255. 255.0", 16},
      {"0.255.0.255", 16},   {"256.0.0.0", 1},        {"255.255.255.99999999999999999999", 24},
  };
  for (const auto& c : cases) EXPECT_EQ(maskToCIDR(c.in), c.want) << c.in;
}

// Only &, < and > are escaped, because the output is element text; both quote characters pass
// through unchanged. Existing entities are escaped again rather than recognised.
TEST(TextFunctionsTest, XMLEscape) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  // Tab, LF and CR are legal in XML and are kept, and a valid multibyte sequence is copied byte
  // for byte.
  EXPECT_EQ(xmlEscape("t\tl\nc\r \xC3\xA9"), "t\tl\nc\r \xC3\xA9");
  // Characters no XML document can carry become U+FFFD instead of breaking the body.
  EXPECT_EQ(xmlEscape(std::string_view("a\0b\x01<", 5)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD&lt;");
  // A lone invalid byte and a truncated lead byte at the end each become one replacement
  // character.
  EXPECT_EQ(xmlEscape("x\xff\xC3"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  // The first two three-byte sequences are replaced, while an existing replacement character is
  // kept as it is.
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// internal::trimmed must agree with base::TrimSpace on ASCII whitespace, multibyte spaces, invalid
// bytes and truncated sequences. Trailing-space handling on object end lines depends on this.
TEST(TextFunctionsTest, LineTrimIsTrimSpace) {
  for (std::string_view in :
       {"", " ", "\t\r\n\v\f", "a", "  a b  ", "\r\nend-set\r", "\xC2\xA0x\xE3\x80\x80",
        " \xC2\xA0 x \xC2\xA0 ", "\xff ", " \xC2", "x\xC2\x85", "\xC2\x85"}) {
    EXPECT_EQ(internal::trimmed(in), base::TrimSpace(in)) << base::Quote(in);
  }
}

// One table row: a case name used in SCOPED_TRACE, the configuration text, and the five expected
// maps of name to verbatim object text.
struct ReadCase {
  const char* name;
  const char* text;
  RPLObjects want;
};

// The rows pin the reader's rules. A header is a keyword, one blank and exactly one name word, and
// it may be indented. The stored text runs from the header line up to and including the matching
// end line, which is trimmed only for the comparison. Without an end line the object runs to the
// end of the input. Inner lines are never parsed, and a later object with the same kind and name
// replaces the earlier one.
const ReadCase kReadCases[] = {
    {"indented header starts an object that keeps its indentation",
     "  prefix-set PS\n    10.0.0.0/8\n  end-set\n",
     {.PrefixSets = {{"PS", "  prefix-set PS\n    10.0.0.0/8\n  end-set"}}}},
    {"near miss: a keyword without its blank, or alone, starts nothing",
     "prefix-setPS\n 10.0.0.0/8\nend-set\nprefix-set\nend-set\n",
     {}},
    {"a bound route-policy line (three words) starts nothing",
     "router bgp 1\n neighbor 10.1.1.1\n  address-family ipv4 unicast\n   route-policy RP-IN in\n",
     {}},
    {"near miss: route-policy with one word starts a policy",
     "route-policy RP-IN\n  pass\nend-policy\n",
     {.RoutePolicies = {{"RP-IN", "route-policy RP-IN\n  pass\nend-policy"}}}},
    {"a parameter list without blanks is part of the name",
     "route-policy RP-P($asn)\n  pass\nend-policy\n",
     {.RoutePolicies = {{"RP-P($asn)", "route-policy RP-P($asn)\n  pass\nend-policy"}}}},
    {"near miss: a parameter list with a blank drops the policy; its body is read as top level",
     "route-policy RP-P($a, $b)\n  if destination in PS then\n    pass\n  endif\nend-policy\n"
     "prefix-set PS\n 10.0.0.0/8\nend-set\n",
     {.PrefixSets = {{"PS", "prefix-set PS\n 10.0.0.0/8\nend-set"}}}},
    {"same kind and name: the later one wins; other kinds may share the name",
     "prefix-set X\n 10.0.0.0/8\nend-set\nroute-policy X\n pass\nend-policy\n"
     "prefix-set X\n 10.1.0.0/16\nend-set\n",
     {.PrefixSets = {{"X", "prefix-set X\n 10.1.0.0/16\nend-set"}},
      .RoutePolicies = {{"X", "route-policy X\n pass\nend-policy"}}}},
    {"a set without end-set runs to the end of the text",
     "community-set CS\n  65000:1\n!\n",
     {.CommunitySets = {{"CS", "community-set CS\n  65000:1\n!\n"}}}},
    {"end-set followed by a comment does not end the object",
     "as-path-set AP\n  ios-regex '_1_'\nend-set ! done\n  ios-regex '_2_'\nend-set\n",
     {.ASPathSets = {{"AP",
                      "as-path-set AP\n  ios-regex '_1_'\nend-set ! done\n"
                      "  ios-regex '_2_'\nend-set"}}}},
    {"near miss: end-set with trailing blanks ends it; end-policy does not end a set",
     "large-community-set LC\n  1:2:3\nend-policy\nend-set   \nprefix-set P\nend-set",
     {.PrefixSets = {{"P", "prefix-set P\nend-set"}},
      .LargeCommunitySets = {{"LC", "large-community-set LC\n  1:2:3\nend-policy\nend-set   "}}}},
    {"lines inside an object are kept whatever they hold",
     "prefix-set A\n!\n\n prefix-set B\n!! note\nend-set\n",
     {.PrefixSets = {{"A", "prefix-set A\n!\n\n prefix-set B\n!! note\nend-set"}}}},
    {"CRLF line ends: names and end lines are trimmed, the text keeps its bytes",
     "prefix-set P\r\n 10.0.0.0/8\r\nend-set\r\n",
     {.PrefixSets = {{"P", "prefix-set P\r\n 10.0.0.0/8\r\nend-set\r"}}}},
    {"!! comments and ! lines between objects are skipped",
     "!! prefix-set C\n!\ncommunity-set C\n 1:1\nend-set\n",
     {.CommunitySets = {{"C", "community-set C\n 1:1\nend-set"}}}},
    {"only interface stanzas: five empty maps", "interface Gi0\n description x\n!\n", {}},
    {"other RPL kinds are not deployed",
     "extcommunity-set rt RT\n  1:1\nend-set\nrd-set RD\n  1:1\nend-set\n",
     {}},
};

// Each of the five maps is compared on its own, so a failure names the kind that went wrong.
TEST(RPLReadTest, Table) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    const RPLObjects got = parseXRConfig(c.text);
    EXPECT_EQ(got.PrefixSets, c.want.PrefixSets);
    EXPECT_EQ(got.CommunitySets, c.want.CommunitySets);
    EXPECT_EQ(got.LargeCommunitySets, c.want.LargeCommunitySets);
    EXPECT_EQ(got.ASPathSets, c.want.ASPathSets);
    EXPECT_EQ(got.RoutePolicies, c.want.RoutePolicies);
  }
}

// Maps are passed out of name order (PS-B before PS-A), and the body lists them sorted. The four
// set kinds nest under one sets element in the fixed order prefix, community, large-community,
// as-path, and route-policies follows. Each kind uses its own text element name, such as
// rplas-path-set and large-community-set-as-text.
TEST(RoutingPolicyRenderTest, OneOfEachKindInNameOrder) {
  const RPLMap prefixSets = {{"PS-B", "prefix-set PS-B\n  10.2.0.0/16\nend-set"},
                             {"PS-A", "prefix-set PS-A\n  10.1.0.0/16 le 24\nend-set"}};
  const RPLMap communitySets = {{"CS-1", "community-set CS-1\n  65000:100\nend-set"}};
  const RPLMap largeSets = {{"LC-1", "large-community-set LC-1\n  65000:1:1\nend-set"}};
  const RPLMap asPathSets = {{"AP-1", "as-path-set AP-1\n  ios-regex '^65001_'\nend-set"}};
  const RPLMap policies = {
      {"RP-IN",
       "route-policy RP-IN\n  if destination in PS-A then\n    pass\n  endif\nend-policy"}};
  const std::string body =
      buildRoutingPolicyXML(prefixSets, communitySets, largeSets, asPathSets, policies);
  EXPECT_EQ(body,
            "<routing-policy xmlns=\"http://cisco.com/ns/yang/"
            "Cisco-IOS-XR-policy-repository-cfg\"><sets><prefix-sets><prefix-set>"
            "<set-name>PS-A</set-name><rpl-prefix-set>prefix-set PS-A\n  10.1.0.0/16 le 24\n"
            "end-set</rpl-prefix-set></prefix-set><prefix-set><set-name>PS-B</set-name>"
            "<rpl-prefix-set>prefix-set PS-B\n  10.2.0.0/16\nend-set</rpl-prefix-set>"
            "</prefix-set></prefix-sets><community-sets><community-set><set-name>CS-1</set-name>"
            "<rpl-community-set>community-set CS-1\n  65000:100\nend-set</rpl-community-set>"
            "</community-set></community-sets><large-community-sets><large-community-set>"
            "<set-name>LC-1</set-name><large-community-set-as-text>large-community-set LC-1\n"
            "  65000:1:1\nend-set</large-community-set-as-text></large-community-set>"
            "</large-community-sets><as-path-sets><as-path-set><set-name>AP-1</set-name>"
            "<rplas-path-set>as-path-set AP-1\n  ios-regex '^65001_'\nend-set</rplas-path-set>"
            "</as-path-set></as-path-sets></sets><route-policies><route-policy>"
            "<route-policy-name>RP-IN</route-policy-name><rpl-route-policy>route-policy RP-IN\n"
            "  if destination in PS-A then\n    pass\n  endif\nend-policy</rpl-route-policy>"
            "</route-policy></route-policies></routing-policy>");
  // An empty string from CheckXRBody means the body passed every check.
  EXPECT_EQ(testutil::CheckXRBody(body, "routing-policy", kPolicyNS), "");
}

// With no sets at all the sets wrapper is omitted entirely, and route-policies sits directly under
// the root.
TEST(RoutingPolicyRenderTest, OnlyRoutePolicies) {
  const std::string body =
      buildRoutingPolicyXML({}, {}, {}, {},
                            {{"RP-B", "route-policy RP-B\n  drop\nend-policy"},
                             {"RP-A", "route-policy RP-A\n  pass\nend-policy"}});
  EXPECT_EQ(body,
            "<routing-policy xmlns=\"http://cisco.com/ns/yang/"
            "Cisco-IOS-XR-policy-repository-cfg\"><route-policies><route-policy>"
            "<route-policy-name>RP-A</route-policy-name><rpl-route-policy>route-policy RP-A\n"
            "  pass\nend-policy</rpl-route-policy></route-policy><route-policy>"
            "<route-policy-name>RP-B</route-policy-name><rpl-route-policy>route-policy RP-B\n"
            "  drop\nend-policy</rpl-route-policy></route-policy></route-policies>"
            "</routing-policy>");
  EXPECT_EQ(testutil::CheckXRBody(body, "routing-policy", kPolicyNS), "");
}

// Both the set name and the RPL text are XML-escaped. The quotes, $, | and brackets in the regex
// lines are left as they are.
TEST(RoutingPolicyRenderTest, OnlyAnASPathSetWithCharactersToEscape) {
  const std::string body = buildRoutingPolicyXML(
      {}, {}, {},
      {{"AP<&>",
        "as-path-set AP<&>\n  # peers < 10 & lab\n  ios-regex '^(65001|65002)_[0-9]+$',\n"
        "  ios-regex \"_65003$\"\nend-set"}},
      {});
  EXPECT_EQ(body,
            "<routing-policy xmlns=\"http://cisco.com/ns/yang/"
            "Cisco-IOS-XR-policy-repository-cfg\"><sets><as-path-sets><as-path-set>"
            "<set-name>AP&lt;&amp;&gt;</set-name><rplas-path-set>as-path-set AP&lt;&amp;&gt;\n"
            "  # peers &lt; 10 &amp; lab\n  ios-regex '^(65001|65002)_[0-9]+$',\n"
            "  ios-regex \"_65003$\"\nend-set</rplas-path-set></as-path-set></as-path-sets>"
            "</sets></routing-policy>");
  EXPECT_EQ(testutil::CheckXRBody(body, "routing-policy", kPolicyNS), "");
}

TEST(RoutingPolicyRenderTest, FiveEmptyMapsGiveNothing) {
  // All five maps empty gives an empty string rather than an empty root element;
  // RenderArtifactTest relies on this to mean that nothing is sent.
  EXPECT_EQ(buildRoutingPolicyXML({}, {}, {}, {}, {}), "");
}

// An artifact holding one object of each RPL kind, an addressed loopback, a shut-down interface
// with nothing else, one static route and a BGP process with two neighbours, one of them binding
// RP-IN. The hostname line is carried by no body.
constexpr char kFullArtifact[] = R"(hostname r1
prefix-set PS-A
  10.1.0.0/16 le 24
end-set
!
community-set CS-1
  65000:100
end-set
!
large-community-set LC-1
  65000:1:1
end-set
!
as-path-set AP-1
  ios-regex '^65001_'
end-set
!
route-policy RP-IN
  if destination in PS-A then
    pass
  endif
end-policy
!
interface Loopback0
 ipv4 address 10.0.0.1 255.255.255.255
!
interface GigabitEthernet0/0/0/0
 shutdown
!
router static
 address-family ipv4 unicast
  0.0.0.0/0 Null0
 !
!
router bgp 65000
 neighbor 10.1.1.1
  remote-as 65001
  address-family ipv4 unicast
   route-policy RP-IN in
  !
 !
 neighbor 10.2.2.2
  remote-as 65002
 !
!
)";

// Each body must equal the output of its own parse and build pair on the same text and pass the
// checker under its namespace. The counts report what was sent: one object per kind, one
// interface, ASN 65000 and two neighbours.
TEST(RenderArtifactTest, FourBodiesInDeployOrderWithTheirNumbers) {
  const RenderedArtifact r = renderXRArtifact(kFullArtifact);
  const RPLObjects rpl = parseXRConfig(kFullArtifact);
  EXPECT_EQ(r.RoutingPolicy,
            buildRoutingPolicyXML(rpl.PrefixSets, rpl.CommunitySets, rpl.LargeCommunitySets,
                                  rpl.ASPathSets, rpl.RoutePolicies));
  EXPECT_EQ(r.Static, buildXRStaticXML(parseXRStaticSection(kFullArtifact)));
  EXPECT_EQ(r.Interfaces, buildXRInterfaceXML(parseXRInterfaceStanzas(kFullArtifact)));
  EXPECT_EQ(r.BGP, buildXRBGPXML(parseXRBGPSection(kFullArtifact)));
  EXPECT_EQ(testutil::CheckXRBody(r.RoutingPolicy, "routing-policy", kPolicyNS), "");
  EXPECT_EQ(testutil::CheckXRBody(r.Static, "router-static", "Cisco-IOS-XR-ip-static-cfg"), "");
  EXPECT_EQ(
      testutil::CheckXRBody(r.Interfaces, "interface-configurations", "Cisco-IOS-XR-ifmgr-cfg"),
      "");
  EXPECT_EQ(testutil::CheckXRBody(r.BGP, "bgp", "Cisco-IOS-XR-ipv4-bgp-cfg"), "");
  EXPECT_EQ(r.PrefixSets, 1u);
  EXPECT_EQ(r.CommunitySets, 1u);
  EXPECT_EQ(r.LargeCommunitySets, 1u);
  EXPECT_EQ(r.ASPathSets, 1u);
  EXPECT_EQ(r.RoutePolicies, 1u);
  EXPECT_EQ(r.InterfacesSent, 1u);  // the shut-down stanza sets nothing deployable
  EXPECT_EQ(r.ASN, 65000);
  EXPECT_EQ(r.Neighbors, 2u);
}

// Empty input, a lone newline, and interfaces carrying only shutdown, mtu, a prefix-length address
// or an address plus a secondary all leave all four bodies empty. Every counter is zero and ASN is
// 0.
TEST(RenderArtifactTest, NothingDeployableGivesFourEmptyBodies) {
  for (const char* text : {"", "\n",
                           "interface Gi0/0/0/0\n shutdown\n mtu 9000\n!\n"
                           "interface Gi0/0/0/1\n ipv4 address 10.0.0.1/24\n"
                           " ipv4 address 10.0.1.1 255.255.255.0 secondary\n!\n"}) {
    SCOPED_TRACE(text);
    const RenderedArtifact r = renderXRArtifact(text);
    EXPECT_EQ(r.RoutingPolicy, "");
    EXPECT_EQ(r.Static, "");
    EXPECT_EQ(r.Interfaces, "");
    EXPECT_EQ(r.BGP, "");
    EXPECT_EQ(r.PrefixSets + r.CommunitySets + r.LargeCommunitySets + r.ASPathSets +
                  r.RoutePolicies + r.InterfacesSent + r.Neighbors,
              0u);
    EXPECT_EQ(r.ASN, 0);
  }
}

// Undeployed lists, in input order, each trimmed line that no body carries. Comments, !
// separators, end and blank lines are never listed. A section that sends something keeps its
// header and the lines it uses off the list, while a section that sends nothing lists its header
// too. The lines of an object replaced by a later one with the same name are listed, and a CR
// before LF is dropped from the listed text.
TEST(RenderArtifactTest, LinesNoBodyCarriesAreListed) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    Lines undeployed;
  } cases[] = {
      {"the full artifact: its host name and the stanza that sets nothing",
       kFullArtifact,
       {"hostname r1", "interface GigabitEthernet0/0/0/0", "shutdown"}},
      {"neighbour settings, a vrf, a whole ospf block",
       "router bgp 65000\n"
       " bgp router-id 10.0.0.1\n"
       " neighbor 10.1.1.1\n"
       "  remote-as 65001\n"
       "  password clear s3cr3t-value\n"
       "  update-source Loopback0\n"
       "  description core\n"
       " !\n"
       " vrf CUST\n"
       "  rd 65000:1\n"
       " !\n"
       "!\n"
       "router ospf 1\n"
       " area 0\n"
       "  interface Loopback0\n"
       " !\n"
       "!\n"
       "end\n",
       {"password clear s3cr3t-value", "update-source Loopback0", "vrf CUST", "rd 65000:1",
        "router ospf 1", "area 0", "interface Loopback0"}},
      {"comments, separators, end and blank lines", "! a comment\n!!\n!\nend\n\n  \t\n", {}},
      {"a bgp section with nothing to send",
       "router bgp 65000\n bgp router-id 10.0.0.1\n!\n",
       {"router bgp 65000", "bgp router-id 10.0.0.1"}},
      {"an object replaced by a later one of its name",
       "route-policy RP-A\n  drop\nend-policy\nroute-policy RP-A\n  pass\nend-policy\n",
       {"route-policy RP-A", "drop", "end-policy"}},
      {"a route without a next hop, a secondary address",
       "router static\n address-family ipv4 unicast\n  10.0.0.0/8\n!\n"
       "interface Gi0/0/0/1\n description edge\n ipv4 address 10.0.0.1 255.255.255.0\n"
       " ipv4 address 10.0.1.1 255.255.255.0 secondary\n!\n",
       {"router static", "address-family ipv4 unicast", "10.0.0.0/8",
        "ipv4 address 10.0.1.1 255.255.255.0 secondary"}},
      {"carriage returns",
       "prefix-set P\r\n  10.0.0.0/8\r\nend-set\r\nhostname r1\r\n!\r\nend\r\n",
       {"hostname r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedArtifact r = renderXRArtifact(c.text);
    Lines got;
    for (const auto& l : r.Undeployed) got.emplace_back(l.Text);
    EXPECT_EQ(got, c.undeployed);
  }
  const RenderedArtifact bgp = renderXRArtifact(cases[1].text);
  ASSERT_FALSE(bgp.Undeployed.empty());
  EXPECT_EQ(bgp.Undeployed[0].Line, 5u);
  EXPECT_EQ(bgp.Undeployed.back().Line, 15u);
}

// A control byte in a policy name, a NUL in an interface description, and a control byte plus a
// truncated byte in a neighbour description each become one U+FFFD. The printable characters
// around them stay, and all three bodies still pass the checker.
TEST(RenderArtifactTest, BytesXMLCannotCarryBecomeReplacementCharacters) {
  using namespace std::string_view_literals;
  const auto text =
      "route-policy RP\x01\n  # \xff\n  pass\nend-policy\ninterface Gi0\n description a\0b\n"
      "router bgp 1\n neighbor 10.1.1.1\n  description \x1b[0m\xC3\n"sv;
  const RenderedArtifact r = renderXRArtifact(text);
  EXPECT_NE(r.RoutingPolicy.find("<route-policy-name>RP\xEF\xBF\xBD</route-policy-name>"),
            std::string::npos);
  EXPECT_NE(r.Interfaces.find("<description>a\xEF\xBF\xBD"
                              "b</description>"),
            std::string::npos);
  EXPECT_NE(r.BGP.find("<description>\xEF\xBF\xBD[0m\xEF\xBF\xBD</description>"),
            std::string::npos);
  EXPECT_EQ(testutil::CheckXRBody(r.RoutingPolicy, "routing-policy", kPolicyNS), "");
  EXPECT_EQ(
      testutil::CheckXRBody(r.Interfaces, "interface-configurations", "Cisco-IOS-XR-ifmgr-cfg"),
      "");
  EXPECT_EQ(testutil::CheckXRBody(r.BGP, "bgp", "Cisco-IOS-XR-ipv4-bgp-cfg"), "");
}

// The checker the tests and the fuzz target rely on must itself tell a bad body from a good one.
TEST(BodyCheckTest, TellsBadBodiesApart) {
  // The first body shows what the checker must accept: an empty element pair, a self-closing
  // element and escaped entities in text. Each entry of bad breaks exactly one rule, and an empty
  // input must also fail.
  constexpr char kNS[] = "Cisco-IOS-XR-ipv4-bgp-cfg";
  const std::string open = "<bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-cfg\">";
  EXPECT_EQ(testutil::CheckXRBody(open + "<global></global><enable/>a&amp;b&lt;</bgp>", "bgp", kNS),
            "");
  const std::string bad[] = {
      open + "<global>a&b</global></bgp>",                    // unescaped ampersand
      open + "<global>a>b</global></bgp>",                    // unescaped >
      open + "<global>a<b</global></bgp>",                    // unescaped <
      open + "<global><neighbor-x/></global></bgp>",          // element no body uses
      open + std::string("<global>a\0b</global></bgp>", 26),  // NUL
      open + "</bgp><bgp/>",                                  // two roots
      "<bgp xmlns=\"urn:x\"></bgp>",                          // wrong namespace
      "<router-static xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-cfg\"/>",
      "",
  };
  // The root name and namespace are always bgp here, so the router-static entry fails on its root
  // even though its namespace is right.
  for (const auto& b : bad) EXPECT_NE(testutil::CheckXRBody(b, "bgp", kNS), "") << b;
}

// ---- text functions of the operations ----

TEST(TextFunctionsTest, SplitAndExtract) {
  // Two siblings give two blocks; a nested same-named element ends the block early.
  EXPECT_EQ(splitXMLBlocks("<a>1</a><a x=\"y\">2</a>", "a"),
            (std::vector<std::string_view>{"<a>1</a>", "<a x=\"y\">2</a>"}));
  // Matching stops at the first closing tag with no depth counting, so a nested element of the
  // same name ends its parent's block early.
  EXPECT_EQ(splitXMLBlocks("<a><a>1</a>2</a>", "a"),
            (std::vector<std::string_view>{"<a><a>1</a>"}));
  // An opening tag whose name only begins with the requested name, such as prefixes for prefix,
  // still starts a block.
  EXPECT_EQ(splitXMLBlocks("<prefixes><prefix-length>8</prefix-length></prefix>", "prefix"),
            (std::vector<std::string_view>{"<prefixes><prefix-length>8</prefix-length></prefix>"}));
  // An opening tag with no closing tag yields no block.
  EXPECT_TRUE(splitXMLBlocks("<a>1", "a").empty());
  // extractXMLValue returns the raw text between the tags: untrimmed, with entities left encoded.
  EXPECT_EQ(extractXMLValue("<a> 1 </a>", "a"), " 1 ");
  // Only the bare tag form is matched, so an element that has attributes gives an empty result.
  EXPECT_EQ(extractXMLValue("<a x=\"1\">v</a>", "a"), "");
  // A self-closing element is skipped, and the next element of that name supplies the value.
  EXPECT_EQ(extractXMLValue("<a/><a>v</a>", "a"), "v");
  EXPECT_EQ(extractXMLValue("<a>&lt;</a>", "a"), "&lt;");
  EXPECT_EQ(extractXMLValue("<a>v", "a"), "");
  // Matches do not overlap: in aaaa the aa pattern is found at offsets 0 and 2 only. An empty
  // pattern counts zero instead of looping.
  EXPECT_EQ(countOccurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(countOccurrences("abc", ""), 0u);
}

// trimRPCError returns the trimmed text of a bare error-message element. Otherwise it returns its
// input, cut to its first 200 bytes plus an ellipsis when longer than 200; exactly 200 bytes pass
// unchanged.
TEST(TextFunctionsTest, TrimRPCError) {
  EXPECT_EQ(trimRPCError("<rpc-error><error-message>\n  bad thing \n</error-message></rpc-error>"),
            "bad thing");
  const std::string attr = "<error-message xml:lang=\"en\">bad</error-message>";
  // An error-message tag with attributes is not matched, so the whole input comes back.
  EXPECT_EQ(trimRPCError(attr), attr);
  const std::string longer = attr + std::string(300, 'x');
  EXPECT_EQ(trimRPCError(longer), longer.substr(0, 200) + "\u2026");
  EXPECT_EQ(trimRPCError(std::string(200, 'y')), std::string(200, 'y'));
}

// ---- BGP neighbours of the operational model ----

TEST(BGPNeighborsTest, Table) {
  // The second neighbour has no address and is expected to be dropped, so four neighbour elements
  // give three results. The first neighbour's two af-data blocks are summed, and a non-numeric
  // counter such as x adds 0.
  const std::string reply =
      "<bgp><instances><instance><instance-active><default-vrf><neighbors>"
      "<neighbor><neighbor-address> 10.0.0.1 </neighbor-address><remote-as>65000.10</remote-as>"
      "<connection-state> bgp-st-estab </connection-state>"
      "<connection-established-time>3661</connection-established-time>"
      "<af-data><prefixes-accepted>3</prefixes-accepted><prefixes-advertised>x</"
      "prefixes-advertised></af-data>"
      "<af-data><prefixes-accepted>4</prefixes-accepted><prefixes-advertised>2</"
      "prefixes-advertised></af-data>"
      "</neighbor>"
      "<neighbor><remote-as>1</remote-as></neighbor>"
      "<neighbor><neighbor-address>10.0.0.2</neighbor-address><connection-state>BGP-ST-IDLE"
      "</connection-state></neighbor>"
      "</neighbors></default-vrf>"
      "<vrfs><vrf><vrf-name> V1 </vrf-name><neighbors><neighbor><neighbor-address>10.9.0.1"
      "</neighbor-address><connection-state>bgp-st-openconfirm</connection-state>"
      "<connection-established-time>-5</connection-established-time></neighbor></neighbors></vrf>"
      "</vrfs></instance-active></instance></instances></bgp>";
  // Results appear in document order, default VRF first and then each VRF, with addresses and VRF
  // names trimmed.
  const auto n = parseIOSXRBGPNeighbors(reply);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].PeerIP, "10.0.0.1");
  EXPECT_EQ(n[0].ASN, "4259840010");  // asdot, as every other driver reports it: plain
  EXPECT_EQ(n[0].State, "Established");
  EXPECT_EQ(n[0].ReceivedPrefixes, 7);
  EXPECT_EQ(n[0].AdvertisedPrefixes, 2);
  // 3661 seconds is 1 hour, 1 minute and 1 second.
  EXPECT_EQ(n[0].Uptime, "1h1m1s");
  EXPECT_EQ(n[0].UptimeSeconds, 3661);
  EXPECT_EQ(n[0].VRF, "");
  // A state spelled in another case is not recognised and is reported unchanged.
  EXPECT_EQ(n[1].State, "BGP-ST-IDLE");
  EXPECT_EQ(n[1].Uptime, "");
  EXPECT_EQ(n[1].UptimeSeconds, 0);
  EXPECT_EQ(n[2].VRF, "V1");
  EXPECT_EQ(n[2].State, "OpenConfirm");
  // A negative established time is kept as seconds but gives no uptime text.
  EXPECT_EQ(n[2].UptimeSeconds, -5);
  EXPECT_EQ(n[2].Uptime, "");
  EXPECT_TRUE(parseIOSXRBGPNeighbors("<data/>").empty());
}

// Each neighbour of the operational model carries its own vrf-name leaf, in the default VRF too;
// the same address may peer in both.
TEST(BGPNeighborsTest, EverySessionKeepsItsInstance) {
  // Builds one neighbour element carrying its own vrf-name leaf, so the default VRF's neighbours
  // also say default.
  auto nb = [](std::string_view addr, std::string_view vrf, std::string_view as) {
    return fmt::format(
        "<neighbor><neighbor-address>{}</neighbor-address><vrf-name>{}</vrf-name>"
        "<remote-as>{}</remote-as><connection-state>bgp-st-estab</connection-state></neighbor>",
        addr, vrf, as);
  };
  const std::string reply =
      "<data><bgp><instances><instance><instance-name>default</instance-name><instance-active>"
      "<default-vrf><neighbors>" +
      nb("10.0.0.1", "default", "65010") + nb("10.0.0.2", "default", "65020") +
      "</neighbors></default-vrf><vrfs><vrf><vrf-name>CUST</vrf-name><neighbors>" +
      nb("10.0.0.1", "CUST", "65099") +
      "</neighbors></vrf><vrf><vrf-name>EMPTY</vrf-name><neighbors/></vrf></vrfs>"
      "</instance-active></instance></instances></bgp></data>";
  const auto n = parseIOSXRBGPNeighbors(reply);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& r : n) got.emplace_back(r.VRF, r.PeerIP, r.ASN);
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"", "10.0.0.1", "65010"}, {"", "10.0.0.2", "65020"}, {"CUST", "10.0.0.1", "65099"}};
  EXPECT_EQ(got, want);
}

TEST(BGPNeighborsTest, PrefixSumsHoldAtTheLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Builds one default-VRF neighbour with one af-data block per pair of accepted and advertised
  // counters, so the sums can be checked.
  auto neighbour = [](std::vector<std::pair<std::string, std::string>> families) {
    std::string s = "<default-vrf><neighbor><neighbor-address>10.0.0.1</neighbor-address>";
    for (const auto& [accepted, advertised] : families) {
      s += "<af-data><prefixes-accepted>" + accepted + "</prefixes-accepted><prefixes-advertised>" +
           advertised + "</prefixes-advertised></af-data>";
    }
    return s + "</neighbor></default-vrf>";
  };
  const std::string max = std::to_string(kMax);
  struct Case {
    const char* name;
    std::string reply;
    int64_t received, advertised;
  };
  // Sums saturate in both directions. kMax plus kMax stays kMax. An overflowing string reads as
  // kMax and adding 5 keeps it there. kMin plus -1 stays kMin, and -1 plus -9223372036854775807
  // lands exactly on kMin. In the last row 9223372036854775806 plus 1 reaches kMax exactly, and 7
  // plus 8 is 15.
  const Case cases[] = {
      {"two saturated families", neighbour({{max, max}, {max, "1"}}), kMax, kMax},
      {"beyond the range reads as the limit",
       neighbour({{"99999999999999999999", "0"}, {"5", "0"}}), kMax, 0},
      {"negative counters hold at the lower limit",
       neighbour({{"-9223372036854775808", "-1"}, {"-1", "-9223372036854775807"}}), kMin, kMin},
      {"one below the limit", neighbour({{"9223372036854775806", "7"}, {"1", "8"}}), kMax, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = parseIOSXRBGPNeighbors(c.reply);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].ReceivedPrefixes, c.received);
    EXPECT_EQ(n[0].AdvertisedPrefixes, c.advertised);
  }
}

// normalizeXRBGPState trims the value and maps only the six exact lowercase bgp-st codes to their
// FSM names; anything else, including an empty string, is returned unchanged.
TEST(BGPNeighborsTest, StatesAndUptimes) {
  struct S {
    std::string in, want;
  } states[] = {{"bgp-st-idle", "Idle"},
                {"bgp-st-connect", "Connect"},
                {"bgp-st-active", "Active"},
                {"bgp-st-opensent", "OpenSent"},
                {"bgp-st-openconfirm", "OpenConfirm"},
                {"\tbgp-st-estab\n", "Established"},
                {"bgp-st-Estab", "bgp-st-Estab"},
                {"", ""}};
  for (const auto& s : states) EXPECT_EQ(normalizeXRBGPState(s.in), s.want) << s.in;
  struct U {
    int64_t in;
    std::string want;
  } uptimes[] = {{0, ""},      {-1, ""},         {59, "59s"},
                 {61, "1m1s"}, {3600, "1h0m0s"}, {90061, "25h1m1s"}};
  for (const auto& u : uptimes) EXPECT_EQ(xrUptime(u.in), u.want) << u.in;
}

}  // namespace
}  // namespace nimbrook::iosxr
