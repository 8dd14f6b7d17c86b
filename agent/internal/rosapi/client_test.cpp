#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <thread>

#include "internal/httpc/router_trust.h"
#include "internal/rosapi/rosapi.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/fdwatch/fd_watch.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"

namespace nimbrook::rosapi {
namespace {

base::Context bg() { return base::Context::Background(); }

using fakerouter::RosFake;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

std::unique_ptr<RosFake> startFake(RosFake::Options o = {}) {
  auto f = RosFake::Start(std::move(o));
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

base::Result<std::shared_ptr<Client>> dial(RosFake& f, const std::string& pw = "secret",
                                           DialOptions o = {}) {
  return Client::Dial(base::Context::Background(), "127.0.0.1", f.port(), "admin", pw, o);
}

// A router certificate from a test CA and the trust that accepts it, for the tests that run
// once in plain text and once over TLS.
struct RouterTLS {
  std::unique_ptr<testpki::TestCA> ca;  // owns the certificate's files
  testpki::IssuedCert cert;
  std::shared_ptr<const httpc::RouterTrust> trust;

  static RouterTLS Make() {
    RouterTLS t;
    auto ca = testpki::TestCA::New();
    EXPECT_TRUE(ca);
    if (!ca) return t;
    t.ca = std::move(*ca);
    auto cert = t.ca->IssueServer("router");
    EXPECT_TRUE(cert);
    if (cert) t.cert = *cert;
    auto trust = httpc::RouterTrust::FromPEM(t.ca->ca_pem(), false);
    EXPECT_TRUE(trust);
    if (trust) t.trust = *trust;
    return t;
  }
  // o serving this certificate when tls, else o unchanged.
  RosFake::Options serve(bool tls, RosFake::Options o = {}) const {
    if (tls) {
      o.cert_file = cert.cert_file;
      o.key_file = cert.key_file;
    }
    return o;
  }
};

TEST(RosClient, BothLoginsAndFailures) {
  struct Case {
    const char* name;
    RosFake::Login login;
    std::string password;
    std::string err;
    std::vector<std::string> sent;  // login words of the fake's record
  };
  const std::vector<Case> cases = {
      {"plain", RosFake::Login::Plain, "secret", "", {"/login"}},
      {"challenge", RosFake::Login::Challenge, "secret", "", {"/login", "/login"}},
      {"challenge wrong password",
       RosFake::Login::Challenge,
       "nope",
       "login: login failed: invalid user name or password (6)",
       {"/login", "/login"}},
      {"trap",
       RosFake::Login::Trap,
       "secret",
       "login: login failed: invalid user name or password (6)",
       {"/login"}},
      {"fatal",
       RosFake::Login::Fatal,
       "secret",
       "login: login failed: too many sessions",
       {"/login"}},
  };
  for (const auto& c : cases) {
    auto f = startFake({.login = c.login});
    auto cl = dial(*f, c.password);
    EXPECT_EQ(f->ReceivedWords(), c.sent) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(cl) << c.name << ": " << cl.error().message();
      auto r = (*cl)->GetInterfaces(bg());
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(cl) << c.name;
      EXPECT_EQ(cl.error().message(), c.err) << c.name;
      // The refused client closed its connection.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (f->closedConnections() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(f->closedConnections(), 1) << c.name;
    }
    auto rec = f->Received();
    if (c.login == RosFake::Login::Challenge) {
      ASSERT_GE(rec.size(), 2u);
      EXPECT_EQ(rec[1].Attr("name"), "admin");
      const std::string resp = rec[1].Attr("response");
      EXPECT_EQ(resp.size(), 34u);
      EXPECT_TRUE(resp.starts_with("00")) << resp;
      EXPECT_EQ(resp.find_first_not_of("0123456789abcdef"), std::string::npos) << resp;
    }
  }
}

TEST(RosClient, ConnectFailureNamesTheAddress) {
  int port;
  {
    auto f = startFake();
    port = f->port();
  }
  auto c = Client::Dial(base::Context::Background(), "127.0.0.1", port, "admin", "secret");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), fmt::format("connect to 127.0.0.1:{}: Connection refused", port));
}

// A TLS router that takes the TCP connection and then stalls the handshake (silent, or a
// ServerHello cut short) costs the dial's own bound, on the injected clock, before any login.
TEST(RosClient, StalledTLSHandshakeEndsAtTheDialBound) {
  const RouterTLS pki = RouterTLS::Make();
  ASSERT_TRUE(pki.trust);
  for (auto [mode, greeting] :
       {std::pair{testutil::TarPit::Mode::kSilent, ""},
        std::pair{testutil::TarPit::Mode::kGreet, "\x16\x03\x03\x00\x7f\x02\x00"}}) {
    testutil::TarPit pit(mode, greeting);
    ASSERT_TRUE(pit.ok());
    base::FakeClock clock;
    std::thread mover([&] {
      if (testutil::Eventually([&] { return pit.Accepted() > 0; })) clock.Advance(kDialTimeout);
    });
    auto c = Client::DialTLS(bg(), "127.0.0.1", pit.port(), "admin", "secret",
                             {.clock = &clock, .trust = pki.trust});
    mover.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              fmt::format("tls connect to 127.0.0.1:{}: i/o timeout", pit.port()));
    EXPECT_TRUE(base::IsDeadlineExceeded(c.error()));
  }
}

// The login is the dial's last step: an answer slower than the dial's bound is given up at that
// bound, though each word alone may take longer (30 s), so a router that drips its login holds
// no caller past the dial.
TEST(RosClient, TheLoginsAnswerComesWithinTheDialBound) {
  auto f = startFake();
  f->AnswerLate({.word = "/login", .delay = 3s});
  const auto t0 = std::chrono::steady_clock::now();
  auto c = dial(*f, "secret", {.dial_timeout = 300ms});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "login: not answered within 300ms");
  EXPECT_TRUE(base::IsDeadlineExceeded(c.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Silence: the per-word bound runs on the injected clock.
TEST(RosClient, SilenceFailsAfterTheWordBound) {
  auto f = startFake();
  f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
    if (c.word == "/system/clock/print") return RosFake::Reply{.silence = true};
    return std::nullopt;
  });
  base::FakeClock clock;
  auto c = dial(*f, "secret", {.clock = &clock});
  ASSERT_TRUE(c) << c.error().message();
  std::optional<base::Result<std::optional<Row>>> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = (*c)->GetSystemClock(bg());
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  clock.Advance(29s);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load()) << "failed before the bound";
  clock.Advance(2s);
  t.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "read word: i/o timeout");
}

TEST(RosClient, GetBGPPeersAsksTheOldMenuOnlyWhenTheNewOneIsRefused) {
  // A refused print (a router without the newer menu) asks the older one.
  {
    auto f = startFake();
    f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
      if (c.word == "/routing/bgp/connection/print")
        return RosFake::Reply{.sentences = {{"!trap", "=message=no such command"}, {"!done"}}};
      return std::nullopt;
    });
    f->Seed("/routing/bgp/peer", {{{"name", "old"}}});
    auto c = dial(*f);
    ASSERT_TRUE(c);
    auto r = (*c)->GetBGPPeers(bg());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(Get((*r)[0], "name"), "old");
    EXPECT_EQ(f->ReceivedWords(),
              (std::vector<std::string>{"/login", "/routing/bgp/connection/print",
                                        "/routing/bgp/peer/print"}));
  }
  // A router with neither menu has no BGP: no rows, no failure.
  {
    auto f = startFake();
    f->SetMissingMenus({"/routing/bgp"});
    auto c = dial(*f);
    ASSERT_TRUE(c);
    auto r = (*c)->GetBGPPeers(bg());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  // A failed exchange leaves the connection out of step: its failure is the answer, and no
  // second print is read as if it were the reply to the first.
  {
    auto f = startFake();
    f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
      if (c.word == "/routing/bgp/connection/print") return RosFake::Reply{.silence = true};
      return std::nullopt;
    });
    f->Seed("/routing/bgp/peer", {{{"name", "old"}}});
    auto c = dial(*f, "secret", {.word_timeout = 2s});
    ASSERT_TRUE(c);
    auto r = (*c)->GetBGPPeers(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read word: i/o timeout");
    EXPECT_TRUE((*c)->broken());
    EXPECT_EQ(f->ReceivedWords(),
              (std::vector<std::string>{"/login", "/routing/bgp/connection/print"}));
  }
}

// Once an exchange failed (a reply late past the word bound, a connection cut, a "!fatal"),
// the rest of that reply may still come: nothing more is sent on the connection, so nothing is
// ever read as another command's answer, and every later command fails at once. A refusal is
// an answer: the connection stays in step.
TEST(RosClient, AfterAFailedExchangeNothingMoreIsSent) {
  struct Case {
    const char* name;
    std::function<void(RosFake&, base::FakeClock&)> arrange;
    std::string err;   // the failed print's error
    std::string next;  // the error of the next command, or empty when it is answered
  };
  const std::string kStep = "connection out of step after /system/resource/print: ";
  const std::vector<Case> cases = {
      {"late",
       [](RosFake& f, base::FakeClock& clock) {
         // Answered after the client's word bound (moved on its clock as the hold begins).
         f.AnswerLate({.word = "/system/resource/print", .delay = 500ms, .held = [&clock] {
                         clock.Advance(31s);
                       }});
       },
       "read word: i/o timeout", kStep + "read word: i/o timeout; not reused"},
      {"cut",
       [](RosFake& f, base::FakeClock&) {
         f.AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
           if (c.word == "/system/resource/print") return RosFake::Reply{.close = true};
           return std::nullopt;
         });
       },
       "read word: EOF", kStep + "read word: EOF; not reused"},
      {"fatal",
       [](RosFake& f, base::FakeClock&) {
         f.AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
           if (c.word != "/system/resource/print") return std::nullopt;
           return RosFake::Reply{.sentences = {{"!fatal", "=message=session terminated"}}};
         });
       },
       "/system/resource/print: connection closed by the router: session terminated",
       kStep + "connection closed by the router: session terminated; not reused"},
      {"refused",
       [](RosFake& f, base::FakeClock&) {
         f.AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
           if (c.word != "/system/resource/print") return std::nullopt;
           return RosFake::Reply{
               .sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
         });
       },
       "/system/resource/print: not enough permissions (9)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;  // outlives the fake, whose serving thread moves it
    auto f = startFake();
    f->Seed("/system/clock", {{{"date", "2026-01-01"}, {"time", "12:00:00"}}});
    auto cl = dial(*f, "secret", {.clock = &clock});
    ASSERT_TRUE(cl) << cl.error().message();
    c.arrange(*f, clock);
    auto r = (*cl)->GetSystemResource(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(rosapi::IsNotSent(r.error()));  // it went out: the router may have run it
    EXPECT_EQ((*cl)->broken(), !c.next.empty());
    const auto start = clock.Monotonic();
    auto next = (*cl)->GetSystemClock(bg());
    if (c.next.empty()) {
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(rosapi::Get(next->value(), "date"), "2026-01-01");
      EXPECT_FALSE((*cl)->stepError());
      continue;
    }
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), c.next);
    EXPECT_TRUE(rosapi::IsNotSent(next.error()));
    EXPECT_TRUE(rosapi::IsNotSent((*cl)->RunArgs("/routing/bgp/connection/disable").error()));
    EXPECT_EQ(clock.Monotonic(), start);  // no word bound waited out
    EXPECT_EQ(f->ReceivedWords(), (std::vector<std::string>{"/login", "/system/resource/print"}));
    // Every kind of command fails the same way; a close then says so.
    EXPECT_EQ((*cl)->RunArgs("/system/identity/print").error().message(), c.next);
    EXPECT_EQ((*cl)->CountRows(bg(), "/ip/route/print").error().message(), c.next);
    EXPECT_EQ((*cl)->stepError()->message(), c.next);
    (void)(*cl)->Close();
    EXPECT_EQ((*cl)->GetSystemClock(bg()).error().message(), "use of closed network connection");
    EXPECT_EQ(f->ReceivedWords().size(), 2u);
  }
}

// The whole dial ends with the caller's context, the login included: a router that accepts and
// never answers costs the caller's time-out, not the word bound (here on a clock that never
// moves), and its connection is closed.
TEST(RosClient, DialEndsWithTheContextDuringTheLogin) {
  const RouterTLS pki = RouterTLS::Make();
  ASSERT_TRUE(pki.trust);
  for (bool tls : {false, true}) {
    auto f = startFake(pki.serve(tls, {.login = RosFake::Login::Silent}));
    base::FakeClock clock;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + 20s;
      while (f->Received().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      cancel();
    });
    DialOptions d{.clock = &clock, .trust = pki.trust};
    auto c = tls ? Client::DialTLS(ctx, "127.0.0.1", f->port(), "admin", "secret", d)
                 : Client::Dial(ctx, "127.0.0.1", f->port(), "admin", "secret", d);
    canceller.join();
    ASSERT_FALSE(c) << tls;
    EXPECT_EQ(c.error().message(), "login: context canceled") << tls;
    EXPECT_TRUE(base::IsCanceled(c.error())) << tls;
    EXPECT_EQ(f->ReceivedWords(), std::vector<std::string>{"/login"}) << tls;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (f->closedConnections() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f->closedConnections(), 1) << tls;
  }
}

// A router that answers without end, or with one sentence of 64 one-MiB words: a kept print
// stops at its bound once the drain after it does not end, a row-by-row read likewise, a
// streamed count at its sentence bound or at the caller's context. Each failure names the
// command and closes the connection, and the next dial is served as before.
TEST(RosClient, EndlessAndHugeRepliesAreBounded) {
  const std::string mib = "=k=" + std::string((1 << 20) - 3, 'x');
  std::vector<std::string> huge = {"!re"};
  for (int i = 0; i < 64; ++i) huge.push_back(mib);
  huge.push_back("");
  const std::vector<std::string> row = {
      "!re", "=.id=*1", "=dst-address=10.0.0.0/24", "=gateway=10.9.9.9", "=distance=20", ""};
  const DialOptions small{.max_kept = size_t(4) << 20, .max_drain = size_t(8) << 20};
  const std::string kReply = "/ip/route/print: reply exceeds the 4 MiB bound; connection closed";
  const std::string kRows = "/ip/route/print: rows kept exceed the 4 MiB bound; connection closed";
  const std::string kSentence =
      "/ip/route/print: sentence exceeds the 8 MiB bound; connection closed";
  enum Read { Kept, Rows, Counted };
  struct Case {
    const char* name;
    RosFake::Reply reply;
    Read read;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"kept endless rows", {.endless = row}, Kept, kReply},
      {"endless rows kept one by one", {.endless = row}, Rows, kRows},
      {"counted endless rows",
       {.endless = row},
       Counted,
       "/ip/route/print: context deadline exceeded"},
      {"kept huge sentence", {.sentences = {{"!done"}}, .words = huge}, Kept, kSentence},
      {"counted endless sentence", {.words = {"!re"}, .endless = {mib}}, Counted, kSentence},
  };
  for (const auto& c : cases) {
    auto f = startFake();
    f->AddHook([reply = c.reply](const RosFake::Command& cmd) -> std::optional<RosFake::Reply> {
      if (cmd.word == "/ip/route/print") return reply;
      return std::nullopt;
    });
    std::shared_ptr<Client> client;
    if (auto cl = dial(*f, "secret", small)) client = std::move(*cl);
    ASSERT_TRUE(client) << c.name;
    base::Status got;
    // Rows counted end with the context; every other read at its bound, well before it.
    auto [ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(),
        c.err.ends_with("context deadline exceeded") ? base::Duration(300ms) : 120s);
    if (c.read == Counted) {
      got = client->Stream(ctx, "/ip/route/print", {}, [](const Sentence&) {});
    } else if (c.read == Rows) {
      got = client->PrintRows(ctx, "/ip/route/print", {}, [](Row&& r) { return KeptBytes(r); });
    } else {
      auto r = client->RunArgs("/ip/route/print");
      if (!r) got = base::Fail(r.error());
    }
    cancel();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
    EXPECT_TRUE(client->closed()) << c.name;
    // Later commands on the client say which bound closed it.
    auto later = client->GetSystemResource(bg());
    ASSERT_FALSE(later) << c.name;
    if (!c.err.ends_with("; connection closed")) {
      EXPECT_EQ(later.error().message(), "use of closed network connection") << c.name;
    } else {
      EXPECT_EQ(later.error().message(),
                "use of closed network connection (" +
                    c.err.substr(0, c.err.size() - std::string("; connection closed").size()) + ")")
          << c.name;
    }
    client.reset();  // as Disconnect does: the descriptor goes with the last owner
    auto until = std::chrono::steady_clock::now() + 20s;
    while (f->closedConnections() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f->closedConnections(), 1) << c.name;
    auto next = dial(*f);
    ASSERT_TRUE(next) << c.name;
    EXPECT_TRUE((*next)->GetSystemResource(bg())) << c.name;
  }
}

TEST(RosClient, GetIGPInventoryFailingOnItsFourthPrintReturnsOnlyTheError) {
  auto f = startFake();
  f->Seed("/routing/ospf/instance", {{{"name", "default"}}});
  f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
    if (c.word == "/routing/isis/instance/print") return RosFake::Reply{.close = true};
    return std::nullopt;
  });
  auto c = dial(*f);
  ASSERT_TRUE(c);
  auto r = (*c)->GetIGPInventory(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read word: EOF");
  EXPECT_EQ(f->ReceivedWords(),
            (std::vector<std::string>{
                "/login", "/routing/ospf/instance/print", "/routing/ospf/area/print",
                "/routing/ospf/interface-template/print", "/routing/isis/instance/print"}));
}

// A router without the IS-IS, IPv6 and routing-filter address-list menus: the getters read
// those menus as empty and the rest as it stands; a strict print still sees the missing menu.
// A per-command refusal of the same menus stays a failure, and the connection serves on.
TEST(RosClient, MissingMenusAreNoRowsAndRefusalsStayFailures) {
  auto f = startFake();
  f->SetMissingMenus({"/routing/isis", "/ipv6", "/routing/filter/address-list"});
  f->Seed("/routing/ospf/instance", {{{"name", "default"}}});
  f->Seed("/ip/route", {{{"dst-address", "10.0.0.0/8"}, {"static", "true"}}});
  auto c = dial(*f);
  ASSERT_TRUE(c);
  Client& cl = **c;
  auto igp = cl.GetIGPInventory(bg());
  ASSERT_TRUE(igp) << igp.error().message();
  EXPECT_EQ((*igp)[0].size(), 1u);
  EXPECT_TRUE((*igp)[3].empty() && (*igp)[4].empty());
  auto routes = cl.GetStaticRoutes(bg());
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->first.size(), 1u);
  EXPECT_TRUE(routes->second.empty());
  auto lists = cl.GetRoutingFilterAddressLists(bg());
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->empty());
  auto v6 = cl.GetIPv6Addresses(bg());
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->empty());
  int rows = 0;
  EXPECT_TRUE(
      cl.PrintRows(base::Context::Background(), "/ipv6/route/print", {"?static=true"}, [&](Row&&) {
        ++rows;
        return size_t(0);
      }));
  EXPECT_EQ(rows, 0);
  auto strict = cl.Print(bg(), "/routing/isis/instance/print");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "/routing/isis/instance/print: no such command prefix");
  EXPECT_TRUE(IsMissingMenu(strict.error()));

  f->SetMissingMenus({});
  f->AddHook([](const RosFake::Command& cmd) -> std::optional<RosFake::Reply> {
    if (cmd.word == "/routing/isis/instance/print" || cmd.word == "/ipv6/route/print")
      return RosFake::Reply{
          .sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
    return std::nullopt;
  });
  auto refusedIGP = cl.GetIGPInventory(bg());
  ASSERT_FALSE(refusedIGP);
  EXPECT_EQ(refusedIGP.error().message(),
            "/routing/isis/instance/print: not enough permissions (9)");
  auto refusedRoutes = cl.GetStaticRoutes(bg());
  ASSERT_FALSE(refusedRoutes);
  EXPECT_EQ(refusedRoutes.error().message(), "/ipv6/route/print: not enough permissions (9)");
  EXPECT_FALSE(cl.broken());
  EXPECT_TRUE(cl.GetSystemResource(bg()));
}

// A table far larger than any kept reply, generated by the fake as it writes: read row by row
// keeping only what the caller needs it is whole; kept whole it fails at the bound without
// closing the connection, which serves the next print.
TEST(RosClient, LargeTableRowByRowAndKeptBound) {
  auto f = startFake();
  constexpr size_t kEntries = 50000;
  f->Synthesize("/ip/firewall/address-list",
                {kEntries, [](size_t i) {
                   return RosFake::Row{{"list", i % 1000 == 0 ? "nbrk-owned" : "blocklist"},
                                       {"address", fmt::format("10.{}.{}.{}", (i >> 16) & 255,
                                                               (i >> 8) & 255, i & 255)},
                                       {"comment", i % 1000 == 0 ? "nimbrook" : "imported feed"}};
                 }});
  f->Seed("/interface", {{{"name", "ether1"}}});
  auto c = dial(*f, "secret", {.max_kept = size_t(8) << 20});
  ASSERT_TRUE(c);
  size_t rows = 0;
  std::vector<std::string> owned;
  auto s = (*c)->PrintRows(base::Context::Background(), "/ip/firewall/address-list/print", {},
                           [&](Row&& r) -> size_t {
                             ++rows;
                             if (Get(r, "comment") != kMarker) return 0;
                             owned.push_back(Get(r, "address"));
                             return KeptBytes(owned.back());
                           });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(rows, kEntries);
  EXPECT_EQ(owned.size(), kEntries / 1000);
  auto whole = (*c)->GetAddressLists(bg());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "/ip/firewall/address-list/print: reply exceeds the 8 MiB bound");
  EXPECT_FALSE((*c)->broken());
  auto ifs = (*c)->GetInterfaces(bg());
  ASSERT_TRUE(ifs) << ifs.error().message();
  EXPECT_EQ(ifs->size(), 1u);
  EXPECT_EQ(f->connections(), 1);
}

// Allocations that fail for a while, inside a reply's rows: the failure leaves the client while
// its cancel watch is armed. Once the client is gone its context's end must reach nothing (under
// ASan, a watch left armed closes freed memory).
TEST(RosClient, AFailedAllocationMidReplyLeavesNoWatchArmed) {
  auto f = startFake();
  f->Synthesize(
      "/ip/firewall/address-list",
      {100, [](size_t i) {
         return RosFake::Row{{"list", "blocklist"}, {"address", fmt::format("10.0.0.{}", i)}};
       }});
  auto c = dial(*f);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  size_t rows = 0;
  bool failed = false;
  try {
    (void)(*c)->PrintRows(ctx, "/ip/firewall/address-list/print", {}, [&](Row&&) -> size_t {
      if (++rows >= 3) throw std::bad_alloc();
      return 0;
    });
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  ASSERT_TRUE(failed);
  c->reset();
  cancel();
  // Callbacks run in the order they fell due: once this one has run, a watch left armed has too.
  std::atomic<bool> probe{false};
  auto last = ctx.AfterFunc([&] { probe = true; });
  EXPECT_TRUE(testutil::Eventually([&] { return probe.load(); }));
  last.Stop();
}

TEST(RosClient, GettersSendTheirWords) {
  auto f = startFake();
  f->Seed("/ip/route", {{{"dst-address", "10.0.0.0/8"}, {"static", "true"}},
                        {{"dst-address", "10.1.0.0/16"}, {"static", "false"}}});
  auto c = dial(*f);
  ASSERT_TRUE(c);
  auto s = (*c)->GetStaticRoutes(bg());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->first.size(), 1u);
  EXPECT_EQ(Get(s->first[0], "dst-address"), "10.0.0.0/8");
  ASSERT_TRUE((*c)->GetFirewallFilters(bg(), "bridge"));
  ASSERT_TRUE((*c)->GetFirewallFilters(bg(), "ipv6"));
  ASSERT_TRUE((*c)->GetActiveRoutesFromBGPSession(bg(), "peer1-1"));
  auto rec = f->Received();
  ASSERT_EQ(rec.size(), 6u);
  EXPECT_EQ(rec[1].args, std::vector<std::string>{"?static=true"});
  EXPECT_EQ(rec[2].word, "/ipv6/route/print");
  EXPECT_EQ(rec[3].word, "/ip/firewall/filter/print");
  EXPECT_EQ(rec[4].word, "/ipv6/firewall/filter/print");
  EXPECT_EQ(rec[5].args,
            (std::vector<std::string>{"?bgp.session=peer1-1", "?contribution=active"}));
}

// Close from another thread ends a blocked read, plain and TLS; the watcher's late Close on
// a client the owner already closed does nothing.
TEST(RosClient, CloseFromAnotherThreadEndsABlockedRead) {
  const RouterTLS pki = RouterTLS::Make();
  ASSERT_TRUE(pki.trust);
  for (bool tls : {false, true}) {
    auto f = startFake(pki.serve(tls));
    f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
      if (c.word == "/interface/print") return RosFake::Reply{.silence = true};
      return std::nullopt;
    });
    DialOptions d{.trust = pki.trust};
    auto c = tls ? Client::DialTLS(base::Context::Background(), "127.0.0.1", f->port(), "admin",
                                   "secret", d)
                 : dial(*f, "secret", d);
    ASSERT_TRUE(c) << tls << ": " << c.error().message();
    std::shared_ptr<Client> client = *c;
    std::thread closer([client] {
      std::this_thread::sleep_for(200ms);
      (void)client->Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->GetInterfaces(bg());
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.error().message(), "read word: use of closed network connection") << tls;
    EXPECT_TRUE(client->Close());
    auto again = client->GetInterfaces(bg());
    ASSERT_FALSE(again);
  }
}

// Every descriptor has one owner. A router that resets one connection mid-read and a cancel
// mid-read leave nothing that closes or shuts down a released number: connections dialled
// after the faults (which may be given any freed number) keep working while the failed ones
// are torn down, and no close or shutdown in the process meets a released number.
TEST(RosClient, ResetAndCancelMidReadTouchNoOtherConnection) {
  const RouterTLS pki = RouterTLS::Make();
  ASSERT_TRUE(pki.trust);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    fdwatch::Watch watch;
    auto f = startFake(pki.serve(tls));
    f->Seed("/system/clock", {{{"date", "2026-01-01"}, {"time", "12:00:00"}}});
    f->AddHook([](const RosFake::Command& c) -> std::optional<RosFake::Reply> {
      if (c.word == "/interface/print") return RosFake::Reply{.reset = true};
      if (c.word == "/ip/route/print") return RosFake::Reply{.silence = true};
      return std::nullopt;
    });
    auto open = [&] {
      DialOptions d{.trust = pki.trust};
      auto c = tls ? Client::DialTLS(bg(), "127.0.0.1", f->port(), "admin", "secret", d)
                   : dial(*f, "secret", d);
      EXPECT_TRUE(c) << c.error().message();
      return c ? *c : nullptr;
    };
    auto works = [](Client& c) {
      auto r = c.GetSystemClock(bg());
      return r && *r && rosapi::Get(**r, "date") == "2026-01-01";
    };

    std::shared_ptr<Client> reset = open();
    ASSERT_TRUE(reset);
    auto cut = reset->GetInterfaces(bg());
    ASSERT_FALSE(cut);
    // A reset, not an orderly end of the stream (over TLS the client reads either as "EOF").
    if (!tls) {
      EXPECT_EQ(cut.error().message(), "read word: read: connection reset by peer");
    }

    std::shared_ptr<Client> cancelled = open();
    ASSERT_TRUE(cancelled);
    auto [ctx, cancel] = base::Context::WithCancel(bg());
    std::thread canceller([&f, cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + 20s;
      auto asked = [&] {
        auto words = f->ReceivedWords();
        return std::find(words.begin(), words.end(), "/ip/route/print") != words.end();
      };
      while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      cancel();
    });
    auto counted = cancelled->CountRows(ctx, "/ip/route/print");
    canceller.join();
    ASSERT_FALSE(counted);
    EXPECT_TRUE(base::IsCanceled(counted.error())) << counted.error().message();

    // Opened after both faults and before their teardown, then one more after it.
    std::shared_ptr<Client> during = open();
    ASSERT_TRUE(during);
    reset.reset();
    cancelled.reset();
    std::shared_ptr<Client> after = open();
    ASSERT_TRUE(after);
    EXPECT_TRUE(works(*during));
    EXPECT_TRUE(works(*after));
    during.reset();
    after.reset();
    f.reset();

    EXPECT_GT(watch.Closes(), 0);
    EXPECT_GT(watch.Shutdowns(), 0);
    EXPECT_EQ(fdwatch::Describe(watch.Stale()), "");
  }
}

TEST(RosClient, TLSRefusesAnUntrustedOrMisnamedRouterBeforeTheLogin) {
  auto ca = testpki::TestCA::New();
  auto other = testpki::TestCA::New("other CA");
  ASSERT_TRUE(ca && other);
  auto cert = (*ca)->IssueServer("router");
  ASSERT_TRUE(cert);
  auto f = startFake({.cert_file = cert->cert_file, .key_file = cert->key_file});
  auto wrongCA = httpc::RouterTrust::FromPEM((*other)->ca_pem(), false);
  auto rightCA = httpc::RouterTrust::FromPEM((*ca)->ca_pem(), false);
  auto pin = httpc::RouterTrust::FromPEM(cert->cert_pem, false);
  ASSERT_TRUE(wrongCA && rightCA && pin);
  const std::string addr = fmt::format("127.0.0.1:{}", f->port());
  auto bad = Client::DialTLS(base::Context::Background(), "127.0.0.1", f->port(), "admin", "secret",
                             {.trust = *wrongCA});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "tls connect to " + addr + ": tls: router certificate for 127.0.0.1 not trusted"))
      << bad.error().message();
  // A certificate of the right CA for another address.
  auto elsewhere = (*ca)->Issue("elsewhere", {.common_name = "r9", .ip_addresses = {"127.0.0.9"}});
  ASSERT_TRUE(elsewhere);
  auto f2 = startFake({.cert_file = elsewhere->cert_file, .key_file = elsewhere->key_file});
  auto misnamed = Client::DialTLS(base::Context::Background(), "127.0.0.1", f2->port(), "admin",
                                  "secret", {.trust = *rightCA});
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message(),
            fmt::format("tls connect to 127.0.0.1:{}: tls: router certificate is not valid for "
                        "127.0.0.1",
                        f2->port()));
  EXPECT_TRUE(f->Received().empty());
  EXPECT_TRUE(f2->Received().empty());
  auto pinned = Client::DialTLS(base::Context::Background(), "127.0.0.1", f->port(), "admin",
                                "secret", {.trust = *pin});
  ASSERT_TRUE(pinned) << pinned.error().message();
}

}  // namespace
}  // namespace nimbrook::rosapi
