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
