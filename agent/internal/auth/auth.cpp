#include "internal/auth/auth.h"

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/yamlx/yamlx.h"

namespace nimbrook::auth {

namespace {

constexpr const char* kPlaintextWarning =
    "auth.yaml is plaintext — run `nimbrook-agent --encrypt-auth` to seal it "
    "(brambleshore/nimbrook#546)";

// A YAML value read as text: null or absent is empty; a nested mapping or list is an error.
base::Result<std::string> scalarText(const YAML::Node& n, std::string_view where) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return base::Failf("{}: expected a text value", where);
  return n.Scalar();
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Only the temporary file's name depends on this; O_EXCL still guards the create.
    raw.assign(bytes, '0');
  }
  return base::HexEncode(raw);
}

// Turns a failed atomic write into the store's own wording for the step that failed.
base::Error saveError(const base::Error& e, const std::string& dir, const std::string& tmp,
                      const std::string& path) {
  const auto* stage = e.payload<base::AtomicWriteStage>();
  switch (stage != nullptr ? *stage : base::AtomicWriteStage::SyncDir) {
    case base::AtomicWriteStage::Create:
      return base::wrap(e, "creating temp file in {}", dir);
    case base::AtomicWriteStage::Chmod:
      return base::wrap(e, "chmod temp auth file");
    case base::AtomicWriteStage::Write:
      return base::wrap(e, "writing temp auth file");
    case base::AtomicWriteStage::Sync:
      return base::wrap(e, "fsync temp auth file");
    case base::AtomicWriteStage::Close:
      return base::wrap(e, "closing temp auth file");
    case base::AtomicWriteStage::Rename:
      return base::Error::FromErrno(e.code().value(), fmt::format("rename {} -> {}", tmp, path));
    case base::AtomicWriteStage::SyncDir:
      break;
  }
  // The new file is already in place; only the directory's flush failed.
  return base::wrap(e, "syncing auth file directory {}", dir);
}

struct PlainLoad {
  AuthFile set;
  bool exists = false;
};

base::Result<PlainLoad> loadPlain(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().IsNotExist()) return PlainLoad{};
    return base::Fail(base::wrap(data.error(), "reading auth file {}", path));
  }
  auto set = internal::parseAuthFile(*data);
  if (!set) return base::Fail(base::wrap(set.error(), "parsing auth file {}", path));
  return PlainLoad{std::move(*set), true};
}

}  // namespace

std::vector<std::string> AuthFile::ConfiguredRouterIDs() const {
  std::vector<std::string> ids;
  for (const auto& r : Routers) {
    if (!r.RouterID.empty()) ids.push_back(r.RouterID);
  }
  return ids;
}

RouterCredential* AuthFile::Find(std::string_view router_id) {
  for (auto& r : Routers) {
    if (r.RouterID == router_id) return &r;
  }
  return nullptr;
}

const RouterCredential* AuthFile::Find(std::string_view router_id) const {
  return const_cast<AuthFile*>(this)->Find(router_id);
}

bool AuthFile::Upsert(const RouterCredential& cred) {
  if (RouterCredential* r = Find(cred.RouterID)) {
    *r = cred;
    return true;
  }
  Routers.push_back(cred);
  return false;
}

std::string EncryptedPath(const std::string& path) { return path + ".encrypted"; }

std::string EncryptionKeyPath(const std::string& path) { return path + ".key"; }

namespace internal {

base::Result<std::string> marshalAuthFile(const AuthFile& set) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "routers" << YAML::Value << YAML::BeginSeq;
  for (const auto& r : set.Routers) {
    out << YAML::BeginMap;
    out << YAML::Key << "router_id" << YAML::Value << r.RouterID;
    out << YAML::Key << "username" << YAML::Value << r.Username;
    out << YAML::Key << "password" << YAML::Value << r.Password;
    out << YAML::Key << "ssh_key_file" << YAML::Value << r.SSHKeyFile;
    out << YAML::Key << "api_token" << YAML::Value << r.APIToken;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  if (!out.good()) return base::Failf("{}", out.GetLastError());
  std::string text(out.c_str(), out.size());
  text.push_back('\n');
  return text;
}

base::Result<AuthFile> parseAuthFile(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (auto s = yamlx::RequireUniqueKeys(root); !s) return base::Fail(s.error());
    AuthFile set;
    if (!root || root.IsNull()) return set;
    if (!root.IsMap()) return base::Failf("expected a mapping at the top level");
    YAML::Node routers = root["routers"];
    if (!routers || routers.IsNull()) return set;
    if (!routers.IsSequence()) return base::Failf("routers: expected a list");
    size_t i = 0;
    for (const YAML::Node& entry : routers) {
      std::string where = fmt::format("routers[{}]", i++);
      if (entry.IsNull()) {
        set.Routers.emplace_back();
        continue;
      }
      if (!entry.IsMap()) return base::Failf("{}: expected a mapping", where);
      RouterCredential c;
      struct Field {
        const char* key;
        std::string* dst;
      };
      const Field fields[] = {{"router_id", &c.RouterID},
                              {"username", &c.Username},
                              {"password", &c.Password},
                              {"ssh_key_file", &c.SSHKeyFile},
                              {"api_token", &c.APIToken}};
      for (const auto& f : fields) {
        auto v = scalarText(entry[f.key], where + "." + f.key);
        if (!v) return base::Fail(v.error());
        *f.dst = std::move(*v);
      }
      set.Routers.push_back(std::move(c));
    }
    return set;
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
}

}  // namespace internal

base::Result<AuthFile> Load(const std::string& path) {
  auto loaded = loadPlain(path);
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->set);
}

base::Status Save(const std::string& path, const AuthFile& set, const SaveOptions& save) {
  auto data = internal::marshalAuthFile(set);
  if (!data) return base::Fail(base::wrap(data.error(), "marshalling auth file"));
  const std::string dir = base::DirName(path);
  if (auto s = base::MkdirAll(dir, 0700); !s) {
    return base::Fail(base::wrap(s.error(), "creating auth file directory {}", dir));
  }
  // One prefix whatever the file is called, so a stray temporary is easy to recognise.
  const std::string tmp = dir + "/.auth.yaml.tmp." + randomHex(8);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_path = tmp;
  if (save.keep_owner) opts.owner_from = path;
  if (auto s = base::WriteFileAtomic(path, *data, opts); !s) {
    return base::Fail(saveError(s.error(), dir, tmp, path));
  }
  return base::Ok();
}

base::Result<AuthFile> LoadPreferEncrypted(const std::string& path, const std::string& key_path,
                                           const WarnFunc& warn) {
  const std::string sealed = EncryptedPath(path);
  auto opened = LoadEncrypted(sealed, key_path);
  if (opened) return std::move(*opened);
  if (!opened.error().IsNotExist()) return base::Fail(opened.error());

  // Not-exist with the sealed copy present means its key file is gone.
  const bool sealed_present = base::FileExists(sealed);
  auto plain = loadPlain(path);
  if (!plain) return base::Fail(plain.error());
  if (sealed_present && !plain->exists) {
    // Reading this as "no credentials" would hide a lost key behind empty logins.
    return base::Failf(
        "encrypted auth file {} cannot be opened: its encryption key file {} is missing, and "
        "there is no plaintext auth file {} to fall back to",
        sealed, key_path, path);
  }
  if (!plain->set.Routers.empty() && warn) {
    warn(kPlaintextWarning,
         {base::Attr("path", path),
          base::Attr("router_credentials", static_cast<int64_t>(plain->set.Routers.size()))});
  }
  return std::move(plain->set);
}

base::Result<std::optional<RouterCredential>> LookupCredential(const std::string& path,
                                                               const std::string& key_path,
                                                               std::string_view router_id,
                                                               const WarnFunc& warn) {
  auto set = LoadPreferEncrypted(path, key_path, warn);
  if (!set) return base::Fail(set.error());
  if (const RouterCredential* r = set->Find(router_id)) return std::optional<RouterCredential>(*r);
  return std::optional<RouterCredential>();
}

}  // namespace nimbrook::auth
