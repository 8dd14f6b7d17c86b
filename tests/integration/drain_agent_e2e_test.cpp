// The agent binary stopped in the middle of a deploy, against the fake core binary and a fake
// IOS XE router that holds one configuration line: a SIGTERM waits for the deploy that is
// changing the router and tells the core how it ended, a second one cuts it and says what is
// left, and a SIGKILL leaves a record on disk that the next start, on the same state directory,
// turns into the job's result.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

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

constexpr char kPassword[] = "rtr-Pa55word-drain";
// The line the router holds its answer to, so that a signal lands while the deploy is changing
// the router.
constexpr char kHeldLine[] = "neighbor 10.0.0.2 remote-as 65001";

Json deployJob(const std::string& id, const std::string& artifact) {
  return {{"job_id", id},
          {"router_id", "r1"},
          {"operation", "deploy"},
          {"artifact_id", artifact},
          {"payload", Json::object()}};
}

// r1 at the fake router, an artifact "art-1" whose second line the router holds, and "art-2",
// which no router may ever see in these runs.
Json scenarioFor(const fakerouter::IosRouter& router, Json jobs) {
  auto artifact = [](const std::string& id, const std::string& text) {
    return Json{{"id", id}, {"router_id", "r1"}, {"platform", "ios_xe"}, {"config_text", text}};
  };
  return {{"routers",
           {{{"id", "r1"},
             {"name", "r1"},
             {"management_ip", "127.0.0.1"},
             {"management_port", router.Router->Port()},
             {"platform", "ios_xe"},
             {"transport", "ssh"}}}},
          {"artifacts",
           {{"art-1", artifact("art-1", "router bgp 65000\n " + std::string(kHeldLine) + "\n")},
            {"art-2", artifact("art-2", "ip access-list extended ACL-LATE\n")}}},
          {"jobs", std::move(jobs)}};
}

// A router with one neighbour that holds kHeldLine for `hold`.
base::Result<fakerouter::IosRouter> holdingRouter(std::chrono::milliseconds hold) {
  fakerouter::IosCliOptions cli;
  cli.Show = {{"show version", "Cisco IOS XE Software, Version 17.09.04a"},
              {"show ip bgp summary",
               "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  "
               "State/PfxRcd\n"
               "10.0.0.2        4        65001     100     101        9    0    0 01:02:03       "
               " 7\n"},
              {"show ip interface brief", ""},
              {"show vrf brief", ""},
              {"show ip bgp neighbors", ""},
              {"show interfaces description", ""}};
  cli.Delays = {{kHeldLine, hold}};
  fakerouter::FakeRouterOptions base;
  base.Password = kPassword;
  return fakerouter::StartIosRouter(cli, base, {"hostname R1"});
}

bool typed(const fakerouter::IosRouter& router, const std::string& line) {
  auto all = router.State->AllLines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Reads whatever both programs printed for a moment, so neither blocks on a full pipe.
void drainPipes(testutil::Subprocess& a, testutil::Subprocess& b) {
  a.readUntil("\x01", Clock::now() + 20ms);
  b.readUntil("\x01", Clock::now() + 20ms);
}

// Waits (reading both pipes) until the router received line; false at the deadline.
bool awaitTyped(const fakerouter::IosRouter& router, const std::string& line,
                testutil::Subprocess& core, testutil::Subprocess& agent, Clock::time_point until) {
  while (!typed(router, line)) {
    if (Clock::now() > until) return false;
    drainPipes(core, agent);
  }
  return true;
}

// The job results the core has received, by job id (the last of each).
std::map<std::string, Json> resultsOf(const testutil::Subprocess& core) {
  std::map<std::string, Json> out;
  for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
    if (ev.value("type", "") == "job.result")
      out[ev["payload"].value("job_id", "")] = ev["payload"];
  }
  return out;
}

size_t resultCount(const testutil::Subprocess& core, const std::string& jobID) {
  size_t n = 0;
  for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
    if (ev.value("type", "") == "job.result" && ev["payload"].value("job_id", "") == jobID) ++n;
  }
  return n;
}

bool awaitResults(testutil::Subprocess& core, const std::set<std::string>& ids,
                  Clock::time_point until) {
  auto have = [&] {
    auto got = resultsOf(core);
    return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return got.contains(id); });
  };
  while (!have()) {
    if (Clock::now() > until) return false;
    core.readUntil("\x01", std::min(until, Clock::now() + 200ms));
  }
  return true;
}

// The file names in dir; none when it does not exist.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// The configuration sessions the router saw: a deploy's change opens one.
size_t changeSessions(const fakerouter::IosRouter& router) {
  size_t n = 0;
  for (const auto& s : router.State->Sessions()) {
    if (std::find(s.begin(), s.end(), "configure terminal") != s.end()) ++n;
  }
  return n;
}

struct Rig {
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  testutil::TempDir varlib;
  std::optional<fakerouter::IosRouter> router;
  std::optional<testutil::Subprocess> core;
  std::string config;

  // Starts the router and the core with these jobs; false (with a failure added) when either
  // did not come up.
  bool start(std::chrono::milliseconds hold, Json jobs, Json extra = Json::object()) {
    auto r = holdingRouter(hold);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return false;
    }
    router = std::move(*r);
    std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: r1\n    username: admin\n"
                                      << "    password: " << kPassword << "\n";
    std::ofstream(dir + "/known_hosts") << router->Router->KnownHostsLine();
    Json scenario = scenarioFor(*router, std::move(jobs));
    scenario.update(extra);
    core.emplace(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
    const std::string url = fakecore::ReadBinaryURL(*core);
    if (url.empty()) {
      ADD_FAILURE() << core->out() << core->err();
      return false;
    }
    config = fakecore::WriteAgentConfig(dir, url);
    return true;
  }

  // The agent on the rig's private /var/lib, shared by every start.
  std::unique_ptr<testutil::AgentProcess> agent() {
    return std::make_unique<testutil::AgentProcess>(
        std::vector<std::string>{NB_AGENT_BINARY, "-config", config}, fakecore::NoInternetEnv(),
        varlib.path());
  }

  std::string recordsDir() const { return varlib.path() + "/nimbrook-agent/jobs"; }

  ~Rig() {
    if (core && core->started()) {
      ::kill(core->pid(), SIGTERM);
      (void)core->finish(Clock::now() + 10s);
    }
  }
};

// SIGTERM while a deploy is changing the router, with a second deploy waiting behind it for the
// same router: the stop waits for the first, which ends as it would have ended without the
// signal and says so; the second never reaches the router and says so; the agent exits 0, and
// leaves no record behind.
TEST(DrainAgentE2E, SigtermWaitsForTheDeployChangingTheRouter) {
  Rig rig;
  ASSERT_TRUE(rig.start(3s, {deployJob("deploy-1", "art-1"), deployJob("deploy-2", "art-2")}));
  auto agent = rig.agent();
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(awaitTyped(*rig.router, kHeldLine, *rig.core, *agent, Clock::now() + 30s))
      << rig.core->out() << agent->out();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  const auto status = agent->finish(Clock::now() + 30s);
  ASSERT_TRUE(status) << agent->out();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent->out();
  // Every result was posted before the agent ended.
  ASSERT_TRUE(awaitResults(*rig.core, {"deploy-1", "deploy-2"}, Clock::now() + 5s))
      << rig.core->out() << agent->out();
  auto results = resultsOf(*rig.core);
  const std::string log = rig.core->out() + agent->out();

  const Json& first = results["deploy-1"];
  EXPECT_EQ(first.value("status", ""), "success") << first.dump();
  EXPECT_EQ(first.value("error", ""), "") << first.dump();
  EXPECT_EQ(first.dump().find("agent stopped"), std::string::npos) << first.dump();
  // An ordinary stop: nothing failed, so nothing is logged as an error.
  EXPECT_EQ(agent->out().find("\"level\":\"ERROR\""), std::string::npos) << agent->out();
  // The stop waited for the deploy changing the router alone.
  EXPECT_NE(agent->out().find("\"msg\":\"stop: waiting for jobs that are changing their "
                              "routers\",\"jobs\":1,"),
            std::string::npos)
      << agent->out();
  // The router holds the whole change, saved.
  const std::vector<std::string> want = {"hostname R1", "router bgp 65000",
                                         " " + std::string(kHeldLine)};
  EXPECT_EQ(rig.router->State->Running(), want);
  EXPECT_EQ(rig.router->State->Startup(), want);

  const Json& second = results["deploy-2"];
  EXPECT_EQ(second.value("status", ""), "failed") << second.dump();
  EXPECT_EQ(second.value("error", ""),
            "agent stopped before the job ran; nothing was sent to the router")
      << second.dump();
  EXPECT_FALSE(typed(*rig.router, "ip access-list extended ACL-LATE")) << log;
  EXPECT_EQ(changeSessions(*rig.router), 1u);
  EXPECT_EQ(resultCount(*rig.core, "deploy-1"), 1u) << log;
  EXPECT_EQ(resultCount(*rig.core, "deploy-2"), 1u) << log;
  EXPECT_EQ(filesIn(rig.recordsDir()), std::vector<std::string>{});
}

// A second SIGTERM while the stop waits for a deploy that is changing the router cuts it: the
// deploy's result says which step was cut and by what, that the router may hold part of the
// artifact and where the restore point is; the agent still exits 0 and leaves no record.
TEST(DrainAgentE2E, ASecondSigtermCutsTheDeployAndSaysWhatItLeft) {
  Rig rig;
  ASSERT_TRUE(rig.start(20s, {deployJob("deploy-1", "art-1")}));
  auto agent = rig.agent();
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(awaitTyped(*rig.router, kHeldLine, *rig.core, *agent, Clock::now() + 30s))
      << rig.core->out() << agent->out();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_TRUE(agent->readUntil("stop: waiting for jobs that are changing their routers",
                               Clock::now() + 10s))
      << agent->out();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  const auto status = agent->finish(Clock::now() + 30s);
  ASSERT_TRUE(status) << agent->out();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent->out();
  ASSERT_TRUE(awaitResults(*rig.core, {"deploy-1"}, Clock::now() + 5s))
      << rig.core->out() << agent->out();
  const Json result = resultsOf(*rig.core)["deploy-1"];
  EXPECT_EQ(result.value("status", ""), "failed") << result.dump();
  const std::string error = result.value("error", "");
  EXPECT_TRUE(error.starts_with(
      "agent stopped: apply was cut (a second signal) before it ended; the router may hold part "
      "of the artifact; restore point: the router's startup configuration (saved by \"write "
      "memory\" before the first change)"))
      << error;
  // The driver's own word on what is left, with the command that restores it.
  EXPECT_NE(error.find("restore with \"configure replace nvram:startup-config force\""),
            std::string::npos)
      << error;
  EXPECT_EQ(resultCount(*rig.core, "deploy-1"), 1u) << rig.core->out();
  EXPECT_EQ(filesIn(rig.recordsDir()), std::vector<std::string>{});
  // Half-changed, as the result says, and the restore point untouched.
  EXPECT_EQ(rig.router->State->Running(),
            (std::vector<std::string>{"hostname R1", "router bgp 65000"}));
  EXPECT_EQ(rig.router->State->Startup(), std::vector<std::string>{"hostname R1"});
}

// SIGKILL while a deploy is changing the router: nothing reaches the core, and the job's record
// stays on disk. The next start on the same state directory posts the job as failed, saying the
// router may hold part of it, where the restore point is and that nothing was restored; it runs
// nothing again and removes the record.
TEST(DrainAgentE2E, SigkillDuringADeployIsToldAtTheNextStart) {
  Rig rig;
  ASSERT_TRUE(rig.start(20s, {deployJob("deploy-1", "art-1")}));
  {
    auto agent = rig.agent();
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(awaitTyped(*rig.router, kHeldLine, *rig.core, *agent, Clock::now() + 30s))
        << rig.core->out() << agent->out();
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    const auto status = agent->finish(Clock::now() + 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
  drainPipes(*rig.core, *rig.core);
  EXPECT_EQ(resultCount(*rig.core, "deploy-1"), 0u) << rig.core->out();
  // One record, private, naming the job and nothing of the artifact.
  const auto left = filesIn(rig.recordsDir());
  ASSERT_EQ(left.size(), 1u);
  const std::string recordPath = rig.recordsDir() + "/" + left[0];
  struct stat st {};
  ASSERT_EQ(::stat(recordPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rig.recordsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::stringstream record;
  record << std::ifstream(recordPath).rdbuf();
  EXPECT_NE(record.str().find("deploy-1"), std::string::npos) << record.str();
  EXPECT_EQ(record.str().find("remote-as"), std::string::npos) << record.str();

  auto again = rig.agent();
  ASSERT_TRUE(again->started());
  const bool told = awaitResults(*rig.core, {"deploy-1"}, Clock::now() + 20s);
  // The record goes once the core took the result.
  for (auto until = Clock::now() + 10s;
       !filesIn(rig.recordsDir()).empty() && Clock::now() < until;) {
    drainPipes(*rig.core, *again);
  }
  ::kill(again->pid(), SIGTERM);
  const auto status = again->finish(Clock::now() + 30s);
  ASSERT_TRUE(told) << rig.core->out() << again->out();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << again->out();

  const Json result = resultsOf(*rig.core)["deploy-1"];
  const std::string error = result.value("error", "");
  EXPECT_EQ(result.value("status", ""), "failed") << result.dump();
  EXPECT_TRUE(error.starts_with("agent stopped during this job (it began changing the router at "))
      << error;
  for (const char* part :
       {"the router may hold part of the artifact",
        "restore point: the router's startup configuration (saved by \"write memory\" before the "
        "first change)",
        "nothing was restored when the agent started again — check the router before running the "
        "job again"}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << "\n" << error;
  }
  EXPECT_EQ(resultCount(*rig.core, "deploy-1"), 1u) << rig.core->out();
  EXPECT_EQ(filesIn(rig.recordsDir()), std::vector<std::string>{});
  // Not run again, and nothing restored: the router keeps what the cut deploy left.
  EXPECT_EQ(changeSessions(*rig.router), 1u);
  EXPECT_EQ(rig.router->State->Running(),
            (std::vector<std::string>{"hostname R1", "router bgp 65000"}));
}

// SIGKILL after the core has read a deploy's result but before it answered: the record, which
// holds that result, stays. The next start posts the same result again, unchanged, and removes
// the record; the deploy does not run again.
TEST(DrainAgentE2E, SigkillBeforeTheResultsAnswerRepostsItAtTheNextStart) {
  Rig rig;
  ASSERT_TRUE(rig.start(0ms, {deployJob("deploy-1", "art-1")},
                        {{"stall_events", {{"type", "job.result"}, {"count", 1}}}}));
  {
    auto agent = rig.agent();
    ASSERT_TRUE(agent->started());
    const bool posted = awaitResults(*rig.core, {"deploy-1"}, Clock::now() + 60s);
    ::kill(agent->pid(), SIGKILL);
    ASSERT_TRUE(agent->finish(Clock::now() + 10s));
    ASSERT_TRUE(posted) << rig.core->out() << agent->out();
  }
  const Json first = resultsOf(*rig.core)["deploy-1"];
  EXPECT_EQ(first.value("status", ""), "success") << first.dump();
  const auto left = filesIn(rig.recordsDir());
  ASSERT_EQ(left.size(), 1u);
  std::stringstream record;
  record << std::ifstream(rig.recordsDir() + "/" + left[0]).rdbuf();
  EXPECT_NE(record.str().find("success"), std::string::npos) << record.str();

  auto again = rig.agent();
  ASSERT_TRUE(again->started());
  for (auto until = Clock::now() + 30s;
       (resultCount(*rig.core, "deploy-1") < 2 || !filesIn(rig.recordsDir()).empty()) &&
       Clock::now() < until;) {
    drainPipes(*rig.core, *again);
  }
  ::kill(again->pid(), SIGTERM);
  const auto status = again->finish(Clock::now() + 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << again->out();
  ASSERT_EQ(resultCount(*rig.core, "deploy-1"), 2u) << rig.core->out() << again->out();
  const Json second = resultsOf(*rig.core)["deploy-1"];
  EXPECT_EQ(second.value("status", ""), "success") << second.dump();
  EXPECT_EQ(second.value("error", ""), "") << second.dump();
  EXPECT_EQ(filesIn(rig.recordsDir()), std::vector<std::string>{});
  EXPECT_EQ(changeSessions(*rig.router), 1u);
  const std::vector<std::string> want = {"hostname R1", "router bgp 65000",
                                         " " + std::string(kHeldLine)};
  EXPECT_EQ(rig.router->State->Running(), want);
  EXPECT_EQ(rig.router->State->Startup(), want);
}

}  // namespace
}  // namespace nimbrook
