#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/jobworker/executor_util.h"
#include "internal/jobworker/secret_check.h"
#include "internal/jobworker/worker.h"
#include "internal/router/platforms.h"

namespace nimbrook::jobworker {

using namespace std::chrono_literals;

namespace {

// Room for the longest restore step a driver runs, with its own session set-up: IOS XE's
// configure replace alone may take 120 s. A driver whose restore needs longer extends it.
constexpr base::Duration kLateRollbackBudget = 5min;
constexpr char kPlaceholderOpen[] = "{{nbrk-secret:";
constexpr char kPlaceholderClose[] = "}}";
// The "deploying" status is a courtesy to the core: a slow core must not eat into the time
// the router's own confirm window leaves for validation and commit.
constexpr base::Duration kStatusPostWait = 5s;

// Joins a driver's errors untrimmed, as the capability, apply and validation texts do.
std::string joinRaw(std::string text, const std::optional<base::Error>& err,
                    const std::vector<std::string>& errors) {
  if (err) text += ": " + err->message();
  for (const auto& e : errors) text += "; " + e;
  return text;
}

template <class T>
std::optional<base::Error> errOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The restore-point directory, opened under the link rule (made 0700 when missing) and kept
// private: every later step, its mode included, acts on the descriptor, never on the path.
base::Result<base::OpenDir> privateDir(const std::string& dir) {
  auto d = base::OpenDirForWrite(dir, 0700);
  if (!d) return base::Fail(d.error());
  if ((d->st.st_mode & 07777) != 0700 && ::fchmod(d->fd.get(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod " + d->path));
  }
  return d;
}

// A restore point the driver could not put back is kept whole in a file of its own (the job
// log is cut at 200 lines), masked as the job log is. Gives where it is, for the job's error.
std::string keepRestorePoint(const std::string& stateDir, jobRun& run, const Job& job,
                             const std::vector<std::string>& lines) {
  const std::string dir = stateDir + "/" + kRestorePointDir;
  const std::string name = restorePointName(job.RouterID, job.JobID);
  const std::string path = dir + "/" + name;
  std::string text;
  for (const auto& l : lines) text += run.Mask(l) + "\n";
  base::Status st;
  if (auto d = privateDir(dir); !d) {
    st = base::Fail(d.error());
  } else if (auto place = base::PlaceIn(*d, name); !place) {
    st = base::Fail(place.error());
  } else {
    st = base::WriteFileAtomicAt(*place, text, {.mode = 0600});
  }
  if (st) {
    run.Log(fmt::format("Restore point kept in full in {} ({} lines)", path, lines.size()));
    return "restore point kept in full in " + path;
  }
  const std::string why = fmt::format(
      "could not write the restore point to {}: {}; it is only in the job log, "
      "which may be cut, and in the agent's log",
      path, st.error().message());
  run.Log("ERROR: " + why);
  for (const auto& l : lines) run.AgentLog(l);
  return why;
}

// A failed step told the one way (drivers::FailureText): the phrase, how the driver's restore
// ended and where a restore point kept for it is, the agent's words, the router's output last.
// Every part is masked before it is built, so that no mask lengthens it past a cap afterwards.
struct stepFailure {
  const jobRun& run;
  drivers::FailureText text;

  stepFailure(const jobRun& r, std::string phrase, std::string detail) : run(r) {
    text.Phrase = run.Mask(std::move(phrase));
    text.Detail = run.Mask(std::move(detail));
  }
  // How out's restore ended, then where a restore point went, then how many warnings the job
  // log holds: the operator reads them before believing a verdict.
  void restore(const drivers::DriverResult* out, const std::string& kept, size_t warnings) {
    std::string r = out != nullptr ? out->Restore : "";
    if (!kept.empty()) r += (r.empty() ? "" : "; ") + kept;
    if (warnings > 0) {
      r += fmt::format("{}{} warning{} in the job log (\"WARN: \" lines)", r.empty() ? "" : "; ",
                       warnings, warnings == 1 ? "" : "s");
    }
    text.Restore = run.Mask(std::move(r));
  }
  void routerOutput(const drivers::DriverResult* out) {
    if (out == nullptr || out->RouterOutput.empty()) return;
    if (!text.RouterOutput.empty()) text.RouterOutput.push_back('\n');
    text.RouterOutput += run.Mask(out->RouterOutput);
  }
  std::string error() const { return text.Build(kMaxErrorBytes); }
  std::string logLine() const {
    constexpr std::string_view kError = "ERROR: ";
    return std::string(kError) + text.Build(kMaxLineBytes - kError.size());
  }
};

// The verdict of a driver's restore as a job-log line of its own, so that no cut of a longer
// line hides it.
void logVerdict(jobRun& run, const drivers::DriverResult* out) {
  if (out == nullptr || out->Restore.empty()) return;
  run.Log(
      drivers::CutText((out->Restored ? "" : "ERROR: ") + run.Mask(out->Restore), kMaxLineBytes));
}

// The "WARN: " lines of the job log so far.
size_t warningLines(const JobResult& res) {
  return static_cast<size_t>(std::count_if(res.Logs.begin(), res.Logs.end(), [](const auto& l) {
    return std::string_view(l).starts_with("WARN: ");
  }));
}

// A driver's warnings, then its lines: the lines may hold as much of the router's output as
// the log's line cap lets through, and no cap may drop a warning behind them.
void copyOutcome(jobRun& run, const drivers::DriverResult& out) {
  for (const auto& w : out.Warnings) run.Log("WARN: " + w);
  run.Copy(out.Logs);
}

// The artifact asked for. One whose own id is set and differs is another artifact, whatever
// the core meant, and never reaches the router; one rendered for another router is only
// noted, as the deploy goes by the job's router.
base::Result<client::Artifact> fetchArtifact(client::CoreClient& core, const base::Context& ctx,
                                             const std::string& id, const Job& job, jobRun& run) {
  auto art = core.DownloadArtifact(ctx, id);
  if (!art) return art;
  if (!art->ID.empty() && art->ID != id) {
    return base::Failf("artifact download returned artifact {}, not {}", base::Quote(art->ID),
                       base::Quote(id));
  }
  if (!art->RouterID.empty() && art->RouterID != job.RouterID) {
    run.Log(fmt::format("WARN: artifact {} was rendered for router {}, not {}", id, art->RouterID,
                        job.RouterID));
  }
  return art;
}

}  // namespace

std::string describeFailure(const std::string& phrase, const std::optional<base::Error>& err,
                            const std::vector<std::string>& errors) {
  std::string text = phrase;
  if (err) text += ": " + err->message();
  for (const auto& e : errors) {
    auto t = base::TrimSpace(e);
    if (!t.empty()) text += "; " + std::string(t);
  }
  return text;
}

std::optional<JobResult> evalRevertGuard(const std::optional<drivers::DiffResult>& diff,
                                         const std::optional<base::Error>& fetchErr,
                                         const std::optional<base::Error>& diffErr) {
  JobResult r;
  r.Status = "failed";
  if (fetchErr) {
    r.Error =
        "ROLLBACK_SKIPPED: could not fetch the cancelled deploy to verify router state; not "
        "auto-reverting: " +
        fetchErr->message();
  } else if (diffErr) {
    r.Error =
        "ROLLBACK_SKIPPED: could not compare router against the cancelled deploy; not "
        "auto-reverting: " +
        diffErr->message();
  } else if (diff && diff->HasDiff) {
    r.Error =
        "ROLLBACK_SKIPPED: router no longer matches the cancelled deploy — something changed "
        "since cancellation; not auto-reverting to avoid clobbering it. " +
        diff->Summary;
  } else {
    return std::nullopt;
  }
  return r;
}

JobResult Worker::executeDeploy(const base::Context& ctx, const Job& job,
                                const base::Context& root) {
  jobRun run(log_, job);
  auto& res = run.result();
  std::string kept;  // where a restore point went, once it went to its file
  auto keep = [&](const drivers::DriverResult* out) {
    if (out != nullptr && !out->RestorePoint.empty()) {
      kept = keepRestorePoint(opts_.stateDir, run, job, out->RestorePoint);
    }
  };
  auto fail = [&](std::string line, std::string error) {
    if (!line.empty()) run.Log(std::move(line));
    res.Status = "failed";
    res.Error = std::move(error);
    return run.Finish();
  };

  run.Log(fmt::format("Downloading artifact {}", job.ArtifactID));
  auto art = fetchArtifact(*core_, ctx, job.ArtifactID, job, run);
  if (!art) {
    return fail(fmt::format("ERROR: artifact download failed: {}", art.error().message()),
                art.error().message());
  }
  client::Artifact artifact = std::move(*art);
  auto resolved = artifact.ResolveSecrets();
  if (!resolved) {
    return fail("ERROR: " + resolved.error().message(), resolved.error().message());
  }
  // Whatever a router echoes back of the filled-in text must not reach the log or the core.
  for (const auto& [ref, value] : artifact.Secrets) {
    std::string placeholder = kPlaceholderOpen + ref + kPlaceholderClose;
    if (artifact.ConfigText.find(placeholder) == std::string::npos) continue;
    run.AddMask(value, placeholder);
  }
  // Filled in once the router's format is known.
  const std::string withPlaceholders = std::move(artifact.ConfigText);
  artifact.ConfigText = std::move(*resolved);

  auto entry = reg_.Find(job.RouterID);
  if (!entry) {
    return fail(
        fmt::format("ERROR: no router entry found for router {}", job.RouterID),
        fmt::format("router {} not found in registry (check agent assignment and auth file)",
                    job.RouterID));
  }
  auto drv = makeDriver(artifact.Platform);
  if (!drv) {
    return fail(
        fmt::format("ERROR: unsupported platform {}: {}", artifact.Platform, drv.error().message()),
        drv.error().message());
  }
  drivers::Driver& d = **drv;
  // A secret goes in as the format reads it where its placeholder stands (escaped inside
  // quotes); one no form of the line carries would reach the router as another value, or
  // change what is around it.
  auto written =
      fillSecrets(artifact.Platform, entry->Transport, withPlaceholders, artifact.Secrets);
  if (!written) return fail("ERROR: " + written.error().message(), written.error().message());
  for (auto& [form, placeholder] : written->Forms) run.AddMask(form, placeholder);
  artifact.ConfigText = std::move(written->Text);
  run.Log(fmt::format("Connecting to {} ({})", entry->Host, artifact.Platform));
  auto creds = credsForRouter(job.RouterID);
  if (!creds) return fail("ERROR: " + creds.error().message(), creds.error().message());
  if (auto st = d.Connect(ctx, router::targetFor(*entry), *creds); !st) {
    return fail("ERROR: connect failed: " + st.error().message(), st.error().message());
  }
  internal::disconnectOnReturn disconnect{d, ctx};

  run.Log("Validating platform capabilities");
  auto caps = d.ValidateCapabilities(ctx, artifact);
  if (!caps || !caps->Supported) {
    std::string text = joinRaw("capability validation failed", errOf(caps),
                               caps ? caps->Errors : std::vector<std::string>{});
    return fail("ERROR: " + text, text);
  }
  for (const auto& w : caps->Warnings) run.Log("WARN: " + w);

  std::vector<std::string> guardWarnings;  // what the revert leaves of the cancelled deploy
  if (std::string verifyID = internal::payloadText(job, "verify_artifact_id"); !verifyID.empty()) {
    run.Log(fmt::format(
        "Cancel-rollback: verifying router still matches the cancelled deploy ({}) before "
        "reverting",
        verifyID));
    std::optional<drivers::DiffResult> diff;
    std::optional<base::Error> fetchErr, diffErr;
    auto cancelled = fetchArtifact(*core_, ctx, verifyID, job, run);
    if (!cancelled) {
      fetchErr = cancelled.error();
    } else {
      auto dr = d.DiffAgainstArtifact(ctx, *cancelled, drivers::ManagedScope{});
      if (dr) {
        diff = std::move(*dr);
      } else {
        diffErr = dr.error();
      }
    }
    if (auto refused = evalRevertGuard(diff, fetchErr, diffErr)) {
      return fail(refused->Error, refused->Error);
    }
    run.Log("Cancel-rollback: " + diff->Summary);
    for (const auto& w : diff->Warnings) {
      run.Log("WARN: " + w);
      guardWarnings.push_back(w);
    }
    // A guard that compared nothing has seen no evidence either way: the revert goes on, but
    // is not called safe.
    if (!diff->NothingCompared) {
      run.Log("Cancel-rollback: router still matches the cancelled deploy — safe to revert");
    }
  }

  // From the first change on, a stop lets the job finish (within the drain's bound) and a
  // record on disk names it until its result has reached the core.
  std::string recordWarn;
  if (!beginWriting(job, "apply", &recordWarn)) {
    return fail("ERROR: agent stopping; the apply was not started",
                "agent stopped before the apply");
  }
  struct writingEnds {
    Worker& w;
    const Job& job;
    ~writingEnds() { w.endWriting(job); }
  } writingEnds{*this, job};
  if (!recordWarn.empty()) run.Log(recordWarn);
  run.Log("Applying configuration");
  drivers::ApplyOptions opts{.DryRun = false,
                             .CommitConfirmTimeoutSecs = 90,
                             .RollbackOnFailure = true,
                             .IgnoreWarnings = false};
  opts.RestorePointTaken = [&](const std::string& where) {
    run.Log("Restore point: " + where);
    if (auto warn = noteRestorePoint(job, where)) run.Log(*warn);
  };
  auto applied = d.ApplyConfig(ctx, artifact, opts);
  if (const drivers::DriverResult* out = drivers::OutcomeOf(applied)) {
    copyOutcome(run, *out);
    keep(out);
  }
  if (!applied || !applied->Success) {
    const drivers::DriverResult* out = drivers::OutcomeOf(applied);
    logVerdict(run, out);
    stepFailure f(
        run, "apply failed",
        joinRaw("", errOf(applied), applied ? applied->Errors : std::vector<std::string>{}));
    f.restore(out, kept, warningLines(res));
    f.routerOutput(out);
    return fail(f.logLine(), f.error());
  }

  run.Log("Configuration applied — validating before confirming");
  {
    // On this thread, so the status can never reach the core after the result.
    auto [sctx, cancelStatus] = base::Context::WithTimeout(ctx, kStatusPostWait);
    if (auto st = core_->UpdateJobStatus(sctx, cfg_.AgentID, job.JobID, "deploying"); !st) {
      run.Log("WARN: failed to report deploying status: " + st.error().message());
    }
    cancelStatus();
  }

  // A rollback needed after the job's time-out ended would fail before it starts and leave the
  // router with an unvalidated change; it gets a bounded context of its own instead. At
  // shut-down the root has ended too and there is no fresh context to give.
  // told: how the rollback ended, as its result tells it.
  auto rollback = [&](bool& ok, drivers::DriverResult& told) {
    base::Context rctx = ctx;
    base::Context::CancelFunc cancel = [] {};
    if (ctx.Done() && !root.Done()) {
      auto [c, cf] = base::Context::WithTimeout(root, kLateRollbackBudget);
      rctx = c;
      cancel = cf;
      run.Log(fmt::format("Job time-out reached; rolling back under a fresh {} context",
                          base::FormatDuration(kLateRollbackBudget)));
    }
    stepTo(job, "rollback");
    auto rb = d.Rollback(rctx);
    cancel();
    const drivers::DriverResult* out = drivers::OutcomeOf(rb);
    if (out != nullptr) {
      copyOutcome(run, *out);
      keep(out);
      told.Restore = out->Restore;
      told.Restored = out->Restored;
      told.RouterOutput = out->RouterOutput;
    }
    logVerdict(run, out);
    // Success says the router runs, and would boot into, the pre-deploy configuration; a
    // "partial" one (its save failed) can be that, and its warnings are in the log above.
    ok = rb && rb->Success;
    if (!ok) {
      const std::string why =
          describeFailure("", errOf(rb), rb ? rb->Errors : std::vector<std::string>{});
      // A driver that gave no verdict of its own still has its reason stand in the job's
      // error, where no cap reaches it.
      if (told.Restore.empty()) {
        std::string_view reason = why;
        if (reason.size() >= 2) reason.remove_prefix(2);  // the ": " or "; " describeFailure put
        told.Restore = "rollback did NOT complete: " +
                       drivers::VerdictCause(told, reason.empty() ? "no reason given" : reason);
      }
      stepFailure f(run, "rollback did NOT complete", why);
      f.restore(out, kept, 0);
      f.text.Suffix = " — the device may still carry the pushed configuration";
      f.routerOutput(out);
      run.Log(f.logLine());
    }
  };

  stepTo(job, "post-deploy validation");
  run.Log("Running post-deploy validation");
  auto validated = d.ValidatePostDeploy(ctx, artifact);
  std::string postDeploy;
  if (const auto* out = drivers::OutcomeOf(validated)) copyOutcome(run, *out);
  if (validated) postDeploy = validated->Status;
  // A failed validation or commit rolls back; the job fails with the reason recorded, and its
  // error says first how the rollback ended.
  auto rollBackAndFail = [&](const char* phrase, std::string detail,
                             const drivers::DriverResult* step, const char* reason) {
    stepFailure f(run, phrase, std::move(detail));
    f.routerOutput(step);
    f.text.Suffix = " — rolling back";
    run.Log(f.logLine());
    bool ok = false;
    drivers::DriverResult told;
    rollback(ok, told);
    f.text.Suffix = ok ? "" : " (rollback also failed)";
    f.restore(&told, kept, warningLines(res));
    f.routerOutput(&told);
    res.ValidationResults = {
        {"post_deploy", postDeploy}, {"rolled_back", ok}, {"rollback_reason", reason}};
    return fail("", f.error());
  };
  if (!validated || !validated->Success) {
    return rollBackAndFail(
        "post-deploy validation failed",
        joinRaw("", errOf(validated), validated ? validated->Errors : std::vector<std::string>{}),
        drivers::OutcomeOf(validated), "post-deploy validation failed");
  }

  if (applied->NeedsConfirm) {
    run.Log("Validation passed — confirming staged configuration");
    stepTo(job, "commit");
    auto committed = d.Commit(ctx);
    if (const auto* out = drivers::OutcomeOf(committed)) run.Copy(out->Logs);
    if (!committed || !committed->Success) {
      return rollBackAndFail(
          "commit failed after successful validation",
          describeFailure("", errOf(committed),
                          committed ? committed->Errors : std::vector<std::string>{}),
          drivers::OutcomeOf(committed), "commit failed after successful validation");
    }
  }

  run.Log("Deployment complete — validated and confirmed");
  res.Status = "success";
  res.Warnings = std::move(guardWarnings);
  res.Warnings.insert(res.Warnings.end(), applied->Warnings.begin(), applied->Warnings.end());
  res.Warnings.insert(res.Warnings.end(), validated->Warnings.begin(), validated->Warnings.end());
  res.ValidationResults = {{"post_deploy", postDeploy}, {"validated_before_commit", true}};
  return run.Finish();
}

}  // namespace nimbrook::jobworker
