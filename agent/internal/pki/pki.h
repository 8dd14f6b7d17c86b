#pragma once

// The agent's own key and client certificate: key and CSR generation, certificate loading and
// the renewal rule.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::pki {

using base::Result;
using base::Status;

// A parsed X.509 certificate. Validity is kept in whole seconds so that any date a
// certificate can carry (up to 9999-12-31) is representable.
struct Certificate {
  std::shared_ptr<X509> cert;
  std::chrono::sys_seconds NotBefore{};
  std::chrono::sys_seconds NotAfter{};
};

// A new key that is not on disk yet, with the signing request made from it. The key reaches
// the key file only once a certificate for it has arrived.
struct PendingKey {
  std::string KeyPEM;  // one "EC PRIVATE KEY" block (SEC 1)
  std::string CSRPEM;  // one "CERTIFICATE REQUEST" block
};

// A P-256 key and a PKCS#10 request signed with it (ECDSA with SHA-256) for the subject
// O=Nimbrook, CN=nimbrook-agent-<agentID>, with no extensions. Errors: "generating key: ...",
// "marshaling private key: ...", "creating CSR: ...".
Result<PendingKey> GenerateKeyAndCSR(const std::string& agentID);

// Reads the first PEM block of any type and parses it as a certificate. Errors:
// "reading cert file: ...", "no PEM block found in <path>", "parsing certificate: ...".
Result<Certificate> LoadCertificate(const std::string& path);
// The same on PEM text already in memory (the error names no path).
Result<Certificate> ParseCertificatePEM(std::string_view pem);

// Due when expired, when less than 1 h is left, when the lifetime is zero or negative, or
// once two thirds of the lifetime have passed.
bool NeedsRenewal(const Certificate& cert, base::WallTime now);
inline bool NeedsRenewal(const Certificate& cert) {
  return NeedsRenewal(cert, base::SystemClock().Now());
}

// True when the certificate's public key is the public half of the PEM private key.
bool CertificateMatchesKey(const Certificate& cert, std::string_view keyPEM);

// True when less than `limit` is left before the not-after time (an expired one included).
bool ExpiresWithin(const Certificate& cert, base::WallTime now, std::chrono::seconds limit);

// The not-after time as RFC 3339 text ("2026-01-01T00:00:00Z").
std::string FormatExpiry(const Certificate& cert);

}  // namespace nimbrook::pki
