// BGP neighbour queries and the session reset.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "internal/base/text.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/reset_note.h"

namespace nimbrook::mikrotik {

using base::Fail;
using base::Result;
using drivers::DriverResult;

namespace {

std::vector<std::string> splitTrim(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    auto part = base::TrimSpace(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    start = c == std::string_view::npos ? s.size() + 1 : c + 1;
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

// The peer's address on a session or connection row, in either menu's spelling.
std::string peerAddress(const rosapi::Row& r) {
  return mtFirstNonEmpty(r, {"remote.address", "remote-address", "address"});
}

// The reset reads the RouterOS 7 connection menu's own attribute only.
std::string remoteAddress(const rosapi::Row& r) { return rosapi::Get(r, "remote.address"); }

// An address as a router prints it or a job names it, compared parsed: the bytes, the prefix
// length when one is written, and an IPv6 zone ("fe80::1%ether1") kept apart.
struct Addr {
  int family = 0;  // AF_INET or AF_INET6; 0: the text is no address
  unsigned char bytes[16] = {};
  int len = -1;  // the prefix length written; -1 for none
  std::string zone;
  int bits() const { return family == AF_INET ? 32 : 128; }
  // One address: no prefix length, or the full one (a /32 or /128 of it).
  bool single() const { return family != 0 && (len < 0 || len == bits()); }
};

Addr parseAddr(std::string_view text) {
  Addr a;
  std::string t(base::TrimSpace(text));
  if (const size_t slash = t.find('/'); slash != std::string::npos) {
    const std::string_view l = std::string_view(t).substr(slash + 1);
    if (l.empty() || l.size() > 3 ||
        !std::ranges::all_of(l, [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    a.len = std::stoi(std::string(l));
    t.resize(slash);
  }
  if (const size_t pct = t.find('%'); pct != std::string::npos) {
    a.zone = t.substr(pct + 1);
    t.resize(pct);
    if (a.zone.empty()) return {};
  }
  if (a.zone.empty() && ::inet_pton(AF_INET, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, t.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
  } else {
    return {};
  }
  if (a.len > a.bits()) return {};
  return a;
}

// Whether an address names the peer itself: the same address in any spelling ("2001:DB8::1",
// "2001:db8:0::1/128"). A link-local address is compared with its interface where both name
// one; a job names none (the job worker takes no zone), so fe80::1 is fe80::1%ether1.
bool namesPeer(const Addr& a, const Addr& peer) {
  if (!a.single() || !peer.single() || a.family != peer.family) return false;
  if (!a.zone.empty() && !peer.zone.empty() && a.zone != peer.zone) return false;
  return std::memcmp(a.bytes, peer.bytes, size_t(a.bits() / 8)) == 0;
}

// Whether a listen range (a connection's remote.address wider than one address) holds the peer.
bool rangeHolds(const Addr& range, const Addr& peer) {
  if (range.family == 0 || range.single() || !peer.single() || range.family != peer.family) {
    return false;
  }
  const int full = range.len / 8, rest = range.len % 8;
  if (std::memcmp(range.bytes, peer.bytes, size_t(full)) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (range.bytes[full] & mask) == (peer.bytes[full] & mask);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string connName(const rosapi::Row& r) {
  const std::string& name = rosapi::Get(r, "name");
  return name.empty() ? rosapi::Get(r, ".id") : name;
}

// A connection of the main routing table: its VRF and its routing table (when printed) are
// main. Where it is otherwise, the words naming it.
std::string elsewhere(const rosapi::Row& r) {
  std::string out;
  for (const char* key : {"vrf", "routing-table"}) {
    const std::string& v = rosapi::Get(r, key);
    if (v.empty() || v == "main") continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", key, v);
  }
  return out;
}

// Connections named with where they are: "p-blue (vrf blue)".
std::vector<std::string> namedElsewhere(const std::vector<const rosapi::Row*>& rows) {
  std::vector<std::string> out;
  for (const auto* r : rows) out.push_back(fmt::format("{} ({})", connName(*r), elsewhere(*r)));
  return out;
}

// Whether a session row is one of the connection's: RouterOS names a connection's sessions after
// it ("<name>", or "<name>-1", "<name>-2", ... as dynamic peers come), and prints the connection
// where it does.
bool sessionOf(const rosapi::Row& session, std::string_view conn) {
  if (conn.empty()) return false;
  const std::string& c = rosapi::Get(session, "connection");
  if (!c.empty()) return c == conn;
  std::string_view name = rosapi::Get(session, "name");
  if (name == conn) return true;
  if (!name.starts_with(conn) || name.size() < conn.size() + 2 || name[conn.size()] != '-') {
    return false;
  }
  return std::ranges::all_of(name.substr(conn.size() + 1),
                             [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Where the connections to a peer stand for a job that names no VRF: the one choice the queries
// and the reset share. address reads a connection's remote address.
struct PeerConnections {
  std::vector<const rosapi::Row*> main;         // the main table's, to the peer itself
  std::vector<const rosapi::Row*> ranges;       // the main table's listen ranges holding it
  std::vector<const rosapi::Row*> others;       // other tables', to the peer itself
  std::vector<const rosapi::Row*> otherRanges;  // other tables' listen ranges holding it
  // The connection a session of the peer belongs to, of those above; the longest name wins
  // where names nest ("p" and "p-1"). nullptr when none claims it.
  const rosapi::Row* ownerOf(const rosapi::Row& session) const {
    const rosapi::Row* best = nullptr;
    for (const auto* list : {&main, &ranges, &others, &otherRanges}) {
      for (const auto* r : *list) {
        const std::string& name = rosapi::Get(*r, "name");
        if (sessionOf(session, name) &&
            (!best || name.size() > rosapi::Get(*best, "name").size())) {
          best = r;
        }
      }
    }
    return best;
  }
};

PeerConnections peerConnections(const rosapi::Rows& conns, const Addr& peer,
                                std::string (*address)(const rosapi::Row&)) {
  PeerConnections out;
  for (const auto& r : conns) {
    const Addr a = parseAddr(address(r));
    const bool main = elsewhere(r).empty();
    if (namesPeer(a, peer)) {
      (main ? out.main : out.others).push_back(&r);
    } else if (rangeHolds(a, peer)) {
      (main ? out.ranges : out.otherRanges).push_back(&r);
    }
  }
  return out;
}

// A link-local peer seen on more than one interface is more than one peer, and a job names no
// interface: the failure saying so, or nothing.
std::optional<base::Error> oneInterface(const std::string& peer,
                                        const std::vector<std::string>& addresses,
                                        std::string_view done) {
  std::vector<std::string> zones;
  for (const auto& text : addresses) {
    const std::string zone = parseAddr(text).zone;
    if (std::ranges::find(zones, zone) == zones.end()) zones.push_back(zone);
  }
  if (zones.size() < 2) return std::nullopt;
  for (auto& z : zones) {
    if (z.empty()) z = "(none)";
  }
  return base::Errorf(
      "peer {} is on more than one interface ({}); the job names no interface, so none was {}",
      peer, joined(zones), done);
}

std::string onlyElsewhere(const std::string& peer, const std::vector<std::string>& others,
                          std::string_view done, std::string_view what = "connections") {
  return fmt::format(
      "peer {} has {} only outside the main routing table: {}; the job names no VRF, so none "
      "was {}",
      peer, what, joined(others), done);
}

// A peer the router does not report, said as such (the operation's words first, as every
// driver's "peer not present" failure begins), with what was looked for.
base::Error peerNotPresent(std::string_view op, std::string_view why) {
  return drivers::ErrPeerNotPresent(op, why).ToError();
}

// Whether a change that failed may have been made all the same: it went out whole and its
// answer never came. A trap is the router's refusal; a command that never went out did not run.
bool mayHaveRun(const base::Error& e) {
  return e.payload<rosapi::Trap>() == nullptr && !rosapi::IsNotSent(e);
}

// The terminal line that enables a connection again.
std::string enableLine(const rosapi::Row& conn) {
  const std::string& name = rosapi::Get(conn, "name");
  if (name.empty()) return "/routing bgp connection enable " + rosapi::Get(conn, ".id");
  return "/routing bgp connection enable [find name=" + rosapi::ExportValue(name) + "]";
}

std::optional<bool> boolMeaning(std::string_view v) {
  const std::string l = base::ToLowerASCII(base::TrimSpace(v));
  if (l == "yes" || l == "true") return true;
  if (l == "no" || l == "false") return false;
  return std::nullopt;
}

}  // namespace

V6Instances::V6Instances(const rosapi::Rows& instances) {
  for (const auto& r : instances) {
    const std::string& name = rosapi::Get(r, "name");
    if (name.empty()) continue;
    const std::string& table = rosapi::Get(r, "routing-table");
    tables_.emplace(name, table == "main" ? std::string() : table);
  }
}

std::string V6Instances::InstanceOf(const rosapi::Row& peer) {
  const std::string& inst = rosapi::Get(peer, "instance");
  return inst.empty() ? "default" : inst;
}

std::optional<std::string> V6Instances::TableOf(const rosapi::Row& peer) const {
  auto it = tables_.find(InstanceOf(peer));
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

std::string mtFirstNonEmpty(const rosapi::Row& row, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto it = row.find(n);
    if (it != row.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string mtSessionState(const rosapi::Row& session) {
  return rosapi::Get(session, "established") == "true" ? "Established" : "Idle";
}

std::string mtPeerState(std::string_view state) {
  static const std::pair<std::string_view, std::string_view> kStates[] = {
      {"idle", "Idle"},         {"connect", "Connect"},         {"active", "Active"},
      {"opensent", "OpenSent"}, {"openconfirm", "OpenConfirm"}, {"established", "Established"},
  };
  for (const auto& [word, name] : kStates) {
    if (state == word) return std::string(name);
  }
  return std::string(state);
}

int64_t mtParseDurationSeconds(std::string_view s) {
  s = base::TrimSpace(s);
  // Saturating: a router never prints durations near the limits, but input is untrusted.
  constexpr int64_t kMaxRun = 1'000'000'000'000;
  int64_t total = 0;
  auto add = [&](int64_t run, int64_t unit) {
    const int64_t v = run * unit;
    total = total > INT64_MAX - v ? INT64_MAX : total + v;
  };
  auto isDigit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // Two digits below 60 at s[i]: a clock's minutes or seconds.
  auto sixty = [&](size_t i) -> std::optional<int64_t> {
    if (!isDigit(i) || !isDigit(i + 1)) return std::nullopt;
    const int64_t v = (s[i] - '0') * 10 + (s[i + 1] - '0');
    return v < 60 ? std::optional<int64_t>(v) : std::nullopt;
  };
  // Unit words ("1w4d1h16m55s", "4s70ms"), then at most one clock part ("6w6d18:33:07",
  // "01:22:53"). Any other form is not a duration this reader knows: no value, never a guess.
  size_t i = 0;
  while (i < s.size()) {
    const size_t from = i;
    int64_t run = 0;
    for (; isDigit(i); ++i) run = std::min(kMaxRun, run * 10 + (s[i] - '0'));
    if (i == from || i == s.size()) return 0;
    const char c = s[i++];
    if (c == ':') {
      const auto minutes = sixty(i);
      const auto seconds =
          minutes && i + 2 < s.size() && s[i + 2] == ':' ? sixty(i + 3) : std::nullopt;
      if (!seconds) return 0;
      i += 5;
      if (i < s.size() && s[i] == '.') {
        for (++i; isDigit(i);) ++i;
      }
      if (i != s.size()) return 0;
      add(run, 3600);
      add(*minutes, 60);
      add(*seconds, 1);
      return total;
    }
    if ((c == 'm' || c == 'u') && i < s.size() && s[i] == 's') {
      ++i;  // below a second
      continue;
    }
    switch (c) {
      case 'w':
        add(run, 604800);
        break;
      case 'd':
        add(run, 86400);
        break;
      case 'h':
        add(run, 3600);
        break;
      case 'm':
        add(run, 60);
        break;
      case 's':
        add(run, 1);
        break;
      default:
        return 0;
    }
  }
  return total;
}

std::string needsRecreate(std::string_view note) {
  const std::string lower = base::ToLowerASCII(note);
  if (lower.find("prefix limit") != std::string::npos) return "prefix limit";
  if (lower.find("missing or disabled template") != std::string::npos)
    return "missing or disabled template";
  return "";
}

std::vector<std::string> buildAddArgs(const rosapi::Row& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row) {
    if (k.empty() || k[0] == '.' || k == "disabled" || k == "dynamic" || k == "inactive") continue;
    out.push_back("=" + k + "=" + v);
  }
  return out;
}

namespace {

// The connection a session belongs to, by its place in conns: named after it, the longest name
// winning where names nest, or printing it as its "connection".
std::optional<size_t> sessionOwner(const rosapi::Rows& conns, const rosapi::Row& s) {
  std::optional<size_t> owner;
  for (size_t i = 0; i < conns.size(); ++i) {
    const std::string& name = rosapi::Get(conns[i], "name");
    if (sessionOf(s, name) && (!owner || name.size() > rosapi::Get(conns[*owner], "name").size())) {
      owner = i;
    }
  }
  return owner;
}

bool sessionUp(const rosapi::Row& r) {
  return boolMeaning(rosapi::Get(r, "established")).value_or(false);
}

}  // namespace

std::vector<const rosapi::Row*> connectionSessions(const rosapi::Rows& conns,
                                                   const rosapi::Rows& sessions) {
  std::vector<const rosapi::Row*> out(conns.size(), nullptr);
  for (const auto& s : sessions) {
    const std::optional<size_t> owner = sessionOwner(conns, s);
    if (!owner || !namesPeer(parseAddr(peerAddress(s)), parseAddr(peerAddress(conns[*owner])))) {
      continue;
    }
    const rosapi::Row*& have = out[*owner];
    if (have == nullptr || (!sessionUp(*have) && sessionUp(s))) have = &s;
  }
  return out;
}

std::vector<std::vector<const rosapi::Row*>> rangeSessions(const rosapi::Rows& conns,
                                                           const rosapi::Rows& sessions) {
  std::vector<std::vector<const rosapi::Row*>> out(conns.size());
  for (const auto& s : sessions) {
    const std::optional<size_t> owner = sessionOwner(conns, s);
    if (!owner) continue;
    const Addr peer = parseAddr(peerAddress(s));
    if (!rangeHolds(parseAddr(peerAddress(conns[*owner])), peer)) continue;
    // One row per peer address: a session that is up before one that is not.
    auto& list = out[*owner];
    auto same = std::ranges::find_if(
        list, [&](const rosapi::Row* h) { return namesPeer(parseAddr(peerAddress(*h)), peer); });
    if (same == list.end()) {
      list.push_back(&s);
    } else if (!sessionUp(**same) && sessionUp(s)) {
      *same = &s;
    }
  }
  return out;
}

Result<Driver::PeerRow> Driver::findSession(Link& l, std::string_view op, const std::string& peer) {
  const Addr want = parseAddr(peer);
  auto notPresent = [&](const std::string& why) { return Fail(peerNotPresent(op, why)); };
  auto conns =
      onLive(l, [&](rosapi::Client& c) { return c.Print(l.ctx, "/routing/bgp/connection/print"); });
  if (!conns && !rosapi::IsMissingMenu(conns.error())) {
    return Fail(redact(base::wrap(conns.error(), "get bgp connections")));
  }
  if (!conns) {
    // RouterOS 6 has no connection menu, and no session menu: its peer rows carry the session's
    // state and counters.
    auto peers =
        onLive(l, [&](rosapi::Client& c) { return c.Print(l.ctx, "/routing/bgp/peer/print"); });
    if (!peers && !rosapi::IsMissingMenu(peers.error())) {
      return Fail(redact(base::wrap(peers.error(), "get bgp peers")));
    }
    if (!peers) return notPresent(fmt::format("no /routing/bgp/peer has remote-address {}", peer));
    std::vector<rosapi::Row*> held;
    for (auto& row : *peers) {
      if (namesPeer(parseAddr(peerAddress(row)), want)) held.push_back(&row);
    }
    if (held.empty()) {
      return notPresent(fmt::format("no /routing/bgp/peer has remote-address {}", peer));
    }
    // A VRF's BGP runs in an instance of its own: the instance's routing table says where a
    // peer row belongs, whatever the instance is named.
    auto instances =
        onLive(l, [&](rosapi::Client& c) { return c.Print(l.ctx, "/routing/bgp/instance/print"); });
    if (!instances && !rosapi::IsMissingMenu(instances.error())) {
      return Fail(redact(base::wrap(instances.error(), "get bgp instances")));
    }
    const V6Instances tables(instances ? *instances : rosapi::Rows{});
    std::vector<rosapi::Row*> main;
    std::vector<std::string> others;
    for (auto* row : held) {
      const std::optional<std::string> table = tables.TableOf(*row);
      if (!table) {
        return Fail(base::Errorf(
            "/routing/bgp/peer {} with remote-address {} names instance {}, which "
            "/routing/bgp/instance does not list: its routing table is not known, so none was "
            "read",
            connName(*row), peer, V6Instances::InstanceOf(*row)));
      }
      if (table->empty()) {
        main.push_back(row);
      } else {
        others.push_back(fmt::format("{} (instance {}, routing-table {})", connName(*row),
                                     V6Instances::InstanceOf(*row), *table));
      }
    }
    if (main.empty()) return Fail(base::Error(onlyElsewhere(peer, others, "read", "BGP peers")));
    if (main.size() > 1) {
      std::vector<std::string> names;
      for (const auto* r : main) names.push_back(connName(*r));
      return Fail(base::Errorf(
          "peer {} has more than one /routing/bgp/peer in the main routing table ({}); the job "
          "cannot say which, so none was read",
          peer, joined(names)));
    }
    return PeerRow{std::move(*main.front()), {}, true};
  }
  auto sessions = onLive(l, [&](rosapi::Client& c) { return c.GetBGPSessions(l.ctx); });
  if (!sessions) return Fail(redact(base::wrap(sessions.error(), "get bgp sessions")));
  // The job names no VRF: the main table's session for the peer, under a connection to it or
  // under a listen range it came in by (a dynamic peer). Never a session of another table, and
  // never a connection other than the session's own.
  const PeerConnections at = peerConnections(*conns, want, peerAddress);
  std::vector<std::pair<rosapi::Row*, const rosapi::Row*>> mine;  // session, its connection
  std::vector<std::string> others = namedElsewhere(at.others);
  std::vector<std::string> addresses;
  for (const auto* r : at.main) addresses.push_back(peerAddress(*r));
  for (auto& s : *sessions) {
    if (!namesPeer(parseAddr(peerAddress(s)), want)) continue;
    const rosapi::Row* owner = at.ownerOf(s);
    if (owner == nullptr) continue;
    if (elsewhere(*owner).empty()) {
      mine.emplace_back(&s, owner);
      addresses.push_back(peerAddress(s));
    } else if (std::ranges::find(at.others, owner) == at.others.end()) {
      const std::string name = namedElsewhere({owner}).front();
      if (std::ranges::find(others, name) == others.end()) others.push_back(name);
    }
  }
  if (auto e = oneInterface(peer, addresses, "read")) return Fail(*e);
  if (mine.empty()) {
    if (!at.main.empty()) {
      std::vector<std::string> names;
      for (const auto* r : at.main) names.push_back(connName(*r));
      return notPresent(fmt::format(
          "connection {} to {} in the main routing table has no BGP session", joined(names), peer));
    }
    if (!others.empty()) return Fail(base::Error(onlyElsewhere(peer, others, "read")));
    return notPresent(fmt::format("no BGP session with {} in the main routing table", peer));
  }
  // A connection may keep a session that went down beside the one now up.
  if (mine.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : mine) names.push_back(rosapi::Get(*m.first, "name"));
    std::erase_if(mine, [](const auto& m) {
      return !boolMeaning(rosapi::Get(*m.first, "established")).value_or(false);
    });
    if (mine.size() != 1) {
      return Fail(base::Errorf(
          "peer {} has more than one BGP session in the main routing table ({}) and {} "
          "established; the job cannot say which, so none was read",
          peer, joined(names), mine.empty() ? "none" : "more than one"));
    }
  }
  return PeerRow{std::move(*mine.front().first), *mine.front().second, false};
}

namespace {

// RouterOS 6 names a peer's routes by the peer's name ("received-from") and prints its
// advertisements with "prefix". A row without the attribute is a shape this reader does not
// know: the query fails rather than count it as no prefix. missingIsNone: a menu the router
// lacks holds no prefix (a route menu of a package turned off); otherwise the router could not
// say, and the query fails.
base::Status streamPrefixes(rosapi::Client& c, const base::Context& ctx, std::string_view command,
                            std::vector<std::string> args, const char* attr,
                            std::vector<std::string>& out, bool missingIsNone) {
  bool unknown = false;
  auto st = c.Stream(ctx, command, args, [&](const rosapi::Sentence& s) {
    if (s.Tag != "!re") return;
    auto it = s.Attrs.find(attr);
    if (it == s.Attrs.end() || it->second.empty()) {
      unknown = true;
      return;
    }
    out.push_back(it->second);
  });
  if (!st) {
    if (missingIsNone && rosapi::IsMissingMenu(st.error())) return {};
    return st;
  }
  if (unknown) return base::Failf("{}: a row without {}", command, attr);
  return {};
}

bool holdsFamily(const rosapi::Row& v6peer, std::string_view family) {
  const std::string& afs = rosapi::Get(v6peer, "address-families");
  if (base::TrimSpace(afs).empty()) return family == "ip";  // RouterOS 6's default
  auto list = splitTrim(afs);
  return std::find(list.begin(), list.end(), family) != list.end();
}

}  // namespace

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  if (!api_) return base::Failf("not connected");
  constexpr std::string_view kOp = "GetReceivedPrefixes";
  Link l{ctx, w};
  auto s = findSession(l, kOp, peer);
  if (!s) return Fail(s.error());
  const std::string& name = rosapi::Get(s->Row, "name");
  if (name.empty()) {
    return Fail(peerNotPresent(kOp, fmt::format("the session with {} has no name", peer)));
  }
  // A full table is never held as rows: only the prefixes are kept as they stream.
  std::vector<std::string> out;
  if (s->V6) {
    for (auto [family, menu] :
         {std::pair{"ip", "/ip/route/print"}, std::pair{"ipv6", "/ipv6/route/print"}}) {
      if (!holdsFamily(s->Row, family)) continue;
      auto routes = onLive(l, [&](rosapi::Client& c) {
        return streamPrefixes(c, ctx, menu, {"?received-from=" + name}, "dst-address", out,
                              /*missingIsNone=*/true);
      });
      if (!routes) return Fail(redact(base::wrap(routes.error(), "route print failed")));
    }
    return out;
  }
  auto routes = onLive(l, [&](rosapi::Client& c) {
    return c.Stream(ctx, "/routing/route/print", {"?bgp.session=" + name, "?contribution=active"},
                    [&](const rosapi::Sentence& s) {
                      if (s.Tag != "!re") return;
                      auto d = s.Attrs.find("dst-address");
                      if (d != s.Attrs.end() && !d->second.empty()) out.push_back(d->second);
                    });
  });
  if (!routes) return Fail(redact(base::wrap(routes.error(), "routing route print failed")));
  return out;
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) {
  auto w = watch(ctx);
  if (!api_) return base::Failf("not connected");
  Link l{ctx, w};
  auto s = findSession(l, "GetAdvertisedPrefixes", peer);
  if (!s) return Fail(s.error());
  const std::string& name = rosapi::Get(s->Row, "name");
  if (name.empty()) {
    return Fail(peerNotPresent("GetAdvertisedPrefixes",
                               fmt::format("the session with {} has no name", peer)));
  }
  std::vector<std::string> out;
  if (s->V6) {
    auto ads = onLive(l, [&](rosapi::Client& c) {
      return streamPrefixes(c, ctx, "/routing/bgp/advertisements/print", {"?peer=" + name},
                            "prefix", out, /*missingIsNone=*/false);
    });
    if (!ads) return Fail(redact(base::wrap(ads.error(), "get bgp advertisements")));
    return out;
  }
  auto ads = onLive(l, [&](rosapi::Client& c) {
    return c.Stream(ctx, "/routing/bgp/advertisements/print", {}, [&](const rosapi::Sentence& s) {
      if (s.Tag != "!re") return;
      auto p = s.Attrs.find("peer");
      if (p == s.Attrs.end() || p->second != name) return;
      auto d = s.Attrs.find("dst");
      if (d != s.Attrs.end() && !d->second.empty()) out.push_back(d->second);
    });
  });
  if (!ads) return Fail(redact(base::wrap(ads.error(), "get bgp advertisements")));
  return out;
}

namespace {

// A RouterOS 6 peer row holds what the newer versions split into connection and session.
drivers::BGPNeighborDetail v6NeighborDetail(const rosapi::Row& row, const std::string& peer) {
  drivers::BGPNeighborDetail d;
  d.PeerIP = peer;
  d.PeerASN = drivers::PlainASN(rosapi::Get(row, "remote-as"));
  d.PeerRouterID = rosapi::Get(row, "remote-id");
  d.State = mtPeerState(rosapi::Get(row, "state"));
  d.Uptime = rosapi::Get(row, "uptime");
  d.HoldTimeNegotiated = mtParseDurationSeconds(rosapi::Get(row, "used-hold-time"));
  d.KeepaliveNegotiated = mtParseDurationSeconds(rosapi::Get(row, "used-keepalive-time"));
  d.UpdatesReceived = atoiOrZero(rosapi::Get(row, "updates-received"));
  d.UpdatesSent = atoiOrZero(rosapi::Get(row, "updates-sent"));
  d.LocalIP = rosapi::Get(row, "local-address");
  d.PeerGroup = rosapi::Get(row, "name");
  d.LastError = redact(base::TrimSpace(rosapi::Get(row, ".about")));
  // "prefix-count" is the peer's whole count: it belongs to a family only when there is one.
  std::vector<std::string> families;
  if (holdsFamily(row, "ip")) families.push_back("ipv4-unicast");
  if (holdsFamily(row, "ipv6")) families.push_back("ipv6-unicast");
  for (auto& f : families) {
    drivers::BGPNeighborAF af{.Family = f};
    if (families.size() == 1) af.Accepted = atoiOrZero(rosapi::Get(row, "prefix-count"));
    d.AddressFamilies.push_back(std::move(af));
  }
  return d;
}

}  // namespace

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  drivers::BGPNeighborDetail d;
  d.PeerIP = peer;
  if (!api_) return base::Failf("not connected");
  Link l{ctx, w};
  auto s = findSession(l, "GetNeighborDetail", peer);
  if (!s) return Fail(s.error());
  if (s->V6) return v6NeighborDetail(s->Row, peer);
  // The session and its own connection only: never another connection's fields beside them.
  const rosapi::Row& ses = s->Row;
  const rosapi::Row& conn = s->Connection;
  d.PeerASN = drivers::PlainASN(mtFirstNonEmpty(ses, {"remote.as", "remote-as"}));
  d.PeerRouterID = mtFirstNonEmpty(ses, {"remote.id", "remote-id"});
  d.State = mtSessionState(ses);
  d.Uptime = rosapi::Get(ses, "uptime");
  d.HoldTimeNegotiated = mtParseDurationSeconds(rosapi::Get(ses, "remote.hold-time"));
  d.KeepaliveNegotiated = mtParseDurationSeconds(rosapi::Get(ses, "remote.keepalive-time"));
  d.MessagesReceived = atoiOrZero(rosapi::Get(ses, "remote.messages"));
  d.Capabilities = splitTrim(rosapi::Get(ses, "remote.capabilities"));
  d.LocalIP = mtFirstNonEmpty(conn, {"local.address", "local-address"});
  d.LocalASN = drivers::PlainASN(rosapi::Get(conn, "as"));
  d.PeerGroup = rosapi::Get(conn, "name");
  std::string about(base::TrimSpace(rosapi::Get(conn, ".about")));
  if (!about.empty()) {
    d.LastError = about;
  } else {
    std::string joined;
    for (const auto& part : splitTrim(rosapi::Get(conn, "comment"))) {
      if (part == rosapi::kMarker) continue;
      if (!joined.empty()) joined += "; ";
      joined += part;
    }
    d.LastError = joined;
  }
  d.LastError = redact(d.LastError);
  const std::string& name = rosapi::Get(ses, "name");
  if (!name.empty()) {
    // Both prints are only counted, row by row as they stream: a full table is never held. A
    // print that was cut or refused fails the detail: its count would read as none.
    int64_t v4 = 0, v6 = 0;
    auto routes = onLive(l, [&](rosapi::Client& c) {
      return c.Stream(ctx, "/routing/route/print", {"?bgp.session=" + name, "?contribution=active"},
                      [&](const rosapi::Sentence& sen) {
                        if (sen.Tag != "!re") return;
                        auto it = sen.Attrs.find("dst-address");
                        bool six =
                            it != sen.Attrs.end() && it->second.find(':') != std::string::npos;
                        (six ? v6 : v4)++;
                      });
    });
    if (!routes) return Fail(redact(base::wrap(routes.error(), "routing route print failed")));
    int64_t a4 = 0, a6 = 0;
    auto ads = onLive(l, [&](rosapi::Client& c) {
      return c.Stream(
          ctx, "/routing/bgp/advertisements/print", {}, [&](const rosapi::Sentence& sen) {
            if (sen.Tag != "!re") return;
            auto p = sen.Attrs.find("peer");
            if (p == sen.Attrs.end() || p->second != name) return;
            auto dst = sen.Attrs.find("dst");
            bool six = dst != sen.Attrs.end() && dst->second.find(':') != std::string::npos;
            (six ? a6 : a4)++;
          });
    });
    if (!ads) return Fail(redact(base::wrap(ads.error(), "get bgp advertisements")));
    auto afi = splitTrim(rosapi::Get(ses, "remote.afi"));
    const bool all = base::TrimSpace(rosapi::Get(ses, "remote.afi")).empty();
    auto holds = [&](std::string_view m) {
      return all || std::find(afi.begin(), afi.end(), m) != afi.end();
    };
    if (holds("ip")) {
      d.AddressFamilies.push_back({.Family = "ipv4-unicast", .Accepted = v4, .Advertised = a4});
    }
    if (holds("ipv6")) {
      d.AddressFamilies.push_back({.Family = "ipv6-unicast", .Accepted = v6, .Advertised = a6});
    }
  }
  return d;
}

namespace {

// The name of the address-family argument of /routing/bgp/session refresh and resend: RouterOS
// renamed it from address-family to afi in 7.19.
std::string familyArgument(std::string_view version) {
  int major = 0, minor = 0;
  auto v = base::TrimSpace(version);
  auto dot = v.find('.');
  auto num = [](std::string_view t, int& out) {
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0 || n > 4) return false;
    out = std::stoi(std::string(t.substr(0, n)));
    return true;
  };
  if (dot != std::string_view::npos && num(v.substr(0, dot), major) &&
      num(v.substr(dot + 1), minor) && major == 7 && minor < 19) {
    return "address-family";
  }
  return "afi";
}

}  // namespace

Result<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  auto w = watch(ctx);
  DriverResult res;
  auto fail = [&](const base::Error& e, std::string text) {
    res.Status = drivers::kStatusFailed;
    res.Errors.push_back(redact(text));
    return Fail(drivers::WithPartial(redact(e), res));
  };
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  // A change that went out and got no answer may have been made: asking again could reset the
  // session a second time.
  auto failUnanswered = [&](const std::string& text) {
    const std::string all = fmt::format("{}; {}", text, drivers::kResetMayHaveHappened);
    return fail(base::Error(all), all);
  };
  // A mode this driver does not take is refused before anything is sent: a reset is never
  // harder than asked.
  auto m = drivers::ParseResetMode(mode, kPlatform);
  if (!m) return fail(m.error(), m.error().message());
  if (!api_) {
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(base::Error("not connected"), res));
  }
  // Only the first reads may go over a new connection: once a change was sent, a reply that
  // never came fails the reset (the change is never sent again).
  Link l{ctx, w};
  auto conns =
      onLive(l, [&](rosapi::Client& c) { return c.Print(ctx, "/routing/bgp/connection/print"); });
  if (!conns && rosapi::IsMissingMenu(conns.error())) {
    const auto e = drivers::ErrUnsupported(
                       "ResetSession (this router has no /routing/bgp/connection: the reset works "
                       "on RouterOS 7 only)",
                       kPlatform)
                       .ToError();
    return fail(e, e.message());
  }
  if (!conns) return fail(conns.error(), conns.error().message());
  // The job names no VRF: only the main routing table's connections to the peer are reset, as
  // the queries choose them. A reset acts on connections: a listen range is no connection to
  // the peer (resetting it would drop every peer that came in by it).
  const Addr want = parseAddr(peer);
  const PeerConnections at = peerConnections(*conns, want, remoteAddress);
  const std::vector<const rosapi::Row*>& main = at.main;
  const std::vector<std::string> others = namedElsewhere(at.others);
  if (main.empty() && others.empty()) {
    return fail(base::Errorf("peer {} not present in /routing/bgp/connection", peer),
                fmt::format("no /routing/bgp/connection found with remote.address={}", peer));
  }
  if (main.empty()) {
    const std::string text = onlyElsewhere(peer, others, "reset");
    return fail(base::Error(text), text);
  }
  {
    std::vector<std::string> addresses;
    for (const auto* r : main) addresses.push_back(remoteAddress(*r));
    if (auto e = oneInterface(peer, addresses, "reset")) return fail(*e, e->message());
  }
  if (!others.empty()) {
    log(fmt::format("left alone, outside the main routing table: {}", joined(others)));
  }
  // What an operator shut stays shut, and is named.
  std::vector<const rosapi::Row*> up;
  std::vector<std::string> shut;
  for (const auto* r : main) {
    if (boolMeaning(rosapi::Get(*r, "disabled")).value_or(false)) {
      shut.push_back(connName(*r));
    } else {
      up.push_back(r);
    }
  }
  if (!shut.empty()) {
    log(fmt::format("left disabled, as it was before the reset: connection {}", joined(shut)));
  }
  if (up.empty()) {
    const std::string text = fmt::format(
        "every connection to peer {} in the main routing table is disabled ({}); nothing was "
        "reset",
        peer, joined(shut));
    return fail(base::Error(text), text);
  }
  if (*m == drivers::ResetMode::kSoft) {
    // A route refresh both ways on each established session of these connections: the peer
    // sends its routes again, and this router resends its own. The session stays up.
    auto sessions = onLive(l, [&](rosapi::Client& c) { return c.GetBGPSessions(ctx); });
    if (!sessions) {
      return fail(sessions.error(),
                  fmt::format("get bgp sessions: {}", sessions.error().message()));
    }
    std::vector<const rosapi::Row*> established;
    std::vector<bool> refreshed(up.size(), false);
    for (const auto& s : *sessions) {
      if (!namesPeer(parseAddr(remoteAddress(s)), want) ||
          !boolMeaning(rosapi::Get(s, "established")).value_or(false) ||
          rosapi::Get(s, ".id").empty()) {
        continue;
      }
      for (size_t i = 0; i < up.size(); ++i) {
        if (sessionOf(s, rosapi::Get(*up[i], "name"))) {
          established.push_back(&s);
          refreshed[i] = true;
          break;
        }
      }
    }
    std::vector<std::string> names, idle;
    for (size_t i = 0; i < up.size(); ++i) {
      names.push_back(connName(*up[i]));
      if (!refreshed[i]) idle.push_back(connName(*up[i]));
    }
    if (established.empty()) {
      const std::string text = fmt::format(
          "no established BGP session of connection {} to peer {}: a soft reset is a route "
          "refresh, which needs one; nothing was sent",
          joined(names), peer);
      return fail(base::Error(text), text);
    }
    if (!idle.empty()) {
      log(fmt::format("no established session to refresh: connection {}", joined(idle)));
    }
    auto resource = onLive(l, [&](rosapi::Client& c) { return c.GetSystemResource(ctx); });
    if (!resource) {
      return fail(resource.error(),
                  fmt::format("reading the RouterOS version: {}", resource.error().message()));
    }
    const std::string arg =
        familyArgument(rosapi::Get(resource->value_or(rosapi::Row{}), "version"));
    for (const auto* s : established) {
      const std::string& sid = rosapi::Get(*s, ".id");
      const std::string& sname = rosapi::Get(*s, "name");
      std::vector<std::string> families;
      for (auto& f : splitTrim(rosapi::Get(*s, "remote.afi"))) families.push_back(std::move(f));
      if (families.empty()) families.push_back(peer.find(':') == std::string::npos ? "ip" : "ipv6");
      for (const auto& fam : families) {
        const std::vector<std::string> words = {"=.id=" + sid, "=" + arg + "=" + fam};
        if (auto r = api_->Exec("/routing/bgp/session/refresh", words); !r) {
          if (mayHaveRun(r.error())) return failUnanswered(r.error().message());
          return fail(r.error(), r.error().message());
        }
        log(fmt::format("asked session {} for a route refresh ({}={})", sname, arg, fam));
        if (auto r = api_->Exec("/routing/bgp/session/resend", words); !r) {
          if (mayHaveRun(r.error())) return failUnanswered(r.error().message());
          return fail(r.error(), r.error().message());
        }
        log(fmt::format("resent routes on session {} ({}={})", sname, arg, fam));
      }
    }
    res.Logs.push_back(fmt::format("MikroTik BGP reset issued for peer {} (mode={})", peer, mode));
    res.Success = true;
    res.Status = drivers::kStatusSuccess;
    return res;
  }
  // A refused command (a trap) fails its step like a failed exchange: a connection that was
  // removed and not re-added must never read as a successful reset.
  std::vector<std::pair<std::string, std::string>> disabled;  // .id, name
  bool enableUnanswered = false;
  // What this reset disabled is enabled again however it ends; what stays down is named.
  auto enableAgain = [&]() -> std::string {
    std::vector<std::string> down;
    for (const auto& [id, name] : disabled) {
      if (auto e = api_->Exec("/routing/bgp/connection/enable", {"=.id=" + id}); !e) {
        enableUnanswered = enableUnanswered || mayHaveRun(e.error());
        down.push_back(fmt::format("{} ({})", name, e.error().message()));
        continue;
      }
      log(fmt::format("re-enabled connection {}", name));
    }
    disabled.clear();
    return down.empty() ? "" : fmt::format("; left disabled, enable by hand: {}", joined(down));
  };
  // The add as a terminal line, its secrets masked by attribute.
  auto addLine = [](const std::vector<std::string>& args) {
    std::string out;
    for (const auto& w : args) {
      const size_t eq = w.find('=', 1);
      if (!w.starts_with('=') || eq == std::string::npos) continue;
      const std::string_view key = std::string_view(w).substr(1, eq - 1);
      fmt::format_to(std::back_inserter(out), "{}{}={}", out.empty() ? "" : " ", key,
                     secretAttribute(key) ? std::string(drivers::kRedacted)
                                          : rosapi::ExportValue(w.substr(eq + 1)));
    }
    return out;
  };
  bool acted = false;
  for (const auto* row : up) {
    const std::string& id = rosapi::Get(*row, ".id");
    if (id.empty()) continue;
    const std::string& name = rosapi::Get(*row, "name");
    // Only the router's own status says a connection is held down until it is made anew; an
    // operator's comment ("prefix limit 500 agreed") never does: a re-add gives the connection a
    // new .id and drops whatever the API does not print.
    const std::string& note = rosapi::Get(*row, ".about");
    if (!needsRecreate(note).empty()) {
      auto args = buildAddArgs(*row);
      if (auto r = api_->Exec("/routing/bgp/connection/remove", {"=.id=" + id}); !r) {
        if (mayHaveRun(r.error())) {
          return failUnanswered(fmt::format(
              "{}; connection {} may have been removed: if /routing/bgp/connection lacks it, add "
              "it by hand: /routing bgp connection add {}{}",
              r.error().message(), name, addLine(args), enableAgain()));
        }
        const std::string text = r.error().message() + enableAgain();
        if (enableUnanswered) return failUnanswered(text);
        return fail(r.error(), text);
      }
      acted = true;
      log(fmt::format("removed stuck connection {} ({})", name, note));
      if (auto r = api_->Exec("/routing/bgp/connection/add", args); !r) {
        // A refusal left it removed; a lost answer may have put it back.
        const bool refused = r.error().payload<rosapi::Trap>() != nullptr;
        const std::string text = fmt::format(
            "re-add of connection {} {}: {}; check /routing/bgp/connection "
            "and add it by hand if it is missing: /routing bgp connection "
            "add {}{}",
            name,
            refused ? "refused: the connection was removed"
                    : "got no answer: it may have been re-added",
            r.error().message(), addLine(args), enableAgain());
        if (mayHaveRun(r.error()) || enableUnanswered) return failUnanswered(text);
        return fail(r.error(), text);
      }
      log(fmt::format("re-added connection {} (cleared lockout)", name));
      continue;
    }
    if (auto r = api_->Exec("/routing/bgp/connection/disable", {"=.id=" + id}); !r) {
      if (mayHaveRun(r.error())) {
        return failUnanswered(
            fmt::format("{}; connection {} may be left disabled: enable it with {}{}",
                        r.error().message(), connName(*row), enableLine(*row), enableAgain()));
      }
      const std::string text = r.error().message() + enableAgain();
      if (enableUnanswered) return failUnanswered(text);
      return fail(r.error(), text);
    }
    acted = true;
    log(fmt::format("disabled connection {}", name));
    disabled.emplace_back(id, name);
  }
  if (!acted) {
    const std::string text = fmt::format("nothing reset: no connection to {} could be named", peer);
    return fail(base::Error(text), text);
  }
  (void)clock_->Sleep(ctx, std::chrono::seconds(2));
  // Only what this reset disabled is enabled again, also when the job's time ran out above.
  if (const std::string down = enableAgain(); !down.empty()) {
    const std::string text = "re-enable failed" + down;
    if (enableUnanswered) return failUnanswered(text);
    return fail(base::Error(text), text);
  }
  res.Logs.push_back(fmt::format("MikroTik BGP reset issued for peer {} (mode={})", peer, mode));
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  return res;
}

}  // namespace nimbrook::mikrotik
