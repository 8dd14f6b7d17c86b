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

// Where a tool run as root (the credential tool, sealing) may write credentials. A
// configuration that another user can change (it, or its directory, belongs to someone other
// than root) could point auth_file anywhere, and root would write, and hand to the service
// account, whatever file it names: then auth_file must lie inside that configuration's
// directory. Nothing to check for other users, or a configuration only root can change.
base::Status checkRootToolPaths(const config::Config& cfg, const std::string& configPath);

// The credential tool: a status table only when statusOnly, else the interactive editor.
base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly);

}  // namespace nimbrook::agentcmd
