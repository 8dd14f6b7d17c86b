#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/drivers/state.h"

// Readers of FRR's running configuration ("show running-config") and interface table ("show
// interface json") into the observed-configuration vocabulary. Pure and total: a line they do
// not recognise contributes nothing; an empty result is an empty list or map, never absent.
namespace nimbrook::frr {

using NameList = std::vector<std::string>;
using NameMap = std::map<std::string, std::vector<std::string>>;

NameList ParseFrrPolicyNames(std::string_view cfg);
NameList ParseFrrPrefixListNames(std::string_view cfg);
NameList ParseFrrCommunityNames(std::string_view cfg);
NameList ParseFrrLargeCommunityNames(std::string_view cfg);
NameList ParseFrrAsPathNames(std::string_view cfg);
NameMap ParseFrrCommunityMembers(std::string_view cfg);
NameMap ParseFrrAsPathMembers(std::string_view cfg);
NameList ParseFrrPolicyBindings(std::string_view cfg);
NameMap ParseFrrBgpGroups(std::string_view cfg);
NameList ParseFrrBgpNeighborsConfigured(std::string_view cfg);
NameList ParseFrrVRFs(std::string_view cfg);
std::vector<drivers::ObservedStaticRoute> ParseFrrStaticRoutes(std::string_view cfg);
drivers::ObservedMPLS ParseFrrMPLS(std::string_view cfg);
std::vector<drivers::ObservedIGP> ParseFrrIGP(std::string_view cfg);
NameMap ParseFrrPrefixEntries(std::string_view cfg);
NameList ParseFrrSessionKnobs(std::string_view cfg);

// The sixteen observed keys of a running configuration, in the order the state carries them.
std::vector<std::pair<std::string, drivers::Json>> ObservedConfigFrr(std::string_view cfg);

// The interfaces of "show interface json"; nullopt when the text does not decode.
std::optional<std::vector<drivers::DiscoveredInterface>> parseFRRInterfacesJSON(
    std::string_view out);

// Kind, parent and VLAN from an interface name.
std::tuple<std::string, std::string, int64_t> classifyFRRInterface(std::string_view name);
// Decimal digits only; 0 otherwise.
int64_t atoiFrr(std::string_view s);

namespace internal {
// Captures read without RE2's submatch search from a line the pattern matched (route-map
// name, prefix-list name, prefix-list entry); false leaves the line to RE2. Exposed so that
// tests compare them with RE2 itself (prefixEntryRE2).
bool routeMapNameFast(std::string_view line, std::array<std::string_view, 1>& caps);
bool prefixListNameFast(std::string_view line, std::array<std::string_view, 1>& caps);
bool prefixEntryFast(std::string_view line, std::array<std::string_view, 4>& caps);
bool prefixEntryRE2(std::string_view line, std::array<std::string_view, 4>& caps);
}  // namespace internal

}  // namespace nimbrook::frr
