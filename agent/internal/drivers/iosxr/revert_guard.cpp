#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/redact.h"

namespace nimbrook::iosxr {

namespace {

using Body = std::vector<std::vector<std::string>>;  // statement lines, each as its words

std::string unquoted(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') &&
      name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

// An object's statements between its header and end line: the router re-indents and ends set
// entries with commas as it likes, so each line is its words, a trailing comma apart; comment
// lines and blank ones say nothing.
Body bodyOf(std::string_view text) {
  Body out;
  bool header = true;
  for (std::string_view raw : base::Lines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (header) {
      header = false;
      continue;
    }
    if (line.empty() || line == "!" || line.starts_with("#") || line == "end-set" ||
        line == "end-policy") {
      continue;
    }
    std::vector<std::string> words;
    for (std::string_view w : base::Fields(line)) {
      if (w.size() > 1 && w.back() == ',') w.remove_suffix(1);
      if (w == ",") continue;
      words.push_back(drivers::CanonicalValue(w));
    }
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

struct Kind {
  std::string_view word;
  RPLMap RPLObjects::*map;
};
constexpr Kind kKinds[] = {
    {"prefix-set", &RPLObjects::PrefixSets},
    {"community-set", &RPLObjects::CommunitySets},
    {"large-community-set", &RPLObjects::LargeCommunitySets},
    {"as-path-set", &RPLObjects::ASPathSets},
    {"route-policy", &RPLObjects::RoutePolicies},
};

}  // namespace

drivers::DiffResult rplDrift(std::string_view routerRPL, std::string_view artifactText) {
  const RPLObjects held = parseXRConfig(routerRPL);
  const RPLObjects wanted = parseXRConfig(artifactText);
  drivers::DriftFindings f;
  std::set<std::string> wantedPolicies;
  for (const Kind& k : kKinds) {
    const RPLMap& have = held.*(k.map);
    for (const auto& [name, text] : wanted.*(k.map)) {
      const std::string key = fmt::format("{} {}", k.word, unquoted(name));
      if (k.word == "route-policy") wantedPolicies.insert(unquoted(name));
      ++f.Compared;
      auto it = std::ranges::find_if(
          have, [&](const auto& h) { return unquoted(h.first) == unquoted(name); });
      if (it == have.end()) {
        f.Missing.push_back(key);
        continue;
      }
      const Body a = bodyOf(text), b = bodyOf(it->second);
      size_t i = 0;
      while (i < a.size() && i < b.size() && drivers::SameWords(a[i], b[i])) ++i;
      if (i == a.size() && i == b.size()) continue;
      std::vector<std::string> wrote, holds;
      if (i < a.size()) wrote.push_back(joined(a[i]));
      if (i < b.size()) holds.push_back(joined(b[i]));
      f.Changed.push_back(drivers::WhatDiffers(key, wrote, holds, true));
    }
  }
  // The managed policies (RP-) the router holds are the cancelled deploy's only.
  for (const auto& [name, _] : held.RoutePolicies) {
    const std::string n = unquoted(name);
    if (!n.starts_with("RP-") || wantedPolicies.contains(n)) continue;
    ++f.Compared;
    f.Extra.push_back("route-policy " + n);
  }
  drivers::DiffResult d = drivers::DriftResult(f);
  d.Summary = drivers::RedactSecrets(d.Summary);
  // What lies outside the RPL objects is merged into the router and stays after a revert.
  // Objects are read as parseXRConfig reads them: a header of one name, up to its end line.
  std::vector<std::string> outside;
  std::string_view closing;
  size_t from = 0;
  while (from <= artifactText.size()) {
    size_t nl = artifactText.find('\n', from);
    if (nl == std::string_view::npos) nl = artifactText.size();
    const std::string_view line = base::TrimSpace(artifactText.substr(from, nl - from));
    from = nl + 1;
    if (!closing.empty()) {
      if (line == closing) closing = {};
      continue;
    }
    if (line.empty() || line == "!" || line.starts_with("!!") || line == "end") continue;
    for (const Kind& k : kKinds) {
      if (!line.starts_with(k.word) || line.size() == k.word.size() || line[k.word.size()] != ' ') {
        continue;
      }
      if (base::Fields(line.substr(k.word.size())).size() == 1) {
        closing = k.word == "route-policy" ? "end-policy" : "end-set";
      }
      break;
    }
    if (closing.empty()) outside.push_back(drivers::RedactSecrets(line));
  }
  if (auto w = drivers::NotTakenBack(outside); !w.empty()) d.Warnings.push_back(std::move(w));
  return d;
}

}  // namespace nimbrook::iosxr
