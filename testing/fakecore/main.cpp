// nimbrook-fakecore: the fake core on loopback for the demo. Prints the CA file and the URL,
// then logs every event the agent posts as one JSON line until SIGINT or SIGTERM; asked to, it
// lists every request it served on its way out, for end-to-end tests.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "internal/base/text.h"
#include "testing/fakecore/command_line.h"
#include "testing/fakecore/fake_core.h"

using namespace nimbrook;

namespace {

// An event as the test reads it, whole, in the log's record shape: the agent's logger cuts long
// texts, and a test compares what the agent sent byte for byte.
void printEvent(base::Json attrs) {
  static std::mutex mu;
  base::Json rec = {{"time", base::FormatRFC3339Nano(base::SystemClock().Now())},
                    {"level", "INFO"},
                    {"msg", "event received"}};
  for (auto& [k, v] : attrs.items()) rec[k] = std::move(v);
  std::string line = rec.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
  std::lock_guard l(mu);
  for (std::string_view left = line; !left.empty();) {
    const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fakecore::ParseCommandLine(args);
  if (!parsed) {
    std::cerr << "nimbrook-fakecore: " << parsed.error().message() << "\n\n" << fakecore::Usage();
    return 2;
  }
  const fakecore::CommandLine& flags = *parsed;
  if (flags.help) {
    std::cout << fakecore::Usage();
    return 0;
  }
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  base::Logger logger;
  fakecore::Options opts;
  opts.agent_id = flags.agent_id;
  opts.agent_token = flags.agent_token;
  opts.bind_address = flags.listen;
  // Only --list-requests reads the records; without it a long run keeps nothing it received.
  opts.record = flags.list_requests;
  if (flags.request_client_cert) opts.client_certs = fakecore::ClientCertMode::kRequest;
  if (flags.require_client_cert) opts.client_certs = fakecore::ClientCertMode::kRequire;
  auto core = fakecore::FakeCore::Start(opts);
  if (!core) {
    std::cerr << "nimbrook-fakecore: " << core.error().message() << "\n";
    return 1;
  }

  std::vector<nlohmann::json> routers;
  for (int i = 1; i <= flags.routers; ++i) {
    routers.push_back({{"id", "demo-router-" + std::to_string(i)},
                       {"name", "demo-router-" + std::to_string(i)},
                       {"management_ip", "192.0.2." + std::to_string(i)},
                       {"management_port", 0},
                       {"platform", "demo"},
                       {"transport", ""}});
  }
  if (!flags.scenario.empty()) {
    if (auto st = fakecore::LoadScenario(flags.scenario, **core, routers); !st) {
      std::cerr << "nimbrook-fakecore: --scenario: " << st.error().message() << "\n";
      return 2;
    }
  }
  (*core)->SetRouters(std::move(routers));
  if (flags.demo_jobs) fakecore::QueueDemoJobs(**core, flags.routers);
  (*core)->OnEvent([brief = flags.brief_events](const fakecore::Event& ev) {
    const auto& e = ev.envelope;
    nlohmann::json payload = e.contains("payload") ? e["payload"] : nlohmann::json();
    base::Json rec = {{"type", e.value("type", "")},
                      {"agent_id", e.value("agent_id", "")},
                      {"timestamp", e.value("timestamp", "")}};
    if (!brief) {
      rec["payload"] = std::move(payload);
    } else {
      rec["payload"] = fakecore::BriefPayload(payload);
      rec["body_bytes"] = ev.body_bytes;
    }
    printEvent(std::move(rec));
  });

  std::string caFile = (*core)->CAFile();
  if (!flags.state_dir.empty()) {
    caFile = flags.state_dir + "/ca.pem";
    base::AtomicWriteOptions w;
    w.mode = 0644;
    auto st = base::MkdirAll(flags.state_dir, 0700);
    if (st) st = base::WriteFileAtomic(caFile, (*core)->CAPEM(), w);
    if (!st) {
      std::cerr << "nimbrook-fakecore: writing " << caFile << ": " << st.error().message() << "\n";
      return 1;
    }
  }
  std::cout << "ca_file=" << caFile << "\n"
            << "url=" << (*core)->URL() << "\n"
            << std::flush;

  int sig = 0;
  sigwait(&set, &sig);
  logger.Info("fake core stopping",
              {{"signal", std::string(sig == SIGINT ? "SIGINT" : "SIGTERM")}});
  // A stalled event post holds its connection's thread, which the server's stop waits for.
  (*core)->ReleaseStalled();
  (*core)->server().Stop();
  if (flags.list_requests) {
    for (const auto& r : (*core)->server().Requests()) {
      logger.Info(
          "request served",
          {{"method", r.method}, {"path", r.path}, {"client_cert", !r.peer_cert_pem.empty()}});
    }
  }
  std::cout << std::flush;
  return 0;
}
