#include "internal/drivers/frr/kernel_addrs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrook::frr {

// Readable failures (gtest finds it beside the type).
void PrintTo(const kernelAddr& a, std::ostream* os) {
  *os << a.Prefix << (a.Secondary ? " secondary" : "") << " brd=" << a.Brd << " scope=" << a.Scope
      << " label=" << a.Label;
}

namespace {

// `ip -o -4 addr show` of a router (synthetic, in iproute2's shapes): the primary of each
// subnet, then its secondaries, a label, a DHCP lease, a veth named with its peer.
constexpr char kIP[] =
    "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
    "3: vx0    inet 10.255.5.2/24 scope global vx0\\       valid_lft forever preferred_lft "
    "forever\n"
    "3: vx0    inet 10.6.0.1/16 brd 10.6.255.255 scope global vx0\\       valid_lft forever "
    "preferred_lft forever\n"
    "3: vx0    inet 10.255.5.9/24 scope global secondary dynamic vx0\\       valid_lft 3000sec "
    "preferred_lft 3000sec\n"
    "3: vx0    inet 10.255.5.1/24 scope global secondary vx0:1\\       valid_lft forever "
    "preferred_lft forever\n"
    "4: eth1@if9    inet 198.51.100.1/30 scope global eth1\\       valid_lft forever\n"
    "5: bad    inet 10.1.1.999/24 scope global bad\n"
    "6: v6    inet6 2001:db8::1/64 scope global\n"
    "garbage line\n";

TEST(KernelAddrs, ParseInKernelOrder) {
  const kernelAddrs k = parseIPAddrs(kIP);
  ASSERT_EQ(k.size(), 3u) << "no interface for an address that is none, nor for IPv6";
  // A label is kept only where it is not the interface's own name.
  EXPECT_EQ(k.at("vx0"), (std::vector<kernelAddr>{{"10.255.5.2/24", false, "", "global", ""},
                                                  {"10.6.0.1/16", false, "10.6.255.255", "global"},
                                                  {"10.255.5.9/24", true, "", "global", ""},
                                                  {"10.255.5.1/24", true, "", "global", "vx0:1"}}));
  EXPECT_EQ(k.at("eth1"), (std::vector<kernelAddr>{{"198.51.100.1/30", false, "", "global"}}));
  EXPECT_TRUE(parseIPAddrs("").empty());
  // A broadcast that is no address, or a scope a shell would read more into, is not kept.
  EXPECT_EQ(
      parseIPAddrs("3: vx0    inet 10.0.0.1/24 brd x$y scope a;b vx0\\ valid_lft\n").at("vx0"),
      (std::vector<kernelAddr>{{"10.0.0.1/24", false, "", "", ""}}));
}

TEST(KernelAddrs, ConfigurationBlocks) {
  const std::string cfg =
      "interface vx0\n ip address 10.255.5.1/24\n ip address 10.255.5.2/24\n ipv6 address "
      "2001:db8::1/64\n description ip address 1.2.3.4/32\nexit\n!\n"
      "interface lo vrf red\n ip address 10.0.0.1/32 label x\nexit\n"
      "router bgp 65001\n ip address 9.9.9.9/32\nexit\n";
  addressExtras extras;
  const auto owned = interfaceAddresses(cfg, &extras);
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned.at("vx0"), (std::vector<std::string>{"10.255.5.1/24", "10.255.5.2/24"}));
  EXPECT_EQ(owned.at("lo"), std::vector<std::string>{"10.0.0.1/32"});
  // A re-add keeps what followed the address in its line.
  EXPECT_EQ(extras, (addressExtras{{"lo", {{"10.0.0.1/32", "label x"}}}}));
  const auto held = ownedSubnets(owned, parseIPAddrs("1: lo    inet 10.0.0.1/32 scope global lo\n"),
                                 {"lo"}, extras);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(addText(held), "interface lo\n ip address 10.0.0.1/32 label x\nexit\n");
  EXPECT_EQ(interfacesOf("interface vx0\n no ip address 10.0.0.1/24\nexit\ninterface lo\n"),
            (std::set<std::string, std::less<>>{"lo", "vx0"}));
}

// Only the addresses FRR's configuration holds count, with which of them was each subnet's
// primary; a lease in the same subnet, and interfaces the artifact does not touch, are not
// looked at. What differs later is each missing address and each subnet whose primary changed;
// the repair removes the subnet's addresses, secondaries first, and adds them back in order.
TEST(KernelAddrs, OwnedSubnetsAndWhatDiffers) {
  const std::map<std::string, std::vector<std::string>, std::less<>> owned = {
      {"vx0", {"10.255.5.1/24", "10.255.5.2/24", "10.6.0.1/16", "10.7.0.1/16"}},
      {"eth1", {"198.51.100.1/30"}}};
  const auto held = ownedSubnets(owned, parseIPAddrs(kIP), {"vx0"});
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0],
            (subnetAddrs{"vx0", "10.255.5.0/24", {"10.255.5.2/24", "10.255.5.1/24"}, true}));
  EXPECT_EQ(held[1], (subnetAddrs{"vx0", "10.6.0.0/16", {"10.6.0.1/16"}, true}));

  struct Case {
    const char* name;
    std::string now;
    std::vector<std::string> lines;
  } cases[] = {
      {"as it was", kIP, {}},
      {"the lease gone, the order of other subnets changed",
       "3: vx0    inet 10.6.0.1/16 scope global vx0\n"
       "3: vx0    inet 10.255.5.2/24 scope global vx0\n"
       "3: vx0    inet 10.255.5.1/24 scope global secondary vx0\n",
       {}},
      {"the secondary dropped with its primary, then the primary put back",
       "3: vx0    inet 10.255.5.2/24 scope global vx0\n3: vx0    inet 10.6.0.1/16 scope global "
       "vx0\n",
       {"vx0: 10.255.5.1/24 is missing"}},
      {"the other one primary",
       "3: vx0    inet 10.255.5.1/24 scope global vx0\n"
       "3: vx0    inet 10.255.5.2/24 scope global secondary vx0\n"
       "3: vx0    inet 10.6.0.1/16 scope global vx0\n",
       {"vx0: 10.255.5.1/24 is the primary of 10.255.5.0/24 in place of 10.255.5.2/24"}},
      {"the interface gone",
       "",
       {"vx0: 10.255.5.2/24 is missing", "vx0: 10.255.5.1/24 is missing",
        "vx0: 10.6.0.1/16 is missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kernelDifference d = compareKernel(held, parseIPAddrs(c.now));
    EXPECT_EQ(d.Lines, c.lines);
  }
  const kernelDifference swapped =
      compareKernel(held, parseIPAddrs("3: vx0    inet 10.255.5.1/24 scope global vx0\n"
                                       "3: vx0    inet 10.255.5.2/24 scope global secondary vx0\n"
                                       "3: vx0    inet 10.6.0.1/16 scope global vx0\n"));
  ASSERT_EQ(swapped.Subnets.size(), 1u);
  EXPECT_EQ(removeText(swapped.Subnets),
            "interface vx0\n no ip address 10.255.5.1/24\n no ip address 10.255.5.2/24\nexit\n");
  EXPECT_EQ(addText(swapped.Subnets),
            "interface vx0\n ip address 10.255.5.2/24\n ip address 10.255.5.1/24\nexit\n");
  // The add waits until none of the subnet's addresses is left; other addresses do not count.
  EXPECT_TRUE(
      anyHeld(swapped.Subnets, parseIPAddrs("3: vx0    inet 10.255.5.2/24 scope global vx0\n")));
  EXPECT_FALSE(anyHeld(swapped.Subnets,
                       parseIPAddrs("3: vx0    inet 10.255.5.9/24 scope global dynamic vx0\n"
                                    "4: vx1    inet 10.255.5.1/24 scope global vx1\n")));

  // A subnet whose primary is not FRR's (a lease) records no primary to keep.
  const auto leased =
      ownedSubnets({{"vx0", {"10.255.5.1/24"}}},
                   parseIPAddrs("3: vx0    inet 10.255.5.9/24 scope global dynamic vx0\n"
                                "3: vx0    inet 10.255.5.1/24 scope global secondary vx0\n"),
                   {"vx0"});
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_FALSE(leased[0].Primary);
  EXPECT_TRUE(compareKernel(leased, parseIPAddrs("3: vx0    inet 10.255.5.1/24 scope global vx0\n"))
                  .empty());
}

// The repair of a subnet whose addresses differ from the pre-apply listing. FRR holds
// 10.255.5.1 (primary) and .2; the operator added .100 (a VRRP address, say), and a route
// through the interface. What is missing is added first; a wrong primary is put right only
// where the kernel promotes secondaries and nothing of the operator's is in the way.
TEST(KernelAddrs, RepairPlan) {
  const std::string p1 = "3: vx0    inet 10.255.5.1/24 brd 10.255.5.255 scope global vx0\n";
  const std::string s2 = "3: vx0    inet 10.255.5.2/24 scope global secondary vx0\n";
  const std::string s100 = "3: vx0    inet 10.255.5.100/24 scope global secondary vx0:vip\n";
  const std::string lease = "3: vx0    inet 10.9.0.7/24 scope global dynamic vx0\n";
  auto sec = [](std::string l) { return l.replace(l.find("global"), 6, "global secondary"); };
  auto prim = [](std::string l) {
    const size_t at = l.find(" secondary");
    return at == std::string::npos ? l : l.erase(at, 10);
  };
  const kernelAddrs withOperator = parseIPAddrs(p1 + s2 + s100 + lease);
  const kernelAddrs frrOnly = parseIPAddrs(p1 + s2);
  const std::map<std::string, std::vector<std::string>, std::less<>> owned = {
      {"vx0", {"10.255.5.1/24", "10.255.5.2/24"}}};
  const auto held = ownedSubnets(owned, withOperator, {"vx0"});
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0].Primary);
  const auto routes = routesThrough(parseRoutes("10.91.0.0/16 via 10.255.5.254 dev vx0 \n"
                                                "10.95.0.0/16 via 10.255.5.253 dev vx0 src "
                                                "10.255.5.2 \n",
                                                4),
                                    {"vx0"}, false, nullptr);
  ASSERT_EQ(routes.size(), 2u);
  const std::set<std::string, std::less<>> on = {"vx0"}, off;
  struct Case {
    const char* name;
    kernelAddrs before;
    std::string now;
    std::set<std::string, std::less<>> promote;
    std::vector<std::vector<std::string>> add, demote;  // each subnet's addresses
    std::vector<std::string> refused;
  } cases[] = {
      {"as it was", withOperator, p1 + s2 + s100, off, {}, {}, {}},
      {"a secondary missing: only added back",
       withOperator,
       p1 + s100,
       off,
       {{"10.255.5.2/24"}},
       {},
       {}},
      {"the subnet gone: added back in order, the first its primary",
       withOperator,
       lease,
       off,
       {{"10.255.5.1/24", "10.255.5.2/24"}},
       {},
       {}},
      {"FRR's secondary promoted, promote_secondaries: the missing one added, then only the "
       "wrong primary removed and added back",
       frrOnly,
       prim(s2),
       on,
       {{"10.255.5.1/24"}},
       {{"10.255.5.2/24"}},
       {}},
      {"only the order differs, promote_secondaries: the wrong primary removed and added back",
       frrOnly,
       prim(s2) + sec(p1) + lease,
       on,
       {},
       {{"10.255.5.2/24"}},
       {}},
      {"without promote_secondaries: left, named with what it would drop and the commands, "
       "which put the routes back",
       frrOnly,
       prim(s2),
       off,
       {{"10.255.5.1/24"}},
       {},
       {"vx0: the primary of 10.255.5.0/24 was left as it is: the kernel does not promote "
        "secondaries on vx0, so putting 10.255.5.1/24 first means removing 10.255.5.2/24, and "
        "the kernel would drop 10.255.5.1/24, the routes 10.91.0.0/16 via 10.255.5.254 dev vx0 "
        "proto 3, 10.95.0.0/16 via 10.255.5.253 dev vx0 src 10.255.5.2 proto 3 with it. To put "
        "it right by hand: sudo ip addr del 10.255.5.1/24 dev vx0; sudo ip addr del "
        "10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.1/24 brd 10.255.5.255 dev vx0; sudo "
        "ip addr add 10.255.5.2/24 dev vx0; sudo ip -4 route replace 10.91.0.0/16 proto 3 via "
        "10.255.5.254 dev vx0; sudo ip -4 route replace 10.95.0.0/16 proto 3 src 10.255.5.2 "
        "via 10.255.5.253 dev vx0"}},
      {"without promote_secondaries, another subnet on the interface: only the routes from "
       "the subnet's addresses would go",
       frrOnly,
       prim(s2) + sec(p1) + lease,
       off,
       {},
       {},
       {"vx0: the primary of 10.255.5.0/24 was left as it is: the kernel does not promote "
        "secondaries on vx0, so putting 10.255.5.1/24 first means removing 10.255.5.2/24, and "
        "the kernel would drop 10.255.5.1/24, the routes 10.95.0.0/16 via 10.255.5.253 dev vx0 "
        "src 10.255.5.2 proto 3 with it. To put it right by hand: sudo ip addr del "
        "10.255.5.1/24 dev vx0; sudo ip addr del 10.255.5.2/24 dev vx0; sudo ip addr add "
        "10.255.5.1/24 brd 10.255.5.255 dev vx0; sudo ip addr add 10.255.5.2/24 dev vx0; sudo "
        "ip -4 route replace 10.95.0.0/16 proto 3 src 10.255.5.2 via 10.255.5.253 dev vx0"}},
      {"FRR's secondary promoted with the operator's beside it, no promotion: left, by hand",
       withOperator,
       prim(s2) + s100,
       off,
       {{"10.255.5.1/24"}},
       {},
       {"vx0: the primary of 10.255.5.0/24 was left as it is: the kernel does not promote "
        "secondaries on vx0, so putting 10.255.5.1/24 first means removing 10.255.5.2/24, and "
        "the kernel would drop 10.255.5.100/24 (not FRR's), 10.255.5.1/24, the routes "
        "10.91.0.0/16 via 10.255.5.254 dev vx0 proto 3, 10.95.0.0/16 via 10.255.5.253 dev vx0 "
        "src 10.255.5.2 proto 3 with it. To put it right by hand: sudo ip addr del "
        "10.255.5.1/24 dev vx0; sudo ip addr del 10.255.5.100/24 dev vx0; sudo ip addr del "
        "10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.1/24 brd 10.255.5.255 dev vx0; sudo "
        "ip addr add 10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.100/24 label vx0:vip dev "
        "vx0; sudo ip -4 route replace 10.91.0.0/16 proto 3 via 10.255.5.254 dev vx0; sudo ip "
        "-4 route replace 10.95.0.0/16 proto 3 src 10.255.5.2 via 10.255.5.253 dev vx0"}},
      {"the operator's address promoted: never removed, left, by hand",
       withOperator,
       prim(s100) + sec(p1) + s2 + lease,
       on,
       {},
       {},
       {"vx0: the primary of 10.255.5.0/24 was left as it is: the kernel promotes secondaries "
        "on vx0, but putting 10.255.5.1/24 first means removing 10.255.5.100/24 (not FRR's), "
        "and the agent removes only FRR's addresses. To put it right by hand: sudo ip addr del "
        "10.255.5.2/24 dev vx0; sudo ip addr del 10.255.5.1/24 dev vx0; sudo ip addr del "
        "10.255.5.100/24 dev vx0; sudo ip addr add 10.255.5.1/24 brd 10.255.5.255 dev vx0; sudo "
        "ip addr add 10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.100/24 label vx0:vip dev "
        "vx0; sudo ip -4 route replace 10.95.0.0/16 proto 3 src 10.255.5.2 via 10.255.5.253 dev "
        "vx0"}},
      {"the operator's secondary before the right one would be promoted: left, by hand",
       withOperator,
       prim(s2) + s100 + sec(p1) + lease,
       on,
       {},
       {},
       {"vx0: the primary of 10.255.5.0/24 was left as it is: the kernel promotes secondaries "
        "on vx0, but putting 10.255.5.1/24 first means removing 10.255.5.100/24 (not FRR's), "
        "and the agent removes only FRR's addresses. To put it right by hand: sudo ip addr del "
        "10.255.5.1/24 dev vx0; sudo ip addr del 10.255.5.100/24 dev vx0; sudo ip addr del "
        "10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.1/24 brd 10.255.5.255 dev vx0; sudo "
        "ip addr add 10.255.5.2/24 dev vx0; sudo ip addr add 10.255.5.100/24 label vx0:vip dev "
        "vx0; sudo ip -4 route replace 10.95.0.0/16 proto 3 src 10.255.5.2 via 10.255.5.253 dev "
        "vx0"}},
  };
  auto orders = [](const std::vector<subnetAddrs>& subnets) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : subnets) out.push_back(s.Order);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kernelRepair plan = planRepair(held, c.before, parseIPAddrs(c.now), c.promote, routes);
    EXPECT_EQ(orders(plan.Add), c.add);
    EXPECT_EQ(orders(plan.Demote), c.demote);
    EXPECT_EQ(plan.Refused, c.refused);
  }
  // FRR's addresses are secondaries of the operator's primary: no primary of theirs to keep;
  // one missing is added back.
  const auto under = ownedSubnets(owned, parseIPAddrs(prim(s100) + sec(p1) + s2), {"vx0"});
  ASSERT_EQ(under.size(), 1u);
  EXPECT_FALSE(under[0].Primary);
  EXPECT_TRUE(planRepair(under, {}, parseIPAddrs(prim(p1) + s2)).empty());
  EXPECT_EQ(orders(planRepair(under, {}, parseIPAddrs(prim(s100) + s2)).Add),
            (std::vector<std::vector<std::string>>{{"10.255.5.1/24"}}));
}

// promote_secondaries as the kernel reads it: set for all or for the interface; a value not
// shown is no "off".
TEST(KernelAddrs, PromoteSecondaries) {
  EXPECT_EQ(promoteCommand({"vx0", "we'rd"}),
            "grep -H . /proc/sys/net/ipv4/conf/all/promote_secondaries "
            "'/proc/sys/net/ipv4/conf/vx0/promote_secondaries' "
            "'/proc/sys/net/ipv4/conf/we'\\''rd/promote_secondaries'");
  const std::set<std::string, std::less<>> ifs = {"ra0", "rb0"};
  struct Case {
    const char* name;
    std::string out;
    std::set<std::string, std::less<>> on;
    std::string err;
  } cases[] = {
      {"neither",
       "/proc/sys/net/ipv4/conf/all/promote_secondaries:0\n"
       "/proc/sys/net/ipv4/conf/ra0/promote_secondaries:0\n"
       "/proc/sys/net/ipv4/conf/rb0/promote_secondaries:0\n",
       {},
       ""},
      {"one interface",
       "/proc/sys/net/ipv4/conf/all/promote_secondaries:0\n"
       "/proc/sys/net/ipv4/conf/ra0/promote_secondaries:0\n"
       "/proc/sys/net/ipv4/conf/rb0/promote_secondaries:1\n",
       {"rb0"},
       ""},
      {"all",
       "/proc/sys/net/ipv4/conf/all/promote_secondaries:1\n"
       "/proc/sys/net/ipv4/conf/ra0/promote_secondaries:0\n"
       "/proc/sys/net/ipv4/conf/rb0/promote_secondaries:0\n",
       {"ra0", "rb0"},
       ""},
      {"one not shown",
       "/proc/sys/net/ipv4/conf/all/promote_secondaries:1\n"
       "/proc/sys/net/ipv4/conf/ra0/promote_secondaries:0\n",
       {},
       "promote_secondaries of rb0 not shown"},
      {"nothing", "", {}, "promote_secondaries of all not shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsePromote(c.out, ifs);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.on);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// What became of the addresses FRR does not own: a secondary of FRR's primary, gone, is lost
// (the kernel drops it with the primary) and says how to put it back; anything else is a note.
// What a repair's own removal took and did not bring back is named with its command.
TEST(KernelAddrs, TheOperatorsAddresses) {
  const kernelAddrs before = parseIPAddrs(
      "3: vx0    inet 10.255.5.1/24 scope global vx0\n"
      "3: vx0    inet 10.255.5.100/24 brd 10.255.5.255 scope global secondary vx0\n"
      "3: vx0    inet 10.9.0.7/24 scope global dynamic vx0\n"
      "4: vx1    inet 10.8.0.1/24 scope global vx1\n");
  const auto held = ownedSubnets({{"vx0", {"10.255.5.1/24"}}}, before, {"vx0"});
  EXPECT_EQ(onInterfaces(before, held).size(), 1u);
  const kernelAddrs now = parseIPAddrs(
      "3: vx0    inet 10.255.5.1/24 scope global vx0\n"
      "3: vx0    inet 10.9.0.8/24 scope global dynamic vx0\n");
  const foreignChanges f = compareForeign(held, before, now);
  EXPECT_EQ(f.Lost, std::vector<std::string>{
                        "vx0: 10.255.5.100/24 (not FRR's) was there before the deploy and is "
                        "gone: the kernel drops a secondary address with its primary; if it is "
                        "still wanted, put it back by hand: sudo ip addr add 10.255.5.100/24 brd "
                        "10.255.5.255 dev vx0"});
  EXPECT_EQ(f.Notes, (std::vector<std::string>{
                         "note: vx0: 10.9.0.7/24 (not FRR's) is gone since before the deploy",
                         "note: vx0: 10.9.0.8/24 (not FRR's) came during the deploy"}));
  EXPECT_TRUE(compareForeign(held, before, before).Lost.empty());
  EXPECT_EQ(droppedWith(held, before, now),
            std::vector<std::string>{
                "vx0: 10.255.5.100/24 (not FRR's) went with the primary the repair removed and "
                "is not back; put it back by hand: sudo ip addr add 10.255.5.100/24 brd "
                "10.255.5.255 dev vx0"});
  // An interface name the shell would read more into is quoted.
  const kernelAddrs odd = parseIPAddrs(
      "3: v$x    inet 10.1.0.1/24 scope global v$x\n"
      "3: v$x    inet 10.1.0.9/24 scope global secondary v$x\n");
  const auto oddHeld = ownedSubnets({{"v$x", {"10.1.0.1/24"}}}, odd, {"v$x"});
  const auto oddLost =
      compareForeign(oddHeld, odd, parseIPAddrs("3: v$x    inet 10.1.0.1/24 scope global v$x\n"))
          .Lost;
  ASSERT_EQ(oddLost.size(), 1u);
  EXPECT_TRUE(oddLost[0].ends_with(": sudo ip addr add 10.1.0.9/24 dev 'v$x'")) << oddLost[0];
}

}  // namespace
}  // namespace nimbrook::frr
