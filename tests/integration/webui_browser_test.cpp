// The web UI in a real browser: headless Debian chromium (python3-selenium, chromium-driver)
// against the agent binary, enrolled and outside demo mode, and the fake core binary, which
// signs the operator in. Everything listens on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"
#include "tests/integration/browser_fixture.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

int freePort() { return testutil::FreeLoopbackPort(); }

TEST(WebUIBrowser, SignInListSaveLogout) {
  if (auto why = testutil::BrowserToolsMissing(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  Json scenario = {{"routers",
                    {{{"id", "r-1"},
                      {"name", "edge-1"},
                      {"management_ip", "127.0.0.1"},
                      {"management_port", 9},
                      {"platform", "frr"},
                      {"transport", "ssh"}}}},
                   {"web_ui_policy", {{"mode", "on"}}}};
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-7"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out();

  const std::string bind = "127.0.0.1:" + std::to_string(freePort());
  std::ofstream(dir + "/auth.yaml") << "routers: []\n";
  std::ofstream(dir + "/config.yaml")
      << "core_url: " << url << "\nca_file: " << dir << "/core/ca.pem\nagent_id: agent-7\n"
      << "agent_token: t0\nweb_ui_bind: " << bind << "\nauth_file: " << dir << "/auth.yaml\n";
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", dir + "/config.yaml"});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("web-ui server started", Clock::now() + 30s)) << agent.out();
  ASSERT_TRUE(agent.readUntil("router registry updated", Clock::now() + 30s)) << agent.out();
  const std::string scheme =
      agent.out().find("\"scheme\":\"https\"") != std::string::npos ? "https" : "http";

  auto check = testutil::RunCommand(
      {"/usr/bin/python3", NB_BROWSER_CHECK, scheme + "://" + bind, "127.0.0.1"});
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << agent.out();
  EXPECT_NE(check.output.find("ok"), std::string::npos) << check.output;

  auto set = auth::Load(dir + "/auth.yaml");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Routers.size(), 1u);
  EXPECT_EQ(set->Routers[0].RouterID, "r-1");
  EXPECT_EQ(set->Routers[0].Username, "netops");
  EXPECT_EQ(set->Routers[0].Password, "pw-browser");
  EXPECT_EQ(agent.out().find("pw-browser"), std::string::npos);

  // The first heartbeat, a minute after start, reports where the web UI listens.
  EXPECT_TRUE(core.readUntil("\"type\":\"agent.heartbeat\"", Clock::now() + 90s));

  ::kill(agent.pid(), SIGTERM);
  auto st = agent.finish(Clock::now() + 15s);
  ASSERT_TRUE(st && WIFEXITED(*st));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  bool sawBind = false;
  for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
    if (ev.value("type", "") != "agent.heartbeat") continue;
    EXPECT_EQ(ev["payload"].value("web_ui_bind", ""), bind) << ev.dump();
    sawBind = true;
  }
  EXPECT_TRUE(sawBind) << core.out();
}

}  // namespace
}  // namespace nimbrook
