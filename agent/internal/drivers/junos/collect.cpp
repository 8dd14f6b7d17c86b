// State collection and configuration discovery over the driver's session.
#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/netconf/junos_parsers.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

using base::Result;
using drivers::Json;

namespace {

// A list that is absent when empty, as the core expects for policy and prefix-list names.
Json nullWhenEmpty(const Strings& v) { return v.empty() ? Json(nullptr) : Json(v); }

// The summary's uptime seconds of each neighbour, by routing instance and address: one address
// may be a session in several instances. A summary row names its instance by its tables; a row
// that names none (a session that is not up) is the address's only where one instance holds
// that address, and otherwise gives no seconds rather than another instance's.
class UptimeIndex {
 public:
  UptimeIndex(const std::vector<netconf::BGPNeighborFull>& neighbors, std::string_view summary) {
    std::set<std::string> instances;
    for (const auto& n : neighbors) {
      const std::string inst = n.Instance.empty() ? kMasterInstance : n.Instance;
      if (!n.Instance.empty()) instances.insert(n.Instance);
      holders_[n.PeerIP].insert(inst);
    }
    for (auto& row : ParseSummaryUptimes(summary, instances)) {
      if (row.Seconds <= 0) continue;
      if (!row.Instance) {
        unnamed_.emplace(row.Address, row.Seconds);
      } else {
        named_.emplace(std::pair{*row.Instance, row.Address}, row.Seconds);
      }
    }
  }
  int64_t Seconds(const netconf::BGPNeighborFull& n) const {
    const std::string inst = n.Instance.empty() ? kMasterInstance : n.Instance;
    if (auto it = named_.find({inst, n.PeerIP}); it != named_.end()) return it->second;
    auto holders = holders_.find(n.PeerIP);
    if (holders == holders_.end() || holders->second.size() != 1) return 0;
    auto it = unnamed_.find(n.PeerIP);
    return it == unnamed_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::set<std::string>> holders_;          // address -> instances
  std::map<std::pair<std::string, std::string>, int64_t> named_;  // the first row wins
  std::map<std::string, int64_t> unnamed_;
};

}  // namespace

Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope&) {
  drivers::DeviceState st;
  st.Platform = "junos";
  st.RouterFacts =
      std::map<std::string, std::string>{{"platform", "junos"}, {"host", target_.Host}};
  if (!session_) {
    // The state of facts alone travels with the error, as the record the operation built.
    base::Error e("not connected");
    e.WithPayload(st);
    return base::Fail(e);
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  netconf::Session& s = *session_;
  // An rpc-error is the router's answer; any other failure was lost on the way.
  drivers::Heard heard;
  auto noted = [&heard](base::Result<std::string> r) {
    heard.Note(r,
               [](const base::Error& e) { return e.payload<netconf::RPCErrorReply>() != nullptr; });
    return r;
  };

  if (auto sw = noted(s.GetSystemInformation()); sw) {
    if (std::string v = netconf::ExtractJunosVersion(*sw); !v.empty()) {
      (*st.RouterFacts)["junos_version"] = v;
      (*st.RouterFacts)["version"] = v;
    }
    if (std::string m = netconf::ExtractJunosModel(*sw); !m.empty()) (*st.RouterFacts)["model"] = m;
  }

  auto neighbors = noted(s.GetBGPNeighbors());
  auto summary = noted(s.GetBGPSummary());
  if (!neighbors) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors, neighbors.error());
  } else {
    std::vector<netconf::BGPNeighborFull> full = netconf::ParseBGPNeighborsFull(*neighbors);
    std::vector<drivers::BGPNeighborState> list;
    const UptimeIndex uptimes(full, summary ? std::string_view(*summary) : std::string_view());
    for (auto& n : full) {
      list.push_back({n.PeerIP, n.State, drivers::PlainASN(n.ASN), n.ReceivedPrefixes,
                      n.AdvertisedPrefixes, n.Uptime, uptimes.Seconds(n), n.VRF});
    }
    st.BGPNeighbors = std::move(list);
  }

  if (auto po = noted(s.GetPolicyOptions()); !po) {
    st.NoteDomainError(drivers::kDomainPolicyNames, po.error());
    st.NoteDomainError(drivers::kDomainPrefixLists, po.error());
  } else {
    Strings policies = netconf::ParsePolicyNames(*po);
    Strings lists = netconf::ParsePrefixListNames(*po);
    st.ObservedConfig[drivers::kObsPrefixListEntries] = ParseJunosPrefixEntries(*po);
    st.ObservedConfig[drivers::kObsPolicies] = nullWhenEmpty(policies);
    st.ObservedConfig[drivers::kObsPrefixLists] = nullWhenEmpty(lists);
    st.PolicyNames = std::move(policies);
    st.PrefixLists = std::move(lists);
  }

  if (auto set = noted(s.GetConfigurationSet()); set) {
    const std::string& t = *set;
    auto& o = st.ObservedConfig;
    o[drivers::kObsFirewall] = ParseJunosFirewall(t);
    o[drivers::kObsCommunityMembers] = ParseJunosCommunityMembers(t);
    o[drivers::kObsASPathMembers] = ParseJunosAsPathMembers(t);
    o[drivers::kObsCommunities] = ParseJunosCommunityNames(t);
    o[drivers::kObsASPathSets] = ParseJunosAsPathNames(t);
    o[drivers::kObsPolicyBindings] = ParseJunosPolicyBindings(t);
    o[drivers::kObsBGPGroups] = ParseJunosBgpGroups(t);
    o[drivers::kObsBGPNeighborsConfigured] = ParseJunosBgpNeighborsConfigured(t);
    o[drivers::kObsVRFs] = ParseJunosVRFs(t);
    o[drivers::kObsStaticRoutes] = ParseJunosStaticRoutes(t);
    o[drivers::kObsMPLS] = ParseJunosMPLS(t);
    o[drivers::kObsIGP] = ParseJunosIGP(t);
  }

  if (auto terse = noted(s.GetInterfacesTerse()); !terse) {
    st.NoteDomainError(drivers::kDomainInterfaces, terse.error());
  } else if (!base::TrimSpace(*terse).empty()) {
    std::map<std::string, junosIfConfig> units;
    StringListMap bundles;
    if (auto cfg = noted(s.GetInterfacesConfig()); cfg) {
      units = parseJunosInterfaceConfig(*cfg);
      bundles = parseJunosLAGMembers(*cfg);
    }
    std::vector<drivers::DiscoveredInterface> list;
    for (auto& info : netconf::ParseInterfaces(*terse)) {
      drivers::DiscoveredInterface d;
      d.Name = std::move(info.Name);
      d.Kind = std::move(info.Kind);
      d.AdminUp = info.AdminUp;
      d.OperUp = info.OperUp;
      d.Parent = std::move(info.Parent);
      d.IPv4 = std::move(info.IPv4);
      d.IPv6 = std::move(info.IPv6);
      if (auto u = units.find(d.Name); u != units.end()) {
        d.Description = u->second.Description;
        d.VLAN = u->second.VLAN;
      }
      if (auto b = bundles.find(d.Name); b != bundles.end()) d.LAGMembers = b->second;
      if (d.VLAN == 0 && d.Kind == drivers::kKindSubinterface) {
        if (size_t dot = d.Name.rfind('.'); dot != std::string::npos) {
          int64_t v = 0;
          if (netconf::parseDecimalInt64(std::string_view(d.Name).substr(dot + 1), &v) && v > 0) {
            d.VLAN = v;
          }
        }
      }
      list.push_back(std::move(d));
    }
    st.Interfaces = std::move(list);
  }
  // A session that took the login and then lost every request reports no state, but why.
  return heard.Finish(std::move(st));
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  drivers::DiscoveredConfig c;
  c.Platform = "junos";
  c.CollectedAt = base::FormatRFC3339(clock_->Now());
  if (!session_) {
    base::Error e("not connected");
    e.WithPayload(c);
    return base::Fail(e);
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  netconf::Session& s = *session_;
  // A section whose read failed stays unset (null), named in a warning: never an empty list.
  auto notRead = [](std::string_view what, const base::Error& e) {
    return fmt::format("{} not read: {}", what, redactSecrets(e.message()));
  };
  std::optional<std::string> policiesUnread;
  if (auto po = s.GetConfig("<configuration><policy-options/></configuration>"); po) {
    c.Communities = parseCommunities(*po);
    c.PrefixLists = parsePrefixLists(*po);
    c.ASPathFilters = parseASPaths(*po);
    c.Policies = parsePolicyStatements(*po);
  } else {
    policiesUnread = notRead("communities, prefix lists, AS-path filters and policies", po.error());
  }
  auto bgp = s.GetConfig("<configuration><protocols><bgp/></protocols></configuration>");
  if (!bgp) c.Warnings.push_back(notRead("neighbors and peer groups", bgp.error()));
  if (auto ifs = s.GetConfig("<configuration><interfaces/></configuration>"); ifs) {
    c.Interfaces = parseInterfaces(*ifs);
  } else {
    c.Warnings.push_back(notRead("interfaces", ifs.error()));
  }
  // The groups are read once the instance's AS is known: an internal group peers in it.
  int64_t instanceAS = 0;
  if (auto ro = s.GetConfig("<configuration><routing-options/></configuration>"); ro) {
    c.OriginatedDefaults = parseRoutingOptionsDefaults(*ro);
    instanceAS = parseInstanceAS(*ro);
  } else {
    c.Warnings.push_back(notRead("originated defaults", ro.error()));
  }
  if (bgp) {
    auto [groups, neighbors] = parseBGPConfig(*bgp, instanceAS);
    c.PeerGroups = std::move(groups);
    c.Neighbors = std::move(neighbors);
  }
  if (auto set = s.GetConfigurationSet(); set) {
    c.RawConfig = std::move(*set);
  } else {
    c.Warnings.push_back(notRead("raw configuration", set.error()));
  }
  // The summaries of prefix lists, AS-path filters and policies are always sent as lists: a
  // read that failed cannot be told from none there, so the discovery fails with what it read.
  if (policiesUnread) {
    return base::Fail(drivers::WithPartialDiscovery(base::Error(*policiesUnread), std::move(c)));
  }
  return c;
}

}  // namespace nimbrook::junos
