#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

bool FileExists(const std::string& path);

// The file a path names once every symlink is followed; the path itself when it cannot be
// resolved (a write to it then reports the trouble).
std::string FinalTarget(const std::string& path);

// Creates the directory and its missing parents with the given mode (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The temporary file's name; empty means a random name beside the target. A leftover file
  // of that name is removed first, never reused with its old mode.
  std::string temp_path;
  // Link into place instead of renaming: fails with EEXIST when the target exists.
  bool no_replace = false;
  // When this file exists, the new file gets its owner and group before it takes the
  // target's place; a refused change is ignored (only root may give files away).
  std::string owner_from;
};

// Which step of WriteFileAtomic failed, so callers can word each failure their own way.
// SyncDir: the new file is in place; only making the rename durable failed.
enum class AtomicWriteStage { Create, Chmod, Write, Sync, Close, Rename, SyncDir };

// Writes data to a fresh temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, mode set by fchmod),
// fsyncs it, moves it over path and fsyncs the directory. On failure the target is
// unchanged and the temporary file removed. The error is the bare cause (for example
// "open /x.tmp: permission denied") with an AtomicWriteStage payload; callers wrap it.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

// The directory part of a path ("." when there is none).
std::string DirName(const std::string& path);

namespace internal {
// Tests only: called before each step of WriteFileAtomic; a non-zero errno fails that step as
// the system call would have. An empty function clears it. Not for use while writes run.
void SetAtomicWriteFault(std::function<int(AtomicWriteStage)> fault);
}  // namespace internal

}  // namespace nimbrook::base
