#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepEndsOnAdvanceOrCancel) {
  FakeClock clock;
  auto start = clock.Now();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = clock.Sleep(c, 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Now() - start, 10s);

  std::thread t2([&, c = ctx] { result = clock.Sleep(c, 10s) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  t2.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(RunEveryTest, FirstDelayPeriodAndCoalescing) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> passes{0};
  std::atomic<bool> slow{false};
  std::thread loop([&, c = ctx] {
    RunEvery(c, clock, 10s, 5s, [&] {
      ++passes;
      // A pass that takes 35 s of clock time: the ticks at +25, +35 and +45 coalesce into
      // one pass at once.
      if (slow.exchange(false)) clock.Advance(35s);
    });
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(passes.load(), 0);
  clock.Advance(5s);  // first run at +5
  ASSERT_TRUE(clock.AwaitSleepers(1));
  for (int i = 0; i < 5000 && passes.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(passes.load(), 1);
  slow = true;
  clock.Advance(10s);  // +15: slow pass ends at +50
  for (int i = 0; i < 5000 && passes.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(passes.load(), 3);
  clock.Advance(4s);  // +54: the next tick is +55
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(passes.load(), 3);
  clock.Advance(1s);
  for (int i = 0; i < 5000 && passes.load() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(passes.load(), 4);
  cancel();
  loop.join();
}

// The wall reading is for time stamps only: stepping it either way moves no sleeper and no
// tick, and Advance moves both readings together.
TEST(FakeClockTest, WallStepsLeaveSleepsAndTicksAlone) {
  for (Duration step : {Duration(-2h), Duration(2h)}) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    const WallTime wall0 = clock.Now();
    const MonoTime mono0 = clock.Monotonic();
    Ticker ticker(clock, 10s, mono0 + 10s);
    auto ctx = Context::Background();
    std::atomic<int> ticks{0};
    std::thread t([&] {
      while (ticks.load() < 2 && ticker.Wait(ctx)) ++ticks;
    });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.StepWall(step);
    EXPECT_EQ(clock.Now(), wall0 + step);
    EXPECT_EQ(clock.Monotonic(), mono0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ticks.load(), 0) << "a forward step must not fire the tick early";
    clock.Advance(10s);
    for (int i = 0; i < 5000 && ticks.load() < 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ticks.load(), 1) << "a backward step must not hold the tick back";
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(10s);
    t.join();
    EXPECT_EQ(ticks.load(), 2);
    EXPECT_EQ(clock.Now(), wall0 + step + 20s);
    EXPECT_EQ(clock.Monotonic(), mono0 + 20s);
  }
}

}  // namespace
}  // namespace nimbrook::base
