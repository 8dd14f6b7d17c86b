/*
 * Lists the names of community, large-community and AS-path sets in RPL text. Each name has its
 * leading and trailing quotes removed; the first appearance is kept and repeats are dropped.
 */
#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace {

// Each pattern captures the first non-blank word after its keyword at a line start. The keyword
// literal passed beside it lets uniqueNames try only lines that hold it.
const RE2 kCommunitySetName("(?m)^\\s*community-set (\\S+)", RE2::Latin1);
const RE2 kLargeCommunitySetName("(?m)^\\s*large-community-set (\\S+)", RE2::Latin1);
const RE2 kASPathSetName("(?m)^\\s*as-path-set (\\S+)", RE2::Latin1);

// Strips every quote character at either end, mixing ' and ": "'A'" becomes A.
std::string_view stripQuotes(std::string_view v) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

// An empty literal makes uniqueNames run the pattern over the whole text instead of line by line.
std::vector<std::string> uniqueObjectNamesIosXr(const RE2& pattern, std::string_view rpl) {
  return internal::uniqueNames(pattern, "", rpl, stripQuotes);
}

std::vector<std::string> ParseIosXrCommunityNames(std::string_view rpl) {
  return internal::uniqueNames(kCommunitySetName, "community-set ", rpl, stripQuotes);
}

std::vector<std::string> ParseIosXrLargeCommunityNames(std::string_view rpl) {
  return internal::uniqueNames(kLargeCommunitySetName, "large-community-set ", rpl, stripQuotes);
}

std::vector<std::string> ParseIosXrAsPathNames(std::string_view rpl) {
  return internal::uniqueNames(kASPathSetName, "as-path-set ", rpl, stripQuotes);
}

}  // namespace nimbrook::iosxr
