// Decodes arbitrary text as a login challenge: never fails, one byte per pair.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/rosapi/rosapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::rosapi;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (decodeHex(text).size() != size / 2) __builtin_trap();
  if (challengeResponse(text, text).size() != 32) __builtin_trap();
  return 0;
}
