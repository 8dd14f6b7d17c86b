#include "internal/pki/enrollment.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/base/files.h"
#include "internal/httpc/httpc.h"
#include "internal/pki/pki.h"
#include "testing/fakecore/fake_core.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/files.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::pki {
namespace {

using namespace std::chrono_literals;
using httpsserver::Response;

// A shell command's exit status and combined output.
std::pair<int, std::string> run(const std::string& cmd) {
  auto r = testutil::RunShell(cmd);
  return {r.exit_code, r.output};
}

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    fakecore::Options o;
    o.agent_id = "agent-1";
    o.agent_token = "tok-1";
    o.client_certs = fakecore::ClientCertMode::kRequest;
    auto core = fakecore::FakeCore::Start(o);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);

    cfg_.CoreURL = core_->URL();
    cfg_.AgentID = "agent-1";
    cfg_.AgentToken = "tok-1";
    cfg_.CertFile = dir_ + "/certs/agent.crt";
    cfg_.KeyFile = dir_ + "/certs/agent.key";
    // The agent trusts the fake core through ca_file; enrolment rewrites it with the bundle.
    cfg_.CAFile = dir_ + "/ca.crt";
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.CAFile, core_->CAPEM()));
  }
  void TearDown() override { core_.reset(); }

  // Puts a pair issued by the fake CA in place: the "old, working pair".
  void installOldPair(base::Duration lifetime = 24h * 30,
                      std::optional<base::WallTime> notBefore = std::nullopt) {
    testpki::CertSpec certSpec;
    certSpec.common_name = "old-pair";
    certSpec.server = false;
    certSpec.lifetime = lifetime;
    certSpec.not_before = notBefore;
    auto issued = core_->CA().Issue("old", certSpec);
    ASSERT_TRUE(issued) << issued.error().message();
    ASSERT_TRUE(base::MkdirAll(dir_ + "/certs", 0755));
    base::AtomicWriteOptions pub;
    pub.mode = 0644;
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.CertFile, issued->cert_pem, pub));
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.KeyFile, issued->key_pem));
  }

  std::shared_ptr<client::CoreClient> mtlsClient() {
    auto c = client::CoreClient::New(cfg_.CoreURL, cfg_.AgentToken, cfg_.CertFile, cfg_.KeyFile,
                                     cfg_.CAFile);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // The common name the core sees on a fresh connection made from the files on disk.
  std::string presentedName() {
    auto c = mtlsClient();
    if (!c) return "<no client>";
    auto r = c->PollJob(ctx_);
    EXPECT_TRUE(r) << r.error().message();
    return core_->Requests().back().peer_common_name;
  }

  base::Context ctx_ = base::Context::Background();
  testutil::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<fakecore::FakeCore> core_;
  config::Config cfg_;
  base::CapturedLog log_;
};

TEST_F(EnrollmentTest, FirstEnrolment) {
  auto c = client::CoreClient::New(cfg_.CoreURL, cfg_.AgentToken, cfg_.CertFile, cfg_.KeyFile,
                                   cfg_.CAFile);
  ASSERT_TRUE(c) << c.error().message();
  auto st = performPKIEnrollment(ctx_, cfg_, **c, log_.logger());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(testutil::Mode(dir_ + "/certs"), 0755u);
  EXPECT_EQ(testutil::Mode(cfg_.KeyFile), 0600u);
  EXPECT_EQ(testutil::Mode(cfg_.CertFile), 0644u);
  EXPECT_TRUE(testutil::ReadAll(cfg_.KeyFile).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(testutil::ReadAll(cfg_.CAFile), core_->CAPEM());
  auto cert = LoadCertificate(cfg_.CertFile);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(CertificateMatchesKey(*cert, testutil::ReadAll(cfg_.KeyFile)));
  EXPECT_EQ(presentedName(), "nimbrook-agent-agent-1");

  ASSERT_EQ(core_->CSRs().size(), 1u);
  const std::string csrFile = dir_ + "/sent.csr";
  ASSERT_TRUE(base::WriteFileAtomic(csrFile, core_->CSRs()[0]));
  auto [rc, out] = run("openssl req -verify -noout -subject -in " + csrFile);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("subject=O = Nimbrook, CN = nimbrook-agent-agent-1\n"), std::string::npos)
      << out;
  EXPECT_EQ(log_.find("CSR generated").size(), 1u);
  EXPECT_EQ(log_.find("CA bundle saved").size(), 1u);
  ASSERT_EQ(log_.find("PKI enrollment complete").size(), 1u);
  EXPECT_EQ(log_.find("PKI enrollment complete")[0]["cert_file"], cfg_.CertFile);
}

TEST_F(EnrollmentTest, LooseKeyModeIsTightened) {
  installOldPair();
  ASSERT_EQ(::chmod(cfg_.KeyFile.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(cfg_.CertFile.c_str(), 0640), 0);
  auto c = mtlsClient();
  ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, *c, log_.logger()));
  // The group may go on reading the key (the service's, where root keeps it), nobody else.
  EXPECT_EQ(testutil::Mode(cfg_.KeyFile), 0640u);
  EXPECT_EQ(testutil::Mode(cfg_.CertFile), 0640u) << "an existing certificate keeps its mode";
  ASSERT_EQ(::chmod(cfg_.KeyFile.c_str(), 0660), 0);
  ASSERT_EQ(::chmod(cfg_.CertFile.c_str(), 0666), 0);
  ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, *mtlsClient(), log_.logger()));
  EXPECT_EQ(testutil::Mode(cfg_.KeyFile), 0640u);
  EXPECT_EQ(testutil::Mode(cfg_.CertFile), 0644u) << "nobody but the owner writes it";
}

// Whatever goes wrong with the submission, the old pair stays on disk and keeps working.
TEST_F(EnrollmentTest, FailedSubmissionKeepsOldPair) {
  auto otherKey = core_->CA().IssueClient("other", "nimbrook-agent-agent-1");
  ASSERT_TRUE(otherKey);
  struct Case {
    std::string name;
    Response reply;
    std::string wantErr;
  };
  const Case cases[] = {
      {"core error", Response::Text(500, "ca down"),
       "submitting CSR to Core: CSR submission returned HTTP 500: ca down"},
      {"no certificate", Response::JSON(200, R"({"cert_pem":"","ca_bundle":"x"})"),
       "Core returned no certificate (check STEP_CA_URL or cryptography library on server)"},
      {"certificate for another key",
       Response::JSON(200,
                      nlohmann::json{{"cert_pem", otherKey->cert_pem}, {"ca_bundle", ""}}.dump()),
       "core returned a certificate that does not match the CSR key"},
      {"not a certificate", Response::JSON(200, R"({"cert_pem":"garbage"})"),
       "core returned a certificate that does not match the CSR key"},
      {"undecodable answer", Response::JSON(200, R"({"cert_pem":7})"),
       "submitting CSR to Core: decoding CSR response: "},
  };
  installOldPair();
  const std::string oldKey = testutil::ReadAll(cfg_.KeyFile);
  const std::string oldCert = testutil::ReadAll(cfg_.CertFile);
  const std::string oldCA = testutil::ReadAll(cfg_.CAFile);
  auto c = mtlsClient();
  for (const auto& cs : cases) {
    core_->PushReply("/api/v1/agents/agent-1/csr", cs.reply);
    auto st = performPKIEnrollment(ctx_, cfg_, *c, log_.logger());
    ASSERT_FALSE(st) << cs.name;
    EXPECT_TRUE(st.error().message().starts_with(cs.wantErr))
        << cs.name << ": " << st.error().message();
    EXPECT_EQ(testutil::ReadAll(cfg_.KeyFile), oldKey) << cs.name;
    EXPECT_EQ(testutil::ReadAll(cfg_.CertFile), oldCert) << cs.name;
    EXPECT_EQ(testutil::ReadAll(cfg_.CAFile), oldCA) << cs.name;
    EXPECT_EQ(presentedName(), "old-pair") << cs.name << ": the old pair still works";
  }
}

TEST_F(EnrollmentTest, NearlyExpiredCertificateIsNotPresented) {
  struct Case {
    std::string name;
    base::Duration left;
    bool presented;
  };
  const Case cases[] = {{"4 minutes left", 4min, false}, {"6 minutes left", 6min, true}};
  for (const auto& cs : cases) {
    // The decision reads a fake clock frozen at issue time, so a slow machine cannot move a
    // case across the 5-minute line; the pair is still valid in real time for the handshake.
    const base::WallTime now = base::SystemClock().Now();
    base::FakeClock clock(now);
    installOldPair(1h, now - 1h + cs.left);
    auto c = mtlsClient();
    core_->server().ClearRequests();
    base::CapturedLog log;
    ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, *c, log.logger(), clock)) << cs.name;
    auto reqs = core_->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/api/v1/agents/agent-1/csr");
    EXPECT_EQ(!reqs.back().peer_cert_pem.empty(), cs.presented) << cs.name;
    EXPECT_EQ(log.find("existing cert is expired or about to expire — submitting CSR without "
                       "presenting it")
                  .size(),
              cs.presented ? 0u : 1u)
        << cs.name;
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok-1") << cs.name;
  }
}

TEST_F(EnrollmentTest, BundleDroppedWithoutCAFile) {
  cfg_.CAFile = "";
  auto c =
      client::CoreClient::NewWithoutClientCert(cfg_.CoreURL, cfg_.AgentToken, dir_ + "/ca.crt");
  ASSERT_TRUE(c);
  ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, **c, log_.logger()));
  EXPECT_TRUE(log_.find("CA bundle saved").empty());
  EXPECT_TRUE(log_.find("failed to write CA bundle").empty());
}

// A bundle is saved only when it holds a certificate and the core verifies against it;
// otherwise the CA file stays as it was and the agent keeps reaching its core.
TEST_F(EnrollmentTest, BundleSavedOnlyWhenItVerifiesTheCore) {
  auto other = testpki::TestCA::New("another CA");
  ASSERT_TRUE(other) << other.error().message();
  const struct {
    std::string name;
    std::string bundle;
    std::string wantErr;  // empty: saved
    std::string errHolds = "";
  } cases[] = {
      {"truncated", "-----BEGIN CERTIFICATE-----\ntruncated",
       "reading CA bundle: it holds no certificate"},
      {"no PEM at all", "not a bundle", "reading CA bundle: it holds no certificate"},
      // A start refuses a CA file past this bound, so the check refuses it first.
      {"the core's CA past the load's bound",
       std::string(httpc::kMaxPEMFileBytes, '#') + "\n" + core_->CAPEM(),
       "reading CA bundle: larger than 4194304 bytes"},
      {"another CA", (*other)->ca_pem(),
       "a handshake with the core trusting it failed: ", "SSL certificate problem"},
      {"the core's CA after junk", "junk\n" + core_->CAPEM(), ""},
      {"another CA then the core's", (*other)->ca_pem() + core_->CAPEM(), ""},
  };
  const std::string old = "# the CA file as it was\n" + core_->CAPEM();
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.CAFile, old, {.mode = 0640}));
    core_->SetCSRCABundle(c.bundle);
    base::CapturedLog log;
    auto client = mtlsClient();
    ASSERT_NE(client, nullptr);
    auto st = performPKIEnrollment(ctx_, cfg_, *client, log.logger());
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(log.find("PKI enrollment complete").size(), 1u) << c.name;
    auto refused = log.find("CA bundle not saved, keeping the current CA file");
    if (c.wantErr.empty()) {
      EXPECT_EQ(testutil::ReadAll(cfg_.CAFile), c.bundle) << c.name;
      EXPECT_EQ(log.find("CA bundle saved").size(), 1u) << c.name;
      EXPECT_TRUE(refused.empty()) << c.name;
    } else {
      EXPECT_EQ(testutil::ReadAll(cfg_.CAFile), old) << c.name;
      EXPECT_TRUE(log.find("CA bundle saved").empty()) << c.name;
      ASSERT_EQ(refused.size(), 1u) << c.name;
      EXPECT_EQ(refused[0]["ca_file"], cfg_.CAFile) << c.name;
      const std::string err = refused[0]["err"];
      EXPECT_TRUE(err.starts_with(c.wantErr)) << c.name << ": " << err;
      EXPECT_NE(err.find(c.errHolds), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(testutil::Mode(cfg_.CAFile), 0640u) << c.name;
    // Whatever the core sent, a client built from the files on disk still reaches it.
    EXPECT_EQ(presentedName(), "nimbrook-agent-agent-1") << c.name;
  }
}

// After a re-point the next start goes to the new URL: the bundle must verify that core, not
// the one this client still talks to.
TEST_F(EnrollmentTest, BundleCheckedAgainstTheURLTheNextStartUses) {
  auto moved = fakecore::FakeCore::Start();
  ASSERT_TRUE(moved) << moved.error().message();
  const std::string old = core_->CAPEM();
  const struct {
    std::string name, bundle;
    bool saved;
  } cases[] = {
      {"only the old core's CA", core_->CAPEM(), false},
      {"the new core's CA", (*moved)->CAPEM(), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.CAFile, old));
    cfg_.setCoreURL(core_->URL());
    auto client = mtlsClient();
    ASSERT_NE(client, nullptr);
    cfg_.setCoreURL((*moved)->URL());
    core_->SetCSRCABundle(c.bundle);
    base::CapturedLog log;
    ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, *client, log.logger())) << c.name;
    EXPECT_EQ(core_->CSRs().size(), &c - cases + 1) << c.name << ": submitted to the old URL";
    EXPECT_EQ(testutil::ReadAll(cfg_.CAFile), c.saved ? c.bundle : old) << c.name;
    EXPECT_EQ(log.find("CA bundle saved").size(), c.saved ? 1u : 0u) << c.name;
    auto refused = log.find("CA bundle not saved, keeping the current CA file");
    ASSERT_EQ(refused.size(), c.saved ? 0u : 1u) << c.name;
    if (!c.saved) {
      EXPECT_TRUE(refused[0]["err"].get<std::string>().starts_with(
          "a handshake with the core trusting it failed: "))
          << refused[0].dump();
    }
  }
}

// A CA file that was read and holds no certificate adds nothing and names itself in a Warn;
// the client is built and trusts the system's roots alone. A missing file is skipped, one
// that cannot be read stays fatal.
TEST_F(EnrollmentTest, CAFileWithoutACertificateAddsNothing) {
  const std::string warnMsg = "ca_file holds no certificate; the system's roots alone are trusted";
  const struct {
    std::string name, content;  // "<dir>": a directory; "<none>": no file
    bool builds, warns, reachesCore;
  } cases[] = {
      {"empty", "", true, true, false},
      {"text only", "# no certificate here\n", true, true, false},
      {"truncated block", "-----BEGIN CERTIFICATE-----\nMIIB\n", true, true, false},
      {"the core's CA", core_->CAPEM(), true, false, true},
      {"missing", "<none>", true, false, false},
      {"a directory", "<dir>", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cfg_.CAFile);
    if (c.content == "<dir>") {
      ASSERT_TRUE(base::MkdirAll(cfg_.CAFile, 0755));
    } else if (c.content != "<none>") {
      ASSERT_TRUE(base::WriteFileAtomic(cfg_.CAFile, c.content));
    }
    base::CapturedLog log;
    auto built = BuildCoreClient(cfg_, log.logger());
    ASSERT_EQ(built.has_value(), c.builds) << (built ? "" : built.error().message());
    auto warned = log.find(warnMsg);
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0]["level"], "WARN");
      EXPECT_EQ(warned[0]["ca_file"], cfg_.CAFile);
    }
    if (built) {
      EXPECT_EQ((*built)->PollJob(ctx_).has_value(), c.reachesCore);
    }
  }
}

// Key, certificate and CA file kept elsewhere behind links stay behind them.
TEST_F(EnrollmentTest, FilesBehindLinksAreReplacedAtTheirTargets) {
  installOldPair();
  const std::string store = dir_ + "/store";
  ASSERT_TRUE(base::MkdirAll(store, 0700));
  for (const std::string* path : {&cfg_.KeyFile, &cfg_.CertFile, &cfg_.CAFile}) {
    const std::string target = store + "/" + std::filesystem::path(*path).filename().string();
    std::filesystem::rename(*path, target);
    ASSERT_EQ(::symlink(target.c_str(), path->c_str()), 0);
  }
  core_->SetCSRCABundle("# renewed\n" + core_->CAPEM());
  auto client = mtlsClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(performPKIEnrollment(ctx_, cfg_, *client, log_.logger()));
  for (const std::string* path : {&cfg_.KeyFile, &cfg_.CertFile, &cfg_.CAFile}) {
    EXPECT_TRUE(std::filesystem::is_symlink(*path)) << *path;
  }
  EXPECT_EQ(testutil::ReadAll(store + "/ca.crt"), "# renewed\n" + core_->CAPEM());
  EXPECT_EQ(testutil::Mode(store + "/agent.key"), 0600u);
  auto cert = LoadCertificate(store + "/agent.crt");
  ASSERT_TRUE(cert);
  EXPECT_TRUE(CertificateMatchesKey(*cert, testutil::ReadAll(store + "/agent.key")));
  EXPECT_EQ(presentedName(), "nimbrook-agent-agent-1");
}

TEST_F(EnrollmentTest, RenewalPass) {
  // A 30-day certificate is not due on day 10 and due on day 21.
  const base::WallTime start = base::SystemClock().Now() - 1min;
  installOldPair(24h * 30, start);
  base::FakeClock clock(start + 24h * 10);
  auto c = mtlsClient();

  checkCertRenewal(ctx_, cfg_, *c, log_.logger(), clock);
  EXPECT_TRUE(core_->CSRs().empty()) << "not yet due";

  clock.Set(start + 24h * 21);
  // A read that keeps its connection alive (the job poll always makes a new one).
  ASSERT_TRUE(c->GetAssignedRouters(ctx_, "agent-1"));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "old-pair");
  checkCertRenewal(ctx_, cfg_, *c, log_.logger(), clock);
  ASSERT_EQ(core_->CSRs().size(), 1u);
  EXPECT_EQ(log_.find("cert-renewal: due, submitting CSR").size(), 1u);
  EXPECT_EQ(log_.find("cert-renewal: succeeded, idle connections closed for re-handshake").size(),
            1u);
  ASSERT_TRUE(c->GetAssignedRouters(ctx_, "agent-1"));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "nimbrook-agent-agent-1")
      << "the same client handshakes afresh with the renewed pair";

  core_->PushReply("/api/v1/agents/agent-1/csr", Response::Text(503, "busy"));
  clock.Set(base::SystemClock().Now() + 24h * 21);
  checkCertRenewal(ctx_, cfg_, *c, log_.logger(), clock);
  auto failed = log_.find("cert-renewal: failed, will retry next tick");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(presentedName(), "nimbrook-agent-agent-1");

  ASSERT_EQ(::unlink(cfg_.CertFile.c_str()), 0);
  checkCertRenewal(ctx_, cfg_, *c, log_.logger(), clock);
  auto skipped = log_.find("cert-renewal: cannot load cert, skipping check");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["path"], cfg_.CertFile);
}

// Start-up with a key from another pair: both files go, the client has no certificate, and
// the enrolment stage makes a new pair and a new mutual-TLS client.
TEST_F(EnrollmentTest, StartupRecoversFromMismatchedPair) {
  installOldPair();
  auto stranger = core_->CA().IssueClient("stranger", "stranger");
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(base::WriteFileAtomic(cfg_.KeyFile, stranger->key_pem));

  auto c = BuildCoreClient(cfg_, log_.logger());
  ASSERT_TRUE(c) << c.error().message();
  auto warn = log_.find("cert/key pair mismatched — removing both and re-enrolling");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_NE(warn[0]["err"].get<std::string>().find("private key does not match public key"),
            std::string::npos);
  EXPECT_FALSE(base::FileExists(cfg_.CertFile));
  EXPECT_FALSE(base::FileExists(cfg_.KeyFile));
  ASSERT_TRUE((*c)->PollJob(ctx_));
  EXPECT_TRUE(core_->Requests().back().peer_cert_pem.empty()) << "no certificate presented";

  auto next = EnrollAtStartup(ctx_, cfg_, *c, log_.logger());
  EXPECT_EQ(log_.find("no agent certificate found — enrolling with Core PKI").size(), 1u);
  EXPECT_EQ(log_.find("mTLS client initialized").size(), 1u);
  ASSERT_NE(next, *c) << "a new client after enrolment";
  ASSERT_TRUE(next->PollJob(ctx_));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "nimbrook-agent-agent-1");
}

// Run as root, a mismatched pair is deleted only where each file is root's alone: a file of
// another user's, or one with a second name (a hard link to a file the agent must not lose),
// ends start-up instead, and neither file goes.
TEST_F(EnrollmentTest, RootDeletesNoMismatchedFileItDoesNotOwnAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"key of another user", [&] { ASSERT_EQ(::chown(cfg_.KeyFile.c_str(), 4242, 4242), 0); },
       cfg_.KeyFile + " belongs to uid 4242, not to root"},
      {"key with a second name",
       [&] { ASSERT_EQ(::link(cfg_.KeyFile.c_str(), (dir_ + "/kept.key").c_str()), 0); },
       cfg_.KeyFile + " has 2 names (hard links)"},
      {"certificate with a second name",
       [&] { ASSERT_EQ(::link(cfg_.CertFile.c_str(), (dir_ + "/kept.crt").c_str()), 0); },
       cfg_.CertFile + " has 2 names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/kept.key");
    std::filesystem::remove(dir_ + "/kept.crt");
    installOldPair();
    auto stranger = core_->CA().IssueClient("stranger", "stranger");
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(base::WriteFileAtomic(cfg_.KeyFile, stranger->key_pem));
    c.make();
    auto built = BuildCoreClient(cfg_, log_.logger());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "cert/key pair mismatched, and run as root the agent deletes neither: " + c.why);
    EXPECT_TRUE(base::FileExists(cfg_.CertFile));
    EXPECT_TRUE(base::FileExists(cfg_.KeyFile));
  }
}

TEST_F(EnrollmentTest, BuildCoreClientFailuresAndDemo) {
  installOldPair();
  ASSERT_EQ(::unlink(cfg_.KeyFile.c_str()), 0);
  auto broken = BuildCoreClient(cfg_, log_.logger());
  ASSERT_FALSE(broken) << "a certificate without its key ends start-up";
  EXPECT_TRUE(broken.error().message().starts_with("building TLS config: loading client cert: "))
      << broken.error().message();
  EXPECT_TRUE(base::FileExists(cfg_.CertFile)) << "only a mismatch removes files";

  cfg_.DemoMode = true;
  auto demo = BuildCoreClient(cfg_, log_.logger());
  ASSERT_TRUE(demo) << demo.error().message();
  ASSERT_TRUE((*demo)->PollJob(ctx_));
  EXPECT_TRUE(core_->Requests().back().peer_cert_pem.empty());
  EXPECT_EQ(EnrollAtStartup(ctx_, cfg_, *demo, log_.logger()), *demo);
  EXPECT_TRUE(core_->CSRs().empty()) << "demo mode never enrols";
}

TEST_F(EnrollmentTest, EnrollAtStartupDecisions) {
  const base::WallTime start = base::SystemClock().Now() - 1min;
  installOldPair(24h * 30, start);
  auto c = mtlsClient();

  base::FakeClock fresh(start + 24h);
  EXPECT_EQ(EnrollAtStartup(ctx_, cfg_, c, log_.logger(), fresh), c);
  EXPECT_TRUE(core_->CSRs().empty()) << "a certificate that is not due";

  base::FakeClock due(start + 24h * 25);
  core_->PushReply("/api/v1/agents/agent-1/csr", Response::Text(500, "x"));
  EXPECT_EQ(EnrollAtStartup(ctx_, cfg_, c, log_.logger(), due), c);
  EXPECT_EQ(log_.find("agent certificate due for renewal").size(), 1u);
  EXPECT_EQ(log_.find("PKI enrollment failed, continuing with bearer-token auth").size(), 1u);
  EXPECT_EQ(presentedName(), "old-pair");

  auto renewed = EnrollAtStartup(ctx_, cfg_, c, log_.logger(), due);
  EXPECT_NE(renewed, c);
  ASSERT_TRUE(renewed->PollJob(ctx_));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "nimbrook-agent-agent-1");

  config::Config notEnrolled = cfg_;
  notEnrolled.setAgentToken("");
  ASSERT_EQ(::unlink(cfg_.CertFile.c_str()), 0);
  EXPECT_EQ(EnrollAtStartup(ctx_, notEnrolled, c, log_.logger()), c);
  EXPECT_EQ(core_->CSRs().size(), 1u) << "no enrolment without a token";
}

}  // namespace
}  // namespace nimbrook::pki
