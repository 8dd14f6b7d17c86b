#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace nimbrook::testutil {

// Threads of this process now, as the kernel lists them.
inline size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace nimbrook::testutil
