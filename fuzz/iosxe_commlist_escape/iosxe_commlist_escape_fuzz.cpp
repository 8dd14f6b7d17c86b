// The community-list escape of the IOS XE native apply over arbitrary documents: never a line
// holding a control byte, never a longer document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/iosxe/nc_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [rest, lines] = extractCommunityListCLI(text);
  if (rest.size() > text.size()) std::abort();
  for (const auto& l : lines) {
    for (char c : l) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
  }
  (void)wrapCLIBlock(lines);
  (void)xmlEscape(text);
  return 0;
}
