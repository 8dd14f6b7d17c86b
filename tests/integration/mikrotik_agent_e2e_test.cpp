// The agent binary outside demo mode against nimbrook-fakecore and two RouterOS fakes: one
// plain, one TLS on 8729 whose self-signed certificate is pinned through router_ca_file. State
// collection, a deploy whose secret reaches the router but never the core or the log, a deploy
// that fails validation on a stale session and cannot be fully rolled back, and the queries.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kSecret = "Zq7s3cr3tValue";
constexpr const char* kSecretRef = "bgp.neighbor_password:01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kRouterPassword = "RouterPw-Xy9";

// Synthetic router state, written from RouterOS's own attribute names.
Json seedPlain() {
  return Json::parse(R"J({
    "/system/resource": [{"version": "7.14.2 (stable)", "board-name": "CHR", "cpu-load": "1"}],
    "/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}],
    "/routing/bgp/connection": [{"name": "nbrk-p1", "remote.address": "127.0.0.2",
                                 "remote.as": "65001", "comment": "nimbrook", "templates": "t1"}],
    "/routing/bgp/template": [{"name": "t1"}],
    "/routing/bgp/session": [{"name": "nbrk-p1-1", "remote.address": "127.0.0.2",
                              "remote.as": "65001", "established": "true", "uptime": "5m",
                              "remote.hold-time": "3m"}],
    "/routing/route": [{"dst-address": "10.1.0.0/24", "bgp.session": "nbrk-p1-1", "contribution": "active"},
                       {"dst-address": "10.2.0.0/24", "bgp.session": "nbrk-p1-1", "contribution": "active"}],
    "/routing/bgp/advertisements": [{"peer": "nbrk-p1-1", "dst": "10.9.0.0/16"}],
    "/interface": [{"name": "ether1", "type": "ether", "running": "true", "mtu": "1500"}],
    "/ip/address": [{"interface": "ether1", "address": "10.0.0.1/24"}],
    "/routing/filter/rule": [{"chain": "nbrk-in", "rule": "if (dst in 10.0.0.0/8) { accept }",
                              "comment": "nimbrook"}],
    "/ip/firewall/filter": [{"chain": "forward", "jump-target": "nbrk-fw",
                             "in-interface": "ether1", "comment": "nbrk:edge"}]
  })J");
}

Json seedStale() {
  return Json::parse(R"J({
    "/system/resource": [{"version": "7.15", "board-name": "RB5009"}],
    "/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}],
    "/routing/bgp/connection": [{"name": "nbrk-old", "remote.address": "127.0.0.3",
                                 "comment": "nimbrook"}],
    "/routing/bgp/session": [{"name": "nbrk-old-1", "remote.address": "127.0.0.3",
                              "remote.as": "65003", "established": "false",
                              "last-started": "2025-12-01 00:00:00"}],
    "/routing/filter/rule": [{"chain": "nbrk-in", "rule": "accept", "comment": "nimbrook"}]
  })J");
}

std::vector<Json> logged(const std::string& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

int portOf(testutil::Subprocess& p) {
  if (!p.readUntil("\n", Clock::now() + 20s)) return 0;
  return std::atoi(p.out().c_str() + p.out().find(' ') + 1);
}

TEST(MikrotikAgentEndToEnd, CollectDeployRollbackAndQueries) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/plain.json") << seedPlain().dump();
  std::ofstream(dir + "/stale.json") << seedStale().dump();
  auto made =
      testutil::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/tls-key.pem",
                            "-out", dir + "/tls.pem", "-subj", "/CN=mikrotik", "-days", "1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  testutil::Subprocess plain(
      {"--password", kRouterPassword, "--seed", dir + "/plain.json", "--log", dir + "/plain.log"},
      NB_ROS_FAKE_BIN);
  testutil::Subprocess tls({"--port", "8729", "--login", "challenge", "--password", kRouterPassword,
                            "--cert", dir + "/tls.pem", "--key", dir + "/tls-key.pem", "--seed",
                            dir + "/stale.json", "--log", dir + "/tls.log"},
                           NB_ROS_FAKE_BIN);
  const int plainPort = portOf(plain);
  ASSERT_GT(plainPort, 0) << plain.err();
  ASSERT_EQ(portOf(tls), 8729) << tls.err();

  auto router = [](const char* id, int port) {
    return Json{{"id", id},
                {"name", id},
                {"management_ip", "127.0.0.1"},
                {"management_port", port},
                {"platform", "mikrotik"},
                {"transport", "api"}};
  };
  auto artifact = [](const char* id, const char* routerID, std::string text, Json secrets) {
    Json a = {{"id", id},
              {"router_id", routerID},
              {"platform", "mikrotik"},
              {"config_text", text},
              {"requires_commit", true},
              {"can_rollback", true}};
    if (!secrets.empty()) a["secrets"] = secrets;
    return a;
  };
  auto job = [](const char* id, const char* routerID, const char* op, const char* artifactID,
                Json payload) {
    return Json{{"job_id", id},
                {"router_id", routerID},
                {"operation", op},
                {"artifact_id", artifactID},
                {"payload", payload}};
  };
  Json scenario = {
      {"routers", {router("mt1", plainPort), router("mt2", 8729)}},
      {"artifacts",
       {{"a-secret",
         artifact("a-secret", "mt1",
                  std::string("/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.2 "
                              "remote.as=65001 tcp-md5-key={{nbrk-secret:") +
                      kSecretRef + "}}\n/routing filter rule add chain=nbrk-in rule=accept\n",
                  {{kSecretRef, kSecret}})},
        {"a-stale",
         artifact("a-stale", "mt2", "/routing filter rule add chain=nbrk-in rule=accept\n",
                  Json::object())}}},
      {"jobs",
       {job("j-secret", "mt1", "deploy", "a-secret", Json::object()),
        job("j-stale", "mt2", "deploy", "a-stale", Json::object()),
        job("j-health", "mt1", "health_check", "", Json::object()),
        job("j-prefix", "mt1", "prefix_query", "", {{"peer_ip", "127.0.0.2"}}),
        job("j-detail", "mt1", "neighbor_detail", "", {{"peer_ip", "127.0.0.2"}}),
        job("j-reset", "mt1", "reset_session", "", {{"peer_ip", "127.0.0.2"}, {"mode", "soft"}}),
        job("j-pull", "mt1", "pull_config", "", Json::object())}},
  };
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  std::ofstream(dir + "/auth.yaml")
      << "routers:\n"
         "  - router_id: mt1\n    username: admin\n    password: "
      << kRouterPassword
      << "\n    ssh_key_file: \"\"\n    api_token: \"\"\n"
         "  - router_id: mt2\n    username: admin\n    password: "
      << kRouterPassword << "\n    ssh_key_file: \"\"\n    api_token: \"\"\n";
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-e2e\n"
                                         "agent_token: token-e2e\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\nrouter_ca_file: "
                                      << dir << "/tls.pem\n";
  testutil::Subprocess agent({"-config", dir + "/config.yaml"}, NB_AGENT_BINARY);
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results;
  std::map<std::string, Json> states;
  auto deadline = Clock::now() + 120s;
  while ((results.size() < 7 || states.size() < 2) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      Json payload = ev.contains("payload") ? Json(ev["payload"]) : Json();
      if (ev.value("type", "") == "job.result") results[payload.value("job_id", "")] = payload;
      if (ev.value("type", "") == "agent.state") {
        states.try_emplace(payload.value("router_id", ""), payload);
      }
    }
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ::kill(plain.pid(), SIGTERM);
  ::kill(tls.pid(), SIGTERM);
  ASSERT_TRUE(plain.finish(Clock::now() + 10s));
  ASSERT_TRUE(tls.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 7u) << core.out() << "\n" << agent.out();
  ASSERT_EQ(states.size(), 2u) << core.out();

  // State of the plain router: facts, neighbour with counters, interfaces, observed keys.
  const Json& s1 = states["mt1"];
  EXPECT_EQ(s1["platform"], "mikrotik") << s1.dump();
  EXPECT_EQ(s1["router_facts"]["ros_version"], "7.14.2 (stable)") << s1.dump();
  ASSERT_EQ(s1["bgp_neighbors"].size(), 1u) << s1.dump();
  EXPECT_EQ(s1["bgp_neighbors"][0]["PeerIP"], "127.0.0.2");
  EXPECT_EQ(s1["bgp_neighbors"][0]["State"], "Established");
  EXPECT_EQ(s1["bgp_neighbors"][0]["ReceivedPrefixes"], 2);
  EXPECT_EQ(s1["bgp_neighbors"][0]["AdvertisedPrefixes"], 1);
  EXPECT_EQ(s1["interfaces"][0]["ipv4"], Json::array({"10.0.0.1/24"})) << s1.dump();
  EXPECT_EQ(s1["observed_config"]["firewall"]["bindings"][0]["policy"], "nbrk-fw") << s1.dump();
  EXPECT_EQ(s1["observed_config"]["bgp_groups"]["t1"], Json::array({"127.0.0.2"}));
  // The TLS router was reached through the pinned certificate.
  EXPECT_EQ(states["mt2"]["platform"], "mikrotik");
  EXPECT_EQ(states["mt2"]["router_facts"]["board_name"], "RB5009") << states["mt2"].dump();

  // The deploy with a secret: success, the scheduler created then removed, the secret only on
  // the router.
  const Json& secret = results["j-secret"];
  EXPECT_EQ(secret.value("status", ""), "success") << secret.dump();
  std::vector<std::string> schedulerOps;
  bool secretReached = false;
  for (const auto& line : logged(dir + "/plain.log")) {
    const std::string w = line.value("word", "");
    if (w == "/system/scheduler/add" || w == "/system/scheduler/remove") schedulerOps.push_back(w);
    if (line.dump().find(kSecret) != std::string::npos) secretReached = true;
  }
  EXPECT_EQ(schedulerOps,
            (std::vector<std::string>{"/system/scheduler/add", "/system/scheduler/remove"}));
  EXPECT_TRUE(secretReached);

  // The stale-session deploy: validation fails, the rollback restores the rules but not the
  // removed BGP connection, so it reports rolled_back false and says what was lost.
  const Json& stale = results["j-stale"];
  EXPECT_EQ(stale.value("status", ""), "failed") << stale.dump();
  EXPECT_EQ(stale["validation_results"]["rolled_back"], false) << stale.dump();
  EXPECT_NE(stale.dump().find("MT_LOCKOUT_REQUIRES_REBOOT"), std::string::npos) << stale.dump();
  EXPECT_NE(stale.dump().find("1 owned object(s) removed by the deploy"), std::string::npos)
      << stale.dump();
  EXPECT_NE(stale.dump().find("were not restored"), std::string::npos) << stale.dump();

  EXPECT_EQ(results["j-health"].value("status", ""), "success") << results["j-health"].dump();
  EXPECT_EQ(results["j-prefix"]["validation_results"]["count"], 2) << results["j-prefix"].dump();
  EXPECT_EQ(results["j-detail"].value("status", ""), "success") << results["j-detail"].dump();
  EXPECT_NE(results["j-detail"].dump().find("Established"), std::string::npos);
  EXPECT_EQ(results["j-reset"].value("status", ""), "success") << results["j-reset"].dump();
  EXPECT_EQ(results["j-pull"].value("status", ""), "success") << results["j-pull"].dump();

  for (const std::string& text : {std::string(kSecret), std::string(kRouterPassword)}) {
    EXPECT_EQ(core.out().find(text), std::string::npos) << text;
    EXPECT_EQ(agent.out().find(text), std::string::npos) << text;
    EXPECT_EQ(agent.err().find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace nimbrook
