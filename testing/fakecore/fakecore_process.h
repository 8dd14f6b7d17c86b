#pragma once

// For end-to-end runs of the nimbrook-fakecore binary started as a testutil::Subprocess.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/testutil/subprocess.h"

namespace nimbrook::fakecore {

// The URL the binary prints once it listens; empty when it did not come up.
inline std::string ReadBinaryURL(testutil::Subprocess& core) {
  using std::chrono::steady_clock;
  if (!core.started() || !core.readUntil("url=", steady_clock::now() + std::chrono::seconds(20))) {
    return "";
  }
  core.readUntil("\n", steady_clock::now() + std::chrono::seconds(5));
  std::string url;
  for (const auto& l : testutil::SplitLines(core.out())) {
    if (l.starts_with("url=")) url = l.substr(4);
  }
  return url;
}

// The binary's arguments for a scenario (written to <dir>/scenario.json), with its state in
// <dir>/core; an agent token the core takes when one is given.
template <class Json>
std::vector<std::string> ScenarioArgs(const std::string& dir, const Json& scenario,
                                      const std::string& agentID,
                                      const std::string& agentToken = "") {
  std::ofstream(dir + "/scenario.json") << scenario.dump();
  std::vector<std::string> args = {"--state-dir=" + dir + "/core", "--agent-id=" + agentID,
                                   "--scenario=" + dir + "/scenario.json"};
  if (!agentToken.empty()) args.push_back("--agent-token=" + agentToken);
  return args;
}

// A scenario that assigns these routers (id, name), Junos at 127.0.0.1 on port 0.
inline nlohmann::json LoopbackJunosRouters(
    const std::vector<std::pair<std::string, std::string>>& routers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, name] : routers) {
    list.push_back({{"id", id},
                    {"name", name},
                    {"management_ip", "127.0.0.1"},
                    {"management_port", 0},
                    {"platform", "junos"},
                    {"transport", ""}});
  }
  return {{"routers", list}};
}

// Writes <dir>/config.yaml for an agent run against the binary at url, with <dir>/auth.yaml
// and <dir>/known_hosts; `extra` is YAML lines appended as they stand.
inline std::string WriteAgentConfig(const std::string& dir, const std::string& url,
                                    const std::string& extra = "") {
  const std::string path = dir + "/config.yaml";
  std::ofstream(path)
      << "core_url: " << url << "\nca_file: " << dir << "/core/ca.pem\n"
      << "agent_id: agent-e2e\nagent_token: e2e-token\n"
      << "auth_file: " << dir << "/auth.yaml\n"
      << "ssh_known_hosts_file: " << dir << "/known_hosts\n"
      << extra << "demo_mode: false\npoll_interval_seconds: 1\nweb_ui_remote_tunnel: false\n";
  return path;
}

// The agent's environment: the version check goes to a closed loopback port, not the internet.
inline std::vector<std::string> NoInternetEnv() {
  return {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
          "no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"};
}

// The requests the binary lists on its way out (--list-requests).
struct Served {
  std::string method, path;
  bool clientCert;
};
inline std::vector<Served> ServedRequests(const std::string& coreOut) {
  std::vector<Served> out;
  for (const auto& l : testutil::SplitLines(coreOut)) {
    auto rec = nlohmann::json::parse(l, nullptr, false);
    if (!rec.is_object() || rec.value("msg", "") != "request served") continue;
    out.push_back(
        {rec.value("method", ""), rec.value("path", ""), rec.value("client_cert", false)});
  }
  return out;
}

// The events the binary logged ("event received"), in order: each record's type and payload.
inline std::vector<nlohmann::json> ReceivedEvents(const std::string& coreOut) {
  std::vector<nlohmann::json> out;
  for (const auto& l : testutil::SplitLines(coreOut)) {
    auto rec = nlohmann::json::parse(l, nullptr, false);
    if (rec.is_object() && rec.value("msg", "") == "event received") out.push_back(rec);
  }
  return out;
}

// What the binary has received from an agent: job results by job id, and the last
// "agent.state" payload of one router.
struct Received {
  std::map<std::string, nlohmann::json> results;
  std::optional<nlohmann::json> state;
};

// Reads the binary's output until `jobs` job results and a state of routerID have arrived, or
// the deadline passes; what arrived by then.
inline Received AwaitResultsAndState(testutil::Subprocess& core, size_t jobs,
                                     const std::string& routerID,
                                     std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  Received got;
  while ((got.results.size() < jobs || !got.state) && steady_clock::now() < deadline) {
    core.readUntil("\x01",
                   std::min(deadline, steady_clock::now() + std::chrono::milliseconds(500)));
    for (const auto& ev : ReceivedEvents(core.out())) {
      nlohmann::json payload =
          ev.contains("payload") ? nlohmann::json(ev["payload"]) : nlohmann::json();
      if (ev.value("type", "") == "job.result") got.results[payload.value("job_id", "")] = payload;
      if (ev.value("type", "") == "agent.state" && payload.value("router_id", "") == routerID) {
        got.state = payload;
      }
    }
  }
  return got;
}

}  // namespace nimbrook::fakecore
