#include "internal/schemas/envelope/envelope.h"

#include "internal/base/text.h"

namespace nimbrook::envelope {

using nlohmann::ordered_json;

namespace {

void putList(ordered_json& out, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = list;
}

void putOptional(ordered_json& out, const char* key, const std::optional<std::string>& v) {
  if (v.has_value()) out[key] = *v;
}

}  // namespace

ordered_json ToJSON(const AgentEventEnvelope& e) {
  ordered_json out = ordered_json::object();
  out["agent_id"] = e.AgentId;
  out["payload"] = ordered_json(e.Payload);
  out["schema_version"] = e.SchemaVersion;
  out["timestamp"] = base::FormatRFC3339Nano(e.Timestamp);
  out["type"] = e.Type;
  return out;
}

ordered_json ToJSON(const AgentHeartbeatPayload& p) {
  ordered_json out = ordered_json::object();
  putList(out, "capabilities", p.Capabilities);
  putList(out, "configured_router_ids", p.ConfiguredRouterIds);
  putOptional(out, "hostname", p.Hostname);
  putOptional(out, "version", p.Version);
  putList(out, "web_ui_available_addresses", p.WebUiAvailableAddresses);
  putOptional(out, "web_ui_bind", p.WebUiBind);
  return out;
}

ordered_json ToJSON(const JobStatusPayload& p) {
  ordered_json out = ordered_json::object();
  out["job_id"] = p.JobId;
  out["status"] = p.Status;
  return out;
}

ordered_json ToJSON(const JobResultPayload& p) {
  ordered_json out = ordered_json::object();
  putList(out, "changed_objects", p.ChangedObjects);
  putOptional(out, "error", p.Error);
  out["job_id"] = p.JobId;
  putList(out, "logs", p.Logs);
  out["status"] = p.Status;
  if (!p.ValidationResults.empty()) {
    ordered_json vr = ordered_json::object();
    for (const auto& [k, v] : p.ValidationResults) vr[k] = ordered_json(v);
    out["validation_results"] = std::move(vr);
  }
  putList(out, "warnings", p.Warnings);
  return out;
}

std::string Dump(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace nimbrook::envelope
