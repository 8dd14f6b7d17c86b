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

std::string peerAddress(const rosapi::Row& r) {
  return mtFirstNonEmpty(r, {"remote.address", "remote-address", "address"});
}

}  // namespace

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
  int64_t run = 0;
  auto add = [&](int64_t unit) {
    int64_t v = run * unit;
    total = total > INT64_MAX - v ? INT64_MAX : total + v;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      run = std::min(kMaxRun, run * 10 + (c - '0'));
      continue;
    }
    switch (c) {
      case 'w':
        add(604800);
        break;
      case 'd':
        add(86400);
        break;
      case 'h':
        add(3600);
        break;
      case 'm':
        if (i + 1 < s.size() && s[i + 1] == 's') {
          ++i;
        } else {
          add(60);
        }
        break;
      case 's':
        add(1);
        break;
      default:
        break;
    }
    run = 0;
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

Result<Driver::PeerRow> Driver::findSession(Link& l, std::string_view op, const std::string& peer) {
  auto sessions = onLive(l, [&](rosapi::Client& c) { return c.GetBGPSessions(l.ctx); });
  if (!sessions) return Fail(redact(base::wrap(sessions.error(), "get bgp sessions")));
  for (auto& row : *sessions) {
    if (peerAddress(row) == peer) return PeerRow{std::move(row), false};
  }
  // RouterOS 6 has no session menu: its peer rows carry the session's state and counters. On
  // RouterOS 7 the menu is missing, so this finds nothing.
  auto peers =
      onLive(l, [&](rosapi::Client& c) { return c.Print(l.ctx, "/routing/bgp/peer/print"); });
  if (!peers && !rosapi::IsMissingMenu(peers.error())) {
    return Fail(redact(base::wrap(peers.error(), "get bgp peers")));
  }
  if (peers) {
    for (auto& row : *peers) {
      if (peerAddress(row) == peer) return PeerRow{std::move(row), true};
    }
  }
  return Fail(
      drivers::ErrUnsupported(fmt::format("{} (peer not present)", op), kPlatform).ToError());
}

namespace {

// RouterOS 6 names a peer's routes by the peer's name ("received-from") and prints its
// advertisements with "prefix". A row without the attribute is a shape this reader does not
// know: the query fails rather than count it as no prefix.
base::Status streamPrefixes(rosapi::Client& c, const base::Context& ctx, std::string_view command,
                            std::vector<std::string> args, const char* attr,
                            std::vector<std::string>& out) {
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
    if (rosapi::IsMissingMenu(st.error())) return {};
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
    return Fail(
        drivers::ErrUnsupported("GetReceivedPrefixes (peer not present)", kPlatform).ToError());
  }
  // A full table is never held as rows: only the prefixes are kept as they stream.
  std::vector<std::string> out;
  if (s->V6) {
    for (auto [family, menu] :
         {std::pair{"ip", "/ip/route/print"}, std::pair{"ipv6", "/ipv6/route/print"}}) {
      if (!holdsFamily(s->Row, family)) continue;
      auto routes = onLive(l, [&](rosapi::Client& c) {
        return streamPrefixes(c, ctx, menu, {"?received-from=" + name}, "dst-address", out);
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
    return Fail(
        drivers::ErrUnsupported("GetAdvertisedPrefixes (peer not present)", kPlatform).ToError());
  }
  std::vector<std::string> out;
  if (s->V6) {
    auto ads = onLive(l, [&](rosapi::Client& c) {
      return streamPrefixes(c, ctx, "/routing/bgp/advertisements/print", {"?peer=" + name},
                            "prefix", out);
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
  const rosapi::Row& ses = s->Row;
  rosapi::Row conn;
  if (auto peers = onLive(l, [&](rosapi::Client& c) { return c.GetBGPPeers(ctx); })) {
    for (auto& r : *peers) {
      if (peerAddress(r) == peer) {
        conn = std::move(r);
        break;
      }
    }
  }
  d.PeerASN = drivers::PlainASN(mtFirstNonEmpty(ses, {"remote.as", "remote-as"}));
  d.PeerRouterID = mtFirstNonEmpty(ses, {"remote.id", "remote-id"});
  d.State = mtSessionState(ses);
  d.Uptime = rosapi::Get(ses, "uptime");
  d.HoldTimeNegotiated = mtParseDurationSeconds(rosapi::Get(ses, "remote.hold-time"));
  d.KeepaliveNegotiated = mtParseDurationSeconds(rosapi::Get(ses, "remote.keepalive-time"));
  d.MessagesReceived = atoiOrZero(rosapi::Get(ses, "remote.messages"));
  d.Capabilities = splitTrim(rosapi::Get(ses, "remote.capabilities"));
  d.LocalIP = mtFirstNonEmpty(conn, {"local.address", "local-address"});
  d.LocalASN = rosapi::Get(conn, "as");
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
    // Both prints are only counted, row by row as they stream: a full table is never held.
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
    if (routes) {
      auto afi = splitTrim(rosapi::Get(ses, "remote.afi"));
      const bool all = base::TrimSpace(rosapi::Get(ses, "remote.afi")).empty();
      auto holds = [&](std::string_view m) {
        return all || std::find(afi.begin(), afi.end(), m) != afi.end();
      };
      int v4idx = -1, v6idx = -1;
      if (holds("ip")) {
        v4idx = int(d.AddressFamilies.size());
        d.AddressFamilies.push_back({.Family = "ipv4-unicast", .Accepted = v4});
      }
      if (holds("ipv6")) {
        v6idx = int(d.AddressFamilies.size());
        d.AddressFamilies.push_back({.Family = "ipv6-unicast", .Accepted = v6});
      }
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
      if (ads) {
        if (v4idx >= 0) d.AddressFamilies[size_t(v4idx)].Advertised = a4;
        if (v6idx >= 0) d.AddressFamilies[size_t(v6idx)].Advertised = a6;
      }
    }
  }
  return d;
}

namespace {

// Whether a connection's remote.address names the peer: the same address in any letter case or
// spelling, or a prefix of that one address (/32, /128). A listen range is no peer.
bool samePeer(std::string_view remote, std::string_view peer) {
  auto parse = [](std::string_view text, in6_addr& out, int& family) {
    std::string t(base::TrimSpace(text));
    const size_t slash = t.find('/');
    std::string len;
    if (slash != std::string::npos) {
      len = t.substr(slash + 1);
      t.resize(slash);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
      if (!len.empty() && len != "32") return false;
      family = AF_INET;
      std::memcpy(&out, &v4, sizeof v4);
      return true;
    }
    if (::inet_pton(AF_INET6, t.c_str(), &out) == 1) {
      if (!len.empty() && len != "128") return false;
      family = AF_INET6;
      return true;
    }
    return false;
  };
  in6_addr a{}, b{};
  int fa = 0, fb = 0;
  if (!parse(remote, a, fa) || !parse(peer, b, fb) || fa != fb) return false;
  return std::memcmp(&a, &b, fa == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)) == 0;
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

std::optional<bool> boolMeaning(std::string_view v) {
  const std::string l = base::ToLowerASCII(base::TrimSpace(v));
  if (l == "yes" || l == "true") return true;
  if (l == "no" || l == "false") return false;
  return std::nullopt;
}

std::string connName(const rosapi::Row& r) {
  const std::string& name = rosapi::Get(r, "name");
  return name.empty() ? rosapi::Get(r, ".id") : name;
}

// Whether a session row is one of the connection's: RouterOS names a connection's sessions after
// it ("<name>-1", "<name>-2", ...), and prints the connection where it does.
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
  // The job names no VRF: only the main routing table's connections to the peer are reset.
  std::vector<const rosapi::Row*> main;
  std::vector<std::string> others;
  for (const auto& r : *conns) {
    if (!samePeer(rosapi::Get(r, "remote.address"), peer)) continue;
    if (std::string where = elsewhere(r); !where.empty()) {
      others.push_back(fmt::format("{} ({})", connName(r), where));
    } else {
      main.push_back(&r);
    }
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  if (main.empty() && others.empty()) {
    return fail(base::Errorf("peer {} not present in /routing/bgp/connection", peer),
                fmt::format("no /routing/bgp/connection found with remote.address={}", peer));
  }
  if (main.empty()) {
    const std::string text = fmt::format(
        "peer {} has connections only outside the main routing table: {}; the job names no VRF, "
        "so none was reset",
        peer, joined(others));
    return fail(base::Error(text), text);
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
      if (!samePeer(rosapi::Get(s, "remote.address"), peer) ||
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
          return fail(r.error(), r.error().message());
        }
        log(fmt::format("asked session {} for a route refresh ({}={})", sname, arg, fam));
        if (auto r = api_->Exec("/routing/bgp/session/resend", words); !r) {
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
  // What this reset disabled is enabled again however it ends; what stays down is named.
  auto enableAgain = [&]() -> std::string {
    std::vector<std::string> down;
    for (const auto& [id, name] : disabled) {
      if (auto e = api_->Exec("/routing/bgp/connection/enable", {"=.id=" + id}); !e) {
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
    std::string note = rosapi::Get(*row, ".about");
    if (note.empty()) note = rosapi::Get(*row, "comment");
    if (!needsRecreate(note).empty()) {
      auto args = buildAddArgs(*row);
      if (auto r = api_->Exec("/routing/bgp/connection/remove", {"=.id=" + id}); !r) {
        return fail(r.error(), r.error().message() + enableAgain());
      }
      acted = true;
      log(fmt::format("removed stuck connection {} ({})", name, note));
      if (auto r = api_->Exec("/routing/bgp/connection/add", args); !r) {
        // A refusal left it removed; a lost answer may have put it back.
        const bool refused = r.error().payload<rosapi::Trap>() != nullptr;
        return fail(r.error(),
                    fmt::format("re-add of connection {} {}: {}; check /routing/bgp/connection "
                                "and add it by hand if it is missing: /routing bgp connection "
                                "add {}{}",
                                name,
                                refused ? "refused: the connection was removed"
                                        : "got no answer: it may have been re-added",
                                r.error().message(), addLine(args), enableAgain()));
      }
      log(fmt::format("re-added connection {} (cleared lockout)", name));
      continue;
    }
    if (auto r = api_->Exec("/routing/bgp/connection/disable", {"=.id=" + id}); !r) {
      return fail(r.error(), r.error().message() + enableAgain());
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
    return fail(base::Error(text), text);
  }
  res.Logs.push_back(fmt::format("MikroTik BGP reset issued for peer {} (mode={})", peer, mode));
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  return res;
}

}  // namespace nimbrook::mikrotik
