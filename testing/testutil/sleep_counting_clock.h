#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "testing/testutil/eventually.h"

namespace nimbrook::testutil {

// A fake clock that counts the sleeps begun, in all and per thread, so a test can move time
// exactly once per wait of a loop instead of guessing when the loop is asleep.
class SleepCountingClock final : public base::Clock {
 public:
  explicit SleepCountingClock(base::FakeClock& inner) : inner_(inner) {}

  base::WallTime Now() const override { return inner_.Now(); }
  base::MonoTime Monotonic() const override { return inner_.Monotonic(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard lk(mu_);
      ++total_;
      ++begun_[std::this_thread::get_id()];
    }
    cv_.notify_all();
    return inner_.Sleep(ctx, d);
  }

  size_t Begun() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  // Until thread id has begun n sleeps (bounded for a broken build only).
  bool AwaitSleeps(std::thread::id id, size_t n,
                   std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return begun_[id] >= n; });
  }
  // For a clock with one sleeping thread: true once its n-th sleep has begun and is waiting
  // (the one before it has returned).
  bool AwaitSleepWaiting(size_t n) {
    return Eventually([&] { return Begun() == n && inner_.Sleepers() == 1; });
  }

 private:
  base::FakeClock& inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t total_ = 0;                         // guarded by mu_
  std::map<std::thread::id, size_t> begun_;  // guarded by mu_
};

}  // namespace nimbrook::testutil
