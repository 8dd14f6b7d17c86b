// The agent binary outside demo mode against the fake core, with a "junos" router that is
// OpenSSH's sshd running the Junos responder: the state it reports, a deploy whose artifact
// carries a secret, and a deploy whose load fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "tests/integration/sshd_fixture.h"

namespace nimbrook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSecret[] = "e2e-hunter2-value";

class JunosAgentTest : public testutil::SshdFixture {
 protected:
  JunosAgentTest() : SshdFixture(NB_JUNOS_RESPONDER) {}
  void SetUp() override {
    subsystem_ += " --load-error-when FAILME";
    SshdFixture::SetUp();
  }
};

std::optional<Json> findEvent(const std::string& coreOut, const std::string& type,
                              const std::string& jobID = "") {
  for (const auto& ev : fakecore::ReceivedEvents(coreOut)) {
    if (ev.value("type", "") != type) continue;
    const Json& p = ev["payload"];
    if (!jobID.empty() && p.value("job_id", "") != jobID) continue;
    return p;
  }
  return std::nullopt;
}

std::vector<std::string> logsOf(const Json& result) {
  std::vector<std::string> out;
  if (result.contains("logs") && result["logs"].is_array()) {
    for (const auto& l : result["logs"]) out.push_back(l.get<std::string>());
  }
  return out;
}

TEST_F(JunosAgentTest, StateAndDeploysThroughTheAgent) {
  const std::string d = dir_.path();
  const std::string secretLine =
      "set protocols bgp group CORE neighbor 10.0.0.2 authentication-key "
      "\"{{nbrk-secret:bgp}}\"\n";
  auto artifact = [&](const std::string& id, const std::string& text) {
    return Json{{"id", id},
                {"router_id", "jr1"},
                {"platform", "junos"},
                {"schema_version", 1},
                {"config_text", text},
                {"secrets", {{"bgp", kSecret}}}};
  };
  Json scenario = {
      {"routers",
       {{{"id", "jr1"},
         {"name", "jr1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", peer_->port()},
         {"platform", "junos"},
         {"transport", "netconf"}}}},
      {"artifacts",
       {{"good", artifact("good", "set policy-options policy-statement PEER-E2E then accept\n" +
                                      secretLine)},
        {"bad", artifact("bad",
                         "set protocols bgp group FAILME neighbor 10.0.0.9 "
                         "authentication-key \"{{nbrk-secret:bgp}}\"\n")}}},
      {"jobs",
       {{{"job_id", "d1"},
         {"router_id", "jr1"},
         {"operation", "deploy"},
         {"artifact_id", "good"},
         {"payload", Json::object()}},
        {{"job_id", "d2"},
         {"router_id", "jr1"},
         {"operation", "deploy"},
         {"artifact_id", "bad"},
         {"payload", Json::object()}}}}};
  testutil::Subprocess core(fakecore::ScenarioArgs(d, scenario, "agent-j"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();

  const std::string kh = keyscan(false);
  std::ofstream(d + "/auth.yaml") << "routers:\n  - router_id: jr1\n    username: " << user_
                                  << "\n    ssh_key_file: " << dir_.file("client_key") << "\n";
  std::ofstream(d + "/config.yaml")
      << "core_url: " << url << "\nca_file: " << d << "/core/ca.pem\nagent_id: agent-j\n"
      << "agent_token: token-j\nauth_file: " << d << "/auth.yaml\ndemo_mode: false\n"
      << "poll_interval_seconds: 1\nssh_known_hosts_file: " << kh << "\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", d + "/config.yaml"});
  ASSERT_TRUE(agent.started());

  const auto deadline = Clock::now() + 90s;
  auto done = [&] {
    return findEvent(core.out(), "agent.state") && findEvent(core.out(), "job.result", "d1") &&
           findEvent(core.out(), "job.result", "d2");
  };
  while (!done() && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    agent.readUntil("\x01", Clock::now() + 10ms);
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 20s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 20s));
  ASSERT_TRUE(done()) << core.out() << "\n--- agent ---\n" << agent.out() << "\n" << sshdLog();

  // The state: the fixture's neighbours with the summary's uptimes, interfaces, observed keys.
  Json state = *findEvent(core.out(), "agent.state");
  const std::string s = state.dump();
  EXPECT_THAT(s, HasSubstr("\"PeerIP\":\"10.0.0.2\"")) << s;
  EXPECT_THAT(s, HasSubstr("\"UptimeSeconds\":93784")) << s;
  EXPECT_THAT(s, HasSubstr("ge-0/0/1.100")) << s;
  EXPECT_THAT(s, HasSubstr("\"bgp_groups\":{\"CORE\":[\"10.0.0.2\"],\"EDGE\":[\"10.0.1.2\"]}"))
      << s;

  Json good = *findEvent(core.out(), "job.result", "d1");
  EXPECT_EQ(good.value("status", ""), "success") << good.dump();
  auto goodLogs = logsOf(good);
  for (const char* line : {"candidate config locked", "commit-check passed",
                           "commit-confirmed issued (auto-rollback in 300s if not confirmed)",
                           "commit confirmed; config is now active"}) {
    EXPECT_THAT(goodLogs, ::testing::Contains(line)) << good.dump();
  }

  Json bad = *findEvent(core.out(), "job.result", "d2");
  EXPECT_EQ(bad.value("status", ""), "failed") << bad.dump();
  auto badLogs = logsOf(bad);
  auto locked = std::find(badLogs.begin(), badLogs.end(), "candidate config locked");
  auto error = std::find_if(badLogs.begin(), badLogs.end(), [](const std::string& l) {
    return l.starts_with("ERROR: apply failed: ");
  });
  ASSERT_NE(locked, badLogs.end()) << bad.dump();
  ASSERT_NE(error, badLogs.end()) << bad.dump();
  EXPECT_LT(locked, error);
  EXPECT_THAT(*error, HasSubstr("load_error: load-configuration failed")) << *error;

  // The secret reached the router, and nothing the agent posted or logged.
  EXPECT_THAT(core.out(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(agent.out(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(agent.err(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace nimbrook
