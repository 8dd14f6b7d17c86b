// The agent binary (not in demo mode) against the fake core binary and two fake IOS XE routers
// on loopback, one over "netconf-native" and one over "netconf": state from the operational
// models and the native configuration, and a deploy in each form.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/fakecore/fakecore_process.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/fakerouter/iosxe_responder.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr char kPassword[] = "rtr-Pa55word-nc-e2e";
constexpr char kSecret[] = "bgp-Secr3t-nc-e2e";
constexpr char kPlaceholder[] = "{{nbrk-secret:bgp.password:123e4567-e89b-12d3-a456-426614174000}}";
constexpr char kSecretKey[] = "bgp.password:123e4567-e89b-12d3-a456-426614174000";

struct Router {
  std::unique_ptr<fakerouter::IosXeResponder> nc;
  fakerouter::IosRouter ios;
};

Router startRouter(fakerouter::IosXeNetconfOptions o, fakerouter::IosCliOptions cli = {}) {
  Router r;
  r.nc = std::make_unique<fakerouter::IosXeResponder>(std::move(o));
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  r.nc->Install(base.Netconf);
  auto ios = fakerouter::StartIosRouter(std::move(cli), std::move(base));
  EXPECT_TRUE(ios) << ios.error().message();
  if (ios) r.ios = std::move(*ios);
  return r;
}

// The operations that change or save configuration, in order (reads left out).
V changes(const V& ops) {
  V out;
  for (const auto& o : ops) {
    if (!o.starts_with("get")) out.push_back(o);
  }
  return out;
}

TEST(IosXENetconfAgentE2E, CollectAndDeployOverBothNetconfModes) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();

  fakerouter::IosXeNetconfOptions nativeOpts;
  nativeOpts.Data["route-map"] =
      "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><route-map "
      "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-route-map\"><route-map-without-order-seq>"
      "<name>RM-OLD</name></route-map-without-order-seq></route-map></native>";
  Router native = startRouter(nativeOpts);
  fakerouter::IosCliOptions cli;
  cli.Show["show ip bgp summary"] =
      "Neighbor V AS MsgRcvd MsgSent TblVer InQ OutQ Up/Down State/PfxRcd\n"
      "10.0.0.9 4 65009 1 1 1 0 0 00:01:00 5\n";
  // The other neighbour reads answer empty (a refused one would fail the domain).
  for (const char* cmd : {"show bgp ipv6 unicast summary", "show vrf brief",
                          "show ip bgp neighbors", "show bgp ipv6 unicast neighbors"}) {
    cli.Show[cmd] = "";
  }
  Router cliNC = startRouter({}, cli);
  // A router that takes the commit and drops off before it answers.
  Router lost = startRouter({});
  lost.nc->Script("commit", fakerouter::NetconfReply{.fault = fakerouter::Fault::Drop}, 1);
  ASSERT_TRUE(native.ios.Router && cliNC.ios.Router && lost.ios.Router);

  const std::string nativeDoc =
      "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><router><bgp "
      "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"><id>65000</id><neighbor><id>10.0.0.2"
      "</id><password><text>" +
      std::string(kPlaceholder) + "</text></password></neighbor></bgp></router></native>";
  auto router = [](const char* id, int port, const char* transport) {
    return Json{{"id", id},
                {"name", id},
                {"management_ip", "127.0.0.1"},
                {"management_port", port},
                {"platform", "ios_xe"},
                {"transport", transport}};
  };
  auto job = [](const char* id, const char* router, const char* artifact) {
    return Json{{"job_id", id},
                {"router_id", router},
                {"operation", "deploy"},
                {"artifact_id", artifact},
                {"payload", Json::object()}};
  };
  Json scenario = {
      {"routers",
       {router("r1", native.ios.Router->Port(), "netconf-native"),
        router("r2", cliNC.ios.Router->Port(), "netconf"),
        router("r3", lost.ios.Router->Port(), "netconf-native")}},
      {"artifacts",
       {{"art-native",
         {{"id", "art-native"},
          {"router_id", "r1"},
          {"platform", "ios_xe"},
          {"config_text", nativeDoc},
          {"secrets", {{kSecretKey, kSecret}}}}},
        {"art-cli",
         {{"id", "art-cli"},
          {"router_id", "r2"},
          {"platform", "ios_xe"},
          {"config_text", std::string("router bgp 65000\n neighbor 10.0.0.9 description <edge>\n"
                                      " neighbor 10.0.0.9 password ") +
                              kPlaceholder + "\n"},
          {"secrets", {{kSecretKey, kSecret}}}}},
        {"art-lost",
         {{"id", "art-lost"},
          {"router_id", "r3"},
          {"platform", "ios_xe"},
          {"config_text", nativeDoc},
          {"secrets", {{kSecretKey, kSecret}}}}}}},
      {"jobs",
       {job("deploy-native", "r1", "art-native"), job("deploy-cli", "r2", "art-cli"),
        job("deploy-lost", "r3", "art-lost")}}};
  std::ofstream(dir + "/auth.yaml")
      << "routers:\n"
      << "  - router_id: r1\n    username: admin\n    password: " << kPassword << "\n"
      << "  - router_id: r2\n    username: admin\n    password: " << kPassword << "\n"
      << "  - router_id: r3\n    username: admin\n    password: " << kPassword << "\n";
  std::ofstream(dir + "/known_hosts")
      << native.ios.Router->KnownHostsLine() << cliNC.ios.Router->KnownHostsLine()
      << lost.ios.Router->KnownHostsLine();

  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string config = fakecore::WriteAgentConfig(dir, url);
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", config}, fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results;
  std::map<std::string, Json> states;
  const auto deadline = Clock::now() + 120s;
  while ((results.size() < 3 || states.size() < 3) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      const Json& p = ev["payload"];
      if (ev.value("type", "") == "job.result") results[p.value("job_id", "")] = p;
      if (ev.value("type", "") == "agent.state") states[p.value("router_id", "")] = p;
    }
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 20s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_EQ(states.size(), 3u) << core.out() << agent.out();
  ASSERT_EQ(results.size(), 3u) << core.out() << agent.out();

  // Native state: the operational models and the native configuration.
  const Json& s1 = states["r1"];
  ASSERT_EQ(s1["bgp_neighbors"].size(), 2u) << s1.dump();
  EXPECT_EQ(s1["bgp_neighbors"][0]["PeerIP"], "10.0.0.2");
  EXPECT_EQ(s1["bgp_neighbors"][0]["ASN"], "65001");
  ASSERT_EQ(s1["interfaces"].size(), 2u) << s1.dump();
  EXPECT_EQ(s1["router_facts"]["transport"], "netconf-native");
  EXPECT_EQ(s1["router_facts"]["rollback_supported"], "true");
  EXPECT_EQ(s1["router_facts"]["route_map_revision"], "2023-07-01");
  EXPECT_EQ(s1["router_facts"]["bgp_oper_revision"], "2023-03-01");
  EXPECT_EQ(s1["policy_names"], Json::array({"RM-IN", "RM-OUT"})) << s1.dump();
  EXPECT_EQ(s1["observed_config"]["vrfs"], Json::array({"blue"})) << s1.dump();
  EXPECT_FALSE(s1["observed_config"].contains("bgp_groups"));
  // CLI-in-NETCONF state: BGP over the command line, configuration from NETCONF.
  const Json& s2 = states["r2"];
  ASSERT_EQ(s2["bgp_neighbors"].size(), 1u) << s2.dump();
  EXPECT_EQ(s2["bgp_neighbors"][0]["PeerIP"], "10.0.0.9");
  EXPECT_EQ(s2["router_facts"]["transport"], "netconf");

  // Native deploy: restore point, lock, edit with the legacy deletion, commit, unlock, save.
  EXPECT_EQ(results["deploy-native"].value("status", ""), "success")
      << results["deploy-native"].dump();
  EXPECT_EQ(changes(native.nc->Ops()), (V{"save-config cisco-ia", "lock candidate", "edit-config",
                                          "commit", "unlock candidate", "save-config cisco-ia"}));
  ASSERT_EQ(native.nc->Edits().size(), 1u);
  const std::string edit = native.nc->Edits()[0];
  EXPECT_NE(edit.find("<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><route-map "
                      "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-route-map\">"
                      "<route-map-without-order-seq operation=\"delete\"><name>RM-OLD</name>"),
            std::string::npos)
      << edit;
  EXPECT_NE(edit.find(std::string("<text>") + kSecret + "</text>"), std::string::npos);
  // CLI-in-NETCONF deploy: the escaped lines in one block.
  EXPECT_EQ(results["deploy-cli"].value("status", ""), "success") << results["deploy-cli"].dump();
  ASSERT_EQ(cliNC.nc->Edits().size(), 1u);
  EXPECT_EQ(cliNC.nc->Edits()[0],
            std::string("<cli-config-data-block xmlns=\"http://cisco.com/yang/cisco-ia\">router "
                        "bgp 65000\nneighbor 10.0.0.9 description &lt;edge&gt;\n"
                        "neighbor 10.0.0.9 password ") +
                kSecret + "</cli-config-data-block>");

  // The commit went out and no answer came: the deploy fails, and the startup-config saved
  // before it is put back over a new session.
  const Json& lostRes = results["deploy-lost"];
  EXPECT_EQ(lostRes.value("status", ""), "failed") << lostRes.dump();
  EXPECT_EQ(lostRes.value("error", ""),
            "apply failed: restored startup-config after failed apply; NETCONF commit failed: "
            "read response: EOF")
      << lostRes.dump();
  EXPECT_NE(lostRes.dump().find("restored startup-config after failed apply"), std::string::npos)
      << lostRes.dump();
  EXPECT_EQ(changes(lost.nc->Ops()),
            (V{"save-config cisco-ia", "lock candidate", "edit-config", "commit", "cli"}));
  EXPECT_TRUE(lost.nc->Running().empty()) << lost.nc->Running().size();

  // Neither the router's password nor the artifact's secret leaves the agent.
  for (const std::string& s : {std::string(kPassword), std::string(kSecret)}) {
    EXPECT_EQ(agent.out().find(s), std::string::npos) << s;
    EXPECT_EQ(agent.err().find(s), std::string::npos) << s;
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      EXPECT_EQ(ev.dump().find(s), std::string::npos) << ev.dump();
    }
  }
}

}  // namespace
}  // namespace nimbrook
