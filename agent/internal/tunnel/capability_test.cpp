#include "internal/tunnel/capability.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "internal/tunnel/test_tokens.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/run_command.h"

namespace nimbrook::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EdKey;

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A key-set service over HTTPS whose CA the verifier trusts as a system root (SSL_CERT_FILE),
// the way the agent trusts the real one.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    ::setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    httpsserver::Options o;
    o.ca = ca_.get();
    auto srv = httpsserver::Server::Start(o, [this](const httpsserver::Request&) {
      std::lock_guard l(mu_);
      return reply_;
    });
    ASSERT_TRUE(srv);
    srv_ = std::move(*srv);
    v_ = NewAuthJWKSVerifier(srv_->URL() + "/.well-known/jwks.json", &clock_);
    serve(json{{"keys", {k1_.JWK("k1")}}}.dump());
    ASSERT_TRUE(v_->Refresh(base::Context::Background()));
    now_ = unixSeconds(clock_.Now());
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  void serve(std::string body, int status = 200) {
    std::lock_guard l(mu_);
    reply_ = httpsserver::Response::JSON(status, std::move(body));
  }

  base::FakeClock clock_;
  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<httpsserver::Server> srv_;
  std::mutex mu_;
  httpsserver::Response reply_;  // guarded by mu_
  std::shared_ptr<AuthJWKSVerifier> v_;
  EdKey k1_ = EdKey::New();
  int64_t now_ = 0;
};

TEST_F(VerifierTest, TokensAcceptedAndRefused) {
  const json hdr = {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", "k1"}};
  const json good = {
      {"org_id", "org-1"}, {"agent_id", "agent-1"}, {"sub", "user-1"},   {"jti", "j-1"},
      {"exp", now_ + 60},  {"iss", "auth"},         {"aud", {"tunnel"}}, {"iat", now_}};
  auto with = [](json j, const std::string& k, json v) {
    if (v.is_discarded()) {
      j.erase(k);
    } else {
      j[k] = std::move(v);
    }
    return j;
  };
  const json drop = json(json::value_t::discarded);
  const EdKey other = EdKey::New();
  std::string tampered = k1_.Sign(hdr, good);
  {
    // The claims swapped for others after signing.
    auto dot1 = tampered.find('.');
    auto dot2 = tampered.find('.', dot1 + 1);
    tampered = tampered.substr(0, dot1 + 1) +
               base::Base64URLEncode(with(good, "agent_id", "agent-1x").dump()) +
               tampered.substr(dot2);
  }
  struct Case {
    std::string name, token, agentID, err;  // err empty: accepted
  } cases[] = {
      {"good", k1_.Sign(hdr, good), "agent-1", ""},
      {"nbf now", k1_.Sign(hdr, with(good, "nbf", now_)), "agent-1", ""},
      {"alg RS256", k1_.Sign(with(hdr, "alg", "RS256"), good), "agent-1",
       "capability verify: unexpected alg \"RS256\""},
      {"alg none", k1_.Sign(with(hdr, "alg", "none"), good), "agent-1",
       "capability verify: unexpected alg \"none\""},
      {"no kid", k1_.Sign(with(hdr, "kid", drop), good), "agent-1",
       "capability verify: missing kid header"},
      {"kid 7", k1_.Sign(with(hdr, "kid", 7), good), "agent-1",
       "capability verify: malformed kid header"},
      {"kid empty", k1_.Sign(with(hdr, "kid", ""), good), "agent-1",
       "capability verify: malformed kid header"},
      {"kid unknown", k1_.Sign(with(hdr, "kid", "k9"), good), "agent-1",
       "capability verify: kid \"k9\" not in auth JWKS"},
      {"other key", other.Sign(hdr, good), "agent-1",
       "capability verify: token signature is invalid"},
      {"tampered", tampered, "agent-1x", "capability verify: token signature is invalid"},
      {"exp missing", k1_.Sign(hdr, with(good, "exp", drop)), "agent-1",
       "capability verify: token has invalid claims: token is missing required claim: exp"},
      {"exp past", k1_.Sign(hdr, with(good, "exp", now_ - 1)), "agent-1",
       "capability verify: token has invalid claims: token is expired"},
      {"exp now", k1_.Sign(hdr, with(good, "exp", now_)), "agent-1",
       "capability verify: token has invalid claims: token is expired"},
      {"exp text", k1_.Sign(hdr, with(good, "exp", "soon")), "agent-1",
       "capability verify: token is malformed"},
      {"nbf future", k1_.Sign(hdr, with(good, "nbf", now_ + 1)), "agent-1",
       "capability verify: token has invalid claims: token is not valid yet"},
      {"agent other", k1_.Sign(hdr, good), "agent-2",
       "capability agent_id mismatch: \"agent-1\" != \"agent-2\""},
      {"agent empty", k1_.Sign(hdr, with(good, "agent_id", "")), "",
       "capability agent_id mismatch: \"\" != \"\""},
      {"agent missing", k1_.Sign(hdr, with(good, "agent_id", drop)), "agent-1",
       "capability agent_id mismatch: \"\" != \"agent-1\""},
      {"org empty", k1_.Sign(hdr, with(good, "org_id", "")), "agent-1",
       "capability missing org_id"},
      {"two parts", "a.b", "agent-1", "capability verify: token is malformed"},
      {"four parts", k1_.Sign(hdr, good) + ".x", "agent-1",
       "capability verify: token is malformed"},
      {"padded", k1_.Sign(hdr, good) + "==", "agent-1", "capability verify: token is malformed"},
      {"empty", "", "agent-1", "capability verify: token is malformed"},
  };
  for (const auto& c : cases) {
    auto got = v_->Verify(c.token, c.agentID);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->OrgID, "org-1");
      EXPECT_EQ(got->AgentID, "agent-1");
      EXPECT_EQ(got->Subject, "user-1");
      EXPECT_EQ(got->JTI, "j-1");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err)
          << c.name << ": " << got.error().message();
    }
  }
  // Time moving on expires a token that was good.
  const std::string t = k1_.Sign(hdr, good);
  clock_.Advance(60s);
  EXPECT_FALSE(v_->Verify(t, "agent-1"));
}

// A token signed by another implementation (python3-cryptography) verifies.
TEST_F(VerifierTest, TokenFromAnIndependentSigner) {
  const std::string script = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
k = Ed25519PrivateKey.generate()
pub = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
h = b(json.dumps({"alg": "EdDSA", "kid": "py"}).encode())
c = b(json.dumps({"org_id": "o", "agent_id": "agent-1", "exp": int(sys.argv[1])}).encode())
print(b(pub))
print(h + "." + c + "." + b(k.sign((h + "." + c).encode())))
)PY";
  auto r = testutil::RunCommand({"/usr/bin/python3", "-c", script, std::to_string(now_ + 60)});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto nl = r.output.find('\n');
  const std::string x = r.output.substr(0, nl);
  std::string token = r.output.substr(nl + 1);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  serve(json{{"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "py"}, {"x", x}}}}}.dump());
  ASSERT_TRUE(v_->Refresh(base::Context::Background()));
  auto got = v_->Verify(token, "agent-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OrgID, "o");
}

TEST_F(VerifierTest, FailedRefreshKeepsTheLastGoodKeys) {
  const base::WallTime fetched = v_->FetchedAt();
  EXPECT_EQ(fetched, clock_.Now());
  clock_.Advance(1h);
  const std::string rsa =
      json{{"keys", {{{"kty", "RSA"}, {"kid", "r1"}, {"n", "AQAB"}, {"e", "AQAB"}}}}}.dump();
  const std::string shortKey = json{{"keys",
                                     {{{"kty", "OKP"},
                                       {"crv", "Ed25519"},
                                       {"kid", "s"},
                                       {"x", base::Base64URLEncode(std::string(31, 'a'))}}}}}
                                   .dump();
  const std::string padded = json{{"keys",
                                   {{{"kty", "OKP"},
                                     {"crv", "Ed25519"},
                                     {"kid", "p"},
                                     {"x", base::Base64URLEncode(std::string(32, 'a')) + "="}}}}}
                                 .dump();
  const std::string lowerCase = json{{"keys",
                                      {{{"kty", "okp"},
                                        {"crv", "ed25519"},
                                        {"kid", "l"},
                                        {"x", base::Base64URLEncode(std::string(32, 'a'))}}}}}
                                    .dump();
  struct Case {
    std::string name, body;
    int status;
    std::string err;
  } cases[] = {
      {"only RSA", rsa, 200, "auth jwks contained no usable Ed25519 keys"},
      {"31 bytes", shortKey, 200, "jwk \"s\": bad ed25519 key length 31"},
      {"padded x", padded, 200, "jwk \"p\": bad x: illegal base64 data"},
      {"names are case-sensitive", lowerCase, 200, "auth jwks contained no usable Ed25519 keys"},
      {"no keys", "{}", 200, "auth jwks contained no usable Ed25519 keys"},
      {"status", "{}", 503, "auth jwks: status 503"},
      {"not JSON", "<html>", 200, "decode auth jwks: "},
      {"kid a number", R"({"keys":[{"kty":"OKP","kid":7}]})", 200, "decode auth jwks: "},
      {"too deep", std::string(100, '[') + std::string(100, ']'), 200, "decode auth jwks: "},
      {"over 1 MiB", "{\"pad\":\"" + std::string(kMaxJWKSBytes, 'a') + "\"}", 200,
       "fetch auth jwks: "},
  };
  for (const auto& c : cases) {
    serve(c.body, c.status);
    auto st = v_->Refresh(base::Context::Background());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.err.size()), c.err)
        << c.name << ": " << st.error().message();
    EXPECT_TRUE(v_->key("k1")) << c.name;
    EXPECT_EQ(v_->FetchedAt(), fetched) << c.name;
  }
  EXPECT_TRUE(v_->Verify(k1_.Token("k1", "agent-1", now_), "agent-1"));

  // Transport and URL failures leave the keys too.
  auto closed = NewAuthJWKSVerifier("https://127.0.0.1:1/jwks.json", &clock_);
  auto st = closed->Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 17), "fetch auth jwks: ") << st.error().message();
  auto bad = NewAuthJWKSVerifier("://nope", &clock_);
  st = bad->Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 20), "build jwks request: ") << st.error().message();
}

// A key published after the last refresh is unknown until the next one; a refresh replaces the
// whole set.
TEST_F(VerifierTest, NewKeysCountFromTheNextRefresh) {
  const EdKey k2 = EdKey::New();
  const std::string t2 = k2.Token("k2", "agent-1", now_);
  serve(json{{"keys", {k2.JWK("k2"), {{"kty", "RSA"}, {"kid", "r"}}}}}.dump());
  auto before = v_->Verify(t2, "agent-1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "capability verify: kid \"k2\" not in auth JWKS");
  clock_.Advance(1h);
  ASSERT_TRUE(v_->Refresh(base::Context::Background()));
  EXPECT_EQ(v_->FetchedAt(), clock_.Now());
  EXPECT_TRUE(v_->Verify(t2, "agent-1"));
  EXPECT_FALSE(v_->key("k1")) << "replaced whole";
  // No fetch happens for an unknown kid.
  const size_t fetches = srv_->Requests().size();
  EXPECT_FALSE(v_->Verify(k1_.Token("k1", "agent-1", now_), "agent-1"));
  EXPECT_EQ(srv_->Requests().size(), fetches);
}

TEST(VerifierEmptyTest, RefusesEveryTokenBeforeTheFirstRefresh) {
  auto v = NewAuthJWKSVerifier("https://127.0.0.1:1/jwks.json");
  EXPECT_EQ(v->FetchedAt(), base::WallTime{});
  const EdKey k = EdKey::New();
  auto got = v->Verify(k.Token("k1", "a", unixSeconds(std::chrono::system_clock::now())), "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "capability verify: kid \"k1\" not in auth JWKS");
}

// ---- The capability layer ----

// Accepts exactly the token "good" for agent-1.
class FakeVerifier : public Verifier {
 public:
  Result<Capability> Verify(std::string_view token, std::string_view agentID) const override {
    if (token == "good" && agentID == "agent-1") return Capability{"o", "agent-1", "", ""};
    return base::Failf("refused");
  }
};

struct Seen {
  bool called = false;
  std::vector<httpd::Header> headers;
};

httpd::Response call(const httpd::Handler& h, std::string target,
                     std::vector<httpd::Header> headers) {
  httpd::Request req;
  req.method = "GET";
  req.target = target;
  auto q = target.find('?');
  req.path = req.rawPath = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.headers = std::move(headers);
  httpd::Response res;
  h(req, res);
  return res;
}

TEST(CapabilityLayerTest, AdmitsOnlyRequestsWithAGoodCapability) {
  Seen seen;
  auto next = [&](httpd::Request& req, httpd::Response& res) {
    seen.called = true;
    seen.headers = req.headers;
    res.body = "ui";
  };
  auto h = BuildHandler(std::make_shared<FakeVerifier>(), "agent-1", next);
  auto hNone = BuildHandler(nullptr, "agent-1", next);
  const std::string cap = "X-Nimbrook-Tunnel-Capability";
  struct Case {
    std::string name;
    const httpd::Handler* handler;
    std::string target;
    std::vector<httpd::Header> headers;
    int status;
    std::string body;
  } cases[] = {
      {"nothing", &h, "/status", {}, 401, "missing tunnel capability\n"},
      {"cookie", &h, "/status", {{"Cookie", "nimbrook_tunnel_cap=good"}}, 200, "ui"},
      {"header", &h, "/status", {{cap, "good"}}, 200, "ui"},
      {"cookie beats header",
       &h,
       "/status",
       {{"Cookie", "nimbrook_tunnel_cap=bad"}, {cap, "good"}},
       401,
       "invalid tunnel capability\n"},
      {"good cookie, bad header",
       &h,
       "/",
       {{"Cookie", "nimbrook_tunnel_cap=good"}, {cap, "bad"}},
       200,
       "ui"},
      {"empty cookie falls back",
       &h,
       "/x",
       {{"Cookie", "nimbrook_tunnel_cap="}, {cap, "good"}},
       200,
       "ui"},
      {"bad header", &h, "/status", {{cap, "bad"}}, 401, "invalid tunnel capability\n"},
      {"no verifier",
       &hNone,
       "/status",
       {{cap, "good"}},
       401,
       "tunnel capability verification unavailable\n"},
      {"no verifier, nothing", &hNone, "/status", {}, 401, "missing tunnel capability\n"},
      {"establish without cap", &h, "/__tunnel/establish", {}, 401, "missing tunnel capability\n"},
      {"establish empty cap",
       &h,
       "/__tunnel/establish?cap=",
       {},
       401,
       "missing tunnel capability\n"},
      {"establish bad cap",
       &h,
       "/__tunnel/establish?cap=bad",
       {},
       401,
       "invalid tunnel capability\n"},
      {"establish, no verifier",
       &hNone,
       "/__tunnel/establish?cap=good",
       {},
       401,
       "missing tunnel capability\n"},
      {"establish subpath is guarded",
       &h,
       "/__tunnel/establish/x?cap=good",
       {},
       401,
       "missing tunnel capability\n"},
  };
  for (const auto& c : cases) {
    seen = {};
    auto res = call(*c.handler, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(seen.called, c.status == 200) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(res.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST(CapabilityLayerTest, EstablishSetsASessionCookieAndRedirectsHome) {
  bool called = false;
  auto h = BuildHandler(std::make_shared<FakeVerifier>(), "agent-1",
                        [&](httpd::Request&, httpd::Response&) { called = true; });
  auto res = call(h, "/__tunnel/establish?x=1&cap=good&cap=bad", {});
  EXPECT_FALSE(called);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.Get("Location"), "/");
  EXPECT_EQ(res.Get("Set-Cookie"),
            "nimbrook_tunnel_cap=good; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST(CapabilityLayerTest, AdmittedRequestLosesTheCapabilityButKeepsOtherCookies) {
  std::vector<httpd::Header> got;
  auto h = BuildHandler(std::make_shared<FakeVerifier>(), "agent-1",
                        [&](httpd::Request& req, httpd::Response&) { got = req.headers; });
  call(h, "/status",
       {{"Cookie", "a=1; nimbrook_tunnel_cap=good"},
        {"x-nimbrook-tunnel-capability", "good"},
        {"Accept", "*/*"},
        {"cookie", "nimbrook_session=s.sig; nimbrook_tunnel_cap=other; b=\"2\""}});
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& hd : got) flat.emplace_back(hd.name, hd.value);
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, std::string>>{
                      {"Accept", "*/*"}, {"Cookie", "a=1; nimbrook_session=s.sig; b=2"}}));
}

TEST(StripCookieTest, RemovesOnlyThatName) {
  struct Case {
    std::vector<httpd::Header> in;
    std::vector<std::string> cookieHeaders;
  } cases[] = {
      {{}, {}},
      {{{"Cookie", "x=1"}}, {}},
      {{{"Cookie", "x=1; x=2"}}, {}},
      {{{"Cookie", "a=1"}, {"Cookie", "x=1"}}, {"a=1"}},
      {{{"Cookie", "a=1;x=1;  c=3"}}, {"a=1; c=3"}},
      {{{"Cookie", "xx=1; x=; y=2"}}, {"xx=1; y=2"}},
  };
  for (const auto& c : cases) {
    httpd::Request req;
    req.headers = c.in;
    stripCookie(req, "x");
    std::vector<std::string> cookies;
    for (const auto& h : req.headers) cookies.push_back(h.value);
    EXPECT_EQ(cookies, c.cookieHeaders);
  }
}

}  // namespace
}  // namespace nimbrook::tunnel
