#include "internal/client/records.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/client/json_decode.h"

namespace nimbrook::client {

namespace {

const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{nbrk-secret:([a-z_]+\.[a-z_]+:[0-9a-fA-F-]{36})\}\})");
  return re;
}

using internal::Field;

// One record read from the first JSON value of body.
template <class T, class Fields>
base::Result<T> decode(std::string_view body, const char* record, Fields fields) {
  T out{};
  if (auto st = internal::DecodeRecord(body, record, fields(out)); !st) {
    return base::Fail(st.error());
  }
  return out;
}

std::vector<Field> jobFields(Job& j) {
  return {{"job_id", &j.JobID},
          {"artifact_id", &j.ArtifactID},
          {"router_id", &j.RouterID},
          {"operation", &j.Operation},
          {"payload", &j.Payload}};
}

std::vector<Field> artifactFields(Artifact& a) {
  return {{"id", &a.ID},
          {"router_id", &a.RouterID},
          {"platform", &a.Platform},
          {"renderer_version", &a.RendererVersion},
          {"schema_version", &a.SchemaVersion},
          {"policy_version", &a.PolicyVersion},
          {"config_text", &a.ConfigText},
          {"requires_commit", &a.RequiresCommit},
          {"can_rollback", &a.CanRollback},
          {"managed_scope_json", &a.ManagedScopeJSON},
          {"content_hash", &a.ContentHash},
          {"secrets", &a.Secrets}};
}

std::vector<Field> routerFields(RouterInfo& r) {
  return {{"id", &r.ID},
          {"name", &r.Name},
          {"management_ip", &r.ManagementIP},
          {"management_port", &r.ManagementPort},
          {"platform", &r.Platform},
          {"transport", &r.Transport}};
}

std::vector<Field> tunnelFields(TunnelEndpoint& t) {
  return {{"server_name", &t.ServerName}, {"ipv4", &t.IPv4}, {"ipv6", &t.IPv6}};
}

}  // namespace

base::Result<std::string> Artifact::ResolveSecrets() const {
  const RE2& re = placeholderRE();
  re2::StringPiece text(ConfigText);
  re2::StringPiece m[2];
  size_t pos = 0;
  std::string out;
  std::vector<std::string> unresolved;
  bool any = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    any = true;
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.data() + pos, start - pos);
    std::string ref(m[1]);
    auto it = Secrets.find(ref);
    if (it != Secrets.end() && !it->second.empty()) {
      out += it->second;  // literal: the value is never scanned again
    } else {
      out.append(m[0].data(), m[0].size());
      unresolved.push_back(std::move(ref));
    }
    pos = start + m[0].size();
  }
  if (!any) return ConfigText;
  if (!unresolved.empty()) {
    return base::Failf("artifact {} has {} unresolved secret reference(s): {}", ID,
                       unresolved.size(), fmt::join(unresolved, ", "));
  }
  out.append(text.data() + pos, text.size() - pos);
  return out;
}

ResultValue ResultValue::Texts(std::vector<std::string> texts) {
  ResultValue v;
  v.value_ = std::move(texts);
  return v;
}

nlohmann::json ResultValue::ToJSON() const {
  if (const auto* t = texts()) return *t;
  return *tree();
}

base::Result<std::string> ResolveSecrets(const Artifact* a) {
  if (a == nullptr) return std::string();
  return a->ResolveSecrets();
}

base::Result<Job> DecodeJob(std::string_view body) {
  auto job = decode<Job>(body, "Job", jobFields);
  if (job) return job;
  // Read again as a plain tree, only to find whom the answer is for.
  if (auto tree = internal::ParseFirstValue(body); tree && tree->is_object()) {
    auto it = tree->find("job_id");
    if (it != tree->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      job.error().WithPayload(UnreadableJob{it->get<std::string>()});
    }
  }
  return job;
}

base::Result<Artifact> DecodeArtifact(std::string_view body) {
  return decode<Artifact>(body, "Artifact", artifactFields);
}

base::Result<std::vector<RouterInfo>> DecodeRouters(std::string_view body) {
  std::vector<RouterInfo> out;
  auto st = internal::DecodeRecordList(body, "RouterInfo", "router list", internal::kMaxRouters,
                                       [&out] { return routerFields(out.emplace_back()); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<WebUIPolicy> DecodeWebUIPolicy(std::string_view body) {
  return decode<WebUIPolicy>(body, "WebUIPolicy", [](WebUIPolicy& w) {
    return std::vector<Field>{
        {"mode", &w.Mode},
        {"bind", &w.Bind},
        {"allowed_hosts", &w.AllowedHosts},
        {"tunnel_endpoint",
         internal::NestedRecord{"TunnelEndpoint",
                                [&w] { return tunnelFields(w.TunnelEndpoint.emplace()); }}}};
  });
}

base::Result<WebUICertResponse> DecodeWebUICertResponse(std::string_view body) {
  return decode<WebUICertResponse>(body, "WebUICertResponse", [](WebUICertResponse& w) {
    return std::vector<Field>{{"cert_pem", &w.CertPEM},
                              {"ca_bundle", &w.CABundle},
                              {"serial", &w.Serial},
                              {"not_after", &w.NotAfter}};
  });
}

base::Result<CSRResult> DecodeCSRResult(std::string_view body) {
  return decode<CSRResult>(body, "CSRResult", [](CSRResult& c) {
    return std::vector<Field>{
        {"agent_token", &c.AgentToken}, {"cert_pem", &c.CertPEM}, {"ca_bundle", &c.CABundle}};
  });
}

base::Result<RefreshTokenResult> DecodeRefreshTokenResult(std::string_view body) {
  return decode<RefreshTokenResult>(body, "RefreshTokenResult", [](RefreshTokenResult& t) {
    return std::vector<Field>{{"agent_token", &t.AgentToken},
                              {"expires_in_seconds", &t.ExpiresInSeconds},
                              {"api_base_url", &t.APIBaseURL}};
  });
}

}  // namespace nimbrook::client
