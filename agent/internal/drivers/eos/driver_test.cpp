// The driver against the fake eAPI endpoint: the runner's wire form and errors, the deploy's
// command sequences, collection, queries and the operations EOS does not offer.
#include <gtest/gtest.h>

#include <thread>

#include "internal/drivers/eos/eos.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/failure.h"
#include "internal/httpc/httpc.h"
#include "testing/fakeeapi/fake_eapi.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"

namespace nimbrook::eos {
namespace {

using namespace std::chrono_literals;
using base::Context;
using fakeeapi::FakeEAPI;
using Cmds = std::vector<std::string>;

// A neighbour answer whose default VRF lists the peer, as the switch prints it.
fakeeapi::JSON listedPeer(const std::string& printed) {
  // Builds the answer with fmt::format, so the doubled braces are literal JSON braces and only the
  // peer address is filled in; the driver's neighbour read then finds that peer under the default
  // VRF's peerList.
  return fakeeapi::JSON::parse(fmt::format(
      R"({{"vrfs":{{"default":{{"peerList":[{{"peerAddress":"{}","state":"Established"}}]}}}}}})",
      printed));
}

// Each test gets a new test CA and a new fake endpoint that accepts admin/s3cret and answers "show
// version", so every driver's Connect can pass its probe unless a test changes that.
class EosDriverTest : public ::testing::Test {
 protected:
  // The CA must exist before start(), which hands it to the server to issue the endpoint's
  // certificate; ASSERT_TRUE here stops the test before any dial is made.
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    start("admin", "s3cret");
  }

  // Resets fake_ first so the previous server is gone before a new one starts; tests call it again
  // to change the accepted credentials or to give each table case a fake with an empty record and
  // no leftover errors.
  void start(const std::string& user, const std::string& pass) {
    fake_.reset();
    auto f = FakeEAPI::Start({.username = user, .password = pass, .server = {.ca = ca_.get()}});
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
    // The probe Connect sends is "show version", and HealthCheck and CollectState build their
    // facts from these fields, so every test relies on this answer.
    fake_->SetAnswer("show version", {{"version", "4.30.1F"},
                                      {"modelName", "DCS-7050SX3"},
                                      {"hostname", "leaf1"},
                                      {"serialNumber", "SSJ123"},
                                      {"uptime", 12.5}});
  }

  // Points the driver at the loopback address and the port the fake was given.
  drivers::Target target() const {
    return {.RouterID = "r1", .Host = "127.0.0.1", .Port = fake_->port(), .Platform = "eos"};
  }
  // The bundle is the test CA's file, so the driver trusts the certificate the fake was issued
  // from ca_; tests pass other credentials to see refusals.
  drivers::AuthProfile auth(std::string user = "admin", std::string pass = "s3cret") const {
    return {.Username = user, .Password = pass, .RouterCAFile = ca_->ca_file()};
  }

  // A connected driver; the fake's record starts empty after the probe.
  std::unique_ptr<Driver> connected() {
    // Connect sends a probe that lands in the fake's record; Clear afterwards means calls() and
    // Calls() in a test hold only what the test's own step sent. EXPECT rather than ASSERT because
    // the function must still return the driver.
    auto d = std::make_unique<Driver>(opts());
    auto s = d->Connect(Context::Background(), target(), auth());
    EXPECT_TRUE(s) << s.error().message();
    fake_->Clear();
    return d;
  }

  // Commands of every call since the last Clear, "enable" left out, one string per call.
  std::vector<std::string> calls() const {
    // Every runner call carries "enable" first (RunnerWireForm shows it), so dropping it lets the
    // tables list only the commands that matter; a call holding nothing but "enable" would give an
    // empty string.
    std::vector<std::string> out;
    for (const auto& c : fake_->Calls()) {
      std::string line;
      for (const auto& cmd : c.cmds) {
        if (cmd == "enable") continue;
        // Commands of one call are joined with " | ", so "a | b" means both went out in a single
        // request and two strings mean two requests.
        if (!line.empty()) line += " | ";
        line += cmd;
      }
      out.push_back(line);
    }
    return out;
  }

  // Every driver built from opts() shares the fixture's fake clock and the one dial gate.
  Driver::Options opts() { return {.clock = &clock_, .gate = gate_.get()}; }

  // The fake clock stands at 1'700'000'000 s; CollectState's uptimes are reckoned against it, so
  // upDownTime now - 3600 gives 3600 seconds.
  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1'700'000'000))};
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate();
  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<FakeEAPI> fake_;
};

// Checks the JSON-RPC form the runner sends: the answer holds one entry more than the commands
// because "enable" goes first, so index 1 is the first command's answer; two commands give three
// entries.
TEST_F(EosDriverTest, RunnerWireForm) {
  Driver d(opts());
  ASSERT_TRUE(d.Connect(Context::Background(), target(), auth()));
  EXPECT_EQ(d.baseURL(), fmt::format("https://127.0.0.1:{}/command-api", fake_->port()));
  // Set only now, after Connect, because the probe asks for "show version" alone.
  fake_->SetAnswer("show clock", {{"utcTime", 1.0}});
  auto ans = d.runCmds(Context::Background(), {"show version", "show clock"});
  ASSERT_TRUE(ans) << ans.error().message();
  ASSERT_EQ(ans->size(), 3u);
  EXPECT_EQ((*ans)[1]["hostname"], "leaf1");  // the answer to the first command
  EXPECT_EQ((*ans)[2]["utcTime"], 1.0);
  // Sent before a text answer is set; this request counts as the third in the record, with id 3,
  // which is why four calls are checked below.
  auto text = d.runCmdsFormat(Context::Background(), {"show version"}, "text");
  fake_->SetTextAnswer("show version", "Arista DCS\n");
  auto text2 = d.runCmdsFormat(Context::Background(), {"show version"}, "text");
  ASSERT_TRUE(text2);
  EXPECT_EQ((*text2)[1]["output"], "Arista DCS\n");

  // The four requests are the Connect probe (id 1), the two-command call (id 2) and the two text
  // calls (ids 3 and 4); msgID() reports the last id sent.
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  // The fake keeps the raw body, so this compares the exact bytes: key order, compact form and the
  // leading "enable" all matter.
  EXPECT_EQ(calls[0].raw_body,
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable",)"
            R"("show version"],"format":"json"},"id":1})");
  EXPECT_EQ(calls[1].raw_body,
            R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable",)"
            R"("show version","show clock"],"format":"json"},"id":2})");
  EXPECT_EQ(calls[2].id, 3);
  EXPECT_EQ(calls[2].format, "text");
  EXPECT_EQ(calls[3].id, 4);
  EXPECT_EQ(d.msgID(), 4);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.authorized);
    EXPECT_EQ(c.username, "admin");
    EXPECT_EQ(c.password, "s3cret");
  }
  // The credentials travel only in the header.
  for (const auto& r : fake_->server().Requests()) {
    EXPECT_EQ(r.target, "/command-api");
    EXPECT_EQ(r.header("Authorization"), "Basic YWRtaW46czNjcmV0");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  }

  // Ids are per driver: a second driver starts at 1 again.
  Driver d2(opts());
  fake_->Clear();
  ASSERT_TRUE(d2.Connect(Context::Background(), target(), auth()));
  EXPECT_EQ(fake_->Calls().at(0).id, 1);
}

// The fake is served with a certificate from another CA, so the driver's bundle (ca_) cannot
// verify it and the TLS handshake fails before any HTTP request reaches the server.
TEST_F(EosDriverTest, UntrustedSwitchGetsNothingAndAPinnedOneIsAccepted) {
  auto other = testpki::TestCA::New("switch's own CA");
  ASSERT_TRUE(other);
  auto leaf = (*other)->Issue("switch", {.common_name = "leaf9", .dns_names = {"leaf9.lab"}});
  ASSERT_TRUE(leaf);
  fake_.reset();
  auto f = FakeEAPI::Start({.username = "admin",
                            .password = "s3cret",
                            .server = {.cert_file = leaf->cert_file, .key_file = leaf->key_file}});
  ASSERT_TRUE(f);
  fake_ = std::move(*f);
  // An empty object is enough for the probe: the pinned driver below connects with it.
  fake_->SetAnswer("show version", fakeeapi::JSON::object());
  Driver d(opts());
  auto st = d.Connect(Context::Background(), target(), auth());
  ASSERT_FALSE(st);
  // The error nests the connect context, the request context and the TLS verification text, naming
  // the host whose certificate was not trusted.
  EXPECT_EQ(st.error().message(),
            fmt::format("eAPI connect to 127.0.0.1: eAPI request: Post "
                        "\"https://127.0.0.1:{}/command-api\": tls: router certificate for "
                        "127.0.0.1 not trusted: unable to get local issuer certificate",
                        fake_->port()));
  EXPECT_TRUE(fake_->server().Requests().empty());

  // The same certificate listed in the bundle is a pin: no chain, no name needed.
  Driver pinned(opts());
  auto ok =
      pinned.Connect(Context::Background(), target(),
                     {.Username = "admin", .Password = "s3cret", .RouterCAFile = leaf->cert_file});
  EXPECT_TRUE(ok) << ok.error().message();
}

// Connect is the dial: a switch that stalls the handshake, never answers the probe or drips
// its answer is given up after the dial time-out, not the 300 s a request may take; a later
// answer that takes longer than that is still waited for.
TEST_F(EosDriverTest, StalledSwitchIsGivenUpAfterTheDialTimeOut) {
  // The tarpit in silent mode never completes a TLS handshake, so the failure must come from the
  // dial bound, with the message naming the 2s handshake limit.
  testutil::TarPit silent(testutil::TarPit::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  Driver::Options o = opts();
  o.dial = 2s;  // a loaded machine may take a good part of a second for a real handshake
  Driver d(o);
  auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = silent.port()}, auth());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("eAPI connect to 127.0.0.1: eAPI request: Post "
                        "\"https://127.0.0.1:{}/command-api\": TLS handshake not done within 2s",
                        silent.port()));

  // A hang fault lets the handshake finish but never answers the request; the error is the
  // client's whole-request time-out, reached within the dial bound.
  fake_->server().AddFault({.hang = true});
  Driver hung(o);
  st = hung.Connect(Context::Background(), target(), auth());
  ASSERT_FALSE(st);
  // The drip case below must end with the same message, so it is kept in one string.
  const std::string wholeBound = fmt::format(
      "eAPI connect to 127.0.0.1: eAPI request: Post \"https://127.0.0.1:{}/command-api\": "
      "context deadline exceeded (Client.Timeout exceeded)",
      fake_->port());
  EXPECT_EQ(st.error().message(), wholeBound);

  // Headers at once, then the body a byte at a time: the probe's whole answer is bounded too,
  // never the 300 s a request may take.
  fake_->server().AddFault({.drip = 500ms});
  Driver dripped(o);
  const auto t0 = std::chrono::steady_clock::now();
  st = dripped.Connect(Context::Background(), target(), auth());
  ASSERT_FALSE(st);
  // At 500 ms per byte the body would take far longer than 10 s; finishing under 10 s shows the 2
  // s dial bound covers the whole probe answer, not just its headers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(st.error().message(), wholeBound);

  // A connected driver meets a 2500 ms delay, longer than the 2 s dial bound, and HealthCheck
  // still succeeds: after Connect the longer request bound applies.
  Driver slow(o);
  ASSERT_TRUE(slow.Connect(Context::Background(), target(), auth()));
  fake_->server().AddFault({.delay = 2500ms});
  auto h = slow.HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy) << (h->Errors.empty() ? "" : h->Errors[0]);
}

// Dials go through the dial gate: each failed one counts in the router's standing, under its
// host and its own port, and however many have failed the next Connect still dials (a job is
// never refused or held back by them).
TEST_F(EosDriverTest, ConnectIsPacedByTheDialGate) {
  // The tarpit in reset mode drops each connection, so every Connect here fails after dialling.
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  // A gate of its own, on the fixture clock, so its standing counts only these dials.
  auto gate = testutil::UnpacedGate(clock_);
  // The target has no RouterID, so the failures are counted under the empty router id, which
  // RouterStanding("") reads back.
  const drivers::Target t{.Host = "127.0.0.1", .Port = reset.port()};
  for (int i = 0; i < 5; ++i) {
    Driver d({.clock = &clock_, .gate = gate.get()});
    ASSERT_FALSE(d.Connect(Context::Background(), t, auth()));
  }
  EXPECT_EQ(gate->RouterStanding("").Failures, 5);
  // Polled until the listener has seen five connections, showing each failed Connect really
  // dialled.
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  const size_t dialled = reset.Accepted();
  // A sixth Connect after five failures must still reach the listener: the accepted count rising
  // past dialled shows the gate did not hold it back.
  Driver d({.clock = &clock_, .gate = gate.get()});
  auto st = d.Connect(Context::Background(), t, auth());
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

TEST_F(EosDriverTest, EmptyCredentialsStillSendBasicAuthentication) {
  // The fake is restarted to expect empty credentials, so a probe carrying them succeeds; the
  // header is sent even with nothing in it.
  start("", "");
  Driver d(opts());
  auto s = d.Connect(Context::Background(), target(), auth("", ""));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fake_->server().Requests().at(0).header("Authorization"), "Basic Og==");
  // And wrong ones are refused with the switch's status and body.
  Driver wrong(opts());
  // A wrong password gets HTTP 401 from the fake; the driver puts the status and body in its error
  // behind the connect context.
  auto w = wrong.Connect(Context::Background(), target(), auth("admin", "nope"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "eAPI connect to 127.0.0.1: eAPI HTTP 401: Unauthorized");
}

// EOS error data is an array of entries per command; the expected messages show only the last
// entry's "errors" texts are quoted, joined with "; " in parentheses, and the short form is used
// when there is no data or its only text is empty.
TEST_F(EosDriverTest, RunnerErrors) {
  auto d = connected();
  // "CLI command 2 of 2" counts the "enable" the runner sends first.
  fake_->SetError("show e1", 1002, "CLI command 2 of 2 'show e1' failed: could not run command",
                  fakeeapi::JSON::array({{{"errors", {"first", "second"}}}}));
  fake_->SetError("show e2", 1002, "failed",
                  fakeeapi::JSON::array({{{"errors", {"old"}}}, {{"errors", {"new"}}}}));
  fake_->SetError("show e3", 1000, "General error", fakeeapi::JSON::array({{{"errors", {""}}}}));
  fake_->SetError("show e4", 1003, "no data", nullptr);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Cmds cmds;
    std::string want;
  };
  // "show bogus" has no answer set, so the fake answers it as an unknown command with its own 1002
  // error; the HTTP cases queue one raw answer that the next request receives instead of the
  // normal one.
  const std::vector<Case> cases = {
      {"two texts joined",
       [] {},
       {"show e1"},
       "eAPI error 1002: CLI command 2 of 2 'show e1' failed: could not run command (first; "
       "second)"},
      {"earlier entry ignored", [] {}, {"show e2"}, "eAPI error 1002: failed (new)"},
      {"no texts: short form", [] {}, {"show e3"}, "eAPI error 1000: General error"},
      {"no data: short form", [] {}, {"show e4"}, "eAPI error 1003: no data"},
      {"unknown command",
       [] {},
       {"show bogus"},
       "eAPI error 1002: CLI command 2 of 2 'show bogus' failed: invalid command (Invalid input "
       "(at token 0: 'show'))"},
      {"HTTP status",
       [&] { fake_->QueueHTTP(503, "busy"); },
       {"show version"},
       "eAPI HTTP 503: busy"},
      {"not JSON",
       [&] { fake_->QueueHTTP(200, "<html>"); },
       {"show version"},
       "parse eAPI response: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
  };
  // All cases share one connected driver, so each case's arrange runs just before its own runCmds
  // and a queued answer is used by that request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    auto got = d->runCmds(Context::Background(), tc.cmds);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.want);
  }

  // A cut body is a failed transfer, never a half-read answer.
  fake_->CutNextBody(10);
  auto cut = d->runCmds(Context::Background(), {"show version"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("eAPI request: Post \"https://127.0.0.1:"))
      << cut.error().message();
}

// A host with a space cannot form a URL: Connect fails before dialling, keeps the URL parse error
// as the cause, and its message shows the URL that could not be parsed.
TEST_F(EosDriverTest, EndpointThatDoesNotParseFailsUnwrapped) {
  Driver d(opts());
  auto s = d.Connect(Context::Background(), {.Host = "bad host", .Port = 443}, auth());
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_TRUE(httpc::IsURLParseError(*s.error().cause()));
  EXPECT_TRUE(s.error().message().starts_with(
      "eAPI connect to bad host: parse \"https://bad host:443/command-api\": "))
      << s.error().message();
}

// Port 0 becomes 443, an IPv6 literal is put in brackets, and one already in brackets is not
// bracketed twice.
TEST_F(EosDriverTest, EndpointForm) {
  EXPECT_EQ(endpointFor("sw1.lab", 0), "https://sw1.lab:443/command-api");
  EXPECT_EQ(endpointFor("10.0.0.1", 8443), "https://10.0.0.1:8443/command-api");
  EXPECT_EQ(endpointFor("2001:db8::1", 443), "https://[2001:db8::1]:443/command-api");
  EXPECT_EQ(endpointFor("[2001:db8::1]", 0), "https://[2001:db8::1]:443/command-api");
}

// The hang fault means the request is never answered; only the context cancelled after 200 ms can
// end it, and runCmds must return well inside 5 s with an error ending "context canceled".
TEST_F(EosDriverTest, ContextEndedMidRequestReturnsAtOnce) {
  auto d = connected();
  fake_->server().AddFault({.path = "/command-api", .hang = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = d->runCmds(ctx, {"show version"});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(got.error().message().starts_with("eAPI request: ")) << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with("context canceled")) << got.error().message();
  // The server is stopped while the hung request is still held open.
  fake_->server().Stop();
}

// A change goes out on a connection of its own: once the switch takes no connection, the
// commit never reached it and is no "may have been committed".
TEST_F(EosDriverTest, ACommitThatCouldNotConnectDidNotRun) {
  // The server stops after Connect, so the commit's own connection is refused; Commit still
  // returns a result, with Success false, rather than an error.
  auto d = connected();
  fake_->server().Stop();
  auto r = d->Commit(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  ASSERT_EQ(r->Errors.size(), 1u);
  // The message names the failed session commit and the transport, and has no "may have" wording
  // because nothing reached the switch.
  EXPECT_TRUE(r->Errors[0].starts_with("session commit failed: eAPI request: ")) << r->Errors[0];
  EXPECT_EQ(r->Errors[0].find("may have"), std::string::npos) << r->Errors[0];
}

// The answer string alone is kMaxReplyBytes long; the quotes and the JSON-RPC envelope push the
// body past the bound, so the read stops with the size error instead of parsing.
TEST_F(EosDriverTest, ReplyBound) {
  auto d = connected();
  fake_->SetAnswer("show big", std::string(kMaxReplyBytes, 'a'));
  auto got = d->runCmds(Context::Background(), {"show big"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().ends_with(
      fmt::format("response body larger than {} bytes", kMaxReplyBytes)))
      << got.error().message().substr(0, 300);
}

// Each deploy takes a "write memory" checkpoint, removes a stale session with the same name, then
// opens the session and sends every line in that one request; a failed line makes the driver abort
// the session in a request of its own.
TEST_F(EosDriverTest, DeployTable) {
  const std::string stale = "no configure session nimbrook-deploy";
  const std::string open = "configure session nimbrook-deploy";
  struct Case {
    const char* name;
    std::string config;
    bool dry = false;
    std::function<void()> arrange;
    std::vector<std::string> want_calls;
    bool success;
    std::string status;
    bool needs_confirm;
    std::vector<std::string> logs;
    std::vector<std::string> errors;
  };
  // Cases as traced in the expectations: an empty text sends nothing, not even the checkpoint; a
  // text of only blank and "!" lines still opens an empty session (0 lines); lines are trimmed of
  // spaces, tabs and CRs; a dry run stops after the checkpoint with status "skipped"; a failed
  // checkpoint is a warning in Logs and the apply goes on.
  const std::vector<Case> cases = {
      {"empty config sends nothing",
       "",
       false,
       [] {},
       {},
       true,
       "success",
       false,
       {"empty config, nothing to apply"},
       {}},
      {"only blank and ! lines",
       "\n!\n   \n! comment\n\r\n",
       false,
       [] {},
       {"write memory", stale, open},
       true,
       "success",
       true,
       {"saved running-config checkpoint",
        "applying 0 lines in configure session 'nimbrook-deploy'",
        "configuration applied in session"},
       {}},
      {"lines trimmed, comments dropped",
       "router bgp 65000\r\n   neighbor 10.0.0.1 remote-as 65001\n!\n\tdescription x \n",
       false,
       [] {},
       {"write memory", stale,
        open + " | router bgp 65000 | neighbor 10.0.0.1 remote-as 65001 | description x"},
       true,
       "success",
       true,
       {"saved running-config checkpoint",
        "applying 3 lines in configure session 'nimbrook-deploy'",
        "configuration applied in session"},
       {}},
      {"dry run writes the checkpoint only",
       "hostname x\n",
       true,
       [] {},
       {"write memory"},
       true,
       "skipped",
       false,
       {"saved running-config checkpoint", "dry-run: skipping apply"},
       {}},
      {"failed checkpoint goes on",
       "hostname x\n",
       false,
       [&] { fake_->SetError("write memory", 1002, "disk full", nullptr); },
       {"write memory", stale, open + " | hostname x"},
       true,
       "success",
       true,
       {"warning: checkpoint save failed: eAPI error 1002: disk full",
        "applying 1 lines in configure session 'nimbrook-deploy'",
        "configuration applied in session"},
       {}},
      {"failed fill is aborted and reported",
       "hostname x\nbogus line\n",
       false,
       [&] { fake_->RejectLinesContaining("bogus"); },
       {"write memory", stale, open + " | hostname x | bogus line", open + " | abort"},
       false,
       "failed",
       false,
       {"saved running-config checkpoint",
        "applying 2 lines in configure session 'nimbrook-deploy'"},
       {"eAPI error 1002: CLI command 4 of 4 'bogus line' failed: invalid command (% Invalid "
        "input: bogus line)"}},
      {"a refused line's secret is redacted from the error",
       "neighbor 10.0.0.1 password pl41n\n",
       false,
       [&] { fake_->RejectLinesContaining("password"); },
       {"write memory", stale, open + " | neighbor 10.0.0.1 password pl41n", open + " | abort"},
       false,
       "failed",
       false,
       {"saved running-config checkpoint",
        "applying 1 lines in configure session 'nimbrook-deploy'"},
       // The quote after a bare value is the value's: a secret may end in one.
       {"eAPI error 1002: CLI command 3 of 3 'neighbor 10.0.0.1 password <redacted> failed: "
        "invalid command (% Invalid input: neighbor 10.0.0.1 password <redacted>)"}},
  };
  // Each case starts a new fake and runs arrange before connected(), so an error it sets is in
  // place for the apply and the fake's record is empty when the apply begins.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    start("admin", "s3cret");
    tc.arrange();
    auto d = connected();
    client::Artifact a;
    a.Platform = "eos";
    a.ConfigText = tc.config;
    // Only ConfigText and Platform are set; DryRun comes from the case.
    auto r = d->ApplyConfig(Context::Background(), a, {.DryRun = tc.dry});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(calls(), tc.want_calls);
    EXPECT_EQ(r->Success, tc.success);
    EXPECT_EQ(r->Status, tc.status);
    EXPECT_EQ(r->NeedsConfirm, tc.needs_confirm);
    // Logs must match in order, so a new log line or a changed wording fails every case.
    EXPECT_EQ(r->Logs, tc.logs);
    // The switch's answer apart from the agent's words; nothing was committed.
    if (tc.errors.empty()) {
      EXPECT_TRUE(r->Errors.empty());
      EXPECT_EQ(r->Restore, "");
    } else {
      // On a refused line the job's error is the agent's fixed phrase, while RouterOutput holds
      // the switch's message, already redacted; "command 4 of 4" counts enable, the session open
      // and both lines.
      EXPECT_EQ(r->Errors, std::vector<std::string>{"eAPI configure failed"});
      EXPECT_EQ(r->RouterOutput, tc.errors[0]);
      // The session was aborted in the same run, so Restored is set and Restore says nothing was
      // committed.
      EXPECT_TRUE(r->Restored);
      EXPECT_EQ(r->Restore,
                "nothing was committed: the configure session was aborted, and the switch runs "
                "the configuration from before");
    }
  }
}

// A text EOS reads up to a line "EOF" (a banner, a comment) would go line by line as commands:
// the deploy is refused before anything is sent (the checkpoint included), naming the line,
// dry run or not. A banner's removal is an ordinary line.
TEST_F(EosDriverTest, TextsReadUpToEOFAreRefusedBeforeAnythingIsSent) {
  // Every refusal ends with this tail; the line number counts from 1 over the raw text, and the
  // quoted line is shown trimmed, as in "BAN MOTD".
  const std::string tail =
      ": sent as eAPI commands its text would run line by line as commands, and the agent does "
      "not send a command's text as its input; nothing applied";
  const std::string opens = " opens a text that EOS reads up to a line \"EOF\"";
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  // The cases show the match ignores case and accepts an abbreviation ("BAN MOTD"), finds
  // "comment" inside a router block, and refuses a bare "EOF" line as closing a text no command
  // opened.
  const Case cases[] = {
      {"a login banner", "hostname x\nbanner login\nAuthorized only\n! kept\nEOF\n",
       "line 2 \"banner login\"" + opens + tail},
      {"a message of the day, abbreviated, in capitals", "  BAN MOTD\r\nhi\r\nEOF\r\n",
       "line 1 \"BAN MOTD\"" + opens + tail},
      {"a comment", "router bgp 1\n   comment\n   why\n   EOF\n",
       "line 2 \"comment\"" + opens + tail},
      {"a line EOF alone", "hostname x\nEOF\n",
       "line 2 \"EOF\" ends the text of a command before it" + tail},
  };
  // The refusal must come before the checkpoint in both modes: calls() stays empty for a dry run
  // too.
  for (const bool dry : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dry ? ", dry run" : ""));
      start("admin", "s3cret");
      auto d = connected();
      client::Artifact a;
      a.Platform = "eos";
      a.ConfigText = c.config;
      auto r = d->ApplyConfig(Context::Background(), a, {.DryRun = dry});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(calls().empty()) << testing::PrintToString(calls());
      EXPECT_FALSE(r->Success);
      EXPECT_EQ(r->Status, "failed");
      // The refusal is the job's only error and Success is false, so nothing at all was sent.
      EXPECT_EQ(r->Errors, std::vector<std::string>{c.error});
    }
  }
  // TextCommandRefusal returns nothing for the forms that remove or reset a banner, and for a bare
  // "banner" line with nothing after it.
  EXPECT_FALSE(TextCommandRefusal("no banner login\ndefault banner motd\nbanner\n"));
}

// Commit opens the session and commits it in one request, then sends "write memory" as a second
// request; the logs follow that order.
TEST_F(EosDriverTest, CommitRollbackAndValidation) {
  auto d = connected();
  auto c = d->Commit(Context::Background());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(c->Logs, (std::vector<std::string>{"session committed", "configuration saved"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"configure session nimbrook-deploy | commit",
                                               "write memory"}));

  // A failed commit never writes memory.
  fake_->Clear();
  // With the commit refused, "write memory" is never sent, Logs is empty and the one error names
  // the session commit.
  fake_->SetError("commit", 1002, "commit refused", nullptr);
  auto cf = d->Commit(Context::Background());
  ASSERT_TRUE(cf);
  EXPECT_FALSE(cf->Success);
  EXPECT_EQ(cf->Status, "failed");
  EXPECT_EQ(cf->Errors,
            (std::vector<std::string>{"session commit failed: eAPI error 1002: commit refused"}));
  EXPECT_TRUE(cf->Logs.empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"configure session nimbrook-deploy | commit"}));

  // A new fake whose "write memory" fails; the commit itself succeeds, so the error names write
  // memory instead.
  start("admin", "s3cret");
  fake_->SetError("write memory", 1002, "no space", nullptr);
  d = connected();
  auto wf = d->Commit(Context::Background());
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->Errors,
            (std::vector<std::string>{"write memory failed: eAPI error 1002: no space"}));

  // A session that was never committed (the validation failed) is aborted.
  d = connected();
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->Success);
  EXPECT_EQ(rb->Logs, (std::vector<std::string>{"configure session aborted — no changes applied"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"configure session nimbrook-deploy | abort"}));
  // A refused abort fails the rollback, and Restore says the session stays pending and never
  // committed, so the switch runs the configuration from before.
  fake_->SetError("abort", 1002, "no session", nullptr);
  auto rbf = d->Rollback(Context::Background());
  ASSERT_TRUE(rbf);
  EXPECT_FALSE(rbf->Success);
  EXPECT_EQ(rbf->Restore,
            "session abort failed: eAPI error 1002: no session; it stays pending, never "
            "committed: the switch runs the configuration from before");
}

// Once the commit went out, an abort cannot take the deploy back: the apply's checkpoint is put
// back while startup still holds it, and the rollback is done only when the switch answers the
// replace; otherwise it fails and says what the switch runs, what a reload boots into, and what
// to restore by hand. Refusals the switch answered leave it as it was; a lost answer may hide a
// command that ran.
TEST_F(EosDriverTest, RollbackAfterTheCommitSaysWhatTheSwitchRunsAndBootsInto) {
  // The fixed phrases the rollback verdicts are built from; a change to any wording in the driver
  // shows here as a mismatch.
  const std::string abort = "configure session nimbrook-deploy | abort";
  const std::string replace = "configure replace flash:startup-config";
  const std::string committed =
      "the configure session was already committed, and an abort cannot take it back: the "
      "switch runs the deployed configuration; ";
  const std::string maybeCommitted =
      "the commit's answer was lost, so the session may have been committed: the switch may run "
      "the deployed configuration; ";
  const std::string startupAsBefore =
      "the startup configuration was not overwritten: a reload boots into the configuration "
      "saved before the deploy";
  const std::string abortAnswered =
      "configure session abort answered: it discards the deploy only if the lost commit never "
      "reached the switch";
  const std::string restored =
      "restored the configuration saved before this deploy (configure replace "
      "flash:startup-config answered)";
  const std::string byHand =
      "; the restore point is the startup configuration saved before this deploy: restore it "
      "with \"configure replace flash:startup-config\"";
  // The fake runs "before" when each case starts, and the apply adds "hostname new", which the
  // fake holds as "deployed" once committed.
  const Cmds before{"hostname old"};
  const Cmds deployed{"hostname old", "hostname new"};
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the apply, before the commit
    std::string commit_error;       // the commit's one error begins with it; empty: success
    std::vector<std::string> rollback_calls;
    bool success;
    std::vector<std::string> logs, warnings, errors;
    Cmds running, startup;
    // Only a case that expects a session left pending on the switch sets this; the rest expect
    // none.
    std::optional<Cmds> pending = std::nullopt;  // the session left pending on the switch
    std::function<void()> beforeApply = [] {};
  };
  // The cases trace the rollback: an answered refusal (EOS or HTTP) leaves the session pending, so
  // it is only aborted; once the commit is answered, a failed "write memory" means startup still
  // holds the checkpoint and "configure replace" puts it back; if write memory ran, nothing can be
  // put back and the rollback fails; a lost commit answer sends an abort and then the replace.
  const std::vector<Case> cases = {
      {"commit refused: the pending session is aborted",
       [&] { fake_->SetError("commit", 1002, "commit refused", nullptr); },
       "session commit failed: eAPI error 1002: commit refused",
       {abort},
       true,
       {"configure session aborted — no changes applied"},
       {},
       {},
       before,
       before},
      {"commit turned away over HTTP: the pending session is aborted",
       [&] { fake_->QueueHTTP(401, "Unauthorized"); },
       "session commit failed: eAPI HTTP 401: Unauthorized",
       {abort},
       true,
       {"configure session aborted — no changes applied"},
       {},
       {},
       before,
       before},
      {"commit answered, write memory refused: the checkpoint is put back",
       [&] { fake_->SetError("write memory", 1002, "no space", nullptr); },
       "write memory failed: eAPI error 1002: no space",
       {replace},
       true,
       {restored},
       {},
       {},
       before,
       before},
      {"commit answered, write memory's answer lost",
       [&] { fake_->LoseAnswerTo("write memory"); },
       "write memory failed: eAPI HTTP 504: ",
       {},
       false,
       {},
       {},
       {committed +
        "the answer to write memory was lost: the startup configuration may hold the deployed "
        "configuration, and a reload may boot into it"},
       deployed,
       deployed},
      {"commit and write memory answered",
       [] {},
       "",
       {},
       false,
       {},
       {},
       {committed + "the startup configuration holds it too: a reload boots into it"},
       deployed,
       deployed},
      {"commit's answer lost at the front end: the checkpoint is put back",
       [&] { fake_->LoseAnswerTo("commit"); },
       "session commit failed: eAPI HTTP 504: ",
       {abort, replace},
       true,
       {abortAnswered, restored},
       {},
       {},
       before,
       before},
      {"commit's answer cut off: the checkpoint is put back",
       [&] { fake_->CutNextBody(10); },
       "session commit failed: eAPI request: Post \"https://127.0.0.1:",
       {abort, replace},
       true,
       {abortAnswered, restored},
       {},
       {},
       before,
       before},
      {"commit's answer lost, the abort refused: the checkpoint is put back",
       [&] {
         // The commit ran but its answer was lost and the abort is refused: the replace still
         // restores the checkpoint, the abort's refusal goes to Warnings, and an empty session is
         // left pending.
         fake_->LoseAnswerTo("commit");
         fake_->SetError("abort", 1002, "no session", nullptr);
       },
       "session commit failed: eAPI HTTP 504: ",
       {abort, replace},
       true,
       {restored},
       {"session abort failed: eAPI error 1002: no session"},
       {},
       before,
       before,
       Cmds{}},
      {"commit's answer lost, the restore refused",
       [&] {
         // The commit ran and the restore is refused, so the switch keeps running the deployed
         // lines while startup holds the old ones, and the verdict says how to restore by hand.
         fake_->LoseAnswerTo("commit");
         fake_->SetError(replace, 1002, "replace refused", nullptr);
       },
       "session commit failed: eAPI HTTP 504: ",
       {abort, replace},
       false,
       {abortAnswered},
       {},
       {maybeCommitted + "the restore failed: eAPI error 1002: replace refused" + byHand},
       deployed,
       before},
      {"commit's answer lost, the restore's answer lost",
       [&] {
         // The fake runs the replace but its answer is lost, so the switch is back to "before" yet
         // the rollback cannot know it and fails, quoting the 504 body.
         fake_->LoseAnswerTo("commit");
         fake_->LoseAnswerTo(replace);
       },
       "session commit failed: eAPI HTTP 504: ",
       {abort, replace},
       false,
       {abortAnswered},
       {},
       {maybeCommitted +
        "the restore's answer was lost (eAPI HTTP 504: <html><body><h1>504 Gateway "
        "Time-out</h1></body></html>\n): it may have run, or may still run" +
        byHand},
       before,
       before},
      {"no checkpoint was saved: nothing to put back",
       [&] { fake_->LoseAnswerTo("commit"); },
       "session commit failed: eAPI HTTP 504: ",
       {abort},
       false,
       {abortAnswered},
       {},
       {maybeCommitted + startupAsBefore},
       deployed,
       before,
       std::nullopt,
       [&] { fake_->SetError("write memory", 1002, "no space", nullptr); }},
  };
  // Each case gets a new fake holding "before"; beforeApply runs before the connect and apply (the
  // last case makes the checkpoint fail), arrange after the apply and before the commit.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    start("admin", "s3cret");
    fake_->SetConfig(before);
    tc.beforeApply();
    auto d = connected();
    client::Artifact a;
    a.Platform = "eos";
    a.ConfigText = "hostname new\n";
    auto applied = d->ApplyConfig(Context::Background(), a, {});
    ASSERT_TRUE(applied && applied->Success);
    tc.arrange();
    auto c = d->Commit(Context::Background());
    ASSERT_TRUE(c);
    if (tc.commit_error.empty()) {
      EXPECT_TRUE(c->Success);
    } else {
      EXPECT_FALSE(c->Success);
      ASSERT_EQ(c->Errors.size(), 1u);
      EXPECT_TRUE(c->Errors[0].starts_with(tc.commit_error)) << c->Errors[0];
      // A commit that went out unanswered is never said to have failed and nothing more.
      const bool lost = c->Errors[0].starts_with("session commit failed: eAPI HTTP 504") ||
                        c->Errors[0].starts_with("session commit failed: eAPI request");
      EXPECT_EQ(c->Errors[0].ends_with("; its answer was lost, so the session may have been "
                                       "committed: the change may be live"),
                lost)
          << c->Errors[0];
    }

    // Cleared so that rollback_calls is compared with the rollback's requests alone.
    fake_->Clear();
    auto rb = d->Rollback(Context::Background());
    ASSERT_TRUE(rb);
    EXPECT_EQ(calls(), tc.rollback_calls);
    EXPECT_EQ(rb->Success, tc.success);
    EXPECT_EQ(rb->Status, tc.success ? "success" : "failed");
    EXPECT_EQ(rb->Logs, tc.logs);
    EXPECT_EQ(rb->Warnings, tc.warnings);
    EXPECT_TRUE(rb->Errors.empty());
    // How the rollback ended, first in the job's error.
    EXPECT_EQ(rb->Restore, tc.errors.empty() ? rb->Logs.back() : tc.errors[0]);
    // What the switch runs and boots into after all of it.
    EXPECT_EQ(fake_->RunningConfig(), tc.running);
    EXPECT_EQ(fake_->StartupConfig(), tc.startup);
    EXPECT_EQ(fake_->PendingSession(kSessionName), tc.pending);
  }
}

// However long an eAPI error in a verdict, the verdict quotes 512 bytes of it and then says
// the rest (what stays pending, the restore to run by hand); the whole error goes to the router
// output, which alone a cap cuts.
TEST_F(EosDriverTest, AVerdictQuotesItsEapiErrorWithinItsCap) {
  // Seventy " line N failed;" pieces make an error longer than the verdict cap, and its last piece
  // is used to show the router output kept the whole text.
  std::string refused = "refused:";
  for (int i = 0; i < 70; ++i) refused += " line " + std::to_string(i) + " failed;";
  const std::string tail = "line 69 failed;";
  // The marker "...[truncated]" is 14 characters; the text after it must be exactly the verdict's
  // fixed tail, the quoted part plus marker must fit in kVerdictCauseBytes, and RouterOutput must
  // still hold the last piece.
  auto expectCut = [&](const drivers::DriverResult& r, const std::string& before,
                       const std::string& after) {
    const size_t at = r.Restore.find("...[truncated]");
    ASSERT_NE(at, std::string::npos) << r.Restore;
    EXPECT_TRUE(r.Restore.starts_with(before)) << r.Restore;
    EXPECT_EQ(r.Restore.substr(at + 14), after);
    EXPECT_LE(at + 14 - before.size(), drivers::kVerdictCauseBytes);
    EXPECT_NE(r.RouterOutput.find(tail), std::string::npos) << r.RouterOutput;
  };
  client::Artifact a;
  a.Platform = "eos";
  a.ConfigText = "hostname new\n";

  // The restore after a lost commit answer is refused.
  const std::string replace = "configure replace flash:startup-config";
  // A lost commit answer followed by a refused replace yields the "restore failed" verdict, whose
  // long cause is cut before the restore-by-hand tail.
  fake_->SetConfig({"hostname old"});
  auto d = connected();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), a, {})->Success);
  fake_->LoseAnswerTo("commit");
  fake_->SetError(replace, 1002, refused, nullptr);
  ASSERT_FALSE(d->Commit(Context::Background())->Success);
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  expectCut(*rb,
            "the commit's answer was lost, so the session may have been committed: the switch may "
            "run the deployed configuration; the restore failed: eAPI error 1002: refused:",
            "; the restore point is the startup configuration saved before this deploy: restore "
            "it with \"configure replace flash:startup-config\"");

  // The abort of a session never committed is refused.
  start("admin", "s3cret");
  d = connected();
  fake_->SetError("abort", 1002, refused, nullptr);
  rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  expectCut(*rb, "session abort failed: eAPI error 1002: refused:",
            "; it stays pending, never committed: the switch runs the configuration from before");

  // The fill fails and so does its abort.
  start("admin", "s3cret");
  d = connected();
  fake_->SetError("hostname new", 1002, "bad line", nullptr);
  fake_->SetError("abort", 1002, refused, nullptr);
  auto ap = d->ApplyConfig(Context::Background(), a, {});
  ASSERT_TRUE(ap);
  EXPECT_FALSE(ap->Success);
  expectCut(*ap,
            "nothing was committed, and the switch runs the configuration from before; the "
            "configure session could not be aborted (eAPI error 1002: refused:",
            ") and stays pending");
}

// The count must match peers whose state is established in any case or in the short "Estab" form,
// over every VRF; "Establishedx" and a description mentioning the word do not count.
TEST_F(EosDriverTest, ValidationCountsEstablishedPeersInAnyCase) {
  struct Case {
    const char* name;
    const char* summary;  // nullptr: the switch refuses the command
    const char* count;    // nullptr: no count line
  } cases[] = {
      // What a switch reports.
      {"real switch",
       R"({"vrfs":{"default":{"peers":{"10.0.0.1":{"peerState":"Established"},
          "10.0.0.2":{"peerState":"Established"},"10.0.0.3":{"peerState":"Active"}}}}})",
       "2"},
      {"short and odd cases",
       R"({"vrfs":{"default":{"peers":{"10.0.0.1":{"peerState":"Estab"},
          "10.0.0.2":{"peerState":"established"},"10.0.0.3":{"peerState":"ESTABLISHED"},
          "10.0.0.4":{"peerState":"estab"}}}}})",
       "4"},
      {"other VRFs count too",
       R"({"vrfs":{"default":{"peers":{"10.0.0.1":{"peerState":"Established"}}},
          "RED":{"peers":{"10.9.0.1":{"peerState":"Established"}}}}})",
       "2"},
      {"not established",
       R"({"vrfs":{"default":{"peers":{"10.0.0.1":{"peerState":"Idle"},
          "10.0.0.2":{"peerState":"OpenConfirm"},"10.0.0.3":{"peerState":"Establishedx"},
          "10.0.0.4":{"peerState":"Connect","description":"not Established yet"}}}}})",
       "0"},
      {"no BGP", R"({"vrfs":{}})", "0"},
      {"refused", nullptr, nullptr},
  };
  // Each case starts a new fake so an error set for an earlier case does not carry over.
  for (const auto& c : cases) {
    start("admin", "s3cret");
    if (c.summary != nullptr) {
      fake_->SetAnswer("show ip bgp summary", fakeeapi::JSON::parse(c.summary));
    } else {
      fake_->SetError("show ip bgp summary", 1002, "x", nullptr);
    }
    auto d = connected();
    auto v = d->ValidatePostDeploy(Context::Background(), {});
    ASSERT_TRUE(v) << c.name;
    // A refused read checked nothing: it fails the validation.
    EXPECT_EQ(v->Success, c.count != nullptr) << c.name;
    std::vector<std::string> want;
    if (c.count != nullptr) {
      want = {std::string("BGP established sessions: ") + c.count, "post-deploy validation passed"};
    } else {
      ASSERT_EQ(v->Errors.size(), 1u) << c.name;
      EXPECT_TRUE(v->Errors[0].starts_with("could not query BGP summary: ")) << v->Errors[0];
    }
    EXPECT_EQ(v->Logs, want) << c.name;
    // Validation sends the summary alone, in one request.
    EXPECT_EQ(calls(), std::vector<std::string>{"show ip bgp summary"}) << c.name;
  }
}

// The facts are taken from the "show version" answer under other keys, with platform and transport
// added; uptime is not among them.
TEST_F(EosDriverTest, HealthRunningConfigResetAndCapabilities) {
  auto d = connected();
  auto h = d->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts, (std::map<std::string, std::string>{{"version", "4.30.1F"},
                                                                {"model", "DCS-7050SX3"},
                                                                {"hostname", "leaf1"},
                                                                {"serial", "SSJ123"},
                                                                {"platform", "eos"},
                                                                {"transport", "eapi"}}));
  // When "show version" fails, the health is false, the error is wrapped with the command's name
  // and no facts are given.
  fake_->SetError("show version", 1002, "down", nullptr);
  auto hf = d->HealthCheck(Context::Background());
  ASSERT_TRUE(hf);
  EXPECT_FALSE(hf->Healthy);
  EXPECT_EQ(hf->Errors,
            (std::vector<std::string>{"eAPI show version failed: eAPI error 1002: down"}));
  EXPECT_TRUE(hf->RouterFacts.empty());

  // The running configuration is read with the text format and returned as the text unchanged.
  fake_->SetTextAnswer("show running-config", "hostname leaf1\n");
  auto rc = d->GetRunningConfig(Context::Background(), {});
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, "hostname leaf1\n");
  EXPECT_EQ(fake_->Calls().back().format, "text");

  // Modes match in any case: soft gives "clear ip bgp <peer> soft", hard gives the bare clear;
  // each reset first reads the neighbour, so its answer is set on every pass.
  for (auto [mode, cmd] :
       std::vector<std::pair<std::string, std::string>>{{"SOFT", "clear ip bgp 10.0.0.1 soft"},
                                                        {"soft", "clear ip bgp 10.0.0.1 soft"},
                                                        {"hard", "clear ip bgp 10.0.0.1"},
                                                        {"Hard", "clear ip bgp 10.0.0.1"}}) {
    fake_->SetAnswer(cmd, fakeeapi::JSON::object());
    fake_->SetAnswer("show ip bgp neighbors 10.0.0.1", listedPeer("10.0.0.1"));
    auto r = d->ResetSession(Context::Background(), "10.0.0.1", mode);
    ASSERT_TRUE(r) << mode;
    EXPECT_EQ(r->Logs, (std::vector<std::string>{"EOS `" + cmd + "` issued"}));
    // The clear is the last command of the last request, after the neighbour read.
    EXPECT_EQ(fake_->Calls().back().cmds.back(), cmd);
  }
  // A mode the driver does not know is refused before anything reaches the switch: never
  // read as the hardest reset.
  for (const std::string mode : {"", "softer", "soft-inbound", "in"}) {
    fake_->Clear();
    auto r = d->ResetSession(Context::Background(), "10.0.0.1", mode);
    ASSERT_FALSE(r) << mode;
    // The refusal lists the modes the driver knows and carries an outcome with status "failed",
    // and the empty record shows not even the neighbour read was sent.
    EXPECT_EQ(r.error().message(), "unsupported: reset mode \"" + mode +
                                       "\" is not supported for platform eos (modes: hard, soft)");
    ASSERT_NE(drivers::OutcomeOf(r), nullptr) << mode;
    EXPECT_EQ(drivers::OutcomeOf(r)->Status, "failed");
    EXPECT_TRUE(fake_->Calls().empty()) << mode;
  }
  // The peer is listed, so the clear is sent and refused; its error becomes both the returned
  // error and the outcome's only error.
  fake_->SetAnswer("show ip bgp neighbors 10.0.0.9", listedPeer("10.0.0.9"));
  fake_->SetError("clear ip bgp 10.0.0.9", 1002, "no peer", nullptr);
  auto rf = d->ResetSession(Context::Background(), "10.0.0.9", "hard");
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.error().message(), "eAPI error 1002: no peer");
  ASSERT_NE(drivers::OutcomeOf(rf), nullptr);
  EXPECT_EQ(drivers::OutcomeOf(rf)->Status, "failed");
  EXPECT_EQ(drivers::OutcomeOf(rf)->Errors, (std::vector<std::string>{"eAPI error 1002: no peer"}));

  client::Artifact a;
  a.Platform = "eos";
  EXPECT_TRUE(d->ValidateCapabilities(Context::Background(), a)->Supported);
  // The platform match is exact: "EOS" is not "eos" and is reported as unsupported with both names
  // quoted.
  a.Platform = "EOS";
  auto cap = d->ValidateCapabilities(Context::Background(), a);
  EXPECT_FALSE(cap->Supported);
  EXPECT_EQ(
      cap->Errors,
      (std::vector<std::string>{"artifact is for platform \"EOS\" but this driver handles eos"}));

  // Cleared so the empty record afterwards shows neither unsupported operation sent anything.
  fake_->Clear();
  auto diff = d->DiffAgainstArtifact(Context::Background(), a, {});
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(),
            "unsupported: DiffAgainstArtifact is not implemented for platform eos");
  ASSERT_NE(diff.error().payload<drivers::DriverError>(), nullptr);
  auto pull = d->PullConfig(Context::Background());
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().message(), "unsupported: PullConfig is not implemented for platform eos");
  EXPECT_TRUE(fake_->Calls().empty());  // neither asks the switch
  EXPECT_TRUE(d->Disconnect(Context::Background()));
}

// Each reply lacks a string "output" in the second result (the first belongs to "enable"), so each
// must fail with the same error instead of returning an empty configuration.
TEST_F(EosDriverTest, RunningConfigWithoutTextIsAnError) {
  // Only a text answer is a configuration; anything else must not read as an empty one.
  const char* replies[] = {
      R"({"jsonrpc":"2.0","id":2,"result":[{}]})",
      R"({"jsonrpc":"2.0","id":2,"result":[{},{}]})",
      R"({"jsonrpc":"2.0","id":2,"result":[{},{"output":5}]})",
      R"({"jsonrpc":"2.0","id":2,"result":[{},"hostname leaf1"]})",
      R"({"jsonrpc":"2.0","id":2})",
  };
  auto d = connected();
  for (const char* reply : replies) {
    // The queued reply answers the next request whatever it asks, so one is queued per read.
    fake_->QueueHTTP(200, reply);
    auto rc = d->GetRunningConfig(Context::Background(), {});
    ASSERT_FALSE(rc) << reply;
    EXPECT_EQ(rc.error().message(), "eAPI answer to \"show running-config\" holds no text output");
  }
  // An "output" that is an empty string is a real answer and gives an empty configuration.
  fake_->QueueHTTP(200, R"({"jsonrpc":"2.0","id":2,"result":[{},{"output":""}]})");
  auto empty = d->GetRunningConfig(Context::Background(), {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

// Prefixes are the keys of the default VRF's bgpRouteEntries; a peer with a colon is read with
// "show ipv6 bgp peers" and any other with "show ip bgp neighbors".
TEST_F(EosDriverTest, NeighbourQueries) {
  auto d = connected();
  fakeeapi::JSON routes = fakeeapi::JSON::parse(
      R"({"vrfs":{"default":{"bgpRouteEntries":{"10.1.0.0/16":{},"10.2.0.0/16":{}}}}})");
  fake_->SetAnswer("show ip bgp neighbors 10.0.0.1 routes", routes);
  fake_->SetAnswer("show ipv6 bgp peers 2001:db8::1 advertised-routes",
                   fakeeapi::JSON::parse(R"({"vrfs":{"default":{"bgpRouteEntries":{}}}})"));
  fake_->SetAnswer("show ipv6 bgp peers 2001:db8::9 routes",
                   fakeeapi::JSON::parse(R"({"vrfs":{}})"));
  // Each query first reads the peer in the default VRF.
  for (const char* peer : {"10.0.0.1", "2001:db8::1", "2001:db8::9"}) {
    const std::string cmd = std::string_view(peer).find(':') != std::string_view::npos
                                ? fmt::format("show ipv6 bgp peers {}", peer)
                                : fmt::format("show ip bgp neighbors {}", peer);
    fake_->SetAnswer(cmd, listedPeer(peer));
  }
  auto rx = d->GetReceivedPrefixes(Context::Background(), "10.0.0.1");
  ASSERT_TRUE(rx) << rx.error().message();
  // Sorted because the check does not depend on the order the keys come back in.
  std::sort(rx->begin(), rx->end());
  EXPECT_EQ(*rx, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  // An empty table of the default VRF is "no prefixes"; an answer without it was not
  // understood and fails with what came back.
  auto tx = d->GetAdvertisedPrefixes(Context::Background(), "2001:db8::1");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_TRUE(tx->empty());
  auto odd = d->GetReceivedPrefixes(Context::Background(), "2001:db8::9");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "eAPI \"show ipv6 bgp peers 2001:db8::9 routes\": answer is no route table: vrfs "
            "holds no VRF");
  // No answer is set for this advertised-routes command, so the fake refuses it and the error is
  // prefixed with the quoted command.
  auto bad = d->GetAdvertisedPrefixes(Context::Background(), "10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "eAPI \"show ip bgp neighbors 10.0.0.1 advertised-routes\": eAPI error 1002: "))
      << bad.error().message();
  // Each query is two requests: the neighbour read, then the route command.
  EXPECT_EQ(
      calls(),
      (std::vector<std::string>{
          "show ip bgp neighbors 10.0.0.1", "show ip bgp neighbors 10.0.0.1 routes",
          "show ipv6 bgp peers 2001:db8::1", "show ipv6 bgp peers 2001:db8::1 advertised-routes",
          "show ipv6 bgp peers 2001:db8::9", "show ipv6 bgp peers 2001:db8::9 routes",
          "show ip bgp neighbors 10.0.0.1", "show ip bgp neighbors 10.0.0.1 advertised-routes"}));

  fake_->Clear();
  // The detail sends the summary and the neighbour read in one request; the summary lists no
  // peers, so the IPv6 family's Accepted is 0.
  fake_->SetAnswer("show ipv6 bgp summary",
                   fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peers":{}}}})"));
  fake_->SetAnswer("show ipv6 bgp peers 2001:db8::1",
                   fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peerList":[
                       {"peerAddress":"2001:db8::1","asn":"65001","state":"Established"}]}}})"));
  auto det = d->GetNeighborDetail(Context::Background(), "2001:db8::1");
  ASSERT_TRUE(det) << det.error().message();
  EXPECT_EQ(det->PeerASN, "65001");
  EXPECT_EQ(det->AddressFamilies.at(0).Family, "ipv6-unicast");
  EXPECT_EQ(det->AddressFamilies.at(0).Accepted, 0);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"show ipv6 bgp summary | show ipv6 bgp peers 2001:db8::1"}));

  fake_->SetAnswer("show ip bgp summary", fakeeapi::JSON::object());
  // An empty peerList means the peer is not present: the error is an unsupported one whose payload
  // is not retryable.
  fake_->SetAnswer("show ip bgp neighbors 10.0.0.7",
                   fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peerList":[]}}})"));
  auto absent = d->GetNeighborDetail(Context::Background(), "10.0.0.7");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "unsupported: GetNeighborDetail (peer not present)");
  auto* de = absent.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_FALSE(de->Retryable);

  // A failed read during the detail is reported behind "eAPI show:".
  fake_->SetError("show ip bgp neighbors 10.0.0.8", 1002, "bad", nullptr);
  auto failed = d->GetNeighborDetail(Context::Background(), "10.0.0.8");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "eAPI show: eAPI error 1002: bad");
}

// A job names the default VRF's session, compared parsed: the switch prints addresses in their
// canonical form, whatever form the job wrote. A peer the default VRF does not list is "peer
// not present" for every query and the reset, and nothing more is sent.
TEST_F(EosDriverTest, PeerJobsReadTheDefaultVRFsNeighbourComparedParsed) {
  // The summary is keyed by the printed form; every form of the same address must find Accepted 7
  // and Advertised 3 there.
  auto d = connected();
  fake_->SetAnswer("show ipv6 bgp summary", fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peers":{
                       "2001:db8::1":{"prefixAccepted":7,"prefixAdvertised":3}}}}})"));
  const fakeeapi::JSON routes =
      fakeeapi::JSON::parse(R"({"vrfs":{"default":{"bgpRouteEntries":{"2001:db8:1::/48":{}}}}})");
  // The VRF-only peer: the neighbour answer without a VRF lists none in the default VRF.
  const fakeeapi::JSON none = fakeeapi::JSON::parse(R"({"vrfs":{}})");
  // The upper-case and zero-padded forms parse to the same address the listed peer prints, so they
  // are answered with that peer; 2001:db8::9's answer holds no VRF at all.
  for (const std::string form : {"2001:DB8::1", "2001:db8:0::1", "2001:db8::1", "2001:db8::9"}) {
    fake_->SetAnswer("show ipv6 bgp peers " + form,
                     form == "2001:db8::9" ? none : listedPeer("2001:db8::1"));
    fake_->SetAnswer("show ipv6 bgp peers " + form + " routes", routes);
    fake_->SetAnswer("show ipv6 bgp peers " + form + " advertised-routes", routes);
    fake_->SetAnswer("clear ip bgp " + form, fakeeapi::JSON::object());
  }
  fake_->SetAnswer("show ip bgp neighbors 10.0.0.9",
                   fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peerList":[]}}})"));
  fake_->SetAnswer("clear ip bgp 10.0.0.9", fakeeapi::JSON::object());
  for (const std::string form : {"2001:DB8::1", "2001:db8:0::1", "2001:db8::1"}) {
    SCOPED_TRACE(form);
    auto det = d->GetNeighborDetail(Context::Background(), form);
    ASSERT_TRUE(det) << det.error().message();
    // PeerIP repeats the form the job wrote, while the match with the switch's entry is made on
    // the parsed address.
    EXPECT_EQ(det->PeerIP, form);
    EXPECT_EQ(det->AddressFamilies.at(0).Accepted, 7);
    EXPECT_EQ(det->AddressFamilies.at(0).Advertised, 3);
    auto rx = d->GetReceivedPrefixes(Context::Background(), form);
    ASSERT_TRUE(rx) << rx.error().message();
    EXPECT_EQ(*rx, std::vector<std::string>{"2001:db8:1::/48"});
    auto r = d->ResetSession(Context::Background(), form, "hard");
    ASSERT_TRUE(r) << r.error().message();
  }
  // For a peer the default VRF does not list, each of the three operations sends only the
  // neighbour read and stops: three reads, no route query and no clear.
  for (const std::string peer : {"2001:db8::9", "10.0.0.9"}) {
    SCOPED_TRACE(peer);
    const std::string read =
        peer == "10.0.0.9" ? "show ip bgp neighbors 10.0.0.9" : "show ipv6 bgp peers 2001:db8::9";
    fake_->Clear();
    auto rx = d->GetReceivedPrefixes(Context::Background(), peer);
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().message(), "unsupported: GetReceivedPrefixes (peer not present)");
    auto tx = d->GetAdvertisedPrefixes(Context::Background(), peer);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), "unsupported: GetAdvertisedPrefixes (peer not present)");
    auto r = d->ResetSession(Context::Background(), peer, "hard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported: ResetSession (peer not present)");
    EXPECT_EQ(drivers::OutcomeOf(r)->Errors,
              std::vector<std::string>{"unsupported: ResetSession (peer not present)"});
    EXPECT_EQ(calls(), (std::vector<std::string>{read, read, read}));
  }
  // A neighbour read that fails fails the job, saying so, and nothing is cleared.
  fake_->SetError("show ip bgp neighbors 10.0.0.8", 1002, "bad", nullptr);
  fake_->Clear();
  auto r = d->ResetSession(Context::Background(), "10.0.0.8", "hard");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "eAPI \"show ip bgp neighbors 10.0.0.8\": eAPI error 1002: bad");
  EXPECT_EQ(calls(), std::vector<std::string>{"show ip bgp neighbors 10.0.0.8"});
}

// The driver expects enable plus two commands, three results; a reply with two is refused with
// both counts named.
TEST_F(EosDriverTest, NeighbourDetailWithTooFewAnswers) {
  // A switch that answered only one of the two commands.
  auto d = connected();
  fake_->QueueHTTP(200, R"({"jsonrpc":"2.0","id":2,"result":[{},{}]})");
  auto got = d->GetNeighborDetail(Context::Background(), "10.0.0.1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "eAPI returned 2 results, expected 3 (enable + 2 cmds)");
}

// The summaries give the default VRF's sessions and the "vrf all" commands the others; upDownTime
// is a time on the fake clock, so now - 3600 must become an uptime of 3600 s.
TEST_F(EosDriverTest, CollectState) {
  const int64_t now = 1'700'000'000;
  fake_->SetAnswer("show ip bgp summary", fakeeapi::JSON::parse(fmt::format(
                                              R"({{"vrfs":{{"default":{{"peers":{{
      "10.0.0.1":{{"peerState":"Established","asn":"65001","prefixAccepted":10,
                  "prefixAdvertised":4,"upDownTime":{}}}}}}}}}}})",
                                              now - 3600)));
  fake_->SetAnswer("show ipv6 bgp summary", fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peers":{
      "2001:DB8::2":{"peerState":"Active","asn":"65002"}}}}})"));
  // The default VRF's peer appears here too, but the collected list holds four entries, so it is
  // not counted twice.
  fake_->SetAnswer("show ip bgp neighbors vrf all", fakeeapi::JSON::parse(R"({"vrfs":{
      "default":{"peerList":[{"peerAddress":"10.0.0.1","state":"Established"}]},
      "RED":{"peerList":[{"peerAddress":"10.9.0.1","asn":"65009","state":"Idle",
                          "prefixesAccepted":2}]}}})"));
  fake_->SetAnswer("show ipv6 bgp neighbors vrf all", fakeeapi::JSON::parse(R"({"vrfs":{
      "BLUE":{"peerList":[{"peerAddress":"2001:db8:b::1","asn":"1.10","state":"Established",
                           "prefixesAccepted":5}]}}})"));
  fake_->SetAnswer("show interfaces", fakeeapi::JSON::parse(R"({"interfaces":{
      "Ethernet1":{"lineProtocolStatus":"up","mtu":1500,
         "interfaceAddress":[{"primaryIp":{"address":"10.0.0.0","maskLen":31}}]},
      "Ethernet2":{"lineProtocolStatus":"up"}}})"));
  // The IPv6 interface command is refused; the test then expects the interfaces to be read again
  // alone and no domain error.
  fake_->SetError("show ipv6 interface", 1002, "not supported", nullptr);
  fake_->SetAnswer("show interfaces switchport", fakeeapi::JSON::parse(R"({"switchports":{
      "Ethernet2":{"switchportInfo":{"mode":"trunk","trunkAllowedVlans":"10,20"}}}})"));
  fake_->SetAnswer("show vlan", fakeeapi::JSON::parse(R"({"vlans":{"1":{},"10":{},"20":{}}})"));
  // Policy names come from route-map lines, prefix lists and their entries from ip prefix-list
  // lines, and VRFs from vrf instance lines.
  fake_->SetTextAnswer("show running-config",
                       "ip prefix-list PL-A\n   seq 10 permit 10.0.0.0/8\nroute-map RM-A permit "
                       "10\nvrf instance RED\n");
  auto d = connected();
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "eos");
  EXPECT_EQ(st->CollectedAt, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(st->DomainErrors) << drivers::Json(*st->DomainErrors).dump();
  // Collection facts hold version, model and platform only, unlike the health facts.
  EXPECT_EQ(*st->RouterFacts,
            (std::map<std::string, std::string>{
                {"version", "4.30.1F"}, {"model", "DCS-7050SX3"}, {"platform", "eos"}}));
  ASSERT_EQ(st->BGPNeighbors->size(), 4u);
  EXPECT_EQ((*st->BGPNeighbors)[0].PeerIP, "10.0.0.1");
  EXPECT_EQ((*st->BGPNeighbors)[0].UptimeSeconds, 3600);
  // The summary printed the address in upper case; the collected PeerIP is in lower case.
  EXPECT_EQ((*st->BGPNeighbors)[1].PeerIP, "2001:db8::2");
  EXPECT_EQ((*st->BGPNeighbors)[2].PeerIP, "2001:db8:b::1");
  EXPECT_EQ((*st->BGPNeighbors)[2].VRF, "BLUE");
  // Worked value: asdot 1.10 is 1 × 65536 + 10 = 65546.
  EXPECT_EQ((*st->BGPNeighbors)[2].ASN, "65546");  // asdot, as the switch may print it
  EXPECT_EQ((*st->BGPNeighbors)[3].PeerIP, "10.9.0.1");
  EXPECT_EQ((*st->BGPNeighbors)[3].VRF, "RED");
  ASSERT_EQ(st->Interfaces->size(), 2u);
  EXPECT_EQ((*st->Interfaces)[0].IPv4, (std::vector<std::string>{"10.0.0.0/31"}));
  EXPECT_EQ((*st->Interfaces)[1].TrunkVlans, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(*st->PolicyNames, (std::vector<std::string>{"RM-A"}));
  EXPECT_EQ(*st->PrefixLists, (std::vector<std::string>{"PL-A"}));
  EXPECT_EQ(st->ObservedConfig.size(), 17u);
  EXPECT_EQ(st->ObservedConfig["vrfs"].dump(), R"(["RED"])");
  EXPECT_EQ(st->ObservedConfig["prefix_list_entries"].dump(), R"({"PL-A":["10.0.0.0/8|8|8"]})");
  // The IPv6 interface answer was refused, so the interfaces were asked for again alone.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "show version | show ip bgp summary | show ipv6 bgp summary",
                         "show ip bgp neighbors vrf all", "show ipv6 bgp neighbors vrf all",
                         "show interfaces | show ipv6 interface", "show interfaces",
                         "show interfaces switchport | show vlan", "show running-config"}));

  // A per-VRF command that fails leaves the VRF sessions unknown, even though the summaries
  // gave the default VRF's: the list is not observed rather than sent without them.
  fake_->SetError("show ip bgp neighbors vrf all", 1002, "not here", nullptr);
  auto again = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->DomainErrors);
  EXPECT_EQ(*again->DomainErrors,
            (std::map<std::string, std::string>{
                {"bgp_neighbors",
                 "no neighbour detail could be read: show ip bgp neighbors vrf all: eAPI error "
                 "1002: not here"}}));
}

TEST_F(EosDriverTest, CollectStateNotesWhatItCouldNotRead) {
  auto d = connected();
  // Three answers where four are due: the neighbour domain is noted, the facts keep platform.
  fake_->QueueHTTP(200, R"({"result":[{},{},{}]})");
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->at("bgp_neighbors"), "eAPI returned 3 results, expected at least 4");
  EXPECT_EQ(st->RouterFacts->at("platform"), "eos");
  // Nothing else could be read either: each domain is noted rather than sent empty.
  EXPECT_TRUE(st->DomainErrors->count("interfaces"));
  EXPECT_TRUE(st->DomainErrors->count("policy_names"));
  EXPECT_TRUE(st->DomainErrors->count("prefix_lists"));
  EXPECT_FALSE(st->Interfaces);
  EXPECT_TRUE(st->ObservedConfig.empty());

  // Summaries that fail, per-VRF commands that fail: the first error is the one recorded.
  fake_->SetError("show ip bgp summary", 1002, "summary down", nullptr);
  auto st2 = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->DomainErrors->at("bgp_neighbors"), "eAPI error 1002: summary down");

  // Summaries that answer with no peers and per-VRF commands that fail: noted.
  start("admin", "s3cret");
  fake_->SetAnswer("show ip bgp summary", fakeeapi::JSON::object());
  fake_->SetAnswer("show ipv6 bgp summary", fakeeapi::JSON::object());
  d = connected();
  auto st3 = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st3);
  EXPECT_EQ(st3->DomainErrors->at("bgp_neighbors"),
            "no neighbour detail could be read: show ip bgp neighbors vrf all: eAPI error 1002: "
            "CLI command 2 of 2 'show ip bgp neighbors vrf all' failed: invalid command (Invalid "
            "input (at token 0: 'show')); show ipv6 bgp neighbors vrf all: eAPI error 1002: CLI "
            "command 2 of 2 'show ipv6 bgp neighbors vrf all' failed: invalid command (Invalid "
            "input (at token 0: 'show'))");
}

// A switch that answered the probe and then drops every request unanswered has no state to
// report, only why; one refusing every command answered them (below).
TEST_F(EosDriverTest, CollectStateOfASwitchThatAnswersNothingFails) {
  // The fault list holds twenty drops, so the requests this collection sends are dropped, and with
  // no domain read the call fails as a whole instead of returning empty state.
  auto d = connected();
  for (int i = 0; i < 20; ++i) fake_->server().AddFault({.drop = true});
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("no domain read: eAPI request: Post "))
      << st.error().message();
}

// Every case starts from a switch that answers each command; refuse makes one command fail as an
// authorization refusal, and replace swaps one answer, so each case changes one read.
TEST_F(EosDriverTest, RefusedOrMisshapenAnswersAreNotedNotSentEmpty) {
  struct Case {
    std::string name, refuse;  // refuse: the command the switch will not run
    std::string replace;       // a command answered with `with` instead
    fakeeapi::JSON with;
    std::map<std::string, std::string> errors;
  } cases[] = {
      {"every command answers", "", "", nullptr, {}},
      {"summary refused",
       "show ip bgp summary",
       "",
       nullptr,
       {{"bgp_neighbors",
         "eAPI error 1002: permission to run command denied (Authorization denied for command "
         "'show ip bgp summary')"}}},
      {"IPv6 summary refused",
       "show ipv6 bgp summary",
       "",
       nullptr,
       {{"bgp_neighbors",
         "eAPI error 1002: permission to run command denied (Authorization denied for command "
         "'show ipv6 bgp summary')"}}},
      {"interfaces refused",
       "show interfaces",
       "",
       nullptr,
       {{"interfaces",
         "eAPI error 1002: permission to run command denied (Authorization denied for command "
         "'show interfaces')"}}},
      {"running configuration refused",
       "show running-config",
       "",
       nullptr,
       {{"policy_names",
         "eAPI error 1002: permission to run command denied (Authorization denied for command "
         "'show running-config')"},
        {"prefix_lists",
         "eAPI error 1002: permission to run command denied (Authorization denied for command "
         "'show running-config')"}}},
      {"summary answer not an object",
       "",
       "show ip bgp summary",
       nullptr,
       {{"bgp_neighbors", "eAPI answer to \"show ip bgp summary\" is a JSON null"}}},
      {"interfaces answer without its table",
       "",
       "show interfaces",
       fakeeapi::JSON::parse(R"({"interfaces":[]})"),
       {{"interfaces", "eAPI answer to \"show interfaces\" holds no interfaces object"}}},
      // VLANs are a detail of the interfaces read: a refusal leaves them out, nothing noted.
      {"switchports refused", "show interfaces switchport", "", nullptr, {}},
      // The VRF sessions come only from these: without them the list is not whole.
      {"VRF neighbours refused",
       "show ip bgp neighbors vrf all",
       "",
       nullptr,
       {{"bgp_neighbors",
         "no neighbour detail could be read: show ip bgp neighbors vrf all: eAPI error 1002: "
         "permission to run command denied (Authorization denied for command 'show ip bgp "
         "neighbors vrf all')"}}},
      {"IPv6 VRF neighbours refused",
       "show ipv6 bgp neighbors vrf all",
       "",
       nullptr,
       {{"bgp_neighbors",
         "no neighbour detail could be read: show ipv6 bgp neighbors vrf all: eAPI error 1002: "
         "permission to run command denied (Authorization denied for command 'show ipv6 bgp "
         "neighbors vrf all')"}}},
      {"VRF neighbour answer without its VRFs",
       "",
       "show ipv6 bgp neighbors vrf all",
       fakeeapi::JSON::object(),
       {{"bgp_neighbors",
         "no neighbour detail could be read: show ipv6 bgp neighbors vrf all: answer holds no "
         "vrfs object"}}},
  };
  // Each case gets a new fake and these baseline answers, so only the case's refusal or
  // replacement differs.
  for (const auto& c : cases) {
    start("admin", "s3cret");
    fake_->SetAnswer("show ip bgp summary", fakeeapi::JSON::parse(R"({"vrfs":{"default":{"peers":{
        "10.0.0.1":{"peerState":"Established","asn":"65001"}}}}})"));
    fake_->SetAnswer("show ipv6 bgp summary", fakeeapi::JSON::parse(R"({"vrfs":{}})"));
    fake_->SetAnswer("show ip bgp neighbors vrf all", fakeeapi::JSON::parse(R"({"vrfs":{}})"));
    fake_->SetAnswer("show ipv6 bgp neighbors vrf all", fakeeapi::JSON::parse(R"({"vrfs":{}})"));
    fake_->SetAnswer("show interfaces",
                     fakeeapi::JSON::parse(R"({"interfaces":{"Ethernet1":{"mtu":1500}}})"));
    fake_->SetAnswer("show ipv6 interface", fakeeapi::JSON::parse(R"({"interfaces":{}})"));
    fake_->SetAnswer("show interfaces switchport", fakeeapi::JSON::parse(R"({"switchports":{
        "Ethernet1":{"switchportInfo":{"mode":"access","accessVlanId":10}}}})"));
    fake_->SetAnswer("show vlan", fakeeapi::JSON::parse(R"({"vlans":{"10":{}}})"));
    fake_->SetTextAnswer("show running-config", "route-map RM-A permit 10\n");
    // The refusal carries its text in the error data, so it is quoted in the domain note.
    if (!c.refuse.empty()) {
      // What a switch with command authorization answers.
      fakeeapi::JSON entry = fakeeapi::JSON::object();
      entry["errors"] =
          fakeeapi::JSON::array({"Authorization denied for command '" + c.refuse + "'"});
      fake_->SetError(c.refuse, 1002, "permission to run command denied",
                      fakeeapi::JSON::array({entry}));
    }
    if (!c.replace.empty()) fake_->SetAnswer(c.replace, c.with);
    auto d = connected();
    auto st = d->CollectState(Context::Background(), {});
    ASSERT_TRUE(st) << c.name;
    // An unset DomainErrors counts as no notes, so the first case expects it unset or empty.
    EXPECT_EQ(st->DomainErrors.value_or(std::map<std::string, std::string>{}), c.errors) << c.name;
    // A noted list is left unset (the collector then leaves it out); a read one is set, even
    // when empty.
    EXPECT_EQ(st->Interfaces.has_value(), !c.errors.contains("interfaces")) << c.name;
    EXPECT_EQ(st->PolicyNames.has_value(), !c.errors.contains("policy_names")) << c.name;
    EXPECT_EQ(st->PrefixLists.has_value(), !c.errors.contains("prefix_lists")) << c.name;
    // The observed configuration is read from the running configuration, so it is empty exactly
    // when that read was refused.
    EXPECT_EQ(st->ObservedConfig.empty(), c.errors.contains("policy_names")) << c.name;
    // Ethernet1 is an access port on VLAN 10 and that VLAN shows in TrunkVlans; with switchports
    // refused the list is empty and no domain is noted.
    if (st->Interfaces && !st->Interfaces->empty()) {
      EXPECT_EQ((*st->Interfaces)[0].TrunkVlans, c.refuse == "show interfaces switchport"
                                                     ? std::vector<int64_t>{}
                                                     : std::vector<int64_t>{10})
          << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrook::eos
