// The Release agent (built as operators run it, no sanitizer) under an address-space limit
// (prlimit --as) with many RouterOS routers, each on a loopback address of its own, against
// the fake core: it keeps collecting round after round, stays up, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kRouters = 60;
constexpr int kRounds = 3;
// About twice the README's figure (a peak near 190 MB for 10 to 80 routers): with its arenas
// unbounded (MALLOC_ARENA_MAX=64) the agent dies under it within seconds.
constexpr const char* kAddressSpaceLimit = "--as=400000000";

// scripts/test builds the Release agent and names it here. Outside CI a checkout without that
// build skips with the reason; in CI (CI=true) the missing binary fails the run.
std::string releaseAgent(std::string& why) {
  const char* env = std::getenv("NIMBROOK_RELEASE_AGENT");
  std::string path = env != nullptr && *env != '\0' ? env : NB_RELEASE_AGENT_DEFAULT;
  if (::access(path.c_str(), X_OK) == 0) return path;
  why = "no Release agent at " + path +
        " (build it with: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release && "
        "cmake --build build/release --target nimbrook-agent, or set NIMBROOK_RELEASE_AGENT)";
  return "";
}

TEST(AddressSpace, ReleaseAgentCollectsManyRoutersUnderALimit) {
  std::string why;
  const std::string agentBin = releaseAgent(why);
  if (agentBin.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  testutil::TempDir tmp;
  const std::string dir = tmp.path();

  std::vector<std::unique_ptr<fakerouter::RosFake>> routers;
  Json list = Json::array();
  std::ofstream auth(dir + "/auth.yaml");
  auth << "routers:\n";
  for (int i = 0; i < kRouters; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::string host = "127.0.0." + std::to_string(10 + i);
    auto r = fakerouter::RosFake::Start({.password = "pw", .host = host});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message();
    (*r)->Seed("/system/resource", {{{"version", "7.16"}, {"board-name", "CHR"}}});
    (*r)->Seed("/interface", {{{"name", "ether1"}, {"type", "ether"}, {"running", "true"}}});
    list.push_back({{"id", id},
                    {"name", id},
                    {"management_ip", host},
                    {"management_port", (*r)->port()},
                    {"platform", "mikrotik"},
                    {"transport", "api"}});
    auth
        << "  - router_id: " << id
        << "\n    username: admin\n    password: pw\n    ssh_key_file: \"\"\n    api_token: \"\"\n";
    routers.push_back(std::move(*r));
  }
  auth.close();

  const Json scenario = {{"routers", list}, {"jobs", Json::array()}};
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-as"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  std::ofstream(dir + "/config.yaml") << "core_url: " << url << "\nca_file: " << dir
                                      << "/core/ca.pem\nagent_id: agent-as\n"
                                         "agent_token: token-as\nauth_file: "
                                      << dir
                                      << "/auth.yaml\ndemo_mode: false\n"
                                         "poll_interval_seconds: 1\n"
                                         "collection_interval_seconds: 1\n"
                                         "collection_concurrency: 16\n";
  testutil::AgentProcess agent(
      {"/usr/bin/prlimit", kAddressSpaceLimit, agentBin, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  // States that reached the core, by router; a router counts once per round.
  std::map<std::string, int> states;
  size_t read = 0;
  auto collectedRounds = [&] {
    int least = kRouters;
    if (states.size() < size_t(kRouters)) return 0;
    for (const auto& [id, n] : states) least = std::min(least, n);
    return least;
  };
  // Alive throughout: a process that died is reaped at once and its status is there to read.
  int status = 0;
  bool alive = true;
  const auto deadline = Clock::now() + 150s;
  while (collectedRounds() < kRounds && Clock::now() < deadline &&
         (alive = ::waitpid(agent.pid(), &status, WNOHANG) == 0)) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    const size_t end = core.out().rfind('\n');
    if (end == std::string::npos || end < read) continue;
    for (const auto& ev : fakecore::ReceivedEvents(core.out().substr(read, end + 1 - read))) {
      if (ev.value("type", "") != "agent.state" || !ev.contains("payload")) continue;
      const Json payload = ev["payload"];
      if (payload.value("platform", "") == "mikrotik") ++states[payload.value("router_id", "")];
    }
    read = end + 1;
  }
  alive = alive && ::waitpid(agent.pid(), &status, WNOHANG) == 0;
  const std::string agentLog = agent.out() + agent.err();
  ASSERT_TRUE(alive) << "the agent ended (wait status " << status << "):\n" << agentLog;
  EXPECT_EQ(collectedRounds(), kRounds)
      << states.size() << " of " << kRouters << " routers reached the core\n"
      << agentLog;

  // The peak, for the README's figure when the router count or the agent changes.
  std::ifstream proc("/proc/" + std::to_string(agent.pid()) + "/status");
  for (std::string line; std::getline(proc, line);) {
    if (line.starts_with("VmPeak:") || line.starts_with("VmHWM:")) {
      const size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
      ::testing::Test::RecordProperty(line.substr(0, line.find(':')), line.substr(value));
    }
  }

  ::kill(agent.pid(), SIGTERM);
  const auto ended = agent.finish(Clock::now() + 30s);
  ASSERT_TRUE(ended.has_value()) << "no stop within 30 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended << "\n"
                                                             << agent.out() << agent.err();
  EXPECT_EQ(agent.out().find("out of memory"), std::string::npos) << agent.out();
  ::kill(core.pid(), SIGTERM);
  EXPECT_TRUE(core.finish(Clock::now() + 10s));
}

}  // namespace
}  // namespace nimbrook
