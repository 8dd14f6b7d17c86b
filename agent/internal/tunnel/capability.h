#pragma once

// Capability tokens of the remote-access tunnel: Ed25519-signed JWTs bound to this agent,
// checked against the auth service's key set, and the layer in front of the web UI that admits
// only requests carrying one.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/httpd.h"

namespace nimbrook::httpc {
class Client;
}

namespace nimbrook::tunnel {

using base::Result;
using base::Status;

// The verified token's claims that name who may use the tunnel.
struct Capability {
  std::string OrgID;
  std::string AgentID;
  std::string Subject;
  std::string JTI;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Result<Capability> Verify(std::string_view token, std::string_view agentID) const = 0;
};

using Ed25519Key = std::array<uint8_t, 32>;

// Largest key-set reply read; a bigger one fails the refresh.
inline constexpr size_t kMaxJWKSBytes = 1 << 20;

// The auth service's key set (Ed25519 keys by key id) and the token check against it.
// Verifications read the keys under a shared lock; a refresh fetches without the lock and
// swaps the whole map under the exclusive one.
class AuthJWKSVerifier : public Verifier {
 public:
  // Use NewAuthJWKSVerifier.
  AuthJWKSVerifier(std::string jwksURL, const base::Clock* clock);
  ~AuthJWKSVerifier() override;

  // Fetches and installs the key set; on any failure the previous keys and FetchedAt stay.
  Status Refresh(const base::Context& ctx);
  Result<Capability> Verify(std::string_view token, std::string_view agentID) const override;
  std::optional<Ed25519Key> key(const std::string& kid) const;
  // The time of the last successful refresh; the zero time before it.
  base::WallTime FetchedAt() const;

 private:
  Result<Capability> verifyToken(std::string_view token) const;

  std::string jwksURL_;
  std::unique_ptr<httpc::Client> client_;
  std::optional<base::Error> clientErr_;  // why client_ could not be built
  const base::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Ed25519Key> keys_;  // guarded by mu_
  base::WallTime fetchedAt_{};              // guarded by mu_
};

// An empty key set and its own HTTP client: 10 s per request, the system's roots only, no
// client certificate. clock (tests) decides token expiry and FetchedAt.
std::shared_ptr<AuthJWKSVerifier> NewAuthJWKSVerifier(std::string jwksURL,
                                                      const base::Clock* clock = nullptr);

// The key map of a key-set reply's body: its Ed25519 entries by kid. Errors as Refresh's
// after the fetch.
Result<std::map<std::string, Ed25519Key>> parseEd25519JWKS(std::string_view body);

inline constexpr const char* kCapabilityCookie = "nimbrook_tunnel_cap";
inline constexpr const char* kCapabilityHeader = "X-Nimbrook-Tunnel-Capability";
inline constexpr const char* kEstablishPath = "/__tunnel/establish";

// The establish route: a verified "cap" query value becomes the capability cookie and the
// browser goes to "/"; refusals are 401.
httpd::Handler establishHandler(std::shared_ptr<const Verifier> verifier, std::string agentID);
// Admits to next only a request whose capability cookie (or, without one, header) verifies for
// agentID, with both removed from the request; refusals are 401.
httpd::Handler CapabilityMiddleware(std::shared_ptr<const Verifier> verifier, std::string agentID,
                                    httpd::Handler next);
// The establish route and, on every other path, the capability check in front of next.
// verifier may be null: nothing is admitted.
httpd::Handler BuildHandler(std::shared_ptr<const Verifier> verifier, std::string agentID,
                            httpd::Handler next);

// Removes every cookie of that name from the request's Cookie headers, which are replaced by
// one header with the others in their order (none when no other is left).
void stripCookie(httpd::Request& req, std::string_view name);

}  // namespace nimbrook::tunnel
