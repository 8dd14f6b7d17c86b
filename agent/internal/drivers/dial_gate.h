#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/faults.h"

namespace nimbrook::drivers {

// Paces dials per router host across the process, on every transport (SSH, NETCONF, HTTPS
// APIs, gNMI, RouterOS API): dials to one host start at least 1 s apart, in the order their
// Acquire calls took the lock. Pacing is all a dial ever waits for: a job is never refused or
// held back because a router kept failing.
//
// It also keeps each router's standing, by router id (several routers may share a host and
// port: one box registered twice, a console server that picks the line by user name): how many
// times in a row it gave no answer, and from when the collector may try it again. The
// collector's schedule reads it and skips a router until then; a collection that got no answer,
// and every dial's outcome (a job's included), update it. The wait after k failures in a row is
// 30 s doubled k-1 times, at most 10 min, counted from the start of the round that failed.
//
// And it keeps the record of which routers have work in progress (a collection, a job), shared
// by the collector and the job worker: a router that closes a connection before the login while
// the agent holds another to it refused an extra session, which says nothing of its health.
// Neither that nor a failure of the agent's own host counts against a router.
//
// Thread-safe; the lock is never held across a wait. The host key is used exactly as given: an
// IPv6 literal is one key, not split at a colon.
class DialGate {
 public:
  // Waits d under ctx; returns the context's error when it ended first.
  using Waiter = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

  static constexpr base::Duration kSpacing = std::chrono::seconds(1);
  static constexpr base::Duration kBaseBackoff = std::chrono::seconds(30);
  static constexpr base::Duration kMaxBackoff = std::chrono::minutes(10);

  // Monotonic time and a wait on the context.
  DialGate();
  // Time from clock; waits through waiter, or clock.Sleep when no waiter is given. The
  // back-off bounds may be scaled down for tests that run a schedule in real time.
  explicit DialGate(base::Clock& clock, Waiter waiter = nullptr,
                    base::Duration baseBackoff = kBaseBackoff,
                    base::Duration maxBackoff = kMaxBackoff);

  DialGate(const DialGate&) = delete;
  DialGate& operator=(const DialGate&) = delete;

  // Waits for the host's next dial slot. Ok means dial now; an error is the context's (its
  // deadline or cancel), and nothing is to be dialled. A wait cut short keeps its slot.
  base::Status Acquire(const base::Context& ctx, std::string_view host);

  // Acquire, then dial() (which returns a Result), then the outcome into the standing of the
  // router with that id. The context's end while waiting is returned unchanged, without
  // dialling. A dial the caller cancelled says nothing of the router and is not counted; one
  // that ran out its deadline is. A failed dial counts as one more time without an answer,
  // except a failure of the agent's own host, and a connection the router closed before the
  // login while other work held one to it: that one fails with the refused-session error
  // (IsRefusedExtraSession). One that succeeded makes the router due at once, keeping its count
  // until a collection gets an answer. The caller holds a Work mark of the router.
  template <class F>
  std::invoke_result_t<F&> Dial(const base::Context& ctx, std::string_view host,
                                std::string_view router, F&& dial) {
    if (auto a = Acquire(ctx, host); !a) return base::Fail(a.error());
    auto outcome = dial();
    const auto ended = ctx.Err();
    if (!outcome && ended && base::IsCanceled(*ended)) return outcome;
    if (outcome) {
      dialled(router, nullptr);
    } else if (auto refused = dialled(router, &outcome.error())) {
      return base::Fail(std::move(*refused));
    }
    return outcome;
  }

  // A router's standing in the collector's schedule.
  struct Standing {
    int Failures = 0;           // times in a row without an answer
    base::Duration RetryIn{0};  // until it may be tried again; zero or less: due now
    std::string LastError;      // the last of those failures
    bool LoginRefused = false;  // the last failure was the router refusing the login
    bool NotResolved = false;   // the last failure was its name, which nothing answered for
  };
  Standing RouterStanding(std::string_view router);

  // The gate's time line, on which a round's start is given to NoteCollection.
  base::Duration Now() const { return now(); }

  // A collection's end. With noAnswer (what it ended with) the router counts one more failure
  // than it had when the collection began (failuresBefore), or than it has now when a dial of
  // its own counted meanwhile, and waits the back-off of that count from roundStart, less a
  // jitter of up to half of it, so that routers that failed together are not all due in one
  // round again; without, the router answered and its count is cleared. A collection of the
  // router at another place than the one it now has (where, see Locate) is not noted.
  void NoteCollection(std::string_view router, int failuresBefore, base::Duration roundStart,
                      const std::string* noAnswer, bool loginRefused = false,
                      std::string_view where = {}, bool notResolved = false);

  // Where the router id now points (its address, port and platform, as one text). A router
  // id that moved is a new box: its standing starts afresh.
  void Locate(std::string_view router, std::string_view where);

  // Replaces the jitter's source: a share of the back-off in [0, 1) to take off the wait.
  // Zero gives the back-offs exactly, for tests that check them.
  void setJitter(std::function<double()> share);

  // The wait after the given number of failures in a row (at least 1).
  base::Duration BackoffAfter(int failures) const;

  // Work in progress on a router, from Begin until the mark is dropped.
  class Work {
   public:
    Work() = default;
    Work(Work&& o) noexcept
        : gate_(std::exchange(o.gate_, nullptr)), router_(std::move(o.router_)) {}
    Work& operator=(Work&& o) noexcept {
      if (this != &o) {
        End();
        gate_ = std::exchange(o.gate_, nullptr);
        router_ = std::move(o.router_);
      }
      return *this;
    }
    ~Work() { End(); }
    void End();

   private:
    friend class DialGate;
    Work(DialGate* gate, std::string router) : gate_(gate), router_(std::move(router)) {}
    DialGate* gate_ = nullptr;
    std::string router_;
  };
  // Marks a collection or a job on the router until the mark ends.
  Work Begin(std::string_view router);
  // How many marks the router holds now.
  int WorkOn(std::string_view router);

 private:
  struct hostState {
    base::Duration nextAllowed{0};  // on the gate's time line; zero lies in the past
  };
  struct routerState {
    int failures = 0;
    base::Duration retryAt{0};  // on the gate's time line
    std::string lastError;
    bool loginRefused = false;
    bool notResolved = false;
    int work = 0;       // marks held
    std::string where;  // empty until located
  };

  base::Duration now() const;
  base::Status wait(const base::Context& ctx, base::Duration d) const;
  // The outcome into the standing; the error to return instead when the failure was a refused
  // extra session.
  std::optional<base::Error> dialled(std::string_view router, const base::Error* failure);
  routerState& routerAt(std::string_view router);  // mu_ held
  // The wait after failures in a row, less the jitter; mu_ held.
  base::Duration jitteredBackoff(int failures);

  base::Clock* clock_ = nullptr;  // none: the steady clock
  Waiter waiter_;
  base::Duration baseBackoff_ = kBaseBackoff;
  base::Duration maxBackoff_ = kMaxBackoff;
  std::mutex mu_;
  std::function<double()> jitter_;  // guarded by mu_; none: the gate's own random source
  uint64_t jitterState_;            // guarded by mu_
  std::map<std::string, hostState, std::less<>> hosts_;      // guarded by mu_; never pruned
  std::map<std::string, routerState, std::less<>> routers_;  // guarded by mu_; never pruned
};

// What a connection the router closed while the agent held another to it fails with.
inline constexpr char kRefusedExtraSession[] =
    "the router refused another connection while the agent held one to it; it may allow only "
    "one management session";
struct RefusedExtraSession {};
inline bool IsRefusedExtraSession(const base::Error& e) {
  return e.payload<RefusedExtraSession>() != nullptr;
}

// A gate with the settings above, the steady clock and empty maps.
std::unique_ptr<DialGate> NewDialGate();

// The one gate of the process, shared by every router dial.
DialGate& DefaultDialGate();

}  // namespace nimbrook::drivers
