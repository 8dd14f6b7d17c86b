#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The kernel's IPv4 addresses against FRR's configuration. FRR prints an interface's addresses
// sorted, so neither its configuration nor its read-back says which one is primary; the
// kernel does (`ip -o -4 addr show`: the primary of each subnet, then its secondaries), and it
// drops secondaries with their primary (or promotes one) while zebra keeps their lines.
namespace nimbrook::frr {

// One IPv4 address of an interface as the kernel lists it.
struct kernelAddr {
  std::string Prefix;  // "A/L" as printed
  bool Secondary = false;
  // What adding it back by hand takes besides: its broadcast address and scope as printed, and
  // its label when that is not the interface's name.
  std::string Brd, Scope, Label;
  bool operator==(const kernelAddr&) const = default;
};
using kernelAddrs = std::map<std::string, std::vector<kernelAddr>, std::less<>>;

// The output of `ip -o -4 addr show`: each interface's IPv4 addresses, in the kernel's order.
// Lines it does not know are skipped.
kernelAddrs parseIPAddrs(std::string_view out);
// The IPv4 addresses ("A/L", as written) of each `interface NAME` block of a configuration, in
// its order.
// The words after an address in its line ("label x"), by interface and address.
using addressExtras =
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
std::map<std::string, std::vector<std::string>, std::less<>> interfaceAddresses(
    std::string_view cfg, addressExtras* extras = nullptr);
// The names of the interfaces a configuration text opens blocks for.
std::set<std::string, std::less<>> interfacesOf(std::string_view cfg);

// The addresses FRR's configuration holds of one subnet of one interface, as the kernel held
// them: in its order, the first the subnet's primary when Primary is set.
struct subnetAddrs {
  std::string Interface, Subnet;
  std::vector<std::string> Order;
  bool Primary = false;  // Order[0] was the subnet's primary (not an address FRR does not hold)
  // What follows an address in its configuration line ("label x"), so a re-add keeps it.
  std::map<std::string, std::string, std::less<>> Extra;
  bool operator==(const subnetAddrs&) const = default;
};
// Of the interfaces named, the subnets whose addresses FRR's configuration (owned, from
// interfaceAddresses) holds and the kernel held; other addresses (leases, link-local, virtual
// addresses) are not looked at.
std::vector<subnetAddrs> ownedSubnets(
    const std::map<std::string, std::vector<std::string>, std::less<>>& owned,
    const kernelAddrs& kernel, const std::set<std::string, std::less<>>& interfaces,
    const addressExtras& extras = {});
// What the kernel shows now against what it held, one text per address that differs ("vx0:
// 10.0.0.2/24 is missing", "vx0: 10.0.0.2/24 is the primary of 10.0.0.0/24 in place of
// 10.0.0.1/24"), and the subnets that differ.
struct kernelDifference {
  std::vector<std::string> Lines;
  std::vector<subnetAddrs> Subnets;
  bool empty() const { return Lines.empty(); }
};
kernelDifference compareKernel(const std::vector<subnetAddrs>& held, const kernelAddrs& now);
// The vtysh texts that remove the subnets' addresses (secondaries first), and that add them in
// their recorded order. They go as two loads: zebra loses an address it is told to add while
// the kernel has not yet dropped it.
std::string removeText(const std::vector<subnetAddrs>& subnets);
std::string addText(const std::vector<subnetAddrs>& subnets);
// Whether the kernel still shows any of the subnets' addresses.
bool anyHeld(const std::vector<subnetAddrs>& subnets, const kernelAddrs& now);
// The listing's addresses of the interfaces the subnets are on, and of no other.
kernelAddrs onInterfaces(const kernelAddrs& all, const std::vector<subnetAddrs>& subnets);

// What a repair does to put the kernel's addresses back as they were before the apply (held:
// FRR's, with each subnet's primary; before: every address of their interfaces then), from
// what the kernel shows now. A missing address of a subnet whose primary is right is only
// added back. A subnet whose primary is not is removed whole and added back in its recorded
// order only when that removes nothing but FRR's addresses: the kernel drops every other
// address of the subnet with its primary (a VRRP or DHCP address, the operator's own), and
// adding one of those back through vtysh would make it FRR's. Such a subnet is left as it is.
struct kernelRepair {
  std::vector<subnetAddrs> Add;   // each with its missing addresses only, in recorded order
  std::vector<subnetAddrs> Redo;  // removed, then added back whole
  // One text for each subnet left as it is: what is wrong, the addresses FRR does not own
  // that a removal of its primary would drop, and the commands to put it right by hand.
  std::vector<std::string> Refused;
  bool empty() const { return Add.empty() && Redo.empty() && Refused.empty(); }
};
kernelRepair planRepair(const std::vector<subnetAddrs>& held, const kernelAddrs& before,
                        const kernelAddrs& now);

// What became, between before and now, of the addresses FRR does not own on the interfaces
// of FRR's subnets. Lost: a secondary of a subnet whose primary was FRR's, gone; the kernel
// drops it with that primary, so the deploy may have, and the text says how to put it back.
// Notes: every other change (a lease renewed, a virtual address that moved on a failover),
// which is not the agent's doing and counts against no restore.
struct foreignChanges {
  std::vector<std::string> Lost, Notes;
};
foreignChanges compareForeign(const std::vector<subnetAddrs>& held, const kernelAddrs& before,
                              const kernelAddrs& now);

// Addresses FRR does not own that `then` showed in the subnets and `now` does not: what went
// with a primary a repair removed. One text each, with the command to put it back by hand.
std::vector<std::string> droppedWith(const std::vector<subnetAddrs>& subnets,
                                     const kernelAddrs& then, const kernelAddrs& now);

}  // namespace nimbrook::frr
