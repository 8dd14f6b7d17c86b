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

DialGate::routerState& DialGate::router(std::string_view host, int port) {
  return routers_[{std::string(host), port}];
}

void DialGate::dialled(std::string_view host, int port, const base::Error* failure) {
  std::lock_guard lk(mu_);
  routerState& rs = router(host, port);
  if (failure == nullptr) {
    // It took the connection: worth trying at the next round. Only an answer clears the count,
    // since a router may take connections and then say nothing.
    rs.retryAt = now();
    return;
  }
  rs.failures++;
  rs.retryAt = now() + BackoffAfter(rs.failures);
  rs.lastError = failure->message();
}

DialGate::Standing DialGate::RouterStanding(std::string_view host, int port) {
  std::lock_guard lk(mu_);
  auto it = routers_.find({std::string(host), port});
  if (it == routers_.end()) return {};
  return Standing{.Failures = it->second.failures,
                  .RetryIn = it->second.retryAt - now(),
                  .LastError = it->second.lastError};
}

void DialGate::NoteCollection(std::string_view host, int port, int failuresBefore,
                              const std::string* noAnswer) {
  std::lock_guard lk(mu_);
  routerState& rs = router(host, port);
  if (noAnswer == nullptr) {
    rs = routerState{};
    return;
  }
  rs.failures = std::max(rs.failures, failuresBefore + 1);
  rs.retryAt = now() + BackoffAfter(rs.failures);
  rs.lastError = *noAnswer;
}

std::unique_ptr<DialGate> NewDialGate() { return std::make_unique<DialGate>(); }

DialGate& DefaultDialGate() {
  static DialGate* gate = NewDialGate().release();  // never destroyed: dials may run during exit
  return *gate;
}

}  // namespace nimbrook::drivers
