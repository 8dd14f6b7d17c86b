#include "internal/pki/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "internal/base/files.h"
#include "internal/base/openssl_errors.h"

namespace nimbrook::pki {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

int noPassphrase(char*, int, int, void*) { return 0; }

// The pending OpenSSL errors as text (queue emptied), or the fallback when there are none.
std::string sslError(std::string_view fallback) {
  std::string out = base::DrainOpenSSLErrors();
  return out.empty() ? std::string(fallback) : out;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? size_t(n) : 0);
}

Result<std::chrono::sys_seconds> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::Failf("x509: malformed validity");
  }
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

Result<PendingKey> GenerateKeyAndCSR(const std::string& agentID) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return base::Failf("generating key: {}", sslError("key generation failed"));

  BioPtr kb(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1, in an "EC PRIVATE KEY" block.
  if (!kb || PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr) != 1) {
    return base::Failf("marshaling private key: {}", sslError("encoding failed"));
  }
  PendingKey out;
  out.KeyPEM = bioText(kb.get());

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return base::Failf("creating CSR: {}", sslError("out of memory"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string cn = "nimbrook-agent-" + agentID;
  bool ok = X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Nimbrook"), -1, -1,
                                       0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       int(cn.size()), -1, 0) == 1 &&
            X509_REQ_set_pubkey(req.get(), key.get()) == 1 &&
            X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Failf("creating CSR: {}", sslError("signing failed"));

  BioPtr rb(BIO_new(BIO_s_mem()));
  if (!rb || PEM_write_bio_X509_REQ(rb.get(), req.get()) != 1) {
    return base::Failf("creating CSR: {}", sslError("encoding failed"));
  }
  out.CSRPEM = bioText(rb.get());
  return out;
}

Result<Certificate> ParseCertificatePEM(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  // The first block of any type: a key block first is a parsing failure, not skipped.
  if (!b || PEM_read_bio(b.get(), &rawName, &rawHeader, &rawData, &len) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("no PEM block found"));
  }
  std::unique_ptr<char, OpenSSLFree> name(rawName);
  std::unique_ptr<char, OpenSSLFree> header(rawHeader);
  std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);

  const unsigned char* p = data.get();
  X509* x = d2i_X509(nullptr, &p, len);
  if (x == nullptr) {
    return base::Failf("parsing certificate: x509: {}", sslError("malformed certificate"));
  }
  Certificate c;
  c.cert.reset(x, X509_free);
  if (p != data.get() + len) return base::Failf("parsing certificate: x509: trailing data");
  auto nb = asn1Time(X509_get0_notBefore(x));
  auto na = asn1Time(X509_get0_notAfter(x));
  if (!nb || !na) return base::Failf("parsing certificate: x509: malformed validity");
  c.NotBefore = *nb;
  c.NotAfter = *na;
  return c;
}

Result<Certificate> LoadCertificate(const std::string& path) {
  auto pem = base::ReadFile(path);
  if (!pem) return base::Fail(base::wrap(pem.error(), "reading cert file"));
  auto c = ParseCertificatePEM(*pem);
  if (!c && c.error().message() == "no PEM block found") {
    return base::Failf("no PEM block found in {}", path);
  }
  return c;
}

bool NeedsRenewal(const Certificate& cert, base::WallTime now) {
  // All in 128-bit nanoseconds: validity dates far from 1970 cannot overflow.
  using i128 = __int128;
  constexpr i128 kNano = 1'000'000'000;
  const i128 nowNs = now.time_since_epoch().count();
  const i128 nb = i128(cert.NotBefore.time_since_epoch().count()) * kNano;
  const i128 na = i128(cert.NotAfter.time_since_epoch().count()) * kNano;
  if (nowNs >= na) return true;
  if (ExpiresWithin(cert, now, std::chrono::hours(1))) return true;
  const i128 lifetime = na - nb;
  if (lifetime <= 0) return true;
  return nowNs > nb + lifetime * 2 / 3;
}

bool CertificateMatchesKey(const Certificate& cert, std::string_view keyPEM) {
  if (!cert.cert) return false;
  BioPtr b(BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(b.get(), nullptr, noPassphrase, nullptr));
  bool ok = key && X509_check_private_key(cert.cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool ExpiresWithin(const Certificate& cert, base::WallTime now, std::chrono::seconds limit) {
  using i128 = __int128;
  const i128 nowNs = now.time_since_epoch().count();
  const i128 na = i128(cert.NotAfter.time_since_epoch().count()) * 1'000'000'000;
  return na - nowNs < i128(limit.count()) * 1'000'000'000;
}

std::string FormatExpiry(const Certificate& cert) {
  std::time_t t = cert.NotAfter.time_since_epoch().count();
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace nimbrook::pki
