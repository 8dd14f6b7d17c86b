// The state collection, the running configuration, the drift check, health and discovery.
#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/drivers/frr/drift.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/pullconfig.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/heard.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

namespace {

std::string versionFact(std::string_view out) {
  std::string v;
  bool found = false;
  eachLine(out, [&](std::string_view line) {
    if (!found && line.starts_with("FRRouting")) {
      v = std::string(base::TrimSpace(line));
      found = true;
    }
  });
  return v;
}

// Whether a failed vtysh command was refused because daemon is not running.
bool notRunning(const Output& o, std::string_view daemon) {
  if (o.ok()) return false;
  const std::string said = fmt::format("{} is not running", daemon);
  return o.Text.find(said) != std::string::npos || o.Err->message().find(said) != std::string::npos;
}

}  // namespace

Result<drivers::DeviceState> Driver::CollectState(const Context& ctx,
                                                  const drivers::ManagedScope&) {
  auto w = watch(ctx);
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  st.RouterFacts.emplace();
  if (!transport_) return base::Failf("not connected");
  // A command that ended with a status was answered, a refusal too; one whose end never came
  // back was lost on the way.
  drivers::Heard heard;
  auto vtysh = [&](std::string_view command) {
    Output o = transport_->vtysh(ctx, command);
    if (o.ok() || o.ExitStatus) {
      heard.Answer();
    } else {
      heard.Lost(base::Error(redactSecrets(o.Err->message())));
    }
    return o;
  };

  // A summary that cannot be read is not "no neighbours": the domain is left unobserved.
  Output sum = vtysh("show bgp vrf all summary json");
  SetBGPNeighborsFromSummary(st,
                             sum.ok() ? Result<std::string_view>(sum.Text) : base::Fail(*sum.Err));
  if (Output v = vtysh("show version"); v.ok()) {
    if (auto f = versionFact(v.Text); !f.empty()) (*st.RouterFacts)["version"] = f;
  }
  Output cfg = vtysh("show running-config");
  Output ifs = vtysh("show interface json");
  // vtysh leaves a daemon that is not running out of "show running-config" without a word and
  // exits 0: with bgpd or zebra down the text lacks their lists, route maps and BGP blocks, and
  // would read as a router without them. The summary and the interface table say so.
  std::string down;
  if (notRunning(sum, "bgpd")) down = "bgpd";
  if (notRunning(ifs, "zebra")) down += down.empty() ? "zebra" : ", zebra";
  if (!cfg.ok() || !down.empty()) {
    base::Error e(!cfg.ok()
                      ? redactSecrets(cfg.Err->message())
                      : fmt::format("running configuration incomplete: {} not running", down));
    st.NoteDomainError(drivers::kDomainPolicyNames, e);
    st.NoteDomainError(drivers::kDomainPrefixLists, e);
  } else {
    st.PolicyNames = ParseFrrPolicyNames(cfg.Text);
    st.PrefixLists = ParseFrrPrefixListNames(cfg.Text);
    for (auto& [k, v] : ObservedConfigFrr(cfg.Text)) st.ObservedConfig[k] = std::move(v);
  }
  if (!ifs.ok()) {
    st.NoteDomainError(drivers::kDomainInterfaces, base::Error(redactSecrets(ifs.Err->message())));
  } else if (auto list = parseFRRInterfacesJSON(ifs.Text)) {
    st.Interfaces = std::move(*list);
  } else {
    st.NoteDomainErrorf(drivers::kDomainInterfaces, "interface table is not JSON");
  }
  // A connection that took the login and then lost every command reports no state, but why.
  return heard.Finish(std::move(st));
}

Result<std::string> Driver::GetRunningConfig(const Context& ctx, const drivers::ManagedScope&) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, "show running-config");
  if (!out.ok()) return base::Fail(*out.Err);
  return out.Text;
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope& scope) {
  if (!transport_) return base::Failf("not connected");
  auto running = GetRunningConfig(ctx, scope);
  if (!running) return base::Fail(running.error());
  // A text missing a daemon's part would read as a router without its lists and route maps.
  if (auto gone = daemonsGone(ctx)) {
    return base::Failf("show running-config: incomplete: required FRR daemon(s) not running: {}",
                       *gone);
  }
  // Objects, never a word in the text: an operator's description may hold any words.
  std::vector<std::string> outside;
  drivers::DiffResult d =
      drivers::DriftResult(compareManaged(artifact.ConfigText, *running, &outside));
  if (auto w = drivers::NotTakenBack(outside); !w.empty()) {
    d.Warnings.push_back(redactSecrets(w));
  }
  return d;
}

Result<drivers::HealthResult> Driver::HealthCheck(const Context& ctx) {
  auto w = watch(ctx);
  drivers::HealthResult h{.Healthy = true};
  if (!transport_) {
    h.Healthy = false;
    h.Errors.push_back("not connected");
    return h;
  }
  Output v = transport_->vtysh(ctx, "show version");
  if (!v.ok()) {
    h.Healthy = false;
    h.Errors.push_back(redactSecrets(fmt::format("show version failed: {}", v.Err->message())));
    return h;
  }
  if (auto f = versionFact(v.Text); !f.empty()) h.RouterFacts["version"] = f;
  h.RouterFacts["platform"] = kPlatform;
  // vtysh answers "show version" by itself: only the daemons' list says whether the router
  // routes. Asked once; a health check does not wait for a daemon to come back.
  Output daemons = transport_->vtysh(ctx, "show daemons");
  if (!daemons.ok()) {
    h.Warnings.push_back(
        redactSecrets(fmt::format("could not verify FRR daemons: {}", errText(daemons).message())));
  } else if (auto missing = missingDaemons(daemons.Text, kRequiredDaemons); !missing.empty()) {
    h.Healthy = false;
    h.Errors.push_back(
        fmt::format("required FRR daemon(s) not running: {}", fmt::join(missing, ", ")));
  }
  return h;
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const Context& ctx) {
  auto w = watch(ctx);
  drivers::DiscoveredConfig d;
  d.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  d.Platform = kPlatform;
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, "show running-config");
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "show running-config"));
  // A daemon that is not running is missing from the text without a word (see CollectState).
  if (auto gone = daemonsGone(ctx)) {
    return base::Failf("show running-config: incomplete: required FRR daemon(s) not running: {}",
                       *gone);
  }
  auto [neighbors, groups] = parseBGP(out.Text);
  d.Neighbors = std::move(neighbors);
  d.PeerGroups = std::move(groups);
  d.Communities = parseCommunityLists(out.Text);
  d.PrefixLists = parsePrefixLists(out.Text);
  d.ASPathFilters = parseASPathLists(out.Text);
  d.Policies = parseRouteMaps(out.Text);
  d.Interfaces = parseInterfaces(out.Text);
  d.RawConfig = std::move(out.Text);
  return d;
}

}  // namespace nimbrook::frr
