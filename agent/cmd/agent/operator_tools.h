#pragma once

#include <string>
#include <vector>

#include "cmd/agent/flags.h"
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

// The files the setup wizard writes for the configuration at configPath: it, and the
// credential skeleton beside it.
std::vector<std::string> wizardFiles(const std::string& configPath);

// The files a credential tool opens besides its configuration: the credential file, its
// sealed copy, key file and lock file; and for the credential editor and its status table the
// client certificate, key and CA bundle it reaches the core with.
std::vector<std::string> rootToolFiles(const config::Config& cfg, const Flags& flags);

// A tool run as root (the setup wizard, the credential editor, its status table, sealing)
// works only where root alone controls each of paths: the file and every directory and link on
// the way to it (base::FindOtherWriter). Otherwise nothing may be opened: the refusal names the
// file, the entry another user controls and who that is, and the command that runs the same
// tool as that account (as the service account where a group or every user may write); where
// only the file itself is another's, also how to make it root's. Ok when the process does not
// run as root.
base::Status checkRootTool(const std::vector<std::string>& paths, const Flags& flags);

// The command line that runs the tool flags name as account: "sudo -u <account> nimbrook-agent
// <tool flags> [-config <absolute path>]" (the configuration only when it is not the default).
std::string runAsCommand(const std::string& account, const Flags& flags);

// The credential tool: a status table only when statusOnly, else the interactive editor.
base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly);

}  // namespace nimbrook::agentcmd
