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
  std::lock_guard lk(drainMu_);
  stopping_ = true;
  for (auto& [id, life] : lives_) {
    if (life->writing) continue;
    life->stopped = true;
    life->cancel();
  }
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
  second.Stop();
  stopTimer();
  timerJoined.wait();
}

JobResult Worker::verdictAfterStop(const Job& job, jobLife& life, JobResult res) {
  bool stopped = false;
  std::string cutBy, step, where;
  {
    std::lock_guard lk(drainMu_);
    stopped = life.stopped;
    cutBy = life.cutBy;
    step = life.cutStep;
    if (life.record) where = life.record->RestorePoint;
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

void Worker::settleRecord(const Job& job, jobLife& life, const base::Status& posted) {
  {
    std::lock_guard lk(drainMu_);
    if (!life.record) return;
  }
  const std::string path = records_.PathFor(job.RouterID, job.JobID);
  if (!posted && posted.error().payload<client::RefusedByCore>() == nullptr) {
    // No answer: the record keeps the result for another try.
    std::lock_guard lk(pendingMu_);
    JobRecord rec;
    {
      std::lock_guard dl(drainMu_);
      rec = *life.record;
    }
    pending_.push_back({path, std::move(rec), clock_->Now()});
    return;
  }
  if (auto st = records_.RemovePath(path); !st) {
    log_.Warn("could not remove the job record", {{"path", path}, {"err", st.error()}});
  }
}

void Worker::replayJobRecords(const base::Context& ctx) {
  bool first = false;
  {
    std::lock_guard lk(pendingMu_);
    first = !replayed_;
    replayed_ = true;
  }
  if (first) {
    auto found = records_.List();
    if (!found) {
      log_.Error("could not read the job records",
                 {{"path", records_.dir()}, {"err", found.error()}});
    } else {
      const base::WallTime now = clock_->Now();
      for (auto& f : *found) {
        if (!f.Record) {
          log_.Error("could not read a job record", {{"path", f.Path}, {"err", f.Record.error()}});
          continue;
        }
        const JobRecord& rec = *f.Record;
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
        std::lock_guard lk(pendingMu_);
        pending_.push_back({f.Path, rec, f.Modified});
      }
    }
  }
  std::vector<pendingRecord> todo;
  {
    std::lock_guard lk(pendingMu_);
    todo.swap(pending_);
  }
  std::vector<pendingRecord> keep;
  for (auto& p : todo) {
    if (ctx.Done()) {
      keep.push_back(std::move(p));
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
    if (!st && st.error().payload<client::RefusedByCore>() == nullptr) {
      log_.Warn("could not post the result of a job record; trying again at the next tick",
                {{"job_id", p.rec.JobID}, {"path", p.path}, {"err", st.error()}});
      keep.push_back(std::move(p));
      continue;
    }
    if (!st) {
      log_.Warn("the core refused the result of a job record; record dropped",
                {{"job_id", p.rec.JobID}, {"path", p.path}, {"err", st.error()}});
    } else {
      log_.Info("posted the result of a job record",
                {{"job_id", p.rec.JobID}, {"path", p.path}, {"status", r.Status}});
    }
    if (auto rm = records_.RemovePath(p.path); !rm) {
      log_.Warn("could not remove the job record", {{"path", p.path}, {"err", rm.error()}});
    }
  }
  std::lock_guard lk(pendingMu_);
  for (auto& p : keep) pending_.push_back(std::move(p));
}

}  // namespace nimbrook::jobworker
