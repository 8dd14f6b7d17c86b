// Readers of the get-config replies that configuration discovery turns into its records.
#include <array>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/junos/xml_scan.h"
#include "internal/drivers/normalize.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

namespace {

using drivers::Json;

std::string tv(std::string_view text, std::string_view tag) {
  return std::string(base::TrimSpace(xmlscan::valueString(text, tag)));
}

bool number(std::string_view s, int64_t* out) {
  return netconf::parseDecimalInt64(base::TrimSpace(s), out);
}

int64_t numberOr0(std::string_view s) {
  int64_t n = 0;
  return number(s, &n) ? n : 0;
}

// An AS number as the configuration holds it, plain or in asdot ("1.10"); 0 when none.
int64_t asNumberOr0(std::string_view s) { return drivers::ParseASN(s).value_or(0); }

using xmlscan::contains;

std::string_view dropSlash(std::string_view s) {
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Spans of the blocks SplitXMLBlocks would give, as offsets into text.
std::vector<std::pair<size_t, size_t>> blockSpans(std::string_view text, std::string_view tag) {
  std::vector<std::pair<size_t, size_t>> spans;
  xmlscan::forEachBlock(
      text, tag, [&](std::string_view b, size_t at) { spans.emplace_back(at, at + b.size()); });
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
  const std::string open = std::string("<").append(tag).append(">");
  const std::string close = std::string("</").append(tag).append(">");
  size_t from = 0;
  for (;;) {
    size_t start = xmlscan::find(text, open, from);
    if (start == std::string_view::npos) return;
    size_t inner = start + open.size();
    size_t end = xmlscan::find(text, close, inner);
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
  const std::string open = std::string("<").append(tag);
  const std::string close = std::string("</").append(tag).append(">");
  size_t start = xmlscan::find(text, open);
  if (start == std::string_view::npos) return "";
  size_t end = xmlscan::find(text, close, start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end + close.size() - start));
}

std::string extractInnerText(std::string_view text, std::string_view tag) {
  return xmlscan::valueString(text, tag);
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
  for (const auto& block : xmlscan::blocks(reply, "community")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    Strings members;
    for (const auto& m : xmlscan::blocks(block, "members")) {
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
  for (const auto& block : xmlscan::blocks(reply, "prefix-list")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPrefixEntry> entries;
    for (const auto& item : xmlscan::blocks(block, "prefix-list-item")) {
      std::string p = tv(item, "name");
      if (!p.empty()) entries.push_back({std::move(p), 0, 0});
    }
    if (entries.empty()) continue;
    std::string family = familyOf(entries);
    out.push_back({std::move(name), std::move(family), std::move(entries)});
  }
  for (const auto& block : xmlscan::blocks(reply, "route-filter-list")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPrefixEntry> entries;
    for (const auto& rf : xmlscan::blocks(block, "route-filter")) {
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
  for (const auto& group : xmlscan::blocks(reply, "as-path-group")) {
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
  for (const auto& then : xmlscan::blocks(block, "then")) {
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
    for (const auto& c : xmlscan::blocks(then, "community")) {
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
  for (const auto& from : xmlscan::blocks(term, "from")) {
    if (std::string pl = xmlscan::valueString(from, "prefix-list"); !pl.empty()) {
      std::string v = tv(extractFirstBlock(from, "prefix-list-filter"), "filter-name");
      if (v.empty()) v = nameOrValue(pl);
      match["prefix_list"] = v;
    }
    if (std::string rfl = xmlscan::valueString(from, "route-filter-list"); !rfl.empty()) {
      match["route_filter_list"] = nameOrValue(rfl);
    }
    Json filters = Json::array();
    for (const auto& rf : xmlscan::blocks(from, "route-filter")) {
      if (rf.rfind("<route-filter>", 0) != 0) continue;
      if (std::string a = tv(rf, "address"); !a.empty()) filters.push_back(a);
    }
    if (!filters.empty()) match["route_filter"] = std::move(filters);
    if (std::string c = xmlscan::valueString(from, "community"); !c.empty()) {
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
  for (const auto& block : xmlscan::blocks(reply, "policy-statement")) {
    std::string name = tv(block, "name");
    if (name.empty()) continue;
    std::vector<drivers::DiscoveredPolicyTerm> terms;
    auto termBlocks = xmlscan::blocks(block, "term");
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
  auto family = [](std::string_view route) -> std::string {
    std::string name = tv(route, "name");
    if (name == "0.0.0.0/0") return "ipv4";
    if (name == "::/0") return "ipv6";
    return "";
  };
  for (auto [tag, type] : {std::pair<std::string_view, std::string_view>{"generate", "generate"},
                           {"aggregate", "aggregate"},
                           {"static", "static_discard"}}) {
    for (const auto& block : xmlscan::blocks(reply, tag)) {
      for (const auto& route : xmlscan::blocks(block, "route")) {
        std::string f = family(route);
        if (f.empty()) continue;
        if (tag == "static" && !contains(route, "<discard")) continue;
        out.push_back({std::move(f), std::string(type)});
      }
    }
  }
  return out;
}

namespace {

// Where the first opening tags of some names occur in a text, found in one pass over its
// tags, so that a reader of many values from one small element scans it once rather than
// once per value. Forms: "<name>", "<name/>" and "<name " (with attributes).
class FirstTags {
 public:
  enum Form { kOpen, kSelfClosing, kWithAttributes, kForms };

  FirstTags(std::string_view text, std::initializer_list<std::string_view> names)
      : text_(text), names_(names) {
    for (auto& p : pos_) p.fill(std::string_view::npos);
    size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
      size_t e = ++i;
      while (e < text.size() && !isDelimiter(text[e])) ++e;
      if (e == text.size()) break;
      const std::string_view name = text.substr(i, e - i);
      Form f = kForms;
      if (text[e] == '>') {
        f = kOpen;
      } else if (text[e] == '/' && e + 1 < text.size() && text[e + 1] == '>') {
        f = kSelfClosing;
      } else if (text[e] == ' ') {
        f = kWithAttributes;
      }
      if (f != kForms) {
        for (size_t k = 0; k < names_.size() && k < pos_.size(); ++k) {
          if (names_[k] == name && pos_[k][f] == std::string_view::npos) pos_[k][f] = i - 1;
        }
      }
      i = e;
    }
  }

  bool has(std::string_view name, Form f) const { return at(name, f) != std::string_view::npos; }

  // The value ExtractXMLValue gives, trimmed.
  std::string value(std::string_view name) const {
    size_t p = at(name, kOpen);
    if (p == std::string_view::npos) return "";
    const size_t start = p + name.size() + 2;
    std::string close = "</";
    close.append(name).push_back('>');
    size_t end = xmlscan::find(text_, close, start);
    if (end == std::string_view::npos) return "";
    return std::string(base::TrimSpace(text_.substr(start, end - start)));
  }

  // extractAllValues, starting at the first opening.
  Strings all(std::string_view name) const {
    size_t p = at(name, kOpen);
    if (p == std::string_view::npos) return {};
    return extractAllValues(text_.substr(p), name);
  }

 private:
  static bool isDelimiter(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '<' || c == '\t' || c == '\n' || c == '\r';
  }
  size_t at(std::string_view name, Form f) const {
    for (size_t k = 0; k < names_.size() && k < pos_.size(); ++k) {
      if (names_[k] == name) return pos_[k][f];
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  std::vector<std::string_view> names_;
  std::array<std::array<size_t, kForms>, 16> pos_;
};

}  // namespace

drivers::DiscoveredNeighbor parseJunosNeighbor(std::string_view block, const std::string& group,
                                               const std::string& groupType, const Strings& imports,
                                               const Strings& exports, int64_t localAS) {
  const FirstTags tags(
      block, {"name", "peer-as", "description", "import", "export", "local-as", "as-number",
              "local-address", "multihop", "ttl", "passive", "authentication-key",
              "authentication-algorithm", "family", "inet", "inet6"});
  drivers::DiscoveredNeighbor n;
  n.PeerIP = tags.value("name");
  n.Group = group;
  n.PeerASN = asNumberOr0(tags.value("peer-as"));
  if (n.PeerASN == 0 && groupType == "internal" && localAS > 0) n.PeerASN = localAS;
  n.Description = tags.value("description");
  n.ImportPolicies = tags.all("import");
  if (n.ImportPolicies.empty()) n.ImportPolicies = imports;
  n.ExportPolicies = tags.all("export");
  if (n.ExportPolicies.empty()) n.ExportPolicies = exports;
  n.LocalAS = localAS;
  if (std::string la = tags.value("local-as"); !la.empty()) {
    std::string asn = tags.value("as-number");
    n.LocalAS = asNumberOr0(asn.empty() ? la : asn);
  }
  n.LocalAddress = tags.value("local-address");
  if (!tags.value("multihop").empty()) {
    n.Multihop = numberOr0(tags.value("ttl"));
    if (n.Multihop == 0) n.Multihop = 1;
  }
  n.Passive = tags.has("passive", FirstTags::kSelfClosing);
  n.AuthKeyPresent = tags.has("authentication-key", FirstTags::kOpen) ||
                     tags.has("authentication-algorithm", FirstTags::kOpen);
  auto limit = [](std::string_view fam, std::string_view tag, int64_t* out) {
    std::string v = xmlscan::valueString(fam, tag);
    if (base::TrimSpace(v).empty()) return;
    std::string max = tv(v, "maximum");
    if (!max.empty()) *out = numberOr0(max);
  };
  // Family blocks open with any tag that begins with "family"; look only when there is one.
  if (block.find("<family") != std::string_view::npos) {
    for (const auto& fam : xmlscan::blocks(block, "family")) {
      if (contains(fam, "<inet>") || contains(fam, "<inet/>")) {
        limit(fam, "accepted-prefix-limit", &n.MaxPrefixV4);
        limit(fam, "prefix-limit", &n.MaxPrefixV4);
      }
      if (contains(fam, "<inet6>") || contains(fam, "<inet6/>")) {
        limit(fam, "accepted-prefix-limit", &n.MaxPrefixV6);
        limit(fam, "prefix-limit", &n.MaxPrefixV6);
      }
    }
  }
  if (tags.has("inet", FirstTags::kOpen) || tags.has("inet", FirstTags::kSelfClosing) ||
      tags.has("inet", FirstTags::kWithAttributes)) {
    n.AddressFamilies.emplace_back("ipv4");
  }
  if (tags.has("inet6", FirstTags::kOpen) || tags.has("inet6", FirstTags::kSelfClosing) ||
      tags.has("inet6", FirstTags::kWithAttributes)) {
    n.AddressFamilies.emplace_back("ipv6");
  }
  return n;
}

int64_t parseInstanceAS(std::string_view routingOptions) {
  const std::string as = tv(routingOptions, "autonomous-system");
  if (as.empty()) return 0;
  const std::string number = tv(as, "as-number");
  return asNumberOr0(number.empty() ? as : number);
}

std::pair<std::vector<drivers::DiscoveredPeerGroup>, std::vector<drivers::DiscoveredNeighbor>>
parseBGPConfig(std::string_view reply, int64_t instanceAS) {
  std::vector<drivers::DiscoveredPeerGroup> groups;
  std::vector<drivers::DiscoveredNeighbor> neighbors;
  // A peer-as set on the protocol holds for every group that sets none.
  const int64_t protocolAS =
      reply.find("peer-as") == std::string_view::npos
          ? 0
          : asNumberOr0(tv(without(reply, blockSpans(reply, "group")), "peer-as"));
  for (const auto& block : xmlscan::blocks(reply, "group")) {
    drivers::DiscoveredPeerGroup g;
    g.Name = tv(block, "name");
    if (g.Name.empty()) continue;
    g.Type = tv(block, "type");
    if (std::string la = tv(block, "local-as"); !la.empty()) {
      std::string asn = tv(block, "as-number");
      g.LocalAS = asNumberOr0(asn.empty() ? la : asn);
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
    // What a member without a peer-as of its own peers with: its group's, the protocol's, and
    // inside its own AS the group's local-as or else the instance's.
    int64_t inherited = asNumberOr0(tv(own, "peer-as"));
    if (inherited == 0) inherited = protocolAS;
    if (inherited == 0 && g.Type == "internal") inherited = g.LocalAS > 0 ? g.LocalAS : instanceAS;
    for (const auto& [s, e] : spans) {
      const std::string_view nb = std::string_view(block).substr(s, e - s);
      auto n =
          parseJunosNeighbor(nb, g.Name, g.Type, g.ImportPolicies, g.ExportPolicies, g.LocalAS);
      if (n.PeerIP.empty()) continue;
      if (asNumberOr0(tv(nb, "peer-as")) == 0 && inherited > 0) n.PeerASN = inherited;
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
  for (const auto& iface : xmlscan::blocks(reply, "interface")) {
    std::string name = tv(iface, "name");
    if (name.empty() || name == "dsc" || name == "tap") continue;
    bool skip = false;
    for (auto p : kSkipPrefixes) skip = skip || name.rfind(p, 0) == 0;
    if (skip) continue;
    const bool hasUnitTag = contains(iface, "<unit>");
    const std::string ifDescription = tv(iface, "description");
    const int64_t mtu = numberOr0(tv(iface, "mtu"));
    for (const auto& unit : xmlscan::blocks(iface, "unit")) {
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
      for (const auto& addr : xmlscan::blocks(unit, "address")) {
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
