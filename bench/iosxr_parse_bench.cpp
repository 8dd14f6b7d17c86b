// Reading of synthetic 100 MB IOS XR replies on one core: the interface configuration
// (inventory), the routing policy (the RPL text rebuilt out of the reply; then that plus every
// name, member and entry reader over it, as state collection runs them) and the static routes
// (token walk). Reports bytes per second of reply text.
//
// The peak memory of the token walk is measured in a fresh process (this program run again
// with --peak-rss): the reply is built to its exact size, then walked; the counters give the
// reply's size and the process's peak resident set, for the one-pass walk, the static-route
// reader on it, and the tree walk it replaced.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/iosxr/xml_walk_reference.h"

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
  constexpr std::string_view kTail =
      "</vrf-prefixes></vrf-unicast></vrfipv4></address-family></default-vrf>"
      "</router-static></data>";
  std::string s;
  s.reserve(kBytes + 512 + kTail.size());  // no second buffer while it grows
  s = "<data><router-static xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ip-static-cfg\">"
      "<default-vrf><address-family><vrfipv4><vrf-unicast><vrf-prefixes>";
  for (int i = 0; s.size() < kBytes; ++i) {
    fmt::format_to(
        std::back_inserter(s),
        "<vrf-prefix><prefix>10.{}.{}.0</prefix><prefix-length>24</prefix-length><vrf-route>"
        "<vrf-next-hop-table><vrf-next-hop-next-hop-address><next-hop-address>192.168.{}.1"
        "</next-hop-address></vrf-next-hop-next-hop-address></vrf-next-hop-table></vrf-route>"
        "</vrf-prefix>\n",
        (i >> 8) & 0xff, i & 0xff, i & 0xff);
  }
  s += kTail;
  return s;
}

// The walk with a consumer that only counts, so the walk's own memory is what is measured.
size_t countEvents(std::string_view reply, bool tree) {
  size_t n = 0;
  const XMLWalk walk{.Start = [&](std::string_view) { ++n; },
                     .Text = [&](std::string_view) { ++n; },
                     .End = [&](std::string_view) { ++n; }};
  if (tree) {
    reference::xrTokenWalk(reply, walk);
  } else {
    xrTokenWalk(reply, walk);
  }
  return n;
}

int64_t peakRSSBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_maxrss) * 1024;
}

// Child side of --peak-rss <what>: "reply-bytes peak-bytes" on standard output.
int peakRSSChild(std::string_view what) {
  const std::string reply = staticReply();
  size_t n = 0;
  if (what == "walk") {
    n = countEvents(reply, false);
  } else if (what == "tree") {
    n = countEvents(reply, true);
  } else {
    n = ParseIosXrStaticRoutesXML(reply)->size();
  }
  std::printf("%zu %lld %zu\n", reply.size(), static_cast<long long>(peakRSSBytes()), n);
  return 0;
}

// Runs this program again as a child that measures one reading of the static-routes reply.
void peakRSS(benchmark::State& state, const char* what) {
  double reply = 0, peak = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execl("/proc/self/exe", "iosxr_parse_bench", "--peak-rss", what, nullptr);
      _exit(127);
    }
    close(fds[1]);
    char buf[128] = {};
    const ssize_t got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unsigned long long r = 0, p = 0;
    if (got <= 0 || std::sscanf(buf, "%llu %llu", &r, &p) != 2) {
      state.SkipWithError("child gave no figures");
      return;
    }
    reply = static_cast<double>(r);
    peak = static_cast<double>(p);
  }
  state.counters["reply_MB"] = reply / 1e6;
  state.counters["peak_RSS_MB"] = peak / 1e6;
  state.counters["peak_per_reply"] = peak / reply;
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

// The walk alone (a counting consumer), one pass against the tree walk.
void BM_TokenWalk(benchmark::State& state) {
  static const std::string reply = staticReply();
  for (auto _ : state) benchmark::DoNotOptimize(countEvents(reply, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_TreeWalkReplaced(benchmark::State& state) {
  static const std::string reply = staticReply();
  for (auto _ : state) benchmark::DoNotOptimize(countEvents(reply, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_PeakRSS_TokenWalk(benchmark::State& state) { peakRSS(state, "walk"); }
void BM_PeakRSS_StaticRoutes(benchmark::State& state) { peakRSS(state, "static"); }
void BM_PeakRSS_TreeWalkReplaced(benchmark::State& state) { peakRSS(state, "tree"); }

// The memory figures first, while this process holds no reply of its own.
BENCHMARK(BM_PeakRSS_TokenWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakRSS_StaticRoutes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakRSS_TreeWalkReplaced)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InterfaceInventory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoutingPolicyToCLI)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoutingPolicy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StaticRoutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeWalkReplaced)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return peakRSSChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
