#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace nimbrook::config {

inline constexpr const char* kDefaultAuthFile = "/etc/nimbrook-agent/auth.yaml";
inline constexpr const char* kDefaultConfigPath = "/etc/nimbrook-agent/config.yaml";

// The agent's settings, one field per key of the YAML file, in file order. After start-up
// only AgentToken and CoreURL change (token refresher); read or write those two through the
// locked accessors once background tasks run. Everything else is read without the lock.
struct Config {
  std::string CoreURL;
  std::string AgentID;
  std::string InstallationID;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string AgentToken;
  std::string AuthFile;
  int64_t RouterRefreshIntervalSeconds = 0;
  int64_t PollIntervalSeconds = 0;
  int64_t CollectionIntervalSeconds = 0;
  int64_t CollectionConcurrency = 0;
  std::string LogLevel;
  bool DemoMode = false;
  std::string WebUIBind;
  std::optional<bool> WebUIRemoteTunnel;
  std::string TunnelBrokerAddr;
  std::string AuthJWKSURL;
  // Where SSH host keys are checked; empty means "known_hosts" beside AuthFile.
  std::string SSHKnownHostsFile;
  // Accept and record an unknown SSH host key on first contact (a changed key never).
  bool SSHTrustOnFirstUse = false;
  // PEM bundle trusted for router TLS besides the host's roots; a listed leaf is a pin.
  // Empty means none.
  std::string RouterCAFile;
  // What restarts the agent when the runtime is not detected as systemd or a container
  // (runit, s6, supervisord, ...); empty means none is known. AGENT_SUPERVISOR wins.
  std::string AgentSupervisor;

  Config() = default;
  Config(const Config& o) { copyFrom(o); }
  Config& operator=(const Config& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }

  // Absent or true: the remote tunnel is on; only false turns it off.
  bool RemoteTunnelEnabled() const { return WebUIRemoteTunnel.value_or(true); }
  // The known-hosts file in force (SSHKnownHostsFile, or "known_hosts" beside AuthFile).
  std::string KnownHostsPath() const;

  // Locked access to the two fields the token refresher rewrites.
  std::string agentToken() const;
  void setAgentToken(std::string token);
  std::string coreURL() const;
  void setCoreURL(std::string url);

 private:
  void copyFrom(const Config& o);
  mutable std::mutex mu_;  // guards AgentToken and CoreURL once shared
};

// Fills the five defaults where the field is empty: PollIntervalSeconds 10,
// CollectionIntervalSeconds 300, RouterRefreshIntervalSeconds 60 (each only when 0; negative
// values stay as written), AuthFile kDefaultAuthFile and LogLevel "info".
void applyDefaults(Config& cfg);

// Reads and parses the file, then fills the defaults. Keys outside the record are skipped and
// a YAML null leaves its field absent; a value of the wrong type fails. Errors: "reading config %s:
// <cause>" (the cause keeps the errno code, so IsNotExist() tells a missing file) and "parsing
// config: <cause>". A file of 0 bytes or of white space only is no configuration (a write cut
// short leaves one): "reading config %s: the file is empty or holds only white space", which
// IsBlankConfigError tells. When notes is given, it receives what the file holds that the
// record does not use.
struct LoadNotes {
  std::vector<std::string> unknownKeys;  // in file order
};
base::Result<Config> Load(const std::string& path, LoadNotes* notes = nullptr);

// What start-up refuses to run with: a core_url the core client cannot use (no scheme, one
// other than https or http, no host, a blank or control character). Error: "core_url \"<url>\":
// <reason>". An http URL passes (start-up warns about it).
base::Status Validate(const Config& cfg);

// Settings a reader replaces with another value: one line each, naming the key, the value
// written and the value used. Values the loops warn about themselves are not repeated.
std::vector<std::string> Adjusted(const Config& cfg);

// The text is empty or white space only (blanks, tabs, line breaks).
bool IsBlankConfig(std::string_view text);
// The error is Load's for a blank file.
bool IsBlankConfigError(const base::Error& err);

// The whole record as YAML, all 22 keys in field order (an absent WebUIRemoteTunnel as null).
base::Result<std::string> Marshal(const Config& cfg);

// Rewrite the whole file from a fresh Load with one field changed. The file is replaced
// atomically: a temporary file of a unique name beside it (created exclusively, removed on every
// failure), fsync, rename, directory fsync. The new file keeps the former one's owner and group
// (where the writer may give it away) and its mode without the group's write bit and without
// any bit for other users. A symlink is followed and its final
// target replaced, the link staying, under the link rule of base::ResolveForWrite (a link
// another user planted is refused). Every writer of the file, in any process (these and the
// setup wizard), holds the file's lock (LockForWrite) from its re-read to
// the rename, waiting up to kConfigLockWait for another: two persists at once both succeed and
// neither loses the other's field. Errors: "locking config to persist token|core_url: <cause>",
// "re-loading config to persist token|core_url: <cause>", "marshaling config: <cause>",
// "writing temp config: <cause>", "renaming temp config into place: <cause>". Once renamed the
// value is written: a directory sync that fails after it is a Warn record on the process log,
// not an error.
inline constexpr std::chrono::seconds kConfigLockWait{10};

// The lock file of the configuration at path: beside the file a writer replaces (a link's
// final target), so writers naming the file by a link or by its target share it, and whoever
// may replace the file may make it. base::LockPathFor of that file.
std::string LockPath(const std::string& path);
// Takes the configuration's write lock (base::LockForWrite on LockPath's file), waiting up to
// `wait` for another writer. Where the directory refuses to make the lock file (permission
// denied, read-only file system) it refuses the write's temporary as well: then no lock is held
// (an empty descriptor) and the write that follows fails in its own words.
base::Result<base::UniqueFd> LockForWrite(const std::string& path,
                                          std::chrono::milliseconds wait = kConfigLockWait);

base::Status PersistAgentToken(const std::string& path, const std::string& token);
base::Status PersistCoreURL(const std::string& path, const std::string& url);

namespace internal {
// What a persist reports for the atomic write's outcome: once the rename has happened the
// value is written, even when the directory sync after it failed.
base::Status PersistOutcome(const base::Status& written);
}  // namespace internal

}  // namespace nimbrook::config
