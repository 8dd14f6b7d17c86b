#include "internal/drivers/router_work.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::drivers {
namespace {

TEST(RouterWork, AnUnboundedMarkHoldsUntilCleared) {
  RouterWork w;
  EXPECT_FALSE(w.Unbounded("r1"));
  ASSERT_TRUE(w.NoteUnbounded("r1", "a configure request whose answer was lost"));
  EXPECT_EQ(w.Unbounded("r1"), "a configure request whose answer was lost");
  EXPECT_FALSE(w.Unbounded("r2")) << "marks belong to their router";
  ASSERT_TRUE(w.ClearUnbounded("r1"));
  EXPECT_FALSE(w.Unbounded("r1"));
}

TEST(RouterWork, KeptRestorePointsOldestFirstAtMostMax) {
  RouterWork w;
  for (int n : {3, 1, 4, 1, 5, 2}) ASSERT_TRUE(w.Keep("r1", n, 4));
  EXPECT_EQ(w.Kept("r1"), (std::vector<int>{4, 1, 5, 2})) << "a kept one again is the newest";
  EXPECT_TRUE(w.Kept("r2").empty());
  ASSERT_TRUE(w.ReleaseKept("r1"));
  EXPECT_TRUE(w.Kept("r1").empty());
}

// What a driver noted outlives the process: a table on the same directory, as the agent makes
// it after a restart, holds it; one file per router, readable by the agent alone.
TEST(RouterWork, RecordsOutliveTheProcess) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/router-work";
  {
    RouterWork w(d);
    ASSERT_TRUE(w.NoteUnbounded("2001:db8::1", "lost"));
    ASSERT_TRUE(w.Keep("2001:db8::1", 2, 5));
    ASSERT_TRUE(w.Keep("id r/../x", 6, 5));
  }
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string file = d + "/" + RouterWorkFileName("2001:db8::1");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RouterWorkFileName("id r/../x"), "id%20r%2F..%2Fx.json");
  EXPECT_EQ(RouterWorkFileName(".."), "%2E..json");

  RouterWork restarted(d);
  EXPECT_EQ(restarted.Unbounded("2001:db8::1"), "lost");
  EXPECT_EQ(restarted.Kept("2001:db8::1"), std::vector<int>{2});
  EXPECT_EQ(restarted.Kept("id r/../x"), std::vector<int>{6});
  ASSERT_TRUE(restarted.ClearUnbounded("2001:db8::1"));
  ASSERT_TRUE(restarted.ReleaseKept("2001:db8::1"));
  EXPECT_NE(stat(file.c_str(), &st), 0) << "a router with nothing to remember has no file";
  EXPECT_FALSE(RouterWork(d).Unbounded("2001:db8::1"));

  // A record that is not ours is no record.
  std::ofstream(d + "/" + RouterWorkFileName("r9")) << "{\"unbounded\": 7, \"kept\": [\"x\", 3]";
  RouterWork garbled(d);
  EXPECT_FALSE(garbled.Unbounded("r9"));
  EXPECT_TRUE(garbled.Kept("r9").empty());
}

TEST(RouterWork, ARecordThatCannotBeWrittenIsAnErrorAndStillHeld) {
  testutil::TempDir dir;
  std::ofstream(dir.path() + "/file") << "";
  RouterWork w(dir.path() + "/file/sub");  // a directory that cannot be made
  EXPECT_FALSE(w.NoteUnbounded("r1", "lost"));
  EXPECT_EQ(w.Unbounded("r1"), "lost");
}

TEST(RouterWork, KeyedByHostElseRouterID) {
  EXPECT_EQ(RouterWorkKey({.RouterID = "a", .Host = "2001:db8::1", .Port = 22}), "2001:db8::1");
  EXPECT_EQ(RouterWorkKey({.RouterID = "a", .Host = "2001:db8::1", .Port = 443}), "2001:db8::1");
  EXPECT_EQ(RouterWorkKey({.RouterID = "a"}), "id a");
  EXPECT_NE(RouterWorkKey({.RouterID = "a"}), RouterWorkKey({.RouterID = "b"}));
}

TEST(RouterWork, ManyDriversAtOnce) {
  RouterWork w;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&w, i] {
      const std::string router = "r" + std::to_string(i % 2);
      for (int k = 1; k <= 200; ++k) {
        (void)w.Keep(router, k % 7, 5);
        (void)w.Kept(router);
        (void)w.NoteUnbounded(router, "lost");
        (void)w.ClearUnbounded(router);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(w.Kept("r0").size(), 5u);
  EXPECT_FALSE(w.Unbounded("r1"));
}

}  // namespace
}  // namespace nimbrook::drivers
