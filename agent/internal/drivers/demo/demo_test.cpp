#include "internal/drivers/demo/demo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/text.h"

namespace nimbrook::demo {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Records every pause and moves time on at once, so tests see the timings without waiting.
class RecordingClock : public base::Clock {
 public:
  base::WallTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  base::MonoTime Monotonic() const override {
    std::lock_guard lk(mu_);
    return base::MonoTime(now_.time_since_epoch());
  }
  bool Sleep(const base::Context&, base::Duration d) override {
    std::lock_guard lk(mu_);
    pauses_.push_back(d);
    now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
    return true;
  }
  std::vector<base::Duration> TakePauses() {
    std::lock_guard lk(mu_);
    return std::exchange(pauses_, {});
  }

 private:
  mutable std::mutex mu_;
  base::WallTime now_{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z
  std::vector<base::Duration> pauses_;                    // guarded by mu_
};

class DemoTest : public ::testing::Test {
 protected:
  void connect(const std::string& platform, const std::string& host = "192.0.2.10") {
    drv_ = New(clock_);
    ASSERT_TRUE(drv_->Connect(ctx_, drivers::Target{"r1", host, 830, platform, ""}, {}));
    clock_.TakePauses();
  }
  client::Artifact artifact(size_t newlines, bool requires_commit = false) {
    client::Artifact a;
    a.Platform = "junos";
    a.ConfigText = std::string(newlines, '\n');
    a.RequiresCommit = requires_commit;
    return a;
  }

  base::Context ctx_ = base::Context::Background();
  RecordingClock clock_;
  std::unique_ptr<Driver> drv_;
};

TEST_F(DemoTest, DemoPlatformIsReportedAsJunos) {
  connect("demo", "198.51.100.77");
  auto st = drv_->CollectState(ctx_, {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "junos");
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 6u);
  EXPECT_EQ(drivers::Json((*st->BGPNeighbors)[0]).dump(),
            R"({"PeerIP":"198.51.100.1","State":"Established","ASN":"174",)"
            R"("ReceivedPrefixes":42350,"AdvertisedPrefixes":180,"Uptime":"14d 3h 22m",)"
            R"("UptimeSeconds":1221720})");
  EXPECT_EQ(st->BGPNeighbors->back().PeerIP, "206.197.187.11");
  EXPECT_EQ(*st->RouterFacts, (std::map<std::string, std::string>{{"hostname", "198.51.100.77"},
                                                                  {"model", "MX204"},
                                                                  {"platform", "junos"},
                                                                  {"serial", "DM0218400123"},
                                                                  {"version", "22.4R2-S2.7"}}));
  EXPECT_EQ(*st->PrefixLists, (Strings{"nbrk-pl-as174-v4", "nbrk-pl-as2914-v4", "nbrk-pl-as6939-v4",
                                       "nbrk-pl-own-v4"}));
  EXPECT_EQ(*st->PolicyNames,
            (Strings{"nbrk-rpki-filter", "nbrk-bogon-asn-filter", "nbrk-graceful-shutdown",
                     "nbrk-prefix-sanity-import", "nbrk-final-export-check"}));
  EXPECT_EQ(st->CollectedAt, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(st->Interfaces);
  EXPECT_TRUE(st->ObservedConfig.empty());
  EXPECT_FALSE(st->DomainErrors);
}

TEST_F(DemoTest, PlatformsTable) {
  struct Case {
    std::string platform, want_platform;
    size_t sessions;  // 0: no list at all
    std::string model;
    bool has_serial;
  } cases[] = {
      {"", "junos", 6, "MX204", true},
      {"junos", "junos", 6, "MX204", true},
      {"mikrotik", "mikrotik", 2, "CCR2004-1G-12S+2XS", true},
      {"frr", "frr", 3, "Linux x86_64", false},
      {"vyos", "vyos", 1, "VyOS VM", false},
      {"eos", "eos", 0, "MX204", true},  // unknown: Junos facts, no sessions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    connect(c.platform);
    auto st = drv_->CollectState(ctx_, {});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Platform, c.want_platform);
    EXPECT_EQ(st->BGPNeighbors ? st->BGPNeighbors->size() : 0u, c.sessions);
    EXPECT_EQ(st->BGPNeighbors.has_value(), c.sessions > 0);
    EXPECT_EQ(st->RouterFacts->at("model"), c.model);
    EXPECT_EQ(st->RouterFacts->contains("serial"), c.has_serial);
    EXPECT_EQ(st->RouterFacts->at("hostname"), "192.0.2.10");

    auto h = drv_->HealthCheck(ctx_);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Healthy);
    EXPECT_EQ(h->RouterFacts, *st->RouterFacts);
  }
  connect("eos");
  EXPECT_EQ(drv_->CollectState(ctx_, {})->RouterFacts->at("platform"), "junos");
}

TEST_F(DemoTest, BeforeConnectAnswersWithAnEmptyTarget) {
  Driver d(clock_);
  auto st = d.CollectState(ctx_, {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "");
  EXPECT_FALSE(st->BGPNeighbors);
  EXPECT_EQ(st->RouterFacts->at("platform"), "junos");
  EXPECT_EQ(st->RouterFacts->at("hostname"), "");
}

TEST_F(DemoTest, UnsupportedQueries) {
  connect("demo");
  auto adv = drv_->GetAdvertisedPrefixes(ctx_, "198.51.100.1");
  ASSERT_FALSE(adv);
  EXPECT_EQ(adv.error().message(),
            "unsupported: GetAdvertisedPrefixes is not implemented for platform demo");
  ASSERT_NE(adv.error().payload<drivers::DriverError>(), nullptr);
  EXPECT_EQ(adv.error().payload<drivers::DriverError>()->Category, "unsupported");

  auto detail = drv_->GetNeighborDetail(ctx_, "198.51.100.1");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message(),
            "unsupported: GetNeighborDetail is not implemented for platform demo");
}

TEST_F(DemoTest, ReceivedPrefixes) {
  connect("frr");
  struct Case {
    std::string peer;
    Strings want;
  } cases[] = {
      {"195.66.224.253",
       {"64.62.128.0/17", "151.101.0.0/16", "78.46.0.0/15", "88.99.0.0/16", "104.16.0.0/13",
        "172.64.0.0/13", "2a04:4e42::/32", "2606:4700::/32"}},
      {"2001:db8:1::1", {"2001:550::/32", "2001:550:8::/48"}},  // any platform's table
      {"10.0.0.1", {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}},
      {"", {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}},
  };
  for (const auto& c : cases) {
    auto got = drv_->GetReceivedPrefixes(ctx_, c.peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.peer;
  }
}

TEST_F(DemoTest, ApplyDelayGrowsWithTheArtifactsLines) {
  connect("junos");
  struct Case {
    size_t newlines;
    int64_t delay_ms;
  } cases[] = {{0, 300}, {1, 302}, {100, 500}, {1350, 3000}, {1351, 3000}, {2000, 3000}};
  for (const auto& c : cases) {
    auto r = drv_->ApplyConfig(ctx_, artifact(c.newlines), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(clock_.TakePauses(),
              (std::vector<base::Duration>{std::chrono::milliseconds(c.delay_ms)}))
        << c.newlines;
    EXPECT_EQ(r->DurationMs, c.delay_ms) << c.newlines;
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->Status, "success");
  }
}

TEST_F(DemoTest, ApplyResultAndLogByPlatform) {
  struct Case {
    std::string platform;
    Strings log;
  } cases[] = {
      {"demo",
       {"Downloading artifact", "Connecting to router (junos via NETCONF)",
        "Validating platform capabilities", "Applying configuration (commit-confirmed 120s)",
        "candidate config locked", "configuration diff detected (14 lines)", "commit-check passed",
        "Running post-deploy validation"}},
      {"mikrotik",
       {"Downloading artifact", "Connecting to router (mikrotik/routeros API)",
        "Validating platform capabilities", "Arming safety rollback scheduler (120s timeout)",
        "Applying configuration", "Pushing routing filter rules (4 entries)",
        "Routing filter rules applied", "Running post-deploy validation"}},
      {"frr",
       {"Downloading artifact", "Connecting to router (frr via SSH/vtysh)",
        "Validating platform capabilities", "Backing up running-config",
        "Applying configuration via vtysh -f", "Route-maps applied (3 entries)",
        "Running post-deploy validation"}},
      {"vyos",
       {"Downloading artifact", "Connecting to router (vyos via SSH)",
        "Validating platform capabilities", "Entering configure mode", "Applying configuration",
        "Route-maps applied (3 entries)", "Running post-deploy validation"}},
      {"eos",
       {"Downloading artifact", "Connecting to router (eos)", "Applying configuration",
        "Configuration applied (14 lines)", "Running post-deploy validation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    connect(c.platform);
    for (bool requires_commit : {false, true}) {
      drivers::ApplyOptions dry{.DryRun = true};
      auto r = drv_->ApplyConfig(ctx_, artifact(14, requires_commit), dry);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Logs, c.log);
      EXPECT_EQ(r->NeedsConfirm, requires_commit);
      EXPECT_EQ(r->ChangedObjects, (Strings{"routing-policy", "prefix-lists", "community-sets"}));
      EXPECT_TRUE(r->Warnings.empty());
      EXPECT_TRUE(r->Errors.empty());
    }
  }
}

TEST_F(DemoTest, CommitLogByPlatform) {
  struct Case {
    std::string platform;
    Strings log;
  } cases[] = {
      {"junos", {"commit confirmed; config is now active"}},
      {"mikrotik", {"Disarming safety rollback scheduler", "Configuration committed"}},
      {"frr", {"write memory", "Configuration saved to /etc/frr/frr.conf"}},
      {"vyos", {"commit", "save", "Configuration saved"}},
      {"srlinux", {"Configuration committed"}},
  };
  for (const auto& c : cases) {
    connect(c.platform);
    auto r = drv_->Commit(ctx_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Logs, c.log) << c.platform;
    EXPECT_EQ(r->DurationMs, 200);
    EXPECT_FALSE(r->NeedsConfirm);
  }
}

TEST_F(DemoTest, PausesAndAnswersOfTheOtherOperations) {
  drv_ = New(clock_);
  ASSERT_TRUE(drv_->Connect(ctx_, drivers::Target{"r1", "192.0.2.10", 830, "vyos", ""}, {}));
  EXPECT_EQ(clock_.TakePauses(), (std::vector<base::Duration>{100ms}));

  auto rb = drv_->Rollback(ctx_);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Logs, Strings{"Configuration rolled back to previous state"});
  EXPECT_EQ(rb->DurationMs, 150);
  EXPECT_EQ(clock_.TakePauses(), (std::vector<base::Duration>{150ms}));

  auto v = drv_->ValidatePostDeploy(ctx_, artifact(3));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Success);
  EXPECT_EQ(v->Status, "success");
  EXPECT_EQ(v->Logs, (Strings{"Post-deploy validation passed",
                              "BGP neighbors checked: all expected sessions established",
                              "Nimbrook-managed policies verified"}));
  EXPECT_EQ(v->DurationMs, 500);
  EXPECT_EQ(clock_.TakePauses(), (std::vector<base::Duration>{500ms}));

  ASSERT_TRUE(drv_->HealthCheck(ctx_));
  EXPECT_EQ(clock_.TakePauses(), (std::vector<base::Duration>{50ms}));

  ASSERT_TRUE(drv_->Commit(ctx_));
  EXPECT_EQ(clock_.TakePauses(), (std::vector<base::Duration>{200ms}));

  auto reset = drv_->ResetSession(ctx_, "195.66.224.253", "soft");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->Success);
  EXPECT_EQ(reset->Logs, Strings{"demo: simulated soft reset for peer 195.66.224.253"});

  auto diff = drv_->DiffAgainstArtifact(ctx_, artifact(3), {});
  ASSERT_TRUE(diff);
  EXPECT_FALSE(diff->HasDiff);
  EXPECT_EQ(diff->Summary, "No drift detected");

  auto caps = drv_->ValidateCapabilities(ctx_, client::Artifact{.Platform = "anything"});
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->Supported);
  EXPECT_TRUE(caps->Warnings.empty() && caps->Errors.empty());

  EXPECT_EQ(*drv_->GetRunningConfig(ctx_, {}),
            "# Demo running config for 192.0.2.10 (vyos)\n# Generated by Nimbrook demo driver\n");

  auto pulled = drv_->PullConfig(ctx_);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(drivers::Json(*pulled).dump(),
            R"({"platform":"vyos","collected_at":"2026-01-01T00:00:01Z","neighbors":null,)"
            R"("peer_groups":[{"name":"TRANSITS","type":"external","neighbor_count":2},)"
            R"({"name":"PEERS","type":"external","neighbor_count":3}],"communities":null,)"
            R"("prefix_lists":null,"as_path_filters":null,"policies":null,"interfaces":null})");

  EXPECT_TRUE(drv_->Disconnect(ctx_));
  EXPECT_TRUE(clock_.TakePauses().empty()) << "the remaining operations do not pause";
}

TEST(DemoPause, NotCutShortByTheContext) {
  base::FakeClock clock;
  Driver drv(clock);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  std::atomic<bool> done{false};
  base::Result<drivers::DriverResult> r;
  std::thread t([&] {
    client::Artifact a;
    a.ConfigText = std::string(100, '\n');
    r = drv.ApplyConfig(ctx, a, {});
    done = true;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  clock.Advance(499ms);
  EXPECT_EQ(clock.Sleepers(), 1u) << "still pausing although the context has ended";
  EXPECT_FALSE(done.load());
  clock.Advance(1ms);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DurationMs, 500);
}

}  // namespace
}  // namespace nimbrook::demo
