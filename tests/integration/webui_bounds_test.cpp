// The agent binary's own listener against clients that try to shut the operator out or to
// flood the log, everything on loopback (127.0.0.1 for the operator, 127.0.0.2 for the other
// client: all of 127.0.0.0/8 is local). The unenrolled agent (outside demo mode, on a private
// /var/lib) serves its bootstrap page, the same server core as the web UI's and the tunnel's;
// the enrolled one its web UI, with the fake core as its core.
// - Requests that never end (an endless chunk extension, endless trailers) from many
//   connections at once: each answered 400 and closed, the peak resident set kept small.
// - One client holding every connection with requests it never finishes (a header or a body a
//   byte at a time, reconnecting whenever cut): the operator's requests are still answered.
// - 128 addresses holding one connection each (idle between requests, or dribbling a header),
//   IPv4 and IPv6 /64s, in a network namespace of the test's own: the same.
// - Every connection holding a body of nearly 1 MiB: the memory the README states.
// - 400 sign-in callbacks with a 46,000-byte key id, on four kept-alive connections: a few
//   kilobytes of log, not gigabytes.
// - log_level: error: the bootstrap URL is still printed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The agent binary with a private /var/lib bound over the given directory.
std::unique_ptr<testutil::AgentProcess> startAgent(const std::string& varlib,
                                                   const std::string& config,
                                                   const std::vector<std::string>& env) {
  return std::make_unique<testutil::AgentProcess>(
      std::vector<std::string>{NB_AGENT_BINARY, "-config", config}, env, varlib);
}

// A figure of the process's status ("VmHWM" and "VmRSS" in KiB, "Threads"); -1 when it
// cannot be read.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// An unenrolled agent serving its bootstrap page on 127.0.0.1:port.
struct BootstrapAgent {
  testutil::TempDir tmp, varlib;
  testutil::ClosedLoopbackPort core;
  int port = testutil::FreeLoopbackPort();
  std::unique_ptr<testutil::AgentProcess> agent;

  // bindHost: the listen address's host and colon; ":" for every address, IPv6 and IPv4.
  explicit BootstrapAgent(const std::string& extraConfig = "",
                          const std::string& bindHost = "127.0.0.1:") {
    const std::string dir = tmp.path();
    std::ofstream(dir + "/auth.yaml") << "routers: []\n";
    std::ofstream(dir + "/config.yaml")
        << "core_url: https://127.0.0.1:" << core.port()
        << "\ninstallation_id: inst-bounds\nauth_file: " << dir << "/auth.yaml\n"
        << extraConfig;
    agent = startAgent(varlib.path(), dir + "/config.yaml",
                       {"WEB_UI_BIND=" + bindHost + std::to_string(port)});
  }
  // Waits for the listener and the job worker (the last of start-up).
  ::testing::AssertionResult ready() {
    if (!agent->started()) return ::testing::AssertionFailure() << "not started";
    if (!agent->readUntil("web-ui server started", Clock::now() + 60s) ||
        !agent->readUntil("job worker started", Clock::now() + 60s)) {
      return ::testing::AssertionFailure() << agent->out();
    }
    return ::testing::AssertionSuccess();
  }
  std::string token() {
    std::ifstream f(varlib.path() + "/nimbrook-agent/bootstrap-token");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Reads the agent's output for a while, so its log never waits on a full pipe.
  void drain(std::chrono::milliseconds d) { agent->readUntil("\x01never", Clock::now() + d); }
  void stop() {
    ::kill(agent->pid(), SIGTERM);
    auto st = agent->finish(Clock::now() + 15s);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent->out();
  }
};

TEST(WebUIBounds, EndlessChunkLinesAndTrailersKeepTheAgentSmall) {
  BootstrapAgent a;
  ASSERT_TRUE(a.ready());
  const long before = statusKiB(a.agent->pid(), "VmHWM");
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
            testutil::SendUntilAnswered(a.port, form.start, form.more, kOffered, &sent[i], 10s);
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
  const long after = statusKiB(a.agent->pid(), "VmHWM");
  std::cout << "agent peak resident set: " << before << " KiB before, " << after << " KiB after "
            << kConnections * 2 << " endless requests\n";
  EXPECT_LT(after - before, 64 * 1024) << "KiB of growth";

  // The listener still serves.
  auto page = testutil::ExchangeLoopback(
      a.port, "GET /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK") << page.substr(0, 200);
  a.stop();
}

// Clients that keep `want` connections open to the agent's port, connection i from
// from[i % from.size()] (IPv4 to 127.0.0.1, IPv6 to [::1]), each sending `start` and then, when
// `drip` is set, one byte of it a second. A connection the agent closes is dialled again a
// moment later; so is one it answers, unless the connection is to stay open between requests
// (`keepAlive`), whose answer is read and which then waits.
class Crowd {
 public:
  Crowd(int port, std::vector<std::string> from, size_t want, std::string start,
        std::optional<char> drip, bool keepAlive = false)
      : port_(port),
        from_(std::move(from)),
        start_(std::move(start)),
        drip_(drip),
        keepAlive_(keepAlive),
        fds_(want, -1) {
    th_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    th_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  size_t dials() const { return dials_; }

 private:
  void run() {
    auto nextDrip = Clock::now() + 1s;
    // A connection refused at once is dialled again a moment later, not in a tight loop.
    std::vector<Clock::time_point> redial(fds_.size());
    while (!stop_) {
      const auto now = Clock::now();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 || now < redial[i]) continue;
        redial[i] = now + 100ms;
        const std::string& from = from_[i % from_.size()];
        fds_[i] = from.find(':') != std::string::npos
                      ? testutil::DialLoopback6From(from.c_str(), port_)
                      : testutil::DialLoopbackFrom(from.c_str(), port_);
        if (fds_[i] < 0) continue;
        ++dials_;
        (void)::send(fds_[i], start_.data(), start_.size(), MSG_NOSIGNAL);
      }
      std::vector<pollfd> ps;
      for (int fd : fds_) ps.push_back({fd, POLLIN, 0});
      ::poll(ps.data(), ps.size(), 100);
      for (size_t i = 0; i < ps.size(); ++i) {
        if (ps[i].fd < 0 || ps[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        // Cut, or answered (a time-out's reply) when no answer was awaited: this one is done.
        if (n <= 0 || !keepAlive_) {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
      }
      if (drip_ && Clock::now() >= nextDrip) {
        nextDrip += 1s;
        for (int fd : fds_) {
          if (fd >= 0) (void)::send(fd, &*drip_, 1, MSG_NOSIGNAL);
        }
      }
    }
  }

  const int port_;
  const std::vector<std::string> from_;
  const std::string start_;
  const std::optional<char> drip_;
  const bool keepAlive_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> dials_{0};
  std::thread th_;
};

// What the operator got while a crowd held the agent's connections: kAsks page requests from
// 127.0.0.1, each on a new connection bounded in time, a quarter second apart, so the asks
// span the grace time and the 10 s header time-out that makes a dribbling crowd dial again.
// The agent's most threads beside those it had idle tell how many connections the crowd held.
struct Asked {
  int answered = 0;
  long threads = 0;
};
constexpr int kAsks = 48;

Asked operatorAsks(BootstrapAgent& a, long idleThreads) {
  Asked got;
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread op([&] {
    for (int i = 0; i < kAsks; ++i) {
      auto page = testutil::ExchangeLoopback(
          a.port, "GET /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3s);
      if (page.starts_with("HTTP/1.1 200 OK")) ++answered;
      std::this_thread::sleep_for(250ms);
    }
    done = true;
  });
  while (!done) {
    a.drain(500ms);
    got.threads = std::max(got.threads, statusKiB(a.agent->pid(), "Threads") - idleThreads);
  }
  op.join();
  got.answered = answered;
  return got;
}

// One client at another address holding every one of the 128 connections with requests it
// never finishes, and dialling again whenever one is cut, does not shut the operator out.
TEST(WebUIBounds, OneClientCannotHoldEveryConnection) {
  BootstrapAgent a;
  ASSERT_TRUE(a.ready());
  const long idleThreads = statusKiB(a.agent->pid(), "Threads");
  constexpr size_t kConns = 140;  // more than the agent's 128
  const struct {
    std::string name, start;
    char drip;
  } forms[] = {
      {"header dribble", "G", 'x'},
      {"body dribble",
       "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\na",
       'a'},
  };
  std::vector<std::string> unmet;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Crowd attacker(a.port, {"127.0.0.2"}, kConns, form.start, form.drip);
    const Asked got = operatorAsks(a, idleThreads);
    std::cout << form.name << ": the operator was answered " << got.answered << " times of "
              << kAsks << "; the other client dialled " << attacker.dials()
              << " times; the agent ran up to " << got.threads << " threads more than idle\n";
    // One address may still hold nearly everything: a thread per connection. A machine too
    // busy to let the other client fill the listener tests nothing here.
    if (got.threads < 100) {
      unmet.push_back(form.name);
      continue;
    }
    EXPECT_GE(got.answered, kAsks * 95 / 100);
  }
  a.stop();
  if (!unmet.empty()) {
    GTEST_SKIP() << "the other client never held the listener's connections (" << unmet.front()
                 << "): this machine is too busy for the premise";
  }
}

// Many addresses holding one connection each: the issue of a bound taken per address. The
// agent and its clients run in a network namespace of their own, whose loopback holds 128
// IPv6 /64s beside 127.0.0.0/8.
constexpr const char* kNetnsChildEnv = "NB_WEBUI_BOUNDS_IN_NETNS";

void manyAddressesInTheNamespace() {
  auto sh = [](const std::string& cmd) {
    const std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" " + cmd;
    return std::system(full.c_str()) == 0;
  };
  ASSERT_TRUE(sh("ip link set lo up"));
  std::vector<std::string> v4, v6;
  std::string batch;
  for (int i = 0; i < 128; ++i) {
    v4.push_back(fmt::format("127.0.{}.{}", 1 + i / 100, 1 + i % 100));
    v6.push_back(fmt::format("2001:db8:{:x}::1", 0x100 + i));
    batch += "addr add " + v6.back() + "/128 dev lo nodad\n";
  }
  const testutil::TempDir tmp;
  std::ofstream(tmp.path() + "/addrs") << batch;
  ASSERT_TRUE(sh("ip -6 -batch '" + tmp.path() + "/addrs'"));
  BootstrapAgent a("", ":");
  ASSERT_TRUE(a.ready());
  const long idleThreads = statusKiB(a.agent->pid(), "Threads");
  const std::string ask = "GET /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string name;
    const std::vector<std::string>& from;
    std::string start;
    std::optional<char> drip;
    bool keepAlive;
  } forms[] = {
      {"128 IPv4 addresses, one idle kept-alive connection each", v4, ask, std::nullopt, true},
      {"128 IPv4 addresses, one connection each dribbling its header", v4, "G", 'x', false},
      {"128 IPv6 /64s, one idle kept-alive connection each", v6, ask, std::nullopt, true},
  };
  std::vector<std::string> unmet;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Crowd crowd(a.port, form.from, form.from.size(), form.start, form.drip, form.keepAlive);
    const Asked got = operatorAsks(a, idleThreads);
    std::cout << form.name << ": the operator was answered " << got.answered << " times of "
              << kAsks << "; the others dialled " << crowd.dials() << " times; the agent ran up to "
              << got.threads << " threads more than idle\n";
    if (got.threads < 100) {
      unmet.push_back(form.name);
      continue;
    }
    EXPECT_GE(got.answered, kAsks * 95 / 100);
  }
  a.stop();
  if (!unmet.empty()) {
    GTEST_SKIP() << "the other addresses never held the listener's connections (" << unmet.front()
                 << "): this machine is too busy for the premise";
  }
}

TEST(WebUIBounds, ManyAddressesOneConnectionEachCannotShutTheOperatorOut) {
  if (std::getenv(kNetnsChildEnv) != nullptr) {
    manyAddressesInTheNamespace();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net is not permitted here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      std::string(kNetnsChildEnv) + "=1 unshare --net '" + self +
      "' --gtest_filter=WebUIBounds.ManyAddressesOneConnectionEachCannotShutTheOperatorOut 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  std::cout << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_EQ(WEXITSTATUS(status), 0) << out;
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    GTEST_SKIP() << "skipped in the namespace; its reason is above";
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// The memory of the listener at its bound: 128 connections from one address each holding a
// body one byte short of the 1 MiB limit, then all of them finished at once with the
// bootstrap cookie, so that every one is parsed as a form.
TEST(WebUIBounds, EveryConnectionHoldingABody) {
  BootstrapAgent a;
  ASSERT_TRUE(a.ready());
  // The form's CSRF value, from the page itself.
  const std::string page = testutil::ExchangeLoopback(
      a.port,
      "GET /enrol?t=" + a.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      10s);
  const std::string mark = "name=\"csrf\" value=\"";
  const size_t at = page.find(mark);
  ASSERT_NE(at, std::string::npos) << page;
  const size_t from = at + mark.size();
  const std::string csrf = page.substr(from, page.find('"', from) - from);
  const long base = statusKiB(a.agent->pid(), "VmRSS");
  constexpr size_t kConns = 128;
  constexpr size_t kBody = size_t(1) << 20;
  const std::string head =
      "POST /enrol HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: nimbrook_bootstrap=" + a.token() +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  std::string body = "csrf=" + csrf + "&agent_id=";
  body.resize(kBody, 'a');
  std::vector<int> fds;
  for (size_t i = 0; i < kConns; ++i) {
    int fd = testutil::DialLoopback(a.port);
    ASSERT_GE(fd, 0);
    std::string msg = head + body.substr(0, kBody - 1);
    std::string_view left = msg;
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "connection " << i;
      left.remove_prefix(size_t(n));
    }
    fds.push_back(fd);
    a.drain(1ms);
  }
  // Settled: the agent has read what the sockets held.
  long held = 0;
  for (int quiet = 0; quiet < 5;) {
    a.drain(200ms);
    const long now = statusKiB(a.agent->pid(), "VmRSS");
    quiet = now > held ? 0 : quiet + 1;
    held = std::max(held, now);
  }
  for (int fd : fds) (void)::send(fd, &body.back(), 1, MSG_NOSIGNAL);
  // Each answer ends its connection; the wait for one is long because a loaded machine parses
  // the other bodies first.
  int pages = 0;
  for (int fd : fds) {
    pages +=
        testutil::ReadUntilQuiet(fd, 60s).find("agent_id should be a UUID") != std::string::npos;
  }
  a.drain(200ms);
  const long peak = statusKiB(a.agent->pid(), "VmHWM");
  std::cout << "agent resident set: " << base / 1024 << " MiB idle, " << held / 1024 << " MiB with "
            << kConns << " bodies of 1 MiB held, " << peak / 1024
            << " MiB at the peak when all were parsed\n";
  EXPECT_EQ(pages, int(kConns));
  // The README's bound: a connection holds at most its header, read buffer and body (1.2 MiB),
  // and for a form the parsed fields (up to 1 MiB more). A sanitized build pays for redzones
  // and for the freed memory it holds back.
#ifdef __SANITIZE_ADDRESS__
  constexpr double kOverhead = 1.5;
#else
  constexpr double kOverhead = 1.0;
#endif
  EXPECT_LT(double(held - base), kOverhead * 128 * 1.25 * 1024) << "KiB held";
  EXPECT_LT(double(peak - base), kOverhead * 300 * 1024) << "KiB at the peak";
  a.stop();
}

// A configuration with log_level error still shows the operator the way in.
TEST(WebUIBounds, BootstrapURLWhateverTheLevel) {
  BootstrapAgent a("log_level: error\n");
  ASSERT_TRUE(a.agent->started());
  ASSERT_TRUE(a.agent->readUntil("bootstrap_url", Clock::now() + 60s)) << a.agent->out();
  a.drain(500ms);
  size_t urls = 0;
  for (const auto& l : testutil::SplitLines(a.agent->out())) {
    auto rec = Json::parse(l, nullptr, false);
    if (!rec.is_object()) continue;
    if (rec.contains("bootstrap_url")) {
      ++urls;
      EXPECT_EQ(rec["level"], "INFO");
      EXPECT_TRUE(rec["bootstrap_url"].get<std::string>().starts_with(
          "http://127.0.0.1:" + std::to_string(a.port) + "/enrol?t="));
    } else {
      EXPECT_NE(rec["level"], "INFO") << l;
    }
  }
  EXPECT_EQ(urls, 1u) << a.agent->out();
  a.stop();
}

std::string base64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// One kept-alive client connection, over TLS when the listener speaks it.
class Conn {
 public:
  Conn(int port, SSL_CTX* tls) : fd_(testutil::DialLoopback(port)) {
    // Every exchange is bounded: a read that waits longer fails.
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (fd_ >= 0 && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) close();
    }
  }
  ~Conn() { close(); }
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view s) {
    while (ok() && !s.empty()) {
      const int n = ssl_ != nullptr ? SSL_write(ssl_, s.data(), int(s.size()))
                                    : int(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return ok();
  }
  // Reads until the text holds `until`; false when the connection ends first.
  bool readUntil(std::string_view until) {
    std::string got;
    char buf[4096];
    while (ok() && got.find(until) == std::string::npos) {
      const int n =
          ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : int(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return ok();
  }

 private:
  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
  SSL* ssl_ = nullptr;
};

// Sign-in callbacks whose token names a 46,000-byte key id, 100 on each of four kept-alive
// connections, as fast as they go: each is refused, and the log grows by a few kilobytes.
TEST(WebUIBounds, SignInFloodCostsAFewKilobytesOfLog) {
  testutil::TempDir tmp, varlib;
  const std::string dir = tmp.path();
  testutil::Subprocess core(
      fakecore::ScenarioArgs(dir, Json{{"web_ui_policy", {{"mode", "on"}}}}, "agent-7"),
      NB_FAKECORE_BIN);
  const std::string coreURL = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(coreURL.empty()) << core.out();
  const int port = testutil::FreeLoopbackPort();
  std::ofstream(dir + "/auth.yaml") << "routers: []\n";
  std::ofstream(dir + "/config.yaml")
      << "core_url: " << coreURL << "\nca_file: " << dir << "/core/ca.pem\n"
      << "agent_id: agent-7\nagent_token: t0\nweb_ui_bind: 127.0.0.1:" << port
      << "\nauth_file: " << dir << "/auth.yaml\nweb_ui_remote_tunnel: false\n";
  auto agent = startAgent(varlib.path(), dir + "/config.yaml", {});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(agent->readUntil("web-ui server started", Clock::now() + 60s)) << agent->out();
  ASSERT_TRUE(agent->readUntil("job worker started", Clock::now() + 60s)) << agent->out();
  bool https = false;
  for (const auto& l : testutil::SplitLines(agent->out())) {
    auto rec = Json::parse(l, nullptr, false);
    if (rec.is_object() && rec.value("msg", "") == "web-ui server started") {
      https = rec.value("scheme", "") == "https";
    }
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(
      https ? SSL_CTX_new(TLS_client_method()) : nullptr, SSL_CTX_free);

  const std::string kid(46000, 'k');
  const std::string token = base64url(R"({"alg":"RS256","kid":")" + kid + R"("})") + "." +
                            base64url(R"({"aud":"agent-7"})") + ".c2ln";
  const std::string request =
      "GET /sso/callback?nimbrook_sso_token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  agent->readUntil("\x01never", Clock::now() + 1s);
  const size_t before = agent->out().size();
  constexpr int kConns = 4, kEach = 100;
  std::atomic<int> refused{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&] {
      Conn c(port, tls.get());
      for (int n = 0; n < kEach && c.send(request) && c.readUntil("Forbidden\n"); ++n) ++refused;
      ++ended;
    });
  }
  // The agent's output is read meanwhile, so its log never waits on a full pipe.
  while (ended < kConns) agent->readUntil("\x01never", Clock::now() + 200ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  for (auto& c : clients) c.join();
  agent->readUntil("\x01never", Clock::now() + 1s);
  const std::string grown = agent->out().substr(before);
  size_t failed = 0;
  for (const auto& l : testutil::SplitLines(grown)) {
    auto rec = Json::parse(l, nullptr, false);
    if (!rec.is_object() || rec.value("msg", "") != "sso callback verify failed") continue;
    ++failed;
    EXPECT_LE(rec.value("err", "").size(), 512u);
  }
  std::cout << refused << " sign-in callbacks refused in " << took.count() << " ms ("
            << token.size() << "-byte tokens); the log grew by " << grown.size() << " bytes, "
            << failed << " of them recording a refusal\n";
  EXPECT_EQ(refused, kConns * kEach);
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 5u);
  EXPECT_LT(grown.size(), 16u * 1024);

  ::kill(agent->pid(), SIGTERM);
  auto st = agent->finish(Clock::now() + 15s);
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << agent->out();
  ::kill(core.pid(), SIGTERM);
  core.finish(Clock::now() + 10s);
}

}  // namespace
}  // namespace nimbrook
