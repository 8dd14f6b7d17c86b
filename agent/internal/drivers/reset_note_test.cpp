// A session reset whose request may have reached the router while its answer never came says
// the reset may have been carried out, on every driver that offers the reset; one that never
// went out, or that the router refused, says nothing of the kind.
#include "internal/drivers/reset_note.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "internal/drivers/eos/eos.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/skipped_reads.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/mikrotik/fake_router_test.h"
#include "internal/drivers/srlinux/srlinux.h"
#include "internal/drivers/vyos/driver.h"
#include "testing/fakeeapi/fake_eapi.h"
#include "testing/fakefrr/fake_frr.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/fakerouter/iosxr_responder.h"
#include "testing/fakerouter/junos_responder.h"
#include "testing/fakevyos/fake_vyos.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::drivers {
namespace {

using namespace std::chrono_literals;
using base::Context;
using fakerouter::Fault;
using fakerouter::NetconfReply;
using Outcome = base::Result<DriverResult>;

TEST(ResetNote, KeepsTheErrorAndAddsTheNote) {
  base::Error e("netconf rpc timed out after 30s", std::make_error_code(std::errc::timed_out));
  base::Error got = MayHaveBeenReset(e);
  EXPECT_EQ(got.message(),
            "netconf rpc timed out after 30s; the reset may have been carried out; check the "
            "session's uptime or last reset (neighbour detail) before asking again");
  EXPECT_TRUE(got.Is(std::errc::timed_out));
}

// ---- one router of each platform, with the one change its reset needs ----

// A NETCONF router (Junos or IOS XR) on the fake, and a driver connected to it.
struct NetconfRouter {
  testutil::TempDir dir;
  std::unique_ptr<fakerouter::JunosResponder> junos;
  std::unique_ptr<fakerouter::FakeRouter> router;
  base::FakeClock clock;
  std::unique_ptr<DialGate> gate = testutil::UnpacedGate();

  void start(fakerouter::FakeRouterOptions o) {
    o.Password = "s3cret";
    auto r = fakerouter::FakeRouter::Start(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    router = std::move(*r);
    dir.write("known_hosts", router->KnownHostsLine());
  }
  template <class D>
  std::unique_ptr<D> connect(const char* platform) {
    auto d = std::make_unique<D>(clock, *gate);
    AuthProfile a;
    a.Username = "admin";
    a.Password = "s3cret";
    a.SSHKnownHosts = dir.file("known_hosts");
    auto st = d->Connect(Context::Background(),
                         {.RouterID = "r1",
                          .Host = router->Host(),
                          .Port = router->Port(),
                          .Platform = platform,
                          .Transport = ""},
                         a);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
};

// The Junos fixture's master peer 10.0.0.2, its clear answered as arrange says.
Outcome junosReset(const std::function<void(fakerouter::JunosResponder&)>& arrange,
                   bool shortWait = false) {
  NetconfRouter n;
  n.junos = std::make_unique<fakerouter::JunosResponder>(fakerouter::DefaultJunosFixture());
  fakerouter::FakeRouterOptions o;
  n.junos->Install(o.Netconf);
  n.start(std::move(o));
  arrange(*n.junos);
  auto d = n.connect<junos::Driver>("junos");
  if (shortWait) d->SetRPCTimeout(300ms);
  return d->ResetSession(Context::Background(), "10.0.0.2", "hard");
}

Outcome iosxrReset(NetconfReply cliExec) {
  NetconfRouter n;
  auto nc = fakerouter::IosXrNetconf();
  EXPECT_TRUE(nc) << nc.error().message();
  fakerouter::FakeRouterOptions o;
  o.Netconf = *nc;
  cliExec.Match = "<cli-exec";
  o.Netconf.Replies.insert(o.Netconf.Replies.begin(), cliExec);
  n.start(std::move(o));
  auto d = n.connect<iosxr::Driver>("ios_xr");
  return d->ResetSession(Context::Background(), "10.0.0.1", "hard");
}

// An IOS XE router over SSH whose "clear ip bgp" is answered as clear says; gone: the router
// is stopped before the reset.
Outcome iosxeReset(std::function<fakerouter::ExecReply()> clear, bool gone = false) {
  testutil::TempDir dir;
  fakerouter::FakeRouterOptions base;
  base.Password = "s3cret-pw";
  base.Exec = [clear](const std::string& cmd, const std::string&) {
    return cmd.starts_with("clear ip bgp") ? clear() : fakerouter::ExecReply{};
  };
  auto r = fakerouter::StartIosRouter({}, std::move(base));
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return base::Fail(r.error());
  auto gate = testutil::UnpacedGate();
  iosxe::SkippedReads skipped{base::Logger([](std::string_view) {})};
  iosxe::Timeouts t;
  t.Dial = 5s;
  t.Command = 1s;
  iosxe::Driver d(iosxe::Options{.T = t, .Gate = gate.get(), .Skipped = &skipped});
  auto st = d.Connect(Context::Background(),
                      {.RouterID = "r1",
                       .Host = "127.0.0.1",
                       .Port = r->Router->Port(),
                       .Platform = "ios_xe",
                       .Transport = "ssh"},
                      {.Username = "admin",
                       .Password = "s3cret-pw",
                       .SSHKnownHosts = dir.write("known_hosts", r->Router->KnownHostsLine())});
  EXPECT_TRUE(st) << st.error().message();
  if (gone) r->Router.reset();
  return d.ResetSession(Context::Background(), "10.0.0.2", "hard");
}

// An EOS switch that lists 10.0.0.1 in its default VRF; gone: it stops before the reset.
Outcome eosReset(const std::function<void(fakeeapi::FakeEAPI&)>& arrange, bool gone = false) {
  auto ca = testpki::TestCA::New();
  EXPECT_TRUE(ca);
  if (!ca) return base::Fail(ca.error());
  auto f = fakeeapi::FakeEAPI::Start(
      {.username = "admin", .password = "pw", .server = {.ca = ca->get()}});
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return base::Fail(f.error());
  std::unique_ptr<fakeeapi::FakeEAPI> fake = std::move(*f);
  fake->SetAnswer("show version", {{"version", "4.30.1F"}});
  fake->SetAnswer("show ip bgp neighbors 10.0.0.1",
                  fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peerList":[
                      {"peerAddress":"10.0.0.1","state":"Established"}]}}})"));
  fake->SetAnswer("clear ip bgp 10.0.0.1", fakeeapi::JSON::object());
  arrange(*fake);
  auto gate = testutil::UnpacedGate();
  eos::Driver d(eos::Driver::Options{.gate = gate.get()});
  auto st =
      d.Connect(Context::Background(),
                {.RouterID = "r1", .Host = "127.0.0.1", .Port = fake->port(), .Platform = "eos"},
                {.Username = "admin", .Password = "pw", .RouterCAFile = (*ca)->ca_file()});
  EXPECT_TRUE(st) << st.error().message();
  if (gone) fake.reset();
  return d.ResetSession(Context::Background(), "10.0.0.1", "hard");
}

// A RouterOS 7 router with one connection and its established session to 127.0.0.2.
Outcome mikrotikReset(
    const char* mode,
    const std::function<void(fakerouter::RosFake&, testutil::PauseClock&)>& arrange) {
  mikrotik::testkit::FakeRouter r;
  r.fake->Seed("/routing/bgp/connection", {{{"name", "p1"}, {"remote.address", "127.0.0.2"}}});
  r.fake->Seed("/routing/bgp/session", {{{"name", "p1-1"},
                                         {"remote.address", "127.0.0.2"},
                                         {"established", "true"},
                                         {"remote.afi", "ip"}}});
  r.connect();
  arrange(*r.fake, r.clock);
  return r.d->ResetSession(r.ctx, "127.0.0.2", mode);
}

// An FRR host whose "clear bgp 10.0.0.2" is answered as answer says.
Outcome frrReset(sshcmd::Output answer) {
  fakefrr::Router router;
  router.vtysh["show version"] = {{"FRRouting 8.4.4 (r1) on Linux(6.1.0).", {}}};
  router.vtysh["clear bgp 10.0.0.2"] = {std::move(answer)};
  frr::Driver::Options o;
  o.dial = [&router](const Context&, const Target&,
                     const AuthProfile&) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
    return std::make_unique<fakefrr::Runner>(&router);
  };
  frr::Driver d(o);
  auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Platform = "frr"}, {});
  EXPECT_TRUE(st) << st.error().message();
  return d.ResetSession(Context::Background(), "10.0.0.2", "hard");
}

// A VyOS router over SSH (a shell on a test directory) or over its API, whose reset of
// 192.0.2.1 meets what arrange sets up; gone: the API stops before the reset.
struct VyOSRouter {
  testutil::TempDir dir;
  std::string root = dir.path() + "/router";
  std::unique_ptr<fakevyos::FakeAPI> api;
  fakevyos::RouterShell* shell = nullptr;  // owned by the driver
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root + "/" + name) << text;
  }
};
Outcome vyosReset(bool overAPI, const std::function<void(VyOSRouter&)>& arrange,
                  bool gone = false) {
  VyOSRouter v;
  auto ca = testpki::TestCA::New();
  EXPECT_TRUE(ca);
  if (!ca) return base::Fail(ca.error());
  auto api = fakevyos::FakeAPI::Start(ca->get(), "api-key");
  EXPECT_TRUE(api) << api.error().message();
  if (!api) return base::Fail(api.error());
  v.api = std::move(*api);
  EXPECT_TRUE(fakevyos::RouterShell::Prepare(v.root));
  v.write("release", "1.4.2");
  v.write("commands.txt", "set system host-name 'r1'\n");
  v.write("vtysh/clear_bgp_192.0.2.1", "");
  v.api->SetReset("ip bgp 192.0.2.1", "");
  auto gate = testutil::UnpacedGate();
  base::FakeClock clock;
  vyos::Driver::Options o;
  o.apiPort = v.api->port();
  o.clock = &clock;
  o.ssh.Gate = gate.get();
  o.dial = [&v](const Context&, const std::string&, int, const AuthProfile&,
                std::string_view) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
    auto sh = std::make_unique<fakevyos::RouterShell>(v.root);
    v.shell = sh.get();
    return std::unique_ptr<sshcmd::Runner>(std::move(sh));
  };
  vyos::Driver d(o);
  AuthProfile a{.Username = "vyos", .RouterCAFile = (*ca)->ca_file()};
  if (overAPI) {
    a.APIToken = "api-key";
  } else {
    a.Password = "pw";
  }
  auto st = d.Connect(Context::Background(),
                      {.RouterID = "r1", .Host = "127.0.0.1", .Port = 2222, .Platform = "vyos"}, a);
  EXPECT_TRUE(st) << st.error().message();
  arrange(v);
  if (gone) v.api.reset();
  return d.ResetSession(Context::Background(), "192.0.2.1", "hard");
}

// The router answers the command this late, past the client's word bound.
void late(fakerouter::RosFake& f, testutil::PauseClock& clock, std::string word) {
  f.AnswerLate({.word = std::move(word), .delay = 500ms, .held = [&clock] {
                  clock.Advance(std::chrono::seconds(31));
                }});
}

NetconfReply faulted(Fault fault, std::string body = "<ok/>") {
  NetconfReply r;
  r.Body = std::move(body);
  r.fault = fault;
  return r;
}

TEST(ResetNote, ALostAnswerSaysTheResetMayHaveHappened) {
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    bool note;           // the error ends with the note
    std::string has;     // also in the error, when set
    std::string hasNot;  // never in the error, when set
  } cases[] = {
      {"junos: the clear's answer cut off",
       [] { return junosReset([](auto& j) { j.DropAnswer("clear-bgp"); }); }, true, "read response",
       ""},
      {"junos: the clear unanswered within the reply bound",
       [] {
         return junosReset([](auto& j) { j.Script("clear-bgp", faulted(Fault::NoReply), 1); },
                           true);
       },
       true, "netconf rpc timed out", ""},
      {"junos: the router refuses the clear",
       [] {
         return junosReset([](auto& j) {
           j.Script(
               "clear-bgp",
               faulted(Fault::None, fakerouter::JunosResponder::ErrorBody("permission denied")));
         });
       },
       false, "permission denied", ""},
      {"junos: the session lost at the neighbour read, before the clear",
       [] { return junosReset([](auto& j) { j.DropAnswer("bgp-neighbor-detail"); }); }, false,
       "get-bgp-neighbor-information", ""},
      {"iosxr: the clear's answer cut off",
       [] { return iosxrReset(faulted(Fault::PartialThenEOF)); }, true,
       "cli-exec rpc failed: read response", "run manually"},
      {"iosxr: the router refuses the clear",
       [] {
         return iosxrReset(faulted(Fault::None, fakerouter::IosXrRPCError("permission denied")));
       },
       false, "run manually: clear bgp ipv4 unicast 10.0.0.1", ""},
      {"iosxe: the connection dropped once the clear arrived",
       [] { return iosxeReset([] { return fakerouter::ExecReply{.DropConnection = true}; }); },
       true, "", ""},
      {"iosxe: the router refuses the clear",
       [] {
         return iosxeReset([] {
           return fakerouter::ExecReply{.Stdout = "% Invalid input detected at '^' marker."};
         });
       },
       false, "iosxe rejected clear", ""},
      {"iosxe: the router gone before the clear went out",
       [] { return iosxeReset([] { return fakerouter::ExecReply{}; }, true); }, false,
       "ssh reconnect", ""},
      {"eos: the front end times out after the clear ran",
       [] { return eosReset([](auto& f) { f.LoseAnswerTo("clear ip bgp 10.0.0.1"); }); }, true,
       "eAPI HTTP 504", ""},
      {"eos: the switch refuses the clear",
       [] {
         return eosReset(
             [](auto& f) { f.SetError("clear ip bgp 10.0.0.1", 1002, "not permitted", nullptr); });
       },
       false, "eAPI error 1002: not permitted", ""},
      {"eos: the switch gone before anything went out", [] { return eosReset([](auto&) {}, true); },
       false, "eAPI \"show ip bgp neighbors", ""},
      {"mikrotik hard: the disable unanswered",
       [] {
         return mikrotikReset("hard", [](auto& f, auto& clock) {
           late(f, clock, "/routing/bgp/connection/disable");
         });
       },
       true,
       "connection p1 may be left disabled: enable it with /routing bgp connection enable "
       "[find name=p1]",
       ""},
      {"mikrotik hard: the router ends the session after disabling",
       [] {
         return mikrotikReset("hard", [](auto& f, auto&) {
           f.FatalAt({.word = "/routing/bgp/connection/disable", .taken = true});
         });
       },
       true, "may be left disabled", ""},
      {"mikrotik hard: the router refuses the disable",
       [] {
         return mikrotikReset("hard", [](auto& f, auto&) {
           f.AddHook([](const fakerouter::RosFake::Command& c)
                         -> std::optional<fakerouter::RosFake::Reply> {
             if (c.word != "/routing/bgp/connection/disable") return std::nullopt;
             return fakerouter::RosFake::Reply{
                 .sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
           });
         });
       },
       false, "not enough permissions", "may be left disabled"},
      {"mikrotik soft: the route refresh unanswered",
       [] {
         return mikrotikReset(
             "soft", [](auto& f, auto& clock) { late(f, clock, "/routing/bgp/session/refresh"); });
       },
       true, "read word: i/o timeout", ""},
      {"frr: the connection cut once the clear went out",
       [] { return frrReset(fakefrr::ConnectionReset("sudo vtysh -c 'clear bgp 10.0.0.2'")); },
       true, "Connection reset by peer", ""},
      {"frr: the clear unanswered within the command limit",
       [] { return frrReset(fakefrr::AgentTimedOut("sudo vtysh -c 'clear bgp 10.0.0.2'")); }, true,
       "did not finish within 25s", ""},
      {"frr: bgpd refuses the clear",
       [] {
         return frrReset({"% BGP: Unknown neighbor - \"10.0.0.2\"", {}});
       },
       false, "Unknown neighbor", ""},
      {"frr: no channel opened for the clear",
       [] {
         return frrReset({"", base::Error("new ssh session: connection closed")});
       },
       false, "new ssh session", ""},
      {"vyos ssh: the connection dropped under the clear",
       [] {
         return vyosReset(false, [](VyOSRouter& v) { v.shell->DropConnectionAt("clear bgp"); });
       },
       true, "connection lost", ""},
      {"vyos ssh: FRR refuses the clear",
       [] {
         return vyosReset(false, [](VyOSRouter& v) {
           v.write("vtysh/clear_bgp_192.0.2.1", "% No such neighbor");
         });
       },
       false, "vtysh: % No such neighbor", ""},
      {"vyos api: the connection closed without an answer",
       [] {
         return vyosReset(true, [](VyOSRouter& v) {
           v.api->server().AddFault({.path = "/reset", .drop = true});
         });
       },
       true, "http request to", ""},
      {"vyos api: a front end's error page",
       [] {
         return vyosReset(true, [](VyOSRouter& v) {
           v.api->SetReply("/reset", httpsserver::Response::Text(504, "Gateway Time-out"));
         });
       },
       true, "HTTP 504 from /reset", ""},
      {"vyos api: the API refuses the command",
       [] {
         return vyosReset(true, [](VyOSRouter& v) {
           v.api->SetReply("/reset",
                           httpsserver::Response::JSON(
                               400, R"({"success":false,"error":"Invalid command","data":null})"));
         });
       },
       false, "HTTP 400 from /reset", ""},
      {"vyos api: FRR refuses the reset",
       [] {
         return vyosReset(true, [](VyOSRouter& v) {
           v.api->SetReset("ip bgp 192.0.2.1", "% Unknown neighbor");
         });
       },
       false, "api reset: % Unknown neighbor", ""},
      {"vyos api: the API gone before the reset went out",
       [] {
         return vyosReset(
             true, [](VyOSRouter&) {}, true);
       },
       false, "http request to", ""},
      {"srlinux: no session reset on the platform",
       [] {
         srlinux::Driver d;
         return d.ResetSession(Context::Background(), "10.0.0.1", "hard");
       },
       false, "is not implemented for platform srlinux", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().ends_with(kResetMayHaveHappened), c.note) << r.error().message();
    // What the job reports: the error, then the result's errors it does not hold already.
    std::string m = r.error().message();
    if (const DriverResult* out = OutcomeOf(r)) {
      for (const auto& e : out->Errors) {
        if (m.find(e) == std::string::npos) m += "; " + e;
      }
    }
    if (!c.note) {
      EXPECT_EQ(m.find("may have been carried out"), std::string::npos) << m;
    }
    if (!c.has.empty()) {
      EXPECT_NE(m.find(c.has), std::string::npos) << m;
    }
    if (!c.hasNot.empty()) {
      EXPECT_EQ(m.find(c.hasNot), std::string::npos) << m;
    }
    // The result stays failed, and what the job reports (the error and the result's errors)
    // says the same.
    const DriverResult* out = OutcomeOf(r);
    if (out == nullptr) continue;  // a platform without the operation answers the error alone
    EXPECT_EQ(out->Status, "failed");
    EXPECT_FALSE(out->Success);
    for (const auto& e : out->Errors) {
      EXPECT_EQ(e.find("may have been carried out") != std::string::npos, c.note) << e;
    }
  }
}

}  // namespace
}  // namespace nimbrook::drivers
