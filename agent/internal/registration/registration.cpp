/*
 * Sends one self-registration POST for an agent that has an installation id but no agent id, and
 * reports each outcome only through log records. The body is built from the configuration, the
 * host name and the build options. The request uses a client built from RegisterOptions::HTTP and
 * a context bounded by the same timeout. The result is sorted into a request that could not be
 * built, a shutdown, a transport failure, an unexpected status, an unreadable body, or success.
 */
#include "internal/registration/registration.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/client/json_decode.h"

namespace nimbrook::registration {

using nlohmann::ordered_json;

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(15);

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The buffer is zeroed and one byte short is passed, so the text stays NUL-terminated even if
// gethostname truncates; on failure the body carries an empty hostname.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace

httpc::ClientOptions DefaultHTTPOptions() {
  httpc::ClientOptions o;
  o.tls.system_roots = true;
  o.timeout = kRegisterTimeout;
  o.use_env_proxy = true;
  return o;
}

void MaybeRegister(const base::Context& ctx, const config::Config& cfg, const base::Logger& logger,
                   const RegisterOptions& opts) {
  // An agent that already has an id is enrolled, so this returns before any record or request.
  if (!cfg.AgentID.empty()) return;
  if (cfg.InstallationID.empty()) {
    logger.Warn(
        "no installation_id configured — agent cannot self-register; set one in config.yaml or "
        "run the setup wizard");
    return;
  }
  // Read once so the request URL and the logged core_url always name the same address.
  const std::string coreURL = cfg.coreURL();
  logger.Info("agent not yet enrolled — attempting self-registration",
              {{"installation_id", cfg.InstallationID}, {"core_url", coreURL}});

  // ordered_json keeps insertion order, so the keys go out exactly in the order assigned below.
  ordered_json body = ordered_json::object();
  body["installation_id"] = cfg.InstallationID;
  body["hostname"] = hostName();
  body["version"] = opts.Version.empty() ? "dev" : opts.Version;
  body["metadata"] = ordered_json::object();
  body["metadata"]["arch"] = kArch;
  body["metadata"]["os"] = "linux";
  body["metadata"]["runtime"] = opts.Runtime.empty() ? "other" : opts.Runtime;

  auto http = httpc::Client::New(opts.HTTP);
  if (!http) {
    logger.Error("registration request build failed", {{"err", http.error()}});
    return;
  }
  httpc::Request req;
  req.method = "POST";
  req.url = coreURL + "/api/v1/agents/register";
  req.headers.push_back({"Content-Type", "application/json"});
  // Compact output without ASCII escaping; with replace, invalid UTF-8 in the hostname or the
  // configuration is substituted instead of throwing.
  req.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);

  // The call ends at the caller's cancellation or after kRegisterTimeout, whichever comes first;
  // cancel() releases the timer as soon as Do returns.
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, kRegisterTimeout);
  auto resp = (*http)->Do(callCtx, req);
  cancel();
  // A URL that does not parse is logged as a build error and kept apart from transport failures.
  if (!resp && httpc::IsURLParseError(resp.error())) {
    logger.Error("registration request build failed", {{"err", resp.error()}});
    return;
  }
  // Shut-down cut the request short: nothing failed that the operator must act on.
  if (!resp && ctx.Done()) return;
  if (!resp) {
    logger.Warn("self-registration failed — operator must claim manually via installation ID",
                {{"installation_id", cfg.InstallationID}, {"err", resp.error()}});
    return;
  }
  if (resp->status != 200 && resp->status != 201) {
    logger.Warn("self-registration returned unexpected status",
                {{"status", resp->status}, {"installation_id", cfg.InstallationID}});
    return;
  }
  // A body that is not JSON, or is JSON but neither an object nor null, ends the call quietly
  // after the first record; a null body counts as success with empty fields.
  auto v = client::internal::ParseFirstValue(resp->body);
  if (!v || !(v->is_object() || v->is_null())) return;
  std::string installationID;
  std::string status;
  if (v->is_object()) {
    client::internal::ObjectReader r(*v, "RegisterResponse");
    r.Text("installation_id", installationID);
    r.Text("status", status);
    // A field of the wrong type also ends the call without the success records.
    if (!r.status()) return;
  }
  // This record names the id the core answered with; the next one names the configured id.
  logger.Info("self-registration successful — waiting for operator to claim",
              {{"installation_id", installationID}, {"status", status}, {"core_url", coreURL}});
  logger.Info("next step: go to Nimbrook UI → Agents → Enroll agent",
              {{"installation_id", cfg.InstallationID}});
}

}  // namespace nimbrook::registration
