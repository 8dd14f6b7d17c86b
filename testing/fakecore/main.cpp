// nimbrook-fakecore: the fake core on loopback for the demo. Prints the CA file and the URL,
// then logs every event the agent posts as one JSON line until SIGINT or SIGTERM; asked to, it
// lists every request it served on its way out, for end-to-end tests.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "testing/fakecore/fake_core.h"

namespace {

using namespace nimbrook;

struct Flags {
  std::string listen = "127.0.0.1";
  std::string state_dir;
  int routers = 3;
  std::string agent_id = "demo-agent";
  std::string agent_token;
  bool require_client_cert = false;
  bool request_client_cert = false;
  bool list_requests = false;
  std::string scenario;
};

void usage() {
  std::cerr << "Usage: nimbrook-fakecore [flags]\n\n"
               "  --listen=HOST          loopback address to listen on (port chosen by the "
               "system; default 127.0.0.1)\n"
               "  --state-dir=DIR        where ca.pem is written (default: a temporary "
               "directory)\n"
               "  --routers=N            number of demo routers assigned (default 3)\n"
               "  --agent-id=ID          the agent id the core knows (default demo-agent)\n"
               "  --agent-token=TOKEN    bearer token demanded (default: none demanded)\n"
               "  --require-client-cert  demand a client certificate from the fake CA\n"
               "  --request-client-cert  ask for one, and serve requests without it too\n"
               "  --list-requests        on the way out, log every request served\n"
               "  --scenario=FILE        JSON {\"routers\": [...], \"artifacts\": {id: {...}}, "
               "\"jobs\": [...]}:\n"
               "                         routers replace the demo ones; jobs are queued at start\n";
}

bool parse(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    while (a.starts_with('-')) a.remove_prefix(1);
    std::string_view key = a.substr(0, a.find('='));
    std::string_view value = a.find('=') == std::string_view::npos ? "" : a.substr(a.find('=') + 1);
    if (key == "listen") {
      f.listen = value;
    } else if (key == "state-dir") {
      f.state_dir = value;
    } else if (key == "routers") {
      f.routers = std::atoi(std::string(value).c_str());
      if (f.routers < 0) return false;
    } else if (key == "agent-id") {
      f.agent_id = value;
    } else if (key == "agent-token") {
      f.agent_token = value;
    } else if (key == "require-client-cert") {
      f.require_client_cert = value.empty() || value == "true";
    } else if (key == "request-client-cert") {
      f.request_client_cert = value.empty() || value == "true";
    } else if (key == "scenario") {
      f.scenario = value;
    } else if (key == "list-requests") {
      f.list_requests = value.empty() || value == "true";
    } else {
      return false;
    }
  }
  return true;
}

// Routers, artifacts and jobs for runs against real or fake routers instead of demo ones.
base::Status loadScenario(const std::string& path, fakecore::FakeCore& core,
                          std::vector<nlohmann::json>& routers) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return base::Fail(base::Error(path + ": not a JSON object"));
  if (doc.contains("routers")) {
    if (!doc["routers"].is_array()) return base::Fail(base::Error("\"routers\" is not a list"));
    routers.assign(doc["routers"].begin(), doc["routers"].end());
  }
  if (doc.contains("artifacts")) {
    if (!doc["artifacts"].is_object()) {
      return base::Fail(base::Error("\"artifacts\" is not an object"));
    }
    for (const auto& [id, a] : doc["artifacts"].items()) core.PutArtifact(id, a);
  }
  if (doc.contains("jobs")) {
    if (!doc["jobs"].is_array()) return base::Fail(base::Error("\"jobs\" is not a list"));
    for (const auto& j : doc["jobs"]) core.EnqueueJob(j);
  }
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parse(argc, argv, flags)) {
    usage();
    return 2;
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
    if (auto st = loadScenario(flags.scenario, **core, routers); !st) {
      std::cerr << "nimbrook-fakecore: --scenario: " << st.error().message() << "\n";
      return 2;
    }
  }
  (*core)->SetRouters(std::move(routers));
  (*core)->OnEvent([logger](const fakecore::Event& ev) {
    const auto& e = ev.envelope;
    logger.Info("event received",
                {{"type", e.value("type", "")},
                 {"agent_id", e.value("agent_id", "")},
                 {"timestamp", e.value("timestamp", "")},
                 {"payload", e.contains("payload") ? e["payload"] : nlohmann::json()}});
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
