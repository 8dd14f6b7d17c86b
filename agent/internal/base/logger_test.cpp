#include "internal/base/logger.h"

#include <gtest/gtest.h>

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

// Per message and source: a flood from one source is cut to the burst, another source and
// another message still get through, and the next record after the window counts the drops.
TEST(LoggerTest, LimitedRecordsArePacedPerMessageAndSource) {
  FakeClock clock;
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  for (int i = 0; i < 20; ++i) log.Limited("10.0.0.1").Warn("sso callback verify failed");
  log.Limited("10.0.0.2").Warn("sso callback verify failed");
  log.Limited("10.0.0.1").Warn("enrol POST failed");
  log.Warn("sso callback verify failed");  // not limited
  // A copy made later shares the count.
  log.With({{"component", "webui"}}).Limited("10.0.0.1").Warn("sso callback verify failed");
  clock.Advance(kLimitWindow - 1s);
  log.Limited("10.0.0.1").Warn("sso callback verify failed");
  clock.Advance(1s);
  log.Limited("10.0.0.1").Warn("sso callback verify failed", {{"n", 1}});
  log.Limited("10.0.0.1").Warn("sso callback verify failed", {{"n", 2}});

  std::vector<std::string> got;
  for (const auto& r : cap.records()) {
    std::string line = r["msg"].get<std::string>();
    if (r.contains("dropped")) line += " dropped=" + std::to_string(r["dropped"].get<int>());
    got.push_back(line);
  }
  std::vector<std::string> want(kLimitBurst, "sso callback verify failed");
  want.insert(want.end(),
              {"sso callback verify failed", "enrol POST failed", "sso callback verify failed",
               "sso callback verify failed dropped=17", "sso callback verify failed"});
  EXPECT_EQ(got, want);
  auto last = cap.records();
  EXPECT_EQ(last[last.size() - 2]["n"], 1);
  EXPECT_FALSE(last.back().contains("dropped"));
}

// Past the number of sources told apart, new sources share one count per message, so a client
// with endless addresses costs a bounded table and a bounded log.
TEST(LoggerTest, EndlessSourcesShareOneCount) {
  FakeClock clock;
  CapturedLog cap;
  Logger log = cap.logger(&clock);
  for (size_t i = 0; i < kLimitSources + 50; ++i) {
    log.Limited("src-" + std::to_string(i)).Warn("refused");
  }
  EXPECT_EQ(cap.lines().size(), kLimitSources + kLimitBurst);
  // Once the old sources have been quiet a window, new ones are told apart again.
  clock.Advance(kLimitWindow);
  for (int i = 0; i < 10; ++i) log.Limited("late-" + std::to_string(i)).Warn("refused");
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
    for (int n = 0; n <= kLimitBurst; ++n) log.Limited("src-" + std::to_string(i)).Warn("refused");
  }
  const size_t first = kLimitSources * static_cast<size_t>(kLimitBurst);
  ASSERT_EQ(cap.lines().size(), first);
  clock.Advance(kLimitWindow);
  for (int i = 0; i < 10; ++i) log.Limited("late-" + std::to_string(i)).Warn("refused");
  EXPECT_EQ(cap.lines().size(), first + 10) << "each told apart again";
  // Fill the table again: the overflow's first line carries what the forgotten sources dropped.
  for (size_t i = 0; i < kLimitSources; ++i)
    log.Limited("again-" + std::to_string(i)).Warn("refused");
  uint64_t reported = 0;
  for (const auto& r : cap.records()) reported += r.value("dropped", uint64_t{0});
  EXPECT_EQ(reported, kLimitSources);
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
