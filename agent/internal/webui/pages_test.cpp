/*
 * Tests the web UI page layer: template parsing, how renderedTemplates picks a page by record
 * type, the JSON status record, host-zone time text, the status, router and signed-out pages, the
 * per-router credentials flag, and static files. Tests on ManagerFixture use its manager, handler
 * calls, session cookies, fake core, settable clock and router list. PagesTest pins TZ to UTC so
 * local-time output is predictable.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/webui/internal.h"
#include "internal/webui/test_fixture.h"

namespace nimbrook::webui {
namespace {

using testing::ManagerFixture;

class PagesTest : public ManagerFixture {
 protected:
  // tzset rereads TZ, so pageTime and statusTime print UTC text in these tests.
  void SetUp() override {
    ManagerFixture::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Passes only if the base layout and every listed page are embedded, the layout has the content
// marker, and each combined template parses.
TEST(Pages, ParseOnce) { EXPECT_TRUE(mustParsePages()); }

// Whether renderedTemplates takes a record of this type.
template <class T>
constexpr bool rendersRecord = requires(std::string& out, const T& record) {
  // An unevaluated requirement: a call that would not compile makes the variable false instead of
  // breaking the build.
  internal::renderedTemplates(out, record);
};

// The record's type picks the page; a type it does not know does not compile.
TEST(Pages, RenderedTemplatesByRecordType) {
  static_assert(rendersRecord<internal::statusHTMLData>);
  static_assert(rendersRecord<internal::routerListData>);
  static_assert(rendersRecord<internal::credsFormData>);
  // A bare Data record is refused, so callers must wrap it in a page-specific type, which chooses
  // the page.
  static_assert(!rendersRecord<internal::Data>);
  static_assert(!rendersRecord<int>);

  // One shared record; each case wraps it, then checks for a phrase from its own page and the
  // title the layout builds from Title.
  internal::Data d = internal::commonData("T", "", "other", "1", "", nullptr);
  struct Case {
    std::string name;
    std::function<Status(std::string&)> render;
    std::string want;  // in the page
  } cases[] = {
      {"status",
       [&](std::string& o) { return internal::renderedTemplates(o, internal::statusHTMLData{d}); },
       "Local web UI"},
      {"routers",
       [&](std::string& o) { return internal::renderedTemplates(o, internal::routerListData{d}); },
       "Managed by this agent"},
      {"credentials",
       [&](std::string& o) { return internal::renderedTemplates(o, internal::credsFormData{d}); },
       "Save credentials"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto s = c.render(out);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name;
    EXPECT_NE(out.find("<title>T — nimbrook agent</title>"), std::string::npos) << c.name;
  }
  // errString maps no error to the empty string and otherwise returns the message unchanged.
  EXPECT_EQ(internal::errString(std::nullopt), "");
  EXPECT_EQ(internal::errString(base::Error("fetching web-ui-policy: boom")),
            "fetching web-ui-policy: boom");
}

TEST_F(PagesTest, StatusRecordGolden) {
  auto h = manager().UIHandler();
  // The session name holds <, &, > and a line separator, so the test can see each one reach the
  // body escaped.
  auto res = call(h, "GET", "/api/status", {{"Cookie", cookie(0, "Ann <&> \xe2\x80\xa8")}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  // Before any fetch the policy has mode off, null allowed_hosts and no tunnel_endpoint, and both
  // fetch times are the zero-time placeholder.
  EXPECT_EQ(res.body,
            "{\"agent_id\":\"agent-1\",\"jwks_fetched_at\":\"0001-01-01T00:00:00Z\","
            "\"runtime\":\"docker\",\"session\":{\"exp\":1767268800,\"org_id\":\"o1\","
            "\"role\":\"admin\",\"user\":\"Ann \\u003c\\u0026\\u003e \\u2028\"},"
            "\"version\":\"1.2.3\",\"web_ui_policy\":{\"mode\":\"off\",\"bind\":\"\","
            "\"allowed_hosts\":null},\"web_ui_policy_error\":\"\","
            "\"web_ui_policy_fetched_at\":\"0001-01-01T00:00:00Z\"}\n");
  // After a good fetch, then a failed one at a later time.
  core_->SetWebUIPolicy({{"mode", "on"},
                         {"bind", ""},
                         {"tunnel_endpoint", {{"server_name", "t"}, {"ipv4", {"127.0.0.9"}}}}});
  ASSERT_TRUE(manager().policy().Fetch(base::Context::Background()));
  clock_.Advance(std::chrono::milliseconds(1500));
  core_->PushReply("/api/v1/agents/agent-1/web-ui-policy", {.status = 502, .body = "<bad>"});
  ASSERT_FALSE(manager().policy().Fetch(base::Context::Background()));
  res = call(h, "GET", "/api/status", {{"Cookie", cookie()}});
  // The failed fetch leaves the earlier policy in place; fields the core reply did not set appear
  // as empty lists rather than null.
  EXPECT_NE(res.body.find("\"web_ui_policy\":{\"mode\":\"on\",\"bind\":\"\",\"allowed_hosts\":[],"
                          "\"tunnel_endpoint\":{\"server_name\":\"t\",\"ipv4\":[\"127.0.0.9\"],"
                          "\"ipv6\":[]}}"),
            std::string::npos)
      << res.body;
  // The error text carries the core reply body, escaped like every other string.
  EXPECT_NE(res.body.find("\"web_ui_policy_error\":\"get web-ui-policy returned HTTP 502: "
                          "\\u003cbad\\u003e\""),
            std::string::npos)
      << res.body;
  // The time moved by the 1.5 s clock step, so it records the failed attempt, not the good one,
  // and keeps the fraction.
  EXPECT_NE(res.body.find("\"web_ui_policy_fetched_at\":\"2026-01-01T00:00:01.5Z\""),
            std::string::npos)
      << res.body;
}

TEST(StatusTime, HostZone) {
  const base::WallTime t =
      base::WallTime(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC the text ends in Z and keeps the 250 ms fraction as .25.
  EXPECT_EQ(internal::statusTime(t), "2026-01-01T00:00:00.25Z");
  EXPECT_EQ(internal::statusTime(base::WallTime{}), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // Under EST5 the offset is -5 h, so the clock reading moves back five hours and Z becomes
  // -05:00; TZ is then set back to UTC for later tests.
  EXPECT_EQ(internal::statusTime(t), "2025-12-31T19:00:00.25-05:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(PagesTest, StatusAndRouterPages) {
  auto h = manager().UIHandler();
  // The cookie's name checks HTML escaping in the page body.
  auto st = call(h, "GET", "/status", {{"Cookie", cookie(0, "Ann <&>")}});
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(st.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(st.Get("X-Content-Type-Options"), "nosniff");
  for (std::string want :
       {"<title>Status — nimbrook agent</title>", "<b>Ann &lt;&amp;&gt;</b>", "Docker",
        "badge-warn\">Off", "0.0.0.0:8080</code> <span class=\"muted\">default",
        "Empty — any host, access controlled by SSO", "<dd>Never</dd>",
        "<a href=\"/status\" class=\"on\">Status</a>", "2026-01-01 12:00:00 UTC",
        "href=\"/static/favicon.svg\""}) {
    EXPECT_NE(st.body.find(want), std::string::npos) << want;
  }
  // The status page carries no script element.
  EXPECT_EQ(st.body.find("<script"), std::string::npos);

  auth::AuthFile set;
  // Only r1 gets credentials; the fixture's router list also holds an entry whose ID and host
  // contain characters that need escaping.
  set.Routers.push_back({.RouterID = "r1", .Username = "u", .Password = "p"});
  ASSERT_TRUE(auth::Save(config().AuthFilePath, set));
  auto rt = call(h, "GET", "/routers", {{"Cookie", cookie()}});
  EXPECT_EQ(rt.status, 200);
  // The edit link shows query escaping: the ID r&2#x becomes r%262%23x.
  for (std::string want :
       {"Managed by this agent (2)", "edge&lt;2&gt;", "href=\"/credentials?router_id=r%262%23x\"",
        "st-quiet\">Set", "badge-warn\">Missing", "<a href=\"/routers\" class=\"on\">Routers"}) {
    EXPECT_NE(rt.body.find(want), std::string::npos) << want;
  }
  // With no routers the page shows its empty-state text.
  routers_.clear();
  rt = call(h, "GET", "/routers", {{"Cookie", cookie()}});
  EXPECT_NE(rt.body.find("No routers are assigned to this agent yet"), std::string::npos);

  // Requested without a cookie: no security policy header, a fresh login link and no log-out link.
  auto so = call(h, "GET", "/signed-out");
  EXPECT_EQ(so.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(so.Get("Content-Security-Policy"), "");
  EXPECT_NE(so.body.find("href=\"/login?prompt=login\""), std::string::npos);
  EXPECT_EQ(so.body.find("Log out"), std::string::npos);
}

TEST_F(PagesTest, HasCredentialsTable) {
  // Six routers, a to f; f has no store entry at all.
  routers_ = {{.ID = "a"}, {.ID = "b"}, {.ID = "c"}, {.ID = "d"}, {.ID = "e"}, {.ID = "f"}};
  auth::AuthFile set;
  set.Routers = {
      {.RouterID = "a", .Username = "u", .Password = "p"},
      {.RouterID = "b", .Username = "u"},
      {.RouterID = "c", .APIToken = "t"},
      {.RouterID = "d", .Username = "u", .SSHKeyFile = "/k"},
      {.RouterID = "e", .Username = "u", .APIToken = "t"},
      {.RouterID = "a", .Username = "", .Password = ""},
      {.RouterID = "zz", .Username = "u", .Password = "p"},
  };
  ASSERT_TRUE(auth::Save(config().AuthFilePath, set));
  // The duplicate empty entry for a and the entry for the unlisted zz change nothing: a stays true
  // and the list keeps six items.
  auto got = manager().listRoutersWithCredsFlag();
  ASSERT_EQ(got.size(), 6u);
  // A username alone is nothing to log in with; an API token (VyOS's API) or a key file is.
  const bool want[] = {true, false, true, true, true, false};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].HasCredentials, want[i]) << got[i].ID;
  // An unreadable store shows everything missing.
  ASSERT_TRUE(base::WriteFileAtomic(config().AuthFilePath, "routers: ["));
  for (const auto& r : manager().listRoutersWithCredsFlag()) EXPECT_FALSE(r.HasCredentials);
}

TEST_F(PagesTest, StaticFiles) {
  auto h = manager().UIHandler();
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/static/fonts.css", 200, "text/css; charset=utf-8"},
      {"/static/tokens.css", 200, "text/css; charset=utf-8"},
      {"/static/fonts/inter-latin.woff2", 200, "font/woff2"},
      {"/static/favicon.svg", 200, "image/svg+xml"},
      {"/static/fonts/", 404, "text/plain; charset=utf-8"},
      {"/static/nope.css", 404, "text/plain; charset=utf-8"},
      {"/static/../templates/base.html", 301, ""},
  };
  // Every case uses POST, so these static responses do not depend on the method; a path climbing
  // out of /static/ gets a redirect, not a file.
  for (const auto& c : cases) {
    auto res = call(h, "POST", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(res.Get("Content-Type"), c.type) << c.path;
    }
    // Only served files get the one-day cache header (86400 s) and a non-empty body.
    if (c.status == 200) {
      EXPECT_EQ(res.Get("Cache-Control"), "public, max-age=86400");
      EXPECT_FALSE(res.body.empty());
    }
  }
  auto font = call(h, "GET", "/static/fonts/inter-latin.woff2");
  // The body starts with the WOFF2 signature, showing the file is served as stored.
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
}

}  // namespace
}  // namespace nimbrook::webui
