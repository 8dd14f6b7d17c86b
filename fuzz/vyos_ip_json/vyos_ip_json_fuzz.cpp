// Reads arbitrary text as the output of "ip -j addr show".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/vyos/observed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrook::vyos::parseIPJSONInterfaces(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
