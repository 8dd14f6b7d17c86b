#include "testing/pki/test_ca.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "internal/base/files.h"
#include "testing/testutil/run_command.h"

namespace nimbrook::testpki {
namespace {

// A shell command's exit status and combined output.
std::pair<int, std::string> run(const std::string& cmd) {
  auto r = testutil::RunShell(cmd);
  return {r.exit_code, r.output};
}

// The certificates are checked by the openssl tool, not by the code that made them.
TEST(TestCA, IssuedCertificatesVerifyWithOpenSSL) {
  auto ca = TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = (*ca)->IssueServer();
  ASSERT_TRUE(server) << server.error().message();
  auto [rc, out] = run(fmt::format("openssl verify -purpose sslserver -CAfile {} {}",
                                   (*ca)->ca_file(), server->cert_file));
  EXPECT_EQ(rc, 0) << out;
  auto [rc2, text] = run(fmt::format("openssl x509 -noout -text -in {}", server->cert_file));
  ASSERT_EQ(rc2, 0) << text;
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_TRUE(server->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));

  auto client = (*ca)->IssueClient("client", "agent-1");
  ASSERT_TRUE(client) << client.error().message();
  auto [rc3, out3] = run(fmt::format("openssl verify -purpose sslclient -CAfile {} {}",
                                     (*ca)->ca_file(), client->cert_file));
  EXPECT_EQ(rc3, 0) << out3;
  EXPECT_EQ(CertCommonName(client->cert_pem), "agent-1");
}

TEST(TestCA, SignCSRKeepsSubjectAndKeyAndSetsWindow) {
  auto ca = TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  auto key = NewKeyPEM();
  ASSERT_TRUE(key);
  auto csr = NewCSRPEM(*key, "nimbrook-agent-a1", "Nimbrook");
  ASSERT_TRUE(csr) << csr.error().message();
  auto nb = base::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  auto cert = (*ca)->SignCSR(*csr, nb, std::chrono::minutes(90));
  ASSERT_TRUE(cert) << cert.error().message();

  std::string dir = (*ca)->dir();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/signed.pem", *cert, {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/signed-key.pem", *key));
  auto [rc, text] = run(fmt::format(
      "openssl x509 -noout -subject -startdate -enddate -nameopt RFC2253 -in {}/signed.pem", dir));
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("subject=O=Nimbrook,CN=nimbrook-agent-a1"), std::string::npos) << text;
  EXPECT_NE(text.find("notBefore=Jan  1 00:00:00 2026 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("notAfter=Jan  1 01:30:00 2026 GMT"), std::string::npos) << text;
  // The certificate carries the request's key: openssl pairs them.
  auto [rc2, cert_pub] = run(fmt::format("openssl x509 -noout -pubkey -in {}/signed.pem", dir));
  auto [rc3, key_pub] = run(fmt::format("openssl pkey -pubout -in {}/signed-key.pem", dir));
  ASSERT_EQ(rc2, 0) << cert_pub;
  ASSERT_EQ(rc3, 0) << key_pub;
  EXPECT_EQ(cert_pub, key_pub);

  // A request whose signature does not match its content is refused.
  std::string bad = *csr;
  size_t mid = bad.find('\n', bad.size() / 2) + 5;
  bad[mid] = bad[mid] == 'A' ? 'B' : 'A';
  EXPECT_FALSE((*ca)->SignCSR(bad, nb, std::chrono::hours(1)));
  EXPECT_FALSE((*ca)->SignCSR("not a csr", nb, std::chrono::hours(1)));
}

TEST(TestCA, DirectoryGoesWithTheCA) {
  std::string dir;
  {
    auto ca = TestCA::New();
    ASSERT_TRUE(ca);
    dir = (*ca)->dir();
    EXPECT_TRUE(base::FileExists((*ca)->ca_file()));
  }
  EXPECT_FALSE(base::FileExists(dir));
}

}  // namespace
}  // namespace nimbrook::testpki
