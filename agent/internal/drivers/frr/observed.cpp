#include "internal/drivers/frr/observed.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// Every pattern is anchored at a line start ((?m)^), so it matches at most once per line and
// never needs more than its line: the text is walked once, and a pattern runs only on the
// lines a literal test lets through (the word the pattern demands there).
std::string_view afterIndent(std::string_view line) {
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
template <size_t N, class Filter, class Fn>
void eachMatch(const RE2& re, std::string_view text, Filter&& admit, Fn&& fn,
               Extract<N> fast = nullptr) {
  re2::StringPiece groups[N + 1];
  size_t i = 0;
  while (i < text.size()) {
    const char* nl = static_cast<const char*>(memchr(text.data() + i, '\n', text.size() - i));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (!admit(line)) continue;
    const re2::StringPiece sp(line.data(), line.size());
    std::array<std::string_view, N> caps;
    if (fast != nullptr && fast(line, caps)) {
      fn(caps);
      continue;
    }
    if (!re.Match(sp, 0, line.size(), RE2::ANCHOR_START, groups, static_cast<int>(N + 1))) {
      continue;
    }
    for (size_t k = 0; k < N; ++k) {
      caps[k] = std::string_view(groups[k + 1].data(), groups[k + 1].size());
    }
    fn(caps);
  }
}

// Line filters: the literal a pattern needs at the line start, or after the indentation.
// The first byte decides most lines before any comparison of the whole word.
bool hasPrefix(std::string_view line, std::string_view word) {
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

template <class Filter>
NameList uniqueNames(const RE2& re, std::string_view text, Filter&& admit, bool quotes,
                     Extract<1> fast = nullptr) {
  if (blank(text)) return {};
  UniqueList out;
  eachMatch<1>(
      re, text, admit, [&](auto& c) { out.add(quotes ? stripQuotes(c[0]) : c[0]); }, fast);
  return out.take();
}

template <class Filter>
NameList uniqueObjectNamesFrr(const RE2& re, std::string_view text, Filter&& admit) {
  return uniqueNames(re, text, admit, true);
}
template <class Filter>
NameList uniqueCfgNamesFrr(const RE2& re, std::string_view text, Filter&& admit,
                           Extract<1> fast = nullptr) {
  return uniqueNames(re, text, admit, false, fast);
}

// Builds a NameMap whose lists keep first appearance and hold each value once. Lines of one
// list mostly come together, so the list last used is remembered; a list's values are found
// again through an index set over the list itself (no second copy of each value).
class MemberMap {
 public:
  void add(std::string_view name, std::string value) {
    if (current_ == nullptr || currentName_ != name) {
      auto [it, fresh] = lists_.try_emplace(std::string(name));
      if (fresh) it->second = std::make_unique<list>();
      current_ = it->second.get();
      currentName_ = it->first;
    }
    current_->values.push_back(std::move(value));
    if (!current_->seen.insert(current_->values.size() - 1).second) current_->values.pop_back();
  }
  NameMap take() {
    NameMap out;
    for (auto& [k, l] : lists_) out.emplace_hint(out.end(), k, std::move(l->values));
    return out;
  }

 private:
  struct list {
    std::vector<std::string> values;
    struct hash {
      const std::vector<std::string>* v;
      size_t operator()(size_t i) const { return std::hash<std::string>()((*v)[i]); }
    };
    struct eq {
      const std::vector<std::string>* v;
      bool operator()(size_t a, size_t b) const { return (*v)[a] == (*v)[b]; }
    };
    std::unordered_set<size_t, hash, eq> seen{16, hash{&values}, eq{&values}};
  };
  std::map<std::string, std::unique_ptr<list>, std::less<>> lists_;
  list* current_ = nullptr;
  std::string_view currentName_;
};

template <class Filter, class Canon>
NameMap collectFrr(const RE2& re, std::string_view text, Filter&& admit, Canon&& canon) {
  if (blank(text)) return {};
  MemberMap out;
  eachMatch<2>(re, text, admit, [&](auto& c) {
    std::string value = canon(base::TrimSpace(c[1]));
    if (c[0].empty() || value.empty()) return;
    out.add(c[0], std::move(value));
  });
  return out.take();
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

// The texts move into the JSON values instead of being copied (big configurations have
// hundreds of thousands of them).
Json listJSON(NameList&& l) {
  Json j = Json::array();
  auto& arr = j.get_ref<Json::array_t&>();
  arr.reserve(l.size());
  for (auto& v : l) arr.emplace_back(std::move(v));
  return j;
}
// The keys of m are unique and sorted already: appended straight to the object's storage,
// since a keyed insert into an ordered object searches it linearly (quadratic for big maps).
Json mapJSON(NameMap&& m) {
  Json j = Json::object();
  auto& store =
      static_cast<std::vector<std::pair<const std::string, Json>>&>(j.get_ref<Json::object_t&>());
  store.reserve(m.size());
  for (auto& [k, v] : m) store.emplace_back(k, listJSON(std::move(v)));
  return j;
}

}  // namespace

namespace internal {

namespace {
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
  if (!line.starts_with("route-map ")) return false;
  caps[0] = word(line.substr(10));
  return !caps[0].empty();
}

bool prefixListNameFast(std::string_view line, std::array<std::string_view, 1>& caps) {
  std::string_view rest;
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
  std::array<std::string_view, 12> t;
  size_t n = 0;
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
  if (n < 5 || (t[0] != "ip" && t[0] != "ipv6") || t[1] != "prefix-list") return false;
  size_t a = 3;
  if (t[3] == "seq" && n >= 7 && digits(t[4]) && (t[5] == "permit" || t[5] == "deny")) {
    a = 5;
  } else if (t[3] != "permit" && t[3] != "deny") {
    return false;
  }
  caps = {t[2], t[a + 1], {}, {}};
  size_t k = a + 2;
  if (k + 1 < n && t[k] == "ge" && digits(t[k + 1])) {
    caps[2] = t[k + 1];
    k += 2;
  }
  if (k + 1 < n && t[k] == "le" && digits(t[k + 1])) {
    caps[3] = t[k + 1];
    k += 2;
  }
  return k == n;
}

bool prefixEntryRE2(std::string_view line, std::array<std::string_view, 4>& caps) {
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
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

NameList ParseFrrPolicyNames(std::string_view cfg) {
  return uniqueCfgNamesFrr(pat().F10, cfg, startsWith("route-map "), internal::routeMapNameFast);
}
NameList ParseFrrPrefixListNames(std::string_view cfg) {
  return uniqueCfgNamesFrr(pat().F11, cfg, prefixListLine, internal::prefixListNameFast);
}
NameList ParseFrrCommunityNames(std::string_view cfg) {
  return uniqueObjectNamesFrr(pat().F6, cfg, indentedStartsWith("bgp community-list "));
}
NameList ParseFrrLargeCommunityNames(std::string_view cfg) {
  return uniqueObjectNamesFrr(pat().F7, cfg, indentedStartsWith("bgp large-community-list "));
}
NameList ParseFrrAsPathNames(std::string_view cfg) {
  return uniqueObjectNamesFrr(pat().F8, cfg, indentedStartsWith("bgp as-path access-list "));
}

NameMap ParseFrrCommunityMembers(std::string_view cfg) {
  return collectFrr(pat().F4, cfg, startsWith("bgp "),
                    [](std::string_view v) { return bgpcanon::Community(v); });
}
NameMap ParseFrrAsPathMembers(std::string_view cfg) {
  return collectFrr(pat().F5, cfg, startsWith("bgp as-path access-list "),
                    [](std::string_view v) { return std::string(v); });
}

NameList ParseFrrPolicyBindings(std::string_view cfg) {
  if (blank(cfg)) return {};
  UniqueList out;
  eachMatch<3>(pat().F9, cfg, indentedStartsWith("neighbor "), [&](auto& c) {
    out.add(fmt::format("{}|{}|{}", c[0], c[2] == "in" ? "import" : "export", c[1]));
  });
  return out.take();
}

NameMap ParseFrrBgpGroups(std::string_view cfg) {
  NameMap out;
  if (blank(cfg)) return out;
  eachMatch<1>(pat().F1, cfg, indentedStartsWith("neighbor "),
               [&](auto& c) { out[std::string(c[0])]; });
  std::set<std::pair<std::string, std::string>> seen;
  eachMatch<2>(pat().F2, cfg, indentedStartsWith("neighbor "), [&](auto& c) {
    auto& list = out[std::string(c[1])];
    if (seen.emplace(std::string(c[1]), std::string(c[0])).second) list.emplace_back(c[0]);
  });
  for (auto& [_, l] : out) std::sort(l.begin(), l.end());
  return out;
}

NameList ParseFrrBgpNeighborsConfigured(std::string_view cfg) {
  NameList l = uniqueCfgNamesFrr(pat().F3, cfg, indentedStartsWith("neighbor "));
  std::sort(l.begin(), l.end());
  return l;
}

NameList ParseFrrVRFs(std::string_view cfg) {
  NameList l = uniqueCfgNamesFrr(pat().F16, cfg, startsWith("vrf "));
  std::sort(l.begin(), l.end());
  return l;
}

NameMap ParseFrrPrefixEntries(std::string_view cfg) {
  if (blank(cfg)) return {};
  MemberMap out;
  eachMatch<4>(
      pat().F12, cfg, prefixListLine,
      [&](auto& c) {
        std::string key = prefixcanon::Key(c[1], atoiFrr(c[2]), atoiFrr(c[3]));
        if (c[0].empty() || key.empty()) return;
        out.add(c[0], std::move(key));
      },
      internal::prefixEntryFast);
  return out.take();
}

NameList ParseFrrSessionKnobs(std::string_view cfg) {
  if (blank(cfg)) return {};
  UniqueList out;
  std::string family;
  eachLine(cfg, [&](std::string_view line) {
    std::array<std::string_view, 1> c;
    const std::string_view lt = afterIndent(line);
    if (lt.starts_with("address-family ") && firstMatch(pat().F13, line, c)) {
      family = familyFrr(c[0]);
      return;
    }
    if (lt.starts_with("neighbor ") && firstMatch(pat().F14, line, c) && !c[0].empty() &&
        !family.empty()) {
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
    if (line.starts_with("vrf ") && firstMatch(pat().F16, line, v)) {
      vrf = std::string(v[0]);
      return;
    }
    if (base::TrimSpace(line) == "exit-vrf") {
      vrf.clear();
      return;
    }
    std::array<std::string_view, 4> c;
    const std::string_view lt = afterIndent(line);
    if (!(lt.starts_with("ip route ") || lt.starts_with("ipv6 route ")) ||
        !firstMatch(pat().F15, line, c)) {
      return;
    }
    drivers::ObservedStaticRoute r{.VRF = vrf};
    auto rest = base::Fields(c[3]);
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
    const bool router = raw.starts_with("router ");
    if (!router && (current.empty() || !indented(raw))) return;
    auto f = base::Fields(t);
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
