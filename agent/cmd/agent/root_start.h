#pragma once

// The agent started as root (by hand, or by -setup as root, which goes on to run it) keeps the
// root tools' rule: it acts only where root alone can change what it opens.

#include <string>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/operator_tools.h"
#include "internal/base/error.h"
#include "internal/config/config.h"

namespace nimbrook::agentcmd {

// Under the state directory: the web UI certificate's files, and one record per router of what
// drivers must remember of it.
inline constexpr char kWebUICertDir[] = "web-ui-cert";
inline constexpr char kRouterWorkDir[] = "router-work";

// What the agent opens besides its configuration, before it runs: the credential file, its
// sealed copy, key and lock file; the configuration's lock file; the client certificate, key and
// CA bundle and the routers' CA bundle; the known-hosts file; and under the state directory the
// web UI certificate's directory and files, the bootstrap token and the directories of restore
// points and router work. routerKeys (the credentials' SSH key files) follow.
std::vector<std::string> agentRootFiles(const config::Config& cfg, const std::string& configPath,
                                        const std::string& stateDir,
                                        const std::vector<std::string>& routerKeys);

// The token and key files the agent changes the mode of or deletes (the client key, the sealing
// key, the web UI key, the bootstrap token): run as root, each that exists must be a regular
// file of root's with no other name.
std::vector<std::string> agentRootSecrets(const config::Config& cfg, const std::string& stateDir);

// Run as root, the agent starts only where root alone controls every file of agentRootFiles
// (the SSH key files named by the credential store once the store itself passed) and each of
// agentRootSecrets is root's alone; otherwise the refusal names the entry and its owner and the
// command that runs the agent as that account (without -setup once the wizard has run). Ok when
// the process does not run as root.
base::Status checkAgentRunAsRoot(const config::Config& cfg, const Flags& flags,
                                 const std::string& stateDir, bool wizardRan,
                                 const EnvGetter& getenv = processEnv);

}  // namespace nimbrook::agentcmd
