// stripModulePrefixes over arbitrary bytes: never crashes, and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/srlinux/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = nimbrook::srlinux::stripModulePrefixes(text);
  if (once != text && nimbrook::srlinux::stripModulePrefixes(once) != once) std::abort();
  return 0;
}
