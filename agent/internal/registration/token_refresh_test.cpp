#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/registration/registration.h"
#include "testing/fakecore/fake_core.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::registration {
namespace {

using namespace std::chrono_literals;
using httpsserver::Response;
using nlohmann::json;

std::string b64url(std::string_view s) {
  // Unpadded base64url, written out here so the test does not share the decoder's code.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".c2ln";
}

TEST(TokenExpiryTest, Table) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"exp", jwt(R"({"exp":1767225600,"sub":"a"})"), 1767225600},
      {"negative exp", jwt(R"({"exp":-5})"), -5},
      {"fake core token", fakecore::FakeCore::MakeToken(1800000000, "a"), 1800000000},
      {"two parts", "eyJhbGciOiJub25lIn0." + b64url(R"({"exp":1})"), std::nullopt},
      {"four parts", jwt(R"({"exp":1})") + ".x", std::nullopt},
      {"no exp", jwt(R"({"sub":"a"})"), std::nullopt},
      {"exp zero", jwt(R"({"exp":0})"), std::nullopt},
      {"exp null", jwt(R"({"exp":null})"), std::nullopt},
      {"exp text", jwt(R"({"exp":"1767225600"})"), std::nullopt},
      {"exp fraction", jwt(R"({"exp":1767225600.5})"), std::nullopt},
      {"exp exponent", jwt(R"({"exp":1e9})"), std::nullopt},
      {"exp beyond 64 bits", jwt(R"({"exp":18446744073709551616})"), std::nullopt},
      {"payload an array", jwt(R"([1])"), std::nullopt},
      {"payload not JSON", jwt("not json"), std::nullopt},
      {"padded base64", "a." + b64url(R"({"exp":1767225600})") + "=.c", std::nullopt},
      {"standard alphabet", "a.+/+/.c", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tokenExpiry(c.token);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.want) << c.name;
    }
  }
}

class TokenRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    auto core = fakecore::FakeCore::Start();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    now_ = base::WallTime(1767225600s);
    clock_ = std::make_unique<base::FakeClock>(now_);
    path_ = dir_ + "/config.yaml";
    caFile_ = dir_ + "/ca.crt";
    ASSERT_TRUE(base::WriteFileAtomic(caFile_, core_->CAPEM()));
  }

  // Writes the configuration file, loads the record from it and builds the client.
  void start(const std::string& token) {
    const std::string yaml = "core_url: " + core_->URL() +
                             "\nagent_id: agent-1\nca_file: " + caFile_ +
                             "\nagent_token: " + token + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(path_, yaml));
    auto cfg = config::Load(path_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    auto c = client::CoreClient::NewWithoutClientCert(cfg_.CoreURL, token, caFile_);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
  int64_t secondsFromNow(std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch() + d).count();
  }
  void refresh(base::CapturedLog& log) {
    checkAndRefresh(ctx_, cfg_, path_, *client_, log.logger(), 7 * 24h, *clock_);
  }
  std::string tokenSentNext() {
    EXPECT_TRUE(client_->PollJob(ctx_));
    return core_->Requests().back().header("Authorization");
  }
  size_t refreshCalls() {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path == "/api/v1/agents/agent-1/token/refresh";
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  testutil::TempDir tmp_;
  std::string dir_, path_, caFile_;
  std::unique_ptr<fakecore::FakeCore> core_;
  base::WallTime now_;
  std::unique_ptr<base::FakeClock> clock_;
  config::Config cfg_;
  std::shared_ptr<client::CoreClient> client_;
};

TEST_F(TokenRefreshTest, DueOrNot) {
  struct Case {
    std::string name;
    std::function<std::string()> token;
    bool refreshed;
    std::string infoMsg;
  };
  const Case cases[] = {
      {"8 days left", [&] { return jwt(fmt::format(R"({{"exp":{}}})", secondsFromNow(8 * 24h))); },
       false, ""},
      {"7 days left", [&] { return jwt(fmt::format(R"({{"exp":{}}})", secondsFromNow(7 * 24h))); },
       true, "token-refresh: refreshing"},
      {"expired", [&] { return jwt(fmt::format(R"({{"exp":{}}})", secondsFromNow(-1h))); }, true,
       "token-refresh: refreshing"},
      {"exp far in the future", [&] { return jwt(R"({"exp":9223372036854775807})"); }, false, ""},
      {"two parts", [] { return std::string("legacy.token"); }, true,
       "token-refresh: refreshing legacy token (no exp claim) → new exp-bearing shape"},
      {"no exp", [] { return jwt(R"({"sub":"a"})"); }, true,
       "token-refresh: refreshing legacy token (no exp claim) → new exp-bearing shape"},
  };
  for (const auto& c : cases) {
    start(c.token());
    core_->server().ClearRequests();
    base::CapturedLog log;
    refresh(log);
    EXPECT_EQ(refreshCalls(), c.refreshed ? 1u : 0u) << c.name;
    if (!c.refreshed) {
      EXPECT_TRUE(log.records().empty()) << c.name << ": only a Debug record";
      continue;
    }
    ASSERT_FALSE(log.find(c.infoMsg).empty()) << c.name;
    const std::string issued = core_->IssuedTokens().back();
    EXPECT_EQ(cfg_.agentToken(), issued) << c.name;
    EXPECT_EQ(config::Load(path_)->AgentToken, issued) << c.name;
    EXPECT_EQ(tokenSentNext(), "Bearer " + issued) << c.name;
    auto ok = log.find("token-refresh: succeeded");
    ASSERT_EQ(ok.size(), 1u) << c.name;
    EXPECT_EQ(ok[0]["new_expiry_seconds"], 30 * 24 * 3600) << c.name;
  }
  start(jwt(fmt::format(R"({{"exp":{}}})", secondsFromNow(7 * 24h))));
  base::CapturedLog log;
  refresh(log);
  EXPECT_EQ(log.find("token-refresh: refreshing").at(0)["time_left"], "168h0m0s");
}

// A failed pass leaves the file, the record and the client on the old token.
TEST_F(TokenRefreshTest, FailedPasses) {
  struct Case {
    std::string name;
    std::optional<Response> reply;
    bool breakConfigPath;
    std::string wantMsg, wantLevel;
    std::string wantErr = "";  // when set, the record's "err"
    // The core reads the refresh on a kept-alive connection and closes it without answering.
    bool answerLost = false;
  };
  // A token that cannot be sent as a header value locks the agent out just as an empty one.
  auto token = [](std::string quoted) {
    return Response::JSON(200, R"({"agent_token":")" + quoted +
                                   R"(","expires_in_seconds":60,)"
                                   R"("api_base_url":"https://api.elsewhere.example"})");
  };
  const std::string control =
      "token refresh returned an agent token holding the control character ";
  const std::string blanks = "token refresh returned an agent token with blanks around it";
  const Case cases[] = {
      {"core refuses", Response::Text(401, "revoked"), false, "token-refresh: failed", "WARN"},
      {"empty token", token(""), false, "token-refresh: failed", "WARN",
       "token refresh returned an empty agent token"},
      {"line feed", token(R"(tok\nen)"), false, "token-refresh: failed", "WARN", control + "0x0a"},
      {"carriage return", token(R"(tok\r)"), false, "token-refresh: failed", "WARN",
       control + "0x0d"},
      {"NUL", token(R"(tok\u0000en)"), false, "token-refresh: failed", "WARN", control + "0x00"},
      {"tab", token(R"(\ttok)"), false, "token-refresh: failed", "WARN", control + "0x09"},
      {"DEL", token(R"(tok\u007f)"), false, "token-refresh: failed", "WARN", control + "0x7f"},
      {"blank before", token(" tok"), false, "token-refresh: failed", "WARN", blanks},
      {"blank after", token("tok "), false, "token-refresh: failed", "WARN", blanks},
      // Longer than the client sends: libcurl fails every request whose header block passes
      // about 1 MiB, the refresh that could mend it included.
      {"1 MiB", token(std::string(1 << 20, 'a')), false, "token-refresh: failed", "WARN",
       "token refresh returned an agent token of 1048576 bytes, more than the 65536 the agent "
       "sends"},
      {"a byte over the bound", token(std::string(client::kMaxAgentTokenBytes + 1, 'a')), false,
       "token-refresh: failed", "WARN",
       "token refresh returned an agent token of 65537 bytes, more than the 65536 the agent "
       "sends"},
      {"file cannot be written",
       Response::JSON(200, R"({"agent_token":"new","api_base_url":"https://api.x.example"})"), true,
       "token-refresh: persisted-write failed; refusing to swap in-memory token to keep "
       "restart-safety",
       "ERROR"},
      {"answer lost", std::nullopt, false, "token-refresh: failed", "WARN",
       "refreshing token: Post \"" + core_->URL() +
           "/api/v1/agents/agent-1/token/refresh\": the connection ended after the request went "
           "out and before any answer; it may have been received, so it is not sent again",
       true},
  };
  for (const auto& c : cases) {
    start("legacy.token");
    const std::string before = *base::ReadFile(path_);
    if (c.reply) core_->PushReply("/api/v1/agents/agent-1/token/refresh", *c.reply);
    base::CapturedLog log;
    const std::string configPath = c.breakConfigPath ? dir_ + "/missing/config.yaml" : path_;
    if (c.answerLost) {
      ASSERT_TRUE(client_->GetWebUIPolicy(ctx_, "agent-1")) << "a connection kept alive";
      core_->server().AddFault({.path = "/api/v1/agents/agent-1/token/refresh", .drop = true});
    }
    core_->server().ClearRequests();
    checkAndRefresh(ctx_, cfg_, configPath, *client_, log.logger(), 7 * 24h, *clock_);
    auto recs = log.find(c.wantMsg);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(recs[0]["err"], c.wantErr) << c.name;
    }
    EXPECT_EQ(recs[0]["level"], c.wantLevel) << c.name;
    EXPECT_EQ(refreshCalls(), 1u) << c.name << ": a refresh goes out once";
    EXPECT_TRUE(recs[0].contains("action")) << c.name;
    EXPECT_EQ(*base::ReadFile(path_), before) << c.name;
    EXPECT_FALSE(base::FileExists(path_ + ".tmp")) << c.name;
    EXPECT_EQ(cfg_.agentToken(), "legacy.token") << c.name;
    EXPECT_EQ(cfg_.coreURL(), core_->URL()) << c.name << ": core_url not examined";
    EXPECT_EQ(tokenSentNext(), "Bearer legacy.token") << c.name;
    EXPECT_TRUE(log.find("token-refresh: succeeded").empty()) << c.name;
  }
}

// A token as long as the client sends is saved and used.
TEST_F(TokenRefreshTest, TokenAtTheBoundIsSaved) {
  start("legacy.token");
  const std::string longest(client::kMaxAgentTokenBytes, 'a');
  core_->SetRefreshAnswer(json{{"agent_token", longest}, {"expires_in_seconds", 3600}});
  base::CapturedLog log;
  refresh(log);
  EXPECT_EQ(log.find("token-refresh: succeeded").size(), 1u);
  EXPECT_EQ(cfg_.agentToken(), longest);
  EXPECT_EQ(config::Load(path_)->AgentToken, longest);
}

TEST_F(TokenRefreshTest, RePoint) {
  struct Case {
    std::string name;
    std::function<std::string()> url;
    bool moved;
  };
  const Case cases[] = {
      {"new https URL", [] { return std::string("https://api.eu.example.com"); }, true},
      {"same URL", [&] { return core_->URL(); }, false},
      {"empty", [] { return std::string(); }, false},
      {"http scheme", [] { return std::string("http://api.eu.example.com"); }, false},
      {"other scheme", [] { return std::string("ftp://api.eu.example.com"); }, false},
      // Written to the file, these would fail every request after the next start.
      {"no host", [] { return std::string("https:///api"); }, false},
      {"line break", [] { return std::string("https://api.eu.example.com\nx"); }, false},
      {"blank", [] { return std::string("https://api.eu.example.com /v1"); }, false},
      {"port only", [] { return std::string("https://:8443/v1"); }, false},
      {"user part only", [] { return std::string("https://@/"); }, false},
      {"port not digits", [] { return std::string("https://api.eu.example.com:x/"); }, false},
      {"upper-case scheme", [] { return std::string("HTTPS://api.eu.example.com"); }, true},
  };
  for (const auto& c : cases) {
    start("legacy.token");
    const std::string url = c.url();
    core_->SetRefreshAnswer(
        json{{"agent_token", "tok-next"}, {"expires_in_seconds", 3600}, {"api_base_url", url}});
    base::CapturedLog log;
    refresh(log);
    EXPECT_EQ(cfg_.agentToken(), "tok-next") << c.name;
    auto reloaded = config::Load(path_);
    ASSERT_TRUE(reloaded) << c.name;
    EXPECT_EQ(reloaded->AgentToken, "tok-next") << c.name;
    auto moved = log.find("re-point: persisted regional core_url (takes effect on restart)");
    if (c.moved) {
      EXPECT_EQ(reloaded->CoreURL, url) << c.name;
      EXPECT_EQ(cfg_.coreURL(), url) << c.name;
      ASSERT_EQ(moved.size(), 1u) << c.name;
      EXPECT_EQ(moved[0]["old_core_url"], core_->URL());
      EXPECT_EQ(moved[0]["new_core_url"], url);
      EXPECT_EQ(client_->baseURL(), core_->URL()) << "the client keeps its URL until restart";
      EXPECT_EQ(tokenSentNext(), "Bearer tok-next");
    } else {
      EXPECT_EQ(reloaded->CoreURL, core_->URL()) << c.name;
      EXPECT_TRUE(moved.empty()) << c.name;
      EXPECT_EQ(log.records().size(), 2u) << c.name << ": refreshing and succeeded only";
    }
  }
}

// Text from the core reaches the file only through the YAML emitter: a token that looks like
// more YAML stays one value, and the other keys keep theirs.
TEST_F(TokenRefreshTest, HostileTokenStaysOneValue) {
  start("legacy.token");
  const std::string hostile = "x agent_id: evil # \"quoted\" 'and' : colon - item";
  const std::string hostileURL = R"(https://api.example.com/?q='a'"b"#:c,[d]{e}&f=*g|h>)";
  core_->SetRefreshAnswer(
      json{{"agent_token", hostile}, {"expires_in_seconds", 1}, {"api_base_url", hostileURL}});
  base::CapturedLog log;
  refresh(log);
  auto reloaded = config::Load(path_);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->AgentToken, hostile);
  EXPECT_EQ(reloaded->CoreURL, hostileURL);
  EXPECT_EQ(reloaded->AgentID, "agent-1");
  EXPECT_EQ(reloaded->CAFile, caFile_);
}

}  // namespace
}  // namespace nimbrook::registration
