#include "internal/auth/auth.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/yamlx/yamlx.h"

namespace nimbrook::auth {

namespace {

// A YAML value read as text: null or absent is empty; a nested mapping or list is an error.
base::Result<std::string> scalarText(const YAML::Node& n, std::string_view where) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return base::Failf("{}: expected a text value", where);
  return n.Scalar();
}

// Turns a failed atomic write into the store's own wording for the step that failed. Once the
// rename has happened the save has succeeded, so no step after it reaches here.
base::Error saveError(const base::Error& e, const std::string& dir) {
  const auto* stage = e.payload<base::AtomicWriteStage>();
  switch (stage != nullptr ? *stage : base::AtomicWriteStage::Write) {
    case base::AtomicWriteStage::Resolve:
    case base::AtomicWriteStage::Rename:
      // "refusing to follow link …", "rename <temporary> -> <path>: …" as they stand.
      return e;
    case base::AtomicWriteStage::Create:
      return base::wrap(e, "creating temp file in {}", dir);
    case base::AtomicWriteStage::Chmod:
      return base::wrap(e, "chmod temp auth file");
    case base::AtomicWriteStage::Sync:
      return base::wrap(e, "fsync temp auth file");
    case base::AtomicWriteStage::Close:
      return base::wrap(e, "closing temp auth file");
    case base::AtomicWriteStage::Write:
    case base::AtomicWriteStage::SyncDir:
      break;
  }
  return base::wrap(e, "writing temp auth file");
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

// Builds the set from the parser's events without a node tree. It gives up (empty result)
// at the first thing the tree path would report or could read otherwise: a value of the
// wrong kind, a key twice in one mapping, an alias, a syntax error.
class AuthEvents : public YAML::EventHandler {
 public:
  struct GiveUp {};

  AuthFile take() { return std::move(set_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw GiveUp{}; }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {
    Place at = place(std::nullopt);
    if (at == Place::Entry) set_.Routers.emplace_back();
    done();
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    Place at = place(value);
    switch (at) {
      case Place::Root:
      case Place::Routers:
      case Place::Entry:
        throw GiveUp{};
      case Place::Field:
        *field_ = value;
        break;
      case Place::Other:
        break;
    }
    done();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Place at = place(std::nullopt);
    if (at == Place::Routers) {
      open(Frame::Kind::Seq, Role::Routers);
    } else if (at == Place::Other) {
      open(Frame::Kind::Seq, Role::Other);
    } else {
      throw GiveUp{};
    }
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Place at = place(std::nullopt);
    switch (at) {
      case Place::Root:
        open(Frame::Kind::Map, Role::Root);
        break;
      case Place::Entry:
        set_.Routers.emplace_back();
        open(Frame::Kind::Map, Role::Entry);
        break;
      case Place::Other:
        open(Frame::Kind::Map, Role::Other);
        break;
      case Place::Routers:
      case Place::Field:
        throw GiveUp{};
    }
  }
  void OnMapEnd() override { close(); }

 private:
  enum class Role { Root, Routers, Entry, Other };
  // Where the node that starts now sits.
  enum class Place { Root, Routers, Entry, Field, Other };
  struct Frame {
    enum class Kind { Map, Seq } kind;
    Role role;
    bool at_key = true;                    // a mapping's next node is a key
    std::optional<std::string> key;        // the current key, when it is text
    std::unordered_set<std::string> seen;  // a mapping's text keys so far
  };

  // Places the node that starts now; scalar is its text when it is a scalar.
  Place place(const std::optional<std::string>& scalar) {
    if (stack_.empty()) return Place::Root;
    Frame& f = stack_.back();
    field_ = nullptr;
    if (f.kind == Frame::Kind::Seq) return f.role == Role::Routers ? Place::Entry : Place::Other;
    if (f.at_key) {
      f.key = scalar;
      if (scalar && !f.seen.insert(*scalar).second) throw GiveUp{};
      return Place::Other;
    }
    if (!f.key) return Place::Other;
    if (f.role == Role::Root && *f.key == "routers") return Place::Routers;
    if (f.role == Role::Entry) {
      RouterCredential& c = set_.Routers.back();
      const std::pair<const char*, std::string*> fields[] = {{"router_id", &c.RouterID},
                                                             {"username", &c.Username},
                                                             {"password", &c.Password},
                                                             {"ssh_key_file", &c.SSHKeyFile},
                                                             {"api_token", &c.APIToken}};
      for (const auto& [name, dst] : fields) {
        if (*f.key == name) {
          field_ = dst;
          return Place::Field;
        }
      }
    }
    return Place::Other;
  }
  void open(Frame::Kind kind, Role role) { stack_.push_back(Frame{kind, role, true, {}, {}}); }
  void close() {
    stack_.pop_back();
    done();
  }
  // A node is complete: a mapping's key is followed by its value, a value by the next key.
  void done() {
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::Map) {
      stack_.back().at_key = !stack_.back().at_key;
    }
  }

  AuthFile set_;
  std::vector<Frame> stack_;
  std::string* field_ = nullptr;  // the field the current value fills
};

// Reads the text where it lies, without a copy.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* b = const_cast<char*>(s.data());
    setg(b, b, b + s.size());
  }
};

std::optional<AuthFile> parseAuthEvents(std::string_view text) {
  try {
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    AuthEvents events;
    parser.HandleNextDocument(events);
    return events.take();
  } catch (...) {
    return std::nullopt;
  }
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

base::Result<AuthFile> parseAuthFileTree(std::string_view text) {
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

base::Result<AuthFile> parseAuthFile(std::string_view text) {
  // Most files are plain and valid: read them from the parser's events, which costs memory in
  // proportion to the entries rather than to the node tree (a tree of ten thousand entries
  // holds tens of megabytes). Anything else takes the tree path, for its exact outcome.
  if (auto fast = parseAuthEvents(text)) return std::move(*fast);
  return parseAuthFileTree(text);
}

}  // namespace internal

namespace internal {

base::AtomicWriteOptions writeOptions(const SaveOptions& save, const std::string& path) {
  base::AtomicWriteOptions opts;
  opts.mode = save.mode;
  opts.keep_mode = save.keep_mode;
  opts.keep_mode_mask = base::kKeepSecretMode;
  opts.follow_links = true;
  opts.owner = save.owner;
  if (save.warn) {
    opts.on_dir_sync_failure = [warn = save.warn, path](const base::Error& e) {
      warn(
          "auth file saved, but its directory could not be synced; the change may not "
          "survive a power loss",
          {base::Attr("path", path), base::Attr("err", e)});
    };
  }
  return opts;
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
  // A linked credential file stays a link: the new content replaces the link's final target
  // (written beside it), where the next read through the link finds it.
  base::AtomicWriteOptions opts = internal::writeOptions(save, path);
  opts.make_dirs = 0700;
  opts.keep_owner = save.keep_owner;
  if (auto s = base::WriteFileAtomic(path, *data, opts); !s) {
    return base::Fail(saveError(s.error(), dir));
  }
  return base::Ok();
}

std::string LockPath(const std::string& path) { return base::LockPathFor(path); }

base::Result<WriteLock> LockForWrite(const std::string& path, std::chrono::milliseconds wait) {
  auto fd = base::LockForWrite(path, wait);
  if (!fd) return base::Fail(fd.error());
  return WriteLock(std::move(*fd));
}

namespace internal {

base::Result<std::optional<std::string>> readStoreFile(const std::string& path) {
  auto fd = base::OpenTrustedRegular(path);
  if (!fd) {
    if (fd.error().IsNotExist()) return std::optional<std::string>();
    return base::Fail(fd.error());
  }
  auto raw = base::ReadFd(fd->get(), path);
  if (!raw) return base::Fail(raw.error());
  return std::optional<std::string>(std::move(*raw));
}

}  // namespace internal

base::Result<EditBase> LoadForEdit(const std::string& path) {
  EditBase out;
  out.authPath = path;
  const std::string sealed = EncryptedPath(path);
  auto sealedRaw = internal::readStoreFile(sealed);
  if (!sealedRaw) return base::Fail(sealedRaw.error());
  out.sealed = sealedRaw->has_value();
  out.path = out.sealed ? sealed : path;
  std::optional<std::string> raw = std::move(*sealedRaw);
  if (!out.sealed) {
    auto plain = internal::readStoreFile(path);
    if (!plain) return base::Fail(base::wrap(plain.error(), "reading auth file {}", path));
    if (!*plain) return out;
    raw = std::move(*plain);
  }
  const std::string keyPath = EncryptionKeyPath(path);
  auto set = out.sealed ? internal::openSealed(out.path, *raw, keyPath,
                                               [&keyPath] { return internal::readKey(keyPath); })
                        : internal::parseAuthFile(*raw);
  if (!set) {
    if (out.sealed) return base::Fail(set.error());
    return base::Fail(base::wrap(set.error(), "parsing auth file {}", out.path));
  }
  out.set = std::move(*set);
  out.raw = std::move(raw);
  return out;
}

base::Status SaveEdited(const WriteLock&, const EditBase& loaded, const AuthFile& set,
                        const SaveOptions& opts) {
  auto changed = [](const std::string& what) {
    return base::Failf(
        "{} changed since it was loaded (another writer saved meanwhile); nothing was saved — "
        "run again to edit what it holds now",
        what);
  };
  const std::string sealed = EncryptedPath(loaded.authPath);
  auto sealedNow = internal::readStoreFile(sealed);
  if (!sealedNow) return base::Fail(base::wrap(sealedNow.error(), "re-reading {}", sealed));
  if (sealedNow->has_value() != loaded.sealed) return changed(sealed);
  auto now = loaded.sealed ? std::move(sealedNow) : internal::readStoreFile(loaded.path);
  if (!now) return base::Fail(base::wrap(now.error(), "re-reading {}", loaded.path));
  if (*now != loaded.raw) return changed(loaded.path);
  if (loaded.sealed) {
    return SaveEncrypted(loaded.path, EncryptionKeyPath(loaded.authPath), set, opts);
  }
  return Save(loaded.path, set, opts);
}

}  // namespace nimbrook::auth
