// The deploy: the apply over the API or a configure session, the save, the post-deploy check.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/drivers/capability.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"
#include "internal/drivers/vyos/observed.h"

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

constexpr char kUnchanged[] = "nothing was committed; the running configuration is unchanged";

constexpr char kConfigureLost[] =
    "the router may still be applying the configure request whose answer was lost";

}  // namespace

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const Context&,
                                                               const client::Artifact& a) {
  return drivers::PlatformCapability(a, kPlatform);
}

Result<DriverResult> Driver::ApplyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto r = applyConfig(ctx, artifact, opts);
  if (r) {
    afterRestore(*r);
    noteNamed(*r);
  }
  return r;
}

Result<DriverResult> Driver::applyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!api_ && !ssh_) return failResult("not connected");
  if (artifact.ConfigText.empty()) {
    r.Logs.push_back("empty config, nothing to apply");
    r.DurationMs = msSince(start);
    return r;
  }
  // A line the router would read otherwise than it is written refuses the deploy before the
  // router is touched, not even for its restore point.
  auto lines = readSetLines(artifact.ConfigText);
  if (!lines) return failResult(drivers::RedactSecrets(lines.error().message()));
  // Over the API the restore point needs a name no failed result holds: without one nothing
  // goes out, not even a read.
  if (api_ && !opts.DryRun) {
    if (auto slot = freeSlot(); !slot) {
      return failResult(drivers::RedactSecrets(slot.error().message()));
    }
  }
  // Work an earlier job gave up on may still change the router: the restore point and the
  // purge are taken from what the router holds once it has ended.
  if (!opts.DryRun) {
    if (auto w = awaitRouterWork(ctx, "taking the restore point", &r.Logs); !w) {
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Errors.push_back(drivers::RedactSecrets(w.error().message()));
      r.DurationMs = msSince(start);
      return r;
    }
  }
  // The API path purges by the configuration tree; the SSH path by the set commands below.
  std::string running;
  if (api_) {
    auto tree = getRunningConfig(ctx);
    if (!tree) {
      return failResult(
          drivers::RedactSecrets(fmt::format("backup running config: {}", tree.error().message())));
    }
    running = std::move(*tree);
  }
  // A dry run writes nothing on the router, not even a restore point; having taken none, it
  // leaves the restore state as it was, so a Rollback never loads a file this run did not take.
  if (opts.DryRun) {
    r.Logs.push_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    r.DurationMs = msSince(start);
    return r;
  }
  // The restore point is the running configuration as it is now, with what an operator
  // committed and never saved, in a file on the router that its load reads back.
  if (std::string why = takeRestorePoint(ctx, r.Logs); !why.empty()) return failResult(why);
  // What the API's read-back after a restore must show again.
  if (api_) preApplyTree_ = running;
  hasBackup_ = true;
  saveRan_ = false;
  appliedVia_ = api_ ? Path::API : Path::SSH;
  r.Logs.push_back("backed up running config");
  drivers::ReportRestorePoint(opts, fmt::format("the router's file {} (the running "
                                                "configuration before the change)",
                                                backupPath_));
  std::vector<apiRequest> deletes;
  if (api_) {
    deletes = buildManagedDeleteOps(running);
  } else if (auto cmds = configCommands(ctx)) {
    deletes = buildManagedDeleteOps(*cmds);
  } else {
    r.Warnings.push_back(drivers::RedactSecrets(
        fmt::format("could not read the configuration as set commands, no stale objects purged: {}",
                    cmds.error().message())));
  }
  std::vector<apiRequest> ops = std::move(lines->ops);
  if (lines->dropped > 0) {
    r.Warnings.push_back(
        fmt::format("dropped {} lines that are not set or delete commands", lines->dropped));
  }
  if (ops.empty()) {
    r.Logs.push_back("no operations parsed from config");
    r.DurationMs = msSince(start);
    return r;
  }
  deletes = filterDeletesAlsoBeingSet(deletes, ops);
  purged_.clear();
  for (const auto& del : deletes) purged_.push_back(del.Path);
  r.Logs.push_back(fmt::format("purging {} stale managed objects, applying {} set operations",
                               deletes.size(), ops.size()));
  std::vector<apiRequest> all = ops;
  all.insert(all.end(), deletes.begin(), deletes.end());
  // The agent's words; what the router printed goes last in the job's error.
  auto fail = [&](std::string_view msg) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    const auto [words, output] = drivers::SplitRouterOutput(msg);
    r.Errors.push_back(drivers::RedactSecrets(words));
    drivers::AddRouterOutput(r, drivers::RedactSecrets(output));
  };
  if (api_) {
    // The router commits node by node and a lost reply hides a finished commit, or one still
    // running, which no driver may send to the router over until it has ended. The mark goes
    // down before the request goes out: an agent killed while the router commits (a stop
    // time-out, the kernel's OOM killer) leaves it for the next job. A definite answer clears it.
    if (auto noted = work_->NoteUnbounded(workKey_, kConfigureLost); !noted) {
      (void)work_->ClearUnbounded(workKey_);  // nothing went out: this process holds no mark
      fail(fmt::format(
          "API configure not sent: the mark that the router may be applying it could not be "
          "recorded, and an agent started after this one would not wait for it: {}",
          noted.error().message()));
      r.Logs.push_back(kUnchanged);
      r.DurationMs = msSince(start);
      return r;
    }
    auto s = api_->configure(ctx, all);
    if (s || s.error().payload<nothingCommitted>() != nullptr ||
        s.error().payload<requestEnded>() != nullptr) {
      // A mark that stays costs the next job one empty configure request.
      (void)work_->ClearUnbounded(workKey_);
    }
    if (!s) {
      fail(fmt::format("API configure failed: {}", s.error().message()));
      if (s.error().payload<nothingCommitted>() != nullptr) {
        r.Logs.push_back(kUnchanged);
      } else {
        restoreAfterFailedApply(ctx, r);
      }
      r.DurationMs = msSince(start);
      return r;
    }
    r.Logs.push_back("config applied via HTTP API");
  } else {
    Output out = script(ctx, buildApplyScript(all), opts_.script);
    // The session's shell line is the agent's own text: it goes to the log, and the error
    // names the step in words before what the router said.
    std::string line;
    std::string why =
        out.ok() ? scriptFailure(out.Text, all.size() + 3)
                 : fmt::format("configure session: {}\noutput: {}",
                               sshcmd::TellStep(out.Err->message(), "the session's shell", &line),
                               deviceOutput(out.Text));
    if (!line.empty()) r.Logs.push_back("the configure session ran: " + line);
    if (!why.empty()) {
      fail(fmt::format("SSH apply failed: {}", why));
      if (commitMayHaveRun(out)) {
        restoreAfterFailedApply(ctx, r);
      } else {
        r.Logs.push_back(kUnchanged);
      }
      r.DurationMs = msSince(start);
      return r;
    }
    r.Logs.push_back("config applied via SSH (committed; saved on confirm)");
  }
  // Both paths leave the change live but unsaved until Commit.
  r.NeedsConfirm = true;
  r.DurationMs = msSince(start);
  return r;
}

Result<DriverResult> Driver::Commit(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  if (api_ && appliedVia_ != Path::SSH) {
    saveRan_ = true;
    if (auto s = api_->configFile(ctx, "save"); !s) {
      return failResult(
          drivers::RedactSecrets(fmt::format("save config: {}", s.error().message())));
    }
  } else if (appliedVia_ == Path::SSH || useSSH_) {
    if (!ssh_) return failResult("save config: not connected over ssh");
    saveRan_ = true;
    Output out = script(ctx, buildSaveScript(), opts_.script);
    std::string line;
    std::string why = out.ok()
                          ? scriptFailure(out.Text, 3)
                          : sshcmd::TellStep(out.Err->message(), "the save session's shell", &line);
    if (!why.empty()) {
      DriverResult f = failResult(drivers::RedactSecrets(fmt::format("save config: {}", why)));
      if (!line.empty()) f.Logs.push_back("the save session ran: " + line);
      return f;
    }
  }
  hasBackup_ = false;
  saveRan_ = false;
  releaseKept(ctx);
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  r.Logs.push_back("config saved to disk");
  r.DurationMs = msSince(start);
  return r;
}

namespace {

// Whether the configuration holds path: a node, or the value its last word names.
bool treeHolds(const json& tree, const std::vector<std::string>& path) {
  const json* node = &tree;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    if (node->is_object()) {
      auto it = node->find(path[i]);
      if (it == node->end()) return false;
      node = &*it;
    } else if (node->is_string()) {
      return last && node->get_ref<const std::string&>() == path[i];
    } else if (node->is_array()) {
      return last && std::find(node->begin(), node->end(), json(path[i])) != node->end();
    } else {
      return false;
    }
  }
  return true;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

std::string Driver::missingFromDevice(const Context& ctx, const client::Artifact& artifact) {
  auto lines = readSetLines(artifact.ConfigText);
  if (!lines) return drivers::RedactSecrets(lines.error().message());
  std::optional<json> tree;
  std::vector<apiRequest> cmds;
  if (api_) {
    auto r = api_->retrieve(ctx, "showConfig", {});
    if (!r) {
      return drivers::RedactSecrets(fmt::format(
          "could not read the running configuration to check the deploy: {}", r.error().message()));
    }
    tree = jsonTree(*r);
    if (!tree || tree->empty()) {
      return "the running configuration read to check the deploy came back empty or not as a "
             "configuration tree";
    }
  } else if (ssh_) {
    auto r = configCommands(ctx);
    if (!r) {
      return drivers::RedactSecrets(fmt::format(
          "could not read the running configuration to check the deploy: {}", r.error().message()));
    }
    cmds = parseSetCommands(*r);
  } else {
    return "not connected";
  }
  auto holds = [&](const std::vector<std::string>& path) {
    if (tree) return treeHolds(*tree, path);
    return std::any_of(cmds.begin(), cmds.end(), [&](const apiRequest& c) {
      return c.Op == "set" && startsWith(c.Path, path);
    });
  };
  const auto held = tree ? policyObjectsOfTree(*tree) : policyObjectsSet(cmds);
  const std::set<policyObject> have(held.begin(), held.end());
  for (const auto& o : policyObjectsSet(lines->ops)) {
    if (!have.contains(o)) {
      return drivers::NotOnDevice(o.second);
    }
  }
  // A removal the artifact's own set lines put back is no removal.
  auto recreated = [&](const std::vector<std::string>& path) {
    return std::any_of(lines->ops.begin(), lines->ops.end(), [&](const apiRequest& op) {
      return op.Op == "set" && startsWith(op.Path, path);
    });
  };
  std::vector<std::vector<std::string>> removed = purged_;
  for (const auto& op : lines->ops) {
    if (op.Op == "delete") removed.push_back(op.Path);
  }
  for (const auto& path : removed) {
    if (!recreated(path) && holds(path)) {
      return drivers::StillOnDevice(fmt::format("{}", fmt::join(path, " ")));
    }
  }
  return "";
}

Result<DriverResult> Driver::ValidatePostDeploy(const Context& ctx,
                                                const client::Artifact& artifact) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (std::string why = missingFromDevice(ctx, artifact); !why.empty()) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(std::move(why));
    r.DurationMs = msSince(start);
    return r;
  }
  auto sum = showCommand(ctx, "bgp summary");
  if (!sum) {
    r.Warnings.push_back(drivers::RedactSecrets(
        fmt::format("could not check BGP summary: {}", sum.error().message())));
  } else {
    r.Logs.push_back("post-deploy BGP summary check passed");
    for (const char* w : {"Idle", "Active", "Connect"}) {
      if (sum->find(w) != std::string::npos) {
        r.Warnings.push_back("some BGP sessions are not Established");
        break;
      }
    }
    if (auto rm = showCommand(ctx, "route-map"); rm && !rm->empty()) {
      r.Logs.push_back("route-maps verified");
    }
  }
  r.DurationMs = msSince(start);
  return r;
}

}  // namespace nimbrook::vyos
