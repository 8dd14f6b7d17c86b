#include "internal/drivers/failure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrook::drivers {
namespace {

std::string refusedLines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += fmt::format("line {}: % Unknown command[4]: neighbor 192.0.2.{} remote-as 650{:02}\n", i,
                       i, i);
  }
  return out;
}

TEST(FailureTextTest, JoinsInReadingOrder) {
  struct Case {
    const char* name;
    FailureText t;
    std::string want;
  };
  const Case cases[] = {
      {"phrase and cause, as before",
       {"apply failed", "", ": boom; e1", "", ""},
       "apply failed: boom; e1"},
      {"no cause: the phrase's own separator",
       {"apply failed", "", "; e1", "", ""},
       "apply failed; e1"},
      {"the verdict right after the phrase",
       {"apply failed", "restore failed: x; restore manually from /b", ": boom; e1", "", ""},
       "apply failed: restore failed: x; restore manually from /b; boom; e1"},
      {"suffix, then the router's output on its own lines",
       {"post-deploy validation failed", "rollback partial", ": v", " (rollback also failed)",
        "% refused"},
       "post-deploy validation failed: rollback partial; v (rollback also failed)\n% refused"},
      {"the verdict alone",
       {"apply failed", "restored the pre-apply configuration", "", "", ""},
       "apply failed: restored the pre-apply configuration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Build(2048), c.want) << c.name;
  }
}

// Seventy refused lines: far past the error's cap and the log line's. Whatever the cap, the
// phrase, the verdict and the backup's path stay whole and only the router's output is cut.
TEST(FailureTextTest, OnlyTheRouterOutputIsCut) {
  const std::string verdict =
      "restore partial: the router does not run the pre-apply configuration; restore manually "
      "from /home/frr/.nimbrook/nimbrook-frr-backup-j1.conf";
  const FailureText t{"apply failed", verdict,
                      ": vtysh apply failed: command 'sudo vtysh -f x': exit status 1", "",
                      refusedLines(70)};
  ASSERT_GT(t.RouterOutput.size(), 4096u);
  for (size_t cap : {size_t{2048}, size_t{4096 - 7}}) {
    const std::string s = t.Build(cap);
    EXPECT_LE(s.size(), cap);
    EXPECT_TRUE(s.starts_with("apply failed: " + verdict + "; vtysh apply failed:")) << s;
    EXPECT_TRUE(s.ends_with(kCutMark)) << s;
    EXPECT_NE(s.find("\nline 1: % Unknown command"), std::string::npos) << s;
  }
}

TEST(FailureTextTest, CutsTheDetailOnlyWhenTheWordsAloneDoNotFit) {
  const FailureText t{"apply failed", "restore failed; restore manually from /b",
                      ": " + std::string(300, 'x'), " (rollback also failed)", "router says"};
  const std::string s = t.Build(120);
  EXPECT_EQ(s.size(), 120u);
  EXPECT_TRUE(s.starts_with("apply failed: restore failed; restore manually from /b; xxx")) << s;
  EXPECT_TRUE(s.ends_with(kCutMark)) << s;
  // With no room for a line of it, the router's output goes whole; the words stay.
  const FailureText fits{"apply failed", "restored", "; e", "", std::string(50, 'o')};
  EXPECT_EQ(fits.Build(36), "apply failed: restored; e");
}

// A cause too long for a verdict stands there cut, and whole in the router's output.
TEST(FailureTextTest, VerdictCauseKeepsTheVerdictShort) {
  DriverResult r;
  EXPECT_EQ(VerdictCause(r, "exit status 1"), "exit status 1");
  EXPECT_EQ(r.RouterOutput, "");
  const std::string cause = "step failed: " + std::string(3000, 'o');
  const std::string cut = VerdictCause(r, cause);
  EXPECT_EQ(cut.size(), kVerdictCauseBytes);
  EXPECT_TRUE(cut.starts_with("step failed: ooo")) << cut;
  EXPECT_TRUE(cut.ends_with(kCutMark)) << cut;
  EXPECT_EQ(r.RouterOutput, cause);
  const FailureText t{"apply failed", "restore failed: " + cut + "; restore manually from /b",
                      "; e", "", r.RouterOutput};
  EXPECT_NE(t.Build(2048).find("; restore manually from /b; e\nstep failed"), std::string::npos);
}

TEST(FailureTextTest, CutTextKeepsWholeCharacters) {
  EXPECT_EQ(CutText("short", 10), "short");
  const std::string text = "ab\xC3\xA9" + std::string(40, 'z');  // "abé…"
  const std::string cut = CutText(text, std::string_view(kCutMark).size() + 3);
  EXPECT_EQ(cut, std::string("ab") + kCutMark);
}

TEST(FailureTextTest, SplitsTheAgentsWordsFromTheRoutersOutput) {
  auto s = SplitRouterOutput("command 'x': exit status 1\n\n% Unknown command\n% again");
  EXPECT_EQ(s.Words, "command 'x': exit status 1");
  EXPECT_EQ(s.Output, "% Unknown command\n% again");
  s = SplitRouterOutput("connection refused");
  EXPECT_EQ(s.Words, "connection refused");
  EXPECT_EQ(s.Output, "");
  DriverResult r;
  AddRouterOutput(r, "a");
  AddRouterOutput(r, "");
  AddRouterOutput(r, "b");
  EXPECT_EQ(r.RouterOutput, "a\nb");
}

}  // namespace
}  // namespace nimbrook::drivers
