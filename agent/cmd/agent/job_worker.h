#pragma once

#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"

namespace nimbrook::agentcmd {

// The job worker's place on the main thread: returns once ctx is cancelled. This build has
// no job worker yet, so the main thread only waits for shut-down here; the job worker's
// issue replaces this body with the worker's Run.
void runJobWorker(const base::Context& ctx, config::Config& cfg, const base::Logger& logger);

}  // namespace nimbrook::agentcmd
