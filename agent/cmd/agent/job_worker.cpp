#include "cmd/agent/job_worker.h"

#include <utility>

#include "internal/jobworker/worker.h"

namespace nimbrook::agentcmd {

void runJobWorker(const base::Context& ctx, const base::Context& cut, config::Config& cfg,
                  router::Registry& reg, std::shared_ptr<client::CoreClient> core,
                  const std::string& version, const std::string& stateDir,
                  const base::Logger& logger) {
  auto worker = jobworker::Worker::New(cfg, reg, std::move(core), logger, {.stateDir = stateDir});
  worker->AgentVersion = version;
  worker->Run(ctx, cut);
}

}  // namespace nimbrook::agentcmd
