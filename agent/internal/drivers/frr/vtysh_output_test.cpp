#include "internal/drivers/frr/vtysh_output.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/drivers/driver.h"
#include "testing/testutil/files.h"

namespace nimbrook::frr {
namespace {

std::string fixture(const std::string& name) {
  return testutil::ReadAll(std::string(NB_FRR_TESTDATA) + "/" + name);
}

TEST(StripVtyshPrefixTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {"[1]", "[1]"},
      {"% Warning: something\n{\"x\":{}}", "{\"x\":{}}"},
      {"no json at all\n", "no json at all"},
      {"warn {brace}\n{\"x\":1}", "{brace}\n{\"x\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripVtyshPrefix(c.in), c.want) << c.in;
}

// The fixtures are FRR 8.4.4's own replies, captured from the integration rig.
TEST(BGPSummaryTest, CapturedSummariesWithEstablishedAndIdlePeers) {
  NeighborMap m;
  ASSERT_TRUE(ParseFRRBGPSummaryAllVRFsJSON(fixture("summary_vrf_all.json"), m));
  ASSERT_EQ(m.size(), 3u);
  const auto& up = m.at({"", "198.51.100.2"});
  EXPECT_EQ(up.PeerIP, "198.51.100.2");
  EXPECT_EQ(up.State, "Established");
  EXPECT_EQ(up.ASN, "65002");
  EXPECT_EQ(up.ReceivedPrefixes, 1);
  EXPECT_EQ(up.AdvertisedPrefixes, 1);
  EXPECT_EQ(up.Uptime, "00:00:15");
  EXPECT_EQ(up.UptimeSeconds, 15);
  const auto& idle = m.at({"", "198.51.100.9"});
  EXPECT_EQ(idle.State, "Idle");
  EXPECT_EQ(idle.UptimeSeconds, 0);
  EXPECT_EQ(idle.Uptime, "never");
  // Listed under both families: one state.
  EXPECT_EQ(m.at({"", "2001:db8::2"}).State, "Idle");

  NeighborMap single;
  ASSERT_TRUE(ParseFRRBGPSummaryAllVRFsJSON(fixture("summary_single.json"), single));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.begin()->first.VRF, "");
}

TEST(BGPSummaryTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string doc;
    bool decodes;
    std::vector<std::tuple<std::string, std::string, std::string, int64_t, int64_t, std::string>>
        want;  // vrf, ip, state, received, uptimeSeconds, asn
  } cases[] = {
      {"two vrfs",
       R"({"default":{"ipv4Unicast":{"peers":{"10.0.0.1":{"remoteAs":1,"state":"Established"}}}},
          "RED":{"ipv4Unicast":{"peers":{"10.0.0.1":{"remoteAs":2}}}}})",
       true,
       {{"", "10.0.0.1", "Established", 0, 0, "1"}, {"RED", "10.0.0.1", "Established", 0, 0, "2"}}},
      {"single vrf form",
       R"({"ipv4Unicast":{"routerId":"1.1.1.1","peers":{"10.0.0.2":{"remoteAs":5,"pfxRcd":1}}}})",
       true,
       {{"", "10.0.0.2", "Established", 1, 0, "5"}}},
      {"both families add up",
       R"({"default":{"ipv4Unicast":{"peers":{"p":{"pfxRcd":3,"peerUptimeMsec":119999}}},
                      "ipv6Unicast":{"peers":{"p":{"pfxRcd":4,"state":"Idle"}}}}})",
       true,
       {{"", "p", "Idle", 7, 119, "0"}}},
      {"wrong type adds nothing",
       R"({"default":{"ipv4Unicast":{"peers":{"a":{"pfxRcd":1},"b":{"pfxRcd":"3"}}}}})",
       false,
       {}},
      {"valid document without peers", R"({})", true, {}},
      {"no bgp: empty vrf-all", R"({"default":{"vrfName":"default"}})", true, {}},
      {"warning then json",
       "% BGP instance not found\n{\"ipv4Unicast\":{\"peers\":{\"x\":{\"remoteAs\":7}}}}",
       true,
       {{"", "x", "Established", 0, 0, "7"}}},
      {"not json", "% Unknown command", false, {}},
      {"array", "[1,2]", false, {}},
      // FRR 9.1 and later under "bgp as-notation dot" (or "dot+") write AS numbers as
      // strings; the shape is FRR's, the values made up.
      {"as-notation dot",
       R"({"default":{"ipv4Unicast":{"routerId":"10.0.0.1","as":"1.0","peers":{
            "10.0.0.1":{"remoteAs":"1.10","localAs":"1.0","state":"Established","pfxRcd":3},
            "10.0.0.2":{"remoteAs":"65002","localAs":"1.0","state":"Active"},
            "10.0.0.3":{"remoteAs":"0.65003","localAs":"0.65536","state":"Idle"}}}}})",
       true,
       {{"", "10.0.0.1", "Established", 3, 0, "65546"},
        {"", "10.0.0.2", "Active", 0, 0, "65002"},
        {"", "10.0.0.3", "Idle", 0, 0, "65003"}}},
      {"a string that is no AS number is not read",
       R"({"default":{"ipv4Unicast":{"peers":{"10.0.0.1":{"remoteAs":"external"}}}}})",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NeighborMap m;
    EXPECT_EQ(ParseFRRBGPSummaryAllVRFsJSON(c.doc, m), c.decodes);
    ASSERT_EQ(m.size(), c.want.size());
    for (const auto& [vrf, ip, state, rcvd, up, asn] : c.want) {
      auto it = m.find({vrf, ip});
      ASSERT_NE(it, m.end()) << vrf << " " << ip;
      EXPECT_EQ(it->second.State, state);
      EXPECT_EQ(it->second.VRF, vrf);
      EXPECT_EQ(it->second.ReceivedPrefixes, rcvd);
      EXPECT_EQ(it->second.UptimeSeconds, up);
      EXPECT_EQ(it->second.ASN, asn);
    }
  }
}

TEST(NeighborDetailTest, CapturedDetailAndNotPresentReplies) {
  auto d = ParseFRRNeighborDetailJSON(fixture("neighbor_detail.json"), "198.51.100.2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->PeerIP, "198.51.100.2");
  EXPECT_EQ(d->PeerASN, "65002");
  EXPECT_EQ(d->LocalASN, "65001");
  EXPECT_EQ(d->PeerDescription, "peer r2");
  EXPECT_EQ(d->PeerGroup, "");
  EXPECT_EQ(d->PeerRouterID, "10.0.0.2");
  EXPECT_EQ(d->LocalRouterID, "10.0.0.1");
  EXPECT_EQ(d->State, "Established");
  EXPECT_EQ(d->Uptime, "00:00:14");
  EXPECT_EQ(d->HoldTimeConfigured, 180);
  EXPECT_EQ(d->HoldTimeNegotiated, 180);
  EXPECT_EQ(d->KeepaliveConfigured, 60);
  EXPECT_EQ(d->KeepaliveNegotiated, 60);
  EXPECT_NE(std::find(d->Capabilities.begin(), d->Capabilities.end(), "routeRefresh"),
            d->Capabilities.end());
  ASSERT_EQ(d->AddressFamilies.size(), 1u);
  EXPECT_EQ(d->AddressFamilies[0].Family, "ipv4-unicast");
  EXPECT_EQ(d->AddressFamilies[0].Accepted, 1);
  EXPECT_EQ(d->AddressFamilies[0].Advertised, 1);

  auto none = ParseFRRNeighborDetailJSON(fixture("no_such_neighbor.json"), "10.9.9.9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported: GetNeighborDetail (peer not present)");
  // A present peer without the family is no absent peer: FRR's own words.
  auto warn = ParseFRRNeighborDetailJSON(fixture("warning_reply.json"), "10.9.9.9");
  ASSERT_FALSE(warn);
  EXPECT_EQ(warn.error().message(), "No such neighbor or address family");
  EXPECT_EQ(warn.error().payload<drivers::DriverError>(), nullptr);
}

TEST(NeighborDetailTest, EdgeCases) {
  const std::string plain = "unsupported: GetNeighborDetail (peer not present)";
  struct Case {
    const char* name;
    std::string doc, peer, err, peerASN;
    bool unsupported;
  } cases[] = {
      {"no such neighbour", R"({"bgpNoSuchNeighbor":true})", "10.9.9.9", plain, "", true},
      {"no such neighbour in the view", R"({"warning":"No such neighbor in this view/vrf"})",
       "10.9.9.9", plain, "", true},
      {"another warning", R"({ "warning": "No such neighbor or address family" })", "10.9.9.9",
       "No such neighbor or address family", "", false},
      {"upper-case ipv6", R"({"2001:db8::2":{"remoteAs":65002}})", "2001:DB8::2", "", "65002",
       false},
      {"one other address", R"({"10.0.0.10":{"remoteAs":65002}})", "10.0.0.1", plain, "", true},
      {"empty object", "{}", "10.0.0.1", "parse json: no neighbour entry in a reply with keys ", "",
       false},
      {"other key form of ipv6", R"({"2001:db8:0::2":{"remoteAs":65002}})", "2001:db8::2", "",
       "65002", false},
      {"two keys neither the peer", R"({"a":{},"b":{}})", "10.0.0.1", plain, "", true},
      {"remoteAs zero", R"({"10.0.0.1":{"remoteAs":0}})", "10.0.0.1", "", "", false},
      {"not json", "garbage", "10.0.0.1", "parse json: invalid JSON document", "", false},
      {"as-notation dot", R"({"10.0.0.1":{"remoteAs":"1.10","localAs":"0.65001"}})", "10.0.0.1", "",
       "65546", false},
      {"peer of wrong type", R"({"10.0.0.1":{"remoteAs":"x"}})", "10.0.0.1",
       "parse peer json: a field has the wrong JSON type", "", false},
      // A shape the reader does not know says nothing of the peer.
      {"bgpNoSuchNeighbor false, single key", R"({"bgpNoSuchNeighbor":false})", "10.0.0.1",
       "parse json: no neighbour entry in a reply with keys \"bgpNoSuchNeighbor\"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseFRRNeighborDetailJSON(c.doc, c.peer);
    if (c.err.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->PeerIP, c.peer);
      EXPECT_EQ(d->PeerASN, c.peerASN);
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.err);
    EXPECT_EQ(d.error().payload<drivers::DriverError>() != nullptr, c.unsupported);
  }
}

TEST(RouteReadersTest, CapturedAndEdgeCases) {
  auto sorted = [](std::optional<std::vector<std::string>> v) {
    if (v) std::sort(v->begin(), v->end());
    return v;
  };
  EXPECT_EQ(sorted(ParseFRRRoutesJSON(fixture("routes.json"))),
            (std::vector<std::string>{"203.0.113.0/24"}));
  EXPECT_EQ(ParseFRRAdvertisedRoutesJSON(fixture("advertised.json")),
            (std::vector<std::string>{"10.99.0.0/16"}));
  // FRR refuses a neighbour or family it does not have with a warning and no routes key: that
  // is a failed read, not an empty table.
  EXPECT_EQ(ParseFRRAdvertisedRoutesJSON(fixture("warning_reply.json")), std::nullopt);
  EXPECT_EQ(ParseFRRRoutesJSON(fixture("warning_reply.json")), std::nullopt);
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::vector<std::string>> routes, advertised;
  } cases[] = {
      {"not json", "% Unknown command", std::nullopt, std::nullopt},
      {"empty objects", R"({"routes":{},"advertisedRoutes":{}})", std::vector<std::string>{},
       std::vector<std::string>{}},
      {"key absent", R"({"x":1})", std::nullopt, std::nullopt},
      {"no instance", R"({"warning":"Default BGP instance not found"})", std::nullopt,
       std::nullopt},
      {"empty reply", R"({ "vrfId": 0, "routes": {  }  } )", std::vector<std::string>{},
       std::nullopt},
      {"wrong type", R"({"routes":[1],"advertisedRoutes":"x"})", std::nullopt, std::nullopt},
      {"warning first", "% note\n{\"advertisedRoutes\":{\"1.0.0.0/8\":{}}}", std::nullopt,
       std::vector<std::string>{"1.0.0.0/8"}},
      {"escaped key", R"({"routes":{"a\"b":{}}})", std::vector<std::string>{"a\"b"}, std::nullopt},
      {"truncated", R"({"routes":{"1.0.0.0/8":{)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFRRRoutesJSON(c.doc), c.routes);
    EXPECT_EQ(ParseFRRAdvertisedRoutesJSON(c.doc), c.advertised);
    // Windows of one member and of a few bytes give the same.
    for (size_t window : {size_t{1}, size_t{7}}) {
      EXPECT_EQ(internal::routeKeys(c.doc, "routes", window), c.routes) << window;
      EXPECT_EQ(internal::routeKeys(c.doc, "advertisedRoutes", window), c.advertised) << window;
    }
  }
  const std::string many = R"({"x":[{"routes":1}],"routes":{"a":[{"b":"}"}],"c\u0041":{},)"
                           R"("d":null,"e":"]"} , "y":"\"routes\"" })";
  for (size_t window : {size_t{1}, size_t{20}, size_t{1} << 20}) {
    EXPECT_EQ(internal::routeKeys(many, "routes", window),
              (std::vector<std::string>{"a", "cA", "d", "e"}))
        << window;
  }
  for (std::string bad :
       {R"({"routes":{"a":1,}})", R"({"routes":{"a":1}} x)", R"({"routes":{"a":[}})",
        R"({"routes":{"a":1 "b":2}})", R"({"routes":{"a":tru}})", R"({"routes")",
        R"({"routes":{"a":"x)", R"({"routes":{"a":[1,01]}})", R"({"routes":{"a":-}})",
        R"({"routes":{"a":{"b" 1}}})"}) {
    for (size_t window : {size_t{1}, size_t{1} << 20}) {
      EXPECT_EQ(internal::routeKeys(bad, "routes", window), std::nullopt) << bad << " " << window;
    }
  }
}

}  // namespace
}  // namespace nimbrook::frr
