#include "internal/base/log_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/thread_pool.h"

namespace nimbrook::base {

namespace {

// Writes all of s unless the descriptor fails for good (closed, a reader gone): then the rest is
// given up, since nothing is left to tell. A descriptor someone else made non-blocking is waited
// on, never spun on.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
        (void)::poll(&pfd, 1, -1);
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::atomic<LogWriter*> stdoutLog{nullptr};

}  // namespace

struct LogWriter::State {
  int fd = -1;
  std::vector<char> ring;
  std::mutex mu;
  std::condition_variable work;     // the writer waits on it for lines
  std::condition_variable drained;  // Flush waits on it
  size_t head = 0;                  // guarded by mu
  size_t used = 0;                  // guarded by mu; the bytes in flight included
  bool writing = false;             // guarded by mu
  uint64_t dropped = 0;             // guarded by mu
  uint64_t untold = 0;              // guarded by mu; dropped lines no notice has counted yet
  bool closing = false;             // guarded by mu
  bool threaded = false;            // set once before any Put

  bool idle() const { return used == 0 && untold == 0 && !writing; }

  void run() {
    // A reader that went away must end this write, not the process (the agent ignores SIGPIPE;
    // a test or a tool may not).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock lk(mu);
    for (;;) {
      work.wait(lk, [&] { return used > 0 || untold > 0 || closing; });
      if (closing) return;
      if (used > 0) {
        // The ring's bytes from head on stay put while they are written: Put only fills the
        // free part.
        const size_t n = std::min(used, ring.size() - head);
        const char* p = ring.data() + head;
        writing = true;
        lk.unlock();
        writeAll(fd, p, n);
        lk.lock();
        writing = false;
        head = (head + n) % ring.size();
        used -= n;
        if (idle()) drained.notify_all();
        continue;
      }
      // The buffer has drained: say what it could not hold, before any later line.
      char time[64];
      internal::FormatNow(time);
      char line[256];
      const int len = std::snprintf(
          line, sizeof line,
          "{\"time\":\"%s\",\"level\":\"WARN\",\"msg\":\"log lines dropped\",\"dropped\":%llu,"
          "\"reason\":\"the log output took no lines for a while\"}\n",
          time, static_cast<unsigned long long>(untold));
      untold = 0;
      writing = true;
      lk.unlock();
      if (len > 0) writeAll(fd, line, std::min(static_cast<size_t>(len), sizeof line - 1));
      lk.lock();
      writing = false;
      if (idle()) drained.notify_all();
    }
  }
};

LogWriter::LogWriter(int fd, size_t capacity) : st_(std::make_shared<State>()) {
  st_->fd = fd;
  st_->ring.resize(std::max<size_t>(capacity, 1));
  auto st = st_;
  st_->threaded = static_cast<bool>(StartThread([st] { st->run(); }));
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lk(st_->mu);
    st_->closing = true;
  }
  st_->work.notify_all();
  st_->drained.notify_all();
}

bool LogWriter::Put(std::string_view line) noexcept {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.threaded) {
    writeAll(s.fd, line.data(), line.size());
    return true;
  }
  const size_t cap = s.ring.size();
  if (s.closing || line.size() > cap - s.used) {
    ++s.dropped;
    ++s.untold;
    return false;
  }
  const size_t tail = (s.head + s.used) % cap;
  const size_t first = std::min(line.size(), cap - tail);
  std::memcpy(s.ring.data() + tail, line.data(), first);
  std::memcpy(s.ring.data(), line.data() + first, line.size() - first);
  s.used += line.size();
  lk.unlock();
  s.work.notify_one();
  return true;
}

bool LogWriter::Flush(std::chrono::milliseconds max) noexcept {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.threaded) return true;
  return s.drained.wait_for(lk, max, [&] { return s.idle() || s.closing; }) && s.idle();
}

uint64_t LogWriter::Dropped() const noexcept {
  std::lock_guard lk(st_->mu);
  return st_->dropped;
}

LogWriter& StdoutLog() {
  static LogWriter* w = [] {
    auto* p = new LogWriter(STDOUT_FILENO);
    stdoutLog.store(p);
    return p;
  }();
  return *w;
}

bool FlushProcessLog(std::chrono::milliseconds max) noexcept {
  LogWriter* w = internal::StartedStdoutLog();
  return w == nullptr || w->Flush(max);
}

void ExitProcess(int code) noexcept {
  // Text a tool left in standard output's stdio buffer goes the same way as the log: only while
  // its reader takes lines, since that flush would block with no bound.
  if (FlushProcessLog(kExitFlush)) {
    std::fflush(nullptr);
  } else {
    std::fflush(stderr);
  }
  ::_exit(code);
}

void LogFixedLine(const char* level, const char* msg) noexcept {
  char now[64];
  internal::FormatNow(now);
  char buf[512];
  const int n =
      std::snprintf(buf, sizeof buf, "{\"time\":\"%s\",\"level\":\"%s\",\"msg\":\"", now, level);
  size_t at = n > 0 ? static_cast<size_t>(n) : 0;
  for (const char* c = msg; c != nullptr && *c != '\0' && at + 8 < sizeof buf; ++c) {
    if (*c == '"' || *c == '\\') buf[at++] = '\\';
    buf[at++] = static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
  }
  std::memcpy(buf + at, "\"}\n", 3);
  at += 3;
  const std::string_view line(buf, at);
  if (LogWriter* w = internal::StartedStdoutLog()) {
    w->Put(line);
  } else {
    writeAll(STDOUT_FILENO, line.data(), line.size());
  }
}

namespace internal {

void FormatNow(char (&out)[64]) noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
}

LogWriter* StartedStdoutLog() noexcept { return stdoutLog.load(); }

}  // namespace internal

}  // namespace nimbrook::base
