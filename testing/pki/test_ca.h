#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "testing/testutil/temp_dir.h"

// OpenSSL's key type, declared here so users need not include OpenSSL.
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace nimbrook::testpki {

using base::Result;

// What an issued certificate says.
struct CertSpec {
  std::string common_name;
  std::string organization;  // empty: none
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Extended key usage: serverAuth when true, clientAuth otherwise.
  bool server = true;
  // Empty: one minute ago (so clock skew between threads never makes it "not yet valid").
  std::optional<base::WallTime> not_before;
  base::Duration lifetime = std::chrono::hours(24);
};

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;    // "EC PRIVATE KEY" (SEC 1), the form the agent writes
  std::string cert_file;  // <dir>/<name>.pem
  std::string key_file;   // <dir>/<name>-key.pem, mode 0600
};

// A throw-away certificate authority (EC P-256) made at start, living in a fresh temporary
// directory that the destructor removes. Thread-safe.
class TestCA {
 public:
  static Result<std::unique_ptr<TestCA>> New(std::string_view common_name = "nimbrook test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& dir() const { return dir_; }
  // "<dir>/ca.pem"; the CA key is "<dir>/ca-key.pem".
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_key_file() const { return ca_key_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Issues a certificate for a fresh P-256 key and writes both files into dir().
  Result<IssuedCert> Issue(std::string_view name, const CertSpec& certSpec);
  // A server certificate for "localhost", 127.0.0.1 and ::1.
  Result<IssuedCert> IssueServer(std::string_view name = "server");
  // A client certificate with the given common name.
  Result<IssuedCert> IssueClient(std::string_view name, std::string_view common_name);

  // Signs a PEM certificate request after checking its signature: subject and public key come
  // from the request, usage is clientAuth, validity [not_before, not_before + lifetime].
  // Returns the certificate as PEM.
  Result<std::string> SignCSR(std::string_view csr_pem, base::WallTime not_before,
                              base::Duration lifetime);

 private:
  TestCA() = default;
  Result<std::string> sign(X509* cert, EVP_PKEY* subject_key, const CertSpec& certSpec);

  std::mutex mu_;
  testutil::TempDir tmp_;  // removed with the CA
  std::string dir_;
  std::string ca_file_;
  std::string ca_key_file_;
  std::string ca_pem_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// A fresh P-256 key as "EC PRIVATE KEY" PEM.
Result<std::string> NewKeyPEM();
// A PEM certificate request for key_pem with subject CN=common_name (and O=organization when
// not empty), signed with SHA-256.
Result<std::string> NewCSRPEM(std::string_view key_pem, std::string_view common_name,
                              std::string_view organization = "");
// The subject common name of the first certificate in cert_pem; empty when none parses.
std::string CertCommonName(std::string_view cert_pem);

}  // namespace nimbrook::testpki
