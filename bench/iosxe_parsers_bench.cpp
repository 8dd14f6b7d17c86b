// Each IOS XE running-configuration parser over a synthetic 50 MB configuration, one core, and
// the advertised-routes reader over a 200 000-route reply (about 18 MB). Reports bytes per
// second of text.
//
// --write-routes FILE writes that reply to FILE; --parse-routes IN OUT reads a reply from a file
// cold and then again, timing each, and writes the prefixes (to set other readers against the
// same bytes and the same answer).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// "show ip bgp neighbors <peer> advertised-routes" of a full table's worth of routes, some
// printed twice (best and multipath), IPv4 and IPv6, as the router lays them out.
const std::string& advertisedRoutes() {
  static const std::string text = [] {
    std::string s =
        "BGP table version is 4514512, local router ID is 10.0.0.1\n"
        "Status codes: s suppressed, d damped, h history, * valid, > best, i - internal,\n"
        "              r RIB-failure, S Stale, m multipath, b backup-path, f RT-Filter,\n"
        "              x best-external, a additional-path, c RIB-compressed,\n"
        "Origin codes: i - IGP, e - EGP, ? - incomplete\n"
        "RPKI validation codes: V valid, I invalid, N Not found\n\n"
        "     Network          Next Hop            Metric LocPrf Weight Path\n";
    s.reserve(16u << 20);
    for (int i = 0; i < 200000; ++i) {
      const int a = 1 + i / 65536, b = (i / 256) % 256, c = i % 256;
      if (i % 10 == 9) {
        fmt::format_to(std::back_inserter(s),
                       " *>   2001:db8:{:x}:{:x}::/64\n                       ::\n"
                       "                                           0         32768 i\n",
                       b, c);
      } else {
        fmt::format_to(std::back_inserter(s),
                       " *>   {}.{}.{}.0/24      10.0.0.2                 0             0 65001 "
                       "{} {} i\n",
                       a, b, c, 64512 + i % 1000, 13335 + i % 7);
      }
      if (i % 50 == 0) {
        fmt::format_to(
            std::back_inserter(s),
            " *m   {}.{}.{}.0/24      10.0.0.3                 0             0 65002 i\n", a, b, c);
      }
    }
    s += "\nTotal number of prefixes 200000\n";
    return s;
  }();
  return text;
}

void BM_ParseIOSXEAdvertisedRoutes(benchmark::State& state) {
  const std::string& text = advertisedRoutes();
  for (auto _ : state) benchmark::DoNotOptimize(x::ParseIOSXEAdvertisedRoutes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["routes"] = static_cast<double>(x::ParseIOSXEAdvertisedRoutes(text).Prefixes.size());
}
BENCHMARK(BM_ParseIOSXEAdvertisedRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --parse-routes IN OUT: the reply in IN read cold, then again, each timed on standard error
// (wall clock and this thread's CPU time, which another program's load disturbs less); the
// prefixes to OUT one a line.
int parseRoutesFile(const char* in, const char* out) {
  std::ifstream f(in, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  std::vector<std::string> prefixes;
  for (const char* run : {"cold", "again"}) {
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = cpu();
    prefixes = x::ParseIOSXEAdvertisedRoutes(text).Prefixes;
    const double c = cpu() - c0;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::fprintf(
        stderr, "C++ one pass, %s: %zu prefixes, %.3f s wall (%.1f MB/s), %.3f s CPU (%.1f MB/s)\n",
        run, prefixes.size(), w, mb / w, c, mb / c);
  }
  std::ofstream o(out, std::ios::binary);
  for (const auto& p : prefixes) o << p << "\n";
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-routes") == 0) {
    std::ofstream(argv[2], std::ios::binary) << advertisedRoutes();
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--parse-routes") == 0) {
    return parseRoutesFile(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
