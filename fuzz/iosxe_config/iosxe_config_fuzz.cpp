// Every IOS XE running-configuration parser over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/iosxe/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ObservedConfigFromText(text);
  looksLikeNetconfXML(text);
  xeMaskToLen(text.substr(0, 20));
  xeClassify(text.substr(0, 40));
  return 0;
}
