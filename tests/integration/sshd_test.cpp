// Our SSH and NETCONF client against OpenSSH's sshd: a real peer with its own configuration
// and host key, started per test in inetd mode behind a loopback listener on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "internal/netconf/session.h"
#include "internal/sshx/sshx.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using base::Context;
using testutil::RunCommand;
using namespace std::chrono_literals;

using testutil::kKeygen;
using testutil::kKeyscan;
using testutil::kSshd;
using testutil::SshdPeer;

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
    ASSERT_EQ(access(kKeygen, X_OK), 0) << "ssh-keygen missing beside sshd";
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) {
      // sshd's privilege separation directory, normally made by its service unit.
      ASSERT_EQ(mkdir("/run/sshd", 0755), 0) << "cannot create /run/sshd";
    }
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    user_ = pw->pw_name;

    const std::string host_key = dir_.file("host_ed25519_key");
    const std::string client_key = dir_.file("client_key");
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", host_key}).exit_code, 0);
    // The client key in PEM form, as router credentials usually come.
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", client_key})
                  .exit_code,
              0);
    std::filesystem::copy_file(client_key + ".pub", dir_.file("authorized_keys"));
    key_pem_ = dir_.read("client_key");
    ASSERT_TRUE(key_pem_.starts_with("-----BEGIN EC PRIVATE KEY-----")) << key_pem_;
    host_fingerprint_ = RunCommand({kKeygen, "-l", "-E", "sha256", "-f", host_key + ".pub"}).output;

    const std::string config = "HostKey " + host_key + "\n" + "AuthorizedKeysFile " +
                               dir_.file("authorized_keys") + "\n" + "Subsystem netconf " +
                               NB_RESPONDER +
                               "\n"
                               "StrictModes no\n"
                               "UsePAM no\n"
                               "PasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication yes\n"
                               "PermitRootLogin prohibit-password\n"
                               "PidFile none\n"
                               "LogLevel VERBOSE\n";
    peer_ = std::make_unique<SshdPeer>(dir_.write("sshd_config", config), dir_.file("sshd.log"));
    ASSERT_NE(peer_->port(), 0);
  }

  // The known-hosts file as ssh-keyscan writes it (hashed with -H).
  std::string keyscan(bool hashed) {
    std::vector<std::string> argv = {kKeyscan, "-p", std::to_string(peer_->port()), "-t",
                                     "ed25519"};
    if (hashed) argv.push_back("-H");
    argv.push_back("127.0.0.1");
    auto res = RunCommand(argv);
    std::string lines;
    for (size_t i = 0; i < res.output.size();) {  // keep key lines, drop keyscan's comments
      size_t nl = res.output.find('\n', i);
      if (nl == std::string::npos) nl = res.output.size();
      std::string line = res.output.substr(i, nl - i);
      if (!line.empty() && line[0] != '#') lines += line + "\n";
      i = nl + 1;
    }
    return dir_.write(hashed ? "known_hosts_hashed" : "known_hosts", lines);
  }

  std::string sshdLog() { return dir_.read("sshd.log"); }

  testutil::TempDir dir_;
  std::unique_ptr<SshdPeer> peer_;
  std::string user_, key_pem_, host_fingerprint_;
};

TEST_F(SshdTest, NetconfSessionWithPublicKeyAndKeyscannedHosts) {
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "hashed known-hosts" : "plain known-hosts");
    const std::string kh = keyscan(hashed);
    ASSERT_NE(dir_.read(hashed ? "known_hosts_hashed" : "known_hosts").find("ssh-ed25519"),
              std::string::npos);
    auto s = netconf::DialKey(Context::Background(), "127.0.0.1", peer_->port(), user_, key_pem_,
                              kh, 20s);
    ASSERT_TRUE(s) << s.error().message() << "\n" << sshdLog();
    EXPECT_EQ((*s)->SessionID, "7");
    EXPECT_TRUE((*s)->Chunked());
    auto reply = (*s)->GetConfig();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_NE(reply->find("<host-name>sshd-peer</host-name>"), std::string::npos) << *reply;
    EXPECT_TRUE((*s)->Close());
  }
}

TEST_F(SshdTest, ExecThroughTheUsersShell) {
  sshx::ClientConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = peer_->port();
  cfg.User = user_;
  cfg.Key = *sshx::ParsePrivateKey(key_pem_);
  cfg.KnownHostsFile = keyscan(false);
  auto c = sshx::Client::Dial(Context::Background(), cfg);
  ASSERT_TRUE(c) << c.error().message() << "\n" << sshdLog();
  auto res = (*c)->Exec(Context::Background(), "printf out; printf err >&2; exit 3");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Stdout, "out");
  EXPECT_EQ(res->Stderr, "err");
  EXPECT_EQ(res->ExitStatus, 3);
  auto echo = (*c)->Exec(Context::Background(), "cat", "through standard input\n");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->Stdout, "through standard input\n");
  EXPECT_EQ(echo->ExitStatus, 0);
}

TEST_F(SshdTest, UnknownHostIsRefusedWithOpenSSHsFingerprint) {
  const std::string kh = dir_.write("empty_known_hosts", "");
  auto s =
      netconf::DialKey(Context::Background(), "127.0.0.1", peer_->port(), user_, key_pem_, kh, 20s);
  ASSERT_FALSE(s);
  // ssh-keygen -l prints "256 SHA256:... comment (ED25519)": the same fingerprint must appear.
  const size_t at = host_fingerprint_.find("SHA256:");
  ASSERT_NE(at, std::string::npos) << host_fingerprint_;
  const std::string fp = host_fingerprint_.substr(at, host_fingerprint_.find(' ', at) - at);
  EXPECT_EQ(s.error().message(),
            fmt::format("ssh handshake: host key verification failed: 127.0.0.1 port {} with key "
                        "{} is not listed in known-hosts file {}",
                        peer_->port(), fp, kh));
}

}  // namespace
}  // namespace nimbrook
