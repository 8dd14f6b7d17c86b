#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace nimbrook::base {

namespace internal {
struct ContextState;
}

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Stops an AfterFunc callback from running. Safe to call more than once and from any thread.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::weak_ptr<internal::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  // True when this call prevented the callback from running (the context had not ended).
  // Once the context has ended the callback runs whatever happens, and Stop returns after it
  // finished (unless called from the callback itself), so what the callback touches may be
  // freed once Stop returns; a callback still waiting its turn then runs on Stop's thread.
  bool Stop();

 private:
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

// A cancellation tree with deadlines, shared by every blocking operation. Copies refer to the
// same node. Cancelling a context cancels all of its children; deadlines are enforced by a
// process-wide timer thread, so AfterFunc callbacks also fire when a deadline passes.
class Context {
 public:
  using CancelFunc = std::function<void()>;

  // The root of every tree: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  // A child of parent whose descendants hang work that must outlive their own end (a restore
  // given a fresh budget after a time-out) from lifeline rather than from Background(): ending
  // lifeline ends that work too. Inherited by every descendant made afterwards.
  static std::pair<Context, CancelFunc> WithLifeline(const Context& parent,
                                                     const Context& lifeline);
  // What work meant to outlive this context hangs from: the nearest lifeline an ancestor (or
  // this context) was given, else Background().
  Context Lifeline() const;

  bool Done() const;
  // "context canceled" (code operation_canceled) or "context deadline exceeded" (code
  // timed_out); an empty optional while the context is live.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt when there is none; zero or less when passed).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends or the duration passes; true when the context ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;
  void Wait() const;

  // Runs fn once the context ends (at once if it already has) on one of a few threads shared
  // by every callback of the process, in the order they fell due: keep callbacks short (a
  // shutdown, a wake-up) and never make one wait for another callback.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

Error ContextCanceledError();
Error DeadlineExceededError();
inline bool IsCanceled(const Error& e) { return e.Is(std::errc::operation_canceled); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is(std::errc::timed_out); }

}  // namespace nimbrook::base
