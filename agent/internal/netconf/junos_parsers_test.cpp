#include "internal/netconf/junos_parsers.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/netconf/xml_text.h"

// Replies below are synthetic, written from the Junos XML element names.

namespace nimbrook::netconf {
namespace {

using Strings = std::vector<std::string>;

const char kNeighbors[] = R"(<rpc-reply><bgp-information>
<bgp-peer junos:style="detail">
  <peer-address>10.0.0.1+179</peer-address><peer-as>65001</peer-as>
  <peer-state>Established</peer-state><peer-fwd-rti>master</peer-fwd-rti>
  <elapsed-time>1w2d 03:04:05</elapsed-time>
  <bgp-rib><name>inet.0</name><accepted-prefix-count>10</accepted-prefix-count><advertised-prefix-count>3</advertised-prefix-count></bgp-rib>
  <bgp-rib><name>inet6.0</name><accepted-prefix-count>5</accepted-prefix-count><advertised-prefix-count>2</advertised-prefix-count></bgp-rib>
</bgp-peer>
<bgp-peer>
  <peer-address>2001:db8::2</peer-address><peer-as> 65002 </peer-as>
  <peer-state>Active</peer-state><peer-fwd-rti>CUST-A</peer-fwd-rti>
  <elapsed-time junos:seconds="5">5</elapsed-time>
</bgp-peer>
<bgp-peer><peer-address junos:x="1">10.9.9.9</peer-address><peer-state>Idle</peer-state></bgp-peer>
<bgp-peer><peer-address>10.0.0.1</peer-address><peer-state>Connect</peer-state></bgp-peer>
</bgp-information></rpc-reply>)";

TEST(JunosParsersTest, BGPNeighbors) {
  // The attributed address (near miss) is not read; the later block for 10.0.0.1 wins.
  std::map<std::string, std::string> want = {{"10.0.0.1", "Connect"}, {"2001:db8::2", "Active"}};
  EXPECT_EQ(ParseBGPNeighbors(kNeighbors), want);
  EXPECT_TRUE(ParseBGPNeighbors("").empty());
}

TEST(JunosParsersTest, BGPNeighborsFull) {
  auto got = ParseBGPNeighborsFull(kNeighbors);
  ASSERT_EQ(got.size(), 3u);  // duplicates kept, the empty address skipped
  EXPECT_EQ(got[0],
            (BGPNeighborFull{"10.0.0.1", "Established", "65001", 15, 5, "1w2d 03:04:05", ""}));
  // An elapsed-time with attributes is not read; a routing instance is the VRF.
  EXPECT_EQ(got[1], (BGPNeighborFull{"2001:db8::2", "Active", "65002", 0, 0, "", "CUST-A"}));
  EXPECT_EQ(got[2].State, "Connect");
  // The instance that holds the peer, master written as none.
  auto held = ParseBGPNeighborsFull(
      "<bgp-peer><peer-address>10.0.0.1</peer-address><peer-cfg-rti>CUST</peer-cfg-rti>"
      "</bgp-peer><bgp-peer><peer-address>10.0.0.1</peer-address><peer-cfg-rti>master"
      "</peer-cfg-rti></bgp-peer>");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Instance, "CUST");
  EXPECT_EQ(held[1].Instance, "");
}

TEST(JunosParsersTest, BGPSummaryUptimes) {
  const std::string reply = R"(
<bgp-peer><peer-address>10.0.0.1+179</peer-address><elapsed-time junos:seconds="93784">1d 2:03:04</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.2</peer-address><elapsed-time junos:seconds="0">0</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.3</peer-address><elapsed-time>5</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.4</peer-address><elapsed-time junos:seconds="abc">x</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.5</peer-address><elapsed-time junos:seconds=" 7 ">7</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.6</peer-address><elapsed-time junos:seconds="-7">7</elapsed-time></bgp-peer>
<bgp-peer><peer-address>10.0.0.7</peer-address><last-state junos:seconds="9">x</last-state></bgp-peer>
)";
  std::map<std::string, int64_t> want = {{"10.0.0.1", 93784}, {"10.0.0.5", 7}};
  EXPECT_EQ(ParseBGPSummaryUptimes(reply), want);
}

TEST(JunosParsersTest, BGPNeighborDetail) {
  const std::string reply = R"(<bgp-information><bgp-peer>
<peer-address>192.0.2.1+179</peer-address><peer-as>65010</peer-as><peer-id>192.0.2.1</peer-id>
<description> upstream </description><peer-group>TRANSIT</peer-group>
<local-address>192.0.2.2+51234</local-address><local-as>65000</local-as><local-id>10.255.0.1</local-id>
<peer-state>Established</peer-state><elapsed-time>3d 1:00:00</elapsed-time><last-error>None</last-error>
<flap-count>2</flap-count><active-holdtime>90</active-holdtime><keepalive-interval>30</keepalive-interval>
<bgp-option-information><holdtime>180</holdtime></bgp-option-information>
<bgp-rib><name>inet.0</name><accepted-prefix-count>7</accepted-prefix-count><advertised-prefix-count>1</advertised-prefix-count><received-prefix-count>8</received-prefix-count><active-prefix-count>6</active-prefix-count></bgp-rib>
<bgp-rib><name>inet6.0</name></bgp-rib>
</bgp-peer><bgp-peer><peer-address>192.0.2.9</peer-address></bgp-peer></bgp-information>)";
  BGPNeighborDetailInfo want;
  want.PeerIP = "192.0.2.1";
  want.PeerAS = "65010";
  want.PeerID = "192.0.2.1";
  want.Description = "upstream";
  want.PeerGroup = "TRANSIT";
  want.LocalIP = "192.0.2.2";
  want.LocalAS = "65000";
  want.LocalID = "10.255.0.1";
  want.State = "Established";
  want.ElapsedTime = "3d 1:00:00";
  want.LastError = "None";
  want.FlapCount = 2;
  want.HoldTime = 180;
  want.ActiveHoldTime = 90;
  want.KeepaliveInterval = 30;
  want.AddressFamilies = {{"inet.0", 7, 1, 8, 6}, {"inet6.0", 0, 0, 0, 0}};
  EXPECT_EQ(ParseBGPNeighborDetail(reply), want);

  // A holdtime outside bgp-option-information is not the configured hold time (near miss).
  auto d = ParseBGPNeighborDetail("<bgp-peer><holdtime>180</holdtime></bgp-peer>");
  EXPECT_EQ(d.HoldTime, 0);
  EXPECT_EQ(ParseBGPNeighborDetail("<bgp-information/>"), BGPNeighborDetailInfo{});
}

TEST(JunosParsersTest, Interfaces) {
  const std::string reply = R"(<interface-information>
<physical-interface><name>ge-0/0/0</name><admin-status>UP</admin-status><oper-status>down</oper-status>
  <logical-interface><name>ge-0/0/0.0</name><admin-status>up</admin-status><oper-status>up</oper-status>
    <address-family><ifa-local>10.0.0.1/30</ifa-local><ifa-local junos:emit="emit">2001:db8::1/64</ifa-local><ifa-local/><ifa-local> </ifa-local></address-family>
  </logical-interface>
  <logical-interface><name> </name></logical-interface>
</physical-interface>
<physical-interface><name>  </name><admin-status>up</admin-status></physical-interface>
<physical-interface><name>lo0</name><admin-status>up</admin-status><oper-status>up</oper-status></physical-interface>
</interface-information>)";
  std::vector<InterfaceInfo> want = {
      {"ge-0/0/0", "physical", true, false, "", {}, {}},
      {"ge-0/0/0.0", "subinterface", true, true, "ge-0/0/0", {"10.0.0.1/30"}, {"2001:db8::1/64"}},
      {"lo0", "loopback", true, true, "", {}, {}},
  };
  EXPECT_EQ(ParseInterfaces(reply), want);
}

TEST(JunosParsersTest, NameLists) {
  const std::string policy = R"(<configuration><policy-options>
<prefix-list><name>PL-A</name><prefix-list-item><name>10.0.0.0/8</name></prefix-list-item></prefix-list>
<policy-statement><name> EXPORT </name><term><name>t1</name><from><prefix-list><name>PL-REF</name></prefix-list></from></term></policy-statement>
<policy-statement><name></name></policy-statement>
<policy-statement><name>EXPORT</name></policy-statement>
<route-filter-list><name>RFL-1</name></route-filter-list>
<prefix-list><name>PL-A</name></prefix-list>
</policy-options></configuration>)";
  EXPECT_EQ(ParsePolicyNames(policy), (Strings{"EXPORT", "EXPORT"}));
  // A prefix-list reference inside a policy term is read as a list too; repeats are dropped.
  EXPECT_EQ(ParsePrefixListNames(policy), (Strings{"PL-A", "PL-REF", "RFL-1"}));
  EXPECT_TRUE(ParsePolicyNames("<policy-options/>").empty());
  EXPECT_TRUE(ParsePrefixListNames("").empty());
}

TEST(JunosParsersTest, ReceivedPrefixes) {
  const std::string reply = R"(<route-information><route-table>
<rt><rt-destination>10.1.0.0/16</rt-destination><rt-entry/></rt>
<rt junos:style="brief"><rt-destination> 10.2.0.0/16 </rt-destination></rt>
<rt><rt-destination>10.1.0.0/16</rt-destination></rt>
<rt><rt-destination></rt-destination></rt>
</route-table></route-information>)";
  EXPECT_EQ(ParseReceivedPrefixes(reply), (Strings{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_TRUE(
      ParseReceivedPrefixes("<route-information><route-table/></route-information>").empty());
}

TEST(JunosParsersTest, SoftwareInformation) {
  const std::string reply =
      "<software-information><product-model>mx204</product-model>"
      "<junos-version>21.4R3-S1</junos-version></software-information>";
  EXPECT_EQ(ExtractJunosVersion(reply), "21.4R3-S1");
  EXPECT_EQ(ExtractJunosModel(reply), "mx204");
  EXPECT_EQ(ExtractJunosVersion("<junos-version x=\"1\">21</junos-version>"), "");
}

std::string rpcError(const std::string& severity, const std::string& message,
                     const std::string& path = "") {
  std::string out = "<rpc-error><error-severity>" + severity + "</error-severity>";
  if (!path.empty()) out += "<error-path>" + path + "</error-path>";
  if (!message.empty()) out += "<error-message>" + message + "</error-message>";
  return out + "</rpc-error>";
}

TEST(ParseRPCWarningsTest, Cases) {
  const struct {
    const char* name;
    std::string reply;
    Strings want;
  } cases[] = {
      {"no rpc-error", "<rpc-reply><ok/></rpc-reply>", {}},
      {"two warnings",
       rpcError("warning", "statement not found") + rpcError("warning", "b"),
       {"statement not found", "b"}},
      {"repeat with same path dropped",
       rpcError("warning", "dup", "[edit x]") + rpcError("warning", "dup", "[edit x]"),
       {"dup [[edit x]]"}},
      {"same message, other path kept",
       rpcError("warning", "m", "p1") + rpcError("warning", "m", "p2"),
       {"m [p1]", "m [p2]"}},
      {"white-space path gives the bare message", rpcError("warning", "m", " \n "), {"m"}},
      {"white space collapsed", rpcError(" warning ", "\n  a \n  b  "), {"a b"}},
      {"capital W is not a warning", rpcError("Warning", "m"), {}},
      {"errors are not warnings", rpcError("error", "m"), {}},
      {"empty message skipped", rpcError("warning", ""), {}},
      {"no severity", "<rpc-error><error-message>m</error-message></rpc-error>", {}},
      {"unclosed rpc-error", "<rpc-error><error-severity>warning</error-severity>", {}},
      // Router text is bytes: one that is not UTF-8 (a Latin-1 description echoed back) must
      // not hide the warning around it.
      {"byte outside UTF-8 kept",
       rpcError("warning", "caf\xe9 peer", "[edit \xff]"),
       {"caf\xe9 peer [[edit \xff]]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRPCWarnings(c.reply), c.want);
  }
}

TEST(ParseRPCWarningsTest, StatementNotFound) {
  EXPECT_TRUE(IsStatementNotFound("warning: Statement Not Found"));
  EXPECT_FALSE(IsStatementNotFound("statement not-found"));
}

// Hostile and random inputs: every parser returns without crashing (sanitizers watch).
TEST(JunosParsersTest, NeverCrashOnArbitraryInput) {
  const char* tokens[] = {"<bgp-peer>",
                          "</bgp-peer>",
                          "<peer-address>",
                          "</peer-address>",
                          "<rpc-error>",
                          "</rpc-error>",
                          "<error-severity>",
                          "warning",
                          "</error-severity>",
                          "<bgp-rib>",
                          "</bgp-rib>",
                          "<accepted-prefix-count>",
                          "9223372036854775807",
                          "</accepted-prefix-count>",
                          "<rt>",
                          "</rt>",
                          "<physical-interface>",
                          "<logical-interface>",
                          "<ifa-local",
                          "/>",
                          ">",
                          "<",
                          "\"",
                          "=",
                          "junos:seconds=\"",
                          "+",
                          " ",
                          "\n",
                          "\xff"};
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 60);
    for (int j = 0; j < n; ++j) s += tokens[rng() % std::size(tokens)];
    ParseBGPNeighbors(s);
    ParseBGPSummaryUptimes(s);
    ParseBGPNeighborsFull(s);
    ParseBGPNeighborDetail(s);
    ParseInterfaces(s);
    ParsePolicyNames(s);
    ParsePrefixListNames(s);
    ParseReceivedPrefixes(s);
    ParseRPCWarnings(s);
    extractAllTagValues(s, "ifa-local");
    extractAttrValue(s, "bgp-peer", "junos:seconds");
  }
}

}  // namespace
}  // namespace nimbrook::netconf
