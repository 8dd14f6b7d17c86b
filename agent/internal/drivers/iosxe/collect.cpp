// Reads: state collection, health, running configuration, neighbour queries, session reset.

#include <arpa/inet.h>

#include "internal/base/clock.h"
#include "internal/base/numeric.h"
#include "internal/base/text.h"
#include "internal/drivers/ios_answer.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/nc_requests.h"
#include "internal/drivers/iosxe/parsers.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/drivers/iosxe/xml_parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/reset_note.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxe {

namespace {

std::string firstVersionLine(std::string_view text, bool last) {
  std::string found;
  for (std::string_view line : base::Lines(text)) {
    if (line.find("Version") == std::string_view::npos) continue;
    found = std::string(base::TrimSpace(line));
    if (!last) break;
  }
  return found;
}

bool isV6(const std::string& peer) { return peer.find(':') != std::string::npos; }

// IOS answers a refused command with text and no exit status; that text is a failed read,
// never an empty table.
std::optional<base::Error> refusal(const std::string& cmd, std::string_view output) {
  if (auto line = RefusalOf(output)) {
    base::Error e = base::Errorf("router refused {}: {}", base::Quote(cmd), *line);
    e.WithPayload(RouterAnswer{});
    return e;
  }
  return std::nullopt;
}

// "% BGP not active" is how IOS answers a BGP read where no BGP runs (the router, the address
// family or the VRF): no sessions, which is an answer, not a refusal.
bool bgpNotActive(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  t = base::TrimSpace(t.substr(0, t.find('\n')));
  if (!t.starts_with('%')) return false;
  std::string words = base::ToLowerASCII(base::TrimSpace(t.substr(1)));
  if (words.ends_with('.')) words.pop_back();
  return words == "bgp not active";
}

ExecOutcome checked(const std::string& cmd, ExecOutcome o) {
  if (!o.Err) o.Err = refusal(cmd, o.Output);
  return o;
}

}  // namespace

SkippedReads& Driver::skipped() const {
  return opts_.Skipped != nullptr ? *opts_.Skipped : DefaultSkippedReads();
}

base::Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                        const drivers::ManagedScope&) {
  Armed armed(this, ctx);
  losses_ = Losses{};
  struct EndLosses {
    std::optional<Losses>& l;
    ~EndLosses() { l.reset(); }
  } endLosses{losses_};
  // A NETCONF request the router answered with an rpc-error was heard; any other failure was
  // lost on the way.
  auto rpcError = [](const base::Error& e) {
    return e.payload<netconf::RPCErrorReply>() != nullptr;
  };
  auto nc = [&](std::string_view body) {
    auto r = ncRPC(body);
    losses_->heard.Note(r, rpcError);
    return r;
  };
  drivers::DeviceState st;
  st.Platform = "ios_xe";
  st.CollectedAt = base::FormatRFC3339(base::SystemClock().Now());
  std::map<std::string, std::string> facts;
  auto run = [&](const std::string& cmd) { return checked(cmd, sshExec(ctx, cmd)); };
  // A BGP read where no BGP runs has no sessions to report.
  auto read = [&](const std::string& cmd) {
    auto o = sshExec(ctx, cmd);
    if (!o.Err && bgpNotActive(o.Output)) {
      o.Output.clear();
      return o;
    }
    return checked(cmd, std::move(o));
  };
  // Reads that complete a domain without being what it rests on. A router may refuse any one
  // of them (an older image, an IPv4-only VRF, an AAA profile): that one is skipped and the
  // rest of the domain is still reported. Any other failure (the connection lost, a time-out,
  // the operation's end) says nothing of what the router holds, so the domain is unknown:
  // reported without the read, VRF and IPv6 sessions or LAG members would read as absent.
  std::vector<SupplementaryRead> extras;
  auto supplementary = [&](std::string_view domain,
                           const std::string& cmd) -> std::optional<std::string> {
    auto o = domain == drivers::kDomainBGPNeighbors ? read(cmd) : run(cmd);
    if (!o.Err) {
      extras.push_back({std::string(domain), cmd, std::nullopt});
      return std::move(o.Output);
    }
    if (IsRouterAnswer(*o.Err)) {
      extras.push_back({std::string(domain), cmd, o.Err->message()});
    } else {
      st.NoteDomainError(domain, base::wrap(*o.Err, "ssh {}", base::Quote(cmd)));
    }
    return std::nullopt;
  };

  if (useNC_) {
    if (auto v = nc(ncdoc::Version())) {
      if (std::string t(base::TrimSpace(netconf::ExtractXMLValue(*v, "version"))); !t.empty()) {
        facts["version"] = std::string(t);
      }
    }
    if (ncSession_) {
      for (auto [key, module] : {std::pair{"route_map_revision", "Cisco-IOS-XE-route-map"},
                                 std::pair{"bgp_oper_revision", "Cisco-IOS-XE-bgp-oper"}}) {
        if (auto rev = ncSession_->ModuleRevision(module); !rev.empty()) facts[key] = rev;
      }
    }
  } else if (auto v = run("show version"); !v.Err) {
    if (auto line = firstVersionLine(v.Output, false); !line.empty()) facts["version"] = line;
  }

  // BGP sessions.
  std::vector<drivers::BGPNeighborState> rows;
  auto append = [&](std::vector<drivers::BGPNeighborState> more) {
    rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  };
  if (useNCNative_) {
    if (auto reply = nc(ncdoc::BGPState()); !reply) {
      st.NoteDomainError(drivers::kDomainBGPNeighbors, reply.error());
    } else if (reply->find("<bgp-state-data") == std::string::npos) {
      st.NoteDomainErrorf(drivers::kDomainBGPNeighbors,
                          "bgp-oper reply carried no <bgp-state-data> container");
    } else if (auto parsed = parseXEBGPOper(*reply)) {
      append(std::move(*parsed));
    } else {
      // An undecodable reply is not "no sessions".
      st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "bgp-oper reply could not be decoded");
    }
  } else {
    // What the list rests on: a refusal leaves it unknown, so it is not sent as if it were whole.
    auto summary = read("show ip bgp summary");
    if (summary.Err) {
      st.NoteDomainError(drivers::kDomainBGPNeighbors, summary.Err);
    } else {
      append(parseIOSXEBGPSummary(summary.Output, ""));
    }
    if (auto s = supplementary(drivers::kDomainBGPNeighbors, "show bgp ipv6 unicast summary")) {
      append(parseIOSXEBGPSummary(*s, ""));
    }
    auto vrfs = listIOSXEVRFs([&](const std::string& cmd) -> base::Result<std::string> {
      if (auto s = supplementary(drivers::kDomainBGPNeighbors, cmd)) return std::move(*s);
      return base::Fail(base::Error("skipped"));
    });
    for (const auto& vrf : vrfs) {
      const std::string v4 = fmt::format("show ip bgp vrf {} summary", vrf);
      if (auto s = supplementary(drivers::kDomainBGPNeighbors, v4)) {
        append(parseIOSXEBGPSummary(*s, vrf));
      }
      const std::string v6 = fmt::format("show bgp vpnv6 unicast vrf {} summary", vrf);
      if (auto s = supplementary(drivers::kDomainBGPNeighbors, v6)) {
        append(parseIOSXEBGPSummary(*s, vrf));
      }
    }
    // Without these a session keeps the count its summary line gave.
    std::map<std::string, PrefixCounts> counts;
    if (auto s = supplementary(drivers::kDomainBGPNeighbors, "show ip bgp neighbors")) {
      counts = parseIOSXEAllNeighborsPrefixes(*s);
    }
    if (auto s = supplementary(drivers::kDomainBGPNeighbors, "show bgp ipv6 unicast neighbors")) {
      for (const auto& [addr, c] : parseIOSXEAllNeighborsPrefixes(*s)) {
        counts[addr].Received = base::AddSaturating(counts[addr].Received, c.Received);
        counts[addr].Advertised = base::AddSaturating(counts[addr].Advertised, c.Advertised);
      }
    }
    // These counts are the default table's: a VRF neighbour with the same address keeps its own.
    for (auto& row : rows) {
      if (!row.VRF.empty()) continue;
      if (auto it = counts.find(row.PeerIP); it != counts.end()) {
        row.ReceivedPrefixes = it->second.Received;
        row.AdvertisedPrefixes = it->second.Advertised;
      }
    }
  }
  st.BGPNeighbors = std::move(rows);

  // Interfaces.
  if (useNCNative_) {
    if (auto reply = nc(ncdoc::Interfaces()); !reply) {
      st.NoteDomainError(drivers::kDomainInterfaces, reply.error());
    } else if (auto [ifs, found] = parseXEIfOper(*reply); !found) {
      st.NoteDomainErrorf(drivers::kDomainInterfaces,
                          "interfaces-oper reply carried no <interfaces> container");
    } else {
      st.Interfaces = std::move(ifs);
    }
  } else {
    if (auto brief = run("show ip interface brief"); brief.Err) {
      st.NoteDomainError(drivers::kDomainInterfaces, brief.Err);
    } else if (brief.Output.empty()) {
      st.Interfaces = std::vector<drivers::DiscoveredInterface>{};
    } else {
      // Without these an interface goes out without its description or its LAG.
      auto desc = supplementary(drivers::kDomainInterfaces, "show interfaces description");
      auto ether = supplementary(drivers::kDomainInterfaces, "show etherchannel summary");
      st.Interfaces = parseIOSXEInterfaces(brief.Output, desc.value_or(""), ether.value_or(""));
    }
  }

  facts["platform"] = "ios_xe";
  facts["transport"] = transportName();
  facts["rollback_supported"] = rollbackUnavailableReason() ? "false" : "true";
  st.RouterFacts = std::move(facts);

  // Running configuration. The session fails a reply only for an rpc-error of severity error;
  // one of another severity is no configuration either, not an empty one.
  auto cfg = GetRunningConfig(ctx, {});
  if (useNC_) losses_->heard.Note(cfg, rpcError);
  if (cfg && looksLikeNetconfXML(*cfg) && cfg->find("<rpc-error") != std::string::npos) {
    const std::string message(base::TrimSpace(netconf::ExtractXMLValue(*cfg, "error-message")));
    cfg = base::Fail(
        base::Errorf("running-config read answered with an rpc-error: {}", RedactSecrets(message)));
  }
  if (!cfg) {
    st.NoteDomainError(drivers::kDomainPolicyNames, cfg.error());
    st.NoteDomainError(drivers::kDomainPrefixLists, cfg.error());
  } else if (looksLikeNetconfXML(*cfg)) {
    if (auto native = NativeStateFromConfig(*cfg)) {
      st.PolicyNames = std::move(native->PolicyNames);
      st.PrefixLists = std::move(native->PrefixLists);
      for (auto& [k, v] : native->Observed) st.ObservedConfig[k] = std::move(v);
      if (st.Interfaces) enrichXEInterfacesFromNativeConfig(*st.Interfaces, *cfg);
    } else {
      constexpr char kXML[] = "running-config returned XML this agent could not parse";
      st.NoteDomainErrorf(drivers::kDomainPolicyNames, kXML);
      st.NoteDomainErrorf(drivers::kDomainPrefixLists, kXML);
    }
  } else {
    st.PolicyNames = ParseIosXePolicyNames(*cfg);
    st.PrefixLists = ParseIosXePrefixListNames(*cfg);
    for (auto& [k, v] : ObservedConfigFromText(*cfg)) st.ObservedConfig[k] = std::move(v);
  }
  const std::string key = target_.RouterID.empty()
                              ? fmt::format("{}:{}", target_.Host, target_.Port)
                              : target_.RouterID;
  for (auto& r : extras) {
    r.DomainLeftOut = st.DomainErrors.has_value() && st.DomainErrors->contains(r.Domain);
  }
  skipped().Record(key, extras, !ctx.Done());
  // Logged in, and then not one command answered (a router that cuts each command off):
  // nothing was collected, and the collection says why.
  return losses_->heard.Finish(std::move(st));
}

base::Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                                   const drivers::ManagedScope&) {
  std::optional<Armed> armed;
  if (!guard_) armed.emplace(this, ctx);
  if (useNC_) {
    if (!ncSession_) return base::Fail(base::Error("no netconf session"));
    return ncSession_->GetConfig();
  }
  const std::string cmd = "show running-config";
  auto o = checked(cmd, sshExec(ctx, cmd));
  if (o.Err) return base::Fail(*o.Err);
  return o.Output;
}

base::Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  Armed armed(this, ctx);
  drivers::HealthResult h;
  h.Healthy = true;
  if (useNC_) {
    auto reply = ncRPC(ncdoc::Health());
    if (!reply) {
      h.Healthy = false;
      h.Errors.push_back(fmt::format("NETCONF get-config failed: {}", reply.error().message()));
      return h;
    }
    for (const char* key : {"version", "hostname"}) {
      if (std::string t(base::TrimSpace(netconf::ExtractXMLValue(*reply, key))); !t.empty()) {
        h.RouterFacts[key] = std::string(t);
      }
    }
    h.RouterFacts["platform"] = "ios_xe";
    h.RouterFacts["transport"] = transportName();
    return h;
  }
  auto v = checked("show version", sshExec(ctx, "show version"));
  if (v.Err) {
    h.Healthy = false;
    h.Errors.push_back(fmt::format("show version failed: {}", v.Err->message()));
    return h;
  }
  if (auto line = firstVersionLine(v.Output, true); !line.empty()) h.RouterFacts["version"] = line;
  const std::string hostnameCmd = "show running-config | include hostname";
  if (auto n = checked(hostnameCmd, sshExec(ctx, hostnameCmd)); !n.Err) {
    std::string_view name = base::TrimSpace(n.Output);
    if (name.substr(0, 9) == "hostname ") name.remove_prefix(9);
    h.RouterFacts["hostname"] = std::string(base::TrimSpace(name));
  }
  h.RouterFacts["platform"] = "ios_xe";
  h.RouterFacts["transport"] = transportName();
  return h;
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context&) {
  // An empty discovery would show the router as holding nothing at all.
  return base::Fail(drivers::ErrUnsupported("PullConfig", "iosxe"));
}

base::Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx,
                                                                   const std::string& peer) {
  if (auto st = drivers::CheckPeerAddress(peer); !st) return base::Fail(st.error());
  Armed armed(this, ctx);
  const std::string cmd = isV6(peer) ? fmt::format("show bgp ipv6 unicast neighbors {}", peer)
                                     : fmt::format("show ip bgp neighbors {}", peer);
  auto o = sshExec(ctx, cmd);
  if (o.Err) return base::Fail(base::wrap(*o.Err, "ssh {}", base::Quote(cmd)));
  if (auto refused = refusal(cmd, o.Output)) return base::Fail(*refused);
  return ParseIOSXENeighborDetail(o.Output, peer);
}

namespace {

base::Result<std::vector<std::string>> routesQuery(Driver& d, const base::Context& ctx,
                                                   const std::string& peer, std::string_view what) {
  const std::string cmd = peer.find(':') != std::string::npos
                              ? fmt::format("show bgp ipv6 unicast neighbors {} {}", peer, what)
                              : fmt::format("show ip bgp neighbors {} {}", peer, what);
  auto o = d.sshExec(ctx, cmd);
  if (o.Err) return base::Fail(base::wrap(*o.Err, "ssh {}", base::Quote(cmd)));
  if (auto refused = refusal(cmd, o.Output)) return base::Fail(*refused);
  RouteList routes = ParseIOSXEAdvertisedRoutes(o.Output);
  // A list without a route the router printed is no answer: say which lines, never guess.
  if (routes.Unreadable > 0) {
    std::string shown;
    for (const auto& l : routes.UnreadableLines) {
      shown += (shown.empty() ? "" : "; ") + base::Quote(RedactSecrets(l));
    }
    return base::Fail(base::Errorf(
        "ssh {}: {} route line(s) can be read as more than one network, the status codes "
        "running into it: {}",
        base::Quote(cmd), routes.Unreadable, shown));
  }
  return std::move(routes.Prefixes);
}

}  // namespace

base::Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context& ctx,
                                                                     const std::string& peer) {
  if (auto st = drivers::CheckPeerAddress(peer); !st) return base::Fail(st.error());
  Armed armed(this, ctx);
  return routesQuery(*this, ctx, peer, "advertised-routes");
}

base::Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                                   const std::string& peer) {
  if (auto st = drivers::CheckPeerAddress(peer); !st) return base::Fail(st.error());
  Armed armed(this, ctx);
  return routesQuery(*this, ctx, peer, "routes");
}

base::Result<drivers::DriverResult> Driver::ResetSession(const base::Context& ctx,
                                                         const std::string& peer,
                                                         const std::string& mode) {
  drivers::DriverResult r;
  auto failWith = [&](const base::Error& err, std::string text) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(std::move(text));
    return base::Fail(drivers::WithPartial(err, r));
  };
  if (auto st = drivers::CheckPeerAddress(peer); !st)
    return failWith(st.error(), st.error().message());
  // A reset is never harder than asked: a mode this driver does not know sends nothing.
  const auto how = drivers::ParseResetMode(mode, "iosxe");
  if (!how) return failWith(how.error(), how.error().message());
  Armed armed(this, ctx);
  const std::string cmd = *how == drivers::ResetMode::kSoft
                              ? fmt::format("clear ip bgp {} soft", peer)
                              : fmt::format("clear ip bgp {}", peer);
  auto o = sshExec(ctx, cmd);
  if (o.Err) {
    // The command went out and its answer never came (a time-out, a cut connection): the
    // router may have reset the session. Not said when it never started, nor for the router's
    // own answer.
    if (!sshx::IsExecNotStarted(*o.Err) && !IsRouterAnswer(*o.Err)) {
      const base::Error e = drivers::MayHaveBeenReset(*o.Err);
      return failWith(e, e.message());
    }
    return failWith(*o.Err, o.Err->message());
  }
  // An exec command's answer: a "%" line first refuses it, as for a read, and so does any
  // form of refusal further on. Anything else it printed is shown.
  const drivers::IOSAnswer answer = drivers::ReadIOSAnswer(StripANSI(o.Output));
  if (RefusalOf(o.Output) || !answer.Refusals.empty()) {
    std::string out = RedactSecrets(base::TrimSpace(o.Output));
    return failWith(base::Errorf("iosxe rejected clear: {}", out), out);
  }
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(fmt::format("IOS-XE `{}` issued", cmd));
  for (const auto& l : answer.Notices) r.Logs.push_back("router noted: " + RedactSecrets(l));
  return r;
}

}  // namespace nimbrook::iosxe
