#pragma once

// Checks a rendered IOS XR body the way a router's XML parser would see it. Header-only, for
// the package's tests and its fuzz target.

#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbrook::testutil {

namespace iosxr_check {

// "<x></x>" written as "<x/>", the form pugixml writes every empty element in.
inline std::string collapseEmptyElements(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    const size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) break;
    out.append(s.substr(i, gt + 1 - i));
    i = gt + 1;
    const std::string_view open = s.substr(lt + 1, gt - lt - 1);
    if (open.empty() || open[0] == '/' || open.back() == '/') continue;
    const std::string close = "</" + std::string(open.substr(0, open.find(' '))) + ">";
    if (s.substr(i).starts_with(close)) {
      out.insert(out.size() - 1, "/");
      i += close.size();
    }
  }
  out.append(s.substr(i));
  return out;
}

// Every element name the four bodies use.
inline const std::set<std::string, std::less<>>& knownElements() {
  static const std::set<std::string, std::less<>> names = {
      // routing policy
      "routing-policy", "sets", "prefix-sets", "prefix-set", "set-name", "rpl-prefix-set",
      "community-sets", "community-set", "rpl-community-set", "large-community-sets",
      "large-community-set", "large-community-set-as-text", "as-path-sets", "as-path-set",
      "rplas-path-set", "route-policies", "route-policy", "route-policy-name", "rpl-route-policy",
      // static routes
      "router-static", "default-vrf", "address-family", "vrfipv4", "vrfipv6", "vrf-unicast",
      "vrf-prefixes", "vrf-prefix", "prefix", "prefix-length", "vrf-route", "vrf-next-hop-table",
      "vrf-next-hop-interface-name-next-hop-address", "vrf-next-hop-interface-name",
      "vrf-next-hop-next-hop-address", "interface-name", "next-hop-address", "tag",
      // interfaces
      "interface-configurations", "interface-configuration", "active",
      "interface-mode-non-physical", "description", "vrf", "vlan-sub-configuration",
      "vlan-identifier", "vlan-type", "first-tag", "ipv4-network", "addresses", "primary",
      "address", "netmask", "ipv6-network", "regular-addresses", "regular-address",
      // bgp
      "bgp", "instance", "instance-name", "instance-as", "as", "four-byte-as", "bgp-running",
      "global", "router-id", "global-afs", "global-af", "af-name", "enable", "sourced-networks",
      "sourced-network", "network-addr", "network-prefix", "aggregate-addresses",
      "aggregate-address", "aggregate-addr", "aggregate-prefix", "generate-set-info",
      "summary-only", "rpki-servers", "rpki-server", "server", "bindsrc", "bindsrc-type",
      "bind-src", "transport", "port", "bgp-entity", "neighbors", "neighbor", "neighbor-address",
      "create", "remote-as", "as-xx", "as-yy", "neighbor-afs", "neighbor-af", "activate",
      "maximum-prefixes", "prefix-limit", "warning-percentage", "discard-extra-paths",
      "route-policy-in", "route-policy-out"};
  return names;
}

inline std::string unknownElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (!knownElements().contains(std::string_view(c.name()))) return c.name();
    if (std::string inner = unknownElement(c); !inner.empty()) return inner;
  }
  return {};
}

}  // namespace iosxr_check

// Empty when body is one well-formed element named root whose xmlns is the namespace of
// module, which writes back byte for byte (so every "&" and ">" in its texts was escaped) and
// holds only the elements the bodies use (so no text opened elements of its own); otherwise
// what is wrong.
inline std::string CheckXRBody(std::string_view body, std::string_view root,
                               std::string_view module) {
  pugi::xml_document doc;
  // Line ends and blanks are kept as sent, so the written-back text compares byte for byte.
  const unsigned flags = pugi::parse_escapes | pugi::parse_ws_pcdata;
  pugi::xml_parse_result res =
      doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (!res) {
    return std::string("not well-formed: ") + res.description() + " at offset " +
           std::to_string(res.offset);
  }
  pugi::xml_node top = doc.first_child();
  if (!top || top.next_sibling()) return "not exactly one top-level node";
  if (std::string_view(top.name()) != root) return std::string("root is <") + top.name() + ">";
  const std::string ns = "http://cisco.com/ns/yang/" + std::string(module);
  if (top.attribute("xmlns").value() != ns) {
    return std::string("root xmlns is \"") + top.attribute("xmlns").value() + "\"";
  }
  if (std::string bad = iosxr_check::unknownElement(doc); !bad.empty()) {
    return "unexpected element <" + bad + ">";
  }
  std::ostringstream written;
  doc.save(written, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  if (written.str() != iosxr_check::collapseEmptyElements(body)) {
    return "does not write back the same: " + written.str();
  }
  return {};
}

}  // namespace nimbrook::testutil
