#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/collector/collector.h"
#include "internal/drivers/mikrotik/fake_router_test.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"

namespace nimbrook::mikrotik {
namespace {

using fakerouter::RosFake;
using Reply = RosFake::Reply;
using drivers::Json;

struct Router : testkit::FakeRouter {
  Router() { connect(); }
  void failOn(std::string word) {
    fake->AddHook([word](const RosFake::Command& c) -> std::optional<Reply> {
      if (c.word == word) return Reply{.close = true};
      return std::nullopt;
    });
  }
};

void seedState(RosFake& f) {
  f.Seed("/system/resource", {{{"version", "7.14.2"}, {"board-name", "CHR"}, {"cpu-load", "3"}}});
  f.Seed("/routing/bgp/connection",
         {{{"name", "nbrk-p1"},
           {"remote.address", "127.0.0.2"},
           {"remote.as", "65001"},
           {"vrf", "main"},
           {"templates", "t1"},
           {"input.filter", "nbrk-in"}},
          {{"name", "p2"}, {"address", "127.0.0.3"}, {"state", "idle"}, {"vrf", "red"}},
          {{"name", "noaddr"}}});
  f.Seed("/routing/bgp/session",
         {{{"name", "old"}, {"remote.address", "127.0.0.2"}, {"established", "false"}},
          {{"name", "nbrk-p1-1"},
           {"remote.address", "127.0.0.2"},
           {"established", "true"},
           {"uptime", "1h2m"},
           {"prefix-count", "99"}}});
  f.Seed(
      "/routing/route",
      {{{"dst-address", "10.0.0.0/24"}, {"bgp.session", "nbrk-p1-1"}, {"contribution", "active"}},
       {{"dst-address", "2001:db8::/32"}, {"bgp.session", "nbrk-p1-1"}, {"contribution", "active"}},
       {{"dst-address", "10.1.0.0/24"},
        {"bgp.session", "nbrk-p1-1"},
        {"contribution", "candidate"}}});
  f.Seed("/routing/bgp/advertisements", {{{"peer", "nbrk-p1-1"}, {"dst", "192.0.2.0/24"}},
                                         {{"peer", "x"}, {"dst", "198.51.100.0/24"}}});
  f.Seed("/ip/firewall/address-list", {{{"list", "a"}, {"comment", "nimbrook"}},
                                       {{"list", "b"}, {"comment", "nimbrook"}},
                                       {{"list", "a"}, {"comment", "nimbrook"}},
                                       {{"list", "c"}, {"comment", "nimbrook. keep"}}});
  f.Seed("/interface",
         {{{"name", "ether1"}, {"type", "ether"}, {"running", "true"}, {"mtu", "1500"}}});
  f.Seed("/ip/address", {{{"interface", "ether1"}, {"address", "10.0.0.1/24"}}});
  f.Seed("/routing/filter/rule", {{{"chain", "nbrk-in"},
                                   {"comment", "nimbrook"},
                                   {"rule", "if (dst in 10.0.0.0/8) { accept }"}}});
  f.Seed("/routing/bgp/template", {{{"name", "default"}}, {{"name", "t1"}}});
}

TEST(MikrotikCollect, PrintOrderAndState) {
  Router r;
  seedState(*r.fake);
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  const std::vector<std::string> want = {"/system/resource/print",
                                         "/routing/bgp/connection/print",
                                         "/routing/bgp/session/print",
                                         "/routing/route/print",
                                         "/routing/bgp/advertisements/print",
                                         "/ip/firewall/address-list/print",
                                         "/interface/print",
                                         "/interface/bonding/print",
                                         "/interface/vlan/print",
                                         "/ip/address/print",
                                         "/ipv6/address/print",
                                         "/routing/filter/rule/print",
                                         "/ip/firewall/filter/print",
                                         "/ipv6/firewall/filter/print",
                                         "/routing/bgp/template/print",
                                         "/ip/vrf/print",
                                         "/ip/route/print",
                                         "/ipv6/route/print",
                                         "/mpls/interface/print",
                                         "/mpls/ldp/print",
                                         "/routing/ospf/instance/print",
                                         "/routing/ospf/area/print",
                                         "/routing/ospf/interface-template/print",
                                         "/routing/isis/instance/print",
                                         "/routing/isis/interface-template/print",
                                         "/routing/filter/rule/print"};
  EXPECT_EQ(r.fake->ReceivedWords(), want);
  EXPECT_EQ(st->RouterFacts->at("cpu_load"), "3");
  ASSERT_EQ(st->BGPNeighbors->size(), 2u);
  const auto& n = (*st->BGPNeighbors)[0];
  EXPECT_EQ(n.State, "Established");
  EXPECT_EQ(n.ReceivedPrefixes, 2);  // the routes, not "prefix-count"
  EXPECT_EQ(n.AdvertisedPrefixes, 1);
  EXPECT_EQ(n.UptimeSeconds, 3720);
  EXPECT_EQ(n.VRF, "");
  EXPECT_EQ((*st->BGPNeighbors)[1].State, "Idle");  // RouterOS 6's word, as every driver says it
  EXPECT_EQ((*st->BGPNeighbors)[1].VRF, "red");
  EXPECT_EQ(*st->PrefixLists, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*st->PolicyNames, std::vector<std::string>{"nbrk-in"});
  EXPECT_EQ(st->Interfaces->at(0).IPv4, std::vector<std::string>{"10.0.0.1/24"});
  EXPECT_FALSE(st->DomainErrors);
  EXPECT_EQ(
      Json(st->ObservedConfig).dump(),
      R"({"bgp_groups":{"t1":["127.0.0.2"]},"bgp_neighbors_configured":["127.0.0.2"],"community_members":{"nbrk-in":[]},"firewall":{"policies":[],"bindings":[]},"igp":[],"mpls":{"protocols":[],"interfaces":[]},"policy_bindings":["127.0.0.2|import|nbrk-in"],"prefix_list_entries":{"nbrk-in":["10.0.0.0/8|8|8"]},"static_routes":[],"vrfs":[]})");
}

// RouterOS 6: no connection or session menus; the peer rows hold state, count and uptime, and
// the queries answer from the menus that version has.
void seedRouterOS6(RosFake& f) {
  f.SetMissingMenus({"/routing/bgp/connection", "/routing/bgp/session", "/routing/route"});
  f.Seed("/system/resource", {{{"version", "6.49.10 (long-term)"}, {"board-name", "RB4011"}}});
  f.Seed("/routing/bgp/instance", {{{"name", "default"}, {"as", "65000"}}});
  f.Seed("/routing/bgp/peer", {{{"name", "peer1"},
                                {"instance", "default"},
                                {"remote-address", "127.0.0.2"},
                                {"remote-as", "65001"},
                                {"remote-id", "10.255.0.2"},
                                {"local-address", "127.0.0.1"},
                                {"address-families", "ip"},
                                {"state", "established"},
                                {"prefix-count", "120"},
                                {"uptime", "1w2d3h4m5s"},
                                {"used-hold-time", "3m"},
                                {"used-keepalive-time", "1m"},
                                {"updates-received", "130"},
                                {"updates-sent", "4"}},
                               {{"name", "peer6"},
                                {"remote-address", "2001:db8::2"},
                                {"remote-as", "65002"},
                                {"address-families", "ip,ipv6"},
                                {"state", "active"}}});
  f.Seed("/ip/route", {{{"dst-address", "10.1.0.0/16"}, {"received-from", "peer1"}},
                       {{"dst-address", "10.2.0.0/16"}, {"received-from", "peer1"}},
                       {{"dst-address", "10.3.0.0/16"}, {"received-from", "peer6"}},
                       {{"dst-address", "0.0.0.0/0"}, {"static", "true"}}});
  f.Seed("/ipv6/route", {{{"dst-address", "2001:db8:6::/48"}, {"received-from", "peer6"}}});
  f.Seed("/routing/bgp/advertisements",
         {{{"peer", "peer1"}, {"prefix", "192.0.2.0/24"}, {"nexthop", "127.0.0.1"}},
          {{"peer", "peer6"}, {"prefix", "198.51.100.0/24"}}});
}

TEST(MikrotikCollect, RouterOS6PeerRowsFillTheNeighbours) {
  Router r;
  seedRouterOS6(*r.fake);
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->DomainErrors) << Json(*st->DomainErrors).dump();
  ASSERT_TRUE(st->BGPNeighbors);
  EXPECT_EQ(Json(*st->BGPNeighbors).dump(),
            Json(std::vector<drivers::BGPNeighborState>{
                     {.PeerIP = "127.0.0.2",
                      .State = "Established",
                      .ASN = "65001",
                      .ReceivedPrefixes = 120,
                      .Uptime = "1w2d3h4m5s",
                      .UptimeSeconds = 7 * 86400 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
                     {.PeerIP = "2001:db8::2", .State = "Active", .ASN = "65002"}})
                .dump());
}

TEST(MikrotikQueries, RouterOS6AnswersFromItsOwnMenus) {
  Router r;
  seedRouterOS6(*r.fake);
  auto rx = r.d->GetReceivedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(*rx, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  // The address as the job spells it, compared parsed.
  auto rx6 = r.d->GetReceivedPrefixes(r.ctx, "2001:DB8:0::2");
  ASSERT_TRUE(rx6) << rx6.error().message();
  EXPECT_EQ(*rx6, (std::vector<std::string>{"10.3.0.0/16", "2001:db8:6::/48"}));
  auto tx = r.d->GetAdvertisedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(*tx, std::vector<std::string>{"192.0.2.0/24"});
  auto d = r.d->GetNeighborDetail(r.ctx, "127.0.0.2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(Json(*d).dump(),
            Json(drivers::BGPNeighborDetail{
                     .PeerIP = "127.0.0.2",
                     .PeerASN = "65001",
                     .PeerRouterID = "10.255.0.2",
                     .PeerGroup = "peer1",
                     .LocalIP = "127.0.0.1",
                     .State = "Established",
                     .Uptime = "1w2d3h4m5s",
                     .HoldTimeNegotiated = 180,
                     .KeepaliveNegotiated = 60,
                     .UpdatesReceived = 130,
                     .UpdatesSent = 4,
                     .AddressFamilies = {{.Family = "ipv4-unicast", .Accepted = 120}}})
                .dump());
  // A peer the router does not have is not present, said as such.
  auto absent = r.d->GetReceivedPrefixes(r.ctx, "127.0.0.9");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "unsupported: GetReceivedPrefixes (peer not present): no /routing/bgp/peer has "
            "remote-address 127.0.0.9");
  // A row of a shape this reader does not know fails the query rather than count as nothing.
  r.fake->Seed("/routing/bgp/advertisements", {{{"peer", "peer1"}, {"dst", "192.0.2.0/24"}}});
  auto odd = r.d->GetAdvertisedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "get bgp advertisements: /routing/bgp/advertisements/print: a row without prefix");
}

// RouterOS 6 with VRFs: each VRF's BGP is an instance of its own on its routing table, and one
// address can be a peer in several. The customer's row comes first, as an operator may have
// added it.
void seedRouterOS6Instances(RosFake& f) {
  f.SetMissingMenus({"/routing/bgp/connection", "/routing/bgp/session", "/routing/route"});
  f.Seed("/routing/bgp/instance", {{{"name", "default"}, {"as", "65000"}},
                                   {{"name", "CUST"}, {"routing-table", "cust"}},
                                   {{"name", "BLUE"}, {"routing-table", "blue"}},
                                   // Named at will, on the main table all the same.
                                   {{"name", "transit2"}, {"routing-table", "main"}}});
  auto peer = [](std::string name, std::string instance, std::string address, std::string as) {
    RosFake::Row r = {{"name", name},    {"remote-address", address},
                      {"remote-as", as}, {"state", "established"},
                      {"uptime", "1h"},  {"address-families", "ip"}};
    if (!instance.empty()) r["instance"] = instance;
    return r;
  };
  f.Seed("/routing/bgp/peer",
         {peer("CE-CUST", "CUST", "127.0.0.2", "64999"),
          // No instance: the default one's.
          peer("transit", "", "127.0.0.2", "65001"), peer("ce-blue9", "BLUE", "127.0.0.9", "64998"),
          peer("ce-cust9", "CUST", "127.0.0.9", "64997"),
          peer("dup-a", "default", "127.0.0.5", "65005"),
          peer("dup-b", "transit2", "127.0.0.5", "65005")});
  f.Seed("/ip/route", {{{"dst-address", "192.0.2.0/24"}, {"received-from", "CE-CUST"}},
                       {{"dst-address", "203.0.113.0/24"}, {"received-from", "transit"}}});
  f.Seed("/routing/bgp/advertisements", {{{"peer", "CE-CUST"}, {"prefix", "192.0.2.128/25"}},
                                         {{"peer", "transit"}, {"prefix", "198.51.100.0/24"}}});
}

TEST(MikrotikQueries, RouterOS6JobsReadTheMainTablesPeerRow) {
  Router r;
  seedRouterOS6Instances(*r.fake);
  struct Case {
    std::string peer;
    std::vector<std::string> received, advertised;
    std::string as;   // of the detail; empty: err for every query
    std::string err;  // after "<operation>: " where the error names one
  } cases[] = {
      {"127.0.0.2", {"203.0.113.0/24"}, {"198.51.100.0/24"}, "65001", ""},
      {"127.0.0.9",
       {},
       {},
       "",
       "peer 127.0.0.9 has BGP peers only outside the main routing table: ce-blue9 (instance "
       "BLUE, routing-table blue), ce-cust9 (instance CUST, routing-table cust); the job names no "
       "VRF, so none was read"},
      {"127.0.0.5",
       {},
       {},
       "",
       "peer 127.0.0.5 has more than one /routing/bgp/peer in the main routing table (dup-a, "
       "dup-b); the job cannot say which, so none was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto rx = r.d->GetReceivedPrefixes(r.ctx, c.peer);
    auto tx = r.d->GetAdvertisedPrefixes(r.ctx, c.peer);
    auto d = r.d->GetNeighborDetail(r.ctx, c.peer);
    if (c.as.empty()) {
      for (const std::string& m :
           {rx ? std::string() : rx.error().message(), tx ? std::string() : tx.error().message(),
            d ? std::string() : d.error().message()}) {
        EXPECT_EQ(m, c.err);
      }
      continue;
    }
    ASSERT_TRUE(rx) << rx.error().message();
    EXPECT_EQ(*rx, c.received);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(*tx, c.advertised);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->PeerASN, c.as);
  }
  // A row whose instance the router does not list cannot be placed: refused, not guessed.
  r.fake->Seed("/routing/bgp/peer",
               {{{"name", "orphan"}, {"instance", "GONE"}, {"remote-address", "127.0.0.6"}}});
  auto orphan = r.d->GetNeighborDetail(r.ctx, "127.0.0.6");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(),
            "/routing/bgp/peer orphan with remote-address 127.0.0.6 names instance GONE, which "
            "/routing/bgp/instance does not list: its routing table is not known, so none was "
            "read");
}

// Collection labels each RouterOS 6 session with its instance's routing table.
TEST(MikrotikCollect, RouterOS6SessionsCarryTheirInstancesTable) {
  Router r;
  seedRouterOS6Instances(*r.fake);
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->DomainErrors);
  ASSERT_TRUE(st->BGPNeighbors);
  std::vector<std::string> got;
  for (const auto& n : *st->BGPNeighbors) {
    got.push_back(n.PeerIP + " " + (n.VRF.empty() ? "-" : n.VRF) + " " + n.ASN);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.2 cust 64999", "127.0.0.2 - 65001",
                                           "127.0.0.9 blue 64998", "127.0.0.9 cust 64997",
                                           "127.0.0.5 - 65005", "127.0.0.5 - 65005"}));
  // A session whose instance is not listed has no known table: not observed, never guessed.
  r.fake->Seed("/routing/bgp/peer",
               {{{"name", "orphan"}, {"instance", "GONE"}, {"remote-address", "127.0.0.6"}}});
  auto again = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->DomainErrors);
  EXPECT_EQ(again->DomainErrors->at("bgp_neighbors"),
            "/routing/bgp/peer orphan names instance GONE, which /routing/bgp/instance does not "
            "list: its routing table is not known");
  EXPECT_FALSE(again->BGPNeighbors);
}

// The advertisements table holds every prefix for every peer: it is read once for all the
// sessions, each counting only its own rows.
TEST(MikrotikCollect, AdvertisementsReadOnceForEverySession) {
  Router r;
  seedState(*r.fake);
  // Added to the sessions and advertisements seedState gave (one advertisement of nbrk-p1-1).
  r.fake->Seed("/routing/bgp/session",
               {{{"name", "p2-1"}, {"remote.address", "127.0.0.3"}, {"established", "true"}}});
  r.fake->Seed("/routing/bgp/advertisements", {{{"peer", "nbrk-p1-1"}, {"dst", "192.0.2.0/24"}},
                                               {{"peer", "p2-1"}, {"dst", "198.51.100.0/24"}},
                                               {{"peer", "p2-1"}, {"dst", "203.0.113.0/24"}},
                                               {{"peer", "p2-1"}, {"dst", "203.0.113.128/25"}},
                                               {{"peer", "other"}, {"dst", "10.9.0.0/16"}}});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 2u);
  EXPECT_EQ((*st->BGPNeighbors)[0].AdvertisedPrefixes, 2);
  EXPECT_EQ((*st->BGPNeighbors)[1].AdvertisedPrefixes, 3);
  const auto words = r.fake->ReceivedWords();
  EXPECT_EQ(std::count(words.begin(), words.end(), "/routing/bgp/advertisements/print"), 1);
  EXPECT_EQ(std::count(words.begin(), words.end(), "/routing/route/print"), 2);
}

// One address in the main table and in VRFs: each neighbour reports its own connection's
// session (state, uptime, counts), never the other table's; a connection whose only session to
// its address is another connection's reports none. A listen range is no neighbour: each
// session that came in through it is, under its own address.
TEST(MikrotikCollect, EachNeighbourReportsItsOwnConnectionsSession) {
  Router r;
  r.fake->Seed("/routing/bgp/connection",
               {{{"name", "p-main"}, {"remote.address", "127.0.0.2"}, {"vrf", "main"}},
                {{"name", "p-blue"}, {"remote.address", "127.0.0.2"}, {"vrf", "blue"}},
                {{"name", "p"}, {"remote.address", "127.0.0.2/32"}, {"vrf", "red"}},
                {{"name", "dyn"}, {"remote.address", "127.0.1.0/24"}}});
  auto session = [](std::string name, std::string up, std::string uptime) {
    return RosFake::Row{{"name", std::move(name)},
                        {"remote.address", "127.0.0.2"},
                        {"established", std::move(up)},
                        {"uptime", std::move(uptime)}};
  };
  // The main table's connection keeps a session that went down beside the one up.
  auto through = [](std::string name, std::string address, std::string up) {
    return RosFake::Row{{"name", std::move(name)},
                        {"remote.address", std::move(address)},
                        {"remote.as", "65077"},
                        {"established", std::move(up)}};
  };
  r.fake->Seed("/routing/bgp/session",
               {session("p-main-1", "false", ""), session("p-main-2", "true", "1h"),
                session("p-blue-1", "false", ""), through("dyn-1", "127.0.1.5", "true"),
                through("dyn-2", "127.0.1.6", "false"), through("dyn-3", "127.0.1.6", "true"),
                through("dyn-4", "127.0.2.9", "true")});
  auto route = [](std::string dst, std::string session) {
    return RosFake::Row{{"dst-address", std::move(dst)},
                        {"bgp.session", std::move(session)},
                        {"contribution", "active"}};
  };
  r.fake->Seed("/routing/route",
               {route("10.1.0.0/16", "p-main-2"), route("10.2.0.0/16", "p-main-2"),
                route("10.3.0.0/16", "p-blue-1"), route("10.4.0.0/16", "p-main-1"),
                route("10.5.0.0/16", "dyn-3")});
  r.fake->Seed("/routing/bgp/advertisements", {{{"peer", "p-main-2"}, {"dst", "10.9.0.0/16"}},
                                               {{"peer", "p-blue-1"}, {"dst", "10.8.0.0/16"}},
                                               {{"peer", "p-blue-1"}, {"dst", "10.7.0.0/16"}}});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->BGPNeighbors);
  struct Want {
    std::string peer, vrf, state, uptime;
    int64_t received, advertised;
    std::string asn;
  };
  const std::vector<Want> want = {{"127.0.0.2", "", "Established", "1h", 2, 1, ""},
                                  {"127.0.0.2", "blue", "unknown", "", 1, 2, ""},
                                  {"127.0.0.2/32", "red", "unknown", "", 0, 0, ""},
                                  {"127.0.1.5", "", "Established", "", 0, 0, "65077"},
                                  {"127.0.1.6", "", "Established", "", 1, 0, "65077"}};
  ASSERT_EQ(st->BGPNeighbors->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& n = (*st->BGPNeighbors)[i];
    EXPECT_EQ(n.PeerIP, want[i].peer);
    EXPECT_EQ(n.ASN, want[i].asn);
    EXPECT_EQ(n.VRF, want[i].vrf);
    EXPECT_EQ(n.State, want[i].state);
    EXPECT_EQ(n.Uptime, want[i].uptime);
    EXPECT_EQ(n.ReceivedPrefixes, want[i].received);
    EXPECT_EQ(n.AdvertisedPrefixes, want[i].advertised);
  }
}

TEST(MikrotikCollect, FailureTable) {
  struct Case {
    std::vector<std::string> cut;  // prints whose connection is cut before they are answered
    std::function<void(const drivers::DeviceState&)> check;
  };
  // A cut print is a failed read of its own domain alone: the connection is out of step, and
  // the prints after it go over a new one. Only one new connection per collection: after a
  // second cut the rest fails at once.
  const std::vector<Case> cases = {
      {{"/routing/bgp/connection/print"},
       [](const drivers::DeviceState& s) {
         EXPECT_FALSE(s.BGPNeighbors);
         EXPECT_EQ(s.DomainErrors->at("bgp_neighbors"), "read word: EOF");
         EXPECT_FALSE(s.ObservedConfig.contains("bgp_groups"));
         EXPECT_TRUE(s.Interfaces);
         EXPECT_EQ(*s.PolicyNames, std::vector<std::string>{"nbrk-in"});
       }},
      {{"/ip/firewall/address-list/print"},
       [](const drivers::DeviceState& s) {
         EXPECT_FALSE(s.PrefixLists);
         EXPECT_EQ(s.DomainErrors->at("prefix_lists"), "read word: EOF");
         EXPECT_TRUE(s.BGPNeighbors);
         EXPECT_TRUE(s.Interfaces);
         EXPECT_EQ(s.DomainErrors->size(), 1u);
       }},
      // Interfaces without their addresses would read as addresses removed.
      {{"/interface/bonding/print"},
       [](const drivers::DeviceState& s) {
         EXPECT_FALSE(s.Interfaces);
         EXPECT_EQ(s.DomainErrors->at("interfaces"), "read word: EOF");
         EXPECT_EQ(*s.PolicyNames, std::vector<std::string>{"nbrk-in"});
       }},
      {{"/ip/vrf/print"},
       [](const drivers::DeviceState& s) {
         EXPECT_TRUE(s.ObservedConfig.contains("firewall"));
         EXPECT_TRUE(s.ObservedConfig.contains("bgp_groups"));
         EXPECT_FALSE(s.ObservedConfig.contains("vrfs"));
         EXPECT_TRUE(s.ObservedConfig.contains("static_routes"));
         EXPECT_TRUE(s.ObservedConfig.contains("prefix_list_entries"));
         EXPECT_FALSE(s.DomainErrors);
       }},
      {{"/interface/print", "/ip/vrf/print"},
       [](const drivers::DeviceState& s) {
         EXPECT_EQ(s.DomainErrors->at("interfaces"), "read word: EOF");
         EXPECT_EQ(*s.PolicyNames, std::vector<std::string>{"nbrk-in"});
         EXPECT_TRUE(s.ObservedConfig.contains("bgp_groups"));
         for (const char* key :
              {"vrfs", "static_routes", "mpls", "igp", "prefix_list_entries", "community_members"})
           EXPECT_FALSE(s.ObservedConfig.contains(key)) << key;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut.back());
    Router r;
    seedState(*r.fake);
    for (const auto& word : c.cut) r.failOn(word);
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    c.check(*st);
    EXPECT_EQ(r.fake->connections(), 2);
  }
  // The second cut spends the one new connection: every print after it fails at once with why,
  // and none is sent.
  {
    Router r;
    seedState(*r.fake);
    r.failOn("/interface/print");
    r.failOn("/ip/vrf/print");
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    const auto words = r.fake->ReceivedWords();
    EXPECT_EQ(words.back(), "/ip/vrf/print");
    EXPECT_EQ(std::count(words.begin(), words.end(), "/login"), 1);
  }
  // Only the IPv6 firewall print answers (the IPv4 one never does, and fails on the word
  // bound): "firewall" holds the IPv6 chains alone, read over a new connection.
  Router r;
  r.fake->Seed("/ipv6/firewall/filter", {{{"chain", "c6"}, {"comment", "nbrk:x"}}});
  r.fake->AnswerLate({.word = "/ip/firewall/filter/print",
                      .delay = std::chrono::minutes(10),  // ends with the fake
                      .held = [&clock = r.clock] { clock.Advance(std::chrono::seconds(31)); }});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st);
  EXPECT_EQ(Json(st->ObservedConfig.at("firewall")).dump(),
            R"({"policies":[{"name":"c6","family":"ipv6"}],"bindings":[]})");
  for (const auto& cmd : r.fake->Received()) {
    if (cmd.word == "/ipv6/firewall/filter/print") {
      EXPECT_EQ(cmd.conn, 2);
    }
  }
}

// A router that drops off the network mid-collection: the print it took unanswered is its
// domain's failure; the one new dial is refused, and every later domain fails at once saying
// so, within the collection, not one word bound per print.
TEST(MikrotikCollect, RouterDroppingOffCostsOneRedial) {
  Router r;
  seedState(*r.fake);
  r.fake->DropOffAt({.word = "/interface/print"});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.fake->droppedOff());
  EXPECT_TRUE(st->BGPNeighbors);
  EXPECT_TRUE(st->PrefixLists);
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->at("interfaces"), "read word: EOF");
  EXPECT_EQ(st->DomainErrors->at("policy_names"),
            fmt::format("connection out of step after /interface/print: read word: EOF; not "
                        "reused; redial failed: connect to 127.0.0.1:{}: Connection refused",
                        r.fake->port()));
  for (const char* key : {"firewall", "vrfs", "static_routes", "igp", "prefix_list_entries"})
    EXPECT_FALSE(st->ObservedConfig.contains(key)) << key;
  EXPECT_EQ(r.fake->connections(), 1);
  EXPECT_EQ(r.fake->ReceivedWords().back(), "/interface/print");
}

// A router that drops off at the very first print, after the login, answered nothing: the
// collection has no state to report, only why.
TEST(MikrotikCollect, RouterDroppingOffBeforeAnyAnswerHasNoState) {
  Router r;
  seedState(*r.fake);
  r.fake->DropOffAt({.word = "/system/resource/print"});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no domain read: read word: EOF");
}

// A print answered after the word bound (a busy router) never lends its reply to a later
// print: its own domain is noted, and every print after it goes over a new connection, so each
// domain is read from its own reply (policy_names holds the router's nbrk-in).
TEST(MikrotikCollect, LateReplyIsNeverAnotherCommandsAnswer) {
  struct Case {
    std::string late;
    std::string domain;  // noted for the late print, or empty
    std::function<void(const drivers::DeviceState&)> check;
  };
  const std::vector<Case> cases = {
      {"/ipv6/address/print", "interfaces", nullptr},
      {"/routing/filter/rule/print", "policy_names", nullptr},
      // The route count falls back to the session's own; the advertisements are counted.
      {"/routing/route/print", "",
       [](const drivers::DeviceState& s) {
         ASSERT_TRUE(s.BGPNeighbors);
         EXPECT_EQ(s.BGPNeighbors->at(0).ReceivedPrefixes, 99);
         EXPECT_EQ(s.BGPNeighbors->at(0).AdvertisedPrefixes, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    Router r;
    seedState(*r.fake);
    // Its rows have neither chain nor comment: read as the filter rules, no policy name.
    r.fake->Seed("/ipv6/address", {{{"interface", "ether1"}, {"address", "2001:db8::1/64"}}});
    r.fake->AnswerLate({.word = c.late,
                        .delay = std::chrono::milliseconds(500),
                        .held = [&clock = r.clock] { clock.Advance(std::chrono::seconds(31)); }});
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    if (c.domain.empty()) {
      EXPECT_FALSE(st->DomainErrors) << Json(*st->DomainErrors).dump();
    } else {
      ASSERT_TRUE(st->DomainErrors);
      EXPECT_EQ(Json(*st->DomainErrors).dump(),
                Json({{c.domain, "read word: i/o timeout"}}).dump());
    }
    if (c.domain != "policy_names") {
      ASSERT_TRUE(st->PolicyNames);
      EXPECT_EQ(*st->PolicyNames, std::vector<std::string>{"nbrk-in"});
    }
    EXPECT_EQ(*st->PrefixLists, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(st->ObservedConfig.contains("prefix_list_entries"));
    EXPECT_EQ(Json(st->ObservedConfig.at("prefix_list_entries")).dump(),
              R"({"nbrk-in":["10.0.0.0/8|8|8"]})");
    if (c.check) c.check(*st);
    // Everything up to the late print on the first connection, everything after on the second.
    bool after = false;
    for (const auto& cmd : r.fake->Received()) {
      if (cmd.word == "/login") continue;
      EXPECT_EQ(cmd.conn, after ? 2 : 1) << cmd.word;
      if (cmd.word == c.late) after = true;
    }
    EXPECT_TRUE(after);
    EXPECT_EQ(r.fake->connections(), 2);
  }
}

// A print the router refuses is a failed read of its domain, never an empty list; the
// refusal's text is masked where it quotes a key, and the connection serves the prints after
// it.
TEST(MikrotikCollect, RefusedPrintsAreDomainErrors) {
  const std::string refusal = "not enough permissions (9) for tcp-md5-key=Md5-s3cret";
  const std::string masked = "not enough permissions (9) for tcp-md5-key=<redacted>";
  struct Case {
    std::vector<std::string> words;  // refused prints
    std::string domain;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"/routing/bgp/connection/print", "/routing/bgp/peer/print"},
       "bgp_neighbors",
       "/routing/bgp/connection/print: " + masked +
           " (older menu: /routing/bgp/peer/print: no such command prefix)"},
      {{"/ip/firewall/address-list/print"},
       "prefix_lists",
       "/ip/firewall/address-list/print: " + masked},
      {{"/interface/print"}, "interfaces", "/interface/print: " + masked},
      {{"/ipv6/address/print"}, "interfaces", "/ipv6/address/print: " + masked},
      {{"/routing/filter/rule/print"}, "policy_names", "/routing/filter/rule/print: " + masked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Router r;
    seedState(*r.fake);
    r.fake->AddHook([&](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (std::find(c.words.begin(), c.words.end(), cmd.word) == c.words.end()) return std::nullopt;
      // A RouterOS 7 router has no older BGP menu at all.
      const std::string msg =
          cmd.word == "/routing/bgp/peer/print" ? "no such command prefix" : refusal;
      return Reply{.sentences = {{"!trap", "=message=" + msg}, {"!done"}}};
    });
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->DomainErrors);
    EXPECT_EQ(st->DomainErrors->size(), 1u);
    EXPECT_EQ(st->DomainErrors->at(c.domain), c.text);
    // The other domains were read on the same connection.
    EXPECT_EQ(c.domain != "bgp_neighbors", st->BGPNeighbors.has_value());
    EXPECT_EQ(c.domain != "prefix_lists", st->PrefixLists.has_value());
    EXPECT_EQ(c.domain != "interfaces", st->Interfaces.has_value());
    EXPECT_EQ(c.domain != "policy_names", st->PolicyNames.has_value());
    EXPECT_EQ(r.fake->connections(), 1);
  }
}

// A router without the IS-IS, IPv6 and routing-filter address-list menus (an older RouterOS,
// the IPv6 package off) reports what it has: interfaces with their IPv4 addresses, OSPF, IPv4
// static routes, and nothing noted. A refusal of one of those prints that is not a missing
// menu stays a failed read: its domain noted, or its key left out.
TEST(MikrotikCollect, MissingMenusAreNoRowsRefusalsAreNot) {
  auto seedMore = [](RosFake& f) {
    seedState(f);
    f.Seed("/routing/ospf/instance", {{{"name", "core"}, {"version", "2"}}});
    f.Seed("/routing/ospf/area", {{{"name", "backbone"}, {"instance", "core"}}});
    f.Seed("/routing/ospf/interface-template", {{{"area", "backbone"}, {"interfaces", "ether1"}}});
    f.Seed("/ip/route",
           {{{"dst-address", "10.9.0.0/16"}, {"gateway", "10.0.0.254"}, {"static", "true"}}});
  };
  {
    Router r;
    seedMore(*r.fake);
    r.fake->SetMissingMenus({"/routing/isis", "/ipv6", "/routing/filter/address-list"});
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->DomainErrors) << Json(*st->DomainErrors).dump();
    ASSERT_TRUE(st->Interfaces);
    ASSERT_EQ(st->Interfaces->size(), 1u);
    EXPECT_EQ(st->Interfaces->at(0).IPv4, std::vector<std::string>{"10.0.0.1/24"});
    EXPECT_EQ(Json(st->ObservedConfig.at("igp")).dump(),
              R"([{"protocol":"ospf","instance":"core","interfaces":["ether1"]}])");
    EXPECT_EQ(Json(st->ObservedConfig.at("static_routes")).dump(),
              R"([{"vrf":"","prefix":"10.9.0.0/16","type":"address","next_hop":"10.0.0.254"}])");
    EXPECT_TRUE(st->ObservedConfig.contains("firewall"));
    EXPECT_EQ(r.fake->connections(), 1);
  }
  struct Case {
    std::string refused;
    std::string domain;  // noted, or empty
    std::string absent;  // observed key left out, or empty
  };
  const std::vector<Case> cases = {
      {"/routing/isis/instance/print", "", "igp"},
      {"/ipv6/route/print", "", "static_routes"},
      {"/ipv6/address/print", "interfaces", ""},
      {"/interface/vlan/print", "interfaces", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Router r;
    seedMore(*r.fake);
    r.fake->AddHook([&](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (cmd.word != c.refused) return std::nullopt;
      return Reply{.sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
    });
    auto st = r.d->CollectState(r.ctx, {});
    ASSERT_TRUE(st);
    if (c.domain.empty()) {
      EXPECT_FALSE(st->DomainErrors);
    } else {
      ASSERT_TRUE(st->DomainErrors);
      EXPECT_EQ(st->DomainErrors->at(c.domain), c.refused + ": not enough permissions (9)");
    }
    for (const char* key : {"igp", "static_routes", "firewall", "vrfs", "mpls"}) {
      EXPECT_EQ(st->ObservedConfig.contains(key), key != c.absent) << key;
    }
  }
}

// A dynamic PPPoE interface as RouterOS 7 prints it, counters included.
RosFake::Row pppoeInterface(size_t i) {
  RosFake::Row row{{"name", fmt::format("<pppoe-user{}>", i)},
                   {"type", "pppoe-in"},
                   {"dynamic", "true"},
                   {"running", "true"},
                   {"disabled", "false"},
                   {"actual-mtu", "1480"},
                   {"last-link-up-time", "2024-01-01 00:00:00"},
                   {"link-downs", "0"}};
  for (const char* k :
       {"rx-byte", "tx-byte", "rx-packet", "tx-packet", "rx-drop", "tx-drop", "tx-queue-drop",
        "rx-error", "tx-error", "fp-rx-byte", "fp-tx-byte", "fp-rx-packet", "fp-tx-packet"}) {
    row[k] = std::to_string(i * 7919);
  }
  // A few rows carry 2 MiB no reader keeps: the table is then past what one read may keep
  // whole, and reported only when read row by row.
  if (i % 1000 == 999) row["extra"] = std::string(size_t(2) << 20, 'x');
  return row;
}

// A PPPoE concentrator: 20,000 dynamic interfaces, each with an address, and a 50,000-entry
// block list, generated by the fake as it writes. Every interface is reported, and every read
// after them is served on the same connection.
TEST(MikrotikCollect, LargeTablesAreReportedWhole) {
  constexpr size_t kInterfaces = 20000;
  Router r;
  seedState(*r.fake);
  r.fake->Synthesize("/interface", {kInterfaces, pppoeInterface});
  r.fake->Synthesize("/ip/address",
                     {kInterfaces, [](size_t i) {
                        return RosFake::Row{
                            {"address", fmt::format("100.64.{}.{}/32", (i >> 8) & 255, i & 255)},
                            {"network", "100.64.0.1"},
                            {"interface", fmt::format("<pppoe-user{}>", i)},
                            {"dynamic", "true"}};
                      }});
  r.fake->Synthesize(
      "/ip/firewall/address-list",
      {50000, [](size_t i) {
         return RosFake::Row{
             {"list", "blocklist"},
             {"address", fmt::format("198.18.{}.{}", (i >> 8) & 255, i & 255)},
             {"comment", i % 2000 == 0 ? std::string(size_t(2) << 20, 'c') : std::string("feed")}};
       }});
  auto st = r.d->CollectState(r.ctx, {});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->DomainErrors) << Json(*st->DomainErrors).dump();
  ASSERT_TRUE(st->Interfaces);
  ASSERT_EQ(st->Interfaces->size(), kInterfaces + 1);
  const auto& last = st->Interfaces->back();
  EXPECT_EQ(last.Name, fmt::format("<pppoe-user{}>", kInterfaces - 1));
  EXPECT_EQ(last.Kind, "other");
  EXPECT_EQ(last.IPv4, std::vector<std::string>{"100.64.78.31/32"});
  EXPECT_EQ(*st->PrefixLists, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*st->PolicyNames, std::vector<std::string>{"nbrk-in"});
  EXPECT_TRUE(st->ObservedConfig.contains("prefix_list_entries"));
  EXPECT_EQ(r.fake->connections(), 1);
}

TEST(MikrotikCollect, CancellationMidCollectionReturnsPartialState) {
  Router r;
  seedState(*r.fake);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  r.fake->AddHook([&cancel](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == "/interface/print") {
      cancel();
      return Reply{.silence = true};
    }
    return std::nullopt;
  });
  auto st = r.d->CollectState(ctx, {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->BGPNeighbors);
  EXPECT_TRUE(st->PrefixLists);
  EXPECT_TRUE(st->DomainErrors->contains("interfaces"));
  EXPECT_TRUE(st->DomainErrors->contains("policy_names"));
  // Connection rows were read before the end, so the three BGP keys come from them alone;
  // every print after the end failed and wrote nothing.
  std::vector<std::string> keys;
  for (const auto& [k, _] : st->ObservedConfig) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bgp_groups", "bgp_neighbors_configured",
                                            "policy_bindings"}));
  EXPECT_EQ(r.fake->connections(), 1);
}

// A router that accepts and never answers the login costs one collection time-out: the dial
// ends with the collection's context (the word bound, on a clock that never moves here, would
// hold it for ever). Having answered nothing, it waits in the schedule, not dialled, and is
// collected again once its wait is over.
TEST(MikrotikCollect, SilentRouterCostsOneTimeOutAndIsCollectedAgain) {
  auto fake = std::move(*RosFake::Start({.login = RosFake::Login::Silent}));
  base::FakeClock clock;
  config::Config cfg;
  cfg.AuthFile = "/nonexistent-dir/auth.yaml";
  router::Registry reg;
  reg.Update({{"silent", "127.0.0.1", fake->port(), "mikrotik", "api"}});
  base::CapturedLog log;
  collector::Collector c(cfg, &reg, log.logger(), clock);
  auto gate = testutil::UnpacedGate(clock);
  c.setDialGate(gate.get());
  c.setDriverFactory(
      [&clock, &gate](const std::string&) -> base::Result<std::unique_ptr<drivers::Driver>> {
        return std::unique_ptr<drivers::Driver>(std::make_unique<Driver>(clock, *gate));
      });
  c.setTimeoutOverride(std::chrono::milliseconds(300));
  base::ThreadPool pool;
  c.setThreadPool(&pool);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto out = c.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    const int dials = round == 3 ? 2 : 1;
    if (round == 2) {
      EXPECT_TRUE(out[0].Error.starts_with(fmt::format(
          "not collected: no answer from 127.0.0.1:{} (1 failure in a row, the last: state "
          "collection timed out after 300ms); next try after ",
          fake->port())))
          << out[0].Error;
      clock.Advance(std::chrono::seconds(30));
    } else {
      EXPECT_EQ(out[0].Error, "state collection timed out after 300ms");
    }
    // The abandoned collection returns once its context has ended: its thread is idle again.
    ASSERT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads(); }))
        << "the collection outlived its time-out";
    EXPECT_EQ(fake->connections(), dials);
    EXPECT_TRUE(testutil::Eventually([&] { return fake->closedConnections() == dials; }));
    EXPECT_TRUE(
        testutil::Eventually([&] { return gate->RouterStanding("silent").Failures == dials; }));
  }
  EXPECT_TRUE(log.find("previous state collection has not returned; not starting another").empty());
}

TEST(MikrotikDiscovery, PullConfigGolden) {
  Router r;
  seedState(*r.fake);
  r.fake->Seed("/routing/filter/address-list", {{{"list", "pl"}, {"address", "10.0.0.0/8"}}});
  r.fake->Seed("/ip/firewall/address-list", {{{"list", "blk"}, {"address", "10.66.0.1"}}});
  auto d = r.d->PullConfig(r.ctx);
  ASSERT_TRUE(d);
  EXPECT_EQ(
      Json(*d).dump(),
      R"({"platform":"mikrotik","collected_at":"2026-01-01T00:00:00Z","neighbors":[{"peer_ip":"127.0.0.2","peer_asn":65001,"group":"t1","import_policies":["nbrk-in"]}],"peer_groups":[{"name":"t1","type":"external","neighbor_count":1}],"communities":[],"prefix_lists":[{"name":"pl","family":"ipv4","entries":[{"prefix":"10.0.0.0/8"}]},{"name":"fw-blk","family":"ipv4","entries":[{"prefix":"10.66.0.1"}]}],"as_path_filters":[],"policies":[{"name":"nbrk-in","terms":[{"name":"rule-1","match":{"rule_text":"if (dst in 10.0.0.0/8) { accept }"}}]}],"interfaces":[{"name":"ether1","admin_up":false,"oper_up":false,"mtu":1500,"ipv4":["10.0.0.1/24"]}]})");
}

// A refused print is never an empty section: a full list stays null with a warning naming it,
// and a print behind a summary (prefix lists, policies, AS-path filters) fails the discovery
// with what was read. A menu the router lacks is read as none.
TEST(MikrotikDiscovery, RefusedPrintsAreNotEmptySections) {
  struct Case {
    std::string refused;
    bool wantOK;
    std::string wantError;  // its start; the partial is attached to it
    std::string wantWarning;
    bool neighbors, prefixLists, policies, interfaces;
  } cases[] = {
      {"/routing/bgp/connection/print", true, "",
       "neighbors not read: /routing/bgp/connection/print: not enough permissions (9)", false, true,
       true, true},
      {"/ip/address/print", true, "",
       "interfaces (their IPv4 addresses) not read: /ip/address/print: not enough permissions "
       "(9)",
       true, true, true, false},
      {"/ip/firewall/address-list/print", false,
       "firewall address lists not read: /ip/firewall/address-list/print: not enough "
       "permissions (9)",
       "", true, false, true, true},
      {"/routing/filter/rule/print", false,
       "routing-filter rules not read: /routing/filter/rule/print: not enough permissions (9)", "",
       true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Router r;
    seedState(*r.fake);
    // A RouterOS 7 router: no v6 peer menu, and no community lists in this one.
    r.fake->SetMissingMenus({"/routing/bgp/peer", "/routing/filter/community-list"});
    r.fake->AddHook([&](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (cmd.word != c.refused) return std::nullopt;
      return Reply{.sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
    });
    auto got = r.d->PullConfig(r.ctx);
    ASSERT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().message());
    const drivers::DiscoveredConfig* dc = got ? &*got : drivers::PartialDiscoveryOf(got.error());
    ASSERT_NE(dc, nullptr);
    if (!c.wantOK) {
      EXPECT_TRUE(got.error().message().starts_with(c.wantError)) << got.error().message();
    }
    if (c.wantWarning.empty()) {
      EXPECT_TRUE(dc->Warnings.empty()) << dc->Warnings[0];
    } else {
      ASSERT_EQ(dc->Warnings.size(), 1u);
      EXPECT_TRUE(dc->Warnings[0].starts_with(c.wantWarning)) << dc->Warnings[0];
    }
    EXPECT_EQ(dc->Neighbors.has_value(), c.neighbors);
    EXPECT_EQ(dc->PrefixLists.has_value(), c.prefixLists);
    EXPECT_EQ(dc->Policies.has_value(), c.policies);
    EXPECT_EQ(dc->ASPathFilters.has_value(), c.policies);
    EXPECT_EQ(dc->Interfaces.has_value(), c.interfaces);
    EXPECT_TRUE(dc->PeerGroups.has_value());
    EXPECT_TRUE(dc->Communities.has_value()) << "a menu the router lacks is read as none";
  }
}

TEST(MikrotikQueries, SessionsPrefixesAndDetail) {
  Router r;
  r.fake->Seed("/routing/bgp/session",
               {{{"name", "p6-1"}, {"remote.address", "2001:db8::1"}, {"established", "TRUE"}},
                {{"name", "p1-1"},
                 {"remote-address", "127.0.0.2"},
                 {"remote-as", "65001"},
                 {"established", "true"},
                 {"remote.hold-time", "1m30s"},
                 {"remote.keepalive-time", "30s"},
                 {"remote.messages", "12"},
                 {"remote.capabilities", "mp, rr ,,as4"},
                 {"remote.afi", "ipv6"}}});
  r.fake->Seed("/routing/bgp/connection", {{{"name", "p1"},
                                            {"remote-address", "127.0.0.2"},
                                            {"as", "65000"},
                                            {"local.address", "127.0.0.1"},
                                            {"comment", "nimbrook, edge"}},
                                           {{"name", "p6"},
                                            {"remote.address", "2001:DB8::1"},
                                            {".about", "prefix limit reached"},
                                            {"templates", "t"},
                                            {"dynamic", "false"}}});
  r.fake->Seed(
      "/routing/route",
      {{{"dst-address", "2001:db8:1::/48"}, {"bgp.session", "p1-1"}, {"contribution", "active"}}});
  r.fake->Seed("/routing/bgp/advertisements",
               {{{"peer", "p1-1"}, {"dst", "10.9.0.0/16"}}, {{"peer", "p1-1"}, {"dst", ""}}});
  auto rx = r.d->GetReceivedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(*rx, std::vector<std::string>{"2001:db8:1::/48"});
  auto tx = r.d->GetAdvertisedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(*tx, std::vector<std::string>{"10.9.0.0/16"});
  auto d = r.d->GetNeighborDetail(r.ctx, "127.0.0.2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->State, "Established");
  EXPECT_EQ(d->HoldTimeNegotiated, 90);
  EXPECT_EQ(d->Capabilities, (std::vector<std::string>{"mp", "rr", "as4"}));
  EXPECT_EQ(d->LastError, "edge");
  EXPECT_EQ(d->LocalASN, "65000");
  EXPECT_EQ(d->PeerGroup, "p1");
  ASSERT_EQ(d->AddressFamilies.size(), 1u);
  EXPECT_EQ(d->AddressFamilies[0].Family, "ipv6-unicast");
  EXPECT_EQ(d->AddressFamilies[0].Accepted, 1);
  EXPECT_EQ(d->AddressFamilies[0].Advertised, 0);
  // The router prints 2001:DB8::1 on the connection and 2001:db8::1 on the session: one peer.
  auto d6 = r.d->GetNeighborDetail(r.ctx, "2001:DB8::1");
  ASSERT_TRUE(d6) << d6.error().message();
  EXPECT_EQ(d6->State, "Idle");
  EXPECT_EQ(d6->PeerGroup, "p6");
  EXPECT_EQ(d6->LastError, "prefix limit reached");
}

// A query whose print came late fails; the next query goes over a new connection and reads its
// own replies. A reset step answered late fails the reset, and nothing more is sent on that
// connection (the step is never sent again).
TEST(MikrotikQueries, AQueryAfterALateReplyUsesANewConnection) {
  Router r;
  r.fake->Seed("/routing/bgp/session",
               {{{"name", "p1-1"}, {"remote.address", "127.0.0.2"}, {"established", "true"}}});
  r.fake->Seed("/routing/bgp/connection", {{{"name", "p1"}, {"remote.address", "127.0.0.2"}}});
  r.fake->Seed("/routing/bgp/advertisements", {{{"peer", "p1-1"}, {"dst", "10.9.0.0/16"}}});
  auto late = [&](std::string word) {
    r.fake->AnswerLate({.word = std::move(word),
                        .delay = std::chrono::milliseconds(500),
                        .held = [&clock = r.clock] { clock.Advance(std::chrono::seconds(31)); }});
  };
  late("/routing/bgp/session/print");
  auto rx = r.d->GetReceivedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().message(), "get bgp sessions: read word: i/o timeout");
  auto tx = r.d->GetAdvertisedPrefixes(r.ctx, "127.0.0.2");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(*tx, std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_EQ(r.fake->connections(), 2);

  late("/routing/bgp/connection/disable");
  r.fake->ClearReceived();
  auto reset = r.d->ResetSession(r.ctx, "127.0.0.2", "hard");
  ASSERT_FALSE(reset);
  // The disable went out and got no answer: it may have taken effect.
  EXPECT_EQ(reset.error().message(),
            "read word: i/o timeout; connection p1 may be left disabled: enable it with "
            "/routing bgp connection enable [find name=p1]; the reset may have been carried out; "
            "check the session's uptime or last reset (neighbour detail) before asking again");
  EXPECT_EQ(r.fake->ReceivedWords(), (std::vector<std::string>{"/routing/bgp/connection/print",
                                                               "/routing/bgp/connection/disable"}));
  EXPECT_TRUE(r.clock.pauses.empty());
  auto d = r.d->GetNeighborDetail(r.ctx, "127.0.0.2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->State, "Established");
  EXPECT_EQ(r.fake->connections(), 3);
}

}  // namespace
}  // namespace nimbrook::mikrotik
