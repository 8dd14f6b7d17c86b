#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "internal/tunnel/capability.h"

namespace nimbrook::agentcmd {

using StringGetter = std::function<std::string()>;
using ListGetter = std::function<std::vector<std::string>()>;

// Sent in every heartbeat, in this order.
inline const std::vector<std::string> kCapabilities = {"deploy", "collect_state"};
inline constexpr const char* kUpdateCommand =
    "sudo apt-get update && sudo apt-get install --only-upgrade nimbrook-agent";
// Where the product publishes the version text of its latest release.
inline constexpr const char* kLatestVersionURL = "https://downloads.nimbrook.io/agent/latest.txt";

// Heartbeat every 60 s, the first one period after start. Absent getters give empty values;
// addresses defaults to the host's own (EnumerateAddresses).
void runHeartbeat(const base::Context& ctx, const config::Config& cfg, client::CoreClient& core,
                  const base::Logger& log, const std::string& version, StringGetter bind,
                  ListGetter routerIDs, base::Clock& clock = base::SystemClock(),
                  ListGetter addresses = nullptr);

// Token check at once, then hourly (7 days of lead time).
void runTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& configPath,
                     client::CoreClient& core, const base::Logger& log,
                     base::Clock& clock = base::SystemClock());
// Certificate renewal check at once, then every 15 minutes.
void runCertRenewal(const base::Context& ctx, const config::Config& cfg, client::CoreClient& core,
                    const base::Logger& log, base::Clock& clock = base::SystemClock());

// The router ids of the credential store (sealed copy first); empty on any failure.
std::vector<std::string> configuredRouterIDs(const config::Config& cfg);

// One look at the published latest-version file, 10 s after start (not cut short by
// shut-down). Logs a warning when a 200 reply names a newer version; says nothing otherwise.
void checkForUpdate(const base::Logger& log, const std::string& version,
                    const std::string& url = kLatestVersionURL,
                    base::Clock& clock = base::SystemClock());
// The decision of checkForUpdate on a body already read (at most 32 bytes are looked at).
void reportLatestVersion(const base::Logger& log, const std::string& version,
                         std::string_view body);

// Egress probe: at once, then every 15 min; 20 s per endpoint; failures at Debug.
void runEgressProbe(const base::Context& ctx, client::CoreClient& core, const std::string& echo4,
                    const std::string& echo6, const base::Logger& log,
                    base::Clock& clock = base::SystemClock());

// The tunnel's capability key set refreshed hourly, the first pass one period after start
// (start-up has fetched once); a failure keeps the last good keys.
void runJWKSRefresh(const base::Context& ctx, tunnel::AuthJWKSVerifier& verifier,
                    const base::Logger& log, base::Clock& clock = base::SystemClock());

// Where the tunnel goes: the configured broker address and key-set URL, an empty one filled
// from the core URL. Empty when the tunnel is off; Warn (and empty) when either stays unknown.
struct TunnelEndpoints {
  std::string broker;
  std::string jwksURL;
};
std::optional<TunnelEndpoints> tunnelEndpoints(const config::Config& cfg, const base::Logger& log);

// "https://echo4." + R and "https://echo6." + R for a core host "api." + R; both empty
// otherwise.
std::pair<std::string, std::string> deriveEchoEndpoints(const std::string& coreURL);
// "agent-tunnel." + R + ":443" and "https://auth." + R + "/.well-known/jwks.json".
std::pair<std::string, std::string> deriveTunnelEndpoints(const std::string& coreURL);
// The host name of a URL (IPv6 literal without brackets); empty when it does not parse.
std::string urlHostName(const std::string& url);

}  // namespace nimbrook::agentcmd
