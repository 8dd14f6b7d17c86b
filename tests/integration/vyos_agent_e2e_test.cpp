// The agent binary outside demo mode against nimbrook-fakecore and the fake VyOS router, in a
// network namespace this test makes (so the router's fixed ports 443 and 22 are its own):
// - over the HTTP API (nimbrook-fakevyos, its test CA trusted through router_ca_file) it is
//   collected, deployed to and asked for prefixes; a deploy the router refuses before its
//   commit keeps an operator's unsaved change; the API key appears in no event and no log;
// - over SSH (sshd with the fake router shell, vyos_sshd.h) a deploy whose commit fails partway
//   leaves the router's configuration as it was, and the job log names the restore.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"
#include "tests/integration/vyos_sshd.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kAPIKey = "vyos-API-k3y-e2e-7f3a";

// An artifact whose path the router refuses before its commit.
Json refusedArtifact() {
  return {{"id", "a-refused"},
          {"router_id", "v1"},
          {"platform", "vyos"},
          {"config_text", "set policy route-map RM-REFUSED rule 10 action 'permit'\n"},
          {"requires_commit", true},
          {"can_rollback", true}};
}

TEST(VyOSAgentEndToEnd, CollectDeployQueryOverTheAPI) {
  // A network namespace of our own: loopback port 443 is free there, and nothing leaves it.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (not root)";
  ASSERT_EQ(testutil::RunCommand({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code, 0);

  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  const Json tree = Json::parse(R"({
    "protocols": {"bgp": {"system-as": "65000", "neighbor": {"10.0.0.1": {"remote-as": "65001",
        "address-family": {"ipv4-unicast": {"route-map": {"import": "RM-KEEP"}}}}}}},
    "policy": {"route-map": {"RM-KEEP": {}, "RM-STALE": {}},
               "prefix-list": {"PL-IN": {"rule": {"10": {"prefix": "192.0.2.0/24"}}}}},
    "system": {"host-name": "vyos-e2e"}})");
  std::ofstream(dir + "/tree.json") << tree.dump();
  // The running configuration also holds a route an operator committed and never saved.
  Json running = tree;
  running["protocols"]["static"]["route"]["10.99.0.0/16"]["blackhole"] = Json::object();
  std::ofstream(dir + "/running.json") << running.dump();
  Json show = {
      {"bgp vrf all summary json",
       R"({"default":{"vrfId":0,"vrfName":"default","ipv4Unicast":{"routerId":"10.0.0.2",)"
       R"("as":65000,"peers":{"10.0.0.1":{"remoteAs":65001,"state":"Established",)"
       R"("peerUptimeMsec":60000,"pfxRcd":2,"pfxSnt":1}}}}})"},
      {"bgp summary", "Neighbor 10.0.0.1 4 65001 Established"},
      {"route-map", "route-map RM-KEEP"},
      {"bgp ipv4 unicast neighbor 10.0.0.1 routes json",
       R"({"routes":{"192.0.2.0/24":[],"198.51.100.0/24":[]}})"},
  };
  std::ofstream(dir + "/show.json") << show.dump();
  // The router refuses, before any commit, every request that names RM-REFUSED.
  testutil::Subprocess api({"--key=" + std::string(kAPIKey), "--port=443",
                            "--tree=" + dir + "/tree.json", "--running=" + dir + "/running.json",
                            "--refuse-path=RM-REFUSED", "--show=" + dir + "/show.json"},
                           NB_FAKEVYOS_BIN);
  ASSERT_TRUE(api.readUntil("\n", Clock::now() + 20s)) << api.err();
  ASSERT_NE(api.out().find("https://127.0.0.1:443 "), std::string::npos) << api.out();
  const std::string caFile = api.out().substr(api.out().find(" ca=") + 4,
                                              api.out().find('\n') - api.out().find(" ca=") - 4);

  Json scenario = {
      {"routers",
       {{{"id", "v1"},
         {"name", "v1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", 2222},
         {"platform", "vyos"},
         {"transport", ""}}}},
      {"artifacts",
       {{"a-vyos",
         {{"id", "a-vyos"},
          {"router_id", "v1"},
          {"platform", "vyos"},
          {"config_text",
           "# nimbrook managed\nset policy prefix-list PL-IN rule 20 prefix '198.51.100.0/24'\n"
           "set policy route-map RM-NEW rule 10 action 'permit'\n"},
          {"requires_commit", true},
          {"can_rollback", true}}},
        {"a-refused", refusedArtifact()}}},
      {"jobs",
       {{{"job_id", "j-deploy"},
         {"router_id", "v1"},
         {"operation", "deploy"},
         {"artifact_id", "a-vyos"},
         {"payload", Json::object()}},
        {{"job_id", "j-refused"},
         {"router_id", "v1"},
         {"operation", "deploy"},
         {"artifact_id", "a-refused"},
         {"payload", Json::object()}},
        {{"job_id", "j-prefix"},
         {"router_id", "v1"},
         {"operation", "prefix_query"},
         {"artifact_id", ""},
         {"payload", {{"peer_ip", "10.0.0.1"}}}}}},
  };
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: v1\n    username: \"\"\n"
                                       "    password: \"\"\n    ssh_key_file: \"\"\n"
                                       "    api_token: "
                                    << kAPIKey << "\n";
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-e2e\n"
                                         "agent_token: token-e2e\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\nrouter_ca_file: "
                                      << caFile << "\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  auto [results, state] = fakecore::AwaitResultsAndState(core, 3, "v1", Clock::now() + 90s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ::kill(api.pid(), SIGTERM);
  ASSERT_TRUE(api.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 3u) << core.out() << "\n" << agent.out();
  ASSERT_TRUE(state) << core.out();

  // State over the API alone: neighbours from /show, names from the tree, no interfaces.
  EXPECT_FALSE(state->value("unreachable", false)) << state->dump();
  ASSERT_EQ((*state)["bgp_neighbors"].size(), 1u) << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"][0]["PeerIP"], "10.0.0.1");
  EXPECT_EQ((*state)["policy_names"], Json::array({"RM-KEEP", "RM-STALE"})) << state->dump();
  EXPECT_EQ((*state)["prefix_lists"], Json::array({"PL-IN"}));

  // The deploy: the tree read, the running configuration saved to the restore point's file,
  // one /configure with the ops then the purge, then the save.
  const Json& deploy = results["j-deploy"];
  EXPECT_EQ(deploy.value("status", ""), "success") << deploy.dump();
  std::vector<std::string> calls;
  bool allKeysOK = true;
  for (const auto& line : testutil::SplitLines(api.out())) {
    Json c = Json::parse(line, nullptr, false);
    if (!c.is_object() || !c.contains("endpoint")) continue;
    allKeysOK = allKeysOK && c.value("key_ok", false);
    const std::string ep = c["endpoint"];
    if (ep == "/configure" || ep == "/config-file" ||
        (ep == "/retrieve" && c["data"] == R"({"op":"showConfig","path":[]})")) {
      calls.push_back(ep + " " + c["data"].get<std::string>());
    }
  }
  EXPECT_TRUE(allKeysOK);
  const std::vector<std::string> want = {
      R"(/retrieve {"op":"showConfig","path":[]})",
      R"(/config-file {"op":"save","file":"/config/nimbrook-vyos-backup-1.conf"})",
      R"(/configure [{"op":"set","path":["policy","prefix-list","PL-IN","rule","20","prefix",)"
      R"("198.51.100.0/24"]},{"op":"set","path":["policy","route-map","RM-NEW","rule","10",)"
      R"("action","permit"]},{"op":"delete","path":["policy","route-map","RM-STALE"]}])",
      // The validation reads back what was committed before it is saved.
      R"(/retrieve {"op":"showConfig","path":[]})",
      R"(/config-file {"op":"save"})",
  };
  EXPECT_NE(std::search(calls.begin(), calls.end(), want.begin(), want.end()), calls.end())
      << api.out();

  // A deploy the router refused before its commit changed nothing and restores nothing, in
  // whichever order the two deploys ran: no load, and the operator's unsaved route still runs.
  const Json& refused = results["j-refused"];
  EXPECT_EQ(refused.value("status", ""), "failed") << refused.dump();
  EXPECT_NE(refused.dump().find("nothing was committed; the running configuration is unchanged"),
            std::string::npos)
      << refused.dump();
  for (const auto& c : calls) EXPECT_FALSE(c.find(R"("op":"load")") != std::string::npos) << c;
  const auto lines = testutil::SplitLines(api.out());
  ASSERT_FALSE(lines.empty());
  const Json end = Json::parse(lines.back(), nullptr, false);
  ASSERT_TRUE(end.is_object() && end.contains("running")) << lines.back();
  EXPECT_EQ(end["running"]["protocols"]["static"], running["protocols"]["static"]) << lines.back();
  EXPECT_FALSE(end["running"]["policy"]["route-map"].contains("RM-REFUSED")) << lines.back();

  // The prefix query, through the API's show request.
  const Json& prefixes = results["j-prefix"];
  EXPECT_EQ(prefixes.value("status", ""), "success") << prefixes.dump();
  EXPECT_EQ(prefixes["validation_results"]["count"], 2) << prefixes.dump();

  // The key went only into the form bodies.
  EXPECT_EQ(core.out().find(kAPIKey), std::string::npos);
  EXPECT_EQ(agent.out().find(kAPIKey), std::string::npos);
  EXPECT_EQ(agent.err().find(kAPIKey), std::string::npos);
  EXPECT_EQ(api.out().find(kAPIKey), std::string::npos);
}

TEST(VyOSAgentEndToEnd, DeployFailingPartwayOverSSHRestores) {
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace (not root)";
  ASSERT_EQ(testutil::RunCommand({"/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code, 0);

  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  vyostest::SshdRouter router;
  if (std::string why = router.Start(tmp, 22); !why.empty()) {
    if (why.ends_with("is not installed")) GTEST_SKIP() << why;
    FAIL() << why;
  }
  // The running configuration holds a route an operator committed and never saved; the commit
  // refuses the neighbour line and makes the rest of the artifact live, as VyOS commits node by
  // node.
  const std::string start =
      "set policy route-map RM-OLD rule 10 action 'permit'\n"
      "set protocols bgp neighbor 10.0.0.1 remote-as '65001'\n"
      "set system host-name 'vyos-e2e'\n";
  const std::string running = start + "set protocols static route 10.99.0.0/16 blackhole\n";
  tmp.write("router/commands.txt", running);
  tmp.write("router/config.boot", start);
  tmp.write("router/release", "1.4.2");
  tmp.write("router/home/commit-rejects", "192.0.2.9");

  Json scenario = {
      {"routers",
       {{{"id", "v1"},
         {"name", "v1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", 2222},
         {"platform", "vyos"},
         {"transport", "ssh"}}}},
      {"artifacts",
       {{"a-vyos",
         {{"id", "a-vyos"},
          {"router_id", "v1"},
          {"platform", "vyos"},
          {"config_text",
           "# nimbrook managed\nset policy prefix-list PL-NEW rule 10 prefix '10.9.0.0/16'\n"
           "set policy route-map RM-NEW rule 10 action 'permit'\n"
           "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n"},
          {"requires_commit", true},
          {"can_rollback", true}}},
        {"a-refused", refusedArtifact()}}},
      {"jobs",
       {{{"job_id", "j-deploy"},
         {"router_id", "v1"},
         {"operation", "deploy"},
         {"artifact_id", "a-vyos"},
         {"payload", Json::object()}}}},
  };
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: v1\n    username: " << router.user
                                    << "\n    ssh_key_file: " << router.keyFile << "\n";
  std::ofstream(dir + "/config.yaml")
      << "core_url: " << url << "\nca_file: " << dir
      << "/core/ca.pem\nagent_id: agent-e2e\nagent_token: token-e2e\nauth_file: " << dir
      << "/auth.yaml\nssh_known_hosts_file: " << router.knownHosts
      << "\ndemo_mode: false\npoll_interval_seconds: 1\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  auto [results, state] = fakecore::AwaitResultsAndState(core, 1, "v1", Clock::now() + 120s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 1u) << core.out() << "\n" << agent.out();

  const Json& deploy = results["j-deploy"];
  EXPECT_EQ(deploy.value("status", ""), "failed") << deploy.dump();
  EXPECT_NE(deploy.value("error", "").find("configure session step \"commit\" failed"),
            std::string::npos)
      << deploy.dump();
  const Json logs = deploy.value("logs", Json::array());
  EXPECT_NE(std::find(logs.begin(), logs.end(), Json("restored pre-apply config")), logs.end())
      << deploy.dump();
  // The router as before: running configuration with the operator's route, saved
  // configuration untouched (the only save wrote the restore point's file).
  EXPECT_EQ(tmp.read("router/commands.txt"), running);
  EXPECT_EQ(tmp.read("router/config.boot"), start);
  const std::string calls = tmp.read("router/home/calls.log");
  EXPECT_NE(calls.find("set protocols bgp neighbor 192.0.2.9"), std::string::npos) << calls;
  EXPECT_NE(calls.find("load "), std::string::npos) << calls;
  EXPECT_EQ(calls.find("\nsave\n"), std::string::npos) << calls;
  // The job's backup, under a name of its own.
  const std::string backup = "save " + dir + "/router/home/.nimbrook/nimbrook-vyos-backup-";
  const size_t at = calls.find(backup);
  ASSERT_NE(at, std::string::npos) << calls;
  EXPECT_NE(calls.find(".conf.tmp\n", at), std::string::npos) << calls;
}

}  // namespace
}  // namespace nimbrook
