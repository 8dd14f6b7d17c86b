// Reads the router-side route listing (and `ip -N route show table all` of either family) over
// arbitrary text, the first half against the second as the kernel's routes before and after a
// restore; names what is missing, with the commands that put it back, and reads
// promote_secondaries from the same text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/drivers/frr/kernel_addrs.h"
#include "internal/drivers/frr/kernel_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::set<std::string, std::less<>> ifs = {"vx0", "eth1"};
  (void)parseRouteRead(text, 4);
  (void)parsePromote(text, ifs);
  for (int family : {4, 6}) {
    const auto before = parseRoutes(text.substr(0, size / 2), family);
    const auto after = parseRoutes(text.substr(size / 2), family);
    for (bool frrs : {false, true}) {
      std::vector<std::string> unknown;
      const auto held = routesThrough(before, ifs, frrs, &unknown);
      // The kernel as it was holds every route it held.
      for (const auto& r : held) {
        if (!routePresent(r, before)) __builtin_trap();
        (void)routeText(r);
        (void)routeCommand(r, "replace");
      }
      (void)missingRoutes(held, after, frrs);
      (void)droppedRoutes(held, "vx0", {"10.0.0.1/24"}, true);
    }
  }
  return 0;
}
