// EOS readers at scale: every running-configuration reader over a 64 MB synthetic
// configuration, and the route-entries reader over a 500 MB synthetic reply of one million
// prefixes, with the process's peak resident memory against the reply's size.
//
// Run: build/release/bench/eos_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/drivers/eos/parsers.h"

namespace {

using namespace nimbrook;

// A configuration of repeated realistic blocks, about size bytes.
const std::string& runningConfig() {
  static const std::string text = [] {
    const size_t size = 64u << 20;
    std::string s;
    s.reserve(size + 4096);
    for (int i = 0; s.size() < size; ++i) {
      int a = i % 250, b = (i / 250) % 250;
      fmt::format_to(std::back_inserter(s),
                     "interface Ethernet{0}\n"
                     "   description uplink to peer {0}\n"
                     "   mtu 9214\n"
                     "   ip address 10.{1}.{2}.1/31\n"
                     "   ip access-group ACL-{0} in\n"
                     "   ip ospf area 0.0.0.0\n"
                     "   isis enable CORE\n"
                     "   mpls ip\n"
                     "!\n"
                     "ip access-list ACL-{0}\n"
                     "   10 permit ip any any\n"
                     "!\n"
                     "ip prefix-list PL-{0}\n"
                     "   seq 10 permit 10.{1}.{2}.0/24 le 32\n"
                     "   seq 20 deny 10.{1}.0.0/16 ge 24\n"
                     "!\n"
                     "ip community-list CL-{0} permit 65000:{0}\n"
                     "ip large-community-list LC-{0} permit 65000:1:{0}\n"
                     "ip as-path access-list AS-{0} permit ^65{1}_ any\n"
                     "ip route vrf V{1} 10.{1}.{2}.0/24 10.0.{2}.1\n"
                     "vrf instance V{1}\n"
                     "route-map RM-{0} permit 10\n"
                     "   match ip address prefix-list PL-{0}\n"
                     "   set community 65000:{0} additive\n"
                     "!\n"
                     "router bgp 65000\n"
                     "   neighbor GROUP-{1} peer group\n"
                     "   neighbor 10.{1}.{2}.2 peer group GROUP-{1}\n"
                     "   neighbor 10.{1}.{2}.2 remote-as 65{1}\n"
                     "   neighbor 10.{1}.{2}.2 route-map RM-{0} in\n"
                     "   address-family ipv4\n"
                     "      neighbor 10.{1}.{2}.2 default-originate\n"
                     "!\n",
                     i, a, b);
    }
    return s;
  }();
  return text;
}

template <class Fn>
void runReader(benchmark::State& state, Fn fn) {
  const std::string& text = runningConfig();
  for (auto _ : state) benchmark::DoNotOptimize(fn(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

#define EOS_READER(name) \
  BENCHMARK_CAPTURE(runReader, name, [](std::string_view t) { return eos::name(t); })

EOS_READER(ParseEosPolicyNames);
EOS_READER(ParseEosPrefixListNames);
EOS_READER(ParseEosCommunityNames);
EOS_READER(ParseEosLargeCommunityNames);
EOS_READER(ParseEosAsPathNames);
EOS_READER(ParseEosBgpNeighborsConfigured);
EOS_READER(ParseEosVRFs);
EOS_READER(ParseEosCommunityMembers);
EOS_READER(ParseEosAsPathMembers);
EOS_READER(ParseEosBgpGroups);
EOS_READER(ParseEosPolicyBindings);
EOS_READER(ParseEosSessionKnobs);
EOS_READER(ParseEosPrefixEntries);
EOS_READER(ParseEosStaticRoutes);
EOS_READER(ParseEosIGP);
EOS_READER(ParseEosMPLS);
EOS_READER(ParseEosFirewall);

// Resident-memory figures of this process from /proc/self/status, in bytes.
size_t procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return size_t(std::stoull(line.substr(std::strlen(key)))) * 1024;
  }
  return 0;
}

// A reply as the switch writes it for "show ip bgp neighbors X routes": one million entries
// of about 500 bytes each, built straight into a buffer with the reader's spare capacity.
std::string routeReply(size_t prefixes, size_t target) {
  std::string s;
  s.reserve(target + 4096);
  s += R"({"jsonrpc":"2.0","id":7,"result":[{},{"vrfs":{"default":{"routerId":"10.255.0.1",)"
       R"("vrf":"default","asn":"65000","bgpRouteEntries":{)";
  for (size_t i = 0; i < prefixes; ++i) {
    if (i) s += ',';
    fmt::format_to(
        std::back_inserter(s),
        R"("{}.{}.{}.0/24":{{"address":"{}.{}.{}.0","maskLength":24,)"
        R"("bgpRoutePaths":[{{"nextHop":"10.0.0.1","asPathEntry":{{"asPathType":null,)"
        R"("asPath":"65001 65002 {} i"}},"importedOrigin":"","localPreference":100,)"
        R"("med":0,"weight":0,"reasonNotBestpath":null,"routeType":{{"valid":true,)"
        R"("active":true,"backup":false,"ecmpHead":false,"ecmp":false,"ucmp":false,)"
        R"("ecmpContributor":false,"atomicAggregator":false,"queued":false,)"
        R"("stale":false,"suppressed":false,"luRoute":false}},"peerEntry":{{)"
        R"("peerRouterId":"10.255.0.2","peerAddr":"10.0.0.1"}},"timestamp":1700000000}}],)"
        R"("totalPaths":1}})",
        1 + (i >> 16) % 223, (i >> 8) & 255, i & 255, 1 + (i >> 16) % 223, (i >> 8) & 255, i & 255,
        64512 + i % 1000);
  }
  s += "}}}}],\"error\":null}";
  return s;
}

// Fn is the reader: the driver's own (which walks a reply this large in windows), or the
// whole-reply read kept for comparison.
template <class Fn>
void routeEntries(benchmark::State& state, Fn read) {
  const size_t prefixes = size_t(state.range(0));
  // Peak memory is measured from here: the high-water mark is reset and the reply is the
  // only large allocation before the reader runs.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const size_t base = procStatus("VmRSS:");
  std::string reply = routeReply(prefixes, prefixes * 600);
  size_t count = 0;
  for (auto _ : state) {
    auto got = read(reply);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    count = got->size();
    benchmark::DoNotOptimize(got);
  }
  const size_t peak = procStatus("VmHWM:");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
  state.counters["prefixes"] = double(count);
  state.counters["reply_MB"] = double(reply.size()) / 1e6;
  state.counters["peak_RSS_MB"] = double(peak) / 1e6;
  state.counters["peak_over_reply"] = double(peak - std::min(peak, base)) / double(reply.size());
}
BENCHMARK_CAPTURE(routeEntries, readRouteEntries,
                  [](std::string& r) { return eos::readRouteEntries(r); })
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(routeEntries, readRouteEntriesWhole,
                  [](std::string& r) { return eos::readRouteEntriesWhole(r); })
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
