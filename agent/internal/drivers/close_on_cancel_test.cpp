#include "internal/drivers/close_on_cancel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrook::drivers {
namespace {

using namespace std::chrono_literals;

// Records every Close in a shared log, so tests see which objects closed and in what order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> closed;  // guarded by mu
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return closed;
  }
};

struct FakeConn {
  Recorder* rec;
  std::string name;
  void Close() {
    std::lock_guard lk(rec->mu);
    rec->closed.push_back(name);
  }
};

// Close returning a failure, as a session's Close may; the watcher ignores it.
struct FailingConn {
  std::atomic<int> calls{0};
  base::Status Close() {
    calls++;
    return base::Fail(base::Error("already closed"));
  }
};

TEST(CloseOnCancel, StopBeforeCancelClosesNothing) {
  Recorder rec;
  FakeConn a{&rec, "a"};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    auto watch = CloseOnCancel(ctx, &a);
    watch.Stop();
    watch.Stop();  // a second stop does nothing
  }
  cancel();
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  { auto watch = CloseOnCancel(ctx2, &a); }  // the destructor stops too
  cancel2();
  EXPECT_TRUE(rec.get().empty());
}

TEST(CloseOnCancel, CancelClosesEachPresentObjectOnceInOrderAndStopWaits) {
  Recorder rec;
  FakeConn a{&rec, "a"}, c{&rec, "c"};
  FakeConn* absent = nullptr;
  FailingConn failing;

  std::promise<void> entered, release;
  auto release_f = release.get_future();
  struct Blocking {
    std::promise<void>* entered;
    std::shared_future<void> release;
    Recorder* rec;
    void Close() {
      entered->set_value();
      release.wait();
      std::lock_guard lk(rec->mu);
      rec->closed.push_back("b");
    }
  } b{&entered, release_f.share(), &rec};

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto watch = CloseOnCancel(ctx, &a, absent, &failing, &b, &c);
  cancel();
  entered.get_future().wait();  // the watcher is inside b's Close

  std::atomic<bool> stopped{false};
  std::vector<std::string> seen_at_stop;
  std::thread stopper([&] {
    watch.Stop();
    seen_at_stop = rec.get();
    stopped = true;
  });
  EXPECT_FALSE(stopped.load());
  release.set_value();
  stopper.join();

  EXPECT_EQ(seen_at_stop, (std::vector<std::string>{"a", "b", "c"}))
      << "stop returned only after every Close had finished";
  EXPECT_EQ(failing.calls.load(), 1);
  cancel();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CloseOnCancel, AlreadyEndedAndDeadlineContextsClose) {
  Recorder rec;
  FakeConn a{&rec, "a"};
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto w1 = CloseOnCancel(ended, &a);
  w1.Stop();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"a"}));

  FakeConn d{&rec, "deadline"};
  auto [timed, stop_timer] = base::Context::WithTimeout(base::Context::Background(), 1ms);
  auto w2 = CloseOnCancel(timed, &d);
  timed.Wait();
  w2.Stop();
  stop_timer();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"a", "deadline"}));
}

TEST(CloseOnCancel, FunctionListSkipsEmptyEntries) {
  std::atomic<int> n{0};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto watch = CloseOnCancel(ctx, {[&] { n++; }, nullptr, [&] { n += 10; }});
  cancel();
  watch.Stop();
  EXPECT_EQ(n.load(), 11);
}

// Stop racing the context's end: whichever wins, nothing is closed after Stop returned.
TEST(CloseOnCancel, NoCloseAfterStopReturns) {
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> closes{0};
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto watch = CloseOnCancel(ctx, {[&] { closes++; }});
    std::thread canceller([&] { cancel(); });
    watch.Stop();
    int at_stop = closes.load();
    canceller.join();
    ctx.Wait();
    EXPECT_EQ(closes.load(), at_stop) << "iteration " << i;
    EXPECT_LE(at_stop, 1);
  }
}

// True once the thread sleeps in the kernel ("S" in /proc), i.e. recv has blocked.
bool sleepingInKernel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// One blocked recv on a real loopback socket, woken by cancelling its watcher: how long after
// the cancel it returned, or nothing when it was still blocked after a minute.
std::optional<std::chrono::steady_clock::duration> recvWakeDelay() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  EXPECT_GE(lfd, 0);
  EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(lfd, 1), 0);
  EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SocketShutdown conn{cfd};
  auto watch = CloseOnCancel(ctx, &conn);

  std::promise<std::chrono::steady_clock::time_point> returned;
  auto returned_f = returned.get_future();
  std::atomic<pid_t> tid{0};
  ssize_t got = 1;
  std::thread reader([&] {
    char buf[16];
    tid = ::gettid();
    got = ::recv(cfd, buf, sizeof buf, 0);  // the peer never writes
    returned.set_value(std::chrono::steady_clock::now());
  });
  while (tid.load() == 0) std::this_thread::yield();
  while (!sleepingInKernel(tid.load())) std::this_thread::yield();
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  // Only the watcher can wake the reader; the minute only keeps a broken one from hanging the run.
  bool woke = returned_f.wait_for(60s) == std::future_status::ready;
  watch.Stop();
  if (!woke) ::shutdown(cfd, SHUT_RDWR);
  reader.join();
  EXPECT_LE(got, 0);
  ::close(cfd);  // the owner frees the descriptor, never the watcher
  ::close(sfd);
  ::close(lfd);
  if (!woke) return std::nullopt;
  return returned_f.get() - cancelled_at;
}

TEST(CloseOnCancel, WakesARecvBlockedOnALoopbackSocket) {
  // Every attempt must wake; the latency claim holds when one of a few attempts shows it, so a
  // scheduler stall on a loaded machine does not read as a slow watcher.
  auto best = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 5 && best >= 100ms; ++attempt) {
    auto delay = recvWakeDelay();
    ASSERT_TRUE(delay) << "recv still blocked after the context ended";
    best = std::min(best, *delay);
  }
  EXPECT_LT(best, 100ms);
}

}  // namespace
}  // namespace nimbrook::drivers
