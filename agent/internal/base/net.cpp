/*
 * Resolves a host and a numeric port to stream-socket addresses and connects to them, with every
 * wait bounded both by a deadline on an injectable clock and by a context. ResolveTCP first asks
 * the lookup for a literal address on the calling thread. Only when that answers EAI_NONAME does
 * it hand a name lookup to the shared thread pool and wait on a condition variable in short
 * slices, rechecking the context and both deadlines on each pass. The pool task and the waiter
 * share a heap Lookup through shared_ptr, so a waiter that gives up leaves the task to fill it in
 * and free the answer later. ConnectTCP resolves first, then tries each address in turn with a
 * non-blocking connect whose completion WaitFD waits for.
 */
#include "internal/base/net.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/faults.h"
#include "internal/base/text.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::base {

namespace {

// The wait is cut into slices so that a deadline on an injected clock, which may move without
// real time passing, and a cancelled context are both seen promptly.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Carries std::errc::timed_out, so the tests see WaitFD's timeout as a deadline exceeded through
// that code.
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

// The deleter frees the whole ai_next chain once the last copy of the pointer goes; the const_cast
// is needed only because the pointer type holds const addrinfo.
AddrInfoPtr own(addrinfo* res) {
  return AddrInfoPtr(res, [](const addrinfo* p) { ::freeaddrinfo(const_cast<addrinfo*>(p)); });
}

std::mutex lookupMu;
std::shared_ptr<const AddrLookup> testLookup;  // guarded by lookupMu

// Returns a shared_ptr copy taken under the lock, so a lookup already running keeps its function
// alive even if a test swaps the override meanwhile. The system lookup is a function-local static,
// built once.
std::shared_ptr<const AddrLookup> defaultLookup() {
  std::lock_guard g(lookupMu);
  if (testLookup) return testLookup;
  static const auto system = std::make_shared<const AddrLookup>(::getaddrinfo);
  return system;
}

// The tests show the resulting text as "could not resolve <host>: <why>", with the NotResolved
// payload that lets callers find this cause under later wraps.
Error notResolved(const std::string& host, const Error& why) {
  Error e = wrap(why, "could not resolve {}", host);
  e.WithPayload(NotResolved{});
  return e;
}

// The resolver's failure code as an error; sysErrno is errno as getaddrinfo left it. Only a
// shortage of the host gets a system code: a temporary failure of the resolver (EAI_AGAIN) is
// no EAGAIN of this host.
Error gaiError(int rc, int sysErrno) {
  if (rc == EAI_SYSTEM && sysErrno != 0) {
    return Error(std::generic_category().message(sysErrno),
                 std::error_code(sysErrno, std::generic_category()));
  }
  if (rc == EAI_MEMORY) {
    return Error(::gai_strerror(rc), std::make_error_code(std::errc::not_enough_memory));
  }
  // Every other code carries only the resolver's text and no error code; the tests show these
  // cases are not counted as host faults.
  return Error(::gai_strerror(rc));
}

// How long before the caller's deadline the wait for the resolver gives up: a tenth of the
// time left, at most a second.
Duration resolveMargin(const Context& ctx) {
  // Worked numbers: 30s left gives a 3s margin, 5s left gives 500ms, and 20s or more is capped at
  // 1s. A context with no deadline gives zero.
  auto left = ctx.Remaining();
  if (!left) return Duration::zero();
  return std::clamp<Duration>(*left / 10, Duration::zero(), std::chrono::seconds(1));
}

}  // namespace

void SetDefaultLookupForTest(AddrLookup lookup) {
  std::lock_guard g(lookupMu);
  testLookup = lookup ? std::make_shared<const AddrLookup>(std::move(lookup)) : nullptr;
}

Result<AddrInfoPtr> ResolveTCP(const Context& ctx, const std::string& host, const std::string& port,
                               Clock& clock, MonoTime deadline, const AddrLookup& given) {
  // Checked before any lookup, so an ended context never reaches the resolver, not even for a
  // literal.
  if (auto e = ctx.Err()) return Fail(*e);
  const AddrLookup lookup = given ? given : *defaultLookup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first pass accepts only literal addresses, which are answered without any query.
  // EAI_NONAME here just means the host is not a literal.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // Cleared so that the errno read for an EAI_SYSTEM failure belongs to this call.
  errno = 0;
  int rc = lookup(host.c_str(), port.c_str(), &hints, &res);
  if (rc == 0) return own(res);
  // Any failure other than "not a literal" is final; no name lookup follows.
  if (rc != EAI_NONAME) return Fail(notResolved(host, gaiError(rc, errno)));

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int rc = 0;         // guarded by mu
    int sysErrno = 0;   // guarded by mu
    AddrInfoPtr res;    // guarded by mu
  };
  // Held through shared_ptr and captured by the task, so the state outlives this call when the
  // waiter returns before the answer arrives.
  auto l = std::make_shared<Lookup>();
  // The second pass drops AI_NUMERICHOST, so names are looked up as well.
  hints.ai_flags = AI_NUMERICSERV;
  const auto start = clock.Monotonic();
  const Duration margin = resolveMargin(ctx);
  // Captures copies of host, port, hints and lookup, because a late answer may arrive after this
  // call and its arguments are gone. errno is read right after the lookup and before locking,
  // since it is per-thread and only valid on the pool thread.
  auto started = ThreadPool::Shared().Go([l, host, port, hints, lookup] {
    addrinfo* res = nullptr;
    errno = 0;
    int rc = lookup(host.c_str(), port.c_str(), &hints, &res);
    const int sysErrno = errno;
    std::lock_guard g(l->mu);
    l->rc = rc;
    l->sysErrno = sysErrno;
    // The answer is owned at once, so one that nobody reads any more is freed when the task drops
    // the last reference to the Lookup.
    if (rc == 0) l->res = own(res);
    l->done = true;
    l->cv.notify_all();
  });
  // The pool refused the task; that is reported as the name's failure too.
  if (!started) return Fail(notResolved(host, started.error()));
  std::unique_lock g(l->mu);
  while (!l->done) {
    // A cancelled context is returned unchanged. Any other end of the context, such as its
    // deadline, is wrapped as the name's failure.
    if (auto e = ctx.Err()) {
      if (IsCanceled(*e)) return Fail(*e);
      return Fail(notResolved(host, *e));
    }
    auto left = deadline - clock.Monotonic();
    const auto callerLeft = ctx.Remaining();
    // Example: a context with 500ms left gets a 50ms margin, so the wait gives up when 50ms
    // remain, after about 450ms. The message reports the time waited on clock rounded to
    // milliseconds, for example "10s" when a fake clock is advanced by 10s.
    if (left <= Duration::zero() || (callerLeft && *callerLeft <= margin)) {
      const auto waited = std::chrono::round<std::chrono::milliseconds>(clock.Monotonic() - start);
      return Fail(notResolved(
          host, Error(fmt::format("no answer from the resolver within {}", FormatDuration(waited)),
                      std::make_error_code(std::errc::timed_out))));
    }
    // Shortens the wait so that it wakes by the margin point rather than at the context's own
    // deadline.
    if (callerLeft) left = std::min<Duration>(left, *callerLeft - margin);
    // Real time waited is at most kSlice, so an injected clock is re-read at least that often. A
    // spurious or notified wakeup simply goes around the loop again.
    l->cv.wait_for(g, std::min<Duration>(left, kSlice));
  }
  // Reached with the lock still held, so rc, sysErrno and res are read consistently with the
  // task's writes.
  if (l->rc != 0) return Fail(notResolved(host, gaiError(l->rc, l->sysErrno)));
  return l->res;
}

// Each pass rechecks the context, then polls for at most one slice. The remaining time is
// truncated to milliseconds, so a sub-millisecond remainder already counts as the deadline. EINTR
// is retried and an empty poll goes to the next slice. Any event reported on fd returns Ok, errors
// and hang-ups included, leaving the caller to learn the outcome from the descriptor.
Status WaitFD(const Context& ctx, int fd, short events, Clock& clock, MonoTime deadline) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
    if (left.count() <= 0) return Fail(timeoutError());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kSlice.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Error::FromErrno(errno, "poll"));
    if (rc > 0) return Ok();
  }
}

Result<int> ConnectTCP(const Context& ctx, const std::string& host, const std::string& port,
                       Clock& clock, MonoTime deadline) {
  // The lookup spends the same deadline as the connects that follow it.
  auto res = ResolveTCP(ctx, host, port, clock, deadline);
  if (!res) return Fail(res.error());
  // Holds the failure of the latest address tried; that is what is returned when no address
  // connects.
  Error last("no addresses");
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "socket");
      continue;
    }
    // A non-blocking connect normally answers EINPROGRESS; a loopback connect may succeed at once
    // with 0.
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      if (auto w = WaitFD(ctx, fd, POLLOUT, clock, deadline); !w) {
        ::close(fd);
        last = w.error();
        // When the context or the deadline has ended, no later address could do better, so the
        // loop stops. After any other wait failure, the next address is tried.
        if (ctx.Done() || clock.Monotonic() >= deadline) break;
        continue;
      }
      // SO_ERROR holds the outcome of the pending connect once the socket is writable.
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) return fd;
    // Only the system text is kept, for example "Connection refused", as the tests expect.
    last =
        Error(std::generic_category().message(err), std::error_code(err, std::generic_category()));
    ::close(fd);
  }
  return Fail(last);
}

}  // namespace nimbrook::base
