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

// A dial its caller cancelled says nothing of the host: five of them start no cool-down. One
// that ran out its deadline does count.
TEST_F(DialGateTest, ACancelledDialIsNoFailureOfTheHost) {
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    auto got = gate_.Dial(ctx, "h", [&]() -> base::Status {
      cancel();
      return base::Fail(base::ContextCanceledError());
    });
    EXPECT_FALSE(got);
    clock_.Advance(1s);
  }
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(61s);
    auto [ctx, cancel] = base::Context::WithTimeout(bg_, 10ms);
    (void)gate_.Dial(ctx, "h", [&]() -> base::Status {
      ctx.WaitFor(1s);
      return base::Fail(base::DeadlineExceededError());
    });
  }
  EXPECT_FALSE(gate_.Acquire(bg_, "h")) << "five dials that ran out their time";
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

// A caller's deadline ends its wait for a slot: an abandoned dial never lingers at the gate
// past the operation's time-out. The slot it gave up stays taken.
TEST(DialGateDefaultWait, TheCallersDeadlineEndsTheWait) {
  base::FakeClock clock;
  DialGate gate(clock);
  auto bg = base::Context::Background();
  for (int i = 0; i < 3; ++i) gate.Report("h", failed());  // an 8 s back-off
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 50ms);
  auto st = gate.Acquire(ctx, "h");  // the fake clock never moves: only the deadline ends it
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(st.error()));
  EXPECT_EQ(clock.Sleepers(), 0u);

  std::atomic<bool> done{false};
  std::thread next([&] {
    EXPECT_TRUE(gate.Acquire(bg, "h"));
    done = true;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  clock.Advance(8s);  // the given-up slot's time: this dial still waits its spacing after it
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  next.join();
  EXPECT_TRUE(done.load());
}

// A deadline later than the slot leaves the wait alone.
TEST(DialGateDefaultWait, ADeadlineBeyondTheSlotWaitsItOut) {
  base::FakeClock clock;
  DialGate gate(clock);
  gate.Report("h", failed());  // a 2 s back-off
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
  base::Status st = base::Fail(base::Error("not run"));
  std::thread t([&, ctx = ctx] { st = gate.Acquire(ctx, "h"); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  clock.Advance(2s);
  t.join();
  cancel();
  EXPECT_TRUE(st) << st.error().message();
}

// Dial runs the dial between Acquire and Report; a refused or ended Acquire runs nothing and
// reports nothing.
TEST_F(DialGateTest, DialReportsItsOutcomeAndNeverDialsWhenRefused) {
  int dials = 0;
  auto failing = [&] {
    ++dials;
    return base::Result<int>(base::Fail(base::Error("refused")));
  };
  for (int i = 0; i < DialGate::kFailureThreshold; ++i) {
    auto r = gate_.Dial(bg_, "h", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refused");
  }
  EXPECT_EQ(dials, 5);
  auto refused = gate_.Dial(bg_, "h", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "not dialling h: 5 consecutive failures, cooling down for 32s");
  EXPECT_TRUE(IsDialRefused(refused.error()));
  EXPECT_FALSE(IsDialRefused(base::Error("refused")));
  EXPECT_EQ(dials, 5);

  clock_.Advance(32s);
  auto ok = gate_.Dial(bg_, "h", [&] {
    ++dials;
    return base::Status{};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(dials, 6);
  EXPECT_TRUE(gate_.Acquire(bg_, "h")) << "a success ended the cool-down";

  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  cancel();
  auto ended = gate_.Dial(ctx, "other", [&] {
    ++dials;
    return base::Status{};
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::IsCanceled(ended.error()));
  EXPECT_EQ(dials, 6);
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
