#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace nimbrook::drivers {

// Paces dials per router host across the process, on every transport (SSH, NETCONF, HTTPS
// APIs, gNMI, RouterOS API): dials to one host start at least 1 s apart, in the order their
// Acquire calls took the lock. Pacing is all a dial ever waits for: a job is never refused or
// held back because a router kept failing.
//
// It also keeps each router's standing, by host and port (several routers may share an
// address behind a console server or NAT): how many times in a row it gave no answer, and from
// when the collector may try it again. The collector's schedule reads it and skips a router
// until then; a collection that got no answer, and every dial's outcome (a job's included),
// update it. The wait after k failures in a row is 30 s doubled k-1 times, at most 10 min.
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
  // router at host and port (the router's own port, not a second port its driver dials). The
  // context's end while waiting is returned unchanged, without dialling. A dial the caller
  // cancelled says nothing of the router and is not counted; one that ran out its deadline is.
  // A failed dial counts as one more time without an answer; one that succeeded makes the
  // router due at once, keeping its count until a collection gets an answer.
  template <class F>
  std::invoke_result_t<F&> Dial(const base::Context& ctx, std::string_view host, int port,
                                F&& dial) {
    if (auto a = Acquire(ctx, host); !a) return base::Fail(a.error());
    auto outcome = dial();
    const auto ended = ctx.Err();
    if (!outcome && ended && base::IsCanceled(*ended)) return outcome;
    if (outcome) {
      dialled(host, port, nullptr);
    } else {
      dialled(host, port, &outcome.error());
    }
    return outcome;
  }

  // A router's standing in the collector's schedule.
  struct Standing {
    int Failures = 0;           // times in a row without an answer
    base::Duration RetryIn{0};  // until it may be tried again; zero or less: due now
    std::string LastError;      // the last of those failures
  };
  Standing RouterStanding(std::string_view host, int port);

  // A collection's end. With noAnswer (what it ended with) the router counts one more failure
  // than it had when the collection began (failuresBefore), or than it has now when a dial of
  // its own counted meanwhile, and waits the back-off of that count; without, the router
  // answered and its count is cleared.
  void NoteCollection(std::string_view host, int port, int failuresBefore,
                      const std::string* noAnswer);

  // The wait after the given number of failures in a row (at least 1).
  base::Duration BackoffAfter(int failures) const;

 private:
  struct hostState {
    base::Duration nextAllowed{0};  // on the gate's time line; zero lies in the past
  };
  struct routerState {
    int failures = 0;
    base::Duration retryAt{0};  // on the gate's time line
    std::string lastError;
  };

  base::Duration now() const;
  base::Status wait(const base::Context& ctx, base::Duration d) const;
  void dialled(std::string_view host, int port, const base::Error* failure);
  routerState& router(std::string_view host, int port);  // mu_ held

  base::Clock* clock_ = nullptr;  // none: the steady clock
  Waiter waiter_;
  base::Duration baseBackoff_ = kBaseBackoff;
  base::Duration maxBackoff_ = kMaxBackoff;
  std::mutex mu_;
  std::map<std::string, hostState, std::less<>> hosts_;         // guarded by mu_; never pruned
  std::map<std::pair<std::string, int>, routerState> routers_;  // guarded by mu_; never pruned
};

// A gate with the settings above, the steady clock and empty maps.
std::unique_ptr<DialGate> NewDialGate();

// The one gate of the process, shared by every router dial.
DialGate& DefaultDialGate();

}  // namespace nimbrook::drivers
