// The agent binary end to end with an "frr" router on the FRR rig (frr_rig.h): outside demo
// mode, against the fake core binary, whose scenario points the router at the rig's sshd on
// 127.0.0.1 and queues a deploy job and a prefix query. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/drivers/dial_gate.h"
#include "internal/drivers/frr/driver.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/subprocess.h"
#include "tests/integration/frr_rig.h"

namespace nimbrook {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(FRRAgentEndToEndTest, StateDeployAndPrefixQuery) {
  if (auto why = frrrig::Rig::Missing(); !why.empty()) GTEST_SKIP() << why;
  frrrig::Rig rig;
  ASSERT_EQ(rig.Start(), "") << rig.logs();
  {
    // The session is up before the agent's first collection.
    frr::Driver d;
    ASSERT_TRUE(d.Connect(
        base::Context::Background(), {.Host = "127.0.0.1", .Port = rig.port(), .Platform = "frr"},
        {.Username = "root", .SSHKeyFile = rig.keyFile(), .SSHKnownHosts = rig.knownHosts()}));
    ASSERT_TRUE(frrrig::AwaitEstablished(d)) << rig.logs();
  }
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  Json scenario = {
      {"routers",
       {{{"id", "r1"},
         {"name", "r1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", rig.port()},
         {"platform", "frr"},
         {"transport", "ssh"}}}},
      {"artifacts",
       {{"art-1",
         {{"id", "art-1"},
          {"router_id", "r1"},
          {"platform", "frr"},
          {"renderer_version", "1"},
          {"schema_version", 1},
          {"policy_version", "1"},
          {"config_text",
           "ip prefix-list PL-E2E seq 5 permit 10.99.0.0/16\nroute-map RM-E2E permit 10\n"
           " match ip address prefix-list PL-E2E\nexit\n"},
          {"requires_commit", true},
          {"can_rollback", true},
          {"content_hash", "h"},
          {"secrets", Json::object()}}}}},
      {"jobs",
       {{{"job_id", "deploy-1"},
         {"router_id", "r1"},
         {"operation", "deploy"},
         {"artifact_id", "art-1"},
         {"payload", Json::object()}},
        {{"job_id", "query-1"},
         {"router_id", "r1"},
         {"operation", "prefix_query"},
         {"artifact_id", ""},
         {"payload", {{"peer_ip", "198.51.100.2"}}}}}}};
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: r1\n    username: root\n"
                                    << "    ssh_key_file: " << rig.keyFile() << "\n";
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "frr-agent"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  std::ofstream(dir + "/config.yaml")
      << "core_url: " << url << "\nca_file: " << dir << "/core/ca.pem\n"
      << "agent_id: frr-agent\nagent_token: t0\nauth_file: " << dir << "/auth.yaml\n"
      << "ssh_known_hosts_file: " << rig.knownHosts() << "\ndemo_mode: false\n"
      << "poll_interval_seconds: 1\n";
  testutil::Subprocess agent({"-config", dir + "/config.yaml"}, NB_AGENT_BINARY);
  ASSERT_TRUE(agent.started());

  std::optional<Json> state;
  std::map<std::string, Json> results;
  const auto deadline = Clock::now() + 120s;
  while ((!state || results.size() < 2) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      const std::string type = ev.value("type", "");
      if (type == "agent.state" && !state) state = ev["payload"];
      if (type == "job.result") results[ev["payload"].value("job_id", "")] = ev["payload"];
    }
  }
  ::kill(agent.pid(), SIGTERM);
  agent.finish(Clock::now() + 10s);
  ::kill(core.pid(), SIGTERM);
  core.finish(Clock::now() + 10s);

  ASSERT_TRUE(state) << agent.out() << "\n" << core.out();
  EXPECT_EQ(state->value("platform", ""), "frr") << state->dump();
  EXPECT_FALSE(state->contains("unreachable")) << state->dump();
  bool established = false;
  for (const auto& n : (*state)["bgp_neighbors"]) {
    established = established || (n.value("PeerIP", "") == "198.51.100.2" &&
                                  n.value("State", "") == "Established");
  }
  EXPECT_TRUE(established) << state->dump();
  ASSERT_TRUE(state->contains("observed_config")) << state->dump();
  EXPECT_EQ((*state)["observed_config"].size(), 16u) << state->dump();

  ASSERT_TRUE(results.contains("deploy-1")) << agent.out();
  EXPECT_EQ(results["deploy-1"].value("status", ""), "success") << results["deploy-1"].dump();
  EXPECT_NE(rig.savedConfig().find("route-map RM-E2E permit 10"), std::string::npos);
  ASSERT_TRUE(results.contains("query-1")) << agent.out();
  EXPECT_EQ(results["query-1"].value("status", ""), "success") << results["query-1"].dump();
  EXPECT_NE(results["query-1"].dump().find("203.0.113.0/24"), std::string::npos)
      << results["query-1"].dump();
}

}  // namespace
}  // namespace nimbrook
