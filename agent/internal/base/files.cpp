#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <random>
#include <set>

#include "internal/base/logger.h"
#include "internal/base/text.h"

namespace nimbrook::base {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status syncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return Fail(Error::FromErrno(errno, "open " + dir));
  if (::fsync(d.get()) != 0) return Fail(Error::FromErrno(errno, "sync " + dir));
  return Ok();
}

std::string randomSuffix() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixDigits = 16;

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// name is prefix followed by exactly 16 lower-case hex digits.
bool prefixThenSuffix(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kTempSuffixDigits && name.starts_with(prefix) &&
         isLowerHex(name.substr(prefix.size()));
}

Error staged(Error e, AtomicWriteStage stage) {
  e.WithPayload(stage);
  return e;
}

std::function<int(AtomicWriteStage)>& writeFault() {
  static auto* f = new std::function<int(AtomicWriteStage)>();
  return *f;
}

// The injected errno for this step (0 in production), set as errno when non-zero.
int injected(AtomicWriteStage stage) {
  const auto& f = writeFault();
  const int e = f ? f(stage) : 0;
  if (e != 0) errno = e;
  return e;
}

}  // namespace

Status ReadFileInto(const std::string& path, size_t max_bytes,
                    const std::function<void(size_t)>& reserve,
                    const std::function<void(const char*, size_t)>& append) {
  // Opened without blocking: opening a FIFO for reading would wait for a writer for ever, and
  // a device or FIFO is never a file the agent means to read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("open " + path + ": not a regular file",
                      std::make_error_code(std::errc::invalid_argument)));
  }
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  if (st.st_size > 0) {
    if (static_cast<size_t>(st.st_size) > max_bytes) {
      return Failf("read {}: file larger than {} bytes", path, max_bytes);
    }
    reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    if (total + static_cast<size_t>(n) > max_bytes) {
      return Failf("read {}: file larger than {} bytes", path, max_bytes);
    }
    total += static_cast<size_t>(n);
    append(buf, static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  std::string out;
  auto s = ReadFileInto(
      path, max_bytes, [&out](size_t n) { out.reserve(n); },
      [&out](const char* p, size_t n) { out.append(p, n); });
  if (!s) return Fail(s.error());
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string FinalTarget(const std::string& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string out(resolved);
    ::free(resolved);
    return out;
  }
  // A link whose target does not exist yet: followed by hand, so the first write creates the
  // target instead of replacing the link. The kernel's own bound on a chain of links.
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return hops == 0 ? path : cur;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return path;
    std::string next(buf, static_cast<size_t>(n));
    cur = next.front() == '/' ? next : DirName(cur) + "/" + next;
  }
  return path;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory",
                      std::make_error_code(std::errc::not_a_directory)));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + path));
  }
  return Ok();
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string AtomicTempPath(const std::string& target) {
  return DirName(target) + "/." + baseName(target) + std::string(kTempInfix) + randomSuffix();
}

bool IsAtomicTempName(std::string_view entry_name, std::string_view target_name) {
  if (target_name.empty()) return false;
  if (target_name == "*") {
    // Any file of the directory: ".<name>.tmp-" and the digits, with a name of at least a byte.
    if (entry_name.size() < 2 + kTempInfix.size() + kTempSuffixDigits || entry_name[0] != '.') {
      return false;
    }
    return prefixThenSuffix(
        entry_name.substr(entry_name.size() - kTempInfix.size() - kTempSuffixDigits), kTempInfix);
  }
  if (entry_name.size() != 1 + target_name.size() + kTempInfix.size() + kTempSuffixDigits ||
      entry_name[0] != '.') {
    return false;
  }
  entry_name.remove_prefix(1);
  if (!entry_name.starts_with(target_name)) return false;
  entry_name.remove_prefix(target_name.size());
  return prefixThenSuffix(entry_name, kTempInfix);
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  std::string tmp = opts.temp_path;
  if (tmp.empty()) {
    tmp = AtomicTempPath(path);
  } else {
    // A leftover from a crashed writer may carry a looser mode; never reuse it.
    ::unlink(tmp.c_str());
  }
  UniqueFd fd(
      injected(AtomicWriteStage::Create) != 0
          ? -1
          : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Fail(staged(Error::FromErrno(errno, "open " + tmp), AtomicWriteStage::Create));
  }
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (injected(AtomicWriteStage::Chmod) != 0 || ::fchmod(fd.get(), opts.mode) != 0) {
    auto e = Error::FromErrno(errno, "chmod " + tmp);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Chmod));
  }
  if (struct stat ref{}; !opts.owner_from.empty() && ::stat(opts.owner_from.c_str(), &ref) == 0) {
    while (::fchown(fd.get(), ref.st_uid, ref.st_gid) != 0 && errno == EINTR) {
    }
  }
  if (injected(AtomicWriteStage::Write) != 0) {
    auto e = Error::FromErrno(errno, "write " + tmp);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Write));
  }
  if (auto s = writeAll(fd.get(), data, tmp); !s) {
    cleanup();
    return Fail(staged(s.error(), AtomicWriteStage::Write));
  }
  if (injected(AtomicWriteStage::Sync) != 0 || ::fsync(fd.get()) != 0) {
    auto e = Error::FromErrno(errno, "sync " + tmp);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Sync));
  }
  if (const int closed = ::close(fd.release());
      injected(AtomicWriteStage::Close) != 0 || closed != 0) {
    auto e = Error::FromErrno(errno, "close " + tmp);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Close));
  }
  if (opts.no_replace) {
    if (injected(AtomicWriteStage::Rename) != 0 || ::link(tmp.c_str(), path.c_str()) != 0) {
      auto e = Error::FromErrno(errno, "link " + tmp + " " + path);
      cleanup();
      return Fail(staged(e, AtomicWriteStage::Rename));
    }
    cleanup();
  } else if (injected(AtomicWriteStage::Rename) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = Error::FromErrno(errno, "rename " + tmp + " " + path);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Rename));
  }
  // The new file is in place and every reader sees it: from here on the write has happened.
  // A directory that cannot be synced only puts its survival across a power loss in doubt,
  // and a caller told "failed" would act on a file it believes unchanged.
  Status synced = injected(AtomicWriteStage::SyncDir) != 0
                      ? Status(Fail(Error::FromErrno(errno, "sync " + DirName(path))))
                      : syncDir(DirName(path));
  if (!synced) {
    if (opts.on_dir_sync_failure) {
      opts.on_dir_sync_failure(synced.error());
    } else {
      Logger().Warn(
          "file replaced, but its directory could not be synced; the change may not survive a "
          "power loss",
          {{"path", path}, {"err", synced.error()}});
    }
  }
  return Ok();
}

LeftoverSweep RemoveStaleTemporaries(const std::vector<std::string>& targets,
                                     const std::vector<std::string>& legacy_prefixes,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::nanoseconds min_age) {
  // Directory -> the names of the targets in it.
  std::map<std::string, std::set<std::string>> dirs;
  for (const auto& t : targets) {
    if (t.empty() || t.back() == '/') continue;
    dirs[DirName(t)].insert(baseName(t));
  }
  LeftoverSweep out;
  for (const auto& [dir, names] : dirs) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) continue;
    // The stream owns a copy of its own; dfd stays ours for the removals below.
    UniqueFd copy(::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0));
    DIR* d = copy.get() < 0 ? nullptr : ::fdopendir(copy.get());
    if (d == nullptr) continue;
    copy.release();
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      bool ours = false;
      for (const auto& n : names) ours = ours || IsAtomicTempName(name, n);
      for (const auto& p : legacy_prefixes) ours = ours || prefixThenSuffix(name, p);
      if (ours) found.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : found) {
      struct stat st {};
      if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // A time stamp ahead of now (a clock stepped back) counts as young.
      if (modified > now || now - modified < min_age) continue;
      if (::unlinkat(dfd.get(), name.c_str(), 0) != 0) {
        if (errno != ENOENT) {
          out.failures.push_back(Error::FromErrno(errno, "remove " + dir + "/" + name));
        }
        continue;
      }
      ++out.removed;
    }
  }
  return out;
}

namespace internal {

void SetAtomicWriteFault(std::function<int(AtomicWriteStage)> fault) {
  writeFault() = std::move(fault);
}

}  // namespace internal

}  // namespace nimbrook::base
