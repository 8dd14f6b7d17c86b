// Runs the built nimbrook-agent binary as a subprocess, the way an operator or a service
// manager does, and checks what it prints and how it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/banner/banner.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/webui/sso.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/files.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::agentcmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// An enrolled agent keeps state under the fixed /var/lib/nimbrook-agent: such a run gets a
// private /var/lib (a mount namespace with a temporary directory bound over it). Runs that
// never get that far start the binary directly.
struct PrivateVarLib {
  testutil::TempDir varlib;
  Args wrap(const Args& args, const char* binary, bool enrolled) const {
    if (!enrolled) return args;
    Args command = {binary};
    command.insert(command.end(), args.begin(), args.end());
    return testutil::PrivateVarLibArgs(varlib.path(), command);
  }
};

// The agent binary unless another is named.
struct Agent : PrivateVarLib, testutil::Subprocess {
  explicit Agent(const Args& args, const char* binary = NB_AGENT_BINARY)
      : Subprocess(args, binary) {}
  // An enrolled agent outside demo mode, with its own /var/lib.
  struct Enrolled {};
  Agent(Enrolled, const Args& args, const std::vector<std::string>& env = {})
      : Subprocess(wrap(args, NB_AGENT_BINARY, true), testutil::kUnshare, env) {}
  const std::string& varLib() const { return varlib.path(); }
};

const std::string kVersion = NB_AGENT_VERSION;
const std::string kNotClaimed =
    "configure: agent is not yet claimed — run the setup wizard first and claim this agent in "
    "the Nimbrook UI\n";
const std::string kRerunLine = "Re-running setup wizard. Existing config will be overwritten.";

std::vector<std::string> lines(const std::string& s) { return testutil::SplitLines(s); }

// Standard output of a run that got past the command line: the banner first, then log
// records, each one JSON object whose first three keys are time, level and msg (plus the
// one plain line the setup flag prints).
std::vector<Json> records(const std::string& out) {
  const std::string banner = banner::Text(kVersion);
  EXPECT_EQ(out.substr(0, banner.size()), banner);
  std::vector<Json> recs;
  for (const auto& line : lines(out.size() > banner.size() ? out.substr(banner.size()) : "")) {
    if (line == kRerunLine) continue;
    Json rec = Json::parse(line, nullptr, false);
    EXPECT_TRUE(rec.is_object()) << "not a JSON record: " << line;
    if (!rec.is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end() && keys.size() < 3; ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg"})) << line;
    recs.push_back(std::move(rec));
  }
  return recs;
}

std::vector<std::string> messages(const std::vector<Json>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.value("msg", ""));
  return out;
}

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::ofstream(dir_ + "/auth.yaml") << "routers: []\n";
  }

  std::string writeConfig(const std::string& text) {
    const std::string path = dir_ + "/config.yaml";
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Demo mode, enrolled as demo-agent with the fake core at url (its CA under dir_/core), polling
  // every second; extra lines follow.
  std::string enrolledDemoConfig(const std::string& url, const std::string& extra = "") {
    return writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                       "/core/ca.pem\nagent_id: demo-agent\nagent_token: demo-token\nauth_file: " +
                       dir_ + "/auth.yaml\ndemo_mode: true\npoll_interval_seconds: 1\n" + extra);
  }
  // Demo mode against a core nobody listens on; the credential file is a valid empty one.
  std::string demoConfig() {
    return "core_url: https://127.0.0.1:9\n"
           "demo_mode: true\n"
           "auth_file: " +
           dir_ + "/auth.yaml\n";
  }

  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(AgentBinaryTest, RunsThatEndDuringStartUp) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // written to config.yaml when set
    Args args;                          // "{cfg}" stands for the config path
    int code;
    std::function<void(const std::string& out, const std::string& err, const std::string& cfg)>
        check;
  };
  const std::string banner = banner::Text(kVersion);
  const std::vector<Case> cases = {
      {"version ignores the other flags and reads nothing",
       std::nullopt,
       {"-version", "-config", "/nonexistent/x.yaml"},
       0,
       [&](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_EQ(out, banner);
         EXPECT_EQ(err, "");
         EXPECT_EQ(lines(out).at(10), "version " + kVersion);
       }},
      {"unknown flag",
       std::nullopt,
       {"-bogus"},
       2,
       [](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_EQ(out, "");
         EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\n", 0), 0u) << err;
         EXPECT_NE(err.find("Usage: nimbrook-agent [flags]"), std::string::npos) << err;
       }},
      {"path flag without a value",
       std::nullopt,
       {"-config"},
       2,
       [](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_EQ(out, "");
         EXPECT_EQ(err.rfind("flag needs an argument: -config\n", 0), 0u) << err;
         EXPECT_NE(err.find("Usage: nimbrook-agent [flags]"), std::string::npos) << err;
       }},
      {"help",
       std::nullopt,
       {"-h"},
       0,
       [](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_EQ(out, "");
         EXPECT_NE(err.find("Usage: nimbrook-agent [flags]"), std::string::npos) << err;
       }},
      {"configuration that does not parse",
       "agent_id: a\npoll_interval_seconds: ten\n",
       {"-config", "{cfg}"},
       78,
       [](const std::string& out, const std::string& err, const std::string& cfg) {
         auto recs = records(out);
         ASSERT_EQ(recs.size(), 1u) << out;
         EXPECT_EQ(recs[0]["level"], "ERROR");
         EXPECT_EQ(recs[0]["msg"], "failed to load config");
         EXPECT_EQ(recs[0]["path"], cfg);
         EXPECT_EQ(recs[0].value("err", "").rfind("parsing config: ", 0), 0u) << out;
         EXPECT_EQ(err, "");
       }},
      {"missing configuration without a terminal runs the automatic wizard",
       std::nullopt,
       {"--config={cfg}"},
       78,
       [](const std::string& out, const std::string& err, const std::string& cfg) {
         auto recs = records(out);
         EXPECT_EQ(messages(recs),
                   (std::vector<std::string>{
                       "config file not found — starting setup wizard",
                       "non-interactive environment detected — using CORE_URL env + defaults",
                       "setup wizard failed"}));
         ASSERT_EQ(recs.size(), 3u);
         EXPECT_EQ(recs[0]["path"], cfg);
         EXPECT_EQ(recs[2].value("err", "").rfind("CORE_URL env var required for non-interactive "
                                                  "first-boot (no TTY detected).",
                                                  0),
                   0u)
             << out;
         EXPECT_FALSE(fs::exists(cfg));
         EXPECT_EQ(err, "");
       }},
      {"setup over an existing configuration",
       "agent_id: a\n",
       {"-setup", "-config", "{cfg}"},
       78,
       [&](const std::string& out, const std::string&, const std::string&) {
         EXPECT_EQ(lines(out).at(12), kRerunLine);
         EXPECT_EQ(messages(records(out)),
                   (std::vector<std::string>{
                       "non-interactive environment detected — using CORE_URL env + defaults",
                       "setup wizard failed"}));
       }},
      {"core_url the client cannot use",
       "core_url: 127.0.0.1:1\ndemo_mode: true\ncolour: blue\nauth_file: " + dir_ + "/auth.yaml\n",
       {"-config", "{cfg}"},
       78,
       [](const std::string& out, const std::string& err, const std::string& cfg) {
         auto recs = records(out);
         EXPECT_EQ(messages(recs), (std::vector<std::string>{"unknown configuration key ignored",
                                                             "failed to load config"}));
         ASSERT_EQ(recs.size(), 2u) << out;
         EXPECT_EQ(recs[0]["key"], "colour");
         EXPECT_EQ(recs[1]["level"], "ERROR");
         EXPECT_EQ(recs[1]["path"], cfg);
         EXPECT_EQ(recs[1]["err"],
                   "core_url \"127.0.0.1:1\": no scheme: write it as https://host[:port][/path]");
         EXPECT_EQ(err, "");
       }},
      {"credential status tool",
       "agent_id: a\n",
       {"-configure-status", "-config", "{cfg}"},
       1,
       [](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_TRUE(records(out).empty()) << out;
         EXPECT_EQ(err, kNotClaimed);
       }},
      {"configure together with encrypt-auth runs only the configure tool",
       "auth_file: " + dir_ + "/auth.yaml\n",
       {"-encrypt-auth", "-configure", "-config", "{cfg}"},
       1,
       [&](const std::string& out, const std::string& err, const std::string&) {
         EXPECT_TRUE(records(out).empty()) << out;
         EXPECT_EQ(err, kNotClaimed);
         EXPECT_FALSE(fs::exists(dir_ + "/auth.yaml.encrypted"));
       }},
      {"certificate without its key file",
       "core_url: https://127.0.0.1:9\nagent_id: a\nagent_token: t\ncert_file: " + dir_ +
           "/agent.crt\nkey_file: " + dir_ + "/absent.key\nauth_file: " + dir_ + "/auth.yaml\n",
       {"-config", "{cfg}"},
       1,
       [&](const std::string& out, const std::string& err, const std::string&) {
         auto recs = records(out);
         EXPECT_EQ(messages(recs), (std::vector<std::string>{"Nimbrook Agent starting",
                                                             "failed to build Core client"}));
         ASSERT_EQ(recs.size(), 2u);
         EXPECT_EQ(recs[1]["level"], "ERROR");
         EXPECT_NE(recs[1].value("err", "").find("absent.key"), std::string::npos) << out;
         // Only a mismatched pair is removed; this certificate stays.
         EXPECT_TRUE(fs::exists(dir_ + "/agent.crt"));
         EXPECT_EQ(err, "");
       }},
      {"unenrolled agent with a listen address that is none",
       "core_url: https://127.0.0.1:9\ninstallation_id: i-1\nweb_ui_bind: nonsense\n",
       {"-config", "{cfg}"},
       78,
       [](const std::string& out, const std::string& err, const std::string& cfg) {
         auto recs = records(out);
         ASSERT_EQ(recs.size(), 1u) << out;
         EXPECT_EQ(recs[0]["level"], "ERROR");
         EXPECT_EQ(recs[0]["msg"], "failed to load config");
         EXPECT_EQ(recs[0]["path"], cfg);
         EXPECT_EQ(recs[0]["err"],
                   "web_ui_bind \"nonsense\": not a listen address; write it as host:port "
                   "(0.0.0.0:8080, [::1]:8443)");
         EXPECT_EQ(err, "");
       }},
      {"credential store that cannot be read",
       "core_url: https://127.0.0.1:9\ndemo_mode: true\nauth_file: " + dir_ + "/bad-auth.yaml\n",
       {"-config", "{cfg}"},
       1,
       [&](const std::string& out, const std::string& err, const std::string&) {
         auto recs = records(out);
         EXPECT_EQ(messages(recs), (std::vector<std::string>{"Nimbrook Agent starting",
                                                             "failed to load auth file"}));
         ASSERT_EQ(recs.size(), 2u);
         EXPECT_EQ(recs[1]["level"], "ERROR");
         EXPECT_EQ(recs[1]["path"], dir_ + "/bad-auth.yaml");
         EXPECT_FALSE(recs[1].value("err", "").empty());
         EXPECT_EQ(err, "");
       }},
  };
  std::ofstream(dir_ + "/agent.crt") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(dir_ + "/bad-auth.yaml") << "routers: [\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string cfg = dir_ + "/config.yaml";
    fs::remove(cfg);
    if (tc.config) writeConfig(*tc.config);
    Args args = tc.args;
    for (auto& a : args) {
      if (auto pos = a.find("{cfg}"); pos != std::string::npos) a.replace(pos, 5, cfg);
    }
    Agent agent(args);
    ASSERT_TRUE(agent.started());
    auto status = agent.finish(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << "agent did not end\n" << agent.out() << agent.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), tc.code) << agent.out() << agent.err();
    tc.check(agent.out(), agent.err(), cfg);
  }
}

// Under a limit on threads the start ends with a line of its own and exit code 1, never by a
// signal: with room for the process alone the signal watcher is refused, with room for one
// thread more the deadline timer. The limit binds only an account other than root, so the run
// takes a user id of its own that no other process holds.
TEST_F(AgentBinaryTest, AStartUnderAThreadLimitEndsWithALineOfItsOwn) {
  struct Case {
    int threads;  // the process counts as one
    const char* msg;
  } cases[] = {{1, "could not start the signal watcher"},
               {2, "could not start the deadline timer"}};
  const std::string uid = std::to_string(50000 + ::getpid() % 10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Agent agent(
        {"--nproc=" + std::to_string(c.threads), "/usr/bin/setpriv", "--reuid=" + uid,
         "--regid=" + uid, "--clear-groups", NB_AGENT_BINARY, "-config", dir_ + "/absent.yaml"},
        "/usr/bin/prlimit");
    ASSERT_TRUE(agent.started());
    auto status = agent.finish(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << "agent did not end\n" << agent.out() << agent.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << agent.out() << agent.err();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << agent.out() << agent.err();
    auto recs = records(agent.out());
    ASSERT_EQ(recs.size(), 1u) << agent.out() << agent.err();
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(recs[0]["msg"], c.msg);
    EXPECT_NE(recs[0].value("err", "").find("Resource temporarily unavailable"), std::string::npos)
        << agent.out();
    // The limit the host reached is named, so the operator knows which one to raise.
    EXPECT_NE(recs[0].value("err", "").find("RLIMIT_NPROC) " + std::to_string(c.threads)),
              std::string::npos)
        << agent.out();
  }
}

TEST_F(AgentBinaryTest, SignalStopsTheAgentOnceAndCleanly) {
  struct Case {
    int first;
    int second;
    const char* name;
  };
  const Case cases[] = {
      {SIGTERM, SIGTERM, "SIGTERM"},
      {SIGINT, SIGTERM, "SIGINT"},
  };
  const std::string cfg = writeConfig(demoConfig());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Agent agent({"-config", cfg});
    ASSERT_TRUE(agent.started());
    // Once the root context exists (a signal before it ends the process as by default).
    ASSERT_TRUE(agent.readUntil("\"msg\":\"auth file probed\"", Clock::now() + 30s))
        << agent.out() << agent.err();

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(agent.pid(), tc.first), 0);
    ::kill(agent.pid(), tc.second);  // may find the process already gone
    auto status = agent.finish(sent + 10s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "agent did not stop\n" << agent.out();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << agent.out();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Shut-down waits for no period (the shortest here is 10 s) and no task in flight; the
    // bound leaves room for a loaded machine.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(agent.err(), "");

    auto recs = records(agent.out());
    auto msgs = messages(recs);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front()["msg"], "Nimbrook Agent starting");
    EXPECT_EQ(recs.front()["core_url"], "https://127.0.0.1:9");
    EXPECT_EQ(recs.front()["agent_id"], "");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "received signal, shutting down"), 1)
        << agent.out();
    // Tasks still ending (the collector's wait, say) may log after this line: the process does
    // not await them.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Nimbrook Agent stopped"), 1) << agent.out();
    for (const auto& r : recs) {
      if (r["msg"] == "received signal, shutting down") {
        EXPECT_EQ(r["signal"], tc.name);
      }
    }
    const auto received = std::find(msgs.begin(), msgs.end(), "received signal, shutting down");
    const auto stopped = std::find(msgs.begin(), msgs.end(), "Nimbrook Agent stopped");
    EXPECT_LT(received, stopped);
  }
}

// A service manager's reload, or a terminal that closed, sends SIGHUP: the agent says so and
// runs on; only SIGTERM stops it.
TEST_F(AgentBinaryTest, HangupIsLoggedAndChangesNothing) {
  const std::string cfg = writeConfig(demoConfig() + "log_level: debug\n");
  Agent agent({"-config", cfg});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("\"msg\":\"auth file probed\"", Clock::now() + 30s))
      << agent.out() << agent.err();
  const std::string hangup = "received SIGHUP — ignored: the agent reloads nothing while it runs";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
    // Still running half a second later, its output read meanwhile.
    EXPECT_FALSE(agent.finish(Clock::now() + 500ms).has_value()) << "SIGHUP ended the agent";
  }
  auto msgs = messages(records(agent.out()));
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), hangup), 2) << agent.out();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 10s);
  ASSERT_TRUE(status.has_value()) << agent.out();
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// An agent that is not enrolled can only be enrolled through its bootstrap page: when that
// cannot listen it ends, so the service manager shows the failure.
TEST_F(AgentBinaryTest, BootstrapPageThatCannotListenEndsTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /var/lib";
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  testutil::ClosedLoopbackPort core;
  const std::string cfg =
      writeConfig("core_url: https://127.0.0.1:" + std::to_string(core.port()) +
                  "\ninstallation_id: inst-1\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg}, {"WEB_UI_BIND=" + bind});
  ASSERT_TRUE(agent.started());
  auto status = agent.finish(Clock::now() + 60s);
  ::close(taken);
  ASSERT_TRUE(status.has_value()) << "agent ran on without its bootstrap page\n" << agent.out();
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << agent.out();
  auto recs = records(agent.out());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "bootstrap web UI could not listen — the agent cannot be enrolled")
      << agent.out();
  EXPECT_NE(recs.back().value("err", "").find("listening on " + bind), std::string::npos)
      << agent.out();
  EXPECT_EQ(agent.out().find("open the bootstrap URL"), std::string::npos) << agent.out();
}

// A core that takes connections on loopback and never answers: the kernel completes each
// handshake, nobody reads.
class SilentCore {
 public:
  SilentCore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentCore() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // True once a client's connection waits to be taken: its request is in flight.
  bool awaitConnection(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST_F(AgentBinaryTest, SignalDuringStartUpEndsTheRequestInFlightAndStartUp) {
  struct Case {
    const char* name;
    std::string config;  // after core_url and auth_file
    const char* inFlight;
  };
  const Case cases[] = {
      {"enrolment's certificate request",
       "agent_id: a\nagent_token: t\ncert_file: " + dir_ + "/agent.crt\nkey_file: " + dir_ +
           "/agent.key\n",
       "no agent certificate found — enrolling with Core PKI"},
      {"self-registration", "installation_id: inst-1\n",
       "agent not yet enrolled — attempting self-registration"},
  };
  // Lines of the start-up steps after the one in flight, and the failure lines a request cut
  // short would otherwise log.
  const std::vector<std::string> later = {
      "PKI enrollment failed, continuing with bearer-token auth",
      "self-registration failed — operator must claim manually via installation ID",
      "mTLS client initialized",
      "auth file probed",
      "initial router fetch failed, registry empty until next refresh",
      "job worker started",
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SilentCore core;
    ASSERT_FALSE(core.url().empty());
    const std::string cfg = writeConfig("core_url: " + core.url() + "\nauth_file: " + dir_ +
                                        "/auth.yaml\n" + tc.config);
    Agent agent({"-config", cfg});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.readUntil(tc.inFlight, Clock::now() + 30s)) << agent.out() << agent.err();
    ASSERT_TRUE(core.awaitConnection(30s)) << agent.out();

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    auto status = agent.finish(sent + 30s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(status.has_value()) << "agent did not stop\n" << agent.out();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "\n" << agent.out();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Under 1 s in a release build; the bound leaves room for the sanitizers.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(agent.err(), "");

    auto msgs = messages(records(agent.out()));
    ASSERT_GE(msgs.size(), 2u) << agent.out();
    EXPECT_EQ(msgs[msgs.size() - 2], "received signal, shutting down") << agent.out();
    EXPECT_EQ(msgs.back(), "Nimbrook Agent stopped") << agent.out();
    for (const auto& m : later) {
      EXPECT_EQ(std::count(msgs.begin(), msgs.end(), m), 0) << m << "\n" << agent.out();
    }
  }
}

}  // namespace
}  // namespace nimbrook::agentcmd

namespace nimbrook::agentcmd {
namespace {

std::string startFakeCore(Agent& core) { return fakecore::ReadBinaryURL(core); }

using fakecore::Served;
std::vector<Served> served(const std::string& coreOut) { return fakecore::ServedRequests(coreOut); }

// A writer killed at the rename step leaves its temporary beside the file it was replacing:
// the credential file's holds a router password in the clear. The next start of the agent
// removes such leftovers once they are old enough, and logs how many; a young one (a writer
// may be about to rename it) stays. A tool (here encrypt-auth) removes none: only the agent
// sweeps, as the user it runs as.
TEST_F(AgentBinaryTest, NextStartRemovesWhatAKilledWriterLeft) {
  // Writes through the agent's atomic-write helper in a child process, which dies by SIGKILL
  // just before the rename; gives the temporary it left.
  auto killedWrite = [](const std::string& target, const std::string& data) {
    const std::string tmp = base::AtomicTempPath(target);
    const pid_t pid = ::fork();
    if (pid == 0) {
      base::internal::SetAtomicWriteFault([](base::AtomicWriteStage stage) {
        if (stage == base::AtomicWriteStage::Rename) ::raise(SIGKILL);
        return 0;
      });
      (void)base::WriteFileAtomic(target, data, {.mode = 0600, .temp_path = tmp});
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return tmp;
  };
  auto age = [](const std::string& path) {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                           std::chrono::minutes(10));
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  auto leftover = [](const std::vector<Json>& recs) -> std::optional<Json> {
    for (const auto& r : recs) {
      if (r.value("msg", "") == "removed leftover temporary files of interrupted writes") return r;
    }
    return std::nullopt;
  };

  const std::string authFile = dir_ + "/auth.yaml";
  std::ofstream(authFile, std::ios::trunc) << "routers:\n  - router_id: r1\n    password: old\n";
  const std::string cfg = writeConfig(
      "core_url: https://127.0.0.1:9\nagent_id: a\nagent_token: t\n"
      "cert_file: " +
      dir_ + "/agent.crt\nkey_file: " + dir_ + "/absent.key\nauth_file: " + authFile + "\n");
  std::ofstream(dir_ + "/agent.crt") << "-----BEGIN CERTIFICATE-----\n";

  const std::string secret =
      killedWrite(authFile, "routers:\n  - router_id: r1\n    password: NEW\n");
  ASSERT_TRUE(fs::exists(secret));
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(testutil::ReadAll(secret).find("password: NEW"), std::string::npos);
  EXPECT_NE(testutil::ReadAll(authFile).find("password: old"), std::string::npos);
  const std::string token = killedWrite(cfg, "agent_token: new-token\n");
  const std::string legacy = dir_ + "/.auth.yaml.tmp.0123456789abcdef";  // an earlier release's
  std::ofstream(legacy) << "routers:\n  - router_id: r1\n    password: OLDER\n";
  for (const auto& p : {secret, token, legacy}) age(p);
  const std::string young = killedWrite(authFile, "routers: []\n");

  {
    Agent sealing({"-encrypt-auth", "-config", cfg});
    ASSERT_TRUE(sealing.started());
    auto status = sealing.finish(Clock::now() + 30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << sealing.out() << sealing.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << sealing.out() << sealing.err();
    EXPECT_FALSE(leftover(records(sealing.out())).has_value()) << sealing.out();
    EXPECT_NE(sealing.err().find("Sealed 1 router credentials"), std::string::npos)
        << sealing.err();
  }
  for (const auto& p : {secret, token, legacy, young}) EXPECT_TRUE(fs::exists(p)) << p;

  // Agent mode sweeps once its configuration is loaded, before anything else (this run then
  // ends at the core client, which lacks its key file).
  auto start = [&] {
    Agent agent({"-config", cfg});
    EXPECT_TRUE(agent.started());
    auto status = agent.finish(Clock::now() + 30s);
    EXPECT_TRUE(status && WIFEXITED(*status)) << agent.out() << agent.err();
    return records(agent.out());
  };
  auto recs = start();
  EXPECT_EQ(messages(recs),
            (std::vector<std::string>{"removed leftover temporary files of interrupted writes",
                                      "Nimbrook Agent starting", "failed to build Core client"}));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["count"], 3);
  EXPECT_FALSE(fs::exists(secret));
  EXPECT_FALSE(fs::exists(token));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(young));

  age(young);
  recs = start();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0]["count"], 1);
  EXPECT_FALSE(fs::exists(young));
  EXPECT_TRUE(fs::exists(authFile));
  EXPECT_TRUE(fs::exists(authFile + ".encrypted"));
}

// The demo end to end: the agent in demo mode against the fake core binary.
TEST_F(AgentBinaryTest, DemoModeReportsStateToTheFakeCore) {
  Agent core({"--state-dir=" + dir_ + "/core", "--routers=2", "--agent-id=demo-agent",
              "--request-client-cert", "--list-requests"},
             NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();

  const std::string cfg = enrolledDemoConfig(url);
  Agent agent({"-config", cfg});
  ASSERT_TRUE(agent.started());
  const auto startedAt = Clock::now();
  // The demo driver takes a few seconds per router; both states arrive in the first round.
  auto deadline = Clock::now() + 60s;
  std::vector<Json> states;
  while (states.size() < 2 && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));  // read what has come
    states.clear();
    for (const auto& l : lines(core.out())) {
      Json rec = Json::parse(l, nullptr, false);
      if (rec.is_object() && rec.value("type", "") == "agent.state") states.push_back(rec);
    }
  }
  ASSERT_EQ(states.size(), 2u) << core.out();
  std::vector<std::string> ids;
  for (const auto& st : states) {
    EXPECT_EQ(st["agent_id"], "demo-agent");
    const Json& p = st["payload"];
    ids.push_back(p.value("router_id", ""));
    EXPECT_EQ(p["platform"], "junos") << p.dump();
    EXPECT_FALSE(p.contains("unreachable")) << p.dump();
    ASSERT_TRUE(p["bgp_neighbors"].is_array());
    EXPECT_EQ(p["bgp_neighbors"].size(), 6u);
    EXPECT_TRUE(p["bgp_neighbors"][0].contains("PeerIP")) << p["bgp_neighbors"][0].dump();
    std::string at = p.value("collected_at", "");
    EXPECT_EQ(at.size(), 20u) << at;
    EXPECT_EQ(at.back(), 'Z');
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"demo-router-1", "demo-router-2"}));

  // Let a few poll periods pass after the job worker started (start-up is slow on a loaded
  // machine) so the job poll's rhythm shows.
  ASSERT_TRUE(agent.readUntil("job worker started", Clock::now() + 30s)) << agent.out();
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto stopAt = Clock::now();
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(stopAt - startedAt).count();
  auto status = agent.finish(Clock::now() + 10s);
  ASSERT_TRUE(status);
  EXPECT_LT(Clock::now() - stopAt, 5s);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  auto msgs = messages(records(agent.out()));
  for (const char* m :
       {"Nimbrook Agent starting", "auth file probed", "router registry updated",
        "state collection round complete", "job worker started", "received signal, shutting down",
        "job worker stopping", "Nimbrook Agent stopped"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m;
  }
  // Demo mode neither registers nor enrols.
  for (const char* m :
       {"no agent certificate found — enrolling with Core PKI", "mTLS client initialized"}) {
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m;
  }
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  // What reached the core: routers fetched, the job queue polled once a period (the first poll
  // one period after start), no registration, CSR or token refresh, never a client certificate.
  auto reqs = served(core.out());
  ASSERT_FALSE(reqs.empty()) << core.out();
  long polls = 0;
  bool routersFetched = false;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_FALSE(r.clientCert);
    EXPECT_EQ(r.path.find("/register"), std::string::npos);
    EXPECT_EQ(r.path.find("/csr"), std::string::npos);
    EXPECT_EQ(r.path.find("/token/refresh"), std::string::npos);
    if (r.method == "GET" && r.path == "/api/v1/jobs") ++polls;
    if (r.method == "GET" && r.path == "/api/v1/agents/demo-agent/routers") routersFetched = true;
  }
  EXPECT_TRUE(routersFetched);
  EXPECT_GE(polls, 2) << "ran " << ran << " s";
  EXPECT_LE(polls, ran) << "more than one poll a second";
}

// A log reader that stops reading (journald stalled, a container's log driver in blocking mode)
// holds no work: rounds still complete and reach the core, and SIGTERM still ends the agent in
// its usual time and with its usual code.
TEST_F(AgentBinaryTest, ALogReaderThatStopsReadingHoldsNoWork) {
  Agent core({"--state-dir=" + dir_ + "/core", "--routers=2", "--agent-id=demo-agent"},
             NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  const std::string cfg =
      enrolledDemoConfig(url, "collection_interval_seconds: 1\nlog_level: debug\n");
  // The agent's standard output is a FIFO that the test holds open and reads only at the end.
  const std::string fifo = dir_ + "/log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  (void)::fcntl(reader, F_SETPIPE_SZ, 4096);
  Agent agent({"-c", "exec \"$0\" -config \"$1\" >\"$2\"", NB_AGENT_BINARY, cfg, fifo}, "/bin/sh");
  ASSERT_TRUE(agent.started());

  auto states = [&core](Clock::time_point deadline) {
    core.readUntil("\x01", deadline);  // what has come so far
    size_t n = 0;
    for (const auto& l : lines(core.out())) {
      Json rec = Json::parse(l, nullptr, false);
      if (rec.is_object() && rec.value("type", "") == "agent.state") ++n;
    }
    return n;
  };
  auto deadline = Clock::now() + 60s;
  while (states(std::min(deadline, Clock::now() + 500ms)) < 2 && Clock::now() < deadline) {
  }
  ASSERT_GE(states(Clock::now()), 2u) << core.out();

  // The pipe is filled to the brim: from here on the agent's writes find no room.
  {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string filler = "{\"msg\":\"filler\"}\n";
    while (::write(w, filler.data(), filler.size()) > 0) {
    }
    ::close(w);
  }
  const size_t before = states(Clock::now());
  deadline = Clock::now() + 60s;
  while (states(std::min(deadline, Clock::now() + 500ms)) < before + 4 && Clock::now() < deadline) {
  }
  EXPECT_GE(states(Clock::now()), before + 4) << "no round completed once the log stalled";

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(sent + 20s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the agent with its log stalled";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << agent.err();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The exit waits for the log at most about a second; the bound leaves room for a loaded
  // machine.
  EXPECT_LT(Clock::now() - sent, 10s);
  ::close(reader);
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

}  // namespace
}  // namespace nimbrook::agentcmd

namespace nimbrook::agentcmd {
namespace {

// Outside demo mode, enrolled but without a certificate yet: the agent enrols at start and
// refreshes a token that carries no readable expiry, writing the new one to its file.
// A scenario file gives the fake core binary its routers and queues jobs at start.
TEST_F(AgentBinaryTest, ScenarioRoutersAndJobsReachTheAgent) {
  Json scenario = {{"routers",
                    {{{"id", "lab-1"},
                      {"name", "lab-1"},
                      {"management_ip", "127.0.0.1"},
                      {"management_port", 0},
                      {"platform", "frr"},
                      {"transport", "ssh"}}}},
                   {"jobs",
                    {{{"job_id", "j1"},
                      {"router_id", "lab-1"},
                      {"operation", "health_check"},
                      {"artifact_id", ""},
                      {"payload", Json::object()}}}}};
  Agent core(fakecore::ScenarioArgs(dir_, scenario, "demo-agent"), NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string cfg = enrolledDemoConfig(url);
  Agent agent({"-config", cfg});
  ASSERT_TRUE(agent.started());
  auto deadline = Clock::now() + 60s;
  std::optional<Json> result;
  while (!result && Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      if (ev.value("type", "") == "job.result") result = ev["payload"];
    }
  }
  ASSERT_TRUE(result) << core.out();
  EXPECT_EQ(result->value("job_id", ""), "j1") << result->dump();
  EXPECT_EQ(result->value("status", ""), "success") << result->dump();
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 10s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));

  // A scenario that does not load is a usage error naming the flag.
  std::ofstream(dir_ + "/bad.json") << "{\"jobs\": 3}";
  Agent bad({"--scenario=" + dir_ + "/bad.json"}, NB_FAKECORE_BIN);
  auto st = bad.finish(Clock::now() + 10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 2);
  EXPECT_NE(bad.err().find("--scenario: \"jobs\" is not a list"), std::string::npos) << bad.err();
}

TEST_F(AgentBinaryTest, EnrolledAgentEnrolsAndRefreshesItsToken) {
  Agent core({"--state-dir=" + dir_ + "/core", "--routers=1", "--agent-id=agent-7",
              "--request-client-cert", "--list-requests"},
             NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  const std::string cfg = writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                                      "/core/ca.pem\nagent_id: agent-7\nagent_token: t0\n"
                                      "cert_file: " +
                                      dir_ + "/pki/agent.crt\nkey_file: " + dir_ +
                                      "/pki/agent.key\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("token-refresh: succeeded", Clock::now() + 30s)) << agent.out();
  ASSERT_TRUE(agent.readUntil("mTLS client initialized", Clock::now() + 1s)) << agent.out();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  auto msgs = messages(records(agent.out()));
  for (const char* m : {"no agent certificate found — enrolling with Core PKI",
                        "mTLS client initialized", "router registry updated"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m << "\n" << agent.out();
  }
  EXPECT_TRUE(fs::exists(dir_ + "/pki/agent.crt"));
  EXPECT_EQ(fs::status(dir_ + "/pki/agent.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("agent_token: t0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent_token: "), std::string::npos) << text;
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  // The CSR goes without a certificate; the calls after it present the new one.
  auto reqs = served(core.out());
  auto csr = std::find_if(reqs.begin(), reqs.end(),
                          [](const Served& r) { return r.path == "/api/v1/agents/agent-7/csr"; });
  ASSERT_NE(csr, reqs.end()) << core.out();
  EXPECT_FALSE(csr->clientCert);
  ASSERT_NE(csr + 1, reqs.end()) << core.out();
  for (auto r = csr + 1; r != reqs.end(); ++r) EXPECT_TRUE(r->clientCert) << r->path;
}

// A core that answers with what would lock the agent out of it, or grow it past any bound: a
// router list past its bound, a refreshed token holding a line break, a CA bundle holding no
// certificate. The agent refuses each, says why, keeps what it had and goes on with its core.
TEST_F(AgentBinaryTest, CoreRepliesThatWouldLockTheAgentOutAreRefused) {
  Json scenario = {{"routers", Json::array()},
                   {"refresh_answer",
                    {{"agent_token", "t1\nx"}, {"expires_in_seconds", 60}, {"api_base_url", ""}}},
                   {"csr_ca_bundle", "-----BEGIN CERTIFICATE-----\ntruncated"}};
  for (int i = 0; i <= 100'000; ++i) scenario["routers"].push_back(Json::object());
  auto args = fakecore::ScenarioArgs(dir_, scenario, "agent-7");
  args.push_back("--request-client-cert");
  Agent core(args, NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  fs::copy_file(dir_ + "/core/ca.pem", dir_ + "/ca.pem");
  const std::string caBefore = testutil::ReadAll(dir_ + "/ca.pem");
  const std::string cfg = writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                                      "/ca.pem\nagent_id: agent-7\nagent_token: t0\n"
                                      "cert_file: " +
                                      dir_ + "/pki/agent.crt\nkey_file: " + dir_ +
                                      "/pki/agent.key\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("token-refresh: failed", Clock::now() + 60s)) << agent.out();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 15s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  auto recs = records(agent.out());
  auto find = [&](const std::string& msg) -> Json {
    auto it = std::find_if(recs.begin(), recs.end(),
                           [&](const Json& r) { return r.value("msg", "") == msg; });
    return it == recs.end() ? Json() : *it;
  };
  const Json routers = find("initial router fetch failed, registry empty until next refresh");
  ASSERT_TRUE(routers.is_object()) << agent.out();
  EXPECT_NE(routers.value("err", "").find("router list holds more than 100000 entries"),
            std::string::npos)
      << routers.dump();
  const Json bundle = find("CA bundle not saved, keeping the current CA file");
  ASSERT_TRUE(bundle.is_object()) << agent.out();
  EXPECT_EQ(bundle.value("err", ""), "reading CA bundle: it holds no certificate");
  EXPECT_TRUE(find("CA bundle saved").is_null());
  EXPECT_TRUE(find("mTLS client initialized").is_object()) << agent.out();
  EXPECT_EQ(find("token-refresh: failed").value("err", ""),
            "token refresh returned an agent token holding the control character 0x0a");
  EXPECT_TRUE(find("token-refresh: succeeded").is_null());

  EXPECT_EQ(testutil::ReadAll(dir_ + "/ca.pem"), caBefore);
  auto reloaded = config::Load(cfg);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->agentToken(), "t0");
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

// A ca_file that holds no certificate adds nothing: the agent starts, names the file in a Warn,
// and reaches a core that the system's roots verify (here SSL_CERT_FILE names the core's CA).
TEST_F(AgentBinaryTest, CAFileWithoutACertificateLeavesTheSystemRootsToDecide) {
  Agent core({"--state-dir=" + dir_ + "/core", "--agent-id=agent-7", "--agent-token=t0"},
             NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  std::ofstream(dir_ + "/empty-ca.pem").flush();
  const std::string cfg = writeConfig(
      "core_url: " + url + "\nca_file: " + dir_ +
      "/empty-ca.pem\nagent_id: agent-7\nagent_token: t0\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg}, {"SSL_CERT_FILE=" + dir_ + "/core/ca.pem"});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("router registry updated", Clock::now() + 60s)) << agent.out();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 15s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << agent.out();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  auto recs = records(agent.out());
  auto it = std::find_if(recs.begin(), recs.end(), [](const Json& r) {
    return r.value("msg", "") ==
           "ca_file holds no certificate; the system's roots alone are trusted";
  });
  ASSERT_NE(it, recs.end()) << agent.out();
  EXPECT_EQ(it->value("level", ""), "WARN");
  EXPECT_EQ(it->value("ca_file", ""), dir_ + "/empty-ca.pem");
  EXPECT_EQ(agent.out().find("failed to build Core client"), std::string::npos) << agent.out();
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

// The web UI's session key is the agent token the process started with, even when the token
// refresher swaps in a new one at once: a cookie signed under the start-up token is a session,
// one signed under the refreshed token is not (until the next start).
TEST_F(AgentBinaryTest, SessionKeyIsTheTokenLoadedAtStart) {
  Json scenario = {{"routers", Json::array()},
                   {"web_ui_policy", {{"mode", "on"}, {"bind", "127.0.0.1:1"}}},
                   {"jwks", {{"keys", Json::array()}}}};
  Agent core(fakecore::ScenarioArgs(dir_, scenario, "agent-7"), NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  const int port = testutil::FreeLoopbackPort();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  const std::string cfg = writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                                      "/core/ca.pem\nagent_id: agent-7\nagent_token: t0\n"
                                      "web_ui_bind: " +
                                      bind + "\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("web-ui server started", Clock::now() + 30s)) << agent.out();
  ASSERT_TRUE(agent.readUntil("token-refresh: succeeded", Clock::now() + 30s)) << agent.out();
  auto refreshed = config::Load(cfg);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  ASSERT_NE(refreshed->agentToken(), "t0");
  auto recs = records(agent.out());
  auto started = std::find_if(recs.begin(), recs.end(), [](const Json& r) {
    return r.value("msg", "") == "web-ui server started";
  });
  ASSERT_NE(started, recs.end());
  const bool tls = (*started)["scheme"] == "https";

  auto statusWith = [&](const std::string& secret) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto cookie =
        webui::NewSessionSigner(secret).Sign("u1", "Ann", "admin", "o1", now, now + 43200);
    EXPECT_TRUE(cookie);
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + bind +
                                "\r\nCookie: nimbrook_session=" + cookie.value_or("") +
                                "\r\nConnection: close\r\n\r\n";
    if (!tls) return testutil::ExchangeLoopback(port, request);
    std::ofstream(dir_ + "/req.txt", std::ios::trunc) << request;
    return testutil::RunCommand({"/bin/sh", "-c",
                                 "/usr/bin/openssl s_client -quiet -connect " + bind + " < " +
                                     dir_ + "/req.txt 2>/dev/null"})
        .output;
  };
  const std::string atStart = statusWith("t0");
  EXPECT_TRUE(atStart.starts_with("HTTP/1.1 200")) << atStart;
  EXPECT_NE(atStart.find("\"user\":\"Ann\""), std::string::npos) << atStart;
  const std::string afterRefresh = statusWith(refreshed->agentToken());
  EXPECT_TRUE(afterRefresh.starts_with("HTTP/1.1 302")) << afterRefresh;
  EXPECT_NE(afterRefresh.find("Location: " + url + "/api/v1/agent-ui/auth?agent_id=agent-7"),
            std::string::npos)
      << afterRefresh;

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 15s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

// An enrolled agent mints its web UI certificate into its state directory and serves the web
// UI on the operator's bind once the core's policy says "on".
TEST_F(AgentBinaryTest, EnrolledAgentServesTheWebUI) {
  // Its one router points at a closed loopback port.
  Json scenario = {{"routers",
                    {{{"id", "r-1"},
                      {"name", "r-1"},
                      {"management_ip", "127.0.0.1"},
                      {"management_port", 9},
                      {"platform", "frr"},
                      {"transport", "ssh"}}}},
                   {"web_ui_policy", {{"mode", "on"}, {"bind", "127.0.0.1:1"}}},
                   {"jwks", {{"keys", Json::array()}}}};
  Agent core(fakecore::ScenarioArgs(dir_, scenario, "agent-7"), NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();
  const std::string bind = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  const std::string cfg = writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                                      "/core/ca.pem\nagent_id: agent-7\nagent_token: t0\n"
                                      "web_ui_bind: " +
                                      bind + "\nauth_file: " + dir_ + "/auth.yaml\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.readUntil("web-ui server started", Clock::now() + 30s)) << agent.out();
  ASSERT_TRUE(agent.readUntil("web-ui TLS cert minted", Clock::now() + 30s)) << agent.out();
  const std::string certFile = agent.varLib() + "/nimbrook-agent/web-ui-cert/tls.crt";
  EXPECT_TRUE(fs::exists(certFile));
  // Whatever scheme it started with, the root page redirects to the status page.
  auto recs = records(agent.out());
  auto started = std::find_if(recs.begin(), recs.end(), [](const Json& r) {
    return r.value("msg", "") == "web-ui server started";
  });
  ASSERT_NE(started, recs.end());
  EXPECT_EQ((*started)["bind"], bind);
  EXPECT_EQ((*started)["component"], "webui");
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if ((*started)["scheme"] == "https") {
    std::ofstream(dir_ + "/req.txt") << request;
    reply = testutil::RunCommand({"/bin/sh", "-c",
                                  "/usr/bin/openssl s_client -quiet -connect " + bind + " < " +
                                      dir_ + "/req.txt 2>/dev/null"})
                .output;
  } else {
    reply = testutil::RunCommand({"/bin/bash", "-c",
                                  "exec 3<>/dev/tcp/127.0.0.1/" + bind.substr(10) +
                                      "; printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
                                      "Connection: close\\r\\n\\r\\n' >&3; cat <&3"})
                .output;
  }
  EXPECT_NE(reply.find("302"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Location: /status"), std::string::npos) << reply;
  // Its core host has no "api." and no tunnel endpoint is configured: no tunnel.
  auto msgs = messages(records(agent.out()));
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "reverse tunnel on (default) but tunnel_broker_addr / auth_jwks_url unset — "
                      "tunnel not started"),
            msgs.end())
      << agent.out();
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "reverse tunnel enabled"), msgs.end());
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 15s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

// ---- The remote tunnel through the Go broker ----

// One HTTP/1.1 exchange sent to a loopback port (the broker's front), the whole reply.
std::string throughBroker(int port, const std::string& request) {
  return testutil::ExchangeLoopback(port, request);
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: agent.tunnel.test\r\n" + extra +
         "Connection: close\r\n\r\n";
}

// The auth service's side, signed by python3-cryptography: the key set and two capability
// tokens (for agent-7 and for another agent), one per line.
std::vector<std::string> capabilityTokens() {
  const std::string script = R"PY(
import base64, json, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
k = Ed25519PrivateKey.generate()
pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
print(json.dumps({"keys": [{"kty": "OKP", "crv": "Ed25519", "use": "sig", "kid": "cap-1",
                            "x": b(pub)}]}))
h = b(json.dumps({"alg": "EdDSA", "typ": "JWT", "kid": "cap-1"}).encode())
for agent in ("agent-7", "agent-8"):
    c = b(json.dumps({"org_id": "org-1", "agent_id": agent, "sub": "u-1", "jti": agent,
                      "exp": int(time.time()) + 3600}).encode())
    print(h + "." + c + "." + b(k.sign((h + "." + c).encode())))
)PY";
  auto r = testutil::RunCommand({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return lines(r.output);
}

// An enrolled agent dials the broker with its new client certificate and serves the web UI
// through it behind the capability layer; a session the broker ends is followed by a new one;
// SIGTERM ends the session and the process at once.
TEST_F(AgentBinaryTest, EnrolledAgentServesTheWebUIThroughTheTunnel) {
  if (::access(NB_YAMUX_BROKER, X_OK) != 0) GTEST_SKIP() << "the Go broker was not built";
  auto tokens = capabilityTokens();
  ASSERT_EQ(tokens.size(), 3u);
  Json scenario = {{"tunnel_jwks", Json::parse(tokens[0])}, {"routers", Json::array()}};
  Agent core(fakecore::ScenarioArgs(dir_, scenario, "agent-7"), NB_FAKECORE_BIN);
  const std::string url = startFakeCore(core);
  ASSERT_FALSE(url.empty()) << core.out();

  // The broker's certificate comes from a CA of its own, which the host trusts (as a public
  // one would be); it demands a client certificate of the core's CA.
  auto ca = testpki::TestCA::New("broker CA");
  ASSERT_TRUE(ca);
  auto server = (*ca)->IssueServer("broker");
  ASSERT_TRUE(server);
  testutil::Subprocess broker({"-mode=proxy", "-cert", server->cert_file, "-key", server->key_file,
                               "-ca", dir_ + "/core/ca.pem"},
                              NB_YAMUX_BROKER);
  ASSERT_TRUE(broker.readUntil("proxy=", Clock::now() + 20s)) << broker.out();
  ASSERT_TRUE(broker.readUntil("\n", Clock::now() + 5s));
  std::string brokerAddr;
  int front = 0;
  for (const auto& l : lines(broker.out())) {
    if (l.starts_with("addr=")) brokerAddr = l.substr(5);
    if (l.starts_with("proxy=")) front = std::stoi(l.substr(l.rfind(':') + 1));
  }
  {
    std::ifstream a(dir_ + "/core/ca.pem"), b((*ca)->ca_file());
    std::ofstream(dir_ + "/roots.pem") << a.rdbuf() << b.rdbuf();
  }

  const std::string cfg =
      writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                  "/core/ca.pem\nagent_id: agent-7\nagent_token: t0\ncert_file: " + dir_ +
                  "/pki/agent.crt\nkey_file: " + dir_ + "/pki/agent.key\nauth_file: " + dir_ +
                  "/auth.yaml\ntunnel_broker_addr: " + brokerAddr + "\nauth_jwks_url: " + url +
                  "/.well-known/jwks.json\n");
  Agent agent(Agent::Enrolled{}, {"-config", cfg}, {"SSL_CERT_FILE=" + dir_ + "/roots.pem"});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(broker.readUntil("session=1 ", Clock::now() + 30s)) << broker.out() << "\n"
                                                                  << agent.out();
  ASSERT_TRUE(agent.readUntil("tunnel session established", Clock::now() + 10s)) << agent.out();

  const std::string& good = tokens[1];
  const std::string& otherAgent = tokens[2];
  auto reply = throughBroker(front, get("/__tunnel/establish?cap=" + good));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 302") << reply;
  EXPECT_NE(reply.find("\r\nLocation: /\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nSet-Cookie: nimbrook_tunnel_cap=" + good +
                       "; Path=/; HttpOnly; Secure; SameSite=Lax\r\n"),
            std::string::npos)
      << reply;

  reply = throughBroker(front, get("/status", "Cookie: nimbrook_tunnel_cap=" + good + "\r\n"));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 302") << reply;
  EXPECT_NE(reply.find("\r\nLocation: " + url + "/api/v1/agent-ui/auth?agent_id=agent-7"),
            std::string::npos)
      << reply;

  reply = throughBroker(front, get("/status"));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << reply;
  EXPECT_NE(reply.find("\r\n\r\nmissing tunnel capability\n"), std::string::npos) << reply;
  // One signature character replaced by a different one, away from the last character whose
  // low bits are padding (a changed padding bit may decode to the same signature).
  std::string tampered = good;
  char& c = tampered[tampered.size() - 10];
  c = c == 'A' ? 'B' : 'A';
  for (const std::string& bad : {otherAgent, tampered}) {
    reply = throughBroker(front, get("/status", "Cookie: nimbrook_tunnel_cap=" + bad + "\r\n"));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << reply;
    EXPECT_NE(reply.find("\r\n\r\ninvalid tunnel capability\n"), std::string::npos) << reply;
  }
  reply = throughBroker(front, get("/__tunnel/establish?cap=" + otherAgent));
  EXPECT_NE(reply.find("\r\n\r\ninvalid tunnel capability\n"), std::string::npos) << reply;

  // The broker ends the session: a warning, and a new session after the first wait.
  ASSERT_EQ(::kill(broker.pid(), SIGUSR1), 0);
  ASSERT_TRUE(agent.readUntil("tunnel session ended; reconnecting", Clock::now() + 10s))
      << agent.out();
  ASSERT_TRUE(broker.readUntil("session=2 ", Clock::now() + 10s)) << broker.out();
  ASSERT_TRUE(testutil::Eventually([&] {
    return throughBroker(front, get("/__tunnel/establish?cap=" + good)).starts_with("HTTP/1.1 302");
  }));

  const auto t0 = Clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto status = agent.finish(Clock::now() + 10s);
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(broker.readUntil("ended=2", Clock::now() + 5s)) << broker.out();

  auto recs = records(agent.out());
  auto find = [&](const std::string& msg) {
    return std::find_if(recs.begin(), recs.end(),
                        [&](const Json& r) { return r.value("msg", "") == msg; });
  };
  auto enabled = find("reverse tunnel enabled");
  ASSERT_NE(enabled, recs.end()) << agent.out();
  EXPECT_EQ((*enabled)["broker"], brokerAddr);
  EXPECT_EQ(find("initial auth JWKS fetch failed; tunnel capability verification degraded until "
                 "refresh"),
            recs.end())
      << agent.out();
  auto ended = find("tunnel session ended; reconnecting");
  ASSERT_NE(ended, recs.end());
  EXPECT_EQ((*ended)["level"], "WARN");
  EXPECT_EQ((*ended)["component"], "tunnel");
  EXPECT_EQ((*ended)["err"], "EOF");
  EXPECT_EQ((*ended)["backoff"], 1000000000);
  // Tokens never reach the log.
  EXPECT_EQ(agent.out().find(good.substr(good.rfind('.') + 1)), std::string::npos);
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
}

}  // namespace
}  // namespace nimbrook::agentcmd
