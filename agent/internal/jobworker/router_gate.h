#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/base/context.h"

namespace nimbrook::jobworker {

// One router's admission: up to kSlots read-only jobs at once, or one exclusive job. A job
// waiting for the exclusive lock keeps later readers out, so a stream of read-only jobs can
// never starve a deploy. Thread-safe; never destroyed while jobs use it.
class routerGate {
 public:
  static constexpr int kSlots = 4;

  // Takes one read-only slot; false (nothing taken) when ctx ends first.
  bool AcquireSlot(const base::Context& ctx);
  void ReleaseSlot();
  // Read lock, taken after a slot; waits behind any writer, uncancellable.
  void LockShared();
  void UnlockShared();
  // Exclusive lock; waits without limit or cancellation.
  void Lock();
  void Unlock();

  // Snapshots for observing a gate from outside (tests, diagnostics).
  int SlotsTaken();
  int WaitingWriters();

 private:
  std::mutex mu_;
  std::condition_variable slotCv_;
  std::condition_variable lockCv_;
  int slotsTaken_ = 0;      // guarded by mu_
  int readers_ = 0;         // guarded by mu_
  int writersWaiting_ = 0;  // guarded by mu_
  bool writer_ = false;     // guarded by mu_
};

}  // namespace nimbrook::jobworker
