// Runs the secret redactor over arbitrary text: it must never crash, and what it returns must
// itself come back unchanged (masking is complete in one pass).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/junos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::junos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = redactSecrets(text);
  if (redactSecrets(once) != once) std::abort();
  return 0;
}
