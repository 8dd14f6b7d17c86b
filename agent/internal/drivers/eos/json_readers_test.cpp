// Readers of the switch's JSON answers and of eAPI replies. Fixtures are synthetic, written
// from the member names the switch uses.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/drivers/eos/parsers.h"

namespace nimbrook::eos {
namespace {

using namespace std::chrono_literals;

const base::WallTime kNow = base::WallTime(std::chrono::seconds(1'700'000'000));

JSON J(std::string_view s) {
  JSON v = JSON::parse(s, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << s;
  return v;
}

TEST(EosJSON, IntFromJSON) {
  struct Case {
    const char* json;  // nullptr: absent
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"null", 0},
      {"90", 90},
      {"90.0", 90},
      {"90.9", 90},
      {"-3.7", -3},
      {"\"180\"", 180},
      {"\"  -12x\"", -12},
      {"\"+7\"", 7},
      {"\"x180\"", 0},
      {"\"\"", 0},
      {"true", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"\"99999999999999999999\"", INT64_MAX},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json ? tc.json : "absent");
    if (tc.json == nullptr) {
      EXPECT_EQ(intFromJSON(nullptr), tc.want);
    } else {
      JSON v = J(tc.json);
      EXPECT_EQ(intFromJSON(&v), tc.want);
    }
  }
}

TEST(EosJSON, DeepGetAndStringFromJSON) {
  JSON v = J(R"({"a":{"b":{"c":"x"},"n":3}})");
  ASSERT_NE(deepGet(&v, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(stringFromJSON(deepGet(&v, {"a", "b", "c"})), "x");
  EXPECT_EQ(deepGet(&v, {"a", "n", "c"}), nullptr);  // a step through a number
  EXPECT_EQ(deepGet(&v, {"a", "z"}), nullptr);
  EXPECT_EQ(stringFromJSON(deepGet(&v, {"a", "n"})), "");
  EXPECT_EQ(deepGet(nullptr, {"a"}), nullptr);
}

TEST(EosJSON, ClassifyInterface) {
  struct Case {
    const char* name;
    const char* kind;
    const char* parent;
    int64_t vlan;
  };
  const Case cases[] = {
      {"Ethernet1.100", "subinterface", "Ethernet1", 100},
      {"Ethernet1.x", "subinterface", "Ethernet1", 0},
      {"Port-Channel5.20", "subinterface", "Port-Channel5", 20},
      {"Port-Channel5", "lag", "", 0},
      {"Loopback0", "loopback", "", 0},
      {"loopback0", "other", "", 0},  // prefixes are case-sensitive
      {"Management1", "mgmt", "", 0},
      {"Vlan10", "other", "", 0},
      {"Ethernet49/1", "physical", "", 0},
      {"Tunnel1", "other", "", 0},
      {"", "other", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = eosClassifyInterface(tc.name);
    EXPECT_EQ(c.Kind, tc.kind);
    EXPECT_EQ(c.Parent, tc.parent);
    EXPECT_EQ(c.VLAN, tc.vlan);
  }
}

TEST(EosJSON, IPToCIDR) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"address":"10.0.0.1","maskLen":31})", "10.0.0.1/31"},
      {R"({"address":"10.0.0.1","masklen":24})", "10.0.0.1/24"},
      {R"({"address":"10.0.0.1","maskLen":"24","masklen":16})", "10.0.0.1/16"},
      {R"({"address":"10.0.0.0","subnet":"10.0.0.0/24"})", "10.0.0.0/24"},
      {R"({"address":"10.0.0.0","subnet":"10.0.0.0"})", "10.0.0.0/0"},
      {R"({"address":"10.0.0.0","subnet":"10.0.0.0/x"})", "10.0.0.0/0"},
      {R"({"address":"10.0.0.1"})", "10.0.0.1/0"},
      {R"({"address":"0.0.0.0","maskLen":0})", ""},
      {R"({"address":"","maskLen":8})", ""},
      {R"({"address":5})", ""},
      {R"({"address":"2001:db8::1","subnet":"2001:db8::/64"})", "2001:db8::1/64"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(eosIPToCIDR(J(in)), want);
  }
}

TEST(EosJSON, ExtractPeersFromSummary) {
  const int64_t now = 1'700'000'000;
  JSON s = J(fmt::format(R"({{"vrfs":{{"default":{{"peers":{{
      "10.0.0.1":{{"peerState":"Established","asn":"65001","prefixAccepted":12.0,
                  "prefixAdvertised":3,"upDownTime":{}.75}},
      "10.0.0.2":{{"peerState":"Idle","asn":"65002","upDownTime":{}}},
      "10.0.0.3":{{"peerState":"established","asn":65003,"upDownTime":{}}},
      "2001:DB8::A":{{"peerState":"Established","asn":"65004","upDownTime":0}},
      "10.0.0.9":"not an object"}}}}}}}})",
                         now - 100, now - 50, now + 500));
  auto peers = eosExtractPeers(s, kNow);
  ASSERT_EQ(peers.size(), 4u);
  std::map<std::string, drivers::BGPNeighborState> by;
  for (auto& p : peers) by[p.PeerIP] = p;
  EXPECT_EQ(by["10.0.0.1"].UptimeSeconds, 100);
  EXPECT_EQ(by["10.0.0.1"].ReceivedPrefixes, 12);
  EXPECT_EQ(by["10.0.0.1"].AdvertisedPrefixes, 3);
  EXPECT_EQ(by["10.0.0.1"].ASN, "65001");
  EXPECT_EQ(by["10.0.0.2"].UptimeSeconds, 0);  // not established
  EXPECT_EQ(by["10.0.0.3"].UptimeSeconds, 0);  // up-down time in the future
  EXPECT_EQ(by["10.0.0.3"].ASN, "");           // a number there is not read
  ASSERT_TRUE(by.count("2001:db8::a"));        // lower-cased key
  EXPECT_EQ(by["2001:db8::a"].UptimeSeconds, 0);
  for (auto& p : peers) {
    EXPECT_EQ(p.Uptime, "");
    EXPECT_EQ(p.VRF, "");
  }

  for (const char* shape : {R"({})", R"({"vrfs":{}})", R"({"vrfs":{"default":{}}})",
                            R"({"vrfs":{"default":{"peers":[]}}})", R"([])"}) {
    EXPECT_TRUE(eosExtractPeers(J(shape), kNow).empty()) << shape;
  }
}

TEST(EosJSON, PerVRFNeighboursAddOnlyOtherVRFs) {
  const int64_t now = 1'700'000'000;
  JSON v4 = J(fmt::format(R"({{"vrfs":{{
      "default":{{"peerList":[{{"peerAddress":"10.0.0.1","asn":"65001","state":"Established"}}]}},
      "RED":{{"peerList":[
          {{"peerAddress":"10.9.0.2","asn":65102,"state":"Established","upDownTime":{},
            "prefixesAccepted":5,"prefixesSent":2}},
          {{"peerAddress":"10.9.0.1","asn":"65101","state":"Active","upDownTime":{},
            "prefixesAccepted":1}},
          {{"peerAddress":""}}, "junk"]}},
      "BLUE":{{"peerList":[{{"peerAddress":"10.8.0.1","asn":"65201","state":"Established",
            "upDownTime":{}}}]}}}}}})",
                          now - 3600, now - 10, now + 99));
  JSON v6 = J(R"({"vrfs":{"RED":{"peerList":[
      {"peerAddress":"10.9.0.2","prefixesAccepted":7,"prefixesSent":1,"state":"Established"}]}}})");
  NeighborTable table;
  parseEOSBGPNeighbors(v4, table, kNow);
  parseEOSBGPNeighbors(v6, table, kNow);
  parseEOSBGPNeighbors(J("[]"), table, kNow);
  auto got = nonDefaultVRFNeighbors(table);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].VRF, "BLUE");
  EXPECT_EQ(got[0].UptimeSeconds, 0);  // up-down time in the future
  EXPECT_EQ(got[1].VRF, "RED");
  EXPECT_EQ(got[1].PeerIP, "10.9.0.1");
  EXPECT_EQ(got[1].UptimeSeconds, 0);  // not established
  EXPECT_EQ(got[2].PeerIP, "10.9.0.2");
  EXPECT_EQ(got[2].ASN, "65102");  // a number written as a decimal integer
  EXPECT_EQ(got[2].ReceivedPrefixes, 12);
  EXPECT_EQ(got[2].AdvertisedPrefixes, 3);
  for (const auto& n : got) EXPECT_EQ(n.Uptime, "") << n.PeerIP;
  // The default VRF is in the table but never appended: the summaries give it already.
  EXPECT_EQ(table.count({"", "10.0.0.1"}), 1u);
}

TEST(EosJSON, InterfacesWithAddresses) {
  JSON ifs = J(R"({"interfaces":{
      "Ethernet2":{"description":"uplink","interfaceStatus":"connected",
         "lineProtocolStatus":"up","mtu":9214.0,
         "interfaceAddress":[{"primaryIp":{"address":"10.0.0.1","maskLen":31},
            "secondaryIps":{"b":{"address":"10.2.0.1","maskLen":24},
                            "a":{"address":"10.1.0.1","maskLen":24},
                            "z":{"address":"0.0.0.0","maskLen":0}}}]},
      "Ethernet10":{"interfaceStatus":"Disabled","lineProtocolStatus":"down",
         "interfaceAddress":[{"primaryIp":{"address":"0.0.0.0","maskLen":0}}]},
      "Port-Channel1":{"lineProtocolStatus":"UP",
         "memberInterfaces":{"Ethernet4":{},"Ethernet3":{}}},
      "Ethernet1.100":{"interfaceAddress":"bad"},
      "Junk":7}})");
  JSON v6 = J(R"({"interfaces":{"Ethernet2":{"addresses":[
      {"address":"2001:db8::1","subnet":"2001:db8::/64"},{"address":"fe80::1"}, 3]}}})");
  auto got = parseEOSInterfaces(&ifs, &v6);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "Ethernet1.100");
  EXPECT_EQ(got[0].Kind, "subinterface");
  EXPECT_EQ(got[0].VLAN, 100);
  EXPECT_EQ(got[1].Name, "Ethernet10");  // byte order: before Ethernet2
  EXPECT_FALSE(got[1].AdminUp);
  EXPECT_FALSE(got[1].OperUp);
  EXPECT_TRUE(got[1].IPv4.empty());
  EXPECT_EQ(got[2].Name, "Ethernet2");
  EXPECT_TRUE(got[2].AdminUp);
  EXPECT_TRUE(got[2].OperUp);
  EXPECT_EQ(got[2].MTU, 9214);
  EXPECT_EQ(got[2].Description, "uplink");
  EXPECT_EQ(got[2].IPv4, (std::vector<std::string>{"10.0.0.1/31", "10.1.0.1/24", "10.2.0.1/24"}));
  EXPECT_EQ(got[2].IPv6, (std::vector<std::string>{"2001:db8::1/64", "fe80::1/0"}));
  EXPECT_EQ(got[3].Name, "Port-Channel1");
  EXPECT_TRUE(got[3].AdminUp);  // no status: up
  EXPECT_TRUE(got[3].OperUp);
  EXPECT_EQ(got[3].LAGMembers, (std::vector<std::string>{"Ethernet3", "Ethernet4"}));

  // Without the IPv6 answer the interfaces are still read.
  auto v4only = parseEOSInterfaces(&ifs, nullptr);
  ASSERT_EQ(v4only.size(), 4u);
  EXPECT_TRUE(v4only[2].IPv6.empty());
  EXPECT_TRUE(parseEOSInterfaces(nullptr, &v6).empty());
  JSON noIfs = J(R"({"interfaces":[]})");
  EXPECT_TRUE(parseEOSInterfaces(&noIfs, nullptr).empty());
}

TEST(EosJSON, VlanRanges) {
  const std::vector<int64_t> existing{1, 10, 20};
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  };
  std::vector<int64_t> oneToFive{1, 2, 3, 4, 5, 4094};
  std::vector<int64_t> all4094;
  for (int64_t v = 1; v <= 4094; ++v) all4094.push_back(v);
  const Case cases[] = {
      {"ALL", {10, 20}},
      {" all ", {10, 20}},
      {"NONE", {}},
      {"none", {}},
      {"", {}},
      {"   ", {}},
      {"1-5,3,4094-4100", oneToFive},
      {"10-1", {}},
      {"1-5000", {}},
      {"0-4094", all4094},  // a span of exactly 4094 is taken, 0 dropped
      {"5, 7 ,x,0,4095,7", {5, 7}},
      {" 2 - 3 ", {2, 3}},
      {"1-x", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(expandEOSVlanRange(tc.text, existing), tc.want);
  }
}

TEST(EosJSON, SwitchportsAndVlans) {
  JSON vlans = J(R"({"vlans":{"20":{},"1":{},"10":{},"abc":{}}})");
  EXPECT_EQ(parseEOSVlanIDs(&vlans), (std::vector<int64_t>{1, 10, 20}));
  EXPECT_TRUE(parseEOSVlanIDs(nullptr).empty());
  JSON sp = J(R"({"switchports":{
      "Ethernet1":{"enabled":true,"switchportInfo":{"mode":"trunk","trunkAllowedVlans":"ALL"}},
      "Ethernet2":{"switchportInfo":{"mode":"Access","accessVlanId":10}},
      "Ethernet3":{"switchportInfo":{"mode":"access","accessVlanId":0}},
      "Ethernet4":{"enabled":false,"switchportInfo":{"mode":"access","accessVlanId":10}},
      "Ethernet5":{"switchportInfo":{"mode":"routed","accessVlanId":10}},
      "Ethernet6":{"switchportInfo":{"mode":"trunk","trunkAllowedVlans":"30,5-6"}},
      "Ethernet7":{"switchportInfo":{"mode":"trunk","trunkAllowedVlans":"NONE"}},
      "Ethernet8":{"enabled":"false","switchportInfo":{"mode":"access","accessVlanId":20}},
      "Ethernet9":{"switchportInfo":"x"}}})");
  auto got = parseEOSSwitchports(&sp, &vlans);
  std::map<std::string, std::vector<int64_t>> want{
      {"Ethernet1", {10, 20}},
      {"Ethernet2", {10}},
      {"Ethernet6", {5, 6, 30}},
      {"Ethernet8", {20}},  // only the boolean false disables
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseEOSSwitchports(nullptr, &vlans).empty());
}

TEST(EosJSON, NeighborDetail) {
  JSON summary = J(R"({"vrfs":{"default":{"peers":{
      "10.0.0.1":{"prefixAccepted":40.0,"prefixAdvertised":"7"}}}}})");
  JSON nbr = J(R"({"vrfs":{"default":{"peerList":[
      {"peerAddress":"10.0.0.10"},
      {"peerAddress":"10.0.0.1","asn":"65001","routerId":"1.1.1.1","description":"transit",
       "peerGroupName":"UP","localAsn":"65000","localRouterId":"2.2.2.2","state":"Established",
       "configHoldTime":"180","holdTime":90.0,"configKeepaliveTime":60,"keepaliveTime":30,
       "lastRcvd":100,"lastSent":200,"establishedTransitions":0,
       "lastErrorRcvdCode":"Cease","lastErrorRcvdSubcode":"Cease",
       "neighborCapabilities":{"grCaps":{"enabled":true},"routeRefreshCap":{"enabled":false},
          "fourOctetAsnCap":{"enabled":"true"},"myOwnCap":{"enabled":true},"odd":true}}]}}})");
  drivers::BGPNeighborDetail d;
  ASSERT_TRUE(parseEOSNeighborDetail(summary, nbr, "10.0.0.1", d));
  EXPECT_EQ(d.PeerIP, "10.0.0.1");
  EXPECT_EQ(d.PeerASN, "65001");
  EXPECT_EQ(d.PeerRouterID, "1.1.1.1");
  EXPECT_EQ(d.PeerDescription, "transit");
  EXPECT_EQ(d.PeerGroup, "UP");
  EXPECT_EQ(d.LocalASN, "65000");
  EXPECT_EQ(d.LocalRouterID, "2.2.2.2");
  EXPECT_EQ(d.State, "Established");
  EXPECT_EQ(d.HoldTimeConfigured, 180);
  EXPECT_EQ(d.HoldTimeNegotiated, 90);
  EXPECT_EQ(d.KeepaliveConfigured, 60);
  EXPECT_EQ(d.KeepaliveNegotiated, 30);
  EXPECT_EQ(d.MessagesReceived, 100);
  EXPECT_EQ(d.MessagesSent, 200);
  EXPECT_EQ(d.ConnectionsUp, 0);
  EXPECT_EQ(d.LastError, "Cease");  // equal subcode: no ": " part
  EXPECT_EQ(d.LastErrorCode, "Cease");
  std::sort(d.Capabilities.begin(), d.Capabilities.end());
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"graceful-restart", "myOwnCap"}));
  ASSERT_EQ(d.AddressFamilies.size(), 1u);
  EXPECT_EQ(d.AddressFamilies[0].Family, "ipv4-unicast");
  EXPECT_EQ(d.AddressFamilies[0].Accepted, 40);
  EXPECT_EQ(d.AddressFamilies[0].Advertised, 7);
  drivers::Json j = d;
  EXPECT_FALSE(j.contains("connections_up"));

  // Near misses: a subcode that differs, a transition count, the fallback error code, a peer
  // missing from the summary, an IPv6 family.
  JSON nbr2 = J(R"({"vrfs":{"default":{"peerList":[
      {"peerAddress":"10.0.0.1","lastErrorRcvdCode":"Cease","lastErrorRcvdSubcode":"Admin",
       "establishedTransitions":3},
      {"peerAddress":"10.0.0.2","lastErrorCode":"Hold Timer Expired","holdTime":"abc"},
      {"peerAddress":"2001:db8::1"}]}}})");
  ASSERT_TRUE(parseEOSNeighborDetail(summary, nbr2, "10.0.0.1", d));
  EXPECT_EQ(d.LastError, "Cease: Admin");
  EXPECT_EQ(d.ConnectionsUp, 3);
  ASSERT_TRUE(parseEOSNeighborDetail(summary, nbr2, "10.0.0.2", d));
  EXPECT_EQ(d.LastError, "Hold Timer Expired");
  EXPECT_EQ(d.LastErrorCode, "Hold Timer Expired");
  EXPECT_EQ(d.HoldTimeNegotiated, 0);
  EXPECT_EQ(d.AddressFamilies[0].Accepted, 0);
  j = d;
  EXPECT_FALSE(j["address_families"][0].contains("accepted"));
  ASSERT_TRUE(parseEOSNeighborDetail(summary, nbr2, "2001:db8::1", d));
  EXPECT_EQ(d.AddressFamilies[0].Family, "ipv6-unicast");

  // Not present: an empty list (even though the summary lists the peer), another shape, no
  // byte-equal address.
  for (const char* shape :
       {R"({"vrfs":{"default":{"peerList":[]}}})", R"({"vrfs":{"default":{"peerList":{}}}})",
        R"([])", R"({"vrfs":{"default":{"peerList":[{"peerAddress":"10.0.0.01"}]}}})",
        R"({"vrfs":{"default":{"peerList":[{"peerAddress":null}]}}})"}) {
    EXPECT_FALSE(parseEOSNeighborDetail(summary, J(shape), "10.0.0.1", d)) << shape;
    EXPECT_FALSE(parseEOSNeighborDetail(summary, J(shape), "", d)) << shape;
  }
}

TEST(EosReply, ErrorDetail) {
  struct Case {
    const char* name;
    const char* data;
    const char* want;
  };
  const Case cases[] = {
      {"two texts of the last entry", R"(["x", {"errors":["a","b"]}])", "a; b"},
      {"earlier entry not read", R"([{"errors":["old"]}, {"errors":["new"]}])", "new"},
      {"empty later entry passed over", R"([{"errors":["old"]}, {"errors":["", 3]}])", "old"},
      {"no texts", R"([{"errors":[]}, {"messages":["m"]}, "s", 1])", ""},
      {"not a list", R"({"errors":["a"]})", ""},
      {"errors not a list", R"([{"errors":"a"}])", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(extractEapiErrorDetail(J(tc.data)), tc.want);
  }
}

TEST(EosReply, Decode) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // error text, or the answers as JSON
  };
  const std::vector<Case> cases = {
      {"answers", R"({"jsonrpc":"2.0","id":1,"result":[{},{"a":1}]})", R"([{},{"a":1}])"},
      {"null error", R"({"result":[{}],"error":null})", R"([{}])"},
      {"no result", R"({"jsonrpc":"2.0"})", "[]"},
      {"error with detail",
       R"j({"error":{"code":1002,"message":"CLI command 2 of 2 failed",
           "data":[{}, {"errors":["Invalid input (at token 1: 'bogus')"]}]}})j",
       "eAPI error 1002: CLI command 2 of 2 failed (Invalid input (at token 1: 'bogus'))"},
      {"error without detail", R"({"error":{"code":-32600,"message":"Invalid request"}})",
       "eAPI error -32600: Invalid request"},
      {"error wins over result", R"({"result":[{}],"error":{"code":1,"message":"m","data":[]}})",
       "eAPI error 1: m"},
      {"not JSON", "<html>busy</html>",
       "parse eAPI response: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
      {"result of another shape", R"({"result":{"a":1}})",
       "parse eAPI response: json: cannot unmarshal object into eapiResponse.result"},
      {"error of another shape", R"({"error":"boom"})",
       "parse eAPI response: json: cannot unmarshal string into eapiResponse.error"},
      {"top-level list", R"([1])",
       "parse eAPI response: json: cannot unmarshal array into eapiResponse"},
      {"too deep", std::string(600, '[') + std::string(600, ']'),
       "parse eAPI response: json: nesting deeper than 512 levels"},
      {"too deep behind a byte-order mark",
       "\xEF\xBB\xBF" + std::string(600, '[') + std::string(600, ']'),
       "parse eAPI response: json: nesting deeper than 512 levels"},
  };
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = decodeReply(tc.body);
    if (tc.want.starts_with("[")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->dump(), tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.want);
    }
    // The streaming route reader fails on the same replies, with the same eAPI errors.
    if (!tc.want.starts_with("[")) {
      auto routes = readRouteEntries(tc.body);
      ASSERT_FALSE(routes);
      if (tc.want.starts_with("eAPI error") || std::string(tc.name) == "too deep") {
        EXPECT_EQ(routes.error().message(), tc.want);
      } else {
        EXPECT_TRUE(routes.error().message().starts_with("parse eAPI response: "))
            << routes.error().message();
      }
    }
  }
}

TEST(EosReply, RouteEntries) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
    std::string err;  // when not empty: the query fails with this text
  };
  const std::vector<Case> cases = {
      {"prefixes",
       R"({"jsonrpc":"2.0","result":[{},{"vrfs":{"default":{"routerId":"1.1.1.1",
          "bgpRouteEntries":{"10.0.0.0/24":{"x":[1,2]},"10.1.0.0/16":{}}}}}],"id":3})",
       {"10.0.0.0/24", "10.1.0.0/16"}},
      {"members in another order",
       R"({"result":[{},{"vrfs":{"other":{},"default":{
          "bgpRouteEntries":{"2001:db8::/32":{}},"asn":"1"}}}]})",
       {"2001:db8::/32"}},
      {"escaped key",
       R"({"result":[{},{"vrfs":{"default":{"bgpRouteEntries":{"a\/b":{}}}}}]})",
       {"a/b"}},
      // The one answer that means "no prefixes": the default VRF's table, empty.
      {"an empty table",
       R"({"jsonrpc":"2.0","result":[{},{"vrfs":{"default":{"routerId":"1.1.1.1","vrf":"default",
          "bgpRouteEntries":{},"asn":"65000"}}}],"id":4})",
       {}},
      // Anything else was not understood: a failed query, never "0 prefixes".
      {"null body", "null", {}, "answer is no route table: the reply is null"},
      {"no result",
       R"({"jsonrpc":"2.0","id":1})",
       {},
       "answer is no route table: the reply holds no result"},
      {"null result",
       R"({"result":null})",
       {},
       "answer is no route table: the reply holds no result"},
      {"one answer only",
       R"({"result":[{}]})",
       {},
       "answer is no route table: the reply holds 1 results, expected 2"},
      {"empty answer",
       R"({"result":[{},{}]})",
       {},
       "answer is no route table: result[1] holds no vrfs"},
      {"no VRF",
       R"({"result":[{},{"vrfs":{}}]})",
       {},
       "answer is no route table: vrfs holds no VRF"},
      {"another VRF",
       R"({"result":[{},{"vrfs":{"RED":{"bgpRouteEntries":{"1.0.0.0/8":{}}}}}]})",
       {},
       "answer is no route table: vrfs holds no \"default\" VRF, only RED"},
      {"default VRF without a table",
       R"({"result":[{},{"vrfs":{"default":{"asn":"1"}}}]})",
       {},
       "answer is no route table: vrfs.default holds no bgpRouteEntries"},
      {"entries not an object",
       R"({"result":[{},{"vrfs":{"default":{"bgpRouteEntries":[]}}}]})",
       {},
       "answer is no route table: vrfs.default.bgpRouteEntries is a JSON array"},
      {"answer not an object",
       R"({"result":[{},"text"]})",
       {},
       "answer is no route table: result[1] is a JSON string"},
      {"the switch's own errors",
       R"({"result":[{},{"errors":["BGP inactive","% Peer 10.0.0.9 not found"]}]})",
       {},
       "answer is no route table: the switch answered with errors: BGP inactive; % Peer "
       "10.0.0.9 not found"},
      {"errors beside a table",
       R"({"result":[{},{"vrfs":{"default":{"bgpRouteEntries":{"1.0.0.0/8":{}}}},
          "errors":["partial"]}]})",
       {},
       "answer is no route table: the switch answered with errors: partial"},
  };
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = readRouteEntries(tc.body);
    if (!tc.err.empty()) {
      ASSERT_FALSE(got) << testing::PrintToString(*got);
      EXPECT_EQ(got.error().message(), tc.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    }
    // The walk that hands entries to simdjson in windows answers the same, whatever the
    // window (1 byte: a window per entry).
    for (size_t window : {size_t(1), size_t(20), size_t(1) << 20}) {
      auto walked = readRouteEntriesWindowed(tc.body, window);
      if (!tc.err.empty()) {
        ASSERT_FALSE(walked) << window;
        EXPECT_EQ(walked.error().message(), tc.err) << window;
        continue;
      }
      ASSERT_TRUE(walked) << window << ": " << walked.error().message();
      EXPECT_EQ(*walked, tc.want) << window;
    }
  }
  // Many entries, white space and escapes between windows; odd shapes around them.
  std::string many =
      "{ \"id\" : 1 , \"result\" : [ {\"x\":[1,{\"y\":\"}\"}]} , { \"vrfs\" : {"
      "\"default\" : { \"bgpRouteEntries\" : {";
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string key = fmt::format("10.{}.{}.0/24", i / 256, i % 256);
    if (i % 50 == 7) key += "\\\"q";  // an escaped quote inside a prefix key
    if (i) many += " ,\n ";
    many += fmt::format("\"{}\" : {{\"p\":[{{\"s\":\"a}}]\\\\\"}}],\"n\":-1.5e3,\"t\":true}}", key);
    want.push_back(i % 50 == 7 ? fmt::format("10.{}.{}.0/24\\\"q", i / 256, i % 256) : key);
  }
  many +=
      "} } , \"default\" : {\"bgpRouteEntries\": {\"9.9.9.9/32\":{}}} } }, [] ] ,"
      " \"error\" : null }";
  auto whole = readRouteEntriesWhole(many);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 300u);
  for (size_t window : {size_t(1), size_t(100), size_t(4096), size_t(1) << 30}) {
    auto walked = readRouteEntriesWindowed(many, window);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(*walked, *whole) << window;
  }
  std::string err =
      R"({"result":[{},{"vrfs":{"default":{"bgpRouteEntries":{"1.0.0.0/8":{}}}}}],
          "error":{"code":1002,"message":"failed","data":[{"errors":["no such peer"]}]}})";
  auto e = readRouteEntries(err);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "eAPI error 1002: failed (no such peer)");
  auto ew = readRouteEntriesWindowed(err, 1);
  ASSERT_FALSE(ew);
  EXPECT_EQ(ew.error().message(), "eAPI error 1002: failed (no such peer)");
  // Invalid UTF-8 in a prefix: the walk passes it on, simdjson refuses the window.
  std::string badWindow =
      "{\"result\":[{},{\"vrfs\":{\"default\":{\"bgpRouteEntries\":{\"1.0.0.0/8\xff\":{}}}}}]}";
  auto bw = readRouteEntriesWindowed(badWindow, 1);
  ASSERT_FALSE(bw);
  EXPECT_TRUE(bw.error().message().starts_with("parse eAPI response: ")) << bw.error().message();
  std::string cut = R"({"result":[{},{"vrfs":{"default":{"bgpRouteEntries":{"1.0.0.0/8":{)";
  auto c = readRouteEntries(cut);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("parse eAPI response: ")) << c.error().message();
}

}  // namespace
}  // namespace nimbrook::eos
