#include "cmd/agent/loops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/agent/entry.h"
#include "internal/auth/auth.h"
#include "internal/base/text.h"
#include "internal/collector/collector.h"
#include "internal/jobworker/worker.h"
#include "internal/router/registry.h"
#include "internal/tunnel/test_tokens.h"
#include "internal/webui/webui.h"
#include "testing/fakecore/fake_core_fixture.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/running.h"
#include "testing/testutil/sleep_counting_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::agentcmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The first sleep of a loop just started on its own thread.
constexpr base::Duration kStartBound = 60s;

// A fake core, a client of it, and a loop running on a fake clock.
class LoopFixture : public fakecore::FakeCoreFixture {
 protected:
  void SetUp() override {
    FakeCoreFixture::SetUp();
    if (HasFatalFailure()) return;
    client_->setClock(&clock_);
  }

  base::FakeClock clock_;
  base::CapturedLog captured_;
  base::Logger log_ = captured_.logger(&clock_);
};

using HeartbeatTest = LoopFixture;

TEST_F(HeartbeatTest, FirstBeatOnePeriodAfterStartWithItsPayload) {
  const base::WallTime t0 = clock_.Now();
  testutil::Running loop([this](const base::Context& ctx) {
    runHeartbeat(ctx, cfg_, *client_, log_, "1.2.3", nullptr, nullptr, clock_,
                 [] { return std::vector<std::string>{"192.0.2.7:8080"}; });
  });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kStartBound));
  EXPECT_TRUE(core_->Events().empty()) << "no heartbeat at start";
  clock_.Advance(59s);
  clock_.Advance(1s);
  ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == 1; }));
  const json env = core_->Events()[0].envelope;
  EXPECT_EQ(env["type"], "agent.heartbeat");
  EXPECT_EQ(env["agent_id"], "agent-1");
  EXPECT_EQ(env["timestamp"], base::FormatRFC3339Nano(t0 + 60s));
  const json& p = env["payload"];
  EXPECT_EQ(p["capabilities"], json({"deploy", "collect_state"}));
  EXPECT_EQ(p["version"], "1.2.3");
  EXPECT_EQ(p["web_ui_available_addresses"], json({"192.0.2.7:8080"}));
  EXPECT_FALSE(p.contains("web_ui_bind")) << p.dump();
  EXPECT_FALSE(p.contains("configured_router_ids")) << p.dump();
  EXPECT_TRUE(captured_.find("heartbeat failed").empty());

  // The next one a period later, with the getters read afresh.
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == 2; }));
}

// The bind getter follows the web UI's listener: empty until it runs, its address after.
TEST_F(HeartbeatTest, CarriesTheWebUIBindOnceTheListenerRuns) {
  EXPECT_EQ(currentWebUIBind(), "") << "no web UI made yet";
  webui::ManagerConfig wc;
  wc.AgentID = "agent-1";
  wc.Core = client_;
  wc.Logger = log_;
  wc.OperatorBind = "127.0.0.1:0";
  wc.Getenv = [](const std::string&) { return std::nullopt; };
  webui::Manager ui(wc);
  testutil::Running loop([&](const base::Context& ctx) {
    runHeartbeat(
        ctx, cfg_, *client_, log_, "1.2.3", [&ui] { return ui.ActiveBind(); }, nullptr, clock_,
        [] { return std::vector<std::string>{}; });
  });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kStartBound));
  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == 1; }));
  EXPECT_FALSE(core_->Events()[0].envelope["payload"].contains("web_ui_bind"));
  ui.applyPolicy(webui::Policy{.Mode = "on"});
  ASSERT_EQ(ui.ActiveBind(), "127.0.0.1:0");
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == 2; }));
  EXPECT_EQ(core_->Events()[1].envelope["payload"]["web_ui_bind"], "127.0.0.1:0");
  ui.stopServer();
}

TEST_F(HeartbeatTest, ConfiguredRouterIDsFromTheCredentialStore) {
  struct Case {
    const char* name;
    std::vector<auth::RouterCredential> creds;  // empty: no file at all unless `save`
    bool save;
    bool seal;                      // seal, then remove the plaintext file
    std::vector<std::string> want;  // empty: the key is left out
  } cases[] = {
      {"sealed copy only, record without id left out",
       {{"r1", "u", "p", "", ""}, {"", "orphan", "p", "", ""}, {"r2", "u2", "", "", "t"}},
       true,
       true,
       {"r1", "r2"}},
      {"plaintext file", {{"r9", "u", "p", "", ""}}, true, false, {"r9"}},
      {"empty credential file", {}, true, false, {}},
      {"no credential file", {}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    config::Config cfg;
    cfg.AuthFile = dir.path() + "/auth.yaml";
    if (c.save) {
      ASSERT_TRUE(auth::Save(cfg.AuthFile, auth::AuthFile{c.creds}));
    }
    if (c.seal) {
      auto n = auth::EncryptAuthFile(cfg.AuthFile, auth::EncryptedPath(cfg.AuthFile),
                                     auth::EncryptionKeyPath(cfg.AuthFile));
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_TRUE(std::filesystem::remove(cfg.AuthFile));
    }
    EXPECT_EQ(configuredRouterIDs(cfg), c.want);

    // The same ids reach the core in a heartbeat.
    const size_t before = core_->Events().size();
    {
      testutil::Running loop([&](const base::Context& ctx) {
        runHeartbeat(
            ctx, cfg_, *client_, log_, "1.2.3", [] { return std::string("0.0.0.0:8443"); },
            [&cfg] { return configuredRouterIDs(cfg); }, clock_,
            [] { return std::vector<std::string>{}; });
      });
      ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
      clock_.Advance(60s);
      ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == before + 1; }));
    }
    const json p = core_->Events().back().envelope["payload"];
    EXPECT_EQ(p["web_ui_bind"], "0.0.0.0:8443");
    EXPECT_FALSE(p.contains("web_ui_available_addresses"));
    if (c.want.empty()) {
      EXPECT_FALSE(p.contains("configured_router_ids")) << p.dump();
    } else {
      EXPECT_EQ(p["configured_router_ids"], json(c.want)) << p.dump();
    }
  }
}

TEST_F(HeartbeatTest, FailedPostIsLoggedAndTheLoopGoesOn) {
  core_->PushReply("/api/v1/agent/events", httpsserver::Response::Text(500, "down"));
  testutil::Running loop([this](const base::Context& ctx) {
    runHeartbeat(ctx, cfg_, *client_, log_, "1.2.3", nullptr, nullptr, clock_,
                 [] { return std::vector<std::string>{}; });
  });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kStartBound));
  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return captured_.find("heartbeat failed").size() == 1; }));
  auto rec = captured_.find("heartbeat failed")[0];
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_NE(rec["err"].get<std::string>().find("500"), std::string::npos) << rec.dump();
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return core_->Events().size() == 1; }));
  EXPECT_EQ(captured_.find("heartbeat failed").size(), 1u);
}

TEST(ReportLatestVersionTest, WarnsOnlyForAnotherVersion) {
  const std::string long40 = "1.2.3-" + std::string(34, 'x');  // 40 bytes
  struct Case {
    const char* name;
    std::string version;
    std::string body;
    std::string latest;  // empty: nothing logged
  } cases[] = {
      {"other version with newline", "1.2.3", "1.3.0\n", "1.3.0"},
      {"own version", "1.2.3", "1.2.3", ""},
      {"own version in white space", "1.2.3", " \t1.2.3\r\n", ""},
      {"only white space", "1.2.3", " \n\t ", ""},
      {"empty", "1.2.3", "", ""},
      {"dev build", "dev", "1.3.0\n", ""},
      {"longer than 32 bytes", "1.2.3", long40, long40.substr(0, 32)},
      {"equal in its first 32 bytes", long40.substr(0, 32), long40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLog captured;
    reportLatestVersion(captured.logger(), c.version, c.body);
    auto recs = captured.records();
    if (c.latest.empty()) {
      EXPECT_TRUE(recs.empty()) << captured.lines()[0];
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], "WARN");
    EXPECT_EQ(recs[0]["msg"], "a newer agent version is available");
    EXPECT_EQ(recs[0]["current"], c.version);
    EXPECT_EQ(recs[0]["latest"], c.latest);
    EXPECT_EQ(recs[0]["update"],
              "sudo apt-get update && sudo apt-get install --only-upgrade nimbrook-agent");
  }
}

// The whole check against an HTTPS server whose CA stands in for the system's roots: one GET,
// ten seconds after start, without a token. Returns the update warnings logged.
std::vector<base::Json> checkOnce(fakecore::FakeCore& core, base::FakeClock& clock, int status,
                                  const std::string& body) {
  base::CapturedLog captured;
  core.PushReply("/latest.txt", httpsserver::Response::Text(status, body));
  const size_t before = core.Requests().size();
  EXPECT_EQ(setenv("SSL_CERT_FILE", core.CAFile().c_str(), 1), 0);
  std::thread t(
      [&] { checkForUpdate(captured.logger(), "1.2.3", core.URL() + "/latest.txt", clock); });
  EXPECT_TRUE(clock.AwaitSleepers(1, kStartBound));
  clock.Advance(9s);
  EXPECT_EQ(core.Requests().size(), before);
  clock.Advance(1s);
  t.join();
  unsetenv("SSL_CERT_FILE");
  auto reqs = core.Requests();
  EXPECT_EQ(reqs.size(), before + 1);
  if (!reqs.empty()) {
    EXPECT_EQ(reqs.back().header("Authorization"), "");
  }
  return captured.find("a newer agent version is available");
}

using UpdateCheckTest = LoopFixture;

TEST_F(UpdateCheckTest, ReadsTheFileTenSecondsAfterStart) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string latest;  // empty: nothing logged
  } cases[] = {
      {"newer version", 200, "2.0.0\n", "2.0.0"},
      {"an error page is not a version", 404, "2.0.1", ""},
      {"nor a server error", 500, "2.0.1", ""},
      {"own version", 200, " 1.2.3\n", ""},
      {"long body", 200, "2.0.2" + std::string(27, ' ') + "tail", "2.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recs = checkOnce(*core_, clock_, c.status, c.body);
    if (c.latest.empty()) {
      EXPECT_TRUE(recs.empty());
    } else {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["latest"], c.latest);
    }
  }
}

// A body far over the 32 bytes read is cut, not failed.
TEST_F(UpdateCheckTest, ComparesTheFirstBytesOfALargeFile) {
  auto recs = checkOnce(*core_, clock_, 200, "2.0.3" + std::string(5000, ' '));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["latest"], "2.0.3");
}

TEST(DeriveEndpointsTest, FromAnApiHost) {
  struct Case {
    const char* url;
    const char* echo4;
    const char* echo6;
    const char* broker;
    const char* jwks;
  } cases[] = {
      {"https://api.example.com:8443/x", "https://echo4.example.com", "https://echo6.example.com",
       "agent-tunnel.example.com:443", "https://auth.example.com/.well-known/jwks.json"},
      {"http://api.a.b.example.net", "https://echo4.a.b.example.net",
       "https://echo6.a.b.example.net", "agent-tunnel.a.b.example.net:443",
       "https://auth.a.b.example.net/.well-known/jwks.json"},
      {"wss://api.example.com/x", "https://echo4.example.com", "https://echo6.example.com",
       "agent-tunnel.example.com:443", "https://auth.example.com/.well-known/jwks.json"},
      {"https://API.example.com", "", "", "", ""},
      {"https://user@api.example.com/api?q=1#f", "https://echo4.example.com",
       "https://echo6.example.com", "agent-tunnel.example.com:443",
       "https://auth.example.com/.well-known/jwks.json"},
      {"https://api./x", "", "", "", ""},
      {"https://api.", "", "", "", ""},
      {"https://core.example.com", "", "", "", ""},
      {"https://myapi.example.com", "", "", "", ""},
      {"https://10.0.0.1:8443", "", "", "", ""},
      {"https://[2001:db8::1]:8443/x", "", "", "", ""},
      {"https://[::1]", "", "", "", ""},
      {"", "", "", "", ""},
      {"not a url", "", "", "", ""},
      {"api.example.com", "", "", "", ""},
      {"https://api.exa mple.com", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [e4, e6] = deriveEchoEndpoints(c.url);
    EXPECT_EQ(e4, c.echo4);
    EXPECT_EQ(e6, c.echo6);
    auto [broker, jwks] = deriveTunnelEndpoints(c.url);
    EXPECT_EQ(broker, c.broker);
    EXPECT_EQ(jwks, c.jwks);
  }
  EXPECT_EQ(urlHostName("https://[2001:db8::1]:8443/x"), "2001:db8::1");
  EXPECT_EQ(urlHostName("https://api.example.com:8443/x"), "api.example.com");
}

using EgressProbeTest = LoopFixture;

TEST_F(EgressProbeTest, AtOnceBothEndpointsEvenWhenTheFirstFails) {
  struct Case {
    const char* name;
    std::string echo4;  // "" skipped; "/bad" prefix answers 404
    std::string echo6;
    std::vector<std::string> wantPaths;
  } cases[] = {
      {"first fails", "/bad", "", {"/bad/api/v1/agent/egress-ping", "/api/v1/agent/egress-ping"}},
      {"both answer", "", "", {"/api/v1/agent/egress-ping", "/api/v1/agent/egress-ping"}},
      {"empty IPv4 skipped", "-", "", {"/api/v1/agent/egress-ping"}},
      {"empty IPv6 skipped", "", "-", {"/api/v1/agent/egress-ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = [&](const std::string& e) {
      return e == "-" ? std::string() : core_->URL() + e;
    };
    const std::string e4 = endpoint(c.echo4), e6 = endpoint(c.echo6);
    const size_t before = core_->Requests().size();
    testutil::Running loop(
        [&](const base::Context& ctx) { runEgressProbe(ctx, *client_, e4, e6, log_, clock_); });
    // The pass runs before the loop's first sleep.
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
    auto reqs = core_->Requests();
    std::vector<std::string> paths;
    for (size_t i = before; i < reqs.size(); ++i) paths.push_back(reqs[i].path);
    EXPECT_EQ(paths, c.wantPaths);
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok");
    }
    // The next pass comes 15 minutes later.
    clock_.Advance(15min);
    ASSERT_TRUE(testutil::Eventually(
        [&] { return core_->Requests().size() == before + 2 * c.wantPaths.size(); }));
  }
  // Probe failures are Debug records, which the logger never writes at Info.
  EXPECT_TRUE(captured_.records().empty()) << captured_.lines()[0];
}

// Periods run on monotonic time: a host clock stepped 2 h back (a hardware clock kept in local
// time, corrected after boot) must not stall a loop for 2 h, and one stepped forward must not
// make it fire early.
TEST_F(LoopFixture, LoopsKeepTheirPeriodWhenTheWallClockSteps) {
  auto eventsOf = [this](const char* type) {
    size_t n = 0;
    for (const auto& e : core_->Events()) n += e.envelope["type"] == type;
    return n;
  };
  auto polls = [this] {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path == "/api/v1/jobs";
    return n;
  };
  router::Registry reg;
  reg.Update({{"r1", "127.0.0.1", 830, "demo", ""}});
  cfg_.PollIntervalSeconds = 10;
  cfg_.CollectionIntervalSeconds = 30;
  cfg_.AuthFile = "/nonexistent-dir/auth.yaml";
  testutil::TempDir stateDir;  // never the agent's real state directory

  using Loop = std::function<void(const base::Context&, base::Clock&)>;
  struct Case {
    const char* name;
    base::Duration period;
    Loop run;
    std::function<size_t()> count;
  };
  const Case loops[] = {
      {"heartbeat", 60s,
       [&](const base::Context& ctx, base::Clock& clock) {
         runHeartbeat(ctx, cfg_, *client_, log_, "1.2.3", nullptr, nullptr, clock,
                      [] { return std::vector<std::string>{}; });
       },
       [&] { return eventsOf("agent.heartbeat"); }},
      {"job poll", 10s,
       [&](const base::Context& ctx, base::Clock& clock) {
         jobworker::Worker::New(cfg_, reg, client_, log_,
                                {.clock = &clock, .stateDir = stateDir.path()})
             ->Run(ctx);
       },
       [&] { return polls(); }},
      {"collection", 30s,
       [&](const base::Context& ctx, base::Clock& clock) {
         collector::Collector coll(cfg_, &reg, log_, clock);
         coll.setCollectFn([](const base::Context&, const router::RouterEntry& e) {
           return collector::CollectedRouterState{e.RouterID, "2026-01-01T00:00:00Z",
                                                  drivers::DeviceState{}, "", e.Platform};
         });
         collector::runCollector(ctx, cfg_, coll, *client_, log_, clock);
       },
       [&] { return eventsOf("agent.state"); }},
  };
  for (const auto& loop : loops) {
    for (base::Duration step : {base::Duration(-2h), base::Duration(2h)}) {
      SCOPED_TRACE(fmt::format("{}, wall clock stepped {}", loop.name, base::FormatDuration(step)));
      base::FakeClock fake;
      testutil::SleepCountingClock clock(fake);
      testutil::Running running([&](const base::Context& ctx) { loop.run(ctx, clock); });
      ASSERT_TRUE(clock.AwaitSleepWaiting(1));
      const size_t before = loop.count();
      fake.StepWall(step);
      for (size_t k = 1; k <= 2; ++k) {
        fake.Advance(loop.period);
        // Exactly one more wait begun per period: no stall, no burst of early ticks.
        ASSERT_TRUE(clock.AwaitSleepWaiting(1 + k));
        EXPECT_EQ(loop.count(), before + k);
      }
    }
  }
}

using JWKSRefreshTest = LoopFixture;

// The tunnel's key set is refreshed hourly from an hour after start; a failed refresh is
// logged and the keys of the last good one stay.
TEST_F(JWKSRefreshTest, HourlyFromAnHourAfterStartKeepingTheLastGoodKeys) {
  ::setenv("SSL_CERT_FILE", core_->CAFile().c_str(), 1);
  const auto k = tunnel::testing::EdKey::New();
  core_->SetTunnelJWKS(json{{"keys", {k.JWK("k1")}}}.dump());
  auto v = tunnel::NewAuthJWKSVerifier(core_->URL() + "/.well-known/jwks.json", &clock_);
  ::unsetenv("SSL_CERT_FILE");
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path == "/.well-known/jwks.json";
    return n;
  };
  testutil::Running loop([&](const base::Context& ctx) { runJWKSRefresh(ctx, *v, log_, clock_); });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kStartBound));
  EXPECT_EQ(fetches(), 0u) << "start-up has fetched already";
  clock_.Advance(1h);
  ASSERT_TRUE(testutil::Eventually([&] { return v->key("k1").has_value(); }));
  EXPECT_EQ(v->FetchedAt(), clock_.Now());
  const base::WallTime fetched = v->FetchedAt();

  core_->SetTunnelJWKS(R"({"keys":[{"kty":"RSA","kid":"r"}]})");
  ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(1h);
  ASSERT_TRUE(testutil::Eventually([&] {
    return !captured_.find("tunnel auth JWKS refresh failed; using last good keys").empty();
  }));
  auto w = captured_.find("tunnel auth JWKS refresh failed; using last good keys")[0];
  EXPECT_EQ(w["level"], "WARN");
  EXPECT_EQ(w["err"], "auth jwks contained no usable Ed25519 keys");
  EXPECT_TRUE(v->key("k1"));
  EXPECT_EQ(v->FetchedAt(), fetched);
  EXPECT_EQ(fetches(), 2u);
}

// Where the tunnel goes: configured values win, an empty one is derived from an "api." core
// host, and without both there is no tunnel (with one warning). Nothing here is dialled.
TEST(TunnelEndpointsTest, ConfiguredDerivedOrNone) {
  const std::string warn =
      "reverse tunnel on (default) but tunnel_broker_addr / auth_jwks_url unset — tunnel not "
      "started";
  struct Case {
    std::string name;
    std::optional<bool> enabled;
    std::string core, broker, jwks;
    std::optional<TunnelEndpoints> want;
    bool warns;
  } cases[] = {
      {"off", false, "https://api.example.test", "127.0.0.1:7443", "https://127.0.0.1/j",
       std::nullopt, false},
      {"core host without api.", std::nullopt, "https://127.0.0.1:8443", "", "", std::nullopt,
       true},
      {"only the broker, core host without api.", true, "https://core.example.test",
       "127.0.0.1:7443", "", std::nullopt, true},
      {"both derived", std::nullopt, "https://api.example.test:8443/v1", "", "",
       TunnelEndpoints{"agent-tunnel.example.test:443",
                       "https://auth.example.test/.well-known/jwks.json"},
       false},
      {"configured broker kept, key set derived", true, "https://api.example.test",
       "127.0.0.1:7443", "",
       TunnelEndpoints{"127.0.0.1:7443", "https://auth.example.test/.well-known/jwks.json"}, false},
      {"configured key set kept, broker derived", std::nullopt, "https://api.example.test", "",
       "https://127.0.0.1/j",
       TunnelEndpoints{"agent-tunnel.example.test:443", "https://127.0.0.1/j"}, false},
      {"both configured", std::nullopt, "https://127.0.0.1:8443", "127.0.0.1:7443",
       "https://127.0.0.1/j", TunnelEndpoints{"127.0.0.1:7443", "https://127.0.0.1/j"}, false},
  };
  for (const auto& c : cases) {
    base::CapturedLog captured;
    config::Config cfg;
    cfg.WebUIRemoteTunnel = c.enabled;
    cfg.CoreURL = c.core;
    cfg.TunnelBrokerAddr = c.broker;
    cfg.AuthJWKSURL = c.jwks;
    auto got = tunnelEndpoints(cfg, captured.logger());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->broker, c.want->broker) << c.name;
      EXPECT_EQ(got->jwksURL, c.want->jwksURL) << c.name;
    }
    EXPECT_EQ(captured.find(warn).size(), c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(captured.lines().size(), c.warns ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace nimbrook::agentcmd
