#include "internal/base/logger.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testing/testutil/eventually.h"

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

TEST(LoggerTest, RecordLayoutAndAttributeKinds) {
  FakeClock clock(WallTime(std::chrono::seconds(1767225600) + 250ms));
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  log.Info("received job", {{"job_id", "j1"},
                            {"err", Error("boom")},
                            {"count", 3},
                            {"ok", true},
                            {"timeout", 1500ms},
                            {"names", std::vector<std::string>{"a", "b"}}});
  log.Debug("never written");
  log.With({{"component", "webui"}}).Warn("policy fetch failed", {{"path", std::string("/x")}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"time":"2026-01-01T00:00:00.25Z","level":"INFO","msg":"received job","job_id":"j1",)"
      R"("err":"boom","count":3,"ok":true,"timeout":1500000000,"names":["a","b"]})");
  EXPECT_EQ(lines[1],
            R"({"time":"2026-01-01T00:00:00.25Z","level":"WARN","msg":"policy fetch failed",)"
            R"("component":"webui","path":"/x"})");
}

TEST(LoggerTest, InvalidUtf8IsReplacedNotThrown) {
  CapturedLog cap;
  cap.logger().Error("bad", {{"text", std::string("a\xff")}});
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["text"], "a\xEF\xBF\xBD");
  EXPECT_EQ(recs[0]["level"], "ERROR");
}

TEST(LoggerTest, LevelIsSharedByCopiesAndDropsWhatIsBelowIt) {
  CapturedLog cap;
  Logger log = cap.logger();
  Logger tagged = log.With({{"component", "collector"}});
  log.SetLevel(Level::Debug);
  tagged.Debug("d1");
  log.SetLevel(Level::Warn);
  tagged.Info("i1");
  log.Warn("w1");
  log.SetLevel(Level::Error);
  tagged.Warn("w2");
  log.Error("e1");
  std::vector<std::string> msgs;
  for (const auto& r : cap.records()) msgs.push_back(r["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"d1", "w1", "e1"}));
}

TEST(LoggerTest, InfoAlwaysIsWrittenWhateverTheLevel) {
  CapturedLog cap;
  Logger log = cap.logger();
  log.SetLevel(Level::Error);
  log.Info("hidden");
  log.InfoAlways("open this URL", {{"url", "http://h/enrol?t=x"}});
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["url"], "http://h/enrol?t=x");
}

// Router and agent lines, per message and source: a flood from one source is cut to the burst,
// another source and another message still get through, and the next record after the window
// counts the drops.
TEST(LoggerTest, LimitedRecordsArePacedPerMessageAndSource) {
  for (LogSource kind : {LogSource::Router, LogSource::Agent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    FakeClock clock;
    CapturedLog cap;
    Logger log = cap.logger(&clock);
    const std::string failed = "state collection error";
    for (int i = 0; i < 20; ++i) log.Limited("r1", kind).Warn(failed);
    log.Limited("r2", kind).Warn(failed);
    log.Limited("r1", kind).Warn("state domain not collected");
    log.Warn(failed);  // not limited
    // A copy made later shares the count.
    log.With({{"component", "collector"}}).Limited("r1", kind).Warn(failed);
    clock.Advance(kLimitWindow - 1s);
    log.Limited("r1", kind).Warn(failed);
    clock.Advance(1s);
    log.Limited("r1", kind).Warn(failed, {{"n", 1}});
    log.Limited("r1", kind).Warn(failed, {{"n", 2}});

    std::vector<std::string> got;
    for (const auto& r : cap.records()) {
      std::string line = r["msg"].get<std::string>();
      if (r.contains("dropped")) line += " dropped=" + std::to_string(r["dropped"].get<int>());
      got.push_back(line);
    }
    std::vector<std::string> want(kLimitBurst, failed);
    want.insert(want.end(),
                {failed, "state domain not collected", failed, failed + " dropped=17", failed});
    EXPECT_EQ(got, want);
    auto last = cap.records();
    EXPECT_EQ(last[last.size() - 2]["n"], 1);
    EXPECT_FALSE(last.back().contains("dropped"));
  }
}

// Past the number of sources told apart, new sources share one count per message, so endless
// sources cost a bounded table and a bounded log.
TEST(LoggerTest, EndlessSourcesShareOneCount) {
  FakeClock clock;
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  for (size_t i = 0; i < kLimitSources + 50; ++i) {
    log.Limited("src-" + std::to_string(i), LogSource::Router).Warn("refused");
  }
  EXPECT_EQ(cap.lines().size(), kLimitSources + kLimitBurst);
  // Once the old sources have been quiet a window, new ones are told apart again.
  clock.Advance(kLimitWindow);
  for (int i = 0; i < 10; ++i)
    log.Limited("late-" + std::to_string(i), LogSource::Router).Warn("refused");
  EXPECT_EQ(cap.lines().size(), kLimitSources + kLimitBurst + 10);
}

// Sources that dropped lines and then fell quiet give their places up too, their counts kept
// for the overflow's next line; otherwise one burst from many addresses would make every later
// source, the operator's among them, share one count for good.
TEST(LoggerTest, QuietSourcesWithDroppedLinesGiveTheirPlacesUp) {
  FakeClock clock;
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  for (size_t i = 0; i < kLimitSources; ++i) {
    for (int n = 0; n <= kLimitBurst; ++n)
      log.Limited("src-" + std::to_string(i), LogSource::Router).Warn("refused");
  }
  const size_t first = kLimitSources * static_cast<size_t>(kLimitBurst);
  ASSERT_EQ(cap.lines().size(), first);
  clock.Advance(kLimitWindow);
  for (int i = 0; i < 10; ++i)
    log.Limited("late-" + std::to_string(i), LogSource::Router).Warn("refused");
  EXPECT_EQ(cap.lines().size(), first + 10) << "each told apart again";
  // Fill the table again: the overflow's first line carries what the forgotten sources dropped.
  for (size_t i = 0; i < kLimitSources; ++i)
    log.Limited("again-" + std::to_string(i), LogSource::Router).Warn("refused");
  uint64_t reported = 0;
  for (const auto& r : cap.records()) reported += r.value("dropped", uint64_t{0});
  EXPECT_EQ(reported, kLimitSources);
}

// Client lines from any spread of sources stay within one budget a window, each message within
// its share, each source within its burst; what was left out is told once the window ends, one
// line per message, with the number of sources and those dropping most.
TEST(LoggerTest, ClientLinesShareOneBudgetWhateverTheirSources) {
  const std::string verify = "sso callback verify failed";
  struct Line {
    std::string msg, source;
  };
  struct Case {
    std::string name;
    std::vector<Line> lines;
    size_t attrBytes = 20;
    // Per message: the "sources" of its summary, and the first of its top sources.
    std::map<std::string, Json> sources;
    std::map<std::string, std::pair<std::string, uint64_t>> top;
    // Every source sends one line: as many sources dropped as lines, and the byte share, not
    // the line share, is what holds.
    bool bytesBound = false;
  };
  auto spread = [](const std::vector<std::string>& msgs, size_t sources, int each,
                   const std::string& heavy = "", int heavyLines = 0) {
    std::vector<Line> out;
    int h = 0;
    for (size_t i = 0; i < sources; ++i) {
      for (const auto& m : msgs) {
        for (int n = 0; n < each; ++n) {
          out.push_back({m, fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)});
          if (!heavy.empty() && out.size() % 30 == 1 && h < heavyLines) {
            out.push_back({m, heavy});
            ++h;
          }
        }
      }
    }
    return out;
  };
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(fmt::format("refusal {}", i));
  const Case cases[] = {
      {"one address, 37,643 lines",
       std::vector<Line>(37643, Line{verify, "10.0.0.1"}),
       20,
       {{verify, 1}},
       {{verify, {"10.0.0.1", 37643 - kLimitBurst}}}},
      {"5,000 addresses, 6 lines each, one sending 1,000 among them",
       spread({verify}, 5000, 6, "10.200.0.1", 1000),
       20,
       {{verify, fmt::format("at least {}", kClientSources + 1)}},
       {{verify, {"10.200.0.1", 1000 - kLimitBurst}}}},
      {"eight messages from 6,000 addresses", spread(eight, 6000, 1), 20, {}, {}},
      {"long lines from 400 addresses", spread({verify}, 400, 1), 2000, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    CapturedLog cap;
    Logger log = cap.logger(&clock).With({{"component", "webui"}});
    const std::string text(c.attrBytes, 'e');
    std::map<std::string, size_t> sent;
    for (const auto& l : c.lines) {
      log.Limited(l.source, LogSource::Client).Warn(l.msg, {{"err", text}});
      ++sent[l.msg];
    }
    // What was written: within the budget, the shares and the bursts.
    std::map<std::string, size_t> lines, bytes;
    std::map<std::pair<std::string, std::string>, int> perSource;
    size_t total = 0, totalBytes = 0, longest = 0;
    for (const auto& l : cap.lines()) {
      auto r = Json::parse(l);
      const std::string msg = r["msg"];
      ++lines[msg];
      bytes[msg] += l.size() + 1;
      ++perSource[{msg, r.value("source", "")}];
      ++total;
      totalBytes += l.size() + 1;
      longest = std::max(longest, l.size() + 1);
      EXPECT_FALSE(r.contains("dropped")) << "told at the window's end";
    }
    EXPECT_LE(total, kClientLines);
    EXPECT_LE(totalBytes, kClientBytes + longest);
    for (const auto& [msg, n] : lines) {
      EXPECT_LE(n, kClientLines / kClientShares) << msg;
      EXPECT_LE(bytes[msg], kClientBytes / kClientShares + longest) << msg;
    }
    // Nothing more until the window ends; then, with no further line, its summaries.
    clock.Advance(kLimitWindow - 1s);
    EXPECT_EQ(cap.lines().size(), total);
    clock.Advance(1s);
    size_t told = 0;
    for (const auto& [msg, n] : sent) told += n > lines[msg] ? 1 : 0;
    ASSERT_TRUE(testutil::Eventually([&] { return cap.lines().size() == total + told; }))
        << cap.lines().size() - total << " summaries of " << told;
    std::set<std::string> summarised;
    for (const auto& r : cap.find("log lines dropped")) {
      const std::string msg = r["message"];
      summarised.insert(msg);
      EXPECT_EQ(r["level"], "WARN");
      EXPECT_EQ(r["component"], "webui");
      EXPECT_EQ(r["dropped"], sent[msg] - lines[msg]) << msg;
      EXPECT_EQ(r["window"], 60'000'000'000);
      EXPECT_LE(r["top_sources"].size(), kTopSources);
      EXPECT_FALSE(r["top_sources"].empty());
      if (c.bytesBound) {
        EXPECT_EQ(r["sources"], sent[msg] - lines[msg]);
        EXPECT_LT(lines[msg], kClientLines / kClientShares);
      }
      if (auto it = c.sources.find(msg); it != c.sources.end()) {
        EXPECT_EQ(r["sources"], it->second) << msg;
      }
      if (auto it = c.top.find(msg); it != c.top.end()) {
        EXPECT_EQ(r["top_sources"][0]["source"], it->second.first) << msg;
        EXPECT_EQ(r["top_sources"][0]["dropped"], it->second.second) << msg;
      }
    }
    EXPECT_EQ(summarised.size(), told);
    // A new window: every source may write again, and a window without drops says nothing.
    log.Limited("10.0.0.1", LogSource::Client).Warn(verify);
    clock.Advance(kLimitWindow);
    log.Limited("10.0.0.1", LogSource::Client).Warn(verify);
    EXPECT_EQ(cap.lines().size(), total + told + 2);
  }
}

// Routers' and the agent's own lines never wait on the clients' budget: during a flood of
// client lines from 6,000 addresses, each of eight failing routers has its lines every window,
// and the client lines of any window stay far below what the journal keeps of a service.
TEST(LoggerTest, RoutersAndTheAgentAreNotHiddenByClients) {
  FakeClock clock;
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  size_t client = 0;
  for (int window = 0; window < 3; ++window) {
    SCOPED_TRACE(window);
    const size_t before = cap.lines().size();
    for (int tick = 0; tick < 4; ++tick) {
      for (int a = 0; a < 6000; ++a) {
        log.Limited(fmt::format("10.1.{}.{}", a >> 8, a & 255), LogSource::Client)
            .Warn("sso callback verify failed");
      }
      for (int r = 0; r < 8; ++r) {
        log.Limited("router-" + std::to_string(r), LogSource::Router)
            .Warn("state collection error", {{"router_id", "router-" + std::to_string(r)}});
      }
      log.Info("state collection round complete");
      clock.Advance(kLimitWindow / 4);
    }
    std::map<std::string, int> routers;
    size_t rounds = 0, clientLines = 0;
    const auto all = cap.records();
    for (size_t i = before; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r["msg"] == "state collection error") ++routers[r["router_id"]];
      if (r["msg"] == "state collection round complete") ++rounds;
      if (r["msg"] == "sso callback verify failed") ++clientLines;
    }
    EXPECT_EQ(routers.size(), 8u);
    for (const auto& [id, n] : routers) EXPECT_EQ(n, 4) << id;
    EXPECT_EQ(rounds, 4u);
    EXPECT_LE(clientLines, kClientLines / kClientShares);
    client += clientLines;
  }
  // Every window's flood is told, the last one's too once it has ended.
  ASSERT_TRUE(testutil::Eventually([&] { return cap.find("log lines dropped").size() == 3; }));
  EXPECT_GT(client, 0u);
  // Two windows meet in any 30 s: with their summaries, far below the journal's 10,000 lines.
  EXPECT_LT(2 * (kClientLines + kTallyMessages), 10000u / 4);
}

TEST(LoggerTest, LongTextIsCutAndMarked) {
  const std::string e = "\xC3\xA9";  // é
  struct Case {
    std::string name, in;
    bool cut;
  } cases[] = {
      {"short", "sso token verify: kid \"abc\" not in JWKS", false},
      {"exactly the bound", std::string(kMaxAttrText, 'a'), false},
      {"one byte over", std::string(kMaxAttrText + 1, 'a'), true},
      {"peer text in the middle",
       "sso token verify: kid \"" + std::string(46000, 'k') + "\" not in JWKS", true},
      {"multi-byte characters",
       [&] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += e;
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = CutText(c.in);
    if (!c.cut) {
      EXPECT_EQ(out, c.in);
      continue;
    }
    EXPECT_LE(out.size(), kMaxAttrText + 8);
    EXPECT_NE(out.find(" ... [cut "), std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 16), c.in.substr(0, 16));
    EXPECT_EQ(out.substr(out.size() - 8), c.in.substr(c.in.size() - 8));
    // The count says what is missing; the marked text reads back to the original's size.
    const size_t at = out.find("[cut ") + 5;
    const size_t n = std::stoul(out.substr(at));
    const std::string mark = " ... [cut " + std::to_string(n) + " bytes] ... ";
    EXPECT_EQ(out.size() - mark.size() + n, c.in.size());
    // Nothing split: the dump neither replaces nor throws.
    EXPECT_EQ(Json(out).dump(-1, ' ', false, Json::error_handler_t::strict).find("\\ufffd"),
              std::string::npos);
  }
  // Every text of a record is cut, nested ones too; numbers and the message stay.
  CapturedLog cap;
  cap.logger().Warn("sso callback verify failed",
                    {{"err", std::string(46000, 'k')},
                     {"names", std::vector<std::string>{std::string(2000, 'n'), "b"}},
                     {"count", 46000}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 3 * kMaxAttrText);
  auto rec = cap.records()[0];
  EXPECT_EQ(rec["msg"], "sso callback verify failed");
  EXPECT_EQ(rec["count"], 46000);
  EXPECT_EQ(rec["names"][1], "b");
  EXPECT_NE(rec["names"][0].get<std::string>().find("[cut "), std::string::npos);
  // A job's log line copied into the message, router output and all, is cut the same way.
  cap.logger().Info("WARN: " + std::string(5000, 'w'), {{"job_id", "j1"}});
  rec = cap.records().back();
  EXPECT_LE(rec["msg"].get<std::string>().size(), kMaxAttrText);
  EXPECT_TRUE(rec["msg"].get<std::string>().starts_with("WARN: www"));
  EXPECT_EQ(rec["job_id"], "j1");
}

TEST(LoggerTest, ParseLevel) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  } cases[] = {{"debug", Level::Debug},   {"INFO", Level::Info},     {"Warn", Level::Warn},
               {"error", Level::Error},   {"verbose", std::nullopt}, {"", std::nullopt},
               {"warning", std::nullopt}, {" info", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace nimbrook::base
