/*
 * Reads policy and prefix-set names from RPL text. Each header match yields its first capture,
 * optionally passed through clean. Empty names and repeats are dropped, and first-seen order is
 * kept.
 */
#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace {

const RE2 kRoutePolicyName("(?m)^\\s*route-policy (\\S+)", RE2::Latin1);
const RE2 kPrefixSetName("(?m)^\\s*prefix-set (\\S+)", RE2::Latin1);

}  // namespace

namespace internal {

// An empty literal selects a full unanchored scan. A non-empty one jumps only to lines containing
// it, and the pattern is then expected to match from that line's start.
std::vector<std::string> uniqueNames(const RE2& pattern, std::string_view literal,
                                     std::string_view rpl,
                                     std::string_view (*clean)(std::string_view)) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string_view* g) {
    const std::string_view v = clean == nullptr ? g[0] : clean(g[0]);
    // A name is skipped when clean leaves it empty or when an earlier match already produced it.
    if (v.empty() || !seen.insert(v).second) return;
    out.emplace_back(v);
  };
  if (literal.empty()) {
    forEachMatch(pattern, rpl, 1, add);
  } else {
    forEachLineMatch(pattern, literal, rpl, 1, add);
  }
  return out;
}

}  // namespace internal

std::vector<std::string> uniqueNamesIosXr(const RE2& pattern, std::string_view rpl) {
  // This pattern-only form has no literal shortcut; the tests compare the literal-guided readers
  // against it.
  return internal::uniqueNames(pattern, "", rpl, nullptr);
}

std::vector<std::string> ParseIosXrPolicyNames(std::string_view rpl) {
  return internal::uniqueNames(kRoutePolicyName, "route-policy ", rpl, nullptr);
}

std::vector<std::string> ParseIosXrPrefixListNames(std::string_view rpl) {
  return internal::uniqueNames(kPrefixSetName, "prefix-set ", rpl, nullptr);
}

}  // namespace nimbrook::iosxr
