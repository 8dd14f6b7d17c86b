#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/webui/test_fixture.h"
#include "testing/testutil/run_command.h"

namespace nimbrook::webui {
namespace {

using testing::ManagerFixture;

class CredsTest : public ManagerFixture {
 protected:
  std::string path() { return config().AuthFilePath; }
  httpd::Response post(const std::string& body, bool withCSRF = true, int64_t age = 0) {
    std::string b = body;
    if (withCSRF) b += "&csrf=" + manager().signer().CSRFToken(session(age));
    return call(manager().UIHandler(), "POST", "/credentials",
                {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie(age)}},
                b);
  }
  httpd::Response form(const std::string& query) {
    return call(manager().UIHandler(), "GET", "/credentials" + query, {{"Cookie", cookie()}});
  }
};

TEST_F(CredsTest, AppendThenReplace) {
  auto r = post("router_id=r1&username=+admin+&password=s3cret&ssh_key_file=+&api_token=");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Get("Location"), "/credentials?router_id=r1&saved=1");
  auth::AuthFile other;
  auto set = auth::Load(path());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Routers.size(), 1u);
  EXPECT_EQ(set->Routers[0],
            (auth::RouterCredential{.RouterID = "r1", .Username = "admin", .Password = "s3cret"}));
  // Another router first, then r1 again: replaced in place; a blank password keeps the old.
  ASSERT_EQ(post("router_id=r%262%23x&username=u2&api_token=t2").status, 303);
  r = post("router_id=r1&username=root&password=&ssh_key_file=/k");
  EXPECT_EQ(r.status, 303);
  set = auth::Load(path());
  ASSERT_EQ(set->Routers.size(), 2u);
  EXPECT_EQ(set->Routers[0],
            (auth::RouterCredential{
                .RouterID = "r1", .Username = "root", .Password = "s3cret", .SSHKeyFile = "/k"}));
  auto recs = log_.find("router credentials updated via web UI");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].dump(),
            base::Json::parse(recs[0].dump()).dump());  // well-formed
  std::vector<std::string> keys;
  for (auto it = recs[2].begin(); it != recs[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "router_id",
                                            "router_host", "replaced_existing", "sets_password",
                                            "sets_ssh_key_file", "sets_api_token", "operator"}));
  EXPECT_EQ(recs[0]["replaced_existing"], false);
  EXPECT_EQ(recs[2]["replaced_existing"], true);
  EXPECT_EQ(recs[2]["operator"], "Ann");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
  const struct stat* unused = nullptr;
  (void)unused;
}

// The update record's sets_* flags say what the submitted fields set; a blank field that keeps
// the stored secret sets nothing.
TEST_F(CredsTest, SetsFlagsFollowTheSubmittedFields) {
  struct Sets {
    bool password, keyFile, apiToken;
  };
  struct Case {
    std::string name, body;
    Sets sets;
    auth::RouterCredential stored;
  } cases[] = {
      {"first entry, password",
       "username=u&password=p",
       {true, false, false},
       {.RouterID = "r1", .Username = "u", .Password = "p"}},
      {"blank password keeps it",
       "username=u&password=&ssh_key_file=%2Fk",
       {false, true, false},
       {.RouterID = "r1", .Username = "u", .Password = "p", .SSHKeyFile = "/k"}},
      {"api token only",
       "username=u&api_token=t",
       {false, false, true},
       {.RouterID = "r1", .Username = "u", .Password = "p", .APIToken = "t"}},
      {"all blank but stored",
       "username=v&password=&api_token=&ssh_key_file=+",
       {false, false, false},
       {.RouterID = "r1", .Username = "v", .Password = "p", .APIToken = "t"}},
      {"all three",
       "username=u&password=p2&ssh_key_file=%2Fk2&api_token=t2",
       {true, true, true},
       {.RouterID = "r1",
        .Username = "u",
        .Password = "p2",
        .SSHKeyFile = "/k2",
        .APIToken = "t2"}},
  };
  for (const auto& c : cases) {
    log_ = base::CapturedLog();
    mgr_.reset();
    auto r = post("router_id=r1&" + c.body);
    ASSERT_EQ(r.Get("Location"), "/credentials?router_id=r1&saved=1") << c.name;
    auto recs = log_.find("router credentials updated via web UI");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0]["sets_password"], c.sets.password) << c.name;
    EXPECT_EQ(recs[0]["sets_ssh_key_file"], c.sets.keyFile) << c.name;
    EXPECT_EQ(recs[0]["sets_api_token"], c.sets.apiToken) << c.name;
    auto set = auth::Load(path());
    ASSERT_TRUE(set && set->Routers.size() == 1u) << c.name;
    EXPECT_EQ(set->Routers[0], c.stored) << c.name;
  }
}

TEST_F(CredsTest, ValidationOrderAndRefusals) {
  struct Case {
    std::string body;
    bool csrf;
    int status;
    std::string location;  // or body text for plain errors
  } cases[] = {
      {"router_id=r1&username=u&password=p", false, 403, "Forbidden\n"},
      {"router_id=&username=u&password=p", true, 400, "router_id required\n"},
      {"router_id=nope&username=u&password=p", true, 404, "404 page not found\n"},
      {"router_id=r1&username=u&password=%zz", true, 400, "bad form\n"},
      {"router_id=r1&username=+++&password=p", true, 303,
       "/credentials?router_id=r1&error=username_required"},
      {"router_id=r1&username=u&ssh_key_file=+", true, 303,
       "/credentials?router_id=r1&error=no_secret_provided"},
      {"router_id=r%262%23x&username=&password=p", true, 303,
       "/credentials?router_id=r%262%23x&error=username_required"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 303) {
      EXPECT_EQ(r.Get("Location"), c.location) << c.body;
    } else {
      EXPECT_EQ(r.body, c.location) << c.body;
    }
  }
  // A token from another session is refused too.
  auto wrong =
      call(manager().UIHandler(), "POST", "/credentials",
           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie()}},
           "router_id=r1&username=u&password=p&csrf=" + manager().signer().CSRFToken(session(7)));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_FALSE(base::FileExists(path()));
  // A load failure wins over an empty username.
  ASSERT_TRUE(base::WriteFileAtomic(path(), "routers: ["));
  auto r = post("router_id=r1&username=&password=p");
  EXPECT_EQ(r.Get("Location"), "/credentials?router_id=r1&error=load_failed");
  EXPECT_EQ(log_.find("creds POST: auth file load failed").size(), 1u);
}

TEST_F(CredsTest, FormShowsStoredValuesEscapedOnce) {
  auth::AuthFile set;
  set.Routers.push_back(
      {.RouterID = "r&2#x", .Username = "a&b<\"c", .Password = "p", .SSHKeyFile = "/k&'"});
  ASSERT_TRUE(auth::Save(path(), set));
  EXPECT_EQ(form("").body, "router_id query param required\n");
  EXPECT_EQ(form("?router_id=nope").status, 404);
  auto f = form("?router_id=r%262%23x&error=username_required&saved=1");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.Get("X-Frame-Options"), "DENY");
  for (std::string want : std::vector<std::string>{
           "Rotate credentials", "value=\"a&amp;b&lt;&quot;c\"", "value=\"/k&amp;&apos;\"",
           "name=\"router_id\" value=\"r&amp;2#x\"", "set; leave blank to keep",
           "Leave blank to keep current", "Username is required.", "Saved. The agent picks",
           "last 5 minutes", "<code class=\"inline\">" + path() + "</code>",
           "name=\"csrf\" value=\"" + manager().signer().CSRFToken(session()) + "\""}) {
    EXPECT_NE(f.body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(f.body.find("value=\"p\""), std::string::npos);
  auto plain = form("?router_id=r1&saved=true&error=other");
  for (std::string absent : {"Saved.", "class=\"notice notice-err\"", "Rotate credentials"}) {
    EXPECT_EQ(plain.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(plain.body.find("placeholder=\"Not set\""), std::string::npos);
  // Sent back unchanged, the stored values stay as they were.
  ASSERT_EQ(post("router_id=r%262%23x&username=a%26b%3C%22c&ssh_key_file=%2Fk%26%27").status, 303);
  EXPECT_EQ(auth::Load(path())->Routers[0], set.Routers[0]);
}

TEST_F(CredsTest, SealedCopyIsTheStore) {
  auth::AuthFile set;
  set.Routers.push_back({.RouterID = "r1", .Username = "old", .Password = "p0"});
  ASSERT_TRUE(auth::Save(path(), set));
  ASSERT_TRUE(
      auth::EncryptAuthFile(path(), auth::EncryptedPath(path()), auth::EncryptionKeyPath(path())));
  ASSERT_EQ(::unlink(path().c_str()), 0);
  auto f = form("?router_id=r1");
  EXPECT_NE(f.body.find("value=\"old\""), std::string::npos);
  EXPECT_NE(f.body.find(auth::EncryptedPath(path())), std::string::npos);
  auto r = post("router_id=r1&username=new&password=");
  EXPECT_EQ(r.Get("Location"), "/credentials?router_id=r1&saved=1");
  EXPECT_FALSE(base::FileExists(path()));
  auto back = auth::LoadEncrypted(auth::EncryptedPath(path()), auth::EncryptionKeyPath(path()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Routers[0],
            (auth::RouterCredential{.RouterID = "r1", .Username = "new", .Password = "p0"}));
  // Opened by an independent reader (python3-cryptography).
  auto py = testutil::RunCommand({"/usr/bin/python3", NB_AUTH_SEAL_CHECK_SCRIPT,
                                  auth::EncryptedPath(path()), auth::EncryptionKeyPath(path())},
                                 testutil::Stderr::Inherit);
  EXPECT_EQ(py.exit_code, 0);
  EXPECT_NE(py.output.find("username: new"), std::string::npos) << py.output;
  EXPECT_NE(py.output.find("password: p0"), std::string::npos) << py.output;
}

}  // namespace
}  // namespace nimbrook::webui
