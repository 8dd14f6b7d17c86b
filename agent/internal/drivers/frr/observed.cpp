#include "internal/drivers/frr/observed.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::frr {

namespace {

using drivers::Json;

// Compiled once, read-only, shared by every router's collection. FRR 8.4 writes community
// and AS-path list entries with "seq N": the member patterns accept it before permit.
struct Patterns {
  RE2 F1{R"((?m)^\s*neighbor (\S+) peer-group\s*$)"};
  RE2 F2{R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)"};
  RE2 F3{R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)"};
  RE2 F4{
      R"((?m)^bgp (?:large-)?community-list (?:standard |expanded )?(\S+) (?:seq \d+ )?permit (.+?)\s*$)"};
  RE2 F5{R"((?m)^bgp as-path access-list (\S+) (?:seq \d+ )?permit (.+?)\s*$)"};
  RE2 F6{R"((?m)^\s*bgp community-list (?:standard |expanded )?(\S+))"};
  RE2 F7{R"((?m)^\s*bgp large-community-list (?:standard |expanded )?(\S+))"};
  RE2 F8{R"((?m)^\s*bgp as-path access-list (\S+))"};
  RE2 F9{R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)"};
  RE2 F10{R"((?m)^route-map (\S+))"};
  RE2 F11{R"((?m)^(?:ip|ipv6) prefix-list (\S+))"};
  RE2 F12{
      R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)"};
  RE2 F13{R"(^\s*address-family (\S+?)(?: unicast)?\s*$)"};
  RE2 F14{R"(^\s*neighbor (\S+) default-originate\b)"};
  RE2 F15{R"((?m)^\s*(ip|ipv6) route (\S+) (\S+)((?: \S+)*)$)"};
  RE2 F16{R"((?m)^vrf (\S+)\s*$)"};
};

const Patterns& pat() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Calls fn with the captures of every non-overlapping match, leftmost first.
template <size_t N, class Fn>
void eachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece groups[N + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(sp, pos, text.size(), RE2::UNANCHORED, groups, static_cast<int>(N + 1))) {
    std::array<std::string_view, N> caps;
    for (size_t i = 0; i < N; ++i)
      caps[i] = std::string_view(groups[i + 1].data(), groups[i + 1].size());
    fn(caps);
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
  }
}

template <size_t N>
bool firstMatch(const RE2& re, std::string_view line, std::array<std::string_view, N>& caps) {
  re2::StringPiece groups[N + 1];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, groups,
                static_cast<int>(N + 1))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i)
    caps[i] = std::string_view(groups[i + 1].data(), groups[i + 1].size());
  return true;
}

// Lines split on "\n", as views into text.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

bool blank(std::string_view t) { return base::TrimSpace(t).empty(); }

class UniqueList {
 public:
  void add(std::string_view s) {
    if (s.empty() || !seen_.emplace(s).second) return;
    list_.emplace_back(s);
  }
  NameList take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  NameList list_;
};

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

NameList uniqueNames(const RE2& re, std::string_view text, bool quotes) {
  if (blank(text)) return {};
  UniqueList out;
  eachMatch<1>(re, text, [&](auto& c) { out.add(quotes ? stripQuotes(c[0]) : c[0]); });
  return out.take();
}

NameList uniqueObjectNamesFrr(const RE2& re, std::string_view text) {
  return uniqueNames(re, text, true);
}
NameList uniqueCfgNamesFrr(const RE2& re, std::string_view text) {
  return uniqueNames(re, text, false);
}

template <class Canon>
NameMap collectFrr(const RE2& re, std::string_view text, Canon&& canon) {
  NameMap out;
  if (blank(text)) return out;
  std::set<std::pair<std::string_view, std::string>> seen;
  eachMatch<2>(re, text, [&](auto& c) {
    std::string value = canon(base::TrimSpace(c[1]));
    if (c[0].empty() || value.empty()) return;
    auto& list = out[std::string(c[0])];
    if (seen.emplace(c[0], value).second) list.push_back(std::move(value));
  });
  return out;
}

std::string familyFrr(std::string_view word) {
  return word.find('6') != std::string_view::npos ? "ipv6" : "ipv4";
}

bool isIPAddress(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool indented(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

std::vector<std::string_view> fields(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t j = i;
    while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    if (j > i) out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

Json listJSON(const NameList& l) { return Json(l); }
Json mapJSON(const NameMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

int64_t atoiFrr(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

NameList ParseFrrPolicyNames(std::string_view cfg) { return uniqueCfgNamesFrr(pat().F10, cfg); }
NameList ParseFrrPrefixListNames(std::string_view cfg) { return uniqueCfgNamesFrr(pat().F11, cfg); }
NameList ParseFrrCommunityNames(std::string_view cfg) {
  return uniqueObjectNamesFrr(pat().F6, cfg);
}
NameList ParseFrrLargeCommunityNames(std::string_view cfg) {
  return uniqueObjectNamesFrr(pat().F7, cfg);
}
NameList ParseFrrAsPathNames(std::string_view cfg) { return uniqueObjectNamesFrr(pat().F8, cfg); }

NameMap ParseFrrCommunityMembers(std::string_view cfg) {
  return collectFrr(pat().F4, cfg, [](std::string_view v) { return bgpcanon::Community(v); });
}
NameMap ParseFrrAsPathMembers(std::string_view cfg) {
  return collectFrr(pat().F5, cfg, [](std::string_view v) { return std::string(v); });
}

NameList ParseFrrPolicyBindings(std::string_view cfg) {
  if (blank(cfg)) return {};
  UniqueList out;
  eachMatch<3>(pat().F9, cfg, [&](auto& c) {
    out.add(fmt::format("{}|{}|{}", c[0], c[2] == "in" ? "import" : "export", c[1]));
  });
  return out.take();
}

NameMap ParseFrrBgpGroups(std::string_view cfg) {
  NameMap out;
  if (blank(cfg)) return out;
  eachMatch<1>(pat().F1, cfg, [&](auto& c) { out[std::string(c[0])]; });
  std::set<std::pair<std::string, std::string>> seen;
  eachMatch<2>(pat().F2, cfg, [&](auto& c) {
    auto& list = out[std::string(c[1])];
    if (seen.emplace(std::string(c[1]), std::string(c[0])).second) list.emplace_back(c[0]);
  });
  for (auto& [_, l] : out) std::sort(l.begin(), l.end());
  return out;
}

NameList ParseFrrBgpNeighborsConfigured(std::string_view cfg) {
  NameList l = uniqueCfgNamesFrr(pat().F3, cfg);
  std::sort(l.begin(), l.end());
  return l;
}

NameList ParseFrrVRFs(std::string_view cfg) {
  NameList l = uniqueCfgNamesFrr(pat().F16, cfg);
  std::sort(l.begin(), l.end());
  return l;
}

NameMap ParseFrrPrefixEntries(std::string_view cfg) {
  NameMap out;
  if (blank(cfg)) return out;
  std::set<std::pair<std::string, std::string>> seen;
  eachMatch<4>(pat().F12, cfg, [&](auto& c) {
    std::string key = prefixcanon::Key(c[1], atoiFrr(c[2]), atoiFrr(c[3]));
    if (c[0].empty() || key.empty()) return;
    auto& list = out[std::string(c[0])];
    if (seen.emplace(std::string(c[0]), key).second) list.push_back(std::move(key));
  });
  return out;
}

NameList ParseFrrSessionKnobs(std::string_view cfg) {
  if (blank(cfg)) return {};
  UniqueList out;
  std::string family;
  eachLine(cfg, [&](std::string_view line) {
    std::array<std::string_view, 1> c;
    if (firstMatch(pat().F13, line, c)) {
      family = familyFrr(c[0]);
      return;
    }
    if (firstMatch(pat().F14, line, c) && !c[0].empty() && !family.empty()) {
      out.add(fmt::format("{}/{}|default-originate", c[0], family));
    }
  });
  return out.take();
}

std::vector<drivers::ObservedStaticRoute> ParseFrrStaticRoutes(std::string_view cfg) {
  std::vector<drivers::ObservedStaticRoute> out;
  if (blank(cfg)) return out;
  std::string vrf;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  eachLine(cfg, [&](std::string_view raw) {
    std::string_view line = trimRight(raw);
    std::array<std::string_view, 1> v;
    if (firstMatch(pat().F16, line, v)) {
      vrf = std::string(v[0]);
      return;
    }
    if (base::TrimSpace(line) == "exit-vrf") {
      vrf.clear();
      return;
    }
    std::array<std::string_view, 4> c;
    if (!firstMatch(pat().F15, line, c)) return;
    drivers::ObservedStaticRoute r{.VRF = vrf};
    auto rest = fields(c[3]);
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "vrf") r.VRF = std::string(rest[i + 1]);
    }
    r.Prefix = drivers::CanonicalPrefix(c[1]);
    if (r.Prefix.empty()) return;
    const std::string_view hop = c[2];
    if (hop == "blackhole" || base::ToLowerASCII(hop) == "null0") {
      r.Type = "discard";
    } else if (hop == "reject") {
      r.Type = "reject";
    } else {
      r.NextHop = std::string(hop);
      r.Type = isIPAddress(hop) ? "address" : "interface";
    }
    if (seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) out.push_back(std::move(r));
  });
  drivers::SortObservedStaticRoutes(out);
  return out;
}

drivers::ObservedMPLS ParseFrrMPLS(std::string_view cfg) {
  std::vector<std::string> protocols, interfaces;
  bool inLDP = false;
  eachLine(cfg, [&](std::string_view raw) {
    std::string_view t = base::TrimSpace(raw);
    if (raw == "mpls ldp") {
      protocols.push_back("ldp");
      inLDP = true;
    } else if (raw.starts_with("segment-routing")) {
      protocols.push_back("segment-routing");
    } else if (raw.starts_with("mpls label bind")) {
      protocols.push_back("mpls");
    } else if (indented(raw) || t.empty() || t == "!") {
      if (inLDP && t.starts_with("interface ")) {
        interfaces.emplace_back(base::TrimSpace(t.substr(10)));
      }
    } else {
      inLDP = false;
    }
  });
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  return drivers::ObservedMPLS{.Protocols = std::move(p), .Interfaces = std::move(i)};
}

std::vector<drivers::ObservedIGP> ParseFrrIGP(std::string_view cfg) {
  std::vector<drivers::ObservedIGP> entries;
  std::map<std::string, std::vector<std::string>> byProto, byTag;
  std::string current;
  eachLine(cfg, [&](std::string_view raw) {
    std::string_view t = base::TrimSpace(raw);
    if (raw.starts_with("interface ")) {
      current = std::string(base::TrimSpace(raw.substr(10)));
      return;
    }
    if (!indented(raw) && !t.empty() && t != "!") current.clear();
    auto f = fields(t);
    if (raw.starts_with("router ospf6") || raw.starts_with("router ospf")) {
      drivers::ObservedIGP e{.Protocol = raw.starts_with("router ospf6") ? "ospfv3" : "ospf"};
      if (f.size() >= 4 && f[2] == "vrf") e.Instance = std::string(f[3]);
      entries.push_back(std::move(e));
    } else if (raw.starts_with("router isis")) {
      drivers::ObservedIGP e{.Protocol = "isis"};
      if (f.size() >= 3) e.Instance = std::string(f[2]);
      entries.push_back(std::move(e));
    } else if (indented(raw) && !current.empty()) {
      if (t.starts_with("ip ospf ")) {
        byProto["ospf"].push_back(current);
      } else if (t.starts_with("ipv6 ospf6 ")) {
        byProto["ospfv3"].push_back(current);
      } else if (t.starts_with("ip router isis")) {
        byTag[f.size() >= 4 ? std::string(f[3]) : std::string()].push_back(current);
      }
    }
  });
  for (auto& e : entries) {
    const auto& src = e.Protocol == "isis" ? byTag[e.Instance] : byProto[e.Protocol];
    e.Interfaces = src;
  }
  return drivers::NormalizeObservedIGPs(entries);
}

std::vector<std::pair<std::string, Json>> ObservedConfigFrr(std::string_view cfg) {
  std::vector<std::pair<std::string, Json>> out;
  out.reserve(16);
  out.emplace_back(drivers::kObsCommunities, listJSON(ParseFrrCommunityNames(cfg)));
  out.emplace_back(drivers::kObsLargeCommunities, listJSON(ParseFrrLargeCommunityNames(cfg)));
  out.emplace_back(drivers::kObsASPathSets, listJSON(ParseFrrAsPathNames(cfg)));
  out.emplace_back(drivers::kObsPolicyBindings, listJSON(ParseFrrPolicyBindings(cfg)));
  out.emplace_back(drivers::kObsBGPGroups, mapJSON(ParseFrrBgpGroups(cfg)));
  out.emplace_back(drivers::kObsBGPNeighborsConfigured,
                   listJSON(ParseFrrBgpNeighborsConfigured(cfg)));
  out.emplace_back(drivers::kObsVRFs, listJSON(ParseFrrVRFs(cfg)));
  out.emplace_back(drivers::kObsStaticRoutes, Json(ParseFrrStaticRoutes(cfg)));
  out.emplace_back(drivers::kObsMPLS, Json(ParseFrrMPLS(cfg)));
  out.emplace_back(drivers::kObsIGP, Json(ParseFrrIGP(cfg)));
  out.emplace_back(drivers::kObsPrefixListEntries, mapJSON(ParseFrrPrefixEntries(cfg)));
  out.emplace_back(drivers::kObsCommunityMembers, mapJSON(ParseFrrCommunityMembers(cfg)));
  out.emplace_back(drivers::kObsASPathMembers, mapJSON(ParseFrrAsPathMembers(cfg)));
  out.emplace_back(drivers::kObsSessionKnobs, listJSON(ParseFrrSessionKnobs(cfg)));
  out.emplace_back(drivers::kObsPolicies, listJSON(ParseFrrPolicyNames(cfg)));
  out.emplace_back(drivers::kObsPrefixLists, listJSON(ParseFrrPrefixListNames(cfg)));
  return out;
}

std::tuple<std::string, std::string, int64_t> classifyFRRInterface(std::string_view name) {
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    return {drivers::kKindSubinterface, std::string(name.substr(0, dot)),
            atoiFrr(name.substr(dot + 1))};
  }
  if (name.starts_with("lo")) return {drivers::kKindLoopback, "", 0};
  if (name.starts_with("bond")) return {drivers::kKindLAG, "", 0};
  if (name.starts_with("eth") || name.starts_with("swp") || name.starts_with("en")) {
    return {drivers::kKindPhysical, "", 0};
  }
  return {drivers::kKindOther, "", 0};
}

std::optional<std::vector<drivers::DiscoveredInterface>> parseFRRInterfacesJSON(
    std::string_view out) {
  using nlohmann::json;
  const json doc = json::parse(StripVtyshPrefix(out), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto text = [](const json& o, const char* k, std::string& v) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  auto integer = [](const json& o, const char* k, std::optional<int64_t>& v) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    v = it->get<int64_t>();
    return true;
  };
  std::vector<drivers::DiscoveredInterface> list;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    const json& r = *it;
    drivers::DiscoveredInterface d{.Name = it.key()};
    std::string admin, oper, vrf;
    std::optional<int64_t> mtu;
    if (!text(r, "administrativeStatus", admin) || !text(r, "operationalStatus", oper) ||
        !integer(r, "mtu", mtu) || !text(r, "vrfName", vrf) ||
        !text(r, "description", d.Description)) {
      return std::nullopt;
    }
    d.AdminUp = base::ToLowerASCII(admin) == "up";
    d.OperUp = base::ToLowerASCII(oper) == "up";
    d.MTU = mtu.value_or(0);
    std::tie(d.Kind, d.Parent, d.VLAN) = classifyFRRInterface(d.Name);
    std::string_view v = base::TrimSpace(vrf);
    if (!v.empty() && base::ToLowerASCII(v) != "default") d.VRF = std::string(v);
    if (auto a = r.find("ipAddresses"); a != r.end() && !a->is_null()) {
      if (!a->is_array()) return std::nullopt;
      for (const auto& ip : *a) {
        if (ip.is_null()) continue;
        if (!ip.is_object()) return std::nullopt;
        std::string addr;
        std::optional<int64_t> len;
        if (!text(ip, "address", addr) || !integer(ip, "prefixlen", len)) return std::nullopt;
        if (addr.empty()) continue;
        std::string cidr = addr;
        if (addr.find('/') == std::string::npos && len) cidr = fmt::format("{}/{}", addr, *len);
        const std::string_view host = std::string_view(cidr).substr(0, cidr.find('/'));
        (host.find(':') != std::string_view::npos ? d.IPv6 : d.IPv4).push_back(std::move(cidr));
      }
    }
    list.push_back(std::move(d));
  }
  return list;
}

}  // namespace nimbrook::frr
