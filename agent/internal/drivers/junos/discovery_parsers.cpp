// Readers of the get-config replies that configuration discovery turns into its records.
#include <array>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

namespace {

using drivers::Json;

std::string tv(std::string_view text, std::string_view tag) {
  return std::string(base::TrimSpace(netconf::ExtractXMLValue(text, tag)));
}

bool number(std::string_view s, int64_t* out) {
  return netconf::parseDecimalInt64(base::TrimSpace(s), out);
}

int64_t numberOr0(std::string_view s) {
  int64_t n = 0;
  return number(s, &n) ? n : 0;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

std::string_view dropSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Spans of the blocks SplitXMLBlocks would give, as offsets into text.
std::vector<std::pair<size_t, size_t>> blockSpans(std::string_view text, std::string_view tag) {
  std::vector<std::pair<size_t, size_t>> spans;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  size_t from = 0;
  for (;;) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) break;
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) break;
    end += close.size();
    spans.emplace_back(start, end);
    from = end;
  }
  return spans;
}

// The text with the given spans (in order, not overlapping) cut out.
std::string without(std::string_view text, const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [s, e] : spans) {
    out.append(text.substr(at, s - at));
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

// Elements opened exactly by "<tag>" through the next "</tag>", as spans of their content.
template <class Fn>
void forEachExact(std::string_view text, std::string_view tag, Fn fn) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t from = 0;
  for (;;) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) return;
    size_t inner = start + open.size();
    size_t end = text.find(close, inner);
    if (end == std::string_view::npos) return;
    fn(text.substr(start, end + close.size() - start), text.substr(inner, end - inner));
    from = end + close.size();
  }
}

std::string nameOrValue(std::string_view value) {
  std::string n = tv(value, "name");
  return n.empty() ? std::string(base::TrimSpace(value)) : n;
}

std::string familyOf(const std::vector<drivers::DiscoveredPrefixEntry>& entries) {
  return entries.front().Prefix.find(':') != std::string::npos ? "ipv6" : "ipv4";
}

}  // namespace

Strings extractAllValues(std::string_view text, std::string_view tag) {
  Strings out;
  forEachExact(text, tag, [&](std::string_view, std::string_view inner) {
    std::string_view v = base::TrimSpace(inner);
    if (!v.empty()) out.emplace_back(v);
  });
  return out;
}

std::string extractFirstBlock(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  size_t start = text.find(open);
  if (start == std::string_view::npos) return "";
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end + close.size() - start));
}

std::string extractInnerText(std::string_view text, std::string_view tag) {
  return netconf::ExtractXMLValue(text, tag);
}

Strings detectAddressFamilies(std::string_view text) {
  Strings out;
  if (contains(text, "<inet>") || contains(text, "<inet/>") || contains(text, "<inet ")) {
    out.emplace_back("ipv4");
  }
  if (contains(text, "<inet6>") || contains(text, "<inet6/>") || contains(text, "<inet6 ")) {
    out.emplace_back("ipv6");
  }
  return out;
}

std::string classifyCommunityType(const Strings& members) {
  for (const auto& m : members) {
    if (std::count(m.begin(), m.end(), ':') > 1) return "large";
    if (contains(m, "target:") || contains(m, "origin:")) return "extended";
  }
  return "standard";
}

std::vector<drivers::DiscoveredCommunity> parseCommunities(std::string_view reply) {
  std::vector<drivers::DiscoveredCommunity> out;
  for (const auto& block : netconf::SplitXMLBlocks(reply, "community")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    Strings members;
    for (const auto& m : netconf::SplitXMLBlocks(block, "members")) {
      std::string v(base::TrimSpace(extractInnerText(m, "members")));
      if (!v.empty()) members.push_back(std::move(v));
    }
    if (members.empty()) continue;
    std::string type = classifyCommunityType(members);
    out.push_back({std::move(name), std::move(members), std::move(type)});
  }
  return out;
}

std::vector<drivers::DiscoveredPrefixList> parsePrefixLists(std::string_view reply) {
  std::vector<drivers::DiscoveredPrefixList> out;
  for (const auto& block : netconf::SplitXMLBlocks(reply, "prefix-list")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPrefixEntry> entries;
    for (const auto& item : netconf::SplitXMLBlocks(block, "prefix-list-item")) {
      std::string p = tv(item, "name");
      if (!p.empty()) entries.push_back({std::move(p), 0, 0});
    }
    if (entries.empty()) continue;
    std::string family = familyOf(entries);
    out.push_back({std::move(name), std::move(family), std::move(entries)});
  }
  for (const auto& block : netconf::SplitXMLBlocks(reply, "route-filter-list")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPrefixEntry> entries;
    for (const auto& rf : netconf::SplitXMLBlocks(block, "route-filter")) {
      std::string address = tv(rf, "address");
      if (address.empty()) continue;
      drivers::DiscoveredPrefixEntry e{address, 0, numberOr0(dropSlash(tv(rf, "upto")))};
      std::string range = tv(rf, "prefix-length-range");
      if (size_t dash = range.find('-'); dash != std::string::npos) {
        std::string_view r = range;
        e.GE = numberOr0(dropSlash(r.substr(0, dash)));
        int64_t le = 0;
        if (number(dropSlash(r.substr(dash + 1)), &le)) e.LE = le;
      }
      entries.push_back(std::move(e));
    }
    if (entries.empty()) continue;
    std::string family = familyOf(entries);
    out.push_back({std::move(name), std::move(family), std::move(entries)});
  }
  return out;
}

std::vector<drivers::DiscoveredASPathFilter> parseASPaths(std::string_view reply) {
  std::vector<drivers::DiscoveredASPathFilter> out;
  const std::string outside = without(reply, blockSpans(reply, "as-path-group"));
  forEachExact(outside, "as-path", [&](std::string_view block, std::string_view) {
    std::string name = tv(block, "name");
    std::string path = tv(block, "path");
    if (name.empty() || path.empty()) return;
    out.push_back(
        {std::move(name), std::vector<drivers::DiscoveredASPathEntry>{{std::move(path)}}});
  });
  for (const auto& group : netconf::SplitXMLBlocks(reply, "as-path-group")) {
    std::string name = tv(group, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredASPathEntry> entries;
    forEachExact(group, "as-path", [&](std::string_view block, std::string_view) {
      std::string path = tv(block, "path");
      if (!path.empty()) entries.push_back({std::move(path)});
    });
    if (entries.empty()) continue;
    out.push_back({std::move(name), std::move(entries)});
  }
  return out;
}

std::pair<std::string, std::map<std::string, Json>> parseThen(std::string_view block) {
  std::string action;
  std::map<std::string, Json> set;
  for (const auto& then : netconf::SplitXMLBlocks(block, "then")) {
    if (contains(then, "<accept/>")) {
      action = "accept";
    } else if (contains(then, "<reject/>")) {
      action = "reject";
    } else if (contains(then, "<next-policy/>")) {
      action = "next-policy";
    } else if (contains(then, "<next term/>") || contains(then, "<next>term</next>")) {
      action = "next-term";
    }
    int64_t n = 0;
    if (number(tv(then, "local-preference"), &n)) set["local_preference"] = n;
    if (number(tv(then, "metric"), &n)) set["med"] = n;
    for (const auto& c : netconf::SplitXMLBlocks(then, "community")) {
      std::string name = tv(c, "community-name");
      if (name.empty()) continue;
      if (contains(c, "<add/>")) {
        set["community_add"] = name;
      } else if (contains(c, "<delete/>")) {
        set["community_delete"] = name;
      } else if (contains(c, "<set/>")) {
        set["community_set"] = name;
      }
    }
    if (contains(then, "<as-path-prepend>")) {
      if (std::string p = tv(then, "as-path-prepend"); !p.empty()) set["as_path_prepend"] = p;
    }
    if (std::string nh = tv(then, "next-hop"); !nh.empty()) set["next_hop"] = nh;
  }
  return {std::move(action), std::move(set)};
}

drivers::DiscoveredPolicyTerm parseJunosTerm(std::string_view term) {
  drivers::DiscoveredPolicyTerm t;
  t.Name = tv(term, "name");
  std::map<std::string, Json> match;
  for (const auto& from : netconf::SplitXMLBlocks(term, "from")) {
    if (std::string pl = netconf::ExtractXMLValue(from, "prefix-list"); !pl.empty()) {
      std::string v = tv(extractFirstBlock(from, "prefix-list-filter"), "filter-name");
      if (v.empty()) v = nameOrValue(pl);
      match["prefix_list"] = v;
    }
    if (std::string rfl = netconf::ExtractXMLValue(from, "route-filter-list"); !rfl.empty()) {
      match["route_filter_list"] = nameOrValue(rfl);
    }
    Json filters = Json::array();
    for (const auto& rf : netconf::SplitXMLBlocks(from, "route-filter")) {
      if (rf.rfind("<route-filter>", 0) != 0) continue;
      if (std::string a = tv(rf, "address"); !a.empty()) filters.push_back(a);
    }
    if (!filters.empty()) match["route_filter"] = std::move(filters);
    if (std::string c = netconf::ExtractXMLValue(from, "community"); !c.empty()) {
      match["community"] = nameOrValue(c);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPlain = {{
        {"as_path", "as-path"},
        {"as_path_group", "as-path-group"},
        {"protocol", "protocol"},
        {"family", "family"},
    }};
    for (const auto& [key, tag] : kPlain) {
      if (std::string v = tv(from, tag); !v.empty()) match[std::string(key)] = v;
    }
  }
  auto [action, set] = parseThen(term);
  t.Action = std::move(action);
  t.Match = std::move(match);
  t.Set = std::move(set);
  return t;
}

std::vector<drivers::DiscoveredPolicy> parsePolicyStatements(std::string_view reply) {
  std::vector<drivers::DiscoveredPolicy> out;
  for (const auto& block : netconf::SplitXMLBlocks(reply, "policy-statement")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPolicyTerm> terms;
    auto termBlocks = netconf::SplitXMLBlocks(block, "term");
    for (const auto& term : termBlocks) terms.push_back(parseJunosTerm(term));
    if (termBlocks.empty()) {
      auto [action, set] = parseThen(block);
      if (!action.empty()) {
        drivers::DiscoveredPolicyTerm t;
        t.Action = std::move(action);
        t.Set = std::move(set);
        terms.push_back(std::move(t));
      }
    }
    out.push_back({std::move(name), std::move(terms)});
  }
  return out;
}

std::vector<drivers::DiscoveredOriginatedDefault> parseRoutingOptionsDefaults(
    std::string_view reply) {
  std::vector<drivers::DiscoveredOriginatedDefault> out;
  auto family = [](const std::string& route) -> std::string {
    std::string name = tv(route, "name");
    if (name == "0.0.0.0/0") return "ipv4";
    if (name == "::/0") return "ipv6";
    return "";
  };
  for (auto [tag, type] : {std::pair<std::string_view, std::string_view>{"generate", "generate"},
                           {"aggregate", "aggregate"},
                           {"static", "static_discard"}}) {
    for (const auto& block : netconf::SplitXMLBlocks(reply, tag)) {
      for (const auto& route : netconf::SplitXMLBlocks(block, "route")) {
        std::string f = family(route);
        if (f.empty()) continue;
        if (tag == "static" && !contains(route, "<discard")) continue;
        out.push_back({std::move(f), std::string(type)});
      }
    }
  }
  return out;
}

drivers::DiscoveredNeighbor parseJunosNeighbor(std::string_view block, const std::string& group,
                                               const std::string& groupType, const Strings& imports,
                                               const Strings& exports, int64_t localAS) {
  drivers::DiscoveredNeighbor n;
  n.PeerIP = tv(block, "name");
  n.Group = group;
  n.PeerASN = numberOr0(tv(block, "peer-as"));
  if (n.PeerASN == 0 && groupType == "internal" && localAS > 0) n.PeerASN = localAS;
  n.Description = tv(block, "description");
  n.ImportPolicies = extractAllValues(block, "import");
  if (n.ImportPolicies.empty()) n.ImportPolicies = imports;
  n.ExportPolicies = extractAllValues(block, "export");
  if (n.ExportPolicies.empty()) n.ExportPolicies = exports;
  n.LocalAS = localAS;
  if (std::string la = tv(block, "local-as"); !la.empty()) {
    std::string asn = tv(block, "as-number");
    n.LocalAS = numberOr0(asn.empty() ? la : asn);
  }
  n.LocalAddress = tv(block, "local-address");
  if (!tv(block, "multihop").empty()) {
    n.Multihop = numberOr0(tv(block, "ttl"));
    if (n.Multihop == 0) n.Multihop = 1;
  }
  n.Passive = contains(block, "<passive/>");
  n.AuthKeyPresent =
      contains(block, "<authentication-key>") || contains(block, "<authentication-algorithm>");
  auto limit = [](std::string_view fam, std::string_view tag, int64_t* out) {
    std::string v = netconf::ExtractXMLValue(fam, tag);
    if (base::TrimSpace(v).empty()) return;
    std::string max = tv(v, "maximum");
    if (!max.empty()) *out = numberOr0(max);
  };
  for (const auto& fam : netconf::SplitXMLBlocks(block, "family")) {
    if (contains(fam, "<inet>") || contains(fam, "<inet/>")) {
      limit(fam, "accepted-prefix-limit", &n.MaxPrefixV4);
      limit(fam, "prefix-limit", &n.MaxPrefixV4);
    }
    if (contains(fam, "<inet6>") || contains(fam, "<inet6/>")) {
      limit(fam, "accepted-prefix-limit", &n.MaxPrefixV6);
      limit(fam, "prefix-limit", &n.MaxPrefixV6);
    }
  }
  n.AddressFamilies = detectAddressFamilies(block);
  return n;
}

std::pair<std::vector<drivers::DiscoveredPeerGroup>, std::vector<drivers::DiscoveredNeighbor>>
parseBGPConfig(std::string_view reply) {
  std::vector<drivers::DiscoveredPeerGroup> groups;
  std::vector<drivers::DiscoveredNeighbor> neighbors;
  for (const auto& block : netconf::SplitXMLBlocks(reply, "group")) {
    drivers::DiscoveredPeerGroup g;
    g.Name = tv(block, "name");
    if (g.Name.empty()) continue;
    g.Type = tv(block, "type");
    if (std::string la = tv(block, "local-as"); !la.empty()) {
      std::string asn = tv(block, "as-number");
      g.LocalAS = numberOr0(asn.empty() ? la : asn);
    }
    // Neighbour blocks are cut out by position, in one pass.
    const auto spans = blockSpans(block, "neighbor");
    const std::string own = without(block, spans);
    g.ImportPolicies = extractAllValues(own, "import");
    g.ExportPolicies = extractAllValues(own, "export");
    g.AddressFamilies = detectAddressFamilies(own);
    g.Cluster = tv(own, "cluster");
    g.BfdEnabled = contains(own, "<bfd-liveness-detection>");
    g.GracefulRestart = contains(own, "<graceful-restart>") || contains(own, "<graceful-restart/>");
    for (const auto& [s, e] : spans) {
      auto n = parseJunosNeighbor(std::string_view(block).substr(s, e - s), g.Name, g.Type,
                                  g.ImportPolicies, g.ExportPolicies, g.LocalAS);
      if (n.PeerIP.empty()) continue;
      ++g.NeighborCount;
      neighbors.push_back(std::move(n));
    }
    groups.push_back(std::move(g));
  }
  return {std::move(groups), std::move(neighbors)};
}

std::vector<drivers::DiscoveredInterface> parseInterfaces(std::string_view reply) {
  static constexpr std::array<std::string_view, 6> kSkipPrefixes = {"lo",  "em",   "fxp",
                                                                    "bme", "jsrv", "pip"};
  std::vector<drivers::DiscoveredInterface> out;
  for (const auto& iface : netconf::SplitXMLBlocks(reply, "interface")) {
    std::string name = tv(iface, "name");
    if (name.empty() || name == "dsc" || name == "tap") continue;
    bool skip = false;
    for (auto p : kSkipPrefixes) skip = skip || name.rfind(p, 0) == 0;
    if (skip) continue;
    const bool hasUnitTag = contains(iface, "<unit>");
    const std::string ifDescription = tv(iface, "description");
    const int64_t mtu = numberOr0(tv(iface, "mtu"));
    for (const auto& unit : netconf::SplitXMLBlocks(iface, "unit")) {
      drivers::DiscoveredInterface d;
      std::string num = tv(unit, "name");
      if (num.empty()) {
        d.Name = name;
      } else if (num == "0") {
        d.Name = hasUnitTag ? name + ".0" : name;
      } else {
        d.Name = name + "." + num;
      }
      d.Description = tv(unit, "description");
      if (d.Description.empty()) d.Description = ifDescription;
      for (const auto& addr : netconf::SplitXMLBlocks(unit, "address")) {
        std::string a = tv(addr, "name");
        if (a.empty()) continue;
        (a.find(':') != std::string::npos ? d.IPv6 : d.IPv4).push_back(std::move(a));
      }
      if (d.IPv4.empty() && d.IPv6.empty()) continue;
      d.MTU = mtu;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace nimbrook::junos
