#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/auth_test_util.h"

namespace nimbrook::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::Exists;
using testutil::Mode;
using testutil::ReadAll;
using testutil::ThreeRouters;
using testutil::WriteFile;

class SealTest : public testutil::TempDirTest {
 protected:
  std::string alreadyExists() const {
    return "encrypted file already exists at " + sealed_ +
           " — remove it first if you want to re-encrypt";
  }
  // Runs fn in a child process (so limits and identities stay there) and returns what it
  // wrote to the pipe.
  template <class F>
  std::string inChild(F fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = fn();
      ssize_t ignored = ::write(fds[1], out.data(), out.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }

  // Seals in a child whose file-size limit the key (64 bytes) fits under and the sealed copy
  // does not; its error, or "sealed".
  std::string sealOverFileSizeLimit() {
    return inChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {
        200, 200
      };
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto n = EncryptAuthFile(path_, sealed_, key_);
      return n.has_value() ? std::string("sealed") : n.error().message();
    });
  }
};

TEST_F(SealTest, SealsThreeEntriesWithTightFiles) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  const std::string plaintext = ReadAll(path_);

  auto n = EncryptAuthFile(path_, sealed_, key_);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3u);

  EXPECT_EQ(Mode(sealed_), 0600u);
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_EQ(ReadAll(key_).size(), 64u);
  EXPECT_EQ(ReadAll(path_), plaintext);  // the plaintext file is left to the operator

  YAML::Node f = YAML::Load(ReadAll(sealed_));
  std::vector<std::string> keys;
  for (const auto& kv : f) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "salt", "nonce", "ciphertext"}));
  EXPECT_THAT(ReadAll(sealed_), StartsWith("version: 2\n"));
  EXPECT_EQ(testutil::B64Decode(f["salt"].as<std::string>()).size(), 32u);
  EXPECT_EQ(testutil::B64Decode(f["nonce"].as<std::string>()).size(), 12u);
  // Ciphertext is the plaintext's length plus the 16-byte tag.
  EXPECT_EQ(testutil::B64Decode(f["ciphertext"].as<std::string>()).size(), plaintext.size() + 16);
  EXPECT_THAT(ReadAll(sealed_), ::testing::Not(HasSubstr("s3cret")));

  auto opened = LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, ThreeRouters());
  // Sealing held the store's write lock: its file stays, empty, for every writer to open.
  EXPECT_EQ(ReadAll(LockPath(path_)), "");
  EXPECT_EQ(Mode(LockPath(path_)), 0644u);
  EXPECT_THAT(testutil::OtherNames(
                  dir_, {"auth.yaml", "auth.yaml.encrypted", "auth.yaml.key", "auth.yaml.lock"}),
              IsEmpty());
}

// Re-sealing keeps the key, draws a fresh salt and nonce, keeps the copy's owner, and never
// makes a key of its own.
TEST_F(SealTest, SaveEncryptedReSealsUnderTheSameKey) {
  AuthFile none;
  auto noKey = SaveEncrypted(sealed_, key_, none);
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().message(), StartsWith("reading encryption key file: "));
  EXPECT_FALSE(Exists(key_));
  EXPECT_FALSE(Exists(sealed_));

  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  const std::string key = ReadAll(key_);
  const std::string before = ReadAll(sealed_);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(sealed_.c_str(), 65534, 65534), 0);
  }

  AuthFile changed = ThreeRouters();
  changed.Routers[0].Password = "rotated";
  ASSERT_TRUE(SaveEncrypted(sealed_, key_, changed).has_value());
  EXPECT_EQ(ReadAll(key_), key);
  EXPECT_EQ(Mode(sealed_), 0600u);
  YAML::Node a = YAML::Load(before), b = YAML::Load(ReadAll(sealed_));
  EXPECT_NE(a["salt"].as<std::string>(), b["salt"].as<std::string>());
  EXPECT_NE(a["nonce"].as<std::string>(), b["nonce"].as<std::string>());
  auto opened = LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, changed);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(sealed_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_THAT(testutil::OtherNames(
                  dir_, {"auth.yaml", "auth.yaml.encrypted", "auth.yaml.key", "auth.yaml.lock"}),
              IsEmpty());
}

TEST_F(SealTest, SecondSealingRefusesAndChangesNothing) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  const std::string sealed_before = ReadAll(sealed_);
  const std::string key_before = ReadAll(key_);

  auto again = EncryptAuthFile(path_, sealed_, key_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), alreadyExists());
  EXPECT_EQ(ReadAll(sealed_), sealed_before);
  EXPECT_EQ(ReadAll(key_), key_before);

  // Anything at the sealed path counts, a dangling link included.
  ASSERT_EQ(::unlink(sealed_.c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", sealed_.c_str()), 0);
  auto link = EncryptAuthFile(path_, sealed_, key_);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), alreadyExists());
}

TEST_F(SealTest, NothingToSealMakesNoKey) {
  struct Case {
    const char* name;
    bool write_empty;
  };
  for (const Case c : {Case{"missing plaintext", false}, Case{"empty plaintext", true}}) {
    SCOPED_TRACE(c.name);
    if (c.write_empty) {
      ASSERT_TRUE(Save(path_, AuthFile{}).has_value());
    }
    auto n = EncryptAuthFile(path_, sealed_, key_);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(),
              "plaintext auth file " + path_ + " has no router entries — nothing to encrypt");
    EXPECT_FALSE(Exists(key_));
    EXPECT_FALSE(Exists(sealed_));
  }
  WriteFile(path_, "routers: [\n");
  auto corrupt = EncryptAuthFile(path_, sealed_, key_);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_THAT(corrupt.error().message(),
              StartsWith("loading plaintext auth file: parsing auth file " + path_ + ": "));
  EXPECT_FALSE(Exists(key_));
}

TEST_F(SealTest, ExistingKeyFileLengths) {
  struct Case {
    size_t len;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{31, false}, Case{32, true}, Case{100, true}}) {
    SCOPED_TRACE(c.len);
    TearDown();
    SetUp();
    ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
    std::string key;
    for (size_t i = 0; i < c.len; ++i) key.push_back(static_cast<char>(i * 7 + 1));
    WriteFile(key_, key);
    auto n = EncryptAuthFile(path_, sealed_, key_);
    if (!c.accepted) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(),
                "encryption key file " + key_ +
                    " is shorter than 32 bytes — refuse to use it (delete and re-mint with "
                    "--encrypt-auth if intentional)");
      EXPECT_FALSE(Exists(sealed_));
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(ReadAll(key_), key);  // used as it is, never re-minted
    ASSERT_TRUE(LoadEncrypted(sealed_, key_).has_value());
    // Every byte is key material: changing the last one breaks opening.
    key.back() ^= 0x01;
    WriteFile(key_, key);
    auto opened = LoadEncrypted(sealed_, key_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message(), HasSubstr("authentication failed"));
  }
}

TEST_F(SealTest, EverySealingDrawsFreshSaltAndNonce) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  YAML::Node first = YAML::Load(ReadAll(sealed_));
  const std::string key = ReadAll(key_);
  ASSERT_EQ(::rename(sealed_.c_str(), (dir_ + "/first").c_str()), 0);

  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  YAML::Node second = YAML::Load(ReadAll(sealed_));
  EXPECT_EQ(ReadAll(key_), key);
  for (const char* field : {"salt", "nonce", "ciphertext"}) {
    EXPECT_NE(first[field].as<std::string>(), second[field].as<std::string>()) << field;
  }
  EXPECT_EQ(*LoadEncrypted(dir_ + "/first", key_), *LoadEncrypted(sealed_, key_));
}

TEST_F(SealTest, InterruptedWriteLeavesNoPartialSealedCopy) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  std::string err = sealOverFileSizeLimit();
  EXPECT_THAT(err, StartsWith("writing " + sealed_ + ": write "));
  EXPECT_THAT(err, HasSubstr("file too large"));
  EXPECT_FALSE(Exists(sealed_));
  EXPECT_THAT(testutil::OtherNames(dir_, {"auth.yaml", "auth.yaml.key", "auth.yaml.lock"}),
              IsEmpty());

  // The key made on the way stays and the next run uses it.
  const std::string key = ReadAll(key_);
  ASSERT_EQ(key.size(), 64u);
  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  EXPECT_EQ(ReadAll(key_), key);
  EXPECT_EQ(*LoadEncrypted(sealed_, key_), ThreeRouters());
}

TEST_F(SealTest, ConcurrentSealingsLeaveOneOpenableCopy) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  for (int round = 0; round < 20; ++round) {
    ::unlink(sealed_.c_str());
    ::unlink(key_.c_str());
    constexpr int kWriters = 6;
    std::atomic<int> ready{0};
    std::vector<base::Result<size_t>> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        results[i] = EncryptAuthFile(path_, sealed_, key_);
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& r : results) {
      if (r.has_value()) {
        ++ok;
        continue;
      }
      // Losers either saw a sealed copy or lost the race to mint the key.
      const std::string& m = r.error().message();
      EXPECT_TRUE(m == alreadyExists() ||
                  m.starts_with("writing encryption key file " + key_ + ": link "))
          << m;
    }
    EXPECT_EQ(ok, 1) << "round " << round;
    auto opened = LoadEncrypted(sealed_, key_);
    ASSERT_TRUE(opened.has_value()) << "round " << round << ": " << opened.error().message();
    EXPECT_EQ(*opened, ThreeRouters());
  }
  EXPECT_THAT(testutil::OtherNames(
                  dir_, {"auth.yaml", "auth.yaml.encrypted", "auth.yaml.key", "auth.yaml.lock"}),
              IsEmpty());
}

constexpr uid_t kOwnerUID = 12345;
constexpr gid_t kOwnerGID = 23456;

// The sealed copy and the key go to the plaintext file's owner and group, readable by the
// group only when the plaintext file is. The key has them before the sealed copy is in place:
// a run cut short between the two (here: the sealed copy's write is over the file-size limit)
// leaves a key the readers can already read, and no sealed copy, so lookups keep the plaintext.
TEST_F(SealTest, KeyAndSealedCopyGoToThePlaintextReadersKeyFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const struct {
    const char* name;
    mode_t plainMode;
    std::optional<mode_t> existingKey;  // a key of root's made beforehand, with this mode
    mode_t want;
  } cases[] = {
      {"private plaintext, new key", 0600, std::nullopt, 0600},
      {"group-readable plaintext, new key", 0640, std::nullopt, 0640},
      {"group-readable plaintext, root's own key", 0640, 0600, 0640},
      {"private plaintext, a key others could read", 0600, 0644, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
    ASSERT_EQ(::chown(path_.c_str(), kOwnerUID, kOwnerGID), 0);
    ASSERT_EQ(::chmod(path_.c_str(), c.plainMode), 0);
    if (c.existingKey) {
      WriteFile(key_, std::string(64, 'k'));
      ASSERT_EQ(::chmod(key_.c_str(), *c.existingKey), 0);
    }
    auto readers = [&](const std::string& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, kOwnerUID) << p;
      EXPECT_EQ(st.st_gid, kOwnerGID) << p;
      EXPECT_EQ(st.st_mode & 07777, c.want) << p;
    };
    EXPECT_THAT(sealOverFileSizeLimit(), HasSubstr("file too large"));
    EXPECT_FALSE(Exists(sealed_));
    readers(key_);

    ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
    readers(key_);
    readers(sealed_);
  }
}

// A user who may not give files away seals nothing for readers it cannot reach: neither a new
// key nor the sealed copy is put in place under the wrong owner, and an existing key it cannot
// give to them stays as it was.
TEST_F(SealTest, ReadersThatCannotBeSetGetNothingSealed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path_.c_str(), kOwnerUID, kOwnerGID), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto asNobody = [&] {
    return inChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        return std::string("could not drop privileges");
      }
      auto n = EncryptAuthFile(path_, sealed_, key_);
      return n.has_value() ? std::string("sealed") : n.error().message();
    });
  };
  EXPECT_EQ(asNobody(), "nothing sealed: chown of encryption key " + key_ +
                            " failed (the agent service user may not be able to read it): chown " +
                            key_ + " to 12345:23456: operation not permitted");
  EXPECT_FALSE(Exists(key_));
  EXPECT_FALSE(Exists(sealed_));

  // With the plaintext file this user's own, an existing key of another user's cannot follow.
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  WriteFile(key_, std::string(64, 'k'));
  ASSERT_EQ(::chown(key_.c_str(), kOwnerUID, kOwnerGID), 0);
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  EXPECT_EQ(asNobody(), "nothing sealed: chown of encryption key " + key_ +
                            " failed (the agent service user may not be able to read it): chown " +
                            key_ + " to 65534:65534: operation not permitted");
  EXPECT_FALSE(Exists(sealed_));
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwnerUID);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Sealed by the user itself once the key is its own.
  ASSERT_EQ(::chown(key_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(asNobody(), "sealed");
  EXPECT_TRUE(LoadEncrypted(sealed_, key_).has_value());
}

}  // namespace
}  // namespace nimbrook::auth
