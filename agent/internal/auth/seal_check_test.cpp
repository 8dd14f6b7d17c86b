// Opens our sealed copies with a second, independent implementation (Python's cryptography
// package: HKDF and AES-GCM), so a mistake shared by our sealing and opening code cannot pass
// unnoticed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/auth_test_util.h"
#include "testing/testutil/run_command.h"

namespace nimbrook::auth {
namespace {

// Debian's interpreter, where python3-cryptography is installed; the first python3 on PATH
// may be another installation.
constexpr const char* kPython = "/usr/bin/python3";

class SealCheckTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    if (::access(kPython, X_OK) != 0 ||
        nimbrook::testutil::RunCommand({kPython, "-c", "import cryptography"}).exit_code != 0) {
      GTEST_SKIP() << kPython << " lacks the cryptography package";
    }
  }
  // Standard output only: it is compared byte for byte with the file.
  nimbrook::testutil::CommandResult check() {
    return nimbrook::testutil::RunCommand({kPython, NB_AUTH_SEAL_CHECK_SCRIPT, sealed_, key_},
                                          nimbrook::testutil::Stderr::Inherit);
  }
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

    nimbrook::testutil::CommandResult r = check();
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, testutil::ReadAll(path_));
  }

  // And it refuses a copy we would refuse: one flipped ciphertext byte.
  testutil::EditSealed(sealed_, [](YAML::Node& n) {
    std::string ct = testutil::B64Decode(n["ciphertext"].as<std::string>());
    ct[0] ^= 0x80;
    n["ciphertext"] = testutil::B64Encode(ct);
  });
  nimbrook::testutil::CommandResult bad = check();
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.output, "");
}

}  // namespace
}  // namespace nimbrook::auth
