#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace nimbrook::base {

// Starts fn on a new detached thread. Fails with the system's reason (for example "Resource
// temporarily unavailable" under a task limit) instead of throwing; fn is then not run.
Status StartThread(std::function<void()> fn);

using ThreadStarter = std::function<Status(std::function<void()>)>;

// Threads that stay a while after their task and take the next one, so steady work (collection
// rounds, jobs, cancel callbacks) stops paying for a thread, and an allocator arena, per task.
// A task never queues behind another: it gets an idle thread or a new one, or Go fails at once.
// Thread-safe. Threads hold the pool's state, so a task may outlive the pool object.
class ThreadPool {
 public:
  explicit ThreadPool(ThreadStarter starter = StartThread,
                      std::chrono::nanoseconds keepIdle = std::chrono::seconds(60));
  // Idle threads end; running tasks finish on their threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The one pool of the process, shared by every package; never destroyed.
  static ThreadPool& Shared();

  // Runs fn on an idle thread or on a new one; an error (fn not run) when no thread is idle and
  // the starter refused a new one.
  Status Go(std::function<void()> fn);

  // Threads alive (running a task or idle), and of those the idle ones.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace nimbrook::base
