#include "internal/drivers/sshcmd/sshcmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::sshcmd {
namespace {

using base::Context;

TEST(ShellQuoteTest, EveryWordIsOneSingleQuotedWord) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"show bgp summary json", "'show bgp summary json'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$(id); `x` \"y\" \\", "'$(id); `x` \"y\" \\'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

// Records every command and answers from a queue.
class Scripted : public Runner {
 public:
  std::vector<std::string> cmds, inputs;
  std::vector<Output> replies;
  Output run(const Context&, std::string_view command, size_t) override {
    cmds.emplace_back(command);
    return next();
  }
  Output runWithStdin(const Context&, std::string_view command, std::string_view in) override {
    cmds.emplace_back(command);
    inputs.emplace_back(in);
    return next();
  }
  base::Status Close() override { return {}; }

 private:
  Output next() {
    if (replies.empty()) return {"", base::Error("unscripted")};
    Output o = replies.front();
    replies.erase(replies.begin());
    return o;
  }
};

// An error names the step in words; the agent's shell line, however long, goes elsewhere.
TEST(TellStepTest, TheCommandLineGivesWayToTheStep) {
  struct Case {
    std::string message, want, command;
  } cases[] = {
      {"command \"umask 077; r='x'; exec vtysh -f 'f'\": Process exited with status 1\n% refused",
       "the load: Process exited with status 1\n% refused",
       "\"umask 077; r='x'; exec vtysh -f 'f'\""},
      {"command \"a \\\"b\\\" c\" did not finish within 25s", "the load did not finish within 25s",
       "\"a \\\"b\\\" c\""},
      {"vtysh -f did not finish within 20s on the router: command \"x\": Process exited with "
       "status 124",
       "vtysh -f did not finish within 20s on the router: the load: Process exited with status 124",
       "\"x\""},
      {"context canceled", "context canceled", ""},
      {"command \"unterminated: status 1", "command \"unterminated: status 1", ""},
      {"first line\ncommand \"x\": later", "first line\ncommand \"x\": later", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string command;
    EXPECT_EQ(TellStep(c.message, "the load", &command), c.want);
    EXPECT_EQ(command, c.command);
  }
}

TEST(RunnerTest, PrivateDirIsMadeOncePerConnection) {
  Scripted s;
  s.replies = {{"/home/frr/.nimbrook", {}}};
  auto d = s.privateDir(Context::Background());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "/home/frr/.nimbrook");
  EXPECT_EQ(*s.privateDir(Context::Background()), "/home/frr/.nimbrook");
  ASSERT_EQ(s.cmds.size(), 1u);
  EXPECT_TRUE(s.cmds[0].starts_with("umask 077; "));
  EXPECT_NE(s.cmds[0].find("[ -L \"$d\" ]"), std::string::npos);
  EXPECT_NE(s.cmds[0].find("[ ! -O \"$d\" ]"), std::string::npos);

  for (std::string odd : {"", "relative/.nimbrook", "/a\n/b"}) {
    Scripted t;
    t.replies = {{odd, {}}};
    auto r = t.privateDir(Context::Background());
    ASSERT_FALSE(r) << odd;
    EXPECT_TRUE(r.error().message().starts_with("private directory on router: unexpected path"));
  }
  Scripted f;
  f.replies = {{"x is a symbolic link", base::Error("command ...: exit 1")}};
  auto r = f.privateDir(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "private directory on router: command ...: exit 1");
}

TEST(RunnerTest, FileCommandsQuoteThePathAndCarryBase64) {
  Scripted s;
  s.replies = {{"", {}}, {"", {}}, {"content", {}}, {"", {}}};
  ASSERT_TRUE(s.writeFile(Context::Background(), "/h/.nimbrook/it's", "hello\n", Privilege::Sudo));
  ASSERT_TRUE(s.writeFile(Context::Background(), "/h/x", "", Privilege::User));
  EXPECT_EQ(s.readFile(Context::Background(), "/h/a b", Privilege::Sudo).Text, "content");
  s.readFile(Context::Background(), "/h/c", Privilege::User);
  EXPECT_EQ(s.cmds, (std::vector<std::string>{
                        "umask 077; t='/h/.nimbrook/it'\\''s.tmp'; base64 -d | sudo tee \"$t\" > "
                        "/dev/null && sudo mv -f -- \"$t\" '/h/.nimbrook/it'\\''s' || { sudo rm -f "
                        "-- \"$t\"; exit 1; }",
                        "umask 077; t='/h/x.tmp'; base64 -d > \"$t\" && mv -f -- \"$t\" '/h/x' || "
                        "{ rm -f -- \"$t\"; exit 1; }",
                        "sudo cat '/h/a b'",
                        "cat '/h/c'",
                    }));
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"aGVsbG8K", ""}));
}

// Runs each command in a real shell whose sudo runs the command as it is and whose tee, when
// told, writes part of its input and then fails as on a full disk.
class LocalShell : public Runner {
 public:
  explicit LocalShell(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ + "/bin");
    write(root_ + "/bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
    write(root_ + "/bin/tee",
          "#!/bin/sh\nif [ -e \"$FULL\" ]; then head -c 5 > \"$1\"; "
          "echo \"tee: $1: No space left on device\" >&2; exit 1; fi\nexec /usr/bin/tee \"$@\"\n");
  }
  Output run(const Context& ctx, std::string_view command, size_t) override {
    return runWithStdin(ctx, command, "");
  }
  Output runWithStdin(const Context&, std::string_view command, std::string_view in) override {
    const std::string input = root_ + "/stdin", err = root_ + "/stderr";
    std::ofstream(input) << in;
    const std::string line = fmt::format(
        "FULL={} PATH={}/bin:/usr/bin:/bin /bin/bash -c {} < {} 2> {}", ShellQuote(root_ + "/full"),
        ShellQuote(root_), ShellQuote(command), ShellQuote(input), ShellQuote(err));
    FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    std::ifstream e(err);
    out += std::string(std::istreambuf_iterator<char>(e), {});
    if (st == 0) return {out, {}};
    return {out, base::Errorf("command failed: {}", out)};
  }
  base::Status Close() override { return {}; }

 private:
  static void write(const std::string& path, std::string_view text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string root_;
};

// A file written through a real shell is there whole or not at all: a write the disk cuts short
// leaves neither the file nor its temporary, and says why in the router's words.
TEST(RunnerTest, AWriteIsWholeOrLeavesNothing) {
  for (Privilege p : {Privilege::Sudo, Privilege::User}) {
    testutil::TempDir dir;
    LocalShell sh(dir.path());
    const std::string path = dir.path() + "/it's.conf";
    ASSERT_TRUE(sh.writeFile(Context::Background(), path, "line one\nline two\n", p));
    std::ifstream f(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "line one\nline two\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    if (p != Privilege::Sudo) continue;
    std::ofstream(dir.path() + "/full") << "";
    const std::string other = dir.path() + "/other.conf";
    auto s = sh.writeFile(Context::Background(), other, std::string(4096, 'x'), p);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("No space left on device"), std::string::npos)
        << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(other + ".tmp"));
    // A write over a file that exists leaves the old content whole.
    EXPECT_FALSE(sh.writeFile(Context::Background(), path, "new", p));
    std::ifstream g(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(g), {}), "line one\nline two\n");
  }
}

}  // namespace
}  // namespace nimbrook::sshcmd
