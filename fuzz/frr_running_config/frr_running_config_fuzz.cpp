// Runs the observed-state and discovery readers of an FRR running configuration, and the
// deploy's managed-object enumeration, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/pullconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The one walk over the text answers as each reader over the whole text.
  using nimbrook::drivers::Json;
  const Json each[] = {
      Json(ParseFrrCommunityNames(text)), Json(ParseFrrLargeCommunityNames(text)),
      Json(ParseFrrAsPathNames(text)),    Json(ParseFrrPolicyBindings(text)),
      Json(ParseFrrBgpGroups(text)),      Json(ParseFrrBgpNeighborsConfigured(text)),
      Json(ParseFrrVRFs(text)),           Json(ParseFrrStaticRoutes(text)),
      Json(ParseFrrMPLS(text)),           Json(ParseFrrIGP(text)),
      Json(ParseFrrPrefixEntries(text)),  Json(ParseFrrCommunityMembers(text)),
      Json(ParseFrrAsPathMembers(text)),  Json(ParseFrrSessionKnobs(text)),
      Json(ParseFrrPolicyNames(text)),    Json(ParseFrrPrefixListNames(text)),
  };
  const auto keys = ObservedConfigFrr(text);
  if (keys.size() != std::size(each)) __builtin_trap();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second != each[i]) __builtin_trap();
  }
  parseBGP(text);
  parseCommunityLists(text);
  parsePrefixLists(text);
  parseASPathLists(text);
  parseRouteMaps(text);
  parseInterfaces(text);
  buildManagedPurgeLines(text);
  redactSecrets(text);
  loadableConfig(text);
  return 0;
}
