/*
 * Tests for the SR Linux gNMI driver: each test builds a Driver, usually connected to a fake gNMI
 * server that presents a certificate from a test CA, runs one driver operation and checks both the
 * returned result or error text and the requests the fake server recorded. Fixture::Make connects
 * once per case, so most tests start from a connected driver; dial tests build their own Driver
 * with an unpaced dial gate and a dial bound. Errors are checked by message prefix and by the
 * DriverError payload's category and Retryable flag, and the server's Calls() list shows what
 * reached the router.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/drivers/srlinux/srlinux.h"
#include "testing/fakegnmi/fake_gnmi.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/tarpit.h"

namespace nimbrook::srlinux {
namespace {

using base::Context;
using fakegnmi::Reply;
using namespace std::chrono_literals;

// A fake router with a certificate of a test CA the driver trusts through RouterCAFile.
struct Fixture {
  // Issues the server certificate and supplies the CA file that the driver is told to trust
  // through RouterCAFile.
  std::unique_ptr<testpki::TestCA> ca;
  // Tests reset this pointer to make the router vanish while the driver still holds its connected
  // client.
  std::unique_ptr<fakegnmi::Server> srv;
  // Handed to the driver by address, so it must outlive drv; no test here advances it.
  base::FakeClock clock;
  // Declared before drv so that it is destroyed after the driver, which only keeps the raw pointer
  // from gate.get().
  std::unique_ptr<drivers::DialGate> gate = testutil::UnpacedGate();
  std::unique_ptr<Driver> drv;

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  static std::unique_ptr<Fixture> Make() {
    auto f = std::make_unique<Fixture>();
    auto ca = testpki::TestCA::New();
    EXPECT_TRUE(ca);
    f->ca = std::move(*ca);
    auto cert = f->ca->IssueServer();
    EXPECT_TRUE(cert);
    auto srv = fakegnmi::Server::Start(cert->cert_pem, cert->key_pem);
    EXPECT_TRUE(srv);
    f->srv = std::move(*srv);
    // Only the clock and the gate are set, so the driver's default dial bound applies here.
    f->drv = std::make_unique<Driver>(Driver::Options{.clock = &f->clock, .gate = f->gate.get()});
    // These credentials are what the fake server later records on each call, and
    // ApplySendsOneSetWithTheArtifactBytes checks them.
    auto st = f->drv->Connect(
        Context::Background(), {.Host = "127.0.0.1", .Port = f->srv->port(), .Platform = "srlinux"},
        {.Username = "admin", .Password = "s3cret", .RouterCAFile = f->ca->ca_file()});
    EXPECT_TRUE(st) << st.error().message();
    return f;
  }
};

// Wraps raw config text in an artifact tagged "srlinux", so the apply and read-back tests vary
// only the text.
client::Artifact art(std::string text) {
  return client::Artifact{.Platform = "srlinux", .ConfigText = std::move(text)};
}

// Returns "" when the error carries no DriverError payload, so a case that expects a category
// fails its comparison instead of dereferencing null.
std::string categoryOf(const base::Error& e) {
  auto* d = e.payload<drivers::DriverError>();
  return d ? d->Category : "";
}

// Connect is the dial: a router that refuses, resets or never finishes the connection fails
// it with the connection's error (and the driver holds no client), as on every platform.
TEST(SRLDriver, ConnectFailsWhenTheRouterCannotBeReached) {
  // A loopback port with nothing listening on it, so the TCP connect itself is refused.
  testutil::ClosedLoopbackPort refused;
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  testutil::TarPit silent(testutil::TarPit::Mode::kSilent);
  // Greets with the given bytes and goes no further, so the TLS handshake cannot complete; the
  // case name says what they stand for.
  testutil::TarPit shortHello(testutil::TarPit::Mode::kGreet, "\x16\x03\x03\x00\x7f\x02\x00");
  // ClosedLoopbackPort is not checked here because it has no ok() to report.
  ASSERT_TRUE(reset.ok() && silent.ok() && shortHello.ok());
  // The stalls get a short bound; a loaded machine may take longer than that to connect at all.
  struct Case {
    std::string name;
    int port;
    // Passed as the Driver's dial option; the 1s cases expect that bound to appear in the error as
    // "within 1s".
    std::chrono::milliseconds dial;
    std::vector<std::string> want;  // the error holds one of these
  } cases[] = {
      {"refused", refused.port(), 30s, {"Connection refused"}},
      {"reset", reset.port(), 30s, {"reset by peer", "Socket closed", "Connection reset"}},
      {"silent after the TCP handshake", silent.port(), 1s, {"no connection within 1s"}},
      {"ServerHello cut short",
       shortHello.port(),
       1s,
       {"no connection within 1s", "Handshake", "handshake"}},
  };
  // Each case gets a fresh gate and Driver, so failures counted by one case cannot pace or colour
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = testutil::UnpacedGate();
    Driver d({.gate = gate.get(), .dial = c.dial});
    auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = c.port}, {});
    ASSERT_FALSE(st);
    const std::string& got = st.error().message();
    // Whatever the cause, every dial failure is prefixed with "gnmi dial host:port: ".
    EXPECT_TRUE(got.starts_with(fmt::format("gnmi dial 127.0.0.1:{}: ", c.port))) << got;
    bool found = false;
    // Several alternatives are accepted because the wording of a reset or a broken handshake
    // depends on which layer reports it first.
    for (const auto& w : c.want) found = found || got.find(w) != std::string::npos;
    EXPECT_TRUE(found) << got;
    // Nothing was connected: operations fail at once, and Disconnect has nothing to close.
    auto h = d.HealthCheck(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Healthy);
    EXPECT_EQ(h->Errors,
              std::vector<std::string>{"gnmi get \"/system/information\": not connected"});
    EXPECT_TRUE(d.Disconnect(Context::Background()));
  }
}

// A port of 0 is replaced by 57400 before dialing, and target() shows the replacement whether or
// not the dial succeeds.
TEST(SRLDriver, PortZeroBecomes57400) {
  auto gate = testutil::UnpacedGate();
  // The 300 ms bound keeps the test short if something silent happens to hold port 57400.
  Driver d({.gate = gate.get(), .dial = std::chrono::milliseconds(300)});
  auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = 0}, {});
  EXPECT_EQ(d.target().Port, 57400);
  if (!st) {  // nothing listens there on a test machine, as a rule
    EXPECT_TRUE(st.error().message().starts_with("gnmi dial 127.0.0.1:57400: "))
        << st.error().message();
  }
  EXPECT_TRUE(d.Disconnect(Context::Background()));
  EXPECT_TRUE(d.Disconnect(Context::Background()));  // a second close is no error
}

// Dials go through the dial gate: each failed one counts in the router's standing, under its
// host and its own port, and however many have failed the next Connect still dials (a job is
// never refused or held back by them).
TEST(SRLDriver, ConnectIsPacedByTheDialGate) {
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  base::FakeClock clock;
  // The gate runs on a FakeClock that this test never advances.
  auto gate = testutil::UnpacedGate(clock);
  for (int i = 0; i < 5; ++i) {
    Driver d({.gate = gate.get()});
    // Each driver dials once against the resetting tarpit, so five failures are recorded in the
    // shared gate.
    ASSERT_FALSE(d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = reset.port()}, {}));
  }
  // The standing is looked up with the key "" and must show all five failures.
  EXPECT_EQ(gate->RouterStanding("").Failures, 5);
  // The tarpit counts accepts on its own side, so the count is polled with Eventually rather than
  // read once.
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  // Snapshot of the accept count, so the check below proves that a sixth dial really reached the
  // socket after five failures.
  const size_t dialled = reset.Accepted();
  Driver d({.gate = gate.get()});
  auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = reset.port()}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

// A router that goes away after Connect: every Get fails without an answer, so the health check
// says so and the collection has no state to report, only why.
TEST(SRLDriver, RouterGoneAfterConnectIsUnhealthyAndHasNoState) {
  auto f = Fixture::Make();
  // Destroying the server closes its port; the driver is not told and still believes it is
  // connected.
  f->srv.reset();
  auto h = f->drv->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Healthy);
  // Exactly one Get is made and it fails, so there is one error; RouterFacts stays empty because
  // nothing was read.
  ASSERT_EQ(h->Errors.size(), 1u);
  EXPECT_TRUE(
      h->Errors[0].starts_with("gnmi get \"/system/information\": rpc error: code = "
                               "Unavailable"))
      << h->Errors[0];
  EXPECT_TRUE(h->RouterFacts.empty());

  // CollectState's first read is /platform/chassis; the "no domain read" prefix means the
  // collection failed as a whole.
  auto st = f->drv->CollectState(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "no domain read: gnmi get \"/platform/chassis\": rpc error: code = Unavailable"))
      << st.error().message();
}

TEST(SRLDriver, ValidateCapabilities) {
  Driver d;
  struct Case {
    const char* platform;
    bool ok;
  } cases[] = {{"srlinux", true}, {"SRLinux", false}, {"eos", false}, {"", false}};
  for (const auto& c : cases) {
    client::Artifact a{.Platform = c.platform};
    auto r = d.ValidateCapabilities(Context::Background(), a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Supported, c.ok) << c.platform;
    // A rejected platform is still a successful call: Supported is false and Errors holds one
    // message naming both platforms.
    if (!c.ok) {
      ASSERT_EQ(r->Errors.size(), 1u);
      EXPECT_EQ(r->Errors[0], fmt::format("artifact is for platform \"{}\" but this driver handles "
                                          "srlinux",
                                          c.platform));
    }
  }
}

TEST(SRLDriver, UnsupportedOperations) {
  Driver d;
  auto ctx = Context::Background();
  std::vector<std::pair<std::string, base::Error>> got;
  // None of these needs a connection; each returns an error straight away, even on a default
  // Driver.
  got.emplace_back("Rollback", d.Rollback(ctx).error());
  got.emplace_back("DiffAgainstArtifact", d.DiffAgainstArtifact(ctx, art("{}"), {}).error());
  got.emplace_back("GetReceivedPrefixes", d.GetReceivedPrefixes(ctx, "10.0.0.1").error());
  got.emplace_back("GetAdvertisedPrefixes", d.GetAdvertisedPrefixes(ctx, "10.0.0.1").error());
  got.emplace_back("GetNeighborDetail", d.GetNeighborDetail(ctx, "10.0.0.1").error());
  got.emplace_back("ResetSession", d.ResetSession(ctx, "10.0.0.1", "soft").error());
  for (const auto& [op, err] : got) {
    // The message is built from the operation name, and every one of them carries the
    // "unsupported" category.
    EXPECT_EQ(err.message(), "unsupported: " + op + " is not implemented for platform srlinux");
    EXPECT_EQ(categoryOf(err), "unsupported");
  }
}

TEST(SRLDriver, ApplyWithoutSendingAnything) {
  auto f = Fixture::Make();
  auto ctx = Context::Background();
  struct Case {
    std::string name, text;
    bool dry;
    // status and log are checked on success; category and the error prefix on failure, where an
    // empty category means success is expected.
    std::string status, log, category, error;
  } cases[] = {
      {"empty object", "{}", false, "success", "empty artifact, nothing to apply", "", ""},
      {"empty members", R"({"updates":{},"deletes":[],"other":1})", false, "success",
       "empty artifact, nothing to apply", "", ""},
      {"dry run", R"({"updates":{"/a":1,"/b":{"x":2}},"deletes":["/c"]})", true, "skipped",
       "dry-run: 2 update(s), 1 delete(s) not applied", "", ""},
      {"empty text", "", false, "", "", "parse_error", "parse_error: parse srlinux artifact: "},
      {"not an object", "[1]", false, "", "", "parse_error",
       "parse_error: parse srlinux artifact: "},
      {"updates a list", R"({"updates":[]})", false, "", "", "parse_error",
       "parse_error: parse srlinux artifact: "},
      {"deletes not text", R"({"deletes":[1]})", false, "", "", "parse_error",
       "parse_error: parse srlinux artifact: "},
      {"one malformed path", R"({"updates":{"/a":1,"/b[k":2}})", false, "", "", "load_error",
       "load_error: unbalanced [ in path \"/b[k\""},
      {"malformed delete", R"({"updates":{"/a":1},"deletes":["/c[x]"]})", false, "", "",
       "load_error", "load_error: bad key \"x\" in path \"/c[x]\""},
  };
  for (const auto& c : cases) {
    auto r = f->drv->ApplyConfig(ctx, art(c.text), {.DryRun = c.dry});
    // Cases split on category: "empty members" shows unknown top-level keys are ignored, and the
    // dry run counts a nested object under one path as a single update.
    if (c.category.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r->Success) << c.name;
      EXPECT_EQ(r->Status, c.status) << c.name;
      EXPECT_FALSE(r->NeedsConfirm) << c.name;
      EXPECT_EQ(r->Logs, std::vector<std::string>{c.log}) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(categoryOf(r.error()), c.category) << c.name;
      // Only a prefix is compared, because the parser's own detail follows "parse srlinux
      // artifact: ".
      EXPECT_TRUE(r.error().message().starts_with(c.error))
          << c.name << ": " << r.error().message();
      // Parse and load errors are never retryable: sending the same artifact again would fail the
      // same way.
      EXPECT_FALSE(r.error().payload<drivers::DriverError>()->Retryable);
    }
  }
  // No case sends any RPC, the dry run included, since every case here is decided from the
  // artifact text alone.
  EXPECT_TRUE(f->srv->Calls().empty());
}

TEST(SRLDriver, ApplySendsOneSetWithTheArtifactBytes) {
  auto f = Fixture::Make();
  // Odd spacing, key order and number forms must reach the router exactly as written.
  std::string text =
      "{ \"deletes\": [\"/interface[name=ethernet-1/9]\"],\n"
      "  \"updates\": {\n"
      "    \"/system/name\": { \"host-name\" :\"leaf1\", \"a\": 1.50 },\n"
      "    \"/interface[name=ethernet-1/1]/mtu\":  9000 ,\n"
      "    \"/network-instance[name=default]/protocols/bgp/neighbor[peer-address=10.0.0.1]\": "
      "{\"peer-address\":\"10.0.0.1\",\"authentication\":{\"keychain\":\"k\\u0041\"}},\n"
      "    \"/interface[name=ethernet-1/2]/description\": \"uplink \\\"x\\\"\"\n"
      "  } }";
  auto r = f->drv->ApplyConfig(Context::Background(), art(text), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "success");
  EXPECT_FALSE(r->NeedsConfirm);
  // The log counts paths, not values: four update keys and one delete entry.
  EXPECT_EQ(r->Logs,
            std::vector<std::string>{"gnmi Set applied (4 update path(s), 1 delete path(s))"});
  auto calls = f->srv->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "Set");
  EXPECT_EQ(c.username, "admin");
  EXPECT_EQ(c.password, "s3cret");
  // With no caller deadline the Set goes out with a deadline of about 60 seconds, less the time
  // already spent.
  EXPECT_GT(c.deadlineSecs, 55);
  EXPECT_LE(c.deadlineSecs, 60.5);
  ASSERT_EQ(c.set.update_size(), 4);
  std::map<std::string, std::string> got;
  for (const auto& u : c.set.update()) {
    EXPECT_EQ(u.val().value_case(), gnmi::TypedValue::kJsonIetfVal);
    // Keyed by path text, so the order in which updates appear in the Set does not matter.
    got[fakegnmi::PathText(u.path())] = u.val().json_ietf_val();
  }
  std::map<std::string, std::string> want = {
      {"/system/name", "{ \"host-name\" :\"leaf1\", \"a\": 1.50 }"},
      {"/interface[name=ethernet-1/1]/mtu", "9000"},
      {"/network-instance[name=default]/protocols/bgp/neighbor[peer-address=10.0.0.1]",
       "{\"peer-address\":\"10.0.0.1\",\"authentication\":{\"keychain\":\"k\\u0041\"}}"},
      {"/interface[name=ethernet-1/2]/description", "\"uplink \\\"x\\\"\""},
  };
  EXPECT_EQ(got, want);
  ASSERT_EQ(c.set.delete__size(), 1);
  EXPECT_EQ(fakegnmi::PathText(c.set.delete_(0)), "/interface[name=ethernet-1/9]");
  // Paths are sent whole, with no shared prefix, and updates are never turned into replaces.
  EXPECT_FALSE(c.set.has_prefix());
  EXPECT_EQ(c.set.replace_size(), 0);
}

// Each case needs a fresh fixture, since SetSet fixes the reply the server gives to the Set.
TEST(SRLDriver, FailedSetIsLoadError) {
  struct Case {
    grpc::StatusCode code;
    std::string message, want;
  } cases[] = {
      {grpc::INVALID_ARGUMENT, "bad value",
       "load_error: gnmi set: rpc error: code = InvalidArgument desc = bad value"},
      // Router text echoing configuration keeps no secret value.
      {grpc::FAILED_PRECONDITION, "neighbor 10.0.0.1: authentication-key Hunter2 rejected",
       "load_error: gnmi set: rpc error: code = FailedPrecondition desc = neighbor 10.0.0.1: "
       "authentication-key <redacted> rejected"},
  };
  for (const auto& c : cases) {
    auto f = Fixture::Make();
    f->srv->SetSet({.code = c.code, .message = c.message});
    auto r = f->drv->ApplyConfig(Context::Background(), art(R"({"updates":{"/a":1}})"), {});
    ASSERT_FALSE(r);
    // The full text is compared: gRPC code name and description follow "load_error: gnmi set: rpc
    // error: ".
    EXPECT_EQ(r.error().message(), c.want);
    // A Set the router answered with a refusal is not retryable.
    EXPECT_FALSE(r.error().payload<drivers::DriverError>()->Retryable);
  }
}

// A Set that went out and got no answer is not a refusal: the router may run it, and the
// failure says so; one never sent (the operation had already ended) stays a plain failure.
TEST(SRLDriver, SetWhoseAnswerIsLostMayHaveLanded) {
  // Appended only when the Set may have run; its counts of one update and one delete come from the
  // artifact used below.
  const std::string mayBeLive =
      "; no answer came, so the router may have applied the Set (whole, as it applies every "
      "Set): the change may be live, and nothing was restored (no restore point is kept on this "
      "platform): read the 1 update and 1 delete path(s) back on the router and undo them there "
      "if they landed";
  struct Case {
    std::string name;
    // The reply the fake server gives to the Set; stall holds it unanswered until the call ends.
    Reply set;
    bool cancelFirst;   // the operation ended before the Set
    size_t sets;        // Sets the router saw
    std::string error;  // the DriverError's text
    bool lost;          // the result says the change may have landed
  } cases[] = {
      {"deadline while the router holds the Set",
       {.stall = true},
       false,
       1,
       "load_error: gnmi set: rpc error: code = DeadlineExceeded desc = context deadline "
       "exceeded" +
           mayBeLive,
       true},
      {"connection lost",
       {.code = grpc::UNAVAILABLE, .message = "Socket closed"},
       false,
       1,
       "load_error: gnmi set: rpc error: code = Unavailable desc = Socket closed" + mayBeLive,
       true},
      {"refused by the router",
       {.code = grpc::INVALID_ARGUMENT, .message = "bad value"},
       false,
       1,
       "load_error: gnmi set: rpc error: code = InvalidArgument desc = bad value",
       false},
      {"ended before sending", {}, true, 0, "load_error: gnmi set: context canceled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fixture::Make();
    f->srv->SetSet(c.set);
    // The 3-second timeout is what ends the stalled case.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    // Cancelling before ApplyConfig means the Set is never sent, which the sets count of 0
    // confirms.
    if (c.cancelFirst) cancel();
    auto r = f->drv->ApplyConfig(ctx, art(R"({"updates":{"/a":1},"deletes":["/b"]})"), {});
    cancel();
    ASSERT_FALSE(r);
    std::string got = r.error().message();
    // The operation's end reaches gRPC twice, as the call's deadline and as the cancel the
    // context's watcher sends: whichever lands first names the status, and both mean the
    // answer was lost.
    if (c.set.stall) {
      const std::string canceled = "code = Canceled desc";
      if (auto at = got.find(canceled); at != std::string::npos) {
        got.replace(at, canceled.size(), "code = DeadlineExceeded desc");
      }
    }
    EXPECT_EQ(got, c.error);
    size_t sets = 0;
    // Only Set calls are counted, so any other recorded calls do not affect the check.
    for (const auto& call : f->srv->Calls()) sets += call.method == "Set" ? 1 : 0;
    EXPECT_EQ(sets, c.sets);
    // OutcomeOf returns the partial result attached to the error; it is present in every case,
    // even when nothing was sent.
    const drivers::DriverResult* partial = drivers::OutcomeOf(r);
    ASSERT_NE(partial, nullptr);
    EXPECT_FALSE(partial->Success);
    // How the router was left, first in the job's error.
    EXPECT_EQ(partial->Restored, !c.lost);
    if (c.lost) {
      EXPECT_EQ(partial->Logs,
                std::vector<std::string>{"the Set's answer was lost: the change may have landed"});
      EXPECT_TRUE(
          partial->Restore.starts_with("not restored (no restore point is kept on this "
                                       "platform): the change may be live"))
          << partial->Restore;
    } else {
      // When the Set was refused or never sent, Restore starts by saying nothing was applied.
      EXPECT_TRUE(partial->Restore.starts_with("nothing was applied")) << partial->Restore;
    }
  }
}

// A Set that cannot go out on a connected channel never reached the router: a plain failure
// that says so, with no "may be live" and nothing for the operator to undo.
TEST(SRLDriver, SetOnAChannelThatCannotConnectIsNotSent) {
  auto f = Fixture::Make();
  f->srv.reset();  // the router goes away after Connect
  // Seen gone by a read first, so that the channel is known to be down when the Set comes.
  EXPECT_FALSE(f->drv->GetRunningConfig(Context::Background(), {}));
  auto r = f->drv->ApplyConfig(Context::Background(),
                               art(R"({"updates":{"/a":1},"deletes":["/b"]})"), {});
  ASSERT_FALSE(r);
  // "not sent: the router could not be reached" is kept apart from a lost answer, so no undo
  // advice follows it.
  EXPECT_TRUE(r.error().message().starts_with(
      "load_error: gnmi set: not sent: the router could not be reached: rpc error: code = "
      "Unavailable desc = "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("may be live"), std::string::npos);
  ASSERT_NE(drivers::OutcomeOf(r), nullptr);
  // Restored is true because nothing reached the router, and no SetAnswerLost payload is attached.
  EXPECT_TRUE(drivers::OutcomeOf(r)->Restored);
  EXPECT_EQ(r.error().payload<SetAnswerLost>(), nullptr);
}

TEST(SRLDriver, CommitHasNothingToDo) {
  // A default Driver with no connection is enough, since Commit sends nothing.
  Driver d;
  auto r = d.Commit(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Status, "success");
  EXPECT_FALSE(r->NeedsConfirm);
  EXPECT_EQ(r->Logs, std::vector<std::string>{"gnmi Set is atomic; nothing to commit separately"});
}

TEST(SRLDriver, ReadBack) {
  // A list entry whose path carries its key; the cases below vary what the router holds for it.
  const std::string entry = "/interface[name=ethernet-1/1]/subinterface[index=0]";
  // An update counts only if its path reads back non-empty; an update holding nothing but its keys
  // may read back empty or with no value, and then the parent is read and the entry is found by
  // key, list name prefixed by a module or not. Deletes pass when the path is not found, has no
  // value or reads "{}"; a delete with an update beneath it is read as the update, while a name
  // that merely shares its prefix is not. An unparseable artifact passes with a log.
  struct Case {
    std::string name, text;
    // Replies keyed by path; a path that is not listed reads as not found, as "/a" does in the
    // delete cases.
    std::map<std::string, Reply> gets;
    bool ok;
    std::string log, error;
  } cases[] = {
      {"present",
       R"({"updates":{"/system/name":{"host-name":"x"}}})",
       {{"/system/name", {.json = R"({"host-name":"x"})"}}},
       true,
       "post-deploy verified 1 config path(s) present",
       ""},
      {"bare entry found in parent",
       R"({"updates":{")" + entry + R"(":{"index":0}}})",
       {{entry, {.json = "{}"}},
        {"/interface[name=ethernet-1/1]",
         {.json = R"({"srl_nokia-interfaces:subinterface":[{"index":1},{"index":0}]})"}}},
       true,
       "post-deploy verified 1 config path(s) present",
       ""},
      {"bare entry read as no value",
       R"({"updates":{")" + entry + R"(":{}}})",
       {{entry, {.noValue = true}},
        {"/interface[name=ethernet-1/1]", {.json = R"({"subinterface":[{"index":0}]})"}}},
       true,
       "post-deploy verified 1 config path(s) present",
       ""},
      {"entry with more than keys",
       R"({"updates":{")" + entry + R"(":{"index":0,"x":1}}})",
       {{entry, {.json = "{}"}},
        {"/interface[name=ethernet-1/1]", {.json = R"({"subinterface":[{"index":0}]})"}}},
       false,
       "",
       "config did not land: " + entry + " is empty after deploy"},
      {"entry missing from parent",
       R"({"updates":{")" + entry + R"(":{"index":0}}})",
       {{entry, {.json = "{}"}},
        {"/interface[name=ethernet-1/1]", {.json = R"({"subinterface":[{"index":1}]})"}}},
       false,
       "",
       "config did not land: " + entry + " is empty after deploy"},
      {"removed paths gone: not found, no value, or empty",
       R"({"deletes":["/a","/b","/c"]})",
       {{"/b", {.noValue = true}}, {"/c", {.json = "{}"}}},
       true,
       "post-deploy verified 0 config path(s) present",
       ""},
      {"a removed path still held",
       R"({"deletes":["/a","/b"]})",
       {{"/b", {.json = R"({"x":1})"}}},
       false,
       "",
       "deploy reported success but /b is still on the device -- its removal was not applied"},
      {"a removed path set again is read as an update",
       R"({"deletes":["/b"],"updates":{"/b/c":1}})",
       {{"/b/c", {.json = "1"}}, {"/b", {.json = R"({"c":1})"}}},
       true,
       "post-deploy verified 1 config path(s) present",
       ""},
      {"a removed path whose read is refused",
       R"({"deletes":["/b"]})",
       {{"/b", {.code = grpc::PERMISSION_DENIED, .message = "no"}}},
       false,
       "",
       "post-deploy read of /b failed: gnmi get \"/b\": rpc error: code = PermissionDenied desc = "
       "no"},
      {"a removed path that is a prefix of another name stays apart",
       R"({"deletes":["/b"],"updates":{"/bb":1}})",
       {{"/bb", {.json = "1"}}, {"/b", {.json = R"({"x":1})"}}},
       false,
       "",
       "deploy reported success but /b is still on the device -- its removal was not applied"},
      {"read fails",
       R"({"updates":{"/a":1,"/b":2}})",
       {{"/a", {.code = grpc::PERMISSION_DENIED, .message = "no"}}},
       false,
       "",
       "post-deploy read of /a failed: gnmi get \"/a\": rpc error: code = PermissionDenied desc = "
       "no"},
      {"unparseable artifact", "nope", {}, true, "no parseable artifact to validate", ""},
  };
  for (const auto& c : cases) {
    auto f = Fixture::Make();
    // Replies must be in place before the call, since the read-back Gets happen inside
    // ValidatePostDeploy.
    for (const auto& [p, r] : c.gets) f->srv->SetGet(p, r);
    auto r = f->drv->ValidatePostDeploy(Context::Background(), art(c.text));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Success, c.ok) << c.name;
    // A failed read-back is still returned as a value, with Status "failed" and the reason in
    // Errors.
    EXPECT_EQ(r->Status, c.ok ? "success" : "failed") << c.name;
    EXPECT_FALSE(r->NeedsConfirm);
    if (c.ok) {
      ASSERT_FALSE(r->Logs.empty()) << c.name;
      EXPECT_EQ(r->Logs.front(), c.log) << c.name;
    } else {
      // Reading stops at the first failure: in "read fails" the "/b" read never gets a chance to
      // add an error.
      EXPECT_EQ(r->Errors, std::vector<std::string>{c.error}) << c.name;  // exactly one
    }
    // Every read-back Get asks for CONFIG data in JSON_IETF with a deadline of about 30 seconds.
    for (const auto& call : f->srv->Calls()) {
      EXPECT_EQ(call.get.type(), gnmi::GetRequest::CONFIG) << c.name;
      EXPECT_EQ(call.get.encoding(), gnmi::JSON_IETF) << c.name;
      EXPECT_GT(call.deadlineSecs, 25) << c.name;
      EXPECT_LE(call.deadlineSecs, 30.5) << c.name;
    }
  }
}

TEST(SRLDriver, HealthCheckVersion) {
  struct Case {
    std::string reply;
    // The version is taken from /system/information under the key "version", with or without a
    // module prefix.
    std::string version;  // "-" for absent
  } cases[] = {
      {R"({"srl_nokia-system-info:version":"v24.10.1"})", "v24.10.1"},
      {R"({"version":""})", "-"},
      {R"({"version":3})", "-"},
      {"not json", "-"},
      {"", "-"},
  };
  // An empty string, a non-string, text that is not JSON or no value at all only leave the version
  // out; the router stays healthy.
  for (const auto& c : cases) {
    auto f = Fixture::Make();
    // An empty reply is sent as no value at all rather than as empty JSON.
    f->srv->SetGet("/system/information", {.json = c.reply, .noValue = c.reply.empty()});
    auto h = f->drv->HealthCheck(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Healthy) << c.reply;
    // Platform and host are taken from the connect target, not from the reply.
    EXPECT_EQ(h->RouterFacts["platform"], "srlinux");
    EXPECT_EQ(h->RouterFacts["host"], "127.0.0.1");
    auto it = h->RouterFacts.find("version");
    EXPECT_EQ(it == h->RouterFacts.end() ? "-" : it->second, c.version) << c.reply;
    auto calls = f->srv->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The health check makes a single Get of STATE data.
    EXPECT_EQ(calls[0].get.type(), gnmi::GetRequest::STATE);
  }
}

TEST(SRLDriver, CancellationEndsAStalledGet) {
  auto f = Fixture::Make();
  // GetRunningConfig reads "/", so stalling that path holds its Get open until the context ends.
  f->srv->SetGet("/", {.stall = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels from another thread after 300 ms while the main thread is blocked in the Get.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = f->drv->GetRunningConfig(ctx, {});
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "gnmi get \"/\": rpc error: code = Canceled desc = context canceled");
  // 300 ms plus a margin of one second: the cancel has to end the call, not a longer timeout.
  EXPECT_LT(took, std::chrono::milliseconds(1300));
}

TEST(SRLDriver, CallerDeadlineBoundsTheCall) {
  auto f = Fixture::Make();
  f->srv->SetGet("/", {.json = "{}"});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(f->drv->GetRunningConfig(ctx, {}));
  cancel();
  auto calls = f->srv->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The caller's 5-second deadline is what goes out, because it is shorter than the driver's own
  // bound for the call.
  EXPECT_LE(calls[0].deadlineSecs, 5.1);
}

// Both certificates fail verification: one is issued by an untrusted CA, the other by the trusted
// CA but for names and an address other than 127.0.0.1.
TEST(SRLDriver, UntrustedRouterCertificateSendsNoCall) {
  auto trusted = testpki::TestCA::New();
  ASSERT_TRUE(trusted);
  auto other = testpki::TestCA::New("another CA");
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    base::Result<testpki::IssuedCert> cert;
  } cases[] = {
      {"unknown CA", (*other)->IssueServer()},
      {"other name", (*trusted)->Issue("elsewhere", {.common_name = "router.invalid",
                                                     .dns_names = {"router.invalid"},
                                                     .ip_addresses = {"127.0.0.2"}})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.cert) << c.name;
    auto srv = fakegnmi::Server::Start(c.cert->cert_pem, c.cert->key_pem);
    ASSERT_TRUE(srv);
    auto gate = testutil::UnpacedGate();
    Driver d({.gate = gate.get()});
    auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = (*srv)->port()},
                        {.Username = "u", .Password = "p", .RouterCAFile = (*trusted)->ca_file()});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(fmt::format(
        "gnmi dial 127.0.0.1:{}: rpc error: code = Unavailable desc = ", (*srv)->port())))
        << st.error().message();
    // Verification fails during the handshake, so the server records no call at all.
    EXPECT_TRUE((*srv)->Calls().empty()) << c.name;
  }
}

TEST(SRLDriver, PinnedLeafIsTrustedWithoutName) {
  auto ca = testpki::TestCA::New("pin issuer");
  ASSERT_TRUE(ca);
  auto cert =
      (*ca)->Issue("pinned", {.common_name = "router.invalid", .dns_names = {"router.invalid"}});
  ASSERT_TRUE(cert);
  auto srv = fakegnmi::Server::Start(cert->cert_pem, cert->key_pem);
  ASSERT_TRUE(srv);
  (*srv)->SetGet("/system/information", {.json = R"({"version":"v1"})"});
  auto gate = testutil::UnpacedGate();
  Driver d({.gate = gate.get()});
  ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = (*srv)->port()},
                        {.RouterCAFile = cert->cert_file}));
  auto h = d.HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy) << (h->Errors.empty() ? "" : h->Errors[0]);
  EXPECT_EQ(h->RouterFacts["version"], "v1");
}

// The CA file is read as part of the dial, so its failure carries the dial prefix; port 1 is never
// contacted.
TEST(SRLDriver, UnreadableCAFileFailsConnect) {
  Driver d;
  auto st = d.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = 1},
                      {.RouterCAFile = "/nonexistent/ca.pem"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("gnmi dial 127.0.0.1:1: reading router CA file"))
      << st.error().message();
}

}  // namespace
}  // namespace nimbrook::srlinux
