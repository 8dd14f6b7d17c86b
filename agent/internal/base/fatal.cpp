#include "internal/base/fatal.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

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
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  char buf[1024];
  size_t at = static_cast<size_t>(std::snprintf(
      buf, sizeof buf,
      "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ\",\"level\":\"ERROR\",\"msg\":\"",
      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec));
  at = appendRaw(buf, at, sizeof buf, msg);
  at = appendRaw(buf, at, sizeof buf, "\",\"err\":\"");
  at = appendEscaped(buf, at, sizeof buf - 3, what);
  at = appendRaw(buf, at, sizeof buf, "\"}\n");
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
