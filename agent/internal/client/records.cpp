#include "internal/client/records.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/client/json_decode.h"

namespace nimbrook::client {

using internal::ObjectReader;
using nlohmann::json;

namespace {

const RE2& placeholderRE() {
  static const RE2 re(R"(\{\{nbrk-secret:([a-z_]+\.[a-z_]+:[0-9a-fA-F-]{36})\}\})");
  return re;
}

// Decodes one JSON object (or null, giving an empty record) with fill(reader, record).
template <class T, class Fill>
base::Result<T> decodeObject(const json& v, const char* record, Fill fill) {
  T out{};
  if (v.is_null()) return out;
  if (!v.is_object()) return base::Fail(internal::TypeError(v, fmt::format("{} value", record)));
  ObjectReader r(v, record);
  fill(r, out);
  if (auto st = r.status(); !st) return base::Fail(st.error());
  return out;
}

template <class T, class Fill>
base::Result<T> decodeBody(std::string_view body, const char* record, Fill fill) {
  auto v = internal::ParseFirstValue(body);
  if (!v) return base::Fail(v.error());
  return decodeObject<T>(*v, record, fill);
}

void fillJob(ObjectReader& r, Job& j) {
  r.Text("job_id", j.JobID);
  r.Text("artifact_id", j.ArtifactID);
  r.Text("router_id", j.RouterID);
  r.Text("operation", j.Operation);
  r.AnyMap("payload", j.Payload);
}

void fillArtifact(ObjectReader& r, Artifact& a) {
  r.Text("id", a.ID);
  r.Text("router_id", a.RouterID);
  r.Text("platform", a.Platform);
  r.Text("renderer_version", a.RendererVersion);
  r.Int("schema_version", a.SchemaVersion);
  r.Text("policy_version", a.PolicyVersion);
  r.Text("config_text", a.ConfigText);
  r.Bool("requires_commit", a.RequiresCommit);
  r.Bool("can_rollback", a.CanRollback);
  r.AnyMap("managed_scope_json", a.ManagedScopeJSON);
  r.Text("content_hash", a.ContentHash);
  r.TextMap("secrets", a.Secrets);
}

void fillRouter(ObjectReader& r, RouterInfo& ri) {
  r.Text("id", ri.ID);
  r.Text("name", ri.Name);
  r.Text("management_ip", ri.ManagementIP);
  r.Int("management_port", ri.ManagementPort);
  r.Text("platform", ri.Platform);
  r.Text("transport", ri.Transport);
}

void fillTunnel(ObjectReader& r, TunnelEndpoint& t) {
  r.Text("server_name", t.ServerName);
  r.TextList("ipv4", t.IPv4);
  r.TextList("ipv6", t.IPv6);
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

base::Result<Job> DecodeJob(std::string_view body) { return decodeBody<Job>(body, "Job", fillJob); }

base::Result<Artifact> DecodeArtifact(std::string_view body) {
  return decodeBody<Artifact>(body, "Artifact", fillArtifact);
}

base::Result<std::vector<RouterInfo>> DecodeRouters(std::string_view body) {
  auto v = internal::ParseFirstValue(body);
  if (!v) return base::Fail(v.error());
  std::vector<RouterInfo> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Fail(internal::TypeError(*v, "value of type []RouterInfo"));
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto ri = decodeObject<RouterInfo>(e, "RouterInfo", fillRouter);
    if (!ri) return base::Fail(ri.error());
    out.push_back(std::move(*ri));
  }
  return out;
}

base::Result<WebUIPolicy> DecodeWebUIPolicy(std::string_view body) {
  std::string nested;
  auto p = decodeBody<WebUIPolicy>(body, "WebUIPolicy", [&](ObjectReader& r, WebUIPolicy& w) {
    r.Text("mode", w.Mode);
    r.Text("bind", w.Bind);
    r.TextList("allowed_hosts", w.AllowedHosts);
    if (const json* t = r.Value("tunnel_endpoint")) {
      auto te = decodeObject<TunnelEndpoint>(*t, "TunnelEndpoint", fillTunnel);
      if (te) {
        w.TunnelEndpoint = std::move(*te);
      } else {
        nested = te.error().message();
      }
    }
  });
  if (p && !nested.empty()) return base::Fail(base::Error(nested));
  return p;
}

base::Result<WebUICertResponse> DecodeWebUICertResponse(std::string_view body) {
  return decodeBody<WebUICertResponse>(body, "WebUICertResponse",
                                       [](ObjectReader& r, WebUICertResponse& w) {
                                         r.Text("cert_pem", w.CertPEM);
                                         r.Text("ca_bundle", w.CABundle);
                                         r.Text("serial", w.Serial);
                                         r.Text("not_after", w.NotAfter);
                                       });
}

base::Result<CSRResult> DecodeCSRResult(std::string_view body) {
  return decodeBody<CSRResult>(body, "CSRResult", [](ObjectReader& r, CSRResult& c) {
    r.Text("agent_token", c.AgentToken);
    r.Text("cert_pem", c.CertPEM);
    r.Text("ca_bundle", c.CABundle);
  });
}

base::Result<RefreshTokenResult> DecodeRefreshTokenResult(std::string_view body) {
  return decodeBody<RefreshTokenResult>(body, "RefreshTokenResult",
                                        [](ObjectReader& r, RefreshTokenResult& t) {
                                          r.Text("agent_token", t.AgentToken);
                                          r.Int("expires_in_seconds", t.ExpiresInSeconds);
                                          r.Text("api_base_url", t.APIBaseURL);
                                        });
}

}  // namespace nimbrook::client
