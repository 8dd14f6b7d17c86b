#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace nimbrook::jobworker {

// One router id's line of jobs, in the order the agent received them. A job starts only once
// every job received before it has started; one that changes the router then waits until
// none runs, a read-only one until no changing job runs and fewer than kMaxReaders read-only
// jobs run. Read-only jobs next to each other in the line so share the router, and no job is
// ever overtaken by one received after it. Thread-safe; lives as long as a place in it.
class routerGate : public std::enable_shared_from_this<routerGate> {
 public:
  static constexpr int kMaxReaders = 4;

  // One job's place, from its receipt until it has run or left. Owned by the job's task.
  class Place {
   public:
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Leave(): a place dropped unused never holds up the jobs behind it.
    ~Place();

    // Waits for the job's turn. False when ctx ended first (or ends at its turn): the place is
    // given up and the job must not start.
    bool Wait(const base::Context& ctx);
    // A waiting job gives up its place at once; a running one frees the router. Once only;
    // later calls do nothing.
    void Leave();
    base::MonoTime Joined() const { return joined_; }

   private:
    friend class routerGate;
    enum class State { kWaiting, kRunning, kGone };
    Place(std::shared_ptr<routerGate> gate, bool readOnly, base::MonoTime joined)
        : gate_(std::move(gate)), readOnly_(readOnly), joined_(joined) {}

    const std::shared_ptr<routerGate> gate_;
    const bool readOnly_;
    const base::MonoTime joined_;
    State state_ = State::kWaiting;  // guarded by gate_->mu_
    // guarded by gate_->mu_: a place joined with OnTurn holds itself while it waits
    std::function<void(std::shared_ptr<Place>, bool)> onTurn_;
    std::shared_ptr<Place> self_;
  };

  // Told the place when its turn comes (true: it runs now) or when DropWaiting takes it out of
  // the line (false: it has left). Called once, on whichever thread moved the line, never
  // under the gate's lock.
  using OnTurn = std::function<void(std::shared_ptr<Place>, bool admitted)>;

  // Takes the next place in the line; called where the job is received, before its task
  // starts, so the line keeps the order of receipt whatever order the tasks start in.
  std::shared_ptr<Place> Join(bool readOnly, base::MonoTime now);
  // The same, for a job that holds no thread while it waits: onTurn is told instead (maybe at
  // once, before Join returns). The place is the gate's until then.
  std::weak_ptr<Place> Join(bool readOnly, base::MonoTime now, OnTurn onTurn);
  // Takes one such place out of the line while it still waits and tells it (false).
  void Drop(const std::shared_ptr<Place>& place);
  // Takes every place joined with OnTurn that still waits out of the line and tells each
  // (false). For a stop: none of them will run.
  void DropWaiting();
  // Places of one kind (read-only or changing) waiting in the line.
  int WaitingOf(bool readOnly);
  // Whether a job of that kind joining now would wait rather than start.
  bool WouldWait(bool readOnly);

  // Snapshots for observing a line from outside (tests, diagnostics).
  int Running();
  int RunningReaders();
  int Waiting();

 private:
  using Turns = std::vector<std::pair<OnTurn, std::shared_ptr<Place>>>;
  // Starts the jobs at the head of the line that may start now; what to tell their places
  // once the lock is let go goes into told.
  void admitLocked(Turns& told);
  static void tell(Turns& told, bool admitted);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Place*> line_;  // guarded by mu_; the waiting places, in order received
  int waitingReaders_ = 0;   // guarded by mu_; the read-only places in line_
  int readers_ = 0;          // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

}  // namespace nimbrook::jobworker
