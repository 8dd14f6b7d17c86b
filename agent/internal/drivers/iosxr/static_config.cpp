/*
 * Reads the default-VRF static routes of "router static" sections from CLI config text and renders
 * them as the router-static XML body. parseXRStaticSection walks the text line by line, tracking
 * whether it is inside a section, inside a vrf block and under an IPv6 family, and hands each
 * remaining route line to parseStaticStmt. buildXRStaticXML scans the routes to learn which
 * families occur, opens the namespaced body, then calls staticPrefixesXML once for each family
 * present. writable decides both which routes are carried and which are written.
 */
#include "internal/drivers/iosxr/static_config.h"

#include "internal/base/text.h"
#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/driver.h"

namespace nimbrook::iosxr {

using internal::appendElement;

namespace {

// Plain ASCII test with no locale; a second word starting with a letter is taken as an interface
// name.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A route needs a destination and somewhere to send it; the reader never makes one without.
bool writable(const xrStaticRoute& r) {
  return !r.Prefix.empty() && (!r.Interface.empty() || !r.NextHop.empty());
}

}  // namespace

std::optional<xrStaticRoute> parseStaticStmt(std::string_view line, bool v6) {
  const auto words = base::Fields(line);
  if (words.size() < 2) return std::nullopt;
  // The tests show an empty address for a word without "/" or with nothing before it ("Null0",
  // "/8"), so such lines give no route.
  const auto [addr, len] = splitPrefix(words[0]);
  if (addr.empty()) return std::nullopt;
  xrStaticRoute r{.Prefix = std::string(addr), .PrefixLen = len, .IsV6 = v6};
  // Stops one word short so words[i + 1] exists: a last word "tag" sets nothing, and a later tag
  // overwrites an earlier one ("tag 6 tag 7" gives 7).
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "tag") r.Tag = atoiSafe(words[i + 1]);
  }
  const std::string_view second = words[1];
  if (second == "Null0" || asciiLetter(second[0])) {
    r.Interface = second;
    if (words.size() >= 3) {
      const std::string_view third = words[2];
      if (third != "bfd" && third != "tag" && third != "description" &&
          third.find_first_of(".:") != std::string_view::npos) {
        r.NextHop = third;
      }
    }
  } else {
    r.NextHop = second;
  }
  return r;
}

std::vector<xrStaticRoute> parseXRStaticSection(std::string_view configText,
                                                std::vector<std::string_view>* carried) {
  std::vector<xrStaticRoute> routes;
  // Both are views into configText, replaced as each new section or family line is read.
  std::string_view header, family;  // the lines a carried route stands under
  bool inSection = false;
  bool inVRF = false;
  bool v6 = false;
  internal::forEachLine(configText, [&](std::string_view line) {
    const std::string_view t = internal::trimmed(line);
    // A bare "!" is not skipped here, so it reaches the indentation check below without ending the
    // section.
    if (t.empty() || t.starts_with("!!") || t.starts_with("! ")) return;
    if (t == "router static") {
      inSection = true;
      inVRF = false;
      // v6 is not reset, so a later section's routes read before any family line keep the previous
      // family's flag.
      header = line;
      family = {};
      return;
    }
    if (!inSection) return;
    // Route lines are indented under "router static"; an unindented line is the next
    // top-level block (a prefix-set entry such as "10.0.0.0/8 le 24" must never become a
    // route to an interface "le").
    if (!internal::indented(line) && t != "!") {
      inSection = false;
      return;
    }
    // inVRF is cleared only by the next "router static" line, so every route after a vrf block in
    // this section is dropped, default-family ones included.
    if (t.starts_with("vrf ")) {
      inVRF = true;
      return;
    }
    if (t == "!" || inVRF) return;
    if (t.starts_with("address-family ")) {
      // The family flag comes from this line's text alone, never from the route addresses.
      v6 = t.find("ipv6") != std::string_view::npos;
      family = line;
      return;
    }
    if (t.starts_with("no ")) return;
    // An indented "router " line ends the section just as an unindented line does.
    if (t.starts_with("router ")) {
      inSection = false;
      return;
    }
    if (auto r = parseStaticStmt(t, v6)) {
      // Each writable route adds its section line, its family line if one was seen, then itself,
      // so two routes under one family add six lines.
      if (carried != nullptr && writable(*r)) {
        for (std::string_view l : {header, family, line}) {
          if (!l.empty()) carried->push_back(l);
        }
      }
      routes.push_back(std::move(*r));
    }
  });
  return routes;
}

void staticPrefixesXML(std::string& out, const std::vector<xrStaticRoute>& routes, bool v6) {
  for (const auto& r : routes) {
    // Routes of the other family and those lacking a prefix or a hop are skipped, matching the
    // flags buildXRStaticXML computed.
    if (r.IsV6 != v6 || !writable(r)) continue;
    out += "<vrf-prefix>";
    appendElement(out, "prefix", r.Prefix);
    internal::appendNumber(out, "prefix-length", r.PrefixLen);
    out += "<vrf-route><vrf-next-hop-table>";
    std::string_view hop;
    // The wrapper element is chosen by which of interface and next hop is set; with neither,
    // writable has already skipped the route.
    if (!r.Interface.empty() && !r.NextHop.empty()) {
      hop = "vrf-next-hop-interface-name-next-hop-address";
    } else if (!r.Interface.empty()) {
      hop = "vrf-next-hop-interface-name";
    } else {
      hop = "vrf-next-hop-next-hop-address";
    }
    out += '<';
    out += hop;
    out += '>';
    if (!r.Interface.empty()) appendElement(out, "interface-name", r.Interface);
    if (!r.NextHop.empty()) appendElement(out, "next-hop-address", r.NextHop);
    // A tag of 0 is treated as none and not written.
    if (r.Tag != 0) internal::appendNumber(out, "tag", r.Tag);
    out += "</";
    out += hop;
    out += "></vrf-next-hop-table></vrf-route></vrf-prefix>";
  }
}

std::string buildXRStaticXML(const std::vector<xrStaticRoute>& routes) {
  bool v4 = false;
  bool v6 = false;
  // Only a reservation estimate: 256 bytes plus 220 per route and its strings; the output does not
  // depend on it.
  size_t bytes = 256;
  for (const auto& r : routes) {
    if (!writable(r)) continue;
    (r.IsV6 ? v6 : v4) = true;
    bytes += 220 + r.Prefix.size() + r.Interface.size() + r.NextHop.size();
  }
  if (!v4 && !v6) return {};
  std::string out;
  out.reserve(bytes);
  internal::openWithNamespace(out, "router-static", "Cisco-IOS-XR-ip-static-cfg");
  out += "<default-vrf><address-family>";
  if (v4) {
    out += "<vrfipv4><vrf-unicast><vrf-prefixes>";
    staticPrefixesXML(out, routes, false);
    out += "</vrf-prefixes></vrf-unicast></vrfipv4>";
  }
  if (v6) {
    out += "<vrfipv6><vrf-unicast><vrf-prefixes>";
    staticPrefixesXML(out, routes, true);
    out += "</vrf-prefixes></vrf-unicast></vrfipv6>";
  }
  out += "</address-family></default-vrf></router-static>";
  return out;
}

}  // namespace nimbrook::iosxr
