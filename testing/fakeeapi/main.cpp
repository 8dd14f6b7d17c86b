// nimbrook-fakeeapi: the fake Arista eAPI endpoint as a program, for end-to-end runs and for
// checking the fake with clients we did not write (curl). It makes a self-signed certificate
// (CN fake-eos, no names) with the openssl tool, prints one line
//   fakeeapi listening on https://HOST:PORT cert=DIR/cert.pem
// then one JSON line per call it answers, until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/base/files.h"
#include "testing/fakeeapi/fake_eapi.h"
#include "testing/testutil/run_command.h"

namespace {

using namespace nimbrook;

struct Flags {
  std::string listen = "127.0.0.1";
  std::string dir;
  std::string username = "admin";
  std::string password;
  std::string answers;
};

void usage() {
  std::cerr << "Usage: nimbrook-fakeeapi --dir=DIR [flags]\n\n"
               "  --dir=DIR          where cert.pem and key.pem are written\n"
               "  --listen=HOST      loopback address (port chosen by the system; default "
               "127.0.0.1)\n"
               "  --username=NAME    Basic authentication user (default admin)\n"
               "  --password=TEXT    Basic authentication password (default empty)\n"
               "  --answers=FILE     JSON {\"json\": {cmd: answer}, \"text\": {cmd: output},\n"
               "                     \"errors\": {cmd: {code, message, data}}, \"reject\": "
               "[needle]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    while (a.starts_with('-')) a.remove_prefix(1);
    size_t eq = a.find('=');
    std::string_view key = a.substr(0, eq);
    std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (key == "listen") {
      f.listen = value;
    } else if (key == "dir") {
      f.dir = value;
    } else if (key == "username") {
      f.username = value;
    } else if (key == "password") {
      f.password = value;
    } else if (key == "answers") {
      f.answers = value;
    } else {
      usage();
      return 2;
    }
  }
  if (f.dir.empty()) {
    usage();
    return 2;
  }
  const std::string cert = f.dir + "/cert.pem";
  const std::string key = f.dir + "/key.pem";
  auto made = testutil::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
                                    cert, "-subj", "/CN=fake-eos", "-days", "2"});
  if (made.exit_code != 0) {
    std::cerr << "fakeeapi: making the certificate: " << made.output << "\n";
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto fake = fakeeapi::FakeEAPI::Start({
      .username = f.username,
      .password = f.password,
      .server = {.cert_file = cert, .key_file = key, .bind_address = f.listen},
      .on_call =
          [](const fakeeapi::Call& c) {
            fakeeapi::JSON line = {{"status", c.status},     {"authorized", c.authorized},
                                   {"username", c.username}, {"id", c.id},
                                   {"format", c.format},     {"cmds", c.cmds}};
            std::string s = line.dump(-1, ' ', false, fakeeapi::JSON::error_handler_t::replace);
            s += '\n';
            (void)!write(1, s.data(), s.size());
          },
  });
  if (!fake) {
    std::cerr << "fakeeapi: " << fake.error().message() << "\n";
    return 1;
  }
  if (!f.answers.empty()) {
    auto text = base::ReadFile(f.answers);
    if (!text) {
      std::cerr << "fakeeapi: " << text.error().message() << "\n";
      return 1;
    }
    auto table = fakeeapi::JSON::parse(*text, nullptr, false);
    if (auto s = (*fake)->LoadTable(table); table.is_discarded() || !s) {
      std::cerr << "fakeeapi: the answers file is not a JSON answer table\n";
      return 1;
    }
  }
  std::string host = f.listen.find(':') != std::string::npos ? "[" + f.listen + "]" : f.listen;
  std::string banner = "fakeeapi listening on https://" + host + ":" +
                       std::to_string((*fake)->port()) + " cert=" + cert + "\n";
  (void)!write(1, banner.data(), banner.size());
  int sig = 0;
  sigwait(&set, &sig);
  fake->reset();
  return 0;
}
