// The agent binary outside demo mode against nimbrook-fakecore and three RouterOS fakes: two
// plain, one TLS on 8729 whose self-signed certificate is pinned through router_ca_file. State
// collection, a deploy whose secret reaches the router but never the core or the log, a deploy
// that fails validation on a stale session and is rolled back, a deploy whose artifact fails
// partway and leaves the router as it was, a hard reset that removed a connection and could
// not put it back, and the queries. Two more routers misbehave during a deploy: one answers a
// clean-up print 35 s late (past the 30 s a word may take), one drops off the network. The agent
// runs with a private /var/lib, where the second deploy's restore point must be kept whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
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

// A router whose second artifact line is refused, and a connection (not the agent's) that a
// hard reset removes and the router then refuses to take back.
Json seedFailing() {
  return Json::parse(R"J({
    "/system/resource": [{"version": "7.16", "board-name": "CCR2004"}],
    "/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}],
    "/routing/filter/rule": [{"chain": "nbrk-in", "rule": "accept", "comment": "nimbrook"}],
    "/routing/bgp/template": [{"name": "nbrk-t0", "as": "65000", "comment": "nimbrook"}],
    "/routing/bgp/connection": [{"name": "nbrk-p0", "remote.address": "127.0.0.2",
                                 "remote.as": "65001", "templates": "nbrk-t0",
                                 "tcp-md5-key": "E2e-Md5-key", "comment": "nimbrook"},
                                {"name": "peer-stuck", "remote.address": "127.0.0.4",
                                 "remote.as": "65004", ".about": "prefix limit exceeded"}]
  })J");
}

Json hooksFailing() {
  return Json::parse(R"J([
    {"word": "/routing/bgp/connection/add", "when": {"name": "nbrk-bad"},
     "trap": "input does not match any value of template"},
    {"word": "/routing/bgp/connection/add", "when": {"name": "peer-stuck"},
     "trap": "failure: tcp-md5-key=Hook-s3cret is not valid"}
  ])J");
}

// A busy router: the deploy's clean-up print of the num-lists is answered 35 s late, and the
// artifact's last line would be refused. The owned rule stands between the operator's rules.
Json seedBusy() {
  return Json::parse(R"J({
    "/system/resource": [{"version": "7.16", "board-name": "CCR2116"}],
    "/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}],
    "/routing/filter/rule": [{"chain": "bgp-in", "rule": "if (dst in 10.0.0.0/8) { reject }"},
                             {"chain": "nbrk-in", "rule": "accept", "comment": "nimbrook"},
                             {"chain": "bgp-in", "rule": "accept", "comment": "catch-all"}],
    "/ip/firewall/address-list": [{"list": "nbrk-block", "address": "10.66.0.1",
                                   "comment": "nimbrook"},
                                  {"list": "ops", "address": "10.77.0.1", "comment": "it's ours"}]
  })J");
}

Json hooksBusy() {
  return Json::parse(R"J([
    {"word": "/routing/bgp/connection/add", "when": {"name": "nbrk-p9"},
     "trap": "value of hold-time out of range"}
  ])J");
}

// A router that drops off the network at the deploy's BGP connection add, holding 300 owned
// address-list entries: more than a job log keeps.
Json seedVanishing() {
  Json s = Json::parse(R"J({
    "/system/resource": [{"version": "7.16", "board-name": "CCR1036"}],
    "/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}],
    "/routing/bgp/connection": [{"name": "nbrk-p0", "remote.address": "127.0.0.2",
                                 "remote.as": "65001", "tcp-md5-key": "Ab'Tail9\"Secret",
                                 "comment": "nimbrook"}]
  })J");
  Json& lists = s["/ip/firewall/address-list"] = Json::array();
  for (int i = 0; i < 300; ++i) {
    lists.push_back(
        {{"list", "nbrk-block"},
         {"address", "10.55." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
         {"comment", "nimbrook"}});
  }
  return s;
}

// A menu dump or seed as path -> rows without ".id", sorted: restored rows come back with new
// ids after the rows that stayed.
std::map<std::string, std::vector<std::string>> menusOf(const Json& j) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [path, rows] : j.items()) {
    std::vector<std::string> kept;
    for (Json row : rows) {
      row.erase(".id");
      kept.push_back(nlohmann::json::parse(row.dump()).dump());  // keys in sorted order
    }
    std::sort(kept.begin(), kept.end());
    if (!kept.empty()) out[path] = std::move(kept);
  }
  return out;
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
  // The plain and the failing router lack menus of other RouterOS versions and packages: they
  // are collected whole, deploy, and restore all the same.
  const std::vector<std::string> missing = {"--missing-menu", "/routing/isis",
                                            "--missing-menu", "/ipv6",
                                            "--missing-menu", "/routing/filter/address-list"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), missing.begin(), missing.end());
    return args;
  };
  testutil::Subprocess plain(with({"--password", kRouterPassword, "--seed", dir + "/plain.json",
                                   "--log", dir + "/plain.log"}),
                             NB_ROS_FAKE_BIN);
  std::ofstream(dir + "/failing.json") << seedFailing().dump();
  std::ofstream(dir + "/hooks.json") << hooksFailing().dump();
  testutil::Subprocess failing(
      with({"--password", kRouterPassword, "--seed", dir + "/failing.json", "--hooks",
            dir + "/hooks.json", "--dump", dir + "/failing.dump"}),
      NB_ROS_FAKE_BIN);
  // The TLS router must sit on 8729 (the port selects TLS), so it listens on a loopback
  // address of this run's own, 127.87.x.y from the process id: no other test listens there,
  // and two runs at once (two checkouts on one machine) do not meet. Should one be taken all
  // the same, the next address is tried.
  std::unique_ptr<testutil::Subprocess> tls;
  std::string tlsHost;
  for (int attempt = 0; attempt < 8 && !tls; ++attempt) {
    const unsigned n = unsigned(::getpid()) + unsigned(attempt) * 7919u;
    tlsHost = "127.87." + std::to_string((n >> 8) % 256) + "." + std::to_string(n % 254 + 1);
    auto p = std::make_unique<testutil::Subprocess>(
        std::vector<std::string>{"--host", tlsHost, "--port", "8729", "--login", "challenge",
                                 "--password", kRouterPassword, "--cert", dir + "/tls.pem", "--key",
                                 dir + "/tls-key.pem", "--seed", dir + "/stale.json", "--log",
                                 dir + "/tls.log"},
        NB_ROS_FAKE_BIN);
    if (portOf(*p) == 8729) tls = std::move(p);
  }
  ASSERT_TRUE(tls) << "no 127.87.x.y address took 8729";
  std::ofstream(dir + "/busy.json") << seedBusy().dump();
  std::ofstream(dir + "/busy-hooks.json") << hooksBusy().dump();
  testutil::Subprocess busy(
      {"--password", kRouterPassword, "--seed", dir + "/busy.json", "--hooks",
       dir + "/busy-hooks.json", "--late", "/routing/filter/num-list/print#2=35000", "--dump",
       dir + "/busy.dump", "--log", dir + "/busy.log"},
      NB_ROS_FAKE_BIN);
  std::ofstream(dir + "/vanishing.json") << seedVanishing().dump();
  testutil::Subprocess vanishing({"--password", kRouterPassword, "--seed", dir + "/vanishing.json",
                                  "--drop-off", "/routing/bgp/connection/add"},
                                 NB_ROS_FAKE_BIN);
  const int plainPort = portOf(plain);
  ASSERT_GT(plainPort, 0) << plain.err();
  const int failingPort = portOf(failing);
  ASSERT_GT(failingPort, 0) << failing.err();
  const int busyPort = portOf(busy);
  ASSERT_GT(busyPort, 0) << busy.err();
  const int vanishingPort = portOf(vanishing);
  ASSERT_GT(vanishingPort, 0) << vanishing.err();

  auto router = [](const char* id, int port, std::string host = "127.0.0.1") {
    return Json{{"id", id},
                {"name", id},
                {"management_ip", host},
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
      {"routers",
       {router("mt1", plainPort), router("mt2", 8729, tlsHost), router("mt3", failingPort),
        router("mt4", busyPort), router("mt5", vanishingPort)}},
      {"artifacts",
       {{"a-secret",
         artifact("a-secret", "mt1",
                  std::string("/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.2 "
                              "remote.as=65001 tcp-md5-key={{nbrk-secret:") +
                      kSecretRef + "}}\n/routing filter rule add chain=nbrk-in rule=accept\n",
                  {{kSecretRef, kSecret}})},
        {"a-stale",
         artifact("a-stale", "mt2", "/routing filter rule add chain=nbrk-in rule=accept\n",
                  Json::object())},
        {"a-fail", artifact("a-fail", "mt3",
                            "/routing filter rule add chain=nbrk-new rule=accept\n"
                            "/routing bgp connection add name=nbrk-bad remote.address=127.0.0.6 "
                            "remote.as=65009 templates=nbrk-t0\n",
                            Json::object())},
        {"a-busy", artifact("a-busy", "mt4",
                            "/routing filter rule add chain=nbrk-in rule=reject\n"
                            "/routing bgp connection add name=nbrk-p9 remote.address=127.0.0.9\n",
                            Json::object())},
        {"a-vanish", artifact("a-vanish", "mt5",
                              "/ip firewall address-list add list=nbrk-block address=10.56.0.1\n"
                              "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.2\n",
                              Json::object())}}},
      {"jobs",
       {job("j-secret", "mt1", "deploy", "a-secret", Json::object()),
        job("j-stale", "mt2", "deploy", "a-stale", Json::object()),
        job("j-health", "mt1", "health_check", "", Json::object()),
        job("j-prefix", "mt1", "prefix_query", "", {{"peer_ip", "127.0.0.2"}}),
        job("j-detail", "mt1", "neighbor_detail", "", {{"peer_ip", "127.0.0.2"}}),
        job("j-reset", "mt1", "reset_session", "", {{"peer_ip", "127.0.0.2"}, {"mode", "soft"}}),
        job("j-pull", "mt1", "pull_config", "", Json::object()),
        job("j-fail", "mt3", "deploy", "a-fail", Json::object()),
        job("j-hard", "mt3", "reset_session", "", {{"peer_ip", "127.0.0.4"}, {"mode", "hard"}}),
        job("j-busy", "mt4", "deploy", "a-busy", Json::object()),
        job("j-vanish", "mt5", "deploy", "a-vanish", Json::object())}},
  };
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  std::ofstream(dir + "/auth.yaml") << "routers:\n";
  {
    std::ofstream auth(dir + "/auth.yaml", std::ios::app);
    for (const char* id : {"mt1", "mt2", "mt3", "mt4", "mt5"}) {
      auth << "  - router_id: " << id << "\n    username: admin\n    password: " << kRouterPassword
           << "\n    ssh_key_file: \"\"\n    api_token: \"\"\n";
    }
  }
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-e2e\n"
                                         "agent_token: token-e2e\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\nrouter_ca_file: "
                                      << dir << "/tls.pem\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results;
  std::map<std::string, Json> states;
  auto deadline = Clock::now() + 180s;
  while ((results.size() < 11 || states.size() < 5) && Clock::now() < deadline) {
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
  for (auto* p : {&plain, tls.get(), &failing, &busy, &vanishing}) {
    ::kill(p->pid(), SIGTERM);
    ASSERT_TRUE(p->finish(Clock::now() + 10s));
  }
  ASSERT_EQ(results.size(), 11u) << core.out() << "\n" << agent.out();
  ASSERT_EQ(states.size(), 5u) << core.out();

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
  // No domain is lost to the menus the router lacks.
  for (const char* domain : {"bgp_neighbors", "prefix_lists", "policy_names", "interfaces"}) {
    EXPECT_TRUE(s1.contains(domain)) << domain << ": " << s1.dump();
  }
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

  // The stale-session deploy: validation fails and the rollback puts back the rule and the BGP
  // connection the deploy's clean-up removed.
  const Json& stale = results["j-stale"];
  EXPECT_EQ(stale.value("status", ""), "failed") << stale.dump();
  EXPECT_EQ(stale["validation_results"]["rolled_back"], true) << stale.dump();
  EXPECT_NE(stale.dump().find("MT_LOCKOUT_REQUIRES_REBOOT"), std::string::npos) << stale.dump();
  EXPECT_NE(stale.dump().find("pre-apply snapshot restored"), std::string::npos) << stale.dump();

  // The deploy whose second line the router refused: failed, the job log names the restore,
  // and the router holds what it held before, but for the connection the hard reset removed
  // and could not put back; that reset failed and says so, with what it did.
  const Json& failed = results["j-fail"];
  EXPECT_EQ(failed.value("status", ""), "failed") << failed.dump();
  EXPECT_NE(failed.value("error", "")
                .find("RouterOS API apply failed: apply line [/routing bgp "
                      "connection add name=nbrk-bad"),
            std::string::npos)
      << failed.dump();
  EXPECT_TRUE(failed.value("error", "")
                  .starts_with("apply failed: restored pre-apply configuration; apply_error: "
                               "RouterOS API apply failed: "))
      << failed.dump();
  EXPECT_NE(failed.dump().find("restoring the pre-apply configuration"), std::string::npos)
      << failed.dump();
  EXPECT_NE(failed.dump().find("pre-apply snapshot restored"), std::string::npos) << failed.dump();
  const Json& hard = results["j-hard"];
  EXPECT_EQ(hard.value("status", ""), "failed") << hard.dump();
  EXPECT_NE(hard.value("error", "").find("refused: the connection was removed"), std::string::npos)
      << hard.dump();
  EXPECT_NE(hard.value("error", "")
                .find("add it by hand if it is missing: /routing bgp "
                      "connection add name=peer-stuck"),
            std::string::npos)
      << hard.dump();
  EXPECT_NE(hard.dump().find("removed stuck connection peer-stuck (prefix limit exceeded)"),
            std::string::npos)
      << hard.dump();
  std::ifstream dumpIn(dir + "/failing.dump");
  std::stringstream dumped;
  dumped << dumpIn.rdbuf();
  Json want = seedFailing();
  auto& conns = want["/routing/bgp/connection"];
  conns.erase(std::remove_if(conns.begin(), conns.end(),
                             [](const Json& r) { return r["name"] == "peer-stuck"; }),
              conns.end());
  EXPECT_EQ(menusOf(Json::parse(dumped.str())), menusOf(want)) << dumped.str();

  EXPECT_EQ(results["j-health"].value("status", ""), "success") << results["j-health"].dump();
  EXPECT_EQ(results["j-prefix"]["validation_results"]["count"], 2) << results["j-prefix"].dump();
  EXPECT_EQ(results["j-detail"].value("status", ""), "success") << results["j-detail"].dump();
  EXPECT_NE(results["j-detail"].dump().find("Established"), std::string::npos);
  EXPECT_EQ(results["j-reset"].value("status", ""), "success") << results["j-reset"].dump();
  // The soft reset is a route refresh on the session: the connection never went down.
  std::vector<std::string> plainWords;
  for (const auto& line : logged(dir + "/plain.log")) plainWords.push_back(line.value("word", ""));
  EXPECT_EQ(std::count(plainWords.begin(), plainWords.end(), "/routing/bgp/session/refresh"), 1);
  EXPECT_EQ(std::count(plainWords.begin(), plainWords.end(), "/routing/bgp/session/resend"), 1);
  EXPECT_EQ(std::count(plainWords.begin(), plainWords.end(), "/routing/bgp/connection/disable"), 0);
  EXPECT_EQ(results["j-pull"].value("status", ""), "success") << results["j-pull"].dump();

  // The busy router: its late answer was never read as another command's. The apply failed
  // at the clean-up, nothing more went out on that connection, the restore ran over a new one,
  // and the router holds what it held, rule order included, with no dead-man entry left.
  const Json& busyRes = results["j-busy"];
  EXPECT_EQ(busyRes.value("status", ""), "failed") << busyRes.dump();
  const std::string busyErr = busyRes.value("error", "");
  EXPECT_NE(busyErr.find("RouterOS cleanup failed: connection out of step after "
                         "/routing/filter/num-list/print: read word: i/o timeout; not reused"),
            std::string::npos)
      << busyRes.dump();
  EXPECT_TRUE(busyErr.starts_with("apply failed: restored pre-apply configuration; ")) << busyErr;
  EXPECT_EQ(busyRes.dump().find("hold-time"), std::string::npos) << busyRes.dump();
  std::ifstream busyIn(dir + "/busy.dump");
  std::stringstream busyDumped;
  busyDumped << busyIn.rdbuf();
  const Json busyNow = Json::parse(busyDumped.str());
  EXPECT_EQ(menusOf(busyNow), menusOf(seedBusy())) << busyDumped.str();
  std::vector<std::string> order;
  for (const auto& r : busyNow["/routing/filter/rule"]) order.push_back(r.value("chain", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"bgp-in", "nbrk-in", "bgp-in"})) << busyDumped.str();
  EXPECT_FALSE(busyNow.contains("/system/scheduler") && !busyNow["/system/scheduler"].empty())
      << busyDumped.str();
  std::vector<std::string> busyWords;
  for (const auto& line : logged(dir + "/busy.log")) busyWords.push_back(line.value("word", ""));
  EXPECT_EQ(std::count(busyWords.begin(), busyWords.end(), "/routing/bgp/connection/add"), 0);

  // The router that dropped off: the restore could not reach it, so its whole restore point,
  // 301 owned objects with the connection's key masked, is in the file the error names, on the
  // agent's host and readable by the agent's user alone, under a header that says what pasting
  // it does and that which rows the router holds is not known.
  const Json& vanish = results["j-vanish"];
  EXPECT_EQ(vanish.value("status", ""), "failed") << vanish.dump();
  const std::string kept = "/var/lib/nimbrook-agent/restore-points/mt5_j-vanish.txt";
  // How the restore ended and where the restore point is come first.
  EXPECT_TRUE(vanish.value("error", "").starts_with("apply failed: restore not attempted — "))
      << vanish.dump();
  EXPECT_NE(vanish.value("error", "").find("; restore point kept in full in " + kept + "; "),
            std::string::npos)
      << vanish.dump();
  EXPECT_NE(vanish.value("error", "").find("the safety rollback scheduler stays armed"),
            std::string::npos)
      << vanish.dump();
  const std::string onHost = agent.varLib() + kept.substr(std::string("/var/lib").size());
  std::ifstream keptIn(onHost);
  std::vector<std::string> keptLines;
  for (std::string line; std::getline(keptIn, line);) keptLines.push_back(line);
  ASSERT_EQ(keptLines.size(), 305u) << onHost;
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(keptLines[i].starts_with("# ")) << keptLines[i];
  EXPECT_TRUE(
      keptLines[1].starts_with("# Pasted into the router's terminal, each line that is "
                               "not a comment adds its row as a new one"))
      << keptLines[1];
  EXPECT_TRUE(keptLines[3].starts_with("# No restore ran")) << keptLines[3];
  EXPECT_EQ(keptLines[4],
            "/ip firewall address-list add address=10.55.0.0 list=nbrk-block comment=nimbrook");
  EXPECT_EQ(std::count_if(keptLines.begin(), keptLines.end(),
                          [](const std::string& l) {
                            return l.find("tcp-md5-key=<redacted> comment=nimbrook") !=
                                   std::string::npos;
                          }),
            1);
  struct stat st {};
  ASSERT_EQ(::stat(onHost.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  for (const std::string& text :
       {std::string(kSecret), std::string(kRouterPassword), std::string("E2e-Md5-key"),
        std::string("Hook-s3cret"), std::string("Tail9")}) {
    EXPECT_EQ(core.out().find(text), std::string::npos) << text;
    EXPECT_EQ(agent.out().find(text), std::string::npos) << text;
    EXPECT_EQ(agent.err().find(text), std::string::npos) << text;
  }
}

// What the agent answered to the three peer queries for 127.0.0.2 (received and advertised
// prefixes, neighbour detail), run against the RouterOS fake `ros` as router `id`, and the
// router's state; the core and the agent are stopped, `ros` too, before it returns.
struct PeerQueries {
  std::map<std::string, nlohmann::json> results;
  std::optional<nlohmann::json> state;
  std::string out;  // the core's and the agent's output, for a failure's message
};

void RunPeerQueries(const std::string& dir, const std::string& id, testutil::Subprocess& ros,
                    PeerQueries& got) {
  const int port = portOf(ros);
  ASSERT_GT(port, 0) << ros.err();
  auto job = [&](const char* jobID, const char* op) {
    return Json{{"job_id", jobID},
                {"router_id", id},
                {"operation", op},
                {"artifact_id", ""},
                {"payload", {{"peer_ip", "127.0.0.2"}}}};
  };
  Json scenario = {
      {"routers",
       {{{"id", id},
         {"name", id},
         {"management_ip", "127.0.0.1"},
         {"management_port", port},
         {"platform", "mikrotik"},
         {"transport", "api"}}}},
      {"jobs",
       {job("j-received", "prefix_query"), job("j-advertised", "advertised_prefix_query"),
        job("j-detail", "neighbor_detail")}}};
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  std::ofstream(dir + "/auth.yaml")
      << "routers:\n  - router_id: " << id << "\n    username: admin\n"
      << "    password: " << kRouterPassword << "\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", fakecore::WriteAgentConfig(dir, url)},
                               fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());
  auto received = fakecore::AwaitResultsAndState(core, 3, id, Clock::now() + 90s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ::kill(ros.pid(), SIGTERM);
  ASSERT_TRUE(ros.finish(Clock::now() + 10s));
  got.results = std::move(received.results);
  got.state = std::move(received.state);
  got.out = core.out() + agent.out();
}

// A RouterOS 6 router: no connection or session menus, its BGP peers in /routing/bgp/peer.
// The state carries each peer's own count, uptime and state; the queries answer from that
// version's menus, never "peer not present" for a peer it has.
TEST(MikrotikAgentEndToEnd, RouterOS6PeersAndQueries) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/v6.json") << Json::parse(R"J({
    "/system/resource": [{"version": "6.49.10 (long-term)", "board-name": "RB4011iGS+"}],
    "/routing/bgp/instance": [{"name": "default", "as": "65000"},
                              {"name": "CUST", "as": "65000", "routing-table": "cust"}],
    "/routing/bgp/peer": [{"name": "CE-CUST", "instance": "CUST", "remote-address": "127.0.0.2",
                           "remote-as": "64999", "address-families": "ip",
                           "state": "established", "prefix-count": "1", "uptime": "5m"},
                          {"name": "peer1", "instance": "default", "remote-address": "127.0.0.2",
                           "remote-as": "65001", "address-families": "ip",
                           "state": "established", "prefix-count": "120",
                           "uptime": "1w2d3h4m5s", "used-hold-time": "3m"}],
    "/ip/route": [{"dst-address": "192.0.2.0/24", "received-from": "CE-CUST"},
                  {"dst-address": "10.1.0.0/16", "received-from": "peer1"},
                  {"dst-address": "10.2.0.0/16", "received-from": "peer1"},
                  {"dst-address": "0.0.0.0/0", "gateway": "10.0.0.254"}],
    "/routing/bgp/advertisements": [{"peer": "peer1", "prefix": "192.0.2.0/24",
                                     "nexthop": "127.0.0.1"}]
  })J")
                                         .dump();
  testutil::Subprocess v6({"--password", kRouterPassword, "--seed", dir + "/v6.json",
                           "--missing-menu", "/routing/bgp/connection", "--missing-menu",
                           "/routing/bgp/session", "--missing-menu", "/routing/route"},
                          NB_ROS_FAKE_BIN);
  PeerQueries got;
  ASSERT_NO_FATAL_FAILURE(RunPeerQueries(dir, "mt6", v6, got));
  auto& [results, state, out] = got;
  ASSERT_TRUE(state) << out;
  ASSERT_EQ(results.size(), 3u) << out;

  // The customer's session with the same address, printed first, is its VRF's; the jobs read
  // the main table's.
  ASSERT_EQ((*state)["bgp_neighbors"].size(), 2u) << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"][0]["vrf"], "cust") << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"][0]["ASN"], "64999") << state->dump();
  const auto& n = (*state)["bgp_neighbors"][1];
  EXPECT_FALSE(n.contains("vrf")) << state->dump();
  EXPECT_EQ(n["PeerIP"], "127.0.0.2");
  EXPECT_EQ(n["State"], "Established");
  EXPECT_EQ(n["ReceivedPrefixes"], 120);
  EXPECT_EQ(n["Uptime"], "1w2d3h4m5s");
  EXPECT_EQ(n["UptimeSeconds"], 9 * 86400 + 3 * 3600 + 4 * 60 + 5);

  const auto& received = results["j-received"];
  EXPECT_EQ(received.value("status", ""), "success") << received.dump();
  EXPECT_EQ(received["validation_results"]["count"], 2) << received.dump();
  const auto& advertised = results["j-advertised"];
  EXPECT_EQ(advertised.value("status", ""), "success") << advertised.dump();
  EXPECT_EQ(advertised["validation_results"]["count"], 1) << advertised.dump();
  const auto& detail = results["j-detail"];
  EXPECT_EQ(detail.value("status", ""), "success") << detail.dump();
  EXPECT_NE(detail.dump().find("\"hold_time_negotiated\":180"), std::string::npos) << detail.dump();
  EXPECT_NE(detail.dump().find("\"peer_asn\":\"65001\""), std::string::npos) << detail.dump();
}

// A RouterOS 7 router that refuses its advertisements print: the advertised-prefix query and
// the neighbour detail fail saying so, never an answer of no advertisements; the received
// prefixes, read from the routes alone, still answer.
TEST(MikrotikAgentEndToEnd, AQueryWhosePrintIsRefusedFails) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/seed.json") << seedPlain().dump();
  std::ofstream(dir + "/hooks.json") << Json::parse(R"J([
    {"word": "/routing/bgp/advertisements/print", "trap": "failure: not enough memory"}
  ])J")
                                            .dump();
  testutil::Subprocess ros(
      {"--password", kRouterPassword, "--seed", dir + "/seed.json", "--hooks", dir + "/hooks.json"},
      NB_ROS_FAKE_BIN);
  PeerQueries got;
  ASSERT_NO_FATAL_FAILURE(RunPeerQueries(dir, "mt7", ros, got));
  auto& [results, state, out] = got;
  ASSERT_EQ(results.size(), 3u) << out;

  const auto& received = results["j-received"];
  EXPECT_EQ(received.value("status", ""), "success") << received.dump();
  EXPECT_EQ(received["validation_results"]["count"], 2) << received.dump();
  const std::string refused =
      "get bgp advertisements: /routing/bgp/advertisements/print: failure: not enough memory";
  const auto& advertised = results["j-advertised"];
  EXPECT_EQ(advertised.value("status", ""), "failed") << advertised.dump();
  EXPECT_NE(advertised.value("error", "").find(refused), std::string::npos) << advertised.dump();
  const auto& detail = results["j-detail"];
  EXPECT_EQ(detail.value("status", ""), "failed") << detail.dump();
  EXPECT_EQ(detail.value("error", ""), refused) << detail.dump();
  EXPECT_NE(detail.dump().find("\"neighbor detail: " + refused + "\""), std::string::npos)
      << detail.dump();
  EXPECT_FALSE(detail.contains("validation_results")) << detail.dump();
}

}  // namespace
}  // namespace nimbrook
