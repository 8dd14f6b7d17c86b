#pragma once

#include <functional>
#include <string>

namespace nimbrook::agentcmd {

// SIGINT and SIGTERM belong to one watcher thread for the whole process. Call
// installSignalWatcher once, from the main thread, before any other thread starts: it blocks
// both signals (every later thread inherits the block) and starts the thread that takes them
// with sigwait. Until holdSignals() a signal ends the process as it would without the
// watcher, so an interactive wizard or tool can still be interrupted.
void installSignalWatcher();

// From here on a signal no longer ends the process: the first one is kept for
// armSignalWatcher, later ones are dropped.
void holdSignals();

// The first signal (one kept by holdSignals, or the next to arrive) runs onFirst once with
// the signal's number; every later signal is taken and ignored.
void armSignalWatcher(std::function<void(int sig)> onFirst);

// "SIGINT", "SIGTERM", or "signal <n>".
std::string signalName(int sig);

}  // namespace nimbrook::agentcmd
