/*
 * Holds the routers assigned to this agent behind a shared mutex and keeps the list current from
 * the core. refreshRouterRegistry fetches the assignment, converts each record with
 * MergeRouterInfo (which fills a missing port from platformDefaultPort), and swaps the whole list
 * in with one Update. runRouterRefresh repeats that on a fixed period. Readers take a shared lock
 * and receive copies, so a list they already hold does not change on a later Update.
 */
#include "internal/router/registry.h"

#include <mutex>

namespace nimbrook::router {

using namespace std::chrono_literals;

void Registry::Update(std::vector<RouterEntry> entries) {
  std::unique_lock lk(mu_);
  entries_ = std::move(entries);
}

std::vector<RouterEntry> Registry::All() const {
  std::shared_lock lk(mu_);
  return entries_;
}

// Linear scan with exact, case-sensitive comparison; with duplicate IDs the earliest entry wins.
std::optional<RouterEntry> Registry::Find(const std::string& routerID) const {
  std::shared_lock lk(mu_);
  for (const auto& e : entries_) {
    if (e.RouterID == routerID) return e;
  }
  return std::nullopt;
}

size_t Registry::Count() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

// Any name not listed, including frr, vyos and unknown strings, gets 22.
int64_t platformDefaultPort(const std::string& platform) {
  if (platform == "junos" || platform == "ios_xr") return 830;
  if (platform == "mikrotik") return 8729;
  // eAPI and gNMI do not listen on the SSH port.
  if (platform == "eos") return 443;
  if (platform == "srlinux") return 57400;
  return 22;
}

// A ManagementPort of 0 means none was given: junos with 0 becomes 830, junos with 2222 stays
// 2222.
RouterEntry MergeRouterInfo(const client::RouterInfo& info) {
  return RouterEntry{
      .RouterID = info.ID,
      .Host = info.ManagementIP,
      .Port = info.ManagementPort != 0 ? info.ManagementPort : platformDefaultPort(info.Platform),
      .Platform = info.Platform,
      .Transport = info.Transport,
  };
}

base::Status refreshRouterRegistry(const base::Context& ctx, const config::Config& cfg,
                                   client::CoreClient& core, Registry& reg,
                                   const base::Logger& log) {
  auto routers = core.GetAssignedRouters(ctx, cfg.AgentID);
  // Returning before Update leaves the previous list in place on a failed fetch.
  if (!routers) return base::Fail(base::wrap(routers.error(), "fetching routers from Core"));
  std::vector<RouterEntry> entries;
  entries.reserve(routers->size());
  for (const auto& r : *routers) entries.push_back(MergeRouterInfo(r));
  // The count is read before the move, since entries is empty afterwards.
  size_t count = entries.size();
  reg.Update(std::move(entries));
  log.Info("router registry updated", {{"count", count}});
  return base::Ok();
}

void runRouterRefresh(const base::Context& ctx, const config::Config& cfg, client::CoreClient& core,
                      Registry& reg, const base::Logger& log, base::Clock& clock) {
  std::chrono::seconds period(cfg.RouterRefreshIntervalSeconds);
  // Zero or negative intervals, such as 0 or -5, fall back to 60 seconds with one warning.
  if (period <= 0s) {
    log.Warn("router_refresh_interval_seconds is not positive; using the default",
             {{"router_refresh_interval_seconds", cfg.RouterRefreshIntervalSeconds},
              {"default_seconds", 60}});
    period = 60s;
  }
  // The period serves as both the first delay and the interval. A failed refresh is only logged,
  // so the loop keeps running.
  base::RunEvery(ctx, clock, period, period, [&] {
    if (auto s = refreshRouterRegistry(ctx, cfg, core, reg, log); !s) {
      log.Warn("router registry refresh failed", {{"err", s.error()}});
    }
  });
}

}  // namespace nimbrook::router
