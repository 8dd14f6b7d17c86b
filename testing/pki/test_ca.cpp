/*
 * Builds a throw-away certificate authority with OpenSSL and issues leaf certificates from it. New
 * makes a self-signed P-256 CA certificate, valid from an hour ago for 365 days, and writes it and
 * its key into the temporary directory. Issue and SignCSR take mu_ and both end in the private
 * sign, which sets version, random serial, validity, issuer, public key and extensions, then signs
 * with the CA key. Free functions make keys and requests and read a certificate's common name.
 * Every OpenSSL failure becomes an Error carrying the drained error queue.
 */
#include "testing/pki/test_ca.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>

#include "internal/base/files.h"
#include "internal/base/openssl_errors.h"

namespace nimbrook::testpki {
namespace {

using base::Error;
using base::Fail;
using base::Status;

// Adapts an OpenSSL free function to unique_ptr, so each owned object is freed on every early
// return.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// The OpenSSL error queue as text, emptied.
std::string sslErrors() {
  // A failure that left the queue empty still gives a non-empty message.
  std::string out = base::DrainOpenSSLErrors();
  return out.empty() ? "unknown OpenSSL error" : out;
}

Error sslError(std::string_view what) { return Error(fmt::format("{}: {}", what, sslErrors())); }

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The returned length may be zero or negative; both give an empty string. The bytes are copied
  // because the buffer belongs to the BIO.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? size_t(n) : 0);
}

Result<KeyPtr> newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return Fail(sslError("generating key"));
  return k;
}

Result<std::string> keyPEM(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The traditional writer gives "EC PRIVATE KEY" rather than PKCS#8; no cipher is passed, so the
  // key is written unencrypted.
  if (!PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) {
    return Fail(sslError("encoding key"));
  }
  return bioText(b.get());
}

Result<std::string> certPEM(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), c)) return Fail(sslError("encoding certificate"));
  return bioText(b.get());
}

Result<KeyPtr> parseKey(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return Fail(sslError("parsing key"));
  return k;
}

Status addName(X509_NAME* name, const char* field, std::string_view value) {
  // An empty value adds no entry, so an empty organization leaves O out of the name.
  if (value.empty()) return base::Ok();
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  int(value.size()), -1, 0)) {
    return Fail(sslError("setting subject"));
  }
  return base::Ok();
}

Status addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are needed for "hash" and "keyid:always", so the public keys must
  // already be set on both before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(sslError(fmt::format("extension {}", value)));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(sslError("adding extension"));
  return base::Ok();
}

Status setValidity(X509* cert, base::WallTime not_before, base::Duration lifetime) {
  // Both are cut to whole seconds; a 24-hour lifetime puts notAfter 86400 seconds after notBefore.
  auto nb = std::chrono::duration_cast<std::chrono::seconds>(not_before.time_since_epoch());
  auto life = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), time_t(nb.count())) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), time_t(nb.count() + life.count()))) {
    return Fail(sslError("setting validity"));
  }
  return base::Ok();
}

Status setSerial(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_new());
  // 127 random bits give a non-negative serial below 2^127.
  if (!bn || !BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return Fail(sslError("setting serial"));
  }
  return base::Ok();
}

}  // namespace

Result<std::unique_ptr<TestCA>> TestCA::New(std::string_view common_name) {
  std::unique_ptr<TestCA> ca(new TestCA());
  // An empty path means TempDir could not make its directory.
  if (ca->tmp_.path().empty()) return base::Failf("making the test CA's directory");
  ca->dir_ = ca->tmp_.path();
  ca->ca_file_ = ca->dir_ + "/ca.pem";
  ca->ca_key_file_ = ca->dir_ + "/ca-key.pem";

  auto key = newKey();
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return Fail(sslError("new CA"));
  if (auto s = setSerial(cert.get()); !s) return Fail(s.error());
  if (auto s = setValidity(cert.get(), base::SystemClock().Now() - std::chrono::hours(1),
                           std::chrono::hours(24 * 365));
      !s) {
    return Fail(s.error());
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto s = addName(name, "CN", common_name); !s) return Fail(s.error());
  if (auto s = addName(name, "O", "Nimbrook test"); !s) return Fail(s.error());
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    // The certificate is its own issuer here, so the subject key identifier is taken from its own
    // key.
    if (auto s = addExt(cert.get(), cert.get(), nid, value); !s) return Fail(s.error());
  }
  if (!X509_sign(cert.get(), key->get(), EVP_sha256())) return Fail(sslError("signing CA"));
  auto pem = certPEM(cert.get());
  if (!pem) return Fail(pem.error());
  auto kpem = keyPEM(key->get());
  if (!kpem) return Fail(kpem.error());
  ca->ca_pem_ = *pem;
  if (auto s = base::WriteFileAtomic(ca->ca_file_, *pem, {.mode = 0644}); !s) {
    return Fail(s.error());
  }
  if (auto s = base::WriteFileAtomic(ca->ca_key_file_, *kpem, {.mode = 0600}); !s) {
    return Fail(s.error());
  }
  // Ownership moves to the raw members only after every step succeeded; earlier returns free the
  // key and certificate through the smart pointers.
  ca->key_ = key->release();
  ca->cert_ = cert.release();
  return ca;
}

// A CA whose New failed still has null members, which both OpenSSL free functions accept.
TestCA::~TestCA() {
  EVP_PKEY_free(key_);
  X509_free(cert_);
}

// Runs with mu_ held by Issue or SignCSR and reads cert_ and key_, which New has set.
Result<std::string> TestCA::sign(X509* cert, EVP_PKEY* subject_key, const CertSpec& certSpec) {
  if (!X509_set_version(cert, X509_VERSION_3)) return Fail(sslError("certificate version"));
  if (auto s = setSerial(cert); !s) return Fail(s.error());
  base::WallTime nb =
      certSpec.not_before.value_or(base::SystemClock().Now() - std::chrono::minutes(1));
  if (auto s = setValidity(cert, nb, certSpec.lifetime); !s) return Fail(s.error());
  // The CA's subject becomes the issuer, and the authority key identifier is computed from cert_.
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  if (!X509_set_pubkey(cert, subject_key)) return Fail(sslError("setting public key"));
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, certSpec.server ? "serverAuth" : "clientAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  std::string san;
  auto addSan = [&san](std::string_view kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san.append(kind).append(value);
  };
  for (const auto& d : certSpec.dns_names) addSan("DNS:", d);
  for (const auto& ip : certSpec.ip_addresses) addSan("IP:", ip);
  // With no names at all, as for client certificates, no subjectAltName extension is added.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (auto s = addExt(cert, cert_, nid, value); !s) return Fail(s.error());
  }
  if (!X509_sign(cert, key_, EVP_sha256())) return Fail(sslError("signing certificate"));
  return certPEM(cert);
}

Result<IssuedCert> TestCA::Issue(std::string_view name, const CertSpec& certSpec) {
  // Held for the whole issue, so concurrent calls never interleave on the CA key or the files.
  std::lock_guard lk(mu_);
  auto key = newKey();
  if (!key) return Fail(key.error());
  X509Ptr cert(X509_new());
  if (!cert) return Fail(sslError("new certificate"));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (auto s = addName(subject, "CN", certSpec.common_name); !s) return Fail(s.error());
  if (auto s = addName(subject, "O", certSpec.organization); !s) return Fail(s.error());
  auto pem = sign(cert.get(), key->get(), certSpec);
  if (!pem) return Fail(pem.error());
  auto kpem = keyPEM(key->get());
  if (!kpem) return Fail(kpem.error());
  // Files are named after name: "server" gives <dir>/server.pem and <dir>/server-key.pem, and
  // issuing the same name again overwrites them.
  IssuedCert out{*pem, *kpem, fmt::format("{}/{}.pem", dir_, name),
                 fmt::format("{}/{}-key.pem", dir_, name)};
  if (auto s = base::WriteFileAtomic(out.cert_file, out.cert_pem, {.mode = 0644}); !s) {
    return Fail(s.error());
  }
  if (auto s = base::WriteFileAtomic(out.key_file, out.key_pem, {.mode = 0600}); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<IssuedCert> TestCA::IssueServer(std::string_view name) {
  return Issue(name, CertSpec{.common_name = "localhost",
                              .dns_names = {"localhost"},
                              .ip_addresses = {"127.0.0.1", "::1"},
                              .server = true});
}

Result<IssuedCert> TestCA::IssueClient(std::string_view name, std::string_view common_name) {
  // No organization and no alternative names, so the subject holds only CN.
  return Issue(name, CertSpec{.common_name = std::string(common_name), .server = false});
}

Result<std::string> TestCA::SignCSR(std::string_view csr_pem, base::WallTime not_before,
                                    base::Duration lifetime) {
  std::lock_guard lk(mu_);
  BioPtr b(BIO_new_mem_buf(csr_pem.data(), int(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return Fail(sslError("parsing CSR"));
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  if (!pub) return Fail(sslError("CSR public key"));
  // Only a result of 1 counts as valid; both 0 and a negative error are refused.
  if (X509_REQ_verify(req.get(), pub.get()) != 1) return Fail(sslError("CSR signature"));
  X509Ptr cert(X509_new());
  // Only the subject is taken from the request; the validity comes from the caller and the
  // extensions from sign.
  if (!cert || !X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get()))) {
    return Fail(sslError("CSR subject"));
  }
  return sign(cert.get(), pub.get(),
              CertSpec{.server = false, .not_before = not_before, .lifetime = lifetime});
}

Result<std::string> NewKeyPEM() {
  auto key = newKey();
  if (!key) return Fail(key.error());
  return keyPEM(key->get());
}

Result<std::string> NewCSRPEM(std::string_view key_pem, std::string_view common_name,
                              std::string_view organization) {
  // Accepts any private key PEM that PEM_read_bio_PrivateKey reads, not only the form NewKeyPEM
  // writes.
  auto key = parseKey(key_pem);
  if (!key) return Fail(key.error());
  ReqPtr req(X509_REQ_new());
  if (!req) return Fail(sslError("new CSR"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (auto s = addName(name, "CN", common_name); !s) return Fail(s.error());
  if (auto s = addName(name, "O", organization); !s) return Fail(s.error());
  if (!X509_REQ_set_pubkey(req.get(), key->get()) ||
      !X509_REQ_sign(req.get(), key->get(), EVP_sha256())) {
    return Fail(sslError("signing CSR"));
  }
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509_REQ(b.get(), req.get())) return Fail(sslError("encoding CSR"));
  return bioText(b.get());
}

std::string CertCommonName(std::string_view cert_pem) {
  BioPtr b(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  // Clears the queue so a failed parse here leaves no errors for a later sslErrors to report.
  ERR_clear_error();
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Starting at -1 finds the first CN entry; its bytes are returned as stored, without conversion.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     size_t(ASN1_STRING_length(s)));
}

}  // namespace nimbrook::testpki
