// Opens our sealed copies with a second, independent implementation (Python's cryptography
// package: HKDF and AES-GCM), so a mistake shared by our sealing and opening code cannot pass
// unnoticed.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/auth_test_util.h"

extern char** environ;

namespace nimbrook::auth {
namespace {

// Debian's interpreter, where python3-cryptography is installed; the first python3 on PATH
// may be another installation.
constexpr const char* kPython = "/usr/bin/python3";

struct ProcResult {
  int exit_code = -1;
  std::string out;
};

ProcResult RunCapture(const std::vector<std::string>& argv) {
  ProcResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  }
  ::close(fds[0]);
  if (rc != 0) return r;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

class SealCheckTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    if (::access(kPython, X_OK) != 0 ||
        RunCapture({kPython, "-c", "import cryptography"}).exit_code != 0) {
      GTEST_SKIP() << kPython << " lacks the cryptography package";
    }
  }
  ProcResult check() { return RunCapture({kPython, NB_AUTH_SEAL_CHECK_SCRIPT, sealed_, key_}); }
};

TEST_F(SealCheckTest, IndependentOpenerGetsExactlyTheSavedYAML) {
  AuthFile set = testutil::ThreeRouters();
  set.Routers.push_back({"r4", "  spaced", "quote\"d: #x\nline2 ünï", "", "tok"});
  struct Case {
    const char* name;
    std::string key;  // pre-existing key file content; empty: minted by sealing
  };
  const Case cases[] = {{"minted key", ""}, {"existing 100-byte key", std::string(100, '\x7f')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    testutil::TempDirTest::SetUp();
    ASSERT_TRUE(Save(path_, set).has_value());
    if (!c.key.empty()) testutil::WriteFile(key_, c.key);
    ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());

    ProcResult r = check();
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, testutil::ReadAll(path_));
  }

  // And it refuses a copy we would refuse: one flipped ciphertext byte.
  testutil::EditSealed(sealed_, [](YAML::Node& n) {
    std::string ct = testutil::B64Decode(n["ciphertext"].as<std::string>());
    ct[0] ^= 0x80;
    n["ciphertext"] = testutil::B64Encode(ct);
  });
  ProcResult bad = check();
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace nimbrook::auth
