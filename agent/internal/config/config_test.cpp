/*
 * Tests for loading, checking, marshaling and persisting the agent's configuration file. The
 * ConfigFileTest fixture gives each test a fresh temporary directory with config.yaml as the file
 * under test; tests write YAML into it, call Load or a persist, and compare whole records as
 * Marshal text against withDefaults() with the case's fields set. Persist tests also check the
 * file's mode, owner, lock file and directory listing, inject a failure at each atomic-write stage
 * through base::internal::SetAtomicWriteFault, and run writers and a reader on separate threads to
 * show that persists serialize on the file's lock.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/log_writer.h"
#include "internal/base/logger.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::config {
namespace {

namespace fs = std::filesystem;

// The key order Marshal must write, compared against the keys of a persisted file; it has to
// change whenever kFields changes, since the test reads it as the file's order.
const std::vector<std::string> kKeyOrder = {
    "core_url",
    "agent_id",
    "installation_id",
    "cert_file",
    "key_file",
    "ca_file",
    "agent_token",
    "auth_file",
    "router_refresh_interval_seconds",
    "poll_interval_seconds",
    "collection_interval_seconds",
    "collection_concurrency",
    "log_level",
    "demo_mode",
    "web_ui_bind",
    "web_ui_remote_tunnel",
    "tunnel_broker_addr",
    "auth_jwks_url",
    "ssh_known_hosts_file",
    "ssh_trust_on_first_use",
    "router_ca_file",
    "agent_supervisor",
};

// Each test gets its own directory, so lock files and temporaries left by one test never reach
// another.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created in SetUp rather than in the constructor, so the ASSERT on the path can stop the
    // test.
    tmp_.emplace();
    ASSERT_FALSE(tmp_->path().empty());
    dir_ = tmp_->path();
    path_ = dir_ + "/config.yaml";
  }
  void TearDown() override { tmp_.reset(); }

  // Truncates and then sets the mode explicitly, because the mode a new ofstream file gets depends
  // on the umask; the persist tests derive the expected mode from this one.
  void write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::trunc) << text;
    ::chmod(path_.c_str(), mode);
  }
  // On a read failure this records a failed expectation and returns "", so a comparison that
  // follows fails instead of dereferencing an error.
  std::string read() const {
    auto r = base::ReadFile(path_);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }
  // Masks with 07777 to keep only the permission, setuid, setgid and sticky bits, so the result
  // compares directly with octal literals such as 0640u.
  mode_t mode(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::optional<testutil::TempDir> tmp_;
  std::string dir_;
  std::string path_;
};

// The record as text: every one of the 22 fields, so equal texts mean equal records.
std::string dump(const Config& c) {
  // A Marshal failure gives "" after a failed expectation, so two broken records can still compare
  // equal; the expectation is what reports it.
  auto s = Marshal(c);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// Sets the five values applyDefaults fills, written out by hand, so a change to a default in
// applyDefaults shows up here as a mismatch.
Config withDefaults() {
  Config c;
  c.PollIntervalSeconds = 10;
  c.CollectionIntervalSeconds = 300;
  c.RouterRefreshIntervalSeconds = 60;
  c.AuthFile = "/etc/nimbrook-agent/auth.yaml";
  c.LogLevel = "info";
  return c;
}

// One Load case: the YAML written to the file and the edit that turns withDefaults() into the
// record Load should return.
struct LoadCase {
  const char* name;
  const char* yaml;
  std::function<void(Config&)> expect;  // applied to withDefaults() to get the wanted record
};

// Every case rewrites the same file; for example "zero intervals take defaults" writes 0 to three
// intervals and expects 10, 300 and 60, so its edit does nothing.
TEST_F(ConfigFileTest, LoadTable) {
  const std::vector<LoadCase> cases = {
      {"comments only", "# nothing here\n\n", [](Config&) {}},
      {"zero intervals take defaults",
       "poll_interval_seconds: 0\nrouter_refresh_interval_seconds: 0\n"
       "collection_interval_seconds: 0\n",
       [](Config&) {}},
      {"negative intervals load as written",
       "poll_interval_seconds: -5\nrouter_refresh_interval_seconds: -1\n"
       "collection_interval_seconds: -300\ncollection_concurrency: -2\n",
       [](Config& c) {
         // applyDefaults replaces only 0, so -5 stays -5; CollectionConcurrency has no default at
         // all and keeps -2.
         c.PollIntervalSeconds = -5;
         c.RouterRefreshIntervalSeconds = -1;
         c.CollectionIntervalSeconds = -300;
         c.CollectionConcurrency = -2;
       }},
      {"nulls load as absent",
       "agent_id:\nagent_token: ~\ncore_url: null\nauth_file:\npoll_interval_seconds: ~\n"
       "web_ui_remote_tunnel: null\ndemo_mode: ~\n",
       [](Config&) {}},
      {"quoted null is text", "agent_id: \"null\"\n", [](Config& c) { c.AgentID = "null"; }},
      {"numbers and booleans in text fields keep their text",
       "agent_id: 12345\ninstallation_id: true\n",
       [](Config& c) {
         // The string branch of decodeField takes the scalar's spelling whatever a plain scalar
         // would resolve to, so 12345 and true stay text.
         c.AgentID = "12345";
         c.InstallationID = "true";
       }},
      {"unknown keys are skipped", "colour: blue\nnested: {a: 1}\nlist: [1, 2]\nagent_id: a1\n",
       [](Config& c) { c.AgentID = "a1"; }},
      {"every key",
       "core_url: https://api.example.test\n"
       "agent_id: agent-1\n"
       "installation_id: inst-1\n"
       "cert_file: /c/agent.crt\n"
       "key_file: /c/agent.key\n"
       "ca_file: /c/ca.crt\n"
       "agent_token: tok\n"
       "auth_file: /c/auth.yaml\n"
       "router_refresh_interval_seconds: 120\n"
       "poll_interval_seconds: 15\n"
       "collection_interval_seconds: 600\n"
       "collection_concurrency: 8\n"
       "log_level: debug\n"
       "demo_mode: true\n"
       "web_ui_bind: 127.0.0.1:8080\n"
       "web_ui_remote_tunnel: false\n"
       "tunnel_broker_addr: broker.example.test:443\n"
       "auth_jwks_url: https://auth.example.test/jwks.json\n"
       "ssh_known_hosts_file: /c/known_hosts\n"
       "ssh_trust_on_first_use: true\n"
       "router_ca_file: /c/routers.pem\n"
       "agent_supervisor: runit\n",
       [](Config& c) {
         // Every field gets a value that differs from its default, so a key mapped to the wrong
         // member shows up as a changed field in the dump.
         c.CoreURL = "https://api.example.test";
         c.AgentID = "agent-1";
         c.InstallationID = "inst-1";
         c.CertFile = "/c/agent.crt";
         c.KeyFile = "/c/agent.key";
         c.CAFile = "/c/ca.crt";
         c.AgentToken = "tok";
         c.AuthFile = "/c/auth.yaml";
         c.RouterRefreshIntervalSeconds = 120;
         c.PollIntervalSeconds = 15;
         c.CollectionIntervalSeconds = 600;
         c.CollectionConcurrency = 8;
         c.LogLevel = "debug";
         c.DemoMode = true;
         c.WebUIBind = "127.0.0.1:8080";
         c.WebUIRemoteTunnel = false;
         c.TunnelBrokerAddr = "broker.example.test:443";
         c.AuthJWKSURL = "https://auth.example.test/jwks.json";
         c.SSHKnownHostsFile = "/c/known_hosts";
         c.SSHTrustOnFirstUse = true;
         c.RouterCAFile = "/c/routers.pem";
         c.AgentSupervisor = "runit";
       }},
  };
  // The trace names the failing case, and write() truncates, so no case sees the text of the one
  // before.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.yaml);
    auto got = Load(path_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Config want = withDefaults();
    tc.expect(want);
    // Comparing the marshaled text covers all 22 fields at once, including the optional tunnel
    // flag's absent state.
    EXPECT_EQ(dump(*got), dump(want));
  }
}

// Unknown keys are collected whatever their value's shape, so "nested" with a mapping value is
// listed too.
TEST_F(ConfigFileTest, UnknownKeysAreNamedInFileOrder) {
  write("poll_intervall_seconds: 5\nagent_id: a1\ncolour: blue\nnested: {a: 1}\n");
  LoadNotes notes;
  auto got = Load(path_, &notes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(notes.unknownKeys,
            (std::vector<std::string>{"poll_intervall_seconds", "colour", "nested"}));
  // The misspelt key is skipped, so poll_interval_seconds stays 0 after parsing and applyDefaults
  // makes it 10.
  EXPECT_EQ(got->PollIntervalSeconds, 10) << "the misspelt key changes nothing";
}

// Validate adds the quoted core_url in front of the reason from httpc::CheckBaseURL; "not a url"
// shows that a blank is reported even though the text has no scheme either.
TEST(ConfigRecord, ValidateRefusesACoreURLTheClientCannotUse) {
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  } cases[] = {
      {"https://api.example.test/v1", ""},
      {"http://127.0.0.1:8080", ""},
      {"", "core_url \"\": not set"},
      {"127.0.0.1:1",
       "core_url \"127.0.0.1:1\": no scheme: write it as https://host[:port][/path]"},
      {"https://core.example.net/ ",
       "core_url \"https://core.example.net/ \": holds a blank or control character (byte 0x20)"},
      {"not a url", "core_url \"not a url\": holds a blank or control character (byte 0x20)"},
      {"ftp://core.example.net",
       "core_url \"ftp://core.example.net\": the scheme \"ftp\" is not https or http"},
      {"https://:8443/v1", "core_url \"https://:8443/v1\": no host"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.CoreURL = c.url;
    auto got = Validate(cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Only negative values are named; 0 is the unset value, which the readers replace without a
// warning.
TEST(ConfigRecord, AdjustedNamesValuesTheCollectorReplaces) {
  Config cfg = withDefaults();
  EXPECT_TRUE(Adjusted(cfg).empty());
  cfg.CollectionConcurrency = 0;  // the default: nothing to say
  EXPECT_TRUE(Adjusted(cfg).empty());
  cfg.CollectionIntervalSeconds = -5;
  cfg.CollectionConcurrency = -2;
  // The lines come in a fixed order, interval before concurrency, as Adjusted checks them.
  EXPECT_EQ(Adjusted(cfg),
            (std::vector<std::string>{
                "collection_interval_seconds -5 is not positive; collecting every 300s",
                "collection_concurrency -2 is not positive; collecting 4 routers at once"}));
}

// A file of 0 bytes or of white space only is what a write cut short leaves: no
// configuration, told apart so start-up can run the setup wizard as for a missing file.
TEST_F(ConfigFileTest, BlankFileIsNoConfiguration) {
  // These texts use only characters in IsBlankConfig's set, so each one is blank and none is a
  // parse result.
  for (const char* text : {"", " ", "\n\n", " \t\r\n  \f\v\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    write(text);
    auto c = Load(path_);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(IsBlankConfigError(c.error()));
    EXPECT_FALSE(c.error().IsNotExist());
    EXPECT_EQ(c.error().message(),
              "reading config " + path_ + ": the file is empty or holds only white space");
    // A persist re-loads before writing, so a blank file stops it at the re-load with Load's
    // message wrapped unchanged.
    auto persisted = PersistAgentToken(path_, "tok");
    ASSERT_FALSE(persisted.has_value());
    EXPECT_EQ(persisted.error().message(),
              "re-loading config to persist token: " + c.error().message());
  }
  // Near-blank texts: a comment parses as an empty mapping, and the two bytes of a no-break space
  // are not in the blank set, so none of these may be reported as blank.
  for (const char* text : {"#\n", "a: b\n", "\xc2\xa0\n"}) {
    write(text);
    auto c = Load(path_);
    EXPECT_TRUE(c.has_value() || !IsBlankConfigError(c.error())) << text;
  }
  // A missing file fails at the read and carries no BlankFile payload.
  auto missing = Load(path_ + ".none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsBlankConfigError(missing.error()));
}

// Only the five defaults become non-empty: collection_concurrency has none and stays 0, and the
// absent tunnel flag is written as lowercase null.
TEST_F(ConfigFileTest, CommentsOnlyFileHoldsOnlyTheFiveDefaults) {
  write("# nothing but a comment\n");
  auto c = Load(path_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PollIntervalSeconds, 10);
  EXPECT_EQ(c->CollectionIntervalSeconds, 300);
  EXPECT_EQ(c->RouterRefreshIntervalSeconds, 60);
  EXPECT_EQ(c->AuthFile, "/etc/nimbrook-agent/auth.yaml");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(dump(*c), dump(withDefaults()));
  EXPECT_EQ(dump(withDefaults()),
            "core_url: \"\"\nagent_id: \"\"\ninstallation_id: \"\"\ncert_file: \"\"\n"
            "key_file: \"\"\nca_file: \"\"\nagent_token: \"\"\n"
            "auth_file: /etc/nimbrook-agent/auth.yaml\n"
            "router_refresh_interval_seconds: 60\npoll_interval_seconds: 10\n"
            "collection_interval_seconds: 300\ncollection_concurrency: 0\nlog_level: info\n"
            "demo_mode: false\nweb_ui_bind: \"\"\nweb_ui_remote_tunnel: null\n"
            "tunnel_broker_addr: \"\"\nauth_jwks_url: \"\"\nssh_known_hosts_file: \"\"\n"
            "ssh_trust_on_first_use: false\nrouter_ca_file: \"\"\nagent_supervisor: \"\"\n");
}

TEST_F(ConfigFileTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // the whole error text
  };
  const Case cases[] = {
      {"word for an integer", "agent_id: a\npoll_interval_seconds: ten\n",
       "parsing config: line 2: cannot read \"ten\" as a whole number for poll_interval_seconds"},
      {"fraction for an integer", "collection_concurrency: 2.5\n",
       "parsing config: line 1: cannot read \"2.5\" as a whole number for collection_concurrency"},
      {"integer overflow", "router_refresh_interval_seconds: 99999999999999999999\n",
       "parsing config: line 1: cannot read \"99999999999999999999\" as a whole number for "
       "router_refresh_interval_seconds"},
      {"word for a boolean", "demo_mode: maybe\n",
       "parsing config: line 1: cannot read \"maybe\" as true or false for demo_mode"},
      {"quoted number", "poll_interval_seconds: \"10\"\n",
       "parsing config: line 1: cannot read the text \"10\" as a whole number for "
       "poll_interval_seconds"},
      {"number tagged as text", "collection_concurrency: !!str 4\n",
       "parsing config: line 1: cannot read the text \"4\" as a whole number for "
       "collection_concurrency"},
      {"quoted boolean", "demo_mode: 'true'\n",
       "parsing config: line 1: cannot read the text \"true\" as true or false for demo_mode"},
      {"block text for a boolean", "web_ui_remote_tunnel: |\n  false\n",
       "parsing config: line 1: cannot read the text \"false\\n\" as true or false for "
       "web_ui_remote_tunnel"},
      {"list for text", "core_url:\n  - a\n",
       "parsing config: line 2: cannot read a list as text for core_url"},
      {"mapping for a boolean", "web_ui_remote_tunnel: {on: 1}\n",
       "parsing config: line 1: cannot read a mapping as true or false for web_ui_remote_tunnel"},
      {"not a mapping", "- a\n- b\n",
       "parsing config: line 1: the configuration must be a mapping of keys to values"},
      // The last one used to win silently: demo mode on although the first line said off.
      {"repeated key", "demo_mode: false\npoll_interval_seconds: 5\ndemo_mode: true\n",
       "parsing config: line 3: key \"demo_mode\" appears twice (first on line 1)"},
      {"repeated key outside the record", "extra: 1\nextra: 2\n",
       "parsing config: line 2: key \"extra\" appears twice (first on line 1)"},
      {"repeated key in a nested mapping", "web_ui_remote_tunnel: {a: 1, a: 2}\n",
       "parsing config: line 1: key \"a\" appears twice (first on line 1)"},
  };
  // Repeated keys are refused by yamlx::RequireUniqueKeys before any field is decoded, so
  // duplicates fail even in unknown keys and nested mappings.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.yaml);
    auto got = Load(path_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.want);
  }

  // An unclosed flow list makes yaml-cpp throw; parse turns the exception into a line and column
  // message, so only the prefix is checked, as the remaining wording is the library's.
  write("core_url: [unclosed\n");
  auto bad = Load(path_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("parsing config: line ", 0), 0u) << bad.error().message();
}

// A FIFO or a device given as the configuration used to block start-up for ever in open.
TEST_F(ConfigFileTest, FifoOrDeviceFailsAtOnce) {
  // Load runs on another thread with a ten-second limit, so an open that blocks fails this test
  // instead of hanging the run.
  const std::string fifo = dir_ + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    auto pending = std::async(std::launch::async, [p] { return Load(p); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release the stuck reader
      if (w >= 0) ::close(w);
      FAIL() << "loading blocked";
    }
    // Reached only when the load finished in time, so get() does not block.
    auto got = pending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "reading config " + p + ": open " + p + ": not a regular file");
  }
}

// The errno cause survives both wraps, so IsNotExist still tells a missing file apart from other
// read errors.
TEST_F(ConfigFileTest, MissingFileKeepsTheNotExistCause) {
  std::string missing = dir_ + "/absent.yaml";
  auto got = Load(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsNotExist());
  EXPECT_EQ(got.error().message(),
            "reading config " + missing + ": open " + missing + ": no such file or directory");
}

// An absent key, an empty value and null all leave the optional empty, which RemoteTunnelEnabled
// reads as on; only false turns it off.
TEST_F(ConfigFileTest, RemoteTunnelEnabled) {
  const std::pair<const char*, bool> cases[] = {
      {"# no settings\n", true},
      {"web_ui_remote_tunnel:\n", true},
      {"web_ui_remote_tunnel: null\n", true},
      {"web_ui_remote_tunnel: true\n", true},
      {"web_ui_remote_tunnel: false\n", false},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    write(yaml);
    auto c = Load(path_);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->RemoteTunnelEnabled(), want);
  }
}

// The persist writes the file from the record, so comments and unknown keys are dropped and the
// key order becomes kKeyOrder.
TEST_F(ConfigFileTest, PersistAgentTokenRewritesTheWholeFile) {
  write(
      "# written by the setup wizard\n"
      "core_url: https://api.example.test   # the core\n"
      "agent_id: agent-7\n"
      "\n"
      "favourite_colour: green\n"
      "poll_interval_seconds: 30\n"
      "agent_token: old-token\n"
      "ssh_trust_on_first_use: true\n"
      "router_ca_file: /etc/nimbrook-agent/routers.pem\n"
      "agent_supervisor: s6\n",
      0644);
  auto before = Load(path_);
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(PersistAgentToken(path_, "new-token").has_value());

  std::string text = read();
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_EQ(text.find("favourite_colour"), std::string::npos) << text;
  YAML::Node doc = YAML::Load(text);
  ASSERT_TRUE(doc.IsMap());
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, kKeyOrder);
  EXPECT_TRUE(doc["web_ui_remote_tunnel"].IsNull());
  EXPECT_EQ(doc["poll_interval_seconds"].Scalar(), "30");
  // The re-load inside the persist runs applyDefaults, so defaults such as 60 are written into the
  // file even though it never had them.
  EXPECT_EQ(doc["router_refresh_interval_seconds"].Scalar(), "60");
  // keep_mode with the secret mask keeps the owner and group bits but drops the bits of other
  // users.
  EXPECT_EQ(mode(path_), 0640u);  // 0644 without the other users' bits
  // The temporary has a unique name, and this shows nothing is left under the plain ".tmp" name.
  EXPECT_FALSE(base::FileExists(path_ + ".tmp"));

  auto after = Load(path_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->AgentToken, "new-token");
  EXPECT_TRUE(after->SSHTrustOnFirstUse);
  EXPECT_EQ(after->RouterCAFile, "/etc/nimbrook-agent/routers.pem");
  EXPECT_EQ(after->AgentSupervisor, "s6");
  // Only the token may differ from the record loaded before the persist; any other changed field
  // shows in the dump.
  Config expected = *before;
  expected.AgentToken = "new-token";
  EXPECT_EQ(dump(*after), dump(expected));
}

// A rewrite keeps the file whose it was and readable by whom it was: the group that read it (the
// service's, when root rewrote a file of root's) still does, and neither the group's write nor
// any access of other users survives, so the token it now holds reaches nobody new.
TEST_F(ConfigFileTest, PersistKeepsOwnerGroupAndTheModeASecretMayKeep) {
  // The group's write bit and every bit for other users are dropped: 0660 and 0666 both end as
  // 0640, and 0600 stays 0600.
  const struct {
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0660, 0640}, {0644, 0640}, {0666, 0640}};
  // Only root can chown to arbitrary ids, so other users check the mode only.
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    write("agent_id: a\n", c.before);
    if (root) {
      ASSERT_EQ(::chown(path_.c_str(), 4242, 4343), 0);
    }
    ASSERT_TRUE(PersistAgentToken(path_, "t").has_value());
    EXPECT_EQ(mode(path_), c.after);
    if (!root) continue;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
}

// The second write stands in for another writer; the persist must start from the file, so agent_id
// b and token t2 survive, not the values in atStart.
TEST_F(ConfigFileTest, PersistCoreURLStartsFromTheFileNotTheRecord) {
  write("core_url: https://old.example.test\nagent_id: a\n");
  auto atStart = Load(path_);
  ASSERT_TRUE(atStart.has_value());
  // Another writer (the enrolment page) changes the file after start-up.
  write("core_url: https://old.example.test\nagent_id: b\nagent_token: t2\n");

  ASSERT_TRUE(PersistCoreURL(path_, "https://new.example.test").has_value());
  auto after = Load(path_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->CoreURL, "https://new.example.test");
  EXPECT_EQ(after->AgentID, "b");
  EXPECT_EQ(after->AgentToken, "t2");
}

// Each value round-trips through a persist and a Load, including empty text, YAML punctuation, a
// line break and UTF-8.
TEST_F(ConfigFileTest, PersistKeepsTextThatLooksLikeOtherTypes) {
  const char* values[] = {"",     "true", "no",   "123",   "-5",         "1.5e3",
                          "null", "~",    "a: b", "#hash", " leading",   "trailing ",
                          "x\ny", "[1]",  "'q",   "\"dq",  "caf\xc3\xa9"};
  write("agent_id: a\n");
  for (const char* v : values) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(PersistAgentToken(path_, v).has_value());
    auto c = Load(path_);
    ASSERT_TRUE(c.has_value()) << read();
    EXPECT_EQ(c->AgentToken, v) << read();
  }
  // Text that a YAML reader would take for a boolean or a number is written quoted, so every
  // reader of the file sees text.
  for (const char* v : {"true", "no", "On", "123", "-5", "1.5e3", "0x1F"}) {
    // Each of these is something the YAML boolean or number decoders accept, so the exact quoted
    // line is checked.
    SCOPED_TRACE(v);
    ASSERT_TRUE(PersistAgentToken(path_, v).has_value());
    EXPECT_NE(read().find("\nagent_token: \"" + std::string(v) + "\"\n"), std::string::npos)
        << read();
  }
}

// The stale file stays byte for byte, and the mode comes from the configuration's own 0644, so the
// persist neither reads nor renames it.
TEST_F(ConfigFileTest, PersistLeavesALeftoverOfTheOldFixedTempNameAlone) {
  write("agent_id: a\n");
  // An older version's leftover, world-readable and holding junk: never reused.
  std::ofstream(path_ + ".tmp") << "stale: [";
  ::chmod((path_ + ".tmp").c_str(), 0666);

  ASSERT_TRUE(PersistAgentToken(path_, "t").has_value());
  EXPECT_EQ(mode(path_), 0640u);  // the file's own 0644, never the leftover's 0666
  EXPECT_EQ(*base::ReadFile(path_ + ".tmp"), "stale: [");
  auto c = Load(path_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AgentID, "a");
  EXPECT_EQ(c->AgentToken, "t");
}

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  // Sorted so the comparison does not depend on the order the directory lists its entries.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A 0500 directory refuses the temporary file; its name has a unique suffix, so only the prefix up
// to "tmp-" is compared.
TEST_F(ConfigFileTest, PersistFailsWhenTheTempFileCannotBeCreated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory anyway";
  const std::string original = "# keep me\nagent_id: a\nagent_token: old\n";
  write(original, 0640);
  // The directory's mode is put back right after the persist, before any assertion can end the
  // test, so the fixture can still remove the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto s = PersistAgentToken(path_, "new");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(s.has_value());
  const std::string prefix = "writing temp config: open " + dir_ + "/.config.yaml.tmp-";
  EXPECT_EQ(s.error().message().rfind(prefix, 0), 0u) << s.error().message();
  EXPECT_NE(s.error().message().find(": permission denied"), std::string::npos);
  EXPECT_EQ(read(), original);
  EXPECT_EQ(mode(path_), 0640u);
}

// Each step of the write failing in turn: the old file stays whole with its mode and no
// temporary file is left; once the rename has happened the new value counts as written.
TEST_F(ConfigFileTest, PersistFailureAtEachStageLeavesTheOldFileAndNoTemporary) {
  using base::AtomicWriteStage;
  // Each stage in turn returns EIO from the fault hook; the expected prefix is PersistOutcome's
  // wording followed by the write step's name.
  const struct {
    AtomicWriteStage stage;
    const char* prefix;  // nullptr: the persist succeeds
  } cases[] = {
      {AtomicWriteStage::Create, "writing temp config: open "},
      {AtomicWriteStage::Chmod, "writing temp config: chmod "},
      {AtomicWriteStage::Write, "writing temp config: write "},
      {AtomicWriteStage::Sync, "writing temp config: sync "},
      {AtomicWriteStage::Close, "writing temp config: close "},
      {AtomicWriteStage::Rename, "renaming temp config into place: rename "},
      {AtomicWriteStage::SyncDir, nullptr},
  };
  const std::string original = "agent_id: a\nagent_token: old\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    write(original, 0640);
    // The hook returns an errno for the chosen stage and 0 for every other one; it is cleared
    // before the assertions, so a failed ASSERT cannot leave it active for later tests.
    base::internal::SetAtomicWriteFault(
        [stage = c.stage](AtomicWriteStage at) { return at == stage ? EIO : 0; });
    ::testing::internal::CaptureStdout();
    auto s = PersistAgentToken(path_, "new");
    // The log goes out through its buffer: drained before the capture ends.
    base::FlushProcessLog(std::chrono::seconds(10));
    const std::string logged = ::testing::internal::GetCapturedStdout();
    base::internal::SetAtomicWriteFault(nullptr);
    // In every case, even success, the directory holds the file and its lock file only: the lock
    // file stays after the lock is released, and no temporary is left.
    EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
    if (c.prefix == nullptr) {
      // Written, with a warning on the log that the directory could not be synced.
      EXPECT_TRUE(s.has_value());
      EXPECT_EQ(Load(path_)->AgentToken, "new");
      // The captured output must be exactly one JSON record; if it is not, the ASSERT prints the
      // raw text.
      auto rec = base::Json::parse(logged, nullptr, false);
      ASSERT_TRUE(rec.is_object()) << logged;
      EXPECT_EQ(rec["level"], "WARN");
      EXPECT_EQ(rec["path"], path_);
      continue;
    }
    // A failure before the rename logs nothing; it is reported only through the returned error.
    EXPECT_EQ(logged, "");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message().rfind(c.prefix, 0), 0u) << s.error().message();
    EXPECT_NE(s.error().message().find("input/output error"), std::string::npos);
    EXPECT_EQ(read(), original);
    EXPECT_EQ(mode(path_), 0640u);
  }
}

// Two agents on one file (or the agent and an operator's tool) persisting at once: neither
// removes the other's temporary file, every persist succeeds and the file always loads.
TEST_F(ConfigFileTest, ConcurrentPersistsNeverFailAndTheFileAlwaysLoads) {
  // Two writers change different fields 150 times each while a reader loads in a loop; any failure
  // from any thread is counted.
  write("agent_id: a\nagent_token: t0\n");
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::string firstFailure;
  std::mutex mu;
  auto note = [&](const std::string& what) {
    std::lock_guard lk(mu);
    // The counter is checked under the mutex, so only the first failure's message is kept.
    if (failures++ == 0) firstFailure = what;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = w == 0 ? PersistAgentToken(path_, "tok-" + std::to_string(i))
                        : PersistCoreURL(path_, "https://core-" + std::to_string(i) + ".test");
        if (!s) note(s.error().message());
      }
    });
  }
  std::thread reader([&] {
    // The reader proves the file is never seen missing or half-written, which a rename over the
    // old file gives.
    while (!done.load()) {
      if (auto c = Load(path_); !c) note(c.error().message());
    }
  });
  for (auto& t : writers) t.join();
  // Set only after both writers joined, so the reader covers the whole period of writing.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  auto c = Load(path_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AgentID, "a");
  // Each persist re-read the file under the lock: neither put back a field the other had
  // replaced.
  EXPECT_EQ(c->AgentToken, "tok-" + std::to_string(kRounds - 1));
  EXPECT_EQ(c->CoreURL, "https://core-" + std::to_string(kRounds - 1) + ".test");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
}

// A persist while another writer (the setup wizard, another process) holds the file's lock
// waits for it, then re-reads what that writer put in place: its change stays. Reached through
// a link or by its target's name, the file has one lock, beside the target.
TEST_F(ConfigFileTest, PersistWaitsForTheLockAndKeepsTheOtherWritersChange) {
  // LockPath resolves the link first, so the link and the target name the same lock file beside
  // the target.
  write("agent_id: a\nagent_token: old\ncore_url: https://before.test\n");
  const std::string link = dir_ + "/link.yaml";
  fs::create_symlink(path_, link);
  EXPECT_EQ(LockPath(link), path_ + ".lock");
  EXPECT_EQ(LockPath(path_), path_ + ".lock");
  // A zero wait takes the free lock at once; a descriptor of 0 or more shows a real lock, not the
  // empty one given when the directory refuses the lock file.
  auto held = LockForWrite(link, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_GE(held->get(), 0);
  // The persist waits on the lock for up to kConfigLockWait; still pending after 300 ms and with
  // the token unchanged shows it is blocked, not failed.
  auto persisted = std::async(std::launch::async, [&] { return PersistAgentToken(path_, "new"); });
  ASSERT_EQ(persisted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Load(path_)->AgentToken, "old");
  // The holder's own write, as the wizard makes it.
  ASSERT_TRUE(base::WriteFileAtomic(
      path_, "agent_id: a\nagent_token: old\ncore_url: https://after.test\n", {}));
  *held = base::UniqueFd();
  // The held lock was released by giving up its descriptor, so the persist now re-reads the
  // holder's file and keeps after.test.
  auto s = persisted.get();
  ASSERT_TRUE(s) << s.error().message();
  auto c = Load(path_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AgentToken, "new");
  EXPECT_EQ(c->CoreURL, "https://after.test");
}

// A configuration file reached through links stays reached through them: the final target
// gets the new token (a restart reads it), every link stays a link.
TEST_F(ConfigFileTest, PersistThroughSymlinksReplacesTheTargetAndKeepsTheLinks) {
  // A chain: path_ links absolutely to inner.yaml, which links relatively to real/config.yaml; the
  // lock file lands beside the final target and none appears in dir_.
  fs::create_directories(dir_ + "/real");
  const std::string target = dir_ + "/real/config.yaml";
  std::ofstream(target) << "agent_id: a\nagent_token: old\n";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink("real/config.yaml", dir_ + "/inner.yaml");  // relative
  fs::create_symlink(dir_ + "/inner.yaml", path_);               // absolute, a chain

  ASSERT_TRUE(PersistAgentToken(path_, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/inner.yaml"));
  EXPECT_EQ(fs::read_symlink(path_), dir_ + "/inner.yaml");
  EXPECT_EQ(Load(target)->AgentToken, "new");
  EXPECT_EQ(Load(path_)->AgentToken, "new");
  EXPECT_EQ(mode(target), 0640u);  // the target's own 0644, less the other users' bits
  EXPECT_EQ(namesIn(dir_ + "/real"), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"config.yaml", "inner.yaml", "real"}));
}

// Once the rename has happened the value is written, whatever the directory sync says; each
// earlier step's failure keeps its wording.
TEST(PersistOutcome, OnlyFailuresBeforeTheRenameFail) {
  using base::AtomicWriteStage;
  // Calls PersistOutcome with a crafted error, so every stage's wording is checked without
  // touching the disk.
  const struct {
    std::optional<AtomicWriteStage> stage;
    const char* want;  // nullptr: success
  } cases[] = {
      {AtomicWriteStage::Create, "writing temp config: input/output error"},
      {AtomicWriteStage::Write, "writing temp config: input/output error"},
      {AtomicWriteStage::Sync, "writing temp config: input/output error"},
      {AtomicWriteStage::Rename, "renaming temp config into place: input/output error"},
      {AtomicWriteStage::SyncDir, nullptr},
      {std::nullopt, "writing temp config: input/output error"},
  };
  for (const auto& c : cases) {
    // The stage rides on the error as a payload; with no payload the error reads as a failure to
    // write the temporary.
    base::Error cause("input/output error");
    if (c.stage) cause.WithPayload(*c.stage);
    auto got = internal::PersistOutcome(base::Status(std::unexpected(cause)));
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // A successful write passes through unchanged.
  EXPECT_TRUE(internal::PersistOutcome(base::Ok()).has_value());
}

// On a removed file the persist fails at the re-load and keeps the not-exist cause.
TEST_F(ConfigFileTest, PersistReportsAFileThatNoLongerLoads) {
  write("agent_id: a\n");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto s = PersistAgentToken(path_, "t");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().IsNotExist());
  EXPECT_EQ(s.error().message().rfind("re-loading config to persist token: reading config ", 0),
            0u);

  write("poll_interval_seconds: ten\n");
  auto u = PersistCoreURL(path_, "https://x");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message().rfind("re-loading config to persist core_url: parsing config: ", 0),
            0u);
  // The persist stops at the parse error before writing, so the unreadable file is left exactly as
  // it was.
  EXPECT_EQ(read(), "poll_interval_seconds: ten\n");
}

// An AuthFile without a slash gives a bare relative known_hosts; a file in "/" gives
// "/known_hosts" rather than a doubled slash; a relative directory is kept.
TEST(ConfigRecord, KnownHostsPath) {
  struct Case {
    const char* known_hosts;
    const char* auth_file;
    const char* want;
  };
  const Case cases[] = {
      {"", "/etc/nimbrook-agent/auth.yaml", "/etc/nimbrook-agent/known_hosts"},
      {"/srv/kh", "/etc/nimbrook-agent/auth.yaml", "/srv/kh"},
      {"", "auth.yaml", "known_hosts"},
      {"", "/auth.yaml", "/known_hosts"},
      {"", "conf/auth.yaml", "conf/known_hosts"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.SSHKnownHostsFile = tc.known_hosts;
    c.AuthFile = tc.auth_file;
    EXPECT_EQ(c.KnownHostsPath(), tc.want) << tc.auth_file;
  }
}

// Copies go through copyFrom, which reads the source's token and URL under its lock; setting c
// afterwards leaves a's token as it was.
TEST(ConfigRecord, CopiesCarryEveryFieldAndLockedAccessorsAgree) {
  Config a;
  a.CoreURL = "https://api.example.test";
  a.AgentToken = "tok";
  a.AgentID = "id";
  a.WebUIRemoteTunnel = false;
  a.SSHKnownHostsFile = "/kh";
  a.SSHTrustOnFirstUse = true;
  a.RouterCAFile = "/routers.pem";
  a.CollectionConcurrency = 3;
  Config b = a;
  EXPECT_EQ(dump(b), dump(a));
  Config c;
  c = a;
  EXPECT_EQ(dump(c), dump(a));

  c.setAgentToken("t2");
  c.setCoreURL("https://u2");
  EXPECT_EQ(c.agentToken(), "t2");
  EXPECT_EQ(c.coreURL(), "https://u2");
  EXPECT_EQ(a.agentToken(), "tok");
}

}  // namespace
}  // namespace nimbrook::config
