/*
 * Runs the agent's local web UI: a Manager polls the core for a web-UI policy and a JWKS key set,
 * then starts, keeps or stops one HTTP(S) listener to match that policy. Requests pass the
 * host-name check first, then the address allowlist, then the route table. In the route table,
 * pages need a signed session cookie, which a browser gets through the core's SSO redirect and
 * callback. The current listener and its bind are shared state under mu_, and a serve thread that
 * fails clears them so the next policy tick starts a new one. In bootstrap mode only the bootstrap
 * routes are served, and they stay up until the context ends.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/text.h"
#include "internal/base/thread_pool.h"
#include "internal/client/core_client.h"
#include "internal/webui/internal.h"
#include "internal/webui/webui.h"

namespace nimbrook::webui {

using namespace std::chrono_literals;
using httpd::Request;
using httpd::Response;

namespace {

// How long stopServerLocked lets open connections finish before the listener is torn down.
constexpr auto kShutdownDeadline = 5s;
// Maximum session age, in seconds, that requireFreshSession accepts for a credentials POST.
constexpr int64_t kFreshSessionSeconds = 300;

// Per-connection limits: 10 s to read the headers, 30 s for the whole read and for the write, and
// 120 s idle between keep-alive requests.
httpd::Timeouts serverTimeouts() {
  return {.readHeader = 10s, .read = 30s, .write = 30s, .idle = 120s};
}

bool parseIP(const std::string& s, in6_addr& out, bool& v4) {
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v4 = true;
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &a4, 4);
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &out) == 1) {
    v4 = IN6_IS_ADDR_V4MAPPED(&out);
    return true;
  }
  return false;
}

// True only when s parses as an IPv4 or IPv6 literal; host names give false.
bool isIPLiteral(const std::string& s) {
  in6_addr a{};
  bool v4 = false;
  return parseIP(s, a, v4);
}

// The host part of a Host header value (brackets of an IPv6 literal removed).
std::string hostOnly(std::string_view hostHeader) {
  // When SplitHostPort succeeds, its host is returned. Otherwise a bracketed value like "[::1]"
  // loses its brackets, and any other value is returned unchanged.
  std::string h, p;
  if (httpd::SplitHostPort(hostHeader, h, p)) return h;
  std::string_view v = hostHeader;
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

// Returns the payload that requireSession stored in req.session, or null when the request has none
// or the any holds another type.
const SessionPayload* SessionFromContext(const Request& req) {
  return std::any_cast<SessionPayload>(&req.session);
}

// The client address without its port, or nullopt when it is not a plain IP literal; a zoned IPv6
// address gives nullopt. An address that has no port is used as a whole.
std::optional<std::string> remoteIP(const Request& req) {
  std::string host, port;
  if (!httpd::SplitHostPort(req.remoteAddr, host, port)) host = req.remoteAddr;
  if (!isIPLiteral(host)) return std::nullopt;
  return host;
}

std::string requestOrigin(const Request& req) {
  std::string scheme = req.tls ? "https" : "http";
  if (req.HeaderValue("X-Forwarded-Proto") == "https") scheme = "https";
  std::string host(req.HeaderValue("Host"));
  if (base::TrimSpace(host).empty()) host = "localhost";
  return scheme + "://" + host;
}

bool allowedByList(const std::vector<std::string>& ranges, const std::string& ip) {
  in6_addr client{};
  bool clientV4 = false;
  if (!parseIP(ip, client, clientV4)) return false;
  for (const auto& r : ranges) {
    size_t slash = r.find('/');
    if (slash == std::string::npos) continue;
    std::string addr = r.substr(0, slash);
    std::string bitsText = r.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // At most three digits, so stoi cannot overflow here.
    int bits = std::stoi(bitsText);
    in_addr a4{};
    in6_addr net{};
    bool netV4 = false;
    if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
      netV4 = true;
      if (bits > 32) continue;
      bits += 96;
      std::memset(&net, 0, sizeof net);
      net.s6_addr[10] = 0xff;
      net.s6_addr[11] = 0xff;
      std::memcpy(&net.s6_addr[12], &a4, 4);
    } else if (::inet_pton(AF_INET6, addr.c_str(), &net) == 1) {
      if (bits > 128) continue;
    } else {
      continue;
    }
    if (netV4 != clientV4) continue;
    bool match = true;
    // Compares the leading bits, most significant first. A bits of 0 can only occur for IPv6,
    // since IPv4 adds 96; it runs no iterations and matches every IPv6 client.
    for (int i = 0; i < bits && match; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      match = ((client.s6_addr[byte] >> bit) & 1) == ((net.s6_addr[byte] >> bit) & 1);
    }
    if (match) return true;
  }
  return false;
}

PolicyFetcher::PolicyFetcher(std::shared_ptr<client::CoreClient> core, std::string agentID,
                             base::Clock* clock)
    : core_(std::move(core)), agentID_(std::move(agentID)), clock_(clock) {}

// Asks the core for this agent's policy. The start time is recorded whether or not the fetch
// succeeds. On failure the error is kept and current_ stays as it was, so callers keep the
// previous policy. The core call runs before the lock is taken, so readers of Current are not held
// up by it.
Result<Policy> PolicyFetcher::Fetch(const base::Context& ctx) {
  const auto started = clock_->Now();
  Result<client::WebUIPolicy> got =
      core_ ? core_->GetWebUIPolicy(ctx, agentID_)
            : Result<client::WebUIPolicy>(base::Failf("fetching web-ui-policy: no core client"));
  std::unique_lock l(mu_);
  lastFetch_ = started;
  if (!got) {
    lastErr_ = got.error();
    return base::Fail(got.error());
  }
  Policy p;
  // Any mode other than exactly "on", "ON" included, becomes "off".
  p.Mode = got->Mode == "on" ? "on" : "off";
  p.Bind = got->Bind;
  p.AllowedHosts = got->AllowedHosts;
  p.TunnelEndpoint = got->TunnelEndpoint;
  current_ = p;
  lastErr_.reset();
  return p;
}

// Returns a copy under a shared lock; before any successful fetch this is a default Policy.
Policy PolicyFetcher::Current() const {
  std::shared_lock l(mu_);
  return current_;
}

// The start time of the latest fetch attempt and its error; the error is empty after a success.
std::pair<base::WallTime, std::optional<base::Error>> PolicyFetcher::LastFetch() const {
  std::shared_lock l(mu_);
  return {lastFetch_, lastErr_};
}

// cfg is moved into cfg_ first, and the later members read cfg_, never the moved-from cfg.
Manager::Manager(ManagerConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock != nullptr ? cfg_.Clock : &base::SystemClock()),
      policy_(NewPolicyFetcher(cfg_.Core, cfg_.AgentID, clock_)),
      jwks_(NewJWKSCache(cfg_.Core, clock_)),
      signer_(NewSessionSigner(cfg_.SessionSecret)),
      log_(cfg_.Logger.value_or(base::Logger()).With({{"component", "webui"}})) {
  // A zero interval means unset: the policy is fetched every 30 s and the JWKS every hour.
  if (cfg_.PolicyInterval == base::Duration::zero()) cfg_.PolicyInterval = 30s;
  if (cfg_.JWKSInterval == base::Duration::zero()) cfg_.JWKSInterval = 1h;
}

Manager::~Manager() { stopServer(); }

// The config's Getenv, when set, replaces the process environment entirely.
std::optional<std::string> Manager::env(const std::string& name) const {
  if (cfg_.Getenv) return cfg_.Getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Blocks until ctx ends. WEB_UI_FORCE_DISABLED is compared lowercased but not trimmed, so "TRUE"
// disables and " true" does not. Outside bootstrap mode both refreshes run once at start and then
// on their own period grids. The listener is stopped on the way out.
void Manager::Run(const base::Context& ctx) {
  if (base::ToLowerASCII(env("WEB_UI_FORCE_DISABLED").value_or("")) == "true") {
    log_.Info("WEB_UI_FORCE_DISABLED=true — local web UI permanently disabled for this process");
    return;
  }
  if (cfg_.InBootstrapMode()) {
    log_.Info("web-ui running in bootstrap mode — only /enrol is served, gated by bootstrap token");
    // ListenBootstrap may already have opened the listener.
    bool listening = false;
    {
      std::lock_guard l(mu_);
      listening = srv_ != nullptr;
    }
    if (!listening) applyPolicy(Policy{.Mode = "on"});
    ctx.Wait();
    stopServer();
    return;
  }
  // Both timers on this one task: each tick's work runs here, so a slow core request delays
  // the other timer, and ticks that fell due meanwhile merge into one.
  const auto start = clock_->Monotonic();
  base::MonoTime nextPolicy = start + cfg_.PolicyInterval;
  base::MonoTime nextJWKS = start + cfg_.JWKSInterval;
  tickPolicy(ctx);
  tickJWKS(ctx);
  // The first due time after now on the period's grid (missed ticks are dropped).
  auto following = [](base::MonoTime due, base::Duration period, base::MonoTime now) {
    if (due > now) return due;
    return due + ((now - due) / period + 1) * period;
  };
  for (;;) {
    const auto now = clock_->Monotonic();
    const auto due = std::min(nextPolicy, nextJWKS);
    // Sleep returning false ends the loop without another tick.
    if (due > now && !clock_->Sleep(ctx, due - now)) break;
    if (ctx.Done()) break;
    const auto at = clock_->Monotonic();
    // Both flags come from one timestamp taken before either tick runs, so a slow JWKS refresh
    // does not push a due policy tick to the next pass.
    const bool doJWKS = at >= nextJWKS;
    const bool doPolicy = at >= nextPolicy;
    if (doJWKS) {
      nextJWKS = following(nextJWKS, cfg_.JWKSInterval, at);
      tickJWKS(ctx);
    }
    if (doPolicy) {
      nextPolicy = following(nextPolicy, cfg_.PolicyInterval, at);
      tickPolicy(ctx);
    }
  }
  stopServer();
}

// A failed fetch changes nothing: the listener keeps running under the last applied policy.
void Manager::tickPolicy(const base::Context& ctx) {
  auto p = policy_.Fetch(ctx);
  if (!p) {
    log_.Warn("web-ui policy fetch failed; keeping previous policy", {{"err", p.error()}});
    return;
  }
  applyPolicy(*p);
}

// A failure is only logged; the cache keeps its previous keys.
void Manager::tickJWKS(const base::Context& ctx) {
  if (auto s = jwks_.Refresh(ctx); !s) {
    log_.Warn("agent-ui JWKS refresh failed; verification will use last good keys",
              {{"err", s.error()}});
  }
}

// Opens the bootstrap listener ahead of Run. Calls made while one is running return Ok without
// binding again.
base::Status Manager::ListenBootstrap() {
  if (!cfg_.InBootstrapMode()) return base::Failf("not in bootstrap mode");
  std::lock_guard l(mu_);
  if (srv_) return base::Ok();
  const std::string bind = bindFor(Policy{.Mode = "on"});
  if (auto s = startServerLocked(bind); !s) {
    return base::Fail(base::wrap(s.error(), "listening on {}", bind));
  }
  return base::Ok();
}

std::string Manager::bindFor(const Policy& p) const {
  return !cfg_.OperatorBind.empty() ? cfg_.OperatorBind : !p.Bind.empty() ? p.Bind : "0.0.0.0:8080";
}

// Brings the listener in line with p, under mu_. Off stops it. On, with the same bind as the
// running server, keeps it, so repeated ticks do not restart it. A new bind replaces it. A failed
// start is only logged and leaves srv_ empty, so the next tick tries again.
void Manager::applyPolicy(const Policy& p) {
  std::lock_guard l(mu_);
  if (p.Mode != "on") {
    stopServerLocked();
    return;
  }
  std::string bind = bindFor(p);
  if (srv_ && srvBind_ == bind) return;
  stopServerLocked();
  if (auto s = startServerLocked(bind); !s) {
    log_.Error("web-ui server failed to start", {{"bind", bind}, {"err", s.error()}});
  }
}

// The caller holds mu_. Wraps the routes in the host check, with the no-referrer layer outermost
// in bootstrap mode. It binds synchronously so bind errors reach the caller, then serves on its
// own thread. srv_ and srvBind_ are set only once that thread has started.
Status Manager::startServerLocked(const std::string& bind) {
  auto handler = buildRoutes();
  httpd::Options opts;
  opts.timeouts = serverTimeouts();
  // The host check knows the bind it guards.
  handler = hostCheck(bind, std::move(handler));
  // The host check's refusals in bootstrap mode answer requests whose URL holds the token too.
  if (cfg_.InBootstrapMode()) handler = internal::withNoReferrer(std::move(handler));
  opts.logger = log_;
  if (!cfg_.InBootstrapMode()) {
    // The allowlist once more, before a connection holds a slot: clients outside it cannot
    // take the room of those inside. The route table's own check still answers 403 to a
    // connection that the list shut out after it was accepted.
    opts.acceptAddress = [this](const std::string& ip) {
      const Policy p = policy_.Current();
      // An absent or empty list accepts every address, the same as allowlistMiddleware.
      return !p.AllowedHosts || p.AllowedHosts->empty() || allowedByList(*p.AllowedHosts, ip);
    };
  }
  auto srv = std::make_shared<httpd::Server>(std::move(handler), opts);
  bool tls = cfg_.TLSCertProvider && cfg_.TLSCertProvider->HasCert();
  if (tls) {
    // The server holds the context, and through it the certificate callback's state, for as
    // long as it or any of its connections runs.
    auto ctx = cfg_.TLSCertProvider->TLSConfig();
    // Without a TLS context the listener is not bound at all.
    if (!ctx) return base::Failf("building TLS config for the listener");
    srv->SetTLS(std::move(ctx));
  }
  if (auto s = srv->Listen(bind); !s) return s;
  auto started = base::StartThread([this, srv, bind] {
    auto s = srv->Serve();
    if (s) return;
    // A listener that died after a good start is forgotten, so the next policy tick starts
    // it again.
    log_.Error("web-ui server failed", {{"bind", bind}, {"err", s.error()}});
    std::lock_guard l(mu_);
    // Only the server this thread ran is forgotten; one that applyPolicy has started since stays.
    if (srv_ == srv) {
      srv_.reset();
      srvBind_.clear();
    }
  });
  if (!started) {
    (void)srv->Shutdown(std::chrono::seconds(0));
    return base::Fail(base::wrap(started.error(), "starting the listener"));
  }
  srv_ = srv;
  srvBind_ = bind;
  log_.Info("web-ui server started", {{"bind", bind}, {"scheme", tls ? "https" : "http"}});
  return base::Ok();
}

void Manager::stopServer() {
  std::lock_guard l(mu_);
  stopServerLocked();
}

// The caller holds mu_. A shutdown error is logged, but the state is still cleared, so a server
// the manager tried to stop is never kept.
void Manager::stopServerLocked() {
  if (!srv_) return;
  if (auto s = srv_->Shutdown(kShutdownDeadline); !s) {
    log_.Warn("web-ui shutdown error", {{"err", s.error()}});
  }
  std::string bind = srvBind_;
  srv_.reset();
  srvBind_.clear();
  log_.Info("web-ui server stopped", {{"bind", bind}});
}

std::string Manager::ActiveBind() const {
  std::lock_guard l(mu_);
  return srvBind_;
}

// Read from the latest good policy through the fetcher's own lock, not mu_.
std::optional<client::TunnelEndpoint> Manager::CurrentTunnelEndpoint() const {
  return policy_.Current().TunnelEndpoint;
}

// Returns the bare route table, without the host check or the allowlist.
httpd::Handler Manager::UIHandler() { return buildMux(); }

// Logger for events a client causes, rate-limited per address group of the client IP, so one noisy
// client cannot crowd out others. When the address is not a literal, the raw remote address is
// grouped instead.
base::Logger Manager::clientLog(const Request& req) const {
  return log_.Limited(httpd::AddressGroup(remoteIP(req).value_or(req.remoteAddr)),
                      base::LogSource::Client);
}

httpd::Handler Manager::buildRoutes() {
  // In normal mode the allowlist guards every route; bootstrap routes go without it.
  if (cfg_.InBootstrapMode()) return buildBootstrapRoutes();
  return allowlistMiddleware(buildMux());
}

// Reads the policy on every request, so allowlist changes take effect without restarting the
// listener. With a non-empty list, a client whose address is not a literal is refused.
httpd::Handler Manager::allowlistMiddleware(httpd::Handler next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    Policy p = policy_.Current();
    if (p.AllowedHosts && !p.AllowedHosts->empty()) {
      auto ip = remoteIP(req);
      if (!ip || !allowedByList(*p.AllowedHosts, *ip)) {
        httpd::PlainError(res, 403, "Forbidden");
        return;
      }
    }
    next(req, res);
  };
}

// The accepted names are fixed when the server is built: the bind host, the machine's host name
// and each comma-separated WEB_UI_HOSTNAMES entry, all trimmed and lowercased. For example, "
// Agent.Example ,other.example" gives agent.example and other.example. An environment change takes
// effect at the next listener start.
httpd::Handler Manager::hostCheck(const std::string& bind, httpd::Handler next) const {
  std::string bindHost, port;
  if (!httpd::SplitHostPort(bind, bindHost, port)) bindHost.clear();
  std::vector<std::string> names;
  if (!bindHost.empty()) names.push_back(base::ToLowerASCII(bindHost));
  char hn[256] = {};
  // The buffer is zeroed and one byte is held back, so even a truncated name ends in NUL.
  if (::gethostname(hn, sizeof hn - 1) == 0 && hn[0] != '\0') {
    names.push_back(base::ToLowerASCII(hn));
  }
  std::string extra = env("WEB_UI_HOSTNAMES").value_or("");
  // The loop runs once past the last comma so the final entry is read; empty entries, such as
  // those between ",,", are dropped.
  for (size_t i = 0; i <= extra.size();) {
    size_t c = extra.find(',', i);
    if (c == std::string::npos) c = extra.size();
    auto one = base::TrimSpace(std::string_view(extra).substr(i, c - i));
    if (!one.empty()) names.push_back(base::ToLowerASCII(one));
    i = c + 1;
  }
  return [names, next = std::move(next)](Request& req, Response& res) {
    // Port, brackets and case are removed before comparing, e.g. "LOCALHOST:1" → "localhost".
    std::string host = base::ToLowerASCII(hostOnly(base::TrimSpace(req.HeaderValue("Host"))));
    // Rebinding needs a name: literals and localhost always pass.
    bool ok = host.empty() || host == "localhost" || isIPLiteral(host) ||
              std::find(names.begin(), names.end(), host) != names.end();
    if (!ok) {
      httpd::PlainError(res, 421, "unknown host name; add it to WEB_UI_HOSTNAMES");
      return;
    }
    next(req, res);
  };
}

std::string Manager::coreSSOAuthURL() const {
  std::string u = cfg_.CoreURL;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + "/api/v1/agent-ui/auth";
}

// Sends the browser to the core's sign-in with a return_to naming this agent's callback and
// carrying next. The URI is escaped once inside return_to and again as a query value, so
// "/routers" appears as next%3D%252Frouters.
void Manager::signInRedirect(const Request& req, Response& res, const std::string& requestURI) {
  std::string ret = requestOrigin(req) + "/sso/callback?next=" + formEscape(requestURI);
  std::string q = "agent_id=" + formEscape(cfg_.AgentID) + "&return_to=" + formEscape(ret);
  httpd::Redirect(req, res, coreSSOAuthURL() + "?" + q, 302);
}

namespace {
// Rebuilds the path and query for next; a target containing '?' keeps it even when the query is
// empty.
std::string requestURIOf(const Request& req) {
  std::string uri = req.rawPath.empty() ? "/" : req.rawPath;
  if (req.target.find('?') != std::string::npos) uri += "?" + req.rawQuery;
  return uri;
}
}  // namespace

// Lets next run only with a cookie that verifies at the current time. A missing or failing cookie,
// such as an expired, tampered or future-dated one, redirects to sign-in. The verified payload
// goes into req.session for the handlers and for requireFreshSession.
httpd::Handler Manager::requireSession(httpd::Handler next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    auto cookie = req.Cookie(kSessionCookie);
    if (!cookie) {
      signInRedirect(req, res, requestURIOf(req));
      return;
    }
    auto s = signer_.Verify(*cookie, clock_->Now());
    if (!s) {
      signInRedirect(req, res, requestURIOf(req));
      return;
    }
    req.session = *s;
    next(req, res);
  };
}

// Must run inside requireSession; without a payload it answers 401. The age is now minus IssuedAt
// and passes from -kSessionClockSkewSeconds through maxAge inclusive. With maxAge 300, a session
// 300 s old passes and one 301 s old is sent to sign-in.
httpd::Handler Manager::requireFreshSession(int64_t maxAge, httpd::Handler next) {
  return [this, maxAge, next = std::move(next)](Request& req, Response& res) {
    const SessionPayload* s = SessionFromContext(req);
    if (s == nullptr) {
      httpd::PlainError(res, 401, "no session");
      return;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    const int64_t age = now - s->IssuedAt;
    if (age >= -kSessionClockSkewSeconds && age <= maxAge) {
      next(req, res);
      return;
    }
    // A stale credential POST comes back to the form of the router it was for (the typed
    // values cannot survive the round trip).
    std::string uri = requestURIOf(req);
    if (req.method == "POST" && req.path == "/credentials") {
      auto form = req.Form();
      // A missing form or router_id gives an empty router_id.
      uri = "/credentials?router_id=" + urlQueryEscape(form ? form->Get("router_id") : "");
    }
    signInRedirect(req, res, uri);
  };
}

void Manager::handleSSOCallback(Request& req, Response& res) {
  // The token arrives in the query of the core's redirect.
  std::string token = req.Query("nimbrook_sso_token");
  if (token.empty()) {
    httpd::PlainError(res, 400, "missing nimbrook_sso_token");
    return;
  }
  const std::string origin = requestOrigin(req);
  // origin is passed so the token's return_to must name this same scheme and host; an http request
  // carrying a token for https is refused.
  auto claims = VerifySSOToken(token, jwks_, cfg_.AgentID, origin, clock_->Now());
  // A key the core added since the last refresh: fetch the set once more, unless another
  // callback did so a moment ago.
  if (!claims && isKidMissError(claims.error()) && jwks_.AllowOnDemandRefresh()) {
    clientLog(req).Info("sso callback: kid not in cached JWKS, refreshing on demand");
    if (auto r = jwks_.Refresh(req.ctx); !r) {
      clientLog(req).Warn("agent-ui JWKS on-demand refresh failed", {{"err", r.error()}});
    } else {
      claims = VerifySSOToken(token, jwks_, cfg_.AgentID, origin, clock_->Now());
    }
  }
  if (!claims) {
    clientLog(req).Warn("sso callback verify failed", {{"err", claims.error()}});
    httpd::PlainError(res, 403, "Forbidden");
    return;
  }
  // Issue time and expiry are in whole seconds; the cookie's Max-Age matches the signed lifetime.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  auto cookie = signer_.Sign(claims->Sub, claims->UserName, claims->Role, claims->OrgID, now,
                             now + kSessionLifetimeSeconds);
  if (!cookie) {
    clientLog(req).Error("session cookie sign failed", {{"err", cookie.error()}});
    httpd::PlainError(res, 500, "Internal Server Error");
    return;
  }
  std::string attrs = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax",
                                  kSessionCookie, *cookie, kSessionLifetimeSeconds);
  // Secure only when the origin is https, so a plain-HTTP listener still gets its cookie back.
  if (origin.starts_with("https://")) attrs += "; Secure";
  res.Add("Set-Cookie", attrs);
  std::string next = req.Query("next");
  // Browsers drop tabs and line feeds, so the cleaned form is what they would follow.
  if (isSafeAgentRelativeNext(next)) {
    std::string path = next.substr(0, next.find('?'));
    if (httpd::CleanPath(path).starts_with("//")) next.clear();
  } else {
    next.clear();
  }
  httpd::Redirect(req, res, next.empty() ? "/status" : next, 302);
}

// Starts sign-in with no next, so the callback lands on /status. Unlike signInRedirect it escapes
// with urlQueryEscape, which the route test expects to leave the callback URL's colons and slashes
// as they are. prompt=login is passed through.
void Manager::handleLogin(Request& req, Response& res) {
  std::string to = coreSSOAuthURL() + "?agent_id=" + urlQueryEscape(cfg_.AgentID) +
                   "&return_to=" + urlQueryEscape(requestOrigin(req) + "/sso/callback");
  if (req.Query("prompt") == "login") to += "&prompt=login";
  httpd::Redirect(req, res, to, 302);
}

// Expires the cookie with the same name and Path as the one that was set, then redirects to the
// signed-out page.
void Manager::handleLogout(Request& req, Response& res) {
  res.Add("Set-Cookie",
          fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", kSessionCookie));
  httpd::Redirect(req, res, "/signed-out", 302);
}

namespace internal {

// Serves embedded files under static/ only. One extra leading slash is dropped, so
// "//static/x.css" reads static/x.css. Types other than css, woff2 and svg get no Content-Type
// here, and every file is cached for a day.
void serveStatic(const Request& req, Response& res) {
  std::string_view p = req.path;
  if (!p.starts_with("/")) {
    httpd::PlainError(res, 404, "404 page not found");
    return;
  }
  p.remove_prefix(1);
  if (p.starts_with("/")) p.remove_prefix(1);
  const auto& files = embedded::EmbeddedFiles();
  auto it = files.find(p);
  // The prefix check keeps other embedded files out of reach even when their names are in the
  // table.
  if (it == files.end() || !p.starts_with("static/")) {
    httpd::PlainError(res, 404, "404 page not found");
    return;
  }
  if (p.ends_with(".css")) {
    res.Set("Content-Type", "text/css; charset=utf-8");
  } else if (p.ends_with(".woff2")) {
    res.Set("Content-Type", "font/woff2");
  } else if (p.ends_with(".svg")) {
    res.Set("Content-Type", "image/svg+xml");
  }
  res.Set("Cache-Control", "public, max-age=86400");
  res.status = 200;
  res.body = std::string(it->second);
}

}  // namespace internal

// Builds a new route table on each call; copies of the returned handler share the mux through the
// shared_ptr.
httpd::Handler Manager::buildMux() {
  auto mux = std::make_shared<httpd::Mux>();
  // Adapts a member handler into an httpd::Handler bound to this manager.
  auto bind = [this](void (Manager::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  internal::registerStatic(*mux);
  mux->Handle("/sso/callback", bind(&Manager::handleSSOCallback));
  mux->Handle("/api/status", requireSession(bind(&Manager::handleStatus)));
  mux->Handle("/status", requireSession(bind(&Manager::handleStatusHTML)));
  mux->Handle("/routers", requireSession(bind(&Manager::handleRouterList)));
  auto credsGet = requireSession(bind(&Manager::handleRouterCredsForm));
  // A POST needs a session no more than kFreshSessionSeconds old; a GET needs only a session.
  auto credsPost = requireSession(
      requireFreshSession(kFreshSessionSeconds, bind(&Manager::handleRouterCredsSubmit)));
  // Methods are dispatched here: only GET and POST are served, so HEAD and all others get 405.
  mux->Handle("/credentials", [credsGet, credsPost](Request& req, Response& res) {
    if (req.method == "GET") {
      credsGet(req, res);
    } else if (req.method == "POST") {
      credsPost(req, res);
    } else {
      httpd::PlainError(res, 405, "method not allowed");
    }
  });
  mux->Handle("/login", bind(&Manager::handleLogin));
  mux->Handle("/logout", bind(&Manager::handleLogout));
  mux->Handle("/signed-out", bind(&Manager::handleSignedOut));
  // Catch-all: only exactly "/" redirects to /status; every other unmatched path gets 404.
  mux->Handle("/", [](Request& req, Response& res) {
    if (req.path == "/") {
      httpd::Redirect(req, res, "/status", 302);
    } else {
      httpd::PlainError(res, 404, "404 page not found");
    }
  });
  return [mux](Request& req, Response& res) { (*mux)(req, res); };
}

}  // namespace nimbrook::webui
