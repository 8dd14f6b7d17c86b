#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(FilesTest, ReadMissingFileTellsNotExist) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsNotExist());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// Anything but a regular file is refused at once; a FIFO must not block the read in open
// (a configuration or credential path pointing at one used to hang start-up for ever).
TEST_F(FilesTest, ReadRefusesAnythingButARegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_TRUE(MkdirAll(sub, 0700));
  for (const std::string& p : {fifo, std::string("/dev/null"), sub}) {
    SCOPED_TRACE(p);
    auto pending = std::async(std::launch::async, [p] { return ReadFile(p); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the stuck reader so the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "the read blocked";
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + p + ": not a regular file");
    EXPECT_FALSE(r.error().IsNotExist());
  }
}

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndRemovesLeftoverTemp) {
  std::string path = dir_ + "/config.yaml";
  std::string tmp = path + ".tmp";
  ASSERT_TRUE(WriteFileAtomic(path, "old", {.mode = 0644}));
  // A leftover temp file with a loose mode must not be reused.
  ASSERT_TRUE(WriteFileAtomic(tmp, "stale", {.mode = 0666}));
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0600, .temp_path = tmp}));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(FileExists(tmp));
  auto big = ReadFile(path, 2);
  EXPECT_FALSE(big);
}

// The replacement keeps the former file's owner and group (root only: only root may chown).
TEST_F(FilesTest, OwnerFromCarriesTheFormerOwnerAcross) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = dir_ + "/auth.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.owner_from = path}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // No former file: the writer's own owner, and no failure.
  std::string fresh = dir_ + "/fresh.yaml";
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", {.owner_from = fresh}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FilesTest, NoReplaceRefusesExistingTarget) {
  std::string path = dir_ + "/sealed";
  ASSERT_TRUE(WriteFileAtomic(path, "first", {.mode = 0600, .no_replace = true}));
  auto again = WriteFileAtomic(path, "second", {.mode = 0600, .no_replace = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));
  ASSERT_NE(again.error().payload<AtomicWriteStage>(), nullptr);
  EXPECT_EQ(*again.error().payload<AtomicWriteStage>(), AtomicWriteStage::Rename);
  EXPECT_EQ(*ReadFile(path), "first");
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FilesTest, UnwritableDirectoryFailsAtCreate) {
  if (geteuid() == 0) {
    // root ignores directory modes; a missing directory fails the same step.
    auto r = WriteFileAtomic(dir_ + "/missing/x", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().payload<AtomicWriteStage>(), AtomicWriteStage::Create);
    return;
  }
  ::chmod(dir_.c_str(), 0500);
  auto r = WriteFileAtomic(dir_ + "/x", "x");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().payload<AtomicWriteStage>(), AtomicWriteStage::Create);
}

TEST_F(FilesTest, MkdirAllAndDirName) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(DirName("/etc/x.yaml"), "/etc");
  EXPECT_EQ(DirName("x.yaml"), ".");
  EXPECT_EQ(DirName("/x"), "/");
}

}  // namespace
}  // namespace nimbrook::base
