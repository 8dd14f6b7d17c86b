#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/webui/test_util.h"
#include "internal/webui/webui.h"
#include "testing/fakecore/fake_core.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::webui::testing {

// A manager on a fake clock against an in-process fake core, with two routers, a credential
// file in a temporary directory and a sign-in signer whose keys the core publishes.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = fakecore::FakeCore::Start();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto c = client::CoreClient::NewWithoutClientCert(core_->URL(), "tok", core_->CAFile());
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    core_->SetJWKS(signer_.JWKS("k1"));
    routers_ = {{.ID = "r1", .Host = "10.0.0.1", .Platform = "junos"},
                {.ID = "r&2#x", .Host = "edge<2>", .Platform = "eos"}};
  }

  ManagerConfig config() {
    ManagerConfig cfg;
    cfg.AgentID = "agent-1";
    cfg.AgentVersion = "1.2.3";
    cfg.AgentRuntime = "docker";
    cfg.CoreURL = core_->URL() + "/";
    cfg.Core = client_;
    cfg.SessionSecret = "agent-token";
    cfg.Logger = log_.logger();
    cfg.Routers = [this] { return routers_; };
    cfg.AuthFilePath = dir_.path() + "/auth.yaml";
    cfg.Clock = &clock_;
    cfg.Getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return cfg;
  }
  Manager& manager() {
    if (!mgr_) mgr_ = std::make_unique<Manager>(config());
    return *mgr_;
  }

  int64_t nowSec() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }
  // A session cookie issued `age` seconds ago.
  std::string cookie(int64_t age = 0, std::string name = "Ann") {
    return "nimbrook_session=" + *manager().signer().Sign("u1", name, "admin", "o1", nowSec() - age,
                                                          nowSec() - age + 43200);
  }
  SessionPayload session(int64_t age = 0) {
    return SessionPayload{.Sub = "u1",
                          .Name = "Ann",
                          .Role = "admin",
                          .OrgID = "o1",
                          .IssuedAt = nowSec() - age,
                          .ExpiresAt = nowSec() - age + 43200};
  }

  // One request through a handler, built as the server builds it.
  static httpd::Response call(const httpd::Handler& h, std::string method, std::string target,
                              std::vector<httpd::Header> headers = {}, std::string body = "",
                              std::string remote = "127.0.0.1:5555") {
    httpd::Request req;
    req.method = std::move(method);
    req.target = target;
    size_t q = target.find('?');
    req.rawPath = target.substr(0, q);
    req.path = req.rawPath;
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.headers = std::move(headers);
    if (req.HeaderValue("Host").empty()) req.headers.push_back({"Host", "127.0.0.1:8080"});
    req.body = std::move(body);
    req.remoteAddr = std::move(remote);
    httpd::Response res;
    h(req, res);
    return res;
  }

  base::FakeClock clock_;
  base::CapturedLog log_;
  testutil::TempDir dir_;
  std::unique_ptr<fakecore::FakeCore> core_;
  std::shared_ptr<client::CoreClient> client_;
  TestSigner signer_;
  std::vector<RouterSummary> routers_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Manager> mgr_;
};

}  // namespace nimbrook::webui::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrook::webui::testing {

inline int freePort() { return testutil::FreeLoopbackPort(); }

// Sends one raw request to 127.0.0.1:port and reads until the server closes (or 5 s).
inline std::string rawExchange(int port, const std::string& request) {
  return testutil::ExchangeLoopback(port, request, std::chrono::seconds(5));
}

inline std::string get(int port, const std::string& path, const std::string& host) {
  return rawExchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

}  // namespace nimbrook::webui::testing
