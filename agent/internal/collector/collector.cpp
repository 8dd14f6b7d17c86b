#include "internal/collector/collector.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>

#include "internal/base/faults.h"
#include "internal/base/log_writer.h"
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
  drivers::DialGate* gate = &drivers::DefaultDialGate();
  std::mutex mu;
  // guarded by mu; by router id and where it points
  std::map<std::string, std::chrono::steady_clock::time_point> inFlight;

  std::string now() const { return base::FormatRFC3339(clock->Now()); }
};

namespace {

CollectedRouterState failure(const std::string& id, const std::string& platform, std::string when,
                             std::string err) {
  return CollectedRouterState{.RouterID = id,
                              .CollectedAt = std::move(when),
                              .State = std::nullopt,
                              .Error = std::move(err),
                              .Platform = platform};
}

bool observed(const drivers::DeviceState& s, const char* domain, bool present) {
  return present && !(s.DomainErrors && s.DomainErrors->contains(domain));
}

// Whether a collection that ran past its deadline had heard from the router: reads after the
// deadline fail at once, so what the driver still reports came before it.
bool answeredBeforeDeadline(const CollectedRouterState& late) {
  if (!late.State) return false;
  const auto& s = *late.State;
  return observed(s, drivers::kDomainBGPNeighbors, s.BGPNeighbors.has_value()) ||
         observed(s, drivers::kDomainPrefixLists, s.PrefixLists.has_value()) ||
         observed(s, drivers::kDomainPolicyNames, s.PolicyNames.has_value()) ||
         observed(s, drivers::kDomainInterfaces, s.Interfaces.has_value()) ||
         !s.ObservedConfig.empty();
}

std::string hostPort(const RouterEntry& e) {
  if (e.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", e.Host, e.Port);
  return fmt::format("{}:{}", e.Host, e.Port);
}

// The box a router id points at: another address, port or platform is another box, with a
// standing and a collection of its own.
std::string whereOf(const RouterEntry& e) { return hostPort(e) + " " + e.Platform; }

// The in-flight key: a collection stuck on a box the router id has left does not hold back
// the new one.
std::string flightKey(const RouterEntry& e) { return e.RouterID + "\n" + whereOf(e); }

// A round starts a moment after its tick, by a lag that varies from round to round: a router
// whose wait ends within this share of it after the round's start is due in that round, so a
// wait of n periods ends by the round n periods on.
constexpr int kWaitSlackShare = 50;

// How long a round waits for a collection past its time-out before it gives up on it.
constexpr auto kLateGrace = std::chrono::seconds(1);

// A failure of the agent's own host, as the event tells it.
std::string ownFault(std::string_view what, std::string_view why) {
  return fmt::format("the agent could not {}: {}, on this host", what, why);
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

void Collector::setDialGate(drivers::DialGate* gate) { shared_->gate = gate; }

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

// One round's routers and outcomes. The round's threads hold it, so a collection the round
// abandoned can still finish (and drop its outcome) after CollectAll has returned.
struct Collector::Round {
  std::vector<RouterEntry> entries;  // fixed
  // fixed: entries to collect, those without failures first, each part in registry order
  std::vector<size_t> todo;
  std::vector<int> failuresBefore;   // fixed: by entry, its failures in a row as the round began
  base::Duration roundStart{0};      // fixed: on the dial gate's time line
  CollectFunc fn;                    // fixed
  bool ownFn = false;                // fixed: fn is collectOne
  std::chrono::nanoseconds timeout;  // fixed
  std::mutex mu;
  std::condition_variable cv;             // CollectAll waits here: the last outcome, a time-out
  std::vector<CollectedRouterState> out;  // guarded by mu
  std::vector<bool> decided;              // guarded by mu; by position in todo
  size_t next = 0;                        // guarded by mu: the next position to hand out
  size_t undecided = 0;                   // guarded by mu
  size_t workers = 0;                     // guarded by mu: threads taking routers (not abandoned)
  // guarded by mu: positions whose context ended, with when
  std::deque<std::pair<size_t, std::chrono::steady_clock::time_point>> expired;
  bool sinking = false;      // fixed: outcomes are handed on as they are decided
  std::deque<size_t> ready;  // guarded by mu: entries decided, not yet handed on

  // Records k's outcome unless another already has; true when this one did. An outcome of the
  // round's own making takes its time from stamp here, while k is undecided and so the round,
  // and the collector's clock with it, still live: a thread the round gave up on must not read
  // the clock after the round has ended.
  bool decide(size_t k, CollectedRouterState r, const Shared* stamp = nullptr) {
    std::lock_guard lk(mu);
    if (decided[k]) return false;
    if (stamp != nullptr) r.CollectedAt = stamp->now();
    decided[k] = true;
    out[todo[k]] = std::move(r);
    if (sinking) {
      ready.push_back(todo[k]);
      cv.notify_one();
    }
    if (--undecided == 0) cv.notify_one();
    return true;
  }
  // Entry i's outcome is in out, to be handed on; mu held.
  void settled(size_t i) {
    if (sinking) ready.push_back(i);
  }
};

std::vector<CollectedRouterState> Collector::CollectAll(const Context& ctx,
                                                        const OutcomeSink& sink) {
  auto r = std::make_shared<Round>();
  r->sinking = static_cast<bool>(sink);
  r->entries = reg_ == nullptr ? std::vector<RouterEntry>{} : reg_->All();
  r->out.resize(r->entries.size());
  r->failuresBefore.assign(r->entries.size(), 0);
  r->roundStart = shared_->gate->Now();
  std::vector<size_t> retries;  // routers due again after failures: behind the others
  for (size_t i = 0; i < r->entries.size(); ++i) {
    const auto& e = r->entries[i];
    std::optional<std::chrono::steady_clock::duration> stuck;
    {
      std::lock_guard lk(shared_->mu);
      auto it = shared_->inFlight.find(flightKey(e));
      if (it != shared_->inFlight.end()) stuck = std::chrono::steady_clock::now() - it->second;
    }
    if (!stuck) {
      shared_->gate->Locate(e.RouterID, whereOf(e));
      const auto standing = shared_->gate->RouterStanding(e.RouterID);
      r->failuresBefore[i] = standing.Failures;
      if (standing.Failures == 0) {
        r->todo.push_back(i);
      } else if (standing.RetryIn <=
                 shared_->gate->BackoffAfter(standing.Failures) / kWaitSlackShare) {
        retries.push_back(i);
      } else {
        const auto next = shared_->clock->Now() +
                          std::chrono::duration_cast<base::WallTime::duration>(standing.RetryIn);
        const std::string why = standing.NotResolved ? fmt::format("could not resolve {}", e.Host)
                                : standing.LoginRefused
                                    ? fmt::format("{} refused the login", hostPort(e))
                                    : fmt::format("no answer from {}", hostPort(e));
        r->out[i] = failure(e.RouterID, e.Platform, shared_->now(),
                            fmt::format("not collected: {} ({} failure{} in a row, the last: {}); "
                                        "next try after {}",
                                        why, standing.Failures, standing.Failures == 1 ? "" : "s",
                                        standing.LastError, base::FormatRFC3339(next)));
        r->settled(i);
      }
      continue;
    }
    auto rounded = std::chrono::round<std::chrono::seconds>(*stuck);
    shared_->log.Warn(
        "previous state collection has not returned; not starting another",
        {{"router_id", e.RouterID}, {"platform", e.Platform}, {"stuck_for", rounded}});
    r->out[i] = failure(
        e.RouterID, e.Platform, shared_->now(),
        "previous state collection has not returned after " + base::FormatDuration(rounded));
    r->settled(i);
  }
  r->todo.insert(r->todo.end(), retries.begin(), retries.end());
  r->decided.assign(r->todo.size(), false);
  r->undecided = r->todo.size();
  r->timeout = routerTimeout();
  r->fn = collectFn_;
  r->ownFn = !collectFn_;
  if (!r->fn) {
    // A collection may outlive this collector; collectOne only touches shared state.
    r->fn = [shared = shared_](const Context& c, const RouterEntry& entry) {
      Collector tmp(shared);
      return tmp.collectOne(c, entry);
    };
  }

  // At most `concurrency` threads take routers in registry order, each collecting one at a
  // time on its own thread. A collection that outlives its time-out keeps its thread (a driver
  // call cannot be interrupted) and a fresh thread takes its place in the round.
  const size_t concurrency = static_cast<size_t>(
      shared_->cfg.CollectionConcurrency > 0 ? shared_->cfg.CollectionConcurrency : 4);
  std::unique_lock lk(r->mu);
  for (;;) {
    // Those that ended on their own in the meantime are done with.
    std::erase_if(r->expired, [&](const auto& x) { return r->decided[x.first]; });
    while (!r->expired.empty()) {
      const size_t k = r->expired.front().first;
      if (!ctx.Done() &&
          std::chrono::steady_clock::now() < r->expired.front().second + kLateGrace) {
        break;
      }
      r->expired.pop_front();
      const auto& e = r->entries[r->todo[k]];
      r->decided[k] = true;
      --r->undecided;
      --r->workers;            // its thread stays with the collection
      r->settled(r->todo[k]);  // handed on once the lock is let go, with its outcome below
      if (ctx.Done()) {
        r->out[r->todo[k]] = cancelled(e);
        continue;
      }
      shared_->log.Error(
          "state collection timed out; abandoning this router for this round so the others "
          "still run",
          {{"router_id", e.RouterID}, {"platform", e.Platform}, {"timeout", r->timeout}});
      r->out[r->todo[k]] =
          failure(e.RouterID, e.Platform, shared_->now(),
                  "state collection timed out after " + base::FormatDuration(r->timeout));
    }
    if (ctx.Done()) {
      // Routers not yet handed out never start.
      for (; r->next < r->todo.size(); ++r->next) {
        r->decided[r->next] = true;
        --r->undecided;
        r->out[r->todo[r->next]] = cancelled(r->entries[r->todo[r->next]]);
        r->settled(r->todo[r->next]);
      }
    }
    while (r->workers < concurrency && r->next < r->todo.size()) {
      ++r->workers;
      lk.unlock();
      auto started = pool_->Go([shared = shared_, r, ctx] { serveRound(shared, r, ctx); });
      lk.lock();
      if (started) continue;
      --r->workers;
      // The router this thread would have taken next fails; the round goes on with the
      // threads it has, and tries again only when it has none.
      if (r->next >= r->todo.size()) break;
      size_t k = r->next++;
      const auto& e = r->entries[r->todo[k]];
      shared_->log.Error(
          "could not start state collection",
          {{"router_id", e.RouterID}, {"platform", e.Platform}, {"err", started.error()}});
      r->decided[k] = true;
      --r->undecided;
      r->out[r->todo[k]] =
          failure(e.RouterID, e.Platform, shared_->now(),
                  ownFault("start state collection",
                           "could not start a thread: " + started.error().message()));
      r->settled(r->todo[k]);
      if (r->workers > 0) break;
    }
    // Each outcome goes on as soon as it is known: a router's event never waits for a slower
    // router of the same round. A decided outcome is never written again, so it is read
    // without the lock.
    if (!r->ready.empty()) {
      const size_t i = r->ready.front();
      r->ready.pop_front();
      lk.unlock();
      sink(r->out[i]);
      lk.lock();
      continue;
    }
    // The round ends once its threads have let go too, so the next round finds them idle.
    if (r->undecided == 0 && r->workers == 0) break;
    // An expired collection is waited for a moment: one that ends at its deadline (a name the
    // resolver never answered, given up just before it) reports its own reason.
    auto expiredDue = [&] {
      if (r->expired.empty()) return false;
      return ctx.Done() ||
             std::chrono::steady_clock::now() >= r->expired.front().second + kLateGrace;
    };
    auto woken = [&] {
      return (r->undecided == 0 && r->workers == 0) || expiredDue() || !r->ready.empty() ||
             (r->workers == 0 && r->next < r->todo.size());
    };
    // The grace's end is looked at afresh after each wake: an expiry may come in meanwhile.
    while (!woken()) {
      if (r->expired.empty()) {
        r->cv.wait(lk);
      } else {
        r->cv.wait_until(lk, r->expired.front().second + kLateGrace);
      }
    }
  }
  return std::move(r->out);
}

// One of the round's threads: takes the next router until none is left, or until a time-out
// has handed its place to another thread.
void Collector::serveRound(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Round>& r,
                           const Context& ctx) {
  for (;;) {
    size_t k;
    {
      std::lock_guard lk(r->mu);
      if (r->next >= r->todo.size()) {
        if (--r->workers == 0) r->cv.notify_one();
        return;
      }
      k = r->next++;
    }
    const RouterEntry& e = r->entries[r->todo[k]];
    if (ctx.Done()) {
      Collector tmp(shared);
      r->decide(k, tmp.cancelled(e));
      continue;
    }
    if (!boundedFor(shared, r, k, ctx)) return;
  }
}

// Runs one collection on this thread under the round's time-out, with the in-flight mark and
// panic capture. False when the round gave up on it first: this thread no longer belongs to
// the round.
bool Collector::boundedFor(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Round>& r,
                           size_t k, const Context& ctx) {
  const RouterEntry& e = r->entries[r->todo[k]];
  const std::string& routerID = e.RouterID;
  const std::string& platform = e.Platform;
  auto [child, cancel] = Context::WithTimeout(ctx, r->timeout);
  const std::string flight = flightKey(e);
  {
    std::lock_guard lk(shared->mu);
    shared->inFlight[flight] = std::chrono::steady_clock::now();
  }
  // Held while the collection runs, abandoned or not: a job's dial then knows it is not alone.
  auto work = shared->gate->Begin(routerID);
  // The only watcher of this collection: it tells CollectAll when the time-out (or the
  // shut-down) comes first.
  auto watch = child.AfterFunc([r, k] {
    std::lock_guard lk(r->mu);
    r->expired.emplace_back(k, std::chrono::steady_clock::now());
    r->cv.notify_one();
  });
  CollectedRouterState result;
  bool stamp = false;  // the outcome is the round's, timed when decided
  // Whether the time-out had come when the driver returned: whatever it returned then, an
  // error or a state of reads that failed at the deadline, the collection is that time-out.
  bool expired = false;
  bool ran = false;  // the collection returned, without a panic
  // The out-of-memory result, made while there is memory: the handler may find none.
  CollectedRouterState outOfMemory = failure(
      routerID, platform, "", ownFault("collect state", "out of memory while collecting state"));
  try {
    result = r->fn(child, e);
    expired = !ctx.Done() && child.Err() && base::IsDeadlineExceeded(*child.Err());
    // A name the resolver left unanswered until the time-out is that name's failure.
    if (expired && result.NotResolved) expired = false;
    ran = true;
  } catch (const std::bad_alloc&) {
    // A failure of the agent's own host, never the end of the agent: when even the line cannot
    // be made, a fixed one says it.
    try {
      shared->log.Error("out of memory during state collection",
                        {{"router_id", routerID}, {"platform", platform}});
    } catch (...) {
      base::LogFixedLine("ERROR", "out of memory during state collection");
    }
    result = std::move(outOfMemory);
    stamp = true;
  } catch (const std::exception& ex) {
    shared->log.Error("driver panicked during state collection",
                      {{"router_id", routerID}, {"platform", platform}, {"panic", ex.what()}});
    result = failure(routerID, platform, "",
                     std::string("driver panicked during state collection: ") + ex.what());
    stamp = true;
  } catch (...) {
    shared->log.Error("driver panicked during state collection",
                      {{"router_id", routerID}, {"platform", platform}, {"panic", "unknown"}});
    result = failure(routerID, platform, "", "driver panicked during state collection: unknown");
    stamp = true;
  }
  // Its connections are closed: the router's sessions are free for other work.
  work.End();
  const std::string timedOut =
      "state collection timed out after " + base::FormatDuration(r->timeout);
  // The router's standing, before it leaves the in-flight set, so that no round collects it
  // again from the standing it had before: a shut-down, a panic or a failure of the agent's own
  // says nothing of it.
  if (ran && !ctx.Done()) {
    std::optional<bool> answered;
    if (expired) {
      answered = answeredBeforeDeadline(result);
    } else if (result.Error.empty() && result.State) {
      answered = true;
    } else if (result.NoAnswer) {
      answered = false;
    }
    if (answered) {
      const std::string& why = expired ? timedOut : result.Error;
      shared->gate->NoteCollection(routerID, r->failuresBefore[r->todo[k]], r->roundStart,
                                   *answered ? nullptr : &why, !expired && result.LoginRefused,
                                   whereOf(e), !expired && result.NotResolved);
    }
  }
  {
    std::lock_guard lk(shared->mu);
    shared->inFlight.erase(flight);
  }
  watch.Stop();
  // A driver may return at its time-out before the round sees it: the same time-out, reported
  // alike.
  if (expired) {
    result = failure(routerID, platform, "", timedOut);
    stamp = true;
  }
  const bool collected = result.Error.empty();
  bool kept = r->decide(k, std::move(result), stamp ? shared.get() : nullptr);
  // Only once the round took it: a collection the round already gave up on was not collected.
  if (kept && collected && r->ownFn) {
    shared->log.Info("state collected", {{"router_id", routerID}, {"platform", platform}});
  }
  cancel();
  return kept;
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
    // No dial: an empty login would be the router's failed login, and the fault is ours.
    shared_->log.Error("credential lookup failed",
                       {{"router_id", e.RouterID}, {"err", *authLookup.Err}});
    out.Error = router::credentialsUnreadable(*authLookup.Err);
    return out;
  }
  auto& driver = **drv;
  if (auto s = driver.Connect(ctx, router::targetFor(e), authLookup.Profile); !s) {
    const base::Error& err = s.error();
    // By its mark, or by the gate's own sentence where a driver rebuilt the error's text.
    if (drivers::IsRefusedExtraSession(err) ||
        err.message().find(drivers::kRefusedExtraSession) != std::string::npos) {
      // Another connection of the agent's holds the router's only session: it answers.
      out.Error = drivers::kRefusedExtraSession;
    } else if (base::IsHostFault(err)) {
      out.Error = ownFault("connect to the router", err.message());
    } else if (const base::Error* name = base::NotResolvedCause(err)) {
      // Nothing was sent to the router: the name is what failed, and the event says so.
      out.Error = name->message();
      out.NoAnswer = true;
      out.NotResolved = true;
    } else {
      out.Error = "connect failed: " + err.message();
      out.NoAnswer = true;
      out.LoginRefused = base::IsLoginRefused(err);
    }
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
  // A driver fails its collection when nothing could be read on the connection it made.
  auto state = driver.CollectState(ctx, drivers::ManagedScope{});
  if (!state) {
    if (base::IsHostFault(state.error())) {
      out.Error = ownFault("collect state", state.error().message());
      return out;
    }
    // The login went through and nothing could be read after it.
    out.Error = "state collection failed: " + state.error().message();
    out.NoAnswer = true;
    return out;
  }
  normalise(*state);
  out.State = std::move(*state);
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

namespace {

bool leftOut(const drivers::DeviceState& s, const char* domain) {
  return s.DomainErrors && s.DomainErrors->contains(domain);
}

// The payload's entries in ascending key order, each handed to put(key, value).
template <class Put>
void stateEntries(const CollectedRouterState& o, Put& put) {
  if (!o.Error.empty() || !o.State) {
    put("collect_error", o.Error);
    put("collected_at", o.CollectedAt);
    put("platform", o.Platform);
    put("router_id", o.RouterID);
    // The core's "not collected" flag, whatever the failure was: the error says which.
    put("unreachable", true);
    return;
  }
  const auto& s = *o.State;
  if (!leftOut(s, drivers::kDomainBGPNeighbors)) put("bgp_neighbors", s.BGPNeighbors);
  put("collected_at", o.CollectedAt);
  if (!leftOut(s, drivers::kDomainInterfaces)) put("interfaces", s.Interfaces);
  if (!s.ObservedConfig.empty()) put("observed_config", s.ObservedConfig);
  put("platform", s.Platform);
  if (!leftOut(s, drivers::kDomainPolicyNames)) put("policy_names", s.PolicyNames);
  if (!leftOut(s, drivers::kDomainPrefixLists)) put("prefix_lists", s.PrefixLists);
  put("router_facts", s.RouterFacts);
  put("router_id", o.RouterID);
}

// Each record becomes a small tree of its own just before it is written, so a router with
// thousands of neighbours or interfaces never has its whole payload as a tree.
struct writtenEntries {
  envelope::Writer& w;
  base::Status status = base::Ok();

  void operator()(const char* key, const std::string& v) {
    w.Key(key);
    w.String(v);
  }
  void operator()(const char* key, bool v) {
    w.Key(key);
    w.Bool(v);
  }
  template <class T>
  void operator()(const char* key, const std::optional<T>& v) {
    w.Key(key);
    if (v) {
      value(*v);
    } else {
      w.Null();
    }
  }
  void operator()(const char* key, const std::map<std::string, drivers::Json>& v) {
    w.Key(key);
    value(v);
  }

  void value(const std::vector<std::string>& texts) { w.Strings(texts); }
  template <class R>
  void value(const std::vector<R>& records) {
    w.BeginArray();
    for (const auto& r : records) record(drivers::Json(r));
    w.EndArray();
  }
  void value(const std::map<std::string, std::string>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  void value(const std::map<std::string, drivers::Json>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      record(v);
    }
    w.EndObject();
  }
  void record(const drivers::Json& j) {
    if (auto st = w.Value(j); !st && status) status = std::move(st);
  }
};

}  // namespace

void logUncollectedDomains(const CollectedRouterState& o, const base::Logger& log) {
  if (!o.Error.empty() || !o.State || !o.State->DomainErrors) return;
  for (const char* d : {drivers::kDomainBGPNeighbors, drivers::kDomainPrefixLists,
                        drivers::kDomainPolicyNames, drivers::kDomainInterfaces}) {
    auto it = o.State->DomainErrors->find(d);
    if (it == o.State->DomainErrors->end()) continue;
    log.Limited(o.RouterID + "/" + d, base::LogSource::Router)
        .Warn("state domain not collected — reporting it as NOT OBSERVED rather than empty",
              {{"router_id", o.RouterID}, {"domain", d}, {"err", it->second}});
  }
}

base::Status writeStatePayload(envelope::Writer& w, const CollectedRouterState& o) {
  writtenEntries put{w};
  w.BeginObject();
  stateEntries(o, put);
  w.EndObject();
  return put.status;
}

namespace {

// The state is written into the post's body from the outcome itself.
envelope::PayloadFunc statePayloadOf(const CollectedRouterState& o) {
  return [&o](envelope::Writer& w) { return writeStatePayload(w, o); };
}

}  // namespace

void collectRound(const Context& ctx, const config::Config& cfg, Collector& c,
                  client::CoreClient& core, const base::Logger& log) {
  auto start = std::chrono::steady_clock::now();
  int ok = 0, failed = 0;
  auto send = [&](const CollectedRouterState& o) {
    if (!o.Error.empty() || !o.State) {
      log.Limited(o.RouterID, base::LogSource::Router)
          .Warn("state collection error", {{"router_id", o.RouterID}, {"err", o.Error}});
      if (auto s = core.SubmitState(ctx, cfg.AgentID, statePayloadOf(o)); !s) {
        log.Warn("unreachable-state submission failed",
                 {{"router_id", o.RouterID}, {"err", s.error()}});
      }
      ++failed;
      return;
    }
    const auto& st = *o.State;
    log.Info("state collected", {{"router_id", o.RouterID},
                                 {"bgp_neighbors", st.BGPNeighbors ? st.BGPNeighbors->size() : 0},
                                 {"prefix_lists", st.PrefixLists ? st.PrefixLists->size() : 0},
                                 {"interfaces", st.Interfaces ? st.Interfaces->size() : 0}});
    logUncollectedDomains(o, log);
    if (auto s = core.SubmitState(ctx, cfg.AgentID, statePayloadOf(o)); !s) {
      log.Warn("state submission failed", {{"router_id", o.RouterID}, {"err", s.error()}});
    }
    ++ok;
  };
  auto outcomes = c.CollectAll(ctx, send);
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
