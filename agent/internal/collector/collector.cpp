#include "internal/collector/collector.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>

#include "internal/base/text.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/state.h"
#include "internal/router/platforms.h"

namespace nimbrook::collector {

using namespace std::chrono_literals;
using base::Context;
using router::RouterEntry;

struct Collector::Shared {
  config::Config cfg;  // a copy: the fields read here never change after start-up
  base::Logger log;
  base::Clock* clock;
  DriverFactory driverFactory;
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> inFlight;  // guarded by mu

  std::string now() const { return base::FormatRFC3339(clock->Now()); }
};

namespace {

// Counting slots handed out in the order the routers were queued (ticket order), so the
// registry's order decides who goes first; an acquire gives up when the context ends. All
// waiters of a round share one context, so a cancelled ticket never blocks a later one.
class Slots {
 public:
  explicit Slots(int64_t n) : st_(std::make_shared<State>()) { st_->free = n; }
  bool acquire(const Context& ctx, uint64_t ticket) {
    // The wake-up may still be running after Stop; it holds the state, not this object.
    auto stop = ctx.AfterFunc([st = st_] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return (st_->free > 0 && st_->serving == ticket) || ctx.Done(); });
    bool got = !ctx.Done();
    if (got) {
      --st_->free;
      ++st_->serving;
    }
    lk.unlock();
    st_->cv.notify_all();
    stop.Stop();
    return got;
  }
  void release() {
    {
      std::lock_guard lk(st_->mu);
      ++st_->free;
    }
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t free = 0;      // guarded by mu
    uint64_t serving = 0;  // guarded by mu: the next ticket to get a slot
  };
  std::shared_ptr<State> st_;
};

// A one-slot mailbox the abandoned worker can always drop its outcome into.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CollectedRouterState> outcome;  // guarded by mu
};

CollectedRouterState failure(const std::string& id, const std::string& platform, std::string when,
                             std::string err) {
  return CollectedRouterState{.RouterID = id,
                              .CollectedAt = std::move(when),
                              .State = std::nullopt,
                              .Error = std::move(err),
                              .Platform = platform};
}

}  // namespace

Collector::Collector(const config::Config& cfg, const router::Registry* reg, base::Logger log,
                     base::Clock& clock)
    : shared_(std::make_shared<Shared>()), reg_(reg) {
  shared_->cfg = cfg;
  shared_->log = std::move(log);
  shared_->clock = &clock;
  bool demo = cfg.DemoMode;
  shared_->driverFactory = [demo](const std::string& platform) {
    return router::getDriver(platform, demo);
  };
}

void Collector::setDriverFactory(DriverFactory f) { shared_->driverFactory = std::move(f); }

size_t Collector::RouterCount() const { return reg_ == nullptr ? 0 : reg_->Count(); }

base::Result<std::unique_ptr<drivers::Driver>> Collector::getDriver(
    const std::string& platform) const {
  return shared_->driverFactory(platform);
}

std::chrono::nanoseconds Collector::routerTimeout() const {
  if (timeoutOverride_ > 0ns) return timeoutOverride_;
  int64_t interval = shared_->cfg.CollectionIntervalSeconds;
  if (interval <= 0) return 60s;
  std::chrono::nanoseconds half = std::chrono::nanoseconds(std::chrono::seconds(interval)) / 2;
  return std::clamp<std::chrono::nanoseconds>(half, 10s, 60s);
}

CollectedRouterState Collector::cancelled(const RouterEntry& e) const {
  return failure(e.RouterID, e.Platform, shared_->now(),
                 "state collection cancelled: agent shutting down");
}

std::vector<CollectedRouterState> Collector::CollectAll(const Context& ctx) {
  std::vector<RouterEntry> entries = reg_ == nullptr ? std::vector<RouterEntry>{} : reg_->All();
  std::vector<CollectedRouterState> out(entries.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::optional<std::chrono::steady_clock::duration> stuck;
    {
      std::lock_guard lk(shared_->mu);
      auto it = shared_->inFlight.find(e.RouterID);
      if (it != shared_->inFlight.end()) stuck = std::chrono::steady_clock::now() - it->second;
    }
    if (!stuck) {
      todo.push_back(i);
      continue;
    }
    auto rounded = std::chrono::round<std::chrono::seconds>(*stuck);
    shared_->log.Warn(
        "previous state collection has not returned; not starting another",
        {{"router_id", e.RouterID}, {"platform", e.Platform}, {"stuck_for", rounded}});
    out[i] = failure(
        e.RouterID, e.Platform, shared_->now(),
        "previous state collection has not returned after " + base::FormatDuration(rounded));
  }

  int64_t concurrency =
      shared_->cfg.CollectionConcurrency > 0 ? shared_->cfg.CollectionConcurrency : 4;
  Slots slots(concurrency);
  std::vector<std::thread> tasks;
  tasks.reserve(todo.size());
  for (size_t n = 0; n < todo.size(); ++n) {
    size_t i = todo[n];
    tasks.emplace_back([&, i, n] {
      if (!slots.acquire(ctx, n)) {
        out[i] = cancelled(entries[i]);
        return;
      }
      out[i] = collectBounded(ctx, entries[i]);
      slots.release();
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

CollectedRouterState Collector::collectBounded(const Context& ctx, const RouterEntry& e) {
  CollectFunc fn = collectFn_;
  if (!fn) {
    // The worker may outlive this collector; collectOne only touches shared state.
    auto shared = shared_;
    fn = [shared](const Context& c, const RouterEntry& entry) {
      Collector tmp(shared);
      return tmp.collectOne(c, entry);
    };
  }
  return boundedFor(ctx, e.RouterID, e.Platform, routerTimeout(), std::move(fn), e);
}

CollectedRouterState Collector::boundedFor(const Context& ctx, const std::string& routerID,
                                           const std::string& platform,
                                           std::chrono::nanoseconds timeout, CollectFunc fn,
                                           const RouterEntry& e) {
  auto [child, cancel] = Context::WithTimeout(ctx, timeout);
  auto box = std::make_shared<Mailbox>();
  {
    std::lock_guard lk(shared_->mu);
    shared_->inFlight[routerID] = std::chrono::steady_clock::now();
  }
  std::thread([shared = shared_, box, child = child, fn = std::move(fn), e, routerID, platform] {
    CollectedRouterState result;
    try {
      result = fn(child, e);
    } catch (const std::exception& ex) {
      shared->log.Error("driver panicked during state collection",
                        {{"router_id", routerID}, {"platform", platform}, {"panic", ex.what()}});
      result = failure(routerID, platform, shared->now(),
                       std::string("driver panicked during state collection: ") + ex.what());
    } catch (...) {
      shared->log.Error("driver panicked during state collection",
                        {{"router_id", routerID}, {"platform", platform}, {"panic", "unknown"}});
      result = failure(routerID, platform, shared->now(),
                       "driver panicked during state collection: unknown");
    }
    {
      std::lock_guard lk(shared->mu);
      shared->inFlight.erase(routerID);
    }
    {
      std::lock_guard lk(box->mu);
      box->outcome = std::move(result);
    }
    box->cv.notify_all();
  }).detach();

  auto wake = child.AfterFunc([box] {
    std::lock_guard lk(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock lk(box->mu);
  box->cv.wait(lk, [&] { return box->outcome.has_value() || child.Done(); });
  if (box->outcome) {
    CollectedRouterState r = std::move(*box->outcome);
    lk.unlock();
    wake.Stop();
    cancel();
    return r;
  }
  lk.unlock();
  cancel();
  if (ctx.Done()) {
    return failure(routerID, platform, shared_->now(),
                   "state collection cancelled: agent shutting down");
  }
  shared_->log.Error(
      "state collection timed out; abandoning this router for this round so the others still run",
      {{"router_id", routerID}, {"platform", platform}, {"timeout", timeout}});
  return failure(routerID, platform, shared_->now(),
                 "state collection timed out after " + base::FormatDuration(timeout));
}

CollectedRouterState Collector::collectOne(const Context& ctx, const RouterEntry& e) {
  CollectedRouterState out{.RouterID = e.RouterID,
                           .CollectedAt = shared_->now(),
                           .State = std::nullopt,
                           .Error = "",
                           .Platform = e.Platform};
  auto drv = getDriver(e.Platform);
  if (!drv) {
    out.Error = fmt::format("unsupported platform {}: {}", e.Platform, drv.error().message());
    return out;
  }
  auto authLookup = router::authProfileFor(shared_->cfg, e.RouterID);
  if (authLookup.Err) {
    shared_->log.Error("credential lookup failed",
                       {{"router_id", e.RouterID}, {"err", *authLookup.Err}});
  }
  auto& driver = **drv;
  if (auto s = driver.Connect(ctx, router::targetFor(e), authLookup.Profile); !s) {
    out.Error = "connect failed: " + s.error().message();
    return out;
  }
  // A connected driver is let go on every way out, a throwing CollectState included, so the
  // router's session is not left open until it times out on the router's side.
  struct DisconnectOnExit {
    drivers::Driver& d;
    const Context& ctx;
    ~DisconnectOnExit() {
      try {
        (void)d.Disconnect(ctx);
      } catch (...) {
      }
    }
  } disconnect{driver, ctx};
  auto state = driver.CollectState(ctx, drivers::ManagedScope{});
  if (!state) {
    out.Error = "state collection failed: " + state.error().message();
    return out;
  }
  normalise(*state);
  out.State = std::move(*state);
  shared_->log.Info("state collected", {{"router_id", e.RouterID}, {"platform", e.Platform}});
  return out;
}

void Collector::normalise(drivers::DeviceState& state) {
  auto noted = [&](const char* domain) {
    return state.DomainErrors && state.DomainErrors->count(domain) > 0;
  };
  if (state.BGPNeighbors) {
    for (auto& n : *state.BGPNeighbors) {
      if (n.Uptime.empty() && n.UptimeSeconds > 0)
        n.Uptime = drivers::FormatUptime(n.UptimeSeconds);
    }
  } else if (!noted("bgp_neighbors")) {
    state.BGPNeighbors.emplace();
  }
  if (!state.PrefixLists && !noted("prefix_lists")) state.PrefixLists.emplace();
  if (!state.PolicyNames && !noted("policy_names")) state.PolicyNames.emplace();
}

drivers::Json statePayload(const CollectedRouterState& o, const base::Logger& log) {
  // The payload is a map, so its keys go out in ascending order; the records inside it keep
  // their own field order.
  std::map<std::string, drivers::Json> p;
  p["router_id"] = o.RouterID;
  p["collected_at"] = o.CollectedAt;
  auto sorted = [&p] {
    drivers::Json out = drivers::Json::object();
    for (auto& [k, v] : p) out[k] = std::move(v);
    return out;
  };
  if (!o.Error.empty() || !o.State) {
    p["platform"] = o.Platform;
    p["unreachable"] = true;
    p["collect_error"] = o.Error;
    return sorted();
  }
  const auto& s = *o.State;
  p["router_facts"] = s.RouterFacts ? drivers::Json(*s.RouterFacts) : drivers::Json(nullptr);
  p["platform"] = s.Platform;
  auto domain = [&](const char* name, auto&& value) {
    if (s.DomainErrors) {
      auto it = s.DomainErrors->find(name);
      if (it != s.DomainErrors->end()) {
        log.Warn("state domain not collected — reporting it as NOT OBSERVED rather than empty",
                 {{"router_id", o.RouterID}, {"domain", name}, {"err", it->second}});
        return;
      }
    }
    p[name] = value ? drivers::Json(*value) : drivers::Json(nullptr);
  };
  domain("bgp_neighbors", s.BGPNeighbors);
  domain("prefix_lists", s.PrefixLists);
  domain("policy_names", s.PolicyNames);
  domain("interfaces", s.Interfaces);
  if (!s.ObservedConfig.empty()) p["observed_config"] = drivers::Json(s.ObservedConfig);
  return sorted();
}

void collectRound(const Context& ctx, const config::Config& cfg, Collector& c,
                  client::CoreClient& core, const base::Logger& log) {
  auto start = std::chrono::steady_clock::now();
  auto outcomes = c.CollectAll(ctx);
  int ok = 0, failed = 0;
  for (const auto& o : outcomes) {
    if (!o.Error.empty() || !o.State) {
      log.Warn("state collection error", {{"router_id", o.RouterID}, {"err", o.Error}});
      if (auto s = core.SubmitState(ctx, cfg.AgentID, statePayload(o, log)); !s) {
        log.Warn("unreachable-state submission failed",
                 {{"router_id", o.RouterID}, {"err", s.error()}});
      }
      ++failed;
      continue;
    }
    const auto& st = *o.State;
    log.Info("state collected", {{"router_id", o.RouterID},
                                 {"bgp_neighbors", st.BGPNeighbors ? st.BGPNeighbors->size() : 0},
                                 {"prefix_lists", st.PrefixLists ? st.PrefixLists->size() : 0},
                                 {"interfaces", st.Interfaces ? st.Interfaces->size() : 0}});
    // Built after the count line: it logs each domain it leaves out.
    if (auto s = core.SubmitState(ctx, cfg.AgentID, statePayload(o, log)); !s) {
      log.Warn("state submission failed", {{"router_id", o.RouterID}, {"err", s.error()}});
    }
    ++ok;
  }
  auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.Info("state collection round complete",
           {{"routers", outcomes.size()}, {"ok", ok}, {"failed", failed}, {"took", took}});
}

bool waitForRouters(const Context& ctx, Collector& c, std::chrono::nanoseconds limit,
                    base::Clock& clock) {
  if (c.RouterCount() > 0) return true;
  auto deadline = clock.Monotonic() + std::chrono::duration_cast<base::MonoTime::duration>(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.Monotonic());
    if (left <= 0ns) return c.RouterCount() > 0;
    if (!clock.Sleep(ctx, std::min<std::chrono::nanoseconds>(1s, left))) return false;
    if (c.RouterCount() > 0) return true;
  }
}

void runCollector(const Context& ctx, const config::Config& cfg, Collector& c,
                  client::CoreClient& core, const base::Logger& log, base::Clock& clock) {
  std::chrono::seconds period(cfg.CollectionIntervalSeconds > 0 ? cfg.CollectionIntervalSeconds
                                                                : 300);
  // The ticker starts before the wait: the first periodic round is one period after start.
  base::Ticker ticker(clock, period, clock.Monotonic() + period);
  if (waitForRouters(ctx, c, 90s, clock)) {
    collectRound(ctx, cfg, c, core, log);
  } else {
    log.Info("no routers registered yet; first state collection will run on the normal interval",
             {{"waited", std::chrono::nanoseconds(90s)}});
  }
  while (ticker.Wait(ctx)) collectRound(ctx, cfg, c, core, log);
}

}  // namespace nimbrook::collector
