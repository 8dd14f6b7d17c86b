#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/junos/parsers.h"

namespace nimbrook::junos {

namespace {

constexpr std::string_view kPurgedKinds[] = {"policy-statement", "prefix-list", "route-filter-list",
                                             "community", "as-path-group"};

bool purged(std::string_view kind) {
  return std::ranges::find(kPurgedKinds, kind) != std::end(kPurgedKinds);
}

// What one managed object holds: the words of its statements, the policy's by term ("" for
// those outside any term), and the order of its terms. Words, not lines: the configuration's
// XML and its set lines spell one statement differently ("then local-preference 200" is a
// local-preference element inside another), while every keyword and value is in both.
struct Contents {
  std::map<std::string, std::set<std::string>> groups;
  std::vector<std::string> terms;
  size_t placeholders = 0;  // secret placeholders of the artifact, each matching any one word
};

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name(n.name());
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos)
    name.remove_prefix(colon + 1);
  return name;
}

// Elements whose name the set syntax leaves out: keys and list items that stand as their bare
// value ("prefix-list P 10.0.0.0/8" is a prefix-list-item named 10.0.0.0/8).
bool unspoken(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "name", "prefix-list-item", "route-filter-list-item", "community-name", "address",
      "path", "choice-ident",     "choice-value",           "as-path-name",   "policy-name"};
  return std::ranges::find(kNames, name) != std::end(kNames);
}

// keyed: the node's own name child is its key, said apart ("term T"), not one of its words.
void collectWords(const pugi::xml_node& node, std::set<std::string>& out, bool keyed = false) {
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (keyed && localName(c) == "name") continue;
    // The router's own annotations ("junos:comment") are no statement.
    if (std::string_view(c.name()).starts_with("junos:")) continue;
    const std::string_view name = localName(c);
    if (!unspoken(name)) out.insert(std::string(name));
    bool hasElements = false;
    for (const pugi::xml_node& g : c.children()) hasElements |= g.type() == pugi::node_element;
    if (hasElements) {
      collectWords(c, out);
    } else if (auto v = base::TrimSpace(c.child_value()); !v.empty()) {
      out.insert(drivers::CanonicalValue(v));
    }
  }
}

std::string childName(const pugi::xml_node& node) {
  for (const pugi::xml_node& n : node.children()) {
    if (n.type() == pugi::node_element && localName(n) == "name") {
      return std::string(base::TrimSpace(n.child_value()));
    }
  }
  return {};
}

Contents heldContents(const pugi::xml_node& obj) {
  Contents c;
  for (const pugi::xml_node& n : obj.children()) {
    if (n.type() != pugi::node_element || std::string_view(n.name()).starts_with("junos:")) {
      continue;
    }
    const std::string_view name = localName(n);
    if (name == "name") continue;
    if (name == "term") {
      std::string term = childName(n);
      c.terms.push_back(term);
      collectWords(n, c.groups[term], true);
      continue;
    }
    // Statements outside any term: wrapped alone, so that the walk takes the element's own
    // name as it takes its children's.
    pugi::xml_document one;
    one.append_copy(n);
    collectWords(one, c.groups[""]);
  }
  return c;
}

// Words of one set line as Junos reads them: a quoted value is one word, without its quotes;
// the brackets of a list are no words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        w.push_back(line[i++]);
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        w.push_back(line[i++]);
      }
    }
    if (w != "[" && w != "]") out.push_back(std::move(w));
  }
  return out;
}

struct Wanted {
  std::vector<std::string> order;  // "KIND NAME", in first appearance
  std::map<std::string, Contents> objects;
  std::vector<std::string> outside;  // lines the revert's clean-out does not take back
};

Wanted wantedContents(std::string_view text) {
  Wanted out;
  for (std::string_view raw : base::Lines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("/*")) continue;
    const auto w = words(line);
    if (w.size() < 4 || w[0] != "set" || w[1] != "policy-options" || !purged(w[2]) ||
        !isManagedJunosName(w[3])) {
      out.outside.push_back(redactSecrets(line));
      continue;
    }
    std::string key = fmt::format("{} {}", w[2], w[3]);
    auto [it, fresh] = out.objects.try_emplace(key);
    if (fresh) out.order.push_back(key);
    Contents& c = it->second;
    size_t at = 4;
    std::string group;
    if (w[2] == "policy-statement" && w.size() > 5 && w[4] == "term") {
      group = w[5];
      if (std::ranges::find(c.terms, group) == c.terms.end()) c.terms.push_back(group);
      at = 6;
    }
    auto& g = c.groups[group];
    for (size_t i = at; i < w.size(); ++i) {
      if (drivers::SecretPlaceholder(w[i])) {
        ++c.placeholders;
      } else {
        g.insert(drivers::CanonicalValue(w[i]));
      }
    }
  }
  return out;
}

// What differs between what the deploy wrote and what the router holds, or nothing.
std::optional<std::string> differs(const std::string& name, const Contents& wrote,
                                   const Contents& holds) {
  std::set<std::string> groups;
  for (const auto& [g, _] : wrote.groups) groups.insert(g);
  for (const auto& [g, _] : holds.groups) groups.insert(g);
  size_t spare = wrote.placeholders;
  for (const auto& g : groups) {
    static const std::set<std::string> kNone;
    auto in = [&](const Contents& c) -> const std::set<std::string>& {
      auto it = c.groups.find(g);
      return it == c.groups.end() ? kNone : it->second;
    };
    const auto &a = in(wrote), &b = in(holds);
    std::vector<std::string> onlyA, onlyB;
    std::ranges::set_difference(a, b, std::back_inserter(onlyA));
    std::ranges::set_difference(b, a, std::back_inserter(onlyB));
    // A placeholder stands for a word the router holds in its place.
    const size_t taken = std::min(spare, onlyB.size());
    spare -= taken;
    if (onlyA.empty() && onlyB.size() == taken) continue;
    const std::string where = g.empty() ? name : fmt::format("{} term {}", name, g);
    return drivers::WhatDiffers(where, onlyA, onlyB, true);
  }
  if (wrote.terms != holds.terms) {
    return drivers::WhatDiffers(name + " terms in order", wrote.terms, holds.terms, true);
  }
  return std::nullopt;
}

}  // namespace

std::optional<drivers::DiffResult> policyOptionsDrift(std::string_view reply,
                                                      std::string_view artifactText) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(reply.data(), reply.size(),
                                      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol,
                                      pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  std::vector<std::string> heldOrder;
  std::map<std::string, Contents> held;
  // Only the objects themselves, each a child of policy-options: a term's "from prefix-list"
  // names a list without defining it.
  std::vector<pugi::xml_node> stack{doc};
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    if (localName(node) != "policy-options") {
      for (const pugi::xml_node& c : node.children()) {
        if (c.type() == pugi::node_element) stack.push_back(c);
      }
      continue;
    }
    for (const pugi::xml_node& obj : node.children()) {
      if (obj.type() != pugi::node_element || !purged(localName(obj))) continue;
      const std::string name = childName(obj);
      if (!isManagedJunosName(name)) continue;
      std::string key = fmt::format("{} {}", localName(obj), name);
      auto [it, fresh] = held.try_emplace(key, heldContents(obj));
      if (fresh) heldOrder.push_back(std::move(key));
    }
  }
  Wanted wanted = wantedContents(artifactText);
  drivers::DriftFindings f;
  for (const auto& key : wanted.order) {
    ++f.Compared;
    auto it = held.find(key);
    if (it == held.end()) {
      f.Missing.push_back(key);
    } else if (auto d = differs(key, wanted.objects.at(key), it->second)) {
      f.Changed.push_back(*d);
    }
  }
  for (const auto& key : heldOrder) {
    if (wanted.objects.contains(key)) continue;
    ++f.Compared;
    f.Extra.push_back(key);
  }
  drivers::DiffResult d = drivers::DriftResult(f);
  d.Summary = redactSecrets(d.Summary);
  if (auto w = drivers::NotTakenBack(wanted.outside); !w.empty())
    d.Warnings.push_back(std::move(w));
  return d;
}

}  // namespace nimbrook::junos
