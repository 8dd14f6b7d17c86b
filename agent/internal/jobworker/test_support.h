/*
 * Each driver call of a ScriptDriver goes to the matching hook of a shared Script, or to a default
 * success when the hook is unset, and most calls also record their name in the Script's call log.
 * Latches let hooks block under a name until a test releases them, while tracking how many are
 * blocked at once. WorkerFixture builds a Worker against the fake core, giving it a driver factory
 * over script_, a sleep-counting wrapper of a fake clock, a temporary state directory and a
 * recording exit hook. SetUp already calls MakeWorker, so a test that changes script_, pool_ or
 * maxWaiting_ must call MakeWorker again, while runtime_ and env_ are read at each use.
 */
#pragma once

// Test harness shared by the job worker's test binaries: a scripted driver and a fixture
// wiring a Worker to the fake core.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/jobworker/worker.h"
#include "testing/fakecore/fake_core_fixture.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/sleep_counting_clock.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::jobworker::testing {

using base::Context;
using base::Result;
using base::Status;
using nlohmann::json;

// Bound on waits that only stop a broken build from hanging; generous for a loaded CI machine.
constexpr std::chrono::seconds kHangBound{60};

// Every hook is optional; an unset one succeeds with an empty answer.
struct Script {
  std::function<Status(const Context&, const drivers::Target&, const drivers::AuthProfile&)>
      connect;
  std::function<Result<drivers::CapabilityResult>(const client::Artifact&)> caps;
  std::function<Result<drivers::DiffResult>(const client::Artifact&)> diff;
  std::function<Result<drivers::DriverResult>(const Context&, const client::Artifact&)> apply;
  std::function<Result<drivers::DriverResult>()> validate;
  std::function<Result<drivers::DriverResult>()> commit;
  std::function<Result<drivers::DriverResult>(const Context&)> commitCtx;  // wins over commit
  // Told to the apply's listener before apply runs, when not empty.
  std::string restorePoint;
  std::function<Result<drivers::DriverResult>(const Context&)> rollback;
  std::function<Result<drivers::HealthResult>(const Context&)> health;
  std::function<Result<std::vector<std::string>>(const Context&, const std::string&)> received;
  std::function<Result<std::vector<std::string>>(const std::string&)> advertised;
  std::function<Result<drivers::BGPNeighborDetail>(const std::string&)> detail;
  std::function<Result<drivers::DriverResult>(const Context&, const std::string&,
                                              const std::string&)>
      reset;
  std::function<Result<drivers::DiscoveredConfig>()> pull;
  std::function<void(const Context&)> disconnect;

  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  // Driver calls may come from worker threads, so appends take mu; Calls returns a copy so a test
  // reads the log without holding the lock.
  void note(std::string c) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

// Default answer of every unset hook that returns a DriverResult.
inline drivers::DriverResult ok() {
  drivers::DriverResult r;
  r.Success = true;
  r.Status = "success";
  return r;
}

// Only some calls are logged: CollectState, the prefix and neighbor queries, GetRunningConfig and
// HealthCheck leave no entry in the Script's calls.
class ScriptDriver final : public drivers::Driver {
 public:
  explicit ScriptDriver(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<drivers::DriverResult> ApplyConfig(const Context& ctx, const client::Artifact& a,
                                            const drivers::ApplyOptions& opts) override {
    s_->note("ApplyConfig");
    // Reported through opts before the apply hook runs, so the listener has the restore point even
    // when apply then fails.
    if (!s_->restorePoint.empty()) drivers::ReportRestorePoint(opts, s_->restorePoint);
    return s_->apply ? s_->apply(ctx, a) : ok();
  }
  Result<drivers::DeviceState> CollectState(const Context&, const drivers::ManagedScope&) override {
    return drivers::DeviceState{};
  }
  Result<drivers::DriverResult> Commit(const Context& ctx) override {
    s_->note("Commit");
    // commitCtx is checked first, so with both hooks set only commitCtx runs.
    if (s_->commitCtx) return s_->commitCtx(ctx);
    return s_->commit ? s_->commit() : ok();
  }
  Status Connect(const Context& ctx, const drivers::Target& t,
                 const drivers::AuthProfile& a) override {
    s_->note("Connect");
    return s_->connect ? s_->connect(ctx, t, a) : Status{};
  }
  Result<drivers::DiffResult> DiffAgainstArtifact(const Context&, const client::Artifact& a,
                                                  const drivers::ManagedScope&) override {
    s_->note("DiffAgainstArtifact");
    return s_->diff ? s_->diff(a) : drivers::DiffResult{};
  }
  Status Disconnect(const Context& ctx) override {
    s_->note("Disconnect");
    // Always succeeds; the hook can only observe the context, not change the result.
    if (s_->disconnect) s_->disconnect(ctx);
    return {};
  }
  Result<std::vector<std::string>> GetAdvertisedPrefixes(const Context&,
                                                         const std::string& peer) override {
    return s_->advertised ? s_->advertised(peer) : std::vector<std::string>{};
  }
  Result<drivers::BGPNeighborDetail> GetNeighborDetail(const Context&,
                                                       const std::string& peer) override {
    // Without a hook the answer is an empty detail that only echoes the peer asked about.
    if (s_->detail) return s_->detail(peer);
    drivers::BGPNeighborDetail d;
    d.PeerIP = peer;
    return d;
  }
  Result<std::vector<std::string>> GetReceivedPrefixes(const Context& ctx,
                                                       const std::string& peer) override {
    return s_->received ? s_->received(ctx, peer) : std::vector<std::string>{};
  }
  Result<std::string> GetRunningConfig(const Context&, const drivers::ManagedScope&) override {
    return std::string();
  }
  Result<drivers::HealthResult> HealthCheck(const Context& ctx) override {
    return s_->health ? s_->health(ctx) : drivers::HealthResult{.Healthy = true};
  }
  Result<drivers::DiscoveredConfig> PullConfig(const Context&) override {
    s_->note("PullConfig");
    return s_->pull ? s_->pull() : drivers::DiscoveredConfig{};
  }
  Result<drivers::DriverResult> ResetSession(const Context& ctx, const std::string& peer,
                                             const std::string& mode) override {
    s_->note("ResetSession " + peer + " " + mode);
    return s_->reset ? s_->reset(ctx, peer, mode) : ok();
  }
  Result<drivers::DriverResult> Rollback(const Context& ctx) override {
    s_->note("Rollback");
    return s_->rollback ? s_->rollback(ctx) : ok();
  }
  Result<drivers::CapabilityResult> ValidateCapabilities(const Context&,
                                                         const client::Artifact& a) override {
    s_->note("ValidateCapabilities");
    return s_->caps ? s_->caps(a) : drivers::CapabilityResult{.Supported = true};
  }
  Result<drivers::DriverResult> ValidatePostDeploy(const Context&,
                                                   const client::Artifact&) override {
    s_->note("ValidatePostDeploy");
    return s_->validate ? s_->validate() : ok();
  }

 private:
  std::shared_ptr<Script> s_;
};

// A set of named latches: a driver call enters under a name and blocks until released.
class Latches {
 public:
  // Counts the call as running before waiting, and notify_all wakes any AwaitEntered waiter; a
  // name released earlier passes at once.
  void Enter(const std::string& name) {
    std::unique_lock<std::mutex> lk(mu_);
    entered_.push_back(name);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    // Released names stay in the set, so every later Enter under that name also passes without
    // blocking.
    cv_.wait(lk, [&] { return released_.contains(name); });
    // Decremented only after release, so Running counts calls still held; with "a" and "b" both
    // held, running_ and maxRunning_ are 2.
    --running_;
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    released_.insert(name);
    cv_.notify_all();
  }
  // Waits (bounded, for a broken build only) until n calls have entered.
  bool AwaitEntered(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kHangBound, [&] { return entered_.size() >= n; });
  }
  std::vector<std::string> Entered() {
    std::lock_guard<std::mutex> lk(mu_);
    return entered_;
  }
  int MaxRunning() {
    std::lock_guard<std::mutex> lk(mu_);
    return maxRunning_;
  }
  int Running() {
    std::lock_guard<std::mutex> lk(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entered_;
  std::set<std::string> released_;
  int running_ = 0;
  // Peak of running_ over the test, showing how many driver calls overlapped.
  int maxRunning_ = 0;
};

class WorkerFixture : public fakecore::FakeCoreFixture {
 protected:
  void SetUp() override {
    FakeCoreFixture::SetUp();
    // A fatal failure in the fake core's setup leaves no client to build a worker against.
    if (HasFatalFailure()) return;
    cfg_.AuthFile = ::testing::TempDir() + "/no-such-auth.yaml";
    cfg_.PollIntervalSeconds = 10;
    // Two Junos routers, r1 and r2, give tests a second router for concurrent jobs.
    reg_.Update({{"r1", "10.9.0.1", 830, "junos", ""}, {"r2", "10.9.0.2", 830, "junos", ""}});
    script_ = std::make_shared<Script>();
    MakeWorker();
  }
  void TearDown() override {
    // Cancels the root context before joining the loop thread, then waits for the worker's tasks;
    // the joinable check covers tests that never called StartLoop.
    cancel_();
    if (loop_.joinable()) loop_.join();
    if (worker_) worker_->WaitTasks();
  }

  // Runs the poll loop on a thread of its own until the test ends.
  void StartLoop() {
    loop_ = std::thread([this] { worker_->Run(ctx_); });
  }
  // Waits until the poll loop has begun its n-th wait for a tick and the fake clock holds
  // `sleepers` sleepers in all (the loop and any drain budget): the tick before is then over
  // and the wait's wake time is set, so the next Advance reaches it.
  bool AwaitLoopWaiting(size_t n, size_t sleepers) {
    // Uses the loop thread's id, so StartLoop must have run first; otherwise get_id names no
    // thread.
    return workerClock_.AwaitSleeps(loop_.get_id(), n) &&
           clock_.AwaitSleepers(sleepers, kHangBound);
  }

  void MakeWorker() {
    Options o;
    o.clock = &workerClock_;
    // The shared_ptr is copied here, so every driver this worker makes shares one Script and one
    // call log, and a later script_ replacement reaches only a worker made after it.
    o.driverFactory = [s = script_, this](
                          const std::string& platform) -> Result<std::unique_ptr<drivers::Driver>> {
      // "nope" is the one platform the factory refuses; any other platform is recorded in
      // platforms_ in order of request.
      if (platform == "nope") return base::Failf("unsupported platform: {}", platform);
      {
        std::lock_guard<std::mutex> lk(platformsMu_);
        platforms_.push_back(platform);
      }
      return std::unique_ptr<drivers::Driver>(new ScriptDriver(s));
    };
    // pool_ and maxWaiting_ are copied now, unlike runtime_ and env_, which the lambdas below read
    // at each call.
    o.pool = pool_;
    o.maxWaiting = maxWaiting_;
    o.stateDir = stateDir_.path();
    o.runtime = [this] { return runtime_; };
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Records the code and how many results were posted at that moment, so a test can check that
    // results reached the core before exit.
    o.exit = [this](int code) {
      std::lock_guard<std::mutex> lk(exitMu_);
      exitCodes_.push_back(code);
      resultsAtExit_ = Results().size();
    };
    worker_ = Worker::New(cfg_, reg_, client_, capture_.logger(), o);
    worker_->AgentVersion = "v1.2.3";
  }

  void Enqueue(const std::string& id, const std::string& router, const std::string& op,
               json payload = json::object(), const std::string& artifact = "") {
    core_->EnqueueJob({{"job_id", id},
                       {"router_id", router},
                       {"operation", op},
                       {"artifact_id", artifact},
                       {"payload", payload}});
  }

  // The job.result payloads posted so far, by job id.
  std::map<std::string, json> Results() {
    std::map<std::string, json> out;
    for (const auto& e : core_->Events()) {
      if (e.envelope.value("type", "") == "job.result") {
        // Keyed by job id, so a later result for the same job replaces an earlier one.
        out[e.envelope["payload"].value("job_id", "")] = e.envelope["payload"];
      }
    }
    return out;
  }
  // Polls of the job queue the core has answered or is answering.
  size_t Polls() {
    size_t n = 0;
    for (const auto& r : core_->Requests()) {
      // Counts only GETs of the job queue path, not other requests to the fake core.
      if (r.method == "GET" && r.path == "/api/v1/jobs") ++n;
    }
    return n;
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const auto& e : core_->Events()) out.push_back(e.envelope.value("type", ""));
    return out;
  }

  testutil::TempDir stateDir_;              // never the agent's real state directory
  std::string runtime_ = "systemd";         // what the worker takes the runtime to be
  std::map<std::string, std::string> env_;  // the worker's environment
  router::Registry reg_;
  base::ThreadPool* pool_ = nullptr;  // the process-wide pool unless a test sets one
  int maxWaiting_ = Options{}.maxWaiting;
  base::FakeClock clock_;
  // Declared after clock_ so it wraps an already built clock; the worker sleeps through this
  // wrapper while tests advance clock_.
  testutil::SleepCountingClock workerClock_{clock_};
  base::CapturedLog capture_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<Worker> worker_;
  std::mutex platformsMu_;
  std::vector<std::string> platforms_;
  std::mutex exitMu_;
  std::vector<int> exitCodes_;  // guarded by exitMu_
  size_t resultsAtExit_ = 0;    // guarded by exitMu_
  std::thread loop_;
  // root_ must stay declared before ctx_ and cancel_, which are references into it and would
  // otherwise bind an unbuilt pair.
  std::pair<Context, Context::CancelFunc> root_ = Context::WithCancel(Context::Background());
  Context& ctx_ = root_.first;
  Context::CancelFunc& cancel_ = root_.second;
};

}  // namespace nimbrook::jobworker::testing
