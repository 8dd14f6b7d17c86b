// Readers of the set-format configuration: each pattern is applied to the whole text and every
// match is used, in text order.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <tuple>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::junos {

namespace {

// Router text is matched as bytes, so a byte that is not UTF-8 never hides a line.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 groupNeighbor{R"re((?m)^set protocols bgp group (\S+) neighbor (\S+))re", byteOptions()};
  RE2 group{R"re((?m)^set protocols bgp group (\S+))re", byteOptions()};
  RE2 filter{R"re((?m)^set firewall family (inet6?) filter (\S+)\b)re", byteOptions()};
  RE2 unitFilter{
      R"re((?m)^set interfaces (\S+) unit (\S+) family (inet6?) filter (input|output) (\S+)\s*$)re",
      byteOptions()};
  RE2 unitFilterList{
      R"re((?m)^set interfaces (\S+) unit (\S+) family (inet6?) filter (input|output)-list \[([^\]]*)\])re",
      byteOptions()};
  RE2 igp{
      R"re((?m)^set (?:routing-instances (\S+) )?protocols (ospf3|ospf|isis)(?: area \S+)?( interface (\S+))?)re",
      byteOptions()};
  RE2 communityMember{R"re((?m)^set policy-options community (\S+) members (\S+))re",
                      byteOptions()};
  RE2 asPathMember{R"re((?m)^set policy-options as-path-group (\S+) as-path \S+ "(.+?)"\s*$)re",
                   byteOptions()};
  RE2 mplsInterface{R"re((?m)^set protocols (mpls|ldp|rsvp) interface (\S+))re", byteOptions()};
  RE2 mplsProtocol{R"re((?m)^set protocols (mpls|ldp|rsvp|source-packet-routing) )re",
                   byteOptions()};
  RE2 unitMPLS{R"re((?m)^set interfaces (\S+) unit (\S+) family mpls)re", byteOptions()};
  RE2 community{R"re((?m)^set policy-options community (\S+))re", byteOptions()};
  RE2 asPathGroup{R"re((?m)^set policy-options as-path-group (\S+))re", byteOptions()};
  RE2 neighborPolicy{
      R"re((?m)^set protocols bgp group (\S+) neighbor (\S+) (?:family \S+ (?:unicast|multicast) )?(import|export) (\S+))re",
      byteOptions()};
  RE2 groupPolicy{
      R"re((?m)^set protocols bgp group (\S+) (?:family \S+ (?:unicast|multicast) )?(import|export) (\S+))re",
      byteOptions()};
  RE2 staticRoute{
      R"re((?m)^set (?:routing-instances (\S+) )?routing-options (?:rib \S+ )?static route (\S+) (next-hop|qualified-next-hop|discard|reject)(?: (\S+))?)re",
      byteOptions()};
  RE2 vrf{R"re((?m)^set routing-instances (\S+) instance-type vrf)re", byteOptions()};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr int kMaxGroups = 6;
using Captures = std::array<std::string_view, kMaxGroups>;

// Calls fn with capture 1..n of every match (index 0 is the whole match), in text order.
void forEachMatch(const RE2& re, std::string_view text,
                  const std::function<void(const Captures&)>& fn) {
  const int n = std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups);
  std::array<re2::StringPiece, kMaxGroups> pieces{};
  Captures caps{};
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) {
    for (int i = 0; i < n; ++i) caps[i] = std::string_view(pieces[i].data(), pieces[i].size());
    fn(caps);
    size_t end = static_cast<size_t>(pieces[0].data() - text.data()) + pieces[0].size();
    pos = pieces[0].empty() ? end + 1 : end;
    pieces = {};
    caps = {};
  }
}

std::string str(std::string_view s) { return std::string(s); }

void sortUnique(Strings& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Appends value unless already seen; the set remembers first appearances.
void addOnce(Strings& out, std::set<std::string, std::less<>>& seen, std::string_view value) {
  if (seen.find(value) != seen.end()) return;
  seen.emplace(value);
  out.emplace_back(value);
}

bool isIPAddress(std::string_view s) {
  auto p = prefixcanon::ParseIPPrefix(std::string(s) +
                                      (s.find(':') == std::string_view::npos ? "/32" : "/128"));
  return p.has_value() && s.find('/') == std::string_view::npos;
}

StringListMap collectJunos(const RE2& re, std::string_view text,
                           const std::function<std::string(std::string_view)>& canon) {
  StringListMap out;
  if (base::TrimSpace(text).empty()) return out;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> seen;
  forEachMatch(re, text, [&](const Captures& c) {
    std::string member = canon(base::TrimSpace(c[2]));
    if (member.empty() || c[1].empty()) return;
    std::string name = str(c[1]);
    auto& list = out[name];
    auto& s = seen[name];
    if (s.insert(member).second) list.push_back(std::move(member));
  });
  return out;
}

Strings uniqueObjectNamesJunos(const RE2& re, std::string_view text) {
  Strings out;
  if (base::TrimSpace(text).empty()) return out;
  std::set<std::string, std::less<>> seen;
  forEachMatch(re, text, [&](const Captures& c) {
    std::string_view name = c[1];
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    if (!name.empty()) addOnce(out, seen, name);
  });
  return out;
}

}  // namespace

void to_json(drivers::Json& j, const ObservedFilter& v) {
  j = drivers::Json{{"name", v.Name}, {"family", v.Family}};
}
void to_json(drivers::Json& j, const ObservedBinding& v) {
  j = drivers::Json{{"interface", v.Interface}, {"direction", v.Direction}, {"policy", v.Policy}};
}
void to_json(drivers::Json& j, const ObservedFirewall& v) {
  j = drivers::Json::object();
  j["policies"] = drivers::Json::array();
  for (const auto& f : v.Policies) j["policies"].push_back(f);
  j["bindings"] = drivers::Json::array();
  for (const auto& b : v.Bindings) j["bindings"].push_back(b);
}

StringListMap ParseJunosBgpGroups(std::string_view text) {
  StringListMap out;
  if (base::TrimSpace(text).empty()) return out;
  forEachMatch(patterns().group, text, [&](const Captures& c) { out.try_emplace(str(c[1])); });
  std::set<std::pair<std::string, std::string>> seen;
  forEachMatch(patterns().groupNeighbor, text, [&](const Captures& c) {
    if (seen.emplace(str(c[1]), str(c[2])).second) out[str(c[1])].push_back(str(c[2]));
  });
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

Strings ParseJunosBgpNeighborsConfigured(std::string_view text) {
  Strings out;
  forEachMatch(patterns().groupNeighbor, text,
               [&](const Captures& c) { out.push_back(str(c[2])); });
  sortUnique(out);
  return out;
}

ObservedFirewall ParseJunosFirewall(std::string_view text) {
  ObservedFirewall fw;
  std::set<std::string, std::less<>> seen;
  forEachMatch(patterns().filter, text, [&](const Captures& c) {
    std::string family = c[1] == "inet6" ? "ipv6" : "ipv4";
    std::string key = family + "/" + str(c[2]);
    if (!seen.insert(key).second) return;
    fw.Policies.push_back({str(c[2]), family});
  });
  auto direction = [](std::string_view d) { return d == "output" ? "out" : "in"; };
  forEachMatch(patterns().unitFilter, text, [&](const Captures& c) {
    fw.Bindings.push_back({str(c[1]) + "." + str(c[2]), direction(c[4]), str(c[5])});
  });
  forEachMatch(patterns().unitFilterList, text, [&](const Captures& c) {
    std::string iface = str(c[1]) + "." + str(c[2]);
    std::string_view names = c[5];
    size_t i = 0;
    while (i < names.size()) {
      while (i < names.size() && std::isspace(static_cast<unsigned char>(names[i]))) ++i;
      size_t start = i;
      while (i < names.size() && !std::isspace(static_cast<unsigned char>(names[i]))) ++i;
      if (i > start)
        fw.Bindings.push_back({iface, direction(c[4]), str(names.substr(start, i - start))});
    }
  });
  return fw;
}

std::vector<drivers::ObservedIGP> ParseJunosIGP(std::string_view text) {
  std::vector<drivers::ObservedIGP> igps;
  forEachMatch(patterns().igp, text, [&](const Captures& c) {
    drivers::ObservedIGP g;
    g.Protocol = c[2] == "ospf3" ? "ospfv3" : str(c[2]);
    g.Instance = str(c[1]);
    if (!c[4].empty() && c[4] != "all") g.Interfaces = Strings{str(c[4])};
    igps.push_back(std::move(g));
  });
  return drivers::NormalizeObservedIGPs(igps);
}

drivers::ObservedMPLS ParseJunosMPLS(std::string_view text) {
  Strings protocols, interfaces;
  forEachMatch(patterns().mplsProtocol, text, [&](const Captures& c) {
    protocols.push_back(c[1] == "source-packet-routing" ? "segment-routing" : str(c[1]));
  });
  forEachMatch(patterns().mplsInterface, text, [&](const Captures& c) {
    if (c[2] != "all") interfaces.push_back(str(c[2]));
  });
  forEachMatch(patterns().unitMPLS, text,
               [&](const Captures& c) { interfaces.push_back(str(c[1]) + "." + str(c[2])); });
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  return drivers::ObservedMPLS{std::move(p), std::move(i)};
}

StringListMap ParseJunosCommunityMembers(std::string_view text) {
  return collectJunos(patterns().communityMember, text,
                      [](std::string_view s) { return bgpcanon::Community(s); });
}

StringListMap ParseJunosAsPathMembers(std::string_view text) {
  return collectJunos(patterns().asPathMember, text,
                      [](std::string_view s) { return std::string(s); });
}

Strings ParseJunosCommunityNames(std::string_view text) {
  return uniqueObjectNamesJunos(patterns().community, text);
}

Strings ParseJunosAsPathNames(std::string_view text) {
  return uniqueObjectNamesJunos(patterns().asPathGroup, text);
}

Strings ParseJunosPolicyBindings(std::string_view text) {
  Strings out;
  if (base::TrimSpace(text).empty()) return out;
  std::set<std::tuple<std::string, std::string, std::string>> neighborLevel;
  std::set<std::string, std::less<>> seen;
  forEachMatch(patterns().neighborPolicy, text, [&](const Captures& c) {
    neighborLevel.emplace(str(c[1]), str(c[3]), str(c[4]));
    addOnce(out, seen, str(c[2]) + "|" + str(c[3]) + "|" + str(c[4]));
  });
  forEachMatch(patterns().groupPolicy, text, [&](const Captures& c) {
    if (neighborLevel.count({str(c[1]), str(c[2]), str(c[3])}) != 0) return;
    addOnce(out, seen, "group:" + str(c[1]) + "|" + str(c[2]) + "|" + str(c[3]));
  });
  return out;
}

std::vector<drivers::ObservedStaticRoute> ParseJunosStaticRoutes(std::string_view text) {
  std::vector<drivers::ObservedStaticRoute> out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  forEachMatch(patterns().staticRoute, text, [&](const Captures& c) {
    drivers::ObservedStaticRoute r;
    r.Prefix = drivers::CanonicalPrefix(c[2]);
    if (r.Prefix.empty()) return;
    r.VRF = str(c[1]);
    if (c[3] == "reject" || c[3] == "discard") {
      r.Type = str(c[3]);
    } else {
      if (c[4].empty()) return;
      r.NextHop = str(c[4]);
      r.Type = isIPAddress(c[4]) ? "address" : "interface";
    }
    if (!seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) return;
    out.push_back(std::move(r));
  });
  drivers::SortObservedStaticRoutes(out);
  return out;
}

Strings ParseJunosVRFs(std::string_view text) {
  Strings out;
  forEachMatch(patterns().vrf, text, [&](const Captures& c) { out.push_back(str(c[1])); });
  sortUnique(out);
  return out;
}

}  // namespace nimbrook::junos
