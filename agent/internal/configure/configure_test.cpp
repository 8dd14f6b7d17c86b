#include "internal/configure/configure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "testing/fakecore/fake_core.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/files.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::configure {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testutil::PipedInput;

json routerRecord(const std::string& id, const std::string& name, const std::string& platform,
                  int port = 0) {
  return {{"id", id},
          {"name", name},
          {"management_ip", "10.0.0.1"},
          {"management_port", port},
          {"platform", platform},
          {"transport", ""}};
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = fakecore::FakeCore::Start({.agent_id = "agent-1", .agent_token = "tok"});
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    ASSERT_FALSE(tmp_.path().empty());
    cfg_.CoreURL = core_->URL();
    cfg_.CAFile = core_->CAFile();
    cfg_.AgentID = "agent-1";
    cfg_.AgentToken = "tok";
    cfg_.AuthFile = tmp_.path() + "/etc/auth.yaml";
  }

  // One run with the given answers; the error text, or empty on success.
  std::string run(const std::string& answers, bool statusOnly = false,
                  internal::AccountLookup lookup = nullptr) {
    PipedInput in(answers);
    out_.str("");
    auto st = internal::run(cfg_, statusOnly,
                            internal::Env{.in = in.fd(), .out = &out_, .lookup = lookup});
    return st ? "" : st.error().message();
  }

  auth::AuthFile stored() {
    auto f = auth::Load(cfg_.AuthFile);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : auth::AuthFile{};
  }

  std::unique_ptr<fakecore::FakeCore> core_;
  testutil::TempDir tmp_;
  config::Config cfg_;
  std::ostringstream out_;
};

TEST_F(ConfigureTest, FailuresLeaveTheFileAlone) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  testutil::WriteFile(cfg_.AuthFile, "routers: [{router_id: r1, username: u}]\n");
  const std::string before = testutil::ReadAll(cfg_.AuthFile);

  config::Config unclaimed = cfg_;
  unclaimed.AgentToken = "";
  std::swap(cfg_, unclaimed);
  EXPECT_EQ(run("y\n"),
            "agent is not yet claimed — run the setup wizard first and claim this agent in the "
            "Nimbrook UI");
  std::swap(cfg_, unclaimed);

  core_->PushReply("/api/v1/agents/agent-1/routers", httpsserver::Response::Text(500, "boom"));
  EXPECT_EQ(run("y\n"), "fetching routers from Core: get routers returned HTTP 500: boom");

  testutil::WriteFile(cfg_.AuthFile, "routers: {bad\n");
  EXPECT_THAT(run("y\n"), StartsWith("loading auth file: "));
  testutil::WriteFile(cfg_.AuthFile, before);

  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((tmp_.path() + "/etc").c_str(), 0500), 0);
    EXPECT_THAT(run("y\npassword\nadmin\npw\n"), StartsWith("writing auth file " + cfg_.AuthFile));
    ASSERT_EQ(::chmod((tmp_.path() + "/etc").c_str(), 0700), 0);
  }
  EXPECT_EQ(testutil::ReadAll(cfg_.AuthFile), before);

  // A file where the credential file's directory should be.
  testutil::WriteFile(tmp_.path() + "/blocker", "");
  cfg_.AuthFile = tmp_.path() + "/blocker/auth.yaml";
  EXPECT_THAT(run("y\npassword\nadmin\npw\n"), StartsWith("loading auth file: "));
}

TEST_F(ConfigureTest, NoRoutersDoesNotReadTheFile) {
  core_->SetRouters({});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  testutil::WriteFile(cfg_.AuthFile, "routers: {bad\n");
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(out_.str(),
            "Fetching router assignments from Core...\n"
            "No routers are assigned to this agent yet.\n"
            "Assign routers via the Nimbrook UI → Routers → set agent field.\n");
}

TEST_F(ConfigureTest, StatusTable) {
  core_->SetRouters({routerRecord("r1", "a-router-name-of-thirty-chars", "junos"),
                     routerRecord("r2", "münchen-1", "eos", 443)});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  testutil::WriteFile(cfg_.AuthFile,
                      "routers: [{router_id: r2, username: u, password: s3cret},"
                      " {router_id: r1, username: admin, password: \"\"}]\n");
  EXPECT_EQ(run("", true), "");
  const std::string want =
      "  Core:      " + cfg_.CoreURL + "\n  Agent ID:  agent-1\n  Auth file: " + cfg_.AuthFile +
      "\n\n"
      "        Router                        Management IP         Platform    Status\n"
      "        ────────────────────────────  ────────────────────  ──────────  ────────────\n"
      "  [1]   a-router-name-of-thirty-chars  10.0.0.1:22           junos       "
      "\033[31m✗ not configured\033[0m\n"
      "  [2]   münchen-1                     10.0.0.1:443          eos         "
      "\033[32m✓ configured\033[0m\n\n";
  EXPECT_THAT(out_.str(), ::testing::EndsWith(want));
  EXPECT_THAT(out_.str(), HasSubstr("║     Nimbrook Agent — Configure Routers     ║\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Configure router credentials now?")));
  EXPECT_THAT(out_.str(), Not(HasSubstr("s3cret")));
}

TEST_F(ConfigureTest, FirstQuestionAborts) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  for (const char* answer : {"n", "NO", " No "}) {
    EXPECT_EQ(run(std::string(answer) + "\n"), "");
    EXPECT_THAT(out_.str(),
                ::testing::EndsWith("Configure router credentials now? [Y/n]: Aborted.\n"))
        << answer;
    EXPECT_FALSE(testutil::Exists(cfg_.AuthFile));
  }
}

TEST_F(ConfigureTest, PipedAnswersUpdateOnlyWhatWasAskedFor) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos"), routerRecord("r2", "vy-1", "VyOS"),
                     routerRecord("r3", "frr-1", "frr"), routerRecord("r4", "eos-1", "eos")});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  testutil::WriteFile(cfg_.AuthFile,
                      "routers:\n"
                      "  - {router_id: r1, username: old1, password: p1}\n"
                      "  - {router_id: gone, username: keep, password: k}\n"
                      "  - {router_id: r1, username: second, password: p2}\n"
                      "  - {router_id: r4, username: old4, password: p4}\n");
  // r1: update (Yes), ssh-key with the defaults; r2: api-token (only VyOS, whose HTTP API
  // takes one, offers it);
  // r3: password with a padded secret taken as typed but trimmed (not a terminal);
  // r4: not updated.
  const std::string answers =
      "\n"
      "Yes\nssh-key\n\n\n"
      "API-TOKEN\n tok-2 \n"
      "bogus\nops\n  pa ss  \n"
      "nope\n";
  EXPECT_EQ(run(answers), "");
  auto f = stored();
  ASSERT_EQ(f.Routers.size(), 6u);
  EXPECT_EQ(f.Routers[0],
            (auth::RouterCredential{
                .RouterID = "r1", .Username = "admin", .SSHKeyFile = "/root/.ssh/id_rsa"}));
  EXPECT_EQ(f.Routers[1].RouterID, "gone");
  EXPECT_EQ(f.Routers[2].Username, "second");
  EXPECT_EQ(f.Routers[3],
            (auth::RouterCredential{.RouterID = "r4", .Username = "old4", .Password = "p4"}));
  EXPECT_EQ(f.Routers[4], (auth::RouterCredential{.RouterID = "r2", .APIToken = "tok-2"}));
  EXPECT_EQ(f.Routers[5],
            (auth::RouterCredential{.RouterID = "r3", .Username = "ops", .Password = "pa ss"}));
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("─── edge-1  (10.0.0.1:22  junos) ───\n"
                              "  Already configured (username: old1). Update? [y/N]:   Auth "
                              "method (password/ssh-key) [password]:   Username [admin]:   SSH "
                              "private key path [/root/.ssh/id_rsa]: \n"));
  EXPECT_THAT(text,
              HasSubstr("  Auth method (password/ssh-key/api-token) [password]:   API token: "));
  EXPECT_THAT(text, HasSubstr("  Unknown choice \"bogus\", using \"password\"\n"));
  EXPECT_THAT(text, HasSubstr("Already configured (username: old4). Update? [y/N]: \n"));
  EXPECT_THAT(text, ::testing::EndsWith("✓ Auth file written: " + cfg_.AuthFile +
                                        "\n\nThe running agent reads the new credentials at "
                                        "its next lookup; no restart is needed.\n\n"));
  for (const char* secret : {"tok-2", "pa ss", "p4", "p1"})
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_EQ(testutil::Mode(cfg_.AuthFile), 0600u);
}

// Piped answers that end early write nothing: a router never gets credentials nobody gave.
TEST_F(ConfigureTest, AnAnswerTheInputEndedBeforeAbortsTheRun) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos"), routerRecord("r2", "vy-1", "vyos")});
  const std::pair<std::string, std::string> cases[] = {
      {"", "Configure router credentials now?"},
      {"y\n", "Auth method"},
      {"y\npassword\n", "Username"},
      {"y\npassword\nops\n", "Password"},
      {"y\nssh-key\nops\n", "SSH private key path"},
      {"y\npassword\nops\npw\n", "Auth method"},
      {"y\npassword\nops\npw\napi-token\n", "API token"},
  };
  for (const auto& [answers, question] : cases) {
    EXPECT_EQ(run(answers),
              "the input ended before the answer to \"" + question + "\"; nothing was written")
        << answers;
    EXPECT_FALSE(testutil::Exists(cfg_.AuthFile)) << answers;
  }
  // The last answer without its line end still counts.
  EXPECT_EQ(run("y\npassword\nops\npw\napi-token\ntok"), "");
  auto f = stored();
  ASSERT_EQ(f.Routers.size(), 2u);
  EXPECT_EQ(f.Routers[1], (auth::RouterCredential{.RouterID = "r2", .APIToken = "tok"}));
  // An existing entry's update question too.
  EXPECT_EQ(run("y\n"), "the input ended before the answer to \"Update?\"; nothing was written");
}

TEST_F(ConfigureTest, NothingUpdatedChangesNothing) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  testutil::WriteFile(cfg_.AuthFile, "# kept as it is\nrouters: [{router_id: r1, username: u}]\n");
  for (const char* answer : {"", "n", "maybe"}) {
    EXPECT_EQ(run("y\n" + std::string(answer) + "\n"), "");
    EXPECT_THAT(out_.str(), ::testing::EndsWith("No changes made.\n"));
  }
  EXPECT_EQ(testutil::ReadAll(cfg_.AuthFile),
            "# kept as it is\nrouters: [{router_id: r1, username: u}]\n");
}

// Who gets the written file. Run as root with the service account known, the file stays
// root's and goes to the account's group (0640), and a directory the tool makes goes the same
// way (0750); a directory that was there keeps its owner and mode. Without the account, the
// file keeps the former one's owner and group, 0600.
TEST_F(ConfigureTest, OwnershipOfTheWrittenFile) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  EXPECT_EQ(run("y\npassword\nu\npw\n"), "");
  EXPECT_EQ(testutil::Mode(cfg_.AuthFile), 0600u);
  EXPECT_EQ(testutil::Mode(tmp_.path() + "/etc"), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  auto account = [](const char* name) -> std::optional<std::pair<uid_t, gid_t>> {
    EXPECT_STREQ(name, "nimbrook-agent");
    return std::make_pair(uid_t{4242}, gid_t{4343});
  };
  const std::string operatorDir = tmp_.path() + "/operator";
  ASSERT_TRUE(base::MkdirAll(operatorDir, 0755));
  ASSERT_EQ(::chown(operatorDir.c_str(), 0, 4444), 0);
  struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const struct {
    const char* name;
    std::string authFile;
    std::optional<std::pair<uid_t, gid_t>> former;  // the file's owner before the run
    bool account;
    Owned file;
    std::optional<std::pair<std::string, Owned>> dir;
  } cases[] = {
      {"no account: the former owner stays",
       cfg_.AuthFile,
       std::make_pair(65534, 65534),
       false,
       {65534, 65534, 0600},
       std::nullopt},
      {"the account's group reads it",
       cfg_.AuthFile,
       std::make_pair(65534, 65534),
       true,
       {0, 4343, 0640},
       std::make_pair(tmp_.path() + "/etc", Owned{0, 0, 0700})},
      {"an operator's directory keeps its owner",
       operatorDir + "/auth.yaml",
       std::nullopt,
       true,
       {0, 4343, 0640},
       std::make_pair(operatorDir, Owned{0, 4444, 0755})},
      {"a directory the tool makes",
       tmp_.path() + "/made/sub/auth.yaml",
       std::nullopt,
       true,
       {0, 4343, 0640},
       std::make_pair(tmp_.path() + "/made/sub", Owned{0, 4343, 0750})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.AuthFile = c.authFile;
    if (c.former) {
      ASSERT_EQ(::chown(c.authFile.c_str(), c.former->first, c.former->second), 0);
    }
    const bool exists = testutil::Exists(c.authFile);
    const mode_t old = ::umask(077);
    EXPECT_EQ(run(exists ? "y\ny\npassword\nu\npw2\n" : "y\npassword\nu\npw2\n", false,
                  c.account ? internal::AccountLookup(account) : nullptr),
              "");
    ::umask(old);
    auto check = [](const std::string& p, const Owned& want) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, want.uid) << p;
      EXPECT_EQ(st.st_gid, want.gid) << p;
      EXPECT_EQ(st.st_mode & 07777, want.mode) << p;
    };
    check(c.authFile, c.file);
    if (c.dir) {
      check(c.dir->first, c.dir->second);
    }
  }
}

// With a sealed copy the tool edits it and never writes plaintext beside it.
TEST_F(ConfigureTest, SealedCopyIsEditedInPlace) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  ASSERT_TRUE(base::MkdirAll(tmp_.path() + "/etc", 0700));
  const std::string sealed = auth::EncryptedPath(cfg_.AuthFile);
  const std::string key = auth::EncryptionKeyPath(cfg_.AuthFile);
  ASSERT_TRUE(auth::Save(cfg_.AuthFile, {.Routers = {{.RouterID = "r1", .Username = "old"}}}));
  ASSERT_TRUE(auth::EncryptAuthFile(cfg_.AuthFile, sealed, key));
  ASSERT_EQ(::unlink(cfg_.AuthFile.c_str()), 0);

  EXPECT_EQ(run("y\ny\npassword\nnew\nsealed-pw\n"), "");
  EXPECT_THAT(out_.str(), HasSubstr("  Auth file: " + sealed + "\n"));
  EXPECT_FALSE(testutil::Exists(cfg_.AuthFile));
  auto opened = auth::LoadEncrypted(sealed, key);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->Routers.size(), 1u);
  EXPECT_EQ(opened->Routers[0].Username, "new");
  EXPECT_EQ(opened->Routers[0].Password, "sealed-pw");
}

// A credential file kept elsewhere behind a link stays behind it: the link's final target
// gets the new set (its temporary beside it), and the link is still a link to it.
TEST_F(ConfigureTest, LinkedFilesAreWrittenThroughTheirLinks) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  const std::string etc = tmp_.path() + "/etc";
  const std::string store = tmp_.path() + "/store";
  const struct {
    std::string name;
    std::string linkTo;  // as written in the link
    std::string target;  // the file it ends at
    bool sealed;
    bool targetExists;
  } cases[] = {
      {"relative link", "../store/auth.yaml", store + "/auth.yaml", false, true},
      {"link to a file not made yet", store + "/new/auth.yaml", store + "/new/auth.yaml", false,
       false},
      {"sealed copy behind a link", store + "/auth.yaml.encrypted", store + "/auth.yaml.encrypted",
       true, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(etc);
    std::filesystem::remove_all(store);
    ASSERT_TRUE(base::MkdirAll(etc, 0700));
    ASSERT_TRUE(base::MkdirAll(store, 0700));
    const auth::AuthFile old{.Routers = {{.RouterID = "r1", .Username = "old"}}};
    const std::string key = auth::EncryptionKeyPath(cfg_.AuthFile);
    std::string link = cfg_.AuthFile;
    if (c.sealed) {
      link = auth::EncryptedPath(cfg_.AuthFile);
      ASSERT_TRUE(auth::Save(cfg_.AuthFile, old));
      ASSERT_TRUE(auth::EncryptAuthFile(cfg_.AuthFile, c.target, key));
      ASSERT_EQ(::unlink(cfg_.AuthFile.c_str()), 0);
    } else if (c.targetExists) {
      ASSERT_TRUE(auth::Save(c.target, old));
    }
    ASSERT_EQ(::symlink(c.linkTo.c_str(), link.c_str()), 0) << c.name;

    EXPECT_EQ(run(c.targetExists ? "y\ny\npassword\nnew\npw\n" : "y\npassword\nnew\npw\n"), "")
        << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(link), c.linkTo) << c.name;
    auto got = c.sealed ? auth::LoadEncrypted(c.target, key) : auth::Load(c.target);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->Routers.size(), 1u) << c.name;
    EXPECT_EQ(got->Routers[0].Username, "new") << c.name;
    EXPECT_EQ(got->Routers[0].Password, "pw") << c.name;
    EXPECT_EQ(testutil::Mode(c.target), 0600u) << c.name;
    // No temporary left behind, beside the link or beside the target.
    for (const auto& dir : {etc, base::DirName(c.target)}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
            << c.name << ": " << e.path();
      }
    }
  }
}

// Standard output a run writes from its own thread, read safely from the test's.
class SharedOut : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard l(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Two writers: this tool loads the file and waits at its questions while another writer sets
// r2's password. When this tool saves, having changed only r1, it refuses and saves nothing:
// r2's new password stays, and the operator is told to run again.
TEST_F(ConfigureTest, AChangeMadeWhileTheToolAskedIsNeverLost) {
  core_->SetRouters({routerRecord("r1", "edge-1", "junos"), routerRecord("r2", "edge-2", "eos")});
  ASSERT_TRUE(auth::Save(cfg_.AuthFile,
                         {.Routers = {{.RouterID = "r1", .Username = "u1", .Password = "old1"},
                                      {.RouterID = "r2", .Username = "u2", .Password = "old2"}}}));
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  SharedOut buf;
  std::ostream out(&buf);
  base::Status result;
  std::thread tool(
      [&] { result = internal::run(cfg_, false, internal::Env{.in = in[0], .out = &out}); });
  ASSERT_TRUE(testutil::Eventually(
      [&] { return buf.text().find("Configure router credentials now?") != std::string::npos; },
      std::chrono::seconds(30)));

  // The other writer, as the web UI's form or a second tool would: under the lock.
  {
    auto lock = auth::LockForWrite(cfg_.AuthFile);
    ASSERT_TRUE(lock);
    auto theirs = auth::LoadForEdit(cfg_.AuthFile);
    ASSERT_TRUE(theirs);
    theirs->set.Find("r2")->Password = "rotated2";
    ASSERT_TRUE(auth::SaveEdited(*lock, *theirs, theirs->set));
  }
  const std::string answers = "y\ny\npassword\nu1\nnew1\nn\n";
  ASSERT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(in[1]);
  tool.join();
  ::close(in[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "writing auth file " + cfg_.AuthFile + ": " + cfg_.AuthFile +
                " changed since it was loaded (another writer saved meanwhile); nothing was "
                "saved — run again to edit what it holds now");
  EXPECT_THAT(buf.text(), Not(HasSubstr("Auth file written")));
  auto now = stored();
  ASSERT_EQ(now.Routers.size(), 2u);
  EXPECT_EQ(now.Routers[0].Password, "old1");
  EXPECT_EQ(now.Routers[1].Password, "rotated2");

  // Run again: it edits what the file holds now.
  EXPECT_EQ(run("y\ny\npassword\nu1\nnew1\nn\n"), "");
  now = stored();
  EXPECT_EQ(now.Routers[0].Password, "new1");
  EXPECT_EQ(now.Routers[1].Password, "rotated2");
}

// As root: a credential file the service user (4242) linked elsewhere is refused before any
// question, and its target is neither made nor changed.
TEST_F(ConfigureTest, PlantedLinkIsRefusedBeforeAnyQuestion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  core_->SetRouters({routerRecord("r1", "edge-1", "junos")});
  const std::string etc = tmp_.path() + "/etc";
  ASSERT_TRUE(base::MkdirAll(etc, 0700));
  ASSERT_EQ(::chown(etc.c_str(), 4242, 4242), 0);
  const std::string rootDir = tmp_.path() + "/root-only";
  ASSERT_TRUE(base::MkdirAll(rootDir, 0700));
  testutil::WriteFile(rootDir + "/existing", "root's\n");
  for (const std::string& target : {rootDir + "/existing", rootDir + "/ld.so.preload"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(cfg_.AuthFile);
    ASSERT_EQ(::symlink(target.c_str(), cfg_.AuthFile.c_str()), 0);
    ASSERT_EQ(::lchown(cfg_.AuthFile.c_str(), 4242, 4242), 0);
    auto account = [](const char*) -> std::optional<std::pair<uid_t, gid_t>> {
      return std::make_pair(uid_t{4242}, gid_t{4242});
    };
    EXPECT_EQ(run("y\npassword\nu\npw\n", false, account),
              "loading auth file: reading auth file " + cfg_.AuthFile +
                  ": refusing to follow link " + cfg_.AuthFile +
                  ": it belongs to uid 4242, not to root or to the user running this tool");
    EXPECT_THAT(out_.str(), Not(HasSubstr("Configure router credentials now?")));
  }
  EXPECT_EQ(testutil::ReadAll(rootDir + "/existing"), "root's\n");
  EXPECT_FALSE(testutil::Exists(rootDir + "/ld.so.preload"));
  struct stat st {};
  ASSERT_EQ(::stat((rootDir + "/existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(PadRightTest, CountsCharacters) {
  EXPECT_EQ(internal::padRight("ab", 4), "ab  ");
  EXPECT_EQ(internal::padRight("ü", 3), "ü  ");
  EXPECT_EQ(internal::padRight("─", 2), "─ ");
  EXPECT_EQ(internal::padRight("toolong", 3), "toolong");
}

}  // namespace
}  // namespace nimbrook::configure
