#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/client/records.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/sso.h"

namespace nimbrook::client {
class CoreClient;
}

namespace nimbrook::webui {

struct RouterSummary {
  std::string ID;
  std::string Host;
  std::string Platform;
  bool HasCredentials = false;
};
using RoutersFunc = std::function<std::vector<RouterSummary>()>;

// The listener's certificate source.
class TLSCertProvider {
 public:
  virtual ~TLSCertProvider() = default;
  virtual bool HasCert() const = 0;
  // A new server context whose handshakes serve the certificate held at that moment.
  virtual std::shared_ptr<SSL_CTX> TLSConfig() = 0;
};

using EnvFunc = std::function<std::optional<std::string>(const std::string&)>;

struct ManagerConfig {
  std::string AgentID;
  std::string AgentVersion;
  std::string AgentRuntime;
  std::string CoreURL;
  std::shared_ptr<client::CoreClient> Core;
  std::string SessionSecret;
  std::optional<base::Logger> Logger;
  RoutersFunc Routers;
  std::string AuthFilePath;
  std::string InstallationID;
  std::string BootstrapToken;
  std::string ConfigFilePath;
  std::string OperatorBind;
  std::shared_ptr<webui::TLSCertProvider> TLSCertProvider;
  base::Duration PolicyInterval{};
  base::Duration JWKSInterval{};
  // Wall time of sessions and tokens, and the tickers (tests pass a fake).
  base::Clock* Clock = nullptr;
  // Environment lookups (WEB_UI_FORCE_DISABLED, WEB_UI_HOSTNAMES); the process's by default.
  EnvFunc Getenv;

  bool InBootstrapMode() const { return !BootstrapToken.empty() && AgentID.empty(); }
};

struct Policy {
  std::string Mode = "off";
  std::string Bind;
  std::optional<std::vector<std::string>> AllowedHosts;
  std::optional<client::TunnelEndpoint> TunnelEndpoint;
};

class PolicyFetcher {
 public:
  PolicyFetcher(std::shared_ptr<client::CoreClient> core, std::string agentID, base::Clock* clock);
  Result<Policy> Fetch(const base::Context& ctx);
  Policy Current() const;
  std::pair<base::WallTime, std::optional<base::Error>> LastFetch() const;

 private:
  std::shared_ptr<client::CoreClient> core_;
  std::string agentID_;
  base::Clock* clock_;
  mutable std::shared_mutex mu_;
  Policy current_;                      // guarded by mu_
  base::WallTime lastFetch_{};          // guarded by mu_
  std::optional<base::Error> lastErr_;  // guarded by mu_
};

// A fetcher whose current policy is mode "off" with nothing else set until the first good
// fetch; clock stamps the fetches (the system's by default).
inline PolicyFetcher NewPolicyFetcher(std::shared_ptr<client::CoreClient> core, std::string agentID,
                                      base::Clock* clock = nullptr) {
  return PolicyFetcher(std::move(core), std::move(agentID),
                       clock != nullptr ? clock : &base::SystemClock());
}

// The operator web UI: policy-driven local listener, routes, sign-in and pages.
class Manager {
 public:
  explicit Manager(ManagerConfig cfg);
  ~Manager();
  // Returns once ctx is cancelled, after stopping the listener (at most 5 s).
  void Run(const base::Context& ctx);
  // Bootstrap mode only: opens the enrolment page's listener now, so that a bind that fails
  // (the port taken) is the caller's to report; Run then serves it. Without it Run opens the
  // listener itself and only logs a failure.
  base::Status ListenBootstrap();
  std::string ActiveBind() const;
  // The normal routes without the allowlist and host check (for the tunnel).
  httpd::Handler UIHandler();
  std::optional<client::TunnelEndpoint> CurrentTunnelEndpoint() const;

  // Pieces exposed for tests.
  PolicyFetcher& policy() { return policy_; }
  JWKSCache& jwks() { return jwks_; }
  const SessionSigner& signer() const { return signer_; }
  void applyPolicy(const Policy& p);
  void tickPolicy(const base::Context& ctx);
  void tickJWKS(const base::Context& ctx);
  void stopServer();
  // The local listener's handler: host check, allowlist, routes.
  httpd::Handler buildRoutes();
  httpd::Handler buildMux();
  std::string coreSSOAuthURL() const;
  std::vector<RouterSummary> listRoutersWithCredsFlag() const;

 private:
  // The listen address: the operator's, else the policy's, else "0.0.0.0:8080".
  std::string bindFor(const Policy& p) const;
  Status startServerLocked(const std::string& bind);
  void stopServerLocked();
  httpd::Handler hostCheck(const std::string& bind, httpd::Handler next) const;
  httpd::Handler allowlistMiddleware(httpd::Handler next);
  httpd::Handler buildBootstrapRoutes();
  bool checkOrSetBootstrapCookie(httpd::Response& res, const httpd::Request& req) const;
  void handleEnrolForm(httpd::Request& req, httpd::Response& res);
  void handleEnrolSubmit(httpd::Request& req, httpd::Response& res);
  void renderBootstrapHelp(httpd::Response& res);
  void renderEnrolForm(httpd::Response& res, const std::string& formError, bool saved);

  void handleStatus(httpd::Request& req, httpd::Response& res);
  void handleStatusHTML(httpd::Request& req, httpd::Response& res);
  void handleRouterList(httpd::Request& req, httpd::Response& res);
  void handleSignedOut(httpd::Request& req, httpd::Response& res);
  void handleRouterCredsForm(httpd::Request& req, httpd::Response& res);
  void handleRouterCredsSubmit(httpd::Request& req, httpd::Response& res);
  void handleSSOCallback(httpd::Request& req, httpd::Response& res);
  void handleLogin(httpd::Request& req, httpd::Response& res);
  void handleLogout(httpd::Request& req, httpd::Response& res);
  httpd::Handler requireSession(httpd::Handler next);
  httpd::Handler requireFreshSession(int64_t maxAgeSeconds, httpd::Handler next);
  void signInRedirect(const httpd::Request& req, httpd::Response& res,
                      const std::string& requestURI);
  std::optional<RouterSummary> findRouter(const std::string& id) const;
  std::optional<std::string> env(const std::string& name) const;
  // For records a client's requests cause: paced per client address (an IPv6 one by its /64),
  // so one client neither floods the log nor hides another's records.
  base::Logger clientLog(const httpd::Request& req) const;
  // For records every request may repeat whoever sends it (a page that cannot render): paced
  // per message.
  base::Logger requestLog() const { return log_.Limited("", base::LogSource::Client); }

  ManagerConfig cfg_;
  base::Clock* clock_;
  PolicyFetcher policy_;
  JWKSCache jwks_;
  SessionSigner signer_;
  base::Logger log_;

  mutable std::mutex mu_;
  std::shared_ptr<httpd::Server> srv_;  // guarded by mu_
  std::string srvBind_;                 // guarded by mu_
  // One credential read-change-write at a time.
  std::mutex credsMu_;
};

// The session a guard put on the request, or none.
const SessionPayload* SessionFromContext(const httpd::Request& req);
// Client address of the request's peer, or none when it is not an IP literal.
std::optional<std::string> remoteIP(const httpd::Request& req);
// "https" or "http", "://", then the Host header ("localhost" when blank).
std::string requestOrigin(const httpd::Request& req);
// True when the client address is in one of the CIDR ranges (bad entries skipped).
bool allowedByList(const std::vector<std::string>& ranges, const std::string& ip);

// The bootstrap token kept in the file at path: a file of 32 bytes or more is the token byte
// for byte; a shorter or missing one is replaced by 64 fresh lower-case hex digits (0600 file,
// 0700 directory; run as root with the service account known, root's with the account's group
// reading, 0640 and 0750). The directory is reached under the link rule of
// base::ResolveForWrite and the file read from it without following a link at its name; a reused
// file readable by more than its owner (and, for root's, the service's group) is narrowed with
// one Warn on log. Run as root, a file that is not root's or has more than one name is refused,
// never narrowed or handed out. Errors: "read bootstrap token: ...", "generate bootstrap token:
// ...", "mkdir for bootstrap token: ...", "write bootstrap token: ...".
Result<std::string> LoadOrGenerateBootstrapToken(const std::string& path,
                                                 const base::Logger& log = base::Logger());
// LoadOrGenerateBootstrapToken again after every period until it succeeds (a disk that was full
// has room again): one Warn per new cause of failure. Fails once ctx ends.
Result<std::string> AwaitBootstrapToken(const base::Context& ctx, base::Clock& clock,
                                        const std::string& path, base::Duration period,
                                        const base::Logger& log);
// Constant-time equality once the lengths agree; two empty texts are equal.
bool CompareBootstrapToken(std::string_view a, std::string_view b);
// Writes agent_id and agent_token into the configuration file, every other byte kept.
// The configuration's write lock (config::LockForWrite) is held from the read to the rename.
// Errors: "lock config: ...", "read config: ...", "parse config: ...",
// "config root not a mapping document",
// "config root not a mapping", "marshal config: ...", "create temp: ...", then the failed
// write step's own error. On failure the file is unchanged.
Status updateConfigYAMLWithEnrol(const std::string& path, const std::string& agentID,
                                 const std::string& agentToken);

// Page templates: parsed once; false with the error on a parse failure.
Status mustParsePages();

}  // namespace nimbrook::webui
