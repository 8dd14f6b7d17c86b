#pragma once
// OpenSSH's sshd (testutil::SshdPeer) set up per test with its own host key, a client key for
// public-key login, and a "netconf" subsystem running the given binary.
#include <arpa/inet.h>
#include <fcntl.h>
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

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::testutil {

class SshdFixture : public ::testing::Test {
 protected:
  explicit SshdFixture(std::string subsystem) : subsystem_(std::move(subsystem)) {}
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
                               subsystem_ +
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

  std::string subsystem_;
  testutil::TempDir dir_;
  std::unique_ptr<SshdPeer> peer_;
  std::string user_, key_pem_, host_fingerprint_;
};

}  // namespace nimbrook::testutil
