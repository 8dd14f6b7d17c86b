#include "internal/drivers/router_work.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::drivers {
namespace {

base::WallTime at(int64_t unix) { return base::WallTime(std::chrono::seconds(unix)); }

TEST(RouterWork, AnUnboundedMarkHoldsUntilCleared) {
  RouterWork w;
  EXPECT_EQ(w.Unbounded("r1"), std::nullopt);
  ASSERT_TRUE(w.NoteUnbounded("r1", "a configure request whose answer was lost"));
  EXPECT_EQ(w.Unbounded("r1"), "a configure request whose answer was lost");
  EXPECT_EQ(w.Unbounded("r2"), std::nullopt) << "marks belong to their router";
  ASSERT_TRUE(w.ClearUnbounded("r1"));
  EXPECT_EQ(w.Unbounded("r1"), std::nullopt);
}

TEST(RouterWork, KeptRestorePointsInTheOrderKept) {
  RouterWork w;
  for (int n : {3, 1, 4}) ASSERT_TRUE(w.Keep("r1", n, at(100 + n)));
  ASSERT_TRUE(w.Keep("r1", 1, at(200)));
  EXPECT_EQ(w.Kept("r1"), (std::vector<KeptPoint>{{3, at(103)}, {4, at(104)}, {1, at(200)}}))
      << "a kept one again is the newest, with its new time";
  EXPECT_EQ(w.Kept("r2"), std::vector<KeptPoint>{});
  ASSERT_TRUE(w.Drop("r1", 4));
  ASSERT_TRUE(w.Drop("r1", 6));
  EXPECT_EQ(w.Kept("r1"), (std::vector<KeptPoint>{{3, at(103)}, {1, at(200)}}));
}

// What a driver noted outlives the process: a table on the same directory, as the agent makes
// it after a restart, holds it; one file per router, readable by the agent alone.
TEST(RouterWork, RecordsOutliveTheProcess) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/router-work";
  {
    RouterWork w(d);
    ASSERT_TRUE(w.NoteUnbounded("2001:db8::1", "lost"));
    ASSERT_TRUE(w.Keep("2001:db8::1", 2, at(1767225600)));
    ASSERT_TRUE(w.Keep("id r/../x", 6, at(1767225601)));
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
  EXPECT_EQ(restarted.RecordFile("2001:db8::1"), file);
  EXPECT_EQ(restarted.Unbounded("2001:db8::1"), "lost");
  EXPECT_EQ(restarted.Kept("2001:db8::1"), (std::vector<KeptPoint>{{2, at(1767225600)}}));
  EXPECT_EQ(restarted.Kept("id r/../x"), (std::vector<KeptPoint>{{6, at(1767225601)}}));
  ASSERT_TRUE(restarted.ClearUnbounded("2001:db8::1"));
  ASSERT_TRUE(restarted.Drop("2001:db8::1", 2));
  EXPECT_NE(stat(file.c_str(), &st), 0) << "a router with nothing to remember has no file";
  EXPECT_EQ(RouterWork(d).Unbounded("2001:db8::1"), std::nullopt);
  EXPECT_EQ(RouterWork(d).Kept("r8"), std::vector<KeptPoint>{}) << "no file: nothing recorded";

  // An earlier version's entry names its slot alone: kept for no stated time.
  std::ofstream(d + "/" + RouterWorkFileName("r7")) << "{\"kept\": [4, 2]}";
  EXPECT_EQ(RouterWork(d).Kept("r7"),
            (std::vector<KeptPoint>{{4, base::WallTime{}}, {2, base::WallTime{}}}));
}

// A record that exists and cannot be read is never taken for "nothing recorded": every call
// about that router fails, naming the file, and nothing is written over it; other routers are
// not held up. Once mended, it reads.
TEST(RouterWork, AnUnreadableRecordIsAnErrorNamingItsFile) {
  testutil::TempDir dir;
  const std::string d = dir.path() + "/router-work";
  const std::string file = d + "/" + RouterWorkFileName("r9");
  const struct Case {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"not JSON", "{\"kept\": [", "not a JSON object"},
      {"a mark that is no text", "{\"unbounded\": 7}", "\"unbounded\" is not a text"},
      {"kept that is no list", "{\"kept\": 3}", "\"kept\" is not a list"},
      {"an entry without its time", "{\"kept\": [{\"slot\": 3}]}",
       "an entry of \"kept\" is not a slot and a time"},
      {"too large to be ours", std::string(70000, ' ') + "{}", "read " + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterWork w(d);
    ASSERT_TRUE(w.NoteUnbounded("r1", "lost"));
    { std::ofstream(file) << c.text; }
    const std::string want =
        "the agent's record of the work on router r9, " + file + ", cannot be read: " + c.why;
    auto u = w.Unbounded("r9");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().message().starts_with(want)) << u.error().message();
    auto k = w.Kept("r9");
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().message().starts_with(want)) << k.error().message();
    EXPECT_FALSE(w.NoteUnbounded("r9", "lost"));
    EXPECT_FALSE(w.Keep("r9", 1, at(1)));
    EXPECT_FALSE(w.Drop("r9", 1));
    EXPECT_FALSE(w.ClearUnbounded("r9"));
    std::ifstream f(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), c.text) << "left as it was";
    EXPECT_EQ(w.Unbounded("r1"), "lost");
    { std::ofstream(file) << "{\"kept\": [{\"slot\": 3, \"until\": 9}]}"; }
    EXPECT_EQ(w.Kept("r9"), (std::vector<KeptPoint>{{3, at(9)}})) << "mended, it reads";
    std::remove(file.c_str());
  }
}

TEST(RouterWork, ARecordThatCannotBeWrittenIsAnErrorAndStillHeld) {
  testutil::TempDir dir;
  std::ofstream(dir.path() + "/file") << "";
  RouterWork w(dir.path() + "/file/sub");  // a directory that cannot be made
  EXPECT_FALSE(w.NoteUnbounded("r1", "lost"));
  EXPECT_EQ(w.Unbounded("r1"), "lost");
}

// Records are read, written and removed in the directory found under the link rule: run as
// root, a link another user planted in place of the directory is never followed, and the
// directory it leads to neither gains a file nor loses or shows one.
TEST(RouterWork, RootFollowsNoLinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the link rule binds root";
  testutil::TempDir dir;
  const std::string rootOnly = dir.path() + "/root-only";
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  const std::string record = rootOnly + "/" + RouterWorkFileName("r1");
  { std::ofstream(record) << "{\"unbounded\": \"root's\"}"; }
  const std::string link = dir.path() + "/router-work";
  ASSERT_EQ(::symlink(rootOnly.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
  RouterWork w(link);
  auto u = w.Unbounded("r1");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().message().find("refusing to follow link " + link), std::string::npos)
      << u.error().message();
  auto noted = w.NoteUnbounded("r2", "lost");
  ASSERT_FALSE(noted);
  EXPECT_NE(noted.error().message().find("refusing to follow link " + link), std::string::npos)
      << noted.error().message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(rootOnly)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{RouterWorkFileName("r1")}));
}

TEST(RouterWork, TheNoteOfAKeptBackupSaysUntilWhen) {
  EXPECT_EQ(KeptNote("/config/b-2.conf", at(1767830400) + std::chrono::milliseconds(700)),
            "the backup /config/b-2.conf is kept on the router until 2026-01-08T00:00:00Z (7 "
            "days): no job of the agent removes or writes over it before then");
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
        (void)w.Keep(router, k % 7, at(k));
        if (k % 3 == 0) (void)w.Drop(router, k % 7);
        (void)w.Kept(router);
        (void)w.NoteUnbounded(router, "lost");
        (void)w.ClearUnbounded(router);
      }
    });
  }
  threads.clear();
  auto kept = w.Kept("r0");
  ASSERT_TRUE(kept);
  EXPECT_LE(kept->size(), 7u);
  EXPECT_EQ(w.Unbounded("r1"), std::nullopt);
}

}  // namespace
}  // namespace nimbrook::drivers
