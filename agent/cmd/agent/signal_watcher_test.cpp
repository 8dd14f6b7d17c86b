#include "cmd/agent/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/testutil/eventually.h"

namespace nimbrook::agentcmd {
namespace {

using namespace std::chrono_literals;

// The watcher owns process-wide signal state, so every case runs in a forked child that
// reports through its exit code (0 = as expected; any other value names the failed check).
int runInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// True once the watcher has taken sig off the process's pending set.
bool consumed(int sig) {
  return testutil::Eventually([sig] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 0;
  });
}

std::atomic<int> calls{0};
std::atomic<int> lastSignal{0};

void record(int sig) {
  lastSignal = sig;
  ++calls;
}

TEST(SignalWatcher, BeforeArmingASignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    const int status = runInChild([sig] {
      if (!installSignalWatcher()) return 98;
      ::kill(::getpid(), sig);
      std::this_thread::sleep_for(10s);  // reached only when the signal did not end us
      return 99;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

std::atomic<int> hangups{0};

TEST(SignalWatcher, OnceArmedAHangupIsReportedAndStopsNothing) {
  const int status = runInChild([] {
    if (!installSignalWatcher()) return 98;
    armSignalWatcher(record, [] { ++hangups; });
    for (int i = 1; i <= 2; ++i) {
      ::kill(::getpid(), SIGHUP);
      if (!testutil::Eventually([i] { return hangups == i; })) return 10 + i;
    }
    if (calls != 0) return 20;
    ::kill(::getpid(), SIGTERM);
    if (!testutil::Eventually([] { return calls > 0; })) return 21;
    return lastSignal == SIGTERM ? 0 : 22;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalWatcher, FirstSignalRunsAndLaterOnesAreIgnored) {
  const int status = runInChild([] {
    if (!installSignalWatcher()) return 98;
    armSignalWatcher(record);
    ::kill(::getpid(), SIGINT);
    if (!testutil::Eventually([] { return calls > 0; })) return 10;
    if (lastSignal != SIGINT) return 11;
    for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
      ::kill(::getpid(), sig);
      if (!consumed(sig)) return 12;
    }
    return calls == 1 && lastSignal == SIGINT ? 0 : 13;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<int> seconds{0};

TEST(SignalWatcher, SecondSignalCutsOnceAndLaterOnesAreIgnored) {
  const int status = runInChild([] {
    if (!installSignalWatcher()) return 98;
    armSignalWatcher(record, {}, [](int sig) {
      lastSignal = sig;
      ++seconds;
    });
    ::kill(::getpid(), SIGTERM);
    if (!testutil::Eventually([] { return calls > 0; })) return 10;
    ::kill(::getpid(), SIGINT);
    if (!testutil::Eventually([] { return seconds > 0; })) return 11;
    if (lastSignal != SIGINT) return 12;
    for (int sig : {SIGTERM, SIGINT}) {
      ::kill(::getpid(), sig);
      if (!consumed(sig)) return 13;
    }
    return calls == 1 && seconds == 1 ? 0 : 14;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalWatcher, Names) {
  EXPECT_EQ(signalName(SIGINT), "SIGINT");
  EXPECT_EQ(signalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(signalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(signalName(SIGUSR1), "signal 10");
}

}  // namespace
}  // namespace nimbrook::agentcmd
