#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/router/registry.h"
#include "internal/webui/webui.h"

namespace nimbrook::agentcmd {

// The process entry. args are the arguments after the program name; out and err stand for
// standard output and standard error (log records always go to file descriptor 1). Returns
// the exit code of a run that ends before agent mode: 0 (version, help, a tool that
// succeeded), 1 (a tool failed or, run as root, refused files another user controls), 2 (bad
// command line), 78 (the setup wizard failed or refused, or the configuration cannot be loaded,
// names a core_url the client cannot use, or, for an agent that serves the bootstrap page, a
// listen address that is none), 75 (another agent kept the state directory locked through the
// wait). Agent mode never returns: after shut-down it flushes and ends the process with
// _exit(0), so no static destructor races the threads that are still running.
int Main(std::span<const std::string> args, std::string_view version, std::ostream& out,
         std::ostream& err);

// A configuration load failed because the file does not exist: the error carries the
// operating system's not-exist code, or its text says so.
bool isNotExistError(const base::Error& err);

bool stdinIsTerminal();

// The heartbeat's web_ui_bind: the web UI's listen address once start-up has made it, ""
// before that and in modes without a web UI. Safe from any thread.
std::string currentWebUIBind();
// The registry as the web UI's pages list it (no credential flag yet).
std::vector<webui::RouterSummary> registrySummaries(const router::Registry& registry);
// The web UI certificate's names: the host's private and loopback addresses, read afresh.
std::vector<std::string> webUICertSANs();

using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// The listen address the operator asked for: WEB_UI_BIND, else web_ui_bind, each with
// surrounding white space removed; may be empty.
std::string operatorBind(const config::Config& cfg, const EnvGetter& getenv);

// Whether start-up serves the bootstrap enrolment page: not demo, not enrolled, with an
// installation id.
bool bootstrapWebUIWanted(const config::Config& cfg);

// The operator's listen address (operatorBind) when one is set must be host:port with a
// decimal port of at most 65535 (the host may be empty or a bracketed IPv6 address). Error:
// "web_ui_bind|WEB_UI_BIND \"<bind>\": not a listen address; …".
base::Status checkListenAddress(const config::Config& cfg, const EnvGetter& getenv);

// The enrolment address logged for an agent in bootstrap mode: "http://<bind>/enrol?t=<token>",
// "0.0.0.0:8080" standing in for an empty bind.
std::string bootstrapURL(const std::string& bind, const std::string& token);
// What to say beside that URL when its host is a wildcard (0.0.0.0, [::]) no browser can open;
// empty otherwise.
std::string bootstrapURLHint(const std::string& bind);

// The configuration's effect on the process log: its level (log_level; an unknown one is a Warn
// and Info stays), then a Warn per unknown key and per value a reader replaces.
void applyLogSettings(const config::Config& cfg, const config::LoadNotes& notes,
                      const std::string& path, const base::Logger& logger);

// Risks that would otherwise stay silent, logged once at start-up: Warn when core_url is not
// https (the bearer token then travels in clear), and Warn naming each key file (the client
// key, the credential file's encryption key) that group or others may read; read access for
// the process's own group alone is no risk (root gives the service its files that way).
void warnAboutRisks(const config::Config& cfg, const base::Logger& logger);

// The files the agent replaces by atomic writes (configuration, credential file with its sealed
// copy and key file, known-hosts file, client certificate, key and CA bundle, bootstrap token,
// web UI certificate files), for the sweep of their temporaries. stateDir holds the last two.
std::vector<std::string> atomicallyWrittenFiles(const config::Config& cfg,
                                                const std::string& configPath,
                                                const std::string& stateDir);

// Removes the temporaries of interrupted atomic writes beside those files once they are at
// least five minutes old (a younger one may belong to a writer about to rename it), and logs
// one Info with the count when it removed any (a Warn per one it could not remove).
void removeLeftoverTemporaries(const config::Config& cfg, const std::string& configPath,
                               const std::string& stateDir, const base::Logger& logger);

// The process environment as an EnvGetter.
std::optional<std::string> processEnv(const std::string& name);

}  // namespace nimbrook::agentcmd
