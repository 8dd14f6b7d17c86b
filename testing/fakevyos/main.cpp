// nimbrook-fakevyos: the fake VyOS HTTP API as a program, for end-to-end runs. It makes a test
// CA and a certificate for 127.0.0.1 and localhost, prints one line
//   fakevyos listening on https://HOST:PORT ca=CAFILE
// then one JSON line per request ({"endpoint", "data", "key_ok"}; never the key itself), until
// SIGINT or SIGTERM, and last the configuration trees it ends with ({"running", "saved"}).
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "testing/fakevyos/fake_vyos.h"
#include "testing/pki/test_ca.h"

namespace {

using namespace nimbrook;

void usage() {
  std::cerr << "Usage: nimbrook-fakevyos --key=KEY [flags]\n\n"
               "  --key=KEY        the API key the router accepts\n"
               "  --listen=HOST    address (default 127.0.0.1)\n"
               "  --port=N         port (default: chosen by the system)\n"
               "  --tree=FILE      the configuration tree (JSON), running and saved\n"
               "  --running=FILE   the running tree alone (a change committed, never saved)\n"
               "  --refuse-path=W  refuse, before any commit, a /configure naming W in a path\n"
               "  --show=FILE      JSON {command: output} for /show\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string key, listen = "127.0.0.1", tree, running, refuse, show;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    while (a.starts_with('-')) a.remove_prefix(1);
    size_t eq = a.find('=');
    std::string_view k = a.substr(0, eq);
    std::string v(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (k == "key") {
      key = v;
    } else if (k == "listen") {
      listen = v;
    } else if (k == "port") {
      port = std::atoi(v.c_str());
    } else if (k == "tree") {
      tree = v;
    } else if (k == "running") {
      running = v;
    } else if (k == "refuse-path") {
      refuse = v;
    } else if (k == "show") {
      show = v;
    } else {
      usage();
      return 2;
    }
  }
  if (key.empty()) {
    usage();
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto ca = testpki::TestCA::New("fake vyos CA");
  if (!ca) {
    std::cerr << "fakevyos: " << ca.error().message() << "\n";
    return 1;
  }
  const std::string accepted = key;
  auto api = fakevyos::FakeAPI::Start(
      ca->get(), key, listen, static_cast<uint16_t>(port), [accepted](const fakevyos::APICall& c) {
        nlohmann::json line = {
            {"endpoint", c.endpoint}, {"data", c.data}, {"key_ok", c.key == accepted}};
        std::string s = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        (void)!write(1, s.data(), s.size());
      });
  if (!api) {
    std::cerr << "fakevyos: " << api.error().message() << "\n";
    return 1;
  }
  for (const auto& [file, runningOnly] : {std::pair{tree, false}, std::pair{running, true}}) {
    if (file.empty()) continue;
    auto t = base::ReadFile(file);
    if (!t) {
      std::cerr << "fakevyos: " << t.error().message() << "\n";
      return 1;
    }
    if (runningOnly) {
      (*api)->SetRunningTree(*t);
    } else {
      (*api)->SetConfigTree(*t);
    }
  }
  if (!refuse.empty()) (*api)->RefusePath(refuse);
  if (!show.empty()) {
    auto t = base::ReadFile(show);
    auto j = t ? nlohmann::json::parse(*t, nullptr, false) : nlohmann::json();
    if (!j.is_object()) {
      std::cerr << "fakevyos: the show file is not a JSON object\n";
      return 1;
    }
    for (auto& [cmd, out] : j.items()) {
      (*api)->SetShow(cmd, out.is_string() ? out.get<std::string>() : out.dump());
    }
  }
  std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  std::string banner = "fakevyos listening on https://" + host + ":" +
                       std::to_string((*api)->port()) + " ca=" + (*ca)->ca_file() + "\n";
  (void)!write(1, banner.data(), banner.size());
  int sig = 0;
  sigwait(&set, &sig);
  // The router's configurations as the run left them, for the caller to compare.
  nlohmann::json end = {{"running", nlohmann::json::parse((*api)->RunningTree())},
                        {"saved", nlohmann::json::parse((*api)->SavedTree())}};
  std::string last = end.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)!write(1, last.data(), last.size());
  api->reset();
  return 0;
}
