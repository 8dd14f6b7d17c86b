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
#include "internal/drivers/junos/xml_scan.h"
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

// A pattern and, for one whose matches never reach past the end of the line they start on,
// the literal its lines begin with. Such a pattern is matched line by line, only on the lines
// that begin with the literal: the same matches as over the whole text, without running the
// pattern over every other line. The filter-list pattern can span lines ("[^\]]*") and runs
// over the whole text.
struct Pattern {
  Pattern(const char* re, std::string_view prefix) : re(re, byteOptions()), linePrefix(prefix) {}
  RE2 re;
  std::string_view linePrefix;
};

struct Patterns {
  Pattern groupNeighbor{R"re((?m)^set protocols bgp group (\S+) neighbor (\S+))re",
                        "set protocols bgp group "};
  Pattern group{R"re((?m)^set protocols bgp group (\S+))re", "set protocols bgp group "};
  Pattern filter{R"re((?m)^set firewall family (inet6?) filter (\S+)\b)re",
                 "set firewall family inet"};
  Pattern unitFilter{
      R"re((?m)^set interfaces (\S+) unit (\S+) family (inet6?) filter (input|output) (\S+)\s*$)re",
      "set interfaces "};
  Pattern unitFilterList{
      R"re((?m)^set interfaces (\S+) unit (\S+) family (inet6?) filter (input|output)-list \[([^\]]*)\])re",
      ""};
  Pattern igp{
      R"re((?m)^set (?:routing-instances (\S+) )?protocols (ospf3|ospf|isis)(?: area \S+)?( interface (\S+))?)re",
      ""};
  Pattern communityMember{R"re((?m)^set policy-options community (\S+) members (\S+))re",
                          "set policy-options community "};
  Pattern asPathMember{R"re((?m)^set policy-options as-path-group (\S+) as-path \S+ "(.+?)"\s*$)re",
                       "set policy-options as-path-group "};
  Pattern mplsInterface{R"re((?m)^set protocols (mpls|ldp|rsvp) interface (\S+))re",
                        "set protocols "};
  Pattern mplsProtocol{R"re((?m)^set protocols (mpls|ldp|rsvp|source-packet-routing) )re",
                       "set protocols "};
  Pattern unitMPLS{R"re((?m)^set interfaces (\S+) unit (\S+) family mpls)re", "set interfaces "};
  Pattern community{R"re((?m)^set policy-options community (\S+))re",
                    "set policy-options community "};
  Pattern asPathGroup{R"re((?m)^set policy-options as-path-group (\S+))re",
                      "set policy-options as-path-group "};
  Pattern neighborPolicy{
      R"re((?m)^set protocols bgp group (\S+) neighbor (\S+) (?:family \S+ (?:unicast|multicast) )?(import|export) (\S+))re",
      "set protocols bgp group "};
  Pattern groupPolicy{
      R"re((?m)^set protocols bgp group (\S+) (?:family \S+ (?:unicast|multicast) )?(import|export) (\S+))re",
      "set protocols bgp group "};
  Pattern staticRoute{
      R"re((?m)^set (?:routing-instances (\S+) )?routing-options (?:rib \S+ )?static route (\S+) (next-hop|qualified-next-hop|discard|reject)(?: (\S+))?)re",
      ""};
  Pattern vrf{R"re((?m)^set routing-instances (\S+) instance-type vrf)re",
              "set routing-instances "};

  std::vector<const Pattern*> all() const {
    return {&groupNeighbor,
            &group,
            &filter,
            &unitFilter,
            &unitFilterList,
            &igp,
            &communityMember,
            &asPathMember,
            &mplsInterface,
            &mplsProtocol,
            &unitMPLS,
            &community,
            &asPathGroup,
            &neighborPolicy,
            &groupPolicy,
            &staticRoute,
            &vrf};
  }
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr int kMaxGroups = 6;
using Captures = std::array<std::string_view, kMaxGroups>;

// Calls fn with capture 1..n of every match of re over text (index 0 is the whole match), in
// text order.
void forEachWholeTextMatch(const RE2& re, std::string_view text,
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

// The same matches for a line-local pattern: each line that begins with its literal, matched on
// its own from its start.
void forEachLineMatch(const Pattern& p, std::string_view text,
                      const std::function<void(const Captures&)>& fn) {
  const int n = std::min(p.re.NumberOfCapturingGroups() + 1, kMaxGroups);
  std::array<re2::StringPiece, kMaxGroups> pieces{};
  Captures caps{};
  std::string needle = "\n";
  needle.append(p.linePrefix);
  size_t start = text.substr(0, p.linePrefix.size()) == p.linePrefix ? 0 : std::string_view::npos;
  if (start == std::string_view::npos) {
    size_t nl = xmlscan::find(text, needle);
    start = nl == std::string_view::npos ? nl : nl + 1;
  }
  while (start != std::string_view::npos) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const re2::StringPiece line(text.data() + start, end - start);
    if (p.re.Match(line, 0, line.size(), RE2::ANCHOR_START, pieces.data(), n)) {
      for (int i = 0; i < n; ++i) caps[i] = std::string_view(pieces[i].data(), pieces[i].size());
      fn(caps);
      pieces = {};
      caps = {};
    }
    size_t nl = end == text.size() ? std::string_view::npos : xmlscan::find(text, needle, end);
    start = nl == std::string_view::npos ? nl : nl + 1;
  }
}

void forEachMatch(const Pattern& p, std::string_view text,
                  const std::function<void(const Captures&)>& fn) {
  if (p.linePrefix.empty()) {
    forEachWholeTextMatch(p.re, text, fn);
  } else {
    forEachLineMatch(p, text, fn);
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

StringListMap collectJunos(const Pattern& re, std::string_view text,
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

Strings uniqueObjectNamesJunos(const Pattern& re, std::string_view text) {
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

bool lineWiseMatchesAgree(std::string_view text) {
  for (const Pattern* p : patterns().all()) {
    if (p->linePrefix.empty()) continue;
    std::vector<Captures> lineWise, whole;
    forEachLineMatch(*p, text, [&](const Captures& c) { lineWise.push_back(c); });
    forEachWholeTextMatch(p->re, text, [&](const Captures& c) { whole.push_back(c); });
    if (lineWise.size() != whole.size()) return false;
    for (size_t i = 0; i < whole.size(); ++i) {
      for (int k = 1; k < kMaxGroups; ++k) {
        if (lineWise[i][k] != whole[i][k] || lineWise[i][k].data() != whole[i][k].data()) {
          return false;
        }
      }
    }
  }
  return true;
}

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
      r.Type = drivers::IsIPAddress(c[4]) ? "address" : "interface";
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
