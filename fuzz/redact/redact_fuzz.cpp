// Runs the shared secret masking rule over arbitrary text: it must never crash, and what it
// returns must itself come back unchanged (errors are masked again by each layer they cross).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nimbrook::drivers::BareValue;
  using nimbrook::drivers::Markup;
  using nimbrook::drivers::RedactSecrets;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Markup markup : {Markup::kNone, Markup::kXml}) {
    for (BareValue bare : {BareValue::ToBlank, BareValue::ToLineEnd}) {
      const std::string once = RedactSecrets(text, bare, markup);
      if (RedactSecrets(once, bare, markup) != once) std::abort();
    }
  }
  return 0;
}
