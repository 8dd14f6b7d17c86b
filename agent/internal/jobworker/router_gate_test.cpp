#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/jobworker/test_support.h"

namespace nimbrook::jobworker::testing {
namespace {

// Read-only jobs are prefix queries and exclusive ones session resets; both block in the
// driver on a latch named after their peer address.
class GateTest : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    script_->received = [this](const Context&, const std::string& peer) {
      latches_.Enter(peer);
      return std::vector<std::string>{};
    };
    script_->apply = [this](const Context&, const client::Artifact& a) {
      latches_.Enter(a.ID);
      return ok();
    };
    script_->reset = [this](const Context& ctx, const std::string& peer, const std::string&) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        deadlines_[peer] = ctx.Deadline();
        readersWhenWriterRan_ = latches_.Running();
        postedWhenWriterRan_ = Results().size();
      }
      latches_.Enter(peer);
      return ok();
    };
  }
  void Read(const std::string& id, const std::string& router, const std::string& peer) {
    Enqueue(id, router, "prefix_query", {{"peer_ip", peer}});
  }
  void Write(const std::string& id, const std::string& router, const std::string& peer) {
    Enqueue(id, router, "reset_session", {{"peer_ip", peer}});
  }
  void Tick(const Context& ctx) { ASSERT_TRUE(worker_->pollAndExecute(ctx)); }
  // A deploy whose apply blocks on the latch named after its artifact, id.
  void Deploy(const std::string& id, const std::string& router) {
    core_->PutArtifact(id, {{"id", id},
                            {"router_id", router},
                            {"platform", "junos"},
                            {"config_text", "set system host-name x"}});
    Enqueue(id, router, "deploy", json::object(), id);
  }

  Latches latches_;
  std::mutex mu_;
  std::map<std::string, std::optional<base::SteadyTime>> deadlines_;
  int readersWhenWriterRan_ = -1;
  size_t postedWhenWriterRan_ = 0;
};

TEST_F(GateTest, FourReadersShareARouterAndTheFifthWaitsForAFreeSlot) {
  for (int i = 1; i <= 5; ++i) Read("j" + std::to_string(i), "r1", "10.0.0." + std::to_string(i));
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(4));
  EXPECT_EQ(worker_->gateFor("r1")->RunningReaders(), 4);
  EXPECT_EQ(latches_.Entered().size(), 4u);

  std::string first = latches_.Entered()[0];
  latches_.Release(first);
  ASSERT_TRUE(latches_.AwaitEntered(5));
  for (int i = 1; i <= 5; ++i) latches_.Release("10.0.0." + std::to_string(i));
  worker_->WaitTasks();
  EXPECT_EQ(latches_.MaxRunning(), 4);
  EXPECT_EQ(Results().size(), 5u);
  EXPECT_EQ(worker_->gateFor("r1")->Running(), 0);
  EXPECT_EQ(worker_->gateFor("r1")->Waiting(), 0);
}

TEST_F(GateTest, AWaitingWriterWaitsForReadersAndKeepsLaterReadersOut) {
  Read("a", "r1", "10.0.0.1");
  Read("b", "r1", "10.0.0.2");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(2));

  Write("w", "r1", "10.0.0.9");
  Tick(ctx_);
  auto gate = worker_->gateFor("r1");
  ASSERT_TRUE(testutil::Eventually([&] { return gate->Waiting() == 1; }));

  Read("c", "r1", "10.0.0.3");
  Tick(ctx_);
  // The later reader waits behind the writer, though the router has room for readers.
  ASSERT_TRUE(testutil::Eventually([&] { return gate->Waiting() == 2; }));
  EXPECT_EQ(gate->RunningReaders(), 2);

  latches_.Release("10.0.0.1");
  latches_.Release("10.0.0.2");
  ASSERT_TRUE(latches_.AwaitEntered(3));
  EXPECT_EQ(latches_.Entered()[2], "10.0.0.9") << "the writer goes before the later reader";
  latches_.Release("10.0.0.9");
  ASSERT_TRUE(latches_.AwaitEntered(4));
  EXPECT_EQ(latches_.Entered()[3], "10.0.0.3");
  latches_.Release("10.0.0.3");
  worker_->WaitTasks();
  EXPECT_EQ(readersWhenWriterRan_, 0);
  EXPECT_EQ(postedWhenWriterRan_, 2u) << "readers post their results before releasing the gate";
  EXPECT_EQ(Results().size(), 4u);
}

TEST_F(GateTest, AJobOnAnotherRouterNeverWaits) {
  Write("w1", "r1", "10.0.0.9");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(1));

  for (auto [id, router, exclusive] : {std::tuple{"w2", "r2", true}, {"q2", "r2", false}}) {
    SCOPED_TRACE(id);
    std::string peer = exclusive ? "10.0.1.9" : "10.0.1.1";
    exclusive ? Write(id, router, peer) : Read(id, router, peer);
    Tick(ctx_);
    latches_.Release(peer);
    ASSERT_TRUE(testutil::Eventually([&] { return Results().contains(id); }));
  }
  EXPECT_FALSE(Results().contains("w1")) << "r1 is still held";
  latches_.Release("10.0.0.9");
  worker_->WaitTasks();
  EXPECT_TRUE(Results().contains("w1"));
}

// The tick's context ends only with the agent: a reader still waiting then gives up its place
// and says the agent stopped before it ran.
TEST_F(GateTest, AReaderWaitingForASlotAtAStopGivesUpItsPlaceAndSaysSo) {
  for (int i = 1; i <= 4; ++i) Read("j" + std::to_string(i), "r1", "10.0.0." + std::to_string(i));
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(4));

  auto [late, cancelLate] = Context::WithCancel(ctx_);
  Read("late", "r1", "10.0.0.5");
  Tick(late);
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->InFlight() == 5; }));
  cancelLate();
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->InFlight() == 4; }));

  for (int i = 1; i <= 4; ++i) latches_.Release("10.0.0." + std::to_string(i));
  worker_->WaitTasks();
  auto results = Results();
  EXPECT_EQ(results.size(), 5u);
  ASSERT_TRUE(results.contains("late"));
  EXPECT_EQ(results["late"]["status"], "failed");
  EXPECT_EQ(results["late"]["error"],
            "agent stopped before the job ran; nothing was sent to the router");
  EXPECT_EQ(latches_.Entered().size(), 4u);
  EXPECT_TRUE(capture_.find("submitting job result").empty());
  EXPECT_EQ(worker_->gateFor("r1")->Running(), 0);
  EXPECT_EQ(worker_->gateFor("r1")->Waiting(), 0);
}

TEST_F(GateTest, TheTimeOutStartsOnceTheGateIsHeld) {
  Write("first", "r1", "10.0.0.1");
  Write("second", "r1", "10.0.0.2");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(1));
  std::string held = latches_.Entered()[0];
  std::string waiting = held == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1";
  auto released = std::chrono::steady_clock::now();
  latches_.Release(held);
  ASSERT_TRUE(latches_.AwaitEntered(2));
  latches_.Release(waiting);
  worker_->WaitTasks();
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_TRUE(deadlines_[waiting].has_value());
  EXPECT_GE(*deadlines_[waiting], released + std::chrono::seconds(30));
  EXPECT_LE(*deadlines_[waiting], std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// Starts no task until told, then the latest first: a job's task may start well after the job
// was received, and after the tasks of jobs received later. The request numbered refuse (in
// the order made, from 0) fails as a thread limit would.
class HeldStarter {
 public:
  explicit HeldStarter(int refuse = -1) : refuse_(refuse) {}
  ~HeldStarter() { StartLatestFirst(); }
  // Held until StartLatestFirst; a job's task is asked for once its turn comes, so later ones
  // start at once.
  Status Start(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(mu_);
    if (requests_++ == refuse_) return base::Fail(base::Error("Resource temporarily unavailable"));
    if (letGo_) {
      lk.unlock();
      return base::StartThread(std::move(fn));
    }
    held_.push_back(std::move(fn));
    return {};
  }
  void StartLatestFirst() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lk(mu_);
      held.swap(held_);
      letGo_ = true;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) ASSERT_TRUE(base::StartThread(*it));
  }

 private:
  std::mutex mu_;
  int refuse_;
  int requests_ = 0;                         // guarded by mu_
  bool letGo_ = false;                       // guarded by mu_
  std::vector<std::function<void()>> held_;  // guarded by mu_
};

// Jobs for one router, received in a row's order, start in that order: "D<n>" deploys (they
// change the router), "Q<n>" prefix queries (read-only). Every task starts only after the last
// job was received, the latest first. After each step the router runs exactly the jobs named,
// and the line holds the number waiting.
TEST_F(GateTest, JobsStartInTheOrderReceivedAndAdjacentReadersShare) {
  struct Step {
    std::vector<std::string> release;  // jobs let finish first
    std::string stop;                  // a waiting job whose context then ends
    std::set<std::string> running;
    int waiting;
  };
  struct Row {
    const char* name;
    std::vector<std::string> jobs;
    int unstarted;  // index of the job whose task could not start, or -1
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"deploys only",
       {"D0", "D1", "D2", "D3", "D4", "D5", "D6"},
       -1,
       {{{}, "", {"D0"}, 6},
        {{"D0"}, "", {"D1"}, 5},
        {{"D1"}, "", {"D2"}, 4},
        {{"D2"}, "", {"D3"}, 3},
        {{"D3"}, "", {"D4"}, 2},
        {{"D4"}, "", {"D5"}, 1},
        {{"D5"}, "", {"D6"}, 0},
        {{"D6"}, "", {}, 0}}},
      {"deploy, query, deploy",
       {"D0", "Q1", "D2"},
       -1,
       {{{}, "", {"D0"}, 2},
        {{"D0"}, "", {"Q1"}, 1},
        {{"Q1"}, "", {"D2"}, 0},
        {{"D2"}, "", {}, 0}}},
      {"query, deploy, query",
       {"Q0", "D1", "Q2"},
       -1,
       {{{}, "", {"Q0"}, 2},
        {{"Q0"}, "", {"D1"}, 1},
        {{"D1"}, "", {"Q2"}, 0},
        {{"Q2"}, "", {}, 0}}},
      {"adjacent queries share, four at most",
       {"Q0", "Q1", "Q2", "Q3", "Q4", "D5", "Q6"},
       -1,
       {{{}, "", {"Q0", "Q1", "Q2", "Q3"}, 3},
        {{"Q0"}, "", {"Q1", "Q2", "Q3", "Q4"}, 2},
        {{"Q1", "Q2", "Q3"}, "", {"Q4"}, 2},
        {{"Q4"}, "", {"D5"}, 1},
        {{"D5"}, "", {"Q6"}, 0},
        {{"Q6"}, "", {}, 0}}},
      // A task is asked for at the job's turn: D1's, refused, when D0 has ended.
      {"a task that could not start gives up its place",
       {"D0", "D1", "D2"},
       1,
       {{{}, "", {"D0"}, 2}, {{"D0"}, "", {"D2"}, 0}, {{"D2"}, "", {}, 0}}},
      {"a waiting query at a stop gives up its place",
       {"D0", "Q1", "D2"},
       -1,
       {{{}, "", {"D0"}, 2}, {{}, "Q1", {"D0"}, 1}, {{"D0"}, "", {"D2"}, 0}, {{"D2"}, "", {}, 0}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ids, artifacts and latch names of their own in every row.
    const int r = n++;
    const std::string router = fmt::format("line{}", r);
    reg_.Update({{router, "10.9.0.1", 830, "junos", ""}});
    auto jobID = [&](const std::string& id) { return fmt::format("{}-{}", router, id); };
    HeldStarter starter(row.unstarted);
    base::ThreadPool pool([&starter](std::function<void()> fn) { return starter.Start(fn); });
    pool_ = &pool;
    MakeWorker();
    // Each job gets a context of its own: a stop ends one waiting job.
    std::map<std::string, Context::CancelFunc> stops;
    std::map<std::string, std::string> latchOf;
    for (size_t i = 0; i < row.jobs.size(); ++i) {
      const std::string& id = row.jobs[i];
      auto [jctx, stop] = Context::WithCancel(ctx_);
      stops[id] = stop;
      if (id[0] == 'D') {
        Deploy(jobID(id), router);
        latchOf[id] = jobID(id);
      } else {
        latchOf[id] = fmt::format("10.{}.0.{}", r, i + 1);
        Read(jobID(id), router, latchOf[id]);
      }
      Tick(jctx);
    }
    // However a row ends, its jobs end too.
    struct releaseAll {
      Latches& latches;
      const std::map<std::string, std::string>& names;
      ~releaseAll() {
        for (const auto& [id, latch] : names) latches.Release(latch);
      }
    } guard{latches_, latchOf};
    starter.StartLatestFirst();

    auto gate = worker_->gateFor(router);
    std::set<std::string> released;
    std::vector<std::set<std::string>> waves;  // the jobs each step started
    std::set<std::string> before;
    for (const Step& step : row.steps) {
      for (const auto& id : step.release) {
        latches_.Release(latchOf[id]);
        released.insert(id);
      }
      if (!step.stop.empty()) stops[step.stop]();
      auto runningNow = [&] {
        std::set<std::string> out;
        for (const auto& e : latches_.Entered()) {
          for (const auto& [id, latch] : latchOf) {
            if (latch == e && !released.contains(id)) out.insert(id);
          }
        }
        return out;
      };
      ASSERT_TRUE(testutil::Eventually([&] {
        return runningNow() == step.running && gate->Waiting() == step.waiting &&
               gate->Running() == static_cast<int>(step.running.size());
      })) << "running "
          << fmt::format("{}", fmt::join(runningNow(), ",")) << ", waiting " << gate->Waiting();
      std::set<std::string> started;
      for (const auto& id : step.running) {
        if (!before.contains(id)) started.insert(id);
      }
      waves.push_back(started);
      before = step.running;
    }
    worker_->WaitTasks();

    // Work began wave by wave: nothing of a later wave before the whole of an earlier one.
    std::vector<std::string> order;
    for (const auto& e : latches_.Entered()) {
      for (const auto& [id, latch] : latchOf) {
        if (latch == e) order.push_back(id);
      }
    }
    size_t at = 0;
    for (const auto& wave : waves) {
      std::set<std::string> got(order.begin() + static_cast<long>(at),
                                order.begin() + static_cast<long>(at + wave.size()));
      EXPECT_EQ(got, wave) << fmt::format("{}", fmt::join(order, ","));
      at += wave.size();
    }
    EXPECT_EQ(at, order.size());

    auto results = Results();
    for (size_t i = 0; i < row.jobs.size(); ++i) {
      const std::string id = jobID(row.jobs[i]);
      bool stopped = false;
      for (const Step& step : row.steps) stopped = stopped || step.stop == row.jobs[i];
      if (stopped) {
        EXPECT_EQ(results[id]["error"],
                  "agent stopped before the job ran; nothing was sent to the router")
            << id << results[id].dump();
      } else if (static_cast<int>(i) == row.unstarted) {
        EXPECT_EQ(results[id]["error"], "could not start job: Resource temporarily unavailable");
      } else {
        EXPECT_EQ(results[id]["status"], "success") << id << results[id].dump();
      }
    }
    pool_ = nullptr;
    MakeWorker();
  }
}

// The time-out starts once the router is held; a job kept waiting past it says so in its log,
// and nothing else about it changes.
TEST_F(GateTest, AJobHeldPastItsTimeOutSaysSoInItsLog) {
  Deploy("D0", "r1");
  Read("Q1", "r1", "10.0.0.1");
  Deploy("D2", "r1");
  Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(1));
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->gateFor("r1")->Waiting() == 2; }));
  clock_.Advance(std::chrono::seconds(61) + std::chrono::milliseconds(250));
  latches_.Release("D0");
  latches_.Release("10.0.0.1");
  latches_.Release("D2");
  worker_->WaitTasks();
  auto results = Results();
  const json& q = results["Q1"];
  EXPECT_EQ(q["status"], "success");
  EXPECT_FALSE(q.contains("error"));
  ASSERT_FALSE(q["logs"].empty());
  EXPECT_EQ(q["logs"][0], "Waited 1m1.25s for earlier jobs on router r1");
  EXPECT_EQ(q["logs"].size(), 3u) << q.dump();
  auto logged = capture_.find("Waited 1m1.25s for earlier jobs on router r1");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["job_id"], "Q1");
  for (const char* id : {"D0", "D2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(results[id]["status"], "success");
    // D2 waited as long, but far less than a deploy's time-out.
    EXPECT_EQ(results[id]["logs"][0], "Downloading artifact " + std::string(id));
  }
}

// A pool that starts at most `limit` threads in all: more than that and the test's jobs would
// need a thread each while they wait.
struct CountedStarter {
  explicit CountedStarter(int limit) : limit(limit) {}
  Status Start(std::function<void()> fn) {
    if (started.fetch_add(1) >= limit) {
      return base::Fail(base::Error::FromErrno(EAGAIN, "starting a thread"));
    }
    return base::StartThread(std::move(fn));
  }
  const int limit;
  std::atomic<int> started{0};
};

// Jobs waiting for a blocked router hold no thread; past 64 waiting read-only jobs a query is
// answered at once as "router busy", while a deploy, counted apart, still takes its place.
TEST_F(GateTest, WaitingJobsHoldNoThreadAndABusyRouterStillTakesADeploy) {
  auto starter = std::make_shared<CountedStarter>(16);
  auto pool = std::make_unique<base::ThreadPool>(
      [starter](std::function<void()> fn) { return starter->Start(std::move(fn)); });
  pool_ = pool.get();
  MakeWorker();
  constexpr int kReads = 4 + kMaxWaitingPerRouter + 1;  // 4 run, 64 wait, one more
  std::vector<std::string> peers;
  for (int i = 1; i <= kReads; ++i) {
    peers.push_back(fmt::format("10.0.{}.{}", i / 200, i % 200 + 1));
    Read(fmt::format("q{}", i), "r1", peers.back());
  }
  Deploy("dep", "r1");
  struct releaseAll {
    Latches& latches;
    const std::vector<std::string>& names;
    ~releaseAll() {
      for (const auto& n : names) latches.Release(n);
      latches.Release("dep");
    }
  } guard{latches_, peers};
  for (int i = 0; i < (kReads + 1 + 19) / 20; ++i) Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(4));
  const std::string last = fmt::format("q{}", kReads);
  ASSERT_TRUE(testutil::Eventually([&] { return Results().contains(last); }));
  auto results = Results();
  EXPECT_EQ(results[last]["status"], "failed");
  EXPECT_EQ(results[last]["error"],
            "router busy: 64 jobs are waiting for it; the core may send it again later");
  EXPECT_EQ(results.size(), 1u) << "nothing else was answered";
  auto gate = worker_->gateFor("r1");
  EXPECT_EQ(gate->WaitingOf(true), kMaxWaitingPerRouter);
  EXPECT_EQ(gate->WaitingOf(false), 1) << "the deploy waits, counted apart from the reads";
  EXPECT_TRUE(capture_.find("could not start job").empty());
  for (const auto& p : peers) latches_.Release(p);
  latches_.Release("dep");
  worker_->WaitTasks();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == kReads + 1u; }));
  results = Results();
  for (int i = 1; i < kReads; ++i) {
    EXPECT_EQ(results[fmt::format("q{}", i)]["status"], "success") << i;
  }
  EXPECT_EQ(results["dep"]["status"], "success") << results["dep"].dump();
  EXPECT_LE(starter->started.load(), starter->limit);
  pool_ = nullptr;
  MakeWorker();
}

// The agent's bound on all waiting jobs (1,024 in the agent, 100 here, so that the test stays
// quick): reads waiting behind deploys on three routers, none past its own router's 64. A
// further read that would wait is refused as the agent's shortage; one its router can start
// now, and a deploy (counted apart), are not.
TEST_F(GateTest, WaitingJobsAreBoundedAcrossTheAgent) {
  EXPECT_EQ(Options{}.maxWaiting, 1024);
  constexpr int kBound = 100, kRouters = 3, kEach = 40, kLast = kBound - (kRouters - 1) * kEach;
  static_assert(kLast > 0 && kLast <= kMaxWaitingPerRouter && kEach < kMaxWaitingPerRouter);
  maxWaiting_ = kBound;
  std::vector<router::RouterEntry> routers;
  for (int r = 1; r <= kRouters; ++r) {
    routers.push_back({fmt::format("r{}", r), fmt::format("10.9.0.{}", r), 830, "junos", ""});
  }
  routers.push_back({"r99", "10.9.0.99", 830, "junos", ""});
  reg_.Update(std::move(routers));
  MakeWorker();
  const std::string peer = "10.9.9.9";
  latches_.Release(peer);  // a read that runs answers at once
  std::vector<std::string> deploys;
  struct releaseAll {
    Latches& latches;
    const std::vector<std::string>& names;
    ~releaseAll() {
      for (const auto& n : names) latches.Release(n);
    }
  } guard{latches_, deploys};
  for (int r = 1; r <= kRouters; ++r) {
    deploys.push_back(fmt::format("dep{}", r));
    Deploy(deploys.back(), fmt::format("r{}", r));
    for (int i = 0; i < (r == kRouters ? kLast : kEach); ++i) {
      Read(fmt::format("q{}-{}", r, i), fmt::format("r{}", r), peer);
    }
  }
  const int queued = kRouters + kBound;
  for (int i = 0; i < (queued + 19) / 20; ++i) Tick(ctx_);
  ASSERT_TRUE(latches_.AwaitEntered(kRouters));
  ASSERT_TRUE(testutil::Eventually([&] {
    int waiting = 0;
    for (int r = 1; r <= kRouters; ++r) {
      waiting += worker_->gateFor(fmt::format("r{}", r))->Waiting();
    }
    return waiting == kBound;
  }));
  EXPECT_TRUE(Results().empty());

  Read("over", "r1", peer);   // would wait: refused
  Read("idle", "r99", peer);  // its router is free: runs
  Deploy("dep-more", "r2");   // changing jobs are counted apart: waits
  Tick(ctx_);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return Results().contains("over") && Results().contains("idle"); }));
  auto results = Results();
  EXPECT_EQ(results["over"]["status"], "failed");
  EXPECT_EQ(results["over"]["error"],
            "agent busy: 100 jobs are waiting for their routers; the core may send it again "
            "later");
  EXPECT_EQ(results["idle"]["status"], "success") << results["idle"].dump();
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(worker_->gateFor("r2")->WaitingOf(false), 1);

  deploys.push_back("dep-more");
  for (const auto& d : deploys) latches_.Release(d);
  worker_->WaitTasks();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == queued + 3u; }));
  for (const auto& [id, r] : Results()) {
    if (id != "over") {
      EXPECT_EQ(r["status"], "success") << id;
    }
  }
  EXPECT_TRUE(capture_.find("could not start job").empty());
}

}  // namespace
}  // namespace nimbrook::jobworker::testing
