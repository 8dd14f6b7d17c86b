#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "internal/base/scoped_after_func.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/threads.h"

namespace nimbrook::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrand] = Context::WithTimeout(child, 1h);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(IsCanceled(*grandchild.Err()));
  cancelParent();
  cancelGrand();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresAndChildInheritsEarlierDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(IsDeadlineExceeded(*child.Err()));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();
  cancelChild();
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  auto [expired, cancelExpired] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_TRUE(IsDeadlineExceeded(*expired.Err()));
  cancelChild();
  cancelExpired();
}

// Work that must outlive a time-out hangs from the lifeline a job was given, so whoever owns
// the lifeline can still end it; without one it hangs from the background.
TEST(ContextTest, LifelineIsInheritedAndEndsWhatHangsFromIt) {
  EXPECT_FALSE(Context::Background().Lifeline().Done());
  auto [root, cancelRoot] = Context::WithCancel(Context::Background());
  auto [life, cut] = Context::WithCancel(Context::Background());
  auto [job, cancelJob] = Context::WithLifeline(root, life);
  auto [step, cancelStep] = Context::WithTimeout(job, 1h);
  cancelRoot();
  EXPECT_TRUE(step.Done());
  // The step's time is over, yet what it leaves to its lifeline lives on until that is cut.
  auto [fresh, cancelFresh] = Context::WithTimeout(step.Lifeline(), 1h);
  EXPECT_FALSE(fresh.Done());
  cut();
  EXPECT_TRUE(fresh.Done());
  auto [plain, cancelPlain] = Context::WithCancel(root);
  auto [other, cancelOther] = Context::WithTimeout(plain.Lifeline(), 1h);
  EXPECT_FALSE(other.Done());
  cancelJob();
  cancelStep();
  cancelFresh();
  cancelPlain();
  cancelOther();
}

TEST(ContextTest, AfterFuncRunsOnceOrIsStopped) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  auto stopped = ctx.AfterFunc([&] { ran += 100; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  std::atomic<bool> fired{false};
  ctx.AfterFunc([&] {
    ran += 1;
    fired = true;
  });
  cancel();
  cancel();
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
}

// A callback holding a raw pointer to an object that dies with its scope never runs after it,
// however the scope ended. Under ASan a callback that ran anyway would touch freed memory.
TEST(ContextTest, AScopedAfterFuncIsDisarmedOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(const Context&, int*)> scope;
  } cases[] = {
      {"returns", [](const Context& ctx, int* p) { ScopedAfterFunc watch(ctx, [p] { ++*p; }); }},
      {"throws",
       [](const Context& ctx, int* p) {
         try {
           ScopedAfterFunc watch(ctx, [p] { ++*p; });
           throw std::bad_alloc();
         } catch (const std::bad_alloc&) {
         }
       }},
      {"stopped, then ends",
       [](const Context& ctx, int* p) {
         ScopedAfterFunc watch(ctx, [p] { ++*p; });
         EXPECT_TRUE(watch.Stop());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto owner = std::make_unique<int>(0);
    c.scope(ctx, owner.get());
    owner.reset();
    cancel();
    // Callbacks run in the order they fell due: once this one has run, an armed one has too.
    std::atomic<bool> probe{false};
    auto last = ctx.AfterFunc([&] { probe = true; });
    ASSERT_TRUE(testutil::Eventually([&] { return probe.load(); }));
    last.Stop();
  }
}

TEST(ContextTest, StopWaitsForARunningAfterFunc) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto h = ctx.AfterFunc([&] {
    entered = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  cancel();
  while (!entered) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load());  // what the callback uses may be freed now

  // A callback that stops its own handle does not wait for itself.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  AfterFuncHandle self;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::unique_lock lk(mu);
  self = ctx2.AfterFunc([&] {
    std::lock_guard g(mu);
    self.Stop();
    done = true;
  });
  lk.unlock();
  cancel2();
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

TEST(ContextTest, ThousandsOfCallbacksAtCancelShareAFewThreads) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  constexpr int kCallbacks = 2000;
  std::atomic<int> ran{0};
  std::atomic<size_t> peak{0};
  const size_t before = testutil::ThreadCount();
  std::vector<AfterFuncHandle> handles;
  for (int i = 0; i < kCallbacks; ++i) {
    handles.push_back(ctx.AfterFunc([&, i] {
      if (i % 50 == 0) {
        size_t now = testutil::ThreadCount();
        for (size_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
      }
      ++ran;
    }));
  }
  cancel();
  ASSERT_TRUE(testutil::Eventually([&] { return ran.load() == kCallbacks; }));
  for (auto& h : handles) EXPECT_FALSE(h.Stop());
  EXPECT_LE(peak.load(), before + 4) << "callbacks ran on a thread each";
  // One registered after the end runs as well.
  std::atomic<bool> late{false};
  ctx.AfterFunc([&] { late = true; });
  EXPECT_TRUE(testutil::Eventually([&] { return late.load(); }));
}

TEST(ContextTest, StopRunsADueCallbackStillWaitingItsTurnOnItsOwnThread) {
  // Four slow callbacks hold every runner, so the fifth waits in line.
  auto [busy, cancelBusy] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  std::vector<AfterFuncHandle> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.push_back(busy.AfterFunc([&] {
      std::unique_lock lk(mu);
      ++entered;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }));
  }
  cancelBusy();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return entered == 4; }));
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  std::thread::id ranOn;
  auto h = ctx.AfterFunc([&] {
    ranOn = std::this_thread::get_id();
    ++ran;
  });
  cancel();
  // The context has ended, so the callback runs before Stop returns: here, since every
  // runner is busy (a callback may so stop another without waiting on the lane).
  EXPECT_FALSE(h.Stop());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // So does one registered after the end: Stop does not return before it has run.
  auto late = ctx.AfterFunc([&] {
    ranOn = std::this_thread::get_id();
    ++ran;
  });
  EXPECT_FALSE(late.Stop());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : blockers) EXPECT_FALSE(b.Stop());
  std::atomic<bool> after{false};
  ctx.AfterFunc([&] { after = true; });
  ASSERT_TRUE(testutil::Eventually([&] { return after.load(); }));
  EXPECT_EQ(ran.load(), 2) << "the lane does not run them again";
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace nimbrook::base
