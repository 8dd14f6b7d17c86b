#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/drivers/driver.h"

namespace nimbrook::drivers {

// Work a router may still be doing after the agent stopped waiting for it: a load whose end
// was never seen, a configure request whose answer was lost. Drivers live for one job, the
// router's work does not, so the mark is kept here, per router, for the next driver of that
// router to wait out before it starts work of its own. Thread-safe; the lock is never held
// across a wait.
class RouterWork {
 public:
  struct Mark {
    // Past this (on the clock of the driver that noted it) the router has stopped the work by
    // itself; nullopt: it has no bound there, and only a barrier request can tell its end.
    std::optional<base::MonoTime> Until;
    std::string What;  // for the waiter's log line, e.g. "a load whose end was not seen"
  };

  RouterWork() = default;
  RouterWork(const RouterWork&) = delete;
  RouterWork& operator=(const RouterWork&) = delete;

  // The router may run work until `until`. A mark never shortens one already held.
  void NoteUntil(std::string_view router, base::MonoTime until, std::string what);
  // The router may run work that nothing on it bounds.
  void NoteUnbounded(std::string_view router, std::string what);
  // The mark of this router that has not passed by `now`: an unbounded one first, else the
  // latest bounded one. Marks that have passed are dropped.
  std::optional<Mark> Pending(std::string_view router, base::MonoTime now);
  // A barrier request showed the unbounded work has ended; bounded marks stay.
  void ClearUnbounded(std::string_view router);

 private:
  struct entry {
    std::optional<base::MonoTime> until;
    std::string untilWhat;
    std::optional<std::string> unbounded;
  };
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> routers_;  // guarded by mu_; pruned as marks pass
};

// The table of the process: every driver the platform table makes uses it.
RouterWork& DefaultRouterWork();

// The key a router's marks are kept under: its management host as given (one box whatever
// port or protocol reached it), else its router id.
std::string RouterWorkKey(const Target& target);

}  // namespace nimbrook::drivers
