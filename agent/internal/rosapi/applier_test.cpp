#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/rosapi/rosapi.h"
#include "testing/fakerouter/ros_fake.h"

namespace nimbrook::rosapi {
namespace {

using fakerouter::RosFake;
using std::chrono_literals::operator""ms;
using Hook = RosFake::Hook;
using Reply = RosFake::Reply;

// A clock whose sleeps return at once, recording each pause and moving time by it.
class PauseClock : public base::FakeClock {
 public:
  bool Sleep(const base::Context&, base::Duration d) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    Advance(d);
    return true;
  }
  std::vector<std::chrono::milliseconds> pauses;
};

TEST(RosApplier, SplitConfigLineTable) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/ip firewall address-list add list=a address=10.0.0.1",
       {"/ip", "firewall", "address-list", "add", "list=a", "address=10.0.0.1"}},
      {"a   b", {"a", "b"}},
      {"comment=\"two words\" x", {"comment=\"two words\"", "x"}},
      {R"(c="say \"hi\" now")", {R"(c="say \"hi\" now")"}},
      {R"(a\ b)", {R"(a\)", "b"}},          // outside quotes a backslash is ordinary
      {"\"a\\ b\" c", {"\"a\\ b\"", "c"}},  // escaped space inside quotes
      {"a\tb c", {"a\tb", "c"}},            // tabs are ordinary
      {"x=\"unclosed rest", {"x=\"unclosed rest"}},
      {std::string("a\xff b"), {"a\xEF\xBF\xBD", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitConfigLine(c.line), c.want) << c.line;
}

TEST(RosApplier, FindConditionsTable) {
  struct Case {
    std::vector<std::string> tokens;
    findConditions want;
  };
  const std::vector<Case> cases = {
      {{"[find", "where", "comment~\"nimbrook\"]"}, {{"comment", {"nimbrook", true}}}},
      {{"[find", "name=a~b]"}, {{"name", {"a~b", false}}}},
      {{"name~a=b"}, {{"name", {"a=b", true}}}},
      {{"7"}, {}},
      {{"=x", "~y", "[]"}, {}},
      {{"a=1", "a=2"}, {{"a", {"2", false}}}},
      {{"a=\"\""}, {{"a", {"", false}}}},
      {{"a=\""}, {{"a", {"\"", false}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFindConditions(c.tokens), c.want) << c.tokens[0];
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
      {"/routing bgp template set nbrk-t0 as=65001", true},
      {"/ip firewall filter add chain=input action=drop", true},
      {"/system identity set name=edge", true},
      {"/routing filter rule", false},  // a menu line does nothing
  };
  std::string text = "# generated\n\n";
  std::vector<std::string> want;
  for (const auto& [line, named] : lines) {
    text += std::string(line) + "\n";
    if (named) want.emplace_back(line);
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

TEST(RosApplier, LinesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> sent;
    std::string err;
    std::vector<Hook> hooks = {};
  };
  const std::vector<Case> cases = {
      {"two-line export form does nothing",
       "/routing filter rule\nadd chain=nbrk-in rule=accept",
       {},
       ""},
      {"comments and blanks skipped", "# x\n\n   \n", {}, ""},
      {"near miss: verb is case-sensitive",
       "/ip firewall address-list Add list=a address=b",
       {},
       ""},
      {"near miss: three tokens", "/ip/firewall/address-list add list=a", {}, ""},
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
      {"escaped quotes keep backslashes",
       R"(/system note add note="a \"b\"" x)",
       {R"(/system/note/add =note=a \"b\" =comment=nimbrook)"},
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
      {"set without comment carries none; find expression not interpreted",
       "/routing bgp connection set [find name=p1] disabled=no",
       {"/routing/bgp/connection/set =name=p1] =disabled=no"},
       "",
       {doneOn("/routing/bgp/connection/set")}},
      {"add already have skipped",
       "/ip firewall address-list add list=l address=1.1.1.1",
       {"/ip/firewall/address-list/add =list=l =address=1.1.1.1 =comment=nimbrook"},
       "",
       {trapOn("/ip/firewall/address-list/add", "failure: already have such entry")}},
      {"set already have fails",
       "/ip firewall address-list set list=l address=1.1.1.1 x",
       {"/ip/firewall/address-list/set =list=l =address=1.1.1.1"},
       "apply line [/ip firewall address-list set list=l address=1.1.1.1 x]: "
       "/ip/firewall/address-list: failure: already have such entry",
       {trapOn("/ip/firewall/address-list/set", "failure: already have such entry")}},
      {"remove by item number refused, later lines untried",
       "/ip firewall address-list remove 3 4\n/ip firewall address-list add list=l address=x",
       {},
       "apply line [/ip firewall address-list remove 3 4]: /ip/firewall/address-list: remove "
       "[find] with no conditions refused"},
      {"failed exchange of an add stops",
       "/ip firewall address-list add list=l address=x\n/a b c add d=1",
       {"/ip/firewall/address-list/add =list=l =address=x =comment=nimbrook"},
       "apply line [/ip firewall address-list add list=l address=x]: read word: EOF",
       {closeOn("/ip/firewall/address-list/add")}},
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

TEST(RosApplier, RemoveWhereMatchesEveryCondition) {
  Fixture f;
  f.fake->Seed("/ip/firewall/address-list",
               {{{"list", "edge-v4"}, {"address", "10.0.0.1"}, {"comment", "x nimbrook y"}},
                {{"list", "edge-v4"}, {"address", "10.0.0.2"}, {"comment", "other"}},
                {{"list", "core"}, {"address", "10.0.0.1"}, {"comment", "nimbrook"}},
                {{"list", "edge-v6"}, {"address", "10.0.0.1"}}});
  auto s = f.c->ApplyConfigText(
      bg(), "/ip firewall address-list remove [find where list~\"edge\" comment=nimbrook]");
  ASSERT_TRUE(s) << s.error().message();
  auto rows = f.fake->Rows("/ip/firewall/address-list");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("address"), "10.0.0.2");
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"/ip/firewall/address-list/print",
                                                "/ip/firewall/address-list/remove =.id=*1"}));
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

// The owned rows of a router as a snapshot saves them.
std::vector<SavedRow> saveOwned(const RosFake& f) {
  std::vector<SavedRow> out;
  for (const auto& path : SnapshotPaths()) {
    for (const auto& row : f.Rows(path)) {
      if (OwnedRow(path, row)) out.push_back(SaveRow(path, row));
    }
  }
  return out;
}

// Every menu's rows without ".id" (a restored row gets a new one), in a fixed order.
std::map<std::string, std::vector<RosFake::Row>> contentOf(const RosFake& f) {
  std::map<std::string, std::vector<RosFake::Row>> out;
  for (auto [path, rows] : f.Menus()) {
    for (auto& row : rows) row.erase(".id");
    std::sort(rows.begin(), rows.end());
    out[path] = std::move(rows);
  }
  return out;
}

// An object's name without its ".id", which depends on the order rows were made.
std::vector<std::pair<std::string, std::string>> named(const std::vector<RestoreFailure>& fs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fs) {
    size_t id = f.Object.rfind(" (");
    out.emplace_back(f.Object.substr(0, id), f.Why);
  }
  return out;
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

// What a failed apply leaves: new owned objects beside the pre-apply ones.
void seedApplied(RosFake& f) {
  f.Seed("/routing/filter/rule", {{{"chain", "nbrk-new"}, {"comment", "nimbrook"}}});
  f.Seed("/routing/bgp/template", {{{"name", "nbrk-t1"}, {"comment", "nimbrook"}}});
}

TEST(RosApplier, RestoreChecksEveryRemovalAndAdd) {
  using Failures = std::vector<std::pair<std::string, std::string>>;
  using Content = std::map<std::string, std::vector<RosFake::Row>>;
  auto plus = [](std::string path, RosFake::Row row) {
    return [=](Content& c) { c[path].push_back(row); };
  };
  struct Case {
    const char* name;
    std::function<void(RosFake&)> setup;  // after the snapshot, before the restore
    Failures left;
    Failures missing;
    size_t restored;
    // How the router's rows afterwards differ from the pre-apply ones.
    std::function<void(Content&)> differs = [](Content&) {};
  };
  const std::vector<Case> cases = {
      {"clean", [](RosFake&) {}, {}, {}, 5},
      {"menus the router lacks",
       [](RosFake& f) {
         for (const char* m :
              {"/ipv6/firewall/address-list/print", "/routing/filter/address-list/print",
               "/routing/filter/community-list/print"})
           f.AddHook(trapOn(m, "no such command prefix"));
       },
       {},
       {},
       5},
      {"refused removal of what the apply added",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t1"}},
                        "failure: template is in use");
       },
       {{"/routing/bgp/template name=nbrk-t1",
         "/routing/bgp/template/remove: failure: template is in use"}},
       {},
       5,
       plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})},
      // The router no longer knows the row by the time of its removal (here it only says so).
      {"gone before its removal",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t1"}}, "no such item");
       },
       {},
       {},
       5,
       plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})},
      // The row stays as it was; a second copy is not added.
      {"refused removal of a pre-apply row",
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/connection", {{"name", "nbrk-p0"}}, "failure: in use");
       },
       {{"/routing/bgp/connection name=nbrk-p0",
         "/routing/bgp/connection/remove: failure: in use"}},
       {},
       4},
      {"refused add",
       [](RosFake& f) {
         f.RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-p0"}}, "failure: bad template");
       },
       {},
       {{"/routing/bgp/connection name=nbrk-p0",
         "/routing/bgp/connection/add: failure: bad template"}},
       4,
       [](Content& c) { c.erase("/routing/bgp/connection"); }},
      // The entry the router has is the one it refused to remove, not the pre-apply one.
      {"already have after a failed removal",
       [](RosFake& f) {
         f.UniqueBy("/ip/firewall/address-list", {"list", "address"});
         f.Seed("/ip/firewall/address-list",
                {{{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}, {"comment", "nimbrook"}}});
         f.RefuseRemove("/ip/firewall/address-list", {{"comment", "nimbrook"}}, "failure: busy");
       },
       {{"/ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16",
         "/ip/firewall/address-list/remove: failure: busy"}},
       {{"/ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16",
         "/ip/firewall/address-list/add: failure: already have such entry"}},
       4,
       [](Content& c) {
         c["/ip/firewall/address-list"] = {
             {{"address", "10.1.0.0/16"}, {"comment", "nimbrook"}, {"list", "nbrk-fw"}},
             {{"address", "10.9.0.0/16"}, {"list", "ops"}}};
       }},
      // Nothing of the menu stayed behind: the entry the router has is the operator's own, and
      // the address is in the list as before.
      {"already have with nothing left",
       [](RosFake& f) {
         f.UniqueBy("/ip/firewall/address-list", {"list", "address"});
         f.Seed("/ip/firewall/address-list", {{{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}}});
       },
       {},
       {},
       5,
       [](Content& c) {
         c["/ip/firewall/address-list"] = {{{"address", "10.1.0.0/16"}, {"list", "nbrk-fw"}},
                                           {{"address", "10.9.0.0/16"}, {"list", "ops"}}};
       }},
      {"connection lost",
       [](RosFake& f) { f.AddHook(closeOn("/routing/filter/rule/add")); },
       {},
       {{"/routing/filter/rule chain=nbrk-in", "read word: EOF"},
        {"/routing/bgp/template name=nbrk-t0", "not put back: the connection was lost"},
        {"/routing/bgp/connection name=nbrk-p0", "not put back: the connection was lost"}},
       2},
      {"menu print refused",
       [](RosFake& f) {
         f.AddHook(trapOn("/routing/bgp/template/print", "not enough permissions (9)"));
       },
       {{"owned rows of /routing/bgp/template",
         "not read: /routing/bgp/template/print: not enough permissions (9)"}},
       {{"/routing/bgp/template name=nbrk-t0", "not put back: its menu was not cleared"}},
       4,
       plus("/routing/bgp/template", {{"comment", "nimbrook"}, {"name", "nbrk-t1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    seedPreApply(*f.fake);
    const auto saved = saveOwned(*f.fake);
    ASSERT_EQ(saved.size(), 5u);
    auto want = contentOf(*f.fake);
    seedApplied(*f.fake);
    c.setup(*f.fake);
    const auto rr = f.c->Restore(bg(), saved);
    EXPECT_EQ(named(rr.Left), c.left);
    EXPECT_EQ(named(rr.Missing), c.missing);
    EXPECT_EQ(rr.Restored.size(), c.restored);
    EXPECT_EQ(rr.Complete(), c.left.empty() && c.missing.empty());
    if (!c.missing.empty() && c.missing.front().second == "read word: EOF") continue;
    // Every value comes back byte for byte; nothing is there twice.
    c.differs(want);
    for (auto& [path, rows] : want) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(contentOf(*f.fake), want);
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
  // Absent entry: one print, no remove, no pause.
  {
    Fixture f;
    ASSERT_TRUE(f.c->RemoveScheduler(bg(), "nbrk-safety-rollback"));
    EXPECT_EQ(f.sent(), std::vector<std::string>{"/system/scheduler/print"});
    EXPECT_TRUE(f.clock.pauses.empty());
  }
  // Present entry removed on the first attempt: the next print sees none.
  {
    Fixture f;
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    ASSERT_TRUE(f.c->RemoveScheduler(bg(), "nbrk-safety-rollback"));
    EXPECT_EQ(f.sent(), (std::vector<std::string>{"/system/scheduler/print",
                                                  "/system/scheduler/remove =.id=*1",
                                                  "/system/scheduler/print"}));
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>{200ms});
  }
  // An entry that survives three attempts.
  {
    Fixture f({trapOn("/system/scheduler/remove", "denied")});
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "scheduler \"nbrk-safety-rollback\" still present after 3 attempts (last: <nil>)");
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(3, 200ms));
    EXPECT_EQ(f.sent().size(), 7u);
  }
  // A refused print is tried again; every attempt refused fails on the verifying print.
  {
    Fixture f({trapOn("/system/scheduler/print", "busy")});
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "scheduler verify after remove: /system/scheduler/print: busy (last: scheduler "
              "print: /system/scheduler/print: busy)");
    EXPECT_EQ(f.clock.pauses, std::vector<std::chrono::milliseconds>(3, 100ms));
    EXPECT_EQ(f.sent().size(), 4u);
  }
  // A print or remove whose reply was cut leaves the connection out of step: no attempt can
  // follow on it, so the removal fails at once, without a pause; the caller dials afresh.
  for (const char* word : {"/system/scheduler/print", "/system/scheduler/remove"}) {
    SCOPED_TRACE(word);
    Fixture f({closeOn(word)});
    f.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
    auto s = f.c->RemoveScheduler(bg(), "nbrk-safety-rollback");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string_view(word).ends_with("print")
                                       ? "scheduler print: read word: EOF"
                                       : "scheduler remove id=*1: read word: EOF");
    EXPECT_TRUE(f.clock.pauses.empty());
    EXPECT_EQ(f.sent().back().substr(0, std::string_view(word).size()), word);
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
}

}  // namespace
}  // namespace nimbrook::rosapi
