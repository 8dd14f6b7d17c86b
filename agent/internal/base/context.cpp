#include "internal/base/context.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "internal/base/faults.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::base {

namespace internal {

namespace {

// Cancel callbacks run in the order they fell due on a few threads of the shared pool, not on
// a thread each: cancelling a root with thousands of watchers must not start thousands of
// threads, nor die when the process may start no more. Callbacks are short (a shutdown, a
// wake-up), so a handful of runners keeps up.
class CallbackLane {
 public:
  static CallbackLane& Get() {
    static CallbackLane* lane = new CallbackLane();  // never destroyed: outlives every context
    return *lane;
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      if (runners_ >= kMaxRunners) return;
      ++runners_;
    }
    if (ThreadPool::Shared().Go([this] { drain(); })) return;
    std::unique_lock lk(mu_);
    --runners_;
    if (runners_ > 0) return;  // a runner still going takes it
    // No thread at all: run here rather than lose a cancellation.
    while (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
    }
  }

 private:
  static constexpr size_t kMaxRunners = 4;

  void drain() {
    std::unique_lock lk(mu_);
    while (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      f();
      f = nullptr;
      lk.lock();
    }
    --runners_;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t runners_ = 0;                       // guarded by mu_
};

void callbackLanePost(std::function<void()> fn) { CallbackLane::Get().Post(std::move(fn)); }

}  // namespace

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                         // guarded by mu
  std::optional<Error> err;                                  // guarded by mu
  std::optional<SteadyTime> deadline;                        // fixed at creation
  std::shared_ptr<ContextState> parent;                      // fixed at creation
  std::shared_ptr<ContextState> lifeline;                    // fixed at creation
  uint64_t id_in_parent = 0;                                 // fixed at creation
  uint64_t next_id = 1;                                      // guarded by mu
  std::map<uint64_t, std::weak_ptr<ContextState>> children;  // guarded by mu
  std::map<uint64_t, std::function<void()>> after_funcs;     // guarded by mu
  // Callbacks due (the context ended) and waiting their turn on the lane.
  std::map<uint64_t, std::function<void()>> due_funcs;  // guarded by mu
  std::map<uint64_t, std::thread::id> running_funcs;    // guarded by mu

  // Runs due callback id on this thread, unless another thread has taken it.
  void runDue(uint64_t id) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      auto it = due_funcs.find(id);
      if (it == due_funcs.end()) return;
      fn = std::move(it->second);
      due_funcs.erase(it);
      running_funcs.emplace(id, std::this_thread::get_id());
    }
    fn();
    fn = nullptr;
    {
      std::lock_guard lk(mu);
      running_funcs.erase(id);
    }
    cv.notify_all();
  }

  ~ContextState() {
    if (parent) parent->removeChild(id_in_parent);
  }

  void removeChild(uint64_t id) {
    std::lock_guard lk(mu);
    children.erase(id);
  }

  void cancel(const Error& why) {
    std::map<uint64_t, std::weak_ptr<ContextState>> kids;
    std::vector<uint64_t> ids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
      ids.reserve(after_funcs.size());
      for (auto& [id, fn] : after_funcs) {
        ids.push_back(id);
        due_funcs.emplace(id, std::move(fn));
      }
      after_funcs.clear();
    }
    cv.notify_all();
    for (auto& [id, w] : kids) {
      if (auto c = w.lock()) c->cancel(why);
    }
    for (uint64_t id : ids) {
      callbackLanePost([self = shared_from_this(), id] { self->runDue(id); });
    }
    if (parent) parent->removeChild(id_in_parent);
  }
};

namespace {

// One thread enforces every deadline in the process. Entries hold weak references, so a
// context that ends early costs nothing but its heap slot until the deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  // Starts the thread once, through the guarded starter.
  Status Start() {
    std::lock_guard lk(mu_);
    return startLocked();
  }

  void Add(SteadyTime when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      heap_.push(Entry{when, std::move(s)});
      // A process that did not start it first (a test, a tool) starts it here; a refused start
      // keeps the entry, and the next deadline tries again.
      (void)startLocked();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() = default;

  Status startLocked() {
    if (started_) return {};
    // The loop takes mu_ first, so it waits for this start to return.
    if (auto st = StartThread([this] { loop(); }); !st) {
      return Fail(wrap(st.error(), "could not start a thread"));
    }
    started_ = true;
    return {};
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = heap_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto e = heap_.top();
      heap_.pop();
      lk.unlock();
      if (auto s = e.state.lock()) s->cancel(DeadlineExceededError());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;  // guarded by mu_
  bool started_ = false;                                                      // guarded by mu_
};

std::shared_ptr<ContextState> newChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<SteadyTime> deadline) {
  // Not make_shared: the deadline timer keeps a weak reference until the deadline passes, and
  // with a shared block that would keep the whole state's memory too, long after it ended.
  std::shared_ptr<ContextState> s(new ContextState());
  s->deadline = deadline;
  s->lifeline = parent->lifeline;
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    s->deadline = parent->deadline;
  }
  std::optional<Error> parent_err;
  {
    std::lock_guard lk(parent->mu);
    if (parent->done) {
      parent_err = parent->err;
    } else {
      s->parent = parent;
      s->id_in_parent = parent->next_id++;
      parent->children.emplace(s->id_in_parent, s);
    }
  }
  if (parent_err) {
    s->cancel(*parent_err);
  } else if (s->deadline) {
    if (*s->deadline <= std::chrono::steady_clock::now()) {
      s->cancel(DeadlineExceededError());
    } else {
      DeadlineTimer::Get().Add(*s->deadline, s);
    }
  }
  return s;
}

}  // namespace
}  // namespace internal

Status StartDeadlineTimer() { return internal::DeadlineTimer::Get().Start(); }

Error ContextCanceledError() {
  return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
}

Error DeadlineExceededError() {
  return Error("context deadline exceeded", std::make_error_code(std::errc::timed_out));
}

Context Context::Background() {
  static auto* root =
      new std::shared_ptr<internal::ContextState>(std::make_shared<internal::ContextState>());
  return Context(*root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = internal::newChild(parent.state_, std::nullopt);
  std::weak_ptr<internal::ContextState> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->cancel(ContextCanceledError());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              SteadyTime deadline) {
  auto s = internal::newChild(parent.state_, deadline);
  std::weak_ptr<internal::ContextState> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->cancel(ContextCanceledError());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithLifeline(const Context& parent,
                                                              const Context& lifeline) {
  auto [c, cancel] = WithCancel(parent);
  // Fixed before anyone else can see the new context.
  c.state_->lifeline = lifeline.state_;
  return {c, cancel};
}

Context Context::Lifeline() const {
  if (state_->lifeline) return Context(state_->lifeline);
  return Background();
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*state_->deadline - std::chrono::steady_clock::now());
}

bool Context::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [this] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [this] { return state_->done; });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  uint64_t id = 0;
  bool due = false;
  {
    std::lock_guard lk(state_->mu);
    id = state_->next_id++;
    // Registered after the end, it is due at once, yet Stop must still wait for it: the
    // caller frees what it uses right after.
    due = state_->done;
    (due ? state_->due_funcs : state_->after_funcs).emplace(id, std::move(fn));
  }
  if (due) internal::callbackLanePost([self = state_, id] { self->runDue(id); });
  return AfterFuncHandle(state_, id);
}

bool AfterFuncHandle::Stop() {
  auto s = state_.lock();
  if (!s) return false;
  std::unique_lock lk(s->mu);
  if (s->after_funcs.erase(id_) > 0) return true;
  if (s->due_funcs.count(id_) > 0) {
    // Due but still waiting its turn: run it here rather than wait for the lane, which may be
    // busy with the very callback that is calling Stop.
    lk.unlock();
    s->runDue(id_);
    lk.lock();
  }
  // Already started: wait until it has finished, so the caller may free what it uses (unless
  // the callback itself is the caller).
  s->cv.wait(lk, [&] {
    auto it = s->running_funcs.find(id_);
    return it == s->running_funcs.end() || it->second == std::this_thread::get_id();
  });
  return false;
}

}  // namespace nimbrook::base
