// The IOS XE interface parsers over arbitrary text, split into the three command outputs at
// form-feed bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/iosxe/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view part[3];
  for (int i = 0; i < 2; ++i) {
    size_t ff = text.find('\f');
    part[i] = text.substr(0, ff);
    text = ff == std::string_view::npos ? std::string_view() : text.substr(ff + 1);
  }
  part[2] = text;
  (void)parseIOSXEInterfaces(part[0], part[1], part[2]);
  (void)normalizeIOSXEIfName(part[0]);
  (void)iosxeIfKind(part[0]);
  return 0;
}
