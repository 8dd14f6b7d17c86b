#include "internal/drivers/iosxe/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace nimbrook::iosxe {
namespace {

using namespace std::chrono_literals;

// Hands out the chunks one read each; then the stream ends or stays silent.
struct ChunkReader {
  std::vector<std::string> chunks;
  bool endAfter = false;
  size_t next = 0;
  ReadFunc fn() {
    return [this](char* buf, size_t n, base::SteadyTime) {
      ReadOutcome o;
      if (next < chunks.size()) {
        const std::string& c = chunks[next++];
        EXPECT_LE(c.size(), n);
        std::copy(c.begin(), c.end(), buf);
        o.N = c.size();
        return o;
      }
      if (endAfter) return o;  // 0 bytes: end of stream
      o.TimedOut = true;
      return o;
    };
  }
};

struct WaitCase {
  const char* name;
  std::vector<std::string> before;  // earlier waits, each must find its prompt
  std::vector<std::string> chunks;
  bool endAfter;
  std::string wantErr;  // empty: the prompt is found after the last chunk
};

TEST(WaitForPrompt, Table) {
  const WaitCase cases[] = {
      {"exec prompt", {}, {"R1#"}, false, ""},
      {"unprivileged prompt", {}, {"\r\nR1>"}, false, ""},
      {"config prompt after first",
       {"R1#"},
       {"configure terminal\r\n",
        "Enter configuration commands, one per line.  End with CNTL/Z.\r\nR1(config)#"},
       false,
       ""},
      {"sub-mode prompt", {"R1#"}, {"router bgp 1\r\nR1(config-router)#"}, false, ""},
      {"prompt split over reads", {"R1#"}, {"end\r\nR1", "(config", "-router)", "#"}, false, ""},
      {"CR-only line ends", {}, {"Building configuration...\r[OK]\rR1#"}, false, ""},
      {"ANSI escapes and trailing blanks", {}, {"\x1b[K\x1b[1mR1#\x1b[0m  "}, false, ""},
      {"long name shortened in config prompt",
       {"VeryLongHostnameRouter01#"},
       {"conf t\r\nVeryLongHostname(config)#"},
       false,
       ""},
      {"more marker is no prompt",
       {},
       {"line 1\r\n --More-- "},
       false,
       "timeout waiting for prompt (last bytes: \" --More-- \")"},
      {"banner of hashes is no prompt",
       {},
       {"##########\r\n# Welcome #\r\n##########"},
       false,
       "timeout waiting for prompt (last bytes: \"##########\")"},
      {"banner then prompt",
       {},
       {"##########\r\n# Keep out #\r\n##########\r\n", "\r\nR1#"},
       false,
       ""},
      {"echo ending in '>'",
       {"R1#"},
       {"show ip bgp>"},
       false,
       "timeout waiting for prompt (last bytes: \"R1#show ip bgp>\")"},
      {"output line ending in '#' with another name",
       {"R1#"},
       {"\r\ncounter#"},
       false,
       "timeout waiting for prompt (last bytes: \"counter#\")"},
      {"output word ending in '#' inside a line",
       {},
       {"  Description: core #"},
       false,
       "timeout waiting for prompt (last bytes: \"  Description: core #\")"},
      {"silence to the deadline", {}, {}, false, "timeout waiting for prompt (last bytes: \"\")"},
      {"end of stream", {}, {"partial"}, true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptTracker tracker;
    std::string transcript;
    ChunkReader r{.chunks = c.before, .endAfter = false};
    auto read = r.fn();
    for (size_t i = 0; i < c.before.size(); ++i) {
      ASSERT_TRUE(waitForXEPrompt(read, transcript, 1s, tracker).has_value());
    }
    r.chunks.insert(r.chunks.end(), c.chunks.begin(), c.chunks.end());
    r.endAfter = c.endAfter;
    auto st = waitForXEPrompt(read, transcript, 1s, tracker);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(r.next, r.chunks.size());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
    std::string all;
    for (const auto& ch : r.chunks) all += ch;
    EXPECT_EQ(transcript, all);
  }
}

TEST(WaitForPrompt, DeadlineBoundsASilentRead) {
  PromptTracker tracker;
  std::string transcript;
  ReadFunc read = [](char*, size_t, base::SteadyTime deadline) {
    std::this_thread::sleep_until(deadline);
    return ReadOutcome{.N = 0, .TimedOut = true, .Err = std::nullopt};
  };
  auto start = std::chrono::steady_clock::now();
  auto st = waitForXEPrompt(read, transcript, 50ms, tracker);
  ASSERT_FALSE(st.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(st.error().message(), "timeout waiting for prompt (last bytes: \"\")");
}

TEST(WaitForPrompt, ReadErrorAfterBytesIsReturned) {
  PromptTracker tracker;
  std::string transcript;
  ReadFunc read = [](char* buf, size_t, base::SteadyTime) {
    buf[0] = 'x';
    return ReadOutcome{.N = 1, .TimedOut = false, .Err = base::Error("connection reset")};
  };
  auto st = waitForXEPrompt(read, transcript, 1s, tracker);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "connection reset");
  EXPECT_EQ(transcript, "x");
}

TEST(WaitForPrompt, TimeoutQuotesTheLineWithSecretsRedacted) {
  PromptTracker tracker;
  std::string transcript;
  ChunkReader r{.chunks = {"R1#", "username admin secret 0 hunter2"}, .endAfter = false};
  auto read = r.fn();
  ASSERT_TRUE(waitForXEPrompt(read, transcript, 1s, tracker).has_value());
  auto st = waitForXEPrompt(read, transcript, 1s, tracker);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "timeout waiting for prompt (last bytes: \"R1#username admin secret 0 <redacted>\")");
}

TEST(Terminal, Helpers) {
  EXPECT_EQ(StripANSI("\x1b[1;32mR1#\x1b[0m\x1b"
                      "7x"),
            "R1#x");
  EXPECT_EQ(PercentLines("R1(config)#bad\r\n   ^\r\n% Invalid input detected at '^' marker.\r\n"
                         "%Ambiguous\r\n x % not first\r\n"),
            (std::vector<std::string>{"% Invalid input detected at '^' marker.", "%Ambiguous"}));
  EXPECT_EQ(RedactSecrets("neighbor 10.0.0.1 password 7 0822455D0A16\r\nkeychain KC x\n"),
            "neighbor 10.0.0.1 password 7 <redacted>\r\nkeychain KC x\n");
  EXPECT_EQ(FirstControlLine("a\nb\r\n c \n"), 0u);
  EXPECT_EQ(FirstControlLine("a\nb\x1a"
                             "c\n"),
            2u);  // Ctrl-Z
  EXPECT_EQ(FirstControlLine("a\nb\tc\n"), 2u);
  EXPECT_EQ(FirstControlLine("a\n\x7f"), 2u);
}

TEST(Terminal, RefusalOf) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"invalid input under its caret",
       "                ^\r\n% Invalid input detected at '^' marker.\r\n\r\n",
       "% Invalid input detected at '^' marker."},
      {"incomplete", "\n% Incomplete command.\n", "% Incomplete command."},
      {"ambiguous", "% Ambiguous command:  \"show ip b\"\n", "% Ambiguous command:  \"show ip b\""},
      {"no space after the percent sign", "%BGP not active\n", "%BGP not active"},
      {"authorization", "Command authorization failed.\n", "Command authorization failed."},
      {"authorization without a full stop", "\r\ncommand authorization failed\r\n",
       "command authorization failed"},
      {"a lone caret marker", "   ^\n", "^"},
      {"caret then other text", "   ^\nsomething odd\n", "something odd"},
      {"secret in the refusal", "% Invalid input: neighbor 10.0.0.1 password s3cret\n",
       "% Invalid input: neighbor 10.0.0.1 password <redacted>"},
      {"empty output", "", std::nullopt},
      {"blank output", " \r\n\n", std::nullopt},
      {"a table", "Neighbor        V    AS\n10.0.0.2        4 65001\n", std::nullopt},
      {"a percent sign later on", "BGP table version is 9\n% some warning\n", std::nullopt},
      {"authorization words inside a line", "Note: Command authorization failed twice\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalOf(c.output), c.want);
  }
}

// The prompts IOS XE shows, read one after another as a session meets them: whether each is a
// prompt, and if so whether it is a configuration mode's or EXEC's. A line typed before a
// prompt (a hostname line) is given with it.
TEST(PromptTracker, ConfigurationAndExecPrompts) {
  struct Step {
    std::string typed;  // told to the tracker before the bytes arrive
    std::string bytes;
    bool prompt, config, exec;
    std::string name;  // the tracker's name afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto conf = [](std::string mode, std::string name = "R1") {
    return Step{"", "\r\n" + name + "(" + mode + ")#", true, true, false, name};
  };
  const Case cases[] = {
      {"every sub-mode's word is configuration mode",
       {{"", "R1#", true, false, true, "R1"},
        conf("config"),
        conf("config-router"),
        conf("config-router-af"),
        conf("dhcp-config"),
        conf("ca-trustpoint"),
        conf("cfg-crypto-trans"),
        conf("ipsec-profile"),
        conf("conf-isa-prof"),
        conf("cfg-call-home"),
        conf("cfg-call-home-profile"),
        conf("config-if"),
        {"", "\r\n\x1b[0mR1(config-line)# ", true, true, false, "R1"},
        {"", "\r\nR1#", true, false, true, "R1"}}},
      {"unprivileged EXEC and a parenthesised '>'",
       {{"", "R1>", true, false, true, "R1"}, {"", "\r\nR1(boot)>", true, false, false, "R1"}}},
      {"another router's name is output, in any mode",
       {{"", "R1#", true, false, true, "R1"},
        {"", "\r\nR2(config)#", false, false, true, "R1"},
        {"", "\r\nR2#", false, false, true, "R1"},
        {"", "\r\n(config)#", false, false, true, "R1"}}},
      {"a long name shortened in configuration modes",
       {{"", "edge-router-frankfurt-01#", true, false, true, "edge-router-frankfurt-01"},
        {"", "\r\nedge-router-fran(config)#", true, true, false, "edge-router-frankfurt-01"},
        {"", "\r\nedge-router-fran(dhcp-config)#", true, true, false, "edge-router-frankfurt-01"}}},
      {"a hostname line renames the router",
       {{"", "R1#", true, false, true, "R1"},
        conf("config"),
        {"hostname NB58", "hostname NB58\r\nNB58(config)#", true, true, false, "NB58"},
        {"", "\r\nR1(config)#", false, true, false, "NB58"},
        {"", "\r\nNB58(config-if)#", true, true, false, "NB58"},
        {"", "\r\nNB58#", true, false, true, "NB58"}}},
      {"a refused hostname line leaves the name",
       {{"", "R1#", true, false, true, "R1"},
        conf("config"),
        {"hostname NB58", "\r\n% Invalid input\r\nR1(config)#", true, true, false, "R1"},
        {"", "\r\nNB58(config)#", false, true, false, "R1"}}},
      {"a long new name shortened at once",
       {{"", "R1#", true, false, true, "R1"},
        conf("config"),
        {" hostname core-router-amsterdam-07 ", "\r\ncore-router-amst(config)#", true, true, false,
         "core-router-amsterdam-07"},
        {"", "\r\ncore-router-amsterdam-07#", true, false, true, "core-router-amsterdam-07"}}},
      {"no hostname gives IOS's own name",
       {{"", "R1#", true, false, true, "R1"},
        conf("config"),
        {"no hostname", "\r\nRouter(config)#", true, true, false, "Router"}}},
      {"a configure replace names the router by the configuration it puts in place",
       {{"", "R9#", true, false, true, "R9"},
        {"configure replace nvram:startup-config force",
         "configure replace nvram:startup-config force\r\nTotal number of passes: 1\r\n"
         "Rollback Done\r\n\r\nR1#",
         true, false, true, "R1"},
        {"", "\r\nR9#", false, false, true, "R1"},
        {"configure replace nvram:startup-config force", "\r\nX(config)#", false, false, true,
         "R1"},
        {"", "\r\nR1#", true, false, true, "R1"}}},
      {"a hostname line counts only in configuration mode, as one word",
       {{"hostname X", "R1#", true, false, true, "R1"},
        {"hostname X", "\r\nX#", false, false, true, "R1"},
        conf("config"),
        {"hostname X Y", "\r\nX(config)#", false, true, false, "R1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptTracker t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << ": " << s.bytes);
      t.Typed(s.typed);
      EXPECT_EQ(t.Feed(s.bytes), s.prompt);
      EXPECT_EQ(t.InConfigMode(), s.config);
      EXPECT_EQ(t.AtExec(), s.exec);
      EXPECT_EQ(t.Name(), s.name);
    }
  }
}

TEST(Terminal, AnswerOf) {
  struct Case {
    const char* name;
    std::string output;  // from the echo to the prompt
    std::vector<std::string> refusals, notices;
  };
  const std::string line = "neighbor 10.0.0.2 route-map RM-IN in";
  const Case cases[] = {
      {"accepted", line + "\r\nR1(config-router)#", {}, {}},
      {"accepted, no echo", "R1(config-router)#", {}, {}},
      {"invalid under its caret",
       line + "\r\n                ^\r\n% Invalid input detected at '^' marker.\r\n\r\nR1(config)#",
       {"% Invalid input detected at '^' marker."},
       {}},
      {"AAA",
       line + "\r\nCommand authorization failed.\r\nR1(config-router)#",
       {"Command authorization failed."},
       {}},
      {"refusal without echo",
       "% Incomplete command.\r\n\r\nR1(config-router)#",
       {"% Incomplete command."},
       {}},
      {"%Error", line + "\r\n%Error: busy\r\nR1#", {"%Error: busy"}, {}},
      {"escapes around a refusal",
       line + "\r\n\x1b[1m% Bad mask\x1b[0m\r\nR1#",
       {"% Bad mask"},
       {}},
      {"notices",
       line + "\r\n% Warning: x\r\n%LINK-3-UPDOWN: Interface Lo9, changed state\r\nok\r\nR1#",
       {},
       {"% Warning: x", "%LINK-3-UPDOWN: Interface Lo9, changed state", "ok"}},
      {"a \"%\" line for a line it took",
       line + "\r\n% Access VLAN does not exist. Creating vlan 30\r\nR1(config-if)#",
       {},
       {"% Access VLAN does not exist. Creating vlan 30"}},
      {"a refusal without a percent sign",
       line + "\r\nERROR: Can not have both a user password and a user secret.\r\nR1#",
       {"ERROR: Can not have both a user password <redacted>"},  // masked as every answer is
       {}},
      {"authorization words inside text",
       line + "\r\nCommand authorization failed twice\r\nR1#",
       {},
       {"Command authorization failed twice"}},
      {"caret at the end", line + "\r\n    ^\r\nR1#", {"^"}, {}},
      {"prompt only, no line end", "R1(config)#% Invalid", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AnswerOf(c.output, line);
    EXPECT_EQ(a.Refusals, c.refusals);
    EXPECT_EQ(a.Notices, c.notices);
  }
}

// The echo of a line: compared without escapes, with a Ctrl-V or a printed "^V" before a '?'
// left out, a wrapped line joined, and the line as IOS last showed it after its prompt.
TEST(Terminal, EchoOf) {
  struct Case {
    const char* name;
    std::string output, typed, prompt;
    bool seen, matches;
    std::string text;
    std::string answer;  // the output from AnswerFrom on
  };
  const std::string longLine = "description " + std::string(600, 'x');
  const Case cases[] = {
      {"the line", "description x\r\nR1(config-if)#", "description x", "R1(config-if)#", true, true,
       "description x", "R1(config-if)#"},
      {"an answer after it", "interface Foo\r\n   ^\r\n% Invalid input\r\nR1(config)#",
       "interface Foo", "R1(config)#", true, true, "interface Foo",
       "   ^\r\n% Invalid input\r\nR1(config)#"},
      {"Ctrl-V shown as its byte", "description a\x16?\r\nR1#", "description a?", "", true, true,
       "description a\x16?", "R1#"},
      {"Ctrl-V shown as ^V", "description a^V?\r\nR1#", "description a?", "", true, true,
       "description a^V?", "R1#"},
      {"a typed ^V before a '?'", "permit ^V^V?\r\nR1#", "permit ^V?", "", true, true,
       "permit ^V^V?", "R1#"},
      {"help shown for a '?'",
       "description uplink?\r\n  <cr>    <cr>\r\n\r\nR1(config-if)#description "
       "uplink\r\nR1(config-if)#",
       "description uplink?", "R1(config-if)#", true, false, "description uplink",
       "R1(config-if)#"},
      {"a log message met while typing",
       "interf\r\n*Mar  1 00:01:02: %SYS-5-CONFIG_I: Configured\r\nR1(config)#interface Lo9\r\n"
       "R1(config-if)#",
       "interface Lo9", "R1(config)#", true, true, "interface Lo9", "R1(config-if)#"},
      {"escapes", "\x1b[Kinterface Lo9\x1b[0m  \r\nR1#", "interface Lo9", "R1#", true, true,
       "interface Lo9", "R1#"},
      {"a long line wrapped",
       longLine.substr(0, 512) + "\r\n" + longLine.substr(512) + "\r\nR1(config-if)#", longLine,
       "R1(config-if)#", true, true, longLine, "R1(config-if)#"},
      {"wrapped after a blank", "description a \r\nb\r\nR1#", "description a b", "R1#", true, true,
       "description a b", "R1#"},
      {"a character lost", "descrption x\r\nR1#", "description x", "R1#", true, false,
       "descrption x", "R1#"},
      {"the end lost, then an answer", "description x\r\n% Warning: y\r\nR1#", "description xy",
       "R1#", true, false, "description x", "% Warning: y\r\nR1#"},
      {"nothing echoed", "R1#", "interface Lo9", "R1#", false, true, "", "R1#"},
      {"an empty line of a text", "\r\n", "", "", true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LineEcho e = EchoOf(c.output, c.typed, c.prompt);
    EXPECT_EQ(e.Seen, c.seen);
    EXPECT_EQ(e.Matches, c.matches);
    EXPECT_EQ(e.Text, c.text);
    EXPECT_EQ(std::string_view(c.output).substr(e.AnswerFrom), c.answer);
  }
}

// Keys: Ctrl-V before each '?' only where asked for.
TEST(Terminal, KeysOf) {
  EXPECT_EQ(KeysOf({.Text = "a?b??", .CtrlV = true}), "a\x16?b\x16?\x16?");
  EXPECT_EQ(KeysOf({.Text = "a?b", .CtrlV = false}), "a?b");
}

// A wait ends at the first completed line it asks for, or at a prompt where prompts count.
TEST(WaitForText, Table) {
  const auto any = [](std::string_view) { return true; };
  const std::function<bool(std::string_view)> invitation = IsTextInvitation;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::function<bool(std::string_view)> done;
    bool prompts;
    std::string wantErr;  // empty: ends as want says
    WaitEnd want = WaitEnd::kLine;
  };
  const Case cases[] = {
      {"the invitation",
       {"banner motd ^\r\n", "Enter TEXT message.  End with the character '^'.\r\n"},
       invitation,
       true,
       ""},
      {"macro's invitation split over reads",
       {"macro name M\r\nEnter macro commands one per line. End with the ", "character '@'.\r\n"},
       invitation,
       true,
       ""},
      {"a prompt instead",
       {"banner motd ^\r\n % Invalid input\r\nR1(config)#"},
       invitation,
       true,
       "",
       WaitEnd::kPrompt},
      {"a text's line that looks like a prompt", {"R1#", "\r\n"}, any, false, ""},
      {"silence", {"te"}, any, false, "timeout waiting for echo (last bytes: \"R1#te\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptTracker t;
    ChunkReader first{.chunks = {"R1#"}};
    std::string transcript;
    ASSERT_TRUE(waitForXEPrompt(first.fn(), transcript, 1s, t).has_value());
    ChunkReader r{.chunks = c.chunks};
    auto end = waitForXEText(r.fn(), transcript, 200ms, t, c.done, c.prompts);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(*end, c.want);
    EXPECT_EQ(r.next, c.chunks.size());
  }
}

TEST(Terminal, HostnameLinesAndPromptModes) {
  for (const char* yes : {"hostname R2", "Hostname R2", "HOSTN R2", "ho R2", "no hostname",
                          "No Hostname R2", "default hostname", "  hostname   R2  "}) {
    EXPECT_TRUE(IsHostnameLine(yes)) << yes;
  }
  for (const char* no : {"h R2", "hostname", "hostname R2 R3", "hostnames R2", "ip host R2 1.1.1.1",
                         "no", "description hostname R2", "no ip hostname"}) {
    EXPECT_FALSE(IsHostnameLine(no)) << no;
  }
  EXPECT_EQ(PromptMode("R1(config-if)#"), "config-if");
  EXPECT_EQ(PromptMode("R1(config)#"), "config");
  EXPECT_EQ(PromptMode("R1#"), "");
  EXPECT_EQ(PromptMode("R1(boot)>"), "");
  EXPECT_EQ(PromptMode("(config)#"), "");
}

}  // namespace
}  // namespace nimbrook::iosxe
