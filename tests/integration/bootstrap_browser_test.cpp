// Bootstrap enrolment in a real browser: the agent binary outside demo mode, not enrolled but
// with an installation id, on a private /var/lib; headless Debian chromium (python3-selenium,
// chromium-driver) opens the logged bootstrap URL and submits the portal's values; restarted,
// the agent starts enrolled against the fake core binary. Everything listens on loopback.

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

#include "internal/config/config.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/files.h"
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

const std::string kAgentID = "3b241101-e2bb-4255-8caf-4136c566a962";
const std::string kAgentToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJl";

int freePort() { return testutil::FreeLoopbackPort(); }

// The agent binary with a private /var/lib bound over the given directory.
std::unique_ptr<testutil::Subprocess> startAgent(const std::string& varlib,
                                                 const std::string& config,
                                                 const std::vector<std::string>& env) {
  return std::make_unique<testutil::Subprocess>(
      std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               "mount --bind \"$0\" /var/lib && exec \"$@\"", varlib,
                               NB_AGENT_BINARY, "-config", config},
      "/usr/bin/unshare", env);
}

// The log records with this message.
std::vector<Json> records(const std::string& out, const std::string& msg) {
  std::vector<Json> recs;
  for (const auto& l : testutil::SplitLines(out)) {
    Json r = Json::parse(l, nullptr, false);
    if (r.is_object() && r.value("msg", "") == msg) recs.push_back(r);
  }
  return recs;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(BootstrapBrowser, EnrolThenRestartEnrolled) {
  if (auto why = testutil::BrowserToolsMissing(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  testutil::Subprocess core(
      {"--state-dir=" + dir + "/core", "--agent-id=" + kAgentID, "--agent-token=" + kAgentToken},
      NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out();

  const std::string bind = "127.0.0.1:" + std::to_string(freePort());
  std::ofstream(dir + "/auth.yaml") << "routers: []\n";
  const std::string configPath = dir + "/config.yaml";
  const std::string original = "# Written by hand.\ncore_url: " + url + "\nca_file: " + dir +
                               "/core/ca.pem\ncert_file: " + dir + "/agent.crt\nkey_file: " + dir +
                               "/agent.key\ninstallation_id: inst-browser\n" +
                               "agent_id:   # paste from the portal\nauth_file: " + dir +
                               "/auth.yaml\n";
  std::ofstream(configPath) << original;
  testutil::TempDir varlib;

  auto agent = startAgent(varlib.path(), configPath, {"WEB_UI_BIND= " + bind + " "});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(agent->readUntil("web-ui server started", Clock::now() + 60s)) << agent->out();
  auto logged = records(agent->out(),
                        "agent not yet enrolled — open the bootstrap URL in a browser to finish "
                        "setup");
  ASSERT_EQ(logged.size(), 1u) << agent->out();
  const std::string bootstrapURL = logged[0].value("bootstrap_url", "");
  const std::string prefix = "http://" + bind + "/enrol?t=";
  ASSERT_TRUE(bootstrapURL.starts_with(prefix)) << bootstrapURL;
  const std::string token = bootstrapURL.substr(prefix.size());
  const std::string tokenFile = varlib.path() + "/nimbrook-agent/bootstrap-token";
  EXPECT_EQ(testutil::ReadAll(tokenFile), token);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(testutil::Mode(tokenFile), 0600u);
  EXPECT_EQ(testutil::Mode(varlib.path() + "/nimbrook-agent"), 0700u);

  auto check = testutil::RunCommand(
      {"/usr/bin/python3", NB_BOOTSTRAP_BROWSER_CHECK, bootstrapURL, kAgentID, kAgentToken});
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << agent->out();
  EXPECT_NE(check.output.find("ok"), std::string::npos) << check.output;
  ASSERT_TRUE(agent->readUntil("agent enrolled via web UI bootstrap", Clock::now() + 10s))
      << agent->out();

  // Only the two values changed; the file loads as the agent's configuration.
  const std::string want = "# Written by hand.\ncore_url: " + url + "\nca_file: " + dir +
                           "/core/ca.pem\ncert_file: " + dir + "/agent.crt\nkey_file: " + dir +
                           "/agent.key\ninstallation_id: inst-browser\nagent_id: \"" + kAgentID +
                           "\"   # paste from the portal\nauth_file: " + dir +
                           "/auth.yaml\nagent_token: \"" + kAgentToken + "\"\n";
  EXPECT_EQ(testutil::ReadAll(configPath), want);
  auto cfg = config::Load(configPath);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->AgentID, kAgentID);
  EXPECT_EQ(cfg->agentToken(), kAgentToken);

  ::kill(agent->pid(), SIGTERM);
  auto st = agent->finish(Clock::now() + 15s);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent->out();
  // The token reached the log once, in the start-up record; the agent token never.
  EXPECT_EQ(count(agent->out(), token), 1u) << agent->out();
  EXPECT_EQ(count(agent->out(), kAgentToken), 0u) << agent->out();

  // Restarted, the agent is enrolled: certificate from the core, the registry fetched with the
  // new token, no bootstrap page.
  auto again = startAgent(varlib.path(), configPath, {"WEB_UI_BIND=" + bind});
  ASSERT_TRUE(again->started());
  ASSERT_TRUE(again->readUntil("PKI enrollment complete", Clock::now() + 60s)) << again->out();
  ASSERT_TRUE(again->readUntil("router registry updated", Clock::now() + 30s)) << again->out();
  auto starting = records(again->out(), "Nimbrook Agent starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].value("agent_id", ""), kAgentID);
  EXPECT_EQ(again->out().find("bootstrap"), std::string::npos) << again->out();
  ::kill(again->pid(), SIGTERM);
  auto st2 = again->finish(Clock::now() + 15s);
  ASSERT_TRUE(st2 && WIFEXITED(*st2)) << again->out();
  // The token file outlives enrolment.
  EXPECT_EQ(testutil::ReadAll(tokenFile), token);

  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

// A token file that cannot be read (here a symlink, never followed) leaves the agent without
// a web UI; the rest of start-up goes on.
TEST(BootstrapStartUp, UnreadableTokenFileStartsNoWebUI) {
  testutil::TempDir tmp, varlib;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/auth.yaml") << "routers: []\n";
  const std::string configPath = dir + "/config.yaml";
  std::ofstream(configPath) << "core_url: https://127.0.0.1:9\ninstallation_id: inst-x\n"
                            << "auth_file: " << dir << "/auth.yaml\n";
  std::filesystem::create_directory(varlib.path() + "/nimbrook-agent");
  const std::string victim = tmp.write("victim", "not a token");
  std::filesystem::create_symlink(victim, varlib.path() + "/nimbrook-agent/bootstrap-token");

  auto agent = startAgent(varlib.path(), configPath,
                          {"WEB_UI_BIND=127.0.0.1:" + std::to_string(freePort())});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(agent->readUntil("job worker started", Clock::now() + 60s)) << agent->out();
  auto warned = records(agent->out(), "could not initialise bootstrap web UI");
  ASSERT_EQ(warned.size(), 1u) << agent->out();
  EXPECT_EQ(warned[0].value("level", ""), "WARN");
  EXPECT_EQ(warned[0].value("err", ""),
            "read bootstrap token: open /var/lib/nimbrook-agent/bootstrap-token: too many levels "
            "of symbolic links");
  EXPECT_EQ(agent->out().find("open the bootstrap URL"), std::string::npos) << agent->out();
  EXPECT_EQ(agent->out().find("web-ui"), std::string::npos) << agent->out();
  EXPECT_EQ(testutil::ReadAll(victim), "not a token");
  ::kill(agent->pid(), SIGTERM);
  auto st = agent->finish(Clock::now() + 15s);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent->out();
}

}  // namespace
}  // namespace nimbrook
