// Reads arbitrary text as a RouterOS duration, a router clock time and an integer; a time
// that reads back must write back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/mikrotik/mikrotik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::mikrotik;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  mtParseDurationSeconds(text);
  atoiOrZero(text);
  needsRecreate(text);
  if (auto t = parseRouterTime(text)) {
    if (formatRouterTime(*t) != text) __builtin_trap();
  }
  return 0;
}
