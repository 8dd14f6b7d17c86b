// The session reset against the RouterOS fake: what it sends, and what the fake holds after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/drivers/mikrotik/fake_router_test.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "testing/fakerouter/ros_fake.h"

namespace nimbrook::mikrotik {
namespace {

using fakerouter::RosFake;
using Reply = RosFake::Reply;
using Row = RosFake::Row;

struct Router : testkit::FakeRouter {
  Router() { connect(); }
  // "word args..." of every command received.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Received()) {
      std::string line = c.word;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(line);
    }
    return out;
  }
  // Each connection's name and whether it is disabled, as the fake holds them.
  std::map<std::string, std::string> disabled() const {
    std::map<std::string, std::string> out;
    for (const auto& r : fake->Rows("/routing/bgp/connection")) {
      out[r.at("name")] = r.contains("disabled") ? r.at("disabled") : "";
    }
    return out;
  }
};

// Three connections to the peer, as in a router with VRFs: the main table's, VRF blue's, and
// VRF red's that an operator shut; a second main-table one shut too; one to another peer.
void seedPeers(RosFake& f, std::string version = "7.14.2 (stable)") {
  f.Seed("/system/resource", {{{"version", version}}});
  f.Seed("/routing/bgp/connection",
         {{{"name", "p-main"},
           {"remote.address", "127.0.0.2"},
           {"vrf", "main"},
           {"routing-table", "main"},
           {"disabled", "false"}},
          {{"name", "p-blue"},
           {"remote.address", "127.0.0.2"},
           {"vrf", "blue"},
           {"disabled", "false"}},
          {{"name", "p-red"},
           {"remote.address", "127.0.0.2"},
           {"vrf", "red"},
           {"disabled", "true"},
           {"comment", "do not enable (ticket 4711)"}},
          {{"name", "p-shut"},
           {"remote.address", "127.0.0.2/32"},
           {"disabled", "yes"},
           {"comment", "do not enable (ticket 4712)"}},
          {{"name", "p-other"}, {"remote.address", "127.0.0.3"}, {"disabled", "false"}}});
  f.Seed("/routing/bgp/session",
         {{{"name", "p-blue-1"},
           {"remote.address", "127.0.0.2"},
           {"established", "true"},
           {"remote.afi", "ip"}},
          {{"name", "p-main-1"},
           {"remote.address", "127.0.0.2"},
           {"established", "true"},
           {"remote.afi", "ip,ipv6"}},
          {{"name", "p-other-1"}, {"remote.address", "127.0.0.3"}, {"established", "true"}}});
}

// A reset touches the main routing table's connections to the peer and nothing else: VRF
// connections and a connection an operator shut are left as they were and named. Hard disables
// and enables again only what it disabled; soft asks for a route refresh both ways on the
// session, in the argument the router's version takes, and never drops it.
TEST(MikrotikReset, TouchesOnlyTheMainTableAndNeverEnablesAShutConnection) {
  const std::map<std::string, std::string> untouched = {{"p-blue", "false"},
                                                        {"p-main", "false"},
                                                        {"p-other", "false"},
                                                        {"p-red", "true"},
                                                        {"p-shut", "yes"}};
  const std::string left =
      "left alone, outside the main routing table: p-blue (vrf blue), p-red (vrf red)";
  const std::string shut = "left disabled, as it was before the reset: connection p-shut";
  struct Case {
    std::string mode;
    std::string version;
    std::vector<std::string> sent;  // after the connection print
    std::vector<std::string> logs;
    std::vector<std::chrono::milliseconds> pauses;
  };
  const std::vector<Case> cases = {
      {"hard",
       "7.14.2 (stable)",
       {"/routing/bgp/connection/disable =.id=*2", "/routing/bgp/connection/enable =.id=*2"},
       {left, shut, "disabled connection p-main", "re-enabled connection p-main",
        "MikroTik BGP reset issued for peer 127.0.0.2 (mode=hard)"},
       {std::chrono::seconds(2)}},
      {"Soft",
       "7.14.2 (stable)",
       {"/routing/bgp/session/print", "/system/resource/print",
        "/routing/bgp/session/refresh =.id=*8 =address-family=ip",
        "/routing/bgp/session/resend =.id=*8 =address-family=ip",
        "/routing/bgp/session/refresh =.id=*8 =address-family=ipv6",
        "/routing/bgp/session/resend =.id=*8 =address-family=ipv6"},
       {left, shut, "asked session p-main-1 for a route refresh (address-family=ip)",
        "resent routes on session p-main-1 (address-family=ip)",
        "asked session p-main-1 for a route refresh (address-family=ipv6)",
        "resent routes on session p-main-1 (address-family=ipv6)",
        "MikroTik BGP reset issued for peer 127.0.0.2 (mode=Soft)"},
       {}},
      {"soft",
       "7.19.1 (stable)",
       {"/routing/bgp/session/print", "/system/resource/print",
        "/routing/bgp/session/refresh =.id=*8 =afi=ip",
        "/routing/bgp/session/resend =.id=*8 =afi=ip",
        "/routing/bgp/session/refresh =.id=*8 =afi=ipv6",
        "/routing/bgp/session/resend =.id=*8 =afi=ipv6"},
       {left, shut, "asked session p-main-1 for a route refresh (afi=ip)",
        "resent routes on session p-main-1 (afi=ip)",
        "asked session p-main-1 for a route refresh (afi=ipv6)",
        "resent routes on session p-main-1 (afi=ipv6)",
        "MikroTik BGP reset issued for peer 127.0.0.2 (mode=soft)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.version);
    Router r;
    seedPeers(*r.fake, c.version);
    auto res = r.d->ResetSession(r.ctx, "127.0.0.2", c.mode);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Status, "success");
    EXPECT_EQ(res->Logs, c.logs);
    std::vector<std::string> want = {"/routing/bgp/connection/print"};
    want.insert(want.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(r.sent(), want);
    EXPECT_EQ(r.clock.pauses, c.pauses);
    // Every connection is as it was: the shut ones shut, the VRF ones never touched.
    EXPECT_EQ(r.disabled(), untouched);
    EXPECT_EQ(r.fake->Rows("/routing/bgp/session").size(), 3u);
  }
}

// What the reset refuses, with nothing changed on the router: a mode it does not know (before
// anything is sent), a peer only other tables hold, a peer whose main-table connections are all
// shut, a soft reset with no established session, a router without the RouterOS 7 menu.
TEST(MikrotikReset, RefusedWithNothingChanged) {
  struct Case {
    const char* name;
    std::string peer;
    std::string mode;
    std::function<void(RosFake&)> seed;
    std::string err;
    std::vector<std::string> sent;
    std::string errors = "";  // the result's error line, when it is not the error's text
  };
  auto peers = [](RosFake& f) { seedPeers(f); };
  const std::vector<Case> cases = {
      {"unknown mode",
       "127.0.0.2",
       "soft-inbound",
       peers,
       "unsupported: reset mode \"soft-inbound\" is not supported for platform mikrotik (modes: "
       "hard, soft)",
       {}},
      {"empty mode",
       "127.0.0.2",
       "",
       peers,
       "unsupported: reset mode \"\" is not supported for platform mikrotik (modes: hard, soft)",
       {}},
      {"only other tables",
       "127.0.0.4",
       "hard",
       [](RosFake& f) {
         f.Seed("/routing/bgp/connection",
                {{{"name", "p-blue"}, {"remote.address", "127.0.0.4"}, {"vrf", "blue"}},
                 {{"name", "p-t"},
                  {"remote.address", "127.0.0.4"},
                  {"vrf", "main"},
                  {"routing-table", "isp2"}}});
       },
       "peer 127.0.0.4 has connections only outside the main routing table: p-blue (vrf blue), "
       "p-t (routing-table isp2); the job names no VRF, so none was reset",
       {"/routing/bgp/connection/print"}},
      {"only shut",
       "127.0.0.4",
       "hard",
       [](RosFake& f) {
         f.Seed("/routing/bgp/connection",
                {{{"name", "p-a"}, {"remote.address", "127.0.0.4"}, {"disabled", "true"}}});
       },
       "every connection to peer 127.0.0.4 in the main routing table is disabled (p-a); nothing "
       "was reset",
       {"/routing/bgp/connection/print"}},
      {"a link-local peer on two interfaces",
       "fe80::1",
       "hard",
       [](RosFake& f) {
         f.Seed("/routing/bgp/connection",
                {{{"name", "ll1"}, {"remote.address", "fe80::1%ether1"}},
                 {{"name", "ll2"}, {"remote.address", "FE80::1%ether2"}},
                 {{"name", "ll3"}, {"remote.address", "fe80::3%ether1"}}});
       },
       "peer fe80::1 is on more than one interface (ether1, ether2); the job names no interface, "
       "so none was reset",
       {"/routing/bgp/connection/print"}},
      {"a listen range is no peer",
       "127.0.0.4",
       "hard",
       [](RosFake& f) {
         f.Seed("/routing/bgp/connection", {{{"name", "dyn"}, {"remote.address", "127.0.0.0/24"}}});
       },
       "peer 127.0.0.4 not present in /routing/bgp/connection",
       {"/routing/bgp/connection/print"},
       "no /routing/bgp/connection found with remote.address=127.0.0.4"},
      {"soft without an established session",
       "127.0.0.4",
       "soft",
       [](RosFake& f) {
         f.Seed("/routing/bgp/connection", {{{"name", "p-a"}, {"remote.address", "127.0.0.4"}}});
         f.Seed("/routing/bgp/session",
                {{{"name", "p-a-1"}, {"remote.address", "127.0.0.4"}, {"established", "false"}},
                 {{"name", "p-ab-1"}, {"remote.address", "127.0.0.4"}, {"established", "true"}}});
       },
       "no established BGP session of connection p-a to peer 127.0.0.4: a soft reset is a route "
       "refresh, which needs one; nothing was sent",
       {"/routing/bgp/connection/print", "/routing/bgp/session/print"}},
      {"RouterOS 6",
       "127.0.0.2",
       "soft",
       [](RosFake& f) {
         f.Seed("/routing/bgp/peer", {{{"name", "p1"}, {"remote-address", "127.0.0.2"}}});
         f.SetMissingMenus({"/routing/bgp/connection", "/routing/bgp/session"});
       },
       "unsupported: ResetSession (this router has no /routing/bgp/connection: the reset works on "
       "RouterOS 7 only) is not implemented for platform mikrotik",
       {"/routing/bgp/connection/print"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    c.seed(*r.fake);
    const auto before = r.fake->Menus();
    auto res = r.d->ResetSession(r.ctx, c.peer, c.mode);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.err);
    const auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    EXPECT_EQ(out->Errors, std::vector<std::string>{c.errors.empty() ? c.err : c.errors});
    EXPECT_EQ(r.sent(), c.sent);
    EXPECT_TRUE(r.clock.pauses.empty());
    EXPECT_EQ(r.fake->Menus(), before);
  }
}

// Hard on a connection RouterOS holds down until it is made anew (a tripped prefix limit): it
// is removed and added again from its printed row, enabled, found by the peer in any spelling.
TEST(MikrotikReset, HardRecreatesAStuckConnection) {
  Router r;
  r.fake->Seed("/routing/bgp/connection", {{{"name", "p6"},
                                            {"remote.address", "2001:DB8::1"},
                                            {".about", "prefix limit reached"},
                                            {"templates", "t"},
                                            {"disabled", "false"},
                                            {"dynamic", "false"}}});
  auto hard = r.d->ResetSession(r.ctx, "2001:db8:0::1", "hard");
  ASSERT_TRUE(hard) << hard.error().message();
  EXPECT_EQ(hard->Logs, (std::vector<std::string>{
                            "removed stuck connection p6 (prefix limit reached)",
                            "re-added connection p6 (cleared lockout)",
                            "MikroTik BGP reset issued for peer 2001:db8:0::1 (mode=hard)"}));
  const auto rows = r.fake->Rows("/routing/bgp/connection");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0],
      (Row{{".id", "*2"}, {"name", "p6"}, {"remote.address", "2001:DB8::1"}, {"templates", "t"}}));
  // Soft never removes it: a refresh on its session. A second connection to the peer with no
  // session up is named.
  r.fake->Seed("/routing/bgp/connection",
               {{{"name", "p6-backup"}, {"remote.address", "2001:db8::1"}, {"disabled", "no"}}});
  r.fake->Seed("/routing/bgp/session", {{{"name", "p6-1"},
                                         {"remote.address", "2001:db8::1"},
                                         {"established", "true"},
                                         {"remote.afi", "ipv6"}}});
  r.fake->ClearReceived();
  auto soft = r.d->ResetSession(r.ctx, "2001:db8::1", "soft");
  ASSERT_TRUE(soft) << soft.error().message();
  EXPECT_EQ(r.fake->ReceivedWords(),
            (std::vector<std::string>{"/routing/bgp/connection/print", "/routing/bgp/session/print",
                                      "/system/resource/print", "/routing/bgp/session/refresh",
                                      "/routing/bgp/session/resend"}));
  EXPECT_EQ(soft->Logs[0], "no established session to refresh: connection p6-backup");
  EXPECT_EQ(r.fake->Rows("/routing/bgp/connection").front(), rows.front());
}

// Only the router's own status (.about) makes a hard reset a remove and re-add: an operator's
// comment that happens to speak of a prefix limit leaves the connection as it is, disabled and
// enabled again with its .id.
TEST(MikrotikReset, AnOperatorsCommentNeverMakesAResetHarder) {
  Router r;
  r.fake->Seed("/routing/bgp/connection", {{{"name", "cust"},
                                            {"remote.address", "127.0.0.2"},
                                            {".about", ""},
                                            {"comment", "Prefix limit 500 agreed with customer"},
                                            {"disabled", "false"}}});
  const auto before = r.fake->Rows("/routing/bgp/connection");
  auto res = r.d->ResetSession(r.ctx, "127.0.0.2", "hard");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(r.sent(), (std::vector<std::string>{"/routing/bgp/connection/print",
                                                "/routing/bgp/connection/disable =.id=*1",
                                                "/routing/bgp/connection/enable =.id=*1"}));
  EXPECT_EQ(r.fake->Rows("/routing/bgp/connection"), before);
}

TEST(MikrotikReset, LeavesARowWithoutIdAlone) {
  Router r;
  r.fake->AddHook([](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == "/routing/bgp/connection/print")
      return Reply{.sentences = {{"!re", "=name=p1", "=remote.address=127.0.0.2"}, {"!done"}}};
    return std::nullopt;
  });
  // Nothing could be reset: that is no successful reset.
  auto res = r.d->ResetSession(r.ctx, "127.0.0.2", "hard");
  ASSERT_FALSE(res);
  EXPECT_EQ(drivers::OutcomeOf(res)->Errors,
            std::vector<std::string>{"nothing reset: no connection to 127.0.0.2 could be named"});
  EXPECT_TRUE(r.clock.pauses.empty());
  EXPECT_EQ(r.fake->ReceivedWords(), std::vector<std::string>{"/routing/bgp/connection/print"});
}

// A hard reset whose second disable is refused enables the first connection again: the reset
// never leaves a peer down.
TEST(MikrotikReset, AHardResetThatFailsPartwayEnablesWhatItDisabled) {
  Router r;
  r.fake->Seed("/routing/bgp/connection", {{{"name", "p1"}, {"remote.address", "10.0.0.1"}},
                                           {{"name", "p2"}, {"remote.address", "10.0.0.1"}}});
  const std::string second = r.fake->Rows("/routing/bgp/connection").back().at(".id");
  r.fake->AddHook([&](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word != "/routing/bgp/connection/disable" ||
        std::ranges::find(c.args, "=.id=" + second) == c.args.end()) {
      return std::nullopt;
    }
    return Reply{.sentences = {{"!trap", "=message=failure: denied"}, {"!done"}}};
  });
  auto res = r.d->ResetSession(r.ctx, "10.0.0.1", "hard");
  ASSERT_FALSE(res);
  EXPECT_EQ(drivers::OutcomeOf(res)->Logs,
            (std::vector<std::string>{"disabled connection p1", "re-enabled connection p1"}));
  for (const auto& row : r.fake->Rows("/routing/bgp/connection")) {
    EXPECT_NE(row.contains("disabled") ? row.at("disabled") : "", "true") << row.at("name");
  }
}

// A step the router refuses fails the reset with what was done so far: a connection removed
// and not re-added never reads as a successful reset.
TEST(MikrotikReset, StepsTheRouterRefuses) {
  struct Case {
    const char* mode;
    std::string refused;  // command word answered with a trap
    std::vector<std::string> logs;
    std::string err;
    std::string errorsText;
  };
  const std::string trap = "failure: tcp-md5-key=Md5-s3cret is invalid";
  const std::string masked = "failure: tcp-md5-key=<redacted> is invalid";
  const std::vector<Case> cases = {
      {"hard",
       "/routing/bgp/connection/add",
       {"removed stuck connection p6 (prefix limit reached)"},
       "/routing/bgp/connection/add: " + masked,
       "re-add of connection p6 refused: the connection was removed: "
       "/routing/bgp/connection/add: " +
           masked +
           "; check /routing/bgp/connection and add it by hand if it is missing: /routing bgp "
           "connection add name=p6 remote.address=2001:db8::1 tcp-md5-key=<redacted>"},
      {"hard",
       "/routing/bgp/connection/remove",
       {},
       "/routing/bgp/connection/remove: " + masked,
       "/routing/bgp/connection/remove: " + masked},
      {"soft",
       "/routing/bgp/session/refresh",
       {},
       "/routing/bgp/session/refresh: " + masked,
       "/routing/bgp/session/refresh: " + masked},
      {"soft",
       "/routing/bgp/session/resend",
       {"asked session p6-1 for a route refresh (address-family=ipv6)"},
       "/routing/bgp/session/resend: " + masked,
       "/routing/bgp/session/resend: " + masked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    Router r;
    r.fake->Seed("/system/resource", {{{"version", "7.16"}}});
    r.fake->Seed("/routing/bgp/connection", {{{"name", "p6"},
                                              {"remote.address", "2001:db8::1"},
                                              {".about", "prefix limit reached"},
                                              {"tcp-md5-key", "Md5-s3cret"}}});
    r.fake->Seed("/routing/bgp/session", {{{"name", "p6-1"},
                                           {"remote.address", "2001:db8::1"},
                                           {"established", "true"},
                                           {"remote.afi", "ipv6"}}});
    r.fake->AddHook([&](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (cmd.word != c.refused) return std::nullopt;
      return Reply{.sentences = {{"!trap", "=message=" + trap}, {"!done"}}};
    });
    auto res = r.d->ResetSession(r.ctx, "2001:db8::1", c.mode);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.err);
    const auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    EXPECT_EQ(out->Logs, c.logs);
    EXPECT_EQ(out->Errors, std::vector<std::string>{c.errorsText});
  }
}

}  // namespace
}  // namespace nimbrook::mikrotik

namespace nimbrook::mikrotik {
namespace {

// A router holding peers in the main routing table, in VRFs and behind listen ranges: what the
// three queries read for each peer a job can name. Each reads the main table's session for the
// peer, under a connection to it or a listen range it came in by, with that session's own
// connection only; a peer only other tables hold is refused with them named.
void seedTables(RosFake& f) {
  f.Seed("/routing/bgp/connection",
         {{{"name", "p-blue"},
           {"remote.address", "127.0.0.2"},
           {"vrf", "blue"},
           {"as", "65100"},
           {"local.address", "127.0.0.11"}},
          {{"name", "p-main"},
           {"remote.address", "127.0.0.2"},
           {"vrf", "main"},
           {"as", "65000"},
           {"local.address", "127.0.0.10"}},
          {{"name", "p-red"},
           {"remote.address", "127.0.0.2/32"},
           {"vrf", "red"},
           {"disabled", "true"},
           {"comment", "shut: peer under DDoS, do not enable"}},
          {{"name", "dyn"}, {"remote.address", "127.0.1.0/24"}, {"as", "65000"}},
          {{"name", "dyn-blue"}, {"remote.address", "127.0.2.0/24"}, {"vrf", "blue"}},
          {{"name", "b-only"}, {"remote.address", "127.0.0.6"}, {"routing-table", "isp2"}},
          {{"name", "solo"}, {"remote.address", "127.0.0.5"}},
          {{"name", "p6"}, {"remote.address", "2001:DB8::1"}},
          {{"name", "ll1"}, {"remote.address", "fe80::1%ether1"}},
          {{"name", "ll2"}, {"remote.address", "fe80::1%ether2"}},
          {{"name", "ll3"}, {"remote.address", "fe80::3%ether1"}, {"as", "65003"}},
          {{"name", "twin"}, {"remote.address", "127.0.0.7"}},
          {{"name", "both"}, {"remote.address", "127.0.0.8"}}});
  auto session = [](std::string name, std::string addr, std::string as, bool up = true) {
    return RosFake::Row{{"name", std::move(name)},
                        {"remote.address", std::move(addr)},
                        {"remote.as", std::move(as)},
                        {"established", up ? "true" : "false"}};
  };
  f.Seed("/routing/bgp/session",
         {session("p-blue-1", "127.0.0.2", "65002"), session("p-main-1", "127.0.0.2", "65001"),
          session("dyn-1", "127.0.1.7", "65007"), session("dyn-2", "127.0.1.8", "65008"),
          session("dyn-blue-1", "127.0.2.8", "65009"), session("b-only-1", "127.0.0.6", "65006"),
          session("p6-1", "2001:db8::1", "65016"), session("ll1-1", "fe80::1%ether1", "65011"),
          session("ll2-1", "fe80::1%ether2", "65012"), session("ll3-1", "fe80::3%ether1", "65013"),
          session("twin-1", "127.0.0.7", "65017", false), session("twin-2", "127.0.0.7", "65017"),
          session("both-1", "127.0.0.8", "65018"), session("both-2", "127.0.0.8", "65018")});
  auto route = [](std::string dst, std::string session) {
    return RosFake::Row{{"dst-address", std::move(dst)},
                        {"bgp.session", std::move(session)},
                        {"contribution", "active"}};
  };
  f.Seed("/routing/route",
         {route("203.0.113.0/24", "p-blue-1"), route("198.51.100.0/24", "p-main-1"),
          route("192.0.2.0/24", "dyn-1"), route("192.0.2.128/25", "dyn-2"),
          route("2001:db8:1::/48", "p6-1"), route("10.3.0.0/16", "ll3-1"),
          route("10.7.0.0/16", "twin-2"), route("10.8.0.0/16", "twin-1")});
  f.Seed("/routing/bgp/advertisements", {{{"peer", "p-blue-1"}, {"dst", "10.2.0.0/16"}},
                                         {{"peer", "p-main-1"}, {"dst", "10.1.0.0/16"}},
                                         {{"peer", "dyn-1"}, {"dst", "10.4.0.0/16"}}});
}

TEST(MikrotikQueries, EachReadsTheMainTablesSessionForThePeer) {
  struct Case {
    std::string peer;
    // Read: the routes, the advertisements and the detail's session and connection fields.
    std::vector<std::string> rx = {}, tx = {};
    std::string asn = "", group = "", localIP = "", localASN = "";
    // Refused: the failure, "{op}" standing for the operation's name.
    std::string err = "";
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", {"198.51.100.0/24"}, {"10.1.0.0/16"}, "65001", "p-main", "127.0.0.10", "65000"},
      // A dynamic peer: its session under the main table's listen range.
      {"127.0.1.7", {"192.0.2.0/24"}, {"10.4.0.0/16"}, "65007", "dyn", "", "65000"},
      // The router prints 2001:db8::1 and 2001:DB8::1; the job spells it a third way.
      {"2001:db8:0::1", {"2001:db8:1::/48"}, {}, "65016", "p6"},
      // A link-local peer on one interface; the job names none, or names that one.
      {"fe80::3", {"10.3.0.0/16"}, {}, "65013", "ll3", "", "65003"},
      {"fe80::1%ether2", {}, {}, "65012", "ll2"},
      // A connection keeping a session that went down beside the one up.
      {"127.0.0.7", {"10.7.0.0/16"}, {}, "65017", "twin"},
      {.peer = "127.0.0.6",
       .err = "peer 127.0.0.6 has connections only outside the main routing table: b-only "
              "(routing-table isp2); the job names no VRF, so none was read"},
      {.peer = "127.0.2.8",
       .err = "peer 127.0.2.8 has connections only outside the main routing table: dyn-blue "
              "(vrf blue); the job names no VRF, so none was read"},
      {.peer = "fe80::1",
       .err = "peer fe80::1 is on more than one interface (ether1, ether2); the job names no "
              "interface, so none was read"},
      {.peer = "127.0.0.8",
       .err = "peer 127.0.0.8 has more than one BGP session in the main routing table (both-1, "
              "both-2) and more than one established; the job cannot say which, so none was "
              "read"},
      {.peer = "127.0.0.5",
       .err = "unsupported: {op} (peer not present): connection solo to 127.0.0.5 in the main "
              "routing table has no BGP session"},
      {.peer = "127.0.0.9",
       .err = "unsupported: {op} (peer not present): no BGP session with 127.0.0.9 in the main "
              "routing table"},
  };
  Router r;
  seedTables(*r.fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto rx = r.d->GetReceivedPrefixes(r.ctx, c.peer);
    auto tx = r.d->GetAdvertisedPrefixes(r.ctx, c.peer);
    auto d = r.d->GetNeighborDetail(r.ctx, c.peer);
    if (!c.err.empty()) {
      for (auto [op, err] :
           {std::pair{"GetReceivedPrefixes", rx ? std::string() : rx.error().message()},
            std::pair{"GetAdvertisedPrefixes", tx ? std::string() : tx.error().message()},
            std::pair{"GetNeighborDetail", d ? std::string() : d.error().message()}}) {
        EXPECT_EQ(err, fmt::format(fmt::runtime(c.err), fmt::arg("op", op)));
      }
      continue;
    }
    ASSERT_TRUE(rx) << rx.error().message();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*rx, c.rx);
    EXPECT_EQ(*tx, c.tx);
    EXPECT_EQ(d->PeerIP, c.peer);
    EXPECT_EQ(d->PeerASN, c.asn);
    EXPECT_EQ(d->PeerGroup, c.group);
    EXPECT_EQ(d->LocalIP, c.localIP);
    EXPECT_EQ(d->LocalASN, c.localASN);
    EXPECT_EQ(d->State, "Established");
    EXPECT_EQ(d->LastError, "");  // never another connection's comment
  }
  // The reset takes the connection the queries read the session of, found the same way.
  r.fake->ClearReceived();
  auto reset = r.d->ResetSession(r.ctx, "FE80::3", "hard");
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->Logs[0], "disabled connection ll3");
  // A listen range is no connection to reset: its other peers would go down too.
  auto dynamic = r.d->ResetSession(r.ctx, "127.0.1.7", "hard");
  ASSERT_FALSE(dynamic);
  EXPECT_EQ(dynamic.error().message(), "peer 127.0.1.7 not present in /routing/bgp/connection");
}

}  // namespace
}  // namespace nimbrook::mikrotik

namespace nimbrook::mikrotik {
namespace {

// A route or advertisement print that was cut, refused or lacks its menu fails every query that
// reads it, the detail included: its count would read as none where the router said nothing.
// The query that does not read it still answers in full.
TEST(MikrotikQueries, APrintCutOrRefusedFailsTheQueriesThatReadIt) {
  using Cmd = RosFake::Command;
  auto answer = [](std::string word, Reply reply) {
    return [word = std::move(word), reply = std::move(reply)](RosFake& f) {
      f.AddHook([word, reply](const Cmd& c) -> std::optional<Reply> {
        if (c.word != word) return std::nullopt;
        return reply;
      });
    };
  };
  const Reply trap = {.sentences = {{"!trap", "=message=failure: not enough memory"}, {"!done"}}};
  auto v6 = [](RosFake& f) {
    f.Seed("/routing/bgp/instance", {{{"name", "default"}}});
    f.Seed("/routing/bgp/peer", {{{"name", "peer1"},
                                  {"remote-address", "127.0.0.2"},
                                  {"address-families", "ip"},
                                  {"state", "established"}}});
    f.Seed("/ip/route", {{{"dst-address", "10.1.0.0/16"}, {"received-from", "peer1"}}});
    f.SetMissingMenus({"/routing/bgp/connection", "/routing/bgp/session", "/routing/route",
                       "/routing/bgp/advertisements"});
  };
  struct Case {
    const char* name;
    std::function<void(RosFake&)> setup;
    bool routes;      // the route print is the one that fails (else the advertisements')
    std::string err;  // the failure's text, or its beginning when it ends in the cut's cause
    bool whole = true;
    bool version6 = false;
  };
  const std::vector<Case> cases = {
      {"routes refused", answer("/routing/route/print", trap), true,
       "routing route print failed: /routing/route/print: failure: not enough memory"},
      {"routes cut after a row",
       answer("/routing/route/print",
              {.sentences = {{"!re", "=dst-address=198.51.100.0/24", "=bgp.session=p-main-1"}},
               .reset = true}),
       true, "routing route print failed: ", false},
      {"routes ended by the router",
       answer("/routing/route/print", {.sentences = {{"!fatal", "out of memory"}}, .close = true}),
       true,
       "routing route print failed: /routing/route/print: connection closed by the router: out "
       "of memory"},
      {"advertisements refused", answer("/routing/bgp/advertisements/print", trap), false,
       "get bgp advertisements: /routing/bgp/advertisements/print: failure: not enough memory"},
      {"advertisements cut after a row",
       answer("/routing/bgp/advertisements/print",
              {.sentences = {{"!re", "=peer=p-blue-1", "=dst=10.2.0.0/16"}}, .reset = true}),
       false, "get bgp advertisements: ", false},
      {"advertisements menu missing",
       [](RosFake& f) { f.SetMissingMenus({"/routing/bgp/advertisements"}); }, false,
       "get bgp advertisements: /routing/bgp/advertisements/print: no such command prefix"},
      {"RouterOS 6 advertisements menu missing", v6, false,
       "get bgp advertisements: /routing/bgp/advertisements/print: no such command prefix", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    if (!c.version6) seedTables(*r.fake);
    c.setup(*r.fake);
    auto failed = [&](const auto& res) {
      ASSERT_FALSE(res);
      const std::string& m = res.error().message();
      if (c.whole) {
        EXPECT_EQ(m, c.err);
      } else {
        EXPECT_TRUE(m.starts_with(c.err)) << m;
      }
    };
    auto rx = r.d->GetReceivedPrefixes(r.ctx, "127.0.0.2");
    auto tx = r.d->GetAdvertisedPrefixes(r.ctx, "127.0.0.2");
    if (c.routes) {
      failed(rx);
      ASSERT_TRUE(tx) << tx.error().message();
      EXPECT_EQ(*tx, std::vector<std::string>{"10.1.0.0/16"});
    } else {
      failed(tx);
      ASSERT_TRUE(rx) << rx.error().message();
      EXPECT_EQ(*rx, std::vector<std::string>{c.version6 ? "10.1.0.0/16" : "198.51.100.0/24"});
    }
    // RouterOS 6's detail reads the peer row's own count, no print.
    if (c.version6) continue;
    failed(r.d->GetNeighborDetail(r.ctx, "127.0.0.2"));
  }
}

}  // namespace
}  // namespace nimbrook::mikrotik
