#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/thread_pool.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/router/registry.h"

namespace nimbrook::collector {

// One router's outcome of a round.
struct CollectedRouterState {
  std::string RouterID;
  std::string CollectedAt;                    // RFC 3339 UTC, whole seconds
  std::optional<drivers::DeviceState> State;  // set only on success
  std::string Error;                          // empty on success
  std::string Platform;                       // from the registry entry
  // The router gave no answer (its dial or login failed, or nothing could be read): the
  // collection counts against its standing in the schedule.
  bool NoAnswer = false;
  // Of those, the router refused the login.
  bool LoginRefused = false;
  // Of those, its name could not be resolved: nothing reached it.
  bool NotResolved = false;
};

using CollectFunc =
    std::function<CollectedRouterState(const base::Context&, const router::RouterEntry&)>;
// Takes each outcome of a round as soon as it is known, on the round's own thread.
using OutcomeSink = std::function<void(const CollectedRouterState&)>;
using DriverFactory =
    std::function<base::Result<std::unique_ptr<drivers::Driver>>(const std::string& platform)>;

// Collects every registry router, each under its own time-out, on at most
// collection_concurrency threads that take the routers in registry order, those without
// failures first. A collection abandoned at its time-out runs on in the background on its own
// thread (its state is shared, so it may outlive the round and the collector) and keeps its
// router marked in flight, so later rounds skip it until it returns; the round goes on with a
// fresh thread.
//
// A router that gave no answer waits in the dial gate's schedule (by router id) before it is
// tried again, longer after each failure in a row, counted from the start of the round that
// failed; until then a round reports it without dialling, saying when the next try is. A
// collection past its time-out got no answer when no domain came back; one that got answers
// but ran long is a time-out and nothing more. A failure of the agent's own host, and a
// connection refused while other work of the agent held one to the router, leave its standing
// as it was. Each collection holds the gate's work mark of its router while it runs.
class Collector {
 public:
  Collector(const config::Config& cfg, const router::Registry* reg, base::Logger log,
            base::Clock& clock = base::SystemClock());

  // Every outcome, in registry order; each is also handed to sink (when given) the moment it
  // is decided, so that a router's event never waits for the round's slowest router.
  std::vector<CollectedRouterState> CollectAll(const base::Context& ctx,
                                               const OutcomeSink& sink = {});
  size_t RouterCount() const;

  CollectedRouterState collectOne(const base::Context& ctx, const router::RouterEntry& e);
  CollectedRouterState cancelled(const router::RouterEntry& e) const;
  base::Result<std::unique_ptr<drivers::Driver>> getDriver(const std::string& platform) const;
  // The per-router time-out the configuration gives.
  std::chrono::nanoseconds routerTimeout() const;

  static void normalise(drivers::DeviceState& state);

  // Test seams: replace the collection, the time-out, the driver table.
  void setCollectFn(CollectFunc fn) { collectFn_ = std::move(fn); }
  void setTimeoutOverride(std::chrono::nanoseconds t) { timeoutOverride_ = t; }
  void setDriverFactory(DriverFactory f);
  // Where routers' standings are kept (DefaultDialGate unless a test sets one); it must outlive
  // every collection, abandoned ones included.
  void setDialGate(drivers::DialGate* gate);
  // Where the round's threads come from (the process-wide pool unless a test sets one).
  void setThreadPool(base::ThreadPool* pool) { pool_ = pool; }

 private:
  struct Shared;
  struct Round;
  explicit Collector(std::shared_ptr<Shared> s) : shared_(std::move(s)), reg_(nullptr) {}
  static void serveRound(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Round>& r,
                         const base::Context& ctx);
  static bool boundedFor(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Round>& r,
                         size_t k, const base::Context& ctx);
  std::shared_ptr<Shared> shared_;
  const router::Registry* reg_;
  CollectFunc collectFn_;
  std::chrono::nanoseconds timeoutOverride_{0};
  base::ThreadPool* pool_ = &base::ThreadPool::Shared();
};

// The "agent.state" payload of one outcome, written straight into an event body one record at
// a time (keys in ascending order at every level); logs nothing, so it may run twice.
base::Status writeStatePayload(envelope::Writer& w, const CollectedRouterState& outcome);
// Warn "state domain not collected ..." for each domain the payload leaves out.
void logUncollectedDomains(const CollectedRouterState& outcome, const base::Logger& log);

// One round and its events.
void collectRound(const base::Context& ctx, const config::Config& cfg, Collector& c,
                  client::CoreClient& core, const base::Logger& log);
// True once routers are registered; looks every second until limit.
bool waitForRouters(const base::Context& ctx, Collector& c, std::chrono::nanoseconds limit,
                    base::Clock& clock = base::SystemClock());
// The loop: first round as soon as routers appear (within 90 s), then every period.
void runCollector(const base::Context& ctx, const config::Config& cfg, Collector& c,
                  client::CoreClient& core, const base::Logger& log,
                  base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::collector
