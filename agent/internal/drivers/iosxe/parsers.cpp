/*
 * Turns IOS XE configuration text and show-command output into the agent's observed records: route
 * maps, prefix lists, community and AS-path lists, BGP groups, neighbours and knobs, VRFs, ACLs
 * and their bindings, IGP and MPLS use, static routes, interfaces, BGP neighbour state and
 * advertised routes. One lazily built, read-only set of RE2 patterns drives most parsers, through
 * forEach, first and forEachSection, which scan the whole text. Other parsers walk it with
 * forEachLine and carry context such as the current interface, address family or table header.
 * Each parser takes the raw text alone; ObservedConfigFromText runs the configuration parsers over
 * the same text and files their results under the driver's keys.
 */
#include "internal/drivers/iosxe/parsers.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "internal/base/numeric.h"
#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::iosxe {

// Conversion hooks for the Json type: ObservedConfigFromText assigns an ObservedFirewall to a
// Json, and its policies and bindings arrays are built from the per-item forms here.
void to_json(Json& j, const ObservedFilter& v) { j = Json{{"name", v.Name}, {"family", v.Family}}; }
void to_json(Json& j, const ObservedBinding& v) {
  j = Json{{"interface", v.Interface}, {"direction", v.Direction}, {"policy", v.Policy}};
}
void to_json(Json& j, const ObservedFirewall& v) {
  j = Json{{"policies", v.Policies}, {"bindings", v.Bindings}};
}

namespace {

// The package's patterns, compiled once and only read afterwards. Lines are matched as bytes
// (Latin-1), so a byte that is not UTF-8 never cuts a name short.
struct Patterns {
  RE2 peerGroupDef{R"((?m)^\s*neighbor (\S+) peer-group\s*$)", RE2::Latin1};
  RE2 peerGroupMember{R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)", RE2::Latin1};
  // Only names that begin with a digit, or hex digits and a colon, are taken, so a peer group's
  // own "neighbor GROUP remote-as" line is left out.
  RE2 configuredNeighbor{R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)",
                         RE2::Latin1};
  RE2 communityListElement{R"((?s)<community-list[^>]*>.*?</community-list>)", RE2::Latin1};
  RE2 emptyIPElement{R"((?s)<ip>\s*</ip>)", RE2::Latin1};
  // Group 1 is the keyword, which later chooses the family; group 2 is the list name.
  RE2 aclDef{R"((?m)^\s*(ip access-list extended|ipv6 access-list) (\S+)\s*$)", RE2::Latin1};
  RE2 interfaceLine{R"((?m)^\s*interface (\S+)\s*$)", RE2::Latin1};
  RE2 aclBinding{R"((?m)^\s*(ip access-group|ipv6 traffic-filter) (\S+) (in|out)\s*$)",
                 RE2::Latin1};
  // Standard, expanded and large lists share one pattern; the lazy member group together with
  // "\s*$" drops trailing blanks. Group 1 is the list name, group 2 the member text.
  RE2 communityMember{
      R"((?m)^ip (?:large-)?community-list (?:standard |expanded )?(\S+) permit (.+?)\s*$)",
      RE2::Latin1};
  RE2 asPathMember{R"((?m)^ip as-path access-list (\S+) permit (.+?)\s*$)", RE2::Latin1};
  RE2 communityName{R"((?m)^\s*ip community-list (?:standard |expanded )?(\S+))", RE2::Latin1};
  RE2 asPathName{R"((?m)^\s*ip as-path access-list (\S+))", RE2::Latin1};
  // A VRF neighbour's header names its VRF between the address and the AS; the AS may be
  // printed in asdot ("1.10").
  RE2 neighborHeader{R"(BGP neighbor is (\S+?),\s+(?:vrf (\S+?),\s+)?remote AS (\d+(?:\.\d+)?))",
                     RE2::Latin1};
  RE2 description{R"((?m)^\s*Description:\s*(.+?)\s*$)", RE2::Latin1};
  RE2 routerID{R"(BGP version 4, remote router ID (\S+))", RE2::Latin1};
  RE2 stateUp{R"(BGP state = (\S+?),\s+up for (\S+))", RE2::Latin1};
  RE2 stateOnly{R"(BGP state = (\S+?)(?:\s|$))", RE2::Latin1};
  RE2 holdTime{R"(hold time is (\d+),\s+keepalive interval is (\d+) seconds)", RE2::Latin1};
  RE2 addressFamily{R"((?m)^\s*For address family:\s*(.+?)\s*$)", RE2::Latin1};
  RE2 prefixesCurrent{R"((?m)^\s*Prefixes Current:\s+(\d+)\s+(\d+))", RE2::Latin1};
  // Groups are peer, map and direction, in that order; callers reorder them when building a key.
  RE2 routeMapBinding{R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", RE2::Latin1};
  RE2 prefixListName{R"((?m)^\s*ip(?:v6)? prefix-list (\S+))", RE2::Latin1};
  RE2 routeMapName{R"((?m)^\s*route-map (\S+))", RE2::Latin1};
  RE2 prefixListEntry{
      R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
      RE2::Latin1};
  // No (?m): it is matched against one line at a time. A " unicast" suffix is dropped, so
  // "address-family ipv6 unicast" yields "ipv6".
  RE2 afLine{R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", RE2::Latin1};
  RE2 defaultOriginate{R"(^\s*neighbor (\S+) default-originate\b)", RE2::Latin1};
  // Groups: optional VRF, network, mask, the first hop word and an optional second word, which may
  // be a gateway following an interface.
  RE2 staticV4{
      R"((?m)^ip route (?:vrf (\S+) )?(\d+\.\d+\.\d+\.\d+) (\d+\.\d+\.\d+\.\d+) (\S+)(?: (\S+))?)",
      RE2::Latin1};
  RE2 staticV6{R"((?m)^ipv6 route (?:vrf (\S+) )?(\S+) (\S+)(?: (\S+))?)", RE2::Latin1};
  RE2 vrfDef{R"((?m)^vrf definition (\S+))", RE2::Latin1};
};

// A function-local static is initialised once even when several threads call this at the same
// moment; the first call pays for compiling every pattern.
const Patterns& P() {
  static const Patterns* p = new Patterns();  // never freed: read by every thread until exit
  return *p;
}

// Groups holds the whole match at index 0 plus up to six captures; groups past the sixth are never
// returned. The widest pattern here has five.
constexpr int kMaxGroups = 6;
using Groups = std::array<std::string_view, kMaxGroups + 1>;

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Every non-overlapping match from the start of text, leftmost first. Begin-of-line and word
// boundaries see the text before the search position, as a scan of the whole text does.
template <class F>
void forEach(const RE2& re, std::string_view text, F&& f) {
  const int n = std::min(re.NumberOfCapturingGroups(), kMaxGroups);
  std::array<re2::StringPiece, kMaxGroups + 1> sub;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  // "<=" lets a pattern that can match empty be tried once at the very end of the text.
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, sub.data(), n + 1)) break;
    Groups g;
    for (int i = 0; i <= n; ++i) g[static_cast<size_t>(i)] = sv(sub[static_cast<size_t>(i)]);
    f(g);
    size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    // After an empty match the search moves one byte on; otherwise it would find the same empty
    // match forever.
    pos = sub[0].empty() ? end + 1 : end;
  }
}

// The first match, or nothing.
bool first(const RE2& re, std::string_view text, Groups& g) {
  const int n = std::min(re.NumberOfCapturingGroups(), kMaxGroups);
  std::array<re2::StringPiece, kMaxGroups + 1> sub;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                sub.data(), n + 1)) {
    return false;
  }
  // Reset so that slots past this pattern's groups read as empty rather than keeping an earlier
  // match.
  g = Groups{};
  for (int i = 0; i <= n; ++i) g[static_cast<size_t>(i)] = sv(sub[static_cast<size_t>(i)]);
  return true;
}

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits on ASCII whitespace; runs of blanks never produce empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls f for each piece between "\n" characters (a final piece after the last "\n" too).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isBlank(std::string_view s) { return trim(s).empty(); }
// Only a leading space or tab counts, which is how block bodies are told apart from top-level
// lines.
bool indented(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }

// A list that keeps the first occurrence of each text.
class UniqueList {
 public:
  void add(std::string_view s) {
    if (seen_.insert(std::string(s)).second) list_.emplace_back(s);
  }
  // Moves the list out, so take is meant to be called once.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

std::vector<std::string> uniqueNamesIosXe(const RE2& re, std::string_view text) {
  UniqueList out;
  forEach(re, text, [&](const Groups& g) {
    if (!g[1].empty()) out.add(g[1]);
  });
  return out.take();
}

// Strips every leading and trailing quote of either kind: "\"C1\"" becomes C1.
std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> uniqueObjectNamesIosXe(const RE2& re, std::string_view text) {
  UniqueList out;
  forEach(re, text, [&](const Groups& g) {
    auto name = stripQuotes(g[1]);
    if (!name.empty()) out.add(name);
  });
  return out.take();
}

// Members go through canon before use; an empty name or empty canonical member is dropped, and
// each list keeps its members in first-seen order without repeats. Two identical "ip
// community-list standard C permit 65000:1" lines give C one member.
template <class Canon>
StringMap collectIosXe(const RE2& re, std::string_view text, Canon canon) {
  StringMap out;
  std::map<std::string, std::unordered_set<std::string>> seen;
  forEach(re, text, [&](const Groups& g) {
    std::string member = canon(trim(g[2]));
    if (g[1].empty() || member.empty()) return;
    std::string name(g[1]);
    if (seen[name].insert(member).second) out[name].push_back(std::move(member));
  });
  return out;
}

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Eighteen digits stay below the int64 limit, so the loop cannot overflow. Empty text, a longer
// string or any non-digit yields 0, which callers cannot tell apart from a written 0.
int64_t atoiIosXe(std::string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Any '6' in the word means IPv6: "ipv6" gives ipv6, "ipv4" and "vpnv4" give ipv4.
std::string familyIosXe(std::string_view word) {
  return word.find('6') != std::string_view::npos ? "ipv6" : "ipv4";
}

std::string bindingKeyIosXe(std::string_view peer, std::string_view dir, std::string_view map) {
  return fmt::format("{}|{}|{}", peer, dir == "in" ? "import" : "export", map);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only; false on anything else or overflow.
bool parseInt(std::string_view s, int64_t& out) {
  if (!isDecimal(s) || s.size() > 18) return false;
  out = atoiIosXe(s);
  return true;
}

// The interface walk of the IGP and MPLS readers: true when the line was an interface line.
bool trackInterface(std::string_view line, std::string& current) {
  if (startsWith(line, "interface ")) {
    // "interface " is ten bytes, so the rest of the line is the interface name.
    current = std::string(trim(line.substr(10)));
    return true;
  }
  // Blank lines and "!" keep the block open; any other top-level line closes it.
  if (!indented(line) && !isBlank(line) && trim(line) != "!") current.clear();
  return false;
}

}  // namespace

// Builds the patterns ahead of the first parse, so that cost is not paid inside one.
void InitPatterns() { (void)P(); }

// ---- names and members ----

std::vector<std::string> ParseIosXePolicyNames(std::string_view text) {
  return uniqueNamesIosXe(P().routeMapName, text);
}

std::vector<std::string> ParseIosXePrefixListNames(std::string_view text) {
  return uniqueNamesIosXe(P().prefixListName, text);
}

std::vector<std::string> ParseIosXeCommunityNames(std::string_view text) {
  return uniqueObjectNamesIosXe(P().communityName, text);
}

std::vector<std::string> ParseIosXeAsPathNames(std::string_view text) {
  return uniqueObjectNamesIosXe(P().asPathName, text);
}

StringMap ParseIosXeCommunityMembers(std::string_view text) {
  return collectIosXe(P().communityMember, text,
                      [](std::string_view s) { return bgpcanon::Community(s); });
}

StringMap ParseIosXeAsPathMembers(std::string_view text) {
  return collectIosXe(P().asPathMember, text, [](std::string_view s) { return std::string(s); });
}

std::vector<std::string> ParseIosXePolicyBindings(std::string_view text) {
  UniqueList out;
  forEach(P().routeMapBinding, text,
          [&](const Groups& g) { out.add(bindingKeyIosXe(g[1], g[3], g[2])); });
  return out.take();
}

StringMap ParseIosXePrefixEntries(std::string_view text) {
  StringMap out;
  std::map<std::string, std::unordered_set<std::string>> seen;
  forEach(P().prefixListEntry, text, [&](const Groups& g) {
    // A missing ge or le reads as 0 through atoiIosXe. An entry whose key comes back empty is
    // skipped, so its list is created only by a valid entry.
    std::string key = prefixcanon::Key(g[2], atoiIosXe(g[3]), atoiIosXe(g[4]));
    if (key.empty() || g[1].empty()) return;
    std::string name(g[1]);
    auto& list = out[name];
    if (seen[name].insert(key).second) list.push_back(std::move(key));
  });
  return out;
}

std::vector<std::string> ParseIosXeSessionKnobs(std::string_view text) {
  const auto& p = P();
  UniqueList out;
  std::string family;
  forEachLine(text, [&](std::string_view line) {
    const re2::StringPiece lp(line.data(), line.size());
    re2::StringPiece c1, c2;
    // The plain find is a cheap filter, so the pattern runs only on lines that can match.
    if (line.find("address-family ") != std::string_view::npos &&
        RE2::PartialMatch(lp, p.afLine, &c1)) {
      family = familyIosXe(sv(c1));
      return;
    }
    if (!family.empty() && line.find(" default-originate") != std::string_view::npos &&
        RE2::PartialMatch(lp, p.defaultOriginate, &c2)) {
      out.add(fmt::format("{}/{}|default-originate", sv(c2), family));
    }
  });
  return out.take();
}

// ---- BGP groups, neighbours, VRFs ----

StringMap ParseIosXeBgpGroups(std::string_view text) {
  StringMap out;
  // A group that is defined but has no members still appears, with an empty list.
  forEach(P().peerGroupDef, text, [&](const Groups& g) { out.try_emplace(std::string(g[1])); });
  std::set<std::pair<std::string, std::string>> seen;
  forEach(P().peerGroupMember, text, [&](const Groups& g) {
    std::string group(g[2]), member(g[1]);
    // A member of a group that has no definition line still creates that group.
    auto& list = out[group];
    if (seen.emplace(group, member).second) list.push_back(std::move(member));
  });
  // Sorted so the result does not depend on the order of the configuration lines.
  for (auto& [_, members] : out) std::sort(members.begin(), members.end());
  return out;
}

std::vector<std::string> ParseIosXeBgpNeighborsConfigured(std::string_view text) {
  // Three sources are merged: explicit remote-as lines, peer-group members and peer-session
  // template users. Duplicates across them are removed by sortedUnique at the end.
  std::vector<std::string> out;
  forEach(P().configuredNeighbor, text, [&](const Groups& g) {
    if (!g[1].empty()) out.emplace_back(g[1]);
  });
  // A member that takes its remote-as from its peer group has no remote-as line of its own.
  forEach(P().peerGroupMember, text, [&](const Groups& g) {
    if (drivers::IsIPAddress(g[1])) out.emplace_back(g[1]);
  });
  // Nor has one that takes it from a peer-session template.
  forEachLine(text, [&](std::string_view line) {
    if (line.find(" inherit peer-session ") == std::string_view::npos) return;
    const auto w = base::Fields(line);
    // "neighbor ADDR inherit peer-session TEMPLATE" is five words; a non-address second word (a
    // group name) is skipped.
    if (w.size() >= 5 && w[0] == "neighbor" && w[2] == "inherit" && w[3] == "peer-session" &&
        drivers::IsIPAddress(w[1])) {
      out.emplace_back(w[1]);
    }
  });
  return sortedUnique(std::move(out));
}

std::vector<std::string> ParseIosXeVRFs(std::string_view text) {
  std::vector<std::string> out;
  forEach(P().vrfDef, text, [&](const Groups& g) {
    if (!g[1].empty()) out.emplace_back(g[1]);
  });
  return sortedUnique(std::move(out));
}

// ---- firewall ----

ObservedFirewall ParseIosXeFirewall(std::string_view text) {
  // Policies come from whole-text matches and are deduplicated by family and name. Bindings come
  // from a line walk that only accepts access-group or traffic-filter lines inside an interface
  // block, and are kept as found, repeats included.
  const auto& p = P();
  ObservedFirewall fw;
  std::set<std::pair<std::string, std::string>> seen;
  forEach(p.aclDef, text, [&](const Groups& g) {
    std::string family = startsWith(g[1], "ipv6") ? "ipv6" : "ipv4";
    std::string name(g[2]);
    if (seen.emplace(family, name).second) {
      fw.Policies.push_back(ObservedFilter{.Name = name, .Family = family});
    }
  });
  std::string current;
  bool have = false;
  forEachLine(text, [&](std::string_view line) {
    const re2::StringPiece lp(line.data(), line.size());
    re2::StringPiece a, b, c;
    // The literal words are looked for first: most lines hold neither pattern.
    if (line.find("interface ") != std::string_view::npos &&
        RE2::PartialMatch(lp, p.interfaceLine, &a)) {
      current = std::string(sv(a));
      have = true;
      return;
    }
    // Any top-level non-blank line, including "!", ends the interface block here, unlike
    // trackInterface.
    if (!isBlank(line) && line[0] != ' ' && line[0] != '\t') {
      have = false;
      return;
    }
    if (have &&
        (line.find("access-group") != std::string_view::npos ||
         line.find("traffic-filter") != std::string_view::npos) &&
        RE2::PartialMatch(lp, p.aclBinding, &a, &b, &c)) {
      fw.Bindings.push_back(ObservedBinding{.Interface = current,
                                            .Direction = sv(c) == "out" ? "out" : "in",
                                            .Policy = std::string(sv(b))});
    }
  });
  return fw;
}

// ---- IGP and MPLS ----

std::vector<drivers::ObservedIGP> ParseIosXeIGP(std::string_view text) {
  // Router lines create instances, and interface lines file their interface under
  // "protocol|instance"; the two are joined only at the end, so router and interface sections may
  // come in any order. "interface Gi1" with "ip ospf 1 area 0" files Gi1 under "ospf|1", which
  // "router ospf 1" then picks up.
  std::vector<drivers::ObservedIGP> instances;
  std::map<std::string, std::vector<std::string>> byKey;
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    if (trackInterface(line, current)) return;
    auto w = words(line);
    auto third = [&] { return w.size() >= 3 ? std::string(w[2]) : std::string(); };
    // ospfv3 is tested before ospf because "router ospf" is also a prefix of "router ospfv3".
    if (startsWith(line, "router ospfv3")) {
      instances.push_back({.Protocol = "ospfv3", .Instance = third(), .Interfaces = {}});
    } else if (startsWith(line, "router ospf")) {
      instances.push_back({.Protocol = "ospf", .Instance = third(), .Interfaces = {}});
    } else if (startsWith(line, "router isis")) {
      instances.push_back({.Protocol = "isis", .Instance = third(), .Interfaces = {}});
    }
    if (!indented(line) || current.empty()) return;
    auto t = trim(line);
    if (startsWith(t, "ip ospf ") && w.size() >= 4 && w[3] == "area") {
      byKey["ospf|" + std::string(w[2])].push_back(current);
    } else if (startsWith(t, "ospfv3 ") && w.size() >= 3) {
      byKey["ospfv3|" + std::string(w[1])].push_back(current);
    } else if (startsWith(t, "ip router isis")) {
      // "ip router isis" without a tag files under "isis|", which matches a "router isis" line
      // that has no tag either.
      byKey["isis|" + (w.size() >= 4 ? std::string(w[3]) : std::string())].push_back(current);
    }
  });
  for (auto& inst : instances) {
    auto it = byKey.find(inst.Protocol + "|" + inst.Instance);
    inst.Interfaces = it != byKey.end() ? it->second : std::vector<std::string>{};
  }
  return drivers::NormalizeObservedIGPs(instances);
}

drivers::ObservedMPLS ParseIosXeMPLS(std::string_view text) {
  // "mpls ip" on an interface counts as LDP and records that interface; the global lines only
  // record a protocol. Repeats are passed on as they were collected.
  std::vector<std::string> protocols, interfaces;
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    if (trackInterface(line, current)) return;
    if (indented(line) && trim(line) == "mpls ip" && !current.empty()) {
      protocols.emplace_back("ldp");
      interfaces.push_back(current);
    } else if (startsWith(line, "mpls ldp")) {
      protocols.emplace_back("ldp");
    } else if (startsWith(line, "mpls traffic-eng")) {
      protocols.emplace_back("rsvp");
    } else if (startsWith(line, "segment-routing mpls")) {
      protocols.emplace_back("segment-routing");
    }
  });
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  return drivers::ObservedMPLS{.Protocols = std::move(p), .Interfaces = std::move(i)};
}

// ---- static routes ----

int xeMaskToLen(std::string_view mask) {
  if (mask.size() > 15) return -1;
  std::string s(mask);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return -1;
  uint32_t m = ntohl(a.s_addr);
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len)) != 0) ++len;
  // A 32-bit shift by 32 is undefined, so the full mask is written out.
  uint32_t run = len == 0 ? 0 : (len == 32 ? 0xffffffffu : ~(0xffffffffu >> len));
  return m == run ? len : -1;
}

std::pair<std::string, std::string> xeClassify(std::string_view hop) {
  // Null0 in any case is a discard route with no next hop.
  if (base::ToLowerASCII(hop) == "null0") return {"discard", ""};
  if (drivers::IsIPAddress(hop)) return {"address", std::string(hop)};
  return {"interface", std::string(hop)};
}

std::vector<drivers::ObservedStaticRoute> ParseIosXeStaticRoutes(std::string_view text) {
  std::vector<drivers::ObservedStaticRoute> out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  auto add = [&](std::string_view vrf, std::string prefix, std::string_view hop,
                 std::string_view extra) {
    auto [type, next] = xeClassify(hop);
    if (type == "interface" && !extra.empty() && drivers::IsIPAddress(extra)) {
      type = "address";
      next = std::string(extra);
    }
    drivers::ObservedStaticRoute r{
        .VRF = std::string(vrf), .Prefix = std::move(prefix), .Type = type, .NextHop = next};
    // Routes are deduplicated on VRF, prefix, type and next hop together.
    if (seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) out.push_back(std::move(r));
  };
  forEach(P().staticV4, text, [&](const Groups& g) {
    // A non-contiguous or unreadable mask drops the route.
    int len = xeMaskToLen(g[3]);
    if (len < 0) return;
    std::string prefix = drivers::CanonicalPrefix(fmt::format("{}/{}", g[2], len));
    if (prefix.empty()) return;
    add(g[1], std::move(prefix), g[4], g[5]);
  });
  forEach(P().staticV6, text, [&](const Groups& g) {
    // IPv6 routes already carry their length; a prefix that cannot be made canonical is skipped.
    std::string prefix = drivers::CanonicalPrefix(g[2]);
    if (prefix.empty()) return;
    add(g[1], std::move(prefix), g[3], g[4]);
  });
  drivers::SortObservedStaticRoutes(out);
  return out;
}

// ---- observed configuration ----

std::map<std::string, Json> ObservedConfigFromText(std::string_view text) {
  // Every parser reads the whole text independently; their results reach the map through the Json
  // conversions of their types.
  std::map<std::string, Json> obs;
  obs[drivers::kObsFirewall] = ParseIosXeFirewall(text);
  obs[drivers::kObsCommunities] = ParseIosXeCommunityNames(text);
  obs[drivers::kObsASPathSets] = ParseIosXeAsPathNames(text);
  obs[drivers::kObsPolicyBindings] = ParseIosXePolicyBindings(text);
  obs[drivers::kObsBGPGroups] = ParseIosXeBgpGroups(text);
  obs[drivers::kObsBGPNeighborsConfigured] = ParseIosXeBgpNeighborsConfigured(text);
  obs[drivers::kObsVRFs] = ParseIosXeVRFs(text);
  obs[drivers::kObsStaticRoutes] = ParseIosXeStaticRoutes(text);
  obs[drivers::kObsMPLS] = ParseIosXeMPLS(text);
  obs[drivers::kObsIGP] = ParseIosXeIGP(text);
  obs[drivers::kObsPrefixListEntries] = ParseIosXePrefixEntries(text);
  obs[drivers::kObsCommunityMembers] = ParseIosXeCommunityMembers(text);
  obs[drivers::kObsASPathMembers] = ParseIosXeAsPathMembers(text);
  obs[drivers::kObsSessionKnobs] = ParseIosXeSessionKnobs(text);
  obs[drivers::kObsPolicies] = ParseIosXePolicyNames(text);
  obs[drivers::kObsPrefixLists] = ParseIosXePrefixListNames(text);
  return obs;
}

// ---- interfaces ----

std::string stripIOSXEFlag(std::string_view word) {
  // "Gi1/0/1(P)" becomes "Gi1/0/1"; a word without a flag is only trimmed.
  return std::string(trim(word.substr(0, word.find('('))));
}

std::string normalizeIOSXEIfName(std::string_view name) {
  // Maps both the long and the short form of each type to one short form. The leading letters and
  // hyphens are lowercased and looked up, an unknown type keeps its lowercased text, and the rest
  // is appended as it is. "GigabitEthernet1/0/1" and "Gi1/0/1" both become "gi1/0/1".
  static const std::map<std::string, std::string, std::less<>> table = {
      {"gigabitethernet", "gi"},
      {"gi", "gi"},
      {"tengigabitethernet", "te"},
      {"te", "te"},
      {"twentyfivegige", "twe"},
      {"twe", "twe"},
      {"fortygige", "fo"},
      {"fo", "fo"},
      {"hundredgige", "hu"},
      {"hu", "hu"},
      {"fastethernet", "fa"},
      {"fa", "fa"},
      {"ethernet", "et"},
      {"et", "et"},
      {"port-channel", "po"},
      {"po", "po"},
      {"loopback", "lo"},
      {"lo", "lo"},
      {"vlan", "vl"},
      {"vl", "vl"},
      {"tunnel", "tu"},
      {"tu", "tu"},
      {"management", "mgmt"},
      {"mgmt", "mgmt"},
  };
  size_t i = 0;
  while (i < name.size() && ((name[i] >= 'A' && name[i] <= 'Z') ||
                             (name[i] >= 'a' && name[i] <= 'z') || name[i] == '-')) {
    ++i;
  }
  std::string head = base::ToLowerASCII(name.substr(0, i));
  auto it = table.find(head);
  return (it != table.end() ? it->second : head) + std::string(name.substr(i));
}

std::string iosxeIfKind(std::string_view name) {
  // Order matters: a loopback prefix wins over a dot, and a dot (as in Po1.100) wins over LAG.
  // GigabitEthernet0/0 is named outright as management.
  const std::string l = base::ToLowerASCII(name);
  if (startsWith(l, "loopback") || startsWith(l, "lo")) return drivers::kKindLoopback;
  if (name.find('.') != std::string_view::npos) return drivers::kKindSubinterface;
  if (startsWith(l, "port-channel") || startsWith(l, "po")) return drivers::kKindLAG;
  if (startsWith(l, "vlan") || startsWith(l, "vl")) return drivers::kKindOther;
  if (startsWith(l, "mgmt") || startsWith(l, "management") || name == "GigabitEthernet0/0") {
    return drivers::kKindMgmt;
  }
  if (l.find("ethernet") != std::string::npos) return drivers::kKindPhysical;
  return drivers::kKindOther;
}

std::map<std::string, std::string> parseIOSXEDescriptions(std::string_view text) {
  std::map<std::string, std::string> out;
  if (isBlank(text)) return out;
  std::optional<size_t> column;
  // The column is found from the first line holding both "Interface" and "Description". Each later
  // line supplies the text from that column on, under its first word normalised, so the short
  // names in this output match the long ones from the brief table.
  forEachLine(text, [&](std::string_view line) {
    if (!column) {
      if (line.find("Description") != std::string_view::npos &&
          line.find("Interface") != std::string_view::npos) {
        column = line.find("Description");
      }
      return;
    }
    if (isBlank(line) || line.size() <= *column) return;
    auto desc = trim(line.substr(*column));
    auto w = words(line);
    if (desc.empty() || w.empty()) return;
    out[normalizeIOSXEIfName(w[0])] = std::string(desc);
  });
  return out;
}

StringMap parseIOSXEEtherChannel(std::string_view text) {
  StringMap out;
  if (isBlank(text)) return out;
  bool started = false;
  std::string current;
  auto addMember = [&](std::string_view word) {
    std::string m = stripIOSXEFlag(word);
    if (m.empty()) return;
    m = normalizeIOSXEIfName(m);
    // The channel itself is never listed among its own members.
    if (m.empty() || m == current) return;
    out[current].push_back(std::move(m));
  };
  // The table starts after the first dashed line. A top-level line beginning with a group number
  // names the channel in its second word; its third word is skipped, and members start at the
  // fourth. Indented lines continue the member list of the current channel. "1 Po1(SU) LACP Gi1(P)
  // Gi2(P)" gives po1 with gi1 and gi2.
  forEachLine(text, [&](std::string_view line) {
    if (!started) {
      started = startsWith(trim(line), "---");
      return;
    }
    if (isBlank(line)) return;
    auto w = words(line);
    if (!indented(line)) {
      if (w.size() < 2 || !isDecimal(w[0])) return;
      current = normalizeIOSXEIfName(stripIOSXEFlag(w[1]));
      out.try_emplace(current);
      for (size_t i = 3; i < w.size(); ++i) addMember(w[i]);
      return;
    }
    if (current.empty()) return;
    for (auto word : w) addMember(word);
  });
  return out;
}

std::vector<drivers::DiscoveredInterface> parseIOSXEInterfaces(std::string_view brief,
                                                               std::string_view descriptions,
                                                               std::string_view etherchannel) {
  auto descs = parseIOSXEDescriptions(descriptions);
  auto members = parseIOSXEEtherChannel(etherchannel);
  std::vector<drivers::DiscoveredInterface> out;
  forEachLine(brief, [&](std::string_view line) {
    auto w = words(trim(line));
    // Lines with fewer than six words and the header are skipped; the OK? column must read yes or
    // no, which rejects other stray lines.
    if (w.size() < 6 || w[0] == "Interface") return;
    auto ok = base::ToLowerASCII(w[2]);
    if (ok != "yes" && ok != "no") return;
    drivers::DiscoveredInterface ifc;
    ifc.Name = std::string(w[0]);
    ifc.Kind = iosxeIfKind(ifc.Name);
    std::string status;
    for (size_t i = 4; i + 1 < w.size(); ++i) {
      if (!status.empty()) status += ' ';
      status += w[i];
    }
    ifc.AdminUp = base::ToLowerASCII(status) != "administratively down";
    ifc.OperUp = base::ToLowerASCII(w.back()) == "up";
    // Gi1.100 gives parent Gi1 and VLAN 100; a non-numeric suffix leaves the VLAN unset.
    if (auto dot = ifc.Name.rfind('.'); dot != std::string::npos) {
      ifc.Parent = ifc.Name.substr(0, dot);
      int64_t vlan = 0;
      if (parseInt(std::string_view(ifc.Name).substr(dot + 1), vlan)) ifc.VLAN = vlan;
    }
    // "unassigned", and any word without a dot, is not taken as an IPv4 address.
    if (!w[1].empty() && base::ToLowerASCII(w[1]) != "unassigned" &&
        w[1].find('.') != std::string_view::npos) {
      ifc.IPv4.emplace_back(w[1]);
    }
    // Descriptions and members are keyed by normalised names, so the brief table's name is
    // normalised the same way before lookup.
    const std::string key = normalizeIOSXEIfName(ifc.Name);
    if (auto it = descs.find(key); it != descs.end()) ifc.Description = it->second;
    if (auto it = members.find(key); it != members.end()) ifc.LAGMembers = it->second;
    out.push_back(std::move(ifc));
  });
  return out;
}

// ---- text helpers ----

bool looksLikeNetconfXML(std::string_view text) {
  auto t = trim(text);
  return startsWith(t, "<?xml") || startsWith(t, "<rpc-reply");
}

// total + n * unit, held at the int64 limit instead of overflowing (router text is arbitrary).
int64_t addScaled(int64_t total, int64_t n, int64_t unit) {
  int64_t scaled = 0;
  if (__builtin_mul_overflow(n, unit, &scaled) || __builtin_add_overflow(total, scaled, &total)) {
    return INT64_MAX;
  }
  return total;
}

// Two forms are read. "01:02:03" gives 3 + 2*60 + 1*3600 = 3723, and a part that does not parse
// counts as 0. In unit form, "1w2d" gives 604800 + 2*86400 = 777600. A letter that is not a unit
// has unit 0, so it discards the number before it.
int64_t parseIOSXEUptimeSeconds(std::string_view text) {
  auto t = trim(text);
  if (t.empty() || t == "never") return 0;
  if (std::count(t.begin(), t.end(), ':') == 2) {
    size_t a = t.find(':'), b = t.find(':', a + 1);
    int64_t h = 0, m = 0, s = 0;
    parseInt(t.substr(0, a), h);
    parseInt(t.substr(a + 1, b - a - 1), m);
    parseInt(t.substr(b + 1), s);
    return addScaled(addScaled(s, m, 60), h, 3600);
  }
  int64_t total = 0, n = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      // Once the number reaches 2^40, further digits are dropped, which keeps it bounded before
      // scaling.
      if (n < int64_t{1} << 40) n = n * 10 + (c - '0');
      continue;
    }
    int64_t unit = 0;
    switch (c) {
      case 'y':
        unit = 31536000;
        break;
      case 'w':
        unit = 604800;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        break;
    }
    total = addScaled(total, n, unit);
    n = 0;
  }
  return total;
}

// ---- BGP show commands ----

std::vector<drivers::BGPNeighborState> parseIOSXEBGPSummary(std::string_view text,
                                                            std::string_view vrf) {
  std::vector<drivers::BGPNeighborState> out;
  bool table = false;
  // An address wider than its column (every long IPv6 one) stands alone on its line, and its
  // counters follow on the next.
  std::string_view wrapped;
  auto looksLikeAddress = [](std::string_view w) {
    return w.find('.') != std::string_view::npos || w.find(':') != std::string_view::npos;
  };
  forEachLine(text, [&](std::string_view raw) {
    auto line = trim(raw);
    if (!table) {
      table = startsWith(line, "Neighbor");
      return;
    }
    auto w = words(line);
    if (w.size() == 1 && looksLikeAddress(w[0])) {
      wrapped = w[0];
      return;
    }
    // The held address is put in front of the next line's counters. It is used up even when that
    // line is empty.
    if (!wrapped.empty()) {
      if (!w.empty()) w.insert(w.begin(), wrapped);
      wrapped = {};
    }
    // Too few columns to hold an address, version, AS and state.
    if (w.size() <= 4) return;
    if (!looksLikeAddress(w[0])) return;
    drivers::BGPNeighborState n;
    n.PeerIP = base::ToLowerASCII(w[0]);
    n.VRF = std::string(vrf);
    n.ASN = drivers::PlainASN(w[2]);
    // Neighbor V AS MsgRcvd MsgSent TblVer InQ OutQ Up/Down State/PfxRcd: the state may be
    // more than one word ("Idle (Admin)"), so the columns are counted from the left.
    std::string_view up;
    std::string state;
    if (w.size() >= 10) {
      up = w[8];
      for (size_t i = 9; i < w.size(); ++i) {
        if (!state.empty()) state += ' ';
        state += w[i];
      }
    } else {
      // With fewer than ten words the columns are taken from the right: up time, then state.
      up = w[w.size() - 2];
      state = std::string(w.back());
    }
    int64_t count = 0;
    if (parseInt(state, count)) {
      n.State = "Established";
      n.ReceivedPrefixes = count;
    } else {
      n.State = std::move(state);
    }
    if (up != "never" && !up.empty()) {
      n.Uptime = std::string(up);
      n.UptimeSeconds = parseIOSXEUptimeSeconds(up);
    }
    out.push_back(std::move(n));
  });
  return out;
}

namespace {

// Sections started by each match of re: (match groups, text up to the next match).
template <class F>
void forEachSection(const RE2& re, std::string_view text, F&& f) {
  std::vector<std::pair<Groups, size_t>> starts;  // groups, end of the match
  std::vector<size_t> begins;
  forEach(re, text, [&](const Groups& g) {
    begins.push_back(static_cast<size_t>(g[0].data() - text.data()));
    starts.emplace_back(g, begins.back() + g[0].size());
  });
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? begins[i + 1] : text.size();
    f(starts[i].first, text.substr(starts[i].second, end - starts[i].second));
  }
}

}  // namespace

std::map<std::string, PrefixCounts> parseIOSXEAllNeighborsPrefixes(std::string_view text) {
  std::map<std::string, PrefixCounts> out;
  forEachSection(P().neighborHeader, text, [&](const Groups& g, std::string_view section) {
    // The table is the default one's: a VRF neighbour of the same address is another session.
    if (!g[2].empty()) return;
    // An entry is created even when its section has no counter lines, so such a neighbour appears
    // with zero counts. Keys are lowercased addresses.
    auto& c = out[base::ToLowerASCII(g[1])];
    // The router's counters, summed per family and per repeated neighbour, hold at the limit
    // instead of wrapping negative.
    forEach(P().prefixesCurrent, section, [&](const Groups& m) {
      c.Advertised = base::AddSaturating(c.Advertised, atoiIosXe(m[1]));
      c.Received = base::AddSaturating(c.Received, atoiIosXe(m[2]));
    });
  });
  return out;
}

// "IPv4 Unicast" gives "ipv4-unicast". "VPNv4 Unicast" has no "ipv4" in it, so it comes back
// lowercased as "vpnv4 unicast".
std::string iosxeAFToFamily(std::string_view title) {
  std::string l = base::ToLowerASCII(title);
  bool unicast = l.find("unicast") != std::string::npos;
  if (l.find("ipv4") != std::string::npos && unicast) return "ipv4-unicast";
  if (l.find("ipv6") != std::string::npos && unicast) return "ipv6-unicast";
  return l;
}

// "Four-octets ASN Capability" gives "four-octets-asn".
std::string iosxeCapabilityName(std::string_view title) {
  std::string_view t = title;
  constexpr std::string_view kSuffix = " Capability";
  if (t.size() >= kSuffix.size() && t.substr(t.size() - kSuffix.size()) == kSuffix) {
    t.remove_suffix(kSuffix.size());
  }
  std::string out(t);
  std::replace(out.begin(), out.end(), ' ', '-');
  return base::ToLowerASCII(out);
}

base::Result<drivers::BGPNeighborDetail> ParseIOSXENeighborDetail(std::string_view text,
                                                                  std::string_view peer) {
  // The first neighbour header must name the requested peer, compared as addresses rather than as
  // text; otherwise the call fails. Every other field is taken from its first match anywhere in
  // the text, and the state prefers the form that carries an up time.
  const auto& p = P();
  drivers::BGPNeighborDetail d;
  d.PeerIP = std::string(peer);
  Groups g;
  if (!first(p.neighborHeader, text, g)) {
    return base::Fail(drivers::ErrPeerNotPresent("GetNeighborDetail"));
  }
  if (!drivers::SameAddress(g[1], peer)) {
    return base::Fail(drivers::ErrPeerNotPresent(
        "GetNeighborDetail", fmt::format("the router answered for neighbor {}", g[1])));
  }
  d.PeerASN = drivers::PlainASN(g[3]);
  if (first(p.description, text, g)) d.PeerDescription = std::string(trim(g[1]));
  if (first(p.routerID, text, g)) d.PeerRouterID = std::string(g[1]);
  if (first(p.stateUp, text, g)) {
    d.State = std::string(g[1]);
    d.Uptime = std::string(g[2]);
  } else if (first(p.stateOnly, text, g)) {
    d.State = std::string(g[1]);
  }
  if (first(p.holdTime, text, g)) {
    d.HoldTimeNegotiated = atoiIosXe(g[1]);
    d.KeepaliveNegotiated = atoiIosXe(g[2]);
  }
  forEachLine(text, [&](std::string_view raw) {
    auto line = trim(raw);
    if (line.find("advertised and received") == std::string_view::npos) return;
    size_t colon = line.find(':');
    // A colon at the start leaves no title.
    if (colon == std::string_view::npos || colon == 0) return;
    auto title = trim(line.substr(0, colon));
    constexpr std::string_view kCaps = "capabilities";
    // Titles ending in "capabilities" are skipped; each other title becomes one capability name.
    if (title.size() >= kCaps.size() && title.substr(title.size() - kCaps.size()) == kCaps) return;
    d.Capabilities.push_back(iosxeCapabilityName(title));
  });
  forEachSection(p.addressFamily, text, [&](const Groups& af, std::string_view section) {
    Groups m;
    // An address family without a Prefixes Current line is left out. Of its two numbers, the first
    // becomes Advertised and the second Accepted.
    if (!first(p.prefixesCurrent, section, m)) return;
    d.AddressFamilies.push_back(drivers::BGPNeighborAF{.Family = iosxeAFToFamily(af[1]),
                                                       .Accepted = atoiIosXe(m[2]),
                                                       .Advertised = atoiIosXe(m[1])});
  });
  return d;
}

namespace {

// The status and RPKI validation codes IOS prints in front of a route ("*>", "r>i", "* i",
// "V*>"). Some are hex digits too (a, b, c, d, f): codes that run into an IPv6 network
// ("*>abcd::/48") can be read more than one way.
constexpr auto kRouteCode = [] {
  // Built at compile time: one flag for each byte value, set only for the code characters.
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("*>sdhirSmbfxactLVIN=")) t[c] = true;
  return t;
}();
bool routeCode(char c) { return kRouteCode[static_cast<unsigned char>(c)]; }
bool blankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// An IPv6 address in its longest form and a length ("/128").
constexpr size_t kLongestNetwork = 45 + 4;
// A route line as IOS prints it is shorter; a longer one is cut where it is shown.
constexpr size_t kLongestShown = 200;

enum class AddressKind { kNone, kV4, kV6 };
// inet_pton needs a NUL-terminated string, so the text is copied into a buffer; anything over 45
// bytes cannot be an address. When v4 is given, an IPv4 address is written there.
AddressKind addressKind(std::string_view text, in_addr* v4 = nullptr) {
  if (text.empty() || text.size() > 45) return AddressKind::kNone;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char bin[16];
  if (inet_pton(AF_INET, buf, v4 != nullptr ? static_cast<void*>(v4) : bin) == 1) {
    return AddressKind::kV4;
  }
  return inet_pton(AF_INET6, buf, bin) == 1 ? AddressKind::kV6 : AddressKind::kNone;
}

// An address/length network as IOS prints it (the length within the family's).
bool isNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || !isDecimal(len)) return false;
  const int n = static_cast<int>(atoiIosXe(len));
  switch (addressKind(text.substr(0, slash))) {
    case AddressKind::kV4:
      return n <= 32;
    case AddressKind::kV6:
      return n <= 128;
    default:
      return false;
  }
}

// The length IOS leaves out of a classful network: 0.0.0.0 is the default route, the rest
// takes its class's length. Class D and E hold no unicast networks: none.
int classLength(const in_addr& a) {
  const uint32_t v = ntohl(a.s_addr);
  if (v == 0) return 0;
  const uint32_t first = v >> 24;
  if (first < 128) return 8;
  if (first < 192) return 16;
  if (first < 224) return 24;
  return -1;
}

}  // namespace

RouteList ParseIOSXEAdvertisedRoutes(std::string_view text) {
  // One pass over the reply, remembering views into it; each prefix is copied once, into the
  // answer. A classful network gains its length, so its text is made here and kept apart.
  std::deque<std::string> made;
  // A route line takes some 70 bytes: reserved so that a full table's reply seldom rehashes.
  std::unordered_set<std::string_view> seen;
  seen.reserve(text.size() / 64);
  RouteList out;
  auto add = [&](std::string_view prefix) {
    if (seen.insert(prefix).second) out.Prefixes.emplace_back(prefix);
  };
  auto addClassful = [&](std::string_view address, int length) {
    made.push_back(fmt::format("{}/{}", address, length));
    if (seen.insert(made.back()).second) {
      out.Prefixes.push_back(made.back());
    } else {
      // The set already held an equal view, so the new copy is dropped; only the last element is
      // removed, so no other view is disturbed.
      made.pop_back();
    }
  };
  // Where the header's "Network" column starts: the codes end there.
  size_t column = std::string_view::npos;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* const eol = nl != nullptr ? nl : end;
    const std::string_view line(p, static_cast<size_t>(eol - p));
    p = eol + 1;
    // A header line records the column of "Network" and is not itself a route.
    if (const size_t at = line.find("Network");
        at != std::string_view::npos && line.find("Next Hop", at) != std::string_view::npos) {
      column = at;
      continue;
    }
    size_t i = 0;
    while (i < line.size() && blankChar(line[i])) ++i;
    // A default route sent by default-originate is announced without a table line.
    constexpr std::string_view kDefault = "Originating default network ";
    if (line.substr(i).starts_with(kDefault)) {
      auto net = trim(line.substr(i + kDefault.size()));
      in_addr a{};
      if (isNetwork(net)) {
        add(net);
      } else if (addressKind(net, &a) == AddressKind::kV4 && a.s_addr == 0) {
        addClassful(net, 0);
      }
      continue;
    }
    // The codes, possibly in more than one group ("* i"): a line without them is the rest of
    // the route above it (its next hop or attributes, wrapped), never a route of its own. The
    // network is the first word that is not codes alone; codes may run into it.
    bool codes = false;
    size_t start = i, stop = i;
    for (;;) {
      start = i;
      stop = i;
      while (stop < line.size() && !blankChar(line[stop])) ++stop;
      if (start == stop) break;
      size_t run = start;
      while (run < stop && routeCode(line[run])) ++run;
      if (run < stop) break;  // not codes alone
      codes = true;
      i = stop;
      while (i < line.size() && blankChar(line[i])) ++i;
    }
    // A blank line, or one made of codes alone, carries no network.
    if (start == stop) continue;
    const std::string_view word = line.substr(start, stop - start);
    size_t k = stop;
    while (k < line.size() && blankChar(line[k])) ++k;
    size_t after = k;
    while (after < line.size() && !blankChar(line[after])) ++after;
    const std::string_view second = line.substr(k, after - k);
    // One reading of the word: the network after its first n bytes (codes), or nothing.
    // Without a length the network is either a classful one (followed by its next hop, or
    // alone when the next hop wrapped) or the next hop of another path of the route above
    // (followed by its metric or weight). IPv6 networks always carry their length.
    auto reading = [&](size_t n) -> std::optional<int> {
      // Without a separate code word, a reading with no codes in front would mean the line had no
      // codes at all, which marks a continuation.
      if (n == 0 && !codes) return std::nullopt;  // a route line starts with its codes
      // n never exceeds the code run, so this subtraction cannot wrap.
      if (word.size() - n > kLongestNetwork) return std::nullopt;
      const std::string_view net = word.substr(n);
      if (isNetwork(net)) return -1;
      in_addr a{};
      if (addressKind(net, &a) != AddressKind::kV4) return std::nullopt;
      if (!second.empty() && addressKind(second) == AddressKind::kNone) return std::nullopt;
      if (int len = classLength(a); len >= 0) return len;
      return std::nullopt;
    };
    // A negative length means the text already carries one; otherwise the length is added to a new
    // copy.
    auto take = [&](size_t n, int len) {
      if (len < 0) {
        add(word.substr(n));
      } else {
        addClassful(word.substr(n), len);
      }
    };
    // In "*>abcd::/48", a, b, c and d are all code characters, so the run covers six bytes, and
    // "abcd::/48", "bcd::/48" and so on down to "::/48" are all valid readings.
    size_t codeRun = 0;
    while (codeRun < word.size() && routeCode(word[codeRun])) ++codeRun;
    // The header says where the network starts; a word that starts there or later is the
    // network whole.
    if (column != std::string_view::npos) {
      // n is how many bytes of the word lie before the header column. The header is used only when
      // those bytes are all codes and give a reading; otherwise the search below decides.
      const size_t n = column > start ? column - start : 0;
      if (n <= codeRun) {
        if (auto len = reading(n)) {
          take(n, *len);
          continue;
        }
      }
    }
    // Otherwise only a word that reads one way is a network.
    std::optional<std::pair<size_t, int>> only;
    size_t readings = 0;
    // Only the last bytes can hold a network: a long word costs no more than a short one.
    for (size_t n = word.size() > kLongestNetwork ? word.size() - kLongestNetwork : 0; n <= codeRun;
         ++n) {
      if (auto len = reading(n)) {
        ++readings;
        only = std::pair{n, *len};
      }
    }
    // Exactly one reading is taken. Several make the line unreadable. None means the line is not a
    // route and is passed over without a count.
    if (readings == 1) {
      take(only->first, only->second);
    } else if (readings > 1) {
      // Every ambiguous line is counted, but only the first kShown are kept, each shown up to
      // kLongestShown bytes with " (cut)" added when it was longer.
      if (out.Unreadable++ < RouteList::kShown) {
        std::string shown(trim(line).substr(0, kLongestShown));
        if (shown.size() < trim(line).size()) shown += " (cut)";
        out.UnreadableLines.push_back(std::move(shown));
      }
    }
  }
  return out;
}

std::vector<std::string> listIOSXEVRFs(const CommandFunc& run) {
  // No reply, an empty one or a refusal gives no VRFs.
  auto text = run("show vrf brief");
  // A refusal's caret line would otherwise be read as a VRF named "^".
  if (!text || text->empty() || RefusalOf(*text)) return {};
  UniqueList out;
  forEachLine(*text, [&](std::string_view raw) {
    auto line = trim(raw);
    // Lines starting with '%' are router messages, and a first word of "name" in any case is the
    // header; the first word of every other line is a VRF, and repeats are kept once.
    if (line.empty() || line[0] == '%') return;
    auto w = words(line);
    if (w.empty() || base::ToLowerASCII(w[0]) == "name") return;
    for (unsigned char c : w[0]) {
      if (c <= 0x20 || c >= 0x7f || c == '|') return;  // never put router text into a pipe
    }
    out.add(w[0]);
  });
  return out.take();
}

}  // namespace nimbrook::iosxe
