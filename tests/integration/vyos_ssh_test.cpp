// The VyOS driver's SSH path over OpenSSH's sshd (vyos_sshd.h): public-key login with the host
// key checked, configure-session scripts through the login shell, files in ~/.nimbrook.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "internal/base/files.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/vyos/driver.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/temp_dir.h"
#include "tests/integration/vyos_sshd.h"

namespace nimbrook::vyos {
namespace {

using base::Context;
using L = std::vector<std::string>;
using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The router's saved configuration before each deploy; the running one also holds a route an
// operator committed and never saved.
constexpr char kStart[] =
    "set policy route-map RM-STALE rule 1 action 'permit'\nset system host-name 'r1'\n";
const std::string kRunning =
    std::string(kStart) + "set protocols static route 10.99.0.0/16 blackhole\n";

class VyOSOverSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = router_.Start(dir_); !why.empty()) {
      if (why.ends_with("is not installed")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    root_ = router_.root;
    dir_.write("router/config.boot", kStart);
    dir_.write("router/release", "1.4.2");
    dir_.write("router/commands.txt", kRunning);
  }

  std::unique_ptr<Driver> connect() {
    Driver::Options o;
    o.ssh.Gate = &gate_;
    o.tag = "t1";
    const int port = router_.peer->port();
    o.dial = [port, this](const Context& ctx, const std::string& host, int,
                          const drivers::AuthProfile& a,
                          std::string_view key) -> base::Result<std::unique_ptr<sshcmd::Runner>> {
      sshcmd::Options so;
      so.Gate = &gate_;
      auto c = sshcmd::dialKey(ctx, host, port, a.Username, key, a.SSHKnownHosts, so);
      if (!c) return base::Fail(c.error());
      return std::unique_ptr<sshcmd::Runner>(std::move(*c));
    };
    auto d = std::make_unique<Driver>(o);
    auto s = d->Connect(Context::Background(), {.Host = "127.0.0.1", .Port = port},
                        {.Username = router_.user,
                         .SSHKeyFile = router_.keyFile,
                         .SSHKnownHosts = router_.knownHosts});
    EXPECT_TRUE(s) << s.error().message();
    return d;
  }

  L calls() {
    L out;
    std::stringstream s(readFile(root_ + "/home/calls.log"));
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
  }

  testutil::TempDir dir_;
  vyostest::SshdRouter router_;
  std::string root_;
  drivers::DialGate gate_;
};

TEST_F(VyOSOverSshd, DeployCommitRollbackAndCollect) {
  auto d = connect();
  ASSERT_TRUE(d->hasSSH());
  const Context ctx = Context::Background();
  const std::string pwned = root_ + "/home/pwned";
  const std::string backup = root_ + "/home/.nimbrook/nimbrook-vyos-backup-t1.conf";
  client::Artifact a;
  a.Platform = "vyos";
  a.ConfigText = "set system host-name '$(touch " + pwned + ")'\n" +
                 "set policy route-map RM-NEW rule 10 description 'it''s; `id`'\n" + "touch " +
                 pwned + "2\n";
  auto r = d->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_TRUE(r->NeedsConfirm);
  EXPECT_EQ(r->Warnings, (L{"dropped 1 lines that are not set or delete commands"}));
  EXPECT_EQ(access(pwned.c_str(), F_OK), -1);
  EXPECT_EQ(access((pwned + "2").c_str(), F_OK), -1);
  // The restore point saved to its file, then the artifact committed, not saved.
  EXPECT_EQ(calls(), (L{"configure", "save " + backup + ".tmp", "exit", "configure",
                        "set system host-name $(touch " + pwned + ")",
                        "set policy route-map RM-NEW rule 10 description its; `id`",
                        "delete policy route-map RM-STALE", "commit", "exit"}));
  EXPECT_NE(readFile(root_ + "/commands.txt").find("RM-NEW"), std::string::npos);
  EXPECT_EQ(readFile(root_ + "/config.boot"), kStart);
  // The backup sits in a private directory, readable by its owner only.
  struct stat dst {
  }, fst{};
  ASSERT_EQ(stat((root_ + "/home/.nimbrook").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(backup.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(backup), kRunning);

  std::remove((root_ + "/home/calls.log").c_str());
  auto rb = d->Rollback(ctx);
  ASSERT_TRUE(rb->Success) << (rb->Errors.empty() ? "" : rb->Errors[0]);
  // Loaded and committed, then the running configuration saved again for the read-back.
  EXPECT_EQ(calls(),
            (L{"configure", "load " + backup, "commit",
               "save " + root_ + "/home/.nimbrook/nimbrook-vyos-restored-t1.conf", "exit"}));
  EXPECT_EQ(readFile(root_ + "/commands.txt"), kRunning);
  EXPECT_EQ(readFile(root_ + "/config.boot"), kStart);

  // A commit that fails at one node leaves the others live: the apply restores the backup.
  dir_.write("router/home/commit-rejects", "RM-NEW");
  auto f = d->ApplyConfig(ctx, a, {});
  std::remove((root_ + "/home/commit-rejects").c_str());
  EXPECT_FALSE(f->Success);
  ASSERT_EQ(f->Errors.size(), 1u);
  EXPECT_TRUE(
      f->Errors[0].starts_with("SSH apply failed: configure session step \"commit\" failed"))
      << f->Errors[0];
  EXPECT_EQ(f->Logs.back(), "restored pre-apply config");
  EXPECT_EQ(readFile(root_ + "/commands.txt"), kRunning);
  EXPECT_EQ(readFile(root_ + "/config.boot"), kStart);

  // Commit saves what the apply made live.
  ASSERT_TRUE(d->ApplyConfig(ctx, a, {})->Success);
  auto c = d->Commit(ctx);
  ASSERT_TRUE(c->Success) << c->Errors[0];
  EXPECT_NE(readFile(root_ + "/config.boot").find("RM-NEW"), std::string::npos);
  EXPECT_EQ(readFile(root_ + "/config.boot"), readFile(root_ + "/commands.txt"));

  auto st = d->CollectState(ctx, {});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->RouterFacts)["version"], "1.4.2");
  EXPECT_EQ(st->ObservedConfig.size(), 17u);
  EXPECT_NE((*st->RouterFacts)["collect_profile"].find("config-commands="), std::string::npos);
  EXPECT_TRUE(d->Disconnect(ctx));
}

// A restore whose connection is cut mid-commit: the session runs detached from the connection,
// so the router finishes the load and commit and its read-back, with its output in its file on
// the router; the result says the load may still be running, until when, and where the backup
// is. (A session on the channel itself stops at its next line of output once the connection is
// gone.)
TEST_F(VyOSOverSshd, RestoreCutMidCommitStillFinishes) {
  auto d = connect();
  ASSERT_TRUE(d->hasSSH());
  const Context ctx = Context::Background();
  const std::string dir = root_ + "/home/.nimbrook";
  client::Artifact a;
  a.Platform = "vyos";
  a.ConfigText =
      "set policy route-map RM-NEW rule 10 action 'permit'\n"
      "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n";
  // The apply's commit fails partway (the route-map goes live); the restore's commit holds.
  dir_.write("router/home/commit-rejects", "192.0.2.9");
  dir_.write("router/home/hold-at-commit", "");
  auto applied = std::async(std::launch::async, [&] { return d->ApplyConfig(ctx, a, {}); });
  // Declared after the apply, so that a failed assertion lets the held commit go before the
  // apply is waited for, and the test fails instead of hanging.
  struct Release {
    std::string hold;
    ~Release() { std::remove(hold.c_str()); }
  } release{root_ + "/home/hold-at-commit"};
  // A loaded machine takes a while to reach the restore's commit through sshd.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return access((root_ + "/home/held-at-commit").c_str(), F_OK) == 0; }, 180s));
  router_.peer->CutConnections();
  auto r = applied.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  ASSERT_EQ(r->Errors.size(), 1u) << testing::PrintToString(r->Errors);
  EXPECT_TRUE(r->Errors[0].starts_with("SSH apply failed: configure session step \"commit\""))
      << r->Errors[0];
  EXPECT_FALSE(r->Restored);
  EXPECT_TRUE(r->Restore.starts_with(
      "restore incomplete: the load and commit may still be running on the router until "))
      << r->Restore;
  EXPECT_TRUE(r->Restore.ends_with("backup at " + dir +
                                   "/nimbrook-vyos-backup-t1.conf: restore by hand only once "
                                   "nothing is loading"))
      << r->Restore;
  EXPECT_NE(readFile(root_ + "/commands.txt").find("RM-NEW"), std::string::npos)
      << "the restore's commit has not run yet";
  // The session goes on without the connection: committed, read back, its record and script
  // removed, its output left in its file.
  std::remove((root_ + "/home/hold-at-commit").c_str());
  ASSERT_TRUE(testutil::Eventually(
      [&] { return access((dir + "/nimbrook-vyos-work-t1-3").c_str(), F_OK) != 0; }, 60s));
  EXPECT_EQ(readFile(root_ + "/commands.txt"), kRunning);
  EXPECT_EQ(readFile(dir + "/nimbrook-vyos-restored-t1.conf"), kRunning);
  EXPECT_EQ(access((dir + "/nimbrook-vyos-session-t1-3.sh").c_str(), F_OK), -1);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return readFile(dir + "/nimbrook-vyos-session-t1-3.out").find(kScriptDoneMarker) !=
               std::string::npos;
      },
      10s));
  const L log = calls();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(L(log.end() - 4, log.end()),
            (L{"load " + dir + "/nimbrook-vyos-backup-t1.conf", "commit",
               "save " + dir + "/nimbrook-vyos-restored-t1.conf", "exit"}));
  std::remove((root_ + "/home/commit-rejects").c_str());
  EXPECT_TRUE(d->Disconnect(ctx));
}

// A router that took the login and then dropped off the network: every read is lost before
// any answer, and the collection has no state to report, only why. The same router answering
// again is collected.
TEST_F(VyOSOverSshd, CollectionOnACutConnectionFails) {
  const Context ctx = Context::Background();
  auto d = connect();
  ASSERT_TRUE(d->hasSSH());
  router_.peer->CutConnections();
  auto st = d->CollectState(ctx, {});
  ASSERT_FALSE(st);
  // The first read found the connection gone as it asked for a channel.
  EXPECT_TRUE(st.error().message().starts_with("no domain read: new ssh session: "))
      << st.error().message();
  (void)d->Disconnect(ctx);

  auto again = connect();
  auto ok = again->CollectState(ctx, {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok->RouterFacts)["version"], "1.4.2");
  EXPECT_TRUE(again->Disconnect(ctx));
}

// Over a real SSH channel: a script counts as started by what reached standard output alone.
TEST_F(VyOSOverSshd, ScriptRunnerStartedOnStandardOutput) {
  auto key = base::ReadFile(router_.keyFile);
  ASSERT_TRUE(key);
  sshcmd::Options so;
  so.Gate = &gate_;
  auto c = sshcmd::dialKey(Context::Background(), "127.0.0.1", router_.peer->port(), router_.user,
                           *key, router_.knownHosts, so);
  ASSERT_TRUE(c) << c.error().message();
  sshTransport t(std::move(*c));
  sshcmd::Output printed = t.runScript(Context::Background(), "echo printed; builtin exit 3");
  EXPECT_TRUE(printed.ok()) << printed.Err->message();
  EXPECT_EQ(printed.Text, "printed");
  sshcmd::Output complained =
      t.runScript(Context::Background(), "echo complaint >&2; builtin exit 4");
  ASSERT_FALSE(complained.ok());
  // The login's own start-up files may print to standard error first (a host's rc noise).
  EXPECT_TRUE(complained.Text == "complaint" || complained.Text.ends_with("\ncomplaint"))
      << complained.Text;
  EXPECT_TRUE(complained.Err->message().starts_with(
      "script: command \"exec timeout -k 5 110 \\\"$SHELL\\\" -s\": Process exited with "
      "status 4"))
      << complained.Err->message();
  EXPECT_TRUE(t.close());
}

}  // namespace
}  // namespace nimbrook::vyos
