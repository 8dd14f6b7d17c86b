/*
 * Builds the observed IGP list from the OSPF, OSPFv3 and IS-IS replies. A reply is skipped when it
 * holds no element whose name starts with its protocol. Otherwise each instance name gives one
 * entry carrying every interface name in that reply, and the list goes through
 * NormalizeObservedIGPs.
 */
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::iosxr {

std::vector<drivers::ObservedIGP> ParseIosXrIGP(std::string_view ospf, std::string_view ospfv3,
                                                std::string_view isis) {
  struct Source {
    std::string_view protocol;
    std::string_view reply;
    std::string_view instanceElement;
  };
  const Source sources[] = {
      {"ospf", ospf, "process-name"},
      {"ospfv3", ospfv3, "process-name"},
      {"isis", isis, "instance-name"},
  };
  std::vector<drivers::ObservedIGP> all;
  for (const Source& s : sources) {
    std::string marker = "<";
    marker += s.protocol;
    if (s.reply.find(marker) == std::string_view::npos) continue;
    std::vector<std::string> instances = xrCollectElementText(s.reply, s.instanceElement);
    std::vector<std::string> interfaces = xrCollectElementText(s.reply, "interface-name");
    // A reply that names the protocol but no instance still yields one entry, with an empty
    // instance, so its interfaces are kept.
    if (instances.empty()) instances.emplace_back();
    for (auto& inst : instances) {
      all.push_back(drivers::ObservedIGP{std::string(s.protocol), std::move(inst), interfaces});
    }
  }
  return drivers::NormalizeObservedIGPs(all);
}

}  // namespace nimbrook::iosxr
