// The VyOS driver's SSH path over OpenSSH's sshd: public-key login with the host key checked,
// configure-session scripts through the login shell, files in ~/.nimbrook. sshd forces every
// session through a wrapper that leads the router paths (script template, config.boot, release
// file) into the test directory; the shell itself is a real bash.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/drivers/dial_gate.h"
#include "internal/drivers/vyos/driver.h"
#include "testing/fakevyos/fake_vyos.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::vyos {
namespace {

using base::Context;
using testutil::RunCommand;
using L = std::vector<std::string>;

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VyOSOverSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace testutil;
    if (access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) {
      ASSERT_EQ(mkdir("/run/sshd", 0755), 0);
    }
    root_ = dir_.path() + "/router";
    ASSERT_TRUE(fakevyos::RouterShell::Prepare(root_));
    dir_.write("router/config.boot", "policy {\n    route-map RM-OLD {\n    }\n}");
    dir_.write("router/release", "1.4.2");
    dir_.write("router/commands.txt", "set policy route-map RM-STALE rule 1 action 'permit'\n");
    const std::string wrapper = dir_.write("wrapper.sh", R"(#!/bin/bash
R=)" + root_ + R"SH(
export HOME=$R/home NB_ROOT=$R PATH=$R/bin:/usr/bin:/bin SHELL=/bin/bash
cd "$HOME" || exit 1
map() { sed -e "s#/opt/vyatta/etc/functions/script-template#$R/template.sh#g" \
            -e "s#/config/config.boot#$R/config.boot#g" -e "s#/etc/vyos/release#$R/release#g"; }
case "$SSH_ORIGINAL_COMMAND" in
  'exec "$SHELL" -s') exec /bin/bash -s < <(map 2>/dev/null) ;;
  *vyos.configtree*) exec cat "$R/commands.txt" ;;
esac
exec /bin/bash -c "$(printf '%s' "$SSH_ORIGINAL_COMMAND" | map)"
)SH");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    const std::string hostKey = dir_.file("host_key"), clientKey = dir_.file("client_key");
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", hostKey}).exit_code, 0);
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", clientKey})
                  .exit_code,
              0);
    std::filesystem::copy_file(clientKey + ".pub", dir_.file("authorized_keys"));
    keyFile_ = clientKey;
    const std::string config = "HostKey " + hostKey + "\nAuthorizedKeysFile " +
                               dir_.file("authorized_keys") + "\nForceCommand " + wrapper +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                               "PermitRootLogin prohibit-password\nPidFile none\n";
    peer_ = std::make_unique<SshdPeer>(dir_.write("sshd_config", config), dir_.file("sshd.log"));
    ASSERT_NE(peer_->port(), 0);
    auto scan =
        RunCommand({kKeyscan, "-p", std::to_string(peer_->port()), "-t", "ed25519", "127.0.0.1"},
                   testutil::Stderr::Inherit);
    knownHosts_ = dir_.write("known_hosts", scan.output);
    passwd* pw = getpwuid(geteuid());
    user_ = pw->pw_name;
  }

  std::unique_ptr<Driver> connect() {
    Driver::Options o;
    o.ssh.Gate = &gate_;
    const int port = peer_->port();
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
                        {.Username = user_, .SSHKeyFile = keyFile_, .SSHKnownHosts = knownHosts_});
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
  std::string root_, keyFile_, knownHosts_, user_;
  std::unique_ptr<testutil::SshdPeer> peer_;
  drivers::DialGate gate_;
};

TEST_F(VyOSOverSshd, DeployCommitRollbackAndCollect) {
  auto d = connect();
  ASSERT_TRUE(d->hasSSH());
  const Context ctx = Context::Background();
  const std::string pwned = root_ + "/home/pwned";
  client::Artifact a;
  a.Platform = "vyos";
  a.ConfigText = "set system host-name '$(touch " + pwned + ")'\n" +
                 "set policy route-map RM-NEW rule 10 description 'it''s; `id`'\n" + "touch " +
                 pwned + "2\n";
  auto r = d->ApplyConfig(ctx, a, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Success) << (r->Errors.empty() ? "" : r->Errors[0]);
  EXPECT_EQ(r->Warnings, (L{"dropped 1 lines that are not set or delete commands"}));
  EXPECT_EQ(access(pwned.c_str(), F_OK), -1);
  EXPECT_EQ(access((pwned + "2").c_str(), F_OK), -1);
  EXPECT_EQ(calls(), (L{"configure", "set system host-name $(touch " + pwned + ")",
                        "set policy route-map RM-NEW rule 10 description its; `id`",
                        "delete policy route-map RM-STALE", "commit", "save", "exit"}));
  // The backup sits in a private directory, readable by its owner only.
  struct stat dst {
  }, fst{};
  ASSERT_EQ(stat((root_ + "/home/.nimbrook").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/home/.nimbrook/nimbrook-vyos-backup.conf").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(root_ + "/home/.nimbrook/nimbrook-vyos-backup.conf"),
            readFile(root_ + "/config.boot"));

  std::remove((root_ + "/home/calls.log").c_str());
  auto rb = d->Rollback(ctx);
  ASSERT_TRUE(rb->Success) << (rb->Errors.empty() ? "" : rb->Errors[0]);
  EXPECT_EQ(calls(), (L{"configure", "load " + root_ + "/home/.nimbrook/nimbrook-vyos-backup.conf",
                        "commit", "save", "exit"}));

  // A failing commit fails the apply and discards the session.
  dir_.write("router/home/fail-commit", "");
  auto f = d->ApplyConfig(ctx, a, {});
  EXPECT_FALSE(f->Success);
  EXPECT_TRUE(
      f->Errors[0].starts_with("SSH apply failed: configure session step \"commit\" failed"))
      << f->Errors[0];
  std::remove((root_ + "/home/fail-commit").c_str());

  auto st = d->CollectState(ctx, {});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->RouterFacts)["version"], "1.4.2");
  EXPECT_EQ(st->ObservedConfig.size(), 17u);
  EXPECT_NE((*st->RouterFacts)["collect_profile"].find("config-commands="), std::string::npos);
  EXPECT_TRUE(d->Disconnect(ctx));
}

}  // namespace
}  // namespace nimbrook::vyos
