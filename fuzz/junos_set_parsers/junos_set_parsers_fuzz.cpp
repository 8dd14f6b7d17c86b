// Runs every set-format configuration reader of the Junos driver over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/junos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::junos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseJunosBgpGroups(text);
  ParseJunosBgpNeighborsConfigured(text);
  ParseJunosFirewall(text);
  ParseJunosIGP(text);
  ParseJunosMPLS(text);
  ParseJunosCommunityMembers(text);
  ParseJunosAsPathMembers(text);
  ParseJunosCommunityNames(text);
  ParseJunosAsPathNames(text);
  ParseJunosPolicyBindings(text);
  ParseJunosStaticRoutes(text);
  ParseJunosVRFs(text);
  if (!lineWiseMatchesAgree(text)) std::abort();
  return 0;
}
