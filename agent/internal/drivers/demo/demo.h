#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/driver.h"

namespace nimbrook::demo {

// A driver without a router: answers from built-in tables and pauses for plausible lengths of
// time, so the agent, the core and the operator's screens can be exercised end to end. It
// imitates "junos", "mikrotik", "frr" and "vyos"; the platform "demo" or an empty one is
// imitated as "junos", and any other keeps its name with Junos facts and no sessions. Pauses
// run on the given clock and are not cut short by the context.
class Driver final : public drivers::Driver {
 public:
  explicit Driver(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}

  base::Result<drivers::DriverResult> ApplyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts) override;
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope& scope) override;
  base::Result<drivers::DriverResult> Commit(const base::Context& ctx) override;
  base::Status Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) override;
  base::Result<drivers::DiffResult> DiffAgainstArtifact(
      const base::Context& ctx, const client::Artifact& artifact,
      const drivers::ManagedScope& scope) override;
  base::Status Disconnect(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) override;
  base::Result<drivers::BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::vector<std::string>> GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::string> GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope& scope) override;
  base::Result<drivers::HealthResult> HealthCheck(const base::Context& ctx) override;
  base::Result<drivers::DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  base::Result<drivers::DriverResult> ResetSession(const base::Context& ctx,
                                                   const std::string& peer,
                                                   const std::string& mode) override;
  base::Result<drivers::DriverResult> Rollback(const base::Context& ctx) override;
  base::Result<drivers::CapabilityResult> ValidateCapabilities(
      const base::Context& ctx, const client::Artifact& artifact) override;
  base::Result<drivers::DriverResult> ValidatePostDeploy(const base::Context& ctx,
                                                         const client::Artifact& artifact) override;

 private:
  void pause(base::Duration d);
  std::map<std::string, std::string> facts() const;

  base::Clock* clock_;
  drivers::Target target_;
  std::string platform_;  // the platform imitated
};

// A fresh, unconnected demo driver.
std::unique_ptr<Driver> New(base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::demo
