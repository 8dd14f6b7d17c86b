#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/webui/internal.h"
#include "internal/webui/test_fixture.h"
#include "internal/wizard/wizard.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/files.h"

namespace nimbrook::webui {
namespace {

using namespace std::chrono_literals;
using testutil::Mode;
using testutil::ReadAll;
using testutil::WriteFile;

const std::string kToken(64, 'a');
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kJWT = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0.c2ln-_9";

bool isHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(BootstrapToken, FileTable) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none = no file
    mode_t mode;
    bool reused;
    bool warns;
  } cases[] = {
      {"missing", std::nullopt, 0, false, false},
      {"empty", "", 0600, false, false},
      {"31 bytes", std::string(31, 'x'), 0600, false, false},
      {"32 bytes", std::string(32, 'x'), 0600, true, false},
      {"line end kept", kToken + "\n", 0600, true, false},
      {"anything 32+", "not hex at all, but long enough!\r\n", 0600, true, false},
      {"loose mode narrowed", kToken, 0644, true, true},
      {"group bit narrowed", kToken, 0640, true, true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string stateDir = dir.path() + "/var/lib/nimbrook-agent";
    const std::string path = stateDir + "/bootstrap-token";
    if (c.content) {
      ASSERT_TRUE(base::MkdirAll(stateDir, 0700));
      WriteFile(path, *c.content);
      ::chmod(path.c_str(), c.mode);
    }
    base::CapturedLog log;
    auto tok = LoadOrGenerateBootstrapToken(path, log.logger());
    ASSERT_TRUE(tok) << c.name << ": " << tok.error().message();
    if (c.reused) {
      EXPECT_EQ(*tok, *c.content) << c.name;
    } else {
      EXPECT_TRUE(isHex64(*tok)) << c.name << ": " << *tok;
    }
    EXPECT_EQ(ReadAll(path), *tok) << c.name;
    EXPECT_EQ(Mode(path), 0600u) << c.name;
    EXPECT_EQ(Mode(stateDir), 0700u) << c.name;
    EXPECT_EQ(log.records().size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_EQ(log.records()[0]["level"], "WARN");
      EXPECT_EQ(log.lines()[0].find(*tok), std::string::npos);
    }
    // The next start reads the same token back.
    auto again = LoadOrGenerateBootstrapToken(path, log.logger());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *tok) << c.name;
    EXPECT_EQ(log.records().size(), c.warns ? 1u : 0u) << c.name;
  }
  // Two fresh files never share a token.
  testutil::TempDir a, b;
  auto ta = LoadOrGenerateBootstrapToken(a.file("t"));
  auto tb = LoadOrGenerateBootstrapToken(b.file("t"));
  ASSERT_TRUE(ta && tb);
  EXPECT_NE(*ta, *tb);
}

TEST(BootstrapToken, NeverThroughASymlinkOrOtherFile) {
  testutil::TempDir dir;
  const std::string victim = dir.write("victim", "short");
  const std::string link = dir.file("bootstrap-token");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto tok = LoadOrGenerateBootstrapToken(link);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().message().starts_with("read bootstrap token: open " + link))
      << tok.error().message();
  EXPECT_EQ(ReadAll(victim), "short");

  ASSERT_TRUE(base::MkdirAll(dir.file("adir"), 0700));
  auto d = LoadOrGenerateBootstrapToken(dir.file("adir"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("read bootstrap token: ")) << d.error().message();

  // A file where a directory should be is a read failure, not a missing file.
  dir.write("notadir", "x");
  auto nd = LoadOrGenerateBootstrapToken(dir.file("notadir") + "/sub/bootstrap-token");
  ASSERT_FALSE(nd);
  EXPECT_TRUE(nd.error().message().starts_with("read bootstrap token: ")) << nd.error().message();

  // A directory that cannot be made even by root: sysfs takes no new directories.
  const std::string sys = "/sys/nbtest-" + std::filesystem::path(dir.path()).filename().string();
  auto m = LoadOrGenerateBootstrapToken(sys + "/bootstrap-token");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("mkdir for bootstrap token: mkdir " + sys))
      << m.error().message();
}

TEST(BootstrapToken, WriteFailure) {
  testutil::TempDir dir;
  base::internal::SetAtomicWriteFault(
      [](base::AtomicWriteStage s) { return s == base::AtomicWriteStage::Rename ? EIO : 0; });
  auto tok = LoadOrGenerateBootstrapToken(dir.file("bootstrap-token"));
  base::internal::SetAtomicWriteFault({});
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().message().starts_with("write bootstrap token: "))
      << tok.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A token that cannot be written (the disk full) is tried again on the period until it can,
// the same failure said once; the token then written is the one handed out.
TEST(BootstrapToken, TriedAgainUntilItCanBeWritten) {
  testutil::TempDir dir;
  base::FakeClock clock;
  base::CapturedLog log;
  std::atomic<int> full{2};
  base::internal::SetAtomicWriteFault([&](base::AtomicWriteStage s) {
    return s == base::AtomicWriteStage::Write && full.fetch_sub(1) > 0 ? ENOSPC : 0;
  });
  const std::string path = dir.file("bootstrap-token");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return AwaitBootstrapToken(ctx, clock, path, 30s, log.logger());
  });
  for (int failed = 0; failed <= 2; ++failed) {
    // That many attempts have failed (their writes refused) before the next wait is ended.
    EXPECT_TRUE(testutil::Eventually([&] { return full.load() == 2 - failed; }));
    EXPECT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(30s);
  }
  const bool ready = pending.wait_for(10s) == std::future_status::ready;
  cancel();
  base::internal::SetAtomicWriteFault({});
  ASSERT_TRUE(ready);
  auto tok = pending.get();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_TRUE(isHex64(*tok));
  EXPECT_EQ(ReadAll(path), *tok);
  auto warned = log.find("bootstrap token still cannot be read or made; trying again");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0]["err"].get<std::string>().find("no space left on device"), std::string::npos);
  EXPECT_EQ(warned[0]["retry_in"], 30'000'000'000);

  // A shut-down while it waits ends the wait with the failure.
  base::internal::SetAtomicWriteFault(
      [](base::AtomicWriteStage s) { return s == base::AtomicWriteStage::Write ? ENOSPC : 0; });
  auto [stop, stopNow] = base::Context::WithCancel(base::Context::Background());
  auto stopped = std::async(std::launch::async, [&, stop = stop] {
    return AwaitBootstrapToken(stop, clock, dir.file("other-token"), 30s, log.logger());
  });
  EXPECT_TRUE(clock.AwaitSleepers(1));
  stopNow();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  base::internal::SetAtomicWriteFault({});
  EXPECT_FALSE(stopped.get());
}

// Run as root, a token file that is not root's, or that has a second name (a hard link another
// user made), is refused as it stands: its mode is not changed and its content is not handed
// out as the token.
TEST(BootstrapToken, RootRefusesATokenFileItDoesNotOwnAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal is root's";
  const struct {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    std::string why;
  } cases[] = {
      {"another user's",
       [](const std::string& p, const std::string&) { ::chown(p.c_str(), 4242, 4242); },
       "belongs to uid 4242, not to root: refusing to use it as root"},
      {"a second name",
       [](const std::string& p, const std::string& d) { ::link(p.c_str(), (d + "/mine").c_str()); },
       "has 2 names (hard links): refusing to use it as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.write("bootstrap-token", kToken);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    c.make(path, dir.path());
    auto tok = LoadOrGenerateBootstrapToken(path);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().message(), "read bootstrap token: " + path + " " + c.why);
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_EQ(ReadAll(path), kToken);
  }
}

// Root makes the token for the service to read: root's with the service account's group, the
// directory too; a token kept so is reused as it stands.
TEST(BootstrapToken, RootMakesItForTheServiceGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to a group";
  base::internal::SetAccountLookup([](const char* name) -> std::optional<std::pair<uid_t, gid_t>> {
    if (std::string_view(name) != "nimbrook-agent") return std::nullopt;
    return std::make_pair(uid_t{4242}, gid_t{4343});
  });
  testutil::TempDir dir;
  const std::string stateDir = dir.path() + "/state";
  const std::string path = stateDir + "/bootstrap-token";
  base::CapturedLog log;
  auto tok = LoadOrGenerateBootstrapToken(path, log.logger());
  auto again = LoadOrGenerateBootstrapToken(path, log.logger());
  base::internal::SetAccountLookup({});
  ASSERT_TRUE(tok) << tok.error().message();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *tok);
  EXPECT_TRUE(log.records().empty()) << log.lines()[0];
  for (const auto& [p, mode] : {std::pair{path, 0640u}, std::pair{stateDir, 0750u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 4343u) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }
}

TEST(BootstrapToken, Compare) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {kToken, kToken, true},
      {kToken, kToken.substr(0, 63) + "b", false},
      {kToken, kToken.substr(0, 63), false},
      {"b" + kToken.substr(1), kToken, false},
      {"", kToken, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareBootstrapToken(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(BootstrapShapes, AgentIDAndToken) {
  struct Case {
    std::string text;
    bool id, token;
  } cases[] = {
      {kUUID, true, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, false},
      {"0f8fad5bd9cb469fa16570867728950e", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false, false},
      {"0f8fad5g-d9cb-469f-a165-70867728950e", false, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false, false},
      {"0f8fad5b-d9cb-469f-a165--70867728950e", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false, false},
      {"", false, false},
      {kJWT, false, true},
      {"a.b.c", false, true},
      {"A-_.0-9.zZ_", false, true},
      {"a.b", false, false},
      {"a.b.c.d", false, false},
      {"a..c", false, false},
      {".b.c", false, false},
      {"a.b.", false, false},
      {"a.b.c=", false, false},
      {"YQ==.Yg.Yw", false, false},
      {"a.b c.d", false, false},
      {"a.b.c\n", false, false},
      {"a.b+/.c", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::isAgentIDShape(c.text), c.id) << c.text;
    EXPECT_EQ(internal::isAgentTokenShape(c.text), c.token) << c.text;
  }
}

// A bootstrap-mode manager: no agent id, no core client.
class BootstrapTest : public testing::ManagerFixture {
 protected:
  ManagerConfig bootstrapConfig() {
    ManagerConfig cfg = config();
    cfg.AgentID.clear();
    cfg.Core.reset();
    cfg.SessionSecret.clear();
    cfg.Routers = nullptr;
    cfg.AuthFilePath.clear();
    cfg.CoreURL = "https://portal.example.test/";
    cfg.InstallationID = "inst-42";
    cfg.BootstrapToken = kToken;
    cfg.ConfigFilePath = dir_.file("config.yaml");
    return cfg;
  }
  Manager& boot() {
    if (!mgr_) mgr_ = std::make_unique<Manager>(bootstrapConfig());
    return *mgr_;
  }
  static std::string form(const std::string& csrf, const std::string& id, const std::string& tok) {
    return "csrf=" + formEscape(csrf) + "&agent_id=" + formEscape(id) +
           "&agent_token=" + formEscape(tok);
  }
  const std::string csrf = internal::bootstrapCSRF(kToken);
  const std::string goodCookie = "nimbrook_bootstrap=" + kToken;
  const std::string setCookie = "nimbrook_bootstrap=" + kToken + "; Path=/; HttpOnly; SameSite=Lax";
};

TEST_F(BootstrapTest, GateAndRoutes) {
  WriteFile(dir_.file("config.yaml"), "core_url: https://api.example.test\n");
  auto h = boot().buildRoutes();
  const std::string wrong = kToken.substr(0, 63) + "b";
  const std::vector<httpd::Header> formHdr = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  enum Page { kNone, kEnrol, kHelp };
  struct Case {
    std::string name, method, target, cookie, body;
    int status;
    Page page;
    std::string location;   // exact; "" = none
    std::string setCookie;  // exact; "" = none
    std::string text;       // body contains
  } cases[] = {
      {"root with t", "GET", "/?t=abc", "", "", 302, kNone, "/enrol?t=abc", "", ""},
      {"root escapes t", "GET", "/?t=a%26b%3Dc", "", "", 302, kNone, "/enrol?t=a%26b%3Dc", "", ""},
      {"root without t", "GET", "/", "", "", 302, kNone, "/enrol", "", ""},
      {"root empty t", "POST", "/?t=", "", "", 302, kNone, "/enrol", "", ""},
      {"other path", "GET", "/status", "", "", 404, kNone, "", "", "404 page not found\n"},
      {"other nested", "GET", "/enrol/x", "", "", 404, kNone, "", "", "404 page not found\n"},
      {"right t", "GET", "/enrol?t=" + kToken, "", "", 200, kEnrol, "", setCookie, ""},
      {"cookie alone", "GET", "/enrol", goodCookie, "", 200, kEnrol, "", "", ""},
      {"wrong cookie right t", "GET", "/enrol?t=" + kToken, "nimbrook_bootstrap=old", "", 200,
       kEnrol, "", setCookie, ""},
      {"wrong t", "GET", "/enrol?t=" + wrong, "", "", 200, kHelp, "", "", ""},
      {"short t", "GET", "/enrol?t=" + kToken.substr(0, 63), "", "", 200, kHelp, "", "", ""},
      {"no t", "GET", "/enrol", "", "", 200, kHelp, "", "", ""},
      {"wrong cookie no t", "GET", "/enrol", "nimbrook_bootstrap=" + wrong, "", 200, kHelp, "", "",
       ""},
      {"post wrong t", "POST", "/enrol?t=" + wrong, "", form(csrf, kUUID, kJWT), 403, kNone, "", "",
       "Forbidden\n"},
      {"post no gate", "POST", "/enrol", "", form(csrf, kUUID, kJWT), 403, kNone, "", "",
       "Forbidden\n"},
      {"post no csrf", "POST", "/enrol", goodCookie, "agent_id=" + kUUID + "&agent_token=" + kJWT,
       403, kNone, "", "", "Forbidden\n"},
      {"post wrong csrf", "POST", "/enrol", goodCookie,
       form(internal::bootstrapCSRF("other"), kUUID, kJWT), 403, kNone, "", "", "Forbidden\n"},
      {"post csrf of empty", "POST", "/enrol", goodCookie, form("", kUUID, kJWT), 403, kNone, "",
       "", "Forbidden\n"},
      {"post bad form", "POST", "/enrol", goodCookie, "csrf=%zz", 200, kEnrol, "", "", "bad form"},
      {"put", "PUT", "/enrol?t=" + kToken, "", "", 405, kNone, "", "", "method not allowed\n"},
      {"head", "HEAD", "/enrol", goodCookie, "", 405, kNone, "", "", "method not allowed\n"},
      {"stylesheet", "GET", "/static/tokens.css", "", "", 200, kNone, "", "", "--accent"},
      {"font", "GET", "/static/fonts/inter-latin.woff2", "", "", 200, kNone, "", "", ""},
      {"static missing", "GET", "/static/nope.css", "", "", 404, kNone, "", "", ""},
      {"static dir", "GET", "/static", "", "", 301, kNone, "/static/", "", ""},
      {"unclean", "GET", "//enrol", "", "", 301, kNone, "/enrol", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<httpd::Header> hdrs = formHdr;
    if (!c.cookie.empty()) hdrs.push_back({"Cookie", c.cookie});
    auto res = call(h, c.method, c.target, hdrs, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.Get("Location"), c.location) << c.name;
    EXPECT_EQ(res.Get("Set-Cookie"), c.setCookie) << c.name;
    EXPECT_EQ(res.Get("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.name << ": " << res.body;
    const bool enrol = res.body.find("Enrol this agent") != std::string::npos;
    const bool help = res.body.find("Bootstrap token required") != std::string::npos;
    EXPECT_EQ(enrol, c.page == kEnrol) << c.name;
    EXPECT_EQ(help, c.page == kHelp) << c.name;
    if (c.page == kEnrol) {
      EXPECT_EQ(res.Get("Content-Security-Policy"),
                "default-src 'self'; style-src 'self' 'unsafe-inline'");
      EXPECT_EQ(res.Get("X-Frame-Options"), "DENY");
    }
    if (c.page == kHelp) {
      EXPECT_EQ(res.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res.Get("Content-Security-Policy"), "") << c.name;
    }
    if (c.page != kNone) {
      EXPECT_EQ(res.body.find(kToken), std::string::npos) << c.name;
    }
  }
  // No case changed the file.
  EXPECT_EQ(ReadAll(dir_.file("config.yaml")), "core_url: https://api.example.test\n");
  EXPECT_EQ(log_.lines().size(), 0u);
}

TEST_F(BootstrapTest, Pages) {
  auto h = boot().buildRoutes();
  auto enrol = call(h, "GET", "/enrol", {{"Cookie", goodCookie}});
  const std::string& b = enrol.body;
  for (const std::string& want : std::vector<std::string>{
           "<title>Enrol agent — nimbrook agent</title>", "/static/tokens.css",
           "<a href=\"https://portal.example.test/\" target=\"_blank\" rel=\"noopener "
           "noreferrer\">",
           "<code class=\"inline\">inst-42</code>",
           "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">", "name=\"agent_id\"",
           "<textarea id=\"agent_token\" name=\"agent_token\" rows=\"3\" required",
           "Save and show restart steps", "/etc/nimbrook-agent/config.yaml",
           "Step 1 — claim it in the portal", "Step 2 — paste them here",
           "nimbrook agent 1.2.3 · runtime docker"}) {
    EXPECT_NE(b.find(want), std::string::npos) << want << "\n" << b;
  }
  EXPECT_EQ(b.find("Log out"), std::string::npos);
  EXPECT_EQ(b.find("Config saved"), std::string::npos);

  auto help = call(h, "GET", "/enrol");
  for (const std::string& want : std::vector<std::string>{
           "<title>Bootstrap required — nimbrook agent</title>", "This agent isn't enrolled yet.",
           "docker compose logs nimbrook-agent | grep bootstrap_url",
           "<code class=\"inline\">inst-42</code>"}) {
    EXPECT_NE(help.body.find(want), std::string::npos) << want << "\n" << help.body;
  }
}

TEST_F(BootstrapTest, CoreURLThatIsNoWebAddressIsNoLink) {
  ManagerConfig cfg = bootstrapConfig();
  cfg.CoreURL = "javascript:alert(1)";
  cfg.InstallationID.clear();
  Manager m(cfg);
  auto res = call(m.buildRoutes(), "GET", "/enrol", {{"Cookie", goodCookie}});
  EXPECT_EQ(res.body.find("javascript:"), std::string::npos);
  EXPECT_NE(res.body.find("Open the portal"), std::string::npos);
  auto help = call(m.buildRoutes(), "GET", "/enrol");
  EXPECT_EQ(help.body.find("Installation ID"), std::string::npos);
}

TEST_F(BootstrapTest, Submit) {
  const std::string original =
      "# agent settings\ncore_url: https://api.example.test # the core\n"
      "installation_id: inst-42\nagent_id: # paste here\n";
  const std::vector<httpd::Header> hdrs = {{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Cookie", goodCookie}};
  struct Case {
    std::string name, id, token;
    std::string error;  // "" = saved
    std::string wantID;
  } cases[] = {
      {"upper case id", "0F8FAD5B-D9CB-469F-A165-70867728950E", kJWT, "",
       "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"blanks trimmed", "  " + kUUID + "\t", "\n " + kJWT + " \r\n", "", kUUID},
      {"id without hyphens", "0f8fad5bd9cb469fa16570867728950e", kJWT,
       "agent_id should be a UUID (copy it exactly from the portal claim response)", ""},
      {"token padded", kUUID, "YQ==.Yg.Yw",
       "agent_token doesn&apos;t look like a JWT (3 base64-url segments separated by dots)", ""},
      {"token two segments", kUUID, "a.b",
       "agent_token doesn&apos;t look like a JWT (3 base64-url segments separated by dots)", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir_.file("config.yaml"), original);
    log_ = base::CapturedLog();
    mgr_.reset();
    auto res = call(boot().buildRoutes(), "POST", "/enrol", hdrs, form(csrf, c.id, c.token));
    EXPECT_EQ(res.status, 200) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(res.body.find("Config saved. Restart the container to finish:"), std::string::npos)
          << c.name;
      EXPECT_NE(res.body.find("docker compose restart nimbrook-agent"), std::string::npos);
      EXPECT_EQ(res.body.find("<form"), std::string::npos) << c.name;
      auto cfg = config::Load(dir_.file("config.yaml"));
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->AgentID, c.wantID) << c.name;
      EXPECT_EQ(cfg->agentToken(), kJWT) << c.name;
      EXPECT_EQ(ReadAll(dir_.file("config.yaml")),
                "# agent settings\ncore_url: https://api.example.test # the core\n"
                "installation_id: inst-42\nagent_id: \"" +
                    c.wantID + "\" # paste here\nagent_token: \"" + kJWT + "\"\n")
          << c.name;
      auto recs = log_.find("agent enrolled via web UI bootstrap");
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_EQ(recs[0]["agent_id"], c.wantID);
      EXPECT_EQ(recs[0]["config_path"], dir_.file("config.yaml"));
      EXPECT_EQ(recs[0]["component"], "webui");
    } else {
      EXPECT_NE(res.body.find("<div class=\"notice notice-err\">" + c.error + "</div>"),
                std::string::npos)
          << c.name << "\n"
          << res.body;
      EXPECT_NE(res.body.find("<form"), std::string::npos) << c.name;
      EXPECT_EQ(ReadAll(dir_.file("config.yaml")), original) << c.name;
    }
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kJWT), std::string::npos) << line;
    }
  }
}

TEST_F(BootstrapTest, SubmitWriteFailure) {
  const std::vector<httpd::Header> hdrs = {{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Cookie", goodCookie}};
  // No configuration file at all.
  auto res = call(boot().buildRoutes(), "POST", "/enrol", hdrs, form(csrf, kUUID, kJWT));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("failed to write config — check the agent log"), std::string::npos);
  auto recs = log_.find("enrol POST: config write failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["path"], dir_.file("config.yaml"));
  EXPECT_TRUE(recs[0]["err"].get<std::string>().starts_with("read config: open ")) << recs[0];
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// The listener itself: plain HTTP on the operator's bind, every client admitted, a header
// value that would split the reply refused by the server.
TEST_F(BootstrapTest, Listener) {
  const int port = testing::freePort();
  ManagerConfig cfg = bootstrapConfig();
  cfg.OperatorBind = "127.0.0.1:" + std::to_string(port);
  Manager m(cfg);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&m, c = ctx] { m.Run(c); });
  ASSERT_TRUE(testutil::Eventually([&] { return !m.ActiveBind().empty(); }, 10s));
  EXPECT_EQ(log_.find("web-ui running in bootstrap mode — only /enrol is served, gated by "
                      "bootstrap token")
                .size(),
            1u);
  auto started = log_.find("web-ui server started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["scheme"], "http");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto page = testing::get(port, "/enrol?t=" + kToken, host);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Set-Cookie: " + setCookie + "\r\n"), std::string::npos) << page;
  auto otherHost = testing::get(port, "/enrol?t=" + kToken, "rebound.example.test");
  EXPECT_TRUE(otherHost.starts_with("HTTP/1.1 421")) << otherHost;
  EXPECT_NE(otherHost.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << otherHost;
  // A "t" holding control bytes is refused like any other wrong token: redirected with the
  // bytes escaped, then the help page (403 for a submit); never a 500 or a split reply.
  struct Row {
    std::string name, method, target;
    int status;
    std::string location;  // exact; "" = none
    bool help;
  } rows[] = {
      {"root, CR LF", "GET", "/?t=a%0D%0ASet-Cookie:%20x=1", 302,
       "/enrol?t=a%0D%0ASet-Cookie:%20x%3D1", false},
      {"root, NUL, tab, DEL", "GET", "/?t=%00%09%7f", 302, "/enrol?t=%00%09%7F", false},
      {"root, token then LF", "GET", "/?t=" + kToken + "%0a", 302, "/enrol?t=" + kToken + "%0A",
       false},
      {"redirect followed", "GET", "/enrol?t=a%0D%0ASet-Cookie:%20x%3D1", 200, "", true},
      {"enrol, CR LF", "GET", "/enrol?t=%0d%0a", 200, "", true},
      {"enrol, token then LF", "GET", "/enrol?t=" + kToken + "%0a", 200, "", true},
      {"submit, CR LF", "POST", "/enrol?t=%0d%0a", 403, "", false},
      {"enrol, wrong token alike", "GET", "/enrol?t=abc", 200, "", true},
      // The path-cleaning redirect stays on this agent ("/\\host" and "/<TAB>/host" are
      // "//host" to a browser).
      {"cleaned, backslash", "GET", "/%5Cevil.example//", 301, "/%5Cevil.example/", false},
      {"cleaned, tab", "GET", "/%09/evil.example//", 301, "/%09/evil.example/", false},
      {"cleaned, raw backslash", "GET", "/\\evil.example//enrol?t=x", 301,
       "/%5Cevil.example/enrol?t=x", false},
  };
  for (const auto& r : rows) {
    auto reply =
        testing::rawExchange(port, r.method + " " + r.target + " HTTP/1.1\r\nHost: " + host +
                                       "\r\nContent-Length: 0\r\n" + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(r.status) + " ")) << r.name << "\n"
                                                                                 << reply;
    const size_t headEnd = reply.find("\r\n\r\n");
    const std::string head = reply.substr(0, headEnd);
    if (r.location.empty()) {
      EXPECT_EQ(head.find("\r\nLocation:"), std::string::npos) << r.name << "\n" << head;
    } else {
      EXPECT_NE(head.find("\r\nLocation: " + r.location + "\r\n"), std::string::npos)
          << r.name << "\n"
          << head;
    }
    EXPECT_EQ(head.find("\r\nSet-Cookie:"), std::string::npos) << r.name << "\n" << head;
    EXPECT_EQ(reply.find("Bootstrap token required") != std::string::npos, r.help) << r.name << "\n"
                                                                                   << reply;
  }
  cancel();
  run.join();
  EXPECT_EQ(m.ActiveBind(), "");
}

struct EditCase {
  std::string name, before, after;
};

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
const std::vector<std::string> kConfigAndLock = {"config.yaml", "config.yaml.lock"};

TEST(EnrolConfig, EditTable) {
  const std::string id = kUUID, tok = kJWT;
  const std::string qi = "\"" + id + "\"", qt = "\"" + tok + "\"";
  const EditCase cases[] = {
      {"comment after agent_id kept", "core_url: https://x\nagent_id: # from the portal\n",
       "core_url: https://x\nagent_id: " + qi + " # from the portal\nagent_token: " + qt + "\n"},
      {"both appended in order before trailing comment",
       "# head\n\ncore_url: https://x   # c\n\n# trailing\n",
       "# head\n\ncore_url: https://x   # c\nagent_id: " + qi + "\nagent_token: " + qt +
           "\n\n# trailing\n"},
      {"no final line end", "log_level: info",
       "log_level: info\nagent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"plain old values", "agent_id: old-id\nagent_token: old.tok.en\nlog_level: debug\n",
       "agent_id: " + qi + "\nagent_token: " + qt + "\nlog_level: debug\n"},
      {"quoted old values", "agent_id: \"o\\\"ld\"  # keep\nagent_token: 'it''s'\n",
       "agent_id: " + qi + "  # keep\nagent_token: " + qt + "\n"},
      {"block scalar whole",
       "agent_token: |\n  old\n  more\n\nagent_id: >- # note\n   x\n   y\nz: 1\n",
       "agent_token: " + qt + "\n\nagent_id: " + qi + " # note\nz: 1\n"},
      {"empty block scalar", "agent_id: |\nz: 1\n",
       "agent_id: " + qi + "\nz: 1\nagent_token: " + qt + "\n"},
      {"block scalar at the end", "a: 1\nb: |\n  text\n",
       "a: 1\nb: |\n  text\nagent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"tag and anchor", "agent_id: &x !!str plain\nagent_token: !!null\n",
       "agent_id: &x " + qi + "\nagent_token: " + qt + "\n"},
      {"nested mapping last", "a:\n  b: 1\n  c: [1, 2]\n",
       "a:\n  b: 1\n  c: [1, 2]\nagent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"indented root after document start", "---\n  a: 1\n  b: 2 # c\n",
       "---\n  a: 1\n  b: 2 # c\n  agent_id: " + qi + "\n  agent_token: " + qt + "\n"},
      {"windows line ends", "a: 1\r\nagent_id: x\r\n",
       "a: 1\r\nagent_id: " + qi + "\r\nagent_token: " + qt + "\r\n"},
      {"flow root", "{a: 1, agent_id: }", "{a: 1, agent_id: " + qi + ", agent_token: " + qt + " }"},
      {"empty flow root", "{}\n", "{ agent_id: " + qi + ", agent_token: " + qt + "}\n"},
      {"quoted key", "\"agent_id\": old\n", "\"agent_id\": " + qi + "\nagent_token: " + qt + "\n"},
      {"single-quoted keys", "'it''s''a''key''with''quotes': 1\n'agent_id': 'o''l''d''''v'\n",
       "'it''s''a''key''with''quotes': 1\n'agent_id': " + qi + "\nagent_token: " + qt + "\n"},
      {"flow value", "agent_id: [a, b] # c\n",
       "agent_id: " + qi + " # c\nagent_token: " + qt + "\n"},
      {"alias value", "x: &a foo\nagent_id: *a # c\n",
       "x: &a foo\nagent_id: " + qi + " # c\nagent_token: " + qt + "\n"},
      {"second document untouched", "a: 1\n---\nb: 2\n",
       "a: 1\nagent_id: " + qi + "\nagent_token: " + qt + "\n---\nb: 2\n"},
      // Empty quoted values (the setup wizard writes ""): the quotes go with the old value.
      {"empty double-quoted values", "agent_id: \"\"\nx: 1\nagent_token: \"\"\n",
       "agent_id: " + qi + "\nx: 1\nagent_token: " + qt + "\n"},
      {"empty single-quoted values", "agent_id: ''\nagent_token: ''\n",
       "agent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"empty quoted with comments", "agent_id: \"\"   # from the portal\nagent_token: '' #t\n",
       "agent_id: " + qi + "   # from the portal\nagent_token: " + qt + " #t\n"},
      {"empty quoted last, no final line end", "a: 1\nagent_id: ''",
       "a: 1\nagent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"empty quoted in a flow root", "{agent_id: \"\", agent_token: '', b: ''}\n",
       "{agent_id: " + qi + ", agent_token: " + qt + ", b: ''}\n"},
      {"empty quoted after tag and anchor", "agent_id: !!str \"\"\nagent_token: &t ''\n",
       "agent_id: " + qi + "\nagent_token: &t " + qt + "\n"},
      {"empty quoted on the next line", "agent_id:\n  \"\"\nb: 1\n",
       "agent_id:\n  " + qi + "\nb: 1\nagent_token: " + qt + "\n"},
      {"empty quoted under an explicit key", "? agent_id\n: ''\n",
       "? agent_id\n: " + qi + "\nagent_token: " + qt + "\n"},
      {"indented explicit key", "---\n  ?   agent_id\n  : x\n",
       "---\n  ?   agent_id\n  : " + qi + "\n  agent_token: " + qt + "\n"},
      {"empty quoted, windows line ends", "agent_id: \"\"\r\nagent_token: ''\r\n",
       "agent_id: " + qi + "\r\nagent_token: " + qt + "\r\n"},
      {"empty quoted neighbour kept", "b: ''\nagent_id: \"\"\nc: \"\" # c\n",
       "b: ''\nagent_id: " + qi + "\nc: \"\" # c\nagent_token: " + qt + "\n"},
      {"bare key", "agent_id:\nagent_token:\n", "agent_id: " + qi + "\nagent_token: " + qt + "\n"},
      {"plain old value with comment", "agent_id: old # c\n",
       "agent_id: " + qi + " # c\nagent_token: " + qt + "\n"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.write("config.yaml", c.before);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto s = updateConfigYAMLWithEnrol(path, id, tok);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(ReadAll(path), c.after) << c.name;
    // The file's own mode, less what would let other users read the token.
    EXPECT_EQ(Mode(path), 0640u) << c.name;
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->AgentID, id) << c.name;
    EXPECT_EQ(loaded->agentToken(), tok) << c.name;
    // Nothing else is left in the directory but the writers' lock file.
    EXPECT_EQ(namesIn(dir.path()), kConfigAndLock) << c.name;
  }
}

// The file the setup wizard writes on a first boot enrols with only its two empty values
// changed.
TEST(EnrolConfig, WizardWrittenFile) {
  testutil::TempDir dir;
  const std::string path = dir.file("config.yaml");
  std::ostringstream out;
  wizard::internal::Env env{.in = -1,
                            .out = &out,
                            .now = [] { return base::WallTime(std::chrono::seconds(1767225600)); },
                            .getenv = [](const std::string& name) -> std::optional<std::string> {
                              if (name == "CORE_URL") return "https://127.0.0.1:9";
                              return std::nullopt;
                            }};
  ASSERT_TRUE(wizard::internal::runAuto(path, env));
  const std::string before = ReadAll(path);
  const std::string emptyID = "\nagent_id: \"\"\n", emptyToken = "\nagent_token: \"\"\n";
  ASSERT_NE(before.find(emptyID), std::string::npos) << before;
  ASSERT_NE(before.find(emptyToken), std::string::npos) << before;
  auto first = config::Load(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->AgentID.empty());
  ASSERT_FALSE(first->InstallationID.empty());

  ASSERT_TRUE(updateConfigYAMLWithEnrol(path, kUUID, kJWT));
  std::string want = before;
  want.replace(want.find(emptyID), emptyID.size(), "\nagent_id: \"" + kUUID + "\"\n");
  want.replace(want.find(emptyToken), emptyToken.size(), "\nagent_token: \"" + kJWT + "\"\n");
  EXPECT_EQ(ReadAll(path), want);
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->AgentID, kUUID);
  EXPECT_EQ(loaded->agentToken(), kJWT);
  EXPECT_EQ(loaded->InstallationID, first->InstallationID);
  EXPECT_EQ(loaded->coreURL(), "https://127.0.0.1:9");
  // A second submit rewrites both values again.
  ASSERT_TRUE(updateConfigYAMLWithEnrol(path, kUUID, "a.b.c"));
  loaded = config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->agentToken(), "a.b.c");
}

TEST(EnrolConfig, SymlinkedFileStaysALink) {
  testutil::TempDir dir;
  const std::string real = dir.write("real.yaml", "a: 1\n");
  const std::string link = dir.file("config.yaml");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(updateConfigYAMLWithEnrol(link, kUUID, kJWT));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(ReadAll(real).find("agent_id: \"" + kUUID + "\""), std::string::npos);
}

// The enrolment's write waits for another writer of the configuration (the token refresher,
// the wizard) and builds on the file that writer left, keeping its change.
TEST(EnrolConfig, WaitsForTheConfigurationsLockAndKeepsTheOtherWritersChange) {
  testutil::TempDir dir;
  const std::string path = dir.write("config.yaml", "core_url: https://before.test\n");
  auto held = config::LockForWrite(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  auto enrolled =
      std::async(std::launch::async, [&] { return updateConfigYAMLWithEnrol(path, kUUID, kJWT); });
  ASSERT_EQ(enrolled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(ReadAll(path), "core_url: https://before.test\n");
  ASSERT_TRUE(base::WriteFileAtomic(path, "core_url: https://after.test\n", {}));
  *held = base::UniqueFd();
  auto s = enrolled.get();
  ASSERT_TRUE(s) << s.error().message();
  auto c = config::Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AgentID, kUUID);
  EXPECT_EQ(c->coreURL(), "https://after.test");
}

TEST(EnrolConfig, Errors) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string error;  // prefix
  } cases[] = {
      {"missing", std::nullopt, "read config: open "},
      {"empty", "", "config root not a mapping document"},
      {"comments only", "# nothing yet\n", "config root not a mapping document"},
      {"list root", "- a\n- b\n", "config root not a mapping"},
      {"scalar root", "just text\n", "config root not a mapping"},
      {"not yaml", "a: [1, 2\n", "parse config: "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "parse config: "},
      {"not UTF-8 in a directive", "%0\xa8\na: 1\n", "parse config: "},
      {"not UTF-8 in a value", "a: \xff\xfe\n", "parse config: "},
      {"control character", std::string("a: 1\n\0b: 2\n", 12), "parse config: "},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.file("config.yaml");
    if (c.content) WriteFile(path, *c.content);
    auto s = updateConfigYAMLWithEnrol(path, kUUID, kJWT);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.name << ": " << s.error().message();
    if (c.error == "config root not a mapping") {
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
    if (c.content) {
      EXPECT_EQ(ReadAll(path), *c.content) << c.name;
    }
  }
}

TEST(EnrolConfig, FailedWriteLeavesFileUnchanged) {
  const std::string original = "core_url: https://x # c\n";
  for (auto stage : {base::AtomicWriteStage::Create, base::AtomicWriteStage::Chmod,
                     base::AtomicWriteStage::Write, base::AtomicWriteStage::Sync,
                     base::AtomicWriteStage::Rename}) {
    testutil::TempDir dir;
    const std::string path = dir.write("config.yaml", original);
    std::string tempSeen;
    base::internal::SetAtomicWriteFault(
        [stage](base::AtomicWriteStage s) { return s == stage ? ENOSPC : 0; });
    auto s = updateConfigYAMLWithEnrol(path, kUUID, kJWT);
    base::internal::SetAtomicWriteFault({});
    ASSERT_FALSE(s);
    const std::string msg = s.error().message();
    if (stage == base::AtomicWriteStage::Create) {
      EXPECT_TRUE(msg.starts_with("create temp: open " + dir.path() + "/.config.yaml.tmp-")) << msg;
    } else {
      EXPECT_NE(msg.find(dir.path() + "/.config.yaml.tmp-"), std::string::npos) << msg;
    }
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_EQ(namesIn(dir.path()), kConfigAndLock) << msg;
  }
}

TEST(EnrolConfig, DoubleQuotedScalarsReadBack) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {kUUID, "\"" + kUUID + "\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\x00bell\\x07\""},
      {"# not: a comment - [x]", "\"# not: a comment - [x]\""},
      {"café ✓", "\"café ✓\""},
      {"sep\u2028par\u2029", "\"sep\\u2028par\\u2029\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::yamlDoubleQuoted(c.in), c.quoted);
    YAML::Node n = YAML::Load("k: " + internal::yamlDoubleQuoted(c.in) + "\n");
    EXPECT_EQ(n["k"].as<std::string>(), c.in) << c.quoted;
  }
  // Bytes that are not UTF-8 still give a scalar that parses.
  const std::string junk = "\xff\xc3(x";
  EXPECT_NO_THROW(YAML::Load("k: " + internal::yamlDoubleQuoted(junk) + "\n"));
  std::string text = "a: 1\n";
  ASSERT_TRUE(internal::setStringField(text, "agent_id", junk));
  EXPECT_NO_THROW(YAML::Load(text));
}

// Damaged files: every edit either fails or leaves text that parses with both keys set.
TEST(EnrolConfig, DamagedInputs) {
  const std::string seed =
      "# c\ncore_url: \"https://x\" # q\nagent_id: |\n  old\nlist:\n  - a: {b: [1, 'c']}\n"
      "agent_token: &t !!str v\nz: >-\n  f\n";
  const std::string alphabet = ":-#|>{}[],'\"&*!? \n\t\rx";
  uint32_t rnd = 12345;
  auto next = [&rnd] { return rnd = rnd * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    for (int k = 0; k < 1 + static_cast<int>(next() % 3); ++k) {
      const size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0:
          text.insert(at, 1, alphabet[next() % alphabet.size()]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[next() % alphabet.size()];
      }
    }
    try {
      YAML::Load(text);
    } catch (const std::exception&) {
      continue;  // the enrolment refuses such a file before editing it
    }
    std::string edited = text;
    if (!internal::setStringField(edited, "agent_id", kUUID)) continue;
    if (!internal::setStringField(edited, "agent_token", kJWT)) continue;
    try {
      YAML::Node n = YAML::Load(edited);
      if (n.IsMap() && n["agent_id"].IsScalar()) {
        EXPECT_EQ(n["agent_id"].as<std::string>(), kUUID) << text << "\n---\n" << edited;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << text << "\n---\n" << edited;
    }
  }
}

}  // namespace
}  // namespace nimbrook::webui
