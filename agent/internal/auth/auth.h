#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/logger.h"

namespace nimbrook::auth {

// One router's login material, keyed by the core's router id.
struct RouterCredential {
  std::string RouterID;
  std::string Username;
  std::string Password;
  std::string SSHKeyFile;
  std::string APIToken;

  // Something a driver can log in with: a username with a password, an SSH key file, or an API
  // token. An entry with an empty password and neither of the others is not.
  bool Configured() const {
    return (!Username.empty() && !Password.empty()) || !SSHKeyFile.empty() || !APIToken.empty();
  }

  bool operator==(const RouterCredential&) const = default;
};

// The whole credential file: entries in file order; duplicates of an id are kept.
struct AuthFile {
  std::vector<RouterCredential> Routers;

  // Every non-empty router id in file order, duplicates kept.
  std::vector<std::string> ConfiguredRouterIDs() const;
  // The first entry with this id, as a pointer into Routers (valid until Routers changes).
  RouterCredential* Find(std::string_view router_id);
  const RouterCredential* Find(std::string_view router_id) const;
  // Overwrites all five fields of the first entry with cred.RouterID and returns true, or
  // appends cred and returns false. Writes nothing to disk.
  bool Upsert(const RouterCredential& cred);

  bool operator==(const AuthFile&) const = default;
};

// Receives the plaintext-file warning: a message and attributes, like a logger's Warn.
using WarnFunc = std::function<void(std::string_view msg, const std::vector<base::Attr>& attrs)>;

// The sealed copy: path + ".encrypted".
std::string EncryptedPath(const std::string& path);
// The key file: path + ".key".
std::string EncryptionKeyPath(const std::string& path);

// Reads the plaintext file only. A missing file is an empty set.
base::Result<AuthFile> Load(const std::string& path);

struct SaveOptions {
  // The new file gets the former file's owner and group (a refused change is ignored).
  bool keep_owner = false;
  // The new file gets the former file's mode, without the group's write bit and without any bit
  // for other users (base::kKeepSecretMode); a new file gets `mode`.
  bool keep_mode = false;
  // Then this owner and group (a refused change is ignored).
  std::optional<base::FileOwner> owner;
  // Hears that the directory could not be synced after the rename (the save still succeeds).
  // Empty: a Warn record on the process log.
  WarnFunc warn;
  // The new file's mode.
  mode_t mode = 0600;
};

// Replaces the plaintext file atomically (fresh 0600 temporary file, fsync, rename); a
// missing directory is created 0700. A symlink is followed under the link rule of
// base::ResolveForWrite (a link another user planted is refused): its final target is
// replaced (the temporary beside it) and the link stays. Never touches the sealed copy or the
// key file. Once the new file is in place the save has succeeded, even when the directory sync
// after it failed.
base::Status Save(const std::string& path, const AuthFile& set, const SaveOptions& opts = {});

// The sealed copy when there is one, otherwise the plaintext file. The files are read and
// parsed once per change: while the sealed copy, the key file and the plaintext file keep
// their device, inode, size and times (or stay absent) the parsed set is reused, so an edit
// on disk is seen by the next call and a call on unchanged files costs a few stat calls. A
// file that changes while it is read is read again. warn (may be empty) hears once per call
// about a plaintext file with entries. Safe to call from several threads.
base::Result<AuthFile> LoadPreferEncrypted(const std::string& path, const std::string& key_path,
                                           const WarnFunc& warn);

// A copy of the first entry for router_id (through LoadPreferEncrypted, by an index of the
// parsed set), or none.
base::Result<std::optional<RouterCredential>> LookupCredential(const std::string& path,
                                                               const std::string& key_path,
                                                               std::string_view router_id,
                                                               const WarnFunc& warn);

// The sealed copy's on-disk record; the three texts are standard Base64.
struct EncryptedFile {
  int64_t Version = 0;
  std::string Salt;
  std::string Nonce;
  std::string Ciphertext;
};

inline constexpr int64_t kEncryptedFileVersion = 2;
inline constexpr size_t kMinKeyFileBytes = 32;
inline constexpr size_t kNewKeyFileBytes = 64;

// The key file's whole content; a missing key file is made (64 random bytes, 0600, never
// replacing a file that appears meanwhile). The key file is reached through links only under
// the link rule of base::ResolveForWrite, and must be a regular file with no other hard link;
// a file shorter than 32 bytes is refused.
base::Result<std::string> EnsureEncryptionKey(const std::string& key_path);

// Seals the plaintext file into sealed_path under the key file. Both files get the plaintext
// file's owner and group, and its group's read access, by fchown and fchmod on the descriptors
// the command opened (never through a path), before they take their places: the key first, so
// a sealed copy never appears beside a key its reader cannot read (a run cut short between
// the two leaves only the key, and readers keep the plaintext file). A change of owner that is
// refused puts nothing more in place. Returns the number of entries sealed. Never replaces an
// existing sealed copy and never seals an empty set. Holds the credential file's write lock
// while it re-reads the plaintext file and puts the sealed copy in place.
base::Result<size_t> EncryptAuthFile(const std::string& cred_path, const std::string& sealed_path,
                                     const std::string& key_path);

// Re-seals set into sealed_path under the existing key file (fresh salt and nonce; 0600
// temporary file, fsync, rename; the former copy's owner and group kept, then opts.owner; a
// symlink followed to its final target under the link rule, which is replaced while the link
// stays). A missing key file fails: a new key would orphan the copy.
base::Status SaveEncrypted(const std::string& sealed_path, const std::string& key_path,
                           const AuthFile& set, const SaveOptions& opts = {});

// Writers of one credential store (the interactive tool, the web UI's form, sealing), in any
// process, take the store's write lock from their re-read of the file to its rename. Readers
// take no lock: a rename shows them the old file or the new one whole.

// The lock file beside the credential file at path: path + ".lock". Empty; never truncated,
// never given to another owner.
std::string LockPath(const std::string& path);

inline constexpr std::chrono::seconds kLockWait{10};

// An advisory lock (flock) on the lock file, released when the object goes.
class WriteLock {
 public:
  WriteLock(WriteLock&&) = default;
  WriteLock& operator=(WriteLock&&) = default;

 private:
  explicit WriteLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  friend base::Result<WriteLock> LockForWrite(const std::string&, std::chrono::milliseconds);
  base::UniqueFd fd_;
};

// Takes the write lock of the credential file at path, waiting up to `wait` for another writer
// to finish. The lock file is opened with O_NOFOLLOW|O_CREAT: a link or anything but a regular
// file there is refused. Errors name the lock file.
base::Result<WriteLock> LockForWrite(const std::string& path,
                                     std::chrono::milliseconds wait = kLockWait);

// What a writer loaded from the credential store at path: the store it edits (the sealed copy
// when one exists, else the plaintext file), the set, and the bytes it came from, so that the
// save can tell whether another writer saved meanwhile.
struct EditBase {
  std::string authPath;  // the credential file's path as configured
  bool sealed = false;
  std::string path;  // the file edited: the sealed copy or the plaintext file
  AuthFile set;
  std::optional<std::string> raw;  // its bytes; none when it did not exist
};

// Loads the store for an edit: each file (sealed copy, key file, plaintext file) opened once,
// reached under the link rule of base::ResolveForWrite, and read from what was opened; only a
// regular file is read. Errors are those of Load and LoadEncrypted, and the rule's refusals.
base::Result<EditBase> LoadForEdit(const std::string& path);

// Under the write lock: re-reads the store and, when it is still what `loaded` saw, saves set
// into it (Save or SaveEncrypted with opts). When another writer changed it meanwhile (or made
// or removed the sealed copy), fails naming the file and saves nothing; it never merges.
base::Status SaveEdited(const WriteLock& lock, const EditBase& loaded, const AuthFile& set,
                        const SaveOptions& opts = {});

// Opens a sealed copy. A missing sealed copy or key file keeps the not-exist code, so
// callers can tell "nothing sealed" from a damaged copy.
base::Result<AuthFile> LoadEncrypted(const std::string& sealed_path, const std::string& key_path);

namespace internal {

// The credential YAML exactly as Save writes it and as it is sealed.
base::Result<std::string> marshalAuthFile(const AuthFile& set);
// Parses credential YAML; a null value reads as empty, unknown keys are skipped.
base::Result<AuthFile> parseAuthFile(std::string_view text);
// The same through the whole node tree (what parseAuthFile falls back to for anything but a
// plain valid file, so both always agree).
base::Result<AuthFile> parseAuthFileTree(std::string_view text);
// The atomic writer's options every credential writer shares: 0600, links followed under the
// link rule, save's owner, and its warning when the directory sync after the rename fails.
base::AtomicWriteOptions writeOptions(const SaveOptions& save, const std::string& path);
// Gives the open file fd (named path in errors) the owner and group ref.
base::Status matchOwnership(int fd, const std::string& path, base::FileOwner ref);
// An existing key file's bytes, read as sealing reads it: reached under the link rule, a
// regular file with no other hard link (refusals keep their own words; a missing file keeps
// the not-exist code).
base::Result<std::string> readKey(const std::string& key_path);
// A store file's bytes, opened once under the link rule and only when it is a regular file;
// none when it does not exist.
base::Result<std::optional<std::string>> readStoreFile(const std::string& path);
// Opens a sealed copy whose bytes are raw; read_key is called for the key file once the copy
// itself has been checked, so a damaged copy is reported before a missing key.
base::Result<AuthFile> openSealed(const std::string& sealed_path, std::string_view raw,
                                  const std::string& key_path,
                                  const std::function<base::Result<std::string>()>& read_key);

// Tests only: the clock the store compares file times with (nullptr: the system clock).
void SetStoreClock(const base::Clock* clock);
// Tests only: runs after each read of the store's files, before they are checked for change.
void SetStoreReadHook(std::function<void()> hook);
// Tests only: how often the store's files were read, and how often what was read was parsed.
struct StoreCounts {
  uint64_t reads = 0;
  uint64_t parses = 0;
};
StoreCounts StoreCountsForTest();

}  // namespace internal

}  // namespace nimbrook::auth
