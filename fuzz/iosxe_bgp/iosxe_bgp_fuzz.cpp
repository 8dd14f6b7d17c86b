// The IOS XE BGP summary, neighbour and advertised-routes parsers over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/drivers/iosxe/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseIOSXEBGPSummary(text, "RED");
  (void)parseIOSXEAllNeighborsPrefixes(text);
  (void)ParseIOSXENeighborDetail(text, "10.0.0.2");
  (void)ParseIOSXEAdvertisedRoutes(text);
  (void)parseIOSXEUptimeSeconds(text.substr(0, 64));
  (void)listIOSXEVRFs(
      [&](const std::string&) -> nimbrook::base::Result<std::string> { return std::string(text); });
  return 0;
}
