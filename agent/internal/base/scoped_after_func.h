#pragma once

#include <functional>
#include <utility>

#include "internal/base/context.h"

namespace nimbrook::base {

// An AfterFunc callback that is disarmed on every way out of the scope holding it, an exception
// included: a callback holding a raw pointer (a client's `this`) can never run once that object
// may be gone. Ending it waits for a callback already running, so never let one end under a lock
// its callback takes (declare it before such a lock).
class ScopedAfterFunc {
 public:
  ScopedAfterFunc(const Context& ctx, std::function<void()> fn)
      : handle_(ctx.AfterFunc(std::move(fn))) {}
  ~ScopedAfterFunc() { handle_.Stop(); }
  ScopedAfterFunc(const ScopedAfterFunc&) = delete;
  ScopedAfterFunc& operator=(const ScopedAfterFunc&) = delete;

  // As AfterFuncHandle::Stop; the end then has nothing left to do.
  bool Stop() { return handle_.Stop(); }

 private:
  AfterFuncHandle handle_;
};

}  // namespace nimbrook::base
