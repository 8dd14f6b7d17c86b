/*
 * Decides whether two numbered IPv4 access-list entries are the one entry IOS stores, by rewriting
 * each into canonical words and comparing the results. CompareEntries runs canonical on the
 * router's entry and then on the typed one. canonical reads the sequence number, action and
 * protocol itself and leaves addresses and port matches to a Reader, whose shared cursor each step
 * moves past the words it used. Numbers, dotted addresses and names from the tables all come out
 * as one text, so "www" and "80" compare equal. Trailing options are kept apart, and when they
 * differ only the four plain keywords give a definite difference; any other option gives an
 * unknown.
 */
#include "internal/drivers/iosxe/acl_entry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/text.h"

namespace nimbrook::iosxe {

namespace {

// The value is already the canonical text, so a hit is pushed into the result unchanged; names are
// lower-case because the words looked up have been lower-cased.
struct Named {
  std::string_view name;
  std::string_view value;
};

// IOS's names for protocol numbers.
constexpr Named kProtocols[] = {
    {"icmp", "1"},    {"igmp", "2"},  {"nos", "4"},   {"tcp", "6"},    {"udp", "17"},
    {"gre", "47"},    {"esp", "50"},  {"ahp", "51"},  {"eigrp", "88"}, {"ospf", "89"},
    {"ipinip", "94"}, {"pim", "103"}, {"pcp", "108"},
};

// IOS's names for ports; TCP and UDP differ (514 is "cmd" for TCP, "syslog" for UDP).
constexpr Named kTCPPorts[] = {
    {"bgp", "179"},         {"chargen", "19"},   {"cmd", "514"},          {"daytime", "13"},
    {"discard", "9"},       {"domain", "53"},    {"drip", "3949"},        {"echo", "7"},
    {"exec", "512"},        {"finger", "79"},    {"ftp", "21"},           {"ftp-data", "20"},
    {"gopher", "70"},       {"hostname", "101"}, {"ident", "113"},        {"irc", "194"},
    {"klogin", "543"},      {"kshell", "544"},   {"login", "513"},        {"lpd", "515"},
    {"msrpc", "135"},       {"nntp", "119"},     {"onep-plain", "15001"}, {"onep-tls", "15002"},
    {"pim-auto-rp", "496"}, {"pop2", "109"},     {"pop3", "110"},         {"smtp", "25"},
    {"sunrpc", "111"},      {"tacacs", "49"},    {"talk", "517"},         {"telnet", "23"},
    {"time", "37"},         {"uucp", "540"},     {"whois", "43"},         {"www", "80"},
};
// A name found only in the other protocol's table cannot be read: "eq syslog" under tcp fails, and
// the compare answers unknown rather than differ.
constexpr Named kUDPPorts[] = {
    {"biff", "512"},        {"bootpc", "68"},
    {"bootps", "67"},       {"discard", "9"},
    {"dnsix", "195"},       {"domain", "53"},
    {"echo", "7"},          {"isakmp", "500"},
    {"mobile-ip", "434"},   {"nameserver", "42"},
    {"netbios-dgm", "138"}, {"netbios-ns", "137"},
    {"netbios-ss", "139"},  {"non500-isakmp", "4500"},
    {"ntp", "123"},         {"pim-auto-rp", "496"},
    {"rip", "520"},         {"ripv6", "521"},
    {"snmp", "161"},        {"snmptrap", "162"},
    {"sunrpc", "111"},      {"syslog", "514"},
    {"tacacs", "49"},       {"talk", "517"},
    {"tftp", "69"},         {"time", "37"},
    {"who", "513"},         {"xdmcp", "177"},
};

// IOS's names for ICMP messages: a type, or a type and code.
constexpr Named kICMP[] = {
    {"administratively-prohibited", "3/13"},
    {"alternate-address", "6"},
    {"conversion-error", "31"},
    {"dod-host-prohibited", "3/10"},
    {"dod-net-prohibited", "3/9"},
    {"echo", "8"},
    {"echo-reply", "0"},
    {"general-parameter-problem", "12/0"},
    {"host-isolated", "3/8"},
    {"host-precedence-unreachable", "3/14"},
    {"host-redirect", "5/1"},
    {"host-tos-redirect", "5/3"},
    {"host-tos-unreachable", "3/12"},
    {"host-unknown", "3/7"},
    {"host-unreachable", "3/1"},
    {"information-reply", "16"},
    {"information-request", "15"},
    {"mask-reply", "18"},
    {"mask-request", "17"},
    {"mobile-redirect", "32"},
    {"net-redirect", "5/0"},
    {"net-tos-redirect", "5/2"},
    {"net-tos-unreachable", "3/11"},
    {"net-unreachable", "3/0"},
    {"network-unknown", "3/6"},
    {"no-room-for-option", "12/2"},
    {"option-missing", "12/1"},
    {"packet-too-big", "3/4"},
    {"parameter-problem", "12"},
    {"port-unreachable", "3/3"},
    {"precedence-unreachable", "3/15"},
    {"protocol-unreachable", "3/2"},
    {"reassembly-timeout", "11/1"},
    {"redirect", "5"},
    {"router-advertisement", "9"},
    {"router-solicitation", "10"},
    {"source-quench", "4"},
    {"source-route-failed", "3/5"},
    {"time-exceeded", "11"},
    {"timestamp-reply", "14"},
    {"timestamp-request", "13"},
    {"traceroute", "30"},
    {"ttl-exceeded", "11/0"},
    {"unreachable", "3"},
};

// Linear scan returning the first exact match; an unknown name gives nullopt, and the caller
// treats that as an unreadable word.
template <size_t N>
std::optional<std::string_view> lookUp(const Named (&table)[N], std::string_view name) {
  for (const auto& n : table) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// Accepts only plain decimal digits with nothing after them and a value no greater than max. Ten
// characters is the width of UINT32_MAX, so longer words are dropped before parsing. Leading zeros
// pass: "0080" with max 65535 gives 80.
std::optional<uint32_t> value(std::string_view w, uint32_t max) {
  uint32_t v = 0;
  if (w.empty() || w.size() > 10) return std::nullopt;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || v > max) return std::nullopt;
  return v;
}

// A whole number up to max, written without sign; its canonical digits.
std::optional<std::string> number(std::string_view w, uint32_t max) {
  auto v = value(w, max);
  if (!v) return std::nullopt;
  // Printing the parsed value drops leading zeros, so "021" and "21" become the same word.
  return std::to_string(*v);
}

std::optional<uint32_t> ipv4(std::string_view w) {
  uint32_t out = 0;
  int parts = 0;
  size_t at = 0;
  while (parts < 4) {
    const size_t dot = w.find('.', at);
    const std::string_view part = w.substr(at, dot == std::string_view::npos ? w.npos : dot - at);
    // value alone would take "0255" as 255, so a part is also limited to three characters.
    if (part.empty() || part.size() > 3) return std::nullopt;
    auto n = value(part, 255);
    if (!n) return std::nullopt;
    out = (out << 8) | *n;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // "1.2.3.4." stops the loop after four parts with nothing left to reject it, so the trailing dot
  // is checked here.
  if (parts != 4 || w.ends_with('.')) return std::nullopt;
  return out;
}

std::string dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// An entry read word by word into IOS's stored form.
struct Reader {
  // words and raw are filled in parallel, so one index names the same word in both.
  std::vector<std::string> words;  // lower-cased: IOS's keywords and names know no case
  // The words as written, used where case is kept (group names, remark text) and to quote the word
  // in an error.
  std::vector<std::string_view> raw;
  // Cursor shared by every method; each advances it only past the words it consumed, and a method
  // that finds nothing it reads leaves it in place.
  size_t at = 0;
  std::string why;  // set when a word could not be read

  // peek returns an empty string past the end, so keyword tests there fail instead of reading out
  // of range.
  bool done() const { return at >= words.size(); }
  const std::string& peek() const {
    static const std::string none;
    return done() ? none : words[at];
  }
  // Keeps the first reason only and returns false, so "return fail(...)" ends a read and the outer
  // failure does not hide the cause.
  bool fail(std::string reason) {
    if (why.empty()) why = std::move(reason);
    return false;
  }

  // An address: "any", "host A", "A W" (A masked by W); in a standard list a lone A is a host.
  // Object groups are kept by name.
  bool address(bool standard, std::vector<std::string>& out) {
    // Each form appends one word "A/W", address then wildcard, so the two entries' forms can be
    // compared word for word.
    if (done()) return fail("an address is missing");
    const std::string w = words[at++];
    if (w == "any") {
      out.push_back("0.0.0.0/255.255.255.255");
      return true;
    }
    if (w == "host") {
      auto a = done() ? std::nullopt : ipv4(words[at]);
      if (!a) return fail("\"host\" without an address");
      ++at;
      out.push_back(dotted(*a) + "/0.0.0.0");
      return true;
    }
    // The keyword stays as a prefix so a group and a plain address can never give the same word;
    // the name keeps its case.
    if (w == "object-group" || w == "addrgroup") {
      if (done()) return fail(fmt::format("\"{}\" without a name", w));
      out.push_back(w + ":" + std::string(raw[at++]));
      return true;
    }
    auto a = ipv4(w);
    // raw[at - 1] is the word just consumed, quoted as typed.
    if (!a) return fail(fmt::format("the address {}", base::Quote(raw[at - 1])));
    auto wildcard = done() ? std::nullopt : ipv4(words[at]);
    if (!wildcard) {
      if (!standard) return fail(fmt::format("the address {} has no wildcard", w));
      out.push_back(dotted(*a) + "/0.0.0.0");
      return true;
    }
    ++at;
    out.push_back(dotted(*a & ~*wildcard) + "/" + dotted(*wildcard));
    return true;
  }

  // A number up to 65535 is tried before the name table; a word that is neither is left
  // unconsumed, which ends an "eq" or "neq" list.
  template <size_t N>
  std::optional<std::string> port(const Named (&table)[N]) {
    if (done()) return std::nullopt;
    if (auto n = number(words[at], 65535)) {
      ++at;
      return n;
    }
    if (auto v = lookUp(table, words[at])) {
      ++at;
      return std::string(*v);
    }
    return std::nullopt;
  }

  // A port match after an address of a TCP or UDP entry, when one stands there.
  template <size_t N>
  bool ports(const Named (&table)[N], std::vector<std::string>& out) {
    // Copied, since peek's reference is only valid until the cursor moves.
    const std::string op = peek();
    // No operator means the address has no port match; nothing is consumed and the read goes on.
    if (op != "eq" && op != "neq" && op != "lt" && op != "gt" && op != "range") return true;
    ++at;
    std::string form = op;
    // "range" needs exactly two ports; every other operator needs at least one.
    const size_t least = op == "range" ? 2 : 1;
    size_t n = 0;
    // "eq" and "neq" take a list of ports; the list ends at the first word that is none.
    for (;;) {
      if (op == "range" && n == 2) break;
      if ((op == "lt" || op == "gt") && n == 1) break;
      auto p = port(table);
      if (!p) break;
      form += " " + *p;
      ++n;
    }
    // The error quotes the word that stopped the list, or says the entry ended. "eq web" gives
    // "the port \"web\"".
    if (n < least) {
      return fail(done() ? fmt::format("\"{}\" without a port", op)
                         : fmt::format("the port {}", base::Quote(raw[at])));
    }
    // One word per match, for example "range 20 21" for "range ftp-data ftp", so names and numbers
    // compare equal.
    out.push_back(std::move(form));
    return true;
  }
};

// Options that have one form only.
bool plainOption(std::string_view w) {
  // Keywords with one form; two option lists made only of these can differ only in meaning.
  return w == "log" || w == "log-input" || w == "established" || w == "fragments";
}

// Split so the core is compared exactly and the options can be judged apart.
struct Canonical {
  std::vector<std::string> main;  // number, action, protocol, addresses, ports, ICMP message
  std::vector<std::string> rest;  // options, as written
};

// Returns the entry's canonical words, or nullopt with why set to the first word it could not
// read.
std::optional<Canonical> canonical(AclKind kind, std::string_view entry, std::string& why) {
  Reader r;
  for (std::string_view w : base::Fields(entry)) {
    r.raw.push_back(w);
    r.words.push_back(base::ToLowerASCII(w));
  }
  Canonical c;
  // The sequence number is canonicalised too, so "010" and "10" agree.
  auto seq = r.done() ? std::nullopt : number(r.peek(), UINT32_MAX);
  if (!seq) {
    why = "no sequence number";
    return std::nullopt;
  }
  ++r.at;
  c.main.push_back(*seq);
  // A missing action becomes the empty string, which the action check rejects.
  const std::string action = r.done() ? "" : r.words[r.at++];
  c.main.push_back(action);
  // The remark's text is split into fields, so "edge  in" equals "edge in", but it keeps its case:
  // "edge" differs from "Edge".
  if (action == "remark") {
    // A remark's text is kept as written.
    for (; !r.done(); ++r.at) c.main.emplace_back(r.raw[r.at]);
    return c;
  }
  if (action != "permit" && action != "deny") {
    why = fmt::format("the action {}", base::Quote(action));
    return std::nullopt;
  }
  std::string protocol;
  // Only extended entries name a protocol; a standard entry goes straight to its one address.
  if (kind == AclKind::kExtended) {
    if (r.done()) {
      why = "the protocol is missing";
      return std::nullopt;
    }
    const std::string p = r.words[r.at++];
    // "ip" stays a word. A number or a known name becomes the protocol number, so "tcp" and "6"
    // give "6".
    if (p == "ip") {
      protocol = p;
    } else if (auto n = number(p, 255)) {
      protocol = *n;
    } else if (auto v = lookUp(kProtocols, p)) {
      protocol = *v;
    } else {
      why = fmt::format("the protocol {}", base::Quote(r.raw[r.at - 1]));
      return std::nullopt;
    }
    c.main.push_back(protocol);
  }
  const bool standard = kind == AclKind::kStandard;
  // The source address, read with the standard rule when the list is standard.
  if (!r.address(standard, c.main)) {
    why = r.why;
    return std::nullopt;
  }
  if (!standard) {
    // Taken from the canonical number, so port tables apply whether the protocol was typed as a
    // name or a number.
    const bool tcp = protocol == "6", udp = protocol == "17";
    // Order: source ports, destination address, destination ports. Short-circuiting stops at the
    // first failure, whose reason is already in r.why. Other protocols read no ports, so an "eq"
    // after them falls into the options.
    if ((tcp && !r.ports(kTCPPorts, c.main)) || (udp && !r.ports(kUDPPorts, c.main)) ||
        !r.address(false, c.main) || (tcp && !r.ports(kTCPPorts, c.main)) ||
        (udp && !r.ports(kUDPPorts, c.main))) {
      why = r.why;
      return std::nullopt;
    }
    // Only protocol 1 reads a message. A word that is neither a name nor a number is left for the
    // options.
    if (protocol == "1" && !r.done()) {
      // A message by name, or by type and optional code.
      if (auto v = lookUp(kICMP, r.peek())) {
        ++r.at;
        c.main.emplace_back("icmp " + std::string(*v));
      } else if (auto type = number(r.peek(), 255)) {
        ++r.at;
        std::string m = "icmp " + *type;
        if (auto code = r.done() ? std::nullopt : number(r.peek(), 255)) {
          ++r.at;
          m += "/" + *code;
        }
        c.main.push_back(std::move(m));
      }
    }
  }
  // Plain keywords know no case; names in options (a time range's) keep theirs.
  for (; !r.done(); ++r.at) {
    c.rest.emplace_back(plainOption(r.words[r.at]) ? std::string_view(r.words[r.at]) : r.raw[r.at]);
  }
  return c;
}

// True for an empty list, so "log" against no options is a definite difference.
bool plainOptions(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (!plainOption(w)) return false;
  }
  return true;
}

// The word must be at least min characters, no longer than the keyword, and a prefix of it in any
// case. keyword must be lower-case: "access-l" abbreviates "access-list".
bool abbreviates(std::string_view word, std::string_view keyword, size_t min) {
  return word.size() >= min && word.size() <= keyword.size() &&
         keyword.starts_with(base::ToLowerASCII(word));
}

}  // namespace

// Only the innermost parent is read. It must have exactly four words, keyword, keyword, kind and
// name; anything else, including no parents, gives kNone.
AclKind AclKindOf(const std::vector<std::string>& parents) {
  if (parents.empty()) return AclKind::kNone;
  const auto w = base::Fields(parents.back());
  // "ipv6" fails here because it is longer than "ip".
  if (w.size() != 4 || !abbreviates(w[0], "ip", 2) || !abbreviates(w[1], "access-list", 2)) {
    return AclKind::kNone;
  }
  // A single letter is enough for the kind: "s" reads as standard and "e" as extended.
  if (abbreviates(w[2], "standard", 1)) return AclKind::kStandard;
  if (abbreviates(w[2], "extended", 1)) return AclKind::kExtended;
  return AclKind::kNone;
}

EntryCompare CompareEntries(AclKind kind, std::string_view running, std::string_view typed) {
  if (kind == AclKind::kNone) {
    return {.Match = EntryMatch::kUnknown, .Why = "entries of this list are compared as written"};
  }
  std::string why;
  // why is written only on failure, so a second failure overwrites a first that was never
  // reported.
  auto a = canonical(kind, running, why);
  if (!a) return {.Match = EntryMatch::kUnknown, .Why = "the router's entry: " + why};
  auto b = canonical(kind, typed, why);
  if (!b) return {.Match = EntryMatch::kUnknown, .Why = "the artifact's entry: " + why};
  // Any difference in the core is a difference, whatever the options.
  if (a->main != b->main) return {.Match = EntryMatch::kDiffer};
  if (a->rest == b->rest) return {.Match = EntryMatch::kSame};
  // Both option lists are plain keywords, so the difference is real; otherwise a name or value in
  // an option may be another form of the same thing.
  if (plainOptions(a->rest) && plainOptions(b->rest)) return {.Match = EntryMatch::kDiffer};
  return {.Match = EntryMatch::kUnknown,
          .Why = fmt::format("the options {} and {}",
                             base::Quote(fmt::format("{}", fmt::join(a->rest, " "))),
                             base::Quote(fmt::format("{}", fmt::join(b->rest, " "))))};
}

}  // namespace nimbrook::iosxe
