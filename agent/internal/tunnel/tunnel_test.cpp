/*
 * Tests the tunnel client, from the order of its dial targets and its defaults up to whole
 * sessions against a broker subprocess. The plain tests build a Config, call New and compare
 * dialTargets, config() and the settings helpers. The Run tests drive the back-off through a
 * FakeClock and read each wait from a CapturedLog. BrokerTest starts the broker executable with
 * certificates from a test CA and sends HTTP text through the broker's proxy port onto streams of
 * the current session. Its handler records every request it is given under mu_, which shows which
 * requests got past the capability layer.
 */
#include "internal/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/pki/test_ca.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/running.h"
#include "testing/testutil/subprocess.h"

namespace nimbrook::tunnel {
namespace {

using namespace std::chrono_literals;

// A TLS write to a broker that has just closed (a refused handshake) raises SIGPIPE; the agent
// ignores it process-wide, and so does this test.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  // signal returns SIG_ERR on failure; the constant only makes the call run during static
  // initialisation, before any test starts.
  return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}();

TEST(DialTargetsTest, HintsFirstThenTheBroker) {
  using T = std::vector<dialTarget>;
  // Two IPv4 hints and one IPv6 hint under one name, so the cases check both the order and that
  // the hint name goes with every hint target but never with the broker target.
  const Endpoint ep{"broker.test", {"127.0.0.10", "127.0.0.11"}, {"::1"}};
  struct Case {
    std::string name, broker;
    std::optional<Endpoint> hints;
    // False leaves cfg.Endpoint empty, which differs from a source that returns nullopt: with ep
    // in place, only the empty source drops the hints.
    bool hintSource;
    T want;
  } cases[] = {
      {"hints and broker", "127.0.0.7:8443", ep, true,
       T{{"[::1]:8443", "broker.test"},
         {"127.0.0.10:8443", "broker.test"},
         {"127.0.0.11:8443", "broker.test"},
         {"127.0.0.7:8443", ""}}},
      {"broker without port: hints on 443", "127.0.0.7", ep, true,
       T{{"[::1]:443", "broker.test"},
         {"127.0.0.10:443", "broker.test"},
         {"127.0.0.11:443", "broker.test"},
         {"127.0.0.7", ""}}},
      {"IPv4 hint with a port is bracketed", "127.0.0.7:8443", Endpoint{"", {"127.0.0.1:9"}, {}},
       true, T{{"[127.0.0.1:9]:8443", ""}, {"127.0.0.7:8443", ""}}},
      {"bracketed IPv6 broker", "[::1]:9443", Endpoint{"n", {}, {"::2"}}, true,
       T{{"[::2]:9443", "n"}, {"[::1]:9443", ""}}},
      {"no hints", "127.0.0.7:8443", std::nullopt, true, T{{"127.0.0.7:8443", ""}}},
      {"no hint source", "127.0.0.7:8443", ep, false, T{{"127.0.0.7:8443", ""}}},
      {"no broker", "", Endpoint{"n", {"127.0.0.10"}, {}}, true, T{{"127.0.0.10:443", "n"}}},
      {"nothing", "", std::nullopt, true, T{}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.BrokerAddr = c.broker;
    // The lambda holds its own copy of the case's hints, so the source does not refer to the loop
    // variable.
    if (c.hintSource) cfg.Endpoint = [h = c.hints] { return h; };
    // The client is only built, never run; dialTargets computes the list on its own.
    EXPECT_EQ(New(cfg)->dialTargets(), c.want) << c.name;
  }
}

TEST(TunnelDefaultsTest, NewAppliesDefaultsAndTheMultiplexerSettings) {
  // A zero Config tests the defaults: each zero duration becomes 1 s, 30 s or 15 s.
  auto c = New(Config{});
  EXPECT_EQ(c->config().MinBackoff, 1s);
  EXPECT_EQ(c->config().MaxBackoff, 30s);
  EXPECT_EQ(c->config().DialTimeout, 15s);
  auto y = yamuxConfig();
  EXPECT_EQ(y.AcceptBacklog, 256u);
  EXPECT_EQ(y.KeepAliveInterval, 30s);
  EXPECT_EQ(y.WriteTimeout, 10s);
  EXPECT_EQ(y.MaxStreamWindow, 262144u);
  EXPECT_EQ(y.StreamCloseTimeout, 5min);
  EXPECT_EQ(y.MaxClosedStreams, 1024u);
  auto o = streamOptions();
  EXPECT_EQ(o.timeouts.readHeader, 10s);
  EXPECT_EQ(o.timeouts.read, 60s);
  EXPECT_EQ(o.timeouts.write, 60s);
  EXPECT_EQ(o.timeouts.idle, 120s);
  // maxConns is kMaxStreams, which is httpd::kMaxConns; this pins it at 128.
  EXPECT_EQ(o.maxConns, 128u);
}

TEST(TunnelRunTest, NoBrokerAddressWarnsOnceAndReturns) {
  base::CapturedLog log;
  bool asked = false;
  Config cfg;
  cfg.Logger = log.logger();
  // The hint source sets asked, so the test can show that Run returns before it asks for hints
  // when BrokerAddr is empty.
  cfg.Endpoint = [&] {
    asked = true;
    return std::optional<Endpoint>(Endpoint{"n", {"127.0.0.1"}, {}});
  };
  // A background context never ends, so this call returns only because of the missing broker
  // address.
  New(cfg)->Run(base::Context::Background());
  auto w = log.find("tunnel enabled but no broker address configured — not starting");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "WARN");
  EXPECT_EQ(w[0]["component"], "tunnel");
  EXPECT_FALSE(asked) << "nothing is dialled";
  // serveOnce has no such early return: with neither a broker nor a hint source, its target list
  // is empty and it fails with this message.
  auto none = New(Config{})->serveOnce(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no dial targets");
}

// Waits between attempts: 1, 2, 4, 8, 16, 30, 30 s on the clock, and nothing is dialled
// while waiting.
TEST(TunnelRunTest, BackoffDoublesUpToTheMaximum) {
  // A loopback port that is known to be closed, so every dial is refused at once and each attempt
  // ends straight away.
  testutil::ClosedLoopbackPort closed;
  base::FakeClock clock;
  base::CapturedLog log;
  Config cfg;
  cfg.BrokerAddr = "127.0.0.1:" + std::to_string(closed.port());
  cfg.Logger = log.logger();
  cfg.Clock = &clock;
  auto c = New(cfg);
  // Running calls Run on another thread with a context that ends when run goes out of scope.
  testutil::Running run([&](const base::Context& ctx) { c->Run(ctx); });
  const std::vector<base::Duration> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    // Both conditions must hold before the clock moves: the i+1-th warning and exactly one sleeper
    // mean that Run is inside the wait that Advance has to release.
    ASSERT_TRUE(testutil::Eventually([&] {
      return log.find("tunnel session ended; reconnecting").size() == i + 1 &&
             clock.Sleepers() == 1;
    })) << i;
    auto w = log.find("tunnel session ended; reconnecting")[i];
    // The wait is logged in nanoseconds; for example, 2 s is logged as 2000000000.
    EXPECT_EQ(w["backoff"], std::chrono::nanoseconds(want[i]).count()) << i;
    // The text leaves out its first letter, so it matches whether the error starts "Connection" or
    // "connection".
    EXPECT_NE(w["err"].get<std::string>().find("onnection refused"), std::string::npos) << w.dump();
    // Stopping 1 ms short of the wait must not start a new attempt, so the count stays at i+1; the
    // last 1 ms then releases it. At i = 5, that is 29.999 s and then 1 ms.
    clock.Advance(want[i] - 1ms);
    EXPECT_EQ(log.find("tunnel session ended; reconnecting").size(), i + 1);
    clock.Advance(1ms);
  }
}

// ---- Against Debian's Go yamux as the broker ----

class GoBroker {
 public:
  // Starts the broker in proxy mode with the server certificate and the CA, waits up to 20 s for
  // "proxy=" and then for the rest of that line, and only then parses the output. If that text
  // never comes, addr stays empty, and SetUp fails with the output.
  GoBroker(const testpki::TestCA& ca, const testpki::IssuedCert& server) {
    proc_ = std::make_unique<testutil::Subprocess>(
        std::vector<std::string>{"-mode=proxy", "-cert", server.cert_file, "-key", server.key_file,
                                 "-ca", ca.ca_file()},
        NB_YAMUX_BROKER);
    if (!proc_->readUntil("proxy=", std::chrono::steady_clock::now() + 20s)) return;
    proc_->readUntil("\n", std::chrono::steady_clock::now() + 5s);
    for (const auto& l : testutil::SplitLines(proc_->out())) {
      if (l.starts_with("addr=")) addr = l.substr(5);
      // Taking what follows the last colon gives the port even when the host part holds colons.
      if (l.starts_with("proxy=")) proxyPort = std::stoi(l.substr(l.rfind(':') + 1));
    }
  }
  bool await(const std::string& line) {
    // Adding the newline means the text must end a line, so a line that merely begins with it does
    // not count.
    return proc_->readUntil(line + "\n", std::chrono::steady_clock::now() + 20s);
  }
  // SIGUSR1 makes the broker end its current session; on the agent's side this is logged as err
  // "EOF".
  void closeSession() { ::kill(proc_->pid(), SIGUSR1); }
  const std::string& out() const { return proc_->out(); }
  // One HTTP/1.1 exchange through the broker onto a stream of the current session.
  std::string request(const std::string& text) {
    return testutil::ExchangeLoopback(proxyPort, text);
  }

  std::string addr;
  int proxyPort = 0;

 private:
  std::unique_ptr<testutil::Subprocess> proc_;
};

class FakeVerifier : public Verifier {
 public:
  Result<Capability> Verify(std::string_view token, std::string_view agentID) const override {
    // Only the token "good" for agent-1 yields a capability; a missing header or any other token
    // is refused.
    if (token == "good" && agentID == "agent-1") return Capability{"o", "agent-1", "", ""};
    return base::Failf("refused");
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when the broker executable is absent or cannot be run.
    if (::access(NB_YAMUX_BROKER, X_OK) != 0) GTEST_SKIP() << "the Go broker was not built";
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto server = ca_->IssueServer("broker");
    // The broker logs client_cn=agent-1 once mutual TLS has checked this client certificate.
    auto agent = ca_->IssueClient("agent", "agent-1");
    ASSERT_TRUE(server && agent);
    broker_ = std::make_unique<GoBroker>(*ca_, *server);
    ASSERT_FALSE(broker_->addr.empty()) << broker_->out();
    cfg_.BrokerAddr = broker_->addr;
    cfg_.TLSConfig.ca_file = ca_->ca_file();
    cfg_.TLSConfig.cert_file = agent->cert_file;
    cfg_.TLSConfig.key_file = agent->key_file;
    cfg_.AgentID = "agent-1";
    cfg_.Verifier = std::make_shared<FakeVerifier>();
    // The tests expect the recorded header to be empty for admitted requests, so the token has
    // been taken out by the time the handler runs.
    cfg_.Handler = [this](httpd::Request& req, httpd::Response& res) {
      std::lock_guard l(mu_);
      seen_.push_back(req.path + " cap=" + std::string(req.HeaderValue(kCapabilityHeader)));
      res.body = "hello " + req.path;
    };
    cfg_.Logger = log_.logger();
    // With the fake clock, a reconnect wait passes only when a test advances it.
    cfg_.Clock = &clock_;
  }
  size_t warns() { return log_.find("tunnel session ended; reconnecting").size(); }

  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<GoBroker> broker_;
  base::FakeClock clock_;
  base::CapturedLog log_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// Carries the token that FakeVerifier admits; Connection: close ends the broker's exchange after
// one reply.
const std::string kGet =
    "GET /status?x=1 HTTP/1.1\r\nHost: agent\r\nX-Nimbrook-Tunnel-Capability: good\r\n"
    "Connection: close\r\n\r\n";

TEST_F(BrokerTest, ServesThroughTheBrokerAndReconnectsAfterItEndsTheSession) {
  auto c = New(cfg_);
  std::optional<testutil::Running> run;
  run.emplace([&](const base::Context& ctx) { c->Run(ctx); });
  // The broker line shows that the mutual-TLS handshake passed with the agent's name; the log line
  // shows that the client counted the session as established.
  ASSERT_TRUE(broker_->await("session=1 client_cn=agent-1")) << broker_->out();
  ASSERT_TRUE(
      testutil::Eventually([&] { return !log_.find("tunnel session established").empty(); }));
  auto est = log_.find("tunnel session established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0]["broker"], broker_->addr);
  EXPECT_EQ(est[0]["component"], "tunnel");

  auto reply = broker_->request(kGet);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_NE(reply.find("\r\n\r\nhello /status"), std::string::npos) << reply;
  // This request has no capability header, so the layer answers 401 itself; the single entry in
  // seen_ confirms that the handler never saw it.
  reply = broker_->request("GET / HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 401") << reply;
  EXPECT_NE(reply.find("missing tunnel capability"), std::string::npos) << reply;
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(seen_, std::vector<std::string>{"/status cap="});
  }

  // The broker ends each session; every end is logged with the wait that follows, and the
  // waits keep growing although each session was good.
  for (int i = 1; i <= 3; ++i) {
    broker_->closeSession();
    ASSERT_TRUE(testutil::Eventually([&] { return warns() == size_t(i); })) << broker_->out();
    auto w = log_.find("tunnel session ended; reconnecting")[i - 1];
    EXPECT_EQ(w["level"], "WARN");
    EXPECT_EQ(w["err"], "EOF") << w.dump();
    // The expected waits are 1, 2 and 4 s for i = 1 to 3, written in nanoseconds. They double even
    // though every session was good, because the back-off is never reset.
    EXPECT_EQ(w["backoff"], (int64_t(1) << (i - 1)) * 1000000000) << w.dump();
    // Advancing before Run sleeps would be lost, so the test first waits for exactly one sleeper.
    ASSERT_TRUE(testutil::Eventually([&] { return clock_.Sleepers() == 1; }));
    clock_.Advance(std::chrono::seconds(1 << (i - 1)));
    // The next session number shows that the wait led to a fresh connection and handshake.
    ASSERT_TRUE(broker_->await("session=" + std::to_string(i + 1) + " client_cn=agent-1"))
        << broker_->out();
    reply = broker_->request(kGet);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << i << reply;
  }

  // The end of the run closes the session at once and Run returns without another wait.
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying Running ends the context; Run must close the session and return within 2 s of real
  // time, with no wait on the fake clock.
  run.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // "ended=4" is the broker seeing the fourth session end, the one that the end of the run closed.
  EXPECT_TRUE(broker_->await("ended=4")) << broker_->out();
  EXPECT_EQ(warns(), 3u) << "a session we closed is no failure";
}

// With every stream of the session busy, the broker's next stream is refused (reset, so the
// broker closes its connection unanswered) with a warning, and the session goes on.
TEST_F(BrokerTest, StreamsPastTheBoundAreRefusedAndTheSessionGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  size_t entered = 0;    // guarded by mu
  bool release = false;  // guarded by mu
  Config cfg = cfg_;
  // /hold requests block inside the handler until release is set, and each one counts itself, so
  // the test can fill every stream slot and know when all are busy.
  cfg.Handler = [&](httpd::Request& req, httpd::Response& res) {
    if (req.path == "/hold") {
      std::unique_lock l(mu);
      ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    res.body = "done " + req.path;
  };
  auto c = New(cfg);
  testutil::Running run([&](const base::Context& ctx) { c->Run(ctx); });
  ASSERT_TRUE(broker_->await("session=1 client_cn=agent-1")) << broker_->out();
  const std::string hold =
      "GET /hold HTTP/1.1\r\nHost: agent\r\nX-Nimbrook-Tunnel-Capability: good\r\n"
      "Connection: close\r\n\r\n";
  std::vector<int> held;
  // Each connection to the proxy port becomes one stream of the session, so kMaxStreams
  // connections use up the bound.
  for (size_t i = 0; i < kMaxStreams; ++i) {
    int fd = testutil::DialLoopback(broker_->proxyPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL), ssize_t(hold.size()));
    held.push_back(fd);
  }
  {
    std::unique_lock l(mu);
    // Waits up to 60 s until every held request is inside the handler, so the bound is truly full
    // before the next two requests.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return entered == kMaxStreams; })) << entered;
  }
  // A stream past the bound is reset, and the broker closes the connection without a reply, so the
  // exchange returns an empty string.
  EXPECT_EQ(broker_->request(kGet), "");
  EXPECT_EQ(broker_->request(kGet), "");
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  auto limit = log_.find("tunnel stream limit reached; closing slow, idle or new streams");
  // Both refusals are logged, so there are two warnings and not one.
  EXPECT_EQ(limit.size(), 2u) << "each refusal within the pace";
  for (const auto& w : limit) {
    EXPECT_EQ(w["level"], "WARN");
    EXPECT_EQ(w["limit"], kMaxStreams);
  }
  for (int fd : held) {
    std::string got;
    char buf[4096];
    // Reads until the broker closes the connection; Connection: close makes the released handler's
    // reply the end of each stream.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    EXPECT_NE(got.find("\r\n\r\ndone /hold"), std::string::npos) << got;
    ::close(fd);
  }
  auto reply = broker_->request(kGet);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(warns(), 0u) << "the session never ended";
  // No "session=2" in the output means the client never reconnected.
  EXPECT_EQ(broker_->out().find("session=2"), std::string::npos) << broker_->out();
}

// The path-cleaning redirect comes before the capability check, so anyone who can reach the
// broker gets it: its Location names a path on this agent whatever the path decodes to.
TEST_F(BrokerTest, CleaningRedirectStaysOnTheAgentBeforeTheCapabilityCheck) {
  auto c = New(cfg_);
  testutil::Running run([&](const base::Context& ctx) { c->Run(ctx); });
  ASSERT_TRUE(broker_->await("session=1 client_cn=agent-1")) << broker_->out();
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/%5Cevil.example//", "/%5Cevil.example/"},
      {"/%09/evil.example//", "/%09/evil.example/"},
      {"/\\evil.example//__tunnel/establish?cap=x", "/%5Cevil.example/__tunnel/establish?cap=x"},
      {"/%0D%0A/evil.example/.", "/%0D%0A/evil.example"},
  };
  // Each target has a double slash or a trailing dot that the cleaning removes. The expected
  // Location keeps encoded bytes encoded and turns the raw backslash into %5C, so it is always a
  // path on this agent.
  for (const auto& tc : cases) {
    auto reply = broker_->request("GET " + tc.target +
                                  " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 301 ") << tc.target << "\n" << reply;
    EXPECT_NE(reply.find("\r\nLocation: " + tc.location + "\r\n"), std::string::npos)
        << tc.target << "\n"
        << reply;
  }
  std::lock_guard l(mu_);
  // None of these requests carries a capability, and the redirect is sent before the check, so
  // none of them reaches the handler.
  EXPECT_TRUE(seen_.empty());
}

// The streams share the listeners' read loop and its bounds: a chunk-size line or a trailer
// section that never ends is answered 400 before any capability is asked for, the stream is
// closed, and the session goes on.
TEST_F(BrokerTest, EndlessChunkLinesAndTrailersAreCut) {
  auto c = New(cfg_);
  testutil::Running run([&](const base::Context& ctx) { c->Run(ctx); });
  ASSERT_TRUE(broker_->await("session=1 client_cn=agent-1")) << broker_->out();
  const std::string post =
      "POST /logout HTTP/1.1\r\nHost: agent\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 16 KiB of 'b' per send makes a chunk extension that never reaches a line end.
  const std::string ext(16 * 1024, 'b');
  const struct {
    std::string name, start;
    std::function<std::string()> more;
  } cases[] = {
      {"endless extension", post + "1;a=", [&] { return ext; }},
      {"endless trailer lines", post + "0\r\n",
       [] { return "X-T: " + std::string(200, 'a') + "\r\n"; }},
  };
  for (const auto& tc : cases) {
    size_t sent = 0;
    // Keeps sending more() until a reply comes, up to 64 MiB (64 << 20) or 10 s; sent reports how
    // many bytes went out before the answer.
    auto reply = testutil::SendUntilAnswered(broker_->proxyPort, tc.start, tc.more,
                                             size_t(64) << 20, &sent, 10s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << tc.name << " after " << sent << " bytes\n"
                                                   << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("\r\n\r\nBad Request: chunk line or trailer section too long\n"))
        << tc.name << "\n"
        << reply.substr(0, 200);
  }
  auto reply = broker_->request(kGet);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
  std::lock_guard l(mu_);
  // Only the final GET reached the handler: each chunked POST got its 400 before any capability
  // check.
  EXPECT_EQ(seen_, std::vector<std::string>{"/status cap="});
  EXPECT_EQ(warns(), 0u) << "the session never ended";
}

// The resident set of this process, in KiB.
long residentKiB() {
  // Reads VmRSS from the Linux status file. stol skips the spaces after the six-character prefix
  // and stops at " kB"; without the file or the line, the result is -1.
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A broker that on each stream reads the answer, then writes 250 KB and never closes: the
// streams the agent closed keep nothing of it, so memory stays flat however many there are.
// The session's counters tell (the broker's ping settles them first); the resident set is
// printed for the record.
TEST(TunnelFloodTest, DataForClosedStreamsIsDropped) {
  if (::access(NB_YAMUX_BROKER, X_OK) != 0) GTEST_SKIP() << "the Go broker was not built";
  // 200 streams of 250,000 bytes, so the dropped-byte counter must reach 50,000,000.
  constexpr int kStreams = 200, kBytes = 250 * 1000;
  testutil::Subprocess broker(
      {"-mode=flood", "-streams=" + std::to_string(kStreams), "-bytes=" + std::to_string(kBytes)},
      NB_YAMUX_BROKER);
  ASSERT_TRUE(broker.readUntil("\n", std::chrono::steady_clock::now() + 20s)) << broker.err();
  const std::string& out = broker.out();
  ASSERT_TRUE(out.starts_with("addr=127.0.0.1:")) << out;
  const int port = std::stoi(out.substr(15));
  // A yamux client session over a plain loopback socket, with no TLS, to the flood broker;
  // serveSession is then tested without Run or serveOnce.
  auto session =
      yamux::Session::Client(yamux::SocketTransport(testutil::DialLoopback(port)), yamuxConfig());
  ASSERT_TRUE(session) << session.error().message();
  Config cfg;
  cfg.AgentID = "agent-1";
  // No Verifier is set, so under Config's rule no request is admitted; the broker still reads an
  // answer on each stream.
  cfg.Handler = [](httpd::Request&, httpd::Response&) {};
  auto c = New(cfg);
  const long before = residentKiB();
  std::optional<base::Status> served;
  // serveSession runs on its own thread until the session ends, and served records that it
  // returned.
  std::thread serve([&] { served = c->serveSession(base::Context::Background(), *session, "b"); });
  ASSERT_TRUE(broker.readUntil("flooded=" + std::to_string(kStreams) + "\n",
                               std::chrono::steady_clock::now() + 120s))
      << broker.out();
  const long after = residentKiB();
  auto stats = (*session)->Stats();
  // After "flooded=", nothing is buffered, every flooded byte was dropped, and every stream is
  // held as closed.
  EXPECT_EQ(stats.BufferedBytes, 0u);
  EXPECT_EQ(stats.DroppedBytes, uint64_t(kStreams) * kBytes);
  EXPECT_EQ(stats.ClosedHeld, size_t(kStreams));
  std::cout << "resident set before " << before << " KiB, after " << kStreams << " streams of "
            << kBytes << " bytes " << after << " KiB\n";
  ::kill(broker.pid(), SIGUSR1);
  ASSERT_TRUE(broker.finish(std::chrono::steady_clock::now() + 60s));
  serve.join();
  // The last output line is the broker's JSON report, parsed without exceptions.
  auto rep = nlohmann::json::parse(testutil::SplitLines(broker.out()).back(), nullptr, false);
  EXPECT_TRUE(rep.value("ok", false)) << rep.dump();
  EXPECT_EQ(rep.value("served", 0), kStreams) << rep.dump();
  EXPECT_EQ(rep.value("reset", 0), 0) << rep.dump();
  ASSERT_TRUE(served);
  EXPECT_TRUE((*session)->Ended()) << "the broker ended the session";
}

// Each hint is verified under the hint's server name; a hint that fails (a wrong name, an
// IPv4 text with a port) gives way to the next target.
TEST_F(BrokerTest, HintsAreDialledFirstWithTheirServerName) {
  // The broker's port, which is also the port the hints are dialled on.
  const std::string port = broker_->addr.substr(broker_->addr.rfind(':') + 1);
  struct Case {
    std::string name;
    Endpoint hints;
    bool handshakeFails;
  } cases[] = {
      {"name the certificate carries", Endpoint{"localhost", {"127.0.0.1"}, {}}, false},
      {"another name", Endpoint{"broker.invalid", {"127.0.0.1"}, {}}, true},
      {"IPv4 with a port", Endpoint{"", {"127.0.0.1:" + port}, {}}, false},
  };
  // The broker numbers sessions across the whole process, so the count carries over from one case
  // to the next.
  int session = 0;
  for (const auto& c : cases) {
    Config cfg = cfg_;
    // Each case gets a fresh client that reports only that case's hint.
    cfg.Endpoint = [h = c.hints] { return std::optional<Endpoint>(h); };
    auto cl = New(cfg);
    // Only output written after this point counts, so a handshake error from an earlier case does
    // not count here.
    const size_t before = broker_->out().size();
    {
      // serveOnce makes a single attempt; when it succeeds, leaving the scope ends the context and
      // closes the session.
      testutil::Running run([&](const base::Context& ctx) { (void)cl->serveOnce(ctx); });
      ASSERT_TRUE(broker_->await("session=" + std::to_string(++session) + " client_cn=agent-1"))
          << c.name << broker_->out();
    }
    // A failed handshake is logged by the broker, yet the session still comes, from the broker
    // target. A hint with a port gives no handshake error because the bracketed text is never
    // reached over TLS.
    EXPECT_EQ(broker_->out().find("handshake_error", before) != std::string::npos, c.handshakeFails)
        << c.name << broker_->out();
  }
}

}  // namespace
}  // namespace nimbrook::tunnel
