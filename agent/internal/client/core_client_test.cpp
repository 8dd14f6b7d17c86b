#include "internal/client/core_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "internal/schemas/envelope/envelope.h"
#include "testing/fakecore/fake_core.h"

namespace nimbrook::client {
namespace {

using httpsserver::Response;
using nlohmann::json;
using nlohmann::ordered_json;

std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

// A state payload written from a tree, as a collector writes its records.
envelope::PayloadFunc stateOf(json state) {
  return [state = std::move(state)](envelope::Writer& w) { return w.Value(state); };
}

// The U+FFFD that stands for each byte of invalid UTF-8 in what is sent.
const std::string kBad = "\xEF\xBF\xBD";

class CoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecore::Options o;
    o.agent_id = "agent-1";
    auto core = fakecore::FakeCore::Start(o);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    client_ = makeClient(core_->URL(), "tok-1");
  }

  std::shared_ptr<CoreClient> makeClient(const std::string& url, const std::string& token) {
    auto c = CoreClient::NewWithoutClientCert(url, token, core_->CAFile());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakecore::FakeCore> core_;
  std::shared_ptr<CoreClient> client_;
};

TEST_F(CoreClientTest, PollJob) {
  auto none = client_->PollJob(ctx_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value()) << "204 is no job and no error";

  core_->EnqueueJob({{"job_id", "j1"}, {"operation", "health_check"}, {"router_id", "r1"}});
  auto one = client_->PollJob(ctx_);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->JobID, "j1");
  EXPECT_EQ((*one)->Operation, "health_check");

  core_->PushReply("/api/v1/jobs", Response::Text(500, "internal detail"));
  auto failed = client_->PollJob(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "poll returned HTTP 500");

  core_->PushReply("/api/v1/jobs", Response::JSON(200, R"({"job_id":5})"));
  auto bad = client_->PollJob(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decoding job: ")) << bad.error().message();
}

// Status texts per call: which ones carry the body, and the exact wording.
TEST_F(CoreClientTest, StatusMessages) {
  struct Case {
    std::string path;
    std::function<std::optional<base::Error>()> call;
    std::string want;
  };
  const std::string body = "nope";
  std::vector<Case> cases = {
      {"/api/v1/agents/agent-1/routers",
       [&] {
         auto r = client_->GetAssignedRouters(ctx_, "agent-1");
         return r ? std::nullopt : std::optional(r.error());
       },
       "get routers returned HTTP 403: nope"},
      {"/api/v1/artifacts/a1",
       [&] {
         auto r = client_->DownloadArtifact(ctx_, "a1");
         return r ? std::nullopt : std::optional(r.error());
       },
       "artifact download returned HTTP 403"},
      {"/api/v1/agents/agent-1/token/refresh",
       [&] {
         auto r = client_->RefreshToken(ctx_, "agent-1");
         return r ? std::nullopt : std::optional(r.error());
       },
       "token refresh returned HTTP 403: nope"},
      {"/api/v1/agents/agent-1/csr",
       [&] {
         auto r = client_->SubmitCSR(ctx_, "agent-1", "pem");
         return r ? std::nullopt : std::optional(r.error());
       },
       "CSR submission returned HTTP 403: nope"},
      {"/api/v1/agents/agent-1/web-ui-policy",
       [&] {
         auto r = client_->GetWebUIPolicy(ctx_, "agent-1");
         return r ? std::nullopt : std::optional(r.error());
       },
       "get web-ui-policy returned HTTP 403: nope"},
      {"/api/v1/agent-ui/jwks.json",
       [&] {
         auto r = client_->GetAgentUIJWKS(ctx_);
         return r ? std::nullopt : std::optional(r.error());
       },
       "get agent-ui jwks returned HTTP 403: nope"},
      {"/api/v1/agents/agent-1/web-ui-cert",
       [&] {
         auto r = client_->MintWebUICert(ctx_, "agent-1", "pem", std::nullopt);
         return r ? std::nullopt : std::optional(r.error());
       },
       "web-ui-cert HTTP 403: nope"},
      {"/api/v1/agent/events",
       [&] {
         auto r = client_->UpdateJobStatus(ctx_, "agent-1", "j1", "deploying");
         return r ? std::nullopt : std::optional(r.error());
       },
       "post job.status returned HTTP 403: nope"},
  };
  for (auto& c : cases) {
    core_->PushReply(c.path, Response::Text(403, body));
    auto err = c.call();
    ASSERT_TRUE(err.has_value()) << c.path;
    EXPECT_EQ(err->message(), c.want) << c.path;
  }
}

// A core failing with a huge body: each error text keeps 4 KiB of it (never splitting a
// character) and the whole size, so a loop that logs its failure every pass writes records
// of a few KiB, not megabytes.
TEST_F(CoreClientTest, HugeErrorBodiesAreCutOnceForEveryCall) {
  struct Case {
    std::string path;
    std::function<std::optional<base::Error>()> call;
    std::string prefix;
  };
  auto errOf = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  const std::vector<Case> cases = {
      {"/api/v1/agents/agent-1/routers",
       [&] { return errOf(client_->GetAssignedRouters(ctx_, "agent-1")); },
       "get routers returned HTTP 500: "},
      {"/api/v1/agents/agent-1/token/refresh",
       [&] { return errOf(client_->RefreshToken(ctx_, "agent-1")); },
       "token refresh returned HTTP 500: "},
      {"/api/v1/agents/agent-1/csr",
       [&] { return errOf(client_->SubmitCSR(ctx_, "agent-1", "p")); },
       "CSR submission returned HTTP 500: "},
      {"/api/v1/agents/agent-1/web-ui-policy",
       [&] { return errOf(client_->GetWebUIPolicy(ctx_, "agent-1")); },
       "get web-ui-policy returned HTTP 500: "},
      {"/api/v1/agent-ui/jwks.json", [&] { return errOf(client_->GetAgentUIJWKS(ctx_)); },
       "get agent-ui jwks returned HTTP 500: "},
      {"/api/v1/agent/events",
       [&] { return errOf(client_->Heartbeat(ctx_, "agent-1", "1", {}, "", {}, {})); },
       "post agent.heartbeat returned HTTP 500: "},
  };
  const struct {
    const char* name;
    std::string body;
    std::string kept;  // the part of the body the error keeps
  } bodies[] = {
      {"5 MB of text", std::string(5'000'000, 'x'),
       std::string(4096, 'x') + " ... [5000000 bytes]"},
      // "é" is two bytes; the one at 4095..4096 would be split, so the cut falls before it.
      {"a character across the cut", std::string(4095, 'a') + "\xc3\xa9" + std::string(100, 'b'),
       std::string(4095, 'a') + " ... [4197 bytes]"},
      {"exactly 4 KiB", std::string(4096, 'y'), std::string(4096, 'y')},
  };
  base::CapturedLog log;
  for (const auto& b : bodies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(b.name) + " " + c.path);
      core_->PushReply(c.path, Response::Text(500, b.body));
      auto err = c.call();
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.prefix + b.kept);
      log.logger().Warn("token-refresh: failed", {{"err", *err}});
    }
  }
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 8192u);
}

TEST_F(CoreClientTest, EventPostOnlyTwoHundredFourSucceeds) {
  core_->PushReply("/api/v1/agent/events", Response::Text(200, "{\"ok\":true}"));
  auto st = client_->Heartbeat(ctx_, "agent-1", "1.0.0", {"deploy"}, "", {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "post agent.heartbeat returned HTTP 200: {\"ok\":true}");
  EXPECT_TRUE(client_->Heartbeat(ctx_, "agent-1", "1.0.0", {"deploy"}, "", {}, {}));
}

TEST_F(CoreClientTest, EgressPingStatuses) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true}, {204, true}, {201, false}, {500, false}};
  for (const auto& c : cases) {
    core_->PushReply("/api/v1/agent/egress-ping", Response::Text(c.status, "x"));
    auto st = client_->EgressPing(ctx_, core_->URL());
    EXPECT_EQ(st.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(),
                fmt::format("egress-ping {} returned HTTP {}", core_->URL(), c.status));
    }
  }
  auto reqs = core_->Requests();
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok-1") << "the echo host gets the token";
}

TEST_F(CoreClientTest, MintWebUICertKeepsFiveHundredBytesOfBody) {
  core_->PushReply("/api/v1/agents/agent-1/web-ui-cert",
                   Response::Text(400, std::string(500, 'a') + std::string(1500, 'b')));
  auto r = client_->MintWebUICert(ctx_, "agent-1", "pem", std::vector<std::string>{"10.0.0.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "web-ui-cert HTTP 400: " + std::string(500, 'a'));
  auto req = core_->Requests().back();
  EXPECT_EQ(req.body, R"({"csr_pem":"pem","sans":["10.0.0.1"]})");

  (void)client_->MintWebUICert(ctx_, "agent-1", "pem", std::nullopt);
  EXPECT_EQ(core_->Requests().back().body, R"({"csr_pem":"pem","sans":null})");
}

TEST(MaskSecrets, Table) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"nothing to mask", "plain body", {"tok"}, "plain body"},
      {"no secrets at all", "tok", {}, "tok"},
      {"empty secrets mask nothing", "a tok b", {"", ""}, "a tok b"},
      {"every occurrence", "tok,tok tok", {"tok"}, "***,*** ***"},
      {"adjacent", "toktok", {"tok"}, "******"},
      {"the header value goes whole, the bare token too",
       "Authorization: Bearer eyJ.a.b\ntoken=eyJ.a.b",
       {"eyJ.a.b", "Bearer eyJ.a.b"},
       "Authorization: ***\ntoken=***"},
      {"two tokens (sent and current)", "old=t1 new=t2", {"t1", "t2"}, "old=*** new=***"},
      {"a secret that looks like the mask", "x***x", {"***"}, "x***x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::MaskSecrets(c.text, c.secrets), c.want) << c.name;
  }
  // Masked before it is cut: a token across the cut leaves no start of itself behind.
  const std::string body = std::string(4094, 'x') + "Bearer secret-token" + std::string(100, 'y');
  EXPECT_EQ(internal::ReplyText(body, {"secret-token"}, 4096),
            std::string(4094, 'x') + "Be ... [4213 bytes]");
  EXPECT_EQ(internal::ReplyText("short tok", {"tok"}, 4096), "short ***");
}

// A core or proxy that echoes the request (headers in a 401 body, a broken JSON reply quoting
// it) never gets the agent's token into an error text, and so into the log.
TEST_F(CoreClientTest, EchoedTokenNeverReachesAnError) {
  const std::string token = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJhZ2VudC0xIn0.c2lnbmF0dXJl";
  client_->SetAgentToken(token);
  core_->server().SetHandler([](const httpsserver::Request& r) {
    const std::string auth = r.header("Authorization");
    if (r.path == "/api/v1/jobs") {
      return Response::JSON(200, R"({"job_id": ")" + auth);  // unterminated: quoted back
    }
    return Response::Text(401, "you sent: Authorization: " + auth + "\n{\"token\":\"" +
                                   auth.substr(7) + "\"}\n" + std::string(600, '.') + auth);
  });
  auto errOf = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  const std::vector<std::pair<std::string, std::function<std::optional<base::Error>()>>> calls = {
      {"routers", [&] { return errOf(client_->GetAssignedRouters(ctx_, "agent-1")); }},
      {"refresh", [&] { return errOf(client_->RefreshToken(ctx_, "agent-1")); }},
      {"csr", [&] { return errOf(client_->SubmitCSR(ctx_, "agent-1", "p")); }},
      {"policy", [&] { return errOf(client_->GetWebUIPolicy(ctx_, "agent-1")); }},
      {"web-ui-cert",
       [&] { return errOf(client_->MintWebUICert(ctx_, "agent-1", "p", std::nullopt)); }},
      {"heartbeat",
       [&] { return errOf(client_->Heartbeat(ctx_, "agent-1", "1", {}, "", {}, {})); }},
      {"state",
       [&] {
         return errOf(client_->SubmitState(ctx_, "agent-1", stateOf({{"router_id", "r"}})));
       }},
      {"poll", [&] { return errOf(client_->PollJob(ctx_)); }},
  };
  base::CapturedLog log;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto err = call();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message().find(token.substr(0, 12)), std::string::npos) << err->message();
    EXPECT_EQ(err->message().find("eyJ"), std::string::npos) << err->message();
    if (name != "poll") {
      EXPECT_NE(err->message().find("Authorization: ***"), std::string::npos) << err->message();
    }
    log.logger().Warn("heartbeat failed", {{"err", *err}});
  }
  // The requests did carry it: only the replies' texts are masked.
  EXPECT_EQ(core_->Requests().back().header("Authorization"), "Bearer " + token);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
}

TEST_F(CoreClientTest, AuthorizationHeader) {
  auto anon = makeClient(core_->URL(), "");
  core_->PutArtifact("a1", {{"id", "a1"}});
  ASSERT_TRUE(anon->PollJob(ctx_));
  ASSERT_TRUE(anon->DownloadArtifact(ctx_, "a1"));
  ASSERT_TRUE(anon->GetAssignedRouters(ctx_, "agent-1"));
  ASSERT_TRUE(anon->Heartbeat(ctx_, "agent-1", "", {}, "", {}, {}));
  for (const auto& r : core_->Requests()) {
    EXPECT_FALSE(r.has_header("Authorization")) << "empty token sends none: " << r.path;
  }
  core_->server().ClearRequests();

  ASSERT_TRUE(client_->GetAgentUIJWKS(ctx_));
  EXPECT_FALSE(core_->Requests().back().has_header("Authorization")) << "key set never";

  ASSERT_TRUE(client_->PollJob(ctx_));
  EXPECT_EQ(core_->Requests().back().header("Authorization"), "Bearer tok-1");
  client_->SetAgentToken("tok-2");
  ASSERT_TRUE(client_->PollJob(ctx_));
  EXPECT_EQ(core_->Requests().back().header("Authorization"), "Bearer tok-2");
}

TEST_F(CoreClientTest, RequestShapes) {
  ASSERT_TRUE(client_->RefreshToken(ctx_, "agent-1"));
  auto refresh = core_->Requests().back();
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.body, "");
  EXPECT_FALSE(refresh.has_header("Content-Type")) << "no body, no content type";

  (void)client_->SubmitCSR(ctx_, "agent-1", "-----BEGIN CERTIFICATE REQUEST-----\n");
  auto csr = core_->Requests().back();
  EXPECT_EQ(csr.body, R"({"csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\n"})");
  EXPECT_EQ(csr.header("Content-Type"), "application/json");
}

TEST_F(CoreClientTest, PathsAreAppendedAndIdsEscaped) {
  auto slash = makeClient(core_->URL() + "/", "tok-1");
  (void)slash->PollJob(ctx_);
  EXPECT_EQ(core_->Requests().back().path, "//api/v1/jobs") << "nothing normalises the slash";

  (void)client_->DownloadArtifact(ctx_, "a/../b");
  EXPECT_EQ(core_->Requests().back().target, "/api/v1/artifacts/a%2F..%2Fb");
  (void)client_->GetAssignedRouters(ctx_, "..");
  EXPECT_EQ(core_->Requests().back().target, "/api/v1/agents/%2E%2E/routers");

  const std::string uuid = "3f2b1c4d-0a1b-4c2d-8e9f-0123456789ab";
  core_->PutArtifact(uuid, {{"id", uuid}, {"platform", "demo"}});
  auto a = client_->DownloadArtifact(ctx_, uuid);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(core_->Requests().back().target, "/api/v1/artifacts/" + uuid);
  EXPECT_EQ(a->Platform, "demo");
}

TEST_F(CoreClientTest, Redirects) {
  const std::string port = std::to_string(core_->server().port());
  Response toHTTP = Response::Text(302, "");
  toHTTP.headers.push_back({"Location", "http://127.0.0.1:" + port + "/api/v1/jobs"});
  core_->PushReply("/api/v1/jobs", toHTTP);
  auto refused = client_->PollJob(ctx_);
  ASSERT_FALSE(refused) << "a redirect to http:// is refused";
  EXPECT_TRUE(refused.error().message().starts_with("polling jobs: ")) << refused.error().message();

  core_->server().ClearRequests();
  Response otherHost = Response::Text(302, "");
  otherHost.headers.push_back({"Location", "https://localhost:" + port + "/api/v1/jobs"});
  core_->PushReply("/api/v1/jobs", otherHost);
  auto followed = client_->PollJob(ctx_);
  ASSERT_TRUE(followed) << followed.error().message();
  auto reqs = core_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(reqs[1].has_header("Authorization")) << "Authorization never leaves the host";
}

TEST_F(CoreClientTest, TransportFailuresAreWrapped) {
  core_->server().AddFault({.path = "/api/v1/jobs", .drop = true});
  auto r = client_->PollJob(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("polling jobs: Get \"" + core_->URL() + "/api/v1/jobs\": "))
      << r.error().message();

  core_->server().AddFault({.path = "/api/v1/agent/events", .drop = true});
  auto st = client_->UpdateJobStatus(ctx_, "agent-1", "j", "deploying");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("post job.status event: ")) << st.error().message();

  core_->server().AddFault({.path = "/api/v1/jobs", .hang = true});
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto timed = client_->PollJob(short_ctx);
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::IsDeadlineExceeded(timed.error())) << timed.error().message();

  // A URL that does not parse fails with the request builder's error as it stands.
  auto unbuilt = makeClient("https://[::1", "tok-1");
  auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  const std::vector<std::pair<std::string, std::function<std::optional<base::Error>()>>> calls = {
      {"/api/v1/jobs", [&] { return errorOf(unbuilt->PollJob(ctx_)); }},
      {"/api/v1/agents/agent-1/routers",
       [&] { return errorOf(unbuilt->GetAssignedRouters(ctx_, "agent-1")); }},
      {"/api/v1/agent-ui/jwks.json", [&] { return errorOf(unbuilt->GetAgentUIJWKS(ctx_)); }},
      {"/api/v1/agent/events",
       [&] { return errorOf(unbuilt->UpdateJobStatus(ctx_, "agent-1", "j", "deploying")); }},
      {"/api/v1/agent/egress-ping",
       [&] { return errorOf(unbuilt->EgressPing(ctx_, "https://[::1")); }},
  };
  for (const auto& [path, call] : calls) {
    auto err = call();
    ASSERT_TRUE(err.has_value()) << path;
    EXPECT_TRUE(err->message().starts_with("parse \"https://[::1" + path + "\": "))
        << err->message();
  }
}

// A core that reads a request and then closes the connection without answering. A call that
// hands something out or changes something arrives once, body and all, and fails; the poll goes
// out on a connection of its own. A read of what the core holds may go again on a new one.
TEST_F(CoreClientTest, ACallThatMayHaveRunArrivesOnce) {
  const std::string unanswered =
      ": the connection ended after the request went out and before any answer; it may have "
      "been received, so it is not sent again";
  const std::string events = "/api/v1/agent/events";
  auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  JobResult result;
  result.Status = "success";
  result.Logs = {"applied"};
  struct Case {
    std::string name, path;
    std::function<std::optional<base::Error>()> call;
    std::string want_err;  // empty: sent again and answered
    bool fresh = false;
  };
  const Case cases[] = {
      {"job result", events,
       [&] { return errorOf(client_->SubmitJobResult(ctx_, "agent-1", "j1", result)); },
       "post job.result event: Post \"" + core_->URL() + events + "\"" + unanswered},
      {"job status", events,
       [&] { return errorOf(client_->UpdateJobStatus(ctx_, "agent-1", "j1", "deploying")); },
       "post job.status event: Post \"" + core_->URL() + events + "\"" + unanswered},
      {"state", events,
       [&] {
         return errorOf(client_->SubmitState(ctx_, "agent-1", stateOf({{"router_id", "r1"}})));
       },
       "post agent.state event: Post \"" + core_->URL() + events + "\"" + unanswered},
      {"heartbeat", events,
       [&] {
         return errorOf(client_->Heartbeat(ctx_, "agent-1", "1.0.0", {"deploy"}, "", {}, {}));
       },
       "post agent.heartbeat event: Post \"" + core_->URL() + events + "\"" + unanswered},
      {"token refresh", "/api/v1/agents/agent-1/token/refresh",
       [&] { return errorOf(client_->RefreshToken(ctx_, "agent-1")); },
       "refreshing token: Post \"" + core_->URL() + "/api/v1/agents/agent-1/token/refresh\"" +
           unanswered},
      {"CSR", "/api/v1/agents/agent-1/csr",
       [&] { return errorOf(client_->SubmitCSR(ctx_, "agent-1", "csr")); },
       "submitting CSR: Post \"" + core_->URL() + "/api/v1/agents/agent-1/csr\"" + unanswered},
      {"web UI certificate", "/api/v1/agents/agent-1/web-ui-cert",
       [&] { return errorOf(client_->MintWebUICert(ctx_, "agent-1", "csr", std::nullopt)); },
       "web-ui-cert request: Post \"" + core_->URL() + "/api/v1/agents/agent-1/web-ui-cert\"" +
           unanswered},
      {"job poll", "/api/v1/jobs", [&] { return errorOf(client_->PollJob(ctx_)); },
       "polling jobs: Get \"" + core_->URL() + "/api/v1/jobs\"" + unanswered, true},
      {"routers", "/api/v1/agents/agent-1/routers",
       [&] { return errorOf(client_->GetAssignedRouters(ctx_, "agent-1")); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A connection kept alive from an earlier call, as a running agent has one.
    ASSERT_TRUE(client_->GetWebUIPolicy(ctx_, "agent-1"));
    const uint64_t warm = core_->Requests().back().connection_id;
    const size_t before = core_->Requests().size();
    core_->server().AddFault({.path = tc.path, .drop = true});
    auto err = tc.call();
    const auto all = core_->Requests();
    std::vector<httpsserver::Request> got(all.begin() + before, all.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].connection_id == warm, !tc.fresh);
    if (tc.want_err.empty()) {
      EXPECT_FALSE(err) << err->message();
      ASSERT_EQ(got.size(), 2u) << "a read goes again on a new connection";
      EXPECT_NE(got[1].connection_id, warm);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), tc.want_err);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, tc.path);
  }
  EXPECT_TRUE(core_->Events().empty()) << "no event reached the core's handler";
}

// A reply whose headers arrived but whose body broke off, or passed the bound, is worded per
// call: a 200 body the call decodes did not decode, the key set returns the read's own failure,
// a status message without the body stays that message, and the rest stay transport failures.
TEST_F(CoreClientTest, BodyThatCannotBeRead) {
  constexpr size_t kBound = 16;
  httpc::ClientOptions opts;
  opts.tls.ca_file = core_->CAFile();
  opts.max_body_bytes = kBound;
  auto http = httpc::Client::New(std::move(opts));
  ASSERT_TRUE(http) << http.error().message();
  CoreClient bounded(core_->URL(), "tok-1", std::move(*http));

  const std::string url = core_->URL();
  const std::string echo = url + "/echo";
  auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  struct Case {
    std::string path;
    int status;
    std::function<std::optional<base::Error>(CoreClient&)> call;
    std::string want;  // the whole message, or its start when it carries the read's failure
    bool exact = false;
  };
  auto via = [&](const std::string& method, const std::string& path) {
    return method + " \"" + url + path + "\": ";
  };
  const std::vector<Case> cases = {
      {"/api/v1/agents/agent-1/routers", 200,
       [&](CoreClient& c) { return errorOf(c.GetAssignedRouters(ctx_, "agent-1")); },
       "decoding routers: " + via("Get", "/api/v1/agents/agent-1/routers")},
      {"/api/v1/jobs", 200, [&](CoreClient& c) { return errorOf(c.PollJob(ctx_)); },
       "decoding job: " + via("Get", "/api/v1/jobs")},
      {"/api/v1/jobs", 500, [&](CoreClient& c) { return errorOf(c.PollJob(ctx_)); },
       "poll returned HTTP 500", true},
      {"/api/v1/artifacts/a1", 200,
       [&](CoreClient& c) { return errorOf(c.DownloadArtifact(ctx_, "a1")); },
       "decoding artifact: " + via("Get", "/api/v1/artifacts/a1")},
      {"/api/v1/artifacts/a1", 404,
       [&](CoreClient& c) { return errorOf(c.DownloadArtifact(ctx_, "a1")); },
       "artifact download returned HTTP 404", true},
      {"/api/v1/agents/agent-1/token/refresh", 200,
       [&](CoreClient& c) { return errorOf(c.RefreshToken(ctx_, "agent-1")); },
       "decoding refresh response: " + via("Post", "/api/v1/agents/agent-1/token/refresh")},
      {"/api/v1/agents/agent-1/csr", 200,
       [&](CoreClient& c) { return errorOf(c.SubmitCSR(ctx_, "agent-1", "pem")); },
       "decoding CSR response: " + via("Post", "/api/v1/agents/agent-1/csr")},
      {"/api/v1/agents/agent-1/web-ui-policy", 200,
       [&](CoreClient& c) { return errorOf(c.GetWebUIPolicy(ctx_, "agent-1")); },
       "decoding web-ui-policy: " + via("Get", "/api/v1/agents/agent-1/web-ui-policy")},
      {"/api/v1/agent-ui/jwks.json", 200,
       [&](CoreClient& c) { return errorOf(c.GetAgentUIJWKS(ctx_)); },
       via("Get", "/api/v1/agent-ui/jwks.json")},
      {"/api/v1/agents/agent-1/web-ui-cert", 200,
       [&](CoreClient& c) {
         return errorOf(c.MintWebUICert(ctx_, "agent-1", "pem", std::nullopt));
       },
       "decode web-ui-cert response: " + via("Post", "/api/v1/agents/agent-1/web-ui-cert")},
      {"/echo/api/v1/agent/egress-ping", 500,
       [&](CoreClient& c) { return errorOf(c.EgressPing(ctx_, echo)); },
       "egress-ping " + echo + " returned HTTP 500", true},
      // Status messages that carry the body, and calls that read no body: unchanged.
      {"/api/v1/agents/agent-1/token/refresh", 403,
       [&](CoreClient& c) { return errorOf(c.RefreshToken(ctx_, "agent-1")); },
       "refreshing token: " + via("Post", "/api/v1/agents/agent-1/token/refresh")},
      {"/api/v1/agent-ui/jwks.json", 403,
       [&](CoreClient& c) { return errorOf(c.GetAgentUIJWKS(ctx_)); },
       "fetching agent-ui jwks: " + via("Get", "/api/v1/agent-ui/jwks.json")},
      {"/echo/api/v1/agent/egress-ping", 200,
       [&](CoreClient& c) { return errorOf(c.EgressPing(ctx_, echo)); },
       "egress-ping " + echo + ": " + via("Get", "/echo/api/v1/agent/egress-ping")},
      {"/api/v1/agent/events", 500,
       [&](CoreClient& c) { return errorOf(c.UpdateJobStatus(ctx_, "agent-1", "j", "deploying")); },
       "post job.status event: " + via("Post", "/api/v1/agent/events")},
  };
  const std::string body = R"({"id":"a1","config_text":")" + std::string(48, 'x') + "\"}";
  for (const auto& tc : cases) {
    // Dropped mid-body, then over the bound.
    for (CoreClient* c : {client_.get(), &bounded}) {
      const bool cut = c == client_.get();
      core_->PushReply(tc.path, Response::JSON(tc.status, body));
      if (cut) core_->server().AddFault({.path = tc.path, .cut_body = 5});
      auto err = tc.call(*c);
      ASSERT_TRUE(err.has_value()) << tc.path << " " << tc.status;
      const std::string& msg = err->message();
      if (tc.exact) {
        EXPECT_EQ(msg, tc.want) << tc.path << " cut=" << cut;
      } else {
        EXPECT_TRUE(msg.starts_with(tc.want)) << "cut=" << cut << ": " << msg;
        EXPECT_GT(msg.size(), tc.want.size()) << msg;
        if (!cut) {
          EXPECT_EQ(msg, tc.want + fmt::format("response body larger than {} bytes", kBound));
        }
      }
    }
  }
}

TEST_F(CoreClientTest, HeartbeatNonce) {
  core_->SetNonce("n1");
  ASSERT_TRUE(client_->Heartbeat(ctx_, "agent-1", "1.0", {}, "", {}, {}));
  core_->SetNonce("n2");
  JobResult res;
  res.Status = "success";
  ASSERT_TRUE(client_->SubmitJobResult(ctx_, "agent-1", "j1", res));
  core_->SetNonce("");
  ASSERT_TRUE(client_->SubmitState(ctx_, "agent-1", stateOf({{"router_id", "r1"}})));
  ASSERT_TRUE(client_->SubmitState(ctx_, "agent-1", stateOf({{"router_id", "r1"}})));

  auto events = core_->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].nonce_sent, "") << "nothing stored yet";
  EXPECT_EQ(events[1].nonce_sent, "") << "job.result never carries the nonce";
  EXPECT_EQ(events[2].nonce_sent, "n1") << "job.result's n2 was not stored";
  EXPECT_EQ(events[3].nonce_sent, "n1") << "a 204 without the header keeps the value";

  core_->PushReply("/api/v1/agent/events", Response::Text(500, ""));
  core_->SetNonce("n3");
  EXPECT_FALSE(client_->Heartbeat(ctx_, "agent-1", "", {}, "", {}, {}));
  ASSERT_TRUE(client_->Heartbeat(ctx_, "agent-1", "", {}, "", {}, {}));
  EXPECT_EQ(core_->Events().back().nonce_sent, "n1") << "a failed post stores nothing";
}

// Every event as sent: the body's bytes (keys ascending at every level, the envelope's keys
// around the payload), and what the core reads from each payload.
TEST_F(CoreClientTest, EventBodies) {
  base::FakeClock clock(base::WallTime(std::chrono::seconds(1767225600)) +
                        std::chrono::milliseconds(250));
  client_->setClock(&clock);
  auto body = [&](std::string_view type, std::string_view payload) {
    return fmt::format(R"({{"agent_id":"agent-1","payload":{},"schema_version":1,)"
                       R"("timestamp":"2026-01-01T00:00:00.25Z","type":"{}"}})",
                       payload, type);
  };
  auto sent = [&] { return core_->Requests().back().body; };

  ordered_json state = ordered_json::object();
  state["z"] = 300;
  state["m"] = ordered_json{{"y", 1.5}, {"b", true}};
  state["a"] = "x";
  ASSERT_TRUE(client_->SubmitState(ctx_, "agent-1", stateOf(json(state))));
  EXPECT_EQ(sent(), body("agent.state", R"({"a":"x","m":{"b":true,"y":1.5},"z":300})"));

  ASSERT_TRUE(client_->UpdateJobStatus(ctx_, "agent-1", "j1", "deploying"));
  EXPECT_EQ(sent(), body("job.status", R"({"job_id":"j1","status":"deploying"})"));
  ASSERT_TRUE(client_->UpdateJobStatus(ctx_, "agent-1", "j\xFF", ""));
  EXPECT_EQ(sent(), body("job.status", R"({"job_id":"j)" + kBad + R"(","status":""})"));
  EXPECT_EQ(core_->Events().back().envelope["payload"],
            (json{{"job_id", "j" + kBad}, {"status", ""}}));

  JobResult res;
  res.Status = "success";
  ASSERT_TRUE(client_->SubmitJobResult(ctx_, "agent-1", "j1", res));
  EXPECT_EQ(sent(), body("job.result", R"({"job_id":"j1","status":"success"})"));

  // Every key left out when empty.
  const std::string host = hostName();
  const std::string hostKey =
      host.empty() ? "" : R"("hostname":)" + envelope::Dump(ordered_json(host));
  ASSERT_TRUE(client_->Heartbeat(ctx_, "agent-1", "", {}, "", {}, {}));
  EXPECT_EQ(sent(), body("agent.heartbeat", "{" + hostKey + "}"));
  ASSERT_TRUE(client_->Heartbeat(ctx_, "agent-1", "1.2.3", {"deploy", "collect_state"},
                                 "0.0.0.0:8080", {"r1", "r\xC3"}, {"10.0.0.5"}));
  EXPECT_EQ(sent(), body("agent.heartbeat",
                         R"({"capabilities":["deploy","collect_state"],)"
                         R"("configured_router_ids":["r1","r)" +
                             kBad + R"("],)" + (host.empty() ? "" : hostKey + ",") +
                             R"("version":"1.2.3","web_ui_available_addresses":["10.0.0.5"],)"
                             R"("web_ui_bind":"0.0.0.0:8080"})"));
  json hb = core_->Events().back().envelope["payload"];
  EXPECT_EQ(hb["version"], "1.2.3");
  EXPECT_EQ(hb["web_ui_bind"], "0.0.0.0:8080");
  EXPECT_EQ(hb["capabilities"], (json{"deploy", "collect_state"}));
  EXPECT_EQ(hb["configured_router_ids"], (json{"r1", "r" + kBad}));
  EXPECT_EQ(hb["web_ui_available_addresses"], json{"10.0.0.5"});
}

// A job result as the core reads it from the body actually sent, for every kind of value a
// result carries, texts that are not valid UTF-8 included: lists, error and validation results
// left out when empty, numbers as a double carries them.
TEST_F(CoreClientTest, SentResultsCarryWhatTheCoreReads) {
  const base::WallTime at(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(250000001));
  base::FakeClock clock(at);
  client_->setClock(&clock);
  const std::string cut = std::string(4096, 'x') + "\xE2\x82" + "...[truncated]";

  JobResult bare;
  bare.Status = "success";
  JobResult failed;
  failed.Status = "failed";
  failed.Error =
      "connect: r\xC3\xA9"
      "fus\xC3 \"quoted\" \\ \x01";
  failed.Logs = {"Connecting to 127.0.0.1",
                 "ERROR: \xFF\xFE"
                 "bad",
                 cut, ""};
  failed.Warnings = {"WARN: \xE2\x82\xAC caf\xC3\xA9"};
  failed.ChangedObjects = {"obj"};
  JobResult prefixes;
  prefixes.Status = "success";
  prefixes.ValidationResults.emplace(
      "prefixes", ResultValue::Texts({"10.0.0.0/8", "2001:db8::/32", "caf\xC3\xA9/24",
                                      "cut\xE2\x82", "tab\t", ""}));
  prefixes.ValidationResults["peer_ip"] = "127.0.0.2";
  prefixes.ValidationResults["count"] = size_t(6);
  JobResult emptyList;
  emptyList.Status = "success";
  emptyList.ValidationResults.emplace("prefixes", ResultValue::Texts({}));
  emptyList.ValidationResults["count"] = 0;
  JobResult values;
  values.Status = "failed";
  values.ValidationResults["zeta"] = json{{"y", 1.5}, {"b", true}, {"n", nullptr}};
  values.ValidationResults["alpha"] = json::array({2.0, int64_t(9007199254740993), -7, "\xC0"});
  values.ValidationResults["facts"] =
      std::map<std::string, std::string>{{"\xC3\xA9", "e"}, {"Z", "z"}};
  values.ValidationResults["detail"] = json::object();
  values.ValidationResults["none"] = nullptr;

  const std::string job = "job-" + kBad;
  const struct {
    const char* name;
    const JobResult* r;
    json want;  // the payload
  } cases[] = {
      {"bare", &bare, {{"job_id", job}, {"status", "success"}}},
      {"failed with logs",
       &failed,
       {{"changed_objects", {"obj"}},
        {"error",
         "connect: r\xC3\xA9"
         "fus" +
             kBad + " \"quoted\" \\ \x01"},
        {"job_id", job},
        {"logs",
         {"Connecting to 127.0.0.1", "ERROR: " + kBad + kBad + "bad",
          std::string(4096, 'x') + kBad + "...[truncated]", ""}},
        {"status", "failed"},
        {"warnings", {"WARN: \xE2\x82\xAC caf\xC3\xA9"}}}},
      {"prefixes as texts",
       &prefixes,
       {{"job_id", job},
        {"status", "success"},
        {"validation_results",
         {{"count", 6},
          {"peer_ip", "127.0.0.2"},
          {"prefixes",
           {"10.0.0.0/8", "2001:db8::/32", "caf\xC3\xA9/24", "cut" + kBad, "tab\t", ""}}}}}},
      {"empty list",
       &emptyList,
       {{"job_id", job},
        {"status", "success"},
        {"validation_results", {{"count", 0}, {"prefixes", json::array()}}}}},
      {"values",
       &values,
       {{"job_id", job},
        {"status", "failed"},
        {"validation_results",
         {{"alpha", {2, 9007199254740992LL, -7, kBad}},
          {"detail", json::object()},
          {"facts", {{"Z", "z"}, {"\xC3\xA9", "e"}}},
          {"none", nullptr},
          {"zeta", {{"b", true}, {"n", nullptr}, {"y", 1.5}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->SubmitJobResult(ctx_, "agent-1", "job-\xE2", *c.r));
    const std::string sent = core_->Requests().back().body;
    const json got = json::parse(sent, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << sent;
    EXPECT_EQ(got, (json{{"agent_id", "agent-1"},
                         {"payload", c.want},
                         {"schema_version", 1},
                         {"timestamp", "2026-01-01T00:00:00.250000001Z"},
                         {"type", "job.result"}}));
    // Keys ascending at every level, whole numbers without a fraction, nothing escaped that
    // need not be: the text is the parsed tree's own.
    EXPECT_EQ(sent, got.dump()) << sent;
  }
}

// A value JSON cannot carry fails the post before anything is sent.
TEST_F(CoreClientTest, PayloadsThatCannotBeWritten) {
  const size_t before = core_->Requests().size();
  JobResult r;
  r.Status = "success";
  r.ValidationResults["x"] = json{{"ok", 1}, {"bad", std::nan("")}};
  auto st = client_->SubmitJobResult(ctx_, "agent-1", "j", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal event payload: json: unsupported value: NaN");
  st = client_->SubmitState(ctx_, "agent-1", stateOf({{"inf", HUGE_VAL}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal event payload: json: unsupported value: +Inf");
  EXPECT_EQ(core_->Requests().size(), before);
}

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecore::Options o;
    o.client_certs = fakecore::ClientCertMode::kRequire;
    auto core = fakecore::FakeCore::Start(o);
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto a = core_->CA().IssueClient("a", "client-a");
    auto b = core_->CA().IssueClient("b", "client-b");
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    dir_ = core_->CA().dir();
  }
  std::unique_ptr<fakecore::FakeCore> core_;
  testpki::IssuedCert a_, b_;
  std::string dir_;
};

TEST_F(TLSConfigTest, Table) {
  struct Case {
    std::string name;
    std::string cert, key, ca;
    std::string wantErr;  // substring; empty = success
    bool wantCert;
  };
  const std::string missing = dir_ + "/missing.pem";
  const Case cases[] = {
      {"pair", a_.cert_file, a_.key_file, "", "", true},
      {"no cert file: skipped", missing, a_.key_file, "", "", false},
      {"key path empty: skipped", a_.cert_file, "", "", "", false},
      {"missing CA file: skipped", "", "", missing, "", false},
      {"mismatched key", a_.cert_file, b_.key_file, "",
       "loading client cert: tls: private key does not match public key", false},
      {"missing key file", a_.cert_file, missing, "", "loading client cert: ", false},
      {"broken pair and unreadable CA: the pair is reported", a_.cert_file, b_.key_file, dir_,
       "loading client cert: tls: private key does not match public key", false},
  };
  for (const auto& c : cases) {
    auto s = TLSConfig(c.cert, c.key, c.ca);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(!s->cert_file.empty(), c.wantCert) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().message().starts_with(c.wantErr))
          << c.name << ": " << s.error().message();
    }
  }
  auto built = CoreClient::New(core_->URL(), "t", a_.cert_file, b_.key_file, core_->CAFile());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "building TLS config: loading client cert: tls: private key does not match public key");
  auto noCert = CoreClient::NewWithoutClientCert(core_->URL(), "t", dir_);
  ASSERT_FALSE(noCert) << "a CA path that cannot be read";
  EXPECT_TRUE(
      noCert.error().message().starts_with("building no-cert TLS config: reading CA file: "))
      << noCert.error().message();
}

// The pair is re-read at every handshake: a replaced certificate is presented by the next
// new connection, while a kept-alive one keeps the old until idle connections are closed.
TEST_F(TLSConfigTest, RenewedCertificateOnNextConnection) {
  const std::string cert = dir_ + "/agent.crt";
  const std::string key = dir_ + "/agent.key";
  ASSERT_TRUE(base::WriteFileAtomic(cert, a_.cert_pem));
  ASSERT_TRUE(base::WriteFileAtomic(key, a_.key_pem));
  auto c = CoreClient::New(core_->URL(), "t", cert, key, core_->CAFile());
  ASSERT_TRUE(c) << c.error().message();
  auto ctx = base::Context::Background();
  // A read that may use a kept-alive connection (the job poll always makes a new one).
  ASSERT_TRUE((*c)->GetAssignedRouters(ctx, "agent-1"));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "client-a");

  ASSERT_TRUE(base::WriteFileAtomic(cert, b_.cert_pem));
  ASSERT_TRUE(base::WriteFileAtomic(key, b_.key_pem));
  ASSERT_TRUE((*c)->GetAssignedRouters(ctx, "agent-1"));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "client-a") << "kept-alive connection";
  (*c)->CloseIdleConnections();
  ASSERT_TRUE((*c)->GetAssignedRouters(ctx, "agent-1"));
  EXPECT_EQ(core_->Requests().back().peer_common_name, "client-b");
}

// The heartbeat nonce is read and stored under its own lock while posts run concurrently.
TEST_F(CoreClientTest, ConcurrentPosts) {
  core_->SetNonce("n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        EXPECT_TRUE(client_->Heartbeat(ctx_, "agent-1", "", {}, "", {}, {}));
        client_->SetAgentToken("tok-1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(core_->Events().size(), 20u);
}

}  // namespace
}  // namespace nimbrook::client
