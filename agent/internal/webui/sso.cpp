/*
 * Verifies sign-in tokens from the SSO flow and signs local session cookies. JWKSCache fetches the
 * core's RSA key set, keeps usable keys by kid under a shared mutex and records when it last
 * replaced them. VerifySSOToken checks a token's shape, RS256 signature, audience and time claims
 * against that cache, then requires its return_to to share scheme and host with the given origin.
 * SessionSigner derives an HMAC key from a secret and a fixed label, signs compact JSON session
 * records, verifies them with a constant-time compare and derives CSRF tokens from the same key.
 */
#include "internal/webui/sso.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/openssl_errors.h"
#include "internal/base/text.h"
#include "internal/client/core_client.h"

namespace nimbrook::webui {

namespace {

// Fixed label hashed in front of the agent token: cookies survive restarts with one token.
constexpr std::string_view kSessionKeyLabel = "nimbrook-agent/webui/session/v1:";
// Changing the label's text changes the derived key, so every cookie already issued would stop
// verifying.
static_assert(kSessionKeyLabel.size() == 32);

// A key-set reply larger than this is refused rather than parsed.
constexpr size_t kMaxJWKSBytes = 1 << 20;

}  // namespace

namespace internal {
// Returns the raw 32-byte SHA-256 HMAC as binary bytes, not hex.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}
}  // namespace internal

// n and e are big-endian unsigned byte strings, as decoded from a key set's base64url fields; the
// result is a public-only RSA key.
Result<RSAKey> RSAKeyFromNE(std::string_view n, std::string_view e) {
  if (n.empty() || e.empty()) return base::Failf("empty RSA modulus or exponent");
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                         static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                         static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Steps run in order and stop at the first failure; whatever was allocated is freed below either
  // way, and the OpenSSL free functions accept null.
  bool ok = bn != nullptr && be != nullptr && bld != nullptr &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // On failure, any partly built key is released and the queued OpenSSL errors become the message.
  if (!ok) {
    EVP_PKEY_free(pkey);
    return base::Failf("building RSA key: {}", base::DrainOpenSSLErrors());
  }
  // The returned handle owns pkey and frees it with EVP_PKEY_free.
  return RSAKey(pkey, EVP_PKEY_free);
}

// A null clock means the system clock.
JWKSCache::JWKSCache(std::shared_ptr<client::CoreClient> core, const base::Clock* clock)
    : core_(std::move(core)), clock_(clock != nullptr ? clock : &base::SystemClock()) {}

JWKSCache NewJWKSCache(std::shared_ptr<client::CoreClient> core, const base::Clock* clock) {
  return JWKSCache(std::move(core), clock);
}

// Only kty RSA entries are considered and others are skipped silently; a kid seen twice keeps the
// later key.
Result<std::map<std::string, RSAKey>> JWKSCache::parseJWKS(const std::vector<JWK>& keys) {
  std::map<std::string, RSAKey> out;
  for (const auto& k : keys) {
    if (k.Kty != "RSA") continue;
    auto n = Base64URLDecode(k.N);
    // A base64url error in any RSA entry fails the whole set, so the cache keeps its previous
    // keys.
    if (!n) return base::Fail(base::wrap(n.error(), "jwk {}: bad n", base::Quote(k.Kid)));
    auto e = Base64URLDecode(k.E);
    if (!e) return base::Fail(base::wrap(e.error(), "jwk {}: bad e", base::Quote(k.Kid)));
    // An entry that decodes but makes no usable key (empty n or e, a modulus OpenSSL refuses)
    // verifies nothing: it is left out, and the set's other keys still count.
    auto key = RSAKeyFromNE(*n, *e);
    if (!key) continue;
    out[k.Kid] = *key;
  }
  return out;
}

Status JWKSCache::ReplaceFromDocument(std::string_view body) {
  // Size is checked before parsing, so an oversized reply is never parsed.
  if (body.size() > kMaxJWKSBytes) {
    return base::Failf("parse jwks: key set reply larger than {} bytes", kMaxJWKSBytes);
  }
  // Parsed with exceptions off; invalid JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Failf("parse jwks: invalid JSON key set");
  }
  std::vector<JWK> list;
  // A missing or null keys field yields an empty list, which then replaces the cached keys with
  // none.
  if (auto it = doc.find("keys"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::Failf("parse jwks: \"keys\" is not a list");
    for (const auto& k : *it) {
      if (!k.is_object()) return base::Failf("parse jwks: key entry is not an object");
      JWK j;
      // Absent or null fields stay empty; any other non-string value fails the whole document.
      auto str = [&](const char* name, std::string& dst) -> bool {
        auto f = k.find(name);
        if (f == k.end() || f->is_null()) return true;
        if (!f->is_string()) return false;
        dst = f->get<std::string>();
        return true;
      };
      if (!str("kty", j.Kty) || !str("kid", j.Kid) || !str("use", j.Use) || !str("alg", j.Alg) ||
          !str("n", j.N) || !str("e", j.E)) {
        return base::Failf("parse jwks: key field is not a string");
      }
      list.push_back(std::move(j));
    }
  }
  auto parsed = parseJWKS(list);
  if (!parsed) return base::Fail(parsed.error());
  // The cache changes only after the whole document has parsed, and under the exclusive lock, so a
  // failure leaves the old keys and fetch time in place and readers never see a partial set.
  std::unique_lock l(mu_);
  keys_ = std::move(*parsed);
  fetchedAt_ = clock_->Now();
  return base::Ok();
}

// Fetch errors get "fetch agent-ui jwks" in front; a fetched body goes through
// ReplaceFromDocument.
Status JWKSCache::Refresh(const base::Context& ctx) {
  if (!core_) return base::Failf("fetch agent-ui jwks: no core client");
  auto body = core_->GetAgentUIJWKS(ctx);
  if (!body) return base::Fail(base::wrap(body.error(), "fetch agent-ui jwks"));
  return ReplaceFromDocument(*body);
}

// Rate limit on the monotonic clock with its own mutex. The first call always passes; later ones
// pass only once kOnDemandRefreshInterval has elapsed since the last call that passed, and refused
// calls do not move that mark.
bool JWKSCache::AllowOnDemandRefresh() {
  std::lock_guard l(onDemandMu_);
  const base::MonoTime now = clock_->Monotonic();
  if (lastOnDemand_ && now - *lastOnDemand_ < kOnDemandRefreshInterval) return false;
  lastOnDemand_ = now;
  return true;
}

// Shared lock, so lookups run alongside each other; returns a copy of the stored handle, or
// nullopt for an unknown kid.
std::optional<RSAKey> JWKSCache::Key(const std::string& kid) const {
  std::shared_lock l(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

base::WallTime JWKSCache::FetchedAt() const {
  std::shared_lock l(mu_);
  return fetchedAt_;
}

namespace {

// True only when EVP_DigestVerify returns 1; the OpenSSL error queue is then cleared, so a failed
// check leaves nothing for a later DrainOpenSSLErrors to report.
bool verifyRS256(EVP_PKEY* key, std::string_view signingInput, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signingInput.data()),
                             signingInput.size()) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

// The inner verifier; its errors get "sso token verify: " in front.
Result<SSOClaims> verifyJWT(std::string_view token, const JWKSCache& keys,
                            const std::string& agentID, base::WallTime now) {
  // Exactly two dots must split the token. Example: "a.b.c" gives d1 = 1 and d2 = 3; "a.b" has no
  // second dot and "a.b.c.d" has a third, so both are malformed.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return base::Failf("token is malformed: token contains an invalid number of segments");
  }
  auto hdrRaw = Base64URLDecode(token.substr(0, d1));
  if (!hdrRaw) return base::Fail(base::wrap(hdrRaw.error(), "token is malformed: header"));
  auto hdr = nlohmann::json::parse(*hdrRaw, nullptr, false);
  if (hdr.is_discarded() || !hdr.is_object()) {
    return base::Failf("token is malformed: could not JSON decode header");
  }
  auto payRaw = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payRaw) return base::Fail(base::wrap(payRaw.error(), "token is malformed: claims"));
  auto pay = nlohmann::json::parse(*payRaw, nullptr, false);
  if (pay.is_discarded() || !pay.is_object()) {
    return base::Failf("token is malformed: could not JSON decode claim");
  }
  // All three segments are decoded before the header is examined, so an undecodable signature
  // fails even when alg is unsupported.
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return base::Fail(base::wrap(sig.error(), "token signature is invalid"));

  // Key lookup.
  std::string alg =
      hdr.contains("alg") && hdr["alg"].is_string() ? hdr["alg"].get<std::string>() : "";
  // Only RS256 is accepted; a missing or non-string alg becomes "" and is refused too.
  if (alg != "RS256") {
    return base::Failf("token is unverifiable: error while executing keyfunc: unexpected alg {}",
                       base::Quote(alg));
  }
  auto kidIt = hdr.find("kid");
  if (kidIt == hdr.end()) {
    return base::Failf("token is unverifiable: error while executing keyfunc: missing kid header");
  }
  if (!kidIt->is_string() || kidIt->get<std::string>().empty()) {
    return base::Failf(
        "token is unverifiable: error while executing keyfunc: malformed kid header");
  }
  const std::string kid = kidIt->get<std::string>();
  auto key = keys.Key(kid);
  if (!key) {
    // isKidMissError matches the "not in JWKS" wording, so this message and that check must change
    // together.
    return base::Failf("token is unverifiable: error while executing keyfunc: kid {} not in JWKS",
                       base::Quote(kid));
  }
  // The signed input is the token's own header and payload text up to the second dot, not a
  // re-encoding of the parsed JSON.
  if (!verifyRS256(key->get(), token.substr(0, d2), *sig)) {
    return base::Failf("token signature is invalid: crypto/rsa: verification error");
  }

  SSOClaims c;
  // Absent or null claims keep their defaults; a present claim of the wrong type makes the token
  // malformed.
  auto str = [&](const char* name, std::string& dst) -> bool {
    auto f = pay.find(name);
    if (f == pay.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    dst = f->get<std::string>();
    return true;
  };
  auto num = [&](const char* name, std::optional<double>& dst) -> bool {
    auto f = pay.find(name);
    if (f == pay.end() || f->is_null()) return true;
    if (!f->is_number()) return false;
    dst = f->get<double>();
    return true;
  };
  if (!str("agent_id", c.AgentID) || !str("org_id", c.OrgID) || !str("role", c.Role) ||
      !str("name", c.UserName) || !str("return_to", c.ReturnTo) || !str("iss", c.Iss) ||
      !str("sub", c.Sub) || !str("jti", c.Jti) || !num("exp", c.Exp) || !num("nbf", c.Nbf) ||
      !num("iat", c.Iat)) {
    return base::Failf("token is malformed: could not JSON decode claim");
  }
  // aud may be one string or a list of strings; anything else is malformed.
  if (auto a = pay.find("aud"); a != pay.end() && !a->is_null()) {
    if (a->is_string()) {
      c.Aud.push_back(a->get<std::string>());
    } else if (a->is_array()) {
      for (const auto& v : *a) {
        if (!v.is_string()) return base::Failf("token is malformed: invalid type for claim aud");
        c.Aud.push_back(v.get<std::string>());
      }
    } else {
      return base::Failf("token is malformed: invalid type for claim aud");
    }
  }
  // Now is truncated to whole seconds before the comparisons.
  const double nowSec = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // The audience must contain this agent's ID, so a token without aud is refused.
  if (std::find(c.Aud.begin(), c.Aud.end(), agentID) == c.Aud.end()) {
    return base::Failf("token has invalid claims: token has invalid audience");
  }
  // exp must be strictly later than now. Example: exp 100 with now at 100.9 s gives nowSec 100,
  // and 100 > 100 fails, so the token is expired. A missing exp or nbf skips that check.
  if (c.Exp && !(*c.Exp > nowSec)) {
    return base::Failf("token has invalid claims: token is expired");
  }
  if (c.Nbf && *c.Nbf > nowSec) {
    return base::Failf("token has invalid claims: token is not valid yet");
  }
  return c;
}

struct ParsedURL {
  std::string scheme, host;
};

// Extracts only scheme and host; any control byte or DEL rejects the whole string.
std::optional<ParsedURL> parseURL(std::string_view s) {
  ParsedURL u;
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return std::nullopt;
  }
  size_t colon = s.find(':');
  size_t firstSep = s.find_first_of("/?#");
  // A colon counts as the scheme separator only before the first /, ? or #, so "/a:b" has no
  // scheme.
  if (colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep)) {
    std::string_view sch = s.substr(0, colon);
    // The scheme must start with a letter and hold only letters, digits, +, - and .; it is
    // lowercased, the host is not.
    if (sch.empty() || !std::isalpha(static_cast<unsigned char>(sch[0]))) return std::nullopt;
    for (char ch : sch) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
        return std::nullopt;
      }
    }
    u.scheme = base::ToLowerASCII(sch);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    std::string_view auth = s.substr(0, s.find_first_of("/?#"));
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    u.host = std::string(auth);
  }
  return u;
}

}  // namespace

Result<SSOClaims> VerifySSOToken(std::string_view token, const JWKSCache& keys,
                                 const std::string& agentID, const std::string& origin,
                                 base::WallTime now) {
  auto c = verifyJWT(token, keys, agentID, now);
  if (!c) return base::Fail(base::wrap(c.error(), "sso token verify"));
  // return_to must be present, and its scheme and host must equal those of origin.
  if (c->ReturnTo.empty()) return base::Failf("sso token missing return_to");
  if (!originMatches(c->ReturnTo, origin)) {
    return base::Failf("sso token return_to origin mismatch: {} vs {}", base::Quote(c->ReturnTo),
                       base::Quote(origin));
  }
  return c;
}

// Exact string comparison of the lowercased scheme and the unchanged host, so port and host case
// must match; input that parseURL rejects never matches.
bool originMatches(std::string_view a, std::string_view b) {
  auto ua = parseURL(a);
  auto ub = parseURL(b);
  if (!ua || !ub) return false;
  return ua->scheme == ub->scheme && ua->host == ub->host;
}

// Detects a token refused for an unknown kid by the message text built in verifyJWT.
bool isKidMissError(const std::optional<base::Error>& err) {
  return err && err->message().find("not in JWKS") != std::string::npos;
}

// The HMAC key is SHA-256 of the label followed by the secret, so the same secret always gives the
// same key.
SessionSigner::SessionSigner(std::string_view secret) {
  std::string input(kSessionKeyLabel);
  input += secret;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hmacKey_.data());
}

SessionSigner NewSessionSigner(std::string_view secret) { return SessionSigner(secret); }

// The record is compact JSON in a fixed key order; the cookie value is base64url(body), a dot,
// then base64url of the body's HMAC.
Result<std::string> SessionSigner::Sign(const std::string& sub, const std::string& name,
                                        const std::string& role, const std::string& orgID,
                                        int64_t issuedAt, int64_t expiresAt) const {
  nlohmann::ordered_json j;
  j["sub"] = sub;
  j["name"] = name;
  j["role"] = role;
  j["org_id"] = orgID;
  j["iat"] = issuedAt;
  j["exp"] = expiresAt;
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view key(reinterpret_cast<const char*>(hmacKey_.data()), hmacKey_.size());
  return Base64URLEncode(body) + "." + Base64URLEncode(internal::hmacSHA256(key, body));
}

Result<SessionPayload> SessionSigner::Verify(std::string_view value, base::WallTime now) const {
  // The last dot splits body from MAC; a value with no dot, or with nothing before or after it, is
  // malformed.
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == value.size() - 1) {
    return base::Failf("malformed session cookie");
  }
  auto body = Base64URLDecode(value.substr(0, dot));
  if (!body) return base::Fail(base::wrap(body.error(), "session body decode"));
  auto sig = Base64URLDecode(value.substr(dot + 1));
  if (!sig) return base::Fail(base::wrap(sig.error(), "session sig decode"));
  std::string_view key(reinterpret_cast<const char*>(hmacKey_.data()), hmacKey_.size());
  // The MAC is checked on the decoded body before any JSON parsing; lengths are compared first,
  // then CRYPTO_memcmp compares in constant time.
  std::string mac = internal::hmacSHA256(key, *body);
  if (mac.size() != sig->size() || CRYPTO_memcmp(mac.data(), sig->data(), mac.size()) != 0) {
    return base::Failf("session signature mismatch");
  }
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Failf("session body parse: invalid JSON session record");
  }
  SessionPayload p;
  auto str = [&](const char* name, std::string& dst) -> bool {
    auto f = j.find(name);
    if (f == j.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    dst = f->get<std::string>();
    return true;
  };
  // iat and exp must be JSON integers, so a fractional number fails; missing ones keep the
  // SessionPayload defaults.
  auto num = [&](const char* name, int64_t& dst) -> bool {
    auto f = j.find(name);
    if (f == j.end() || f->is_null()) return true;
    if (!f->is_number_integer()) return false;
    dst = f->get<int64_t>();
    return true;
  };
  if (!str("sub", p.Sub) || !str("name", p.Name) || !str("role", p.Role) ||
      !str("org_id", p.OrgID) || !num("iat", p.IssuedAt) || !num("exp", p.ExpiresAt)) {
    return base::Failf("session body parse: field of the wrong type");
  }
  const int64_t nowSec =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // An iat more than kSessionClockSkewSeconds ahead of now is refused.
  if (p.IssuedAt > nowSec + kSessionClockSkewSeconds) {
    return base::Failf("session issued in the future");
  }
  // Valid up to and including the exp second. Example: exp 1000 is accepted at now 1000 and
  // refused at 1001.
  if (p.ExpiresAt >= nowSec) return p;
  return base::Failf("session expired");
}

// Base64url HMAC over "csrf|", sub, "|" and iat, so it stays the same within one session and
// differs for a session signed at another time; the prefix keeps it apart from MACs over JSON
// session bodies.
std::string SessionSigner::CSRFToken(const SessionPayload& s) const {
  std::string_view key(reinterpret_cast<const char*>(hmacKey_.data()), hmacKey_.size());
  return Base64URLEncode(
      internal::hmacSHA256(key, "csrf|" + s.Sub + "|" + std::to_string(s.IssuedAt)));
}

// Accepts only a path on this agent: non-empty, at most 1024 bytes, starting with one / but not
// //, with no control byte, space, DEL or backslash. Example: "/routers?x=1" passes; "//host/x"
// and "/a b" do not.
bool isSafeAgentRelativeNext(std::string_view next) {
  if (next.empty() || next.size() > 1024 || next.front() != '/') return false;
  if (next.starts_with("//")) return false;
  for (unsigned char c : next) {
    if (c < 0x21 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// Escapes only %, &, =, ?, #, space, + and control bytes, as uppercase %XX; other bytes, including
// non-ASCII ones, pass through unchanged. Example: "r&2#x" becomes "r%262%23x".
std::string urlQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes too: a line break would otherwise reach the Location header raw.
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("%{:02X}", u);
      continue;
    }
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case ' ':
        out += "%20";
        break;
      case '+':
        out += "%2B";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Letters, digits and - _ . ~ are kept, a space becomes +, and every other byte becomes uppercase
// %XX. Example: "a b/c" becomes "a+b%2Fc".
std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace nimbrook::webui
