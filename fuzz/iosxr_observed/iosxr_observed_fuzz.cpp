// Feeds one text to every reader of IOS XR replies: state, observation and discovery.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string rpl = xrRoutingPolicyToCLI(text);
  for (std::string_view t : {std::string_view(rpl), text}) {
    ParseIosXrPolicyNames(t);
    ParseIosXrPrefixListNames(t);
    ParseIosXrCommunityNames(t);
    ParseIosXrLargeCommunityNames(t);
    ParseIosXrAsPathNames(t);
    ParseIosXrCommunityMembers(t);
    ParseIosXrAsPathMembers(t);
    ParseIosXrPrefixEntries(t);
  }
  ParseIosXrBgpCfgNeighborsConfigured(text);
  ParseIosXrBgpCfgGroups(text);
  ParseIosXrBgpCfgPolicyBindings(text);
  ParseIosXrBgpCfgSessionKnobs(text);
  ParseIosXrVrfDefinitions(text);
  ParseIosXrAclNames(text, "access-list-name");
  ParseIosXrAclNames(text, "name");
  ParseIosXrAclBindings(text);
  parseXRInterfaceInventory(text);
  ParseIosXrMPLS(text, text);
  ParseIosXrIGP(text, text, text);
  ParseIosXrStaticRoutesXML(text);
  parseIOSXRBGPNeighbors(text);
  trimRPCError(text);
  readCliExecResult(text);
  parseXRPrefixSets(text);
  parseXRCommunitySets(text);
  parseXRASPathSets(text);
  parseXRRoutePolicies(text);
  parseXRPolicyBody(text);
  parseXRBGPConfig(text);
  parseXRInterfaces(text);
  return 0;
}
