#include "internal/drivers/sshcmd/sshcmd.h"

#include <gtest/gtest.h>

#include <vector>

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
                        "umask 077; base64 -d | sudo tee '/h/.nimbrook/it'\\''s' > /dev/null",
                        "umask 077; base64 -d > '/h/x'",
                        "sudo cat '/h/a b'",
                        "cat '/h/c'",
                    }));
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"aGVsbG8K", ""}));
}

}  // namespace
}  // namespace nimbrook::sshcmd
