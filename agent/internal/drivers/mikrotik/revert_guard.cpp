#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/drivers/drift.h"
#include "internal/drivers/mikrotik/mikrotik.h"

namespace nimbrook::mikrotik {

namespace {

// The object a row of a cleaned menu belongs to, by the attribute that names it.
std::string objectOf(std::string_view path, const rosapi::Row& row) {
  struct Kind {
    std::string_view path, key, kind;
  };
  static constexpr Kind kKinds[] = {
      {"/routing/filter/rule", "chain", "chain"},
      {"/routing/filter/num-list", "list", "num-list"},
      {"/routing/filter/community-list", "list", "community-list"},
      {"/ip/firewall/address-list", "list", "address-list"},
      {"/ipv6/firewall/address-list", "list", "ipv6 address-list"},
      {"/routing/bgp/connection", "name", "bgp connection"},
      {"/routing/bgp/template", "name", "bgp template"},
  };
  for (const auto& k : kKinds) {
    if (k.path != path) continue;
    return fmt::format("{} {}", k.kind, rosapi::Get(row, std::string(k.key)));
  }
  return std::string(path);
}

rosapi::Row rowOf(const rosapi::SavedRow& saved) {
  rosapi::Row row;
  for (std::string_view word : saved.Words) {
    if (!word.starts_with("=")) continue;
    const size_t eq = word.find('=', 1);
    if (eq == std::string_view::npos) continue;
    row[std::string(word.substr(1, eq - 1))] = std::string(word.substr(eq + 1));
  }
  return row;
}

struct Object {
  std::string path;
  std::vector<rosapi::Row> wanted;
  std::vector<rosapi::Row> held;
  std::vector<std::string> heldNames;  // RowName of each held row
};

// The attributes a row is compared by: those the deploy wrote, but a secret's placeholder,
// which matches whatever the router holds.
std::vector<std::string> comparedKeys(const rosapi::Row& w) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : w) {
    if (!drivers::SecretPlaceholder(v)) keys.push_back(k);
  }
  return keys;
}

std::string signature(const rosapi::Row& row, const std::vector<std::string>& keys) {
  std::string sig;
  for (const auto& k : keys) {
    auto it = row.find(k);
    // A missing attribute is no value a written one can equal.
    sig += it == row.end() ? std::string("\x01") : drivers::CanonicalValue(it->second);
    sig.push_back('\0');
  }
  return sig;
}

// "key=value ..." of a row, over the keys given, for a summary.
std::string rowText(const rosapi::Row& row, const std::set<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    auto it = row.find(k);
    if (!out.empty()) out.push_back(' ');
    if (it == row.end()) {
      out += k + " unset";
      continue;
    }
    out += k + "=" +
           (drivers::SecretPlaceholder(it->second) ? it->second : rosapi::ExportValue(it->second));
  }
  return out;
}

// The held rows of an object that no written row matches, and the written rows that match none.
void match(const Object& o, bool keepOrder, std::vector<size_t>& heldLeft,
           std::vector<size_t>& wantedLeft) {
  std::vector<bool> used(o.held.size(), false);
  if (keepOrder && rosapi::OrderedMenu(o.path)) {
    // Rules run in order: the i-th written rule must be the i-th the router holds.
    const size_t n = std::min(o.wanted.size(), o.held.size());
    for (size_t i = 0; i < n; ++i) {
      const auto keys = comparedKeys(o.wanted[i]);
      if (signature(o.wanted[i], keys) == signature(o.held[i], keys)) {
        used[i] = true;
      } else {
        wantedLeft.push_back(i);
      }
    }
    for (size_t i = n; i < o.wanted.size(); ++i) wantedLeft.push_back(i);
  } else {
    // By hash per set of written keys: an owned address list may hold thousands of rows.
    std::map<std::vector<std::string>, std::unordered_multimap<std::string, size_t>> index;
    for (size_t i = 0; i < o.wanted.size(); ++i) {
      auto keys = comparedKeys(o.wanted[i]);
      auto [at, fresh] = index.try_emplace(keys);
      if (fresh) {
        for (size_t h = 0; h < o.held.size(); ++h)
          at->second.emplace(signature(o.held[h], keys), h);
      }
      auto [from, to] = at->second.equal_range(signature(o.wanted[i], keys));
      bool found = false;
      for (auto it = from; it != to; ++it) {
        if (used[it->second]) continue;
        used[it->second] = found = true;
        break;
      }
      if (!found) wantedLeft.push_back(i);
    }
  }
  for (size_t h = 0; h < o.held.size(); ++h) {
    if (!used[h]) heldLeft.push_back(h);
  }
}

struct Read {
  std::vector<std::string> order;  // objects in first appearance, the artifact's first
  std::map<std::string, Object> objects;
  std::vector<std::string> outside;  // lines the clean-out does not take back
};

base::Result<Read> readArtifact(std::string_view text) {
  auto commands = rosapi::ReadConfigText(text);
  if (!commands) return base::Fail(commands.error());
  Read r;
  for (const auto& [line, c] : *commands) {
    rosapi::Row row;
    if (c.Verb == "add") {
      for (auto& [key, value] : rosapi::SentAttributes(c)) row[key] = std::move(value);
    }
    if (c.Verb != "add" || !rosapi::CleanedRow(c.Path, row)) {
      r.outside.push_back(redact(line));
      continue;
    }
    std::string name = objectOf(c.Path, row);
    auto [it, fresh] = r.objects.try_emplace(name);
    if (fresh) r.order.push_back(name);
    it->second.path = c.Path;
    it->second.wanted.push_back(std::move(row));
  }
  return r;
}

void addHeld(Read& r, const std::vector<rosapi::SavedRow>& held) {
  for (const auto& saved : held) {
    rosapi::Row row = rowOf(saved);
    if (!rosapi::CleanedRow(saved.Path, row)) continue;
    std::string name = objectOf(saved.Path, row);
    auto [it, fresh] = r.objects.try_emplace(name);
    if (fresh) r.order.push_back(name);
    it->second.path = saved.Path;
    it->second.held.push_back(std::move(row));
    it->second.heldNames.push_back(saved.Name);
  }
}

}  // namespace

namespace {

drivers::DriftFindings findings(const Read& r);

}  // namespace

base::Result<drivers::DiffResult> compareCleanedRows(std::string_view artifactText,
                                                     const std::vector<rosapi::SavedRow>& held) {
  auto r = readArtifact(artifactText);
  if (!r) return base::Fail(r.error());
  addHeld(*r, held);
  drivers::DiffResult d = drivers::DriftResult(findings(*r));
  d.Summary = redact(d.Summary);
  if (auto w = drivers::NotTakenBack(r->outside); !w.empty()) d.Warnings.push_back(std::move(w));
  return d;
}

std::string postDeployMismatch(std::string_view artifactText,
                               const std::vector<rosapi::SavedRow>& held) {
  auto r = readArtifact(artifactText);
  if (!r) return redact(fmt::format("could not read the artifact: {}", r.error().message()));
  addHeld(*r, held);
  // Whole objects only: a row the router spells otherwise is no missing object.
  const drivers::DriftFindings f = findings(*r);
  if (!f.Missing.empty()) {
    return redact(drivers::NotOnDevice(f.Missing.front()));
  }
  if (!f.Extra.empty()) {
    return redact(drivers::StillOnDevice(f.Extra.front()));
  }
  return "";
}

namespace {

drivers::DriftFindings findings(const Read& rd) {
  const Read* r = &rd;
  drivers::DriftFindings f;
  for (const auto& name : r->order) {
    const Object& o = r->objects.at(name);
    ++f.Compared;
    if (o.wanted.empty()) {
      f.Extra.push_back(name);
      continue;
    }
    if (o.held.empty()) {
      f.Missing.push_back(name);
      continue;
    }
    std::vector<size_t> heldLeft, wantedLeft;
    match(o, true, heldLeft, wantedLeft);
    if (heldLeft.empty() && wantedLeft.empty()) continue;
    std::set<std::string> keys;
    for (const auto& w : o.wanted) {
      for (const auto& [k, _] : w) keys.insert(k);
    }
    // One row each side: only the attributes where they part.
    if (!wantedLeft.empty() && !heldLeft.empty()) {
      const rosapi::Row &a = o.wanted[wantedLeft[0]], &b = o.held[heldLeft[0]];
      std::erase_if(keys, [&](const std::string& k) {
        auto ia = a.find(k), ib = b.find(k);
        return ia != a.end() && ib != b.end() && drivers::SameValue(ia->second, ib->second);
      });
    }
    std::vector<std::string> wrote, holds;
    for (size_t i : wantedLeft) wrote.push_back(rowText(o.wanted[i], keys));
    for (size_t i : heldLeft) holds.push_back(rowText(o.held[i], keys));
    f.Changed.push_back(drivers::WhatDiffers(name, wrote, holds, true));
  }
  return f;
}

}  // namespace

std::vector<std::string> rowsNotPutBack(std::string_view artifactText,
                                        const std::vector<rosapi::SavedRow>& saved) {
  std::vector<std::string> out;
  auto r = readArtifact(artifactText);
  if (!r) return out;
  addHeld(*r, saved);
  for (const auto& name : r->order) {
    const Object& o = r->objects.at(name);
    std::vector<size_t> heldLeft, wantedLeft;
    // Put back is put back, wherever the new rule stands.
    match(o, false, heldLeft, wantedLeft);
    for (size_t i : heldLeft) out.push_back(o.heldNames[i]);
  }
  return out;
}

}  // namespace nimbrook::mikrotik
