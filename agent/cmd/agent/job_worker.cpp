#include "cmd/agent/job_worker.h"

namespace nimbrook::agentcmd {

void runJobWorker(const base::Context& ctx, config::Config&, const base::Logger&) { ctx.Wait(); }

}  // namespace nimbrook::agentcmd
