// Builds print rows from arbitrary text (one row per line, "key=value" fields separated by
// tabs) and runs every reader of observed and discovered configuration over them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/mikrotik/readers.h"

namespace {
nimbrook::rosapi::Rows rowsOf(std::string_view text) {
  nimbrook::rosapi::Rows rows;
  size_t start = 0;
  while (start < text.size() && rows.size() < 512) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    nimbrook::rosapi::Row row;
    size_t f = 0;
    while (f <= line.size()) {
      size_t tab = line.find('\t', f);
      std::string_view field = line.substr(f, tab == std::string_view::npos ? tab : tab - f);
      f = tab == std::string_view::npos ? line.size() + 1 : tab + 1;
      size_t eq = field.find('=');
      if (eq == std::string_view::npos) continue;
      row[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::mikrotik;
  auto rows = rowsOf(std::string_view(reinterpret_cast<const char*>(data), size));
  ParseMikrotikFilters("ip", rows).Merge(ParseMikrotikFilters("ipv6", rows));
  mikrotikIGP(rows, rows, rows, rows, rows);
  mikrotikMPLS(rows, rows);
  mikrotikStaticRoutes(rows, rows);
  mikrotikVrfNames(rows);
  ParseMikrotikCommunityMembers(rows);
  ParseMikrotikPrefixEntries(rows);
  ParseMikrotikPolicyBindings(rows);
  ParseMikrotikBgpGroups(rows);
  ParseMikrotikBgpNeighborsConfigured(rows);
  buildDiscoveredInterfaces(rows, rows, rows, rows, rows);
  ParseMikrotikPolicyNames(rows);
  parseMikrotikNeighbors(rows);
  parseMikrotikTemplates(rows, rows);
  parseMikrotikCommunities(rows);
  parseMikrotikPrefixLists(rows);
  parseMikrotikFWAddressLists(rows);
  parseMikrotikFilterRules(rows);
  parseMikrotikASPathFilters(rows);
  parseMikrotikInterfaces(rows, rows, rows);
  int64_t missed = 0;
  snapshotText(rows, rows, &missed);
  return 0;
}
