// Collection and discovery on small synthetic replies written from the SR Linux YANG names.
#include "internal/drivers/srlinux/models.h"

#include <gtest/gtest.h>

#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"
#include "internal/drivers/srlinux/srlinux.h"
#include "testing/fakegnmi/fake_gnmi.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/dial_gate.h"

namespace nimbrook::srlinux {
namespace {

using base::Context;
using fakegnmi::Reply;

const char kChassis[] = R"({"type":"7220 IXR-D2L","serial-number":"NS2201","part-number":"x"})";
const char kSysInfo[] = R"({"version":"v24.10.1-492-gf8858c5836"})";
const char kInterfaces[] = R"({"srl_nokia-interfaces:interface":[
 {"name":"ethernet-1/1","admin-state":"enable","oper-state":"up","mtu":9232,"description":"uplink",
  "subinterface":[{"index":0,"admin-state":"enable","oper-state":"down",
    "srl_nokia-if-ip:ipv4":{"address":[{"ip-prefix":"10.0.0.1/31"},{"ip-prefix":""}]},
    "ipv6":{"address":[{"ip-prefix":"2001:db8::1/127"}]},
    "vlan":{"encap":{"single-tagged":{"vlan-id":"10"}}}}]},
 {"name":"lag1","admin-state":"enabled","oper-state":"down"},
 {"name":"lo0","admin-state":"enable"},{"name":"mgmt0"},{"name":"irb0"},{"name":"system0"}]})";
const char kNetworkInstances[] = R"({"srl_nokia-network-instance:network-instance":[
 {"name":"default","type":"srl_nokia-network-instance:default",
  "static-routes":{"route":[{"prefix":"0.0.0.0/0","next-hop-group":"NH1"},
     {"prefix":"10.1.0.1/8","next-hop-group":"NH1"},
     {"prefix":"192.0.2.0/24","next-hop-group":"BH"},
     {"prefix":"198.51.100.0/24","next-hop-group":"missing"}]},
  "next-hop-groups":{"group":[{"name":"NH1","nexthop":[{"ip-address":"10.0.0.2"},{"ip-address":"10.0.0.3"}]},
     {"name":"BH","blackhole":{},"nexthop":[{"ip-address":"10.9.9.9"}]}]},
  "protocols":{"srl_nokia-ospf:ospf":{"instance":[{"name":"core","version":"srl_nokia-ospf-types:ospf-v2",
       "area":[{"interface":[{"interface-name":"ethernet-1/1.0"},{"interface-name":"lo0.0"}]}]}]},
     "srl_nokia-ldp:ldp":{"discovery":{"interfaces":{"interface":[{"name":"ethernet-1/1.0"}]}}}}},
 {"name":"blue","type":"srl_nokia-network-instance:ip-vrf",
  "static-routes":{"route":[{"prefix":"0.0.0.0/0","next-hop-group":"NH1"},{"prefix":"0.0.0.0/0","next-hop-group":"NH1"}]},
  "next-hop-groups":{"group":[{"name":"NH1","nexthop":[{"ip-address":"10.0.0.2"}]}]},
  "protocols":{"ospf":{"instance":[{"name":"core","version":"ospf-v3","area":[{"interface":[{"interface-name":"irb0.1"}]}]}]},
     "isis":{"instance":[{"name":"","interface":[{"interface-name":"irb0.1"}]}]}}},
 {"name":"mac1","type":"srl_nokia-network-instance:mac-vrf"}]})";
const char kBGP[] = R"({"srl_nokia-bgp:autonomous-system":65000,"router-id":"10.0.0.1",
 "import-policy":["R"],"group":[{"group-name":"G","import-policy":["P"]},{"group-name":"EMPTY"}],
 "neighbor":[
  {"peer-address":"192.0.2.1","peer-as":65001,"peer-group":"G","session-state":"ESTABLISHED",
   "last-established":"2025-12-31T23:00:00.5Z since boot","export-policy":["Q"," "],
   "afi-safi":[{"afi-safi-name":"srl_nokia-common:ipv4-unicast","received-routes":"10","sent-routes":3},
               {"afi-safi-name":"ipv6-unicast","received-routes":5,"sent-routes":1.5}]},
  {"peer-address":"192.0.2.2","peer-as":"4200000000","peer-group":"G","session-state":"open-confirm",
   "last-established":"2026-01-02T00:00:00Z"},
  {"peer-address":"192.0.2.3","session-state":"Weird"}]})";
const char kRoutingPolicy[] = R"({"srl_nokia-routing-policy:prefix-set":[{"name":"PS1","prefix":[
   {"ip-prefix":"10.0.0.0/8","mask-length-range":"16..24"},{"ip-prefix":"10.0.0.0/8","mask-length-range":"exact"},
   {"ip-prefix":" 10.0.0.0/8 ","mask-length-range":"8..8"},{"ip-prefix":""}]}],
 "community-set":[{"name":"C1","member":["65000:1","no-export"," 65000:1 "]}],
 "as-path-set":[{"name":"A1","expression":" ^65000_ "},{"name":"A0","expression":""}],
 "policy":[{"name":"POL2"},{"name":"POL1"},{"name":""}]})";

struct Router {
  std::unique_ptr<testpki::TestCA> ca;
  std::unique_ptr<fakegnmi::Server> srv;
  base::FakeClock clock;  // 2026-01-01T00:00:00Z
  std::unique_ptr<drivers::DialGate> gate = testutil::UnpacedGate();
  std::unique_ptr<Driver> drv;

  Router() {
    ca = std::move(*testpki::TestCA::New());
    auto cert = ca->IssueServer();
    srv = std::move(*fakegnmi::Server::Start(cert->cert_pem, cert->key_pem));
    drv = std::make_unique<Driver>(Driver::Options{.clock = &clock, .gate = gate.get()});
    EXPECT_TRUE(drv->Connect(Context::Background(), {.Host = "127.0.0.1", .Port = srv->port()},
                             {.Username = "u", .Password = "p", .RouterCAFile = ca->ca_file()}));
    srv->SetGet("/platform/chassis", {.json = kChassis});
    srv->SetGet("/system/information", {.json = kSysInfo});
    srv->SetGet("/interface", {.json = kInterfaces});
    srv->SetGet("/network-instance", {.json = kNetworkInstances});
    srv->SetGet("/network-instance[name=default]/protocols/bgp", {.json = kBGP});
    srv->SetGet("/routing-policy", {.json = kRoutingPolicy});
  }
};

std::string dump(const drivers::Json& j) { return j.dump(); }

TEST(SRLCollect, FullState) {
  Router r;
  auto st = r.drv->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "srlinux");
  EXPECT_EQ(st->CollectedAt, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(st->DomainErrors) << dump(drivers::Json(*st->DomainErrors));
  std::map<std::string, std::string> facts = {{"model", "7220 IXR-D2L"},
                                              {"serial", "NS2201"},
                                              {"vendor", "Nokia"},
                                              {"version", "v24.10.1-492-gf8858c5836"}};
  EXPECT_EQ(*st->RouterFacts, facts);

  ASSERT_TRUE(st->Interfaces);
  EXPECT_EQ(
      dump(drivers::Json(*st->Interfaces)),
      R"([{"name":"ethernet-1/1","kind":"physical","description":"uplink","admin_up":true,"oper_up":true,"mtu":9232},)"
      R"({"name":"ethernet-1/1.0","admin_up":true,"oper_up":false,"vlan":10,"ipv4":["10.0.0.1/31"],"ipv6":["2001:db8::1/127"],"parent":"ethernet-1/1"},)"
      R"({"name":"lag1","kind":"lag","admin_up":false,"oper_up":false},)"
      R"({"name":"lo0","kind":"loopback","admin_up":true,"oper_up":false},)"
      R"({"name":"mgmt0","kind":"mgmt","admin_up":false,"oper_up":false},)"
      R"({"name":"irb0","kind":"other","admin_up":false,"oper_up":false},)"
      R"({"name":"system0","kind":"other","admin_up":false,"oper_up":false}])");

  ASSERT_TRUE(st->BGPNeighbors);
  EXPECT_EQ(
      dump(drivers::Json(*st->BGPNeighbors)),
      R"([{"PeerIP":"192.0.2.1","State":"Established","ASN":"65001","ReceivedPrefixes":15,"AdvertisedPrefixes":3,"Uptime":"59m59s","UptimeSeconds":3599},{"PeerIP":"192.0.2.2","State":"OpenConfirm","ASN":"4200000000","ReceivedPrefixes":0,"AdvertisedPrefixes":0,"Uptime":"","UptimeSeconds":0},{"PeerIP":"192.0.2.3","State":"Weird","ASN":"","ReceivedPrefixes":0,"AdvertisedPrefixes":0,"Uptime":"","UptimeSeconds":0}])");
  const auto& obs = st->ObservedConfig;
  EXPECT_EQ(dump(obs.at("policy_bindings")),
            R"(["192.0.2.1|export|Q","global|import|R","group:G|import|P"])");
  EXPECT_EQ(dump(obs.at("bgp_groups")), R"({"EMPTY":[],"G":["192.0.2.1","192.0.2.2"]})");
  EXPECT_EQ(dump(obs.at("bgp_neighbors_configured")), R"(["192.0.2.1","192.0.2.2","192.0.2.3"])");
  EXPECT_EQ(dump(obs.at("vrfs")), R"(["blue"])");
  EXPECT_EQ(
      dump(obs.at("static_routes")),
      R"([{"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"10.0.0.2"},{"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"10.0.0.3"},{"vrf":"","prefix":"192.0.2.0/24","type":"discard","next_hop":""},{"vrf":"","prefix":"198.51.100.0/24","type":"","next_hop":""},{"vrf":"blue","prefix":"0.0.0.0/0","type":"address","next_hop":"10.0.0.2"}])");
  EXPECT_EQ(
      dump(obs.at("igp")),
      R"([{"protocol":"isis","instance":"blue","interfaces":["irb0.1"]},{"protocol":"ospf","instance":"core","interfaces":["ethernet-1/1.0","lo0.0"]},{"protocol":"ospfv3","instance":"blue/core","interfaces":["irb0.1"]}])");
  EXPECT_EQ(dump(obs.at("mpls")), R"({"protocols":["ldp"],"interfaces":["ethernet-1/1.0"]})");
  EXPECT_EQ(dump(obs.at("policies")), R"(["POL1","POL2"])");
  EXPECT_EQ(dump(obs.at("prefix_lists")), R"(["PS1"])");
  EXPECT_EQ(dump(obs.at("prefix_list_entries")),
            R"({"PS1":["10.0.0.0/8|16|24","10.0.0.0/8|8|8"]})");
  EXPECT_EQ(dump(obs.at("communities")), R"(["C1"])");
  EXPECT_EQ(dump(obs.at("community_members")), R"({"C1":["65000:1","65535:65281"]})");
  EXPECT_EQ(dump(obs.at("as_path_sets")), R"(["A0","A1"])");
  EXPECT_EQ(dump(obs.at("as_path_members")), R"({"A0":[],"A1":["^65000_"]})");
  EXPECT_EQ(*st->PolicyNames, (std::vector<std::string>{"POL1", "POL2"}));
  EXPECT_EQ(*st->PrefixLists, (std::vector<std::string>{"PS1"}));

  // Every Get: its data type, JSON_IETF, credentials.
  std::map<std::string, gnmi::GetRequest::DataType> types;
  for (const auto& c : r.srv->Calls()) {
    types[c.path] = c.get.type();
    EXPECT_EQ(c.get.encoding(), gnmi::JSON_IETF);
    EXPECT_EQ(c.username, "u");
    EXPECT_EQ(c.password, "p");
  }
  std::map<std::string, gnmi::GetRequest::DataType> wantTypes = {
      {"/platform/chassis", gnmi::GetRequest::STATE},
      {"/system/information", gnmi::GetRequest::STATE},
      {"/interface", gnmi::GetRequest::ALL},
      {"/network-instance", gnmi::GetRequest::CONFIG},
      {"/network-instance[name=default]/protocols/bgp", gnmi::GetRequest::ALL},
      {"/routing-policy", gnmi::GetRequest::ALL}};
  EXPECT_EQ(types, wantTypes);
}

// A peer the router accepted by itself ("dynamic-neighbor": true, state only) is no configured
// neighbour: it is left out of the configuration keys, and its session is still listed. An
// entry without the leaf (older releases) counts as configured.
TEST(SRLCollect, DynamicPeersAreNotConfigured) {
  const std::string bgp = R"({"group":[{"group-name":"G"}],"neighbor":[
    {"peer-address":"192.0.2.1","peer-group":"G","dynamic-neighbor":true,"export-policy":["Q"],
     "session-state":"established"},
    {"peer-address":"192.0.2.2","peer-group":"G","srl_nokia-bgp:dynamic-neighbor":false,
     "import-policy":["P"],"session-state":"established"},
    {"peer-address":"192.0.2.3","peer-group":"G","export-policy":["R"],"session-state":"idle"}]})";
  Router r;
  r.srv->SetGet("/network-instance[name=default]/protocols/bgp", {.json = bgp});
  auto st = r.drv->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->DomainErrors && st->DomainErrors->contains("bgp_neighbors"));
  ASSERT_TRUE(st->BGPNeighbors);
  EXPECT_EQ(st->BGPNeighbors->size(), 3u);
  EXPECT_EQ(dump(st->ObservedConfig.at("bgp_neighbors_configured")),
            R"(["192.0.2.2","192.0.2.3"])");
  EXPECT_EQ(dump(st->ObservedConfig.at("bgp_groups")), R"({"G":["192.0.2.2","192.0.2.3"]})");
  EXPECT_EQ(dump(st->ObservedConfig.at("policy_bindings")),
            R"(["192.0.2.2|import|P","192.0.2.3|export|R"])");
  // The tree readers, which take the replies the streaming ones hand over, agree.
  EXPECT_EQ(dump(*internal::mapSRLNeighborsConfiguredTree(bgp)), R"(["192.0.2.2","192.0.2.3"])");
  EXPECT_EQ(dump(*internal::mapSRLBgpGroupsTree(bgp)), R"({"G":["192.0.2.2","192.0.2.3"]})");
  auto tree = internal::decodeBGPConfigTree(bgp);
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ(dump(ParseSRLPolicyBindings(*tree)), R"(["192.0.2.2|import|P","192.0.2.3|export|R"])");
  // A leaf of another kind is a reply this reader does not know: nothing is guessed.
  r.srv->SetGet(
      "/network-instance[name=default]/protocols/bgp",
      {.json = R"({"neighbor":[{"peer-address":"192.0.2.1","dynamic-neighbor":"yes"}]})"});
  auto odd = r.drv->CollectState(Context::Background(), {});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->ObservedConfig.contains("bgp_neighbors_configured"));
  EXPECT_FALSE(odd->ObservedConfig.contains("bgp_groups"));
  EXPECT_FALSE(odd->ObservedConfig.contains("policy_bindings"));
}

TEST(SRLCollect, FailureTable) {
  const Reply down{.code = grpc::UNAVAILABLE, .message = "down"};
  const Reply empty{.noValue = true};
  // What an SR Linux answers a user whose role may not read the subtree.
  const Reply refused{.code = grpc::PERMISSION_DENIED,
                      .message = "access denied: /routing-policy for user u"};
  const std::string kRefused =
      "gnmi get \"/routing-policy\": rpc error: code = PermissionDenied desc = access denied: "
      "/routing-policy for user u";
  struct Case {
    std::string name, path;
    Reply reply;
    std::map<std::string, std::string> errors;
    std::vector<std::string> absentKeys;
    bool noInterfaces = false, noNeighbors = false, noFacts = false;
  } cases[] = {
      {"chassis fails", "/platform/chassis", down, {}, {}, false, false, true},
      {"chassis empty", "/platform/chassis", empty, {}, {}, false, false, true},
      {"chassis undecodable", "/platform/chassis", {.json = "[1]"}, {}, {}, false, false, true},
      {"interfaces fail",
       "/interface",
       down,
       {{"interfaces", "gnmi get \"/interface\": rpc error: code = Unavailable desc = down"}},
       {},
       true},
      {"interfaces empty", "/interface", empty, {}, {}, true},
      {"interfaces undecodable",
       "/interface",
       {.json = R"({"interface":[{"mtu":"9000"}]})"},
       {{"interfaces", "response could not be parsed"}},
       {},
       true},
      {"network instances fail",
       "/network-instance",
       down,
       {},
       {"vrfs", "static_routes", "mpls", "igp"}},
      {"network instances empty",
       "/network-instance",
       empty,
       {},
       {"vrfs", "static_routes", "mpls", "igp"}},
      {"network instances: one mapper's member wrong",
       "/network-instance",
       {.json = R"({"network-instance":[{"name":"x","type":5}]})"},
       {},
       {"vrfs"}},
      {"bgp fails",
       "/network-instance[name=default]/protocols/bgp",
       down,
       {{"bgp_neighbors",
         "gnmi get \"/network-instance[name=default]/protocols/bgp\": rpc error: "
         "code = Unavailable desc = down"}},
       {"bgp_groups", "bgp_neighbors_configured", "policy_bindings"},
       false,
       true},
      {"bgp empty",
       "/network-instance[name=default]/protocols/bgp",
       empty,
       {{"bgp_neighbors", "no JSON payload in the gNMI response"}},
       {"bgp_groups", "bgp_neighbors_configured", "policy_bindings"},
       false,
       true},
      {"bgp count not a number",
       "/network-instance[name=default]/protocols/bgp",
       {.json =
            R"({"neighbor":[{"peer-address":"1.1.1.1","afi-safi":[{"received-routes":"x"}]}]})"},
       {{"bgp_neighbors", "response could not be parsed"}},
       {},
       false,
       true},
      {"bgp member of wrong kind",
       "/network-instance[name=default]/protocols/bgp",
       {.json = R"({"import-policy":"R","neighbor":[]})"},
       {},
       {"policy_bindings"}},
      {"routing policy refused",
       "/routing-policy",
       refused,
       {{"routing_policy", kRefused}, {"policy_names", kRefused}, {"prefix_lists", kRefused}},
       {"policies", "prefix_lists", "prefix_list_entries", "communities", "community_members",
        "as_path_sets", "as_path_members"}},
      {"routing policy empty",
       "/routing-policy",
       empty,
       {{"routing_policy", "no JSON payload in the gNMI response"},
        {"policy_names", "no JSON payload in the gNMI response"},
        {"prefix_lists", "no JSON payload in the gNMI response"}},
       {"policies", "prefix_lists", "prefix_list_entries", "communities", "community_members",
        "as_path_sets", "as_path_members"}},
      {"routing policy sequence-id not a number",
       "/routing-policy",
       {.json = R"({"policy":[{"name":"P","statement":[{"sequence-id":"ten"}]}]})"},
       {{"routing_policy", "response could not be parsed"},
        {"policy_names", "response could not be parsed"},
        {"prefix_lists", "response could not be parsed"}},
       {"policies", "prefix_lists", "prefix_list_entries", "communities", "community_members",
        "as_path_sets", "as_path_members"}},
  };
  for (const auto& c : cases) {
    Router r;
    r.srv->SetGet(c.path, c.reply);
    auto st = r.drv->CollectState(Context::Background(), {});
    ASSERT_TRUE(st) << c.name;
    std::map<std::string, std::string> errs =
        st->DomainErrors ? *st->DomainErrors : std::map<std::string, std::string>{};
    EXPECT_EQ(errs, c.errors) << c.name;
    for (const auto& k : c.absentKeys)
      EXPECT_FALSE(st->ObservedConfig.contains(k)) << c.name << " " << k;
    EXPECT_EQ(st->ObservedConfig.size(), 14 - c.absentKeys.size()) << c.name;
    EXPECT_EQ(!st->Interfaces, c.noInterfaces) << c.name;
    EXPECT_EQ(!st->BGPNeighbors, c.noNeighbors) << c.name;
    EXPECT_EQ(!st->RouterFacts->contains("vendor"), c.noFacts) << c.name;
    // The names are read only with the routing policy: when that read failed they are left
    // unset, never an empty list.
    const bool policyRead = !errs.contains("routing_policy");
    EXPECT_EQ(st->PolicyNames.has_value(), policyRead) << c.name;
    EXPECT_EQ(st->PrefixLists.has_value(), policyRead) << c.name;
  }
}

// A status of the router's own is an answer: a router refusing every read has its state, each
// domain noted. One whose every read went unanswered (the connection gone) has none, only why.
TEST(SRLCollect, EveryReadRefusedIsAStateEveryReadLostIsNot) {
  const char* paths[] = {"/platform/chassis",
                         "/system/information",
                         "/interface",
                         "/network-instance",
                         "/network-instance[name=default]/protocols/bgp",
                         "/routing-policy"};
  Router r;
  for (const char* p : paths) {
    r.srv->SetGet(p, {.code = grpc::PERMISSION_DENIED, .message = "access denied"});
  }
  auto refused = r.drv->CollectState(Context::Background(), {});
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(refused->DomainErrors);
  EXPECT_EQ(refused->DomainErrors->size(), 5u);

  for (const char* p : paths) r.srv->SetGet(p, {.code = grpc::UNAVAILABLE, .message = "down"});
  auto lost = r.drv->CollectState(Context::Background(), {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "no domain read: gnmi get \"/platform/chassis\": rpc error: code = Unavailable desc = "
            "down");
}

TEST(SRLCollect, SmallMappers) {
  struct Kind {
    const char* name;
    const char* kind;
  } kinds[] = {{"lag1", "lag"},   {"lo0", "loopback"},  {"mgmt0", "mgmt"},
               {"irb0", "other"}, {"system0", "other"}, {"ethernet-1/1", "physical"}};
  for (const auto& k : kinds) EXPECT_EQ(srlIfaceKind(k.name), k.kind) << k.name;

  struct State {
    const char* in;
    const char* out;
  } states[] = {{"ESTABLISHED", "Established"},
                {"open-confirm", "OpenConfirm"},
                {"OpenSent", "OpenSent"},
                {"open-sent", "OpenSent"},
                {"idle", "Idle"},
                {"Weird-State", "Weird-State"}};
  for (const auto& s : states) EXPECT_EQ(normalizeSRLSessionState(s.in), s.out) << s.in;

  base::WallTime now{std::chrono::seconds(1767225600)};
  struct Up {
    const char* in;
    int64_t secs;
    const char* text;
  } ups[] = {{"2025-12-31T23:00:00.5Z trailing words", 3599, "59m59s"},
             {"2025-12-30T00:00:00Z", 172800, "2d0h"},
             {"2026-01-01T00:00:00Z", 0, ""},
             {"2026-01-02T00:00:00Z", 0, ""},
             // Far from now: the gap, or the instant itself, is past the clock's range.
             {"1700-01-01T00:00:00Z", 10287561600, "119069d0h"},
             {"1012-12-31T23:00:00.5Z since boot", 0, ""},
             {"9999-12-31T23:59:59Z", 0, ""},
             {"yesterday", 0, ""},
             {"  ", 0, ""}};
  for (const auto& u : ups) {
    auto got = srlUptime(u.in, now);
    EXPECT_EQ(got.seconds, u.secs) << u.in;
    EXPECT_EQ(got.text, u.text) << u.in;
  }
  EXPECT_EQ(srlCount("12"), 12);
  EXPECT_EQ(srlCount("1.5"), 0);
  EXPECT_EQ(srlCount("x"), 0);

  // A BGP reply with no neighbours still gives groups and configured neighbours.
  EXPECT_EQ(mapSRLBgpGroups("{}")->size(), 0u);
  EXPECT_EQ(mapSRLNeighborsConfigured("{}")->size(), 0u);
  EXPECT_FALSE(mapSRLNeighbors("[]", now));
}

const char kConfig[] = R"({
 "srl_nokia-interfaces:interface":[{"name":"ethernet-1/1","admin-state":"enable","subinterface":[{"index":0}]}],
 "srl_nokia-network-instance:network-instance":[
  {"name":"blue","protocols":{"bgp":{"autonomous-system":1,"neighbor":[{"peer-address":"10.9.9.9"}]}}},
  {"name":"default","protocols":{"srl_nokia-bgp:bgp":{"autonomous-system":"65000",
   "group":[{"group-name":"IBGP","peer-as":65000,"local-as":{"as-number":65100},
             "import-policy":["IN"],"export-policy":[],
             "afi-safi":[{"afi-safi-name":"srl_nokia-common:ipv6-unicast"},{"afi-safi-name":"ipv4-unicast","admin-state":"enable"},
                         {"afi-safi-name":"evpn","admin-state":"disable"}]},
            {"group-name":"EBGP","peer-as":65002},{"group-name":"NOAS"},{"group-name":""}],
   "neighbor":[{"peer-address":"192.0.2.2","peer-as":65000,"peer-group":"IBGP","description":"core b",
                "authentication":{"keychain":"KC"},"transport":{"local-address":"192.0.2.100"},
                "afi-safi":[{"afi-safi-name":"ipv4-unicast","ipv4-unicast":{"prefix-limit":{"max-received-routes":1000}}},
                            {"afi-safi-name":"ipv6-unicast","ipv6-unicast":{"prefix-limit":{"max-received-routes":"500"}}},
                            {"afi-safi-name":"x","ipv4-unicast":{"prefix-limit":{"max-received-routes":2000}}}]},
               {"peer-address":"192.0.2.1","peer-as":65000,"peer-group":"IBGP","authentication":{}},
               {"peer-address":"198.51.100.1","peer-as":"65002","export-policy":["OUT"],"local-as":{"as-number":"64999"}},
               {"peer-address":""}]}}}],
 "srl_nokia-routing-policy:routing-policy":{
  "prefix-set":[{"name":"V4","prefix":[{"ip-prefix":"10.0.0.0/8","mask-length-range":"exact"},{"ip-prefix":"172.16.0.0/12","mask-length-range":" 16 .. 24 "}]},
                {"name":"MIXED","prefix":[{"ip-prefix":"10.0.0.0/8"},{"ip-prefix":"2001:db8::/32","mask-length-range":"16-24"}]},
                {"name":"V6","prefix":[{"ip-prefix":"2001:db8::/32","mask-length-range":"32..48"}]},
                {"name":"NONE"}],
  "community-set":[{"name":"STD","member":["65000:1","no-export"]},{"name":"LARGE","member":["65000:1:2"]},{"name":"EMPTY"}],
  "as-path-set":[{"name":"AP","expression":"^65000_"},{"name":"NOEXP"}],
  "policy":[{"name":"P1","statement":[
     {"sequence-id":10,"match":{"prefix":{"prefix-set":"V4"},"bgp":{"community-set":"STD","as-path":{"as-path-set":"AP"}}},
      "action":{"policy-result":"accept","bgp":{"local-preference":{"set":200},"med":{"set":"50"},
        "as-path":{"prepend":{"as-number":65000,"repeat-n":0}},"communities":{"add":"STD","remove":"LARGE"}}}},
     {"sequence-id":"20","name":"","match":{},"action":{"policy-result":"reject"}}],
     "default-action":{"policy-result":"reject"}},
   {"name":"P2","statement":[{"name":"named","action":{"bgp":{"as-path":{"prepend":{"as-number":65001,"repeat-n":3}}}}}],
     "default-action":{}}]}})";

TEST(SRLDiscovery, GoldenConfig) {
  Router r;
  r.srv->SetGet("/", {.json = kConfig});
  auto dc = r.drv->PullConfig(Context::Background());
  ASSERT_TRUE(dc) << dc.error().message();
  EXPECT_EQ(dc->RawConfig, kConfig);  // byte-equal, module prefixes and all
  drivers::Json j = *dc;
  j.erase("raw_config");
  EXPECT_EQ(
      j.dump(),
      R"({"platform":"srlinux","collected_at":"2026-01-01T00:00:00Z","neighbors":[{"peer_ip":"192.0.2.1","peer_asn":65000,"group":"IBGP"},{"peer_ip":"192.0.2.2","peer_asn":65000,"description":"core b","group":"IBGP","address_families":["ipv4-unicast","ipv6-unicast","x"],"max_prefix_v4":2000,"max_prefix_v6":500,"local_address":"192.0.2.100","auth_key_present":true},{"peer_ip":"198.51.100.1","peer_asn":65002,"export_policies":["OUT"],"local_as":64999}],"peer_groups":[{"name":"EBGP","type":"external","neighbor_count":0},{"name":"IBGP","type":"internal","local_as":65100,"import_policies":["IN"],"address_families":["ipv4-unicast","ipv6-unicast"],"neighbor_count":2},{"name":"NOAS","neighbor_count":0}],"communities":[{"name":"EMPTY","members":[],"type":"standard"},{"name":"LARGE","members":["65000:1:2"],"type":"large"},{"name":"STD","members":["65000:1","no-export"],"type":"standard"}],"prefix_lists":[{"name":"MIXED","family":"","entries":[{"prefix":"10.0.0.0/8"},{"prefix":"2001:db8::/32"}]},{"name":"NONE","family":"","entries":[]},{"name":"V4","family":"ipv4","entries":[{"prefix":"10.0.0.0/8"},{"prefix":"172.16.0.0/12","ge":16,"le":24}]},{"name":"V6","family":"ipv6","entries":[{"prefix":"2001:db8::/32","ge":32,"le":48}]}],"as_path_filters":[{"name":"AP","entries":[{"regex":"^65000_"}]},{"name":"NOEXP","entries":[]}],"policies":[{"name":"P1","terms":[{"name":"10","match":{"as_path_set":"AP","community_set":"STD","prefix_set":"V4"},"action":"accept","set":{"as_path_prepend":{"as_number":65000},"community_add":"STD","community_remove":"LARGE","local_preference":200,"med":50}},{"name":"20","action":"reject"},{"name":"default-action","action":"reject"}]},{"name":"P2","terms":[{"name":"named","set":{"as_path_prepend":{"as_number":65001,"repeat_n":3}}}]}],"interfaces":[{"name":"ethernet-1/1","kind":"physical","admin_up":true,"oper_up":false},{"name":"ethernet-1/1.0","admin_up":false,"oper_up":false,"parent":"ethernet-1/1"}]})");
  auto calls = r.srv->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/");
  EXPECT_EQ(calls[0].get.type(), gnmi::GetRequest::CONFIG);
}

TEST(SRLDiscovery, WithoutRoutingPolicyOrDefaultInstance) {
  Router r;
  r.srv->SetGet("/", {.json = R"({"interface":[],"network-instance":[{"name":"blue"}]})"});
  auto dc = r.drv->PullConfig(Context::Background());
  ASSERT_TRUE(dc);
  drivers::Json j = *dc;
  EXPECT_EQ(
      j.dump(),
      R"({"platform":"srlinux","collected_at":"2026-01-01T00:00:00Z","neighbors":null,"peer_groups":null,"communities":null,"prefix_lists":null,"as_path_filters":null,"policies":null,"interfaces":[],"raw_config":"{\"interface\":[],\"network-instance\":[{\"name\":\"blue\"}]}"})");
}

// Discovery reads the default network-instance's BGP only; BGP in any other instance is named
// in one warning line rather than left out in silence.
TEST(SRLDiscovery, BGPOfOtherInstancesIsNamed) {
  struct Case {
    std::string config;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"network-instance":[{"name":"default","protocols":{"bgp":{}}},
          {"name":"blue","protocols":{"srl_nokia-bgp:bgp":{"neighbor":[{"peer-address":"10.0.0.1"}]}}},
          {"name":"mgmt","protocols":{}},{"name":"red","protocols":{"bgp":{}}},
          {"name":"blue","protocols":{"bgp":{}}}]})",
       {"BGP of network-instance blue, red not read: discovery reads the BGP of the default "
        "network-instance only"}},
      {R"({"network-instance":[{"name":"default","protocols":{"bgp":{}}},{"name":"mgmt"},
          {"name":"red","protocols":{"bgp":null}}]})",
       {}},
  };
  for (const auto& c : cases) {
    Router r;
    r.srv->SetGet("/", {.json = c.config});
    auto dc = r.drv->PullConfig(Context::Background());
    ASSERT_TRUE(dc) << dc.error().message();
    EXPECT_EQ(dc->Warnings, c.warnings) << c.config;
    auto tree = internal::mapSRLConfigTree(stripModulePrefixes(c.config));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->Warnings, c.warnings) << c.config;
  }
}

TEST(SRLDiscovery, Errors) {
  struct Case {
    std::string name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"get fails",
       {.code = grpc::UNAVAILABLE, .message = "down"},
       "gnmi get config: gnmi get \"/\": rpc error: code = Unavailable desc = down"},
      {"no value", {.noValue = true}, "no JSON payload in the gNMI response"},
      {"wrong kind",
       {.json =
            R"({"network-instance":[{"name":"default","protocols":{"bgp":{"group":[{"peer-as":true}]}}}]})"},
       "response could not be parsed: member \"peer-as\": want number text, got bool"},
      {"not json",
       {.json = "{"},
       "response could not be parsed: invalid JSON: The JSON document has an improper structure: "
       "missing or superfluous commas, braces, missing keys, etc."},
  };
  for (const auto& c : cases) {
    Router r;
    r.srv->SetGet("/", c.reply);
    auto dc = r.drv->PullConfig(Context::Background());
    ASSERT_FALSE(dc) << c.name;
    EXPECT_EQ(dc.error().message(), c.err) << c.name;
  }
}

TEST(SRLDiscovery, SmallHelpers) {
  EXPECT_EQ(parseMaskLengthRange("exact"), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(parseMaskLengthRange(" 16 .. 24 "), std::make_pair(int64_t(16), int64_t(24)));
  EXPECT_EQ(parseMaskLengthRange("16-24"), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(identityValue(" srl:ipv4-unicast "), "ipv4-unicast");
  EXPECT_EQ(identityValue("a:b:c"), "b:c");
  EXPECT_EQ(numOrZero("-12"), -12);
  EXPECT_EQ(numOrZero("1.0"), 0);
  EXPECT_EQ(numOrZero("99999999999999999999"), 0);
  EXPECT_EQ(communityType({"65000:1", "no-export"}), "standard");
  EXPECT_EQ(communityType({"65000:1:2"}), "large");
  EXPECT_EQ(communityType({}), "standard");
}

}  // namespace
}  // namespace nimbrook::srlinux
