// Runs every reader of the switch's JSON answers over an arbitrary JSON value: peers,
// per-VRF neighbours, interfaces, switchports, VLAN ranges, neighbour detail, route entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/drivers/eos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::eos;
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto now = nimbrook::base::WallTime(std::chrono::seconds(1'700'000'000));
  expandEOSVlanRange(text, {1, 10, 20});
  eosClassifyInterface(text);
  // Wrapped as a reply's second answer, the value passes the same bound the driver applies.
  std::string reply = "{\"result\":[{}," + text + "]}";
  auto answers = decodeReply(reply);
  if (!answers || answers->size() < 2) return 0;
  const JSON& v = (*answers)[1];
  eosExtractPeers(v, now);
  NeighborTable table;
  parseEOSBGPNeighbors(v, table, now);
  nonDefaultVRFNeighbors(table);
  parseEOSInterfaces(&v, &v);
  parseEOSSwitchports(&v, &v);
  parseEOSVlanIDs(&v);
  if (v.is_object()) eosIPToCIDR(v);
  intFromJSON(&v);
  stringFromJSON(deepGet(&v, {"vrfs", "default", "peers"}));
  nimbrook::drivers::BGPNeighborDetail d;
  parseEOSNeighborDetail(v, v, "10.0.0.1", d);
  parseEOSNeighborDetail(v, v, "", d);
  readRouteEntries(reply);
  return 0;
}
