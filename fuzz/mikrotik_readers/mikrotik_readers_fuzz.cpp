// Builds print rows from arbitrary text (one row per line, "key=value" fields separated by
// tabs) and runs every reader of observed and discovered configuration over them. The
// pre-apply snapshot of those rows must carry every value back unchanged: each word its lines
// send to the router (applied as a restore applies them) is an attribute of some row.
#include <cstddef>
#include <cstdint>
#include <set>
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
  int64_t missed = 0;
  const std::string text =
      snapshotText(std::vector<nimbrook::rosapi::Rows>(snapshotPaths().size(), rows), &missed);
  std::set<std::pair<std::string, std::string>> attrs;
  for (const auto& r : rows) attrs.insert(r.begin(), r.end());
  std::string done;
  for (int i = 0; i < 4096; ++i) done += std::string("\x05!done\x00", 7);
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) __builtin_trap();  // every line ends in a line feed
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    std::string written;
    auto c = nimbrook::rosapi::Client::ForConn(nimbrook::rosapi::NewMemoryConn(done, &written));
    if (!c->applyConfigLine(line, true)) __builtin_trap();
    // The sent sentence: command word, then "=key=value" words, then the empty word.
    size_t p = 0;
    int n = 0;
    while (p < written.size()) {
      size_t len = uint8_t(written[p]);
      size_t extra = len < 0x80 ? 0 : len < 0xC0 ? 1 : len < 0xE0 ? 2 : 3;
      len &= extra == 0 ? 0x7F : extra == 1 ? 0x3F : extra == 2 ? 0x1F : 0x0F;
      for (size_t i = 1; i <= extra; ++i) len = (len << 8) | uint8_t(written[p + i]);
      std::string w = written.substr(p + 1 + extra, len);
      p += 1 + extra + len;
      if (n++ == 0 || w.empty()) continue;
      size_t eq = w.find('=', 1);
      if (w[0] != '=' || eq == std::string::npos) __builtin_trap();
      if (!attrs.contains({w.substr(1, eq - 1), w.substr(eq + 1)})) __builtin_trap();
    }
  }
  return 0;
}
