#include "internal/pki/pki.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/run_command.h"

namespace nimbrook::pki {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;

// A shell command's exit status and combined output.
std::pair<int, std::string> run(const std::string& cmd) {
  auto r = testutil::RunShell(cmd);
  return {r.exit_code, r.output};
}

class PKITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::move(*ca);
  }
  std::string write(const std::string& name, const std::string& data) {
    std::string path = ca_->dir() + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, data));
    return path;
  }
  std::unique_ptr<testpki::TestCA> ca_;
};

// The request is checked by the openssl tool, not by the code that made it.
TEST_F(PKITest, KeyAndCSRAcceptedByOpenSSL) {
  auto p = GenerateKeyAndCSR("agent-7");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(p->CSRPEM.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  const std::string csr = write("agent.csr", p->CSRPEM);
  const std::string key = write("agent.key", p->KeyPEM);

  auto [rc, out] = run("openssl req -verify -noout -subject -in " + csr);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("subject=O = Nimbrook, CN = nimbrook-agent-agent-7\n"), std::string::npos)
      << out;

  auto [rc2, text] = run("openssl req -noout -text -in " + csr);
  ASSERT_EQ(rc2, 0) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  // No attributes and so no extensions: openssl prints the headings with nothing under them.
  const size_t ext = text.find("Requested Extensions:\n");
  ASSERT_NE(ext, std::string::npos) << text;
  const size_t next = text.find_first_not_of(" \n", ext + 22);
  EXPECT_EQ(text.compare(next, 19, "Signature Algorithm"), 0) << text;
  EXPECT_NE(text.find("Attributes:\n            (none)"), std::string::npos) << text;

  auto [rc3, keyText] = run("openssl ec -noout -check -in " + key);
  EXPECT_EQ(rc3, 0) << keyText;

  // The CA accepts it and the issued certificate belongs to the pending key.
  auto cert = ca_->SignCSR(p->CSRPEM, base::SystemClock().Now(), 24h);
  ASSERT_TRUE(cert) << cert.error().message();
  auto parsed = ParseCertificatePEM(*cert);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(CertificateMatchesKey(*parsed, p->KeyPEM));
  auto other = GenerateKeyAndCSR("agent-7");
  ASSERT_TRUE(other);
  EXPECT_FALSE(CertificateMatchesKey(*parsed, other->KeyPEM));
  EXPECT_FALSE(CertificateMatchesKey(*parsed, "not a key"));
}

TEST_F(PKITest, LoadCertificate) {
  auto issued = ca_->IssueClient("c", "client-c");
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string good = issued->cert_file;
  const std::string withTrailer = write("trailer.pem", issued->cert_pem + issued->key_pem);
  const std::string keyFirst = write("keyfirst.pem", issued->key_pem + issued->cert_pem);
  const std::string noPEM = write("nopem.pem", "just text\n");
  const std::string missing = ca_->dir() + "/missing.pem";

  struct Case {
    std::string name, path, wantErrPrefix;
  };
  const Case cases[] = {
      {"certificate", good, ""},
      {"later blocks ignored", withTrailer, ""},
      {"key block first", keyFirst, "parsing certificate: "},
      {"no PEM block", noPEM, "no PEM block found in " + noPEM},
      {"missing file", missing, "reading cert file: open " + missing + ": "},
  };
  for (const auto& c : cases) {
    auto got = LoadCertificate(c.path);
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_GT(got->NotAfter, got->NotBefore) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.wantErrPrefix))
          << c.name << ": " << got.error().message();
    }
  }
  auto missingErr = LoadCertificate(missing);
  EXPECT_TRUE(missingErr.error().IsNotExist());
}

TEST_F(PKITest, ValidityReadFromCertificate) {
  testpki::CertSpec certSpec;
  certSpec.common_name = "x";
  certSpec.server = false;
  certSpec.not_before = base::WallTime(1767225600s);  // 2026-01-01T00:00:00Z
  certSpec.lifetime = 90min;
  auto issued = ca_->Issue("v", certSpec);
  ASSERT_TRUE(issued) << issued.error().message();
  auto c = LoadCertificate(issued->cert_file);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->NotBefore, sys_seconds(1767225600s));
  EXPECT_EQ(c->NotAfter, sys_seconds(1767225600s + 90min));
  EXPECT_EQ(FormatExpiry(*c), "2026-01-01T01:30:00Z");
}

TEST(NeedsRenewalTest, Table) {
  const sys_seconds t0(1767225600s);
  auto at = [&](std::chrono::nanoseconds d) { return base::WallTime(t0.time_since_epoch() + d); };
  struct Case {
    std::string name;
    sys_seconds notBefore, notAfter;
    base::WallTime now;
    bool due;
  };
  const sys_seconds year1(-62135596800s);     // 0001-01-01T00:00:00Z
  const sys_seconds year9999(253402300799s);  // 9999-12-31T23:59:59Z
  const Case cases[] = {
      {"30 days, day 19", t0, t0 + 720h, at(19 * 24h), false},
      {"30 days, exactly two thirds", t0, t0 + 720h, at(480h), false},
      {"30 days, just past two thirds", t0, t0 + 720h, at(480h + 1ns), true},
      {"90 min, 29 min in", t0, t0 + 90min, at(29min), false},
      {"90 min, exactly 1 h left", t0, t0 + 90min, at(30min), false},
      {"90 min, under 1 h left", t0, t0 + 90min, at(30min + 1ns), true},
      {"not-before equals not-after, before it", t0, t0, at(-24h), true},
      {"negative lifetime", t0 + 48h, t0, at(-72h), true},
      {"expired", t0, t0 + 720h, at(721h), true},
      {"exactly at not-after", t0, t0 + 720h, at(720h), true},
      {"before not-before, long lifetime", t0 + 24h, t0 + 720h, at(0ns), false},
      {"lifetime beyond 64-bit nanoseconds", year1, year9999, at(0ns), false},
      {"far future not-before", year9999 - 48h, year9999, at(0ns), false},
  };
  for (const auto& c : cases) {
    Certificate cert;
    cert.NotBefore = c.notBefore;
    cert.NotAfter = c.notAfter;
    EXPECT_EQ(NeedsRenewal(cert, c.now), c.due) << c.name;
  }
}

TEST(ExpiresWithinTest, FiveMinuteWindow) {
  const sys_seconds t0(1767225600s);
  Certificate cert;
  cert.NotBefore = t0;
  cert.NotAfter = t0 + 1h;
  const auto now = [&](std::chrono::nanoseconds d) {
    return base::WallTime(t0.time_since_epoch() + d);
  };
  EXPECT_FALSE(ExpiresWithin(cert, now(54min), 300s)) << "6 min left";
  EXPECT_FALSE(ExpiresWithin(cert, now(55min), 300s)) << "exactly 5 min left";
  EXPECT_TRUE(ExpiresWithin(cert, now(55min + 1ns), 300s));
  EXPECT_TRUE(ExpiresWithin(cert, now(56min), 300s)) << "4 min left";
  EXPECT_TRUE(ExpiresWithin(cert, now(2h), 300s)) << "expired";
}

}  // namespace
}  // namespace nimbrook::pki
