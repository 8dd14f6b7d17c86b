#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/rosapi/rosapi.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/testutil/pause_clock.h"

namespace nimbrook::rosapi {
namespace {

using fakerouter::RosFake;
using std::chrono_literals::operator""ms;
using Hook = RosFake::Hook;
using Reply = RosFake::Reply;

using testutil::PauseClock;

TEST(RosApplier, SplitConfigLineTable) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
    std::string stray = "";  // white space outside quotes that RouterOS takes as a word's
  };
  const std::vector<Case> cases = {
      {"/ip firewall address-list add list=a address=10.0.0.1",
       {"/ip", "firewall", "address-list", "add", "list=a", "address=10.0.0.1"}},
      {"a   b", {"a", "b"}},
      {"comment=\"two words\" x", {"comment=\"two words\"", "x"}},
      {R"(c="say \"hi\" now")", {R"(c="say \"hi\" now")"}},
      {R"(a\ b)", {R"(a\)", "b"}},          // outside quotes a backslash is ordinary
      {"\"a\\ b\" c", {"\"a\\ b\"", "c"}},  // escaped space inside quotes
      // A tab is a blank as a space is, between attributes; inside quotes it is kept.
      {"a\tb c", {"a", "b", "c"}},
      {"a=1 \t\tb=\"x\ty\"\t", {"a=1", "b=\"x\ty\""}},
      // Other white space outside quotes is no blank to RouterOS: kept in its word, and named.
      {"a=x\xc2\xa0"
       "b=y c",
       {"a=x\xc2\xa0"
        "b=y",
        "c"},
       "U+00A0"},
      {"a=\"x\xc2\xa0y\" c", {"a=\"x\xc2\xa0y\"", "c"}},
      {"a\rb \xe3\x80\x80", {"a\rb", "\xe3\x80\x80"}, "U+000D"},
      {"a=\"\\\xc2\xa0\"", {"a=\"\\\xc2\xa0\""}},  // escaped inside quotes
      {"x=\"unclosed rest", {"x=\"unclosed rest"}},
      {std::string("a\xff b"), {"a\xEF\xBF\xBD", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::string stray;
    EXPECT_EQ(splitConfigLine(c.line, &stray), c.want) << c.line;
    EXPECT_EQ(stray, c.stray) << c.line;
    EXPECT_EQ(splitConfigLine(c.line), c.want) << c.line;
  }
}

// The words after "remove" as RouterOS reads them: one closed [find ...] and nothing after it,
// conditions by key, values read as RouterOS strings, "~" values in the syntax RE2 and RouterOS
// read alike. Anything else is refused, and parseFindConditions then selects nothing.
TEST(RosApplier, FindExpressionsTable) {
  struct Case {
    std::vector<std::string> words;
    findConditions want;
    std::string refused = "";  // part of the refusal; empty: read
  };
  const std::vector<Case> cases = {
      {{"[find", "where", "comment~\"nimbrook\"]"}, {{"comment", {"nimbrook", true}}}},
      {{"[find", "name=a~b]"}, {{"name", {"a~b", false}}}},
      {{"[find", "list~\"^old-v4\\$\"", "and", "disabled=yes]"},
       {{"list", {"^old-v4$", true}}, {"disabled", {"yes", false}}}},
      {{"[find", "comment=\"a] b\"]"}, {{"comment", {"a] b", false}}}},
      {{"[", "find", "a=\"\"", "]"}, {{"a", {"", false}}}},
      {{"[find]"}, {}},
      {{"[find", "list~\"(a|b)c*[0-9x-]+.?$\"]"}, {{"list", {"(a|b)c*[0-9x-]+.?$", true}}}},
      // Refused: no find expression, an unfinished one, more after it, a command inside it.
      {{}, {}, "remove without a [find ...] expression"},
      {{"list=x"}, {}, "list=x: remove without a [find ...] expression"},
      {{"numbers=3"}, {}, "numbers=3: remove without a [find ...] expression"},
      {{"3", "4"}, {}, "3 4: remove without a [find ...] expression"},
      {{"[find", "list=a"}, {}, "an unclosed [find"},
      {{"[find", "comment=\"a]\""}, {}, "an unclosed [find"},
      {{"[find", "list=a]", "list=b"}, {}, "list=b: words after the closing ]"},
      {{"[find", "list=a]]"}, {}, "]: words after the closing ]"},
      {{"[find", "list=[/ip", "firewall", "address-list", "get", "0", "list]]"},
       {},
       "a bracket expression inside [find ...]"},
      {{"[:pick", "a", "0]"}, {}, "only a [find ...] expression"},
      {{"[find", "list=a", "or", "list=b]"}, {}, "or: the applier reads a find expression"},
      {{"[find", "!disabled]"}, {}, "!disabled: the applier reads a find expression"},
      {{"[find", "a=1", "a=2]"}, {}, "a=2: a second condition on a"},
      // "and" only between two conditions.
      {{"[find", "list=x", "and]"}, {}, "\"and\" stands only between two conditions"},
      {{"[find", "and", "list=x]"}, {}, "\"and\" stands only between two conditions"},
      {{"[find", "where", "and", "list=x]"}, {}, "\"and\" stands only between two conditions"},
      {{"[find", "list=x", "and", "and", "comment=\"\"]"},
       {},
       "[find list=x and and comment=\"\"]: \"and\" stands only between two conditions: "
       "RouterOS does not run the line"},
      {{"[find", "and]"}, {}, "\"and\" stands only between two conditions"},
      {{"[find", "where", "list=x", "and", "comment=\"\"]"},
       {{"list", {"x", false}}, {"comment", {"", false}}}},
      // "$" in a value is the line's lexical check's to refuse (ParseCommandLine).
      {{"[find", "a=\"cost $5\"]"}, {{"a", {"cost $5", false}}}},
      // Regular expressions outside the subset both read alike.
      {{"[find", "list~\"a\\\\.b\"]"}, {}, "a backslash"},
      {{"[find", "list~\"a{2}\"]"}, {}, "braces"},
      {{"[find", "list~\"[[:digit:]]\"]"}, {}, "\"[\" inside a bracket expression"},
      {{"[find", "list~\"[^]a]\"]"}, {}, "\"]\" first in a bracket expression"},
      {{"[find", "list~\"[a-\"]"}, {}, "a bracket expression that is never closed"},
      {{"[find", "list~\"(?i)a\"]"}, {}, "\"(?\""},
      {{"[find", "list~\"a|\"]"}, {}, "an empty alternative"},
      {{"[find", "list~\"()\"]"}, {}, "an empty group"},
      {{"[find", "list~\"(a\"]"}, {}, "a \"(\" never closed"},
      {{"[find", "list~\"a)\"]"}, {}, "\")\" with no \"(\" before it"},
      {{"[find", "list~\"*a\"]"}, {}, "\"*\" with nothing before it to repeat"},
      {{"[find", "list~\"^*\"]"}, {}, "\"*\" with nothing before it to repeat"},
      {{"[find", "list~\"a+*\"]"}, {}, "two repetition operators in a row"},
      {{"[find", "list~\"[z-a]\"]"}, {}, "invalid character class range: z-a"},
      {{"[find", "list~\"\"]"}, {}, "empty, it selects every row"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& w : c.words) text += w + " ";
    SCOPED_TRACE(text);
    auto r = ReadFind(c.words);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(parseFindConditions(c.words), c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.refused), std::string::npos) << r.error().message();
    EXPECT_TRUE(parseFindConditions(c.words).empty());
  }
}

TEST(RosApplier, OwnedComment) {
  EXPECT_EQ(ownedComment(""), "nimbrook");
  EXPECT_EQ(ownedComment("edge"), "nimbrook. edge");
  EXPECT_EQ(ownedComment("nbrk peer"), "nbrk peer");
  EXPECT_EQ(ownedComment("x nimbrook"), "x nimbrook");
  EXPECT_EQ(ownedComment("Nimbrook"), "nimbrook. Nimbrook");  // case-sensitive near miss
  EXPECT_TRUE(isAlreadyHaveErr(base::Error("failure: already have such entry")));
  EXPECT_FALSE(isAlreadyHaveErr(base::Error("already has")));
}

// One way to write a value for people, in export lines, names and messages alike: bare when the
// terminal reads it as it stands, else quoted with RouterOS's escapes, always one line.
TEST(RosApplier, ExportValueTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"nbrk-in", "nbrk-in"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"*1A", "*1A"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"Ab'Tail9Secret", R"("Ab'Tail9Secret")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\tend", R"("line\nbreak\r\tend")"},
      {"$var?", R"("\$var\?")"},
      {"[find]", R"("[find]")"},
      {"a;b", R"("a;b")"},
      {std::string("nul\0bel\x07", 8), R"("nul\00bel\07")"},
      {"\xff\xfe", R"("\FF\FE")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc3", R"("\C3")"},  // a sequence cut short
      {"a\xe2\x80\xa8"
       "b",
       R"("a\E2\80\A8b")"},  // line separator
      {"\xe2\x80\xae"
       "evil",
       R"("\E2\80\AEevil")"},       // right-to-left override
      {"\xc2\x85", R"("\C2\85")"},  // next line (C1)
  };
  for (const auto& [in, want] : cases) {
    const std::string got = ExportValue(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos) << in;
  }
  // Names in messages use it too.
  EXPECT_EQ(RowName("/routing/filter/rule", {{"chain", "a b\n"}, {".id", "*2"}}),
            R"(/routing/filter/rule chain="a b\n" (*2))");
  // The export line writes every key and value so.
  const auto saved = SaveRow("/ip/firewall/address-list", {{".id", "*3"},
                                                           {"list", "it's"},
                                                           {"address", "10.0.0.1"},
                                                           {"dynamic", "false"},
                                                           {"comment", "nimbrook\n\xff"}});
  EXPECT_EQ(
      saved.Line,
      R"(/ip firewall address-list add address=10.0.0.1 list="it's" comment="nimbrook\n\FF")");
  EXPECT_EQ(saved.Words, (std::vector<std::string>{"=address=10.0.0.1", "=list=it's",
                                                   "=comment=nimbrook\n\xff"}));
}

// What a restore of the owned rows undoes, line by line: whether each line is named.
TEST(RosApplier, LinesBeyondRestoreTable) {
  const std::pair<const char*, bool> lines[] = {
      {"/ip firewall address-list add list=bad address=192.0.2.1", false},
      {"/ip firewall address-list add list=bad address=192.0.2.2 comment=edge", false},
      {"/ip firewall address-list add list=ops address=192.0.2.3 comment=\"nbrk ops\"", true},
      {"/routing filter num-list add list=nbrk-asns range=65000", false},
      {"/routing filter num-list add list=asns range=65000", true},
      {"/routing filter rule add chain=nbrk-in rule=accept", false},
      {"/routing filter rule remove [find chain=nbrk-in]", false},
      {"/ip firewall address-list remove [find comment=nimbrook]", false},
      {"/routing filter rule remove [find chain~\"nbrk-\"]", true},
      {"/ip firewall address-list remove [find list=bad]", true},
      {"/routing bgp template set as=65001", true},
      {"/ip firewall filter add chain=input action=drop", true},
      {"/system identity set name=edge", true},
      // A menu line sends nothing; the lines under it are named in the one-line form.
      {"/routing filter rule", false},
      {"add chain=nbrk-x rule=accept", false},
      {"set chain=x", true},
  };
  std::string text = "# generated\n\n";
  std::vector<std::string> want;
  for (const auto& [line, named] : lines) {
    text += std::string(line) + "\n";
    if (named)
      want.emplace_back(line[0] == '/' ? line : "/routing filter rule " + std::string(line));
  }
  EXPECT_EQ(LinesBeyondRestore(text, std::size(lines)), want);
  // Only the lines that ran count.
  EXPECT_EQ(LinesBeyondRestore(text, 3), std::vector<std::string>{lines[2].first});
  EXPECT_TRUE(LinesBeyondRestore(text, 0).empty());
}

base::Context bg() { return base::Context::Background(); }

struct Fixture {
  std::unique_ptr<RosFake> fake;
  std::shared_ptr<Client> c;
  PauseClock clock;
  explicit Fixture(std::vector<Hook> hooks = {}, size_t maxKept = kMaxKept) {
    auto f = RosFake::Start({});
    EXPECT_TRUE(f);
    fake = std::move(*f);
    for (auto& h : hooks) fake->AddHook(h);
    auto cl = Client::Dial(base::Context::Background(), "127.0.0.1", fake->port(), "admin",
                           "secret", {.clock = &clock, .max_kept = maxKept});
    EXPECT_TRUE(cl) << cl.error().message();
    c = *cl;
    fake->ClearReceived();
  }
  // "word args..." of every sentence received.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& cmd : fake->Received()) {
      std::string s = cmd.word;
      for (const auto& a : cmd.args) s += " " + a;
      out.push_back(s);
    }
    return out;
  }
};

Hook trapOn(std::string word, std::string msg) {
  return [word, msg](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == word) return Reply{.sentences = {{"!trap", "=message=" + msg}, {"!done"}}};
    return std::nullopt;
  };
}

Hook doneOn(std::string word) {
  return [word](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == word) return Reply{.sentences = {{"!done"}}};
    return std::nullopt;
  };
}

Hook closeOn(std::string word) {
  return [word](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == word) return Reply{.close = true};
    return std::nullopt;
  };
}

// The router ends the session in its answer: "!fatal", after the sentences given, then the
// connection is closed.
Hook fatalOn(std::string word, std::vector<std::vector<std::string>> before = {}) {
  return [word, before](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word != word) return std::nullopt;
    auto sentences = before;
    sentences.push_back({"!fatal", "=message=session terminated"});
    return Reply{.sentences = sentences, .close = true};
  };
}

TEST(RosApplier, LinesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> sent;
    std::string err;
    std::vector<Hook> hooks = {};
  };
  const std::vector<Case> cases = {
      {"comments and blanks skipped", "# x\n\n   \n", {}, ""},
      {"a path and a verb with one attribute",
       "/ip/firewall/address-list add list=a",
       {"/ip/firewall/address-list/add =list=a =comment=nimbrook"},
       ""},
      // Line endings and blanks: a CRLF line ends where an LF one does, tabs separate
      // attributes, and white space inside quotes is the value's.
      {"CRLF lines",
       "/ip firewall address-list add list=l comment=\"two words\"\r\n"
       "/ip firewall address-list add list=m\r\n"
       "/ip firewall address-list add list=n address=x\r\n",
       {"/ip/firewall/address-list/add =list=l =comment=nimbrook. two words",
        "/ip/firewall/address-list/add =list=m =comment=nimbrook",
        "/ip/firewall/address-list/add =list=n =address=x =comment=nimbrook"},
       ""},
      {"tabs between attributes and around the verb",
       "/ip firewall\taddress-list\tadd list=l\taddress=10.0.0.1\t\tcomment=\"a\tb\"",
       {"/ip/firewall/address-list/add =list=l =address=10.0.0.1 =comment=nimbrook. a\tb"},
       ""},
      {"no-break space inside quotes kept",
       "/ip firewall address-list add list=l comment=\"a\xc2\xa0"
       "b\" address=x\xc2\xa0",
       {"/ip/firewall/address-list/add =list=l =address=x =comment=nimbrook. a\xc2\xa0"
        "b"},
       ""},
      // Outside quotes it is no blank to RouterOS, and a writer most likely meant one: the
      // text is refused before anything of it is sent, the lines before it included.
      {"no-break space between attributes sends nothing",
       "/ip firewall address-list add list=a address=x\n"
       "/ip firewall address-list add list=l\xc2\xa0"
       "address=10.0.0.1\n",
       {},
       "apply line [/ip firewall address-list add list=l\xc2\xa0"
       "address=10.0.0.1]: white space "
       "U+00A0 outside double quotes: RouterOS reads it as part of a word, not as a blank; write "
       "a space between attributes, or quote the value that holds it"},
      {"near miss: Comment is an ordinary key",
       "/ip firewall address-list add list=a Comment=x",
       {"/ip/firewall/address-list/add =list=a =Comment=x =comment=nimbrook"},
       ""},
      {"add without comment gets the marker",
       "/ip firewall address-list add list=edge address=10.0.0.1",
       {"/ip/firewall/address-list/add =list=edge =address=10.0.0.1 =comment=nimbrook"},
       ""},
      {"single-token path",
       "/routing/filter/rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { accept }\"",
       {"/routing/filter/rule/add =chain=nbrk-in =rule=if (dst in 10.0.0.0/8) { accept } "
        "=comment=nimbrook"},
       ""},
      {"escapes inside quotes are read as the terminal reads them",
       R"(/system note add note="a \"b\" \$5 \\ caf\C3\A9\_x\tend")",
       {"/system/note/add =note=a \"b\" $5 \\ caf\xc3\xa9 x\tend =comment=nimbrook"},
       ""},
      {"foreign comment gets the prefix; later comment wins",
       "/ip firewall address-list add comment=a list=l comment=\"edge peers\"",
       {"/ip/firewall/address-list/add =list=l =comment=nimbrook. edge peers"},
       ""},
      {"owned comment unchanged",
       "/ip firewall address-list add list=l comment=nbrk-x",
       {"/ip/firewall/address-list/add =list=l =comment=nbrk-x"},
       ""},
      {"num-list carries no comment",
       "/routing filter num-list add list=nbrk-asn range=65000 comment=x",
       {"/routing/filter/num-list/add =list=nbrk-asn =range=65000"},
       ""},
      {"set without comment carries none",
       "/ip settings set rp-filter=no",
       {"/ip/settings/set =rp-filter=no"},
       "",
       {doneOn("/ip/settings/set")}},
      {"add already have skipped",
       "/ip firewall address-list add list=l address=1.1.1.1",
       {"/ip/firewall/address-list/add =list=l =address=1.1.1.1 =comment=nimbrook"},
       "",
       {trapOn("/ip/firewall/address-list/add", "failure: already have such entry")}},
      {"set already have fails",
       "/ip firewall address-list set list=l address=1.1.1.1",
       {"/ip/firewall/address-list/set =list=l =address=1.1.1.1"},
       "apply line [/ip firewall address-list set list=l address=1.1.1.1]: "
       "/ip/firewall/address-list: failure: already have such entry",
       {trapOn("/ip/firewall/address-list/set", "failure: already have such entry")}},
      {"remove by item number refused, later lines untried",
       "/ip firewall address-list remove 3 4\n/ip firewall address-list add list=l address=x",
       {},
       "apply line [/ip firewall address-list remove 3 4]: 3 4: remove without a [find ...] "
       "expression: the applier removes only the rows a find expression selects, never by item "
       "number or name"},
      {"remove with an empty find refused before anything is sent",
       "/ip firewall address-list add list=l address=x\n/ip firewall address-list remove [find]",
       {},
       "apply line [/ip firewall address-list remove [find]]: /ip/firewall/address-list: remove "
       "[find] with no conditions refused"},
      {"failed exchange of an add stops",
       "/ip firewall address-list add list=l address=x\n/a b c add d=1",
       {"/ip/firewall/address-list/add =list=l =address=x =comment=nimbrook"},
       "apply line [/ip firewall address-list add list=l address=x]: read word: EOF",
       {closeOn("/ip/firewall/address-list/add")}},
      // The router ends the session in its answer to a line: the line fails, even the last one
      // and even after an "already have" that alone would pass.
      {"fatal on the last line",
       "/ip firewall address-list add list=l address=x\n"
       "/routing bgp connection add name=nbrk-p1 tcp-md5-key=\"md5 a\\\"b\"",
       {"/ip/firewall/address-list/add =list=l =address=x =comment=nimbrook",
        "/routing/bgp/connection/add =name=nbrk-p1 =tcp-md5-key=md5 a\"b =comment=nimbrook"},
       "apply line [/routing bgp connection add name=nbrk-p1 tcp-md5-key=\"md5 a\\\"b\"]: "
       "/routing/bgp/connection: connection closed by the router: session terminated",
       {fatalOn("/routing/bgp/connection/add")}},
      {"fatal on a set",
       "/ip settings set rp-filter=no",
       {"/ip/settings/set =rp-filter=no"},
       "apply line [/ip settings set rp-filter=no]: /ip/settings: connection closed by the "
       "router: session terminated",
       {fatalOn("/ip/settings/set")}},
      {"fatal after already have",
       "/ip firewall address-list add list=l address=1.1.1.1",
       {"/ip/firewall/address-list/add =list=l =address=1.1.1.1 =comment=nimbrook"},
       "apply line [/ip firewall address-list add list=l address=1.1.1.1]: "
       "/ip/firewall/address-list: connection closed by the router: session terminated",
       {fatalOn("/ip/firewall/address-list/add",
                {{"!trap", "=message=failure: already have such entry"}})}},
      {"fatal on a remove line's removal",
       "/ip firewall address-list remove [find list=l]\n/a b c add d=1",
       {"/ip/firewall/address-list/print", "/ip/firewall/address-list/remove =.id=*1"},
       "apply line [/ip firewall address-list remove [find list=l]]: /ip/firewall/address-list "
       "id=*1: /ip/firewall/address-list/remove: connection closed by the router: session "
       "terminated",
       {[](const RosFake::Command& c) -> std::optional<Reply> {
          if (c.word == "/ip/firewall/address-list/print")
            return Reply{.sentences = {{"!re", "=.id=*1", "=list=l"}, {"!done"}}};
          return std::nullopt;
        },
        fatalOn("/ip/firewall/address-list/remove")}},
  };
  for (const auto& c : cases) {
    Fixture f(c.hooks);
    auto s = f.c->ApplyConfigText(bg(), c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.err) << c.name;
    }
    EXPECT_EQ(f.sent(), c.sent) << c.name;
  }
}

// Text written as RouterOS's own export writes it: a menu line for the lines after it, slash
// paths, lines wrapped with a backslash (between attributes and inside a quoted value), escapes.
// Each form is applied as written, and the router holds what the text says; any other form is
// refused, naming its line, before the first line of the text is sent.
TEST(RosApplier, ExportFormsAreAppliedAsWrittenOrRefused) {
  const std::string kRule = "if (dst in 10.0.0.0/8) { accept }";
  struct Applied {
    const char* name;
    std::string text;
    std::vector<std::string> sent;
  };
  const std::vector<Applied> applied = {
      {"a menu line for the add lines after it",
       "/routing filter rule\n"
       "add chain=nbrk-in rule=\"" +
           kRule +
           "\"\n"
           "add chain=nbrk-out rule=reject\n"
           "/ip firewall address-list\n"
           "add address=10.0.0.1 list=nbrk-l\n",
       {"/routing/filter/rule/add =chain=nbrk-in =rule=" + kRule + " =comment=nimbrook",
        "/routing/filter/rule/add =chain=nbrk-out =rule=reject =comment=nimbrook",
        "/ip/firewall/address-list/add =address=10.0.0.1 =list=nbrk-l =comment=nimbrook"}},
      {"slash paths, with the verb in the path and as a menu line",
       "/routing/filter/rule/add chain=nbrk-in rule=accept\n"
       "/ip/firewall/address-list\n"
       "add list=nbrk-l address=10.0.0.2\n",
       {"/routing/filter/rule/add =chain=nbrk-in =rule=accept =comment=nimbrook",
        "/ip/firewall/address-list/add =list=nbrk-l =address=10.0.0.2 =comment=nimbrook"}},
      {"a command with its own path leaves the menu line in force",
       "/ip firewall address-list\n"
       "add list=a address=10.0.0.3\n"
       "/routing filter rule add chain=nbrk-in rule=accept\n"
       "add list=b address=10.0.0.4\n",
       {"/ip/firewall/address-list/add =list=a =address=10.0.0.3 =comment=nimbrook",
        "/routing/filter/rule/add =chain=nbrk-in =rule=accept =comment=nimbrook",
        "/ip/firewall/address-list/add =list=b =address=10.0.0.4 =comment=nimbrook"}},
      {"wrapped between attributes, before the chain and before the rule",
       "/routing filter rule\n"
       "add \\\n"
       "    chain=nbrk-in comment=\"edge peers\" \\\n"
       "    rule=\"" +
           kRule + "\"\r\n",
       {"/routing/filter/rule/add =chain=nbrk-in =rule=" + kRule +
        " =comment=nimbrook. edge peers"}},
      {"wrapped inside a quoted value",
       "/routing filter rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { ac\\\n"
       "    cept }\"\n",
       {"/routing/filter/rule/add =chain=nbrk-in =rule=" + kRule + " =comment=nimbrook"}},
      {"a comment line ending in a backslash continues nothing",
       "# exported \\\n/ip firewall address-list add list=l address=10.0.0.5\n",
       {"/ip/firewall/address-list/add =list=l =address=10.0.0.5 =comment=nimbrook"}},
  };
  for (const auto& c : applied) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto s = f.c->ApplyConfigText(bg(), c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(f.sent(), c.sent);
    // The router holds each rule whole.
    for (const auto& row : f.fake->Rows("/routing/filter/rule")) {
      EXPECT_FALSE(row.at("chain").empty());
      EXPECT_TRUE(row.at("rule") == kRule || row.at("rule") == "accept" ||
                  row.at("rule") == "reject")
          << row.at("rule");
    }
  }

  struct Refused {
    const char* name;
    std::string line;   // follows a good line, and comes first in a second text
    std::string named;  // the line as the error names it
    std::string why;
  };
  const std::vector<Refused> refused = {
      {"an add line with no menu line before it", "add list=l address=x", "add list=l address=x",
       "no menu path: a line that begins with its verb needs a menu line"},
      {"a menu line no command follows", "/routing filter rule", "/routing filter rule",
       "a menu line with no add, set or remove after it"},
      {"a command other than add, set or remove", "/system reboot", "/system reboot",
       "\"reboot\" is a command the applier does not send"},
      {"a relative path", "routing filter rule add chain=x", "routing filter rule add chain=x",
       "no menu path from / in front"},
      {"an unclosed quote", "/routing filter rule add chain=\"nbrk-in rule=accept",
       "/routing filter rule add chain=\"nbrk-in rule=accept",
       "a double quote that is never closed"},
      {"text after an unquoted #",
       "/ip firewall address-list add list=l address=10.0.0.1 # edge peer",
       "/ip firewall address-list add list=l address=10.0.0.1 # edge peer",
       "\"#\" outside double quotes"},
      {"a second command after ;", "/ip firewall address-list add list=l address=x; /system reboot",
       "/ip firewall address-list add list=l address=x; /system reboot",
       "\";\" outside double quotes"},
      {"a find expression on a set", "/routing bgp connection set [find name=p1] disabled=no",
       "/routing bgp connection set [find name=p1] disabled=no",
       "[find: not key=value; the applier sends attributes only"},
      {"an item number on a set", "/routing bgp template set default as=65000",
       "/routing bgp template set default as=65000", "default: not key=value"},
      {"a verb in another case", "/ip firewall address-list Add list=a address=b",
       "/ip firewall address-list Add list=a address=b",
       "Add: no add, set or remove after the menu path"},
      {"an or in a find expression", "/ip firewall address-list remove [find list=a or list=b]",
       "/ip firewall address-list remove [find list=a or list=b]",
       "or: the applier reads a find expression of key=value and key~value conditions"},
      {"a variable", "/ip firewall address-list add list=l comment=\"cost $5\"",
       "/ip firewall address-list add list=l comment=\"cost $5\"",
       "\"$\" inside double quotes: RouterOS reads it as a variable"},
      {"quotes inside a bare value", "/ip firewall address-list add list=l comment=a\"b c\"",
       "/ip firewall address-list add list=l comment=a\"b c\"",
       "a\"b c\": quotes, a backslash or \"$\" in a value not enclosed"},
      {"an unknown escape", "/ip firewall address-list add list=l comment=\"a\\qb\"",
       "/ip firewall address-list add list=l comment=\"a\\qb\"", "unknown escape \\q"},
      {"remove by an attribute, not a find expression", "/ip firewall address-list remove list=x",
       "/ip firewall address-list remove list=x", "list=x: remove without a [find ...] expression"},
      {"remove by item number", "/ip firewall address-list remove numbers=3",
       "/ip firewall address-list remove numbers=3",
       "numbers=3: remove without a [find ...] expression"},
      {"an unclosed find", "/ip firewall address-list remove [find list=x",
       "/ip firewall address-list remove [find list=x", "an unclosed [find"},
      {"words after the find", "/ip firewall address-list remove [find list=x] list=y",
       "/ip firewall address-list remove [find list=x] list=y",
       "list=y: words after the closing ]"},
      {"a bracket expression as a value",
       "/routing filter rule add chain=nbrk-in rule=accept place-before=[find comment=x]",
       "/routing filter rule add chain=nbrk-in rule=accept place-before=[find comment=x]",
       "[find: a bracket expression as a value"},
      {"a regular expression RE2 and RouterOS read apart",
       "/ip firewall address-list remove [find list~\"^old\\\\d\"]",
       "/ip firewall address-list remove [find list~\"^old\\\\d\"]",
       "list~\"^old\\\\d\": regular expression \"^old\\\\d\": a backslash"},
      {"wrapped under a menu line, with a quote never closed",
       "/routing filter rule\nadd chain=nbrk-in \\\n    rule=\"accept",
       "/routing filter rule add chain=nbrk-in rule=\"accept",
       "a double quote that is never closed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const std::string& text :
         {"/ip firewall address-list add list=good address=10.0.0.9\n" + c.line + "\n",
          c.line + "\n/ip firewall address-list add list=good address=10.0.0.9\n"}) {
      Fixture f;
      ASSERT_FALSE(CheckConfigText(text));
      auto s = f.c->ApplyConfigText(bg(), text);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with("apply line [" + c.named + "]: "))
          << s.error().message();
      EXPECT_NE(s.error().message().find(c.why), std::string::npos) << s.error().message();
      EXPECT_TRUE(f.sent().empty());
    }
  }
}

TEST(RosApplier, RemoveWhereMatchesEveryCondition) {
  Fixture f;
  f.fake->Seed("/ip/firewall/address-list",
               {{{"list", "edge-v4"}, {"address", "10.0.0.1"}, {"comment", "x nimbrook y"}},
                {{"list", "edge-v4"}, {"address", "10.0.0.2"}, {"comment", "nimbrook"}},
                {{"list", "core"}, {"address", "10.0.0.1"}, {"comment", "nimbrook"}},
                {{"list", "edge-v6"}, {"address", "10.0.0.1"}}});
  auto s = f.c->ApplyConfigText(
      bg(), "/ip firewall address-list remove [find where list~\"edge\" comment=nimbrook]");
  ASSERT_TRUE(s) << s.error().message();
  auto rows = f.fake->Rows("/ip/firewall/address-list");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_NE(row.at("address"), "10.0.0.2");
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"/ip/firewall/address-list/print",
                                                "/ip/firewall/address-list/remove =.id=*2"}));
}

// Each remove line takes the rows RouterOS's own [find ...] takes, and no other: an operator's
// rows whose comment merely holds the value stay, a boolean compares by meaning, "~" is a
// regular expression. The agent's own row commented as the artifact commented it goes too.
// A line whose menu the router lacks fails, naming the line, and removes nothing.
TEST(RosApplier, RemoveLinesSelectTheRowsRouterOSSelects) {
  const std::vector<RosFake::Row> table = {
      {{"list", "ops"},
       {"address", "10.0.0.1"},
       {"comment", "peer A uplink"},
       {"disabled", "false"}},
      {{"list", "ops"}, {"address", "10.0.0.2"}, {"comment", "old peer"}, {"disabled", "false"}},
      {{"list", "ops"}, {"address", "10.0.0.3"}, {"comment", "peer"}, {"disabled", "false"}},
      {{"list", "ops"}, {"address", "10.0.0.4"}, {"disabled", "false"}},
      {{"list", "old-v4"}, {"address", "10.1.0.1"}, {"comment", ""}, {"disabled", "true"}},
      {{"list", "old-v4"}, {"address", "10.1.0.2"}, {"comment", "x"}, {"disabled", "false"}},
      {{"list", "old-v4x"}, {"address", "10.1.0.3"}, {"comment", "x"}, {"disabled", "false"}},
      // The agent's row for an artifact line commented "peer".
      {{"list", "nbrk-l"},
       {"address", "10.2.0.1"},
       {"comment", "nimbrook. peer"},
       {"disabled", "false"}},
  };
  struct Case {
    std::string line;
    std::vector<std::string> removed;  // addresses
    std::string err = "";
  };
  const std::vector<Case> cases = {
      {"/ip firewall address-list remove [find comment=\"peer\"]", {"10.0.0.3", "10.2.0.1"}},
      {"/ip firewall address-list remove [find comment=\"\"]", {"10.0.0.4", "10.1.0.1"}},
      {"/ip firewall address-list remove [find list~\"^old-v4\\$\"]", {"10.1.0.1", "10.1.0.2"}},
      {"/ip firewall address-list remove [find list~\"old-v4\"]",
       {"10.1.0.1", "10.1.0.2", "10.1.0.3"}},
      {"/ip firewall address-list remove [find list=old-v4 disabled=yes]", {"10.1.0.1"}},
      {"/ip firewall address-list remove [find where list=old-v4 and disabled=no]", {"10.1.0.2"}},
      {"/ip firewall address-list remove [find list~\"^(ops|old-v4)\\$\" comment~\"^p\"]",
       {"10.0.0.1", "10.0.0.3"}},
      {"/ip firewall address-list remove [find comment~\"peer\"]",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.2.0.1"}},
      // A key no row prints (misspelt) would select every row: RouterOS refuses the line.
      {"/ip firewall address-list remove [find commnet=\"\"]",
       {},
       "apply line [/ip firewall address-list remove [find commnet=\"\"]]: "
       "/ip/firewall/address-list: remove [find]: no row prints commnet, and commnet=\"\" would "
       "select rows only for not printing it; nothing removed"},
      {"/ip firewall adress-list remove [find list=old-v4x]",
       {},
       "apply line [/ip firewall adress-list remove [find list=old-v4x]]: "
       "/ip/firewall/adress-list/print: no such command prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.fake->Seed("/ip/firewall/address-list", table);
    f.fake->SetMissingMenus({"/ip/firewall/adress-list"});
    auto s = f.c->ApplyConfigText(bg(), c.line + "\n/ip firewall address-list add list=after");
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    }
    std::vector<std::string> left, gone;
    for (const auto& row : f.fake->Rows("/ip/firewall/address-list")) {
      if (row.contains("address")) left.push_back(row.at("address"));
    }
    for (const auto& row : table) {
      if (std::ranges::find(left, row.at("address")) == left.end())
        gone.push_back(row.at("address"));
    }
    EXPECT_EQ(gone, c.removed);
    // The line after a failed one is never sent.
    EXPECT_EQ(f.fake->Rows("/ip/firewall/address-list").size(),
              table.size() - gone.size() + (c.err.empty() ? 1 : 0));
  }
}

// A remove line RouterOS would refuse is never a silent success. The API leaves unset attributes
// out, so an attribute no row prints is no proof of a typo: such a line removes nothing and warns,
// unless RouterOS 7's /console/inspect says the menu has no such attribute, or the condition would
// take rows for not printing it. Yes/no is a boolean only for the boolean attributes: where the
// two readings of a name part, the line is refused.
TEST(RosApplier, RemoveLinesTheRouterWouldRefuse) {
  const std::vector<RosFake::Row> table = {
      {{"list", "old-v4"}, {"address", "10.1.0.1"}, {"disabled", "true"}},
      {{"list", "old-v4"}, {"address", "10.1.0.2"}, {"disabled", "false"}},
      {{"list", "true"}, {"address", "10.2.0.1"}, {"comment", "operator's"}, {"disabled", "false"}},
  };
  const std::vector<std::string> attributes = {"address", "comment", "creation-time", "disabled",
                                               "dynamic", "list",    "timeout"};
  // RouterOS 7; RouterOS 6; an answer not read; a find listed with no attribute of its own.
  enum class Inspect { Lists, Absent, Refused, WhereOnly };
  struct Case {
    std::string line;
    Inspect inspect;
    std::vector<std::string> removed;  // addresses
    std::string err = "";
    std::vector<std::string> warnings = {};
    bool empty = false;  // the menu holds no rows
  };
  const std::string noLst =
      "/ip/firewall/address-list: remove [find]: the router lists no attribute lst in this menu "
      "(/console/inspect), so RouterOS refuses the line; nothing removed";
  const std::string unset =
      "/ip/firewall/address-list: remove [find]: no row prints {}; nothing removed (RouterOS "
      "leaves out what is not set, or the name is misspelt)";
  const std::vector<Case> cases = {
      {"remove [find lst=old-v4]", Inspect::Lists, {}, noLst},
      {"remove [find where lst=old-v4]", Inspect::Lists, {}, noLst},
      {"remove [find lst=old-v4]", Inspect::Lists, {}, noLst, {}, true},
      {"remove [find disabld=yes list=old-v4]",
       Inspect::Lists,
       {},
       "/ip/firewall/address-list: remove [find]: the router lists no attribute disabld in this "
       "menu (/console/inspect), so RouterOS refuses the line; nothing removed"},
      // Nothing the router says tells a typo from an attribute nobody set.
      {"remove [find lst=old-v4]",
       Inspect::Absent,
       {},
       "",
       {fmt::format(fmt::runtime(unset), "lst")}},
      {"remove [find lst=old-v4 dst-port=8291]",
       Inspect::Refused,
       {},
       "",
       {fmt::format(fmt::runtime(unset), "dst-port, lst")}},
      {"remove [find lst=old-v4]",
       Inspect::WhereOnly,
       {},
       "",
       {fmt::format(fmt::runtime(unset), "lst")}},
      {"remove [find timeout=1d]",
       Inspect::Lists,
       {},
       "",
       {fmt::format(fmt::runtime(unset), "timeout")}},
      {"remove [find list=old-v4]",
       Inspect::Lists,
       {},
       "",
       {"/ip/firewall/address-list: remove [find]: the menu has no rows, so none printed list; "
        "nothing removed"},
       true},
      // Rows taken for not printing the attribute.
      {"remove [find timeout=\"\"]",
       Inspect::Absent,
       {},
       "/ip/firewall/address-list: remove [find]: no row prints timeout, and timeout=\"\" would "
       "select rows only for not printing it; nothing removed"},
      {"remove [find list=old-v4 timeout~\"0*\"]",
       Inspect::Lists,
       {},
       "/ip/firewall/address-list: remove [find]: no row prints timeout, and timeout~0* would "
       "select rows only for not printing it; nothing removed"},
      // Booleans: by meaning for disabled; a list named "true" is a name.
      {"remove [find disabled=yes]", Inspect::Lists, {"10.1.0.1"}},
      {"remove [find list=true]", Inspect::Lists, {"10.2.0.1"}},
      {"remove [find list=yes]",
       Inspect::Lists,
       {},
       "/ip/firewall/address-list: remove [find]: list=yes selects other rows read as text than "
       "read as yes/no (row *3); write the value as the router prints it; nothing removed"},
      {"remove [find list=no disabled=no]", Inspect::Lists, {}},
  };
  for (const auto& c : cases) {
    const std::string line = "/ip firewall address-list " + c.line;
    SCOPED_TRACE(line + (c.empty ? " (no rows)" : ""));
    Fixture f;
    if (!c.empty) f.fake->Seed("/ip/firewall/address-list", table);
    if (c.inspect == Inspect::Lists) f.fake->Inspectable("/ip/firewall/address-list", attributes);
    if (c.inspect == Inspect::WhereOnly) f.fake->Inspectable("/ip/firewall/address-list", {});
    if (c.inspect == Inspect::Absent) f.fake->SetMissingMenus({"/console"});
    std::vector<std::string> warnings;
    auto s = f.c->ApplyConfigText(bg(), line + "\n/ip firewall address-list add list=after",
                                  nullptr, &warnings);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), fmt::format("apply line [{}]: {}", line, c.err));
    }
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(fmt::format("apply line [{}]: {}", line, w));
    EXPECT_EQ(warnings, want);
    std::vector<std::string> gone;
    for (const auto& row : table) {
      const auto rows = f.fake->Rows("/ip/firewall/address-list");
      if (!c.empty && std::ranges::none_of(rows, [&](const RosFake::Row& r) {
            return r.contains("address") && r.at("address") == row.at("address");
          })) {
        gone.push_back(row.at("address"));
      }
    }
    EXPECT_EQ(gone, c.removed);
    // Whatever it selected, only those were removed; the inspect went out only when needed.
    std::vector<std::string> removes;
    bool inspected = false;
    for (const auto& cmd : f.fake->Received()) {
      if (cmd.word == "/ip/firewall/address-list/remove") removes.push_back(cmd.Attr(".id"));
      inspected |= cmd.word == "/console/inspect";
    }
    EXPECT_EQ(removes.size(), c.removed.size());
    EXPECT_EQ(inspected,
              !c.warnings.empty() || c.err.find("/console/inspect") != std::string::npos);
  }
  // The refusal names the conditions whose two readings part, only: a comment is compared as
  // text alone, and a name whose text already matches reads alike both ways.
  {
    Fixture f;
    f.fake->Seed("/ip/firewall/address-list",
                 {{{"list", "false"}, {"address", "10.3.0.1"}, {"comment", "no"}}});
    const std::string line = "/ip firewall address-list remove [find comment=no list=no]";
    auto s = f.c->ApplyConfigText(bg(), line);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "apply line [" + line +
                  "]: /ip/firewall/address-list: remove [find]: list=no selects other rows read "
                  "as text than read as yes/no (row *1); write the value as the router prints it; "
                  "nothing removed");
    EXPECT_EQ(f.fake->Rows("/ip/firewall/address-list").size(), 1u);
  }
  // An inspect whose answer never came leaves the connection out of step: the line fails.
  Fixture f({closeOn("/console/inspect")});
  f.fake->Seed("/ip/firewall/address-list", table);
  auto s = f.c->ApplyConfigText(bg(), "/ip firewall address-list remove [find lst=old-v4]");
  ASSERT_FALSE(s);
  EXPECT_EQ(f.fake->Rows("/ip/firewall/address-list").size(), table.size());
}

TEST(RosApplier, CleanupAndApplySetConfig) {
  // Chain-prefix print fails: the num-lists and paths are still cleared, nothing is applied.
  Fixture f({closeOn("/routing/filter/rule/print")});
  f.fake->Seed("/routing/filter/num-list", {{{"list", "nbrk-asn"}}, {{"list", "keep"}}});
  auto r = f.c->Cleanup(bg(), "nbrk-", "nimbrook", OwnedCommentPaths());
  ASSERT_TRUE(r.ChainPrefixErr);
  EXPECT_EQ(r.ChainPrefixErr->message(), "read word: EOF");
  // The connection is gone after the close, so everything after fails at the connection.
  EXPECT_EQ(r.ListPrefixRemoved, 0);
  ASSERT_EQ(r.ByPath.size(), 5u);
  EXPECT_EQ(r.ByPath[4].Path, "/ipv6/firewall/address-list");

  Fixture g;
  g.fake->Seed("/routing/filter/rule",
               {{{"chain", "nbrk-in"}}, {{"chain", "main"}, {"comment", "nimbrook"}}});
  g.fake->Seed("/routing/filter/num-list", {{{"list", "nbrk-asn"}}, {{"list", "keep"}}});
  g.fake->Seed("/routing/bgp/connection", {{{"name", "nbrk-p1"}, {"comment", "nimbrook. x"}},
                                           {{"name", "mine"}, {"comment", "nbrk only"}}});
  auto r2 = g.c->Cleanup(bg(), "nbrk-", "nimbrook", OwnedCommentPaths());
  EXPECT_EQ(r2.ChainPrefixRemoved, 1);
  EXPECT_EQ(r2.ListPrefixRemoved, 1);
  EXPECT_EQ(r2.ByPath[0].Removed, 1);
  EXPECT_FALSE(r2.ChainPrefixErr || r2.ListPrefixErr || r2.ByPath[0].Err);
  EXPECT_EQ(g.fake->Rows("/routing/bgp/connection").size(), 1u);  // "nbrk only" stays
  EXPECT_EQ(g.fake->Rows("/routing/filter/rule").size(), 1u);     // by chain prefix only

  Fixture h({closeOn("/routing/filter/rule/print")});
  auto s = h.c->ApplySetConfig(bg(), "/ip firewall address-list add list=l address=x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "filter-rule cleanup failed (removed 0 before error): read word: EOF");

  // A later step of the clean-up cut the connection: even an empty text is not applied on it.
  Fixture k({closeOn("/routing/bgp/template/print")});
  auto empty = k.c->ApplySetConfig(bg(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "cleanup: connection out of step after /routing/bgp/template/print: read word: EOF; "
            "not reused");
}

// Menus differ between RouterOS versions: a menu the router lacks has no rows to clear, while
// any other refusal of its print is that step's failure. Rows are read one at a time, so an
// operator's table far beyond what a kept reply may cost is cleared all the same.
TEST(RosApplier, CleanupReadsRowByRowAndSkipsMenusTheRouterLacks) {
  Fixture f({trapOn("/ipv6/firewall/address-list/print", "no such command prefix"),
             trapOn("/routing/filter/num-list/print", "no such command"),
             trapOn("/routing/filter/community-list/print", "not enough permissions (9)")},
            size_t(64) << 10);
  std::vector<RosFake::Row> table;
  for (int i = 0; i < 2000; ++i) {
    table.push_back(
        {{"list", "blocklist"}, {"address", fmt::format("10.{}.{}.1", i / 256, i % 256)}});
  }
  table.push_back({{"list", "nbrk-fw"}, {"address", "10.200.0.1"}, {"comment", "nimbrook"}});
  f.fake->Seed("/ip/firewall/address-list", table);
  auto r = f.c->Cleanup(bg(), "nbrk-", "nimbrook", OwnedCommentPaths());
  EXPECT_FALSE(r.ChainPrefixErr);
  EXPECT_FALSE(r.ListPrefixErr);
  ASSERT_EQ(r.ByPath.size(), 5u);
  for (const auto& p : r.ByPath) {
    SCOPED_TRACE(p.Path);
    if (p.Path == "/routing/filter/community-list") {
      ASSERT_TRUE(p.Err);
      EXPECT_EQ(p.Err->message(),
                "/routing/filter/community-list/print: not enough permissions (9)");
    } else {
      EXPECT_FALSE(p.Err) << p.Err->message();
    }
    EXPECT_EQ(p.Removed, p.Path == "/ip/firewall/address-list" ? 1 : 0);
  }
  EXPECT_EQ(f.fake->Rows("/ip/firewall/address-list").size(), 2000u);
  // The bound is real: the same table kept whole passes it.
  auto whole = f.c->Print(bg(), "/ip/firewall/address-list/print");
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find("reply exceeds the 65536 bytes bound"), std::string::npos)
      << whole.error().message();
}

using Menus = std::map<std::string, std::vector<RosFake::Row>>;

// Every menu's rows without ".id" (a restored row gets a new one): an ordered menu's in menu
// order, every other menu's sorted.
Menus contentOf(const Menus& menus) {
  Menus out;
  for (auto [path, rows] : menus) {
    for (auto& row : rows) row.erase(".id");
    if (!OrderedMenu(path)) std::sort(rows.begin(), rows.end());
    out[path] = std::move(rows);
  }
  return out;
}
Menus contentOf(const RosFake& f) { return contentOf(f.Menus()); }

// An object's name without its ".id", which depends on the order rows were made.
std::vector<std::pair<std::string, std::string>> named(const std::vector<RestoreFailure>& fs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fs) {
    size_t id = f.Object.rfind(" (");
    out.emplace_back(f.Object.substr(0, id), f.Why);
  }
  return out;
}

// The ".id" of the row of path whose key is value.
std::string idOf(const RosFake& f, const std::string& path, const std::string& key,
                 const std::string& value) {
  for (const auto& row : f.Rows(path)) {
    if (row.contains(key) && row.at(key) == value) return row.at(".id");
  }
  ADD_FAILURE() << "no row " << key << "=" << value << " in " << path;
  return "";
}

// Commands run on the router as an apply would run them.
void run(Client& c, const std::string& command, const std::vector<std::string>& args) {
  auto s = c.Exec(command, args);
  ASSERT_TRUE(s) << command << ": " << s.error().message();
}

const std::string kOddComment = "nimbrook. \"edge\" hosts\nline two \xff\xfe \xc3\xa9";

void seedPreApply(RosFake& f) {
  f.Seed("/routing/filter/num-list", {{{"list", "nbrk-n1"}, {"range", "1-10"}}});
  f.Seed("/ip/firewall/address-list",
         {{{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}, {"comment", kOddComment}},
          {{"list", "ops"}, {"address", "10.9.0.0/16"}}});
  f.Seed("/routing/filter/rule",
         {{{"chain", "nbrk-in"}, {"rule", "if (comment == \"x\") { accept }"}},
          {{"chain", "main"}, {"rule", "accept"}}});
  f.Seed("/routing/bgp/template",
         {{{"name", "nbrk-t0"}, {"as", "65000"}, {"comment", "nimbrook"}}});
  f.Seed("/routing/bgp/connection",
         {{{"name", "nbrk-p0"}, {"templates", "nbrk-t0"}, {"comment", "nimbrook"}}});
}

// What a failed apply leaves: its clean-up took owned rows off and it added its own (an equal
// copy of one among them), changed one in place and left one alone.
void seedApplied(Client& c, RosFake& f) {
  run(c, "/routing/filter/rule/remove",
      {"=.id=" + idOf(f, "/routing/filter/rule", "chain", "nbrk-in")});
  run(c, "/routing/filter/rule/add", {"=chain=nbrk-in", "=rule=reject", "=comment=nimbrook"});
  run(c, "/routing/filter/rule/add", {"=chain=nbrk-new", "=comment=nimbrook"});
  run(c, "/ip/firewall/address-list/remove",
      {"=.id=" + idOf(f, "/ip/firewall/address-list", "list", "nbrk-fw")});
  run(c, "/ip/firewall/address-list/add",
      {"=list=nbrk-fw", "=address=10.1.0.0/16", "=comment=nimbrook"});
  run(c, "/routing/bgp/template/set",
      {"=.id=" + idOf(f, "/routing/bgp/template", "name", "nbrk-t0"), "=as=65001"});
  run(c, "/routing/bgp/template/add", {"=name=nbrk-t1", "=comment=nimbrook"});
  run(c, "/routing/bgp/connection/remove",
      {"=.id=" + idOf(f, "/routing/bgp/connection", "name", "nbrk-p0")});
  run(c, "/routing/bgp/connection/add",
      {"=name=nbrk-p0", "=templates=nbrk-t0", "=comment=nimbrook"});
}

TEST(RosApplier, RestoreChecksEveryRemovalAndAdd) {
  using Failures = std::vector<std::pair<std::string, std::string>>;
  auto plus = [](std::string path, RosFake::Row row) {
    return [=](Menus& c) { c[path].push_back(row); };
  };
  auto changedT0 = [](Menus& c) {
    for (auto& row : c["/routing/bgp/template"]) {
      if (row.at("name") == "nbrk-t0") row["as"] = "65001";
    }
  };
  struct Case {
    const char* name;
    std::function<void(RosFake&)> setup;  // after the snapshot and the apply, before the restore
    Failures left;
    Failures missing;
    size_t restored;
    // How the router's rows afterwards differ from the pre-apply ones.
    std::function<void(Menus&)> differs = [](Menus&) {};
    Failures mayBeBack = {};
    // What the router holds of each saved row afterwards, in the saved order (num-list,
    // address-list entry, filter rule, template, connection): Y as saved, N not at all, O another
    // row in its place, M maybe (its add's answer was lost), U not known (its menu unread).
    std::string now = "YYYYY";
  };
  const std::vector<Case> cases = {
      {"clean", [](RosFake&) {}, {}, {}, 4},
      {"menus the router lacks",
       [](RosFake& f) {
         for (const char* m :
              {"/ipv6/firewall/address-list/print", "/routing/filter/address-list/print",
               "/routing/filter/community-list/print"})
           f.AddHook(trapOn(m, "no such command prefix"));
       },
       {},
       {},
       4},
      {"refused removal of what the apply added",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t1"}},
                        "failure: template is in use");
       },
       {{"/routing/bgp/template name=nbrk-t1",
         "/routing/bgp/template/remove: failure: template is in use"}},
       {},
       4,
       plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})},
      // The router no longer knows the row by the time of its removal (here it only says so).
      {"gone before its removal",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t1"}}, "no such item");
       },
       {},
       {},
       4,
       plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})},
      // The row the apply changed in place stays as it is now; a second copy is not added.
      {"refused removal of a pre-apply row",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t0"}}, "failure: in use");
       },
       {{"/routing/bgp/template name=nbrk-t0", "/routing/bgp/template/remove: failure: in use"}},
       {},
       3,
       changedT0,
       {},
       "YYYOY"},
      {"refused add",
       [](RosFake& f) {
         f.RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-p0"}}, "failure: bad template");
       },
       {},
       {{"/routing/bgp/connection name=nbrk-p0",
         "/routing/bgp/connection/add: failure: bad template"}},
       3,
       [](Menus& c) { c.erase("/routing/bgp/connection"); },
       {},
       "YYYYN"},
      // The entry the router has is the one it refused to remove, not the pre-apply one.
      {"already have after a failed removal",
       [](RosFake& f) {
         f.UniqueBy("/ip/firewall/address-list", {"list", "address"});
         f.RefuseRemove("/ip/firewall/address-list", {{"comment", "nimbrook"}}, "failure: busy");
       },
       {{"/ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16",
         "/ip/firewall/address-list/remove: failure: busy"}},
       {{"/ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16",
         "/ip/firewall/address-list/add: failure: already have such entry"}},
       3,
       [](Menus& c) {
         c["/ip/firewall/address-list"] = {
             {{"address", "10.1.0.0/16"}, {"comment", "nimbrook"}, {"list", "nbrk-fw"}},
             {{"address", "10.9.0.0/16"}, {"list", "ops"}}};
       },
       {},
       "YOYYY"},
      // Nothing of the menu stayed behind: the entry the router has is the operator's own, and
      // the address is in the list as before.
      {"already have with nothing left",
       [](RosFake& f) {
         f.UniqueBy("/ip/firewall/address-list", {"list", "address"});
         f.Seed("/ip/firewall/address-list", {{{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}}});
         f.RefuseRemove("/ip/firewall/address-list", {{"list", "nbrk-fw"}, {"comment", "nimbrook"}},
                        "no such item");
       },
       {},
       {},
       4,
       [](Menus& c) {
         c["/ip/firewall/address-list"] = {
             {{"address", "10.1.0.0/16"}, {"comment", "nimbrook"}, {"list", "nbrk-fw"}},
             {{"address", "10.1.0.0/16"}, {"list", "nbrk-fw"}},
             {{"address", "10.9.0.0/16"}, {"list", "ops"}}};
       }},
      // The add went out and its answer never came: it may be on the router, and is said to.
      {"connection lost",
       [](RosFake& f) { f.AddHook(closeOn("/routing/filter/rule/add")); },
       {},
       {{"/routing/bgp/template name=nbrk-t0", "the connection was lost"},
        {"/routing/bgp/connection name=nbrk-p0", "the connection was lost"}},
       1,
       [](Menus&) {},
       {{"/routing/filter/rule chain=nbrk-in", "read word: EOF"}},
       "YYMNN"},
      // The router took the add and ended the session in its answer: the rule is back, and the
      // restore says it may be.
      {"session ended in the answer to an add it took",
       [](RosFake& f) {
         f.FatalAt({.word = "/routing/filter/rule/add", .message = "out of memory", .taken = true});
       },
       {},
       {{"/routing/bgp/template name=nbrk-t0", "the connection was lost"},
        {"/routing/bgp/connection name=nbrk-p0", "the connection was lost"}},
       1,
       [](Menus& c) {
         // Cleared, and not put back: the menus after the rule's.
         c.erase("/routing/bgp/template");
         c.erase("/routing/bgp/connection");
       },
       {{"/routing/filter/rule chain=nbrk-in",
         "/routing/filter/rule/add: connection closed by the router: out of memory"}},
       "YYMNN"},
      {"menu print refused",
       [](RosFake& f) {
         f.AddHook(trapOn("/routing/bgp/template/print", "not enough permissions (9)"));
       },
       {{"owned rows of /routing/bgp/template",
         "not read: /routing/bgp/template/print: not enough permissions (9)"}},
       {{"/routing/bgp/template name=nbrk-t0", "its menu was not cleared"}},
       3,
       [&](Menus& c) {
         changedT0(c);
         plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})(c);
       },
       {},
       "YYYUY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seedPreApply(*f.fake);
    const auto saved = f.c->SaveOwned(bg());
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(saved->size(), 5u);
    auto want = contentOf(*f.fake);
    seedApplied(*f.c, *f.fake);
    c.setup(*f.fake);
    const auto rr = f.c->Restore(bg(), *saved);
    std::string now;
    for (auto h : rr.Now) now += "NYOMU"[static_cast<int>(h)];
    EXPECT_EQ(now, c.now);
    EXPECT_EQ(named(rr.Left), c.left);
    EXPECT_EQ(named(rr.Missing), c.missing);
    EXPECT_EQ(named(rr.MayBeBack), c.mayBeBack);
    ASSERT_EQ(rr.MayBeBackRows.size(), rr.MayBeBack.size());
    for (size_t i = 0; i < rr.MayBeBack.size(); ++i) {
      EXPECT_EQ((*saved)[rr.MayBeBackRows[i]].Name, rr.MayBeBack[i].Object);
    }
    EXPECT_TRUE(rr.Misplaced.empty());
    EXPECT_EQ(rr.Restored.size(), c.restored);
    // The num-list the apply did not touch is left as it was.
    EXPECT_EQ(rr.Unchanged, std::vector<std::string>{"/routing/filter/num-list list=nbrk-n1 (*1)"});
    EXPECT_EQ(rr.Complete(), c.left.empty() && c.missing.empty() && c.mayBeBack.empty());
    // A rule whose add the router never took is not there: what follows does not hold.
    if (!c.mayBeBack.empty() && c.mayBeBack.front().second == "read word: EOF") continue;
    // Every value comes back byte for byte, filter rules in their order; nothing is there twice.
    c.differs(want);
    EXPECT_EQ(contentOf(*f.fake), contentOf(want));
  }
}

// Filter rules are evaluated in menu order: each saved rule goes back in front of the rule
// that followed it, the operator's or the agent's (as that rule is now), and a rule the apply
// did not change stays where it is. Where the rule it stood before is gone the restore puts it
// at the end of the menu and says so.
TEST(RosApplier, RestoreKeepsTheOrderOfFilterRules) {
  using Failures = std::vector<std::pair<std::string, std::string>>;
  using Rule = RosFake::Row;
  const std::string path = "/routing/filter/rule";
  const Rule op1{{"chain", "in"}, {"rule", "if (dst in 10.0.0.0/8) { accept }"}};
  const Rule o1{{"chain", "in"}, {"rule", "reject"}, {"comment", "nimbrook"}};
  const Rule o2{{"chain", "nbrk-x"}, {"rule", "set bgp-med 10"}};
  const Rule op2{{"chain", "in"}, {"rule", "accept"}, {"comment", "catch-all"}};
  const Rule o3{{"chain", "nbrk-y"}, {"rule", "accept"}};
  const Rule o4{{"chain", "nbrk-y"}, {"rule", "reject"}, {"comment", "nimbrook"}};
  struct Case {
    const char* name;
    // What the failed apply did, on the rows of the menu in order (o1 o2 o3 o4 and the
    // operator's op1 op2) through the client.
    std::function<void(Client&, RosFake&)> apply;
    std::vector<Rule> want;  // the menu afterwards
    size_t unchanged;
    Failures missing = {};
    Failures misplaced = {};
  };
  auto removeRule = [path](Client& c, RosFake& f, const Rule& r) {
    for (const auto& row : f.Rows(path)) {
      Rule bare = row;
      bare.erase(".id");
      if (bare == r) return run(c, path + "/remove", {"=.id=" + row.at(".id")});
    }
    ADD_FAILURE() << "no such rule";
  };
  auto addRule = [path](Client& c, const Rule& r) {
    std::vector<std::string> words;
    for (const auto& [k, v] : r) words.push_back("=" + k + "=" + v);
    run(c, path + "/add", words);
  };
  const Rule n1{{"chain", "nbrk-x"}, {"rule", "set bgp-med 20"}, {"comment", "nimbrook"}};
  const std::vector<Rule> before = {op1, o1, o2, op2, o3, o4};
  const std::vector<Case> cases = {
      {"every owned rule replaced",
       [&](Client& c, RosFake& f) {
         for (const auto& r : {o1, o2, o3, o4}) removeRule(c, f, r);
         addRule(c, n1);
         addRule(c, o4);  // an equal copy, at the end
       },
       before, 0},
      {"one rule replaced, the rest unchanged",
       [&](Client& c, RosFake& f) {
         removeRule(c, f, o2);
         addRule(c, n1);
       },
       before, 3},
      {"one rule changed in place",
       [&](Client& c, RosFake& f) {
         run(c, path + "/set",
             {"=.id=" + idOf(f, path, "rule", "set bgp-med 10"), "=rule=set bgp-med 30"});
       },
       before, 3},
      {"a rule the router refuses back: the one before it takes its place",
       [&](Client& c, RosFake& f) {
         for (const auto& r : {o1, o2}) removeRule(c, f, r);
         f.RefuseAdd(path, {{"chain", "nbrk-x"}}, "failure: bad rule");
       },
       {op1, o1, op2, o3, o4},
       2,
       {{"/routing/filter/rule chain=nbrk-x", "/routing/filter/rule/add: failure: bad rule"}}},
      // The operator deleted the catch-all meanwhile: nothing is left to put o2 in front of.
      {"the operator's rule it stood before is gone",
       [&](Client& c, RosFake& f) {
         for (const auto& r : {o1, o2, op2}) removeRule(c, f, r);
       },
       {op1, o3, o4, o1, o2},
       2,
       {},
       {{"/routing/filter/rule chain=nbrk-x",
         "put back at the end of its menu: the row it stood before (*4) is gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fake->Seed(path, before);
    f.fake->Seed("/routing/filter/community-list",
                 {{{"list", "nbrk-c"}, {"communities", "65000:1"}, {"comment", "nimbrook"}}});
    const auto saved = f.c->SaveOwned(bg());
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(saved->size(), 5u);
    // Each rule remembers the one after it, the last none.
    EXPECT_EQ((*saved)[1].Before, "*3");  // o1 before o2
    EXPECT_EQ((*saved)[2].Before, "*4");  // o2 before op2
    EXPECT_EQ((*saved)[4].Before, "");    // o4 was last
    EXPECT_EQ((*saved)[0].Before, "");    // community lists have no order
    c.apply(*f.c, *f.fake);
    const auto rr = f.c->Restore(bg(), *saved);
    EXPECT_TRUE(rr.Left.empty());
    EXPECT_EQ(named(rr.Missing), c.missing);
    EXPECT_EQ(named(rr.Misplaced), c.misplaced);
    EXPECT_EQ(rr.Unchanged.size(), c.unchanged + 1);  // the community list too
    EXPECT_EQ(rr.Complete(), c.missing.empty() && c.misplaced.empty());
    EXPECT_EQ(contentOf(*f.fake)[path], c.want);
  }
}

// A snapshot holds its rows as words, names and export lines, where a byte that is not UTF-8
// takes three characters: the bound counts what is held, and the eight menus share it.
TEST(RosApplier, SnapshotMeetsTheKeptBoundByWhatItHolds) {
  const size_t bound = size_t(64) << 10;
  auto owned = [](int n, const char* list) {
    std::vector<RosFake::Row> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back({{"list", list},
                      {"address", fmt::format("10.0.{}.{}", i / 256, i % 256)},
                      {"comment", "nimbrook " + std::string(200, '\xff')}});
    }
    return rows;
  };
  struct Case {
    const char* name;
    int v4, v6;  // owned rows of the IPv4 and IPv6 address lists
    bool fits;
  };
  const std::vector<Case> cases = {
      {"well within", 20, 0, true},
      // What the rows are on the wire fits; what the snapshot would hold of them does not.
      {"held past the bound", 70, 0, false},
      {"two menus within alone, past it together", 35, 35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({}, bound);
    f.fake->Seed("/ip/firewall/address-list", owned(c.v4, "nbrk-v4"));
    if (c.v6 > 0) f.fake->Seed("/ipv6/firewall/address-list", owned(c.v6, "nbrk-v6"));
    size_t wire = 0;
    for (const auto& [path, rows] : f.fake->Menus()) {
      for (const auto& row : rows) wire += KeptBytes(row);
    }
    EXPECT_LT(wire, bound);
    auto saved = f.c->SaveOwned(bg());
    if (!c.fits) {
      ASSERT_FALSE(saved);
      EXPECT_NE(saved.error().message().find("rows kept exceed the 65536 bytes bound"),
                std::string::npos)
          << saved.error().message();
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(saved->size(), size_t(c.v4 + c.v6));
    EXPECT_NE(saved->front().Line.find("\\FF\\FF"), std::string::npos);
    EXPECT_LE(KeptBytes(*saved), bound);
  }
}

TEST(RosApplier, RemoveFailuresAreJoinedAndTheRestTried) {
  Fixture f;
  f.fake->Seed("/routing/bgp/template", {{{"comment", "nimbrook"}}, {{"comment", "nimbrook"}}});
  f.fake->AddHook(closeOn("/routing/bgp/template/remove"));
  auto [n, err] = f.c->removeByComment(bg(), "/routing/bgp/template", "nimbrook");
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(err);
  // Both removes were tried; the second fails at the connection however the kernel words it.
  const std::string& m = err->message();
  size_t nl = m.find('\n');
  ASSERT_NE(nl, std::string::npos) << m;
  EXPECT_EQ(m.substr(0, nl), "/routing/bgp/template id=*1: read word: EOF");
  EXPECT_TRUE(m.substr(nl + 1).starts_with("/routing/bgp/template id=*2: ")) << m;
  // A remove the router refuses left its row: not counted, and said.
  Fixture g({trapOn("/routing/filter/rule/remove", "not enough permissions (9)")});
  g.fake->Seed("/routing/filter/rule", {{{"chain", "nbrk-in"}}, {{"chain", "main"}}});
  auto [removed, why] = g.c->removeByChainPrefix(bg(), "nbrk-");
  EXPECT_EQ(removed, 0);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->message(),
            "filter rule chain=nbrk-in id=*1: /routing/filter/rule/remove: not enough permissions "
            "(9)");
  EXPECT_EQ(g.fake->Rows("/routing/filter/rule").size(), 2u);
}

TEST(RosApplier, SchedulerCreateAndRemoveTiming) {
  // Created and seen at once: no pause.
  {
    Fixture f;
    ASSERT_TRUE(f.c->CreateScheduler(bg(), "nbrk-safety-rollback", "script", "2m"));
    EXPECT_TRUE(f.clock.pauses.empty());
    EXPECT_EQ(f.sent()[0],
              "/system/scheduler/add =name=nbrk-safety-rollback =on-event=script =interval=2m "
              "=comment=nimbrook-safety");
  }
  // Never seen: five prints, five 200 ms pauses, still success.
  {
    Fixture f({[](const RosFake::Command& c) -> std::optional<Reply> {
      if (c.word == "/system/scheduler/add") return Reply{.sentences = {{"!done"}}};
      return std::nullopt;
    }});
    ASSERT_TRUE(f.c->CreateScheduler(bg(), "nbrk-safety-rollback", "s", "2m"));
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(5, 200ms));
    EXPECT_EQ(f.sent().size(), 6u);
  }
  // Trap on add.
  {
    Fixture f({trapOn("/system/scheduler/add", "bad interval")});
    auto s = f.c->CreateScheduler(bg(), "n", "s", "2m");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "create scheduler: bad interval");
  }
  // The router ended the session in its answer to the add: not known to be armed, and nothing
  // more is sent.
  {
    Fixture f({fatalOn("/system/scheduler/add")});
    auto s = f.c->CreateScheduler(bg(), "n", "s", "2m");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "create scheduler: connection closed by the router: session terminated");
    EXPECT_TRUE(f.c->broken());
    EXPECT_EQ(f.sent().size(), 1u);
  }
  // Absent entry: one print, no remove, no pause.
  {
    Fixture f;
    auto left = SchedulerLeft::Unknown;
    ASSERT_TRUE(f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left));
    EXPECT_EQ(left, SchedulerLeft::Gone);
    EXPECT_EQ(f.sent(), std::vector<std::string>{"/system/scheduler/print"});
    EXPECT_TRUE(f.clock.pauses.empty());
  }
  // Present entry removed on the first attempt: the next print sees none.
  {
    Fixture f;
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    auto left = SchedulerLeft::Unknown;
    ASSERT_TRUE(f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left));
    EXPECT_EQ(left, SchedulerLeft::Gone);
    EXPECT_EQ(f.sent(), (std::vector<std::string>{"/system/scheduler/print",
                                                  "/system/scheduler/remove =.id=*1",
                                                  "/system/scheduler/print"}));
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>{200ms});
  }
  // An entry that survives three attempts, the router refusing each removal: its refusal is
  // what the failure reports.
  {
    Fixture f({trapOn("/system/scheduler/remove", "failure: denied")});
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    auto left = SchedulerLeft::Unknown;
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "scheduler \"nbrk-safety-rollback\" still present after 3 attempts (last: "
              "scheduler remove id=*1: refused: failure: denied)");
    EXPECT_EQ(left, SchedulerLeft::Shown);
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(3, 200ms));
    EXPECT_EQ(f.sent().size(), 7u);
  }
  // A refused print is tried again; every attempt refused fails on the verifying print.
  {
    Fixture f({trapOn("/system/scheduler/print", "busy")});
    auto left = SchedulerLeft::Unknown;
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left);
    ASSERT_FALSE(s);
    EXPECT_EQ(left, SchedulerLeft::Untouched);
    EXPECT_EQ(s.error().message(),
              "scheduler verify after remove: /system/scheduler/print: busy (last: scheduler "
              "print: /system/scheduler/print: busy)");
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(3, 100ms));
    EXPECT_EQ(f.sent().size(), 4u);
  }
  // A print or remove whose reply was cut leaves the connection out of step: no attempt can
  // follow on it, so the removal fails at once, without a pause; the caller dials afresh. A
  // removal that went out may have been carried out.
  for (const char* word : {"/system/scheduler/print", "/system/scheduler/remove"}) {
    SCOPED_TRACE(word);
    Fixture f({closeOn(word)});
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    auto left = SchedulerLeft::Gone;
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left);
    ASSERT_FALSE(s);
    EXPECT_EQ(left, std::string_view(word).ends_with("print") ? SchedulerLeft::Untouched
                                                              : SchedulerLeft::Unknown);
    EXPECT_EQ(s.error().message(), std::string_view(word).ends_with("print")
                                       ? "scheduler print: read word: EOF"
                                       : "scheduler remove id=*1: read word: EOF");
    EXPECT_TRUE(f.clock.pauses.empty());
    EXPECT_EQ(f.sent().back().substr(0, std::string_view(word).size()), word);
  }
  // Answered as done, and every look after it refused: the entry was most likely removed,
  // and the result says so rather than that no answer came.
  {
    Fixture f;
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    f.fake->AddHook([prints = std::make_shared<std::atomic<int>>(0)](
                        const RosFake::Command& c) -> std::optional<Reply> {
      if (c.word != "/system/scheduler/print" || (*prints)++ == 0) return std::nullopt;
      return Reply{.sentences = {{"!trap", "=message=busy"}, {"!done"}}};
    });
    auto left = SchedulerLeft::Unknown;
    ASSERT_FALSE(f.c->RemoveScheduler(bg(), "nbrk-safety-rollback", &left));
    EXPECT_EQ(left, SchedulerLeft::Answered);
  }
  // Created, but the look that would see it was cut: the router answered the add, so the
  // entry is taken as made, and nothing more is tried on the connection.
  {
    Fixture f({closeOn("/system/scheduler/print")});
    ASSERT_TRUE(f.c->CreateScheduler(bg(), "nbrk-safety-rollback", "s", "2m"));
    EXPECT_TRUE(f.clock.pauses.empty());
    EXPECT_EQ(f.sent().size(), 2u);
    EXPECT_TRUE(f.c->broken());
  }
}

TEST(RosApplier, DirectAdds) {
  Fixture f({trapOn("/ipv6/firewall/address-list/add", "invalid value")});
  ASSERT_TRUE(f.c->AddAddressListEntry("l", "10.0.0.1", "c"));
  auto s = f.c->AddIPv6AddressListEntry("l", "zz", "c");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "add ipv6 address-list entry: invalid value");
  ASSERT_TRUE(f.c->AddFilterRule({{"chain", "nbrk-in"}, {"rule", "accept"}}));
  EXPECT_EQ(f.sent()[2], "/routing/filter/rule/add =chain=nbrk-in =rule=accept");
  Fixture g({fatalOn("/ip/firewall/address-list/add")});
  auto fatal = g.c->AddAddressListEntry("l", "10.0.0.1", "c");
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().message(),
            "add address-list entry: connection closed by the router: session terminated");
}

}  // namespace
}  // namespace nimbrook::rosapi

namespace nimbrook::rosapi {
namespace {

// CleanedRow is the clean-out's own choice, which the revert guard relies on: over a router
// holding rows of every kind, a clean-out removes exactly the rows it selects, and leaves the
// operator's, a marked rule of another chain and the scheduler entry.
TEST(RosApplier, CleanedRowIsWhatTheCleanOutRemoves) {
  const std::vector<std::pair<std::string, Rows>> seed = {
      {"/routing/filter/rule",
       {{{"chain", "nbrk-in"}, {"rule", "accept"}},
        {{"chain", "main"}, {"rule", "accept"}, {"comment", "nimbrook"}},
        {{"chain", "nbrk"}, {"rule", "accept"}}}},
      {"/routing/filter/num-list",
       {{{"list", "nbrk-asns"}, {"range", "1-2"}}, {{"list", "asns"}, {"range", "1-2"}}}},
      {"/routing/bgp/connection",
       {{{"name", "cust-b"}, {"comment", "cust B - moved off nimbrook, ticket 42"}},
        {{"name", "nbrk-own"}, {"comment", "operator"}}}},
      {"/routing/bgp/template", {{{"name", "t"}, {"comment", "nimbrook"}}, {{"name", "u"}}}},
      {"/routing/filter/community-list", {{{"list", "c"}, {"comment", "xnimbrookx"}}}},
      {"/ip/firewall/address-list",
       {{{"list", "l"}, {"address", "10.0.0.0/8"}, {"comment", "nimbrook"}},
        {{"list", "nbrk-l"}, {"address", "10.1.0.0/16"}}}},
      {"/ipv6/firewall/address-list",
       {{{"list", "l6"}, {"address", "2001:db8::/32"}, {"comment", "nimbrook"}}}},
      {"/system/scheduler", {{{"name", "nbrk-safety-rollback"}, {"comment", "nimbrook"}}}},
  };
  Fixture f;
  std::vector<std::pair<std::string, Row>> kept;
  for (const auto& [path, rows] : seed) {
    f.fake->Seed(path, rows);
    for (const auto& r : rows) {
      if (!CleanedRow(path, r)) kept.emplace_back(path, r);
    }
  }
  auto res = f.c->Cleanup(bg(), kOwnedPrefix, kMarker, OwnedCommentPaths());
  EXPECT_FALSE(res.ChainPrefixErr);
  EXPECT_FALSE(res.ListPrefixErr);
  std::vector<std::pair<std::string, Row>> left;
  for (const auto& [path, _] : seed) {
    for (auto r : f.fake->Rows(path)) {
      r.erase(".id");
      left.emplace_back(path, std::move(r));
    }
  }
  EXPECT_EQ(left, kept);
  EXPECT_EQ(kept.size(), 7u);
}

}  // namespace
}  // namespace nimbrook::rosapi
