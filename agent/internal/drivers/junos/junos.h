#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/netconf/session.h"

namespace nimbrook::junos {

// The confirm window the deploy asks the router for, in minutes (Junos reads the number as
// minutes), and the margin below which a confirming commit is no longer sent: the router may
// already have reverted, and a plain commit would then make the reverted candidate active.
inline constexpr int kConfirmMinutes = 5;
inline constexpr std::chrono::seconds kConfirmWindow{kConfirmMinutes * 60};
inline constexpr std::chrono::seconds kConfirmMargin{30};
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr int kDefaultPort = 830;

// A Junos router over one NETCONF session. One task uses it at a time; it is made fresh for
// every collection and every job. Its clock's monotonic reading times the confirm window of
// the commit confirmed it issued.
class Driver final : public drivers::Driver {
 public:
  explicit Driver(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  // Dials through gate instead of the process's one (tests).
  Driver(base::Clock& clock, drivers::DialGate& gate) : clock_(&clock), gate_(&gate) {}
  ~Driver() override;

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

  const drivers::Target& target() const { return target_; }
  // The reply time-out of the open session (tests shorten it to see the broken latch).
  void SetRPCTimeout(base::Duration d) {
    if (session_) session_->SetRPCTimeout(d);
  }

 private:
  // The managed-object delete lines, or the error of the policy-options read.
  struct DeletePrefix {
    std::string text;
    std::optional<base::Error> err;
  };
  DeletePrefix buildLegacyDeletePrefix();
  // A job names no routing instance: it means the master instance's session with its peer.
  // The neighbour reply for the peer, read for that session: its block, every other instance
  // the reply names (their route tables are not the master's) and those of them that hold the
  // peer too. A peer the master does not hold is "peer not present" for op, naming the
  // instances that do.
  struct MasterPeer {
    std::string Block;
    std::set<std::string> Instances;
    std::vector<std::string> Holding;
  };
  base::Result<MasterPeer> masterPeer(std::string_view op, const std::string& peer);
  // Time left of the confirm window of the commit confirmed this driver issued or took over.
  base::Duration confirmTimeLeft() const;

  base::Clock* clock_;
  drivers::DialGate* gate_ = nullptr;  // nullptr: DefaultDialGate()
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::unique_ptr<netconf::Session> session_;
  // When the window of the commit confirmed this driver issued (or took over as its own) ends,
  // on the monotonic clock; empty once a commit or rollback settled it.
  std::optional<base::MonoTime> confirmDeadline_;
  // The managed-object delete lines the last apply loaded ahead of its artifact: what the
  // post-deploy validation checks is gone.
  std::string purged_;
};

// A fresh, unconnected Junos driver.
std::unique_ptr<Driver> New(base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::junos
