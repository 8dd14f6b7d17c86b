#include "internal/base/thread_pool.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace nimbrook::base {

namespace {

// Every thread the agent starts reserves this much stack, not the process's stack limit (8 MiB
// by default): under an address-space limit a hundred threads at 8 MiB alone take 800 MB. The
// deepest work a thread of the agent does (a parser at its depth bound, an XML walk) fits with
// room to spare; sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = size_t{8} << 20;
#else
constexpr size_t kThreadStackBytes = size_t{1} << 20;
#endif

void* runTask(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (...) {
    // As on a std::thread: the process's terminate handler names what escaped.
    std::terminate();
  }
  return nullptr;
}

// A limit of this process that a refused thread may have met, as "<what> <value>".
std::string limitsText() {
  std::string out;
  auto add = [&out](int resource, const char* what, bool bytes) {
    rlimit rl{};
    if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    if (!out.empty()) out += ", ";
    out += bytes ? fmt::format("{} {} MiB", what, rl.rlim_cur >> 20)
                 : fmt::format("{} {}", what, rl.rlim_cur);
  };
  add(RLIMIT_NPROC, "tasks of this user (RLIMIT_NPROC)", false);
  add(RLIMIT_AS, "address space (RLIMIT_AS)", true);
  return out;
}

}  // namespace

Status StartThread(std::function<void()> fn) {
  std::function<void()>* task = nullptr;
  try {
    task = new std::function<void()>(std::move(fn));
  } catch (const std::bad_alloc&) {
    return Fail(Error("could not start a thread: out of memory",
                      std::make_error_code(std::errc::not_enough_memory)));
  }
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    (void)::pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t t;
    rc = ::pthread_create(&t, &attr, runTask, task);
    ::pthread_attr_destroy(&attr);
  }
  if (rc == 0) return {};
  delete task;
  const std::error_code ec(rc, std::generic_category());
  // The system's reason alone ("Resource temporarily unavailable") does not say which limit
  // the host reached; the operator needs the one to raise.
  std::string text = ec.message();
  try {
    const std::string limits = limitsText();
    text += limits.empty() ? " (no task or address-space limit is set on this process: the "
                             "system's own ran out)"
                           : fmt::format(" (limits: {}; stack {} MiB a thread)", limits,
                                         kThreadStackBytes >> 20);
  } catch (...) {
  }
  return Fail(Error(std::move(text), ec));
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
