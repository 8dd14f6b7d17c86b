// Writers of one credential store in different processes: the write lock, the re-read under
// it, and the key file's own checks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/auth/auth.h"
#include "internal/auth/auth_test_util.h"

namespace nimbrook::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Exists;
using testutil::Mode;
using testutil::ReadAll;
using testutil::ThreeRouters;
using testutil::WriteFile;

class WritersTest : public testutil::TempDirTest {
 protected:
  // A child process that takes the lock, says so on a pipe, and keeps it until told to go.
  struct Holder {
    pid_t pid = -1;
    int release = -1;  // written to (or closed) to let the child go
  };
  Holder holdInChild() {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto lock = LockForWrite(path_);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    return {pid, go[1]};
  }
  void let(Holder& h) {
    ::close(h.release);
    int status = 0;
    EXPECT_EQ(::waitpid(h.pid, &status, 0), h.pid);
  }
};

// One writer at a time across processes; a writer that cannot have the lock in time says who
// holds it and saves nothing.
TEST_F(WritersTest, TheLockIsHeldAcrossProcesses) {
  Holder h = holdInChild();
  const auto start = std::chrono::steady_clock::now();
  auto waited = LockForWrite(path_, 200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), path_ + " is being written by another process (it holds " +
                                          LockPath(path_) +
                                          "); nothing was saved — try again when it is done");
  let(h);
  auto got = LockForWrite(path_, 200ms);
  ASSERT_TRUE(got) << got.error().message();

  // Released when the holder goes.
  auto moved = std::move(*got);
  { auto inner = std::move(moved); }
  EXPECT_TRUE(LockForWrite(path_, 0ms));
}

// The lock file is opened, never truncated, never followed, and only a regular file will do.
// A narrow umask does not keep the service user out of a lock file root made.
TEST_F(WritersTest, TheLockFileIsNeverTruncatedFollowedOrNarrowed) {
  const mode_t old = ::umask(077);
  ASSERT_TRUE(LockForWrite(path_));
  ::umask(old);
  EXPECT_EQ(Mode(LockPath(path_)), 0644u);
  WriteFile(LockPath(path_), "left as it is");
  ASSERT_TRUE(LockForWrite(path_));
  EXPECT_EQ(ReadAll(LockPath(path_)), "left as it is");

  ASSERT_EQ(::unlink(LockPath(path_).c_str()), 0);
  const std::string victim = dir_ + "/victim";
  WriteFile(victim, "root's");
  ASSERT_EQ(::symlink(victim.c_str(), LockPath(path_).c_str()), 0);
  auto link = LockForWrite(path_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "lock file " + LockPath(path_) + " is a symbolic link — refuse to use it");
  ASSERT_EQ(::unlink(LockPath(path_).c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/not-yet").c_str(), LockPath(path_).c_str()), 0);
  EXPECT_FALSE(LockForWrite(path_));
  EXPECT_FALSE(Exists(dir_ + "/not-yet"));
  EXPECT_EQ(ReadAll(victim), "root's");

  ASSERT_EQ(::unlink(LockPath(path_).c_str()), 0);
  ASSERT_EQ(::mkfifo(LockPath(path_).c_str(), 0600), 0);
  auto fifo = LockForWrite(path_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "lock file " + LockPath(path_) + " is not a regular file — refuse to use it");

  if (::geteuid() != 0) return;
  // Another user's lock file is used as it is: never given to root.
  ASSERT_EQ(::unlink(LockPath(path_).c_str()), 0);
  WriteFile(LockPath(path_), "");
  ASSERT_EQ(::chown(LockPath(path_).c_str(), 4242, 4242), 0);
  ASSERT_TRUE(LockForWrite(path_));
  struct stat st {};
  ASSERT_EQ(::stat(LockPath(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
}

// A writer that loaded the store, then saves under the lock: whatever another writer did
// meanwhile makes it refuse and save nothing; it never merges.
TEST_F(WritersTest, AWriterWhoseFileChangedSavesNothing) {
  AuthFile mine = ThreeRouters();
  mine.Routers[0].Password = "mine";
  AuthFile theirs = ThreeRouters();
  theirs.Routers[1].Password = "theirs";
  const struct {
    const char* name;
    bool sealedAtLoad;
    std::function<void()> before;     // the store as the writer finds it
    std::function<void()> meanwhile;  // another writer between load and save
    std::string refused;              // the file named; empty: saved
  } cases[] = {
      {"nobody else wrote", false, [&] { ASSERT_TRUE(Save(path_, ThreeRouters())); }, [] {}, ""},
      {"nothing there, nobody else wrote", false, [] {}, [] {}, ""},
      {"another writer saved the plaintext file", false,
       [&] { ASSERT_TRUE(Save(path_, ThreeRouters())); }, [&] { ASSERT_TRUE(Save(path_, theirs)); },
       path_},
      {"another writer made the file", false, [] {}, [&] { ASSERT_TRUE(Save(path_, theirs)); },
       path_},
      {"another writer sealed it", false, [&] { ASSERT_TRUE(Save(path_, ThreeRouters())); },
       [&] { ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_)); }, sealed_},
      {"another writer re-sealed it", true,
       [&] {
         ASSERT_TRUE(Save(path_, ThreeRouters()));
         ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_));
       },
       [&] { ASSERT_TRUE(SaveEncrypted(sealed_, key_, theirs)); }, sealed_},
      {"the sealed copy, unchanged", true,
       [&] {
         ASSERT_TRUE(Save(path_, ThreeRouters()));
         ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_));
       },
       [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {path_, sealed_, key_}) std::filesystem::remove(p);
    c.before();
    auto loaded = LoadForEdit(path_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->sealed, c.sealedAtLoad);
    EXPECT_EQ(loaded->path, c.sealedAtLoad ? sealed_ : path_);
    c.meanwhile();
    const std::string before = Exists(c.refused) ? ReadAll(c.refused) : "";
    auto lock = LockForWrite(path_);
    ASSERT_TRUE(lock) << lock.error().message();
    auto saved = SaveEdited(*lock, *loaded, mine);
    if (c.refused.empty()) {
      ASSERT_TRUE(saved) << saved.error().message();
      auto back = c.sealedAtLoad ? LoadEncrypted(sealed_, key_) : Load(path_);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, mine);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              c.refused +
                  " changed since it was loaded (another writer saved meanwhile); nothing was "
                  "saved — run again to edit what it holds now");
    EXPECT_EQ(ReadAll(c.refused), before);
  }
}

// The key file is reached through trusted links only and must be a regular file of its own;
// what is refused is never read as a key and never given away.
TEST_F(WritersTest, KeyFileThatIsNoPlainFileIsRefused) {
  ASSERT_TRUE(Save(path_, ThreeRouters()));
  const std::string other = dir_ + "/other";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a directory", [&] { ASSERT_EQ(::mkdir(key_.c_str(), 0700), 0); },
       "encryption key file " + key_ + " is not a regular file — refuse to use it"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key_.c_str(), 0600), 0); },
       "encryption key file " + key_ + " is not a regular file — refuse to use it"},
      {"a second name of another file",
       [&] {
         WriteFile(other, std::string(64, 'k'));
         ASSERT_EQ(::link(other.c_str(), key_.c_str()), 0);
       },
       "encryption key file " + key_ + " has other hard links — refuse to use it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(key_);
    std::filesystem::remove_all(other);
    c.make();
    auto ensured = EnsureEncryptionKey(key_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), c.want);
    auto sealed = EncryptAuthFile(path_, sealed_, key_);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), c.want);
    auto resealed = SaveEncrypted(sealed_, key_, ThreeRouters());
    ASSERT_FALSE(resealed);
    EXPECT_EQ(resealed.error().message(), c.want);
    EXPECT_FALSE(Exists(sealed_));
  }
  // A link to a key made beside it is followed.
  std::filesystem::remove_all(key_);
  std::filesystem::remove_all(other);
  ASSERT_EQ(::symlink("keys/k", key_.c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/keys").c_str(), 0700), 0);
  auto made = EnsureEncryptionKey(key_);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ReadAll(dir_ + "/keys/k"), *made);
  EXPECT_TRUE(std::filesystem::is_symlink(key_));
}

// As root: a key link the service user (4242) planted is never followed, whatever it points
// at; root's file keeps its owner and content.
TEST_F(WritersTest, PlantedKeyLinkNeverReachesRootsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  ASSERT_TRUE(Save(path_, ThreeRouters()));
  ASSERT_EQ(::chown(path_.c_str(), 4242, 4242), 0);
  const std::string rootDir = dir_ + "/root-only";
  ASSERT_EQ(::mkdir(rootDir.c_str(), 0700), 0);
  const std::string victim = rootDir + "/shadow";
  WriteFile(victim, std::string(40, 's'));
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  for (const std::string& target : {victim, rootDir + "/not-yet"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(key_);
    ASSERT_EQ(::symlink(target.c_str(), key_.c_str()), 0);
    ASSERT_EQ(::lchown(key_.c_str(), 4242, 4242), 0);
    auto sealed = EncryptAuthFile(path_, sealed_, key_);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(),
              "reading encryption key file " + key_ + ": refusing to follow link " + key_ +
                  ": it belongs to uid 4242, not to root or to the user running this tool");
    EXPECT_FALSE(Exists(sealed_));
  }
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(victim), std::string(40, 's'));
  EXPECT_FALSE(Exists(rootDir + "/not-yet"));

  // The same link planted for the credential file: an editor learns before it asks anything.
  std::filesystem::remove(key_);
  const std::string cred = dir_ + "/planted.yaml";
  ASSERT_EQ(::symlink(victim.c_str(), cred.c_str()), 0);
  ASSERT_EQ(::lchown(cred.c_str(), 4242, 4242), 0);
  auto edit = LoadForEdit(cred);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(),
            "reading auth file " + cred + ": refusing to follow link " + cred +
                ": it belongs to uid 4242, not to root or to the user running this tool");
  auto sealing = EncryptAuthFile(cred, EncryptedPath(cred), EncryptionKeyPath(cred));
  ASSERT_FALSE(sealing);
  EXPECT_THAT(sealing.error().message(), HasSubstr("refusing to follow link " + cred + ": "));
  EXPECT_FALSE(Save(cred, ThreeRouters()));
  EXPECT_EQ(ReadAll(victim), std::string(40, 's'));
}

}  // namespace
}  // namespace nimbrook::auth
