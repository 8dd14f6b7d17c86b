#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/frr/kernel_routes.h"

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
// what the kernel shows now. It adds what is missing before it removes anything, and never
// leaves an interface without an IPv4 address: the kernel then deletes every IPv4 route
// through it, in every table, and tells no daemon. A subnet whose primary is not the one it
// was is put right only where the kernel promotes secondaries (promote: the interfaces where
// promote_secondaries is set, for all or for them): the wrong primary goes, and FRR's
// secondaries listed before the right one, so the kernel makes the right one primary, and they
// come back as secondaries. Never where that would remove or promote an address FRR does not
// own, and never without promotion, where the kernel drops the whole subnet with its primary
// (and the routes with it). Such a subnet is left as it is, named with the commands that put
// it right by hand and the routes (of routes: the operator's, recorded before the apply)
// those commands would drop, which they put back.
struct kernelRepair {
  std::vector<subnetAddrs> Add;     // each with its missing addresses only, in recorded order
  std::vector<subnetAddrs> Demote;  // once Add is in: removed (the last first), added back
  // One text for each subnet left as it is: what is wrong, what the change would drop, and
  // the commands to put it right by hand.
  std::vector<std::string> Refused;
  bool empty() const { return Add.empty() && Demote.empty() && Refused.empty(); }
};
kernelRepair planRepair(const std::vector<subnetAddrs>& held, const kernelAddrs& before,
                        const kernelAddrs& now,
                        const std::set<std::string, std::less<>>& promote = {},
                        const std::vector<kernelRoute>& routes = {});

// Reading promote_secondaries on the router: for all and for each interface (the kernel
// promotes where either is set), and the interfaces where it is set. A value not shown is an
// error, never "off".
std::string promoteCommand(const std::set<std::string, std::less<>>& interfaces);
base::Result<std::set<std::string, std::less<>>> parsePromote(
    std::string_view out, const std::set<std::string, std::less<>>& interfaces);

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
