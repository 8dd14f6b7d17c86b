// Collection rounds over many demo routers against the in-process fake core: what a round
// costs the agent at fleet scale. Run by hand; prints one line per round and never asserts.
//
//   collector_round_bench [--routers=N] [--concurrency=C] [--rounds=R] [--interval=S]
//                         [--credentials=every|none|sealed]
//
// --credentials: the credential file holds an entry for every router (default), holds none
// ("routers: []"), or holds one for every router sealed under a key file with no plaintext
// file beside it. Every collection looks its router up in it, as the agent does.
//
// Rounds start every --interval seconds (default 5; it also sets the per-router time-out), as
// the agent's ticker starts them. Per round: the collection's wall time against the ideal (ceil(N /
// C) demo connects), its CPU time, the round's wall and CPU time with the event posts (the fake
// core's share of the CPU included, as it runs in this process), the peak number of threads, and
// the resident set after the round.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/base/logger.h"
#include "internal/base/memory.h"
#include "internal/client/core_client.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/router/registry.h"
#include "testing/fakecore/fake_core.h"
#include "testing/testutil/temp_dir.h"
#include "testing/testutil/threads.h"

namespace {

using namespace nimbrook;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The demo driver's pause in Connect: the whole cost of one demo collection.
constexpr auto kDemoConnect = 100ms;

struct Flags {
  int routers = 1000;
  int concurrency = 4;
  int rounds = 5;
  int interval = 5;
  std::string credentials = "every";
};

bool parseFlag(std::string_view arg, std::string_view name, int& out) {
  std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), out);
  if (ec != std::errc() || p != arg.data() + arg.size() || out <= 0) {
    std::fprintf(stderr, "bad value for --%s\n", std::string(name).c_str());
    std::exit(2);
  }
  return true;
}

bool parseChoice(std::string_view arg, std::string_view name,
                 std::initializer_list<std::string_view> choices, std::string& out) {
  std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  if (std::find(choices.begin(), choices.end(), arg) == choices.end()) {
    std::fprintf(stderr, "bad value for --%s\n", std::string(name).c_str());
    std::exit(2);
  }
  out = std::string(arg);
  return true;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double rssMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Samples the thread count every few milliseconds while a round runs.
class ThreadSampler {
 public:
  ThreadSampler() : t_([this] { loop(); }) {}
  ~ThreadSampler() { Stop(); }
  void Stop() {
    if (!t_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  size_t Peak() const { return peak_.load(); }
  // The sampler's own CPU time, left out of the round's figures.
  double CPU() const { return cpu_.load(); }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      peak_ = std::max(peak_.load(), testutil::ThreadCount());
      cv_.wait_for(lk, 20ms);
    }
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    cpu_ = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<size_t> peak_{0};
  std::atomic<double> cpu_{0};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the agent's main does, so the resident set is the agent's.
  base::ReturnLargeBlocksToSystem();
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!parseFlag(a, "routers", f.routers) && !parseFlag(a, "concurrency", f.concurrency) &&
        !parseFlag(a, "rounds", f.rounds) && !parseFlag(a, "interval", f.interval) &&
        !parseChoice(a, "credentials", {"every", "none", "sealed"}, f.credentials)) {
      std::fprintf(stderr,
                   "usage: %s [--routers=N] [--concurrency=C] [--rounds=R] [--interval=S] "
                   "[--credentials=every|none|sealed]\n",
                   argv[0]);
      return 2;
    }
  }

  testutil::TempDir dir;
  const std::string authFile = dir.path() + "/auth.yaml";
  if (f.credentials == "none") {
    std::ofstream(authFile) << "routers: []\n";
  } else {
    auth::AuthFile set;
    for (int i = 1; i <= f.routers; ++i) {
      set.Routers.push_back({"demo-router-" + std::to_string(i), "admin-" + std::to_string(i),
                             "password-" + std::to_string(i), "", ""});
    }
    if (auto s = auth::Save(authFile, set); !s) {
      std::fprintf(stderr, "credential file: %s\n", s.error().message().c_str());
      return 1;
    }
    if (f.credentials == "sealed") {
      auto sealed = auth::EncryptAuthFile(authFile, auth::EncryptedPath(authFile),
                                          auth::EncryptionKeyPath(authFile));
      if (!sealed) {
        std::fprintf(stderr, "sealing: %s\n", sealed.error().message().c_str());
        return 1;
      }
      std::filesystem::remove(authFile);
    }
  }

  // The fake core keeps no records: its memory would otherwise hide the collector's.
  auto started = fakecore::FakeCore::Start({.record = false});
  if (!started) {
    std::fprintf(stderr, "fake core: %s\n", started.error().message().c_str());
    return 1;
  }
  auto core = std::move(*started);
  auto client = client::CoreClient::NewWithoutClientCert(core->URL(), "tok", core->CAFile());
  if (!client) {
    std::fprintf(stderr, "core client: %s\n", client.error().message().c_str());
    return 1;
  }

  config::Config cfg;
  cfg.AgentID = "agent-1";
  cfg.AuthFile = authFile;
  cfg.DemoMode = true;
  cfg.CollectionConcurrency = f.concurrency;
  cfg.CollectionIntervalSeconds = f.interval;

  router::Registry reg;
  std::vector<router::RouterEntry> entries;
  for (int i = 1; i <= f.routers; ++i) {
    entries.push_back({"demo-router-" + std::to_string(i), "127.0.0.1", 22, "demo", ""});
  }
  reg.Update(entries);

  // Records are formatted as the agent's are, then dropped.
  base::Logger log([](std::string_view) {});
  collector::Collector coll(cfg, &reg, log);

  // The first event of a round is posted right after the collection ends: it marks the
  // collection's wall and CPU time.
  std::mutex mu;
  bool firstSeen = false;         // guarded by mu
  Clock::time_point collectedAt;  // guarded by mu
  double cpuAtCollected = 0;      // guarded by mu
  std::atomic<int> events{0};
  core->OnEvent([&](const fakecore::Event&) {
    ++events;
    std::lock_guard lk(mu);
    if (firstSeen) return;
    firstSeen = true;
    collectedAt = Clock::now();
    cpuAtCollected = cpuSeconds();
  });

  const int batches = (f.routers + f.concurrency - 1) / f.concurrency;
  const double ideal = batches * seconds(kDemoConnect);
  std::printf(
      "routers=%d concurrency=%d interval=%ds credentials=%s ideal collection=%.2fs threads at "
      "start=%zu rss at start=%.1f MB\n",
      f.routers, f.concurrency, f.interval, f.credentials.c_str(), ideal, testutil::ThreadCount(),
      rssMB());
  std::printf("%5s %10s %7s %10s %9s %10s %7s %8s %8s\n", "round", "collect_s", "x_ideal",
              "collect_cpu", "round_s", "round_cpu", "events", "threads", "rss_mb");
  auto ctx = base::Context::Background();
  // Rounds start on the period, as the agent's ticker starts them; one that overruns is
  // followed at once by the next.
  auto due = Clock::now();
  for (int round = 1; round <= f.rounds; ++round) {
    std::this_thread::sleep_until(due);
    due = std::max(due + std::chrono::seconds(f.interval), Clock::now());
    {
      std::lock_guard lk(mu);
      firstSeen = false;
    }
    events = 0;
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    ThreadSampler sampler;
    collector::collectRound(ctx, cfg, coll, **client, log);
    auto t1 = Clock::now();
    sampler.Stop();
    double cpu1 = cpuSeconds() - sampler.CPU();
    double collectWall, collectCPU;
    {
      std::lock_guard lk(mu);
      collectWall = firstSeen ? seconds(collectedAt - t0) : seconds(t1 - t0);
      // The sampler's share of the collection phase, in proportion to its time.
      collectCPU = (firstSeen ? cpuAtCollected : cpu1) - cpu0 -
                   sampler.CPU() * collectWall / std::max(seconds(t1 - t0), 1e-9);
    }
    size_t peak = sampler.Peak();
    std::printf("%5d %10.2f %7.3f %10.3f %9.2f %10.3f %7d %8zu %8.1f\n", round, collectWall,
                collectWall / ideal, collectCPU, seconds(t1 - t0), cpu1 - cpu0, events.load(), peak,
                rssMB());
    std::fflush(stdout);
  }
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  // Pool threads and the fake core's connections may still run: leave without destructors.
  _exit(0);
}
