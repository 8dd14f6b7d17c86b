#pragma once

// Self-registration of an agent that has no agent id yet, and the token-refresh pass.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "internal/httpc/httpc.h"

namespace nimbrook::registration {

// The registration's own HTTP client: 15 s per request, the system's roots only (not
// ca_file), the environment's proxy settings, no client certificate.
httpc::ClientOptions DefaultHTTPOptions();

struct RegisterOptions {
  // The agent's build version; empty means "dev".
  std::string Version;
  // The runtime the agent runs under ("docker", "systemd" or "other"); empty means "other".
  std::string Runtime;
  httpc::ClientOptions HTTP = DefaultHTTPOptions();
};

// Announces the agent by its installation id when it has no agent id yet. Never fails its
// caller: every outcome is one log record; nothing changes on disk or in memory.
void MaybeRegister(const base::Context& ctx, const config::Config& cfg, const base::Logger& logger,
                   const RegisterOptions& opts = {});

// The `exp` claim of a JWT's payload, read without checking the signature. Empty when the
// token is not three dot-separated parts, the payload does not decode, or `exp` is missing,
// not a whole number, or 0.
std::optional<std::chrono::sys_seconds> tokenExpiry(std::string_view token);

// One pass of the token refresher: asks the core for a new token when `leadTime` or less is
// left (or the token has no readable expiry), writes it to the configuration file first and
// only then into the record and the client. A new https core URL from the answer is written
// to the file and the record (the client keeps its URL until restart). An empty new token is
// a failed pass: nothing is written.
void checkAndRefresh(const base::Context& ctx, config::Config& cfg, const std::string& configPath,
                     client::CoreClient& client, const base::Logger& logger,
                     base::Duration leadTime, const base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::registration
