// The IOS XE BGP summary, neighbour and advertised-routes parsers over arbitrary text; every
// prefix the route reader gives carries a length and comes once (anything else stops the run).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/drivers/iosxe/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseIOSXEBGPSummary(text, "RED");
  (void)parseIOSXEAllNeighborsPrefixes(text);
  (void)ParseIOSXENeighborDetail(text, "10.0.0.2");
  std::unordered_set<std::string> seen;
  const RouteList routes = ParseIOSXEAdvertisedRoutes(text);
  for (const auto& prefix : routes.Prefixes) {
    if (prefix.find('/') == std::string::npos || !seen.insert(prefix).second) std::abort();
  }
  if (routes.UnreadableLines.size() != std::min(routes.Unreadable, RouteList::kShown)) std::abort();
  (void)parseIOSXEUptimeSeconds(text.substr(0, 64));
  (void)listIOSXEVRFs(
      [&](const std::string&) -> nimbrook::base::Result<std::string> { return std::string(text); });
  return 0;
}
