#include "internal/client/core_client.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/client/json_decode.h"
#include "internal/schemas/envelope/envelope.h"

namespace nimbrook::client {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr const char* kNonceHeader = "X-Heartbeat-Nonce";
constexpr size_t kMintErrorBodyBytes = 500;
constexpr size_t kErrorBodyBytes = 4096;

// A failing core may answer with megabytes, and every failing pass of a loop would log them
// whole: an error text keeps at most 4 KiB of the body.
constexpr const char* kMask = "***";

// A decoding failure may quote the reply (a JSON parser's "last read" does): the same mask.
base::Error masked(const base::Error& e, const std::vector<std::string>& secrets) {
  std::string text = internal::MaskSecrets(e.message(), secrets);
  if (text == e.message()) return e;
  return base::Error(std::move(text), e.code());
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return std::string(buf);
}

// A request that could not be built (its URL does not parse) fails with the builder's own
// error; anything that went wrong on the way is the call's transport failure.
template <class... Args>
base::Error transportError(const base::Error& e, fmt::format_string<Args...> f, Args&&... args) {
  if (httpc::IsURLParseError(e)) return e;
  return base::wrap(e, f, std::forward<Args>(args)...);
}

// True when the reply came with this status but its body broke off (or passed the bound):
// for a body the call decodes, that is a body that did not decode.
bool bodyUnread(const base::Error& e, int status) {
  return httpc::BodyReadFailureStatus(e) == status;
}

}  // namespace

namespace internal {

std::string MaskSecrets(std::string_view text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& s : secrets) {
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 3)) {
      out.replace(at, s.size(), kMask);
    }
  }
  return out;
}

std::string ReplyText(std::string_view body, const std::vector<std::string>& secrets,
                      size_t limit) {
  // Masked before the cut: a cut through a token would leave its start unmasked.
  std::string text = MaskSecrets(body, secrets);
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // A UTF-8 character is at most 4 bytes: back over at most 3 continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return fmt::format("{} ... [{} bytes]", std::string_view(text).substr(0, cut), body.size());
}

}  // namespace internal

Result<TLSSettings> TLSConfig(const std::string& certPath, const std::string& keyPath,
                              const std::string& caPath) {
  TLSSettings s;
  if (!certPath.empty() && !keyPath.empty() && base::FileExists(certPath)) {
    s.cert_file = certPath;
    s.key_file = keyPath;
  }
  if (!caPath.empty() && base::FileExists(caPath)) s.ca_file = caPath;
  // Loading the material once here reports a broken pair or CA file when the settings are
  // made, with the loader's own texts ("loading client cert: ...", "reading CA file: ...").
  auto check = httpc::NewClientSSLContext(s);
  if (!check) return base::Fail(check.error());
  return s;
}

CoreClient::CoreClient(std::string baseURL, std::string agentToken,
                       std::unique_ptr<httpc::Client> http)
    : baseURL_(std::move(baseURL)),
      agentToken_(std::move(agentToken)),
      httpClient_(std::move(http)) {}

namespace {

Result<std::shared_ptr<CoreClient>> build(const std::string& coreURL, const std::string& agentToken,
                                          TLSSettings tls) {
  httpc::ClientOptions opts;
  opts.tls = std::move(tls);
  opts.timeout = kRequestTimeout;
  opts.use_env_proxy = false;
  opts.follow_redirects = true;
  auto http = httpc::Client::New(std::move(opts));
  if (!http) return base::Fail(http.error());
  return std::make_shared<CoreClient>(coreURL, agentToken, std::move(*http));
}

}  // namespace

Result<std::shared_ptr<CoreClient>> CoreClient::New(const std::string& coreURL,
                                                    const std::string& agentToken,
                                                    const std::string& certPath,
                                                    const std::string& keyPath,
                                                    const std::string& caPath) {
  auto tls = TLSConfig(certPath, keyPath, caPath);
  if (!tls) return base::Fail(base::wrap(tls.error(), "building TLS config"));
  auto c = build(coreURL, agentToken, std::move(*tls));
  if (!c) return base::Fail(base::wrap(c.error(), "building TLS config"));
  return c;
}

Result<std::shared_ptr<CoreClient>> CoreClient::NewWithoutClientCert(const std::string& coreURL,
                                                                     const std::string& agentToken,
                                                                     const std::string& caPath) {
  auto tls = TLSConfig("", "", caPath);
  if (!tls) return base::Fail(base::wrap(tls.error(), "building no-cert TLS config"));
  auto c = build(coreURL, agentToken, std::move(*tls));
  if (!c) return base::Fail(base::wrap(c.error(), "building no-cert TLS config"));
  return c;
}

std::string CoreClient::agentToken() const {
  std::lock_guard lock(tokenMu_);
  return agentToken_;
}

void CoreClient::SetAgentToken(std::string token) {
  std::lock_guard lock(tokenMu_);
  agentToken_ = std::move(token);
}

void CoreClient::CloseIdleConnections() { httpClient_->CloseIdleConnections(); }

std::string CoreClient::url(std::string_view pathPrefix, std::string_view id,
                            std::string_view pathSuffix) const {
  std::string u = baseURL_;
  u += pathPrefix;
  // Ids come from the core or a caller: one path segment each, so "/" or ".." cannot reach
  // another resource.
  if (!id.empty()) u += httpc::PathEscape(id);
  u += pathSuffix;
  return u;
}

Result<httpc::Response> CoreClient::send(const Context& ctx, httpc::Request req, bool withAuth,
                                         std::string* sentAuth) {
  if (withAuth) {
    std::string token = agentToken();
    if (!token.empty()) {
      req.headers.push_back({"Authorization", "Bearer " + token});
      if (sentAuth != nullptr) *sentAuth = req.headers.back().value;
    }
  }
  if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  return httpClient_->Do(ctx, req);
}

std::vector<std::string> CoreClient::secretsOf(const std::string& sentAuth) const {
  // The token sent, and the one held now: a refresh may have replaced it meanwhile.
  std::vector<std::string> out = {sentAuth, agentToken()};
  if (sentAuth.starts_with("Bearer ")) out.push_back(sentAuth.substr(7));
  return out;
}

namespace {

httpc::Request get(std::string u) {
  httpc::Request r;
  r.method = "GET";
  r.url = std::move(u);
  return r;
}

httpc::Request post(std::string u, std::string body = {}) {
  httpc::Request r;
  r.method = "POST";
  r.url = std::move(u);
  r.body = std::move(body);
  return r;
}

}  // namespace

Result<std::vector<RouterInfo>> CoreClient::GetAssignedRouters(const Context& ctx,
                                                               const std::string& agentID) {
  std::string sent;
  auto resp = send(ctx, get(url("/api/v1/agents/", agentID, "/routers")), true, &sent);
  if (!resp) {
    if (bodyUnread(resp.error(), 200)) {
      return base::Fail(base::wrap(resp.error(), "decoding routers"));
    }
    return base::Fail(transportError(resp.error(), "fetching assigned routers"));
  }
  if (resp->status != 200) {
    return base::Failf("get routers returned HTTP {}: {}", resp->status,
                       internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes));
  }
  auto out = DecodeRouters(resp->body);
  if (!out) return base::Fail(base::wrap(masked(out.error(), secretsOf(sent)), "decoding routers"));
  return out;
}

Result<std::optional<Job>> CoreClient::PollJob(const Context& ctx) {
  std::string sent;
  // A poll hands a job out: on a connection of its own it is never sent a second time, so a
  // job is never handed out twice by one poll.
  httpc::Request req = get(baseURL_ + "/api/v1/jobs");
  req.fresh_connection = true;
  auto resp = send(ctx, std::move(req), true, &sent);
  if (!resp) {
    const auto& e = resp.error();
    if (bodyUnread(e, 200)) return base::Fail(base::wrap(e, "decoding job"));
    // Its status message carries no body, so a body that broke off does not change it.
    if (auto status = httpc::BodyReadFailureStatus(e); status && *status != 204) {
      return base::Failf("poll returned HTTP {}", *status);
    }
    return base::Fail(transportError(e, "polling jobs"));
  }
  if (resp->status == 204) return std::optional<Job>();
  if (resp->status != 200) return base::Failf("poll returned HTTP {}", resp->status);
  auto job = DecodeJob(resp->body);
  if (!job) {
    base::Error e = base::wrap(masked(job.error(), secretsOf(sent)), "decoding job");
    if (const auto* u = job.error().payload<UnreadableJob>()) e.WithPayload(*u);
    return base::Fail(std::move(e));
  }
  return std::optional<Job>(std::move(*job));
}

Result<Artifact> CoreClient::DownloadArtifact(const Context& ctx, const std::string& artifactID) {
  std::string sent;
  auto resp = send(ctx, get(url("/api/v1/artifacts/", artifactID)), true, &sent);
  if (!resp) {
    const auto& e = resp.error();
    if (bodyUnread(e, 200)) return base::Fail(base::wrap(e, "decoding artifact"));
    // Its status message carries no body, so a body that broke off does not change it.
    if (auto status = httpc::BodyReadFailureStatus(e)) {
      return base::Failf("artifact download returned HTTP {}", *status);
    }
    return base::Fail(transportError(e, "downloading artifact"));
  }
  if (resp->status != 200) return base::Failf("artifact download returned HTTP {}", resp->status);
  auto a = DecodeArtifact(resp->body);
  if (!a) return base::Fail(base::wrap(masked(a.error(), secretsOf(sent)), "decoding artifact"));
  return a;
}

Result<RefreshTokenResult> CoreClient::RefreshToken(const Context& ctx,
                                                    const std::string& agentID) {
  std::string sent;
  auto resp = send(ctx, post(url("/api/v1/agents/", agentID, "/token/refresh")), true, &sent);
  if (!resp) {
    if (bodyUnread(resp.error(), 200)) {
      return base::Fail(base::wrap(resp.error(), "decoding refresh response"));
    }
    return base::Fail(transportError(resp.error(), "refreshing token"));
  }
  if (resp->status != 200) {
    return base::Failf("token refresh returned HTTP {}: {}", resp->status,
                       internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes));
  }
  auto r = DecodeRefreshTokenResult(resp->body);
  if (!r)
    return base::Fail(base::wrap(masked(r.error(), secretsOf(sent)), "decoding refresh response"));
  return r;
}

Result<CSRResult> CoreClient::SubmitCSR(const Context& ctx, const std::string& agentID,
                                        const std::string& csrPEM) {
  ordered_json body = {{"csr_pem", csrPEM}};
  std::string sent;
  auto resp =
      send(ctx, post(url("/api/v1/agents/", agentID, "/csr"), envelope::Dump(body)), true, &sent);
  if (!resp) {
    if (bodyUnread(resp.error(), 200)) {
      return base::Fail(base::wrap(resp.error(), "decoding CSR response"));
    }
    return base::Fail(transportError(resp.error(), "submitting CSR"));
  }
  if (resp->status != 200) {
    return base::Failf("CSR submission returned HTTP {}: {}", resp->status,
                       internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes));
  }
  auto r = DecodeCSRResult(resp->body);
  if (!r)
    return base::Fail(base::wrap(masked(r.error(), secretsOf(sent)), "decoding CSR response"));
  return r;
}

Result<WebUIPolicy> CoreClient::GetWebUIPolicy(const Context& ctx, const std::string& agentID) {
  std::string sent;
  auto resp = send(ctx, get(url("/api/v1/agents/", agentID, "/web-ui-policy")), true, &sent);
  if (!resp) {
    if (bodyUnread(resp.error(), 200)) {
      return base::Fail(base::wrap(resp.error(), "decoding web-ui-policy"));
    }
    return base::Fail(transportError(resp.error(), "fetching web-ui-policy"));
  }
  if (resp->status != 200) {
    return base::Failf("get web-ui-policy returned HTTP {}: {}", resp->status,
                       internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes));
  }
  auto r = DecodeWebUIPolicy(resp->body);
  if (!r)
    return base::Fail(base::wrap(masked(r.error(), secretsOf(sent)), "decoding web-ui-policy"));
  return r;
}

Result<std::string> CoreClient::GetAgentUIJWKS(const Context& ctx) {
  std::string sent;
  auto resp = send(ctx, get(baseURL_ + "/api/v1/agent-ui/jwks.json"), false, &sent);
  if (!resp) {
    // The key set is the body itself: one that broke off is that read's own failure.
    if (bodyUnread(resp.error(), 200)) return base::Fail(resp.error());
    return base::Fail(transportError(resp.error(), "fetching agent-ui jwks"));
  }
  if (resp->status != 200) {
    return base::Failf("get agent-ui jwks returned HTTP {}: {}", resp->status,
                       internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes));
  }
  return std::move(resp->body);
}

Result<WebUICertResponse> CoreClient::MintWebUICert(
    const Context& ctx, const std::string& agentID, std::string_view csrPEM,
    const std::optional<std::vector<std::string>>& sans) {
  ordered_json body = ordered_json::object();
  body["csr_pem"] = std::string(csrPEM);
  body["sans"] = sans ? ordered_json(*sans) : ordered_json();
  std::string sent;
  auto resp = send(ctx, post(url("/api/v1/agents/", agentID, "/web-ui-cert"), envelope::Dump(body)),
                   true, &sent);
  if (!resp) {
    if (bodyUnread(resp.error(), 200)) {
      return base::Fail(base::wrap(resp.error(), "decode web-ui-cert response"));
    }
    return base::Fail(transportError(resp.error(), "web-ui-cert request"));
  }
  if (resp->status != 200) {
    std::string head = internal::MaskSecrets(resp->body, secretsOf(sent));
    head.resize(std::min(head.size(), kMintErrorBodyBytes));
    return base::Failf("web-ui-cert HTTP {}: {}", resp->status, head);
  }
  auto r = DecodeWebUICertResponse(resp->body);
  if (!r)
    return base::Fail(
        base::wrap(masked(r.error(), secretsOf(sent)), "decode web-ui-cert response"));
  return r;
}

Status CoreClient::EgressPing(const Context& ctx, const std::string& echoBaseURL) {
  auto resp = send(ctx, get(echoBaseURL + "/api/v1/agent/egress-ping"), true);
  if (!resp) {
    const auto& e = resp.error();
    // The body is only drained; a refusing status is reported as such whatever became of it.
    if (auto status = httpc::BodyReadFailureStatus(e); status && *status != 200 && *status != 204) {
      return base::Failf("egress-ping {} returned HTTP {}", echoBaseURL, *status);
    }
    return base::Fail(transportError(e, "egress-ping {}", echoBaseURL));
  }
  if (resp->status != 200 && resp->status != 204) {
    return base::Failf("egress-ping {} returned HTTP {}", echoBaseURL, resp->status);
  }
  return base::Ok();
}

Status CoreClient::postEvent(const Context& ctx, const std::string& agentID,
                             const std::string& type, const envelope::PayloadFunc& payload) {
  auto body =
      EventBody(agentID, payload, (clock_ != nullptr ? *clock_ : base::SystemClock()).Now(), type);
  if (!body) return base::Fail(body.error());
  httpc::Request req = post(baseURL_ + "/api/v1/agent/events", std::move(*body));
  const bool carriesNonce =
      type == envelope::kTypeAgentHeartbeat || type == envelope::kTypeAgentState;
  if (carriesNonce) {
    std::string nonce;
    {
      std::lock_guard lock(nonceMu_);
      nonce = lastHeartbeatNonce_;
    }
    if (!nonce.empty()) req.headers.push_back({kNonceHeader, nonce});
  }

  std::string sent;
  auto resp = send(ctx, std::move(req), true, &sent);
  if (!resp) return base::Fail(transportError(resp.error(), "post {} event", type));
  if (resp->status != 204) {
    base::Error e(fmt::format("post {} returned HTTP {}: {}", type, resp->status,
                              internal::ReplyText(resp->body, secretsOf(sent), kErrorBodyBytes)));
    e.WithPayload(RefusedByCore{resp->status});
    return base::Fail(std::move(e));
  }
  if (carriesNonce) {
    std::string next = resp->header(kNonceHeader);
    if (!next.empty()) {
      std::lock_guard lock(nonceMu_);
      lastHeartbeatNonce_ = std::move(next);
    }
  }
  return base::Ok();
}

Status CoreClient::Heartbeat(const Context& ctx, const std::string& agentID,
                             const std::string& version,
                             const std::vector<std::string>& capabilities,
                             const std::string& webUIBind,
                             const std::vector<std::string>& configuredRouterIDs,
                             const std::vector<std::string>& webUIAddresses) {
  // Read once: the payload is written twice (measured, then written) and must not change.
  const std::string host = hostName();
  return postEvent(ctx, agentID, envelope::kTypeAgentHeartbeat, [&](envelope::Writer& w) {
    // Every key left out when empty, in ascending order.
    auto texts = [&w](const char* key, const std::vector<std::string>& list) {
      if (list.empty()) return;
      w.Key(key);
      w.Strings(list);
    };
    auto text = [&w](const char* key, const std::string& v) {
      if (v.empty()) return;
      w.Key(key);
      w.String(v);
    };
    w.BeginObject();
    texts("capabilities", capabilities);
    texts("configured_router_ids", configuredRouterIDs);
    text("hostname", host);
    text("version", version);
    texts("web_ui_available_addresses", webUIAddresses);
    text("web_ui_bind", webUIBind);
    w.EndObject();
    return base::Ok();
  });
}

Status CoreClient::SubmitState(const Context& ctx, const std::string& agentID,
                               const envelope::PayloadFunc& state) {
  return postEvent(ctx, agentID, envelope::kTypeAgentState, state);
}

Status CoreClient::UpdateJobStatus(const Context& ctx, const std::string& agentID,
                                   const std::string& jobID, const std::string& status) {
  return postEvent(ctx, agentID, envelope::kTypeJobStatus, [&](envelope::Writer& w) {
    w.BeginObject();
    w.Key("job_id");
    w.String(jobID);
    w.Key("status");
    w.String(status);
    w.EndObject();
    return base::Ok();
  });
}

// Written from the result itself: a full table's answer goes into the body with no copy or
// tree of it in between.
Status CoreClient::SubmitJobResult(const Context& ctx, const std::string& agentID,
                                   const std::string& jobID, const JobResult& result) {
  return postEvent(ctx, agentID, envelope::kTypeJobResult,
                   [&](envelope::Writer& w) { return WriteJobResultPayload(w, jobID, result); });
}

Result<std::string> EventBody(std::string_view agentID, const envelope::PayloadFunc& payload,
                              base::WallTime at, std::string_view type) {
  // Measured first: a body of many megabytes grown by doubling would hold its old and new
  // buffers at once.
  envelope::Writer measure;
  if (auto st = envelope::WriteEvent(measure, agentID, payload, at, type); !st) {
    return base::Fail(base::wrap(st.error(), "marshal event payload"));
  }
  std::string body;
  body.reserve(measure.size());
  envelope::Writer w(&body);
  if (auto st = envelope::WriteEvent(w, agentID, payload, at, type); !st) {
    return base::Fail(base::wrap(st.error(), "marshal event payload"));
  }
  return body;
}

Status WriteJobResultPayload(envelope::Writer& w, std::string_view jobID, const JobResult& r) {
  w.BeginObject();
  if (!r.ChangedObjects.empty()) {
    w.Key("changed_objects");
    w.Strings(r.ChangedObjects);
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.Key("job_id");
  w.String(jobID);
  if (!r.Logs.empty()) {
    w.Key("logs");
    w.Strings(r.Logs);
  }
  w.Key("status");
  w.String(r.Status);
  if (!r.ValidationResults.empty()) {
    w.Key("validation_results");
    w.BeginObject();
    for (const auto& [k, v] : r.ValidationResults) {
      w.Key(k);
      if (const auto* texts = v.texts()) {
        w.Strings(*texts);
      } else if (auto st = w.Value(*v.tree()); !st) {
        return st;
      }
    }
    w.EndObject();
  }
  if (!r.Warnings.empty()) {
    w.Key("warnings");
    w.Strings(r.Warnings);
  }
  w.EndObject();
  return base::Ok();
}

}  // namespace nimbrook::client
