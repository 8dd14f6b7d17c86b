// The state collection, the running configuration, the drift check, health and discovery.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/drivers/drift.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"
#include "internal/drivers/vyos/observed.h"
#include "internal/drivers/vyos/pullconfig.h"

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

constexpr char kVersionCmd[] = "cat /etc/vyos/release";
constexpr char kVersionFallbackCmd[] =
    "grep ^VERSION_ID /etc/os-release | cut -d= -f2 | tr -d '\"'";

// Route-map and prefix-list names of the API's configuration tree.
std::pair<std::vector<std::string>, std::vector<std::string>> namesFromTree(const json& tree) {
  std::vector<std::string> maps, lists;
  auto pol = tree.find("policy");
  if (pol == tree.end() || !pol->is_object()) return {maps, lists};
  if (auto it = pol->find("route-map"); it != pol->end() && it->is_object()) {
    for (const auto& [k, _] : it->items()) maps.push_back(k);
  }
  for (const char* kind : {"prefix-list", "prefix-list6"}) {
    if (auto it = pol->find(kind); it != pol->end() && it->is_object()) {
      for (const auto& [k, _] : it->items()) addOnce(lists, k);
    }
  }
  return {maps, lists};
}

// The daemons a VyOS router routes with that a "show daemons" output does not list, by whole
// name.
std::vector<std::string> missingDaemons(std::string_view out) {
  const auto words = base::Fields(out);
  std::vector<std::string> missing;
  for (const char* d : {"zebra", "bgpd"}) {
    if (std::find(words.begin(), words.end(), d) == words.end()) missing.emplace_back(d);
  }
  return missing;
}

}  // namespace

std::optional<std::string> Driver::version(const Context& ctx, Error* lastErr) {
  Output v = noted(ssh_->run(ctx, kVersionCmd));
  if (v.ok()) return std::string(base::TrimSpace(v.Text));
  Output f = noted(ssh_->run(ctx, kVersionFallbackCmd));
  if (f.ok()) return std::string(base::TrimSpace(f.Text));
  if (lastErr != nullptr) *lastErr = *f.Err;
  return std::nullopt;
}

Result<std::string> Driver::GetRunningConfig(const Context& ctx, const drivers::ManagedScope&) {
  return getRunningConfig(ctx);
}

Result<drivers::DeviceState> Driver::CollectState(const Context& ctx,
                                                  const drivers::ManagedScope&) {
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  st.RouterFacts.emplace();
  drivers::Heard heard;
  heard_ = &heard;
  struct forget {
    drivers::Heard*& h;
    ~forget() { h = nullptr; }
  } unset{heard_};

  frr::SetBGPNeighborsFromSummary(st, showCommand(ctx, "bgp vrf all summary json"));
  if (ssh_) {
    if (auto v = version(ctx, nullptr)) (*st.RouterFacts)["version"] = *v;
  }
  (*st.RouterFacts)["platform"] = kPlatform;

  std::optional<std::string> cmds;
  Error cmdsErr("not connected over ssh");
  if (ssh_) {
    if (auto c = configCommands(ctx)) {
      cmds = std::move(*c);
    } else {
      cmdsErr = c.error();
    }
  }
  // The name lists come from the set commands; without them from the running configuration.
  // A list that text cannot give is a domain error, never an empty list.
  if (cmds) {
    st.PolicyNames = extractRouteMapNames(*cmds);
    st.PrefixLists = extractPrefixListNames(*cmds);
  } else {
    auto running = getRunningConfig(ctx);
    std::optional<json> tree = running && api_ ? jsonTree(*running) : std::nullopt;
    if (!running) {
      Error e(drivers::RedactSecrets(running.error().message()));
      st.NoteDomainError(drivers::kDomainPolicyNames, e);
      st.NoteDomainError(drivers::kDomainPrefixLists, e);
    } else if (tree) {
      auto [maps, lists] = namesFromTree(*tree);
      st.PolicyNames = std::move(maps);
      st.PrefixLists = std::move(lists);
    } else if (api_) {
      st.NoteDomainErrorf(drivers::kDomainPolicyNames,
                          "the running configuration is not a JSON configuration tree");
      st.NoteDomainErrorf(drivers::kDomainPrefixLists,
                          "the running configuration is not a JSON configuration tree");
    } else {
      // The saved file (braces) names its route-maps; its prefix lists need the set commands.
      st.PolicyNames = extractRouteMapNames(*running);
      st.NoteDomainErrorf(drivers::kDomainPrefixLists,
                          "prefix lists are read from the configuration as set commands: {}",
                          drivers::RedactSecrets(cmdsErr.message()));
    }
  }
  if (ssh_) {
    Output ifs = noted(ssh_->run(ctx, "ip -j addr show"));
    if (!ifs.ok()) {
      st.NoteDomainError(drivers::kDomainInterfaces,
                         Error(drivers::RedactSecrets(ifs.Err->message())));
    } else if (auto list = parseIPJSONInterfaces(ifs.Text)) {
      st.Interfaces = std::move(*list);
    } else {
      st.NoteDomainErrorf(drivers::kDomainInterfaces, "interface list is not JSON");
    }
  } else {
    st.NoteDomainErrorf(
        drivers::kDomainInterfaces,
        "interface inventory needs SSH; this router is connected over the HTTP API only");
  }
  if (cmds) {
    for (auto& [k, v] : observedConfigVyOS(*cmds)) st.ObservedConfig[k] = std::move(v);
  }
  if (ssh_) {
    if (std::string p = ssh_->profile(); !p.empty()) (*st.RouterFacts)["collect_profile"] = p;
  }
  // A router that took the login or the probe and then lost every read reports no state, but
  // why.
  return heard.Finish(std::move(st));
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope&) {
  // Objects by kind and whole name, never a word somewhere in the text, each by its lines.
  std::string running, lines;
  std::vector<policyObject> held;
  if (api_) {
    auto r = api_->retrieve(ctx, "showConfig", {});
    if (!r) return Fail(r.error());
    auto tree = jsonTree(*r);
    if (!tree) return base::Failf("the running configuration is not a JSON configuration tree");
    held = policyObjectsOfTree(*tree);
    lines = setLinesFromJSONTree(*r);
    running = std::move(*r);
  } else if (ssh_) {
    // The active configuration; the saved file may not hold what was committed since.
    auto cmds = configCommands(ctx);
    if (!cmds) return Fail(cmds.error());
    held = policyObjects(*cmds);
    lines = *cmds;
    running = std::move(*cmds);
  } else {
    return base::Failf("not connected");
  }
  // The artifact is read as the deploy reads it; a line it could not send refuses here too.
  if (auto ok = readSetLines(artifact.ConfigText); !ok) {
    return base::Failf("{}", drivers::RedactSecrets(ok.error().message()));
  }
  const auto refsList = referencedRouteMaps(running);
  return policyDrift(artifact.ConfigText, lines, held,
                     std::set<std::string>(refsList.begin(), refsList.end()));
}

Result<drivers::HealthResult> Driver::HealthCheck(const Context& ctx) {
  drivers::HealthResult h{.Healthy = true};
  if (api_) {
    if (auto p = api_->ping(ctx); !p) {
      h.Healthy = false;
      h.Errors.push_back(
          drivers::RedactSecrets(fmt::format("API health check failed: {}", p.error().message())));
      return h;
    }
    h.RouterFacts["transport"] = "http_api";
  }
  if (ssh_) {
    Error last("version unreadable");
    if (auto v = version(ctx, &last)) {
      h.RouterFacts["version"] = *v;
      // vtysh answers without FRR's daemons: only their list says whether the router routes.
      // Asked once; a health check does not wait for a daemon to come back.
      Output daemons = noted(ssh_->run(ctx, "sudo vtysh -c " + ShellQuote("show daemons")));
      if (!daemons.ok()) {
        h.Warnings.push_back(drivers::RedactSecrets(
            fmt::format("could not verify FRR daemons: {}", daemons.Err->message())));
      } else if (auto missing = missingDaemons(daemons.Text); !missing.empty()) {
        h.Healthy = false;
        h.Errors.push_back(
            fmt::format("required FRR daemon(s) not running: {}", fmt::join(missing, ", ")));
      }
      h.RouterFacts["transport"] = "ssh+http_api";
    } else if (!api_) {
      h.Healthy = false;
      h.Errors.push_back(
          drivers::RedactSecrets(fmt::format("SSH health check failed: {}", last.message())));
      return h;
    } else {
      // Only the API answered: the transport says so, and the daemons went unseen.
      h.Warnings.push_back(
          drivers::RedactSecrets(fmt::format("could not verify FRR daemons: {}", last.message())));
    }
  }
  if (!api_ && !ssh_) {
    h.Healthy = false;
    h.Errors.push_back("not connected");
    return h;
  }
  h.RouterFacts["platform"] = kPlatform;
  return h;
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const Context& ctx) {
  drivers::DiscoveredConfig d;
  d.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  d.Platform = kPlatform;
  std::string text;
  if (ssh_) {
    Output out =
        ssh_->run(ctx, fmt::format("source {} && show configuration commands", kScriptTemplate));
    // A reply without a set line is a refusal or an empty read, not an empty router.
    if (out.ok() && !hasSetLine(out.Text)) out.Err = notSetCommands(out.Text);
    // A running configuration that cannot be read fails the discovery, and nothing else is
    // read: the saved file is not what the router runs, and nothing of it would reach the core.
    if (!out.ok()) {
      // A router that did not finish answering, or a job out of time, keeps its cause.
      if (out.Unfinished || ctx.Err()) return Fail(base::wrap(*out.Err, "get config"));
      return Fail(base::Errorf("get config: {}", drivers::RedactSecrets(out.Err->message())));
    }
    text = std::move(out.Text);
  } else if (api_) {
    auto tree = api_->retrieve(ctx, "showConfig", {});
    if (!tree) return Fail(base::wrap(tree.error(), "showConfig"));
    d.RawConfig = *tree;
    text = setLinesFromJSONTree(*tree);
    if (text.empty()) return base::Failf("showConfig: the reply is not a configuration tree");
  } else {
    return base::Failf("not connected");
  }
  auto [neighbors, groups] = parseBGPFromSetCmds(text);
  d.Neighbors = std::move(neighbors);
  d.PeerGroups = std::move(groups);
  d.Communities = parseCommunityListsFromSetCmds(text);
  d.PrefixLists = parsePrefixListsFromSetCmds(text);
  d.ASPathFilters = parseASPathListsFromSetCmds(text);
  d.Policies = parseRouteMapsFromSetCmds(text);
  d.Interfaces = parseInterfacesFromSetCmds(text);
  if (d.RawConfig.empty()) d.RawConfig = std::move(text);
  return d;
}

}  // namespace nimbrook::vyos
