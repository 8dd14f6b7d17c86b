// CanonicalPrefix must accept any text; a prefix it gives back is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/drivers/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = nimbrook::drivers::CanonicalPrefix(in);
  if (!out.empty() && nimbrook::drivers::CanonicalPrefix(out) != out) std::abort();
  return 0;
}
