#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/records.h"
#include "internal/httpc/httpc.h"
#include "internal/schemas/envelope/writer.h"

namespace nimbrook::client {

using base::Context;
using base::Result;
using base::Status;

// The longest agent token the client sends as its bearer header. libcurl refuses a request
// whose header block passes about 1 MiB ("Out of memory"), and a core's front end often far
// less; tokens are a few hundred bytes, so a longer one is no token this agent can use.
inline constexpr size_t kMaxAgentTokenBytes = 64 * 1024;

// TLS settings for the core: TLS 1.2 or later, the server always verified against the
// system's roots plus the CA bundle, and the client pair re-read from disk at every handshake.
using TLSSettings = httpc::TLSOptions;

// Builds the TLS settings. The client pair is offered only when both paths are given and the
// certificate file exists; it is then loaded once as a check. Errors, unwrapped:
// "loading client cert: <cause>" (missing key, unreadable PEM, or
// "tls: private key does not match public key") and "reading CA file: <cause>".
Result<TLSSettings> TLSConfig(const std::string& certPath, const std::string& keyPath,
                              const std::string& caPath);

// The payload of an event post's error when the core answered with another status than 204:
// the core heard the post and refused it, which a retry would not change.
struct RefusedByCore {
  int HTTPStatus = 0;
};

// The agent's one HTTPS client of the core. Safe for concurrent use; immutable apart from the
// bearer token and the stored heartbeat nonce, each under its own lock (never held during a
// request). Every path is appended to the base URL unchanged; ids from the core are
// percent-encoded as one path segment.
class CoreClient {
 public:
  // Mutual TLS with the given pair. Failure: "building TLS config: <cause>".
  static Result<std::shared_ptr<CoreClient>> New(const std::string& coreURL,
                                                 const std::string& agentToken,
                                                 const std::string& certPath,
                                                 const std::string& keyPath,
                                                 const std::string& caPath);
  // No client certificate. Failure: "building no-cert TLS config: <cause>".
  static Result<std::shared_ptr<CoreClient>> NewWithoutClientCert(const std::string& coreURL,
                                                                  const std::string& agentToken,
                                                                  const std::string& caPath);

  Result<std::vector<RouterInfo>> GetAssignedRouters(const Context& ctx,
                                                     const std::string& agentID);
  // No job (204) gives an empty optional.
  Result<std::optional<Job>> PollJob(const Context& ctx);
  Result<Artifact> DownloadArtifact(const Context& ctx, const std::string& artifactID);
  Result<RefreshTokenResult> RefreshToken(const Context& ctx, const std::string& agentID);
  Result<CSRResult> SubmitCSR(const Context& ctx, const std::string& agentID,
                              const std::string& csrPEM);
  Result<WebUIPolicy> GetWebUIPolicy(const Context& ctx, const std::string& agentID);
  // The key set's body, unparsed. Never sends the bearer token.
  Result<std::string> GetAgentUIJWKS(const Context& ctx);
  // sans: nullopt is sent as null.
  Result<WebUICertResponse> MintWebUICert(const Context& ctx, const std::string& agentID,
                                          std::string_view csrPEM,
                                          const std::optional<std::vector<std::string>>& sans);
  // Success on 200 or 204 from echoBaseURL + "/api/v1/agent/egress-ping".
  Status EgressPing(const Context& ctx, const std::string& echoBaseURL);

  Status Heartbeat(const Context& ctx, const std::string& agentID, const std::string& version,
                   const std::vector<std::string>& capabilities, const std::string& webUIBind,
                   const std::vector<std::string>& configuredRouterIDs,
                   const std::vector<std::string>& webUIAddresses);
  // state writes the payload object straight into the body (keys in ascending order at every
  // level, as Writer::Value writes them). It runs twice, to measure the body and to write it,
  // and must write the same both times.
  Status SubmitState(const Context& ctx, const std::string& agentID,
                     const envelope::PayloadFunc& state);
  Status UpdateJobStatus(const Context& ctx, const std::string& agentID, const std::string& jobID,
                         const std::string& status);
  Status SubmitJobResult(const Context& ctx, const std::string& agentID, const std::string& jobID,
                         const JobResult& result);

  // The next request sends the new token.
  void SetAgentToken(std::string token);
  // Idle connections are dropped; the next request handshakes afresh and re-reads the pair.
  void CloseIdleConnections();

  const std::string& baseURL() const { return baseURL_; }
  // Clock for event timestamps (tests); the system clock by default. Not thread-safe: set it
  // before the client is shared.
  void setClock(const base::Clock* clock) { clock_ = clock; }

  CoreClient(std::string baseURL, std::string agentToken, std::unique_ptr<httpc::Client> http);

 private:
  // sentAuth (may be null) receives the Authorization value the request carried.
  Result<httpc::Response> send(const Context& ctx, httpc::Request req, bool withAuth,
                               std::string* sentAuth = nullptr);
  // The agent's own secrets a reply may echo: the Authorization value sent, and the token.
  std::vector<std::string> secretsOf(const std::string& sentAuth) const;
  Status postEvent(const Context& ctx, const std::string& agentID, const std::string& type,
                   const envelope::PayloadFunc& payload);
  std::string agentToken() const;
  std::string url(std::string_view pathPrefix, std::string_view id = {},
                  std::string_view pathSuffix = {}) const;

  const std::string baseURL_;
  mutable std::mutex tokenMu_;
  std::string agentToken_;  // guarded by tokenMu_
  std::unique_ptr<httpc::Client> httpClient_;
  std::mutex nonceMu_;
  std::string lastHeartbeatNonce_;  // guarded by nonceMu_
  const base::Clock* clock_ = nullptr;
};

// The body of one event post, written once into a string of exactly its size: payload runs
// twice (to measure, then to write) and must write the same both times. Failure:
// "marshal event payload: <cause>".
Result<std::string> EventBody(std::string_view agentID, const envelope::PayloadFunc& payload,
                              base::WallTime at, std::string_view type);

// The "job.result" payload of a result: lists, validation results and error left out when
// empty, keys in ascending order. Fails only on a number JSON cannot carry.
Status WriteJobResultPayload(envelope::Writer& w, std::string_view jobID, const JobResult& r);

namespace internal {
// text with every occurrence of each non-empty secret replaced by "***"; a longer secret
// goes first, so one holding another is masked whole.
std::string MaskSecrets(std::string_view text, std::vector<std::string> secrets);
// What an error reply's body becomes in an error text: the secrets masked, then cut to
// limit bytes (before a character that would be split) followed by the body's whole size.
std::string ReplyText(std::string_view body, const std::vector<std::string>& secrets, size_t limit);
}  // namespace internal

}  // namespace nimbrook::client
