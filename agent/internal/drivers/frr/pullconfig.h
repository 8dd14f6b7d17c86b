#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/state.h"

// Readers of a running configuration into the discovery records. Pure and total.
namespace nimbrook::frr {

std::pair<std::vector<drivers::DiscoveredNeighbor>, std::vector<drivers::DiscoveredPeerGroup>>
parseBGP(std::string_view cfg);
std::vector<drivers::DiscoveredCommunity> parseCommunityLists(std::string_view cfg);
std::vector<drivers::DiscoveredPrefixList> parsePrefixLists(std::string_view cfg);
std::vector<drivers::DiscoveredASPathFilter> parseASPathLists(std::string_view cfg);
std::vector<drivers::DiscoveredPolicy> parseRouteMaps(std::string_view cfg);
std::vector<drivers::DiscoveredInterface> parseInterfaces(std::string_view cfg);

}  // namespace nimbrook::frr
