#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace nimbrook::agentcmd {

// SIGINT, SIGTERM and SIGHUP belong to one watcher thread for the whole process. Call
// installSignalWatcher once, from the main thread, before any other thread starts: it blocks
// the three (every later thread inherits the block) and starts the thread that takes them
// with sigwait. Until armSignalWatcher a signal ends the process as it would without the
// watcher, so an interactive wizard or tool can still be interrupted, and a dropped terminal
// session (SIGHUP) still ends it. Fails, with the signals left to their default action, when
// the thread cannot start.
base::Status installSignalWatcher();

// From here on (the agent itself) the first SIGINT or SIGTERM runs onFirst once, at once, with
// the signal's number; the second runs onSecond once (the stop's drain is cut), and later ones
// are taken and ignored. A SIGHUP runs onHangup each time and changes nothing else: the agent
// reloads nothing, so it must not end on it either.
void armSignalWatcher(std::function<void(int sig)> onFirst, std::function<void()> onHangup = {},
                      std::function<void(int sig)> onSecond = {});

// "SIGINT", "SIGTERM", "SIGHUP", or "signal <n>".
std::string signalName(int sig);

}  // namespace nimbrook::agentcmd
