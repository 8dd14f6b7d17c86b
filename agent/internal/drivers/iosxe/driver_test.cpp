#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::iosxe {
namespace {

using namespace std::chrono_literals;
using fakerouter::ExecReply;
using fakerouter::FakeRouterOptions;
using fakerouter::IosCliOptions;
using V = std::vector<std::string>;

const V kSetup = {"terminal length 0", "terminal width 512", "terminal no edit"};

V session(std::initializer_list<std::string> lines) {
  V out = kSetup;
  out.insert(out.end(), lines.begin(), lines.end());
  out.emplace_back("exit");
  return out;
}

// Short deadlines so failures show quickly; the rules between them are the driver's.
Timeouts quick() {
  Timeouts t;
  t.Dial = 10s;
  t.InitialPrompt = 2s;
  t.Command = 500ms;
  t.WriteMemory = 2s;
  t.ConfigureReplace = 3s;
  t.ExitWait = 500ms;
  return t;
}

class IosXE : public ::testing::Test {
 protected:
  void start(IosCliOptions cli = {}, FakeRouterOptions base = {}, V running = {}) {
    base.Password = "s3cret-pw";
    auto r = fakerouter::StartIosRouter(std::move(cli), std::move(base), std::move(running));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ios_ = std::move(*r);
    target_ = drivers::Target{.RouterID = "r1",
                              .Host = "127.0.0.1",
                              .Port = ios_.Router->Port(),
                              .Platform = "ios_xe",
                              .Transport = "ssh"};
    auth_ = drivers::AuthProfile{
        .Username = "admin",
        .Password = "s3cret-pw",
        .SSHKnownHosts = dir_.write("known_hosts", ios_.Router->KnownHostsLine())};
  }
  std::unique_ptr<Driver> connect(Timeouts t = quick()) { return connectWith(t, &skipped_); }
  std::unique_ptr<Driver> connectWith(Timeouts t, SkippedReads* skipped) {
    auto d = std::make_unique<Driver>(Options{.T = t, .Gate = gate_.get(), .Skipped = skipped});
    auto st = d->Connect(base::Context::Background(), target_, auth_);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return d;
  }
  size_t execCount(const std::string& cmd) const {
    auto e = ios_.State->Execs();
    return static_cast<size_t>(std::count(e.begin(), e.end(), cmd));
  }

  testutil::TempDir dir_;
  // Paces nothing: every session dials anew, and the spacing has a test of its own.
  std::unique_ptr<drivers::DialGate> gate_ = std::make_unique<drivers::DialGate>(
      base::SystemClock(), [](const base::Context&, base::Duration) { return base::Status{}; });
  // Tests that read no log still keep their skipped reads off the process-wide memory.
  SkippedReads skipped_{base::Logger([](std::string_view) {})};
  fakerouter::IosRouter ios_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  base::Context bg_ = base::Context::Background();
};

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

// ---- deploy ----

TEST_F(IosXE, DeployRestorePointThenLinesThenSaveOnlyInCommit) {
  start({}, {}, {"hostname-line-kept"});
  auto d = connect();
  auto r = d->ApplyConfig(
      bg_, artifact("! managed\nrouter bgp 65000\n neighbor 10.0.0.2 remote-as 65001\n\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_EQ(r->Logs, (V{"applying 2 lines via ssh", "saved running-config checkpoint",
                        "configuration applied via ssh"}));
  EXPECT_EQ(ios_.State->Sessions(),
            (std::vector<V>{session({"write memory"}),
                            session({"configure terminal", "file prompt quiet", "router bgp 65000",
                                     "neighbor 10.0.0.2 remote-as 65001", "end"})}));
  // Applied, not saved.
  EXPECT_EQ(ios_.State->Running(),
            (V{"hostname-line-kept", "router bgp 65000", " neighbor 10.0.0.2 remote-as 65001"}));
  EXPECT_EQ(ios_.State->Startup(), V{"hostname-line-kept"});

  auto c = d->Commit(bg_);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(c->Logs, V{"configuration saved (write memory)"});
  EXPECT_EQ(ios_.State->Sessions().back(), session({"write memory"}));
  EXPECT_EQ(ios_.State->Startup(), ios_.State->Running());
}

TEST_F(IosXE, InvalidLineFailsAndRestoresWithoutSaving) {
  IosCliOptions cli;
  cli.Invalid = {"bogus command"};
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("interface Loopback9\nbogus command\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Errors, V{"IOS-XE config errors: % Invalid input detected at '^' marker."});
  EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
  auto s = ios_.State->Sessions();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], session({"configure replace nvram:startup-config force"}));
  EXPECT_EQ(ios_.State->Running(), V{"original"});
  EXPECT_EQ(ios_.State->Startup(), V{"original"});
}

// A form of refusal fails the line, and the running configuration goes back; any other answer
// (IOS prints "%" lines for lines it took too) is a warning, and the apply goes on.
TEST_F(IosXE, EveryRefusalFailsItsLineAndNoticesAreWarnings) {
  const std::string target = "neighbor 10.0.0.2 route-map RM-IN in";
  const std::string text =
      "router bgp 65000\n neighbor 10.0.0.2 remote-as 65001\n " + target + "\n";
  // Judged: printed as the router's notices are, and a refusal all the same.
  enum class How { Refused, Unauthorized, Invalid, Noted, Judged };
  struct Case {
    const char* name;
    How how;
    std::string answer;  // what the router prints after the line
    std::string want;    // the refusal or notice as reported
  };
  const Case cases[] = {
      {"AAA command set", How::Unauthorized, "", "Command authorization failed."},
      {"invalid input under its caret", How::Invalid, "",
       "% Invalid input detected at '^' marker."},
      {"incomplete", How::Refused, "% Incomplete command.", "% Incomplete command."},
      {"ambiguous", How::Refused, "% Ambiguous command:  \"neighbor 10.0.0.2 r\"",
       "% Ambiguous command:  \"neighbor 10.0.0.2 r\""},
      {"%Error", How::Refused, "%Error: route-map RM-IN is locked by another session",
       "%Error: route-map RM-IN is locked by another session"},
      {"other percent words", How::Refused, "% Specify remote-as or peer-group commands first",
       "% Specify remote-as or peer-group commands first"},
      {"rejected", How::Refused, "Command rejected: Bad neighbor",
       "Command rejected: Bad neighbor"},
      {"caret and reason without a percent sign", How::Refused, "        ^\nNot allowed here",
       "Not allowed here"},
      {"ERROR:", How::Refused,
       "ERROR: Can not have both a user password and a user secret. Please choose one or the "
       "other.",
       "ERROR: Can not have both a user password <redacted>"},
      {"overlap", How::Refused, "% 10.0.12.0 overlaps with GigabitEthernet1",
       "% 10.0.12.0 overlaps with GigabitEthernet1"},
      {"bad mask", How::Refused, "% Bad mask /24 for address 10.0.0.1",
       "% Bad mask /24 for address 10.0.0.1"},
      {"a lone caret", How::Refused, "        ^", "^"},
      {"secret in the refusal", How::Refused, "%Error: key-chain KC password hunter2 refused",
       "%Error: key-chain KC password <redacted>"},
      {"warning", How::Noted, "% Warning: route-map RM-IN does not exist yet",
       "% Warning: route-map RM-IN does not exist yet"},
      {"warning without a blank", How::Noted, "%Warning: inbound soft reconfiguration off",
       "%Warning: inbound soft reconfiguration off"},
      {"note", How::Noted, "% NOTE: takes effect at the next session reset",
       "% NOTE: takes effect at the next session reset"},
      {"a log message", How::Noted, "%BGP-5-ADJCHANGE: neighbor 10.0.0.2 Up",
       "%BGP-5-ADJCHANGE: neighbor 10.0.0.2 Up"},
      {"a time-stamped log message", How::Noted,
       "*Dec 16 07:53:28.123: %SYS-5-CONFIG_I: Configured from console by admin on vty0",
       "*Dec 16 07:53:28.123: %SYS-5-CONFIG_I: Configured from console by admin on vty0"},
      {"a VRF that removed the interface's address", How::Noted,
       "% Interface GigabitEthernet2 IPv4 disabled and address(es) removed due to enabling VRF "
       "CUST-A",
       "% Interface GigabitEthernet2 IPv4 disabled and address(es) removed due to enabling VRF "
       "CUST-A"},
      {"a setting that waits for a process restart", How::Noted,
       "% OSPF: Reload or use \"clear ip ospf process\" command, for this to take effect",
       "% OSPF: Reload or use \"clear ip ospf process\" command, for this to take effect"},
      {"a VLAN created", How::Noted, "% Access VLAN does not exist. Creating vlan 30",
       "% Access VLAN does not exist. Creating vlan 30"},
      {"portfast on a port that may trunk", How::Noted,
       "%Portfast has been configured on GigabitEthernet1/0/6 but will only have effect when the "
       "interface is in a non-trunking mode.",
       "%Portfast has been configured on GigabitEthernet1/0/6 but will only have effect when the "
       "interface is in a non-trunking mode."},
      {"plain text", How::Noted,
       "Command accepted but obsolete, unreleased or unsupported; see documentation.",
       "Command accepted but obsolete, unreleased or unsupported; see documentation."},
      // An entry IOS keeps its own of: a notice only where the router held this very entry
      // before the apply (a table of its own below), which it did not here.
      {"a sequence number the router holds another entry under", How::Judged,
       "% Duplicate sequence number",
       "% Duplicate sequence number: the router kept an entry of its own under \"router bgp "
       "65000\" in place of the artifact's \"neighbor 10.0.0.2 route-map RM-IN in\" (none of "
       "that number in the running configuration read before the apply); the old entry must be "
       "removed first"},
      {"a VRF that does not exist", How::Judged, "% VRF CUST-B not configured.",
       "% VRF CUST-B not configured."},
      {"a static NAT entry typed again", How::Noted,
       "% similar static entry (10.0.0.5 -> 192.168.5.5) already exists",
       "% similar static entry (10.0.0.5 -> 192.168.5.5) already exists"},
  };
  const V before = {"original"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    if (c.how == How::Unauthorized) cli.Unauthorized = {target};
    if (c.how == How::Invalid) cli.Invalid = {target};
    if (c.how == How::Refused) cli.Refuse = {{target, c.answer}};
    if (c.how == How::Noted || c.how == How::Judged) cli.Notice = {{target, c.answer}};
    start(cli, {}, before);
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    const std::string quoted = "\"" + target + "\"";
    if (c.how == How::Noted) {
      EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
      EXPECT_TRUE(r->NeedsConfirm);
      EXPECT_EQ(r->Warnings, V{"router noted on " + quoted + ": " + c.want});
      EXPECT_EQ(ios_.State->Running(), (V{"original", "router bgp 65000",
                                          " neighbor 10.0.0.2 remote-as 65001", " " + target}));
      continue;
    }
    EXPECT_FALSE(r->Success);
    EXPECT_FALSE(r->NeedsConfirm);
    EXPECT_EQ(r->Errors, V{"IOS-XE config errors: " + c.want});
    EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
    EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), "router refused " + quoted + ": " + c.want),
              r->Logs.end())
        << testing::PrintToString(r->Logs);
    EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
    EXPECT_EQ(ios_.State->Sessions().back(),
              session({"configure replace nvram:startup-config force"}));
    EXPECT_EQ(ios_.State->Running(), before);
    EXPECT_EQ(ios_.State->Startup(), before);
  }
}

// A "configure terminal" the router does not take leaves the session at the privileged EXEC
// prompt, where the artifact's lines would be commands: none is typed, whatever words the
// refusal used, and there is nothing to restore.
TEST_F(IosXE, NoLineIsTypedUnlessConfigurationModeWasEntered) {
  struct Case {
    const char* name;
    IosCliOptions cli;
    std::string wantError;
  };
  IosCliOptions aaa;
  aaa.Unauthorized = {"configure terminal"};
  IosCliOptions locked;
  locked.Refuse = {{"configure terminal",
                    "Configuration mode is locked by process '371' user 'netops' from terminal "
                    "'2'. Please try later."}};
  const Case cases[] = {
      {"AAA", aaa, "configure terminal refused: Command authorization failed.; nothing applied"},
      {"locked without a percent sign", locked,
       "configure terminal refused: Configuration mode is locked by process '371' user 'netops' "
       "from terminal '2'. Please try later.; nothing applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.cli, {}, {"original"});
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact("clear ip bgp *\nrouter bgp 65000\n"), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Errors, V{c.wantError});
    auto s = ios_.State->Sessions();
    ASSERT_FALSE(s.empty());
    V typed = kSetup;
    typed.emplace_back("configure terminal");
    EXPECT_EQ(s.back(), typed) << "lines typed at the EXEC prompt";
    EXPECT_EQ(ios_.State->Running(), V{"original"});
  }
}

// An artifact line that leaves configuration mode (a top-level "exit" or "end") stops the
// session: what would follow it runs at the EXEC prompt as a command. The apply fails and the
// restore follows.
TEST_F(IosXE, NoLineIsTypedAfterOneThatLeftConfigurationMode) {
  for (const char* leaving : {"exit", "end"}) {
    SCOPED_TRACE(leaving);
    start({}, {}, {"original"});
    auto d = connect();
    const std::string text = std::string("interface Loopback9\nexit\n") + leaving +
                             "\nclear ip bgp *\nrouter bgp 65000\n";
    auto r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    ASSERT_FALSE(r->Errors.empty());
    EXPECT_EQ(r->Errors[0], fmt::format("configure failed: line \"{}\" left configuration mode; no "
                                        "later line was typed",
                                        leaving));
    for (const auto& session : ios_.State->Sessions()) {
      EXPECT_EQ(std::count(session.begin(), session.end(), "clear ip bgp *"), 0)
          << "a line typed at the EXEC prompt";
    }
    EXPECT_EQ(ios_.State->Running(), V{"original"});
  }
}

// A running configuration as IOS XE 17 prints it, pasted as the artifact: sub-modes whose
// prompts hold no "config" ("dhcp-config", "ca-trustpoint", "cfg-call-home-profile", ...), a
// hostname line that renames the router mid-session, and the closing "end". Every line is
// typed, the session's own "end" is not typed after it, and nothing is restored.
TEST_F(IosXE, APastedRunningConfigurationDeploys) {
  const V body = {
      "version 17.9",
      "hostname NB58",
      "ip dhcp pool NB58",
      " network 10.58.0.0 255.255.255.0",
      " default-router 10.58.0.1",
      "crypto pki trustpoint TP-self-signed-58",
      " enrollment selfsigned",
      " revocation-check none",
      "crypto isakmp profile ISA-58",
      " match identity address 10.58.1.1 255.255.255.255",
      "crypto ipsec transform-set TS-58 esp-aes esp-sha-hmac",
      " mode tunnel",
      "crypto ipsec profile IPSEC-58",
      " set transform-set TS-58",
      "call-home",
      " contact-email-addr noc@example.net",
      " profile \"CiscoTAC-1\"",
      "  active",
      "  destination transport-method http",
      "router bgp 65000",
      " neighbor 10.0.0.2 remote-as 65001",
      " address-family ipv4",
      "  neighbor 10.0.0.2 activate",
      " exit-address-family",
      "line vty 0 4",
      " transport input ssh",
  };
  std::string text = "!\n";
  for (const auto& l : body) text += l + "\n!\n";
  text += "end\n";
  start({}, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(text), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_EQ(r->Logs, (V{"applying 27 lines via ssh", "saved running-config checkpoint",
                        "line \"end\" closed configuration mode; no closing \"end\" typed",
                        "configuration applied via ssh"}));
  EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
  V typed = {"configure terminal", "file prompt quiet"};
  for (const auto& l : body) typed.emplace_back(base::TrimSpace(l));
  typed.emplace_back("end");
  V want = kSetup;
  want.insert(want.end(), typed.begin(), typed.end());
  want.emplace_back("exit");
  ASSERT_EQ(ios_.State->Sessions().size(), 2u);
  EXPECT_EQ(ios_.State->Sessions()[1], want);
  const V running = ios_.State->Running();
  for (const auto& l : body) {
    if (l == " exit-address-family") continue;  // a change of mode, not a line the fake keeps
    EXPECT_NE(std::find(running.begin(), running.end(), l), running.end()) << l;
  }
  // The router answers to its new name from the next session on.
  auto c = d->Commit(bg_);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Success) << testing::PrintToString(c->Errors);
  EXPECT_EQ(ios_.State->Startup(), running);
}

// An artifact whose last line leaves configuration mode at the EXEC prompt has closed the
// session itself: no "end" is typed at the EXEC prompt. One whose last line leaves only a
// sub-mode still gets the closing "end".
TEST_F(IosXE, AnArtifactMayCloseConfigurationModeItself) {
  struct Case {
    const char* name;
    std::string text;
    size_t cfgNameMax = 0;
    V typed;  // after "configure terminal" and "file prompt quiet"
    bool closedByArtifact;
  };
  const Case cases[] = {
      {"end",
       "interface Loopback9\n ip address 10.9.9.9 255.255.255.255\nend\n",
       0,
       {"interface Loopback9", "ip address 10.9.9.9 255.255.255.255", "end"},
       true},
      {"end, then comments and blank lines, as a pasted configuration ends",
       "interface Loopback9\n ip address 10.9.9.9 255.255.255.255\nend\n!\n \n! the end\n\n",
       0,
       {"interface Loopback9", "ip address 10.9.9.9 255.255.255.255", "end"},
       true},
      {"exit at the top level",
       "interface Loopback9\n exit\nexit\n",
       0,
       {"interface Loopback9", "exit", "exit"},
       true},
      {"exit from a sub-mode",
       "interface Loopback9\n exit\n",
       0,
       {"interface Loopback9", "exit", "end"},
       false},
      {"a long new name shortened in configuration prompts",
       "hostname core-router-amsterdam-07\nip dhcp pool P1\n network 10.1.0.0 /24\nend\n",
       16,
       {"hostname core-router-amsterdam-07", "ip dhcp pool P1", "network 10.1.0.0 /24", "end"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    cli.ConfigNameMax = c.cfgNameMax;
    start(cli, {}, {"original"});
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(c.text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
    V want = kSetup;
    want.emplace_back("configure terminal");
    want.emplace_back("file prompt quiet");
    want.insert(want.end(), c.typed.begin(), c.typed.end());
    want.emplace_back("exit");
    EXPECT_EQ(ios_.State->Sessions().back(), want);
    const bool logged =
        std::find(r->Logs.begin(), r->Logs.end(),
                  fmt::format("line \"{}\" closed configuration mode; no closing \"end\" typed",
                              c.typed.back())) != r->Logs.end();
    EXPECT_EQ(logged, c.closedByArtifact) << testing::PrintToString(r->Logs);
  }
}

// A notice on one line and a refusal on another: the apply fails, and the notice still reaches
// the warnings. The login banner and the configuration-mode greeting are no answer to a line.
TEST_F(IosXE, NoticeAndRefusalTogether) {
  IosCliOptions cli;
  cli.Banner = "% Invalid banner text, not an answer";
  cli.Notice = {{"interface Loopback9", "% Warning: interface created"}};
  cli.Refuse = {{"ip address 10.9.9.9", "% Incomplete command."}};
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("interface Loopback9\n ip address 10.9.9.9\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Errors, V{"IOS-XE config errors: % Incomplete command."});
  EXPECT_EQ(r->Warnings,
            V{"router noted on \"interface Loopback9\": % Warning: interface created"});
  EXPECT_EQ(ios_.State->Running(), V{"original"});

  // Without refusals the banner alone fails nothing.
  cli.Refuse.clear();
  start(cli, {}, {"original"});
  d = connect();
  r = d->ApplyConfig(bg_, artifact("interface Loopback9\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
}

TEST_F(IosXE, BrokenSessionMidApplyIsRestoredToo) {
  IosCliOptions cli;
  cli.Delays = {{"hangs here", 2000ms}};
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("first line\nhangs here\nnever sent\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  ASSERT_FALSE(r->Errors.empty());
  EXPECT_EQ(r->Errors[0],
            "configure failed: cmd \"hangs here\": timeout waiting for prompt (last bytes: \"\")");
  EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
  auto s = ios_.State->Sessions();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], session({"configure replace nvram:startup-config force"}));
  EXPECT_EQ(ios_.State->Running(), V{"original"});
}

// Every point where an apply can fail: afterwards the running configuration is the one from
// before the apply, or the result says what may be left and where the restore point is.
TEST_F(IosXE, FailedApplyRestoresOrSaysWhatIsLeft) {
  const V before = {"hostname-line-kept"};
  const std::string l1 = "ip prefix-list PL-A seq 5 permit 10.0.0.0/8";
  const std::string l2 = "route-map RM-A permit 10";
  const std::string l3 = "router bgp 65000";
  const std::string text = l1 + "\n" + l2 + "\n" + l3 + "\n";
  const std::string left =
      "the running configuration may hold part of the artifact; the restore point is the "
      "startup-config saved before this apply (restore with \"configure replace "
      "nvram:startup-config force\")";
  constexpr char kInvalid[] = "IOS-XE config errors: % Invalid input detected at '^' marker.";
  enum class End { None, Cancel, CancelAndUnreachable };
  struct Case {
    const char* name;
    std::function<void(IosCliOptions&)> script;
    End end = End::None;
    bool rollbackOnFailure = true;
    std::string wantFirstError;  // a prefix
    V wantTail;                  // the errors after the first
    V wantRunning;               // empty: as before the apply
  };
  const Case cases[] = {
      {"first line fails", [&](IosCliOptions& c) { c.Invalid = {l1}; }, End::None, true, kInvalid},
      {"last line fails", [&](IosCliOptions& c) { c.Invalid = {l3}; }, End::None, true, kInvalid},
      {"a line never answers",
       [&](IosCliOptions& c) {
         c.Delays = {{l2, 3000ms}};
       },
       End::None, true,
       "configure failed: cmd \"route-map RM-A permit 10\": timeout waiting for prompt"},
      {"leaving configuration mode never answers",
       [&](IosCliOptions& c) {
         c.Delays = {{"end", 3000ms}};
       },
       End::None, true, "configure failed: cmd \"end\": timeout waiting for prompt"},
      {"the operation ends mid-apply",
       [&](IosCliOptions& c) {
         c.Delays = {{l2, 5000ms}};
       },
       End::Cancel, true, "configure failed: "},
      // The late restore waits out a replace slower than the whole set-up before it.
      {"the operation ends mid-apply and the replace is slow",
       [&](IosCliOptions& c) {
         c.Delays = {{l2, 5000ms}, {"configure replace nvram:startup-config force", 2500ms}};
       },
       End::Cancel, true, "configure failed: "},
      {"restore point fails",
       [&](IosCliOptions& c) {
         c.Invalid = {l1};
         c.WriteMemoryOutput = "%Error opening nvram:startup-config (Permission denied)";
       },
       End::None, true,
       "restore point failed: %Error opening nvram:startup-config (Permission denied)"},
      // From here on the restore does not happen, and the result says so.
      {"the restore is refused",
       [&](IosCliOptions& c) {
         c.Invalid = {l3};
         c.ReplaceOutput = "%Rollback aborted: could not apply line 3";
       },
       End::None,
       true,
       kInvalid,
       {"restore after failed apply failed: %Rollback aborted: could not apply line 3", left},
       {"hostname-line-kept", l1, l2}},
      {"the operation ends mid-apply and the router is then unreachable",
       [&](IosCliOptions& c) {
         c.Delays = {{l2, 5000ms}};
       },
       End::CancelAndUnreachable,
       true,
       "configure failed: ",
       {"restore after failed apply failed: ssh reconnect: ssh connect to 127.0.0.1:", left},
       {"hostname-line-kept", l1}},
      {"no rollback asked for",
       [&](IosCliOptions& c) { c.Invalid = {l3}; },
       End::None,
       false,
       kInvalid,
       {left},
       {"hostname-line-kept", l1, l2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    c.script(cli);
    start(cli, {}, before);
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    if (c.end != End::None) {
      // The operation ends (job time-out, shut-down) once the second line reached the router.
      // The callback outlives this case inside the router's state: it holds only copies.
      const std::string knownHosts = dir_.file("known_hosts");
      const bool unreachable = c.end == End::CancelAndUnreachable;
      ios_.State->OnChange(
          [st = ios_.State.get(), fired, l2, knownHosts, unreachable, cancel = cancel] {
            if (*fired) return;
            auto lines = st->AllLines();
            if (std::find(lines.begin(), lines.end(), l2) == lines.end()) return;
            *fired = true;
            if (unreachable) std::ofstream(knownHosts, std::ios::trunc);  // key now unknown
            cancel();
          });
    }
    auto d = connect();
    drivers::ApplyOptions opts = kApply;
    opts.RollbackOnFailure = c.rollbackOnFailure;
    auto r = d->ApplyConfig(ctx, artifact(text), opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    ASSERT_EQ(r->Errors.size(), 1u) << testing::PrintToString(r->Errors);
    EXPECT_EQ(r->Errors[0].rfind(c.wantFirstError, 0), 0u) << r->Errors[0];
    // How the restore ended: its start, and what is left and where the restore point is.
    if (!c.wantTail.empty()) {
      EXPECT_TRUE(r->Restore.starts_with(c.wantTail.front())) << r->Restore;
      EXPECT_TRUE(r->Restore.ends_with(c.wantTail.back())) << r->Restore;
      EXPECT_FALSE(r->Restored);
    }
    if (c.end != End::None) {
      EXPECT_TRUE(*fired);
      EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                          "operation ended mid-apply; restoring under a fresh 17s context"),
                r->Logs.end())
          << testing::PrintToString(r->Logs);
    }
    EXPECT_EQ(ios_.State->Running(), c.wantRunning.empty() ? before : c.wantRunning);
    EXPECT_EQ(ios_.State->Startup(), before);  // nothing saved
    if (c.wantTail.empty() && c.wantRunning.empty() && !c.wantFirstError.starts_with("restore")) {
      EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
    }
    cancel();
  }
}

// A late restore runs on a new connection: its budget holds the dial, the prompt and set-up,
// the replace at its own limit, and the exit; never less than the replace alone may take.
TEST(IosXETimeouts, LateRestoreBudgetCoversAWholeReplace) {
  const Timeouts defaults;
  EXPECT_EQ(defaults.ConfigureReplace, 120s);
  EXPECT_EQ(defaults.LateRestoreBudget(), 185s);
  EXPECT_EQ(quick().LateRestoreBudget(), 17s);
  Timeouts slow = defaults;
  slow.ConfigureReplace = 10min;
  EXPECT_GT(slow.LateRestoreBudget(), slow.ConfigureReplace + slow.Dial);
}

// A restore asked for with less time left than a whole replace takes gets that time afresh, after
// a failed apply and as a rollback alike: a replace cut off halfway leaves the router half
// restored.
TEST_F(IosXE, ARestoreWithLittleTimeLeftGetsTheWholeBudget) {
  Timeouts t = quick();
  t.ConfigureReplace = 6s;  // a budget of 20s
  const std::string fresh =
      "left is less than a whole restore; restoring under a fresh 20s context";
  IosCliOptions cli;
  cli.Invalid = {"bad line"};
  cli.Delays = {{"configure replace nvram:startup-config force", 3000ms}};
  for (bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "failed apply");
    start(cli, {}, {"original"});
    auto d = connect(t);
    base::Result<drivers::DriverResult> r = base::Fail(base::Error("not run"));
    if (rollback) {
      auto applied = d->ApplyConfig(bg_, artifact("good line\n"), kApply);
      ASSERT_TRUE(applied.has_value() && applied->Success);
      auto [ctx, cancel] = base::Context::WithTimeout(bg_, 1s);
      r = d->Rollback(ctx);
      cancel();
    } else {
      // Time for the restore point and the apply, not for the replace after them.
      auto [ctx, cancel] = base::Context::WithTimeout(bg_, 2500ms);
      r = d->ApplyConfig(ctx, artifact("good line\nbad line\n"), kApply);
      cancel();
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Success, rollback) << testing::PrintToString(r->Errors);
    ASSERT_GE(r->Logs.size(), 2u);
    EXPECT_TRUE(r->Logs[r->Logs.size() - 2].ends_with(fresh)) << testing::PrintToString(r->Logs);
    EXPECT_EQ(r->Logs.back(), rollback ? "rolled back to startup-config checkpoint"
                                       : "restored startup-config after failed apply");
    EXPECT_EQ(ios_.State->Running(), V{"original"});
  }
}

TEST_F(IosXE, FailedRestorePointAppliesNothing) {
  IosCliOptions cli;
  cli.WriteMemoryOutput = "%Error opening nvram:startup-config (No space left on device)";
  start(cli);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("router bgp 1\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Errors, V{"restore point failed: %Error opening nvram:startup-config (No space "
                         "left on device)"});
  EXPECT_EQ(ios_.State->Sessions(), std::vector<V>{session({"write memory"})});
  // And a Rollback has nothing of its own to go back to.
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(ios_.State->Sessions().size(), 1u);
}

TEST_F(IosXE, RollbackExamined) {
  struct Case {
    const char* name;
    std::string replaceOutput;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"done", "", ""},
      {"aborted", "%Rollback aborted: could not apply line 3",
       "rollback failed: %Rollback aborted: could not apply line 3"},
      {"failure word", "Rollback FAILED on line 7\nRollback Done",
       "rollback failed: Rollback FAILED on line 7"},
      {"no confirmation", "Total number of passes: 0",
       "rollback failed: no \"Rollback Done\" in the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    cli.ReplaceOutput = c.replaceOutput;
    start(cli, {}, {"a"});
    auto d = connect();
    auto applied = d->ApplyConfig(bg_, artifact("b\n"), kApply);
    ASSERT_TRUE(applied.has_value() && applied->Success);
    auto r = d->Rollback(bg_);
    ASSERT_TRUE(r.has_value());
    if (c.wantError.empty()) {
      EXPECT_TRUE(r->Success);
      EXPECT_EQ(r->Logs, V{"rolled back to startup-config checkpoint"});
      EXPECT_EQ(ios_.State->Running(), V{"a"});
    } else {
      EXPECT_FALSE(r->Success);
      EXPECT_EQ(r->Restore, c.wantError);
    }
    EXPECT_EQ(ios_.State->Sessions().back(),
              session({"configure replace nvram:startup-config force"}));
  }
}

// An artifact that renamed the router: the restore's "configure replace" brings the saved
// name back, and the prompt after it carries that name, not the one the session began with.
// Both ways back (the restore after a failed line, the rollback after a deploy) end in the
// router's answer, not a time-out.
TEST_F(IosXE, ARestoreBringsBackTheSavedHostName) {
  const V before = {"hostname edge-router-frankfurt-01", "original"};
  const std::string text = "hostname edge-router-amsterdam-07\nrouter bgp 65000\n";
  for (const bool failedLine : {true, false}) {
    SCOPED_TRACE(failedLine ? "restore after a failed line" : "rollback after a deploy");
    IosCliOptions cli;
    cli.ConfigNameMax = 16;
    if (failedLine) cli.Invalid = {"router bgp 65000"};
    start(cli, {}, before);
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->Success, !failedLine) << testing::PrintToString(r->Errors);
    if (!failedLine) {
      EXPECT_EQ(ios_.State->Hostname(""), "edge-router-amsterdam-07");
      r = d->Rollback(bg_);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->Success) << r->Restore;
    }
    EXPECT_TRUE(r->Restored) << r->Restore;
    EXPECT_EQ(ios_.State->Running(), before);
    EXPECT_EQ(ios_.State->Sessions().back(),
              session({"configure replace nvram:startup-config force"}));
  }
}

// A save the agent gave up on still lands (IOS finishes what it started): the startup-config,
// the restore point, then holds the change, so a rollback to it would restore nothing and call
// it done. It is refused instead.
TEST_F(IosXE, RollbackAfterASaveWhoseAnswerWasLostIsRefused) {
  IosCliOptions cli;
  cli.Delays = {{"write memory", 1500ms}};  // inside quick()'s 2 s
  cli.FinishCutCommands = true;
  start(cli, {}, {"a"});
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  auto landed = std::make_shared<std::promise<void>>();
  auto saved = landed->get_future();
  auto fired = std::make_shared<std::atomic<int>>(0);
  // The operation ends (a job time-out) once the commit's save reached the router; the save
  // lands when the router is done with it. The callback holds only copies.
  ios_.State->OnChange([st = ios_.State.get(), landed, fired, cancel = cancel] {
    auto lines = st->AllLines();
    if (std::count(lines.begin(), lines.end(), "write memory") == 2 && *fired == 0) {
      *fired = 1;
      cancel();
    }
    auto startup = st->Startup();
    if (std::find(startup.begin(), startup.end(), "b") != startup.end() && *fired == 1) {
      *fired = 2;
      landed->set_value();
    }
  });
  auto d = connect();
  auto applied = d->ApplyConfig(bg_, artifact("b\n"), kApply);
  ASSERT_TRUE(applied.has_value() && applied->Success);
  auto c = d->Commit(ctx);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Success);
  ASSERT_EQ(c->Errors.size(), 1u);
  EXPECT_TRUE(c->Errors[0].starts_with("write memory failed: ")) << c->Errors[0];
  ASSERT_EQ(saved.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ios_.State->Startup(), (V{"a", "b"}));
  const size_t sessions = ios_.State->Sessions().size();
  auto r = d->Rollback(bg_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_TRUE(r->Restore.starts_with(
      "cannot roll back: the save of this deploy's change went out and its answer was lost"))
      << r->Restore;
  // Nothing replaced, nothing claimed: the router keeps the change, as the error says.
  EXPECT_EQ(ios_.State->Sessions().size(), sessions);
  EXPECT_EQ(ios_.State->Running(), (V{"a", "b"}));
}

TEST_F(IosXE, ApplyRefusesControlCharactersAndHonoursDryRunAndEmpty) {
  start();
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("router bgp 1\nend\x1a\nwrite erase\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, V{"line 2 holds a control character; nothing applied"});
  auto dry = d->ApplyConfig(bg_, artifact("router bgp 1\n"), drivers::ApplyOptions{.DryRun = true});
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(dry->Status, "skipped");
  EXPECT_EQ(dry->Logs, V{"dry-run: skipping apply"});
  auto empty = d->ApplyConfig(bg_, artifact(""), kApply);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Logs, V{"empty config, nothing to apply"});
  EXPECT_FALSE(empty->NeedsConfirm);
  EXPECT_TRUE(ios_.State->Sessions().empty());
}

// A save that prints any "%" line, or that AAA refuses, has not plainly been written.
TEST_F(IosXE, CommitFailsOnPercentLineOrRefusal) {
  struct Case {
    const char* name;
    std::function<void(IosCliOptions&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"warning",
       [](IosCliOptions& c) {
         c.WriteMemoryOutput = "% Warning: Attempting to overwrite an NVRAM configuration";
       },
       "write memory failed: % Warning: Attempting to overwrite an NVRAM configuration"},
      {"AAA", [](IosCliOptions& c) { c.Unauthorized = {"write memory"}; },
       "write memory failed: Command authorization failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    c.script(cli);
    start(cli, {}, {"original"});
    auto d = connect();
    auto cm = d->Commit(bg_);
    ASSERT_TRUE(cm.has_value());
    EXPECT_FALSE(cm->Success);
    EXPECT_EQ(cm->Errors, V{c.error});
  }
  // The restore point is no better: nothing is applied after a refused save.
  IosCliOptions cli;
  cli.Unauthorized = {"write memory"};
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("router bgp 1\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Errors, V{"restore point failed: Command authorization failed."});
  EXPECT_EQ(ios_.State->Sessions(), std::vector<V>{session({"write memory"})});
}

// A '?' typed at IOS's prompt asks for help and is not entered: each is typed after Ctrl-V,
// and the router holds the line as written. A router that takes Ctrl-V as nothing shows its
// help instead; its echo then is not the line typed, which refuses the line, and the running
// configuration goes back. Both the line and the echo are masked in what the result says.
TEST_F(IosXE, AQuestionMarkIsEnteredAndAnEchoThatDiffersIsARefusal) {
  struct Case {
    const char* name;
    std::string text;
    V parents;              // the lines the checked one stands under
    std::string line;       // as the router must hold it (without the parents' indentation)
    std::string shownLine;  // the line as the result quotes it
    std::string shownEcho;  // what a router without Ctrl-V echoes, as the result quotes it
  };
  const Case cases[] = {
      {"an AS-path expression",
       "ip as-path access-list 10 permit ^65001_?$\n",
       {},
       "ip as-path access-list 10 permit ^65001_?$",
       "ip as-path access-list 10 permit ^65001_?$",
       "ip as-path access-list 10 permit ^65001_$"},
      {"a community expression",
       "ip community-list expanded CL-X permit 65000:10?\n",
       {},
       "ip community-list expanded CL-X permit 65000:10?",
       "ip community-list expanded CL-X permit 65000:10?",
       "ip community-list expanded CL-X permit 65000:10"},
      {"a description",
       "interface Loopback1\n description Is this the uplink?\n",
       {"interface Loopback1"},
       "description Is this the uplink?",
       "description Is this the uplink?",
       "description Is this the uplink"},
      {"a password",
       "router bgp 65000\n neighbor 10.0.0.7 remote-as 65001\n neighbor 10.0.0.7 password "
       "Gr8?Pass\n",
       {"router bgp 65000"},
       "neighbor 10.0.0.7 password Gr8?Pass",
       "neighbor 10.0.0.7 password <redacted>",
       "neighbor 10.0.0.7 password <redacted>"},
  };
  const V before = {"original"};
  for (const auto& c : cases) {
    for (const bool ctrlVIgnored : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (ctrlVIgnored ? ", Ctrl-V ignored" : ""));
      IosCliOptions cli;
      cli.IgnoreCtrlV = ctrlVIgnored;
      start(cli, {}, before);
      auto d = connect();
      auto r = d->ApplyConfig(bg_, artifact(c.text), kApply);
      ASSERT_TRUE(r.has_value());
      const std::string held = std::string(c.parents.size(), ' ') + c.line;
      const V running = ios_.State->Running();
      if (!ctrlVIgnored) {
        EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
        EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
        EXPECT_NE(std::find(running.begin(), running.end(), held), running.end())
            << testing::PrintToString(running);
        continue;
      }
      EXPECT_FALSE(r->Success);
      const std::string refusal = "the router echoed \"" + c.shownEcho + "\" for the line typed";
      EXPECT_EQ(r->Errors, V{"IOS-XE config errors: " + refusal});
      EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                          "router refused \"" + c.shownLine + "\": " + refusal),
                r->Logs.end())
          << testing::PrintToString(r->Logs);
      EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
      EXPECT_EQ(running, before);
      for (const auto& l : r->Logs) EXPECT_EQ(l.find("Gr8"), std::string::npos) << l;
    }
  }
  // A router that echoes nothing has no echo to compare: the '?' still goes in after Ctrl-V.
  IosCliOptions quiet;
  quiet.Echo = false;
  quiet.EchoLineEnd = true;
  start(quiet, {}, before);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("interface Loopback1\n description Is this it?\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors) << testing::PrintToString(r->Logs);
  EXPECT_EQ(ios_.State->Running(),
            (V{"original", "interface Loopback1", " description Is this it?"}));
  const std::string quietLog =
      "the router echoes nothing typed: each line was judged by its answer alone, without an "
      "echo check";
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), quietLog), r->Logs.end())
      << testing::PrintToString(r->Logs);
}

// The echo check is never switched off in silence: an echo of the first set-up line that is
// seen but differs is probed once more (a log message may have landed inside it). Differing
// once, the checks stay on; differing again, the deploy is refused before any configuration
// line, naming both echoes.
TEST_F(IosXE, AnEchoThatDiffersIsProbedOnceThenRefused) {
  const V before = {"original"};
  const std::string text = "interface Loopback1\n description Is this it?\n";
  {
    IosCliOptions once;
    once.MisEchoLines = 1;
    start(once, {}, before);
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
    EXPECT_EQ(ios_.State->Running(),
              (V{"original", "interface Loopback1", " description Is this it?"}));
    for (const auto& l : r->Logs) EXPECT_EQ(l.find("echo"), std::string::npos) << l;
    // Each session typed its first set-up line twice.
    const auto sessions = ios_.State->Sessions();
    ASSERT_EQ(sessions.size(), 2u);  // the restore point, the change
    EXPECT_EQ(V(sessions[0].begin(), sessions[0].begin() + 2),
              (V{"terminal length 0", "terminal length 0"}));
  }
  IosCliOptions always;
  always.MisEchoLines = -1;
  start(always, {}, before);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(text), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  const std::string both = "\"terminaL Length 0\", then \"terminaL Length 0\"";
  EXPECT_EQ(r->Errors, V{"the router echoes typed lines otherwise than typed (" + both +
                         " for \"terminal length 0\"), so no line's echo can be checked; "
                         "nothing applied"});
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                      "the router echoed " + both + " for the line typed \"terminal length 0\""),
            r->Logs.end())
      << testing::PrintToString(r->Logs);
  EXPECT_EQ(ios_.State->Running(), before);
  for (const auto& s : ios_.State->Sessions()) {
    EXPECT_EQ(std::find(s.begin(), s.end(), "configure terminal"), s.end())
        << testing::PrintToString(s);
  }
}

// A line longer than the terminal is wide comes back over several lines: one echo, joined, for
// a line IOS's parser reads and for a line of a text alike, and the next line is typed only
// once the whole echo came.
TEST_F(IosXE, ALongLineEchoedOverSeveralLinesIsOneEcho) {
  IosCliOptions cli;
  cli.EchoWidth = 16;
  start(cli, {}, {"original"});
  auto d = connect();
  const std::string description = "description a link that goes on, and on, and on?";
  const std::string text = "Authorised access only, all of it logged, every key";
  auto r = d->ApplyConfig(
      bg_,
      artifact("interface Loopback1\n " + description + "\nbanner motd ^C\n" + text + "\n^C\n"),
      kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
  EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
  EXPECT_EQ(ios_.State->Running(), (V{"original", "interface Loopback1", " " + description,
                                      "banner motd ^C\n" + text + "\n^C"}));
}

// A banner, a macro and a line's message, as "show running-config" prints them and as written
// by hand: each is typed as its opening words and a delimiter its text does not hold, the text
// as written (blank and '!' lines too), then the delimiter, and the router holds the text with
// nothing added (the 'C' of a pasted "^C" would be). A second deploy changes nothing.
TEST_F(IosXE, TextsReadUpToADelimiterDeployAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    V typed;    // after "configure terminal" and "file prompt quiet", before "end"
    V running;  // after "original"
  };
  const Case cases[] = {
      {"a banner as printed, many lines",
       "banner motd ^C\nAuthorised access only\n! not a comment\n\n   indented  \n^C\n",
       {"banner motd ^", "Authorised access only", "! not a comment", "", "   indented  ", "^"},
       {"banner motd ^C\nAuthorised access only\n! not a comment\n\n   indented  \n^C"}},
      {"a banner as printed, one line",
       "banner login ^CWelcome to R1^C\n",
       {"banner login ^Welcome to R1^"},
       {"banner login ^CWelcome to R1^C"}},
      {"ETX bytes and text on the delimiters' lines",
       "banner exec \x03Hello\nthere\x03\n",
       {"banner exec ^Hello", "there^"},
       {"banner exec ^CHello\nthere^C"}},
      {"text on the delimiters' lines keeps its blanks",
       "banner exec ^C Welcome\nto R1?\n  bye ^C\nbanner login #  \n#\n",
       {"banner exec ^ Welcome", "to R1?", "  bye ^", "banner login ^", "^"},
       {"banner exec ^C Welcome\nto R1?\n  bye ^C", "banner login ^C  \n^C"}},
      {"a text holding the first delimiters",
       "banner motd ^C\nuse ^ and # here\n^C\n",
       {"banner motd %", "use ^ and # here", "%"},
       {"banner motd ^C\nuse ^ and # here\n^C"}},
      {"abbreviated, in capitals, and without a kind",
       "BAN MOTD ^CHi?^C\nbanner &Hey&\n",
       {"BAN MOTD ^Hi?^", "banner ^Hey^"},
       {"banner motd ^CHey^C"}},  // the second replaced the first
      {"a macro",
       "macro name ACCESS\n switchport mode access\n # vlan $VLAN\n@\n",
       {"macro name ACCESS", " switchport mode access", " # vlan $VLAN", "@"},
       {"macro name ACCESS\n switchport mode access\n # vlan $VLAN\n@"}},
      {"a line's message between its settings",
       "line vty 0 4\n vacant-message ^C\nGo away ^_^\n^C\n transport input ssh\n",
       {"line vty 0 4", "vacant-message #", "Go away ^_^", "#", "transport input ssh"},
       {"line vty 0 4", " vacant-message ^C\nGo away ^_^\n^C", " transport input ssh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, {}, {"original"});
    auto d = connect();
    for (int round = 0; round < 2; ++round) {
      auto r = d->ApplyConfig(bg_, artifact(c.text), kApply);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
      EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
      V typed = {"configure terminal", "file prompt quiet"};
      typed.insert(typed.end(), c.typed.begin(), c.typed.end());
      typed.emplace_back("end");
      V want = kSetup;
      want.insert(want.end(), typed.begin(), typed.end());
      want.emplace_back("exit");
      EXPECT_EQ(ios_.State->Sessions().back(), want);
      V running = {"original"};
      running.insert(running.end(), c.running.begin(), c.running.end());
      EXPECT_EQ(ios_.State->Running(), running) << "round " << round;
    }
  }
  // What the router makes of "^C" typed as printed: '^' opens the text and the 'C' is text, one
  // more at each paste. The table above holds none.
  start({}, {}, {});
  auto d = connect();
  const std::vector<TypedLine> pasted = {
      {.Text = "configure terminal"},
      {.Text = "banner motd ^C", .Until = TypedLine::Wait::kTextStart},
      {.Text = "Welcome", .Until = TypedLine::Wait::kText},
      {.Text = "^C"},
      {.Text = "banner login ^CHi^C"},
      {.Text = "end"}};
  auto [tr, err] = d->sshInteractive(bg_, pasted);
  ASSERT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(ios_.State->Running(), (V{"banner motd ^CC\nWelcome\n^C", "banner login ^CCHi^C"}));
}

// What cannot be typed as written fails before anything is typed (the restore point included),
// naming the line: a text never closed, one holding every delimiter, words after a closing
// delimiter, a control byte. A text IOS does not open gets none of its lines typed.
TEST_F(IosXE, ATextThatCannotBeTypedFailsBeforeAnythingIsTyped) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a banner never closed", "router bgp 1\nbanner motd ^C\nWelcome\n",
       "line 2 \"banner motd ^C\" opens a text never closed by its delimiter; nothing applied"},
      {"a banner holding every delimiter", "banner motd ^C\n^#%$@&*~|+=\n^C\n",
       "line 1 \"banner motd ^C\" opens a text that holds every delimiter IOS could be given "
       "(^#%$@&*~|+=); nothing applied"},
      {"words after the closing delimiter", "banner motd #Hi# shutdown\n",
       "line 1 \"banner motd #Hi# shutdown\" holds words after the closing delimiter of its "
       "text; nothing applied"},
      {"a macro never closed", "macro name M\n switchport\n",
       "line 1 \"macro name M\" opens a macro never closed by a line \"@\"; nothing applied"},
      {"a macro holding its delimiter", "macro name M\n description a@b\n@\n",
       "line 1 \"macro name M\" opens a macro whose line 2 holds its delimiter '@'; nothing "
       "applied"},
      {"a control byte in a banner", "banner motd ^C\nbell\x07\n^C\n",
       "line 2 holds a control character; nothing applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, {}, {"original"});
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(c.text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Errors, V{c.error});
    EXPECT_TRUE(ios_.State->Sessions().empty());
  }
  // A router that does not open the text (an image without the banner kind) answers with its
  // prompt: the text's lines, which would be commands there, are not typed.
  IosCliOptions cli;
  cli.Invalid = {"banner exec ^"};
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("banner exec ^C\nshutdown\n^C\nrouter bgp 1\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Errors,
            V{"configure failed: line \"banner exec ^\" opened no text; no later line was typed"});
  auto s = ios_.State->Sessions();
  ASSERT_EQ(s.size(), 3u);
  V typed = kSetup;
  typed.insert(typed.end(), {"configure terminal", "file prompt quiet", "banner exec ^"});
  EXPECT_EQ(s[1], typed);
  EXPECT_EQ(s[2], session({"configure replace nvram:startup-config force"}));
  EXPECT_EQ(ios_.State->Running(), V{"original"});
}

// "% Duplicate sequence number": IOS keeps the entry it holds under that number. A notice only
// where the running configuration read before the apply held this very entry under the same
// access list (a pasted running configuration, a second deploy of one artifact), compared in
// the forms IOS stores ("eq www" for "eq 80", an address masked by its wildcard); otherwise the
// artifact's entry is not in place: a refusal naming both entries, and the running
// configuration goes back.
TEST_F(IosXE, ADuplicateSequenceNumberIsANoticeOnlyForTheEntryTheRouterHeld) {
  const V before = {"ip access-list extended ACL-IN",
                    " 10 permit tcp any any eq www",
                    " 20 deny ip any any",
                    " 30 permit ip 10.5.5.0 0.0.0.255 any",
                    " 40 permit tcp host 10.0.0.1 any eq bgp",
                    "ip access-list extended ACL-OUT",
                    " 10 deny ip any any"};
  const std::string in = "ip access-list extended ACL-IN";
  const std::string keep = "; the old entry must be removed first";
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // empty: a notice
    bool unreadable = false;
  };
  const Case cases[] = {
      {"the entry as the router prints it", in + "\n 10 permit tcp any any eq www\n", ""},
      {"blanks aside", in + "\n 10  permit tcp any  any eq www \n", ""},
      {"written without indentation", in + "\n10 permit tcp any any eq www\n", ""},
      {"a port by number", in + "\n 10 permit tcp any any eq 80\n", ""},
      {"an address IOS masks by its wildcard, a port and an address in other forms",
       in + "\n 30 permit ip 10.5.5.5 0.0.0.255 any\n 40 permit 6 10.0.0.1 0.0.0.0 "
            "0.0.0.0 255.255.255.255 eq 179\n",
       ""},
      {"another network", in + "\n 30 permit ip 10.5.6.0 0.0.0.255 any\n",
       "% Duplicate sequence number: the router keeps its entry \"30 permit ip 10.5.5.0 0.0.0.255 "
       "any\" under \"ip access-list extended ACL-IN\" in place of the artifact's \"30 permit ip "
       "10.5.6.0 0.0.0.255 any\"" +
           keep},
      {"options the compare cannot read", in + "\n 10 permit tcp any any eq www dscp 46\n",
       "% Duplicate sequence number: the router keeps its entry \"10 permit tcp any any eq www\" "
       "under \"ip access-list extended ACL-IN\", and whether it means the artifact's \"10 "
       "permit tcp any any eq www dscp 46\" cannot be told (the options \"\" and \"dscp 46\")" +
           keep},
      {"a tightened entry", in + "\n 10 deny tcp any any eq www\n",
       "% Duplicate sequence number: the router keeps its entry \"10 permit tcp any any eq www\" "
       "under \"ip access-list extended ACL-IN\" in place of the artifact's \"10 deny tcp any "
       "any eq www\"" +
           keep},
      {"the same entry under another list",
       "ip access-list extended ACL-OUT\n 10 permit tcp any any eq www\n",
       "% Duplicate sequence number: the router keeps its entry \"10 deny ip any any\" under "
       "\"ip access-list extended ACL-OUT\" in place of the artifact's \"10 permit tcp any any "
       "eq www\"" +
           keep},
      {"a running configuration that could not be read", in + "\n 10 permit tcp any any eq www\n",
       "% Duplicate sequence number: the router kept an entry of its own under \"ip access-list "
       "extended ACL-IN\" in place of the artifact's \"10 permit tcp any any eq www\" (the "
       "running configuration could not be read before the apply to compare: show "
       "running-config refused: Command authorization failed.)" +
           keep,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    if (c.unreadable) cli.Unauthorized = {"show running-config"};
    start(cli, {}, before);
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(c.text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ios_.State->Running(), before);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
      // One notice for each entry the router held.
      ASSERT_EQ(r->Warnings.size(), size_t(std::count(c.text.begin(), c.text.end(), '\n') - 1))
          << testing::PrintToString(r->Warnings);
      for (const auto& w : r->Warnings) {
        EXPECT_TRUE(w.ends_with(": % Duplicate sequence number")) << w;
      }
      continue;
    }
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Errors, V{"IOS-XE config errors: " + c.refusal});
    EXPECT_EQ(r->Logs.back(), "restored startup-config after failed apply");
  }
}

// "% VRF X not configured." refuses the line that put the interface in it: the interface would
// come up in the global table. A VRF that exists takes the interface.
TEST_F(IosXE, AnInterfacePutInAMissingVRFIsARefusal) {
  for (const std::string form : {"vrf forwarding", "ip vrf forwarding"}) {
    SCOPED_TRACE(form);
    const std::string text =
        "interface GigabitEthernet2\n " + form + " CUST-B\n ip address 10.9.0.1 255.255.255.0\n";
    start({}, {}, {"original"});
    auto d = connect();
    auto r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Errors, V{"IOS-XE config errors: % VRF CUST-B not configured."});
    EXPECT_EQ(ios_.State->Running(), V{"original"});

    start({}, {}, {"vrf definition CUST-B"});
    d = connect();
    r = d->ApplyConfig(bg_, artifact(text), kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
    EXPECT_EQ(ios_.State->Running(),
              (V{"vrf definition CUST-B", "interface GigabitEthernet2", " " + form + " CUST-B",
                 " ip address 10.9.0.1 255.255.255.0"}));
  }
}

// A host name set in any letter case or abbreviated, removed or put back to its default (the
// platform's own name, "Router" or "Switch"): the prompt after the line names the router, and
// the lines after it are typed at that prompt.
TEST_F(IosXE, HostNamesInAnyCaseAbbreviatedOrRemoved) {
  struct Case {
    const char* name;
    std::string line;
    std::string platformName;
    std::string want;
  };
  const Case cases[] = {
      {"capitalised", "Hostname R2", "Router", "R2"},
      {"abbreviated", "hostn R2", "Router", "R2"},
      {"in capitals", "HOSTNAME core-router-amsterdam-07", "Router", "core-router-amsterdam-07"},
      {"removed on a router", "no hostname", "Router", "Router"},
      {"removed on a switch", "no hostname", "Switch", "Switch"},
      {"put back to its default on a switch", "default hostname", "Switch", "Switch"},
      {"removed by name", "no hostname R1", "Switch", "Switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli;
    cli.DefaultName = c.platformName;
    cli.ConfigNameMax = 16;
    start(cli, {}, {"original"});
    auto d = connect();
    auto r = d->ApplyConfig(
        bg_,
        artifact("interface Loopback1\n " + c.line + "\nip dhcp pool P1\n network 10.1.0.0 /24\n"),
        kApply);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Success) << testing::PrintToString(r->Errors);
    EXPECT_EQ(ios_.State->Hostname(""), c.want);
    const V running = ios_.State->Running();
    EXPECT_NE(std::find(running.begin(), running.end(), " network 10.1.0.0 /24"), running.end())
        << testing::PrintToString(running);
  }
}

// However many lines a failed restore's answer holds, the verdict quotes 512 bytes of them and
// then says what is left and where the restore point is; the rest goes to the router's output,
// which alone a cap cuts. So the job's 2,048-byte error keeps the verdict whole.
TEST_F(IosXE, ARestoreVerdictKeepsItsEndPastTheCaps) {
  const std::string left =
      "the running configuration may hold part of the artifact; the restore point is the "
      "startup-config saved before this apply (restore with \"configure replace "
      "nvram:startup-config force\")";
  std::string many, text;
  for (int i = 0; i < 70; ++i) {
    many +=
        fmt::format("%Rollback aborted: could not apply line {} (neighbor password s{})\n", i, i);
    text += fmt::format("bad line {}\n", i);
  }
  many.pop_back();
  IosCliOptions cli;
  cli.ReplaceOutput = many;
  for (int i = 0; i < 70; ++i) cli.Invalid.insert(fmt::format("bad line {}", i));
  start(cli, {}, {"original"});
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact(text), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  const std::string head = "restore after failed apply failed: ";
  EXPECT_TRUE(r->Restore.starts_with(head + "%Rollback aborted: could not apply line 0"))
      << r->Restore;
  EXPECT_TRUE(r->Restore.ends_with("...[truncated]; " + left)) << r->Restore;
  EXPECT_LE(r->Restore.size(), head.size() + drivers::kVerdictCauseBytes + 2 + left.size());
  EXPECT_NE(r->RouterOutput.find("could not apply line 69"), std::string::npos);
  EXPECT_EQ(r->RouterOutput.find("s69"), std::string::npos) << "masked before it is kept";
  drivers::FailureText f{.Phrase = "apply failed",
                         .Restore = r->Restore,
                         .Detail = ": " + r->Errors[0],
                         .RouterOutput = r->RouterOutput};
  const std::string error = f.Build(2048);
  EXPECT_NE(error.find(left), std::string::npos) << error;

  // A rollback's verdict alike.
  start(cli, {}, {"original"});
  d = connect();
  ASSERT_TRUE(d->ApplyConfig(bg_, artifact("good line\n"), kApply)->Success);
  auto rb = d->Rollback(bg_);
  ASSERT_TRUE(rb.has_value());
  EXPECT_FALSE(rb->Success);
  EXPECT_TRUE(rb->Restore.starts_with("rollback failed: %Rollback aborted")) << rb->Restore;
  EXPECT_TRUE(rb->Restore.ends_with("...[truncated]")) << rb->Restore;
  EXPECT_LE(rb->Restore.size(), drivers::kVerdictCauseBytes + 17);
  EXPECT_NE(rb->RouterOutput.find("could not apply line 69"), std::string::npos);
}

// ---- terminal session rules ----

TEST_F(IosXE, PromptDeadlinesPerCommand) {
  IosCliOptions cli;
  cli.Delays = {{"write memory", 1000ms},
                {"configure replace nvram:startup-config force", 1000ms},
                {"slow", 1000ms}};
  cli.Banner = "####################\n#  AUTHORISED USE  #\n####################";
  start(cli);
  auto d = connect();
  auto [tr, err] =
      d->sshInteractive(bg_, {"write memory", "configure replace nvram:startup-config force"});
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_NE(tr.All.find("AUTHORISED USE"), std::string::npos);
  auto [tr2, err2] = d->sshInteractive(bg_, {"slow"});
  ASSERT_TRUE(err2.has_value());
  EXPECT_EQ(err2->message(), "cmd \"slow\": timeout waiting for prompt (last bytes: \"\")");
  EXPECT_EQ(tr2.Outputs.size(), 1u);
}

TEST_F(IosXE, ShellStillOpenAfterExitIsKilled) {
  IosCliOptions cli;
  cli.IgnoreExit = true;
  start(cli);
  auto d = connect();
  auto t0 = std::chrono::steady_clock::now();
  auto [tr, err] = d->sshInteractive(bg_, {"show clock"});
  EXPECT_FALSE(err.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, quick().ExitWait);
  for (int i = 0; i < 100 && ios_.State->Signals().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ios_.State->Signals(), V{"KILL"});
}

TEST_F(IosXE, LongHostNameShortenedInConfigPrompts) {
  IosCliOptions cli;
  cli.Hostname = "edge-router-frankfurt-01";
  cli.ConfigNameMax = 20;
  start(cli);
  auto d = connect();
  auto r = d->ApplyConfig(bg_, artifact("router bgp 1\n neighbor 1.1.1.1 remote-as 2\n"), kApply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
}

// ---- exec ----

TEST_F(IosXE, ExecTable) {
  std::atomic<int> runs{0};
  std::atomic<int> refusals{1};
  FakeRouterOptions base;
  base.RefuseExec = [&](const std::string& cmd) {
    return cmd == "refused once" && refusals.fetch_sub(1) > 0;
  };
  base.Exec = [&](const std::string& cmd, const std::string&) {
    ++runs;
    ExecReply r;
    if (cmd == "fails") {
      r.Stdout = "  partial out \n";
      r.Stderr = "bad thing\n";
      r.ExitStatus = 1;
    } else if (cmd == "no status") {
      r.Stdout = "fine\n";
      r.NoExitStatus = true;
    } else {
      r.Stdout = "ok " + cmd + "\n";
    }
    return r;
  };
  start({}, std::move(base));

  // No client yet: one dial, then the command.
  Driver d(Options{.T = quick(), .Gate = gate_.get()});
  ASSERT_TRUE(d.Connect(bg_, target_, auth_).has_value());
  ASSERT_TRUE(d.Disconnect(bg_).has_value());
  const int conns = ios_.Router->Connections();
  auto o = d.sshExec(bg_, "show clock");
  EXPECT_FALSE(o.Err.has_value());
  EXPECT_EQ(o.Output, "ok show clock");
  EXPECT_EQ(ios_.Router->Connections(), conns + 1);

  // Refused before it ran: one reconnect, run once.
  o = d.sshExec(bg_, "refused once");
  EXPECT_FALSE(o.Err.has_value()) << o.Err->message();
  EXPECT_EQ(ios_.Router->Connections(), conns + 2);

  // Ran and failed: never again.
  runs = 0;
  o = d.sshExec(bg_, "fails");
  ASSERT_TRUE(o.Err.has_value());
  EXPECT_EQ(o.Err->message(), "command exited with status 1");
  EXPECT_EQ(o.Output, "partial out\nbad thing");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ios_.Router->Connections(), conns + 2);

  // No exit status: it ran, and that is success.
  o = d.sshExec(bg_, "no status");
  EXPECT_FALSE(o.Err.has_value());
  EXPECT_EQ(o.Output, "fine");

  // The router gone: the reconnect's failure is reported.
  ios_.Router->Stop();
  o = d.sshExec(bg_, "show clock");
  ASSERT_TRUE(o.Err.has_value());
  EXPECT_EQ(o.Err->message().rfind(
                fmt::format("ssh reconnect: ssh connect to 127.0.0.1:{}: ", target_.Port), 0),
            0u)
      << o.Err->message();
  EXPECT_EQ(o.Output, "");
}

TEST_F(IosXE, DialsToOneHostAreASecondApart) {
  start();
  gate_ = drivers::NewDialGate();
  auto t0 = std::chrono::steady_clock::now();
  auto a = connect();
  auto b = connect();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(IosXE, CancellationEndsBlockedWorkPromptly) {
  std::atomic<bool> release{false};
  FakeRouterOptions base;
  base.Exec = [&](const std::string&, const std::string&) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return ExecReply{};
  };
  IosCliOptions cli;
  cli.Delays = {{"write memory", 5000ms}};
  start(cli, std::move(base));
  auto d = connect();
  struct Case {
    const char* name;
    std::function<bool(Driver&, const base::Context&)> run;  // true when it failed
  };
  const Case cases[] = {
      {"exec",
       [](Driver& d, const base::Context& c) { return d.sshExec(c, "hang").Err.has_value(); }},
      {"prompt wait",
       [](Driver& d, const base::Context& c) { return d.Commit(c)->Success == false; }},
      {"session a reconnect opened after arming",
       [](Driver& d, const base::Context& c) {
         (void)d.Disconnect(c);
         return !d.GetRunningConfig(c, {}).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::WithCancel(bg_);
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.run(*d, ctx));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    canceller.join();
    if (!d->hasSSHClient()) {
      ASSERT_TRUE(d->reconnectSSH(bg_).has_value());
    }
  }
  release = true;
}

// ---- reads ----

constexpr char kSummary[] =
    "BGP router identifier 1.1.1.1, local AS number 65000\n"
    "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
    "10.0.0.2        4        65001     100     101        9    0    0 01:02:03        7\n"
    "10.0.0.3        4        65002       0       0        1    0    0 never    Active\n";
constexpr char kVrfSummary[] =
    "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
    "10.0.0.2        4        65100      10      10        9    0    0 00:10:00        3\n";
constexpr char kNeighbors[] =
    "BGP neighbor is 10.0.0.2,  remote AS 65001, external link\n"
    " For address family: IPv4 Unicast\n"
    "    Prefixes Current:               4          9\n";

IosCliOptions readsCli() {
  IosCliOptions cli;
  cli.Show = {
      {"show version",
       "Cisco IOS XE Software, Version 17.09.04a\nCisco IOS Software [Cupertino], "
       "Version 17.9.4a, RELEASE SOFTWARE\nuptime is 1 day"},
      {"show ip bgp summary", kSummary},
      {"show bgp ipv6 unicast summary", ""},
      {"show vrf brief",
       "  Name     Default RD   Protocols   Interfaces\n  RED      65000:1      ipv4        Gi2\n"},
      {"show ip bgp vrf RED summary", kVrfSummary},
      {"show bgp vpnv6 unicast vrf RED summary", ""},
      {"show ip bgp neighbors", kNeighbors},
      {"show bgp ipv6 unicast neighbors", ""},
      {"show ip interface brief",
       "Interface              IP-Address      OK? Method Status                Protocol\n"
       "GigabitEthernet1       10.0.0.1        YES manual up                    up\n"},
      {"show interfaces description",
       "Interface                      Status         Protocol Description\n"
       "Gi1                            up             up       uplink\n"},
      {"show etherchannel summary", ""},
      {"show ip bgp neighbors 10.0.0.2",
       "BGP neighbor is 10.0.0.2,  remote AS 65001, external link\n  BGP state = Established, up "
       "for 01:02:03\n"},
      {"show ip bgp neighbors 10.0.0.2 advertised-routes", " *>   10.0.0.0/8   0.0.0.0\n"},
      {"show bgp ipv6 unicast neighbors 2001:db8::1 routes", " *>   2001:db8::/32   ::\n"},
      {"clear ip bgp 10.0.0.2 soft", ""},
      {"clear ip bgp 10.0.0.3", "% Invalid input detected at '^' marker."},
      // Synthetic: a line printed besides, and a refusal after it.
      {"clear ip bgp 10.0.0.4", "Neighbor 10.0.0.4 is idle, nothing to reset"},
      {"clear ip bgp 10.0.0.5", "Resetting neighbor 10.0.0.5\nCommand rejected: peer is shut"},
  };
  return cli;
}

TEST_F(IosXE, CollectState) {
  start(readsCli(), {},
        {"router bgp 65000", " neighbor 10.0.0.2 remote-as 65001", "route-map RM-IN permit 10"});
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Platform, "ios_xe");
  ASSERT_EQ(st->CollectedAt.size(), 20u);
  EXPECT_EQ(st->CollectedAt.back(), 'Z');
  EXPECT_EQ(*st->RouterFacts, (std::map<std::string, std::string>{
                                  {"platform", "ios_xe"},
                                  {"rollback_supported", "true"},
                                  {"transport", "ssh"},
                                  {"version", "Cisco IOS XE Software, Version 17.09.04a"}}));
  ASSERT_TRUE(st->BGPNeighbors.has_value());
  ASSERT_EQ(st->BGPNeighbors->size(), 3u);
  const auto& n = *st->BGPNeighbors;
  EXPECT_EQ(n[0].PeerIP, "10.0.0.2");
  EXPECT_EQ(n[0].ReceivedPrefixes, 9);  // from the neighbour table
  EXPECT_EQ(n[0].AdvertisedPrefixes, 4);
  EXPECT_EQ(n[2].VRF, "RED");
  EXPECT_EQ(n[2].ReceivedPrefixes, 3);  // the default table's counts are not this session's
  EXPECT_EQ(n[2].AdvertisedPrefixes, 0);
  ASSERT_TRUE(st->Interfaces.has_value());
  ASSERT_EQ(st->Interfaces->size(), 1u);
  EXPECT_EQ((*st->Interfaces)[0].Description, "uplink");
  EXPECT_EQ(*st->PolicyNames, V{"RM-IN"});
  EXPECT_EQ(st->ObservedConfig.size(), 16u);
  EXPECT_EQ(st->ObservedConfig["bgp_neighbors_configured"], drivers::Json(V{"10.0.0.2"}));
  EXPECT_FALSE(st->DomainErrors.has_value());
}

// IOS closes the whole connection as an exec channel ends, so every command after the first
// goes out on a new connection: a healthy router, read whole. A refusal is an answer: a router
// refusing everything is read as such, one connection per command, with no collection error.
// One that cuts every command's connection before any answer is given up after two: nothing is
// read, and the collection fails naming the first loss.
TEST_F(IosXE, ARouterClosingEachCommandsConnection) {
  struct Case {
    const char* name;
    IosCliOptions cli;
    bool dropEvery;
    std::string wantErr;  // its start; empty: a state
    size_t wantDomainErrors;
  } cases[] = {
      {"healthy", readsCli(), false, "", 0},
      {"refusing everything", IosCliOptions{.Unauthorized = {"show running-config"}}, false, "", 4},
      {"cutting every command off", readsCli(), true, "no domain read: ssh \"show version\": ", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterOptions base;
    base.OneExecPerConnection = true;
    std::atomic<int> dropped{0};
    if (c.dropEvery) {
      base.Exec = [&](const std::string&, const std::string&) {
        ++dropped;
        return ExecReply{.DropConnection = true};
      };
    }
    start(c.cli, std::move(base), {"route-map RM-IN permit 10"});
    auto d = connect();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = d->CollectState(bg_, {});
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(c.wantErr)) << st.error().message();
      EXPECT_EQ(ios_.Router->Connections(), 2) << "a redial after the first cut, none after two";
      EXPECT_EQ(dropped.load(), 2);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->DomainErrors ? st->DomainErrors->size() : 0u, c.wantDomainErrors);
    if (c.wantDomainErrors == 0) {
      EXPECT_EQ(st->BGPNeighbors->size(), 3u);
    }
    EXPECT_EQ(size_t(ios_.Router->Connections()), ios_.State->Execs().size())
        << "one connection per command";
  }
}

TEST_F(IosXE, CollectStateNotesFailedDomainsAndXML) {
  FakeRouterOptions base;
  base.Exec = [](const std::string& cmd, const std::string&) {
    ExecReply r;
    if (cmd == "show running-config") {
      // Some routers answer over SSH with the native XML: it is read as such.
      r.Stdout =
          "<?xml version=\"1.0\"?><data><native><route-map><name>RM-X</name></route-map>"
          "</native></data>";
    } else if (cmd == "show ip bgp summary" || cmd == "show ip interface brief") {
      r.ExitStatus = 1;
    } else if (cmd == "show bgp ipv6 unicast summary") {
      r.Stdout =
          "Neighbor V AS MsgRcvd MsgSent TblVer InQ OutQ Up/Down State\n"
          "2001:db8::9 4 65009 1 1 1 0 0 00:00:09 2\n";
    }
    return r;
  };
  start({}, std::move(base));
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->DomainErrors.has_value());
  EXPECT_EQ((*st->DomainErrors)["bgp_neighbors"], "command exited with status 1");
  EXPECT_EQ((*st->DomainErrors)["interfaces"], "command exited with status 1");
  EXPECT_FALSE(st->DomainErrors->contains("policy_names"));
  ASSERT_EQ(st->BGPNeighbors->size(), 1u);  // the IPv6 summary still counts
  EXPECT_EQ(st->PolicyNames, V{"RM-X"});
  EXPECT_EQ(st->ObservedConfig.size(), 12u);  // the native keys, no command-line ones
  EXPECT_FALSE(st->ObservedConfig.contains("bgp_groups"));
}

// The default table's counts add the IPv4 and IPv6 neighbour tables, held at the limit.
TEST_F(IosXE, CollectedPrefixSumsHoldAtTheLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string big = "999999999999999999";  // 18 digits, the most a counter is read with
  auto table = [](int families, const std::string& sent, const std::string& rcvd) {
    std::string s = "BGP neighbor is 10.0.0.2,  remote AS 65001, external link\n";
    for (int i = 0; i < families; ++i) s += "    Prefixes Current:  " + sent + "  " + rcvd + "\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string v4, v6;
    int64_t received, advertised;
  };
  const Case cases[] = {
      {"both tables near the limit", table(9, big, big), table(1, big, big), kMax, kMax},
      {"only the sum passes it", table(5, big, "2"), table(5, big, "3"), 25, kMax},
      {"in range", table(2, "4", "9"), table(1, "1", "1"), 19, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli = readsCli();
    cli.Show["show ip bgp neighbors"] = c.v4;
    cli.Show["show bgp ipv6 unicast neighbors"] = c.v6;
    start(cli);
    auto d = connect();
    auto st = d->CollectState(bg_, {});
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->BGPNeighbors.has_value());
    ASSERT_FALSE(st->BGPNeighbors->empty());
    EXPECT_EQ((*st->BGPNeighbors)[0].PeerIP, "10.0.0.2");
    EXPECT_EQ((*st->BGPNeighbors)[0].ReceivedPrefixes, c.received);
    EXPECT_EQ((*st->BGPNeighbors)[0].AdvertisedPrefixes, c.advertised);
  }
}

// Every read the BGP and interface domains are made of, each with something of its own in the
// answer, so what a skipped read costs shows in the state.
IosCliOptions fullReadsCli() {
  IosCliOptions cli = readsCli();
  cli.Show["show bgp ipv6 unicast summary"] =
      "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
      "2001:db8::9     4        65009       1       1        1    0    0 00:00:09        2\n";
  cli.Show["show bgp vpnv6 unicast vrf RED summary"] =
      "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
      "2001:db8::a     4        65100       1       1        1    0    0 00:00:10        5\n";
  cli.Show["show bgp ipv6 unicast neighbors"] =
      "BGP neighbor is 2001:db8::9,  remote AS 65009, external link\n"
      " For address family: IPv6 Unicast\n"
      "    Prefixes Current:               1          6\n";
  cli.Show["show ip interface brief"] =
      "Interface              IP-Address      OK? Method Status                Protocol\n"
      "GigabitEthernet1       10.0.0.1        YES manual up                    up\n"
      "GigabitEthernet2       unassigned      YES unset  up                    up\n"
      "Port-channel1          10.1.0.1        YES manual up                    up\n";
  cli.Show["show etherchannel summary"] =
      "Number of channel-groups in use: 1\n"
      "Group  Port-channel  Protocol    Ports\n"
      "------+-------------+-----------+-----------------------------------------------\n"
      "1      Po1(RU)         LACP      Gi2(P)\n";
  return cli;
}

// vrf|peer|received|advertised per session; name|description|members per interface.
V bgpDigest(const drivers::DeviceState& st) {
  V out;
  for (const auto& n : st.BGPNeighbors.value_or(std::vector<drivers::BGPNeighborState>{})) {
    out.push_back(
        fmt::format("{}|{}|{}|{}", n.VRF, n.PeerIP, n.ReceivedPrefixes, n.AdvertisedPrefixes));
  }
  return out;
}
V ifDigest(const drivers::DeviceState& st) {
  V out;
  for (const auto& i : st.Interfaces.value_or(std::vector<drivers::DiscoveredInterface>{})) {
    out.push_back(fmt::format("{}|{}|{}", i.Name, i.Description, fmt::join(i.LAGMembers, ",")));
  }
  return out;
}

V without(V v, const std::string& drop) {
  v.erase(std::remove(v.begin(), v.end(), drop), v.end());
  return v;
}
V replaced(V v, const std::string& from, const std::string& to) {
  std::replace(v.begin(), v.end(), from, to);
  return v;
}

// A router may refuse any single command (an older image, an IPv4-only VRF, an AAA profile). A
// read a domain rests on leaves the domain unknown; any other read is skipped, logged, and the
// rest of its domain is reported. A read the router never answered (it dropped off) leaves its
// domain unknown whatever the read: the rest of the state still comes over a new connection.
TEST_F(IosXE, EachRefusedReadCostsOnlyWhatItCarries) {
  const V fullBGP = {"|10.0.0.2|9|4", "|10.0.0.3|0|0", "|2001:db8::9|6|1", "RED|10.0.0.2|3|0",
                     "RED|2001:db8::a|5|0"};
  const V fullIfs = {"GigabitEthernet1|uplink|", "GigabitEthernet2||", "Port-channel1||gi2"};
  const std::string caret = "                ^\n% Invalid input detected at '^' marker.";
  constexpr char kInvalid[] = "% Invalid input detected at '^' marker.";
  constexpr char kAuth[] = "Command authorization failed.";
  enum class How { Invalid, Unauthorized, Scripted, Dropped };
  using Errors = std::map<std::string, std::string>;
  struct Case {
    std::string command;
    V bgp;                    // the sessions reported
    V ifs;                    // the interfaces reported
    Errors primary;           // domain -> refused line, for a read a domain rests on
    How only = How::Invalid;  // Scripted: answered with `answer` (both styles otherwise)
    std::string answer;       // the scripted answer
    std::string skippedLine;  // the logged answer of a scripted refusal; empty: not skipped
  };
  const Case cases[] = {
      // Supplementary: skipped, the rest of the domain reported.
      {"show bgp ipv6 unicast summary", without(fullBGP, "|2001:db8::9|6|1"), fullIfs},
      {"show vrf brief", {"|10.0.0.2|9|4", "|10.0.0.3|0|0", "|2001:db8::9|6|1"}, fullIfs},
      {"show ip bgp vrf RED summary", without(fullBGP, "RED|10.0.0.2|3|0"), fullIfs},
      {"show bgp vpnv6 unicast vrf RED summary", without(fullBGP, "RED|2001:db8::a|5|0"), fullIfs},
      {"show ip bgp neighbors", replaced(fullBGP, "|10.0.0.2|9|4", "|10.0.0.2|7|0"), fullIfs},
      {"show bgp ipv6 unicast neighbors", replaced(fullBGP, "|2001:db8::9|6|1", "|2001:db8::9|2|0"),
       fullIfs},
      {"show interfaces description", fullBGP,
       replaced(fullIfs, "GigabitEthernet1|uplink|", "GigabitEthernet1||")},
      {"show etherchannel summary", fullBGP,
       replaced(fullIfs, "Port-channel1||gi2", "Port-channel1||")},
      {"show bgp ipv6 unicast summary",
       without(fullBGP, "|2001:db8::9|6|1"),
       fullIfs,
       {},
       How::Scripted,
       "% Incomplete command.",
       "% Incomplete command."},
      {"show ip bgp vrf RED summary",
       without(fullBGP, "RED|10.0.0.2|3|0"),
       fullIfs,
       {},
       How::Scripted,
       "% Ambiguous command:  \"show ip bgp vrf RED summary\"",
       "% Ambiguous command:  \"show ip bgp vrf RED summary\""},
      // Not a refusal: the address family or VRF runs no BGP, so it has no sessions.
      {"show bgp ipv6 unicast summary",
       without(fullBGP, "|2001:db8::9|6|1"),
       fullIfs,
       {},
       How::Scripted,
       "% BGP not active"},
      {"show ip bgp vrf RED summary",
       without(fullBGP, "RED|10.0.0.2|3|0"),
       fullIfs,
       {},
       How::Scripted,
       "\n%BGP not active.\n"},
      // What a domain rests on: the domain is not reported.
      {"show ip bgp summary",
       {"|2001:db8::9|6|1", "RED|10.0.0.2|3|0", "RED|2001:db8::a|5|0"},
       fullIfs,
       {{"bgp_neighbors", ""}}},
      {"show ip interface brief", fullBGP, {}, {{"interfaces", ""}}},
      {"show running-config", fullBGP, fullIfs, {{"policy_names", ""}, {"prefix_lists", ""}}},
      // A fact, no domain.
      {"show version", fullBGP, fullIfs},
  };
  auto domainOf = [](const std::string& cmd) -> std::string {
    return cmd.find("interfaces") != std::string::npos ||
                   cmd.find("etherchannel") != std::string::npos
               ? "interfaces"
               : "bgp_neighbors";
  };
  for (const auto& c : cases) {
    const std::vector<How> styles =
        c.only == How::Scripted ? std::vector<How>{How::Scripted}
                                : std::vector<How>{How::Invalid, How::Unauthorized, How::Dropped};
    for (How how : styles) {
      SCOPED_TRACE(c.command + (how == How::Unauthorized ? " (authorization)"
                                : how == How::Invalid    ? " (invalid input)"
                                : how == How::Dropped    ? " (connection dropped)"
                                                         : " (" + c.answer + ")"));
      IosCliOptions cli = fullReadsCli();
      if (how == How::Invalid) cli.Invalid.insert(c.command);
      if (how == How::Unauthorized) cli.Unauthorized.insert(c.command);
      if (how == How::Scripted) cli.Show[c.command] = c.answer;
      if (how == How::Dropped) cli.Drop.insert(c.command);
      start(cli, {}, {"route-map RM-IN permit 10"});
      base::CapturedLog log;
      SkippedReads skipped(log.logger());
      auto d = connectWith(quick(), &skipped);
      auto st = d->CollectState(bg_, {});
      ASSERT_TRUE(st.has_value());

      if (how == How::Dropped) {
        EXPECT_EQ(execCount(c.command), 1u);  // never sent again: it may have run
        Errors lost = c.primary;
        if (c.primary.empty() && c.command != "show version") lost[domainOf(c.command)] = "";
        V gotDomains, wantDomains;
        for (const auto& [domain, err] : st->DomainErrors.value_or(Errors{})) {
          gotDomains.push_back(domain);
          // A read that completes a domain names itself; one it rests on is the domain's read.
          if (c.primary.empty()) {
            EXPECT_EQ(err.rfind(fmt::format("ssh \"{}\": ", c.command), 0), 0u) << err;
          }
          EXPECT_EQ(err.find("router refused"), std::string::npos) << err;
        }
        for (const auto& [domain, unused] : lost) wantDomains.push_back(domain);
        EXPECT_EQ(gotDomains, wantDomains);
        if (!lost.contains("bgp_neighbors")) {
          EXPECT_EQ(bgpDigest(*st), fullBGP);
        }
        if (!lost.contains("interfaces")) {
          EXPECT_EQ(ifDigest(*st), fullIfs);
        }
        EXPECT_EQ(st->PolicyNames.has_value(), !lost.contains("policy_names"));
        EXPECT_EQ(st->RouterFacts->contains("version"), c.command != "show version");
        EXPECT_TRUE(log.records().empty()) << testing::PrintToString(log.lines());
        continue;
      }

      const std::string line = how == How::Invalid        ? kInvalid
                               : how == How::Unauthorized ? kAuth
                                                          : c.skippedLine;
      const std::string refused = fmt::format("router refused \"{}\": {}", c.command, line);
      Errors want;
      for (const auto& [domain, unused] : c.primary) want[domain] = refused;
      EXPECT_EQ(st->DomainErrors.value_or(Errors{}), want);
      EXPECT_EQ(bgpDigest(*st), c.bgp);
      if (!c.primary.contains("interfaces")) {
        ASSERT_TRUE(st->Interfaces.has_value());
        EXPECT_EQ(ifDigest(*st), c.ifs);
      } else {
        EXPECT_FALSE(st->Interfaces.has_value());
      }
      EXPECT_EQ(st->RouterFacts->contains("version"), c.command != "show version");
      EXPECT_EQ(st->PolicyNames.has_value(), !c.primary.contains("policy_names"));

      // The skipped read, and only it, is logged with the router's answer.
      const bool isSkipped = c.primary.empty() && c.command != "show version" &&
                             (how != How::Scripted || !c.skippedLine.empty());
      auto warned = log.find("supplementary read skipped; the rest of its domain is reported");
      ASSERT_EQ(warned.size(), isSkipped ? 1u : 0u);
      if (isSkipped) {
        EXPECT_EQ(warned[0]["level"], "WARN");
        EXPECT_EQ(warned[0]["router_id"], "r1");
        EXPECT_EQ(warned[0]["domain"], domainOf(c.command));
        EXPECT_EQ(warned[0]["command"], c.command);
        EXPECT_EQ(warned[0]["err"], refused);
      }
    }
  }
}

// A read the collection's end cut off is no answer either: the domain is unknown, not reported
// without the VRF sessions that read would have added.
TEST_F(IosXE, AReadCutOffByTheCollectionsEndLeavesItsDomainOut) {
  constexpr char kCmd[] = "show bgp vpnv6 unicast vrf RED summary";
  IosCliOptions cli = fullReadsCli();
  cli.Delays = {{kCmd, 2000ms}};  // the router still working on it when the collection ends
  start(cli);
  auto [ctx, cancel] = base::Context::WithCancel(bg_);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  ios_.State->OnChange([st = ios_.State.get(), fired, cancel = cancel, cmd = std::string(kCmd)] {
    auto e = st->Execs();
    if (!*fired && std::find(e.begin(), e.end(), cmd) != e.end()) {
      *fired = true;
      cancel();
    }
  });
  base::CapturedLog log;
  SkippedReads skipped(log.logger());
  auto d = connectWith(quick(), &skipped);
  auto st = d->CollectState(ctx, {});
  cancel();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*fired);
  ASSERT_TRUE(st->DomainErrors.has_value());
  const std::string& err = (*st->DomainErrors)["bgp_neighbors"];
  EXPECT_EQ(err, fmt::format("ssh \"{}\": context canceled", kCmd));
  EXPECT_TRUE(log.records().empty()) << testing::PrintToString(log.lines());
}

// Once a domain is left out, a refused read of it says so: the rest of it is not reported.
TEST_F(IosXE, ASkippedReadsWarnSaysWhetherItsDomainIsReported) {
  constexpr char kReported[] = "supplementary read skipped; the rest of its domain is reported";
  constexpr char kLeftOut[] = "supplementary read skipped; its domain is left out";
  struct Case {
    const char* name;
    std::set<std::string> invalid, drop;
    const char* skipped;  // the refused supplementary read
    const char* domain;
    const char* want;
  };
  const Case cases[] = {
      {"only the supplementary read refused",
       {"show bgp ipv6 unicast summary"},
       {},
       "show bgp ipv6 unicast summary",
       "bgp_neighbors",
       kReported},
      {"the read the domain rests on refused too",
       {"show ip bgp summary", "show bgp ipv6 unicast summary"},
       {},
       "show bgp ipv6 unicast summary",
       "bgp_neighbors",
       kLeftOut},
      {"another read of the domain lost its connection",
       {"show ip bgp neighbors"},
       {"show vrf brief"},
       "show ip bgp neighbors",
       "bgp_neighbors",
       kLeftOut},
      {"the description read lost its connection",
       {"show etherchannel summary"},
       {"show interfaces description"},
       "show etherchannel summary",
       "interfaces",
       kLeftOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IosCliOptions cli = fullReadsCli();
    cli.Invalid = c.invalid;
    cli.Drop = c.drop;
    start(cli);
    base::CapturedLog log;
    SkippedReads skipped(log.logger());
    auto d = connectWith(quick(), &skipped);
    auto st = d->CollectState(bg_, {});
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->DomainErrors.value_or(std::map<std::string, std::string>{}).contains(c.domain),
              std::string_view(c.want) == kLeftOut);
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_EQ(records[0]["level"], "WARN");
    EXPECT_EQ(records[0]["msg"], c.want);
    EXPECT_EQ(records[0]["router_id"], "r1");
    EXPECT_EQ(records[0]["domain"], c.domain);
    EXPECT_EQ(records[0]["command"], c.skipped);
    EXPECT_EQ(
        records[0]["err"],
        fmt::format("router refused \"{}\": % Invalid input detected at '^' marker.", c.skipped));
  }
}

// A refusal is logged when first met, then again only when the router's answer changes or after
// the read was answered in between; per router.
TEST_F(IosXE, SkippedReadLoggedOncePerRouterUntilItsAnswerChanges) {
  constexpr char kCmd[] = "show etherchannel summary";
  enum class How { Answered, Invalid, Unauthorized };
  struct Round {
    const char* router;
    How how;
    bool logged;
  };
  const Round rounds[] = {
      {"r1", How::Unauthorized, true},  {"r1", How::Unauthorized, false},
      {"r2", How::Unauthorized, true},  // another router has its own memory
      {"r1", How::Invalid, true},       // the answer changed
      {"r1", How::Invalid, false},      {"r1", How::Answered, false},
      {"r1", How::Invalid, true},  // refused again after it recovered
      {"r2", How::Unauthorized, false},
  };
  base::CapturedLog log;
  SkippedReads skipped(log.logger());
  size_t seen = 0;
  for (size_t i = 0; i < std::size(rounds); ++i) {
    const auto& r = rounds[i];
    SCOPED_TRACE(fmt::format("round {}", i + 1));
    IosCliOptions cli = fullReadsCli();
    if (r.how == How::Invalid) cli.Invalid.insert(kCmd);
    if (r.how == How::Unauthorized) cli.Unauthorized.insert(kCmd);
    start(cli);
    target_.RouterID = r.router;
    auto d = connectWith(quick(), &skipped);
    auto st = d->CollectState(bg_, {});
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->DomainErrors.has_value());
    auto warned = log.find("supplementary read skipped; the rest of its domain is reported");
    ASSERT_EQ(warned.size(), seen + (r.logged ? 1 : 0));
    if (r.logged) {
      EXPECT_EQ(warned.back()["router_id"], r.router);
      EXPECT_EQ(warned.back()["command"], kCmd);
    }
    seen = warned.size();
    EXPECT_EQ(skipped.Known(r.router).contains(kCmd), r.how != How::Answered);
  }
}

// What is remembered across collections: a collection cut off keeps what it did not get to; a
// whole one keeps only what the router refused this time.
TEST(SkippedReadsMemory, KeepsWhatTheLastCollectionFound) {
  base::CapturedLog log;
  SkippedReads m(log.logger());
  auto read = [](std::string cmd, std::optional<std::string> answer) {
    return SupplementaryRead{"bgp_neighbors", std::move(cmd), std::move(answer)};
  };
  using Known = std::map<std::string, std::string>;
  m.Record("r1", {read("a", "% no"), read("b", "% no"), read("c", std::nullopt)}, true);
  EXPECT_EQ(m.Known("r1"), (Known{{"a", "% no"}, {"b", "% no"}}));
  EXPECT_EQ(log.find("supplementary read skipped; the rest of its domain is reported").size(), 2u);
  // Cut off after "a": "b" was never run this time and stays known, so no new line later.
  m.Record("r1", {read("a", "% no")}, false);
  EXPECT_EQ(m.Known("r1"), (Known{{"a", "% no"}, {"b", "% no"}}));
  m.Record("r1", {read("a", "% no"), read("b", "% no")}, true);
  EXPECT_EQ(log.find("supplementary read skipped; the rest of its domain is reported").size(), 2u);
  // A whole collection without "b" (its VRF gone) forgets it; one with nothing refused, all.
  m.Record("r1", {read("a", "% no")}, true);
  EXPECT_EQ(m.Known("r1"), (Known{{"a", "% no"}}));
  m.Record("r1", {read("a", std::nullopt)}, true);
  EXPECT_EQ(m.Known("r1"), Known{});
  EXPECT_EQ(log.find("supplementary read skipped; the rest of its domain is reported").size(), 2u);
  // The same answer while the domain is left out says so once, and once more when it is back.
  auto leftOut = [&](std::string cmd) {
    auto r = read(std::move(cmd), "% no");
    r.DomainLeftOut = true;
    return r;
  };
  m.Record("r1", {leftOut("a")}, true);
  m.Record("r1", {leftOut("a")}, true);
  EXPECT_EQ(m.Known("r1"), (Known{{"a", "% no"}}));
  EXPECT_EQ(log.find("supplementary read skipped; its domain is left out").size(), 1u);
  m.Record("r1", {read("a", "% no")}, true);
  EXPECT_EQ(log.find("supplementary read skipped; the rest of its domain is reported").size(), 3u);
}

// The probe that found it: every read refused, the configuration refused by authorization.
TEST_F(IosXE, ARouterRefusingEverythingIsNotAnEmptyRouter) {
  IosCliOptions cli;  // nothing scripted: every command is refused under its caret
  cli.Unauthorized = {"show running-config", "clear ip bgp 10.0.0.2"};
  start(cli, {}, {"route-map RM-IN permit 10", "ip prefix-list PL-A seq 5 permit 10.0.0.0/8"});
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->DomainErrors.has_value());
  V domains;
  for (const auto& [k, v] : *st->DomainErrors) domains.push_back(k);
  EXPECT_EQ(domains, (V{"bgp_neighbors", "interfaces", "policy_names", "prefix_lists"}));
  EXPECT_EQ((*st->DomainErrors)["bgp_neighbors"],
            "router refused \"show ip bgp summary\": % Invalid input detected at '^' marker.");
  EXPECT_FALSE(st->Interfaces.has_value());
  EXPECT_FALSE(st->PolicyNames.has_value());
  EXPECT_TRUE(st->ObservedConfig.empty());
  // The refusal's caret line never became a VRF name in a later command.
  for (const auto& e : ios_.State->Execs()) EXPECT_EQ(e.find('^'), std::string::npos) << e;
  EXPECT_EQ(execCount("show ip bgp vrf ^ summary"), 0u);

  auto h = d->HealthCheck(bg_);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->Healthy);
  EXPECT_EQ(h->Errors, V{"show version failed: router refused \"show version\": % Invalid input "
                         "detected at '^' marker."});

  struct Query {
    const char* name;
    std::function<base::Status()> run;
    std::string want;
  };
  const Query queries[] = {
      {"advertised",
       [&]() -> base::Status {
         auto r = d->GetAdvertisedPrefixes(bg_, "10.0.0.2");
         if (r) return {};
         return base::Fail(r.error());
       },
       "router refused \"show ip bgp neighbors 10.0.0.2 advertised-routes\": % Invalid input "
       "detected at '^' marker."},
      {"received",
       [&]() -> base::Status {
         auto r = d->GetReceivedPrefixes(bg_, "2001:db8::1");
         if (r) return {};
         return base::Fail(r.error());
       },
       "router refused \"show bgp ipv6 unicast neighbors 2001:db8::1 routes\": % Invalid input "
       "detected at '^' marker."},
      {"detail",
       [&]() -> base::Status {
         auto r = d->GetNeighborDetail(bg_, "10.0.0.2");
         if (r) return {};
         return base::Fail(r.error());
       },
       "router refused \"show ip bgp neighbors 10.0.0.2\": % Invalid input detected at '^' "
       "marker."},
      {"reset",
       [&]() -> base::Status {
         auto r = d->ResetSession(bg_, "10.0.0.2", "hard");
         if (r) return {};
         return base::Fail(r.error());
       },
       "iosxe rejected clear: Command authorization failed."},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    auto st = q.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), q.want);
  }
}

TEST_F(IosXE, HealthQueriesAndReset) {
  start(readsCli());
  auto d = connect();
  auto h = d->HealthCheck(bg_);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts["version"],
            "Cisco IOS Software [Cupertino], Version 17.9.4a, RELEASE SOFTWARE");
  EXPECT_EQ(h->RouterFacts["hostname"], "R1");
  EXPECT_EQ(h->RouterFacts["transport"], "ssh");

  auto det = d->GetNeighborDetail(bg_, "10.0.0.2");
  ASSERT_TRUE(det.has_value()) << det.error().message();
  EXPECT_EQ(det->State, "Established");
  EXPECT_EQ(*d->GetAdvertisedPrefixes(bg_, "10.0.0.2"), V{"10.0.0.0/8"});
  EXPECT_EQ(*d->GetReceivedPrefixes(bg_, "2001:db8::1"), V{"2001:db8::/32"});

  auto soft = d->ResetSession(bg_, "10.0.0.2", "SOFT");
  ASSERT_TRUE(soft.has_value());
  EXPECT_EQ(soft->Logs, V{"IOS-XE `clear ip bgp 10.0.0.2 soft` issued"});
  EXPECT_EQ(execCount("clear ip bgp 10.0.0.2 soft"), 1u);

  auto rejected = d->ResetSession(bg_, "10.0.0.3", "hard");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(),
            "iosxe rejected clear: % Invalid input detected at '^' marker.");
  ASSERT_NE(drivers::OutcomeOf(rejected), nullptr);
  EXPECT_EQ(drivers::OutcomeOf(rejected)->Status, "failed");

  auto noted = d->ResetSession(bg_, "10.0.0.4", "hard");
  ASSERT_TRUE(noted.has_value()) << noted.error().message();
  EXPECT_EQ(noted->Logs, (V{"IOS-XE `clear ip bgp 10.0.0.4` issued",
                            "router noted: Neighbor 10.0.0.4 is idle, nothing to reset"}));
  auto later = d->ResetSession(bg_, "10.0.0.5", "hard");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(),
            "iosxe rejected clear: Resetting neighbor 10.0.0.5\r\nCommand rejected: peer is shut");

  // A mode this driver does not know sends nothing.
  const size_t sent = ios_.State->Execs().size();
  for (const char* mode : {"soft-inbound", "", "in"}) {
    SCOPED_TRACE(mode);
    auto r = d->ResetSession(bg_, "10.0.0.2", mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("unsupported: reset mode \"{}\" is not supported for platform iosxe "
                          "(modes: hard, soft)",
                          mode));
    ASSERT_NE(drivers::OutcomeOf(r), nullptr);
    EXPECT_EQ(drivers::OutcomeOf(r)->Errors, V{r.error().message()});
  }
  EXPECT_EQ(ios_.State->Execs().size(), sent);

  const size_t before = ios_.State->Execs().size();
  for (const char* bad : {"10.0.0.2 soft", "10.0.0.2;reload", "", "R2", " 10.0.0.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(d->ResetSession(bg_, bad, "soft").has_value());
    EXPECT_FALSE(d->GetNeighborDetail(bg_, bad).has_value());
  }
  EXPECT_EQ(ios_.State->Execs().size(), before);
}

TEST_F(IosXE, UnsupportedOperationsAndTransports) {
  start();
  auto d = connect();
  auto pull = d->PullConfig(bg_);
  ASSERT_FALSE(pull.has_value());
  EXPECT_EQ(pull.error().message(),
            "unsupported: PullConfig is not implemented for platform iosxe");
  auto diff = d->DiffAgainstArtifact(bg_, artifact("x"), {});
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().payload<drivers::DriverError>()->Category, "unsupported");
  auto caps = d->ValidateCapabilities(bg_, client::Artifact{.Platform = "IOS_XE"});
  ASSERT_TRUE(caps.has_value());
  EXPECT_FALSE(caps->Supported);
  EXPECT_EQ(caps->Errors, V{"artifact is for platform \"IOS_XE\" but this driver handles ios_xe"});
  EXPECT_TRUE(ios_.State->Sessions().empty());

  Driver nc(Options{.T = quick(), .Gate = gate_.get()});
  auto t = target_;
  t.Transport = "netconf";
  EXPECT_EQ(nc.transportName(), "ssh");
  t.Transport = "NETCONF";  // not a NETCONF mode: the command line
  Driver upper(Options{.T = quick(), .Gate = gate_.get()});
  EXPECT_TRUE(upper.Connect(bg_, t, auth_).has_value());
  EXPECT_EQ(upper.transportName(), "ssh");
}

TEST_F(IosXE, PortZeroDialsTwentyTwoAndDisconnectOfNothingIsQuiet) {
  start();
  target_.Port = 0;
  Driver d(Options{.T = quick(), .Gate = gate_.get()});
  EXPECT_TRUE(d.Disconnect(bg_).has_value());
  auto st = d.Connect(bg_, target_, auth_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("ssh connect to 127.0.0.1:22: ", 0), 0u)
      << st.error().message();
}

TEST_F(IosXE, EmptyInterfaceListIsNoError) {
  FakeRouterOptions base;
  base.Exec = [](const std::string&, const std::string&) { return ExecReply{}; };
  start({}, std::move(base));
  auto d = connect();
  auto st = d->CollectState(bg_, {});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Interfaces.has_value());
  EXPECT_TRUE(st->Interfaces->empty());
  ASSERT_TRUE(st->BGPNeighbors.has_value());
  EXPECT_TRUE(st->BGPNeighbors->empty());
  EXPECT_FALSE(st->DomainErrors.has_value());
  EXPECT_EQ(st->ObservedConfig.size(), 16u);  // a blank configuration still has every key
}

TEST_F(IosXE, KeyboardInteractiveAndTrustOnFirstUse) {
  // A router offering only keyboard-interactive: every question gets the password.
  FakeRouterOptions kbd;
  kbd.KbdPrompts = {{"Password: ", "s3cret-pw"}, {"Token: ", "s3cret-pw"}};
  auto r = fakerouter::StartIosRouter({}, std::move(kbd));
  ASSERT_TRUE(r.has_value());
  ios_ = std::move(*r);
  target_ = drivers::Target{.Host = "127.0.0.1", .Port = ios_.Router->Port(), .Transport = "ssh"};
  auth_ = drivers::AuthProfile{.Username = "admin",
                               .Password = "s3cret-pw",
                               .SSHKnownHosts = dir_.write("known_hosts_tofu", "")};
  Driver refused(Options{.T = quick(), .Gate = gate_.get()});
  EXPECT_FALSE(refused.Connect(bg_, target_, auth_).has_value());  // an unknown host
  auth_.SSHTrustOnFirstUse = true;
  Driver d(Options{.T = quick(), .Gate = gate_.get()});
  auto st = d.Connect(bg_, target_, auth_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_NE(dir_.read("known_hosts_tofu").find(ios_.Router->HostKeyBase64()), std::string::npos);
  EXPECT_TRUE(
      ios_.Router->recorder().WaitForEvent("auth: keyboard-interactive 2 answers accepted", 1s));
}

TEST_F(IosXE, UnusableKeyAndNoPasswordFailsTheDial) {
  start();
  auth_.Password.clear();
  auth_.SSHKeyFile = dir_.write("id_bad", "not a key");
  Driver d(Options{.T = quick(), .Gate = gate_.get()});
  auto st = d.Connect(bg_, target_, auth_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message().rfind(fmt::format("ssh connect to 127.0.0.1:{}: ", target_.Port), 0),
      0u);
}

}  // namespace
}  // namespace nimbrook::iosxe
