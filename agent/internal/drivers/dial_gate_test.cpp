#include "internal/drivers/dial_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        }) {
    gate_.setJitter([] { return 0.0; });  // exact back-offs; the jitter has tests of its own
  }

  std::vector<Duration> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void clearWaits() {
    std::lock_guard lk(mu_);
    waits_.clear();
  }
  void fail(std::string_view router, int n, std::string_view host = "h") {
    for (int i = 0; i < n; ++i) (void)gate_.Dial(bg_, host, router, failed);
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

TEST_F(DialGateTest, HostsAreKeyedExactlyAsGivenAndRoutersById) {
  // An IPv6 router must not share pacing with its neighbours in the address space.
  const char* hosts[] = {"2001:db8::1", "2001:db8::2",  "2001:db8:1::1",
                         "192.0.2.1",   "192.0.2.1:22", "router.example"};
  for (const char* h : hosts) EXPECT_TRUE(gate_.Acquire(bg_, h)) << h;
  EXPECT_TRUE(waits().empty());
  // Routers behind one address and port (one box registered twice, a console server) keep
  // standings of their own.
  fail("a", 3, "192.0.2.1");
  EXPECT_EQ(gate_.RouterStanding("a").Failures, 3);
  EXPECT_EQ(gate_.RouterStanding("b").Failures, 0);
}

// However often a router failed, a dial waits only for the host's spacing: a job is never
// refused or held back by a router's standing.
TEST_F(DialGateTest, FailuresNeverHoldOrRefuseADial) {
  fail("r", 12);
  clock_.Advance(12s);  // past the slots those dials took
  clearWaits();
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_TRUE(gate_.Acquire(bg_, "h"));
  EXPECT_EQ(waits(), (std::vector<Duration>{1s})) << "the spacing alone";
  int dials = 0;
  auto got = gate_.Dial(bg_, "h", "r", [&] {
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
    (void)gate_.Dial(bg_, "h", "r",
                     [&] { return base::Result<int>(base::Fail(base::Errorf("refused {}", i))); });
    auto st = gate_.RouterStanding("r");
    EXPECT_EQ(st.Failures, int(i) + 1);
    EXPECT_EQ(st.RetryIn, want[i]);
    EXPECT_EQ(st.LastError, fmt::format("refused {}", i));
    clock_.Advance(2s);
  }
  EXPECT_EQ(gate_.RouterStanding("r").RetryIn, 10min - 2s);
  EXPECT_EQ(gate_.BackoffAfter(1000), 10min) << "no overflow";
}

// A dial that got through makes the router due at once but keeps its count: only an answer
// clears it, since a router may take connections and then say nothing. A collection's end
// counts from where the router stood when it began, whatever its own dial reported.
TEST_F(DialGateTest, DialsAndCollectionsUpdateTheStanding) {
  fail("r", 3);
  (void)gate_.Dial(bg_, "h", "r", [] { return base::Result<int>(1); });
  auto st = gate_.RouterStanding("r");
  EXPECT_EQ(st.Failures, 3);
  EXPECT_LE(st.RetryIn, 0s);

  const std::string why = "state collection timed out after 10s";
  gate_.NoteCollection("r", 3, gate_.Now(), &why);
  st = gate_.RouterStanding("r");
  EXPECT_EQ(st.Failures, 4);
  EXPECT_EQ(st.RetryIn, 4min);
  EXPECT_EQ(st.LastError, why);

  // Its own dial failed and counted already: not counted twice.
  fail("r", 1);
  gate_.NoteCollection("r", 4, gate_.Now(), &why);
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 5);
  // A job's failures meanwhile are kept.
  fail("r", 2);
  gate_.NoteCollection("r", 5, gate_.Now(), &why);
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 7);

  gate_.NoteCollection("r", 7, gate_.Now(), nullptr);
  st = gate_.RouterStanding("r");
  EXPECT_EQ(st.Failures, 0);
  EXPECT_LE(st.RetryIn, 0s);
  EXPECT_EQ(st.LastError, "");
}

// A collection's wait counts from the start of its round, not from when it ended: a time-out
// of a minute inside a round leaves the router due in the round n periods on.
TEST_F(DialGateTest, ACollectionsWaitCountsFromItsRoundsStart) {
  const Duration roundStart = gate_.Now();
  clock_.Advance(1min);  // the collection ran out its time-out
  const std::string why = "state collection timed out after 1m0s";
  gate_.NoteCollection("r", 4, roundStart, &why);
  auto st = gate_.RouterStanding("r");
  EXPECT_EQ(st.Failures, 5);
  EXPECT_EQ(st.RetryIn, 8min - 1min);
  gate_.NoteCollection("r", 5, roundStart, &why, /*loginRefused=*/true);
  st = gate_.RouterStanding("r");
  EXPECT_EQ(st.RetryIn, 10min - 1min) << "the cap, from the round's start";
  EXPECT_TRUE(st.LoginRefused);
}

// Routers that failed together are not due together again: each wait loses a share of up to
// half of itself, so retries spread over the rounds of the back-off's second half, the cap
// included.
TEST_F(DialGateTest, EachWaitLosesAJitterOfUpToHalfOfIt) {
  const std::string why = "state collection timed out after 10s";
  struct Case {
    double share;
    int failuresBefore;
    Duration want;
  } cases[] = {
      {0.0, 3, 4min}, {0.5, 3, 3min}, {0.75, 3, 150s}, {0.5, 9, 7min + 30s}, {1.0, 9, 5min},
  };
  const Duration roundStart = gate_.Now();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    gate_.setJitter([&] { return c.share; });
    const std::string id = "r" + std::to_string(n++);
    gate_.NoteCollection(id, c.failuresBefore, roundStart, &why);
    EXPECT_EQ(gate_.RouterStanding(id).RetryIn, c.want);
  }
  gate_.setJitter([] { return 0.5; });
  fail("d", 1);
  EXPECT_EQ(gate_.RouterStanding("d").RetryIn, 22500ms) << "a job's failed dial too";

  // The gate's own source: every wait within its bounds, and spread.
  DialGate own(clock_);
  Duration least = 1h, most = 0s;
  for (int i = 0; i < 24; ++i) {
    const std::string id = "s" + std::to_string(i);
    own.NoteCollection(id, 3, own.Now(), &why);
    const Duration in = own.RouterStanding(id).RetryIn;
    EXPECT_GE(in, 2min);
    EXPECT_LE(in, 4min);
    least = std::min(least, in);
    most = std::max(most, in);
  }
  EXPECT_GT(most - least, 1min) << "24 routers that failed in one round are spread";
}

// A router id that now points at another box (address, port or platform) starts afresh; what
// a collection of the old box still reports afterwards says nothing of the new one.
TEST_F(DialGateTest, TheStandingStartsAfreshWhenARouterMoves) {
  const std::string why = "connect failed: connection refused";
  gate_.Locate("r", "127.0.0.1:9 mikrotik");
  gate_.NoteCollection("r", 0, gate_.Now(), &why, false, "127.0.0.1:9 mikrotik");
  gate_.NoteCollection("r", 1, gate_.Now(), &why, false, "127.0.0.1:9 mikrotik");
  gate_.Locate("r", "127.0.0.1:9 mikrotik");
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 2) << "the same box keeps its standing";
  for (const char* where :
       {"127.0.0.2:9 mikrotik", "127.0.0.2:8729 mikrotik", "127.0.0.2:8729 eos"}) {
    SCOPED_TRACE(where);
    gate_.NoteCollection("r", 0, gate_.Now(), &why);
    ASSERT_GT(gate_.RouterStanding("r").Failures, 0);
    gate_.Locate("r", where);
    auto st = gate_.RouterStanding("r");
    EXPECT_EQ(st.Failures, 0);
    EXPECT_LE(st.RetryIn, 0s) << "due at once";
    EXPECT_EQ(st.LastError, "");
  }
  gate_.NoteCollection("r", 0, gate_.Now(), &why, false, "127.0.0.1:9 mikrotik");
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 0) << "a late outcome of the old box";
  gate_.NoteCollection("r", 0, gate_.Now(), &why, false, "127.0.0.2:8729 eos");
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 1);
}

// What a failed dial says of its router. A failure of the agent's own host says nothing, and
// neither does a connection the router closed before the login while other work of the agent
// held one to it (that one fails with the refused-session error). A refused login, a time-out,
// or a close with no other work count as usual.
TEST_F(DialGateTest, OwnFaultsAndRefusedExtraSessionsDoNotCount) {
  auto closed = [] {
    base::Error e("ssh handshake: Socket error: disconnected");
    e.WithPayload(base::ClosedByPeer{});
    return e;
  };
  auto refusedLogin = [] {
    base::Error e("unable to authenticate user \"u\", attempted methods [password]");
    e.WithPayload(base::LoginRefused{});
    return base::wrap(e, "ssh handshake");
  };
  struct Case {
    const char* name;
    base::Error err;
    bool otherWork;
    int wantFailures;
    bool wantRefusedSession;
    bool wantLoginRefused;
  } cases[] = {
      {"reset, another job holds a connection",
       base::wrap(base::Error::FromErrno(ECONNRESET, "read"), "login"), true, 0, true, false},
      {"closed, another job holds a connection", closed(), true, 0, true, false},
      {"reset, nothing else on the router", base::Error::FromErrno(ECONNRESET, "read"), false, 1,
       false, false},
      {"refused connect, nothing else", base::Error::FromErrno(ECONNREFUSED, "connect"), false, 1,
       false, false},
      {"refused login, another job holds a connection", refusedLogin(), true, 1, false, true},
      {"time-out, another job holds a connection", base::DeadlineExceededError(), true, 1, false,
       false},
      {"no space", base::wrap(base::Error::FromErrno(ENOSPC, "write /s/known_hosts"), "record"),
       false, 0, false, false},
      {"read-only", base::Error::FromErrno(EROFS, "open /s/known_hosts"), false, 0, false, false},
      {"descriptors", base::Error::FromErrno(EMFILE, "socket"), false, 0, false, false},
      {"threads",
       base::Error("could not start a thread: Resource temporarily unavailable",
                   std::make_error_code(std::errc::resource_unavailable_try_again)),
       false, 0, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string router = "r" + std::to_string(n++);
    auto own = gate_.Begin(router);
    DialGate::Work job;
    if (c.otherWork) job = gate_.Begin(router);
    EXPECT_EQ(gate_.WorkOn(router), c.otherWork ? 2 : 1);
    auto got = gate_.Dial(bg_, "h", router, [&] { return base::Status(base::Fail(c.err)); });
    ASSERT_FALSE(got);
    EXPECT_EQ(IsRefusedExtraSession(got.error()), c.wantRefusedSession);
    EXPECT_EQ(got.error().message(), c.wantRefusedSession ? kRefusedExtraSession : c.err.message());
    auto st = gate_.RouterStanding(router);
    EXPECT_EQ(st.Failures, c.wantFailures);
    EXPECT_EQ(st.LoginRefused, c.wantLoginRefused);
    if (c.wantFailures == 0) {
      EXPECT_LE(st.RetryIn, 0s);
    }
  }
  // Marks end with their holders.
  EXPECT_EQ(gate_.WorkOn("r0"), 0);
}

// A dial its caller cancelled says nothing of the router and does not count. One that ran
// out its deadline does.
TEST_F(DialGateTest, ACancelledDialIsNoFailureOfTheRouter) {
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    auto got = gate_.Dial(ctx, "h", "r", [&]() -> base::Status {
      cancel();
      return base::Fail(base::ContextCanceledError());
    });
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 0);
  // A loaded machine may end the deadline before the gate lets the dial run, which says
  // nothing of the router either: only the dials that ran count, so try until two have.
  int ran = 0;
  for (int tries = 0; ran < 2 && tries < 1000; ++tries) {
    auto [ctx, cancel] = base::Context::WithTimeout(bg_, 10ms);
    (void)gate_.Dial(ctx, "h", "r", [&, ctx = ctx]() -> base::Status {
      ++ran;
      ctx.Wait();
      return base::Fail(base::DeadlineExceededError());
    });
  }
  ASSERT_EQ(ran, 2);
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 2) << "two dials that ran out their time";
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
  auto r = gate_.Dial(bg_, "h", "r", [&] {
    ++dials;
    return base::Result<int>(base::Fail(base::Error("refused")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(gate_.RouterStanding("r").Failures, 1);

  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  cancel();
  auto ended = gate_.Dial(ctx, "other", "other", [&] {
    ++dials;
    return base::Status{};
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::IsCanceled(ended.error()));
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(gate_.RouterStanding("other").Failures, 0);
}

TEST(DefaultDialGate, IsOneSharedGate) { EXPECT_EQ(&DefaultDialGate(), &DefaultDialGate()); }

TEST(NewDialGate, MakesAnIndependentEmptyGate) {
  auto a = NewDialGate(), b = NewDialGate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), &DefaultDialGate());
  auto bg = base::Context::Background();
  (void)a->Dial(bg, "h", "r", failed);
  // Without shared maps, b's first dial to the same host goes at once as well, and knows
  // nothing of a's failures.
  EXPECT_TRUE(b->Acquire(bg, "h"));
  EXPECT_EQ(a->RouterStanding("r").Failures, 1);
  EXPECT_EQ(b->RouterStanding("r").Failures, 0);
}

}  // namespace
}  // namespace nimbrook::drivers
