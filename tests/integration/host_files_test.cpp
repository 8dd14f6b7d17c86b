// The agent's tools on a host laid out as the install leaves it, run the way an operator runs
// them: as root, or as the service account. Each run is the binary in a private mount
// namespace whose /etc/passwd and /etc/group add the account "nimbrook-agent" (uid and gid
// 4242) and whose /var/lib is the test's own; the account's own moves (a link planted, a
// directory swapped) are made by a child process running as uid 4242.
//
// Two layouts of the configuration directory: the install's, owned by the account (root's
// tools refuse it and say to run them as the account), and a hardened one only root writes,
// root:nimbrook-agent 0750, where root's tools write files the account's group reads.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/files.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr uid_t kService = 4242;

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owned& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

Owned ownedOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Runs fn in a child process as the service account (uid and gid 4242, no other group);
// returns the child's exit code.
int asAccount(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kService) != 0 || ::setuid(kService) != 0) {
      ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The errno of a rename and a link made as the account (0: both done): the swap of a directory
// for a link to another one.
int swapAsAccount(const std::string& dir, const std::string& linkTo) {
  return asAccount([&] {
    if (::rename(dir.c_str(), (dir + ".away").c_str()) != 0) return errno;
    if (::symlink(linkTo.c_str(), dir.c_str()) != 0) return errno;
    return 0;
  });
}

// The command that runs nimbrook-agent with args as the account, carrying env ("NAME=value ...").
std::string asAccountCommand(const std::string& args, const std::string& env = "") {
  return "runuser -u nimbrook-agent --" + (env.empty() ? "" : " env " + env) + " nimbrook-agent " +
         args;
}

// The refusal of a root tool (or of the agent, what "agent") whose directory dir, above file, is
// the account's.
std::string refusalOf(const std::string& tool, const std::string& dir, const std::string& file,
                      const std::string& command, const std::string& env = "",
                      const std::string& what = "tool") {
  return tool + ": refusing to work as root: " + dir + ", on the way to " + file +
         ", belongs to nimbrook-agent (uid 4242), which could swap what root would open there. "
         "Run the " +
         what + " as that account instead:\n  " + asAccountCommand(command, env) + "\n";
}

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tools are run as root and as another user here";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/prlimit"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The account must reach its files below the test's directory.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (const auto& [file, line] :
         {std::pair<std::string, std::string>{"passwd",
                                              "nimbrook-agent:x:4242:4242::/nonexistent:"
                                              "/usr/sbin/nologin\n"},
          {"group", "nimbrook-agent:x:4242:\n"}}) {
      std::ofstream(dir_ + "/" + file) << testutil::ReadAll("/etc/" + file) << line;
    }
    etc_ = dir_ + "/etc";
    rootOnly_ = dir_ + "/root-only";
    varLib_ = dir_ + "/var-lib";
    for (const auto& d : {etc_, rootOnly_, varLib_}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    ASSERT_EQ(::chmod(varLib_.c_str(), 0755), 0);
    // The state directory as the install makes it.
    state_ = varLib_ + "/nimbrook-agent";
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(state_.c_str(), kService, kService), 0);
    victim_ = rootOnly_ + "/shadow";
    testutil::WriteFile(victim_, std::string(48, 's'));
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    cfg_ = etc_ + "/config.yaml";
    auth_ = etc_ + "/auth.yaml";
    agentBin_ = runnableByTheAccount();
    ASSERT_FALSE(agentBin_.empty());
  }

  // The binary as the account can run it. A checkout below a directory the account cannot enter
  // (a home of mode 0700, or what mktemp -d makes) is linked, or else copied, into the test's
  // own directory.
  std::string runnableByTheAccount() {
    bool reachable = true;
    for (fs::path p = fs::absolute(NB_AGENT_BINARY); reachable; p = p.parent_path()) {
      struct stat st {};
      reachable = ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
      if (p == p.root_path()) break;
    }
    if (reachable) return NB_AGENT_BINARY;
    const std::string dir = dir_ + "/agent-binary";
    const std::string to = dir + "/nimbrook-agent";
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0) return "";
    if (::link(NB_AGENT_BINARY, to.c_str()) != 0) {
      fs::copy_file(NB_AGENT_BINARY, to, ec);
      if (ec) return "";
    }
    return ::chmod(to.c_str(), 0755) == 0 ? to : "";
  }

  void TearDown() override { stopCore(); }

  void stopCore() {
    if (!core_) return;
    ::kill(core_->pid(), SIGTERM);
    core_->finish(std::chrono::steady_clock::now() + 10s);
    core_.reset();
  }

  // The configuration directory as the install leaves it (the account's), or hardened (only
  // root writes, the account's group reads). Files written from now on follow it.
  void layout(bool hardened) {
    hardened_ = hardened;
    giveAway(etc_, true);
  }
  // path as the layout has it: the account's (0700 or 0600), or root's for the group (0750 or
  // 0640).
  void giveAway(const std::string& path, bool dir) {
    ASSERT_EQ(::chown(path.c_str(), hardened_ ? 0 : kService, kService), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), hardened_ ? (dir ? 0750 : 0640) : (dir ? 0700 : 0600)), 0);
  }

  struct Run {
    Args args;
    bool account = false;  // run as the service account
    std::vector<std::string> env;
    std::optional<int> fileSizeLimit;
    std::string program;  // what runs, args after it; empty: the agent
  };
  // The binary in its own mount namespace, with the private account files and /var/lib.
  std::unique_ptr<testutil::Subprocess> start(const Run& r, bool pipedInput) {
    auto q = [](const std::string& s) { return "'" + s + "'"; };
    std::string script = "mount --bind " + q(dir_ + "/passwd") + " /etc/passwd && mount --bind " +
                         q(dir_ + "/group") + " /etc/group && mount --bind " + q(varLib_) +
                         " /var/lib && exec";
    if (r.account) script += " setpriv --reuid=4242 --regid=4242 --clear-groups";
    if (r.fileSizeLimit) script += " prlimit --fsize=" + std::to_string(*r.fileSizeLimit);
    script += " \"$@\"";
    Args wrapped = {"--mount",
                    "--propagation",
                    "private",
                    "--",
                    "/bin/sh",
                    "-c",
                    script,
                    "sh",
                    r.program.empty() ? agentBin_ : r.program};
    wrapped.insert(wrapped.end(), r.args.begin(), r.args.end());
    return std::make_unique<testutil::Subprocess>(wrapped, "/usr/bin/unshare", r.env, pipedInput);
  }

  struct Outcome {
    int code = -1;  // -1: ended by a signal
    std::string out, err;
  };
  Outcome finish(testutil::Subprocess& p) {
    auto status = p.finish(std::chrono::steady_clock::now() + 120s);
    EXPECT_TRUE(status.has_value()) << "the run did not end";
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, p.out(), p.err()};
  }
  Outcome run(const Run& r, const std::string& answers = "") {
    auto p = start(r, true);
    EXPECT_TRUE(p->input(answers));
    p->closeInput();
    return finish(*p);
  }

  // The fake core assigns these routers (id, name) to agent-1 with token "tok"; the
  // configuration points the agent at it.
  void enrolledAgainstFakeCore(const std::vector<std::pair<std::string, std::string>>& routers,
                               const std::string& authFile = "") {
    core_.emplace(
        fakecore::ScenarioArgs(dir_, fakecore::LoopbackJunosRouters(routers), "agent-1", "tok"),
        NB_FAKECORE_BIN);
    const std::string url = fakecore::ReadBinaryURL(*core_);
    ASSERT_FALSE(url.empty()) << core_->err();
    // The account reads the core's CA bundle too.
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/core")) {
      fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    fs::permissions(dir_ + "/core", fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                    "/core/ca.pem\nagent_id: agent-1\nagent_token: tok\n",
                authFile);
  }
  void writeConfig(const std::string& text, const std::string& authFile = "") {
    std::ofstream(cfg_, std::ios::trunc)
        << text << "auth_file: " << (authFile.empty() ? auth_ : authFile) << "\n";
    giveAway(cfg_, false);
  }
  void writeAuth(const std::string& path, const auth::AuthFile& set) {
    ASSERT_TRUE(auth::Save(path, set));
    giveAway(path, false);
  }
  // A link at path to target, owned by uid (the service account plants, root links its own).
  void link(const std::string& target, const std::string& path, uid_t uid) {
    fs::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }
  void expectRootOnlyUntouched() {
    EXPECT_EQ(testutil::ReadAll(victim_), std::string(48, 's'));
    EXPECT_EQ(ownedOf(victim_), (Owned{0, 0, 0600}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rootOnly_)) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"shadow"})) << "root's directory gained files";
  }

  // The host as SetUp leaves it, again: the configuration directory root's (layout() gives it
  // away), root's own directory with its one file, the state directory the install's (the
  // account's), no core running.
  void freshHost() {
    stopCore();
    for (const auto& d : {etc_, rootOnly_, state_}) fs::remove_all(d);
    for (const auto& d : {etc_, rootOnly_, state_}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    ASSERT_EQ(::chown(state_.c_str(), kService, kService), 0);
    testutil::WriteFile(victim_, std::string(48, 's'));
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    hardened_ = false;
  }
  // The state directory root's alone, as a container's root-owned volume has it.
  void rootsStateDir() {
    ASSERT_EQ(::chown(state_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  }

  testutil::TempDir tmp_;
  std::string dir_, etc_, rootOnly_, varLib_, state_, victim_, cfg_, auth_;
  std::string agentBin_;  // the agent binary, where the account can run it
  bool hardened_ = false;
  std::optional<testutil::Subprocess> core_;
};

static const auth::AuthFile kOneRouter{
    .Routers = {{.RouterID = "r1", .Username = "u", .Password = "pw"}}};
static const auth::AuthFile kThreeRouters{
    .Routers = {{.RouterID = "r1", .Username = "u1", .Password = "pw1"},
                {.RouterID = "r2", .Username = "u2", .Password = "pw2"},
                {.RouterID = "r3", .Username = "u3", .Password = "pw3"}}};

// A configuration directory the account owns sends every root tool to the account before
// anything is opened: with auth_file in a subdirectory of it (which the account could swap
// for a link to a directory of root's while root writes), sealing as root creates nothing
// anywhere, the refusal names the directory and its owner and prints the command; run as the
// account, the same command seals, and everything it writes is the account's. The same holds
// for the editor, the status table and the wizard, and for the agent itself when it would run
// the wizard as root.
TEST_F(HostFilesTest, TheAccountsConfigurationSendsRootToolsToTheAccount) {
  layout(false);
  const std::string sub = etc_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::chown(sub.c_str(), kService, kService), 0);
  const std::string x = sub + "/x";
  writeConfig("core_url: https://127.0.0.1:9\n", x);
  writeAuth(x, kOneRouter);
  const std::string before = testutil::ReadAll(cfg_);
  const struct {
    Args flags;
    std::string tool, command;
    int code;
  } cases[] = {
      {{"-encrypt-auth"}, "encrypt-auth", "-encrypt-auth", 1},
      {{"-configure"}, "configure", "-configure", 1},
      {{"-configure-status"}, "configure", "-configure-status", 1},
      {{"-setup", "-configure-status"}, "configure", "-setup -configure-status", 1},
      {{"-setup"}, "setup", "-setup", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Args args = c.flags;
    args.insert(args.end(), {"-config", cfg_});
    const Outcome o = run({.args = args, .env = {"CORE_URL=https://127.0.0.1:9"}});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, refusalOf(c.tool, etc_, cfg_, c.command + " -config " + cfg_,
                               "CORE_URL=https://127.0.0.1:9"));
    for (const auto& made : {x + ".key", x + ".encrypted", x + ".lock"}) {
      EXPECT_FALSE(fs::exists(made)) << made;
    }
    EXPECT_EQ(testutil::ReadAll(cfg_), before);
  }
  // No configuration yet: the agent would run the wizard as root, and refuses that too.
  fs::remove(cfg_);
  Outcome o = run({.args = {"-config", cfg_}, .env = {"CORE_URL=https://127.0.0.1:9"}});
  EXPECT_EQ(o.code, 78);
  EXPECT_EQ(o.err,
            refusalOf("setup", etc_, cfg_, "-config " + cfg_, "CORE_URL=https://127.0.0.1:9"));
  EXPECT_FALSE(fs::exists(cfg_));
  writeConfig("core_url: https://127.0.0.1:9\n", x);
  expectRootOnlyUntouched();

  // The printed command, as the account.
  o = run({.args = {"-encrypt-auth", "-config", cfg_}, .account = true});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const auto& made : {x + ".key", x + ".encrypted"}) {
    EXPECT_EQ(ownedOf(made), (Owned{kService, kService, 0600})) << made;
  }
  expectRootOnlyUntouched();
}

// Root writes where root alone can: the wizard run as root into a directory of root's (a
// stand-in for /etc) writes the configuration and the credential skeleton beside it, and the
// credential editor then writes the credentials, each for the account's group to read.
// Neither gives the directory to anyone: the account still cannot replace root's files there.
TEST_F(HostFilesTest, RootToolsInRootsDirectoryLeaveItRoots) {
  const std::string sysEtc = dir_ + "/sys-etc";
  ASSERT_EQ(::mkdir(sysEtc.c_str(), 0755), 0);
  testutil::WriteFile(sysEtc + "/passwd", "root:x:0:0::/root:/bin/sh\n");
  ASSERT_EQ(::chmod((sysEtc + "/passwd").c_str(), 0644), 0);
  cfg_ = sysEtc + "/nimbrook-agent.yaml";
  auth_ = sysEtc + "/auth.yaml";

  Outcome o = run({.args = {"-setup", "-configure-status", "-config", cfg_},
                   .env = {"CORE_URL=https://127.0.0.1:9"}});
  EXPECT_EQ(o.code, 1);  // the status table stops at an agent not yet claimed
  EXPECT_NE(o.err.find("agent is not yet claimed"), std::string::npos) << o.err;
  EXPECT_EQ(ownedOf(cfg_), (Owned{0, kService, 0640}));
  EXPECT_EQ(ownedOf(auth_), (Owned{0, kService, 0640}));  // the skeleton

  // Root's own configuration (hardened_ stays false: written as root's below).
  enrolledAgainstFakeCore({{"r1", "edge-1"}});
  ASSERT_EQ(::chown(cfg_.c_str(), 0, 0), 0);
  o = run({.args = {"-configure", "-config", cfg_}}, "y\npassword\nadmin\npw\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ownedOf(auth_), (Owned{0, kService, 0640}));
  auto got = auth::Load(auth_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Routers.size(), 1u);
  EXPECT_EQ(got->Routers[0].Password, "pw");

  EXPECT_EQ(ownedOf(sysEtc), (Owned{0, 0, 0755}));
  EXPECT_EQ(ownedOf(sysEtc + "/passwd"), (Owned{0, 0, 0644}));
  const std::string own = dir_ + "/account-own";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), kService, kService), 0);
  EXPECT_EQ(asAccount([&] {
              testutil::WriteFile(own + "/passwd", "planted\n");
              return ::rename((own + "/passwd").c_str(), (sysEtc + "/passwd").c_str()) == 0 ? 0
                                                                                            : errno;
            }),
            EACCES);
  EXPECT_EQ(testutil::ReadAll(sysEtc + "/passwd"), "root:x:0:0::/root:/bin/sh\n");
}

// Root never reads through the account's link: a sealed copy whose key the account linked to
// a file of root's gets the status table refused before anything is opened, and root's file
// is never opened at all. In the hardened layout root reads the sealed copy through the
// operator's own link to a key kept in root's directory.
TEST_F(HostFilesTest, RootNeverOpensWhatTheAccountLinked) {
  layout(false);
  enrolledAgainstFakeCore({{"r1", "edge-1"}});
  writeAuth(auth_, kOneRouter);
  const std::string stash = dir_ + "/stash";
  ASSERT_EQ(::mkdir(stash.c_str(), 0700), 0);
  ASSERT_TRUE(auth::EncryptAuthFile(auth_, auth::EncryptedPath(auth_), stash + "/seal.key"));
  giveAway(auth::EncryptedPath(auth_), false);
  link(victim_, auth::EncryptionKeyPath(auth_), kService);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, victim_.c_str(), IN_OPEN | IN_ACCESS), 0);

  Outcome o = run({.args = {"-configure-status", "-config", cfg_}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, refusalOf("configure", etc_, cfg_, "-configure-status -config " + cfg_));
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "root opened the account's target";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
  expectRootOnlyUntouched();

  // Hardened: the key in root's directory behind root's own link.
  layout(true);
  for (const auto& f : {cfg_, auth_, auth::EncryptedPath(auth_)}) giveAway(f, false);
  ASSERT_EQ(::mkdir((rootOnly_ + "/keys").c_str(), 0700), 0);
  const std::string key = rootOnly_ + "/keys/agent.key";
  fs::rename(stash + "/seal.key", key);
  ASSERT_EQ(::chown(key.c_str(), 0, kService), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  link(key, auth::EncryptionKeyPath(auth_), 0);
  o = run({.args = {"-configure-status", "-config", cfg_}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Auth file: " + auth::EncryptedPath(auth_)), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("✓ configured"), std::string::npos) << o.out;
}

// Only the agent sweeps leftovers of interrupted writes, as the account it runs as: sealing as
// root removes nothing (not even behind a restore-points link the account planted to root's
// directory), and the agent removes its own leftover while root's, behind that link, stays.
TEST_F(HostFilesTest, OnlyTheAgentSweepsAndOnlyAsItsAccount) {
  layout(true);
  writeConfig("core_url: https://127.0.0.1:9\ndemo_mode: true\n");
  writeAuth(auth_, kOneRouter);
  link(rootOnly_, state_ + "/restore-points", kService);
  const std::string roots = rootOnly_ + "/.journal.tmp-0123456789abcdef";
  const std::string work = state_ + "/router-work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(::chown(work.c_str(), kService, kService), 0);
  const std::string mine = work + "/.r1.tmp-0123456789abcdef";
  for (const auto& [p, owner] : {std::pair{roots, uid_t{0}}, std::pair{mine, kService}}) {
    testutil::WriteFile(p, "left over");
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    const auto hourAgo =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 1h);
    const timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  Outcome o = run({.args = {"-encrypt-auth", "-config", cfg_}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(roots));
  EXPECT_TRUE(fs::exists(mine));

  auto agent = start({.args = {"-config", cfg_}, .account = true}, false);
  // Once it reads its credentials it also stops cleanly on SIGTERM.
  ASSERT_TRUE(agent->readUntil("auth file probed", std::chrono::steady_clock::now() + 60s))
      << agent->out() << agent->err();
  ::kill(agent->pid(), SIGTERM);
  o = finish(*agent);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("\"msg\":\"removed leftover temporary files of interrupted writes\","
                       "\"count\":1"),
            std::string::npos)
      << o.out;
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(roots));
  EXPECT_EQ(ownedOf(roots).uid, 0u);
}

// The sealed copy and its key appear together: sealing as root cut short after the key (the
// sealed copy's write is over the file-size limit, which kills the process) leaves a key the
// account can already read and no sealed copy, so the account's lookups keep the plaintext
// file; the next run puts the sealed copy beside it. The same for a key of root's made before.
TEST_F(HostFilesTest, SealingCutShortLeavesEveryLookupWorking) {
  layout(true);
  writeConfig("core_url: https://127.0.0.1:9\n");
  const std::string sealed = auth::EncryptedPath(auth_);
  const std::string key = auth::EncryptionKeyPath(auth_);
  auto accountReads = [&]() {
    return asAccount([&] {
      auto got = auth::LoadPreferEncrypted(auth_, key, nullptr);
      return got && *got == kThreeRouters ? 0 : 1;
    });
  };
  for (const bool rootsKey : {false, true}) {
    SCOPED_TRACE(rootsKey ? "root's own key" : "a new key");
    fs::remove(sealed);
    fs::remove(key);
    writeAuth(auth_, kThreeRouters);
    if (rootsKey) {
      testutil::WriteFile(key, std::string(64, 'k'));
      ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    }
    Outcome o = run({.args = {"-encrypt-auth", "-config", cfg_}, .fileSizeLimit = 200});
    EXPECT_EQ(o.code, -1) << "the sealing was not cut short: " << o.err;
    EXPECT_FALSE(fs::exists(sealed));
    EXPECT_EQ(ownedOf(key), (Owned{0, kService, 0640}));
    EXPECT_EQ(accountReads(), 0);

    o = run({.args = {"-encrypt-auth", "-config", cfg_}});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(ownedOf(sealed), (Owned{0, kService, 0640}));
    fs::remove(auth_);  // from now on only the sealed copy holds them
    EXPECT_EQ(accountReads(), 0);
  }
}

// A swap made between the tool's check and its use: the editor has checked and loaded its
// files and waits at its first question while the account swaps the credential directory for
// a link to root's directory. Run as the account, the editor cannot follow it anywhere the
// account could not write itself; run as root (hardened), the account's swap is refused by the
// kernel, and the editor writes where it checked.
TEST_F(HostFilesTest, ASwapBetweenTheCheckAndTheWriteGainsTheAccountNothing) {
  for (const bool hardened : {false, true}) {
    SCOPED_TRACE(hardened ? "root, hardened" : "the account");
    fs::remove_all(etc_);
    ASSERT_EQ(::mkdir(etc_.c_str(), 0700), 0);
    layout(hardened);
    const std::string creds = etc_ + "/creds";
    ASSERT_EQ(::mkdir(creds.c_str(), 0700), 0);
    giveAway(creds, true);
    const std::string file = creds + "/auth.yaml";
    stopCore();
    enrolledAgainstFakeCore({{"r1", "edge-1"}}, file);
    writeAuth(file, kOneRouter);

    auto p = start({.args = {"-configure", "-config", cfg_}, .account = !hardened}, true);
    ASSERT_TRUE(p->readUntil("Configure router credentials now? [Y/n]: ",
                             std::chrono::steady_clock::now() + 60s))
        << p->out() << p->err();
    EXPECT_EQ(swapAsAccount(creds, rootOnly_), hardened ? EACCES : 0);
    ASSERT_TRUE(p->input("y\ny\npassword\nu\nnew\n"));
    p->closeInput();
    const Outcome o = finish(*p);
    expectRootOnlyUntouched();
    if (hardened) {
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_EQ(ownedOf(file), (Owned{0, kService, 0640}));
      auto got = auth::Load(file);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Routers.at(0).Password, "new");
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_NE(o.err.find("permission denied"), std::string::npos) << o.err;
      EXPECT_TRUE(fs::is_symlink(creds));
    }
  }
}

// A configuration of 0 bytes or of white space (a write cut short) is no configuration: the
// wizard, run as the account, runs as for a missing file, keeping the file's owner and mode.
// Other content is never rewritten without the setup flag.
TEST_F(HostFilesTest, BlankConfigurationRunsTheWizard) {
  layout(false);
  for (const std::string blank : {"", " \n\t\n"}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    testutil::WriteFile(cfg_, blank);
    giveAway(cfg_, false);
    // The wizard, then the status tool, which stops at an agent not yet claimed.
    const Outcome o = run({.args = {"-config", cfg_, "-configure-status"},
                           .account = true,
                           .env = {"CORE_URL=https://127.0.0.1:9"}});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("config file is empty — starting setup wizard"), std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("agent is not yet claimed"), std::string::npos) << o.err;
    auto cfg = config::Load(cfg_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CoreURL, "https://127.0.0.1:9");
    EXPECT_FALSE(cfg->InstallationID.empty());
    EXPECT_EQ(ownedOf(cfg_), (Owned{kService, kService, 0600}));
  }
  const std::string mine = "# kept as it is\ncore_url: https://127.0.0.1:9\n";
  testutil::WriteFile(cfg_, mine);
  giveAway(cfg_, false);
  const Outcome o = run({.args = {"-config", cfg_, "-configure-status"},
                         .account = true,
                         .env = {"CORE_URL=https://127.0.0.1:7"}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.find("starting setup wizard"), std::string::npos) << o.out;
  EXPECT_EQ(testutil::ReadAll(cfg_), mine);
}

// Two -configure runs as the account: the first loads the file and waits at its questions
// while the second sets r2's password. The first, having changed only r1, refuses and saves
// nothing, so r2's new password stays.
TEST_F(HostFilesTest, TwoConfigureRunsNeverLoseAChange) {
  layout(false);
  enrolledAgainstFakeCore({{"r1", "edge-1"}, {"r2", "edge-2"}});
  writeAuth(auth_, {.Routers = {{.RouterID = "r1", .Username = "u1", .Password = "old1"},
                                {.RouterID = "r2", .Username = "u2", .Password = "old2"}}});
  auto first = start({.args = {"-config", cfg_, "-configure"}, .account = true}, true);
  ASSERT_TRUE(first->readUntil("Configure router credentials now? [Y/n]: ",
                               std::chrono::steady_clock::now() + 60s))
      << first->out() << first->err();

  const Outcome second = run({.args = {"-config", cfg_, "-configure"}, .account = true},
                             "y\nn\ny\npassword\nu2\nrotated2\n");
  ASSERT_EQ(second.code, 0) << second.err;

  ASSERT_TRUE(first->input("y\ny\npassword\nu1\nnew1\nn\n"));
  first->closeInput();
  const Outcome o = finish(*first);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "configure: writing auth file " + auth_ + ": " + auth_ +
                       " changed since it was loaded (another writer saved meanwhile); nothing "
                       "was saved — run again to edit what it holds now\n");
  auto now = auth::Load(auth_);
  ASSERT_TRUE(now) << now.error().message();
  ASSERT_EQ(now->Routers.size(), 2u);
  EXPECT_EQ(now->Routers[0].Password, "old1");
  EXPECT_EQ(now->Routers[1].Password, "rotated2");
  EXPECT_EQ(ownedOf(auth_), (Owned{kService, kService, 0600}));
}

// The agent started as root (by hand, or by -setup as root, which goes on to run it) keeps the
// root tools' rule: where another user controls what it would open, it exits 78 before writing
// anything, naming the entry and its owner and the command that runs it as that account; a file
// it makes for the service goes to root and the service's group, and a file it rewrites stays
// whose it was, so the service started as its account afterwards reads, enrols and runs.
TEST_F(HostFilesTest, AgentStartedAsRoot) {
  const std::string cfgArg = "-config " + cfg_;
  // The state directory as the agent names it, in its mount namespace.
  const std::string stateDir = "/var/lib/nimbrook-agent";
  auto agentRefusal = [&](const std::string& entry, const std::string& why,
                          const std::string& command, const std::string& more = "") {
    return "agent: refusing to work as root: " + entry + why + " Run the agent as " +
           "that account instead:\n  " + command + "\n" + more;
  };
  const std::string ownedBy =
      " belongs to nimbrook-agent (uid 4242), which could swap what root would open there.";
  // An unenrolled configuration of root's for the service's group (the hardened layout).
  auto unenrolled = [&](const std::string& extra = "") {
    layout(true);
    writeConfig("core_url: https://127.0.0.1:9\ninstallation_id: agent-inst-1\n" + extra);
  };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln";
  const struct {
    const char* name;
    std::function<void()> run;
  } rows[] = {
      {"key_file naming root's file",
       [&] {
         // The account's configuration points the key at root's file beside a certificate that
         // does not match it: root must not read it, let alone delete it.
         layout(false);
         const std::string cert = etc_ + "/agent.crt";
         testutil::WriteFile(cert, "not the key's certificate\n");
         giveAway(cert, false);
         writeConfig("core_url: https://127.0.0.1:9\nagent_id: a\nagent_token: t\ncert_file: " +
                     cert + "\nkey_file: " + victim_ + "\n");
         const Outcome o = run({.args = {"-config", cfg_}});
         EXPECT_EQ(o.code, 78);
         EXPECT_EQ(o.err, refusalOf("agent", etc_, cfg_, cfgArg, "", "agent"));
         EXPECT_EQ(o.out.find("cert/key pair mismatched"), std::string::npos) << o.out;
       }},
      {"web-ui-cert as the account's link",
       [&] {
         unenrolled();
         rootsStateDir();
         link(rootOnly_, state_ + "/web-ui-cert", kService);
         const std::string certs = stateDir + "/web-ui-cert";
         const Outcome o = run({.args = {"-config", cfg_}});
         EXPECT_EQ(o.code, 78);
         EXPECT_EQ(o.err, agentRefusal(certs, ownedBy, asAccountCommand(cfgArg),
                                       "Or, to keep writing it as root, make it root's alone:\n  "
                                       "chown -h root " +
                                           certs + "\n"));
       }},
      {"a hard-linked token",
       [&] {
         // Made as root here; the account can make such a link where fs.protected_hardlinks is 0.
         unenrolled();
         rootsStateDir();
         const std::string token = dir_ + "/roots-token";
         testutil::WriteFile(token, std::string(64, 'r'));
         ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
         ASSERT_EQ(::link(token.c_str(), (state_ + "/bootstrap-token").c_str()), 0);
         const Outcome o = run({.args = {"-config", cfg_}});
         EXPECT_EQ(o.code, 78);
         EXPECT_EQ(o.err, "agent: refusing to work as root: " + stateDir +
                              "/bootstrap-token has 2 names (hard links), and another may be a "
                              "file root must not lose; root would narrow, replace or delete it. "
                              "Run the agent as the service account instead:\n  " +
                              asAccountCommand(cfgArg) + "\n");
         EXPECT_EQ(ownedOf(token), (Owned{0, 0, 0644}));
         EXPECT_EQ(o.out.find(std::string(64, 'r')), std::string::npos) << "root's file as token";
         fs::remove(state_ + "/bootstrap-token");
         fs::remove(token);
       }},
      {"-setup as root, then the service's start",
       [&] {
         // The hardened configuration directory with nothing in it, the install's state
         // directory: the wizard writes as root, the agent then refuses, and the printed command,
         // run as printed from a shell that exported nothing, starts the service's account.
         layout(true);
         const std::string bind = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
         const std::string env = "CORE_URL=https://127.0.0.1:9 WEB_UI_BIND=" + bind;
         Outcome o = run({.args = {"-setup", "-config", cfg_},
                          .env = {"CORE_URL=https://127.0.0.1:9", "WEB_UI_BIND=" + bind}});
         EXPECT_EQ(o.code, 78) << o.out;
         EXPECT_EQ(ownedOf(cfg_), (Owned{0, kService, 0640}));
         EXPECT_EQ(ownedOf(auth_), (Owned{0, kService, 0640}));
         const std::string command = asAccountCommand(cfgArg, env);
         EXPECT_EQ(o.err,
                   refusalOf("agent", stateDir, stateDir + "/web-ui-cert", cfgArg, env, "agent"));
         EXPECT_FALSE(fs::exists(state_ + "/bootstrap-token"));

         const std::string bin = dir_ + "/bin";
         fs::create_directories(bin);
         fs::create_symlink(agentBin_, bin + "/nimbrook-agent");
         // The shell hands its process to the command (exec), so the signal below reaches
         // runuser, which passes it on to the agent.
         auto service =
             start({.args = {"-i", "PATH=" + bin + ":/usr/sbin:/usr/bin:/bin",
                             "ASAN_OPTIONS=detect_leaks=0", "/bin/sh", "-c", "exec " + command},
                    .program = "/usr/bin/env"},
                   false);
         ASSERT_TRUE(
             service->readUntil("open the bootstrap URL", std::chrono::steady_clock::now() + 60s))
             << service->out() << service->err();
         ::kill(service->pid(), SIGTERM);
         o = finish(*service);
         EXPECT_NE(o.out.find("\"msg\":\"Nimbrook Agent stopped\""), std::string::npos)
             << o.out << o.err;
         EXPECT_NE(o.out.find("http://" + bind + "/enrol?t="), std::string::npos) << o.out;
         EXPECT_EQ(o.out.find("permission denied"), std::string::npos) << o.out;
         EXPECT_EQ(ownedOf(state_ + "/bootstrap-token"), (Owned{kService, kService, 0600}));
         fs::remove_all(bin);
       }},
      {"a root enrolment, then the service's start",
       [&] {
         // Root's own tree (the state directory a root-owned volume): root runs the enrolment
         // page, which writes what the service reads for its group; the service's start, once
         // its state directory is its own again (as systemd's StateDirectory makes it), enrols
         // and runs.
         core_.emplace(fakecore::ScenarioArgs(dir_, fakecore::LoopbackJunosRouters({}), uuid, jwt),
                       NB_FAKECORE_BIN);
         const std::string url = fakecore::ReadBinaryURL(*core_);
         ASSERT_FALSE(url.empty()) << core_->err();
         for (const auto& e : fs::recursive_directory_iterator(dir_ + "/core")) {
           fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec,
                           fs::perm_options::add);
         }
         fs::permissions(dir_ + "/core", fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::add);
         const std::string bind = "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
         layout(true);
         writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                     "/core/ca.pem\ninstallation_id: agent-inst-1\nweb_ui_bind: " + bind +
                     "\ncert_file: /var/lib/nimbrook-agent/agent.crt\nkey_file: "
                     "/var/lib/nimbrook-agent/agent.key\n");
         writeAuth(auth_, kOneRouter);
         rootsStateDir();
         auto agent = start({.args = {"-config", cfg_}}, false);
         ASSERT_TRUE(
             agent->readUntil("open the bootstrap URL", std::chrono::steady_clock::now() + 60s))
             << agent->out() << agent->err();
         EXPECT_EQ(ownedOf(state_ + "/bootstrap-token"), (Owned{0, kService, 0640}));
         // As a browser does: the page behind the logged URL, then its form posted back.
         const std::string page =
             "http://" + bind + "/enrol?t=" + testutil::ReadAll(state_ + "/bootstrap-token");
         const std::string form = testutil::RunCommand({"/usr/bin/curl", "-s", page}).output;
         const std::string marker = "name=\"csrf\" value=\"";
         const size_t at = form.find(marker);
         ASSERT_NE(at, std::string::npos) << form;
         const size_t from = at + marker.size();
         const std::string csrf = form.substr(from, form.find('"', from) - from);
         auto posted = testutil::RunCommand({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
                                             "%{http_code}", "--data-urlencode", "csrf=" + csrf,
                                             "--data-urlencode", "agent_id=" + uuid,
                                             "--data-urlencode", "agent_token=" + jwt, page});
         EXPECT_EQ(posted.output, "200") << posted.output;
         ::kill(agent->pid(), SIGTERM);
         Outcome o = finish(*agent);
         EXPECT_EQ(o.code, 0) << o.out << o.err;
         EXPECT_NE(o.out.find("agent enrolled via web UI bootstrap"), std::string::npos) << o.out;
         EXPECT_EQ(ownedOf(cfg_), (Owned{0, kService, 0640}));
         auto enrolled = config::Load(cfg_);
         ASSERT_TRUE(enrolled) << enrolled.error().message();
         EXPECT_EQ(enrolled->AgentID, uuid);

         // systemd's StateDirectory gives the state directory to the service's account at start.
         for (const auto& e : fs::recursive_directory_iterator(state_)) {
           ASSERT_EQ(::lchown(e.path().c_str(), kService, kService), 0);
         }
         ASSERT_EQ(::chown(state_.c_str(), kService, kService), 0);
         ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
         auto service = start({.args = {"-config", cfg_}, .account = true}, false);
         ASSERT_TRUE(
             service->readUntil("mTLS client initialized", std::chrono::steady_clock::now() + 60s))
             << service->out() << service->err();
         ASSERT_TRUE(service->readUntil("auth file probed", std::chrono::steady_clock::now() + 60s))
             << service->out() << service->err();
         ::kill(service->pid(), SIGTERM);
         o = finish(*service);
         EXPECT_EQ(o.code, 0) << o.out << o.err;
         EXPECT_EQ(ownedOf(state_ + "/agent.key"), (Owned{kService, kService, 0600}));
         stopCore();
       }},
      {"the ACL directory",
       [&] {
         // root's 0750 directory whose access ACL lets the account write: the account could
         // rename entries under it while root seals or reads there.
         const std::string creds = dir_ + "/acl-creds";
         fs::remove_all(creds);
         ASSERT_EQ(::mkdir(creds.c_str(), 0750), 0);
         acl_t a = ::acl_from_text("u::rwx,g::r-x,o::---,u:4242:rwx,m::rwx");
         ASSERT_NE(a, nullptr);
         ASSERT_EQ(::acl_set_file(creds.c_str(), ACL_TYPE_ACCESS, a), 0);
         ::acl_free(a);
         const std::string file = creds + "/auth.yaml";
         layout(true);
         writeConfig("core_url: https://127.0.0.1:9\n", file);
         writeAuth(file, kOneRouter);
         const std::string why =
             ", on the way to " + file +
             ", may be written, by its access control list, by nimbrook-agent (uid 4242), which "
             "could swap what root would open there.";
         Outcome o = run({.args = {"-encrypt-auth", "-config", cfg_}});
         EXPECT_EQ(o.code, 1);
         EXPECT_EQ(o.err, "encrypt-auth: refusing to work as root: " + creds + why +
                              " Run the tool as that account instead:\n  " +
                              asAccountCommand("-encrypt-auth " + cfgArg) + "\n");
         EXPECT_FALSE(fs::exists(file + ".encrypted"));
         EXPECT_FALSE(fs::exists(file + ".key"));
         rootsStateDir();
         o = run({.args = {"-config", cfg_}});
         EXPECT_EQ(o.code, 78);
         EXPECT_EQ(o.err, agentRefusal(creds, why, asAccountCommand(cfgArg)));
         fs::remove_all(creds);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    freshHost();
    r.run();
    expectRootOnlyUntouched();
  }
}

}  // namespace
}  // namespace nimbrook
