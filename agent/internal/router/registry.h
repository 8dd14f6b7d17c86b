#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/client/records.h"
#include "internal/config/config.h"

namespace nimbrook::router {

// One assigned router as the drivers see it: the port is never 0.
struct RouterEntry {
  std::string RouterID;
  std::string Host;
  int64_t Port = 0;
  std::string Platform;
  std::string Transport;

  bool operator==(const RouterEntry&) const = default;
};

// The routers the core assigned to this agent. Readers get copies; Update replaces the whole
// list. Safe for concurrent use.
class Registry {
 public:
  void Update(std::vector<RouterEntry> entries);
  std::vector<RouterEntry> All() const;
  std::optional<RouterEntry> Find(const std::string& routerID) const;
  size_t Count() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<RouterEntry> entries_;  // guarded by mu_
};

// The port a platform's management protocol listens on when the core gives none.
int64_t platformDefaultPort(const std::string& platform);

RouterEntry MergeRouterInfo(const client::RouterInfo& info);

// One fetch and replace. Error: "fetching routers from Core: <cause>" (registry unchanged).
base::Status refreshRouterRegistry(const base::Context& ctx, const config::Config& cfg,
                                   client::CoreClient& core, Registry& reg,
                                   const base::Logger& log);

// The refresh loop: first refresh one period after start, then every period, until ctx ends.
void runRouterRefresh(const base::Context& ctx, const config::Config& cfg,
                      client::CoreClient& core, Registry& reg, const base::Logger& log,
                      base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::router
