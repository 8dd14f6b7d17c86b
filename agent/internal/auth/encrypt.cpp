// Sealing of the credential file: key file, sealed copy, opening.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/base/openssl_errors.h"

namespace nimbrook::auth {

namespace {

// HKDF info label; changing it makes every existing sealed copy unreadable.
constexpr std::string_view kKeyLabel = "nimbrook-agent/auth/v2";
static_assert(kKeyLabel.size() == 22);

constexpr size_t kSaltBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kAESKeyBytes = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The pending OpenSSL error queue as text (emptied), or what when the queue is empty.
base::Error sslError(std::string_view what) {
  std::string text = base::DrainOpenSSLErrors();
  return base::Error(text.empty() ? std::string(what) : std::string(what) + ": " + text);
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) {
    return base::Fail(sslError("random source failed"));
  }
  return out;
}

std::string base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with padding. The shape is checked here because the OpenSSL decoder skips
// surrounding white space and counts padding as data.
base::Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return base::Failf("illegal base64 data: length {}", in.size());
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    if (!isBase64Char(in[i])) return base::Failf("illegal base64 data at input byte {}", i);
  }
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return base::Failf("illegal base64 data");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

base::Result<std::string> deriveKey(std::string_view key_bytes, std::string_view salt) {
  if (key_bytes.empty()) return base::Failf("encryption key is empty");
  unsigned char ikm[32];
  unsigned int ikm_len = 0;
  if (EVP_Digest(key_bytes.data(), key_bytes.size(), ikm, &ikm_len, EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::wrap(sslError("sha256"), "hkdf expand"));
  }
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) return base::Fail(base::wrap(sslError("hkdf unavailable"), "hkdf expand"));
  char digest[] = "SHA256";
  std::string salt_copy(salt);
  std::string info(kKeyLabel);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", ikm, ikm_len),
      OSSL_PARAM_construct_octet_string("salt", salt_copy.data(), salt_copy.size()),
      OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(kAESKeyBytes, '\0');
  if (EVP_KDF_derive(kctx.get(), bytes(key), key.size(), params) != 1) {
    return base::Fail(base::wrap(sslError("hkdf failed"), "hkdf expand"));
  }
  return key;
}

base::Result<CipherCtx> gcmContext() {
  const EVP_CIPHER* aes = EVP_aes_256_gcm();
  if (aes == nullptr) return base::Fail(base::wrap(sslError("no AES-256-GCM"), "aes cipher"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(base::wrap(sslError("no cipher context"), "gcm"));
  return ctx;
}

// Keys and nonces for the cipher; the nonce length is set before the nonce itself.
bool gcmInit(EVP_CIPHER_CTX* c, bool encrypt, std::string_view key, std::string_view nonce) {
  const int enc = encrypt ? 1 : 0;
  const int iv_len = static_cast<int>(nonce.size());
  return EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, iv_len, nullptr) == 1 &&
         EVP_CipherInit_ex(c, nullptr, nullptr, bytes(key), bytes(nonce), enc) == 1;
}

// AES-256-GCM: the ciphertext followed by the 16-byte tag, no additional data.
base::Result<std::string> gcmSeal(std::string_view key, std::string_view nonce,
                                  std::string_view plaintext) {
  auto ctx = gcmContext();
  if (!ctx) return base::Fail(ctx.error());
  EVP_CIPHER_CTX* c = ctx->get();
  if (!gcmInit(c, true, key, nonce)) {
    return base::Fail(base::wrap(sslError("cipher setup failed"), "gcm"));
  }
  std::string out(plaintext.size() + kTagBytes, '\0');
  const int in_len = static_cast<int>(plaintext.size());
  int n = 0;
  int fin = 0;
  bool ok = EVP_EncryptUpdate(c, bytes(out), &n, bytes(plaintext), in_len) == 1 &&
            EVP_EncryptFinal_ex(c, bytes(out) + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                bytes(out) + n + fin) == 1;
  if (!ok) return base::Fail(base::wrap(sslError("encryption failed"), "gcm"));
  out.resize(static_cast<size_t>(n + fin) + kTagBytes);
  return out;
}

// Inverse of gcmSeal; any mismatch of key, nonce, ciphertext or tag fails. The caller
// guarantees at least a tag's worth of input.
base::Result<std::string> gcmOpen(std::string_view key, std::string_view nonce,
                                  std::string_view sealed) {
  auto ctx = gcmContext();
  if (!ctx) return base::Fail(ctx.error());
  EVP_CIPHER_CTX* c = ctx->get();
  if (!gcmInit(c, false, key, nonce)) {
    return base::Fail(base::wrap(sslError("cipher setup failed"), "gcm"));
  }
  std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  const int in_len = static_cast<int>(body.size());
  int n = 0;
  int fin = 0;
  bool ok =
      EVP_DecryptUpdate(c, bytes(out), &n, bytes(body), in_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c, bytes(out) + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) return base::Failf("message authentication failed");
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

base::Result<std::string> marshalEncryptedFile(const EncryptedFile& f) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << f.Version;
  out << YAML::Key << "salt" << YAML::Value << f.Salt;
  out << YAML::Key << "nonce" << YAML::Value << f.Nonce;
  out << YAML::Key << "ciphertext" << YAML::Value << f.Ciphertext;
  out << YAML::EndMap;
  if (!out.good()) return base::Failf("{}", out.GetLastError());
  std::string text(out.c_str(), out.size());
  text.push_back('\n');
  return text;
}

base::Result<EncryptedFile> parseEncryptedFile(std::string_view text) {
  try {
    // Read where it lies: a sealed copy of many entries is megabytes of text.
    struct ViewBuf : std::streambuf {
      explicit ViewBuf(std::string_view s) {
        char* b = const_cast<char*>(s.data());
        setg(b, b, b + s.size());
      }
    } buf(text);
    std::istream in(&buf);
    YAML::Node root = YAML::Load(in);
    EncryptedFile f;
    if (!root || root.IsNull()) return f;
    if (!root.IsMap()) return base::Failf("expected a mapping at the top level");
    if (YAML::Node v = root["version"]; v && !v.IsNull()) f.Version = v.as<int64_t>();
    struct Field {
      const char* key;
      std::string* dst;
    };
    for (const Field& fld :
         {Field{"salt", &f.Salt}, Field{"nonce", &f.Nonce}, Field{"ciphertext", &f.Ciphertext}}) {
      YAML::Node v = root[fld.key];
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return base::Failf("{}: expected a text value", fld.key);
      *fld.dst = v.Scalar();
    }
    return f;
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
}

// The sealed copy's text for plaintext, under a fresh salt and nonce.
base::Result<std::string> seal(std::string_view key_file, std::string_view plaintext) {
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return base::Fail(base::wrap(salt.error(), "generating salt"));
  auto key = deriveKey(key_file, *salt);
  if (!key) return base::Fail(key.error());
  auto nonce = randomBytes(kNonceBytes);
  if (!nonce) return base::Fail(base::wrap(nonce.error(), "generating nonce"));
  auto ciphertext = gcmSeal(*key, *nonce, plaintext);
  if (!ciphertext) return base::Fail(ciphertext.error());
  EncryptedFile file{kEncryptedFileVersion, base64Encode(*salt), base64Encode(*nonce),
                     base64Encode(*ciphertext)};
  auto encoded = marshalEncryptedFile(file);
  if (!encoded) return base::Fail(base::wrap(encoded.error(), "marshaling encrypted file"));
  return encoded;
}

}  // namespace

namespace internal {

base::Status matchOwnership(int fd, const std::string& path, base::FileOwner ref) {
  while (::fchown(fd, ref.uid, ref.gid) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(
        base::Error::FromErrno(errno, fmt::format("chown {} to {}:{}", path, ref.uid, ref.gid)));
  }
  return base::Ok();
}

}  // namespace internal

namespace {

// A key file and the descriptor it was read from or written through, so that its owner can be
// changed on what was opened.
struct KeyFile {
  std::string bytes;
  base::UniqueFd fd;
};

// A key file that is no plain file of its own: never read as a key, never given to anyone.
// Its code tells it from a failure to read.
base::Error keyRefused(const std::string& key_path, std::string_view what) {
  return base::Error(fmt::format("encryption key file {} {} — refuse to use it", key_path, what),
                     std::make_error_code(std::errc::operation_not_supported));
}

// The error of readKeyFile as a caller reports it: a refusal as it stands, any other failure
// under context.
base::Error keyReadError(const base::Error& e, const std::string& context) {
  if (e.Is(std::errc::operation_not_supported)) return e;
  return base::wrap(e, "{}", context);
}

// Reads an existing key file, reached through trusted links only: a regular file with no
// other name (root giving a file of two names to the service user gives it both).
base::Result<KeyFile> readKeyFile(const std::string& key_path) {
  struct stat st {};
  auto fd = base::OpenTrustedRegular(key_path, &st);
  if (!fd) {
    if (fd.error().Is(std::errc::invalid_argument))
      return base::Fail(keyRefused(key_path, "is not a regular file"));
    return base::Fail(fd.error());
  }
  if (st.st_nlink != 1) return base::Fail(keyRefused(key_path, "has other hard links"));
  auto bytes = base::ReadFd(fd->get(), key_path);
  if (!bytes) return base::Fail(bytes.error());
  return KeyFile{std::move(*bytes), std::move(*fd)};
}

// Who is to read a key file: its owner and group, and its mode.
struct KeyReaders {
  base::FileOwner owner;
  mode_t mode = 0600;
};

// What refusing a key file's readers costs: the key may be unreadable to the agent's user, so
// nothing is sealed under it.
base::Error keyOwnerError(const base::Error& e, const std::string& key_path) {
  return base::wrap(e,
                    "nothing sealed: chown of encryption key {} failed (the agent service user may "
                    "not be able to read it)",
                    key_path);
}

// The key file's content; a new one is made, or an existing one given, readers (when given)
// before anything is sealed under it.
base::Result<KeyFile> ensureKey(const std::string& key_path,
                                const std::optional<KeyReaders>& readers = std::nullopt) {
  auto existing = readKeyFile(key_path);
  if (existing) {
    if (existing->bytes.size() < kMinKeyFileBytes) {
      return base::Failf(
          "encryption key file {} is shorter than {} bytes — refuse to use it (delete and "
          "re-mint with --encrypt-auth if intentional)",
          key_path, kMinKeyFileBytes);
    }
    if (readers) {
      if (auto s = internal::matchOwnership(existing->fd.get(), key_path, readers->owner); !s) {
        return base::Fail(keyOwnerError(s.error(), key_path));
      }
      if (::fchmod(existing->fd.get(), readers->mode) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "chmod " + key_path));
      }
    }
    return std::move(*existing);
  }
  if (!existing.error().IsNotExist()) {
    return base::Fail(keyReadError(existing.error(), "reading encryption key file " + key_path));
  }
  auto key = randomBytes(kNewKeyFileBytes);
  if (!key) return base::Fail(base::wrap(key.error(), "generating encryption key"));
  // Linked into place, never renamed over: a key another sealing made meanwhile is kept, so
  // the copy sealed under it stays readable. A trusted link to a key not made yet makes it.
  // Its readers are set on the temporary, so the key is never in place without them.
  KeyFile made{std::move(*key), base::UniqueFd()};
  base::AtomicWriteOptions opts;
  opts.mode = readers ? readers->mode : 0600;
  opts.no_replace = true;
  opts.follow_links = true;
  std::optional<base::Error> ownerFailure;
  if (readers) {
    opts.owner = readers->owner;
    opts.owner_required = true;
    opts.on_owner_failure = [&ownerFailure](const base::Error& e) { ownerFailure = e; };
  }
  opts.before_commit = [&made](int fd) {
    made.fd = base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  };
  if (auto s = base::WriteFileAtomic(key_path, made.bytes, opts); !s) {
    if (ownerFailure) return base::Fail(keyOwnerError(*ownerFailure, key_path));
    return base::Fail(base::wrap(s.error(), "writing encryption key file {}", key_path));
  }
  return made;
}

}  // namespace

namespace internal {

base::Result<std::string> readKey(const std::string& key_path) {
  auto key = readKeyFile(key_path);
  if (!key) return base::Fail(key.error());
  return std::move(key->bytes);
}

}  // namespace internal

base::Result<std::string> EnsureEncryptionKey(const std::string& key_path) {
  auto key = ensureKey(key_path);
  if (!key) return base::Fail(key.error());
  return std::move(key->bytes);
}

base::Result<size_t> EncryptAuthFile(const std::string& cred_path, const std::string& sealed_path,
                                     const std::string& key_path) {
  auto exists_error = [&] {
    return base::Errorf(
        "encrypted file already exists at {} — remove it first if you want to re-encrypt",
        sealed_path);
  };
  // The plaintext set and its file's owner and mode, read from what was opened (through
  // trusted links only): the sealed copy and the key go to the same readers.
  struct Plain {
    AuthFile set;
    KeyReaders readers;
  };
  auto loadPlain = [&]() -> base::Result<Plain> {
    struct stat st {};
    auto fd = base::OpenTrustedRegular(cred_path, &st);
    if (!fd) {
      if (fd.error().IsNotExist()) return Plain{};
      return base::Fail(base::wrap(base::wrap(fd.error(), "reading auth file {}", cred_path),
                                   "loading plaintext auth file"));
    }
    auto raw = base::ReadFd(fd->get(), cred_path);
    if (!raw) {
      return base::Fail(base::wrap(base::wrap(raw.error(), "reading auth file {}", cred_path),
                                   "loading plaintext auth file"));
    }
    auto set = internal::parseAuthFile(*raw);
    if (!set) {
      return base::Fail(base::wrap(base::wrap(set.error(), "parsing auth file {}", cred_path),
                                   "loading plaintext auth file"));
    }
    // Secrets stay out of reach of others; a group that may read the credentials (the
    // service's, in a directory only root writes) may read their sealed copy and its key.
    return Plain{std::move(*set),
                 {{st.st_uid, st.st_gid}, static_cast<mode_t>(0600 | (st.st_mode & S_IRGRP))}};
  };
  auto check = [&]() -> base::Result<Plain> {
    struct stat st {};
    if (::lstat(sealed_path.c_str(), &st) == 0) return base::Fail(exists_error());
    auto plain = loadPlain();
    if (!plain) return base::Fail(plain.error());
    if (plain->set.Routers.empty()) {
      return base::Failf("plaintext auth file {} has no router entries — nothing to encrypt",
                         cred_path);
    }
    return plain;
  };
  // Refusals first, before anything is made; then again under the lock, which other writers
  // of the store hold from their re-read to their rename.
  if (auto early = check(); !early) return base::Fail(early.error());
  auto lock = LockForWrite(cred_path);
  if (!lock) return base::Fail(lock.error());
  auto plain = check();
  if (!plain) return base::Fail(plain.error());
  const size_t count = plain->set.Routers.size();
  auto plaintext = internal::marshalAuthFile(plain->set);
  if (!plaintext) return base::Fail(base::wrap(plaintext.error(), "marshaling routers"));

  // The key is in place, readable by the sealed copy's readers, before the copy is.
  auto key_file = ensureKey(key_path, plain->readers);
  if (!key_file) return base::Fail(key_file.error());
  auto encoded = seal(key_file->bytes, *plaintext);
  if (!encoded) return base::Fail(encoded.error());
  // A partial sealed copy would block every later sealing and fail every read of the store,
  // and a concurrent sealing must not replace ours: write aside, then link without replacing.
  // Its owner is set on the temporary's descriptor before it is linked into place; a copy its
  // readers could not open would fail every lookup, so a refused change leaves none.
  std::optional<base::Error> ownerFailure;
  base::AtomicWriteOptions opts;
  opts.mode = plain->readers.mode;
  opts.no_replace = true;
  opts.owner = plain->readers.owner;
  opts.owner_required = true;
  opts.on_owner_failure = [&ownerFailure](const base::Error& e) { ownerFailure = e; };
  if (auto s = base::WriteFileAtomic(sealed_path, *encoded, opts); !s) {
    if (ownerFailure) {
      return base::Fail(base::wrap(*ownerFailure,
                                   "nothing sealed: chown of {} failed (the agent service user "
                                   "may not be able to read it)",
                                   sealed_path));
    }
    const auto* stage = s.error().payload<base::AtomicWriteStage>();
    if (stage != nullptr && *stage == base::AtomicWriteStage::Rename &&
        s.error().Is(std::errc::file_exists)) {
      return base::Fail(exists_error());
    }
    return base::Fail(base::wrap(s.error(), "writing {}", sealed_path));
  }
  return count;
}

namespace internal {

base::Result<AuthFile> openSealed(const std::string& sealed_path, std::string_view raw,
                                  const std::string& key_path,
                                  const std::function<base::Result<std::string>()>& read_key) {
  auto file = parseEncryptedFile(raw);
  if (!file) {
    return base::Fail(base::wrap(file.error(), "parsing encrypted auth file {}", sealed_path));
  }
  if (file->Version == 1) {
    return base::Failf(
        "encrypted auth file {} is in v1 format (mTLS-key-derived, pre-#630). Cert rotation "
        "invalidates v1 files; please re-encrypt: 1) move {} aside or delete it, 2) restore the "
        "plaintext auth.yaml, 3) run `nimbrook-agent --encrypt-auth` to re-seal under the new "
        "persistent-key scheme",
        sealed_path, sealed_path);
  }
  if (file->Version != kEncryptedFileVersion) {
    return base::Failf("encrypted auth file {}: unsupported version {}", sealed_path,
                       file->Version);
  }
  auto salt = base64Decode(file->Salt);
  if (!salt) return base::Fail(base::wrap(salt.error(), "decoding salt"));
  auto nonce = base64Decode(file->Nonce);
  if (!nonce) return base::Fail(base::wrap(nonce.error(), "decoding nonce"));
  auto ciphertext = base64Decode(file->Ciphertext);
  if (!ciphertext) return base::Fail(base::wrap(ciphertext.error(), "decoding ciphertext"));
  // Wrong lengths mean a damaged file; they must never reach the cipher as an odd IV.
  if (salt->size() != kSaltBytes) {
    return base::Failf("encrypted auth file {}: salt is {} bytes, want {}", sealed_path,
                       salt->size(), kSaltBytes);
  }
  if (nonce->size() != kNonceBytes) {
    return base::Failf("encrypted auth file {}: nonce is {} bytes, want {}", sealed_path,
                       nonce->size(), kNonceBytes);
  }
  if (ciphertext->size() < kTagBytes) {
    return base::Failf(
        "encrypted auth file {}: ciphertext is {} bytes, shorter than its {}-byte "
        "authentication tag",
        sealed_path, ciphertext->size(), kTagBytes);
  }

  auto key_file = read_key();
  if (!key_file) {
    // The cause's code is kept so a missing key file still reads as not-exist.
    return base::Fail(base::Error(
        fmt::format("reading encryption key file {}: {} (did you `--encrypt-auth` first?)",
                    key_path, key_file.error().message()),
        key_file.error().code()));
  }
  auto key = deriveKey(*key_file, *salt);
  if (!key) return base::Fail(key.error());
  auto plaintext = gcmOpen(*key, *nonce, *ciphertext);
  if (!plaintext) {
    return base::Fail(base::wrap(
        plaintext.error(),
        "decrypting auth file {}: authentication failed (likely cause: encryption key at {} "
        "differs from the one used for encryption — restore the matching .key, or remove {} and "
        "re-run `nimbrook-agent --encrypt-auth` to re-seal the plaintext)",
        sealed_path, key_path, sealed_path));
  }
  auto set = parseAuthFile(*plaintext);
  if (!set) return base::Fail(base::wrap(set.error(), "parsing decrypted auth"));
  return std::move(*set);
}

}  // namespace internal

base::Result<AuthFile> LoadEncrypted(const std::string& sealed_path, const std::string& key_path) {
  // Unwrapped on purpose: a missing sealed copy must read as plain not-exist.
  auto raw = base::ReadFile(sealed_path);
  if (!raw) return base::Fail(raw.error());
  return internal::openSealed(sealed_path, *raw, key_path,
                              [&key_path] { return base::ReadFile(key_path); });
}

base::Status SaveEncrypted(const std::string& sealed_path, const std::string& key_path,
                           const AuthFile& set, const SaveOptions& save) {
  // Only an existing key: a new one would make every earlier sealed copy unreadable.
  auto key_file = readKeyFile(key_path);
  if (!key_file) {
    return base::Fail(keyReadError(key_file.error(), "reading encryption key file"));
  }
  if (key_file->bytes.size() < kMinKeyFileBytes) {
    return base::Failf("encryption key file {} is shorter than {} bytes", key_path,
                       kMinKeyFileBytes);
  }
  auto plaintext = internal::marshalAuthFile(set);
  if (!plaintext) return base::Fail(base::wrap(plaintext.error(), "marshaling routers"));
  auto encoded = seal(key_file->bytes, *plaintext);
  if (!encoded) return base::Fail(encoded.error());
  // A linked sealed copy stays a link, its final target re-sealed in place.
  base::AtomicWriteOptions opts = internal::writeOptions(save, sealed_path);
  opts.keep_owner = true;
  if (auto s = base::WriteFileAtomic(sealed_path, *encoded, opts); !s) {
    return base::Fail(base::wrap(s.error(), "writing {}", sealed_path));
  }
  return base::Ok();
}

}  // namespace nimbrook::auth
