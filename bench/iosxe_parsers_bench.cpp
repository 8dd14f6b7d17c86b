// Each IOS XE running-configuration parser over a synthetic 50 MB configuration, one core.
// Reports bytes per second of configuration text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/drivers/iosxe/parsers.h"

namespace {

namespace x = nimbrook::iosxe;

const std::string& config() {
  static const std::string text = [] {
    std::string s = "Building configuration...\n\nCurrent configuration : 0 bytes\n!\n";
    s.reserve((50u << 20) + 4096);
    for (int i = 0; s.size() < (50u << 20); ++i) {
      const int a = i % 250, b = (i / 250) % 250;
      s += fmt::format(
          "vrf definition V{0}\n rd 65000:{0}\n!\n"
          "interface GigabitEthernet1/0/{0}\n description link {0}\n"
          " ip address 10.{1}.{2}.1 255.255.255.0\n ip access-group ACL-{0} in\n"
          " ip ospf 1 area 0\n mpls ip\n!\n"
          "ip access-list extended ACL-{0}\n permit ip any any\n!\n"
          "router bgp 65000\n neighbor G{0} peer-group\n neighbor 10.{1}.{2}.2 remote-as 65{2}\n"
          " neighbor 10.{1}.{2}.2 peer-group G{0}\n address-family ipv4\n"
          "  neighbor 10.{1}.{2}.2 route-map RM-{0} in\n  neighbor 10.{1}.{2}.2 default-originate\n"
          " exit-address-family\n!\n"
          "ip community-list standard CL-{0} permit 65000:{2}\n"
          "ip as-path access-list {0} permit ^65{2}_\n"
          "ip prefix-list PL-{0} seq 5 permit 10.{1}.{2}.0/24 le 32\n"
          "ip route 10.{1}.{2}.0 255.255.255.0 192.0.2.{2}\n"
          "route-map RM-{0} permit 10\n match ip address prefix-list PL-{0}\n!\n",
          i, a, b);
    }
    return s;
  }();
  return text;
}

template <class F>
void run(benchmark::State& state, F f) {
  const std::string& text = config();
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

#define NB_PARSER_BENCH(fn)                                    \
  void BM_##fn(benchmark::State& state) {                      \
    run(state, [](const std::string& t) { return x::fn(t); }); \
  }                                                            \
  BENCHMARK(BM_##fn)->Unit(benchmark::kMillisecond)->UseRealTime();

NB_PARSER_BENCH(ParseIosXePolicyNames)
NB_PARSER_BENCH(ParseIosXePrefixListNames)
NB_PARSER_BENCH(ParseIosXeFirewall)
NB_PARSER_BENCH(ParseIosXeCommunityNames)
NB_PARSER_BENCH(ParseIosXeAsPathNames)
NB_PARSER_BENCH(ParseIosXePolicyBindings)
NB_PARSER_BENCH(ParseIosXeBgpGroups)
NB_PARSER_BENCH(ParseIosXeBgpNeighborsConfigured)
NB_PARSER_BENCH(ParseIosXeVRFs)
NB_PARSER_BENCH(ParseIosXeStaticRoutes)
NB_PARSER_BENCH(ParseIosXeMPLS)
NB_PARSER_BENCH(ParseIosXeIGP)
NB_PARSER_BENCH(ParseIosXePrefixEntries)
NB_PARSER_BENCH(ParseIosXeCommunityMembers)
NB_PARSER_BENCH(ParseIosXeAsPathMembers)
NB_PARSER_BENCH(ParseIosXeSessionKnobs)

}  // namespace

BENCHMARK_MAIN();
