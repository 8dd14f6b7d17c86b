#include "testing/fakecore/fake_core.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/base/text.h"

namespace nimbrook::fakecore {

using httpsserver::Response;
using nlohmann::json;

namespace {

constexpr const char* kSSOKid = "fakecore-sso-1";

std::string b64url(std::string_view data) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* v = nullptr;
  EVP_PKEY_get_bn_param(key, name, &v);
  std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
  BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(v);
  return out;
}

nlohmann::json ssoJWK(EVP_PKEY* key) {
  return {{"kty", "RSA"},
          {"kid", kSSOKid},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", b64url(bnParam(key, "n"))},
          {"e", b64url(bnParam(key, "e"))}};
}

std::string signRS256(EVP_PKEY* key, const nlohmann::json& header, const nlohmann::json& claims) {
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return input + "." + b64url(sig);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    out.emplace_back(formUnescape(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : formUnescape(part.substr(eq + 1)));
  }
  return out;
}

constexpr std::string_view kAgentsPrefix = "/api/v1/agents/";
constexpr std::string_view kArtifactsPrefix = "/api/v1/artifacts/";

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

Response jsonReply(int status, const json& v) { return Response::JSON(status, dump(v)); }

Response errorReply(int status, std::string_view msg) {
  return jsonReply(status, json{{"error", std::string(msg)}});
}

std::string base64URL(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The serial number of the first certificate in pem, as upper-case hex.
std::string serialOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(x);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

json BriefPayload(const json& payload) {
  constexpr size_t kMaxItems = 8;
  constexpr size_t kMaxBytes = 256;
  if (payload.is_string()) {
    const auto& s = payload.get_ref<const std::string&>();
    if (s.size() > kMaxBytes) return fmt::format("[{} bytes]", s.size());
    return payload;
  }
  if (payload.is_array()) {
    if (payload.size() > kMaxItems) return fmt::format("[{} items]", payload.size());
    json out = json::array();
    for (const auto& e : payload) out.push_back(BriefPayload(e));
    return out;
  }
  if (payload.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : payload.items()) out[k] = BriefPayload(v);
    return out;
  }
  return payload;
}

std::string PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string FakeCore::MakeToken(int64_t exp, const std::string& subject) {
  const json header = {{"alg", "none"}, {"typ", "JWT"}};
  const json payload = {{"exp", exp}, {"sub", subject}};
  return base64URL(dump(header)) + "." + base64URL(dump(payload)) + "." + base64URL("fake");
}

Result<std::unique_ptr<FakeCore>> FakeCore::Start(Options opts) {
  std::unique_ptr<FakeCore> core(new FakeCore());
  core->opts_ = std::move(opts);
  auto ca = testpki::TestCA::New("nimbrook fake core CA");
  if (!ca) return base::Fail(base::wrap(ca.error(), "fake core CA"));
  core->ca_ = std::move(*ca);
  core->policy_ = json{{"mode", "off"}};
  core->jwks_ = R"({"keys":[]})";
  if (!core->opts_.agent_token.empty()) core->tokens_.push_back(core->opts_.agent_token);

  httpsserver::Options so;
  so.tls = true;
  so.ca = core->ca_.get();
  so.client_certs = core->opts_.client_certs;
  so.bind_address = core->opts_.bind_address;
  so.record_requests = core->opts_.record;
  FakeCore* self = core.get();
  auto server = httpsserver::Server::Start(
      std::move(so), [self](const httpsserver::Request& r) { return self->handle(r); });
  if (!server) return base::Fail(base::wrap(server.error(), "fake core server"));
  core->server_ = std::move(*server);
  return core;
}

FakeCore::~FakeCore() {
  ReleaseStalled();
  if (server_) server_->Stop();
}

std::string FakeCore::URL() const { return server_->URL(); }
const std::string& FakeCore::CAFile() const { return ca_->ca_file(); }
const std::string& FakeCore::CAPEM() const { return ca_->ca_pem(); }
testpki::TestCA& FakeCore::CA() { return *ca_; }
httpsserver::Server& FakeCore::server() { return *server_; }

base::WallTime FakeCore::now() const {
  return (opts_.clock != nullptr ? *opts_.clock : base::SystemClock()).Now();
}

void FakeCore::SetRouters(std::vector<json> routers) {
  std::lock_guard lock(mu_);
  routers_ = std::move(routers);
}

void FakeCore::EnqueueJob(json job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
}

void FakeCore::PutArtifact(const std::string& id, json artifact) {
  std::lock_guard lock(mu_);
  artifacts_[id] = std::move(artifact);
}

void FakeCore::SetWebUIPolicy(json policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

void FakeCore::SetJWKS(std::string body) {
  std::lock_guard lock(mu_);
  jwks_ = std::move(body);
  jwksSet_ = true;
}

void FakeCore::SetTunnelJWKS(std::string body) {
  std::lock_guard lock(mu_);
  tunnelJWKS_ = std::move(body);
}

void FakeCore::SetWebUICertNotAfterText(std::string text) {
  std::lock_guard lock(mu_);
  webUINotAfterText_ = std::move(text);
}

void FakeCore::SetCSRCABundle(std::optional<std::string> bundle) {
  std::lock_guard lock(mu_);
  csrCABundle_ = std::move(bundle);
}

void FakeCore::SetRefreshAnswer(std::optional<json> answer) {
  std::lock_guard lock(mu_);
  refreshAnswer_ = std::move(answer);
}

void FakeCore::SetNonce(std::string nonce) {
  std::lock_guard lock(mu_);
  nonce_ = std::move(nonce);
}

void FakeCore::PushReply(std::string path, Response response) {
  std::lock_guard lock(mu_);
  replies_[std::move(path)].push_back(std::move(response));
}

void FakeCore::OnEvent(std::function<void(const Event&)> fn) {
  std::lock_guard lock(mu_);
  onEvent_ = std::move(fn);
}

void FakeCore::StallEvents(std::string type, size_t count) {
  std::lock_guard lock(mu_);
  stallType_ = std::move(type);
  stallLeft_ = count;
}

void FakeCore::ReleaseStalled() {
  std::lock_guard lock(mu_);
  stallType_.clear();
  stallLeft_ = 0;
  ++stallRelease_;
  stallCv_.notify_all();
}

std::vector<Event> FakeCore::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<httpsserver::Request> FakeCore::Requests() const { return server_->Requests(); }

std::vector<std::string> FakeCore::CSRs() const {
  std::lock_guard lock(mu_);
  return csrs_;
}

std::vector<std::string> FakeCore::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

bool FakeCore::authorised(const httpsserver::Request& req) const {
  if (opts_.agent_token.empty()) return true;
  const std::string auth = req.header("Authorization");
  std::lock_guard lock(mu_);
  for (const auto& t : tokens_) {
    if (auth == "Bearer " + t) return true;
  }
  return false;
}

std::shared_ptr<EVP_PKEY> FakeCore::ssoKeyLocked() {
  if (!ssoKey_) ssoKey_.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  return ssoKey_;
}

Response FakeCore::signIn(const httpsserver::Request& req) {
  std::string agentID, returnTo;
  for (const auto& [k, v] : queryPairs(req.query)) {
    if (k == "agent_id" && agentID.empty()) agentID = v;
    if (k == "return_to" && returnTo.empty()) returnTo = v;
  }
  if (agentID.empty() || returnTo.empty()) return errorReply(400, "agent_id and return_to needed");
  std::shared_ptr<EVP_PKEY> key;
  {
    std::lock_guard lock(mu_);
    key = ssoKeyLocked();
  }
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  json claims = {
      {"iss", "fakecore"}, {"sub", "operator-1"},  {"aud", agentID},          {"agent_id", agentID},
      {"org_id", "org-1"}, {"role", "admin"},      {"name", "Test Operator"}, {"iat", t},
      {"exp", t + 300},    {"return_to", returnTo}};
  std::string token =
      signRS256(key.get(), json{{"alg", "RS256"}, {"kid", kSSOKid}, {"typ", "JWT"}}, claims);
  Response r = Response::Text(302, "");
  r.headers.push_back({"Location", returnTo +
                                       (returnTo.find('?') == std::string::npos ? "?" : "&") +
                                       "nimbrook_sso_token=" + token});
  return r;
}

Response FakeCore::handle(const httpsserver::Request& req) {
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(req.path);
    if (it != replies_.end() && !it->second.empty()) {
      Response r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
  }
  return route(req);
}

Response FakeCore::route(const httpsserver::Request& req) {
  const std::string& path = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";

  if (path == "/api/v1/agents/register") {
    if (!post) return errorReply(405, "method not allowed");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("installation_id")) {
      return errorReply(400, "bad registration");
    }
    return jsonReply(201,
                     json{{"installation_id", body["installation_id"]}, {"status", "pending"}});
  }
  if (path == "/api/v1/agent-ui/jwks.json" && get) {
    std::lock_guard lock(mu_);
    // The sign-in key is made by the first sign-in; until then the set is empty, and the
    // agent's on-demand refresh at the callback finds the key.
    if (jwksSet_ || !ssoKey_) return Response::JSON(200, jwks_);
    return Response::JSON(200, json{{"keys", {ssoJWK(ssoKey_.get())}}}.dump());
  }
  if (path == "/api/v1/agent-ui/auth" && get) return signIn(req);
  if (path == "/.well-known/jwks.json" && get) {
    std::lock_guard lock(mu_);
    return Response::JSON(200, tunnelJWKS_);
  }

  if (!authorised(req)) return errorReply(401, "unauthorized");

  if (path == "/api/v1/jobs" && get) {
    std::lock_guard lock(mu_);
    if (jobs_.empty()) return Response::Text(204, "");
    json job = std::move(jobs_.front());
    jobs_.pop_front();
    return jsonReply(200, job);
  }
  if (path == "/api/v1/agent/egress-ping" && get) return Response::Text(204, "");
  if (path == "/api/v1/agent/events" && post) {
    Event ev;
    ev.envelope = json::parse(req.body, nullptr, false);
    ev.body_bytes = req.body.size();
    if (ev.envelope.is_discarded() || !ev.envelope.is_object()) {
      return errorReply(400, "bad event");
    }
    ev.nonce_sent = req.header("X-Heartbeat-Nonce");
    ev.authorization = req.header("Authorization");
    std::function<void(const Event&)> cb;
    std::string nonce;
    {
      std::lock_guard lock(mu_);
      if (opts_.record) events_.push_back(ev);
      cb = onEvent_;
      nonce = nonce_;
    }
    if (cb) cb(ev);
    {
      std::unique_lock lock(mu_);
      auto t = ev.envelope.find("type");
      const std::string type =
          t != ev.envelope.end() && t->is_string() ? t->get<std::string>() : "";
      if (!stallType_.empty() && stallType_ == type && stallLeft_ > 0) {
        --stallLeft_;
        const uint64_t release = stallRelease_;
        stallCv_.wait(lock, [&] { return stallRelease_ != release; });
      }
    }
    Response r = Response::Text(204, "");
    if (!nonce.empty()) r.headers.push_back({"X-Heartbeat-Nonce", nonce});
    return r;
  }
  if (path.starts_with(kArtifactsPrefix) && get) {
    std::string_view raw = std::string_view(path).substr(kArtifactsPrefix.size());
    if (raw.find('/') != std::string_view::npos) return errorReply(404, "not found");
    std::lock_guard lock(mu_);
    auto it = artifacts_.find(PathUnescape(raw));
    if (it == artifacts_.end()) return errorReply(404, "artifact not found");
    return jsonReply(200, it->second);
  }
  if (path.starts_with(kAgentsPrefix)) {
    std::string_view rest = std::string_view(path).substr(kAgentsPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return errorReply(404, "not found");
    const std::string id = PathUnescape(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash + 1);
    if (id != opts_.agent_id) return errorReply(404, "agent not found");

    if (action == "routers" && get) {
      std::lock_guard lock(mu_);
      return jsonReply(200, json(routers_));
    }
    if (action == "web-ui-policy" && get) {
      std::lock_guard lock(mu_);
      return jsonReply(200, policy_);
    }
    if (action == "token/refresh" && post) {
      std::lock_guard lock(mu_);
      if (refreshAnswer_) return jsonReply(200, *refreshAnswer_);
      const int64_t exp =
          std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count() +
          30 * 24 * 3600;
      std::string token = MakeToken(exp, opts_.agent_id);
      tokens_.push_back(token);
      issued_.push_back(token);
      return jsonReply(200, json{{"agent_token", token},
                                 {"expires_in_seconds", 30 * 24 * 3600},
                                 {"api_base_url", ""}});
    }
    if ((action == "csr" || action == "web-ui-cert") && post) {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("csr_pem") ||
          !body["csr_pem"].is_string()) {
        return errorReply(400, "missing csr_pem");
      }
      const std::string csr = body["csr_pem"].get<std::string>();
      const base::WallTime notBefore = now() - std::chrono::minutes(1);
      auto cert = ca_->SignCSR(csr, notBefore, opts_.cert_lifetime);
      if (!cert) return errorReply(400, cert.error().message());
      if (action == "csr") {
        std::string bundle = ca_->ca_pem();
        {
          std::lock_guard lock(mu_);
          csrs_.push_back(csr);
          if (csrCABundle_) bundle = *csrCABundle_;
        }
        return jsonReply(200,
                         json{{"agent_token", ""}, {"cert_pem", *cert}, {"ca_bundle", bundle}});
      }
      const base::WallTime notAfter =
          notBefore + std::chrono::duration_cast<base::WallTime::duration>(opts_.cert_lifetime);
      std::string notAfterText = base::FormatRFC3339(notAfter);
      {
        std::lock_guard lock(mu_);
        if (!webUINotAfterText_.empty()) notAfterText = webUINotAfterText_;
      }
      return jsonReply(200, json{{"cert_pem", *cert},
                                 {"ca_bundle", ca_->ca_pem()},
                                 {"serial", serialOf(*cert)},
                                 {"not_after", notAfterText}});
    }
  }
  return errorReply(404, "not found");
}

}  // namespace nimbrook::fakecore
