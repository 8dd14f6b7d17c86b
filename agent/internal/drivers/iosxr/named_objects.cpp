#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace {

const RE2 kCommunitySetName("(?m)^\\s*community-set (\\S+)");
const RE2 kLargeCommunitySetName("(?m)^\\s*large-community-set (\\S+)");
const RE2 kASPathSetName("(?m)^\\s*as-path-set (\\S+)");

std::string_view stripQuotes(std::string_view v) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::vector<std::string> uniqueObjectNamesIosXr(const RE2& pattern, std::string_view rpl) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  internal::forEachMatch(pattern, rpl, 1, [&](const std::string_view* g) {
    const std::string_view v = stripQuotes(g[0]);
    if (v.empty() || !seen.insert(v).second) return;
    out.emplace_back(v);
  });
  return out;
}

std::vector<std::string> ParseIosXrCommunityNames(std::string_view rpl) {
  return uniqueObjectNamesIosXr(kCommunitySetName, rpl);
}

std::vector<std::string> ParseIosXrLargeCommunityNames(std::string_view rpl) {
  return uniqueObjectNamesIosXr(kLargeCommunitySetName, rpl);
}

std::vector<std::string> ParseIosXrAsPathNames(std::string_view rpl) {
  return uniqueObjectNamesIosXr(kASPathSetName, rpl);
}

}  // namespace nimbrook::iosxr
