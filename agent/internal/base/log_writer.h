#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace nimbrook::base {

// A bounded buffer between the agent's log lines and the descriptor that takes them. That
// descriptor is a pipe or socket the agent does not own (journald, a container's log driver, a
// shell's tee) and may stop reading: one thread writes to it, so a stalled reader holds that
// thread alone, never the agent's work. A line that finds the buffer full is dropped and counted;
// once the buffer has drained, a "log lines dropped" line gives the count. Lines go out whole or
// not at all. The descriptor's flags are never changed (it may be shared with a shell). Nothing
// in Put or Flush allocates, so the out-of-memory path can use them. Thread-safe.
class LogWriter {
 public:
  static constexpr size_t kDefaultCapacity = size_t{1} << 20;

  // Starts the writing thread. When no thread can start, lines are written on the caller's
  // thread, as they would be without the buffer.
  explicit LogWriter(int fd, size_t capacity = kDefaultCapacity);
  // Stops taking lines; the thread ends once its current write returns.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one whole line (with its newline); false when it was dropped for want of room.
  bool Put(std::string_view line) noexcept;
  // Waits until every queued line is written or max has passed; true when all were.
  bool Flush(std::chrono::milliseconds max) noexcept;
  // Lines dropped so far, told or not.
  uint64_t Dropped() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The writer of standard output that every default Logger shares; started on first use and never
// destroyed (lines may still be written while the process ends).
LogWriter& StdoutLog();

// What an exit waits at most for the log to drain: the last lines (the fatal one, a
// configuration error, an upgrade's exit) get out when the log's reader is well, and a stalled
// one never holds the exit long.
inline constexpr std::chrono::milliseconds kExitFlush{1000};

// Waits until standard output's log has drained or max has passed; true when it drained (or was
// never started).
bool FlushProcessLog(std::chrono::milliseconds max) noexcept;

// The last resort of an out-of-memory handler whose usual record could not be made: one record
// of level ("ERROR", "WARN", ...) and msg (the agent's own fixed words) without attributes, built
// on the stack and queued for standard output whatever the logger's level. Never throws.
void LogFixedLine(const char* level, const char* msg) noexcept;

// Ends the process with code once standard output's log has drained or kExitFlush has passed,
// without static destructors (threads may still run).
[[noreturn]] void ExitProcess(int code) noexcept;

namespace internal {
// Writes "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" (31 bytes with its NUL) for now, without allocating.
void FormatNow(char (&out)[64]) noexcept;
// The standard output writer when it has been started, else null; never allocates.
LogWriter* StartedStdoutLog() noexcept;
}  // namespace internal

}  // namespace nimbrook::base
