#include "internal/drivers/dial_gate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace nimbrook::drivers {

namespace {

uint64_t seed() {
  return static_cast<uint64_t>(std::random_device{}()) << 32 ^ std::random_device{}();
}

}  // namespace

DialGate::DialGate() : jitterState_(seed()) {}

DialGate::DialGate(base::Clock& clock, Waiter waiter, base::Duration baseBackoff,
                   base::Duration maxBackoff)
    : clock_(&clock),
      waiter_(std::move(waiter)),
      baseBackoff_(baseBackoff),
      maxBackoff_(maxBackoff),
      jitterState_(seed()) {}

void DialGate::setJitter(std::function<double()> share) {
  std::lock_guard lk(mu_);
  jitter_ = std::move(share);
}

base::Duration DialGate::jitteredBackoff(int failures) {
  double share;
  if (jitter_) {
    share = std::clamp(jitter_(), 0.0, 1.0);
  } else {
    // splitmix64: cheap, and the lock already makes it safe.
    uint64_t z = (jitterState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    share = static_cast<double>(z >> 11) / static_cast<double>(uint64_t{1} << 53);
  }
  const base::Duration full = BackoffAfter(failures);
  return full - std::chrono::duration_cast<base::Duration>(full * (share / 2));
}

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
  rs.retryAt = now() + jitteredBackoff(rs.failures);
  rs.lastError = failure->message();
  rs.loginRefused = base::IsLoginRefused(*failure);
  rs.notResolved = base::IsNotResolved(*failure);
  return std::nullopt;
}

DialGate::Standing DialGate::RouterStanding(std::string_view router) {
  std::lock_guard lk(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) return {};
  return Standing{.Failures = it->second.failures,
                  .RetryIn = it->second.retryAt - now(),
                  .LastError = it->second.lastError,
                  .LoginRefused = it->second.loginRefused,
                  .NotResolved = it->second.notResolved};
}

void DialGate::NoteCollection(std::string_view router, int failuresBefore,
                              base::Duration roundStart, const std::string* noAnswer,
                              bool loginRefused, std::string_view where, bool notResolved) {
  std::lock_guard lk(mu_);
  routerState& rs = routerAt(router);
  // The old box's outcome says nothing of the new one.
  if (!where.empty() && !rs.where.empty() && where != rs.where) return;
  if (noAnswer == nullptr) {
    rs.failures = 0;
    rs.retryAt = base::Duration{0};
    rs.lastError.clear();
    rs.loginRefused = false;
    rs.notResolved = false;
    return;
  }
  rs.failures = std::max(rs.failures, failuresBefore + 1);
  // From the round's start, so that a wait of n periods ends before the round n periods on.
  rs.retryAt = roundStart + jitteredBackoff(rs.failures);
  rs.lastError = *noAnswer;
  rs.loginRefused = loginRefused;
  rs.notResolved = notResolved;
}

void DialGate::Locate(std::string_view router, std::string_view where) {
  std::lock_guard lk(mu_);
  routerState& rs = routerAt(router);
  if (rs.where == where) return;
  if (!rs.where.empty()) {
    rs.failures = 0;
    rs.retryAt = base::Duration{0};
    rs.lastError.clear();
    rs.loginRefused = false;
    rs.notResolved = false;
  }
  rs.where = std::string(where);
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
