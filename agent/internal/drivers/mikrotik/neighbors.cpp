// BGP neighbour queries and the session reset.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/normalize.h"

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

Result<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  auto w = watch(ctx);
  DriverResult res;
  if (!api_) {
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(base::Error("not connected"), res));
  }
  auto fail = [&](const base::Error& e, std::string text) {
    res.Status = drivers::kStatusFailed;
    res.Errors.push_back(redact(text));
    return Fail(drivers::WithPartial(redact(e), res));
  };
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  // Only the first read may go over a new connection: once a change was sent, a reply that
  // never came fails the reset (the change is never sent again).
  Link l{ctx, w};
  auto peers = onLive(l, [&](rosapi::Client& c) { return c.GetBGPPeers(ctx); });
  if (!peers) return fail(peers.error(), peers.error().message());
  const std::string lpeer = base::ToLowerASCII(peer);
  std::vector<const rosapi::Row*> selected;
  for (const auto& r : *peers) {
    if (base::ToLowerASCII(rosapi::Get(r, "remote.address")) == lpeer) selected.push_back(&r);
  }
  if (selected.empty()) {
    return fail(base::Errorf("peer {} not present in /routing/bgp/connection", peer),
                fmt::format("no /routing/bgp/connection found with remote.address={}", peer));
  }
  const bool soft = base::ToLowerASCII(mode) == "soft";
  // A refused command (a trap) fails its step like a failed exchange: a connection that was
  // removed and not re-added must never read as a successful reset.
  for (const auto* row : selected) {
    const std::string& id = rosapi::Get(*row, ".id");
    if (id.empty()) continue;
    const std::string& name = rosapi::Get(*row, "name");
    std::string note = rosapi::Get(*row, ".about");
    if (note.empty()) note = rosapi::Get(*row, "comment");
    if (!soft && !needsRecreate(note).empty()) {
      auto args = buildAddArgs(*row);
      if (auto r = api_->Exec("/routing/bgp/connection/remove", {"=.id=" + id}); !r) {
        return fail(r.error(), r.error().message());
      }
      log(fmt::format("removed stuck connection {} ({})", name, note));
      if (auto r = api_->Exec("/routing/bgp/connection/add", args); !r) {
        return fail(r.error(),
                    fmt::format("re-add failed: {} — connection was removed; trigger a redeploy "
                                "to restore it",
                                r.error().message()));
      }
      log(fmt::format("re-added connection {} (cleared lockout)", name));
      continue;
    }
    if (auto r = api_->Exec("/routing/bgp/connection/disable", {"=.id=" + id}); !r) {
      return fail(r.error(), r.error().message());
    }
    log(fmt::format("disabled connection {}", name));
  }
  clock_->Sleep(ctx, std::chrono::seconds(2));
  auto again = api_->GetBGPPeers(ctx);
  if (!again) return fail(again.error(), again.error().message());
  for (const auto& r : *again) {
    if (base::ToLowerASCII(rosapi::Get(r, "remote.address")) != lpeer) continue;
    if (rosapi::Get(r, "disabled") != "true") continue;
    const std::string& id = rosapi::Get(r, ".id");
    if (id.empty()) continue;
    if (auto e = api_->Exec("/routing/bgp/connection/enable", {"=.id=" + id}); !e) {
      return fail(e.error(), e.error().message());
    }
    log(fmt::format("re-enabled connection {}", rosapi::Get(r, "name")));
  }
  res.Logs.push_back(fmt::format("MikroTik BGP reset issued for peer {} (mode={})", peer, mode));
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  return res;
}

}  // namespace nimbrook::mikrotik
