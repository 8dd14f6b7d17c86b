// State collection: facts, BGP summaries and per-VRF neighbours, interfaces, VLANs and the
// readings of the running configuration.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/heard.h"
#include "internal/httpc/httpc.h"

namespace nimbrook::eos {

base::Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                        const drivers::ManagedScope& scope) {
  drivers::DeviceState st;
  const base::WallTime now = clock_->Now();
  st.Platform = kPlatform;
  st.CollectedAt = base::FormatRFC3339(now);
  st.RouterFacts.emplace();
  st.BGPNeighbors.emplace();
  auto& facts = *st.RouterFacts;
  auto& peers = *st.BGPNeighbors;
  // Whatever the switch answered, an error or a refusal, was heard; a request with no answer at
  // all was lost.
  drivers::Heard heard;
  auto answered = [](const base::Error& e) {
    return !e.message().starts_with("eAPI request: ") || httpc::BodyReadFailureStatus(e);
  };
  auto read = [&](const std::vector<std::string>& cmds) {
    auto r = runCmds(ctx, cmds);
    heard.Note(r, answered);
    return r;
  };

  auto summary = read({"show version", "show ip bgp summary", "show ipv6 bgp summary"});
  if (!summary) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors, summary.error());
  } else if (summary->size() < 4) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors,
                        "eAPI returned {} results, expected at least 4", summary->size());
  } else {
    const JSON& ver = (*summary)[1];
    if (auto v = deepGet(&ver, {"version"}); v != nullptr && v->is_string()) {
      facts["version"] = v->get<std::string>();
    }
    if (auto m = deepGet(&ver, {"modelName"}); m != nullptr && m->is_string()) {
      facts["model"] = m->get<std::string>();
    }
    for (auto [i, cmd] : {std::pair{size_t(2), "show ip bgp summary"},
                          std::pair{size_t(3), "show ipv6 bgp summary"}}) {
      if ((*summary)[i].is_object()) {
        auto got = eosExtractPeers((*summary)[i], clock_->Now());
        peers.insert(peers.end(), got.begin(), got.end());
      } else {
        // An answer of another shape was not read: it is not "no peers".
        st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "eAPI answer to \"{}\" is a JSON {}", cmd,
                            (*summary)[i].type_name());
      }
    }
  }
  facts["platform"] = kPlatform;

  // Per-VRF neighbours: only the VRFs the summaries do not cover are added. Either read that
  // failed, or answered in a shape not understood, leaves the VRF sessions unknown, so the
  // whole list is not observed rather than sent without them.
  NeighborTable table;
  std::vector<std::string> failures;
  for (const char* cmd : {"show ip bgp neighbors vrf all", "show ipv6 bgp neighbors vrf all"}) {
    auto ans = read({cmd});
    if (!ans) {
      failures.push_back(fmt::format("{}: {}", cmd, ans.error().message()));
    } else if (ans->size() < 2) {
      failures.push_back(fmt::format("{}: eAPI returned {} results, expected 2", cmd, ans->size()));
    } else if (const JSON* vrfs = deepGet(&(*ans)[1], {"vrfs"});
               vrfs == nullptr || !vrfs->is_object()) {
      failures.push_back(fmt::format("{}: answer holds no vrfs object", cmd));
    } else {
      parseEOSBGPNeighbors((*ans)[1], table, clock_->Now());
    }
  }
  auto others = nonDefaultVRFNeighbors(table);
  peers.insert(peers.end(), others.begin(), others.end());
  if (!failures.empty()) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "no neighbour detail could be read: {}",
                        fmt::join(failures, "; "));
  }

  // A read that failed, or an answer without the interface table, is noted as not observed,
  // never sent as "no interfaces".
  auto interfacesFrom = [&st](const JSON& answer, const JSON* ipv6) {
    if (const JSON* t = deepGet(&answer, {"interfaces"}); t == nullptr || !t->is_object()) {
      st.NoteDomainErrorf(drivers::kDomainInterfaces,
                          "eAPI answer to \"show interfaces\" holds no interfaces object");
      return;
    }
    st.Interfaces = parseEOSInterfaces(&answer, ipv6);
  };
  if (auto a = read({"show interfaces", "show ipv6 interface"}); a && a->size() >= 3) {
    interfacesFrom((*a)[1], &(*a)[2]);
  } else if (auto b = read({"show interfaces"}); b && b->size() >= 2) {
    interfacesFrom((*b)[1], nullptr);
  } else if (!b) {
    st.NoteDomainError(drivers::kDomainInterfaces, b.error());
  } else {
    st.NoteDomainErrorf(drivers::kDomainInterfaces, "eAPI returned {} results, expected 2",
                        b->size());
  }
  if (st.Interfaces && !st.Interfaces->empty()) {
    if (auto sw = read({"show interfaces switchport", "show vlan"}); sw && sw->size() >= 3) {
      auto ports = parseEOSSwitchports(&(*sw)[1], &(*sw)[2]);
      for (auto& i : *st.Interfaces) {
        if (auto it = ports.find(i.Name); it != ports.end()) i.TrunkVlans = it->second;
      }
    }
  }

  auto running = GetRunningConfig(ctx, scope);
  heard.Note(running, answered);
  if (running) {
    fillFromRunningConfig(*running, st);
  } else {
    st.NoteDomainError(drivers::kDomainPolicyNames, running.error());
    st.NoteDomainError(drivers::kDomainPrefixLists, running.error());
  }
  // A switch that took the connection and then answered nothing reports no state, but why.
  return heard.Finish(std::move(st));
}

}  // namespace nimbrook::eos
