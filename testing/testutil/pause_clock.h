#pragma once

#include <chrono>
#include <vector>

#include "internal/base/clock.h"

namespace nimbrook::testutil {

// A fake clock whose sleeps return at once, moving it on by each pause and remembering it, so a
// test reads the waits a loop took without waiting them.
class PauseClock : public base::FakeClock {
 public:
  bool Sleep(const base::Context&, base::Duration d) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    Advance(d);
    return true;
  }
  std::vector<std::chrono::milliseconds> pauses;
};

}  // namespace nimbrook::testutil
