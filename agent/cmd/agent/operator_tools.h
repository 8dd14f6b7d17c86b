#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/wizard/wizard.h"

namespace nimbrook::agentcmd {

// Hand-offs to the operator tools, so start-up can be tested without a terminal.

// The interactive first-run setup (standard input is a terminal); writes the file at
// configPath, replacing only what `existing` allows.
base::Status runSetupWizard(const std::string& configPath, wizard::Existing existing);

// The same files without questions, from the environment variable CORE_URL.
base::Status runSetupWizardAuto(const std::string& configPath, wizard::Existing existing);

// The credential tool: a status table only when statusOnly, else the interactive editor.
base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly);

}  // namespace nimbrook::agentcmd
