// The setup wizard and the credential tool on a real terminal: tmux runs the agent binary,
// types at its prompts and reads the screen, as an operator at a console would.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/files.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;

// One tmux server of our own (its socket in the test's directory), one 120x40 window.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { tmux({"kill-server"}); }

  bool Start(const std::string& shellCommand) {
    return tmux({"new-session", "-d", "-x", "120", "-y", "40", "-s", "t", shellCommand})
               .exit_code == 0;
  }
  std::string Screen() { return tmux({"capture-pane", "-p", "-t", "t"}).output; }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Types text literally, then Enter.
  void Line(const std::string& text) {
    if (!text.empty()) tmux({"send-keys", "-t", "t", "-l", text});
    Keys({"Enter"});
  }
  bool WaitFor(const std::string& text, std::chrono::seconds bound = 30s) {
    return testutil::Eventually([&] { return Screen().find(text) != std::string::npos; }, bound);
  }

 private:
  testutil::CommandResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    return testutil::RunCommand(args);
  }
  std::string socket_;
};

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class OperatorToolsTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    tmux_.emplace(dir_ + "/tmux.sock");
  }
  void TearDown() override {
    if (!core_) return;
    ::kill(core_->pid(), SIGTERM);
    core_->finish(std::chrono::steady_clock::now() + 10s);
  }

  // Starts the fake core binary serving these routers (junos at loopback, port 0, by name) to
  // agent-1 with token "tok", and writes an enrolled configuration for it; its path.
  std::string enrolledAgainstFakeCore(
      const std::vector<std::pair<std::string, std::string>>& routers) {
    core_.emplace(fakecore::ScenarioArgs(dir_, fakecore::LoopbackJunosRouters(routers), "agent-1",
                                         "tok"),
                  NB_FAKECORE_BIN);
    const std::string url = fakecore::ReadBinaryURL(*core_);
    EXPECT_FALSE(url.empty()) << core_->err();
    const std::string cfg = dir_ + "/config.yaml";
    std::ofstream(cfg) << "core_url: " << url << "\nca_file: " << dir_
                       << "/core/ca.pem\nagent_id: agent-1\nagent_token: tok\nauth_file: " << dir_
                       << "/auth.yaml\n";
    return cfg;
  }

  testutil::TempDir tmp_;
  std::string dir_;
  std::optional<Tmux> tmux_;
  std::optional<testutil::Subprocess> core_;
};

TEST_F(OperatorToolsTmuxTest, InteractiveWizardAsksThreeQuestions) {
  const std::string cfg = dir_ + "/etc/config.yaml";
  // After the wizard the agent starts against a closed loopback port; the shell then waits so
  // the screen can be read. Not enrolled but with an installation id, it goes on to the
  // enrolment page: its token lands in a private /var/lib, its listener on loopback.
  testutil::TempDir varlib;
  ASSERT_TRUE(tmux_->Start(
      "WEB_UI_BIND=127.0.0.1:0 /usr/bin/unshare --mount --propagation private -- /bin/sh -c "
      "'mount --bind \"$0\" /var/lib && exec \"$@\"' " +
      shellQuote(varlib.path()) + " " + shellQuote(NB_AGENT_BINARY) + " -config " +
      shellQuote(cfg) + "; sleep 60"));
  ASSERT_TRUE(tmux_->WaitFor("Nimbrook Core URL [https://api.nimbrook.io]:")) << tmux_->Screen();
  std::string screen = tmux_->Screen();
  EXPECT_NE(screen.find("╔══════════════════════════════════════╗"), std::string::npos);
  EXPECT_NE(screen.find("║        Nimbrook Agent Setup          ║"), std::string::npos);
  tmux_->Line("https://127.0.0.1:9");
  ASSERT_TRUE(tmux_->WaitFor("Job poll interval (seconds) [30]:")) << tmux_->Screen();
  tmux_->Line("15");
  ASSERT_TRUE(tmux_->WaitFor("Log level (info/debug/warn/error) [info]:")) << tmux_->Screen();
  tmux_->Line("Warn");
  ASSERT_TRUE(tmux_->WaitFor("Installation ID: agent-")) << tmux_->Screen();
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Exists(cfg); }));
  const std::string text = testutil::ReadAll(cfg);
  EXPECT_NE(text.find("core_url: \"https://127.0.0.1:9\""), std::string::npos) << text;
  EXPECT_NE(text.find("poll_interval_seconds: 15"), std::string::npos) << text;
  EXPECT_NE(text.find("log_level: \"warn\""), std::string::npos) << text;
  screen = tmux_->Screen();
  const size_t at = text.find("installation_id: \"");
  ASSERT_NE(at, std::string::npos);
  const std::string id = text.substr(at + 18, text.find('"', at + 18) - at - 18);
  EXPECT_NE(screen.find("Installation ID: " + id), std::string::npos) << screen;
}

TEST_F(OperatorToolsTmuxTest, PasswordIsNeverShownAndCtrlCKeepsEcho) {
  const std::string cfg = enrolledAgainstFakeCore({{"r1", "edge-1"}, {"r2", "edge-2"}});
  ASSERT_FALSE(HasFailure());

  // The shell survives the Ctrl-C (its trap) and records the terminal's settings afterwards.
  ASSERT_TRUE(tmux_->Start("trap : INT; " + shellQuote(NB_AGENT_BINARY) + " -configure -config " +
                           shellQuote(cfg) + "; stty -a > " + shellQuote(dir_ + "/stty.txt") +
                           "; sleep 60"));
  ASSERT_TRUE(tmux_->WaitFor("Configure router credentials now? [Y/n]:")) << tmux_->Screen();
  tmux_->Line("");
  ASSERT_TRUE(tmux_->WaitFor("Auth method (password/ssh-key) [password]:")) << tmux_->Screen();
  tmux_->Line("");
  ASSERT_TRUE(tmux_->WaitFor("Username [admin]:")) << tmux_->Screen();
  tmux_->Line("netops");
  ASSERT_TRUE(tmux_->WaitFor("Password:")) << tmux_->Screen();
  tmux_->Line("hunter2-secret");
  ASSERT_TRUE(tmux_->WaitFor("edge-2")) << tmux_->Screen();
  tmux_->Line("");
  ASSERT_TRUE(tmux_->WaitFor("Username [admin]:\n", 30s) ||
              tmux_->WaitFor("Username [admin]:", 30s));
  tmux_->Line("");
  // Second password prompt: interrupted.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        std::string s = tmux_->Screen();
        return s.find("Password:") != s.rfind("Password:");
      },
      30s))
      << tmux_->Screen();
  tmux_->Keys({"C-c"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Exists(dir_ + "/stty.txt"); }, 30s))
      << tmux_->Screen();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadAll(dir_ + "/stty.txt").find("echo") != std::string::npos; }));
  const std::string stty = testutil::ReadAll(dir_ + "/stty.txt");
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_EQ(tmux_->Screen().find("hunter2-secret"), std::string::npos) << tmux_->Screen();
  // Interrupted before the write: nothing stored.
  EXPECT_FALSE(testutil::Exists(dir_ + "/auth.yaml"));
}

// The whole run with answers on a terminal: the secret typed reaches the file untrimmed.
TEST_F(OperatorToolsTmuxTest, TypedSecretIsStoredAsTyped) {
  const std::string cfg = enrolledAgainstFakeCore({{"r1", "edge-1"}});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(tmux_->Start(shellQuote(NB_AGENT_BINARY) + " -configure -config " + shellQuote(cfg) +
                           "; echo tool-exit=$?; sleep 60"));
  ASSERT_TRUE(tmux_->WaitFor("Configure router credentials now? [Y/n]:")) << tmux_->Screen();
  tmux_->Line("y");
  ASSERT_TRUE(tmux_->WaitFor("Auth method")) << tmux_->Screen();
  tmux_->Line("");
  ASSERT_TRUE(tmux_->WaitFor("Username [admin]:")) << tmux_->Screen();
  tmux_->Line("");
  ASSERT_TRUE(tmux_->WaitFor("Password:")) << tmux_->Screen();
  tmux_->Line(" two words ");
  ASSERT_TRUE(tmux_->WaitFor("tool-exit=0")) << tmux_->Screen();
  EXPECT_EQ(tmux_->Screen().find("two words"), std::string::npos) << tmux_->Screen();
  auto stored = auth::Load(dir_ + "/auth.yaml");
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->Routers.size(), 1u);
  EXPECT_EQ(stored->Routers[0].Username, "admin");
  EXPECT_EQ(stored->Routers[0].Password, " two words ");
}

}  // namespace
}  // namespace nimbrook
