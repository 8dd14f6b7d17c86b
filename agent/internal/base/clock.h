#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/context.h"

namespace nimbrook::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Everything time-dependent takes a Clock so tests drive periods without sleeping. Two
// readings: the wall time, which the host may step either way, only for time stamps and for
// comparing with dates from outside (certificate and token expiry); the monotonic time for
// every period, sleep and time-out, so a stepped wall clock never stretches or skips them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Waits d of monotonic time; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock; Sleep waits on the context.
Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance passes their wake time or
// their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  bool Sleep(const Context& ctx, Duration d) override;
  // Moves both readings; wakes the sleepers that fall due.
  void Advance(Duration d);
  // Moves the wall reading alone, as a host's clock step does (d may be negative); sleepers
  // and tickers are not affected.
  void StepWall(Duration d);
  // Sets the wall reading alone.
  void Set(WallTime t);
  // Blocks until at least n sleepers wait (or the timeout passes); true when they do.
  bool AwaitSleepers(size_t n, Duration timeout = std::chrono::seconds(5)) const;
  size_t Sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;        // guarded by mu_
  MonoTime mono_;        // guarded by mu_
  size_t sleepers_ = 0;  // guarded by mu_
};

// A ticker on a Clock's monotonic time: ticks fall due at first, first + period, ... A tick
// that fell due while the owner was busy is delivered at once; further missed ticks are
// dropped (coalesced).
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, MonoTime first);
  // Waits for the next tick; false when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  Clock& clock_;
  Duration period_;
  MonoTime next_;
};

// The shape of every background loop: run fn after `first` (at once when zero), then every
// `period` until ctx ends. Ticks that fall due while fn runs are coalesced into one. A
// non-positive period is taken as 1 s rather than spinning.
void RunEvery(const Context& ctx, Clock& clock, Duration period, Duration first,
              const std::function<void()>& fn);

}  // namespace nimbrook::base
