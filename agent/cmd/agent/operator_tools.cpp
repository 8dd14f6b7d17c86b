#include "cmd/agent/operator_tools.h"

#include "internal/configure/configure.h"
#include "internal/wizard/wizard.h"

namespace nimbrook::agentcmd {

base::Status runSetupWizard(const std::string& configPath, wizard::Existing existing) {
  return wizard::Run(configPath, existing);
}

base::Status runSetupWizardAuto(const std::string& configPath, wizard::Existing existing) {
  return wizard::RunAuto(configPath, existing);
}

base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly) {
  return configure::Run(cfg, configPath, statusOnly);
}

}  // namespace nimbrook::agentcmd
