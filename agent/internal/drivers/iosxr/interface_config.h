#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "interface" stanzas, rendered into Cisco-IOS-XR-ifmgr-cfg with its companion modules.
namespace nimbrook::iosxr {

// One interface stanza; every field as written, empty when absent.
struct xrIface {
  std::string Name;
  std::string Description;
  std::string VRF;
  std::string VLANID;
  std::string IPv4Addr;
  std::string IPv4Mask;
  std::string IPv6;  // address "/" length

  bool operator==(const xrIface&) const = default;
};

// The stanzas worth sending (at least one of description, VRF, VLAN, IPv4, IPv6 set), in
// artifact order. Secondary IPv4 addresses are never read. With carried, the header and the
// setting lines of every stanza returned are added to it (views into configText).
std::vector<xrIface> parseXRInterfaceStanzas(std::string_view configText,
                                             std::vector<std::string_view>* carried = nullptr);

// The interface-configurations body; empty for an empty list.
std::string buildXRInterfaceXML(const std::vector<xrIface>& ifaces);

// Address and length around the last "/"; none when there is no "/" or it is the first or the
// last character. Neither part is validated.
std::optional<std::pair<std::string_view, std::string_view>> splitCIDR(std::string_view text);

}  // namespace nimbrook::iosxr
