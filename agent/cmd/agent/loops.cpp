#include "cmd/agent/loops.h"

#include <curl/curl.h>

#include <memory>

#include "internal/auth/auth.h"
#include "internal/base/text.h"
#include "internal/httpc/httpc.h"
#include "internal/netinfo/netinfo.h"
#include "internal/pki/enrollment.h"
#include "internal/registration/registration.h"

namespace nimbrook::agentcmd {

using namespace std::chrono_literals;

void runHeartbeat(const base::Context& ctx, const config::Config& cfg, client::CoreClient& core,
                  const base::Logger& log, const std::string& version, StringGetter bind,
                  ListGetter routerIDs, base::Clock& clock, ListGetter addresses) {
  base::RunEvery(ctx, clock, 60s, 60s, [&] {
    std::string b = bind ? bind() : std::string();
    std::vector<std::string> ids = routerIDs ? routerIDs() : std::vector<std::string>{};
    std::vector<std::string> addrs = addresses ? addresses() : netinfo::EnumerateAddresses();
    if (auto s = core.Heartbeat(ctx, cfg.AgentID, version, kCapabilities, b, ids, addrs); !s) {
      log.Warn("heartbeat failed", {{"err", s.error()}});
    }
  });
}

void runTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& configPath,
                     client::CoreClient& core, const base::Logger& log, base::Clock& clock) {
  base::RunEvery(ctx, clock, 1h, 0s, [&] {
    registration::checkAndRefresh(ctx, cfg, configPath, core, log, std::chrono::hours(24 * 7),
                                  clock);
  });
}

void runCertRenewal(const base::Context& ctx, const config::Config& cfg, client::CoreClient& core,
                    const base::Logger& log, base::Clock& clock) {
  base::RunEvery(ctx, clock, 15min, 0s, [&] { pki::checkCertRenewal(ctx, cfg, core, log, clock); });
}

std::vector<std::string> configuredRouterIDs(const config::Config& cfg) {
  auto store =
      auth::LoadPreferEncrypted(cfg.AuthFile, auth::EncryptionKeyPath(cfg.AuthFile), nullptr);
  if (!store) return {};
  return store->ConfiguredRouterIDs();
}

void reportLatestVersion(const base::Logger& log, const std::string& version,
                         std::string_view body) {
  std::string latest(base::TrimSpace(body.substr(0, 32)));
  if (latest.empty() || latest == version || version == "dev") return;
  log.Warn("a newer agent version is available",
           {{"current", version}, {"latest", latest}, {"update", kUpdateCommand}});
}

void checkForUpdate(const base::Logger& log, const std::string& version, const std::string& url,
                    base::Clock& clock) {
  clock.Sleep(base::Context::Background(), 10s);
  auto http = httpc::Client::New(httpc::ClientOptions{
      .tls = {},
      .timeout = 5s,
      .use_env_proxy = true,
      .follow_redirects = true,
      // Only the first 32 bytes matter; the rest is never read.
      .max_body_bytes = 32,
      .truncate_body = true,
  });
  if (!http) return;
  auto resp = (*http)->Do(base::Context::Background(), httpc::Request{.method = "GET", .url = url});
  // An error page must never read as a version: only a 200 reply's body is compared.
  if (!resp || resp->status != 200) return;
  reportLatestVersion(log, version, resp->body);
}

void runJWKSRefresh(const base::Context& ctx, tunnel::AuthJWKSVerifier& verifier,
                    const base::Logger& log, base::Clock& clock) {
  base::RunEvery(ctx, clock, 1h, 1h, [&] {
    if (auto s = verifier.Refresh(ctx); !s) {
      log.Warn("tunnel auth JWKS refresh failed; using last good keys", {{"err", s.error()}});
    }
  });
}

std::optional<TunnelEndpoints> tunnelEndpoints(const config::Config& cfg, const base::Logger& log) {
  if (!cfg.RemoteTunnelEnabled()) return std::nullopt;
  TunnelEndpoints ep{cfg.TunnelBrokerAddr, cfg.AuthJWKSURL};
  if (ep.broker.empty() || ep.jwksURL.empty()) {
    auto [broker, jwks] = deriveTunnelEndpoints(cfg.coreURL());
    if (ep.broker.empty()) ep.broker = broker;
    if (ep.jwksURL.empty()) ep.jwksURL = jwks;
  }
  if (ep.broker.empty() || ep.jwksURL.empty()) {
    log.Warn(
        "reverse tunnel on (default) but tunnel_broker_addr / auth_jwks_url unset — tunnel not "
        "started");
    return std::nullopt;
  }
  return ep;
}

void runEgressProbe(const base::Context& ctx, client::CoreClient& core, const std::string& echo4,
                    const std::string& echo6, const base::Logger& log, base::Clock& clock) {
  base::RunEvery(ctx, clock, 15min, 0s, [&] {
    for (const std::string* ep : {&echo4, &echo6}) {
      if (ep->empty()) continue;
      auto [probeCtx, cancel] = base::Context::WithTimeout(ctx, 20s);
      if (auto s = core.EgressPing(probeCtx, *ep); !s) {
        log.Debug("egress probe failed (non-fatal)", {{"endpoint", *ep}, {"err", s.error()}});
      }
      cancel();
    }
  });
}

std::string urlHostName(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // The scheme plays no part: a host is a host whatever the scheme before it.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string h(host);
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

namespace {

// R of a core host "api." + R, or empty.
std::string apiSuffix(const std::string& coreURL) {
  std::string host = urlHostName(coreURL);
  if (host.size() <= 4 || host.compare(0, 4, "api.") != 0) return "";
  return host.substr(4);
}

}  // namespace

std::pair<std::string, std::string> deriveEchoEndpoints(const std::string& coreURL) {
  std::string r = apiSuffix(coreURL);
  if (r.empty()) return {};
  return {"https://echo4." + r, "https://echo6." + r};
}

std::pair<std::string, std::string> deriveTunnelEndpoints(const std::string& coreURL) {
  std::string r = apiSuffix(coreURL);
  if (r.empty()) return {};
  return {"agent-tunnel." + r + ":443", "https://auth." + r + "/.well-known/jwks.json"};
}

}  // namespace nimbrook::agentcmd
