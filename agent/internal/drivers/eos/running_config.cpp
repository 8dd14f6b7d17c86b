// Readers of the running configuration's text: names, members, bindings, knobs, prefix-list
// entries, static routes, VRFs, IGP, MPLS and access lists.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::eos {
namespace {

// The twenty patterns, compiled once and shared by every driver (RE2 objects are safe for
// concurrent matching). Lines are matched as bytes (Latin-1), so a byte that is not UTF-8 never
// cuts a name short; a valid UTF-8 name comes out as the same bytes.
struct Patterns {
  RE2 groupDef{R"((?m)^\s*neighbor (\S+) peer[- ]group\s*$)", RE2::Latin1};
  RE2 groupMember{R"((?m)^\s*neighbor (\S+) peer[- ]group (\S+)\s*$)", RE2::Latin1};
  RE2 neighborRemoteAS{R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)",
                       RE2::Latin1};
  RE2 aclHeader{R"((?m)^\s*(ip access-list|ipv6 access-list) (\S+)\s*$)", RE2::Latin1};
  RE2 interfaceHeader{R"((?m)^\s*interface (\S+)\s*$)", RE2::Latin1};
  RE2 accessGroup{R"((?m)^\s*(ip access-group|ipv6 access-group) (\S+) (in|out)\s*$)", RE2::Latin1};
  RE2 communityPermit{
      R"((?m)^ip (?:large-)?community-list (?:standard |expanded )?(\S+) permit (.+?)\s*$)",
      RE2::Latin1};
  RE2 asPathPermit{R"((?m)^ip as-path access-list (\S+) permit (.+?)(?: any)?\s*$)", RE2::Latin1};
  RE2 communityName{R"((?m)^\s*ip community-list (?:standard |expanded )?(\S+))", RE2::Latin1};
  RE2 largeCommunityName{R"((?m)^\s*ip large-community-list (?:standard |expanded )?(\S+))",
                         RE2::Latin1};
  RE2 asPathName{R"((?m)^\s*ip as-path access-list (\S+))", RE2::Latin1};
  RE2 neighborRouteMap{R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", RE2::Latin1};
  RE2 prefixListName{R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", RE2::Latin1};
  RE2 routeMapName{R"((?m)^\s*route-map (\S+))", RE2::Latin1};
  RE2 prefixListHeader{R"(^(?:ip|ipv6) prefix-list (\S+)\s*$)", RE2::Latin1};
  RE2 prefixListEntry{R"(^\s+seq \d+ (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
                      RE2::Latin1};
  RE2 addressFamily{R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", RE2::Latin1};
  RE2 defaultOriginate{R"(^\s*neighbor (\S+) default-originate\b)", RE2::Latin1};
  RE2 staticRoute{R"((?m)^(ip|ipv6) route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", RE2::Latin1};
  RE2 vrfInstance{R"((?m)^vrf instance (\S+))", RE2::Latin1};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();  // never freed: shared for the process's life
  return *p;
}

using re2::StringPiece;

std::string_view sv(const StringPiece& s) { return std::string_view(s.data(), s.size()); }

// Calls fn(line) for every line of text (without its "\n").
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

bool isBlank(std::string_view line) { return base::TrimSpace(line).empty(); }
bool isIndented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Group 1 of every match, in text order; fn may change it and returns false to drop it.
template <class Fn>
void eachCapture(const RE2& re, std::string_view text, Fn fn) {
  StringPiece in(text.data(), text.size());
  StringPiece g1;
  while (RE2::FindAndConsume(&in, re, &g1)) fn(sv(g1));
}

NameList uniqueNamesEos(const RE2& re, std::string_view text, bool trimQuotes, bool sorted) {
  NameList out;
  std::unordered_set<std::string_view> seen;
  eachCapture(re, text, [&](std::string_view name) {
    if (trimQuotes) {
      size_t b = name.find_first_not_of("'\"");
      size_t e = name.find_last_not_of("'\"");
      name = b == std::string_view::npos ? std::string_view() : name.substr(b, e - b + 1);
    }
    if (!name.empty() && seen.insert(name).second) out.emplace_back(name);
  });
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// Appends member to list unless the list holds it; seen keys are list + NUL + member.
struct MemberSet {
  MemberMap map;
  std::unordered_set<std::string> seen;
  void add(const std::string& list, std::string member) {
    std::string key;
    key.reserve(list.size() + 1 + member.size());
    key.append(list).push_back('\0');
    key.append(member);
    auto& l = map[list];
    if (seen.insert(std::move(key)).second) l.push_back(std::move(member));
  }
};

template <class Fn>
MemberMap collectEos(const RE2& re, std::string_view text, Fn fn) {
  MemberSet ms;
  StringPiece in(text.data(), text.size());
  StringPiece g1, g2;
  while (RE2::FindAndConsume(&in, re, &g1, &g2)) {
    std::string member = fn(base::TrimSpace(sv(g2)));
    if (g1.empty() || member.empty()) continue;
    ms.add(std::string(sv(g1)), std::move(member));
  }
  return std::move(ms.map);
}

int64_t atoiEos(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > 1'000'000'000) return 0;  // far beyond any prefix length
    v = v * 10 + (c - '0');
  }
  return v;
}

bool isIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  char buf[46];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// The n-th (from 1) white-space-separated word of line, or empty.
std::string_view wordAt(std::string_view line, int n) {
  size_t pos = 0;
  for (int i = 1;; ++i) {
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string_view::npos) return {};
    size_t end = line.find_first_of(" \t\r", pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == n) return line.substr(pos, end - pos);
    pos = end;
  }
}

drivers::Json stringList(const NameList& l) { return drivers::Json(l); }

drivers::Json memberMap(const MemberMap& m) {
  drivers::Json out = drivers::Json::object();
  for (const auto& [k, v] : m) out[k] = v;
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

NameList ParseEosPolicyNames(std::string_view t) {
  return uniqueNamesEos(P().routeMapName, t, false, false);
}
NameList ParseEosPrefixListNames(std::string_view t) {
  return uniqueNamesEos(P().prefixListName, t, false, false);
}
NameList ParseEosCommunityNames(std::string_view t) {
  return uniqueNamesEos(P().communityName, t, true, false);
}
NameList ParseEosLargeCommunityNames(std::string_view t) {
  return uniqueNamesEos(P().largeCommunityName, t, true, false);
}
NameList ParseEosAsPathNames(std::string_view t) {
  return uniqueNamesEos(P().asPathName, t, true, false);
}
NameList ParseEosBgpNeighborsConfigured(std::string_view t) {
  NameList out = uniqueNamesEos(P().neighborRemoteAS, t, false, false);
  // A member that takes its remote-as from its peer group has no remote-as line of its own.
  std::unordered_set<std::string> seen(out.begin(), out.end());
  StringPiece in(t.data(), t.size());
  StringPiece member, group;
  while (RE2::FindAndConsume(&in, P().groupMember, &member, &group)) {
    std::string m(sv(member));
    if (drivers::IsIPAddress(m) && seen.insert(m).second) out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end());
  return out;
}
NameList ParseEosVRFs(std::string_view t) {
  return uniqueNamesEos(P().vrfInstance, t, false, true);
}

MemberMap ParseEosCommunityMembers(std::string_view t) {
  return collectEos(P().communityPermit, t,
                    [](std::string_view m) { return bgpcanon::Community(m); });
}

MemberMap ParseEosAsPathMembers(std::string_view t) {
  return collectEos(P().asPathPermit, t, [](std::string_view m) { return std::string(m); });
}

MemberMap ParseEosBgpGroups(std::string_view text) {
  MemberSet ms;
  eachCapture(P().groupDef, text, [&](std::string_view g) { ms.map.try_emplace(std::string(g)); });
  StringPiece in(text.data(), text.size());
  StringPiece member, group;
  while (RE2::FindAndConsume(&in, P().groupMember, &member, &group)) {
    ms.add(std::string(sv(group)), std::string(sv(member)));
  }
  for (auto& [g, members] : ms.map) std::sort(members.begin(), members.end());
  return std::move(ms.map);
}

NameList ParseEosPolicyBindings(std::string_view text) {
  NameList out;
  std::unordered_set<std::string> seen;
  StringPiece in(text.data(), text.size());
  StringPiece nbr, rm, dir;
  while (RE2::FindAndConsume(&in, P().neighborRouteMap, &nbr, &rm, &dir)) {
    std::string key =
        fmt::format("{}|{}|{}", sv(nbr), sv(dir) == "in" ? "import" : "export", sv(rm));
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

NameList ParseEosSessionKnobs(std::string_view text) {
  NameList out;
  std::unordered_set<std::string> seen;
  std::string family;
  forEachLine(text, [&](std::string_view line) {
    // Both patterns need their keyword: lines without it are passed over cheaply.
    if (line.find("address-family ") != std::string_view::npos) {
      StringPiece word;
      if (RE2::PartialMatch(StringPiece(line.data(), line.size()), P().addressFamily, &word)) {
        family = sv(word).find('6') != std::string_view::npos ? "ipv6" : "ipv4";
        return;
      }
    }
    if (family.empty() || line.find("default-originate") == std::string_view::npos) return;
    StringPiece nbr;
    if (RE2::PartialMatch(StringPiece(line.data(), line.size()), P().defaultOriginate, &nbr) &&
        !nbr.empty()) {
      std::string knob = fmt::format("{}/{}|default-originate", sv(nbr), family);
      if (seen.insert(knob).second) out.push_back(std::move(knob));
    }
  });
  return out;
}

MemberMap ParseEosPrefixEntries(std::string_view text) {
  MemberSet ms;
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    StringPiece lp(line.data(), line.size());
    if (line.starts_with("ip")) {
      StringPiece name;
      if (RE2::FullMatch(lp, P().prefixListHeader, &name)) {
        current = std::string(sv(name));
        if (!current.empty()) ms.map.try_emplace(current);
        return;
      }
    }
    if (!current.empty() && isIndented(line) && line.find("seq ") != std::string_view::npos) {
      StringPiece prefix, ge, le;
      if (RE2::FullMatch(lp, P().prefixListEntry, &prefix, &ge, &le)) {
        std::string key = prefixcanon::Key(sv(prefix), atoiEos(sv(ge)), atoiEos(sv(le)));
        if (!key.empty()) ms.add(current, std::move(key));
        return;
      }
    }
    if (!isBlank(line) && !isIndented(line)) current.clear();
  });
  return std::move(ms.map);
}

std::vector<drivers::ObservedStaticRoute> ParseEosStaticRoutes(std::string_view text) {
  std::vector<drivers::ObservedStaticRoute> out;
  std::unordered_set<std::string> seen;
  StringPiece in(text.data(), text.size());
  StringPiece fam, vrf, prefix, w4, w5;
  while (RE2::FindAndConsume(&in, P().staticRoute, &fam, &vrf, &prefix, &w4, &w5)) {
    drivers::ObservedStaticRoute r;
    r.Prefix = drivers::CanonicalPrefix(sv(prefix));
    if (r.Prefix.empty()) continue;
    r.VRF = std::string(sv(vrf));
    if (equalFoldASCII(sv(w4), "Null0")) {
      r.Type = "discard";
    } else if (isIP(sv(w4))) {
      r.Type = "address";
      r.NextHop = std::string(sv(w4));
    } else if (isIP(sv(w5))) {
      r.Type = "address";
      r.NextHop = std::string(sv(w5));
    } else {
      r.Type = "interface";
      r.NextHop = std::string(sv(w4));
    }
    std::string key = r.VRF + '\0' + r.Prefix + '\0' + r.Type + '\0' + r.NextHop;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(r));
  }
  drivers::SortObservedStaticRoutes(out);
  return out;
}

std::vector<drivers::ObservedIGP> ParseEosIGP(std::string_view text) {
  std::vector<drivers::ObservedIGP> instances;
  std::map<std::string, std::vector<std::string>> byProtocol;  // "ospf", "ospfv3"
  std::map<std::string, std::vector<std::string>> byISIS;      // IS-IS instance name
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("interface ")) {
      current = std::string(base::TrimSpace(line.substr(10)));
      return;
    }
    std::string_view trimmed = base::TrimSpace(line);
    if (!isIndented(line) && !trimmed.empty() && trimmed != "!") current.clear();
    for (std::string_view proto : {"ospfv3", "ospf", "isis"}) {
      if (line.starts_with("router ") && line.substr(7).starts_with(proto)) {
        instances.push_back({std::string(proto), std::string(wordAt(line, 3)), std::nullopt});
        return;
      }
    }
    if (!isIndented(line) || current.empty()) return;
    if (trimmed.starts_with("ip ospf ")) {
      byProtocol["ospf"].push_back(current);
    } else if (trimmed.starts_with("ospfv3 ")) {
      byProtocol["ospfv3"].push_back(current);
    } else if (trimmed.starts_with("isis enable")) {
      byISIS[std::string(wordAt(trimmed, 3))].push_back(current);
    }
  });
  for (auto& inst : instances) {
    const auto& from = inst.Protocol == "isis" ? byISIS[inst.Instance] : byProtocol[inst.Protocol];
    inst.Interfaces = from;
  }
  return drivers::NormalizeObservedIGPs(instances);
}

drivers::ObservedMPLS ParseEosMPLS(std::string_view text) {
  std::vector<std::string> protocols, interfaces;
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    std::string_view trimmed = base::TrimSpace(line);
    if (line.starts_with("interface ")) {
      current = std::string(base::TrimSpace(line.substr(10)));
    } else if (!isIndented(line) && !trimmed.empty() && trimmed != "!") {
      current.clear();
    }
    if (line == "mpls ip") {
      protocols.push_back("mpls");
    } else if (line.starts_with("mpls ldp")) {
      protocols.push_back("ldp");
    } else if (line.starts_with("mpls rsvp")) {
      protocols.push_back("rsvp");
    } else if (trimmed.starts_with("segment-routing mpls")) {
      protocols.push_back("segment-routing");
    } else if (isIndented(line) && trimmed == "mpls ip" && !current.empty()) {
      interfaces.push_back(current);
    }
  });
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  return drivers::ObservedMPLS{std::move(p), std::move(i)};
}

ObservedFirewall ParseEosFirewall(std::string_view text) {
  ObservedFirewall fw;
  std::unordered_set<std::string> seen;
  StringPiece in(text.data(), text.size());
  StringPiece kind, name;
  while (RE2::FindAndConsume(&in, P().aclHeader, &kind, &name)) {
    std::string family = sv(kind).starts_with("ipv6") ? "ipv6" : "ipv4";
    if (seen.insert(family + '\0' + std::string(sv(name))).second) {
      fw.Policies.push_back({std::string(sv(name)), family});
    }
  }
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    StringPiece lp(line.data(), line.size());
    if (line.find("interface ") != std::string_view::npos) {
      StringPiece ifName;
      if (RE2::PartialMatch(lp, P().interfaceHeader, &ifName)) {
        current = std::string(sv(ifName));
        return;
      }
    }
    if (!isBlank(line) && !isIndented(line)) current.clear();
    if (current.empty() || line.find("access-group ") == std::string_view::npos) return;
    StringPiece unused, acl, dir;
    if (RE2::PartialMatch(lp, P().accessGroup, &unused, &acl, &dir)) {
      fw.Bindings.push_back({current, sv(dir) == "out" ? "out" : "in", std::string(sv(acl))});
    }
  });
  return fw;
}

void fillFromRunningConfig(std::string_view text, drivers::DeviceState& st) {
  st.PolicyNames = ParseEosPolicyNames(text);
  st.PrefixLists = ParseEosPrefixListNames(text);
  auto& o = st.ObservedConfig;
  o[drivers::kObsFirewall] = drivers::Json(ParseEosFirewall(text));
  o[drivers::kObsCommunities] = stringList(ParseEosCommunityNames(text));
  o[drivers::kObsLargeCommunities] = stringList(ParseEosLargeCommunityNames(text));
  o[drivers::kObsASPathSets] = stringList(ParseEosAsPathNames(text));
  o[drivers::kObsPolicyBindings] = stringList(ParseEosPolicyBindings(text));
  o[drivers::kObsBGPGroups] = memberMap(ParseEosBgpGroups(text));
  o[drivers::kObsBGPNeighborsConfigured] = stringList(ParseEosBgpNeighborsConfigured(text));
  o[drivers::kObsVRFs] = stringList(ParseEosVRFs(text));
  o[drivers::kObsStaticRoutes] = drivers::Json(ParseEosStaticRoutes(text));
  o[drivers::kObsMPLS] = drivers::Json(ParseEosMPLS(text));
  o[drivers::kObsIGP] = drivers::Json(ParseEosIGP(text));
  o[drivers::kObsPrefixListEntries] = memberMap(ParseEosPrefixEntries(text));
  o[drivers::kObsCommunityMembers] = memberMap(ParseEosCommunityMembers(text));
  o[drivers::kObsASPathMembers] = memberMap(ParseEosAsPathMembers(text));
  o[drivers::kObsSessionKnobs] = stringList(ParseEosSessionKnobs(text));
  o[drivers::kObsPolicies] = stringList(*st.PolicyNames);
  o[drivers::kObsPrefixLists] = stringList(*st.PrefixLists);
}

}  // namespace nimbrook::eos
