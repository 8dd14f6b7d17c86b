/*
 * Exercises the Junos driver end to end against a router that speaks NETCONF over SSH on loopback.
 * The router's responder records each operation by name and holds a running and a candidate
 * configuration with a confirm window. For any operation it can script an rpc-error, a dropped
 * answer or silence. The fixture starts that router, connects a driver through a dial gate on a
 * FakeClock and clears the operation log, so each test asserts only what its own calls sent.
 * Deploy tests follow lock, commit history, policy read, load, compare, commit-check,
 * commit-confirmed and unlock, then Commit or Rollback. Time-dependent cases advance the one
 * clock, which clockedFixture also gives the router, so both sides judge the confirm window alike.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <thread>

#include "internal/drivers/junos/junos.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/junos_responder.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::junos {
namespace {

using base::Context;
using fakerouter::FakeRouter;
using fakerouter::FakeRouterOptions;
using fakerouter::JunosOptions;
using fakerouter::JunosResponder;
using fakerouter::NetconfReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Ops = std::vector<std::string>;

// Builds a reply whose body is the responder's error body for the message; handed to Script, it
// makes the named operation answer with an rpc-error, which the driver reports with the prefix
// "rpc-error in response:" that many expectations below match.
NetconfReply errorReply(const std::string& message) {
  NetconfReply r;
  r.Body = JunosResponder::ErrorBody(message);
  return r;
}

// Each test or table case calls start to get a fresh router and responder, then connected() for a
// driver. Scripts, SetCompare and SetPolicyOptions act on the responder in junos_ and last until
// the next start.
class JunosDriverTest : public ::testing::Test {
 protected:
  // Can run several times in one test: each call replaces both the router and the responder, so
  // scripted replies and the pending confirm state of the previous run are gone.
  void start(JunosOptions jo = fakerouter::DefaultJunosFixture(), FakeRouterOptions o = {}) {
    router_.reset();  // its sessions use the responder: stop them first
    junos_ = std::make_unique<JunosResponder>(std::move(jo));
    // A router with neither a password nor an authorized key would take no login; the default
    // matches the password auth() offers.
    if (!o.Password && o.AuthorizedKeys.empty()) o.Password = "s3cret";
    // The responder is hooked into the NETCONF options before Start is given them, so every
    // session of the new router is answered by junos_.
    junos_->Install(o.Netconf);
    auto r = FakeRouter::Start(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    router_ = std::move(*r);
    // Rewritten from each newly started router, so auth() verifies the host key of the router it
    // will dial.
    dir_.write("known_hosts", router_->KnownHostsLine());
  }
  // RouterID is set here; ConnectIsPacedByTheDialGate builds its own target without one, which is
  // why its standing is looked up under the empty ID.
  drivers::Target target() const {
    return {.RouterID = "r1",
            .Host = router_->Host(),
            .Port = router_->Port(),
            .Platform = "junos",
            .Transport = ""};
  }
  // The password is the one start sets by default, and SSHKnownHosts points at the file start
  // writes, so Connect succeeds against the fixture router unless a test changes either.
  drivers::AuthProfile auth() const {
    drivers::AuthProfile a;
    a.Username = "admin";
    a.Password = "s3cret";
    a.SSHKnownHosts = dir_.file("known_hosts");
    return a;
  }
  // A driver connected to the router; the responder's operation log starts empty.
  std::unique_ptr<Driver> connected() {
    // Every driver shares the fixture clock and gate; Connect failing is only an EXPECT, so a
    // driver handed back unconnected makes later calls fail as "not connected".
    auto d = std::make_unique<Driver>(clock_, *gate_);
    auto st = d->Connect(Context::Background(), target(), auth());
    EXPECT_TRUE(st) << st.error().message();
    // Cleared after Connect, so Ops() in a test holds only the requests its own driver calls send
    // afterwards.
    junos_->ClearOps();
    return d;
  }
  // Platform junos with schema 1 is the pair CapabilitiesAndDrift shows as supported with no
  // warning, so deploys built from this artifact pass the driver's platform check.
  client::Artifact artifact(std::string text) const {
    client::Artifact a;
    a.ID = "a1";
    a.Platform = "junos";
    a.SchemaVersion = 1;
    a.ConfigText = std::move(text);
    return a;
  }
  // The first log line of every deploy from a connected driver; the tests compare Logs.front() and
  // whole log lists against it.
  std::string connectLine() const {
    return fmt::format("connecting to 127.0.0.1:{} via NETCONF", router_->Port());
  }
  // Concatenates the body of every message the router recorded, so a test can look for text
  // anywhere in the requests, such as the confirm timeout or the authentication key the driver
  // sent.
  std::string requestsText() const {
    std::string all;
    for (const auto& m : router_->recorder().Messages()) all += m.Body;
    return all;
  }

  // Declared first, so it is destroyed after junos_ and router_; clockedFixture's Now reads it by
  // reference for as long as the router runs.
  base::FakeClock clock_;
  // Passed to every driver the fixture makes; ConnectIsPacedByTheDialGate makes its own gate on
  // clock_ to read the failures it counts.
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate();
  testutil::TempDir dir_;
  std::unique_ptr<JunosResponder> junos_;
  // Declared after junos_, so on teardown the router and its sessions go before the responder they
  // call, the same order start keeps by hand.
  std::unique_ptr<FakeRouter> router_;
};

// The policy line is kNewPolicy, which later tests look for in the running configuration; the
// neighbor line carries an authentication key whose value
// SecretsEchoedByTheRouterNeverLeaveTheDriver checks never appears in the driver's output.
constexpr char kNewConfig[] =
    "set policy-options policy-statement PEER-NEW then accept\n"
    "set protocols bgp group CORE neighbor 10.0.0.2 authentication-key \"hunter2-secret\"\n";

// A clean deploy leaves a commit confirmed with a 5-minute window; Commit then confirms it under
// its own lock, and after that Rollback has nothing of this deploy's to undo.
TEST_F(JunosDriverTest, DeployStagesWithCommitConfirmedThenCommitConfirms) {
  start();
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Status, "success");
  EXPECT_TRUE(r->NeedsConfirm);
  // No "discard" appears: the candidate is committed, and the lock is released by an explicit
  // unlock.
  EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "commit-information", "get-config", "load",
                                         "compare", "commit-check", "commit-confirmed", "unlock"));
  // The default fixture holds these three managed objects, and the driver puts one delete for each
  // before the artifact's lines so stale managed objects go with the load.
  const std::string prefix =
      "delete policy-options policy-statement PEER-IMPORT\n"
      "delete policy-options prefix-list PFX-CUSTOMERS\n"
      "delete policy-options community COM-BLACKHOLE\n";
  ASSERT_EQ(junos_->Loads().size(), 1u);
  // The loaded text is a newline, the deletes, the artifact and then the whitespace that follows
  // the text inside the request element.
  EXPECT_EQ(junos_->Loads()[0], "\n" + prefix + kNewConfig + "\n    ");  // the request's own layout
  // The request asks for 5 minutes and the driver logs the same window as 300s; the responder
  // records 5 as its pending window.
  EXPECT_THAT(requestsText(), HasSubstr("<confirm-timeout>5</confirm-timeout>"));
  EXPECT_EQ(junos_->PendingConfirm(), 5);
  // The byte count is prefix.size() plus the artifact's size, so it excludes the newline and
  // trailing spaces the request wraps around the text.
  EXPECT_THAT(r->Logs,
              ElementsAre(connectLine(), "candidate config locked",
                          "prepended 3 legacy-namespace delete statements",
                          fmt::format("loaded {} bytes of set-format config",
                                      prefix.size() + std::string(kNewConfig).size()),
                          "configuration diff detected (7 lines)", "commit-check passed",
                          "commit-confirmed issued (auto-rollback in 300s if not confirmed)"));
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_FALSE(junos_->Locked());

  junos_->ClearOps();
  // 269s is still inside the driver's window; CommitAfterTheWindowLapsedSendsNothing uses 271s and
  // is refused, so the driver's own cutoff lies between the two, before the router's 300s.
  clock_.Advance(269s);
  auto c = d->Commit(Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_THAT(c->Logs, ElementsAre("commit confirmed; config is now active"));
  // The confirming commit takes and releases its own lock, separate from the deploy's.
  EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "commit", "unlock"));
  EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
  // Settled: a rollback now has nothing of ours to undo.
  junos_->ClearOps();
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_THAT(rb->Logs, ElementsAre("nothing to roll back (no commit issued by this deploy)"));
  EXPECT_TRUE(junos_->Ops().empty());
}

// Whether the compare output holds a change decides between commit-confirmed and discard. Blank
// lines and XML tag lines, even with a leading + or -, are no change; a lone "-" or any other text
// is.
TEST_F(JunosDriverTest, CompareRepliesWithoutAChangeDiscardAndUnlock) {
  struct Case {
    const char* name;
    std::string compare;
    bool change;
  } cases[] = {
      {"empty", "", false},
      {"blank lines", "\n   \n\t\n", false},
      {"tags and angle diffs", "<configuration-output>\n+<foo/>\n-<bar>\n", false},
      {"lone minus", "-\n", true},
      {"plus line", "+ set x\n", true},
      {"set line", "set system host-name r2\n", true},
      {"deactivate", "deactivate interfaces ge-0/0/0\n", true},
  };
  // One router for the whole table: each case gets a new driver, and changed cases are confirmed
  // so no pending window carries into the next one.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in force for every later compare until the next SetCompare or start.
    junos_->SetCompare(c.compare);
    auto d = connected();
    auto r = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->NeedsConfirm, c.change);
    if (c.change) {
      EXPECT_EQ(junos_->Ops().back(), "unlock");
      // Ops().back() is "unlock" even after a commit confirmed, so the lock is never left held by
      // a successful deploy.
      EXPECT_THAT(junos_->Ops(), ::testing::Contains("commit-confirmed"));
      // Settle it so the next case starts clean.
      ASSERT_TRUE(d->Commit(Context::Background()));
    } else {
      // With no change the candidate is discarded rather than checked or committed, and the result
      // still reads success with NeedsConfirm false.
      EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "commit-information", "get-config", "load",
                                             "compare", "discard", "unlock"));
      EXPECT_EQ(r->Logs.back(), "no configuration changes detected; skipping commit");
      EXPECT_EQ(r->Status, "success");
    }
  }
}

// Each row scripts one step of the deploy to fail and gives the category, message prefix and retry
// flag expected, plus the exact operations sent. Only the lock failure is retryable, and it alone
// sends neither discard nor unlock, because no lock was taken.
TEST_F(JunosDriverTest, ApplyFailuresCleanUpAndCarryTheirLogs) {
  struct Case {
    const char* name;
    std::string op;  // the scripted failure
    // When set, the responder's load reports an error for loaded text holding this string;
    // "host-name" matches the artifact line every case loads.
    std::string load_error_when;
    std::string category;
    std::string message;
    bool retryable;
    Ops ops;
  } cases[] = {
      {"lock",
       "lock",
       "",
       "lock_error",
       "failed to lock candidate config: rpc-error in response: ",
       true,
       {"lock"}},
      {"commit history",
       "commit-information",
       "",
       "commit_history_error",
       "could not read the commit history to look for a pending commit confirmed: rpc-error in "
       "response: ",
       false,
       {"lock", "commit-information", "discard", "unlock"}},
      {"load",
       "load",
       "",
       "load_error",
       "load-configuration failed: rpc-error in response: ",
       false,
       {"lock", "commit-information", "get-config", "load", "discard", "unlock"}},
      {"load error count",
       "",
       "host-name",
       "load_error",
       "load-configuration failed: load-configuration reported errors: ",
       false,
       {"lock", "commit-information", "get-config", "load", "discard", "unlock"}},
      {"commit check",
       "commit-check",
       "",
       "commit_check_error",
       "commit-check failed: rpc-error in response: ",
       false,
       {"lock", "commit-information", "get-config", "load", "compare", "commit-check", "discard",
        "unlock"}},
      {"commit confirmed",
       "commit-confirmed",
       "",
       "commit_error",
       "commit-confirmed failed: rpc-error in response: ",
       false,
       {"lock", "commit-information", "get-config", "load", "compare", "commit-check",
        "commit-confirmed", "discard", "unlock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router per row, since a scripted failure stays in force for the responder's
    // lifetime.
    JunosOptions jo = fakerouter::DefaultJunosFixture();
    jo.LoadErrorWhen = c.load_error_when;
    start(jo);
    // The load-error row scripts nothing: its failure comes from LoadErrorWhen alone.
    if (!c.op.empty()) junos_->Script(c.op, errorReply("scripted " + c.op + " failure"));
    auto d = connected();
    auto r = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
    ASSERT_FALSE(r);
    const auto* de = r.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Category, c.category);
    EXPECT_THAT(de->Message, ::testing::StartsWith(c.message));
    EXPECT_EQ(de->Retryable, c.retryable);
    // The error's message is the DriverError's Text, which for these errors reads as the category,
    // a colon and the message, as DryRunAndNoSessionSendNothing shows.
    EXPECT_EQ(r.error().message(), de->Text());
    EXPECT_THAT(junos_->Ops(), ::testing::ElementsAreArray(c.ops));
    // OutcomeOf gives the partial result the failed call carries; after a lock failure there is
    // either none or one without logs.
    const drivers::DriverResult* partial = drivers::OutcomeOf(r);
    if (c.op == "lock") {
      EXPECT_TRUE(partial == nullptr || partial->Logs.empty());
    } else {
      ASSERT_NE(partial, nullptr);
      EXPECT_EQ(partial->Logs.front(), connectLine());
      EXPECT_EQ(partial->Logs[1], "candidate config locked");
      EXPECT_FALSE(partial->Success);
      // A failed deploy's partial result has an empty Status, unlike the "failed" status a failed
      // rollback reports.
      EXPECT_EQ(partial->Status, "");
      // The refused candidate is discarded: the job's error says so first.
      EXPECT_TRUE(partial->Restored);
      EXPECT_EQ(partial->Restore,
                "nothing was committed: the candidate was discarded, and the router runs the "
                "configuration from before");
    }
    // Whatever step failed, the candidate ends unlocked.
    EXPECT_FALSE(junos_->Locked());
  }
}

// Failures on the way out are kept as warning lines rather than replacing the error, and a failed
// compare is only a warning: the deploy still issues its commit confirmed.
TEST_F(JunosDriverTest, CleanUpFailuresAndAFailedCompareAreLogLines) {
  start();
  junos_->Script("compare", errorReply("compare broke"));
  auto d = connected();
  auto ok = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->NeedsConfirm);  // a failed compare does not stop the deploy
  EXPECT_THAT(ok->Logs, ::testing::Contains(HasSubstr(
                            "warning: could not compare configuration: rpc-error in response:")));
  // The pending commit is confirmed so the next start begins with nothing pending on the driver's
  // side.
  ASSERT_TRUE(d->Commit(Context::Background()));

  start();
  junos_->Script("commit-check", errorReply("check broke"));
  // discard and unlock fail too, after commit-check, so their warnings are the last two log lines,
  // discard before unlock.
  junos_->Script("discard", errorReply("discard broke"));
  junos_->Script("unlock", errorReply("unlock broke"));
  d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
  ASSERT_FALSE(r);
  const auto* partial = drivers::OutcomeOf(r);
  ASSERT_NE(partial, nullptr);
  ASSERT_GE(partial->Logs.size(), 2u);
  EXPECT_THAT(partial->Logs[partial->Logs.size() - 2],
              ::testing::StartsWith("warning: discard-changes failed: rpc-error in response:"));
  EXPECT_THAT(partial->Logs.back(),
              ::testing::StartsWith("warning: unlock failed (lock may persist until session "
                                    "timeout): rpc-error in response:"));
}

// The managed names are those starting with nbrk-, NBRK-, PEER-, PFX-, COM- or CAT- exactly as
// cased, after trimming spaces, across all five object kinds. So "nbrk", "PFX", "Nbrk-x" and
// "cat-e" stay, while "PFX-" and the padded " NBRK-b " are deleted.
TEST_F(JunosDriverTest, DeletePrefixCoversTheFiveKindsAndOnlyManagedNames) {
  start();
  // Replaces the policy-options reply for every later get-config until the next start.
  junos_->SetPolicyOptions(
      "<data><configuration><policy-options>"
      "<policy-statement><name>nbrk-a</name></policy-statement>"
      "<policy-statement><name>nbrk</name></policy-statement>"
      "<policy-statement><name>Nbrk-x</name></policy-statement>"
      "<policy-statement><name>COM-pol</name></policy-statement>"
      "<prefix-list><name>PFX-</name></prefix-list>"
      "<prefix-list><name>PFX</name></prefix-list>"
      "<route-filter-list><name> NBRK-b </name></route-filter-list>"
      "<community><name>COM-c</name></community>"
      "<as-path-group><name>CAT-d</name></as-path-group>"
      "<as-path-group><name>cat-e</name></as-path-group>"
      "</policy-options></configuration></data>");
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(junos_->Loads().size(), 1u);
  // Deletes follow the order of the reply, with the trimmed name used in the statement.
  EXPECT_EQ(junos_->Loads()[0],
            "\ndelete policy-options policy-statement nbrk-a\n"
            "delete policy-options policy-statement COM-pol\n"
            "delete policy-options prefix-list PFX-\n"
            "delete policy-options route-filter-list NBRK-b\n"
            "delete policy-options community COM-c\n"
            "delete policy-options as-path-group CAT-d\n"
            "set system host-name r2\n\n    ");
  EXPECT_THAT(r->Logs, ::testing::Contains("prepended 6 legacy-namespace delete statements"));

  // The post-deploy count takes nbrk-, NBRK- and PEER- only: COM-pol is deleted, not counted.
  junos_->ClearOps();
  // An empty artifact sets and deletes nothing, so the validation only counts sessions and managed
  // policies: one bgp-summary and one get-config.
  auto v = d->ValidatePostDeploy(Context::Background(), artifact(""));
  ASSERT_TRUE(v);
  EXPECT_THAT(v->Logs,
              ElementsAre("running post-deploy validation", "BGP neighbors: 2 total, 1 established",
                          "Nimbrook-managed policies found: 1"));
  EXPECT_THAT(junos_->Ops(), ElementsAre("bgp-summary", "get-config"));
}

// The validation reads policy-options and holds the deploy to it: each object the artifact
// sets is there by its whole name, each it or the clean-out removed is gone, and a read that
// failed, was cut or came back empty is no pass.
TEST_F(JunosDriverTest, PostDeployValidationChecksObjectsByWholeName) {
  // Wraps objects in the data, configuration and policy-options elements a get-config reply
  // carries.
  auto held = [](std::string objects) {
    return "<data><configuration><policy-options>" + objects +
           "</policy-options></configuration></data>";
  };
  struct Case {
    std::string name;
    std::string artifact;
    std::function<void(JunosResponder&)> after;  // how the router stands at the read
    std::string wantError;                       // empty: the validation passes
  };
  // Each row deploys its artifact, lets after change what the router holds, and then validates
  // with the same artifact.
  const std::vector<Case> cases = {
      {"set objects present", "set policy-options prefix-list PFX-X 10.0.0.0/8\n", nullptr, ""},
      {"a name that only prefixes another is missing",
       "set policy-options prefix-list PFX-X 10.0.0.0/8\n",
       [&](JunosResponder& j) {
         // Only PFX-X2 is held: a name that PFX-X merely prefixes does not count as PFX-X being
         // there.
         j.SetPolicyOptions(held("<prefix-list><name>PFX-X2</name></prefix-list>"));
       },
       "deploy reported success but policy-options prefix-list PFX-X is not on the device -- "
       "the configuration was not applied"},
      {"a deleted object that stays", "delete policy-options policy-statement OPERATOR-OWN\n",
       [&](JunosResponder& j) {
         // The artifact deleted this operator-owned statement, so its still being held is a failed
         // removal.
         j.SetPolicyOptions(held("<policy-statement><name>OPERATOR-OWN</name></policy-statement>"));
       },
       "deploy reported success but policy-options policy-statement OPERATOR-OWN is still on "
       "the device -- its removal was not applied"},
      {"a purged managed object that stays", "set system host-name r2\n",
       [&](JunosResponder& j) {
         // COM-BLACKHOLE is one of the three managed objects the deploy's clean-out deleted;
         // holding it again is reported like an artifact delete that did not take.
         j.SetPolicyOptions(held("<community><name>COM-BLACKHOLE</name></community>"));
       },
       "deploy reported success but policy-options community COM-BLACKHOLE is still on the "
       "device -- its removal was not applied"},
      {"a purged object the artifact sets again is not removed",
       "set policy-options policy-statement PEER-IMPORT then accept\n", nullptr, ""},
      {"a deleted term leaves its policy",
       "set policy-options policy-statement PEER-IMPORT then accept\n"
       "delete policy-options policy-statement PEER-IMPORT term old\n",
       nullptr, ""},
      {"a failed read", "set policy-options prefix-list PFX-X 10.0.0.0/8\n",
       [&](JunosResponder& j) { j.Script("get-config", errorReply("database busy")); },
       "could not query policy-options: "},
      {"a cut read", "set policy-options prefix-list PFX-X 10.0.0.0/8\n",
       [&](JunosResponder& j) { j.DropAnswer("get-config"); }, "could not query policy-options: "},
      {"an empty read", "set policy-options prefix-list PFX-X 10.0.0.0/8\n",
       [&](JunosResponder& j) { j.SetPolicyOptions(""); }, "policy-options"},
  };
  // A fresh router per row, so each deploy starts from the default fixture and the rows' router
  // changes do not accumulate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto d = connected();
    auto a = d->ApplyConfig(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(a->Success);
    // Runs after the deploy, so the deploy itself saw the default fixture and only the validation
    // reads the changed state.
    if (c.after) c.after(*junos_);
    auto v = d->ValidatePostDeploy(Context::Background(), artifact(c.artifact));
    // A failing validation is a result with Success false, Status "failed" and its reasons in
    // Errors, not an error.
    ASSERT_TRUE(v) << v.error().message();
    if (c.wantError.empty()) {
      EXPECT_TRUE(v->Success) << ::testing::PrintToString(v->Errors);
      EXPECT_EQ(v->Status, "success");
      continue;
    }
    EXPECT_FALSE(v->Success);
    EXPECT_EQ(v->Status, "failed");
    EXPECT_THAT(v->Errors, ::testing::Contains(HasSubstr(c.wantError)));
  }
}

// Load warnings are returned and logged. One reading "statement not found" in any case means a
// delete matched nothing, and is logged as a stale record; anything else, even a near miss, is
// logged as a plain warning.
TEST_F(JunosDriverTest, LoadWarningsAreKeptAndReworded) {
  JunosOptions jo = fakerouter::DefaultJunosFixture();
  // Three warnings from the load; the delete of a statement the fixture does not hold yields a
  // fourth, which comes first in Warnings.
  jo.LoadWarnings = {"Statement NOT Found: foo", "statement not fund", "mgd: something else"};
  start(jo);
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(),
                          artifact("delete policy-options policy-statement gone\n"), {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Warnings.size(), 4u);
  EXPECT_EQ(r->Warnings[0], "statement not found [[edit]]");
  EXPECT_EQ(r->Warnings[1], "Statement NOT Found: foo");
  const std::string kStale =
      "warning: a delete matched nothing on the device, so our record of it is out of date: ";
  EXPECT_THAT(r->Logs, ::testing::Contains(kStale + "statement not found [[edit]]"));
  EXPECT_THAT(r->Logs, ::testing::Contains(kStale + "Statement NOT Found: foo"));
  EXPECT_THAT(r->Logs, ::testing::Contains("warning: statement not fund"));  // near miss
  EXPECT_THAT(r->Logs, ::testing::Contains("warning: mgd: something else"));
}

// A dry run logs and sends no operation at all. A driver that never connected fails each mutating
// call, retryable except Rollback, while validation is skipped, health reports an error and
// Disconnect succeeds.
TEST_F(JunosDriverTest, DryRunAndNoSessionSendNothing) {
  start();
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewConfig), {.DryRun = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "skipped");
  EXPECT_THAT(r->Logs, ElementsAre(connectLine(), "DRY RUN: skipping NETCONF load"));
  EXPECT_TRUE(junos_->Ops().empty());

  // Built with the clock alone, and never connected.
  Driver idle(clock_);
  auto a = idle.ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "connection_error: not connected to router");
  EXPECT_TRUE(a.error().payload<drivers::DriverError>()->Retryable);
  auto c = idle.Commit(Context::Background());
  EXPECT_EQ(c.error().message(), "connection_error: not connected");
  EXPECT_TRUE(c.error().payload<drivers::DriverError>()->Retryable);
  auto rb = idle.Rollback(Context::Background());
  EXPECT_FALSE(rb.error().payload<drivers::DriverError>()->Retryable);
  auto v = idle.ValidatePostDeploy(Context::Background(), artifact(""));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "skipped");
  EXPECT_THAT(v->Logs, ElementsAre("not connected; skipping post-deploy validation"));
  auto h = idle.HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_THAT(h->Errors, ElementsAre("not connected"));
  EXPECT_TRUE(idle.Disconnect(Context::Background()));
}

TEST_F(JunosDriverTest, UnreadablePolicyOptionsWarnsAndGoesOn) {
  start();
  // The count of 1 fails only the next get-config, the deploy's policy-options read; later reads
  // answer normally.
  junos_->Script("get-config", errorReply("no access"), 1);
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_THAT(r->Warnings[0],
              ::testing::StartsWith("could not read policy-options; stale managed objects were "
                                    "not removed: rpc-error in response:"));
  EXPECT_THAT(r->Logs, ::testing::Contains("warning: " + r->Warnings[0]));
  // With policy-options unread, nothing is prepended: the load holds only the artifact in its
  // usual layout.
  EXPECT_EQ(junos_->Loads()[0], "\nset system host-name r2\n\n    ");  // no delete prefix
}

// ---- the confirm window on the driver's clock ----

TEST_F(JunosDriverTest, CommitAfterTheWindowLapsedSendsNothing) {
  // Past the driver's cutoff, Commit refuses without sending anything, and the Rollback that
  // follows also sends nothing, leaving the router's own revert as the only change.
  start();
  auto d = connected();
  const auto before = junos_->Running();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  junos_->ClearOps();
  // 271s is past the driver's cutoff, which lies after 269s as the first deploy test shows.
  clock_.Advance(271s);
  junos_->ExpireConfirm();  // the router may revert at any moment from here on
  auto c = d->Commit(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "commit_error: confirm window lapsed; the router has rolled back");
  // Not even a lock is sent once the window is judged lapsed.
  EXPECT_TRUE(junos_->Ops().empty());
  // The rollback the deploy then asks for leaves the revert to the router.
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->Success);
  EXPECT_THAT(rb->Logs, ElementsAre("confirm window lapsed; the router reverts to the previous "
                                    "configuration on its own"));
  EXPECT_TRUE(junos_->Ops().empty());
  EXPECT_EQ(junos_->Running(), before);  // the router's revert stands; nothing re-applied it
}

// Rollback undoes only a commit confirmed this driver issued: after a deploy with no change it
// sends nothing, and after a real one it loads rollback 1 and commits, restoring the running
// configuration.
TEST_F(JunosDriverTest, RollbackActsOnlyOnItsOwnPendingCommit) {
  start();
  auto d = connected();
  // Nothing changed: no commit confirmed, so nothing to roll back.
  junos_->SetCompare("");
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact("set system host-name r2\n"), {}));
  // nullopt drops the scripted compare, so later compares answer with the responder's own output.
  junos_->SetCompare(std::nullopt);
  junos_->ClearOps();
  auto none = d->Rollback(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "success");
  EXPECT_THAT(none->Logs, ElementsAre("nothing to roll back (no commit issued by this deploy)"));
  EXPECT_TRUE(junos_->Ops().empty());

  const auto before = junos_->Running();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  junos_->ClearOps();
  // 60s into the 300s window, well before either side's cutoff.
  clock_.Advance(60s);
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->Success);
  EXPECT_THAT(rb->Logs, ElementsAre("rolled back to last committed config (rollback 1)",
                                    "rollback committed"));
  EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "load-rollback", "commit", "unlock"));
  EXPECT_EQ(junos_->Running(), before);
  EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
}

// Each row scripts one step of the rollback to fail, for every call from then on. The rollback
// returns a failed result with the listed operations and logs, and its Restore text says the
// change stays live until the router reverts it.
TEST_F(JunosDriverTest, RollbackFailures) {
  struct Case {
    const char* name;
    std::string op;
    Ops ops;
    std::vector<std::string> logPrefixes;
  } cases[] = {
      {"load fails, discard works",
       "load-rollback",
       {"lock", "load-rollback", "discard", "unlock"},
       {"rollback(1) failed: rpc-error in response:", "candidate changes discarded"}},
      {"lock fails", "lock", {"lock"}, {"failed to lock candidate config: rpc-error in response:"}},
      {"commit fails",
       "commit",
       {"lock", "load-rollback", "commit", "discard", "unlock"},
       {"rolled back to last committed config (rollback 1)", "candidate changes discarded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto d = connected();
    ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
    // Scripted after the deploy, so only the rollback's own requests meet the failure.
    junos_->Script(c.op, errorReply("scripted"));
    junos_->ClearOps();
    auto rb = d->Rollback(Context::Background());
    ASSERT_TRUE(rb) << rb.error().message();  // a failed rollback is a result, not an error
    EXPECT_FALSE(rb->Success);
    EXPECT_EQ(rb->Status, "failed");
    // A failed lock sends nothing more; a failed load-rollback or commit is followed by discard
    // and unlock.
    EXPECT_THAT(junos_->Ops(), ::testing::ElementsAreArray(c.ops));
    ASSERT_EQ(rb->Logs.size(), c.logPrefixes.size());
    for (size_t i = 0; i < rb->Logs.size(); ++i) {
      EXPECT_THAT(rb->Logs[i], ::testing::StartsWith(c.logPrefixes[i]));
    }
    // Until when the change stays, first in the job's error.
    EXPECT_FALSE(rb->Restored);
    EXPECT_THAT(rb->Restore, ::testing::StartsWith("rollback failed ("));
    EXPECT_THAT(rb->Restore,
                ::testing::HasSubstr("the deploy's change stays live until the router reverts "
                                     "the unconfirmed commit itself, in about "));
  }
}

// A confirming commit whose lock fails reports lock_error and sends no unlock; a retry that
// succeeds keeps an unlock failure as a warning; and a refused commit still releases the lock.
TEST_F(JunosDriverTest, CommitLockFailureAndUnlockWarning) {
  start();
  auto d = connected();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  // Fails only the next lock, so the retry below can take it.
  junos_->Script("lock", errorReply("held by another"), 1);
  junos_->ClearOps();
  auto c = d->Commit(Context::Background());
  ASSERT_FALSE(c);
  const auto* de = c.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "lock_error");
  EXPECT_THAT(de->Message, ::testing::StartsWith("failed to lock candidate config: "));
  // The lock was never held, so no unlock follows it.
  EXPECT_THAT(junos_->Ops(), ElementsAre("lock"));

  junos_->Script("unlock", errorReply("odd"), 1);
  auto again = d->Commit(Context::Background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(again->Logs, ElementsAre("commit confirmed; config is now active",
                                       ::testing::StartsWith("warning: unlock failed: ")));

  // A fresh router, since the first one's commit confirmed was settled by the retry.
  start();
  d = connected();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  junos_->Script("commit", errorReply("commit refused"), 1);
  auto failed = d->Commit(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("commit_error: commit confirmation failed: rpc-error"));
  EXPECT_FALSE(junos_->Locked());
}

// ---- a commit confirmed left pending ----

// The router's clock is the test's, so that its commit history and the confirm window agree
// with the driver's.
JunosOptions clockedFixture(base::FakeClock& clock) {
  // Starts from the default fixture and only adds the router's notion of now.
  JunosOptions jo = fakerouter::DefaultJunosFixture();
  // Whole seconds since the FakeClock's epoch, read on each call, so advancing clock_ moves the
  // router's time too.
  jo.Now = [&clock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  };
  return jo;
}

// Exact match on one running-configuration line.
bool runs(const std::vector<std::string>& running, const std::string& line) {
  return std::find(running.begin(), running.end(), line) != running.end();
}

// The policy line of kNewConfig without its newline, in the form the running configuration holds
// it.
constexpr char kNewPolicy[] = "set policy-options policy-statement PEER-NEW then accept";

// When the commit-confirmed answer is lost, the router has still taken the commit. The error says
// the change may be live until the end of a 300s window counted from when the request was sent,
// and the router reverts it once that window has passed.
TEST_F(JunosDriverTest, ALostCommitConfirmedAnswerSaysWhatItMeans) {
  start(clockedFixture(clock_));
  // The router carries the request out but sends no answer, so the driver's read of the response
  // fails.
  junos_->DropAnswer("commit-confirmed");
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_FALSE(r);
  const auto* de = r.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "commit_error");
  EXPECT_THAT(de->Message, HasSubstr("commit-confirmed failed: read response"));
  EXPECT_THAT(de->Message,
              HasSubstr("its answer was lost, so the router may have taken it: the change may be "
                        "live until about 2026-01-01T00:05:00Z (the 300s window from when it was "
                        "sent), when the router reverts it unconfirmed"));
  // The router did take it, and reverts it by itself when the window ends.
  EXPECT_EQ(junos_->PendingConfirm(), 5);
  EXPECT_TRUE(runs(junos_->Running(), kNewPolicy));
  // 301s is just past the 300s window the lost commit opened.
  clock_.Advance(301s);
  // A new session, since the first driver's session failed its read; its health check returns
  // after the router has reverted.
  auto later = connected();
  ASSERT_TRUE(later->HealthCheck(Context::Background()));
  EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
  EXPECT_FALSE(runs(junos_->Running(), kNewPolicy));
}

// A lost commit-confirmed answer leaves the change pending. The next job with the same artifact
// finds it in the commit history, proves that it holds exactly this artifact, and takes it over
// instead of committing again; it then either confirms it or rolls it back.
TEST_F(JunosDriverTest, ARetryOfTheSameArtifactTakesOverThePendingCommit) {
  struct Case {
    const char* name;
    bool validated;  // false: the job rolls back instead of confirming
  } cases[] = {{"confirmed", true}, {"rolled back", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(clockedFixture(clock_));
    const auto before = junos_->Running();
    // The time of the first deploy, to whole seconds, in the format the commit history prints, so
    // the takeover log line can be matched.
    const std::string committed =
        fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                    std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now()));
    junos_->DropAnswer("commit-confirmed");
    ASSERT_FALSE(connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));

    // 60s into the 300s window, so the takeover log reports 240s left.
    clock_.Advance(60s);
    auto d = connected();  // the next job, within the window
    auto r = d->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Success);
    EXPECT_TRUE(r->NeedsConfirm);  // never "no changes" over a pending window
    // No commit-check or commit-confirmed is sent. The history and the router's uptime decide that
    // a window is open, load-rollback and the configuration read give the base before the pending
    // change, and compare decides that the artifact adds nothing to it before discard.
    EXPECT_THAT(junos_->Ops(),
                ElementsAre("lock", "commit-information", "uptime", "load-rollback",
                            "get-configuration", "load", "compare", "discard", "unlock"));
    EXPECT_THAT(r->Logs, ::testing::Contains(
                             "a commit confirmed is pending on the router, or was confirmed with "
                             "commit check (committed " +
                             committed +
                             " by admin via netconf, rollback in 5 mins); checking whether it is "
                             "this artifact's change"));
    EXPECT_EQ(r->Logs.back(),
              "the pending commit confirmed holds exactly this artifact's change: taken over by "
              "this deploy, to be confirmed after validation (the router reverts it in 240s "
              "otherwise)");
    // The delete prefix was read from the configuration before the pending commit, so every
    // delete matched.
    EXPECT_TRUE(r->Warnings.empty());
    // Still the first job's window; the takeover sent no commit of its own.
    EXPECT_EQ(junos_->PendingConfirm(), 5);

    junos_->ClearOps();
    if (c.validated) {
      auto cm = d->Commit(Context::Background());
      ASSERT_TRUE(cm) << cm.error().message();
      EXPECT_THAT(cm->Logs, ElementsAre("commit confirmed; config is now active"));
      EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "commit", "unlock"));
      EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
      EXPECT_TRUE(runs(junos_->Running(), kNewPolicy));
    } else {
      auto rb = d->Rollback(Context::Background());
      ASSERT_TRUE(rb);
      EXPECT_TRUE(rb->Success);
      EXPECT_THAT(junos_->Ops(), ElementsAre("lock", "load-rollback", "commit", "unlock"));
      EXPECT_EQ(junos_->Running(), before);
    }
    // Nothing is left for the router to revert.
    clock_.Advance(10min);
    ASSERT_TRUE(connected()->HealthCheck(Context::Background()));
    EXPECT_EQ(runs(junos_->Running(), kNewPolicy), c.validated);
  }
}

// A pending commit that is some other artifact's is never committed or built on; Rollback then has
// nothing of its own to undo; and the same artifact arriving with too little window left is
// refused as well.
TEST_F(JunosDriverTest, APendingCommitThatIsNotThisDeploysIsNeverCommitted) {
  start(clockedFixture(clock_));
  const auto before = junos_->Running();
  junos_->DropAnswer("commit-confirmed");
  ASSERT_FALSE(connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));

  // Another artifact, whose confirm the router would refuse.
  clock_.Advance(60s);
  // Fails only the next commit, so a confirm sent over the pending change would show up as this
  // error and in the operations.
  junos_->Script("commit", errorReply("commit refused"), 1);
  auto d = connected();
  auto r =
      d->ApplyConfig(Context::Background(),
                     artifact("set policy-options policy-statement PEER-OTHER then accept\n"), {});
  ASSERT_FALSE(r);
  const auto* de = r.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "pending_commit_error");
  EXPECT_EQ(de->Message,
            "a commit confirmed is pending on the router, or was confirmed with commit check "
            "(committed 2026-01-01 00:00:00 UTC by admin via netconf, rollback in 5 mins), and it "
            "is not this artifact's change; its window ends at 2026-01-01T00:05:00Z; nothing was "
            "deployed over it");
  EXPECT_THAT(junos_->Ops(), Not(::testing::Contains("commit")));
  EXPECT_THAT(junos_->Ops(), Not(::testing::Contains("commit-confirmed")));
  // The comparison's load was discarded, so the candidate equals the running configuration again.
  EXPECT_EQ(junos_->Candidate(), junos_->Running());  // the comparison was discarded
  EXPECT_FALSE(junos_->Locked());
  // The rollback a failed job might still ask for has nothing of its own to undo: rollback 1
  // would be the pending change's base, committed.
  junos_->ClearOps();
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_THAT(rb->Logs, ElementsAre("nothing to roll back (no commit issued by this deploy)"));
  EXPECT_TRUE(junos_->Ops().empty());

  // The same artifact with too little of the window left is not taken over either.
  clock_.Advance(220s);
  auto late = connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(),
              HasSubstr("holds exactly this artifact's change, but only 20s of its window are "
                        "left; its window ends at 2026-01-01T00:05:00Z; nothing was deployed "
                        "over it"));

  // The router's own revert stands: the job reported failed, and nothing made it permanent.
  clock_.Advance(30s);
  ASSERT_TRUE(connected()->HealthCheck(Context::Background()));
  EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
  EXPECT_EQ(junos_->Running(), before);
}

// An operator confirmed the commit with "commit check": no entry of its own, so the newest one
// keeps its "commit confirmed, rollback in N mins" for good. Inside its window that cannot be
// told from a pending one; once the router's clock is past it, nothing is pending.
TEST_F(JunosDriverTest, ACommitConfirmedIsPendingOnlyWhileItsWindowIsOpen) {
  // A commit confirmed that was settled with "commit check" leaves a history entry that still
  // reads as a commit confirmed. Inside its window, and just past it, nothing is deployed over it;
  // two hours later it is recognised as settled and the deploy goes ahead.
  start(clockedFixture(clock_));
  ASSERT_TRUE(connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  // Nothing is pending on the router any more, yet the newest history entry still reads as a
  // commit confirmed.
  junos_->ConfirmWithCommitCheck();
  EXPECT_EQ(junos_->PendingConfirm(), std::nullopt);
  const auto artifactB = artifact("set policy-options policy-statement PEER-OTHER then accept\n");

  clock_.Advance(60s);
  auto inside = connected()->ApplyConfig(Context::Background(), artifactB, {});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().payload<drivers::DriverError>()->Message,
            "a commit confirmed is pending on the router, or was confirmed with commit check "
            "(committed 2026-01-01 00:00:00 UTC by admin via netconf, rollback in 5 mins), and it "
            "is not this artifact's change; its window ends at 2026-01-01T00:05:00Z; nothing was "
            "deployed over it");

  // Just past the window the router's own rollback may still run: still no deploy over it,
  // and no time "left" of a window that is over.
  clock_.Advance(4min + 10s);
  auto justAfter = connected()->ApplyConfig(Context::Background(), artifactB, {});
  ASSERT_FALSE(justAfter);
  EXPECT_EQ(justAfter.error().payload<drivers::DriverError>()->Message,
            "a commit confirmed is pending on the router, or was confirmed with commit check "
            "(committed 2026-01-01 00:00:00 UTC by admin via netconf, rollback in 5 mins), and it "
            "is not this artifact's change; its window has just ended (at 2026-01-01T00:05:00Z) "
            "and the router's own rollback may still run; nothing was deployed over it");
  auto same = connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().payload<drivers::DriverError>()->Message,
            "a commit confirmed is pending on the router, or was confirmed with commit check "
            "(committed 2026-01-01 00:00:00 UTC by admin via netconf, rollback in 5 mins) and "
            "holds exactly this artifact's change, but its window has just ended (at "
            "2026-01-01T00:05:00Z) and the router's own rollback may still run; nothing was "
            "deployed over it");

  // Long past the window by the router's clock: the entry is logged as holding nothing pending.
  clock_.Advance(2h);
  junos_->ClearOps();
  auto d = connected();
  auto after = d->ApplyConfig(Context::Background(), artifactB, {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->NeedsConfirm);
  EXPECT_THAT(after->Logs,
              ::testing::Contains("the newest commit on the router is a commit confirmed "
                                  "(committed 2026-01-01 00:00:00 UTC by admin via netconf, "
                                  "rollback in 5 mins) whose window ended at "
                                  "2026-01-01T00:05:00Z by the router's clock: nothing is "
                                  "pending"));
  // A full deploy: the uptime request gives the router's time, followed by the usual policy read,
  // load, compare, check and commit confirmed, with no load-rollback since nothing is taken over.
  EXPECT_THAT(junos_->Ops(),
              ElementsAre("lock", "commit-information", "uptime", "get-config", "load", "compare",
                          "commit-check", "commit-confirmed", "unlock"));
  ASSERT_TRUE(d->Commit(Context::Background()));
  EXPECT_TRUE(
      runs(junos_->Running(), "set policy-options policy-statement PEER-OTHER then accept"));
}

// Where the window cannot be judged by the router's clock, nothing is deployed over it.
TEST_F(JunosDriverTest, ACommitConfirmedWhoseWindowCannotBeJudgedStopsTheDeploy) {
  // A history entry marked commit confirmed but giving no window length.
  const std::string marked =
      "<commit-information xmlns:junos=\"http://xml.juniper.net/junos/22.4R1/junos\">"
      "<commit-history><sequence-number>0</sequence-number><user>ops</user><client>cli</client>"
      "<date-time junos:seconds=\"1767225600\">2026-01-01 00:00:00 UTC</date-time>"
      "<commit-confirmed/></commit-history></commit-information>";
  // A history entry whose log text gives a 10-minute window; judging it needs the router's time as
  // well.
  const std::string commented =
      "<commit-information xmlns:junos=\"http://xml.juniper.net/junos/22.4R1/junos\">"
      "<commit-history><sequence-number>0</sequence-number><user>ops</user><client>cli</client>"
      "<date-time junos:seconds=\"1767225600\">2026-01-01 00:00:00 UTC</date-time>"
      "<log>commit confirmed, rollback in 10mins</log></commit-history></commit-information>";
  struct Case {
    const char* name;
    std::string history;
    std::optional<NetconfReply> uptime;
    std::string why;
  };
  // Each row makes the window impossible to judge: no length in the entry, the router's time
  // refused, or a time reply without the time. All three stop the deploy before any load.
  const Case cases[] = {
      {"marked by the router, no window", marked, std::nullopt,
       "the newest commit on the router is a commit confirmed (committed 2026-01-01 00:00:00 UTC "
       "by ops via cli, marked commit confirmed), and whether its window is still open cannot be "
       "told (the entry gives no window length); nothing was deployed over it"},
      {"router time refused", commented, errorReply("permission denied"),
       "the newest commit on the router is a commit confirmed (committed 2026-01-01 00:00:00 UTC "
       "by ops via cli, rollback in 10 mins), and whether its window is still open cannot be "
       "told (the router's time could not be read: rpc-error in response: "},
      {"router time missing", commented,
       NetconfReply{.Match = "", .Body = "<system-uptime-information/>"},
       "(the router's time is not in its reply); nothing was deployed over it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(clockedFixture(clock_));
    // Replaces every answer to the history read with the row's entry.
    junos_->Script("commit-information", NetconfReply{.Match = "", .Body = c.history});
    // Only the rows that need the router's time script the uptime reply; the marked row fails
    // before it needs one.
    if (c.uptime) junos_->Script("uptime", *c.uptime);
    auto r = connected()->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
    ASSERT_FALSE(r);
    const auto* de = r.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Category, "commit_history_error");
    EXPECT_THAT(de->Message, HasSubstr(c.why));
    EXPECT_THAT(junos_->Ops(), Not(::testing::Contains("load")));
    // The deploy stopped after taking the lock, and released it.
    EXPECT_FALSE(junos_->Locked());
  }
}

// A lost answer to the confirming commit is reported with the time left in the window: 100s into
// 300s leaves about 200s.
TEST_F(JunosDriverTest, ALostConfirmingCommitAnswerSaysWhatItMeans) {
  start(clockedFixture(clock_));
  auto d = connected();
  ASSERT_TRUE(d->ApplyConfig(Context::Background(), artifact(kNewConfig), {}));
  clock_.Advance(100s);
  junos_->DropAnswer("commit");
  auto c = d->Commit(Context::Background());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(),
              HasSubstr("; its answer was lost: the router may have confirmed the change, or it "
                        "reverts it when the confirm window ends, in about 200s"));
}

// ---- secrets ----

TEST_F(JunosDriverTest, SecretsEchoedByTheRouterNeverLeaveTheDriver) {
  // The load reports an error for a line holding an authentication key, and that error text comes
  // back through the driver.
  JunosOptions jo = fakerouter::DefaultJunosFixture();
  jo.LoadErrorWhen = "authentication-key";
  start(jo);
  auto d = connected();
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewConfig), {});
  ASSERT_FALSE(r);
  // The key was sent to the router in the load request.
  EXPECT_THAT(requestsText(), HasSubstr("hunter2-secret"));  // it did reach the router
  EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  // The value after "authentication-key" is replaced by <redacted> in the error.
  EXPECT_THAT(r.error().message(), HasSubstr("authentication-key <redacted>"));
  EXPECT_THAT(r.error().payload<drivers::DriverError>()->Message, Not(HasSubstr("hunter2")));
  // Every log line of the partial result is checked, not only the error.
  for (const auto& l : drivers::OutcomeOf(r)->Logs) EXPECT_THAT(l, Not(HasSubstr("hunter2")));
}

// ---- connecting ----

struct KeyPair {
  // An ed25519 key pair: the private key as base64 and the public key as an authorized-keys line.
  std::string priv, pub;
};
// Generates a new ed25519 key with libssh and exports both halves. A generation failure is only an
// EXPECT, so later calls then work on a null key.
KeyPair newKey() {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  char* priv = nullptr;
  char* pub = nullptr;
  // The null arguments export the private key with no passphrase and no callbacks.
  ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &priv);
  ssh_pki_export_pubkey_base64(key, &pub);
  // Type, base64 key and a comment, the form the router's AuthorizedKeys takes.
  KeyPair k{priv, std::string("ssh-ed25519 ") + pub + " test"};
  // The exported strings and the key are released by libssh's own free functions once copied into
  // the returned pair.
  ssh_string_free_char(priv);
  ssh_string_free_char(pub);
  ssh_key_free(key);
  return k;
}

// With a key file set, Connect authenticates by key even when the password is wrong. When the key
// file cannot be read, Connect fails before dialling, so the correct password is never tried.
TEST_F(JunosDriverTest, ConnectPrefersTheKeyFileAndNeverFallsBack) {
  KeyPair k = newKey();
  FakeRouterOptions o;
  o.Password = "s3cret";
  // The router accepts both the password and this key.
  o.AuthorizedKeys = {k.pub};
  start(fakerouter::DefaultJunosFixture(), o);

  drivers::AuthProfile a = auth();
  a.SSHKeyFile = dir_.write("id", k.priv);
  a.Password = "wrong";
  Driver d(clock_, *gate_);
  ASSERT_TRUE(d.Connect(Context::Background(), target(), a));
  // The router's event log shows which method authenticated the session.
  EXPECT_TRUE(router_->recorder().WaitForEvent("auth: publickey accepted", 2s));
  EXPECT_TRUE(d.Disconnect(Context::Background()));

  a.SSHKeyFile = dir_.file("missing");
  a.Password = "s3cret";
  // Taken before the second Connect, so an unchanged count shows no connection was made.
  const int before = router_->Connections();
  Driver d2(clock_, *gate_);
  auto st = d2.Connect(Context::Background(), target(), a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("read ssh key \"" + dir_.file("missing") + "\": "));
  EXPECT_EQ(router_->Connections(), before);  // the password was not tried
}

// Dials go through the dial gate: each failed one counts in the router's standing, under its
// host and its own port, and however many have failed the next Connect still dials (a job is
// never refused or held back by them).
TEST_F(JunosDriverTest, ConnectIsPacedByTheDialGate) {
  // A listener that accepts each connection and resets it, so every dial fails after reaching the
  // port.
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  // A gate on the test's clock, so failed dials can be counted through RouterStanding.
  auto gate = testutil::UnpacedGate(clock_);
  // No RouterID, so the standing is kept under the empty ID.
  const drivers::Target t{.Host = "127.0.0.1", .Port = reset.port(), .Platform = "junos"};
  drivers::AuthProfile a;
  a.Username = "admin";
  a.Password = "s3cret";
  a.SSHKnownHosts = dir_.write("known_hosts", "");
  for (int i = 0; i < 5; ++i) {
    Driver d(clock_, *gate);
    ASSERT_FALSE(d.Connect(Context::Background(), t, a));
  }
  // All five failures are counted under the one router.
  EXPECT_EQ(gate->RouterStanding("").Failures, 5);
  // Polled, since the listener counts its accepts on its own.
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  const size_t dialled = reset.Accepted();
  Driver d(clock_, *gate);
  auto st = d.Connect(Context::Background(), t, a);
  ASSERT_FALSE(st);
  // After five failures the sixth Connect still dials: the accept count grows past what it was.
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

// No password and no key file fails without dialling. Port 0 is replaced by 830 before the dial,
// and an empty known_hosts file fails the dial before any password is offered.
TEST_F(JunosDriverTest, ConnectFailures) {
  start();
  Driver d(clock_, *gate_);
  drivers::AuthProfile a = auth();
  a.Password.clear();
  auto none = d.Connect(Context::Background(), target(), a);
  EXPECT_EQ(none.error().message(), "no authentication method configured for 127.0.0.1");

  // Port 0 means the NETCONF port; nothing listens there on loopback in the test.
  drivers::Target t = target();
  t.Port = 0;
  auto refused = d.Connect(Context::Background(), t, auth());
  ASSERT_FALSE(refused);
  // The driver keeps the target it was given with the port filled in.
  EXPECT_EQ(d.target().Port, 830);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("netconf connect to 127.0.0.1:830: "));

  // An unknown host key ends the dial before any password is offered.
  a = auth();
  a.SSHKnownHosts = dir_.write("empty_known_hosts", "");
  auto unknown = d.Connect(Context::Background(), target(), a);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("host key verification failed"));
  // Not one router event mentions a password, so none was offered.
  for (const auto& e : router_->recorder().Events()) EXPECT_THAT(e, Not(HasSubstr("password")));
}

// A cancelled context ends both a Connect waiting for a hello that never comes and a health check
// waiting for an answer that never comes; each must return well within 10s of a cancel sent after
// 200ms.
TEST_F(JunosDriverTest, AnEndedContextEndsASilentHelloAndAPendingRequest) {
  JunosOptions jo = fakerouter::DefaultJunosFixture();
  FakeRouterOptions o;
  // The router never sends its NETCONF hello.
  o.Netconf.NoHello = true;
  start(jo, o);
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The cancel function is copied into the thread, which cancels the context after 200ms while
    // Connect is blocked.
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    Driver d(clock_, *gate_);
    const auto t0 = std::chrono::steady_clock::now();
    auto st = d.Connect(ctx, target(), auth());
    canceller.join();
    EXPECT_FALSE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }

  start();
  NetconfReply silent;
  silent.fault = fakerouter::Fault::NoReply;
  // get-software-information never gets an answer, so the health check blocks until the context
  // ends.
  junos_->Script("software", silent);
  auto d = connected();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto h = d->HealthCheck(ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The cancelled request is a failed health result with one error, not an error from HealthCheck.
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Healthy);
  ASSERT_EQ(h->Errors.size(), 1u);
  EXPECT_THAT(h->Errors[0], ::testing::StartsWith("get-software-information failed: "));
}

// ---- collection and discovery ----

TEST_F(JunosDriverTest, CollectStateFromTheFixture) {
  // State comes from six distinct requests, get-config running twice, and is read out of the
  // default fixture.
  start();
  auto d = connected();
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(junos_->Ops(),
              ElementsAre("software", "bgp-neighbors", "bgp-summary", "get-config",
                          "get-configuration-set", "interfaces-terse", "get-config"));
  EXPECT_EQ(st->Platform, "junos");
  // CollectState leaves CollectedAt empty, while PullConfig sets it from the clock.
  EXPECT_EQ(st->CollectedAt, "");
  EXPECT_EQ((*st->RouterFacts)["junos_version"], "22.4R1.10");
  EXPECT_EQ((*st->RouterFacts)["model"], "mx204");
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 2u);
  EXPECT_EQ((*st->BGPNeighbors)[0].PeerIP, "10.0.0.2");
  // The first neighbor's uptime in seconds, the same value GetNeighborDetail renders as "1d
  // 2:03:04".
  EXPECT_EQ((*st->BGPNeighbors)[0].UptimeSeconds, 93784);
  EXPECT_EQ((*st->BGPNeighbors)[0].ReceivedPrefixes, 12);
  EXPECT_EQ((*st->BGPNeighbors)[1].UptimeSeconds, 300);
  ASSERT_TRUE(st->Interfaces);
  ASSERT_EQ(st->Interfaces->size(), 4u);
  EXPECT_EQ((*st->Interfaces)[0].Description, "uplink");
  EXPECT_EQ((*st->Interfaces)[1].Name, "ge-0/0/0.0");
  EXPECT_EQ((*st->Interfaces)[1].VLAN, 0);  // unit 0 is no VLAN
  EXPECT_EQ((*st->Interfaces)[3].Name, "ge-0/0/1.100");
  EXPECT_EQ((*st->Interfaces)[3].Description, "customer");
  EXPECT_EQ((*st->Interfaces)[3].VLAN, 100);
  const auto& o = st->ObservedConfig;
  EXPECT_EQ(o.at("bgp_groups").dump(), R"({"CORE":["10.0.0.2"],"EDGE":["10.0.1.2"]})");
  EXPECT_EQ(o.at("policies").dump(), R"(["PEER-IMPORT","OPERATOR-OWN"])");
  // Each prefix-list entry is a prefix with two length figures joined by "|".
  EXPECT_EQ(o.at("prefix_list_entries").dump(), R"({"PFX-CUSTOMERS":["192.168.10.0/24|24|24"]})");
  EXPECT_EQ(
      o.at("firewall").dump(),
      R"({"policies":[{"name":"EDGE-IN","family":"ipv4"}],"bindings":[{"interface":"ge-0/0/1.100","direction":"in","policy":"EDGE-IN"}]})");
  // The key is absent rather than null when the fixture holds none.
  EXPECT_EQ(o.count("large_communities"), 0u);
  EXPECT_FALSE(st->DomainErrors);
}

// Each row fails the listed requests for the whole collection and names which domains must be
// noted with which error prefix; failures in software, bgp-summary or the set-format read are not
// noted at all.
TEST_F(JunosDriverTest, CollectStateDomainTable) {
  struct Case {
    const char* name;
    // Scripted to fail on every call, not once.
    std::vector<std::string> failing;
    // Compared as a prefix, since the message after "rpc-error" carries the responder's text.
    std::map<std::string, std::string> noted;  // domain -> error prefix
  } cases[] = {
      {"software and summary are not noted", {"software", "bgp-summary"}, {}},
      {"neighbours", {"bgp-neighbors"}, {{"bgp_neighbors", "rpc-error"}}},
      {"policy-options",
       {"get-config"},
       {{"policy_names", "rpc-error"}, {"prefix_lists", "rpc-error"}}},
      {"set configuration is not noted", {"get-configuration-set"}, {}},
      {"interfaces", {"interfaces-terse"}, {{"interfaces", "rpc-error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    for (const auto& op : c.failing) junos_->Script(op, errorReply("scripted"));
    auto d = connected();
    auto st = d->CollectState(Context::Background(), {});
    ASSERT_TRUE(st);
    std::map<std::string, std::string> noted;
    if (st->DomainErrors) noted = *st->DomainErrors;
    // Exact count, so no domain is noted beyond the listed ones.
    ASSERT_EQ(noted.size(), c.noted.size());
    for (const auto& [domain, prefix] : c.noted) {
      EXPECT_THAT(noted[domain], ::testing::StartsWith(prefix));
    }
    // This row fails both software and bgp-summary: the facts fall back to platform and host, and
    // the neighbor uptime reads 0.
    if (c.failing[0] == "software") {
      EXPECT_EQ(st->RouterFacts->size(), 2u);  // platform and host only
      EXPECT_EQ(st->BGPNeighbors->front().UptimeSeconds, 0);
    }
    // Without the set-format read the firewall key is absent, while the policies read from
    // get-config is kept.
    if (c.failing[0] == "get-configuration-set") {
      EXPECT_EQ(st->ObservedConfig.count("firewall"), 0u);
      EXPECT_EQ(st->ObservedConfig.count("policies"), 1u);
    }
  }

  // No policy statements and no prefix lists: both observed keys are null.
  JunosOptions empty = fakerouter::DefaultJunosFixture();
  // A running configuration with only a host-name line: no policy statements, prefix lists or
  // communities.
  empty.Running = {"set system host-name bare"};
  start(empty);
  auto d = connected();
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ObservedConfig.at("policies").is_null());
  EXPECT_TRUE(st->ObservedConfig.at("prefix_lists").is_null());
  // Communities come back as an empty list, where policies and prefix_lists come back null.
  EXPECT_EQ(st->ObservedConfig.at("communities").dump(), "[]");
}

// A router that takes the login and then drops the session at the first request has nothing to
// report: the collection fails naming the loss, rather than a state with nothing observed. One
// refusing every request answered them all: its state comes back, every domain noted.
TEST_F(JunosDriverTest, ASessionLostBeforeAnyAnswerIsNoState) {
  // A drop at the first request leaves no domain read, so the call fails with "no domain read: ".
  // A router that refuses all six requests gives state with the four noted domains: neighbors,
  // policy names, prefix lists and interfaces.
  start();
  NetconfReply drop;
  // The session is closed when the scripted request arrives.
  drop.fault = fakerouter::Fault::Drop;
  junos_->Script("software", drop);
  auto lost = connected()->CollectState(Context::Background(), {});
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().message(), StartsWith("no domain read: "));

  start();
  for (const char* op : {"software", "bgp-neighbors", "bgp-summary", "get-config",
                         "get-configuration-set", "interfaces-terse"}) {
    junos_->Script(op, errorReply("scripted"));
  }
  auto refused = connected()->CollectState(Context::Background(), {});
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(refused->DomainErrors);
  EXPECT_EQ(refused->DomainErrors->size(), 4u);
}

// One request that times out marks the session unusable: the later domains fail at once without
// sending, so the whole collection takes about one timeout.
TEST_F(JunosDriverTest, ATimedOutRequestLatchesTheSession) {
  start();
  NetconfReply silent;
  silent.fault = fakerouter::Fault::NoReply;
  junos_->Script("bgp-neighbors", silent);
  auto d = connected();
  // 2s instead of the default, which keeps the 6s bound below.
  d->SetRPCTimeout(2s);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = d->CollectState(Context::Background(), {});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  ASSERT_TRUE(st);
  // Only the first two requests went out; every later one failed at once.
  EXPECT_THAT(junos_->Ops(), ElementsAre("software", "bgp-neighbors"));
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_THAT((*st->DomainErrors)["bgp_neighbors"], HasSubstr("timed out"));
  for (const char* dom : {"policy_names", "prefix_lists", "interfaces"}) {
    EXPECT_THAT((*st->DomainErrors)[dom], HasSubstr("netconf session unusable")) << dom;
  }
}

// Discovery reads four get-config sections and the set-format configuration. A refused section
// stays null with a warning, except the policy-options read, whose failure fails the call and
// hands back what was read.
TEST_F(JunosDriverTest, PullConfigFromTheFixtureAndWithFailedRequests) {
  start();
  auto d = connected();
  auto c = d->PullConfig(Context::Background());
  ASSERT_TRUE(c);
  // Set from the clock, unlike CollectState's.
  EXPECT_EQ(c->CollectedAt, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(c->PeerGroups);
  EXPECT_EQ(c->PeerGroups->size(), 2u);
  ASSERT_TRUE(c->Neighbors);
  EXPECT_EQ((*c->Neighbors)[0].PeerIP, "10.0.0.2");
  EXPECT_THAT(c->RawConfig, HasSubstr("set system host-name fixture-r1"));
  EXPECT_THAT(junos_->Ops(), ElementsAre("get-config", "get-config", "get-config", "get-config",
                                         "get-configuration-set"));

  // A refused read is never an empty section: a full list stays null with a warning naming
  // it; the policy-options read, whose sections are sent as summaries, fails the discovery
  // with what was read.
  struct Case {
    const char* name;
    std::vector<std::string> refused;  // what the get-config filter holds; "set": the set read
    bool wantOK;
    bool neighbors, interfaces, policies, raw;
    std::vector<std::string> wantWarnings;
  } cases[] = {
      {"bgp, interfaces and set format refused",
       {"<bgp/>", "<interfaces/>", "set"},
       true,
       false,
       false,
       true,
       false,
       {"neighbors and peer groups not read: ", "interfaces not read: ",
        "raw configuration not read: "}},
      {"routing-options refused",
       {"<routing-options/>"},
       true,
       true,
       true,
       true,
       true,
       {"originated defaults not read: "}},
      {"policy-options refused", {"<policy-options/>"}, false, true, true, false, true, {}},
      {"everything refused",
       {"<policy-options/>", "<bgp/>", "<interfaces/>", "<routing-options/>", "set"},
       false,
       false,
       false,
       false,
       false,
       {"neighbors and peer groups not read: ", "interfaces not read: ",
        "originated defaults not read: ", "raw configuration not read: "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each refusal is scripted once, so the driver d reused across rows meets only its own row's
    // failures. Match picks the get-config whose filter holds that element; "set" scripts the
    // set-format read with no match text.
    for (const auto& r : tc.refused) {
      NetconfReply e = errorReply("permission denied");
      e.Match = r == "set" ? "" : r;
      junos_->Script(r == "set" ? "get-configuration-set" : "get-config", e, 1);
    }
    auto got = d->PullConfig(Context::Background());
    ASSERT_EQ(got.has_value(), tc.wantOK) << (got ? "" : got.error().message());
    // On failure the partial discovery travels in the error and PartialDiscoveryOf gives it back.
    const drivers::DiscoveredConfig* dc = got ? &*got : drivers::PartialDiscoveryOf(got.error());
    ASSERT_NE(dc, nullptr) << got.error().message();
    if (!tc.wantOK) {
      EXPECT_THAT(got.error().message(),
                  ::testing::StartsWith(
                      "communities, prefix lists, AS-path filters and policies not read: "));
      EXPECT_THAT(got.error().message(), HasSubstr("permission denied"));
    }
    EXPECT_EQ(dc->Neighbors.has_value(), tc.neighbors);
    EXPECT_EQ(dc->PeerGroups.has_value(), tc.neighbors);
    EXPECT_EQ(dc->Interfaces.has_value(), tc.interfaces);
    EXPECT_EQ(dc->Policies.has_value(), tc.policies);
    EXPECT_EQ(dc->PrefixLists.has_value(), tc.policies);
    EXPECT_EQ(dc->Communities.has_value(), tc.policies);
    EXPECT_EQ(!dc->RawConfig.empty(), tc.raw);
    // Warnings come in a fixed order: neighbors, interfaces, originated defaults, then raw
    // configuration.
    ASSERT_EQ(dc->Warnings.size(), tc.wantWarnings.size());
    for (size_t i = 0; i < tc.wantWarnings.size(); ++i) {
      EXPECT_THAT(dc->Warnings[i], ::testing::StartsWith(tc.wantWarnings[i]));
      EXPECT_THAT(dc->Warnings[i], HasSubstr("permission denied"));
    }
  }

  // An unconnected driver still returns a discovery record, as the error's payload, stamped with
  // the platform and the clock's time.
  Driver idle(clock_);
  auto none = idle.PullConfig(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not connected");
  const auto* rec = none.error().payload<drivers::DiscoveredConfig>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Platform, "junos");
  EXPECT_EQ(rec->CollectedAt, "2026-01-01T00:00:00Z");
}

// ---- queries ----

TEST_F(JunosDriverTest, QueriesHealthAndReset) {
  // Health facts, prefix queries, neighbor detail and session resets on the default fixture. A
  // reset first looks the peer up and clears only one it found. The address is sent escaped, and
  // an unknown mode or a router error message fails the reset.
  start();
  auto d = connected();
  auto h = d->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts["version"], "22.4R1.10");
  EXPECT_EQ(h->RouterFacts["host"], "127.0.0.1");

  auto rx = d->GetReceivedPrefixes(Context::Background(), "10.0.0.2");
  ASSERT_TRUE(rx);
  EXPECT_THAT(*rx, ElementsAre("203.0.113.0/24"));
  auto tx = d->GetAdvertisedPrefixes(Context::Background(), "10.0.0.2");
  ASSERT_TRUE(tx);
  EXPECT_THAT(*tx, ElementsAre("198.51.100.0/24"));

  auto nd = d->GetNeighborDetail(Context::Background(), "10.0.0.2");
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->PeerIP, "10.0.0.2");
  EXPECT_EQ(nd->ConnectionsDown, 2);
  ASSERT_EQ(nd->AddressFamilies.size(), 1u);
  EXPECT_EQ(nd->AddressFamilies[0].Family, "ipv4-unicast");
  EXPECT_EQ(nd->AddressFamilies[0].Accepted, 12);

  // Fails only the next detail lookup: an empty bgp-information means the peer is not there.
  junos_->Script("bgp-neighbor-detail", NetconfReply{.Match = "", .Body = "<bgp-information/>"}, 1);
  auto absent = d->GetNeighborDetail(Context::Background(), "10.9.9.9");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "unsupported: GetNeighborDetail (peer not present)");
  EXPECT_EQ(absent.error().payload<drivers::DriverError>()->Category, "unsupported");
  // The error also carries a detail record naming the peer that was asked for.
  EXPECT_EQ(absent.error().payload<drivers::BGPNeighborDetail>()->PeerIP, "10.9.9.9");

  struct ResetCase {
    std::string mode;
    bool soft;
  } resets[] = {{"SOFT", true}, {"soft", true}, {"hard", false}, {"HARD", false}};
  for (const auto& c : resets) {
    junos_->ClearOps();
    auto r = d->ResetSession(Context::Background(), "10.0.0.2", c.mode);
    ASSERT_TRUE(r) << c.mode;
    EXPECT_THAT(r->Logs,
                ElementsAre(fmt::format("Junos {} issued for peer 10.0.0.2",
                                        c.soft ? "soft reset (inbound refresh)" : "hard reset")));
    // Each reset sends the detail lookup first, then the clear.
    EXPECT_THAT(junos_->Ops(), ElementsAre("bgp-neighbor-detail", "clear-bgp"));
    std::string last = router_->recorder().Messages().back().Body;
    // Only the soft reset carries soft-inbound.
    EXPECT_EQ(last.find("<soft-inbound/>") != std::string::npos, c.soft) << c.mode;
    EXPECT_THAT(last, HasSubstr("<neighbor>10.0.0.2</neighbor><instance>master</instance>"));
  }
  // The address reaches the router as text: escaped in the neighbour request, and a peer the
  // router does not report is reset nowhere.
  junos_->ClearOps();
  // The address is sent as text: the lookup escapes the ampersand, finds no such peer, and no
  // clear is sent.
  auto odd = d->ResetSession(Context::Background(), "10.0.0.2&x", "hard");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "unsupported: ResetSession (peer not present)");
  EXPECT_THAT(junos_->Ops(), ElementsAre("bgp-neighbor-detail"));
  EXPECT_THAT(router_->recorder().Messages().back().Body,
              HasSubstr("<neighbor-address>10.0.0.2&amp;x</neighbor-address>"));
  // A mode this driver does not know sends nothing.
  junos_->ClearOps();
  // Empty, with a trailing space, or the soft-inbound wording: each is refused before any request.
  for (const char* mode : {"", "soft ", "soft-inbound"}) {
    SCOPED_TRACE(mode);
    auto r = d->ResetSession(Context::Background(), "10.0.0.2", mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("unsupported: reset mode \"{}\" is not supported for platform junos "
                          "(modes: hard, soft)",
                          mode));
    // The result carries the same message as its one error and a "failed" status.
    EXPECT_THAT(drivers::OutcomeOf(r)->Errors, ElementsAre(r.error().message()));
    EXPECT_EQ(drivers::OutcomeOf(r)->Status, "failed");
  }
  EXPECT_TRUE(junos_->Ops().empty());
  // A clear answered with an error-message element, kept for the rest of the test.
  junos_->Script("clear-bgp",
                 NetconfReply{.Match = "", .Body = "<error-message>peer busy</error-message>"});
  auto busy = d->ResetSession(Context::Background(), "10.0.0.2", "hard");
  ASSERT_FALSE(busy);
  // The router's message is reported after "rpc-error: ".
  EXPECT_EQ(busy.error().message(), "rpc-error: peer busy");
  EXPECT_THAT(drivers::OutcomeOf(busy)->Errors, ElementsAre("rpc-error: peer busy"));
}

// Sessions of one router in its master instance and in routing instances, some with one
// address in several instances.
JunosOptions instancesFixture() {
  // Adds sessions in routing instances beside the master's; a peer with no Instance is the
  // master's, and one left without Seconds reads 0 in the expectations below.
  JunosOptions o = fakerouter::DefaultJunosFixture();
  using fakerouter::JunosPeer;
  o.Peers = {
      // The customer's session first, as Junos may print it.
      {.Address = "10.0.0.2",
       .Instance = "CUST",
       .PeerAS = "64999",
       .Seconds = 300,
       .Received = {{"inet.0", {"192.0.2.0/24"}}},
       .Advertised = {{"inet.0", {"192.0.2.128/25"}}}},
      {.Address = "10.0.0.2",
       .Seconds = 93784,
       .Received = {{"inet.0", {"203.0.113.0/24"}}, {"bgp.l3vpn.0", {"65000:1:10.9.0.0/16"}}},
       .Advertised = {{"inet.0", {"198.51.100.0/24"}}}},
      {.Address = "10.0.0.9", .Instance = "CUST", .Received = {{"inet.0", {"192.0.2.64/26"}}}},
      {.Address = "10.0.0.9", .Instance = "BLUE", .Received = {{"inet.0", {"192.0.2.96/27"}}}},
      {.Address = "2001:db8::2",
       .PeerAS = "65002",
       .Seconds = 60,
       .Received = {{"inet6.0", {"2001:db8:100::/48"}}}},
      // An instance whose name begins with "master", beside the master's own session.
      {.Address = "10.0.0.7", .Received = {{"inet.0", {"203.0.113.128/25"}}}},
      {.Address = "10.0.0.7", .Instance = "master2", .Received = {{"inet.0", {"10.7.0.0/16"}}}},
      // One address down in the master and up in an instance; one down in the master alone.
      {.Address = "10.0.0.5", .State = "Active", .Seconds = 40},
      {.Address = "10.0.0.5",
       .Instance = "CUST",
       .Seconds = 900,
       .Received = {{"inet.0", {"192.0.2.32/27"}}}},
      {.Address = "10.0.1.2", .State = "Active", .Seconds = 300},
      {.Address = "10.0.0.8", .Instance = "CUST", .Seconds = 30},
  };
  return o;
}

// A job's peer_ip names the master instance's session: the queries read only its block and its
// tables, and the reset clears only it.
TEST_F(JunosDriverTest, JobsActOnTheMasterInstancesSession) {
  // Queries and resets act only on the master instance's session for the address: its tables
  // alone, never another instance's.
  start(instancesFixture());
  auto d = connected();
  const Context& bg = Context::Background();
  // The instances are listed in the order the fixture holds them.
  const std::string onlyIn =
      "(peer not present): only routing instances CUST, BLUE hold peer 10.0.0.9; a job names the "
      "master instance's session";
  struct Case {
    std::string peer;
    std::vector<std::string> received, advertised;
    std::string detailAS;  // empty: the error below for all three queries
    std::string error;     // after "unsupported: <operation> "
  } cases[] = {
      // Master's tables, all of them; CUST's routes for the same address are left out.
      {"10.0.0.2", {"65000:1:10.9.0.0/16", "203.0.113.0/24"}, {"198.51.100.0/24"}, "65001", ""},
      // Address forms are compared parsed.
      {"2001:DB8:0::2", {"2001:db8:100::/48"}, {}, "65002", ""},
      // An instance whose name merely begins with "master" is not the master.
      {"10.0.0.7", {"203.0.113.128/25"}, {}, "65001", ""},
      {"10.0.0.9", {}, {}, "", onlyIn},
      {"10.0.0.8",
       {},
       {},
       "",
       "(peer not present): only routing instance CUST holds peer 10.0.0.8; a job names the "
       "master instance's session"},
      {"10.0.0.99", {}, {}, "", "(peer not present)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto rx = d->GetReceivedPrefixes(bg, c.peer);
    auto tx = d->GetAdvertisedPrefixes(bg, c.peer);
    auto nd = d->GetNeighborDetail(bg, c.peer);
    // An empty detailAS marks a peer the master does not hold, for which all three queries fail
    // the same way.
    if (c.detailAS.empty()) {
      ASSERT_FALSE(rx);
      EXPECT_EQ(rx.error().message(), "unsupported: GetReceivedPrefixes " + c.error);
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().message(), "unsupported: GetAdvertisedPrefixes " + c.error);
      ASSERT_FALSE(nd);
      EXPECT_EQ(nd.error().message(), "unsupported: GetNeighborDetail " + c.error);
      EXPECT_EQ(nd.error().payload<drivers::DriverError>()->Category, "unsupported");
      EXPECT_EQ(nd.error().payload<drivers::BGPNeighborDetail>()->PeerIP, c.peer);
      continue;
    }
    ASSERT_TRUE(rx) << rx.error().message();
    EXPECT_EQ(*rx, c.received);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(*tx, c.advertised);
    ASSERT_TRUE(nd) << nd.error().message();
    EXPECT_EQ(nd->PeerASN, c.detailAS);
  }
  // The master's session uptime of 93784s is 86400s plus 7384s, that is 1 day, 2 hours, 3 minutes
  // and 4 seconds.
  auto nd = d->GetNeighborDetail(bg, "10.0.0.2");
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->Uptime, "1d 2:03:04");
  // The master's two tables each give one family; inet.0 is reported as ipv4-unicast.
  ASSERT_EQ(nd->AddressFamilies.size(), 2u);
  EXPECT_EQ(nd->AddressFamilies[0].Family, "bgp.l3vpn.0");
  EXPECT_EQ(nd->AddressFamilies[1].Family, "ipv4-unicast");
  // One prefix was received in inet.0, so one is accepted.
  EXPECT_EQ(nd->AddressFamilies[1].Accepted, 1);

  struct ResetCase {
    std::string peer;
    std::vector<std::string> cleared;
    std::string error;
  } resets[] = {
      {"10.0.0.2", {"master 10.0.0.2"}, ""},
      {"2001:db8::2", {"master 2001:db8::2"}, ""},
      {"10.0.0.9", {}, "unsupported: ResetSession " + onlyIn},
      {"10.0.0.99", {}, "unsupported: ResetSession (peer not present)"},
      {"10.0.0.7",
       {},
       "routing instance master2 also holds peer 10.0.0.7, and Junos takes instance master as "
       "every instance whose name begins with it: a clear would reset that session too; nothing "
       "was sent"},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.peer);
    // Cleared() accumulates over the test, so only the entries added by this reset are compared.
    const size_t before = junos_->Cleared().size();
    junos_->ClearOps();
    auto r = d->ResetSession(bg, c.peer, "hard");
    const auto all = junos_->Cleared();
    // Each entry names the instance and the address cleared.
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.cleared);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_THAT(junos_->Ops(), ElementsAre("bgp-neighbor-detail", "clear-bgp"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_THAT(drivers::OutcomeOf(r)->Errors, ElementsAre(c.error));
    // A refused reset still sent the detail lookup, but no clear.
    EXPECT_THAT(junos_->Ops(), ElementsAre("bgp-neighbor-detail"));
  }
}

// Collection: each session with its own instance's uptime, never another instance's.
TEST_F(JunosDriverTest, CollectionKeysUptimesByInstanceAndAddress) {
  // Collection pairs each session with the uptime of its own instance; where the master's session
  // is down and its address also appears in an instance, it gets no seconds at all.
  start(instancesFixture());
  auto d = connected();
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->BGPNeighbors);
  std::vector<std::string> got;
  // "-" stands for an empty VRF, the master instance.
  for (const auto& n : *st->BGPNeighbors) {
    got.push_back(fmt::format("{} {} {} {}", n.VRF.empty() ? "-" : n.VRF, n.PeerIP, n.State,
                              n.UptimeSeconds));
  }
  EXPECT_THAT(got, ElementsAre("CUST 10.0.0.2 Established 300", "- 10.0.0.2 Established 93784",
                               "CUST 10.0.0.9 Established 0", "BLUE 10.0.0.9 Established 0",
                               "- 2001:db8::2 Established 60", "- 10.0.0.7 Established 0",
                               "master2 10.0.0.7 Established 0",
                               // Down in the master: its summary row names no table, and
                               // the address is CUST's too, so no seconds at all.
                               "- 10.0.0.5 Active 0", "CUST 10.0.0.5 Established 900",
                               // Down, and the address is no other instance's.
                               "- 10.0.1.2 Active 300", "CUST 10.0.0.8 Established 30"));
}

TEST_F(JunosDriverTest, CapabilitiesAndDrift) {
  // Capability checks need no session; drift checks need one and otherwise report a diff they
  // could not make.
  Driver d(clock_, *gate_);
  struct CapCase {
    std::string platform;
    int64_t schema;
    bool supported;
    size_t warnings;
  } caps[] = {{"junos", 1, true, 0}, {"Junos", 1, false, 0}, {"junos", 2, true, 1}};
  for (const auto& c : caps) {
    client::Artifact a = artifact("");
    a.Platform = c.platform;
    a.SchemaVersion = c.schema;
    auto r = d.ValidateCapabilities(Context::Background(), a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Supported, c.supported) << c.platform;
    EXPECT_EQ(r->Warnings.size(), c.warnings);
  }
  auto bad = d.ValidateCapabilities(Context::Background(), [&] {
    auto a = artifact("");
    a.Platform = "Junos";
    return a;
  }());
  EXPECT_THAT(bad->Errors,
              ElementsAre("artifact is for platform \"Junos\" but this driver handles junos"));

  // With no running configuration, the result reports a diff and says why.
  auto offline = d.DiffAgainstArtifact(Context::Background(), artifact(""), {});
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline->HasDiff);
  EXPECT_EQ(offline->Summary, "could not get running config: not connected");

  start();
  auto c = connected();
  // The guard before a cancel-rollback: the fixture holds the managed PFX-CUSTOMERS,
  // PEER-IMPORT and COM-BLACKHOLE, and the operator's OPERATOR-OWN, which no clean-out deletes.
  const std::string held =
      "set policy-options policy-statement PEER-IMPORT then accept\n"
      "set policy-options prefix-list PFX-CUSTOMERS 192.168.10.0/24\n"
      "set policy-options community \"COM-BLACKHOLE\" members 65535:666\n";
  // Each row lists an artifact and the drift the guard reports against the default fixture.
  struct Case {
    const char* name;
    std::string artifact;
    bool diff;
    std::string summary;
  } cases[] = {
      {"each held, and no other", held + "set policy-options policy-statement \n", false,
       "no drift: 3 managed objects compared with the cancelled deploy"},
      // Names are whole: PEER-IMP is not held because PEER-IMPORT is, nor PFX-CUSTOMERS as a
      // policy because a prefix list of that name is.
      {"missing",
       "set policy-options policy-statement PEER-IMP then accept\n"
       "set policy-options policy-statement PFX-CUSTOMERS then accept\n"
       "set policy-options policy-statement PEER-GONE term a then accept\n"
       "set policy-options policy-statement PEER-GONE term b then reject\n"
       "set policy-options policy-statement OPERATOR-OWN then accept\n",
       true,
       "missing on the router: policy-statement PEER-IMP, policy-statement PFX-CUSTOMERS, "
       "policy-statement PEER-GONE; on the router, not in the cancelled deploy: prefix-list "
       "PFX-CUSTOMERS, policy-statement PEER-IMPORT, community COM-BLACKHOLE"},
      {"added since the cancel: the revert would delete it",
       "set policy-options policy-statement PEER-IMPORT then accept\n"
       "set policy-options prefix-list PFX-CUSTOMERS 192.168.10.0/24\n",
       true, "on the router, not in the cancelled deploy: community COM-BLACKHOLE"},
  };
  // The connected driver c is reused for every row, and d is the diff result, not a driver.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = c->DiffAgainstArtifact(Context::Background(), artifact(tc.artifact), {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HasDiff, tc.diff);
    EXPECT_EQ(d->Summary, tc.summary);
  }
}

// The cancel-rollback guard compares what each managed object holds with what the cancelled
// deploy wrote, in the shapes Junos prints its configuration (a list item named by its value,
// "then local-preference" nested twice, "community add" with its name apart), and refuses by
// name what changed by hand or was added; the router's canonical spelling is no change, and a
// deploy that wrote no managed object is nothing to compare, with its lines named as left by a
// revert. The guard only reads.
TEST_F(JunosDriverTest, RevertGuardComparesContents) {
  // The cancelled deploy's text: a prefix list, a policy with two terms, a community and an
  // as-path group, four managed objects in all.
  const std::string deployed =
      "set policy-options prefix-list PFX-CUST 10.20.0.0/16\n"
      "set policy-options prefix-list PFX-CUST 2001:DB8:0::/48\n"
      "set policy-options policy-statement PEER-IN term cust from prefix-list PFX-CUST\n"
      "set policy-options policy-statement PEER-IN term cust from route-filter 10.30.0.0/16 "
      "orlonger\n"
      "set policy-options policy-statement PEER-IN term cust then local-preference 200\n"
      "set policy-options policy-statement PEER-IN term cust then community add COM-CUST\n"
      "set policy-options policy-statement PEER-IN term cust then accept\n"
      "set policy-options policy-statement PEER-IN term last then reject\n"
      "set policy-options community COM-CUST members [ 65000:100 65000:200 ]\n"
      "set policy-options as-path-group NBRK-PATHS as-path a1 \"65000 .*\"\n";
  // The router spells the IPv6 entry in its canonical form, which the guard treats as the deployed
  // entry unchanged.
  const std::string pfx =
      "<prefix-list><name>PFX-CUST</name><prefix-list-item><name>10.20.0.0/16</name>"
      "</prefix-list-item><prefix-list-item><name>2001:db8::/48</name></prefix-list-item>"
      "</prefix-list>";
  // The term as Junos prints it, with local-preference nested twice and the community's add apart
  // from its name.
  const std::string cust =
      "<term><name>cust</name><from><prefix-list><name>PFX-CUST</name></prefix-list>"
      "<route-filter><address>10.30.0.0/16</address><orlonger/></route-filter></from><then>"
      "<local-preference><local-preference>200</local-preference></local-preference><community>"
      "<add/><community-name>COM-CUST</community-name></community><accept/></then></term>";
  const std::string last = "<term><name>last</name><then><reject/></then></term>";
  const std::string com =
      "<community><name>COM-CUST</name><members>65000:100</members><members>65000:200</members>"
      "</community>";
  const std::string paths =
      "<as-path-group><name>NBRK-PATHS</name><as-path><name>a1</name><path>65000 .*</path>"
      "</as-path></as-path-group>";
  // An operator's own statement, outside the managed names, included only in the rows where it
  // should not count.
  const std::string own =
      "<policy-statement><name>OPERATOR-OWN</name><then><accept/></then>"
      "</policy-statement>";
  auto policy = [](const std::string& terms) {
    return "<policy-statement><name>PEER-IN</name>" + terms + "</policy-statement>";
  };
  // Policy-options wrapped in a configuration element, with no data element around it.
  auto reply = [](const std::string& objects) {
    return "<configuration><policy-options>" + objects + "</policy-options></configuration>";
  };
  // A BGP line outside the managed kinds, which a revert would leave in place.
  const std::string neighbour =
      "set protocols bgp group PEER-NEW neighbor 192.0.2.99 peer-as 65099";
  struct Case {
    const char* name;
    std::string router;
    std::string artifact;
    bool refused;
    std::string summary;
    std::vector<std::string> warnings = {};
  };
  // Each row sets what the router holds, diffs it against the cancelled deploy's artifact, and
  // gives the refusal, summary and warnings expected.
  const Case cases[] = {
      {"unchanged, as Junos prints it", reply(pfx + policy(cust + last) + com + paths + own),
       deployed, false, "no drift: 4 managed objects compared with the cancelled deploy"},
      {"a prefix-list entry changed in place",
       reply(std::string(pfx).replace(pfx.find("10.20.0.0/16"), 12, "198.51.100.0/24") +
             policy(cust + last) + com + paths),
       deployed, true,
       "changed on the router: prefix-list PFX-CUST: the deploy wrote \"10.20.0.0/16\", the "
       "router holds \"198.51.100.0/24\""},
      {"a term added",
       reply(pfx +
             policy(cust + last +
                    "<term><name>more</name><then><accept/>"
                    "</then></term>") +
             com + paths),
       deployed, true,
       "changed on the router: policy-statement PEER-IN term more: the deploy wrote nothing, the "
       "router holds \"accept\""},
      {"terms in another order", reply(pfx + policy(last + cust) + com + paths), deployed, true,
       "changed on the router: policy-statement PEER-IN terms in order: the deploy wrote "
       "\"cust\", the router holds \"last\""},
      {"a member added",
       reply(pfx + policy(cust + last) +
             std::string(com).insert(com.find("</community>"), "<members>65000:300</members>") +
             paths),
       deployed, true,
       "changed on the router: community COM-CUST: the deploy wrote nothing, the router holds "
       "\"65000:300\""},
      {"an extra managed object",
       reply(pfx + policy(cust + last) + com + paths +
             "<policy-statement><name>PEER-NEW</name><then><accept/></then></policy-statement>"),
       deployed, true, "on the router, not in the cancelled deploy: policy-statement PEER-NEW"},
      {"only lines outside the managed kinds",
       reply(own),
       neighbour + "\n",
       false,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none",
       {"not taken back by the revert: " + neighbour}},
  };
  start();
  auto c = connected();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the policy-options reply for this row only, since the next row sets it again.
    junos_->SetPolicyOptions(tc.router);
    junos_->ClearOps();
    auto d = c->DiffAgainstArtifact(Context::Background(), artifact(tc.artifact), {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HasDiff, tc.refused);
    EXPECT_EQ(d->Summary, tc.summary);
    EXPECT_EQ(d->Warnings, tc.warnings);
    // In these rows NothingCompared is set exactly when the one warning about lines left by a
    // revert is present.
    EXPECT_EQ(d->NothingCompared, tc.warnings.size() == 1);
    // The guard only reads: the operations are configuration reads alone.
    for (const auto& op : junos_->Ops()) {
      EXPECT_TRUE(op == "get-config" || op == "get-configuration") << op;
    }
  }
}

}  // namespace
}  // namespace nimbrook::junos
