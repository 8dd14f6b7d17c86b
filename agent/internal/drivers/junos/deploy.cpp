// The deploy: staging with commit confirmed, confirming, rolling back, and the checks around it.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/netconf/junos_parsers.h"

namespace nimbrook::junos {

using base::Result;
using drivers::DriverError;
using drivers::DriverResult;

namespace {

constexpr char kLapsedCommit[] = "confirm window lapsed; the router has rolled back";
constexpr char kLapsedRollback[] =
    "confirm window lapsed; the router reverts to the previous configuration on its own";
constexpr char kNothingToRollBack[] = "nothing to roll back (no commit issued by this deploy)";

void redact(std::vector<std::string>& lines) {
  for (auto& l : lines) l = redactSecrets(l);
}

// Every text a deploy operation hands back has secret values masked: router replies echo the
// candidate, secrets included.
DriverResult scrub(DriverResult r) {
  redact(r.Logs);
  redact(r.Warnings);
  redact(r.Errors);
  r.Restore = redactSecrets(r.Restore);
  r.RouterOutput = redactSecrets(r.RouterOutput);
  return r;
}

base::Error failure(std::string_view category, std::string message, bool retryable) {
  return DriverError{.Category = std::string(category),
                     .Message = redactSecrets(message),
                     .Detail = "",
                     .Retryable = retryable}
      .ToError();
}

// A failure that carries the work done before it.
std::unexpected<base::Error> failWith(base::Error err, DriverResult partial) {
  return base::Fail(drivers::WithPartial(err, scrub(std::move(partial))));
}

// A request the router answered with a refusal, as opposed to one whose answer never came
// (the session cut, a time-out): a request of the second kind may have run.
bool refused(const base::Error& e) { return e.payload<netconf::RPCErrorReply>() != nullptr; }

std::string wallText(base::WallTime t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// "committed <when> by <user> via <client>, rollback in N mins", from what the history gave.
std::string describePending(const PendingCommit& p) {
  std::string out = "committed";
  if (!p.DateTime.empty()) out += " " + p.DateTime;
  if (!p.User.empty()) out += " by " + p.User;
  if (!p.Client.empty()) out += " via " + p.Client;
  if (p.Minutes > 0) return out + fmt::format(", rollback in {} mins", p.Minutes);
  return out + ", marked commit confirmed";
}

std::string routerTimeText(int64_t seconds) {
  return wallText(base::WallTime(std::chrono::seconds(seconds)));
}

}  // namespace

base::Duration Driver::confirmTimeLeft() const {
  if (!confirmDeadline_) return base::Duration::zero();
  return *confirmDeadline_ - clock_->Monotonic();
}

Driver::DeletePrefix Driver::buildLegacyDeletePrefix() {
  auto reply = session_->GetPolicyOptions();
  if (!reply) return {"", reply.error()};
  return {deleteStatementsFor(*reply), std::nullopt};
}

Result<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  if (!session_) return base::Fail(failure("connection_error", "not connected to router", true));
  const base::MonoTime start = clock_->Monotonic();
  DriverResult r;
  r.Logs.push_back(fmt::format("connecting to {}:{} via NETCONF", target_.Host, target_.Port));
  if (opts.DryRun) {
    r.Logs.push_back("DRY RUN: skipping NETCONF load");
    r.Success = true;
    r.Status = drivers::kStatusSkipped;
    return r;
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  purged_.clear();
  if (auto st = session_->Lock(); !st) {
    return base::Fail(failure(
        "lock_error", fmt::format("failed to lock candidate config: {}", st.error()), true));
  }
  r.Logs.push_back("candidate config locked");

  // Whether the candidate was discarded.
  auto cleanup = [&] {
    const auto discarded = session_->DiscardChanges();
    if (!discarded) {
      r.Logs.push_back(fmt::format("warning: discard-changes failed: {}", discarded.error()));
    }
    if (auto st = session_->Unlock(); !st) {
      r.Logs.push_back(fmt::format(
          "warning: unlock failed (lock may persist until session timeout): {}", st.error()));
    }
    return discarded.has_value();
  };
  // A failure result carries the log lines, and how the router was left: nothing committed
  // unless a verdict says otherwise.
  auto fail = [&](std::string_view category, std::string message,
                  std::optional<std::string> verdict = std::nullopt) {
    const bool discarded = cleanup();
    DriverResult partial;
    partial.Logs = std::move(r.Logs);
    partial.Restored = !verdict;
    partial.Restore = verdict.value_or(
        discarded ? "nothing was committed: the candidate was discarded, and the router runs the "
                    "configuration from before"
                  : "nothing was committed, and the router runs the configuration from before; "
                    "the candidate could not be discarded and may hold the artifact");
    return failWith(failure(category, std::move(message), false), std::move(partial));
  };
  auto succeed = [&](bool needsConfirm) {
    r.Success = true;
    r.Status = drivers::kStatusSuccess;
    r.NeedsConfirm = needsConfirm;
    r.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start).count();
    return scrub(std::move(r));
  };
  // The delete prefix and the artifact, loaded into the candidate; the load's error or none.
  auto load = [&](const std::string& prefix) -> std::optional<base::Error> {
    std::string text;
    if (!prefix.empty()) {
      text.reserve(prefix.size() + artifact.ConfigText.size());
      text.append(prefix).append(artifact.ConfigText);
      r.Logs.push_back(fmt::format("prepended {} legacy-namespace delete statements",
                                   std::count(prefix.begin(), prefix.end(), '\n')));
    } else {
      text = artifact.ConfigText;
    }
    auto warnings = session_->LoadSetConfig(text);
    if (!warnings) return warnings.error();
    r.Logs.push_back(fmt::format("loaded {} bytes of set-format config", text.size()));
    for (const auto& w : *warnings) {
      r.Warnings.push_back(w);
      if (netconf::IsStatementNotFound(w)) {
        r.Logs.push_back(fmt::format(
            "warning: a delete matched nothing on the device, so our record of it is out of "
            "date: {}",
            w));
      } else {
        r.Logs.push_back("warning: " + w);
      }
    }
    return std::nullopt;
  };

  // A commit confirmed still waiting on the router (a lost answer of an earlier deploy, or an
  // operator's) decides everything below: a deploy over it would report a success the router
  // then reverts, and its rollback 1 would be that pending change.
  auto history = session_->GetRPC("<get-commit-information/>");
  if (!history) {
    return fail("commit_history_error",
                fmt::format("could not read the commit history to look for a pending commit "
                            "confirmed: {}",
                            history.error()));
  }
  const CommitHistory commits = parseCommitHistory(*history);
  if (!commits.HasEntries) {
    return fail("commit_history_error",
                "the commit history reply lists no commit, so whether a commit confirmed is "
                "pending cannot be told");
  }
  if (commits.Pending) {
    const PendingCommit& p = *commits.Pending;
    // Its comment outlives its window (a commit check confirms it without an entry of its
    // own), so the router's clock alone says whether the window is still open.
    auto uptime = session_->GetRPC("<get-system-uptime-information/>");
    const int64_t now = uptime ? parseRouterTime(*uptime) : 0;
    const int64_t end = ConfirmWindowEnd(p);
    if (now <= 0 || end <= 0) {
      std::string why;
      if (!uptime) {
        why = fmt::format("the router's time could not be read: {}", uptime.error());
      } else if (now <= 0) {
        why = "the router's time is not in its reply";
      } else if (p.CommittedAt <= 0) {
        why = "the entry gives no commit time";
      } else {
        why = "the entry gives no window length";
      }
      return fail("commit_history_error",
                  fmt::format("the newest commit on the router is a commit confirmed ({}), and "
                              "whether its window is still open cannot be told ({}); nothing was "
                              "deployed over it",
                              describePending(p), why));
    }
    // The router's own rollback runs when the window ends: for a margin after it the commit
    // still counts as pending.
    if (end + kConfirmMargin.count() <= now) {
      r.Logs.push_back(fmt::format(
          "the newest commit on the router is a commit confirmed ({}) whose window ended at {} "
          "by the router's clock: nothing is pending",
          describePending(p), routerTimeText(end)));
    } else {
      const std::string what =
          "a commit confirmed is pending on the router, or was confirmed with commit check (" +
          describePending(p) + ")";
      // Inside the margin the window is over, but the router's own rollback may not be.
      const bool ended = end <= now;
      const std::string outcome =
          ended ? fmt::format(
                      "its window has just ended (at {}) and the router's own rollback "
                      "may still run; nothing was deployed over it",
                      routerTimeText(end))
                : fmt::format("its window ends at {}; nothing was deployed over it",
                              routerTimeText(end));
      r.Logs.push_back(what + "; checking whether it is this artifact's change");
      // Its change is this artifact's when the configuration before it, with the artifact
      // loaded, is what the router runs now.
      auto notCompared = [&](const auto& why) {
        return fail("pending_commit_error",
                    fmt::format("{}; it could not be compared with this artifact ({}); {}", what,
                                why, outcome));
      };
      if (auto st = session_->Rollback(1); !st) {
        return notCompared(fmt::format("load rollback 1: {}", st.error()));
      }
      auto before = session_->GetRPC(
          "<get-configuration><configuration><policy-options/></configuration>"
          "</get-configuration>");
      if (!before)
        return notCompared(fmt::format("policy-options of rollback 1: {}", before.error()));
      purged_ = deleteStatementsFor(*before);
      if (auto err = load(purged_)) {
        return fail("load_error", fmt::format("load-configuration failed: {}", *err));
      }
      auto diff = session_->CompareConfiguration();
      if (!diff) return notCompared(fmt::format("compare: {}", diff.error()));
      if (hasConfigChanges(*diff)) {
        return fail("pending_commit_error",
                    fmt::format("{}, and it is not this artifact's change; {}", what, outcome));
      }
      const int64_t left = end - now;
      if (ended) {
        return fail(
            "pending_commit_error",
            fmt::format("{} and holds exactly this artifact's change, but {}", what, outcome));
      }
      if (left <= kConfirmMargin.count()) {
        return fail("pending_commit_error",
                    fmt::format("{} and holds exactly this artifact's change, but only {}s of "
                                "its window are left; {}",
                                what, left, outcome));
      }
      // Taken over as this deploy's own: validation runs, then Commit confirms it or Rollback
      // undoes it with rollback 1, which is the configuration from before it.
      cleanup();
      drivers::ReportRestorePoint(
          opts, fmt::format("rollback 1 on the router (the configuration before the pending "
                            "commit confirmed, which the router goes back to in {}s unless it "
                            "is confirmed)",
                            left));
      confirmDeadline_ = clock_->Monotonic() + std::chrono::seconds(left);
      r.Logs.push_back(fmt::format(
          "the pending commit confirmed holds exactly this artifact's change: taken over by this "
          "deploy, to be confirmed after validation (the router reverts it in {}s otherwise)",
          left));
      return succeed(true);
    }
  }

  DeletePrefix prefix = buildLegacyDeletePrefix();
  if (prefix.err) {
    // The deploy still goes ahead, but stale managed objects stay on the router: say so.
    std::string w = fmt::format(
        "could not read policy-options; stale managed objects were not removed: {}", *prefix.err);
    r.Logs.push_back("warning: " + w);
    r.Warnings.push_back(std::move(w));
  }
  purged_ = prefix.text;
  if (auto err = load(prefix.text)) {
    return fail("load_error", fmt::format("load-configuration failed: {}", *err));
  }

  auto diff = session_->CompareConfiguration();
  if (!diff) {
    r.Logs.push_back(fmt::format("warning: could not compare configuration: {}", diff.error()));
  } else if (!hasConfigChanges(*diff)) {
    cleanup();
    r.Logs.push_back("no configuration changes detected; skipping commit");
    return succeed(false);
  } else {
    r.Logs.push_back(fmt::format("configuration diff detected ({} lines)", countLines(*diff)));
  }

  if (auto st = session_->CommitCheck(); !st) {
    return fail("commit_check_error", fmt::format("commit-check failed: {}", st.error()));
  }
  r.Logs.push_back("commit-check passed");

  // Only the commit changes what the router runs.
  drivers::ReportRestorePoint(
      opts, fmt::format("rollback 1 on the router (the configuration before this commit "
                        "confirmed, which the router itself goes back to unless it is "
                        "confirmed within {}s)",
                        kConfirmWindow.count()));
  const base::MonoTime sent = clock_->Monotonic();
  const base::WallTime sentWall = clock_->Now();
  if (auto st = session_->CommitConfirmed(kConfirmMinutes); !st) {
    if (refused(st.error())) {
      return fail("commit_error", fmt::format("commit-confirmed failed: {}", st.error()));
    }
    const std::string live = fmt::format(
        "the change may be live until about {} (the {}s window from when it was "
        "sent), when the router reverts it unconfirmed",
        wallText(sentWall + kConfirmWindow), kConfirmWindow.count());
    return fail("commit_error",
                fmt::format("commit-confirmed failed: {}; its answer was lost, so the router may "
                            "have taken it: {}",
                            st.error(), live),
                "not restored: " + live);
  }
  confirmDeadline_ = sent + kConfirmWindow;
  r.Logs.push_back(fmt::format("commit-confirmed issued (auto-rollback in {}s if not confirmed)",
                               kConfirmWindow.count()));
  if (auto st = session_->Unlock(); !st) {
    r.Logs.push_back(fmt::format("warning: unlock failed: {}", st.error()));
  }
  return succeed(true);
}

Result<DriverResult> Driver::Commit(const base::Context& ctx) {
  if (!session_) return base::Fail(failure("connection_error", "not connected", true));
  if (confirmDeadline_ && confirmTimeLeft() < kConfirmMargin) {
    // The router reverts on its own when the window ends; a commit now could make the
    // reverted candidate active and call it ours.
    return base::Fail(failure("commit_error", kLapsedCommit, false));
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  // Under the lock, so that no other session's staged changes are committed with ours.
  if (auto st = session_->Lock(); !st) {
    return base::Fail(failure(
        "lock_error", fmt::format("failed to lock candidate config: {}", st.error()), true));
  }
  DriverResult r;
  auto commit = session_->Commit();
  if (commit) {
    confirmDeadline_.reset();
    r.Success = true;
    r.Status = drivers::kStatusSuccess;
    r.Logs.push_back("commit confirmed; config is now active");
  }
  if (auto st = session_->Unlock(); !st) {
    r.Logs.push_back(fmt::format("warning: unlock failed: {}", st.error()));
  }
  if (!commit) {
    std::string message = fmt::format("commit confirmation failed: {}", commit.error());
    if (!refused(commit.error())) {
      message += fmt::format(
          "; its answer was lost: the router may have confirmed the change, or it reverts it "
          "when the confirm window ends, in about {}s",
          std::max<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(confirmTimeLeft()).count(), 0));
    }
    return failWith(failure("commit_error", std::move(message), false), std::move(r));
  }
  return scrub(std::move(r));
}

Result<DriverResult> Driver::Rollback(const base::Context& ctx) {
  if (!session_) return base::Fail(failure("connection_error", "not connected", false));
  DriverResult r;
  auto done = [&](std::string verdict) {
    r.Success = r.Restored = true;
    r.Status = drivers::kStatusSuccess;
    r.Restore = verdict;
    r.Logs.push_back(std::move(verdict));
  };
  if (!confirmDeadline_) {
    // Rollback 1 would undo whatever was committed last, which is not ours.
    done(kNothingToRollBack);
    return r;
  }
  if (confirmTimeLeft() < kConfirmMargin) {
    // After the router's own revert, rollback 1 is our change: loading it would apply it again.
    done(kLapsedRollback);
    return r;
  }
  // A rollback that did not happen leaves the router's own revert at the window's end.
  auto notRolledBack = [&](std::string_view why) {
    r.Restore = fmt::format(
        "rollback failed ({}): the deploy's change stays live until the router reverts the "
        "unconfirmed commit itself, in about {}s",
        why,
        std::max<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(confirmTimeLeft()).count(), 0));
  };
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  r.Status = drivers::kStatusFailed;
  if (auto st = session_->Lock(); !st) {
    r.Logs.push_back(fmt::format("failed to lock candidate config: {}", st.error()));
    notRolledBack("the candidate could not be locked");
    return scrub(std::move(r));
  }
  auto discard = [&] {
    if (auto st = session_->DiscardChanges(); !st) {
      r.Logs.push_back(fmt::format("discard-changes also failed: {}", st.error()));
    } else {
      r.Logs.push_back("candidate changes discarded");
    }
  };
  if (auto st = session_->Rollback(1); !st) {
    r.Logs.push_back(fmt::format("rollback(1) failed: {}; trying discard-changes", st.error()));
    discard();
    notRolledBack("rollback 1 could not be loaded");
  } else {
    r.Logs.push_back("rolled back to last committed config (rollback 1)");
    if (auto c = session_->Commit(); c) {
      confirmDeadline_.reset();
      r.Logs.push_back("rollback committed");
      r.Success = r.Restored = true;
      r.Status = drivers::kStatusSuccess;
      r.Restore = "rolled back to the configuration from before the deploy (rollback 1, committed)";
    } else {
      // The loaded rollback must not stay in the shared candidate for someone else to commit.
      discard();
      notRolledBack("its commit failed");
    }
  }
  if (auto st = session_->Unlock(); !st) {
    r.Logs.push_back(fmt::format("warning: unlock failed: {}", st.error()));
  }
  return scrub(std::move(r));
}

Result<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx,
                                                const client::Artifact& artifact) {
  DriverResult r;
  if (!session_) {
    r.Status = drivers::kStatusSkipped;
    r.Logs.push_back("not connected; skipping post-deploy validation");
    return r;
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  r.Logs.push_back("running post-deploy validation");
  // A read that failed checked nothing: the validation fails rather than pass unseen.
  std::vector<std::string> failed;
  if (auto summary = session_->GetBGPSummary(); !summary) {
    failed.push_back(fmt::format("could not query BGP summary: {}", summary.error()));
  } else {
    auto peers = netconf::ParseBGPNeighbors(*summary);
    size_t established = std::count_if(peers.begin(), peers.end(), [](const auto& p) {
      return base::ToLowerASCII(p.second) == "established";
    });
    r.Logs.push_back(
        fmt::format("BGP neighbors: {} total, {} established", peers.size(), established));
  }
  if (auto po = session_->GetPolicyOptions(); !po) {
    failed.push_back(fmt::format("could not query policy-options: {}", po.error()));
  } else {
    auto names = netconf::ParsePolicyNames(*po);
    size_t n = std::count_if(names.begin(), names.end(),
                             [](const std::string& s) { return isCountedManagedName(s); });
    r.Logs.push_back(fmt::format("Nimbrook-managed policies found: {}", n));
    // Whole names only: PFX-X is not there because PFX-X2 is.
    if (std::string why = postDeployMismatch(*po, artifact.ConfigText, purged_); !why.empty()) {
      failed.push_back(std::move(why));
    }
  }
  r.Success = failed.empty();
  r.Status = r.Success ? drivers::kStatusSuccess : drivers::kStatusFailed;
  r.Errors = std::move(failed);
  return scrub(std::move(r));
}

Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope&) {
  if (!session_) return base::Failf("not connected");
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  return session_->GetPolicyOptions();
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope& scope) {
  drivers::DiffResult d;
  auto running = GetRunningConfig(ctx, scope);
  if (!running) {
    d.HasDiff = true;
    d.Summary = redactSecrets(fmt::format("could not get running config: {}", running.error()));
    return d;
  }
  // A revert's clean-out deletes every managed object the router holds and loads its own:
  // each the cancelled deploy defined must be there as it wrote it, and no other.
  auto drift = policyOptionsDrift(*running, artifact.ConfigText);
  if (!drift) {
    d.HasDiff = true;
    d.Summary = "could not get running config: the policy-options reply is not XML";
    return d;
  }
  return std::move(*drift);
}

}  // namespace nimbrook::junos
