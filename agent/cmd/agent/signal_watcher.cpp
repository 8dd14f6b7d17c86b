#include "cmd/agent/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <utility>

#include "internal/base/log_writer.h"
#include "internal/base/terminal.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::agentcmd {

namespace {

struct WatcherState {
  std::mutex mu;
  bool armed = false;                 // guarded by mu
  int fired = 0;                      // guarded by mu; stop signals taken
  std::function<void(int)> onFirst;   // guarded by mu
  std::function<void(int)> onSecond;  // guarded by mu
  std::function<void()> onHangup;     // guarded by mu
};

WatcherState& state() {
  // Never destroyed: the watcher thread outlives main's return.
  static auto* s = new WatcherState;
  return *s;
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process the way the signal would have without the watcher.
void defaultAction(int sig) {
  // A tool reading a secret may have switched echo off; the shell must get it back.
  base::RestoreTerminals();
  // What start-up said so far (a configuration error) gets out first, within the exit's bound.
  base::FlushProcessLog(base::kExitFlush);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

void watch() {
  const sigset_t set = shutdownSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::function<void(int)> run;
    std::function<void()> hangup;
    bool armed = false;
    {
      auto& s = state();
      std::lock_guard lock(s.mu);
      armed = s.armed;
      if (armed && sig == SIGHUP) {
        hangup = s.onHangup;
      } else if (armed) {
        if (s.fired >= 2) continue;
        run = ++s.fired == 1 ? s.onFirst : s.onSecond;
      }
    }
    if (!armed) {
      defaultAction(sig);
      continue;
    }
    if (hangup) hangup();
    if (run) run(sig);
  }
}

}  // namespace

base::Status installSignalWatcher() {
  const sigset_t set = shutdownSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (auto s = base::StartThread(watch); !s) {
    // Nobody would take the blocked signals: give them back their default action.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return base::Fail(base::wrap(s.error(), "start signal watcher"));
  }
  return base::Ok();
}

void armSignalWatcher(std::function<void(int sig)> onFirst, std::function<void()> onHangup,
                      std::function<void(int sig)> onSecond) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.armed = true;
  s.onFirst = std::move(onFirst);
  s.onSecond = std::move(onSecond);
  s.onHangup = std::move(onHangup);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace nimbrook::agentcmd
