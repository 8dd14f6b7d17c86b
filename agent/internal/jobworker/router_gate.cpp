#include "internal/jobworker/router_gate.h"

namespace nimbrook::jobworker {

bool routerGate::AcquireSlot(const base::Context& ctx) {
  // The watcher is registered before mu_ is taken: it may run at once on this thread.
  auto watch = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lk(mu_);
    slotCv_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    slotCv_.wait(lk, [&] { return slotsTaken_ < kSlots || ctx.Done(); });
    if (slotsTaken_ < kSlots && !ctx.Done()) {
      ++slotsTaken_;
      taken = true;
    }
  }
  watch.Stop();
  return taken;
}

void routerGate::ReleaseSlot() {
  std::lock_guard<std::mutex> lk(mu_);
  --slotsTaken_;
  slotCv_.notify_all();
}

void routerGate::LockShared() {
  std::unique_lock<std::mutex> lk(mu_);
  lockCv_.wait(lk, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}

void routerGate::UnlockShared() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--readers_ == 0) lockCv_.notify_all();
}

void routerGate::Lock() {
  std::unique_lock<std::mutex> lk(mu_);
  ++writersWaiting_;
  lockCv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void routerGate::Unlock() {
  std::lock_guard<std::mutex> lk(mu_);
  writer_ = false;
  lockCv_.notify_all();
}

int routerGate::SlotsTaken() {
  std::lock_guard<std::mutex> lk(mu_);
  return slotsTaken_;
}

int routerGate::WaitingWriters() {
  std::lock_guard<std::mutex> lk(mu_);
  return writersWaiting_;
}

}  // namespace nimbrook::jobworker
