/*
 * Turns a router's flat "set ..." configuration text into observed values: the names of policy
 * lists and their canonical members, BGP bindings, groups, neighbours and knobs, VRFs, static
 * routes, MPLS, IGP, prefix-list entries and firewall policies. Each kind of line is tested
 * against an anchored RE2 pattern from one lazily built Patterns table. For the busiest patterns,
 * a hand-written cursor walk gives the same captures without RE2, and it hands the line back to
 * RE2 when a value holds a non-ASCII byte. Readers take one line at a time and give their result
 * from take(). The public ParseVyOS* functions feed one reader the whole text, while
 * observedConfigVyOS sorts the lines into shares by their leading words in a single pass and runs
 * the readers of each share together. parseIPJSONInterfaces separately decodes ip's JSON address
 * listing into discovered interfaces.
 */
#include "internal/drivers/vyos/observed.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <tuple>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/frr/name_sets.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::vyos {

namespace {

// The patterns as the router's set lines need them; compiled once, read-only afterwards. Lines
// are matched as bytes (Latin-1), so a byte that is not UTF-8 never cuts a name short.
struct Patterns {
  // Each pattern's capture groups are read by position, so adding or reordering a group shifts
  // every caller's captures; V1 takes the peer-group word with any quotes still on it.
  RE2 V1{R"((?m)^set protocols bgp peer-group (\S+))", RE2::Latin1};
  RE2 V2{R"((?m)^set protocols bgp neighbor (\S+) peer-group '?([^'\s]+)'?)", RE2::Latin1};
  RE2 V3{R"((?m)^set protocols bgp neighbor (\S+))", RE2::Latin1};
  // Group 1 is the policy kind and group 2 the name. The name is matched against a trimmed line
  // from its first byte, so it needs no multi-line flag.
  RE2 V4{R"(^set policy (route-map|prefix-list6?|community-list|as-path-list) '?([^'\s]+)'?)",
         RE2::Latin1};
  RE2 V5{R"((?m)^\s*set firewall (ipv4|ipv6) name '?([^'\s]+)'?)", RE2::Latin1};
  RE2 V6{
      R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) jump-target '?([^'\s]+)'?)",
      RE2::Latin1};
  RE2 V7{
      R"((?m)^\s*set firewall (ipv4|ipv6) (forward|input|output) filter rule (\d+) (inbound|outbound)-interface name '?([^'\s]+)'?)",
      RE2::Latin1};
  // RE2 prefers the leftmost alternative, so ospfv3 must stay before ospf. Otherwise "ospfv3"
  // would match as "ospf", the optional interface group would be skipped, and the line would still
  // match with the wrong protocol.
  RE2 V8{
      R"((?m)^set (?:vrf name (\S+) )?protocols (ospfv3|ospf|isis)(?: interface '?([^'\s]+)'?)?)",
      RE2::Latin1};
  // The lazy value plus the optional closing quote and \s*$ give the regex text without its quotes
  // or trailing blanks, for example "'^65000:.*' " gives ^65000:.* .
  RE2 V9{
      R"((?m)^set policy (?:large-)?community-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
      RE2::Latin1};
  RE2 V10{R"((?m)^set policy as-path-list '?([^'\s]+)'? rule '?\d+'? regex '?([^']+?)'?\s*$)",
          RE2::Latin1};
  RE2 V11{R"((?m)^set protocols (mpls ldp|mpls|segment-routing)(?: interface '?([^'\s]+)'?)?)",
          RE2::Latin1};
  RE2 V12{R"((?m)^set policy community-list '?([^'\s]+)'?)", RE2::Latin1};
  RE2 V13{R"((?m)^set policy large-community-list '?([^'\s]+)'?)", RE2::Latin1};
  RE2 V14{R"((?m)^set policy as-path-list '?([^'\s]+)'?)", RE2::Latin1};
  RE2 V15{
      R"((?m)^set protocols bgp (peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? route-map (import|export) '?([^'\s]+)'?)",
      RE2::Latin1};
  RE2 V16{
      R"((?m)^set policy prefix-list6? '?([^'\s]+)'? rule '?(\d+)'? (prefix|ge|le) '?([^'\s]+)'?)",
      RE2::Latin1};
  RE2 V17{
      R"((?m)^set protocols bgp (?:peer-group|neighbor) '?([^'\s]+)'? address-family '?([^'\s]+)'? default-originate)",
      RE2::Latin1};
  // Groups are the VRF (unset outside a VRF), the prefix, the route type and an optional following
  // word; anything after that word is ignored because the pattern has no end anchor.
  RE2 V18{
      R"((?m)^set (?:vrf name (\S+) )?protocols static route6? (\S+) (blackhole|reject|next-hop|interface)(?: (\S+))?)",
      RE2::Latin1};
  RE2 V19{R"((?m)^set vrf name (\S+) table )", RE2::Latin1};
};

// Built on first use under the language's thread-safe static initialisation and never destroyed,
// so callers running during program exit still find live patterns.
const Patterns& pat() {
  static const Patterns* p = new Patterns();
  return *p;
}

}  // namespace

namespace internal {

namespace {

// The bytes RE2's \s matches; \v is not among them, so the fast walks agree with the patterns on
// where a token ends.
bool re2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A walk over one line by the pieces of a pattern. Each piece has exactly one way to match
// (the tokens are maximal and every piece after a token begins with a blank), so a piece that
// fails means the pattern does not match the line at all.
struct cursor {
  // A view into the caller's line; captures point into the same bytes, so the line must outlive
  // them.
  std::string_view line;
  size_t i = 0;
  // A value with any non-ASCII byte marks the walk as undecided and the caller asks the pattern
  // itself, so the pattern alone says how such bytes are read.
  bool wide = false;
  // On a mismatch i is left where it was, which lets callers try alternatives one after another
  // from the same position.
  bool lit(std::string_view w) {
    if (line.size() - i < w.size() || memcmp(line.data() + i, w.data(), w.size()) != 0) {
      return false;
    }
    i += w.size();
    return true;
  }
  // '?([^'\s]+)'? , or '?(\d+)'? with digits.
  bool tok(std::string_view& cap, bool digits = false) {
    // An optional opening quote is skipped. "'PL-1' rule" gives PL-1 and leaves i on the blank
    // after the closing quote.
    if (i < line.size() && line[i] == '\'') ++i;
    size_t j = i;
    while (j < line.size() && (digits ? (line[j] >= '0' && line[j] <= '9')
                                      : (line[j] != '\'' && !re2Space(line[j])))) {
      // Digit mode needs no such test because a non-digit already ends the token.
      if (!digits && nonAscii(line[j])) {
        wide = true;
        return false;
      }
      ++j;
    }
    // An empty token fails, as the + in the pattern requires: "''" gives no name.
    if (j == i) return false;
    cap = line.substr(i, j - i);
    i = j;
    if (i < line.size() && line[i] == '\'') ++i;
    return true;
  }
  // (\S+): the longest run of non-blank characters (nothing after it constrains it).
  bool word(std::string_view& cap) {
    // Stops at a blank only, so quotes stay part of the word as they do under \S+.
    size_t j = i;
    while (j < line.size() && !re2Space(line[j])) {
      if (nonAscii(line[j])) {
        wide = true;
        return false;
      }
      ++j;
    }
    if (j == i) return false;
    cap = line.substr(i, j - i);
    i = j;
    return true;
  }
  // Tries the words in the given order and captures the matched text from the line, not from the
  // array, so the view lives as long as the line.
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
    // Any non-ASCII byte in the remainder defers to RE2, because the lazy class [^'] reads such
    // bytes according to the pattern's encoding.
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
    // A quote ends the value only if nothing but blanks follows it. "'65000:1' " gives 65000:1,
    // while "a'b" fails, because the regex cannot cross the quote and then reach the end.
    size_t q = r.find('\'');
    if (q != std::string_view::npos) {
      if (q == 0 || !allSpace(r.substr(q + 1))) return false;
      cap = r.substr(0, q);
      return true;
    }
    if (r.empty()) return false;
    // Trailing blanks are dropped, but at least one byte is kept, because [^']+? must take one
    // character. A remainder of a single blank therefore captures that blank.
    size_t k = r.size();
    while (k > 1 && re2Space(r[k - 1])) --k;
    cap = r.substr(0, k);
    return true;
  }
};

// Slot 0 of the match array holds the whole match, so N captures need N+1 slots; ANCHOR_START pins
// the match to the line's first byte, mirroring (?m)^ on a single line.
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

// The trailing blank in the first literal stops "prefix-list6 " from being taken as "prefix-list"
// plus garbage, so the second literal gets its turn.
bool prefixRuleFast(std::string_view line, std::array<std::string_view, 4>& c) {
  cursor k{line};
  const bool ok = (k.lit("set policy prefix-list ") || k.lit("set policy prefix-list6 ")) &&
                  k.tok(c[0]) && k.lit(" rule ") && k.tok(c[1], true) && k.lit(" ") &&
                  k.oneOf(std::array<std::string_view, 3>{"prefix", "ge", "le"}, c[2]) &&
                  k.lit(" ") && k.tok(c[3]);
  // When the walk stopped on a non-ASCII byte, its partial captures are discarded and RE2's answer
  // replaces them.
  return k.wide ? re2Captures(pat().V16, line, c) : ok;
}

// The rule number is read only to be skipped; V9 and V10 do not capture it either, so the two
// paths fill the same two slots.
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
  // Community lines can come from either list head, and both are covered by V9's (?:large-)?
  // prefix.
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

bool neighborFast(std::string_view line, std::array<std::string_view, 1>& c) {
  cursor k{line};
  const bool ok = k.lit("set protocols bgp neighbor ") && k.word(c[0]);
  return k.wide ? re2Captures(pat().V3, line, c) : ok;
}
bool neighborRE2(std::string_view line, std::array<std::string_view, 1>& c) {
  return re2Captures(pat().V3, line, c);
}

// heads here and the pattern table in listNameRE2 are both indexed by the ListKind value, so their
// orders must agree.
bool listNameFast(std::string_view line, std::array<std::string_view, 1>& c, ListKind kind) {
  constexpr std::string_view heads[] = {
      "set policy community-list ", "set policy large-community-list ", "set policy as-path-list "};
  cursor k{line};
  const bool ok = k.lit(heads[static_cast<int>(kind)]) && k.tok(c[0]);
  return k.wide ? listNameRE2(line, c, kind) : ok;
}
bool listNameRE2(std::string_view line, std::array<std::string_view, 1>& c, ListKind kind) {
  const RE2* re[] = {&pat().V12, &pat().V13, &pat().V14};
  return re2Captures(*re[static_cast<int>(kind)], line, c);
}

// Mirrors V18, with captures for the VRF, prefix, route type and optional hop.
bool staticRouteFast(std::string_view line, std::array<std::string_view, 4>& c) {
  cursor k{line};
  // Cleared first so that groups not taken read as empty, as RE2's unset groups do in matchLine.
  c = {};
  bool ok = k.lit("set ");
  // A line that names a VRF matches only with that group taken.
  if (ok && k.lit("vrf name ")) ok = k.word(c[0]) && k.lit(" ");
  ok = ok && k.lit("protocols static route");
  // The optional "6" of route6; "route6" and "route" both continue with a blank.
  if (ok) k.lit("6");
  ok = ok && k.lit(" ") && k.word(c[1]) && k.lit(" ") &&
       k.oneOf(std::array<std::string_view, 4>{"blackhole", "reject", "next-hop", "interface"},
               c[2]);
  if (ok) {
    // (?: (\S+))? : taken when a blank and a word follow.
    const size_t at = k.i;
    if (!(k.lit(" ") && k.word(c[3]))) {
      k.i = at;
      c[3] = {};
    }
  }
  return k.wide ? re2Captures(pat().V18, line, c) : ok;
}
bool staticRouteRE2(std::string_view line, std::array<std::string_view, 4>& c) {
  return re2Captures(pat().V18, line, c);
}

}  // namespace internal

namespace {

namespace sets = frr::internal;
using sets::listJSON;
using sets::MemberMap;
using sets::TextLines;
using sets::UniqueList;

// Each line is matched on its own from its first byte: a pattern anchored with (?m)^ finds
// exactly these matches in the whole text, and a line filter keeps RE2 off most lines (the
// literal text the pattern demands: where the line starts, or somewhere in it).
template <size_t N, class Lines, class Filter, class Fn>
void eachMatch(const RE2& re, const Lines& lines, Filter&& admit, Fn&& fn) {
  // The group array is reused across lines; each successful Match overwrites it.
  re2::StringPiece groups[N + 1];
  for (std::string_view line : lines) {
    if (!admit(line)) continue;
    if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                  groups, static_cast<int>(N + 1))) {
      continue;
    }
    std::array<std::string_view, N> caps;
    for (size_t k = 0; k < N; ++k) {
      // An optional group that did not take part comes back with null data and is turned into an
      // empty view.
      caps[k] = groups[k + 1].data() == nullptr
                    ? std::string_view()
                    : std::string_view(groups[k + 1].data(), groups[k + 1].size());
    }
    fn(caps);
  }
}

bool hasPrefix(std::string_view line, std::string_view word) {
  // The first-byte test rejects most lines before the full comparison; word must not be empty.
  return !line.empty() && line[0] == word[0] && line.starts_with(word);
}
std::string_view afterIndent(std::string_view line) {
  // Skips horizontal blanks and \r, \f, \v; lines are already split, so \n does not occur.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                             line[i] == '\f' || line[i] == '\v')) {
    ++i;
  }
  return line.substr(i);
}
auto indentedStartsWith(std::string_view word) {
  // The returned filter keeps a view of word, so the word must outlive it; callers pass literals.
  return [word](std::string_view line) { return hasPrefix(afterIndent(line), word); };
}

bool blank(std::string_view t) { return base::TrimSpace(t).empty(); }

// Hash of a pair of texts (the rules of a prefix list, the fields of a static route).
size_t hashPair(std::string_view a, std::string_view b) {
  // Mixes the second hash with shifted copies of the first, so (a, b) and (b, a) usually hash
  // differently.
  const size_t h = sets::hashText(a);
  return h ^ (sets::hashText(b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The fourth blank-separated field of a line, or empty.
std::string_view fourthField(std::string_view line) {
  // For "set policy route-map 'RM1' rule 10" the fields are set, policy, route-map and 'RM1', so
  // 'RM1' comes back and the caller unquotes it.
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

// ASCII case folding, so "UP", "Up" and "up" all count.
bool equalFoldUP(std::string_view s) { return base::ToLowerASCII(s) == "up"; }

// The captures of the pattern's match on one line, to fn.
template <size_t N, class Fn>
void matchLine(const RE2& re, std::string_view line, Fn&& fn) {
  // Same as one step of eachMatch, for readers that are fed line by line.
  re2::StringPiece groups[N + 1];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                groups, static_cast<int>(N + 1))) {
    return;
  }
  std::array<std::string_view, N> caps;
  for (size_t k = 0; k < N; ++k) {
    caps[k] = groups[k + 1].data() == nullptr
                  ? std::string_view()
                  : std::string_view(groups[k + 1].data(), groups[k + 1].size());
  }
  fn(caps);
}

// The readers take one line at a time (so that the readers of one share read each line
// together, while it is in the cache) and give their value at the end. readAll feeds one
// reader a whole range of lines.
template <class Lines, class Reader>
auto readAll(const Lines& lines, Reader reader) {
  // The reader is taken by value, so its state lives only for this call and take() can move its
  // result out.
  for (std::string_view line : lines) reader.line(line);
  return reader.take();
}

struct listNamesReader {
  // Chooses the list head the line must start with and the pattern used on the RE2 path.
  internal::ListKind kind;
  UniqueList out;
  void line(std::string_view l) {
    constexpr std::string_view heads[] = {"set policy community-list ",
                                          "set policy large-community-list ",
                                          "set policy as-path-list "};
    std::array<std::string_view, 1> c;
    // The cheap prefix test rejects the other list kinds before the cursor walk runs.
    if (hasPrefix(l, heads[static_cast<int>(kind)]) && internal::listNameFast(l, c, kind)) {
      // tok removed at most one quote on each side; unquoteVyOS strips any that remain.
      out.add(unquoteVyOS(c[0]));
    }
  }
  NameList take() { return out.take(); }
};

// Community or AS-path regex values canonicalised into one buffer, kept only when new to
// their list.
struct membersReader {
  // Selects as-path-list lines and verbatim values when true; community and large-community lines
  // with canonical community text when false.
  bool asPath;
  MemberMap out;
  // One buffer reused for every line to avoid an allocation per member.
  std::string value;
  void line(std::string_view l) {
    const bool admit = asPath ? hasPrefix(l, "set policy as-path-list ")
                              : hasPrefix(l, "set policy community-list ") ||
                                    hasPrefix(l, "set policy large-community-list ");
    std::array<std::string_view, 2> c;
    if (!admit || !internal::communityRegexFast(l, c, asPath)) return;
    value.clear();
    if (asPath) {
      // AS-path regexes are kept as written (trimmed), while community values go through the
      // canonical community form.
      value.append(base::TrimSpace(c[1]));
    } else {
      bgpcanon::AppendCommunity(value, base::TrimSpace(c[1]));
    }
    // A line that yields no list name or no canonical text adds nothing.
    if (c[0].empty() || value.empty()) return;
    out.add(c[0], value);
  }
  MemberMap take() { return std::move(out); }
};

struct setLineNamesReader {
  bool routeMaps;
  UniqueList out;
  void line(std::string_view raw) {
    // Unlike the other readers, this one trims first, so indented set lines also count; that is
    // why observedConfigVyOS hands it the whole text when indentation appears.
    std::string_view l = base::TrimSpace(raw);
    const bool setLine = routeMaps ? l.starts_with("set policy route-map ")
                                   : (l.starts_with("set policy prefix-list ") ||
                                      l.starts_with("set policy prefix-list6 "));
    if (setLine) {
      out.add(unquoteVyOS(fourthField(l)));
      return;
    }
    // The brace form of config.boot: "route-map NAME {".
    if (!routeMaps || l.find("route-map ") == std::string_view::npos ||
        l.find('{') == std::string_view::npos) {
      return;
    }
    // Every "route-map" token followed by another token yields a name: "route-map RM1 {" and
    // "route-map RM1{ " both give RM1.
    auto f = base::Fields(l);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] != "route-map") continue;
      std::string_view n = f[i + 1];
      if (n.ends_with("{")) n.remove_suffix(1);
      out.add(base::TrimSpace(n));
    }
  }
  // No names gives nullopt, which optList turns into JSON null rather than an empty array.
  std::optional<NameList> take() {
    if (out.size() == 0) return std::nullopt;
    return out.take();
  }
};

struct bindingsReader {
  UniqueList out;
  std::string key;
  // "set protocols bgp peer-group PG address-family ipv4-unicast route-map import RM-IN" gives the
  // key "group:PG/ipv4-unicast|import|RM-IN". A neighbour's key has no "group:" part.
  void line(std::string_view l) {
    std::array<std::string_view, 5> c;
    if (!hasPrefix(l, "set protocols bgp ") || !internal::bindingFast(l, c)) return;
    key.assign(c[0] == "peer-group" ? "group:" : "");
    key += c[1];
    key += '/';
    key += c[2];
    key += '|';
    key += c[3];
    key += '|';
    key += c[4];
    out.add(key);
  }
  NameList take() { return out.take(); }
};

struct knobsReader {
  UniqueList out;
  std::string knob;
  void line(std::string_view l) {
    if (!hasPrefix(l, "set protocols bgp ") ||
        l.find(" default-originate", 18) == std::string_view::npos) {
      return;
    }
    matchLine<2>(pat().V17, l, [&](auto& c) {
      if (c[0].empty()) return;
      knob.assign(c[0]);
      knob += c[1].find('6') != std::string_view::npos ? "/ipv6" : "/ipv4";
      knob += "|default-originate";
      out.add(knob);
    });
  }
  NameList take() { return out.take(); }
};

struct groupsReader {
  NameMap out;
  // Pairs of (group, neighbour) already listed, so a neighbour repeated under one group appears
  // once.
  std::set<std::pair<std::string, std::string>> seen;
  void line(std::string_view l) {
    // The head has no trailing blank, so "peer-group" lines are tried and V1 still requires the
    // blank and a name.
    if (hasPrefix(l, "set protocols bgp peer-group")) {
      matchLine<1>(pat().V1, l, [&](auto& c) {
        std::string_view n = c[0];
        while (!n.empty() && n.front() == '\'') n.remove_prefix(1);
        while (!n.empty() && n.back() == '\'') n.remove_suffix(1);
        // Creates an empty member list, so a declared group with no neighbours still appears.
        if (!n.empty()) out[std::string(n)];
      });
    } else if (hasPrefix(l, "set protocols bgp neighbor ") &&
               l.find(" peer-group", 27) != std::string_view::npos) {
      matchLine<2>(pat().V2, l, [&](auto& c) {
        auto& list = out[std::string(c[1])];
        if (seen.emplace(std::string(c[1]), std::string(c[0])).second) list.emplace_back(c[0]);
      });
    }
  }
  // Members are sorted here, so their order does not depend on line order.
  NameMap take() {
    for (auto& [_, names] : out) std::sort(names.begin(), names.end());
    return std::move(out);
  }
};

struct neighborsReader {
  sets::UniqueViews out;
  void line(std::string_view l) {
    std::array<std::string_view, 1> c;
    // An interface neighbour ("neighbor eth0 interface …") carries no address to list.
    if (hasPrefix(l, "set protocols bgp neighbor ") && internal::neighborFast(l, c) &&
        drivers::IsIPAddress(c[0])) {
      out.add(c[0]);
    }
  }
  NameList take() { return sets::sortedStrings(out.take()); }
};

struct vrfsReader {
  UniqueList out;
  void line(std::string_view l) {
    // Only "set vrf name X table ..." lines declare a VRF here; other VRF lines are ignored by
    // this reader.
    if (hasPrefix(l, "set vrf name ")) matchLine<1>(pat().V19, l, [&](auto& c) { out.add(c[0]); });
  }
  NameList take() {
    NameList names = out.take();
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A static route as read: views into the text, and the canonical prefix.
struct routeRecord {
  // vrf, type and hop view either the input text or string literals, so the records must be used
  // before the text goes away; prefix is owned because canonicalisation builds it.
  std::string_view vrf;
  std::string prefix;
  std::string_view type, hop;
};

// The static routes, each once, in the order of the report (by VRF, prefix, type and next
// hop: the whole record, so repeats end up side by side and the order is the same however the
// routes were found).
struct staticRoutesReader {
  std::vector<routeRecord> out;
  void line(std::string_view l) {
    std::array<std::string_view, 4> c;
    if (!(hasPrefix(l, "set protocols static ") || hasPrefix(l, "set vrf name ")) ||
        !internal::staticRouteFast(l, c)) {
      return;
    }
    // An empty canonical prefix means the prefix did not parse, and the line is skipped.
    std::string prefix = drivers::CanonicalPrefix(c[1]);
    if (prefix.empty()) return;
    std::string_view type, hop;
    // blackhole is reported as "discard". reject and blackhole keep no hop even if a word follows.
    // An interface route needs a name, and any other route needs an IP address as its hop, or the
    // line is dropped.
    if (c[2] == "reject") {
      type = "reject";
    } else if (c[2] == "blackhole") {
      type = "discard";
    } else if (c[2] == "interface" && !c[3].empty()) {
      type = "interface";
      hop = c[3];
    } else if (drivers::IsIPAddress(c[3])) {
      type = "address";
      hop = c[3];
    } else {
      return;
    }
    out.push_back({c[0], std::move(prefix), type, hop});
  }
  std::vector<routeRecord> take() {
    auto tied = [](const routeRecord& r) { return std::tie(r.vrf, r.prefix, r.type, r.hop); };
    // Most routes share their VRF (none): then the prefix leads the order.
    const bool oneVRF = std::all_of(out.begin(), out.end(),
                                    [&](const routeRecord& r) { return r.vrf == out.front().vrf; });
    sets::sortByLeadingBytes(
        out, [&](const routeRecord& r) -> std::string_view { return oneVRF ? r.prefix : r.vrf; },
        [&](const routeRecord& a, const routeRecord& b) { return tied(a) < tied(b); });
    out.erase(
        std::unique(out.begin(), out.end(),
                    [&](const routeRecord& a, const routeRecord& b) { return tied(a) == tied(b); }),
        out.end());
    return std::move(out);
  }
};

// The same JSON as the routes' own conversion gives (a test holds the two together), built
// straight from the records.
drivers::Json staticRoutesJSON(std::vector<routeRecord>&& routes) {
  // The array is filled straight from the records, moving each prefix out.
  drivers::Json j = drivers::Json::array();
  auto& arr = j.get_ref<drivers::Json::array_t&>();
  arr.reserve(routes.size());
  for (auto& r : routes) {
    drivers::Json o = drivers::Json::object();
    // Pairs are appended to the object's storage in the order vrf, prefix, type, next_hop, with no
    // per-key lookup; the cast relies on the object type being a vector of key/value pairs.
    auto& fields = static_cast<std::vector<std::pair<const std::string, drivers::Json>>&>(
        o.get_ref<drivers::Json::object_t&>());
    fields.reserve(4);
    fields.emplace_back("vrf", r.vrf);
    fields.emplace_back("prefix", std::move(r.prefix));
    fields.emplace_back("type", r.type);
    fields.emplace_back("next_hop", r.hop);
    arr.push_back(std::move(o));
  }
  return j;
}

struct mplsReader {
  // Both lists start as present, empty vectors, so line() can dereference them without checking.
  drivers::ObservedMPLS m{std::vector<std::string>(), std::vector<std::string>()};
  void line(std::string_view l) {
    if (!hasPrefix(l, "set protocols mpls") && !hasPrefix(l, "set protocols segment-routing")) {
      return;
    }
    matchLine<2>(pat().V11, l, [&](auto& c) {
      // V11 tries "mpls ldp" before "mpls", so LDP lines are reported as "ldp" rather than "mpls".
      m.Protocols->emplace_back(c[0] == "mpls ldp" ? "ldp" : c[0]);
      if (!c[1].empty()) m.Interfaces->emplace_back(c[1]);
    });
  }
  // After normalisation, a list left unset is made present and empty, so the output shows empty
  // lists instead of missing ones.
  drivers::ObservedMPLS take() {
    drivers::ObservedMPLS n = drivers::NormalizeObservedMPLS(m);
    if (!n.Protocols) n.Protocols.emplace();
    if (!n.Interfaces) n.Interfaces.emplace();
    return n;
  }
};

struct igpReader {
  std::vector<drivers::ObservedIGP> entries;
  void line(std::string_view l) {
    if (!hasPrefix(l, "set protocols ospf") && !hasPrefix(l, "set protocols isis") &&
        !hasPrefix(l, "set vrf name ")) {
      return;
    }
    matchLine<3>(pat().V8, l, [&](auto& c) {
      // One entry per matching line: protocol, VRF (empty in the default table) and at most one
      // interface, all handed to NormalizeObservedIGPs in take().
      drivers::ObservedIGP e{std::string(c[1]), std::string(c[0]), std::nullopt};
      if (!c[2].empty()) e.Interfaces = std::vector<std::string>{std::string(c[2])};
      entries.push_back(std::move(e));
    });
  }
  std::vector<drivers::ObservedIGP> take() { return drivers::NormalizeObservedIGPs(entries); }
};

// A prefix list's rules gather their prefix, ge and le from separate lines; a list named by
// any rule line is present even when none of its rules makes a key.
struct prefixEntriesReader {
  // One numbered rule of one list, with its prefix, ge and le gathered from separate lines as
  // views into the text.
  struct rule {
    uint32_t list;
    std::string_view number, prefix, ge, le;
  };
  std::vector<rule> rules;
  // Maps a (list, rule number) hash to an index in rules.
  sets::IdTable index;
  // Index of the rule touched by the previous line, checked before the hash lookup.
  size_t last = 0;
  MemberMap out;
  void line(std::string_view l) {
    std::array<std::string_view, 4> c;
    if (!hasPrefix(l, "set policy prefix-list") || !internal::prefixRuleFast(l, c)) return;
    // Registers the list on its first rule line, so it is present in the output even if no rule
    // yields a key.
    const uint32_t list = out.list(c[0]);
    // A rule's lines mostly come together: the rule of the line before is tried first.
    if (rules.empty() || rules[last].list != list || rules[last].number != c[1]) {
      // findOrInsert offers rules.size() as the id for an unseen (list, number) pair; fresh
      // reports that this id was used, and then the rule is appended so that index and vector stay
      // aligned.
      auto [id, fresh] = index.findOrInsert(
          hashPair(c[0], c[1]), static_cast<uint32_t>(rules.size()),
          [&](uint32_t i) { return rules[i].list == list && rules[i].number == c[1]; });
      if (fresh) rules.push_back({list, c[1], {}, {}, {}});
      last = id;
    }
    // A later line for the same field of the same rule replaces the earlier value.
    rule& r = rules[last];
    (c[2] == "prefix" ? r.prefix : c[2] == "ge" ? r.ge : r.le) = c[3];
  }
  MemberMap take() {
    std::string key;
    for (const auto& r : rules) {
      // A rule with no prefix line yields no key.
      if (r.prefix.empty()) continue;
      key.clear();
      // A missing or non-numeric ge or le reads as 0. A rule whose prefix AppendKey rejects is
      // skipped, but its list stays registered.
      if (!prefixcanon::AppendKey(key, r.prefix, atoiVyOS(r.ge), atoiVyOS(r.le))) continue;
      out.add(r.list, key);
    }
    return std::move(out);
  }
};

template <class Lines>
ObservedFirewall firewall(const Lines& lines) {
  // Built in three passes over the same lines: filter names, then jump targets, then interfaces,
  // joined by rule key.
  ObservedFirewall fw;
  std::set<std::pair<std::string, std::string>> seenFilters;
  eachMatch<2>(pat().V5, lines, indentedStartsWith("set firewall "), [&](auto& c) {
    if (seenFilters.emplace(std::string(c[0]), std::string(c[1])).second) {
      // Each (family, name) pair becomes one policy, in first-seen order.
      fw.Policies.push_back({std::string(c[1]), std::string(c[0])});
    }
  });
  struct jump {
    std::string target, iface, direction;
  };
  std::map<std::string, jump> rules;
  // Rules are keyed by family, hook and number, for example "ipv4/forward/10". The std::map orders
  // the keys as strings, so "ipv4/forward/10" comes before "ipv4/forward/5" in the bindings.
  auto ruleKey = [](auto& c) { return fmt::format("{}/{}/{}", c[0], c[1], c[2]); };
  eachMatch<4>(pat().V6, lines, indentedStartsWith("set firewall "),
               [&](auto& c) { rules[ruleKey(c)].target = c[3]; });
  eachMatch<5>(pat().V7, lines, indentedStartsWith("set firewall "), [&](auto& c) {
    jump& j = rules[ruleKey(c)];
    j.iface = c[4];
    // Any direction other than "outbound" is reported as "in".
    j.direction = c[3] == "outbound" ? "out" : "in";
  });
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& [_, j] : rules) {
    // A rule yields a binding only once both its jump target and its interface were seen; a
    // repeated (interface, direction, target) is listed once.
    if (j.target.empty() || j.iface.empty()) continue;
    if (seen.emplace(j.iface, j.direction, j.target).second) {
      fw.Bindings.push_back({j.iface, j.direction, j.target});
    }
  }
  return fw;
}

}  // namespace

std::string_view unquoteVyOS(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

int64_t atoiVyOS(std::string_view s) {
  // Empty text, any non-digit (including a sign) and values too large all read as 0.
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Stops before v*10+9 could exceed INT64_MAX, so values above (INT64_MAX-9)/10 give 0 before
    // the multiplication.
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
// Both arrays are written even when empty, so the keys are present in every firewall object.
void to_json(drivers::Json& j, const ObservedFirewall& v) {
  j = drivers::Json::object();
  j["policies"] = drivers::Json::array();
  for (const auto& p : v.Policies) j["policies"].push_back(p);
  j["bindings"] = drivers::Json::array();
  for (const auto& b : v.Bindings) j["bindings"].push_back(b);
}

// Reads the whole text, including indented lines and the brace form, through setLineNamesReader.
std::optional<NameList> extractRouteMapNames(std::string_view text) {
  return readAll(TextLines(text), setLineNamesReader{true});
}
std::optional<NameList> extractPrefixListNames(std::string_view text) {
  return readAll(TextLines(text), setLineNamesReader{false});
}

NameList ParseVyOSCommunityNames(std::string_view text) {
  // Blank text short-circuits to an empty list without splitting into lines.
  return blank(text) ? NameList{}
                     : readAll(TextLines(text), listNamesReader{internal::ListKind::kCommunity});
}
NameList ParseVyOSLargeCommunityNames(std::string_view text) {
  return blank(text)
             ? NameList{}
             : readAll(TextLines(text), listNamesReader{internal::ListKind::kLargeCommunity});
}
NameList ParseVyOSAsPathNames(std::string_view text) {
  return blank(text) ? NameList{}
                     : readAll(TextLines(text), listNamesReader{internal::ListKind::kASPath});
}

NameMap ParseVyOSCommunityMembers(std::string_view text) {
  // The reader's MemberMap is turned into a NameMap by its own take().
  return blank(text) ? NameMap{} : readAll(TextLines(text), membersReader{false}).take();
}
NameMap ParseVyOSAsPathMembers(std::string_view text) {
  return blank(text) ? NameMap{} : readAll(TextLines(text), membersReader{true}).take();
}
NameList ParseVyOSPolicyBindings(std::string_view text) {
  return blank(text) ? NameList{} : readAll(TextLines(text), bindingsReader{});
}
NameList ParseVyOSSessionKnobs(std::string_view text) {
  return blank(text) ? NameList{} : readAll(TextLines(text), knobsReader{});
}
NameMap ParseVyOSBgpGroups(std::string_view text) {
  return blank(text) ? NameMap{} : readAll(TextLines(text), groupsReader{});
}
NameList ParseVyOSBgpNeighborsConfigured(std::string_view text) {
  return blank(text) ? NameList{} : readAll(TextLines(text), neighborsReader{});
}
NameList ParseVyOSVRFs(std::string_view text) {
  return blank(text) ? NameList{} : readAll(TextLines(text), vrfsReader{});
}
std::vector<drivers::ObservedStaticRoute> ParseVyOSStaticRoutes(std::string_view text) {
  std::vector<drivers::ObservedStaticRoute> out;
  if (blank(text)) return out;
  auto routes = readAll(TextLines(text), staticRoutesReader{});
  out.reserve(routes.size());
  for (auto& r : routes) {
    out.push_back(drivers::ObservedStaticRoute{std::string(r.vrf), std::move(r.prefix),
                                               std::string(r.type), std::string(r.hop)});
  }
  return out;
}
// There is no blank check, so even empty text gives an MPLS value with both lists present and
// empty.
drivers::ObservedMPLS ParseVyOSMPLS(std::string_view text) {
  return readAll(TextLines(text), mplsReader{});
}
std::vector<drivers::ObservedIGP> ParseVyOSIGP(std::string_view text) {
  if (blank(text)) return {};
  return readAll(TextLines(text), igpReader{});
}
NameMap ParseVyOSPrefixEntries(std::string_view text) {
  return blank(text) ? NameMap{} : readAll(TextLines(text), prefixEntriesReader{}).take();
}
ObservedFirewall ParseVyOSFirewall(std::string_view text) {
  return blank(text) ? ObservedFirewall{} : firewall(TextLines(text));
}

// Collects names across route maps, prefix lists, community lists and AS-path lists into one list
// of distinct names, stopping once five are held.
NameList ParseVyOSDeclaredNames(std::string_view text) {
  UniqueList out;
  for (std::string_view raw : TextLines(text)) {
    if (out.size() >= 5) break;
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("set policy ")) continue;
    re2::StringPiece g[3];
    if (!pat().V4.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                        RE2::ANCHOR_START, g, 3)) {
      continue;
    }
    // Group 2 is the name; the kind in group 1 is not used.
    out.add(unquoteVyOS(std::string_view(g[2].data(), g[2].size())));
  }
  return out.take();
}

std::string interfaceKind(std::string_view name) {
  // The dot test comes first, so "bond0.10" and "eth0.100" are subinterfaces; the other tests are
  // prefixes, so "lo1" counts as a loopback.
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
  // A string field that is absent or null leaves out unchanged and succeeds.
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getInt(const nlohmann::json& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  // Only integer JSON numbers are accepted; 1500.0 or "1500" fails the whole document.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

struct ipAddrEntry {
  // master names the device this one is enslaved to, and infoKind comes from linkinfo.info_kind.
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
  // A null entry decodes as an empty record, and its empty name later drops it.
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
        // A null address slot is kept as an empty address, whose empty local is skipped later.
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

// Returns nullopt for empty text, nesting deeper than 64, unparsable JSON, a top level that is
// neither array nor null, or any entry of the wrong shape. A null document gives an empty list.
std::optional<std::vector<drivers::DiscoveredInterface>> parseIPJSONInterfaces(
    std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || !base::JSONDepthWithin(text, 64)) return std::nullopt;
  // ip prints an interface's alias as the bytes it was given.
  std::string fixed;
  // Invalid UTF-8 is repaired into fixed when needed, and the returned view may point into it, so
  // fixed must outlive the parse. Parsing without exceptions marks a failure as discarded.
  auto doc = nlohmann::json::parse(base::AsValidUTF8(text, fixed), nullptr, false);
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
  // A first pass over all entries collects each master's members and the VRF devices, so the
  // second pass can resolve masters that appear later in the list.
  std::map<std::string, std::vector<std::string>> members;
  std::set<std::string> vrfs;
  for (const auto& e : entries) {
    if (!e.master.empty()) members[e.master].push_back(e.ifname);
    // info_kind is compared without case; a VRF device with no name is not recorded.
    if (base::ToLowerASCII(e.infoKind) == "vrf" && !e.ifname.empty()) vrfs.insert(e.ifname);
  }
  std::vector<drivers::DiscoveredInterface> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.ifname.empty()) continue;
    drivers::DiscoveredInterface d;
    d.Name = e.ifname;
    d.Kind = interfaceKind(e.ifname);
    // Administrative state is any flag equal to "up" ignoring case; operational state comes from
    // operstate.
    d.AdminUp = std::any_of(e.flags.begin(), e.flags.end(), equalFoldUP);
    d.OperUp = equalFoldUP(e.operstate);
    d.MTU = e.mtu;
    d.Description = std::string(base::TrimSpace(e.ifalias));
    // A master that is not a VRF, such as a bond, sets no VRF here.
    if (!e.master.empty() && vrfs.contains(e.master)) d.VRF = e.master;
    if (auto dot = e.ifname.rfind('.'); dot != std::string::npos) {
      // For "eth0.100" with no link, Parent is eth0 and VLAN is 100; a suffix that is not all
      // digits, as in "eth0.v", gives VLAN 0.
      d.Parent = !e.link.empty() ? e.link : e.ifname.substr(0, dot);
      d.VLAN = atoiVyOS(std::string_view(e.ifname).substr(dot + 1));
    }
    if (d.Kind == drivers::kKindLAG) {
      // Members are listed in the order ip gave their entries, and only for names classed as LAG.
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

std::vector<std::pair<std::string, drivers::Json>> observedConfigVyOS(std::string_view text) {
  // One walk over the text hands each reader its share of the lines, in their order: every
  // reader's line filter demands "set policy <kind>", "set protocols <kind>" or "set vrf name "
  // at the start, or "set firewall " after the indentation. The name readers of policies and
  // prefix lists also read lines that trimming changes at the start, and brace lines anywhere:
  // such a text goes to them whole.
  std::vector<std::string_view> prefixLists, routeMaps, communityLists, asPathLists, bgp, protocols,
      firewallLines;
  // Any brace anywhere marks the brace form, so the name readers read the whole text.
  bool whole = text.find('{') != std::string_view::npos;
  for (std::string_view line : TextLines(text)) {
    // Empty lines are skipped; lines starting with any other byte belong to no share.
    if (line.empty()) continue;
    const auto c = static_cast<unsigned char>(line[0]);
    if (c == 's') {
      // Byte 11 is the first byte after "set policy ". c, l, p, r and a stand for community-list,
      // large-community-list, prefix-list(6), route-map and as-path-list; any other kind is
      // dropped.
      if (line.starts_with("set policy ")) {
        // By the kind's first letter; each reader still tests its own words.
        switch (line.size() > 11 ? line[11] : 0) {
          case 'p':
            prefixLists.push_back(line);
            break;
          case 'r':
            routeMaps.push_back(line);
            break;
          case 'c':
          case 'l':
            communityLists.push_back(line);
            break;
          case 'a':
            asPathLists.push_back(line);
            break;
        }
      } else if (line.starts_with("set protocols bgp ")) {
        bgp.push_back(line);
      } else if (line.starts_with("set protocols ") || line.starts_with("set vrf name ")) {
        protocols.push_back(line);
      } else if (line.starts_with("set firewall ")) {
        firewallLines.push_back(line);
      }
    } else if (c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80) {
      whole = true;
      // The firewall patterns allow leading blanks, so indented firewall lines still join that
      // share.
      if (afterIndent(line).starts_with("set firewall ")) firewallLines.push_back(line);
    }
  }
  // nullopt becomes JSON null; a list becomes the JSON form produced by listJSON.
  auto optList = [](std::optional<NameList> l) {
    return l ? listJSON(std::move(*l)) : drivers::Json(nullptr);
  };
  // The readers of one share run one after another, while its lines are still in the cache
  // (a big text is far larger); the keys then go out in their fixed order.
  // The readers of one share read each line together, while it is in the cache (a big text
  // is far larger), and turn into JSON before the next share is read; the keys then go out in
  // their fixed order.
  using internal::ListKind;
  drivers::Json communities, large, communityMembers, asPathSets, asPathMembers;
  {
    // One pass over the community share feeds all three readers; each reader applies its own head
    // test.
    listNamesReader names{ListKind::kCommunity}, largeNames{ListKind::kLargeCommunity};
    membersReader members{false};
    for (std::string_view l : communityLists) {
      names.line(l);
      largeNames.line(l);
      members.line(l);
    }
    communities = listJSON(names.take());
    large = listJSON(largeNames.take());
    communityMembers = members.take().takeJSON();
  }
  {
    listNamesReader names{ListKind::kASPath};
    membersReader members{true};
    for (std::string_view l : asPathLists) {
      names.line(l);
      members.line(l);
    }
    asPathSets = listJSON(names.take());
    asPathMembers = members.take().takeJSON();
  }
  drivers::Json bindings, groups, neighbors, knobs;
  {
    bindingsReader b;
    groupsReader g;
    neighborsReader n;
    knobsReader k;
    for (std::string_view l : bgp) {
      b.line(l);
      g.line(l);
      n.line(l);
      k.line(l);
    }
    bindings = listJSON(b.take());
    groups = sets::mapJSON(g.take());
    neighbors = listJSON(n.take());
    knobs = listJSON(k.take());
  }
  drivers::Json vrfNames, statics, mplsJSON, igpJSON;
  {
    vrfsReader v;
    staticRoutesReader r;
    mplsReader m;
    igpReader i;
    for (std::string_view l : protocols) {
      v.line(l);
      r.line(l);
      m.line(l);
      i.line(l);
    }
    vrfNames = listJSON(v.take());
    statics = staticRoutesJSON(r.take());
    mplsJSON = drivers::Json(m.take());
    igpJSON = drivers::Json(i.take());
  }
  drivers::Json entries, prefixListNames, policies;
  {
    prefixEntriesReader e;
    setLineNamesReader names{false};
    for (std::string_view l : prefixLists) {
      e.line(l);
      // In the whole-text case this reader is skipped, and the full-text extractor below gives the
      // names instead.
      if (!whole) names.line(l);
    }
    entries = e.take().takeJSON();
    prefixListNames = optList(whole ? extractPrefixListNames(text) : names.take());
  }
  {
    setLineNamesReader names{true};
    if (!whole) {
      for (std::string_view l : routeMaps) names.line(l);
    }
    policies = optList(whole ? extractRouteMapNames(text) : names.take());
  }

  std::vector<std::pair<std::string, drivers::Json>> out;
  // Seventeen keys, one per emplace_back below.
  out.reserve(17);
  // The firewall is computed here from its share, using the same three-pass reading as
  // ParseVyOSFirewall.
  out.emplace_back(drivers::kObsFirewall, drivers::Json(firewall(firewallLines)));
  out.emplace_back(drivers::kObsCommunities, std::move(communities));
  out.emplace_back(drivers::kObsLargeCommunities, std::move(large));
  out.emplace_back(drivers::kObsASPathSets, std::move(asPathSets));
  out.emplace_back(drivers::kObsPolicyBindings, std::move(bindings));
  out.emplace_back(drivers::kObsBGPGroups, std::move(groups));
  out.emplace_back(drivers::kObsBGPNeighborsConfigured, std::move(neighbors));
  out.emplace_back(drivers::kObsVRFs, std::move(vrfNames));
  out.emplace_back(drivers::kObsStaticRoutes, std::move(statics));
  out.emplace_back(drivers::kObsMPLS, std::move(mplsJSON));
  out.emplace_back(drivers::kObsIGP, std::move(igpJSON));
  out.emplace_back(drivers::kObsPrefixListEntries, std::move(entries));
  out.emplace_back(drivers::kObsCommunityMembers, std::move(communityMembers));
  out.emplace_back(drivers::kObsASPathMembers, std::move(asPathMembers));
  out.emplace_back(drivers::kObsSessionKnobs, std::move(knobs));
  out.emplace_back(drivers::kObsPolicies, std::move(policies));
  out.emplace_back(drivers::kObsPrefixLists, std::move(prefixListNames));
  return out;
}

}  // namespace nimbrook::vyos
