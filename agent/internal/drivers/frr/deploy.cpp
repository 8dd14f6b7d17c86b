// The deploy: the backup, the load of the artifact, the post-deploy check and the save.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

namespace {

std::string persistFailureMessage(std::string_view cause) {
  return fmt::format(
      "config is LIVE but NOT saved: it is in the running configuration and will be lost on "
      "the next restart. Re-run the deploy once the daemons are up, or save manually with "
      "`vtysh -c \"write memory\"`. Cause: {}",
      cause);
}

// Whether a configuration gives one of the interfaces an IPv6 address: a restore of it may
// touch that family too.
bool holdsIPv6(std::string_view cfg, const std::set<std::string, std::less<>>& interfaces) {
  bool in = false;
  bool found = false;
  eachLine(cfg, [&](std::string_view raw) {
    if (found || raw.empty()) return;
    const auto w = base::Fields(raw);
    if (w.empty()) return;
    if (raw.front() != ' ' && raw.front() != '\t') {
      in = w[0] == "interface" && w.size() >= 2 && interfaces.contains(w[1]);
      return;
    }
    found = in && w.size() >= 2 && w[0] == "ipv6" && w[1] == "address";
  });
  return found;
}

}  // namespace

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const Context&,
                                                               const client::Artifact& a) {
  return drivers::PlatformCapability(a, kPlatform);
}

Result<DriverResult> Driver::ApplyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto r = applyConfig(ctx, artifact, opts);
  if (r) noteNamed(*r);
  return r;
}

Result<DriverResult> Driver::applyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!transport_) return notConnected();
  purged_.clear();
  // A line longer than the router's vty buffer would hold vtysh -f until the load's bound.
  if (auto limit = vtyLineLimit(version_)) {
    if (std::string line = overlongLine(artifact.ConfigText, *limit); !line.empty()) {
      return failResult(fmt::format(
          "artifact {} is longer than the {} bytes this FRR release reads as one line; nothing "
          "was sent",
          line, *limit));
    }
  }
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(*dc.error);
  if (!dc.warning.empty()) r.Warnings.push_back(dc.warning);
  // The backup is what runs once an earlier load that may still run there (a restore of an
  // earlier job cut off, of this agent process or another) has ended.
  if (auto s = awaitRouterWork(ctx, "taking the backup", r.Logs); !s) {
    DriverResult f = failResult("apply not started: " + s.error().message());
    f.Logs = std::move(r.Logs);
    f.Warnings = std::move(r.Warnings);
    f.DurationMs = elapsed();
    return f;
  }

  Output running = transport_->vtysh(ctx, "show running-config");
  if (!running.ok()) {
    return failResult(redactSecrets(fmt::format(
        "backup running config: {}",
        sshcmd::TellStep(errText(running).message(), "the read (show running-config)", nullptr))));
  }
  const std::string backupName = fmt::format("{}{}.conf", kBackupPrefix, tag());
  auto backup = transport_->path(ctx, backupName);
  if (!backup) {
    return failResult(
        fmt::format("save backup to ~/.nimbrook/{}: {}", backupName, backup.error().message()));
  }
  const std::string backupText = loadableConfig(running.Text);
  if (auto s = writeBackup(ctx, *backup, backupText, r.Logs); !s) {
    const auto [words, output] = drivers::SplitRouterOutput(s.error().message());
    DriverResult f =
        failResult(redactSecrets(fmt::format("save backup to {}: {}", *backup, words)));
    drivers::AddRouterOutput(f, redactSecrets(output));
    f.Logs = std::move(r.Logs);
    f.Warnings = std::move(r.Warnings);
    f.DurationMs = elapsed();
    return f;
  }
  backupPath_ = *backup;
  hasBackup_ = true;
  r.Logs.push_back("backed up running config");
  drivers::ReportRestorePoint(opts, fmt::format("the router's file {} (the running "
                                                "configuration before the change)",
                                                backupPath_));
  if (opts.DryRun) {
    r.Logs.push_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    r.DurationMs = elapsed();
    return r;
  }
  if (artifact.ConfigText.empty()) {
    r.Logs.push_back("empty config, nothing to apply");
    r.DurationMs = elapsed();
    return r;
  }
  // Which address of each subnet the kernel holds as primary is not in FRR's text: the kernel
  // is asked, for the interfaces the artifact touches, so that a restore can be checked.
  kernelHeld_.clear();
  kernelBefore_.clear();
  const auto touched = interfacesOf(artifact.ConfigText);
  addressExtras extras;
  const auto owned = interfaceAddresses(backupText, &extras);
  if (std::any_of(touched.begin(), touched.end(), [&](const std::string& i) {
        auto it = owned.find(i);
        return it != owned.end() && !it->second.empty();
      })) {
    auto kernel = readKernel(ctx);
    if (!kernel) {
      DriverResult f = failResult(redactSecrets(fmt::format(
          "read the kernel's addresses before the apply: {}", kernel.error().message())));
      f.Logs = std::move(r.Logs);
      f.Warnings = std::move(r.Warnings);
      f.DurationMs = elapsed();
      return f;
    }
    kernelHeld_ = ownedSubnets(owned, *kernel, touched, extras);
    kernelBefore_ = onInterfaces(*kernel, kernelHeld_);
  }
  // An interface left without an address, or down, loses its routes in the kernel, which tells
  // no daemon: FRR puts its own back, nobody the operator's. They are read from the kernel,
  // never from zebra, which goes on listing them.
  routeIfs_ = touched;
  routeFamilies_.clear();
  routesHeld_.clear();
  frrRoutesHeld_.clear();
  if (!routeIfs_.empty()) {
    routeFamilies_.push_back(4);
    if (holdsIPv6(artifact.ConfigText, touched) || holdsIPv6(backupText, touched)) {
      routeFamilies_.push_back(6);
    }
  }
  for (int family : routeFamilies_) {
    auto routes = readRoutes(ctx, family);
    if (!routes) {
      routeIfs_.clear();
      DriverResult f = failResult(redactSecrets(
          fmt::format("read the kernel's routes before the apply: {}", routes.error().message())));
      f.Logs = std::move(r.Logs);
      f.Warnings = std::move(r.Warnings);
      f.DurationMs = elapsed();
      return f;
    }
    for (auto& x : routesThrough(routes->Listing, touched, false, nullptr)) {
      routesHeld_.push_back(std::move(x));
    }
    if (routes->Frrs > kRoutesRead) {
      r.Logs.push_back(fmt::format(
          "FRR has {} IPv{} routes through the interfaces the artifact touches, more than the {} "
          "a restore compares: they are not compared",
          routes->Frrs, family, kRoutesRead));
      continue;
    }
    for (auto& x : routesThrough(routes->Listing, touched, true, nullptr)) {
      frrRoutesHeld_.push_back(std::move(x));
    }
  }
  const std::string purge = buildManagedPurgeLines(running.Text);
  purged_ = purge;
  std::string text = artifact.ConfigText;
  int64_t purgeCount = 0;
  if (!purge.empty()) {
    text = purge + "\n" + artifact.ConfigText;
    purgeCount = std::count(purge.begin(), purge.end(), '\n') + 1;
  }
  const int64_t pieces = std::count(text.begin(), text.end(), '\n') + 1;
  r.Logs.push_back(
      fmt::format("applying {} config lines via vtysh -f ({} stale-object purge lines prepended)",
                  pieces, purgeCount));
  Output out = load(ctx, text, opts_.loadLimit).Out;
  if (!out.Text.empty()) {
    r.Logs.push_back("vtysh output: " + redactSecrets(out.Text));
    // What FRR says of lines that took ("There is already same aggregate network.").
    if (out.ok()) r.Warnings.push_back("vtysh -f notices: " + redactSecrets(out.Text));
  }
  if (!out.ok()) {
    // A partial load must not be saved by a later Commit: put the pre-apply configuration back.
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    // The load's shell line is the agent's own text, hundreds of bytes long: it goes to the
    // log, and the error names the step in words before what FRR said.
    std::string line;
    const std::string told = sshcmd::TellStep(out.Err->message(), "the load (vtysh -f)", &line);
    if (!line.empty()) r.Logs.push_back("the load ran: " + redactSecrets(line));
    const auto [said, output] = drivers::SplitRouterOutput(told);
    // A release with a larger buffer names the cause itself: it is the one reported.
    const std::string words = out.Text.find(kCommandTooLong) != std::string::npos
                                  ? fmt::format("FRR refused a line longer than it reads ({})",
                                                base::Quote(kCommandTooLong))
                                  : std::string(said);
    r.Errors.push_back(redactSecrets(fmt::format("vtysh apply failed: {}", words)));
    w.Stop();  // the restore may replace the transport this watch holds
    restoreAfterFailedApply(ctx, backupText, *backup, r);
    // What the router said of the artifact comes after what it says of the restore.
    drivers::AddRouterOutput(r, redactSecrets(output));
    r.DurationMs = elapsed();
    return r;
  }
  r.NeedsConfirm = true;
  r.Logs.push_back("config applied, pending write memory");
  r.DurationMs = elapsed();
  return r;
}

namespace {

// The policy objects a line defines (removing: takes away whole), as "KIND NAME" keys: a
// route-map entry also keys its map. A community list is one object whatever its type.
void lineObjects(const std::vector<std::string_view>& w, bool removing,
                 std::vector<std::string>& out) {
  const size_t n = w.size();
  if (n >= 2 && w[0] == "route-map") {
    if (removing && n == 2) {
      out.push_back(fmt::format("route-map {}", w[1]));
    } else if (n == 4 && (w[2] == "permit" || w[2] == "deny")) {
      if (!removing) out.push_back(fmt::format("route-map {}", w[1]));
      out.push_back(fmt::format("route-map {} {} {}", w[1], w[2], w[3]));
    }
  } else if (n >= 3 && (w[0] == "ip" || w[0] == "ipv6") && w[1] == "prefix-list") {
    if (removing ? n == 3 : n >= 4) out.push_back(fmt::format("{} prefix-list {}", w[0], w[2]));
  } else if (n >= 4 && w[0] == "bgp" && w[1] == "as-path" && w[2] == "access-list") {
    if (removing ? n == 4 : n >= 5) out.push_back(fmt::format("bgp as-path access-list {}", w[3]));
  } else if (n >= 3 && w[0] == "bgp" &&
             (w[1] == "community-list" || w[1] == "large-community-list")) {
    const bool typed = w[2] == "standard" || w[2] == "expanded";
    const size_t name = typed ? 3 : 2;
    if (name < n && (removing ? n == name + 1 : n >= name + 2)) {
      out.push_back(fmt::format("bgp {} {}", w[1], w[name]));
    }
  }
}

// The objects a text defines, and those its "no" lines remove whole.
struct textObjects {
  std::vector<std::string> defined, removed;
};

textObjects objectsOf(std::string_view text) {
  textObjects o;
  eachLine(text, [&](std::string_view raw) {
    const std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.front() == '!') return;
    auto w = base::Fields(t);
    if (w.size() > 1 && w[0] == "no") {
      w.erase(w.begin());
      lineObjects(w, true, o.removed);
    } else {
      lineObjects(w, false, o.defined);
    }
  });
  return o;
}

}  // namespace

std::string postDeployMismatch(std::string_view running, std::string_view artifact,
                               std::string_view purge) {
  if (base::TrimSpace(running).empty()) {
    return "the running configuration read to check the deploy came back empty";
  }
  const auto heldList = objectsOf(running).defined;
  const std::set<std::string, std::less<>> held(heldList.begin(), heldList.end());
  textObjects want = objectsOf(artifact);
  for (const auto& o : want.defined) {
    if (!held.contains(o)) {
      return drivers::NotOnDevice(o);
    }
  }
  // A removal the artifact's own lines put back is no removal.
  const std::set<std::string, std::less<>> again(want.defined.begin(), want.defined.end());
  auto removed = objectsOf(purge).removed;
  removed.insert(removed.end(), want.removed.begin(), want.removed.end());
  for (const auto& o : removed) {
    if (!again.contains(o) && held.contains(o)) {
      return drivers::StillOnDevice(o);
    }
  }
  return "";
}

Result<DriverResult> Driver::ValidatePostDeploy(const Context& ctx,
                                                const client::Artifact& artifact) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!transport_) return notConnected();
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(*dc.error);
  // The configuration is what the deploy was to change: without it nothing was checked.
  Output cfg = transport_->vtysh(ctx, "show running-config");
  std::string why =
      cfg.ok() ? postDeployMismatch(cfg.Text, artifact.ConfigText, purged_)
               : fmt::format("could not read the running configuration to check the deploy: {}",
                             errText(cfg).message());
  if (!why.empty()) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(redactSecrets(why));
  }
  Output out = transport_->vtysh(ctx, "show bgp summary json");
  // The summary is all this check reads: without it nothing was checked, which is no pass.
  if (!out.ok() || base::TrimSpace(out.Text).empty()) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(
        redactSecrets(fmt::format("could not check BGP summary: {}",
                                  out.ok() ? "the answer was empty" : out.Err->message())));
  } else {
    r.Logs.push_back("post-deploy BGP summary check passed");
    if (out.Text.find("\"Idle\"") != std::string::npos ||
        out.Text.find("\"Active\"") != std::string::npos) {
      r.Warnings.push_back("some BGP sessions are not Established");
    }
  }
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return r;
}

Result<DriverResult> Driver::Commit(const Context& ctx) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  if (!transport_) return notConnected();
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(persistFailureMessage(*dc.error));
  Output out = transport_->vtysh(ctx, "write memory");
  if (!out.ok()) {
    if (out.Unfinished) saveUnsure_ = true;
    return failResult(persistFailureMessage(redactSecrets(out.Err->message())));
  }
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  r.Logs.push_back("write memory: " + out.Text);
  // Once a commit succeeds on the router, the backups of jobs that were cut, and named ones
  // whose time has passed, go; those still within their time stay.
  pruneBackups(ctx, 0);
  if (!dc.warning.empty()) r.Warnings.push_back(dc.warning);
  hasBackup_ = false;
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return r;
}

}  // namespace nimbrook::frr
