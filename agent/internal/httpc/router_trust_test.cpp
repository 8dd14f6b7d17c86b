// Router TLS trust against a peer we did not write (openssl s_server) and certificates made by
// the openssl tool: pins, chains, names, addresses, and nothing sent to a refused peer.
#include "internal/httpc/router_trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/httpc/httpc.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::httpc {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace hs = httpsserver;

constexpr const char* kOpenSSL = "/usr/bin/openssl";

// A self-signed certificate for CN=switch with no SAN, as a switch makes for itself.
struct SelfSigned {
  std::string cert_file, key_file, pem;
};
SelfSigned makeSelfSigned(const std::string& dir, const std::string& name) {
  SelfSigned s{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem", ""};
  auto r = testutil::RunCommand({kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", s.key_file, "-out",
                                 s.cert_file, "-subj", "/CN=switch", "-days", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  s.pem = base::ReadFile(s.cert_file).value_or("");
  return s;
}

// openssl s_server on a loopback port of its choosing, answering every request with a page.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, bool v6 = false)
      : p_({"s_server", "-accept", v6 ? "[::1]:0" : "127.0.0.1:0", "-cert", cert, "-key", key,
            "-www"},
           kOpenSSL) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    if (!p_.readUntil("ACCEPT", deadline)) return;
    p_.readUntil("\n", deadline);
    const std::string& out = p_.out();
    size_t line = out.find("ACCEPT");
    size_t end = out.find('\n', line);
    size_t colon = out.rfind(':', end);
    if (colon != std::string::npos && colon > line) port_ = std::atoi(out.c_str() + colon + 1);
  }
  int port() const { return port_; }

 private:
  testutil::Subprocess p_;
  int port_ = 0;
};

class RouterTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New("router CA");
    auto other = testpki::TestCA::New("unknown CA");
    ASSERT_TRUE(ca && other);
    ca_ = std::move(*ca);
    other_ = std::move(*other);
    auto good = ca_->Issue("good", {.common_name = "switch1",
                                    .dns_names = {"switch1.lab"},
                                    .ip_addresses = {"127.0.0.1", "::1"}});
    auto foreign = other_->Issue("foreign", {.common_name = "switch1",
                                             .dns_names = {"switch1.lab"},
                                             .ip_addresses = {"127.0.0.1", "::1"}});
    auto misnamed = ca_->Issue(
        "misnamed",
        {.common_name = "switch2", .dns_names = {"switch2.lab"}, .ip_addresses = {"127.0.0.2"}});
    ASSERT_TRUE(good && foreign && misnamed);
    good_ = *good;
    foreign_ = *foreign;
    misnamed_ = *misnamed;
    self_ = makeSelfSigned(tmp_.path(), "self");
    stranger_ = makeSelfSigned(tmp_.path(), "stranger");
    bundle_ = tmp_.path() + "/routers.pem";
    // The operator's bundle: the lab CA and one switch's own certificate.
    ASSERT_TRUE(base::WriteFileAtomic(bundle_, ca_->ca_pem() + self_.pem, {.mode = 0644}));
  }

  std::shared_ptr<const RouterTrust> trust() {
    auto t = RouterTrust::Load(bundle_);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }

  Result<Response> get(const std::string& url) {
    auto c = Client::New({.timeout = 10s, .router_trust = trust()});
    if (!c) return base::Fail(c.error());
    return (*c)->Do(Context::Background(), Request{.url = url});
  }

  testutil::TempDir tmp_;
  std::unique_ptr<testpki::TestCA> ca_, other_;
  testpki::IssuedCert good_, foreign_, misnamed_;
  SelfSigned self_, stranger_;
  std::string bundle_;
};

TEST_F(RouterTrustTest, LibcurlAgainstSServer) {
  struct Case {
    const char* name;
    std::string cert, key;
    bool v6;
    std::string host;        // as written in the URL
    std::string want_error;  // empty: the handshake completes
  };
  const std::vector<Case> cases = {
      {"chain and address", good_.cert_file, good_.key_file, false, "127.0.0.1", ""},
      {"chain and IPv6 address", good_.cert_file, good_.key_file, true, "[::1]", ""},
      {"pinned self-signed leaf, no name check", self_.cert_file, self_.key_file, false,
       "127.0.0.1", ""},
      {"unknown CA", foreign_.cert_file, foreign_.key_file, false, "127.0.0.1",
       "tls: router certificate for 127.0.0.1 not trusted: unable to get local issuer "
       "certificate"},
      {"trusted CA, other address", misnamed_.cert_file, misnamed_.key_file, false, "127.0.0.1",
       "tls: router certificate is not valid for 127.0.0.1"},
      {"self-signed, not listed", stranger_.cert_file, stranger_.key_file, false, "127.0.0.1",
       "tls: router certificate for 127.0.0.1 not trusted: self-signed certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SServer s(tc.cert, tc.key, tc.v6);
    ASSERT_NE(s.port(), 0);
    std::string url = fmt::format("https://{}:{}/command-api", tc.host, s.port());
    auto r = get(url);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("s_server"), std::string::npos) << r->body;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + tc.want_error);
    }
  }
}

TEST_F(RouterTrustTest, RefusedPeerReceivesNoRequest) {
  for (const auto* ic : {&foreign_, &misnamed_}) {
    auto server = hs::Server::Start({.cert_file = ic->cert_file, .key_file = ic->key_file},
                                    [](const hs::Request&) { return hs::Response::Text(200, ""); });
    ASSERT_TRUE(server) << server.error().message();
    auto r = get((*server)->URL() + "/command-api");
    ASSERT_FALSE(r);
    EXPECT_GE((*server)->Connections(), 1u);
    EXPECT_TRUE((*server)->Requests().empty());
  }
}

// A blocking TLS connection from a NewRouterSSLContext context; whether the handshake passed.
bool rawHandshake(SSL_CTX* ctx, int port, const std::string& host, std::string* why) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = PrepareRouterSSL(ssl, host) && SSL_connect(ssl) == 1;
  if (auto e = RouterVerifyError(ssl)) *why = e->message();
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

TEST_F(RouterTrustTest, RawSocketContext) {
  auto ctx = NewRouterSSLContext(trust());
  ASSERT_TRUE(ctx) << ctx.error().message();
  {
    SServer s(self_.cert_file, self_.key_file);
    std::string why;
    EXPECT_TRUE(rawHandshake(ctx->get(), s.port(), "127.0.0.1", &why)) << why;
  }
  {
    SServer s(good_.cert_file, good_.key_file);
    std::string why;
    EXPECT_TRUE(rawHandshake(ctx->get(), s.port(), "switch1.lab", &why)) << why;
    EXPECT_FALSE(rawHandshake(ctx->get(), s.port(), "switch9.lab", &why));
    EXPECT_EQ(why, "tls: router certificate is not valid for switch9.lab");
  }
}

TEST_F(RouterTrustTest, VerifyPEMTable) {
  auto t = trust();
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    std::string leaf, chain, host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"name", good_.cert_pem, "", "switch1.lab", true},
      {"wrong name", good_.cert_pem, "", "switch1.lab.evil", false},
      {"address", good_.cert_pem, "", "127.0.0.1", true},
      {"bracketed IPv6", good_.cert_pem, "", "[::1]", true},
      {"address not in SAN", good_.cert_pem, "", "127.0.0.3", false},
      {"pin, any host", self_.pem, "", "anything.example", true},
      {"pin, empty host", self_.pem, "", "", true},
      {"not pinned, empty host", good_.cert_pem, "", "", false},
      {"unknown CA", foreign_.cert_pem, "", "127.0.0.1", false},
      {"unknown CA, its root sent as chain", foreign_.cert_pem, other_->ca_pem(), "127.0.0.1",
       false},
      {"no certificate", "", "", "127.0.0.1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(bool(t->VerifyPEM(tc.leaf, tc.chain, tc.host)), tc.ok);
  }
  // The CA alone pins nothing: a leaf it signed still needs its name.
  auto caOnly = RouterTrust::FromPEM(ca_->ca_pem(), false);
  ASSERT_TRUE(caOnly);
  EXPECT_FALSE((*caOnly)->VerifyPEM(misnamed_.cert_pem, "", "127.0.0.1"));
  EXPECT_TRUE((*caOnly)->VerifyPEM(misnamed_.cert_pem, "", "127.0.0.2"));
}

TEST_F(RouterTrustTest, LoadErrors) {
  auto none = RouterTrust::Load("");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)->bundle_count(), 0);
  EXPECT_EQ(trust()->bundle_count(), 2);

  std::string missing = tmp_.path() + "/absent.pem";
  auto m = RouterTrust::Load(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "reading router CA file " + missing + ": open " + missing +
                                     ": no such file or directory");

  std::string junk = tmp_.path() + "/junk.pem";
  ASSERT_TRUE(base::WriteFileAtomic(junk, "not a certificate\n", {.mode = 0644}));
  auto j = RouterTrust::Load(junk);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "router CA file " + junk + " holds no certificate");
}

}  // namespace
}  // namespace nimbrook::httpc
