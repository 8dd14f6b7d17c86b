// The stop of the job worker: a brief drain, and the records that tell the core about a job
// the agent could not finish telling it about.

#include <fmt/format.h>

#include <future>

#include "internal/base/scoped_after_func.h"
#include "internal/base/text.h"
#include "internal/jobworker/worker.h"

namespace nimbrook::jobworker {

using namespace std::chrono_literals;

namespace {

// Operations that only read from the router.
bool readsOnly(const std::string& op) {
  return op == "health_check" || op == "prefix_query" || op == "advertised_prefix_query" ||
         op == "neighbor_detail" || op == "pull_config" || op == "pull_config_detail";
}

// What a job cut short may have left on its router.
std::string mayHoldPart(const std::string& op) {
  if (op == "reset_session") {
    return "the session reset may have been carried out, or only in part (a connection it "
           "disabled may still be disabled)";
  }
  return "the router may hold part of the artifact";
}

std::string restorePointText(const std::string& where) {
  return where.empty() ? "restore point: none was reported before the stop"
                       : "restore point: " + where;
}

// A context for one result post: it lives while root does, and kDrainPostTimeout past its end,
// so a result posted during a stop gets a short time of its own.
class postWindow {
 public:
  explicit postWindow(const base::Context& root) {
    if (root.Done()) {
      std::tie(ctx_, cancel_) =
          base::Context::WithTimeout(base::Context::Background(), kDrainPostTimeout);
      return;
    }
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    watch_ = root.AfterFunc([cancel = cancel_] {
      // Holds itself until its deadline fires, then lets go.
      auto [t, tcancel] =
          base::Context::WithTimeout(base::Context::Background(), kDrainPostTimeout);
      auto keep = std::make_shared<base::Context>(t);
      t.AfterFunc([cancel, keep]() mutable {
        cancel();
        keep.reset();
      });
    });
  }
  ~postWindow() {
    watch_.Stop();
    cancel_();
  }
  postWindow(const postWindow&) = delete;
  postWindow& operator=(const postWindow&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelFunc cancel_ = [] {};
  base::AfterFuncHandle watch_;
};

}  // namespace

base::Status Worker::postResult(const base::Context& ctx, const std::string& jobID,
                                const JobResult& r) {
  postWindow w(ctx);
  return core_->SubmitJobResult(w.ctx(), cfg_.AgentID, jobID, r);
}

std::shared_ptr<Worker::jobLife> Worker::enlist(const Job& job) {
  auto life = std::make_shared<jobLife>();
  auto [own, cancel] = base::Context::WithCancel(base::Context::Background());
  // What the job's steps hand to fresh contexts past their own end (a late rollback, a
  // driver's restore) hangs from the job's life too, so the drain's cut reaches it.
  auto [c, unused] = base::Context::WithLifeline(own, own);
  (void)unused;
  life->ctx = c;
  life->cancel = cancel;
  std::lock_guard lk(drainMu_);
  if (stopping_) {
    life->stopped = true;
    life->cancel();
  }
  lives_[job.JobID] = life;
  return life;
}

void Worker::delist(const Job& job) {
  std::shared_ptr<jobLife> life;
  {
    std::lock_guard lk(drainMu_);
    auto it = lives_.find(job.JobID);
    if (it == lives_.end()) return;
    life = std::move(it->second);
    lives_.erase(it);
  }
  life->cancel();
}

std::shared_ptr<Worker::jobLife> Worker::lifeOf(const std::string& jobID) {
  std::lock_guard lk(drainMu_);
  auto it = lives_.find(jobID);
  return it == lives_.end() ? nullptr : it->second;
}

bool Worker::beginWriting(const Job& job, const std::string& step, std::string* warn) {
  auto life = lifeOf(job.JobID);
  if (!life) return true;
  std::unique_lock lk(drainMu_);
  if (stopping_ && !life->writing) return false;
  life->writing = true;
  life->step = step;
  if (life->record) return true;
  life->record = JobRecord{.AgentID = cfg_.AgentID,
                           .JobID = job.JobID,
                           .RouterID = job.RouterID,
                           .Operation = job.Operation,
                           .StartedAt = clock_->Now()};
  JobRecord rec = *life->record;
  lk.unlock();
  // Before the first change reaches the router: a stop that gives no chance to post must
  // still leave the job's name on disk.
  auto st = records_.Write(rec);
  lk.lock();
  life->recorded = life->recorded || st.has_value();
  if (!st && warn != nullptr) {
    *warn = fmt::format(
        "WARN: could not write the job record {}: {}; a stop now would leave no trace of this "
        "job on disk",
        records_.PathFor(job.RouterID, job.JobID), st.error().message());
  }
  return true;
}

void Worker::stepTo(const Job& job, const std::string& step) {
  auto life = lifeOf(job.JobID);
  if (!life) return;
  std::lock_guard lk(drainMu_);
  life->step = step;
}

void Worker::endWriting(const Job& job) {
  auto life = lifeOf(job.JobID);
  if (!life) return;
  std::lock_guard lk(drainMu_);
  life->writing = false;
  // What is left (disconnecting) is no reason to hold the stop.
  if (stopping_) life->cancel();
}

std::optional<std::string> Worker::noteRestorePoint(const Job& job, const std::string& where) {
  auto life = lifeOf(job.JobID);
  if (!life) return std::nullopt;
  JobRecord rec;
  {
    std::lock_guard lk(drainMu_);
    if (!life->record) return std::nullopt;
    life->record->RestorePoint = where;
    rec = *life->record;
  }
  if (auto st = records_.Write(rec); !st) {
    return fmt::format("WARN: could not write the job record {}: {}",
                       records_.PathFor(job.RouterID, job.JobID), st.error().message());
  }
  std::lock_guard lk(drainMu_);
  life->recorded = true;
  return std::nullopt;
}

void Worker::beginStop() {
  {
    std::lock_guard lk(drainMu_);
    stopping_ = true;
    for (auto& [id, life] : lives_) {
      if (life->writing) continue;
      life->stopped = true;
      life->cancel();
    }
  }
  {
    std::lock_guard lk(postMu_);
    if (!stopPosts_) {
      stopPosts_ =
          base::Context::WithTimeout(base::Context::Background(), kDrainBound + kDrainPostTimeout);
    }
  }
  dropWaitingJobs();
}

void Worker::dropWaitingJobs() {
  std::vector<std::shared_ptr<routerGate>> gates;
  {
    std::lock_guard lk(gatesMu_);
    for (const auto& [id, g] : routerGates_) gates.push_back(g);
  }
  for (const auto& g : gates) g->DropWaiting();
}

void Worker::cutDrain(const std::string& why) {
  std::lock_guard lk(drainMu_);
  for (auto& [id, life] : lives_) {
    if (!life->writing || !life->cutBy.empty()) continue;
    life->cutBy = why;
    life->cutStep = life->step;
    log_.Warn("stop: cutting a job that is changing its router",
              {{"job_id", id}, {"step", life->step}, {"reason", why}});
    life->cancel();
  }
}

void Worker::drain(const base::Context& cut) {
  beginStop();
  // Only these hold the stop; the jobs still waiting or reading end at once.
  int64_t writing = 0;
  {
    std::lock_guard lk(drainMu_);
    for (const auto& [id, life] : lives_) writing += life->writing ? 1 : 0;
  }
  if (writing > 0) {
    log_.Info("stop: waiting for jobs that are changing their routers",
              {{"jobs", writing}, {"bound", base::FormatDuration(kDrainBound)}});
  }
  {
    std::lock_guard lk(inflightMu_);
    drainOver_ = false;
  }
  // The bound, on the worker's clock; then the cut jobs' posts get their own time.
  auto [timerCtx, stopTimer] = base::Context::WithCancel(base::Context::Background());
  auto timerEnded = std::make_shared<std::promise<void>>();
  auto timerJoined = timerEnded->get_future();
  auto bound = fmt::format("the stop's {} bound passed", base::FormatDuration(kDrainBound));
  auto started = pool_->Go([this, tctx = timerCtx, timerEnded, bound] {
    if (clock_->Sleep(tctx, kDrainBound)) {
      cutDrain(bound);
      if (clock_->Sleep(tctx, kDrainPostTimeout + 1s)) {
        std::lock_guard lk(inflightMu_);
        drainOver_ = true;
        inflightCv_.notify_all();
      }
    }
    timerEnded->set_value();
  });
  if (!started) {
    // Without its bound the stop could wait for ever: cut now.
    cutDrain("the drain's timer could not start");
    timerEnded->set_value();
  }
  // Disarmed on every way out, a throw from the wait included: a late second signal must
  // never reach a worker that is gone.
  base::ScopedAfterFunc second(cut, [this] { cutDrain("a second signal"); });
  {
    std::unique_lock lk(inflightMu_);
    inflightCv_.wait(lk, [&] { return inflight_ == 0 || drainOver_; });
    if (inflight_ > 0) {
      log_.Error(
          "stop: jobs still running at the drain's end; their records stay for the next start",
          {{"jobs", inflight_}});
    }
  }
  int64_t unposted = 0;
  {
    std::lock_guard lk(postMu_);
    unposted = stopUnposted_;
    for (const auto& p : posts_) unposted += p.stop ? 1 : 0;
  }
  if (unposted > 0) {
    log_.Warn("stop: answers of jobs that never ran could not be posted", {{"jobs", unposted}});
  }
  second.Stop();
  stopTimer();
  timerJoined.wait();
}

JobResult Worker::verdictAfterStop(const Job& job, jobLife& life, JobResult res) {
  bool stopped = false, wrote = false;
  std::string cutBy, step, where;
  {
    std::lock_guard lk(drainMu_);
    stopped = life.stopped;
    cutBy = life.cutBy;
    step = life.cutStep;
    wrote = life.record.has_value();
    if (life.record) where = life.record->RestorePoint;
  }
  // Past its changes (disconnecting, say) the job's own outcome is what the router holds;
  // the stop only adds that it came.
  if (stopped && wrote && cutBy.empty()) {
    const std::string note = "agent stopped after the job had changed the router";
    res.Logs.push_back("WARN: " + note + "; the outcome above is the job's own");
    if (res.Status != "success") res.Error = res.Error.empty() ? note : res.Error + "; " + note;
    return res;
  }
  if (res.Status == "success") return res;
  if (!cutBy.empty()) {
    std::string why = fmt::format("agent stopped: {} was cut ({}) before it ended; {}; {}", step,
                                  cutBy, mayHoldPart(job.Operation), restorePointText(where));
    res.Logs.push_back("ERROR: " + why);
    res.Status = "failed";
    res.Error = res.Error.empty() ? why : why + "; " + res.Error;
    return res;
  }
  if (!stopped) return res;
  std::string why;
  if (res.Logs.empty()) {
    why = "agent stopped before the job ran; nothing was sent to the router";
  } else if (readsOnly(job.Operation)) {
    why = "agent stopped while the job read from the router; nothing was changed";
  } else {
    why = "agent stopped before the job changed anything; nothing was sent to the router";
  }
  res.Logs.push_back("ERROR: " + why);
  res.Status = "failed";
  res.Error = why;
  return res;
}

void Worker::recordResult(const Job& job, jobLife& life, const JobResult& res) {
  JobRecord rec;
  {
    std::lock_guard lk(drainMu_);
    if (!life.record) return;
    life.record->Status = res.Status;
    life.record->Error = res.Error;
    rec = *life.record;
  }
  if (auto st = records_.Write(rec); !st) {
    log_.Warn("could not write the job record",
              {{"job_id", job.JobID},
               {"path", records_.PathFor(job.RouterID, job.JobID)},
               {"err", st.error()}});
  }
}

namespace {

// The core heard this result and will never take it: a retry would meet the same answer. Any
// other answer (a token being refreshed, a proxy's 404, 408, 429, 5xx) and no answer at all
// keep the record for another try.
bool refusedForGood(const base::Error& e) {
  const auto* r = e.payload<client::RefusedByCore>();
  if (r == nullptr) return false;
  switch (r->HTTPStatus) {
    case 400:
    case 409:
    case 410:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

constexpr char kDamagedRecord[] =
    "the agent's record of this job was damaged; the router may hold part of the artifact";

}  // namespace

void Worker::addPending(pendingRecord p) {
  std::lock_guard lk(pendingMu_);
  // The job id stays taken while its result waits: a repeat of it must not change the router
  // again, nor have its own record removed by this one's post.
  if (pendingClaims_[p.rec.JobID]++ == 0) {
    std::lock_guard ids(jobIDsMu_);
    jobIDs_.insert(p.rec.JobID);
  }
  pending_.push_back(std::move(p));
}

void Worker::settlePending(const std::string& jobID) {
  std::lock_guard lk(pendingMu_);
  auto it = pendingClaims_.find(jobID);
  if (it == pendingClaims_.end() || --it->second > 0) return;
  pendingClaims_.erase(it);
  std::lock_guard ids(jobIDsMu_);
  jobIDs_.erase(jobID);
}

void Worker::settleRecord(const Job& job, jobLife& life, const base::Status& posted) {
  JobRecord rec;
  {
    std::lock_guard lk(drainMu_);
    if (!life.record) return;
    rec = *life.record;
  }
  const std::string path = records_.PathFor(job.RouterID, job.JobID);
  if (!posted && !refusedForGood(posted.error())) {
    addPending({path, std::move(rec), clock_->Now()});
    return;
  }
  if (!posted) {
    log_.Error("the core refused the job's result; record dropped",
               {{"job_id", job.JobID}, {"path", path}, {"err", posted.error()}});
  }
  if (auto st = records_.RemoveIfStarted(path, rec.StartedAt); !st) {
    log_.Warn("could not remove the job record", {{"path", path}, {"err", st.error()}});
  }
}

void Worker::loadJobRecords() {
  {
    std::lock_guard lk(pendingMu_);
    if (replayed_) return;
    replayed_ = true;
  }
  auto found = records_.List();
  if (!found) {
    log_.Error("could not read the job records",
               {{"path", records_.dir()}, {"err", found.error()}});
    return;
  }
  const base::WallTime now = clock_->Now();
  for (auto& f : *found) {
    if (!f.Record) {
      // Set aside once, so later starts do not meet it again; what it still names is answered.
      auto aside = records_.MoveAside(f.Path);
      if (!aside) {
        log_.Error("could not read a job record nor move it aside",
                   {{"path", f.Path}, {"err", f.Record.error()}, {"move_err", aside.error()}});
        continue;
      }
      DamagedRecord d = SalvageJobRecord(f.Path.substr(f.Path.rfind('/') + 1), f.Text);
      log_.Warn("moved an unreadable job record aside",
                {{"path", *aside}, {"job_id", d.JobID}, {"err", f.Record.error()}});
      if (d.JobID.empty()) continue;
      JobRecord rec{.AgentID = cfg_.AgentID,
                    .JobID = d.JobID,
                    .RouterID = d.RouterID,
                    .Operation = d.Operation,
                    .StartedAt = f.Modified == base::WallTime{} ? now : f.Modified,
                    .Status = "failed",
                    .Error = kDamagedRecord};
      // A record of its own keeps the answer across another stop.
      if (auto st = records_.Write(rec); !st) {
        log_.Warn("could not write the job record",
                  {{"job_id", rec.JobID},
                   {"path", records_.PathFor(rec.RouterID, rec.JobID)},
                   {"err", st.error()}});
      }
      addPending({records_.PathFor(rec.RouterID, rec.JobID), std::move(rec), now});
      continue;
    }
    const JobRecord& rec = *f.Record;
    // A job of this run, running or already waiting to be posted again, answers for itself:
    // taken as a left-over here, it would get a second, false result.
    if (jobIDTaken(rec.JobID)) continue;
    std::optional<std::string> drop;
    if (rec.AgentID != cfg_.AgentID) {
      drop = "dropping the job record of another agent";
    } else if (now - rec.StartedAt > kJobRecordMaxAge) {
      drop = "dropping a job record older than 7 days";
    }
    if (drop) {
      log_.Warn(*drop, {{"path", f.Path},
                        {"job_id", rec.JobID},
                        {"agent_id", rec.AgentID},
                        {"started_at", base::FormatRFC3339(rec.StartedAt)}});
      if (auto st = records_.RemovePath(f.Path); !st) {
        log_.Warn("could not remove the job record", {{"path", f.Path}, {"err", st.error()}});
      }
      continue;
    }
    addPending({f.Path, rec, f.Modified});
  }
}

void Worker::startReplay(const base::Context& ctx) {
  {
    std::lock_guard lk(pendingMu_);
    if (replayRunning_ || pending_.empty()) return;
    replayRunning_ = true;
  }
  // Beside the poll: a core that holds result posts must not hold the next job with them.
  auto started = startTask([this, ctx] {
    replayJobRecords(ctx);
    std::lock_guard lk(pendingMu_);
    replayRunning_ = false;
  });
  if (!started) {
    std::lock_guard lk(pendingMu_);
    replayRunning_ = false;
  }
}

void Worker::replayJobRecords(const base::Context& ctx) {
  loadJobRecords();
  std::vector<pendingRecord> todo;
  {
    std::lock_guard lk(pendingMu_);
    todo.swap(pending_);
  }
  std::vector<pendingRecord> keep;
  // A post that met no answer ends the pass: the core would hold the others as well, and each
  // is sent at most once a pass.
  bool silent = false;
  const base::WallTime now = clock_->Now();
  for (auto& p : todo) {
    if (ctx.Done() || silent) {
      keep.push_back(std::move(p));
      continue;
    }
    if (now - p.rec.StartedAt > kJobRecordMaxAge) {
      log_.Warn("dropping a job record older than 7 days",
                {{"path", p.path},
                 {"job_id", p.rec.JobID},
                 {"agent_id", p.rec.AgentID},
                 {"started_at", base::FormatRFC3339(p.rec.StartedAt)}});
      if (auto rm = records_.RemoveIfStarted(p.path, p.rec.StartedAt); !rm) {
        log_.Warn("could not remove the job record", {{"path", p.path}, {"err", rm.error()}});
      }
      settlePending(p.rec.JobID);
      continue;
    }
    JobResult r;
    if (p.rec.Status) {
      r.Status = *p.rec.Status;
      r.Error = p.rec.Error;
    } else {
      // Never restored here: the router may have changed since, by hand or by another job.
      r.Status = "failed";
      r.Error = fmt::format(
          "agent stopped during this job (it began changing the router at {}; its record was "
          "last written at {}) and could not send its result: {}; {}; nothing was restored when "
          "the agent started again — check the router before running the job again",
          base::FormatRFC3339(p.rec.StartedAt), base::FormatRFC3339(p.modified),
          mayHoldPart(p.rec.Operation), restorePointText(p.rec.RestorePoint));
    }
    auto st = postResult(ctx, p.rec.JobID, r);
    if (!st && !refusedForGood(st.error())) {
      log_.Warn("could not post the result of a job record; trying again at the next tick",
                {{"job_id", p.rec.JobID}, {"path", p.path}, {"err", st.error()}});
      silent = st.error().payload<client::RefusedByCore>() == nullptr;
      keep.push_back(std::move(p));
      continue;
    }
    if (!st) {
      log_.Error("the core refused the result of a job record; record dropped",
                 {{"job_id", p.rec.JobID}, {"path", p.path}, {"err", st.error()}});
    } else {
      log_.Info("posted the result of a job record",
                {{"job_id", p.rec.JobID}, {"path", p.path}, {"status", r.Status}});
    }
    if (auto rm = records_.RemoveIfStarted(p.path, p.rec.StartedAt); !rm) {
      log_.Warn("could not remove the job record", {{"path", p.path}, {"err", rm.error()}});
    }
    settlePending(p.rec.JobID);
  }
  std::lock_guard lk(pendingMu_);
  for (auto& p : keep) pending_.push_back(std::move(p));
}

}  // namespace nimbrook::jobworker
