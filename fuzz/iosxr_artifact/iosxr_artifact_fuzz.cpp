// Renders arbitrary text as an IOS XR artifact: no crash, and every body the deploy would load
// is one well-formed element of its module with all artifact text escaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/drivers/iosxr/driver.h"
#include "testing/iosxr_render/body_check.h"

namespace {

void check(const std::string& body, std::string_view root, std::string_view module) {
  if (body.empty()) return;
  const std::string problem = nimbrook::testutil::CheckXRBody(body, root, module);
  if (problem.empty()) return;
  std::fprintf(stderr, "bad <%.*s> body: %s\n", static_cast<int>(root.size()), root.data(),
               problem.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RenderedArtifact r = renderXRArtifact(text);
  check(r.RoutingPolicy, "routing-policy", "Cisco-IOS-XR-policy-repository-cfg");
  check(r.Static, "router-static", "Cisco-IOS-XR-ip-static-cfg");
  check(r.Interfaces, "interface-configurations", "Cisco-IOS-XR-ifmgr-cfg");
  check(r.BGP, "bgp", "Cisco-IOS-XR-ipv4-bgp-cfg");
  // The counts the deploy logs agree with the bodies it sends.
  const size_t objects =
      r.PrefixSets + r.CommunitySets + r.LargeCommunitySets + r.ASPathSets + r.RoutePolicies;
  if ((objects == 0) != r.RoutingPolicy.empty() ||
      (r.InterfacesSent == 0) != r.Interfaces.empty() || (!r.BGP.empty() && r.ASN == 0)) {
    std::fprintf(stderr, "counts disagree with the bodies\n");
    std::abort();
  }
  // Lines not carried: in order, each a real line of configuration, never a separator.
  size_t last = 0;
  for (const auto& l : r.Undeployed) {
    if (l.Line <= last || l.Text.empty() || l.Text.front() == '!' || l.Text == "end") {
      std::fprintf(stderr, "bad undeployed line %zu\n", l.Line);
      std::abort();
    }
    last = l.Line;
  }
  return 0;
}
