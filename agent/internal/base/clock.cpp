#include "internal/base/clock.h"

namespace nimbrook::base {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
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

// The monotonic reading starts at an arbitrary point of its own, far from the wall reading,
// so code that mixes the two up shows in tests.
FakeClock::FakeClock(WallTime start) : wall_(start), mono_(std::chrono::hours(1000)) {}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lk(mu_);
  const MonoTime wake = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  // The context has its own condition variable; poll it briefly so a cancelled context
  // releases the sleeper without Advance.
  while (mono_ < wake) {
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
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  cv_.notify_all();
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::Set(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::AwaitSleepers(size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

Ticker::Ticker(Clock& clock, Duration period, MonoTime first)
    : clock_(clock),
      period_(period > Duration::zero() ? period : std::chrono::seconds(1)),
      next_(first) {}

bool Ticker::Wait(const Context& ctx) {
  MonoTime now = clock_.Monotonic();
  if (next_ > now && !clock_.Sleep(ctx, std::chrono::duration_cast<Duration>(next_ - now))) {
    return false;
  }
  if (ctx.Done()) return false;
  now = clock_.Monotonic();
  const auto step = std::chrono::duration_cast<MonoTime::duration>(period_);
  while (next_ <= now) next_ += step;
  return true;
}

void RunEvery(const Context& ctx, Clock& clock, Duration period, Duration first,
              const std::function<void()>& fn) {
  if (period <= Duration::zero()) period = std::chrono::seconds(1);
  MonoTime start = clock.Monotonic();
  if (first <= Duration::zero()) {
    if (ctx.Done()) return;
    fn();
    start = clock.Monotonic();
    first = period;
  }
  Ticker ticker(clock, period, start + std::chrono::duration_cast<MonoTime::duration>(first));
  while (ticker.Wait(ctx)) fn();
}

}  // namespace nimbrook::base
