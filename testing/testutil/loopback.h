#pragma once

// Loopback sockets for tests: a free port, a port that refuses connections, a dial, one raw
// request/reply exchange, and a request that never ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrook::testutil {

namespace internal {
// A socket bound to an ephemeral loopback port (not listening); -1 on failure.
inline int bindEphemeral(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    port = 0;
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace internal

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  int port = 0;
  int fd = internal::bindEphemeral(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A loopback port that refuses connections while this lives: bound, never listening.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort() : fd_(internal::bindEphemeral(port_)) {}
  ~ClosedLoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// A connected socket to 127.0.0.1:port, or -1.
inline int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to 127.0.0.1:port from the loopback address `from` (all of 127.0.0.0/8
// is local, so a test has more client addresses than one without a network of its own), or -1.
inline int DialLoopbackFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to [::1]:port from the local IPv6 address `from` (one a test added to the
// loopback of a network namespace of its own), or -1.
inline int DialLoopback6From(const char* from, int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (::inet_pton(AF_INET6, from, &src.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads fd until the peer closes or nothing arrives for `quiet`, then closes it.
inline std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Sends request to 127.0.0.1:port and reads until the peer closes or nothing arrives for
// `quiet`; "" when the port does not answer.
inline std::string ExchangeLoopback(int port, std::string_view request,
                                    std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
  int fd = DialLoopback(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return ReadUntilQuiet(fd, quiet);
}

// What a client that never ends its request gets: sends `start` to 127.0.0.1:port, then
// `more()` again and again, until the server answers (or closes) or `max` bytes went out, and
// reads until the peer closes or nothing arrives for `quiet`. `sent` gets the bytes sent after
// `start`. "" when the port does not answer.
inline std::string SendUntilAnswered(int port, std::string_view start,
                                     const std::function<std::string()>& more, size_t max,
                                     size_t* sent = nullptr,
                                     std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
  int fd = DialLoopback(port);
  if (fd < 0) return "";
  (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  size_t total = 0;
  while (total < max) {
    const std::string piece = more();
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  if (sent != nullptr) *sent = total;
  return ReadUntilQuiet(fd, quiet);
}

}  // namespace nimbrook::testutil
