#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Default-VRF static routes of the "router static" section, rendered into the
// Cisco-IOS-XR-ip-static-cfg module.
namespace nimbrook::iosxr {

struct xrStaticRoute {
  std::string Prefix;  // address part, before the "/"
  int64_t PrefixLen = 0;
  bool IsV6 = false;  // from the address family the route stands under, not from the address
  std::string Interface;
  std::string NextHop;
  int64_t Tag = 0;

  bool operator==(const xrStaticRoute&) const = default;
};

// The routes of every "router static" section of the artifact, in artifact order. A section
// ends at an unindented line (other than "!", a comment or an empty line), at a "router " line
// and, for routes, at its first "vrf " block. With carried, the lines of every route the body
// can hold, with their section and family lines, are added to it (views into configText).
std::vector<xrStaticRoute> parseXRStaticSection(std::string_view configText,
                                                std::vector<std::string_view>* carried = nullptr);

// One trimmed route line: prefix with "/", then an interface and/or a next hop, then settings.
std::optional<xrStaticRoute> parseStaticStmt(std::string_view line, bool v6);

// The router-static body; empty when no route can be written.
std::string buildXRStaticXML(const std::vector<xrStaticRoute>& routes);

// Appends the vrf-prefix elements of the routes of one family to out.
void staticPrefixesXML(std::string& out, const std::vector<xrStaticRoute>& routes, bool v6);

}  // namespace nimbrook::iosxr
