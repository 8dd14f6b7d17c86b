// State collection and configuration discovery.
#include <fmt/format.h>

#include <set>

#include "internal/base/text.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/mikrotik/readers.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::mikrotik {

using base::Result;
using drivers::Json;
using rosapi::Get;

namespace {

Json toJson(const MemberMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope&) {
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.RouterFacts.emplace();
  auto& facts = *st.RouterFacts;
  facts["platform"] = kPlatform;
  facts["host"] = target_.Host;
  if (!api_) return base::Failf("not connected");
  auto w = watch(ctx);
  // Every print goes to a client in step: after a reply that was cut off or late, the later
  // domains are read over a new connection, never from another command's reply.
  Link l{ctx, w};
  // A trap is the router's answer; a step that got none (a cut connection, a late reply, a
  // failed redial) was lost.
  drivers::Heard heard;
  auto on = [&](auto step) {
    auto r = onLive(l, step);
    heard.Note(r, [](const base::Error& e) { return e.payload<rosapi::Trap>() != nullptr; });
    return r;
  };

  if (auto r = on([&](rosapi::Client& c) { return c.GetSystemResource(ctx); }); r && *r) {
    const auto& row = **r;
    facts["ros_version"] = Get(row, "version");
    facts["version"] = Get(row, "version");
    facts["board_name"] = Get(row, "board-name");
    facts["cpu_load"] = Get(row, "cpu-load");
  }

  rosapi::Rows connections;
  bool haveConnections = false;
  bool older = false;
  auto peers = on([&](rosapi::Client& c) { return c.GetBGPPeers(ctx, &older); });
  // RouterOS 6's peer rows name their instance, whose routing table is the session's VRF.
  std::optional<V6Instances> v6;
  if (peers && older) {
    auto inst = on([&](rosapi::Client& c) { return c.Print(ctx, "/routing/bgp/instance/print"); });
    if (!inst && !rosapi::IsMissingMenu(inst.error())) {
      peers = base::Fail(base::wrap(inst.error(), "get bgp instances"));
    } else {
      v6.emplace(inst ? *inst : rosapi::Rows{});
      for (const auto& r : *peers) {
        if (!v6->TableOf(r)) {
          peers = base::Fail(base::Errorf(
              "/routing/bgp/peer {} names instance {}, which /routing/bgp/instance does not "
              "list: its routing table is not known",
              Get(r, "name"), V6Instances::InstanceOf(r)));
          break;
        }
      }
    }
  }
  if (!peers) {
    st.NoteDomainError("bgp_neighbors", redact(peers.error()));
  } else {
    connections = std::move(*peers);
    haveConnections = true;
    std::vector<drivers::BGPNeighborState> ns;
    std::vector<size_t> connOf;  // by the neighbour's place in ns
    std::vector<size_t> ranges;  // connections listening for a range of addresses
    auto vrfOf = [&](const rosapi::Row& r) {
      return v6 ? *v6->TableOf(r) : Get(r, "vrf") == "main" ? "" : Get(r, "vrf");
    };
    for (size_t i = 0; i < connections.size(); ++i) {
      const rosapi::Row& r = connections[i];
      drivers::BGPNeighborState n;
      n.PeerIP = mtFirstNonEmpty(r, {"remote.address", "remote-address", "address"});
      if (n.PeerIP.empty()) continue;
      // A range is no peer: the sessions that came in through it are, each under its address.
      if (mtAddressRange(n.PeerIP)) {
        ranges.push_back(i);
        continue;
      }
      n.State = Get(r, "state").empty() ? "unknown" : mtPeerState(Get(r, "state"));
      n.ASN = drivers::PlainASN(mtFirstNonEmpty(r, {"remote.as", "remote-as"}));
      n.VRF = vrfOf(r);
      // RouterOS 6 prints no sessions: its peer row carries the session's count and uptime.
      // A session, where there is one, replaces them below.
      if (const std::string& count = Get(r, "prefix-count"); !count.empty()) {
        n.ReceivedPrefixes = atoiOrZero(count);
      }
      if (const std::string& up = Get(r, "uptime"); !up.empty()) {
        n.Uptime = up;
        n.UptimeSeconds = mtParseDurationSeconds(up);
      }
      ns.push_back(std::move(n));
      connOf.push_back(i);
    }
    if (auto sessions = on([&](rosapi::Client& c) { return c.GetBGPSessions(ctx); })) {
      // Each neighbour reports its own connection's session: never another VRF's session to
      // the same address.
      const std::vector<const rosapi::Row*> own = connectionSessions(connections, *sessions);
      std::vector<const rosapi::Row*> sessionFor;  // by the neighbour's place in ns
      sessionFor.reserve(connOf.size());
      for (size_t i : connOf) sessionFor.push_back(own[i]);
      if (!ranges.empty()) {
        const auto through = rangeSessions(connections, *sessions);
        for (size_t i : ranges) {
          for (const rosapi::Row* s : through[i]) {
            drivers::BGPNeighborState n;
            n.PeerIP = mtFirstNonEmpty(*s, {"remote.address", "remote-address", "address"});
            n.State = mtSessionState(*s);
            n.ASN = drivers::PlainASN(mtFirstNonEmpty(*s, {"remote.as", "remote-as"}));
            n.VRF = vrfOf(connections[i]);
            ns.push_back(std::move(n));
            sessionFor.push_back(s);
          }
        }
      }
      // Advertisements of the reported sessions, counted in one pass as the rows stream, at
      // the first session that asks: the table is every prefix times every peer, never held
      // nor read once per session.
      std::map<std::string, int64_t> advertised;
      for (const auto* s : sessionFor) {
        if (s != nullptr && !Get(*s, "name").empty()) advertised.emplace(Get(*s, "name"), 0);
      }
      std::optional<base::Status> advRead;
      auto countAdvertised = [&] {
        advRead = on([&](rosapi::Client& c) {
          return c.Stream(ctx, "/routing/bgp/advertisements/print", {},
                          [&](const rosapi::Sentence& sen) {
                            if (sen.Tag != "!re") return;
                            auto p = sen.Attrs.find("peer");
                            if (p == sen.Attrs.end()) return;
                            if (auto a = advertised.find(p->second); a != advertised.end()) {
                              ++a->second;
                            }
                          });
        });
      };
      for (size_t i = 0; i < ns.size(); ++i) {
        if (sessionFor[i] == nullptr) continue;
        drivers::BGPNeighborState& n = ns[i];
        const rosapi::Row& s = *sessionFor[i];
        if (Get(s, "established") == "true") n.State = "Established";
        const std::string& name = Get(s, "name");
        if (!name.empty()) {
          // Counted as the rows stream: a full table is never held.
          auto routes = on([&](rosapi::Client& c) {
            return c.CountRows(ctx, "/routing/route/print",
                               {"?bgp.session=" + name, "?contribution=active"});
          });
          n.ReceivedPrefixes = routes ? *routes : atoiOrZero(Get(s, "prefix-count"));
          if (!advRead) countAdvertised();
          n.AdvertisedPrefixes =
              *advRead
                  ? advertised[name]
                  : atoiOrZero(mtFirstNonEmpty(s, {"output-prefix-count", "advertisements-sent"}));
        } else {
          n.ReceivedPrefixes = atoiOrZero(Get(s, "prefix-count"));
        }
        if (!Get(s, "uptime").empty()) {
          n.Uptime = Get(s, "uptime");
          n.UptimeSeconds = mtParseDurationSeconds(n.Uptime);
        }
      }
    }
    st.BGPNeighbors = std::move(ns);
  }

  {
    // Firewall address lists can hold large block lists: only the names of the owned entries
    // are kept as the rows stream. A failed print is a domain error, never an empty list.
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto lists = on([&](rosapi::Client& c) {
      return c.PrintRows(ctx, "/ip/firewall/address-list/print", {},
                         [&](rosapi::Row&& r) -> size_t {
                           if (Get(r, "comment") != rosapi::kMarker) return 0;
                           const std::string& list = Get(r, "list");
                           if (!seen.insert(list).second) return 0;
                           names.push_back(list);
                           return rosapi::EntryBytes(list) + rosapi::KeptBytes(names.back());
                         });
    });
    if (lists) {
      st.PrefixLists = std::move(names);
    } else {
      st.NoteDomainError("prefix_lists", redact(lists.error()));
    }
  }

  {
    // A concentrator's thousands of dynamic interfaces are read row by row keeping the reported
    // fields alone. Interfaces without their members, tags or addresses because a print failed
    // would tell the core those were removed: the whole domain is then not observed. A menu
    // this router lacks (IPv6 with the package off) has no rows.
    InterfaceReader table;
    using Add = size_t (InterfaceReader::*)(const rosapi::Row&);
    auto read = [&](const char* cmd, Add add) {
      return on([&](rosapi::Client& c) {
        return c.PrintRows(ctx, cmd, {}, [&](rosapi::Row&& r) { return (table.*add)(r); });
      });
    };
    if (auto ifs = read("/interface/print", &InterfaceReader::AddInterface); !ifs) {
      st.NoteDomainError("interfaces", redact(ifs.error()));
    } else {
      std::optional<base::Error> failed;
      for (auto [cmd, add] :
           {std::pair<const char*, Add>{"/interface/bonding/print", &InterfaceReader::AddBonding},
            {"/interface/vlan/print", &InterfaceReader::AddVlan},
            {"/ip/address/print", &InterfaceReader::AddIPv4},
            {"/ipv6/address/print", &InterfaceReader::AddIPv6}}) {
        if (auto s = read(cmd, add); !s && !failed) failed = s.error();
      }
      if (failed) {
        st.NoteDomainError("interfaces", redact(*failed));
      } else {
        st.Interfaces = table.Take();
      }
    }
  }

  if (auto rules = on([&](rosapi::Client& c) { return c.GetFilterRules(ctx); }); !rules) {
    st.NoteDomainError("policy_names", redact(rules.error()));
  } else {
    st.PolicyNames = ParseMikrotikPolicyNames(*rules);
  }

  ObservedFirewall fw;
  bool anyFirewall = false;
  for (const char* fam : {"ip", "ipv6"}) {
    if (auto rows = on([&](rosapi::Client& c) { return c.GetFirewallFilters(ctx, fam); })) {
      fw = fw.Merge(ParseMikrotikFilters(fam, *rows));
      anyFirewall = true;
    }
  }
  auto& obs = st.ObservedConfig;
  if (anyFirewall) obs[drivers::kObsFirewall] = fw;

  if (haveConnections && !connections.empty()) {
    rosapi::Rows rows = connections;
    if (auto templates = on([&](rosapi::Client& c) { return c.GetBGPTemplates(ctx); })) {
      for (auto& t : *templates) {
        t["_nbrk_kind"] = "template";
        rows.push_back(std::move(t));
      }
    }
    obs[drivers::kObsPolicyBindings] = ParseMikrotikPolicyBindings(rows);
    obs[drivers::kObsBGPGroups] = toJson(ParseMikrotikBgpGroups(rows));
    obs[drivers::kObsBGPNeighborsConfigured] = ParseMikrotikBgpNeighborsConfigured(rows);
  }
  if (auto v = on([&](rosapi::Client& c) { return c.GetVRFs(ctx); })) {
    obs[drivers::kObsVRFs] = mikrotikVrfNames(*v);
  }
  {
    // Static routes can be many (blackholed feeds): kept as the observed routes they give.
    StaticRouteReader routes;
    auto add = [&](rosapi::Row&& r) { return routes.Add(r); };
    auto read = [&](const char* cmd) {
      return on([&](rosapi::Client& c) { return c.PrintRows(ctx, cmd, {"?static=true"}, add); });
    };
    if (read("/ip/route/print") && read("/ipv6/route/print")) {
      obs[drivers::kObsStaticRoutes] = routes.Take();
    }
  }
  if (auto m = on([&](rosapi::Client& c) { return c.GetMPLSInventory(ctx); })) {
    obs[drivers::kObsMPLS] = mikrotikMPLS(m->first, m->second);
  }
  if (auto g = on([&](rosapi::Client& c) { return c.GetIGPInventory(ctx); })) {
    auto& l = *g;
    obs[drivers::kObsIGP] = mikrotikIGP(l[0], l[1], l[2], l[3], l[4]);
  }
  if (auto rules = on([&](rosapi::Client& c) { return c.GetFilterRules(ctx); })) {
    obs[drivers::kObsPrefixListEntries] = toJson(ParseMikrotikPrefixEntries(*rules));
    obs[drivers::kObsCommunityMembers] = toJson(ParseMikrotikCommunityMembers(*rules));
  }
  // A router that took the login and then answered nothing reports no state, but why.
  return heard.Finish(std::move(st));
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  drivers::DiscoveredConfig d;
  d.Platform = kPlatform;
  d.CollectedAt = base::FormatRFC3339(clock_->Now());
  if (!api_) return base::Failf("not connected");
  auto w = watch(ctx);
  Link l{ctx, w};
  auto on = [&](auto step) { return onLive(l, step); };
  auto rows = [&](const char* cmd, const rosapi::RowFn& fn) {
    return on([&](rosapi::Client& c) { return c.PrintRows(ctx, cmd, {}, fn); });
  };
  // A section whose print failed stays unset (null) with a warning naming it; one read is a
  // list, empty when the router has none. A menu the router lacks is read as no rows.
  auto notRead = [](std::string_view what, const base::Error& e) {
    return fmt::format("{} not read: {}", what, redact(e).message());
  };
  // The summaries (prefix lists, policies, AS-path filters) are always sent as lists, where a
  // failed print cannot be told from none: it fails the discovery, with what was read.
  std::vector<std::string> unread;
  rosapi::Rows connections;
  if (auto peers = on([&](rosapi::Client& c) { return c.GetBGPPeers(ctx); })) {
    connections = std::move(*peers);
    d.Neighbors = parseMikrotikNeighbors(connections);
  } else {
    d.Warnings.push_back(notRead("neighbors", peers.error()) +
                         "; the peer groups' neighbor counts leave them out");
  }
  if (auto t = on([&](rosapi::Client& c) { return c.GetBGPTemplates(ctx); })) {
    d.PeerGroups = parseMikrotikTemplates(*t, connections);
  } else {
    d.Warnings.push_back(notRead("peer groups", t.error()));
  }
  if (auto cl = on([&](rosapi::Client& c) { return c.GetRoutingFilterCommunityLists(ctx); })) {
    d.Communities = parseMikrotikCommunities(*cl);
  } else {
    d.Warnings.push_back(notRead("communities", cl.error()));
  }
  // Address lists and interfaces are the operator's large tables: read row by row into what
  // discovery reports.
  std::vector<drivers::DiscoveredPrefixList> lists;
  PrefixListReader filterLists;
  auto filterRead = rows("/routing/filter/address-list/print",
                         [&](rosapi::Row&& r) { return filterLists.Add(r); });
  PrefixListReader fwLists;
  auto fwRead =
      rows("/ip/firewall/address-list/print", [&](rosapi::Row&& r) { return fwLists.Add(r); });
  if (!filterRead) unread.push_back(notRead("routing-filter address lists", filterRead.error()));
  if (!fwRead) unread.push_back(notRead("firewall address lists", fwRead.error()));
  if (filterRead && fwRead) {
    lists = filterLists.Take("");
    for (auto& l : fwLists.Take("fw-")) lists.push_back(std::move(l));
    d.PrefixLists = std::move(lists);
  }
  if (auto rules = on([&](rosapi::Client& c) { return c.GetFilterRules(ctx); })) {
    d.Policies = parseMikrotikFilterRules(*rules);
    d.ASPathFilters = parseMikrotikASPathFilters(*rules);
  } else {
    unread.push_back(notRead("routing-filter rules", rules.error()));
  }
  // An interface is listed by its addresses: without them all, the list is not the router's.
  DiscoveredInterfaceReader ifs;
  if (auto i = rows("/interface/print", [&](rosapi::Row&& r) { return ifs.AddInterface(r); }); !i) {
    d.Warnings.push_back(notRead("interfaces", i.error()));
  } else if (auto v4 = rows("/ip/address/print", [&](rosapi::Row&& r) { return ifs.AddIPv4(r); });
             !v4) {
    d.Warnings.push_back(notRead("interfaces (their IPv4 addresses)", v4.error()));
  } else if (auto v6 = rows("/ipv6/address/print", [&](rosapi::Row&& r) { return ifs.AddIPv6(r); });
             !v6) {
    d.Warnings.push_back(notRead("interfaces (their IPv6 addresses)", v6.error()));
  } else {
    d.Interfaces = ifs.Take();
  }
  if (!unread.empty()) {
    return base::Fail(drivers::WithPartialDiscovery(
        base::Error(fmt::format("{}", fmt::join(unread, "; "))), std::move(d)));
  }
  return d;
}

}  // namespace nimbrook::mikrotik
