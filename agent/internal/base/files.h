#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::base {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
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

// The file a path names once every symlink is followed (a link to a file not made yet gives
// that file's path); the path itself when it cannot be resolved (a write to it then reports
// the trouble).
std::string FinalTarget(const std::string& path);

// Creates the directory and its missing parents with the given mode (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode);

// The one naming rule for the temporary file of every atomic write: ".<name>.tmp-" and 16
// hex digits, beside the file <name> it is to replace. A leftover of a writer that died
// therefore names its target, so start-up can find and remove it without guessing.
std::string AtomicTempPath(const std::string& target);
// True when entry_name is a name AtomicTempPath gives for a file called target_name; the
// target name "*" stands for every file of a directory the agent owns.
bool IsAtomicTempName(std::string_view entry_name, std::string_view target_name);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file's name; empty means AtomicTempPath(path). A caller that needs the name
  // beforehand takes it from AtomicTempPath. A leftover file of that name is removed first,
  // never reused with its old mode.
  std::string temp_path;
  // Link into place instead of renaming: fails with EEXIST when the target exists.
  bool no_replace = false;
  // When this file exists, the new file gets its owner and group before it takes the
  // target's place; a refused change is ignored (only root may give files away).
  std::string owner_from;
  // Hears that the directory could not be synced after the rename. The write still succeeds:
  // the new file is in place and every reader sees it; only its survival across a power loss
  // is in doubt. Empty: a Warn record on the process log (standard output).
  std::function<void(const Error&)> on_dir_sync_failure;
};

// Which step of WriteFileAtomic failed, so callers can word each failure their own way.
// SyncDir is never returned (see on_dir_sync_failure); it exists for the test hook.
enum class AtomicWriteStage { Create, Chmod, Write, Sync, Close, Rename, SyncDir };

// Writes data to a fresh temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, created 0600 and then
// given its mode by fchmod), fsyncs it, moves it over path and fsyncs the directory. On
// failure the target is unchanged and the temporary file removed. The error is the bare
// cause (for example "open /x.tmp: permission denied") with an AtomicWriteStage payload;
// callers wrap it. Once the rename has happened the write has succeeded.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

struct LeftoverSweep {
  size_t removed = 0;
  std::vector<Error> failures;  // one per leftover that could not be removed
};

// Removes leftovers of AtomicTempPath beside each target (and names that start with one of
// legacy_prefixes followed by 16 hex digits, the rules of earlier releases) when they were
// last modified at least min_age before now; a younger one may belong to a writer about to
// rename it. A target "<dir>/*" stands for every file of a directory whose files are all the
// agent's (restore points named by job). Only regular files are removed; links are never
// followed. A directory that cannot be read is skipped.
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
}  // namespace internal

}  // namespace nimbrook::base
