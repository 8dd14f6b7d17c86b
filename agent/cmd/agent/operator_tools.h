#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvGetter (entry.cpp).
std::optional<std::string> processEnv(const std::string& name);

// A tool run as root (the setup wizard, the credential editor, its status table, sealing), or
// the agent itself, works only where root alone controls each of paths: the file and every
// directory, link and access ACL on the way to it (base::FindOtherWriter). Otherwise nothing may
// be opened: the refusal names the file, the entry another user controls and who that is, and
// the command that runs the same thing as that account (as the service account where a group or
// every user may write); where only the file itself is another's, also how to make it root's.
// what names the runner in the refusal ("tool", "agent"). Ok when the process does not run as
// root.
base::Status checkRootTool(const std::vector<std::string>& paths, const Flags& flags,
                           std::string_view what = "tool", const EnvGetter& getenv = processEnv);

// How the printed command changes account: runuser (util-linux, on every Debian host), or sudo
// where there is no runuser.
enum class RunAsTool { Runuser, Sudo };
RunAsTool detectRunAsTool();

// The command line that runs what flags name as account, from a shell that exported nothing:
// "runuser -u <account> -- env NAME=value … nimbrook-agent <tool flags> [-config <absolute
// path>]" ("sudo -u <account> env …" with sudo; an account without a name, "#<uid>", by setpriv
// with runuser). It carries the settings the run reads from its environment that hold no secret
// (CORE_URL, WEB_UI_BIND and the agent's other variables) as they are set now; one that may hold
// a password (a proxy URL, a URL with user:password@) is named on a line of its own, never
// printed. The configuration is named only when it is not the default.
std::string runAsCommand(const std::string& account, const Flags& flags,
                         const EnvGetter& getenv = processEnv, RunAsTool tool = detectRunAsTool());

// The credential tool: a status table only when statusOnly, else the interactive editor.
base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly);

}  // namespace nimbrook::agentcmd
