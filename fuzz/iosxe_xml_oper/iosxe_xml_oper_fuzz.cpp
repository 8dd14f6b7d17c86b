// The two IOS XE operational-reply readers (BGP and interface state) over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/iosxe/xml_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseXEBGPOper(text);
  (void)parseXEIfOper(text);
  (void)maskToPrefixLen(text.substr(0, 64));
  return 0;
}
