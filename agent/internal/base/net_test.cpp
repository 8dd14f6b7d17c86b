/*
 * Tests ResolveTCP, ConnectTCP and WaitFD using a fake resolver, a fake clock, loopback sockets
 * and a socketpair. FakeResolver counts calls in a shared State, so a test can wait until
 * background lookups have started or returned. The name "stuck.test" blocks on a shared future
 * until the test releases it. Tests that leave lookups blocked release them and then spin until
 * returned reaches their count, so no pool thread is still inside a lookup when the test ends.
 * FakeClock lets a deadline pass without real time passing.
 */
#include "internal/base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/faults.h"
#include "testing/testutil/loopback.h"

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

// Any family other than AF_INET is read as IPv6.
int portOf(const addrinfo* ai) {
  if (ai->ai_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port);
}

// Stands in for the system resolver: names ending in ".test" resolve to 127.0.0.1, "stuck.test"
// blocks until released, anything else is unknown. Every call is recorded.
struct FakeResolver {
  // Shared by the resolver and every lookup closure. The counters are atomic because pool threads
  // increment them while the test reads them. calls counts every lookup, nameCalls only the
  // non-literal passes, and returned counts lookups that finished.
  struct State {
    std::atomic<int> calls{0}, nameCalls{0}, returned{0};
    std::promise<void> release;
    // A shared_future, so several blocked lookups can wait on the same single release.
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  AddrLookup lookup() {
    // The closure holds the State by shared_ptr, so a pool thread can still count after the
    // FakeResolver itself is gone.
    return [st = st](const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
      ++st->calls;
      std::string h = host;
      int rc;
      // The literal pass goes to the real getaddrinfo; with AI_NUMERICHOST set it makes no query.
      if (hints->ai_flags & AI_NUMERICHOST) {
        rc = ::getaddrinfo(host, service, hints, res);
      } else {
        ++st->nameCalls;
        if (h == "stuck.test") st->released.wait();
        rc = h.ends_with(".test") ? ::getaddrinfo("127.0.0.1", service, hints, res) : EAI_NONAME;
      }
      ++st->returned;
      return rc;
    };
  }
};

// Literal hosts need no name lookup; names, including an empty host, each take exactly one trip to
// the resolver thread.
TEST(ResolveTCPTest, LiteralsNamesAndFailures) {
  struct Case {
    std::string host;
    int family;       // 0: fails
    int nameLookups;  // lookups that went to the resolver thread
    std::string err;
  } cases[] = {
      {"127.0.0.1", AF_INET, 0, ""},
      {"::1", AF_INET6, 0, ""},
      {"router.test", AF_INET, 1, ""},
      {"nowhere.invalid", 0, 1, "could not resolve nowhere.invalid: Name or service not known"},
      {"", 0, 1, "could not resolve : Name or service not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    FakeResolver r;
    auto res = ResolveTCP(Context::Background(), c.host, "830", SystemClock(),
                          SystemClock().Monotonic() + 5s, r.lookup());
    EXPECT_EQ(r.st->nameCalls, c.nameLookups);
    if (c.family == 0) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ((*res)->ai_family, c.family);
    EXPECT_EQ((*res)->ai_socktype, SOCK_STREAM);
    // The numeric service "830" comes back as the address's port.
    EXPECT_EQ(portOf(res->get()), 830);
  }
}

// A resolver that never answers holds neither a cancelled caller nor one whose deadline passed;
// its late answer is dropped when it comes.
TEST(ResolveTCPTest, AStuckLookupEndsWithTheContextOrTheDeadline) {
  // Two lookups of "stuck.test" run at once: one ends by cancellation, the other by a 10s deadline
  // on the fake clock.
  FakeResolver r;
  FakeClock clock;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    return ResolveTCP(ctx, "stuck.test", "22", clock, clock.Monotonic() + 1h, r.lookup());
  });
  auto timedOut = std::async(std::launch::async, [&] {
    return ResolveTCP(Context::Background(), "stuck.test", "22", clock, clock.Monotonic() + 10s,
                      r.lookup());
  });
  while (r.st->nameCalls < 2) std::this_thread::sleep_for(1ms);
  // After 100ms of real time nothing has ended, since the context is live and the fake clock has
  // not moved.
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);

  cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsCanceled(c.error())) << c.error().message();

  EXPECT_EQ(timedOut.wait_for(100ms), std::future_status::timeout);
  // Advancing the fake clock past the deadline ends the wait within one slice. The message says
  // "10s" because the time waited is measured on that clock.
  clock.Advance(10s);
  auto t = timedOut.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "could not resolve stuck.test: no answer from the resolver within 10s");
  EXPECT_TRUE(IsNotResolved(t.error()));
  // The timed_out code makes a silent resolver count as a deadline exceeded as well as a name
  // failure.
  EXPECT_TRUE(IsDeadlineExceeded(t.error()));

  // Released only after both callers have returned; the late answers are then dropped with no one
  // waiting for them.
  r.st->release.set_value();
  while (r.st->returned < 2) std::this_thread::sleep_for(1ms);

  // An ended context is answered before any lookup.
  auto res = ResolveTCP(ctx, "127.0.0.1", "22", clock, clock.Monotonic() + 1s, r.lookup());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsCanceled(res.error()));
  // Four calls: a literal pass and a name pass for each blocked lookup. The cancelled context
  // added none.
  EXPECT_EQ(r.st->calls, 4);
}

// How a failed lookup reads: the resolver's own failures are the name's, marked so that no
// router is blamed for them; a shortage of this host keeps its system code, so it is told as
// the host's; a caller's deadline ends the wait a moment early, as the name's failure.
TEST(ResolveTCPTest, FailuresSayTheNameAndWhoseFaultItWas) {
  // Each case gives the failure code and errno the resolver returns, the expected text, and
  // whether the failure counts against the host.
  struct Case {
    const char* name;
    int rc, sysErrno;
    std::string wantMsg;
    bool hostFault;
  } cases[] = {
      {"descriptors", EAI_SYSTEM, EMFILE, "could not resolve r.example: Too many open files", true},
      {"memory", EAI_MEMORY, 0, "could not resolve r.example: Memory allocation failure", true},
      {"resolver busy", EAI_AGAIN, 0,
       "could not resolve r.example: Temporary failure in name resolution", false},
      {"unknown name", EAI_NONAME, 0, "could not resolve r.example: Name or service not known",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refuses the literal pass so each case reaches the pool thread. errno is set there, on the
    // thread where ResolveTCP reads it.
    auto lookup = [&](const char*, const char*, const addrinfo* hints, addrinfo**) {
      if (hints->ai_flags & AI_NUMERICHOST) return EAI_NONAME;
      errno = c.sysErrno;
      return c.rc;
    };
    auto res = ResolveTCP(Context::Background(), "r.example", "22", SystemClock(),
                          SystemClock().Monotonic() + 5s, lookup);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.wantMsg);
    EXPECT_TRUE(IsNotResolved(res.error()));
    EXPECT_EQ(IsHostFault(res.error()), c.hostFault);
    // Wrapping the error once more still leaves its NotResolved cause findable, with the original
    // text.
    ASSERT_NE(NotResolvedCause(base::wrap(res.error(), "tcp connect r.example:22")), nullptr);
    EXPECT_EQ(NotResolvedCause(base::wrap(res.error(), "tcp connect r.example:22"))->message(),
              c.wantMsg);
  }

  // A 500ms context against a 1h deadline: the 50ms margin ends the wait near 450ms, before the
  // context itself ends, so the failure is still the name's.
  FakeResolver r;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  auto res = ResolveTCP(ctx, "stuck.test", "22", SystemClock(), SystemClock().Monotonic() + 1h,
                        r.lookup());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsNotResolved(res.error()));
  EXPECT_TRUE(res.error().message().starts_with("could not resolve stuck.test: "))
      << res.error().message();
  // Releases the blocked lookup and waits for it to return before the State goes away.
  cancel();
  r.st->release.set_value();
  while (r.st->returned < 1) std::this_thread::sleep_for(1ms);
}

// Covers a port with a listener, a port that refuses, and a context cancelled before the call,
// which fails inside ResolveTCP before any lookup.
TEST(ConnectTCPTest, ListeningRefusingAndCancelled) {
  // A listening loopback port.
  int port = 0;
  int lfd = testutil::internal::bindEphemeral(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  testutil::ClosedLoopbackPort closed;
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  // Cancelled up front, so the "cancelled" case ends with the context's error and never connects.
  cancel();

  struct Case {
    std::string name;
    Context ctx;
    int port;
    std::string err;  // empty: connected
  } cases[] = {
      {"listening", Context::Background(), port, ""},
      {"refusing", Context::Background(), closed.port(), "Connection refused"},
      {"cancelled", ended, port, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = ConnectTCP(c.ctx, "127.0.0.1", std::to_string(c.port), SystemClock(),
                         SystemClock().Monotonic() + 5s);
    if (!c.err.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    // A descriptor that connects must come back non-blocking and close-on-exec.
    EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    ::close(*fd);
  }
  ::close(lfd);
}

// A descriptor that never becomes ready: the wait ends at the deadline on the injected clock,
// or with the context.
TEST(WaitFDTest, EndsAtTheDeadlineOrWithTheContext) {
  // Nothing has been written to sv[1], so sv[0] never becomes readable during the first two waits.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FakeClock clock;
  auto timedOut = std::async(std::launch::async, [&] {
    return WaitFD(Context::Background(), sv[0], POLLIN, clock, clock.Monotonic() + 10s);
  });
  // Real time passes while the fake clock stands still, so the wait must still be going.
  EXPECT_EQ(timedOut.wait_for(100ms), std::future_status::timeout);
  clock.Advance(10s);
  auto t = timedOut.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "i/o timeout");
  EXPECT_TRUE(IsDeadlineExceeded(t.error()));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] {
    return WaitFD(ctx, sv[0], POLLIN, clock, clock.Monotonic() + 1h);
  });
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  cancel();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsCanceled(c.error()));

  // A single written byte makes sv[0] readable, so the third wait returns Ok on its first poll.
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_TRUE(WaitFD(Context::Background(), sv[0], POLLIN, clock, clock.Monotonic() + 1s));
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace nimbrook::base
