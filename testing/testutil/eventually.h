#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nimbrook::testutil {

// Looks every millisecond until pred holds, leaving the cores to the threads under test. The
// bound only keeps a broken build from hanging, so it is generous for a loaded machine.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nimbrook::testutil
