// The agent binary end to end with an "frr" router on the FRR rig (frr_rig.h): outside demo
// mode, against the fake core binary, whose scenario points the router at the rig's sshd on
// 127.0.0.1 and queues a deploy job and a prefix query. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/drivers/dial_gate.h"
#include "internal/drivers/frr/driver.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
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
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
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

// An edge router as operators run it: vty passwords under `service password-encryption`, an
// unmanaged customer prefix list of `entries` entries (an IRR-built filter) used by an unmanaged
// route map, beside managed prefix, community and AS-path lists and managed route maps (with
// on-match and call) bound to the peer.
std::string edgeRouter(int entries) {
  std::string text =
      "service password-encryption\npassword nb-vty-1\nenable password nb-enable-1\n";
  for (int i = 0; i < entries; ++i) {
    text += fmt::format("ip prefix-list CUST-IRR seq {} permit 100.{}.{}.0/24\n", (i + 1) * 5,
                        64 + i / 256, i % 256);
  }
  return text +
         "ip prefix-list PL-IN seq 5 permit 203.0.113.0/24\n"
         "ip prefix-list PL-IN seq 10 deny any\n"
         "ip prefix-list PL-OUT seq 5 permit 10.99.0.0/16\n"
         "bgp community-list standard CL-TAG seq 5 permit 65001:100\n"
         "bgp as-path access-list AS-PEER seq 5 permit ^65002$\n"
         "route-map CUST-SUB permit 10\n set metric 10\nexit\n"
         "route-map CUST-FILTER permit 10\n match ip address prefix-list CUST-IRR\nexit\n"
         "route-map RM-IN permit 10\n match ip address prefix-list PL-IN\n match as-path "
         "AS-PEER\n set local-preference 200\n on-match next\nexit\n"
         "route-map RM-IN permit 20\n match community CL-TAG\n call CUST-SUB\nexit\n"
         "route-map RM-IN permit 30\nexit\n"
         "route-map RM-OUT permit 10\n match ip address prefix-list PL-OUT\nexit\n"
         "router bgp 65001\n address-family ipv4 unicast\n  neighbor 198.51.100.2 route-map "
         "RM-IN in\n  neighbor 198.51.100.2 route-map RM-OUT out\n exit-address-family\nexit\n";
}

// New managed policy; `tail` follows it.
std::string newPolicy(const std::string& community, const std::string& tail) {
  return "ip prefix-list PL-IN seq 5 permit 203.0.113.0/24\n"
         "ip prefix-list PL-OUT seq 5 permit 10.98.0.0/16\n"
         "bgp community-list standard CL-TAG seq 5 permit " +
         community +
         "\n"
         "route-map RM-IN permit 10\n match ip address prefix-list PL-IN\n set local-preference "
         "300\nexit\n"
         "route-map RM-OUT permit 10\n match ip address prefix-list PL-OUT\nexit\n"
         "router bgp 65001\n address-family ipv4 unicast\n  neighbor 198.51.100.2 route-map "
         "RM-IN in\n  neighbor 198.51.100.2 route-map RM-OUT out\n exit-address-family\nexit\n" +
         tail;
}

// A deploy FRR refuses in part, and a deploy whose commit FRR refuses once, on the edge router,
// through the agent binary: the first ends restored, the second rolled back and saved, and the
// router runs (and has saved) what it ran before, the customer list untouched. The list has
// 2,500 entries; NB_FRR_E2E_ENTRIES sets another size (4000 by hand).
TEST(FRRAgentEndToEndTest, RefusedDeployAndRollbackOnAnEdgeRouter) {
  if (auto why = frrrig::Rig::Missing(); !why.empty()) GTEST_SKIP() << why;
  const char* env = getenv("NB_FRR_E2E_ENTRIES");
  const int entries = env != nullptr && atoi(env) > 0 ? atoi(env) : 2500;
  frrrig::Rig rig;
  ASSERT_EQ(rig.Start(), "") << rig.logs();
  auto t0 = Clock::now();
  ASSERT_EQ(rig.Provision(edgeRouter(entries)), "") << rig.logs();
  std::cerr << "provisioned " << entries << " entries in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()
            << " s\n";
  {
    frr::Driver d;
    ASSERT_TRUE(d.Connect(
        base::Context::Background(), {.Host = "127.0.0.1", .Port = rig.port(), .Platform = "frr"},
        {.Username = "root", .SSHKeyFile = rig.keyFile(), .SSHKnownHosts = rig.knownHosts()}));
    ASSERT_TRUE(frrrig::AwaitEstablished(d)) << rig.logs();
  }
  auto show = rig.Vtysh({"-c", "show running-config"});
  ASSERT_EQ(show.exit_code, 0) << show.output;
  const std::string before = show.output, savedBefore = rig.savedConfig();
  ASSERT_NE(before.find(fmt::format("ip prefix-list CUST-IRR seq {} permit", entries * 5)),
            std::string::npos);
  ASSERT_NE(before.find("enable password 8 "), std::string::npos) << before;

  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  auto art = [](const char* id, const std::string& text) {
    return Json{{"id", id},
                {"router_id", "r1"},
                {"platform", "frr"},
                {"renderer_version", "1"},
                {"schema_version", 1},
                {"policy_version", "1"},
                {"config_text", text},
                {"requires_commit", true},
                {"can_rollback", true},
                {"content_hash", id},
                {"secrets", Json::object()}};
  };
  // FRR refuses this transaction with exit 0, the valid route beside the VRF one included.
  const std::string refused = newPolicy(
      "65001:200",
      "ip route 10.202.0.0/16 blackhole nexthop-vrf CUST\nip route 10.203.0.0/16 blackhole\n");
  Json scenario = {{"routers",
                    {{{"id", "r1"},
                      {"name", "r1"},
                      {"management_ip", "127.0.0.1"},
                      {"management_port", rig.port()},
                      {"platform", "frr"},
                      {"transport", "ssh"}}}},
                   {"artifacts",
                    {{"art-refused", art("art-refused", refused)},
                     {"art-saved", art("art-saved", newPolicy("65001:300", ""))}}},
                   {"jobs",
                    {{{"job_id", "deploy-refused"},
                      {"router_id", "r1"},
                      {"operation", "deploy"},
                      {"artifact_id", "art-refused"},
                      {"payload", Json::object()}},
                     {{"job_id", "deploy-rollback"},
                      {"router_id", "r1"},
                      {"operation", "deploy"},
                      {"artifact_id", "art-saved"},
                      {"payload", Json::object()}}}}};
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: r1\n    username: root\n"
                                    << "    ssh_key_file: " << rig.keyFile() << "\n";
  std::filesystem::copy_file(rig.knownHosts(), dir + "/known_hosts");
  // The second deploy's commit finds /etc/frr unwritable once; its rollback's save works.
  rig.FailNextSave();
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string config = fakecore::WriteAgentConfig(dir, url);
  t0 = Clock::now();
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", config}, fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());
  std::map<std::string, Json> results;
  std::map<std::string, Clock::duration> took;
  const auto deadline = Clock::now() + 15min;
  while (results.size() < 2 && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      if (ev.value("type", "") != "job.result") continue;
      const std::string id = ev["payload"].value("job_id", "");
      if (!results.contains(id)) took[id] = Clock::now() - t0;
      results[id] = ev["payload"];
    }
  }
  ::kill(agent.pid(), SIGTERM);
  agent.finish(Clock::now() + 10s);
  ::kill(core.pid(), SIGTERM);
  core.finish(Clock::now() + 10s);
  for (const auto& [id, d] : took) {
    std::cerr << id << ": result " << std::chrono::duration_cast<std::chrono::seconds>(d).count()
              << " s after the agent started\n";
  }

  auto logs = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : results[id].value("logs", Json::array())) out.push_back(l);
    return out;
  };
  for (const auto& id : {"deploy-refused", "deploy-rollback"}) {
    for (const auto& l : logs(id)) {
      if (l.starts_with("reloading ") || l.starts_with("nothing to reload")) {
        std::cerr << id << ": " << l << "\n";
      }
    }
  }
  auto reloaded = [&](const std::string& id) {
    // The reload's lines: the managed objects that differ, never the customer list.
    for (const auto& l : logs(id)) {
      if (l.starts_with("reloading ")) return atoi(l.c_str() + 10);
    }
    return -1;
  };
  ASSERT_TRUE(results.contains("deploy-refused")) << agent.out();
  const Json& first = results["deploy-refused"];
  EXPECT_EQ(first.value("status", ""), "failed") << first.dump(1);
  EXPECT_NE(first.value("error", "").find("vtysh -f exited 0 but FRR refused part of the load"),
            std::string::npos)
      << first.dump(1);
  const auto firstLogs = logs("deploy-refused");
  EXPECT_NE(std::find(firstLogs.begin(), firstLogs.end(), "restored pre-apply config"),
            firstLogs.end())
      << first.dump(1);
  EXPECT_GT(reloaded("deploy-refused"), 0) << first.dump(1);
  EXPECT_LT(reloaded("deploy-refused"), 100) << first.dump(1);

  ASSERT_TRUE(results.contains("deploy-rollback")) << agent.out();
  const Json& second = results["deploy-rollback"];
  EXPECT_EQ(second.value("status", ""), "failed") << second.dump(1);
  EXPECT_EQ(second["validation_results"].value("rolled_back", false), true) << second.dump(1);
  const auto secondLogs = logs("deploy-rollback");
  EXPECT_NE(std::find(secondLogs.begin(), secondLogs.end(), "rolled back to pre-apply config"),
            secondLogs.end())
      << second.dump(1);
  EXPECT_LT(reloaded("deploy-rollback"), 100) << second.dump(1);

  show = rig.Vtysh({"-c", "show running-config"});
  EXPECT_EQ(frrrig::ConfigLines(show.output), frrrig::ConfigLines(before));
  EXPECT_EQ(frrrig::ConfigLines(rig.savedConfig()), frrrig::ConfigLines(savedBefore));
}

}  // namespace
}  // namespace nimbrook
