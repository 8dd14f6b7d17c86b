#include "internal/base/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace nimbrook::base {

Status StartThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Fail(Error(e.code().message(), e.code()));
  }
  return {};
}

struct ThreadPool::State : std::enable_shared_from_this<State> {
  ThreadStarter starter;
  std::chrono::nanoseconds keepIdle;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu; never longer than idle
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // guarded by mu
  bool closing = false;                     // guarded by mu

  void serve(std::function<void()> task) {
    task();
    task = nullptr;
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      cv.wait_for(lk, keepIdle, [&] { return !queue.empty() || closing; });
      --idle;
      // A thread leaves only with nothing queued, so no handed-over task is stranded.
      if (queue.empty()) break;
      task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
    --threads;
  }
};

ThreadPool::ThreadPool(ThreadStarter starter, std::chrono::nanoseconds keepIdle)
    : st_(std::make_shared<State>()) {
  st_->starter = std::move(starter);
  st_->keepIdle = keepIdle;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
  }
  st_->cv.notify_all();
}

ThreadPool& ThreadPool::Shared() {
  static ThreadPool* pool = new ThreadPool();  // never destroyed: tasks run until _exit
  return *pool;
}

Status ThreadPool::Go(std::function<void()> fn) {
  {
    std::unique_lock lk(st_->mu);
    // Each idle thread takes at most one queued task, so a task queued here never waits
    // behind a running one; one wake-up per hand-over.
    if (st_->idle > st_->queue.size() && !st_->closing) {
      st_->queue.push_back(std::move(fn));
      lk.unlock();
      st_->cv.notify_one();
      return {};
    }
    ++st_->threads;
  }
  auto s = st_->shared_from_this();
  auto started = s->starter([s, fn = std::move(fn)]() mutable { s->serve(std::move(fn)); });
  if (!started) {
    std::lock_guard lk(st_->mu);
    --st_->threads;
    return started;
  }
  return {};
}

size_t ThreadPool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

size_t ThreadPool::Idle() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

}  // namespace nimbrook::base
