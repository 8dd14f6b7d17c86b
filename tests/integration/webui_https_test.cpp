// The web UI over HTTPS against real clients (openssl s_client, curl): the agent binary,
// enrolled and outside demo mode, starts with a web UI certificate already in its private
// /var/lib, so its listener speaks TLS from the first handshake; the certificate it mints at
// start replaces that one under the running listener. Then a restart does it all again on the
// minted certificate. Everything listens on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string sh(const std::string& script) {
  return testutil::RunCommand({"/bin/sh", "-c", script}).output;
}

// The SHA-256 fingerprint of the certificate in a PEM file, "" when there is none.
std::string fileFingerprint(const std::string& pem) {
  return sh("/usr/bin/openssl x509 -in '" + pem + "' -noout -fingerprint -sha256 2>/dev/null");
}

// A full TLS handshake with the listener: the fingerprint of the certificate it served.
std::string servedFingerprint(const std::string& bind) {
  return sh("/usr/bin/openssl s_client -connect " + bind +
            " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -fingerprint -sha256 "
            "2>/dev/null");
}

// The records of the agent's output with this message.
std::vector<Json> logged(const std::string& out, const std::string& msg) {
  std::vector<Json> recs;
  for (const auto& l : testutil::SplitLines(out)) {
    auto rec = Json::parse(l, nullptr, false);
    if (rec.is_object() && rec.value("msg", "") == msg) recs.push_back(rec);
  }
  return recs;
}

class WebUIHTTPS : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    Json scenario = {{"routers",
                      {{{"id", "r-1"},
                        {"name", "edge-1"},
                        {"management_ip", "127.0.0.1"},
                        {"management_port", 9},
                        {"platform", "frr"},
                        {"transport", "ssh"}}}},
                     {"web_ui_policy", {{"mode", "on"}}}};
    core_ = std::make_unique<testutil::Subprocess>(
        fakecore::ScenarioArgs(dir_, scenario, "agent-7"), NB_FAKECORE_BIN);
    coreURL_ = fakecore::ReadBinaryURL(*core_);
    ASSERT_FALSE(coreURL_.empty()) << core_->out();
    bind_ = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
    std::ofstream(dir_ + "/auth.yaml") << "routers: []\n";
    std::ofstream(dir_ + "/config.yaml")
        << "core_url: " << coreURL_ << "\nca_file: " << dir_ << "/core/ca.pem\n"
        << "agent_id: agent-7\nagent_token: t0\nweb_ui_bind: " << bind_ << "\nauth_file: " << dir_
        << "/auth.yaml\n";
    certDir_ = varlib_.path() + "/nimbrook-agent/web-ui-cert";
  }
  void TearDown() override {
    if (core_ && core_->started()) {
      ::kill(core_->pid(), SIGTERM);
      core_->finish(Clock::now() + 10s);
    }
  }

  std::unique_ptr<testutil::AgentProcess> startAgent() {
    // Kept across runs: the restart finds the stored certificate.
    return std::make_unique<testutil::AgentProcess>(
        std::vector<std::string>{NB_AGENT_BINARY, "-config", dir_ + "/config.yaml"},
        std::vector<std::string>{}, varlib_.path());
  }

  // Signs in through the fake core (the browser's redirects, followed by curl) and asks for
  // the status record with the session cookie. The body of the signed-in request. (Which
  // certificate the listener serves is checked by fingerprint: the fake core's certificates
  // are not made for server names.)
  std::string signedInStatus() {
    const std::string jar = dir_ + "/cookies.txt";
    std::filesystem::remove(jar);
    const std::string curl =
        "/usr/bin/curl -sS --insecure --max-time 20 -c " + jar + " -b " + jar + " ";
    const std::string landed = sh(curl + "-L -o /dev/null -w '%{url_effective} %{http_code}' " +
                                  "https://" + bind_ + "/login 2>&1");
    EXPECT_EQ(landed, "https://" + bind_ + "/status 200");
    return sh(curl + "https://" + bind_ + "/api/status 2>&1");
  }

  // The path-cleaning redirect over TLS, read by curl as sent (--path-as-is): its Location
  // names a path on this agent, never "//host" as a browser would read "/\host".
  void cleaningRedirectStays() {
    const struct {
      std::string path, location;
    } cases[] = {{"/%5Cevil.example//", "/%5Cevil.example/"},
                 {"/%09/evil.example//", "/%09/evil.example/"}};
    for (const auto& c : cases) {
      const std::string head =
          sh("/usr/bin/curl -sS --insecure --path-as-is --max-time 20 -D - " +
             std::string("-o /dev/null 'https://") + bind_ + c.path + "' 2>&1");
      EXPECT_TRUE(head.starts_with("HTTP/1.1 301 ")) << c.path << "\n" << head;
      EXPECT_NE(head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
          << c.path << "\n"
          << head;
    }
  }

  // One run: the listener serves TLS from its first handshake on, then the certificate minted
  // at start (a live renewal) with a signed-in request over it; SIGTERM ends the run cleanly.
  void run(const std::string& storedBefore) {
    auto agent = startAgent();
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(agent->readUntil("web-ui server started", Clock::now() + 90s)) << agent->out();
    agent->readUntil("\n", Clock::now() + 5s);
    auto started = logged(agent->out(), "web-ui server started");
    ASSERT_EQ(started.size(), 1u) << agent->out();
    EXPECT_EQ(started[0]["scheme"], "https") << agent->out();
    // The first handshake: the stored certificate, or already the new one.
    EXPECT_TRUE(servedFingerprint(bind_).starts_with("sha256 Fingerprint=")) << agent->out();
    ASSERT_EQ(::kill(agent->pid(), 0), 0) << "the agent died at a handshake\n" << agent->out();

    ASSERT_TRUE(agent->readUntil("web-ui TLS cert minted", Clock::now() + 90s)) << agent->out();
    const std::string minted = fileFingerprint(certDir_ + "/tls.crt");
    ASSERT_TRUE(minted.starts_with("sha256 Fingerprint=")) << minted;
    EXPECT_NE(minted, storedBefore);
    EXPECT_EQ(servedFingerprint(bind_), minted);
    auto status = Json::parse(signedInStatus(), nullptr, false);
    ASSERT_TRUE(status.is_object()) << agent->out();
    EXPECT_EQ(status.value("agent_id", ""), "agent-7") << status.dump();
    cleaningRedirectStays();

    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    auto st = agent->finish(Clock::now() + 15s);
    ASSERT_TRUE(st) << agent->out();
    ASSERT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st) << "\n" << agent->out();
    EXPECT_EQ(WEXITSTATUS(*st), 0) << agent->out();
  }

  testutil::TempDir tmp_;
  testutil::TempDir varlib_;
  std::string dir_, coreURL_, bind_, certDir_;
  std::unique_ptr<testutil::Subprocess> core_;
};

TEST_F(WebUIHTTPS, StoredCertificateRestartAndLiveRenewal) {
  // A certificate from an earlier life, self-signed, in the agent's state directory.
  std::filesystem::create_directories(certDir_);
  ::chmod((varlib_.path() + "/nimbrook-agent").c_str(), 0700);
  ::chmod(certDir_.c_str(), 0700);
  auto made = testutil::RunCommand(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", certDir_ + "/tls.key", "-out", certDir_ + "/tls.crt", "-days", "30",
       "-subj", "/CN=earlier", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string stored = fileFingerprint(certDir_ + "/tls.crt");
  ASSERT_TRUE(stored.starts_with("sha256 Fingerprint=")) << stored;

  {
    SCOPED_TRACE("first start, on the stored certificate");
    run(stored);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("restart, on the certificate the first run minted");
    run(fileFingerprint(certDir_ + "/tls.crt"));
  }
}

}  // namespace
}  // namespace nimbrook
