#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "internal/base/text.h"
#include "internal/drivers/mikrotik/fake_router_test.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/redact.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"

namespace nimbrook::mikrotik {
namespace {

using fakerouter::RosFake;
using Reply = RosFake::Reply;
using Row = RosFake::Row;

// The rows of a restore point as it goes with a result: its header, four comment lines that say
// what pasting it does (the last one whether the router's rows are known), checked and left out.
std::vector<std::string> pointRows(const std::vector<std::string>& point, bool known) {
  EXPECT_GE(point.size(), 4u);
  if (point.size() < 4) return {};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(point[i].starts_with("# ")) << point[i];
  EXPECT_TRUE(
      point[1].starts_with("# Pasted into the router's terminal, each line that is not a "
                           "comment adds its row as a new one"))
      << point[1];
  EXPECT_TRUE(point[3].starts_with(known ? "# A row the router held when the restore ended is a "
                                           "comment (\"# held now: ...\")"
                                         : "# No restore ran"))
      << point[3];
  return {point.begin() + 4, point.end()};
}

struct Router : testkit::FakeRouter {
  Router() { fake->Seed("/system/clock", {{{"date", "2026-01-01"}, {"time", "12:00:00"}}}); }
  void connect() { FakeRouter::connect("mikrotik"); }
  std::vector<std::string> words() const { return fake->ReceivedWords(); }
  std::vector<RosFake::Command> sent(std::string_view word) const {
    std::vector<RosFake::Command> out;
    for (auto& c : fake->Received())
      if (c.word == word) out.push_back(c);
    return out;
  }
};

client::Artifact artifact(std::string text) {
  client::Artifact a;
  a.Platform = "mikrotik";
  a.ConfigText = std::move(text);
  return a;
}

const char* kArtifact =
    "/routing filter rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { accept }\"\n"
    "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.2 remote.as=65001\n";

void seedOwned(RosFake& f) {
  f.Seed("/routing/filter/rule",
         {{{"chain", "nbrk-in"},
           {"rule", "if (dst in 10.0.0.0/8) { accept }"},
           {"comment", "nimbrook"},
           {"disabled", "false"},
           {"dynamic", "false"},
           {"inactive", "false"},
           {"invalid", "false"},
           {".nextid", "*FFFF"}},
          {{"chain", "main"}, {"rule", "accept"}, {"comment", "operator"}}});
  f.Seed("/routing/filter/address-list",
         {{{"list", "nbrk-pl"}, {"address", "10.0.0.0/8"}, {"comment", "nimbrook"}}});
}

// Dials go through the dial gate: each failed one counts in the router's standing, under its
// host and its own port, and however many have failed the next Connect still dials (a job is
// never refused or held back by them).
TEST(MikrotikConnect, IsPacedByTheDialGate) {
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  base::FakeClock clock;
  auto gate = testutil::UnpacedGate(clock);
  const drivers::Target t{.Host = "127.0.0.1", .Port = reset.port(), .Platform = "mikrotik"};
  const drivers::AuthProfile a{.Username = "admin", .Password = "secret"};
  for (int i = 0; i < 5; ++i) {
    Driver d(clock, *gate);
    ASSERT_FALSE(d.Connect(base::Context::Background(), t, a));
  }
  EXPECT_EQ(gate->RouterStanding("").Failures, 5);
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  const size_t dialled = reset.Accepted();
  Driver d(clock, *gate);
  auto st = d.Connect(base::Context::Background(), t, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

TEST(MikrotikDeploy, CleanDeployCommitsAndRemovesTheScheduler) {
  Router r;
  r.connect();
  seedOwned(*r.fake);
  auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Status, "success");
  EXPECT_TRUE(res->NeedsConfirm);
  EXPECT_TRUE(r.d->safetyActive());
  const std::vector<std::string> want = {
      "/system/clock/print",
      "/system/scheduler/print",
      "/routing/filter/num-list/print",
      "/routing/filter/community-list/print",
      "/routing/filter/address-list/print",
      "/ip/firewall/address-list/print",
      "/ipv6/firewall/address-list/print",
      "/routing/filter/rule/print",
      "/routing/bgp/template/print",
      "/routing/bgp/connection/print",
      "/system/scheduler/add",
      "/system/scheduler/print",
      "/routing/filter/rule/print",
      "/routing/filter/rule/remove",
      "/routing/filter/num-list/print",
      "/routing/bgp/connection/print",
      "/routing/bgp/template/print",
      "/routing/filter/community-list/print",
      "/ip/firewall/address-list/print",
      "/ipv6/firewall/address-list/print",
      "/routing/filter/rule/add",
      "/routing/bgp/connection/add",
  };
  EXPECT_EQ(r.words(), want);
  auto add = r.sent("/system/scheduler/add");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].Attr("on-event"), safetyScript());
  EXPECT_EQ(add[0].Attr("interval"), "2m");
  EXPECT_EQ(r.d->preApplySnapshot(),
            "/routing filter address-list add address=10.0.0.0/8 list=nbrk-pl comment=nimbrook\n"
            "/routing filter rule add chain=nbrk-in disabled=false rule=\"if (dst in 10.0.0.0/8) "
            "{ accept }\" comment=nimbrook\n");
  ASSERT_EQ(res->Logs.size(), 12u);
  EXPECT_EQ(res->Logs[3], "safety rollback scheduler armed (2m timeout)");
  EXPECT_EQ(res->Logs[4], "cleanup: chain-prefix removed=1 listprefix removed=0");

  auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "success");
  EXPECT_EQ(v->Logs[1], "Nimbrook-managed filter rules present: 1");
  EXPECT_EQ(v->Logs[3], "BGP peers: 1 total, 0 established");

  auto c = r.d->Commit(r.ctx);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Logs,
            std::vector<std::string>{"MikroTik: safety rollback disarmed — deploy confirmed"});
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  EXPECT_FALSE(r.d->safetyActive());
}

TEST(MikrotikDeploy, EmptySnapshotArmsNothingAndDryRunSendsNothing) {
  Router r;
  r.connect();
  auto dry = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {.DryRun = true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->Status, "skipped");
  EXPECT_TRUE(r.words().empty());

  auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Logs[2], "pre-apply snapshot taken (0 chars)");
  EXPECT_TRUE(r.sent("/system/scheduler/add").empty());
  r.fake->ClearReceived();
  ASSERT_TRUE(r.d->Commit(r.ctx));
  EXPECT_TRUE(r.words().empty());
}

TEST(MikrotikDeploy, StaleSchedulerThatCannotBeRemovedStopsBeforeAnyWrite) {
  Router r;
  r.connect();
  r.fake->Seed("/system/scheduler", {{{"name", "nbrk-safety-rollback"}}});
  r.fake->AddHook([](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == "/system/scheduler/remove") return Reply{.sentences = {{"!done"}}};
    return std::nullopt;
  });
  auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
  ASSERT_FALSE(res);
  auto* de = res.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "apply_error");
  EXPECT_TRUE(de->Retryable);
  EXPECT_EQ(de->Message,
            "stale safety scheduler eviction failed: scheduler \"nbrk-safety-rollback\" still "
            "present after 3 attempts (last: <nil>)");
  auto* out = drivers::OutcomeOf(res);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Status, "failed");
  for (const auto& w : r.words()) {
    EXPECT_TRUE(w.ends_with("/print") || w == "/system/scheduler/remove") << w;
  }
}

// A comment no export line carries as it stands: quotes, a line break, bytes that are not
// UTF-8 and some that are.
const std::string kOddComment = "nimbrook. \"blocked\" hosts\nsecond line \xff\xfe \xc3\xa9";

// A router holding one of every kind of object the clean-up, the rollback and the dead-man
// script remove, and some that are not the agent's.
void seedFull(RosFake& f) {
  f.Seed("/routing/filter/rule",
         {{{"chain", "nbrk-in"},
           {"rule", "if (dst in 10.0.0.0/8) { accept }"},
           {"comment", "nimbrook"},
           {"disabled", "false"}},
          {{"chain", "main"}, {"rule", "accept"}, {"comment", "operator"}},
          {{"chain", "nbrk-in"}, {"rule", "reject"}, {"comment", "nimbrook"}},
          {{"chain", "nbrk-out"}, {"rule", "accept"}}});
  f.Seed("/routing/filter/num-list", {{{"list", "nbrk-n1"}, {"range", "1-10"}}});
  f.Seed("/routing/filter/community-list",
         {{{"list", "nbrk-c"}, {"communities", "65000:1"}, {"comment", "nimbrook"}}});
  f.Seed("/routing/filter/address-list",
         {{{"list", "nbrk-pl"}, {"address", "10.0.0.0/8"}, {"comment", "nimbrook"}}});
  f.Seed("/ip/firewall/address-list",
         {{{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}, {"comment", kOddComment}},
          {{"list", "ops"}, {"address", "10.9.0.0/16"}}});
  f.Seed("/ipv6/firewall/address-list",
         {{{"list", "nbrk-fw6"}, {"address", "2001:db8::/32"}, {"comment", "nimbrook"}}});
  f.Seed("/routing/bgp/template",
         {{{"name", "nbrk-t0"}, {"as", "65000"}, {"comment", "nimbrook"}}});
  f.Seed("/routing/bgp/connection",
         {{{"name", "nbrk-p0"},
           {"remote.address", "127.0.0.2"},
           {"remote.as", "65001"},
           {"templates", "nbrk-t0"},
           {"input.filter", "nbrk-in"},
           {"tcp-md5-key", "Md5-s3cret"},
           {"disabled", "false"},
           {"comment", "nimbrook"}},
          {{"name", "peer-x"}, {"remote.address", "127.0.0.5"}, {"comment", "operator"}}});
}

using Config = std::map<std::string, std::vector<Row>>;

// The router's configuration as a comparable value: every menu but the clock, rows without
// their ".id" (a restored row gets a new one); filter rules in menu order (RouterOS evaluates
// them in it), every other menu's rows sorted.
std::map<std::string, std::vector<Row>> configOf(
    const std::map<std::string, std::vector<Row>>& menus) {
  std::map<std::string, std::vector<Row>> out;
  for (auto [path, rows] : menus) {
    if (path == "/system/clock" || rows.empty()) continue;
    std::vector<Row> kept;
    for (auto row : rows) {
      row.erase(".id");
      kept.push_back(std::move(row));
    }
    if (!rosapi::OrderedMenu(path)) std::sort(kept.begin(), kept.end());
    out[path] = std::move(kept);
  }
  return out;
}
std::map<std::string, std::vector<Row>> configOf(const RosFake& f) { return configOf(f.Menus()); }

const char* kThreeLines =
    "/routing filter rule add chain=nbrk-new rule=accept\n"
    "/routing bgp template add name=nbrk-t1 as=65000\n"
    "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3 remote.as=65002 "
    "templates=nbrk-t1\n";

// Every way an apply can fail after its restore point: the router's configuration afterwards is
// the pre-apply one, every value byte for byte, and the dead-man entry is gone; or the error
// names each object left or not put back, and the entry is gone all the same (its script would
// remove what the restore put back); or the router cannot be reached, the entry stays and the
// error says so, with the restore point in the job log.
TEST(MikrotikDeploy, FailedApplyRestoresThePreApplyConfiguration) {
  enum Outcome { kRestored, kPartial, kUnreachable };
  struct Case {
    const char* name;
    // Installs the failure; cancel is the caller's context's.
    std::function<void(RosFake&, base::Context::CancelFunc)> fail;
    std::string errPrefix;
    Outcome outcome;
    bool retryable;
    // Partial: what the error says was left or not put back, and how the router differs.
    std::vector<std::string> named = {};
    std::function<void(Config&)> differs = [](Config&) {};
    std::string text = kThreeLines;
    std::vector<std::string> unnamed = {};  // partial: what the error must not name
    // Partial: the start of the one restore-point row the router does not hold as saved (every
    // other row is marked held); empty when it holds every one.
    std::string marked = "";
  };
  auto once = [](std::string word, Reply reply) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [=](const RosFake::Command& c) -> std::optional<Reply> {
      if (c.word == word && !fired->exchange(true)) return reply;
      return std::nullopt;
    };
  };
  auto trapWhen = [](std::string word, std::string key, std::string value, std::string msg) {
    return [=](const RosFake::Command& c) -> std::optional<Reply> {
      if (c.word == word && c.Attr(key) == value)
        return Reply{.sentences = {{"!trap", "=message=" + msg}, {"!done"}}};
      return std::nullopt;
    };
  };
  const std::vector<Case> cases = {
      {"clean-up fails",
       [&](RosFake& f, auto) { f.AddHook(once("/routing/filter/rule/remove", {.close = true})); },
       "RouterOS filter-rule cleanup failed: filter rule chain=nbrk-in id=", kRestored, true},
      // The router armed the entry but the connection went before it said so: left there, its
      // script would remove the filter rules, connections and templates the restore put back.
      {"connection lost as the scheduler is armed",
       [&](RosFake& f, auto) {
         auto fired = std::make_shared<std::atomic<bool>>(false);
         f.AddHook([&f, fired](const RosFake::Command& c) -> std::optional<Reply> {
           if (c.word != "/system/scheduler/add" || fired->exchange(true)) return std::nullopt;
           f.Seed("/system/scheduler", {c.attrs});
           return Reply{.close = true};
         });
       },
       "RouterOS filter-rule cleanup failed: ", kRestored, true},
      {"first line fails",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/filter/rule/add", "chain", "nbrk-new", "invalid rule"));
       },
       "RouterOS API apply failed: apply line [/routing filter rule add chain=nbrk-new "
       "rule=accept]: /routing/filter/rule: invalid rule",
       kRestored, false},
      {"last line fails",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kRestored, false},
      {"connection lost mid-apply",
       [&](RosFake& f, auto) { f.AddHook(once("/routing/bgp/template/add", {.close = true})); },
       "RouterOS API apply failed: apply line [/routing bgp template add name=nbrk-t1 as=65000]: "
       "read word: EOF",
       kRestored, false},
      {"context ends mid-apply",
       [&](RosFake& f, base::Context::CancelFunc cancel) {
         auto fired = std::make_shared<std::atomic<bool>>(false);
         f.AddHook([cancel, fired](const RosFake::Command& c) -> std::optional<Reply> {
           if (c.word != "/routing/bgp/template/add" || fired->exchange(true)) return std::nullopt;
           cancel();
           return Reply{.silence = true};
         });
       },
       "RouterOS API apply failed: apply line [/routing bgp template add name=nbrk-t1 as=65000]: "
       "read word: use of closed network connection",
       kRestored, false},
      // The router drops the connection and refuses the agent from then on.
      {"router unreachable for the restore",
       [&](RosFake& f, auto) {
         f.AddHook([&f](const RosFake::Command& c) -> std::optional<Reply> {
           if (c.word != "/routing/bgp/template/add") return std::nullopt;
           f.SetLogin(RosFake::Login::Trap);
           return Reply{.close = true};
         });
       },
       "RouterOS API apply failed: apply line [/routing bgp template add name=nbrk-t1 as=65000]: "
       "read word: EOF",
       kUnreachable, false},
      // The restore cannot put one connection back, and the router's refusal quotes its key.
      {"restore add refused",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
         f.RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-p0"}},
                     "invalid value for tcp-md5-key=Md5-s3cret");
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kPartial,
       false,
       {"\nnot put back: /routing/bgp/connection name=nbrk-p0 (*",
        "): /routing/bgp/connection/add: invalid value for tcp-md5-key=<redacted>"},
       [](Config& c) {
         std::erase_if(c["/routing/bgp/connection"],
                       [](const Row& row) { return row.at("name") == "nbrk-p0"; });
       },
       kThreeLines,
       {},
       "/routing bgp connection add disabled=false input.filter=nbrk-in name=nbrk-p0 "},
      // The router took the restore's add of a connection and ended the session in its answer:
      // it holds what it held, and the result and the restore point say the row may be back,
      // never that it was not put back (pasted as it was, it would be a second copy).
      {"restore add whose answer was lost",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
         f.FatalAt({.word = "/routing/bgp/connection/add",
                    .skip = 1,
                    .message = "out-of-memory",
                    .taken = true});
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kPartial,
       false,
       {"\nmay have been put back (its answer was lost): /routing/bgp/connection name=nbrk-p0 (*",
        "): /routing/bgp/connection/add: connection closed by the router: out-of-memory\n"},
       [](Config&) {},
       kThreeLines,
       {"not put back"},
       "# may have been put back (its answer was lost); paste only if the router does not hold "
       "it: /routing bgp connection add disabled=false input.filter=nbrk-in name=nbrk-p0 "},
      // What the failed apply added stays, and the error names it.
      {"router refuses to remove what the apply added",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
         f.RefuseRemove("/routing/bgp/template", {{"name", "nbrk-t1"}},
                        "failure: template is in use");
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kPartial,
       false,
       {"\nleft on the router: /routing/bgp/template name=nbrk-t1 (*",
        "): /routing/bgp/template/remove: failure: template is in use"},
       [](Config& c) {
         c["/routing/bgp/template"].push_back(
             {{"name", "nbrk-t1"}, {"as", "65000"}, {"comment", "nimbrook"}});
       }},
      // The entry the router still has is the apply's, which it would not remove: the
      // pre-apply one (its comment) is not back.
      {"already have after a failed removal",
       [&](RosFake& f, auto) {
         f.UniqueBy("/ip/firewall/address-list", {"list", "address"});
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
         f.RefuseRemove("/ip/firewall/address-list", {{"comment", "nimbrook"}}, "failure: busy");
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kPartial,
       false,
       {"\nleft on the router: /ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16 (*",
        "): /ip/firewall/address-list/remove: failure: busy\n",
        "\nnot put back: /ip/firewall/address-list list=nbrk-fw address=10.1.0.0/16 (*",
        "): /ip/firewall/address-list/add: failure: already have such entry"},
       [](Config& c) {
         auto& fw = c["/ip/firewall/address-list"];
         for (auto& row : fw) {
           if (row.at("list") == "nbrk-fw") row["comment"] = "nimbrook";
         }
       },
       "/ip firewall address-list add list=nbrk-fw address=10.1.0.0/16\n"
       "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3\n",
       {},
       "# held now in another form (a row the agent could not remove stands in its place); paste "
       "only once that row is gone: /ip firewall address-list add address=10.1.0.0/16 "
       "list=nbrk-fw "},
      // Lines that ran and that putting the owned rows back cannot undo: a menu the snapshot
      // does not hold, and a row whose own comment keeps it from being the agent's. The line
      // after the failure never ran.
      {"lines a restore cannot undo ran",
       [&](RosFake& f, auto) {
         f.AddHook(trapWhen("/routing/bgp/connection/add", "name", "nbrk-p1", "bad template"));
       },
       "RouterOS API apply failed: apply line [/routing bgp connection add name=nbrk-p1 ",
       kPartial,
       false,
       {"\nleft on the router: /ip firewall filter add chain=input action=drop: its effect is not "
        "undone: a restore puts back only the agent's own rows",
        "\nleft on the router: /ip firewall address-list add list=ops address=10.9.0.0/16 "
        "comment=\"nbrk ops\": its effect is not undone"},
       [](Config& c) {
         c["/ip/firewall/filter"].push_back(
             {{"chain", "input"}, {"action", "drop"}, {"comment", "nimbrook"}});
         c["/ip/firewall/address-list"].push_back(
             {{"list", "ops"}, {"address", "10.9.0.0/16"}, {"comment", "nbrk ops"}});
       },
       "/ip firewall filter add chain=input action=drop\n"
       "/ip firewall address-list add list=ops address=10.9.0.0/16 comment=\"nbrk ops\"\n"
       "/routing filter rule add chain=nbrk-new rule=accept\n"
       "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3\n"
       "/system identity set name=edge\n",
       {"/routing filter rule add", "/system identity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.connect();
    auto want = configOf(*r.fake);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    c.fail(*r.fake, cancel);
    auto res = r.d->ApplyConfig(ctx, artifact(c.text), {});
    ASSERT_FALSE(res);
    auto* de = res.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr) << res.error().message();
    EXPECT_EQ(de->Category, "apply_error");
    EXPECT_EQ(de->Retryable, c.retryable);
    EXPECT_TRUE(de->Message.starts_with(c.errPrefix)) << de->Message;
    auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    std::string logs;
    for (const auto& l : out->Logs) logs += l + "\n";
    // The key is in the snapshot and in the router's refusal, never in the log or the error.
    EXPECT_EQ(logs.find("Md5-s3cret"), std::string::npos) << logs;
    EXPECT_EQ(de->Message.find("Md5-s3cret"), std::string::npos) << de->Message;
    // What the restore could not put back goes with the result whole, as terminal lines.
    std::string point;
    for (const auto& l : out->RestorePoint) point += l + "\n";
    EXPECT_EQ(point.find("Md5-s3cret"), std::string::npos) << point;
    // A header, then a line per saved row.
    EXPECT_EQ(out->RestorePoint.size(), c.outcome == kRestored ? 0u : 14u) << point;
    const std::vector<std::string> rows = c.outcome == kRestored
                                              ? std::vector<std::string>{}
                                              : pointRows(out->RestorePoint, c.outcome == kPartial);
    if (c.outcome != kRestored) {
      EXPECT_NE(point.find("/routing bgp connection add disabled=false input.filter=nbrk-in "
                           "name=nbrk-p0 remote.address=127.0.0.2 remote.as=65001 "
                           "tcp-md5-key=<redacted> templates=nbrk-t0 comment=nimbrook\n"),
                std::string::npos)
          << point;
      EXPECT_NE(point.find("/ip firewall address-list add address=10.1.0.0/16 list=nbrk-fw "
                           "comment=\"nimbrook. \\\"blocked\\\" hosts\\nsecond line \\FF\\FE "
                           "\xc3\xa9\"\n"),
                std::string::npos)
          << point;
    }
    // How the restore ended goes first in the job's error; the error says what failed.
    EXPECT_EQ(de->Message.find("restore"), std::string::npos) << de->Message;
    if (c.outcome == kUnreachable) {
      EXPECT_EQ(out->Restore,
                "restore not attempted — manual verification required; the restore point (10 "
                "object(s)) goes with this result; the safety rollback scheduler stays armed: "
                "within 2m it removes the agent's filter rules, BGP connections and templates; the "
                "router could not be reached: login: login failed: invalid user name or password "
                "<redacted>");
      EXPECT_TRUE(r.d->safetyActive());
      EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
      // Which rows the router holds is not known: every row is a line to paste, and the job log
      // carries each too.
      for (const auto& l : rows) {
        EXPECT_FALSE(l.starts_with("#")) << l;
        EXPECT_NE(logs.find("not restored: " + l + "\n"), std::string::npos) << l;
      }
      continue;
    }
    // Whatever the restore achieved, the dead-man entry is gone.
    EXPECT_FALSE(r.d->safetyActive());
    EXPECT_NE(logs.find("\nsafety rollback scheduler removed\n"), std::string::npos) << logs;
    c.differs(want);
    EXPECT_EQ(configOf(*r.fake), configOf(want));
    if (c.outcome == kRestored) {
      EXPECT_EQ(out->Restore, "restored pre-apply configuration");
      EXPECT_TRUE(out->Restored);
      EXPECT_EQ(out->Logs.back(), "pre-apply snapshot restored");
      EXPECT_TRUE(out->Warnings.empty());
      continue;
    }
    EXPECT_EQ(out->Warnings, std::vector<std::string>{"manual verification required"});
    EXPECT_EQ(out->Restore,
              "restore partial — manual verification required; the restore point (10 object(s)) "
              "goes with this result");
    EXPECT_FALSE(out->Restored);
    // What the router said of each object the restore left, a line each.
    const std::string said = "\n" + out->RouterOutput + "\n";
    EXPECT_EQ(said.find("Md5-s3cret"), std::string::npos) << said;
    for (const auto& n : c.named) EXPECT_NE(said.find(n), std::string::npos) << n << said;
    for (const auto& n : c.unnamed) EXPECT_EQ(said.find(n), std::string::npos) << n;
    // Pasted as it stands, the file adds only the row the router lacks.
    const size_t held = std::ranges::count_if(
        rows, [](const std::string& l) { return l.starts_with("# held now: "); });
    EXPECT_EQ(held, c.marked.empty() ? 10u : 9u) << point;
    if (!c.marked.empty()) {
      EXPECT_TRUE(std::ranges::any_of(rows, [&](const std::string& l) {
        return l.starts_with(c.marked);
      })) << point;
    }
    if (c.marked.starts_with("# may have been put back")) {
      EXPECT_NE(logs.find("\nmay have been put back (its answer was lost): "
                          "/routing/bgp/connection name=nbrk-p0 (*"),
                std::string::npos)
          << logs;
    }
    EXPECT_EQ(logs.find("pre-apply snapshot restored"), std::string::npos) << logs;
  }
}

// The answer to the skip+1-th command word comes after the client's word bound: the driver's
// clock moves past the bound once the router holds the answer, which it sends 500 ms later,
// as a busy router does.
RosFake::Late lateAnswer(base::FakeClock& clock, std::string word, int skip = 0) {
  return {.word = std::move(word),
          .skip = skip,
          .delay = std::chrono::milliseconds(500),
          .held = [&clock] { clock.Advance(std::chrono::seconds(31)); }};
}

// A router that answers a step of the deploy late, or drops off the network during it: the
// step's failure fails the apply, nothing more is sent on the connection (the late answer would
// be read as the next command's), and the restore runs over a new connection, leaving the
// owned objects as they were and no dead-man entry; a router that cannot be reached keeps the
// entry, and the error says so.
TEST(MikrotikDeploy, SlowOrVanishingRouterFailsTheApplyAndRestoresOverANewConnection) {
  struct Case {
    const char* name;
    std::string word;  // answered late, or where the router drops off
    int skip;          // earlier commands of that word answered in time
    bool dropOff;
    std::string err;  // the error up to the restore's outcome
    bool retryable;
  };
  const std::string kStep = "connection out of step after ";
  const std::vector<Case> cases = {
      // A clean-up print of the operator's block list, answered 35 s late; the artifact's last
      // line would be refused.
      {"clean-up print late", "/ip/firewall/address-list/print", 1, false,
       "RouterOS cleanup failed: " + kStep +
           "/ip/firewall/address-list/print: read word: i/o timeout; not reused",
       true},
      {"chain-prefix print late", "/routing/filter/rule/print", 1, false,
       "RouterOS filter-rule cleanup failed: read word: i/o timeout", true},
      // Armed, but the router said so late.
      {"scheduler add late", "/system/scheduler/add", 0, false,
       "RouterOS filter-rule cleanup failed: " + kStep +
           "/system/scheduler/add: read word: i/o timeout; not reused",
       true},
      {"artifact line late", "/routing/bgp/template/add", 0, false,
       "RouterOS API apply failed: apply line [/routing bgp template add name=nbrk-t1 "
       "as=65000]: read word: i/o timeout",
       false},
      {"router drops off", "/routing/bgp/template/add", 0, true,
       "RouterOS API apply failed: apply line [/routing bgp template add name=nbrk-t1 "
       "as=65000]: read word: EOF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.connect();
    const auto before = configOf(*r.fake);
    r.fake->AddHook([](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (cmd.word != "/routing/bgp/connection/add" || cmd.Attr("name") != "nbrk-p1")
        return std::nullopt;
      return Reply{.sentences = {{"!trap", "=message=value of hold-time out of range"}, {"!done"}}};
    });
    if (c.dropOff) {
      r.fake->DropOffAt({.word = c.word, .skip = c.skip});
    } else {
      r.fake->AnswerLate(lateAnswer(r.clock, c.word, c.skip));
    }
    auto res = r.d->ApplyConfig(r.ctx, artifact(kThreeLines), {});
    ASSERT_FALSE(res);
    auto* de = res.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr) << res.error().message();
    EXPECT_EQ(de->Category, "apply_error");
    EXPECT_EQ(de->Retryable, c.retryable);
    EXPECT_TRUE(de->Message.starts_with(c.err)) << de->Message;
    auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    // Nothing went out on the first connection after the step that failed.
    const auto rec = r.fake->Received();
    int seen = 0;
    bool after = false;
    for (const auto& cmd : rec) {
      if (after) {
        EXPECT_EQ(cmd.conn, 2) << cmd.word;
      }
      if (cmd.word == c.word && seen++ == c.skip) after = true;
    }
    ASSERT_TRUE(after);
    EXPECT_TRUE(r.sent("/routing/bgp/connection/add").empty() ||
                r.sent("/routing/bgp/connection/add")[0].Attr("name") != "nbrk-p1");
    if (c.dropOff) {
      EXPECT_TRUE(out->Restore.ends_with(fmt::format(
          "the router could not be reached: connect to 127.0.0.1:{}: Connection refused",
          r.fake->port())))
          << out->Restore;
      EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
      EXPECT_TRUE(r.d->safetyActive());
      EXPECT_EQ(r.fake->connections(), 1);
      continue;
    }
    EXPECT_EQ(out->Restore, "restored pre-apply configuration");
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
    EXPECT_FALSE(r.d->safetyActive());
    EXPECT_EQ(configOf(*r.fake), before);
    EXPECT_EQ(r.fake->connections(), 2);
  }
}

// Whether a line's double quotes close, read as the router's terminal reads it (a backslash
// inside quotes takes the next character with it).
bool quotesBalanced(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    }
  }
  return !quoted;
}

// The artifact's last line, holding quotes and form words, is refused by the router ending the
// session ("!fatal", before or after carrying the line out), cut off, answered late, or lost
// with the router: the apply fails however the line's own answer read, nothing more goes out on
// its connection, and the restore runs over a new one, leaving the owned objects as they were
// and no dead-man entry. A router gone for good keeps the entry, and the restore point goes
// with the result, every line whole.
TEST(MikrotikDeploy, AnEndedOrUnansweredLastLineFailsTheApplyAndRestores) {
  const std::string kLast =
      "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3 remote.as=65002 "
      "templates=nbrk-t1 tcp-md5-key=\"md5 S3\\\"cr et\" comment=\"nimbrook key \\\"x\\\" "
      "password\"";
  const std::string text =
      "/routing filter rule add chain=nbrk-new rule=\"if (dst in 10.0.0.0/8) { accept }\"\n"
      "/routing bgp template add name=nbrk-t1 as=65000\n" +
      kLast + "\n";
  const std::string word = "/routing/bgp/connection/add";
  enum End { kFatal, kFatalTaken, kReset, kLate, kDropOff };
  struct Case {
    const char* name;
    End end;
    std::string why;  // what the failed line's error ends with
  };
  const std::string kFatalWhy =
      "/routing/bgp/connection: connection closed by the router: session terminated on request";
  const std::vector<Case> cases = {
      {"!fatal, the line not carried out", kFatal, kFatalWhy},
      {"!fatal after carrying the line out", kFatalTaken, kFatalWhy},
      {"connection reset", kReset, "read word: EOF"},
      {"answered late", kLate, "read word: i/o timeout"},
      {"router drops off", kDropOff, "read word: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.connect();
    const auto before = configOf(*r.fake);
    switch (c.end) {
      case kFatal:
        r.fake->FatalAt({.word = word});
        break;
      case kFatalTaken:
        r.fake->FatalAt({.word = word, .taken = true});
        break;
      case kReset:
        r.fake->AddHook([word](const RosFake::Command& cmd) -> std::optional<Reply> {
          if (cmd.word == word && cmd.Attr("name") == "nbrk-p1") return Reply{.close = true};
          return std::nullopt;
        });
        break;
      case kLate:
        r.fake->AnswerLate(lateAnswer(r.clock, word));
        break;
      case kDropOff:
        r.fake->DropOffAt({.word = word});
        break;
    }
    auto res = r.d->ApplyConfig(r.ctx, artifact(text), {});
    ASSERT_FALSE(res);
    auto* de = res.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr) << res.error().message();
    EXPECT_EQ(de->Category, "apply_error");
    EXPECT_FALSE(de->Retryable);
    EXPECT_TRUE(
        de->Message.starts_with("RouterOS API apply failed: apply line [/routing bgp connection "
                                "add name=nbrk-p1 "))
        << de->Message;
    EXPECT_NE(de->Message.find("]: " + c.why), std::string::npos) << de->Message;
    EXPECT_EQ(de->Message.find("S3"), std::string::npos) << de->Message;
    auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    // Nothing went out on the first connection after the last line.
    bool after = false;
    for (const auto& cmd : r.fake->Received()) {
      if (after) {
        EXPECT_NE(cmd.conn, 1) << cmd.word;
      }
      after |= cmd.word == word && cmd.Attr("name") == "nbrk-p1";
    }
    ASSERT_TRUE(after);
    if (c.end == kDropOff) {
      EXPECT_NE(out->Restore.find("the safety rollback scheduler stays armed"), std::string::npos)
          << out->Restore;
      EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
      EXPECT_TRUE(r.d->safetyActive());
      const auto rows = pointRows(out->RestorePoint, false);
      ASSERT_EQ(rows.size(), 10u);
      for (const auto& l : rows) {
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_TRUE(quotesBalanced(l)) << l;
        EXPECT_EQ(l.find("Md5-s3cret"), std::string::npos) << l;
      }
      continue;
    }
    EXPECT_EQ(out->Restore, "restored pre-apply configuration");
    EXPECT_EQ(configOf(*r.fake), before);
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
    EXPECT_FALSE(r.d->safetyActive());
    EXPECT_EQ(r.fake->connections(), 2);
  }
}

// Validation, a health check and the commit after a reply came late: each print that follows
// goes over a new connection, so no count is read from another command's reply, and the commit
// removes the dead-man entry for real (a scheduler print answered by the late reply would find
// no entry and leave it armed, to remove the owned objects two minutes later).
TEST(MikrotikDeploy, ValidationHealthAndCommitAfterALateReply) {
  Router r;
  r.connect();
  seedOwned(*r.fake);
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  ASSERT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
  // The filter-rule count comes late: the counts after it are right.
  r.fake->AnswerLate(lateAnswer(r.clock, "/routing/filter/rule/print"));
  auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
  ASSERT_TRUE(v);
  // The rule count that never came checked nothing: the validation fails.
  EXPECT_EQ(v->Status, "failed");
  EXPECT_FALSE(v->Success);
  EXPECT_EQ(v->Errors,
            (std::vector<std::string>{"could not query filter rules: read word: i/o timeout"}));
  EXPECT_EQ(v->Logs, (std::vector<std::string>{
                         "running post-deploy validation",
                         "Nimbrook-managed routing filter address-list entries present: 1",
                         "BGP peers: 1 total, 0 established"}));
  EXPECT_EQ(r.fake->connections(), 2);
  // The health check's only print comes late: it fails, and leaves the client out of step.
  r.fake->AnswerLate(lateAnswer(r.clock, "/system/resource/print"));
  auto h = r.d->HealthCheck(r.ctx);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Healthy);
  EXPECT_EQ(h->Errors,
            std::vector<std::string>{"system resource query failed: read word: i/o timeout"});
  ASSERT_TRUE(r.d->api()->broken());
  // The commit dials afresh before it looks for the entry: no pause, no look on the old one.
  r.fake->ClearReceived();
  r.clock.pauses.clear();
  auto c = r.d->Commit(r.ctx);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Status, "success");
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  EXPECT_FALSE(r.d->safetyActive());
  EXPECT_EQ(r.fake->connections(), 3);
  for (const auto& cmd : r.fake->Received()) EXPECT_EQ(cmd.conn, 3) << cmd.word;
  EXPECT_EQ(r.clock.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});
  // A later health check is answered on the commit's connection.
  auto again = r.d->HealthCheck(r.ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Healthy);
  EXPECT_EQ(r.fake->connections(), 3);
}

// The disarm runs even when the caller's context has ended (a job cut short): under a bounded
// context of its own, over a new connection once the caller's watcher closed the old one.
TEST(MikrotikDeploy, CommitWithItsContextEndedStillDisarms) {
  Router r;
  r.connect();
  seedOwned(*r.fake);
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto c = r.d->Commit(ctx);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  EXPECT_FALSE(r.d->safetyActive());
}

// The job's time-out lands while the commit removes the dead-man entry of a validated deploy:
// the caller's end closes the connection the disarm was on, and the disarm goes on over a new
// one under its own budget, so the deploy is confirmed and the entry gone, whether the router
// held its answer (busy) or never sent it. A router that is gone by then keeps the entry, and
// the commit fails saying so.
TEST(MikrotikDeploy, AJobTimeOutDuringTheDisarmStillCommits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string word;  // where the time-out lands
    enum { kHeld, kSilent, kDropOff } router;
  };
  const std::vector<Case> cases = {
      {"while the router holds the look's answer", "/system/scheduler/print", Case::kHeld},
      {"while it holds the removal's answer", "/system/scheduler/remove", Case::kHeld},
      {"and the look is never answered", "/system/scheduler/print", Case::kSilent},
      {"and the router drops off", "/system/scheduler/print", Case::kDropOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedOwned(*r.fake);
    r.connect();
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
    auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->Status, "success");
    ASSERT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10min);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const bool silent = c.router == Case::kSilent;
    r.fake->AddHook(
        [&c, cancel, fired, silent](const RosFake::Command& cmd) -> std::optional<Reply> {
          if (cmd.word != c.word || fired->exchange(true)) return std::nullopt;
          cancel();  // the job's time-out
          if (silent) return Reply{.silence = true};
          return std::nullopt;
        });
    if (c.router == Case::kHeld) r.fake->AnswerLate({.word = c.word, .delay = 2000ms});
    if (c.router == Case::kDropOff) r.fake->DropOffAt({.word = c.word});
    r.fake->ClearReceived();
    auto cm = r.d->Commit(ctx);
    if (c.router == Case::kDropOff) {
      ASSERT_FALSE(cm);
      auto* de = cm.error().payload<drivers::DriverError>();
      ASSERT_NE(de, nullptr) << cm.error().message();
      EXPECT_EQ(de->Category, "apply_error");
      EXPECT_TRUE(de->Retryable);
      EXPECT_TRUE(de->Message.starts_with("safety rollback disarm failed: disarm failed ("))
          << de->Message;
      EXPECT_NE(de->Message.find(") and reconnect failed: dial 127.0.0.1:"), std::string::npos)
          << de->Message;
      EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
      EXPECT_TRUE(r.d->safetyActive());
      continue;
    }
    ASSERT_TRUE(cm) << cm.error().message();
    EXPECT_TRUE(cm->Success);
    EXPECT_EQ(cm->Logs,
              std::vector<std::string>{"MikroTik: safety rollback disarmed — deploy confirmed"});
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
    EXPECT_FALSE(r.d->safetyActive());
    EXPECT_EQ(r.fake->connections(), 2);
    // The deploy stays: its rule and connection are on the router.
    EXPECT_EQ(r.fake->Rows("/routing/bgp/connection").size(), 1u);
    // After the time-out only the new connection was used.
    bool after = false;
    for (const auto& cmd : r.fake->Received()) {
      if (after) {
        EXPECT_EQ(cmd.conn, 2) << cmd.word;
      }
      after |= cmd.word == c.word;
    }
  }
}

// At shut-down a rollback's context has already ended: no restore can run, so nothing is sent,
// the dead-man entry stays armed (the router's own undo) and the result says so, with the whole
// restore point, which a later rollback under a live context still puts back. Removing the entry
// first would leave the deploy with neither.
TEST(MikrotikDeploy, ARollbackWhoseContextHasEndedLeavesTheSchedulerArmed) {
  Router r;
  seedOwned(*r.fake);
  r.connect();
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  const std::string point = r.d->preApplySnapshot();
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  r.fake->ClearReceived();
  auto rb = r.d->Rollback(ended);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Status, "failed");
  EXPECT_EQ(rb->Warnings, std::vector<std::string>{"manual verification required"});
  EXPECT_TRUE(rb->Errors.empty());
  EXPECT_EQ(rb->Restore,
            "restore not attempted — manual verification required; the restore point (2 "
            "object(s)) goes with this result; the safety rollback scheduler stays armed: within "
            "2m it removes the agent's filter rules, BGP connections and templates; the "
            "operation's context ended before it could start: context canceled");
  std::string lines;
  for (const auto& l : pointRows(rb->RestorePoint, false)) lines += l + "\n";
  EXPECT_EQ(lines, point);
  EXPECT_NE(std::ranges::find(rb->Logs,
                              "the safety rollback scheduler stays armed: within 2m it removes the "
                              "agent's filter rules, BGP connections and templates"),
            rb->Logs.end());
  EXPECT_TRUE(r.words().empty());
  EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
  EXPECT_TRUE(r.d->safetyActive());

  auto later = r.d->Rollback(r.ctx);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Status, "success") << (later->Errors.empty() ? "" : later->Errors[0]);
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  // With nothing left to restore, an ended context still sends nothing.
  r.fake->ClearReceived();
  auto none = r.d->Rollback(ended);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "failed");
  EXPECT_TRUE(r.words().empty());
}

// The restore runs on the client the disarm's reconnect dialled, and its cancel watch follows it
// there: the rollback's context ending mid-restore closes that connection at once, instead of a
// removal waiting out the router's answer (held here for 2 s) on a connection nothing watches.
TEST(MikrotikDeploy, TheRestoreIsWatchedOnTheClientItRunsOn) {
  using namespace std::chrono_literals;
  Router r;
  seedOwned(*r.fake);
  r.connect();
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto cut = std::make_shared<std::atomic<bool>>(false);
  r.fake->AddHook([cut, cancel](const RosFake::Command& cmd) -> std::optional<Reply> {
    // The disarm's first look is cut off: it dials again.
    if (cmd.word == "/system/scheduler/print" && !cut->exchange(true)) {
      return Reply{.close = true};
    }
    if (cmd.word == "/routing/bgp/connection/remove") cancel();
    return std::nullopt;
  });
  r.fake->AnswerLate({.word = "/routing/bgp/connection/remove", .delay = 2000ms});
  auto rb = r.d->Rollback(ctx);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "partial");
  EXPECT_TRUE(rb->Restore.starts_with("restore partial — ")) << rb->Restore;
  EXPECT_NE(rb->RouterOutput.find("left on the router: /routing/bgp/connection name=nbrk-p1 (*"),
            std::string::npos)
      << rb->RouterOutput;
  EXPECT_NE(rb->RouterOutput.find("): read word: use of closed network connection"),
            std::string::npos)
      << rb->RouterOutput;
  EXPECT_EQ(r.fake->connections(), 2);
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  EXPECT_FALSE(r.d->safetyActive());
}

// The rollback's context ends while the router's answer to the removal of the dead-man entry
// is on its way (held 1.5 s): the removal went out, so the restore follows it under a fresh
// context, and the router runs what it ran before the deploy, with no entry left. Where the
// restore cannot follow (the router gone with the answer), the result says the entry may have
// been removed, never that it stays armed, and goes on saying so at shut-down; only a router that
// still shows the entry after both removals is said to keep it armed.
TEST(MikrotikDeploy, ARestoreWhoseDisarmWentOutFollowsItOrSaysWhatTheRouterShows) {
  using namespace std::chrono_literals;
  enum Router_ { kAnswersLate, kDropsOff, kKeepsTheEntry };
  struct Case {
    const char* name;
    Router_ router;
    const char* status;
    size_t entries;  // dead-man entries on the router afterwards
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const std::string kFires =
      "within 2m it removes the agent's filter rules, BGP connections and templates";
  const std::vector<Case> cases = {
      {"context ends while the answer is held",
       kAnswersLate,
       "success",
       0,
       {"safety rollback scheduler removed\n",
        "the operation's context ended during the disarm (context canceled); restoring under a "
        "fresh 5m0s context\n",
        "pre-apply snapshot restored\n"},
       {"stays armed", "may have been removed"}},
      {"router drops off with the answer",
       kDropsOff,
       "failed",
       0,
       {"restore not attempted — manual verification required; the restore point (10 object(s)) "
        "goes with this result; the safety rollback scheduler may have been removed: its removal "
        "went out and no answer came back before the router ended the connection; if "
        "/system/scheduler still shows nbrk-safety-rollback, " +
            kFires +
            "; if not, nothing on the router undoes the deploy; the router could not be reached: "
            "connect to 127.0.0.1:",
        "(after the disarm: disarm failed (scheduler remove id=*",
        ") and reconnect failed: dial 127.0.0.1:"},
       {"stays armed"}},
      {"router keeps the entry",
       kKeepsTheEntry,
       "partial",
       1,
       {"\nleft on the router: /system/scheduler nbrk-safety-rollback: not removed, it stays "
        "armed: " +
            kFires +
            ", those just put back included: disarm still failing after reconnect: scheduler "
            "\"nbrk-safety-rollback\" still present after 3 attempts (last: scheduler remove id=*",
        ": refused: failure: denied)"},
       {"may have been removed", "<nil>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.connect();
    const auto before = configOf(*r.fake);
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kThreeLines), {}));
    ASSERT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    const std::string remove = "/system/scheduler/remove";
    switch (c.router) {
      case kAnswersLate:
        r.fake->AnswerLate({.word = remove, .delay = 1500ms, .held = cancel});
        break;
      case kDropsOff:
        r.fake->DropOffAt({.word = remove});
        break;
      case kKeepsTheEntry:
        r.fake->RefuseRemove("/system/scheduler", {}, "failure: denied");
        break;
    }
    auto rb = r.d->Rollback(ctx);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->Status, c.status);
    EXPECT_EQ(rb->Success, c.router == kAnswersLate);
    std::string said;
    for (const auto& l : rb->Logs) said += l + "\n";
    for (const auto& e : rb->Errors) said += e + "\n";
    said += rb->Restore + "\n" + rb->RouterOutput + "\n";
    for (const auto& w : c.said) EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said;
    for (const auto& w : c.unsaid) EXPECT_EQ(said.find(w), std::string::npos) << w << "\n" << said;
    EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), c.entries);
    EXPECT_EQ(r.d->safetyActive(), c.router != kAnswersLate);
    if (c.router == kAnswersLate) {
      EXPECT_EQ(configOf(*r.fake), before);
      EXPECT_TRUE(rb->RestorePoint.empty());
    }
    if (c.router == kKeepsTheEntry) {
      // The restore ran in full all the same.
      auto now = configOf(*r.fake);
      now.erase("/system/scheduler");
      EXPECT_EQ(now, before);
    }
    if (c.router != kDropsOff) continue;
    // At shut-down nothing is sent, and what the result says of the entry is unchanged.
    auto [ended, end] = base::Context::WithCancel(base::Context::Background());
    end();
    r.fake->ClearReceived();
    auto late = r.d->Rollback(ended);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Status, "failed");
    EXPECT_NE(late->Restore.find("the safety rollback scheduler may have been removed"),
              std::string::npos)
        << late->Restore;
    for (const auto& l : late->Logs) EXPECT_EQ(l.find("stays armed"), std::string::npos) << l;
    EXPECT_TRUE(r.words().empty());
  }
}

// A router busy for a while (as RouterOS is after a filter change on a full table) answers the
// removal of the dead-man entry late, though it removed it, and the look over the disarm's own
// new connection late too. The restore dials once more within its own budget and runs; "could
// not be reached" only when that dial fails. What the result says of the entry follows what the
// router answered: a late answer, or a removal answered as done, is never "no answer came back".
TEST(MikrotikDeploy, ARestoreWhoseDisarmLostItsConnectionDialsAgain) {
  const std::string remove = "/system/scheduler/remove";
  const std::string print = "/system/scheduler/print";
  struct Case {
    const char* name;
    // Late answers: the removal (when set), and the print after skip others. A skip of -1: the
    // router ends the session in its answer to the removal instead, having run it.
    bool removalLate;
    int printSkip;
    bool loginRefusedAfter;  // logins refused from the late print (or the ended session) on
    const char* status;
    int connections;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const std::vector<Case> cases = {
      {"busy, then answers a new connection",
       true,
       1,
       false,
       "success",
       3,
       {"the disarm left no usable connection (disarm still failing after reconnect: scheduler "
        "print: ",
        "dialling afresh for the restore\n", "safety rollback scheduler removed\n",
        "pre-apply snapshot restored\n"},
       {"could not be reached", "no answer came back", "restore not attempted"}},
      {"busy, and no new connection is had",
       true,
       1,
       true,
       "failed",
       3,
       {"restore not attempted",
        "its removal went out and its answer had not come when the "
        "agent stopped waiting (a busy router answers late)",
        "the router could not be reached: login: login failed"},
       {"no answer came back", "stays armed"}},
      {"removal answered, the look after it late, and no new connection is had",
       false,
       1,
       true,
       "failed",
       3,
       {"restore not attempted",
        "the router answered its removal as done, and no look at /system/scheduler after it was "
        "answered",
        "the router could not be reached: login: login failed"},
       {"no answer came back", "stays armed"}},
      {"the session ended in the answer to the removal, and no new connection is had",
       false,
       -1,
       true,
       "failed",
       3,
       {"restore not attempted",
        "its removal went out and the router ended the session in its answer",
        "the router could not be reached: login: login failed"},
       {"no answer came back", "stays armed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.connect();
    const auto before = configOf(*r.fake);
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kThreeLines), {}));
    ASSERT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
    if (c.removalLate) r.fake->AnswerLate(lateAnswer(r.clock, remove));
    if (c.printSkip < 0) {
      r.fake->FatalAt({.word = remove, .taken = true});
      r.fake->AddHook([&r, remove](const RosFake::Command& cmd) -> std::optional<Reply> {
        if (cmd.word == remove) r.fake->SetLogin(RosFake::Login::Trap);
        return std::nullopt;
      });
    } else {
      auto late = lateAnswer(r.clock, print, c.printSkip);
      if (c.loginRefusedAfter) {
        late.held = [&r] {
          r.clock.Advance(std::chrono::seconds(31));
          r.fake->SetLogin(RosFake::Login::Trap);
        };
      }
      r.fake->AnswerLate(late);
    }
    auto rb = r.d->Rollback(r.ctx);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->Status, c.status);
    std::string said;
    for (const auto& l : rb->Logs) said += l + "\n";
    for (const auto& e : rb->Errors) said += e + "\n";
    said += rb->Restore + "\n" + rb->RouterOutput + "\n";
    for (const auto& w : c.said) EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said;
    for (const auto& w : c.unsaid) EXPECT_EQ(said.find(w), std::string::npos) << w << "\n" << said;
    // The router removed the entry in each case, late or not.
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
    EXPECT_EQ(r.fake->connections(), c.connections);
    if (std::string_view(c.status) == "success") {
      EXPECT_EQ(configOf(*r.fake), before);
      EXPECT_FALSE(r.d->safetyActive());
    } else {
      // Nothing was sent for the restore, and the restore point goes with the result.
      EXPECT_FALSE(rb->RestorePoint.empty());
      EXPECT_TRUE(r.d->safetyActive());
    }
  }
}

// The validation reads the rows the clean-out takes and holds the deploy to them: each object
// the artifact adds is there by its whole name, each the clean-out or the artifact removed is
// gone, and a read that failed or was cut is no pass.
TEST(MikrotikDeploy, ValidationFindsEachObjectByWholeNameAndEachRemovedGone) {
  const Row inRule = {{"chain", "nbrk-in2"}, {"rule", "if (dst in 10.0.0.0/8) { accept }"}};
  struct Case {
    std::string name;
    std::function<void(Router&)> after;  // how the router stands at the validation's read
    std::string error;                   // prefix; empty: the validation passes
  };
  const std::vector<Case> cases = {
      {"as deployed", nullptr, ""},
      {"an owned chain the artifact does not write",
       [&](Router& r) { r.fake->Seed("/routing/filter/rule", {inRule}); },
       "deploy reported success but chain nbrk-in2 is still on the device -- its removal was not "
       "applied"},
      {"a removed object that stays",
       [&](Router& r) {
         r.fake->Seed(
             "/routing/filter/community-list",
             {{{"list", "nbrk-old"}, {"communities", "65000:1"}, {"comment", "nimbrook"}}});
       },
       "deploy reported success but community-list nbrk-old is still on the device -- its "
       "removal was not applied"},
      {"a cut read",
       [&](Router& r) {
         r.fake->AnswerLate(lateAnswer(r.clock, "/routing/filter/community-list/print"));
       },
       "could not read the agent's rows to check the deploy: "},
      {"a read the router ended",
       [&](Router& r) { r.fake->FatalAt({.word = "/routing/filter/community-list/print"}); },
       "could not read the agent's rows to check the deploy: "},
  };
  // A chain whose name only prefixes the one the router holds is not there.
  EXPECT_EQ(
      postDeployMismatch(
          "/routing filter rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { accept }\"\n",
          {rosapi::SaveRow("/routing/filter/rule", inRule)}),
      "deploy reported success but chain nbrk-in is not on the device -- the configuration "
      "was not applied");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.connect();
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
    if (c.after) c.after(r);
    auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Status, c.error.empty() ? "success" : "failed");
    EXPECT_EQ(v->Success, c.error.empty()) << ::testing::PrintToString(v->Errors);
    if (!c.error.empty()) {
      EXPECT_TRUE(std::ranges::any_of(v->Errors, [&](const std::string& e) {
        return e.starts_with(c.error);
      })) << ::testing::PrintToString(v->Errors);
    }
  }
}

// A validation whose stale-session look is answered late still passes (what it counts never
// fails it), but says that the look did not run.
TEST(MikrotikDeploy, AValidationThatCouldNotLookForStaleSessionsSaysSo) {
  Router r;
  seedOwned(*r.fake);
  r.connect();
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  r.fake->AnswerLate(lateAnswer(r.clock, "/routing/bgp/session/print"));
  auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "failed");
  EXPECT_EQ(v->Errors,
            (std::vector<std::string>{"could not query BGP sessions for the stale-session check: "
                                      "read word: i/o timeout"}));
}

// Rule order is routing policy: an owned reject rule in the operator's chain, in front of the
// operator's catch-all accept, is in front of it again after a failed apply's restore, though
// the apply had replaced it at the end of the menu.
TEST(MikrotikDeploy, FailedApplyPutsOwnedRulesBackInTheirPlace) {
  Router r;
  r.fake->Seed("/routing/filter/rule",
               {{{"chain", "bgp-in"}, {"rule", "if (dst in 10.0.0.0/8) { accept }"}},
                {{"chain", "bgp-in"},
                 {"rule", "if (dst in 192.168.0.0/16) { reject }"},
                 {"comment", "nimbrook"}},
                {{"chain", "bgp-in"}, {"rule", "accept"}, {"comment", "catch-all"}},
                {{"chain", "nbrk-out"}, {"rule", "accept"}},
                {{"chain", "bgp-out"}, {"rule", "accept"}}});
  r.connect();
  const auto before = configOf(*r.fake);
  const std::string catchAll = r.fake->Rows("/routing/filter/rule")[2].at(".id");
  r.fake->RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-p1"}}, "bad template");
  auto res = r.d->ApplyConfig(
      r.ctx,
      artifact("/routing filter rule remove [find where comment=nimbrook chain=bgp-in]\n"
               "/routing filter rule add chain=bgp-in rule=\"if (dst in 192.168.0.0/16) { reject "
               "}\"\n"
               "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3\n"),
      {});
  ASSERT_FALSE(res);
  ASSERT_NE(drivers::OutcomeOf(res), nullptr);
  EXPECT_EQ(drivers::OutcomeOf(res)->Restore, "restored pre-apply configuration");
  EXPECT_EQ(configOf(*r.fake), before);
  bool placed = false;
  for (const auto& add : r.sent("/routing/filter/rule/add")) {
    placed |= add.Attr("comment") == "nimbrook" && add.Attr("place-before") == catchAll;
  }
  EXPECT_TRUE(placed);
}

// A remove line that found nothing to remove, where the router cannot say whether its attribute
// exists, is no failure: the deploy goes on and its result says what the line did not do.
TEST(MikrotikDeploy, ARemoveThatFoundNothingIsAWarning) {
  Router r;
  r.fake->Seed("/ip/firewall/address-list", {{{"list", "ops"}, {"address", "127.0.0.8"}}});
  r.connect();
  const std::string line = "/ip firewall address-list remove [find src-address-list=old]";
  auto res = r.d->ApplyConfig(
      r.ctx, artifact(line + "\n/ip firewall address-list add list=nbrk-a address=127.0.0.9\n"),
      {});
  ASSERT_TRUE(res) << res.error().message();
  const std::string warning = "apply line [" + line +
                              "]: /ip/firewall/address-list: remove [find]: no row prints "
                              "src-address-list; nothing removed (RouterOS leaves out what is not "
                              "set, or the name is misspelt)";
  EXPECT_EQ(res->Warnings, std::vector<std::string>{warning});
  EXPECT_NE(std::ranges::find(res->Logs, "warning: " + warning), res->Logs.end());
  EXPECT_EQ(r.fake->Rows("/ip/firewall/address-list").size(), 2u);
}

// A restore undoes an apply, so it may take as long as the apply was allowed, and never less
// than five minutes; a rollback whose caller has less left runs under a fresh context of that
// budget, which the caller's end then does not cut short.
TEST(MikrotikDeploy, RestoreBudgetIsTheApplysTimeLimit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<base::Duration> applyLimit;
    base::Duration budget;
  };
  const std::vector<Case> cases = {
      {"no deadline", std::nullopt, 5min},
      {"a short deadline", 30s, 5min},
      {"a long deadline", 20min, 20min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedOwned(*r.fake);
    r.connect();
    base::Context actx = base::Context::Background();
    base::Context::CancelFunc acancel = [] {};
    if (c.applyLimit) std::tie(actx, acancel) = base::Context::WithTimeout(actx, *c.applyLimit);
    ASSERT_TRUE(r.d->ApplyConfig(actx, artifact(kArtifact), {}));
    acancel();
    const auto budget = r.d->restoreBudget();
    EXPECT_GE(budget, c.budget - 1min);
    EXPECT_LE(budget, c.budget);
    // The caller has a minute left and ends in the middle of the restore.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1min);
    r.fake->AddHook([cancel](const RosFake::Command& cmd) -> std::optional<Reply> {
      if (cmd.word == "/routing/bgp/connection/print") cancel();
      return std::nullopt;
    });
    auto rb = r.d->Rollback(ctx);
    cancel();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->Status, "success") << (rb->Errors.empty() ? "" : rb->Errors[0]);
    ASSERT_FALSE(rb->Logs.empty());
    EXPECT_TRUE(rb->Logs[0].ends_with(
        fmt::format(" left is less than a whole restore; restoring under a fresh {} context",
                    base::FormatDuration(budget))))
        << rb->Logs[0];
  }
}

// A key's value in an export line is masked whole in logs and results, whatever it holds:
// quotes of either kind, a line break, bytes that are not UTF-8.
TEST(MikrotikDeploy, ExportLinesMaskSecretsWhole) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ab'Tail9Secret", R"("Ab'Tail9Secret")"},
      {"Ab\"Tail9Secret", R"("Ab\"Tail9Secret")"},
      {"Ab\"Tail9 Secret'", R"("Ab\"Tail9 Secret'")"},
      {"Ab\nTail9Secret", R"("Ab\nTail9Secret")"},
      {"Ab\xff\xfeTail9Secret", R"("Ab\FF\FETail9Secret")"},
      {"Ab\\\"Tail9Secret", R"("Ab\\\"Tail9Secret")"},
      {"Tail9Secret", "Tail9Secret"},
      {"", R"("")"},
  };
  for (const auto& [key, written] : cases) {
    SCOPED_TRACE(written);
    const auto saved = rosapi::SaveRow(
        "/routing/bgp/connection",
        {{"name", "nbrk-p0"}, {"tcp-md5-key", key}, {"comment", "nimbrook"}, {".id", "*1"}});
    EXPECT_EQ(saved.Line, "/routing bgp connection add name=nbrk-p0 tcp-md5-key=" + written +
                              " comment=nimbrook");
    EXPECT_EQ(redact(saved.Line),
              "/routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> comment=nimbrook");
  }
}

// Menus differ between RouterOS versions and packages: a router without the routing-filter
// address lists, IPv6 or IS-IS restores what it has after a failed apply, and deploys,
// validates and commits.
TEST(MikrotikDeploy, RouterLackingMenusDeploysAndRestores) {
  struct Case {
    const char* name;
    std::vector<std::string> lacks;  // menu prefixes the router answers "no such command prefix"
  };
  const std::vector<Case> cases = {
      {"routing-filter address lists", {"/routing/filter/address-list"}},
      {"IPv6", {"/ipv6"}},
      {"IS-IS", {"/routing/isis"}},
      {"all three", {"/routing/filter/address-list", "/ipv6", "/routing/isis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    seedFull(*r.fake);
    r.fake->SetMissingMenus(c.lacks);
    r.connect();
    const auto before = configOf(*r.fake);
    r.fake->RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-p1"}, {"remote.as", "65002"}},
                      "bad template");
    auto failed = r.d->ApplyConfig(r.ctx, artifact(kThreeLines), {});
    ASSERT_FALSE(failed);
    ASSERT_NE(drivers::OutcomeOf(failed), nullptr);
    EXPECT_EQ(drivers::OutcomeOf(failed)->Restore, "restored pre-apply configuration");
    EXPECT_EQ(configOf(*r.fake), before);

    auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Status, "success");
    auto v = r.d->ValidatePostDeploy(r.ctx, artifact(kArtifact));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Status, "success");
    for (const auto& l : v->Logs) EXPECT_FALSE(l.starts_with("warning")) << l;
    auto commit = r.d->Commit(r.ctx);
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
  }
}

// An operator's block list of 50,000 addresses, a few of them with comments of 2 MiB: far more
// than one read may keep, so the snapshot, the clean-up and the restore pass only by reading it
// row by row and holding none of it. The agent's own entry among them comes back.
TEST(MikrotikDeploy, LargeOperatorTablesAreReadRowByRow) {
  Router r;
  seedOwned(*r.fake);
  r.fake->Seed("/ip/firewall/address-list",
               {{{"list", "nbrk-fw"}, {"address", "192.0.2.1"}, {"comment", "nimbrook"}}});
  r.fake->Synthesize(
      "/ip/firewall/address-list",
      {50000, [](size_t i) {
         return Row{
             {"list", "blocklist"},
             {"address", fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)},
             {"creation-time", "2026-01-01 00:00:00"},
             {"dynamic", "false"},
             {"disabled", "false"},
             {"comment", i % 2000 == 0 ? std::string(size_t(2) << 20, 'c') : "imported feed"}};
       }});
  r.connect();
  auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(r.d->preApplySnapshot().find("blocklist"), std::string::npos);
  EXPECT_NE(r.d->preApplySnapshot().find("list=nbrk-fw"), std::string::npos);
  auto rb = r.d->Rollback(r.ctx);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "success") << (rb->Errors.empty() ? "" : rb->Errors[0]);
  const auto fw = r.fake->Rows("/ip/firewall/address-list");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].at("list"), "nbrk-fw");
  EXPECT_EQ(fw[0].at("comment"), "nimbrook");
}

// A snapshot that cannot be taken stops the apply before anything changes.
TEST(MikrotikDeploy, NoSnapshotNoChange) {
  Router r;
  seedFull(*r.fake);
  r.connect();
  const auto before = configOf(*r.fake);
  r.fake->AddHook([](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == "/routing/bgp/template/print")
      return Reply{.sentences = {{"!trap", "=message=not enough permissions (9)"}, {"!done"}}};
    return std::nullopt;
  });
  auto res = r.d->ApplyConfig(r.ctx, artifact(kThreeLines), {});
  ASSERT_FALSE(res);
  auto* de = res.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Message,
            "pre-apply snapshot failed: /routing/bgp/template/print: not enough permissions (9)");
  EXPECT_TRUE(de->Retryable);
  EXPECT_EQ(configOf(*r.fake), before);
  for (const auto& w : r.words()) {
    EXPECT_TRUE(w.ends_with("/print")) << w;
  }
}

// Rollback runs the restore a failed apply runs: writable attributes go back with the comment
// as it was, whatever bytes the values hold; a refused removal or add makes it partial and is
// named; the dead-man entry is removed either way.
TEST(MikrotikDeploy, RollbackRestoresThroughTheSameRoutine) {
  struct Case {
    const char* name;
    bool seeded;      // the owned rule and address list of seedOwned
    bool extraOwned;  // a BGP connection, a rule with quotes in its text, a marked rule
    std::function<void(RosFake&)> refuse;  // installed after the apply
    std::string status;
    std::vector<std::string> named;  // what the error names
    size_t ruleAdds;
  };
  const std::vector<Case> cases = {
      {"clean", true, false, nullptr, "success", {}, 1},
      {"nothing owned before", false, false, nullptr, "success", {}, 0},
      {"values no export line carries", true, true, nullptr, "success", {}, 3},
      {"refused removal",
       true,
       false,
       [](RosFake& f) {
         f.RefuseRemove("/routing/bgp/connection", {{"name", "nbrk-p1"}}, "failure: in use");
       },
       "partial",
       {"\nleft on the router: /routing/bgp/connection name=nbrk-p1 (*",
        "): /routing/bgp/connection/remove: failure: in use"},
       1},
      {"refused add",
       true,
       true,
       [](RosFake& f) {
         f.RefuseAdd("/routing/bgp/connection", {{"name", "nbrk-old"}}, "failure: bad");
       },
       "partial",
       {"\nnot put back: /routing/bgp/connection name=nbrk-old (*",
        "): /routing/bgp/connection/add: failure: bad"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.connect();
    if (c.seeded) seedOwned(*r.fake);
    if (c.extraOwned) {
      r.fake->Seed("/routing/bgp/connection", {{{"name", "nbrk-old"}, {"comment", "nimbrook"}}});
      r.fake->Seed("/routing/filter/rule",
                   {{{"chain", "nbrk-x"}, {"rule", "set comment \"q\""}, {"comment", "nimbrook"}},
                    {{"chain", "nbrk-y"}, {"comment", "nimbrook. edge"}}});
    }
    // Read-only attributes do not come back; the order of the chains does.
    auto chains = [&] {
      std::vector<std::string> out;
      for (const auto& row : r.fake->Rows("/routing/filter/rule")) out.push_back(row.at("chain"));
      return out;
    };
    const auto rulesBefore = chains();
    auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
    ASSERT_TRUE(res) << res.error().message();
    if (c.refuse) c.refuse(*r.fake);
    r.fake->ClearReceived();
    auto rb = r.d->Rollback(r.ctx);
    std::string mainRule, nbrkY;
    for (const auto& row : r.fake->Rows("/routing/filter/rule")) {
      if (row.at("chain") == "main") mainRule = row.at(".id");
      if (row.at("chain") == "nbrk-y") nbrkY = row.at(".id");
    }
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->Status, c.status);
    EXPECT_EQ(rb->Success, c.status == "success");
    EXPECT_TRUE(rb->Errors.empty());
    if (c.named.empty()) {
      EXPECT_EQ(rb->Restore, "restored pre-apply configuration");
      EXPECT_EQ(rb->Logs.back(), "pre-apply snapshot restored");
    } else {
      EXPECT_TRUE(rb->Restore.starts_with("restore partial — manual verification required; "))
          << rb->Restore;
      for (const auto& n : c.named) {
        EXPECT_NE(("\n" + rb->RouterOutput).find(n), std::string::npos) << n;
      }
      EXPECT_EQ(rb->Warnings, std::vector<std::string>{"manual verification required"});
    }
    // Rules go back from the last up, each in front of the rule that followed it.
    auto adds = r.sent("/routing/filter/rule/add");
    ASSERT_EQ(adds.size(), c.ruleAdds);
    std::map<std::string, std::vector<std::string>> byChain;
    for (const auto& a : adds) byChain[a.Attr("chain")] = a.args;
    if (c.ruleAdds > 0) {
      // Read-only attributes stay behind; the comment goes back as it was.
      EXPECT_EQ(byChain["nbrk-in"],
                (std::vector<std::string>{"=chain=nbrk-in", "=disabled=false",
                                          "=rule=if (dst in 10.0.0.0/8) { accept }",
                                          "=comment=nimbrook", "=place-before=" + mainRule}));
    }
    if (c.extraOwned) {
      EXPECT_EQ(adds[0].args,
                (std::vector<std::string>{"=chain=nbrk-y", "=comment=nimbrook. edge"}));
      EXPECT_EQ(byChain["nbrk-x"],
                (std::vector<std::string>{"=chain=nbrk-x", "=rule=set comment \"q\"",
                                          "=comment=nimbrook", "=place-before=" + nbrkY}));
    }
    EXPECT_EQ(chains(), rulesBefore);
    // The artifact's own objects are gone unless the router kept them.
    bool kept = false;
    for (const auto& row : r.fake->Rows("/routing/bgp/connection")) {
      kept |= row.at("name") == "nbrk-p1";
    }
    EXPECT_EQ(kept, std::string(c.name) == "refused removal");
    EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
    EXPECT_FALSE(r.d->safetyActive());
    if (c.status != "success") continue;
    // A second rollback has no snapshot left.
    auto again = r.d->Rollback(r.ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status, "partial");
    EXPECT_EQ(again->Warnings, std::vector<std::string>{"manual verification required"});
  }
}

// Only a router the agent cannot reach keeps the dead-man entry, and the result says so. The
// restore point goes with the result whole (the job log keeps only so many lines): 300 owned
// address-list entries and the rest, each a line the router's terminal takes, its key masked.
TEST(MikrotikDeploy, UnreachableRestoreKeepsTheWholeRestorePointWithTheResult) {
  for (const bool viaRollback : {false, true}) {
    SCOPED_TRACE(viaRollback ? "rollback" : "failed apply");
    Router r;
    seedOwned(*r.fake);
    std::vector<Row> entries;
    for (int i = 0; i < 300; ++i) {
      entries.push_back({{"list", "nbrk-fw"},
                         {"address", fmt::format("10.2.{}.{}", i / 256, i % 256)},
                         {"comment", "nimbrook"}});
    }
    r.fake->Seed("/ip/firewall/address-list", entries);
    r.fake->Seed(
        "/routing/bgp/connection",
        {{{"name", "nbrk-p0"}, {"tcp-md5-key", "Ab'Tail9Secret"}, {"comment", "nimbrook"}}});
    r.connect();
    drivers::DriverResult out;
    std::string err;
    if (viaRollback) {
      ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
      r.fake->SetLogin(RosFake::Login::Trap);
      (void)r.d->api()->Close();
      auto rb = r.d->Rollback(r.ctx);
      ASSERT_TRUE(rb);
      EXPECT_EQ(rb->Status, "failed");
      EXPECT_FALSE(rb->Success);
      EXPECT_TRUE(rb->Errors.empty());
      out = *rb;
      err = rb->Restore;
    } else {
      r.fake->AddHook([&f = *r.fake](const RosFake::Command& c) -> std::optional<Reply> {
        if (c.word != "/routing/bgp/connection/add") return std::nullopt;
        f.SetLogin(RosFake::Login::Trap);
        return Reply{.close = true};
      });
      auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
      ASSERT_FALSE(res);
      ASSERT_NE(drivers::OutcomeOf(res), nullptr);
      out = *drivers::OutcomeOf(res);
      err = out.Restore;
    }
    EXPECT_TRUE(err.ends_with(
        "restore not attempted — manual verification required; the restore point (303 "
        "object(s)) goes with this result; the safety rollback scheduler stays armed: within 2m "
        "it removes the agent's filter rules, BGP connections and templates; the router could "
        "not be reached: login: login failed: invalid user name or password <redacted>"))
        << err;
    EXPECT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
    EXPECT_TRUE(r.d->safetyActive());
    const auto rows = pointRows(out.RestorePoint, false);
    ASSERT_EQ(rows.size(), 303u);
    int entriesListed = 0;
    for (const auto& l : rows) {
      entriesListed += l.starts_with("/ip firewall address-list add address=10.2.") &&
                       l.ends_with(" list=nbrk-fw comment=nimbrook");
      EXPECT_EQ(l.find('\n'), std::string::npos);
      EXPECT_EQ(l.find("Tail9"), std::string::npos) << l;
    }
    EXPECT_EQ(entriesListed, 300);
    EXPECT_NE(std::ranges::find(out.RestorePoint,
                                "/routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> "
                                "comment=nimbrook"),
              out.RestorePoint.end());
    // The job log carries the same lines.
    int logged = 0;
    for (const auto& l : out.Logs) logged += l.starts_with("not restored: /");
    EXPECT_EQ(logged, 303);
  }
}

TEST(MikrotikDeploy, GhostSessionsTable) {
  struct Case {
    const char* name;
    Row session;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"61 s before",
       {{"name", "nbrk-p1"}, {"established", "false"}, {"last-started", "2026-01-01 11:58:59"}},
       true},
      {"60 s before",
       {{"name", "nbrk-p1"}, {"established", "false"}, {"last-started", "2026-01-01 11:59:00"}},
       false},
      {"established TRUE",
       {{"name", "nbrk-p1"}, {"established", "TRUE"}, {"last-started", "2026-01-01 10:00:00"}},
       false},
      {"not ours",
       {{"name", "p1"}, {"established", "false"}, {"last-started", "2026-01-01 10:00:00"}},
       false},
      {"unparsed", {{"name", "nbrk-p1"}, {"last-started", "jan/01/2026 10:00:00"}}, false},
  };
  for (const auto& c : cases) {
    Router r;
    r.connect();
    Row s = c.session;
    s["remote.address"] = "127.0.0.2";
    s["remote.as"] = "65001";
    r.fake->Seed("/routing/bgp/session", {s});
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(""), {}));
    auto v = r.d->ValidatePostDeploy(r.ctx, artifact(""));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Status, c.stale ? "validation_error" : "success") << c.name;
    if (c.stale) {
      EXPECT_EQ(v->Errors,
                std::vector<std::string>{
                    "peer 127.0.0.2 (AS 65001, session nbrk-p1): last-started=2026-01-01 "
                    "11:58:59 before apply-start=2026-01-01 12:00:00 — RouterOS lockout "
                    "cache"});
    }
  }
  // A clock in the old month-name form skips the check.
  Router r;
  r.fake->Seed("/system/clock", {});
  r.connect();
  r.fake->ClearHooks();
  r.fake->AddHook([](const RosFake::Command& c) -> std::optional<Reply> {
    if (c.word == "/system/clock/print")
      return Reply{.sentences = {{"!re", "=date=jan/01/2026", "=time=12:00:00"}, {"!done"}}};
    return std::nullopt;
  });
  r.fake->Seed("/routing/bgp/session",
               {{{"name", "nbrk-p1"}, {"last-started", "2020-01-01 00:00:00"}}});
  auto res = r.d->ApplyConfig(r.ctx, artifact(""), {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Logs[1],
            "warning: could not read /system/clock for ghost-session check: could not parse "
            "/system/clock: jan/01/2026 12:00:00");
  auto v = r.d->ValidatePostDeploy(r.ctx, artifact(""));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status, "success");
}

TEST(MikrotikDeploy, CommitAfterTheClientWasLostReconnects) {
  Router r;
  r.connect();
  seedOwned(*r.fake);
  ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(kArtifact), {}));
  ASSERT_EQ(r.fake->Rows("/system/scheduler").size(), 1u);
  (void)r.d->api()->Close();
  auto c = r.d->Commit(r.ctx);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(r.fake->connections(), 2);
  EXPECT_TRUE(r.fake->Rows("/system/scheduler").empty());
}

// A restore point is masked by attribute: the value of a secret attribute, whatever quotes and
// form words it holds, gives way to the mask and nothing else changes, so comments that hold
// "key", "password" or "secret" stay whole and every line is one terminal line whose quotes
// close. The operator types the masked values in again before pasting it.
// The kept restore point says in its header what pasting it does, and marks every row the router
// holds (or may hold) as the restore left it as a comment, so the file pasted as it stands adds
// only rows the router lacks; when no restore ran, that is not known, and the header says so.
TEST(MikrotikDeploy, RestorePointFileMarksWhatTheRouterHolds) {
  using Held = rosapi::RestoreResult::Held;
  const std::vector<rosapi::SavedRow> rows = {
      rosapi::SaveRow("/routing/filter/num-list", {{"list", "nbrk-n1"}, {"range", "1-10"}}),
      rosapi::SaveRow("/ip/firewall/address-list",
                      {{"list", "nbrk-fw"}, {"address", "10.1.0.0/16"}, {"comment", "nimbrook"}}),
      rosapi::SaveRow("/routing/filter/rule", {{"chain", "nbrk-in"}, {"rule", "accept"}}),
      rosapi::SaveRow("/routing/bgp/template", {{"name", "nbrk-t0"}, {"as", "65000"}}),
      rosapi::SaveRow("/routing/bgp/connection",
                      {{"name", "nbrk-p0"}, {"tcp-md5-key", "s3cret"}, {"comment", "nimbrook"}}),
  };
  const std::vector<std::string> lines = {
      "/routing filter num-list add list=nbrk-n1 range=1-10",
      "/ip firewall address-list add address=10.1.0.0/16 list=nbrk-fw comment=nimbrook",
      "/routing filter rule add chain=nbrk-in rule=accept",
      "/routing bgp template add as=65000 name=nbrk-t0",
      "/routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> comment=nimbrook",
  };
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(restorePointLine(rows[i]), lines[i]);
  const std::vector<std::string> header = {
      "# The agent's own rows of this router as they were before the deploy, one RouterOS "
      "terminal command a row.",
      "# Pasted into the router's terminal, each line that is not a comment adds its row as a new "
      "one (a filter rule at the end of its chain); nothing is removed and no row the router holds "
      "is changed.",
      "# A secret value reads <redacted>: type it in before pasting its line."};
  std::vector<std::string> tried = header;
  tried.push_back(
      "# A row the router held when the restore ended is a comment (\"# held now: ...\"), as is "
      "one it may hold: pasting the file as it stands adds only the rows it lacked then.");
  tried.insert(
      tried.end(),
      {"# held now: " + lines[0], lines[1],
       "# held now in another form (a row the agent could not remove stands in its place); paste "
       "only once that row is gone: " +
           lines[2],
       "# may have been put back (its answer was lost); paste only if the router does not hold "
       "it: " +
           lines[3],
       "# not known whether the router holds it (its menu could not be read); paste only if it "
       "does not: " +
           lines[4]});
  EXPECT_EQ(restorePointFile(rows, {Held::Yes, Held::No, Held::Other, Held::Maybe, Held::Unknown}),
            tried);
  std::vector<std::string> untried = header;
  untried.push_back(
      "# No restore ran (the router was not reached, or no time was left): which of these rows it "
      "holds now is not known, and a line pasted whose row it holds adds that row a second time. "
      "Check each first.");
  untried.insert(untried.end(), lines.begin(), lines.end());
  EXPECT_EQ(restorePointFile(rows, {}), untried);
}

TEST(MikrotikDeploy, RestorePointLinesAreMaskedByAttribute) {
  for (const char* name :
       {"password", "secret", "key", "key-string", "tcp-md5-key", "auth-key", "authentication-key",
        "Auth_Key", "ospf.key", "TCP-MD5-KEY", "md5-key-string", "passphrase",
        "wpa2-pre-shared-key", "static-key-0", "private-key"}) {
    EXPECT_TRUE(secretAttribute(name)) << name;
  }
  for (const char* name : {"comment", "keepalive-time", "key-id", "monkey", "passwords",
                           "secretary", "keys", "name", "public-key", ""}) {
    EXPECT_FALSE(secretAttribute(name)) << name;
  }
  struct Case {
    std::string path;
    Row row;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/ip/firewall/address-list",
       {{"list", "nbrk-fw"}, {"address", "10.0.0.1"}, {"comment", "nimbrook key accounts"}},
       "/ip firewall address-list add address=10.0.0.1 list=nbrk-fw comment=\"nimbrook key "
       "accounts\""},
      {"/routing/bgp/connection",
       {{"name", "nbrk-p0"},
        {"tcp-md5-key", "md5 S3\"cr et"},
        {"comment", "nimbrook. password: in the vault; secret=\"x\" key"}},
       "/routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> comment=\"nimbrook. "
       "password: in the vault; secret=\\\"x\\\" key\""},
      {"/routing/ospf/interface-template",
       {{"auth", "md5"},
        {"auth-key", "plaintext-password 'Tail9'"},
        {"authentication-key", ""},
        {"comment", "nimbrook secret 7 stays"}},
       "/routing ospf interface-template add auth=md5 auth-key=<redacted> "
       "authentication-key=<redacted> comment=\"nimbrook secret 7 stays\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(restorePointLine(rosapi::SaveRow(c.path, c.row)), c.line);
  }

  // Through a deploy whose router drops off: the restore point and the job log's lines.
  Router r;
  r.fake->Seed(
      "/ip/firewall/address-list",
      {{{"list", "nbrk-fw"}, {"address", "10.0.0.1"}, {"comment", "nimbrook key accounts"}},
       {{"list", "nbrk-fw"},
        {"address", "10.0.0.2"},
        {"comment", "nimbrook. the password \"is\" elsewhere"}}});
  r.fake->Seed("/routing/bgp/connection", {{{"name", "nbrk-p0"},
                                            {"tcp-md5-key", "md5 S3\"cr et"},
                                            {"comment", "nimbrook secret 'peer' key"}}});
  r.connect();
  r.fake->DropOffAt({.word = "/routing/bgp/connection/add"});
  auto res = r.d->ApplyConfig(r.ctx, artifact(kArtifact), {});
  ASSERT_FALSE(res);
  auto* out = drivers::OutcomeOf(res);
  ASSERT_NE(out, nullptr);
  const std::vector<std::string> want = {
      "/ip firewall address-list add address=10.0.0.1 list=nbrk-fw comment=\"nimbrook key "
      "accounts\"",
      "/ip firewall address-list add address=10.0.0.2 list=nbrk-fw comment=\"nimbrook. the "
      "password \\\"is\\\" elsewhere\"",
      "/routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> comment=\"nimbrook "
      "secret 'peer' key\"",
  };
  EXPECT_EQ(pointRows(out->RestorePoint, false), want);
  for (const auto& l : want) EXPECT_TRUE(quotesBalanced(l)) << l;
  // The job log's copy is masked by the word rule as well: a value after a secret word in a
  // comment does not reach it, though the restore point keeps it to stay pasteable.
  std::vector<std::string> logged;
  for (const auto& l : out->Logs) {
    if (l.starts_with("not restored: ")) logged.push_back(l.substr(14));
  }
  ASSERT_EQ(logged.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ("not restored: " + logged[i], drivers::RedactSecrets("not restored: " + want[i]));
  }
  for (const char* value : {"\\\"is\\\"", "'peer'"}) {
    std::string all;
    for (const auto& l : want) all += l;
    EXPECT_NE(all.find(value), std::string::npos) << value;
    for (const auto& l : logged) EXPECT_EQ(l.find(value), std::string::npos) << l;
  }
}

// An artifact written as RouterOS's own export writes it deploys what it says: a menu line with
// add lines under it, a line wrapped with a backslash, a slash path. A line the applier would
// drop or send otherwise is refused before the router is touched: the clean-up has not removed
// the owned objects, no entry is armed, and the deploy fails naming the line.
TEST(MikrotikDeploy, ExportWrittenArtifactsDeployAsWrittenOrNotAtAll) {
  const std::string kIf = "if (dst in 10.0.0.0/8) { accept }";
  {
    Router r;
    seedOwned(*r.fake);
    r.connect();
    const std::string text =
        "# exported\n"
        "/routing filter rule\n"
        "add action=accept chain=nbrk-in comment=\"edge peers\" \\\n"
        "    rule=\"if (dst in 10.0.0.0/8) { ac\\\n"
        "    cept }\"\n"
        "/routing/bgp/connection/add name=nbrk-p1 remote.address=127.0.0.2 remote.as=65001\n";
    auto res = r.d->ApplyConfig(r.ctx, artifact(text), {});
    ASSERT_TRUE(res) << res.error().message();
    std::vector<std::tuple<std::string, std::string, std::string>> rules;
    for (const auto& row : r.fake->Rows("/routing/filter/rule")) {
      rules.emplace_back(row.at("chain"), row.at("rule"), row.at("comment"));
    }
    EXPECT_EQ(rules,
              (std::vector<std::tuple<std::string, std::string, std::string>>{
                  {"main", "accept", "operator"}, {"nbrk-in", kIf, "nimbrook. edge peers"}}));
    ASSERT_EQ(r.fake->Rows("/routing/bgp/connection").size(), 1u);
    EXPECT_EQ(r.fake->Rows("/routing/bgp/connection")[0].at("remote.as"), "65001");
    auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(text), {});
    ASSERT_TRUE(d);
    // The chain and the connection, each as the deploy wrote it.
    EXPECT_EQ(d->Summary, "no drift: 2 managed objects compared with the cancelled deploy");
  }
  const std::pair<std::string, std::string> refused[] = {
      {"/routing filter rule\nadd chain=nbrk-in rule=\"" + kIf + "\nadd chain=nbrk-out rule=accept",
       "apply line [/routing filter rule add chain=nbrk-in rule=\"" + kIf +
           "]: a double quote that is never closed"},
      {"/routing filter rule add chain=nbrk-in rule=accept # edge",
       "apply line [/routing filter rule add chain=nbrk-in rule=accept # edge]: \"#\" outside "
       "double quotes"},
      {"/routing filter rule add chain=nbrk-in rule=accept\n/routing bgp connection",
       "apply line [/routing bgp connection]: a menu line with no add, set or remove after it"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    Router r;
    seedOwned(*r.fake);
    r.connect();
    const auto before = configOf(*r.fake);
    auto res = r.d->ApplyConfig(r.ctx, artifact(text), {});
    ASSERT_FALSE(res);
    auto* de = res.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr) << res.error().message();
    EXPECT_TRUE(de->Message.starts_with("RouterOS API apply failed: " + why)) << de->Message;
    EXPECT_TRUE(r.words().empty());
    EXPECT_EQ(configOf(*r.fake), before);
    EXPECT_FALSE(r.d->safetyActive());
  }
}

// The drift check compares the chains the artifact names with those of the router's owned
// rules as the router holds them: names the export text quotes or escapes (with "ü", "#", "!",
// "~", a blank) are found after a deploy of that very artifact, and named when their rules are
// gone. A router that answers the check late or cuts it off is drift, never "no drift".
TEST(MikrotikDeploy, DriftCheckComparesTheChainsTheRouterHolds) {
  const std::string text =
      "/routing filter rule add chain=nbrk-\xc3\xbc rule=accept\n"
      "/routing filter rule add chain=\"nbrk#1\" rule=accept\n"
      "/routing filter rule add chain=\"nbrk-in!\" rule=accept\n"
      "/routing filter rule add chain=\"nbrk~x\" rule=\"if (dst in 10.0.0.0/8) { accept }\"\n"
      "/routing filter rule add chain=\"nbrk in\" rule=accept comment=\"nimbrook key\"\n";
  {
    Router r;
    r.connect();
    ASSERT_TRUE(r.d->ApplyConfig(r.ctx, artifact(text), {}));
    ASSERT_EQ(r.fake->Rows("/routing/filter/rule").size(), 5u);
    auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(text), {});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->HasDiff) << d->Summary;
    // The clean-out takes the nbrk- chains only: the others stay after a revert.
    EXPECT_EQ(d->Summary, "no drift: 2 managed objects compared with the cancelled deploy");
    EXPECT_EQ(d->Warnings.size(), 1u);
  }
  {
    Router r;
    r.fake->Seed("/routing/filter/rule",
                 {{{"chain", "nbrk-\xc3\xbc"}, {"rule", "accept"}, {"comment", "nimbrook"}},
                  {{"chain", "nbrk~x"}, {"comment", "nimbrook"}},
                  {{"chain", "nbrk-in"}, {"comment", "nimbrook"}}});
    r.connect();
    auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(text), {});
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->HasDiff);
    // nbrk-in, not the artifact's, is one a revert's clean-out would remove.
    EXPECT_EQ(d->Summary,
              "missing on the router: chain nbrk-in!; on the router, not in the cancelled deploy: "
              "chain nbrk-in");
  }
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "cut off");
    Router r;
    r.fake->Seed("/routing/filter/rule", {{{"chain", "nbrk#1"}, {"comment", "nimbrook"}}});
    r.connect();
    if (late) {
      r.fake->AnswerLate(lateAnswer(r.clock, "/routing/filter/rule/print"));
    } else {
      r.fake->AddHook([](const RosFake::Command& cmd) -> std::optional<Reply> {
        if (cmd.word == "/routing/filter/rule/print") return Reply{.close = true};
        return std::nullopt;
      });
    }
    auto d =
        r.d->DiffAgainstArtifact(r.ctx, artifact("/routing filter rule add chain=\"nbrk#1\""), {});
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->HasDiff);
    EXPECT_EQ(d->Summary, std::string("could not get running config: ") +
                              (late ? "read word: i/o timeout" : "read word: EOF"));
  }
}

// Whatever ends the artifact's lines and whatever blanks stand between its attributes, what was
// deployed is what the drift check looks for: it reads each line as the applier does, so just
// after the deploy there is no drift, and once the rules are gone every chain is named, whole.
// No value is glued to the next attribute or cut at a blank inside its quotes. A no-break space
// between attributes is no blank to RouterOS: the apply refuses the line before it touches the
// router, and the drift check, reading it the same way, does not call the router a match.
TEST(MikrotikDeploy, DriftCheckReadsEveryLineAsTheApplierSendsIt) {
  const std::string kIf = "if (dst in 10.0.0.0/8) { accept }";
  const std::string rule = "rule=\"" + kIf + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> rules;  // chain and rule, as deployed
  };
  const std::vector<Case> cases = {
      {"LF",
       "/routing filter rule add chain=nbrk-a " + rule +
           "\n/routing filter rule add chain=nbrk-b rule=accept",
       {{"nbrk-a", kIf}, {"nbrk-b", "accept"}}},
      {"CRLF",
       "/routing filter rule add " + rule +
           " chain=\"nbrk- in\"\r\n/routing filter rule add rule=accept chain=nbrk-b\r\n",
       {{"nbrk- in", kIf}, {"nbrk-b", "accept"}}},
      {"tabs",
       "/routing\tfilter rule add\tchain=nbrk-a\t" + rule +
           "\n/routing filter rule add chain=\"nbrk-\tt\"\t\trule=accept\t\n",
       {{"nbrk-a", kIf}, {"nbrk-\tt", "accept"}}},
      {"no-break spaces inside quotes and at the line's ends",
       "\xc2\xa0/routing filter rule add chain=\"nbrk-\xc2\xa0"
       "c\" " +
           rule + "\xc2\xa0\r\n",
       {{"nbrk-\xc2\xa0"
         "c",
         kIf}}},
      {"quoted with spaces, runs of blanks, comments",
       "# chain=nbrk-x\n\n  /routing filter rule add   chain=\"nbrk- a b\"  " + rule +
           " \t\n/routing filter rule add chain=\"nbrk- \\\"q\\\"\" rule=accept",
       {{"nbrk- a b", kIf}, {"nbrk- \"q\"", "accept"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    r.connect();
    auto res = r.d->ApplyConfig(r.ctx, artifact(c.text), {});
    ASSERT_TRUE(res) << res.error().message();
    std::vector<std::pair<std::string, std::string>> deployed;
    for (const auto& row : r.fake->Rows("/routing/filter/rule")) {
      deployed.emplace_back(row.at("chain"), row.at("rule"));
    }
    EXPECT_EQ(deployed, c.rules);
    auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(c.text), {});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->HasDiff) << d->Summary;
    EXPECT_EQ(d->Summary, fmt::format("no drift: {} managed object{} compared with the cancelled "
                                      "deploy",
                                      c.rules.size(), c.rules.size() == 1 ? "" : "s"));
    for (const auto& row : r.fake->Rows("/routing/filter/rule")) {
      ASSERT_TRUE(r.d->api()->Exec("/routing/filter/rule/remove", {"=.id=" + row.at(".id")}));
    }
    d = r.d->DiffAgainstArtifact(r.ctx, artifact(c.text), {});
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->HasDiff);
    std::string names;
    for (const auto& [chain, _] : c.rules) names += (names.empty() ? "chain " : ", chain ") + chain;
    EXPECT_EQ(d->Summary, "missing on the router: " + names);
  }

  Router r;
  seedOwned(*r.fake);
  r.connect();
  const std::string line = "/routing filter rule add chain=nbrk-c\xc2\xa0" + rule;
  const std::string why =
      "apply line [" + line +
      "]: white space U+00A0 outside double quotes: RouterOS reads it as part of a word, not as "
      "a blank; write a space between attributes, or quote the value that holds it";
  auto res = r.d->ApplyConfig(r.ctx, artifact(line + "\n"), {});
  ASSERT_FALSE(res);
  auto* de = res.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr) << res.error().message();
  EXPECT_EQ(de->Category, "apply_error");
  EXPECT_FALSE(de->Retryable);
  EXPECT_EQ(de->Message, "RouterOS API apply failed: " + why);
  EXPECT_TRUE(r.words().empty());
  EXPECT_FALSE(r.d->safetyActive());
  auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(line + "\n"), {});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->HasDiff);
  EXPECT_EQ(d->Summary, "could not read the artifact: " + why);
  EXPECT_TRUE(r.words().empty());
}

TEST(MikrotikDeploy, DiffCapabilitiesHealth) {
  Router r;
  r.connect();
  seedOwned(*r.fake);
  r.fake->Seed("/routing/filter/rule", {{{"chain", "nbrk-in-six"}, {"comment", "nimbrook"}}});
  auto d = r.d->DiffAgainstArtifact(r.ctx,
                                    artifact("/routing filter rule add chain=nbrk-in rule=a\n"
                                             "/routing filter rule add chain=nbrk-gone rule=a\n"
                                             "/routing filter rule add chain= rule=a\n"),
                                    {});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->HasDiff);
  // Each chain by its rules as well: nbrk-in holds another rule than the one written.
  EXPECT_EQ(d->Summary,
            "missing on the router: chain nbrk-gone; on the router, not in the cancelled deploy: "
            "chain nbrk-in-six; changed on the router: chain nbrk-in: the deploy wrote "
            "\"rule=a\", the router holds \"rule=\"if (dst in 10.0.0.0/8) { accept }\"\"");
  EXPECT_EQ(d->Warnings,
            std::vector<std::string>{"not taken back by the revert: /routing filter rule add "
                                     "chain= rule=a"});
  // A chain is present by its whole name, never as the beginning of another's.
  auto prefix = r.d->DiffAgainstArtifact(
      r.ctx, artifact("/routing filter rule add chain=nbrk-in-s rule=a\n"), {});
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->HasDiff);
  EXPECT_EQ(prefix->Summary,
            "missing on the router: chain nbrk-in-s; on the router, not in the cancelled deploy: "
            "chain nbrk-in, chain nbrk-in-six");
  // Lists and BGP connections the clean-out clears by their ownership comment count as objects
  // too; the operator's never do.
  r.fake->Seed("/ip/firewall/address-list",
               {{{"list", "nbrk-blocked"}, {"address", "10.9.0.0/16"}, {"comment", "nimbrook"}},
                {{"list", "nbrk-blocked"}, {"address", "10.8.0.0/16"}, {"comment", "nimbrook"}},
                {{"list", "operator-own"}, {"address", "10.7.0.0/16"}}});
  r.fake->Seed("/routing/bgp/connection", {{{"name", "nbrk-p1"}, {"comment", "nimbrook"}}});
  const std::string lists =
      "/routing filter rule add chain=nbrk-in rule=\"if (dst in 10.0.0.0/8) { accept }\"\n"
      "/routing filter rule add chain=nbrk-in-six\n"
      "/routing filter num-list add list=nbrk-asns range=65000-65010\n"
      "/routing bgp connection add name=nbrk-p2 remote.address=127.0.0.2 remote.as=65002\n";
  auto listed = r.d->DiffAgainstArtifact(r.ctx, artifact(lists), {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->HasDiff);
  EXPECT_EQ(listed->Summary,
            "missing on the router: num-list nbrk-asns, bgp connection nbrk-p2; on the router, "
            "not in the cancelled deploy: bgp connection nbrk-p1, address-list nbrk-blocked");
  auto cap = r.d->ValidateCapabilities(r.ctx, client::Artifact{.Platform = "eos"});
  ASSERT_TRUE(cap);
  EXPECT_FALSE(cap->Supported);
  EXPECT_EQ(cap->Errors, std::vector<std::string>{
                             "artifact is for platform \"eos\" but this driver handles mikrotik"});
  r.fake->Seed("/system/resource", {{{"version", "7.14.2 (stable)"}, {"board-name", "CHR"}}});
  auto h = r.d->HealthCheck(r.ctx);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts.at("ros_version"), "7.14.2 (stable)");
  EXPECT_EQ(h->RouterFacts.at("board_name"), "CHR");
  ASSERT_TRUE(r.d->Disconnect(r.ctx));
  auto h2 = r.d->HealthCheck(r.ctx);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Errors, std::vector<std::string>{"not connected"});
  // A rollback without a connection says why, where the job's error reads it first.
  auto rb = r.d->Rollback(r.ctx);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Errors, std::vector<std::string>{"not connected"});
  EXPECT_EQ(rb->Restore,
            "not rolled back: not connected, and no pre-apply snapshot — manual verification "
            "required");
}

TEST(MikrotikReaders, DurationsIntegersTimes) {
  const std::vector<std::pair<std::string, int64_t>> durations = {{"3m", 180},
                                                                  {"1m30s", 90},
                                                                  {"1d", 86400},
                                                                  {"500ms", 0},
                                                                  {"", 0},
                                                                  {"10", 0},
                                                                  {"1w2d3h4m5s", 788645},
                                                                  {" 90s ", 90},
                                                                  {"2m500ms", 120},
                                                                  // Clock parts, as the API
                                                                  // and RouterOS 6 print them.
                                                                  {"01:22:53", 4973},
                                                                  {"2d11:00:12", 212412},
                                                                  {"6w6d18:33:07", 4213987},
                                                                  {"1w4d1h16m55s", 955015},
                                                                  {"4s70ms", 4},
                                                                  {"00:00:07.250", 7},
                                                                  // Forms not known: no value.
                                                                  {"2d11:00", 0},
                                                                  {"11:60:00", 0},
                                                                  {"1:2:3", 0},
                                                                  {"01:22:53x", 0},
                                                                  {"01:22:53 5s", 0},
                                                                  {"3m1q", 0},
                                                                  {"h", 0},
                                                                  {[] {
                                                                     std::string many;
                                                                     for (int i = 0; i < 20; ++i)
                                                                       many +=
                                                                           "99999999999999999999w";
                                                                     return many;
                                                                   }(),
                                                                   INT64_MAX}};
  for (const auto& [in, want] : durations) EXPECT_EQ(mtParseDurationSeconds(in), want) << in;
  EXPECT_EQ(atoiOrZero(" 42 "), 42);
  EXPECT_EQ(atoiOrZero("-7"), -7);
  EXPECT_EQ(atoiOrZero("4x"), 0);
  EXPECT_EQ(atoiOrZero("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(atoiOrZero("-99999999999999999999"), INT64_MIN);
  auto t = parseRouterTime("2024-03-05 14:07:09");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRouterTime(*t), "2024-03-05 14:07:09");
  EXPECT_FALSE(parseRouterTime("2024-3-05 14:07:09"));
  EXPECT_FALSE(parseRouterTime("2024-02-30 14:07:09"));
  EXPECT_FALSE(parseRouterTime("6024-03-05 14:07:09"));  // beyond the time point's range
  EXPECT_FALSE(parseRouterTime(""));
  EXPECT_EQ(needsRecreate("Prefix Limit reached"), "prefix limit");
  EXPECT_EQ(needsRecreate("missing or disabled template"), "missing or disabled template");
  EXPECT_EQ(needsRecreate("prefix-limit"), "");
}

}  // namespace
}  // namespace nimbrook::mikrotik

namespace nimbrook::mikrotik {
namespace {

// The cancel-rollback guard sees every row the revert's clean-out would remove (BGP
// connections and templates, community and address lists by the marker in their comment,
// filter rules and num-lists by the nbrk- prefix) and compares each with what the cancelled
// deploy wrote. A row it would remove that the deploy did not write, or one changed by hand,
// refuses the revert by name; what the router adds by default, and a secret the artifact holds
// as a placeholder, do not. The guard only reads.
TEST(MikrotikDeploy, RevertGuardComparesEveryRowTheCleanOutRemoves) {
  using Rows = std::vector<rosapi::Row>;
  const std::string deployed =
      "/routing bgp connection add name=nbrk-peer1 remote.address=127.0.0.2 remote.as=65001 "
      "tcp-md5-key={{nbrk-secret:bgp.md5:0e6c6a43-6b5a-4d8f-9d55-8d2b9c1f0a11}}\n"
      "/ip firewall address-list add list=nbrk-bogons address=10.0.0.0/8\n";
  // As RouterOS holds them after that deploy: its defaults, flags and the filled-in secret.
  const rosapi::Row peer = {
      {"name", "nbrk-peer1"},    {"remote.address", "127.0.0.2"}, {"remote.as", "65001"},
      {"tcp-md5-key", "s3cret"}, {"comment", "nimbrook"},         {"disabled", "false"},
      {"hold-time", "3m"},       {"local.role", "ebgp"},          {"inactive", "false"}};
  const rosapi::Row bogons = {{"list", "nbrk-bogons"}, {"address", "10.0.0.0/8"},
                              {"comment", "nimbrook"}, {"dynamic", "false"},
                              {"disabled", "no"},      {"creation-time", "2026-01-01 12:00:00"}};
  auto with = [](rosapi::Row r, const std::string& k, const std::string& v) {
    r[k] = v;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Rows>> seed;
    std::string artifact;
    bool refused;
    std::string summary;
    std::vector<std::string> warnings = {};
    bool nothingCompared = false;
  };
  const std::vector<Case> cases = {
      {"unchanged: defaults, flags and the router's secret",
       {{"/routing/bgp/connection", {peer}}, {"/ip/firewall/address-list", {bogons}}},
       deployed,
       false,
       "no drift: 2 managed objects compared with the cancelled deploy"},
      {"an operator's connection whose comment mentions the marker",
       {{"/routing/bgp/connection",
         {peer,
          {{"name", "cust-b"},
           {"remote.as", "65200"},
           {"comment", "cust B - moved off nimbrook, ticket 42"}}}},
        {"/ip/firewall/address-list", {bogons}}},
       deployed,
       true,
       "on the router, not in the cancelled deploy: bgp connection cust-b"},
      {"a template whose comment holds the marker",
       {{"/routing/bgp/connection", {peer}},
        {"/routing/bgp/template", {{{"name", "cust-tpl"}, {"comment", "nimbrook legacy"}}}},
        {"/ip/firewall/address-list", {bogons}}},
       deployed,
       true,
       "on the router, not in the cancelled deploy: bgp template cust-tpl"},
      {"an entry changed in place",
       {{"/routing/bgp/connection", {peer}},
        {"/ip/firewall/address-list", {with(bogons, "address", "100.64.0.0/10")}}},
       deployed,
       true,
       "changed on the router: address-list nbrk-bogons: the deploy wrote "
       "\"address=10.0.0.0/8\", the router holds \"address=100.64.0.0/10\""},
      {"a connection's remote AS changed",
       {{"/routing/bgp/connection", {with(peer, "remote.as", "65099")}},
        {"/ip/firewall/address-list", {bogons}}},
       deployed,
       true,
       "changed on the router: bgp connection nbrk-peer1: the deploy wrote \"remote.as=65001\", "
       "the router holds \"remote.as=65099\""},
      {"an extra managed object",
       {{"/routing/bgp/connection", {peer}},
        {"/ip/firewall/address-list",
         {bogons, with(with(bogons, "list", "nbrk-extra"), "address", "10.1.0.0/16")}},
        {"/routing/filter/num-list", {{{"list", "nbrk-asns"}, {"range", "65000-65010"}}}}},
       deployed,
       true,
       "on the router, not in the cancelled deploy: num-list nbrk-asns, address-list nbrk-extra"},
      {"nothing on either side",
       {},
       "",
       false,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none",
       {},
       true},
      // A rule in a chain the clean-out does not select stays after a revert, and an operator's
      // rule there is no row the clean-out removes, whatever its comment says.
      {"lines outside what the revert takes back",
       {{"/routing/filter/rule",
         {{{"chain", "main"}, {"rule", "accept"}, {"comment", "nimbrook"}}}},
        {"/system/scheduler", {{{"name", "nbrk-safety-rollback"}, {"comment", "nimbrook"}}}}},
       "/routing filter rule add chain=main rule=accept\n/ip dns set servers=127.0.0.53\n",
       false,
       "nothing to compare: the cancelled deploy defines no managed object and the router holds "
       "none",
       {"not taken back by the revert: /routing filter rule add chain=main rule=accept; /ip dns "
        "set servers=127.0.0.53"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    for (const auto& [path, rows] : c.seed) r.fake->Seed(path, rows);
    r.connect();
    auto d = r.d->DiffAgainstArtifact(r.ctx, artifact(c.artifact), {});
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->HasDiff, c.refused);
    EXPECT_EQ(d->Summary, c.summary);
    EXPECT_EQ(d->Warnings, c.warnings);
    EXPECT_EQ(d->NothingCompared, c.nothingCompared);
    for (const auto& cmd : r.fake->Received()) {
      EXPECT_TRUE(cmd.word.ends_with("/print") || cmd.word == "/login") << cmd.word;
    }
  }
}

// The clean-out removes an operator's row whose comment holds the marker, as rows on routers
// today rely on; a deploy that does not put such a row back names it in its log.
TEST(MikrotikDeploy, DeployNamesRowsTheCleanOutRemovedForGood) {
  Router r;
  r.fake->Seed("/routing/bgp/connection",
               {{{"name", "nbrk-peer1"},
                 {"remote.address", "127.0.0.2"},
                 {"remote.as", "65001"},
                 {"comment", "nimbrook"}},
                {{"name", "cust-b"}, {"comment", "cust B - moved off nimbrook, ticket 42"}}});
  r.connect();
  auto res = r.d->ApplyConfig(
      r.ctx,
      artifact("/routing bgp connection add name=nbrk-peer1 remote.address=127.0.0.2 "
               "remote.as=65001\n"),
      {});
  ASSERT_TRUE(res) << res.error().message();
  std::vector<std::string> named;
  for (const auto& l : res->Logs) {
    if (l.starts_with("cleanup: removed, not put back by this deploy: ")) named.push_back(l);
  }
  ASSERT_EQ(named.size(), 1u) << ::testing::PrintToString(res->Logs);
  EXPECT_TRUE(named[0].find("name=cust-b") != std::string::npos) << named[0];
  ASSERT_EQ(r.fake->Rows("/routing/bgp/connection").size(), 1u);
}

}  // namespace
}  // namespace nimbrook::mikrotik
