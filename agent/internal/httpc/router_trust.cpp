/*
 * Decides whether a router's TLS certificate is accepted, either as a byte-equal pin from the
 * operator's bundle or by OpenSSL chain and host verification against a store of host roots plus
 * that bundle. FromPEM and Load build the pin set and the store, and Verify and VerifyPEM apply
 * them. For live handshakes, InstallRouterVerifier keeps a VerifierState in the context's ex_data
 * and routes OpenSSL's certificate check to verifyCallback. PrepareRouterSSL stores a
 * per-connection host that the callback prefers over the context's host. A refusal message is kept
 * on the SSL for RouterVerifyError and, when a slot exists, copied into it under its mutex.
 */
#include "internal/httpc/router_trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "internal/base/files.h"
#include "internal/httpc/tls.h"

namespace nimbrook::httpc {
namespace {

using base::Error;
using base::Fail;
using base::Status;

// Byte cap passed to ReadFile for the router CA file: 16 << 20 = 16,777,216 bytes.
constexpr size_t kMaxBundle = 16u << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
// Popping frees every certificate still on the stack, so a stack owns whatever is pushed into it.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Every readable CERTIFICATE block of pem, in order; other blocks and unreadable ones are
// passed over.
std::vector<X509Ptr> readCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads pem in place, so pem must stay alive until the loop ends.
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The loop ends once PEM_read_bio reports no further block.
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  // Reaching the end of the text leaves an error on OpenSSL's thread queue; clearing it keeps
  // later OpenSSL calls on this thread from seeing it.
  ERR_clear_error();
  return out;
}

// DER bytes serve as the pin key; an encoding failure yields the empty string.
std::string der(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

// "[::1]" becomes "::1"; a lone "[" or an unbracketed name is returned unchanged.
std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool isAddress(const std::string& h) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms tried.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// State of the verifier on one context: the host applies when the connection names none.
struct VerifierState {
  std::shared_ptr<const RouterTrust> trust;
  std::string host;
  std::shared_ptr<internal::LoaderErrorSlot> slot;
};

// OpenSSL calls these when the owning context or SSL is freed, so the stored objects live exactly
// as long as their owner.
void freeVerifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<VerifierState*>(ptr);
}
void freeString(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int ctxIndex() {
  // A function-local static allocates the index once per process, on first use.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifier);
  return idx;
}
int hostIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeString);
  return idx;
}
int errorIndex() {
  // Kept apart from hostIndex so the host and the refusal message occupy separate slots.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeString);
  return idx;
}

void setSSLString(SSL* ssl, int idx, std::string value) {
  // Deleting the previous string first means repeated calls on one SSL leave only the newest
  // value.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, idx));
  SSL_set_ex_data(ssl, idx, new std::string(std::move(value)));
}

// Replaces OpenSSL's chain check for the whole handshake: the peer passes only when
// RouterTrust::Verify says so.
int verifyCallback(X509_STORE_CTX* sctx, void* arg) {
  auto* st = static_cast<VerifierState*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Falls back to the context's host when PrepareRouterSSL was not called on this connection.
  std::string host = st->host;
  if (ssl != nullptr) {
    if (auto* h = static_cast<std::string*>(SSL_get_ex_data(ssl, hostIndex()))) host = *h;
  }
  Status s =
      st->trust->Verify(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_untrusted(sctx), host);
  if (s) {
    // Recording X509_V_OK lets the handshake report a verified peer even though OpenSSL built no
    // chain itself.
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  // Stored on the SSL so RouterVerifyError can read it after SSL_connect fails.
  if (ssl != nullptr) setSSLString(ssl, errorIndex(), s.error().message());
  if (st->slot) {
    std::lock_guard lk(st->slot->mu);
    st->slot->error = s.error();
  }
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

RouterTrust::~RouterTrust() { X509_STORE_free(store_); }

base::Result<std::shared_ptr<const RouterTrust>> RouterTrust::FromPEM(std::string_view bundle_pem,
                                                                      bool system_roots) {
  // Plain new because the constructor is private to the class.
  std::shared_ptr<RouterTrust> t(new RouterTrust());
  t->store_ = X509_STORE_new();
  if (t->store_ == nullptr) return base::Failf("creating certificate store");
  if (system_roots) {
    auto m = internal::LoadTLSMaterial(TLSOptions{.system_roots = true});
    if (!m) return Fail(m.error());
    // Host roots go only into the store; they never become pins.
    for (auto& x : readCerts((*m)->system_bundle_pem)) X509_STORE_add_cert(t->store_, x.get());
  }
  for (auto& x : readCerts(bundle_pem)) {
    // Bundle certificates are pinned and also serve as chain anchors.
    t->pins_.insert(der(x.get()));
    X509_STORE_add_cert(t->store_, x.get());
  }
  ERR_clear_error();  // a certificate in both sets is harmless
  return std::shared_ptr<const RouterTrust>(std::move(t));
}

base::Result<std::shared_ptr<const RouterTrust>> RouterTrust::Load(const std::string& ca_file) {
  std::string pem;
  if (!ca_file.empty()) {
    auto r = base::ReadFile(ca_file, kMaxBundle);
    if (!r) return Fail(base::wrap(r.error(), "reading router CA file {}", ca_file));
    pem = std::move(*r);
  }
  // With no file named this is host roots only, and a zero bundle_count is accepted.
  auto t = FromPEM(pem);
  if (t && !ca_file.empty() && (*t)->bundle_count() == 0) {
    return base::Failf("router CA file {} holds no certificate", ca_file);
  }
  return t;
}

Status RouterTrust::Verify(X509* leaf, STACK_OF(X509) * chain, std::string_view host_in) const {
  const std::string host = unbracket(host_in);
  if (leaf == nullptr) return base::Failf("tls: router {} sent no certificate", host);
  // The pin check runs before the host check, so a pinned leaf passes even with an empty host.
  if (pins_.contains(der(leaf))) return base::Ok();
  if (host.empty()) return base::Failf("tls: no router host to check the certificate against");
  X509_STORE_CTX* c = X509_STORE_CTX_new();
  if (c == nullptr || X509_STORE_CTX_init(c, store_, leaf, chain) != 1) {
    X509_STORE_CTX_free(c);
    ERR_clear_error();
    return base::Failf("tls: cannot check the router certificate for {}", host);
  }
  // Applies the verification defaults for checking a TLS server certificate.
  X509_STORE_CTX_set_default(c, "ssl_server");
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(c);
  if (isAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(p, host.c_str());
  } else {
    // Refuses wildcards that cover only part of a label, such as "r*.example.net".
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(p, host.c_str(), host.size());
  }
  int ok = X509_verify_cert(c);
  // Read before the context is freed, since the error code lives in it.
  int err = X509_STORE_CTX_get_error(c);
  X509_STORE_CTX_free(c);
  ERR_clear_error();
  if (ok == 1) return base::Ok();
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return base::Failf("tls: router certificate is not valid for {}", host);
  }
  return base::Failf("tls: router certificate for {} not trusted: {}", host,
                     X509_verify_cert_error_string(err));
}

Status RouterTrust::VerifyPEM(std::string_view leaf_pem, std::string_view chain_pem,
                              std::string_view host) const {
  auto leaf = readCerts(leaf_pem);
  // No readable leaf is passed on as null, which yields the "sent no certificate" error.
  if (leaf.empty()) return Verify(nullptr, nullptr, host);
  StackPtr chain(sk_X509_new_null());
  // The leaf's own block may carry the rest of the chain too (gRPC hands the full chain).
  for (size_t i = 1; i < leaf.size(); ++i) sk_X509_push(chain.get(), leaf[i].release());
  // release hands each certificate to the stack, which frees them via StackFree.
  for (auto& x : readCerts(chain_pem)) sk_X509_push(chain.get(), x.release());
  return Verify(leaf[0].get(), chain.get(), host);
}

namespace internal {

void InstallRouterVerifier(SSL_CTX* ctx, std::shared_ptr<const RouterTrust> trust, std::string host,
                           std::shared_ptr<LoaderErrorSlot> slot) {
  int idx = ctxIndex();
  // Deletes any earlier state on this context so installing twice replaces it rather than leaking
  // it.
  delete static_cast<VerifierState*>(SSL_CTX_get_ex_data(ctx, idx));
  auto* st = new VerifierState{std::move(trust), unbracket(host), std::move(slot)};
  SSL_CTX_set_ex_data(ctx, idx, st);
  // SSL_VERIFY_PEER makes a refused check abort the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This callback replaces OpenSSL's own chain check, and st is handed to it as its argument.
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, st);
}

}  // namespace internal

base::Result<SSLCtxPtr> NewRouterSSLContext(std::shared_ptr<const RouterTrust> trust) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return base::Failf("creating TLS context");
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // An empty host here means a connection without PrepareRouterSSL passes only with a pinned leaf.
  internal::InstallRouterVerifier(ctx.get(), std::move(trust), "", nullptr);
  return ctx;
}

Status PrepareRouterSSL(SSL* ssl, std::string_view host_in) {
  std::string host = unbracket(host_in);
  if (host.empty()) return base::Failf("setting TLS server name: empty host");
  // SNI carries only DNS names, so addresses are checked but not sent as a server name.
  if (!isAddress(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return base::Failf("setting TLS server name {}", host);
  }
  setSSLString(ssl, hostIndex(), host);
  return base::Ok();
}

std::optional<base::Error> RouterVerifyError(SSL* ssl) {
  // Only a refusal in verifyCallback writes this message.
  if (auto* e = static_cast<std::string*>(SSL_get_ex_data(ssl, errorIndex()))) return Error(*e);
  return std::nullopt;
}

}  // namespace nimbrook::httpc
