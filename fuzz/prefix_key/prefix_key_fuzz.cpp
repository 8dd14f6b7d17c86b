// Key and OrLonger must accept any text and any ge/le. The first 16 bytes choose ge and le,
// the rest is the prefix text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/prefixcanon/prefixcanon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t ge = 0, le = 0;
  if (size >= 16) {
    std::memcpy(&ge, data, 8);
    std::memcpy(&le, data + 8, 8);
    data += 16;
    size -= 16;
  }
  std::string prefix(reinterpret_cast<const char*>(data), size);
  std::string key = nimbrook::prefixcanon::Key(prefix, ge, le);
  std::string longer = nimbrook::prefixcanon::OrLonger(prefix);
  // Both parse the prefix the same way, so they agree on whether it is one.
  if (key.empty() != longer.empty()) std::abort();
  return 0;
}
