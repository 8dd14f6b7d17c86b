#include "cmd/agent/state_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::agentcmd {
namespace {

using namespace std::chrono_literals;

// Another agent, as the kernel sees it: a child process holding the directory's lock until the
// test ends it.
struct OtherAgent {
  pid_t pid = -1;
  explicit OtherAgent(const std::string& dir) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherAgent() { stop(); }
};

// The second agent on a state directory waits, says so once, then gives up naming the first
// by its pid; a first that ends meanwhile (a restart's overlap, or a crash) lets it in.
TEST(StateLockTest, ASecondAgentWaitsThenNamesTheFirst) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  {
    OtherAgent first(dir);
    base::CapturedLog cap;
    auto s = LockStateDir(dir, 300ms, cap.logger());
    ASSERT_FALSE(s);
    EXPECT_TRUE(isAnotherAgent(s.error()));
    EXPECT_EQ(s.error().message(),
              "another agent (pid " + std::to_string(first.pid) + ") is running on " + dir);
    const auto waiting =
        cap.find("another agent holds the state directory; waiting for it to stop");
    ASSERT_EQ(waiting.size(), 1u) << cap.lines().size();
    EXPECT_EQ(waiting[0]["pid"], first.pid);
    EXPECT_EQ(waiting[0]["dir"], dir);
  }
  {
    OtherAgent first(dir);
    std::thread crash([&] {
      std::this_thread::sleep_for(200ms);
      first.stop();
    });
    base::CapturedLog cap;
    auto s = LockStateDir(dir, 60s, cap.logger());
    crash.join();
    EXPECT_TRUE(s) << s.error().message();
  }
}

// The lock needs no room in the directory: a read-only one locks. A missing one holds nothing
// to guard and is left missing; one that cannot be opened is an error of its own kind.
TEST(StateLockTest, LocksWithoutWritingIntoTheDirectory) {
  testutil::TempDir tmp;
  const std::string readOnly = tmp.path() + "/ro";
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0500), 0);
  base::CapturedLog cap;
  ASSERT_TRUE(LockStateDir(readOnly, 0ms, cap.logger()));
  // Held: a second open of the directory cannot take it.
  const int probe = ::open(readOnly.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);

  const std::string missing = tmp.path() + "/absent";
  ASSERT_TRUE(LockStateDir(missing, 0ms, cap.logger()));
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "the lock made the directory";

  const std::string file = tmp.path() + "/file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto s = LockStateDir(file, 0ms, cap.logger());
  ASSERT_FALSE(s);
  EXPECT_FALSE(isAnotherAgent(s.error()));
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
}  // namespace nimbrook::agentcmd
