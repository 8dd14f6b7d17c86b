// Reading the credential store for lookups: once per change of its files, not once per router.

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Parses of at least this many bytes give their scratch memory back to the system.
constexpr size_t kTrimAfterBytes = 256 << 10;

// The entries kept: one per credential file the process reads (tests read many).
constexpr size_t kMaxCached = 4;

// Large blocks straight from the system. Freeing a large block that malloc took from the
// system raises glibc's threshold for doing so, for the whole process; from then on every
// thread's heap keeps the large blocks it frees, which costs the agent megabytes of resident
// memory per thread. The store's large buffers (a file's bytes, the packed set) therefore
// never pass through malloc.
constexpr size_t kMapFromBytes = 64 << 10;

template <class T>
struct MapAllocator {
  using value_type = T;
  MapAllocator() = default;
  template <class U>
  MapAllocator(const MapAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFromBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFromBytes) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const MapAllocator<U>&) const {
    return true;
  }
};

using Buffer = std::basic_string<char, std::char_traits<char>, MapAllocator<char>>;
template <class T>
using BigVector = std::vector<T, MapAllocator<T>>;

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

struct Paths {
  std::string plain, sealed, key;
};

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

// What the files held, as far as the store looked: each file read is its bytes, or absent.
struct Bytes {
  std::optional<std::optional<Buffer>> sealed, key, plain;  // outer: read at all
  bool operator==(const Bytes&) const = default;
};

// A parsed set packed for as long as the files stay as they are: every field's text in one
// buffer and an open-addressing index of router ids, a few allocations in all instead of
// several per entry, so the set costs little beside the heap a parse leaves behind.
class PackedSet {
 public:
  template <class Entries>
  explicit PackedSet(const Entries& entries) {
    size_t total = 0;
    for (const auto& r : entries) {
      total += r.RouterID.size() + r.Username.size() + r.Password.size() + r.SSHKeyFile.size() +
               r.APIToken.size();
    }
    chars_.reserve(total);
    ends_.reserve(entries.size() * kFields);
    for (const auto& r : entries) {
      for (const std::string* f :
           {&r.RouterID, &r.Username, &r.Password, &r.SSHKeyFile, &r.APIToken}) {
        chars_.append(f->data(), f->size());
        ends_.push_back(chars_.size());
      }
    }
    // At most half full, so a probe ends soon; the first entry of an id wins.
    size_t cap = 16;
    while (cap < entries.size() * 2) cap *= 2;
    slots_.assign(cap, 0);
    uint32_t i = 0;
    for (const auto& r : entries) {
      ++i;  // 1-based: 0 marks an empty slot
      for (size_t at = hash(r.RouterID) & (cap - 1);; at = (at + 1) & (cap - 1)) {
        if (slots_[at] == 0) {
          slots_[at] = i;
          break;
        }
        if (field(slots_[at] - 1, 0) == r.RouterID) break;
      }
    }
  }

  size_t size() const { return ends_.size() / kFields; }

  RouterCredential at(size_t i) const {
    return RouterCredential{std::string(field(i, 0)), std::string(field(i, 1)),
                            std::string(field(i, 2)), std::string(field(i, 3)),
                            std::string(field(i, 4))};
  }

  // The index of the first entry with this id.
  std::optional<size_t> find(std::string_view id) const {
    const size_t cap = slots_.size();
    for (size_t at = hash(id) & (cap - 1); slots_[at] != 0; at = (at + 1) & (cap - 1)) {
      if (field(slots_[at] - 1, 0) == id) return slots_[at] - 1;
    }
    return std::nullopt;
  }

  AuthFile unpack() const {
    AuthFile out;
    out.Routers.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.Routers.push_back(at(i));
    return out;
  }

 private:
  static constexpr size_t kFields = 5;
  static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::string_view field(size_t entry, size_t f) const {
    const size_t k = entry * kFields + f;
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(chars_).substr(begin, ends_[k] - begin);
  }

  Buffer chars_;
  BigVector<size_t> ends_;  // where each field ends in chars_, kFields per entry
  // Entry index + 1, 0 for empty; entries are far fewer than 2^32 (each takes bytes of a file
  // of at most 256 MiB).
  BigVector<uint32_t> slots_;
};

// The store's answer for one content of its files. Never changed once built, so lookups
// share it without a lock.
struct Outcome {
  std::optional<base::Error> err;
  std::optional<PackedSet> set;  // set when err is not
  bool from_plain = false;       // the plaintext warning applies
};

// One consistent read of the files.
struct Snapshot {
  Stamps stamps;
  std::shared_ptr<const Bytes> bytes;  // kept only until the snapshot is trusted
  std::shared_ptr<const Outcome> outcome;
  // Stamps, bytes and outcome may be reused: every read succeeded or found the file absent,
  // and nothing changed while the files were read.
  bool reusable = false;
  // The stamps alone vouch for the bytes (see kCoarseTimeWindow).
  bool trusted = false;
};

std::atomic<const base::Clock*> store_clock{nullptr};

std::mutex& hookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<void()>& readHook() {  // guarded by hookMu()
  static auto* hook = new std::function<void()>;
  return *hook;
}
std::atomic<uint64_t> read_count{0};
std::atomic<uint64_t> parse_count{0};

base::WallTime wallNow() {
  const base::Clock* c = store_clock.load();
  return c != nullptr ? c->Now() : base::SystemClock().Now();
}

// A read of one file: its bytes, absent, or (in io_error) a failure other than absence.
std::optional<Buffer> readOne(const std::string& path, std::optional<base::Error>& io_error) {
  Buffer out;
  auto s = base::ReadFileInto(
      path, size_t{256} << 20, [&out](size_t n) { out.reserve(n); },
      [&out](const char* p, size_t n) { out.append(p, n); });
  if (s) return out;
  if (!s.error().IsNotExist()) io_error = s.error();
  return std::nullopt;
}

std::shared_ptr<Outcome> failedOutcome(base::Error e) {
  auto out = std::make_shared<Outcome>();
  out->err = std::move(e);
  return out;
}

template <class Entries>
std::shared_ptr<Outcome> setOutcome(const Entries& entries, bool from_plain) {
  auto out = std::make_shared<Outcome>();
  out->set.emplace(entries);
  out->from_plain = from_plain;
  return out;
}

// Reads the files the way the store chooses among them and gives the answer they make. When
// prev saw the same bytes, its answer is taken without parsing again.
struct Read {
  std::shared_ptr<const Bytes> bytes;
  std::shared_ptr<const Outcome> outcome;
  bool io_failed = false;
  size_t parsed_bytes = 0;  // how much was parsed (0: the previous answer was reused)
};

// Whether the file now holds exactly want (nullopt: absent). Read in small pieces on the
// caller's stack, so the many lookups that check an unchanged file allocate nothing.
enum class Same { Yes, No, Failed };
Same sameAs(const std::string& path, const std::optional<Buffer>& want) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return want ? Same::No : Same::Yes;
    return Same::Failed;
  }
  struct stat st {};
  if (!want || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != want->size()) {
    return Same::No;  // a full read tells what it is
  }
  char buf[16384];
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Same::Failed;
    }
    if (n == 0) return at == want->size() ? Same::Yes : Same::No;
    const size_t got = static_cast<size_t>(n);
    if (got > want->size() - at || std::memcmp(buf, want->data() + at, got) != 0) return Same::No;
    at += got;
  }
}

Read readStore(const Paths& p, const Snapshot* prev) {
  ++read_count;
  Read r;
  std::optional<base::Error> io_error;
  // Only the files prev read are needed to tell whether its answer still holds: what the
  // store reads next always depends on what it has read so far.
  if (prev != nullptr && prev->reusable && prev->bytes) {
    bool same = true;
    const std::pair<const std::string*, const std::optional<std::optional<Buffer>>*> files[] = {
        {&p.sealed, &prev->bytes->sealed},
        {&p.key, &prev->bytes->key},
        {&p.plain, &prev->bytes->plain}};
    for (const auto& [path, seen] : files) {
      if (same && seen->has_value()) same = sameAs(*path, **seen) == Same::Yes;
    }
    if (same) {
      r.bytes = prev->bytes;
      r.outcome = prev->outcome;
      return r;
    }
  }

  ++parse_count;
  auto bytes = std::make_shared<Bytes>();
  r.bytes = bytes;
  auto finish = [&](std::shared_ptr<Outcome> outcome) {
    r.io_failed = io_error.has_value();
    for (const auto* f : {&bytes->sealed, &bytes->key, &bytes->plain}) {
      if (f->has_value() && f->value()) r.parsed_bytes += f->value()->size();
    }
    r.outcome = std::move(outcome);
    return r;
  };
  bytes->sealed = readOne(p.sealed, io_error);
  if (io_error) return finish(failedOutcome(*io_error));
  if (*bytes->sealed) {
    auto opened = internal::openSealed(p.sealed, **bytes->sealed, p.key, [&] {
      bytes->key = readOne(p.key, io_error);
      if (io_error) return base::Result<std::string>(base::Fail(*io_error));
      if (!*bytes->key) {
        return base::Result<std::string>(
            base::Fail(base::Error::FromErrno(ENOENT, "open " + p.key)));
      }
      return base::Result<std::string>(std::string(**bytes->key));
    });
    if (opened) return finish(setOutcome(opened->Routers, false));
    // Only a missing key file lets the store fall back; every other failure is the answer.
    if (!opened.error().IsNotExist() || io_error) return finish(failedOutcome(opened.error()));
  }

  bytes->plain = readOne(p.plain, io_error);
  if (io_error)
    return finish(failedOutcome(base::wrap(*io_error, "reading auth file {}", p.plain)));
  if (!*bytes->plain) {
    if (*bytes->sealed) {
      // Reading this as "no credentials" would hide a lost key behind empty logins.
      return finish(failedOutcome(base::Errorf(
          "encrypted auth file {} cannot be opened: its encryption key file {} is missing, and "
          "there is no plaintext auth file {} to fall back to",
          p.sealed, p.key, p.plain)));
    }
    return finish(setOutcome(std::vector<RouterCredential>{}, false));
  }
  auto entries = internal::parseAuthEntries(std::string_view(**bytes->plain));
  if (!entries) {
    return finish(failedOutcome(base::wrap(entries.error(), "parsing auth file {}", p.plain)));
  }
  return finish(setOutcome(*entries, true));
}

// The newest time stamp among the files a read looked at, in nanoseconds.
int64_t newestTouched(const Stamps& s, const Bytes& b) {
  int64_t newest = INT64_MIN;
  auto note = [&](const Stamp& st, bool read) {
    if (read && st.exists) newest = std::max({newest, st.mtime_ns, st.ctime_ns});
  };
  note(s.sealed, b.sealed.has_value());
  note(s.key, b.key.has_value());
  note(s.plain, b.plain.has_value());
  return newest;
}

// Reads until the files hold still across a whole read.
Snapshot load(const Paths& p, const Snapshot* prev) {
  Snapshot snap;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const int64_t began =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count();
    auto before = stampsOf(p);
    Read r = readStore(p, prev);
    // A large file's parse leaves megabytes free in this thread's heap; hand them back now
    // rather than keep them for the life of the process.
    if (r.parsed_bytes >= kTrimAfterBytes) ::malloc_trim(0);
    {
      std::lock_guard lk(hookMu());
      if (readHook()) readHook()();
    }
    auto after = stampsOf(p);
    snap = Snapshot{};
    snap.bytes = std::move(r.bytes);
    snap.outcome = std::move(r.outcome);
    if (!before || !after || r.io_failed) return snap;  // the answer as read, not kept
    if (*before != *after) continue;
    snap.stamps = *after;
    snap.reusable = true;
    const int64_t window = std::chrono::nanoseconds(kCoarseTimeWindow).count();
    const int64_t newest = newestTouched(snap.stamps, *snap.bytes);
    snap.trusted = newest == INT64_MIN || newest <= began - window;
    // Once the stamps vouch for the files, the bytes are no longer needed to tell a change.
    if (snap.trusted) snap.bytes.reset();
    return snap;
  }
  return snap;
}

// One credential file's cached read. Loads are one at a time per file, so a round's many
// lookups after a change wait for one parse instead of each making its own.
struct Slot {
  Paths paths;
  std::mutex load_mu;  // held while loading
  std::mutex mu;
  std::shared_ptr<const Snapshot> snap;  // guarded by mu
};

class Cache {
 public:
  std::shared_ptr<Slot> slot(const std::string& path, const std::string& key_path) {
    std::lock_guard lk(mu_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if ((*it)->paths.plain == path && (*it)->paths.key == key_path) {
        slots_.splice(slots_.begin(), slots_, it);
        return slots_.front();
      }
    }
    auto s = std::make_shared<Slot>();
    s->paths = Paths{path, EncryptedPath(path), key_path};
    slots_.push_front(s);
    if (slots_.size() > kMaxCached) slots_.pop_back();
    return s;
  }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Slot>> slots_;  // guarded by mu_; most recently used first
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

std::shared_ptr<const Snapshot> current(Slot& slot, const std::optional<Stamps>& now) {
  std::lock_guard lk(slot.mu);
  if (!now || !slot.snap || !slot.snap->trusted || slot.snap->stamps != *now) return nullptr;
  return slot.snap;
}

// The store's answer for the files as they are now.
std::shared_ptr<const Outcome> storeOutcome(const std::string& path, const std::string& key_path) {
  auto slot = cache().slot(path, key_path);
  if (auto snap = current(*slot, stampsOf(slot->paths))) return snap->outcome;
  std::lock_guard loading(slot->load_mu);
  // Another lookup may have loaded meanwhile.
  if (auto snap = current(*slot, stampsOf(slot->paths))) return snap->outcome;
  std::shared_ptr<const Snapshot> prev;
  {
    std::lock_guard lk(slot->mu);
    prev = slot->snap;
  }
  auto snap = std::make_shared<const Snapshot>(load(slot->paths, prev.get()));
  if (snap->reusable) {
    std::lock_guard lk(slot->mu);
    slot->snap = snap;
  }
  return snap->outcome;
}

void warnIfPlain(const Outcome& o, const std::string& path, const WarnFunc& warn) {
  if (!warn || !o.from_plain || !o.set || o.set->size() == 0) return;
  warn(kPlaintextWarning, {base::Attr("path", path),
                           base::Attr("router_credentials", static_cast<int64_t>(o.set->size()))});
}

}  // namespace

base::Result<AuthFile> LoadPreferEncrypted(const std::string& path, const std::string& key_path,
                                           const WarnFunc& warn) {
  auto o = storeOutcome(path, key_path);
  if (o->err) return base::Fail(*o->err);
  warnIfPlain(*o, path, warn);
  return o->set->unpack();
}

base::Result<std::optional<RouterCredential>> LookupCredential(const std::string& path,
                                                               const std::string& key_path,
                                                               std::string_view router_id,
                                                               const WarnFunc& warn) {
  auto o = storeOutcome(path, key_path);
  if (o->err) return base::Fail(*o->err);
  warnIfPlain(*o, path, warn);
  auto i = o->set->find(router_id);
  if (!i) return std::optional<RouterCredential>();
  return std::optional<RouterCredential>(o->set->at(*i));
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
