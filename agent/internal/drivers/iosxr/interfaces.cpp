/*
 * Turns an interface-configurations reply into DiscoveredInterface records. Each named
 * interface-configuration block gives one record: its kind, description, admin state, MTU,
 * subinterface parent and VLAN, and its primary IPv4 and regular IPv6 addresses. A second pass
 * over the same blocks collects bundle members by bundle-id and attaches them to the bundle's
 * record.
 */
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

namespace {

// Takes the first mtu element in a block, allowing blanks around the digits.
const RE2 kMTU("<mtu>\\s*(\\d+)\\s*</mtu>", RE2::Latin1);

std::string_view trimmedValue(std::string_view block, std::string_view tag) {
  return base::TrimSpace(extractXMLValue(block, tag));
}

}  // namespace

std::string classifyXRInterface(std::string_view name) {
  // The dot test comes first, so "Bundle-Ether1.100" counts as a subinterface.
  // "GigabitEthernet0/0/0/1" then matches the "Ethernet" substring, and short forms such as
  // "TenGigE0/0/0/0" match the prefix list.
  if (name.find('.') != std::string_view::npos) return drivers::kKindSubinterface;
  if (name.starts_with("Loopback")) return drivers::kKindLoopback;
  if (name.starts_with("Bundle-Ether")) return drivers::kKindLAG;
  if (name.starts_with("MgmtEth")) return drivers::kKindMgmt;
  if (name.find("Ethernet") != std::string_view::npos) return drivers::kKindPhysical;
  for (std::string_view p :
       {"GigE", "TenGigE", "TwentyFiveGigE", "FortyGigE", "HundredGigE", "FourHundredGigE"}) {
    if (name.starts_with(p)) return drivers::kKindPhysical;
  }
  return drivers::kKindOther;
}

std::optional<std::vector<drivers::DiscoveredInterface>> parseXRInterfaceInventory(
    std::string_view reply) {
  const std::vector<std::string_view> blocks = splitXMLBlocks(reply, "interface-configuration");
  std::vector<drivers::DiscoveredInterface> out;
  for (std::string_view block : blocks) {
    const std::string_view name = trimmedValue(block, "interface-name");
    if (name.empty()) continue;
    drivers::DiscoveredInterface i;
    i.Name = std::string(name);
    i.Kind = classifyXRInterface(name);
    i.Description = std::string(trimmedValue(block, "description"));
    // Any text starting "<shutdown" in the block marks the interface down.
    i.AdminUp = block.find("<shutdown") == std::string_view::npos;
    re2::StringPiece mtu;
    if (RE2::PartialMatch(re2::StringPiece(block.data(), block.size()), kMTU, &mtu)) {
      int64_t v = 0;
      if (netconf::parseDecimalInt64(std::string_view(mtu.data(), mtu.size()), &v)) i.MTU = v;
    }
    // "Gi0/0/0/1.100" gives parent "Gi0/0/0/1" and VLAN 100; a suffix that is not a decimal number
    // leaves VLAN unset.
    if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
      i.Parent = std::string(name.substr(0, dot));
      int64_t v = 0;
      if (netconf::parseDecimalInt64(name.substr(dot + 1), &v)) i.VLAN = v;
    }
    // Only primary IPv4 entries are read, and maskToCIDR turns each mask into the length after
    // "/".
    for (std::string_view p : splitXMLBlocks(block, "primary")) {
      const std::string_view addr = trimmedValue(p, "address");
      const std::string_view mask = trimmedValue(p, "netmask");
      if (!addr.empty() && !mask.empty())
        i.IPv4.push_back(fmt::format("{}/{}", addr, maskToCIDR(mask)));
    }
    for (std::string_view r : splitXMLBlocks(block, "regular-address")) {
      const std::string_view addr = trimmedValue(r, "address");
      const std::string_view len = trimmedValue(r, "prefix-length");
      if (!addr.empty() && !len.empty()) i.IPv6.push_back(fmt::format("{}/{}", addr, len));
    }
    out.push_back(std::move(i));
  }
  // nullopt tells a reply with no named interface apart from an inventory.
  if (out.empty()) return std::nullopt;
  // Bundle members name their bundle by number; the bundle lists them in document order.
  std::map<std::string, std::vector<std::string>> members;
  for (std::string_view block : blocks) {
    const std::string_view name = trimmedValue(block, "interface-name");
    const std::string_view id = trimmedValue(block, "bundle-id");
    int64_t v = 0;
    if (name.empty() || id.empty() || !netconf::parseDecimalInt64(id, &v)) continue;
    // The key reuses the id text as written, so bundle-id 7 files the member under
    // "Bundle-Ether7", in block order.
    members[fmt::format("Bundle-Ether{}", id)].emplace_back(name);
  }
  if (!members.empty()) {
    for (auto& i : out) {
      // Only a record whose name equals a key gets a member list.
      if (auto it = members.find(i.Name); it != members.end()) i.LAGMembers = it->second;
    }
  }
  return out;
}

}  // namespace nimbrook::iosxr
