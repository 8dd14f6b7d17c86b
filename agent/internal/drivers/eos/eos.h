#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/httpc/httpc.h"

namespace nimbrook::eos {

// Answers of the switch as generic JSON values (objects, lists, numbers, texts, booleans).
using JSON = nlohmann::json;

// The configure session a deploy is staged in between ApplyConfig and Commit or Rollback.
inline constexpr char kSessionName[] = "nimbrook-deploy";
// Puts the apply's checkpoint (the startup configuration it saved) back as the running one.
inline constexpr char kRestoreCommand[] = "configure replace flash:startup-config";
// The platform word of this driver.
inline constexpr char kPlatform[] = "eos";

// Carried by a runner failure known to have changed nothing from the failing command on: the
// switch's own error answer (it runs a call's commands in order and stops at the first it
// refuses), an HTTP client-error status (the request was turned away before any command ran), or
// a request that was never sent.
struct notApplied {};

// Whether a failed call may have run its commands all the same: true unless the failure is known
// not to have (notApplied, or an endpoint that does not parse). A transport failure once sent, a
// time-out or a cancel, a server-error status of the switch's front end and a reply that does not
// decode all may hide commands that ran.
bool mayHaveRun(const base::Error& e);

// Reply body bounds: the generic runner, and the two route queries (a full table).
inline constexpr size_t kMaxReplyBytes = 64u << 20;
inline constexpr size_t kMaxRouteReplyBytes = size_t(1) << 30;
// Each request as a whole: connect, handshake, send and the whole reply.
inline constexpr std::chrono::seconds kRequestTimeout{300};
// The connection phase of every request (TCP and TLS handshakes), and the wait for the first
// byte of Connect's probe answer: a switch that stalls is given up as an SSH dial is.
inline constexpr std::chrono::seconds kDialTimeout{30};

// Arista EOS over eAPI: each operation is one or more JSON-RPC "runCmds" calls POSTed to
// https://<host>:<port>/command-api, with "enable" in front of the caller's commands. Keeps
// no connection. One task uses a driver at a time; every request carries the caller's
// context, which ends a request in flight.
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
  // Builds the HTTPS client (the host's roots plus auth.RouterCAFile; a listed leaf is a
  // pin) and probes with "show version" through the dial gate; the probe's answer must begin
  // within the dial time-out. Errors: "eAPI connect to <host>: <cause>".
  base::Status Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) override;
  // Not offered: answers ErrUnsupported rather than a "no difference" it never checked.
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
  // Not offered: answers ErrUnsupported rather than an empty discovery.
  base::Result<drivers::DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  base::Result<drivers::DriverResult> ResetSession(const base::Context& ctx,
                                                   const std::string& peer,
                                                   const std::string& mode) override;
  // Aborts the pending session. Once Commit sent the session's commit (answered, or its answer
  // lost) an abort cannot take the deploy back: while the startup configuration still holds the
  // apply's checkpoint, the running configuration is replaced by it, and the rollback is done
  // only when the switch answers the replace; otherwise the result is failed and says what the
  // switch runs, what a reload boots into, and what to restore by hand.
  base::Result<drivers::DriverResult> Rollback(const base::Context& ctx) override;
  base::Result<drivers::CapabilityResult> ValidateCapabilities(
      const base::Context& ctx, const client::Artifact& artifact) override;
  base::Result<drivers::DriverResult> ValidatePostDeploy(const base::Context& ctx,
                                                         const client::Artifact& artifact) override;

  // The command runner: "enable" then cmds, in format "json" or "text"; the answer list
  // (the answer to cmds[k] is element k + 1). Errors: "eAPI request: <cause>",
  // "eAPI HTTP <status>: <body>", "parse eAPI response: <cause>",
  // "eAPI error <code>: <message> (<detail>)", "eAPI error <code>: <message>"; an endpoint that
  // does not parse fails with httpc's own error, unwrapped.
  base::Result<JSON> runCmdsFormat(const base::Context& ctx, const std::vector<std::string>& cmds,
                                   std::string_view format);
  base::Result<JSON> runCmds(const base::Context& ctx, const std::vector<std::string>& cmds) {
    return runCmdsFormat(ctx, cmds, "json");
  }

  // The endpoint Connect chose, and the id of the latest request.
  const std::string& baseURL() const { return baseURL_; }
  int64_t msgID() const { return msgID_; }

 private:
  // POSTs one runCmds request; the reply body of a 200 answer. firstByte bounds the wait for
  // the answer's first byte, whole the whole request, its answer read to the end (none: the
  // client's 300 s).
  base::Result<std::string> post(const base::Context& ctx, const std::vector<std::string>& cmds,
                                 std::string_view format, size_t max_body,
                                 std::optional<base::Duration> firstByte = std::nullopt,
                                 std::optional<base::Duration> whole = std::nullopt);
  base::Result<std::vector<std::string>> routeQuery(const base::Context& ctx,
                                                    const std::string& cmd);
  // Reads the peer's neighbour entry in the default VRF; "peer not present" for op when the
  // switch lists none there.
  base::Status requirePeer(const base::Context& ctx, std::string_view op, const std::string& peer);

  base::Clock* clock_;
  drivers::DialGate* gate_ = nullptr;  // nullptr: DefaultDialGate()
  base::Duration dialTimeout_ = kDialTimeout;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::unique_ptr<httpc::Client> httpClient_;
  std::string baseURL_;
  std::string username_;
  std::string password_;
  int64_t msgID_ = 0;
  // What Commit did to the switch, for Rollback: whether the session's commit took effect
  // (kMaybe: it was sent and its answer lost) and, after it, whether write memory did.
  enum class Effect { kNo, kMaybe, kYes };
  Effect committed_ = Effect::kNo;
  Effect saved_ = Effect::kNo;
  // The apply's "write memory" was answered: startup holds what ran before this deploy.
  bool checkpointSaved_ = false;
};

// A fresh driver on the system clock, as the platform table makes it.
std::unique_ptr<drivers::Driver> New();

// The eAPI endpoint for a host and port (0 means 443); an IPv6 literal goes in brackets.
std::string endpointFor(std::string_view host, int64_t port);

// The error detail of an eAPI error's data: the texts of the last entry whose "errors" list
// yields any, joined by "; "; empty when none does.
std::string extractEapiErrorDetail(const JSON& data);

// A failed deploy result carrying one message.
drivers::DriverResult failResult(std::string message);

// Why an artifact cannot go as one eAPI command per line, naming its first line that opens a
// text EOS reads up to a line "EOF" ("banner login", "banner motd", "comment", keywords in any
// case and abbreviated) or a line "EOF" itself; nothing when there is none.
std::optional<std::string> TextCommandRefusal(std::string_view config);

}  // namespace nimbrook::eos
