#pragma once

#include <openssl/evp.h>

// An HTTPS fake of the core for tests and the demo: its own test CA, optional client
// certificate check, the core's routes, every request recorded, faults on demand.
// A harness only: never linked into the agent.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"

namespace nimbrook::fakecore {

using base::Result;
using httpsserver::ClientCertMode;

struct Options {
  // The agent the core knows; routes naming another agent id answer 404.
  std::string agent_id = "agent-1";
  // Bearer token the agent routes demand; empty accepts any request, with or without one.
  // A refreshed token is accepted as well from then on.
  std::string agent_token;
  ClientCertMode client_certs = ClientCertMode::kNone;
  // Validity of certificates signed from the agent's CSRs.
  base::Duration cert_lifetime = std::chrono::hours(24 * 30);
  // Clock for signing and issued token expiries (tests may pass a fake).
  const base::Clock* clock = nullptr;
  std::string bind_address = "127.0.0.1";
  // False keeps no record of events and requests (long runs such as benchmarks); OnEvent
  // still sees every event.
  bool record = true;
};

// One event post as received.
struct Event {
  nlohmann::json envelope;  // the parsed body
  size_t body_bytes = 0;    // the body's size as received
  std::string nonce_sent;   // the request's "X-Heartbeat-Nonce", empty when absent
  std::string authorization;
};

class FakeCore {
 public:
  static Result<std::unique_ptr<FakeCore>> Start(Options opts = {});
  ~FakeCore();

  // "https://127.0.0.1:<port>".
  std::string URL() const;
  // The CA that issued the server certificate and signs CSRs (PEM file).
  const std::string& CAFile() const;
  const std::string& CAPEM() const;
  testpki::TestCA& CA();
  httpsserver::Server& server();

  // State served by the routes (JSON objects in the core's own record shapes).
  void SetRouters(std::vector<nlohmann::json> routers);
  void EnqueueJob(nlohmann::json job);
  void PutArtifact(const std::string& id, nlohmann::json artifact);
  void SetWebUIPolicy(nlohmann::json policy);
  // Replaces the key set, which by default holds the public half of the sign-in key once the
  // first sign-in has made it (empty before).
  void SetJWKS(std::string body);
  // The auth service's key set of tunnel capability tokens, served at
  // "/.well-known/jwks.json" without authentication; {"keys":[]} by default.
  void SetTunnelJWKS(std::string body);
  // The "not_after" text of web UI certificate answers; empty sends the real expiry.
  void SetWebUICertNotAfterText(std::string text);
  // Answer of the token refresh; by default a fresh unsigned JWT valid for 30 days.
  void SetRefreshAnswer(std::optional<nlohmann::json> answer);
  // The "ca_bundle" of CSR answers (the certificate is still signed); none sends the core's CA.
  void SetCSRCABundle(std::optional<std::string> bundle);
  // Sent as "X-Heartbeat-Nonce" with every 204 to an event post; empty sends none.
  void SetNonce(std::string nonce);
  // The next request to `path` (exact, as sent) gets this response instead of the route's.
  void PushReply(std::string path, httpsserver::Response response);
  // Called for every accepted event, on the server's connection thread.
  void OnEvent(std::function<void(const Event&)> fn);
  // Event posts of this type are recorded and then left unanswered until ReleaseStalled (or
  // the core stops): a core that reads the body and then hangs. Only the first `count` posts
  // of the type from now on stall; later ones are answered (a core that hung once).
  void StallEvents(std::string type, size_t count = SIZE_MAX);
  void ReleaseStalled();

  std::vector<Event> Events() const;
  std::vector<httpsserver::Request> Requests() const;
  // The CSRs received (PEM), in order.
  std::vector<std::string> CSRs() const;
  // Tokens the core has issued by refresh, in order.
  std::vector<std::string> IssuedTokens() const;

  // An unsigned JWT whose payload is {"exp": exp, "sub": agent id}.
  static std::string MakeToken(int64_t exp, const std::string& subject);

 private:
  FakeCore() = default;
  httpsserver::Response handle(const httpsserver::Request& req);
  httpsserver::Response route(const httpsserver::Request& req);
  bool authorised(const httpsserver::Request& req) const;
  base::WallTime now() const;
  // The agent-UI sign-in: an RS256 token for the agent, sent back to return_to.
  httpsserver::Response signIn(const httpsserver::Request& req);
  std::shared_ptr<EVP_PKEY> ssoKeyLocked();

  Options opts_;
  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<httpsserver::Server> server_;

  mutable std::mutex mu_;
  std::vector<nlohmann::json> routers_;                               // guarded by mu_
  std::deque<nlohmann::json> jobs_;                                   // guarded by mu_
  std::map<std::string, nlohmann::json> artifacts_;                   // guarded by mu_
  nlohmann::json policy_;                                             // guarded by mu_
  std::string jwks_;                                                  // guarded by mu_
  bool jwksSet_ = false;                                              // guarded by mu_
  std::string tunnelJWKS_ = R"({"keys":[]})";                         // guarded by mu_
  std::shared_ptr<EVP_PKEY> ssoKey_;                                  // guarded by mu_
  std::string webUINotAfterText_;                                     // guarded by mu_
  std::optional<nlohmann::json> refreshAnswer_;                       // guarded by mu_
  std::optional<std::string> csrCABundle_;                            // guarded by mu_
  std::string nonce_;                                                 // guarded by mu_
  std::map<std::string, std::deque<httpsserver::Response>> replies_;  // guarded by mu_
  std::vector<std::string> tokens_;                                   // guarded by mu_ (accepted)
  std::vector<std::string> issued_;                                   // guarded by mu_
  std::vector<Event> events_;                                         // guarded by mu_
  std::vector<std::string> csrs_;                                     // guarded by mu_
  std::function<void(const Event&)> onEvent_;                         // guarded by mu_
  std::string stallType_;                                             // guarded by mu_
  size_t stallLeft_ = 0;                                              // guarded by mu_
  uint64_t stallRelease_ = 0;  // guarded by mu_; counts ReleaseStalled calls
  std::condition_variable stallCv_;
};

// A payload for a log line: every list of more than 8 elements becomes the text
// "[<n> items]" and every text longer than 256 bytes "[<n> bytes]", so a full table's answer
// is logged in a few hundred bytes.
nlohmann::json BriefPayload(const nlohmann::json& payload);

// Percent-decoding of one path segment ("%2F" -> "/"); malformed escapes stay as they are.
std::string PathUnescape(std::string_view s);

}  // namespace nimbrook::fakecore
