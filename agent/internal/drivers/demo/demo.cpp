#include "internal/drivers/demo/demo.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/text.h"

namespace nimbrook::demo {

namespace {

using namespace std::chrono_literals;
using drivers::BGPNeighborState;
using drivers::DriverResult;
using Strings = std::vector<std::string>;

constexpr base::Duration kConnectPause = 100ms;
constexpr base::Duration kCommitPause = 200ms;
constexpr base::Duration kRollbackPause = 150ms;
constexpr base::Duration kHealthPause = 50ms;
constexpr base::Duration kValidatePause = 500ms;

using Facts = std::map<std::string, std::string>;

const std::map<std::string, Facts>& platformFacts() {
  static const auto* t = new std::map<std::string, Facts>{
      {"junos",
       {{"platform", "junos"},
        {"model", "MX204"},
        {"version", "22.4R2-S2.7"},
        {"serial", "DM0218400123"},
        {"hostname", ""}}},
      {"mikrotik",
       {{"platform", "mikrotik"},
        {"model", "CCR2004-1G-12S+2XS"},
        {"version", "7.20.8"},
        {"serial", "HFF09B4D7E2C"},
        {"hostname", ""}}},
      {"frr",
       {{"platform", "frr"},
        {"model", "Linux x86_64"},
        {"version", "FRRouting 10.3"},
        {"hostname", ""}}},
      {"vyos",
       {{"platform", "vyos"}, {"model", "VyOS VM"}, {"version", "1.4.2"}, {"hostname", ""}}},
  };
  return *t;
}

BGPNeighborState session(const char* peer, const char* asn, int64_t received, int64_t advertised,
                         const char* uptime, int64_t uptime_seconds) {
  return BGPNeighborState{peer,   "Established",  asn, received, advertised,
                          uptime, uptime_seconds, ""};
}

const std::map<std::string, std::vector<BGPNeighborState>>& platformNeighbors() {
  static const auto* t = new std::map<std::string, std::vector<BGPNeighborState>>{
      {"junos",
       {session("198.51.100.1", "174", 42350, 180, "14d 3h 22m", 1221720),
        session("2001:db8:1::1", "174", 4820, 12, "14d 3h 22m", 1221720),
        session("203.0.113.1", "2914", 38100, 170, "7d 11h 5m", 644700),
        session("206.197.187.253", "63055", 9800, 95, "30d 2h 10m", 2599800),
        session("206.197.187.10", "46375", 480, 8, "5d 6h 0m", 453600),
        session("206.197.187.11", "32329", 180, 6, "2d 18h 33m", 239580)}},
      {"mikrotik",
       {session("198.51.100.10", "6939", 195000, 180, "21d 8h 0m", 1843200),
        session("198.51.100.20", "54113", 750, 10, "1d 4h 12m", 101520)}},
      {"frr",
       {session("195.66.224.252", "9031", 8900, 80, "21d 0h 55m", 1817700),
        session("195.66.224.20", "24940", 1900, 22, "9d 7h 41m", 805260),
        session("203.0.113.10", "2914", 37500, 168, "3d 14h 20m", 310800)}},
      {"vyos", {session("195.66.224.253", "9031", 8400, 78, "15d 6h 33m", 1319580)}},
  };
  return *t;
}

const Strings kIXPrefixes = {"64.62.128.0/17", "151.101.0.0/16", "78.46.0.0/15",
                             "88.99.0.0/16",   "104.16.0.0/13",  "172.64.0.0/13",
                             "2a04:4e42::/32", "2606:4700::/32"};
const Strings kOtherPeerPrefixes = {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"};

const std::map<std::string, Strings>& receivedPrefixesByPeer() {
  static const auto* t = new std::map<std::string, Strings>{
      {"198.51.100.1",
       {"38.142.4.0/24", "38.142.5.0/24", "154.54.0.0/17", "154.54.128.0/17", "207.171.0.0/16"}},
      {"2001:db8:1::1", {"2001:550::/32", "2001:550:8::/48"}},
      {"203.0.113.1",
       {"129.250.0.0/19", "129.250.32.0/19", "198.131.0.0/19", "211.13.0.0/19", "61.200.0.0/16"}},
      {"203.0.113.10",
       {"129.250.64.0/19", "129.250.96.0/19", "198.131.32.0/19", "211.13.64.0/19",
        "61.200.0.0/16"}},
      {"198.51.100.10",
       {"64.62.128.0/17", "64.71.128.0/17", "184.105.0.0/16", "209.51.160.0/19", "216.66.0.0/17",
        "2001:470::/32"}},
      {"198.51.100.20", {"151.101.0.0/16", "23.235.32.0/20", "199.232.0.0/16", "2a04:4e42::/32"}},
      {"195.66.224.252", kIXPrefixes},
      {"195.66.224.253", kIXPrefixes},
      {"195.66.224.20",
       {"78.46.0.0/15", "88.99.0.0/16", "116.202.0.0/16", "138.201.0.0/16", "144.76.0.0/16",
        "167.235.0.0/16", "2a01:4f8::/29"}},
      {"206.197.187.253", {"64.62.128.0/17", "151.101.0.0/16", "70.36.0.0/16", "104.16.0.0/13"}},
      {"206.197.187.10", {"50.0.16.0/20", "70.36.0.0/16", "184.23.0.0/16"}},
      {"206.197.187.11", {"199.116.176.0/20", "208.95.176.0/20"}},
  };
  return *t;
}

const Strings kPrefixLists = {"nbrk-pl-as174-v4", "nbrk-pl-as2914-v4", "nbrk-pl-as6939-v4",
                              "nbrk-pl-own-v4"};
const Strings kPolicyNames = {"nbrk-rpki-filter", "nbrk-bogon-asn-filter", "nbrk-graceful-shutdown",
                              "nbrk-prefix-sanity-import", "nbrk-final-export-check"};

DriverResult success(Strings logs, int64_t duration_ms = 0) {
  DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs = std::move(logs);
  r.DurationMs = duration_ms;
  return r;
}

Strings applyLog(const std::string& platform, int64_t n) {
  if (platform == "junos") {
    return {"Downloading artifact",
            "Connecting to router (junos via NETCONF)",
            "Validating platform capabilities",
            "Applying configuration (commit-confirmed 120s)",
            "candidate config locked",
            fmt::format("configuration diff detected ({} lines)", n),
            "commit-check passed",
            "Running post-deploy validation"};
  }
  if (platform == "mikrotik") {
    return {"Downloading artifact",
            "Connecting to router (mikrotik/routeros API)",
            "Validating platform capabilities",
            "Arming safety rollback scheduler (120s timeout)",
            "Applying configuration",
            fmt::format("Pushing routing filter rules ({} entries)", n / 3),
            "Routing filter rules applied",
            "Running post-deploy validation"};
  }
  if (platform == "frr") {
    return {"Downloading artifact",
            "Connecting to router (frr via SSH/vtysh)",
            "Validating platform capabilities",
            "Backing up running-config",
            "Applying configuration via vtysh -f",
            fmt::format("Route-maps applied ({} entries)", n / 4),
            "Running post-deploy validation"};
  }
  if (platform == "vyos") {
    return {"Downloading artifact",
            "Connecting to router (vyos via SSH)",
            "Validating platform capabilities",
            "Entering configure mode",
            "Applying configuration",
            fmt::format("Route-maps applied ({} entries)", n / 4),
            "Running post-deploy validation"};
  }
  return {"Downloading artifact", fmt::format("Connecting to router ({})", platform),
          "Applying configuration", fmt::format("Configuration applied ({} lines)", n),
          "Running post-deploy validation"};
}

Strings commitLog(const std::string& platform) {
  if (platform == "junos") return {"commit confirmed; config is now active"};
  if (platform == "mikrotik")
    return {"Disarming safety rollback scheduler", "Configuration committed"};
  if (platform == "frr") return {"write memory", "Configuration saved to /etc/frr/frr.conf"};
  if (platform == "vyos") return {"commit", "save", "Configuration saved"};
  return {"Configuration committed"};
}

}  // namespace

void Driver::pause(base::Duration d) {
  // The pause imitates device work, which a real router would finish regardless.
  clock_->Sleep(base::Context::Background(), d);
}

std::map<std::string, std::string> Driver::facts() const {
  const auto& table = platformFacts();
  auto it = table.find(platform_);
  Facts f = it != table.end() ? it->second : table.at("junos");
  if (!target_.Host.empty()) f["hostname"] = target_.Host;
  return f;
}

base::Result<DriverResult> Driver::ApplyConfig(const base::Context&,
                                               const client::Artifact& artifact,
                                               const drivers::ApplyOptions& opts) {
  drivers::ReportRestorePoint(opts, "none (demo router: nothing is changed)");
  int64_t n = std::count(artifact.ConfigText.begin(), artifact.ConfigText.end(), '\n');
  int64_t delay_ms = std::min<int64_t>(300 + 2 * n, 3000);
  pause(std::chrono::milliseconds(delay_ms));
  DriverResult r = success(applyLog(platform_, n), delay_ms);
  r.NeedsConfirm = artifact.RequiresCommit;
  r.ChangedObjects = {"routing-policy", "prefix-lists", "community-sets"};
  return r;
}

base::Result<drivers::DeviceState> Driver::CollectState(const base::Context&,
                                                        const drivers::ManagedScope&) {
  drivers::DeviceState st;
  const auto& neighbors = platformNeighbors();
  if (auto it = neighbors.find(platform_); it != neighbors.end()) st.BGPNeighbors = it->second;
  st.PrefixLists = kPrefixLists;
  st.PolicyNames = kPolicyNames;
  st.RouterFacts = facts();
  st.Platform = platform_;
  st.CollectedAt = base::FormatRFC3339(clock_->Now());
  return st;
}

base::Result<DriverResult> Driver::Commit(const base::Context&) {
  pause(kCommitPause);
  return success(commitLog(platform_), 200);
}

base::Status Driver::Connect(const base::Context&, const drivers::Target& target,
                             const drivers::AuthProfile&) {
  pause(kConnectPause);
  target_ = target;
  platform_ = target.Platform.empty() || target.Platform == "demo" ? "junos" : target.Platform;
  return base::Ok();
}

base::Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context&,
                                                              const client::Artifact&,
                                                              const drivers::ManagedScope&) {
  drivers::DiffResult d;
  d.HasDiff = false;
  d.Summary = "No drift detected";
  return d;
}

base::Status Driver::Disconnect(const base::Context&) { return base::Ok(); }

base::Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context&,
                                                                     const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetAdvertisedPrefixes", "demo"));
}

base::Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context&,
                                                                   const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetNeighborDetail", "demo"));
}

base::Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context&,
                                                                   const std::string& peer) {
  const auto& table = receivedPrefixesByPeer();
  auto it = table.find(peer);
  return it != table.end() ? it->second : kOtherPeerPrefixes;
}

base::Result<std::string> Driver::GetRunningConfig(const base::Context&,
                                                   const drivers::ManagedScope&) {
  return fmt::format("# Demo running config for {} ({})\n# Generated by Nimbrook demo driver\n",
                     target_.Host, platform_);
}

base::Result<drivers::HealthResult> Driver::HealthCheck(const base::Context&) {
  pause(kHealthPause);
  drivers::HealthResult h;
  h.Healthy = true;
  h.RouterFacts = facts();
  return h;
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context&) {
  drivers::DiscoveredConfig c;
  c.Platform = platform_;
  c.CollectedAt = base::FormatRFC3339(clock_->Now());
  c.PeerGroups = std::vector<drivers::DiscoveredPeerGroup>{
      {.Name = "TRANSITS", .Type = "external", .NeighborCount = 2},
      {.Name = "PEERS", .Type = "external", .NeighborCount = 3},
  };
  return c;
}

base::Result<DriverResult> Driver::ResetSession(const base::Context&, const std::string& peer,
                                                const std::string& mode) {
  return success({fmt::format("demo: simulated {} reset for peer {}", mode, peer)});
}

base::Result<DriverResult> Driver::Rollback(const base::Context&) {
  pause(kRollbackPause);
  return success({"Configuration rolled back to previous state"}, 150);
}

base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const base::Context&,
                                                                     const client::Artifact&) {
  drivers::CapabilityResult c;
  c.Supported = true;
  return c;
}

base::Result<DriverResult> Driver::ValidatePostDeploy(const base::Context&,
                                                      const client::Artifact&) {
  pause(kValidatePause);
  return success(
      {"Post-deploy validation passed", "BGP neighbors checked: all expected sessions established",
       "Nimbrook-managed policies verified"},
      500);
}

std::unique_ptr<Driver> New(base::Clock& clock) { return std::make_unique<Driver>(clock); }

}  // namespace nimbrook::demo
