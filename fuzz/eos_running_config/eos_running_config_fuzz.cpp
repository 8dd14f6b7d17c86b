// Runs every running-configuration reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/eos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::eos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nimbrook::drivers::DeviceState st;
  fillFromRunningConfig(text, st);
  return 0;
}
