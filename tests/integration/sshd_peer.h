#pragma once

// OpenSSH's sshd as a test peer: started per connection in inetd mode behind a loopback
// listener on a kernel-chosen port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrook::testpeer {

inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kKeyscan = "/usr/bin/ssh-keyscan";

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

}  // namespace nimbrook::testpeer
