// The EOS driver's Connect against openssl s_server, a TLS peer we did not write: refused
// certificates fail before anything is sent; trusted ones (an address SAN, IPv4 and IPv6, or a
// pinned self-signed leaf) complete the handshake and the request arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/files.h"
#include "internal/drivers/eos/eos.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::eos {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kOpenSSL = "/usr/bin/openssl";

// s_server -rev echoes what it receives, reversed, once a handshake completed: no HTTP answer,
// so a request that went out fails right after it was sent with its own echo.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, bool v6)
      : p_({"s_server", "-accept", v6 ? "[::1]:0" : "127.0.0.1:0", "-cert", cert, "-key", key,
            "-rev"},
           kOpenSSL) {
    auto deadline = Clock::now() + 10s;
    if (!p_.readUntil("ACCEPT", deadline) || !p_.readUntil("\n", deadline)) return;
    const std::string& out = p_.out();
    size_t line = out.find("ACCEPT");
    size_t colon = out.rfind(':', out.find('\n', line));
    if (colon != std::string::npos && colon > line) port_ = std::atoi(out.c_str() + colon + 1);
  }
  int port() const { return port_; }

 private:
  testutil::Subprocess p_;
  int port_ = 0;
};

TEST(EosTLSIntegration, ConnectAgainstSServer) {
  auto ca = testpki::TestCA::New("lab CA");
  auto other = testpki::TestCA::New("unknown CA");
  ASSERT_TRUE(ca && other);
  testutil::TempDir tmp;
  auto good = (*ca)->Issue("good", {.common_name = "leaf1", .ip_addresses = {"127.0.0.1", "::1"}});
  auto foreign =
      (*other)->Issue("foreign", {.common_name = "leaf1", .ip_addresses = {"127.0.0.1", "::1"}});
  auto misnamed = (*ca)->Issue("misnamed", {.common_name = "leaf2", .ip_addresses = {"127.0.0.2"}});
  ASSERT_TRUE(good && foreign && misnamed);
  const std::string selfCert = tmp.path() + "/self.pem", selfKey = tmp.path() + "/self-key.pem";
  auto made = testutil::RunCommand({kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", selfKey, "-out",
                                    selfCert, "-subj", "/CN=switch", "-days", "1"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string bundle = tmp.path() + "/routers.pem";
  ASSERT_TRUE(
      base::WriteFileAtomic(bundle, (*ca)->ca_pem() + *base::ReadFile(selfCert), {.mode = 0644}));

  struct Case {
    const char* name;
    std::string cert, key;
    bool v6;
    std::string want_error;  // empty: the request arrives
  };
  const std::vector<Case> cases = {
      {"unknown CA", foreign->cert_file, foreign->key_file, false,
       "tls: router certificate for 127.0.0.1 not trusted: unable to get local issuer "
       "certificate"},
      {"certificate for another address", misnamed->cert_file, misnamed->key_file, false,
       "tls: router certificate is not valid for 127.0.0.1"},
      {"trusted, IPv4", good->cert_file, good->key_file, false, ""},
      {"trusted, IPv6 in brackets", good->cert_file, good->key_file, true, ""},
      {"pinned self-signed leaf", selfCert, selfKey, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SServer s(tc.cert, tc.key, tc.v6);
    ASSERT_NE(s.port(), 0);
    Driver d;
    auto st = d.Connect(base::Context::Background(),
                        {.Host = tc.v6 ? "::1" : "127.0.0.1", .Port = s.port()},
                        {.Username = "admin", .Password = "pw", .RouterCAFile = bundle});
    ASSERT_FALSE(st);  // s_server is no eAPI endpoint in either case
    const std::string host = tc.v6 ? "[::1]" : "127.0.0.1";
    EXPECT_EQ(d.baseURL(), fmt::format("https://{}:{}/command-api", host, s.port()));
    if (tc.want_error.empty()) {
      // The handshake completed and the request went out: what came back is its own echo.
      EXPECT_TRUE(st.error().message().ends_with("Received HTTP/0.9 when not allowed"))
          << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), fmt::format("eAPI connect to 127.0.0.1: eAPI request: Post "
                                                  "\"https://127.0.0.1:{}/command-api\": {}",
                                                  s.port(), tc.want_error));
    }
  }
}

}  // namespace
}  // namespace nimbrook::eos
