// Runs every FRR JSON reader (BGP summary, neighbour detail, routes, interfaces) over
// arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/vtysh_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  NeighborMap m;
  ParseFRRBGPSummaryAllVRFsJSON(text, m);
  (void)ParseFRRNeighborDetailJSON(text, "198.51.100.2");
  ParseFRRRoutesJSON(text);
  ParseFRRAdvertisedRoutesJSON(text);
  parseFRRInterfacesJSON(text);
  return 0;
}
