// The credential store as lookups read it: a cache of the parsed files, kept while the files
// stay as they are, so a collection round costs a few stat calls per router and one parse per
// change of the files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/auth/auth.h"
#include "internal/base/files.h"

namespace nimbrook::auth {

namespace {

constexpr const char* kPlaintextWarning =
    "auth.yaml is plaintext — run `nimbrook-agent --encrypt-auth` to seal it "
    "(brambleshore/nimbrook#546)";

// A file's time stamps come from a coarse clock (a kernel tick; seconds on some file systems),
// so a second change within that tick can leave identity, size and times all as they were. A
// read is trusted for later lookups only when every file it read was last changed at least
// this long before the read began; until then each lookup reads the files again and compares
// the bytes.
constexpr std::chrono::seconds kCoarseTimeWindow{2};

// A changing file is read again this many times at most; after that the last read is used
// once and not kept.
constexpr int kReadAttempts = 4;

// The files cached: one credential file per process (tests read many).
constexpr size_t kMaxCachedFiles = 4;

// The credentials one content of the files holds. Never changed once made, so lookups share
// it without a lock.
struct Credentials {
  base::Result<AuthFile> set;  // or the store's error for these files
  // The first entry of each router id; keys and values point into set, which never changes.
  std::unordered_map<std::string_view, const RouterCredential*> by_id;
  bool from_plaintext = false;  // the plaintext warning applies

  Credentials(base::Result<AuthFile> s, bool plaintext)
      : set(std::move(s)), from_plaintext(plaintext) {
    if (!set) return;
    by_id.reserve(set->Routers.size());
    for (const RouterCredential& r : set->Routers) by_id.try_emplace(r.RouterID, &r);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
};

std::shared_ptr<const Credentials> failed(base::Error e) {
  return std::make_shared<const Credentials>(base::Fail(std::move(e)), false);
}

struct Paths {
  std::string plain, sealed, key;
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// One file as stat sees it; absence is a state of its own.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Empty when the file cannot be looked at (anything but its absence): such a store is read
// without the cache, so the read reports the trouble.
std::optional<Stamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Stamp{};
    return std::nullopt;
  }
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

struct Stamps {
  Stamp sealed, key, plain;
  bool operator==(const Stamps&) const = default;
};

std::optional<Stamps> stampsOf(const Paths& p) {
  auto s = stampOf(p.sealed);
  auto k = stampOf(p.key);
  auto f = stampOf(p.plain);
  if (!s || !k || !f) return std::nullopt;
  return Stamps{*s, *k, *f};
}

// One of the files as a read found it. Which files a read looks at depends on what it found
// in the ones before, so only those it looked at tell whether its answer still holds.
struct FileSeen {
  bool looked = false;
  std::optional<std::string> bytes;  // none: the file was absent
};

struct Seen {
  FileSeen sealed, key, plain;
};

// One consistent read of the files and the credentials it gave.
struct Snapshot {
  Stamps stamps;
  std::shared_ptr<const Seen> seen;  // kept only until the stamps alone vouch for the files
  std::shared_ptr<const Credentials> creds;
  // Every read succeeded or found its file absent, and nothing changed while the files were
  // read: the stamps and the answer may be kept.
  bool reusable = false;
  // The stamps alone vouch for the bytes (see kCoarseTimeWindow).
  bool trusted = false;
};

std::atomic<const base::Clock*> store_clock{nullptr};
std::atomic<uint64_t> read_count{0};
std::atomic<uint64_t> parse_count{0};

std::mutex& hookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<void()>& readHook() {  // guarded by hookMu()
  static auto* hook = new std::function<void()>;
  return *hook;
}

int64_t nowNanos() {
  const base::Clock* c = store_clock.load();
  const base::WallTime now = c != nullptr ? c->Now() : base::SystemClock().Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Reads one of the files into f. A failure other than the file's absence is returned; what an
// absent file means depends on which file it is.
base::Status readInto(const std::string& path, FileSeen& f) {
  f.looked = true;
  auto bytes = base::ReadFile(path);
  if (bytes) {
    f.bytes = std::move(*bytes);
    return base::Ok();
  }
  if (bytes.error().IsNotExist()) return base::Ok();
  return base::Fail(bytes.error());
}

// Reads and parses the files the way the store chooses among them: the sealed copy when it
// opens, the plaintext file when there is no usable sealed copy. io_failed: a file could not
// be read for a reason other than its absence (such an answer is not kept).
std::shared_ptr<const Credentials> readCredentials(const Paths& p, Seen& seen, bool& io_failed) {
  ++parse_count;
  if (auto s = readInto(p.sealed, seen.sealed); !s) {
    io_failed = true;
    return failed(s.error());
  }
  if (seen.sealed.bytes) {
    auto opened = internal::openSealed(p.sealed, *seen.sealed.bytes, p.key, [&] {
      if (auto s = readInto(p.key, seen.key); !s) {
        io_failed = true;
        return base::Result<std::string>(base::Fail(s.error()));
      }
      if (!seen.key.bytes) {
        return base::Result<std::string>(
            base::Fail(base::Error::FromErrno(ENOENT, "open " + p.key)));
      }
      return base::Result<std::string>(*seen.key.bytes);
    });
    if (opened) return std::make_shared<const Credentials>(std::move(opened), false);
    // Only a missing key file lets the store fall back; every other failure is the answer.
    if (!opened.error().IsNotExist() || io_failed) return failed(opened.error());
  }

  if (auto s = readInto(p.plain, seen.plain); !s) {
    io_failed = true;
    return failed(base::wrap(s.error(), "reading auth file {}", p.plain));
  }
  if (!seen.plain.bytes) {
    if (seen.sealed.bytes) {
      // Reading this as "no credentials" would hide a lost key behind empty logins.
      return failed(base::Errorf(
          "encrypted auth file {} cannot be opened: its encryption key file {} is missing, and "
          "there is no plaintext auth file {} to fall back to",
          p.sealed, p.key, p.plain));
    }
    return std::make_shared<const Credentials>(AuthFile{}, false);
  }
  auto set = internal::parseAuthFile(*seen.plain.bytes);
  if (!set) return failed(base::wrap(set.error(), "parsing auth file {}", p.plain));
  return std::make_shared<const Credentials>(std::move(set), true);
}

// Whether the file still holds exactly these bytes (none: it is still absent). Read in pieces
// on the stack: until the files settle every lookup checks them, and checking an unchanged
// file allocates nothing.
bool stillHolds(const std::string& path, const std::optional<std::string>& want) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT && !want;
  struct stat st {};
  if (!want || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != want->size()) {
    return false;
  }
  char buf[16384];
  size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == want->size();
    const size_t got = static_cast<size_t>(n);
    if (got > want->size() - at || std::memcmp(buf, want->data() + at, got) != 0) return false;
    at += got;
  }
}

bool stillHolds(const Paths& p, const Seen& seen) {
  for (const auto& [path, f] : {std::pair{&p.sealed, &seen.sealed}, std::pair{&p.key, &seen.key},
                                std::pair{&p.plain, &seen.plain}}) {
    if (f->looked && !stillHolds(*path, f->bytes)) return false;
  }
  return true;
}

// The newest time stamp among the files a read looked at, in nanoseconds.
int64_t newestLooked(const Stamps& s, const Seen& seen) {
  int64_t newest = INT64_MIN;
  for (const auto& [st, f] : {std::pair{&s.sealed, &seen.sealed}, std::pair{&s.key, &seen.key},
                              std::pair{&s.plain, &seen.plain}}) {
    if (f->looked && st->exists) newest = std::max({newest, st->mtime_ns, st->ctime_ns});
  }
  return newest;
}

// Reads the files until they hold still across a whole read. When prev's bytes are what the
// files still hold, its credentials are taken without parsing again.
Snapshot load(const Paths& p, const Snapshot* prev) {
  Snapshot snap;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const int64_t began = nowNanos();
    const auto before = stampsOf(p);
    ++read_count;
    snap = Snapshot{};
    bool io_failed = false;
    if (prev != nullptr && prev->seen && stillHolds(p, *prev->seen)) {
      snap.seen = prev->seen;
      snap.creds = prev->creds;
    } else {
      auto seen = std::make_shared<Seen>();
      snap.creds = readCredentials(p, *seen, io_failed);
      snap.seen = std::move(seen);
    }
    {
      std::lock_guard lk(hookMu());
      if (readHook()) readHook()();
    }
    const auto after = stampsOf(p);
    if (!before || !after || io_failed) return snap;  // the answer as read, not kept
    if (*before != *after) continue;
    snap.stamps = *after;
    snap.reusable = true;
    const int64_t newest = newestLooked(snap.stamps, *snap.seen);
    snap.trusted = newest == INT64_MIN ||
                   newest <= began - std::chrono::nanoseconds(kCoarseTimeWindow).count();
    // Once the stamps vouch for the files, the bytes are no longer needed to tell a change.
    if (snap.trusted) snap.seen.reset();
    return snap;
  }
  return snap;
}

// One credential file's cached read. Loads are one at a time per file, so a round's many
// lookups after a change wait for one parse instead of each making its own.
struct CachedFile {
  Paths paths;
  std::mutex loading;  // held while loading
  std::mutex mu;
  std::shared_ptr<const Snapshot> snap;  // guarded by mu

  // The kept snapshot when the files still have its stamps and the stamps vouch for them.
  std::shared_ptr<const Snapshot> current() {
    const auto now = stampsOf(paths);
    std::lock_guard lk(mu);
    if (!now || !snap || !snap->trusted || snap->stamps != *now) return nullptr;
    return snap;
  }
};

std::shared_ptr<CachedFile> cachedFile(const std::string& path, const std::string& key_path) {
  static auto* mu = new std::mutex;
  static auto* files = new std::list<std::shared_ptr<CachedFile>>;  // most recently used first
  std::lock_guard lk(*mu);
  auto it = std::find_if(files->begin(), files->end(), [&](const auto& f) {
    return f->paths.plain == path && f->paths.key == key_path;
  });
  if (it == files->end()) {
    auto f = std::make_shared<CachedFile>();
    f->paths = Paths{path, EncryptedPath(path), key_path};
    it = files->insert(files->begin(), std::move(f));
    if (files->size() > kMaxCachedFiles) files->pop_back();
  }
  files->splice(files->begin(), *files, it);
  return files->front();
}

// The credentials the files hold now.
std::shared_ptr<const Credentials> credentialsFor(const std::string& path,
                                                  const std::string& key_path) {
  auto file = cachedFile(path, key_path);
  if (auto snap = file->current()) return snap->creds;
  std::lock_guard loading(file->loading);
  // Another lookup may have loaded meanwhile.
  if (auto snap = file->current()) return snap->creds;
  std::shared_ptr<const Snapshot> prev;
  {
    std::lock_guard lk(file->mu);
    prev = file->snap;
  }
  auto snap = std::make_shared<const Snapshot>(load(file->paths, prev.get()));
  if (snap->reusable) {
    std::lock_guard lk(file->mu);
    file->snap = snap;
  }
  return snap->creds;
}

void warnIfPlaintext(const Credentials& c, const std::string& path, const WarnFunc& warn) {
  if (!warn || !c.from_plaintext || c.set->Routers.empty()) return;
  warn(kPlaintextWarning,
       {base::Attr("path", path),
        base::Attr("router_credentials", static_cast<int64_t>(c.set->Routers.size()))});
}

}  // namespace

base::Result<AuthFile> LoadPreferEncrypted(const std::string& path, const std::string& key_path,
                                           const WarnFunc& warn) {
  auto creds = credentialsFor(path, key_path);
  if (!creds->set) return base::Fail(creds->set.error());
  warnIfPlaintext(*creds, path, warn);
  return *creds->set;
}

base::Result<std::optional<RouterCredential>> LookupCredential(const std::string& path,
                                                               const std::string& key_path,
                                                               std::string_view router_id,
                                                               const WarnFunc& warn) {
  auto creds = credentialsFor(path, key_path);
  if (!creds->set) return base::Fail(creds->set.error());
  warnIfPlaintext(*creds, path, warn);
  auto it = creds->by_id.find(router_id);
  if (it == creds->by_id.end()) return std::optional<RouterCredential>();
  return std::optional<RouterCredential>(*it->second);
}

namespace internal {

void SetStoreClock(const base::Clock* clock) { store_clock.store(clock); }

void SetStoreReadHook(std::function<void()> hook) {
  std::lock_guard lk(hookMu());
  readHook() = std::move(hook);
}

StoreCounts StoreCountsForTest() { return StoreCounts{read_count.load(), parse_count.load()}; }

}  // namespace internal

}  // namespace nimbrook::auth
