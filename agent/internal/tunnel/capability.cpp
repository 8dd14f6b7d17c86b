#include "internal/tunnel/capability.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/openssl_errors.h"
#include "internal/base/text.h"
#include "internal/httpc/httpc.h"

namespace nimbrook::tunnel {

using base::Error;
using base::Fail;
using base::Failf;
using nlohmann::json;

namespace {

// Token parts and key-set replies are outside input: a tree this deep is never legitimate.
constexpr int kMaxJSONDepth = 32;

Result<json> decodeJSONPart(std::string_view part, std::string_view what) {
  auto raw = base::Base64URLDecode(part);
  if (!raw) return Failf("token is malformed: could not base64 decode {}", what);
  if (!base::JSONDepthWithin(*raw, kMaxJSONDepth)) {
    return Failf("token is malformed: could not JSON decode {}", what);
  }
  json doc = json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Failf("token is malformed: could not JSON decode {}", what);
  }
  return doc;
}

// A claim that must be text when present (null counts as absent).
Result<std::string> textClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("token is malformed: claim {} is not a string", name);
  return it->get<std::string>();
}

// A NumericDate claim in seconds since the epoch; empty when absent or null.
Result<std::optional<double>> dateClaim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Failf("token is malformed: claim {} is not a number", name);
  return std::optional<double>(it->get<double>());
}

bool verifyEd25519(const Ed25519Key& key, std::string_view signedPart, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) {
    base::DrainOpenSSLErrors();
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()),
                             signedPart.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  base::DrainOpenSSLErrors();
  return ok;
}

}  // namespace

AuthJWKSVerifier::AuthJWKSVerifier(std::string jwksURL, const base::Clock* clock)
    : jwksURL_(std::move(jwksURL)), clock_(clock != nullptr ? clock : &base::SystemClock()) {
  httpc::ClientOptions opts;
  opts.tls.system_roots = true;
  opts.timeout = std::chrono::seconds(10);
  opts.max_body_bytes = kMaxJWKSBytes;
  auto c = httpc::Client::New(std::move(opts));
  if (c) {
    client_ = std::move(*c);
  } else {
    clientErr_ = c.error();
  }
}

AuthJWKSVerifier::~AuthJWKSVerifier() = default;

std::shared_ptr<AuthJWKSVerifier> NewAuthJWKSVerifier(std::string jwksURL,
                                                      const base::Clock* clock) {
  return std::make_shared<AuthJWKSVerifier>(std::move(jwksURL), clock);
}

Result<std::map<std::string, Ed25519Key>> parseEd25519JWKS(std::string_view body) {
  if (!base::JSONDepthWithin(body, kMaxJSONDepth)) {
    return Failf("decode auth jwks: nested too deeply");
  }
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Failf("decode auth jwks: invalid JSON");
  if (!doc.is_object() && !doc.is_null()) return Failf("decode auth jwks: not a JSON object");
  json keys = doc.is_object() && doc.contains("keys") ? doc["keys"] : json();
  if (!keys.is_null() && !keys.is_array()) return Failf("decode auth jwks: keys is not a list");
  std::map<std::string, Ed25519Key> out;
  if (keys.is_null()) return Failf("auth jwks contained no usable Ed25519 keys");
  // Every entry must decode before any is looked at, as a typed decode of the reply would.
  struct Entry {
    std::string kty, crv, kid, x;
  };
  std::vector<Entry> entries;
  for (size_t i = 0; i < keys.size(); ++i) {
    const json& k = keys[i];
    if (k.is_null()) {
      entries.push_back({});
      continue;
    }
    if (!k.is_object()) return Failf("decode auth jwks: keys[{}] is not an object", i);
    Entry e;
    for (auto [name, dst] :
         {std::pair{"kty", &e.kty}, std::pair{"crv", &e.crv}, std::pair{"kid", &e.kid},
          std::pair{"x", &e.x}, std::pair{"use", static_cast<std::string*>(nullptr)}}) {
      auto it = k.find(name);
      if (it == k.end() || it->is_null()) continue;
      if (!it->is_string()) return Failf("decode auth jwks: keys[{}].{} is not a string", i, name);
      if (dst != nullptr) *dst = it->get<std::string>();
    }
    entries.push_back(std::move(e));
  }
  for (const auto& e : entries) {
    if (e.kty != "OKP" || e.crv != "Ed25519") continue;
    auto x = base::Base64URLDecode(e.x);
    if (!x) return Fail(base::wrap(x.error(), "jwk {}: bad x", base::Quote(e.kid)));
    if (x->size() != 32) {
      return Failf("jwk {}: bad ed25519 key length {}", base::Quote(e.kid), x->size());
    }
    Ed25519Key key;
    std::copy(x->begin(), x->end(), key.begin());
    out[e.kid] = key;
  }
  if (out.empty()) return Failf("auth jwks contained no usable Ed25519 keys");
  return out;
}

Status AuthJWKSVerifier::Refresh(const base::Context& ctx) {
  if (!client_) return Fail(base::wrap(*clientErr_, "fetch auth jwks"));
  httpc::Request req;
  req.method = "GET";
  req.url = jwksURL_;
  auto res = client_->Do(ctx, req);
  if (!res) {
    if (httpc::IsURLParseError(res.error())) {
      return Fail(base::wrap(res.error(), "build jwks request"));
    }
    return Fail(base::wrap(res.error(), "fetch auth jwks"));
  }
  if (res->status != 200) return Failf("auth jwks: status {}", res->status);
  auto keys = parseEd25519JWKS(res->body);
  if (!keys) return Fail(keys.error());
  std::unique_lock lock(mu_);
  keys_ = std::move(*keys);
  fetchedAt_ = clock_->Now();
  return base::Ok();
}

std::optional<Ed25519Key> AuthJWKSVerifier::key(const std::string& kid) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

base::WallTime AuthJWKSVerifier::FetchedAt() const {
  std::shared_lock lock(mu_);
  return fetchedAt_;
}

Result<Capability> AuthJWKSVerifier::verifyToken(std::string_view token) const {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos || parts.size() > 3) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Failf("token is malformed: token contains an invalid number of segments");
  }
  auto header = decodeJSONPart(parts[0], "header");
  if (!header) return Fail(header.error());
  auto claims = decodeJSONPart(parts[1], "claims");
  if (!claims) return Fail(claims.error());

  Capability cap;
  for (auto [name, dst] : {std::pair{"org_id", &cap.OrgID}, std::pair{"agent_id", &cap.AgentID},
                           std::pair{"sub", &cap.Subject}, std::pair{"jti", &cap.JTI}}) {
    auto v = textClaim(*claims, name);
    if (!v) return Fail(v.error());
    *dst = std::move(*v);
  }
  if (auto iss = textClaim(*claims, "iss"); !iss) return Fail(iss.error());
  if (auto aud = claims->find("aud"); aud != claims->end() && !aud->is_null()) {
    bool ok = aud->is_string();
    if (aud->is_array()) {
      ok = std::all_of(aud->begin(), aud->end(), [](const json& a) { return a.is_string(); });
    }
    if (!ok) return Failf("token is malformed: claim aud is not a string or a list of strings");
  }
  auto exp = dateClaim(*claims, "exp");
  if (!exp) return Fail(exp.error());
  auto nbf = dateClaim(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (auto iat = dateClaim(*claims, "iat"); !iat) return Fail(iat.error());

  auto alg = header->find("alg");
  std::string algText = alg != header->end() && alg->is_string() ? alg->get<std::string>() : "";
  if (algText != "EdDSA") return Failf("unexpected alg {}", base::Quote(algText));
  auto kidIt = header->find("kid");
  if (kidIt == header->end()) return Failf("missing kid header");
  if (!kidIt->is_string() || kidIt->get<std::string>().empty()) {
    return Failf("malformed kid header");
  }
  const std::string kid = kidIt->get<std::string>();
  auto k = key(kid);
  if (!k) return Failf("kid {} not in auth JWKS", base::Quote(kid));

  auto sig = base::Base64URLDecode(parts[2]);
  if (!sig) return Failf("token is malformed: could not base64 decode signature");
  const std::string_view signedPart = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!verifyEd25519(*k, signedPart, *sig)) {
    return Failf("token signature is invalid: ed25519: verification error");
  }

  const double now = std::chrono::duration<double>(clock_->Now().time_since_epoch()).count();
  if (!*exp) return Failf("token has invalid claims: token is missing required claim: exp");
  if (!(now < **exp)) return Failf("token has invalid claims: token is expired");
  if (*nbf && now < **nbf) return Failf("token has invalid claims: token is not valid yet");
  return cap;
}

Result<Capability> AuthJWKSVerifier::Verify(std::string_view token,
                                            std::string_view agentID) const {
  auto cap = verifyToken(token);
  if (!cap) return Fail(base::wrap(cap.error(), "capability verify"));
  if (cap->AgentID.empty() || cap->AgentID != agentID) {
    return Failf("capability agent_id mismatch: {} != {}", base::Quote(cap->AgentID),
                 base::Quote(agentID));
  }
  if (cap->OrgID.empty()) return Failf("capability missing org_id");
  return cap;
}

void stripCookie(httpd::Request& req, std::string_view name) {
  auto cookies = req.Cookies();
  std::erase_if(req.headers,
                [](const httpd::Header& h) { return base::ToLowerASCII(h.name) == "cookie"; });
  std::string kept;
  for (const auto& [n, v] : cookies) {
    if (n == name) continue;
    if (!kept.empty()) kept += "; ";
    kept += n + "=" + v;
  }
  if (!kept.empty()) req.headers.push_back({"Cookie", std::move(kept)});
}

httpd::Handler establishHandler(std::shared_ptr<const Verifier> verifier, std::string agentID) {
  return [verifier = std::move(verifier), agentID = std::move(agentID)](httpd::Request& req,
                                                                        httpd::Response& res) {
    const std::string token = req.Query("cap");
    if (token.empty() || !verifier) {
      httpd::PlainError(res, 401, "missing tunnel capability");
      return;
    }
    if (!verifier->Verify(token, agentID)) {
      httpd::PlainError(res, 401, "invalid tunnel capability");
      return;
    }
    // No expiry: the cookie lasts for the browser's session; the token's own exp still rules.
    res.Add("Set-Cookie", std::string(kCapabilityCookie) + "=" + token +
                              "; Path=/; HttpOnly; Secure; SameSite=Lax");
    httpd::Redirect(req, res, "/", 302);
  };
}

httpd::Handler CapabilityMiddleware(std::shared_ptr<const Verifier> verifier, std::string agentID,
                                    httpd::Handler next) {
  return [verifier = std::move(verifier), agentID = std::move(agentID), next = std::move(next)](
             httpd::Request& req, httpd::Response& res) {
    std::string token = req.Cookie(kCapabilityCookie).value_or("");
    if (token.empty()) token = std::string(req.HeaderValue(kCapabilityHeader));
    if (token.empty()) {
      httpd::PlainError(res, 401, "missing tunnel capability");
      return;
    }
    if (!verifier) {
      httpd::PlainError(res, 401, "tunnel capability verification unavailable");
      return;
    }
    if (!verifier->Verify(token, agentID)) {
      httpd::PlainError(res, 401, "invalid tunnel capability");
      return;
    }
    const std::string header = base::ToLowerASCII(kCapabilityHeader);
    std::erase_if(req.headers,
                  [&](const httpd::Header& h) { return base::ToLowerASCII(h.name) == header; });
    stripCookie(req, kCapabilityCookie);
    next(req, res);
  };
}

httpd::Handler BuildHandler(std::shared_ptr<const Verifier> verifier, std::string agentID,
                            httpd::Handler next) {
  auto mux = std::make_shared<httpd::Mux>();
  mux->Handle(kEstablishPath, establishHandler(verifier, agentID));
  mux->Handle("/", CapabilityMiddleware(verifier, agentID, std::move(next)));
  return [mux](httpd::Request& req, httpd::Response& res) { (*mux)(req, res); };
}

}  // namespace nimbrook::tunnel
