/*
 * Reads FRR's running configuration as text and its interface table as JSON into the
 * observed-state vocabulary. A shared set of line-anchored RE2 patterns is compiled once.
 * `eachMatch` walks a range of lines, screens each line with a cheap literal test, and reads
 * captures either through a hand-written fast path or through RE2. Each reader folds those
 * captures into name lists, member maps, bindings, static routes, MPLS or IGP entries.
 * `ObservedConfigFrr` splits one text into two shares of line spans, so the prefix-list lines
 * reach only the prefix-list readers, and then emits the sixteen keys in a fixed order.
 */
#include "internal/drivers/frr/observed.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/frr/name_sets.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::frr {

namespace {

using drivers::Json;
using internal::listJSON;
using internal::mapJSON;
using internal::MemberMap;
using internal::TextLines;
using internal::UniqueList;

// Compiled once, read-only, shared by every router's collection. FRR 8.4 writes community
// and AS-path list entries with "seq N": the member patterns accept it before permit. Lines
// are matched as bytes (Latin-1), so a byte that is not UTF-8 never cuts a name short.
struct Patterns {
  // Captures a peer-group declared on its own: nothing may follow "peer-group".
  RE2 F1{R"((?m)^\s*neighbor (\S+) peer-group\s*$)", RE2::Latin1};
  RE2 F2{R"((?m)^\s*neighbor (\S+) peer-group (\S+)\s*$)", RE2::Latin1};
  // Only a neighbor token that starts with a digit, or is hex with a colon, counts as an address;
  // interface neighbors are not captured.
  RE2 F3{R"((?m)^\s*neighbor (\d[\w.:]*|[0-9a-fA-F:]+:[\w.:]*) remote-as)", RE2::Latin1};
  // Matches both standard and large community lists, so their members share one map.
  RE2 F4{
      R"((?m)^bgp (?:large-)?community-list (?:standard |expanded )?(\S+) (?:seq \d+ )?permit (.+?)\s*$)",
      RE2::Latin1};
  RE2 F5{R"((?m)^bgp as-path access-list (\S+) (?:seq \d+ )?permit (.+?)\s*$)", RE2::Latin1};
  RE2 F6{R"((?m)^\s*bgp community-list (?:standard |expanded )?(\S+))", RE2::Latin1};
  RE2 F7{R"((?m)^\s*bgp large-community-list (?:standard |expanded )?(\S+))", RE2::Latin1};
  RE2 F8{R"((?m)^\s*bgp as-path access-list (\S+))", RE2::Latin1};
  RE2 F9{R"((?m)^\s*neighbor (\S+) route-map (\S+) (in|out)\b)", RE2::Latin1};
  RE2 F10{R"((?m)^route-map (\S+))", RE2::Latin1};
  RE2 F11{R"((?m)^(?:ip|ipv6) prefix-list (\S+))", RE2::Latin1};
  RE2 F12{
      R"((?m)^(?:ip|ipv6) prefix-list (\S+)(?: seq \d+)? (?:permit|deny) (\S+?)(?: ge (\d+))?(?: le (\d+))?\s*$)",
      RE2::Latin1};
  // No (?m) here: these patterns run through firstMatch with ANCHOR_START, which pins them to the
  // line start anyway.
  RE2 F13{R"(^\s*address-family (\S+?)(?: unicast)?\s*$)", RE2::Latin1};
  RE2 F14{R"(^\s*neighbor (\S+) default-originate\b)", RE2::Latin1};
  // The fourth capture is every word after the next hop, including any "vrf NAME".
  RE2 F15{R"((?m)^\s*(ip|ipv6) route (\S+) (\S+)((?: \S+)*)$)", RE2::Latin1};
  RE2 F16{R"((?m)^vrf (\S+)\s*$)", RE2::Latin1};
};

const Patterns& pat() {
  // Built on first call; a function-local static is initialised once even under concurrent
  // callers, and the object is never deleted, so no destructor runs at exit.
  static const Patterns* p = new Patterns();
  return *p;
}

// Every pattern is anchored at a line start ((?m)^), so it matches at most once per line and
// never needs more than its line: the text is walked once, and a pattern runs only on the
// lines a literal test lets through (the word the pattern demands there).
std::string_view afterIndent(std::string_view line) {
  // Newline is not skipped; lines reaching here carry none.
  size_t i = 0;
  while (i < line.size() &&
         (line[i] == ' ' || line[i] == '\t' || line[i] == '\f' || line[i] == '\r')) {
    ++i;
  }
  return line.substr(i);
}

// For the patterns of the lines that fill big configurations (RE2's submatch search costs
// about 1 us a line there): reads the captures straight from a line of the one plain shape
// those lines have. It accepts only lines the pattern matches, with the captures RE2 gives
// (a test holds it against RE2); false leaves the line to RE2.
template <size_t N>
using Extract = bool (*)(std::string_view line, std::array<std::string_view, N>& caps);

// Calls fn with the captures of the pattern's match on each line the filter admits.
template <size_t N, class Lines, class Filter, class Fn>
void eachMatch(const RE2& re, const Lines& lines, Filter&& admit, Fn&& fn,
               Extract<N> fast = nullptr) {
  // Group 0 is the whole match and is never copied out; the array is reused for every line.
  re2::StringPiece groups[N + 1];
  for (std::string_view line : lines) {
    if (!admit(line)) continue;
    const re2::StringPiece sp(line.data(), line.size());
    std::array<std::string_view, N> caps;
    // The fast reader gets the first try; RE2 runs only when it declines.
    if (fast != nullptr && fast(line, caps)) {
      fn(caps);
      continue;
    }
    if (!re.Match(sp, 0, line.size(), RE2::ANCHOR_START, groups, static_cast<int>(N + 1))) {
      continue;
    }
    // Captures are views into the text itself, so callers copy whatever they keep past the text.
    for (size_t k = 0; k < N; ++k) {
      caps[k] = std::string_view(groups[k + 1].data(), groups[k + 1].size());
    }
    fn(caps);
  }
}

// Line filters: the literal a pattern needs at the line start, or after the indentation.
// The first byte decides most lines before any comparison of the whole word.
bool hasPrefix(std::string_view line, std::string_view word) {
  // word must not be empty, since word[0] is read; every caller passes a non-empty literal.
  return !line.empty() && line[0] == word[0] && line.starts_with(word);
}
auto startsWith(std::string_view word) {
  return [word](std::string_view line) { return hasPrefix(line, word); };
}
auto indentedStartsWith(std::string_view word) {
  return [word](std::string_view line) { return hasPrefix(afterIndent(line), word); };
}
bool prefixListLine(std::string_view line) {
  return hasPrefix(line, "ip prefix-list ") || hasPrefix(line, "ipv6 prefix-list ");
}

template <size_t N>
bool firstMatch(const RE2& re, std::string_view line, std::array<std::string_view, N>& caps) {
  re2::StringPiece groups[N + 1];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                groups, static_cast<int>(N + 1))) {
    return false;
  }
  for (size_t i = 0; i < N; ++i)
    caps[i] = std::string_view(groups[i + 1].data(), groups[i + 1].size());
  return true;
}

bool blank(std::string_view t) { return base::TrimSpace(t).empty(); }

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

template <class Lines, class Filter>
NameList uniqueNames(const RE2& re, const Lines& lines, Filter&& admit, bool quotes,
                     Extract<1> fast = nullptr) {
  UniqueList out;
  // UniqueList keeps first appearances and drops empty names. With quotes set, every leading and
  // trailing quote byte goes, e.g. "'\"L1\"'" becomes L1.
  eachMatch<1>(
      re, lines, admit, [&](auto& c) { out.add(quotes ? stripQuotes(c[0]) : c[0]); }, fast);
  return out.take();
}

// Values canonicalised into one buffer, kept only when new to their list.
template <class Lines, class Filter, class Canon>
MemberMap collectFrr(const RE2& re, const Lines& lines, Filter&& admit, Canon&& canon) {
  MemberMap out;
  std::string value;
  // The value buffer is cleared and refilled for each line, so canon only appends.
  eachMatch<2>(re, lines, admit, [&](auto& c) {
    value.clear();
    canon(value, base::TrimSpace(c[1]));
    // A line whose canonical value is empty adds nothing, not even its list name.
    if (c[0].empty() || value.empty()) return;
    out.add(c[0], value);
  });
  return out;
}

std::string familyFrr(std::string_view word) {
  // Any '6' selects ipv6; e.g. "address-family ipv6 unicast" captures "ipv6", and "ipv4" gives
  // ipv4.
  return word.find('6') != std::string_view::npos ? "ipv6" : "ipv4";
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  // Only spaces and carriage returns are trimmed, so F15's `$` can match at the true end of the
  // line.
  return s;
}

// Indentation here means a leading space or tab only.
bool indented(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

}  // namespace

namespace internal {

namespace {
// The bytes RE2's \s accepts, so a word here ends exactly where (\S+) does.
bool re2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The run of non-space characters at the start of s.
std::string_view word(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !re2Space(s[n])) ++n;
  return s.substr(0, n);
}
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

bool routeMapNameFast(std::string_view line, std::array<std::string_view, 1>& caps) {
  // "route-map " is 10 bytes; the name is the word after it. An empty word means a second space,
  // which (\S+) rejects too, so RE2 declines as well.
  if (!line.starts_with("route-map ")) return false;
  caps[0] = word(line.substr(10));
  return !caps[0].empty();
}

bool prefixListNameFast(std::string_view line, std::array<std::string_view, 1>& caps) {
  std::string_view rest;
  // Prefix lengths 15 and 16 are the two literals, each with its trailing space.
  if (line.starts_with("ip prefix-list ")) {
    rest = line.substr(15);
  } else if (line.starts_with("ipv6 prefix-list ")) {
    rest = line.substr(17);
  } else {
    return false;
  }
  caps[0] = word(rest);
  return !caps[0].empty();
}

bool prefixEntryFast(std::string_view line, std::array<std::string_view, 4>& caps) {
  while (!line.empty() && re2Space(line.back())) line.remove_suffix(1);
  // Twelve words cover the longest plain entry; a line with more goes to RE2.
  std::array<std::string_view, 12> t;
  size_t n = 0;
  // Splits on single spaces. Two spaces in a row yield an empty word, which the next check
  // rejects.
  for (size_t i = 0; i <= line.size();) {
    size_t sp = line.find(' ', i);
    if (sp == std::string_view::npos) sp = line.size();
    if (n == t.size()) return false;
    t[n++] = line.substr(i, sp - i);
    i = sp + 1;
  }
  // Single spaces between words of non-space characters only; anything else goes to RE2.
  for (size_t k = 0; k < n; ++k) {
    if (t[k].empty() || word(t[k]).size() != t[k].size()) return false;
  }
  // Five words are the shortest entry: ip prefix-list NAME permit PREFIX.
  if (n < 5 || (t[0] != "ip" && t[0] != "ipv6") || t[1] != "prefix-list") return false;
  size_t a = 3;
  // The seq form needs seven words; "seq" that fails these tests falls to the else branch and
  // returns false.
  if (t[3] == "seq" && n >= 7 && digits(t[4]) && (t[5] == "permit" || t[5] == "deny")) {
    a = 5;
  } else if (t[3] != "permit" && t[3] != "deny") {
    return false;
  }
  caps = {t[2], t[a + 1], {}, {}};
  size_t k = a + 2;
  // ge must come before le, as in F12; an optional part that is absent leaves its capture empty.
  if (k + 1 < n && t[k] == "ge" && digits(t[k + 1])) {
    caps[2] = t[k + 1];
    k += 2;
  }
  if (k + 1 < n && t[k] == "le" && digits(t[k + 1])) {
    caps[3] = t[k + 1];
    k += 2;
  }
  // Any word left unconsumed means the shape is not the plain one, and RE2 decides.
  return k == n;
}

bool prefixEntryRE2(std::string_view line, std::array<std::string_view, 4>& caps) {
  // The reference form of prefixEntryFast: the same captures, through RE2 alone.
  re2::StringPiece g[5];
  if (!pat().F12.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                       RE2::ANCHOR_START, g, 5)) {
    return false;
  }
  for (size_t k = 0; k < 4; ++k) caps[k] = std::string_view(g[k + 1].data(), g[k + 1].size());
  return true;
}

}  // namespace internal

int64_t atoiFrr(std::string_view s) {
  // E.g. "" or "12a" give 0.
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Stops before v*10+9 could pass INT64_MAX; a value that large yields 0 instead.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

// The readers, each over a range of lines: a whole text, or the share of a text's lines that
// ObservedConfigFrr hands it.
template <class Lines>
NameList policyNames(const Lines& l) {
  // Both name readers for lists of this kind have fast extractors, since these lines dominate
  // large configurations.
  return uniqueNames(pat().F10, l, startsWith("route-map "), false, internal::routeMapNameFast);
}
template <class Lines>
NameList prefixListNames(const Lines& l) {
  return uniqueNames(pat().F11, l, prefixListLine, false, internal::prefixListNameFast);
}
template <class Lines>
NameList communityNames(const Lines& l) {
  // Unlike route-map and prefix-list names, these names may be quoted and may follow indentation.
  return uniqueNames(pat().F6, l, indentedStartsWith("bgp community-list "), true);
}
template <class Lines>
NameList largeCommunityNames(const Lines& l) {
  return uniqueNames(pat().F7, l, indentedStartsWith("bgp large-community-list "), true);
}
template <class Lines>
NameList asPathNames(const Lines& l) {
  return uniqueNames(pat().F8, l, indentedStartsWith("bgp as-path access-list "), true);
}

template <class Lines>
MemberMap communityMembers(const Lines& l) {
  // The "bgp " filter admits both community-list kinds; F4 then takes only permit entries.
  return collectFrr(pat().F4, l, startsWith("bgp "), [](std::string& out, std::string_view v) {
    bgpcanon::AppendCommunity(out, v);
  });
}
template <class Lines>
MemberMap asPathMembers(const Lines& l) {
  return collectFrr(pat().F5, l, startsWith("bgp as-path access-list "),
                    [](std::string& out, std::string_view v) { out.append(v); });
}

template <class Lines>
NameList policyBindings(const Lines& l) {
  UniqueList out;
  std::string key;
  eachMatch<3>(pat().F9, l, indentedStartsWith("neighbor "), [&](auto& c) {
    key.assign(c[0]);
    key += c[2] == "in" ? "|import|" : "|export|";
    key += c[1];
    out.add(key);
  });
  return out.take();
}

template <class Lines>
NameMap bgpGroups(const Lines& l) {
  NameMap out;
  // First pass: each declared group gets an entry, even one with no members.
  eachMatch<1>(pat().F1, l, indentedStartsWith("neighbor "),
               [&](auto& c) { out[std::string(c[0])]; });
  // Drops a repeated (group, member) line; a member line also creates its group when no
  // declaration was seen.
  std::set<std::pair<std::string, std::string>> seen;
  eachMatch<2>(pat().F2, l, indentedStartsWith("neighbor "), [&](auto& c) {
    auto& list = out[std::string(c[1])];
    if (seen.emplace(std::string(c[1]), std::string(c[0])).second) list.emplace_back(c[0]);
  });
  for (auto& [_, names] : out) std::sort(names.begin(), names.end());
  return out;
}

template <class Lines>
NameList bgpNeighborsConfigured(const Lines& l) {
  NameList names = uniqueNames(pat().F3, l, indentedStartsWith("neighbor "), false);
  // A member that takes its AS from its peer group has no remote-as line of its own. An
  // unnumbered one ("neighbor eth0 interface peer-group G") carries no address.
  std::set<std::string_view> seen(names.begin(), names.end());
  // seen holds views into names and into the text, so names must not change until this walk ends.
  NameList members;
  eachMatch<2>(pat().F2, l, indentedStartsWith("neighbor "), [&](auto& c) {
    if (drivers::IsIPAddress(c[0]) && seen.insert(c[0]).second) members.emplace_back(c[0]);
  });
  names.insert(names.end(), std::make_move_iterator(members.begin()),
               std::make_move_iterator(members.end()));
  std::sort(names.begin(), names.end());
  return names;
}

template <class Lines>
NameList vrfs(const Lines& l) {
  // First appearances are collected, then sorted into byte order.
  NameList names = uniqueNames(pat().F16, l, startsWith("vrf "), false);
  std::sort(names.begin(), names.end());
  return names;
}

template <class Lines>
MemberMap prefixEntries(const Lines& l) {
  MemberMap out;
  std::string key;
  eachMatch<4>(
      pat().F12, l, prefixListLine,
      [&](auto& c) {
        key.clear();
        // Absent ge or le captures are empty and read as 0; a prefix AppendKey rejects drops the
        // entry.
        if (c[0].empty() || !prefixcanon::AppendKey(key, c[1], atoiFrr(c[2]), atoiFrr(c[3]))) {
          return;
        }
        out.add(c[0], key);
      },
      internal::prefixEntryFast);
  return out;
}

template <class Lines>
NameList sessionKnobs(const Lines& l) {
  UniqueList out;
  // family carries over from the last address-family line F13 matched; no other line clears it.
  std::string family, knob;
  for (std::string_view line : l) {
    std::array<std::string_view, 1> c;
    const std::string_view lt = afterIndent(line);
    if (lt.starts_with("address-family ") && firstMatch(pat().F13, line, c)) {
      family = familyFrr(c[0]);
      continue;
    }
    if (lt.starts_with("neighbor ") && firstMatch(pat().F14, line, c) && !c[0].empty() &&
        !family.empty()) {
      knob.assign(c[0]);
      knob += '/';
      knob += family;
      knob += "|default-originate";
      out.add(knob);
    }
  }
  return out.take();
}

template <class Lines>
std::vector<drivers::ObservedStaticRoute> staticRoutes(const Lines& l) {
  std::vector<drivers::ObservedStaticRoute> out;
  // The VRF in force: set by a "vrf NAME" line and cleared by "exit-vrf".
  std::string vrf;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (std::string_view raw : l) {
    std::string_view line = trimRight(raw);
    std::array<std::string_view, 1> v;
    // F16 needs nothing after the name, so "vrf X" inside a route line never matches here.
    if (line.starts_with("vrf ") && firstMatch(pat().F16, line, v)) {
      vrf = std::string(v[0]);
      continue;
    }
    if (base::TrimSpace(line) == "exit-vrf") {
      vrf.clear();
      continue;
    }
    std::array<std::string_view, 4> c;
    const std::string_view lt = afterIndent(line);
    if (!(lt.starts_with("ip route ") || lt.starts_with("ipv6 route ")) ||
        !firstMatch(pat().F15, line, c)) {
      continue;
    }
    drivers::ObservedStaticRoute r{.VRF = vrf};
    // A "vrf NAME" pair after the next hop overrides the block's VRF; if several appear, the last
    // wins.
    auto rest = base::Fields(c[3]);
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "vrf") r.VRF = std::string(rest[i + 1]);
    }
    // A prefix CanonicalPrefix rejects (empty result) drops the route.
    r.Prefix = drivers::CanonicalPrefix(c[1]);
    if (r.Prefix.empty()) continue;
    const std::string_view hop = c[2];
    // "null0" matches in any letter case; "blackhole" and "reject" only in lower case.
    if (hop == "blackhole" || base::ToLowerASCII(hop) == "null0") {
      r.Type = "discard";
    } else if (hop == "reject") {
      r.Type = "reject";
    } else {
      r.NextHop = std::string(hop);
      r.Type = drivers::IsIPAddress(hop) ? "address" : "interface";
    }
    // Duplicates are judged on VRF, prefix, type and next hop, with the first kept.
    if (seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) out.push_back(std::move(r));
  }
  drivers::SortObservedStaticRoutes(out);
  return out;
}

template <class Lines>
drivers::ObservedMPLS mpls(const Lines& l) {
  std::vector<std::string> protocols, interfaces;
  // True from an unindented "mpls ldp" line until a top-level line reaches the last branch.
  bool inLDP = false;
  for (std::string_view raw : l) {
    std::string_view t = base::TrimSpace(raw);
    // An exact match: indentation or trailing spaces keep this from opening the LDP block.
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
  }
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  return drivers::ObservedMPLS{.Protocols = std::move(p), .Interfaces = std::move(i)};
}

template <class Lines>
std::vector<drivers::ObservedIGP> igp(const Lines& l) {
  std::vector<drivers::ObservedIGP> entries;
  // Interfaces by protocol for OSPF and OSPFv3, and by IS-IS tag for IS-IS.
  std::map<std::string, std::vector<std::string>> byProto, byTag;
  std::string current;
  for (std::string_view raw : l) {
    std::string_view t = base::TrimSpace(raw);
    // Opens an interface block; its indented lines are credited to this name.
    if (raw.starts_with("interface ")) {
      current = std::string(base::TrimSpace(raw.substr(10)));
      continue;
    }
    // Any other top-level line, such as a router line, ends the interface block, so indented lines
    // under a router block are skipped below.
    if (!indented(raw) && !t.empty() && t != "!") current.clear();
    const bool router = raw.starts_with("router ");
    if (!router && (current.empty() || !indented(raw))) continue;
    auto f = base::Fields(t);
    // "router ospf6" also starts with "router ospf", so the ternary tells them apart. E.g. "router
    // ospf vrf red" has Fields ["router","ospf","vrf","red"], giving Instance red.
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
        // E.g. "ip router isis CORE" has the tag at Fields index 3; with no tag the key is empty,
        // matching an untagged "router isis".
        byTag[f.size() >= 4 ? std::string(f[3]) : std::string()].push_back(current);
      }
    }
  }
  // Each ospf entry gets the same list, whatever its Instance; isis entries are matched by tag.
  for (auto& e : entries) {
    const auto& src = e.Protocol == "isis" ? byTag[e.Instance] : byProto[e.Protocol];
    e.Interfaces = src;
  }
  return drivers::NormalizeObservedIGPs(entries);
}

}  // namespace

// A text of only whitespace short-circuits to an empty result without walking lines.
NameList ParseFrrPolicyNames(std::string_view cfg) {
  return blank(cfg) ? NameList{} : policyNames(TextLines(cfg));
}
NameList ParseFrrPrefixListNames(std::string_view cfg) {
  return blank(cfg) ? NameList{} : prefixListNames(TextLines(cfg));
}
NameList ParseFrrCommunityNames(std::string_view cfg) {
  return blank(cfg) ? NameList{} : communityNames(TextLines(cfg));
}
NameList ParseFrrLargeCommunityNames(std::string_view cfg) {
  return blank(cfg) ? NameList{} : largeCommunityNames(TextLines(cfg));
}
NameList ParseFrrAsPathNames(std::string_view cfg) {
  return blank(cfg) ? NameList{} : asPathNames(TextLines(cfg));
}
NameMap ParseFrrCommunityMembers(std::string_view cfg) {
  return blank(cfg) ? NameMap{} : communityMembers(TextLines(cfg)).take();
}
NameMap ParseFrrAsPathMembers(std::string_view cfg) {
  return blank(cfg) ? NameMap{} : asPathMembers(TextLines(cfg)).take();
}
NameList ParseFrrPolicyBindings(std::string_view cfg) {
  return blank(cfg) ? NameList{} : policyBindings(TextLines(cfg));
}
NameMap ParseFrrBgpGroups(std::string_view cfg) {
  return blank(cfg) ? NameMap{} : bgpGroups(TextLines(cfg));
}
NameList ParseFrrBgpNeighborsConfigured(std::string_view cfg) {
  return blank(cfg) ? NameList{} : bgpNeighborsConfigured(TextLines(cfg));
}
NameList ParseFrrVRFs(std::string_view cfg) {
  return blank(cfg) ? NameList{} : vrfs(TextLines(cfg));
}
NameMap ParseFrrPrefixEntries(std::string_view cfg) {
  return blank(cfg) ? NameMap{} : prefixEntries(TextLines(cfg)).take();
}
NameList ParseFrrSessionKnobs(std::string_view cfg) {
  return blank(cfg) ? NameList{} : sessionKnobs(TextLines(cfg));
}
std::vector<drivers::ObservedStaticRoute> ParseFrrStaticRoutes(std::string_view cfg) {
  if (blank(cfg)) return {};
  return staticRoutes(TextLines(cfg));
}
// No blank test here; an empty text simply yields no lines.
drivers::ObservedMPLS ParseFrrMPLS(std::string_view cfg) { return mpls(TextLines(cfg)); }
std::vector<drivers::ObservedIGP> ParseFrrIGP(std::string_view cfg) { return igp(TextLines(cfg)); }

std::vector<std::pair<std::string, Json>> ObservedConfigFrr(std::string_view cfg) {
  std::vector<std::pair<std::string, Json>> out;
  out.reserve(16);
  // One walk over the text hands each reader its share of the lines. The prefix-list lines
  // (most of a big configuration) go to the two readers of prefix lists alone. The rest
  // goes to every other reader, with the first line of each run of prefix-list lines left in:
  // none of those readers matches such a line, and to the ones that follow blocks it ends a
  // block as any top-level line does, however many follow it. Both shares are kept as spans
  // of whole lines (a run of prefix-list lines is one span), not line by line.
  std::vector<std::string_view> listSpans, restSpans;
  // Each line must be a view into cfg, so that end minus from spans the lines between as one
  // contiguous piece.
  const char* listFrom = nullptr;  // the open span of each share, from there to ...End
  const char* listEnd = nullptr;
  const char* restFrom = nullptr;
  const char* restEnd = nullptr;
  // Flushes the open span of one share, if any, and leaves it closed.
  auto close = [](std::vector<std::string_view>& spans, const char*& from, const char* end) {
    if (from == nullptr) return;
    spans.emplace_back(from, static_cast<size_t>(end - from));
    from = nullptr;
  };
  for (std::string_view line : TextLines(cfg)) {
    const char* end = line.data() + line.size();
    // E.g. lines A, P1, P2, B with P lines prefix-list: rest gets spans "A..P1" and "B", and lists
    // gets "P1..P2".
    if (prefixListLine(line)) {
      if (listFrom == nullptr) {
        // The first line of a run belongs to both shares.
        listFrom = line.data();
        if (restFrom == nullptr) restFrom = line.data();
        restEnd = end;
      } else {
        // From the second list line of a run onward, the rest share's span is closed.
        close(restSpans, restFrom, restEnd);
      }
      listEnd = end;
    } else {
      // A non-list line ends the list run.
      close(listSpans, listFrom, listEnd);
      if (restFrom == nullptr) restFrom = line.data();
      restEnd = end;
    }
  }
  // Flushes whatever spans the last line left open.
  close(listSpans, listFrom, listEnd);
  close(restSpans, restFrom, restEnd);
  const internal::SpanLines lists(listSpans), rest(restSpans);
  // Sixteen entries, matching the reserve; their order is the order the state carries.
  out.emplace_back(drivers::kObsCommunities, listJSON(communityNames(rest)));
  out.emplace_back(drivers::kObsLargeCommunities, listJSON(largeCommunityNames(rest)));
  out.emplace_back(drivers::kObsASPathSets, listJSON(asPathNames(rest)));
  out.emplace_back(drivers::kObsPolicyBindings, listJSON(policyBindings(rest)));
  out.emplace_back(drivers::kObsBGPGroups, mapJSON(bgpGroups(rest)));
  out.emplace_back(drivers::kObsBGPNeighborsConfigured, listJSON(bgpNeighborsConfigured(rest)));
  out.emplace_back(drivers::kObsVRFs, listJSON(vrfs(rest)));
  out.emplace_back(drivers::kObsStaticRoutes, Json(staticRoutes(rest)));
  out.emplace_back(drivers::kObsMPLS, Json(mpls(rest)));
  out.emplace_back(drivers::kObsIGP, Json(igp(rest)));
  out.emplace_back(drivers::kObsPrefixListEntries, prefixEntries(lists).takeJSON());
  out.emplace_back(drivers::kObsCommunityMembers, communityMembers(rest).takeJSON());
  out.emplace_back(drivers::kObsASPathMembers, asPathMembers(rest).takeJSON());
  out.emplace_back(drivers::kObsSessionKnobs, listJSON(sessionKnobs(rest)));
  out.emplace_back(drivers::kObsPolicies, listJSON(policyNames(rest)));
  out.emplace_back(drivers::kObsPrefixLists, listJSON(prefixListNames(lists)));
  return out;
}

std::tuple<std::string, std::string, int64_t> classifyFRRInterface(std::string_view name) {
  // The last dot splits parent and VLAN, and it is tested first, so "lo.5" is a subinterface. E.g.
  // "eth0.100" gives parent eth0 and VLAN 100; a non-digit suffix gives VLAN 0.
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
  const json doc = ParseFRRJSON(StripVtyshPrefix(out));
  // Anything but a JSON object keyed by interface name rejects the whole table.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // A key that is absent or null leaves v unchanged and succeeds; a key of any other wrong type
  // fails the whole parse.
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
  // nlohmann's default object is a std::map, so interfaces come out in key order; null entries are
  // skipped.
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
    // A missing MTU reads as 0.
    d.MTU = mtu.value_or(0);
    std::tie(d.Kind, d.Parent, d.VLAN) = classifyFRRInterface(d.Name);
    std::string_view v = base::TrimSpace(vrf);
    // A blank VRF, or "default" in any case, leaves VRF empty.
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
        // A colon in the host part marks IPv6; everything else is filed as IPv4.
        const std::string_view host = std::string_view(cidr).substr(0, cidr.find('/'));
        (host.find(':') != std::string_view::npos ? d.IPv6 : d.IPv4).push_back(std::move(cidr));
      }
    }
    list.push_back(std::move(d));
  }
  return list;
}

}  // namespace nimbrook::frr
