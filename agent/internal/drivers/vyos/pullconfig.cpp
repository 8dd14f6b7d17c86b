#include "internal/drivers/vyos/pullconfig.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::vyos {

namespace {

using Words = std::vector<std::string>;

// Each trimmed line that begins with start, with the words of the rest.
template <class Fn>
void eachSetLine(std::string_view text, std::string_view start, Fn&& fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, nl - i));
    i = nl + 1;
    if (!line.starts_with(start)) continue;
    fn(line, splitSetLine(line.substr(start.size())));
  }
}

std::string unquote(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

int64_t number(std::string_view w) {
  std::string u = unquote(w);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), v);
  if (ec != std::errc() || p != u.data() + u.size()) return 0;
  return v;
}

std::string joinFrom(const Words& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return unquote(out);
}

void appendUnique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::string familyOf(std::string_view w) {
  std::string f = unquote(w);
  if (f.ends_with("-unicast")) f.resize(f.size() - 8);
  return f;
}

void parseNeighborAF(drivers::DiscoveredNeighbor& n, const std::string& fam, const Words& g,
                     size_t at) {
  if (at >= g.size()) return;
  if (g[at] == "route-map" && at + 2 < g.size()) {
    if (g[at + 1] == "import") appendUnique(n.ImportPolicies, unquote(g[at + 2]));
    if (g[at + 1] == "export") appendUnique(n.ExportPolicies, unquote(g[at + 2]));
  } else if (g[at] == "maximum-prefix" && at + 1 < g.size()) {
    (fam == "ipv6" ? n.MaxPrefixV6 : n.MaxPrefixV4) = number(g[at + 1]);
  }
}

void parseNeighborField(drivers::DiscoveredNeighbor& n, const Words& f, size_t at) {
  if (at >= f.size()) return;
  const std::string& f1 = f[at];
  const bool has2 = at + 1 < f.size();
  if (f1 == "remote-as" && has2) {
    n.PeerASN = number(f[at + 1]);
  } else if (f1 == "local-as" && has2) {
    n.LocalAS = number(f[at + 1]);
  } else if (f1 == "passive") {
    n.Passive = true;
  } else if (f1 == "password") {
    n.AuthKeyPresent = true;
  } else if (f1 == "peer-group" && has2) {
    n.Group = unquote(f[at + 1]);
  } else if (f1 == "description" && has2) {
    n.Description = joinFrom(f, at + 1);
  } else if (f1 == "ebgp-multihop" && has2) {
    n.Multihop = number(f[at + 1]);
  } else if (f1 == "update-source" && has2) {
    n.LocalAddress = unquote(f[at + 1]);
  } else if (f1 == "address-family" && has2) {
    std::string fam = familyOf(f[at + 1]);
    appendUnique(n.AddressFamilies, fam);
    parseNeighborAF(n, fam, f, at + 2);
  }
}

void parsePeerGroupField(drivers::DiscoveredPeerGroup& g, const Words& f, size_t at) {
  if (at >= f.size()) return;
  if (f[at] == "address-family" && at + 1 < f.size()) {
    appendUnique(g.AddressFamilies, familyOf(f[at + 1]));
    if (at + 4 < f.size() && f[at + 2] == "route-map") {
      if (f[at + 3] == "import") appendUnique(g.ImportPolicies, unquote(f[at + 4]));
      if (f[at + 3] == "export") appendUnique(g.ExportPolicies, unquote(f[at + 4]));
    }
  }
}

}  // namespace

std::vector<std::string> splitSetLine(std::string_view rest) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (char c : rest) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool isIP(std::string_view name) {
  return name.find('.') != std::string_view::npos || std::count(name.begin(), name.end(), ':') > 1;
}

bool isAddress(std::string_view name) {
  const bool v6 = name.find(':') != std::string_view::npos;
  return prefixcanon::ParseIPPrefix(std::string(name) + (v6 ? "/128" : "/32")).has_value();
}

std::pair<std::vector<drivers::DiscoveredNeighbor>, std::vector<drivers::DiscoveredPeerGroup>>
parseBGPFromSetCmds(std::string_view text) {
  std::map<std::string, drivers::DiscoveredNeighbor> neighbors;
  std::map<std::string, drivers::DiscoveredPeerGroup> groups;
  std::set<std::string> ownAS;             // neighbours with a remote-as of their own
  std::map<std::string, int64_t> groupAS;  // each group's remote-as, as a number (0: none)
  auto group = [&](const std::string& name) -> drivers::DiscoveredPeerGroup& {
    auto [it, fresh] = groups.try_emplace(name);
    if (fresh) {
      it->second.Name = name;
      it->second.Type = "external";
    }
    return it->second;
  };
  eachSetLine(text, "set protocols bgp ", [&](std::string_view, const Words& w) {
    if (w.size() < 3) return;
    if (w[0] == "neighbor") {
      std::string name = unquote(w[1]);
      // A neighbour named by an interface (unnumbered, "neighbor eth0 interface ...") carries
      // no address, and is no peer group either.
      if (!isAddress(name)) return;
      auto [it, fresh] = neighbors.try_emplace(name);
      if (fresh) it->second.PeerIP = name;
      parseNeighborField(it->second, w, 2);
      if (w[2] == "remote-as" && w.size() > 3) ownAS.insert(name);
    } else if (w[0] == "peer-group") {
      std::string name = unquote(w[1]);
      parsePeerGroupField(group(name), w, 2);
      if (w[2] == "remote-as" && w.size() > 3) groupAS.insert_or_assign(name, number(w[3]));
    }
  });
  std::vector<drivers::DiscoveredNeighbor> ns;
  for (auto& [name, n] : neighbors) {
    if (!n.Group.empty()) {
      if (auto it = groups.find(n.Group); it != groups.end()) ++it->second.NeighborCount;
      // A member without a remote-as of its own peers with its group's AS ("external" and
      // "internal" are no number: 0).
      if (!ownAS.contains(name)) {
        auto as = groupAS.find(n.Group);
        n.PeerASN = as == groupAS.end() ? 0 : as->second;
      }
    }
    ns.push_back(std::move(n));
  }
  std::vector<drivers::DiscoveredPeerGroup> gs;
  for (auto& [_, g] : groups) gs.push_back(std::move(g));
  return {std::move(ns), std::move(gs)};
}

std::vector<drivers::DiscoveredCommunity> parseCommunityListsFromSetCmds(std::string_view text) {
  std::map<std::string, drivers::DiscoveredCommunity> lists;
  auto scan = [&](const Words& w, const char* type) {
    if (w.empty()) return;
    auto [it, fresh] = lists.try_emplace(unquote(w[0]));
    if (fresh) {
      it->second.Name = it->first;
      it->second.Type = type;
      it->second.Members.emplace();
    }
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "regex") it->second.Members->push_back(unquote(w[i + 1]));
    }
  };
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, nl - i));
    i = nl + 1;
    if (line.starts_with("set policy community-list ")) {
      scan(splitSetLine(line.substr(26)), "standard");
    } else if (line.starts_with("set policy large-community-list ")) {
      scan(splitSetLine(line.substr(32)), "large");
    }
  }
  std::vector<drivers::DiscoveredCommunity> out;
  for (auto& [_, c] : lists) out.push_back(std::move(c));
  return out;
}

std::vector<drivers::DiscoveredPrefixList> parsePrefixListsFromSetCmds(std::string_view text) {
  struct rule {
    std::optional<std::string> prefix;
    size_t prefixOrder = 0;
    int64_t ge = 0, le = 0;
  };
  struct list {
    drivers::DiscoveredPrefixList rec;
    std::map<std::string, rule> rules;
  };
  std::map<std::string, list> lists;
  size_t order = 0;
  auto scan = [&](const Words& w, const char* family) {
    if (w.empty()) return;
    auto [it, fresh] = lists.try_emplace(unquote(w[0]));
    if (fresh) {
      it->second.rec.Name = it->first;
      it->second.rec.Family = family;
    }
    if (w.size() < 3 || w[1] != "rule") return;
    rule& r = it->second.rules[unquote(w[2])];
    for (size_t i = 3; i + 1 < w.size(); ++i) {
      if (w[i] == "prefix") {
        r.prefix = unquote(w[i + 1]);
        r.prefixOrder = ++order;
      } else if (w[i] == "ge") {
        r.ge = number(w[i + 1]);
      } else if (w[i] == "le") {
        r.le = number(w[i + 1]);
      }
    }
  };
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, nl - i));
    i = nl + 1;
    if (line.starts_with("set policy prefix-list6 ")) {
      scan(splitSetLine(line.substr(24)), "ipv6");
    } else if (line.starts_with("set policy prefix-list ")) {
      scan(splitSetLine(line.substr(23)), "ipv4");
    }
  }
  std::vector<drivers::DiscoveredPrefixList> out;
  for (auto& [_, l] : lists) {
    std::vector<const rule*> withPrefix;
    for (const auto& [__, r] : l.rules) {
      if (r.prefix) withPrefix.push_back(&r);
    }
    std::sort(withPrefix.begin(), withPrefix.end(),
              [](const rule* a, const rule* b) { return a->prefixOrder < b->prefixOrder; });
    l.rec.Entries.emplace();
    std::set<std::string> seen;
    for (const rule* r : withPrefix) {
      if (!seen.insert(*r->prefix).second) continue;
      l.rec.Entries->push_back({*r->prefix, r->ge, r->le});
    }
    out.push_back(std::move(l.rec));
  }
  return out;
}

std::vector<drivers::DiscoveredASPathFilter> parseASPathListsFromSetCmds(std::string_view text) {
  std::map<std::string, drivers::DiscoveredASPathFilter> lists;
  eachSetLine(text, "set policy as-path-list ", [&](std::string_view, const Words& w) {
    if (w.empty()) return;
    auto [it, fresh] = lists.try_emplace(unquote(w[0]));
    if (fresh) {
      it->second.Name = it->first;
      it->second.Entries.emplace();
    }
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "regex") it->second.Entries->push_back({unquote(w[i + 1])});
    }
  });
  std::vector<drivers::DiscoveredASPathFilter> out;
  for (auto& [_, l] : lists) out.push_back(std::move(l));
  return out;
}

namespace {

void parseRouteMapMatch(drivers::DiscoveredPolicyTerm& t, const Words& m, size_t at) {
  const size_t n = m.size() - at;
  if (at >= m.size()) return;
  const std::string& m1 = m[at];
  auto is = [&](size_t k, std::string_view w) { return at + k < m.size() && m[at + k] == w; };
  if (m1 == "ip" && n >= 4 && is(1, "address") && is(2, "prefix-list")) {
    t.Match["prefix_list"] = m[at + 3];
  } else if (m1 == "ipv6" && n >= 4 && is(1, "address") && is(2, "prefix-list")) {
    t.Match["prefix_list_v6"] = m[at + 3];
  } else if (m1 == "rpki" && n >= 2) {
    t.Match["rpki"] = m[at + 1];
  } else if (m1 == "as-path" && n >= 2) {
    t.Match["as_path"] = m[at + 1];
  } else if (m1 == "community" && n >= 3 && is(1, "community-list")) {
    t.Match["community"] = m[at + 2];
  } else if (m1 == "large-community" && n >= 3 && is(1, "large-community-list")) {
    t.Match["large_community"] = m[at + 2];
  }
}

void parseRouteMapSet(drivers::DiscoveredPolicyTerm& t, const Words& s, size_t at) {
  if (at >= s.size()) return;
  const size_t n = s.size() - at;
  const std::string& s1 = s[at];
  auto is = [&](size_t k, std::string_view w) { return at + k < s.size() && s[at + k] == w; };
  auto addTo = [&](const char* key, const std::string& v) {
    auto& j = t.Set[key];
    if (!j.is_array()) j = drivers::Json::array();
    j.push_back(v);
  };
  if (s1 == "metric" && n >= 2) {
    t.Set["med"] = number(s[at + 1]);
  } else if (s1 == "as-path" && n >= 3 && is(1, "prepend")) {
    t.Set["as_path_prepend"] = static_cast<int64_t>(base::Fields(s[at + 2]).size());
  } else if (s1 == "community" && n >= 3 && is(1, "add")) {
    addTo("community_add", s[at + 2]);
  } else if (s1 == "community" && n >= 3 && is(1, "delete")) {
    t.Set["community_delete"] = s[at + 2];
  } else if (s1 == "large-community" && n >= 3 && is(1, "add")) {
    addTo("large_community_add", s[at + 2]);
  } else if (s1 == "local-preference" && n >= 2) {
    t.Set["local_preference"] = number(s[at + 1]);
  }
}

}  // namespace

std::vector<drivers::DiscoveredPolicy> parseRouteMapsFromSetCmds(std::string_view text) {
  std::map<std::string, drivers::DiscoveredPolicy> policies;
  std::map<std::pair<std::string, std::string>, size_t> termIndex;
  eachSetLine(text, "set policy route-map ", [&](std::string_view, const Words& w) {
    if (w.size() < 3 || w[1] != "rule") return;
    auto [pit, fresh] = policies.try_emplace(w[0]);
    if (fresh) {
      pit->second.Name = w[0];
      pit->second.Terms.emplace();
    }
    auto& terms = *pit->second.Terms;
    auto [tit, newTerm] = termIndex.try_emplace({w[0], w[2]}, terms.size());
    if (newTerm) terms.push_back({.Name = "rule-" + w[2]});
    drivers::DiscoveredPolicyTerm& t = terms[tit->second];
    if (w.size() < 4) return;
    const std::string& w4 = w[3];
    if (w4 == "action" && w.size() > 4) {
      t.Action = w[4] == "deny" ? "reject" : "accept";
    } else if (w4 == "on-match" && w.size() > 4) {
      if (w[4] == "next") t.Action = "next-term";
    } else if (w4 == "description" && w.size() > 4) {
      t.Name = joinFrom(w, 4);
    } else if (w4 == "match") {
      parseRouteMapMatch(t, w, 4);
    } else if (w4 == "set") {
      parseRouteMapSet(t, w, 4);
    }
  });
  std::vector<drivers::DiscoveredPolicy> out;
  for (auto& [_, p] : policies) out.push_back(std::move(p));
  return out;
}

std::vector<drivers::DiscoveredInterface> parseInterfacesFromSetCmds(std::string_view text) {
  std::map<std::string, drivers::DiscoveredInterface> ifs;
  eachSetLine(text, "set interfaces ", [&](std::string_view, const Words& w) {
    if (w.size() < 2) return;
    const std::string& type = w[0];
    std::string name = unquote(w[1]);
    if (type != "ethernet" && type != "bonding" && type != "dummy") name = type + " " + name;
    auto [it, fresh] = ifs.try_emplace(name);
    if (fresh) it->second.Name = name;
    auto& rec = it->second;
    if (w.size() < 4) return;
    if (w[2] == "mtu") {
      rec.MTU = number(w[3]);
    } else if (w[2] == "address") {
      std::string a = unquote(w[3]);
      (a.find(':') != std::string::npos ? rec.IPv6 : rec.IPv4).push_back(std::move(a));
    } else if (w[2] == "description") {
      rec.Description = joinFrom(w, 3);
    }
  });
  std::vector<drivers::DiscoveredInterface> out;
  for (auto& [_, i] : ifs) out.push_back(std::move(i));
  return out;
}

namespace {

std::string pathWord(const std::string& w) {
  if (!w.empty() && w.find(' ') == std::string::npos) return w;
  return "'" + w + "'";
}

std::string leafText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void treeLines(const nlohmann::json& v, const std::string& path, std::string& out, int depth) {
  if (depth > 128) return;
  auto line = [&](const std::string& text) {
    out += text;
    out.push_back('\n');
  };
  if (v.is_object()) {
    if (v.empty()) {
      if (!path.empty()) line("set " + path);
      return;
    }
    for (const auto& [k, child] : v.items()) {
      treeLines(child, path.empty() ? pathWord(k) : path + " " + pathWord(k), out, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) treeLines(e, path, out, depth + 1);
  } else if (v.is_null()) {
    if (!path.empty()) line("set " + path);
  } else if (!path.empty()) {
    line("set " + path + " '" + leafText(v) + "'");
  }
}

}  // namespace

std::string setLinesFromJSONTree(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("{")) return "";
  if (!base::JSONDepthWithin(t, 128)) return "";
  std::string fixed;
  auto j = nlohmann::json::parse(base::AsValidUTF8(t, fixed), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  std::string out;
  treeLines(j, "", out, 0);
  return out;
}

}  // namespace nimbrook::vyos
