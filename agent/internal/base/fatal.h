#pragma once

namespace nimbrook::base {

// From now on an exception no code caught, on any thread, ends the process with one log record
// of its own on fd and exit status 1, never an abort: "out of memory; the agent stops" for a
// failed allocation, "could not start a thread; the agent stops" for a refused thread, else
// "uncaught failure; the agent stops", with the exception's text as "err". The record is
// written without allocating: the heap may be what ran out.
void ExitOnUncaughtException(int fd = 1);

}  // namespace nimbrook::base
