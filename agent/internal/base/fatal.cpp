#include "internal/base/fatal.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include "internal/base/log_writer.h"

namespace nimbrook::base {
namespace {

int fatalFd = 1;

// Appends s to buf[at..cap) as JSON string content; returns the new end. Cuts rather than
// overflows.
size_t appendEscaped(char* buf, size_t at, size_t cap, const char* s) {
  for (; s != nullptr && *s != '\0' && at + 7 < cap; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      buf[at++] = '\\';
      buf[at++] = static_cast<char>(c);
    } else if (c < 0x20) {
      at += static_cast<size_t>(std::snprintf(buf + at, cap - at, "\\u%04x", c));
    } else {
      buf[at++] = static_cast<char>(c);
    }
  }
  return at;
}

size_t appendRaw(char* buf, size_t at, size_t cap, const char* s) {
  for (; *s != '\0' && at + 1 < cap; ++s) buf[at++] = *s;
  return at;
}

[[noreturn]] void onTerminate() {
  const char* msg = "uncaught failure; the agent stops";
  const char* what = "unknown";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc& ex) {
      msg = "out of memory; the agent stops";
      what = ex.what();
    } catch (const std::system_error& ex) {
      if (ex.code() == std::errc::resource_unavailable_try_again) {
        msg = "could not start a thread; the agent stops";
      }
      what = ex.what();
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  } else {
    what = "std::terminate called";
  }
  char now[64];
  internal::FormatNow(now);
  char buf[1024];
  size_t at = static_cast<size_t>(
      std::snprintf(buf, sizeof buf, "{\"time\":\"%s\",\"level\":\"ERROR\",\"msg\":\"", now));
  at = appendRaw(buf, at, sizeof buf, msg);
  at = appendRaw(buf, at, sizeof buf, "\",\"err\":\"");
  at = appendEscaped(buf, at, sizeof buf - 3, what);
  at = appendRaw(buf, at, sizeof buf, "\"}\n");
  // Behind the lines already queued for the log, and never waiting on a stalled reader longer
  // than any exit does.
  LogWriter* log = fatalFd == STDOUT_FILENO ? internal::StartedStdoutLog() : nullptr;
  if (log != nullptr) {
    log->Put(std::string_view(buf, at));
    ExitProcess(1);
  }
  for (size_t off = 0; off < at;) {
    const ssize_t n = ::write(fatalFd, buf + off, at - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(1);
}

}  // namespace

void ExitOnUncaughtException(int fd) {
  fatalFd = fd;
  std::set_terminate(onTerminate);
}

}  // namespace nimbrook::base
