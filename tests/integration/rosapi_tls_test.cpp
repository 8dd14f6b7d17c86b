// The RouterOS API client's TLS dial against openssl s_server, a TLS peer we did not write:
// a certificate of an unknown CA or for another address fails before any byte of the login
// reaches the peer; a trusted or pinned one logs in against a canned "!done".
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/base/files.h"
#include "internal/httpc/router_trust.h"
#include "internal/rosapi/rosapi.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::rosapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// s_server sends its standard input once a handshake completed and prints what it receives;
// it closes at the end of its input, so the canned reply is followed by zero bytes, which the
// client reads as empty words between replies and ignores. The feeding cat ends with s_server.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, const std::string& replyFile)
      : p_({"-c", "exec /usr/bin/openssl s_server -accept 127.0.0.1:0 -cert '" + cert + "' -key '" +
                      key + "' < <(exec cat '" + replyFile + "' /dev/zero)"},
           "/bin/bash") {
    auto deadline = Clock::now() + 10s;
    if (!p_.readUntil("ACCEPT", deadline) || !p_.readUntil("\n", deadline)) return;
    const std::string& out = p_.out();
    size_t line = out.find("ACCEPT");
    size_t colon = out.rfind(':', out.find('\n', line));
    if (colon != std::string::npos && colon > line) port_ = std::atoi(out.c_str() + colon + 1);
  }
  int port() const { return port_; }
  testutil::Subprocess& proc() { return p_; }

 private:
  testutil::Subprocess p_;
  int port_ = 0;
};

TEST(RosAPITLSIntegration, DialAgainstSServer) {
  auto ca = testpki::TestCA::New("lab CA");
  auto other = testpki::TestCA::New("unknown CA");
  ASSERT_TRUE(ca && other);
  testutil::TempDir tmp;
  auto good = (*ca)->Issue("good", {.common_name = "r1", .ip_addresses = {"127.0.0.1"}});
  auto foreign = (*other)->Issue("foreign", {.common_name = "r1", .ip_addresses = {"127.0.0.1"}});
  auto misnamed = (*ca)->Issue("misnamed", {.common_name = "r2", .ip_addresses = {"127.0.0.2"}});
  ASSERT_TRUE(good && foreign && misnamed);
  const std::string selfCert = tmp.path() + "/self.pem", selfKey = tmp.path() + "/self-key.pem";
  auto made = testutil::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", selfKey, "-out",
                                    selfCert, "-subj", "/CN=mikrotik", "-days", "1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string bundle = tmp.path() + "/routers.pem";
  ASSERT_TRUE(
      base::WriteFileAtomic(bundle, (*ca)->ca_pem() + *base::ReadFile(selfCert), {.mode = 0644}));
  auto trust = httpc::RouterTrust::Load(bundle);
  ASSERT_TRUE(trust) << trust.error().message();
  const std::string reply = tmp.path() + "/reply.bin";
  std::ofstream(reply, std::ios::binary) << std::string("\x05!done\x00", 7);

  struct Case {
    const char* name;
    std::string cert, key;
    std::string want_error;  // after "tls connect to 127.0.0.1:<port>: "; empty: logged in
  };
  const std::vector<Case> cases = {
      {"unknown CA", foreign->cert_file, foreign->key_file,
       "tls: router certificate for 127.0.0.1 not trusted: unable to get local issuer "
       "certificate"},
      {"certificate for another address", misnamed->cert_file, misnamed->key_file,
       "tls: router certificate is not valid for 127.0.0.1"},
      {"trusted", good->cert_file, good->key_file, ""},
      {"pinned self-signed leaf", selfCert, selfKey, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SServer s(tc.cert, tc.key, reply);
    ASSERT_NE(s.port(), 0) << s.proc().err();
    auto c = Client::DialTLS(base::Context::Background(), "127.0.0.1", s.port(), "admin",
                             "pw-never-seen", {.trust = *trust});
    if (tc.want_error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      // The login reached the peer.
      EXPECT_TRUE(s.proc().readUntil("/login", Clock::now() + 10s)) << s.proc().out();
      (void)(*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(),
                fmt::format("tls connect to 127.0.0.1:{}: {}", s.port(), tc.want_error));
      // Give s_server the time to print anything it might have received.
      (void)s.proc().readUntil("/login", Clock::now() + 500ms);
      EXPECT_EQ(s.proc().out().find("/login"), std::string::npos) << s.proc().out();
      EXPECT_EQ(s.proc().out().find("pw-never-seen"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nimbrook::rosapi
