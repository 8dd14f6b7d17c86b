#include "internal/drivers/frr/kernel_addrs.h"

#include <gtest/gtest.h>

namespace nimbrook::frr {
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
  EXPECT_EQ(k.at("vx0"), (std::vector<kernelAddr>{{"10.255.5.2/24", false},
                                                  {"10.6.0.1/16", false},
                                                  {"10.255.5.9/24", true},
                                                  {"10.255.5.1/24", true}}));
  EXPECT_EQ(k.at("eth1"), (std::vector<kernelAddr>{{"198.51.100.1/30", false}}));
  EXPECT_TRUE(parseIPAddrs("").empty());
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

}  // namespace
}  // namespace nimbrook::frr
