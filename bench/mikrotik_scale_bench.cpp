// The MikroTik driver against a large router, memory first. The RouterOS fake runs as its own
// process (nb_ros_fake) with a 200,000-entry firewall address list and 20,000 dynamic PPPoE
// interfaces with an address each, generated as it writes; the driver runs in this process as
// it does in the agent. Two benchmarks, in this order:
//   BM_CollectState: Connect, CollectState, Disconnect, and the body of the state event the
//     collector posts; fails unless every interface is reported.
//   BM_Deploy: Connect, ApplyConfig of a two-line artifact, Commit, Disconnect; a refused
//     deploy is reported (deployed=0 and its error as the label), not an abort.
// Each reports peak_rss_MiB, this process's peak resident size so far (getrusage ru_maxrss):
// after BM_CollectState that of the collection (peak_before_payload_MiB: before the first state
// event's body was written), after BM_Deploy the peak of both. Run it in a
// release build: mikrotik_scale_bench [--entries N] [--interfaces N] [benchmark flags].
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/memory.h"
#include "internal/collector/collector.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/schemas/envelope/envelope.h"
#include "testing/testutil/subprocess.h"

namespace {

using namespace nimbrook;
using Json = nlohmann::json;

size_t gEntries = 200000;
size_t gInterfaces = 20000;
int gPort = 0;

double peakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// What the fake serves: the large tables generated, a few rows of everything else the
// collection and the deploy read.
Json seed() {
  Json pppoe = {{"name", "<pppoe-user{n}>"}, {"type", "pppoe-in"},
                {"dynamic", "true"},         {"running", "true"},
                {"disabled", "false"},       {"actual-mtu", "1480"},
                {"link-downs", "0"},         {"last-link-up-time", "2026-01-01 00:00:00"}};
  for (const char* k :
       {"rx-byte", "tx-byte", "rx-packet", "tx-packet", "rx-drop", "tx-drop", "tx-queue-drop",
        "rx-error", "tx-error", "fp-rx-byte", "fp-tx-byte", "fp-rx-packet", "fp-tx-packet"}) {
    pppoe[k] = "{n}{n}";
  }
  return {
      {"/ip/firewall/address-list",
       {{"count", gEntries},
        {"row", {{"list", "blocklist"}, {"address", "{ipv4}"}, {"comment", "feed {n}"}}},
        {"rows",
         Json::array(
             {{{"list", "nbrk-edge"}, {"address", "192.0.2.1"}, {"comment", "nimbrook"}}})}}},
      {"/interface",
       {{"count", gInterfaces},
        {"row", pppoe},
        {"rows", Json::array({{{"name", "ether1"}, {"type", "ether"}, {"mtu", "1500"}}})}}},
      {"/ip/address",
       {{"count", gInterfaces},
        {"row",
         {{"address", "{ipv4}/32"}, {"network", "{ipv4}"}, {"interface", "<pppoe-user{n}>"}}}}},
      {"/system/resource", Json::array({{{"version", "7.14.2"}, {"board-name", "CCR2216"}}})},
      {"/system/clock", Json::array({{{"date", "2026-01-01"}, {"time", "00:00:00"}}})},
      {"/routing/bgp/connection",
       Json::array(
           {{{"name", "upstream"}, {"remote.address", "127.0.0.2"}, {"remote.as", "65001"}}})},
      {"/routing/filter/rule",
       Json::array({{{"chain", "nbrk-in"}, {"rule", "accept"}, {"comment", "nimbrook"}}})},
  };
}

drivers::Target target() { return {.Host = "127.0.0.1", .Port = gPort}; }
drivers::AuthProfile auth() { return {.Username = "admin", .Password = "secret"}; }

void BM_CollectState(benchmark::State& state) {
  size_t interfaces = 0, payload = 0;
  double collected = 0;
  for (auto _ : state) {
    mikrotik::Driver d;
    const auto ctx = base::Context::Background();
    if (auto s = d.Connect(ctx, target(), auth()); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    auto st = d.CollectState(ctx, {});
    (void)d.Disconnect(ctx);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    interfaces = st->Interfaces ? st->Interfaces->size() : 0;
    if (st->DomainErrors || interfaces != gInterfaces + 1) {
      const std::string why =
          st->DomainErrors ? Json(*st->DomainErrors).dump() : "interfaces missing";
      state.SkipWithError(why.c_str());
      return;
    }
    if (collected == 0) collected = peakMiB();
    collector::CollectedRouterState out{"r1", "2026-01-01T00:00:00Z", std::move(*st), "",
                                        "mikrotik"};
    // The body the collector posts, written as it writes it.
    auto body = client::EventBody(
        "agent-1", [&](envelope::Writer& w) { return collector::writeStatePayload(w, out); },
        base::SystemClock().Now(), envelope::kTypeAgentState);
    if (!body) {
      state.SkipWithError(body.error().message().c_str());
      return;
    }
    payload = body->size();
  }
  state.counters["interfaces"] = double(interfaces);
  state.counters["payload_MB"] = double(payload) / 1e6;
  state.counters["peak_before_payload_MiB"] = collected;
  state.counters["peak_rss_MiB"] = peakMiB();
}
BENCHMARK(BM_CollectState)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Deploy(benchmark::State& state) {
  client::Artifact a;
  a.Platform = "mikrotik";
  a.ConfigText =
      "/routing filter rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { accept }\"\n"
      "/ip firewall address-list add list=nbrk-edge address=192.0.2.1\n";
  bool deployed = false;
  std::string why;
  for (auto _ : state) {
    mikrotik::Driver d;
    const auto ctx = base::Context::Background();
    if (auto s = d.Connect(ctx, target(), auth()); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    auto res = d.ApplyConfig(ctx, a, {.CommitConfirmTimeoutSecs = 90, .RollbackOnFailure = true});
    if (res) {
      auto c = d.Commit(ctx);
      deployed = bool(c);
      if (!c) why = "commit: " + c.error().message();
    } else {
      deployed = false;
      why = "apply: " + res.error().message();
    }
    (void)d.Disconnect(ctx);
  }
  state.counters["deployed"] = deployed ? 1 : 0;
  state.counters["peak_rss_MiB"] = peakMiB();
  if (!deployed) state.SetLabel(why.substr(0, 200));
}
BENCHMARK(BM_Deploy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  base::ReturnLargeBlocksToSystem();  // as the agent's main does, so the peak is the agent's
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--entries") == 0) {
      gEntries = std::stoul(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--interfaces") == 0) {
      gInterfaces = std::stoul(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());

  char dir[] = "/tmp/nb-mikrotik-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string seedFile = std::string(dir) + "/seed.json";
  std::ofstream(seedFile) << seed().dump();
  int rc = 0;
  {
    testutil::Subprocess fake({"--seed", seedFile}, NB_ROS_FAKE_BIN);
    if (!fake.readUntil("\n", std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      std::fprintf(stderr, "the RouterOS fake did not start: %s\n", fake.err().c_str());
      rc = 1;
    } else {
      gPort = std::atoi(fake.out().c_str() + fake.out().find(' ') + 1);
      std::printf(
          "RouterOS fake pid %d port %d: %zu address-list entries, %zu interfaces; "
          "peak RSS before the runs %.1f MiB\n",
          int(fake.pid()), gPort, gEntries, gInterfaces, peakMiB());
      std::fflush(stdout);
      benchmark::RunSpecifiedBenchmarks();
      ::kill(fake.pid(), SIGTERM);
      (void)fake.finish(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return rc;
}
