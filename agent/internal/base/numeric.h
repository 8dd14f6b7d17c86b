#pragma once

#include <cstdint>
#include <limits>

namespace nimbrook::base {

// a + b clamped to the range of int64_t: counters a router sends are summed without
// undefined behaviour or a wrapped negative count, whatever the router claims.
inline int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace nimbrook::base
