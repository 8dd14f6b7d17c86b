#include "internal/collector/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace nimbrook::collector {
namespace {

using namespace std::chrono_literals;
using router::RouterEntry;

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    cfg_.CollectionIntervalSeconds = 300;
    cfg_.AuthFile = "/nonexistent-dir/auth.yaml";
  }
  Collector make() { return Collector(cfg_, &reg_, cap_.logger(), clock_); }

  config::Config cfg_;
  router::Registry reg_;
  base::CapturedLog cap_;
  base::FakeClock clock_;
};

TEST_F(CollectorTest, TimeoutFollowsInterval) {
  struct Case {
    int64_t interval;
    std::chrono::nanoseconds want;
  } cases[] = {{300, 60s}, {45, 22500ms}, {30, 15s}, {10, 10s}, {5, 10s}, {0, 60s}, {-3, 60s}};
  for (const auto& c : cases) {
    cfg_.CollectionIntervalSeconds = c.interval;
    EXPECT_EQ(make().routerTimeout(), c.want) << c.interval;
  }
}

TEST_F(CollectorTest, HungCollectionIsAbandonedThenSkippedUntilItReturns) {
  reg_.Update({{"hung", "10.0.0.1", 22, "frr", ""}, {"ok", "10.0.0.2", 22, "frr", ""}});
  auto c = make();
  c.setTimeoutOverride(50ms);
  auto release = std::make_shared<std::atomic<bool>>(false);
  c.setCollectFn([release](const base::Context&, const RouterEntry& e) {
    if (e.RouterID == "hung") {
      while (!*release) std::this_thread::sleep_for(1ms);  // ignores its context, like a stuck driver
    }
    return CollectedRouterState{e.RouterID, "2026-01-01T00:00:00Z", drivers::DeviceState{}, "",
                                e.Platform};
  });
  auto ctx = base::Context::Background();
  auto first = c.CollectAll(ctx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Error, "state collection timed out after 50ms");
  EXPECT_EQ(first[0].Platform, "frr");
  EXPECT_EQ(first[1].Error, "");
  EXPECT_EQ(cap_.find("state collection timed out; abandoning this router for this round so the "
                      "others still run")
                .size(),
            1u);

  auto second = c.CollectAll(ctx);
  EXPECT_EQ(second[0].Error.rfind("previous state collection has not returned after ", 0), 0u)
      << second[0].Error;
  EXPECT_EQ(cap_.find("previous state collection has not returned; not starting another").size(), 1u);

  *release = true;
  for (int i = 0; i < 1000; ++i) {
    auto third = c.CollectAll(ctx);
    if (third[0].Error.empty()) return;
    std::this_thread::sleep_for(2ms);
  }
  FAIL() << "router was never collected again after its hung collection returned";
}

TEST_F(CollectorTest, ThrowingCollectionIsReportedAndRoundGoesOn) {
  reg_.Update({{"bad", "h", 22, "frr", ""}, {"good", "h2", 22, "frr", ""}});
  auto c = make();
  c.setCollectFn([](const base::Context&, const RouterEntry& e) -> CollectedRouterState {
    if (e.RouterID == "bad") throw std::runtime_error("nil map");
    return CollectedRouterState{e.RouterID, "t", drivers::DeviceState{}, "", e.Platform};
  });
  auto out = c.CollectAll(base::Context::Background());
  EXPECT_EQ(out[0].Error, "driver panicked during state collection: nil map");
  EXPECT_EQ(out[1].Error, "");
  EXPECT_EQ(cap_.find("driver panicked during state collection").size(), 1u);
}

TEST_F(CollectorTest, ShutdownWhileWaitingForSlotCancels) {
  cfg_.CollectionConcurrency = 1;
  reg_.Update({{"a", "h", 22, "frr", ""}, {"b", "h2", 22, "frr", ""}});
  auto c = make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0};
  c.setCollectFn([&](const base::Context& cctx, const RouterEntry& e) {
    ++started;
    cctx.Wait();
    return CollectedRouterState{e.RouterID, "t", std::nullopt, "unused", e.Platform};
  });
  std::thread stopper([&, cancel = cancel] {
    while (started.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto out = c.CollectAll(ctx);
  stopper.join();
  EXPECT_EQ(started.load(), 1);
  // The second never got the slot; the first may report either its own outcome or the
  // shut-down, whichever its wait saw first.
  EXPECT_EQ(out[1].Error, "state collection cancelled: agent shutting down");
}

TEST_F(CollectorTest, UnsupportedPlatformAndNormalise) {
  reg_.Update({{"r1", "h", 22, "Junos", ""}});
  auto out = make().CollectAll(base::Context::Background());
  EXPECT_EQ(out[0].Error, "unsupported platform Junos: unsupported platform: Junos");

  drivers::DeviceState s;
  s.BGPNeighbors = std::vector<drivers::BGPNeighborState>(2);
  (*s.BGPNeighbors)[0].UptimeSeconds = 3700;
  (*s.BGPNeighbors)[1].UptimeSeconds = 3700;
  (*s.BGPNeighbors)[1].Uptime = "kept";
  s.NoteDomainError("prefix_lists", base::Error("timeout"));
  Collector::normalise(s);
  EXPECT_EQ((*s.BGPNeighbors)[0].Uptime, "1h1m");
  EXPECT_EQ((*s.BGPNeighbors)[1].Uptime, "kept");
  EXPECT_FALSE(s.PrefixLists);
  ASSERT_TRUE(s.PolicyNames);
  EXPECT_TRUE(s.PolicyNames->empty());
  EXPECT_FALSE(s.Interfaces);
}

TEST_F(CollectorTest, PayloadLeavesOutNotedDomains) {
  base::CapturedLog cap;
  drivers::DeviceState s;
  s.Platform = "junos";
  s.NoteDomainError("interfaces", base::Error("rpc failed"));
  s.NoteDomainError("routing_policy", base::Error("ignored here"));
  Collector::normalise(s);
  CollectedRouterState o{"r1", "2026-01-01T00:00:00Z", s, "", "demo"};
  auto p = statePayload(o, cap.logger());
  EXPECT_EQ(p.dump(),
            R"({"bgp_neighbors":[],"collected_at":"2026-01-01T00:00:00Z","platform":"junos",)"
            R"("policy_names":[],"prefix_lists":[],"router_facts":null,"router_id":"r1"})");
  ASSERT_EQ(cap.find("state domain not collected — reporting it as NOT OBSERVED rather than empty")
                .size(),
            1u);

  drivers::DeviceState empty;
  Collector::normalise(empty);
  auto q = statePayload({"r2", "t", empty, "", "demo"}, cap.logger());
  EXPECT_TRUE(q["interfaces"].is_null());
  EXPECT_FALSE(q.contains("observed_config"));

  auto u = statePayload({"r3", "t", std::nullopt, "connect failed: refused", "frr"}, cap.logger());
  EXPECT_EQ(u.dump(),
            R"({"collect_error":"connect failed: refused","collected_at":"t","platform":"frr",)"
            R"("router_id":"r3","unreachable":true})");
}

TEST_F(CollectorTest, WaitForRoutersLooksEverySecond) {
  auto c = make();
  auto ctx = base::Context::Background();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = waitForRouters(ctx, c, 90s, clock_) ? 1 : 0; });
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(5s);
  reg_.Update({{"r1", "h", 22, "demo", ""}});
  // Found within a few looks; each look waits for the waiter to be asleep again.
  for (int i = 0; i < 5 && result.load() < 0; ++i) {
    if (clock_.AwaitSleepers(1, 1s)) clock_.Advance(1s);
  }
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  reg_.Update({});
  std::thread timeout([&] { result = waitForRouters(ctx, c, 90s, clock_) ? 1 : 0; });
  for (int i = 0; i < 200 && result.load() != 0; ++i) {
    if (clock_.AwaitSleepers(1, 1s)) clock_.Advance(1s);
  }
  timeout.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace nimbrook::collector
