// The agent binary outside demo mode against nimbrook-fakecore, with three "srlinux" routers
// on gNMI servers of python3-grpcio: one trusted through router_ca_file (collected, deployed
// to, health-checked, discovered, asked for prefixes), one behind a certificate of an unknown
// CA (never called), and one that refuses the routing-policy read (its policy and prefix-list
// names are not observed, never sent empty). Secrets and the router password stay out of the
// core and the log.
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
#include "testing/pki/test_ca.h"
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
constexpr const char* kRouterPassword = "R0uterPassw0rd-e2e";
const std::string kNeighbor =
    "/network-instance[name=default]/protocols/bgp/neighbor[peer-address=192.0.2.1]";

// The router's answers: synthetic, from the SR Linux YANG names.
Json script() {
  return {
      {"gets",
       {{"/platform/chassis", {{"json", R"({"type":"7220 IXR-D3L","serial-number":"NS9"})"}}},
        {"/system/information", {{"json", R"({"version":"v24.10.1"})"}}},
        {"/interface",
         {{"json",
           R"({"srl_nokia-interfaces:interface":[{"name":"ethernet-1/1","admin-state":"enable",)"
           R"("oper-state":"up","subinterface":[{"index":0,"ipv4":{"address":[{"ip-prefix":"10.0.0.0/31"}]}}]}]})"}}},
        {"/network-instance",
         {{"json",
           R"({"network-instance":[{"name":"default","type":"srl_nokia-network-instance:default"},)"
           R"({"name":"blue","type":"srl_nokia-network-instance:ip-vrf"}]})"}}},
        {"/network-instance[name=default]/protocols/bgp",
         {{"json",
           R"({"srl_nokia-bgp:autonomous-system":65000,"group":[{"group-name":"G","import-policy":["IN"]}],)"
           R"("neighbor":[{"peer-address":"192.0.2.1","peer-as":65001,"peer-group":"G",)"
           R"("session-state":"established","afi-safi":[{"afi-safi-name":"ipv4-unicast","received-routes":"7"}]}]})"}}},
        {"/routing-policy",
         {{"json",
           R"({"srl_nokia-routing-policy:policy":[{"name":"IN"}],"prefix-set":[{"name":"PS",)"
           R"("prefix":[{"ip-prefix":"192.0.2.0/24","mask-length-range":"exact"}]}]})"}}},
        {"/",
         {{"json",
           R"({"srl_nokia-network-instance:network-instance":[{"name":"default","protocols":)"
           R"({"bgp":{"autonomous-system":65000,"neighbor":[{"peer-address":"192.0.2.1","peer-as":65001}]}}}]})"}}},
        {"/system/name", {{"json", R"({"host-name":"leaf1"})"}}},
        {kNeighbor, {{"json", R"({"peer-address":"192.0.2.1","peer-as":65001})"}}}}}};
}

class Peer {
 public:
  Peer(const std::string& dir, const testpki::IssuedCert& cert, const Json& answers = script())
      : dir_(dir) {
    std::ofstream(dir + "/script.json") << answers.dump();
    proc_ = std::make_unique<testutil::Subprocess>(
        std::vector<std::string>{cert.cert_file, cert.key_file, dir + "/script.json",
                                 dir + "/record.jsonl"},
        NB_GNMI_PEER);
    if (proc_->readUntil("\n", Clock::now() + 20s) && proc_->out().starts_with("PORT ")) {
      port_ = std::atoi(proc_->out().c_str() + 5);
    }
  }
  int port() const { return port_; }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(dir_ + "/record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<testutil::Subprocess> proc_;
  int port_ = 0;
};

std::string b64decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + int(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

TEST(SRLinuxAgentEndToEnd, CollectDeployHealthPullAndUntrustedRouter) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  auto ca = std::move(*testpki::TestCA::New());
  auto stranger = std::move(*testpki::TestCA::New("unknown CA"));
  std::filesystem::create_directories(dir + "/r1");
  std::filesystem::create_directories(dir + "/r2");
  std::filesystem::create_directories(dir + "/r3");
  Json refusing = script();
  refusing["gets"]["/routing-policy"] = {{"code", "PERMISSION_DENIED"},
                                         {"message", "access denied: /routing-policy"}};
  Peer r1(dir + "/r1", *ca->IssueServer("r1"));
  Peer r2(dir + "/r2", *stranger->IssueServer("r2"));
  Peer r3(dir + "/r3", *ca->IssueServer("r3"), refusing);
  ASSERT_NE(r1.port(), 0);
  ASSERT_NE(r2.port(), 0);
  ASSERT_NE(r3.port(), 0);

  std::string artifactText =
      std::string("{\"updates\": {\"/system/name\": {\"host-name\": \"leaf1\"},\n \"") + kNeighbor +
      "\": {\"peer-address\": \"192.0.2.1\", \"peer-as\": 65001, "
      "\"authentication\": {\"password\": \"{{nbrk-secret:" +
      kSecretRef + "}}\"}}}}";
  Json router = {{"name", "leaf"},
                 {"management_ip", "127.0.0.1"},
                 {"platform", "srlinux"},
                 {"transport", "gnmi"}};
  Json scenario = {
      {"routers", Json::array()},
      {"artifacts",
       {{"a-srl",
         {{"id", "a-srl"},
          {"router_id", "r1"},
          {"platform", "srlinux"},
          {"config_text", artifactText},
          {"secrets", {{kSecretRef, kSecret}}}}}}},
      {"jobs",
       {{{"job_id", "j-deploy"},
         {"router_id", "r1"},
         {"operation", "deploy"},
         {"artifact_id", "a-srl"},
         {"payload", Json::object()}},
        {{"job_id", "j-health"},
         {"router_id", "r1"},
         {"operation", "health_check"},
         {"artifact_id", ""},
         {"payload", Json::object()}},
        {{"job_id", "j-pull"},
         {"router_id", "r1"},
         {"operation", "pull_config"},
         {"artifact_id", ""},
         {"payload", Json::object()}},
        {{"job_id", "j-prefix"},
         {"router_id", "r1"},
         {"operation", "prefix_query"},
         {"artifact_id", ""},
         {"payload", {{"peer_ip", "192.0.2.1"}}}}}},
  };
  for (auto [id, port] :
       {std::pair{"r1", r1.port()}, std::pair{"r2", r2.port()}, std::pair{"r3", r3.port()}}) {
    Json r = router;
    r["id"] = id;
    r["management_port"] = port;
    scenario["routers"].push_back(r);
  }
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  std::ofstream auth(dir + "/auth.yaml");
  for (const char* id : {"r1", "r2", "r3"}) {
    auth << (id == std::string("r1") ? "routers:\n" : "") << "  - router_id: " << id
         << "\n    username: netops\n    password: " << kRouterPassword
         << "\n    ssh_key_file: \"\"\n    api_token: \"\"\n";
  }
  auth.close();
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-e2e\n"
                                         "agent_token: token-e2e\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\nrouter_ca_file: "
                                      << ca->ca_file() << "\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results, states;
  auto deadline = Clock::now() + 90s;
  while ((results.size() < 4 || states.size() < 3) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      Json payload = ev.contains("payload") ? Json(ev["payload"]) : Json();
      if (ev.value("type", "") == "job.result") results[payload.value("job_id", "")] = payload;
      if (ev.value("type", "") == "agent.state") states[payload.value("router_id", "")] = payload;
    }
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 4u) << core.out() << "\n" << agent.out();
  ASSERT_EQ(states.size(), 3u) << core.out();

  // State of the trusted router.
  const Json& s1 = states["r1"];
  EXPECT_EQ(s1["platform"], "srlinux") << s1.dump();
  EXPECT_EQ(
      s1["router_facts"],
      Json::parse(
          R"({"model":"7220 IXR-D3L","serial":"NS9","vendor":"Nokia","version":"v24.10.1"})"));
  ASSERT_EQ(s1["interfaces"].size(), 2u) << s1.dump();
  EXPECT_EQ(s1["interfaces"][1]["name"], "ethernet-1/1.0");
  ASSERT_EQ(s1["bgp_neighbors"].size(), 1u) << s1.dump();
  EXPECT_EQ(s1["bgp_neighbors"][0]["State"], "Established");
  EXPECT_EQ(s1["bgp_neighbors"][0]["ReceivedPrefixes"], 7);
  EXPECT_EQ(s1["policy_names"], Json::array({"IN"}));
  EXPECT_EQ(s1["observed_config"]["policy_bindings"], Json::array({"group:G|import|IN"}));
  EXPECT_EQ(s1["observed_config"]["vrfs"], Json::array({"blue"}));
  EXPECT_EQ(s1["observed_config"]["prefix_list_entries"],
            Json::parse(R"({"PS":["192.0.2.0/24|24|24"]})"));

  // The untrusted router: unreachable (its connection fails at Connect), nothing read, and no
  // call ever reached it.
  const Json& s2 = states["r2"];
  EXPECT_EQ(s2["platform"], "srlinux") << s2.dump();
  EXPECT_EQ(s2["unreachable"], true) << s2.dump();
  EXPECT_TRUE(s2.value("collect_error", "").starts_with("connect failed: gnmi dial 127.0.0.1:"))
      << s2.dump();
  EXPECT_FALSE(s2.contains("bgp_neighbors")) << s2.dump();
  EXPECT_FALSE(s2.contains("interfaces")) << s2.dump();
  EXPECT_FALSE(s2.contains("observed_config")) << s2.dump();
  EXPECT_FALSE(s2.contains("policy_names")) << s2.dump();
  EXPECT_FALSE(s2.contains("prefix_lists")) << s2.dump();
  EXPECT_TRUE(r2.calls().empty());

  // The router that refused the routing-policy read: everything else is reported, the names
  // read from the routing policy are left out rather than sent as empty lists.
  const Json& s3 = states["r3"];
  EXPECT_FALSE(s3.contains("unreachable")) << s3.dump();
  EXPECT_EQ(s3["bgp_neighbors"].size(), 1u) << s3.dump();
  EXPECT_EQ(s3["interfaces"].size(), 2u) << s3.dump();
  EXPECT_FALSE(s3.contains("policy_names")) << s3.dump();
  EXPECT_FALSE(s3.contains("prefix_lists")) << s3.dump();
  EXPECT_FALSE(s3["observed_config"].contains("policies")) << s3.dump();
  EXPECT_FALSE(s3["observed_config"].contains("prefix_lists")) << s3.dump();
  EXPECT_EQ(s3["observed_config"]["vrfs"], Json::array({"blue"})) << s3.dump();

  // The deploy: one Set carrying the secret, then the read-back Gets.
  EXPECT_EQ(results["j-deploy"].value("status", ""), "success") << results["j-deploy"].dump();
  auto calls = r1.calls();
  std::vector<Json> sets;
  for (const auto& c : calls) {
    if (c["method"] == "Set") sets.push_back(c);
    EXPECT_EQ(c["password"], Json::array({kRouterPassword}));
  }
  ASSERT_EQ(sets.size(), 1u);
  std::string sent;
  for (const auto& u : sets[0]["updates"]) sent += b64decode(u["bytes"]);
  EXPECT_NE(sent.find(kSecret), std::string::npos);

  EXPECT_EQ(results["j-health"].value("status", ""), "success") << results["j-health"].dump();
  const Json& pull = results["j-pull"];
  EXPECT_EQ(pull.value("status", ""), "success") << pull.dump();
  EXPECT_EQ(pull["validation_results"]["raw_config"], script()["gets"]["/"]["json"]) << pull.dump();
  EXPECT_EQ(pull["validation_results"]["neighbors"][0]["peer_ip"], "192.0.2.1") << pull.dump();
  EXPECT_NE(results["j-prefix"].dump().find(
                "unsupported: GetReceivedPrefixes is not implemented for platform srlinux"),
            std::string::npos)
      << results["j-prefix"].dump();

  for (const std::string* text : {&core.out(), &agent.out(), &agent.err()}) {
    EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
    EXPECT_EQ(text->find(kRouterPassword), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace nimbrook
