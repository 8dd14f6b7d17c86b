// Community must accept any text: no crash, no throw, and its answer is already canonical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/bgpcanon/community.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string once = nimbrook::bgpcanon::Community(in);
  if (nimbrook::bgpcanon::Community(once) != once) std::abort();
  return 0;
}
