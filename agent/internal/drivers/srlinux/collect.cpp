#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/srlinux.h"

namespace nimbrook::srlinux {

namespace {
using JSON = nlohmann::json;

std::string nowText(const base::Clock& clock) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock.Now()));
}
}  // namespace

base::Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                        const drivers::ManagedScope&) {
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.RouterFacts.emplace();
  st.CollectedAt = nowText(*clock_);
  auto& facts = *st.RouterFacts;
  // A status of the router's own is its answer; a read whose answer never came was lost.
  drivers::Heard heard;
  auto read = [&](std::string_view path, std::string_view dataType) {
    auto r = get(ctx, path, dataType);
    heard.Note(r, [](const base::Error& e) { return e.payload<GetAnswered>() != nullptr; });
    return r;
  };

  if (auto r = read("/platform/chassis", "state"); r && !r->empty()) {
    JSON doc = base::JSONDepthWithin(*r, kMaxJSONDepth) ? JSON::parse(*r, nullptr, false) : JSON();
    if (doc.is_object()) {
      auto text = [&](const char* k) {
        auto it = doc.find(k);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      facts["model"] = text("type");
      facts["vendor"] = "Nokia";
      if (auto s = text("serial-number"); !s.empty()) facts["serial"] = s;
    }
  }
  if (auto r = read("/system/information", "state"); r && !r->empty()) {
    JSON doc = base::JSONDepthWithin(*r, kMaxJSONDepth) ? JSON::parse(*r, nullptr, false) : JSON();
    if (doc.is_object()) {
      auto it = doc.find("version");
      facts["version"] = it != doc.end() && it->is_string() ? it->get<std::string>() : "";
    }
  }

  if (auto r = read("/interface", "all"); !r) {
    st.NoteDomainError(drivers::kDomainInterfaces, r.error());
  } else if (!r->empty()) {
    auto ifs = decodeInterfaces(*r);  // readers ignore module prefixes
    if (!ifs) {
      st.NoteDomainErrorf(drivers::kDomainInterfaces, kNotParsed);
    } else {
      st.Interfaces = mapSRLInterfaces(*ifs);
    }
  }

  if (auto r = read("/network-instance", "config"); r && !r->empty()) {
    const std::string& s = *r;  // readers ignore module prefixes
    if (auto v = mapSRLVrfs(s)) st.ObservedConfig[drivers::kObsVRFs] = *v;
    if (auto v = mapSRLStaticRoutes(s)) st.ObservedConfig[drivers::kObsStaticRoutes] = *v;
    if (auto v = mapSRLMPLS(s)) st.ObservedConfig[drivers::kObsMPLS] = *v;
    if (auto v = mapSRLIGP(s)) st.ObservedConfig[drivers::kObsIGP] = *v;
  }

  if (auto r = read("/network-instance[name=default]/protocols/bgp", "all"); !r) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors, r.error());
  } else if (r->empty()) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, kNoPayload);
  } else {
    const std::string& s = *r;  // readers ignore module prefixes
    if (auto v = mapSRLNeighbors(s, clock_->Now())) {
      st.BGPNeighbors = std::move(*v);
    } else {
      // A reply that does not decode is not "no sessions".
      st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, kNotParsed);
    }
    if (auto v = mapSRLBgpGroups(s)) st.ObservedConfig[drivers::kObsBGPGroups] = *v;
    if (auto v = mapSRLNeighborsConfigured(s)) {
      st.ObservedConfig[drivers::kObsBGPNeighborsConfigured] = *v;
    }
    if (auto v = internal::policyBindingsOf(s)) {
      st.ObservedConfig[drivers::kObsPolicyBindings] = std::move(*v);
    }
  }

  // The policy and prefix-list names come from this one read: when it fails they are not
  // observed, never "none configured".
  auto policyNotRead = [&st](const base::Error& e) {
    for (const char* d :
         {"routing_policy", drivers::kDomainPolicyNames, drivers::kDomainPrefixLists}) {
      st.NoteDomainError(d, e);
    }
  };
  if (auto r = read("/routing-policy", "all"); !r) {
    policyNotRead(r.error());
  } else if (r->empty()) {
    policyNotRead(base::Error(kNoPayload));
  } else if (auto rp = decodeRoutingPolicy(*r); !rp) {
    policyNotRead(base::Error(kNotParsed));
  } else {
    auto o = mapSRLObserved(*rp);
    st.ObservedConfig[drivers::kObsPolicies] = o->Policies;
    st.ObservedConfig[drivers::kObsPrefixLists] = o->PrefixLists;
    st.ObservedConfig[drivers::kObsPrefixListEntries] = o->PrefixListEntries;
    st.ObservedConfig[drivers::kObsCommunities] = o->Communities;
    st.ObservedConfig[drivers::kObsCommunityMembers] = o->CommunityMembers;
    st.ObservedConfig[drivers::kObsASPathSets] = o->ASPathSets;
    st.ObservedConfig[drivers::kObsASPathMembers] = o->ASPathMembers;
    st.PolicyNames = o->Policies;
    st.PrefixLists = o->PrefixLists;
  }
  // A channel that connected and then lost every request reports no state, but why.
  return heard.Finish(std::move(st));
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  std::string collected = nowText(*clock_);
  auto r = get(ctx, "/", "config");
  if (!r) return base::Fail(base::wrap(r.error(), "gnmi get config"));
  if (r->empty()) return base::Fail(base::Error(kNoPayload));
  auto dc = mapSRLConfig(*r);  // readers ignore module prefixes; raw_config keeps them
  if (!dc) return base::Fail(dc.error());
  dc->CollectedAt = collected;
  dc->RawConfig = std::move(*r);
  return dc;
}

}  // namespace nimbrook::srlinux
