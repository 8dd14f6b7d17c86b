#include "internal/drivers/frr/kernel_routes.h"

#include <gtest/gtest.h>

namespace nimbrook::frr {
namespace {

// `ip -4 -N route show table all` as iproute2 6.1 prints it on a kernel with two veths
// (synthetic): the operator's routes (protocol 3 is not printed, 4 is), FRR's static (196),
// a multipath route printed on lines of its own, a blackhole (type 6), the kernel's own.
constexpr char kV4[] =
    "10.93.0.0/16 via 10.255.21.254 dev ra0 table 100 proto 4 metric 50 linkdown \n"
    "10.91.0.0/16 via 10.255.21.254 dev ra0 linkdown \n"
    "10.92.0.0/16 dev ra0 scope 253 linkdown \n"
    "10.94.0.0/16 \n"
    "\tnexthop via 10.255.21.254 dev ra0 weight 2 linkdown \n"
    "\tnexthop via 10.255.23.254 dev rc0 weight 1 \n"
    "10.95.0.0/16 via 10.255.21.253 dev ra0 proto 196 src 10.255.21.1 linkdown mtu lock 1400 \n"
    "6 10.96.0.0/16 \n"
    "10.103.0.0/16 via inet6 fe80::1 dev ra0 onlink \n"
    "10.255.21.0/24 dev ra0 proto 2 scope 253 src 10.255.21.1 linkdown \n"
    "2 10.255.21.1 dev ra0 table 255 proto 2 scope 254 src 10.255.21.1 \n"
    "10.97.0.0/16 encap mpls 100 via 10.255.21.254 dev ra0 \n";

// The same family's routes in -o form (a route's lines joined with '\'), and IPv6 with its
// preference and multipath through a link-local gateway.
constexpr char kV6[] =
    "2001:db8:21::/64 dev ra0 proto 2 metric 256 linkdown pref medium\n"
    "2001:db8:91::/48 via 2001:db8:21::fe dev ra0 metric 1024 linkdown pref medium\n"
    "2001:db8:94::/48 metric 1024 pref medium\\\tnexthop via 2001:db8:21::fe dev ra0 weight 1 "
    "\\\tnexthop via fe80::1 dev rc0 weight 1 \n"
    "fe80::/64 dev ra0 proto 2 metric 256 pref medium\n"
    "2001:db8:99::/48 via fe80::9 dev ra0 proto 186 metric 20 pref medium\n";

TEST(KernelRoutes, ParseAndRebuild) {
  struct Case {
    const char* name;
    const char* out;
    int family;
    bool frrs;
    // Each route through ra0 as routeText gives it, then the command that puts it back.
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::string> unknown;
  } cases[] = {
      {"IPv4, the operator's",
       kV4,
       4,
       false,
       {{"10.93.0.0/16 via 10.255.21.254 dev ra0 table 100 metric 50 proto 4",
         "sudo ip -4 route add 10.93.0.0/16 table 100 proto 4 metric 50 via 10.255.21.254 dev "
         "ra0"},
        {"10.91.0.0/16 via 10.255.21.254 dev ra0 proto 3",
         "sudo ip -4 route add 10.91.0.0/16 proto 3 via 10.255.21.254 dev ra0"},
        {"10.92.0.0/16 dev ra0 proto 3",
         "sudo ip -4 route add 10.92.0.0/16 proto 3 scope 253 dev ra0"},
        {"10.94.0.0/16 nexthop via 10.255.21.254 dev ra0 nexthop via 10.255.23.254 dev rc0 "
         "proto 3",
         "sudo ip -4 route add 10.94.0.0/16 proto 3 nexthop via 10.255.21.254 dev ra0 weight 2 "
         "nexthop via 10.255.23.254 dev rc0 weight 1"},
        {"10.103.0.0/16 via inet6 fe80::1 dev ra0 proto 3",
         "sudo ip -4 route add 10.103.0.0/16 proto 3 via inet6 fe80::1 dev ra0 onlink"}},
       {"10.97.0.0/16 encap mpls 100 via 10.255.21.254 dev ra0 "}},
      {"IPv4, FRR's",
       kV4,
       4,
       true,
       {{"10.95.0.0/16 via 10.255.21.253 dev ra0 src 10.255.21.1 proto 196",
         "sudo ip -4 route add 10.95.0.0/16 proto 196 src 10.255.21.1 mtu lock 1400 via "
         "10.255.21.253 dev ra0"}},
       {"10.97.0.0/16 encap mpls 100 via 10.255.21.254 dev ra0 "}},
      {"IPv6 in -o form, the operator's",
       kV6,
       6,
       false,
       {{"2001:db8:91::/48 via 2001:db8:21::fe dev ra0 metric 1024 proto 3",
         "sudo ip -6 route add 2001:db8:91::/48 proto 3 metric 1024 pref medium via "
         "2001:db8:21::fe dev ra0"},
        {"2001:db8:94::/48 nexthop via 2001:db8:21::fe dev ra0 nexthop via fe80::1 dev rc0 "
         "metric 1024 proto 3",
         "sudo ip -6 route add 2001:db8:94::/48 proto 3 metric 1024 pref medium nexthop via "
         "2001:db8:21::fe dev ra0 weight 1 nexthop via fe80::1 dev rc0 weight 1"}},
       {}},
      {"IPv6, FRR's",
       kV6,
       6,
       true,
       {{"2001:db8:99::/48 via fe80::9 dev ra0 metric 20 proto 186",
         "sudo ip -6 route add 2001:db8:99::/48 proto 186 metric 20 pref medium via fe80::9 dev "
         "ra0"}},
       {}},
      {"nothing understood", "garbage\n\tnexthop dev x\n", 4, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> unknown;
    const auto routes = routesThrough(parseRoutes(c.out, c.family), {"ra0"}, c.frrs, &unknown);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : routes) got.emplace_back(routeText(r), routeCommand(r));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(unknown, c.unknown);
  }
  // A protocol printed by name is a listing read without -N: not understood.
  EXPECT_EQ(parseRoutes("10.1.0.0/16 via 10.0.0.1 dev ra0 proto static\n", 4).Unknown.size(), 1u);
  // An interface name that is not a plain word is single-quoted.
  auto odd = parseRoutes("10.1.0.0/16 dev we$rd scope 253\n", 4).Routes;
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(routeCommand(odd[0], "replace"),
            "sudo ip -4 route replace 10.1.0.0/16 proto 3 scope 253 dev 'we$rd'");
}

// A route is present when the kernel holds it with the same next hops, all alive; a
// multipath route that lost one next hop, or whose next hop the kernel marked dead, is not.
TEST(KernelRoutes, PresenceByNextHop) {
  const auto before = routesThrough(parseRoutes(kV4, 4), {"ra0"}, false, nullptr);
  ASSERT_EQ(before.size(), 5u);
  struct Case {
    const char* name;
    std::string now;
    std::vector<std::string> missing;  // destinations
  } cases[] = {
      {"all there", kV4, {}},
      {"the interface emptied: the multipath route's next hop dead, the rest gone",
       "10.93.0.0/16 via 10.255.21.254 dev ra0 table 100 proto 4 metric 50\n"
       "10.94.0.0/16 \n\tnexthop via 10.255.21.254 dev ra0 weight 2 dead linkdown \n"
       "\tnexthop via 10.255.23.254 dev rc0 weight 1 \n",
       {"10.91.0.0/16", "10.92.0.0/16", "10.94.0.0/16", "10.103.0.0/16"}},
      {"one next hop of the multipath route, another metric, another table",
       "10.93.0.0/16 via 10.255.21.254 dev ra0 table 101 proto 4 metric 50\n"
       "10.91.0.0/16 via 10.255.21.254 dev ra0 metric 5\n"
       "10.92.0.0/16 dev ra0 scope 253\n"
       "10.94.0.0/16 via 10.255.23.254 dev rc0\n"
       "10.103.0.0/16 via inet6 fe80::1 dev ra0 onlink\n",
       {"10.93.0.0/16", "10.91.0.0/16", "10.94.0.0/16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = parseRoutes(c.now, 4);
    std::vector<std::string> missing;
    for (const auto& r : before) {
      if (!routePresent(r, now)) missing.push_back(r.Dst);
    }
    EXPECT_EQ(missing, c.missing);
  }
  // zebra installs its routes through nexthop objects, and a new one when it installs the
  // route again: the next hop counts, not the object's id.
  const auto frr =
      parseRoutes("10.98.0.0/16 nhid 22 via 10.255.21.254 dev ra0 proto 196 metric 20 \n", 4);
  ASSERT_EQ(frr.Routes.size(), 1u);
  EXPECT_TRUE(routePresent(
      frr.Routes[0],
      parseRoutes("10.98.0.0/16 nhid 31 via 10.255.21.254 dev ra0 proto 196 metric 20 \n", 4)));
  EXPECT_FALSE(routePresent(
      frr.Routes[0],
      parseRoutes("10.98.0.0/16 nhid 22 via 10.255.21.253 dev ra0 proto 196 metric 20 \n", 4)));
  const auto lines = missingRoutes({before[1]}, parseRoutes("", 4), false);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "the route 10.91.0.0/16 via 10.255.21.254 dev ra0 proto 3 (not FRR's) was "
                       "in the kernel before the deploy and is gone; putting it back is the "
                       "operator's call: sudo ip -4 route add 10.91.0.0/16 proto 3 via "
                       "10.255.21.254 dev ra0"});
}

// What removing addresses drops: routes with one of them as source, and, when the interface
// is left with no IPv4 address, every route through it.
TEST(KernelRoutes, Dropped) {
  auto routes = routesThrough(parseRoutes(kV4, 4), {"ra0", "rc0"}, false, nullptr);
  const auto frrs = routesThrough(parseRoutes(kV4, 4), {"ra0"}, true, nullptr);
  routes.insert(routes.end(), frrs.begin(), frrs.end());
  auto dsts = [](const std::vector<kernelRoute>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Dst);
    return out;
  };
  EXPECT_EQ(dsts(droppedRoutes(routes, "ra0", {"10.255.21.1/24"}, false)),
            std::vector<std::string>{"10.95.0.0/16"});
  EXPECT_EQ(dsts(droppedRoutes(routes, "ra0", {"10.255.21.2/24"}, false)),
            std::vector<std::string>{});
  EXPECT_EQ(dsts(droppedRoutes(routes, "ra0", {"10.255.21.2/24"}, true)),
            (std::vector<std::string>{"10.93.0.0/16", "10.91.0.0/16", "10.92.0.0/16",
                                      "10.94.0.0/16", "10.103.0.0/16", "10.95.0.0/16"}));
}

// The router-side read: its exit status and counts come after the lines; a listing cut short,
// failed or with more of the operator's routes than were read is no listing.
TEST(KernelRoutes, RouterSideRead) {
  EXPECT_EQ(routesCommand(4, {"ra0", "we'rd"}),
            "{ ip -o -4 -N route show table all; echo \"ip-exit $?\"; } | grep -F -e 'ip-exit ' "
            "-e ' dev ra0 ' -e ' dev we'\\''rd ' | awk '/^ip-exit / { print; next } / proto "
            "(2|11|42|18[6-9]|19[0-8]) / { if ($0 ~ / proto 2 /) next; if (f++ < 5000) print; "
            "next } { if (o++ < 5000) print } END { print \"routes \" o+0 \" \" f+0 }'");
  struct Case {
    const char* name;
    std::string out;
    std::string err;  // empty: read
    size_t routes = 0;
  } cases[] = {
      {"read", "10.91.0.0/16 via 10.255.21.254 dev ra0 \nip-exit 0\nroutes 1 0\n", "", 1},
      {"empty", "ip-exit 0\nroutes 0 0\n", "", 0},
      {"cut", "10.91.0.0/16 via 10.255.21.254 dev ra0 \n", "the route listing came back cut short"},
      {"no counts", "ip-exit 0\n", "the route listing came back cut short"},
      {"failed", "ip-exit 255\nroutes 0 0\n", "ip route show exited with status 255"},
      {"too many", "ip-exit 0\nroutes 5001 0\n",
       "5001 routes not FRR's go through the interfaces, more than the 5000 read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRouteRead(c.out, 4);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Listing.Routes.size(), c.routes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace nimbrook::frr
