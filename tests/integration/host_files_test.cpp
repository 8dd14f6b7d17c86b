// The agent's tools run as root, the way an operator runs them, on a host where the agent's
// service user owns the configuration directory. Each case runs the binary in a private mount
// namespace whose /etc/passwd and /etc/group add the account "nimbrook-agent" (uid and gid
// 4242), the second account standing in for the service user: the links it "plants" are
// links the test gives to that uid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/testutil/files.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr uid_t kService = 4242;

struct Owner {
  uid_t uid;
  mode_t mode;
};

Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode & 07777};
}

class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the tools are run as root here";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The private account files: the host's, and the service user's line.
    for (const auto& [file, line] :
         {std::pair<std::string, std::string>{"passwd",
                                              "nimbrook-agent:x:4242:4242::/nonexistent:"
                                              "/usr/sbin/nologin\n"},
          {"group", "nimbrook-agent:x:4242:\n"}}) {
      std::ofstream(dir_ + "/" + file) << testutil::ReadAll("/etc/" + file) << line;
    }
    // The configuration directory, the service user's as the configure tool leaves it; a
    // directory only root may touch, with root's files in it.
    etc_ = dir_ + "/etc";
    rootOnly_ = dir_ + "/root-only";
    for (const auto& d : {etc_, rootOnly_}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    ASSERT_EQ(::chown(etc_.c_str(), kService, kService), 0);
    victim_ = rootOnly_ + "/shadow";
    testutil::WriteFile(victim_, std::string(48, 's'));
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    cfg_ = etc_ + "/config.yaml";
    auth_ = etc_ + "/auth.yaml";
  }

  void TearDown() override {
    if (!core_) return;
    ::kill(core_->pid(), SIGTERM);
    core_->finish(std::chrono::steady_clock::now() + 10s);
  }

  // The binary in its own mount namespace, with the private account files bound over the
  // host's.
  std::unique_ptr<testutil::Subprocess> start(const Args& args, bool pipedInput = false,
                                              const std::vector<std::string>& env = {}) {
    Args wrapped = {"--mount",
                    "--propagation",
                    "private",
                    "--",
                    "/bin/sh",
                    "-c",
                    "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && "
                    "shift && exec \"$@\"",
                    dir_ + "/passwd",
                    dir_ + "/group",
                    NB_AGENT_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return std::make_unique<testutil::Subprocess>(wrapped, "/usr/bin/unshare", env, pipedInput);
  }

  struct Outcome {
    int code = -1;
    std::string out, err;
  };
  Outcome finish(testutil::Subprocess& p) {
    auto status = p.finish(std::chrono::steady_clock::now() + 120s);
    EXPECT_TRUE(status.has_value()) << "the run did not end";
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, p.out(), p.err()};
  }
  Outcome run(const Args& args, const std::string& answers = "",
              const std::vector<std::string>& env = {}) {
    auto p = start(args, true, env);
    EXPECT_TRUE(p->input(answers));
    p->closeInput();
    return finish(*p);
  }

  // The fake core assigns these routers (id, name) to agent-1 with token "tok"; the
  // configuration, the service user's file, points the agent at it.
  void enrolledAgainstFakeCore(const std::vector<std::pair<std::string, std::string>>& routers) {
    core_.emplace(fakecore::ScenarioArgs(dir_, fakecore::LoopbackJunosRouters(routers), "agent-1",
                                         "tok"),
                  NB_FAKECORE_BIN);
    const std::string url = fakecore::ReadBinaryURL(*core_);
    ASSERT_FALSE(url.empty()) << core_->err();
    writeConfig("core_url: " + url + "\nca_file: " + dir_ +
                "/core/ca.pem\nagent_id: agent-1\nagent_token: tok\n");
  }
  void writeConfig(const std::string& text) {
    std::ofstream(cfg_, std::ios::trunc) << text << "auth_file: " << auth_ << "\n";
    ASSERT_EQ(::chown(cfg_.c_str(), kService, kService), 0);
  }
  void writeAuth(const auth::AuthFile& set) {
    ASSERT_TRUE(auth::Save(auth_, set));
    ASSERT_EQ(::chown(auth_.c_str(), kService, kService), 0);
  }
  // A link at path to target, owned by uid (the service user plants, root links its own).
  void link(const std::string& target, const std::string& path, uid_t uid) {
    fs::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }
  void expectVictimUntouched() {
    EXPECT_EQ(testutil::ReadAll(victim_), std::string(48, 's'));
    const Owner o = ownerOf(victim_);
    EXPECT_EQ(o.uid, 0u);
    EXPECT_EQ(o.mode, 0600u);
  }
  std::string refusal(const std::string& link) const {
    return "refusing to follow link " + link +
           ": it belongs to uid 4242, not to root or to the "
           "user running this tool";
  }

  testutil::TempDir tmp_;
  std::string dir_, etc_, rootOnly_, victim_, cfg_, auth_;
  std::optional<testutil::Subprocess> core_;
};

// -encrypt-auth never acts through the service user's key link, and takes only a regular file
// as a key; the operator's own link is followed, and the files go to the credential file's
// owner through descriptors.
TEST_F(HostFilesTest, EncryptAuthKeyFile) {
  writeConfig("core_url: https://127.0.0.1:9\n");
  writeAuth({.Routers = {{.RouterID = "r1", .Username = "u", .Password = "pw"}}});
  const std::string key = auth::EncryptionKeyPath(auth_);
  const std::string sealed = auth::EncryptedPath(auth_);

  for (const std::string& target : {victim_, rootOnly_ + "/not-yet"}) {
    SCOPED_TRACE(target);
    link(target, key, kService);
    const Outcome o = run({"-config", cfg_, "-encrypt-auth"});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("encrypt-auth: reading encryption key file " + key + ": " + refusal(key)),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(sealed));
  }
  EXPECT_FALSE(fs::exists(rootOnly_ + "/not-yet"));
  expectVictimUntouched();

  fs::remove(key);
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
  Outcome o = run({"-config", cfg_, "-encrypt-auth"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("encrypt-auth: encryption key file " + key +
                       " is not a regular file — refuse to use it"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(sealed));

  // The operator keeps the key in root's directory behind a link of root's own.
  fs::remove(key);
  ASSERT_EQ(::mkdir((rootOnly_ + "/keys").c_str(), 0700), 0);
  link(rootOnly_ + "/keys/agent.key", key, 0);
  o = run({"-config", cfg_, "-encrypt-auth"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(key));
  EXPECT_EQ(fs::file_size(rootOnly_ + "/keys/agent.key"), 64u);
  for (const auto& p : {rootOnly_ + "/keys/agent.key", sealed}) {
    const Owner w = ownerOf(p);
    EXPECT_EQ(w.uid, kService) << p;
    EXPECT_EQ(w.mode, 0600u) << p;
  }
  auto opened = auth::LoadEncrypted(sealed, key);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Routers.size(), 1u);
}

// -configure refuses a credential file the service user linked to a file of root's, made or
// not, before it asks anything; the operator's own link is written through, and the file goes
// to the service account of the private account files.
TEST_F(HostFilesTest, ConfigureCredentialLink) {
  enrolledAgainstFakeCore({{"r1", "edge-1"}});
  for (const std::string& target : {victim_, rootOnly_ + "/ld.so.preload"}) {
    SCOPED_TRACE(target);
    link(target, auth_, kService);
    const Outcome o = run({"-config", cfg_, "-configure"}, "y\npassword\nadmin\npw\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "configure: loading auth file: " + refusal(auth_) + "\n");
    EXPECT_EQ(o.out.find("Configure router credentials now?"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(rootOnly_ + "/ld.so.preload"));
  expectVictimUntouched();

  ASSERT_EQ(::mkdir((rootOnly_ + "/creds").c_str(), 0700), 0);
  link(rootOnly_ + "/creds/auth.yaml", auth_, 0);
  const Outcome o = run({"-config", cfg_, "-configure"}, "y\npassword\nadmin\npw\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(auth_));
  auto got = auth::Load(rootOnly_ + "/creds/auth.yaml");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Routers.size(), 1u);
  EXPECT_EQ(got->Routers[0].Password, "pw");
  const Owner w = ownerOf(rootOnly_ + "/creds/auth.yaml");
  EXPECT_EQ(w.uid, kService);
  EXPECT_EQ(w.mode, 0600u);
  // The lock file stays root's, never handed on, readable by the service user.
  const Owner l = ownerOf(auth::LockPath(auth_));
  EXPECT_EQ(l.uid, 0u);
  EXPECT_EQ(l.mode, 0644u);
}

// -setup never writes through the service user's configuration link.
TEST_F(HostFilesTest, SetupConfigLink) {
  link(victim_, cfg_, kService);
  const Outcome o =
      run({"-config", cfg_, "-setup", "-configure-status"}, "", {"CORE_URL=https://127.0.0.1:9"});
  EXPECT_EQ(o.code, 78);  // the wizard failed: a configuration error
  EXPECT_NE(o.out.find("setup wizard failed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(refusal(cfg_)), std::string::npos) << o.out;
  expectVictimUntouched();
  EXPECT_TRUE(fs::is_symlink(cfg_));
}

// A configuration of 0 bytes or of white space (a write cut short) is no configuration: the
// wizard runs as for a missing file, keeping the file's owner and mode. Other content is never
// rewritten without the setup flag.
TEST_F(HostFilesTest, BlankConfigurationRunsTheWizard) {
  for (const std::string blank : {"", " \n\t\n"}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    testutil::WriteFile(cfg_, blank);
    ASSERT_EQ(::chown(cfg_.c_str(), kService, kService), 0);
    ASSERT_EQ(::chmod(cfg_.c_str(), 0600), 0);
    // The wizard, then the status tool, which stops at an agent not yet claimed.
    const Outcome o =
        run({"-config", cfg_, "-configure-status"}, "", {"CORE_URL=https://127.0.0.1:9"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find("config file is empty — starting setup wizard"), std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("agent is not yet claimed"), std::string::npos) << o.err;
    auto cfg = config::Load(cfg_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->CoreURL, "https://127.0.0.1:9");
    EXPECT_FALSE(cfg->InstallationID.empty());
    const Owner w = ownerOf(cfg_);
    EXPECT_EQ(w.uid, kService);
    EXPECT_EQ(w.mode, 0600u);
  }
  const std::string mine = "# kept as it is\ncore_url: https://127.0.0.1:9\n";
  testutil::WriteFile(cfg_, mine);
  const Outcome o =
      run({"-config", cfg_, "-configure-status"}, "", {"CORE_URL=https://127.0.0.1:7"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out.find("starting setup wizard"), std::string::npos) << o.out;
  EXPECT_EQ(testutil::ReadAll(cfg_), mine);
}

// Two -configure runs: the first loads the file and waits at its questions while the second
// sets r2's password. The first, having changed only r1, refuses and saves nothing, so r2's
// new password stays.
TEST_F(HostFilesTest, TwoConfigureRunsNeverLoseAChange) {
  enrolledAgainstFakeCore({{"r1", "edge-1"}, {"r2", "edge-2"}});
  writeAuth({.Routers = {{.RouterID = "r1", .Username = "u1", .Password = "old1"},
                         {.RouterID = "r2", .Username = "u2", .Password = "old2"}}});
  auto first = start({"-config", cfg_, "-configure"}, true);
  ASSERT_TRUE(first->readUntil("Configure router credentials now? [Y/n]: ",
                               std::chrono::steady_clock::now() + 60s))
      << first->out() << first->err();

  const Outcome second = run({"-config", cfg_, "-configure"}, "y\nn\ny\npassword\nu2\nrotated2\n");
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
  EXPECT_EQ(ownerOf(auth_).uid, kService);
}

}  // namespace
}  // namespace nimbrook
