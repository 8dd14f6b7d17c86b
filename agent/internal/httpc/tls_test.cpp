// Mutual TLS against peers we did not write (openssl s_server, s_client), and the OpenSSL
// context handed to other transports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/httpc/httpc.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"

extern char** environ;

namespace nimbrook::httpc {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace hs = httpsserver;

// A child process whose standard output and error we read.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until the output contains needle; the output so far, or "" on time-out or EOF.
  std::string WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      output_.append(buf, size_t(n));
    }
    return output_;
  }

  // Waits for the process to end and returns its exit status.
  int Wait() {
    while (WaitFor("\x01never\x02", 10s) != "") {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// Starts openssl s_server on a loopback port of its choosing; returns the port, or 0.
int startSServer(Process& p) {
  std::string out = p.WaitFor("ACCEPT");
  if (out.empty()) return 0;
  out = p.WaitFor("\n");
  size_t colon = out.find(':', out.find("ACCEPT"));
  return colon == std::string::npos ? 0 : std::atoi(out.c_str() + colon + 1);
}

class MutualTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::move(*ca);
    auto server = ca_->IssueServer();
    auto one = ca_->IssueClient("one", "nimbrook-cert-one");
    auto two = ca_->IssueClient("two", "nimbrook-cert-two");
    ASSERT_TRUE(server && one && two);
    server_ = *server;
    one_ = *one;
    two_ = *two;
    cert_ = ca_->dir() + "/agent.pem";
    key_ = ca_->dir() + "/agent-key.pem";
    install(one_);
  }

  void install(const testpki::IssuedCert& ic) {
    ASSERT_TRUE(base::WriteFileAtomic(cert_, ic.cert_pem, {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(key_, ic.key_pem));
  }

  TLSOptions tls() const {
    return {.ca_file = ca_->ca_file(), .cert_file = cert_, .key_file = key_};
  }

  std::unique_ptr<testpki::TestCA> ca_;
  testpki::IssuedCert server_, one_, two_;
  std::string cert_, key_;
};

TEST_F(MutualTLSTest, SServerSeesCertificateReadFromDisk) {
  Process s({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", server_.cert_file, "-key",
             server_.key_file, "-CAfile", ca_->ca_file(), "-Verify", "1", "-verify_return_error",
             "-www"});
  ASSERT_TRUE(s.started());
  int port = startSServer(s);
  ASSERT_NE(port, 0) << s.output();
  std::string url = fmt::format("https://localhost:{}/", port);

  auto c = Client::New({.tls = tls()});
  ASSERT_TRUE(c) << c.error().message();
  auto r1 = (*c)->Do(Context::Background(), Request{.url = url});
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_NE(r1->body.find("nimbrook-cert-one"), std::string::npos) << r1->body;

  install(two_);
  (*c)->CloseIdleConnections();
  auto r2 = (*c)->Do(Context::Background(), Request{.url = url});
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_NE(r2->body.find("nimbrook-cert-two"), std::string::npos) << r2->body;
  EXPECT_EQ(r2->body.find("nimbrook-cert-one"), std::string::npos);

  // Without a certificate the peer refuses the handshake.
  auto bare = Client::New({.tls = {.ca_file = ca_->ca_file()}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->Do(Context::Background(), Request{.url = url}));
}

TEST_F(MutualTLSTest, TLS11OnlyPeerIsRefused) {
  Process s({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", server_.cert_file, "-key",
             server_.key_file, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"});
  ASSERT_TRUE(s.started());
  int port = startSServer(s);
  ASSERT_NE(port, 0) << s.output();

  // The peer really speaks TLS 1.1 to a client that allows it.
  Process control({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-tls1_1",
                   "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", ca_->ca_file()});
  ASSERT_TRUE(control.started());
  EXPECT_EQ(control.Wait(), 0) << control.output();
  EXPECT_NE(control.output().find("Protocol  : TLSv1.1"), std::string::npos) << control.output();

  auto c = Client::New({.tls = tls()});
  ASSERT_TRUE(c);
  std::string url = fmt::format("https://localhost:{}/", port);
  auto r = (*c)->Do(Context::Background(), Request{.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("protocol version"), std::string::npos) << r.error().message();
}

// A blocking TLS connection made from NewClientSSLContext; returns the response text.
Result<std::string> rawGet(SSL_CTX* ctx, int port, const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return base::Failf("connect failed");
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  auto prepared = PrepareClientSSL(ssl, host);
  bool ok = prepared && SSL_connect(ssl) == 1;
  if (ok) {
    std::string req = "GET /raw HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  long verify = SSL_get_verify_result(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  if (!ok) return base::Failf("handshake failed (verify result {})", verify);
  return out;
}

TEST_F(MutualTLSTest, SSLContextForOtherTransports) {
  auto server = hs::Server::Start(
      {.ca = ca_.get(), .client_certs = hs::ClientCertMode::kRequire},
      [](const hs::Request& r) { return hs::Response::Text(200, "hi " + r.peer_common_name); });
  ASSERT_TRUE(server) << server.error().message();
  int port = (*server)->port();

  auto ctx = NewClientSSLContext(tls());
  ASSERT_TRUE(ctx) << ctx.error().message();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto r = rawGet(ctx->get(), port, host);
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_NE(r->find("hi nimbrook-cert-one"), std::string::npos) << *r;
  }
  // The pair on disk is read again for the next connection.
  install(two_);
  auto r2 = rawGet(ctx->get(), port, "localhost");
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_NE(r2->find("hi nimbrook-cert-two"), std::string::npos) << *r2;

  // The server's name is checked, and so are the roots.
  EXPECT_FALSE(rawGet(ctx->get(), port, "wrong.example"));
  auto untrusted = NewClientSSLContext({.system_roots = false});
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE(rawGet(untrusted->get(), port, "localhost"));

  // The same checks as a client build.
  install(one_);
  ASSERT_TRUE(base::WriteFileAtomic(key_, two_.key_pem));
  auto bad = NewClientSSLContext(tls());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "loading client cert: tls: private key does not match public key");
}

}  // namespace
}  // namespace nimbrook::httpc
