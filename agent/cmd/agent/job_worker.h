#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "internal/router/registry.h"

namespace nimbrook::agentcmd {

// The job worker's place on the main thread: builds the worker, stamps it with the agent's
// version and runs its poll loop until ctx is cancelled, then its drain, which cut ends early. A
// drained self-upgrade ends the process from inside with exit code 0. stateDir holds the agent's
// own files (restore points).
void runJobWorker(const base::Context& ctx, const base::Context& cut, config::Config& cfg,
                  router::Registry& reg, std::shared_ptr<client::CoreClient> core,
                  const std::string& version, const std::string& stateDir,
                  const base::Logger& logger);

}  // namespace nimbrook::agentcmd
