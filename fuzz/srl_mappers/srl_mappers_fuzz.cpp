// Every SR Linux collection and discovery mapper over arbitrary JSON, raw and prefix-free.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/paths.h"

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
  }
  return 0;
}
