#include "internal/drivers/dial_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrook::drivers {
namespace {

using namespace std::chrono_literals;
using base::Duration;

base::Status failed() { return base::Fail(base::Error("dial failed")); }

// A gate on a fake clock whose waiter records each wait and returns at once (or with the
// context's error when the context has ended), so tests see exactly what a dial would wait.
class DialGateTest : public ::testing::Test {
 protected:
  DialGateTest()
      : gate_(clock_, [this](const base::Context& ctx, Duration d) -> base::Status {
          std::lock_guard lk(mu_);
          waits_.push_back(d);
          if (auto err = ctx.Err()) return base::Fail(*err);
          return base::Ok();
        }) {}

  std::vector<Duration> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void fail(std::string_view host, int n) {
    for (int i = 0; i < n; ++i) gate_.Report(host, failed());
  }

  base::Context bg_ = base::Context::Background();
  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<Duration> waits_;  // guarded by mu_
  DialGate gate_;
};

TEST_F(DialGateTest, SimultaneousAcquiresAreSpacedOneSecondApart) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{1s, 2s})) << "first goes at once, then 1 s, 2 s";
}

TEST_F(DialGateTest, LaterAcquireWaitsOnlyTheRestOfTheSpacing) {
  ASSERT_TRUE(gate_.Acquire(bg_, "h"));
  clock_.Advance(300ms);
  ASSERT_TRUE(gate_.Acquire(bg_, "h"));
  ASSERT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{700ms, 1700ms}));
}

TEST_F(DialGateTest, HostsAreKeyedExactlyAsGiven) {
  // An IPv6 router must not share pacing or back-off with its neighbours in the address space.
  const char* hosts[] = {"2001:db8::1", "2001:db8::2",  "2001:db8:1::1",
                         "192.0.2.1",   "192.0.2.1:22", "router.example"};
  fail("2001:db8::1", 5);
  for (const char* h : hosts) {
    if (std::string_view(h) == "2001:db8::1") continue;
    EXPECT_TRUE(gate_.Acquire(bg_, h)) << h;
  }
  EXPECT_TRUE(waits().empty());
  auto refused = gate_.Acquire(bg_, "2001:db8::1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not dialling 2001:db8::1: 5 consecutive failures, cooling down for 32s");
}

TEST_F(DialGateTest, CoolDownAfterFiveFailures) {
  fail("h", 5);  // back-offs 2, 4, 8, 16, then 32 s from now
  clock_.Advance(10s);
  auto refused = gate_.Acquire(bg_, "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not dialling h: 5 consecutive failures, cooling down for 22s");

  clock_.Advance(23s);  // 33 s after the fifth failure
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_TRUE(waits().empty()) << "the cool-down is over: no wait";

  gate_.Report("h", failed());  // sixth failure: the maximum, 60 s
  refused = gate_.Acquire(bg_, "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not dialling h: 5 consecutive failures, cooling down for 1m0s");

  clock_.Advance(61s);
  gate_.Report("h", failed());  // seventh: still 60 s, and the message still names 5
  clock_.Advance(500ms);
  refused = gate_.Acquire(bg_, "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not dialling h: 5 consecutive failures, cooling down for 1m0s")
      << "59.5 s rounds half away from zero";
  clock_.Advance(1ms);
  EXPECT_EQ(gate_.Acquire(bg_, "h").error().message(),
            "not dialling h: 5 consecutive failures, cooling down for 59s");
}

TEST_F(DialGateTest, FewerThanFiveFailuresWaitInsteadOfRefusing) {
  fail("h", 3);  // 8 s back-off
  clock_.Advance(3s);
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{5s}));
}

TEST_F(DialGateTest, SuccessResetsTheCountButKeepsTheSlot) {
  fail("h", 4);  // 16 s back-off
  gate_.Report("h", base::Ok());
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{16s}));

  fail("h", 5);  // the count restarted: five new failures are needed for a refusal
  EXPECT_FALSE(gate_.Acquire(bg_, "h"));
  gate_.Report("h", base::Result<int>(7));  // any successful outcome resets
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
}

TEST_F(DialGateTest, EndedContextReturnsItsErrorAndKeepsTheSlot) {
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  cancel();
  auto st = gate_.Acquire(ctx, "h");  // no wait needed
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");

  st = gate_.Acquire(ctx, "h");  // waits behind the kept slot, and is cut short
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsCanceled(st.error()));

  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{1s, 2s})) << "neither cancelled slot came back";
}

TEST(DialGateDefaultWait, ConcurrentCallersWakeInSlotOrderOnTheFakeClock) {
  base::FakeClock clock;
  DialGate gate(clock);
  auto bg = base::Context::Background();
  ASSERT_TRUE(gate.Acquire(bg, "h"));

  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(gate.Acquire(bg, "h"));
      done++;
    });
  }
  ASSERT_TRUE(clock.AwaitSleepers(2, 60s));
  EXPECT_EQ(done.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  // One of the two left with the 1 s slot; wait for it before checking the other still sleeps.
  while (done.load() < 1) std::this_thread::yield();
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 2);
}

TEST(DialGateDefaultWait, CancelWhileWaitingReturnsTheContextError) {
  base::FakeClock clock;
  DialGate gate(clock);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(gate.Acquire(ctx, "h"));
  base::Status st;
  std::thread t([&] { st = gate.Acquire(ctx, "h"); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  cancel();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsCanceled(st.error()));
}

TEST(DefaultDialGate, IsOneSharedGate) { EXPECT_EQ(&DefaultDialGate(), &DefaultDialGate()); }

TEST(NewDialGate, MakesAnIndependentEmptyGate) {
  auto a = NewDialGate(), b = NewDialGate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), &DefaultDialGate());
  auto bg = base::Context::Background();
  ASSERT_TRUE(a->Acquire(bg, "h"));
  // Without a shared host map, b's first dial to the same host goes at once as well.
  for (int i = 0; i < DialGate::kFailureThreshold; ++i) a->Report("h", failed());
  EXPECT_TRUE(b->Acquire(bg, "h"));
  EXPECT_FALSE(a->Acquire(bg, "h")) << "a is cooling down";
}

}  // namespace
}  // namespace nimbrook::drivers
