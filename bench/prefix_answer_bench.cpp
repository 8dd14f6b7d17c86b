// What a full-table prefix answer costs the agent in memory. The RouterOS fake (nb_ros_fake, a
// process of its own) holds --routes routes received from one BGP peer, generated as it writes
// them; the fake core (nimbrook-fakecore --brief-events, a process of its own) takes the
// results. For each count in --at-once, a fresh agent process (this program, re-run with
// --agent) polls that many "prefix_query" jobs for the peer from a fresh core and runs them
// at once through the agent's own path: the job worker's gate and query executor, the MikroTik
// driver, the result caps, and the core client's "job.result" post. It reports its peak
// resident size (getrusage ru_maxrss) and the resident size before the jobs; the core's record
// of each result (status, count, number of prefixes, body size) shows that the answer arrived
// whole. A plain program, run by hand on a release build:
//
//   prefix_answer_bench [--routes N] [--at-once 1,4]
//
// The defaults are an Internet table (950,000 routes) and one, then four, answers at once.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/base/memory.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"
#include "internal/jobworker/worker.h"
#include "internal/router/registry.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/subprocess.h"

namespace {

using namespace nimbrook;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentID = "agent-bench";
constexpr const char* kRouterID = "edge-1";
constexpr const char* kPeer = "127.0.0.2";
constexpr const char* kSession = "transit-1";

double peakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The router: one transit session and its routes, each row with the attributes RouterOS
// prints for a BGP route ("{ipv4}" is 10.0.0.0 plus the row's number, "{n}" the number).
Json seed(size_t routes) {
  return {
      {"/routing/bgp/session", Json::array({{{"name", kSession},
                                             {"remote.address", kPeer},
                                             {"remote.as", "64500"},
                                             {"established", "true"},
                                             {"uptime", "3w2d"}}})},
      {"/routing/route",
       {{"count", routes},
        {"row",
         {{"dst-address", "{ipv4}/32"},
          {"routing-table", "main"},
          {"gateway", kPeer},
          {"immediate-gw", "127.0.0.2%ether1"},
          {"distance", "20"},
          {"scope", "40"},
          {"target-scope", "10"},
          {"belongs-to", "bgp-IP-127.0.0.2"},
          {"bgp.session", kSession},
          {"bgp.as-path", "64500,174,{n}"},
          {"bgp.origin", "igp"},
          {"contribution", "active"},
          {"active", "true"}}}}},
  };
}

// The agent side, in a process of its own: one poll of the core, every job it got run at once,
// then this process's figures on standard output.
int runAgent(const std::string& coreURL, const std::string& caFile, const std::string& authFile) {
  base::ReturnLargeBlocksToSystem();  // as the agent's main does, so the peak is the agent's
  const base::Logger quiet([](std::string_view) {});
  auto core = client::CoreClient::NewWithoutClientCert(coreURL, "", caFile);
  if (!core) {
    std::fprintf(stderr, "core client: %s\n", core.error().message().c_str());
    return 1;
  }
  config::Config cfg;
  cfg.AgentID = kAgentID;
  cfg.AuthFile = authFile;
  cfg.PollIntervalSeconds = 1;
  router::Registry reg;
  const auto ctx = base::Context::Background();
  if (auto st = router::refreshRouterRegistry(ctx, cfg, **core, reg, quiet); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  auto worker = jobworker::Worker::New(cfg, reg, *core, quiet);
  const double before = residentMiB();
  const auto start = Clock::now();
  if (auto st = worker->pollAndExecute(ctx); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  worker->WaitTasks();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("before_MiB=%.1f peak_MiB=%.1f seconds=%.1f\n", before, peakMiB(), seconds);
  std::fflush(stdout);
  return 0;
}

std::string flagValue(const std::string& arg, const char* name) {
  const std::string prefix = std::string(name) + "=";
  return arg.starts_with(prefix) ? arg.substr(prefix.size()) : std::string();
}

struct Run {
  bool ok = false;
  std::string figures;  // the agent's line
  std::string why;
};

// One count: a fresh core with that many jobs queued, and a fresh agent that runs them.
Run runOnce(const std::string& dir, const std::string& self, int rosPort, size_t routes,
            int atOnce) {
  Run out;
  const std::string coreDir = dir + "/core-" + std::to_string(atOnce);
  std::filesystem::create_directories(coreDir);
  Json jobs = Json::array();
  for (int i = 1; i <= atOnce; ++i) {
    jobs.push_back({{"job_id", "prefixes-" + std::to_string(i)},
                    {"router_id", kRouterID},
                    {"operation", "prefix_query"},
                    {"payload", {{"peer_ip", kPeer}}}});
  }
  const Json scenario = {{"routers", Json::array({{{"id", kRouterID},
                                                   {"name", kRouterID},
                                                   {"management_ip", "127.0.0.1"},
                                                   {"management_port", rosPort},
                                                   {"platform", "mikrotik"},
                                                   {"transport", ""}}})},
                         {"jobs", jobs}};
  auto args = fakecore::ScenarioArgs(coreDir, scenario, kAgentID);
  args.push_back("--routers=0");
  args.push_back("--brief-events");
  testutil::Subprocess core(args, NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  if (url.empty()) {
    out.why = "the fake core did not start: " + core.err();
    return out;
  }
  testutil::Subprocess agent(
      {"--agent", "--core-url=" + url, "--ca-file=" + coreDir + "/core/ca.pem",
       "--auth-file=" + dir + "/auth.yaml"},
      self.c_str());
  auto rc = agent.finish(Clock::now() + std::chrono::minutes(10));
  if (!rc || *rc != 0) {
    out.why = "the agent run failed: " + agent.err();
    return out;
  }
  out.figures = agent.out();
  while (!out.figures.empty() && out.figures.back() == '\n') out.figures.pop_back();

  // Every result as the core received it: whole, or the reason it is not.
  const std::string items = "[" + std::to_string(routes) + " items]";
  int whole = 0;
  size_t bodyBytes = 0;
  std::string bad;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    whole = 0;
    int results = 0;
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      if (ev.value("type", "") != "job.result") continue;
      ++results;
      const Json& p = ev["payload"];
      const Json vr = p.value("validation_results", Json::object());
      if (p.value("status", "") == "success" && vr.value("count", size_t(0)) == routes &&
          (routes <= 8 ? vr["prefixes"].size() == routes : vr.value("prefixes", "") == items)) {
        ++whole;
        bodyBytes = ev.value("body_bytes", size_t(0));
      } else if (bad.empty()) {
        bad = p.dump();
      }
    }
    if (results == atOnce) break;
  }
  if (whole != atOnce) {
    out.why = "the core received " + std::to_string(whole) + " whole answers of " +
              std::to_string(atOnce) + (bad.empty() ? "" : "; one was " + bad.substr(0, 400));
    return out;
  }
  char line[160];
  std::snprintf(line, sizeof(line), " body_MB=%.1f", double(bodyBytes) / 1e6);
  out.figures += line;
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent") == 0) {
    std::string url, ca, auth;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (auto v = flagValue(a, "--core-url"); !v.empty()) url = v;
      if (auto v = flagValue(a, "--ca-file"); !v.empty()) ca = v;
      if (auto v = flagValue(a, "--auth-file"); !v.empty()) auth = v;
    }
    return runAgent(url, ca, auth);
  }

  size_t routes = 950000;
  std::vector<int> counts = {1, 4};
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--routes") == 0) {
      routes = std::stoul(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--at-once") == 0) {
      counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) counts.push_back(std::stoi(n));
    } else {
      std::fprintf(stderr, "usage: %s [--routes N] [--at-once 1,4]\n", argv[0]);
      return 2;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");

  char dir[] = "/tmp/nb-prefix-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::ofstream(std::string(dir) + "/seed.json") << seed(routes).dump();
  std::ofstream(std::string(dir) + "/auth.yaml")
      << "routers:\n  - router_id: " << kRouterID << "\n    username: admin\n"
      << "    password: secret\n";
  int rc = 0;
  {
    testutil::Subprocess ros({"--seed", std::string(dir) + "/seed.json"}, NB_ROS_FAKE_BIN);
    if (!ros.readUntil("\n", Clock::now() + std::chrono::seconds(20))) {
      std::fprintf(stderr, "the RouterOS fake did not start: %s\n", ros.err().c_str());
      rc = 1;
    } else {
      const int port = std::atoi(ros.out().c_str() + ros.out().find(' ') + 1);
      std::printf("RouterOS fake on port %d: %zu routes from peer %s\n", port, routes, kPeer);
      std::fflush(stdout);
      for (int n : counts) {
        Run r = runOnce(dir, self, port, routes, n);
        if (!r.ok) {
          std::printf("at_once=%d FAILED: %s\n", n, r.why.c_str());
          rc = 1;
        } else {
          std::printf("at_once=%d %s\n", n, r.figures.c_str());
        }
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
