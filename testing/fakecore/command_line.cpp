#include "testing/fakecore/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrook::fakecore {

namespace {

using nlohmann::json;

// 127.0.0.0/8 or ::1: the fake core never listens beyond the machine.
bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<bool> boolValue(std::string_view flag, std::string_view value, bool hasValue) {
  if (!hasValue || value == "true") return true;
  if (value == "false") return false;
  return base::Failf("--{}: {} is not true or false", flag, base::Quote(value));
}

}  // namespace

base::Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine f;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (!a.starts_with('-')) return base::Failf("unexpected argument {}", base::Quote(a));
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    const size_t eq = a.find('=');
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view key = a.substr(0, eq);
    const std::string_view value = hasValue ? a.substr(eq + 1) : std::string_view();
    if (key == "h" || key == "help") {
      f.help = true;
    } else if (key == "listen") {
      if (!isLoopback(std::string(value))) {
        return base::Failf("--listen: {} is not a loopback address (127.0.0.0/8 or ::1)",
                           base::Quote(value));
      }
      f.listen = value;
    } else if (key == "state-dir") {
      if (value.empty()) return base::Failf("--state-dir: needs a directory");
      f.state_dir = value;
    } else if (key == "routers") {
      int n = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0 ||
          n > kMaxRouters) {
        return base::Failf("--routers: {} is not a whole number from 0 to {}", base::Quote(value),
                           kMaxRouters);
      }
      f.routers = n;
    } else if (key == "agent-id") {
      if (value.empty()) return base::Failf("--agent-id: needs an id");
      f.agent_id = value;
    } else if (key == "scenario") {
      if (value.empty()) return base::Failf("--scenario: needs a file");
      f.scenario = value;
    } else if (key == "agent-token") {
      f.agent_token = value;
    } else if (key == "require-client-cert" || key == "request-client-cert" ||
               key == "list-requests" || key == "demo-jobs" || key == "brief-events") {
      auto b = boolValue(key, value, hasValue);
      if (!b) return base::Fail(b.error());
      bool& dst = key == "require-client-cert"   ? f.require_client_cert
                  : key == "request-client-cert" ? f.request_client_cert
                  : key == "list-requests"       ? f.list_requests
                  : key == "brief-events"        ? f.brief_events
                                                 : f.demo_jobs;
      dst = *b;
    } else {
      return base::Failf("unknown flag {}", base::Quote(arg));
    }
  }
  return f;
}

std::string Usage() {
  return "Usage: nimbrook-fakecore [flags]\n\n"
         "  --listen=HOST          loopback address to listen on, 127.0.0.0/8 or ::1 (port "
         "chosen by the system; default 127.0.0.1)\n"
         "  --state-dir=DIR        where ca.pem is written (default: a temporary directory)\n"
         "  --routers=N            number of demo routers assigned, 0 to 254 (default 3)\n"
         "  --agent-id=ID          the agent id the core knows (default demo-agent)\n"
         "  --agent-token=TOKEN    bearer token demanded (default: none demanded)\n"
         "  --require-client-cert  demand a client certificate from the fake CA\n"
         "  --request-client-cert  ask for one, and serve requests without it too\n"
         "  --list-requests        on the way out, log every request served\n"
         "  --brief-events         log each event's lists of more than 8 elements and texts of "
         "more than 256 bytes as their sizes, with the body's size (full-table answers)\n"
         "  --demo-jobs            queue a deploy, a health check and a prefix query on the demo "
         "routers\n"
         "  --scenario=FILE        JSON {\"routers\": [...], \"artifacts\": {id: {...}}, "
         "\"jobs\": [...], \"web_ui_policy\": {...}, \"jwks\": {...}, \"tunnel_jwks\": {...}, "
         "\"refresh_answer\": {...}, \"csr_ca_bundle\": \"PEM\", \"stall_events\": {\"type\": "
         "T, \"count\": N}}: routers replace the demo ones; jobs are queued at start; the token "
         "refresh and CSR answers are as given; the first N event posts of type T (all without "
         "a count) are logged and never answered, a core that hangs after reading them\n";
}

base::Status LoadScenario(const std::string& path, FakeCore& core,
                          std::vector<nlohmann::json>& routers) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return base::Failf("{}: not a JSON object", path);
  if (doc.contains("routers")) {
    if (!doc["routers"].is_array()) return base::Failf("\"routers\" is not a list");
    routers.assign(doc["routers"].begin(), doc["routers"].end());
  }
  if (doc.contains("artifacts")) {
    if (!doc["artifacts"].is_object()) return base::Failf("\"artifacts\" is not an object");
    for (const auto& [id, a] : doc["artifacts"].items()) core.PutArtifact(id, a);
  }
  if (doc.contains("jobs")) {
    if (!doc["jobs"].is_array()) return base::Failf("\"jobs\" is not a list");
    for (const auto& j : doc["jobs"]) core.EnqueueJob(j);
  }
  if (doc.contains("web_ui_policy")) {
    if (!doc["web_ui_policy"].is_object()) return base::Failf("\"web_ui_policy\" is not an object");
    core.SetWebUIPolicy(doc["web_ui_policy"]);
  }
  if (doc.contains("jwks")) {
    if (!doc["jwks"].is_object()) return base::Failf("\"jwks\" is not an object");
    core.SetJWKS(doc["jwks"].dump());
  }
  if (doc.contains("tunnel_jwks")) {
    if (!doc["tunnel_jwks"].is_object()) return base::Failf("\"tunnel_jwks\" is not an object");
    core.SetTunnelJWKS(doc["tunnel_jwks"].dump());
  }
  if (doc.contains("refresh_answer")) {
    if (!doc["refresh_answer"].is_object()) {
      return base::Failf("\"refresh_answer\" is not an object");
    }
    core.SetRefreshAnswer(doc["refresh_answer"]);
  }
  if (doc.contains("stall_events")) {
    const auto& st = doc["stall_events"];
    if (!st.is_object() || !st.contains("type") || !st["type"].is_string() ||
        (st.contains("count") && !st["count"].is_number_unsigned())) {
      return base::Failf(
          "\"stall_events\" is not an object {{\"type\": text, \"count\": whole number}}");
    }
    core.StallEvents(st["type"].get<std::string>(), st.value("count", SIZE_MAX));
  }
  if (doc.contains("csr_ca_bundle")) {
    if (!doc["csr_ca_bundle"].is_string()) return base::Failf("\"csr_ca_bundle\" is not a text");
    core.SetCSRCABundle(doc["csr_ca_bundle"].get<std::string>());
  }
  return base::Ok();
}

void QueueDemoJobs(FakeCore& core, int routers) {
  if (routers <= 0) return;
  const std::string first = "demo-router-1";
  const std::string second = routers >= 2 ? "demo-router-2" : first;
  // The secret reaches the router only inside the configuration; job logs show the
  // placeholder.
  const std::string ref = "bgp_neighbor.auth_key:5d0c3a52-7b1e-4f0a-9c6d-2a8e1f4b7c93";
  core.PutArtifact("demo-artifact-1",
                   {{"id", "demo-artifact-1"},
                    {"router_id", first},
                    {"platform", "demo"},
                    {"renderer_version", "demo"},
                    {"schema_version", 1},
                    {"policy_version", "demo-1"},
                    {"config_text",
                     "set policy-options prefix-list nbrk-demo-customers 203.0.113.0/24\n"
                     "set protocols bgp group nbrk-demo neighbor 198.51.100.1 peer-as 64512\n"
                     "set protocols bgp group nbrk-demo neighbor 198.51.100.1 authentication-key "
                     "{{nbrk-secret:" +
                         ref + "}}\n"},
                    {"requires_commit", true},
                    {"can_rollback", true},
                    {"secrets", {{ref, "demo-bgp-secret"}}}});
  core.EnqueueJob({{"job_id", "demo-job-deploy"},
                   {"artifact_id", "demo-artifact-1"},
                   {"router_id", first},
                   {"operation", "deploy"},
                   {"payload", json::object()}});
  core.EnqueueJob({{"job_id", "demo-job-health"},
                   {"router_id", second},
                   {"operation", "health_check"},
                   {"payload", json::object()}});
  core.EnqueueJob({{"job_id", "demo-job-prefixes"},
                   {"router_id", second},
                   {"operation", "prefix_query"},
                   {"payload", {{"peer_ip", "198.51.100.1"}}}});
}

}  // namespace nimbrook::fakecore
