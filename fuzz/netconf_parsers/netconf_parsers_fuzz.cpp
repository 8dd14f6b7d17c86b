// Runs every Junos reply parser and XML text helper over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/netconf/junos_parsers.h"
#include "internal/netconf/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::netconf;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseRPCWarnings(text);
  ParseBGPNeighbors(text);
  ParseBGPSummaryUptimes(text);
  ParseBGPNeighborsFull(text);
  ParseBGPNeighborDetail(text);
  ParseInterfaces(text);
  ParsePolicyNames(text);
  ParsePrefixListNames(text);
  ParseReceivedPrefixes(text);
  ExtractJunosVersion(text);
  ExtractJunosModel(text);
  IsStatementNotFound(text);
  // The helpers with a tag taken from the input's first line, as other packages call them.
  size_t nl = text.find('\n');
  std::string_view tag =
      nl == std::string_view::npos ? std::string_view("rpc-error") : text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? text : text.substr(nl + 1);
  SplitXMLBlocks(rest, tag);
  ExtractXMLValue(rest, tag);
  extractXMLInt(rest, tag);
  extractAllTagValues(rest, tag);
  extractAttrValue(rest, tag, "junos:seconds");
  collapse(rest);
  return 0;
}
