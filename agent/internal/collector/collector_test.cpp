#include "internal/collector/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/schemas/envelope/envelope.h"
#include "testing/fakecore/fake_core_fixture.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/running.h"
#include "testing/testutil/sleep_counting_clock.h"
#include "testing/testutil/tarpit.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/threads.h"

namespace nimbrook::collector {
namespace {

using namespace std::chrono_literals;
using router::RouterEntry;

// A driver whose CollectState is scripted; every call is recorded.
class ScriptedDriver final : public drivers::Driver {
 public:
  struct Script {
    std::function<base::Status()> connect;
    std::function<base::Result<drivers::DeviceState>()> collect;
    // Replaces collect when set: a collection that sees its context.
    std::function<base::Result<drivers::DeviceState>(const base::Context&)> collectCtx;
    // When set, Connect dials through it as a driver does.
    drivers::DialGate* gate = nullptr;
    std::mutex mu;
    std::vector<std::string> calls;  // guarded by mu
    drivers::Target target;          // guarded by mu
    void note(std::string c) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(c));
    }
  };
  explicit ScriptedDriver(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  base::Status Connect(const base::Context& ctx, const drivers::Target& t,
                       const drivers::AuthProfile&) override {
    s_->note("Connect");
    {
      std::lock_guard lk(s_->mu);
      s_->target = t;
    }
    auto dial = [&] { return s_->connect ? s_->connect() : base::Status{}; };
    if (s_->gate != nullptr) return s_->gate->Dial(ctx, t.Host, t.RouterID, dial);
    return dial();
  }
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope&) override {
    s_->note("CollectState");
    if (s_->collectCtx) return s_->collectCtx(ctx);
    return s_->collect ? s_->collect() : drivers::DeviceState{};
  }
  base::Status Disconnect(const base::Context&) override {
    s_->note("Disconnect");
    return {};
  }
  template <class T>
  base::Result<T> unsupported() {
    s_->note("unexpected");
    return base::Fail(base::Error("unexpected call"));
  }
  base::Result<drivers::DriverResult> ApplyConfig(const base::Context&, const client::Artifact&,
                                                  const drivers::ApplyOptions&) override {
    return unsupported<drivers::DriverResult>();
  }
  base::Result<drivers::DriverResult> Commit(const base::Context&) override {
    return unsupported<drivers::DriverResult>();
  }
  base::Result<drivers::DiffResult> DiffAgainstArtifact(const base::Context&,
                                                        const client::Artifact&,
                                                        const drivers::ManagedScope&) override {
    return unsupported<drivers::DiffResult>();
  }
  base::Result<std::vector<std::string>> GetAdvertisedPrefixes(const base::Context&,
                                                               const std::string&) override {
    return unsupported<std::vector<std::string>>();
  }
  base::Result<drivers::BGPNeighborDetail> GetNeighborDetail(const base::Context&,
                                                             const std::string&) override {
    return unsupported<drivers::BGPNeighborDetail>();
  }
  base::Result<std::vector<std::string>> GetReceivedPrefixes(const base::Context&,
                                                             const std::string&) override {
    return unsupported<std::vector<std::string>>();
  }
  base::Result<std::string> GetRunningConfig(const base::Context&,
                                             const drivers::ManagedScope&) override {
    return unsupported<std::string>();
  }
  base::Result<drivers::HealthResult> HealthCheck(const base::Context&) override {
    return unsupported<drivers::HealthResult>();
  }
  base::Result<drivers::DiscoveredConfig> PullConfig(const base::Context&) override {
    return unsupported<drivers::DiscoveredConfig>();
  }
  base::Result<drivers::DriverResult> ResetSession(const base::Context&, const std::string&,
                                                   const std::string&) override {
    return unsupported<drivers::DriverResult>();
  }
  base::Result<drivers::DriverResult> Rollback(const base::Context&) override {
    return unsupported<drivers::DriverResult>();
  }
  base::Result<drivers::CapabilityResult> ValidateCapabilities(const base::Context&,
                                                               const client::Artifact&) override {
    return unsupported<drivers::CapabilityResult>();
  }
  base::Result<drivers::DriverResult> ValidatePostDeploy(const base::Context&,
                                                         const client::Artifact&) override {
    return unsupported<drivers::DriverResult>();
  }

 private:
  std::shared_ptr<Script> s_;
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    cfg_.CollectionIntervalSeconds = 300;
    cfg_.AuthFile = "/nonexistent-dir/auth.yaml";
  }
  Collector make() {
    Collector c(cfg_, &reg_, cap_.logger(), clock_);
    c.setDialGate(gate_.get());
    return c;
  }

  config::Config cfg_;
  router::Registry reg_;
  base::CapturedLog cap_;
  base::FakeClock clock_;
  // Routers' standings on the fake clock: a back-off ends only when a test moves it.
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate(clock_);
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
  // Long enough that the healthy router's instant collection always beats it.
  c.setTimeoutOverride(1s);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  c.setCollectFn([released](const base::Context&, const RouterEntry& e) {
    if (e.RouterID == "hung") released.wait();  // ignores its context, like a stuck driver
    drivers::DeviceState st;
    st.BGPNeighbors.emplace();  // read: it answered, late
    return CollectedRouterState{e.RouterID, "2026-01-01T00:00:00Z", st, "", e.Platform};
  });
  auto ctx = base::Context::Background();
  auto first = c.CollectAll(ctx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Error, "state collection timed out after 1s");
  EXPECT_EQ(first[0].Platform, "frr");
  EXPECT_EQ(first[1].Error, "");
  EXPECT_EQ(cap_.find("state collection timed out; abandoning this router for this round so the "
                      "others still run")
                .size(),
            1u);

  auto second = c.CollectAll(ctx);
  EXPECT_EQ(second[0].Error.rfind("previous state collection has not returned after ", 0), 0u)
      << second[0].Error;
  EXPECT_EQ(cap_.find("previous state collection has not returned; not starting another").size(),
            1u);

  release->set_value();
  // The worker clears its mark as it returns; until then a round still skips the router.
  EXPECT_TRUE(testutil::Eventually([&] { return c.CollectAll(ctx)[0].Error.empty(); }))
      << "router was never collected again after its hung collection returned";
}

// Routers r0..r(n-1), all demo.
std::vector<RouterEntry> manyRouters(int n) {
  std::vector<RouterEntry> out;
  for (int i = 0; i < n; ++i) out.push_back({"r" + std::to_string(i), "h", 22, "demo", ""});
  return out;
}

// A state the router answered: its sessions were read (there are none).
CollectedRouterState collected(const RouterEntry& e) {
  drivers::DeviceState st;
  st.BGPNeighbors.emplace();
  return CollectedRouterState{e.RouterID, "t", std::move(st), "", e.Platform};
}

// A thread starter that refuses the starts whose numbers (from 1) it is given; a refusal
// waits for `before` first, when set.
struct RefusingStarter {
  std::set<int> refuse;
  bool refuseAll = false;
  std::function<void()> before;
  std::atomic<int> attempts{0};
  base::ThreadStarter get() {
    return [this](std::function<void()> fn) -> base::Status {
      int n = ++attempts;
      if (refuseAll || refuse.contains(n)) {
        if (before) before();
        return base::Fail(base::Error("Resource temporarily unavailable"));
      }
      return base::StartThread(std::move(fn));
    };
  }
};

TEST_F(CollectorTest, ARoundRunsOnAtMostConcurrencyThreadsInRegistryOrder) {
  struct Case {
    int64_t concurrency;
    int routers;
  } cases[] = {{4, 1000}, {1, 100}, {16, 400}, {0, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    cfg_.CollectionConcurrency = c.concurrency;
    const size_t limit = c.concurrency > 0 ? c.concurrency : 4;
    reg_.Update(manyRouters(c.routers));
    auto coll = make();
    std::mutex mu;
    std::vector<std::string> started;    // guarded by mu
    size_t running = 0, maxRunning = 0;  // guarded by mu
    std::atomic<size_t> peakThreads{0};
    const size_t before = testutil::ThreadCount();
    coll.setCollectFn([&](const base::Context&, const RouterEntry& e) {
      {
        std::lock_guard lk(mu);
        started.push_back(e.RouterID);
        maxRunning = std::max(maxRunning, ++running);
        if (started.size() % 10 == 1) {
          peakThreads = std::max<size_t>(peakThreads, testutil::ThreadCount());
        }
      }
      std::this_thread::yield();
      std::lock_guard lk(mu);
      --running;
      return collected(e);
    });
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), static_cast<size_t>(c.routers));
    for (int i = 0; i < c.routers; ++i) {
      ASSERT_EQ(out[i].RouterID, "r" + std::to_string(i));
      ASSERT_EQ(out[i].Error, "") << i;
    }
    EXPECT_LE(maxRunning, limit);
    // The round's threads, plus the deadline timer when this is the first context with one.
    EXPECT_LE(peakThreads.load(), before + limit + 1) << "threads beyond the concurrency";
    EXPECT_EQ(started.size(), static_cast<size_t>(c.routers));
    if (limit == 1) {
      std::vector<std::string> want;
      for (int i = 0; i < c.routers; ++i) want.push_back("r" + std::to_string(i));
      EXPECT_EQ(started, want) << "one slot, handed out in registry order";
    }
  }
}

// A router that takes the connection and never answers its login holds a slot for its whole
// time-out once. Then the schedule keeps it out of the rounds without dialling it, the event
// saying when it is tried next, while the healthy router behind it in the one slot is collected
// every round; once tried again and silent again, it waits twice as long.
TEST_F(CollectorTest, AStalledRouterWaitsInTheScheduleWithoutBeingDialled) {
  testutil::TarPit stalled(testutil::TarPit::Mode::kSilent, "", "127.0.0.2");
  ASSERT_TRUE(stalled.ok());
  const int port = stalled.port();
  cfg_.CollectionConcurrency = 1;
  reg_.Update(
      {{"s1", "127.0.0.2", port, "mikrotik", "api"}, {"ok", "192.0.2.1", 830, "junos", "netconf"}});
  auto coll = make();
  coll.setTimeoutOverride(300ms);
  coll.setDriverFactory([&](const std::string& platform) {
    if (platform == "mikrotik") {
      return base::Result<std::unique_ptr<drivers::Driver>>(
          std::make_unique<mikrotik::Driver>(clock_, *gate_));
    }
    return base::Result<std::unique_ptr<drivers::Driver>>(
        std::make_unique<ScriptedDriver>(std::make_shared<ScriptedDriver::Script>()));
  });
  // The collection's own note, made as its worker returns (its dial's failure counts first).
  auto noted = [&](int failures) {
    auto st = gate_->RouterStanding("s1");
    return st.Failures == failures && st.LastError == "state collection timed out after 300ms";
  };
  // Bounds a broken build instead of hanging it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto first = coll.CollectAll(ctx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Error, "state collection timed out after 300ms");
  EXPECT_EQ(first[1].Error, "");
  // The abandoned collection notes its router as it returns, just after the round.
  ASSERT_TRUE(testutil::Eventually([&] { return noted(1); }));
  const size_t dialled = stalled.Accepted();

  for (auto left : {30s, 10s}) {
    auto out = coll.CollectAll(ctx);
    EXPECT_EQ(out[0].Error,
              fmt::format("not collected: no answer from 127.0.0.2:{} (1 failure in a row, the "
                          "last: state collection timed out after 300ms); next try after {}",
                          port, base::FormatRFC3339(clock_.Now() + left)));
    EXPECT_EQ(out[1].Error, "");
    clock_.Advance(20s);
  }
  EXPECT_EQ(stalled.Accepted(), dialled) << "a router waiting in the schedule is not dialled";

  auto again = coll.CollectAll(ctx);
  EXPECT_EQ(again[0].Error, "state collection timed out after 300ms");
  ASSERT_TRUE(testutil::Eventually([&] { return noted(2); }));
  EXPECT_EQ(gate_->RouterStanding("s1").RetryIn, 1min);
  cancel();
}

// Dials and collections by router id: a router that fails waits 30 s, then each failure in a
// row doubles it; a connection made that reads nothing counts as much as one refused; a
// refused login is named as one; an answer clears the count. Two routers on one address and
// port (one with the right password, one with a wrong one) keep standings of their own: the
// healthy one is collected every round, and a job's dial outcome moves only its own router.
TEST_F(CollectorTest, RoutersThatGiveNoAnswerWaitLongerEachTimeByRouterId) {
  struct Step {
    const char* name;
    base::Duration advance;  // before the round
    enum { kLoginRefused, kRefused, kNothingRead, kAnswers } a;
    std::string wantErr;  // empty with failures: waiting in the schedule
    int wantFailures;
    base::Duration wantWait;
  } steps[] = {
      {"login refused", 0s, Step::kLoginRefused,
       "connect failed: login failed: invalid user name or password", 1, 30s},
      {"inside the wait", 10s, Step::kLoginRefused, "", 1, 20s},
      {"tried again", 20s, Step::kRefused, "connect failed: connect: connection refused", 2, 1min},
      {"connected, nothing read", 1min, Step::kNothingRead,
       "state collection failed: the router dropped every read", 3, 2min},
      {"answers", 2min, Step::kAnswers, "", 0, 0s},
  };
  reg_.Update({{"a", "127.0.0.1", 2201, "frr", ""}, {"b", "127.0.0.1", 2201, "frr", ""}});
  auto coll = make();
  std::atomic<int> mode{Step::kAnswers};
  std::atomic<int> dialsOfA{0};
  coll.setDriverFactory([&](const std::string&) {
    auto script = std::make_shared<ScriptedDriver::Script>();
    script->gate = gate_.get();
    ScriptedDriver::Script* sp = script.get();
    script->connect = [&, sp]() -> base::Status {
      std::lock_guard lk(sp->mu);
      if (sp->target.RouterID != "a") return {};
      ++dialsOfA;
      if (mode == Step::kLoginRefused) {
        base::Error e("login failed: invalid user name or password");
        e.WithPayload(base::LoginRefused{});
        return base::Fail(e);
      }
      if (mode == Step::kRefused) {
        return base::Fail(base::Error::FromErrno(ECONNREFUSED, "connect"));
      }
      return {};
    };
    script->collect = [&, sp]() -> base::Result<drivers::DeviceState> {
      std::lock_guard lk(sp->mu);
      if (sp->target.RouterID == "a" && mode == Step::kNothingRead) {
        return base::Fail(base::Error("the router dropped every read"));
      }
      return drivers::DeviceState{};
    };
    return base::Result<std::unique_ptr<drivers::Driver>>(std::make_unique<ScriptedDriver>(script));
  });
  auto ctx = base::Context::Background();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    clock_.Advance(st.advance);
    mode = st.a;
    const int before = dialsOfA;
    auto out = coll.CollectAll(ctx);
    ASSERT_EQ(out.size(), 2u);
    if (st.wantErr.empty() && st.wantFailures > 0) {
      EXPECT_EQ(out[0].Error,
                fmt::format("not collected: 127.0.0.1:2201 refused the login (1 failure in a row, "
                            "the last: connect failed: login failed: invalid user name or "
                            "password); next try after {}",
                            base::FormatRFC3339(clock_.Now() + st.wantWait)));
      EXPECT_EQ(dialsOfA, before);
    } else {
      EXPECT_EQ(out[0].Error, st.wantErr);
      EXPECT_EQ(dialsOfA, before + 1);
    }
    EXPECT_EQ(out[1].Error, "") << "the router with the right password on the same address";
    auto standing = gate_->RouterStanding("a");
    EXPECT_EQ(standing.Failures, st.wantFailures);
    if (st.wantFailures > 0) {
      EXPECT_EQ(standing.RetryIn, st.wantWait);
    }
    EXPECT_EQ(gate_->RouterStanding("b").Failures, 0);
  }

  // A job's failed dial to b puts b in the schedule, and a alone stays due; a later dial that
  // gets through makes b due at the next round again.
  auto failed = [] { return base::Status(base::Fail(base::Error("reset by peer"))); };
  (void)gate_->Dial(ctx, "127.0.0.1", "b", failed);
  auto out = coll.CollectAll(ctx);
  EXPECT_EQ(out[0].Error, "");
  EXPECT_TRUE(
      out[1].Error.starts_with("not collected: no answer from 127.0.0.1:2201 (1 failure in a "
                               "row, the last: reset by peer)"))
      << out[1].Error;
  (void)gate_->Dial(ctx, "127.0.0.1", "b", [] { return base::Status{}; });
  EXPECT_EQ(coll.CollectAll(ctx)[1].Error, "");
  EXPECT_EQ(gate_->RouterStanding("b").Failures, 0) << "its answer cleared it";
}

// Failures that say nothing of the router leave its standing as it was (two earlier failures,
// due again) and start no back-off: the agent's own host ran short (space, a read-only file
// system, descriptors, memory, threads), named as the agent's own; or a router that allows one
// management session reset the collection's connection while a job held one to it (a RouterOS
// router on loopback that resets every connection, the job's connection shown by its work
// mark). The same reset with no other work on the router is a failure like any other.
TEST_F(CollectorTest, FailuresThatSayNothingOfTheRouterStartNoBackOff) {
  testutil::TarPit oneSession(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(oneSession.ok());
  const auto own = [](const base::Error& e) {
    return "the agent could not connect to the router: " + e.message() + ", on this host";
  };
  const base::Error space =
      base::wrap(base::Error::FromErrno(ENOSPC, "write /var/lib/nimbrook-agent/known_hosts"),
                 "ssh handshake: record host key");
  const base::Error readOnly = base::wrap(
      base::Error::FromErrno(EROFS, "open /etc/nimbrook-agent/known_hosts"), "ssh handshake");
  const base::Error descriptors =
      base::wrap(base::Error::FromErrno(EMFILE, "socket"), "tcp connect 127.0.0.1:22");
  struct Case {
    const char* name;
    std::optional<base::Error> connectErr;  // a scripted driver's; none: the RouterOS driver
    bool noMemory, noThreads, jobHolds;
    std::string wantErr;  // a prefix when wantFailures > 2
    int wantFailures;
  } cases[] = {
      {"no space", space, false, false, false, own(space), 2},
      {"read-only", readOnly, false, false, false, own(readOnly), 2},
      {"descriptors", descriptors, false, false, false, own(descriptors), 2},
      {"memory", std::nullopt, true, false, false,
       "the agent could not collect state: out of memory while collecting state, on this host", 2},
      {"threads", std::nullopt, false, true, false,
       "the agent could not start state collection: could not start a thread: Resource "
       "temporarily unavailable, on this host",
       2},
      {"reset while a job holds the router", std::nullopt, false, false, true,
       drivers::kRefusedExtraSession, 2},
      {"reset with nothing else on the router", std::nullopt, false, false, false,
       fmt::format("connect failed: routeros api connect 127.0.0.1:{}: ", oneSession.port()), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.Update({{"r1", "127.0.0.1", oneSession.port(), "mikrotik", "api"}});
    auto gate = testutil::UnpacedGate(clock_);
    const std::string before = "connect failed: connect: connection refused";
    gate->NoteCollection("r1", 0, gate->Now(), &before);
    gate->NoteCollection("r1", 1, gate->Now(), &before);
    clock_.Advance(1min);  // due again
    Collector coll(cfg_, &reg_, cap_.logger(), clock_);
    coll.setDialGate(gate.get());
    RefusingStarter starter{.refuseAll = true};
    base::ThreadPool refusing(starter.get());
    if (c.noThreads) coll.setThreadPool(&refusing);
    coll.setDriverFactory(
        [&](const std::string&) -> base::Result<std::unique_ptr<drivers::Driver>> {
          if (!c.connectErr && !c.noMemory) {
            return std::make_unique<mikrotik::Driver>(clock_, *gate);
          }
          auto script = std::make_shared<ScriptedDriver::Script>();
          script->gate = gate.get();
          if (c.connectErr)
            script->connect = [&] { return base::Status(base::Fail(*c.connectErr)); };
          script->collect = []() -> base::Result<drivers::DeviceState> { throw std::bad_alloc(); };
          return std::make_unique<ScriptedDriver>(script);
        });
    drivers::DialGate::Work job;
    if (c.jobHolds) job = gate->Begin("r1");
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    if (c.wantFailures > 2) {
      EXPECT_TRUE(out[0].Error.starts_with(c.wantErr)) << out[0].Error;
    } else {
      EXPECT_EQ(out[0].Error, c.wantErr);
    }
    auto standing = gate->RouterStanding("r1");
    EXPECT_EQ(standing.Failures, c.wantFailures);
    EXPECT_EQ(standing.RetryIn <= 0s, c.wantFailures == 2) << "due in the next round";
  }
}

// A router id whose address, port or platform changed is another box: its back-off is gone and
// the next round dials the new place. One that stayed where it was waits on.
TEST_F(CollectorTest, ARouterThatMovedIsDialledAtItsNewPlaceAtOnce) {
  const RouterEntry dead{"r1", "127.0.0.1", 9, "mikrotik", "api"};
  struct Case {
    const char* name;
    RouterEntry moved;
    bool wantDial;
  } cases[] = {
      {"same place", dead, false},
      {"new address", {"r1", "127.0.0.2", 9, "mikrotik", "api"}, true},
      {"new port", {"r1", "127.0.0.1", 8729, "mikrotik", "api"}, true},
      {"new platform", {"r1", "127.0.0.1", 9, "eos", "api"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = testutil::UnpacedGate(clock_);
    Collector coll(cfg_, &reg_, cap_.logger(), clock_);
    coll.setDialGate(gate.get());
    std::vector<RouterEntry> dialled;
    coll.setCollectFn([&](const base::Context&, const RouterEntry& e) {
      dialled.push_back(e);
      CollectedRouterState out{e.RouterID, "t", std::nullopt, "", e.Platform};
      if (e.Port == 9 && e.Host == "127.0.0.1" && e.Platform == "mikrotik") {
        out.Error = "connect failed: connection refused";
        out.NoAnswer = true;
      } else {
        out.State = drivers::DeviceState{};
      }
      return out;
    });
    reg_.Update({dead});
    auto first = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(gate->RouterStanding("r1").Failures, 1);
    clock_.Advance(1s);
    reg_.Update({c.moved});
    dialled.clear();
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dialled.size(), c.wantDial ? 1u : 0u);
    if (c.wantDial) {
      EXPECT_EQ(out[0].Error, "");
      EXPECT_EQ(gate->RouterStanding("r1").Failures, 0);
    } else {
      EXPECT_TRUE(out[0].Error.starts_with("not collected: no answer from 127.0.0.1:9 ("))
          << out[0].Error;
    }
  }
}

// Routers named by host names, on every platform, while the resolver never answers: each
// collection ends within its time-out and says that the name could not be resolved, and so
// does the router's back-off; nothing reached the router. A resolver that fails for want of
// descriptors or memory of this host is the host's fault and leaves the router's standing
// alone. The stand-in resolver sends no query anywhere.
TEST_F(CollectorTest, ANameThatCannotBeResolvedIsReportedAsSuchOnEveryPlatform) {
  struct BlackHole {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
    int held = 0;       // guarded by mu: lookups it holds
    // Lets every held lookup go (each fails late, and is dropped), then closes again.
    void drain() {
      std::unique_lock lk(mu);
      open = true;
      cv.notify_all();
      cv.wait(lk, [&] { return held == 0; });
      open = false;
    }
  };
  auto hole = std::make_shared<BlackHole>();
  base::SetDefaultLookupForTest(
      [hole](const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
        if (hints->ai_flags & AI_NUMERICHOST) return ::getaddrinfo(host, service, hints, res);
        const std::string name = host;
        if (name.starts_with("full.")) {
          errno = EMFILE;
          return EAI_SYSTEM;
        }
        if (name.starts_with("mem.")) return EAI_MEMORY;
        std::unique_lock lk(hole->mu);
        ++hole->held;
        hole->cv.wait(lk, [&] { return hole->open; });
        if (--hole->held == 0) hole->cv.notify_all();
        return EAI_AGAIN;
      });
  struct Reset {
    std::shared_ptr<BlackHole> hole;
    ~Reset() {
      hole->drain();
      base::SetDefaultLookupForTest(nullptr);
    }
  } reset{hole};

  const std::vector<std::string> platforms = {"junos", "ios_xe",   "ios_xr", "frr",
                                              "vyos",  "mikrotik", "eos",    "srlinux"};
  std::vector<RouterEntry> entries;
  for (const auto& p : platforms) {
    entries.push_back({"n-" + p, p + "-45.lab.example.net", 1, p, ""});
  }
  entries.push_back({"full", "full.lab.example.net", 1, "mikrotik", ""});
  entries.push_back({"mem", "mem.lab.example.net", 1, "eos", ""});
  // Credentials for every router, so that every driver goes as far as its dial.
  testutil::TempDir dir;
  cfg_.AuthFile = dir.path() + "/auth.yaml";
  {
    std::ofstream auth(cfg_.AuthFile);
    auth << "routers:\n";
    for (const auto& e : entries) {
      auth << "  - router_id: " << e.RouterID << "\n    username: ops\n    password: pw\n"
           << "    api_token: tok\n";
    }
  }
  auto coll = make();
  coll.setTimeoutOverride(3s);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    SCOPED_TRACE(e.RouterID);
    reg_.Update({e});
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    const bool own = i >= platforms.size();
    auto st = gate_->RouterStanding(e.RouterID);
    if (own) {
      EXPECT_TRUE(out[0].Error.starts_with("the agent could not connect to the router: "))
          << out[0].Error;
      EXPECT_NE(out[0].Error.find("could not resolve " + e.Host + ": "), std::string::npos)
          << out[0].Error;
      EXPECT_TRUE(out[0].Error.ends_with(", on this host")) << out[0].Error;
      EXPECT_EQ(st.Failures, 0);
    } else {
      EXPECT_TRUE(out[0].Error.starts_with("could not resolve " + e.Host + ": ")) << out[0].Error;
      EXPECT_EQ(st.Failures, 1);
      EXPECT_TRUE(st.NotResolved);
    }
    // The collection has returned, and a router in back-off is told by its name.
    std::string next;
    EXPECT_TRUE(testutil::Eventually([&] {
      next = coll.CollectAll(base::Context::Background())[0].Error;
      return !next.starts_with("previous state collection has not returned");
    })) << next;
    if (!own) {
      EXPECT_TRUE(next.starts_with("not collected: could not resolve " + e.Host +
                                   " (1 failure in a row, the last: could not resolve "))
          << next;
    }
    hole->drain();
  }
}

// In a round, routers without failures take the slots first; those due again after failures
// follow, each group in registry order, and the outcomes keep the registry's order.
TEST_F(CollectorTest, RoutersDueAgainAfterFailuresAreCollectedAfterTheOthers) {
  cfg_.CollectionConcurrency = 1;
  reg_.Update({{"r0", "h0", 22, "demo", ""},
               {"r1", "h1", 22, "demo", ""},
               {"r2", "h2", 22, "demo", ""},
               {"r3", "h3", 22, "demo", ""}});
  const std::string why = "state collection timed out after 10s";
  for (const char* id : {"r0", "r2"}) gate_->NoteCollection(id, 0, gate_->Now(), &why);
  clock_.Advance(30s);  // both due again
  auto coll = make();
  std::vector<std::string> started;
  coll.setCollectFn([&](const base::Context&, const RouterEntry& e) {
    started.push_back(e.RouterID);
    return collected(e);
  });
  auto out = coll.CollectAll(base::Context::Background());
  EXPECT_EQ(started, (std::vector<std::string>{"r1", "r3", "r0", "r2"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].RouterID, "r" + std::to_string(i));
}

TEST_F(CollectorTest, HungCollectionsKeepTheirThreadsAndTheRoundGoesOnWithFreshOnes) {
  cfg_.CollectionConcurrency = 2;
  reg_.Update(manyRouters(20));
  base::ThreadPool pool;
  auto c = make();
  c.setThreadPool(&pool);
  c.setTimeoutOverride(300ms);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  c.setCollectFn([released](const base::Context&, const RouterEntry& e) {
    if (e.RouterID == "r3" || e.RouterID == "r7") released.wait();  // deaf to its context
    return collected(e);
  });
  auto ctx = base::Context::Background();
  auto first = c.CollectAll(ctx);
  ASSERT_EQ(first.size(), 20u);
  for (size_t i = 0; i < first.size(); ++i) {
    bool hung = i == 3 || i == 7;
    EXPECT_EQ(first[i].Error, hung ? "state collection timed out after 300ms" : "") << i;
  }
  EXPECT_EQ(cap_.find("state collection timed out; abandoning this router for this round so the "
                      "others still run")
                .size(),
            2u);
  EXPECT_LE(pool.Threads(), 4u) << "two stuck, two serving the round";
  // Those two are back in the pool a moment after the round, and the next round takes them.
  ASSERT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads() - 2; }));

  auto second = c.CollectAll(ctx);
  for (size_t i : {3u, 7u}) {
    EXPECT_TRUE(second[i].Error.starts_with("previous state collection has not returned after "))
        << second[i].Error;
  }
  EXPECT_EQ(cap_.find("previous state collection has not returned; not starting another").size(),
            2u);
  EXPECT_LE(pool.Threads(), 4u);

  release->set_value();
  EXPECT_TRUE(testutil::Eventually([&] {
    auto out = c.CollectAll(ctx);
    return out[3].Error.empty() && out[7].Error.empty();
  }));
}

// A driver that honours its context ends with an error of its own as the time-out comes, often
// before the round has seen the time-out: that is the time-out all the same, reported alike.
TEST_F(CollectorTest, ADriverEndingAtItsTimeOutIsReportedAsThatTimeOut) {
  cfg_.CollectionConcurrency = 32;
  reg_.Update(manyRouters(32));
  base::ThreadPool pool;
  auto c = make();
  c.setThreadPool(&pool);
  c.setTimeoutOverride(200ms);
  c.setCollectFn([](const base::Context& ctx, const RouterEntry& e) {
    ctx.Wait();
    return CollectedRouterState{e.RouterID, "t", std::nullopt, "ssh read: " + ctx.Err()->message(),
                                e.Platform};
  });
  auto out = c.CollectAll(base::Context::Background());
  ASSERT_EQ(out.size(), 32u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Error, "state collection timed out after 200ms") << i;
  }
  // The collections the round gave up on still note their router in the gate, which must
  // outlive them: their threads are back in the pool once they have.
  EXPECT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads(); }));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(gate_->RouterStanding("r" + std::to_string(i)).Failures, 1)
        << i << ": no answer before the deadline";
  }
}

TEST_F(CollectorTest, AThreadThatCannotStartFailsItsRouterAndTheRoundGoesOn) {
  struct Case {
    const char* name;
    int64_t concurrency;
    std::set<int> refuse;
    bool refuseAll;
    std::set<size_t> wantFailed;
  } cases[] = {
      {"second thread refused", 2, {2}, false, {1}},
      {"no thread at all", 4, {}, true, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLog cap;
    cfg_.CollectionConcurrency = c.concurrency;
    reg_.Update(manyRouters(5));
    // The first thread has taken r0 before the second start is refused, and holds it until
    // the refusal is logged: which router lost its thread does not depend on timing.
    std::atomic<bool> r0Taken{false};
    RefusingStarter starter{.refuse = c.refuse, .refuseAll = c.refuseAll, .before = [&] {
                              if (!c.refuseAll)
                                testutil::Eventually([&] { return r0Taken.load(); });
                            }};
    base::ThreadPool pool(starter.get());
    Collector coll(cfg_, &reg_, cap.logger(), clock_);
    coll.setDialGate(gate_.get());
    coll.setThreadPool(&pool);
    coll.setCollectFn([&](const base::Context&, const RouterEntry& e) {
      if (e.RouterID == "r0") {
        r0Taken = true;
        EXPECT_TRUE(testutil::Eventually(
            [&] { return !cap.find("could not start state collection").empty(); }));
      }
      return collected(e);
    });
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 5u);
    for (size_t i = 0; i < out.size(); ++i) {
      bool failed = c.wantFailed.contains(i);
      EXPECT_EQ(out[i].Error, failed ? "the agent could not start state collection: could not "
                                       "start a thread: Resource temporarily unavailable, on "
                                       "this host"
                                     : "")
          << i;
      EXPECT_EQ(out[i].RouterID, "r" + std::to_string(i));
    }
    auto errors = cap.find("could not start state collection");
    ASSERT_EQ(errors.size(), c.wantFailed.size());
    EXPECT_EQ(errors[0]["router_id"], "r" + std::to_string(*c.wantFailed.begin()));
    EXPECT_EQ(errors[0]["err"], "Resource temporarily unavailable");
  }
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
  // The first collection's thread lets go of the gate's work mark just after the round: the
  // test waits for it before the gate goes.
  base::ThreadPool pool;
  c.setThreadPool(&pool);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> started{0};
  c.setCollectFn([&](const base::Context& cctx, const RouterEntry& e) {
    ++started;
    cctx.Wait();
    return CollectedRouterState{e.RouterID, "t", std::nullopt, "unused", e.Platform};
  });
  // The first holds the only slot until the shut-down, so the second is refused whether or not
  // it has begun to wait.
  std::thread stopper([&, cancel = cancel] {
    EXPECT_TRUE(testutil::Eventually([&] { return started.load() > 0; }));
    cancel();
  });
  auto out = c.CollectAll(ctx);
  stopper.join();
  EXPECT_EQ(started.load(), 1);
  // The second never got the slot; the first may report either its own outcome or the
  // shut-down, whichever its wait saw first.
  EXPECT_EQ(out[1].Error, "state collection cancelled: agent shutting down");
  EXPECT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads(); }));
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

TEST_F(CollectorTest, WaitForRoutersLooksEverySecond) {
  struct Case {
    const char* name;
    int appearAfterLooks;  // routers added while the waiter sleeps its (n+1)-th second; -1 never
    bool cancelAtFirstLook;
    bool want;
    int looks;  // sleeps begun
    base::Duration took;
  } cases[] = {
      {"routers appear 5 s after start", 5, false, true, 6, 6s},
      {"none within the limit", -1, false, false, 90, 90s},
      {"shut-down while waiting", -1, true, false, 1, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_.Update({});
    base::FakeClock fake;
    testutil::SleepCountingClock clock(fake);
    const base::WallTime t0 = clock.Now();
    auto coll = make();
    std::atomic<int> result{-1};
    testutil::Running waiter(
        [&](const base::Context& ctx) { result = waitForRouters(ctx, coll, 90s, clock) ? 1 : 0; });
    for (int look = 1; look <= c.looks; ++look) {
      ASSERT_TRUE(clock.AwaitSleepWaiting(look)) << look;
      if (c.cancelAtFirstLook) break;
      if (look == c.appearAfterLooks + 1) reg_.Update({{"r1", "h", 22, "demo", ""}});
      fake.Advance(1s);
    }
    // Cancelling before the waiter has answered would turn its answer into a shut-down.
    if (c.cancelAtFirstLook) waiter.Stop();
    ASSERT_TRUE(testutil::Eventually([&] { return result.load() >= 0; }));
    waiter.Stop();
    EXPECT_EQ(result.load(), c.want ? 1 : 0);
    EXPECT_EQ(clock.Begun(), c.looks);
    EXPECT_EQ(clock.Now() - t0, c.took);
  }
  reg_.Update({{"r1", "h", 22, "demo", ""}});
  base::FakeClock fake;
  testutil::SleepCountingClock clock(fake);
  auto coll = make();
  EXPECT_TRUE(waitForRouters(base::Context::Background(), coll, 90s, clock));
  EXPECT_EQ(clock.Begun(), 0) << "routers already there: no wait";
}

TEST_F(CollectorTest, CollectOneConnectsCollectsAndAlwaysDisconnects) {
  struct Case {
    const char* name;
    std::function<base::Status()> connect;
    std::function<base::Result<drivers::DeviceState>()> collect;
    std::string wantErr;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"connect fails",
       [] { return base::Status(base::Fail(base::Error("refused"))); },
       nullptr,
       "connect failed: refused",
       {"Connect"}},
      {"collection fails",
       nullptr,
       [] { return base::Result<drivers::DeviceState>(base::Fail(base::Error("rpc timeout"))); },
       "state collection failed: rpc timeout",
       {"Connect", "CollectState", "Disconnect"}},
      {"collection throws",
       nullptr,
       []() -> base::Result<drivers::DeviceState> { throw std::runtime_error("bad reply"); },
       "driver panicked during state collection: bad reply",
       {"Connect", "CollectState", "Disconnect"}},
      {"collected", nullptr, nullptr, "", {"Connect", "CollectState", "Disconnect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLog cap;
    reg_.Update({{"r1", "192.0.2.1", 830, "junos", "netconf"}});
    Collector coll(cfg_, &reg_, cap.logger(), clock_);
    auto gate = testutil::UnpacedGate(clock_);  // each case's router starts with no failures
    coll.setDialGate(gate.get());
    auto script = std::make_shared<ScriptedDriver::Script>();
    script->connect = c.connect;
    script->collect = c.collect;
    std::vector<std::string> asked;
    coll.setDriverFactory([&](const std::string& platform) {
      asked.push_back(platform);
      return base::Result<std::unique_ptr<drivers::Driver>>(
          std::make_unique<ScriptedDriver>(script));
    });
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Error, c.wantErr);
    EXPECT_EQ(out[0].RouterID, "r1");
    EXPECT_EQ(out[0].Platform, "junos");
    EXPECT_EQ(out[0].CollectedAt, base::FormatRFC3339(clock_.Now()));
    EXPECT_EQ(asked, std::vector<std::string>{"junos"});
    std::lock_guard lk(script->mu);
    EXPECT_EQ(script->calls, c.wantCalls);
    EXPECT_EQ(script->target.Host, "192.0.2.1");
    EXPECT_EQ(script->target.Port, 830);
    EXPECT_EQ(script->target.Transport, "netconf");
    EXPECT_EQ(cap.find("state collected").size(), c.wantErr.empty() ? 1u : 0u);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(out[0].State);
      EXPECT_TRUE(out[0].State->BGPNeighbors && out[0].State->BGPNeighbors->empty())
          << "normalised";
    }
  }
}

// A credential store the agent cannot read is the agent's own fault: the router is not dialled
// with a login the agent knows to be empty, and its standing is untouched. A router without a
// record is dialled as ever.
TEST_F(CollectorTest, AnUnreadableCredentialStoreDialsNothing) {
  testutil::TempDir dir;
  const std::string bad = dir.path() + "/bad.yaml";
  std::ofstream(bad) << "routers: [ {router_id: r1\n";
  const std::string other = dir.path() + "/other.yaml";
  std::ofstream(other) << "routers:\n  - router_id: r2\n    username: ops\n";
  struct Case {
    const char* name;
    std::string authFile;
    bool wantDial;
  } cases[] = {
      {"not YAML", bad, false},
      {"a directory", dir.path(), false},
      {"no record for the router", other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.AuthFile = c.authFile;
    reg_.Update({{"r1", "127.0.0.1", 22, "frr", "ssh"}});
    base::CapturedLog cap;
    Collector coll(cfg_, &reg_, cap.logger(), clock_);
    auto gate = testutil::UnpacedGate(clock_);
    coll.setDialGate(gate.get());
    auto script = std::make_shared<ScriptedDriver::Script>();
    script->gate = gate.get();
    script->connect = [] { return base::Status(base::Fail(base::Error("refused"))); };
    coll.setDriverFactory([&](const std::string&) {
      return base::Result<std::unique_ptr<drivers::Driver>>(
          std::make_unique<ScriptedDriver>(script));
    });
    auto out = coll.CollectAll(base::Context::Background());
    ASSERT_EQ(out.size(), 1u);
    std::lock_guard lk(script->mu);
    if (c.wantDial) {
      EXPECT_EQ(script->calls, std::vector<std::string>{"Connect"});
      EXPECT_EQ(out[0].Error, "connect failed: refused");
      continue;
    }
    EXPECT_TRUE(script->calls.empty());
    EXPECT_TRUE(out[0].Error.starts_with("the agent could not read the credentials: "))
        << out[0].Error;
    EXPECT_TRUE(out[0].Error.ends_with(", on this host")) << out[0].Error;
    EXPECT_NE(out[0].Error.find(c.authFile), std::string::npos) << out[0].Error;
    EXPECT_EQ(gate->RouterStanding("r1").Failures, 0);
    EXPECT_EQ(cap.find("credential lookup failed").size(), 1u);
  }
}

// A collection round against the fake core, and the loop that runs rounds.
class RoundTest : public fakecore::FakeCoreFixture {
 protected:
  void SetUp() override {
    FakeCoreFixture::SetUp();
    cfg_.CollectionIntervalSeconds = 300;
    cfg_.AuthFile = "/nonexistent-dir/auth.yaml";
  }
  // "ok" collects a state whose interfaces were not read; every other router fails.
  Collector make(base::Clock& clock) {
    Collector c(cfg_, &reg_, cap_.logger(&clock), clock);
    c.setDialGate(gate_.get());
    c.setCollectFn([](const base::Context&, const RouterEntry& e) {
      if (e.RouterID != "ok") {
        return CollectedRouterState{e.RouterID, "2026-01-01T00:00:01Z", std::nullopt,
                                    "connect failed: refused", e.Platform};
      }
      drivers::DeviceState s;
      s.Platform = "junos";
      s.BGPNeighbors = std::vector<drivers::BGPNeighborState>(2);
      s.NoteDomainError("interfaces", base::Error("rpc failed"));
      Collector::normalise(s);
      return CollectedRouterState{e.RouterID, "2026-01-01T00:00:00Z", s, "", e.Platform};
    });
    return c;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : cap_.records()) out.push_back(r["msg"]);
    return out;
  }
  std::vector<nlohmann::json> states() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : core_->Events()) {
      if (e.envelope["type"] == "agent.state") out.push_back(e.envelope["payload"]);
    }
    return out;
  }

  router::Registry reg_;
  base::CapturedLog cap_;
  base::FakeClock clock_;
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate(clock_);
};

TEST_F(RoundTest, EachRouterIsItsOwnEventAndFailedSendsAreLogged) {
  cfg_.CollectionConcurrency = 1;  // one router after the other: the events in registry order
  reg_.Update({{"ok", "h", 830, "demo", ""}, {"down", "h2", 22, "frr", ""}});
  auto c = make(clock_);
  auto ctx = base::Context::Background();
  collectRound(ctx, cfg_, c, *client_, cap_.logger(&clock_));
  auto sent = states();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["router_id"], "ok");
  EXPECT_EQ(sent[0]["platform"], "junos") << "the driver's platform";
  EXPECT_FALSE(sent[0].contains("interfaces"));
  EXPECT_EQ(sent[0]["bgp_neighbors"].size(), 2u);
  EXPECT_EQ(sent[1], nlohmann::json::parse(R"({"router_id":"down","platform":"frr",
      "collected_at":"2026-01-01T00:00:01Z","unreachable":true,
      "collect_error":"connect failed: refused"})"));
  // The count line comes first, then the payload's note of the domain it leaves out.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "state collected",
                "state domain not collected — reporting it as NOT OBSERVED rather than empty",
                "state collection error", "state collection round complete"}));
  auto counted = cap_.find("state collected")[0];
  EXPECT_EQ(counted["bgp_neighbors"], 2);
  EXPECT_EQ(counted["prefix_lists"], 0);
  EXPECT_EQ(counted["interfaces"], 0);
  auto done = cap_.find("state collection round complete")[0];
  EXPECT_EQ(done["routers"], 2);
  EXPECT_EQ(done["ok"], 1);
  EXPECT_EQ(done["failed"], 1);
  EXPECT_TRUE(done["took"].is_number_integer());

  // Failed sends are logged, not retried, and do not change the counts.
  core_->PushReply("/api/v1/agent/events", httpsserver::Response::Text(500, "x"));
  core_->PushReply("/api/v1/agent/events", httpsserver::Response::Text(500, "y"));
  collectRound(ctx, cfg_, c, *client_, cap_.logger(&clock_));
  EXPECT_EQ(states().size(), 2u);
  ASSERT_EQ(cap_.find("state submission failed").size(), 1u);
  EXPECT_EQ(cap_.find("state submission failed")[0]["router_id"], "ok");
  ASSERT_EQ(cap_.find("unreachable-state submission failed").size(), 1u);
  EXPECT_EQ(cap_.find("unreachable-state submission failed")[0]["router_id"], "down");
  EXPECT_EQ(cap_.find("state collection round complete")[1]["ok"], 1);

  // An empty registry sends nothing and still reports the round.
  reg_.Update({});
  collectRound(ctx, cfg_, c, *client_, cap_.logger(&clock_));
  EXPECT_EQ(states().size(), 2u);
  EXPECT_EQ(cap_.find("state collection round complete")[2]["routers"], 0);
}

// A router's event goes out when its own collection ends: a healthy router of a round is
// reported while a stalled one of the same round still holds its slot, and a router waiting out
// its back-off is reported at the round's start.
TEST_F(RoundTest, EachEventIsSentWhenItsRouterIsDone) {
  reg_.Update({{"stalled", "127.0.0.1", 2201, "frr", ""},
               {"waiting", "127.0.0.1", 2202, "frr", ""},
               {"ok", "127.0.0.1", 2203, "frr", ""}});
  const std::string why = "connect failed: connection refused";
  gate_->NoteCollection("waiting", 0, gate_->Now(), &why);
  Collector c(cfg_, &reg_, cap_.logger(&clock_), clock_);
  c.setDialGate(gate_.get());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  c.setCollectFn([&](const base::Context&, const RouterEntry& e) {
    if (e.RouterID == "stalled") released.wait();
    drivers::DeviceState s;
    s.Platform = "frr";
    return CollectedRouterState{e.RouterID, "2026-01-01T00:00:00Z", s, "", e.Platform};
  });
  auto sentFor = [&](const std::string& id) {
    for (const auto& p : states()) {
      if (p["router_id"] == id) return true;
    }
    return false;
  };
  std::thread round(
      [&] { collectRound(base::Context::Background(), cfg_, c, *client_, cap_.logger(&clock_)); });
  EXPECT_TRUE(testutil::Eventually([&] { return sentFor("ok") && sentFor("waiting"); }));
  EXPECT_FALSE(sentFor("stalled"));
  EXPECT_TRUE(cap_.find("state collection round complete").empty());
  release.set_value();
  round.join();
  EXPECT_TRUE(sentFor("stalled"));
  EXPECT_EQ(states().size(), 3u);
  ASSERT_EQ(cap_.find("state collection round complete").size(), 1u);
  EXPECT_EQ(cap_.find("state collection round complete")[0]["ok"], 2);
}

// Every router not collected is sent with the same keys, "unreachable" true among them, and an
// error that says which failure it was: a failed dial, no answer after the login, a router
// waiting out its back-off.
TEST_F(RoundTest, EveryRouterNotCollectedIsSentUnreachable) {
  cfg_.CollectionConcurrency = 1;  // one router after the other: the events in registry order
  reg_.Update({{"dial", "127.0.0.1", 2201, "frr", ""}, {"reached", "127.0.0.1", 2202, "frr", ""}});
  Collector c(cfg_, &reg_, cap_.logger(&clock_), clock_);
  c.setDialGate(gate_.get());
  c.setDriverFactory([&](const std::string&) {
    auto script = std::make_shared<ScriptedDriver::Script>();
    script->gate = gate_.get();
    ScriptedDriver::Script* sp = script.get();
    script->connect = [sp]() -> base::Status {
      std::lock_guard lk(sp->mu);
      if (sp->target.RouterID == "dial") {
        return base::Fail(base::Error::FromErrno(ECONNREFUSED, "connect"));
      }
      return {};
    };
    script->collect = [] {
      return base::Result<drivers::DeviceState>(
          base::Fail(base::Error("nothing read: the router dropped every command's channel")));
    };
    return base::Result<std::unique_ptr<drivers::Driver>>(std::make_unique<ScriptedDriver>(script));
  });
  auto ctx = base::Context::Background();
  collectRound(ctx, cfg_, c, *client_, cap_.logger(&clock_));
  clock_.Advance(10s);
  collectRound(ctx, cfg_, c, *client_, cap_.logger(&clock_));
  const std::string wants[] = {
      "connect failed: connect: connection refused",
      "state collection failed: nothing read: the router dropped every command's channel",
      "not collected: no answer from 127.0.0.1:2201 (1 failure in a row, the last: connect "
      "failed: connect: connection refused); next try after ",
      "not collected: no answer from 127.0.0.1:2202 (1 failure in a row, the last: state "
      "collection failed: nothing read: the router dropped every command's channel); next try "
      "after ",
  };
  auto sent = states();
  ASSERT_EQ(sent.size(), std::size(wants));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sent[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"collect_error", "collected_at", "platform",
                                              "router_id", "unreachable"}));
    EXPECT_EQ(sent[i]["unreachable"], true);
    EXPECT_TRUE(sent[i]["collect_error"].get<std::string>().starts_with(wants[i]))
        << sent[i]["collect_error"];
  }
}

// What a round sends for each outcome, as the core receives it: the body's bytes (keys ascending
// at every level, records included) and the payload parsed back. A domain whose read failed is
// left out and logged, never sent as an empty list; a list never collected is null.
TEST_F(RoundTest, SentStatesCarryWhatTheCoreReads) {
  drivers::DeviceState partial;
  partial.Platform = "junos";
  partial.NoteDomainError("interfaces", base::Error("rpc failed"));
  partial.NoteDomainError("routing_policy", base::Error("ignored here"));
  Collector::normalise(partial);
  drivers::DeviceState empty;
  Collector::normalise(empty);
  drivers::DeviceState full;
  full.Platform = "junos";
  drivers::BGPNeighborState n;
  n.PeerIP = "192.0.2.9";
  n.State = "Established";
  n.ASN = "65001";
  n.UptimeSeconds = 3700;
  n.VRF = "blue";
  full.BGPNeighbors = {n};
  drivers::DiscoveredInterface ifc;
  ifc.Name = "ge-0/0/0";
  ifc.AdminUp = true;
  ifc.MTU = 1500;
  full.Interfaces = {ifc};
  full.RouterFacts = std::map<std::string, std::string>{{"version", "23.4"}, {"host", "r"}};
  full.ObservedConfig["vrfs"] = drivers::Json::array({"blue"});
  full.ObservedConfig["static_routes"] = drivers::Json(std::vector<drivers::ObservedStaticRoute>{
      {.VRF = "", .Prefix = "0.0.0.0/0", .Type = "address", .NextHop = "192.0.2.1"}});
  Collector::normalise(full);
  CollectedRouterState reached{"r5", "t", std::nullopt,
                               "state collection failed: nothing read: the router dropped the "
                               "connection of every command",
                               "ios_xe"};
  reached.NoAnswer = true;
  const std::map<std::string, CollectedRouterState> outcomes = {
      {"r1", {"r1", "2026-01-01T00:00:00Z", partial, "", "junos"}},
      {"r2", {"r2", "t", empty, "", "demo"}},
      {"r3", {"r3", "t", std::nullopt, "connect failed: refused", "frr"}},
      {"r4", {"r4", "2026-01-01T00:00:00Z", full, "", "junos"}},
      {"r5", reached},
  };
  const std::string wants[] = {
      R"({"bgp_neighbors":[],"collected_at":"2026-01-01T00:00:00Z","platform":"junos",)"
      R"("policy_names":[],"prefix_lists":[],"router_facts":null,"router_id":"r1"})",
      R"({"bgp_neighbors":[],"collected_at":"t","interfaces":null,"platform":"",)"
      R"("policy_names":[],"prefix_lists":[],"router_facts":null,"router_id":"r2"})",
      R"({"collect_error":"connect failed: refused","collected_at":"t","platform":"frr",)"
      R"("router_id":"r3","unreachable":true})",
      R"({"bgp_neighbors":[{"ASN":"65001","AdvertisedPrefixes":0,"PeerIP":"192.0.2.9",)"
      R"("ReceivedPrefixes":0,"State":"Established","Uptime":"1h1m","UptimeSeconds":3700,)"
      R"("vrf":"blue"}],"collected_at":"2026-01-01T00:00:00Z",)"
      R"("interfaces":[{"admin_up":true,"mtu":1500,"name":"ge-0/0/0","oper_up":false}],)"
      R"("observed_config":{"static_routes":[{"next_hop":"192.0.2.1","prefix":"0.0.0.0/0",)"
      R"("type":"address","vrf":""}],"vrfs":["blue"]},"platform":"junos",)"
      R"("policy_names":[],"prefix_lists":[],)"
      R"("router_facts":{"host":"r","version":"23.4"},"router_id":"r4"})",
      // The login worked and nothing was read after it: not collected all the same.
      R"({"collect_error":"state collection failed: nothing read: the router dropped the )"
      R"(connection of every command","collected_at":"t","platform":"ios_xe","router_id":"r5",)"
      R"("unreachable":true})",
  };
  cfg_.CollectionConcurrency = 1;  // one router after the other: the events in registry order
  reg_.Update({{"r1", "h1", 830, "junos", ""},
               {"r2", "h2", 22, "demo", ""},
               {"r3", "h3", 22, "frr", ""},
               {"r4", "h4", 830, "junos", ""},
               {"r5", "h5", 22, "ios_xe", ""}});
  Collector c(cfg_, &reg_, cap_.logger(&clock_), clock_);
  c.setDialGate(gate_.get());
  c.setCollectFn(
      [&](const base::Context&, const RouterEntry& e) { return outcomes.at(e.RouterID); });
  client_->setClock(&clock_);
  collectRound(base::Context::Background(), cfg_, c, *client_, cap_.logger(&clock_));

  std::vector<std::string> sent;
  for (const auto& r : core_->Requests()) {
    if (r.path == "/api/v1/agent/events") sent.push_back(r.body);
  }
  ASSERT_EQ(sent.size(), std::size(wants));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i], R"({"agent_id":"agent-1","payload":)" + wants[i] +
                           R"(,"schema_version":1,"timestamp":"2026-01-01T00:00:00Z",)"
                           R"("type":"agent.state"})");
  }
  const auto got = states();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].contains("interfaces")) << "a domain whose read failed is left out";
  EXPECT_TRUE(got[0]["bgp_neighbors"].is_array() && got[0]["bgp_neighbors"].empty());
  EXPECT_TRUE(got[1]["interfaces"].is_null()) << "never collected";
  EXPECT_FALSE(got[1].contains("observed_config"));
  EXPECT_EQ(got[2]["unreachable"], true);
  EXPECT_EQ(got[2]["collect_error"], "connect failed: refused");
  EXPECT_EQ(got[3]["bgp_neighbors"][0]["PeerIP"], "192.0.2.9");
  EXPECT_EQ(got[3]["bgp_neighbors"][0]["UptimeSeconds"], 3700);
  EXPECT_EQ(got[3]["interfaces"][0]["mtu"], 1500);
  EXPECT_EQ(got[3]["router_facts"]["version"], "23.4");
  EXPECT_EQ(got[3]["observed_config"]["vrfs"], nlohmann::json{"blue"});
  // The note of the domain left out, once, for the router whose read failed.
  const auto noted =
      cap_.find("state domain not collected — reporting it as NOT OBSERVED rather than empty");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["router_id"], "r1");
  EXPECT_EQ(noted[0]["domain"], "interfaces");
}

// A router with thousands of neighbours and interfaces, texts that are not valid UTF-8
// included: the whole state reaches the core, each text as sent (invalid bytes replaced by
// U+FFFD), written once into a body of exactly its size.
TEST_F(RoundTest, ALargeStateIsSentWhole) {
  const std::string bad = "\xEF\xBF\xBD";
  drivers::DeviceState full;
  full.Platform = "mikrotik";
  full.BGPNeighbors.emplace();
  for (int i = 0; i < 3000; ++i) {
    drivers::BGPNeighborState n;
    n.PeerIP = fmt::format("10.{}.{}.1", i / 256, i % 256);
    n.State = i % 2 ? "Established" : "Idle \xE2\x82";
    n.ReceivedPrefixes = 950000 - i;
    n.VRF = i % 3 ? "" : "caf\xC3\xA9";
    full.BGPNeighbors->push_back(n);
  }
  full.Interfaces.emplace();
  for (int i = 0; i < 3000; ++i) {
    drivers::DiscoveredInterface ifc;
    ifc.Name = fmt::format("<pppoe-user{}>", i);
    ifc.Description = "\"quoted\" \\ \x01";
    ifc.IPv4 = {fmt::format("100.64.{}.{}/32", i / 256, i % 256)};
    ifc.TrunkVlans = {10, 4094};
    full.Interfaces->push_back(ifc);
  }
  full.RouterFacts = std::map<std::string, std::string>{{"version", "7.14.2"}, {"\xFF", "x"}};
  full.ObservedConfig["vrfs"] = drivers::Json::array({"blue", "amber"});
  full.ObservedConfig["mpls"] = drivers::Json{{"protocols", {"ldp"}}, {"interfaces", nullptr}};
  Collector::normalise(full);
  const CollectedRouterState outcome{"r1", "2026-01-01T00:00:00Z", full, "", "mikrotik"};
  reg_.Update({{"r1", "h1", 8729, "mikrotik", ""}});
  Collector c(cfg_, &reg_, cap_.logger(&clock_), clock_);
  c.setDialGate(gate_.get());
  c.setCollectFn([&](const base::Context&, const RouterEntry&) { return outcome; });
  client_->setClock(&clock_);
  collectRound(base::Context::Background(), cfg_, c, *client_, cap_.logger(&clock_));

  ASSERT_EQ(core_->Requests().size(), 1u);
  const std::string body = core_->Requests().back().body;
  const nlohmann::json got = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(got.is_discarded());
  EXPECT_EQ(body, got.dump()) << "keys ascending at every level, records included";
  const auto& p = got["payload"];
  ASSERT_EQ(p["bgp_neighbors"].size(), 3000u);
  EXPECT_EQ(p["bgp_neighbors"][0], (nlohmann::json{{"ASN", ""},
                                                   {"AdvertisedPrefixes", 0},
                                                   {"PeerIP", "10.0.0.1"},
                                                   {"ReceivedPrefixes", 950000},
                                                   {"State", "Idle " + bad},
                                                   {"Uptime", ""},
                                                   {"UptimeSeconds", 0},
                                                   {"vrf", "caf\xC3\xA9"}}));
  EXPECT_EQ(p["bgp_neighbors"][2999]["PeerIP"], "10.11.183.1");
  EXPECT_EQ(p["bgp_neighbors"][2999]["ReceivedPrefixes"], 947001);
  ASSERT_EQ(p["interfaces"].size(), 3000u);
  EXPECT_EQ(p["interfaces"][2999], (nlohmann::json{{"admin_up", false},
                                                   {"description", "\"quoted\" \\ \x01"},
                                                   {"ipv4", {"100.64.11.183/32"}},
                                                   {"name", "<pppoe-user2999>"},
                                                   {"oper_up", false},
                                                   {"trunk_vlans", {10, 4094}}}));
  EXPECT_EQ(p["router_facts"], (nlohmann::json{{"version", "7.14.2"}, {bad, "x"}}));
  EXPECT_EQ(p["observed_config"]["mpls"],
            (nlohmann::json{{"interfaces", nullptr}, {"protocols", {"ldp"}}}));
  EXPECT_EQ(p["observed_config"]["vrfs"], (nlohmann::json{"blue", "amber"}));

  auto written = client::EventBody(
      "agent-1", [&](envelope::Writer& w) { return writeStatePayload(w, outcome); }, clock_.Now(),
      envelope::kTypeAgentState);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, body);
  EXPECT_EQ(written->capacity(), written->size()) << "written once into its exact size";
}

TEST_F(RoundTest, LoopRunsAtOnceWhenRoutersAreThereThenEveryPeriod) {
  struct Case {
    int64_t interval;
    base::Duration period;
  } cases[] = {{30, 30s}, {0, 300s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    cfg_.CollectionIntervalSeconds = c.interval;
    reg_.Update({{"ok", "h", 830, "demo", ""}});
    base::FakeClock fake;
    testutil::SleepCountingClock clock(fake);
    const base::WallTime t0 = clock.Now();
    const size_t before = states().size();
    auto coll = make(clock);
    testutil::Running loop([&](const base::Context& ctx) {
      runCollector(ctx, cfg_, coll, *client_, cap_.logger(&fake), clock);
    });
    ASSERT_TRUE(clock.AwaitSleepWaiting(1));
    EXPECT_EQ(states().size(), before + 1) << "first round at once";
    EXPECT_EQ(clock.Now(), t0);
    fake.Advance(c.period);
    ASSERT_TRUE(clock.AwaitSleepWaiting(2));
    EXPECT_EQ(states().size(), before + 2) << "second round one period after start";
    EXPECT_EQ(cap_.find("state collection round complete").back()["time"],
              base::FormatRFC3339Nano(t0 + c.period));
  }
  EXPECT_TRUE(cap_.find("no routers registered yet; first state collection will run on the "
                        "normal interval")
                  .empty());
}

TEST_F(RoundTest, LoopWithoutRoutersWaitsNinetySecondsThenKeepsItsPeriod) {
  cfg_.CollectionIntervalSeconds = 30;
  base::FakeClock fake;
  testutil::SleepCountingClock clock(fake);
  const base::WallTime t0 = clock.Now();
  auto coll = make(clock);
  testutil::Running loop([&](const base::Context& ctx) {
    runCollector(ctx, cfg_, coll, *client_, cap_.logger(&fake), clock);
  });
  for (int look = 1; look <= 90; ++look) {
    ASSERT_TRUE(clock.AwaitSleepWaiting(look));
    fake.Advance(1s);
  }
  // The period's tick fell due during the wait: one round at once, the next on the period.
  ASSERT_TRUE(clock.AwaitSleepWaiting(91));
  auto waited = cap_.find(
      "no routers registered yet; first state collection will run on the normal interval");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0]["waited"], 90000000000LL);
  auto rounds = cap_.find("state collection round complete");
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0]["routers"], 0);
  EXPECT_EQ(rounds[0]["time"], base::FormatRFC3339Nano(t0 + 90s));
  fake.Advance(30s);
  ASSERT_TRUE(clock.AwaitSleepWaiting(92));
  EXPECT_EQ(cap_.find("state collection round complete").size(), 2u);
  loop.Stop();
  EXPECT_TRUE(states().empty());

  // A shut-down during the wait ends the loop without a round.
  base::FakeClock fake2;
  testutil::SleepCountingClock clock2(fake2);
  auto coll2 = make(clock2);
  base::CapturedLog cap2;
  testutil::Running loop2([&](const base::Context& ctx) {
    runCollector(ctx, cfg_, coll2, *client_, cap2.logger(), clock2);
  });
  ASSERT_TRUE(clock2.AwaitSleepWaiting(1));
  loop2.Stop();
  EXPECT_TRUE(cap2.find("state collection round complete").empty());
  EXPECT_EQ(cap2.find("no routers registered yet; first state collection will run on the "
                      "normal interval")
                .size(),
            1u);
}

// A driver whose reads fail at its deadline may still return a state, every domain not
// observed (an HTTP/2 stall, a login that never ends): the collection is the time-out all the
// same, in the event and in the log, never "state collected". Nothing came before the
// deadline, so the router waits in the schedule; one that had answered first does not.
TEST_F(RoundTest, AStateReturnedPastItsDeadlineIsTheTimeOut) {
  struct Case {
    const char* name;
    bool answeredFirst;
    int wantFailures;
  } cases[] = {{"nothing answered", false, 2}, {"answered, then stalled", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLog cap;
    auto gate = testutil::UnpacedGate(clock_);
    // A standing of one earlier failure, due now: what this collection does to it shows.
    const std::string before = "connect failed: refused";
    gate->NoteCollection("late", 0, gate->Now(), &before);
    clock_.Advance(30s);
    reg_.Update({{"late", "127.0.0.1", 57400, "srlinux", ""}});
    Collector coll(cfg_, &reg_, cap.logger(&clock_), clock_);
    coll.setDialGate(gate.get());
    coll.setTimeoutOverride(200ms);
    auto script = std::make_shared<ScriptedDriver::Script>();
    std::atomic<bool> returned{false};
    script->collectCtx = [&](const base::Context& ctx) -> base::Result<drivers::DeviceState> {
      drivers::DeviceState st;
      st.Platform = "srlinux";
      st.RouterFacts.emplace();
      if (c.answeredFirst) st.Interfaces.emplace();
      ctx.Wait();
      for (const char* d : {drivers::kDomainBGPNeighbors, drivers::kDomainPrefixLists,
                            drivers::kDomainPolicyNames}) {
        st.NoteDomainError(d, *ctx.Err());
      }
      if (!c.answeredFirst) st.NoteDomainError(drivers::kDomainInterfaces, *ctx.Err());
      returned = true;
      return st;
    };
    coll.setDriverFactory([&](const std::string&) {
      return base::Result<std::unique_ptr<drivers::Driver>>(
          std::make_unique<ScriptedDriver>(script));
    });
    const size_t before_sent = states().size();
    collectRound(base::Context::Background(), cfg_, coll, *client_, cap.logger(&clock_));
    auto sent = states();
    ASSERT_EQ(sent.size(), before_sent + 1);
    EXPECT_EQ(sent.back(), nlohmann::json::parse(R"({"router_id":"late","platform":"srlinux",
        "collected_at":")" + base::FormatRFC3339(clock_.Now()) +
                                                 R"(","unreachable":true,
        "collect_error":"state collection timed out after 200ms"})"));
    EXPECT_TRUE(cap.find("state collected").empty());
    auto errs = cap.find("state collection error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["err"], "state collection timed out after 200ms");
    ASSERT_TRUE(testutil::Eventually([&] { return returned.load(); }));
    ASSERT_TRUE(testutil::Eventually([&] {
      auto st = gate->RouterStanding("late");
      return st.Failures == c.wantFailures && (c.wantFailures == 0 || st.RetryIn > 0s);
    })) << gate->RouterStanding("late").Failures;
  }
}

// Healthy routers keep their period through an outage: with a pool of 4 and a 20 s interval,
// 3 healthy routers and 24 that hold a slot for their whole time-out without answering. The
// collector's time-outs run on real time, so the whole schedule runs scaled down 100 times
// (interval 200 ms, time-out 100 ms, back-off from 300 ms to 6 s); the stalled routers come
// first in the registry. Once every stalled router waits the longest back-off (cooled down),
// the healthy routers' median gap between collections stays within 25 s, measured over one
// full back-off; the figures are printed.
TEST(CollectorSchedule, HealthyRoutersKeepTheirPeriodThroughAnOutage) {
  static constexpr int kScale = 100;
  static constexpr int kStalled = 24, kHealthy = 3;
  const auto scaled = [](base::Duration d) { return d / kScale; };
  const base::Duration interval = scaled(20s);
  drivers::DialGate gate(
      base::SystemClock(),
      [](const base::Context& ctx, base::Duration) -> base::Status {
        if (auto e = ctx.Err()) return base::Fail(*e);
        return base::Ok();
      },
      scaled(drivers::DialGate::kBaseBackoff), scaled(drivers::DialGate::kMaxBackoff));
  config::Config cfg;
  cfg.CollectionConcurrency = 4;
  cfg.CollectionIntervalSeconds = 20;
  cfg.AuthFile = "/nonexistent-dir/auth.yaml";
  router::Registry reg;
  std::vector<RouterEntry> entries;
  for (int i = 0; i < kStalled; ++i) {
    entries.push_back({"s" + std::to_string(i), "127.0.0.1", 3000 + i, "srlinux", ""});
  }
  for (int i = 0; i < kHealthy; ++i) {
    entries.push_back({"h" + std::to_string(i), "127.0.0.1", 4000 + i, "srlinux", ""});
  }
  reg.Update(entries);
  base::CapturedLog cap;
  Collector coll(cfg, &reg, cap.logger(), base::SystemClock());
  coll.setDialGate(&gate);
  coll.setTimeoutOverride(scaled(10s));
  // A collection's thread tells the gate its outcome after the collect function returned; the
  // test waits for every thread to be idle before the gate goes.
  base::ThreadPool pool;
  coll.setThreadPool(&pool);

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> seen;  // guarded by mu
  std::atomic<int> running{0};
  coll.setCollectFn([&](const base::Context& ctx, const RouterEntry& e) {
    ++running;
    CollectedRouterState out{e.RouterID, "t", std::nullopt, "", e.Platform};
    if (e.RouterID.starts_with("s")) {
      ctx.Wait();  // takes the connection, never answers
      out.Error = "connect failed: " + ctx.Err()->message();
      out.NoAnswer = true;
    } else {
      std::lock_guard lk(mu);
      seen[e.RouterID].push_back(Clock::now());
      out.State = drivers::DeviceState{};
    }
    --running;
    return out;
  });

  auto cooled = [&] {
    for (int i = 0; i < kStalled; ++i) {
      auto st = gate.RouterStanding("s" + std::to_string(i));
      if (gate.BackoffAfter(st.Failures) < scaled(drivers::DialGate::kMaxBackoff)) return false;
    }
    return true;
  };
  // Rounds on a ticker as the loop runs them: one at once, then every interval, a tick that
  // fell due during a round coalesced.
  auto ctx = base::Context::Background();
  const auto start = Clock::now();
  base::Ticker ticker(base::SystemClock(), interval, base::SystemClock().Monotonic() + interval);
  std::optional<Clock::time_point> cooledAt;
  int rounds = 0, roundsCooled = 0;
  for (;;) {
    (void)coll.CollectAll(ctx);
    ++rounds;
    if (cooledAt) ++roundsCooled;
    if (!cooledAt && cooled()) cooledAt = Clock::now();
    // A full back-off, and enough rounds for the median whatever the machine's speed.
    if (cooledAt && Clock::now() - *cooledAt > scaled(drivers::DialGate::kMaxBackoff) &&
        roundsCooled > 20) {
      break;
    }
    ASSERT_LT(Clock::now() - start, scaled(60min)) << "the stalled routers never cooled down";
    ASSERT_TRUE(ticker.Wait(ctx));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return running.load() == 0; }));
  ASSERT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads(); }));

  std::vector<base::Duration> gaps;
  std::lock_guard lk(mu);
  for (const auto& [id, times] : seen) {
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i - 1] >= *cooledAt) gaps.push_back(times[i] - times[i - 1]);
    }
  }
  ASSERT_GE(gaps.size(), size_t{kHealthy * 20});
  std::sort(gaps.begin(), gaps.end());
  const base::Duration median = gaps[gaps.size() / 2];
  auto unscaled = [&](base::Duration d) {
    return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d * kScale));
  };
  std::cout << "cooled down after " << unscaled(*cooledAt - start) << " (" << rounds
            << " rounds in all); healthy routers' gaps after it: " << gaps.size() << ", median "
            << unscaled(median) << ", 90th percentile " << unscaled(gaps[gaps.size() * 9 / 10])
            << ", worst " << unscaled(gaps.back()) << " (figures at full scale)\n";
  EXPECT_LE(median, scaled(25s)) << unscaled(median);
}

// Memory that stays short: the collection fails for want of it, and so does the line its
// handler writes. The router still gets its failure, made before the collection ran, and the
// agent goes on (the handler's own failure used to end the process).
TEST_F(CollectorTest, OutOfMemoryThatOutlastsTheCollectionStillGivesItsFailure) {
  reg_.Update({{"r1", "127.0.0.1", 9, "mikrotik", "api"}});
  auto gate = testutil::UnpacedGate(clock_);
  base::Logger starved([](std::string_view line) {
    if (line.find("out of memory") != std::string_view::npos) throw std::bad_alloc();
  });
  Collector coll(cfg_, &reg_, starved, clock_);
  coll.setDialGate(gate.get());
  coll.setDriverFactory([&](const std::string&) -> base::Result<std::unique_ptr<drivers::Driver>> {
    auto script = std::make_shared<ScriptedDriver::Script>();
    script->gate = gate.get();
    script->collect = []() -> base::Result<drivers::DeviceState> { throw std::bad_alloc(); };
    return std::make_unique<ScriptedDriver>(script);
  });
  auto out = coll.CollectAll(base::Context::Background());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Error,
            "the agent could not collect state: out of memory while collecting state, on this "
            "host");
}

}  // namespace
}  // namespace nimbrook::collector
