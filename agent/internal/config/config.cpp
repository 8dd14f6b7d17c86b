#include "internal/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/httpc/httpc.h"
#include "internal/yamlx/yamlx.h"

namespace nimbrook::config {

namespace {

using base::Error;
using base::Fail;

using Member = std::variant<std::string Config::*, int64_t Config::*, bool Config::*,
                            std::optional<bool> Config::*>;

struct Field {
  const char* key;
  Member member;
};

// The file's keys in the order the record holds them and the persist operations write them.
const std::array<Field, 22> kFields = {{
    {"core_url", &Config::CoreURL},
    {"agent_id", &Config::AgentID},
    {"installation_id", &Config::InstallationID},
    {"cert_file", &Config::CertFile},
    {"key_file", &Config::KeyFile},
    {"ca_file", &Config::CAFile},
    {"agent_token", &Config::AgentToken},
    {"auth_file", &Config::AuthFile},
    {"router_refresh_interval_seconds", &Config::RouterRefreshIntervalSeconds},
    {"poll_interval_seconds", &Config::PollIntervalSeconds},
    {"collection_interval_seconds", &Config::CollectionIntervalSeconds},
    {"collection_concurrency", &Config::CollectionConcurrency},
    {"log_level", &Config::LogLevel},
    {"demo_mode", &Config::DemoMode},
    {"web_ui_bind", &Config::WebUIBind},
    {"web_ui_remote_tunnel", &Config::WebUIRemoteTunnel},
    {"tunnel_broker_addr", &Config::TunnelBrokerAddr},
    {"auth_jwks_url", &Config::AuthJWKSURL},
    {"ssh_known_hosts_file", &Config::SSHKnownHostsFile},
    {"ssh_trust_on_first_use", &Config::SSHTrustOnFirstUse},
    {"router_ca_file", &Config::RouterCAFile},
    {"agent_supervisor", &Config::AgentSupervisor},
}};

const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  return nullptr;
}

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// A quoted or block scalar, or one tagged !!str, is text whatever it spells.
bool isText(const YAML::Node& value) {
  return value.Tag() == "!" || value.Tag() == "tag:yaml.org,2002:str";
}

Error typeError(const YAML::Node& value, const char* key, std::string_view want) {
  if (value.IsScalar() && isText(value)) {
    return base::Errorf("line {}: cannot read the text {} as {} for {}", lineOf(value),
                        base::Quote(value.Scalar()), want, key);
  }
  if (value.IsScalar()) {
    return base::Errorf("line {}: cannot read {} as {} for {}", lineOf(value),
                        base::Quote(value.Scalar()), want, key);
  }
  return base::Errorf("line {}: cannot read a {} as {} for {}", lineOf(value),
                      value.IsSequence() ? "list" : "mapping", want, key);
}

// Sets one field from its node. A YAML null leaves the field absent.
base::Status decodeField(Config& cfg, const Field& f, const YAML::Node& value) {
  if (value.IsNull()) return base::Ok();
  return std::visit(
      [&](auto member) -> base::Status {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!value.IsScalar()) return Fail(typeError(value, f.key, "text"));
          cfg.*member = value.Scalar();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          int64_t v = 0;
          if (!value.IsScalar() || isText(value) || !YAML::convert<int64_t>::decode(value, v)) {
            return Fail(typeError(value, f.key, "a whole number"));
          }
          cfg.*member = v;
        } else {
          bool v = false;
          if (!value.IsScalar() || isText(value) || !YAML::convert<bool>::decode(value, v)) {
            return Fail(typeError(value, f.key, "true or false"));
          }
          cfg.*member = v;
        }
        return base::Ok();
      },
      f.member);
}

base::Result<Config> parse(const std::string& text, LoadNotes* notes) {
  try {
    YAML::Node root = YAML::Load(text);
    if (auto s = yamlx::RequireUniqueKeys(root); !s) return Fail(s.error());
    Config cfg;
    if (!root.IsDefined() || root.IsNull()) return cfg;
    if (!root.IsMap()) {
      return Fail(base::Errorf("line {}: the configuration must be a mapping of keys to values",
                               lineOf(root)));
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const Field* f = findField(kv.first.Scalar());
      if (f == nullptr) {
        if (notes != nullptr) notes->unknownKeys.push_back(kv.first.Scalar());
        continue;
      }
      if (auto s = decodeField(cfg, *f, kv.second); !s) return Fail(s.error());
    }
    return cfg;
  } catch (const YAML::Exception& e) {
    return Fail(base::Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

// A plain scalar that a YAML reader would take for a boolean or a number is quoted, so the
// file keeps saying text where the record holds text.
bool needsQuotes(const std::string& s) {
  YAML::Node n(s);
  bool b = false;
  int64_t i = 0;
  double d = 0;
  return YAML::convert<bool>::decode(n, b) || YAML::convert<int64_t>::decode(n, i) ||
         YAML::convert<double>::decode(n, d);
}

base::Status persist(const std::string& path, std::string_view what,
                     const std::function<void(Config&)>& set) {
  // Every writer of the file (the token refresher, the setup wizard, in any process) holds its
  // lock from its re-read to the rename: a write based on the file as it was before another
  // writer's rename would put that writer's change back.
  auto lock = LockForWrite(path);
  if (!lock) return Fail(base::wrap(lock.error(), "locking config to persist {}", what));
  auto cfg = Load(path);
  if (!cfg) return Fail(base::wrap(cfg.error(), "re-loading config to persist {}", what));
  set(*cfg);
  auto data = Marshal(*cfg);
  if (!data) return Fail(base::wrap(data.error(), "marshaling config"));

  // A symlinked file stays a link: the new content replaces the link's final target, so a
  // restart reads the new token; a link another user planted is refused. The temporary name is
  // unique, so two writers never remove each other's temporary file.
  // The file stays whose it was and readable by whom it was (a service whose group read a file
  // root rewrote still reads it); nobody gains access to the token it now holds.
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.follow_links = true;
  opts.keep_owner = true;
  opts.keep_mode = true;
  opts.keep_mode_mask = base::kKeepSecretMode;
  return internal::PersistOutcome(base::WriteFileAtomic(path, *data, opts));
}

}  // namespace

namespace internal {

base::Status PersistOutcome(const base::Status& written) {
  if (written) return base::Ok();
  const auto* stage = written.error().payload<base::AtomicWriteStage>();
  if (stage != nullptr && *stage == base::AtomicWriteStage::SyncDir) {
    // The new file is already in place, so the value is written: a caller that kept the old
    // one (a token the core has since retired, say) would disagree with its own file.
    return base::Ok();
  }
  if (stage != nullptr && *stage == base::AtomicWriteStage::Rename) {
    return Fail(base::wrap(written.error(), "renaming temp config into place"));
  }
  return Fail(base::wrap(written.error(), "writing temp config"));
}

}  // namespace internal

std::string Config::KnownHostsPath() const {
  if (!SSHKnownHostsFile.empty()) return SSHKnownHostsFile;
  if (AuthFile.find('/') == std::string::npos) return "known_hosts";
  std::string dir = base::DirName(AuthFile);
  return dir == "/" ? "/known_hosts" : dir + "/known_hosts";
}

std::string Config::agentToken() const {
  std::lock_guard lock(mu_);
  return AgentToken;
}

void Config::setAgentToken(std::string token) {
  std::lock_guard lock(mu_);
  AgentToken = std::move(token);
}

std::string Config::coreURL() const {
  std::lock_guard lock(mu_);
  return CoreURL;
}

void Config::setCoreURL(std::string url) {
  std::lock_guard lock(mu_);
  CoreURL = std::move(url);
}

void Config::copyFrom(const Config& o) {
  std::string token;
  std::string url;
  {
    std::lock_guard lock(o.mu_);
    token = o.AgentToken;
    url = o.CoreURL;
  }
  AgentID = o.AgentID;
  InstallationID = o.InstallationID;
  CertFile = o.CertFile;
  KeyFile = o.KeyFile;
  CAFile = o.CAFile;
  AuthFile = o.AuthFile;
  RouterRefreshIntervalSeconds = o.RouterRefreshIntervalSeconds;
  PollIntervalSeconds = o.PollIntervalSeconds;
  CollectionIntervalSeconds = o.CollectionIntervalSeconds;
  CollectionConcurrency = o.CollectionConcurrency;
  LogLevel = o.LogLevel;
  DemoMode = o.DemoMode;
  WebUIBind = o.WebUIBind;
  WebUIRemoteTunnel = o.WebUIRemoteTunnel;
  TunnelBrokerAddr = o.TunnelBrokerAddr;
  AuthJWKSURL = o.AuthJWKSURL;
  SSHKnownHostsFile = o.SSHKnownHostsFile;
  SSHTrustOnFirstUse = o.SSHTrustOnFirstUse;
  RouterCAFile = o.RouterCAFile;
  AgentSupervisor = o.AgentSupervisor;
  std::lock_guard lock(mu_);
  AgentToken = std::move(token);
  CoreURL = std::move(url);
}

void applyDefaults(Config& cfg) {
  if (cfg.PollIntervalSeconds == 0) cfg.PollIntervalSeconds = 10;
  if (cfg.CollectionIntervalSeconds == 0) cfg.CollectionIntervalSeconds = 300;
  if (cfg.RouterRefreshIntervalSeconds == 0) cfg.RouterRefreshIntervalSeconds = 60;
  if (cfg.AuthFile.empty()) cfg.AuthFile = kDefaultAuthFile;
  if (cfg.LogLevel.empty()) cfg.LogLevel = "info";
}

namespace {
// Marks Load's error for a blank file.
struct BlankFile {};
}  // namespace

bool IsBlankConfig(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool IsBlankConfigError(const base::Error& err) { return err.payload<BlankFile>() != nullptr; }

base::Result<Config> Load(const std::string& path, LoadNotes* notes) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(base::wrap(text.error(), "reading config {}", path));
  if (IsBlankConfig(*text)) {
    Error blank(
        fmt::format("reading config {}: the file is empty or holds only white space", path));
    blank.WithPayload(BlankFile{});
    return Fail(blank);
  }
  LoadNotes found;
  auto cfg = parse(*text, &found);
  if (!cfg) return Fail(base::wrap(cfg.error(), "parsing config"));
  applyDefaults(*cfg);
  if (notes != nullptr) *notes = std::move(found);
  return cfg;
}

base::Status Validate(const Config& cfg) {
  const std::string url = cfg.coreURL();
  if (auto s = httpc::CheckBaseURL(url); !s) {
    return Fail(base::wrap(s.error(), "core_url {}", base::Quote(url)));
  }
  return base::Ok();
}

std::vector<std::string> Adjusted(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.CollectionIntervalSeconds < 0) {
    out.push_back(
        fmt::format("collection_interval_seconds {} is not positive; collecting every 300s",
                    cfg.CollectionIntervalSeconds));
  }
  if (cfg.CollectionConcurrency < 0) {
    out.push_back(
        fmt::format("collection_concurrency {} is not positive; collecting 4 routers at once",
                    cfg.CollectionConcurrency));
  }
  return out;
}

base::Result<std::string> Marshal(const Config& cfg) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  for (const Field& f : kFields) {
    out << YAML::Key << f.key << YAML::Value;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(cfg.*member)>;
          const T& v = cfg.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            if (needsQuotes(v)) out << YAML::DoubleQuoted;
            out << v;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out << static_cast<long long>(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out << v;
          } else if (v.has_value()) {
            out << *v;
          } else {
            out << YAML::Null;
          }
        },
        f.member);
  }
  out << YAML::EndMap;
  if (!out.good()) return Fail(Error(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

namespace {

// The file a writer of path replaces: a link's final target (under the link rule), or path
// itself when it leads nowhere yet.
std::string replacedFile(const std::string& path) {
  auto where = base::ResolveForWrite(path);
  return where ? where->path : path;
}

}  // namespace

std::string LockPath(const std::string& path) { return base::LockPathFor(replacedFile(path)); }

base::Result<base::UniqueFd> LockForWrite(const std::string& path, std::chrono::milliseconds wait) {
  const std::string file = replacedFile(path);
  auto lock = base::LockForWrite(file, wait);
  // A directory that will not take the lock file will not take the write's temporary either:
  // the write fails there, in its own words. A lock file that is there is never passed by.
  struct stat st {};
  if (!lock &&
      (lock.error().Is(std::errc::permission_denied) ||
       lock.error().Is(std::errc::read_only_file_system)) &&
      ::lstat(base::LockPathFor(file).c_str(), &st) != 0 && errno == ENOENT) {
    return base::UniqueFd();
  }
  return lock;
}

base::Status PersistAgentToken(const std::string& path, const std::string& token) {
  return persist(path, "token", [&](Config& c) { c.AgentToken = token; });
}

base::Status PersistCoreURL(const std::string& path, const std::string& url) {
  return persist(path, "core_url", [&](Config& c) { c.CoreURL = url; });
}

}  // namespace nimbrook::config
