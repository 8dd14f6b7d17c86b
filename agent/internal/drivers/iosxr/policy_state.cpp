#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace {

const RE2 kRoutePolicyName("(?m)^\\s*route-policy (\\S+)");
const RE2 kPrefixSetName("(?m)^\\s*prefix-set (\\S+)");

}  // namespace

std::vector<std::string> uniqueNamesIosXr(const RE2& pattern, std::string_view rpl) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  internal::forEachMatch(pattern, rpl, 1, [&](const std::string_view* g) {
    if (g[0].empty() || !seen.insert(g[0]).second) return;
    out.emplace_back(g[0]);
  });
  return out;
}

std::vector<std::string> ParseIosXrPolicyNames(std::string_view rpl) {
  return uniqueNamesIosXr(kRoutePolicyName, rpl);
}

std::vector<std::string> ParseIosXrPrefixListNames(std::string_view rpl) {
  return uniqueNamesIosXr(kPrefixSetName, rpl);
}

}  // namespace nimbrook::iosxr
