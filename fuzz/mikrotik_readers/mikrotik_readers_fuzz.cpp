// Builds print rows from arbitrary text (one row per line, "key=value" fields separated by
// tabs) and runs every reader of observed and discovered configuration over them. The
// pre-apply snapshot of those rows must carry every value back unchanged: each word a restore
// sends is an attribute of its row, the comment last; and each row's export line is one line.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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
  for (const auto& path : nimbrook::rosapi::SnapshotPaths()) {
    for (const auto& r : rows) {
      if (!nimbrook::rosapi::OwnedRow(path, r)) continue;
      const auto saved = nimbrook::rosapi::SaveRow(path, r);
      for (size_t i = 0; i < saved.Words.size(); ++i) {
        const std::string& w = saved.Words[i];
        size_t eq = w.find('=', 1);
        if (w.empty() || w[0] != '=' || eq == std::string::npos) __builtin_trap();
        auto it = r.find(w.substr(1, eq - 1));
        if (it == r.end() || it->second != w.substr(eq + 1)) __builtin_trap();
        if (it->first == "comment" && i + 1 != saved.Words.size()) __builtin_trap();
      }
      if (saved.Line.empty() || saved.Line.find_first_of("\r\n") != std::string::npos) {
        __builtin_trap();
      }
      if (saved.Name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
