#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::client {

// A map of text to any JSON value. Numbers received from the core are held as doubles.
using JSONMap = std::map<std::string, nlohmann::json>;

// The answer of the job poll.
struct Job {
  std::string JobID;       // job_id
  std::string ArtifactID;  // artifact_id
  std::string RouterID;    // router_id
  std::string Operation;   // operation
  JSONMap Payload;         // payload; empty when absent
};

// On the error of a job poll answer that did not decode: the id it names.
struct UnreadableJob {
  std::string JobID;
};

// The answer of the artifact download.
struct Artifact {
  std::string ID;                              // id
  std::string RouterID;                        // router_id
  std::string Platform;                        // platform
  std::string RendererVersion;                 // renderer_version
  int64_t SchemaVersion = 0;                   // schema_version
  std::string PolicyVersion;                   // policy_version
  std::string ConfigText;                      // config_text, with secret placeholders
  bool RequiresCommit = false;                 // requires_commit
  bool CanRollback = false;                    // can_rollback
  JSONMap ManagedScopeJSON;                    // managed_scope_json
  std::string ContentHash;                     // content_hash
  std::map<std::string, std::string> Secrets;  // secrets, keyed by placeholder reference

  // ConfigText with every secret placeholder replaced by its value. Fails with
  // "artifact <id> has <n> unresolved secret reference(s): <refs>" when a reference is
  // missing or empty. Does not change the artifact.
  base::Result<std::string> ResolveSecrets() const;
};

// ResolveSecrets on a possibly absent artifact: none gives empty text and no error.
base::Result<std::string> ResolveSecrets(const Artifact* a);

// One element of the assigned-router list.
struct RouterInfo {
  std::string ID;              // id
  std::string Name;            // name
  std::string ManagementIP;    // management_ip
  int64_t ManagementPort = 0;  // management_port; 0 = the platform's default
  std::string Platform;        // platform
  std::string Transport;       // transport
};

struct TunnelEndpoint {
  std::string ServerName;         // server_name
  std::vector<std::string> IPv4;  // ipv4
  std::vector<std::string> IPv6;  // ipv6
};

// The answer of the web UI policy call.
struct WebUIPolicy {
  std::string Mode;                                      // mode
  std::string Bind;                                      // bind
  std::vector<std::string> AllowedHosts;                 // allowed_hosts
  std::optional<client::TunnelEndpoint> TunnelEndpoint;  // tunnel_endpoint; absent if absent/null
};

// The answer of the web UI certificate call.
struct WebUICertResponse {
  std::string CertPEM;   // cert_pem
  std::string CABundle;  // ca_bundle
  std::string Serial;    // serial
  std::string NotAfter;  // not_after (RFC 3339 text)
};

// The answer of the certificate signing request.
struct CSRResult {
  std::string AgentToken;  // agent_token
  std::string CertPEM;     // cert_pem
  std::string CABundle;    // ca_bundle
};

// The answer of the token refresh.
struct RefreshTokenResult {
  std::string AgentToken;        // agent_token
  int64_t ExpiresInSeconds = 0;  // expires_in_seconds
  std::string APIBaseURL;        // api_base_url; empty when the core has no new base URL
};

class ResultValue;

// What a JSON value is made from (a ResultValue itself aside).
template <class T>
concept JSONSource = !std::is_same_v<std::remove_cvref_t<T>, ResultValue> &&
                     std::is_constructible_v<nlohmann::json, T>;

// One validation result: any JSON value, or a list of texts kept as it came. A full table's
// prefixes (950,000 texts) cost twice as much as a JSON tree as they do as a list; the core
// receives the same JSON from either form.
class ResultValue {
 public:
  ResultValue() = default;  // null
  template <JSONSource T>
  ResultValue(T&& v) : value_(nlohmann::json(std::forward<T>(v))) {}
  // The list is moved in and kept as it is: no tree is made of it.
  static ResultValue Texts(std::vector<std::string> texts);

  // The JSON value; null for a list of texts.
  nlohmann::json* tree() { return std::get_if<nlohmann::json>(&value_); }
  const nlohmann::json* tree() const { return std::get_if<nlohmann::json>(&value_); }
  // The list of texts; null for a JSON value.
  std::vector<std::string>* texts() { return std::get_if<std::vector<std::string>>(&value_); }
  const std::vector<std::string>* texts() const {
    return std::get_if<std::vector<std::string>>(&value_);
  }
  // A JSON copy of the value, whichever its form (for tests and small values).
  nlohmann::json ToJSON() const;

 private:
  std::variant<nlohmann::json, std::vector<std::string>> value_;
};

// The outcome of a job as the job worker fills it; SubmitJobResult writes it as a
// "job.result" payload.
struct JobResult {
  std::string Status;
  std::vector<std::string> Logs;
  std::vector<std::string> ChangedObjects;
  std::vector<std::string> Warnings;
  std::map<std::string, ResultValue> ValidationResults;
  std::string Error;
};

// Decoders of the core's answers. They read the first JSON value of body (text after it is
// ignored); a null body gives an empty record; keys the record lacks are skipped; absent or
// null keys leave fields empty; a value of the wrong JSON type fails the whole decoding.
// A job that fails to decode but is a JSON object whose "job_id" is non-empty text carries an
// UnreadableJob payload on its error, so that the job can still be answered.
base::Result<Job> DecodeJob(std::string_view body);
base::Result<Artifact> DecodeArtifact(std::string_view body);
base::Result<std::vector<RouterInfo>> DecodeRouters(std::string_view body);
base::Result<WebUIPolicy> DecodeWebUIPolicy(std::string_view body);
base::Result<WebUICertResponse> DecodeWebUICertResponse(std::string_view body);
base::Result<CSRResult> DecodeCSRResult(std::string_view body);
base::Result<RefreshTokenResult> DecodeRefreshTokenResult(std::string_view body);

}  // namespace nimbrook::client
