// The agent binary (not in demo mode) against the fake core binary and a fake IOS XE router on
// loopback: state collection on an image that refuses some of its reads, a deploy, a soft session
// reset and a refused discovery, all over the SSH command line.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/fakecore/fakecore_process.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPassword[] = "rtr-Pa55word-e2e";
constexpr char kSecret[] = "bgp-Secr3t-e2e";

constexpr char kSummary[] =
    "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
    "10.0.0.2        4        65001     100     101        9    0    0 01:02:03        7\n";

// A router with one neighbour and nothing else: the answers a collection reads.
std::map<std::string, std::string> plainReads() {
  return {{"show version", "Cisco IOS XE Software, Version 17.09.04a"},
          {"show ip bgp summary", kSummary},
          {"show ip interface brief", ""},
          {"show vrf brief", ""},
          {"show ip bgp neighbors", ""},
          {"show interfaces description", ""}};
}

// The router "r1" of a scenario, at the fake router's port.
Json routerR1(const fakerouter::IosRouter& router) {
  return {{"id", "r1"},
          {"name", "r1"},
          {"management_ip", "127.0.0.1"},
          {"management_port", router.Router->Port()},
          {"platform", "ios_xe"},
          {"transport", "ssh"}};
}

// A scenario of one job: r1 deploys an artifact of `text` ("deploy-1").
Json deployOnly(const fakerouter::IosRouter& router, const std::string& text) {
  return {
      {"routers", {routerR1(router)}},
      {"artifacts",
       {{"art-1",
         {{"id", "art-1"}, {"router_id", "r1"}, {"platform", "ios_xe"}, {"config_text", text}}}}},
      {"jobs",
       {{{"job_id", "deploy-1"},
         {"router_id", "r1"},
         {"operation", "deploy"},
         {"artifact_id", "art-1"},
         {"payload", Json::object()}}}}};
}

// The agent binary and the fake core binary on a scenario whose one router is r1, until `jobs`
// results and a state of r1 arrived (or two minutes passed); both are stopped before it
// returns. log holds what both printed, for failure messages.
struct AgentRun {
  fakecore::Received got;
  std::string log;
};
AgentRun runAgent(const std::string& dir, const Json& scenario, const fakerouter::IosRouter& router,
                  size_t jobs) {
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: r1\n    username: admin\n"
                                    << "    password: " << kPassword << "\n";
  std::ofstream(dir + "/known_hosts") << router.Router->KnownHostsLine();
  AgentRun run;
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  if (url.empty()) {
    ADD_FAILURE() << core.out() << core.err();
    return run;
  }
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", fakecore::WriteAgentConfig(dir, url)},
                               fakecore::NoInternetEnv());
  EXPECT_TRUE(agent.started());
  run.got = fakecore::AwaitResultsAndState(core, jobs, "r1", Clock::now() + 120s);
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(agent.finish(Clock::now() + 20s));
  ::kill(core.pid(), SIGTERM);
  EXPECT_TRUE(core.finish(Clock::now() + 10s));
  run.log = core.out() + agent.out();
  return run;
}

TEST(IosXEAgentE2E, CollectDeployResetAndPull) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();

  fakerouter::IosCliOptions cli;
  cli.Show = {
      {"show version", "Cisco IOS XE Software, Version 17.09.04a"},
      {"show ip bgp summary", kSummary},
      {"show ip interface brief",
       "Interface              IP-Address      OK? Method Status                Protocol\n"
       "GigabitEthernet1       10.0.0.1        YES manual up                    up\n"},
      {"clear ip bgp 10.0.0.2 soft", ""},
      // No VRFs: an empty answer.
      {"show vrf brief", ""},
      {"show ip bgp neighbors", ""},
      {"show interfaces description", ""},
  };
  // An image without the IPv6 commands and an AAA profile refusing the etherchannel summary:
  // reads that only complete a domain, so both domains are still reported.
  cli.Invalid = {"show bgp ipv6 unicast summary", "show bgp ipv6 unicast neighbors"};
  cli.Unauthorized = {"show etherchannel summary"};
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  auto router = fakerouter::StartIosRouter(cli, base, {"route-map RM-IN permit 10"});
  ASSERT_TRUE(router) << router.error().message();
  const int port = router->Router->Port();

  Json scenario = {
      {"routers",
       {{{"id", "r1"},
         {"name", "r1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", port},
         {"platform", "ios_xe"},
         {"transport", "ssh"}}}},
      {"artifacts",
       {{"art-1",
         {{"id", "art-1"},
          {"router_id", "r1"},
          {"platform", "ios_xe"},
          {"config_text",
           "router bgp 65000\n neighbor 10.0.0.2 remote-as 65001\n"
           " neighbor 10.0.0.2 password "
           "{{nbrk-secret:bgp.password:123e4567-e89b-12d3-a456-426614174000}}\n"},
          {"secrets", {{"bgp.password:123e4567-e89b-12d3-a456-426614174000", kSecret}}}}}}},
      {"jobs",
       {{{"job_id", "deploy-1"},
         {"router_id", "r1"},
         {"operation", "deploy"},
         {"artifact_id", "art-1"},
         {"payload", Json::object()}},
        {{"job_id", "reset-1"},
         {"router_id", "r1"},
         {"operation", "reset_session"},
         {"artifact_id", ""},
         {"payload", {{"peer_ip", "10.0.0.2"}, {"mode", "soft"}}}},
        {{"job_id", "pull-1"},
         {"router_id", "r1"},
         {"operation", "pull_config"},
         {"artifact_id", ""},
         {"payload", Json::object()}}}}};
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: r1\n    username: admin\n"
                                    << "    password: " << kPassword << "\n";
  std::ofstream(dir + "/known_hosts") << router->Router->KnownHostsLine();

  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string config = fakecore::WriteAgentConfig(dir, url);
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", config}, fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results;
  std::optional<Json> state;
  const auto deadline = Clock::now() + 120s;
  while ((results.size() < 3 || !state) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      const Json& p = ev["payload"];
      if (ev.value("type", "") == "job.result") results[p.value("job_id", "")] = p;
      if (ev.value("type", "") == "agent.state" && p.value("router_id", "") == "r1") state = p;
    }
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 20s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_TRUE(state) << core.out() << agent.out();
  ASSERT_EQ(results.size(), 3u) << core.out() << agent.out();

  // Collection.
  EXPECT_EQ(state->value("platform", ""), "ios_xe");
  EXPECT_TRUE(state->value("collected_at", "").ends_with("Z")) << state->dump();
  EXPECT_EQ((*state)["router_facts"]["transport"], "ssh");
  EXPECT_EQ((*state)["router_facts"]["rollback_supported"], "true");
  ASSERT_EQ((*state)["bgp_neighbors"].size(), 1u) << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"][0]["PeerIP"], "10.0.0.2");
  ASSERT_EQ((*state)["interfaces"].size(), 1u) << state->dump();
  EXPECT_EQ((*state)["policy_names"], Json::array({"RM-IN"})) << state->dump();
  EXPECT_TRUE((*state)["observed_config"].contains("bgp_neighbors_configured")) << state->dump();
  // Each skipped read is logged once, not once a round.
  for (const std::string cmd : {"show bgp ipv6 unicast summary", "show etherchannel summary"}) {
    const std::string log = agent.out() + agent.err();
    const std::string needle = "\"command\":\"" + cmd + "\"";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << cmd << "\n" << log;
  }

  // Deploy: restore point, the change, the save in the commit.
  const Json& deploy = results["deploy-1"];
  EXPECT_EQ(deploy.value("status", ""), "success") << deploy.dump();
  auto sessions = router->State->Sessions();
  const std::vector<std::string> setup = {"terminal length 0", "terminal width 512",
                                          "terminal no edit"};
  auto with = [&](std::vector<std::string> lines) {
    std::vector<std::string> s = setup;
    s.insert(s.end(), lines.begin(), lines.end());
    s.emplace_back("exit");
    return s;
  };
  EXPECT_EQ(sessions, (std::vector<std::vector<std::string>>{
                          with({"write memory"}),
                          with({"configure terminal", "file prompt quiet", "router bgp 65000",
                                "neighbor 10.0.0.2 remote-as 65001",
                                std::string("neighbor 10.0.0.2 password ") + kSecret, "end"}),
                          with({"write memory"})}));

  // Reset: the soft form, once.
  EXPECT_EQ(results["reset-1"].value("status", ""), "success") << results["reset-1"].dump();
  auto execs = router->State->Execs();
  EXPECT_EQ(std::count(execs.begin(), execs.end(), "clear ip bgp 10.0.0.2 soft"), 1);

  // Discovery is refused, not faked empty.
  EXPECT_EQ(results["pull-1"].value("status", ""), "failed");
  EXPECT_EQ(results["pull-1"].value("error", ""),
            "unsupported: PullConfig is not implemented for platform iosxe")
      << results["pull-1"].dump();

  // Neither the router's password nor the artifact's secret leaves the agent.
  for (const std::string& s : {std::string(kPassword), std::string(kSecret)}) {
    EXPECT_EQ(agent.out().find(s), std::string::npos) << s;
    EXPECT_EQ(agent.err().find(s), std::string::npos) << s;
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      EXPECT_EQ(ev.dump().find(s), std::string::npos) << ev.dump();
    }
  }
}

// Replies as IOS XE prints them, read through the agent: IPv6 neighbours whose address wraps
// onto a line of its own, a state of two words, an asdot AS; route lists with classful
// networks, a RIB failure, another path and a wrapped IPv6 network.
TEST(IosXEAgentE2E, StateAndPrefixesAsTheRouterPrintsThem) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string header =
      "BGP router identifier 10.0.0.1, local AS number 65000\n"
      "BGP table version is 9, main routing table version 9\n\n"
      "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n";
  const std::string legend =
      "BGP table version is 27, local router ID is 10.0.0.1\n"
      "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,\n"
      "              r RIB-failure, S Stale, m multipath, b backup-path, f RT-Filter,\n"
      "Origin codes: i - IGP, e - EGP, ? - incomplete\n\n"
      "     Network          Next Hop            Metric LocPrf Weight Path\n";
  fakerouter::IosCliOptions cli;
  cli.Show = {
      {"show version", "Cisco IOS XE Software, Version 17.09.04a"},
      {"show ip bgp summary",
       header +
           "10.0.0.2        4         1.10     100     101        9    0    0 01:02:03        7\n"},
      {"show bgp ipv6 unicast summary",
       header +
           "2001:DB8:CAFE:100::2\n"
           "                4        65001      52      50        9    0    0 00:41:10        2\n"
           "2001:DB8:CAFE:200::2\n"
           "                4        65002       0       0        1    0    0 00:03:15 Idle "
           "(Admin)\n"
           "2001:DB8:CAFE:300::2\n"
           "                4        65003       0       0        1    0    0 never    Active\n"},
      {"show vrf brief", ""},
      {"show ip bgp neighbors", ""},
      {"show bgp ipv6 unicast neighbors", ""},
      {"show ip interface brief", ""},
      {"show ip bgp neighbors 10.0.0.2 routes",
       legend + " *>   10.0.0.0         10.0.0.2                 0             0 65001 i\n"
                " *>   172.16.0.0       10.0.0.2                 0             0 65001 i\n"
                " r>   192.168.50.0     10.0.0.2                 0             0 65001 i\n"
                " *                     10.0.0.3                 0             0 65002 i\n"
                " *>   192.168.1.0/25   10.0.0.2                 0             0 65001 i\n"
                " *>   0.0.0.0          10.0.0.2                 0             0 65001 i\n\n"
                "Total number of prefixes 5 \n"},
      {"show bgp ipv6 unicast neighbors 2001:db8:cafe:100::2 advertised-routes",
       legend + " *>   2001:DB8:CAFE:1::/64\n"
                "                       ::                       0         32768 i\n"
                " *>   2001:DB8::/32    ::                       0         32768 i\n"
                " *>   fd00:58::/64     ::                       0         32768 i\n\n"
                "Total number of prefixes 3 \n"},
      // No header to say where the codes end: "*>a" and "bcd::/48", or "*>" and "abcd::/48".
      {"show ip bgp neighbors 10.0.0.2 advertised-routes",
       "*>abcd::/48         ::                       0         32768 i\n"},
  };
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  auto router = fakerouter::StartIosRouter(cli, base, {});
  ASSERT_TRUE(router) << router.error().message();
  Json scenario = {{"routers", {routerR1(*router)}},
                   {"jobs",
                    {{{"job_id", "received"},
                      {"router_id", "r1"},
                      {"operation", "prefix_query"},
                      {"artifact_id", ""},
                      {"payload", {{"peer_ip", "10.0.0.2"}}}},
                     {{"job_id", "advertised"},
                      {"router_id", "r1"},
                      {"operation", "advertised_prefix_query"},
                      {"artifact_id", ""},
                      {"payload", {{"peer_ip", "2001:db8:cafe:100::2"}}}},
                     {{"job_id", "unreadable"},
                      {"router_id", "r1"},
                      {"operation", "advertised_prefix_query"},
                      {"artifact_id", ""},
                      {"payload", {{"peer_ip", "10.0.0.2"}}}}}}};
  auto run = runAgent(dir, scenario, *router, 3);
  auto& [results, state] = run.got;
  ASSERT_TRUE(state) << run.log;
  ASSERT_EQ(results.size(), 3u) << run.log;

  // Every neighbour, the wrapped ones included, with the plain AS number.
  std::vector<std::string> got;
  for (const auto& n : (*state)["bgp_neighbors"]) {
    got.push_back(fmt::format("{}|{}|{}|{}", n.value("PeerIP", ""), n.value("ASN", ""),
                              n.value("State", ""), n.value("ReceivedPrefixes", 0)));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{
               "10.0.0.2|65546|Established|7", "2001:db8:cafe:100::2|65001|Established|2",
               "2001:db8:cafe:200::2|65002|Idle (Admin)|0", "2001:db8:cafe:300::2|65003|Active|0"}))
      << state->dump();

  const Json& received = results["received"];
  EXPECT_EQ(received.value("status", ""), "success") << received.dump();
  EXPECT_EQ(received["validation_results"]["count"], 5) << received.dump();
  for (const char* p :
       {"10.0.0.0/8", "172.16.0.0/16", "192.168.50.0/24", "192.168.1.0/25", "0.0.0.0/0"}) {
    EXPECT_NE(received.dump().find(p), std::string::npos) << p << " " << received.dump();
  }
  const Json& advertised = results["advertised"];
  EXPECT_EQ(advertised.value("status", ""), "success") << advertised.dump();
  EXPECT_EQ(advertised["validation_results"]["count"], 3) << advertised.dump();
  for (const char* p : {"2001:DB8:CAFE:1::/64", "2001:DB8::/32", "\"fd00:58::/64\""}) {
    EXPECT_NE(advertised.dump().find(p), std::string::npos) << p << " " << advertised.dump();
  }
  // A line read two ways is reported, never guessed at.
  const Json& unreadable = results["unreadable"];
  EXPECT_EQ(unreadable.value("status", ""), "failed") << unreadable.dump();
  EXPECT_EQ(
      unreadable.value("error", ""),
      "ssh \"show ip bgp neighbors 10.0.0.2 advertised-routes\": 1 route line(s) can be "
      "read as more than one network, the status codes running into it: \"*>abcd::/48         "
      "::                       0         32768 i\"")
      << unreadable.dump();
}

// A running configuration as IOS XE prints it, pasted as the artifact and deployed by the agent:
// a new hostname, sub-modes IOS names without "config", an access-list entry the router already
// holds, and the closing "end". The deploy succeeds; the router's notice is a warning.
TEST(IosXEAgentE2E, APastedRunningConfigurationDeploys) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  fakerouter::IosCliOptions cli;
  cli.Show = plainReads();  // the router itself answers the entry it holds
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  auto router = fakerouter::StartIosRouter(
      cli, base, {"ip access-list extended ACL-58", " 10 permit ip any any"});
  ASSERT_TRUE(router) << router.error().message();
  const std::vector<std::string> lines = {"version 17.9",
                                          "hostname NB58",
                                          "ip dhcp pool NB58",
                                          " network 10.58.0.0 255.255.255.0",
                                          "crypto pki trustpoint TP-self-signed-58",
                                          " enrollment selfsigned",
                                          "crypto ipsec transform-set TS-58 esp-aes esp-sha-hmac",
                                          " mode tunnel",
                                          "ip access-list extended ACL-58",
                                          " 10 permit ip any any",
                                          "call-home",
                                          " profile \"CiscoTAC-1\"",
                                          "  active",
                                          "end"};
  std::string text = "!\n";
  for (const auto& l : lines) text += l + "\n!\n";
  auto run = runAgent(dir, deployOnly(*router, text), *router, 1);
  auto& results = run.got.results;
  ASSERT_EQ(results.size(), 1u) << run.log;

  const Json& deploy = results["deploy-1"];
  EXPECT_EQ(deploy.value("status", ""), "success") << deploy.dump();
  EXPECT_NE(std::find(deploy["warnings"].begin(), deploy["warnings"].end(),
                      "router noted on \"10 permit ip any any\": % Duplicate sequence number"),
            deploy["warnings"].end())
      << deploy.dump();
  // Every line typed once, in configuration mode; the artifact's "end" closed the session.
  std::vector<std::string> typed = {"terminal length 0", "terminal width 512", "terminal no edit",
                                    "configure terminal", "file prompt quiet"};
  for (const auto& l : lines) typed.push_back(l.substr(l.find_first_not_of(' ')));
  typed.emplace_back("exit");
  auto sessions = router->State->Sessions();
  ASSERT_EQ(sessions.size(), 3u) << deploy.dump();  // restore point, the change, the save
  EXPECT_EQ(sessions[1], typed);
  EXPECT_EQ(router->State->Hostname("R1"), "NB58");
  EXPECT_EQ(router->State->Startup(), router->State->Running());
}

// A banner as "show running-config" prints it and lines holding '?', deployed by the agent: the
// router holds each line as written (a '?' entered, not taken as a request for help) and the
// banner's text without a 'C' of the pasted "^C", and a second deploy changes nothing.
TEST(IosXEAgentE2E, ABannerAndAQuestionMarkDeployAsWritten) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  fakerouter::IosCliOptions cli;
  cli.Show = plainReads();
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  auto router = fakerouter::StartIosRouter(cli, base, {"hostname R1"});
  ASSERT_TRUE(router) << router.error().message();
  const std::string text =
      "!\nbanner motd ^C\nAuthorised access only\n! monitored\n\n^C\n"
      "ip as-path access-list 10 permit ^65001_?$\n"
      "interface Loopback1\n description Is this the uplink?\n!\nend\n";
  Json scenario = deployOnly(*router, text);
  scenario["jobs"].push_back({{"job_id", "deploy-2"},
                              {"router_id", "r1"},
                              {"operation", "deploy"},
                              {"artifact_id", "art-1"},
                              {"payload", Json::object()}});
  auto run = runAgent(dir, scenario, *router, 2);
  auto& results = run.got.results;
  ASSERT_EQ(results.size(), 2u) << run.log;
  const std::vector<std::string> want = {
      "hostname R1", "banner motd ^C\nAuthorised access only\n! monitored\n\n^C",
      "ip as-path access-list 10 permit ^65001_?$", "interface Loopback1",
      " description Is this the uplink?"};
  for (const char* job : {"deploy-1", "deploy-2"}) {
    const Json& deploy = results[job];
    EXPECT_EQ(deploy.value("status", ""), "success") << deploy.dump();
    EXPECT_FALSE(deploy.contains("warnings")) << deploy.dump();
  }
  EXPECT_EQ(router->State->Running(), want);
  EXPECT_EQ(router->State->Startup(), want);
  auto sessions = router->State->Sessions();
  ASSERT_GE(sessions.size(), 2u);
  const std::vector<std::string> typed = {"terminal length 0",
                                          "terminal width 512",
                                          "terminal no edit",
                                          "configure terminal",
                                          "file prompt quiet",
                                          "banner motd ^",
                                          "Authorised access only",
                                          "! monitored",
                                          "",
                                          "^",
                                          "ip as-path access-list 10 permit ^65001_?$",
                                          "interface Loopback1",
                                          "description Is this the uplink?",
                                          "end",
                                          "exit"};
  EXPECT_EQ(sessions[1], typed);
}

// A deploy that renames the router and then meets a refused line: the restore puts the saved
// configuration back, name included, and the job says it was restored (not that the restore
// timed out waiting for the new name's prompt).
TEST(IosXEAgentE2E, ARenamingDeployThatFailsIsRestoredUnderTheOldName) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  fakerouter::IosCliOptions cli;
  cli.Show = plainReads();
  cli.Invalid = {"router bgp 65000"};
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  const std::vector<std::string> before = {"hostname R1", "ip access-list extended ACL-58"};
  auto router = fakerouter::StartIosRouter(cli, base, before);
  ASSERT_TRUE(router) << router.error().message();
  auto run =
      runAgent(dir, deployOnly(*router, "hostname NB58\nrouter bgp 65000\nend\n"), *router, 1);
  auto& results = run.got.results;
  ASSERT_EQ(results.size(), 1u) << run.log;
  const Json& deploy = results["deploy-1"];
  EXPECT_EQ(deploy.value("status", ""), "failed") << deploy.dump();
  EXPECT_NE(deploy.dump().find("restored startup-config after failed apply"), std::string::npos)
      << deploy.dump();
  EXPECT_EQ(deploy.dump().find("timeout waiting for prompt"), std::string::npos) << deploy.dump();
  EXPECT_EQ(router->State->Running(), before);
  EXPECT_EQ(router->State->Hostname(""), "R1");
}

// Routers that reset the connection mid-collection, among routers that do not: the agent never
// shuts down or closes a descriptor number it no longer owns (seen from outside, under strace),
// so every other router's session, and the core link, keep going.
TEST(IosXEAgentE2E, RoutersThatResetTheConnectionCutNoOtherSession) {
  constexpr char kStrace[] = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "no " << kStrace;
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  constexpr int kRouters = 8;
  auto resets = [](int i) { return i % 2 == 0; };

  fakerouter::IosCliOptions cli;
  cli.Show = plainReads();
  std::vector<fakerouter::IosRouter> routers;
  Json list = Json::array();
  std::ofstream auth(dir + "/auth.yaml");
  std::ofstream known(dir + "/known_hosts");
  auth << "routers:\n";
  for (int i = 1; i <= kRouters; ++i) {
    fakerouter::IosCliOptions c = cli;
    if (resets(i)) c.Reset = {"show ip bgp summary"};
    fakerouter::FakeRouterOptions base;
    base.Password = kPassword;
    auto r = fakerouter::StartIosRouter(c, base, {});
    ASSERT_TRUE(r) << r.error().message();
    const std::string id = "r" + std::to_string(i);
    list.push_back({{"id", id},
                    {"name", id},
                    {"management_ip", "127.0.0.1"},
                    {"management_port", r->Router->Port()},
                    {"platform", "ios_xe"},
                    {"transport", "ssh"}});
    auth << "  - router_id: " << id << "\n    username: admin\n    password: " << kPassword << "\n";
    known << r->Router->KnownHostsLine();
    routers.push_back(std::move(*r));
  }
  auth.close();
  known.close();

  testutil::Subprocess core(fakecore::ScenarioArgs(dir, Json{{"routers", list}}, "agent-e2e"),
                            NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string config =
      fakecore::WriteAgentConfig(dir, url, fmt::format("collection_concurrency: {}\n", kRouters));
  const std::string trace = dir + "/strace.txt";
  testutil::AgentProcess agent({kStrace, "-f", "-qq", "-e", "trace=close,shutdown", "-o", trace,
                                NB_AGENT_BINARY, "-config", config},
                               fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> states;
  const auto deadline = Clock::now() + 180s;
  while (states.size() < static_cast<size_t>(kRouters) && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      const Json& p = ev["payload"];
      if (ev.value("type", "") == "agent.state") states[p.value("router_id", "")] = p;
    }
  }
  // The agent is strace's child; strace ends with it.
  pid_t agentPid = 0;
  std::ifstream(fmt::format("/proc/{}/task/{}/children", agent.pid(), agent.pid())) >> agentPid;
  ASSERT_GT(agentPid, 0);
  ::kill(agentPid, SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 30s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_EQ(states.size(), static_cast<size_t>(kRouters)) << core.out() << agent.out();

  for (int i = 1; i <= kRouters; ++i) {
    const Json& st = states["r" + std::to_string(i)];
    SCOPED_TRACE(st.dump());
    if (resets(i)) {
      // Cut off at its summary: its neighbours are not observed, never reported empty.
      EXPECT_FALSE(st.contains("bgp_neighbors"));
    } else {
      ASSERT_EQ(st["bgp_neighbors"].size(), 1u);
      EXPECT_EQ(st["bgp_neighbors"][0]["PeerIP"], "10.0.0.2");
    }
  }
  std::ifstream in(trace);
  std::string line, stale;
  size_t calls = 0;
  while (std::getline(in, line)) {
    ++calls;
    if (line.find("EBADF") != std::string::npos) stale += line + "\n";
  }
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(stale, "") << "close/shutdown of a number the agent no longer owned";
}

}  // namespace
}  // namespace nimbrook
