#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/srlinux/gnmi_client.h"

namespace nimbrook::srlinux {

inline constexpr char kPlatform[] = "srlinux";
inline constexpr char kNoPayload[] = "no JSON payload in the gNMI response";
inline constexpr char kNotParsed[] = "response could not be parsed";

// The artifact of this platform: {"updates": {path: value, ...}, "deletes": [path, ...]}.
// Each update's bytes are the value's span in the artifact text, in path-text order.
struct srlArtifact {
  std::vector<SetUpdate> updates;
  std::vector<std::string> deletes;
  bool empty() const { return updates.empty() && deletes.empty(); }
};
// The spans point into text, which must outlive the result.
base::Result<srlArtifact> decodeArtifact(std::string_view text);

// Nokia SR Linux over gNMI: Connect connects the channel (through the dial gate) and fails
// when the router cannot be reached; a deploy is one Set (one transaction on the router); the
// read-back Gets every written path. One task uses a driver at a time.
class Driver final : public drivers::Driver {
 public:
  struct Options {
    base::Clock* clock = nullptr;        // nullptr: the system clock
    drivers::DialGate* gate = nullptr;   // nullptr: DefaultDialGate()
    base::Duration dial = kDialTimeout;  // tests shorten it
  };

  explicit Driver(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  explicit Driver(Options o)
      : clock_(o.clock != nullptr ? o.clock : &base::SystemClock()),
        gate_(o.gate),
        dialTimeout_(o.dial) {}

  base::Result<drivers::DriverResult> ApplyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts) override;
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope& scope) override;
  base::Result<drivers::DriverResult> Commit(const base::Context& ctx) override;
  // Loads the router trust (host roots plus auth.RouterCAFile), makes the channel and waits
  // for it to connect within the dial time-out. Errors: "gnmi dial %s:%d: %w" (the gate's
  // refusal, the connection's failure, "no connection within 30s").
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

  // getJSON passed straight through (for debugging by hand).
  base::Result<std::string> DebugGetJSON(const base::Context& ctx, std::string_view path,
                                         std::string_view dataType);

  const drivers::Target& target() const { return target_; }

 private:
  base::Result<std::string> get(const base::Context& ctx, std::string_view path,
                                std::string_view dataType);

  base::Clock* clock_;
  drivers::DialGate* gate_ = nullptr;  // nullptr: DefaultDialGate()
  base::Duration dialTimeout_ = kDialTimeout;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::unique_ptr<gnmiClient> gc_;
};

std::unique_ptr<drivers::Driver> New();

}  // namespace nimbrook::srlinux
