#include "internal/base/files.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "internal/base/logger.h"
#include "internal/base/text.h"

namespace nimbrook::base {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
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

namespace {

// Reads an open regular file from where it stands: reserve hears its size once, append each
// piece.
Status readOpen(int fd, const std::string& path, size_t max_bytes,
                const std::function<void(size_t)>& reserve,
                const std::function<void(const char*, size_t)>& append) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  if (st.st_size > 0) {
    if (static_cast<size_t>(st.st_size) > max_bytes) {
      return Failf("read {}: file larger than {} bytes", path, max_bytes);
    }
    reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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

Error notRegular(const std::string& path) {
  return Error("open " + path + ": not a regular file",
               std::make_error_code(std::errc::invalid_argument));
}

void clearNonBlock(int fd) {
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path));
  clearNonBlock(fd.get());
  return readOpen(fd.get(), path, max_bytes, reserve, append);
}

Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  auto s = readOpen(
      fd, path, max_bytes, [&out](size_t n) { out.reserve(n); },
      [&out](const char* p, size_t n) { out.append(p, n); });
  if (!s) return Fail(s.error());
  return out;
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

namespace {

std::optional<uid_t>& linkRuleUser() {
  static std::optional<uid_t> user;
  return user;
}

// Whether links are checked, and whose links besides root's are trusted.
struct LinkRule {
  bool enforce = false;
  uid_t me = 0;
};

LinkRule linkRule() {
  if (const auto& u = linkRuleUser()) return {true, *u};
  const uid_t me = ::geteuid();
  return {me == 0, me};
}

bool trustedOwner(uid_t owner, const LinkRule& rule) { return owner == 0 || owner == rule.me; }

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinShown(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

Error refused(const std::string& text) {
  return Error(text, std::make_error_code(std::errc::operation_not_permitted));
}

// The kernel's own bound on a chain of links.
constexpr int kMaxLinkHops = 40;

// The place of path's own entry, no link at its end followed: its directory as the path
// names it, and the entry as it stands.
Result<ResolvedPath> plainPlace(const std::string& path) {
  ResolvedPath out;
  out.path = path;
  out.name = baseName(path);
  const std::string dir = DirName(path);
  out.dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory this user may write but not list still takes the file; only its sync fails.
  if (out.dir.get() < 0 && errno == EACCES) {
    out.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (out.dir.get() < 0) return Fail(Error::FromErrno(errno, "open " + dir));
  out.exists = ::fstatat(out.dir.get(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
  return out;
}

}  // namespace

namespace {

// What a walk down a path meets, for a caller to judge; a judge that fails ends the walk with
// its error.
struct WalkJudge {
  // A component looked up in its directory: the directory (parent, open as parentFd), the
  // entry found there (child, open as childFd with O_PATH; null and -1 when there is none) and
  // whether it is the path's last component.
  std::function<Status(const std::string& parentShown, const struct stat& parent, int parentFd,
                       const std::string& childShown, const struct stat* child, int childFd,
                       bool last)>
      child;
  // A link about to be read (st is the link's own status).
  std::function<Status(const std::string& here, const struct stat& st)> link;
  // The directory a link's target lies in, reached.
  std::function<Status(const std::string& link, const std::string& dirShown,
                       const struct stat& dir)>
      targetDir;
};

// Walks path component by component from "/" (or "."), each step from the descriptor of the
// directory found before it and each link read once, so nothing swapped meanwhile is looked up
// again. A missing directory on the way is made with make_dirs when that is given, otherwise
// the walk fails keeping the not-exist code.
Result<ResolvedPath> walkPath(const std::string& path, std::optional<mode_t> make_dirs,
                              const WalkJudge& judge,
                              std::optional<FileOwner> make_owner = std::nullopt) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "open \"\""));
  // What is left to walk, front first. A step with a link's name instead of a component is
  // a check: the directory reached there holds that link's target.
  struct Step {
    std::string name;
    std::string targetOf;
  };
  std::deque<Step> steps;
  auto walkNext = [&steps](std::string_view text, const std::string& link) {
    const std::vector<std::string> parts = splitPath(text);
    std::vector<Step> add;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!link.empty() && i + 1 == parts.size()) add.push_back({"", link});
      add.push_back({parts[i], ""});
    }
    steps.insert(steps.begin(), add.begin(), add.end());
  };
  const bool absolute = path.front() == '/';
  UniqueFd cur(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return Fail(Error::FromErrno(errno, absolute ? "open /" : "open ."));
  std::string shown = absolute ? "/" : ".";
  walkNext(path, "");
  bool followed = false;
  int hops = 0;
  ResolvedPath out;
  auto statCur = [&](struct stat& d) -> Status {
    if (::fstat(cur.get(), &d) != 0) return Fail(Error::FromErrno(errno, "stat " + shown));
    return Ok();
  };
  for (;;) {
    if (steps.empty()) return Fail(Error::FromErrno(EISDIR, "open " + path));
    Step step = std::move(steps.front());
    steps.pop_front();
    if (!step.targetOf.empty()) {
      if (judge.targetDir) {
        struct stat d {};
        if (auto s = statCur(d); !s) return Fail(s.error());
        if (auto s = judge.targetDir(step.targetOf, shown, d); !s) return Fail(s.error());
      }
      continue;
    }
    const bool last = steps.empty();
    if (step.name == "." || step.name == "..") {
      if (last) return Fail(Error::FromErrno(EISDIR, "open " + path));
      if (step.name == "..") {
        cur = UniqueFd(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0) return Fail(Error::FromErrno(errno, "open " + shown + "/.."));
        shown = joinShown(shown, "..");
      }
      continue;
    }
    const std::string here = joinShown(shown, step.name);
    // O_PATH|O_NOFOLLOW opens a link itself: its owner and text are read from what was
    // opened, so a link swapped after this point changes nothing.
    UniqueFd fd(::openat(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT && !last && make_dirs) {
      if (::mkdirat(cur.get(), step.name.c_str(), *make_dirs) == 0) {
        if (make_owner) {
          // Given away on its own descriptor, with exactly the mode asked for.
          UniqueFd made(::openat(cur.get(), step.name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (made.get() < 0 || ::fchown(made.get(), make_owner->uid, make_owner->gid) != 0 ||
              ::fchmod(made.get(), *make_dirs) != 0) {
            return Fail(Error::FromErrno(errno, "mkdir " + here));
          }
        }
      } else if (errno != EEXIST) {
        return Fail(Error::FromErrno(errno, "mkdir " + here));
      }
      fd = UniqueFd(::openat(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    const int openErr = errno;
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) {
      return Fail(Error::FromErrno(errno, "stat " + here));
    }
    if (judge.child && (fd.get() >= 0 || openErr == ENOENT)) {
      struct stat d {};
      if (auto s = statCur(d); !s) return Fail(s.error());
      if (auto s =
              judge.child(shown, d, cur.get(), here, fd.get() >= 0 ? &st : nullptr, fd.get(), last);
          !s) {
        return Fail(s.error());
      }
    }
    if (fd.get() < 0) {
      if (openErr == ENOENT && last) {
        out.name = step.name;
        out.path = followed ? here : path;
        break;
      }
      return Fail(Error::FromErrno(openErr, "open " + here));
    }
    if (S_ISLNK(st.st_mode)) {
      if (judge.link) {
        if (auto s = judge.link(here, st); !s) return Fail(s.error());
      }
      if (++hops > kMaxLinkHops) return Fail(Error::FromErrno(ELOOP, "open " + path));
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf);
      if (n < 0) return Fail(Error::FromErrno(errno, "readlink " + here));
      if (n == 0 || static_cast<size_t>(n) >= sizeof buf) {
        return Fail(Error::FromErrno(ENAMETOOLONG, "readlink " + here));
      }
      const std::string text(buf, static_cast<size_t>(n));
      followed = true;
      if (text.front() == '/') {
        cur = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0) return Fail(Error::FromErrno(errno, "open /"));
        shown = "/";
      }
      walkNext(text, here);
      continue;
    }
    if (last) {
      out.name = step.name;
      out.path = followed ? here : path;
      out.exists = true;
      out.st = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "open " + here));
    cur = std::move(fd);
    shown = here;
  }
  // Opened for reading where that is allowed, so the directory can be synced after a rename.
  if (UniqueFd rd(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); rd.get() >= 0) {
    out.dir = std::move(rd);
  } else {
    out.dir = std::move(cur);
  }
  return out;
}

// An entry's access ACL as far as writing goes: who it names with write, and whether its mask
// lets that write through. Entries whose ACL is only the mode bits read as none.
struct AclWriters {
  bool extended = false;  // named entries or a mask: the group bits are the mask
  bool maskWrites = false;
  bool ownerGroupWrites = false;
  std::vector<uid_t> users;   // named users with write
  std::vector<gid_t> groups;  // named groups with write
};

Error aclUnreadable(const std::string& path, std::string_view why) {
  // No error code: a cause such as ENOENT (a /proc that is not there) must never read as a
  // part of the path not made yet.
  return Error(fmt::format("reading the access control list of {}: {}", path, why));
}

// The ACL of what fd (an O_PATH descriptor of a directory or file) names, read through
// /proc/self/fd so nothing is looked up by its path again. A file system without ACLs has
// none; an NFSv4 ACL, which says nothing in POSIX terms, and any other failure are errors.
std::function<int(const std::string&)>& nfs4Probe() {
  static auto* f = new std::function<int(const std::string&)>();
  return *f;
}

Result<AclWriters> aclWritersOf(int fd, const std::string& path) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  int nfs4 = 0;
  if (const auto& probe = nfs4Probe()) {
    nfs4 = probe(path);
  } else if (::getxattr(proc.c_str(), "system.nfs4_acl", nullptr, 0) < 0) {
    nfs4 = errno;
  }
  if (nfs4 == 0) return Fail(aclUnreadable(path, "it carries an NFSv4 access control list"));
  if (nfs4 != ENODATA && nfs4 != ENOTSUP && nfs4 != EOPNOTSUPP) {
    return Fail(aclUnreadable(path, std::strerror(nfs4)));
  }
  AclWriters out;
  acl_t acl = ::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return out;
    return Fail(aclUnreadable(path, std::strerror(errno)));
  }
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms = nullptr;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) continue;
    const bool writes = ::acl_get_perm(perms, ACL_WRITE) == 1;
    switch (tag) {
      case ACL_MASK:
        out.extended = true;
        out.maskWrites = writes;
        break;
      case ACL_GROUP_OBJ:
        out.ownerGroupWrites = writes;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        out.extended = true;
        void* q = ::acl_get_qualifier(entry);
        if (q == nullptr) break;
        if (writes && tag == ACL_USER) out.users.push_back(*static_cast<uid_t*>(q));
        if (writes && tag == ACL_GROUP) out.groups.push_back(*static_cast<gid_t*>(q));
        ::acl_free(q);
        break;
      }
      default:
        break;
    }
  }
  ::acl_free(acl);
  return out;
}

// Who besides root may change st: its owner, a user or group its ACL lets write (a group other
// than root's), or every user. None for root's own entry only root may write. fd (O_PATH)
// names the entry, for its ACL.
Result<std::optional<OtherWriter>> writerOf(const std::string& path, const struct stat& st,
                                            int fd) {
  using K = OtherWriter::Kind;
  if (st.st_uid != 0) return OtherWriter{path, K::User, st.st_uid, 0};
  // A link's own mode means nothing (and it has no ACL): only its owner and its directory's
  // count.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  AclWriters acl;
  if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
    auto got = aclWritersOf(fd, path);
    if (!got) return Fail(got.error());
    acl = std::move(*got);
  }
  if (acl.extended) {
    // The mask bounds every named entry and the owning group; with it the group bits of the
    // mode are the mask, not the group's own access.
    if (acl.maskWrites) {
      for (uid_t u : acl.users) {
        if (u != 0) return OtherWriter{path, K::User, u, 0, true};
      }
      if (acl.ownerGroupWrites && st.st_gid != 0) return OtherWriter{path, K::Group, 0, st.st_gid};
      for (gid_t g : acl.groups) {
        if (g != 0) return OtherWriter{path, K::Group, 0, g, true};
      }
    }
  } else if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    return OtherWriter{path, K::Group, 0, st.st_gid};
  }
  if ((st.st_mode & S_IWOTH) != 0) return OtherWriter{path, K::Everyone, 0, 0};
  return std::nullopt;
}

}  // namespace

Result<ResolvedPath> ResolveForWrite(const std::string& path, std::optional<mode_t> make_dirs,
                                     std::optional<FileOwner> make_owner) {
  const LinkRule rule = linkRule();
  if (!rule.enforce) return walkPath(path, make_dirs, {}, make_owner);
  WalkJudge judge;
  judge.link = [&rule](const std::string& here, const struct stat& st) -> Status {
    if (trustedOwner(st.st_uid, rule)) return Ok();
    return Fail(
        refused(fmt::format("refusing to follow link {}: it belongs to uid {}, not to root or to "
                            "the user running this tool",
                            here, st.st_uid)));
  };
  judge.targetDir = [&rule](const std::string& link, const std::string& shown,
                            const struct stat& d) -> Status {
    if (trustedOwner(d.st_uid, rule)) return Ok();
    return Fail(refused(
        fmt::format("refusing to follow link {}: its target's directory {} belongs to uid {}, "
                    "not to root or to the user running this tool",
                    link, shown, d.st_uid)));
  };
  return walkPath(path, make_dirs, judge, make_owner);
}

Result<std::optional<OtherWriter>> FindOtherWriter(const std::string& path) {
  std::string absolute = path;
  if (!path.empty() && path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno(errno, "getcwd"));
    absolute = joinShown(cwd, path);
  }
  std::optional<OtherWriter> found;
  WalkJudge judge;
  judge.child = [&found](const std::string& parentShown, const struct stat& parent, int parentFd,
                         const std::string& childShown, const struct stat* child, int childFd,
                         bool last) -> Status {
    if (found) return Ok();
    auto w = writerOf(parentShown, parent, parentFd);
    if (!w) return Fail(w.error());
    if (*w) {
      // In a sticky directory only root, the directory's owner and an entry's owner may
      // rename or remove that entry: root's entry in root's sticky directory (/tmp) stays
      // where it is, whoever else may add names beside it.
      const bool pinned = (parent.st_mode & S_ISVTX) != 0 && parent.st_uid == 0 &&
                          child != nullptr && child->st_uid == 0;
      if (!pinned) {
        found = std::move(*w);
        return Ok();
      }
    }
    if (child != nullptr && (last || S_ISLNK(child->st_mode))) {
      auto c = writerOf(childShown, *child, childFd);
      if (!c) return Fail(c.error());
      found = std::move(*c);
    }
    return Ok();
  };
  auto walked = walkPath(absolute, std::nullopt, judge);
  // A part not made yet ends the walk: whatever root makes there is root's alone.
  if (!walked && !walked.error().IsNotExist()) return Fail(walked.error());
  return found;
}

namespace {

// Opens what where names (never through a link) and checks it is what the walk found: a file
// swapped in between is refused.
Result<UniqueFd> openResolved(const ResolvedPath& where, int flags, struct stat& st) {
  UniqueFd fd(::openat(where.dir.get(), where.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + where.path));
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + where.path));
  if (st.st_dev != where.st.st_dev || st.st_ino != where.st.st_ino) {
    return Fail(Error("open " + where.path + ": the file was replaced while it was opened",
                      std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  return fd;
}

}  // namespace

Result<UniqueFd> OpenTrustedRegular(const std::string& path, struct stat* st_out) {
  auto where = ResolveForWrite(path);
  if (!where) return Fail(where.error());
  if (!where->exists) return Fail(Error::FromErrno(ENOENT, "open " + where->path));
  if (!S_ISREG(where->st.st_mode)) return Fail(notRegular(where->path));
  struct stat st {};
  auto fd = openResolved(*where, O_RDONLY | O_NONBLOCK, st);
  if (!fd) return Fail(fd.error());
  clearNonBlock(fd->get());
  if (st_out != nullptr) *st_out = st;
  return fd;
}

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

Result<UniqueFd> LockForWrite(const std::string& path, std::chrono::milliseconds wait) {
  const std::string lock = LockPathFor(path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto busy = [&] {
    return Failf(
        "{} is being written by another process (it holds {}); nothing was saved — try again "
        "when it is done",
        path, lock);
  };
  for (bool first = true;; first = false) {
    // A lock file another user keeps removing or replacing is retried within the wait only.
    if (!first) {
      if (std::chrono::steady_clock::now() >= deadline) return busy();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Never truncated and never given away: whoever made it, it only ever holds a lock.
    bool made = true;
    UniqueFd fd(::open(lock.c_str(),
                       O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0 && errno == EEXIST) {
      made = false;
      fd = UniqueFd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0 && errno == ENOENT) continue;  // removed in between: make it again
    }
    if (fd.get() < 0) {
      if (errno == ELOOP) return Failf("lock file {} is a symbolic link — refuse to use it", lock);
      return Fail(Error::FromErrno(errno, "opening lock file " + lock));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + lock));
    if (!S_ISREG(st.st_mode))
      return Failf("lock file {} is not a regular file — refuse to use it", lock);
    // Every writer, the agent's service user included, opens it for reading; a narrow umask
    // must not lock them out.
    if (made) (void)::fchmod(fd.get(), 0644);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno, "locking " + lock));
      if (std::chrono::steady_clock::now() >= deadline) return busy();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A lock file removed or replaced between the open and the lock guards nothing the next
    // writer would see: take the one that is there now.
    struct stat now {};
    if (::lstat(lock.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      return fd;
    }
  }
}

Status MkdirAll(const std::string& path, mode_t mode, std::optional<FileOwner> owner) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error("mkdir " + path + ": not a directory",
                      std::make_error_code(std::errc::not_a_directory)));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode, owner); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return Ok();  // another writer made it: it is not ours to change
    return Fail(Error::FromErrno(errno, "mkdir " + path));
  }
  if (!owner) return Ok();
  // Only the directory just made, opened without following a link: the umask may have narrowed
  // the mode, and the owner is set before anyone is meant to use it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open " + path));
  while (::fchown(fd.get(), owner->uid, owner->gid) != 0) {
    if (errno == EINTR) continue;
    return Fail(
        Error::FromErrno(errno, fmt::format("chown {} to {}:{}", path, owner->uid, owner->gid)));
  }
  if (::fchmod(fd.get(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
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

namespace {

// A temporary made, filled and synced beside the file it is to replace, not yet in its place.
struct StagedTemp {
  std::string name;   // in the place's directory
  std::string shown;  // for messages
};

// Steps 1 to 5 of an atomic write: the temporary is created exclusively (0600), given its mode
// and owner on its descriptor, filled, synced and closed. On failure it is removed again.
Result<StagedTemp> stageTemp(const ResolvedPath& place, std::string_view data,
                             const AtomicWriteOptions& opts) {
  const int dir = place.dir.get();
  const std::string& target = place.path;
  StagedTemp out;
  out.name =
      opts.temp_path.empty() ? baseName(AtomicTempPath(place.name)) : baseName(opts.temp_path);
  out.shown = joinShown(DirName(target), out.name);
  const std::string& tmp = out.shown;
  const char* tmpName = out.name.c_str();
  // A leftover from a crashed writer may carry a looser mode; never reuse it.
  if (!opts.temp_path.empty()) ::unlinkat(dir, tmpName, 0);
  UniqueFd fd(
      injected(AtomicWriteStage::Create) != 0
          ? -1
          : ::openat(dir, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Fail(staged(Error::FromErrno(errno, "open " + tmp), AtomicWriteStage::Create));
  }
  auto fail = [&](Error e, AtomicWriteStage stage) -> Result<StagedTemp> {
    ::unlinkat(dir, tmpName, 0);
    return Fail(staged(std::move(e), stage));
  };
  const bool replacing = place.exists && S_ISREG(place.st.st_mode);
  const mode_t mode =
      opts.keep_mode && replacing ? place.st.st_mode & 07777 & opts.keep_mode_mask : opts.mode;
  if (injected(AtomicWriteStage::Chmod) != 0 || ::fchmod(fd.get(), mode) != 0) {
    return fail(Error::FromErrno(errno, "chmod " + tmp), AtomicWriteStage::Chmod);
  }
  auto chown = [&](FileOwner o) -> Status {
    while (::fchown(fd.get(), o.uid, o.gid) != 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, fmt::format("chown {} to {}:{}", target, o.uid, o.gid)));
    }
    return Ok();
  };
  if (opts.keep_owner && replacing) (void)chown({place.st.st_uid, place.st.st_gid});
  const std::optional<FileOwner> owner = opts.owner  ? opts.owner
                                         : replacing ? std::nullopt
                                                     : opts.made_owner;
  if (owner) {
    if (auto s = chown(*owner); !s) {
      if (opts.on_owner_failure) opts.on_owner_failure(s.error());
      if (opts.owner_required) return fail(s.error(), AtomicWriteStage::Chmod);
    }
  }
  if (injected(AtomicWriteStage::Write) != 0) {
    return fail(Error::FromErrno(errno, "write " + tmp), AtomicWriteStage::Write);
  }
  if (auto s = writeAll(fd.get(), data, tmp); !s) return fail(s.error(), AtomicWriteStage::Write);
  if (injected(AtomicWriteStage::Sync) != 0 || ::fsync(fd.get()) != 0) {
    return fail(Error::FromErrno(errno, "sync " + tmp), AtomicWriteStage::Sync);
  }
  if (opts.before_commit) opts.before_commit(fd.get());
  if (const int closed = ::close(fd.release());
      injected(AtomicWriteStage::Close) != 0 || closed != 0) {
    return fail(Error::FromErrno(errno, "close " + tmp), AtomicWriteStage::Close);
  }
  return out;
}

// The directory sync after a rename: its failure only puts the change's survival across a
// power loss in doubt, so it is heard, never returned.
void syncDirAfterRename(int dir, const std::string& target, const AtomicWriteOptions& opts) {
  if (injected(AtomicWriteStage::SyncDir) == 0 && ::fsync(dir) == 0) return;
  const Error e = Error::FromErrno(errno, "sync " + DirName(target));
  if (opts.on_dir_sync_failure) {
    opts.on_dir_sync_failure(e);
  } else {
    Logger().Warn(
        "file replaced, but its directory could not be synced; the change may not survive a "
        "power loss",
        {{"path", target}, {"err", e}});
  }
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  auto place = injected(AtomicWriteStage::Resolve) != 0
                   ? Result<ResolvedPath>(Fail(Error::FromErrno(errno, "open " + path)))
               : opts.follow_links ? ResolveForWrite(path, opts.make_dirs)
                                   : plainPlace(path);
  if (!place) {
    // A missing or unopenable directory fails where the temporary would have been made, as
    // it always has; a link refused is a step of its own.
    const auto stage = opts.follow_links ? AtomicWriteStage::Resolve : AtomicWriteStage::Create;
    return Fail(staged(place.error(), stage));
  }
  return WriteFileAtomicAt(*place, data, opts);
}

Status WriteFileAtomicAt(const ResolvedPath& place, std::string_view data,
                         const AtomicWriteOptions& opts) {
  auto tmp = stageTemp(place, data, opts);
  if (!tmp) return Fail(tmp.error());
  const int dir = place.dir.get();
  const std::string& target = place.path;
  const char* name = place.name.c_str();
  auto cleanup = [&] { ::unlinkat(dir, tmp->name.c_str(), 0); };
  if (opts.no_replace) {
    if (injected(AtomicWriteStage::Rename) != 0 ||
        ::linkat(dir, tmp->name.c_str(), dir, name, 0) != 0) {
      auto e = Error::FromErrno(errno, "link " + tmp->shown + " -> " + target);
      cleanup();
      return Fail(staged(e, AtomicWriteStage::Rename));
    }
    cleanup();
  } else if (injected(AtomicWriteStage::Rename) != 0 ||
             ::renameat(dir, tmp->name.c_str(), dir, name) != 0) {
    auto e = Error::FromErrno(errno, "rename " + tmp->shown + " -> " + target);
    cleanup();
    return Fail(staged(e, AtomicWriteStage::Rename));
  }
  // The new file is in place and every reader sees it: from here on the write has happened.
  // A directory that cannot be synced only puts its survival across a power loss in doubt,
  // and a caller told "failed" would act on a file it believes unchanged.
  syncDirAfterRename(dir, target, opts);
  return Ok();
}

Status WriteFilesTogether(const OpenDir& dir, const std::vector<FileInDir>& files) {
  struct Item {
    ResolvedPath place;
    StagedTemp tmp;
    std::string backup;  // the former file's second name while the new ones go in
    bool renamed = false;
  };
  std::vector<Item> items;
  items.reserve(files.size());
  const int dfd = dir.fd.get();
  // What is left of an attempt that changes nothing: temporaries not in place, and second names
  // of former files that are (again) in their place.
  auto dropLeftovers = [&] {
    for (auto& it : items) {
      if (!it.renamed && !it.tmp.name.empty()) ::unlinkat(dfd, it.tmp.name.c_str(), 0);
      if (!it.backup.empty()) ::unlinkat(dfd, it.backup.c_str(), 0);
    }
  };
  // Every new file is written whole before any takes its place: a full disk or a failed write
  // changes nothing.
  for (const auto& f : files) {
    auto place = PlaceIn(dir, f.name);
    if (!place) {
      dropLeftovers();
      return Fail(staged(place.error(), AtomicWriteStage::Create));
    }
    items.push_back({std::move(*place), {}, {}, false});
    AtomicWriteOptions opts = f.opts;
    opts.temp_path.clear();
    auto tmp = stageTemp(items.back().place, f.data, opts);
    if (!tmp) {
      dropLeftovers();
      return Fail(tmp.error());
    }
    items.back().tmp = std::move(*tmp);
  }
  // The former files keep a second name (a hard link, which takes no room) so that each can be
  // put back by a rename, which takes none either.
  for (auto& it : items) {
    if (!it.place.exists) continue;
    const std::string backup = baseName(AtomicTempPath(it.place.name));
    if (::linkat(dfd, it.place.name.c_str(), dfd, backup.c_str(), 0) != 0) {
      auto e =
          Error::FromErrno(errno, "link " + it.place.path + " -> " + joinShown(dir.path, backup));
      dropLeftovers();
      return Fail(staged(e, AtomicWriteStage::Rename));
    }
    it.backup = backup;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (injected(AtomicWriteStage::Rename) == 0 &&
        ::renameat(dfd, it.tmp.name.c_str(), dfd, it.place.name.c_str()) == 0) {
      it.renamed = true;
      continue;
    }
    auto e = Error::FromErrno(errno, "rename " + it.tmp.shown + " -> " + it.place.path);
    // Put back what went in before this one. A former file that cannot be put back keeps its
    // second name (start-up's sweep of leftovers names it) rather than being lost.
    for (size_t j = 0; j < i; ++j) {
      Item& back = items[j];
      if (back.backup.empty()) {
        ::unlinkat(dfd, back.place.name.c_str(), 0);
      } else if (::renameat(dfd, back.backup.c_str(), dfd, back.place.name.c_str()) == 0) {
        back.backup.clear();
      } else {
        e = wrap(Error::FromErrno(errno, "rename " + joinShown(dir.path, back.backup) + " -> " +
                                             back.place.path),
                 "{}; the former file could not be put back either", e.message());
        back.backup.clear();
      }
    }
    dropLeftovers();
    (void)::fsync(dfd);
    return Fail(staged(e, AtomicWriteStage::Rename));
  }
  for (auto& it : items) {
    if (!it.backup.empty()) ::unlinkat(dfd, it.backup.c_str(), 0);
  }
  if (!items.empty()) syncDirAfterRename(dfd, items.front().place.path, files.front().opts);
  return Ok();
}

Result<OpenDir> OpenDirForWrite(const std::string& path, mode_t make_mode,
                                std::optional<FileOwner> owner) {
  auto place = ResolveForWrite(path, make_mode, owner);
  if (!place) return Fail(place.error());
  OpenDir out;
  out.path = place->path;
  if (!place->exists) {
    if (::mkdirat(place->dir.get(), place->name.c_str(), make_mode) == 0) {
      out.made = true;
    } else if (errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir " + out.path));
    }
  }
  out.fd = UniqueFd(::openat(place->dir.get(), place->name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(Error("open " + out.path + ": not a directory",
                        std::make_error_code(std::errc::not_a_directory)));
    }
    return Fail(Error::FromErrno(errno, "open " + out.path));
  }
  if (::fstat(out.fd.get(), &out.st) != 0) {
    return Fail(Error::FromErrno(errno, "stat " + out.path));
  }
  if (place->exists && (out.st.st_dev != place->st.st_dev || out.st.st_ino != place->st.st_ino)) {
    return Fail(Error("open " + out.path + ": the directory was replaced while it was opened",
                      std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  // Only a directory made here is given away, on its own descriptor, with exactly its mode
  // (whatever the umask made of it).
  if (out.made) {
    if (owner) {
      while (::fchown(out.fd.get(), owner->uid, owner->gid) != 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(
            errno, fmt::format("chown {} to {}:{}", out.path, owner->uid, owner->gid)));
      }
      if (::fchmod(out.fd.get(), make_mode) != 0) {
        return Fail(Error::FromErrno(errno, "chmod " + out.path));
      }
    }
    (void)::fstat(out.fd.get(), &out.st);
  }
  return out;
}

Result<ResolvedPath> PlaceIn(const OpenDir& dir, const std::string& name) {
  ResolvedPath out;
  out.dir = UniqueFd(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (out.dir.get() < 0) return Fail(Error::FromErrno(errno, "open " + dir.path));
  out.name = name;
  out.path = joinShown(dir.path, name);
  out.exists = ::fstatat(dir.fd.get(), name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0;
  return out;
}

Result<std::string> ReadResolved(const ResolvedPath& where, size_t max_bytes) {
  if (!where.exists) return Fail(Error::FromErrno(ENOENT, "open " + where.path));
  if (!S_ISREG(where.st.st_mode)) return Fail(notRegular(where.path));
  struct stat st {};
  auto fd = openResolved(where, O_RDONLY | O_NONBLOCK, st);
  if (!fd) return Fail(fd.error());
  clearNonBlock(fd->get());
  return ReadFd(fd->get(), where.path, max_bytes);
}

Status RemoveResolved(const ResolvedPath& where) {
  if (!where.exists) return Ok();
  struct stat now {};
  if (::fstatat(where.dir.get(), where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno(errno, "stat " + where.path));
  }
  if (now.st_dev != where.st.st_dev || now.st_ino != where.st.st_ino) {
    return Fail(Error("remove " + where.path + ": the file was replaced since it was checked",
                      std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  if (::unlinkat(where.dir.get(), where.name.c_str(), S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) !=
          0 &&
      errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "remove " + where.path));
  }
  return Ok();
}

namespace {
AccountLookup& accountLookupOverride() {
  static auto* f = new AccountLookup();
  return *f;
}
}  // namespace

std::optional<std::pair<uid_t, gid_t>> LookupAccount(const char* name) {
  if (const auto& override = accountLookupOverride()) return override(name);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)) == EINTR) {
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::make_pair(found->pw_uid, found->pw_gid);
}

std::optional<FileOwner> MadeForService(const AccountLookup& lookup) {
  if (::geteuid() != 0 || !lookup) return std::nullopt;
  const auto account = lookup(kServiceAccount);
  if (!account) return std::nullopt;
  return FileOwner{0, account->second};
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
  const bool root = ::geteuid() == 0;
  for (const auto& [dir, names] : dirs) {
    // Run as root, only a directory no other user can swap: another user's link or directory
    // on the way would lead the removals into a directory of root's.
    if (root) {
      auto other = FindOtherWriter(dir);
      if (!other || *other) continue;
    }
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

void SetLinkRuleUser(std::optional<uid_t> uid) { linkRuleUser() = uid; }

void SetAccountLookup(AccountLookup lookup) { accountLookupOverride() = std::move(lookup); }

void SetNFS4ACLProbe(std::function<int(const std::string& entry)> probe) {
  nfs4Probe() = std::move(probe);
}

}  // namespace internal

}  // namespace nimbrook::base
