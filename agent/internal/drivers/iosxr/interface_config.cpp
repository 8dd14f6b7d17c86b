/*
 * Reads "interface" stanzas from config text into xrIface values and renders them as the
 * interface-configurations XML body. parseXRInterfaceStanzas walks the lines: it opens a stanza at
 * each "interface " line, feeds indented lines to readSetting, and closes the stanza on any other
 * line. A closed stanza is kept only when worthSending finds a value. buildXRInterfaceXML then
 * writes one interface-configuration element per stanza, in a fixed element order.
 */
#include "internal/drivers/iosxr/interface_config.h"

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"

namespace nimbrook::iosxr {

using internal::appendElement;
using internal::openWithNamespace;

std::optional<std::pair<std::string_view, std::string_view>> splitCIDR(std::string_view text) {
  // Splitting at the last "/" turns "a/b/c" into "a/b" and "c".
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

namespace {

// Only these fields render anything beyond the name, so a stanza holding just "shutdown" or "mtu"
// is dropped.
bool worthSending(const xrIface& i) {
  return !i.Description.empty() || !i.VRF.empty() || !i.VLANID.empty() || !i.IPv4Addr.empty() ||
         !i.IPv6.empty();
}

// One indented line of a stanza; a later line of the same kind replaces the earlier value.
// True when the line set a value.
bool readSetting(xrIface& i, std::string_view t) {
  if (t.starts_with("description ")) {
    // Takes the rest of the line, trimmed only at its ends, so " description a  b " keeps "a  b".
    i.Description = internal::trimmed(t.substr(std::string_view("description ").size()));
    return true;
  }
  const bool vrf = t.starts_with("vrf ");
  const bool dot1q = t.starts_with("encapsulation dot1q ");
  const bool v4 = t.starts_with("ipv4 address ");
  const bool v6 = t.starts_with("ipv6 address ");
  if (!vrf && !dot1q && !v4 && !v6) return false;
  const auto words = base::Fields(t);
  // A line that misses these word counts returns false, so it neither changes the stanza nor is
  // carried. "vrf A B" and a bare "encapsulation dot1q" are ignored this way.
  if (vrf && words.size() == 2) {
    i.VRF = words[1];
  } else if (dot1q && words.size() >= 3) {
    i.VLANID = words[2];
  } else if (v4 && words.size() >= 4) {
    // A secondary address merged as the primary would renumber the interface.
    if (words.size() >= 5 && words[4] == "secondary") return false;
    // The "address/length" form has only three words and is not read; only a dotted address with
    // its mask is stored.
    i.IPv4Addr = words[2];
    i.IPv4Mask = words[3];
  } else if (v6 && words.size() >= 3) {
    // Keeps the third word whole, with or without "/". "ipv6 address fe80::1 link-local" stores
    // "fe80::1", which buildXRInterfaceXML leaves out.
    i.IPv6 = words[2];
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<xrIface> parseXRInterfaceStanzas(std::string_view configText,
                                             std::vector<std::string_view>* carried) {
  std::vector<xrIface> out;
  std::optional<xrIface> open;
  std::vector<std::string_view> lines;  // the open stanza's header and the lines that set values
  // The stanza's lines go to carried only when the stanza itself is kept, so carried never holds
  // lines of a dropped stanza.
  auto close = [&] {
    if (open && worthSending(*open)) {
      out.push_back(std::move(*open));
      if (carried != nullptr) carried->insert(carried->end(), lines.begin(), lines.end());
    }
    open.reset();
    lines.clear();
  };
  internal::forEachLine(configText, [&](std::string_view line) {
    const std::string_view t = internal::trimmed(line);
    // The test runs on the trimmed line, so an indented "interface" inside a routing section also
    // opens a stanza. A bare "interface" does not match and closes the open one instead.
    if (t.starts_with("interface ")) {
      close();
      open = xrIface{
          .Name = std::string(internal::trimmed(t.substr(std::string_view("interface ").size())))};
      if (carried != nullptr) lines.push_back(line);
      return;
    }
    // An indented "!" or an indented blank line keeps the stanza open; only an unindented or empty
    // line closes it.
    if (open && internal::indented(line)) {
      if (readSetting(*open, t) && carried != nullptr) lines.push_back(line);
      return;
    }
    close();
  });
  // The last stanza has no following line to close it.
  close();
  return out;
}

std::string buildXRInterfaceXML(const std::vector<xrIface>& ifaces) {
  if (ifaces.empty()) return {};
  // Estimates the capacity as 256 bytes for the root plus 900 per interface for fixed markup, plus
  // the field lengths, so appends rarely reallocate.
  size_t bytes = 256;
  for (const auto& i : ifaces) {
    bytes += 900 + i.Name.size() + i.Description.size() + i.VRF.size() + i.VLANID.size() +
             i.IPv4Addr.size() + i.IPv4Mask.size() + i.IPv6.size();
  }
  std::string out;
  out.reserve(bytes);
  openWithNamespace(out, "interface-configurations", "Cisco-IOS-XR-ifmgr-cfg");
  for (const auto& i : ifaces) {
    out += "<interface-configuration><active>act</active>";
    appendElement(out, "interface-name", i.Name);
    if (!i.VLANID.empty())
      out += "<interface-mode-non-physical>default</interface-mode-non-physical>";
    if (!i.Description.empty()) appendElement(out, "description", i.Description);
    if (!i.VRF.empty()) {
      openWithNamespace(out, "vrf", "Cisco-IOS-XR-infra-rsi-cfg");
      internal::appendText(out, i.VRF);
      out += "</vrf>";
    }
    if (!i.VLANID.empty()) {
      openWithNamespace(out, "vlan-sub-configuration", "Cisco-IOS-XR-l2-eth-infra-cfg");
      out += "<vlan-identifier><vlan-type>vlan-type-dot1q</vlan-type>";
      appendElement(out, "first-tag", i.VLANID);
      out += "</vlan-identifier></vlan-sub-configuration>";
    }
    // An address without its mask is left out entirely, while the stanza is still written with its
    // name.
    if (!i.IPv4Addr.empty() && !i.IPv4Mask.empty()) {
      openWithNamespace(out, "ipv4-network", "Cisco-IOS-XR-ipv4-io-cfg");
      out += "<addresses><primary>";
      appendElement(out, "address", i.IPv4Addr);
      appendElement(out, "netmask", i.IPv4Mask);
      out += "</primary></addresses></ipv4-network>";
    }
    // IPv6 is written only when splitCIDR finds both an address and a length.
    if (const auto cidr = splitCIDR(i.IPv6)) {
      openWithNamespace(out, "ipv6-network", "Cisco-IOS-XR-ipv6-ma-cfg");
      out += "<addresses><regular-addresses><regular-address>";
      appendElement(out, "address", cidr->first);
      appendElement(out, "prefix-length", cidr->second);
      out += "</regular-address></regular-addresses></addresses></ipv6-network>";
    }
    out += "</interface-configuration>";
  }
  out += "</interface-configurations>";
  return out;
}

}  // namespace nimbrook::iosxr
