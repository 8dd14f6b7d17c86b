#include "cmd/agent/operator_tools.h"

namespace nimbrook::agentcmd {

base::Status runSetupWizard(const std::string&) {
  return base::Fail(base::Error("interactive setup wizard not available in this build"));
}

base::Status runSetupWizardAuto(const std::string&) {
  return base::Fail(base::Error("automatic setup wizard not available in this build"));
}

base::Status runConfigureTool(const config::Config&, const std::string&, bool) {
  return base::Fail(base::Error("router credential tool not available in this build"));
}

}  // namespace nimbrook::agentcmd
