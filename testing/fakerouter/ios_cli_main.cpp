// nimbrook-fake-ioscli: the IOS-like CLI on standard input and output, for a real terminal
// (sshd's ForceCommand). State lives in a directory so that every session of one test sees
// the same router:
//   running-config, startup-config   one configuration line per line
//   lines                            every line received, "<pid>: <line>", and exec
//                                    commands as "<pid>: exec <command>"
//   show                             canned answers: "### <command>" then its output lines
//
// Usage: nimbrook-fake-ioscli --state-dir DIR [--hostname NAME] [--banner TEXT]
//        [--invalid COMMAND]... [--unauthorized COMMAND]... [--delay COMMAND=MILLISECONDS]...

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ios_cli.h"

namespace fr = nimbrook::fakerouter;

namespace {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

class StdioShell final : public fr::ShellIO {
 public:
  long Read(char* buf, size_t n, std::chrono::milliseconds wait) override {
    pollfd p{0, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(wait.count()));
    if (pr == 0) return -1;
    ssize_t r = read(0, buf, n);
    return r > 0 ? static_cast<long>(r) : 0;
  }
  void Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = write(1, data.data(), data.size());
      if (w <= 0) return;
      data.remove_prefix(static_cast<size_t>(w));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  fr::IosCliOptions opts;
  // A real terminal echoes and turns LF into CR LF itself.
  opts.Echo = false;
  opts.CRLF = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--state-dir")
      dir = v;
    else if (k == "--hostname")
      opts.Hostname = v;
    else if (k == "--banner")
      opts.Banner = v;
    else if (k == "--invalid")
      opts.Invalid.insert(v);
    else if (k == "--unauthorized")
      opts.Unauthorized.insert(v);
    else if (auto eq = v.rfind('='); k == "--delay" && eq != std::string::npos)
      opts.Delays[v.substr(0, eq)] = std::chrono::milliseconds(std::atol(v.c_str() + eq + 1));
  }
  if (dir.empty()) {
    std::cerr << "usage: nimbrook-fake-ioscli --state-dir DIR [--hostname NAME]\n";
    return 2;
  }
  const std::string run = dir + "/running-config", start = dir + "/startup-config";
  const std::string show = dir + "/show", log = dir + "/lines";
  std::string cmd;
  for (const auto& l : readLines(show)) {
    if (l.rfind("### ", 0) == 0) {
      cmd = l.substr(4);
      opts.Show[cmd];
    } else if (!cmd.empty()) {
      opts.Show[cmd] += l + "\n";
    }
  }
  fr::IosCliState state(readLines(run));
  {
    auto saved = readLines(start);
    auto current = state.Running();
    state.SetRunning(saved);
    state.Save();
    state.SetRunning(current);
  }
  size_t logged = 0, execsLogged = 0;
  state.OnChange([&] {
    writeLines(run, state.Running());
    writeLines(start, state.Startup());
    auto lines = state.AllLines();
    std::ofstream out(log, std::ios::app);
    for (; logged < lines.size(); ++logged) out << getpid() << ": " << lines[logged] << "\n";
    auto execs = state.Execs();
    for (; execsLogged < execs.size(); ++execsLogged) {
      out << getpid() << ": exec " << execs[execsLogged] << "\n";
    }
  });
  // Under sshd's ForceCommand an exec request arrives as the original command: answer it as
  // the router's exec channel does.
  if (const char* original = std::getenv("SSH_ORIGINAL_COMMAND"); original != nullptr) {
    std::string out = fr::IosExecOutput(original, opts, state);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  StdioShell io;
  fr::ServeIosCli(io, opts, state);
  return 0;
}
