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
#include "tests/integration/sshd_fixture.h"

namespace nimbrook {
namespace {

using base::Context;
using testutil::RunCommand;
using namespace std::chrono_literals;

using testutil::kKeygen;
using testutil::kKeyscan;
using testutil::kSshd;

class SshdTest : public testutil::SshdFixture {
 protected:
  SshdTest() : SshdFixture(NB_RESPONDER) {}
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
