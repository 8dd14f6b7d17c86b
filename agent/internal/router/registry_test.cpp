/*
 * Tests the router registry, the platform table, the credential profile and the refresh path. The
 * refresh tests run against a fake core serving two routers, with a fake clock. Advancing the fake
 * clock decides when the loop fires, and its time stamps the captured log records. The tests check
 * those records by message and field.
 */
#include "internal/router/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/text.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/srlinux/srlinux.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/router/platforms.h"
#include "testing/fakecore/fake_core_fixture.h"
#include "testing/testutil/eventually.h"

namespace nimbrook::router {
namespace {

// Covers each default port, an unknown name falling back to 22, and an explicit port that must
// survive unchanged.
TEST(RegistryTest, MergeFillsDefaultPorts) {
  struct Case {
    const char* platform;
    int64_t port;
    int64_t want;
  } cases[] = {
      {"junos", 0, 830}, {"ios_xr", 0, 830}, {"mikrotik", 0, 8729},
      {"vyos", 0, 22},   {"eos", 0, 443},    {"srlinux", 0, 57400},
      {"weird", 0, 22},  {"frr", 0, 22},     {"junos", 2222, 2222},
  };
  for (const auto& c : cases) {
    client::RouterInfo info{.ID = "r1",
                            .Name = "edge",
                            .ManagementIP = "2001:db8::1",
                            .ManagementPort = c.port,
                            .Platform = c.platform,
                            .Transport = "netconf"};
    RouterEntry e = MergeRouterInfo(info);
    EXPECT_EQ(e.Port, c.want) << c.platform;
    // Comparing the whole entry also checks that ID, host, platform and transport are copied and
    // that Name is dropped.
    EXPECT_EQ(e, (RouterEntry{"r1", "2001:db8::1", c.want, c.platform, "netconf"}));
  }
}

// Changing a found entry or clearing the All result must not reach the stored list. Find is
// case-sensitive ("R1" misses), and Update with an empty list empties it.
TEST(RegistryTest, ReadersGetCopies) {
  Registry reg;
  EXPECT_EQ(reg.Find("r1"), std::nullopt);
  reg.Update({{"r1", "10.0.0.1", 22, "frr", ""}, {"r2", "10.0.0.2", 830, "junos", ""}});
  auto found = reg.Find("r1");
  ASSERT_TRUE(found);
  found->Host = "changed";
  EXPECT_EQ(reg.Find("r1")->Host, "10.0.0.1");
  auto all = reg.All();
  all.clear();
  EXPECT_EQ(reg.Count(), 2u);
  EXPECT_EQ(reg.Find("R1"), std::nullopt);
  reg.Update({});
  EXPECT_TRUE(reg.All().empty());
}

// Each unsupported string fails with the exact message outside demo mode yet gets a driver in demo
// mode. The dynamic_casts check that each row builds its own concrete driver type.
TEST(PlatformTableTest, ExactNamesAndDemoMode) {
  for (const char* p : {"Junos", "", "cisco"}) {
    auto d = getDriver(p, false);
    ASSERT_FALSE(d) << p;
    EXPECT_EQ(d.error().message(), std::string("unsupported platform: ") + p);
    auto demo = getDriver(p, true);
    ASSERT_TRUE(demo) << p;
  }
  auto frr = getDriver("frr", false);
  ASSERT_TRUE(frr);
  EXPECT_NE(dynamic_cast<frr::Driver*>(frr->get()), nullptr);
  // Two calls for the same platform must return distinct objects, because every call builds a new
  // driver.
  auto a = getDriver("demo", false);
  auto b = getDriver("demo", false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  auto eosDriver = getDriver("eos", false);
  ASSERT_TRUE(eosDriver);
  EXPECT_NE(dynamic_cast<eos::Driver*>(eosDriver->get()), nullptr);
  EXPECT_FALSE(getDriver("EOS", false));
  auto j = getDriver("junos", false);
  ASSERT_TRUE(j);
  EXPECT_NE(dynamic_cast<junos::Driver*>(j->get()), nullptr);
  auto srl = getDriver("srlinux", false);
  ASSERT_TRUE(srl);
  EXPECT_NE(dynamic_cast<srlinux::Driver*>(srl->get()), nullptr);
  EXPECT_FALSE(getDriver("SRLinux", false));
}

TEST(PlatformTableTest, IosXERow) {
  auto d = getDriver("ios_xe", false);
  ASSERT_TRUE(d);
  EXPECT_NE(dynamic_cast<iosxe::Driver*>(d->get()), nullptr);
  EXPECT_FALSE(getDriver("IOS_XE", false));
  auto mt = getDriver("mikrotik", false);
  ASSERT_TRUE(mt);
  EXPECT_NE(dynamic_cast<mikrotik::Driver*>(mt->get()), nullptr);
  auto v = getDriver("vyos", false);
  ASSERT_TRUE(v);
  EXPECT_NE(dynamic_cast<vyos::Driver*>(v->get()), nullptr);
}

// The store lives under a missing directory, so the lookup finds nothing and the username stays
// empty. The known-hosts path is still derived beside the auth file. The two config flags must
// pass through unchanged on a second call.
TEST(PlatformTableTest, KnownHostsAndMissingCredentials) {
  config::Config cfg;
  cfg.AuthFile = "/nonexistent-dir/auth.yaml";
  auto got = authProfileFor(cfg, "r1");
  EXPECT_EQ(got.Profile.SSHKnownHosts, "/nonexistent-dir/known_hosts");
  EXPECT_TRUE(got.Profile.Username.empty());
  EXPECT_FALSE(got.Profile.SSHTrustOnFirstUse);
  EXPECT_TRUE(got.Profile.RouterCAFile.empty());
  cfg.SSHTrustOnFirstUse = true;
  cfg.RouterCAFile = "/etc/nimbrook-agent/routers.pem";
  auto again = authProfileFor(cfg, "r1");
  EXPECT_TRUE(again.Profile.SSHTrustOnFirstUse);
  EXPECT_EQ(again.Profile.RouterCAFile, "/etc/nimbrook-agent/routers.pem");
}

using namespace std::chrono_literals;

// A fake core serving two routers, and a client of it.
class RefreshTest : public fakecore::FakeCoreFixture {
 protected:
  void SetUp() override {
    FakeCoreFixture::SetUp();
    // Stops before touching core_ when the base fixture's setup has already failed fatally.
    if (HasFatalFailure()) return;
    core_->SetRouters({
        {{"id", "r1"},
         {"name", "edge-1"},
         {"management_ip", "192.0.2.1"},
         {"management_port", 0},
         {"platform", "junos"},
         {"transport", "netconf"}},
        {{"id", "r2"},
         {"name", "edge-2"},
         {"management_ip", "2001:db8::2"},
         {"management_port", 2222},
         {"platform", "frr"},
         {"transport", "ssh"}},
    });
  }

  // Counts requests to the routers endpoint, so a test can prove exactly how many fetches
  // happened.
  size_t routerFetches() const {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path == "/api/v1/agents/agent-1/routers";
    return n;
  }

  base::FakeClock clock_;
  base::CapturedLog captured_;
  base::Logger log_ = captured_.logger(&clock_);
};

// r1 arrives with port 0 and junos, so its entry gets 830, while r2 keeps 2222.
TEST_F(RefreshTest, FetchReplacesAndFailureKeepsTheList) {
  Registry reg;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(refreshRouterRegistry(ctx, cfg_, *client_, reg, log_));
  EXPECT_EQ(reg.All(), (std::vector<RouterEntry>{{"r1", "192.0.2.1", 830, "junos", "netconf"},
                                                 {"r2", "2001:db8::2", 2222, "frr", "ssh"}}));
  auto updated = captured_.find("router registry updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["level"], "INFO");
  EXPECT_EQ(updated[0]["count"], 2);

  // The next fetch gets a 500, which must fail the refresh without replacing the list or logging a
  // new update.
  core_->PushReply("/api/v1/agents/agent-1/routers",
                   httpsserver::Response::JSON(500, R"({"error":"boom"})"));
  auto failed = refreshRouterRegistry(ctx, cfg_, *client_, reg, log_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("fetching routers from Core: "))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("500"), std::string::npos);
  EXPECT_EQ(reg.Count(), 2u) << "a failed fetch keeps the previous list";
  EXPECT_EQ(captured_.find("router registry updated").size(), 1u);

  // An empty answer empties the registry.
  core_->SetRouters({});
  ASSERT_TRUE(refreshRouterRegistry(ctx, cfg_, *client_, reg, log_));
  EXPECT_TRUE(reg.All().empty());
  EXPECT_EQ(captured_.find("router registry updated").back()["count"], 0);
}

// An interval of 30 runs every 30 seconds without a warning; 0 and -5 both run every 60 seconds
// and warn once.
TEST_F(RefreshTest, LoopRefreshesOnePeriodAfterStart) {
  struct Case {
    int64_t interval;
    base::Duration period;
    bool warns;
  } cases[] = {
      {30, 30s, false},
      {0, 60s, true},
      {-5, 60s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    base::CapturedLog captured;
    base::Logger log = captured.logger(&clock_);
    cfg_.RouterRefreshIntervalSeconds = c.interval;
    Registry reg;
    // The fixture's core is shared across cases, so fetch counts are measured from this baseline.
    const size_t before = routerFetches();
    const base::WallTime t0 = clock_.Now();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread t([&, ctx = ctx] { runRouterRefresh(ctx, cfg_, *client_, reg, log, clock_); });
    // Stops the loop even when an assertion below ends the case early.
    struct Stop {
      std::function<void()> cancel;
      std::thread& t;
      ~Stop() {
        cancel();
        if (t.joinable()) t.join();
      }
    } stop{cancel, t};
    // Waiting until the loop sleeps on the clock first keeps Advance from running before the sleep
    // is registered, which would miss the first refresh.
    ASSERT_TRUE(clock_.AwaitSleepers(1, 60s));
    EXPECT_EQ(routerFetches(), before) << "no refresh at start";
    // Just short of the period nothing is due; the refresh comes exactly one period in.
    clock_.Advance(c.period - 1s);
    clock_.Advance(1s);
    ASSERT_TRUE(testutil::Eventually([&] { return reg.Count() == 2; }));
    // The loop must be asleep again before the next Advance, or that advance would pass unseen.
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
    auto updated = captured.find("router registry updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["time"], base::FormatRFC3339Nano(t0 + c.period));

    // A failed refresh is logged and the loop goes on.
    core_->PushReply("/api/v1/agents/agent-1/routers", httpsserver::Response::Text(500, "x"));
    clock_.Advance(c.period);
    ASSERT_TRUE(testutil::Eventually(
        [&] { return captured.find("router registry refresh failed").size() == 1; }));
    auto failed = captured.find("router registry refresh failed")[0];
    EXPECT_EQ(failed["level"], "WARN");
    EXPECT_TRUE(failed["err"].get<std::string>().starts_with("fetching routers from Core: "));
    EXPECT_EQ(reg.Count(), 2u);
    cancel();
    t.join();
    // Exactly two fetches: the successful one and the failed one, with none at start.
    EXPECT_EQ(routerFetches(), before + 2);

    // Apart from refresh failures, only the interval fallback may warn, and it must name the
    // setting and carry the configured value.
    size_t warns = 0;
    for (const auto& r : captured.records()) {
      if (r["level"] != "WARN" || r["msg"] == "router registry refresh failed") continue;
      ++warns;
      EXPECT_NE(r["msg"].get<std::string>().find("router_refresh_interval_seconds"),
                std::string::npos);
      EXPECT_EQ(r["router_refresh_interval_seconds"], c.interval) << r.dump();
    }
    EXPECT_EQ(warns, c.warns ? 1u : 0u);
  }
}

// Two calls give distinct ios_xr drivers, each starting without a session.
TEST(PlatformTableTest, IosXrMakesAFreshIosXrDriver) {
  auto a = getDriver("ios_xr", false);
  auto b = getDriver("ios_xr", false);
  ASSERT_TRUE(a && b) << (a ? "" : a.error().message());
  auto* xr = dynamic_cast<iosxr::Driver*>(a->get());
  ASSERT_NE(xr, nullptr);
  EXPECT_EQ(xr->session(), nullptr);
  EXPECT_NE(a->get(), b->get());
}

}  // namespace
}  // namespace nimbrook::router
