#include "internal/webuicert/webuicert.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/base/files.h"
#include "internal/base/openssl_errors.h"
#include "internal/base/text.h"
#include "internal/client/core_client.h"

namespace nimbrook::webuicert {

using namespace std::chrono_literals;

namespace {

constexpr auto kInitialBackoff = 30s;
constexpr auto kMaxBackoff = 1h;
constexpr auto kRenewBefore = 24h;
constexpr auto kMinWait = 5min;
// The renewal time is a wall-clock date but the wait runs on the monotonic clock: looked at again
// this often, a wall clock that jumps (a VM resumed days later) is noticed within this much.
constexpr auto kRecheck = 15min;

Status sslError(std::string_view what) {
  return base::Failf("{}: {}", what, base::DrainOpenSSLErrors());
}

// A certificate chain with its key, replaced whole and never changed in place.
struct Pair {
  std::vector<X509*> chain;  // leaf first
  EVP_PKEY* key = nullptr;
  ~Pair() {
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
  }
};

Result<std::shared_ptr<Pair>> makePair(const std::string& certPEM, const std::string& keyPEM) {
  auto p = std::make_shared<Pair>();
  BIO* b = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) p->chain.push_back(c);
  BIO_free(b);
  ERR_clear_error();
  if (p->chain.empty()) return base::Failf("tls: failed to find any PEM data in certificate input");
  b = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  p->key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (p->key == nullptr) {
    return base::Fail(sslError("tls: failed to find any PEM data in key input").error());
  }
  if (X509_check_private_key(p->chain.front(), p->key) != 1) {
    ERR_clear_error();
    return base::Failf("tls: private key does not match public key");
  }
  return p;
}

base::WallTime certExpiry(X509* c) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm) != 1) return {};
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

std::string keyToPKCS8(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

struct Manager::Held {
  mutable std::shared_mutex mu;
  std::shared_ptr<Pair> current;  // guarded by mu
  base::WallTime notAfter{};      // guarded by mu
};

Manager::Manager(std::string stateDir, std::string agentID,
                 std::shared_ptr<client::CoreClient> core, base::Logger log, base::Clock* clock)
    : stateDir_(std::move(stateDir)),
      agentID_(std::move(agentID)),
      core_(std::move(core)),
      log_(std::move(log)),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      held_(std::make_shared<Held>()) {
  if (auto s = loadFromDisk(); !s) {
    if (s.error().IsNotExist()) {
      log_.Debug("no existing web-ui TLS cert on disk", {{"err", s.error()}});
    } else {
      // A pair that does not load (a key beside another certificate, say) leaves the web UI in
      // plain HTTP until the next mint: the operator should hear of it.
      log_.Warn("stored web-ui TLS cert cannot be used; serving none until a new one is minted",
                {{"err", s.error()}, {"dir", dir()}});
    }
  }
}

std::string Manager::dir() const { return stateDir_ + "/web-ui-cert"; }

namespace {

// A stored file, reached under the link rule and read from the directory found.
Result<std::string> readStored(const std::string& path) {
  auto where = base::ResolveForWrite(path);
  if (!where) return base::Fail(where.error());
  return base::ReadResolved(*where, 1 << 20);
}

}  // namespace

Status Manager::loadFromDisk() {
  auto cert = readStored(dir() + "/tls.crt");
  if (!cert) return base::Fail(cert.error());
  auto key = readStored(dir() + "/tls.key");
  if (!key) return base::Fail(key.error());
  auto pair = makePair(*cert, *key);
  if (!pair) return base::Fail(pair.error());
  auto expiry = certExpiry((*pair)->chain.front());
  std::unique_lock l(held_->mu);
  held_->current = *pair;
  held_->notAfter = expiry;
  return base::Ok();
}

bool Manager::HasCert() const {
  std::shared_lock l(held_->mu);
  return held_->current != nullptr && clock_->Now() < held_->notAfter;
}

base::WallTime Manager::NotAfter() const {
  std::shared_lock l(held_->mu);
  return held_->notAfter;
}

namespace {

// The held pair as the certificate callback's argument, owned by the context itself: OpenSSL
// frees it with the context's last reference, so no holder of the context (a listener, each
// of its connections) can outlive what its handshakes read.
void freeHeld(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<Manager::Held>*>(ptr);
}

int heldIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHeld);
  return idx;
}

int serveHeld(SSL* ssl, void* arg) {
  const auto& held = *static_cast<std::shared_ptr<Manager::Held>*>(arg);
  std::shared_ptr<Pair> p;
  {
    std::shared_lock l(held->mu);
    p = held->current;
  }
  if (!p) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_SET, "no TLS cert loaded yet");
    return 0;
  }
  if (SSL_use_certificate(ssl, p->chain.front()) != 1 || SSL_use_PrivateKey(ssl, p->key) != 1) {
    return 0;
  }
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < p->chain.size(); ++i) SSL_add1_chain_cert(ssl, p->chain[i]);
  return 1;
}

}  // namespace

std::shared_ptr<SSL_CTX> Manager::TLSConfig() {
  const int idx = heldIndex();
  if (idx < 0) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  auto* arg = new std::shared_ptr<Held>(held_);
  if (SSL_CTX_set_ex_data(ctx.get(), idx, arg) != 1) {
    delete arg;
    return nullptr;
  }
  SSL_CTX_set_cert_cb(ctx.get(), serveHeld, arg);
  return ctx;
}

Result<std::string> buildCSR(EVP_PKEY* key, const std::string& agentID,
                             const std::vector<std::string>& sans) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_NAME_new();
  const std::string cn = "nimbrook-agent-" + agentID;
  bool ok = req != nullptr && name != nullptr && X509_REQ_set_version(req, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1 &&
            X509_REQ_set_subject_name(req, name) == 1 && X509_REQ_set_pubkey(req, key) == 1;
  if (ok && !sans.empty()) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    for (const auto& s : sans) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      unsigned char buf[16];
      ASN1_OCTET_STRING* ip = nullptr;
      if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
        ip = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ip, buf, 4);
      } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        ip = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ip, buf, 16);
      }
      if (ip != nullptr) {
        GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
      } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, s.data(), static_cast<int>(s.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, dns);
      }
      sk_GENERAL_NAME_push(gens, g);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
    ok = ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0 &&
         X509_REQ_add_extensions(req, exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(gens);
  }
  ok = ok && X509_REQ_sign(req, key, EVP_sha256()) > 0;
  std::string out;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    ok = PEM_write_bio_X509_REQ(b, req) == 1;
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  X509_NAME_free(name);
  X509_REQ_free(req);
  if (!ok) return base::Fail(sslError("x509: certificate request").error());
  return out;
}

Status Manager::saveAndActivate(EVP_PKEY* key, const std::string& certPEM,
                                const std::string& caBundle, base::WallTime expiry) {
  const std::string keyPEM = keyToPKCS8(key);
  if (keyPEM.empty()) return sslError("x509: marshalling PKCS#8 key");
  // A certificate that does not belong to the key never replaces the stored files.
  auto pair = makePair(certPEM, keyPEM);
  if (!pair) return base::Fail(pair.error());
  // Run as root, what is made here is root's with the service's group reading, as the tools
  // make files; a file replaced stays whose it was.
  const std::optional<base::FileOwner> forService = base::MadeForService();
  const mode_t groupRead = forService ? 0040 : 0;
  auto d = base::OpenDirForWrite(dir(), forService ? 0750 : 0700, forService);
  if (!d) return base::Fail(d.error());
  auto opts = [&](mode_t mode, mode_t keep) {
    base::AtomicWriteOptions o;
    o.mode = mode | groupRead;
    o.keep_mode = true;
    o.keep_mode_mask = keep;
    o.keep_owner = true;
    o.made_owner = forService;
    return o;
  };
  // The key and the certificates go in together or not at all: a key beside the certificate it
  // does not belong to would leave the next start without TLS.
  if (auto s = base::WriteFilesTogether(
          *d, {{"tls.key", keyPEM, opts(0600, base::kKeepSecretMode)},
               {"tls.crt", certPEM, opts(0644, base::kKeepPublicMode)},
               {"chain.pem", caBundle, opts(0644, base::kKeepPublicMode)}});
      !s) {
    return s;
  }
  std::unique_lock l(held_->mu);
  held_->current = *pair;
  held_->notAfter = expiry;
  return base::Ok();
}

Status Manager::mintOnce(const base::Context& ctx, const SANSource& sans) {
  if (!core_ || agentID_.empty()) {
    return base::Failf("manager not configured (core client / agent id)");
  }
  std::vector<std::string> names = sans ? sans() : std::vector<std::string>{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return base::Fail(base::wrap(sslError("ecdsa").error(), "generate key"));
  auto csr = buildCSR(key.get(), agentID_, names);
  if (!csr) return base::Fail(base::wrap(csr.error(), "build CSR"));
  // An empty list goes out as null.
  std::optional<std::vector<std::string>> sent;
  if (!names.empty()) sent = names;
  auto got = core_->MintWebUICert(ctx, agentID_, *csr, sent);
  if (!got) return base::Fail(base::wrap(got.error(), "exchange CSR with Core"));
  base::WallTime expiry{};
  if (auto t = base::ParseRFC3339(got->NotAfter)) {
    expiry = *t;
  } else {
    // An unreadable date falls back to the certificate's own expiry.
    auto pair = makePair(got->CertPEM, keyToPKCS8(key.get()));
    if (pair) expiry = certExpiry((*pair)->chain.front());
  }
  if (auto s = saveAndActivate(key.get(), got->CertPEM, got->CABundle, expiry); !s) {
    return base::Fail(base::wrap(s.error(), "save + activate cert"));
  }
  log_.Info("web-ui TLS cert minted",
            {{"sans", names}, {"not_after", base::FormatRFC3339(expiry)}});
  return base::Ok();
}

base::Duration Manager::nextWait(base::Duration backoff) const {
  std::shared_lock l(held_->mu);
  if (held_->current && held_->notAfter != base::WallTime{}) {
    auto w =
        std::chrono::duration_cast<base::Duration>(held_->notAfter - kRenewBefore - clock_->Now());
    return std::max<base::Duration>(w, kMinWait);
  }
  return backoff;
}

bool Manager::waitForNextAttempt(const base::Context& ctx, base::Duration backoff) const {
  const base::MonoTime began = clock_->Monotonic();
  for (;;) {
    base::Duration left;
    {
      std::shared_lock l(held_->mu);
      if (held_->current && held_->notAfter != base::WallTime{}) {
        left = std::max<base::Duration>(std::chrono::duration_cast<base::Duration>(
                                            held_->notAfter - kRenewBefore - clock_->Now()),
                                        began + kMinWait - clock_->Monotonic());
      } else {
        left = began + backoff - clock_->Monotonic();
      }
    }
    if (left <= base::Duration::zero()) return true;
    if (!clock_->Sleep(ctx, std::min<base::Duration>(left, kRecheck))) return false;
  }
}

void Manager::Run(const base::Context& ctx, const SANSource& sans) {
  if (auto s = mintOnce(ctx, sans); !s) {
    log_.Warn("initial web-ui TLS cert mint failed; will retry", {{"err", s.error()}});
  }
  base::Duration backoff = kInitialBackoff;
  for (;;) {
    if (!waitForNextAttempt(ctx, backoff)) return;
    if (auto s = mintOnce(ctx, sans); s) {
      backoff = kInitialBackoff;
    } else {
      if (ctx.Done()) return;
      backoff = std::min<base::Duration>(backoff * 2, kMaxBackoff);
      log_.Warn("web-ui TLS cert refresh failed; will retry",
                {{"err", s.error()}, {"next_attempt_in", nextWait(backoff)}});
    }
  }
}

}  // namespace nimbrook::webuicert
