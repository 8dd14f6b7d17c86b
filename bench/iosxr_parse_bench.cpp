// Reading of synthetic 100 MB IOS XR replies on one core: the interface configuration
// (inventory), the routing policy (the RPL text rebuilt out of the reply; then that plus every
// name, member and entry reader over it, as state collection runs them) and the static routes
// (token walk). Reports bytes per second of reply text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/drivers/iosxr/observed.h"

namespace {

using namespace nimbrook::iosxr;

constexpr size_t kBytes = 100u << 20;

std::string interfaceReply() {
  std::string s =
      "<data><interface-configurations xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ifmgr-cfg\">";
  for (int i = 0; s.size() < kBytes; ++i) {
    s += fmt::format(
        "<interface-configuration><active>act</active><interface-name>GigabitEthernet0/0/{}/{}.{}"
        "</interface-name><description>customer link {}</description><mtus><mtu><owner>"
        "GigabitEthernet</owner><mtu>9000</mtu></mtu></mtus><ipv4-network><addresses><primary>"
        "<address>10.{}.{}.1</address><netmask>255.255.255.0</netmask></primary></addresses>"
        "</ipv4-network><ipv6-network><addresses><regular-addresses><regular-address><address>"
        "2001:db8:{:x}::1</address><prefix-length>64</prefix-length><zone>0</zone>"
        "</regular-address></regular-addresses></addresses></ipv6-network>{}"
        "</interface-configuration>\n",
        i / 1000 % 8, i % 1000, i % 4000 + 1, i, (i >> 8) & 0xff, i & 0xff, i & 0xffff,
        i % 3 == 0 ? "<shutdown/>" : "");
  }
  return s + "</interface-configurations></data>";
}

std::string routingPolicyReply() {
  std::string s =
      "<data><routing-policy xmlns=\"http://cisco.com/ns/yang/"
      "Cisco-IOS-XR-policy-repository-cfg\"><sets><prefix-sets>";
  std::string policies = "<route-policies>";
  for (int i = 0; s.size() + policies.size() < kBytes; ++i) {
    s += fmt::format("<prefix-set><set-name>PS-{}</set-name><rpl-prefix-set>prefix-set PS-{}\n", i,
                     i);
    for (int k = 0; k < 8; ++k) {
      s += fmt::format("  10.{}.{}.0/24 le 32,\n", (i >> 8) & 0xff, (i + k) & 0xff);
    }
    s += "  192.168.0.0/16 ge 24\nend-set\n</rpl-prefix-set></prefix-set>";
    s += fmt::format(
        "<community-set><set-name>CS-{}</set-name><rpl-community-set>community-set CS-{}\n"
        "  65000:{},\n  ios-regex '_65000:{}_'\nend-set\n</rpl-community-set></community-set>",
        i, i, i & 0xffff, i);
    policies += fmt::format(
        "<route-policy><route-policy-name>RP-{}</route-policy-name><rpl-route-policy>"
        "route-policy RP-{}\n  if destination in PS-{} and med &lt; 100 then\n    set "
        "local-preference 200\n    pass\n  endif\nend-policy\n</rpl-route-policy></route-policy>",
        i, i, i);
  }
  return s + "</prefix-sets></sets>" + policies + "</route-policies></routing-policy></data>";
}

std::string staticReply() {
  std::string s =
      "<data><router-static xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ip-static-cfg\">"
      "<default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes>";
  for (int i = 0; s.size() < kBytes; ++i) {
    s += fmt::format(
        "<vrf-prefix><prefix>10.{}.{}.0</prefix><prefix-length>24</prefix-length><vrf-route>"
        "<vrf-next-hop-table><vrf-next-hop-next-hop-address><next-hop-address>192.168.{}.1"
        "</next-hop-address></vrf-next-hop-next-hop-address></vrf-next-hop-table></vrf-route>"
        "</vrf-prefix>\n",
        (i >> 8) & 0xff, i & 0xff, i & 0xff);
  }
  return s +
         "</vrf-prefixes></vrf-unicast></vrfipv4></address-family></default-vrf>"
         "</router-static></data>";
}

void BM_InterfaceInventory(benchmark::State& state) {
  static const std::string reply = interfaceReply();
  for (auto _ : state) benchmark::DoNotOptimize(parseXRInterfaceInventory(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// The reply's own reading: the RPL text rebuilt out of the policy-repository reply.
void BM_RoutingPolicyToCLI(benchmark::State& state) {
  static const std::string reply = routingPolicyReply();
  for (auto _ : state) benchmark::DoNotOptimize(xrRoutingPolicyToCLI(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// The whole routing-policy step of a collection: rebuilt, then all eight readers.
void BM_RoutingPolicy(benchmark::State& state) {
  static const std::string reply = routingPolicyReply();
  for (auto _ : state) {
    const std::string rpl = xrRoutingPolicyToCLI(reply);
    benchmark::DoNotOptimize(ParseIosXrPolicyNames(rpl));
    benchmark::DoNotOptimize(ParseIosXrPrefixListNames(rpl));
    benchmark::DoNotOptimize(ParseIosXrCommunityNames(rpl));
    benchmark::DoNotOptimize(ParseIosXrLargeCommunityNames(rpl));
    benchmark::DoNotOptimize(ParseIosXrAsPathNames(rpl));
    benchmark::DoNotOptimize(ParseIosXrPrefixEntries(rpl));
    benchmark::DoNotOptimize(ParseIosXrCommunityMembers(rpl));
    benchmark::DoNotOptimize(ParseIosXrAsPathMembers(rpl));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_StaticRoutes(benchmark::State& state) {
  static const std::string reply = staticReply();
  for (auto _ : state) benchmark::DoNotOptimize(ParseIosXrStaticRoutesXML(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_InterfaceInventory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoutingPolicyToCLI)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoutingPolicy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StaticRoutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
