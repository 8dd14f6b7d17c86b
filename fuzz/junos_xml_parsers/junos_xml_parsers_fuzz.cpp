// Runs the Junos driver's readers of configuration replies (state collection and discovery)
// over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/drivers/junos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::junos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseJunosPrefixEntries(text);
  junosLen(text);
  parseJunosInterfaceConfig(text);
  parseJunosLAGMembers(text);
  parseCommunities(text);
  parsePrefixLists(text);
  parseASPaths(text);
  parsePolicyStatements(text);
  parseRoutingOptionsDefaults(text);
  parseBGPConfig(text);
  parseInterfaces(text);
  detectAddressFamilies(text);
  // The instance readers, with the instance names the reply itself gives.
  std::set<std::string> instances;
  for (auto& p : ParseInstancePeers(text)) {
    instances.insert(p.Instance);
    junosSameAddress(p.Address, "10.0.0.2");
  }
  MasterRouteDestinations(text, instances);
  ParseSummaryUptimes(text, instances);
  // The small helpers with a tag taken from the input's first line.
  size_t nl = text.find('\n');
  std::string_view tag =
      nl == std::string_view::npos ? std::string_view("term") : text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? text : text.substr(nl + 1);
  extractAllValues(rest, tag);
  extractFirstBlock(rest, tag);
  extractInnerText(rest, tag);
  parseJunosTerm(rest);
  parseThen(rest);
  return 0;
}
