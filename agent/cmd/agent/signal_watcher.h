#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace nimbrook::agentcmd {

// SIGINT and SIGTERM belong to one watcher thread for the whole process. Call
// installSignalWatcher once, from the main thread, before any other thread starts: it blocks
// both signals (every later thread inherits the block) and starts the thread that takes them
// with sigwait. Until armSignalWatcher a signal ends the process as it would without the
// watcher, so an interactive wizard or tool can still be interrupted. Fails, with the signals
// left to their default action, when the thread cannot start.
base::Status installSignalWatcher();

// From here on the first signal runs onFirst once, at once, with the signal's number; every
// later signal is taken and ignored.
void armSignalWatcher(std::function<void(int sig)> onFirst);

// "SIGINT", "SIGTERM", or "signal <n>".
std::string signalName(int sig);

}  // namespace nimbrook::agentcmd
