// Reading and rendering of a synthetic 50 MB IOS XR artifact on one core: tens of thousands of
// RPL objects, interface stanzas, static routes and BGP neighbours. Reports bytes per second of
// artifact text; the whole render first, then each reader with its renderer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/interface_config.h"
#include "internal/drivers/iosxr/static_config.h"

namespace {

using namespace nimbrook::iosxr;

// Each kind of object collects in its own string, and the four are joined only at the end, so the
// artifact holds one contiguous run of RPL, then interfaces, then static routes, then BGP; the
// loop stops once their combined size reaches bytes.
std::string makeArtifact(size_t bytes) {
  std::string rpl, ifaces, statics, bgp;
  statics = "router static\n address-family ipv4 unicast\n";
  bgp =
      "router bgp 65000\n bgp router-id 10.0.0.1\n address-family ipv4 unicast\n"
      "  network 10.0.0.0/16\n !\n";
  for (int i = 0; rpl.size() + ifaces.size() + statics.size() + bgp.size() < bytes; ++i) {
    // a and b are the two low bytes of i: i = 300 gives a = 1 and b = 44, so addresses like
    // 10.1.44.1. They repeat after 65,536 objects, while names keep i and stay unique.
    const int a = (i >> 8) & 0xff, b = i & 0xff;
    rpl += fmt::format("prefix-set PS-{}\n", i);
    // Each prefix set has 16 entries whose third octet wraps: b = 250 gives 250 through 255, then
    // 0 through 9.
    for (int k = 0; k < 16; ++k) rpl += fmt::format("  10.{}.{}.0/24 le 32,\n", a, (b + k) & 0xff);
    rpl += "  192.168.0.0/16 ge 24\nend-set\n!\n";
    rpl += fmt::format("community-set CS-{}\n  65000:{},\n  65000:{}\nend-set\n!\n", i, i, i + 1);
    // Only every fourth i defines an as-path set and a large-community set.
    if (i % 4 == 0) {
      rpl += fmt::format("as-path-set AP-{}\n  ios-regex '^{}_',\n  ios-regex '_{}$'\nend-set\n!\n",
                         i, 64512 + (i & 1023), 65000 + (i & 255));
      rpl += fmt::format("large-community-set LC-{}\n  65000:{}:1\nend-set\n!\n", i, i);
    }
    // AP-{i & ~3} rounds i down to a multiple of four, so each policy names an as-path set that
    // exists: RP-IN-6 refers to AP-4.
    rpl += fmt::format(
        "route-policy RP-IN-{}\n  if destination in PS-{} then\n    set local-preference 200\n"
        "    set community CS-{} additive\n    pass\n  elseif as-path in AP-{} then\n    drop\n"
        "  endif\nend-policy\n!\n",
        i, i, i, i & ~3);
    // Subinterface and dot1q numbers stay within 1 to 4000; the '&' in the description is a
    // character that XML output has to escape.
    ifaces += fmt::format(
        "interface GigabitEthernet0/0/{}/{}.{}\n description customer {} & co\n vrf CUST-{}\n"
        " encapsulation dot1q {}\n ipv4 address 10.{}.{}.1 255.255.255.252\n"
        " ipv6 address 2001:db8:{:x}::1/64\n!\n",
        a, b, (i % 4000) + 1, i, i % 50, (i % 4000) + 1, a, b, i);
    statics += fmt::format("  10.{}.{}.0/24 GigabitEthernet0/0/{}/{} 10.255.{}.{} tag {}\n", a, b,
                           a, b, a, b, i);
    bgp += fmt::format(
        " neighbor 10.{}.{}.2\n  remote-as {}\n  description peer {}\n"
        "  address-family ipv4 unicast\n   route-policy RP-IN-{} in\n   route-policy PASS out\n"
        "   maximum-prefix 1000 90 discard-extra-paths\n  !\n !\n",
        a, b, 64512 + i, i, i);
  }
  // These lines close the address family and the router static stanza that the loop left open.
  statics += " !\n!\n";
  bgp += "!\n";
  return rpl + ifaces + statics + bgp;
}

// The artifact is built on the first call and then reused by every benchmark in the file.
const std::string& artifact() {
  static const std::string text = makeArtifact(size_t{50} << 20);
  return text;
}

// Every benchmark here reports against the whole artifact's size, so a section-only rate counts
// the bytes of all sections, not just its own.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(artifact().size()));
}

void BM_RenderXRArtifact50MB(benchmark::State& state) {
  const std::string& text = artifact();
  for (auto _ : state) {
    // The counters are rewritten on every pass, so the figures shown come from the last render.
    RenderedArtifact r = renderXRArtifact(text);
    benchmark::DoNotOptimize(r);
    state.counters["neighbors"] = static_cast<double>(r.Neighbors);
    state.counters["route_policies"] = static_cast<double>(r.RoutePolicies);
    state.counters["interfaces"] = static_cast<double>(r.InterfacesSent);
  }
  report(state);
}
BENCHMARK(BM_RenderXRArtifact50MB)->Unit(benchmark::kMillisecond);

void BM_RoutingPolicyOnly(benchmark::State& state) {
  for (auto _ : state) {
    // One parse yields all five RPL collections, and the routing-policy body is built from them;
    // both steps fall inside the timing.
    const RPLObjects o = parseXRConfig(artifact());
    std::string body = buildRoutingPolicyXML(o.PrefixSets, o.CommunitySets, o.LargeCommunitySets,
                                             o.ASPathSets, o.RoutePolicies);
    benchmark::DoNotOptimize(body);
  }
  report(state);
}
BENCHMARK(BM_RoutingPolicyOnly)->Unit(benchmark::kMillisecond);

void BM_StaticOnly(benchmark::State& state) {
  for (auto _ : state) {
    // Only the static section is read here, but its reader is still handed the whole artifact on
    // every pass.
    std::string body = buildXRStaticXML(parseXRStaticSection(artifact()));
    benchmark::DoNotOptimize(body);
  }
  report(state);
}
BENCHMARK(BM_StaticOnly)->Unit(benchmark::kMillisecond);

void BM_InterfacesOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = buildXRInterfaceXML(parseXRInterfaceStanzas(artifact()));
    benchmark::DoNotOptimize(body);
  }
  report(state);
}
BENCHMARK(BM_InterfacesOnly)->Unit(benchmark::kMillisecond);

void BM_BGPOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = buildXRBGPXML(parseXRBGPSection(artifact()));
    benchmark::DoNotOptimize(body);
  }
  report(state);
}
BENCHMARK(BM_BGPOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
