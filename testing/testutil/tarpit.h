#pragma once

// Loopback peers that stall or break a connection at one step, the way a hung or hostile
// router does: for tests of how long a client waits before it gives up.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrook::testutil {

namespace internal {
// A listening socket on host (a loopback address), port chosen by the system; -1 on failure.
inline int listenOn(const std::string& host, int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    port = 0;
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace internal

// Accepts every connection and then misbehaves on it, each the same way, until destroyed.
class TarPit {
 public:
  enum class Mode {
    kSilent,  // never writes a byte (reads and drops what comes)
    kGreet,   // writes the greeting once, then as kSilent
    kReset,   // resets the connection at once (RST, not FIN)
  };

  // host must be a loopback address (127.0.0.0/8): tests send traffic nowhere else.
  explicit TarPit(Mode mode, std::string greeting = "", const std::string& host = "127.0.0.1")
      : mode_(mode), greeting_(std::move(greeting)), host_(host) {
    listen_ = internal::listenOn(host, 64, port_);
    if (listen_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~TarPit() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
    for (int fd : conns_) ::close(fd);
    for (int fd : {listen_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TarPit(const TarPit&) = delete;
  TarPit& operator=(const TarPit&) = delete;

  bool ok() const { return thread_.joinable(); }
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // Connections accepted so far.
  size_t Accepted() const { return accepted_.load(); }

 private:
  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}});
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) accept();
      char buf[4096];
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Drained so that the client's writes never block; a closed peer stays listed and
        // keeps reporting, which costs nothing in a test.
        if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::shutdown(fds[i].fd, SHUT_RDWR);
        }
      }
      std::erase_if(conns_, [&](int fd) {
        for (const auto& p : fds) {
          if (p.fd == fd && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            ::close(fd);
            return true;
          }
        }
        return false;
      });
    }
  }

  void accept() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    accepted_++;
    if (mode_ == Mode::kReset) {
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      return;
    }
    if (mode_ == Mode::kGreet) {
      (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    }
    conns_.push_back(c);
  }

  Mode mode_;
  std::string greeting_;
  std::string host_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<size_t> accepted_{0};
  std::vector<int> conns_;  // the serving thread's, until it has joined
  std::thread thread_;
};

// A loopback port whose connects never complete while this lives: a listener that accepts
// nothing, its queue already full, so the kernel drops further handshakes unanswered.
class UnansweredPort {
 public:
  UnansweredPort() {
    listen_ = internal::listenOn("127.0.0.1", 0, port_);
    if (listen_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A queue of length 0 still takes one connection: fill it, and one more for good measure.
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    // Let the queued handshakes settle before a client tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~UnansweredPort() {
    for (int fd : fillers_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace nimbrook::testutil
