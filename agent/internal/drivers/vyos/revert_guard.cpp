// The cancel-rollback guard: the managed policy objects a revert's purge deletes, by their
// contents, against what the cancelled deploy wrote.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"
#include "internal/drivers/vyos/httpclient.h"

namespace nimbrook::vyos::internal {

namespace {

// One object's lines below "policy KIND NAME", each a path of parsed words. VyOS keys every
// node, rules by their number, so the lines are a set: the order they come in does not count.
using Lines = std::vector<std::vector<std::string>>;

struct Objects {
  std::map<std::string, Lines> byKey;
  std::vector<std::string> order;  // first appearance

  Lines& get(const policyObject& o) {
    std::string key = o.first + " " + o.second;
    auto [it, fresh] = byKey.try_emplace(key);
    if (fresh) order.push_back(std::move(key));
    return it->second;
  }
};

std::string joined(const std::vector<std::string>& words, bool canonical) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += canonical ? drivers::CanonicalValue(w) : w;
  }
  return out;
}

// How the router's object differs from the deploy's, shortly; nothing when they hold the same
// lines. A placeholder word matches whatever word the router holds in its place.
std::optional<std::string> differs(const std::string& key, const Lines& wrote, const Lines& holds) {
  std::vector<bool> taken(holds.size(), false);
  std::multimap<std::string, size_t> exact;
  for (size_t i = 0; i < holds.size(); ++i) exact.emplace(joined(holds[i], true), i);
  std::vector<size_t> open;
  for (size_t i = 0; i < wrote.size(); ++i) {
    auto it = exact.find(joined(wrote[i], true));
    if (it == exact.end()) {
      open.push_back(i);
      continue;
    }
    taken[it->second] = true;
    exact.erase(it);
  }
  std::vector<std::string> onlyWrote;
  for (size_t i : open) {
    // Only a line holding a placeholder can match another line than its own text.
    bool matched = false;
    const bool placeholder = std::ranges::any_of(wrote[i], drivers::SecretPlaceholder);
    for (size_t j = 0; placeholder && j < holds.size() && !matched; ++j) {
      if (taken[j] || !drivers::SameWords(wrote[i], holds[j])) continue;
      taken[j] = matched = true;
    }
    if (!matched) onlyWrote.push_back(joined(wrote[i], false));
  }
  std::vector<std::string> onlyHolds;
  for (size_t j = 0; j < holds.size(); ++j) {
    if (!taken[j]) onlyHolds.push_back(joined(holds[j], false));
  }
  if (onlyWrote.empty() && onlyHolds.empty()) return std::nullopt;
  return drivers::WhatDiffers(key, onlyWrote, onlyHolds, false);
}

}  // namespace

bool purgedKindAndName(const policyObject& o) {
  const auto& [kind, name] = o;
  if (kind == "route-map") return isManagedRouteMap(name);
  if (kind == "prefix-list" || kind == "prefix-list6") return isManagedPrefixList(name);
  if (kind == "community-list" || kind == "large-community-list") {
    return isManagedCommunityList(name);
  }
  return kind == "as-path-list" && !name.empty();
}

drivers::DiffResult policyDrift(std::string_view artifact, std::string_view heldSetLines,
                                const std::vector<policyObject>& heldNames,
                                const std::set<std::string>& keptRouteMaps) {
  Objects wanted, held;
  std::vector<std::string> outside;
  for (std::string_view raw : base::Lines(artifact)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Words as the deploy sends them (quotes and escapes read as the shell reads them).
    auto words = shellWords(line);
    if (!words || words->empty()) continue;
    const bool set = (*words)[0] == "set";
    if (!set && (*words)[0] != "delete") continue;
    const std::vector<std::string> path(words->begin() + 1, words->end());
    if (path.size() >= 3 && path[0] == "policy" && purgedKindAndName({path[1], path[2]})) {
      // A delete of a managed object is the deploy's own purge, which the revert's load undoes.
      if (!set) continue;
      Lines& l = wanted.get({path[1], path[2]});
      if (path.size() > 3) l.emplace_back(path.begin() + 3, path.end());
      continue;
    }
    outside.emplace_back(line);
  }
  for (const auto& op : parseSetCommands(heldSetLines)) {
    const auto& path = op.Path;
    if (op.Op != "set" || path.size() < 3 || path[0] != "policy" ||
        !purgedKindAndName({path[1], path[2]})) {
      continue;
    }
    Lines& l = held.get({path[1], path[2]});
    if (path.size() > 3) l.emplace_back(path.begin() + 3, path.end());
  }
  // An object the reader lists without a line of its own is still there to be purged.
  for (const auto& o : heldNames) {
    if (purgedKindAndName(o)) held.get(o);
  }

  drivers::DriftFindings f;
  for (const auto& key : wanted.order) {
    ++f.Compared;
    auto it = held.byKey.find(key);
    if (it == held.byKey.end()) {
      f.Missing.push_back(key);
    } else if (auto d = differs(key, wanted.byKey.at(key), it->second)) {
      f.Changed.push_back(std::move(*d));
    }
  }
  // What a revert's purge deletes: the managed objects the router holds, but the route maps
  // its configuration refers to.
  for (const auto& key : held.order) {
    if (wanted.byKey.contains(key)) continue;
    if (key.starts_with("route-map ") && keptRouteMaps.contains(key.substr(10))) continue;
    ++f.Compared;
    f.Extra.push_back(key);
  }
  drivers::DiffResult d = drivers::DriftResult(f);
  d.Summary = drivers::RedactSecrets(d.Summary);
  if (auto w = drivers::NotTakenBack(outside); !w.empty()) {
    d.Warnings.push_back(drivers::RedactSecrets(w));
  }
  return d;
}

}  // namespace nimbrook::vyos::internal
