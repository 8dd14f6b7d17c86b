#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/base/logger.h"

namespace nimbrook::agentcmd {

// The exit code of an agent that found another running on its state directory (sysexits'
// EX_TEMPFAIL): unlike a configuration error, a service manager starts it again later.
inline constexpr int kExitAnotherAgent = 75;

// How long a second agent waits for the first to stop (a restart's overlap) before it gives up.
inline constexpr std::chrono::seconds kStateLockWait{45};

// Takes an exclusive flock on the directory dir itself and keeps it for the life of the process
// (the descriptor is never closed; exec'd children do not inherit it). Nothing is created in
// dir, so a full or read-only directory still locks, and the lock goes with the process, so a
// crash never blocks the next start. A directory that does not exist holds no state and is not
// locked (success); it is not made here. While
// another process holds the lock: one Info line, then tries again until wait has passed, and
// fails with "another agent (pid N) is running on <dir>" (the pid only where the kernel's lock
// table shows it). Other failures (the directory cannot be opened) are errors too.
base::Status LockStateDir(const std::string& dir, std::chrono::milliseconds wait,
                          const base::Logger& logger);

// Whether a LockStateDir failure was another agent's lock, rather than the directory itself.
bool isAnotherAgent(const base::Error& err);

}  // namespace nimbrook::agentcmd
