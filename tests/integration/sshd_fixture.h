#pragma once
// OpenSSH's sshd as a test peer: started per test in inetd mode behind a loopback listener on
// a free port, with its own host key, a client key for public-key login, and a "netconf"
// subsystem running the given binary.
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
#include "testing/testutil/temp_dir.h"

namespace nimbrook::testutil {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kKeyscan = "/usr/bin/ssh-keyscan";

// Accepts loopback connections and hands each to a fresh `sshd -i`, so the port is chosen by
// the kernel (port 0) and no other process can take it between choosing and listening.
class SshdPeer {
 public:
  SshdPeer(std::string config, std::string log) : config_(std::move(config)), log_(std::move(log)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~SshdPeer() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (pid_t p : children_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    close(fd_);
    close(wake_);
  }
  int port() const { return port_; }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      pid_t pid = fork();
      if (pid == 0) {
        dup2(c, STDIN_FILENO);
        dup2(c, STDOUT_FILENO);
        int log = open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        dup2(log, STDERR_FILENO);
        execl(kSshd, kSshd, "-i", "-e", "-f", config_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(c);
      std::lock_guard lock(mu_);
      children_.push_back(pid);
    }
  }

  std::string config_, log_;
  int fd_ = -1, wake_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<pid_t> children_;  // guarded by mu_
};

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
