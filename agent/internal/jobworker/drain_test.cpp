// The stop of the job worker: the drain, its cut, and the job records a later start posts.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/jobworker/test_support.h"

namespace nimbrook::jobworker::testing {
namespace {

using namespace std::chrono_literals;
using httpsserver::Response;

// A router answer held back until the test lets it go, or the caller's context ends.
class Hold {
 public:
  // True when released; false when ctx ended first.
  bool Wait(const Context& ctx) {
    auto watch = ctx.AfterFunc([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    const bool released = released_;
    lk.unlock();
    watch.Stop();
    return released;
  }
  bool AwaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHangBound, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

Result<drivers::DriverResult> staged() {
  auto r = ok();
  r.NeedsConfirm = true;
  return r;
}

Result<drivers::DriverResult> heldOr(Hold& h, const Context& ctx,
                                     Result<drivers::DriverResult> answer) {
  if (!h.Wait(ctx)) return base::Fail(*ctx.Err());
  return answer;
}

class DrainTest : public WorkerFixture {
 protected:
  void SetUp() override {
    root_ = Context::WithCancel(Context::Background());
    cut_ = Context::WithCancel(Context::Background());
    hold_ = std::make_unique<Hold>();
    WorkerFixture::SetUp();
    if (HasFatalFailure()) return;
    reg_.Update({{"r1", "127.0.0.1", 830, "junos", ""},
                 {"r2", "127.0.0.1", 831, "junos", ""},
                 {"mt", "127.0.0.1", 8728, "mikrotik", ""}});
    core_->PutArtifact("a1", {{"id", "a1"},
                              {"router_id", "r1"},
                              {"platform", "junos"},
                              {"config_text", "set policy-options secret-artifact-line"}});
    script_->restorePoint = "rollback 1 on the router";
  }
  void StartDraining() {
    loop_ = std::thread([this] { worker_->Run(ctx_, cut_.first); });
  }
  void TearDown() override {
    if (hold_) hold_->Release();
    cut_.second();
    cancel_();
    WorkerFixture::TearDown();
  }
  // One tick that hands out what is queued.
  void Tick() {
    ASSERT_TRUE(AwaitLoopWaiting(1, 1));
    clock_.Advance(10s);
  }
  std::vector<std::string> RecordFiles() {
    std::vector<std::string> out;
    const std::string dir = stateDir_.path() + "/" + kJobRecordDir;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().string());
    }
    return out;
  }
  json ResultOf(const std::string& id) {
    EXPECT_TRUE(testutil::Eventually([&] { return Results().contains(id); })) << id;
    return Results()[id];
  }
  bool RunReturned() {
    return testutil::Eventually([&] { return !capture_.find("job worker stopping").empty(); }) &&
           testutil::Eventually([&] { return worker_->InFlight() == 0; });
  }

  std::pair<Context, Context::CancelFunc> cut_ = Context::WithCancel(Context::Background());
  std::unique_ptr<Hold> hold_;
};

// Where a job may be when the stop comes, with a fake that holds its answer there.
struct phaseCase {
  const char* name;
  const char* op;      // the job's operation
  const char* router;  // the job's router
  const char* step;    // the step a cut names; empty: the job never writes
  std::function<void(Script&, Hold&)> arm;
};

std::vector<phaseCase> phases() {
  return {
      {"apply", "deploy", "r1", "apply",
       [](Script& s, Hold& h) {
         s.apply = [&h](const Context& ctx, const client::Artifact&) {
           return heldOr(h, ctx, staged());
         };
       }},
      {"commit", "deploy", "r1", "commit",
       [](Script& s, Hold& h) {
         s.apply = [](const Context&, const client::Artifact&) { return staged(); };
         s.commitCtx = [&h](const Context& ctx) { return heldOr(h, ctx, ok()); };
       }},
      {"restore", "deploy", "r1", "rollback",
       [](Script& s, Hold& h) {
         s.apply = [](const Context&, const client::Artifact&) { return staged(); };
         s.validate = [] {
           drivers::DriverResult r;
           r.Status = "failed";
           r.Errors = {"peer 127.0.0.9 not established"};
           return Result<drivers::DriverResult>(r);
         };
         s.rollback = [&h](const Context& ctx) { return heldOr(h, ctx, ok()); };
       }},
      {"MikroTik session reset", "reset_session", "mt", "session reset",
       [](Script& s, Hold& h) {
         s.reset = [&h](const Context& ctx, const std::string&, const std::string&) {
           return heldOr(h, ctx, ok());
         };
       }},
      {"a query reading", "prefix_query", "r1", "",
       [](Script& s, Hold& h) {
         s.received = [&h](const Context& ctx,
                           const std::string&) -> Result<std::vector<std::string>> {
           if (!h.Wait(ctx)) return base::Fail(*ctx.Err());
           return std::vector<std::string>{"10.0.0.0/8"};
         };
       }},
  };
}

void enqueuePhase(fakecore::FakeCore& core, const phaseCase& c, const std::string& id) {
  json payload = json::object();
  if (std::string(c.op) != "deploy") payload = {{"peer_ip", "127.0.0.9"}, {"mode", "hard"}};
  core.EnqueueJob({{"job_id", id},
                   {"router_id", c.router},
                   {"operation", c.op},
                   {"artifact_id", std::string(c.op) == "deploy" ? "a1" : ""},
                   {"payload", payload}});
}

// A stop drains: a job changing its router ends on its own and its own result is posted; a job
// only waiting for its router's turn, or only reading, ends at once and says the agent stopped.
TEST_F(DrainTest, AStopLetsAWritingJobEndAndEndsTheRestAtOnce) {
  for (const auto& c : phases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arm(*script_, *hold_);
    enqueuePhase(*core_, c, "held");
    // Behind it on the same router: waits for its turn.
    Enqueue("behind", c.router, "deploy", json::object(), "a1");
    StartDraining();
    Tick();
    ASSERT_TRUE(hold_->AwaitEntered());
    // Both handed out before the stop, and the tick over.
    ASSERT_TRUE(AwaitLoopWaiting(2, 1));
    const bool writes = c.step[0] != '\0';
    if (writes) {
      ASSERT_EQ(RecordFiles().size(), 1u) << "a record exists while the job changes its router";
    }
    // The log is kept across the cases: only this stop's lines count.
    constexpr char kWaiting[] = "stop: waiting for jobs that are changing their routers";
    const size_t waitedBefore = capture_.find(kWaiting).size();
    cancel_();  // the first signal
    json behind = ResultOf("behind");
    EXPECT_EQ(behind["status"], "failed");
    EXPECT_EQ(behind["error"], "agent stopped before the job ran; nothing was sent to the router");
    const size_t polls = Polls();
    if (!writes) {
      json held = ResultOf("held");
      EXPECT_EQ(held["status"], "failed");
      EXPECT_EQ(held["error"],
                "agent stopped while the job read from the router; nothing was changed");
      ASSERT_TRUE(RunReturned());
      continue;
    }
    // Still running under its own context; the stop waits for it alone, not for the job behind.
    EXPECT_FALSE(Results().contains("held"));
    ASSERT_TRUE(
        testutil::Eventually([&] { return capture_.find(kWaiting).size() == waitedBefore + 1; }));
    EXPECT_EQ(capture_.find(kWaiting).back()["jobs"], 1) << capture_.find(kWaiting).back().dump();
    hold_->Release();
    json held = ResultOf("held");
    if (std::string(c.step) == "rollback") {
      EXPECT_EQ(held["status"], "failed");
      EXPECT_EQ(held["validation_results"]["rolled_back"], true) << held.dump();
    } else {
      EXPECT_EQ(held["status"], "success") << held.dump();
    }
    ASSERT_TRUE(RunReturned());
    loop_.join();
    EXPECT_EQ(Polls(), polls) << "nothing is polled after the signal";
    EXPECT_TRUE(RecordFiles().empty()) << "the record goes once the core has the result";
  }
}

// A stop that comes once the job's changes have ended (it is disconnecting) keeps the job's
// own outcome, and says that the agent stopped: never that nothing was sent.
TEST_F(DrainTest, AStopWhileDisconnectingKeepsTheJobsOwnOutcome) {
  struct Case {
    const char* name;
    const char* op;
    const char* router;
    std::function<void(Script&)> arm;
    const char* wantStatus;
    const char* wantErrorStart;  // empty: no error
  };
  const Case cases[] = {
      {"a committed deploy", "deploy", "r1",
       [](Script& s) {
         s.apply = [](const Context&, const client::Artifact&) { return staged(); };
       },
       "success", ""},
      {"a deploy rolled back", "deploy", "r1",
       [](Script& s) {
         s.apply = [](const Context&, const client::Artifact&) { return staged(); };
         s.validate = [] {
           drivers::DriverResult r;
           r.Status = "failed";
           r.Errors = {"peer 127.0.0.9 not established"};
           return Result<drivers::DriverResult>(r);
         };
       },
       "failed", "post-deploy validation failed"},
      {"a reset that may have been carried out", "reset_session", "mt",
       [](Script& s) {
         s.reset = [](const Context&, const std::string&,
                      const std::string&) -> Result<drivers::DriverResult> {
           return base::Failf("the reset may have been carried out; no answer after it");
         };
       },
       "failed", "the reset may have been carried out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arm(*script_);
    script_->disconnect = [this](const Context& ctx) { (void)hold_->Wait(ctx); };
    enqueuePhase(*core_, phaseCase{c.name, c.op, c.router, "x", nullptr}, "held");
    StartDraining();
    Tick();
    ASSERT_TRUE(hold_->AwaitEntered()) << "the job is disconnecting";
    cancel_();
    json held = ResultOf("held");
    EXPECT_EQ(held["status"], c.wantStatus) << held.dump();
    const std::string err = held.value("error", "");
    EXPECT_TRUE(err.starts_with(c.wantErrorStart)) << err;
    EXPECT_EQ(err.find("nothing was sent"), std::string::npos) << err;
    auto lines = held["logs"].get<std::vector<std::string>>();
    EXPECT_EQ(lines.back(),
              "WARN: agent stopped after the job had changed the router; the outcome above is the "
              "job's own");
    if (std::string(c.wantStatus) == "failed") {
      EXPECT_TRUE(err.ends_with("; agent stopped after the job had changed the router")) << err;
    }
    ASSERT_TRUE(RunReturned());
  }
}

// The drain ends at a second signal or at its bound: the cut job's result names the step, says
// what the router may hold and where the restore point is, and is posted all the same.
TEST_F(DrainTest, ASecondSignalOrTheBoundCutsTheDrain) {
  for (const auto& c : phases()) {
    if (c.step[0] == '\0') continue;
    for (bool bySignal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bySignal ? " / second signal" : " / bound"));
      TearDown();
      SetUp();
      c.arm(*script_, *hold_);
      enqueuePhase(*core_, c, "held");
      StartDraining();
      Tick();
      ASSERT_TRUE(hold_->AwaitEntered());
      cancel_();
      ASSERT_TRUE(testutil::Eventually([&] {
        return !capture_.find("stop: waiting for jobs that are changing their routers").empty();
      }));
      if (bySignal) {
        cut_.second();
      } else {
        // The drain's timer is not the clock's only sleeper (the loop's ticker may not have
        // left yet): step the clock by the bound until the timer has fired.
        ASSERT_TRUE(testutil::Eventually([&] {
          if (Results().contains("held")) return true;
          clock_.Advance(kDrainBound);
          return false;
        }));
      }
      json held = ResultOf("held");
      EXPECT_EQ(held["status"], "failed");
      const std::string err = held["error"];
      const std::string why = bySignal ? "a second signal" : "the stop's 20s bound passed";
      EXPECT_TRUE(err.starts_with(
          fmt::format("agent stopped: {} was cut ({}) before it ended; ", c.step, why)))
          << err;
      if (std::string(c.op) == "deploy") {
        EXPECT_NE(err.find("the router may hold part of the artifact; restore point: rollback 1 "
                           "on the router"),
                  std::string::npos)
            << err;
      } else {
        EXPECT_NE(err.find("the session reset may have been carried out"), std::string::npos)
            << err;
      }
      ASSERT_TRUE(RunReturned());
      loop_.join();
      EXPECT_TRUE(RecordFiles().empty());
    }
  }
}

// A late rollback, after the job's own time-out, hangs from the job's life: the drain's cut
// reaches it, where a fresh context of the process would have kept the stop waiting.
TEST_F(DrainTest, ALateRollbackIsCutWithTheDrain) {
  script_->apply = [](const Context&, const client::Artifact&) { return staged(); };
  auto [jobCtx, endJob] = Context::WithCancel(Context::Background());
  script_->validate = [endJob = endJob] {
    endJob();  // the job's own time-out ends during the validation
    drivers::DriverResult r;
    r.Status = "failed";
    return Result<drivers::DriverResult>(r);
  };
  Context lateRollback = Context::Background();
  std::mutex mu;
  script_->rollback = [&](const Context& ctx) {
    {
      std::lock_guard lk(mu);
      lateRollback = ctx;
    }
    return heldOr(*hold_, ctx, ok());
  };
  auto [life, cutLife] = Context::WithCancel(Context::Background());
  auto [root, unusedCancel] = Context::WithLifeline(life, life);
  Job job;
  job.JobID = "late";
  job.RouterID = "r1";
  job.Operation = "deploy";
  job.ArtifactID = "a1";
  std::thread run([&, jctx = jobCtx, r = root] { (void)worker_->executeDeploy(jctx, job, r); });
  ASSERT_TRUE(hold_->AwaitEntered());
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(lateRollback.Done());
  }
  cutLife();
  run.join();
  std::lock_guard lk(mu);
  EXPECT_TRUE(lateRollback.Done());
  unusedCancel();
}

// What a record holds: names, times and the restore point; never artifact text, a payload value
// or a credential; private modes.
TEST_F(DrainTest, TheRecordNamesTheJobAndTheRestorePointOnly) {
  script_->apply = [this](const Context& ctx, const client::Artifact&) {
    return heldOr(*hold_, ctx, staged());
  };
  Enqueue("rec", "r1", "deploy", {{"peer_ip", "127.0.0.77"}}, "a1");
  StartDraining();
  Tick();
  ASSERT_TRUE(hold_->AwaitEntered());
  auto files = RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  auto text = base::ReadFile(files[0]);
  ASSERT_TRUE(text);
  auto rec = DecodeJobRecord(*text);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->AgentID, "agent-1");
  EXPECT_EQ(rec->JobID, "rec");
  EXPECT_EQ(rec->RouterID, "r1");
  EXPECT_EQ(rec->Operation, "deploy");
  EXPECT_EQ(rec->RestorePoint, "rollback 1 on the router");
  EXPECT_EQ(rec->StartedAt, clock_.Now());
  EXPECT_FALSE(rec->Status);
  for (const char* secret : {"secret-artifact-line", "127.0.0.77", "tok"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((stateDir_.path() + "/" + kJobRecordDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A record that cannot be written costs the job nothing but a warning in its log.
TEST_F(DrainTest, AnUnwritableRecordIsAWarningAndTheJobGoesOn) {
  std::ofstream(stateDir_.path() + "/" + kJobRecordDir) << "a file where the directory goes";
  Enqueue("nowrite", "r1", "deploy", json::object(), "a1");
  StartDraining();
  Tick();
  json r = ResultOf("nowrite");
  EXPECT_EQ(r["status"], "success");
  bool warned = false;
  for (const auto& l : r["logs"]) {
    warned = warned || l.get<std::string>().starts_with("WARN: could not write the job record");
  }
  EXPECT_TRUE(warned) << r.dump();
}

class JobRecordStartTest : public DrainTest {
 protected:
  std::string Put(const JobRecord& r) {
    JobRecords recs(stateDir_.path());
    EXPECT_TRUE(recs.Write(r));
    return recs.PathFor(r.RouterID, r.JobID);
  }
  JobRecord Rec(std::string id) {
    return JobRecord{.AgentID = "agent-1",
                     .JobID = std::move(id),
                     .RouterID = "r1",
                     .Operation = "deploy",
                     .StartedAt = clock_.Now() - 1h,
                     .RestorePoint = "the router's file ~/.nimbrook/b.conf"};
  }
  // Runs the loop until it has begun to wait for its first tick: the records went out before.
  void StartAndSettle() {
    StartDraining();
    ASSERT_TRUE(AwaitLoopWaiting(1, 1));
  }
};

// SIGKILL in the middle of an apply leaves a record without a result; a kill between the post
// and the record's removal leaves one with the result. The next start posts each once, before
// its first poll, and never restores on its own.
TEST_F(JobRecordStartTest, TheNextStartPostsEachRecordOnce) {
  const std::string cutPath = Put(Rec("cut"));
  JobRecord posted = Rec("posted");
  posted.Status = "success";
  Put(posted);
  JobRecord failed = Rec("failed-one");
  failed.Status = "failed";
  failed.Error = "apply failed: refused";
  Put(failed);
  StartAndSettle();
  EXPECT_EQ(Polls(), 0u);
  json cut = ResultOf("cut");
  EXPECT_EQ(cut["status"], "failed");
  const std::string err = cut["error"];
  EXPECT_TRUE(err.starts_with("agent stopped during this job (it began changing the router at " +
                              base::FormatRFC3339(clock_.Now() - 1h)))
      << err;
  EXPECT_NE(err.find("the router may hold part of the artifact; restore point: the router's file "
                     "~/.nimbrook/b.conf; nothing was restored"),
            std::string::npos)
      << err;
  EXPECT_EQ(ResultOf("posted"), json({{"job_id", "posted"}, {"status", "success"}}));
  EXPECT_EQ(
      ResultOf("failed-one"),
      json({{"job_id", "failed-one"}, {"status", "failed"}, {"error", "apply failed: refused"}}));
  EXPECT_TRUE(script_->Calls().empty()) << "nothing is restored at start";
  // Each goes once its post has returned.
  EXPECT_TRUE(testutil::Eventually([&] { return RecordFiles().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(cutPath));
  EXPECT_EQ(core_->Events().size(), 3u) << "each once";
}

// Which records go without a post, and which stay for another try.
TEST_F(JobRecordStartTest, RecordsThatAreDroppedKeptOrRefused) {
  JobRecord other = Rec("other-agent");
  other.AgentID = "agent-2";
  const std::string otherPath = Put(other);
  JobRecord old = Rec("old");
  old.StartedAt = clock_.Now() - kJobRecordMaxAge - 1min;
  const std::string oldPath = Put(old);
  const std::string refusedPath = Put(Rec("refused"));
  core_->PushReply("/api/v1/agent/events", Response::Text(409, "unknown job"));
  StartAndSettle();
  ASSERT_TRUE(testutil::Eventually([&] {
    return !capture_.find("the core refused the result of a job record; record dropped").empty();
  }));
  auto refused = capture_.find("the core refused the result of a job record; record dropped");
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_NE(refused[0]["err"].get<std::string>().find("409: unknown job"), std::string::npos)
      << refused[0].dump();
  EXPECT_EQ(capture_.find("dropping the job record of another agent")[0]["path"], otherPath);
  EXPECT_EQ(capture_.find("dropping a job record older than 7 days")[0]["path"], oldPath);
  for (const auto& p : {otherPath, oldPath, refusedPath}) {
    EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(p); })) << p;
  }
}

// A record that cannot be read is moved aside once and named in one warning; the job it still
// names, by its text or its file name, is answered as damaged.
TEST_F(JobRecordStartTest, AnUnreadableRecordIsMovedAsideOnceAndItsJobAnswered) {
  struct Case {
    const char* file;
    const char* text;
    const char* job;  // the id answered; empty: none can be read
  };
  const Case cases[] = {
      {"empty.json", "", ""},
      {"not-json.json", "\x01\x02 nothing here", ""},
      {"r1_cut-short.json", "{\"agent_id\":\"agent-1\",\"job_id\":\"dep-\\\"q\\\"\",\"rout",
       "dep-\"q\""},
      {"r1_dep-by%2Fname.json", "{\"agent_id\":", "dep-by/name"},
      {"r1_no-closing.json", "{\"job_id\":\"unterminated", "no-closing"},
  };
  const std::string dir = stateDir_.path() + "/" + kJobRecordDir;
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) std::ofstream(dir + "/" + c.file) << c.text;
  StartAndSettle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file;
    // A damaged record named by its file name gets a fresh record under that name until the
    // core has the answer.
    EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(path); }));
    EXPECT_TRUE(std::filesystem::exists(path + ".unreadable"));
    size_t named = 0;
    for (const auto& w : capture_.find("moved an unreadable job record aside")) {
      if (w["path"] == path + ".unreadable") {
        ++named;
        EXPECT_EQ(w["level"], "WARN");
        EXPECT_EQ(w["job_id"], c.job);
      }
    }
    EXPECT_EQ(named, 1u);
    if (c.job[0] != '\0') {
      json r = ResultOf(c.job);
      EXPECT_EQ(r["status"], "failed");
      EXPECT_EQ(r["error"],
                "the agent's record of this job was damaged; the router may hold part of the "
                "artifact");
    }
  }
  EXPECT_TRUE(capture_.find("could not read a job record").empty());
  EXPECT_TRUE(testutil::Eventually([&] {
    for (const auto& f : RecordFiles()) {
      if (!f.ends_with(".unreadable")) return false;
    }
    return true;
  })) << "the answers' own records go once posted";
  EXPECT_EQ(Results().size(), 3u);
  // The next start meets none of them again.
  TearDown();
  root_ = Context::WithCancel(Context::Background());
  cut_ = Context::WithCancel(Context::Background());
  const size_t warned = capture_.find("moved an unreadable job record aside").size();
  MakeWorker();
  StartAndSettle();
  EXPECT_EQ(capture_.find("moved an unreadable job record aside").size(), warned);
}

// A record is removed only while it is the one its post was for.
TEST(JobRecords, RemoveIfStartedLeavesALaterRunsRecord) {
  testutil::TempDir tmp;
  JobRecords recs(tmp.path());
  const base::WallTime first = base::WallTime(std::chrono::seconds(1'800'000'000));
  JobRecord rec{.AgentID = "a",
                .JobID = "dep-X",
                .RouterID = "r1",
                .Operation = "deploy",
                .StartedAt = first};
  ASSERT_TRUE(recs.Write(rec));
  const std::string path = recs.PathFor("r1", "dep-X");
  rec.StartedAt = first + 5min;  // a second run wrote its own
  ASSERT_TRUE(recs.Write(rec));
  ASSERT_TRUE(recs.RemoveIfStarted(path, first));
  EXPECT_TRUE(std::filesystem::exists(path)) << "the second run's record stays";
  ASSERT_TRUE(recs.RemoveIfStarted(path, first + 5min));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(recs.RemoveIfStarted(path, first)) << "nothing there is no error";
}

// A core that cannot be reached keeps the record; the next tick posts it.
TEST_F(JobRecordStartTest, ATransportFailureKeepsTheRecordForTheNextTick) {
  const std::string path = Put(Rec("later"));
  auto down =
      client::CoreClient::NewWithoutClientCert("https://127.0.0.1:1", "tok", core_->CAFile());
  ASSERT_TRUE(down);
  Options o;
  o.clock = &workerClock_;
  o.stateDir = stateDir_.path();
  o.pool = pool_;
  worker_ = Worker::New(cfg_, reg_, *down, capture_.logger(), o);
  StartAndSettle();
  ASSERT_TRUE(testutil::Eventually([&] {
    return !capture_
                .find("could not post the result of a job record; trying again at the next tick")
                .empty();
  }));
  EXPECT_TRUE(std::filesystem::exists(path));
  TearDown();
  // The same state directory, a core that answers: posted and gone.
  root_ = Context::WithCancel(Context::Background());
  cut_ = Context::WithCancel(Context::Background());
  MakeWorker();
  StartAndSettle();
  EXPECT_EQ(ResultOf("later")["status"], "failed");
  EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(path); }));
}

// A post that fails at the stop leaves the record holding the result, and the next start posts
// that result unchanged.
TEST_F(DrainTest, AResultWhosePostFailedIsPostedUnchangedAtTheNextStart) {
  script_->apply = [this](const Context& ctx, const client::Artifact&) {
    return heldOr(*hold_, ctx, staged());
  };
  core_->StallEvents("job.result");
  Enqueue("stalled", "r1", "deploy", json::object(), "a1");
  StartDraining();
  Tick();
  ASSERT_TRUE(hold_->AwaitEntered());
  cancel_();
  hold_->Release();
  // The post hangs until its own short time-out; the record then still holds the result.
  ASSERT_TRUE(RunReturned());
  loop_.join();
  auto files = RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  auto rec = DecodeJobRecord(*base::ReadFile(files[0]));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Status);
  EXPECT_EQ(*rec->Status, "success");
  core_->ReleaseStalled();
  TearDown();
  auto fresh = fakecore::FakeCore::Start();
  ASSERT_TRUE(fresh);
  core_ = std::move(*fresh);
  client_ = *client::CoreClient::NewWithoutClientCert(core_->URL(), "tok", core_->CAFile());
  root_ = Context::WithCancel(Context::Background());
  cut_ = Context::WithCancel(Context::Background());
  MakeWorker();
  StartDraining();
  EXPECT_EQ(ResultOf("stalled"), json({{"job_id", "stalled"}, {"status", "success"}}));
  EXPECT_TRUE(testutil::Eventually([&] { return RecordFiles().empty(); }));
}

// A stop with a long line of waiting jobs: each is answered over a few shared posts, never a
// thread each, the jobs that wrote post their own results, and one warning counts the answers
// the core did not take.
TEST_F(DrainTest, AStopAnswersALongLineOverAFewPosts) {
  std::atomic<int> started{0};
  constexpr int kThreads = 16;
  auto pool = std::make_unique<base::ThreadPool>([&started](std::function<void()> fn) -> Status {
    if (started.fetch_add(1) >= kThreads) {
      return base::Fail(base::Error::FromErrno(EAGAIN, "starting a thread"));
    }
    return base::StartThread(std::move(fn));
  });
  pool_ = pool.get();
  MakeWorker();
  core_->PutArtifact("a2", {{"id", "a2"},
                            {"router_id", "r2"},
                            {"platform", "junos"},
                            {"config_text", "set policy-options other-line"}});
  script_->apply = [this](const Context& ctx, const client::Artifact&) {
    return heldOr(*hold_, ctx, staged());
  };
  Enqueue("w1", "r1", "deploy", json::object(), "a1");
  Enqueue("w2", "r2", "deploy", json::object(), "a2");
  std::vector<std::string> behind;
  for (int i = 0; i < 120; ++i) {
    behind.push_back(fmt::format("b{}", i));
    Enqueue(behind.back(), i % 2 == 0 ? "r1" : "r2", "health_check");
  }
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(worker_->pollAndExecute(ctx_));
  ASSERT_TRUE(hold_->AwaitEntered());
  ASSERT_TRUE(testutil::Eventually([&] {
    return worker_->gateFor("r1")->Waiting() + worker_->gateFor("r2")->Waiting() == 120;
  }));
  StartDraining();
  ASSERT_TRUE(AwaitLoopWaiting(1, 1));
  constexpr int kRefused = 3;
  for (int i = 0; i < kRefused; ++i) {
    core_->PushReply("/api/v1/agent/events", Response::Text(503, "core restarting"));
  }
  cancel_();
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 120u - kRefused; }));
  for (const auto& [id, r] : Results()) {
    EXPECT_EQ(r["error"], "agent stopped before the job ran; nothing was sent to the router") << id;
  }
  hold_->Release();
  EXPECT_EQ(ResultOf("w1")["status"], "success");
  EXPECT_EQ(ResultOf("w2")["status"], "success");
  ASSERT_TRUE(RunReturned());
  loop_.join();
  auto warned = capture_.find("stop: answers of jobs that never ran could not be posted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["jobs"], kRefused);
  EXPECT_TRUE(capture_.find("could not start job").empty());
  EXPECT_LE(started.load(), kThreads);
  worker_->WaitTasks();
  // The deploys' records were on disk when the loop began: they are this run's, never left-overs.
  EXPECT_TRUE(capture_.find("posted the result of a job record").empty());
  pool_ = nullptr;
  MakeWorker();
}

// A session reset on the RouterOS stand-in: it writes, so it keeps a record, and its result is
// the only event it posts.
class ResultPostTest : public JobRecordStartTest {
 protected:
  void EnqueueReset(const std::string& id) {
    Enqueue(id, "mt", "reset_session", {{"peer_ip", "127.0.0.9"}, {"mode", "soft"}});
  }
  // The n-th tick since the loop started (the first is 1).
  void TickNumber(size_t n) {
    ASSERT_TRUE(AwaitLoopWaiting(n, 1));
    clock_.Advance(10s);
  }
  size_t Resets() {
    size_t n = 0;
    for (const auto& c : script_->Calls()) n += c.starts_with("ResetSession") ? 1 : 0;
    return n;
  }
  bool Logged(const std::string& msg, const std::string& jobID) {
    return testutil::Eventually([&] {
      for (const auto& r : capture_.find(msg)) {
        if (r.value("job_id", "") == jobID) return true;
      }
      return false;
    });
  }
};

// Only the core's 204, or its refusal of this very result, settles a record: every other answer
// keeps it, and it is posted again at the next tick.
TEST_F(ResultPostTest, OnlyTheCoresAcceptanceOrRefusalSettlesTheRecord) {
  struct Case {
    int status;
    bool refusal;
  };
  const Case cases[] = {{500, false}, {502, false}, {503, false}, {401, false}, {403, false},
                        {404, false}, {408, false}, {429, false}, {400, true},  {409, true},
                        {410, true},  {413, true},  {422, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TearDown();
    SetUp();
    const std::string id = "reset-" + std::to_string(c.status);
    EnqueueReset(id);
    core_->PushReply("/api/v1/agent/events", Response::Text(c.status, "answer text"));
    StartDraining();
    TickNumber(1);
    ASSERT_TRUE(Logged("submitting job result", id));
    const std::string path = JobRecords(stateDir_.path()).PathFor("mt", id);
    if (c.refusal) {
      ASSERT_TRUE(Logged("the core refused the job's result; record dropped", id));
      auto line = capture_.find("the core refused the job's result; record dropped").back();
      EXPECT_EQ(line["level"], "ERROR");
      EXPECT_NE(line["err"].get<std::string>().find("answer text"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "kept for another try";
    EXPECT_FALSE(Results().contains(id));
    TickNumber(2);
    EXPECT_EQ(ResultOf(id)["status"], "success");
    EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(path); }));
    EXPECT_EQ(Resets(), 1u) << "the router is not touched again";
  }
}

// The core hands a job out again while its result post is failing: the repeat is ignored as one
// in progress, the router is not changed again, and the first run's record is settled by its
// own post. Once settled, the id runs again.
TEST_F(ResultPostTest, ARepeatWhileTheResultWaitsIsIgnored) {
  EnqueueReset("dep-X");
  core_->PushReply("/api/v1/agent/events", Response::Text(500, "restarting"));
  StartDraining();
  TickNumber(1);
  ASSERT_TRUE(Logged("submitting job result", "dep-X"));
  // The second tick's pass meets a proxy's 503 too; the repeat comes in the same tick.
  core_->PushReply("/api/v1/agent/events", Response::Text(503, "proxy"));
  EnqueueReset("dep-X");
  TickNumber(2);
  ASSERT_TRUE(Logged("job dep-X is already in progress; the repeat is ignored", "dep-X"));
  ASSERT_TRUE(
      Logged("could not post the result of a job record; trying again at the next tick", "dep-X"));
  EXPECT_EQ(Resets(), 1u);
  const std::string path = JobRecords(stateDir_.path()).PathFor("mt", "dep-X");
  EXPECT_TRUE(std::filesystem::exists(path));
  TickNumber(3);
  EXPECT_EQ(ResultOf("dep-X")["status"], "success");
  ASSERT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(path); }));
  // Settled: the same id is the core asking for another run.
  ASSERT_TRUE(Logged("posted the result of a job record", "dep-X"));
  EnqueueReset("dep-X");
  TickNumber(4);
  EXPECT_TRUE(testutil::Eventually([&] { return Resets() == 2; }));
}

// Records wait while the core holds result posts: the poll goes on beside them, and a pass sends
// no record twice.
TEST_F(JobRecordStartTest, ACoreHoldingResultPostsNeverHoldsThePoll) {
  JobRecord a = Rec("rec-a"), b = Rec("rec-b");
  a.Status = b.Status = "success";
  const std::string pathA = Put(a), pathB = Put(b);
  core_->StallEvents("job.result");
  std::atomic<int> checks{0};
  script_->health = [&](const Context&) -> Result<drivers::HealthResult> {
    ++checks;
    return drivers::HealthResult{.Healthy = true};
  };
  Enqueue("fresh", "r1", "health_check");
  StartAndSettle();
  clock_.Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return checks.load() == 1; }))
      << "the first tick polled and ran the job while a record's post was held";
  ASSERT_TRUE(AwaitLoopWaiting(2, 1));
  clock_.Advance(10s);
  ASSERT_TRUE(AwaitLoopWaiting(3, 1));
  size_t recordPosts = 0;
  for (const auto& e : core_->Events()) {
    const std::string id = e.envelope["payload"].value("job_id", "");
    recordPosts += id == "rec-a" || id == "rec-b" ? 1 : 0;
  }
  EXPECT_EQ(recordPosts, 1u) << "one post held; the rest of the pass waits for it";
  core_->ReleaseStalled();
  EXPECT_EQ(ResultOf("fresh")["status"], "success");
  clock_.Advance(10s);
  EXPECT_EQ(ResultOf("rec-a")["status"], "success");
  EXPECT_EQ(ResultOf("rec-b")["status"], "success");
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !std::filesystem::exists(pathA) && !std::filesystem::exists(pathB); }));
}

}  // namespace
}  // namespace nimbrook::jobworker::testing
