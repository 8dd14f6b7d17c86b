#pragma once

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/frr/driver_kit.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/vyos/driver.h"

// What the VyOS driver's files share: result and line helpers, the configuration tree.
namespace nimbrook::vyos::internal {

using frr::internal::addOnce;
using frr::internal::eachLine;
using frr::internal::failResult;

inline int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

inline base::Result<std::string> textOf(sshcmd::Output o) {
  if (!o.ok()) return base::Fail(*o.Err);
  return std::move(o.Text);
}

// The configuration tree when the text is the API's JSON rendering.
inline std::optional<nlohmann::json> jsonTree(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("{")) return std::nullopt;
  std::string fixed;
  nlohmann::json j = nlohmann::json::parse(base::AsValidUTF8(t, fixed), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

inline bool hasSetLine(std::string_view text) {
  bool found = false;
  eachLine(text, [&](std::string_view line) {
    if (!found && base::TrimSpace(line).starts_with("set ")) found = true;
  });
  return found;
}

inline base::Error notSetCommands(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Error("the configuration as set commands is empty");
  return base::Error(fmt::format("the configuration as set commands holds no set command: {}",
                                 base::Quote(drivers::RedactSecrets(t.substr(0, 200)))));
}

// At most this many differences are named in an error.
inline constexpr size_t kNamedDifferences = 8;

inline std::string firstLineAfter(std::string_view out, std::string_view marker) {
  size_t p = out.find(marker);
  if (p == std::string_view::npos) return "";
  p += marker.size();
  size_t e = out.find('\n', p);
  return std::string(base::TrimSpace(out.substr(p, e == std::string_view::npos ? e : e - p)));
}

// The policy objects of the API's configuration tree (see policyObjects).
std::vector<policyObject> policyObjectsOfTree(const nlohmann::json& tree);

// A policy object of a kind and name a deploy's purge deletes.
bool purgedKindAndName(const policyObject& o);
// The cancel-rollback guard's finding: each managed object the cancelled deploy set, by its
// lines, against the router's (its configuration as set lines, and the objects its reader
// lists), and each one the purge would delete but keptRouteMaps; the deploy's lines outside
// those objects as a warning.
drivers::DiffResult policyDrift(std::string_view artifact, std::string_view heldSetLines,
                                const std::vector<policyObject>& heldNames,
                                const std::set<std::string>& keptRouteMaps);

}  // namespace nimbrook::vyos::internal
