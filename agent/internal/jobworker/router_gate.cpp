#include "internal/jobworker/router_gate.h"

#include <algorithm>

#include "internal/base/scoped_after_func.h"

namespace nimbrook::jobworker {

std::shared_ptr<routerGate::Place> routerGate::Join(bool readOnly, base::MonoTime now) {
  std::shared_ptr<Place> p(new Place(shared_from_this(), readOnly, now));
  Turns told;
  {
    std::lock_guard<std::mutex> lk(mu_);
    line_.push_back(p.get());
    waitingReaders_ += readOnly ? 1 : 0;
    admitLocked(told);
  }
  tell(told, true);
  return p;
}

std::weak_ptr<routerGate::Place> routerGate::Join(bool readOnly, base::MonoTime now,
                                                  OnTurn onTurn) {
  std::shared_ptr<Place> p(new Place(shared_from_this(), readOnly, now));
  std::weak_ptr<Place> weak = p;
  Turns told;
  {
    std::lock_guard<std::mutex> lk(mu_);
    p->onTurn_ = std::move(onTurn);
    p->self_ = std::move(p);
    line_.push_back(weak.lock().get());
    waitingReaders_ += readOnly ? 1 : 0;
    admitLocked(told);
  }
  tell(told, true);
  return weak;
}

void routerGate::Drop(const std::shared_ptr<Place>& place) {
  Turns admitted, dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (place->state_ != Place::State::kWaiting || !place->onTurn_) return;
    line_.erase(std::find(line_.begin(), line_.end(), place.get()));
    waitingReaders_ -= place->readOnly_ ? 1 : 0;
    place->state_ = Place::State::kGone;
    dropped.emplace_back(std::move(place->onTurn_), std::move(place->self_));
    admitLocked(admitted);
  }
  tell(admitted, true);
  tell(dropped, false);
}

void routerGate::tell(Turns& told, bool admitted) {
  for (auto& [fn, place] : told) fn(std::move(place), admitted);
  told.clear();
}

void routerGate::admitLocked(Turns& told) {
  bool started = false;
  while (!line_.empty()) {
    Place* head = line_.front();
    const bool free =
        head->readOnly_ ? !writer_ && readers_ < kMaxReaders : !writer_ && readers_ == 0;
    if (!free) break;
    if (head->readOnly_) {
      ++readers_;
      --waitingReaders_;
    } else {
      writer_ = true;
    }
    head->state_ = Place::State::kRunning;
    line_.pop_front();
    if (head->onTurn_) told.emplace_back(std::move(head->onTurn_), std::move(head->self_));
    started = true;
  }
  if (started) cv_.notify_all();
}

void routerGate::DropWaiting() {
  Turns admitted, dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::deque<Place*> keep;
    for (Place* p : line_) {
      if (!p->onTurn_) {
        keep.push_back(p);
        continue;
      }
      waitingReaders_ -= p->readOnly_ ? 1 : 0;
      p->state_ = Place::State::kGone;
      dropped.emplace_back(std::move(p->onTurn_), std::move(p->self_));
    }
    line_.swap(keep);
    admitLocked(admitted);
  }
  tell(admitted, true);
  tell(dropped, false);
}

bool routerGate::WouldWait(bool readOnly) {
  std::lock_guard<std::mutex> lk(mu_);
  return !line_.empty() || writer_ || (readOnly ? readers_ >= kMaxReaders : readers_ > 0);
}

int routerGate::WaitingOf(bool readOnly) {
  std::lock_guard<std::mutex> lk(mu_);
  return readOnly ? waitingReaders_ : static_cast<int>(line_.size()) - waitingReaders_;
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
  Turns told;
  {
    std::lock_guard<std::mutex> lk(g.mu_);
    switch (state_) {
      case State::kWaiting:
        g.line_.erase(std::find(g.line_.begin(), g.line_.end(), this));
        g.waitingReaders_ -= readOnly_ ? 1 : 0;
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
    g.admitLocked(told);
  }
  tell(told, true);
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
