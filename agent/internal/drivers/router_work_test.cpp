#include "internal/drivers/router_work.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nimbrook::drivers {
namespace {

using namespace std::chrono_literals;

TEST(RouterWork, BoundedMarksPassAndNeverShorten) {
  RouterWork w;
  const base::MonoTime t0{};
  EXPECT_FALSE(w.Pending("r1", t0));

  w.NoteUntil("r1", t0 + 30s, "a load");
  w.NoteUntil("r1", t0 + 10s, "a shorter load");  // an earlier end never wins
  auto m = w.Pending("r1", t0 + 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Until, t0 + 30s);
  EXPECT_EQ(m->What, "a load");
  EXPECT_FALSE(w.Pending("r2", t0 + 5s)) << "marks belong to their router";

  w.NoteUntil("r1", t0 + 40s, "a later load");
  EXPECT_EQ(w.Pending("r1", t0 + 35s)->What, "a later load");
  EXPECT_FALSE(w.Pending("r1", t0 + 40s)) << "a mark has passed at its end";
}

TEST(RouterWork, AnUnboundedMarkHoldsUntilCleared) {
  RouterWork w;
  const base::MonoTime t0{};
  w.NoteUntil("r1", t0 + 30s, "a script");
  w.NoteUnbounded("r1", "a configure request whose answer was lost");
  auto m = w.Pending("r1", t0 + 1h);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Until) << "time alone never clears it";
  EXPECT_EQ(m->What, "a configure request whose answer was lost");

  w.NoteUnbounded("r1", "again");
  w.ClearUnbounded("r1");
  EXPECT_FALSE(w.Pending("r1", t0 + 1h));

  w.NoteUnbounded("r1", "lost");
  w.NoteUntil("r1", t0 + 2h, "a script");
  w.ClearUnbounded("r1");
  ASSERT_TRUE(w.Pending("r1", t0 + 1h));
  EXPECT_EQ(w.Pending("r1", t0 + 1h)->Until, t0 + 2h) << "clearing keeps the bounded mark";
}

TEST(RouterWork, KeyedByHostElseRouterID) {
  EXPECT_EQ(RouterWorkKey({.RouterID = "a", .Host = "2001:db8::1", .Port = 22}), "2001:db8::1");
  EXPECT_EQ(RouterWorkKey({.RouterID = "a", .Host = "2001:db8::1", .Port = 443}), "2001:db8::1");
  EXPECT_EQ(RouterWorkKey({.RouterID = "a"}), "id a");
  EXPECT_NE(RouterWorkKey({.RouterID = "a"}), RouterWorkKey({.RouterID = "b"}));
}

TEST(RouterWork, ManyDriversAtOnce) {
  RouterWork w;
  const base::MonoTime t0{};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&w, t0, i] {
      const std::string router = "r" + std::to_string(i % 2);
      for (int k = 1; k <= 200; ++k) {
        w.NoteUntil(router, t0 + std::chrono::seconds(k), "load");
        (void)w.Pending(router, t0 + std::chrono::seconds(k / 2));
        if (k % 50 == 0) {
          w.NoteUnbounded(router, "lost");
          w.ClearUnbounded(router);
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(w.Pending("r0", t0)->Until, t0 + 200s);
  EXPECT_EQ(w.Pending("r1", t0)->Until, t0 + 200s);
}

}  // namespace
}  // namespace nimbrook::drivers
