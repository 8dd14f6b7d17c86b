// Runs the observed-state and discovery readers of an FRR running configuration, and the
// deploy's managed-object enumeration, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/pullconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ObservedConfigFrr(text);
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
