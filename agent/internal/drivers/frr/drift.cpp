// The cancel-rollback guard's comparison: the managed objects a revert's purge would touch.
#include "internal/drivers/frr/drift.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::frr {

namespace {

using Words = std::vector<std::string_view>;

std::string join(const Words& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return out;
}

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A list entry: its body as compared, and the sequence number the text gave.
struct entry {
  std::optional<int64_t> seq;
  std::string body;
};

// One managed object as a text defines it.
struct object {
  bool routeMap = false;
  std::map<int64_t, entry> entries;  // a list's, by the sequence number FRR holds each under
  std::unordered_map<std::string, int> bodies;  // how many entries hold each body
  std::set<std::string> lines;                  // a route-map entry's
  std::optional<std::string> describe;          // a prefix list's description
};

struct definitions {
  std::map<std::string, object, std::less<>> byKey;
  std::vector<std::string> order;    // first appearance
  std::vector<std::string> outside;  // lines that define no managed object

  object& get(std::string key) {
    auto [it, fresh] = byKey.try_emplace(key);
    if (fresh) order.push_back(std::move(key));
    return it->second;
  }
};

// FRR numbers an entry given without a sequence number by the next multiple of five above the
// list's highest, keeps the entries in number order, drops an unnumbered entry that the list
// already holds and replaces the entry of a number given again.
void addEntry(object& o, entry e) {
  int64_t at = 0;
  if (e.seq) {
    at = *e.seq;
  } else {
    if (o.bodies.contains(e.body)) return;
    const int64_t top = o.entries.empty() ? 0 : o.entries.rbegin()->first;
    at = top / 5 * 5 + 5;
  }
  if (auto it = o.entries.find(at); it != o.entries.end()) {
    if (--o.bodies[it->second.body] == 0) o.bodies.erase(it->second.body);
  }
  ++o.bodies[e.body];
  o.entries.insert_or_assign(at, std::move(e));
}

// "NAME [seq N] ACTION VALUE..." from w[name]: the entry with its action, and where the value
// begins; nothing when the line is no entry.
std::optional<std::pair<entry, size_t>> listEntry(const Words& w, size_t name) {
  size_t action = name + 1;
  entry e;
  if (action + 1 < w.size() && w[action] == "seq") {
    e.seq = number(w[action + 1]);
    if (!e.seq) return std::nullopt;
    action += 2;
  }
  if (action >= w.size() || (w[action] != "permit" && w[action] != "deny")) return std::nullopt;
  e.body = std::string(w[action]);
  return std::pair{std::move(e), action + 1};
}

// A prefix-list entry's value: "any" is the family's whole range, a prefix masked to its length
// (FRR keeps it so), ge and le as numbers.
std::string prefixValue(bool v6, const Words& w, size_t from) {
  if (from >= w.size()) return {};
  int64_t ge = 0, le = 0;
  std::string prefix;
  if (w[from] == "any") {
    prefix = v6 ? "::/0" : "0.0.0.0/0";
    le = v6 ? 128 : 32;
  } else if (auto p = prefixcanon::ParseIPPrefix(w[from])) {
    prefix = p->Masked().String();
  } else {
    prefix = std::string(w[from]);
  }
  for (size_t i = from + 1; i + 1 < w.size(); ++i) {
    if (w[i] == "ge") ge = number(w[i + 1]).value_or(-1);
    if (w[i] == "le") le = number(w[i + 1]).value_or(-1);
  }
  return fmt::format("{} ge {} le {}", prefix, ge, le);
}

// A standard list's communities (large ones too) match as a set: canonical, sorted, each once.
std::string communitySet(const Words& w, size_t from) {
  std::set<std::string> values;
  for (size_t i = from; i < w.size(); ++i) values.insert(bgpcanon::Community(w[i]));
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out.push_back(' ');
    out += v;
  }
  return out;
}

bool routeMapLine(std::string_view first) {
  return first == "match" || first == "set" || first == "on-match" || first == "call" ||
         first == "continue" || first == "description";
}

// An IPv6 address in its canonical text (FRR prints them so); any other word as it is.
std::string canonicalWord(std::string_view word) {
  if (word.find(':') == std::string_view::npos || word.size() >= INET6_ADDRSTRLEN) {
    return std::string(word);
  }
  in6_addr a{};
  char buf[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, std::string(word).c_str(), &a) != 1 ||
      inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) {
    return std::string(word);
  }
  return buf;
}

// A route-map line as FRR prints it back: "continue N" is its "on-match goto N", the
// communities of "set community" come sorted, IPv6 addresses in their canonical text.
std::string routeMapText(const Words& w) {
  if (w[0] == "continue") return w.size() > 1 ? "on-match goto " + join(w, 1) : "on-match next";
  if (w.size() > 2 && w[0] == "set" && w[1] == "community") {
    const bool additive = w.back() == "additive";
    Words values(w.begin() + 2, additive ? w.end() - 1 : w.end());
    std::string out = "set community " + communitySet(values, 0);
    return additive ? out + " additive" : out;
  }
  std::string out;
  for (const auto& word : w) {
    if (!out.empty()) out.push_back(' ');
    out += canonicalWord(word);
  }
  return out;
}

// "no ..." of a managed object the purge would remove.
bool removesManaged(const Words& w) {
  if (w.size() < 3) return false;
  if (w[1] == "route-map") return isManagedRouteMap(w[2]);
  if ((w[1] == "ip" || w[1] == "ipv6") && w.size() > 3 && w[2] == "prefix-list") {
    return isManagedPrefixList(w[3]);
  }
  if (w[1] != "bgp" || w.size() < 5) return false;
  if (w[2] == "as-path" && w[3] == "access-list") return true;
  return (w[2] == "community-list" || w[2] == "large-community-list") &&
         isManagedCommunityList(w[4]);
}

definitions define(std::string_view text) {
  definitions d;
  bool inRouteMap = false;
  object* entryOf = nullptr;  // the managed route-map entry the lines go to
  internal::eachLine(text, [&](std::string_view raw) {
    const std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.front() == '!') return;
    const Words w = base::Fields(t);
    if (inRouteMap) {
      if (routeMapLine(w[0])) {
        if (entryOf != nullptr) {
          entryOf->lines.insert(routeMapText(w));
        } else {
          d.outside.emplace_back(t);
        }
        return;
      }
      // Any other command leaves the route map's mode, as vtysh reads it.
      inRouteMap = false;
      entryOf = nullptr;
    }
    if (w[0] == "end" || w[0].starts_with("exit")) return;
    auto other = [&] { d.outside.emplace_back(t); };
    // Removing a managed object is the deploy's own purge, which the revert's load undoes.
    if (w[0] == "no" && removesManaged(w)) return;
    if (w.size() < 4) return other();
    if (w[0] == "route-map") {
      if (w[2] != "permit" && w[2] != "deny") return other();
      inRouteMap = true;
      if (!isManagedRouteMap(w[1])) return other();
      entryOf = &d.get(fmt::format("route-map {} {} {}", w[1], w[2], w[3]));
      entryOf->routeMap = true;
      return;
    }
    if ((w[0] == "ip" || w[0] == "ipv6") && w[1] == "prefix-list") {
      if (!isManagedPrefixList(w[2])) return other();
      object& o = d.get(fmt::format("{} prefix-list {}", w[0], w[2]));
      if (w[3] == "description") {
        o.describe = join(w, 4);
      } else if (auto e = listEntry(w, 2)) {
        e->first.body += ' ';
        e->first.body += prefixValue(w[0] == "ipv6", w, e->second);
        addEntry(o, std::move(e->first));
      }
      return;
    }
    if (w[0] != "bgp") return other();
    if (w[1] == "as-path" && w[2] == "access-list") {
      object& o = d.get(fmt::format("bgp as-path access-list {}", w[3]));
      if (auto e = listEntry(w, 3)) {
        e->first.body += " " + join(w, e->second);
        addEntry(o, std::move(e->first));
      }
      return;
    }
    const bool large = w[1] == "large-community-list";
    if ((!large && w[1] != "community-list") || (w[2] != "standard" && w[2] != "expanded") ||
        !isManagedCommunityList(w[3])) {
      return other();
    }
    object& o = d.get(large ? fmt::format("bgp large-community-list {}", w[3])
                            : fmt::format("bgp community-list {} {}", w[2], w[3]));
    if (auto e = listEntry(w, 3)) {
      const bool standard = w[2] == "standard";
      if (large) e->first.body = std::string(w[2]) + " " + e->first.body;
      e->first.body += " ";
      e->first.body += standard ? communitySet(w, e->second) : join(w, e->second);
      addEntry(o, std::move(e->first));
    }
  });
  return d;
}

bool same(const object& want, const object& have) {
  if (want.routeMap) return want.lines == have.lines;
  if (want.describe != have.describe || want.entries.size() != have.entries.size()) return false;
  for (auto a = want.entries.begin(), b = have.entries.begin(); a != want.entries.end(); ++a, ++b) {
    if (a->second.body != b->second.body || (a->second.seq && *a->second.seq != b->first)) {
      return false;
    }
  }
  return true;
}

}  // namespace

drivers::DriftFindings compareManaged(std::string_view artifact, std::string_view running,
                                      std::vector<std::string>* outside) {
  definitions want = define(artifact);
  const definitions have = define(running);
  if (outside != nullptr) *outside = std::move(want.outside);
  drivers::DriftFindings f;
  for (const auto& key : want.order) {
    ++f.Compared;
    auto it = have.byKey.find(key);
    if (it == have.byKey.end()) {
      f.Missing.push_back(key);
    } else if (!same(want.byKey.find(key)->second, it->second)) {
      f.Changed.push_back(key);
    }
  }
  for (const auto& key : have.order) {
    if (want.byKey.contains(key)) continue;
    ++f.Compared;
    f.Extra.push_back(key);
  }
  return f;
}

}  // namespace nimbrook::frr
