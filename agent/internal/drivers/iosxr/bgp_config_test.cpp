/*
 * Checks the BGP reader and renderer both end to end and piece by piece. A golden IOS XR artifact
 * must parse and render to an exact XML string. Hand-built models pin the family ordering,
 * escaping and empty-body rules. A table of text cases compares each parsed model with the
 * expected one through the defaulted operator==, and also runs every non-empty rendering through
 * CheckXRBody. PrintTo gives gtest a one-line dump of xrBGPConfig, so a failed comparison shows
 * both models readably.
 */
#include "internal/drivers/iosxr/bgp_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/iosxr_render/body_check.h"

namespace nimbrook::iosxr {

// Readable failures: the model printed on one line.
void PrintTo(const xrBGPConfig& c, std::ostream* os) {
  *os << "{asn " << c.ASN << " rid '" << c.RouterID << "' afs [";
  // Global families print in list order, so a reordering or a duplicate is visible.
  for (const auto& f : c.GlobalAFs) *os << f << ' ';
  *os << "] nets [";
  // Networks print as family:prefix/len, so a lost family or length shows at a glance.
  for (const auto& n : c.Networks) *os << n.Family << ':' << n.Prefix << '/' << n.PrefixLen << ' ';
  *os << "] aggs [";
  for (const auto& a : c.Aggregates) {
    *os << a.Family << ':' << a.Prefix << '/' << a.PrefixLen << (a.AsSet ? " as-set" : "")
        << (a.SummaryOnly ? " summary-only" : "") << ' ';
  }
  *os << "] nbrs [";
  // Each neighbour lists its families with policies and max prefix as limit/percent; 1000/0 marks
  // a percentage that was not given.
  for (const auto& n : c.Neighbors) {
    *os << n.Address << " as " << n.RemoteAS << " '" << n.Description << "' {";
    for (const auto& af : n.AFs) {
      *os << af.Family << " in '" << af.PolicyIn << "' out '" << af.PolicyOut << "' max "
          << af.MaxPrefix << '/' << af.MaxPfxPct << (af.DiscardXtra ? " discard" : "") << "; ";
    }
    *os << "} ";
  }
  *os << "] rpki [";
  // An unread port prints as ":0".
  for (const auto& s : c.RPKIServer)
    *os << s.Address << ':' << s.Port << " src '" << s.SourceInterface << "' ";
  *os << "]}";
}

namespace {

// Root namespace name passed to CheckXRBody together with the root element bgp.
constexpr char kNS[] = "Cisco-IOS-XR-ipv4-bgp-cfg";

// IOS XR writes rpki server stanzas first in the section, before families and neighbours.
constexpr char kArtifact[] = R"(hostname r1
!
router bgp 65000
 bgp router-id 10.0.0.1
 rpki server 10.255.0.10
  bind-source interface Loopback0
  transport tcp port 323
 !
 address-family ipv4 unicast
  network 10.0.0.0/24
  aggregate-address 10.0.0.0/8 as-set summary-only
 !
 neighbor 10.1.1.1
  remote-as 65000
  description core & lab
  address-family ipv4 unicast
   route-policy RP-IN in
   route-policy RP-OUT out
   maximum-prefix 1000
  !
 !
 neighbor 10.2.2.2
  remote-as 65536
  address-family ipv4 unicast
   maximum-prefix 1000 90 discard-extra-paths
  !
  address-family ipv6 unicast
   maximum-prefix 1000 discard-extra-paths
  !
 !
!
)";

// Traced from kArtifact, the global families come before rpki-servers even though the server is
// written first in the text. 65536 becomes as-xx 1 and as-yy 0, and "core & lab" is escaped to
// &amp;. A maximum-prefix without a percentage gets 75, and the hostname line outside router bgp
// leaves no trace.
constexpr char kGolden[] =
    "<bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-cfg\"><instance>"
    "<instance-name>default</instance-name><instance-as><as>0</as><four-byte-as><as>65000</as>"
    "<bgp-running/><default-vrf><global><router-id>10.0.0.1</router-id><global-afs><global-af>"
    "<af-name>ipv4-unicast</af-name><enable/><sourced-networks><sourced-network>"
    "<network-addr>10.0.0.0</network-addr><network-prefix>24</network-prefix></sourced-network>"
    "</sourced-networks><aggregate-addresses><aggregate-address>"
    "<aggregate-addr>10.0.0.0</aggregate-addr><aggregate-prefix>8</aggregate-prefix>"
    "<generate-set-info>true</generate-set-info><summary-only>true</summary-only>"
    "</aggregate-address></aggregate-addresses></global-af></global-afs><rpki-servers>"
    "<rpki-server><server>10.255.0.10</server><bindsrc><bindsrc-type>interface</bindsrc-type>"
    "<bind-src>Loopback0</bind-src></bindsrc><transport><transport>tcp</transport>"
    "<port>323</port></transport><enable/></rpki-server></rpki-servers></global><bgp-entity>"
    "<neighbors><neighbor><neighbor-address>10.1.1.1</neighbor-address><create/><remote-as>"
    "<as-xx>0</as-xx><as-yy>65000</as-yy></remote-as><description>core &amp; lab</description>"
    "<neighbor-afs><neighbor-af><af-name>ipv4-unicast</af-name><activate/><maximum-prefixes>"
    "<prefix-limit>1000</prefix-limit><warning-percentage>75</warning-percentage>"
    "</maximum-prefixes><route-policy-in>RP-IN</route-policy-in>"
    "<route-policy-out>RP-OUT</route-policy-out></neighbor-af></neighbor-afs></neighbor>"
    "<neighbor><neighbor-address>10.2.2.2</neighbor-address><create/><remote-as><as-xx>1</as-xx>"
    "<as-yy>0</as-yy></remote-as><neighbor-afs><neighbor-af><af-name>ipv4-unicast</af-name>"
    "<activate/><maximum-prefixes><prefix-limit>1000</prefix-limit>"
    "<warning-percentage>90</warning-percentage><discard-extra-paths>true</discard-extra-paths>"
    "</maximum-prefixes></neighbor-af><neighbor-af><af-name>ipv6-unicast</af-name><activate/>"
    "<maximum-prefixes><prefix-limit>1000</prefix-limit>"
    "<warning-percentage>75</warning-percentage><discard-extra-paths>true</discard-extra-paths>"
    "</maximum-prefixes></neighbor-af></neighbor-afs></neighbor></neighbors></bgp-entity>"
    "</default-vrf></four-byte-as></instance-as></instance></bgp>";

// Covers the full path from text to model to XML, compares it byte for byte, and expects
// CheckXRBody to return an empty string.
TEST(BGPRenderTest, GoldenDocument) {
  const std::string body = buildXRBGPXML(parseXRBGPSection(kArtifact));
  EXPECT_EQ(body, kGolden);
  EXPECT_EQ(testutil::CheckXRBody(body, "bgp", kNS), "");
}

TEST(BGPRenderTest, ModelBuiltByHand) {
  // Families come from GlobalAFs, then aggregates, then networks; networks precede aggregates
  // inside a family; servers and neighbours without an address write nothing.
  xrBGPConfig c{.ASN = 4200000000, .RouterID = "a<b"};
  // ipv6-unicast comes first only because it is in GlobalAFs; ipv4-unicast enters the list through
  // the aggregate.
  c.GlobalAFs = {"ipv6-unicast"};
  c.Aggregates = {{.Family = "ipv4-unicast", .Prefix = "10.0.0.0", .PrefixLen = 8}};
  // The ipv4 network is written before the ipv4 aggregate even though Aggregates is filled first.
  c.Networks = {{.Family = "ipv4-unicast", .Prefix = "10.1.0.0", .PrefixLen = 16},
                {.Family = "ipv6-unicast", .Prefix = "2001:db8::", .PrefixLen = 32}};
  // The empty-address server is skipped. The other server has no port or interface, so its
  // transport holds only tcp.
  c.RPKIServer = {{.Address = ""}, {.Address = "10.9.9.9"}};
  // The family name is not checked against known families and comes out escaped as x&amp;y;
  // RemoteAS 0 writes no remote-as.
  c.Neighbors = {{.Address = ""}, {.Address = "10.3.3.3", .AFs = {{.Family = "x&y"}}}};
  const std::string body = buildXRBGPXML(c);
  EXPECT_EQ(body,
            "<bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-cfg\"><instance>"
            "<instance-name>default</instance-name><instance-as><as>0</as><four-byte-as>"
            "<as>4200000000</as><bgp-running/><default-vrf><global><router-id>a&lt;b</router-id>"
            "<global-afs><global-af><af-name>ipv6-unicast</af-name><enable/><sourced-networks>"
            "<sourced-network><network-addr>2001:db8::</network-addr>"
            "<network-prefix>32</network-prefix></sourced-network></sourced-networks>"
            "</global-af><global-af><af-name>ipv4-unicast</af-name><enable/><sourced-networks>"
            "<sourced-network><network-addr>10.1.0.0</network-addr>"
            "<network-prefix>16</network-prefix></sourced-network></sourced-networks>"
            "<aggregate-addresses><aggregate-address><aggregate-addr>10.0.0.0</aggregate-addr>"
            "<aggregate-prefix>8</aggregate-prefix></aggregate-address></aggregate-addresses>"
            "</global-af></global-afs><rpki-servers><rpki-server><server>10.9.9.9</server>"
            "<transport><transport>tcp</transport></transport><enable/></rpki-server>"
            "</rpki-servers></global><bgp-entity><neighbors><neighbor>"
            "<neighbor-address>10.3.3.3</neighbor-address><create/><neighbor-afs><neighbor-af>"
            "<af-name>x&amp;y</af-name><activate/></neighbor-af></neighbor-afs></neighbor>"
            "</neighbors></bgp-entity></default-vrf></four-byte-as></instance-as></instance>"
            "</bgp>");
  EXPECT_EQ(testutil::CheckXRBody(body, "bgp", kNS), "");
}

TEST(BGPRenderTest, NothingToConfigureIsEmpty) {
  // A router id and a global family alone are not enough for a body.
  xrBGPConfig c{.ASN = 65000, .RouterID = "10.0.0.1", .GlobalAFs = {"ipv4-unicast"}};
  EXPECT_EQ(buildXRBGPXML(c), "");
  // ASN 0 suppresses output even with a neighbour present.
  c.ASN = 0;
  c.Neighbors = {{.Address = "10.1.1.1"}};
  EXPECT_EQ(buildXRBGPXML(c), "");
  c.ASN = 1;
  EXPECT_NE(buildXRBGPXML(c), "");
  // With the neighbours cleared, one RPKI server with ASN 1 is still enough for a body.
  c.Neighbors.clear();
  c.RPKIServer = {{.Address = "10.9.9.9"}};
  EXPECT_NE(buildXRBGPXML(c), "");
}

// Each artifact text is escaped wherever it lands: the router id, the description and both policy
// names. The unclosed neighbour and family are kept by the final closeAll.
TEST(BGPRenderTest, EscapesEveryArtifactText) {
  const std::string body = buildXRBGPXML(parseXRBGPSection(
      "router bgp 1\n bgp router-id <id>\n neighbor 10.1.1.1\n  description a<b>&c\n"
      "  address-family ipv4 unicast\n   route-policy P&<Q> in\n   route-policy R>S out\n"));
  // The trailing << body prints the whole document if the first check fails.
  EXPECT_NE(body.find("<router-id>&lt;id&gt;</router-id>"), std::string::npos) << body;
  EXPECT_NE(body.find("<description>a&lt;b&gt;&amp;c</description>"), std::string::npos);
  EXPECT_NE(body.find("<route-policy-in>P&amp;&lt;Q&gt;</route-policy-in>"), std::string::npos);
  EXPECT_NE(body.find("<route-policy-out>R&gt;S</route-policy-out>"), std::string::npos);
  EXPECT_EQ(testutil::CheckXRBody(body, "bgp", kNS), "");
}

// atoiSafe accepts a sign and surrounding spaces but no trailing text. splitPrefix splits at the
// first slash only, so "/24" keeps the length with an empty address.
TEST(BGPNumbersTest, AtoiSplitPrefixAndASHalves) {
  EXPECT_EQ(atoiSafe(" 42 "), 42);
  EXPECT_EQ(atoiSafe("-7"), -7);
  EXPECT_EQ(atoiSafe("+7"), 7);
  // Trailing text makes the whole value 0, unlike the reader's scanInt, which the table shows
  // reading "65001 extra" as 65001.
  EXPECT_EQ(atoiSafe("7x"), 0);
  EXPECT_EQ(atoiSafe(""), 0);
  EXPECT_EQ(atoiSafe("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(atoiSafe("9223372036854775808"), 0);  // out of range is not a number
  EXPECT_EQ(splitPrefix("10.0.0.0/24"), (std::pair<std::string_view, int64_t>{"10.0.0.0", 24}));
  EXPECT_EQ(splitPrefix("a/b/24"), (std::pair<std::string_view, int64_t>{"a", 0}));
  EXPECT_EQ(splitPrefix("10.0.0.0"), (std::pair<std::string_view, int64_t>{"", 0}));
  EXPECT_EQ(splitPrefix("/24"), (std::pair<std::string_view, int64_t>{"", 24}));
  // 65536 is the first value with a non-zero high half; 4294967295 fills both halves.
  EXPECT_EQ(asXXYY(65000), (std::pair<int64_t, int64_t>{0, 65000}));
  EXPECT_EQ(asXXYY(65536), (std::pair<int64_t, int64_t>{1, 0}));
  EXPECT_EQ(asXXYY(4294967295), (std::pair<int64_t, int64_t>{65535, 65535}));
}

// Pairs one input text with the complete model it must parse to; name goes to SCOPED_TRACE.
struct ReadCase {
  const char* name;
  const char* text;
  xrBGPConfig want;
};

// Builds a neighbour with no description; RemoteAS 0 means no remote-as value was read.
xrNeighbor nbr(const char* addr, int64_t as, std::vector<xrNeighborAF> afs = {}) {
  return {.Address = addr, .RemoteAS = as, .AFs = std::move(afs)};
}

const ReadCase kReadCases[] = {
    {"no router bgp line: neighbours elsewhere are not read",
     "neighbor 10.1.1.1\n remote-as 1\n!\n",
     {}},
    {"near miss: with the router bgp line they are",
     "router bgp 65000\nneighbor 10.1.1.1\n remote-as 1\n!\n",
     {.ASN = 65000, .Neighbors = {nbr("10.1.1.1", 1)}}},
    {"router id and a global family alone",
     "router bgp 65000\n bgp router-id 10.0.0.1\n address-family ipv4 unicast\n",
     {.ASN = 65000, .RouterID = "10.0.0.1", .GlobalAFs = {"ipv4-unicast"}}},
    {"scans read the number and ignore what follows; a failed scan keeps the field",
     "router bgp 65000.10\nrouter bgp x\n neighbor 10.1.1.1\n  remote-as 65001 extra\n"
     "  remote-as none\n rpki server 10.9.9.9\n  transport tcp port 323\n"
     "  transport tcp port tcp\n",
     {.ASN = 65000,
      .Neighbors = {nbr("10.1.1.1", 65001)},
      .RPKIServer = {{.Address = "10.9.9.9", .Port = 323}}}},
    {"a number beyond 64 bits never overflows: the field keeps its value",
     "router bgp 65000\nrouter bgp 99999999999999999999\n neighbor 10.1.1.1\n"
     "  remote-as 18446744073709551617\n",
     {.ASN = 65000, .Neighbors = {nbr("10.1.1.1", 0)}}},
    {"route-policy needs three words ending in or out",
     "router bgp 1\n neighbor 10.1.1.1\n  address-family ipv4 unicast\n   route-policy RP-IN\n"
     "   route-policy RP-X inout\n   route-policy RP-OUT out\n",
     {.ASN = 1,
      .Neighbors = {nbr("10.1.1.1", 0, {{.Family = "ipv4-unicast", .PolicyOut = "RP-OUT"}})}}},
    {"near miss: route-policy and maximum-prefix outside a neighbour family are dropped",
     "router bgp 1\n neighbor 10.1.1.1\n  route-policy RP-IN in\n  maximum-prefix 5\n",
     {.ASN = 1, .Neighbors = {nbr("10.1.1.1", 0)}}},
    {"maximum-prefix forms",
     "router bgp 1\n neighbor 10.1.1.1\n  address-family a b\n   maximum-prefix 1000\n  !\n"
     "  address-family c d\n   maximum-prefix 1000 90 discard-extra-paths\n  !\n"
     "  address-family e f\n   maximum-prefix 1000 discard-extra-paths\n",
     {.ASN = 1,
      .Neighbors = {nbr("10.1.1.1", 0,
                        {{.Family = "a-b", .MaxPrefix = 1000},
                         {.Family = "c-d", .MaxPrefix = 1000, .MaxPfxPct = 90, .DiscardXtra = true},
                         {.Family = "e-f", .MaxPrefix = 1000, .DiscardXtra = true}})}}},
    {"family names in hyphen form, a global family opened twice listed once",
     "router bgp 1\n address-family ipv4 unicast\n !\n address-family l2vpn evpn\n !\n"
     " address-family ipv4 unicast\n !\n address-family vpnv4 unicast extra\n",
     {.ASN = 1, .GlobalAFs = {"ipv4-unicast", "l2vpn-evpn", "vpnv4-unicast extra"}}},
    {"networks: a mask form is dropped, a closed global family takes none",
     "router bgp 1\n address-family ipv4 unicast\n  network 10.0.0.0/24\n"
     "  network 10.1.0.0 255.255.255.0\n  network\n !\n neighbor 10.1.1.1\n"
     "  address-family ipv4 unicast\n   network 10.2.0.0/24\n",
     {.ASN = 1,
      .GlobalAFs = {"ipv4-unicast"},
      .Networks = {{.Family = "ipv4-unicast", .Prefix = "10.0.0.0", .PrefixLen = 24}},
      .Neighbors = {nbr("10.1.1.1", 0, {{.Family = "ipv4-unicast"}})}}},
    {"near miss: a global family left open under a neighbour still takes its networks",
     "router bgp 1\n address-family ipv4 unicast\n neighbor 10.1.1.1\n"
     "  address-family ipv4 unicast\n   network 10.2.0.0/24\n",
     {.ASN = 1,
      .GlobalAFs = {"ipv4-unicast"},
      .Networks = {{.Family = "ipv4-unicast", .Prefix = "10.2.0.0", .PrefixLen = 24}},
      .Neighbors = {nbr("10.1.1.1", 0, {{.Family = "ipv4-unicast"}})}}},
    {"aggregates",
     "router bgp 1\n address-family ipv6 unicast\n  aggregate-address 2001:db8::/32 summary-only\n"
     "  aggregate-address 10.0.0.0/8 as-set\n  aggregate-address 10.0.0.0 255.0.0.0\n",
     {.ASN = 1,
      .GlobalAFs = {"ipv6-unicast"},
      .Aggregates =
          {{.Family = "ipv6-unicast", .Prefix = "2001:db8::", .PrefixLen = 32, .SummaryOnly = true},
           {.Family = "ipv6-unicast", .Prefix = "10.0.0.0", .PrefixLen = 8, .AsSet = true}}}},
    {"two neighbours closed by !, an unclosed last family is kept",
     "router bgp 1\n neighbor 10.1.1.1\n  remote-as 2\n  description to a\n"
     "  address-family ipv4 unicast\n  !\n !\n neighbor 10.2.2.2\n"
     "  address-family ipv6 unicast\n neighbor 10.3.3.3\n",
     {.ASN = 1,
      .Neighbors = {{.Address = "10.1.1.1",
                     .RemoteAS = 2,
                     .Description = "to a",
                     .AFs = {{.Family = "ipv4-unicast"}}},
                    nbr("10.2.2.2", 0, {{.Family = "ipv6-unicast"}}),
                    nbr("10.3.3.3", 0)}}},
    {"vrf inside the section: nothing after it is read, what came before stays",
     "router bgp 1\n neighbor 10.1.1.1\n  address-family ipv4 unicast\n vrf CUST\n"
     "  neighbor 10.9.9.9\n  address-family ipv4 unicast\n  !\n !\n neighbor 10.8.8.8\n"
     "router bgp 2\n neighbor 10.7.7.7\n",
     {.ASN = 2, .Neighbors = {nbr("10.1.1.1", 0, {{.Family = "ipv4-unicast"}})}}},
    {"near miss: a vrf line outside the section changes nothing",
     "vrf CUST\n address-family ipv4 unicast\n!\nrouter bgp 1\n neighbor 10.1.1.1\n",
     {.ASN = 1, .Neighbors = {nbr("10.1.1.1", 0)}}},
    {"a ! with nothing open ends the section; router bgp opens it again",
     "router bgp 1\n neighbor 10.1.1.1\n !\n!\nneighbor 10.2.2.2\nrouter bgp 1\n"
     "neighbor 10.3.3.3\n",
     {.ASN = 1, .Neighbors = {nbr("10.1.1.1", 0), nbr("10.3.3.3", 0)}}},
    {"rpki server first: its ! closes only the server, the neighbours are kept",
     "router bgp 1\n rpki server 10.9.9.9\n  preference 1\n  bind-source interface Loopback0\n"
     " !\n neighbor 10.1.1.1\n  remote-as 2\n !\n!\n",
     {.ASN = 1,
      .Neighbors = {nbr("10.1.1.1", 2)},
      .RPKIServer = {{.Address = "10.9.9.9", .SourceInterface = "Loopback0"}}}},
    {"near miss: rpki servers last, closed at the end of the text",
     "router bgp 1\n neighbor 10.1.1.1\n rpki server 10.9.9.9\n  transport tcp port 8282\n"
     " rpki server 10.9.9.8\n",
     {.ASN = 1,
      .Neighbors = {nbr("10.1.1.1", 0)},
      .RPKIServer = {{.Address = "10.9.9.9", .Port = 8282}, {.Address = "10.9.9.8"}}}},
    {"server settings without an open server are skipped",
     "router bgp 1\n transport tcp port 323\n bind-source interface Lo0\n preference 1\n",
     {.ASN = 1}},
    {"!! comments, blank lines, indentation and CRLF read the same",
     "\r\n  router bgp 7\r\n!! comment\r\n\r\n      neighbor 10.1.1.1\r\n"
     "\t remote-as 8\r\n   !! another\r\n   address-family ipv4 unicast\r\n"
     "route-policy A in\r\n   !\r\n  !\r\n!\r\n",
     {.ASN = 7, .Neighbors = {nbr("10.1.1.1", 8, {{.Family = "ipv4-unicast", .PolicyIn = "A"}})}}},
    {"the golden artifact",
     kArtifact,
     {.ASN = 65000,
      .RouterID = "10.0.0.1",
      .GlobalAFs = {"ipv4-unicast"},
      .Aggregates = {{.Family = "ipv4-unicast",
                      .Prefix = "10.0.0.0",
                      .PrefixLen = 8,
                      .SummaryOnly = true,
                      .AsSet = true}},
      .Networks = {{.Family = "ipv4-unicast", .Prefix = "10.0.0.0", .PrefixLen = 24}},
      .Neighbors = {{.Address = "10.1.1.1",
                     .RemoteAS = 65000,
                     .Description = "core & lab",
                     .AFs = {{.Family = "ipv4-unicast",
                              .PolicyIn = "RP-IN",
                              .PolicyOut = "RP-OUT",
                              .MaxPrefix = 1000}}},
                    {.Address = "10.2.2.2",
                     .RemoteAS = 65536,
                     .AFs = {{.Family = "ipv4-unicast",
                              .MaxPrefix = 1000,
                              .MaxPfxPct = 90,
                              .DiscardXtra = true},
                             {.Family = "ipv6-unicast", .MaxPrefix = 1000, .DiscardXtra = true}}}},
      .RPKIServer = {{.Address = "10.255.0.10", .Port = 323, .SourceInterface = "Loopback0"}}}},
};

// Every case is parsed and compared with its full expected model, then rendered. Each body that
// comes out non-empty must also pass CheckXRBody.
TEST(BGPReadTest, Table) {
  for (const auto& c : kReadCases) {
    // Tags any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    // Called without carried, so only the model is compared.
    const xrBGPConfig got = parseXRBGPSection(c.text);
    EXPECT_EQ(got, c.want);
    const std::string body = buildXRBGPXML(got);
    // Cases with ASN 0, or with only a router id and global families, render empty and are not
    // checked further.
    if (!body.empty()) {
      EXPECT_EQ(testutil::CheckXRBody(body, "bgp", kNS), "");
    }
  }
}

// A neighbour outside any router bgp section, and a section with only a router id and a global
// family, both give an empty body rather than a bare envelope.
TEST(BGPReadTest, ShortSectionsRenderEmpty) {
  EXPECT_EQ(buildXRBGPXML(parseXRBGPSection("neighbor 10.1.1.1\n remote-as 1\n")), "");
  EXPECT_EQ(buildXRBGPXML(parseXRBGPSection(
                "router bgp 65000\n bgp router-id 10.0.0.1\n address-family ipv4 unicast\n")),
            "");
}

}  // namespace
}  // namespace nimbrook::iosxr
