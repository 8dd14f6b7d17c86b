#include "cmd/agent/entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <utility>

#include "cmd/agent/encrypt_auth_cmd.h"
#include "cmd/agent/flags.h"
#include "cmd/agent/job_worker.h"
#include "cmd/agent/loops.h"
#include "cmd/agent/operator_tools.h"
#include "cmd/agent/root_start.h"
#include "cmd/agent/signal_watcher.h"
#include "cmd/agent/state_lock.h"
#include "internal/auth/auth.h"
#include "internal/banner/banner.h"
#include "internal/base/context.h"
#include "internal/base/faults.h"
#include "internal/base/files.h"
#include "internal/base/log_writer.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "internal/base/thread_pool.h"
#include "internal/collector/collector.h"
#include "internal/drivers/router_work.h"
#include "internal/httpd/httpd.h"
#include "internal/jobworker/worker.h"
#include "internal/netinfo/netinfo.h"
#include "internal/pki/enrollment.h"
#include "internal/registration/registration.h"
#include "internal/router/registry.h"
#include "internal/runtime/runtime.h"
#include "internal/tunnel/tunnel.h"
#include "internal/webui/webui.h"
#include "internal/webuicert/webuicert.h"

namespace nimbrook::agentcmd {

namespace {

// A background loop that cannot start (a task limit reached at start-up) would leave the agent
// silently without part of its work: say so and end, so the service manager starts it again.
void startLoop(std::string_view task, std::function<void()> fn, const base::Logger& logger) {
  if (auto s = base::StartThread(std::move(fn)); !s) {
    logger.Error("could not start background task", {{"task", task}, {"err", s.error()}});
    base::ExitProcess(1);
  }
}

// The exit code of a configuration the agent cannot run with (sysexits' EX_CONFIG): a service
// manager told not to restart on it shows the error instead of looping.
constexpr int kExitConfig = 78;

// The state directory of the web UI certificate and the bootstrap token.
constexpr const char* kStateDir = "/var/lib/nimbrook-agent";

// A temporary this much younger than now may belong to a writer that is about to rename it.
constexpr auto kLeftoverAge = std::chrono::minutes(5);

// Temporaries of earlier releases' writers, which named them after a fixed file name.
const std::vector<std::string> kLegacyTempPrefixes = {".auth.yaml.tmp.", ".config.yaml.tmp."};

// The web UI manager once start-up has made it (it then lives for the process).
std::atomic<webui::Manager*> webUIHolder{nullptr};

// The web UI policy's tunnel endpoint as the tunnel's dial hints.
std::optional<tunnel::Endpoint> policyTunnelEndpoint(const webui::Manager& ui) {
  auto te = ui.CurrentTunnelEndpoint();
  if (!te) return std::nullopt;
  return tunnel::Endpoint{te->ServerName, te->IPv4, te->IPv6};
}

// The remote tunnel of an enrolled agent's web UI: serves the web UI's routes through the
// broker when the tunnel is on and its endpoints are known, with its key-set refresh and the
// egress probe.
void startRemoteTunnel(const base::Context& root, const config::Config& cfg,
                       std::shared_ptr<client::CoreClient> core, webui::Manager* ui,
                       const base::Logger& logger) {
  auto ep = tunnelEndpoints(cfg, logger);
  if (!ep) return;
  auto tls = client::TLSConfig(cfg.CertFile, cfg.KeyFile, cfg.CAFile);
  if (!tls) {
    logger.Error("reverse tunnel disabled — could not build mTLS config", {{"err", tls.error()}});
    return;
  }
  std::shared_ptr<tunnel::AuthJWKSVerifier> verifier = tunnel::NewAuthJWKSVerifier(ep->jwksURL);
  if (auto s = verifier->Refresh(root); !s) {
    logger.Warn(
        "initial auth JWKS fetch failed; tunnel capability verification degraded until "
        "refresh",
        {{"err", s.error()}});
  }
  startLoop(
      "tunnel key-set refresh",
      [root, verifier, logger] { runJWKSRefresh(root, *verifier, logger); }, logger);

  tunnel::Config tc;
  tc.BrokerAddr = ep->broker;
  tc.Endpoint = [ui] { return policyTunnelEndpoint(*ui); };
  tc.TLSConfig = std::move(*tls);
  tc.AgentID = cfg.AgentID;
  tc.Handler = ui->UIHandler();
  tc.Verifier = verifier;
  tc.Logger = logger;
  std::shared_ptr<tunnel::Client> tun = tunnel::New(std::move(tc));
  startLoop(
      "tunnel", [root, tun] { tun->Run(root); }, logger);

  auto [echo4, echo6] = deriveEchoEndpoints(cfg.coreURL());
  if (!echo4.empty() || !echo6.empty()) {
    startLoop(
        "egress probe",
        [root, core, echo4 = echo4, echo6 = echo6, logger] {
          runEgressProbe(root, *core, echo4, echo6, logger);
        },
        logger);
  }
  logger.Info("reverse tunnel enabled", {{"broker", ep->broker}});
}

// An enrolled agent's web UI: its certificate manager first, then the UI and its tunnel.
void startEnrolledWebUI(const base::Context& root, const config::Config& cfg,
                        std::shared_ptr<client::CoreClient> core, router::Registry* registry,
                        const std::string& bind, const std::string& sessionSecret,
                        std::string_view version, const base::Logger& logger) {
  auto certs = std::make_shared<webuicert::Manager>(kStateDir, cfg.AgentID, core, logger);
  startLoop(
      "web-ui certificate manager", [root, certs] { certs->Run(root, webUICertSANs); }, logger);

  webui::ManagerConfig wc;
  wc.AgentID = cfg.AgentID;
  wc.AgentVersion = std::string(version);
  wc.AgentRuntime = runtime::Detect();
  wc.CoreURL = cfg.coreURL();
  wc.Core = core;
  wc.SessionSecret = sessionSecret;
  wc.Logger = logger;
  wc.Routers = [registry] { return registrySummaries(*registry); };
  wc.AuthFilePath = cfg.AuthFile;
  wc.OperatorBind = bind;
  wc.TLSCertProvider = certs;
  auto* ui = new webui::Manager(std::move(wc));
  webUIHolder.store(ui);
  startLoop(
      "web ui", [root, ui] { ui->Run(root); }, logger);
  startRemoteTunnel(root, cfg, core, ui, logger);
}

// Something stands at the configuration's path (a link included, wherever it leads).
bool configPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The agent started as root refuses: the reason and the command on standard error, an Error
// record on the log, and the exit code of a configuration the agent cannot run with.
int refuseAgentAsRoot(const base::Error& why, const base::Logger& logger, std::ostream& err) {
  logger.Error("refusing to run as root", {{"err", why}});
  err << "agent: " << why.message() << '\n' << std::flush;
  return kExitConfig;
}

// Loads the configuration, running the setup wizard first when asked for or when there is no
// file. Empty on failure, after the failure has been logged.
std::optional<config::Config> loadConfig(const Flags& flags, const base::Logger& logger,
                                         std::ostream& out, std::ostream& err,
                                         config::LoadNotes& notes, bool& wizardRan) {
  const std::string& path = flags.config;
  auto loaded = config::Load(path, &notes);
  const bool missing = !loaded && isNotExistError(loaded.error());
  // A file of 0 bytes or white space only (a write cut short) counts as missing; any other
  // content is rewritten only when the setup flag asks for it.
  const bool blank = !loaded && config::IsBlankConfigError(loaded.error());
  if (flags.setup || missing || blank) {
    if (flags.setup) {
      out << "Re-running setup wizard. Existing config will be overwritten.\n" << std::flush;
    } else if (blank) {
      logger.Info("config file is empty — starting setup wizard", {{"path", path}});
    } else {
      logger.Info("config file not found — starting setup wizard", {{"path", path}});
    }
    // Run as root, the wizard writes only where root alone controls the files.
    if (auto s = checkRootTool(wizardFiles(path), flags); !s) {
      err << "setup: " << s.error().message() << '\n' << std::flush;
      return std::nullopt;
    }
    const auto existing =
        flags.setup ? wizard::Existing::Replace : wizard::Existing::ReplaceBlankOnly;
    base::Status wizard;
    if (stdinIsTerminal()) {
      wizard = runSetupWizard(path, existing);
    } else {
      logger.Info("non-interactive environment detected — using CORE_URL env + defaults");
      wizard = runSetupWizardAuto(path, existing);
    }
    if (!wizard) {
      logger.Error("setup wizard failed", {{"err", wizard.error()}});
      return std::nullopt;
    }
    wizardRan = true;
    loaded = config::Load(path, &notes);
  }
  if (!loaded) {
    logger.Error("failed to load config", {{"err", loaded.error()}, {"path", path}});
    return std::nullopt;
  }
  return std::move(*loaded);
}

// A bootstrap token that cannot be written (the state directory full) is tried again this often:
// the enrolment page comes up once there is room, without a restart.
constexpr base::Duration kBootstrapTokenRetry = std::chrono::seconds(30);

// The enrolment page of an agent not yet enrolled, once its token is known.
void serveBootstrapWebUI(const base::Context& root, const config::Config& cfg,
                         const std::string& configPath, const std::string& bind,
                         std::string_view version, const base::Logger& logger,
                         const std::string& token) {
  webui::ManagerConfig wc;
  wc.AgentVersion = std::string(version);
  wc.AgentRuntime = runtime::Detect();
  wc.CoreURL = cfg.coreURL();
  wc.Logger = logger;
  wc.InstallationID = cfg.InstallationID;
  wc.BootstrapToken = token;
  wc.ConfigFilePath = configPath;
  wc.OperatorBind = bind;
  auto* ui = new webui::Manager(std::move(wc));
  // Without its page an agent that is not enrolled can never be: end, so the service manager
  // shows the failure instead of a process that runs on with no way in.
  if (auto s = ui->ListenBootstrap(); !s) {
    logger.Error("bootstrap web UI could not listen — the agent cannot be enrolled",
                 {{"err", s.error()}});
    base::ExitProcess(1);
  }
  // This record is how the operator receives the URL; nothing else logs the token.
  const std::string url = bootstrapURL(bind, token);
  if (const auto hint = bootstrapURLHint(bind); !hint.empty()) {
    logger.InfoAlways(
        "agent not yet enrolled — open the bootstrap URL in a browser to finish setup",
        {{"bootstrap_url", url}, {"note", hint}});
  } else {
    logger.InfoAlways(
        "agent not yet enrolled — open the bootstrap URL in a browser to finish setup",
        {{"bootstrap_url", url}});
  }
  webUIHolder.store(ui);
  startLoop(
      "bootstrap web ui", [root, ui] { ui->Run(root); }, logger);
}

// The web UI of an agent with an installation id but no agent id or token yet: the enrolment
// page. A token that cannot be read or made now is tried again on a period in the background
// (the rest of the agent runs meanwhile), and the page starts once it is there.
void startBootstrapWebUI(const base::Context& root, const config::Config& cfg,
                         const std::string& configPath, const std::string& bind,
                         std::string_view version, const base::Logger& logger) {
  const std::string path = std::string(kStateDir) + "/bootstrap-token";
  auto token = webui::LoadOrGenerateBootstrapToken(path, logger);
  if (token) {
    serveBootstrapWebUI(root, cfg, configPath, bind, version, logger, *token);
    return;
  }
  logger.Warn("could not initialise bootstrap web UI",
              {{"err", token.error()}, {"retry_in", kBootstrapTokenRetry}});
  startLoop(
      "bootstrap token",
      [root, &cfg, configPath, bind, v = std::string(version), logger, path] {
        auto later = webui::AwaitBootstrapToken(root, base::SystemClock(), path,
                                                kBootstrapTokenRetry, logger);
        if (later) serveBootstrapWebUI(root, cfg, configPath, bind, v, logger, *later);
      },
      logger);
}

// The agent itself: builds the shared objects, starts each background loop after what it
// depends on, runs the job worker on this thread until shut-down, then ends the process.
[[noreturn]] void runAgent(config::Config& cfg, const Flags& flags, std::string_view version,
                           const base::Logger& logger) {
  // Announce the start, and what in this configuration puts secrets at risk.
  logger.Info("Nimbrook Agent starting", {{"core_url", cfg.coreURL()}, {"agent_id", cfg.AgentID}});
  warnAboutRisks(cfg, logger);

  // Without a core client there is nothing the agent can do.
  auto built = pki::BuildCoreClient(cfg, logger);
  if (!built) {
    logger.Error("failed to build Core client", {{"err", built.error()}});
    base::ExitProcess(1);
  }
  std::shared_ptr<client::CoreClient> core = std::move(*built);

  // The root of every loop's and request's cancellation.
  auto [root, cancel] = base::Context::WithCancel(base::Context::Background());
  // The stop's drain lets jobs that are changing their routers finish; a second signal cuts it.
  auto [cutDrain, cut] = base::Context::WithCancel(base::Context::Background());
  const bool enrolled = !cfg.AgentID.empty() && !cfg.agentToken().empty();
  // The web UI's session key comes from the token as loaded, taken before the token refresher
  // can replace it: the same token at the next start keeps sessions valid.
  const std::string sessionSecret = cfg.agentToken();

  // The watcher is armed as soon as there is a root context to cancel, not once registration
  // and enrolment are done: a request in flight during them (up to 60 s) must end at once, or a
  // service manager's grace period runs out and the process is killed.
  // The stop's own line is written once the stop is under way; the line that ends the process
  // waits a moment for it, so the log still tells why the agent stopped.
  auto signalTold = std::make_shared<std::promise<void>>();
  std::shared_future<void> stopTold = signalTold->get_future().share();
  armSignalWatcher(
      // The action first, the line after: nothing the log's reader does may delay a stop.
      [logger, cancel = cancel, signalTold](int sig) {
        cancel();
        logger.Info("received signal, shutting down", {{"signal", signalName(sig)}});
        signalTold->set_value();
      },
      [logger] {
        logger.Info("received SIGHUP — ignored: the agent reloads nothing while it runs",
                    {{"signal", "SIGHUP"}});
      },
      [logger, cut = cut](int sig) {
        cut();
        logger.Info("received a second signal: cutting the jobs still changing their routers",
                    {{"signal", signalName(sig)}});
      });
  // A signal that came while start-up was still going ends the process there: nothing later
  // starts.
  auto stopIfSignalled = [&logger, &r = root, stopTold] {
    if (!r.Done()) return;
    (void)stopTold.wait_for(std::chrono::seconds(1));
    logger.Info("Nimbrook Agent stopped");
    base::ExitProcess(0);
  };

  if (!cfg.DemoMode) {
    // Announce a new agent by its installation id.
    registration::MaybeRegister(root, cfg, logger,
                                {.Version = std::string(version), .Runtime = runtime::Detect()});
    stopIfSignalled();
    // An enrolled agent with a certificate file gets a certificate now when it has none or it is
    // due, and keeps it renewed from then on.
    if (enrolled && !cfg.CertFile.empty()) {
      core = pki::EnrollAtStartup(root, cfg, core, logger);
      stopIfSignalled();
      startLoop(
          "certificate renewal",
          [root = root, &cfg, core, logger] { runCertRenewal(root, cfg, *core, logger); }, logger);
    }
  }

  // A signal during registration or enrolment ends start-up here.
  stopIfSignalled();

  // Look once for a newer release, in the background.
  startLoop(
      "update check", [logger, v = std::string(version)] { checkForUpdate(logger, v); }, logger);

  // The credential store must be readable before anything uses it: probe it once, with the
  // plaintext warning.
  {
    auto warn = [&logger](std::string_view msg, const std::vector<base::Attr>& attrs) {
      logger.LogAttrs(base::Level::Warn, msg, attrs);
    };
    auto store =
        auth::LoadPreferEncrypted(cfg.AuthFile, auth::EncryptionKeyPath(cfg.AuthFile), warn);
    if (!store) {
      logger.Error("failed to load auth file", {{"err", store.error()}, {"path", cfg.AuthFile}});
      base::ExitProcess(1);
    }
    logger.Info("auth file probed",
                {{"path", cfg.AuthFile}, {"router_credentials", store->Routers.size()}});
  }
  stopIfSignalled();

  // The router registry, filled once from the core before the loops start. It lives for the
  // process (tasks keep using it while it exits).
  auto* registry = new router::Registry();
  if (!cfg.AgentID.empty()) {
    auto s = router::refreshRouterRegistry(root, cfg, *core, *registry, logger);
    if (!s && !root.Done()) {
      logger.Warn("initial router fetch failed, registry empty until next refresh",
                  {{"err", s.error()}});
    }
  }
  stopIfSignalled();

  // Where the web UI listens: the environment's setting over the configuration's.
  const std::string bind = operatorBind(cfg, processEnv);

  // Heartbeats to the core.
  startLoop(
      "heartbeat",
      [root = root, &cfg, core, logger, v = std::string(version)] {
        runHeartbeat(root, cfg, *core, logger, v, currentWebUIBind,
                     [&cfg] { return configuredRouterIDs(cfg); });
      },
      logger);

  // An enrolled agent's token is refreshed before it expires.
  if (!cfg.DemoMode && enrolled) {
    startLoop(
        "token refresh",
        [root = root, &cfg, path = flags.config, core, logger] {
          runTokenRefresh(root, cfg, path, *core, logger);
        },
        logger);
  }

  // The registry follows the core's list of routers.
  startLoop(
      "router refresh",
      [root = root, &cfg, core, registry, logger] {
        router::runRouterRefresh(root, cfg, *core, *registry, logger);
      },
      logger);

  // The web UI: the full UI for an enrolled agent, the enrolment page for one that has only an
  // installation id.
  if (!cfg.DemoMode) {
    if (enrolled) {
      startEnrolledWebUI(root, cfg, core, registry, bind, sessionSecret, version, logger);
    } else if (!cfg.InstallationID.empty()) {
      startBootstrapWebUI(root, cfg, flags.config, bind, version, logger);
    }
  }

  // State collection.
  auto* coll = new collector::Collector(cfg, registry, logger);
  startLoop(
      "collector",
      [root = root, &cfg, coll, core, logger] {
        collector::runCollector(root, cfg, *coll, *core, logger);
      },
      logger);

  // Jobs run on this thread until shut-down.
  stopIfSignalled();
  runJobWorker(root, cutDrain, cfg, *registry, core, std::string(version), kStateDir, logger);

  // Shut-down: every loop is cancelled, output flushed, and the process ends without static
  // destructors.
  (void)stopTold.wait_for(std::chrono::seconds(1));
  logger.Info("Nimbrook Agent stopped");
  cancel();
  std::cerr.flush();
  base::ExitProcess(0);
}

}  // namespace

std::string bootstrapURL(const std::string& bind, const std::string& token) {
  return fmt::format("http://{}/enrol?t={}", bind.empty() ? "0.0.0.0:8080" : bind, token);
}

std::string bootstrapURLHint(const std::string& bind) {
  const std::string b = bind.empty() ? "0.0.0.0:8080" : bind;
  std::string host = b.substr(0, b.rfind(':'));
  if (host == "0.0.0.0" || host == "[::]" || host.empty()) {
    return fmt::format(
        "{} stands for every address of this host: open the URL with this host's address in "
        "its place",
        host.empty() ? "an empty host" : host);
  }
  return "";
}

void applyLogSettings(const config::Config& cfg, const config::LoadNotes& notes,
                      const std::string& path, const base::Logger& logger) {
  if (auto level = base::ParseLevel(cfg.LogLevel)) {
    logger.SetLevel(*level);
  } else {
    logger.Warn("unknown log_level — logging at info (levels: debug, info, warn, error)",
                {{"log_level", cfg.LogLevel}});
  }
  for (const auto& key : notes.unknownKeys) {
    logger.Warn("unknown configuration key ignored", {{"key", key}, {"path", path}});
  }
  for (const auto& line : config::Adjusted(cfg)) {
    logger.Warn("configuration value replaced", {{"detail", line}, {"path", path}});
  }
}

std::string currentWebUIBind() {
  webui::Manager* ui = webUIHolder.load();
  return ui != nullptr ? ui->ActiveBind() : "";
}

std::vector<webui::RouterSummary> registrySummaries(const router::Registry& registry) {
  std::vector<webui::RouterSummary> out;
  for (const auto& e : registry.All()) {
    out.push_back({.ID = e.RouterID, .Host = e.Host, .Platform = e.Platform});
  }
  return out;
}

std::vector<std::string> webUICertSANs() {
  return netinfo::NonPublic(netinfo::EnumerateAddresses());
}

bool isNotExistError(const base::Error& err) {
  const std::string& text = err.message();
  return err.IsNotExist() || text.find("no such file or directory") != std::string::npos ||
         text.find("cannot find the file") != std::string::npos;
}

std::vector<std::string> atomicallyWrittenFiles(const config::Config& cfg,
                                                const std::string& configPath,
                                                const std::string& stateDir) {
  std::vector<std::string> out = {configPath};
  // Beside the file a linked configuration ends at too, where its writer puts the temporary:
  // only when the link is one the writer would follow.
  if (auto where = base::ResolveForWrite(configPath); where && where->path != configPath) {
    out.push_back(where->path);
  }
  if (!cfg.AuthFile.empty()) {
    out.push_back(cfg.AuthFile);
    out.push_back(auth::EncryptedPath(cfg.AuthFile));
    out.push_back(auth::EncryptionKeyPath(cfg.AuthFile));
  }
  for (const std::string& p : {cfg.KnownHostsPath(), cfg.CertFile, cfg.KeyFile, cfg.CAFile}) {
    if (!p.empty()) out.push_back(p);
  }
  out.push_back(stateDir + "/bootstrap-token");
  for (const char* name : {"tls.key", "tls.crt", "chain.pem"}) {
    out.push_back(stateDir + "/web-ui-cert/" + name);
  }
  out.push_back(stateDir + "/" + jobworker::kRestorePointDir + "/*");
  out.push_back(stateDir + "/" + jobworker::kJobRecordDir + "/*");
  out.push_back(stateDir + "/" + kRouterWorkDir + "/*");
  return out;
}

void removeLeftoverTemporaries(const config::Config& cfg, const std::string& configPath,
                               const std::string& stateDir, const base::Logger& logger) {
  auto swept = base::RemoveStaleTemporaries(atomicallyWrittenFiles(cfg, configPath, stateDir),
                                            kLegacyTempPrefixes, std::chrono::system_clock::now(),
                                            kLeftoverAge);
  for (const auto& e : swept.failures) {
    logger.Warn("could not remove a leftover temporary file", {{"err", e}});
  }
  if (swept.removed > 0) {
    logger.Info("removed leftover temporary files of interrupted writes",
                {{"count", swept.removed}});
  }
}

void warnAboutRisks(const config::Config& cfg, const base::Logger& logger) {
  const std::string coreURL = cfg.coreURL();
  if (!base::ToLowerASCII(coreURL).starts_with("https://")) {
    logger.Warn("core_url is not https: the agent token travels in clear", {{"core_url", coreURL}});
  }
  for (const std::string& path : {cfg.KeyFile, auth::EncryptionKeyPath(cfg.AuthFile)}) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    // Read access for the agent's own group is how root lets the service read a key it keeps
    // in a directory only root writes; any other access for group or others is a risk.
    const mode_t groupBits = st.st_mode & 070;
    const bool ownGroupReads = groupBits == 040 && st.st_gid == ::getegid();
    if ((st.st_mode & 007) != 0 || (groupBits != 0 && !ownGroupReads)) {
      logger.Warn("key file is readable by group or others",
                  {{"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    }
  }
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool bootstrapWebUIWanted(const config::Config& cfg) {
  const bool enrolled = !cfg.AgentID.empty() && !cfg.agentToken().empty();
  return !cfg.DemoMode && !enrolled && !cfg.InstallationID.empty();
}

base::Status checkListenAddress(const config::Config& cfg, const EnvGetter& getenv) {
  const std::string bind = operatorBind(cfg, getenv);
  if (bind.empty()) return base::Ok();
  std::string host, port;
  const bool ok = httpd::SplitHostPort(bind, host, port) && !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoi(port) <= 65535;
  if (ok) return base::Ok();
  const bool fromEnv = getenv && !base::TrimSpace(getenv("WEB_UI_BIND").value_or("")).empty();
  return base::Failf(
      "{} {}: not a listen address; write it as host:port (0.0.0.0:8080, [::1]:8443)",
      fromEnv ? "WEB_UI_BIND" : "web_ui_bind", base::Quote(bind));
}

std::string operatorBind(const config::Config& cfg, const EnvGetter& getenv) {
  auto env = getenv ? getenv("WEB_UI_BIND") : std::nullopt;
  std::string bind(base::TrimSpace(env.value_or("")));
  if (bind.empty()) bind = std::string(base::TrimSpace(cfg.WebUIBind));
  return bind;
}

int Main(std::span<const std::string> args, std::string_view version, std::ostream& out,
         std::ostream& err) {
  // A peer that hangs up must surface as a write error, never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The command line; help and errors end here.
  const ParsedFlags parsed = ParseFlags(args);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::Help:
      err << UsageText(version) << std::flush;
      return 0;
    case ParsedFlags::Outcome::Error:
      err << parsed.error << '\n' << UsageText(version) << std::flush;
      return 2;
    case ParsedFlags::Outcome::Run:
      break;
  }
  const Flags& flags = parsed.flags;

  // The banner; --version ends after it.
  out << banner::Text(version) << std::flush;
  if (flags.version) return 0;

  // Before any thread exists, so every thread inherits the blocked shut-down signals.
  const base::Status watching = installSignalWatcher();

  // The process log.
  base::Logger logger;
  if (!watching) {
    logger.Error("could not start the signal watcher", {{"err", watching.error()}});
    return 1;
  }
  // Every time-out of the process rests on it: started here, where a refusal can still end the
  // start with a line of its own, never later inside some operation.
  if (auto timer = base::StartDeadlineTimer(); !timer) {
    logger.Error("could not start the deadline timer", {{"err", timer.error()}});
    return 1;
  }

  // A tool run as root acts only where root alone controls its files, and its configuration
  // names them all: that first, before anything is opened.
  const bool credentialTool = flags.configure || flags.configureStatus || flags.encryptAuth;
  const std::string tool = flags.configure || flags.configureStatus ? "configure"
                           : flags.encryptAuth                      ? "encrypt-auth"
                                                                    : "setup";
  auto refuse = [&err, &tool](const base::Error& e) {
    err << tool << ": " << e.message() << '\n' << std::flush;
    return 1;
  };
  if (credentialTool || flags.setup) {
    const auto files = flags.setup ? wizardFiles(flags.config) : std::vector{flags.config};
    if (auto s = checkRootTool(files, flags); !s) return refuse(s.error());
  } else if (configPresent(flags.config)) {
    // The agent started as root reads nothing another user could have put in its way (without
    // a file, the setup wizard's own check comes first).
    if (auto s = checkRootTool({flags.config}, flags, "agent"); !s) {
      return refuseAgentAsRoot(s.error(), logger, err);
    }
  }

  config::LoadNotes notes;
  bool wizardRan = false;
  auto cfg = loadConfig(flags, logger, out, err, notes, wizardRan);
  if (!cfg) return kExitConfig;
  applyLogSettings(*cfg, notes, flags.config, logger);

  if (credentialTool) {
    if (auto s = checkRootTool(rootToolFiles(*cfg, flags), flags); !s) return refuse(s.error());
  }

  // The credential tool (editor or status table) runs instead of the agent, and so does the
  // encrypt-auth command.
  if (flags.configure || flags.configureStatus) {
    auto s = runConfigureTool(*cfg, flags.config, flags.configureStatus && !flags.configure);
    return s ? 0 : refuse(s.error());
  }
  if (flags.encryptAuth) {
    auto s = runEncryptAuthCmd(*cfg);
    return s ? 0 : refuse(s.error());
  }

  // The agent cannot do anything with a core it cannot address, nor, unenrolled, be enrolled
  // through a page it cannot listen for: say so once, at start.
  auto valid = config::Validate(*cfg);
  if (valid && bootstrapWebUIWanted(*cfg)) valid = checkListenAddress(*cfg, processEnv);
  if (!valid) {
    logger.Error("failed to load config", {{"err", valid.error()}, {"path", flags.config}});
    return kExitConfig;
  }
  // Started as root, the agent runs only where root alone controls what it opens: before it
  // writes, removes or reads as a secret anything at all.
  if (auto s = checkAgentRunAsRoot(*cfg, flags, kStateDir, wizardRan); !s) {
    return refuseAgentAsRoot(s.error(), logger, err);
  }

  // One agent per state directory: a second one started beside the service would take the
  // first's live job records for its own and post results that contradict the first's. Taken
  // before the sweeps below, which act on what another agent may be writing.
  if (auto s = LockStateDir(kStateDir, kStateLockWait, logger); !s) {
    if (isAnotherAgent(s.error())) {
      logger.Error(s.error().message(), {{"dir", kStateDir}});
      return kExitAnotherAgent;
    }
    logger.Warn("could not lock the state directory; another agent would go unnoticed",
                {{"err", s.error()}});
  }
  // Before anything writes: temporaries of the agent's writers that died (one may hold a new
  // token or a router password in the clear) go, so they do not outlive the files they were
  // for. Only the agent sweeps, as the user it runs as; a tool run as root never does.
  removeLeftoverTemporaries(*cfg, flags.config, kStateDir, logger);
  // What drivers must remember of routers across a restart (work only a router's answer
  // shows ended, restore points kept there) lives in the state directory.
  drivers::DefaultRouterWork().SetDir(std::string(kStateDir) + "/" + kRouterWorkDir);
  runAgent(*cfg, flags, version, logger);
}

}  // namespace nimbrook::agentcmd
