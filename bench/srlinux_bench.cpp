// SR Linux reply handling at size: prefix removal and the discovery mapping of a ~50 MB
// configuration, and the neighbour mapper (alone, and with the other readers collection runs
// on the same reply) over a ~20 MB BGP reply. Run one benchmark per process
// (--benchmark_filter) to read its peak RSS: peak_over_reply is the peak resident size of the
// process during the timed loop (the reply itself included) over the reply's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"

namespace {

using namespace nimbrook::srlinux;

// A synthetic configuration with module prefixes: interfaces, BGP neighbours, routing policy.
std::string bigConfig(size_t target) {
  std::string s = R"({"srl_nokia-interfaces:interface":[)";
  size_t i = 0;
  while (s.size() < target / 3) {
    s += fmt::format(
        R"({}{{"name":"ethernet-1/{}","admin-state":"enable","mtu":9232,"description":"link {}",)"
        R"("subinterface":[{{"index":0,"srl_nokia-if-ip:ipv4":{{"address":[{{"ip-prefix":"10.{}.{}.0/31"}}]}}}}]}})",
        i ? "," : "", i, i, (i >> 8) & 255, i & 255);
    ++i;
  }
  s +=
      R"(],"srl_nokia-network-instance:network-instance":[{"name":"default","protocols":{"srl_nokia-bgp:bgp":{"autonomous-system":65000,"neighbor":[)";
  i = 0;
  while (s.size() < 2 * target / 3) {
    s += fmt::format(
        R"({}{{"peer-address":"10.{}.{}.{}","peer-as":{},"peer-group":"G{}","import-policy":["IN"],)"
        R"("afi-safi":[{{"afi-safi-name":"srl_nokia-common:ipv4-unicast","ipv4-unicast":{{"prefix-limit":{{"max-received-routes":1000}}}}}}]}})",
        i ? "," : "", (i >> 16) & 255, (i >> 8) & 255, i & 255, 65001 + i % 1000, i % 50);
    ++i;
  }
  s += R"(]}}}],"srl_nokia-routing-policy:routing-policy":{"prefix-set":[)";
  i = 0;
  while (s.size() < target) {
    s += fmt::format(
        R"({}{{"name":"PS{}","prefix":[{{"ip-prefix":"10.{}.0.0/16","mask-length-range":"16..24"}}]}})",
        i ? "," : "", i, i & 255);
    ++i;
  }
  s += "]}}";
  return s;
}

std::string bigBGP(size_t target) {
  std::string s = R"({"srl_nokia-bgp:autonomous-system":65000,"neighbor":[)";
  for (size_t i = 0; s.size() < target; ++i) {
    s += fmt::format(
        R"({}{{"peer-address":"10.{}.{}.{}","peer-as":{},"session-state":"established",)"
        R"("last-established":"2025-12-01T00:00:00.000Z","afi-safi":[{{"afi-safi-name":"ipv4-unicast",)"
        R"("received-routes":"{}","sent-routes":"{}"}},{{"afi-safi-name":"ipv6-unicast","received-routes":"3","sent-routes":"4"}}]}})",
        i ? "," : "", (i >> 16) & 255, (i >> 8) & 255, i & 255, 65001 + i % 1000, i % 997, i % 13);
  }
  return s + "]}";
}

// The peak resident size is measured from just before the timed loop: writing 5 to
// clear_refs resets the kernel's high-water mark, so building the input does not count.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
void peakRSS(benchmark::State& st, size_t replyBytes) {
  std::ifstream in("/proc/self/status");
  double kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) kb = std::atof(line.c_str() + 6);
  }
  st.counters["peak_rss_MB"] = kb / 1024.0;
  st.counters["peak_over_reply"] = kb * 1024.0 / double(replyBytes);
}

void BM_StripModulePrefixes50MB(benchmark::State& st) {
  std::string cfg = bigConfig(50u << 20);
  resetPeak();
  for (auto _ : st) benchmark::DoNotOptimize(stripModulePrefixes(cfg));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(cfg.size()));
  st.counters["reply_MB"] = double(cfg.size()) / (1 << 20);
  peakRSS(st, cfg.size());
}
BENCHMARK(BM_StripModulePrefixes50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PullConfigMapping50MB(benchmark::State& st) {
  std::string cfg = bigConfig(50u << 20);
  cfg.reserve(cfg.size() + kReplyPadding);  // as the gNMI client hands replies over
  // As PullConfig does: the readers take the reply with its module prefixes.
  resetPeak();
  for (auto _ : st) benchmark::DoNotOptimize(mapSRLConfig(cfg));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(cfg.size()));
  st.counters["reply_MB"] = double(cfg.size()) / (1 << 20);
  peakRSS(st, cfg.size());
}
BENCHMARK(BM_PullConfigMapping50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MapSRLNeighbors20MB(benchmark::State& st) {
  std::string bgp = bigBGP(20u << 20);
  bgp.reserve(bgp.size() + kReplyPadding);
  nimbrook::base::WallTime now{std::chrono::seconds(1767225600)};
  resetPeak();
  for (auto _ : st) benchmark::DoNotOptimize(mapSRLNeighbors(bgp, now));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bgp.size()));
  st.counters["reply_MB"] = double(bgp.size()) / (1 << 20);
  peakRSS(st, bgp.size());
}
BENCHMARK(BM_MapSRLNeighbors20MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Everything collection reads from one BGP reply, as it reads it: neighbour states, groups,
// configured neighbours and the policy bindings, one after the other.
void BM_CollectBGPReaders20MB(benchmark::State& st) {
  std::string bgp = bigBGP(20u << 20);
  bgp.reserve(bgp.size() + kReplyPadding);
  nimbrook::base::WallTime now{std::chrono::seconds(1767225600)};
  resetPeak();
  for (auto _ : st) {
    benchmark::DoNotOptimize(mapSRLNeighbors(bgp, now));
    benchmark::DoNotOptimize(mapSRLBgpGroups(bgp));
    benchmark::DoNotOptimize(mapSRLNeighborsConfigured(bgp));
    benchmark::DoNotOptimize(internal::policyBindingsOf(bgp));
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bgp.size()));
  st.counters["reply_MB"] = double(bgp.size()) / (1 << 20);
  peakRSS(st, bgp.size());
}
BENCHMARK(BM_CollectBGPReaders20MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
