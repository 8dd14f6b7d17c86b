#include "internal/drivers/frr/driver.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/sshcmd/work.h"
#include "testing/fakefrr/fake_frr.h"

namespace nimbrook::frr {
namespace {

using namespace std::chrono_literals;

using base::Context;
using sshcmd::Output;

using fakefrr::Router;
using FakeRunner = fakefrr::Runner;

constexpr char kBackup[] = "/home/frr/.nimbrook/nimbrook-frr-backup-t1.conf";
// The Nth load's file of the job tagged t1.
std::string loadFile(int n) {
  return fmt::format("/home/frr/.nimbrook/nimbrook-frr-config-t1-{}.tmp", n);
}

const std::string kRunning =
    "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n"
    "route-map RM-OLD permit 10\n"
    "route-map LOCAL permit 10\n"
    "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.2 route-map RM-OLD in\n"
    "!\nend";

// kRunning after an apply of "route-map RM-NEW permit 10": the managed RM-OLD purged.
const std::string kApplied =
    "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n"
    "route-map RM-NEW permit 10\n"
    "route-map LOCAL permit 10\n"
    "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.2 route-map RM-OLD in\n"
    "!\nend";
// What brings kRunning back over kApplied: the one managed object that differs.
const std::string kRestoreLoad = "no route-map RM-NEW permit 10\nroute-map RM-OLD permit 10\n";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.vtysh["show version"] = {{"FRRouting 8.4.4 (r1) on Linux(6.1.0).\nCopyright", {}}};
    router_.vtysh["show daemons"] = {{" zebra bgpd staticd", {}}};
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    router_.vtysh["write memory"] = {{"Building Configuration...\n[OK]", {}}};
    router_.clock = &clock_;
    driver_ = std::make_unique<Driver>(options());
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
  }
  // A driver of the job tagged `tag` on the fake router. A load still running there is looked
  // at again only at its bound, so each wait shows as one.
  Driver::Options options(std::string tag = "t1") {
    Driver::Options o;
    o.clock = &clock_;
    o.tag = std::move(tag);
    o.workPoll = std::chrono::hours(2);
    o.dial = [this](const Context&, const drivers::Target& t,
                    const drivers::AuthProfile&) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
      dialled_ = t;
      ++dials_;
      if (dialFails_) return base::Failf("ssh dial {}:22: connection refused", t.Host);
      return std::make_unique<FakeRunner>(&router_);
    };
    return o;
  }
  client::Artifact artifact(std::string text) {
    return client::Artifact{.Platform = "frr", .ConfigText = std::move(text)};
  }
  // The warnings a result carries: these, and when it failed naming the job's backup, the
  // note that the backup is kept on the router for its stated time, by the router's clock.
  std::vector<std::string> withKeptNote(const drivers::DriverResult& r,
                                        std::vector<std::string> warnings) {
    auto names = [](const std::vector<std::string>& lines) {
      return std::ranges::any_of(
          lines, [](const std::string& l) { return l.find(kBackup) != std::string::npos; });
    };
    if (!r.Success &&
        (r.Restore.find(kBackup) != std::string::npos || names(r.Errors) || names(warnings))) {
      warnings.push_back(drivers::KeptNote(kBackup, router_.now() + drivers::kNamedBackupKept));
    }
    return warnings;
  }
  // The running configuration before an apply, before the restore's reload, and after it.
  void runsAppliedThenRestored() {
    router_.vtysh["show running-config"] = {{kRunning, {}}, {kApplied, {}}, {kRunning, {}}};
  }

  Router router_;
  fakefrr::StepClock clock_{&router_.journal};
  drivers::Target dialled_;
  int dials_ = 0;
  bool dialFails_ = false;
  std::unique_ptr<Driver> driver_;
};

TEST(PurgeTest, TableGivesExactlyThesePurgeLinesInOrder) {
  const std::string cfg =
      "route-map RM-OUT permit 10\n"
      "route-map PEER-A deny 5\n"
      "  route-map CUSTOMER-IMPORT permit 10\n"
      "route-map RM-OUT deny 20\n"
      "route-map RM-OUT deny 20\n"
      "route-map LOCAL permit 10\n"
      "ip prefix-list PL-V4 seq 5 permit 10.0.0.0/8\n"
      "ip prefix-list PL-V4 seq 10 deny any\n"
      "ipv6 prefix-list nbrk-def6 seq 5 permit ::/0\n"
      "bgp community-list standard CL-X seq 5 permit 65000:1\n"
      "bgp community-list standard nbrk-y seq 5 permit 65000:2\n"
      "bgp community-list CL-W permit 65000:3\n"
      "bgp large-community-list expanded nbrk-cl-z seq 5 permit 1:2:3\n"
      "bgp as-path access-list ANY seq 5 permit .*\n"
      "! route-map RM-COMMENT permit 10\n";
  // Route maps lose their entries, never the map itself: bgpd 8.4 may still run a deleted map.
  EXPECT_EQ(buildManagedPurgeLines(cfg),
            "no route-map RM-OUT permit 10\nno route-map PEER-A deny 5\n"
            "no route-map CUSTOMER-IMPORT permit 10\nno route-map RM-OUT deny 20\n"
            "no ip prefix-list PL-V4\nno ipv6 prefix-list nbrk-def6\n"
            "no bgp community-list standard CL-X\n"
            "no bgp large-community-list standard nbrk-cl-z\nno bgp as-path access-list ANY");
  EXPECT_EQ(buildManagedPurgeLines("route-map LOCAL permit 10\n!\n"), "");
  struct Case {
    const char* name;
    bool managed;
  } routeMaps[] = {{"nbrk-a", true},    {"NBRK-a", true}, {"x-EXPORT", true},
                   {"x-export", false}, {"RMX", false},   {"", false}};
  for (const auto& c : routeMaps) EXPECT_EQ(isManagedRouteMap(c.name), c.managed) << c.name;
  EXPECT_FALSE(isManagedCommunityList("nbrk-x"));
  EXPECT_TRUE(isManagedCommunityList("nbrk-cl-x"));
}

TEST(TextHelpersTest, RedactionAndLoadableBackup) {
  EXPECT_EQ(redactSecrets("line 3: neighbor 1.1.1.1 password s3cr3t\n% Unknown"),
            "line 3: neighbor 1.1.1.1 password <redacted>\n% Unknown");
  EXPECT_EQ(redactSecrets("key 7 abc secret"), "key 7 <redacted> secret");
  EXPECT_EQ(loadableConfig(kRunning).substr(0, 20), "!\nfrr version 8.4.4\n");
  EXPECT_EQ(loadableConfig("no bang"), "no bang");
  EXPECT_EQ(missingDaemons(" zebra staticd", {"zebra", "bgpd"}), std::vector<std::string>{"bgpd"});
  // Whole names: another daemon's name holding "bgpd" is not bgpd.
  EXPECT_EQ(missingDaemons(" zebra bgpd-rr staticd", {"zebra", "bgpd"}),
            std::vector<std::string>{"bgpd"});
}

TEST_F(DriverTest, ConnectDefaultsPortAndValidatesPlatform) {
  EXPECT_EQ(dialled_.Port, 22);
  auto ok = driver_->ValidateCapabilities(Context::Background(), artifact(""));
  EXPECT_TRUE(ok->Supported);
  EXPECT_TRUE(ok->Errors.empty());
  auto no = driver_->ValidateCapabilities(Context::Background(), {.Platform = "vyos"});
  EXPECT_FALSE(no->Supported);
  EXPECT_EQ(no->Errors, std::vector<std::string>{
                            "artifact is for platform \"vyos\" but this driver handles frr"});

  Driver d(Driver::Options{
      .dial = [](auto&, auto&, auto&) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
        return base::Failf("ssh dial 127.0.0.1:22: refused");
      }});
  auto s = d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ssh connect to 127.0.0.1:22: ssh dial 127.0.0.1:22: refused");
  Driver np;
  auto p = np.Connect(Context::Background(), {.Host = "127.0.0.1", .Port = 2222}, {});
  EXPECT_EQ(p.error().message(), "no authentication method configured for 127.0.0.1");
}

TEST_F(DriverTest, ApplyBacksUpPurgesLoadsAndWaitsForCommit) {
  auto r =
      driver_->ApplyConfig(Context::Background(),
                           artifact("route-map RM-NEW permit 10\nroute-map RM-OLD permit 10"), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Status, "success");
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_EQ(r->Logs,
            (std::vector<std::string>{
                "backed up running config",
                "applying 3 config lines via vtysh -f (1 stale-object purge lines prepended)",
                "config applied, pending write memory"}));
  ASSERT_EQ(router_.loads.size(), 1u);
  EXPECT_EQ(
      router_.loads[0],
      "no route-map RM-OLD permit 10\nroute-map RM-NEW permit 10\nroute-map RM-OLD permit 10");
  EXPECT_TRUE(router_.files.at(kBackup).starts_with("!\nfrr version 8.4.4\n"));
  EXPECT_FALSE(router_.files.contains(loadFile(1)));

  auto c = driver_->Commit(Context::Background());
  EXPECT_EQ(c->Status, "success");
  EXPECT_EQ(c->Logs, std::vector<std::string>{"write memory: Building Configuration...\n[OK]"});
  // The backup was consumed.
  EXPECT_EQ(driver_->Rollback(Context::Background())->Errors,
            std::vector<std::string>{"no backup available for rollback"});
}

TEST(VtyLineLimitTest, ReleasesWithTheSmallBuffer) {
  struct Case {
    const char* version;
    std::optional<size_t> limit;
  } cases[] = {
      {"FRRouting 8.4.4 (r1) on Linux(6.1.0).\nCopyright", 4095},
      {"Hello\nFRRouting 7.5.1 (r1).", 4095},
      {"FRRouting 10.5.2 (r1).", 4095},
      {"FRRouting 10.6.0 (r1).", std::nullopt},
      {"FRRouting 11.0-dev (r1).", std::nullopt},
      {"FRRouting x.y", 4095},
      {"", 4095},
  };
  for (const auto& c : cases) EXPECT_EQ(vtyLineLimit(c.version), c.limit) << c.version;
}

// A line longer than FRR 8.4's vty buffer holds vtysh -f until its bound: it is refused before
// anything is sent. A release with a larger buffer gets the line, and its own answer is the
// cause reported.
TEST_F(DriverTest, ALineLongerThanTheVtyBufferIsRefusedBeforeAnythingIsSent) {
  auto withLine = [](size_t bytes) {
    const std::string head = " description ";
    return "interface eth0\n" + head + std::string(bytes - head.size(), 'x') + "\nexit";
  };
  auto fits = driver_->ApplyConfig(Context::Background(), artifact(withLine(4095)), {});
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->Success) << (fits->Errors.empty() ? "" : fits->Errors[0]);
  ASSERT_EQ(router_.loads.size(), 1u);
  EXPECT_NE(router_.loads[0].find(withLine(4095)), std::string::npos);

  router_.loads.clear();
  router_.cmds.clear();
  auto over = driver_->ApplyConfig(Context::Background(), artifact(withLine(4096)), {});
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->Success);
  EXPECT_EQ(over->Errors,
            std::vector<std::string>{
                "artifact line 2 (4096 bytes): \" description "
                "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" is longer than the 4095 bytes "
                "this FRR release reads as one line; nothing was sent"});
  EXPECT_TRUE(router_.cmds.empty());
  EXPECT_TRUE(router_.loads.empty());

  router_.vtysh["show version"] = {{"FRRouting 10.6.0 (r1) on Linux(6.12.0).", {}}};
  Driver later(options("t2"));
  ASSERT_TRUE(later.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
  runsAppliedThenRestored();
  const std::string tooLong = "% Command is too long.";
  router_.loadReplies = {Output{tooLong, {}, tooLong.size(), false, 0}};
  auto refused = later.ApplyConfig(Context::Background(), artifact(withLine(4096)), {});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->Errors,
            std::vector<std::string>{"vtysh apply failed: FRR refused a line longer than it "
                                     "reads (\"% Command is too long.\")"});
  EXPECT_EQ(refused->Restore, "restored the pre-apply configuration");
}

TEST_F(DriverTest, DryRunAndEmptyArtifactStillTakeTheBackup) {
  auto dry = driver_->ApplyConfig(Context::Background(), artifact("x"), {.DryRun = true});
  EXPECT_EQ(dry->Status, "skipped");
  EXPECT_TRUE(dry->Success);
  EXPECT_EQ(dry->Logs,
            (std::vector<std::string>{"backed up running config", "dry-run: skipping apply"}));
  auto empty = driver_->ApplyConfig(Context::Background(), artifact(""), {});
  EXPECT_EQ(empty->Status, "success");
  EXPECT_FALSE(empty->NeedsConfirm);
  EXPECT_EQ(empty->Logs.back(), "empty config, nothing to apply");
  EXPECT_TRUE(router_.loads.empty());
  EXPECT_TRUE(router_.files.contains(kBackup));
}

TEST_F(DriverTest, FailedLoadIsRestoredAndReportedFailed) {
  const Output rejected{
      "line 2: % Unknown command: neighbor 10.0.0.2 password hunter2",
      base::Error("command \"sudo vtysh -f ...\": Process exited with status 2\n"
                  "line 2: % Unknown command: neighbor 10.0.0.2 password hunter2")};
  for (bool restoreFails : {false, true}) {
    SCOPED_TRACE(restoreFails ? "restore fails" : "restore works");
    router_.loads.clear();
    router_.loadReplies = {rejected};
    // The backup, what runs before the restore's reload, the read-back.
    router_.vtysh["show running-config"] = {
        {kRunning, {}}, {kApplied, {}}, {restoreFails ? kApplied : kRunning, {}}};
    if (restoreFails) router_.loadReplies.push_back(Output{"", base::Error("load timed out")});
    auto r =
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_FALSE(r->NeedsConfirm);
    // The agent's words; the verdict and the backup's path; what the router said, last.
    EXPECT_EQ(r->Errors, std::vector<std::string>{"vtysh apply failed: the load (vtysh -f): "
                                                  "Process exited with status 2"});
    EXPECT_EQ(r->Logs[2],
              "vtysh output: line 2: % Unknown command: neighbor 10.0.0.2 password <redacted>");
    // The agent's own shell line is in the log, never in the error.
    EXPECT_EQ(r->Logs[3], "the load ran: \"sudo vtysh -f ...\"");
    ASSERT_EQ(router_.loads.size(), 2u);
    EXPECT_EQ(router_.loads[1], kRestoreLoad);
    const std::string refused = "line 2: % Unknown command: neighbor 10.0.0.2 password <redacted>";
    if (restoreFails) {
      // A reload that ended is reported as the read-back shows the router after it.
      EXPECT_EQ(r->Restore, std::string("restore failed: load timed out; the router does not "
                                        "run the pre-apply configuration; restore manually from ") +
                                kBackup);
      EXPECT_FALSE(r->Restored);
      EXPECT_EQ(r->RouterOutput,
                "left on the router: route-map RM-NEW permit 10\nnot put back: route-map RM-OLD "
                "permit 10\n" +
                    refused);
    } else {
      EXPECT_EQ(r->Restore, "restored the pre-apply configuration");
      EXPECT_TRUE(r->Restored);
      EXPECT_EQ(r->RouterOutput, refused);
      EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    }
  }
  // The backup stays for a Rollback.
  router_.vtysh["show running-config"] = {{kApplied, {}}, {kRunning, {}}};
  EXPECT_EQ(driver_->Rollback(Context::Background())->Status, "success");
}

// vtysh -f exits 0 when a daemon refuses a transaction of the file, and drops the valid lines
// grouped into it: the apply fails on the output and is restored, so a Commit never saves it.
// A notice of a line that took stays a warning.
TEST_F(DriverTest, ALoadRefusedWithExitZeroFailsTheApply) {
  const std::string refused =
      "% Configuration failed.\n\nError type: validation\nError description: blackhole: "
      "Nexthop interface name can not be from reserved keywords(Null0, reject, blackhole)\nThe "
      "following commands were dynamically grouped into the same transaction and rejected:\n- "
      "ip route 10.202.0.0/16 blackhole nexthop-vrf CUST\n- ip route 10.203.0.0/16 blackhole";
  struct Case {
    const char* name;
    std::string printed;
    bool applied;
  } cases[] = {
      {"a transaction refused", refused, false},
      {"one command refused", "% [BGP] Argument form is unsupported or malformed.", false},
      {"a notice", "There is already same aggregate network.", true},
      {"a deprecated command", "% \"log monitor\" is deprecated and does nothing.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runsAppliedThenRestored();
    router_.loads.clear();
    Output printed{c.printed, {}, c.printed.size(), false, 0};
    router_.loadReplies = {printed};
    auto r = driver_->ApplyConfig(
        Context::Background(),
        artifact("route-map RM-NEW permit 10\nip route 10.202.0.0/16 blackhole nexthop-vrf "
                 "CUST\nip route 10.203.0.0/16 blackhole"),
        {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, c.applied);
    EXPECT_EQ(r->NeedsConfirm, c.applied);
    if (c.applied) {
      EXPECT_EQ(r->Warnings, std::vector<std::string>{"vtysh -f notices: " + c.printed});
      EXPECT_EQ(router_.loads.size(), 1u);
    } else {
      EXPECT_EQ(r->Errors, std::vector<std::string>{
                               "vtysh apply failed: vtysh -f exited 0 but FRR refused part of "
                               "the load:"});
      EXPECT_EQ(r->RouterOutput, c.printed);
      EXPECT_EQ(r->Restore, "restored the pre-apply configuration");
      EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
      ASSERT_EQ(router_.loads.size(), 2u);
      EXPECT_EQ(router_.loads[1], kRestoreLoad);
    }
  }
}

// vtysh -f can exit 0 although bgpd died under it: every load is followed by a look at the
// daemons, and a missing one fails the step that loaded (nothing is saved after it).
TEST_F(DriverTest, DaemonLostDuringALoadFailsThatStep) {
  const Output up{" zebra bgpd staticd", {}}, down{" zebra staticd", {}};
  const std::string lost =
      "required FRR daemon(s) not running after the load: bgpd (`show daemons`: \"zebra "
      "staticd\")";
  struct Case {
    const char* name;
    std::deque<Output> daemons;  // from the pre-apply check on
    std::vector<std::string> errors;
    std::string restore;
  } cases[] = {
      {"bgpd gone after the apply: the restore cannot help",
       {up, down},
       {"vtysh apply failed: " + lost},
       "restore failed: " + lost + "; restore manually from " + kBackup},
      {"bgpd back (restarted) by the time of the restore",
       {up, down, up},
       {"vtysh apply failed: " + lost},
       "restored the pre-apply configuration"},
      {"daemon check unreadable after the load", {up, {"", base::Error("vtysh: timeout")}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.loads.clear();
    router_.vtysh["show daemons"] = c.daemons;
    router_.vtysh["show running-config"] = {{kRunning, {}}, {kApplied, {}}, {kRunning, {}}};
    auto r =
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Errors, c.errors);
    EXPECT_EQ(r->Restore, c.restore);
    EXPECT_EQ(r->Status, c.errors.empty() ? "success" : "failed");
    EXPECT_EQ(r->NeedsConfirm, c.errors.empty());
  }

  // A rollback whose reload lost bgpd fails and does not write memory.
  router_.vtysh["show daemons"] = {up, down};
  router_.vtysh["show running-config"] = {{kApplied, {}}, {kRunning, {}}};
  router_.vtyshCmds.clear();
  auto rb = driver_->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "failed");
  EXPECT_TRUE(rb->Errors.empty()) << rb->Errors[0];
  EXPECT_TRUE(rb->Restore.starts_with("rollback apply failed: " + lost)) << rb->Restore;
  EXPECT_EQ(std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "write memory"), 0);
}

TEST_F(DriverTest, DaemonCheckTriesThreeTimesWithTwoWaits) {
  router_.vtysh["show daemons"] = {{" zebra staticd\n", {}}};
  auto r = driver_->ApplyConfig(Context::Background(), artifact("x"), {});
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Errors, std::vector<std::string>{
                           "required FRR daemon(s) not running: bgpd (deploy aborted; `show "
                           "daemons`: \"zebra staticd\")"});
  EXPECT_EQ(clock_.waits,
            (std::vector<base::Duration>{std::chrono::seconds(3), std::chrono::seconds(3)}));
  EXPECT_EQ(std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "show daemons"), 3);
  EXPECT_TRUE(router_.loads.empty());
  EXPECT_TRUE(
      driver_->Commit(Context::Background())
          ->Errors[0]
          .starts_with("config is LIVE but NOT saved: it is in the running configuration and will "
                       "be lost on the "
                       "next restart. Re-run the deploy once the daemons are up, or save manually "
                       "with `vtysh -c "
                       "\"write memory\"`. Cause: required FRR daemon(s) not running: bgpd"));

  router_.vtysh["show daemons"] = {{"", base::Error("vtysh: connection refused")}};
  auto w = driver_->ApplyConfig(Context::Background(), artifact("x"), {});
  EXPECT_EQ(w->Status, "success");
  EXPECT_EQ(w->Warnings, std::vector<std::string>{"could not verify FRR daemons are running "
                                                  "(vtysh: connection refused); proceeding"});
}

TEST(CompareConfigsTest, OnlyWhatTheRouterRunsCounts) {
  const std::string backup =
      "!\nfrr version 8.4.4\nfrr defaults traditional\nhostname r1\n!\n"
      "ip route 10.99.0.0/16 blackhole\n!\n"
      "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.3 remote-as 65003\n"
      " !\n address-family ipv4 unicast\n  neighbor 10.0.0.2 route-map RM-OLD out\n"
      " exit-address-family\nexit\n!\n"
      "route-map RM-OLD permit 10\n match ip address prefix-list PL-OLD\nexit\n!\nend";
  struct Case {
    const char* name;
    std::string have;
    std::vector<std::string> left, missing;
  } cases[] = {
      {"FRR's own rewrites: header, version, comments, order in and of blocks",
       "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.5\n"
       "frr defaults traditional\nhostname r1\n!\n"
       "route-map RM-OLD permit 10\n match ip address prefix-list PL-OLD\nexit\n!\n"
       "router bgp 65001\n neighbor 10.0.0.3 remote-as 65003\n neighbor 10.0.0.2 remote-as 65002\n"
       " !\n address-family ipv4 unicast\n  neighbor 10.0.0.2 route-map RM-OLD out\n"
       " exit-address-family\nexit\n!\nip route 10.99.0.0/16 blackhole\r\n!\nend\n",
       {},
       {}},
      {"lines left by the artifact, named with their blocks",
       backup + "\nip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16\nip route 10.77.0.0/16 "
                "blackhole\nrouter bgp 65001\n address-family ipv4 unicast\n  neighbor 10.0.0.2 "
                "route-map RM-OLD in\n exit-address-family\nexit\n",
       {"ip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16", "ip route 10.77.0.0/16 blackhole",
        "router bgp 65001 > address-family ipv4 unicast > neighbor 10.0.0.2 route-map RM-OLD in"},
       {}},
      {"a line not put back, and the same line in another block",
       "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.3 remote-as 65003\n"
       " address-family ipv4 unicast\n  neighbor 10.0.0.2 route-map RM-OLD out\n"
       " exit-address-family\nexit\nroute-map RM-OLD permit 10\nexit\n"
       "route-map RM-OLD permit 20\n match ip address prefix-list PL-OLD\nexit\n"
       "ip route 10.99.0.0/16 blackhole\nhostname r1\nfrr defaults traditional\n",
       {"route-map RM-OLD permit 20",
        "route-map RM-OLD permit 20 > match ip address prefix-list "
        "PL-OLD"},
       {"route-map RM-OLD permit 10 > match ip address prefix-list PL-OLD"}},
      {"a block opened twice is one block, a line twice one line",
       backup + "\nip route 10.99.0.0/16 blackhole\nrouter bgp 65001\n neighbor 10.0.0.2 "
                "remote-as 65002\nexit\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const configDifference d = compareConfigs(backup, c.have);
    EXPECT_EQ(d.Left, c.left);
    EXPECT_EQ(d.Missing, c.missing);
    EXPECT_EQ(d.empty(), c.left.empty() && c.missing.empty());
  }
}

// With `service password-encryption` every daemon salts the vty passwords itself: FRR 8.4
// printed three forms of each before a reload of its running configuration and one after it
// (captured from zebra, bgpd and staticd). They are one password; a password really missing,
// added or changed still counts.
TEST(CompareConfigsTest, SaltedFormsOfOnePasswordAreOne) {
  const std::string before =
      base::ReadFile(std::string(NB_FRR_TESTDATA) + "/password_encryption_before_reload.txt")
          .value_or("");
  const std::string after =
      base::ReadFile(std::string(NB_FRR_TESTDATA) + "/password_encryption_after_reload.txt")
          .value_or("");
  ASSERT_NE(before.find("password 8 tLUZaZH9L7Ty."), std::string::npos);
  ASSERT_NE(after.find("enable password 8 utJn7mXIwwCcE"), std::string::npos);
  auto without = [](std::string cfg, std::string_view prefix) {
    std::string out;
    std::stringstream ss(cfg);
    for (std::string l; std::getline(ss, l);) {
      if (!l.starts_with(prefix)) out += l + "\n";
    }
    return out;
  };
  const std::string changed = without(after, "password 8 ") + "password 8 Zq0f7Yb1xYz2k\n";
  struct Case {
    const char* name;
    std::string want, have;
    std::vector<std::string> left, missing;
  } cases[] = {
      {"backup before a reload, read back after it", before, after, {}, {}},
      {"the other way round",
       after,
       before,
       {"password 8 tLUZaZH9L7Ty.", "enable password 8 eBNl.176A5ijM", "password 8 wIeM3KXosR6p.",
        "enable password 8 xyUNZH7X2pOHQ"},
       {}},
      {"unchanged", before, before, {}, {}},
      {"a password missing",
       before,
       without(after, "enable password "),
       {},
       {"enable password 8 eBNl.176A5ijM", "enable password 8 xyUNZH7X2pOHQ",
        "enable password 8 utJn7mXIwwCcE"}},
      {"a password added",
       without(before, "enable password "),
       after,
       {"enable password 8 utJn7mXIwwCcE"},
       {}},
      {"another password",
       before,
       changed,
       {"password 8 Zq0f7Yb1xYz2k"},
       {"password 8 tLUZaZH9L7Ty.", "password 8 wIeM3KXosR6p.", "password 8 TXkb6RBpL6FGo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const configDifference d = compareConfigs(c.want, c.have);
    EXPECT_EQ(d.Left, c.left);
    EXPECT_EQ(d.Missing, c.missing);
  }
}

// A restore loads what brings the backup back and no more: the managed objects that differ
// (purged, then loaded whole in the backup's order), and each other line the router lacks,
// with the block lines that hold it and the lines that close them. An interface block goes
// whole: the kernel drops a secondary address with its primary while zebra keeps its line.
TEST(RestoreLoadTest, OnlyWhatDiffersWithItsBlocks) {
  const std::string backup =
      "!\nfrr version 8.4.4\nfrr defaults traditional\nhostname r1\nservice password-encryption\n"
      "!\npassword 8 tLUZaZH9L7Ty.\n!\n"
      "interface eth1\n description uplink\n ip address 10.255.5.1/24\n ip address "
      "10.255.5.2/24\nexit\n!\ninterface eth2\n ip address 10.255.6.1/24\nexit\n!\n"
      "vrf CUST\n ip route 10.9.0.0/16 blackhole\nexit-vrf\n!\n"
      "router bgp 65001\n bgp router-id 10.0.0.1\n neighbor 10.0.0.2 remote-as 65002\n !\n"
      " address-family ipv4 unicast\n  network 10.1.0.0/16\n"
      "  neighbor 10.0.0.2 route-map RM-IN in\n exit-address-family\n !\n"
      " address-family ipv6 unicast\n  neighbor 10.0.0.2 activate\n exit-address-family\nexit\n!\n"
      "ip prefix-list PL-BIG seq 5 permit 10.1.0.0/24\nip prefix-list PL-BIG seq 10 permit "
      "10.2.0.0/24\n"
      "ip prefix-list CUST seq 5 permit 10.5.0.0/24\nip prefix-list CUST seq 10 permit "
      "10.6.0.0/24\n!\n"
      "bgp community-list standard CL-TAG seq 5 permit 65001:1\n!\n"
      "route-map RM-IN permit 10\n match ip address prefix-list PL-BIG\n call RM-SUB\n on-match "
      "goto 30\nexit\n!\n"
      "route-map RM-IN permit 20\n match community CL-TAG\nexit\n!\n"
      "route-map LOCAL permit 10\n set local-preference 200\nexit\n!\n"
      "bfd\n peer 10.0.0.2\n  detect-multiplier 3\n exit\n !\nexit\n!\nend";
  struct Case {
    const char* name;
    std::string running, load;
  } cases[] = {
      {"the router runs the backup: nothing", backup, ""},
      {"a line deep in a block",
       [&] {
         std::string r = backup;
         r.replace(r.find("  network 10.1.0.0/16\n"), 22, "");
         r.replace(r.find("  detect-multiplier 3"), 21, "  detect-multiplier 5");
         return r;
       }(),
       "router bgp 65001\n address-family ipv4 unicast\n  network 10.1.0.0/16\n "
       "exit-address-family\nexit\nbfd\n peer 10.0.0.2\n  detect-multiplier 3\n exit\nexit\n"},
      {"managed objects the artifact changed or added: purged, and the backup's loaded whole",
       [&] {
         std::string r = backup;
         r.replace(r.find(" on-match goto 30\n"), 18, "");
         r.replace(r.find("ip prefix-list PL-BIG seq 10 permit 10.2.0.0/24"), 47,
                   "ip prefix-list PL-BIG seq 10 permit 10.3.0.0/24");
         return r +
                "\nroute-map RM-NEW permit 10\nexit\nbgp as-path access-list AS-X seq 5 permit "
                "_1_\n";
       }(),
       "no route-map RM-IN permit 10\nno route-map RM-NEW permit 10\nno ip prefix-list "
       "PL-BIG\nno bgp as-path access-list AS-X\n"
       "ip prefix-list PL-BIG seq 5 permit 10.1.0.0/24\nip prefix-list PL-BIG seq 10 permit "
       "10.2.0.0/24\n"
       "route-map RM-IN permit 10\n match ip address prefix-list PL-BIG\n call RM-SUB\n on-match "
       "goto 30\nexit\n"},
      {"a managed object purged by the apply, an unmanaged list's entry and a VRF's route gone",
       [&] {
         std::string r = backup;
         r.replace(r.find("bgp community-list standard CL-TAG seq 5 permit 65001:1\n"), 57, "");
         r.replace(r.find("ip prefix-list CUST seq 5 permit 10.5.0.0/24\n"), 45, "");
         r.replace(r.find(" ip route 10.9.0.0/16 blackhole\n"), 32, "");
         return r;
       }(),
       "vrf CUST\n ip route 10.9.0.0/16 blackhole\nexit-vrf\n"
       "ip prefix-list CUST seq 5 permit 10.5.0.0/24\n"
       "bgp community-list standard CL-TAG seq 5 permit 65001:1\n"},
      {"an interface's primary address gone, another's line left: that block whole, in order",
       [&] {
         std::string r = backup;
         r.replace(r.find(" ip address 10.255.5.1/24\n"), 26, "");
         r.replace(r.find(" ip address 10.255.6.1/24\n"), 26,
                   " ip address 10.255.6.1/24\n ip address 10.255.6.9/24\n");
         return r;
       }(),
       "interface eth1\n description uplink\n ip address 10.255.5.1/24\n ip address "
       "10.255.5.2/24\nexit\n"},
      {"an interface's description changed: the block whole",
       [&] {
         std::string r = backup;
         r.replace(r.find(" description uplink"), 19, " description core");
         return r;
       }(),
       "interface eth1\n description uplink\n ip address 10.255.5.1/24\n ip address "
       "10.255.5.2/24\nexit\n"},
      {"an unmanaged route map's line changed: its entry header and the line",
       [&] {
         std::string r = backup;
         r.replace(r.find(" set local-preference 200"), 25, " set local-preference 300");
         return r;
       }(),
       "route-map LOCAL permit 10\n set local-preference 200\nexit\n"},
      {"the salted password as another daemon printed it, a block the router lacks whole",
       [&] {
         std::string r = backup;
         r.replace(r.find("password 8 tLUZaZH9L7Ty."), 24, "password 8 TXkb6RBpL6FGo");
         r.replace(r.find("bfd\n"), r.find("!\nend") - r.find("bfd\n"), "");
         return r;
       }(),
       "password 8 tLUZaZH9L7Ty.\nbfd\n peer 10.0.0.2\n  detect-multiplier 3\n exit\nexit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const restoreLoad rl = buildRestoreLoad(backup, c.running);
    EXPECT_EQ(rl.Text, c.load);
    EXPECT_EQ(rl.PurgeLines + rl.BackupLines,
              static_cast<size_t>(std::count(c.load.begin(), c.load.end(), '\n')));
    // Nothing to load only when the router shows every line of the backup.
    EXPECT_EQ(c.load.empty(), compareConfigs(backup, c.running).empty());
  }
  // A backup in FRR's older form, blocks ended by "!" alone: FRR walks up out of a block by
  // itself, so no closing line is made up.
  EXPECT_EQ(buildRestoreLoad("route-map LOCAL permit 10\n set metric 5\n!\nip prefix-list X "
                             "seq 5 permit any\n!\n",
                             "route-map LOCAL permit 10\n!\n")
                .Text,
            "route-map LOCAL permit 10\n set metric 5\nip prefix-list X seq 5 permit any\n");
}

// A Rollback reloads the backup (with the purge), reads the running configuration back, and
// saves only a configuration the router shows as the pre-apply one. Success says whether the
// router runs, and would boot into, the pre-apply configuration.
TEST_F(DriverTest, RollbackIsWhatTheReadBackShows) {
  // The router already binds a route map it does not define: a restore puts that back too.
  const std::string pre = kRunning +
                          "\nrouter bgp 65001\n neighbor 10.0.0.4 route-map RM-GONE "
                          "out\nexit\n";
  const std::string backup = loadableConfig(pre);
  const std::string left =
      backup +
      "\nip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16\nip route 10.77.0.0/16 blackhole\n"
      "router bgp 65001\n neighbor 10.0.0.2 password \"it's \\\"Hunter2\\\"\"\n"
      " neighbor 10.0.0.2 description form 7 key 7 s3cr3t\nexit\n";
  const std::string dangling = "route-map RM-GONE is bound to 10.0.0.4 but not defined";
  // No deadline: the agent waits for the reload past its router-side bound.
  const std::string reloading =
      "reloading 8 lines of the pre-apply config after 1 stale-object purge lines, waiting up "
      "to 1h0m5s for its end (the router stops it only after 1h0m0s); the rest runs as it is";
  const Output saved{"Building Configuration...\n[OK]", {}}, diskFull{"", base::Error("disk full")};
  const std::string notSaved =
      "rollback applied but not saved: the previous config is back in the running "
      "configuration. Startup config was never overwritten, so a restart also lands on it. "
      "Cause: disk full";
  struct Case {
    const char* name;
    Output readBack, save;
    bool commitCut;  // a Commit before the rollback lost its write memory's end
    bool success;
    std::string status;
    std::vector<std::string> logs, warnings;
    // How the rollback ended when it failed: the verdict's start, then, after ":\n", what
    // the router shows; empty: no failure.
    std::string error;
    bool saves;  // the rollback sends write memory
  } cases[] = {
      {"shows the backup, saved",
       {pre, {}},
       saved,
       false,
       true,
       "success",
       {"rolled back to pre-apply config", "write memory: Building Configuration...\n[OK]"},
       {dangling},
       "",
       true},
      {"shows the backup, not saved: runs and boots into it",
       {pre, {}},
       diskFull,
       false,
       true,
       "partial",
       {},
       {notSaved, dangling},
       "",
       true},
      {"shows the backup, not saved after a commit whose save was cut off",
       {pre, {}},
       diskFull,
       true,
       false,
       "partial",
       {},
       {"rollback applied but not saved: the previous config is back in the running "
        "configuration, but the commit's write memory was cut off before its end was seen, so "
        "the startup config may hold the deployed one and a restart may land on it. Cause: "
        "disk full",
        dangling},
       "",
       true},
      {"lines of the artifact left: named, masked, not saved",
       {"Building configuration...\n\nCurrent configuration:\n" + left, {}},
       saved,
       false,
       false,
       "partial",
       {"left on the router: ip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16",
        "left on the router: ip route 10.77.0.0/16 blackhole",
        "left on the router: router bgp 65001 > neighbor 10.0.0.2 password <redacted>",
        "left on the router: router bgp 65001 > neighbor 10.0.0.2 description form 7 key 7 "
        "<redacted>"},
       {"rollback not saved: the running configuration is not the pre-apply one, and saving "
        "would write it into the startup configuration, which the deploy never overwrote",
        dangling},
       std::string("rollback partial: the router does not run the pre-apply configuration; "
                   "restore manually from ") +
           kBackup +
           ":\nleft on the router: ip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16\nleft on "
           "the router: ip route 10.77.0.0/16 blackhole\nleft on the router: router bgp 65001 "
           "> neighbor 10.0.0.2 password <redacted>\nleft on the router: router bgp 65001 > "
           "neighbor 10.0.0.2 description form 7 key 7 <redacted>",
       false},
      {"a line of the backup not put back",
       {"!\nroute-map LOCAL permit 10\n" + pre.substr(pre.find("router bgp")), {}},
       saved,
       false,
       false,
       "partial",
       {"not put back: route-map RM-OLD permit 10"},
       {"rollback not saved: the running configuration is not the pre-apply one, and saving "
        "would write it into the startup configuration, which the deploy never overwrote",
        "route-map RM-OLD is bound to 10.0.0.2 but not defined", dangling},
       "rollback partial: the router does not run the pre-apply configuration; restore "
       "manually from /home/frr/.nimbrook/nimbrook-frr-backup-t1.conf:\nnot put back: route-map "
       "RM-OLD permit 10",
       false},
      {"read-back refused",
       {"", base::Error("command: Process exited with status 1\nvtysh: timeout")},
       saved,
       false,
       false,
       "failed",
       {},
       {},
       "rollback not confirmed: read back running config: command: Process exited with status "
       "1; the backup was reloaded:\nvtysh: timeout",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{pre, {}}};
    router_.vtysh["write memory"] = {saved};
    ASSERT_TRUE(
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})
            ->Success);
    if (c.commitCut) {
      router_.vtysh["write memory"] = {fakefrr::ConnectionReset("sudo vtysh -c 'write memory'")};
      ASSERT_FALSE(driver_->Commit(Context::Background())->Success);
    }
    // The reload reads what runs (the apply's objects, purged first), then the read-back.
    router_.vtysh["show running-config"] = {{"!\nroute-map RM-NEW permit 10\n", {}}, c.readBack};
    router_.vtysh["write memory"] = {c.save};
    router_.loads.clear();
    router_.vtyshCmds.clear();
    auto r = driver_->Rollback(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Status, c.status);
    std::vector<std::string> logs = {reloading};
    logs.insert(logs.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(r->Logs, logs);
    EXPECT_EQ(r->Warnings, withKeptNote(*r, c.warnings));
    EXPECT_TRUE(r->Errors.empty()) << r->Errors[0];
    EXPECT_EQ(r->Restored, c.success);
    if (!c.error.empty()) {
      const size_t cut = c.error.find(":\n");
      EXPECT_TRUE(r->Restore.starts_with(c.error.substr(0, cut))) << r->Restore;
      EXPECT_EQ(r->RouterOutput, cut == std::string::npos ? "" : c.error.substr(cut + 2));
    }
    // Every line of the backup but FRR's header: the router runs none of them.
    ASSERT_EQ(router_.loads.size(), 1u);
    EXPECT_EQ(router_.loads[0],
              "no route-map RM-NEW permit 10\nroute-map RM-OLD permit 10\nroute-map LOCAL permit "
              "10\nrouter bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.2 "
              "route-map RM-OLD in\nrouter bgp 65001\n neighbor 10.0.0.4 route-map RM-GONE "
              "out\nexit\n");
    EXPECT_EQ(std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "write memory"),
              c.saves ? 1 : 0);
    // Only a rollback that saved consumes the backup: another one loads the same file again.
    router_.vtysh["show running-config"] = {{pre, {}}};
    router_.vtysh["write memory"] = {saved};
    auto again = driver_->Rollback(Context::Background());
    EXPECT_EQ(again->Errors.empty() ? "" : again->Errors[0],
              c.status == "success" ? "no backup available for rollback" : "");
  }

  ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact("x"), {}));
  router_.vtysh["show daemons"] = {{"zebra", {}}};
  auto down = driver_->Rollback(Context::Background());
  EXPECT_TRUE(down->Restore.ends_with(kBackup)) << down->Restore;
  EXPECT_TRUE(down->Restore.starts_with("rollback could not run: required FRR daemon(s)"));
}

// A restore never runs on what is left of the caller's time: the restore after a failed apply
// and a Rollback short of the budget get a fresh context of the whole restore budget, on a new
// connection when the end of an operation's context closed the old one.
TEST_F(DriverTest, RestoresGetTheWholeBudgetOnALiveConnection) {
  auto freshBudget = [&](size_t from) {
    ASSERT_LT(from, router_.left.size());
    for (size_t i = from; i < router_.left.size(); ++i) {
      ASSERT_TRUE(router_.left[i]) << router_.cmds[i];
      EXPECT_GT(*router_.left[i], kRestoreBudget - std::chrono::minutes(1)) << router_.cmds[i];
    }
  };
  {
    SCOPED_TRACE("the apply's context ends during its load");
    runsAppliedThenRestored();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    router_.onLoad = cancel;
    auto r = driver_->ApplyConfig(ctx, artifact("route-map RM-NEW permit 10"), {});
    cancel();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->Errors, std::vector<std::string>{"vtysh apply failed: context canceled"});
    EXPECT_EQ(dials_, 2);
    EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                        "the operation ended during the apply; restoring under a fresh 15m0s "
                        "context"),
              r->Logs.end());
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    ASSERT_EQ(router_.loads.size(), 2u);
    EXPECT_EQ(router_.loads[1], kRestoreLoad);
  }
  {
    SCOPED_TRACE("the same, and the router cannot be reached again");
    runsAppliedThenRestored();
    router_.loads.clear();
    dials_ = 0;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    router_.onLoad = [&, cancel = cancel] {
      dialFails_ = true;
      cancel();
    };
    auto r = driver_->ApplyConfig(ctx, artifact("route-map RM-NEW permit 10"), {});
    cancel();
    dialFails_ = false;
    EXPECT_EQ(router_.loads.size(), 1u);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_EQ(r->Restore,
              std::string("restore failed: ssh connect to 127.0.0.1:22: ssh dial 127.0.0.1:22: "
                          "connection refused; restore manually from ") +
                  kBackup);
  }
  {
    SCOPED_TRACE("a failed load with time left restores under the budget too");
    runsAppliedThenRestored();
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.loads.clear();
    router_.loadReplies = {Output{"", base::Error("line 1: % Unknown command")}};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = driver_->ApplyConfig(ctx, artifact("route-map RM-NEW permit 10"), {});
    cancel();
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    size_t at = router_.cmds.size();
    while (at > 0 && !router_.cmds[at - 1].starts_with("sudo vtysh -c 'show running-config'")) {
      --at;
    }
    ASSERT_GT(at, 0u);
    freshBudget(at - 1);
  }
  {
    SCOPED_TRACE("a rollback with little time left");
    runsAppliedThenRestored();
    ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact("x"), {})->Success);
    const size_t from = router_.cmds.size();
    auto [late, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = driver_->Rollback(late);
    cancel();
    EXPECT_EQ(r->Status, "success") << (r->Errors.empty() ? "" : r->Errors[0]);
    freshBudget(from);
  }
  {
    SCOPED_TRACE("a rollback after the job's time-out closed the connection");
    runsAppliedThenRestored();
    ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact("x"), {})->Success);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    router_.vtysh["show bgp summary json"] = {{"{}", {}}};
    cancel();
    (void)driver_->ValidatePostDeploy(ctx, artifact("x"));  // its watch closes the connection
    // What runs, as the rollback's own two reads find it: set only now, since whether the
    // validation's read went out before its watch closed the connection is a race.
    router_.vtysh["show running-config"] = {{kApplied, {}}, {kRunning, {}}};
    dials_ = 0;
    router_.loads.clear();
    auto r = driver_->Rollback(Context::Background());
    EXPECT_EQ(r->Status, "success") << (r->Errors.empty() ? "" : r->Errors[0]);
    EXPECT_EQ(dials_, 1);
    EXPECT_EQ(router_.loads.size(), 1u);
  }
}

// A load runs under `timeout` on the router and is recorded there. One whose end the agent did
// not see (the connection reset, the context's end cut it, the agent's own limit ran out) may
// still run there: the restore, on a new connection, finds its record and waits until the
// router shows it ended, at the latest its bound, counted on the router from its start. A
// process the login cannot see is waited out to its bound.
TEST_F(DriverTest, ALoadWhoseEndWasNotSeenIsWaitedOutBeforeTheRestore) {
  const std::string loadCmd = "sudo timeout -k 2 20 vtysh -f '" + loadFile(1) + "'";
  const std::string restoreCmd = "sudo timeout -k 2 3600 vtysh -f '" + loadFile(2) + "'";
  // The channel took 8s to open: the router's record counts from the load's start there.
  sshcmd::Output lateStart = fakefrr::ConnectionReset(loadCmd);
  lateStart.StartedWithin = 8s;
  struct Case {
    const char* name;
    fakefrr::LoadReply reply;
    bool cancelDuringLoad, hidepid;
    base::Duration poll;
    std::vector<base::Duration> waits;
    int dials;  // new connections for the restore
    std::string error;
  } cases[] = {
      {"the connection is reset 10s into the load",
       {fakefrr::ConnectionReset(loadCmd), 10s},
       false,
       false,
       2h,
       {17s},
       1,
       "vtysh apply failed: the load (vtysh -f): Socket error: Connection reset by peer"},
      {"the same, after 8s of opening the channel",
       {lateStart, 10s},
       false,
       false,
       2h,
       {17s},
       1,
       "vtysh apply failed: the load (vtysh -f): Socket error: Connection reset by peer"},
      {"the load ends 4s after the agent gave up: the wait ends with it",
       {fakefrr::ConnectionReset(loadCmd), 10s, 4s},
       false,
       false,
       5s,
       {5s},
       1,
       "vtysh apply failed: the load (vtysh -f): Socket error: Connection reset by peer"},
      {"the same, on a router whose login cannot see root's processes",
       {fakefrr::ConnectionReset(loadCmd), 10s, 4s},
       false,
       true,
       5s,
       {17s},
       1,
       "vtysh apply failed: the load (vtysh -f): Socket error: Connection reset by peer"},
      {"the agent's own limit runs out",
       {fakefrr::AgentTimedOut(loadCmd), 25s},
       false,
       false,
       2h,
       {2s},
       1,
       "vtysh apply failed: the load (vtysh -f) did not finish within 25s"},
      {"the context ends during the load",
       {},
       true,
       false,
       2h,
       {27s},
       1,
       "vtysh apply failed: context canceled"},
      {"timeout stops the load on the router: its end is seen",
       {fakefrr::StoppedOnRouter(loadCmd, "line 1: ok"), 20s},
       false,
       false,
       2h,
       {},
       0,
       "vtysh apply failed: vtysh -f did not finish within 20s on the router: the load (vtysh "
       "-f): Process exited with status 124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver::Options o = options();
    o.workPoll = c.poll;
    Driver d(o);
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    runsAppliedThenRestored();
    router_.loads.clear();
    router_.loadCmds.clear();
    router_.limits.clear();
    router_.journal.clear();
    router_.hidepid = c.hidepid;
    clock_.waits.clear();
    dials_ = 0;
    const int64_t pid = router_.nextPid;
    const std::string bound = base::FormatRFC3339(clock_.Now() + 27s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.cancelDuringLoad) {
      router_.onLoad = cancel;
    } else {
      router_.loadReplies = {c.reply};
    }
    auto r = d.ApplyConfig(ctx, artifact("route-map RM-NEW permit 10"), {});
    cancel();
    router_.hidepid = false;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->Errors, std::vector<std::string>{c.error});
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    EXPECT_EQ(clock_.waits, c.waits);
    EXPECT_EQ(dials_, c.dials);
    ASSERT_EQ(router_.loads.size(), 2u);
    EXPECT_EQ(router_.loads[1], kRestoreLoad);
    // The apply's load is bounded for the apply, and the agent waits for it past its bound;
    // the restore's is bounded only against a runaway, and the agent waits for it what the
    // restore's budget leaves after what follows the reload.
    EXPECT_EQ(router_.loadCmds, (std::vector<std::string>{loadCmd, restoreCmd}));
    ASSERT_EQ(router_.limits.size(), 2u);
    EXPECT_EQ(router_.limits[0].second, base::Duration(25s));
    EXPECT_LE(router_.limits[1].second, kRestoreBudget - 100s);
    EXPECT_GE(router_.limits[1].second, kRestoreBudget - 100s - 1min);
    // Every load's file and record is gone once it has ended.
    for (const auto& [path, _] : router_.files) {
      EXPECT_FALSE(path.find("nimbrook-frr-config-") != std::string::npos ||
                   path.find("nimbrook-frr-work-") != std::string::npos)
          << path;
    }
    if (!c.waits.empty()) {
      // The wait comes before the restore reads what to purge, and it is in the job log.
      const auto& j = router_.journal;
      auto wait = std::find(j.begin(), j.end(), "wait " + base::FormatDuration(c.waits[0]));
      ASSERT_NE(wait, j.end());
      const std::string read = "sudo vtysh -c 'show running-config'";
      EXPECT_EQ(std::count(j.begin(), wait, read), 1);  // the backup
      EXPECT_EQ(std::count_if(wait, j.end(),
                              [&](const std::string& l) {
                                return l.find(" vtysh -f ") != std::string::npos;
                              }),
                1);
      EXPECT_EQ(std::count(wait, j.end(), read), 2);  // what to purge, and the read-back
      const std::string what =
          fmt::format("the router {} running an earlier load of the agent (pid {})",
                      c.hidepid ? "may still be" : "is still", pid);
      const std::string logged =
          c.hidepid ? what +
                          "; this login cannot see the router's processes (/proc is mounted "
                          "with hidepid): waiting until " +
                          bound + ", when it is stopped there, before restoring"
                    : what + ", stopped there by " + bound +
                          " at the latest: waiting for it to end before restoring";
      EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), logged), r->Logs.end())
          << testing::PrintToString(r->Logs);
    }
  }
}

// A restore's reload is never cut by the agent: the router stops it only as a runaway, an
// hour on. When the agent stops waiting first (the connection is lost, the restore's budget is
// spent), the result is no success: the reload may still run until its bound, and the backup is
// named for a restore by hand once nothing is loading. The router's record of the reload holds
// off every later deploy or rollback on it, of this agent process or one started after it
// (a driver made anew, as after a restart), until the router shows the reload ended: a job
// whose time cannot reach the bound fails at once, sending nothing; one that can waits; once
// the reload has ended, the next job goes on at once, not an hour later.
TEST_F(DriverTest, AReloadWhoseEndWasNotSeenIsNeverCalledRestored) {
  const std::string restoreCmd = "sudo timeout -k 2 3600 vtysh -f '" + loadFile(2) + "'";
  const std::string rejected = "line 1: % Unknown command: x";
  const std::string tail = std::string("; ") + sshcmd::kLaterJobsWait + "; backup at " + kBackup +
                           ": restore by hand only once nothing is loading (the agent stopped "
                           "waiting: ";
  struct Case {
    const char* name;
    fakefrr::LoadReply reload;
    bool ended;           // the Rollback's context has ended (the shut-down)
    std::string until;    // the reload went out 1s in: its bound (1h + 7s) counts from there
    std::string stopped;  // why the agent stopped waiting
  } cases[] = {
      {"the connection is lost 10s into the reload",
       {fakefrr::ConnectionReset(restoreCmd), 10s, 5min},
       false,
       "2026-01-01T01:00:08Z",
       "the command: Socket error: Connection reset by peer"},
      {"the restore's budget is spent, at shut-down",
       {fakefrr::AgentTimedOut(restoreCmd, "13m19s"), 13min + 19s, 5min},
       true,
       "2026-01-01T01:00:08Z",
       "the command did not finish within 13m19s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakefrr::StepClock clock(&router_.journal);
    router_.clock = &clock;
    router_.files.clear();
    auto opts = [&](std::string tag) {
      Driver::Options o = options(std::move(tag));
      o.clock = &clock;
      o.workPoll = 1min;
      return o;
    };
    Driver d(opts("t1"));
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.loads.clear();
    router_.vtysh["show running-config"] = {{kRunning, {}}, {kApplied, {}}};
    router_.loadReplies = {{{rejected, base::Error("exit 1\n" + rejected)}, 1s}, c.reload};
    const int64_t pid = router_.nextPid + 1;
    auto r = d.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_EQ(r->Restore,
              "restore incomplete: the reload may still be running on the router "
              "until " +
                  c.until + tail + c.stopped + ")");
    EXPECT_EQ(std::find(r->Logs.begin(), r->Logs.end(), "restored pre-apply config"),
              r->Logs.end());
    EXPECT_TRUE(clock.waits.empty());
    // On the router: the reload's record, as the router took it 1s in.
    const std::string record = "/home/frr/.nimbrook/nimbrook-frr-work-t1-2";
    ASSERT_TRUE(router_.files.contains(record));
    EXPECT_EQ(router_.files.at(record),
              fmt::format("{} {} 1767229208 {}", pid, pid * 10, loadFile(2)))
        << "pid, start, the router's bound (1h and 7s from the load's start) and the load file";
    const std::string running = fmt::format(
        "the router is still running an earlier load of the agent (pid {}), until "
        "2026-01-01T01:00:08Z at the latest, so nothing was sent: ",
        pid);

    // The next job on this router, made anew (a restarted agent keeps nothing): its apply
    // cannot last until the bound, and does not start.
    Driver next(opts("t2"));
    ASSERT_TRUE(next.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    auto [jobCtx, jobEnd] = Context::WithTimeout(Context::Background(), 10min);
    auto a = next.ApplyConfig(jobCtx, artifact("route-map RM-NEW permit 10"), {});
    jobEnd();
    EXPECT_EQ(a->Status, "failed");
    ASSERT_EQ(a->Errors.size(), 1u);
    EXPECT_TRUE(a->Errors[0].starts_with("apply not started: " + running + "the operation has 9m5"))
        << a->Errors[0];
    EXPECT_EQ(router_.loads.size(), 2u);
    EXPECT_TRUE(clock.waits.empty());

    // This job's Rollback.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.ended) cancel();
    router_.vtysh["show running-config"] = {{kApplied, {}}, {kRunning, {}}};
    auto rb = d.Rollback(ctx);
    cancel();
    ASSERT_TRUE(rb);
    if (c.ended) {
      EXPECT_EQ(rb->Status, "failed");
      EXPECT_EQ(rb->Restore,
                "rollback could not run: " + running.substr(0, running.find(", until")) +
                    ", and the wait for its end was cut short, so nothing was sent: "
                    "context canceled; " +
                    sshcmd::kLaterJobsWait + "; backup at " + kBackup +
                    ": restore by hand only once nothing is loading");
      EXPECT_EQ(router_.loads.size(), 2u);
      // The reload ends on the router: the next job goes on at once.
      clock.Advance(5min);
      clock.waits.clear();
      Driver after(opts("t3"));
      ASSERT_TRUE(after.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
      router_.vtysh["show running-config"] = {{kRunning, {}}};
      auto ok =
          after.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
      EXPECT_EQ(ok->Status, "success") << testing::PrintToString(ok->Errors);
      EXPECT_TRUE(clock.waits.empty());
    } else {
      EXPECT_EQ(rb->Status, "success") << testing::PrintToString(rb->Errors);
      // Looked at each minute until the router showed the reload ended, 5 minutes after the
      // agent gave up on it; not the hour of its bound.
      EXPECT_EQ(clock.waits, std::vector<base::Duration>(5, 1min));
      EXPECT_EQ(router_.loads.size(), 3u);
    }
    EXPECT_FALSE(router_.files.contains(record)) << "the record of ended work is removed";
    (void)d.Disconnect(Context::Background());
    EXPECT_TRUE(router_.files.contains(kBackup)) << "a failed result named it";
  }
  router_.clock = &clock_;

  // A Rollback whose own reload's end is not seen is no rollback, and keeps the backup.
  runsAppliedThenRestored();
  ASSERT_TRUE(
      driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})
          ->Success);
  const std::string reload2 = "sudo timeout -k 2 3600 vtysh -f '" + loadFile(2) + "'";
  router_.loadReplies = {{fakefrr::ConnectionReset(reload2), 5s}};
  router_.vtyshCmds.clear();
  auto rb = driver_->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Status, "failed");
  EXPECT_EQ(rb->Restore,
            "rollback incomplete: the reload may still be running on the router until "
            "2026-01-01T01:00:07Z" +
                tail + "the command: Socket error: Connection reset by peer)");
  EXPECT_EQ(std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "write memory"), 0);
  // The next Rollback (of a connection made again) waits for the reload's end, then reloads.
  router_.vtysh["show running-config"] = {{kApplied, {}}, {kRunning, {}}};
  clock_.waits.clear();
  auto again = driver_->Rollback(Context::Background());
  EXPECT_EQ(again->Status, "success") << testing::PrintToString(again->Errors);
  EXPECT_EQ(clock_.waits, std::vector<base::Duration>{1h + 7s - 5s});
}

// A rollback whose reload ended with an error is what the read-back shows: saved when the
// router runs the pre-apply configuration all the same, failed and named otherwise.
TEST_F(DriverTest, ARollbackWhoseReloadFailedIsWhatTheReadBackShows) {
  const std::string restoreCmd =
      "sudo timeout -k 2 3600 vtysh -f '/home/frr/.nimbrook/nimbrook-frr-config.tmp'";
  const Output stopped = fakefrr::StoppedOnRouter(restoreCmd, "line 1: ok");
  for (bool putBack : {true, false}) {
    SCOPED_TRACE(putBack ? "the read-back shows the backup" : "it does not");
    runsAppliedThenRestored();
    ASSERT_TRUE(
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})
            ->Success);
    if (!putBack) router_.vtysh["show running-config"] = {{kApplied, {}}};
    router_.loadReplies = {stopped};
    router_.vtyshCmds.clear();
    auto rb = driver_->Rollback(Context::Background());
    ASSERT_TRUE(rb);
    const std::string cause = "vtysh -f did not finish within 1h0m0s on the router: command \"" +
                              restoreCmd + "\": Process exited with status 124\nline 1: ok";
    const auto saves =
        std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "write memory");
    if (putBack) {
      EXPECT_EQ(rb->Status, "success");
      EXPECT_EQ(rb->Warnings, std::vector<std::string>{
                                  "the rollback's reload reported errors, but the router runs "
                                  "the pre-apply configuration: " +
                                  cause});
      EXPECT_EQ(saves, 1);
    } else {
      EXPECT_EQ(rb->Status, "failed");
      EXPECT_TRUE(rb->Errors.empty());
      // The verdict names the step; the shell line the reload ran is in the log.
      EXPECT_EQ(rb->Restore,
                std::string("rollback apply failed: vtysh -f did not finish within 1h0m0s on "
                            "the router: the command: Process exited with status 124; the router "
                            "does not run the pre-apply configuration; restore manually from ") +
                    kBackup);
      EXPECT_NE(
          std::find(rb->Logs.begin(), rb->Logs.end(), "the command ran: \"" + restoreCmd + "\""),
          rb->Logs.end());
      EXPECT_EQ(rb->RouterOutput,
                "left on the router: route-map RM-NEW permit 10\nnot put back: route-map RM-OLD "
                "permit 10\nline 1: ok");
      EXPECT_EQ(saves, 0);
    }
  }
}

// The restore after a failed apply is "restored" only when the read-back shows it.
TEST_F(DriverTest, ARestoreThatLeavesLinesIsPartialAndNamesThem) {
  router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
  router_.vtysh["show running-config"] = {
      {kRunning, {}},
      {kRunning, {}},
      {kRunning + "\nip route 10.77.0.0/16 blackhole\nip prefix-list LOCAL-NEW seq 5 permit any\n",
       {}}};
  auto r =
      driver_->ApplyConfig(Context::Background(), artifact("ip route 10.77.0.0/16 blackhole"), {});
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Restore, std::string("restore partial: the router does not run the pre-apply "
                                    "configuration; restore manually from ") +
                            kBackup);
  EXPECT_EQ(r->RouterOutput,
            "left on the router: ip route 10.77.0.0/16 blackhole\nleft on the router: ip "
            "prefix-list LOCAL-NEW seq 5 permit any\n% Unknown command");
  EXPECT_EQ(std::find(r->Logs.begin(), r->Logs.end(), "restored pre-apply config"), r->Logs.end());
  EXPECT_EQ(r->Logs.back(), "left on the router: ip prefix-list LOCAL-NEW seq 5 permit any");

  // More lines than an error names: the job log has them all.
  std::string many = kRunning;
  for (int i = 0; i < 25; ++i) many += fmt::format("\nip route 10.77.{}.0/24 blackhole", i);
  router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
  router_.vtysh["show running-config"] = {{kRunning, {}}, {kRunning, {}}, {many, {}}};
  auto m = driver_->ApplyConfig(Context::Background(), artifact("x"), {});
  ASSERT_EQ(m->Errors.size(), 1u);
  EXPECT_TRUE(m->RouterOutput.ends_with(
      "left on the router: ip route 10.77.19.0/24 blackhole\nand 5 more (listed in the job "
      "log)\n% Unknown command"))
      << m->RouterOutput;
  EXPECT_EQ(m->Logs.back(), "left on the router: ip route 10.77.24.0/24 blackhole");

  // A read-back that differs in hundreds of lines (a large list not put back): the job log
  // keeps only its first 200 lines, so the restore names the first ones and where the rest is,
  // and the verdict and the step's error that follow still fit; the error says no more of the
  // job log than it holds.
  std::string huge = kRunning;
  for (int i = 0; i < 300; ++i)
    huge += fmt::format("\nip route 10.{}.{}.0/24 blackhole", i / 256, i % 256);
  router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
  router_.vtysh["show running-config"] = {{kRunning, {}}, {kRunning, {}}, {huge, {}}};
  auto h = driver_->ApplyConfig(Context::Background(), artifact("x"), {});
  ASSERT_EQ(h->Errors.size(), 1u);
  EXPECT_TRUE(h->Restore.starts_with("restore partial:")) << h->Restore;
  const auto differing = std::count_if(h->Logs.begin(), h->Logs.end(), [](const std::string& l) {
    return l.starts_with("left on the router: ");
  });
  EXPECT_EQ(differing, 50);
  EXPECT_LT(h->Logs.size(), 150u);
  EXPECT_EQ(h->Logs.back(),
            std::string("and 250 more lines differ: compare `show running-config` with the "
                        "backup at ") +
                kBackup);
  EXPECT_TRUE(h->RouterOutput.ends_with(
      "\nand 280 more (the job log lists the first 50 of all 300)\n% Unknown command"))
      << h->RouterOutput;
}

// A rollback that cannot run because a daemon is down says why before the backup's path; what
// `show daemons` printed, however long, goes whole to the router's output, which is cut first.
TEST_F(DriverTest, ARollbackVerdictKeepsTheBackupPathWhateverTheRouterPrinted) {
  runsAppliedThenRestored();
  ASSERT_TRUE(
      driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})
          ->Success);
  const std::string noise(3000, 'z');
  router_.vtysh["show daemons"] = {{" zebra staticd " + noise, {}}};
  auto rb = driver_->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_TRUE(rb->Restore.starts_with(
      "rollback could not run: required FRR daemon(s) not running: bgpd (deploy aborted"))
      << rb->Restore;
  EXPECT_TRUE(rb->Restore.ends_with(std::string("restore manually from ") + kBackup))
      << rb->Restore;
  EXPECT_LT(rb->Restore.size(), drivers::kVerdictCauseBytes + 300);
  EXPECT_NE(rb->RouterOutput.find(noise), std::string::npos);
}

// FRR prints an interface's addresses sorted: which one the kernel holds as primary is asked of
// the kernel before the apply, for the interfaces the artifact touches, with the routes through
// them that are not the kernel's. A restore is "restored" only when the kernel holds those
// addresses again with the same primary, and those routes. A missing address is added back
// first; a wrong primary is removed and added back only where the kernel promotes secondaries
// (the interface keeps its addresses, and the routes through it); without promotion, or where
// an address FRR does not own is in the way, it is left, the restore is partial and says how to
// put it right by hand and what that drops. An address of the operator's the deploy lost is
// named in the warnings; a lease in another subnet that went is a note. A route of the
// operator's that is gone is named with the command that puts it back, and not put back.
TEST_F(DriverTest, KernelAddressesAndTheirPrimary) {
  const std::string iface =
      "interface vx0\n ip address 10.0.0.1/24\n ip address 10.0.0.2/24\nexit\n";
  const std::string running = kRunning.substr(0, kRunning.size() - 5) + iface + "!\nend";
  const std::string applied = kApplied.substr(0, kApplied.size() - 5) + iface + "!\nend";
  const std::string lease = "3: vx0    inet 10.9.0.7/24 scope global dynamic vx0\n";
  const std::string two = "3: vx0    inet 10.0.0.2/24 scope global vx0\n";
  const std::string one = "3: vx0    inet 10.0.0.1/24 scope global secondary vx0\n";
  const std::string good = two + lease + one;
  const std::string swapped =
      "3: vx0    inet 10.0.0.1/24 scope global vx0\n"
      "3: vx0    inet 10.0.0.2/24 scope global secondary vx0\n";
  // The operator's address in FRR's subnet (a VRRP address, say).
  const std::string vrrp =
      "3: vx0    inet 10.0.0.100/24 brd 10.0.0.255 scope global secondary vx0:v\n";
  const std::string withVRRP = two + vrrp + one;
  // The wrong primary's removal, then the address back once the kernel shows it gone.
  const std::vector<std::string> readd = {"interface vx0\n no ip address 10.0.0.1/24\nexit\n",
                                          "interface vx0\n ip address 10.0.0.1/24\nexit\n"};
  const std::vector<std::string> addOne = {"interface vx0\n ip address 10.0.0.1/24\nexit\n"};
  const std::string note =
      "vx0: 10.0.0.1/24 removed and added back so that the kernel made the pre-apply primary of "
      "10.0.0.0/24 primary again; promote_secondaries is set there, so the interface kept its "
      "addresses";
  // The operator's routes through vx0 (one by its gateway, one by the device, one of two next
  // hops of a multipath route) and FRR's static route, as `ip -o -4 -N route show table all`
  // prints them; the kernel's own are left out by the read.
  const std::string opGw = "10.91.0.0/16 via 10.0.0.254 dev vx0 \n";
  const std::string opDev = "10.92.0.0/16 dev vx0 scope 253 \n";
  const std::string multi =
      "10.94.0.0/16 \\\tnexthop via 10.0.0.254 dev vx0 weight 1 \\\tnexthop via 10.8.0.1 dev "
      "vx9 weight 1 \n";
  const std::string multiDead =
      "10.94.0.0/16 \\\tnexthop via 10.0.0.254 dev vx0 weight 1 dead linkdown \\\tnexthop via "
      "10.8.0.1 dev vx9 weight 1 \n";
  const std::string frrs = "10.99.0.0/16 via 10.0.0.254 dev vx0 proto 196 metric 20 \n";
  const std::string kernels = "10.0.0.0/24 dev vx0 proto 2 scope 253 src 10.0.0.2 \n";
  const std::string routes = opGw + opDev + multi + frrs + kernels;
  const std::string partial = std::string(
                                  "restore partial: the router does not run the pre-apply "
                                  "configuration; restore manually from ") +
                              kBackup;
  const std::string change =
      "interface vx0\n no ip address 10.0.0.2/24\n ip address 10.0.0.2/24\nexit\n"
      "route-map RM-NEW permit 10";
  struct Case {
    const char* name;
    std::deque<Output> ip;  // before the apply, then each look after (the last one repeats)
    std::string artifact;
    std::vector<std::string> warnings;
    std::string restore;              // the verdict; empty: restored
    std::vector<std::string> errors;  // after the apply's own
    std::vector<std::string> repair;  // loads after the apply's and the reload
    std::string logged;               // a line the job log holds; empty: none asked
    std::deque<Output> routes = {};   // as ip, of the kernel's IPv4 routes
    int promote = 0;                  // promote_secondaries of vx0
  } cases[] = {
      {"the kernel holds them as before", {{good, {}}}, change, {}, "", {}, {}, ""},
      {"another primary, promote_secondaries: only it removed and added back",
       {{good, {}},
        {swapped, {}},
        {swapped, {}},
        {swapped, {}},
        {swapped, {}},
        {two, {}},
        {good, {}}},
       change,
       {note},
       "",
       {},
       readd,
       "vx0: removing and adding back 10.0.0.1/24 so that the kernel promotes the pre-apply "
       "primary of 10.0.0.0/24",
       {{routes, {}}},
       1},
      {"the primary missing and its secondary promoted, promote_secondaries: the missing one "
       "added first, then the wrong primary removed and added back",
       {{good, {}},
        {swapped.substr(0, swapped.find('\n') + 1) + lease, {}},
        {swapped.substr(0, swapped.find('\n') + 1) + lease, {}},
        {swapped.substr(0, swapped.find('\n') + 1) + lease, {}},
        {swapped + lease, {}},
        {two + lease, {}},
        {good, {}}},
       change,
       {note},
       "",
       {},
       {"interface vx0\n ip address 10.0.0.2/24\nexit\n", readd[0], readd[1]},
       "vx0: adding back 10.0.0.2/24 of 10.0.0.0/24",
       {{routes, {}}},
       1},
      {"another primary, no promotion: left, with what changing it drops and the commands, "
       "which put the routes back",
       {{good, {}}, {swapped, {}}},
       change,
       {},
       partial,
       {"kernel: vx0: 10.0.0.1/24 is the primary of 10.0.0.0/24 in place of 10.0.0.2/24",
        "kernel: vx0: the primary of 10.0.0.0/24 was left as it is: the kernel does not promote "
        "secondaries on vx0, so putting 10.0.0.2/24 first means removing 10.0.0.1/24, and the "
        "kernel would drop 10.0.0.2/24, the routes 10.91.0.0/16 via 10.0.0.254 dev vx0 proto 3, "
        "10.92.0.0/16 dev vx0 proto 3, 10.94.0.0/16 nexthop via 10.0.0.254 dev vx0 nexthop via "
        "10.8.0.1 dev vx9 proto 3 with it. To put it right by hand: sudo ip addr del 10.0.0.2/24 "
        "dev vx0; sudo ip addr del 10.0.0.1/24 dev vx0; sudo ip addr add 10.0.0.2/24 dev vx0; "
        "sudo ip addr add 10.0.0.1/24 dev vx0; sudo ip -4 route replace 10.91.0.0/16 proto 3 via "
        "10.0.0.254 dev vx0; sudo ip -4 route replace 10.92.0.0/16 proto 3 scope 253 dev vx0; "
        "sudo ip -4 route replace 10.94.0.0/16 proto 3 nexthop via 10.0.0.254 dev vx0 weight 1 "
        "nexthop via 10.8.0.1 dev vx9 weight 1"},
       {},
       "",
       {{routes, {}}}},
      {"the operator's routes gone after the restore: named with their commands, not put back",
       {{good, {}}},
       change,
       {},
       partial,
       {"kernel: the route 10.91.0.0/16 via 10.0.0.254 dev vx0 proto 3 (not FRR's) was in the "
        "kernel before the deploy and is gone; putting it back is the operator's call: sudo ip "
        "-4 route add 10.91.0.0/16 proto 3 via 10.0.0.254 dev vx0",
        "kernel: the route 10.92.0.0/16 dev vx0 proto 3 (not FRR's) was in the kernel before "
        "the deploy and is gone; putting it back is the operator's call: sudo ip -4 route add "
        "10.92.0.0/16 proto 3 scope 253 dev vx0",
        "kernel: the route 10.94.0.0/16 nexthop via 10.0.0.254 dev vx0 nexthop via 10.8.0.1 dev "
        "vx9 proto 3 (not FRR's) was in the kernel before the deploy and is gone; putting it "
        "back is the operator's call: sudo ip -4 route add 10.94.0.0/16 proto 3 nexthop via "
        "10.0.0.254 dev vx0 weight 1 nexthop via 10.8.0.1 dev vx9 weight 1"},
       {},
       "",
       {{routes, {}}, {multiDead + frrs + kernels, {}}}},
      {"FRR's route missing until zebra puts it back counts once it is there",
       {{good, {}}},
       change,
       {},
       "",
       {},
       {},
       "",
       {{routes, {}}, {opGw + opDev + multi, {}}, {routes, {}}}},
      {"FRR's route that does not come back",
       {{good, {}}},
       change,
       {},
       partial,
       {"kernel: FRR's route 10.99.0.0/16 via 10.0.0.254 dev vx0 metric 20 proto 196 was in the "
        "kernel before the deploy and is not now"},
       {},
       "",
       {{routes, {}}, {opGw + opDev + multi, {}}}},
      {"the kernel's routes unreadable after the restore: not confirmed",
       {{good, {}}},
       change,
       {},
       std::string("restore not confirmed: read back the kernel's routes: ip -4 -N route show "
                   "table all: gone; restore manually from ") +
           kBackup,
       {},
       {},
       "",
       {{routes, {}}, {"", base::Error("gone")}}},
      {"a primary seen late is no difference",
       {{good, {}}, {swapped, {}}, {good, {}}},
       change,
       {},
       "",
       {},
       {},
       ""},
      {"a missing secondary is only added back, the primary untouched",
       {{good, {}}, {two + lease, {}}, {two + lease, {}}, {two + lease, {}}, {good, {}}},
       change,
       {},
       "",
       {},
       addOne,
       "vx0: adding back 10.0.0.1/24 of 10.0.0.0/24"},
      {"an address the repair cannot put back",
       {{good, {}}, {two, {}}},
       change,
       {},
       partial,
       {"kernel: vx0: 10.0.0.1/24 is missing"},
       addOne,
       "note: vx0: 10.9.0.7/24 (not FRR's) is gone since before the deploy"},
      {"the operator's address in the subnet: its primary is left as it is",
       {{withVRRP, {}}, {swapped + vrrp, {}}},
       change,
       {},
       partial,
       {"kernel: vx0: 10.0.0.1/24 is the primary of 10.0.0.0/24 in place of 10.0.0.2/24",
        "kernel: vx0: the primary of 10.0.0.0/24 was left as it is: the kernel does not promote "
        "secondaries on vx0, so putting 10.0.0.2/24 first means removing 10.0.0.1/24, and the "
        "kernel would drop 10.0.0.2/24, 10.0.0.100/24 (not FRR's) with it. To put it right by "
        "hand: sudo ip addr del 10.0.0.100/24 dev vx0; sudo ip addr del "
        "10.0.0.2/24 dev vx0; sudo ip addr del 10.0.0.1/24 dev vx0; sudo ip addr add "
        "10.0.0.2/24 dev vx0; sudo ip addr add 10.0.0.100/24 brd 10.0.0.255 label vx0:v dev "
        "vx0; sudo ip addr add 10.0.0.1/24 dev vx0"},
       {},
       ""},
      {"the operator's address the deploy lost is named; FRR's are back",
       {{withVRRP, {}}, {two + one, {}}},
       change,
       {"vx0: 10.0.0.100/24 (not FRR's) was there before the deploy and is gone: the kernel "
        "drops a secondary address with its primary; if it is still wanted, put it back by "
        "hand: sudo ip addr add 10.0.0.100/24 brd 10.0.0.255 label vx0:v dev vx0"},
       "",
       {},
       {},
       ""},
      {"a listing with no address line is not understood: nothing is removed",
       {{good, {}}, {"", {}}},
       change,
       {},
       std::string("restore not confirmed: read back the kernel's addresses: no address line "
                   "understood; restore manually from ") +
           kBackup,
       {},
       {},
       ""},
      {"an artifact that touches no interface asks nothing",
       {},
       "route-map RM-NEW permit 10",
       {},
       "",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(options());
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{running, {}}, {applied, {}}, {running, {}}};
    router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
    router_.ipAddr = c.ip;
    router_.ipRoute4 = c.routes;
    router_.promote = {{"vx0", c.promote}};
    router_.loads.clear();
    router_.cmds.clear();
    auto r = d.ApplyConfig(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->Warnings, withKeptNote(*r, c.warnings));
    std::vector<std::string> errors = {"vtysh apply failed: exit 1"};
    errors.insert(errors.end(), c.errors.begin(), c.errors.end());
    EXPECT_EQ(r->Errors, errors);
    if (c.restore.empty()) {
      EXPECT_EQ(r->Restore, "restored the pre-apply configuration");
      EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    } else {
      EXPECT_EQ(r->Restore, c.restore);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), c.logged), r->Logs.end())
          << testing::PrintToString(r->Logs);
    }
    ASSERT_EQ(router_.loads.size(), 2 + c.repair.size());
    EXPECT_EQ(std::vector<std::string>(router_.loads.begin() + 2, router_.loads.end()), c.repair);
    if (c.ip.empty()) {
      EXPECT_EQ(std::count(router_.cmds.begin(), router_.cmds.end(), "ip -o -4 addr show"), 0);
    }
  }
  {
    SCOPED_TRACE("the kernel cannot be read before the apply");
    Driver d(options());
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{running, {}}};
    router_.ipAddr = {
        {"", base::Error("command \"ip -o -4 addr show\": Process exited with status 127")}};
    router_.loads.clear();
    auto r = d.ApplyConfig(Context::Background(), artifact(change), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Errors, std::vector<std::string>{
                             "read the kernel's addresses before the apply: ip -o -4 addr show: "
                             "command \"ip -o -4 addr show\": Process exited with status 127"});
    EXPECT_TRUE(router_.loads.empty());
  }
  // The routes not read before the apply: nothing is loaded. IPv6 is read where the interface
  // has an IPv6 address in the configuration.
  struct RouteCase {
    const char* name;
    std::string artifact;
    std::deque<Output> v4, v6;
    std::string error;
  } routeCases[] = {
      {"the listing fails",
       change,
       {{"", base::Error("ssh: channel refused")}},
       {},
       "read the kernel's routes before the apply: ip -4 -N route show table all: ssh: channel "
       "refused"},
      {"a route through the interface in a form not understood",
       change,
       {{"10.97.0.0/16 encap mpls 100 via 10.0.0.254 dev vx0 \n", {}}},
       {},
       "read the kernel's routes before the apply: ip -4 -N route show table all: a route in a "
       "form not understood: 10.97.0.0/16 encap mpls 100 via 10.0.0.254 dev vx0 "},
      {"IPv6 on the interface: its routes read too",
       "interface vx0\n ipv6 address 2001:db8::1/64\nexit\n",
       {},
       {{"", base::Error("ip: not found")}},
       "read the kernel's routes before the apply: ip -6 -N route show table all: ip: not found"},
  };
  for (const auto& c : routeCases) {
    SCOPED_TRACE(c.name);
    Driver d(options());
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{running, {}}};
    router_.ipAddr = {{good, {}}};
    router_.ipRoute4 = c.v4;
    router_.ipRoute6 = c.v6;
    router_.loads.clear();
    auto r = d.ApplyConfig(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(router_.loads.empty());
  }
}

// A job's files go when it ends, but for a backup a failed result named: that one is marked kept
// on the router for the time the result states, and no job removes it before then, whatever
// deploys and commits follow. Of the others five stay when a job ends, strays (backups of jobs
// that were cut, which no result named) pruned first; once a commit succeeds, only those
// within their time.
TEST_F(DriverTest, NamedBackupsAreKeptForTheirStatedTime) {
  auto backups = [&] {
    std::vector<std::string> out;
    for (const auto& [path, _] : router_.files) {
      if (path.starts_with("/home/frr/.nimbrook/nimbrook-frr-backup-")) out.push_back(path);
    }
    return out;
  };
  auto backup = [](const std::string& tag) {
    return "/home/frr/.nimbrook/nimbrook-frr-backup-" + tag + ".conf";
  };
  auto failing = [&](const std::string& tag) {
    Driver d(options(tag));
    EXPECT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
    router_.vtysh["show running-config"] = {
        {kRunning, {}}, {kRunning, {}}, {kRunning + "\nip route 10.77.0.0/16 blackhole", {}}};
    auto r = d.ApplyConfig(Context::Background(), artifact("ip route 10.77.0.0/16 blackhole"), {});
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_NE(r->Restore.find("restore manually from " + backup(tag)), std::string::npos);
    EXPECT_EQ(r->Warnings.back(),
              drivers::KeptNote(backup(tag), router_.now() + drivers::kNamedBackupKept));
    EXPECT_EQ(router_.files.at(backup(tag) + ".keep"),
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 (router_.now() + drivers::kNamedBackupKept).time_since_epoch())
                                 .count()))
        << "marked at once, before the job ends";
    EXPECT_TRUE(d.Disconnect(Context::Background()));
  };
  auto succeeding = [&](const std::string& tag, bool commit) {
    Driver d(options(tag));
    EXPECT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    EXPECT_TRUE(
        d.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})->Success);
    if (commit) {
      EXPECT_TRUE(d.Commit(Context::Background())->Success);
    }
    EXPECT_TRUE(d.Disconnect(Context::Background()));
  };
  // Backups of jobs that were cut: no result named them.
  for (const char* stray : {"s1", "s2", "s3"}) router_.files[backup(stray)] = "x";
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    failing(fmt::format("t{}", i));
    clock_.Advance(1h);
  }
  // Every named one stays beyond the five; the strays went first.
  EXPECT_EQ(backups(),
            (std::vector<std::string>{
                backup("t1"), backup("t1") + ".keep", backup("t2"), backup("t2") + ".keep",
                backup("t3"), backup("t3") + ".keep", backup("t4"), backup("t4") + ".keep",
                backup("t5"), backup("t5") + ".keep", backup("t6"), backup("t6") + ".keep"}));
  // A job that succeeds leaves nothing of its own, and its commit frees none within its time.
  succeeding("t7", true);
  EXPECT_EQ(backups().size(), 12u);
  // Past the time of the first two: a job's end prunes down to five, the oldest first; a
  // commit prunes all that are past.
  clock_.Advance(drivers::kNamedBackupKept - 5h + 30min);
  succeeding("t8", false);
  EXPECT_EQ(backups(),
            (std::vector<std::string>{backup("t2"), backup("t2") + ".keep", backup("t3"),
                                      backup("t3") + ".keep", backup("t4"), backup("t4") + ".keep",
                                      backup("t5"), backup("t5") + ".keep", backup("t6"),
                                      backup("t6") + ".keep"}));
  succeeding("t9", true);
  EXPECT_EQ(backups(),
            (std::vector<std::string>{backup("t3"), backup("t3") + ".keep", backup("t4"),
                                      backup("t4") + ".keep", backup("t5"), backup("t5") + ".keep",
                                      backup("t6"), backup("t6") + ".keep"}));
  for (const auto& [path, _] : router_.files) {
    EXPECT_TRUE(path.starts_with("/home/frr/.nimbrook/nimbrook-frr-")) << path;
    EXPECT_FALSE(path.find("-config-") != std::string::npos ||
                 path.find("-work-") != std::string::npos)
        << path;
  }
}

// Before a backup is written, what jobs cut before their end left goes (partial writes, empty
// files, and when space is short strays and backups past their time), and the backup is written
// only where it fits with room to spare; it is whole or not there at all, and a failure says why
// in words and names the agent's own files that hold the space. A kept backup never goes before
// its time.
TEST_F(DriverTest, ABackupIsWrittenWhereItFitsAndNeverHalf) {
  const std::string dir = "/home/frr/.nimbrook/";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(router_.now().time_since_epoch()).count();
  const std::string held = std::to_string(now + 3600), passed = std::to_string(now - 60);
  const std::string keptUntil = base::FormatRFC3339(router_.now() + 1h);
  struct Case {
    const char* name;
    std::optional<int64_t> disk;               // the home filesystem's bytes
    std::map<std::string, std::string> files;  // under dir, before the job
    std::string writeFails;                    // what tee says when every write fails
    std::string error;                         // empty: the apply succeeds
    std::vector<std::string> errorHas, outputHas;
    std::vector<std::string> left;  // of the files given, after the apply
  } cases[] = {
      {"partial and empty files of cut jobs go first",
       10 << 20,
       {{"nimbrook-frr-backup-c1.conf.tmp", "half"},
        {"nimbrook-frr-backup-c2.conf", ""},
        {"nimbrook-frr-backup-c3.conf", ""},
        {"nimbrook-frr-backup-c3.conf.keep", held},
        {"nimbrook-frr-backup-c4.conf", "x"}},
       "",
       "",
       {},
       {},
       {"nimbrook-frr-backup-c3.conf", "nimbrook-frr-backup-c3.conf.keep",
        "nimbrook-frr-backup-c4.conf"}},
      {"full of kept backups: refused before anything is loaded, naming them",
       1 << 20,
       {{"nimbrook-frr-backup-k1.conf", std::string(500 << 10, 'a')},
        {"nimbrook-frr-backup-k1.conf.keep", held},
        {"nimbrook-frr-backup-k2.conf", std::string(480 << 10, 'b')},
        {"nimbrook-frr-backup-k2.conf.keep", held}},
       "",
       "save backup to /home/frr/.nimbrook/nimbrook-frr-backup-t1.conf: no room for the backup on "
       "the router, so nothing was sent: /home/frr/.nimbrook has 43 KiB left for a non-root user, "
       "and the backup needs 65 KiB there with room for a restore's files beside it; the agent's "
       "own files there: nimbrook-frr-backup-k1.conf (500 KiB, kept until " +
           keptUntil + "), nimbrook-frr-backup-k2.conf (480 KiB, kept until " + keptUntil +
           "); no job of the agent removes a kept backup before its time: remove one by hand "
           "once its configuration is not needed, or free space on that filesystem",
       {},
       {},
       {"nimbrook-frr-backup-k1.conf", "nimbrook-frr-backup-k1.conf.keep",
        "nimbrook-frr-backup-k2.conf", "nimbrook-frr-backup-k2.conf.keep"}},
      {"short of space: strays and backups past their time go, a kept one stays",
       1 << 20,
       {{"nimbrook-frr-backup-k1.conf", std::string(500 << 10, 'a')},
        {"nimbrook-frr-backup-k1.conf.keep", held},
        {"nimbrook-frr-backup-p1.conf", std::string(300 << 10, 'b')},
        {"nimbrook-frr-backup-p1.conf.keep", passed},
        {"nimbrook-frr-backup-s1.conf", std::string(200 << 10, 'c')}},
       "",
       "",
       {},
       {},
       {"nimbrook-frr-backup-k1.conf", "nimbrook-frr-backup-k1.conf.keep"}},
      {"the disk fills during the write: nothing of it stays, and the error says why",
       1 << 20,
       {{"nimbrook-frr-backup-k1.conf", std::string((1 << 20) - 64, 'a')},
        {"nimbrook-frr-backup-k1.conf.keep", held},
        {"df-unknown", ""}},
       "",
       "save backup to /home/frr/.nimbrook/nimbrook-frr-backup-t1.conf: no space left on the "
       "router's filesystem; no part of it was left there; the agent's own files in "
       "/home/frr/.nimbrook: nimbrook-frr-backup-k1.conf (1024 KiB, kept until " +
           keptUntil + ")",
       {},
       {"No space left on device"},
       {"nimbrook-frr-backup-k1.conf", "nimbrook-frr-backup-k1.conf.keep"}},
      {"a write refused: permission, in words",
       std::nullopt,
       {},
       "tee: /home/frr/.nimbrook/nimbrook-frr-backup-t1.conf.tmp: Permission denied",
       "",
       {"save backup to /home/frr/.nimbrook/nimbrook-frr-backup-t1.conf: permission denied on the "
        "router; no part of it was left there"},
       {"Permission denied"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.files.clear();
    router_.loads.clear();
    router_.diskBytes = c.disk;
    router_.dfUnknown = c.files.contains("df-unknown");
    router_.writeFails = c.writeFails;
    for (const auto& [name, content] : c.files) {
      if (name != "df-unknown") router_.files[dir + name] = content;  // a df that prints nothing
    }
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    Driver d(options("t1"));
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    auto r = d.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    if (c.error.empty() && c.errorHas.empty()) {
      EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
      EXPECT_EQ(router_.files.at(dir + "nimbrook-frr-backup-t1.conf"), loadableConfig(kRunning));
    } else {
      EXPECT_FALSE(r->Success);
      ASSERT_EQ(r->Errors.size(), 1u);
      if (!c.error.empty()) {
        EXPECT_EQ(r->Errors[0], c.error);
      }
      for (const auto& h : c.errorHas) {
        EXPECT_NE(r->Errors[0].find(h), std::string::npos) << r->Errors[0];
      }
      for (const auto& h : c.outputHas) {
        EXPECT_NE(r->RouterOutput.find(h), std::string::npos) << r->RouterOutput;
      }
      EXPECT_TRUE(router_.loads.empty()) << "nothing loaded";
      EXPECT_FALSE(d.Rollback(Context::Background())->Success);
    }
    EXPECT_TRUE(d.Disconnect(Context::Background()));
    std::vector<std::string> left;
    for (const auto& [path, _] : router_.files) {
      if (path.starts_with(dir) && !path.ends_with("-t1.conf"))
        left.push_back(path.substr(dir.size()));
      EXPECT_FALSE(path.ends_with(".tmp")) << path;
    }
    EXPECT_EQ(left, c.left);
  }
}

// A load file's write cut with the connection leaves its temporary on the router; the next job's
// clean-up before its backup removes it, with the other temporaries cut writes and jobs stopped
// halfway leave, and nothing else of a like name.
TEST_F(DriverTest, WhatCutWritesLeftGoesBeforeTheNextBackup) {
  const std::string dir = "/home/frr/.nimbrook/";
  router_.cutWrite = ".tmp";  // the first load file's, not the backup's
  {
    Driver d(options("t1"));
    ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    auto r = d.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    (void)d.Disconnect(Context::Background());
  }
  ASSERT_TRUE(router_.files.contains(loadFile(1) + ".tmp"));
  struct Case {
    std::string name;
    bool gone;
  } cases[] = {
      {"nimbrook-frr-config-t1-1.tmp.tmp", true},  // the cut write above
      {"nimbrook-frr-config-c1-1.tmp.tmp", true},
      {"nimbrook-frr-config-c1-2.tmp", true},  // its job stopped before its load started
      {"nimbrook-frr-work-c1-3.tmp", true},    // a record's write, cut
      {"nimbrook-frr-backup-c1.conf.keep.tmp", true},
      {"nimbrook-frr-backup-c2.conf", false},  // another job's whole backup
      {"nimbrook-frr-config-c1-1.tmp.tmp.old", false},
      {"nimbrook-frr-config-a b-1.tmp.tmp", false},
      {"nimbrook-frr-config-.tmp.tmp", false},
      {"nimbrook-frr-configs-c1-1.tmp.tmp", false},
      {"operator.tmp", false},
      {"sub/nimbrook-frr-config-c1-1.tmp.tmp", false},  // not directly in the directory
      {"../nimbrook-frr-config-c1-1.tmp.tmp", false},   // the home directory
  };
  for (const auto& c : cases) {
    if (!c.gone || !router_.files.contains(dir + c.name)) router_.files[dir + c.name] = "x";
  }
  router_.vtysh["show running-config"] = {{kRunning, {}}};
  Driver d(options("t2"));
  ASSERT_TRUE(d.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
  auto r = d.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
  for (const auto& c : cases) {
    EXPECT_EQ(router_.files.contains(dir + c.name), !c.gone) << c.name;
  }
  // What the next job wrote is its own, and stays until its end.
  EXPECT_TRUE(router_.files.contains(dir + "nimbrook-frr-backup-t2.conf"));
}

// A backup is marked kept before its restore starts: an agent stopped during the restore (the
// job never gets to name it) leaves the mark, and the next job's clean-up keeps the backup. A
// confirmed "restored" releases it, and the job's end removes it.
TEST_F(DriverTest, ABackupWhoseRestoreWasCutOffStaysForTheNextJob) {
  const std::string dir = "/home/frr/.nimbrook/";
  struct Case {
    const char* name;
    bool killed;     // the agent stops when the restore's reload starts
    bool markFails;  // the router refuses the mark
    bool kept;
  } cases[] = {
      {"the agent stops during the restore", true, false, true},
      {"the restore is confirmed", false, false, false},
      {"a mark that cannot be written: the restore goes on and says so", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.files.clear();
    router_.mtimes.clear();
    const std::string backup = dir + "nimbrook-frr-backup-a1.conf";
    std::optional<std::map<std::string, std::string>> atReload;
    int loads = 0;
    router_.onLoadText = [&](const std::string&) {
      if (++loads == 2) atReload = router_.files;  // what the router holds if the agent dies now
    };
    router_.failKeep = c.markFails;
    {
      Driver a(options("a1"));
      ASSERT_TRUE(a.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
      router_.loadReplies = {{{"% Unknown command", base::Error("exit 1\n% Unknown command")}}};
      runsAppliedThenRestored();
      auto r = a.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->Restored) << r->Restore;
      ASSERT_TRUE(atReload);
      EXPECT_EQ(atReload->contains(backup + ".keep"), !c.markFails) << "marked before the reload";
      const bool told = std::ranges::any_of(r->Warnings, [&](const std::string& w) {
        return w == "the backup " + backup +
                        " could not be marked as kept before its restore (command 'keep': "
                        "Read-only file system): should the agent stop during the restore, a "
                        "later job of the agent may remove it";
      });
      EXPECT_EQ(told, c.markFails) << fmt::format("{}", fmt::join(r->Warnings, "\n"));
      if (c.killed) {
        router_.files = *atReload;  // no result, no Disconnect: the job is gone
      } else {
        EXPECT_FALSE(router_.files.contains(backup + ".keep")) << "released once restored";
        EXPECT_TRUE(a.Disconnect(Context::Background()));
      }
    }
    router_.onLoadText = nullptr;
    router_.failKeep = false;
    clock_.Advance(1h);
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    Driver b(options("b1"));
    ASSERT_TRUE(b.Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    ASSERT_TRUE(
        b.ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})->Success);
    ASSERT_TRUE(b.Commit(Context::Background())->Success);
    EXPECT_TRUE(b.Disconnect(Context::Background()));
    EXPECT_EQ(router_.files.contains(backup), c.kept);
    EXPECT_EQ(router_.files.contains(backup + ".keep"), c.kept);
  }
}

// Backups are pruned by the router's own clock: after the agent's clock ran ahead and was set
// back, the names of older backups carry later stamps, and they go first all the same.
TEST_F(DriverTest, BackupsArePrunedByTheRoutersClockNotTheirNames) {
  const std::string dir = "/home/frr/.nimbrook/nimbrook-frr-backup-";
  // Written an hour apart, oldest first; the first three stamped by a clock a year ahead.
  const std::vector<std::string> tags = {
      "20271217T100000Z-1", "20271217T110000Z-1", "20271217T120000Z-1", "20261217T100000Z-1",
      "20261217T110000Z-1", "20261217T120000Z-1", "20261217T130000Z-1"};
  for (size_t i = 0; i < tags.size(); ++i) {
    router_.files[dir + tags[i] + ".conf"] = "x";
    router_.mtimes[dir + tags[i] + ".conf"] = router_.now() - std::chrono::hours(10 - i);
  }
  ASSERT_TRUE(
      driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {})
          ->Success);
  EXPECT_TRUE(driver_->Disconnect(Context::Background()));
  std::vector<std::string> left;
  for (const auto& [path, _] : router_.files) {
    if (path.starts_with(dir)) left.push_back(path.substr(dir.size()));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"20261217T100000Z-1.conf", "20261217T110000Z-1.conf",
                                            "20261217T120000Z-1.conf", "20261217T130000Z-1.conf",
                                            "20271217T120000Z-1.conf"}));
}

// The router-side bound follows the driver's option, in whole seconds.
TEST(LoadCommandTest, BoundInWholeSeconds) {
  EXPECT_EQ(loadCommand("/h/.nimbrook/it's", kLoadLimit),
            "sudo timeout -k 2 20 vtysh -f '/h/.nimbrook/it'\\''s'");
  EXPECT_EQ(loadCommand("/f", std::chrono::milliseconds(4500)),
            "sudo timeout -k 2 4 vtysh -f '/f'");
  EXPECT_EQ(loadCommand("/f", std::chrono::milliseconds(10)), "sudo timeout -k 2 1 vtysh -f '/f'");
  EXPECT_EQ(loadWaitOut(kLoadLimit), std::chrono::seconds(27));
  EXPECT_EQ(loadWaitOut(std::chrono::seconds(4)), std::chrono::seconds(11));
}

// Peers not established only warn; a summary that could not be read, or came back empty,
// fails the validation.
TEST_F(DriverTest, PostDeployValidationWarnsOnIdleOrActive) {
  struct Case {
    Output out;
    std::string status;
    std::vector<std::string> warnings, errors;
  } cases[] = {
      {{R"({"ipv4Unicast":{"peers":{"a":{"state":"Established"}}}})", {}}, "success", {}, {}},
      {{R"({"ipv4Unicast":{"peers":{"a":{"state":"Active"}}}})", {}},
       "success",
       {"some BGP sessions are not Established"},
       {}},
      {{"", base::Error("bgpd is not running")},
       "failed",
       {},
       {"could not check BGP summary: bgpd is not running"}},
      {{" \n", {}}, "failed", {}, {"could not check BGP summary: the answer was empty"}},
  };
  for (const auto& c : cases) {
    router_.vtysh["show bgp summary json"] = {c.out};
    auto r = driver_->ValidatePostDeploy(Context::Background(), {});
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Success, c.status == "success");
    EXPECT_EQ(r->Warnings, c.warnings);
    EXPECT_EQ(r->Errors, c.errors);
  }
}

// The validation reads the running configuration and holds the deploy to it: each object the
// artifact defines is there by its whole name, each it or the purge removed whole is gone, and
// a read that failed, was cut or came back empty is no pass.
TEST_F(DriverTest, PostDeployValidationChecksTheRunningConfiguration) {
  const std::string head = "Building configuration...\n\nCurrent configuration:\n!\n";
  const std::string rmNew = "route-map RM-NEW permit 10\n set local-preference 200\n";
  struct Case {
    const char* name;
    std::string artifact;
    Output read;        // the validation's read of the running configuration
    std::string error;  // empty: the validation passes
  } cases[] = {
      {"the applied configuration", rmNew, {kApplied, {}}, ""},
      {"a name that only prefixes another is missing",
       "ip prefix-list PL-X seq 5 permit 10.0.0.0/8\n",
       {head + "ip prefix-list PL-X2 seq 5 permit 10.0.0.0/8\n", {}},
       "deploy reported success but ip prefix-list PL-X is not on the device -- the "
       "configuration was not applied"},
      {"an entry the purge removed stays",
       rmNew,
       {head + "route-map RM-NEW permit 10\nroute-map RM-OLD permit 10\n", {}},
       "deploy reported success but route-map RM-OLD permit 10 is still on the device -- its "
       "removal was not applied"},
      {"an entry the purge removed and the artifact defines again",
       "route-map RM-OLD permit 10\n",
       {head + "route-map RM-OLD permit 10\n", {}},
       ""},
      {"a list the artifact deletes stays",
       "no ip prefix-list PL-GONE\n" + rmNew,
       {kApplied + "\nip prefix-list PL-GONE seq 5 permit any\n", {}},
       "deploy reported success but ip prefix-list PL-GONE is still on the device -- its removal "
       "was not applied"},
      {"a route map the artifact deletes whole stays",
       "no route-map RM-A\n" + rmNew,
       {kApplied + "\nroute-map RM-A deny 20\n", {}},
       "deploy reported success but route-map RM-A is still on the device -- its removal was not "
       "applied"},
      {"an entry removed from a list leaves the list",
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\nno ip prefix-list PL-A seq 10\n",
       {head + "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\n", {}},
       ""},
      {"a failed read",
       rmNew,
       {"", base::Error("vtysh: zebra is not running")},
       "could not read the running configuration to check the deploy: vtysh: zebra is not "
       "running"},
      {"a cut read", rmNew, fakefrr::ConnectionReset("sudo vtysh -c 'show running-config'"),
       "could not read the running configuration to check the deploy: "},
      {"an empty read",
       rmNew,
       {" \n", {}},
       "the running configuration read to check the deploy came back empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact(c.artifact), {})->Success);
    router_.vtysh["show running-config"] = {c.read};
    router_.vtysh["show bgp summary json"] = {
        {R"({"ipv4Unicast":{"peers":{"a":{"state":"Established"}}}})", {}}};
    auto r = driver_->ValidatePostDeploy(Context::Background(), artifact(c.artifact));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, c.error.empty()) << ::testing::PrintToString(r->Errors);
    EXPECT_EQ(r->Status, c.error.empty() ? "success" : "failed");
    if (!c.error.empty()) {
      ASSERT_FALSE(r->Errors.empty());
      EXPECT_TRUE(r->Errors[0].starts_with(c.error)) << r->Errors[0];
    }
  }
}

// The guard before a cancel-rollback: the managed objects the revert's purge touches, as the
// cancelled artifact defines them against the running configuration as FRR prints it.
TEST_F(DriverTest, DiffTable) {
  const std::string head = "Building configuration...\n\nCurrent configuration:\n!\n";
  struct Case {
    const char* name;
    std::string running, artifact;
    bool diff;
    std::string summary;  // empty: not checked
  } cases[] = {
      {"the marker alone is no match", "! Nimbrook managed\nroute-map LOCAL permit 10\n",
       "route-map RM-A permit 10\n set local-preference 200\n", true,
       "missing on the router: route-map RM-A permit 10"},
      {"numbers FRR gave, route-map lines in its order, objects in any order",
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8 le 24\nip prefix-list PL-A seq 10 deny any\n"
       "route-map RM-A permit 10\n match ip address prefix-list PL-A\n set local-preference "
       "200\nexit\n",
       "route-map RM-A permit 10\n set local-preference 200\n match ip address prefix-list PL-A\n"
       "!\nip prefix-list PL-A permit 10.0.0.0/8 le 24\nip prefix-list PL-A deny 0.0.0.0/0 le 32\n",
       false, "no drift: 2 managed objects compared with the cancelled deploy"},
      {"numbers the artifact gave out of order are FRR's order",
       "ip prefix-list PL-A seq 10 permit 10.0.0.0/8\nip prefix-list PL-A seq 20 deny any\n",
       "ip prefix-list PL-A seq 20 deny any\nip prefix-list PL-A seq 10 permit 10.0.0.0/8\n", false,
       ""},
      {"a number the artifact gave differs", "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\n",
       "ip prefix-list PL-A seq 7 permit 10.0.0.0/8\n", true,
       "changed on the router: ip prefix-list PL-A"},
      {"entries in another order",
       "ip prefix-list PL-A seq 5 deny any\n"
       "ip prefix-list PL-A seq 10 permit 10.0.0.0/8\n",
       "ip prefix-list PL-A permit 10.0.0.0/8\nip prefix-list PL-A deny any\n", true, ""},
      {"an entry added by hand",
       "bgp as-path access-list AS-A seq 5 permit ^1_\n"
       "bgp as-path access-list AS-A seq 10 permit ^2_\n",
       "bgp as-path access-list AS-A permit ^1_\n", true,
       "changed on the router: bgp as-path access-list AS-A"},
      {"a route-map line changed", "route-map RM-A deny 10\n set local-preference 100\nexit\n",
       "route-map RM-A deny 10\n set local-preference 200\n", true,
       "changed on the router: route-map RM-A deny 10"},
      {"what the purge would remove, and only that",
       "route-map LOCAL permit 10\nroute-map RM-A permit 10\nroute-map RM-A permit 20\nexit\n"
       "ip prefix-list KEEP seq 5 permit any\nip prefix-list PL-IN seq 5 permit any\n"
       "bgp as-path access-list ANY-NAME seq 5 permit _1_\n"
       "bgp community-list standard OPS seq 5 permit 1:1\n",
       "route-map RM-A permit 10\n", true,
       "on the router, not in the cancelled deploy: route-map RM-A permit 20, ip prefix-list "
       "PL-IN, bgp as-path access-list ANY-NAME"},
      {"lines as FRR prints them back: sorted communities, continue, IPv6 in lower case",
       "bgp community-list standard CL-A seq 5 permit 65000:1 65000:2 no-export\n"
       "bgp large-community-list standard CL-L seq 5 permit 1:2:3 1:2:4\n"
       "ipv6 prefix-list PL-6 seq 5 permit 2001:db8::/32 le 48\n"
       "route-map RM-A permit 10\n on-match goto 20\n set community internet 65000:1 additive\n"
       " set ipv6 next-hop global 2001:db8::1\nexit\n",
       "bgp community-list standard CL-A permit no-export 65000:2 65000:1\n"
       "bgp large-community-list standard CL-L permit 1:2:4 1:2:3\n"
       "ipv6 prefix-list PL-6 permit 2001:DB8:0:0::/32 le 48\n"
       "route-map RM-A permit 10\n continue 20\n set community 65000:1 internet additive\n"
       " set ipv6 next-hop global 2001:DB8::1\n",
       false, ""},
      {"neighbours, interfaces and BGP settings never count",
       "interface eth0\n description one\nexit\nrouter bgp 65001\n neighbor 10.0.0.2 remote-as "
       "65002\n neighbor 10.0.0.2 description x route-map RM-A permit 10\nexit\n"
       "ip prefix-list PL-A seq 5 permit any\n",
       "interface eth0\n description two\nrouter bgp 65001\n neighbor 10.0.0.9 remote-as 1\n"
       "exit\nip prefix-list PL-A permit any\n",
       false, "no drift: 1 managed object compared with the cancelled deploy"},
      {"nothing on either side", "route-map LOCAL permit 10\n",
       "router bgp 65001\n neighbor 10.0.0.9 remote-as 1\n", false,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.vtysh["show running-config"] = {{head + c.running + "!\nend\n", {}}};
    auto d = driver_->DiffAgainstArtifact(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->HasDiff, c.diff) << d->Summary;
    if (!c.summary.empty()) {
      EXPECT_EQ(d->Summary, c.summary);
    }
  }
  // Without bgpd the text lacks its lists and route maps: that is no comparison.
  router_.vtysh["show daemons"] = {{" zebra staticd\n", {}}};
  auto down = driver_->DiffAgainstArtifact(Context::Background(), artifact(""), {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(
      "show running-config: incomplete: required FRR daemon(s) not running: bgpd"))
      << down.error().message();
}

// The cancelled deploy's lines a revert leaves on the router are named in the guard's warnings;
// a deploy of such lines only, on an unchanged router, is nothing to compare and no refusal.
TEST_F(DriverTest, DiffWarnsOfLinesTheRevertLeaves) {
  const std::string head = "Building configuration...\n\nCurrent configuration:\n!\n";
  struct Case {
    const char* name;
    std::string running, artifact;
    bool diff, nothing;
    std::vector<std::string> warnings;
  } cases[] = {
      {"only lines outside the managed kinds",
       "route-map LOCAL permit 10\n",
       "router bgp 65001\n neighbor 192.0.2.99 remote-as 65099\nexit\n!\n",
       false,
       true,
       {"not taken back by the revert: router bgp 65001; neighbor 192.0.2.99 remote-as 65099"}},
      {"managed objects, an unmanaged route map and a removal of a managed list",
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\n",
       "no ip prefix-list PL-OLD\nip prefix-list PL-A permit 10.0.0.0/8\n"
       "route-map LOCAL permit 10\n set metric 5\nexit\nno route-map OTHER\n",
       false,
       false,
       {"not taken back by the revert: route-map LOCAL permit 10; set metric 5; no route-map "
        "OTHER"}},
      {"managed objects only",
       "ip prefix-list PL-A seq 5 permit 10.0.0.0/8\n",
       "ip prefix-list PL-A permit 10.0.0.0/8\n",
       false,
       false,
       {}},
      {"a managed object changed keeps its warning",
       "ip prefix-list PL-A seq 5 permit 10.9.0.0/16\n",
       "ip prefix-list PL-A permit 10.0.0.0/8\nhostname edge\n",
       true,
       false,
       {"not taken back by the revert: hostname edge"}},
      {"the deploy removed the last managed objects on an untouched router",
       "",
       "no route-map RM-A\nno bgp as-path access-list AS-A\n",
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.vtysh["show running-config"] = {{head + c.running + "!\nend\n", {}}};
    const size_t before = router_.files.size();
    auto d = driver_->DiffAgainstArtifact(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->HasDiff, c.diff) << d->Summary;
    EXPECT_EQ(d->NothingCompared, c.nothing) << d->Summary;
    EXPECT_EQ(d->Summary.find("safe to revert"), std::string::npos);
    EXPECT_EQ(d->Warnings, c.warnings);
    EXPECT_EQ(router_.files.size(), before);
  }
}

// One look at the daemons, no waiting: vtysh answers "show version" without any of them.
TEST_F(DriverTest, HealthCheckLooksAtTheDaemonsOnce) {
  struct Case {
    const char* name;
    Output version, daemons;
    bool healthy;
    std::vector<std::string> errors, warnings;
    int daemonLooks;
  } cases[] = {
      {"healthy", {"FRRouting 8.4.4 (r1)", {}}, {" zebra bgpd staticd", {}}, true, {}, {}, 1},
      {"bgpd stopped",
       {"FRRouting 8.4.4 (r1)", {}},
       {" zebra staticd", {}},
       false,
       {"required FRR daemon(s) not running: bgpd"},
       {},
       1},
      {"both stopped",
       {"FRRouting 8.4.4 (r1)", {}},
       {" mgmtd staticd\n", {}},
       false,
       {"required FRR daemon(s) not running: zebra, bgpd"},
       {},
       1},
      {"the list unreadable",
       {"FRRouting 8.4.4 (r1)", {}},
       {"", base::Error("vtysh: timeout")},
       true,
       {},
       {"could not verify FRR daemons: vtysh: timeout"},
       1},
      {"vtysh does not answer",
       {"", base::Error("sudo: vtysh: not found")},
       {"", {}},
       false,
       {"show version failed: sudo: vtysh: not found"},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.vtysh["show version"] = {c.version};
    router_.vtysh["show daemons"] = {c.daemons};
    router_.vtyshCmds.clear();
    auto h = driver_->HealthCheck(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Healthy, c.healthy);
    EXPECT_EQ(h->Errors, c.errors);
    EXPECT_EQ(h->Warnings, c.warnings);
    EXPECT_EQ(std::count(router_.vtyshCmds.begin(), router_.vtyshCmds.end(), "show daemons"),
              c.daemonLooks);
    if (c.version.ok()) {
      EXPECT_EQ(h->RouterFacts.at("version"), "FRRouting 8.4.4 (r1)");
    }
  }
}

// A connection that took the login and then lost every command before its end has nothing to
// report: the collection fails naming the loss, rather than a state with nothing observed. A
// command that ended with a status was answered, a refusal too.
TEST_F(DriverTest, CollectStateOfAConnectionLostBeforeAnyAnswerFails) {
  const Output lost{"", base::Error("connection lost"), 0, true};
  Output refused{"% Unknown command", base::Error("Process exited with status 1")};
  refused.ExitStatus = 1;
  const char* reads[] = {"show bgp vrf all summary json", "show version", "show running-config",
                         "show interface json"};
  for (const char* cmd : reads) router_.vtysh[cmd] = {refused};
  auto st = driver_->CollectState(Context::Background(), {});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->size(), 4u);

  for (const char* cmd : reads) router_.vtysh[cmd] = {lost};
  st = driver_->CollectState(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no domain read: connection lost");
}

TEST_F(DriverTest, CollectStateDomainsAndFacts) {
  router_.vtysh["show bgp vrf all summary json"] = {
      {R"({"default":{"ipv4Unicast":{"peers":{"10.0.0.2":{"remoteAs":65002,"state":"Established"}}}}})",
       {}}};
  router_.vtysh["show interface json"] = {{R"({"lo":{"administrativeStatus":"up"}})", {}}};
  auto st = driver_->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "frr");
  EXPECT_EQ(st->RouterFacts->at("version"), "FRRouting 8.4.4 (r1) on Linux(6.1.0).");
  ASSERT_EQ(st->BGPNeighbors->size(), 1u);
  EXPECT_EQ(st->ObservedConfig.size(), 16u);
  EXPECT_EQ(*st->PolicyNames, (std::vector<std::string>{"RM-OLD", "LOCAL"}));
  EXPECT_EQ(st->Interfaces->size(), 1u);
  EXPECT_FALSE(st->DomainErrors);

  // FRR 9.1 and later under "bgp as-notation dot" write AS numbers as strings (synthetic reply
  // of that shape): read, as the plain number.
  router_.vtysh["show bgp vrf all summary json"] = {
      {R"({"default":{"ipv4Unicast":{"as":"1.0","peers":{"10.0.0.2":{"remoteAs":"1.10",)"
       R"("localAs":"1.0","state":"Established","pfxRcd":4}}}}})",
       {}}};
  auto dotted = driver_->CollectState(Context::Background(), {});
  ASSERT_TRUE(dotted);
  EXPECT_FALSE(dotted->DomainErrors);
  ASSERT_EQ(dotted->BGPNeighbors->size(), 1u);
  EXPECT_EQ((*dotted->BGPNeighbors)[0].ASN, "65546");
  EXPECT_EQ((*dotted->BGPNeighbors)[0].ReceivedPrefixes, 4);

  // vtysh leaves a stopped daemon out of "show running-config" and exits 0: its lists and BGP
  // blocks must not read as removed.
  const Output bgpdDown{"bgpd is not running",
                        base::Error("command \"sudo vtysh -c ...\": Process exited with status "
                                    "1\nbgpd is not running")};
  const Output zebraDown{"zebra is not running", base::Error("Process exited with status 1")};
  struct Case {
    const char* name;
    Output summary, running, interfaces;
    std::vector<std::string> domains;
  } cases[] = {
      {"bgpd stopped",
       bgpdDown,
       {kRunning, {}},
       {"{}", {}},
       {"bgp_neighbors", "policy_names", "prefix_lists"}},
      {"zebra stopped",
       {"{}", {}},
       {kRunning, {}},
       zebraDown,
       {"interfaces", "policy_names", "prefix_lists"}},
      {"summary unreadable",
       {"% Unknown command", {}},
       {kRunning, {}},
       {"{}", {}},
       {"bgp_neighbors"}},
      {"summary fails otherwise",
       {"", base::Error("timeout")},
       {kRunning, {}},
       {"{}", {}},
       {"bgp_neighbors"}},
      {"running config fails",
       {"{}", {}},
       {"", base::Error("timeout")},
       {"{}", {}},
       {"policy_names", "prefix_lists"}},
      {"interfaces unreadable",
       {"{}", {}},
       {kRunning, {}},
       {"% Unknown command", {}},
       {"interfaces"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.vtysh["show bgp vrf all summary json"] = {c.summary};
    router_.vtysh["show running-config"] = {c.running};
    router_.vtysh["show interface json"] = {c.interfaces};
    auto s = driver_->CollectState(Context::Background(), {});
    ASSERT_TRUE(s);
    std::vector<std::string> got;
    for (const auto& [k, _] : s->DomainErrors.value_or(std::map<std::string, std::string>{})) {
      got.push_back(k);
    }
    EXPECT_EQ(got, c.domains);
    const bool configRead =
        std::find(c.domains.begin(), c.domains.end(), "policy_names") == c.domains.end();
    EXPECT_EQ(s->ObservedConfig.size(), configRead ? 16u : 0u);
    EXPECT_EQ(s->PolicyNames.has_value(), configRead);
  }
  router_.vtysh["show bgp vrf all summary json"] = {bgpdDown};
  router_.vtysh["show interface json"] = {zebraDown};
  EXPECT_EQ(driver_->CollectState(Context::Background(), {})->DomainErrors->at("prefix_lists"),
            "running configuration incomplete: bgpd, zebra not running");
}

TEST_F(DriverTest, QueriesAskTheRightFamilyAndResetsReport) {
  router_.vtysh["show bgp ipv4 unicast neighbor 10.0.0.2 routes json"] = {
      {R"({"routes":{"1.0.0.0/8":[]}})", {}}};
  router_.vtysh["show bgp ipv6 unicast neighbor 2001:db8::2 advertised-routes json"] = {
      {R"({"advertisedRoutes":{"2001:db8:1::/48":{}}})", {}}};
  EXPECT_EQ(*driver_->GetReceivedPrefixes(Context::Background(), "10.0.0.2"),
            std::vector<std::string>{"1.0.0.0/8"});
  EXPECT_EQ(*driver_->GetAdvertisedPrefixes(Context::Background(), "2001:db8::2"),
            std::vector<std::string>{"2001:db8:1::/48"});
  auto fail = driver_->GetAdvertisedPrefixes(Context::Background(), "10.0.0.9");
  EXPECT_TRUE(fail.error().message().starts_with("vtysh show bgp advertised-routes: "));
  // FRR answers an unknown neighbour, family or instance with a warning object and exit 0: a
  // failed query, never "no prefixes".
  struct Refusal {
    std::string reply, received, advertised;
  } refusals[] = {
      {R"({ "warning": "No such neighbor or address family" })",
       "vtysh show bgp routes for 10.0.0.3: No such neighbor or address family",
       "vtysh show bgp advertised-routes: No such neighbor or address family"},
      {"{\n  \"warning\":\"Default BGP instance not found\"\n}\n",
       "vtysh show bgp routes for 10.0.0.3: Default BGP instance not found",
       "vtysh show bgp advertised-routes: Default BGP instance not found"},
      {R"({"vrfId":0})", "vtysh show bgp routes for 10.0.0.3: reply is not a route table",
       "vtysh show bgp advertised-routes: reply is not a route table"},
  };
  for (const auto& r : refusals) {
    router_.vtysh["show bgp ipv4 unicast neighbor 10.0.0.3 routes json"] = {{r.reply, {}}};
    router_.vtysh["show bgp ipv4 unicast neighbor 10.0.0.3 advertised-routes json"] = {
        {r.reply, {}}};
    auto rx = driver_->GetReceivedPrefixes(Context::Background(), "10.0.0.3");
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().message(), r.received);
    auto tx = driver_->GetAdvertisedPrefixes(Context::Background(), "10.0.0.3");
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), r.advertised);
  }

  router_.vtysh["show bgp neighbor 10.0.0.7 json"] = {{R"({"bgpNoSuchNeighbor":true})", {}}};
  auto nd = driver_->GetNeighborDetail(Context::Background(), "10.0.0.7");
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().payload<drivers::DriverError>()->Category, "unsupported");

  router_.vtysh["clear bgp 10.0.0.2 soft"] = {{"", {}}};
  router_.vtysh["clear bgp 10.0.0.2"] = {{"% BGP: Unknown neighbor - \"10.0.0.2\"", {}}};
  auto soft = driver_->ResetSession(Context::Background(), "10.0.0.2", "SOFT");
  EXPECT_EQ(soft->Logs, std::vector<std::string>{"FRR `clear bgp 10.0.0.2 soft` issued"});
  auto hard = driver_->ResetSession(Context::Background(), "10.0.0.2", "hard");
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().message(),
            "unsupported: ResetSession (peer not present): % BGP: Unknown neighbor - "
            "\"10.0.0.2\"");
  EXPECT_EQ(drivers::OutcomeOf(hard)->Errors,
            std::vector<std::string>{"% BGP: Unknown neighbor - \"10.0.0.2\""});
  router_.vtysh["clear bgp 10.0.0.2"] = {{"No BGP process is configured\n", {}}};
  auto none = driver_->ResetSession(Context::Background(), "10.0.0.2", "hard");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vtysh: No BGP process is configured");
  router_.vtysh["clear bgp 10.0.0.2"] = {{"Can't find BGP instance RED\n", {}}};
  EXPECT_EQ(driver_->ResetSession(Context::Background(), "10.0.0.2", "hard").error().message(),
            "vtysh: Can't find BGP instance RED");
  // An answer taken with a word to say is shown, and the reset stands.
  router_.vtysh["clear bgp 10.0.0.2"] = {{"BGP: reset of 10.0.0.2 queued\n", {}}};
  auto noted = driver_->ResetSession(Context::Background(), "10.0.0.2", "hard");
  ASSERT_TRUE(noted) << noted.error().message();
  EXPECT_EQ(noted->Warnings, std::vector<std::string>{"BGP: reset of 10.0.0.2 queued"});

  // A mode the driver does not know is refused before any command: never read as hard.
  for (const std::string mode : {"soft-inbound", "in", "", "clear"}) {
    SCOPED_TRACE(mode);
    const size_t sent = router_.vtyshCmds.size();
    auto refused = driver_->ResetSession(Context::Background(), "10.0.0.2", mode);
    ASSERT_FALSE(refused);
    const std::string want = "unsupported: reset mode \"" + mode +
                             "\" is not supported for platform frr (modes: hard, soft)";
    EXPECT_EQ(refused.error().message(), want);
    EXPECT_EQ(drivers::OutcomeOf(refused)->Errors, std::vector<std::string>{want});
    EXPECT_FALSE(drivers::OutcomeOf(refused)->Success);
    EXPECT_EQ(router_.vtyshCmds.size(), sent);
  }
}

// A job's peer is the default view's session: FRR is asked without a VRF, finds the neighbour
// by its address compared parsed, and says "peer not present" only where FRR says the view has
// no such neighbour. Replies as FRR 8.4 prints them.
TEST_F(DriverTest, PeerQueriesReadTheDefaultViewOnly) {
  const std::string noSuchNeighbor = R"({"warning":"No such neighbor in this view/vrf"})";
  const std::string noSuchDetail = R"({"bgpNoSuchNeighbor":true})";
  const std::string noFamily = R"({ "warning": "No such neighbor or address family" })";
  auto routes = [](std::string prefix) {
    return "{\n \"vrfId\": 0,\n \"vrfName\": \"default\",\n \"tableVersion\": 2,\n"
           " \"routerId\": \"10.0.0.1\",\n \"defaultLocPrf\": 100,\n \"localAS\": 65001,\n"
           " \"routes\": { \"" +
           prefix +
           "\": [{\"valid\":true,\"bestpath\":true,\"pathFrom\":\"external\",\"metric\":0,"
           "\"path\":\"65002\",\"origin\":\"IGP\"}]\n }  } ";
  };
  auto advertised = [](std::string prefix) {
    return "{\n  \"bgpTableVersion\":2,\n  \"bgpLocalRouterId\":\"10.0.0.1\",\n"
           "  \"defaultLocPrf\":100,\n  \"localAS\":65001,\n  \"advertisedRoutes\":{\n    \"" +
           prefix + "\":{\n      \"addrPrefix\":\"" + prefix.substr(0, prefix.find('/')) +
           "\",\n      \"prefixLen\":24,\n      \"network\":\"" + prefix +
           "\",\n      \"nextHopGlobal\":\"0.0.0.0\",\n      \"path\":\"\",\n"
           "      \"origin\":\"IGP\"\n    }\n  },\n  \"totalPrefixCounter\":1,\n"
           "  \"filteredPrefixCounter\":0\n}\n";
  };
  auto detail = [](std::string key, int as) {
    return fmt::format(
        "{{\n  \"{}\":{{\n    \"remoteAs\":{},\n    \"localAs\":65001,\n"
        "    \"nbrExternalLink\":true,\n    \"bgpState\":\"Established\",\n"
        "    \"bgpTimerUpString\":\"00:01:02\"\n  }}\n}}\n",
        key, as);
  };
  const std::string notPresent = " (peer not present)";
  struct Case {
    const char* name;
    std::string peer, family;  // the job's text, the family the query is asked in
    std::string routesReply, advertisedReply, detailReply;
    // What each query gives: the prefix or the neighbour's AS, else the error.
    std::string received, sent, asn;
  } cases[] = {
      // The VRF BLUE holds 10.0.0.2 too; its routes (198.51.100.0/24) are never asked for.
      {"in the default view and a VRF", "10.0.0.2", "ipv4", routes("203.0.113.0/24"),
       advertised("192.0.2.0/24"), detail("10.0.0.2", 65002), "203.0.113.0/24", "192.0.2.0/24",
       "65002"},
      {"only in a VRF", "10.0.0.5", "ipv4", noSuchNeighbor, noSuchNeighbor, noSuchDetail,
       "unsupported: GetReceivedPrefixes" + notPresent,
       "unsupported: GetAdvertisedPrefixes" + notPresent,
       "unsupported: GetNeighborDetail" + notPresent},
      {"nowhere", "10.0.0.9", "ipv4", noSuchNeighbor, noSuchNeighbor, noSuchDetail,
       "unsupported: GetReceivedPrefixes" + notPresent,
       "unsupported: GetAdvertisedPrefixes" + notPresent,
       "unsupported: GetNeighborDetail" + notPresent},
      {"an address FRR writes otherwise", "2001:DB8:0::2", "ipv6", routes("2001:db8:1::/48"),
       advertised("2001:db8:2::/48"), detail("2001:db8::2", 65010), "2001:db8:1::/48",
       "2001:db8:2::/48", "65010"},
      {"another address in the reply", "10.0.0.6", "ipv4", noSuchNeighbor, noSuchNeighbor,
       detail("10.0.0.60", 65006), "unsupported: GetReceivedPrefixes" + notPresent,
       "unsupported: GetAdvertisedPrefixes" + notPresent,
       "unsupported: GetNeighborDetail" + notPresent},
      // Present, without the family: FRR's own words, never "not present".
      {"present without the family", "10.0.0.7", "ipv4", noFamily, noFamily,
       R"({"warning":"No such neighbor or address family"})",
       "vtysh show bgp routes for 10.0.0.7: No such neighbor or address family",
       "vtysh show bgp advertised-routes: No such neighbor or address family",
       "vtysh show bgp neighbor 10.0.0.7: No such neighbor or address family"},
      {"a reply of no known shape", "10.0.0.8", "ipv4", R"({"vrfId":0})", R"({"vrfId":0})",
       R"({"bgpNoSuchNeighbor":false})",
       "vtysh show bgp routes for 10.0.0.8: reply is not a route table",
       "vtysh show bgp advertised-routes: reply is not a route table",
       "vtysh show bgp neighbor 10.0.0.8: parse json: no neighbour entry in a reply with keys "
       "\"bgpNoSuchNeighbor\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string af = c.family + " unicast";
    router_.vtysh["show bgp " + af + " neighbor " + c.peer + " routes json"] = {
        {c.routesReply, {}}};
    router_.vtysh["show bgp " + af + " neighbor " + c.peer + " advertised-routes json"] = {
        {c.advertisedReply, {}}};
    router_.vtysh["show bgp neighbor " + c.peer + " json"] = {{c.detailReply, {}}};
    const size_t sent = router_.vtyshCmds.size();
    auto rx = driver_->GetReceivedPrefixes(Context::Background(), c.peer);
    auto tx = driver_->GetAdvertisedPrefixes(Context::Background(), c.peer);
    auto nd = driver_->GetNeighborDetail(Context::Background(), c.peer);
    EXPECT_EQ(rx ? rx->at(0) : rx.error().message(), c.received);
    EXPECT_EQ(tx ? tx->at(0) : tx.error().message(), c.sent);
    EXPECT_EQ(nd ? nd->PeerASN : nd.error().message(), c.asn);
    if (nd) {
      EXPECT_EQ(nd->PeerIP, c.peer);
    }
    // Only the default view is asked, with the job's address as it came.
    ASSERT_EQ(router_.vtyshCmds.size(), sent + 3);
    for (size_t i = sent; i < router_.vtyshCmds.size(); ++i) {
      EXPECT_EQ(router_.vtyshCmds[i].find(" vrf "), std::string::npos) << router_.vtyshCmds[i];
      EXPECT_NE(router_.vtyshCmds[i].find(" " + c.peer + " "), std::string::npos);
    }
  }
  // The reset too asks the default view, whose bgpd knows no neighbour only a VRF holds.
  router_.vtysh["clear bgp 10.0.0.5"] = {{"%BGP: Unknown neighbor - \"10.0.0.5\"\n", {}}};
  auto reset = driver_->ResetSession(Context::Background(), "10.0.0.5", "hard");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(),
            "unsupported: ResetSession (peer not present): %BGP: Unknown neighbor - "
            "\"10.0.0.5\"");
}

// Discovery of a router whose bgpd is down would read as a router without BGP.
TEST_F(DriverTest, PullConfigRefusesAConfigurationWithoutItsDaemons) {
  auto ok = driver_->PullConfig(Context::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Neighbors->size(), 1u);
  router_.vtysh["show daemons"] = {{" zebra staticd\n", {}}};
  auto down = driver_->PullConfig(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "show running-config: incomplete: required FRR daemon(s) not running: bgpd (`show "
            "daemons`: \"zebra staticd\")");
  router_.vtysh["show daemons"] = {{"", base::Error("vtysh: timeout")}};
  EXPECT_TRUE(driver_->PullConfig(Context::Background()));
}

TEST(DriverNotConnectedTest, EveryOperationSaysSo) {
  Driver d;
  auto ctx = Context::Background();
  EXPECT_EQ(d.ApplyConfig(ctx, {}, {})->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(d.Commit(ctx)->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(d.Rollback(ctx)->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(d.ValidatePostDeploy(ctx, {})->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(d.HealthCheck(ctx)->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(d.CollectState(ctx, {}).error().message(), "not connected");
  EXPECT_EQ(d.PullConfig(ctx).error().message(), "not connected");
  auto reset = d.ResetSession(ctx, "10.0.0.1", "hard");
  EXPECT_EQ(reset.error().message(), "not connected");
  EXPECT_TRUE(drivers::OutcomeOf(reset)->Errors.empty());
  EXPECT_TRUE(d.Disconnect(ctx));
}

}  // namespace
}  // namespace nimbrook::frr
