#include "internal/drivers/vyos/observed.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::vyos {

namespace {

// The patterns as the router's set lines need them; compiled once, read-only afterwards.
struct Patterns {
  RE2 V1{R"((?m)^set protocols bgp peer-group (\S+))"};
  RE2 V2{R"((?m)^set protocols bgp neighbor (\S+) peer-group '?([^'\s]+)'?)"};
  RE2 V3{R"((?m)^set protocols bgp neighbor (\S+))"};
  RE2 V4{R"(^set policy (route-map|prefix-list6?|community-list|as-path-list) '?([^'\s]+)'?)"};
  RE2 V5{R"((?m)^\s*set firewall (ipv4|ipv6) name '?([^'\s]+)'?)"};
  RE2 V6{
      R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) jump-target '?([^'\s]+)'?)"};
  RE2 V7{
      R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) (inbound|outbound)-interface name '?([^'\s]+)'?)"};
  RE2 V8{
      R"((?m)^set (?:vrf name (\S+) )?protocols (ospfv3|ospf|isis)(?: interface '?([^'\s]+)'?)?)"};
  RE2 V9{
      R"((?m)^set policy (?:large-)?community-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)"};
  RE2 V10{R"((?m)^set policy as-path-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)"};
  RE2 V11{R"((?m)^set protocols (mpls ldp|mpls|segment-routing)(?: interface '?([^'\s]+)'?)?)"};
  RE2 V12{R"((?m)^set policy community-list '?([^'\s]+)'?)"};
  RE2 V13{R"((?m)^set policy large-community-list '?([^'\s]+)'?)"};
  RE2 V14{R"((?m)^set policy as-path-list '?([^'\s]+)'?)"};
  RE2 V15{
      R"((?m)^set protocols bgp (peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? route-map (import|export) '?([^'\s]+)'?)"};
  RE2 V16{
      R"((?m)^set policy prefix-list6? '?([^'\s]+)'? rule '?(\d+)'? (prefix|ge|le) '?([^'\s]+)'?)"};
  RE2 V17{
      R"((?m)^set protocols bgp (?:peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? default-originate)"};
  RE2 V18{
      R"((?m)^set (?:vrf name (\S+) )?protocols static route6? (\S+) (blackhole|reject|next-hop|interface)(?: (\S+))?)"};
  RE2 V19{R"((?m)^set vrf name (\S+) table )"};
};

const Patterns& pat() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

namespace internal {

namespace {

bool re2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A walk over one line by the pieces of a pattern. Each piece has exactly one way to match
// (the tokens are maximal and every piece after a token begins with a blank), so a piece that
// fails means the pattern does not match the line at all.
struct cursor {
  std::string_view line;
  size_t i = 0;
  // RE2 reads the line as UTF-8: a class such as [^'\s] takes a well-formed sequence whole and
  // stops at a malformed one. Rather than copy its decoder, a value with any non-ASCII byte
  // marks the walk as undecided and the caller asks the pattern itself.
  bool wide = false;
  bool lit(std::string_view w) {
    if (line.substr(i).starts_with(w)) {
      i += w.size();
      return true;
    }
    return false;
  }
  // '?([^'\s]+)'? , or '?(\d+)'? with digits.
  bool tok(std::string_view& cap, bool digits = false) {
    if (i < line.size() && line[i] == '\'') ++i;
    size_t j = i;
    while (j < line.size() && (digits ? (line[j] >= '0' && line[j] <= '9')
                                      : (line[j] != '\'' && !re2Space(line[j])))) {
      if (!digits && nonAscii(line[j])) {
        wide = true;
        return false;
      }
      ++j;
    }
    if (j == i) return false;
    cap = line.substr(i, j - i);
    i = j;
    if (i < line.size() && line[i] == '\'') ++i;
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& words, std::string_view& cap) {
    for (auto w : words) {
      if (lit(w)) {
        cap = line.substr(i - w.size(), w.size());
        return true;
      }
    }
    return false;
  }
  // '?([^']+?)'?\s*$ : the rest of the line.
  bool lazyValueToEnd(std::string_view& cap) {
    std::string_view r = line.substr(i);
    if (std::any_of(r.begin(), r.end(), nonAscii)) {
      wide = true;
      return false;
    }
    if (!r.empty() && r[0] == '\'') r.remove_prefix(1);
    auto allSpace = [](std::string_view t) {
      for (char c : t) {
        if (!re2Space(c)) return false;
      }
      return true;
    };
    size_t q = r.find('\'');
    if (q != std::string_view::npos) {
      if (q == 0 || !allSpace(r.substr(q + 1))) return false;
      cap = r.substr(0, q);
      return true;
    }
    if (r.empty()) return false;
    size_t k = r.size();
    while (k > 1 && re2Space(r[k - 1])) --k;
    cap = r.substr(0, k);
    return true;
  }
};

template <size_t N>
bool re2Captures(const RE2& re, std::string_view line, std::array<std::string_view, N>& c) {
  re2::StringPiece g[N + 1];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, g,
                static_cast<int>(N + 1))) {
    return false;
  }
  for (size_t k = 0; k < N; ++k) c[k] = std::string_view(g[k + 1].data(), g[k + 1].size());
  return true;
}

}  // namespace

bool prefixRuleFast(std::string_view line, std::array<std::string_view, 4>& c) {
  cursor k{line};
  const bool ok = (k.lit("set policy prefix-list ") || k.lit("set policy prefix-list6 ")) &&
                  k.tok(c[0]) && k.lit(" rule ") && k.tok(c[1], true) && k.lit(" ") &&
                  k.oneOf(std::array<std::string_view, 3>{"prefix", "ge", "le"}, c[2]) &&
                  k.lit(" ") && k.tok(c[3]);
  return k.wide ? re2Captures(pat().V16, line, c) : ok;
}

bool communityRegexFast(std::string_view line, std::array<std::string_view, 2>& c, bool asPath) {
  cursor k{line};
  std::string_view rule;
  if (asPath) {
    if (!k.lit("set policy as-path-list ")) return false;
  } else if (!k.lit("set policy community-list ") && !k.lit("set policy large-community-list ")) {
    return false;
  }
  const bool ok = k.tok(c[0]) && k.lit(" rule ") && k.tok(rule, true) && k.lit(" regex ") &&
                  k.lazyValueToEnd(c[1]);
  return k.wide ? re2Captures(asPath ? pat().V10 : pat().V9, line, c) : ok;
}

bool prefixRuleRE2(std::string_view line, std::array<std::string_view, 4>& c) {
  return re2Captures(pat().V16, line, c);
}
bool communityRegexRE2(std::string_view line, std::array<std::string_view, 2>& c, bool asPath) {
  return re2Captures(asPath ? pat().V10 : pat().V9, line, c);
}
bool bindingRE2(std::string_view line, std::array<std::string_view, 5>& c) {
  return re2Captures(pat().V15, line, c);
}

bool bindingFast(std::string_view line, std::array<std::string_view, 5>& c) {
  cursor k{line};
  const bool ok = k.lit("set protocols bgp ") &&
                  k.oneOf(std::array<std::string_view, 2>{"peer-group", "neighbor"}, c[0]) &&
                  k.lit(" ") && k.tok(c[1]) && k.lit(" address-family ") && k.tok(c[2]) &&
                  k.lit(" route-map ") &&
                  k.oneOf(std::array<std::string_view, 2>{"import", "export"}, c[3]) &&
                  k.lit(" ") && k.tok(c[4]);
  return k.wide ? re2Captures(pat().V15, line, c) : ok;
}

}  // namespace internal

namespace {

// Each line is matched on its own from its first byte: a pattern anchored with (?m)^ finds
// exactly these matches in the whole text, and a line filter keeps RE2 off most lines.
template <size_t N, class Filter, class Fn>
void eachMatch(const RE2& re, std::string_view text, Filter&& admit, Fn&& fn) {
  re2::StringPiece groups[N + 1];
  size_t i = 0;
  while (i < text.size()) {
    const char* nl = static_cast<const char*>(memchr(text.data() + i, '\n', text.size() - i));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (!admit(line)) continue;
    if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                  groups, static_cast<int>(N + 1))) {
      continue;
    }
    std::array<std::string_view, N> caps;
    for (size_t k = 0; k < N; ++k) {
      caps[k] = groups[k + 1].data() == nullptr
                    ? std::string_view()
                    : std::string_view(groups[k + 1].data(), groups[k + 1].size());
    }
    fn(caps);
  }
}

// As eachMatch, with a matcher that reads the captures straight from the line.
template <size_t N, class Filter, class Match, class Fn>
void eachFast(std::string_view text, Filter&& admit, Match&& match, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    const char* nl = static_cast<const char*>(memchr(text.data() + i, '\n', text.size() - i));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (!admit(line)) continue;
    std::array<std::string_view, N> caps;
    if (match(line, caps)) fn(caps);
  }
}

template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i <= text.size()) {
    const char* nl = static_cast<const char*>(memchr(text.data() + i, '\n', text.size() - i));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    fn(text.substr(i, end - i));
    i = end + 1;
  }
}

bool hasPrefix(std::string_view line, std::string_view word) {
  return !line.empty() && line[0] == word[0] && line.starts_with(word);
}
auto startsWith(std::string_view word) {
  return [word](std::string_view line) { return hasPrefix(line, word); };
}
auto startsWithEither(std::string_view a, std::string_view b) {
  return [a, b](std::string_view line) { return hasPrefix(line, a) || hasPrefix(line, b); };
}
std::string_view afterIndent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                             line[i] == '\f' || line[i] == '\v')) {
    ++i;
  }
  return line.substr(i);
}
auto indentedStartsWith(std::string_view word) {
  return [word](std::string_view line) { return hasPrefix(afterIndent(line), word); };
}

bool blank(std::string_view t) { return base::TrimSpace(t).empty(); }

// First-appearance list without repeats. add takes a view that stays valid for the list's
// life (a piece of the parsed text); addOwned keeps its own copy.
class UniqueList {
 public:
  bool add(std::string_view s) {
    if (s.empty() || !seen_.emplace(s).second) return false;
    list_.emplace_back(s);
    return true;
  }
  bool addOwned(std::string s) {
    if (s.empty() || seen_.contains(s)) return false;
    owned_.push_back(std::move(s));
    return add(owned_.back());
  }
  size_t size() const { return list_.size(); }
  NameList take() { return std::move(list_); }

 private:
  std::unordered_set<std::string_view> seen_;
  std::deque<std::string> owned_;
  NameList list_;
};

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first);
    return a ^
           (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The fourth blank-separated field of a line, or empty.
std::string_view fourthField(std::string_view line) {
  size_t i = 0;
  for (int f = 0; f < 4; ++f) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (f == 3) return line.substr(i, j - i);
    i = j;
  }
  return {};
}

template <class Filter>
NameList uniqueObjectNamesVyOS(const RE2& re, std::string_view text, Filter&& admit,
                               bool unquote = true) {
  if (blank(text)) return {};
  UniqueList out;
  eachMatch<1>(re, text, admit, [&](auto& c) { out.add(unquote ? unquoteVyOS(c[0]) : c[0]); });
  return out.take();
}

// One list of a member map: values in first-appearance order without repeats. Small lists
// (the usual case) are searched in place; a set is kept only once a list grows.
class memberList {
 public:
  explicit memberList(std::vector<std::string>* values) : values_(values) {}
  void add(std::string value) {
    if (seen_) {
      if (!seen_->insert(value).second) return;
    } else {
      if (std::find(values_->begin(), values_->end(), value) != values_->end()) return;
      if (values_->size() >= 16)
        seen_ = std::make_unique<std::unordered_set<std::string>>(values_->begin(), values_->end());
      if (seen_) seen_->insert(value);
    }
    values_->push_back(std::move(value));
  }

 private:
  std::vector<std::string>* values_;
  std::unique_ptr<std::unordered_set<std::string>> seen_;
};

template <class Filter, class Canon>
NameMap collectVyOS(bool asPath, std::string_view text, Filter&& admit, Canon&& canon) {
  NameMap out;
  if (blank(text)) return out;
  std::unordered_map<std::string_view, memberList> lists;
  auto match = [asPath](std::string_view line, std::array<std::string_view, 2>& c) {
    return internal::communityRegexFast(line, c, asPath);
  };
  eachFast<2>(text, admit, match, [&](auto& c) {
    std::string_view name = c[0];
    std::string value = canon(base::TrimSpace(c[1]));
    if (name.empty() || value.empty()) return;
    auto it = lists.find(name);
    if (it == lists.end()) it = lists.try_emplace(name, &out[std::string(name)]).first;
    it->second.add(std::move(value));
  });
  return out;
}

bool isIPAddress(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  char buf[65];
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

std::optional<NameList> namesFromSetLines(std::string_view text, bool routeMaps) {
  UniqueList out;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    const bool setLine = routeMaps ? line.starts_with("set policy route-map ")
                                   : (line.starts_with("set policy prefix-list ") ||
                                      line.starts_with("set policy prefix-list6 "));
    if (setLine) {
      out.add(unquoteVyOS(fourthField(line)));
      return;
    }
    // The brace form of config.boot: "route-map NAME {".
    if (!routeMaps || line.find("route-map ") == std::string_view::npos ||
        line.find('{') == std::string_view::npos) {
      return;
    }
    auto f = base::Fields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "route-map") continue;
      std::string_view n = f[i + 1];
      if (n.ends_with("{")) n.remove_suffix(1);
      out.add(base::TrimSpace(n));
    }
  });
  if (out.size() == 0) return std::nullopt;
  return out.take();
}

bool equalFoldUP(std::string_view s) { return base::ToLowerASCII(s) == "up"; }

}  // namespace

std::string_view unquoteVyOS(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

int64_t atoiVyOS(std::string_view s) {
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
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
  for (const auto& p : v.Policies) j["policies"].push_back(p);
  j["bindings"] = drivers::Json::array();
  for (const auto& b : v.Bindings) j["bindings"].push_back(b);
}

std::optional<NameList> extractRouteMapNames(std::string_view text) {
  return namesFromSetLines(text, true);
}
std::optional<NameList> extractPrefixListNames(std::string_view text) {
  return namesFromSetLines(text, false);
}

NameList ParseVyOSCommunityNames(std::string_view text) {
  return uniqueObjectNamesVyOS(pat().V12, text, startsWith("set policy community-list "));
}
NameList ParseVyOSLargeCommunityNames(std::string_view text) {
  return uniqueObjectNamesVyOS(pat().V13, text, startsWith("set policy large-community-list "));
}
NameList ParseVyOSAsPathNames(std::string_view text) {
  return uniqueObjectNamesVyOS(pat().V14, text, startsWith("set policy as-path-list "));
}

NameMap ParseVyOSCommunityMembers(std::string_view text) {
  return collectVyOS(
      false, text,
      startsWithEither("set policy community-list ", "set policy large-community-list "),
      [](std::string_view v) { return bgpcanon::Community(v); });
}
NameMap ParseVyOSAsPathMembers(std::string_view text) {
  return collectVyOS(true, text, startsWith("set policy as-path-list "),
                     [](std::string_view v) { return std::string(v); });
}

NameList ParseVyOSPolicyBindings(std::string_view text) {
  if (blank(text)) return {};
  UniqueList out;
  eachFast<5>(text, startsWith("set protocols bgp "), internal::bindingFast, [&](auto& c) {
    std::string key = c[0] == "peer-group" ? "group:" : "";
    key += c[1];
    key += '/';
    key += c[2];
    key += '|';
    key += c[3];
    key += '|';
    key += c[4];
    out.addOwned(std::move(key));
  });
  return out.take();
}

NameList ParseVyOSSessionKnobs(std::string_view text) {
  if (blank(text)) return {};
  UniqueList out;
  eachMatch<2>(pat().V17, text, startsWith("set protocols bgp "), [&](auto& c) {
    if (c[0].empty()) return;
    const char* fam = c[1].find('6') != std::string_view::npos ? "ipv6" : "ipv4";
    out.addOwned(fmt::format("{}/{}|default-originate", c[0], fam));
  });
  return out.take();
}

NameMap ParseVyOSBgpGroups(std::string_view text) {
  NameMap out;
  if (blank(text)) return out;
  eachMatch<1>(pat().V1, text, startsWith("set protocols bgp peer-group"), [&](auto& c) {
    std::string_view n = c[0];
    while (!n.empty() && n.front() == '\'') n.remove_prefix(1);
    while (!n.empty() && n.back() == '\'') n.remove_suffix(1);
    if (!n.empty()) out[std::string(n)];
  });
  std::set<std::pair<std::string, std::string>> seen;
  eachMatch<2>(pat().V2, text, startsWith("set protocols bgp neighbor "), [&](auto& c) {
    auto& list = out[std::string(c[1])];
    if (seen.emplace(std::string(c[1]), std::string(c[0])).second) list.emplace_back(c[0]);
  });
  for (auto& [_, l] : out) std::sort(l.begin(), l.end());
  return out;
}

NameList ParseVyOSBgpNeighborsConfigured(std::string_view text) {
  NameList l =
      uniqueObjectNamesVyOS(pat().V3, text, startsWith("set protocols bgp neighbor "), false);
  std::sort(l.begin(), l.end());
  return l;
}

NameList ParseVyOSVRFs(std::string_view text) {
  NameList l = uniqueObjectNamesVyOS(pat().V19, text, startsWith("set vrf name "), false);
  std::sort(l.begin(), l.end());
  return l;
}

std::vector<drivers::ObservedStaticRoute> ParseVyOSStaticRoutes(std::string_view text) {
  std::vector<drivers::ObservedStaticRoute> out;
  if (blank(text)) return out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  eachMatch<4>(pat().V18, text, startsWithEither("set protocols static ", "set vrf name "),
               [&](auto& c) {
                 std::string prefix = drivers::CanonicalPrefix(c[1]);
                 if (prefix.empty()) return;
                 std::string type, hop;
                 if (c[2] == "reject") {
                   type = "reject";
                 } else if (c[2] == "blackhole") {
                   type = "discard";
                 } else if (c[2] == "interface" && !c[3].empty()) {
                   type = "interface";
                   hop = c[3];
                 } else if (isIPAddress(c[3])) {
                   type = "address";
                   hop = c[3];
                 } else {
                   return;
                 }
                 drivers::ObservedStaticRoute r{std::string(c[0]), prefix, type, hop};
                 if (seen.emplace(r.VRF, r.Prefix, r.Type, r.NextHop).second) {
                   out.push_back(std::move(r));
                 }
               });
  drivers::SortObservedStaticRoutes(out);
  return out;
}

drivers::ObservedMPLS ParseVyOSMPLS(std::string_view text) {
  drivers::ObservedMPLS m;
  m.Protocols.emplace();
  m.Interfaces.emplace();
  if (!blank(text)) {
    eachMatch<2>(pat().V11, text, startsWith("set protocols "), [&](auto& c) {
      m.Protocols->emplace_back(c[0] == "mpls ldp" ? "ldp" : c[0]);
      if (!c[1].empty()) m.Interfaces->emplace_back(c[1]);
    });
  }
  drivers::ObservedMPLS n = drivers::NormalizeObservedMPLS(m);
  if (!n.Protocols) n.Protocols.emplace();
  if (!n.Interfaces) n.Interfaces.emplace();
  return n;
}

std::vector<drivers::ObservedIGP> ParseVyOSIGP(std::string_view text) {
  std::vector<drivers::ObservedIGP> entries;
  if (blank(text)) return entries;
  eachMatch<3>(pat().V8, text, startsWithEither("set protocols ", "set vrf name "), [&](auto& c) {
    drivers::ObservedIGP e{std::string(c[1]), std::string(c[0]), std::nullopt};
    if (!c[2].empty()) e.Interfaces = std::vector<std::string>{std::string(c[2])};
    entries.push_back(std::move(e));
  });
  return drivers::NormalizeObservedIGPs(entries);
}

NameMap ParseVyOSPrefixEntries(std::string_view text) {
  NameMap out;
  if (blank(text)) return out;
  struct rule {
    std::string_view list;
    std::string_view prefix, ge, le;
  };
  std::vector<rule> rules;
  std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, PairHash> index;
  std::unordered_map<std::string_view, memberList> lists;
  eachFast<4>(text, startsWith("set policy prefix-list"), internal::prefixRuleFast, [&](auto& c) {
    auto [it, fresh] = index.try_emplace({c[0], c[1]}, rules.size());
    if (fresh) rules.push_back({c[0], {}, {}, {}});
    rule& r = rules[it->second];
    (c[2] == "prefix" ? r.prefix : c[2] == "ge" ? r.ge : r.le) = c[3];
    if (!lists.contains(c[0])) lists.try_emplace(c[0], &out[std::string(c[0])]);
  });
  for (const auto& r : rules) {
    if (r.prefix.empty()) continue;
    std::string key = prefixcanon::Key(r.prefix, atoiVyOS(r.ge), atoiVyOS(r.le));
    if (key.empty()) continue;
    lists.find(r.list)->second.add(std::move(key));
  }
  return out;
}

ObservedFirewall ParseVyOSFirewall(std::string_view text) {
  ObservedFirewall fw;
  if (blank(text)) return fw;
  std::set<std::pair<std::string, std::string>> seenFilters;
  eachMatch<2>(pat().V5, text, indentedStartsWith("set firewall "), [&](auto& c) {
    if (seenFilters.emplace(std::string(c[0]), std::string(c[1])).second) {
      fw.Policies.push_back({std::string(c[1]), std::string(c[0])});
    }
  });
  struct jump {
    std::string target, iface, direction;
  };
  std::map<std::string, jump> rules;
  auto ruleKey = [](auto& c) { return fmt::format("{}/{}/{}", c[0], c[1], c[2]); };
  eachMatch<4>(pat().V6, text, indentedStartsWith("set firewall "),
               [&](auto& c) { rules[ruleKey(c)].target = c[3]; });
  eachMatch<5>(pat().V7, text, indentedStartsWith("set firewall "), [&](auto& c) {
    jump& j = rules[ruleKey(c)];
    j.iface = c[4];
    j.direction = c[3] == "outbound" ? "out" : "in";
  });
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& [_, j] : rules) {
    if (j.target.empty() || j.iface.empty()) continue;
    if (seen.emplace(j.iface, j.direction, j.target).second) {
      fw.Bindings.push_back({j.iface, j.direction, j.target});
    }
  }
  return fw;
}

NameList ParseVyOSDeclaredNames(std::string_view text) {
  UniqueList out;
  eachLine(text, [&](std::string_view raw) {
    if (out.size() >= 5) return;
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("set policy ")) return;
    re2::StringPiece g[3];
    if (!pat().V4.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                        RE2::ANCHOR_START, g, 3)) {
      return;
    }
    out.add(unquoteVyOS(std::string_view(g[2].data(), g[2].size())));
  });
  return out.take();
}

std::string interfaceKind(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return drivers::kKindSubinterface;
  if (name.starts_with("lo")) return drivers::kKindLoopback;
  if (name.starts_with("bond")) return drivers::kKindLAG;
  if (name.starts_with("eth")) return drivers::kKindPhysical;
  return drivers::kKindOther;
}

namespace {

// A field of one record read the way a typed decoder would: absent or null leaves the default,
// the wrong JSON type fails the whole document.
bool getString(const nlohmann::json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getInt(const nlohmann::json& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

struct ipAddrEntry {
  std::string ifname, operstate, link, ifalias, master, infoKind;
  std::vector<std::string> flags;
  int64_t mtu = 0;
  struct addr {
    std::string family, local;
    int64_t prefixlen = 0;
  };
  std::vector<addr> addrs;
};

bool decodeEntry(const nlohmann::json& o, ipAddrEntry& e) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  if (!getString(o, "ifname", e.ifname) || !getString(o, "operstate", e.operstate) ||
      !getString(o, "link", e.link) || !getString(o, "ifalias", e.ifalias) ||
      !getString(o, "master", e.master) || !getInt(o, "mtu", e.mtu)) {
    return false;
  }
  if (auto it = o.find("flags"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& f : *it) {
      if (!f.is_string()) return false;
      e.flags.push_back(f.get<std::string>());
    }
  }
  if (auto it = o.find("linkinfo"); it != o.end() && !it->is_null()) {
    if (!it->is_object() || !getString(*it, "info_kind", e.infoKind)) return false;
  }
  if (auto it = o.find("addr_info"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& a : *it) {
      ipAddrEntry::addr x;
      if (a.is_null()) {
        e.addrs.push_back(x);
        continue;
      }
      if (!a.is_object() || !getString(a, "family", x.family) || !getString(a, "local", x.local) ||
          !getInt(a, "prefixlen", x.prefixlen)) {
        return false;
      }
      e.addrs.push_back(std::move(x));
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<drivers::DiscoveredInterface>> parseIPJSONInterfaces(
    std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || !base::JSONDepthWithin(text, 64)) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) return std::nullopt;
  std::vector<ipAddrEntry> entries;
  if (doc.is_array()) {
    entries.reserve(doc.size());
    for (const auto& o : doc) {
      ipAddrEntry e;
      if (!decodeEntry(o, e)) return std::nullopt;
      entries.push_back(std::move(e));
    }
  }
  std::map<std::string, std::vector<std::string>> members;
  std::set<std::string> vrfs;
  for (const auto& e : entries) {
    if (!e.master.empty()) members[e.master].push_back(e.ifname);
    if (base::ToLowerASCII(e.infoKind) == "vrf" && !e.ifname.empty()) vrfs.insert(e.ifname);
  }
  std::vector<drivers::DiscoveredInterface> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.ifname.empty()) continue;
    drivers::DiscoveredInterface d;
    d.Name = e.ifname;
    d.Kind = interfaceKind(e.ifname);
    d.AdminUp = std::any_of(e.flags.begin(), e.flags.end(), equalFoldUP);
    d.OperUp = equalFoldUP(e.operstate);
    d.MTU = e.mtu;
    d.Description = std::string(base::TrimSpace(e.ifalias));
    if (!e.master.empty() && vrfs.contains(e.master)) d.VRF = e.master;
    if (auto dot = e.ifname.rfind('.'); dot != std::string::npos) {
      d.Parent = !e.link.empty() ? e.link : e.ifname.substr(0, dot);
      d.VLAN = atoiVyOS(std::string_view(e.ifname).substr(dot + 1));
    }
    if (d.Kind == drivers::kKindLAG) {
      if (auto it = members.find(e.ifname); it != members.end()) d.LAGMembers = it->second;
    }
    for (const auto& a : e.addrs) {
      if (a.local.empty()) continue;
      std::string cidr = fmt::format("{}/{}", a.local, a.prefixlen);
      if (a.family == "inet") {
        d.IPv4.push_back(std::move(cidr));
      } else if (a.family == "inet6") {
        d.IPv6.push_back(std::move(cidr));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// The texts move into the JSON values instead of being copied.
drivers::Json listJSON(NameList&& l) {
  drivers::Json j = drivers::Json::array();
  auto& arr = j.get_ref<drivers::Json::array_t&>();
  arr.reserve(l.size());
  for (auto& v : l) arr.emplace_back(std::move(v));
  return j;
}
// The keys of m are unique and sorted already: appended straight to the object's storage,
// since a keyed insert into an ordered object searches it linearly (quadratic for big maps).
drivers::Json mapJSON(NameMap&& m) {
  drivers::Json j = drivers::Json::object();
  auto& store = static_cast<std::vector<std::pair<const std::string, drivers::Json>>&>(
      j.get_ref<drivers::Json::object_t&>());
  store.reserve(m.size());
  for (auto& [k, v] : m) store.emplace_back(k, listJSON(std::move(v)));
  return j;
}

}  // namespace

std::vector<std::pair<std::string, drivers::Json>> observedConfigVyOS(std::string_view text) {
  auto optList = [](std::optional<NameList> l) {
    return l ? listJSON(std::move(*l)) : drivers::Json(nullptr);
  };
  auto mapJson = [](NameMap m) { return mapJSON(std::move(m)); };
  auto listJson = [](NameList l) { return listJSON(std::move(l)); };
  std::vector<std::pair<std::string, drivers::Json>> out;
  out.reserve(17);
  out.emplace_back(drivers::kObsFirewall, drivers::Json(ParseVyOSFirewall(text)));
  out.emplace_back(drivers::kObsCommunities, listJson(ParseVyOSCommunityNames(text)));
  out.emplace_back(drivers::kObsLargeCommunities, listJson(ParseVyOSLargeCommunityNames(text)));
  out.emplace_back(drivers::kObsASPathSets, listJson(ParseVyOSAsPathNames(text)));
  out.emplace_back(drivers::kObsPolicyBindings, listJson(ParseVyOSPolicyBindings(text)));
  out.emplace_back(drivers::kObsBGPGroups, mapJson(ParseVyOSBgpGroups(text)));
  out.emplace_back(drivers::kObsBGPNeighborsConfigured,
                   listJson(ParseVyOSBgpNeighborsConfigured(text)));
  out.emplace_back(drivers::kObsVRFs, listJson(ParseVyOSVRFs(text)));
  out.emplace_back(drivers::kObsStaticRoutes, drivers::Json(ParseVyOSStaticRoutes(text)));
  out.emplace_back(drivers::kObsMPLS, drivers::Json(ParseVyOSMPLS(text)));
  out.emplace_back(drivers::kObsIGP, drivers::Json(ParseVyOSIGP(text)));
  out.emplace_back(drivers::kObsPrefixListEntries, mapJson(ParseVyOSPrefixEntries(text)));
  out.emplace_back(drivers::kObsCommunityMembers, mapJson(ParseVyOSCommunityMembers(text)));
  out.emplace_back(drivers::kObsASPathMembers, mapJson(ParseVyOSAsPathMembers(text)));
  out.emplace_back(drivers::kObsSessionKnobs, listJson(ParseVyOSSessionKnobs(text)));
  out.emplace_back(drivers::kObsPolicies, optList(extractRouteMapNames(text)));
  out.emplace_back(drivers::kObsPrefixLists, optList(extractPrefixListNames(text)));
  return out;
}

}  // namespace nimbrook::vyos
