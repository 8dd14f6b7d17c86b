#include "internal/drivers/dial_gate.h"

#include <algorithm>
#include <chrono>

namespace nimbrook::drivers {

DialGate::DialGate() = default;

DialGate::DialGate(base::Clock& clock, Waiter waiter, base::Duration baseBackoff,
                   base::Duration maxBackoff)
    : clock_(&clock),
      waiter_(std::move(waiter)),
      baseBackoff_(baseBackoff),
      maxBackoff_(maxBackoff) {}

base::Duration DialGate::now() const {
  // Monotonic, so a wall-clock step neither stretches nor skips the pacing.
  if (clock_ == nullptr) return std::chrono::steady_clock::now().time_since_epoch();
  return clock_->Monotonic().time_since_epoch();
}

base::Status DialGate::wait(const base::Context& ctx, base::Duration d) const {
  if (waiter_) return waiter_(ctx, d);
  bool ended = clock_ != nullptr ? !clock_->Sleep(ctx, d) : ctx.WaitFor(d);
  if (ended) return base::Fail(ctx.Err().value_or(base::ContextCanceledError()));
  return base::Ok();
}

base::Status DialGate::Acquire(const base::Context& ctx, std::string_view host) {
  base::Duration wait_for{0};
  {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) it = hosts_.emplace(std::string(host), hostState{}).first;
    hostState& hs = it->second;
    const base::Duration t = now();
    wait_for = hs.nextAllowed - t;
    const base::Duration slot = wait_for > base::Duration::zero() ? hs.nextAllowed : t;
    hs.nextAllowed = slot + kSpacing;
  }
  if (wait_for <= base::Duration::zero()) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Ok();
  }
  return wait(ctx, wait_for);
}

base::Duration DialGate::BackoffAfter(int failures) const {
  base::Duration d = baseBackoff_;
  for (int k = 1; k < failures && d < maxBackoff_; ++k) d *= 2;
  return std::min(d, maxBackoff_);
}

DialGate::routerState& DialGate::routerAt(std::string_view router) {
  auto it = routers_.find(router);
  if (it == routers_.end()) it = routers_.emplace(std::string(router), routerState{}).first;
  return it->second;
}

std::optional<base::Error> DialGate::dialled(std::string_view router, const base::Error* failure) {
  std::lock_guard lk(mu_);
  routerState& rs = routerAt(router);
  if (failure == nullptr) {
    // It took the connection: worth trying at the next round. Only an answer clears the count,
    // since a router may take connections and then say nothing.
    rs.retryAt = now();
    return std::nullopt;
  }
  // The agent's own host ran short: nothing learnt of the router.
  if (base::IsHostFault(*failure)) return std::nullopt;
  // Closed before the login while other work of the agent holds a connection to it: a router
  // that allows fewer sessions than the agent opened, answering all the same. A time-out or a
  // refused login never counts as that.
  if (rs.work > 1 && base::IsClosedByPeer(*failure) && !base::IsLoginRefused(*failure) &&
      !base::IsDeadlineExceeded(*failure)) {
    base::Error refused(kRefusedExtraSession);
    refused.WithPayload(RefusedExtraSession{});
    return refused;
  }
  rs.failures++;
  rs.retryAt = now() + BackoffAfter(rs.failures);
  rs.lastError = failure->message();
  rs.loginRefused = base::IsLoginRefused(*failure);
  return std::nullopt;
}

DialGate::Standing DialGate::RouterStanding(std::string_view router) {
  std::lock_guard lk(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) return {};
  return Standing{.Failures = it->second.failures,
                  .RetryIn = it->second.retryAt - now(),
                  .LastError = it->second.lastError,
                  .LoginRefused = it->second.loginRefused};
}

void DialGate::NoteCollection(std::string_view router, int failuresBefore,
                              base::Duration roundStart, const std::string* noAnswer,
                              bool loginRefused) {
  std::lock_guard lk(mu_);
  routerState& rs = routerAt(router);
  if (noAnswer == nullptr) {
    rs.failures = 0;
    rs.retryAt = base::Duration{0};
    rs.lastError.clear();
    rs.loginRefused = false;
    return;
  }
  rs.failures = std::max(rs.failures, failuresBefore + 1);
  // From the round's start, so that a wait of n periods ends before the round n periods on.
  rs.retryAt = roundStart + BackoffAfter(rs.failures);
  rs.lastError = *noAnswer;
  rs.loginRefused = loginRefused;
}

DialGate::Work DialGate::Begin(std::string_view router) {
  std::lock_guard lk(mu_);
  routerAt(router).work++;
  return Work(this, std::string(router));
}

void DialGate::Work::End() {
  if (gate_ == nullptr) return;
  std::lock_guard lk(gate_->mu_);
  gate_->routerAt(router_).work--;
  gate_ = nullptr;
}

int DialGate::WorkOn(std::string_view router) {
  std::lock_guard lk(mu_);
  auto it = routers_.find(router);
  return it == routers_.end() ? 0 : it->second.work;
}

std::unique_ptr<DialGate> NewDialGate() { return std::make_unique<DialGate>(); }

DialGate& DefaultDialGate() {
  static DialGate* gate = NewDialGate().release();  // never destroyed: dials may run during exit
  return *gate;
}

}  // namespace nimbrook::drivers
