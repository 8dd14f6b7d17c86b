#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace nimbrook::drivers {

// Paces dials per router host across the process, on every transport (SSH, NETCONF, HTTPS
// APIs, gNMI, RouterOS API): dials to one host start at least 1 s apart,
// in the order their Acquire calls took the lock, and a host whose dials keep failing is backed
// off (2, 4, 8, 16, 32, then 60 s). From the fifth consecutive failure on, a dial asked for
// inside the back-off is refused at once instead of waiting. Thread-safe; the lock is never
// held across a wait.
//
// The host key is used exactly as given: an IPv6 literal is one key, not split at a colon.
class DialGate {
 public:
  // Waits d under ctx; returns the context's error when it ended first.
  using Waiter = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

  static constexpr base::Duration kSpacing = std::chrono::seconds(1);
  static constexpr base::Duration kBaseBackoff = std::chrono::seconds(2);
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(60);
  static constexpr int kFailureThreshold = 5;

  // Monotonic time and a wait on the context.
  DialGate();
  // Time from clock; waits through waiter, or clock.Sleep when no waiter is given.
  explicit DialGate(base::Clock& clock, Waiter waiter = nullptr);

  DialGate(const DialGate&) = delete;
  DialGate& operator=(const DialGate&) = delete;

  // Call right before a dial. Ok means dial now. An error means do not dial: either
  // "not dialling <host>: 5 consecutive failures, cooling down for <d>" or the context's
  // error. The wait for a slot ends with ctx (its deadline or cancel), so a caller that gave
  // up never waits on here; a wait cut short that way keeps its slot.
  base::Status Acquire(const base::Context& ctx, std::string_view host);

  // Call right after the dial with its outcome (success includes authentication); not after
  // a refused Acquire.
  template <class T>
  void Report(std::string_view host, const base::Result<T>& outcome) {
    report(host, !outcome.has_value());
  }

  // Acquire, then dial() (which returns a Result) and Report of its outcome. A refusal or the
  // context's end is returned unchanged, without dialling and without a Report. A dial the
  // caller cancelled says nothing of the host and is not reported; one that ran out its
  // deadline is (a stalled host is what the back-off is for).
  template <class F>
  std::invoke_result_t<F&> Dial(const base::Context& ctx, std::string_view host, F&& dial) {
    if (auto a = Acquire(ctx, host); !a) return base::Fail(a.error());
    auto outcome = dial();
    const auto ended = ctx.Err();
    if (!outcome && ended && base::IsCanceled(*ended)) return outcome;
    Report(host, outcome);
    return outcome;
  }

 private:
  struct hostState {
    base::Duration nextAllowed{0};  // on the gate's time line; zero lies in the past
    int failures = 0;
  };

  base::Duration now() const;
  base::Status wait(const base::Context& ctx, base::Duration d) const;
  hostState& state(std::string_view host);  // mu_ held
  void report(std::string_view host, bool failed);

  base::Clock* clock_ = nullptr;  // none: the steady clock
  Waiter waiter_;
  std::mutex mu_;
  std::map<std::string, hostState, std::less<>> hosts_;  // guarded by mu_; never pruned
};

// Carried by the cool-down refusal of Acquire: nothing was dialled.
struct DialRefused {};
inline bool IsDialRefused(const base::Error& e) { return e.payload<DialRefused>() != nullptr; }

// A gate with the settings above, the steady clock and an empty host map.
std::unique_ptr<DialGate> NewDialGate();

// The one gate of the process, shared by every router dial.
DialGate& DefaultDialGate();

}  // namespace nimbrook::drivers
