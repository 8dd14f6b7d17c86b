// The agent binary outside demo mode against nimbrook-fakecore and nimbrook-fakeeapi: an
// "eos" router whose self-signed certificate is pinned through router_ca_file is collected,
// deployed to, and asked for prefixes; a secret the switch echoes never leaves the agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kSecret = "Zq7s3cr3tValue";
constexpr const char* kSecretRef = "bgp.neighbor_password:01234567-89ab-cdef-0123-456789abcdef";

// The switch's answers: synthetic, written from the member names eAPI uses.
Json answers() {
  Json summary4 = Json::parse(R"({"vrfs":{"default":{"peers":{
      "10.0.0.1":{"peerState":"Established","asn":"65001","prefixAccepted":3,
                  "prefixAdvertised":2,"upDownTime":1700000000.5}}}}})");
  Json summary6 = Json::parse(R"({"vrfs":{"default":{"peers":{
      "2001:db8::1":{"peerState":"Active","asn":"65002"}}}}})");
  return {
      {"json",
       {{"show version", {{"version", "4.30.1F"}, {"modelName", "vEOS-lab"}}},
        {"show ip bgp summary", summary4},
        {"show ipv6 bgp summary", summary6},
        {"show ip bgp neighbors vrf all", Json::parse(R"({"vrfs":{}})")},
        {"show ipv6 bgp neighbors vrf all", Json::parse(R"({"vrfs":{}})")},
        {"show interfaces", Json::parse(R"({"interfaces":{
            "Ethernet1":{"lineProtocolStatus":"up","interfaceStatus":"connected","mtu":1500,
               "interfaceAddress":[{"primaryIp":{"address":"10.0.0.0","maskLen":31}}]},
            "Ethernet2":{"lineProtocolStatus":"up","interfaceStatus":"connected"}}})")},
        {"show ipv6 interface", Json::parse(R"({"interfaces":{}})")},
        {"show interfaces switchport", Json::parse(R"({"switchports":{
            "Ethernet2":{"switchportInfo":{"mode":"trunk","trunkAllowedVlans":"ALL"}}}})")},
        {"show vlan", Json::parse(R"({"vlans":{"1":{},"10":{},"20":{}}})")},
        {"show ip bgp neighbors 10.0.0.1", Json::parse(R"({"vrfs":{"default":{"peerList":[
             {"peerAddress":"10.0.0.1","asn":"65001","state":"Established"}]}}})")},
        // A peer only VRF RED holds: the default VRF lists nothing.
        {"show ip bgp neighbors 10.9.0.1", Json::parse(R"({"vrfs":{}})")},
        {"show ip bgp neighbors 10.0.0.1 routes",
         Json::parse(R"({"vrfs":{"default":{"bgpRouteEntries":{
             "192.0.2.0/24":{},"198.51.100.0/24":{}}}}})")}}},
      {"text",
       {{"show running-config",
         "ip prefix-list PL-IN\n   seq 10 permit 192.0.2.0/24\nroute-map RM-IN permit 10\n"
         "router bgp 65000\n   neighbor 10.0.0.1 remote-as 65001\n"
         "   neighbor 10.0.0.1 route-map RM-IN in\n"}}},
      {"reject", {" password "}},
  };
}

TEST(EosAgentEndToEnd, CollectDeployQueryAndSecretMasking) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/eapi");
  std::ofstream(dir + "/answers.json") << answers().dump();
  testutil::Subprocess eapi({"--dir=" + dir + "/eapi", "--username=admin", "--password=pw",
                             "--answers=" + dir + "/answers.json"},
                            NB_FAKEEAPI_BIN);
  ASSERT_TRUE(eapi.readUntil("\n", Clock::now() + 20s)) << eapi.err();
  size_t at = eapi.out().find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << eapi.out();
  const int port = std::atoi(eapi.out().c_str() + at + 18);

  Json scenario = {
      {"routers",
       {{{"id", "sw1"},
         {"name", "sw1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", port},
         {"platform", "eos"},
         {"transport", "eapi"}}}},
      {"artifacts",
       {{"a-good",
         {{"id", "a-good"},
          {"router_id", "sw1"},
          {"platform", "eos"},
          {"config_text", "router bgp 65000\n   neighbor 10.0.0.1 description nimbrook-e2e\n!\n"},
          {"requires_commit", true},
          {"can_rollback", true}}},
        {"a-secret",
         {{"id", "a-secret"},
          {"router_id", "sw1"},
          {"platform", "eos"},
          {"config_text",
           std::string("router bgp 65000\n   neighbor 10.0.0.1 password {{nbrk-secret:") +
               kSecretRef + "}}\n"},
          {"requires_commit", true},
          {"can_rollback", true},
          {"secrets", {{kSecretRef, kSecret}}}}}}},
      {"jobs",
       {{{"job_id", "j-deploy"},
         {"router_id", "sw1"},
         {"operation", "deploy"},
         {"artifact_id", "a-good"},
         {"payload", Json::object()}},
        {{"job_id", "j-secret"},
         {"router_id", "sw1"},
         {"operation", "deploy"},
         {"artifact_id", "a-secret"},
         {"payload", Json::object()}},
        {{"job_id", "j-prefix"},
         {"router_id", "sw1"},
         {"operation", "prefix_query"},
         {"artifact_id", ""},
         {"payload", {{"peer_ip", "10.0.0.1"}}}}}},
  };
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: sw1\n    username: admin\n"
                                       "    password: pw\n    ssh_key_file: \"\"\n"
                                       "    api_token: \"\"\n";
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-e2e\n"
                                         "agent_token: token-e2e\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\nrouter_ca_file: "
                                      << dir << "/eapi/cert.pem\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  auto [results, state] = fakecore::AwaitResultsAndState(core, 3, "sw1", Clock::now() + 90s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ::kill(eapi.pid(), SIGTERM);
  ASSERT_TRUE(eapi.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 3u) << core.out() << "\n" << agent.out();
  ASSERT_TRUE(state) << core.out();

  // State: the summaries' neighbours, interfaces with VLANs, the observed keys.
  EXPECT_FALSE(state->value("unreachable", false)) << state->dump();
  ASSERT_EQ((*state)["bgp_neighbors"].size(), 2u) << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"][0]["PeerIP"], "10.0.0.1");
  EXPECT_EQ((*state)["bgp_neighbors"][0]["ReceivedPrefixes"], 3);
  EXPECT_EQ((*state)["bgp_neighbors"][1]["PeerIP"], "2001:db8::1");
  ASSERT_EQ((*state)["interfaces"].size(), 2u) << state->dump();
  EXPECT_EQ((*state)["interfaces"][0]["ipv4"], Json::array({"10.0.0.0/31"}));
  EXPECT_EQ((*state)["interfaces"][1]["trunk_vlans"], Json::array({10, 20}));
  EXPECT_EQ((*state)["policy_names"], Json::array({"RM-IN"}));
  EXPECT_EQ((*state)["prefix_lists"], Json::array({"PL-IN"}));
  EXPECT_EQ((*state)["observed_config"].size(), 17u) << state->dump();
  EXPECT_EQ((*state)["observed_config"]["policy_bindings"], Json::array({"10.0.0.1|import|RM-IN"}));
  EXPECT_EQ((*state)["router_facts"]["model"], "vEOS-lab");

  // The deploy succeeded with the staged sequence.
  const Json& deploy = results["j-deploy"];
  EXPECT_EQ(deploy.value("status", ""), "success") << deploy.dump();
  std::vector<std::string> calls;
  for (const auto& line : testutil::SplitLines(eapi.out())) {
    Json c = Json::parse(line, nullptr, false);
    if (!c.is_object() || !c.contains("cmds")) continue;
    std::string joined;
    for (const auto& cmd : c["cmds"]) {
      if (cmd == "enable") continue;
      if (!joined.empty()) joined += " | ";
      joined += cmd.get<std::string>();
    }
    // Only the deploy's own calls: collection and probes are interleaved freely.
    if (joined == "write memory" || joined.starts_with("no configure session") ||
        joined.starts_with("configure session") || joined == "show ip bgp summary") {
      calls.push_back(joined);
    }
  }
  const std::vector<std::string> staged = {
      "write memory",
      "no configure session nimbrook-deploy",
      "configure session nimbrook-deploy | router bgp 65000 | neighbor 10.0.0.1 description "
      "nimbrook-e2e",
      "show ip bgp summary",
      "configure session nimbrook-deploy | commit",
      "write memory",
  };
  EXPECT_NE(std::search(calls.begin(), calls.end(), staged.begin(), staged.end()), calls.end())
      << eapi.out();

  // The refused artifact: failed, aborted, and its secret nowhere in what was posted or logged.
  const Json& secret = results["j-secret"];
  EXPECT_EQ(secret.value("status", ""), "failed") << secret.dump();
  EXPECT_NE(secret.dump().find("Invalid input"), std::string::npos) << secret.dump();
  EXPECT_NE(secret.dump().find("password <redacted>"), std::string::npos) << secret.dump();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "configure session nimbrook-deploy | abort"),
            calls.end());
  EXPECT_NE(eapi.out().find(kSecret), std::string::npos);  // the switch did receive it
  EXPECT_EQ(core.out().find(kSecret), std::string::npos) << core.out();
  EXPECT_EQ(agent.out().find(kSecret), std::string::npos) << agent.out();
  EXPECT_EQ(agent.err().find(kSecret), std::string::npos);

  // The prefix query.
  const Json& prefixes = results["j-prefix"];
  EXPECT_EQ(prefixes.value("status", ""), "success") << prefixes.dump();
  EXPECT_EQ(prefixes["validation_results"]["count"], 2) << prefixes.dump();
}

// A switch whose IPv6 per-VRF neighbour read is refused, and route answers of a shape that is
// no route table: the neighbours are "not observed", the odd answer fails its query while the
// empty table answers zero, and a reset of an unknown mode reaches nothing.
TEST(EosAgentEndToEnd, FailedAndUnknownReadsAreNotEmpty) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/eapi");
  Json table = answers();
  table["json"]["show ip bgp neighbors vrf all"] = Json::parse(R"({"vrfs":{"RED":{"peerList":[
      {"peerAddress":"10.9.0.1","asn":"1.10","state":"Established","prefixesAccepted":4}]}}})");
  table["json"].erase("show ipv6 bgp neighbors vrf all");
  table["errors"] = {
      {"show ipv6 bgp neighbors vrf all",
       {{"code", 1002},
        {"message", "permission to run command denied"},
        {"data",
         Json::array({Json::object(), {{"errors", Json::array({"Authorization denied"})}}})}}}};
  table["json"]["show ip bgp neighbors 10.0.0.1 routes"] = Json::parse(R"({"vrfs":{}})");
  table["json"]["show ip bgp neighbors 10.0.0.1 advertised-routes"] =
      Json::parse(R"({"vrfs":{"default":{"routerId":"10.0.0.0","bgpRouteEntries":{}}}})");
  std::ofstream(dir + "/answers.json") << table.dump();
  testutil::Subprocess eapi({"--dir=" + dir + "/eapi", "--username=admin", "--password=pw",
                             "--answers=" + dir + "/answers.json"},
                            NB_FAKEEAPI_BIN);
  ASSERT_TRUE(eapi.readUntil("\n", Clock::now() + 20s)) << eapi.err();
  size_t at = eapi.out().find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << eapi.out();
  const int port = std::atoi(eapi.out().c_str() + at + 18);
  auto job = [](const char* id, const char* op, Json payload) {
    return Json{{"job_id", id},
                {"router_id", "sw1"},
                {"operation", op},
                {"artifact_id", ""},
                {"payload", payload}};
  };
  Json scenario = {
      {"routers",
       {{{"id", "sw1"},
         {"name", "sw1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", port},
         {"platform", "eos"},
         {"transport", "eapi"}}}},
      {"jobs",
       {job("j-received", "prefix_query", {{"peer_ip", "10.0.0.1"}}),
        job("j-advertised", "advertised_prefix_query", {{"peer_ip", "10.0.0.1"}}),
        job("j-reset", "reset_session", {{"peer_ip", "10.0.0.1"}, {"mode", "soft-inbound"}}),
        job("j-vrf-received", "prefix_query", {{"peer_ip", "10.9.0.1"}}),
        job("j-vrf-reset", "reset_session", {{"peer_ip", "10.9.0.1"}, {"mode", "hard"}})}}};
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: sw1\n    username: admin\n"
                                       "    password: pw\n";
  testutil::AgentProcess agent(
      {NB_AGENT_BINARY, "-config",
       fakecore::WriteAgentConfig(dir, url, "router_ca_file: " + dir + "/eapi/cert.pem\n")},
      fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());
  auto [results, state] = fakecore::AwaitResultsAndState(core, 5, "sw1", Clock::now() + 90s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ::kill(eapi.pid(), SIGTERM);
  ASSERT_TRUE(eapi.finish(Clock::now() + 10s));
  ASSERT_TRUE(state) << core.out() << agent.out();
  ASSERT_EQ(results.size(), 5u) << core.out() << agent.out();

  // The VRF sessions could not all be read: the list is left out, not sent without them.
  EXPECT_FALSE(state->contains("bgp_neighbors")) << state->dump();
  EXPECT_TRUE(state->contains("interfaces")) << state->dump();

  const Json& received = results["j-received"];
  EXPECT_EQ(received.value("status", ""), "failed") << received.dump();
  EXPECT_NE(received.value("error", "").find("answer is no route table: vrfs holds no VRF"),
            std::string::npos)
      << received.dump();
  const Json& advertised = results["j-advertised"];
  EXPECT_EQ(advertised.value("status", ""), "success") << advertised.dump();
  EXPECT_EQ(advertised["validation_results"]["count"], 0) << advertised.dump();

  const Json& reset = results["j-reset"];
  EXPECT_EQ(reset.value("status", ""), "failed") << reset.dump();
  EXPECT_NE(reset.value("error", "").find("reset mode \"soft-inbound\" is not supported"),
            std::string::npos)
      << reset.dump();
  // A peer only a VRF holds: not the job's peer, and nothing is cleared.
  for (const char* id : {"j-vrf-received", "j-vrf-reset"}) {
    const Json& r = results[id];
    EXPECT_EQ(r.value("status", ""), "failed") << r.dump();
    EXPECT_NE(r.value("error", "").find("(peer not present)"), std::string::npos) << r.dump();
  }
  EXPECT_EQ(eapi.out().find("clear ip bgp"), std::string::npos) << eapi.out();
}

}  // namespace
}  // namespace nimbrook
