#include "internal/httpc/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "internal/base/files.h"

namespace nimbrook::httpc {

void SSLCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace internal {
namespace {

using base::Error;
using base::Fail;
using base::Status;

constexpr size_t kMaxPEMFile = kMaxPEMFileBytes;
constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBuf(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), int(s.size()))); }

// Calls fn for every readable CERTIFICATE block of pem; unreadable blocks are skipped.
template <class Fn>
int forEachCert(std::string_view pem, Fn fn) {
  BioPtr b = memBuf(pem);
  int n = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509Ptr x{d2i_X509(nullptr, &p, len)}) {
        fn(std::move(x));
        ++n;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return n;
}

// Refuses to prompt for a pass phrase: an encrypted key simply does not load.
int noPassword(char*, int, int, void*) { return 0; }

struct KeyPair {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

Result<KeyPair> loadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = base::ReadFile(cert_file, kMaxPEMFile);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = base::ReadFile(key_file, kMaxPEMFile);
  if (!key_pem) return Fail(key_pem.error());
  KeyPair kp;
  forEachCert(*cert_pem, [&](X509Ptr x) {
    if (!kp.leaf) {
      kp.leaf = std::move(x);
    } else {
      kp.chain.push_back(std::move(x));
    }
  });
  if (!kp.leaf) return Fail(Error("tls: failed to find any PEM data in certificate input"));
  BioPtr b = memBuf(*key_pem);
  kp.key.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, noPassword, nullptr));
  ERR_clear_error();
  if (!kp.key) {
    if (key_pem->find("PRIVATE KEY-----") != std::string::npos) {
      return Fail(Error("tls: failed to parse private key"));
    }
    return Fail(Error("tls: failed to find any PEM data in key input"));
  }
  int match = X509_check_private_key(kp.leaf.get(), kp.key.get());
  ERR_clear_error();
  if (match != 1) return Fail(Error("tls: private key does not match public key"));
  return kp;
}

struct CertCallbackState {
  std::shared_ptr<const TLSMaterial> material;
  std::shared_ptr<LoaderErrorSlot> slot;
};

void freeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CertCallbackState*>(ptr);
}

int stateIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return idx;
}

// Runs inside the handshake when the server asks for a certificate: the pair is read from
// disk each time so a renewed certificate is used without rebuilding anything.
int certCallback(SSL* ssl, void* arg) {
  auto* st = static_cast<CertCallbackState*>(arg);
  auto kp = loadKeyPair(st->material->cert_file, st->material->key_file);
  bool ok = kp.has_value();
  if (ok) {
    ok = SSL_use_certificate(ssl, kp->leaf.get()) == 1 &&
         SSL_use_PrivateKey(ssl, kp->key.get()) == 1 && SSL_clear_chain_certs(ssl) == 1;
    for (size_t i = 0; ok && i < kp->chain.size(); ++i) {
      ok = SSL_add1_chain_cert(ssl, kp->chain[i].get()) == 1;
    }
    if (!ok) kp = Fail(Error("tls: cannot use the client certificate"));
  }
  if (!ok && st->slot) {
    std::lock_guard lk(st->slot->mu);
    st->slot->error = kp.error();
  }
  return ok ? 1 : 0;
}

}  // namespace

Status CheckKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto kp = loadKeyPair(cert_file, key_file);
  if (!kp) return Fail(kp.error());
  return base::Ok();
}

Result<std::shared_ptr<const TLSMaterial>> LoadTLSMaterial(const TLSOptions& opts) {
  auto m = std::make_shared<TLSMaterial>();
  m->insecure = opts.insecure_skip_verify;
  m->system_roots = opts.system_roots;
  if (opts.system_roots) {
    // The same order of places as the rest of the system: an explicit SSL_CERT_FILE, then
    // OpenSSL's default file, then Debian's bundle.
    std::vector<std::string> candidates;
    if (const char* env = getenv(X509_get_default_cert_file_env()); env != nullptr && *env) {
      candidates.emplace_back(env);
    }
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.emplace_back(kDebianBundle);
    for (const auto& path : candidates) {
      auto pem = base::ReadFile(path, 16u << 20);
      if (pem && forEachCert(*pem, [](X509Ptr) {}) > 0) {
        m->system_bundle_path = path;
        m->system_bundle_pem = std::move(*pem);
        break;
      }
    }
  }
  // The pair is checked before the CA bundle is read: when both are broken, the pair's failure
  // is the one reported, as start-up recognises it and enrols afresh.
  if (!opts.cert_file.empty() && !opts.key_file.empty() && base::FileExists(opts.cert_file)) {
    if (auto s = CheckKeyPair(opts.cert_file, opts.key_file); !s) {
      return Fail(base::wrap(s.error(), "loading client cert"));
    }
    m->cert_file = opts.cert_file;
    m->key_file = opts.key_file;
  }
  auto addExtra = [&](std::string_view pem) {
    BioPtr out(BIO_new(BIO_s_mem()));
    const int n = forEachCert(pem, [&](X509Ptr x) { PEM_write_bio_X509(out.get(), x.get()); });
    m->extra_count += n;
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    m->extra_pem.append(data, len > 0 ? size_t(len) : 0);
    return n;
  };
  if (!opts.ca_file.empty() && base::FileExists(opts.ca_file)) {
    auto pem = base::ReadFile(opts.ca_file, kMaxPEMFile);
    if (!pem) return Fail(base::wrap(pem.error(), "reading CA file"));
    // A file with no certificate adds nothing: the system's roots decide alone, as they do
    // without a CA file.
    addExtra(*pem);
  }
  // A bundle not yet saved is held to what a start will load from the file it goes to; one
  // with no certificate would add nothing there.
  if (!opts.ca_pem.empty()) {
    if (opts.ca_pem.size() > kMaxPEMFile) {
      return Fail(base::Errorf("reading CA bundle: larger than {} bytes", kMaxPEMFile));
    }
    if (addExtra(opts.ca_pem) == 0) {
      return Fail(Error("reading CA bundle: it holds no certificate"));
    }
  }
  return std::shared_ptr<const TLSMaterial>(std::move(m));
}

void ConfigureClientCtx(SSL_CTX* ctx, std::shared_ptr<const TLSMaterial> material,
                        std::shared_ptr<LoaderErrorSlot> slot) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!material->has_identity()) return;
  int idx = stateIndex();
  delete static_cast<CertCallbackState*>(SSL_CTX_get_ex_data(ctx, idx));
  auto* st = new CertCallbackState{std::move(material), std::move(slot)};
  SSL_CTX_set_ex_data(ctx, idx, st);
  SSL_CTX_set_cert_cb(ctx, certCallback, st);
}

}  // namespace internal

Result<SSLCtxPtr> NewClientSSLContext(const TLSOptions& tls) {
  auto m = internal::LoadTLSMaterial(tls);
  if (!m) return base::Fail(m.error());
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return base::Failf("creating TLS context");
  }
  if ((*m)->insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    auto add = [store](internal::X509Ptr x) { X509_STORE_add_cert(store, x.get()); };
    internal::forEachCert((*m)->system_bundle_pem, add);
    internal::forEachCert((*m)->extra_pem, add);
    ERR_clear_error();  // duplicates between the two bundles are harmless
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  internal::ConfigureClientCtx(ctx.get(), *m, nullptr);
  return ctx;
}

Result<int> CACertificateCount(const std::string& path) {
  auto pem = base::ReadFile(path, kMaxPEMFileBytes);
  if (!pem) return base::Fail(base::wrap(pem.error(), "reading CA file"));
  return internal::forEachCert(*pem, [](internal::X509Ptr) {});
}

base::Status PrepareClientSSL(SSL* ssl, std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  bool is_ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
  bool ok;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, h.c_str()) == 1 && SSL_set1_host(ssl, h.c_str()) == 1;
  }
  ERR_clear_error();
  if (!ok) return base::Failf("setting TLS server name {}", h);
  return base::Ok();
}

}  // namespace nimbrook::httpc
