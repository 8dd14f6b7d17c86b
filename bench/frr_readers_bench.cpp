// The FRR readers on large replies, from memory: the route reader on a 200 MB "routes"
// document (bytes per second, and the process's peak resident size over the reply's size), and
// the sixteen observed keys over a 50 MB running configuration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/vtysh_output.h"

namespace {

// Routes as FRR 8.4 writes them, one path each, until the document reaches bytes.
std::string makeRoutes(size_t bytes) {
  std::string doc;
  doc.reserve(bytes + 4096);
  doc += "{\n \"vrfId\": 0,\n \"vrfName\": \"default\",\n \"routes\": { ";
  for (uint32_t i = 0; doc.size() + 600 < bytes; ++i) {
    const std::string p = std::to_string(10 + (i >> 16) % 200) + "." +
                          std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24";
    if (i > 0) doc += ",";
    doc += "\"" + p +
           "\": [{\"valid\":true,\"bestpath\":true,\"selectionReason\":\"First path received\","
           "\"pathFrom\":\"external\",\"prefix\":\"" +
           p.substr(0, p.find('/')) + "\",\"prefixLen\":24,\"network\":\"" + p +
           "\",\"version\":2,\"metric\":0,\"weight\":0,\"peerId\":\"198.51.100.2\",\"path\":"
           "\"65002 65010 65020\",\"origin\":\"IGP\",\"nexthops\":[{\"ip\":\"198.51.100.2\","
           "\"hostname\":\"r2\",\"afi\":\"ipv4\",\"used\":true}]}]";
  }
  doc += " }  }\n";
  return doc;
}

long peakRSSBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss * 1024L;
}

void BM_RoutesReader200MB(benchmark::State& state) {
  const std::string doc = makeRoutes(200u << 20);
  const long before = peakRSSBytes();
  size_t n = 0;
  for (auto _ : state) {
    auto routes = nimbrook::frr::ParseFRRRoutesJSON(doc);
    n = routes ? routes->size() : 0;
    benchmark::DoNotOptimize(routes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["routes"] = static_cast<double>(n);
  state.counters["peak_rss_over_reply"] = static_cast<double>(peakRSSBytes()) / doc.size();
  state.counters["rss_before_over_reply"] = static_cast<double>(before) / doc.size();
}
BENCHMARK(BM_RoutesReader200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// A large router's configuration: long prefix lists (most of the bytes), static routes,
// community and AS-path lists, route maps, interfaces, and BGP neighbours with their policies.
std::string makeRunningConfig(size_t bytes) {
  std::string cfg = "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n";
  cfg.reserve(bytes + 4096);
  std::string bgp = "router bgp 65001\n";
  for (uint32_t list = 0; cfg.size() + bgp.size() < bytes; ++list) {
    const std::string n = std::to_string(list);
    for (uint32_t e = 0; e < 500; ++e) {
      cfg += "ip prefix-list PL-CUST-" + n + " seq " + std::to_string(5 * (e + 1)) + " permit 10." +
             std::to_string(e % 250) + "." + std::to_string(list % 250) + ".0/24 le 32\n";
    }
    cfg += "!\nip route 172.16." + std::to_string(list % 250) + ".0/24 198.51.100." +
           std::to_string(list % 250) + "\n";
    cfg += "bgp community-list standard CL-" + n + " seq 5 permit 65000:" + n + "\n";
    cfg += "bgp as-path access-list AP-" + n + " seq 5 permit ^65" + n + "_\n!\n";
    cfg += "route-map RM-CUST-" + n + "-IMPORT permit 10\n match ip address prefix-list PL-CUST-" +
           n + "\n set local-preference 200\nexit\n!\n";
    cfg += "interface eth" + n + "\n description customer " + n + "\n ip ospf area 0\nexit\n!\n";
    const std::string peer =
        "10.255." + std::to_string(list / 250) + "." + std::to_string(list % 250);
    bgp += " neighbor " + peer + " remote-as " + std::to_string(64512 + list % 1000) + "\n";
    bgp += " neighbor " + peer + " route-map RM-CUST-" + n + "-IMPORT in\n";
  }
  cfg += bgp + "exit\n!\nend\n";
  return cfg;
}

void BM_ObservedKeys50MB(benchmark::State& state) {
  const std::string cfg = makeRunningConfig(50u << 20);
  for (auto _ : state) {
    auto keys = nimbrook::frr::ObservedConfigFrr(cfg);
    benchmark::DoNotOptimize(keys);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cfg.size()));
}
BENCHMARK(BM_ObservedKeys50MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
