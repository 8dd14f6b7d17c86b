#include "internal/base/clock.h"

namespace nimbrook::base {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();
  return *c;
}

FakeClock::FakeClock(WallTime start) : now_(start) {}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lk(mu_);
  const WallTime wake = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  // The context has its own condition variable; poll it briefly so a cancelled context
  // releases the sleeper without Advance.
  while (now_ < wake) {
    if (ctx.Done()) {
      --sleepers_;
      cv_.notify_all();
      return false;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(2));
  }
  --sleepers_;
  cv_.notify_all();
  return !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::Set(WallTime t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::AwaitSleepers(size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

Ticker::Ticker(Clock& clock, Duration period, WallTime first)
    : clock_(clock),
      period_(period > Duration::zero() ? period : std::chrono::seconds(1)),
      next_(first) {}

bool Ticker::Wait(const Context& ctx) {
  WallTime now = clock_.Now();
  if (next_ > now && !clock_.Sleep(ctx, std::chrono::duration_cast<Duration>(next_ - now))) {
    return false;
  }
  if (ctx.Done()) return false;
  now = clock_.Now();
  const auto step = std::chrono::duration_cast<WallTime::duration>(period_);
  while (next_ <= now) next_ += step;
  return true;
}

void RunEvery(const Context& ctx, Clock& clock, Duration period, Duration first,
              const std::function<void()>& fn) {
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  WallTime start = clock.Now();
  if (first <= Duration::zero()) {
    if (ctx.Done()) return;
    fn();
    start = clock.Now();
    first = period;
  }
  Ticker ticker(clock, period, start + std::chrono::duration_cast<WallTime::duration>(first));
  while (ticker.Wait(ctx)) fn();
}

}  // namespace nimbrook::base
