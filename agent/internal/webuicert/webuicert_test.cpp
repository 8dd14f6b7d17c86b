#include "internal/webuicert/webuicert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/client/core_client.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/webui.h"
#include "testing/fakecore/fake_core.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::webuicert {
namespace {

using namespace std::chrono_literals;

class CertTest : public ::testing::Test {
 protected:
  void start(base::Duration lifetime) {
    auto core = fakecore::FakeCore::Start({.cert_lifetime = lifetime, .clock = &clock_});
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto c = client::CoreClient::NewWithoutClientCert(core_->URL(), "tok", core_->CAFile());
    ASSERT_TRUE(c);
    client_ = *c;
  }
  std::unique_ptr<Manager> make() {
    return std::make_unique<Manager>(dir_.path(), "agent-1", client_, log_.logger(), &clock_);
  }
  std::string certDir() const { return dir_.path() + "/web-ui-cert"; }
  static int mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  base::FakeClock clock_{base::SystemClock().Now()};
  base::CapturedLog log_;
  testutil::TempDir dir_;
  std::unique_ptr<fakecore::FakeCore> core_;
  std::shared_ptr<client::CoreClient> client_;
};

TEST(CSR, OpenSSLReadsIt) {
  testutil::TempDir dir;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto csr = buildCSR(key.get(), "a-1", {"10.0.0.5", "fd00::1", "agent.lan", "127.0.0.1"});
  ASSERT_TRUE(csr);
  std::ofstream(dir.path() + "/req.pem") << *csr;
  auto out = testutil::RunCommand(
      {"/usr/bin/openssl", "req", "-in", dir.path() + "/req.pem", "-verify", "-noout", "-text"});
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_NE(out.output.find("CN = nimbrook-agent-a-1"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("IP Address:10.0.0.5, IP Address:FD00:0:0:0:0:0:0:1, DNS:agent.lan, "
                            "IP Address:127.0.0.1"),
            std::string::npos)
      << out.output;
  EXPECT_NE(out.output.find("ecdsa-with-SHA256"), std::string::npos);
  auto none = buildCSR(key.get(), "a-1", {});
  std::ofstream(dir.path() + "/none.pem") << *none;
  out = testutil::RunCommand(
      {"/usr/bin/openssl", "req", "-in", dir.path() + "/none.pem", "-verify", "-noout", "-text"});
  EXPECT_EQ(out.output.find("Subject Alternative Name"), std::string::npos);
}

TEST_F(CertTest, MintWritesFilesAndServes) {
  start(24h * 30);
  auto m = make();
  EXPECT_FALSE(m->HasCert());
  ASSERT_TRUE(m->mintOnce(base::Context::Background(),
                          [] { return std::vector<std::string>{"127.0.0.1"}; }));
  EXPECT_TRUE(m->HasCert());
  EXPECT_EQ(mode(certDir()), 0700);
  EXPECT_EQ(mode(certDir() + "/tls.key"), 0600);
  EXPECT_EQ(mode(certDir() + "/tls.crt"), 0644);
  EXPECT_EQ(mode(certDir() + "/chain.pem"), 0644);
  EXPECT_NE(base::ReadFile(certDir() + "/tls.key")->find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log_.find("web-ui TLS cert minted").size(), 1u);
  // A new manager loads the stored pair.
  auto again = make();
  EXPECT_TRUE(again->HasCert());
  // Renewal: 24 h before expiry.
  auto wait = m->nextWait(30s);
  EXPECT_GT(wait, 24h * 28);
  EXPECT_LT(wait, 24h * 30);
}

TEST_F(CertTest, MismatchedCertificateLeavesOldFiles) {
  start(24h);
  auto m = make();
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}));
  auto before = base::ReadFile(certDir() + "/tls.crt");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto s = m->saveAndActivate(other.get(), *before, "", clock_.Now() + 24h);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("private key does not match"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(certDir() + "/tls.crt"), *before);
}

TEST_F(CertTest, NotAfterUnreadableUsesCertificateExpiry) {
  start(24h * 10);
  core_->SetWebUICertNotAfterText("soon");
  auto m = make();
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}));
  EXPECT_TRUE(m->HasCert());
  auto left = m->NotAfter() - clock_.Now();
  EXPECT_GT(left, 24h * 9);
  EXPECT_LT(left, 24h * 11);
  // A reply that is no certificate at all changes nothing.
  core_->PushReply("/api/v1/agents/agent-1/web-ui-cert",
                   httpsserver::Response::JSON(
                       200, nlohmann::json{{"cert_pem", "junk"}, {"not_after", "soon"}}.dump()));
  const auto before = m->NotAfter();
  auto s = m->mintOnce(base::Context::Background(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("save + activate cert: ", 0), 0u);
  EXPECT_EQ(m->NotAfter(), before);
}

TEST_F(CertTest, BackoffAndRenewalOnTheClock) {
  start(12h);
  auto m = make();
  for (int i = 0; i < 9; ++i) {
    core_->PushReply("/api/v1/agents/agent-1/web-ui-cert",
                     httpsserver::Response::Text(503, "busy"));
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { m->Run(ctx, [] { return std::vector<std::string>{}; }); });
  // Failures: the first, then waits of 30 s, 60 s, ... capped at 1 h.
  std::vector<int64_t> waits;
  base::Duration wait = 30s;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(clock_.AwaitSleepers(1));
    clock_.Advance(wait);
    ASSERT_TRUE(testutil::Eventually([&] {
      return log_.find("web-ui TLS cert refresh failed; will retry").size() ==
             static_cast<size_t>(i + 1);
    }));
    auto rec = log_.find("web-ui TLS cert refresh failed; will retry").back();
    waits.push_back(rec["next_attempt_in"].get<int64_t>() / 1'000'000'000);
    wait = std::chrono::seconds(waits.back());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(log_.find("initial web-ui TLS cert mint failed; will retry").size(), 1u);
  // The next attempt succeeds; a 12 h certificate is renewed 5 min later.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(wait);
  ASSERT_TRUE(testutil::Eventually([&] { return m->HasCert(); }));
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(5min);
  ASSERT_TRUE(
      testutil::Eventually([&] { return log_.find("web-ui TLS cert minted").size() == 2u; }));
  cancel();
  t.join();
}

// A renewal whose second file cannot be written (the disk full) replaces none of the three:
// the running manager keeps serving, and the next start loads the stored pair and serves it. A
// stored key that belongs to another certificate is said at Warn, never passed over quietly.
TEST_F(CertTest, RenewalWithAFailingSecondWriteKeepsThePairForTheNextStart) {
  start(24h * 30);
  auto m = make();
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}));
  auto files = [&] {
    std::vector<std::string> out;
    for (const char* f : {"tls.key", "tls.crt", "chain.pem"}) {
      out.push_back(base::ReadFile(certDir() + "/" + f).value_or("<unreadable>"));
    }
    return out;
  };
  const auto before = files();
  int writes = 0;
  base::internal::SetAtomicWriteFault([&](base::AtomicWriteStage s) {
    return s == base::AtomicWriteStage::Write && ++writes == 2 ? ENOSPC : 0;
  });
  auto s = m->mintOnce(base::Context::Background(), {});
  base::internal::SetAtomicWriteFault(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("save + activate cert: write ", 0), 0u)
      << s.error().message();
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(m->HasCert());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(certDir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chain.pem", "tls.crt", "tls.key"}));

  auto restarted = make();
  EXPECT_TRUE(restarted->HasCert());
  EXPECT_TRUE(log_.find("stored web-ui TLS cert cannot be used; serving none until a new one is "
                        "minted")
                  .empty());

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_EC_gen("P-256"), EVP_PKEY_free);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  ASSERT_TRUE(base::WriteFileAtomic(certDir() + "/tls.key", std::string(data, n)));
  BIO_free(b);
  auto mismatched = make();
  EXPECT_FALSE(mismatched->HasCert());
  auto warned =
      log_.find("stored web-ui TLS cert cannot be used; serving none until a new one is minted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_NE(warned[0]["err"].get<std::string>().find("private key does not match"),
            std::string::npos);
}

// The renewal date is on the wall clock, the wait on the monotonic one: when the wall clock jumps
// past the renewal date (a VM resumed weeks later), the renewal follows within 15 minutes, not
// after the rest of the wait worked out before the jump.
TEST_F(CertTest, RenewalWaitFollowsAWallClockStep) {
  start(24h * 30);
  auto m = make();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { m->Run(ctx, [] { return std::vector<std::string>{}; }); });
  ASSERT_TRUE(testutil::Eventually([&] { return m->HasCert(); }));
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  clock_.Advance(15min);  // nothing due yet: the wait goes on
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(log_.find("web-ui TLS cert minted").size(), 1u);
  clock_.StepWall(24h * 29 + 1h);  // 23 h left: past the renewal date
  clock_.Advance(15min);
  ASSERT_TRUE(
      testutil::Eventually([&] { return log_.find("web-ui TLS cert minted").size() == 2u; }));
  // The new certificate is due again 24 h before its own expiry, not at once.
  EXPECT_GT(m->nextWait(30s), 24h * 28);
  cancel();
  t.join();
}

TEST_F(CertTest, RenewalReachesRunningListener) {
  start(24h);
  auto m = make();
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}));
  httpd::Server srv([](httpd::Request&, httpd::Response& res) { res.body = "ok"; });
  // The listener alone holds the context and what its callback reads.
  srv.SetTLS(m->TLSConfig());
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread t([&] { (void)srv.Serve(); });
  auto serial = [&] {
    auto r = testutil::RunCommand({"/bin/sh", "-c",
                                   "openssl s_client -connect " + srv.Addr() +
                                       " </dev/null 2>/dev/null | openssl x509 -noout -serial"});
    return r.output;
  };
  std::string first = serial();
  EXPECT_TRUE(first.starts_with("serial=")) << first;
  ASSERT_TRUE(m->mintOnce(base::Context::Background(), {}));
  std::string second = serial();
  EXPECT_TRUE(second.starts_with("serial=")) << second;
  EXPECT_NE(first, second);
  (void)srv.Shutdown(2s);
  t.join();
}

// The listener picks HTTPS at its next start once a certificate is held, and then holds its TLS
// context itself: real handshakes succeed on it, also after a renewal.
TEST_F(CertTest, PlainListenerTurnsHTTPSAfterAMint) {
  start(24h);
  auto certs = std::shared_ptr<Manager>(make());
  webui::ManagerConfig wc;
  wc.AgentID = "agent-1";
  wc.Core = client_;
  wc.Logger = log_.logger();
  wc.Clock = &clock_;
  wc.TLSCertProvider = certs;
  wc.Getenv = [](const std::string&) { return std::nullopt; };
  webui::Manager ui(wc);
  const std::string bind = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  ui.applyPolicy({.Mode = "on", .Bind = bind});
  ASSERT_TRUE(certs->mintOnce(base::Context::Background(), {}));
  // Still plain until the listener starts again.
  ui.applyPolicy({.Mode = "on", .Bind = bind});
  ui.applyPolicy({.Mode = "off"});
  ui.applyPolicy({.Mode = "on", .Bind = bind});
  auto started = log_.find("web-ui server started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["scheme"], "http");
  EXPECT_EQ(started[1]["scheme"], "https");
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::ofstream(dir_.path() + "/req.txt") << request;
  auto exchange = [&] {
    return testutil::RunCommand({"/bin/sh", "-c",
                                 "openssl s_client -quiet -connect " + bind + " < " + dir_.path() +
                                     "/req.txt 2>/dev/null"})
        .output;
  };
  for (int i = 0; i < 2; ++i) {
    std::string reply = exchange();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 302")) << i << reply;
    EXPECT_NE(reply.find("Location: /status"), std::string::npos) << reply;
    ASSERT_TRUE(certs->mintOnce(base::Context::Background(), {}));
  }
  ui.stopServer();
}

TEST(Unconfigured, Refuses) {
  testutil::TempDir dir;
  base::CapturedLog log;
  Manager m(dir.path(), "", nullptr, log.logger());
  auto s = m.mintOnce(base::Context::Background(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "manager not configured (core client / agent id)");
  EXPECT_FALSE(m.HasCert());
}

}  // namespace
}  // namespace nimbrook::webuicert
