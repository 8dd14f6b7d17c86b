// Restoring the restore point after a failed apply and on Rollback, with the read-back.
#include <algorithm>
#include <chrono>

#include "internal/drivers/failure.h"
#include "internal/drivers/restore_context.h"
#include "internal/drivers/sshcmd/work.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"

namespace nimbrook::vyos {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using drivers::DriverResult;
using nlohmann::json;
using sshcmd::Output;
using sshcmd::ShellQuote;
using namespace internal;

namespace {

// A rollback that did not bring the restore point back: its verdict goes first in the job's
// error.
DriverResult notRolledBack(std::string verdict) {
  DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Restore = std::move(verdict);
  return r;
}

std::string describeDifferences(const std::vector<std::string>& diff) {
  std::string out = "the running configuration read back differs from the restore point: ";
  for (size_t i = 0; i < diff.size() && i < kNamedDifferences; ++i) {
    if (i > 0) out += "; ";
    out += diff[i];
  }
  if (diff.size() > kNamedDifferences) {
    out += fmt::format("; and {} more", diff.size() - kNamedDifferences);
  }
  return out;
}

// A restore the agent stopped waiting for: not a success, and nothing to redo while it may run.
std::string stillRunning(std::string_view what, base::WallTime until, std::string_view backup) {
  return fmt::format(
      "{} incomplete: the load and commit may still be running on the router until {}; {}; "
      "backup at {}: restore by hand only once nothing is loading",
      what, base::FormatRFC3339(until), sshcmd::kLaterJobsWait, backup);
}

// A load over the API whose answer was lost: the router serves it outside the configure lock,
// so no request can tell its end.
std::string loadUnanswered(std::string_view what, std::string_view backup) {
  return fmt::format(
      "{} incomplete: the load may still be running on the router, where nothing bounds it; the "
      "next job on this router does not wait for it; backup at {}: restore by hand only once "
      "nothing is loading",
      what, backup);
}

std::string stoppedWaiting(std::string_view why) {
  return fmt::format("the agent stopped waiting for the restore's load and commit: {}", why);
}

constexpr char kLeftLive[] =
    "the running configuration may hold part of this artifact, committed but not saved";

}  // namespace

Driver::restoreOutcome Driver::restoreBackup(const Context& ctx, bool save) {
  restoreOutcome res;
  Output backup = ssh_->readFile(ctx, backupPath_);
  if (neverStarted(backup)) {
    // The connection is gone (its context ended, the router dropped it) and the read never
    // ran: a new connection for the restore.
    auto runner = dialSSH(ctx);
    if (!runner) {
      res.backupUnreadable = true;
      res.why =
          base::wrap(runner.error(), "ssh connect to {}:{}", target_.Host, kSSHPort).message();
      return res;
    }
    (void)ssh_->close();
    ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
    backup = ssh_->readFile(ctx, backupPath_);
  }
  if (!backup.ok()) {
    res.backupUnreadable = true;
    res.why = backup.Err->message();
    return res;
  }
  // Loading an empty file and committing it would empty the router.
  if (base::TrimSpace(backup.Text).empty()) {
    res.backupUnreadable = true;
    res.why = fmt::format("{} is empty", backupPath_);
    return res;
  }
  const size_t lines = save ? 6 : 5;
  const std::string dir = backupPath_.substr(0, backupPath_.rfind('/'));
  const std::string check = ownFile(dir, kCheckPrefix);
  bool mayRun = false;  // an attempt the agent gave up on may still load on the router
  auto attempt = [&](const std::string& file) {
    // A restore is never cut by the apply's bound: the router bounds it only as a runaway.
    base::MonoTime until{};
    Output out = script(ctx, buildLoadScript(file, save, check), opts_.restoreScript, &until, true);
    mayRun = mayStillRun(out);
    if (mayRun) {
      // At the latest, in whole seconds on the wall clock.
      res.runningUntil =
          std::chrono::ceil<std::chrono::seconds>(clock_->Now() + (until - clock_->Monotonic()));
    }
    res.output = out.Text;
    res.why = out.ok() ? scriptFailure(out.Text, lines) : out.Err->message();
    const std::string failedStep = out.ok() ? firstLineAfter(out.Text, kStepFailedMarker) : "";
    res.saveFailed = failedStep == "save";
    if (failedStep == "read-back") {
      res.why = fmt::format(
          "loaded and committed, but the running configuration could not be "
          "saved to {} for the read-back: {}",
          check, deviceOutput(out.Text));
    }
  };
  attempt(backupPath_);
  // A second try with a fresh copy of what was read back, started only with the script's whole
  // limit ahead: a load and commit cut off halfway may leave the router half restored. Never
  // over a first one that may still run: it would only wait that one out, with too little left.
  if (!res.why.empty() && !res.saveFailed && !mayRun &&
      drivers::TimeFor(ctx, opts_.restoreScript.Wait)) {
    const std::string second = ownFile(dir, kRollbackPrefix);
    // A copy that could not be written may hold an older restore point: never load it.
    if (auto w = ssh_->writeFile(ctx, second, backup.Text); !w) {
      res.why += fmt::format("; second copy {}: {}", second, w.error().message());
    } else if (drivers::TimeFor(ctx, opts_.restoreScript.Wait)) {
      attempt(second);
    }
  }
  if (!res.why.empty() && !res.saveFailed) return res;
  // "Restored" is what the router holds now, saved the way the restore point was. A running
  // configuration the read-back cannot confirm is no unsaved restore either.
  const std::string unsaved = res.saveFailed ? fmt::format("not saved ({}); ", res.why) : "";
  Output now = ssh_->readFile(ctx, check);
  if (!now.ok()) {
    res.saveFailed = false;
    res.why = fmt::format("{}loaded and committed, but the read-back of {} failed: {}", unsaved,
                          check, now.Err->message());
    return res;
  }
  if (auto diff = textDifferences(backup.Text, now.Text); !diff.empty()) {
    res.saveFailed = false;
    res.partial = true;
    res.why = unsaved + describeDifferences(diff);
  }
  return res;
}

Driver::restoreOutcome Driver::restore(const Context& ctx, bool save,
                                       std::vector<std::string>& logs) {
  restoreOutcome res;
  if (auto w = awaitRouterWork(ctx, "restoring", &logs); !w) {
    res.why = w.error().message();
    return res;
  }
  if (appliedVia_ == Path::SSH) return restoreBackup(ctx, save);
  if (auto l = api_->configFile(ctx, "load", backupPath_); !l) {
    res.loadNotSent = httpc::IsNotSent(l.error());
    res.why =
        res.loadNotSent ? "the load was not sent: " + l.error().message() : l.error().message();
    res.loadUnanswered = !res.loadNotSent && l.error().payload<requestEnded>() == nullptr;
    return res;
  }
  if (save) {
    if (auto s = api_->configFile(ctx, "save"); !s) {
      res.saveFailed = true;
      res.why = s.error().message();
    }
  }
  return readBackTree(ctx, std::move(res));
}

Driver::restoreOutcome Driver::readBackTree(const Context& ctx, restoreOutcome res) {
  // A running configuration the read-back cannot confirm is no unsaved restore either.
  const std::string unsaved = res.saveFailed ? fmt::format("not saved ({}); ", res.why) : "";
  auto fail = [&](std::string why) {
    res.saveFailed = false;
    res.why = unsaved + std::move(why);
    return res;
  };
  auto now = api_->retrieve(ctx, "showConfig", {});
  if (!now) {
    return fail(fmt::format("loaded, but the read-back of the running configuration failed: {}",
                            now.error().message()));
  }
  const std::optional<json> want = jsonTree(preApplyTree_), got = jsonTree(*now);
  if (!want || !got) {
    return fail("loaded, but the running configuration read back is not a configuration tree");
  }
  if (auto diff = treeDifferences(*want, *got); !diff.empty()) {
    res.partial = true;
    return fail(describeDifferences(diff));
  }
  return res;
}

base::Duration Driver::restoreBudget(bool save) {
  // The wait before the restore: an apply-type session this driver gave up on (one of a
  // restore, whose bound is an hour, is not worth waiting out here: a restore held up that
  // long fails at once instead), or the barrier request.
  base::Duration wait{};
  if (ssh_ && !routerClear_) wait += kScriptLimit;
  if (auto lost = work_->Unbounded(workKey_); api_ && (!lost || *lost)) wait += kAPITimeout;
  if (appliedVia_ == Path::API) {
    return kAPIRestoreBudget + (save ? base::Duration(kAPITimeout) : base::Duration::zero()) + wait;
  }
  return kSSHRestoreBudget + wait;
}

void Driver::restoreAfterFailedApply(const Context& ctx, DriverResult& r) {
  // Never what is left of the operation's context: a job time-out or a shut-down would cut the
  // load and commit off halfway. A fresh context, long enough for the step the restore runs.
  const base::Duration budget = restoreBudget(false);
  auto [rctx, cancel] = Context::WithTimeout(ctx.Lifeline(), budget);
  if (ctx.Done()) {
    r.Logs.push_back(
        fmt::format("the operation ended during the apply; restoring under a fresh {} context",
                    base::FormatDuration(budget)));
  }
  const restoreOutcome res = restoreKept(rctx, false, r.Logs);
  cancel();
  // How the restore ended goes first in the job's error (Restore).
  if (res.why.empty()) {
    r.Logs.push_back("restored pre-apply config");
    r.Restore = r.Logs.back();
    r.Restored = true;
    return;
  }
  if (res.runningUntil) {
    r.Logs.push_back(drivers::RedactSecrets(stoppedWaiting(res.why)));
    r.Restore = stillRunning("restore", *res.runningUntil, backupPath_);
    return;
  }
  if (res.loadUnanswered) {
    r.Logs.push_back(drivers::RedactSecrets(
        fmt::format("the restore's load got no answer from the router's API: {}", res.why)));
    r.Restore = loadUnanswered("restore", backupPath_);
    return;
  }
  // The cause may hold the router's output: the verdict holds its first words, so that the
  // backup's path after them survives every cap.
  const std::string cause = drivers::VerdictCause(r, drivers::RedactSecrets(res.why));
  if (res.partial) {
    r.Restore = drivers::RedactSecrets(
        fmt::format("restore partial: {}; restore manually from {}", cause, backupPath_));
    return;
  }
  r.Restore = drivers::RedactSecrets(fmt::format("restore failed: {}; {}; restore manually from {}",
                                                 cause, kLeftLive, backupPath_));
}

Result<DriverResult> Driver::Rollback(const Context& ctx) {
  auto r = rollback(ctx);
  if (r) {
    afterRestore(*r);
    noteNamed(*r);
  }
  return r;
}

Result<DriverResult> Driver::rollback(const Context& callerCtx) {
  const auto start = std::chrono::steady_clock::now();
  if (!hasBackup_) {
    DriverResult r = failResult("no backup available for rollback");
    r.DurationMs = msSince(start);
    return r;
  }
  const bool viaSSH = appliedVia_ == Path::SSH;
  // A rollback that could not start still says why, and where the backup is.
  auto couldNotRun = [&](std::string why) {
    DriverResult f = failResult(why);
    const std::string cause = drivers::VerdictCause(f, why);
    f.Restore = drivers::RedactSecrets(fmt::format(
        "rollback could not run: {}; the device still carries the new configuration; restore "
        "manually from {}",
        cause, backupPath_));
    return f;
  };
  if (viaSSH && !ssh_) return couldNotRun("read backup: not connected over ssh");
  // A load and commit cut off halfway may leave the router half restored.
  drivers::RestoreContext rc(callerCtx, restoreBudget(saveRan_));
  std::vector<std::string> waitLogs;
  // After a save the saved file may hold the change too: it is written again.
  const restoreOutcome res = restoreKept(rc.ctx(), saveRan_, waitLogs);
  auto withLogs = [&](DriverResult f) {
    if (rc.fresh()) f.Logs.push_back(rc.Note());
    f.Logs.insert(f.Logs.end(), waitLogs.begin(), waitLogs.end());
    return f;
  };
  if (res.backupUnreadable) {
    return withLogs(couldNotRun(drivers::RedactSecrets(fmt::format("read backup: {}", res.why))));
  }
  if (res.runningUntil) {
    // The restore point stays; a later rollback first waits the load out.
    DriverResult p =
        withLogs(notRolledBack(stillRunning("rollback", *res.runningUntil, backupPath_)));
    p.Logs.push_back(drivers::RedactSecrets(stoppedWaiting(res.why)));
    p.Status = drivers::kStatusPartial;
    p.DurationMs = msSince(start);
    return p;
  }
  if (res.loadUnanswered) {
    DriverResult p = withLogs(notRolledBack(loadUnanswered("rollback", backupPath_)));
    p.Logs.push_back(drivers::RedactSecrets(
        fmt::format("the rollback's load got no answer from the router's API: {}", res.why)));
    p.Status = drivers::kStatusPartial;
    p.DurationMs = msSince(start);
    return p;
  }
  if (res.partial) {
    // Every step ran, but the router does not hold the restore point: what differs is named,
    // and the restore point stays for another try.
    DriverResult p = withLogs(notRolledBack(""));
    const std::string cause = drivers::VerdictCause(p, drivers::RedactSecrets(res.why));
    p.Restore = drivers::RedactSecrets(
        fmt::format("rollback partial: {}; restore manually from {}", cause, backupPath_));
    p.Status = drivers::kStatusPartial;
    return p;
  }
  if (!res.why.empty() && !res.saveFailed) {
    // The cause may hold the router's output: the verdict holds its first words (a longer one
    // goes whole to the router's output), so that the backup's path survives every cap.
    DriverResult f = withLogs(notRolledBack(""));
    const std::string cause = drivers::VerdictCause(f, drivers::RedactSecrets(res.why));
    f.Restore = drivers::RedactSecrets(fmt::format("{}: {}; restore manually from {}",
                                                   viaSSH ? "rollback failed" : "rollback load",
                                                   cause, backupPath_));
    if (viaSSH && f.RouterOutput.empty()) {
      f.RouterOutput = drivers::RedactSecrets(deviceOutput(res.output));
    }
    return f;
  }
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (rc.fresh()) r.Logs.push_back(rc.Note());
  r.Logs.insert(r.Logs.end(), waitLogs.begin(), waitLogs.end());
  r.Logs.push_back("rolled back to pre-apply config");
  r.Restore = r.Logs.back();
  r.Restored = true;
  if (viaSSH) r.Logs.push_back(drivers::RedactSecrets("output: " + deviceOutput(res.output)));
  if (res.saveFailed) {
    // Not a success: a restart would bring back what the rollback removed. The restore point
    // stays for another try.
    r.Success = r.Restored = false;
    r.Status = drivers::kStatusPartial;
    r.Warnings.push_back(drivers::RedactSecrets(fmt::format(
        "rollback applied but not saved: the pre-apply configuration is running again, while "
        "the saved configuration may still hold the rolled-back one; save on the router or "
        "restore from {}. Cause: {}",
        backupPath_, res.why)));
    r.Restore = fmt::format(
        "rollback not saved: the pre-apply configuration runs again, but the saved one may hold "
        "the rolled-back one; save on the router or restore from {}",
        backupPath_);
  } else {
    hasBackup_ = false;
    saveRan_ = false;
  }
  r.DurationMs = msSince(start);
  return r;
}

}  // namespace nimbrook::vyos
