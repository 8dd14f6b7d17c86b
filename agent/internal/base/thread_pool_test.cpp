#include "internal/base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "testing/testutil/eventually.h"

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

// A starter that counts its starts and refuses while told to.
struct CountingStarter {
  std::atomic<int> starts{0};
  std::atomic<bool> refuse{false};
  ThreadStarter get() {
    return [this](std::function<void()> fn) -> Status {
      if (refuse) {
        return Fail(Error("Resource temporarily unavailable",
                          std::make_error_code(std::errc::resource_unavailable_try_again)));
      }
      ++starts;
      return StartThread(std::move(fn));
    };
  }
};

TEST(ThreadPoolTest, SequentialTasksReuseOneThread) {
  CountingStarter starter;
  ThreadPool pool(starter.get());
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.Go([&] { done.set_value(); }));
    done.get_future().wait();
    // The thread counts as idle only once it waits again; the next Go may come first and
    // start one more, but never one per task.
    ASSERT_TRUE(testutil::Eventually([&] { return pool.Idle() == pool.Threads(); }));
  }
  EXPECT_EQ(starter.starts.load(), 1);
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(ThreadPoolTest, ATaskNeverWaitsBehindARunningOne) {
  CountingStarter starter;
  ThreadPool pool(starter.get());
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Go([&] {
      std::unique_lock lk(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return entered == 5; })) << "all five run at once";
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(starter.starts.load(), 5);
  EXPECT_TRUE(testutil::Eventually([&] { return pool.Idle() == 5; }));
}

TEST(ThreadPoolTest, ARefusedStartFailsGoWithoutRunningTheTask) {
  CountingStarter starter;
  ThreadPool pool(starter.get());
  starter.refuse = true;
  std::atomic<bool> ran{false};
  auto st = pool.Go([&] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Resource temporarily unavailable");
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(ran.load());

  // An idle thread takes work without a start, refused or not.
  starter.refuse = false;
  std::promise<void> first;
  ASSERT_TRUE(pool.Go([&] { first.set_value(); }));
  first.get_future().wait();
  ASSERT_TRUE(testutil::Eventually([&] { return pool.Idle() == 1; }));
  starter.refuse = true;
  std::promise<void> second;
  ASSERT_TRUE(pool.Go([&] { second.set_value(); }));
  EXPECT_EQ(second.get_future().wait_for(60s), std::future_status::ready);
}

TEST(ThreadPoolTest, IdleThreadsEndAfterTheirKeepTime) {
  ThreadPool pool(StartThread, 20ms);
  std::promise<void> done;
  ASSERT_TRUE(pool.Go([&] { done.set_value(); }));
  done.get_future().wait();
  EXPECT_TRUE(testutil::Eventually([&] { return pool.Threads() == 0; }));
}

TEST(ThreadPoolTest, ATaskMayOutliveItsPool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    ThreadPool pool;
    ASSERT_TRUE(pool.Go([released, &finished] {
      released.wait();
      finished = true;
    }));
  }
  release.set_value();
  EXPECT_TRUE(testutil::Eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace nimbrook::base
