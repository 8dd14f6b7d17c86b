#pragma once

// The command line of the nimbrook-fakecore binary, and the demo's jobs it can queue.

#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testing/fakecore/fake_core.h"

namespace nimbrook::fakecore {

struct CommandLine {
  std::string listen = "127.0.0.1";
  std::string state_dir;
  int routers = 3;
  std::string agent_id = "demo-agent";
  std::string agent_token;
  bool require_client_cert = false;
  bool request_client_cert = false;
  bool list_requests = false;
  bool brief_events = false;  // log events with long lists and texts given as their sizes
  bool demo_jobs = false;
  std::string scenario;  // JSON file: routers replacing the demo ones, artifacts, jobs
  bool help = false;     // -h or --help: print the usage and end
};

// The most demo routers: their made-up addresses are 192.0.2.1 to 192.0.2.254.
inline constexpr int kMaxRouters = 254;

// Parses the arguments after the program name ("--key=value", one or two dashes). Errors
// name the flag: "--routers: \"abc\" is not a whole number from 0 to 254", "--listen: 0.0.0.0
// is not a loopback address", "unknown flag --x".
base::Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

// The usage text, ending with a newline.
std::string Usage();

// Loads a scenario file: {"routers": [...], "artifacts": {id: {...}}, "jobs": [...],
// "refresh_answer": {...}, "csr_ca_bundle": "PEM", "stall_events": {"type": T, "count": N},
// ...}, each member optional. Routers replace
// the demo ones; jobs are queued at once.
base::Status LoadScenario(const std::string& path, FakeCore& core,
                          std::vector<nlohmann::json>& routers);

// Queues the demo's jobs on the demo routers (router 1, and router 2 when there are two):
// a deploy of a small artifact carrying a secret, a health check and a prefix query.
void QueueDemoJobs(FakeCore& core, int routers);

}  // namespace nimbrook::fakecore
