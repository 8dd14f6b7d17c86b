#include "internal/drivers/dial_gate.h"

#include <chrono>

#include "internal/base/text.h"

namespace nimbrook::drivers {

namespace {

// Nearest whole second, halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  using std::chrono::seconds;
  auto whole = std::chrono::duration_cast<seconds>(d);  // truncates toward zero
  auto rest = d - whole;
  if (rest >= std::chrono::milliseconds(500)) whole += seconds(1);
  if (rest <= -std::chrono::milliseconds(500)) whole -= seconds(1);
  return whole;
}

}  // namespace

DialGate::DialGate() = default;

DialGate::DialGate(base::Clock& clock, Waiter waiter)
    : clock_(&clock), waiter_(std::move(waiter)) {}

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

DialGate::hostState& DialGate::state(std::string_view host) {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) it = hosts_.emplace(std::string(host), hostState{}).first;
  return it->second;
}

base::Status DialGate::Acquire(const base::Context& ctx, std::string_view host) {
  base::Duration wait_for{0};
  {
    std::lock_guard lk(mu_);
    hostState& hs = state(host);
    base::Duration t = now();
    if (hs.failures >= kFailureThreshold) {
      base::Duration remaining = hs.nextAllowed - t;
      if (remaining > base::Duration::zero()) {
        return base::Fail(
            base::Errorf("not dialling {}: {} consecutive failures, cooling down for {}", host,
                         kFailureThreshold, base::FormatDuration(roundToSecond(remaining)))
                .WithPayload(DialRefused{}));
      }
    }
    wait_for = hs.nextAllowed - t;
    base::Duration slot = wait_for > base::Duration::zero() ? hs.nextAllowed : t;
    hs.nextAllowed = slot + kSpacing;
  }
  if (wait_for <= base::Duration::zero()) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Ok();
  }
  return wait(ctx, wait_for);
}

void DialGate::report(std::string_view host, bool failed) {
  std::lock_guard lk(mu_);
  hostState& hs = state(host);
  if (!failed) {
    hs.failures = 0;
    return;
  }
  base::Duration backoff = kBaseBackoff;
  for (int k = 0; k < hs.failures; ++k) {
    backoff *= 2;
    if (backoff > kMaxBackoff) {
      backoff = kMaxBackoff;
      break;
    }
  }
  hs.failures++;
  hs.nextAllowed = now() + backoff;
}

std::unique_ptr<DialGate> NewDialGate() { return std::make_unique<DialGate>(); }

DialGate& DefaultDialGate() {
  static DialGate* gate = NewDialGate().release();  // never destroyed: dials may run during exit
  return *gate;
}

}  // namespace nimbrook::drivers
