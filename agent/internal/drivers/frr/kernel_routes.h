#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// The kernel's routes through an interface, read with `ip -N route show table all`. When an
// interface is left without an IPv4 address, even for a moment, the kernel deletes every IPv4
// route through it and tells no daemon; FRR puts its own back, nobody puts back the others,
// and zebra keeps listing them. So what a restore must leave is read from the kernel, and
// routes are told apart by protocol number: iproute2 prints 4 and 196 both as "static".
namespace nimbrook::frr {

// One next hop of a route: a gateway (with its family word when it differs from the route's,
// "inet6" for an IPv4 route via an IPv6 gateway) and a device.
struct routeHop {
  std::string Via, ViaFamily, Dev, Weight;
  bool Onlink = false, Dead = false;
  bool operator==(const routeHop&) const = default;
};

// One route as `ip -N` prints it. Empty fields were not printed; what iproute2 leaves out has
// its default: unicast, table 254 (main), protocol 3 (boot), metric 0.
struct kernelRoute {
  int Family = 4;
  std::string Type;  // the number before the destination (-N), empty for unicast
  std::string Dst, Table, Scope, Metric, Src, Tos, Pref, From, Nhid, Realms;
  int Protocol = 3;
  std::vector<std::string> Metrics;  // "mtu lock 1400", "advmss 1400", in order
  std::vector<routeHop> Hops;        // one for a single path
  bool Multipath = false;            // its hops were printed as "nexthop" lines
  bool operator==(const kernelRoute&) const = default;
};

struct routeListing {
  std::vector<kernelRoute> Routes;
  // Routes printed in a shape this reader does not know (an encapsulation, a keyword it has
  // not seen), as printed: nothing is said about them, so they are not taken as absent.
  std::vector<std::string> Unknown;
};

// `ip -4 -N route show table all` (family 4) or `ip -6 -N ...` (6); never fails.
routeListing parseRoutes(std::string_view out, int family);

// Whether FRR installs routes with this protocol number (zebra, babel, and 186 to 198).
bool frrProtocol(int protocol);

// The routes with a next hop through one of the interfaces: the operator's (protocol neither
// 2, the kernel's, nor FRR's) or FRR's. An unknown line that names one of the interfaces
// ("dev NAME") goes into unknown, and makes the listing no proof of anything about it.
std::vector<kernelRoute> routesThrough(const routeListing& listing,
                                       const std::set<std::string, std::less<>>& interfaces,
                                       bool frrs, std::vector<std::string>* unknown);

// The route as a reader sees it ("10.91.0.0/16 via 10.255.21.254 dev ra0 proto 3").
std::string routeText(const kernelRoute& r);
// The command that puts the route back as recorded ("sudo ip -4 route add ..."), built from
// its fields (a copied listing is no command: `linkdown` is refused), every word that is not
// plain single-quoted. verb: "add" or "replace".
std::string routeCommand(const kernelRoute& r, std::string_view verb = "add");

// Whether a listing holds the route: same family, table, type, destination, tos, metric and
// source prefix, the same next hops (gateway and device), and none of them dead.
bool routePresent(const kernelRoute& r, const routeListing& now);

// Of the recorded routes, the ones the listing lacks, one text each: the operator's with the
// command that puts it back, FRR's as FRR's (zebra puts them back itself, or lists them while
// the kernel lacks them).
std::vector<std::string> missingRoutes(const std::vector<kernelRoute>& recorded,
                                       const routeListing& now, bool frrs);

// The IPv4 routes of recorded through dev that the kernel drops when the addresses removed go:
// those whose source address is one of them, and every one through dev when dev is left with
// no IPv4 address for a moment (empties).
std::vector<kernelRoute> droppedRoutes(const std::vector<kernelRoute>& recorded,
                                       std::string_view dev,
                                       const std::vector<std::string>& removed, bool empties);

// Reading the routes on the router: only the lines through the interfaces, the kernel's own
// (protocol 2) left out, at most kRoutesRead of the operator's and of FRR's each (a full table
// through an uplink is FRR's, and never crosses the connection), then the listing's exit
// status and how many of each there were.
inline constexpr size_t kRoutesRead = 5000;
std::string routesCommand(int family, const std::set<std::string, std::less<>>& interfaces);
struct routeRead {
  routeListing Listing;
  size_t Operators = 0, Frrs = 0;  // how many there were, read or not
};
// The output of routesCommand: an error when the listing failed, was cut short or holds more
// of the operator's routes than were read.
base::Result<routeRead> parseRouteRead(std::string_view out, int family);

}  // namespace nimbrook::frr
