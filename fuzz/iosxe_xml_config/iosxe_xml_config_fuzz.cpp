// The IOS XE native-configuration readers, LAG enrichment included, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/drivers/iosxe/xml_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NativeStateFromConfig(text);
  std::vector<nimbrook::drivers::DiscoveredInterface> ifs(2);
  ifs[0].Name = "Port-channel1";
  ifs[1].Name = "Port-channel5";
  enrichXEInterfacesFromNativeConfig(ifs, text);
  return 0;
}
