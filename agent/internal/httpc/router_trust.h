#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

// OpenSSL's handle types, declared here so callers need not include OpenSSL.
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
struct stack_st_X509;

namespace nimbrook::httpc {

// What router-facing TLS trusts: the host's roots (found as the core client finds them) plus
// the operator's PEM bundle (the setting router_ca_file). A bundle certificate byte-equal to a
// router's own leaf is a pin: accepted without a name check, since routers mostly carry
// self-signed certificates. Any other leaf must chain to a trusted certificate and carry the
// host (DNS name, or IP SAN for an address). There is no way to switch verification off.
// Immutable once loaded; share it freely between threads.
class RouterTrust {
 public:
  // Loads the host's roots and, when ca_file is not empty, every certificate of that PEM file.
  // A named file that cannot be read fails with "reading router CA file <path>: <cause>"; one
  // holding no readable certificate fails with "router CA file <path> holds no certificate".
  static base::Result<std::shared_ptr<const RouterTrust>> Load(const std::string& ca_file);
  // The same from PEM text (tests, in-memory bundles); system_roots false trusts the bundle
  // alone.
  static base::Result<std::shared_ptr<const RouterTrust>> FromPEM(std::string_view bundle_pem,
                                                                  bool system_roots = true);

  ~RouterTrust();
  RouterTrust(const RouterTrust&) = delete;
  RouterTrust& operator=(const RouterTrust&) = delete;

  // Decides one peer: leaf, then the certificates the peer sent after it (may be null), for
  // host (a DNS name or an address literal, brackets allowed). Errors:
  // "tls: router certificate for <host> not trusted: <reason>" (unknown issuer, expired, ...)
  // and "tls: router certificate is not valid for <host>" (name or address mismatch).
  base::Status Verify(X509* leaf, stack_st_X509* chain, std::string_view host) const;
  // The same for PEM text: the leaf, then the rest of the chain (may be empty). This is the
  // form a gRPC custom verifier receives.
  base::Status VerifyPEM(std::string_view leaf_pem, std::string_view chain_pem,
                         std::string_view host) const;

  // How many bundle certificates were loaded (pins and CAs alike).
  int bundle_count() const { return int(pins_.size()); }

 private:
  RouterTrust() = default;
  X509_STORE* store_ = nullptr;  // host roots + bundle
  std::set<std::string> pins_;   // DER of every bundle certificate
};

// An OpenSSL client context for router TLS over a socket of the caller's own: TLS 1.2 or
// later, no session cache, no renegotiation, the peer decided by trust.Verify during the
// handshake (a refused peer fails SSL_connect before any application byte is sent). The
// host to check is per connection: call PrepareRouterSSL on each SSL before SSL_connect.
base::Result<SSLCtxPtr> NewRouterSSLContext(std::shared_ptr<const RouterTrust> trust);

// Sets SNI (for names, not addresses) and the host the verifier checks on one connection made
// from a NewRouterSSLContext context.
base::Status PrepareRouterSSL(SSL* ssl, std::string_view host);

// Why the verifier refused the peer in ssl's last handshake; nothing when it did not.
std::optional<base::Error> RouterVerifyError(SSL* ssl);

namespace internal {
// Installs the verifier on an existing client context for one host (libcurl hands a fresh
// context per connection). A refusal is also written to slot when given.
struct LoaderErrorSlot;
void InstallRouterVerifier(SSL_CTX* ctx, std::shared_ptr<const RouterTrust> trust, std::string host,
                           std::shared_ptr<LoaderErrorSlot> slot);
}  // namespace internal

}  // namespace nimbrook::httpc
