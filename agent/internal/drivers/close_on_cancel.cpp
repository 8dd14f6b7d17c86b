#include "internal/drivers/close_on_cancel.h"

#include <condition_variable>
#include <mutex>

namespace nimbrook::drivers {

struct CancelWatch::Shared {
  std::vector<std::function<void()>> closers;  // read only by the watcher callback
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu: the watcher callback has finished
};

CancelWatch::CancelWatch(CancelWatch&& o) noexcept
    : shared_(std::move(o.shared_)), ctx_(std::move(o.ctx_)), handle_(std::move(o.handle_)) {
  o.ctx_.reset();
}

CancelWatch& CancelWatch::operator=(CancelWatch&& o) noexcept {
  if (this != &o) {
    Stop();
    shared_ = std::move(o.shared_);
    ctx_ = std::move(o.ctx_);
    o.ctx_.reset();
    handle_ = std::move(o.handle_);
  }
  return *this;
}

void CancelWatch::Stop() {
  if (!shared_) return;
  // Withdrawing the callback before it started means it never runs; otherwise it is running
  // or has run, and Stop waits for its end.
  if (!handle_.Stop()) {
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [this] { return shared_->done; });
  }
  shared_.reset();
  ctx_.reset();
}

CancelWatch CloseOnCancel(const base::Context& ctx, std::vector<std::function<void()>> closers) {
  CancelWatch w;
  w.shared_ = std::make_shared<CancelWatch::Shared>();
  w.shared_->closers = std::move(closers);
  w.ctx_ = ctx;
  w.handle_ = ctx.AfterFunc([s = w.shared_] {
    for (auto& close : s->closers) {
      if (!close) continue;
      try {
        close();
      } catch (...) {  // a failing Close is ignored: the blocked operation reports its own error
      }
    }
    {
      std::lock_guard lk(s->mu);
      s->done = true;
    }
    s->cv.notify_all();
  });
  return w;
}

}  // namespace nimbrook::drivers
