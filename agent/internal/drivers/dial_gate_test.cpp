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
  void clearWaits() {
    std::lock_guard lk(mu_);
    waits_.clear();
  }
  void fail(std::string_view host, int port, int n) {
    for (int i = 0; i < n; ++i) (void)gate_.Dial(bg_, host, port, failed);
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

TEST_F(DialGateTest, HostsAreKeyedExactlyAsGivenAndRoutersByHostAndPort) {
  // An IPv6 router must not share pacing with its neighbours in the address space.
  const char* hosts[] = {"2001:db8::1", "2001:db8::2",  "2001:db8:1::1",
                         "192.0.2.1",   "192.0.2.1:22", "router.example"};
  for (const char* h : hosts) EXPECT_TRUE(gate_.Acquire(bg_, h)) << h;
  EXPECT_TRUE(waits().empty());
  // Routers behind one address (a console server, NAT) keep standings of their own.
  fail("192.0.2.1", 2201, 3);
  EXPECT_EQ(gate_.RouterStanding("192.0.2.1", 2201).Failures, 3);
  EXPECT_EQ(gate_.RouterStanding("192.0.2.1", 2202).Failures, 0);
  EXPECT_EQ(gate_.RouterStanding("192.0.2.10", 2201).Failures, 0);
}

// However often a router failed, a dial waits only for the host's spacing: a job is never
// refused or held back by a router's standing.
TEST_F(DialGateTest, FailuresNeverHoldOrRefuseADial) {
  fail("h", 22, 12);
  clock_.Advance(12s);  // past the slots those dials took
  clearWaits();
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{1s})) << "the spacing alone";
  int dials = 0;
  auto got = gate_.Dial(bg_, "h", 22, [&] {
    ++dials;
    return base::Result<int>(7);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(dials, 1);
}

// Each failure in a row doubles the wait from 30 s up to 10 min; the standing counts down on
// the gate's clock and names the last failure.
TEST_F(DialGateTest, TheWaitDoublesUpToTenMinutes) {
  const Duration want[] = {30s, 1min, 2min, 4min, 8min, 10min, 10min, 10min};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate_.BackoffAfter(int(i) + 1), want[i]);
    (void)gate_.Dial(bg_, "h", 22,
                     [&] { return base::Result<int>(base::Fail(base::Errorf("refused {}", i))); });
    auto st = gate_.RouterStanding("h", 22);
    EXPECT_EQ(st.Failures, int(i) + 1);
    EXPECT_EQ(st.RetryIn, want[i]);
    EXPECT_EQ(st.LastError, fmt::format("refused {}", i));
    clock_.Advance(2s);
  }
  EXPECT_EQ(gate_.RouterStanding("h", 22).RetryIn, 10min - 2s);
  EXPECT_EQ(gate_.BackoffAfter(1000), 10min) << "no overflow";
}

// A dial that got through makes the router due at once but keeps its count: only an answer
// clears it, since a router may take connections and then say nothing. A collection's end
// counts from where the router stood when it began, whatever its own dial reported.
TEST_F(DialGateTest, DialsAndCollectionsUpdateTheStanding) {
  fail("h", 22, 3);
  (void)gate_.Dial(bg_, "h", 22, [] { return base::Result<int>(1); });
  auto st = gate_.RouterStanding("h", 22);
  EXPECT_EQ(st.Failures, 3);
  EXPECT_LE(st.RetryIn, 0s);

  const std::string why = "state collection timed out after 10s";
  gate_.NoteCollection("h", 22, 3, &why);
  st = gate_.RouterStanding("h", 22);
  EXPECT_EQ(st.Failures, 4);
  EXPECT_EQ(st.RetryIn, 4min);
  EXPECT_EQ(st.LastError, why);

  // Its own dial failed and counted already: not counted twice.
  fail("h", 22, 1);
  gate_.NoteCollection("h", 22, 4, &why);
  EXPECT_EQ(gate_.RouterStanding("h", 22).Failures, 5);
  // A job's failures meanwhile are kept.
  fail("h", 22, 2);
  gate_.NoteCollection("h", 22, 5, &why);
  EXPECT_EQ(gate_.RouterStanding("h", 22).Failures, 7);

  gate_.NoteCollection("h", 22, 7, nullptr);
  st = gate_.RouterStanding("h", 22);
  EXPECT_EQ(st.Failures, 0);
  EXPECT_LE(st.RetryIn, 0s);
  EXPECT_EQ(st.LastError, "");
}

// A dial its caller cancelled says nothing of the router and does not count. One that ran
// out its deadline does.
TEST_F(DialGateTest, ACancelledDialIsNoFailureOfTheRouter) {
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    auto got = gate_.Dial(ctx, "h", 22, [&]() -> base::Status {
      cancel();
      return base::Fail(base::ContextCanceledError());
    });
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(gate_.RouterStanding("h", 22).Failures, 0);
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = base::Context::WithTimeout(bg_, 10ms);
    (void)gate_.Dial(ctx, "h", 22, [&]() -> base::Status {
      ctx.WaitFor(1s);
      return base::Fail(base::DeadlineExceededError());
    });
  }
  EXPECT_EQ(gate_.RouterStanding("h", 22).Failures, 2) << "two dials that ran out their time";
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
  ASSERT_TRUE(gate.Acquire(bg, "h"));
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
  clock.Advance(1s);  // the given-up slot's time: this dial still waits its spacing after it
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
  auto bg = base::Context::Background();
  ASSERT_TRUE(gate.Acquire(bg, "h"));
  auto [ctx, cancel] = base::Context::WithTimeout(bg, 1h);
  base::Status st = base::Fail(base::Error("not run"));
  std::thread t([&, ctx = ctx] { st = gate.Acquire(ctx, "h"); });
  ASSERT_TRUE(clock.AwaitSleepers(1, 60s));
  clock.Advance(1s);
  t.join();
  cancel();
  EXPECT_TRUE(st) << st.error().message();
}

// Dial runs the dial between Acquire and the standing's update; an ended Acquire runs nothing
// and counts nothing.
TEST_F(DialGateTest, DialRunsBetweenTheSlotAndTheStanding) {
  int dials = 0;
  auto r = gate_.Dial(bg_, "h", 22, [&] {
    ++dials;
    return base::Result<int>(base::Fail(base::Error("refused")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(gate_.RouterStanding("h", 22).Failures, 1);

  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  cancel();
  auto ended = gate_.Dial(ctx, "other", 22, [&] {
    ++dials;
    return base::Status{};
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::IsCanceled(ended.error()));
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(gate_.RouterStanding("other", 22).Failures, 0);
}

TEST(DefaultDialGate, IsOneSharedGate) { EXPECT_EQ(&DefaultDialGate(), &DefaultDialGate()); }

TEST(NewDialGate, MakesAnIndependentEmptyGate) {
  auto a = NewDialGate(), b = NewDialGate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), &DefaultDialGate());
  auto bg = base::Context::Background();
  (void)a->Dial(bg, "h", 22, failed);
  // Without shared maps, b's first dial to the same host goes at once as well, and knows
  // nothing of a's failures.
  EXPECT_TRUE(b->Acquire(bg, "h"));
  EXPECT_EQ(a->RouterStanding("h", 22).Failures, 1);
  EXPECT_EQ(b->RouterStanding("h", 22).Failures, 0);
}

}  // namespace
}  // namespace nimbrook::drivers
