#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace nimbrook::client {
class CoreClient;
}

namespace nimbrook::webui {

using base::Result;
using base::Status;

using base::Base64URLDecode;
using base::Base64URLEncode;

// An RSA public key, shared by the key set and the verifications that hold it.
using RSAKey = std::shared_ptr<EVP_PKEY>;

struct JWK {
  std::string Kty, Kid, Use, Alg, N, E;
};

// How often sign-in callbacks may make the agent fetch the key set, all callbacks together.
inline constexpr base::Duration kOnDemandRefreshInterval = std::chrono::seconds(10);

// The core's single-sign-on key set: RSA keys by key id.
class JWKSCache {
 public:
  explicit JWKSCache(std::shared_ptr<client::CoreClient> core, const base::Clock* clock = nullptr);
  // Fetches and replaces the whole set; on any error the previous keys stay.
  Status Refresh(const base::Context& ctx);
  // Whether a callback whose token names an unknown key id may refresh now: true at most once
  // per kOnDemandRefreshInterval (counted from the last true, whatever that refresh gave), so
  // callbacks cannot make the agent hammer the core; inside it they verify against the set as
  // it is. Thread-safe.
  bool AllowOnDemandRefresh();
  std::optional<RSAKey> Key(const std::string& kid) const;
  base::WallTime FetchedAt() const;
  // Replaces the set from a key-set document (what Refresh does after the fetch).
  Status ReplaceFromDocument(std::string_view body);

  static Result<std::map<std::string, RSAKey>> parseJWKS(const std::vector<JWK>& keys);

 private:
  std::shared_ptr<client::CoreClient> core_;
  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, RSAKey> keys_;  // guarded by mu_
  base::WallTime fetchedAt_{};          // guarded by mu_
  std::mutex onDemandMu_;
  std::optional<base::MonoTime> lastOnDemand_;  // guarded by onDemandMu_
};

// An empty key set (no keys, the zero FetchedAt); clock decides FetchedAt (the system's by
// default).
JWKSCache NewJWKSCache(std::shared_ptr<client::CoreClient> core,
                       const base::Clock* clock = nullptr);

// Builds an RSA public key from big-endian modulus and exponent bytes.
Result<RSAKey> RSAKeyFromNE(std::string_view n, std::string_view e);

struct SSOClaims {
  std::string AgentID;   // agent_id
  std::string OrgID;     // org_id
  std::string Role;      // role
  std::string UserName;  // name
  std::string ReturnTo;  // return_to
  std::string Iss, Sub, Jti;
  std::vector<std::string> Aud;
  std::optional<double> Exp, Nbf, Iat;
};

// Checks an RS256 sign-in token against the key set, the agent id as audience, exp/nbf
// against now, and the return address's origin. Errors as the sign-in log records name them.
Result<SSOClaims> VerifySSOToken(std::string_view token, const JWKSCache& keys,
                                 const std::string& agentID, const std::string& origin,
                                 base::WallTime now);

bool originMatches(std::string_view a, std::string_view b);
bool isKidMissError(const std::optional<base::Error>& err);

struct SessionPayload {
  std::string Sub;        // sub
  std::string Name;       // name
  std::string Role;       // role
  std::string OrgID;      // org_id
  int64_t IssuedAt = 0;   // iat
  int64_t ExpiresAt = 0;  // exp
};

inline constexpr int64_t kSessionLifetimeSeconds = 43200;
// How far a session's issue time may lie ahead of the host's clock (clocks of one deployment
// differ a little). A session from further ahead was issued while the clock ran fast: after the
// clock is set back it would outlive its lifetime and pass every freshness check by as much.
inline constexpr int64_t kSessionClockSkewSeconds = 60;
inline constexpr std::string_view kSessionCookie = "nimbrook_session";

// Signs and checks the session cookie (HMAC-SHA256 under a key derived from the secret).
class SessionSigner {
 public:
  explicit SessionSigner(std::string_view secret);
  Result<std::string> Sign(const std::string& sub, const std::string& name, const std::string& role,
                           const std::string& orgID, int64_t issuedAt, int64_t expiresAt) const;
  Result<SessionPayload> Verify(std::string_view value, base::WallTime now) const;
  // The form token bound to one session: base64url(HMAC(key, "csrf|" + sub + "|" + iat)).
  std::string CSRFToken(const SessionPayload& s) const;

 private:
  std::array<unsigned char, 32> hmacKey_{};
};

// The session signer whose key is derived once from secret (the agent token read at start-up).
SessionSigner NewSessionSigner(std::string_view secret);

// A sign-in's return address: agent-relative, no control bytes, no backslash, ≤ 1024 bytes.
bool isSafeAgentRelativeNext(std::string_view next);
// %-escapes "%", "&", "=", "?", "#", blank, "+" and every control byte (0x00-0x1f, 0x7f) in
// one pass; every other byte ("/" and ":" included) is copied.
std::string urlQueryEscape(std::string_view s);
// application/x-www-form-urlencoded escaping (letters, digits, "-_.~" stay; blank is "+").
std::string formEscape(std::string_view s);

namespace internal {
std::string hmacSHA256(std::string_view key, std::string_view data);
}

}  // namespace nimbrook::webui
