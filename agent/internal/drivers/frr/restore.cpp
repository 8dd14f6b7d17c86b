// Restoring the backup after a failed apply and on Rollback, with the read-back and the kernel.
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/restore_context.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

namespace {

// What follows a restore's load: the load file's removal, the daemon look, the read-back and
// the save, each at the command limit.
constexpr base::Duration kAfterRestoreLoad = 4 * sshcmd::kCommandLimit;
// A Rollback's commands at their limits before its reload: a dial, the private directory, the
// daemon check, the backup read, the running configuration and the upload, after the wait for
// an apply's load whose end was not seen (its bound from when sshd took it, which may have
// taken the dial time-out). What is left is the wait for the reload's end.
static_assert(kRestoreBudget >= sshcmd::kConnectTimeout + sshcmd::kStdinLimit +
                                    (kDaemonAttempts + 3) * sshcmd::kCommandLimit +
                                    (kDaemonAttempts - 1) * kDaemonWait + sshcmd::kConnectTimeout +
                                    loadWaitOut(kLoadLimit) + kReloadWaitAtLeast +
                                    kAfterRestoreLoad);
static_assert(kReloadWaitAtLeast < kRestoreLoadLimit);
// A restore or rollback that stopped waiting for work that may still run on the router: it
// says until when, what a later job does meanwhile, and that the backup is to be loaded by
// hand only after that.
std::string notWaitedOut(std::string_view head, std::string_view running, std::string_view backup,
                         std::string_view cause) {
  return fmt::format(
      "{}: {}; {}; backup at {}: restore by hand only once nothing is loading (the agent stopped "
      "waiting: {})",
      head, running, sshcmd::kLaterJobsWait, backup, cause);
}

// A restore or rollback that did not start because earlier work may still run there.
std::string notStarted(std::string_view head, std::string_view why, std::string_view backup) {
  return fmt::format("{}: {}; {}; backup at {}: restore by hand only once nothing is loading", head,
                     why, sshcmd::kLaterJobsWait, backup);
}

// A kernel's addresses that differ from what they were are looked at this many times, this far
// apart, before they count.
constexpr int kKernelLooks = 3;
constexpr auto kKernelSettle = std::chrono::seconds(1);
// How long a repair waits for the kernel to drop the addresses it removes before adding them.
constexpr int kKernelGoneLooks = 20;
constexpr auto kKernelGoneLook = std::chrono::milliseconds(250);

// Lines of a restore's read-back named in its error, and in the job log. The job log keeps
// only its first lines: a read-back that differs in thousands of lines (a large list not put
// back) must leave room after them for the restore's verdict and the step's error.
constexpr size_t kNamedInError = 20;
constexpr size_t kLoggedDifferences = 50;

// Route maps the configuration binds to a neighbour but does not define.
std::vector<std::string> danglingBindings(std::string_view running) {
  std::vector<std::string> warnings;
  auto defined = ParseFrrPolicyNames(running);
  std::set<std::string> names(defined.begin(), defined.end());
  for (const auto& b : ParseFrrPolicyBindings(running)) {
    // neighbour|direction|route-map
    size_t a = b.find('|'), z = b.rfind('|');
    std::string map = b.substr(z + 1), peer = b.substr(0, a);
    if (!names.contains(map)) {
      warnings.push_back(fmt::format("route-map {} is bound to {} but not defined", map, peer));
    }
  }
  return warnings;
}

// The first lines of a read-back that differs, for the job log, masked; how many more there
// are, and where the whole pre-apply configuration is.
void logDifference(const configDifference& d, std::string_view backup,
                   std::vector<std::string>& logs) {
  size_t logged = 0;
  auto list = [&](std::string_view what, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (logged == kLoggedDifferences) return;
      ++logged;
      logs.push_back(redactSecrets(fmt::format("{}: {}", what, l)));
    }
  };
  list("left on the router", d.Left);
  list("not put back", d.Missing);
  if (const size_t all = d.Left.size() + d.Missing.size(); all > logged) {
    logs.push_back(
        fmt::format("and {} more lines differ: compare `show running-config` with the backup at {}",
                    all - logged, backup));
  }
}

// The first lines of a read-back that differs, for a failed result's router output, masked.
std::string namedDifference(const configDifference& d) {
  std::string out;
  size_t named = 0;
  auto list = [&](std::string_view what, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (named == kNamedInError) return;
      ++named;
      out += fmt::format("{}{}: {}", out.empty() ? "" : "\n", what, l);
    }
  };
  list("left on the router", d.Left);
  list("not put back", d.Missing);
  if (const size_t all = d.Left.size() + d.Missing.size(); all > kLoggedDifferences) {
    out += fmt::format("\nand {} more (the job log lists the first {} of all {})", all - named,
                       kLoggedDifferences, all);
  } else if (all > named) {
    out += fmt::format("\nand {} more (listed in the job log)", all - named);
  }
  return redactSecrets(out);
}

// What a restore that ended without bringing the pre-apply configuration back tells besides
// its verdict: each address of the kernel that differs, in the agent's words, and the lines of
// the read-back that differ, as the router printed them.
void tellDifference(DriverResult& r, const configDifference& d,
                    const std::vector<std::string>& kernel) {
  for (const auto& k : kernel) r.Errors.push_back(redactSecrets("kernel: " + k));
  drivers::AddRouterOutput(r, namedDifference(d));
}

// A failure's own words, for a verdict; what the router printed goes to the result's output.
// Words too long for a verdict go there too, so that the backup's path after them survives.
std::string tellCause(DriverResult& r, const Error& e) {
  // The agent's own shell line (a reload's runs to hundreds of bytes) goes to the log.
  std::string line;
  const std::string told = sshcmd::TellStep(e.message(), "the command", &line);
  if (!line.empty()) r.Logs.push_back("the command ran: " + redactSecrets(line));
  const auto [words, output] = drivers::SplitRouterOutput(told);
  drivers::AddRouterOutput(r, redactSecrets(output));
  return drivers::VerdictCause(r, redactSecrets(words));
}

}  // namespace

Driver::restored Driver::restoreBackup(const Context& ctx, std::string_view backupText,
                                       std::vector<std::string>& logs) {
  restored out;
  Load l = reload(ctx, backupText, logs);
  out.load = std::move(l.Out);
  out.until = l.Until;
  // A reload that may still run says nothing yet of what the router will run, and vtysh
  // leaves a daemon that is not running out of the read-back without a word.
  if (out.until || out.load.Unfinished || (!out.load.ok() && daemonsGone(ctx))) return out;
  // "Restored" is what the router shows: objects of the artifact that the purge does not
  // reach (an unmanaged list, a static route) stay after the reload, and a reload that failed
  // may have put back all that counts, or not.
  Output back = transport_->vtysh(ctx, "show running-config");
  if (!back.ok()) {
    out.unread = base::wrap(errText(back), "read back running config");
    return out;
  }
  out.readBack = true;
  out.diff = compareConfigs(backupText, back.Text);
  logDifference(out.diff, backupPath_, logs);
  out.dangling = danglingBindings(back.Text);
  checkKernel(ctx, out, logs);
  return out;
}

Result<kernelAddrs> Driver::readKernel(const Context& ctx) {
  Output ip = transport_->shell(ctx, "ip -o -4 addr show");
  if (!ip.ok()) return base::Fail(base::wrap(*ip.Err, "ip -o -4 addr show"));
  return parseIPAddrs(ip.Text);
}

Result<kernelDifference> Driver::kernelNow(const Context& ctx, kernelAddrs& seen) {
  // zebra hands addresses to the kernel on a thread of its own: a difference is looked at
  // again a little later before it counts.
  for (int look = 1;; ++look) {
    auto now = readKernel(ctx);
    if (!now) return base::Fail(base::wrap(now.error(), "read back the kernel's addresses"));
    // It held FRR's addresses before: a listing with no address line at all was not understood,
    // and is no proof that they are gone.
    if (now->empty())
      return base::Failf("read back the kernel's addresses: no address line understood");
    seen = std::move(*now);
    kernelDifference d = compareKernel(kernelHeld_, seen);
    if (d.empty() || look == kKernelLooks || !clock().Sleep(ctx, kKernelSettle)) return d;
  }
}

void Driver::checkKernel(const Context& ctx, restored& out, std::vector<std::string>& logs) {
  checkAddresses(ctx, out, logs);
  if (out.unread || out.until) return;
  checkRoutes(ctx, out, logs);
}

void Driver::checkAddresses(const Context& ctx, restored& out, std::vector<std::string>& logs) {
  if (kernelHeld_.empty()) return;
  kernelAddrs seen;
  auto first = kernelNow(ctx, seen);
  if (!first) {
    out.unread = first.error();
    return;
  }
  // The addresses FRR does not own: one the deploy lost is named whatever the restore comes
  // to; any other change is the operator's, or a lease's, and only noted.
  foreignChanges foreign = compareForeign(kernelHeld_, kernelBefore_, seen);
  out.lost = std::move(foreign.Lost);
  for (auto& n : foreign.Notes) logs.push_back(std::move(n));
  if (first->empty()) return;
  for (const auto& l : first->Lines) logs.push_back("the kernel's addresses differ: " + l);
  // Whether removing a primary makes the kernel promote a secondary, or drop the whole subnet
  // with it (and the routes through an interface left without an address).
  std::set<std::string, std::less<>> ifs;
  for (const auto& s : kernelHeld_) ifs.insert(s.Interface);
  Output p = transport_->shell(ctx, promoteCommand(ifs));
  auto promote = p.ok() ? parsePromote(p.Text, ifs) : base::Fail(errText(p));
  if (!promote) {
    out.unread = base::wrap(promote.error(), "read promote_secondaries");
    return;
  }
  kernelRepair plan = planRepair(kernelHeld_, kernelBefore_, seen, *promote, routesHeld_);
  kernelAddrs then = std::move(seen);
  auto run = [&](std::string_view what, const std::string& text) {
    Load l = load(ctx, text, opts_.restoreLoadLimit, restoreWait(ctx));
    if (l.Until) {
      out.until = l.Until;
      out.load = std::move(l.Out);
      return false;
    }
    if (!l.Out.ok()) {
      logs.push_back(
          redactSecrets(fmt::format("the addresses' {} failed: {}", what, l.Out.Err->message())));
    }
    return true;
  };
  // What is missing goes in first: nothing is removed while an address it needs is not there.
  if (!plan.Add.empty()) {
    for (const auto& s : plan.Add) {
      std::string addrs;
      for (const auto& a : s.Order) addrs += (addrs.empty() ? "" : ", ") + a;
      logs.push_back(fmt::format("{}: adding back {} of {}", s.Interface, addrs, s.Subnet));
    }
    if (!run("reload", addText(plan.Add))) return;
  }
  if (!plan.Demote.empty() || !plan.Add.empty()) {
    // zebra hands the added addresses to the kernel on a thread of its own, and a removal
    // acts on what the subnet holds at that moment: the plan is made again on a fresh look.
    for (int look = 0; look < kKernelGoneLooks; ++look) {
      auto now = readKernel(ctx);
      if (!now) {
        out.unread = base::wrap(now.error(), "read the kernel's addresses during the repair");
        return;
      }
      then = std::move(*now);
      plan = planRepair(kernelHeld_, kernelBefore_, then, *promote, routesHeld_);
      if (plan.Add.empty() || !clock().Sleep(ctx, kKernelGoneLook)) break;
    }
  }
  if (!plan.Demote.empty() && plan.Add.empty()) {
    // The kernel promotes secondaries there: the wrong primary goes (FRR's secondaries before
    // the right one with it), the kernel makes the right one primary, and they come back as
    // secondaries. The interface keeps an address of the subnet throughout.
    for (const auto& s : plan.Demote) {
      logs.push_back(fmt::format(
          "{}: removing and adding back {} so that the kernel promotes the pre-apply primary of {}",
          s.Interface, fmt::join(s.Order, ", "), s.Subnet));
    }
    if (!run("removal", removeText(plan.Demote))) return;
    for (int look = 0; look < kKernelGoneLooks; ++look) {
      auto now = readKernel(ctx);
      if (!now || !anyHeld(plan.Demote, *now) || !clock().Sleep(ctx, kKernelGoneLook)) break;
    }
    if (!run("reload", addText(plan.Demote))) return;
  }
  kernelAddrs after;
  auto again = kernelNow(ctx, after);
  if (!again) {
    out.unread = again.error();
    return;
  }
  // Only a subnet the kernel now holds as before was put back.
  for (const auto& s : plan.Demote) {
    if (std::ranges::any_of(again->Subnets, [&](const subnetAddrs& left) {
          return left.Interface == s.Interface && left.Subnet == s.Subnet;
        })) {
      continue;
    }
    out.repaired.push_back(fmt::format(
        "{}: {} removed and added back so that the kernel made the pre-apply primary of {} "
        "primary again; promote_secondaries is set there, so the interface kept its addresses",
        s.Interface, fmt::join(s.Order, ", "), s.Subnet));
  }
  // "Restored" needs back whatever the repair's own removal took with it.
  out.kernel = std::move(again->Lines);
  for (auto& d : droppedWith(plan.Demote, then, after)) out.kernel.push_back(std::move(d));
  for (auto& r : plan.Refused) out.kernel.push_back(std::move(r));
  for (const auto& k : out.kernel) logs.push_back("the kernel's addresses still differ: " + k);
}

Result<routeRead> Driver::readRoutes(const Context& ctx, int family) {
  const std::string cmd = routesCommand(family, routeIfs_);
  Output o = transport_->shell(ctx, cmd);
  if (!o.ok()) return base::Fail(base::wrap(*o.Err, "ip -{} -N route show table all", family));
  auto r = parseRouteRead(o.Text, family);
  if (!r) return base::Fail(base::wrap(r.error(), "ip -{} -N route show table all", family));
  std::vector<std::string> unknown;
  (void)routesThrough(r->Listing, routeIfs_, false, &unknown);
  if (!unknown.empty()) {
    return base::Failf("ip -{} -N route show table all: a route in a form not understood: {}",
                       family, unknown.front());
  }
  return r;
}

void Driver::checkRoutes(const Context& ctx, restored& out, std::vector<std::string>& logs) {
  if (routeIfs_.empty()) return;
  // zebra puts FRR's routes back on a thread of its own: what is missing is looked at again a
  // little later before it counts.
  std::vector<std::string> missing;
  for (int look = 1;; ++look) {
    missing.clear();
    for (int family : routeFamilies_) {
      auto now = readRoutes(ctx, family);
      if (!now) {
        out.unread = base::wrap(now.error(), "read back the kernel's routes");
        return;
      }
      std::vector<kernelRoute> mine, frrs;
      for (const auto& r : routesHeld_) {
        if (r.Family == family) mine.push_back(r);
      }
      for (const auto& r : frrRoutesHeld_) {
        if (r.Family == family) frrs.push_back(r);
      }
      for (auto& m : missingRoutes(mine, now->Listing, false)) missing.push_back(std::move(m));
      if (now->Frrs <= kRoutesRead) {
        for (auto& m : missingRoutes(frrs, now->Listing, true)) missing.push_back(std::move(m));
      } else if (!frrs.empty()) {
        logs.push_back(fmt::format(
            "FRR's IPv{} routes through the interfaces were not compared after the restore: {} "
            "of them, more than the {} read",
            family, now->Frrs, kRoutesRead));
      }
    }
    if (missing.empty() || look == kKernelLooks || !clock().Sleep(ctx, kKernelSettle)) break;
  }
  for (const auto& m : missing) logs.push_back("the kernel's routes differ: " + m);
  for (auto& m : missing) out.kernel.push_back(std::move(m));
}

base::Duration Driver::restoreWait(const Context& ctx) const {
  base::Duration wait = loadAnswerLimit(opts_.restoreLoadLimit);
  if (auto left = ctx.Remaining()) wait = std::min(wait, *left - kAfterRestoreLoad);
  return std::max<base::Duration>(std::chrono::floor<std::chrono::seconds>(wait),
                                  std::chrono::seconds(1));
}

Load Driver::reload(const Context& ctx, std::string_view backupText,
                    std::vector<std::string>& logs) {
  Output running = transport_->vtysh(ctx, "show running-config");
  if (!running.ok()) return {{"", base::wrap(errText(running), "read running config")}, {}};
  const restoreLoad rl = buildRestoreLoad(backupText, running.Text);
  if (rl.Text.empty()) {
    logs.push_back("nothing to reload: the router runs every line of the pre-apply config");
    return {};
  }
  // Nothing follows a reload to repair one cut part-way: the router stops it only as a
  // runaway, and the agent waits for its end as long as the restore's time allows.
  const base::Duration wait = restoreWait(ctx);
  logs.push_back(fmt::format(
      "reloading {} lines of the pre-apply config after {} stale-object purge lines, waiting up "
      "to {} for its end (the router stops it only after {}); the rest runs as it is",
      rl.BackupLines, rl.PurgeLines, base::FormatDuration(wait),
      base::FormatDuration(loadBound(opts_.restoreLoadLimit))));
  return load(ctx, rl.Text, opts_.restoreLoadLimit, wait);
}

void Driver::restoreAfterFailedApply(const Context& ctx, std::string_view backupText,
                                     const std::string& backupPath, DriverResult& r) {
  // Never what is left of the operation's context: a job time-out or a shut-down would cut
  // the reload off halfway.
  auto [rctx, cancel] = Context::WithTimeout(ctx.Lifeline(), kRestoreBudget);
  if (ctx.Done()) {
    r.Logs.push_back(
        fmt::format("the operation ended during the apply; restoring under a fresh {} context",
                    base::FormatDuration(kRestoreBudget)));
  }
  // The verdict comes first in the job's error, with the backup's path; what the router said,
  // last.
  auto verdict = [&](std::string text) { r.Restore = redactSecrets(text); };
  auto failed = [&](std::string_view what, const Error& e) {
    verdict(fmt::format("{}: {}; restore manually from {}", what, tellCause(r, e), backupPath));
  };
  // A load the apply gave up on is waited out first: its record on the router tells its end.
  // Marked kept before the restore starts: an agent stopped during it leaves the mark for the
  // next job to find, and only a confirmed "restored" releases it.
  const Status dialled = redialIfClosed(rctx);
  if (dialled) keepForRestore(rctx, r.Warnings);
  if (!dialled) {
    failed("restore failed", dialled.error());
  } else if (auto busy = awaitRouterWork(rctx, "restoring", r.Logs); !busy) {
    verdict(notStarted("restore not started",
                       drivers::VerdictCause(r, redactSecrets(busy.error().message())),
                       backupPath));
  } else {
    auto w = watch(rctx);
    const restored res = restoreBackup(rctx, backupText, r.Logs);
    // Whatever the restore came to, the operator learns of an address the deploy cost them.
    r.Warnings.insert(r.Warnings.end(), res.lost.begin(), res.lost.end());
    if (res.until) {
      Error cause = errText(res.load);
      verdict(notWaitedOut("restore incomplete",
                           fmt::format("the reload may still be running on the router until {}",
                                       base::FormatRFC3339(wallTime(*res.until))),
                           backupPath, tellCause(r, cause)));
    } else if (!res.load.ok() && !res.matches()) {
      // A reload that ended is reported as the router shows it after it.
      if (res.readBack && !res.unread) {
        tellDifference(r, res.diff, res.kernel);
        verdict(fmt::format(
            "restore failed: {}; the router does not run the pre-apply configuration; restore "
            "manually from {}",
            tellCause(r, errText(res.load)), backupPath));
      } else {
        failed("restore failed", errText(res.load));
      }
    } else if (res.unread) {
      failed("restore not confirmed", *res.unread);
    } else if (!res.matches()) {
      tellDifference(r, res.diff, res.kernel);
      verdict(fmt::format(
          "restore partial: the router does not run the pre-apply configuration; restore "
          "manually from {}",
          backupPath));
    } else {
      r.Warnings.insert(r.Warnings.end(), res.repaired.begin(), res.repaired.end());
      if (!res.load.ok()) {
        r.Warnings.push_back(redactSecrets(
            fmt::format("the restore's reload reported errors, but the router runs the "
                        "pre-apply configuration: {}",
                        errText(res.load).message())));
      }
      r.Logs.push_back("restored pre-apply config");
      verdict("restored the pre-apply configuration");
      r.Restored = true;
    }
  }
  releaseRestored(rctx, r);
  cancel();
}

Result<DriverResult> Driver::Rollback(const Context& callerCtx) {
  if (!transport_) {
    // Never connected, or given up: it says so, and where the backup is.
    DriverResult r = notConnected();
    if (hasBackup_) {
      r.Restore = fmt::format(
          "rollback could not run: not connected. The device is still carrying the NEW config "
          "in its running configuration; restore manually from {}",
          backupPath_);
    }
    return r;
  }
  // A reload cut off halfway may leave the router half restored.
  drivers::RestoreContext rc(callerCtx, kRestoreBudget);
  auto r = rollback(rc.ctx());
  if (r && rc.fresh()) r->Logs.insert(r->Logs.begin(), rc.Note());
  if (r) {
    releaseRestored(rc.ctx(), *r);
    noteNamed(*r);
  }
  return r;
}

Result<DriverResult> Driver::rollback(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  if (!hasBackup_) {
    DriverResult r = failResult("no backup available for rollback");
    r.DurationMs = elapsed();
    return r;
  }
  const std::string& where = backupPath_;
  // A failed rollback says first how it ended and where the backup is (Restore), the router's
  // output last; it keeps what it logged (a wait for an earlier load) and its duration.
  DriverResult r{.Status = drivers::kStatusFailed};
  auto fail = [&](std::string verdict) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Restore = redactSecrets(verdict);
    r.DurationMs = elapsed();
    return r;
  };
  auto couldNotRun = [&](std::string_view why) {
    return fail(fmt::format(
        "rollback could not run: {}. The device is still carrying the NEW config in its running "
        "configuration; restore manually from {}",
        drivers::VerdictCause(r, redactSecrets(why)), where));
  };
  // The end of an earlier operation's context (a job time-out) closed the connection, or a
  // command's end was lost on it.
  if (auto s = redialIfClosed(ctx); !s) return couldNotRun(tellCause(r, s.error()));
  keepForRestore(ctx, r.Warnings);
  if (auto busy = awaitRouterWork(ctx, "rolling back", r.Logs); !busy) {
    return fail(notStarted("rollback could not run",
                           drivers::VerdictCause(r, redactSecrets(busy.error().message())), where));
  }
  auto w = watch(ctx);
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return couldNotRun(*dc.error);
  Output text = transport_->readFile(ctx, where);
  if (!text.ok()) {
    return couldNotRun(fmt::format("read backup: {}", tellCause(r, errText(text))));
  }
  const restored res = restoreBackup(ctx, text.Text, r.Logs);
  // Whatever the rollback came to, the operator learns of an address the deploy cost them.
  r.Warnings.insert(r.Warnings.end(), res.lost.begin(), res.lost.end());
  const Output& out = res.load;
  if (res.until) {
    return fail(notWaitedOut("rollback incomplete",
                             fmt::format("the reload may still be running on the router until {}",
                                         base::FormatRFC3339(wallTime(*res.until))),
                             where, tellCause(r, errText(out))));
  }
  if (!out.ok()) {
    // A reload that ended is reported as the router shows it after it.
    if (!res.readBack || res.unread) {
      return fail(fmt::format("rollback apply failed: {}; restore manually from {}",
                              tellCause(r, *out.Err), where));
    }
    if (!res.matches()) {
      tellDifference(r, res.diff, res.kernel);
      return fail(fmt::format(
          "rollback apply failed: {}; the router does not run the pre-apply configuration; "
          "restore manually from {}",
          tellCause(r, *out.Err), where));
    }
    r.Warnings.push_back(redactSecrets(
        fmt::format("the rollback's reload reported errors, but the router runs the pre-apply "
                    "configuration: {}",
                    out.Err->message())));
  }
  // Nothing is saved over a configuration the router does not show as the pre-apply one: the
  // startup configuration then still holds what ran before the deploy.
  if (res.unread) {
    return fail(fmt::format(
        "rollback not confirmed: {}; the backup was reloaded but what the router runs is "
        "unknown, and nothing was saved; check it against {}",
        tellCause(r, *res.unread), where));
  }
  r.Warnings.insert(r.Warnings.end(), res.repaired.begin(), res.repaired.end());
  if (!res.matches()) {
    tellDifference(r, res.diff, res.kernel);
    r.Warnings.push_back(
        "rollback not saved: the running configuration is not the pre-apply one, and saving "
        "would write it into the startup configuration, which the deploy never overwrote");
    r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
    fail(fmt::format(
        "rollback partial: the router does not run the pre-apply configuration; restore "
        "manually from {}",
        where));
    r.Status = drivers::kStatusPartial;
    return r;
  }
  Output saved = transport_->vtysh(ctx, "write memory");
  if (!saved.ok()) {
    // The router runs the pre-apply configuration again, and boots into it: the apply never
    // saves, so the startup configuration is the pre-deploy one. Unless a Commit's save went
    // out and was cut off: it may have written the deployed configuration.
    r.Status = drivers::kStatusPartial;
    r.Success = !saveUnsure_;
    r.Warnings.push_back(redactSecrets(
        saveUnsure_
            ? "rollback applied but not saved: the previous config is back in the running "
              "configuration, but the commit's write memory was cut off before its end was "
              "seen, so the startup config may hold the deployed one and a restart may land on "
              "it. Cause: " +
                  saved.Err->message()
            : "rollback applied but not saved: the previous config is back in the running "
              "configuration. Startup config was never overwritten, so a restart also lands on "
              "it. Cause: " +
                  saved.Err->message()));
    r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
    r.Restored = r.Success;
    r.Restore = saveUnsure_
                    ? fmt::format(
                          "rollback not saved: the pre-apply configuration runs again, but the "
                          "startup configuration may hold the deployed one; restore manually "
                          "from {}",
                          where)
                    : "rolled back to the pre-apply configuration (not saved: the startup "
                      "configuration was never overwritten)";
    r.DurationMs = elapsed();
    return r;
  }
  hasBackup_ = false;
  saveUnsure_ = false;
  r.Success = true;
  r.Restored = true;
  r.Status = drivers::kStatusSuccess;
  r.Restore = "rolled back to the pre-apply configuration";
  r.Logs.push_back("rolled back to pre-apply config");
  r.Logs.push_back("write memory: " + saved.Text);
  r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
  r.DurationMs = elapsed();
  return r;
}

}  // namespace nimbrook::frr
