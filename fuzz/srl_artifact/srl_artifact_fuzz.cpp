// The SR Linux artifact decoder over arbitrary bytes: every update span lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/srlinux/srlinux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = nimbrook::srlinux::decodeArtifact(text);
  if (a) {
    for (const auto& u : a->updates) {
      if (u.json.data() < text.data() ||
          u.json.data() + u.json.size() > text.data() + text.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
