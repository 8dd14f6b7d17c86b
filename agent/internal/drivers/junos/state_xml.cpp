// Readers of the policy-options and interfaces configuration replies used by state collection.
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/junos/xml_scan.h"
#include "internal/netconf/xml_text.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::junos {

namespace {

// Trims the raw value, so a tag that is missing, empty or only whitespace reads as the empty
// string.
std::string tv(std::string_view text, std::string_view tag) {
  return std::string(base::TrimSpace(xmlscan::valueString(text, tag)));
}

// Any text that does not parse reads as 0, so a missing or malformed vlan-id later counts as no
// VLAN.
int64_t decimal(std::string_view s) {
  int64_t n = 0;
  return netconf::parseDecimalInt64(base::TrimSpace(s), &n) ? n : 0;
}

}  // namespace

int64_t junosLen(std::string_view text) {
  text = base::TrimSpace(text);
  // A length such as "/24" reads as 24; an empty or unparsable length reads as 0.
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return decimal(text);
}

// Route-filter lists are read before prefix lists, so a name used by both gets one merged list of
// keys, in first-seen order.
StringListMap ParseJunosPrefixEntries(std::string_view reply) {
  StringListMap out;
  if (base::TrimSpace(reply).empty()) return out;
  for (const auto& list : xmlscan::blocks(reply, "route-filter-list")) {
    std::string name = tv(list, "name");
    if (name.empty()) continue;
    auto& entries = out[name];
    // Seeded from keys already stored under the name, so duplicates are dropped across both passes
    // and across repeated lists.
    std::set<std::string> seen(entries.begin(), entries.end());
    for (const auto& rf : xmlscan::blocks(list, "route-filter")) {
      std::string address = tv(rf, "address");
      if (address.empty()) continue;
      int64_t lower = 0;
      // Without a range, the bounds are 0 and the "upto" length, e.g. "/24" gives 0..24.
      int64_t upper = junosLen(tv(rf, "upto"));
      std::string range = tv(rf, "prefix-length-range");
      // A range such as "/24-/32" gives lower 24 and upper 32, replacing the "upto" bound.
      if (size_t dash = range.find('-'); !range.empty() && dash != std::string::npos) {
        lower = junosLen(std::string_view(range).substr(0, dash));
        upper = junosLen(std::string_view(range).substr(dash + 1));
      }
      // An orlonger flag, self-closing or not, takes precedence over any lengths read above.
      std::string key = (rf.find("<orlonger/>") != std::string::npos ||
                         rf.find("<orlonger>") != std::string::npos)
                            ? prefixcanon::OrLonger(address)
                            : prefixcanon::Key(address, lower, upper);
      if (key.empty() || !seen.insert(key).second) continue;
      entries.push_back(std::move(key));
    }
  }
  for (const auto& list : xmlscan::blocks(reply, "prefix-list")) {
    std::string name = tv(list, "name");
    if (name.empty()) continue;
    auto& entries = out[name];
    std::set<std::string> seen(entries.begin(), entries.end());
    for (const auto& item : xmlscan::blocks(list, "prefix-list-item")) {
      std::string prefix = tv(item, "name");
      if (prefix.empty()) continue;
      // Prefix-list items carry no length range, so both bounds are 0.
      std::string key = prefixcanon::Key(prefix, 0, 0);
      if (key.empty() || !seen.insert(key).second) continue;
      entries.push_back(std::move(key));
    }
  }
  return out;
}

std::map<std::string, junosIfConfig> parseJunosInterfaceConfig(std::string_view reply) {
  std::map<std::string, junosIfConfig> out;
  if (base::TrimSpace(reply).empty()) return out;
  for (const auto& iface : xmlscan::blocks(reply, "interface")) {
    std::string name = tv(iface, "name");
    if (name.empty()) continue;
    std::string_view own = iface;
    // Cut at the first unit so that the unit's description is never taken as the interface's own.
    if (size_t u = own.find("<unit>"); u != std::string_view::npos) own = own.substr(0, u);
    if (std::string d = tv(own, "description"); !d.empty()) out[name] = {d, 0};
    for (const auto& unit : xmlscan::blocks(iface, "unit")) {
      std::string u = tv(unit, "name");
      if (u.empty()) continue;
      junosIfConfig c{tv(unit, "description"), decimal(tv(unit, "vlan-id"))};
      // Units are stored under "interface.unit" only when they have a description or a non-zero
      // VLAN.
      if (!c.Description.empty() || c.VLAN != 0) out[name + "." + u] = std::move(c);
    }
  }
  return out;
}

StringListMap parseJunosLAGMembers(std::string_view reply) {
  StringListMap out;
  if (base::TrimSpace(reply).empty()) return out;
  for (const auto& iface : xmlscan::blocks(reply, "interface")) {
    std::string name = tv(iface, "name");
    if (name.empty()) continue;
    std::string opts = extractFirstBlock(iface, "gigether-options");
    // With neither options block, opts stays empty, no bundle is found and the interface is
    // skipped.
    if (opts.empty()) opts = extractFirstBlock(iface, "ether-options");
    std::string bundle = tv(opts, "bundle");
    // Members are appended to their bundle's list in reply order.
    if (!bundle.empty()) out[bundle].push_back(name);
  }
  return out;
}

}  // namespace nimbrook::junos
