// stripModulePrefixes over arbitrary bytes: never crashes, and is idempotent. Its fast grammar
// check never says yes where nlohmann's accept() says no, unless a string holds an escape or
// a control byte (where accept() is asked as well).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/text.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = nimbrook::srlinux::stripModulePrefixes(text);
  if (once != text && nimbrook::srlinux::stripModulePrefixes(once) != once) std::abort();
  const int limit = nimbrook::srlinux::kMaxJSONDepth;
  if (nimbrook::srlinux::internal::simdjsonAccepts(text, limit) &&
      !nimbrook::base::JSONDepthWithin(text, limit)) {
    std::abort();
  }
  if (nimbrook::srlinux::internal::simdjsonAccepts(text, limit) && !nlohmann::json::accept(text)) {
    // Only strings with escapes or control bytes may differ.
    bool inString = false, odd = false;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (inString && (c == '\\' || c < 0x20)) odd = true;
      if (c == '\\' && inString) {
        ++i;
      } else if (c == '"') {
        inString = !inString;
      }
    }
    if (!odd) std::abort();
  }
  return 0;
}
