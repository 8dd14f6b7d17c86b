#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::base {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  // Hands the descriptor over; this one no longer closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Reads a whole regular file. Errors read "open <path>: <reason>" and carry the errno code, so
// IsNotExist() tells a missing file. A FIFO, device, directory or socket fails at once with
// "open <path>: not a regular file" (never blocks in open). A file larger than max_bytes
// fails.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 256u << 20);

// What ReadFile does, into a buffer the caller keeps: reserve gets the file's size once when
// it is known, append each piece read. The same errors as ReadFile.
Status ReadFileInto(const std::string& path, size_t max_bytes,
                    const std::function<void(size_t)>& reserve,
                    const std::function<void(const char*, size_t)>& append);

bool FileExists(const std::string& path);

// Who owns a file.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileOwner&) const = default;
};

// A file's place as a writer reaches it: the directory that holds it (an open descriptor, so
// later steps act on the directory that was checked, never on a path looked up again), its
// name there, and what is there now.
struct ResolvedPath {
  UniqueFd dir;
  std::string name;
  // The file's path for messages: the path as given when no link was followed.
  std::string path;
  bool exists = false;
  struct stat st {};  // the entry itself (a link is not followed), when it exists
};

// Resolves path for a writer, following links under the rule for a tool run as root: a link
// (at any step of the path) is followed only when the link itself belongs to root or to the
// running user, and the directory its target lies in belongs to root or to that user;
// otherwise the resolution fails naming the link (code: operation not permitted). Each link
// is read once, and every step continues from the descriptor of the directory found, so a
// link or directory swapped meanwhile is never looked up again. A link to a file not made yet
// resolves to that file (exists false). A process that is not root follows links freely: it
// can write nothing the kernel would not let it write anyway. A missing directory on the way
// is made with make_dirs when that is given (and given make_owner, with exactly that mode, on
// its own descriptor, when that is given too), otherwise it fails keeping the not-exist code.
Result<ResolvedPath> ResolveForWrite(const std::string& path,
                                     std::optional<mode_t> make_dirs = std::nullopt,
                                     std::optional<FileOwner> make_owner = std::nullopt);

// A directory opened for writers: every later step (a write, a removal, a mode change) acts on
// this descriptor, never on the path again.
struct OpenDir {
  UniqueFd fd;        // O_RDONLY|O_DIRECTORY
  std::string path;   // for messages: the directory a link led to when one was followed
  bool made = false;  // made by OpenDirForWrite
  struct stat st {};
};

// Opens the directory at path, reached under the link rule of ResolveForWrite; it and its
// missing parents are made with make_mode (and given owner, with exactly that mode, when it is
// given) when they are not there. Something other than a directory there: "open <path>: not a
// directory".
Result<OpenDir> OpenDirForWrite(const std::string& path, mode_t make_mode,
                                std::optional<FileOwner> owner = std::nullopt);

// The entry name inside an open directory, as a writer reaches it (a link there is not
// followed).
Result<ResolvedPath> PlaceIn(const OpenDir& dir, const std::string& name);

// Reads the regular file a resolution found, from the directory it was found in (never through
// a link); one swapped in since is refused. A missing file keeps the not-exist code.
Result<std::string> ReadResolved(const ResolvedPath& where, size_t max_bytes = 256u << 20);

// Removes the entry a resolution found, from the directory it was found in; one swapped in
// since is refused. Nothing there is no error.
Status RemoveResolved(const ResolvedPath& where);

// Opens the file path names for reading, reached under the same rule as ResolveForWrite, and
// only when it is a regular file ("<path> is not a regular file" otherwise). A missing file
// keeps the not-exist code. st receives the file's status when given.
Result<UniqueFd> OpenTrustedRegular(const std::string& path, struct stat* st = nullptr);

// Reads an open file whole from its start (at most max_bytes; path names it in errors).
Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes = 256u << 20);

// Someone besides root who can change what a path leads to, and the entry that lets them.
struct OtherWriter {
  enum class Kind { User, Group, Everyone };
  std::string path;  // a directory on the way, a link, or the file itself
  Kind kind = Kind::User;
  uid_t uid = 0;     // Kind::User: the entry's owner, or the user its ACL lets write
  gid_t gid = 0;     // Kind::Group: the group that may write it
  bool acl = false;  // a named entry of the access ACL, not the owner or owning group
};

// Walks path as ResolveForWrite does (relative to the working directory, links followed and
// each read once) and names the first entry on the way that a user other than root could
// change: a directory, link or file owned by another user, a directory or file a group other
// than root's may write, or one every user may write. A sticky directory of root's (/tmp)
// counts only where the entry below it is missing or not root's, for only root may move root's
// entry there. None when root alone controls everything the path leads to; a part not made yet
// ends the walk (what root makes there is root's). Judged from owners, mode bits and each
// directory's and file's POSIX access ACL: a named user other than root, or a named group other
// than root's (gid 0, taken to hold no other user), whose entry grants write while the mask
// does too, is another writer. A file system without ACLs means none. An NFSv4 ACL
// (system.nfs4_acl), which this judge cannot read in POSIX terms, or an ACL that cannot be read
// fails ("reading the access control list of <entry>: ..."). Default ACLs are not read: only a
// directory's owner can set one, and they shape only what is made later.
Result<std::optional<OtherWriter>> FindOtherWriter(const std::string& path);

// The lock file of the file at path: path + ".lock". Empty; never truncated, never given to
// another owner.
std::string LockPathFor(const std::string& path);

// Takes an advisory lock (flock, exclusive) on the lock file of the file at path, made 0644
// when missing so every writer (the service's account included) can open it, waiting up to
// `wait` for another holder; released when the descriptor closes. Writers of one file in any
// process hold it from their re-read of the file to its rename, so none loses another's
// change. The lock file is opened with O_NOFOLLOW|O_CREAT: a link ("lock file <lock> is a
// symbolic link — refuse to use it") or anything but a regular file ("... is not a regular
// file — refuse to use it") is refused; a holder that keeps it past the wait: "<path> is being
// written by another process (it holds <lock>); nothing was saved — try again when it is
// done".
Result<UniqueFd> LockForWrite(const std::string& path, std::chrono::milliseconds wait);

// Creates the directory and its missing parents with the given mode (existing ones are kept,
// whoever made them). With owner, each directory made is given that owner and group and
// exactly that mode, on its own descriptor.
Status MkdirAll(const std::string& path, mode_t mode,
                std::optional<FileOwner> owner = std::nullopt);

// The one naming rule for the temporary file of every atomic write: ".<name>.tmp-" and 16
// hex digits, beside the file <name> it is to replace. A leftover of a writer that died
// therefore names its target, so start-up can find and remove it without guessing.
std::string AtomicTempPath(const std::string& target);
// True when entry_name is a name AtomicTempPath gives for a file called target_name; the
// target name "*" stands for every file of a directory the agent owns.
bool IsAtomicTempName(std::string_view entry_name, std::string_view target_name);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Only the name is used: the temporary always lies beside the file it replaces. Empty means
  // the name AtomicTempPath gives. A leftover file of that name is removed first, never
  // reused with its old mode.
  std::string temp_path;
  // Follow links at path under the rule of ResolveForWrite and replace the file they end at
  // (made when it does not exist yet); the links stay. Otherwise the entry at path itself is
  // replaced, a link included.
  bool follow_links = false;
  // With follow_links: directories missing on the way to the file are made with this mode.
  std::optional<mode_t> make_dirs;
  // Link into place instead of renaming: fails with EEXIST when the target exists.
  bool no_replace = false;
  // The replaced file's mode, as far as keep_mode_mask lets it through, instead of `mode` (a
  // new file gets `mode`).
  bool keep_mode = false;
  mode_t keep_mode_mask = 07777;
  // The replaced file's owner and group; a refused change is ignored (only root may give files
  // away).
  bool keep_owner = false;
  // A new file (none replaced): this owner and group (a refused change goes where one of
  // `owner` goes). For a file root makes for another account to read.
  std::optional<FileOwner> made_owner;
  // Then this owner and group (on the temporary's descriptor, before it takes the target's
  // place). A refused change goes to on_owner_failure, or is ignored when that is empty.
  std::optional<FileOwner> owner;
  std::function<void(const Error&)> on_owner_failure;
  // A refused change of `owner` (after on_owner_failure has heard it) fails the write (stage
  // Chmod) and nothing takes the target's place: for a file of no use to its reader under
  // another owner.
  bool owner_required = false;
  // Hears the temporary's descriptor once its data is synced, before it takes the target's
  // place (to keep a dup of it, say). Not called when an earlier step failed.
  std::function<void(int fd)> before_commit;
  // Hears that the directory could not be synced after the rename. The write still succeeds:
  // the new file is in place and every reader sees it; only its survival across a power loss
  // is in doubt. Empty: a Warn record on the process log (standard output).
  std::function<void(const Error&)> on_dir_sync_failure;
};

// A kept mode of a file that holds a secret: the owner's bits and the group's read and search,
// never the group's write nor anything for other users. A group that could read it before still
// can, and a rewrite never lets more users read or change it.
inline constexpr mode_t kKeepSecretMode = 0750;
// A kept mode of a file anyone may read (a certificate): nobody but its owner writes it.
inline constexpr mode_t kKeepPublicMode = 0755;

// Which step of WriteFileAtomic failed, so callers can word each failure their own way.
// Resolve: the path (a link refused, a directory missing). SyncDir is never returned (see
// on_dir_sync_failure); it exists for the test hook.
enum class AtomicWriteStage { Resolve, Create, Chmod, Write, Sync, Close, Rename, SyncDir };

// Writes data to a fresh temporary file beside the target (O_CREAT|O_EXCL|O_NOFOLLOW, created
// 0600 and then given its mode by fchmod), fsyncs it, moves it over the target and fsyncs the
// directory, every step on the descriptor of the directory found. On failure the target is
// unchanged and the temporary file removed. The error is the bare cause (for example
// "open /x.tmp: permission denied", "rename /d/.x.tmp-… -> /d/x: …") with an
// AtomicWriteStage payload; callers wrap it. Once the rename has happened the write has
// succeeded.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

// WriteFileAtomic at a place already resolved (opts.follow_links and make_dirs play no part).
Status WriteFileAtomicAt(const ResolvedPath& place, std::string_view data,
                         const AtomicWriteOptions& opts = {});

// One file of WriteFilesTogether: its name in the directory, what it holds, how it is written
// (temp_path, follow_links, make_dirs and no_replace play no part).
struct FileInDir {
  std::string name;
  std::string data;
  AtomicWriteOptions opts;
};

// Replaces files of one open directory together or not at all: every new file is written whole
// and synced as a temporary first (a full disk fails here, with nothing replaced); each former
// file then keeps a second name (a hard link, which takes no room) while the temporaries take
// their places, and a rename that fails puts every former file back under its name (a new file
// without a former one is removed). The error is the first failure's, with its stage.
Status WriteFilesTogether(const OpenDir& dir, const std::vector<FileInDir>& files);

// The operating-system account the agent's service runs as.
inline constexpr char kServiceAccount[] = "nimbrook-agent";

// An account's (uid, gid) by name; none when the system has no such account.
using AccountLookup = std::function<std::optional<std::pair<uid_t, gid_t>>(const char* name)>;
std::optional<std::pair<uid_t, gid_t>> LookupAccount(const char* name);

// Who gets what a process makes for the service to read: run as root with the service account
// known, root with the account's group (the caller adds the group's read bits to the mode, as
// the tools do); none otherwise (the runner's own, as the kernel makes it).
std::optional<FileOwner> MadeForService(const AccountLookup& lookup = LookupAccount);

struct LeftoverSweep {
  size_t removed = 0;
  std::vector<Error> failures;  // one per leftover that could not be removed
};

// Removes leftovers of AtomicTempPath beside each target (and names that start with one of
// legacy_prefixes followed by 16 hex digits, the rules of earlier releases) when they were
// last modified at least min_age before now; a younger one may belong to a writer about to
// rename it. A target "<dir>/*" stands for every file of a directory whose files are all the
// agent's (restore points named by job). Only regular files are removed; links are never
// followed. A directory that cannot be read is skipped, and so, in a process run as root, is
// one that another user could change (see FindOtherWriter).
LeftoverSweep RemoveStaleTemporaries(const std::vector<std::string>& targets,
                                     const std::vector<std::string>& legacy_prefixes,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::nanoseconds min_age);

// The directory part of a path ("." when there is none).
std::string DirName(const std::string& path);

namespace internal {
// Tests only: called before each step of WriteFileAtomic; a non-zero errno fails that step as
// the system call would have (SyncDir: the directory sync). The function may also end the
// process there, as a crash would. An empty function clears it. Not for use while writes run.
void SetAtomicWriteFault(std::function<int(AtomicWriteStage)> fault);
// Tests only: apply the link rule of ResolveForWrite as if the process ran as root with this
// user id (nullopt: as the process really runs). Not for use while resolutions run.
void SetLinkRuleUser(std::optional<uid_t> uid);
// Tests only: what LookupAccount answers instead of the system's user database (an empty
// function: the database again). Not for use while lookups run.
void SetAccountLookup(AccountLookup lookup);
// Tests only: what looking for an NFSv4 ACL on entry finds, as an errno (0: one is there,
// ENODATA: none); an empty function asks the file system. Not for use while walks run.
void SetNFS4ACLProbe(std::function<int(const std::string& entry)> probe);
}  // namespace internal

}  // namespace nimbrook::base
