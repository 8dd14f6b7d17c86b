#include "internal/base/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/thread_pool.h"

namespace nimbrook::base {

namespace {

// The wait is cut into slices so that a deadline on an injected clock, which may move without
// real time passing, and a cancelled context are both seen promptly.
constexpr auto kSlice = std::chrono::milliseconds(50);

AddrInfoPtr own(addrinfo* res) {
  return AddrInfoPtr(res, [](const addrinfo* p) { ::freeaddrinfo(const_cast<addrinfo*>(p)); });
}

}  // namespace

Result<AddrInfoPtr> ResolveTCP(const Context& ctx, const std::string& host,
                               const std::string& port, Clock& clock, MonoTime deadline,
                               const AddrLookup& lookup) {
  if (auto e = ctx.Err()) return Fail(*e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = lookup(host.c_str(), port.c_str(), &hints, &res);
  if (rc == 0) return own(res);
  if (rc != EAI_NONAME) return Failf("lookup {}: {}", host, ::gai_strerror(rc));

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int rc = 0;         // guarded by mu
    AddrInfoPtr res;    // guarded by mu
  };
  auto l = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  auto started = ThreadPool::Shared().Go([l, host, port, hints, lookup] {
    addrinfo* res = nullptr;
    int rc = lookup(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard g(l->mu);
    l->rc = rc;
    if (rc == 0) l->res = own(res);
    l->done = true;
    l->cv.notify_all();
  });
  if (!started) return Fail(wrap(started.error(), "lookup {}", host));
  std::unique_lock g(l->mu);
  while (!l->done) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto left = deadline - clock.Monotonic();
    if (left <= Duration::zero()) {
      return Fail(Error(fmt::format("lookup {}: i/o timeout", host),
                        std::make_error_code(std::errc::timed_out)));
    }
    l->cv.wait_for(g, std::min<Duration>(left, kSlice));
  }
  if (l->rc != 0) return Failf("lookup {}: {}", host, ::gai_strerror(l->rc));
  return l->res;
}

}  // namespace nimbrook::base
