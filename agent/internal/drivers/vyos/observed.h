#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/state.h"

// Readers of a VyOS configuration in "set" command form (and of "ip -j addr show") into the
// observed-configuration vocabulary. Pure and total: lines they do not recognise contribute
// nothing; one pass over the text per reader.
namespace nimbrook::vyos {

using NameList = std::vector<std::string>;
using NameMap = std::map<std::string, std::vector<std::string>>;

struct ObservedFilter {
  std::string Name;
  std::string Family;  // "ipv4" or "ipv6"
};
struct ObservedBinding {
  std::string Interface;
  std::string Direction;  // "in" or "out"
  std::string Policy;
};
// The value of "firewall"; both lists always present.
struct ObservedFirewall {
  std::vector<ObservedFilter> Policies;
  std::vector<ObservedBinding> Bindings;
};
void to_json(drivers::Json& j, const ObservedFilter& v);
void to_json(drivers::Json& j, const ObservedBinding& v);
void to_json(drivers::Json& j, const ObservedFirewall& v);

// Absent (not empty) when no name is found.
std::optional<NameList> extractRouteMapNames(std::string_view text);
std::optional<NameList> extractPrefixListNames(std::string_view text);

NameList ParseVyOSCommunityNames(std::string_view text);
NameList ParseVyOSLargeCommunityNames(std::string_view text);
NameList ParseVyOSAsPathNames(std::string_view text);
NameMap ParseVyOSCommunityMembers(std::string_view text);
NameMap ParseVyOSAsPathMembers(std::string_view text);
NameList ParseVyOSPolicyBindings(std::string_view text);
NameMap ParseVyOSBgpGroups(std::string_view text);
NameList ParseVyOSBgpNeighborsConfigured(std::string_view text);
NameList ParseVyOSVRFs(std::string_view text);
std::vector<drivers::ObservedStaticRoute> ParseVyOSStaticRoutes(std::string_view text);
drivers::ObservedMPLS ParseVyOSMPLS(std::string_view text);
std::vector<drivers::ObservedIGP> ParseVyOSIGP(std::string_view text);
NameMap ParseVyOSPrefixEntries(std::string_view text);
NameList ParseVyOSSessionKnobs(std::string_view text);
ObservedFirewall ParseVyOSFirewall(std::string_view text);
// Up to 5 distinct names declared by "set policy ..." lines of an artifact.
NameList ParseVyOSDeclaredNames(std::string_view text);

// The interfaces of "ip -j addr show"; absent when the text is not such a list.
std::optional<std::vector<drivers::DiscoveredInterface>> parseIPJSONInterfaces(
    std::string_view text);
std::string interfaceKind(std::string_view name);

// The seventeen observed keys of one set-command text.
std::vector<std::pair<std::string, drivers::Json>> observedConfigVyOS(std::string_view text);

// Single and double quotes removed from both ends.
std::string_view unquoteVyOS(std::string_view s);
int64_t atoiVyOS(std::string_view s);

namespace internal {
// Captures of the patterns that fill big configurations (prefix-list rules, community and
// AS-path regex rules and list names, route-map bindings, neighbours, static routes), read straight
// from the line; the same answers as the patterns themselves (the RE2 twins, which tests and the
// fuzz target compare them with).
bool prefixRuleFast(std::string_view line, std::array<std::string_view, 4>& caps);
bool prefixRuleRE2(std::string_view line, std::array<std::string_view, 4>& caps);
bool communityRegexFast(std::string_view line, std::array<std::string_view, 2>& caps, bool asPath);
bool communityRegexRE2(std::string_view line, std::array<std::string_view, 2>& caps, bool asPath);
bool bindingFast(std::string_view line, std::array<std::string_view, 5>& caps);
bool bindingRE2(std::string_view line, std::array<std::string_view, 5>& caps);
bool neighborFast(std::string_view line, std::array<std::string_view, 1>& caps);
bool neighborRE2(std::string_view line, std::array<std::string_view, 1>& caps);
// The names of community, large-community and AS-path lists.
enum class ListKind { kCommunity, kLargeCommunity, kASPath };
bool listNameFast(std::string_view line, std::array<std::string_view, 1>& caps, ListKind kind);
bool listNameRE2(std::string_view line, std::array<std::string_view, 1>& caps, ListKind kind);
bool staticRouteFast(std::string_view line, std::array<std::string_view, 4>& caps);
bool staticRouteRE2(std::string_view line, std::array<std::string_view, 4>& caps);
}  // namespace internal

}  // namespace nimbrook::vyos
