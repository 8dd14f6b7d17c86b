// The agent binary's own listener under clients that never end a request: a chunk-size line
// with an endless extension, and endless trailer lines after the last chunk, each from many
// connections at once without signing in. The unenrolled agent (outside demo mode, on a
// private /var/lib) serves its bootstrap page, the same server core as the web UI's and the
// tunnel's; every connection is answered 400 and closed, and the agent's peak resident set
// stays within a few megabytes of what it was, where reading on would cost what the clients
// sent. Everything listens on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/loopback.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent binary with a private /var/lib bound over the given directory.
std::unique_ptr<testutil::Subprocess> startAgent(const std::string& varlib,
                                                 const std::string& config,
                                                 const std::vector<std::string>& env) {
  return std::make_unique<testutil::Subprocess>(
      std::vector<std::string>{"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               "mount --bind \"$0\" /var/lib && exec \"$@\"", varlib,
                               NB_AGENT_BINARY, "-config", config},
      "/usr/bin/unshare", env);
}

// A "VmHWM:" or "VmRSS:" figure of the process, in KiB; -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(WebUIBounds, EndlessChunkLinesAndTrailersKeepTheAgentSmall) {
  testutil::TempDir tmp, varlib;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/auth.yaml") << "routers: []\n";
  const std::string configPath = dir + "/config.yaml";
  testutil::ClosedLoopbackPort core;
  std::ofstream(configPath) << "core_url: https://127.0.0.1:" << core.port()
                            << "\ninstallation_id: inst-bounds\nauth_file: " << dir
                            << "/auth.yaml\n";
  const int port = testutil::FreeLoopbackPort();
  auto agent =
      startAgent(varlib.path(), configPath, {"WEB_UI_BIND=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(agent->readUntil("web-ui server started", Clock::now() + 60s)) << agent->out();
  ASSERT_TRUE(agent->readUntil("job worker started", Clock::now() + 60s)) << agent->out();
  const long before = statusKiB(agent->pid(), "VmHWM");
  ASSERT_GT(before, 0);

  // Each connection offers 16 MiB; 32 of them together would hold half a gigabyte.
  constexpr size_t kOffered = size_t(16) << 20;
  constexpr int kConnections = 32;
  const std::string post =
      "POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ext(64 * 1024, 'b');
  const std::string trailer = "X-Trailer: " + std::string(1000, 'a') + "\r\n";
  const struct {
    std::string name, start;
    std::function<std::string()> more;
  } forms[] = {
      {"endless chunk extension", post + "1;a=", [&] { return ext; }},
      {"endless trailers", post + "0\r\n", [&] { return trailer; }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::string> replies(kConnections);
    std::vector<size_t> sent(kConnections);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back([&, i] {
        replies[i] =
            testutil::SendUntilAnswered(port, form.start, form.more, kOffered, &sent[i], 10s);
      });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_EQ(replies[i].substr(0, 12), "HTTP/1.1 400")
          << "connection " << i << " after " << sent[i] << " bytes: " << replies[i].substr(0, 200);
      EXPECT_TRUE(
          replies[i].ends_with("\r\n\r\nBad Request: chunk line or trailer section too long\n"))
          << replies[i].substr(0, 200);
      EXPECT_LT(sent[i], kOffered) << "the agent stopped reading";
    }
  }
  const long after = statusKiB(agent->pid(), "VmHWM");
  std::cout << "agent peak resident set: " << before << " KiB before, " << after << " KiB after "
            << kConnections * 2 << " endless requests\n";
  EXPECT_LT(after - before, 64 * 1024) << "KiB of growth";

  // The listener still serves.
  auto page = testutil::ExchangeLoopback(
      port, "GET /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK") << page.substr(0, 200);

  ::kill(agent->pid(), SIGTERM);
  auto st = agent->finish(Clock::now() + 15s);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent->out();
}

}  // namespace
}  // namespace nimbrook
