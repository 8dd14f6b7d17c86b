#include "internal/schemas/envelope/envelope.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbrook::envelope {
namespace {

using namespace std::chrono_literals;

base::WallTime at(int64_t seconds, int64_t nanos) {
  return base::WallTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(EnvelopeTest, GoldenKeyOrderAndTimestamp) {
  struct Case {
    const char* name;
    base::WallTime ts;
    const char* want;
  };
  // 1767225600 = 2026-01-01T00:00:00Z.
  const Case cases[] = {
      {"fraction", at(1767225600, 120000000),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00.12Z","type":"agent.state"})"},
      {"nanoseconds", at(1767225600, 7),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00.000000007Z","type":"agent.state"})"},
      {"whole second", at(1767225600, 0),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00Z","type":"agent.state"})"},
  };
  for (const auto& c : cases) {
    AgentEventEnvelope e;
    e.AgentId = "a1";
    e.Payload = nlohmann::json{{"z", {true}}, {"b", 1}};
    e.Timestamp = c.ts;
    e.Type = kTypeAgentState;
    EXPECT_EQ(Dump(ToJSON(e)), c.want) << c.name;
  }
}

TEST(EnvelopeTest, NullPayloadStaysNull) {
  AgentEventEnvelope e;
  e.AgentId = "a";
  e.Timestamp = at(0, 0);
  e.Type = kTypeJobStatus;
  EXPECT_EQ(Dump(ToJSON(e)), R"({"agent_id":"a","payload":null,"schema_version":1,)"
                             R"("timestamp":"1970-01-01T00:00:00Z","type":"job.status"})");
}

TEST(EnvelopeTest, HeartbeatOmission) {
  AgentHeartbeatPayload empty;
  EXPECT_EQ(Dump(ToJSON(empty)), "{}");

  AgentHeartbeatPayload onlyHost;
  onlyHost.Hostname = "h1";
  EXPECT_EQ(Dump(ToJSON(onlyHost)), R"({"hostname":"h1"})");

  AgentHeartbeatPayload full;
  full.Capabilities = {"deploy", "collect_state"};
  full.ConfiguredRouterIds = {"r1"};
  full.Hostname = "h";
  full.Version = "1.2.3";
  full.WebUiAvailableAddresses = {"10.0.0.1"};
  full.WebUiBind = "0.0.0.0:8080";
  EXPECT_EQ(Dump(ToJSON(full)),
            R"({"capabilities":["deploy","collect_state"],"configured_router_ids":["r1"],)"
            R"("hostname":"h","version":"1.2.3","web_ui_available_addresses":["10.0.0.1"],)"
            R"("web_ui_bind":"0.0.0.0:8080"})");
}

TEST(EnvelopeTest, JobPayloads) {
  EXPECT_EQ(Dump(ToJSON(JobStatusPayload{"j1", "deploying"})),
            R"({"job_id":"j1","status":"deploying"})");

  JobResultPayload bare;
  bare.JobId = "j1";
  bare.Status = "success";
  EXPECT_EQ(Dump(ToJSON(bare)), R"({"job_id":"j1","status":"success"})");

  JobResultPayload noStatus;
  noStatus.JobId = "j2";
  EXPECT_EQ(Dump(ToJSON(noStatus)), R"({"job_id":"j2","status":""})");

  JobResultPayload full;
  full.ChangedObjects = {"c"};
  full.Error = "boom";
  full.JobId = "j3";
  full.Logs = {"l1", "l2"};
  full.Status = "failed";
  full.ValidationResults = {{"zeta", 1}, {"alpha", {{"y", 2}, {"x", 1}}}};
  full.Warnings = {"w"};
  EXPECT_EQ(Dump(ToJSON(full)),
            R"({"changed_objects":["c"],"error":"boom","job_id":"j3","logs":["l1","l2"],)"
            R"("status":"failed","validation_results":{"alpha":{"x":1,"y":2},"zeta":1},)"
            R"("warnings":["w"]})");
}

TEST(EnvelopeTest, InvalidUTF8IsReplaced) {
  JobResultPayload p;
  p.JobId = "j";
  p.Logs = {std::string("cut \xE2\x82", 6)};
  p.Status = "failed";
  EXPECT_EQ(Dump(ToJSON(p)),
            "{\"job_id\":\"j\",\"logs\":[\"cut \xEF\xBF\xBD\"],\"status\":\"failed\"}");
}

}  // namespace
}  // namespace nimbrook::envelope
