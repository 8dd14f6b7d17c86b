// Reads `ip -o -4 addr show` output over arbitrary text, and the first half against the second
// as the kernel's addresses before and after a restore, with FRR's addresses from the same text;
// plans the repair, with and without promote_secondaries, and names the addresses FRR does not
// own.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/drivers/frr/kernel_addrs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto before = parseIPAddrs(text.substr(0, size / 2));
  const auto after = parseIPAddrs(text.substr(size / 2));
  const auto owned = interfaceAddresses(text);
  const auto held = ownedSubnets(owned, before, interfacesOf(text));
  // The kernel as it was holds every address it held.
  if (!compareKernel(held, before).empty()) __builtin_trap();
  const auto differ = compareKernel(held, after).Subnets;
  removeText(differ);
  addText(differ);
  // Every address the subnets hold was held, so the kernel as it was still holds one.
  if (!differ.empty() && !anyHeld(differ, before)) __builtin_trap();
  const auto then = onInterfaces(before, held);
  // Nothing to repair, and nothing of the operator's lost, in the kernel as it was.
  if (!planRepair(held, then, before).empty()) __builtin_trap();
  if (!compareForeign(held, then, before).Lost.empty()) __builtin_trap();
  // With the kernel's routes from the same text, and promote_secondaries on every interface
  // or none.
  const auto routes = routesThrough(parseRoutes(text, 4), interfacesOf(text), false, nullptr);
  for (const auto& promote : {std::set<std::string, std::less<>>{}, interfacesOf(text)}) {
    const auto plan = planRepair(held, then, after, promote, routes);
    // A subnet gets its missing addresses added, and is then put right or left: never both.
    if (plan.Add.size() > held.size() || plan.Demote.size() + plan.Refused.size() > held.size()) {
      __builtin_trap();
    }
    // Without promotion nothing is ever removed.
    if (promote.empty() && !plan.Demote.empty()) __builtin_trap();
    removeText(plan.Demote);
    addText(plan.Add);
    droppedWith(plan.Demote, after, before);
  }
  compareForeign(held, then, after);
  return 0;
}
