// The VyOS observed-state readers: the seventeen observed keys over 50 MB of "set" command
// lines in the shape of a large router (policies, prefix lists, neighbours, interfaces).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/drivers/vyos/observed.h"

namespace {

std::string makeSetLines(size_t bytes) {
  std::string t;
  t.reserve(bytes + 4096);
  for (uint32_t i = 0; t.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    const std::string ip = "10." + std::to_string((i >> 16) & 255) + "." +
                           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    t += "set policy prefix-list PL-" + n + " rule 10 prefix '" + ip + "/32'\n";
    t += "set policy prefix-list PL-" + n + " rule 10 le '32'\n";
    t += "set policy route-map RM-" + n + " rule 10 action 'permit'\n";
    t += "set policy route-map RM-" + n + " rule 10 match ip address prefix-list 'PL-" + n + "'\n";
    t += "set policy community-list CL-" + n + " rule 10 regex '65000:" + n + "'\n";
    t += "set protocols bgp neighbor " + ip + " remote-as '65001'\n";
    t += "set protocols bgp neighbor " + ip + " address-family ipv4-unicast route-map import 'RM-" +
         n + "'\n";
    t += "set interfaces ethernet eth" + n + " address '" + ip + "/31'\n";
    t += "set protocols static route " + ip + "/32 next-hop 192.0.2.1\n";
  }
  return t;
}

void BM_ObservedConfig(benchmark::State& state) {
  const std::string text = makeSetLines(50u << 20);
  for (auto _ : state) {
    auto obs = nimbrook::vyos::observedConfigVyOS(text);
    benchmark::DoNotOptimize(obs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ObservedConfig)->Unit(benchmark::kMillisecond)->Iterations(2);

// Each reader alone over the same text, to see where the time goes.
template <class Fn>
void readerBench(benchmark::State& state, Fn fn) {
  static const std::string text = makeSetLines(50u << 20);
  for (auto _ : state) {
    auto r = fn(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
using namespace nimbrook::vyos;
BENCHMARK_CAPTURE(readerBench, firewall, &ParseVyOSFirewall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, communities, &ParseVyOSCommunityNames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, bindings, &ParseVyOSPolicyBindings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, groups, &ParseVyOSBgpGroups)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, neighbors, &ParseVyOSBgpNeighborsConfigured)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, statics, &ParseVyOSStaticRoutes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, mpls, &ParseVyOSMPLS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, igp, &ParseVyOSIGP)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, prefix_entries, &ParseVyOSPrefixEntries)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, community_members, &ParseVyOSCommunityMembers)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, knobs, &ParseVyOSSessionKnobs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, policies, &extractRouteMapNames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, prefix_lists, &extractPrefixListNames)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
