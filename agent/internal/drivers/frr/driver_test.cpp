#include "internal/drivers/frr/driver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "internal/base/text.h"

namespace nimbrook::frr {
namespace {

using base::Context;
using sshcmd::Output;

// A router as the transport sees it: vtysh answers scripted per command (the last answer
// repeats), files kept in memory, loads recorded.
struct Router {
  std::map<std::string, std::deque<Output>> vtysh;
  std::deque<Output> loadReplies;  // for "vtysh -f"; success when empty
  std::map<std::string, std::string> files;
  std::vector<std::string> cmds, vtyshCmds, loads;
  bool failUpload = false;
  std::function<void()> onLoad;  // runs when a load starts (then cleared)
  // What each command's context had left (none: no deadline), in the order of cmds.
  std::vector<std::optional<base::Duration>> left;
};

std::string unquote(std::string_view q) {
  std::string s(q.substr(1, q.size() - 2));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "'\\''") == 0) {
      out.push_back('\'');
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string unbase64(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

class FakeRunner : public sshcmd::Runner {
 public:
  explicit FakeRunner(Router* r) : r_(r) {}
  Output run(const Context& ctx, std::string_view cmd, size_t) override {
    r_->cmds.emplace_back(cmd);
    r_->left.push_back(ctx.Remaining());
    // As a connection its context's end shut down: no new channel opens on it.
    if (closed_) return {"", base::Error("new ssh session: connection closed")};
    if (cmd.starts_with("umask 077; d=")) return {"/home/frr/.nimbrook", {}};
    if (cmd.starts_with("sudo vtysh -c ")) {
      std::string c = unquote(cmd.substr(14));
      r_->vtyshCmds.push_back(c);
      auto& q = r_->vtysh[c];
      if (q.empty()) return {"", base::Errorf("command {}: unscripted", base::Quote(cmd))};
      Output o = q.front();
      if (q.size() > 1) q.pop_front();
      return o;
    }
    if (cmd.starts_with("sudo vtysh -f ")) {
      r_->loads.push_back(r_->files[unquote(cmd.substr(14))]);
      if (auto fn = std::exchange(r_->onLoad, nullptr)) {
        fn();
        if (auto e = ctx.Err()) return {"", *e};
      }
      if (r_->loadReplies.empty()) return {};
      Output o = r_->loadReplies.front();
      r_->loadReplies.pop_front();
      return o;
    }
    if (cmd.starts_with("sudo rm -f ")) {
      r_->files.erase(unquote(cmd.substr(11)));
      return {};
    }
    if (cmd.starts_with("sudo cat ")) {
      auto it = r_->files.find(unquote(cmd.substr(9)));
      if (it == r_->files.end())
        return {"cat: x: No such file or directory", base::Error("no file")};
      return {std::string(base::TrimSpace(it->second)), {}};
    }
    return {"", base::Error("unexpected command")};
  }
  Output runWithStdin(const Context& ctx, std::string_view cmd, std::string_view in) override {
    r_->cmds.emplace_back(cmd);
    r_->left.push_back(ctx.Remaining());
    if (closed_) return {"", base::Error("new ssh session: connection closed")};
    constexpr std::string_view pre = "umask 077; base64 -d | sudo tee ";
    if (r_->failUpload || !cmd.starts_with(pre)) return {"", base::Error("upload refused")};
    std::string_view rest = cmd.substr(pre.size());
    rest = rest.substr(0, rest.size() - std::string_view(" > /dev/null").size());
    r_->files[unquote(rest)] = unbase64(in);
    return {};
  }
  base::Status Close() override {
    closed_ = true;
    return {};
  }

 private:
  Router* r_;
  std::atomic<bool> closed_{false};  // set by the cancel watcher's thread
};

// Counts waits and returns at once.
class WaitRecorder : public base::Clock {
 public:
  std::vector<base::Duration> waits;
  base::WallTime Now() const override { return {}; }
  base::MonoTime Monotonic() const override { return {}; }
  bool Sleep(const Context& ctx, base::Duration d) override {
    waits.push_back(d);
    return !ctx.Done();
  }
};

constexpr char kBackup[] = "/home/frr/.nimbrook/nimbrook-frr-backup.conf";
constexpr char kLoadFile[] = "/home/frr/.nimbrook/nimbrook-frr-config.tmp";

const std::string kRunning =
    "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n"
    "route-map RM-OLD permit 10\n"
    "route-map LOCAL permit 10\n"
    "router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n neighbor 10.0.0.2 route-map RM-OLD in\n"
    "!\nend";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.vtysh["show version"] = {{"FRRouting 8.4.4 (r1) on Linux(6.1.0).\nCopyright", {}}};
    router_.vtysh["show daemons"] = {{" zebra bgpd staticd", {}}};
    router_.vtysh["show running-config"] = {{kRunning, {}}};
    router_.vtysh["write memory"] = {{"Building Configuration...\n[OK]", {}}};
    Driver::Options o;
    o.clock = &clock_;
    o.dial = [this](const Context&, const drivers::Target& t,
                    const drivers::AuthProfile&) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
      dialled_ = t;
      ++dials_;
      if (dialFails_) return base::Failf("ssh dial {}:22: connection refused", t.Host);
      return std::make_unique<FakeRunner>(&router_);
    };
    driver_ = std::make_unique<Driver>(o);
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
  }
  client::Artifact artifact(std::string text) {
    return client::Artifact{.Platform = "frr", .ConfigText = std::move(text)};
  }

  Router router_;
  WaitRecorder clock_;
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
  EXPECT_FALSE(router_.files.contains(kLoadFile));

  auto c = driver_->Commit(Context::Background());
  EXPECT_EQ(c->Status, "success");
  EXPECT_EQ(c->Logs, std::vector<std::string>{"write memory: Building Configuration...\n[OK]"});
  // The backup was consumed.
  EXPECT_EQ(driver_->Rollback(Context::Background())->Errors,
            std::vector<std::string>{"no backup available for rollback"});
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
    if (restoreFails) router_.loadReplies.push_back({"", base::Error("load timed out")});
    auto r =
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_FALSE(r->NeedsConfirm);
    ASSERT_FALSE(r->Errors.empty());
    EXPECT_EQ(r->Errors[0],
              "vtysh apply failed: command \"sudo vtysh -f ...\": Process exited with status 2\n"
              "line 2: % Unknown command: neighbor 10.0.0.2 password <redacted>");
    EXPECT_EQ(r->Logs[2],
              "vtysh output: line 2: % Unknown command: neighbor 10.0.0.2 password <redacted>");
    ASSERT_EQ(router_.loads.size(), 2u);
    EXPECT_EQ(router_.loads[1], "no route-map RM-OLD permit 10\n" + loadableConfig(kRunning));
    if (restoreFails) {
      EXPECT_EQ(r->Errors.at(1),
                std::string("restore failed: load timed out; restore manually from ") + kBackup);
    } else {
      EXPECT_EQ(r->Errors.size(), 1u);
      EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    }
  }
  // The backup stays for a Rollback.
  EXPECT_EQ(driver_->Rollback(Context::Background())->Status, "success");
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
  } cases[] = {
      {"bgpd gone after the apply: the restore cannot help",
       {up, down},
       {"vtysh apply failed: " + lost,
        "restore failed: " + lost + "; restore manually from " + kBackup}},
      {"bgpd back (restarted) by the time of the restore",
       {up, down, up},
       {"vtysh apply failed: " + lost}},
      {"daemon check unreadable after the load", {up, {"", base::Error("vtysh: timeout")}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.loads.clear();
    router_.vtysh["show daemons"] = c.daemons;
    auto r =
        driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Errors, c.errors);
    EXPECT_EQ(r->Status, c.errors.empty() ? "success" : "failed");
    EXPECT_EQ(r->NeedsConfirm, c.errors.empty());
  }

  // A rollback whose reload lost bgpd fails and does not write memory.
  router_.vtysh["show daemons"] = {up, down};
  router_.vtyshCmds.clear();
  auto rb = driver_->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "failed");
  ASSERT_EQ(rb->Errors.size(), 1u);
  EXPECT_TRUE(rb->Errors[0].starts_with("rollback apply failed: " + lost)) << rb->Errors[0];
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

TEST_F(DriverTest, RollbackReloadsBackupWithPurgeAndWarnsOfDanglingBindings) {
  ASSERT_TRUE(
      driver_->ApplyConfig(Context::Background(), artifact("route-map RM-NEW permit 10"), {}));
  // After the apply the router runs RM-NEW; after the reload RM-OLD is gone from it too.
  router_.vtysh["show running-config"] = {
      {"!\nroute-map RM-NEW permit 10\n", {}},
      {"!\nrouter bgp 1\n neighbor 10.0.0.2 route-map RM-OLD in\n", {}}};
  auto r = driver_->Rollback(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success");
  EXPECT_EQ(r->Logs, (std::vector<std::string>{"rolled back to pre-apply config",
                                               "write memory: Building Configuration...\n[OK]"}));
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"route-map RM-OLD is bound to 10.0.0.2 but not defined"});
  ASSERT_EQ(router_.loads.size(), 2u);
  EXPECT_EQ(router_.loads[1], "no route-map RM-NEW permit 10\n" +
                                  std::string(base::TrimSpace(loadableConfig(kRunning))));

  ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact("x"), {}));
  router_.vtysh["write memory"] = {{"", base::Error("disk full")}};
  auto partial = driver_->Rollback(Context::Background());
  EXPECT_EQ(partial->Status, "partial");
  EXPECT_FALSE(partial->Success) << "a rollback that is not saved is not a success";
  EXPECT_TRUE(partial->Warnings[0].starts_with("rollback applied but not saved: "));
  EXPECT_EQ(driver_->Rollback(Context::Background())->Status, "partial");  // backup kept

  router_.vtysh["show daemons"] = {{"zebra", {}}};
  auto down = driver_->Rollback(Context::Background());
  EXPECT_EQ(down->Errors.at(0).substr(down->Errors[0].size() - std::string(kBackup).size()),
            kBackup);
  EXPECT_TRUE(down->Errors[0].starts_with("rollback could not run: required FRR daemon(s)"));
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
  const std::string restoredLoad = "no route-map RM-OLD permit 10\n" + loadableConfig(kRunning);
  {
    SCOPED_TRACE("the apply's context ends during its load");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    router_.onLoad = cancel;
    auto r = driver_->ApplyConfig(ctx, artifact("route-map RM-NEW permit 10"), {});
    cancel();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->Errors, std::vector<std::string>{"vtysh apply failed: context canceled"});
    EXPECT_EQ(dials_, 2);
    EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                        "the operation ended during the apply; restoring under a fresh 7m0s "
                        "context"),
              r->Logs.end());
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config");
    ASSERT_EQ(router_.loads.size(), 2u);
    EXPECT_EQ(router_.loads[1], restoredLoad);
  }
  {
    SCOPED_TRACE("the same, and the router cannot be reached again");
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
    ASSERT_EQ(r->Errors.size(), 2u);
    EXPECT_EQ(r->Errors[1],
              std::string("restore failed: ssh connect to 127.0.0.1:22: ssh dial 127.0.0.1:22: "
                          "connection refused; restore manually from ") +
                  kBackup);
  }
  {
    SCOPED_TRACE("a failed load with time left restores under the budget too");
    ASSERT_TRUE(driver_->Connect(Context::Background(), {.Host = "127.0.0.1"}, {}));
    router_.loads.clear();
    router_.loadReplies = {{"", base::Error("line 1: % Unknown command")}};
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
    ASSERT_TRUE(driver_->ApplyConfig(Context::Background(), artifact("x"), {})->Success);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    router_.vtysh["show bgp summary json"] = {{"{}", {}}};
    cancel();
    (void)driver_->ValidatePostDeploy(ctx, artifact("x"));  // its watch closes the connection
    dials_ = 0;
    router_.loads.clear();
    auto r = driver_->Rollback(Context::Background());
    EXPECT_EQ(r->Status, "success") << (r->Errors.empty() ? "" : r->Errors[0]);
    EXPECT_EQ(dials_, 1);
    EXPECT_EQ(router_.loads.size(), 1u);
  }
}

TEST_F(DriverTest, PostDeployValidationWarnsOnIdleOrActive) {
  struct Case {
    Output out;
    std::vector<std::string> warnings;
  } cases[] = {
      {{R"({"ipv4Unicast":{"peers":{"a":{"state":"Established"}}}})", {}}, {}},
      {{R"({"ipv4Unicast":{"peers":{"a":{"state":"Active"}}}})", {}},
       {"some BGP sessions are not Established"}},
      {{"", base::Error("bgpd is not running")},
       {"could not check BGP summary: bgpd is not running"}},
  };
  for (const auto& c : cases) {
    router_.vtysh["show bgp summary json"] = {c.out};
    auto r = driver_->ValidatePostDeploy(Context::Background(), {});
    EXPECT_EQ(r->Status, "success");
    EXPECT_EQ(r->Warnings, c.warnings);
  }
}

TEST_F(DriverTest, DiffTable) {
  struct Case {
    const char* name;
    std::string running, artifact;
    bool diff;
  } cases[] = {
      {"marker", "x\n! Nimbrook managed here\n", "", false},
      {"all names present", "route-map RM-A permit 10\nip prefix-list PL-B seq 5 permit any\n",
       "route-map RM-A permit 10\nip prefix-list PL-B seq 5 permit any\n", false},
      {"one missing", "route-map RM-A permit 10\n",
       "route-map RM-A permit 10\nroute-map RM-C permit 5\n", true},
      {"artifact without managed names", "route-map LOCAL permit 10\n",
       "route-map LOCAL permit 10\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router_.vtysh["show running-config"] = {{c.running, {}}};
    auto d = driver_->DiffAgainstArtifact(Context::Background(), artifact(c.artifact), {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HasDiff, c.diff);
    EXPECT_EQ(d->Summary, "FRR diff check");
  }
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
  EXPECT_EQ(hard.error().message(), "vtysh: % BGP: Unknown neighbor - \"10.0.0.2\"");
  EXPECT_EQ(drivers::OutcomeOf(hard)->Errors,
            std::vector<std::string>{"% BGP: Unknown neighbor - \"10.0.0.2\""});
  router_.vtysh["clear bgp 10.0.0.2"] = {{"No BGP process is configured\n", {}}};
  auto none = driver_->ResetSession(Context::Background(), "10.0.0.2", "hard");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vtysh: No BGP process is configured");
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
