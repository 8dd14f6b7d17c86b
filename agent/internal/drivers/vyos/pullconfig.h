#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/state.h"

// Readers of a VyOS configuration in "set" command form into the discovery records. Pure and
// total: a line they do not recognise is skipped.
namespace nimbrook::vyos {

std::pair<std::vector<drivers::DiscoveredNeighbor>, std::vector<drivers::DiscoveredPeerGroup>>
parseBGPFromSetCmds(std::string_view text);
std::vector<drivers::DiscoveredCommunity> parseCommunityListsFromSetCmds(std::string_view text);
std::vector<drivers::DiscoveredPrefixList> parsePrefixListsFromSetCmds(std::string_view text);
std::vector<drivers::DiscoveredASPathFilter> parseASPathListsFromSetCmds(std::string_view text);
std::vector<drivers::DiscoveredPolicy> parseRouteMapsFromSetCmds(std::string_view text);
std::vector<drivers::DiscoveredInterface> parseInterfacesFromSetCmds(std::string_view text);

// The words of the rest of a line: ' toggles quoting and is dropped, blanks outside quotes
// separate, empty words are dropped.
std::vector<std::string> splitSetLine(std::string_view rest);
bool isIP(std::string_view name);
// Whether a neighbour's name is an address, whole: otherwise it names an interface (unnumbered).
bool isAddress(std::string_view name);

// A configuration tree as the API returns it (JSON) written as set lines: object keys are
// path words, a string leaf the last word in quotes, a list one line per element, an empty
// object a valueless node. Empty when the text is not a JSON object.
std::string setLinesFromJSONTree(std::string_view json);

}  // namespace nimbrook::vyos
