#include "cmd/agent/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "internal/base/terminal.h"

namespace nimbrook::agentcmd {

namespace {

enum class Mode { Default, Hold, Armed };

struct WatcherState {
  std::mutex mu;
  Mode mode = Mode::Default;         // guarded by mu
  int held = 0;                      // guarded by mu: the first signal seen while holding
  bool fired = false;                // guarded by mu
  std::function<void(int)> onFirst;  // guarded by mu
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
  return set;
}

// Ends the process the way the signal would have without the watcher.
void defaultAction(int sig) {
  // A tool reading a secret may have switched echo off; the shell must get it back.
  base::RestoreTerminals();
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
    {
      auto& s = state();
      std::lock_guard lock(s.mu);
      switch (s.mode) {
        case Mode::Default:
          break;
        case Mode::Hold:
          if (s.held == 0) s.held = sig;
          continue;
        case Mode::Armed:
          if (s.fired) continue;
          s.fired = true;
          run = s.onFirst;
          break;
      }
    }
    if (!run) {
      defaultAction(sig);
      continue;
    }
    run(sig);
  }
}

}  // namespace

void installSignalWatcher() {
  const sigset_t set = shutdownSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch).detach();
}

void holdSignals() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.mode == Mode::Default) s.mode = Mode::Hold;
}

void armSignalWatcher(std::function<void(int sig)> onFirst) {
  int held = 0;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.mode = Mode::Armed;
    s.onFirst = onFirst;
    if (s.held != 0 && !s.fired) {
      s.fired = true;
      held = s.held;
    }
  }
  if (held != 0) onFirst(held);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace nimbrook::agentcmd
