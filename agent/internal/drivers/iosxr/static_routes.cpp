/*
 * Reads the static routes of a NETCONF router-static reply in one streaming pass over xrTokenWalk,
 * without building a tree. The Start, Text and End callbacks share a stack of open element names,
 * a text buffer and the current VRF, prefix, length, interface and next hop; each leaf's value is
 * stored when its end tag closes. A route is emitted when one of the three next-hop wrapper
 * elements closes, so each hop under a prefix gives its own route. Duplicate routes are kept once
 * and the result is sorted.
 */
#include <set>
#include <tuple>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::iosxr {

std::optional<std::vector<drivers::ObservedStaticRoute>> ParseIosXrStaticRoutesXML(
    std::string_view reply) {
  // Without "router-static" anywhere the reply is no answer at all (nullopt), unlike a section
  // with no routes, which gives an empty list.
  if (reply.find("router-static") == std::string_view::npos) return std::nullopt;
  std::vector<drivers::ObservedStaticRoute> routes;
  // Keyed on VRF, prefix, type and next hop: a route listed twice in the reply is reported once.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  // Names are views into the walked document, valid for the whole walk.
  std::vector<std::string_view> stack;
  std::string buf, vrf, prefix, length, iface, nextHop;
  auto emit = [&] {
    if (prefix.empty() || length.empty()) return;
    std::string canonical = drivers::CanonicalPrefix(fmt::format("{}/{}", prefix, length));
    // A prefix and length that CanonicalPrefix cannot read give no route.
    if (canonical.empty()) return;
    drivers::ObservedStaticRoute r;
    r.VRF = vrf;
    r.Prefix = std::move(canonical);
    if (!nextHop.empty()) {
      r.Type = "address";
      r.NextHop = nextHop;
    } else if (base::ToLowerASCII(iface) == "null0") {
      r.Type = "discard";
    } else if (!iface.empty()) {
      r.Type = "interface";
      r.NextHop = iface;
    }
    if (seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) routes.push_back(std::move(r));
  };
  xrTokenWalk(reply, XMLWalk{
                         .Start =
                             [&](std::string_view n) {
                               stack.emplace_back(n);
                               // Cleared at each new prefix so one prefix's values never carry
                               // into the next.
                               if (n == "vrf-prefix") {
                                 prefix.clear();
                                 length.clear();
                               }
                               // Cleared at every start tag, so only the text inside the innermost
                               // element survives to its end tag.
                               buf.clear();
                             },
                         .Text = [&](std::string_view t) { buf.append(t); },
                         .End =
                             [&](std::string_view) {
                               if (stack.empty()) return;
                               const std::string_view inner = stack.back();
                               const std::string_view outer =
                                   stack.size() >= 2 ? stack[stack.size() - 2] : std::string_view();
                               const std::string_view value = base::TrimSpace(buf);
                               // vrf-name, prefix and prefix-length count only directly under
                               // their parent; interface-name and next-hop-address count at any
                               // depth.
                               if (inner == "vrf-name" && outer == "vrf") {
                                 vrf = value;
                               } else if (inner == "prefix" && outer == "vrf-prefix") {
                                 prefix = value;
                               } else if (inner == "prefix-length" && outer == "vrf-prefix") {
                                 length = value;
                               } else if (inner == "interface-name") {
                                 iface = value;
                               } else if (inner == "next-hop-address") {
                                 nextHop = value;
                               } else if (inner == "vrf-next-hop-next-hop-address" ||
                                          inner == "vrf-next-hop-interface-name" ||
                                          inner == "vrf-next-hop-interface-name-next-hop-address") {
                                 // Clearing the hop after emitting lets the next hop entry of the
                                 // same prefix start empty while the prefix and length stay.
                                 emit();
                                 iface.clear();
                                 nextHop.clear();
                               } else if (inner == "vrf") {
                                 // After a vrf closes, later routes have an empty VRF until
                                 // another vrf-name is read.
                                 vrf.clear();
                               }
                               stack.pop_back();
                               buf.clear();
                             },
                     });
  // Output order comes from SortObservedStaticRoutes, not from the order of the reply.
  drivers::SortObservedStaticRoutes(routes);
  return routes;
}

}  // namespace nimbrook::iosxr
