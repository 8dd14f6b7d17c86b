#pragma once

// The records the agent posts to the core as events. Every payload writes its keys in
// ascending byte order, so each event's JSON is sorted at every level.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace nimbrook::envelope {

using Type = std::string;                    // event type
using Status = std::string;                  // status of JobStatusPayload
using JobResultPayloadStatus = std::string;  // status of JobResultPayload
// A map of text to any JSON value, or null. nlohmann::json keeps object keys sorted.
using Payload = nlohmann::json;
using ValidationResults = std::map<std::string, nlohmann::json>;

inline constexpr const char* kTypeAgentHeartbeat = "agent.heartbeat";
inline constexpr const char* kTypeAgentState = "agent.state";
inline constexpr const char* kTypeJobStatus = "job.status";
inline constexpr const char* kTypeJobResult = "job.result";

inline constexpr int64_t kSchemaVersion = 1;

// The body of every event post: agent_id, payload, schema_version, timestamp, type.
struct AgentEventEnvelope {
  std::string AgentId;
  envelope::Payload Payload;
  int64_t SchemaVersion = kSchemaVersion;
  base::WallTime Timestamp;  // written in UTC with the fraction of the second and "Z"
  envelope::Type Type;
};

// Every key is left out when absent or an empty list.
struct AgentHeartbeatPayload {
  std::vector<std::string> Capabilities;
  std::vector<std::string> ConfiguredRouterIds;
  std::optional<std::string> Hostname;
  std::optional<std::string> Version;
  std::vector<std::string> WebUiAvailableAddresses;
  std::optional<std::string> WebUiBind;
};

struct JobStatusPayload {
  std::string JobId;
  envelope::Status Status;
};

// Lists and the map are left out when empty, error when absent.
struct JobResultPayload {
  std::vector<std::string> ChangedObjects;
  std::optional<std::string> Error;
  std::string JobId;
  std::vector<std::string> Logs;
  JobResultPayloadStatus Status;
  envelope::ValidationResults ValidationResults;
  std::vector<std::string> Warnings;
};

// JSON values with the keys in wire order and the omission rules applied.
nlohmann::ordered_json ToJSON(const AgentEventEnvelope& e);
nlohmann::ordered_json ToJSON(const AgentHeartbeatPayload& p);
nlohmann::ordered_json ToJSON(const JobStatusPayload& p);
nlohmann::ordered_json ToJSON(const JobResultPayload& p);

// Compact JSON text; invalid UTF-8 in any string is replaced by U+FFFD.
std::string Dump(const nlohmann::ordered_json& v);

}  // namespace nimbrook::envelope
