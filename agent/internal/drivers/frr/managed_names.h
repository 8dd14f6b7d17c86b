#pragma once

#include <string_view>

// Which route maps and lists are the agent's to manage, by name. The VyOS driver's policy is
// FRR's underneath and follows the same rule.
namespace nimbrook::frr {

bool isManagedRouteMap(std::string_view name);
bool isManagedPrefixList(std::string_view name);
bool isManagedCommunityList(std::string_view name);

}  // namespace nimbrook::frr
