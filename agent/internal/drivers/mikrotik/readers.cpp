// Readers that turn RouterOS print rows into observed and discovered configuration.
#include "internal/drivers/mikrotik/readers.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::mikrotik {

using drivers::Json;
using rosapi::Get;

namespace {

// Matches a standard or large community test in rule text and captures its value. For example,
// "bgp-communities includes 65000:100" yields "65000:100". The pattern is compiled once on first
// use and shared after that.
const RE2& communityRE() {
  static const RE2 re(R"(\bbgp-(?:large-)?communities includes ([0-9]+:[0-9:]+))", RE2::Latin1);
  return re;
}
const RE2& dstRE() {
  static const RE2 re(R"(\bdst in ([0-9a-fA-F:.]+/\d+))", RE2::Latin1);
  return re;
}
// Captures both bounds of a "dst-len in" test, so "dst-len in 24-32" yields "24" and "32".
const RE2& dstLenRE() {
  static const RE2 re(R"(\bdst-len in (\d+)-(\d+))", RE2::Latin1);
  return re;
}

// Strips every leading and trailing double quote, not just one pair. For example, ""x" becomes x,
// and inner quotes stay.
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Splits at ",", trimming each piece; empty pieces kept for the caller to judge.
std::vector<std::string> pieces(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Looping while start is at most the size yields one piece per comma plus one. So "" gives [""],
  // "a," gives ["a",""] and "a,,b" gives ["a","","b"].
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    out.emplace_back(base::TrimSpace(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
    // After the last comma, start jumps past the end so the loop stops once the final piece is
    // taken.
    start = c == std::string_view::npos ? s.size() + 1 : c + 1;
  }
  return out;
}

// Records v in seen and appends it only on its first arrival, so the list keeps first-seen order
// and rejects repeats.
void appendOnce(std::vector<std::string>& list, std::set<std::string>& seen, std::string v) {
  if (seen.insert(v).second) list.push_back(std::move(v));
}

// These are the three chains RouterOS has built in; any other chain name is one that rules
// created.
bool isBuiltinChain(std::string_view c) { return c == "forward" || c == "input" || c == "output"; }

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Maps RouterOS family words to the model's names, "ip" to "ipv4" and "ipv6" to "ipv6", and drops
// any other word. For example, "ip,l2vpn,ipv6" gives ["ipv4","ipv6"].
std::vector<std::string> families(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& p : pieces(s)) {
    if (p == "ip") out.push_back("ipv4");
    if (p == "ipv6") out.push_back("ipv6");
  }
  return out;
}

int64_t decimalOrZero(std::string_view s) { return atoiOrZero(s); }

// A decimal integer, or nothing: "150" yes, "15O" no.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view d = s;
  // The sign is skipped only for the digit check. The full text, sign included, goes to
  // atoiOrZero, so "-5" is accepted, while "+" or "-" alone yields nothing.
  if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return atoiOrZero(s);
}

// An AS number read as state reads it (plain, asdot or asdot+); 0, which no peer has, for a
// text that is none, so discovery and state never disagree on one peer.
int64_t asNumber(std::string_view s) { return drivers::ParseASN(s).value_or(0); }

}  // namespace

// Concatenates both sides, this one first; duplicates between them are not removed.
ObservedFirewall ObservedFirewall::Merge(const ObservedFirewall& other) const {
  ObservedFirewall out = *this;
  out.Policies.insert(out.Policies.end(), other.Policies.begin(), other.Policies.end());
  out.Bindings.insert(out.Bindings.end(), other.Bindings.begin(), other.Bindings.end());
  return out;
}

void to_json(Json& j, const ObservedFilter& v) { j = Json{{"name", v.Name}, {"family", v.Family}}; }
void to_json(Json& j, const ObservedBinding& v) {
  j = Json{{"interface", v.Interface}, {"direction", v.Direction}, {"policy", v.Policy}};
}
// Both keys are written even when empty, so a reader always finds a "policies" and a "bindings"
// array.
void to_json(Json& j, const ObservedFirewall& v) {
  j = Json::object();
  j["policies"] = Json::array();
  for (const auto& f : v.Policies) j["policies"].push_back(f);
  j["bindings"] = Json::array();
  for (const auto& b : v.Bindings) j["bindings"].push_back(b);
}

// Only rules whose comment starts with "nbrk:" count. A jump from forward, input or output becomes
// an interface binding, and a rule in any other chain names that chain as a policy. Any family
// other than "ipv6" is recorded as "ipv4".
ObservedFirewall ParseMikrotikFilters(std::string_view family, const Rows& rows) {
  const std::string fam = family == "ipv6" ? "ipv6" : "ipv4";
  ObservedFirewall out;
  std::set<std::string> chains;
  std::set<std::tuple<std::string, std::string, std::string>> bindings;
  for (const auto& r : rows) {
    if (!Get(r, "comment").starts_with("nbrk:")) continue;
    const std::string& chain = Get(r, "chain");
    const std::string& jump = Get(r, "jump-target");
    if (!jump.empty() && isBuiltinChain(chain)) {
      // The in-interface wins; only when it is empty is the out-interface read, and the direction
      // becomes "out". A jump with neither interface is dropped.
      std::string iface = Get(r, "in-interface");
      std::string dir = "in";
      if (iface.empty()) {
        iface = Get(r, "out-interface");
        dir = "out";
      }
      if (iface.empty()) continue;
      // The tuple set keeps one binding per interface, direction and target, in first-seen order.
      if (bindings.insert({iface, dir, jump}).second) out.Bindings.push_back({iface, dir, jump});
      continue;
    }
    // Rules in a built-in chain without a jump reach here and are ignored. Each custom chain is
    // listed once, at its first rule.
    if (!chain.empty() && !isBuiltinChain(chain) && chains.insert(chain).second) {
      out.Policies.push_back({chain, fam});
    }
  }
  return out;
}

std::vector<drivers::ObservedIGP> mikrotikIGP(const Rows& ospfInstances, const Rows& ospfAreas,
                                              const Rows& ospfTemplates, const Rows& isisInstances,
                                              const Rows& isisTemplates) {
  // OSPF templates name an area rather than an instance, so areas are indexed by name to find the
  // instance that owns each template's interfaces.
  std::map<std::string, std::string> areaInstance;
  for (const auto& a : ospfAreas) {
    if (!Get(a, "name").empty()) areaInstance[Get(a, "name")] = Get(a, "instance");
  }
  // Groups the interfaces of enabled templates under the instance that instanceOf returns. Empty
  // pieces and the "all" wildcard are skipped, but repeats are kept.
  auto collect = [](const Rows& templates, auto instanceOf) {
    std::map<std::string, std::vector<std::string>> ifs;
    for (const auto& t : templates) {
      if (Get(t, "disabled") == "true") continue;
      std::string inst = instanceOf(t);
      for (auto& p : pieces(Get(t, "interfaces"))) {
        if (!p.empty() && p != "all") ifs[inst].push_back(std::move(p));
      }
    }
    return ifs;
  };
  // A template whose area is unknown files its interfaces under the empty name. No instance
  // reaches that entry, because unnamed instances are skipped below.
  auto ospfIfs = collect(ospfTemplates, [&](const Row& t) {
    auto it = areaInstance.find(Get(t, "area"));
    return it == areaInstance.end() ? std::string() : it->second;
  });
  auto isisIfs = collect(isisTemplates, [](const Row& t) { return Get(t, "instance"); });
  std::vector<drivers::ObservedIGP> out;
  // Emits one entry per enabled, named instance, carrying the interfaces gathered under that name,
  // or none.
  auto add = [&](const Rows& instances, auto& ifs, auto protocolOf) {
    for (const auto& i : instances) {
      if (Get(i, "disabled") == "true" || Get(i, "name").empty()) continue;
      drivers::ObservedIGP g;
      g.Protocol = protocolOf(i);
      g.Instance = Get(i, "name");
      auto it = ifs.find(g.Instance);
      g.Interfaces = it == ifs.end() ? std::vector<std::string>{} : it->second;
      out.push_back(std::move(g));
    }
  };
  // An OSPF instance with version "3" is reported as "ospfv3"; any other version value is reported
  // as "ospf".
  add(ospfInstances, ospfIfs,
      [](const Row& i) { return Get(i, "version") == "3" ? "ospfv3" : "ospf"; });
  add(isisInstances, isisIfs, [](const Row&) { return "isis"; });
  return drivers::NormalizeObservedIGPs(out);
}

// Each enabled MPLS interface row adds one "mpls" and each enabled LDP row adds one "ldp". The
// protocol list therefore holds repeats when NormalizeObservedMPLS receives it. The "all" wildcard
// is not kept as an interface.
drivers::ObservedMPLS mikrotikMPLS(const Rows& interfaces, const Rows& ldp) {
  std::vector<std::string> protocols, ifs;
  for (const auto& r : interfaces) {
    if (Get(r, "disabled") == "true") continue;
    protocols.push_back("mpls");
    const std::string& i = Get(r, "interface");
    if (!i.empty() && i != "all") ifs.push_back(i);
  }
  for (const auto& r : ldp) {
    if (Get(r, "disabled") != "true") protocols.push_back("ldp");
  }
  return drivers::NormalizeObservedMPLS(drivers::ObservedMPLS{protocols, ifs});
}

size_t StaticRouteReader::Add(const Row& r) {
  // Only configured routes count: a row not marked static, or marked dynamic, adds nothing and
  // costs nothing.
  if (Get(r, "static") != "true" || Get(r, "dynamic") == "true") return 0;
  drivers::ObservedStaticRoute s;
  s.Prefix = drivers::CanonicalPrefix(Get(r, "dst-address"));
  // A destination that CanonicalPrefix cannot read yields an empty prefix, and the row is dropped.
  if (s.Prefix.empty()) return 0;
  s.VRF = Get(r, "routing-table");
  // The main table is stored as no VRF, so a route in it and a route without a table compare
  // equal.
  if (s.VRF == "main") s.VRF.clear();
  // A blackhole route is a discard whatever its gateway says.
  if (rosapi::Has(r, "blackhole")) {
    s.Type = "discard";
  } else {
    const std::string& gw = Get(r, "gateway");
    std::string hop = gw.substr(0, gw.find('@'));
    if (!hop.empty()) {
      s.Type = isIP(hop) ? "address" : "interface";
      s.NextHop = hop;
    }
  }
  // Returns the bytes the kept route holds, so a caller can track memory while rows stream in.
  const size_t cost = rosapi::KeptBytes(s, s.VRF, s.Prefix, s.Type, s.NextHop);
  routes_.push_back(std::move(s));
  return cost;
}

std::vector<drivers::ObservedStaticRoute> StaticRouteReader::Take() {
  // The order is total, so equal routes sit side by side.
  drivers::SortObservedStaticRoutes(routes_);
  // Routes that agree on VRF, prefix, type and next hop are treated as duplicates; only the first
  // of each run survives.
  auto key = [](const drivers::ObservedStaticRoute& r) {
    return std::tie(r.VRF, r.Prefix, r.Type, r.NextHop);
  };
  routes_.erase(std::unique(routes_.begin(), routes_.end(),
                            [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                routes_.end());
  // The list is handed over by move, so the reader is left without its routes.
  return std::move(routes_);
}

std::vector<drivers::ObservedStaticRoute> mikrotikStaticRoutes(const Rows& v4, const Rows& v6) {
  StaticRouteReader r;
  // IPv4 rows go first, then IPv6, through one reader, so duplicates across both sets are removed
  // together.
  for (const Rows* rows : {&v4, &v6}) {
    for (const auto& row : *rows) r.Add(row);
  }
  return r.Take();
}

// Returns user VRF names sorted and once each. Rows marked builtin "true" and nameless rows are
// skipped.
NameList mikrotikVrfNames(const Rows& rows) {
  std::set<std::string> names;
  for (const auto& r : rows) {
    if (Get(r, "builtin") == "true" || Get(r, "name").empty()) continue;
    names.insert(Get(r, "name"));
  }
  return NameList(names.begin(), names.end());
}

namespace {
// Builds each chain's member list from the "rule" texts of its rules. fn calls the given adder
// once per value it finds; empty values are dropped, and repeats within a chain are kept once in
// first-seen order. A chain whose rules yield no value still appears, with an empty list.
template <class Fn>
MemberMap perChain(const Rows& rules, Fn fn) {
  MemberMap out;
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& r : rules) {
    std::string chain = trimQuotes(Get(r, "chain"));
    if (chain.empty()) continue;
    auto& list = out[chain];
    auto& s = seen[chain];
    fn(Get(r, "rule"), [&](std::string v) {
      if (!v.empty()) appendOnce(list, s, std::move(v));
    });
  }
  return out;
}
}  // namespace

// Every community test in a rule counts, not just the first, because FindAndConsume resumes after
// each match. Each value is canonicalized by bgpcanon::Community before duplicates are checked.
MemberMap ParseMikrotikCommunityMembers(const Rows& rules) {
  return perChain(rules, [](const std::string& rule, auto add) {
    re2::StringPiece in(rule);
    re2::StringPiece m;
    while (RE2::FindAndConsume(&in, communityRE(), &m)) add(bgpcanon::Community(m));
  });
}

MemberMap ParseMikrotikPrefixEntries(const Rows& rules) {
  return perChain(rules, [](const std::string& rule, auto add) {
    std::string prefix;
    if (!RE2::PartialMatch(rule, dstRE(), &prefix)) return;
    std::string lo, hi;
    int64_t ge = 0, le = 0;
    if (RE2::PartialMatch(rule, dstLenRE(), &lo, &hi)) {
      ge = atoiMT(lo);
      le = atoiMT(hi);
    }
    add(prefixcanon::Key(prefix, ge, le));
  });
}

// Accepts unsigned digits only: empty text, a sign or any other character yields 0. So "24" gives
// 24, but "-1" gives 0.
int64_t atoiMT(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return atoiOrZero(s);
}

// Template rows are told apart from connection rows by the "_nbrk_kind" field, not by any RouterOS
// attribute.
bool isTemplate(const Row& row) { return Get(row, "_nbrk_kind") == "template"; }

bool mtAddressRange(std::string_view address) {
  const std::string held = trimQuotes(address);
  const std::string_view a = base::TrimSpace(held);
  const size_t slash = a.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view len = a.substr(slash + 1);
  // A missing, non-numeric or longer-than-three-digit length means no range. The length cap also
  // keeps std::stoi within int.
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != len.npos) {
    return false;
  }
  const int bits = a.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  return std::stoi(std::string(len)) < bits;
}

// A non-empty "template" field wins. Otherwise the first non-empty, non-"default" name in
// "templates" is used, so "default,ibgp" gives "ibgp"; with none, the result is "".
std::string mtConnectionGroup(const Row& row) {
  std::string g = trimQuotes(Get(row, "template"));
  if (!g.empty()) return g;
  for (auto& t : pieces(trimQuotes(Get(row, "templates")))) {
    if (!t.empty() && t != "default") return t;
  }
  return "";
}

// An explicit "yes"/"true" or "no"/"false" in "builtin", in any case, decides. Without such a
// value, only the name "default" counts as built in.
bool isBuiltinRow(const Row& row, std::string_view name) {
  const std::string b = base::ToLowerASCII(trimQuotes(Get(row, "builtin")));
  if (b == "yes" || b == "true") return true;
  if (b == "no" || b == "false") return false;
  return name == "default";
}

NameList ParseMikrotikPolicyBindings(const Rows& rows) {
  NameList out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    std::string subject = trimQuotes(Get(r, "remote.address"));
    if (subject.empty()) subject = trimQuotes(Get(r, "name"));
    if (isTemplate(r)) {
      std::string name = trimQuotes(Get(r, "name"));
      if (name.empty()) continue;
      subject = "group:" + name;
    }
    if (subject.empty()) continue;
    std::string in = trimQuotes(Get(r, "input.filter"));
    if (!in.empty()) appendOnce(out, seen, subject + "|import|" + in);
    // "output.filter-chain" is preferred, and "output.filter" is only the fallback.
    std::string ex = trimQuotes(Get(r, "output.filter-chain"));
    if (ex.empty()) ex = trimQuotes(Get(r, "output.filter"));
    if (!ex.empty()) appendOnce(out, seen, subject + "|export|" + ex);
  }
  return out;
}

// Maps group names to sorted member addresses. The first pass registers every named, non-builtin
// template, so a group with no members still appears. The second pass adds each connection under
// every group in its "templates" list.
MemberMap ParseMikrotikBgpGroups(const Rows& rows) {
  MemberMap out;
  for (const auto& r : rows) {
    if (!isTemplate(r)) continue;
    std::string name = trimQuotes(Get(r, "name"));
    if (name.empty() || isBuiltinRow(r, name)) continue;
    out.try_emplace(name);
  }
  for (const auto& r : rows) {
    if (isTemplate(r)) continue;
    std::string member = trimQuotes(Get(r, "remote.address"));
    if (member.empty()) member = trimQuotes(Get(r, "name"));
    // A listening range is no member: its sessions come and go under their own addresses.
    if (member.empty() || mtAddressRange(member)) continue;
    for (const auto& g : pieces(trimQuotes(Get(r, "templates")))) {
      if (g.empty() || g == "default") continue;
      // A name in "templates" that the first pass did not register still gets a group here.
      auto& list = out[g];
      // The linear search keeps each member once per group; the final sort puts members in order.
      if (std::find(list.begin(), list.end(), member) == list.end()) list.push_back(member);
    }
  }
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// Collects remote addresses of connections, sorted and once each. The dotted field is preferred
// over the hyphenated one, and listening ranges are left out.
NameList ParseMikrotikBgpNeighborsConfigured(const Rows& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (isTemplate(r)) continue;
    std::string a = trimQuotes(Get(r, "remote.address"));
    if (a.empty()) a = trimQuotes(Get(r, "remote-address"));
    if (!a.empty() && !mtAddressRange(a)) out.insert(a);
  }
  return NameList(out.begin(), out.end());
}

// ---- state collection ----

bool mtBool(std::string_view s) {
  // Trims and lowercases first, so " Yes" and "TRUE" are true. Anything else, empty text included,
  // is false.
  const std::string v = base::ToLowerASCII(base::TrimSpace(s));
  return v == "true" || v == "yes";
}

// A known RouterOS type decides the kind. Otherwise a name starting with "lo" in any case, such as
// "Lo0", is a loopback, and everything else is "other".
std::string mtInterfaceKind(std::string_view type, std::string_view name) {
  if (type == "bond") return "lag";
  if (type == "vlan") return "subinterface";
  if (type == "ether") return "physical";
  if (type == "loopback") return "loopback";
  if (base::ToLowerASCII(name).starts_with("lo")) return "loopback";
  return "other";
}

// nullopt means no list at all, for empty text or "none". Otherwise the result holds the non-empty
// pieces, which can be an empty vector for text like ",".
std::optional<std::vector<std::string>> splitCommaList(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty() || s == "none") return std::nullopt;
  std::vector<std::string> out;
  for (auto& p : pieces(s)) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

namespace {
// Keeps an address under its interface's name; what that holds.
size_t keepAddress(std::map<std::string, std::vector<std::string>>& index, const std::string& i,
                   const std::string& a) {
  // try_emplace reports whether the interface is new. Only then is its map entry counted, on top
  // of the address itself.
  auto [it, fresh] = index.try_emplace(i);
  it->second.push_back(a);
  return rosapi::KeptBytes(it->second.back()) +
         (fresh ? rosapi::EntryBytes(i, std::vector<std::string>()) : 0);
}

// Keeps an enabled address under its interface's name; what that holds.
size_t addAddress(std::map<std::string, std::vector<std::string>>& index, const Row& r) {
  // Disabled addresses, and rows lacking an address or interface, add nothing and cost 0.
  if (mtBool(Get(r, "disabled"))) return 0;
  const std::string& a = Get(r, "address");
  const std::string& i = Get(r, "interface");
  if (a.empty() || i.empty()) return 0;
  return keepAddress(index, i, a);
}
}  // namespace

// Applies the same filtering as the readers but discards the byte costs.
std::map<std::string, std::vector<std::string>> indexAddrsByInterface(const Rows& rows) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : rows) addAddress(out, r);
  return out;
}

// Keeps named interfaces in row order. Addresses, bond members and VLAN data arrive through the
// other Add calls and are joined by name in Take, so Take must follow all of them.
size_t InterfaceReader::AddInterface(const Row& r) {
  const std::string& name = Get(r, "name");
  if (name.empty()) return 0;
  drivers::DiscoveredInterface d;
  d.Name = name;
  d.Kind = mtInterfaceKind(Get(r, "type"), name);
  d.Description = Get(r, "comment");
  // Admin state is the inverse of "disabled"; operational state comes from "running".
  d.AdminUp = !mtBool(Get(r, "disabled"));
  d.OperUp = mtBool(Get(r, "running"));
  d.MTU = atoiOrZero(Get(r, "mtu"));
  const size_t cost = rosapi::KeptBytes(d, d.Name, d.Kind, d.Description);
  ifs_.push_back(std::move(d));
  return cost;
}

size_t InterfaceReader::AddBonding(const Row& b) {
  const std::string& name = Get(b, "name");
  if (name.empty()) return 0;
  // A later bond row with the same name replaces the earlier one. nullopt members, from empty text
  // or "none", attach nothing.
  const auto& members = lag_[name] = splitCommaList(Get(b, "slaves"));
  return rosapi::EntryBytes(name, members);
}

size_t InterfaceReader::AddVlan(const Row& v) {
  const std::string& name = Get(v, "name");
  if (name.empty()) return 0;
  // Stores the tag and parent interface under the VLAN's name; a later row with the same name
  // replaces it.
  const auto& info = vlan_[name] = {atoiOrZero(Get(v, "vlan-id")), Get(v, "interface")};
  return rosapi::EntryBytes(name, info);
}

size_t InterfaceReader::AddIPv4(const Row& r) { return addAddress(v4_, r); }
size_t InterfaceReader::AddIPv6(const Row& r) { return addAddress(v6_, r); }

// Joins by interface name. Address lists attach to any kind, bond members only to a "lag" with a
// member list, and tag and parent only to a "subinterface".
std::vector<drivers::DiscoveredInterface> InterfaceReader::Take() {
  for (auto& d : ifs_) {
    if (auto it = v4_.find(d.Name); it != v4_.end()) d.IPv4 = it->second;
    if (auto it = v6_.find(d.Name); it != v6_.end()) d.IPv6 = it->second;
    // Only a bond has members and only a VLAN a tag: their kinds say which type they were.
    if (d.Kind == "lag") {
      if (auto it = lag_.find(d.Name); it != lag_.end() && it->second) d.LAGMembers = *it->second;
    }
    if (d.Kind == "subinterface") {
      if (auto it = vlan_.find(d.Name); it != vlan_.end()) {
        d.VLAN = it->second.first;
        d.Parent = it->second.second;
      }
    }
  }
  return std::move(ifs_);
}

std::vector<drivers::DiscoveredInterface> buildDiscoveredInterfaces(const Rows& interfaces,
                                                                    const Rows& bonding,
                                                                    const Rows& vlans,
                                                                    const Rows& v4,
                                                                    const Rows& v6) {
  // The order among the Add calls does not matter, because all joining happens in Take.
  InterfaceReader r;
  for (const auto& row : interfaces) r.AddInterface(row);
  for (const auto& row : bonding) r.AddBonding(row);
  for (const auto& row : vlans) r.AddVlan(row);
  for (const auto& row : v4) r.AddIPv4(row);
  for (const auto& row : v6) r.AddIPv6(row);
  return r.Take();
}

// Returns the chains of rules whose comment starts with "nimbrook" or "nbrk:", once each, in
// first-seen order. Unlike ParseMikrotikFilters, built-in chains are included.
NameList ParseMikrotikPolicyNames(const Rows& rules) {
  NameList out;
  std::set<std::string> seen;
  for (const auto& r : rules) {
    const std::string& c = Get(r, "comment");
    if (!c.starts_with("nimbrook") && !c.starts_with("nbrk:")) continue;
    const std::string& chain = Get(r, "chain");
    if (!chain.empty()) appendOnce(out, seen, chain);
  }
  return out;
}

// ---- discovery ----

std::vector<drivers::DiscoveredNeighbor> parseMikrotikNeighbors(const Rows& rows) {
  // Produces one neighbor per connection that has a single remote address. Dotted field names are
  // read first, with hyphenated names as the fallback where both exist.
  std::vector<drivers::DiscoveredNeighbor> out;
  for (const auto& r : rows) {
    drivers::DiscoveredNeighbor n;
    n.PeerIP = Get(r, "remote.address");
    if (n.PeerIP.empty()) n.PeerIP = Get(r, "remote-address");
    // A connection that listens for a range of addresses is no configured peer.
    if (n.PeerIP.empty() || mtAddressRange(n.PeerIP)) continue;
    const std::string& as = Get(r, "remote.as").empty() ? Get(r, "remote-as") : Get(r, "remote.as");
    // An AS text that cannot be read becomes 0, as described for asNumber.
    n.PeerASN = asNumber(as);
    n.Description = Get(r, "comment");
    n.Group = mtConnectionGroup(r);
    n.LocalAS = asNumber(Get(r, "local.as"));
    n.LocalAddress = Get(r, "local.address");
    if (n.LocalAddress.empty()) n.LocalAddress = Get(r, "local-address");
    const std::string& mh = Get(r, "multihop");
    // Only "yes" or "true" turn multihop on, stored as 1.
    n.Multihop = (mh == "yes" || mh == "true") ? 1 : 0;
    // Only whether a key is present is recorded, never the key itself.
    n.AuthKeyPresent = !Get(r, "tcp-md5-key").empty() || !Get(r, "authentication-key").empty();
    n.AddressFamilies = families(Get(r, "address-families"));
    // At most one import and one export policy are taken. "output.filter-chain" wins over
    // "output.filter", as in ParseMikrotikPolicyBindings.
    if (!Get(r, "input.filter").empty()) n.ImportPolicies = {Get(r, "input.filter")};
    std::string ex = Get(r, "output.filter-chain");
    if (ex.empty()) ex = Get(r, "output.filter");
    if (!ex.empty()) n.ExportPolicies = {ex};
    out.push_back(std::move(n));
  }
  return out;
}

// Produces one group per named template except "default", always typed "external". Filters, local
// AS and families are read from the template row itself.
std::vector<drivers::DiscoveredPeerGroup> parseMikrotikTemplates(const Rows& templates,
                                                                 const Rows& connections) {
  std::vector<drivers::DiscoveredPeerGroup> out;
  for (const auto& r : templates) {
    const std::string& name = Get(r, "name");
    if (name.empty() || name == "default") continue;
    drivers::DiscoveredPeerGroup g;
    g.Name = name;
    g.Type = "external";
    g.LocalAS = asNumber(Get(r, "local.as"));
    if (!Get(r, "input.filter").empty()) g.ImportPolicies = {Get(r, "input.filter")};
    if (!Get(r, "output.filter").empty()) g.ExportPolicies = {Get(r, "output.filter")};
    g.AddressFamilies = families(Get(r, "address-families"));
    // Connections naming the group, by "template" or in their "templates" list, once each.
    for (const auto& c : connections) {
      const std::string& address =
          Get(c, "remote.address").empty() ? Get(c, "remote-address") : Get(c, "remote.address");
      // Listening ranges are not counted. An empty address is not a range, so a connection without
      // an address still counts.
      if (mtAddressRange(address)) continue;
      bool member = Get(c, "template") == name;
      if (!member) {
        // member is a flag, so a connection that lists the name twice still counts once.
        for (const auto& p : pieces(Get(c, "templates"))) member = member || p == name;
      }
      if (member) ++g.NeighborCount;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Groups community rows by list name ("list", else "name") and keeps each row's text whole. A list
// is "large" when any member has two or more colons, such as "65000:1:2", and "standard"
// otherwise. The output follows the map, so it is sorted by name.
std::vector<drivers::DiscoveredCommunity> parseMikrotikCommunities(const Rows& rows) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& r : rows) {
    std::string name = Get(r, "list");
    if (name.empty()) name = Get(r, "name");
    std::string text = Get(r, "communities");
    if (text.empty()) text = Get(r, "community");
    if (name.empty() || text.empty()) continue;
    lists[name].push_back(text);
  }
  std::vector<drivers::DiscoveredCommunity> out;
  for (auto& [name, members] : lists) {
    drivers::DiscoveredCommunity c;
    c.Name = name;
    c.Type = "standard";
    for (const auto& m : members) {
      if (std::count(m.begin(), m.end(), ':') >= 2) c.Type = "large";
    }
    c.Members = std::move(members);
    out.push_back(std::move(c));
  }
  return out;
}

// Each row adds one entry with bounds 0 and 0 to its list. The first row of a list also pays for
// the map entry.
size_t PrefixListReader::Add(const Row& r) {
  const std::string& l = Get(r, "list");
  const std::string& a = Get(r, "address");
  if (l.empty() || a.empty()) return 0;
  auto [it, fresh] = lists_.try_emplace(l);
  const auto& e = it->second.emplace_back(drivers::DiscoveredPrefixEntry{a, 0, 0});
  return rosapi::KeptBytes(e, e.Prefix) + (fresh ? rosapi::EntryBytes(l) + sizeof(it->second) : 0);
}

// Lists come out in name order, each named namePrefix plus the list name. The family comes from
// the first entry alone: IPv6 if its prefix has a colon. front() always has an entry, since Add
// creates a list only while adding one. The reader is emptied afterwards.
std::vector<drivers::DiscoveredPrefixList> PrefixListReader::Take(std::string_view namePrefix) {
  std::vector<drivers::DiscoveredPrefixList> out;
  for (auto& [name, entries] : lists_) {
    drivers::DiscoveredPrefixList p;
    p.Name = std::string(namePrefix) + name;
    p.Family = entries.front().Prefix.find(':') != std::string::npos ? "ipv6" : "ipv4";
    p.Entries = std::move(entries);
    out.push_back(std::move(p));
  }
  lists_.clear();
  return out;
}

std::vector<drivers::DiscoveredPrefixList> parseMikrotikPrefixLists(const Rows& rows) {
  PrefixListReader r;
  for (const auto& row : rows) r.Add(row);
  return r.Take("");
}
std::vector<drivers::DiscoveredPrefixList> parseMikrotikFWAddressLists(const Rows& rows) {
  PrefixListReader r;
  for (const auto& row : rows) r.Add(row);
  // Firewall address lists get the "fw-" prefix, so a list "blocked" is reported as "fw-blocked".
  return r.Take("fw-");
}

// Produces one policy per chain in first-seen order, with one term per rule named "rule-1",
// "rule-2" and so on within that chain.
std::vector<drivers::DiscoveredPolicy> parseMikrotikFilterRules(const Rows& rows) {
  std::vector<drivers::DiscoveredPolicy> out;
  std::map<std::string, size_t> index;
  for (const auto& r : rows) {
    const std::string& chain = Get(r, "chain");
    if (chain.empty()) continue;
    // index maps each chain to its slot in out, so later rules of that chain append to the same
    // policy.
    auto [it, fresh] = index.try_emplace(chain, out.size());
    if (fresh) out.push_back({chain, std::vector<drivers::DiscoveredPolicyTerm>{}});
    // The reference is taken after the push_back above, because that push may move the elements of
    // out.
    auto& terms = *out[it->second].Terms;
    drivers::DiscoveredPolicyTerm t;
    t.Name = fmt::format("rule-{}", terms.size() + 1);
    for (auto [key, attr] :
         {std::pair{"rule_text", "rule"}, std::pair{"as_path", "bgp-as-path"},
          std::pair{"community", "bgp-communities"}, std::pair{"address_list", "address-list"}}) {
      // Match attributes are copied as raw text under model keys, and only when present.
      if (!Get(r, attr).empty()) t.Match[key] = Get(r, attr);
    }
    t.Action = Get(r, "action");
    // Local preference and MED are set only when the text is a plain decimal. Any other text
    // leaves them out rather than setting 0.
    if (auto v = decimal(Get(r, "set-bgp-local-pref"))) t.Set["local_preference"] = *v;
    if (auto v = decimal(Get(r, "set-bgp-med"))) t.Set["med"] = *v;
    for (auto [key, attr] : {std::pair{"community_set", "set-bgp-communities"},
                             std::pair{"community_add", "append-bgp-communities"},
                             std::pair{"as_path_prepend", "set-bgp-prepend"}}) {
      if (!Get(r, attr).empty()) t.Set[key] = Get(r, attr);
    }
    terms.push_back(std::move(t));
  }
  return out;
}

// Each distinct as-path text becomes a filter named by that text, with the text as its single
// entry; repeats are skipped.
std::vector<drivers::DiscoveredASPathFilter> parseMikrotikASPathFilters(const Rows& rows) {
  std::vector<drivers::DiscoveredASPathFilter> out;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    const std::string& p = Get(r, "bgp-as-path");
    if (p.empty() || !seen.insert(p).second) continue;
    out.push_back({p, std::vector<drivers::DiscoveredASPathEntry>{{p}}});
  }
  return out;
}

size_t DiscoveredInterfaceReader::AddInterface(const Row& r) {
  const std::string& name = Get(r, "name");
  // Skips unnamed interfaces and the one named exactly "lo". The MTU stays as text until Take.
  if (name.empty() || name == "lo") return 0;
  ifs_.push_back({name, Get(r, "comment"), Get(r, "mtu")});
  const auto& i = ifs_.back();
  return rosapi::KeptBytes(i, i.name, i.comment, i.mtu);
}

// Unlike addAddress, this does not look at "disabled", so disabled addresses are kept.
size_t DiscoveredInterfaceReader::AddIPv4(const Row& r) {
  const std::string& a = Get(r, "address");
  const std::string& i = Get(r, "interface");
  if (i.empty() || a.empty()) return 0;
  return keepAddress(v4_, i, a);
}

size_t DiscoveredInterfaceReader::AddIPv6(const Row& r) {
  const std::string& a = Get(r, "address");
  const std::string& i = Get(r, "interface");
  if (i.empty() || a.empty()) return 0;
  // Link-local IPv6 addresses, those starting with "fe80:" in any case, are dropped.
  if (base::ToLowerASCII(a).starts_with("fe80:")) return 0;
  return keepAddress(v6_, i, a);
}

std::vector<drivers::DiscoveredInterface> DiscoveredInterfaceReader::Take() {
  std::vector<drivers::DiscoveredInterface> out;
  for (auto& r : ifs_) {
    auto i4 = v4_.find(r.name);
    auto i6 = v6_.find(r.name);
    // Only interfaces with at least one IPv4 or IPv6 address are reported. Interfaces without an
    // address are dropped here, not when added.
    if (i4 == v4_.end() && i6 == v6_.end()) continue;
    drivers::DiscoveredInterface d;
    d.Name = std::move(r.name);
    d.Description = std::move(r.comment);
    // An empty MTU text leaves the field unset instead of storing 0.
    if (!r.mtu.empty()) d.MTU = decimalOrZero(r.mtu);
    if (i4 != v4_.end()) d.IPv4 = i4->second;
    if (i6 != v6_.end()) d.IPv6 = i6->second;
    out.push_back(std::move(d));
  }
  ifs_.clear();
  return out;
}

std::vector<drivers::DiscoveredInterface> parseMikrotikInterfaces(const Rows& interfaces,
                                                                  const Rows& v4, const Rows& v6) {
  // Interfaces are fed first, then addresses; Take joins them by name.
  DiscoveredInterfaceReader r;
  for (const auto& row : interfaces) r.AddInterface(row);
  for (const auto& row : v4) r.AddIPv4(row);
  for (const auto& row : v6) r.AddIPv6(row);
  return r.Take();
}

}  // namespace nimbrook::mikrotik
