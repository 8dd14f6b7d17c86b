#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace nimbrook::agentcmd {

// Hand-offs to the operator tools. This build carries neither the setup wizard nor the
// interactive credential tool: each call fails with "... not available in this build", so
// start-up takes its documented failure exit. The issues that bring the tools replace these
// bodies.

// The interactive first-run setup (standard input is a terminal); writes the file at
// configPath.
base::Status runSetupWizard(const std::string& configPath);

// The same files without questions, from the environment variable CORE_URL.
base::Status runSetupWizardAuto(const std::string& configPath);

// The credential tool: a status table only when statusOnly, else the interactive editor.
base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly);

}  // namespace nimbrook::agentcmd
