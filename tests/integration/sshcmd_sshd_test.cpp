// The SSH command transport against OpenSSH's sshd on loopback. The sshd children run in a
// private mount namespace where /etc/passwd and /etc/shadow are the test's copies: root's home
// is a scratch directory and its password a test one, so nothing outside the scratch directory
// is read or written. Needs root (as in CI).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/drivers/dial_gate.h"
#include "internal/drivers/sshcmd/sshcmd.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using base::Context;
using testutil::kKeygen;
using testutil::kKeyscan;
using testutil::kSshd;
using testutil::RunCommand;
using testutil::SshdPeer;
using namespace std::chrono_literals;

constexpr char kPassword[] = "pa'ss $word";

// Copies of the account files with root's home and password replaced.
bool bindOver(const std::string& src, const char* dst) {
  return mount(src.c_str(), dst, nullptr, MS_BIND, nullptr) == 0;
}

std::string rewriteRoot(const std::string& file, int field, const std::string& value) {
  std::ifstream in(file);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("root:")) {
      std::vector<std::string> parts;
      size_t i = 0;
      for (;;) {
        size_t c = line.find(':', i);
        parts.push_back(line.substr(i, c == std::string::npos ? std::string::npos : c - i));
        if (c == std::string::npos) break;
        i = c + 1;
      }
      if (static_cast<size_t>(field) < parts.size()) parts[field] = value;
      line.clear();
      for (size_t k = 0; k < parts.size(); ++k) line += (k ? ":" : "") + parts[k];
    }
    out += line + "\n";
  }
  return out;
}

class SshcmdSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the private account files";
    if (access("/run/sshd", F_OK) != 0) {
      ASSERT_EQ(mkdir("/run/sshd", 0755), 0);
    }
    home_ = dir_.file("home");
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);

    const std::string host_key = dir_.file("host_ed25519_key");
    const std::string client_key = dir_.file("client_key");
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key}).exit_code, 0);
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", client_key}).exit_code,
              0);
    std::filesystem::copy_file(client_key + ".pub", dir_.file("authorized_keys"));
    key_ = dir_.read("client_key");
    auto hash =
        RunCommand({"/usr/bin/openssl", "passwd", "-6", kPassword}, testutil::Stderr::Inherit);
    ASSERT_EQ(hash.exit_code, 0);
    while (!hash.output.empty() && hash.output.back() == '\n') hash.output.pop_back();
    passwd_ = dir_.write("passwd", rewriteRoot("/etc/passwd", 5, home_));
    shadow_ = dir_.write("shadow", rewriteRoot("/etc/shadow", 1, hash.output));
    chmod(shadow_.c_str(), 0600);

    const std::string config = "HostKey " + host_key + "\nAuthorizedKeysFile " +
                               dir_.file("authorized_keys") +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                               "PermitRootLogin yes\nPidFile none\nLogLevel VERBOSE\n";
    const std::string passwd = passwd_, shadow = shadow_;
    peer_ = std::make_unique<SshdPeer>(
        dir_.write("sshd_config", config), dir_.file("sshd.log"), [passwd, shadow] {
          return unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 bindOver(passwd, "/etc/passwd") && bindOver(shadow, "/etc/shadow");
        });
    ASSERT_NE(peer_->port(), 0);
    known_hosts_ = keyscan();
    opts_.Gate = gate_.get();
  }

  std::string keyscan() {
    auto res =
        RunCommand({kKeyscan, "-p", std::to_string(peer_->port()), "-t", "ed25519", "127.0.0.1"},
                   testutil::Stderr::Inherit);
    return dir_.write("known_hosts", res.output);
  }

  std::unique_ptr<sshcmd::Conn> dialKey() {
    auto c = sshcmd::dialKey(Context::Background(), "127.0.0.1", peer_->port(), "root", key_,
                             known_hosts_, opts_);
    EXPECT_TRUE(c) << c.error().message() << "\n" << dir_.read("sshd.log");
    return c ? std::move(*c) : nullptr;
  }

  testutil::TempDir dir_;
  std::string home_, key_, passwd_, shadow_, known_hosts_;
  std::unique_ptr<SshdPeer> peer_;
  std::unique_ptr<drivers::DialGate> gate_ = drivers::NewDialGate();
  sshcmd::Options opts_;
};

TEST_F(SshcmdSshdTest, KeyAndPasswordLoginsEachWithTheirOneMethod) {
  auto byKey = dialKey();
  ASSERT_NE(byKey, nullptr);
  auto who = byKey->run(Context::Background(), "id -un; printf %s \"$HOME\" >&2");
  EXPECT_TRUE(who.ok());
  EXPECT_EQ(who.Text, "root");

  auto byPassword = sshcmd::dialPassword(Context::Background(), "127.0.0.1", peer_->port(), "root",
                                         kPassword, known_hosts_, opts_);
  ASSERT_TRUE(byPassword) << byPassword.error().message() << "\n" << dir_.read("sshd.log");
  EXPECT_EQ((*byPassword)->run(Context::Background(), "printf %s \"$HOME\"").Text, home_);

  auto wrong = sshcmd::dialPassword(Context::Background(), "127.0.0.1", peer_->port(), "root",
                                    "not it", known_hosts_, opts_);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(
      wrong.error().message().starts_with(fmt::format("ssh dial 127.0.0.1:{}: ", peer_->port())))
      << wrong.error().message();

  auto encrypted = dir_.file("encrypted_key");
  ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "phrase", "-f", encrypted}).exit_code,
            0);
  auto bad = sshcmd::dialKey(Context::Background(), "127.0.0.1", peer_->port(), "root",
                             dir_.read("encrypted_key"), known_hosts_, opts_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse private key: "));
}

TEST_F(SshcmdSshdTest, UnknownOrChangedHostKeyIsRefused) {
  const std::string other_key = dir_.file("other_host_key");
  ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", other_key}).exit_code, 0);
  std::string pub = dir_.read("other_host_key.pub");
  pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  } cases[] = {
      {"unknown", dir_.write("kh_empty", ""), "is not listed in known-hosts file"},
      {"changed", dir_.write("kh_changed", fmt::format("[127.0.0.1]:{} {}\n", peer_->port(), pub)),
       "does not match known-hosts file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = sshcmd::dialKey(Context::Background(), "127.0.0.1", peer_->port(), "root", key_,
                                c.file, opts_);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << conn.error().message();
    EXPECT_NE(conn.error().message().find("ssh dial 127.0.0.1:"), std::string::npos);
  }
}

TEST_F(SshcmdSshdTest, RunTable) {
  opts_.CommandLimit = 1s;
  auto c = dialKey();
  ASSERT_NE(c, nullptr);
  // The exit status, when the command's end came back; past the limit it may still run.
  struct Case {
    std::string cmd, text, err;
    std::optional<int> exit;
    bool unfinished = false;
  } cases[] = {
      {"printf 'out\\n'; printf err >&2", "out", "", 0},
      {"printf err >&2; exit 3", "err",
       "command \"printf err >&2; exit 3\": Process exited with status 3\nerr", 3},
      {"printf ' a \\n'; printf b >&2; exit 1", "a \n\nb",
       "command \"printf ' a \\\\n'; printf b >&2; exit 1\": Process exited with status 1\na "
       "\n\nb",
       1},
      {"sleep 20", "", "command \"sleep 20\" did not finish within 1s", std::nullopt, true},
      {"echo next", "next", "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    auto out = c->run(Context::Background(), k.cmd);
    EXPECT_EQ(out.Text, k.text);
    EXPECT_EQ(out.Err ? out.Err->message() : "", k.err);
    EXPECT_EQ(out.ExitStatus, k.exit);
    EXPECT_EQ(out.Unfinished, k.unfinished);
  }
  // A limit of its own in place of the command limit, longer or shorter.
  auto longer = c->runFor(Context::Background(), "sleep 2; echo done", 10s);
  EXPECT_EQ(longer.Text, "done");
  EXPECT_TRUE(longer.ok()) << longer.Err->message();
  auto shorter = c->runFor(Context::Background(), "sleep 20", 500ms);
  EXPECT_TRUE(shorter.Unfinished);
  EXPECT_EQ(shorter.Err ? shorter.Err->message() : "",
            "command \"sleep 20\" did not finish within 500ms");
}

// A command the agent stops waiting for is not stopped by the router: sshd closes only its
// channel, and a command without a terminal runs on. Under timeout, the way the VyOS configure
// session runs, the router ends it (its whole process group) by itself.
TEST_F(SshcmdSshdTest, ACommandGivenUpOnRunsOnUnlessBoundedOnTheRouter) {
  auto c = dialKey();
  ASSERT_NE(c, nullptr);
  const std::string bounded = home_ + "/bounded", unbounded = home_ + "/unbounded";
  // The router's bound (1 s) ends the shell and its sleep before the agent's wait (2 s) does.
  auto b = c->runWithStdinFor(Context::Background(), "exec timeout -k 1 1 \"$SHELL\" -s",
                              "sleep 3; touch " + bounded + "\n", 2s);
  EXPECT_FALSE(b.Unfinished);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.Err->message().find("Process exited with status 124"), std::string::npos)
      << b.Err->message();
  // Unbounded: the agent gives up after 1 s, the router goes on.
  auto u = c->runWithStdinFor(Context::Background(), "exec \"$SHELL\" -s",
                              "sleep 3; touch " + unbounded + "\n", 1s);
  EXPECT_TRUE(u.Unfinished);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.Err->message(), "command \"exec \\\"$SHELL\\\" -s\" did not finish within 1s");
  // A router-side bound counts from when sshd took the request, long before the wait ended.
  EXPECT_GT(u.StartedWithin, base::Duration::zero());
  EXPECT_LT(u.StartedWithin, 1s);
  // It lands about 3 s after it started, later than the bounded one would have.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(unbounded) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::exists(unbounded));
  EXPECT_FALSE(std::filesystem::exists(bounded));
}

TEST_F(SshcmdSshdTest, QuotedWordsArriveUnchanged) {
  auto c = dialKey();
  ASSERT_NE(c, nullptr);
  for (std::string word : {"it's", "$(id)", "a; touch x", "`id` \"q\" \\ $HOME *", "'''"}) {
    auto out = c->run(Context::Background(), "printf '%s' " + sshcmd::ShellQuote(word));
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.Text, word);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/x"));
}

TEST_F(SshcmdSshdTest, FilesLiveInThePrivateDirectory) {
  auto c = dialKey();
  ASSERT_NE(c, nullptr);
  auto dir = c->privateDir(Context::Background());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, home_ + "/.nimbrook");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const bool haveSudo = access("/usr/bin/sudo", X_OK) == 0;
  for (auto p : {sshcmd::Privilege::User, sshcmd::Privilege::Sudo}) {
    if (p == sshcmd::Privilege::Sudo && !haveSudo) continue;
    const std::string path = *dir + (p == sshcmd::Privilege::Sudo ? "/sudo it's" : "/user");
    ASSERT_TRUE(c->writeFile(Context::Background(), path, "secret\nline\n", p));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = c->readFile(Context::Background(), path, p);
    EXPECT_TRUE(back.ok());
    EXPECT_EQ(back.Text, "secret\nline");
    ASSERT_TRUE(c->writeFile(Context::Background(), path, "", p));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  auto missing = c->readFile(Context::Background(), *dir + "/none", sshcmd::Privilege::User);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.Err->message().find("No such file"), std::string::npos);

  // A directory swapped for a symbolic link is refused by the next connection.
  std::filesystem::remove_all(*dir);
  const std::string elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(elsewhere, *dir);
  auto next = dialKey();
  ASSERT_NE(next, nullptr);
  auto refused = next->privateDir(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is a symbolic link"), std::string::npos)
      << refused.error().message();
  // Not owned by the login user.
  std::filesystem::remove(*dir);
  ASSERT_EQ(mkdir(dir->c_str(), 0700), 0);
  ASSERT_EQ(chown(dir->c_str(), 65534, 65534), 0);
  auto third = dialKey();
  ASSERT_NE(third, nullptr);
  auto foreign = third->privateDir(Context::Background());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("not a directory owned by"), std::string::npos);
}

TEST_F(SshcmdSshdTest, ContextEndingMidCommandClosesTheConnection) {
  auto c = dialKey();
  ASSERT_NE(c, nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto out = c->run(ctx, "sleep 20");
  cancel();
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.Err->message().find("context deadline exceeded"), std::string::npos)
      << out.Err->message();
  EXPECT_TRUE(out.Unfinished);
  auto after = c->run(Context::Background(), "echo hi");
  EXPECT_FALSE(after.ok());
  EXPECT_FALSE(after.Unfinished);  // never started

  // Close from another thread while a command is in flight.
  auto d = dialKey();
  ASSERT_NE(d, nullptr);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    (void)d->Close();
  });
  auto cut = d->run(Context::Background(), "sleep 20");
  closer.join();
  EXPECT_FALSE(cut.ok());
  EXPECT_TRUE(cut.Unfinished);
  EXPECT_EQ(d->run(Context::Background(), "echo hi").Err->message(),
            "new ssh session: connection closed");
}

}  // namespace
}  // namespace nimbrook
