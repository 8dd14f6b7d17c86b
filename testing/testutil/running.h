#pragma once

#include <functional>
#include <thread>

#include "internal/base/context.h"

namespace nimbrook::testutil {

// Runs fn(ctx) on its own thread; cancels and joins on scope exit, even after a failed ASSERT.
class Running {
 public:
  explicit Running(std::function<void(const base::Context&)> fn) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    t_ = std::thread([fn = std::move(fn), ctx = ctx] { fn(ctx); });
  }
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void Stop() {
    cancel_();
    if (t_.joinable()) t_.join();
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread t_;
};

}  // namespace nimbrook::testutil
