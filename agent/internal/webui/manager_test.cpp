/*
 * Drives Manager through ManagerFixture, which supplies a fake core, a settable clock, a captured
 * log, an environment map the manager reads and a signed-cookie helper. The fake core serves the
 * policy, the JWKS and scripted replies, and records the requests it gets. Route tests call
 * handlers directly. Listener tests bind free local ports and speak raw HTTP through get, so they
 * see what the host check, the allowlist and the accept filter do on the wire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/webui/test_fixture.h"
#include "testing/testutil/eventually.h"

namespace nimbrook::webui {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::get;
using testing::ManagerFixture;

// Alias so these tests share the fixture's setup.
class ManagerTest : public ManagerFixture {};

TEST_F(ManagerTest, RoutesAndGuards) {
  auto h = manager().UIHandler();
  // Sign-in redirects start with this prefix; the rest is the escaped return_to, with next encoded
  // twice, e.g. "/status?x=1" → next%3D%252Fstatus%253Fx%253D1.
  const std::string signIn = core_->URL() + "/api/v1/agent-ui/auth?agent_id=agent-1&return_to=";
  struct Case {
    std::string method, target;
    bool withCookie;
    int status;
    std::string location;  // prefix; "" = none
    std::string body;      // prefix
  } cases[] = {
      {"GET", "/", false, 302, "/status", ""},
      {"GET", "/nope", false, 404, "", "404 page not found\n"},
      {"PUT", "/credentials", false, 405, "", "method not allowed\n"},
      {"HEAD", "/credentials", false, 405, "", "method not allowed\n"},
      {"GET", "/routers", false, 302,
       signIn + "http%3A%2F%2F127.0.0.1%3A8080%2Fsso%2Fcallback%3Fnext%3D%252Frouters", ""},
      {"GET", "/status?x=1", false, 302,
       signIn + "http%3A%2F%2F127.0.0.1%3A8080%2Fsso%2Fcallback%3Fnext%3D%252Fstatus%253Fx%253D1",
       ""},
      {"GET", "/routers", true, 200, "", ""},
      {"GET", "/api/status", true, 200, "", "{\"agent_id\""},
      {"GET", "/static", false, 301, "/static/", ""},
      {"GET", "//status?x=1", false, 301, "/status?x=1", ""},
      {"GET", "/login", false, 302,
       core_->URL() +
           "/api/v1/agent-ui/auth?agent_id=agent-1&return_to=http://127.0.0.1:8080/sso/callback",
       ""},
      {"GET", "/sso/callback", false, 400, "", "missing nimbrook_sso_token\n"},
      {"GET", "/signed-out", false, 200, "", "<!DOCTYPE html>"},
  };
  // Each case sends at most the fixture's cookie, then checks the status, the Location and the
  // start of the body.
  for (const auto& c : cases) {
    std::vector<httpd::Header> hdrs;
    if (c.withCookie) hdrs.push_back({"Cookie", cookie()});
    auto res = call(h, c.method, c.target, hdrs);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.location.empty()) {
      EXPECT_EQ(res.Get("Location"), "") << c.target;
    } else {
      EXPECT_EQ(res.Get("Location"), c.location) << c.target;
    }
    EXPECT_TRUE(res.body.starts_with(c.body)) << c.target << ": " << res.body;
  }
  auto login = call(h, "GET", "/login?prompt=login");
  EXPECT_TRUE(login.Get("Location").ends_with("/sso/callback&prompt=login"));
  auto logout = call(h, "GET", "/logout");
  EXPECT_EQ(logout.Get("Location"), "/signed-out");
  EXPECT_EQ(logout.Get("Set-Cookie"),
            "nimbrook_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // An expired cookie and a tampered one go to sign-in.
  auto expired = call(h, "GET", "/routers", {{"Cookie", cookie(43201)}});
  EXPECT_EQ(expired.status, 302);
  auto tampered = call(h, "GET", "/routers", {{"Cookie", cookie() + "x"}});
  EXPECT_EQ(tampered.status, 302);
  // So does one issued an hour ahead of the clock (the clock was set back since).
  auto future = call(h, "GET", "/routers", {{"Cookie", cookie(-3600)}});
  EXPECT_EQ(future.status, 302);
}

TEST_F(ManagerTest, FreshSessionForCredentialPosts) {
  auto h = manager().UIHandler();
  const std::vector<httpd::Header> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Posts a credentials form whose session was issued age seconds ago.
  auto post = [&](int64_t age) {
    auto hdrs = form;
    hdrs.push_back({"Cookie", cookie(age)});
    return call(h, "POST", "/credentials", hdrs, "router_id=r%262%23x&username=u");
  };
  // 300 s old passes the guard (and is then refused for its missing form token), and so does
  // one issued within the clock skew allowed ahead.
  EXPECT_EQ(post(300).status, 403);
  EXPECT_EQ(post(-60).status, 403);
  auto stale = post(301);
  EXPECT_EQ(stale.status, 302);
  // router_id "r%262%23x" decodes to "r&2#x". urlQueryEscape gives "r%262%23x", and the two
  // escapes in signInRedirect turn that into "r%2525262%252523x".
  EXPECT_NE(
      stale.Get("Location").find("next%3D%252Fcredentials%253Frouter_id%253Dr%2525262%252523x"),
      std::string::npos)
      << stale.Get("Location");
}

TEST_F(ManagerTest, SSOCallback) {
  auto& m = manager();
  // Loads key k1 into the cache, so tokens signed by signer_ verify without an on-demand fetch.
  m.tickJWKS(base::Context::Background());
  auto h = m.UIHandler();
  nlohmann::json claims = {{"sub", "u1"},
                           {"name", "Ann"},
                           {"role", "admin"},
                           {"org_id", "o1"},
                           {"aud", "agent-1"},
                           {"exp", nowSec() + 60},
                           {"return_to", "http://127.0.0.1:8080/sso/callback"}};
  auto tok = [&](const std::string& kid, const testing::TestSigner& s, nlohmann::json c) {
    return s.Token({{"alg", "RS256"}, {"kid", kid}}, c);
  };
  // Each next is checked against where the callback finally redirects. A next that would leave the
  // agent, or that does not start with "/", falls back to /status.
  struct Case {
    std::string next, want;
  } cases[] = {
      {"%2Frouters%3Fx%3D1", "/routers?x=1"},
      {"", "/status"},
      {"%2F%09%2Fevil.example", "/status"},
      {"%2F%5Cevil", "/status"},
      {"%2F%2Fevil", "/status"},
      {"routers", "/status"},
      {"%2Fa%2F..%2F%2Fevil", "/evil"},
  };
  for (const auto& c : cases) {
    auto res =
        call(h, "GET",
             "/sso/callback?next=" + c.next + "&nimbrook_sso_token=" + tok("k1", signer_, claims));
    // Every accepted callback sets the session cookie, whatever next was.
    EXPECT_EQ(res.status, 302) << c.next;
    EXPECT_EQ(res.Get("Location"), c.want) << c.next;
    auto set = std::string(res.Get("Set-Cookie"));
    EXPECT_TRUE(set.starts_with("nimbrook_session=")) << set;
    EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax")) << set;
  }
  // https origin: Secure cookie.
  auto https = claims;
  https["return_to"] = "https://127.0.0.1:8080/sso/callback";
  auto sec = call(h, "GET", "/sso/callback?nimbrook_sso_token=" + tok("k1", signer_, https),
                  {{"X-Forwarded-Proto", "https"}});
  EXPECT_TRUE(std::string(sec.Get("Set-Cookie")).ends_with("; Secure"));
  // Origin mismatch.
  auto bad = call(h, "GET", "/sso/callback?nimbrook_sso_token=" + tok("k1", signer_, https));
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "Forbidden\n");
  // A key the core added since: one on-demand refresh, then accepted.
  testing::TestSigner other;
  nlohmann::json both = {{"keys", {signer_.jwk("k1"), other.jwk("k2")}}};
  core_->SetJWKS(both.dump());
  auto fresh = call(h, "GET", "/sso/callback?nimbrook_sso_token=" + tok("k2", other, claims));
  EXPECT_EQ(fresh.status, 302);
  EXPECT_EQ(log_.find("sso callback: kid not in cached JWKS, refreshing on demand").size(), 1u);
  // Core unreachable for the refresh: Warn and 403.
  clock_.Advance(kOnDemandRefreshInterval);
  testing::TestSigner third;
  core_->PushReply("/api/v1/agent-ui/jwks.json", {.status = 500, .body = "down"});
  auto down = call(h, "GET", "/sso/callback?nimbrook_sso_token=" + tok("k3", third, claims));
  EXPECT_EQ(down.status, 403);
  EXPECT_EQ(log_.find("agent-ui JWKS on-demand refresh failed").size(), 1u);
  // Two failures in all: the origin mismatch and the refresh the core did not answer.
  EXPECT_EQ(log_.find("sso callback verify failed").size(), 2u);
}

// However many callbacks name a key id the set lacks, the core is asked for the key set at
// most once per interval; inside it a token is checked against the set as it is, so a key the
// core has just added works from the next refresh on.
TEST_F(ManagerTest, OnDemandRefreshesAreSharedByAllCallbacks) {
  auto& m = manager();
  m.tickJWKS(base::Context::Background());
  auto h = m.UIHandler();
  nlohmann::json claims = {{"sub", "u1"},
                           {"aud", "agent-1"},
                           {"exp", nowSec() + 600},
                           {"return_to", "http://127.0.0.1:8080/sso/callback"}};
  auto token = [&](const std::string& kid, const testing::TestSigner& s) {
    return s.Token({{"alg", "RS256"}, {"kid", kid}}, claims);
  };
  auto callWith = [&](const std::string& tok) {
    return call(h, "GET", "/sso/callback?nimbrook_sso_token=" + tok).status;
  };
  auto callback = [&](const std::string& kid, const testing::TestSigner& s) {
    return callWith(token(kid, s));
  };
  auto fetches = [&] {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path == "/api/v1/agent-ui/jwks.json";
    return n;
  };
  const size_t start = fetches();
  const std::string refreshing = "sso callback: kid not in cached JWKS, refreshing on demand";

  testing::TestSigner stranger;
  // Thirty unknown-kid callbacks from one address share one on-demand fetch and one "refreshing"
  // line.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(callback("kx", stranger), 403);
  EXPECT_EQ(fetches(), start + 1);
  EXPECT_EQ(log_.find(refreshing).size(), 1u);
  // The failures are paced per client: thirty from one address write the first few, and so
  // do nine from one IPv6 /64; other clients are not hidden by them.
  const std::string failed = "sso callback verify failed";
  EXPECT_EQ(log_.find(failed).size(), size_t(base::kLimitBurst));
  auto from = [&](const std::string& remote) {
    return call(h, "GET", "/sso/callback?nimbrook_sso_token=" + token("kx", stranger), {}, "",
                remote)
        .status;
  };
  // Nine addresses in 2001:db8::/64 count as one client for the log limit, so together they add
  // kLimitBurst lines. The other /64 and the IPv4 client add one line each.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(from(fmt::format("[2001:db8::{}]:5555", i)), 403);
  EXPECT_EQ(from("[2001:db8:0:1::1]:5555"), 403);
  EXPECT_EQ(from("10.0.0.9:5555"), 403);
  auto records = log_.find(failed);
  ASSERT_EQ(records.size(), size_t(2 * base::kLimitBurst + 2));
  // A token's key id of any length costs a few hundred bytes of log.
  EXPECT_EQ(
      call(h, "GET", "/sso/callback?nimbrook_sso_token=" + token(std::string(46000, 'k'), stranger),
           {}, "", "10.0.0.10:5555")
          .status,
      403);
  records = log_.find(failed);
  ASSERT_EQ(records.size(), size_t(2 * base::kLimitBurst + 3));
  // The error is cut to kMaxAttrText with a marker, even though the kid is 46000 characters long.
  const std::string err = records.back()["err"];
  EXPECT_LE(err.size(), base::kMaxAttrText);
  EXPECT_NE(err.find(" ... [cut "), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("sso token verify: ")) << err;

  // A key the core adds inside the interval is not fetched for; once it has passed, it is.
  testing::TestSigner added;
  core_->SetJWKS(nlohmann::json({{"keys", {signer_.jwk("k1"), added.jwk("k2")}}}).dump());
  // One second short of the interval: there is no fetch, so k2 is still unknown.
  clock_.Advance(kOnDemandRefreshInterval - 1s);
  EXPECT_EQ(callback("k2", added), 403);
  EXPECT_EQ(fetches(), start + 1);
  clock_.Advance(1s);
  // With the interval reached, one fetch brings in k2 and the callback succeeds.
  EXPECT_EQ(callback("k2", added), 302);
  EXPECT_EQ(fetches(), start + 2);
  // Known keys need no fetch at all.
  EXPECT_EQ(callback("k1", signer_), 302);

  // Callbacks that arrive together share one fetch.
  clock_.Advance(kOnDemandRefreshInterval);
  const std::string unknown = token("ky", stranger);
  std::vector<std::thread> burst;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    burst.emplace_back([&] { refused += callWith(unknown) == 403; });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(fetches(), start + 3);
  EXPECT_EQ(log_.find(refreshing).size(), 3u);
}

// A fresh manager starts off with no allowlist; the fetched policy sets one.
TEST_F(ManagerTest, PolicyDrivesTheListener) {
  const int port = freePort();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto& m = manager();
  auto ctx = base::Context::Background();
  EXPECT_EQ(m.policy().Current().Mode, "off");
  EXPECT_FALSE(m.policy().Current().AllowedHosts);
  core_->SetWebUIPolicy({{"mode", "on"}, {"bind", bind}});
  m.tickPolicy(ctx);
  EXPECT_EQ(m.ActiveBind(), bind);
  EXPECT_TRUE(m.policy().Current().AllowedHosts);
  // The listener answers the root redirect on the bound port.
  EXPECT_NE(get(port, "/", "127.0.0.1").find("302 Found"), std::string::npos);
  m.tickPolicy(ctx);
  // The second tick has the same bind, so it keeps the running server and there is only one start
  // line.
  EXPECT_EQ(log_.find("web-ui server started").size(), 1u);
  // A failed fetch keeps the listener and the policy.
  core_->PushReply("/api/v1/agents/agent-1/web-ui-policy", {.status = 500, .body = "oops"});
  m.tickPolicy(ctx);
  EXPECT_EQ(m.ActiveBind(), bind);
  EXPECT_EQ(m.policy().Current().Mode, "on");
  auto [at, err] = m.policy().LastFetch();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("500"), std::string::npos);
  EXPECT_EQ(log_.find("web-ui policy fetch failed; keeping previous policy").size(), 1u);
  // "ON" is not "on".
  core_->SetWebUIPolicy({{"mode", "ON"}, {"bind", bind}});
  m.tickPolicy(ctx);
  EXPECT_EQ(m.ActiveBind(), "");
  EXPECT_EQ(log_.find("web-ui server stopped").size(), 1u);
  // An empty reply means nothing answers on the port any more.
  EXPECT_EQ(get(port, "/", "127.0.0.1"), "");
}

TEST_F(ManagerTest, AddressInUseAndOperatorBind) {
  const int port = freePort();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  // Holds the port so the manager's bind fails.
  httpd::Server squatter([](httpd::Request&, httpd::Response&) {});
  ASSERT_TRUE(squatter.Listen(bind));
  auto& m = manager();
  m.applyPolicy(Policy{.Mode = "on", .Bind = bind});
  // A failed start leaves no active bind and is logged once.
  EXPECT_EQ(m.ActiveBind(), "");
  ASSERT_EQ(log_.find("web-ui server failed to start").size(), 1u);
  // The operator's bind wins over the policy's.
  auto cfg = config();
  const std::string mine = "127.0.0.1:" + std::to_string(freePort());
  cfg.OperatorBind = mine;
  Manager other(cfg);
  other.applyPolicy(Policy{.Mode = "on", .Bind = bind});
  EXPECT_EQ(other.ActiveBind(), mine);
  other.stopServer();
}

TEST_F(ManagerTest, HostCheckAndAllowlist) {
  const int port = freePort();
  auto cfg = config();
  cfg.OperatorBind = "127.0.0.1:" + std::to_string(port);
  // Names are read when the listener is built, so this must be set before applyPolicy.
  env_["WEB_UI_HOSTNAMES"] = " Agent.Example ,other.example";
  Manager m(cfg);
  // An empty list allows every client, so only the host check decides these cases.
  m.applyPolicy(Policy{.Mode = "on", .AllowedHosts = std::vector<std::string>{}});
  struct HostCase {
    std::string host;
    bool ok;
  } hosts[] = {{"127.0.0.1", true},          {"127.0.0.1:" + std::to_string(port), true},
               {"[::1]:80", true},           {"LOCALHOST:1", true},
               {"agent.example:8080", true}, {"OTHER.example", true},
               {"evil.example", false},      {"agent.example.evil", false}};
  for (const auto& c : hosts) {
    std::string got = get(port, "/", c.host);
    if (c.ok) {
      EXPECT_NE(got.find("HTTP/1.1 302"), std::string::npos) << c.host << got;
    } else {
      EXPECT_NE(got.find("HTTP/1.1 421"), std::string::npos) << c.host << got;
      EXPECT_NE(got.find("unknown host name; add it to WEB_UI_HOSTNAMES"), std::string::npos);
    }
  }
  // The allowlist reads the current policy on every request.
  struct ListCase {
    std::vector<std::string> list;
    bool ok;
  } lists[] = {{{}, true},
               {{"127.0.0.1"}, false},
               {{"127.0.0.1/32"}, true},
               {{"10.0.0.0/8", "127.0.0.0/8"}, true},
               {{"10.0.0.0/8", "::1/128"}, false}};
  // A client outside the list is refused when it connects, unanswered and before it holds a
  // slot; a connection the list shut out after it was accepted is answered 403.
  for (const auto& c : lists) {
    core_->SetWebUIPolicy({{"mode", "on"}, {"allowed_hosts", c.list}});
    // A bare Fetch updates the policy that the accept filter and the middleware read, with no tick
    // or restart.
    ASSERT_TRUE(m.policy().Fetch(base::Context::Background()));
    std::string got = get(port, "/", "127.0.0.1");
    if (c.ok) {
      EXPECT_NE(got.find("HTTP/1.1 302"), std::string::npos) << got;
    } else {
      // Refused at accept: the connection closes with no reply.
      EXPECT_EQ(got, "");
    }
    EXPECT_EQ(call(m.buildRoutes(), "GET", "/", {{"Host", "127.0.0.1"}}).status, c.ok ? 302 : 403);
  }
  m.stopServer();
}

// The listener's path-cleaning redirect names a path on this agent whatever the request's
// path decodes to: "/\\host" and "/<TAB>/host" would take a browser to another site.
TEST_F(ManagerTest, CleaningRedirectStaysOnTheAgent) {
  const int port = freePort();
  auto cfg = config();
  cfg.OperatorBind = "127.0.0.1:" + std::to_string(port);
  Manager m(cfg);
  m.applyPolicy(Policy{.Mode = "on"});
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/%5Cevil.example//", "/%5Cevil.example/"},
      {"/%09/evil.example//", "/%09/evil.example/"},
      {"/%5C%5Cevil.example/./", "/%5C%5Cevil.example/"},
      {"/\\evil.example//status", "/%5Cevil.example/status"},
      {"/%0A/evil.example//?a=\\b", "/%0A/evil.example/?a=%5Cb"},
      {"/%2F%5Cevil.example", "/%5Cevil.example"},
  };
  // Each Location keeps backslashes and control characters percent-encoded, so the path begins
  // with a single slash and names no other host.
  for (const auto& c : cases) {
    std::string got = get(port, c.target, "127.0.0.1");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 301 ")) << c.target << "\n" << got;
    EXPECT_NE(got.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
        << c.target << "\n"
        << got;
  }
  m.stopServer();
}

// A bare address without a prefix is ignored. A mapped client matches an IPv4 range, but an
// IPv6-written mapped network refuses an IPv4 client. Malformed entries are skipped, and a zoned
// client never parses.
TEST(Allowlist, Ranges) {
  struct Case {
    std::vector<std::string> ranges;
    std::string ip;
    bool ok;
  } cases[] = {
      {{"10.0.0.5"}, "10.0.0.5", false},         {{"10.0.0.5/32"}, "10.0.0.5", true},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true}, {{"::ffff:10.0.0.0/104"}, "10.1.2.3", false},
      {{"fd00::/8"}, "fd12::1", true},           {{"fd00::/8"}, "10.0.0.1", false},
      {{"0.0.0.0/0"}, "192.168.1.1", true},      {{"x/8", "10.0.0.0/33"}, "10.0.0.1", false},
      {{"10.0.0.0/8"}, "fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedByList(c.ranges, c.ip), c.ok) << c.ip;
  // remoteIP strips the brackets and the port, but gives nullopt for a zoned address.
  httpd::Request r;
  r.remoteAddr = "[fe80::1%eth0]:80";
  EXPECT_FALSE(remoteIP(r));
  r.remoteAddr = "[::1]:80";
  EXPECT_EQ(remoteIP(r).value_or(""), "::1");
}

// Only a value that lowercases to "true" disables; a leading space is not trimmed, and "1" does
// not count.
TEST_F(ManagerTest, ForceDisabledTable) {
  struct Case {
    std::string value;
    bool disabled;
  } cases[] = {{"TRUE", true}, {"True", true}, {" true", false}, {"1", false}};
  for (const auto& c : cases) {
    env_["WEB_UI_FORCE_DISABLED"] = c.value;
    Manager m(config());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<bool> returned{false};
    std::thread t([&, ctx = ctx] {
      m.Run(ctx);
      returned = true;
    });
    if (c.disabled) {
      // A disabled Run returns at once without asking the core anything.
      EXPECT_TRUE(testutil::Eventually([&] { return returned.load(); })) << c.value;
      EXPECT_EQ(core_->Requests().size(), 0u);
    } else {
      // An enabled Run stays in its loop until it is cancelled.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(returned) << c.value;
    }
    cancel();
    t.join();
  }
  // Two lines, one each for "TRUE" and "True".
  EXPECT_EQ(log_.find("WEB_UI_FORCE_DISABLED=true — local web UI permanently disabled for this "
                      "process")
                .size(),
            2u);
}

TEST_F(ManagerTest, RunTicksOnTheClock) {
  const int port = freePort();
  core_->SetWebUIPolicy({{"mode", "on"}, {"bind", "127.0.0.1:" + std::to_string(port)}});
  auto& m = manager();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { m.Run(ctx); });
  auto policyFetches = [&] {
    size_t n = 0;
    for (const auto& r : core_->Requests()) n += r.path.find("web-ui-policy") != std::string::npos;
    return n;
  };
  // The first ticks run before Run sleeps for the first time.
  ASSERT_TRUE(testutil::Eventually([&] {
    return policyFetches() == 1 && !m.ActiveBind().empty() &&
           m.jwks().FetchedAt() != base::WallTime{};
  }));
  // Waits until Run sleeps on the clock, so the advance wakes it.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  // 30 s reaches the next policy tick, so a second fetch follows.
  clock_.Advance(30s);
  EXPECT_TRUE(testutil::Eventually([&] { return policyFetches() == 2; }));
  cancel();
  t.join();
  // Cancelling ends Run, which stops the listener.
  EXPECT_EQ(m.ActiveBind(), "");
}

}  // namespace
}  // namespace nimbrook::webui
