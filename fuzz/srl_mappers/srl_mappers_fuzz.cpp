// Every SR Linux collection and discovery mapper over arbitrary JSON, raw and prefix-free; the
// streaming readers of large replies must agree with the tree readers whenever they answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"

namespace {

std::string dump(const nimbrook::drivers::Json& j) {
  return j.dump(-1, ' ', false, nimbrook::drivers::Json::error_handler_t::replace);
}

void sameAsTree(const std::string& text, nimbrook::base::WallTime now) {
  using namespace nimbrook::srlinux::internal;
  if (auto s = streamSRLConfig(text, text.capacity())) {
    auto t = mapSRLConfigTree(text);
    if (!t || dump(nimbrook::drivers::Json(*s)) != dump(nimbrook::drivers::Json(*t))) abort();
    if (s->Warnings != t->Warnings) abort();
  }
  if (auto s = streamSRLNeighbors(text, text.capacity(), now)) {
    auto t = mapSRLNeighborsTree(text, now);
    if (!t || dump(nimbrook::drivers::Json(*s)) != dump(nimbrook::drivers::Json(*t))) abort();
  }
  if (auto s = streamSRLBgpGroups(text, text.capacity())) {
    if (mapSRLBgpGroupsTree(text) != s) abort();
  }
  if (auto s = streamSRLNeighborsConfigured(text, text.capacity())) {
    if (mapSRLNeighborsConfiguredTree(text) != s) abort();
  }
  if (auto s = streamSRLInterfaces(text, text.capacity())) {
    auto t = decodeInterfacesTree(text);
    if (!t || dump(nimbrook::drivers::Json(mapSRLInterfaces(*s))) !=
                  dump(nimbrook::drivers::Json(mapSRLInterfaces(*t)))) {
      abort();
    }
  }
  if (auto s = streamSRLRoutingPolicy(text, text.capacity())) {
    auto t = decodeRoutingPolicyTree(text);
    if (!t) abort();
    auto mapped = [](const nimbrook::srlinux::srlRoutingPolicy& rp) {
      std::optional<nimbrook::srlinux::srlRoutingPolicy> o(rp);
      nimbrook::drivers::Json j;
      j["p"] = *nimbrook::srlinux::mapSRLPrefixSets(o);
      j["c"] = *nimbrook::srlinux::mapSRLCommunitySets(o);
      j["a"] = *nimbrook::srlinux::mapSRLASPathSets(o);
      j["y"] = *nimbrook::srlinux::mapSRLPolicies(o);
      auto obs = *nimbrook::srlinux::mapSRLObserved(o);
      j["e"] = obs.PrefixListEntries;
      j["m"] = obs.CommunityMembers;
      return dump(j);
    };
    if (mapped(*s) != mapped(*t)) abort();
  }
  if (auto s = streamSRLPolicyBindings(text, text.capacity())) {
    auto t = decodeBGPConfigTree(text);
    if (!t || !*t || nimbrook::srlinux::ParseSRLPolicyBindings(*t) != *s) abort();
  }
  if (auto s = streamSRLBGPConfig(text, text.capacity())) {
    auto t = decodeBGPConfigTree(text);
    if (!t || !*t) abort();
    // The bindings and the neighbour and group lists are what the collection uses of it.
    if (nimbrook::srlinux::ParseSRLPolicyBindings(*s) !=
            nimbrook::srlinux::ParseSRLPolicyBindings(**t) ||
        s->neighbor.size() != (*t)->neighbor.size() || s->group.size() != (*t)->group.size()) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::srlinux;
  std::string raw(reinterpret_cast<const char*>(data), size);
  nimbrook::base::WallTime now{std::chrono::seconds(1767225600)};
  for (const std::string& text : {raw, stripModulePrefixes(raw)}) {
    if (auto ifs = decodeInterfaces(text)) (void)mapSRLInterfaces(*ifs);
    (void)mapSRLNeighbors(text, now);
    (void)mapSRLBgpGroups(text);
    (void)mapSRLNeighborsConfigured(text);
    if (auto b = decodeBGPConfig(text)) (void)ParseSRLPolicyBindings(*b);
    (void)mapSRLIGP(text);
    (void)mapSRLMPLS(text);
    (void)mapSRLStaticRoutes(text);
    (void)mapSRLVrfs(text);
    if (auto rp = decodeRoutingPolicy(text)) (void)mapSRLObserved(*rp);
    (void)mapSRLConfig(text);
    sameAsTree(text, now);
  }
  return 0;
}
