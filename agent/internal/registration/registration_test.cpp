/*
 * Runs MaybeRegister against an in-process fake core over TLS and checks both the request it sends
 * and the log records it leaves. The fixture points the configuration at the fake core and trusts
 * that core's own CA through ca_pem. Tests push canned replies or faults before a call, then read
 * back the captured requests and records. A separate test uses the default options unchanged and
 * expects a transport failure, which shows that only the system roots are trusted.
 */
#include "internal/registration/registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "testing/fakecore/fake_core.h"

namespace nimbrook::registration {
namespace {

using namespace std::chrono_literals;
using httpsserver::Response;
using nlohmann::json;

// Matches the host name the code puts in the body; the gethostname result is ignored here.
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

class RegistrationTest : public ::testing::Test {
 protected:
  // Each test starts its own fake core, so requests and queued replies never leak between tests.
  void SetUp() override {
    auto core = fakecore::FakeCore::Start();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    cfg_.CoreURL = core_->URL();
    cfg_.InstallationID = "agent-18c0ffee";
    opts_.Version = "1.2.3";
    opts_.Runtime = "docker";
    // The test core's CA stands in for the system roots; the environment has no proxy here.
    opts_.HTTP.tls.ca_pem = core_->CAPEM();
    opts_.HTTP.use_env_proxy = false;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakecore::FakeCore> core_;
  config::Config cfg_;
  RegisterOptions opts_;
  base::CapturedLog log_;
};

// The timeout is compared as nanoseconds, the unit ClientOptions stores; no CA file, PEM or client
// certificate may be set by default.
TEST(RegistrationOptionsTest, OwnClientSettings) {
  const auto o = DefaultHTTPOptions();
  EXPECT_EQ(o.timeout, std::chrono::nanoseconds(15s));
  EXPECT_TRUE(o.use_env_proxy);
  EXPECT_TRUE(o.tls.system_roots);
  EXPECT_TRUE(o.tls.ca_file.empty());
  EXPECT_TRUE(o.tls.ca_pem.empty());
  EXPECT_TRUE(o.tls.cert_file.empty());
}

// No reply is pushed, so this relies on the fake core's default answer, which the status check
// shows to be "pending".
TEST_F(RegistrationTest, Success) {
  MaybeRegister(ctx_, cfg_, log_.logger(), opts_);
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/agents/register");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  // An exact text comparison: it depends on ordered_json key order and, through kArch, on an
  // x86_64 build.
  EXPECT_EQ(reqs[0].body, R"({"installation_id":"agent-18c0ffee","hostname":")" + hostName() +
                              R"(","version":"1.2.3","metadata":{"arch":"amd64","os":"linux",)"
                              R"("runtime":"docker"}})");

  auto msgs = log_.records();
  // Three records: the attempt, the success and the next step.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["msg"], "agent not yet enrolled — attempting self-registration");
  EXPECT_EQ(msgs[0]["installation_id"], "agent-18c0ffee");
  EXPECT_EQ(msgs[1]["msg"], "self-registration successful — waiting for operator to claim");
  EXPECT_EQ(msgs[1]["status"], "pending");
  EXPECT_EQ(msgs[1]["core_url"], core_->URL());
  EXPECT_EQ(msgs[2]["msg"], "next step: go to Nimbrook UI → Agents → Enroll agent");
}

TEST_F(RegistrationTest, DefaultsForVersionAndRuntime) {
  opts_.Version = "";
  opts_.Runtime = "";
  MaybeRegister(ctx_, cfg_, log_.logger(), opts_);
  auto body = json::parse(core_->Requests().at(0).body);
  EXPECT_EQ(body["version"], "dev");
  EXPECT_EQ(body["metadata"]["runtime"], "other");
}

// Each case expects the "attempting" record first, followed by wantMsgs. A fresh CapturedLog per
// case keeps the counts from carrying over.
TEST_F(RegistrationTest, Outcomes) {
  struct Case {
    std::string name;
    std::optional<Response> reply;
    bool drop;
    std::vector<std::string> wantMsgs;  // after the first record
  };
  const Case cases[] = {
      {"201 without JSON logs nothing more", Response::Text(201, "<html>ok</html>"), false, {}},
      {"200 with JSON",
       Response::JSON(200, R"({"installation_id":"x","status":"ok","more":1})"),
       false,
       {"self-registration successful — waiting for operator to claim",
        "next step: go to Nimbrook UI → Agents → Enroll agent"}},
      {"unexpected status",
       Response::Text(409, "taken"),
       false,
       {"self-registration returned unexpected status"}},
      {"transport failure",
       std::nullopt,
       true,
       {"self-registration failed — operator must claim manually via installation ID"}},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    // A queued reply answers the next register request only.
    if (c.reply) core_->PushReply("/api/v1/agents/register", *c.reply);
    // A dropped connection yields no HTTP status, so Do fails and the transport-failure warning is
    // logged.
    if (c.drop) core_->server().AddFault({.path = "/api/v1/agents/register", .drop = true});
    MaybeRegister(ctx_, cfg_, log.logger(), opts_);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), c.wantMsgs.size() + 1) << c.name;
    for (size_t i = 0; i < c.wantMsgs.size(); ++i) {
      EXPECT_EQ(recs[i + 1]["msg"], c.wantMsgs[i]) << c.name;
    }
  }
  // The success record names the id the core answered with; the next-step record names ours.
  {
    // A 201 whose installation_id differs from the configured one shows which id each record uses.
    base::CapturedLog log;
    core_->PushReply("/api/v1/agents/register",
                     Response::JSON(201, R"({"installation_id":"core-side","status":"queued"})"));
    MaybeRegister(ctx_, cfg_, log.logger(), opts_);
    auto ok = log.find("self-registration successful — waiting for operator to claim");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0]["level"], "INFO");
    EXPECT_EQ(ok[0]["installation_id"], "core-side");
    EXPECT_EQ(ok[0]["status"], "queued");
    EXPECT_EQ(ok[0]["core_url"], core_->URL());
    auto next = log.find("next step: go to Nimbrook UI → Agents → Enroll agent");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["installation_id"], "agent-18c0ffee");
  }
  base::CapturedLog log;
  core_->PushReply("/api/v1/agents/register", Response::Text(409, "taken"));
  MaybeRegister(ctx_, cfg_, log.logger(), opts_);
  // The status goes into the record as a number, not as text.
  auto warn = log.find("self-registration returned unexpected status").at(0);
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(warn["status"], 409);
  EXPECT_EQ(warn["installation_id"], "agent-18c0ffee");
  // A core URL that does not parse never makes a request: the request could not be built.
  {
    base::CapturedLog bad;
    config::Config broken = cfg_;
    // The unclosed bracket makes URL parsing fail inside Do, which the code logs as a build error
    // and not as a transport failure.
    broken.setCoreURL("https://[::1");
    MaybeRegister(ctx_, broken, bad.logger(), opts_);
    // find is used because the "attempting" record is logged before the failure.
    auto recs = bad.find("registration request build failed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(
        bad.find("self-registration failed — operator must claim manually via installation ID")
            .size(),
        0u);
  }
}

// The agent-id check comes before any logging, so no record appears; with no installation id there
// is exactly one WARN and still no request.
TEST_F(RegistrationTest, SkippedWithoutNeed) {
  cfg_.AgentID = "a1";
  MaybeRegister(ctx_, cfg_, log_.logger(), opts_);
  EXPECT_TRUE(core_->Requests().empty()) << "an agent with an id never registers";
  EXPECT_TRUE(log_.records().empty());

  cfg_.AgentID = "";
  cfg_.InstallationID = "";
  MaybeRegister(ctx_, cfg_, log_.logger(), opts_);
  EXPECT_TRUE(core_->Requests().empty());
  auto recs = log_.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["msg"],
            "no installation_id configured — agent cannot self-register; set one in config.yaml "
            "or run the setup wizard");
}

// Default options drop the test CA, so the TLS handshake with the fake core fails; turning off the
// environment proxy means the failure comes only from trust.
TEST_F(RegistrationTest, SystemRootsOnly) {
  opts_.HTTP = DefaultHTTPOptions();
  opts_.HTTP.use_env_proxy = false;
  MaybeRegister(ctx_, cfg_, log_.logger(), opts_);
  EXPECT_EQ(log_.find("self-registration failed — operator must claim manually via installation ID")
                .size(),
            1u)
      << "the test CA is not among the system roots";
}

}  // namespace
}  // namespace nimbrook::registration
