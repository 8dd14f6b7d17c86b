// splitParent over arbitrary text: the parent is "/" or a prefix of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/srlinux/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [parent, last] = nimbrook::srlinux::splitParent(text);
  if (parent != "/" && !text.starts_with(parent)) std::abort();
  if (!text.ends_with(last)) std::abort();
  return 0;
}
