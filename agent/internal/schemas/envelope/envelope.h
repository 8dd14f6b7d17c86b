#pragma once

// The events the agent posts to the core: their types and schema version. Bodies are written
// by Writer (writer.h) straight from the agent's records, keys in ascending byte order at every
// level.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace nimbrook::envelope {

inline constexpr const char* kTypeAgentHeartbeat = "agent.heartbeat";
inline constexpr const char* kTypeAgentState = "agent.state";
inline constexpr const char* kTypeJobStatus = "job.status";
inline constexpr const char* kTypeJobResult = "job.result";

inline constexpr int64_t kSchemaVersion = 1;

// Compact JSON text of a tree; invalid UTF-8 in any string is replaced by U+FFFD.
std::string Dump(const nlohmann::ordered_json& v);

}  // namespace nimbrook::envelope
