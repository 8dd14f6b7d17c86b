// The NETCONF transports against the fake router's IOS XE responder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/drivers/failure.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/nc_requests.h"
#include "internal/netconf/session.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/fakerouter/iosxe_responder.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::iosxe {
namespace {

using namespace std::chrono_literals;
using fakerouter::IosXeNetconfOptions;
using fakerouter::IosXeResponder;
using fakerouter::NetconfReply;
using V = std::vector<std::string>;

Timeouts quick() {
  Timeouts t;
  t.Dial = 10s;
  t.InitialPrompt = 2s;
  t.Command = 500ms;
  t.WriteMemory = 2s;
  t.ConfigureReplace = 3s;
  t.ExitWait = 500ms;
  t.NetconfRetry = 50ms;
  return t;
}

client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.ID = "a1";
  a.Platform = "ios_xe";
  a.ConfigText = std::move(text);
  return a;
}

const drivers::ApplyOptions kApply{.DryRun = false,
                                   .CommitConfirmTimeoutSecs = 90,
                                   .RollbackOnFailure = true,
                                   .IgnoreWarnings = false};

const std::string kNativeDoc =
    "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><hostname>r1</hostname>"
    "</native>";

class IosXENetconf : public ::testing::Test {
 protected:
  void start(IosXeNetconfOptions nc = {}, fakerouter::IosCliOptions cli = {}) {
    responder_ = std::make_unique<IosXeResponder>(std::move(nc));
    fakerouter::FakeRouterOptions base;
    base.Password = "s3cret-pw";
    responder_->Install(base.Netconf);
    auto r = fakerouter::StartIosRouter(std::move(cli), std::move(base));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ios_ = std::move(*r);
    target_ = drivers::Target{.RouterID = "r1",
                              .Host = "127.0.0.1",
                              .Port = ios_.Router->Port(),
                              .Platform = "ios_xe",
                              .Transport = "netconf-native"};
    auth_ = drivers::AuthProfile{
        .Username = "admin",
        .Password = "s3cret-pw",
        .SSHKnownHosts = dir_.write("known_hosts", ios_.Router->KnownHostsLine())};
  }
  std::unique_ptr<Driver> connect(std::string transport = "netconf-native") {
    target_.Transport = std::move(transport);
    auto d = std::make_unique<Driver>(Options{.T = quick(), .Gate = gate_.get()});
    auto st = d->Connect(bg_, target_, auth_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return d;
  }
  V ops() const { return responder_->Ops(); }

  testutil::TempDir dir_;
  std::unique_ptr<drivers::DialGate> gate_ = std::make_unique<drivers::DialGate>(
      base::SystemClock(), [](const base::Context&, base::Duration) { return base::Status{}; });
  std::unique_ptr<IosXeResponder> responder_;
  fakerouter::IosRouter ios_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  base::Context bg_ = base::Context::Background();
};

const V kLegacyReads = {"get-config community-list", "get-config prefix-list",
                        "get-config route-map"};

V concat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both NETCONF dials of a Connect go through the dial gate: each failed one counts in the
// router's standing, under its host and its own port, and however many have failed a later
// Connect still makes both (a job is never refused or held back by them).
TEST(IosXENetconfGate, ConnectIsPacedByTheDialGate) {
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  base::FakeClock clock;
  auto gate = testutil::UnpacedGate(clock);
  const drivers::Target t{.RouterID = "r1",
                          .Host = "127.0.0.1",
                          .Port = reset.port(),
                          .Platform = "ios_xe",
                          .Transport = "netconf"};
  testutil::TempDir dir;
  const drivers::AuthProfile a{
      .Username = "admin", .Password = "s3cret-pw", .SSHKnownHosts = dir.write("known_hosts", "")};
  for (int i = 0; i < 3; ++i) {  // two dials each
    Driver d(Options{.T = quick(), .Gate = gate.get()});
    ASSERT_FALSE(d.Connect(base::Context::Background(), t, a));
  }
  EXPECT_EQ(gate->RouterStanding("r1").Failures, 6);
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 6; }));
  const size_t dialled = reset.Accepted();
  EXPECT_EQ(dialled, 6u);
  Driver d(Options{.T = quick(), .Gate = gate.get()});
  auto st = d.Connect(base::Context::Background(), t, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() == dialled + 2; }))
      << st.error().message();
}

TEST_F(IosXENetconf, NativeDeploySavesLocksEditsCommitsUnlocksThenCommitSaves) {
  start();
  auto d = connect();
  EXPECT_FALSE(d->hasSSHClient());  // the command line opens on first use only
  auto r = d->ApplyConfig(bg_, artifact(kNativeDoc), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_EQ(r->Logs,
            (V{"saved running-config checkpoint",
               fmt::format("applying native-YANG edit-config ({} bytes)", kNativeDoc.size()),
               "configuration applied via netconf-native"}));
  EXPECT_TRUE(r->Warnings.empty());
  auto c = d->Commit(bg_);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(c->Logs, V{"configuration saved (write memory)"});
  EXPECT_EQ(ops(), concat({{"save-config cisco-ia"},
                           kLegacyReads,
                           {"lock candidate", "edit-config", "commit", "unlock candidate",
                            "save-config cisco-ia"}}));
  EXPECT_EQ(responder_->Edits(), V{kNativeDoc});
}

TEST_F(IosXENetconf, EditSequenceByDatastoreAndFailure) {
  struct Case {
    std::string name;
    bool candidate;
    std::string failOp;  // scripted to fail
    V want;
    std::string error;
  };
  const std::string err = IosXeResponder::ErrorBody("boom");
  const std::vector<Case> cases = {
      {"no candidate", false, "", {"lock running", "edit-config", "unlock running"}, ""},
      {"candidate edit fails",
       true,
       "edit-config",
       {"lock candidate", "edit-config", "discard-changes", "unlock candidate"},
       "NETCONF edit-config failed: rpc-error in response"},
      {"commit fails",
       true,
       "commit",
       {"lock candidate", "edit-config", "commit", "discard-changes", "unlock candidate"},
       "NETCONF commit failed: rpc-error in response"},
      {"lock fails", true, "lock candidate", {"lock candidate"}, "NETCONF lock candidate failed"},
      {"running edit fails",
       false,
       "edit-config",
       {"lock running", "edit-config", "unlock running"},
       "NETCONF edit-config failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(IosXeNetconfOptions{.Candidate = c.candidate});
    if (!c.failOp.empty()) responder_->Script(c.failOp, NetconfReply{.Body = err});
    auto d = connect();
    responder_->ClearOps();
    auto st = d->ncEditConfig("<native/>", "edit-config");
    EXPECT_EQ(ops(), c.want);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
    ios_.Router->Stop();
  }
}

TEST_F(IosXENetconf, CheckRPCFailsOnAnyRPCErrorAndCiscoIAResultTable) {
  start();
  auto d = connect();
  responder_->Script("lock candidate",
                     NetconfReply{.Body = IosXeResponder::ErrorBody("in use", "warning")}, 1);
  auto st = d->ncCheckRPC(ncdoc::Lock("candidate"), "lock candidate");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "NETCONF lock candidate: in use");
  responder_->Script("lock candidate",
                     NetconfReply{.Body = "<rpc-error><error-severity>warning</error-severity>"
                                          "</rpc-error>"},
                     1);
  st = d->ncCheckRPC(ncdoc::Lock("candidate"), "lock candidate");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "NETCONF lock candidate: error in response");

  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"<result xmlns=\"http://cisco.com/yang/cisco-ia\">Save running-config failed</result>",
       "NETCONF save-config: device reported \"Save running-config failed\""},
      {"<result>ERROR</result>", "NETCONF save-config: device reported \"ERROR\""},
      {"<result> Save running-config successful </result>", ""},
      {"<ok/>", ""},
  };
  for (const auto& c : cases) {
    responder_->Script("save-config cisco-ia", NetconfReply{.Body = c.body}, 1);
    auto s = d->ncSaveConfig();
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.body;
    } else {
      ASSERT_FALSE(s.has_value()) << c.body;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(IosXENetconf, SaveWithoutCiscoIAUsesTheRPCModule) {
  start(IosXeNetconfOptions{.CiscoIA = false});
  auto d = connect();
  EXPECT_TRUE(d->ncSaveConfig().has_value());
  EXPECT_EQ(ops(), V{"save-config rpc"});
}

TEST_F(IosXENetconf, LegacyDeletionsGoAfterTheExactNativeTagOnly) {
  IosXeNetconfOptions nc;
  nc.Data["community-list"] =
      "<native><ip><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\">"
      "<standard><name>CL-OLD</name></standard><standard><name>cl-lower</name></standard>"
      "<expanded><name>CL-A&lt;B</name></expanded></community-list></ip></native>";
  nc.Data["prefix-list"] =
      "<native><ip><prefix-list><prefixes><name>PL-OLD</name></prefixes><prefixes><name>PL-*"
      "</name></prefixes></prefix-list></ip></native>";
  nc.Data["route-map"] =
      "<native><route-map><route-map-without-order-seq><name>RM-OLD</name>"
      "</route-map-without-order-seq><route-map-without-order-seq><name>RM-OLD</name>"
      "</route-map-without-order-seq><route-map-without-order-seq><name>PEER</name>"
      "</route-map-without-order-seq></route-map></native>";
  start(nc);
  auto d = connect();
  V warnings;
  const std::string ops = d->buildLegacyDeleteOps(warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(ops,
            "<ip><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"><standard "
            "operation=\"delete\"><name>CL-OLD</name></standard></community-list></ip>"
            "<ip><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"><expanded "
            "operation=\"delete\"><name>CL-A&amp;lt;B</name></expanded></community-list></ip>"
            "<ip><prefix-list><prefixes operation=\"delete\"><name>PL-OLD</name></prefixes>"
            "</prefix-list></ip>"
            "<route-map xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-route-map\">"
            "<route-map-without-order-seq operation=\"delete\"><name>RM-OLD</name>"
            "</route-map-without-order-seq></route-map>");

  const std::string tag = nativeOpenTag();
  ASSERT_EQ(tag.size(), 61u);
  struct Case {
    std::string doc;
    bool inserted;
  };
  const std::vector<Case> cases = {
      {tag + "<hostname>r1</hostname></native>", true},
      {"<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\" x=\"1\"></native>", false},
      {"<native xmlns='http://cisco.com/ns/yang/Cisco-IOS-XE-native'></native>", false},
      {"<ios:native xmlns:ios=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"></ios:native>",
       false},
  };
  for (const auto& c : cases) {
    responder_->ClearOps();
    V w;
    ASSERT_TRUE(d->ncApplyNative(c.doc, w).has_value());
    const std::string sent = responder_->Edits().back();
    if (c.inserted) {
      EXPECT_EQ(sent, tag + ops + "<hostname>r1</hostname></native>");
    } else {
      EXPECT_EQ(sent, c.doc);
    }
  }
}

TEST_F(IosXENetconf, CommunityListEscapeIsReadAtEachApply) {
  start();
  auto d = connect();
  const std::string doc =
      nativeOpenTag() +
      "<ip><community-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"><standard>"
      "<name>CL-NEW</name><permit><permit-list>65000:1</permit-list></permit></standard>"
      "<standard operation=\"delete\"><name>CL-GONE</name></standard></community-list></ip>"
      "<hostname>r1</hostname></native>";
  V w;
  ::unsetenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE");
  ASSERT_TRUE(d->ncApplyNative(doc, w).has_value());
  EXPECT_EQ(responder_->Edits().back(), doc);
  ::setenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE", "1", 1);
  ASSERT_TRUE(d->ncApplyNative(doc, w).has_value());
  ::unsetenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE");
  EXPECT_EQ(responder_->Edits().back(),
            nativeOpenTag() +
                "<hostname>r1</hostname></native><cli-config-data-block "
                "xmlns=\"http://cisco.com/yang/cisco-ia\">no ip community-list standard CL-GONE\n"
                "ip community-list standard CL-NEW permit 65000:1</cli-config-data-block>");
  ::setenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE", "true", 1);
  ASSERT_TRUE(d->ncApplyNative(doc, w).has_value());
  ::unsetenv("NIMBROOK_IOSXE_COMMLIST_ESCAPE");
  EXPECT_EQ(responder_->Edits().back(), doc);
}

TEST_F(IosXENetconf, CLIInNetconfEscapesLines) {
  start();
  auto d = connect("netconf");
  auto r =
      d->ApplyConfig(bg_, artifact("! c\nbanner motd \"a<b>&c\"\n description it's\n\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Logs, (V{"saved running-config checkpoint", "applying 2 lines via netconf",
                        "configuration applied via netconf"}));
  EXPECT_EQ(responder_->Edits(),
            V{"<cli-config-data-block xmlns=\"http://cisco.com/yang/cisco-ia\">banner motd "
              "&quot;a&lt;b&gt;&amp;c&quot;\ndescription it's</cli-config-data-block>"});
}

// A text's lines go as the artifact has them ('!' and blank lines, leading blanks); a text
// never closed is refused before anything is sent, the restore point's save included.
TEST_F(IosXENetconf, TextsGoAsWrittenAndAnUnclosedOneSendsNothing) {
  start();
  auto d = connect("netconf");
  auto r =
      d->ApplyConfig(bg_,
                     artifact("banner motd ^C\n  Authorised access only\n! monitored\n\n^C\n! c\n"
                              "interface Loopback1\n description up\n"),
                     kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << r->Errors.size();
  EXPECT_EQ(responder_->Edits(),
            V{"<cli-config-data-block xmlns=\"http://cisco.com/yang/cisco-ia\">banner motd ^C\n"
              "  Authorised access only\n! monitored\n\n^C\ninterface Loopback1\n"
              "description up</cli-config-data-block>"});

  const size_t before = ops().size();
  auto open = d->ApplyConfig(bg_, artifact("hostname r2\nbanner motd ^C\nno end\n"), kApply);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->Success);
  EXPECT_EQ(open->Status, "failed");
  ASSERT_EQ(open->Errors.size(), 1u);
  EXPECT_NE(open->Errors[0].find("line 2"), std::string::npos) << open->Errors[0];
  EXPECT_EQ(ops().size(), before) << "nothing sent";
}

// Over NETCONF no key is typed: a tab goes as it is, and a text's opening line keeps the text
// after its delimiter, blanks at its end included. A control byte XML cannot carry (an ETX
// delimiter too) is refused before anything is sent.
TEST_F(IosXENetconf, TabsGoAndBytesXMLCannotCarryAreRefused) {
  start();
  auto d = connect("netconf");
  auto r = d->ApplyConfig(
      bg_, artifact("interface Loopback1\n description a\tb\nbanner exec ^C Welcome  \nbye ^C\n"),
      kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
  EXPECT_EQ(responder_->Edits(),
            V{"<cli-config-data-block xmlns=\"http://cisco.com/yang/cisco-ia\">interface "
              "Loopback1\ndescription a\tb\nbanner exec ^C Welcome  \nbye ^C"
              "</cli-config-data-block>"});
  for (const std::string& text :
       {std::string("hostname r\x01\n"), std::string("banner motd \x03hi\x03\n")}) {
    SCOPED_TRACE(text);
    const size_t before = ops().size();
    auto bad = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->Success);
    ASSERT_EQ(bad->Errors.size(), 1u);
    EXPECT_NE(bad->Errors[0].find("that NETCONF's XML cannot carry; nothing applied"),
              std::string::npos)
        << bad->Errors[0];
    EXPECT_EQ(ops().size(), before) << "nothing sent";
  }
}

TEST_F(IosXENetconf, DryRunStillSavesTheRestorePoint) {
  start();
  auto d = connect();
  auto opts = kApply;
  opts.DryRun = true;
  auto r = d->ApplyConfig(bg_, artifact(kNativeDoc), opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "skipped");
  EXPECT_EQ(r->Logs, (V{"saved running-config checkpoint", "dry-run: skipping apply"}));
  EXPECT_EQ(ops(), V{"save-config cisco-ia"});
}

// The three behaviours mended against silent success.
TEST_F(IosXENetconf, FailedRestorePointWarnsAndRefusesRollback) {
  start();
  responder_->Script("save-config cisco-ia",
                     NetconfReply{.Body = "<result>Save running-config failed</result>"}, 1);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(kNativeDoc), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Warnings, V{"restore point not saved: NETCONF save-config: device reported \"Save "
                           "running-config failed\"; this deploy cannot be rolled back"});
  responder_->ClearOps();
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Restore, "cannot roll back: no restore point was saved before this deploy");
  EXPECT_TRUE(ops().empty());
}

// Which failed requests may have run: those that went out and were never answered.
TEST(IosXENetconfRequests, SentWithoutAnswer) {
  auto sent = [](base::Error cause) {
    return SentWithoutAnswer(base::wrap(cause, "NETCONF commit failed"));
  };
  base::Error rpcError("rpc-error in response: <rpc-reply/>");
  rpcError.WithPayload(netconf::RPCErrorReply{"<rpc-reply/>"});
  EXPECT_TRUE(sent(base::Error("netconf rpc timed out after 30s")));
  EXPECT_TRUE(sent(base::Error("read response: EOF")));
  EXPECT_TRUE(sent(base::Error("send rpc: write: broken pipe")));
  EXPECT_FALSE(sent(rpcError));
  EXPECT_FALSE(sent(base::Error("no netconf session")));
  EXPECT_FALSE(sent(base::Error("netconf session unusable: no response within 30s")));
  EXPECT_FALSE(sent(base::Error("send rpc: connection closed")));
  EXPECT_FALSE(sent(base::Error("send rpc: session closed")));
  // The router's own words, without a cause.
  EXPECT_FALSE(SentWithoutAnswer(base::Error("NETCONF commit: boom")));
}

// "Rolled back" only when the router says "Rollback Done"; any other answer is reported as it
// came.
TEST_F(IosXENetconf, RollbackExaminesTheDevicesAnswer) {
  struct Case {
    std::string result;
    std::string error;
    bool noResult = false;  // the reply carries no result element at all
  };
  const std::vector<Case> cases = {
      {"Total number of passes: 1\nRollback Done", ""},
      {"% Rollback aborted: startup-config missing",
       "rollback failed: device reported \"% Rollback aborted: startup-config missing\""},
      {"Configuration replace FAILED",
       "rollback failed: device reported \"Configuration replace "
       "FAILED\""},
      {"line one\nAbort: busy", "rollback failed: device reported \"line one\\nAbort: busy\""},
      {"Total number of passes: 0",
       "rollback failed: no \"Rollback Done\" in the answer; device reported \"Total number of "
       "passes: 0\""},
      {"", "rollback failed: no \"Rollback Done\" in the answer; device reported \"\""},
      {"Rollback Done",
       "rollback failed: no \"Rollback Done\" in the answer (the reply holds no result)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    start(IosXeNetconfOptions{.CLIResult = c.result});
    if (c.noResult) responder_->Script("cli", NetconfReply{.Body = "<ok/>"});
    auto d = connect();
    ASSERT_TRUE(d->ApplyConfig(bg_, artifact(kNativeDoc), kApply)->Success);
    auto rb = d->Rollback(bg_);
    ASSERT_TRUE(rb.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(rb->Success);
      EXPECT_EQ(rb->Logs, V{"rolled back to startup-config checkpoint"});
      EXPECT_TRUE(responder_->Running().empty());
    } else {
      EXPECT_FALSE(rb->Success);
      EXPECT_EQ(rb->Restore, c.error);
      EXPECT_EQ(responder_->Running(), V{kNativeDoc});
    }
    EXPECT_EQ(responder_->Execs(), V{"configure replace nvram:startup-config force"});
    ios_.Router->Stop();
  }
}

// A commit (or an edit of running, without a candidate) whose answer never came may have
// landed: the apply restores the startup-config it saved, on a new session, and says so; where
// it cannot, it says the change may be live and where the restore point is. A commit the router
// refused changed nothing and is discarded as before.
TEST_F(IosXENetconf, ALostCommitAnswerIsRestoredOnANewSession) {
  const std::string kWhere =
      "; the restore point is the startup-config saved before this apply (restore with "
      "\"configure replace nvram:startup-config force\")";
  const std::string kLost =
      "the commit went out and its answer was lost: the change may have landed";
  enum class End { None, Cancel };
  struct Case {
    std::string name;
    std::string op;  // whose answer is scripted
    fakerouter::Fault fault;
    std::string wantFirst;  // prefix of the first error
    V wantTail;             // the further errors
    V wantLogs;             // found in the logs, in this order
    bool restored;
    IosXeNetconfOptions nc = {};
    bool rollbackOnFailure = true;
    bool saveFails = false;
    End end = End::None;
    std::string body = "<ok/>";
  };
  const std::vector<Case> cases = {
      {"answer later than the request's wait",
       "commit",
       fakerouter::Fault::Late,
       "NETCONF commit failed: netconf rpc timed out after 2s",
       {},
       {kLost, "dialling a new NETCONF session for the restore",
        "restored startup-config after failed apply"},
       true},
      {"connection dropped with the answer",
       "commit",
       fakerouter::Fault::Drop,
       "NETCONF commit failed: read response: ",
       {},
       {kLost, "dialling a new NETCONF session for the restore",
        "restored startup-config after failed apply"},
       true},
      {"the operation ends while the answer is awaited",
       "commit",
       fakerouter::Fault::Late,
       "NETCONF commit failed: read response: ",
       {},
       {kLost, "operation ended mid-apply; restoring under a fresh 17s context",
        "dialling a new NETCONF session for the restore",
        "restored startup-config after failed apply"},
       true,
       {},
       true,
       false,
       End::Cancel},
      {"the restore is not confirmed",
       "commit",
       fakerouter::Fault::Drop,
       "NETCONF commit failed: read response: ",
       {"restore after failed apply failed: no \"Rollback Done\" in the answer; device reported "
        "\"Total number of passes: 0\"",
        "the change may be live: it was not restored" + kWhere},
       {kLost},
       false,
       {.CLIResult = "Total number of passes: 0"}},
      {"no restore asked for",
       "commit",
       fakerouter::Fault::Drop,
       "NETCONF commit failed: read response: ",
       {"the change may be live: no restore was asked for" + kWhere},
       {kLost},
       false,
       {},
       false},
      {"no restore point",
       "commit",
       fakerouter::Fault::Drop,
       "NETCONF commit failed: read response: ",
       {"the change may be live: no restore point was saved before this apply, so none can be "
        "restored"},
       {kLost},
       false,
       {},
       true,
       true},
      {"an edit of running without a candidate",
       "edit-config",
       fakerouter::Fault::Drop,
       "NETCONF edit-config (native YANG) failed: read response: ",
       {"the change may be live: without a candidate datastore there is no restore over "
        "NETCONF" +
        kWhere},
       {"the edit of the running configuration went out and its answer was lost: the change may "
        "have landed"},
       false,
       {.Candidate = false}},
      {"a refused commit landed nowhere",
       "commit",
       fakerouter::Fault::None,
       "NETCONF commit failed: rpc-error in response",
       {},
       {},
       true,
       {},
       true,
       false,
       End::None,
       IosXeResponder::ErrorBody("commit refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.nc);
    responder_->Script(c.op, NetconfReply{.Body = c.body, .fault = c.fault}, 1);
    if (c.saveFails) {
      responder_->Script("save-config cisco-ia",
                         NetconfReply{.Body = "<result>Save running-config failed</result>"}, 1);
    }
    auto d = connect();
    d->ncSession()->SetRPCTimeout(2s);
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    std::thread canceller;
    if (c.end == End::Cancel) {
      canceller = std::thread([&, cl = cancel] {
        ios_.Router->recorder().WaitForEvent("reply held", 5s);
        cl();
      });
      d->ncSession()->SetRPCTimeout(10s);
    }
    drivers::ApplyOptions opts = kApply;
    opts.RollbackOnFailure = c.rollbackOnFailure;
    auto r = d->ApplyConfig(ctx, artifact(kNativeDoc), opts);
    if (canceller.joinable()) canceller.join();
    cancel();
    ios_.Router->recorder().ReleaseLate();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    EXPECT_FALSE(r->NeedsConfirm);
    ASSERT_EQ(r->Errors.size(), 1u) << testing::PrintToString(r->Errors);
    EXPECT_EQ(r->Errors[0].rfind(c.wantFirst, 0), 0u) << r->Errors[0];
    // How the restore ended, first in the job's error.
    std::string restore;
    for (const auto& t : c.wantTail) restore += (restore.empty() ? "" : "; ") + t;
    if (restore.empty() && !c.wantLogs.empty()) {
      restore = "restored startup-config after failed apply";
    }
    EXPECT_EQ(r->Restore, restore);
    auto at = r->Logs.begin();
    for (const auto& want : c.wantLogs) {
      at = std::find(at, r->Logs.end(), want);
      EXPECT_NE(at, r->Logs.end()) << want << " in " << testing::PrintToString(r->Logs);
    }
    const bool dialled = !c.wantLogs.empty() && c.wantTail.empty();
    EXPECT_EQ(responder_->Execs(), dialled || c.name == "the restore is not confirmed"
                                       ? V{"configure replace nvram:startup-config force"}
                                       : V{});
    if (c.restored) {
      EXPECT_TRUE(responder_->Running().empty()) << testing::PrintToString(responder_->Running());
    } else {
      EXPECT_EQ(responder_->Running(), V{kNativeDoc});
    }
    ios_.Router->Stop();
  }
}

// The router's whole answer to a restore that did not complete is quoted up to 512 bytes in the
// verdict, after a lost commit answer and in a rollback alike; what the verdict says after it
// (the change may be live, where the restore point is) survives, and the whole answer goes to
// the router output.
TEST_F(IosXENetconf, ARestoreVerdictQuotesTheDevicesAnswerWithinItsCap) {
  std::string answer;
  for (int i = 0; i < 70; ++i)
    answer += "Rollback aborted: could not apply line " + std::to_string(i) + "\n";
  const std::string kLive =
      "; the change may be live: it was not restored; the restore point is the startup-config "
      "saved before this apply (restore with \"configure replace nvram:startup-config force\")";
  start(IosXeNetconfOptions{.CLIResult = answer});
  responder_->Script("commit", NetconfReply{.Body = "<ok/>", .fault = fakerouter::Fault::Drop}, 1);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(kNativeDoc), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  const std::string head = "restore after failed apply failed: device reported \"Rollback aborted";
  EXPECT_TRUE(r->Restore.starts_with(head)) << r->Restore;
  EXPECT_TRUE(r->Restore.ends_with("...[truncated]" + kLive)) << r->Restore;
  EXPECT_LE(r->Restore.size(), 35 + drivers::kVerdictCauseBytes + kLive.size());
  EXPECT_NE(r->RouterOutput.find("could not apply line 69"), std::string::npos);
  ios_.Router->Stop();

  start(IosXeNetconfOptions{.CLIResult = answer});
  d = connect();
  ASSERT_TRUE(d->ApplyConfig(bg_, artifact(kNativeDoc), kApply)->Success);
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_FALSE(rb->Success);
  EXPECT_TRUE(rb->Restore.starts_with("rollback failed: device reported")) << rb->Restore;
  EXPECT_LE(rb->Restore.size(), 17 + drivers::kVerdictCauseBytes);
  EXPECT_NE(rb->RouterOutput.find("could not apply line 69"), std::string::npos);
  ios_.Router->Stop();
}

// A rollback asked for with less time left than a whole restore gets that time afresh, as over
// the command line: the end of the caller's context would close the session under a slow
// replace. The replace waits as long as it may take, not only a request's usual wait.
TEST_F(IosXENetconf, ARollbackWithLittleTimeLeftGetsTheWholeBudget) {
  start();
  auto d = connect();
  ASSERT_TRUE(d->ApplyConfig(bg_, artifact(kNativeDoc), kApply)->Success);
  d->ncSession()->SetRPCTimeout(100ms);
  responder_->Script(
      "cli",
      NetconfReply{.Body = "<result xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-rpc\">Rollback "
                           "Done</result>",
                   .fault = fakerouter::Fault::Late},
      1);
  auto [ctx, cancel] = base::Context::WithTimeout(bg_, 2s);
  // The router answers only after the caller's time is up.
  std::thread router([&, c = ctx] {
    ios_.Router->recorder().WaitForEvent("reply held", 10s);
    c.Wait();
    ios_.Router->recorder().ReleaseLate();
  });
  auto rb = d->Rollback(ctx);
  router.join();
  cancel();
  ASSERT_TRUE(rb.has_value());
  EXPECT_TRUE(rb->Success) << testing::PrintToString(rb->Errors);
  ASSERT_EQ(rb->Logs.size(), 2u) << testing::PrintToString(rb->Logs);
  EXPECT_TRUE(rb->Logs[0].ends_with(
      "left is less than a whole restore; restoring under a fresh 17s context"))
      << rb->Logs[0];
  EXPECT_EQ(rb->Logs[1], "rolled back to startup-config checkpoint");
  EXPECT_EQ(responder_->Execs(), V{"configure replace nvram:startup-config force"});
  EXPECT_EQ(d->ncSession()->RPCTimeout(), 100ms);
  EXPECT_EQ(ios_.Router->Connections(), 1);  // the session held; nothing was dialled
}

// A session that an earlier operation's end closed takes no request: the rollback dials anew.
TEST_F(IosXENetconf, ARollbackAfterTheSessionWasClosedDialsANewOne) {
  start();
  auto d = connect();
  ASSERT_TRUE(d->ApplyConfig(bg_, artifact(kNativeDoc), kApply)->Success);
  {
    auto [ended, cancel] = base::Context::WithCancel(bg_);
    cancel();
    (void)d->Commit(ended);  // the job's time-out: the watcher closes the session
  }
  ASSERT_TRUE(d->ncSession()->GetCloser()->Closed());
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_TRUE(rb->Success) << testing::PrintToString(rb->Errors);
  EXPECT_EQ(rb->Logs, (V{"NETCONF session unusable; dialling a new one for the rollback",
                         "rolled back to startup-config checkpoint"}));
  EXPECT_EQ(responder_->Execs(), V{"configure replace nvram:startup-config force"});
  EXPECT_EQ(ios_.Router->Connections(), 2);

  // At shut-down (the context already ended) nothing is dialled and the rollback fails.
  {
    auto [ended, cancel] = base::Context::WithCancel(bg_);
    cancel();
    (void)d->Commit(ended);
    auto late = d->Rollback(ended);
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(late->Success);
    EXPECT_TRUE(late->Restore.starts_with("rollback failed: ")) << late->Restore;
  }
  EXPECT_EQ(ios_.Router->Connections(), 2);
  EXPECT_EQ(responder_->Execs().size(), 1u);
}

TEST_F(IosXENetconf, FailedLegacyReadsAreWarnedAndTheApplyGoesOn) {
  start();
  const std::string err = IosXeResponder::ErrorBody("denied");
  responder_->Script("get-config community-list", NetconfReply{.Body = err});
  responder_->Script("get-config route-map", NetconfReply{.Body = err});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(kNativeDoc), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success);
  ASSERT_EQ(r->Warnings.size(), 2u);
  EXPECT_EQ(r->Warnings[0].rfind("legacy clean-up: could not read community lists; stale managed "
                                 "objects were not removed: rpc-error in response",
                                 0),
            0u)
      << r->Warnings[0];
  EXPECT_EQ(r->Warnings[1].rfind("legacy clean-up: could not read route maps;", 0), 0u);
}

TEST_F(IosXENetconf, RollbackWithoutCandidateSendsNothing) {
  start(IosXeNetconfOptions{.Candidate = false});
  auto d = connect();
  responder_->ClearOps();
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_TRUE(rb->Errors.empty());
  EXPECT_EQ(rb->Restore.size(), std::string("cannot roll back: ").size() + 595);
  EXPECT_TRUE(ops().empty());
}

TEST_F(IosXENetconf, DialFailingTwiceWaitsOnTheClockAndNamesBothCauses) {
  start();
  base::FakeClock clock;
  target_.Transport = "netconf";
  auth_.SSHKnownHosts = dir_.write("empty_known_hosts", "");  // both dials refuse the key
  Timeouts t = quick();
  t.NetconfRetry = 500ms;
  Driver d(Options{.T = t, .Gate = gate_.get(), .Clock = &clock});
  const auto before = clock.Monotonic();
  base::Status st;
  std::thread th([&] { st = d.Connect(bg_, target_, auth_); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(499ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ms);
  th.join();
  EXPECT_GE(clock.Monotonic() - before, 500ms);
  ASSERT_FALSE(st.has_value());
  const std::string cause = fmt::format("netconf connect to 127.0.0.1:{}: ", ios_.Router->Port());
  const std::string& m = st.error().message();
  EXPECT_EQ(m.rfind("netconf connect: " + cause, 0), 0u) << m;
  EXPECT_NE(m.find("(retry: " + cause), std::string::npos) << m;
  EXPECT_FALSE(d.hasNCSession());
}

TEST_F(IosXENetconf, PortsZeroAnd22DialNetconfOn830) {
  start();
  for (uint16_t port : {0, 22}) {
    target_.Port = port;
    target_.Transport = "netconf";
    Driver d(Options{.T = quick(), .Gate = gate_.get()});
    auto [ctx, cancel] = base::Context::WithTimeout(bg_, 2s);
    auto st = d.Connect(ctx, target_, auth_);
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind("netconf connect: netconf connect to 127.0.0.1:830: ", 0),
              0u)
        << st.error().message();
  }
}

TEST_F(IosXENetconf, CancellationDuringAnEditClosesTheSession) {
  start();
  responder_->Script("edit-config", NetconfReply{.fault = fakerouter::Fault::Late});
  auto d = connect();
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  std::thread canceller([&, c = cancel] {
    ios_.Router->recorder().WaitForEvent("reply held", 5s);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = d->ApplyConfig(ctx, artifact(kNativeDoc), kApply);
  canceller.join();
  ios_.Router->recorder().ReleaseLate();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0].rfind("NETCONF edit-config (native YANG) failed: ", 0), 0u)
      << r->Errors[0];
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(IosXENetconf, CollectStateOverNativeYANG) {
  start();
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->DomainErrors.has_value()) << drivers::Json(*st->DomainErrors).dump();
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 2u);
  EXPECT_EQ((*st->BGPNeighbors)[0].PeerIP, "10.0.0.2");
  EXPECT_EQ((*st->BGPNeighbors)[0].ASN, "65001");
  EXPECT_EQ((*st->BGPNeighbors)[0].ReceivedPrefixes, 42);
  EXPECT_EQ((*st->BGPNeighbors)[0].UptimeSeconds, 93600);
  EXPECT_EQ((*st->BGPNeighbors)[1].State, "Active");
  ASSERT_TRUE(st->Interfaces);
  ASSERT_EQ(st->Interfaces->size(), 2u);
  EXPECT_EQ((*st->Interfaces)[0].IPv4, V{"10.0.0.1/24"});
  EXPECT_EQ((*st->Interfaces)[1].LAGMembers, V{"GigabitEthernet2"});
  EXPECT_EQ(st->RouterFacts->at("version"), "17.9");
  EXPECT_EQ(st->RouterFacts->at("route_map_revision"), "2023-07-01");
  EXPECT_EQ(st->RouterFacts->at("bgp_oper_revision"), "2023-03-01");
  EXPECT_EQ(st->RouterFacts->at("transport"), "netconf-native");
  EXPECT_EQ(st->RouterFacts->at("rollback_supported"), "true");
  EXPECT_EQ(st->PolicyNames, (V{"RM-IN", "RM-OUT"}));
  EXPECT_EQ(st->ObservedConfig.at("vrfs"), drivers::Json(V{"blue"}));
  EXPECT_FALSE(d->hasSSHClient());  // nothing over the command line in this mode
}

TEST_F(IosXENetconf, CollectStateNotesMissingContainers) {
  IosXeNetconfOptions nc;
  nc.Data["bgp-state-data"] = "";
  nc.Data["interfaces"] = "";
  start(nc);
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->DomainErrors.has_value());
  EXPECT_EQ(st->DomainErrors->at("bgp_neighbors"),
            "bgp-oper reply carried no <bgp-state-data> container");
  EXPECT_EQ(st->DomainErrors->at("interfaces"),
            "interfaces-oper reply carried no <interfaces> container");
}

// A configuration read answered with an rpc-error the session lets through (severity warning)
// is no configuration: the policy and prefix-list domains are not sent as empty lists.
TEST_F(IosXENetconf, RunningConfigAnsweredWithAWarningIsAFailedRead) {
  start();
  responder_->Script("get-config running",
                     NetconfReply{.Body = IosXeResponder::ErrorBody("datastore busy", "warning")});
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  const std::string want = "running-config read answered with an rpc-error: datastore busy";
  EXPECT_EQ(st->DomainErrors,
            (std::map<std::string, std::string>{{"policy_names", want}, {"prefix_lists", want}}));
  EXPECT_FALSE(st->PolicyNames.has_value());
  EXPECT_FALSE(st->PrefixLists.has_value());
  EXPECT_FALSE(st->ObservedConfig.contains("policies"));
}

TEST_F(IosXENetconf, NetconfModeReadsBGPOverTheCommandLine) {
  fakerouter::IosCliOptions cli;
  cli.Show["show ip bgp summary"] =
      "Neighbor V AS MsgRcvd MsgSent TblVer InQ OutQ Up/Down State/PfxRcd\n"
      "10.0.0.7 4 65007 1 1 1 0 0 00:01:00 5\n";
  start(IosXeNetconfOptions{.Candidate = false}, cli);
  auto d = connect("netconf");
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 1u);
  EXPECT_EQ((*st->BGPNeighbors)[0].PeerIP, "10.0.0.7");
  EXPECT_EQ(st->RouterFacts->at("rollback_supported"), "false");
  EXPECT_EQ(st->RouterFacts->at("transport"), "netconf");
  EXPECT_TRUE(d->hasSSHClient());
  EXPECT_TRUE(d->Disconnect(bg_).has_value());
  EXPECT_FALSE(d->hasSSHClient());
  EXPECT_FALSE(d->hasNCSession());
}

TEST_F(IosXENetconf, HealthCheckAndRunningConfig) {
  start();
  auto d = connect();
  auto h = d->HealthCheck(bg_);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts, (std::map<std::string, std::string>{{"hostname", "xe-lab-1"},
                                                                {"platform", "ios_xe"},
                                                                {"transport", "netconf-native"},
                                                                {"version", "17.9"}}));
  auto cfg = d->GetRunningConfig(bg_, {});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_NE(cfg->find("<hostname>xe-lab-1</hostname>"), std::string::npos);
  responder_->Script("get-config health", NetconfReply{.Body = IosXeResponder::ErrorBody("x")});
  h = d->HealthCheck(bg_);
  EXPECT_FALSE(h->Healthy);
  EXPECT_TRUE(h->RouterFacts.empty());
  EXPECT_EQ(h->Errors.at(0).rfind("NETCONF get-config failed: ", 0), 0u);
}

}  // namespace
}  // namespace nimbrook::iosxe
