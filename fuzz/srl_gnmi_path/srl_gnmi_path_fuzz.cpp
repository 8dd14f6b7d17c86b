// parseGNMIPath over arbitrary text: never crashes; a parsed path never holds an element with
// neither a name nor a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/srlinux/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = nimbrook::srlinux::parseGNMIPath(text);
  if (p) {
    for (const auto& e : p->elems) {
      if (e.name.empty() && e.keys.empty()) std::abort();
    }
  }
  return 0;
}
