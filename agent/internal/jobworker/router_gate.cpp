#include "internal/jobworker/router_gate.h"

#include <algorithm>

#include "internal/base/scoped_after_func.h"

namespace nimbrook::jobworker {

std::shared_ptr<routerGate::Place> routerGate::Join(bool readOnly, base::MonoTime now) {
  std::shared_ptr<Place> p(new Place(shared_from_this(), readOnly, now));
  std::lock_guard<std::mutex> lk(mu_);
  line_.push_back(p.get());
  admitLocked();
  return p;
}

void routerGate::admitLocked() {
  bool started = false;
  while (!line_.empty()) {
    Place* head = line_.front();
    const bool free =
        head->readOnly_ ? !writer_ && readers_ < kMaxReaders : !writer_ && readers_ == 0;
    if (!free) break;
    if (head->readOnly_) {
      ++readers_;
    } else {
      writer_ = true;
    }
    head->state_ = Place::State::kRunning;
    line_.pop_front();
    started = true;
  }
  if (started) cv_.notify_all();
}

routerGate::Place::~Place() { Leave(); }

bool routerGate::Place::Wait(const base::Context& ctx) {
  routerGate& g = *gate_;
  // Registered before mu_ is taken: the callback may run at once on this thread.
  base::ScopedAfterFunc watch(ctx, [&g] {
    std::lock_guard<std::mutex> lk(g.mu_);
    g.cv_.notify_all();
  });
  bool admitted = false;
  {
    std::unique_lock<std::mutex> lk(g.mu_);
    g.cv_.wait(lk, [&] { return state_ != State::kWaiting || ctx.Done(); });
    // A stop that falls on the job's turn still keeps it from starting.
    admitted = state_ == State::kRunning && !ctx.Done();
  }
  watch.Stop();
  if (!admitted) Leave();
  return admitted;
}

void routerGate::Place::Leave() {
  routerGate& g = *gate_;
  std::lock_guard<std::mutex> lk(g.mu_);
  switch (state_) {
    case State::kWaiting:
      g.line_.erase(std::find(g.line_.begin(), g.line_.end(), this));
      break;
    case State::kRunning:
      if (readOnly_) {
        --g.readers_;
      } else {
        g.writer_ = false;
      }
      break;
    case State::kGone:
      return;
  }
  state_ = State::kGone;
  g.admitLocked();
}

int routerGate::Running() {
  std::lock_guard<std::mutex> lk(mu_);
  return readers_ + (writer_ ? 1 : 0);
}

int routerGate::RunningReaders() {
  std::lock_guard<std::mutex> lk(mu_);
  return readers_;
}

int routerGate::Waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(line_.size());
}

}  // namespace nimbrook::jobworker
