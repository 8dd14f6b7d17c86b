#include "cmd/agent/entry.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/agent/flags.h"
#include "cmd/agent/operator_tools.h"
#include "internal/banner/banner.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::agentcmd {
namespace {

using Args = std::vector<std::string>;
using Outcome = ParsedFlags::Outcome;

struct FlagCase {
  Args args;
  Outcome outcome;
  Flags want;         // for Outcome::Run
  std::string error;  // for Outcome::Error
};

Flags with(std::function<void(Flags&)> f) {
  Flags flags;
  f(flags);
  return flags;
}

TEST(ParseFlags, Table) {
  const Flags defaults;
  const std::vector<FlagCase> cases = {
      {{}, Outcome::Run, defaults, ""},
      {{"-version"}, Outcome::Run, with([](Flags& f) { f.version = true; }), ""},
      {{"--version"}, Outcome::Run, with([](Flags& f) { f.version = true; }), ""},
      {{"-version=false"}, Outcome::Run, defaults, ""},
      {{"-version=false", "-version"}, Outcome::Run, with([](Flags& f) { f.version = true; }), ""},
      {{"--setup=true"}, Outcome::Run, with([](Flags& f) { f.setup = true; }), ""},
      {{"-setup=T", "-setup=0"}, Outcome::Run, defaults, ""},
      {{"-configure", "--configure-status", "-encrypt-auth=1"},
       Outcome::Run,
       with([](Flags& f) {
         f.configure = true;
         f.configureStatus = true;
         f.encryptAuth = true;
       }),
       ""},
      {{"-config", "/x.yaml"}, Outcome::Run, with([](Flags& f) { f.config = "/x.yaml"; }), ""},
      {{"--config", "/x.yaml"}, Outcome::Run, with([](Flags& f) { f.config = "/x.yaml"; }), ""},
      {{"-config=/x.yaml"}, Outcome::Run, with([](Flags& f) { f.config = "/x.yaml"; }), ""},
      {{"--config=a=b"}, Outcome::Run, with([](Flags& f) { f.config = "a=b"; }), ""},
      {{"-config="}, Outcome::Run, with([](Flags& f) { f.config = ""; }), ""},
      // The path flag takes the next argument whatever it looks like.
      {{"-config", "-version"}, Outcome::Run, with([](Flags& f) { f.config = "-version"; }), ""},
      // Parsing stops at the first argument that is not a flag, and after "--".
      {{"-version", "extra", "-bogus"}, Outcome::Run, with([](Flags& f) { f.version = true; }), ""},
      {{"--", "-bogus"}, Outcome::Run, defaults, ""},
      {{"-", "-bogus"}, Outcome::Run, defaults, ""},
      {{"-h"}, Outcome::Help, defaults, ""},
      {{"--help"}, Outcome::Help, defaults, ""},
      {{"-help=false"}, Outcome::Help, defaults, ""},
      {{"-version", "-h"}, Outcome::Help, defaults, ""},
      {{"-bogus"}, Outcome::Error, defaults, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, Outcome::Error, defaults, "flag provided but not defined: -bogus"},
      {{"-setup", "-nope", "-h"}, Outcome::Error, defaults, "flag provided but not defined: -nope"},
      {{"-config"}, Outcome::Error, defaults, "flag needs an argument: -config"},
      {{"--config"}, Outcome::Error, defaults, "flag needs an argument: -config"},
      {{"-version=maybe"},
       Outcome::Error,
       defaults,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-setup="}, Outcome::Error, defaults, "invalid boolean value \"\" for -setup: parse error"},
      {{"---x"}, Outcome::Error, defaults, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::Error, defaults, "bad flag syntax: -=x"},
  };
  for (const auto& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    auto got = ParseFlags(tc.args);
    ASSERT_EQ(got.outcome, tc.outcome) << got.error;
    if (tc.outcome == Outcome::Error) {
      EXPECT_EQ(got.error, tc.error);
      continue;
    }
    if (tc.outcome != Outcome::Run) continue;
    EXPECT_EQ(got.flags.config, tc.want.config);
    EXPECT_EQ(got.flags.setup, tc.want.setup);
    EXPECT_EQ(got.flags.configure, tc.want.configure);
    EXPECT_EQ(got.flags.configureStatus, tc.want.configureStatus);
    EXPECT_EQ(got.flags.encryptAuth, tc.want.encryptAuth);
    EXPECT_EQ(got.flags.version, tc.want.version);
  }
}

TEST(UsageText, ExactLayout) {
  EXPECT_EQ(UsageText("1.2.3"),
            "Nimbrook Agent 1.2.3\n"
            "\n"
            "Usage: nimbrook-agent [flags]\n"
            "\n"
            "Flags:\n"
            "  -config path\n"
            "      path to agent configuration file (default \"/etc/nimbrook-agent/config.yaml\")\n"
            "  -configure boolean\n"
            "      configure router credentials interactively\n"
            "  -configure-status boolean\n"
            "      show router credential status (no wizard)\n"
            "  -encrypt-auth boolean\n"
            "      seal the router credential file into its encrypted copy with a local key, "
            "then exit\n"
            "  -setup boolean\n"
            "      run the interactive setup wizard (re-generates config)\n"
            "  -version boolean\n"
            "      print the branded banner and exit\n"
            "\n"
            "Documentation: " NB_DOC_README "\n");
}

// Runs of the entry that end before any file is read or any thread starts.
TEST(Main, EndsBeforeTheConfiguration) {
  const std::string version = "9.8.7-test";
  const std::string usage = UsageText(version);
  const std::string banner = banner::Text(version);
  struct Case {
    Args args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-version", "-config", "/nonexistent/x.yaml"}, 0, banner, ""},
      {{"--version", "--setup", "--configure"}, 0, banner, ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-version", "-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-config"}, 2, "", "flag needs an argument: -config\n" + usage},
      {{"-h"}, 0, "", usage},
      {{"--help", "-version"}, 0, "", usage},
  };
  for (const auto& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Main(tc.args, version, out, err), tc.code);
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(err.str(), tc.err);
  }
}

TEST(IsNotExistError, Table) {
  const std::pair<base::Error, bool> cases[] = {
      {base::Error::FromErrno(ENOENT, "open /x"), true},
      {base::wrap(base::Error::FromErrno(ENOENT, "open /x"), "reading config /x"), true},
      {base::Error("open /x: no such file or directory"), true},
      {base::Error("The system cannot find the file specified."), true},
      {base::Error::FromErrno(EACCES, "open /x"), false},
      {base::Error("parsing config: line 1: cannot read \"ten\" as a whole number"), false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(isNotExistError(err), want) << err.message();
  }
}

TEST(OperatorBind, EnvironmentWinsAndBothAreTrimmed) {
  struct Case {
    std::optional<std::string> env;
    std::string configured;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "", ""},
      {std::nullopt, " 0.0.0.0:9090\t", "0.0.0.0:9090"},
      {"  127.0.0.1:8443 ", "0.0.0.0:9090", "127.0.0.1:8443"},
      {" \t ", "\n[::1]:8080 ", "[::1]:8080"},
      {"", "10.0.0.1:80", "10.0.0.1:80"},
  };
  for (const auto& tc : cases) {
    config::Config cfg;
    cfg.WebUIBind = tc.configured;
    EnvGetter env = [&](const std::string& name) -> std::optional<std::string> {
      if (name != "WEB_UI_BIND") return std::nullopt;
      return tc.env;
    };
    EXPECT_EQ(operatorBind(cfg, env), tc.want) << tc.configured;
  }
}

TEST(BootstrapURL, OperatorBindOrTheDefault) {
  const std::string tok(64, 'f');
  EXPECT_EQ(bootstrapURL("", tok), "http://0.0.0.0:8080/enrol?t=" + tok);
  EXPECT_EQ(bootstrapURL("127.0.0.1:9999", tok), "http://127.0.0.1:9999/enrol?t=" + tok);
  EXPECT_EQ(bootstrapURL("[::1]:8080", tok), "http://[::1]:8080/enrol?t=" + tok);
}

TEST(BootstrapURL, AWildcardHostIsExplained) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"0.0.0.0:8080", true},
      {"[::]:8080", true},
      {":8080", true},
      {"127.0.0.1:9999", false},
      {"[::1]:8080", false},
      {"10.1.2.3:80", false},
      {"agent.example.net:8080", false},
  };
  for (const auto& [bind, hinted] : cases) {
    const std::string hint = bootstrapURLHint(bind);
    EXPECT_EQ(!hint.empty(), hinted) << bind;
    if (hinted) {
      EXPECT_NE(hint.find("open the URL with this host's address"), std::string::npos);
    }
  }
  EXPECT_EQ(bootstrapURLHint(""),
            "0.0.0.0 stands for every address of this host: open the URL with this host's "
            "address in its place");
}

TEST(ApplyLogSettings, LevelUnknownKeysAndReplacedValues) {
  struct Case {
    const char* name;
    std::string level;
    std::vector<std::string> unknown;
    int64_t concurrency;
    std::vector<std::string> wantWarnings;  // msg of each Warn, in order
    bool debugShown, infoShown;
  };
  const std::string unknownLevel =
      "unknown log_level — logging at info (levels: debug, info, warn, error)";
  const Case cases[] = {
      {"info", "info", {}, 0, {}, false, true},
      {"debug in capitals", "DEBUG", {}, 0, {}, true, true},
      {"warn drops info", "warn", {}, 0, {}, false, false},
      {"unknown level stays at info", "verbose", {}, 0, {unknownLevel}, false, true},
      {"unknown keys and a replaced value",
       "info",
       {"poll_intervall_seconds", "colour"},
       -3,
       {"unknown configuration key ignored", "unknown configuration key ignored",
        "configuration value replaced"},
       false,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg;
    cfg.LogLevel = tc.level;
    cfg.CollectionConcurrency = tc.concurrency;
    config::LoadNotes notes{.unknownKeys = tc.unknown};
    base::CapturedLog log;
    base::Logger logger = log.logger();
    applyLogSettings(cfg, notes, "/etc/nimbrook-agent/config.yaml", logger);
    std::vector<std::string> warnings;
    for (const auto& r : log.records()) {
      EXPECT_EQ(r["level"], "WARN");
      warnings.push_back(r["msg"]);
      if (r["msg"] == "unknown configuration key ignored") {
        EXPECT_EQ(r["path"], "/etc/nimbrook-agent/config.yaml");
      }
    }
    EXPECT_EQ(warnings, tc.wantWarnings);
    const size_t before = log.records().size();
    logger.Debug("d");
    logger.Info("i");
    EXPECT_EQ(log.records().size() - before,
              static_cast<size_t>(tc.debugShown) + static_cast<size_t>(tc.infoShown));
  }
}

// Run as root, a tool works only where root alone controls each file: the refusal names the
// entry another user controls, who that is, and the command that runs the tool as that account.
TEST(CheckRootTool, RefusesWhereAnotherUserControlsAFileAndSaysWhatToRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule holds for root only";
  testutil::TempDir dir;
  const std::string etc = dir.path() + "/etc-agent";
  const std::string roots = dir.path() + "/root-only";
  const std::string shared = dir.path() + "/shared";
  const std::string open = dir.path() + "/open";
  for (const auto& d : {etc, roots, shared, open}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  // A file the account was given in root's own directory.
  const std::string given = roots + "/given.yaml";
  std::ofstream(given) << "routers: []\n";
  ASSERT_EQ(::chown(given.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(etc.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 4343), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // root's 0750 directory whose access ACL lets the account write.
  const std::string acl = dir.path() + "/acl";
  ASSERT_EQ(::mkdir(acl.c_str(), 0750), 0);
  {
    acl_t a = ::acl_from_text("u::rwx,g::r-x,o::---,u:4242:rwx,m::rwx");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(::acl_set_file(acl.c_str(), ACL_TYPE_ACCESS, a), 0);
    ::acl_free(a);
  }
  Flags configure;
  configure.configure = true;
  configure.config = etc + "/config.yaml";
  Flags sealing;
  sealing.encryptAuth = true;  // the default configuration path: no -config in the command
  const std::string tail =
      ", which could swap what root would open there. Run the tool as that account instead:\n";
  const struct {
    const char* name;
    std::vector<std::string> paths;
    Flags flags;
    std::string want;  // empty: allowed
  } cases[] = {
      {"root's own files", {roots + "/auth.yaml", roots + "/not-yet/auth.yaml"}, configure, ""},
      {"the service user's directory",
       {roots + "/auth.yaml", etc + "/auth.yaml"},
       configure,
       "refusing to work as root: " + etc + ", on the way to " + etc +
           "/auth.yaml, belongs to uid 4242" + tail +
           "  setpriv --reuid=4242 --regid=4242 --clear-groups nimbrook-agent -configure -config " +
           etc + "/config.yaml"},
      {"only the file is another's",
       {given},
       configure,
       "refusing to work as root: " + given + " belongs to uid 4242" + tail +
           "  setpriv --reuid=4242 --regid=4242 --clear-groups nimbrook-agent -configure -config " +
           etc +
           "/config.yaml\nOr, to keep writing it as root, make it root's alone:\n  chown root " +
           given + " && chmod go-w " + given},
      {"a group may write",
       {shared + "/auth.yaml.key"},
       sealing,
       "refusing to work as root: " + shared + ", on the way to " + shared +
           "/auth.yaml.key, may be written by group 4343, whose members could swap what root "
           "would open there. Run the tool as the service account instead:\n  runuser -u "
           "nimbrook-agent -- nimbrook-agent -encrypt-auth"},
      {"an access ACL lets the account write",
       {acl + "/auth.yaml.key"},
       sealing,
       "refusing to work as root: " + acl + ", on the way to " + acl +
           "/auth.yaml.key, may be written, by its access control list, by uid 4242, which could "
           "swap what root would open there. Run the tool as that account instead:\n  setpriv "
           "--reuid=4242 --regid=4242 --clear-groups nimbrook-agent -encrypt-auth"},
      {"every user may write",
       {open + "/auth.yaml"},
       sealing,
       "refusing to work as root: " + open + ", on the way to " + open +
           "/auth.yaml, may be written by every user, any of whom could swap what root would "
           "open there. Run the tool as the service account instead:\n  runuser -u "
           "nimbrook-agent -- nimbrook-agent -encrypt-auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkRootTool(c.paths, c.flags, "tool",
                             [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
}

// The printed command works as printed from a shell that exported nothing: the settings the run
// reads from its environment go inside it, except those that may hold a password, which are
// named on lines of their own and never printed.
TEST(RunAsCommand, CarriesTheEnvironmentAndNamesWhatItCannotPrint) {
  using Env = std::map<std::string, std::string>;
  Flags none;
  Flags setupStatus;
  setupStatus.setup = setupStatus.configureStatus = true;
  setupStatus.config = "/srv/agent one/config.yaml";
  Flags setup;
  setup.setup = true;
  Flags sealing;
  sealing.encryptAuth = true;
  const std::string again = "=…: its value may hold a password, so it is not printed here)";
  const struct {
    const char* name;
    std::string account;
    Flags flags;
    Env env;
    RunAsTool tool;
    std::string want;
  } cases[] = {
      {"nothing to carry",
       "nimbrook-agent",
       none,
       {},
       RunAsTool::Runuser,
       "runuser -u nimbrook-agent -- nimbrook-agent"},
      {"the wizard's and the listener's settings",
       "svc",
       setupStatus,
       {{"CORE_URL", "https://core.example"}, {"WEB_UI_BIND", "0.0.0.0:8080"}, {"HOME", "/root"}},
       RunAsTool::Runuser,
       "runuser -u svc -- env CORE_URL=https://core.example WEB_UI_BIND=0.0.0.0:8080 "
       "nimbrook-agent -setup -configure-status -config '/srv/agent one/config.yaml'"},
      {"sudo resets the environment too",
       "nimbrook-agent",
       setup,
       {{"CORE_URL", "https://core.example/api v1"}},
       RunAsTool::Sudo,
       "sudo -u nimbrook-agent env 'CORE_URL=https://core.example/api v1' nimbrook-agent -setup"},
      {"an account without a name",
       "#4242",
       sealing,
       {},
       RunAsTool::Runuser,
       "setpriv --reuid=4242 --regid=4242 --clear-groups nimbrook-agent -encrypt-auth"},
      {"values that may hold a password",
       "nimbrook-agent",
       setup,
       {{"CORE_URL", "https://user:s3cret@core.example"},
        {"HTTPS_PROXY", "http://proxyuser:pr0xy@proxy:3128"},
        {"no_proxy", "localhost"}},
       RunAsTool::Runuser,
       "runuser -u nimbrook-agent -- env no_proxy=localhost nimbrook-agent -setup\n"
       "  (set CORE_URL again in that command, as CORE_URL" +
           again +
           "\n"
           "  (set HTTPS_PROXY again in that command, as HTTPS_PROXY" +
           again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = c.env;
    const std::string got = runAsCommand(
        c.account, c.flags,
        [&env](const std::string& k) -> std::optional<std::string> {
          auto it = env.find(k);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        c.tool);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("s3cret"), std::string::npos);
    EXPECT_EQ(got.find("pr0xy"), std::string::npos);
  }
  Flags relative;
  relative.encryptAuth = true;
  relative.config = "relative.yaml";
  const std::string cmd = runAsCommand("nimbrook-agent", relative, nullptr, RunAsTool::Runuser);
  EXPECT_TRUE(
      cmd.starts_with("runuser -u nimbrook-agent -- nimbrook-agent -encrypt-auth -config /"))
      << cmd;
  EXPECT_TRUE(cmd.ends_with("/relative.yaml")) << cmd;
}

// The bootstrap page's listen address is configuration: one that is none is named at start.
TEST(CheckListenAddress, HostAndPortOrNothing) {
  const struct {
    std::optional<std::string> env;
    std::string configured;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::nullopt, "", ""},
      {std::nullopt, "0.0.0.0:8080", ""},
      {std::nullopt, "[::1]:8443", ""},
      {std::nullopt, ":9090", ""},
      {std::nullopt, "agent.example.net:80", ""},
      {std::nullopt, "nonsense",
       "web_ui_bind \"nonsense\": not a listen address; write it as host:port (0.0.0.0:8080, "
       "[::1]:8443)"},
      {std::nullopt, "0.0.0.0:",
       "web_ui_bind \"0.0.0.0:\": not a listen address; write it as "
       "host:port (0.0.0.0:8080, [::1]:8443)"},
      {std::nullopt, "0.0.0.0:65536",
       "web_ui_bind \"0.0.0.0:65536\": not a listen address; "
       "write it as host:port (0.0.0.0:8080, [::1]:8443)"},
      {std::nullopt, "0.0.0.0:http",
       "web_ui_bind \"0.0.0.0:http\": not a listen address; "
       "write it as host:port (0.0.0.0:8080, [::1]:8443)"},
      {"::1:8080", "0.0.0.0:8080",
       "WEB_UI_BIND \"::1:8080\": not a listen address; write it "
       "as host:port (0.0.0.0:8080, [::1]:8443)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    config::Config cfg;
    cfg.WebUIBind = c.configured;
    EnvGetter env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "WEB_UI_BIND" ? c.env : std::nullopt;
    };
    auto got = checkListenAddress(cfg, env);
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
}

TEST(WarnAboutRisks, ClearTextCoreAndLooseKeyFiles) {
  testutil::TempDir dir;
  const std::string key = dir.path() + "/agent.key";
  const std::string auth = dir.path() + "/auth.yaml";
  const std::string sealKey = auth + ".key";
  struct Case {
    const char* name;
    std::string coreURL;
    mode_t keyMode, sealKeyMode;    // 0: the file does not exist
    std::vector<std::string> want;  // "msg|path|mode" for key warnings, "msg|url" for the URL
  };
  const std::string clear = "core_url is not https: the agent token travels in clear";
  const std::string loose = "key file is readable by group or others";
  const Case cases[] = {
      {"all tight", "https://api.example.test", 0600, 0600, {}},
      {"upper-case scheme is https", "HTTPS://api.example.test", 0400, 0, {}},
      {"plain http", "http://127.0.0.1:8080", 0600, 0, {clear + "|http://127.0.0.1:8080"}},
      {"no scheme", "api.example.test", 0, 0, {clear + "|api.example.test"}},
      {"client key readable by another group",
       "https://a.test",
       0640,
       0600,
       {loose + "|" + key + "|0640"}},
      {"sealing key readable by the agent's own group", "https://a.test", 0600, 0640, {}},
      {"sealing key writable by the agent's own group",
       "https://a.test",
       0600,
       0660,
       {loose + "|" + sealKey + "|0660"}},
      {"both keys readable by others",
       "https://a.test",
       0604,
       0644,
       {loose + "|" + key + "|0604", loose + "|" + sealKey + "|0644"}},
      {"missing files say nothing", "https://a.test", 0, 0, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only root may give a file to a group it is not in.
    if (::geteuid() != 0 && tc.name == std::string("client key readable by another group")) {
      continue;
    }
    for (const auto& [path, mode] :
         {std::pair{key, tc.keyMode}, std::pair{sealKey, tc.sealKeyMode}}) {
      ::unlink(path.c_str());
      if (mode == 0) continue;
      std::ofstream(path) << "k";
      ::chmod(path.c_str(), mode);
      // The client key's group is another one, the sealing key's the process's own.
      (void)::chown(path.c_str(), -1, path == key ? ::getegid() + 1 : ::getegid());
    }
    config::Config cfg;
    cfg.CoreURL = tc.coreURL;
    cfg.KeyFile = key;
    cfg.AuthFile = auth;
    base::CapturedLog log;
    warnAboutRisks(cfg, log.logger());
    std::vector<std::string> got;
    for (const auto& r : log.records()) {
      EXPECT_EQ(r["level"], "WARN");
      std::string line = r["msg"].get<std::string>();
      if (r.contains("core_url")) line += "|" + r["core_url"].get<std::string>();
      if (r.contains("path"))
        line += "|" + r["path"].get<std::string>() + "|" + r["mode"].get<std::string>();
      got.push_back(line);
    }
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace nimbrook::agentcmd
