// The driver against a fake VyOS router: its HTTP API (test CA) and a real bash standing in for
// its shell, with the script template recording what the configure session did.
#include "internal/drivers/vyos/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/reset_note.h"
#include "internal/drivers/sshcmd/work.h"
#include "internal/drivers/vyos/observed.h"
#include "testing/fakevyos/fake_vyos.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::vyos {
namespace {

using base::Context;
using L = std::vector<std::string>;
using sshcmd::Output;

const std::string kKey = "api-s3cret-key";

// What a failed result tells: its errors, then how its restore ended unless it restored.
L told(const drivers::DriverResult& r) {
  L out = r.Errors;
  if (!r.Restore.empty() && !r.Restored) out.push_back(r.Restore);
  return out;
}

// A failed apply asks for no confirmation, its errors and then its restore's verdict start
// with wantErrors in order, and its logs hold wantLog (none at all when it is empty: the apply
// failed before any step).
void expectFailedApply(const drivers::DriverResult& r, const L& wantErrors,
                       const std::string& wantLog) {
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.NeedsConfirm);
  const L said = told(r);
  ASSERT_EQ(said.size(), wantErrors.size()) << fmt::format("{}", fmt::join(said, "\n"));
  for (size_t i = 0; i < wantErrors.size(); ++i) {
    EXPECT_TRUE(said[i].starts_with(wantErrors[i])) << said[i];
  }
  if (wantLog.empty()) {
    EXPECT_TRUE(r.Logs.empty()) << fmt::format("{}", fmt::join(r.Logs, "\n"));
    return;
  }
  EXPECT_NE(std::find(r.Logs.begin(), r.Logs.end(), wantLog), r.Logs.end())
      << fmt::format("{}", fmt::join(r.Logs, "\n"));
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VyOSDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto api = fakevyos::FakeAPI::Start(ca_.get(), kKey);
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    root_ = dir_.path() + "/router";
    ASSERT_TRUE(fakevyos::RouterShell::Prepare(root_));
    write("config.boot", "policy {\n    route-map RM-OLD {\n    }\n}\n/* nimbrook */");
    write("release", "1.4.2");
    write("commands.txt", "set system host-name 'r1'\n");
  }

  // A session a failed case left on the router (stopped at its cancel point), or that runs
  // detached from its command, is ended here.
  void TearDown() override {
    for (int pid : fakevyos::RouterShell::Sessions(root_)) kill(-pid, SIGKILL);
    for (int pid : leftRunning()) {
      if (ended_.contains(pid)) continue;
      kill(-pid, SIGKILL);
      fakevyos::RouterShell::AwaitEnd(pid);
    }
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + name) << text;
  }
  std::string home(const std::string& name) { return readFile(root_ + "/home/" + name); }
  L callsLog() {
    L out;
    std::stringstream s(home("calls.log"));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }

  // SSH "dials" hand out a shell on the test directory; dialFails makes them fail.
  Driver::Options options() {
    Driver::Options o;
    o.apiPort = api_->port();
    o.clock = &clock_;
    o.ssh.Gate = gate_.get();
    o.script = scriptLimits_;
    o.restoreScript = restoreLimits_;
    o.work = workTable_;
    o.tag = tag_;
    o.workPoll = workPoll_;
    o.dial = [this](const Context&, const std::string& host, int port, const drivers::AuthProfile&,
                    std::string_view) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
      dials_.push_back(fmt::format("{}:{}", host, port));
      if (dialFails_) return base::Failf("ssh dial {}:{}: connection refused", host, port);
      auto sh = std::make_unique<fakevyos::RouterShell>(root_);
      sh->SetCancelPoint([this] { cancelPoint_(); });
      sh->SetLeaveRunning(leaveRunning_);
      sh->SetStartedWithin(startedWithin_);
      shell_ = sh.get();
      shellLog_ = sh->Commands();
      shellBudgets_ = sh->Budgets();
      leftRunning_.push_back(sh->LeftRunning());
      return std::unique_ptr<sshcmd::Runner>(std::move(sh));
    };
    return o;
  }
  // The agent's record of the router's kept restore points, cleared.
  void forgetKept() {
    for (int slot = 1; slot <= kAPIBackupSlots; ++slot) {
      (void)workTable_->Drop(drivers::RouterWorkKey(target()), slot);
    }
  }
  // The one configure session running detached on the router.
  int session() {
    std::vector<int> s = fakevyos::RouterShell::Sessions(root_);
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? 0 : s[0];
  }
  // Every command a shell left running on the router.
  std::vector<int> leftRunning() const {
    std::vector<int> out;
    for (const auto& l : leftRunning_) out.insert(out.end(), l->begin(), l->end());
    return out;
  }

  enum Mode { APIOnly, Both, SSHOnly };
  drivers::AuthProfile auth(Mode m) {
    drivers::AuthProfile a{.Username = "vyos", .RouterCAFile = ca_->ca_file()};
    if (m != SSHOnly) a.APIToken = kKey;
    if (m != APIOnly) a.Password = "pw";
    return a;
  }
  drivers::Target target() { return {.RouterID = "r1", .Host = "127.0.0.1", .Port = 2222}; }

  std::unique_ptr<Driver> connected(Mode m) {
    auto d = std::make_unique<Driver>(options());
    auto s = d->Connect(Context::Background(), target(), auth(m));
    EXPECT_TRUE(s) << s.error().message();
    api_->Clear();
    if (shellLog_) shellStart_ = shellLog_->size();
    return d;
  }
  L shellCommands() {
    if (!shellLog_) return {};
    return L(shellLog_->begin() + static_cast<long>(shellStart_), shellLog_->end());
  }
  L apiCalls() {
    L out;
    for (const auto& c : api_->Calls()) out.push_back(c.endpoint + " " + c.data);
    return out;
  }

  client::Artifact artifact(std::string text) {
    client::Artifact a;
    a.Platform = "vyos";
    a.ConfigText = std::move(text);
    return a;
  }

  testutil::TempDir dir_;
  std::string root_;
  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<fakevyos::FakeAPI> api_;
  std::vector<std::string> dials_;
  bool dialFails_ = false;
  std::shared_ptr<const std::vector<std::string>> shellLog_;
  std::shared_ptr<const std::vector<std::optional<base::Duration>>> shellBudgets_;
  size_t shellStart_ = 0;
  std::function<void()> cancelPoint_ = [] {};
  // Waits the driver sleeps are on this clock; commands run in real time.
  base::FakeClock clock_;
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate();
  // Work a router may still be doing, shared by every driver of a test as by a job's.
  drivers::RouterWork work_;
  drivers::RouterWork* workTable_ = &work_;
  std::string tag_ = "t1";  // the job's tag of the next driver
  // How often a driver looks again at a session of the agent still running on the router.
  base::Duration workPoll_ = std::chrono::seconds(5);
  ScriptLimits scriptLimits_;
  ScriptLimits restoreLimits_ = kRestoreScript;
  bool leaveRunning_ = false;
  base::Duration startedWithin_{};          // how late the router takes each exec request
  fakevyos::RouterShell* shell_ = nullptr;  // the last dialled, owned by its driver
  std::vector<std::shared_ptr<const std::vector<int>>> leftRunning_;
  std::set<int> ended_;  // left sessions the test saw end (and reaped)
};

TEST_F(VyOSDriverTest, ConnectOutcomes) {
  const std::string noKey = dir_.path() + "/missing-key";
  struct Case {
    const char* name;
    bool token, password, badToken, dialFails;
    std::string keyFile;
    bool wantAPI, wantSSH;
    int wantDials;
    std::string wantErr;
  } cases[] = {
      {"token only", true, false, false, false, "", true, false, 0, ""},
      {"token and password", true, true, false, false, "", true, true, 1, ""},
      {"token, unreadable key, password", true, true, false, false, noKey, true, false, 0, ""},
      {"token, dial fails", true, true, false, true, "", true, false, 1, ""},
      {"token probe fails", true, true, true, false, "", false, false, 0,
       fmt::format("vyos HTTP API at 127.0.0.1:{}: HTTP 403 from /retrieve: "
                   "{{\"success\":false,\"error\":\"Valid API key is required\"}}",
                   api_->port())},
      {"password only", false, true, false, false, "", false, true, 1, ""},
      {"unreadable key, no token", false, false, false, false, noKey, false, false, 0,
       "read ssh key \"" + noKey + "\": "},
      {"dial fails, no token", false, true, false, true, "", false, false, 1,
       "ssh connect to 127.0.0.1:22: ssh dial 127.0.0.1:22: connection refused"},
      {"nothing", false, false, false, false, "", false, false, 0,
       "no connection to VyOS 127.0.0.1: need API token or SSH credentials"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    dials_.clear();
    dialFails_ = tc.dialFails;
    drivers::AuthProfile a{.Username = "vyos", .RouterCAFile = ca_->ca_file()};
    if (tc.token) a.APIToken = tc.badToken ? "wrong" : kKey;
    if (tc.password) a.Password = "pw";
    a.SSHKeyFile = tc.keyFile;
    Driver d(options());
    auto s = d.Connect(Context::Background(), target(), a);
    if (tc.wantErr.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(tc.wantErr)) << s.error().message();
    }
    EXPECT_EQ(d.hasAPI() && s.has_value(), tc.wantAPI);
    EXPECT_EQ(d.hasSSH(), tc.wantSSH);
    EXPECT_EQ(static_cast<int>(dials_.size()), tc.wantDials);
    for (const auto& dial : dials_) EXPECT_EQ(dial, "127.0.0.1:22");  // never the target's 2222
    if (s) {
      EXPECT_TRUE(d.Disconnect(Context::Background()));
      EXPECT_TRUE(d.Disconnect(Context::Background()));
    }
  }
  // Without the test seam the API is dialled on 443 (closed on loopback here).
  Driver d;
  auto s = d.Connect(Context::Background(), target(), auth(APIOnly));
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().message().starts_with("vyos HTTP API at 127.0.0.1:443: http request to "
                                      "https://127.0.0.1:443/retrieve: "))
      << s.error().message();
}

// The API's probe is its dial: a router that stalls the handshake, never answers it or drips
// its answer is given up after the dial time-out, not the 300 s a request may take; a later
// answer other than the probe's that takes longer than that is still waited for.
TEST_F(VyOSDriverTest, StalledAPIIsGivenUpAfterTheDialTimeOut) {
  testutil::TarPit silent(testutil::TarPit::Mode::kSilent);
  ASSERT_TRUE(silent.ok());
  Driver::Options o = options();
  o.apiDial = 2s;  // a loaded machine may take a good part of a second for a real handshake
  o.apiPort = silent.port();
  Driver d(o);
  auto st = d.Connect(Context::Background(), target(), auth(APIOnly));
  ASSERT_FALSE(st);
  const std::string stalled = fmt::format("https://127.0.0.1:{}/retrieve", silent.port());
  EXPECT_EQ(st.error().message(),
            fmt::format("vyos HTTP API at 127.0.0.1:{}: http request to {}: Post \"{}\": TLS "
                        "handshake not done within 2s",
                        silent.port(), stalled, stalled));

  o.apiPort = api_->port();
  api_->server().AddFault({.hang = true});
  Driver hung(o);
  st = hung.Connect(Context::Background(), target(), auth(APIOnly));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().ends_with(": context deadline exceeded (Client.Timeout exceeded)"))
      << st.error().message();

  // Headers at once, then the body a byte at a time: the probe's whole answer is bounded too.
  api_->server().AddFault({.drip = 500ms});
  Driver dripped(o);
  const auto t0 = std::chrono::steady_clock::now();
  st = dripped.Connect(Context::Background(), target(), auth(APIOnly));
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(
      st.error().message().ends_with(": context deadline exceeded (Client.Timeout exceeded)"))
      << st.error().message();

  Driver slow(o);
  ASSERT_TRUE(slow.Connect(Context::Background(), target(), auth(APIOnly)));
  api_->server().AddFault({.delay = 2500ms});
  auto running = slow.GetRunningConfig(Context::Background(), {});
  EXPECT_TRUE(running) << running.error().message();
}

// The API's probe goes through the dial gate the SSH dials use: each failed one counts in the
// router's standing, under its host and the router's own port (not the API's), and however
// many have failed the next Connect still dials (a job is never refused or held back by them).
TEST_F(VyOSDriverTest, APIConnectIsPacedByTheDialGate) {
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  auto gate = testutil::UnpacedGate(clock_);
  Driver::Options o = options();
  o.ssh.Gate = gate.get();
  o.apiPort = reset.port();
  for (int i = 0; i < 5; ++i) {
    Driver d(o);
    ASSERT_FALSE(d.Connect(Context::Background(), target(), auth(APIOnly)));
  }
  EXPECT_EQ(gate->RouterStanding(target().RouterID).Failures, 5);
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  const size_t dialled = reset.Accepted();
  Driver d(o);
  auto st = d.Connect(Context::Background(), target(), auth(APIOnly));
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

TEST_F(VyOSDriverTest, ReadRouting) {
  const Context ctx = Context::Background();
  api_->SetConfigTree(R"({"system":{"host-name":"r1"}})");
  api_->SetShow("bgp summary", "api summary");
  api_->SetShow("interfaces", "api interfaces");
  write("vtysh/show_bgp_summary", "vtysh summary");
  {
    SCOPED_TRACE("API only");
    auto d = connected(APIOnly);
    EXPECT_EQ(*d->getRunningConfig(ctx), "{\n  \"system\": {\n    \"host-name\": \"r1\"\n  }\n}");
    EXPECT_EQ(d->configCommands(ctx).error().message(), "not connected over ssh");
    EXPECT_EQ(*d->showCommand(ctx, "bgp summary"), "api summary");
    EXPECT_EQ(*d->showCommand(ctx, "interfaces"), "api interfaces");
    // The API's own shape: op "show", the command's words as the path.
    EXPECT_EQ(apiCalls(), (L{R"(/retrieve {"op":"showConfig","path":[]})",
                             R"(/show {"op":"show","path":["bgp","summary"]})",
                             R"(/show {"op":"show","path":["interfaces"]})"}));
  }
  {
    SCOPED_TRACE("both");
    auto d = connected(Both);
    EXPECT_TRUE(d->getRunningConfig(ctx)->starts_with("{"));
    EXPECT_TRUE(d->configCommands(ctx));
    EXPECT_EQ(*d->showCommand(ctx, "bgp summary"), "vtysh summary");
    (void)d->showCommand(ctx, "ip bgp x");
    EXPECT_EQ(*d->showCommand(ctx, "interfaces ethernet"), "show: interfaces ethernet");
    EXPECT_EQ(*d->showCommand(ctx, "bgpsummary"), "show: bgpsummary");
    EXPECT_EQ(
        shellCommands(),
        (L{kConfigCommandsCmd, "sudo vtysh -c 'show bgp summary'", "sudo vtysh -c 'show ip bgp x'",
           "source /opt/vyatta/etc/functions/script-template && show 'interfaces' "
           "'ethernet'",
           "source /opt/vyatta/etc/functions/script-template && show 'bgpsummary'"}));
    EXPECT_EQ(apiCalls(), (L{R"(/retrieve {"op":"showConfig","path":[]})"}));
  }
  {
    SCOPED_TRACE("SSH only");
    auto d = connected(SSHOnly);
    EXPECT_TRUE(d->getRunningConfig(ctx)->starts_with("policy {"));
    EXPECT_EQ(shellCommands(), (L{"cat /config/config.boot"}));
  }
  Driver none;
  EXPECT_EQ(none.getRunningConfig(ctx).error().message(), "not connected");
  EXPECT_EQ(none.showCommand(ctx, "bgp x").error().message(), "not connected");
}

TEST_F(VyOSDriverTest, APIDeployPurgesStaleManagedObjects) {
  api_->SetConfigTree(R"({
    "protocols": {"bgp": {"neighbor": {"192.0.2.1": {"address-family": {"ipv4-unicast":
        {"route-map": {"import": "RM-A"}}}}}}},
    "policy": {
      "route-map": {"RM-A": {}, "RM-B": {}, "local": {}},
      "prefix-list": {"PL-X": {}},
      "community-list": {"nbrk-other": {}},
      "as-path-list": {"customers": {}}}})");
  auto d = connected(APIOnly);
  const Context ctx = Context::Background();
  auto a = artifact("# managed\nset policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\ncommit\n");
  auto r = d->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                      "purging 2 stale managed objects, applying 1 set operations"),
            r->Logs.end());
  EXPECT_EQ(r->Warnings, (L{"dropped 1 lines that are not set or delete commands"}));
  auto calls = api_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].data, R"({"op":"save","file":"/config/nimbrook-vyos-backup-1.conf"})");
  EXPECT_EQ(calls[2].endpoint, "/configure");
  EXPECT_EQ(
      calls[2].data,
      R"([{"op":"set","path":["policy","prefix-list","PL-X","rule","10","prefix","10.0.0.0/8"]},)"
      R"({"op":"delete","path":["policy","route-map","RM-B"]},)"
      R"({"op":"delete","path":["policy","as-path-list","customers"]}])");
  // Commit saves; Rollback after it has nothing to restore.
  api_->Clear();
  auto c = d->Commit(ctx);
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(apiCalls(), (L{R"(/config-file {"op":"save"})"}));
  EXPECT_EQ(d->Rollback(ctx)->Errors, (L{"no backup available for rollback"}));
  // A failed configure is a failed result with its logs; rollback loads the restore point.
  api_->SetReply("/configure",
                 httpsserver::Response::JSON(200, R"({"success":false,"error":"bad path"})"));
  auto f = d->ApplyConfig(ctx, a, {});
  EXPECT_FALSE(f->Success);
  EXPECT_EQ(f->Errors, (L{"API configure failed: configure failed: bad path"}));
  EXPECT_FALSE(f->Logs.empty());
  api_->Clear();
  auto rb = d->Rollback(ctx);
  EXPECT_TRUE(rb->Success);
  EXPECT_EQ(rb->Logs, (L{"rolled back to pre-apply config"}));
  EXPECT_EQ(apiCalls(),
            (L{R"(/config-file {"op":"load","file":"/config/nimbrook-vyos-backup-1.conf"})",
               R"(/retrieve {"op":"showConfig","path":[]})"}));
  // No API call carries the key anywhere but its own field, and no result names it.
  for (const auto& call : api_->Calls()) EXPECT_EQ(call.data.find(kKey), std::string::npos);
}

TEST_F(VyOSDriverTest, ReferencesKeepRouteMaps) {
  const std::string text =
      "set policy route-map RM-CALLED rule 10 action permit\n"
      "set policy route-map RM-MAIN rule 10 call 'RM-CALLED'\n"
      "set policy route-map RM-REDIST rule 10 action permit\n"
      "set protocols bgp address-family ipv4-unicast redistribute connected route-map RM-REDIST\n"
      "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map export "
      "'RM-MAIN'\n";
  auto deletes = buildManagedDeleteOps(text);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Path, (L{"policy", "route-map", "RM-REDIST"}));
  EXPECT_EQ(referencedRouteMaps(R"({"a":{"call":"X","route-map":{"import":["Y",""],"export":"Z"}},
                                    "b":[{"call":"LIST-NOT-WALKED"}]})"),
            (L{"X", "Y", "Z"}));
  EXPECT_FALSE(isManagedCommunityList("nbrk-other"));
  EXPECT_TRUE(isManagedCommunityList("nbrk-cl-x"));
  EXPECT_TRUE(isManagedRouteMap("FOO-EXPORT"));
}

TEST_F(VyOSDriverTest, SSHDeployQuotesEveryWord) {
  write("commands.txt",
        "set policy route-map RM-STALE rule 10 action 'permit'\n"
        "set policy prefix-list PL-KEEP rule 10 prefix '10.0.0.0/8'\n");
  auto d = connected(SSHOnly);
  const Context ctx = Context::Background();
  const std::string pwned = root_ + "/home/pwned";
  auto a = artifact("set system host-name '$(touch " + pwned +
                    ")'\n"
                    "set policy prefix-list PL-KEEP rule 20 prefix '10.1.0.0/16'\n"
                    "touch " +
                    pwned +
                    "2; echo x\n"
                    "delete policy route-map ';id'\n");
  auto r = d->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_TRUE(r->NeedsConfirm);  // live but unsaved until Commit
  EXPECT_EQ(r->Warnings, (L{"dropped 1 lines that are not set or delete commands"}));
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                      "config applied via SSH (committed; saved on confirm)"),
            r->Logs.end());
  EXPECT_EQ(access(pwned.c_str(), F_OK), -1);
  EXPECT_EQ(access((pwned + "2").c_str(), F_OK), -1);
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  EXPECT_EQ(callsLog(), (L{"configure", "save " + backup + ".tmp", "exit", "configure",
                           "set system host-name $(touch " + pwned + ")",
                           "set policy prefix-list PL-KEEP rule 20 prefix 10.1.0.0/16",
                           "delete policy route-map ;id", "delete policy route-map RM-STALE",
                           "commit", "exit"}));
  // The backup is the running configuration before the apply, in the private directory.
  EXPECT_EQ(readFile(backup),
            "set policy route-map RM-STALE rule 10 action 'permit'\n"
            "set policy prefix-list PL-KEEP rule 10 prefix '10.0.0.0/8'\n");
  struct stat st {};
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = readFile(root_ + "/config.boot");
  // The change is live and the saved configuration untouched until Commit saves it.
  EXPECT_NE(readFile(root_ + "/commands.txt").find("PL-KEEP rule 20"), std::string::npos);
  EXPECT_EQ(readFile(root_ + "/config.boot"), saved);
  std::remove((root_ + "/home/calls.log").c_str());
  auto c = d->Commit(ctx);
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(c->Logs, (L{"config saved to disk"}));
  EXPECT_EQ(callsLog(), (L{"configure", "save", "exit"}));
  EXPECT_EQ(readFile(root_ + "/config.boot"), readFile(root_ + "/commands.txt"));
  EXPECT_EQ(d->Rollback(ctx)->Errors, (L{"no backup available for rollback"}));
}

// What the router holds after a deploy is what each artifact line means, read as the
// configuration shell reads it, over the API and over SSH alike.
TEST_F(VyOSDriverTest, QuotedValuesReachTheRouterAsTheyMean) {
  const Context ctx = Context::Background();
  const std::string text =
      "set interfaces ethernet eth0 description \"uplink\"\n"
      "set interfaces ethernet eth1 description 'it'\\''s ours'\n"
      "set interfaces ethernet eth2 description ''\n"
      "set system host-name r7 # production\n"
      "set interfaces ethernet eth3 description \"a\\\"b\\q\"\n";
  {
    SCOPED_TRACE("api");
    api_->SetConfigTree("{}");
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, artifact(text), {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
    EXPECT_EQ(nlohmann::json::parse(api_->RunningTree()), nlohmann::json::parse(R"({
                "interfaces": {"ethernet": {
                  "eth0": {"description": "uplink"},
                  "eth1": {"description": "it's ours"},
                  "eth2": {"description": ""},
                  "eth3": {"description": "a\"b\\q"}}},
                "system": {"host-name": "r7"}})"));
  }
  {
    SCOPED_TRACE("ssh");
    write("commands.txt", "set service ssh\n");
    auto d = connected(SSHOnly);
    auto r = d->ApplyConfig(ctx, artifact(text), {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
    EXPECT_EQ(readFile(root_ + "/commands.txt"),
              "set service ssh\n"
              "set interfaces ethernet eth0 description uplink\n"
              "set interfaces ethernet eth1 description 'it'\\''s ours'\n"
              "set interfaces ethernet eth2 description ''\n"
              "set system host-name r7\n"
              "set interfaces ethernet eth3 description 'a\"b\\q'\n");
  }
}

// A line the shell would read otherwise than written refuses the deploy before the router is
// touched: no restore point, no configure request or session.
TEST_F(VyOSDriverTest, UnreadableLineRefusesBeforeAnythingIsSent) {
  const Context ctx = Context::Background();
  const std::string text =
      "set system host-name r7\n"
      "set system login user ops authentication plaintext-password $ecret\n";
  for (Mode m : {APIOnly, SSHOnly}) {
    SCOPED_TRACE(m == APIOnly ? "api" : "ssh");
    auto d = connected(m);
    auto r = d->ApplyConfig(ctx, artifact(text), {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_TRUE(
        r->Errors[0].starts_with("configuration line 2 cannot be sent as written ($ "
                                 "outside single quotes would be expanded by the shell)"))
        << r->Errors[0];
    EXPECT_EQ(r->Errors[0].find("$ecret"), std::string::npos) << "the secret is redacted";
    EXPECT_TRUE(apiCalls().empty());
    EXPECT_TRUE(shellCommands().empty());
    EXPECT_EQ(d->Rollback(ctx)->Errors, (L{"no backup available for rollback"}));
  }
}

// Where an SSH apply can fail, and what the router holds afterwards: its running and saved
// configurations as before the apply (the running one holds a route an operator committed and
// never saved), or an error that says what is left and where the restore point is. The last
// two run the job worker's sequences: Commit then Rollback, and Rollback after a failed
// validation.
TEST_F(VyOSDriverTest, SSHApplyFailurePoints) {
  const std::string saved =
      "set policy route-map RM-OLD rule 10 action 'permit'\nset system host-name 'r1'\n";
  const std::string running = saved + "set protocols static route 10.99.0.0/16 blackhole\n";
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  const std::string check = root_ + "/home/.nimbrook/nimbrook-vyos-restored-t1.conf";
  auto a = artifact(
      "set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n"
      "set policy route-map RM-NEW rule 10 action 'permit'\n"
      "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n");
  const std::string applyWhy = "SSH apply failed: configure session step ";
  const std::string unchanged = "nothing was committed; the running configuration is unchanged";
  struct Case {
    const char* name;
    std::map<std::string, std::string> flags;  // files under home/
    L wantErrors;                              // prefixes
    std::string wantLog;
    bool wantRunningAsBefore = true;
  } cases[] = {
      {"restore point cannot be saved",
       {{"save-rejects", "nimbrook-vyos-backup"}},
       {"save backup to " + backup + ": configure session step \"backup\" failed"},
       ""},
      {"first line fails",
       {{"set-rejects", "PL-NEW"}},
       {applyWhy + "\"set line 1\" failed"},
       unchanged},
      {"last line fails",
       {{"set-rejects", "192.0.2.9"}},
       {applyWhy + "\"set line 3\" failed"},
       unchanged},
      {"stale-object purge fails",
       {{"fail-delete", ""}},
       {applyWhy + "\"delete line 4\" failed"},
       unchanged},
      {"commit fails partway",
       {{"commit-rejects", "192.0.2.9"}},
       {applyWhy + "\"commit\" failed: [ set protocols bgp neighbor 192.0.2.9"},
       "restored pre-apply config"},
      {"commit fails partway and the restore cannot load",
       {{"commit-rejects", "192.0.2.9"}, {"fail-load", ""}},
       {applyWhy + "\"commit\" failed", "restore failed: configure session step \"load\""},
       "backed up running config",
       false},
      {"commit fails partway and the restore leaves a line",
       {{"commit-rejects", "192.0.2.9"}, {"commit-keeps", "PL-NEW"}},
       {applyWhy + "\"commit\" failed",
        "restore partial: the running configuration read back differs from the restore point: "
        "left on the router: set policy prefix-list PL-NEW rule 10 prefix 10.0.0.0/8; restore "
        "manually from " +
            backup},
       "backed up running config",
       false},
      {"configure session never opens",
       {{"session-broken", "1"}},  // the restore point's session opens, the apply's does not
       {"SSH apply failed: the configure session never opened (\"Invalid command: [configure]\" "
        "in device output), so none of the 7 commands were applied"},
       unchanged},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("commands.txt", running);
    write("config.boot", saved);
    std::remove((root_ + "/home/calls.log").c_str());
    for (const auto& [f, text] : tc.flags) write("home/" + f, text);
    const Context ctx = Context::Background();
    dials_.clear();
    auto d = connected(SSHOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    for (const auto& [f, _] : tc.flags) std::remove((root_ + "/home/" + f).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    expectFailedApply(*r, tc.wantErrors, tc.wantLog);
    EXPECT_EQ(dials_.size(), 1u);
    // The saved configuration is never touched by an apply.
    EXPECT_EQ(readFile(root_ + "/config.boot"), saved);
    if (tc.wantRunningAsBefore) {
      EXPECT_EQ(readFile(root_ + "/commands.txt"), running);
    } else {
      // What is left is what the error says: the artifact live, and the backup's place.
      EXPECT_NE(readFile(root_ + "/commands.txt").find("PL-NEW"), std::string::npos);
      EXPECT_TRUE(told(*r).back().ends_with(backup)) << told(*r).back();
      EXPECT_EQ(readFile(backup), running);
    }
  }
  {
    SCOPED_TRACE("save fails, then rollback");
    write("commands.txt", running);
    write("config.boot", saved);
    auto d = connected(SSHOnly);
    const Context ctx = Context::Background();
    auto r = d->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r->Success) << r->Errors[0];
    EXPECT_TRUE(r->NeedsConfirm);
    write("home/fail-save", "");
    auto c = d->Commit(ctx);
    std::remove((root_ + "/home/fail-save").c_str());
    EXPECT_FALSE(c->Success);
    EXPECT_TRUE(c->Errors[0].starts_with("save config: configure session step \"save\" failed"))
        << c->Errors[0];
    std::remove((root_ + "/home/calls.log").c_str());
    auto rb = d->Rollback(ctx);
    EXPECT_TRUE(rb->Success) << rb->Errors[0];
    EXPECT_EQ(rb->Status, "success");
    // A save ran since the restore point, so the rollback saves what it put back: the saved
    // configuration is the pre-apply running one, the operator's route with it.
    EXPECT_EQ(callsLog(),
              (L{"configure", "load " + backup, "commit", "save", "save " + check, "exit"}));
    EXPECT_EQ(readFile(root_ + "/commands.txt"), running);
    EXPECT_EQ(readFile(root_ + "/config.boot"), running);
  }
  {
    SCOPED_TRACE("validation fails, then rollback");
    write("commands.txt", running);
    write("config.boot", saved);
    auto d = connected(SSHOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    std::remove((root_ + "/home/calls.log").c_str());
    auto rb = d->Rollback(ctx);
    EXPECT_TRUE(rb->Success) << rb->Errors[0];
    EXPECT_EQ(callsLog(), (L{"configure", "load " + backup, "commit", "save " + check, "exit"}));
    EXPECT_EQ(readFile(root_ + "/commands.txt"), running);
    EXPECT_EQ(readFile(root_ + "/config.boot"), saved);
  }
}

// A restore or rollback whose commit the router refuses with pages of output: the verdict keeps
// the first words of the cause and ends with the backup's path, whatever the caps of the job's
// error; the whole of what the router printed is in the router's output, which is cut first.
TEST_F(VyOSDriverTest, SSHVerdictKeepsTheBackupPathWhateverTheRouterPrinted) {
  const std::string longLine =
      "set interfaces ethernet eth0 description 'LONGDESC " + std::string(3000, 'd') + "'";
  const std::string running = "set system host-name 'r1'\n" + longLine + "\n";
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  auto a = artifact("set policy route-map RM-NEW rule 10 action 'permit'\n");
  auto fits = [&](const drivers::DriverResult& r, std::string_view phrase) {
    EXPECT_TRUE(r.Restore.starts_with(phrase)) << r.Restore;
    EXPECT_TRUE(r.Restore.ends_with("restore manually from " + backup)) << r.Restore;
    EXPECT_LT(r.Restore.size(), drivers::kVerdictCauseBytes + 400);
    EXPECT_NE(r.RouterOutput.find(std::string(3000, 'd') + "'"), std::string::npos);
    const drivers::FailureText t{"apply failed", r.Restore, "; e", "", r.RouterOutput};
    const std::string built = t.Build(2048);
    EXPECT_NE(built.find("restore manually from " + backup), std::string::npos) << built;
  };
  {
    SCOPED_TRACE("the restore after a failed apply");
    write("commands.txt", running);
    write("config.boot", running);
    write("home/commit-rejects", "LONGDESC");
    auto d = connected(SSHOnly);
    auto r = d->ApplyConfig(Context::Background(), a, {});
    std::remove((root_ + "/home/commit-rejects").c_str());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Restored);
    fits(*r, "restore failed: configure session step \"commit\" failed: [ set interfaces");
  }
  {
    SCOPED_TRACE("a rollback");
    write("commands.txt", running);
    write("config.boot", running);
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(Context::Background(), a, {})->Success);
    write("home/commit-rejects", "LONGDESC");
    auto rb = d->Rollback(Context::Background());
    std::remove((root_ + "/home/commit-rejects").c_str());
    ASSERT_TRUE(rb);
    EXPECT_FALSE(rb->Success);
    fits(*rb, "rollback failed: configure session step \"commit\" failed: [ set interfaces");
  }
}

// How many configure sessions under these limits a shell's commands hold: each is recorded
// on the router and runs under the router's own bound.
long sessionsUnder(const std::vector<std::string>& log, const ScriptLimits& l) {
  auto secs = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  const std::string shell =
      fmt::format("exec timeout -k {} {} env ", secs(l.KillAfter), secs(l.Bound));
  // Recorded in place, or detached from the connection (the same shell, quoted).
  return std::count_if(log.begin(), log.end(), [&](const std::string& c) {
    return (c.starts_with("umask 077; r=") || c.starts_with("umask 077; s=")) &&
           c.find(shell) != std::string::npos;
  });
}

// A configure session the agent gave up on (its context ended mid-commit) may go on running on
// the router. It is recorded there: the restore looks at the record, waits while the router
// shows the session running, and goes on as soon as it has ended (killed with the connection,
// run to its end, or ended by the router's own bound); "restored" is what the read-back shows
// once every session has ended.
TEST_F(VyOSDriverTest, SSHApplyCutOffIsWaitedOut) {
  const std::string saved = "set system host-name 'r1'\n";
  const std::string running = saved + "set protocols static route 10.99.0.0/16 blackhole\n";
  auto a = artifact("set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n");
  const ScriptLimits shortBound{.Wait = 3s, .Bound = 1s, .KillAfter = 1s, .Slack = 1s};
  enum Router { Kills, LeavesRunning };
  enum Abandoned { GoesOn, Bounded };
  struct Case {
    const char* name;
    std::string cancelAt;  // the cancel point's flag
    Router router;
    Abandoned abandoned;
    ScriptLimits limits;
    bool wantLanded;  // the abandoned session committed after the agent gave up
  } cases[] = {
      {"the connection's end ends the session after its commit",
       "cancel-at-commit",
       Kills,
       GoesOn,
       {},
       true},
      {"the session goes on and commits late",
       "cancel-at-commit-start",
       LeavesRunning,
       GoesOn,
       {},
       true},
      {"the router's own bound ends the session mid-commit", "cancel-at-commit-start",
       LeavesRunning, Bounded, shortBound, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("commands.txt", running);
    write("config.boot", saved);
    write("home/" + tc.cancelAt, "");
    std::remove((root_ + "/home/calls.log").c_str());
    scriptLimits_ = tc.limits;
    leaveRunning_ = tc.router == LeavesRunning;
    dials_.clear();
    auto d = connected(SSHOnly);
    const auto applyLog = shellLog_;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancelPoint_ = cancel;
    auto applied = std::async(std::launch::async, [&] { return d->ApplyConfig(ctx, a, {}); });
    if (tc.router == LeavesRunning) {
      if (tc.abandoned == GoesOn) {
        // The router shows the session running: the driver waits on its clock, on a new
        // connection, and nothing is loaded meanwhile.
        ASSERT_TRUE(clock_.AwaitSleepers(1, 30s));
        EXPECT_EQ(dials_.size(), 2u);
        for (const auto& line : callsLog()) EXPECT_FALSE(line.starts_with("load")) << line;
      } else {
        // The router's bound may end the session before the driver looks: it waits, or not.
        ASSERT_TRUE(testutil::Eventually(
            [&] {
              return clock_.Sleepers() > 0 || applied.wait_for(0s) == std::future_status::ready;
            },
            30s));
      }
      std::vector<int> left = leftRunning();
      std::erase_if(left, [&](int pid) { return ended_.contains(pid); });
      ASSERT_EQ(left.size(), 1u);
      if (tc.abandoned == GoesOn) fakevyos::RouterShell::Continue(left[0]);
      const int status = fakevyos::RouterShell::AwaitEnd(left[0]);
      ended_.insert(left[0]);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      // 124: timeout's own status when it ended the session.
      EXPECT_EQ(WEXITSTATUS(status) == 124, tc.abandoned == Bounded) << WEXITSTATUS(status);
      EXPECT_EQ(readFile(root_ + "/commands.txt").find("PL-NEW") != std::string::npos,
                tc.wantLanded);
      while (applied.wait_for(20ms) != std::future_status::ready) {
        if (clock_.Sleepers() > 0) clock_.Advance(workPoll_);
      }
    }
    auto r = applied.get();
    cancel();
    std::remove((root_ + "/home/" + tc.cancelAt).c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Errors.size(), 1u) << fmt::format("{}", fmt::join(r->Errors, "\n"));
    EXPECT_TRUE(r->Errors[0].starts_with(
        "SSH apply failed: configure session: script: the session's shell"))
        << r->Errors[0];
    // The agent's own shell line is in the log, never in the error.
    EXPECT_EQ(r->Errors[0].find("umask"), std::string::npos) << r->Errors[0];
    EXPECT_TRUE(std::any_of(r->Logs.begin(), r->Logs.end(), [](const std::string& l) {
      return l.starts_with("the configure session ran: \"");
    }));
    auto logged = [&](std::string_view prefix) {
      return std::any_of(r->Logs.begin(), r->Logs.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
    };
    // A session killed with its connection has ended: nothing to wait for.
    if (tc.router == Kills || tc.abandoned == GoesOn) {
      EXPECT_EQ(logged("the router is still running a configure session of the agent (pid "),
                tc.router == LeavesRunning)
          << fmt::format("{}", fmt::join(r->Logs, "\n"));
    }
    EXPECT_TRUE(logged("restored pre-apply config"));
    EXPECT_EQ(dials_.size(), 2u);
    // Every session has ended: the router holds what it held before the apply, and no
    // session's record is left.
    EXPECT_EQ(readFile(root_ + "/commands.txt"), running);
    EXPECT_EQ(readFile(root_ + "/config.boot"), saved);
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/home/.nimbrook")) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kWorkPrefix)) << e.path();
    }
    // The apply runs under its bound; the restore, on the second connection, never under the
    // apply's: under its own.
    EXPECT_EQ(sessionsUnder(*applyLog, tc.limits), 2) << "the restore point and the apply";
    EXPECT_EQ(sessionsUnder(*shellLog_, kRestoreScript), 1);
    EXPECT_EQ(sessionsUnder(*shellLog_, tc.limits), 0);
  }
}

// A restore's load and commit that outlasts the agent's wait is never cut: the router bounds it
// only as a runaway, an hour on, and runs detached from the connection: the router here ends
// what a channel ran once the agent stops waiting for it, and the session goes on all the same.
// The result is no success and says until when it may run, what a later job does meanwhile, and
// where the backup is; the session's record stays on the router while it runs; the load puts the
// restore point back on its own, its output in its file on the router, and a later rollback goes
// on as soon as the router shows it ended.
TEST_F(VyOSDriverTest, SSHRestoreOutlastingTheWait) {
  const Context ctx = Context::Background();
  const std::string saved = "set system host-name 'r1'\n";
  const std::string running = saved + "set protocols static route 10.99.0.0/16 blackhole\n";
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  auto a = artifact(
      "set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n"
      "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n");
  // The agent's wait is cut short for the test; the router's bound is the real one.
  restoreLimits_ = {.Wait = 5s, .Bound = 3600s, .KillAfter = 5s, .Slack = 5s};
  enum Op { FailedApply, Rollback };
  struct Case {
    const char* name;
    Op op;
    std::string wantError;
    std::string wantStatus;
    std::string record;  // the restore session's record
  } cases[] = {
      {"the restore after a failed apply", FailedApply, "restore incomplete: ", "failed",
       "nimbrook-vyos-work-t1-3"},
      {"a rollback", Rollback, "rollback incomplete: ", "partial", "nimbrook-vyos-work-t1-3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("commands.txt", running);
    write("config.boot", saved);
    if (tc.op == FailedApply) write("home/commit-rejects", "192.0.2.9");
    auto d = connected(SSHOnly);
    base::Result<drivers::DriverResult> r = base::Failf("not run");
    if (tc.op == FailedApply) {
      write("home/cancel-at-commit-start", "");  // the restore's commit outlasts the wait
      r = d->ApplyConfig(ctx, a, {});
      std::remove((root_ + "/home/commit-rejects").c_str());
    } else {
      ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
      EXPECT_NE(readFile(root_ + "/commands.txt").find("PL-NEW"), std::string::npos);
      write("home/cancel-at-commit-start", "");
      r = d->Rollback(ctx);
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Status, tc.wantStatus);
    ASSERT_FALSE(told(*r).empty());
    const std::string until = base::FormatRFC3339(clock_.Now() + 1h + 10s);
    EXPECT_EQ(told(*r).back(), tc.wantError +
                                   "the load and commit may still be running on the router until " +
                                   until + "; " + sshcmd::kLaterJobsWait + "; backup at " + backup +
                                   ": restore by hand only once nothing is loading");
    EXPECT_TRUE(std::any_of(r->Logs.begin(), r->Logs.end(), [](const std::string& l) {
      return l.starts_with("the agent stopped waiting for the restore's load and commit: script: ");
    })) << fmt::format("{}", fmt::join(r->Logs, "\n"));
    for (const auto& l : r->Logs) EXPECT_FALSE(l.starts_with("restored")) << l;
    // The router records the session, with its bound an hour and 10 s from its start.
    EXPECT_TRUE(leftRunning().empty()) << "the command that started it was ended";
    const int sessionPid = session();
    ASSERT_NE(sessionPid, 0);
    std::istringstream rec(home(".nimbrook/" + tc.record));
    int64_t pid = 0, deadline = 0;
    std::string start, tag;
    rec >> pid >> start >> deadline >> tag;
    EXPECT_EQ(pid, sessionPid);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_GE(deadline, now + 3600);
    EXPECT_LE(deadline, now + 3610);
    EXPECT_EQ(tag, "NIMBROOK_WORK=" + tc.record);
    // The load goes on without the agent and ends on its own, restored, its output to the end
    // in its file.
    fakevyos::RouterShell::Continue(sessionPid);
    const std::string record = root_ + "/home/.nimbrook/" + tc.record;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return fakevyos::RouterShell::Sessions(root_).empty() && !std::filesystem::exists(record);
        },
        30s));
    EXPECT_EQ(readFile(root_ + "/commands.txt"), running);
    const std::string files = root_ + "/home/.nimbrook/nimbrook-vyos-session-t1-3";
    EXPECT_NE(readFile(files + ".out").find(kScriptDoneMarker), std::string::npos)
        << readFile(files + ".out");
    EXPECT_FALSE(std::filesystem::exists(files + ".sh")) << "the session removes its script";
    if (tc.op == Rollback) {
      // The restore point stays; the next rollback sees on the router that the session has
      // ended, and loads and reads back at once, not an hour on.
      std::remove((root_ + "/home/calls.log").c_str());
      auto rb = d->Rollback(ctx);
      ASSERT_TRUE(rb);
      EXPECT_TRUE(rb->Success) << fmt::format("{}", fmt::join(rb->Errors, "\n"));
      EXPECT_EQ(clock_.Sleepers(), 0u);
    }
  }
}

// The API path's restore point is the running configuration saved to a file on the router
// (the fake's running tree holds a route an operator committed and never saved): a configure
// request refused before its commit restores nothing; any other failure loads the file back.
TEST_F(VyOSDriverTest, APIApplyFailurePoints) {
  const std::string savedTree = R"({"system":{"host-name":"r1"}})";
  const std::string runningTree =
      R"({"protocols":{"static":{"route":{"10.99.0.0/16":{"blackhole":{}}}}},)"
      R"("system":{"host-name":"r1"}})";
  const std::string file = "/config/nimbrook-vyos-backup-1.conf";
  auto a = artifact("set policy route-map RM-NEW rule 10 action 'permit'\n");
  const std::string leftLive =
      "; the running configuration may hold part of this artifact, committed but not saved; "
      "restore manually from " +
      file;
  const std::string unchanged = "nothing was committed; the running configuration is unchanged";
  const std::string loadCall = R"(/config-file {"op":"load","file":")" + file + R"("})";
  // The API's own refusal, and a proxy's page in place of the API's answer.
  const std::string refusal = R"({"success":false,"error":"refused","data":null})";
  const auto refused = httpsserver::Response::JSON(500, refusal);
  const auto proxyPage = httpsserver::Response::Text(502, "Bad Gateway");
  struct Case {
    const char* name;
    std::string refusePath;
    bool failAfterCommit, cancelAfterConfigure;
    std::map<std::string, httpsserver::Response> fileOpReplies;  // by op
    L wantErrors;                                                // prefixes
    std::string wantLog;
    bool wantLive;    // the artifact left live
    bool wantLoaded;  // the restore point was loaded
  } cases[] = {
      {"restore point cannot be saved",
       "",
       false,
       false,
       {{"save", refused}},
       {"save backup to " + file + ": HTTP 500 from /config-file: " + refusal},
       "",
       false,
       false},
      {"refused before any commit",
       "RM-NEW",
       false,
       false,
       {},
       {R"(API configure failed: HTTP 400 from /configure: {"data":null,"error":"Configuration )"
        R"(path: [policy route-map RM-NEW rule 10 action permit] is not valid\nSet failed")"},
       unchanged,
       false,
       false},
      {"commit fails partway",
       "",
       true,
       false,
       {},
       {"API configure failed: configure failed: Commit failed"},
       "restored pre-apply config",
       false,
       true},
      {"context ends mid-apply",
       "",
       false,
       true,
       {},
       {"API configure failed: http request to "},
       "the operation ended during the apply; restoring under a fresh 15m0s context",
       false,
       true},
      {"commit and restore fail",
       "",
       true,
       false,
       {{"load", refused}},
       {"API configure failed: configure failed: Commit failed",
        "restore failed: HTTP 500 from /config-file: " + refusal + leftLive},
       "backed up running config",
       true,
       true},
      {"commit fails and the restore's load gets no answer",
       "",
       true,
       false,
       {{"load", proxyPage}},
       {"API configure failed: configure failed: Commit failed",
        "restore incomplete: the load may still be running on the router, where nothing bounds "
        "it; the next job on this router does not wait for it; backup at " +
            file + ": restore by hand only once nothing is loading"},
       "the restore's load got no answer from the router's API: HTTP 502 from /config-file: "
       "Bad Gateway",
       true,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    api_->RefusePath(tc.refusePath);
    api_->FailAfterCommit(tc.failAfterCommit);
    // The answer waits until the driver, its context ended, went on to restore: it first
    // waits, through the router's configure lock, for this request to end.
    api_->AfterConfigure(tc.cancelAfterConfigure ? std::function<void()>([this, cancel] {
      cancel();
      api_->AwaitCall("/configure", std::chrono::seconds(30), "[]");
    })
                                                 : std::function<void()>());
    for (const auto& [op, reply] : tc.fileOpReplies) api_->SetFileOpReply(op, reply);
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    cancel();
    for (const auto& [op, _] : tc.fileOpReplies) api_->ClearFileOpReply(op);
    ASSERT_TRUE(r);
    expectFailedApply(*r, tc.wantErrors, tc.wantLog);
    if (tc.wantLive) {
      EXPECT_NE(api_->RunningTree().find("RM-NEW"), std::string::npos);
    } else {
      EXPECT_EQ(api_->RunningTree(), runningTree);
    }
    EXPECT_EQ(api_->SavedTree(), savedTree);
    const L calls = apiCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), loadCall), tc.wantLoaded ? 1 : 0)
        << fmt::format("{}", fmt::join(calls, "\n"));
  }
  api_->RefusePath("");
  api_->FailAfterCommit(false);
  api_->AfterConfigure(nullptr);
  {
    SCOPED_TRACE("save fails, then rollback");
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto d = connected(APIOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    EXPECT_NE(api_->RunningTree().find("RM-NEW"), std::string::npos);
    api_->SetFileOpReply("save", httpsserver::Response::JSON(500, "disk full"));
    EXPECT_EQ(d->Commit(ctx)->Errors, (L{"save config: HTTP 500 from /config-file: disk full"}));
    // Still full: the restore point runs again, unsaved, and stays for another try.
    auto partial = d->Rollback(ctx);
    EXPECT_FALSE(partial->Success) << "a rollback that is not saved is not a success";
    EXPECT_EQ(partial->Status, "partial");
    ASSERT_EQ(partial->Warnings.size(), 2u);
    EXPECT_TRUE(partial->Warnings[0].starts_with("rollback applied but not saved: "))
        << partial->Warnings[0];
    EXPECT_TRUE(partial->Warnings[0].ends_with("Cause: HTTP 500 from /config-file: disk full"))
        << partial->Warnings[0];
    // The result names the restore point: it says how long that is kept.
    EXPECT_EQ(partial->Warnings[1], drivers::KeptNote(file, clock_.Now() + 7 * 24h));
    // "Running again" is what the read-back after the failed save showed.
    ASSERT_FALSE(apiCalls().empty());
    EXPECT_EQ(apiCalls().back(), R"(/retrieve {"op":"showConfig","path":[]})");
    EXPECT_EQ(api_->RunningTree(), runningTree);
    EXPECT_EQ(api_->SavedTree(), savedTree);
    api_->ClearFileOpReply("save");
    api_->Clear();
    // Three requests of up to 5 minutes each: a caller with less left gives way to a fresh
    // context.
    auto [short12, cancel12] = Context::WithTimeout(Context::Background(), 12min);
    auto rb = d->Rollback(short12);
    cancel12();
    EXPECT_TRUE(rb->Success);
    EXPECT_EQ(rb->Status, "success");
    ASSERT_FALSE(rb->Logs.empty());
    EXPECT_TRUE(rb->Logs[0].ends_with("restoring under a fresh 15m0s context")) << rb->Logs[0];
    // A save ran since the restore point, so the rollback saves what it put back.
    EXPECT_EQ(apiCalls(), (L{loadCall, R"(/config-file {"op":"save"})",
                             R"(/retrieve {"op":"showConfig","path":[]})"}));
    EXPECT_EQ(api_->RunningTree(), runningTree);
    EXPECT_EQ(api_->SavedTree(), runningTree);
  }
  {
    SCOPED_TRACE("validation fails, then rollback");
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto d = connected(APIOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    api_->Clear();
    auto rb = d->Rollback(ctx);
    EXPECT_TRUE(rb->Success);
    EXPECT_EQ(rb->Logs, (L{"rolled back to pre-apply config"}));
    // The load, then the read-back of the running tree.
    EXPECT_EQ(apiCalls(), (L{loadCall, R"(/retrieve {"op":"showConfig","path":[]})"}));
    EXPECT_EQ(api_->RunningTree(), runningTree);
    EXPECT_EQ(api_->SavedTree(), savedTree);
  }
  {
    SCOPED_TRACE("the rollback's load gets no answer");
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto d = connected(APIOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    api_->SetFileOpReply("load", proxyPage);
    auto rb = d->Rollback(ctx);
    api_->ClearFileOpReply("load");
    EXPECT_FALSE(rb->Success);
    EXPECT_EQ(rb->Status, "partial");
    EXPECT_EQ(told(*rb),
              (L{"rollback incomplete: the load may still be running on the router, where nothing "
                 "bounds it; the next job on this router does not wait for it; backup at " +
                 file + ": restore by hand only once nothing is loading"}));
    // The restore point stays for another try.
    EXPECT_TRUE(d->Rollback(ctx)->Success);
    EXPECT_EQ(api_->RunningTree(), runningTree);
  }
  {
    SCOPED_TRACE("the rollback's load never reaches the router, then its answer is lost");
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto d = connected(APIOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    // Once the request went out, an empty reply leaves the load possibly running. The load
    // goes out once: a change never rides a reused connection that libcurl would resend on.
    api_->server().AddFault({.path = "/config-file", .drop = true});
    auto lost = d->Rollback(ctx);
    EXPECT_EQ(lost->Status, "partial");
    EXPECT_EQ(told(*lost),
              (L{"rollback incomplete: the load may still be running on the router, where "
                 "nothing bounds it; the next job on this router does not wait for it; backup "
                 "at " +
                 file + ": restore by hand only once nothing is loading"}));
  }
  {
    SCOPED_TRACE("the load answers, but the router still shows a node of the artifact");
    // Each part is a job of its own; what earlier parts named is given up.
    forgetKept();
    api_->SetConfigTree(savedTree);
    api_->SetRunningTree(runningTree);
    auto d = connected(APIOnly);
    const Context ctx = Context::Background();
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    api_->SetReply("/retrieve",
                   httpsserver::Response::JSON(
                       200, R"({"success":true,"data":{"policy":{"route-map":{"RM-NEW":{}}},)"
                            R"("protocols":{"static":{"route":{"10.99.0.0/16":{"blackhole":{}}}}},)"
                            R"("system":{"host-name":"r1"}}})"));
    auto rb = d->Rollback(ctx);
    api_->ClearReply("/retrieve");
    EXPECT_FALSE(rb->Success);
    EXPECT_EQ(rb->Status, "partial");
    EXPECT_EQ(told(*rb), (L{"rollback partial: the running configuration read back differs from "
                            "the restore point: left on the router: policy; restore manually "
                            "from " +
                            file}));
  }
}

// Over SSH a job's files go when it ends: its backup (unless a failed result named it: that one
// is marked kept on the router for the time the result states), its read-back and second copy,
// and the records of its sessions, which each session removes. Of other jobs' backups, five stay
// when a job ends, the strays of cut jobs pruned first; after a successful commit none but those
// within their stated time.
TEST_F(VyOSDriverTest, SSHJobFilesGoWhenTheJobEnds) {
  const Context ctx = Context::Background();
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/home/.nimbrook")) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto a = artifact("set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n");
  {
    SCOPED_TRACE("a deploy that is rolled back");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    ASSERT_TRUE(d->Rollback(ctx)->Success);
    EXPECT_EQ(left(), (std::vector<std::string>{"nimbrook-vyos-backup-t1.conf",
                                                "nimbrook-vyos-restored-t1.conf"}));
    EXPECT_TRUE(d->Disconnect(ctx));
    EXPECT_TRUE(left().empty()) << testing::PrintToString(left());
  }
  {
    SCOPED_TRACE("a restore that leaves a line: its failed result names the backup");
    write("home/commit-keeps", "PL-NEW");
    tag_ = "t2";
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    auto rb = d->Rollback(ctx);
    EXPECT_EQ(rb->Status, "partial");
    // Marked kept on the router at once, for the time the result states.
    const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t2.conf";
    std::ifstream mark(backup + ".keep");
    int64_t until = 0;
    mark >> until;
    EXPECT_EQ(rb->Warnings.back(),
              drivers::KeptNote(backup, base::WallTime(std::chrono::seconds(until))));
    EXPECT_TRUE(d->Disconnect(ctx));
    EXPECT_EQ(left(), (std::vector<std::string>{"nimbrook-vyos-backup-t2.conf",
                                                "nimbrook-vyos-backup-t2.conf.keep"}));
    std::remove((root_ + "/home/commit-keeps").c_str());
  }
  // Backups of jobs that were cut (no result named them), and a named one whose time passed.
  write("home/.nimbrook/nimbrook-vyos-backup-r1.conf", "x");
  write("home/.nimbrook/nimbrook-vyos-backup-r1.conf.keep", "1000\n");
  // Written a minute apart, in this order, by the router's clock.
  auto written = std::filesystem::file_time_type::clock::now() - 1h;
  std::filesystem::last_write_time(root_ + "/home/.nimbrook/nimbrook-vyos-backup-r1.conf", written);
  for (int i = 1; i <= 6; ++i) {
    const std::string name = fmt::format("home/.nimbrook/nimbrook-vyos-backup-s{}.conf", i);
    write(name, "x");
    std::filesystem::last_write_time(root_ + "/" + name, written += 1min);
  }
  {
    SCOPED_TRACE("a job ends: five others stay, strays pruned first");
    tag_ = "t3";
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    ASSERT_TRUE(d->Rollback(ctx)->Success);
    EXPECT_TRUE(d->Disconnect(ctx));
    EXPECT_EQ(left(), (std::vector<std::string>{
                          "nimbrook-vyos-backup-r1.conf", "nimbrook-vyos-backup-r1.conf.keep",
                          "nimbrook-vyos-backup-s4.conf", "nimbrook-vyos-backup-s5.conf",
                          "nimbrook-vyos-backup-s6.conf", "nimbrook-vyos-backup-t2.conf",
                          "nimbrook-vyos-backup-t2.conf.keep"}));
  }
  {
    SCOPED_TRACE("a commit succeeds: only a named one within its time stays");
    tag_ = "t4";
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    ASSERT_TRUE(d->Commit(ctx)->Success);
    EXPECT_TRUE(d->Disconnect(ctx));
    EXPECT_EQ(left(), (std::vector<std::string>{"nimbrook-vyos-backup-t2.conf",
                                                "nimbrook-vyos-backup-t2.conf.keep"}));
  }
  tag_ = "t1";
}

// Before a backup is written over SSH, what jobs cut before their end left goes (partial
// writes, empty files, and when space is short strays and backups past their time), and the
// backup is written only where it fits with room to spare; it is whole or not there at all, and
// a failure says why in words and names the agent's own files that hold the space. A kept
// backup never goes before its time.
TEST_F(VyOSDriverTest, SSHBackupIsWrittenWhereItFitsAndNeverHalf) {
  const Context ctx = Context::Background();
  const std::string dir = root_ + "/home/.nimbrook";
  const std::string backup = dir + "/nimbrook-vyos-backup-t1.conf";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string held = std::to_string(now + 3600), passed = std::to_string(now - 60);
  auto a = artifact("set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n");
  struct Case {
    const char* name;
    int64_t diskKiB;
    std::map<std::string, std::string> files;  // under the private directory
    bool saveFull;
    std::vector<std::string> errorHas;  // empty: the apply succeeds
    std::vector<std::string> left;      // of the files given, after the job
  } cases[] = {
      {"partial and empty files of cut jobs go first",
       1 << 20,
       {{"nimbrook-vyos-backup-c1.conf.tmp", "half"},
        {"nimbrook-vyos-backup-c2.conf", ""},
        {"nimbrook-vyos-backup-c3.conf", ""},
        {"nimbrook-vyos-backup-c3.conf.keep", held},
        {"nimbrook-vyos-backup-c4.conf", "x"}},
       false,
       {},
       {"nimbrook-vyos-backup-c3.conf", "nimbrook-vyos-backup-c3.conf.keep",
        "nimbrook-vyos-backup-c4.conf"}},
      {"full of kept backups: refused before anything is sent, naming them",
       256,
       {{"nimbrook-vyos-backup-k1.conf", std::string(200 << 10, 'a')},
        {"nimbrook-vyos-backup-k1.conf.keep", held}},
       false,
       {"save backup to " + backup +
            ": no room for the backup on the router, so nothing was sent: " + dir + " has ",
        " KiB left for a non-root user, and the backup needs 65 KiB there with room for a "
        "restore's files beside it; the agent's own files there: nimbrook-vyos-backup-k1.conf "
        "(200 KiB, kept until ",
        "no job of the agent removes a kept backup before its time"},
       {"nimbrook-vyos-backup-k1.conf", "nimbrook-vyos-backup-k1.conf.keep"}},
      {"short of space: strays and backups past their time go, a kept one stays",
       256,
       {{"nimbrook-vyos-backup-k1.conf", std::string(100 << 10, 'a')},
        {"nimbrook-vyos-backup-k1.conf.keep", held},
        {"nimbrook-vyos-backup-p1.conf", std::string(60 << 10, 'b')},
        {"nimbrook-vyos-backup-p1.conf.keep", passed},
        {"nimbrook-vyos-backup-s1.conf", std::string(60 << 10, 'c')}},
       false,
       {},
       {"nimbrook-vyos-backup-k1.conf", "nimbrook-vyos-backup-k1.conf.keep"}},
      {"the disk fills during the save: nothing of it stays, and the error says why",
       1 << 20,
       {{"nimbrook-vyos-backup-k1.conf", "x"}, {"nimbrook-vyos-backup-k1.conf.keep", held}},
       true,
       {"save backup to " + backup + ": no space left on the router's filesystem: ",
        "no part of it was left there; the agent's own files in " + dir +
            ": nimbrook-vyos-backup-k1.conf (1 KiB, kept until "},
       {"nimbrook-vyos-backup-k1.conf", "nimbrook-vyos-backup-k1.conf.keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::remove((root_ + "/home/calls.log").c_str());
    ASSERT_TRUE(fakevyos::RouterShell::SetDiskSize(root_, c.diskKiB));
    for (const auto& [name, content] : c.files) write("home/.nimbrook/" + name, content);
    if (c.saveFull) write("home/save-full", "");
    auto d = connected(SSHOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r);
    if (c.errorHas.empty()) {
      EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
    } else {
      EXPECT_FALSE(r->Success);
      ASSERT_EQ(r->Errors.size(), 1u);
      for (const auto& h : c.errorHas) {
        EXPECT_NE(r->Errors[0].find(h), std::string::npos) << r->Errors[0];
      }
      EXPECT_FALSE(std::filesystem::exists(backup));
      if (!c.saveFull) {
        EXPECT_EQ(callsLog(), L{}) << "no configure session";
      }
    }
    EXPECT_TRUE(d->Disconnect(ctx));
    std::remove((root_ + "/home/save-full").c_str());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
      if (name.find("-t1") == std::string::npos) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
  std::remove((root_ + "/bin/df").c_str());
}

// Temporaries that writes cut short left (a restore's second copy, a record, a keep mark) go
// before the next backup over SSH, through the router's own shell; a file of a like name that is
// not one of them, a link and one outside the private directory stay.
TEST_F(VyOSDriverTest, SSHStrayTemporariesGoBeforeTheNextBackup) {
  const Context ctx = Context::Background();
  const std::string dir = root_ + "/home/.nimbrook";
  struct Case {
    std::string name;  // under the private directory
    bool gone;
  } cases[] = {
      {"nimbrook-vyos-rollback-c1.conf.tmp", true},
      {"nimbrook-vyos-work-c1-2.tmp", true},
      {"nimbrook-vyos-backup-c1.conf.keep.tmp", true},
      {"nimbrook-vyos-backup-c1.conf", false},
      {"nimbrook-vyos-rollback-c1.conf.tmp.old", false},
      {"nimbrook-vyos-rollback-a b.conf.tmp", false},
      {"nimbrook-vyos-rollback-it's.conf.tmp", false},
      {"nimbrook-vyos-rollback-.conf.tmp", false},
      {"nimbrook-vyos-rollbacks-c1.conf.tmp", false},
      {"operator.conf.tmp", false},
      {"../nimbrook-vyos-rollback-c2.conf.tmp", false},  // the home directory
  };
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) write("home/.nimbrook/" + c.name, "x");
  write("home/operator-file", "the operator's");
  std::filesystem::create_symlink(root_ + "/home/operator-file",
                                  dir + "/nimbrook-vyos-rollback-l1.conf.tmp");
  auto d = connected(SSHOnly);
  auto r = d->ApplyConfig(
      ctx, artifact("set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n"), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
  EXPECT_TRUE(d->Disconnect(ctx));
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir + "/" + c.name), !c.gone) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/nimbrook-vyos-rollback-l1.conf.tmp"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/home/operator-file"));
}

// The API cannot remove a file: restore points take numbered names. One a failed result named
// is held (in the agent's table, from the moment the result names it) for its stated time, which
// the result gives, whatever deploys and commits follow; a name no result gave is used first,
// then the one whose time ended first. While every name is held, a deploy is refused, sending
// nothing, naming the oldest; so is one whose table of the router cannot be read, naming its
// file.
TEST_F(VyOSDriverTest, APIRestorePointsHeldForTheirStatedTime) {
  api_->SetConfigTree(R"({"system":{"host-name":"r1"}})");
  auto a = artifact("set policy route-map RM-NEW rule 10 action 'permit'\n");
  const Context ctx = Context::Background();
  const auto key = drivers::RouterWorkKey(target());
  const std::string state = dir_.path() + "/state";
  drivers::RouterWork table(state);
  workTable_ = &table;
  auto saveOf = [&] {
    for (const auto& c : apiCalls()) {
      if (c.starts_with(R"(/config-file {"op":"save","file":")")) {
        return c.substr(c.find("backup-") + 7, 1);
      }
    }
    return std::string("none");
  };
  auto file = [](int slot) { return fmt::format("/config/nimbrook-vyos-backup-{}.conf", slot); };
  const base::WallTime start = clock_.Now();
  auto keptUntil = [&](int job) { return start + (job - 1) * 1min + 7 * 24h; };
  // A job whose commit fails partway and whose restore's load is refused names its backup.
  auto failing = [&](bool on) {
    api_->FailAfterCommit(on);
    if (on) {
      api_->SetFileOpReply("load", httpsserver::Response::JSON(
                                       500, R"({"success":false,"error":"refused","data":null})"));
    } else {
      api_->ClearFileOpReply("load");
    }
  };
  failing(true);
  for (int job = 1; job <= kAPIBackupSlots; ++job) {
    SCOPED_TRACE(job);
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    ASSERT_EQ(told(*r).size(), 2u);
    EXPECT_EQ(saveOf(), std::to_string(job));
    EXPECT_TRUE(told(*r)[1].ends_with("restore manually from " + file(job))) << told(*r)[1];
    EXPECT_EQ(r->Warnings, (L{drivers::KeptNote(file(job), keptUntil(job))}));
    // Held before the driver disconnects: an agent killed now keeps it too.
    auto kept = drivers::RouterWork(state).Kept(key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->back(), (drivers::KeptPoint{job, keptUntil(job)}));
    EXPECT_TRUE(d->Disconnect(ctx));
    clock_.Advance(1min);
  }
  failing(false);
  {
    SCOPED_TRACE("every name held: refused, nothing sent");
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    EXPECT_EQ(r->Errors,
              (L{"no restore point taken, so nothing was sent: each of the 6 restore-point files "
                 "on the router (/config/nimbrook-vyos-backup-1.conf to -6) holds a backup a "
                 "failed result named; the oldest, " +
                 file(1) + ", is kept until " + base::FormatRFC3339(keptUntil(1)) +
                 ", and none is written over before its time"}));
    EXPECT_EQ(apiCalls(), L{});
  }
  {
    SCOPED_TRACE("the oldest's time ended: its name is used again, and a commit frees no other");
    clock_.Set(keptUntil(1));
    auto d = connected(APIOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    EXPECT_EQ(saveOf(), "1");
    ASSERT_TRUE(d->Commit(ctx)->Success);
    auto kept = table.Kept(key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 5u);
    EXPECT_EQ(kept->front(), (drivers::KeptPoint{2, keptUntil(2)}));
  }
  {
    SCOPED_TRACE("a name no result gave is used before one whose time ended");
    clock_.Set(keptUntil(3));
    auto d = connected(APIOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    EXPECT_EQ(saveOf(), "1");
  }
  {
    SCOPED_TRACE("the agent's table of the router cannot be read: refused, nothing sent");
    const std::string record = state + "/" + drivers::RouterWorkFileName(key);
    std::ofstream(record) << "{\"kept\": [";
    drivers::RouterWork restarted(state);
    workTable_ = &restarted;
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    EXPECT_EQ(r->Errors,
              (L{"no restore point taken, so nothing was sent: the agent's record of the "
                 "work on router 127.0.0.1, " +
                 record + ", cannot be read: not a JSON object"}));
    EXPECT_EQ(apiCalls(), L{});
    EXPECT_FALSE(d->Rollback(ctx)->Success);
    EXPECT_EQ(apiCalls(), L{});
  }
  workTable_ = &work_;
}

// The mark that the router may still be applying a configure request is in the agent's state
// directory before the request goes out, so an agent killed while the router commits leaves it
// for the next job; a definite answer clears it, a lost one keeps it. A mark that cannot be
// written sends no request.
TEST_F(VyOSDriverTest, APIConfigureIsMarkedBeforeItGoesOut) {
  const std::string tree = R"({"system":{"host-name":"r1"}})";
  auto a = artifact("set policy route-map RM-NEW rule 10 action 'permit'\n");
  const Context ctx = Context::Background();
  const auto key = drivers::RouterWorkKey(target());
  const std::string lost =
      "the router may still be applying the configure request whose answer was lost";
  struct Case {
    const char* name;
    std::function<void()> router;  // what the router answers
    bool wantKept;                 // the mark outlives the apply
  } cases[] = {
      {"answered: applied", [] {}, false},
      {"answered: refused before any commit", [this] { api_->RefusePath("RM-NEW"); }, false},
      {"answered: the commit failed partway", [this] { api_->FailAfterCommit(true); }, false},
      {"no answer of the API",
       [this] { api_->SetReply("/configure", httpsserver::Response::Text(502, "Bad Gateway")); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir fresh;
    drivers::RouterWork table(fresh.path());
    workTable_ = &table;
    api_->SetConfigTree(tree);
    c.router();
    std::optional<std::optional<std::string>> during;
    api_->HoldConfigure([&] {
      // What an agent started now would read.
      if (auto u = drivers::RouterWork(fresh.path()).Unbounded(key)) during = *u;
    });
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    api_->RefusePath("");
    api_->FailAfterCommit(false);
    api_->ClearReply("/configure");
    api_->HoldConfigure(nullptr);
    ASSERT_TRUE(r);
    ASSERT_TRUE(during) << "the request reached the router";
    EXPECT_EQ(*during, lost);
    // Without an answer the restore's barrier got none either: the mark stays.
    auto after = drivers::RouterWork(fresh.path()).Unbounded(key);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.wantKept ? std::optional<std::string>(lost) : std::nullopt);
  }
  {
    SCOPED_TRACE("the mark cannot be written");
    std::ofstream(dir_.path() + "/file") << "";
    drivers::RouterWork unwritable(dir_.path() + "/file/state");
    workTable_ = &unwritable;
    api_->SetConfigTree(tree);
    auto d = connected(APIOnly);
    auto r = d->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r);
    expectFailedApply(*r,
                      {"API configure not sent: the mark that the router may be applying it could "
                       "not be recorded, and an agent started after this one would not wait for "
                       "it: "},
                      "nothing was committed; the running configuration is unchanged");
    for (const auto& call : apiCalls()) EXPECT_FALSE(call.starts_with("/configure")) << call;
    EXPECT_EQ(api_->RunningTree(), tree);
    auto held = unwritable.Unbounded(key);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, std::nullopt) << "nothing went out: no mark held either";
  }
  workTable_ = &work_;
}

// A rollback whose load never reached the router (the API's port closed: the connection
// refused) says the load was not sent, not that it may be running; the restore point stays.
TEST_F(VyOSDriverTest, APILoadThatNeverReachedTheRouterWasNotSent) {
  api_->SetConfigTree(R"({"system":{"host-name":"r1"}})");
  auto d = connected(APIOnly);
  const Context ctx = Context::Background();
  ASSERT_TRUE(d->ApplyConfig(ctx, artifact("set policy route-map RM-NEW rule 10\n"), {})->Success);
  const std::string url = fmt::format("https://127.0.0.1:{}/config-file", api_->port());
  api_->server().Stop();
  auto rb = d->Rollback(ctx);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Status, "failed");
  ASSERT_EQ(told(*rb).size(), 1u);
  EXPECT_TRUE(told(*rb)[0].starts_with("rollback load: the load was not sent: http request to " +
                                       url + ": "))
      << told(*rb)[0];
  EXPECT_EQ(told(*rb)[0].find("may still be running"), std::string::npos) << told(*rb)[0];
}

// A configure request whose answer was lost may still be committing on the router: the
// restore's load waits, through the router's configure lock, until it has ended.
TEST_F(VyOSDriverTest, APIConfigureAnswerLostIsWaitedOut) {
  const std::string tree = R"({"system":{"host-name":"r1"}})";
  auto a = artifact("set policy route-map RM-NEW rule 10 action 'permit'\n");
  api_->SetConfigTree(tree);
  auto d = connected(APIOnly);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<fakevyos::APICall> next;
  // The commit takes long: the agent gives up, and the commit lands once the agent's next
  // request has arrived (its barrier, or, without one, its load).
  api_->HoldConfigure([&] {
    cancel();
    next = api_->AwaitCallWhere(
        [](const fakevyos::APICall& c) {
          return (c.endpoint == "/configure" && c.data == "[]") ||
                 (c.endpoint == "/config-file" &&
                  c.data.find(R"("op":"load")") != std::string::npos);
        },
        std::chrono::seconds(30));
  });
  auto r = d->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->endpoint, "/configure") << "the load went out while the commit still ran";
  expectFailedApply(*r, {"API configure failed: http request to "},
                    "the router may still be applying the configure request whose answer was "
                    "lost; waiting for it to end before restoring");
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), "restored pre-apply config"), r->Logs.end());
  EXPECT_EQ(api_->RunningTree(), tree);
  // The barrier's answer came once the held request had ended; the load and read-back after.
  const L calls = apiCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[calls.size() - 3], "/configure []");
  EXPECT_TRUE(calls[calls.size() - 2].starts_with(R"(/config-file {"op":"load")"));
  EXPECT_EQ(calls.back(), R"(/retrieve {"op":"showConfig","path":[]})");
}

// Work the agent gave up on may still change the router after its driver has gone, and after
// the agent itself has: a restore whose connection dropped mid-commit (the router ends what the
// channel ran; the session, detached from it, goes on), a configure request whose answer was
// lost. The next driver of that router, as the next job makes it, on a table of its
// own as after a restart, waits it out before its restore point: a restore's session by its
// record on the router, for as long as the router shows it running (a job whose time cannot
// reach the session's bound fails at once, sending nothing); a lost configure request, recorded
// in the agent's state directory, through the router's configure lock.
TEST_F(VyOSDriverTest, WorkGivenUpOnOutlivesTheDriver) {
  const Context ctx = Context::Background();
  const std::string saved = "set system host-name 'r1'\n";
  const std::string running = saved + "set protocols static route 10.99.0.0/16 blackhole\n";
  auto a = artifact(
      "set policy prefix-list PL-NEW rule 10 prefix '10.0.0.0/8'\n"
      "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n");
  write("commands.txt", running);
  write("config.boot", saved);
  write("home/commit-rejects", "192.0.2.9");  // the apply's commit fails partway
  write("home/cancel-at-commit-start", "");   // the restore's connection drops mid-commit
  startedWithin_ = 40s;
  // The backup's mark as it stands when the restore's commit begins: all a job killed there
  // leaves.
  const std::string kept = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf.keep";
  std::optional<std::string> markAtCommit;
  cancelPoint_ = [&] {
    if (std::filesystem::exists(kept)) markAtCommit = readFile(kept);
    shell_->DropConnection();
  };
  {
    auto job = connected(SSHOnly);
    // The router ends the restore only as a runaway: an hour and its grace after it took it.
    const std::string until = base::FormatRFC3339(clock_.Now() + 40s + 1h + 10s);
    auto r = job->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r);
    expectFailedApply(*r,
                      {"SSH apply failed: configure session step \"commit\" failed",
                       "restore incomplete: the load and commit may still be running on the "
                       "router until " +
                           until + "; " + sshcmd::kLaterJobsWait + "; backup at " + root_ +
                           "/home/.nimbrook/nimbrook-vyos-backup-t1.conf: restore by hand only "
                           "once nothing is loading"},
                      "backed up running config");
    EXPECT_EQ(r->Restore.find("restore manually"), std::string::npos) << r->Restore;
    const bool lost = std::any_of(r->Logs.begin(), r->Logs.end(), [](const std::string& l) {
      return l.starts_with("the agent stopped waiting for the restore's load and commit: ") &&
             l.ends_with("connection lost");
    });
    EXPECT_TRUE(lost) << fmt::format("{}", fmt::join(r->Logs, "\n"));
  }
  std::remove((root_ + "/home/commit-rejects").c_str());
  cancelPoint_ = [] {};
  startedWithin_ = {};
  // As if the agent had been killed during the restore: no result named the backup.
  EXPECT_TRUE(markAtCommit) << "marked kept before the restore started";
  if (markAtCommit) {
    std::ofstream(kept) << *markAtCommit;
  } else {
    std::remove(kept.c_str());
  }
  EXPECT_TRUE(leftRunning().empty());
  const int restore = session();
  ASSERT_NE(restore, 0);
  drivers::RouterWork restarted;
  workTable_ = &restarted;
  {
    SCOPED_TRACE("a job whose time cannot reach the session's bound");
    tag_ = "t2";
    auto next = connected(SSHOnly);
    auto [short10, end10] = Context::WithTimeout(Context::Background(), 10min);
    auto r = next->ApplyConfig(short10, a, {});
    end10();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Errors.size(), 1u);
    EXPECT_TRUE(r->Errors[0].starts_with(fmt::format(
        "the router is still running a configure session of the agent (pid {}), until ", restore)))
        << r->Errors[0];
    EXPECT_NE(r->Errors[0].find(" at the latest, so nothing was sent: the operation has 9m5"),
              std::string::npos)
        << r->Errors[0];
    EXPECT_EQ(sessionsUnder(*shellLog_, {}), 0) << "no session started";
  }
  {
    tag_ = "t3";
    auto next = connected(SSHOnly);
    const auto nextLog = shellLog_;
    auto applied = std::async(std::launch::async, [&] { return next->ApplyConfig(ctx, a, {}); });
    ASSERT_TRUE(clock_.AwaitSleepers(1, 30s));
    EXPECT_EQ(sessionsUnder(*nextLog, {}), 0) << "no session while the restore runs";
    // The session goes on and ends: the next look sees it, and the job goes on at once.
    fakevyos::RouterShell::Continue(restore);
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return fakevyos::RouterShell::Sessions(root_).empty() &&
                 !std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-work-t1-3");
        },
        30s));
    clock_.Advance(workPoll_);
    auto r = applied.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
    ASSERT_FALSE(r->Logs.empty());
    EXPECT_TRUE(r->Logs[0].starts_with(fmt::format(
        "the router is still running a configure session of the agent (pid {}), stopped there by ",
        restore)))
        << r->Logs[0];
    EXPECT_TRUE(
        r->Logs[0].ends_with(" at the latest: waiting for it to end before taking the "
                             "restore point"))
        << r->Logs[0];
    EXPECT_NE(readFile(root_ + "/commands.txt").find("192.0.2.9"), std::string::npos);
    // The session, done, removed its record and script; its output and its job's read-back
    // went with the look.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-work-t1-3"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-restored-t1.conf"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-session-t1-3.out"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-session-t1-3.sh"));
    // The restore's output was read, and its outcome told, before it went.
    const bool told = std::any_of(r->Logs.begin(), r->Logs.end(), [](const std::string& l) {
      return l.starts_with(
          "an earlier restore of the agent on this router ended with no job to hear it "
          "(nimbrook-vyos-session-t1-3.out): it ran to its end; its output: ");
    });
    EXPECT_TRUE(told) << fmt::format("{}", fmt::join(r->Logs, "\n"));
    // The killed job's backup outlives a commit and the job's end.
    ASSERT_TRUE(next->Commit(ctx)->Success);
    EXPECT_TRUE(next->Disconnect(ctx));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf"));
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  leaveRunning_ = false;
  tag_ = "t1";
  // Over the API, the record is the agent's own, in its state directory.
  const std::string state = dir_.path() + "/state";
  drivers::RouterWork beforeRestart(state);
  workTable_ = &beforeRestart;

  const std::string tree = R"({"system":{"host-name":"r1"}})";
  const std::string lost =
      "the router may still be applying the configure request whose answer "
      "was lost";
  api_->SetConfigTree(tree);
  // A proxy's page in place of the API's answer, for the request and the restore's barrier.
  api_->SetReply("/configure", httpsserver::Response::Text(502, "Bad Gateway"));
  {
    auto job = connected(APIOnly);
    auto r = job->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r);
    expectFailedApply(*r,
                      {"API configure failed: HTTP 502 from /configure: Bad Gateway",
                       "restore failed: " + lost +
                           ", and its end could not be awaited, so nothing was sent: HTTP 502 "
                           "from /configure: Bad Gateway; the running configuration may hold"},
                      lost + "; waiting for it to end before restoring");
    for (const auto& c : apiCalls()) EXPECT_FALSE(c.starts_with("/config-file {\"op\":\"load\""));
  }
  {
    SCOPED_TRACE("an SSH-only driver cannot ask the configure lock");
    write("commands.txt", running);
    std::remove((root_ + "/home/calls.log").c_str());
    auto sshOnly = connected(SSHOnly);
    auto r = sshOnly->ApplyConfig(ctx, a, {});
    ASSERT_TRUE(r);
    expectFailedApply(*r,
                      {lost + ", and its end could not be awaited, so nothing was sent: only the "
                              "router's HTTP API can tell it, and this connection has none"},
                      lost + "; waiting for it to end before taking the restore point");
    EXPECT_EQ(home("calls.log"), "");
  }
  api_->ClearReply("/configure");
  // The agent restarts: a new table on the same state directory still holds the mark.
  drivers::RouterWork afterRestart(state);
  workTable_ = &afterRestart;
  auto next = connected(APIOnly);
  auto r = next->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success) << fmt::format("{}", fmt::join(r->Errors, "\n"));
  EXPECT_EQ(r->Logs[0], lost + "; waiting for it to end before taking the restore point");
  // The barrier before anything else: the restore point is what the router holds after it.
  L calls = apiCalls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "/configure []");
  EXPECT_EQ(calls[1], R"(/retrieve {"op":"showConfig","path":[]})");
  EXPECT_TRUE(calls[2].starts_with(R"(/config-file {"op":"save")")) << calls[2];
  // Awaited once: the job after sends none.
  auto after = connected(APIOnly);
  ASSERT_TRUE(after->ApplyConfig(ctx, a, {})->Success);
  EXPECT_EQ(apiCalls()[0], R"(/retrieve {"op":"showConfig","path":[]})");
  EXPECT_EQ(drivers::RouterWork(state).Unbounded(drivers::RouterWorkKey(target())), std::nullopt);
  workTable_ = &work_;
}

TEST_F(VyOSDriverTest, SSHRollback) {
  const Context ctx = Context::Background();
  auto a = artifact("set policy route-map RM-A rule 10 action permit\n");
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  const std::string second = root_ + "/home/.nimbrook/nimbrook-vyos-rollback-t1.conf";
  const std::string check = root_ + "/home/.nimbrook/nimbrook-vyos-restored-t1.conf";
  {
    SCOPED_TRACE("first load works");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    std::remove((root_ + "/home/calls.log").c_str());
    auto r = d->Rollback(ctx);
    EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
    EXPECT_EQ(r->Logs[0], "rolled back to pre-apply config");
    EXPECT_EQ(callsLog(), (L{"configure", "load " + backup, "commit", "save " + check, "exit"}));
    EXPECT_EQ(d->Rollback(ctx)->Errors, (L{"no backup available for rollback"}));
  }
  {
    SCOPED_TRACE("second load works");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    write("home/fail-load-once", "");
    std::remove((root_ + "/home/calls.log").c_str());
    auto r = d->Rollback(ctx);
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(callsLog(), (L{"configure", "load " + backup, "discard", "exit", "configure",
                             "load " + second, "commit", "save " + check, "exit"}));
    EXPECT_EQ(readFile(second) + "\n", readFile(backup));
  }
  {
    SCOPED_TRACE("the backup file is empty");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    write("home/.nimbrook/nimbrook-vyos-backup-t1.conf", "");
    std::remove((root_ + "/home/calls.log").c_str());
    auto r = d->Rollback(ctx);
    EXPECT_EQ(r->Errors, (L{"read backup: " + backup + " is empty"}));
    // Its reason and the backup stand in the verdict, which the job's error reads first.
    EXPECT_EQ(r->Restore, "rollback could not run: read backup: " + backup +
                              " is empty; the device still carries the new configuration; "
                              "restore manually from " +
                              backup);
    EXPECT_EQ(home("calls.log"), "");  // nothing loaded: an empty load would empty the router
  }
  {
    SCOPED_TRACE("both loads fail");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    write("home/fail-load", "");
    auto r = d->Rollback(ctx);
    std::remove((root_ + "/home/fail-load").c_str());
    EXPECT_FALSE(r->Success);
    ASSERT_EQ(told(*r).size(), 1u);
    EXPECT_TRUE(r->Restore.starts_with("rollback failed: configure session step \"load\" failed"))
        << r->Restore;
    EXPECT_TRUE(r->Restore.ends_with("; restore manually from " + backup)) << r->Restore;
    // A failed rollback keeps the backup for another try.
    EXPECT_TRUE(d->Rollback(ctx)->Success);
  }
  {
    SCOPED_TRACE("the load commits, but a line stays: the read-back names it");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(
        d->ApplyConfig(ctx, artifact("set policy route-map RM-KEPT rule 10 action permit\n"), {})
            ->Success);
    write("home/commit-keeps", "RM-KEPT");
    auto r = d->Rollback(ctx);
    std::remove((root_ + "/home/commit-keeps").c_str());
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Status, "partial");
    EXPECT_EQ(told(*r),
              (L{"rollback partial: the running configuration read back differs from the restore "
                 "point: left on the router: set policy route-map RM-KEPT rule 10 action "
                 "permit; restore manually from " +
                 backup}));
    // The restore point stays for another try.
    EXPECT_TRUE(d->Rollback(ctx)->Success);
  }
  {
    SCOPED_TRACE("the caller has less time left than a load and commit take");
    auto d = connected(SSHOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
    auto [late, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto r = d->Rollback(late);
    cancel();
    EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
    ASSERT_TRUE(shellBudgets_ && !shellBudgets_->empty());
    const auto& left = shellBudgets_->back();
    ASSERT_TRUE(left);
    EXPECT_GE(*left, kRestoreScript.Wait);
  }
}

TEST_F(VyOSDriverTest, MixedTransportsTakeTheApplyPath) {
  const Context ctx = Context::Background();
  api_->SetConfigTree(R"({"policy":{"route-map":{"RM-OLD":{}}}})");
  auto d = connected(Both);
  auto r = d->ApplyConfig(ctx, artifact("set policy route-map RM-NEW rule 1 action permit"), {});
  ASSERT_TRUE(r->Success);
  EXPECT_TRUE(r->NeedsConfirm);
  // The restore point is taken and loaded on the apply's channel; SSH is not used for it.
  const std::string loadCall =
      R"(/config-file {"op":"load","file":"/config/nimbrook-vyos-backup-1.conf"})";
  EXPECT_EQ(apiCalls()[1],
            R"(/config-file {"op":"save","file":"/config/nimbrook-vyos-backup-1.conf"})");
  EXPECT_EQ(access((root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf").c_str(), F_OK), -1);
  api_->Clear();
  auto rb = d->Rollback(ctx);
  EXPECT_TRUE(rb->Success);
  EXPECT_EQ(apiCalls(), (L{loadCall, R"(/retrieve {"op":"showConfig","path":[]})"}));
  EXPECT_EQ(home("calls.log"), "");
}

TEST_F(VyOSDriverTest, ApplyEdgeCases) {
  const Context ctx = Context::Background();
  auto d = connected(SSHOnly);
  auto r = d->ApplyConfig(ctx, artifact("# only comments\n\n"), {});
  EXPECT_TRUE(r->Success);
  EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(), "no operations parsed from config"),
            r->Logs.end());
  // Only the restore point was taken.
  const std::string backupOnly =
      "configure\nsave " + root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf.tmp\nexit\n";
  EXPECT_EQ(home("calls.log"), backupOnly);
  auto e = d->ApplyConfig(ctx, artifact(""), {});
  EXPECT_EQ(e->Logs, (L{"empty config, nothing to apply"}));
  Driver none;
  EXPECT_EQ(none.ApplyConfig(ctx, artifact("set a b"), {})->Errors, (L{"not connected"}));
  auto cap = d->ValidateCapabilities(ctx, client::Artifact{.Platform = "frr"});
  EXPECT_FALSE(cap->Supported);
  EXPECT_EQ(cap->Errors, (L{"artifact is for platform \"frr\" but this driver handles vyos"}));
}

// A dry run writes nothing on the router over either transport: no restore point (no backup
// file, no save), no configure session. Having taken no restore point, a Rollback after it
// loads nothing; one after a real apply still loads that apply's restore point.
TEST_F(VyOSDriverTest, DryRunWritesNothing) {
  const Context ctx = Context::Background();
  const std::string tree = R"({"policy":{"route-map":{"RM-OLD":{}}}})";
  const std::string loadCall =
      R"(/config-file {"op":"load","file":"/config/nimbrook-vyos-backup-1.conf"})";
  for (Mode m : {APIOnly, SSHOnly, Both}) {
    SCOPED_TRACE(m == APIOnly ? "api" : m == SSHOnly ? "ssh" : "both");
    api_->SetConfigTree(tree);
    std::remove((root_ + "/home/calls.log").c_str());
    auto d = connected(m);
    auto dry =
        d->ApplyConfig(ctx, artifact("set policy route-map RM-NEW rule 1"), {.DryRun = true});
    ASSERT_TRUE(dry);
    EXPECT_TRUE(dry->Success);
    EXPECT_EQ(dry->Status, "skipped");
    EXPECT_EQ(dry->Logs, (L{"dry-run: skipping apply"}));
    for (const auto& c : apiCalls()) {
      EXPECT_FALSE(c.starts_with("/config-file") || c.starts_with("/configure")) << c;
    }
    EXPECT_EQ(home("calls.log"), "");
    EXPECT_EQ(access((root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf").c_str(), F_OK), -1);
    for (const auto& c : shellCommands()) {
      EXPECT_EQ(c.find("base64"), std::string::npos) << "no file written: " << c;
    }
    EXPECT_EQ(d->Rollback(ctx)->Errors, (L{"no backup available for rollback"}));
    EXPECT_EQ(api_->RunningTree(), api_->SavedTree());
  }
  {
    SCOPED_TRACE("a dry run between an apply and its rollback");
    api_->SetConfigTree(tree);
    auto d = connected(APIOnly);
    ASSERT_TRUE(d->ApplyConfig(ctx, artifact("set policy route-map RM-NEW rule 1"), {})->Success);
    ASSERT_TRUE(d->ApplyConfig(ctx, artifact("set policy route-map RM-X rule 1"), {.DryRun = true})
                    ->Success);
    api_->Clear();
    auto rb = d->Rollback(ctx);
    EXPECT_TRUE(rb->Success) << (rb->Errors.empty() ? "" : rb->Errors[0]);
    EXPECT_EQ(apiCalls(), (L{loadCall, R"(/retrieve {"op":"showConfig","path":[]})"}));
    EXPECT_EQ(api_->RunningTree(), api_->SavedTree());
  }
}

// The validation passes only on a configuration it read that shows the deploy: every policy
// object the artifact sets, by whole name, and nothing the deploy removed.
TEST_F(VyOSDriverTest, PostDeployChecks) {
  const Context ctx = Context::Background();
  write("vtysh/show_bgp_summary", "Neighbor 192.0.2.1 Active");
  write("vtysh/show_route-map", "route-map RM-A");
  const std::string setsA = "set policy route-map RM-A rule 1 action permit";
  struct Case {
    const char* name;
    std::string running;  // the router's set commands
    std::string text;     // the artifact
    std::string error;    // empty: passes
  } cases[] = {
      {"all there", "set policy route-map RM-A rule 1 action 'permit'\n", setsA, ""},
      {"a name that is only part of another", "set policy route-map RM-A-LONGER rule 1\n", setsA,
       "deploy reported success but RM-A is not on the device -- the configuration was not "
       "applied"},
      {"a deleted object still there",
       "set policy route-map RM-A rule 1\nset policy prefix-list PL-X rule 1 prefix '10.0.0.0/8'\n",
       setsA + "\ndelete policy prefix-list PL-X",
       "deploy reported success but policy prefix-list PL-X is still on the device -- its "
       "removal was not applied"},
      {"a deleted value gone",
       "set policy route-map RM-A rule 1\nset system name-server '192.0.2.9'\n",
       setsA + "\ndelete system name-server 192.0.2.8", ""},
      {"a read that came back empty", "", setsA,
       "could not read the running configuration to check the deploy: the configuration as set "
       "commands is empty"},
  };
  auto d = connected(SSHOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("commands.txt", c.running);
    auto r = d->ValidatePostDeploy(ctx, artifact(c.text));
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
      EXPECT_EQ(r->Warnings, (L{"some BGP sessions are not Established"}));
      EXPECT_EQ(r->Logs, (L{"post-deploy BGP summary check passed", "route-maps verified"}));
    } else {
      EXPECT_FALSE(r->Success);
      EXPECT_EQ(r->Errors, (L{c.error}));
    }
  }
  // A read cut under the validation fails it.
  write("commands.txt", "set policy route-map RM-A rule 1\n");
  shell_->DropConnectionAt("cli-shell-api");
  auto cut = d->ValidatePostDeploy(ctx, artifact(setsA));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->Success);
  ASSERT_EQ(cut->Errors.size(), 1u);
  EXPECT_TRUE(
      cut->Errors[0].starts_with("could not read the running configuration to check the deploy: "))
      << cut->Errors[0];
}

// Over the API the validation reads the configuration tree the same way.
TEST_F(VyOSDriverTest, PostDeployChecksOverTheAPI) {
  const Context ctx = Context::Background();
  api_->SetShow("bgp summary", "Neighbor 192.0.2.1 Established");
  api_->SetShow("route-map", "route-map RM-A");
  auto d = connected(APIOnly);
  const auto a = artifact(
      "set policy route-map RM-A rule 1 action permit\ndelete system "
      "name-server 192.0.2.8");
  api_->SetConfigTree(R"({"policy":{"route-map":{"RM-A":{"rule":{"1":{}}}}},
                          "system":{"name-server":["192.0.2.9"]}})");
  auto ok = d->ValidatePostDeploy(ctx, a);
  EXPECT_TRUE(ok->Success) << (ok->Errors.empty() ? "" : ok->Errors[0]);
  api_->SetConfigTree(R"({"policy":{"route-map":{"RM-A":{}}},
                          "system":{"name-server":["192.0.2.8","192.0.2.9"]}})");
  EXPECT_EQ(d->ValidatePostDeploy(ctx, a)->Errors,
            (L{"deploy reported success but system name-server 192.0.2.8 is still on the device "
               "-- its removal was not applied"}));
  api_->SetConfigTree(R"({"policy":{"route-map":{"RM-A-LONGER":{}}}})");
  EXPECT_EQ(d->ValidatePostDeploy(ctx, a)->Errors,
            (L{"deploy reported success but RM-A is not on the device -- the configuration was "
               "not applied"}));
  api_->SetReply("/retrieve", httpsserver::Response::JSON(500, "{}"));
  auto failed = d->ValidatePostDeploy(ctx, a);
  EXPECT_FALSE(failed->Success);
  ASSERT_EQ(failed->Errors.size(), 1u);
  EXPECT_TRUE(failed->Errors[0].starts_with(
      "could not read the running configuration to check the deploy: HTTP 500 from /retrieve"))
      << failed->Errors[0];
}

// An object the purge removed that the commit left in place fails the validation.
TEST_F(VyOSDriverTest, APurgedObjectTheCommitKeptFailsTheValidation) {
  const Context ctx = Context::Background();
  write("commands.txt",
        "set policy route-map RM-STALE rule 10 action 'permit'\nset system host-name 'r1'\n");
  write("home/commit-keeps", "RM-STALE\n");
  auto d = connected(SSHOnly);
  auto r = d->ApplyConfig(ctx, artifact("set system host-name r2"), {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  auto v = d->ValidatePostDeploy(ctx, artifact("set system host-name r2"));
  EXPECT_FALSE(v->Success);
  EXPECT_EQ(v->Errors, (L{"deploy reported success but policy route-map RM-STALE is still on the "
                          "device -- its removal was not applied"}));
}

const char kSummary[] =
    R"({"default":{"vrfId":0,"vrfName":"default","ipv4Unicast":{"routerId":"10.0.0.1","as":65000,"peers":{"192.0.2.1":{"remoteAs":65001,"state":"Established","peerUptimeMsec":3600000,"pfxRcd":10,"pfxSnt":5}}}}})";

TEST_F(VyOSDriverTest, CollectOverAPIOnly) {
  api_->SetShow("bgp vrf all summary json", kSummary);
  api_->SetConfigTree(R"({"policy":{"route-map":{"RM-A":{}},"prefix-list":{"PL-X":{}},
                          "prefix-list6":{"PL-6":{}}}})");
  auto d = connected(APIOnly);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BGPNeighbors);
  ASSERT_EQ(st->BGPNeighbors->size(), 1u);
  EXPECT_EQ(*st->PolicyNames, (L{"RM-A"}));
  EXPECT_EQ(*st->PrefixLists, (L{"PL-X", "PL-6"}));
  EXPECT_EQ((*st->DomainErrors)["interfaces"],
            "interface inventory needs SSH; this router is connected over the HTTP API only");
  EXPECT_EQ(st->DomainErrors->size(), 1u);
  EXPECT_EQ(*st->RouterFacts, (std::map<std::string, std::string>{{"platform", "vyos"}}));
  EXPECT_TRUE(st->ObservedConfig.empty());
  // A summary in neither form is a domain error, not "no neighbours".
  api_->SetShow("bgp vrf all summary json", "not json");
  auto bad = d->CollectState(Context::Background(), {});
  EXPECT_FALSE(bad->BGPNeighbors);
  EXPECT_EQ((*bad->DomainErrors)["bgp_neighbors"], "BGP summary is not JSON in a known form");
}

TEST_F(VyOSDriverTest, CollectOverSSH) {
  write("vtysh/show_bgp_vrf_all_summary_json", kSummary);
  write("commands.txt",
        "set policy route-map RM-A rule 10 action 'permit'\n"
        "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n"
        "set protocols bgp neighbor 192.0.2.1 remote-as '65001'\n");
  write("ip.json", readFile(std::string(NB_VYOS_TESTDATA) + "/ip_addr_veth.json"));
  auto d = connected(SSHOnly);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->BGPNeighbors->size(), 1u);
  EXPECT_EQ(*st->PolicyNames, (L{"RM-A"}));
  EXPECT_EQ(*st->PrefixLists, (L{"PL-X"}));
  EXPECT_FALSE(st->DomainErrors);
  EXPECT_EQ(st->ObservedConfig.size(), 17u);
  EXPECT_EQ(st->ObservedConfig["bgp_neighbors_configured"].dump(), R"(["192.0.2.1"])");
  EXPECT_EQ((*st->RouterFacts)["version"], "1.4.2");
  EXPECT_EQ((*st->RouterFacts)["platform"], "vyos");
  const std::string profile = (*st->RouterFacts)["collect_profile"];
  for (const char* label : {"vtysh=", "version=", "config-commands=", "interfaces="}) {
    EXPECT_NE(profile.find(label), std::string::npos) << profile;
  }
  EXPECT_GE(st->Interfaces->size(), 2u);
  // Both version commands failing: no version, no domain error.
  std::remove((root_ + "/release").c_str());
  auto d2 = connected(SSHOnly);
  auto st2 = d2->CollectState(Context::Background(), {});
  EXPECT_TRUE(st2->RouterFacts->contains("version"));  // the fallback reads this host's os-release
}

// Replies that are refusals or empty reads are failed reads: domain errors, warnings or
// errors, never an empty table.
TEST_F(VyOSDriverTest, RefusalsAreFailedReads) {
  const Context ctx = Context::Background();
  write("ip.json", "[]");
  {
    SCOPED_TRACE("SSH: refused summary, empty set-command read");
    write("vtysh/show_bgp_vrf_all_summary_json", "\n% BGP instance not found\n");
    write("commands.txt", "");
    auto d = connected(SSHOnly);
    auto st = d->CollectState(ctx, {});
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->BGPNeighbors);
    EXPECT_FALSE(st->PrefixLists);
    EXPECT_EQ(
        *st->DomainErrors,
        (std::map<std::string, std::string>{
            {"bgp_neighbors", "show bgp vrf all summary json refused: % BGP instance not found"},
            {"prefix_lists",
             "prefix lists are read from the configuration as set commands: the "
             "configuration as set commands is empty"}}));
    EXPECT_EQ(*st->PolicyNames, (L{"RM-OLD"}));  // the saved file names its route-maps
    EXPECT_TRUE(st->ObservedConfig.empty());
    EXPECT_EQ(st->Interfaces->size(), 0u);  // "[]" is a valid empty inventory

    // The validation's empty read fails it; a refused summary is only a warning.
    write("vtysh/show_bgp_summary", "% BGP instance not found");
    auto empty = d->ValidatePostDeploy(ctx, artifact("set policy route-map RM-A rule 1"));
    EXPECT_FALSE(empty->Success);
    EXPECT_EQ(empty->Errors, (L{"could not read the running configuration to check the deploy: "
                                "the configuration as set commands is empty"}));
    write("commands.txt", "set policy route-map RM-A rule 1\n");
    auto v = d->ValidatePostDeploy(ctx, artifact("set policy route-map RM-A rule 1"));
    EXPECT_TRUE(v->Success);
    EXPECT_EQ(
        v->Warnings,
        (L{"could not check BGP summary: show bgp summary refused: % BGP instance not found"}));
    write("commands.txt", "");

    // Discovery: a reply without set lines fails it, and nothing else is read (the saved
    // file is not the running configuration, and nothing of it would reach the core).
    write("commands.txt", "% configuration not available\n");
    const size_t ran = shellCommands().size();
    auto none = d->PullConfig(ctx);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "get config: the configuration as set commands holds no set command: \"% "
              "configuration not available\"");
    const L after = shellCommands();
    for (size_t i = ran; i < after.size(); ++i) {
      EXPECT_EQ(after[i].find("config.boot"), std::string::npos) << after[i];
    }
    EXPECT_EQ(drivers::PartialDiscoveryOf(none.error()), nullptr);
  }
  {
    SCOPED_TRACE("API: a configuration that is not a tree");
    api_->SetReply("/retrieve",
                   httpsserver::Response::JSON(200, R"({"success":true,"data":"not a tree"})"));
    api_->SetShow("bgp vrf all summary json", "% BGP instance not found");
    auto d = connected(APIOnly);
    auto st = d->CollectState(ctx, {});
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->PolicyNames);
    EXPECT_FALSE(st->PrefixLists);
    EXPECT_EQ((*st->DomainErrors)["policy_names"],
              "the running configuration is not a JSON configuration tree");
    EXPECT_EQ((*st->DomainErrors)["prefix_lists"],
              "the running configuration is not a JSON configuration tree");
    EXPECT_EQ((*st->DomainErrors)["bgp_neighbors"],
              "show bgp vrf all summary json refused: % BGP instance not found");
    EXPECT_EQ(d->PullConfig(ctx).error().message(),
              "showConfig: the reply is not a configuration tree");
  }
}

// A router that took the login or the probe and then lost every read before any answer has
// no state to report, only why. A refusal is an answer: a router that refused every read is
// reported with its domain errors, and so is one that answered a single read.
TEST_F(VyOSDriverTest, CollectionThatHeardNothingFails) {
  const std::set<std::string> all = {"bgp_neighbors", "interfaces", "policy_names", "prefix_lists"};
  const std::set<std::string> allButBGP = {"interfaces", "policy_names", "prefix_lists"};
  const std::string refusal = R"({"success":false,"error":"Permission denied"})";
  struct Case {
    const char* name;
    Mode mode;
    std::function<void()> fault;  // once connected
    std::string wantErr;          // its start; empty: a state
    std::set<std::string> wantNoted;
  };
  auto dropAPI = [&](const std::string& path) {
    // libcurl sends a read again once on a fresh connection when a kept-alive one dies.
    for (int i = 0; i < 10; ++i) api_->server().AddFault({.path = path, .drop = true});
  };
  auto sshLost = [&] { shell_->DropConnectionAt(""); };
  const std::string lostSummary =
      "no domain read: command \"sudo vtysh -c 'show bgp vrf all summary json'\": connection "
      "lost";
  const Case cases[] = {
      {"SSH: lost under the first command", SSHOnly, sshLost, lostSummary, {}},
      {"SSH: every command refused", SSHOnly, [&] { shell_->RefuseAll("Permission denied"); }, "",
       all},
      {"SSH: the summary answered, then lost", SSHOnly,
       [&] { shell_->DropConnectionAt("/etc/vyos/release"); }, "", allButBGP},
      {"API: every request lost",
       APIOnly,
       [&] { dropAPI(""); },
       "no domain read: http request to https://127.0.0.1:{}/show: ",
       {}},
      {"API: every request refused", APIOnly,
       [&] {
         api_->SetReply("/show", httpsserver::Response::JSON(400, refusal));
         api_->SetReply("/retrieve", httpsserver::Response::JSON(502, "<html>Bad Gateway</html>"));
       },
       "", all},
      {"API: the summary answered, the configuration lost", APIOnly, [&] { dropAPI("/retrieve"); },
       "", allButBGP},
      {"both lost",
       Both,
       [&] {
         sshLost();
         dropAPI("");
       },
       lostSummary,
       {}},
      {"both: SSH lost, the API's configuration answered",
       Both,
       sshLost,
       "",
       {"bgp_neighbors", "interfaces"}},
  };
  write("vtysh/show_bgp_vrf_all_summary_json", kSummary);
  write("ip.json", "[]");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A router of its own per case: faults left unused go with it.
    auto api = fakevyos::FakeAPI::Start(ca_.get(), kKey);
    ASSERT_TRUE(api) << api.error().message();
    api_ = std::move(*api);
    api_->SetShow("bgp vrf all summary json", kSummary);
    api_->SetConfigTree(R"({"policy":{"route-map":{"RM-A":{}}}})");
    auto d = connected(tc.mode);
    tc.fault();
    auto st = d->CollectState(Context::Background(), {});
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(
          st.error().message().starts_with(fmt::format(fmt::runtime(tc.wantErr), api_->port())))
          << st.error().message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    std::set<std::string> noted;
    for (const auto& [domain, _] :
         st->DomainErrors.value_or(std::map<std::string, std::string>{})) {
      noted.insert(domain);
    }
    EXPECT_EQ(noted, tc.wantNoted);
    EXPECT_EQ(st->BGPNeighbors.has_value(), !tc.wantNoted.contains("bgp_neighbors"));
  }
}

// FRR's answers for a BGP instance without neighbours are answers; every other "%" line
// ahead of the output refuses the command. The texts are FRR 8.4's.
TEST_F(VyOSDriverTest, ShowAnswersAndRefusals) {
  const std::string table =
      "IPv4 Unicast Summary (VRF default):\n"
      "BGP router identifier 10.0.0.1, local AS number 65001 vrf-id 0\n"
      "Neighbor        V         AS   MsgRcvd   MsgSent   TblVer  InQ OutQ  Up/Down "
      "State/PfxRcd   PfxSnt Desc\n"
      "192.0.2.1       4      65002         0         0        0    0    0    never         "
      "Idle        0 N/A\n\nTotal number of neighbors 1\n";
  struct Case {
    const char* name;
    std::string output, wantRefusal;
  } cases[] = {
      {"instance without neighbours", "% No BGP neighbors found in VRF default\n", ""},
      {"every VRF without neighbours",
       "% No BGP neighbors found in VRF default\n% No BGP neighbors found in VRF RED\n", ""},
      {"neighbour list without neighbours", "% No BGP neighbors found\n\n", ""},
      {"empty VRF after a table", "\n" + table + "% No BGP neighbors found in VRF RED\n", ""},
      {"empty VRF before a table", "% No BGP neighbors found in VRF default\n\n" + table, ""},
      {"table without prefixes", "No BGP prefixes displayed, 0 exist\n", ""},
      {"route-maps of no daemon", "ZEBRA:\nBGP:\n", ""},
      {"nothing", "", ""},
      {"no BGP instance", "% BGP instance not found\n", "% BGP instance not found"},
      {"refusal after an empty VRF",
       "% No BGP neighbors found in VRF default\n% BGP instance not found",
       "% BGP instance not found"},
      {"unknown command", "  % Unknown command: show bgp summry\n",
       "% Unknown command: show bgp summry"},
      {"a longer line of its own", "% No BGP neighbors found for this family\n",
       "% No BGP neighbors found for this family"},
  };
  const Context ctx = Context::Background();
  auto ssh = connected(SSHOnly);
  auto api = connected(APIOnly);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(showRefusal(tc.output), tc.wantRefusal);
    // The same answer over SSH (vtysh) and over the API's show request.
    write("vtysh/show_bgp_summary", tc.output);
    api_->SetShow("bgp summary", tc.output);
    for (Driver* d : {ssh.get(), api.get()}) {
      auto out = d->showCommand(ctx, "bgp summary");
      if (tc.wantRefusal.empty()) {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(base::TrimSpace(*out), base::TrimSpace(tc.output));
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "show bgp summary refused: " + tc.wantRefusal);
      }
    }
  }
  // A router with BGP and no neighbours passes the post-deploy check without a warning.
  write("vtysh/show_bgp_summary", "% No BGP neighbors found in VRF default\n");
  auto v = ssh->ValidatePostDeploy(ctx, artifact("set system host-name r1"));
  EXPECT_TRUE(v->Success);
  EXPECT_TRUE(v->Warnings.empty()) << v->Warnings[0];
  EXPECT_EQ(v->Logs.front(), "post-deploy BGP summary check passed");
}

TEST_F(VyOSDriverTest, HealthCheck) {
  const Context ctx = Context::Background();
  write("vtysh/show_daemons", " zebra bgpd staticd\n");
  {
    auto d = connected(Both);
    auto h = d->HealthCheck(ctx);
    EXPECT_TRUE(h->Healthy);
    EXPECT_TRUE(h->Warnings.empty()) << h->Warnings[0];
    EXPECT_EQ(h->RouterFacts,
              (std::map<std::string, std::string>{
                  {"platform", "vyos"}, {"transport", "ssh+http_api"}, {"version", "1.4.2"}}));
    const L cmds = shellCommands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "sudo vtysh -c 'show daemons'"), 1);
    api_->SetReply("/retrieve", httpsserver::Response::JSON(500, "down"));
    auto bad = d->HealthCheck(ctx);
    EXPECT_FALSE(bad->Healthy);
    EXPECT_EQ(bad->Errors, (L{"API health check failed: HTTP 500 from /retrieve: down"}));
    EXPECT_FALSE(bad->RouterFacts.contains("platform"));
  }
  {
    api_->SetReply("/retrieve",
                   httpsserver::Response::JSON(200, R"({"success":true,"data":"r1"})"));
    auto d = connected(APIOnly);
    auto h = d->HealthCheck(ctx);
    EXPECT_EQ(h->RouterFacts.at("transport"), "http_api");
  }
  {
    auto d = connected(SSHOnly);
    auto h = d->HealthCheck(ctx);
    EXPECT_TRUE(h->Healthy);
    EXPECT_EQ(h->RouterFacts.at("transport"), "ssh+http_api");
  }
  // FRR's daemons, looked at once over SSH: vtysh answers without them.
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::string> daemons;  // none: vtysh refuses "show daemons"
    bool refuseAll;                      // SSH takes the login and answers nothing
    bool healthy;
    L errors;
    std::string warning;  // the start of the one warning; empty: none
    std::string transport;
  } cases[] = {
      {"bgpd stopped",
       SSHOnly,
       " zebra staticd\n",
       false,
       false,
       {"required FRR daemon(s) not running: bgpd"},
       "",
       "ssh+http_api"},
      {"both stopped, with the API",
       Both,
       " staticd\n",
       false,
       false,
       {"required FRR daemon(s) not running: zebra, bgpd"},
       "",
       "ssh+http_api"},
      {"the list unreadable",
       SSHOnly,
       std::nullopt,
       false,
       true,
       {},
       "could not verify FRR daemons: ",
       "ssh+http_api"},
      {"SSH does not answer, the API does",
       Both,
       " zebra bgpd\n",
       true,
       true,
       {},
       "could not verify FRR daemons: ",
       "http_api"},
      {"the API alone", APIOnly, " staticd\n", false, true, {}, "", "http_api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.daemons) {
      write("vtysh/show_daemons", *c.daemons);
    } else {
      std::filesystem::remove(root_ + "/vtysh/show_daemons");
    }
    auto d = connected(c.mode);
    if (c.refuseAll) shell_->RefuseAll("% Permission denied");
    auto h = d->HealthCheck(ctx);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Healthy, c.healthy);
    EXPECT_EQ(h->Errors, c.errors);
    if (c.warning.empty()) {
      EXPECT_TRUE(h->Warnings.empty()) << h->Warnings[0];
    } else {
      ASSERT_EQ(h->Warnings.size(), 1u);
      EXPECT_TRUE(h->Warnings[0].starts_with(c.warning)) << h->Warnings[0];
    }
    EXPECT_EQ(h->RouterFacts.at("transport"), c.transport);
    EXPECT_EQ(h->RouterFacts.contains("version"), !c.refuseAll && c.mode != APIOnly);
  }
}

TEST_F(VyOSDriverTest, QueriesAndReset) {
  const Context ctx = Context::Background();
  write("vtysh/show_bgp_ipv6_unicast_neighbor_2001_db8__1_routes_json",
        R"({"routes":{"2001:db8:1::/48":[]}})");
  write("vtysh/show_bgp_ipv4_unicast_neighbor_192.0.2.1_advertised-routes_json",
        R"({"advertisedRoutes":{"10.0.0.0/8":{}}})");
  write("vtysh/clear_bgp_192.0.2.1_soft", "");
  write("vtysh/clear_bgp_192.0.2.2", "% No such neighbor");
  auto d = connected(SSHOnly);
  EXPECT_EQ(*d->GetReceivedPrefixes(ctx, "2001:db8::1"), (L{"2001:db8:1::/48"}));
  EXPECT_EQ(*d->GetAdvertisedPrefixes(ctx, "192.0.2.1"), (L{"10.0.0.0/8"}));
  write("vtysh/show_bgp_ipv4_unicast_neighbor_192.0.2.8_routes_json", "% BGP is not running");
  EXPECT_EQ(d->GetReceivedPrefixes(ctx, "192.0.2.8").error().message(),
            "show bgp routes for 192.0.2.8: show bgp ipv4 unicast neighbor 192.0.2.8 routes json "
            "refused: % BGP is not running");
  write("vtysh/show_bgp_ipv4_unicast_neighbor_192.0.2.7_routes_json", "BGP is not running");
  EXPECT_EQ(d->GetReceivedPrefixes(ctx, "192.0.2.7").error().message(),
            "show bgp routes for 192.0.2.7: reply is not JSON");
  auto missing = d->GetReceivedPrefixes(ctx, "192.0.2.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("show bgp routes for 192.0.2.9: command "))
      << missing.error().message();
  EXPECT_TRUE(d->GetAdvertisedPrefixes(ctx, "192.0.2.9")
                  .error()
                  .message()
                  .starts_with("show bgp advertised-routes: "));
  EXPECT_TRUE(
      d->GetNeighborDetail(ctx, "192.0.2.9").error().message().starts_with("show bgp neighbor: "));
  auto soft = d->ResetSession(ctx, "192.0.2.1", "SOFT");
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->Logs, (L{"VyOS `vtysh -c \"clear bgp 192.0.2.1 soft\"` issued"}));
  auto refused = d->ResetSession(ctx, "192.0.2.2", "hard");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vtysh: % No such neighbor");
  EXPECT_EQ(drivers::OutcomeOf(refused)->Errors, (L{"% No such neighbor"}));
  EXPECT_EQ(shellCommands().back(), "sudo vtysh -c 'clear bgp 192.0.2.2'");
  // FRR's refusal without "%" (no BGP instance in the default VRF) is a refusal all the same,
  // on either transport; an answer it took with a word to say is shown.
  write("vtysh/clear_bgp_192.0.2.11", "No BGP process is configured\n");
  auto bare = d->ResetSession(ctx, "192.0.2.11", "hard");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "vtysh: No BGP process is configured");
  EXPECT_EQ(drivers::OutcomeOf(bare)->Errors, (L{"No BGP process is configured"}));
  write("vtysh/clear_bgp_192.0.2.12", "BGP: reset of 192.0.2.12 queued\n");
  auto noted = d->ResetSession(ctx, "192.0.2.12", "hard");
  ASSERT_TRUE(noted) << noted.error().message();
  EXPECT_EQ(noted->Warnings, (L{"BGP: reset of 192.0.2.12 queued"}));

  // Over the API a reset is the operational command "reset ip bgp <peer> [soft]" at /reset,
  // and only the API's own envelope saying success is one.
  api_->SetReset("ip bgp 192.0.2.1", "");
  api_->SetReset("ip bgp 2001:db8::1 soft", "");
  api_->SetReset("ip bgp 192.0.2.3", "% Unknown neighbor");
  api_->SetReset("ip bgp 192.0.2.11", "No BGP process is configured\n");
  auto a = connected(APIOnly);
  auto ok = a->ResetSession(ctx, "192.0.2.1", "hard");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Logs, (L{"VyOS API `reset ip bgp 192.0.2.1` issued"}));
  auto soft6 = a->ResetSession(ctx, "2001:db8::1", "Soft");
  ASSERT_TRUE(soft6) << soft6.error().message();
  EXPECT_EQ(soft6->Logs, (L{"VyOS API `reset ip bgp 2001:db8::1 soft` issued"}));
  EXPECT_EQ(apiCalls(), (L{R"(/reset {"op":"reset","path":["ip","bgp","192.0.2.1"]})",
                           R"(/reset {"op":"reset","path":["ip","bgp","2001:db8::1","soft"]})"}));
  EXPECT_EQ(a->ResetSession(ctx, "192.0.2.3", "hard").error().message(),
            "api reset: % Unknown neighbor");
  auto apiNone = a->ResetSession(ctx, "192.0.2.11", "hard");
  ASSERT_FALSE(apiNone);
  EXPECT_EQ(apiNone.error().message(), "api reset: No BGP process is configured");
  EXPECT_FALSE(drivers::OutcomeOf(apiNone)->Success);
  auto unknown = a->ResetSession(ctx, "192.0.2.4", "hard");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            R"(HTTP 400 from /reset: {"data":null,"error":"Invalid command: [reset ip bgp )"
            R"(192.0.2.4]","success":false})");
  EXPECT_FALSE(drivers::OutcomeOf(unknown)->Success);
  // nginx in front of the API daemon: its error page is no answer of the router, which may
  // have run the reset all the same.
  api_->SetReply("/reset", httpsserver::Response::Text(502, "<html>502 Bad Gateway</html>"));
  auto down = a->ResetSession(ctx, "192.0.2.1", "hard");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "HTTP 502 from /reset: <html>502 Bad Gateway</html>; " +
                                        std::string(drivers::kResetMayHaveHappened));
  EXPECT_EQ(drivers::OutcomeOf(down)->Status, drivers::kStatusFailed);
  api_->ClearReply("/reset");

  // A mode the driver does not know is refused before anything is sent, on either transport.
  for (const std::string mode : {"soft-inbound", "in", "", "clear"}) {
    SCOPED_TRACE(mode);
    const std::string want = "unsupported: reset mode \"" + mode +
                             "\" is not supported for platform vyos (modes: hard, soft)";
    for (Driver* drv : {d.get(), a.get()}) {
      const size_t shellBefore = shellCommands().size(), apiBefore = api_->Calls().size();
      auto refused = drv->ResetSession(ctx, "192.0.2.1", mode);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), want);
      EXPECT_EQ(drivers::OutcomeOf(refused)->Errors, (L{want}));
      EXPECT_EQ(shellCommands().size(), shellBefore);
      EXPECT_EQ(api_->Calls().size(), apiBefore);
    }
  }
  Driver none;
  EXPECT_EQ(none.ResetSession(ctx, "192.0.2.1", "hard").error().message(), "not connected");
}

// A job's peer is the default view's session, over either transport: FRR is asked without a
// VRF, the neighbour found by its address compared parsed, and "peer not present" said only
// where FRR says the view has no such neighbour. Replies as FRR 8.4 prints them.
TEST_F(VyOSDriverTest, PeerQueriesReadTheDefaultViewOnly) {
  const Context ctx = Context::Background();
  const std::string noSuchNeighbor = R"({"warning":"No such neighbor in this view/vrf"})";
  const std::string noSuchDetail = R"({"bgpNoSuchNeighbor":true})";
  const std::string noFamily = R"({ "warning": "No such neighbor or address family" })";
  auto routes = [](std::string prefix) {
    return "{\n \"vrfId\": 0,\n \"vrfName\": \"default\",\n \"tableVersion\": 2,\n"
           " \"routerId\": \"10.0.0.1\",\n \"defaultLocPrf\": 100,\n \"localAS\": 65001,\n"
           " \"routes\": { \"" +
           prefix + "\": [{\"valid\":true,\"bestpath\":true,\"path\":\"65002\"}]\n }  } ";
  };
  auto advertised = [](std::string prefix) {
    return "{\n  \"bgpTableVersion\":2,\n  \"bgpLocalRouterId\":\"10.0.0.1\",\n"
           "  \"advertisedRoutes\":{\n    \"" +
           prefix + "\":{\n      \"network\":\"" + prefix +
           "\",\n      \"path\":\"\"\n    }\n  },\n  \"totalPrefixCounter\":1\n}\n";
  };
  auto detail = [](std::string key, int as) {
    return fmt::format(
        "{{\n  \"{}\":{{\n    \"remoteAs\":{},\n    \"localAs\":65001,\n"
        "    \"bgpState\":\"Established\"\n  }}\n}}\n",
        key, as);
  };
  const std::string notPresent = " (peer not present)";
  struct Case {
    const char* name;
    std::string peer, family;
    std::string routesReply, advertisedReply, detailReply;
    std::string received, sent, asn;  // the prefix or the neighbour's AS, else the error
  } cases[] = {
      {"in the default view and a VRF", "192.0.2.21", "ipv4", routes("203.0.113.0/24"),
       advertised("198.51.100.0/24"), detail("192.0.2.21", 65002), "203.0.113.0/24",
       "198.51.100.0/24", "65002"},
      {"only in a VRF", "192.0.2.22", "ipv4", noSuchNeighbor, noSuchNeighbor, noSuchDetail,
       "unsupported: GetReceivedPrefixes" + notPresent,
       "unsupported: GetAdvertisedPrefixes" + notPresent,
       "unsupported: GetNeighborDetail" + notPresent},
      {"nowhere", "192.0.2.23", "ipv4", noSuchNeighbor, noSuchNeighbor, noSuchDetail,
       "unsupported: GetReceivedPrefixes" + notPresent,
       "unsupported: GetAdvertisedPrefixes" + notPresent,
       "unsupported: GetNeighborDetail" + notPresent},
      {"an address FRR writes otherwise", "2001:DB8:0::2", "ipv6", routes("2001:db8:1::/48"),
       advertised("2001:db8:2::/48"), detail("2001:db8::2", 65010), "2001:db8:1::/48",
       "2001:db8:2::/48", "65010"},
      {"present without the family", "192.0.2.24", "ipv4", noFamily, noFamily, noFamily,
       "show bgp routes for 192.0.2.24: No such neighbor or address family",
       "show bgp advertised-routes: No such neighbor or address family",
       "show bgp neighbor 192.0.2.24: No such neighbor or address family"},
  };
  for (Mode m : {SSHOnly, APIOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (m == SSHOnly ? " over SSH" : " over the API"));
      const std::string af = c.family + " unicast";
      const std::pair<std::string, std::string> replies[] = {
          {"bgp " + af + " neighbor " + c.peer + " routes json", c.routesReply},
          {"bgp " + af + " neighbor " + c.peer + " advertised-routes json", c.advertisedReply},
          {"bgp neighbor " + c.peer + " json", c.detailReply},
      };
      for (const auto& [cmd, reply] : replies) {
        std::string file = "show " + cmd;
        std::replace(file.begin(), file.end(), ' ', '_');
        std::replace(file.begin(), file.end(), ':', '_');
        write("vtysh/" + file, reply);
        api_->SetShow(cmd, reply);
      }
      auto d = connected(m);
      auto rx = d->GetReceivedPrefixes(ctx, c.peer);
      auto tx = d->GetAdvertisedPrefixes(ctx, c.peer);
      auto nd = d->GetNeighborDetail(ctx, c.peer);
      EXPECT_EQ(rx ? rx->at(0) : rx.error().message(), c.received);
      EXPECT_EQ(tx ? tx->at(0) : tx.error().message(), c.sent);
      EXPECT_EQ(nd ? nd->PeerASN : nd.error().message(), c.asn);
      // Only the default view is asked, with the job's address as it came.
      L asked = m == SSHOnly ? shellCommands() : apiCalls();
      ASSERT_EQ(asked.size(), 3u);
      for (const auto& a : asked) {
        EXPECT_EQ(a.find("vrf"), std::string::npos) << a;
        EXPECT_NE(a.find(c.peer), std::string::npos) << a;
      }
    }
    // The reset too asks the default view, whose bgpd knows no neighbour only a VRF holds.
    write("vtysh/clear_bgp_192.0.2.22", "%BGP: Unknown neighbor - \"192.0.2.22\"\n");
    api_->SetReset("ip bgp 192.0.2.22", "%BGP: Unknown neighbor - \"192.0.2.22\"\n");
    auto reset = connected(m)->ResetSession(ctx, "192.0.2.22", "hard");
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message(),
              "unsupported: ResetSession (peer not present): %BGP: Unknown neighbor - "
              "\"192.0.2.22\"");
  }
}

// The cancel-rollback guard: the managed policy objects the cancelled deploy set, and those a
// revert's purge would delete, by kind and whole name, against the router's running
// configuration (the API's tree, or the set commands).
TEST_F(VyOSDriverTest, CancelGuardComparesObjectsByWholeName) {
  const Context ctx = Context::Background();
  write("commands.txt",
        "set interfaces ethernet eth0 description 'nimbrook uplink'\n"
        "set protocols bgp neighbor 192.0.2.1 address-family ipv4-unicast route-map import "
        "'RM-USED'\n"
        "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n"
        "set policy route-map 'RM-A-LONG' rule 10 action 'permit'\n"
        "set policy route-map RM-USED rule 10 action 'permit'\n"
        "set policy community-list X rule 10 action 'permit'\n");
  write("config.boot", "/* nimbrook */\npolicy {\n    route-map RM-A {\n    }\n}\n");
  api_->SetConfigTree(R"({"interfaces":{"ethernet":{"eth0":{"description":"nimbrook uplink"}}},
      "protocols":{"bgp":{"neighbor":{"192.0.2.1":{"address-family":{"ipv4-unicast":{
          "route-map":{"import":"RM-USED"}}}}}}},
      "policy":{"prefix-list":{"PL-X":{"rule":{"10":{"prefix":"10.0.0.0/8"}}}},
                "route-map":{"RM-A-LONG":{"rule":{"10":{"action":"permit"}}},
                             "RM-USED":{"rule":{"10":{"action":"permit"}}}},
                "community-list":{"X":{"rule":{"10":{"action":"permit"}}}}}})");
  const std::string held =
      "set policy prefix-list 'PL-X' rule 10 prefix '10.0.0.0/8'\n"
      "set policy route-map RM-A-LONG rule 10 action 'permit'\n";
  struct Case {
    const char* name;
    std::string artifact;
    bool wantDiff;
    std::string wantSummary;
  } cases[] = {
      // The route map the router's BGP refers to is one the purge keeps; X is no managed name.
      {"all held", held, false, "no drift: 2 managed objects compared with the cancelled deploy"},
      {"a name inside a longer one",
       "set policy route-map RM-A rule 10 action 'permit'\n"
       "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n",
       true,
       "missing on the router: route-map RM-A; on the router, not in the cancelled deploy: "
       "route-map RM-A-LONG"},
      {"the name held as another kind",
       "set policy prefix-list6 PL-X rule 10 prefix '2001:db8::/32'\n"
       "set policy route-map RM-A-LONG rule 10 action 'permit'\n",
       true,
       "missing on the router: prefix-list6 PL-X; on the router, not in the cancelled deploy: "
       "prefix-list PL-X"},
      {"the word in a description only",
       held + "set policy as-path-list nimbrook rule 10 regex '_65000_'\n"
              "set policy large-community-list nimbrook rule 1 action 'permit'\n",
       true, "missing on the router: as-path-list nimbrook"},
      {"an object added since, which the revert would delete",
       "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n", true,
       "on the router, not in the cancelled deploy: route-map RM-A-LONG"},
      {"no managed object in the cancelled deploy",
       "set protocols bgp neighbor 192.0.2.1 remote-as '65001'\ndelete policy route-map RM-A\n"
       "set policy community-list X rule 10 action 'permit'\n",
       true, "on the router, not in the cancelled deploy: prefix-list PL-X, route-map RM-A-LONG"},
  };
  auto ssh = connected(SSHOnly);
  auto api = connected(APIOnly);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (Driver* d : {ssh.get(), api.get()}) {
      auto diff = d->DiffAgainstArtifact(ctx, artifact(tc.artifact), {});
      ASSERT_TRUE(diff) << diff.error().message();
      EXPECT_EQ(diff->HasDiff, tc.wantDiff);
      EXPECT_EQ(diff->Summary, tc.wantSummary);
    }
  }
  // Nothing to compare on either side: the revert goes on, and says so.
  write("commands.txt", "set policy community-list X rule 10 action 'permit'\n");
  api_->SetConfigTree(R"({"policy":{"community-list":{"X":{"rule":{"10":{}}}}}})");
  for (Driver* d : {ssh.get(), api.get()}) {
    auto diff = d->DiffAgainstArtifact(ctx, artifact(cases[std::size(cases) - 1].artifact), {});
    ASSERT_TRUE(diff) << diff.error().message();
    EXPECT_FALSE(diff->HasDiff);
    EXPECT_TRUE(diff->NothingCompared);
    EXPECT_EQ(diff->Summary,
              "nothing to compare: the cancelled deploy defines no managed object and the router "
              "holds none");
  }
  // Over SSH the running configuration is the set commands, never the saved file; one that
  // cannot be read is an error, so the guard refuses.
  write("commands.txt", "");
  auto unread = ssh->DiffAgainstArtifact(ctx, artifact(cases[0].artifact), {});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "the configuration as set commands is empty");
  EXPECT_EQ(shellCommands().back(), kConfigCommandsCmd);
}

// The guard compares each managed object by its lines, rules by number and values parsed, on
// both transports; it never writes, and names the deploy's lines a revert leaves behind.
TEST_F(VyOSDriverTest, CancelGuardComparesObjectContents) {
  const Context ctx = Context::Background();
  const std::string plX =
      "set policy prefix-list PL-X rule 10 action 'permit'\n"
      "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL-X rule 20 action 'deny'\n"
      "set policy prefix-list PL-X rule 20 prefix '0.0.0.0/0'\n";
  const std::string plXTree =
      R"("prefix-list":{"PL-X":{"rule":{"10":{"action":"permit","prefix":"10.0.0.0/8"},
          "20":{"action":"deny","prefix":"0.0.0.0/0"}}}})";
  const std::string wrote =
      "set policy prefix-list PL-X rule 20 prefix 0.0.0.0/0\n"
      "set policy prefix-list PL-X rule 20 action deny\n"
      "set policy prefix-list PL-X rule 10 prefix '10.0.0.0/8'\n"
      "set policy prefix-list PL-X rule 10 action permit\n";
  struct Case {
    const char* name;
    std::string commands, tree;  // the router, as set commands and as the API's tree
    std::string artifact;
    bool diff, nothing;
    std::string summary;
    std::vector<std::string> warnings;
  } cases[] = {
      {"rules by number, values without their quotes",
       plX,
       "{\"policy\":{" + plXTree + "}}",
       wrote,
       false,
       false,
       "no drift: 1 managed object compared with the cancelled deploy",
       {}},
      {"a rule changed in place",
       "set policy prefix-list PL-X rule 10 action 'permit'\n"
       "set policy prefix-list PL-X rule 10 prefix '10.9.0.0/16'\n"
       "set policy prefix-list PL-X rule 20 action 'deny'\n"
       "set policy prefix-list PL-X rule 20 prefix '0.0.0.0/0'\n",
       R"({"policy":{"prefix-list":{"PL-X":{"rule":{"10":{"action":"permit",
           "prefix":"10.9.0.0/16"},"20":{"action":"deny","prefix":"0.0.0.0/0"}}}}}})",
       wrote,
       true,
       false,
       "changed on the router: prefix-list PL-X: the deploy wrote \"rule 10 prefix 10.0.0.0/8\", "
       "the router holds \"rule 10 prefix 10.9.0.0/16\"",
       {}},
      {"the same rules under other numbers",
       "set policy prefix-list PL-X rule 10 action 'deny'\n"
       "set policy prefix-list PL-X rule 10 prefix '0.0.0.0/0'\n"
       "set policy prefix-list PL-X rule 20 action 'permit'\n"
       "set policy prefix-list PL-X rule 20 prefix '10.0.0.0/8'\n",
       R"({"policy":{"prefix-list":{"PL-X":{"rule":{"10":{"action":"deny","prefix":"0.0.0.0/0"},
           "20":{"action":"permit","prefix":"10.0.0.0/8"}}}}}})",
       wrote,
       true,
       false,
       "",
       {}},
      {"a rule added by hand",
       plX + "set policy prefix-list PL-X rule 30 action 'permit'\n",
       R"({"policy":{"prefix-list":{"PL-X":{"rule":{"10":{"action":"permit","prefix":"10.0.0.0/8"},
           "20":{"action":"deny","prefix":"0.0.0.0/0"},"30":{"action":"permit"}}}}}})",
       wrote,
       true,
       false,
       "changed on the router: prefix-list PL-X: the deploy wrote nothing, the router holds "
       "\"rule 30 action permit\"",
       {}},
      {"an extra managed object",
       plX + "set policy route-map RM-EXTRA rule 10 action 'permit'\n",
       "{\"policy\":{" + plXTree +
           R"(,"route-map":{"RM-EXTRA":{"rule":{"10":{"action":"permit"}}}}}})",
       wrote,
       true,
       false,
       "on the router, not in the cancelled deploy: route-map RM-EXTRA",
       {}},
      {"a placeholder matches the value the router holds",
       plX + "set policy prefix-list PL-X description 'ops note'\n",
       R"({"policy":{"prefix-list":{"PL-X":{"description":"ops note","rule":{"10":{
           "action":"permit","prefix":"10.0.0.0/8"},"20":{"action":"deny","prefix":"0.0.0.0/0"}}}}}})",
       wrote + "set policy prefix-list PL-X description '{{nbrk-secret:pl-note}}'\n",
       false,
       false,
       "",
       {}},
      {"nothing compared on an unchanged router, lines outside the managed objects",
       "set interfaces ethernet eth0 description 'uplink'\n",
       R"({"interfaces":{"ethernet":{"eth0":{"description":"uplink"}}}})",
       "set protocols bgp neighbor 192.0.2.99 remote-as '65099'\n",
       false,
       true,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none",
       {"not taken back by the revert: set protocols bgp neighbor 192.0.2.99 remote-as '65099'"}},
      {"managed objects and other lines; a removal of a managed object is taken back",
       plX,
       "{\"policy\":{" + plXTree + "}}",
       wrote + "delete policy route-map RM-OLD\nset system host-name 'edge'\n"
               "delete protocols static\n",
       false,
       false,
       "",
       {"not taken back by the revert: set system host-name 'edge'; delete protocols static"}},
  };
  auto ssh = connected(SSHOnly);
  auto api = connected(APIOnly);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("commands.txt", tc.commands);
    api_->SetConfigTree(tc.tree);
    for (Driver* d : {ssh.get(), api.get()}) {
      SCOPED_TRACE(d == ssh.get() ? "ssh" : "api");
      const size_t shellBefore = shellCommands().size();
      api_->Clear();
      auto diff = d->DiffAgainstArtifact(ctx, artifact(tc.artifact), {});
      ASSERT_TRUE(diff) << diff.error().message();
      EXPECT_EQ(diff->HasDiff, tc.diff) << diff->Summary;
      EXPECT_EQ(diff->NothingCompared, tc.nothing);
      if (!tc.summary.empty()) {
        EXPECT_EQ(diff->Summary, tc.summary);
      }
      EXPECT_EQ(diff->Summary.find("safe to revert"), std::string::npos);
      EXPECT_EQ(diff->Warnings, tc.warnings);
      if (d == ssh.get()) {
        const L sent = shellCommands();
        EXPECT_EQ(L(sent.begin() + static_cast<long>(shellBefore), sent.end()),
                  L{kConfigCommandsCmd});
      } else {
        for (const auto& c : apiCalls()) EXPECT_TRUE(c.starts_with("/retrieve")) << c;
      }
    }
  }
}

TEST_F(VyOSDriverTest, DiffAndDiscovery) {
  const Context ctx = Context::Background();
  auto d = connected(SSHOnly);
  write("commands.txt", "set protocols bgp neighbor 192.0.2.1 remote-as '65001'\n");
  auto p = d->PullConfig(ctx);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Neighbors->size(), 1u);
  EXPECT_EQ((*p->Neighbors)[0].PeerASN, 65001);

  api_->SetConfigTree(R"({"protocols":{"bgp":{"neighbor":{"192.0.2.7":{"remote-as":"65007",
      "description":"core link","address-family":{"ipv4-unicast":{"route-map":{"import":"RM-IN"}}}}}}},
      "policy":{"prefix-list":{"PL-X":{"rule":{"10":{"prefix":"10.0.0.0/8","le":"24"}}}}}})");
  auto a = connected(APIOnly);
  auto q = a->PullConfig(ctx);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->Neighbors->size(), 1u);
  const auto& n = (*q->Neighbors)[0];
  EXPECT_EQ(n.PeerIP, "192.0.2.7");
  EXPECT_EQ(n.PeerASN, 65007);
  EXPECT_EQ(n.Description, "core link");
  EXPECT_EQ(n.ImportPolicies, (L{"RM-IN"}));
  EXPECT_EQ(n.AddressFamilies, (L{"ipv4"}));
  ASSERT_EQ(q->PrefixLists->size(), 1u);
  ASSERT_EQ((*q->PrefixLists)[0].Entries->size(), 1u);
  EXPECT_EQ((*q->PrefixLists)[0].Entries->at(0).LE, 24);
  EXPECT_TRUE(q->RawConfig.starts_with("{"));
}

}  // namespace
}  // namespace nimbrook::vyos

namespace nimbrook::vyos {
namespace {

TEST(VyOSTransport, LabelsAndMarkers) {
  struct Label {
    std::string cmd, want;
  } labels[] = {
      {kConfigCommandsCmd, "config-commands"},
      {"cat /config/config.boot", "config-boot"},
      {"sudo vtysh -c 'show bgp summary'", "vtysh"},
      {"ip -j addr show", "interfaces"},
      {"cat /etc/vyos/release", "version"},
      {"grep ^VERSION_ID /etc/os-release | cut -d= -f2", "version"},
      {"short cmd", "short cmd"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
  };
  for (const auto& l : labels) EXPECT_EQ(shortCmd(l.cmd), l.want) << l.cmd;
  EXPECT_EQ(sessionFailure("syntax error near unexpected token x\nwithout config session"),
            "without config session");
  EXPECT_EQ(sessionFailure("Invalid command: [commit] Invalid command: [configure]"),
            "Invalid command: [configure]");
  EXPECT_EQ(sessionFailure("all fine"), "");
}

// A runner whose commands take the time the test says, on a fake clock, and answer as told.
class Timed : public sshcmd::Runner {
 public:
  struct Answer {
    base::Duration took;
    Output out;
  };
  Timed(base::FakeClock& clock, std::vector<Answer> answers)
      : clock_(clock), answers_(std::move(answers)) {}
  Output run(const Context&, std::string_view, size_t) override { return next(); }
  Output runWithStdin(const Context&, std::string_view, std::string_view) override {
    return next();
  }
  Output runWithStdinFor(const Context&, std::string_view command, std::string_view,
                         base::Duration limit) override {
    limited.push_back({std::string(command), limit});
    return next();
  }
  base::Status Close() override { return base::Ok(); }
  std::vector<std::pair<std::string, base::Duration>> limited;  // command, the agent's wait

 private:
  Output next() {
    Answer a = answers_.at(i_++);
    clock_.Advance(a.took);
    return a.out;
  }
  base::FakeClock& clock_;
  std::vector<Answer> answers_;
  size_t i_ = 0;
};

TEST(VyOSTransport, ProfileLongestFirst) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  const Output ok{"out", std::nullopt}, failed{"", base::Error("exit 3")};
  sshTransport t(std::make_unique<Timed>(clock,
                                         std::vector<Timed::Answer>{
                                             {10ms, ok},
                                             {250ms, ok},
                                             {10ms, failed},  // a failure is timed too
                                             {1500us, ok},
                                         }),
                 clock);
  EXPECT_EQ(t.profile(), "");
  (void)t.run(Context::Background(), "ip -j addr show");
  (void)t.run(Context::Background(), "sudo vtysh -c 'show bgp summary'");
  (void)t.run(Context::Background(), "exit 3");
  (void)t.readFile(Context::Background(), "/config/config.boot");
  ASSERT_EQ(t.timings().size(), 4u);
  // Longest first, equal durations in the order they ran, whole milliseconds.
  EXPECT_EQ(t.profile(), "vtysh=250ms interfaces=10ms exit 3=10ms config-boot=1ms");
}

// The script runner counts a shell as started only once it wrote to standard output.
TEST(VyOSTransport, ScriptStartedMeansStandardOutput) {
  testutil::TempDir dir;
  ASSERT_TRUE(fakevyos::RouterShell::Prepare(dir.path()));
  sshTransport t(std::make_unique<fakevyos::RouterShell>(dir.path()));
  // A shell that failed after printing is handed back for its markers.
  Output s = t.runScript(Context::Background(), "echo printed; false; builtin exit 1");
  EXPECT_TRUE(s.ok()) << (s.Err ? s.Err->message() : "") << "|" << s.Text;
  EXPECT_EQ(s.Text, "printed");
  // Only a complaint on standard error: the script did not run.
  Output complained = t.runScript(Context::Background(), "echo complaint >&2; builtin exit 4");
  ASSERT_FALSE(complained.ok());
  EXPECT_EQ(complained.Text, "complaint");
  EXPECT_TRUE(complained.Err->message().starts_with("script: command "))
      << complained.Err->message();
  Output silent = t.runScript(Context::Background(), "builtin exit 4");
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.Err->message().starts_with("script: command ")) << silent.Err->message();
  EXPECT_TRUE(t.close());
  EXPECT_TRUE(t.close());
  Output closed = t.runScript(Context::Background(), "echo x");
  EXPECT_EQ(closed.Err->message(), "new ssh session: connection closed");
  EXPECT_TRUE(neverStarted(closed));

  // An exec request the router refused never started a shell.
  base::FakeClock clock;
  Output refused{"",
                 base::Error("command: request exec: denied").WithPayload(sshx::ExecNotStarted{})};
  sshTransport r(std::make_unique<Timed>(clock, std::vector<Timed::Answer>{{{}, refused}}), clock);
  Output o = r.runScript(Context::Background(), "echo x");
  EXPECT_EQ(o.Err->message(), "start shell: command: request exec: denied");
  EXPECT_EQ(o.Text, "");
}

// The router bounds every configure session itself; the agent counts a session as possibly
// still running only when it started and its end was never reported.
TEST(VyOSTransport, ScriptBoundAndWhatMayStillRun) {
  EXPECT_EQ(scriptShell(), "exec timeout -k 5 110 \"$SHELL\" -s");
  EXPECT_EQ(scriptShell({.Wait = 3s, .Bound = 1s, .KillAfter = 2s}),
            "exec timeout -k 2 1 \"$SHELL\" -s");
  struct Case {
    const char* name;
    Output out;
    bool want;
  } cases[] = {
      {"succeeded", {"x", std::nullopt, 1, false, 0}, false},
      {"ended unsuccessfully", {"x", base::Error("exit 3"), 1, false, 3}, false},
      {"connection already gone", {"", base::Error("new ssh session: connection closed")}, false},
      {"exec refused",
       {"", base::Error("request exec: denied").WithPayload(sshx::ExecNotStarted{})},
       false},
      {"the agent's time-out",
       {"", base::Error("command \"x\" did not finish within 2m0s"), 0, true},
       true},
      {"cut after some output",
       {"partial", base::Error("command \"x\": context canceled"), 7, true},
       true},
  };
  for (const auto& tc : cases) EXPECT_EQ(mayStillRun(tc.out), tc.want) << tc.name;

  // A script cut off after it printed is an error, never output to judge by its markers; when
  // the router took it stays with it.
  base::FakeClock clock;
  Output late = cases[5].out;
  late.StartedWithin = 31s;
  auto timed = std::make_unique<Timed>(
      clock, std::vector<Timed::Answer>{{{}, late}, {{}, {"NIMBROOK-SCRIPT-DONE", std::nullopt}}});
  Timed* runner = timed.get();
  sshTransport t(std::move(timed), clock);
  Output cut = t.runScript(Context::Background(), "commit");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.Err->message().starts_with("script: command ")) << cut.Err->message();
  EXPECT_TRUE(mayStillRun(cut));
  EXPECT_EQ(cut.StartedWithin, 31s);
  // A restore's script: bounded on the router only as a runaway; the agent waits what its
  // budget leaves.
  EXPECT_TRUE(t.runScript(Context::Background(), "load", kRestoreScript).ok());
  EXPECT_EQ(scriptShell(kRestoreScript), "exec timeout -k 5 3600 \"$SHELL\" -s");
  using Limited = std::vector<std::pair<std::string, base::Duration>>;
  EXPECT_EQ(runner->limited,
            (Limited{{scriptShell(), kScriptLimit}, {scriptShell(kRestoreScript), 340s}}));

  const std::string load = buildLoadScript("/h/.nimbrook/b.conf", true, "/h/.nimbrook/c.conf");
  EXPECT_TRUE(load.starts_with("umask 077\nconfigure\n")) << load;
  EXPECT_NE(load.find("then save '/h/.nimbrook/c.conf' || { echo 'NIMBROOK-STEP-FAILED "
                      "read-back'; nb_failed=1; }; fi\n"),
            std::string::npos)
      << load;
}

// The read-back's comparison: lines as a multiset, named in their text's order; trees as trees.
TEST(VyOSReadBack, Differences) {
  EXPECT_EQ(textDifferences("set a\nset b\n", "set b\n\nset a"), L{});
  EXPECT_EQ(textDifferences("policy {\n}\n", "policy {\n    route-map RM-NEW {\n    }\n}\n"),
            (L{"left on the router: route-map RM-NEW {", "left on the router: }"}));
  EXPECT_EQ(textDifferences("set a\nset b\nset b\nset c", "set c\nset b\n  set d"),
            (L{"left on the router: set d", "not put back: set a", "not put back: set b"}));
  const auto tree = [](const char* t) { return nlohmann::json::parse(t); };
  EXPECT_EQ(treeDifferences(tree(R"({"a":{"x":"1"},"b":"2"})"), tree(R"({"b":"2","a":{"x":"1"}})")),
            L{});
  EXPECT_EQ(treeDifferences(tree(R"({"a":{"x":"1","y":{}},"b":"2"})"),
                            tree(R"({"a":{"x":"3","y":{}},"c":{}})")),
            (L{"left on the router: c", "differs: a x", "not put back: b"}));
}

TEST_F(VyOSDriverTest, CapturedFRRSummaryOverSSH) {
  const std::string frrData = std::string(NB_VYOS_TESTDATA) + "/../../frr/testdata";
  const std::string summary = readFile(frrData + "/summary_vrf_all.json");
  ASSERT_FALSE(summary.empty());
  write("vtysh/show_bgp_vrf_all_summary_json", summary);
  frr::NeighborMap want;
  ASSERT_TRUE(frr::ParseFRRBGPSummaryAllVRFsJSON(summary, want));
  auto d = connected(SSHOnly);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st->BGPNeighbors);
  EXPECT_EQ(st->BGPNeighbors->size(), want.size());
  EXPECT_GT(want.size(), 0u);
}

}  // namespace
}  // namespace nimbrook::vyos
