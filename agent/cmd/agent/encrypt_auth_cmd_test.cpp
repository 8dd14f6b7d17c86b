/*
 * Runs the encrypt-auth command against files in a temporary directory and checks both the
 * returned status and the exact text captured from standard error. The fixture derives the auth
 * file path and the sealed and key paths the command is expected to produce. One test seals three
 * entries, checks file modes, key size and a decrypt round trip, then confirms that a rerun is
 * refused. The other confirms that an empty input fails without creating files.
 */
#include "cmd/agent/encrypt_auth_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/auth/auth.h"
#include "testing/testutil/files.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::agentcmd {
namespace {

using testutil::Mode;
using testutil::ReadAll;

class EncryptAuthCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    cfg_.AuthFile = dir_ + "/auth.yaml";
    // These suffixes must match what auth::EncryptedPath and auth::EncryptionKeyPath derive, or
    // the exact-output and file checks below fail.
    sealed_ = cfg_.AuthFile + ".encrypted";
    key_ = cfg_.AuthFile + ".key";
  }

  // Runs the command and returns what it wrote on standard error.
  std::string run(base::Status* status) {
    ::testing::internal::CaptureStderr();
    *status = runEncryptAuthCmd(cfg_);
    return ::testing::internal::GetCapturedStderr();
  }

  testutil::TempDir tmp_;
  std::string dir_, sealed_, key_;
  config::Config cfg_;
};

TEST_F(EncryptAuthCmdTest, SealsAndPrintsTheGuidance) {
  // Each entry fills a different credential field, and the printed count must come out as 3, one
  // per entry.
  auth::AuthFile set{{{"r1", "admin", "pw1", "", ""},
                      {"r2", "ops", "", "/keys/r2", ""},
                      {"r3", "", "", "", "tok"}}};
  ASSERT_TRUE(auth::Save(cfg_.AuthFile, set).has_value());

  base::Status status;
  std::string err = run(&status);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  const std::string& p = cfg_.AuthFile;
  EXPECT_EQ(err, "Reading plaintext credentials from " + p +
                     "...\n"
                     "Sealed 3 router credentials → " +
                     sealed_ +
                     "\n"
                     "Encryption key minted at:    " +
                     key_ +
                     " (keep this file safe — back it up alongside the encrypted blob)\n"
                     "\n"
                     "Next steps:\n"
                     "  1. Restart the agent:   sudo systemctl restart nimbrook-agent\n"
                     "  2. Confirm it loads OK: sudo journalctl -u nimbrook-agent -n 20\n"
                     "  3. Remove plaintext:    sudo rm " +
                     p +
                     "\n"
                     "\n"
                     "The encryption key is independent of your mTLS cert "
                     "(brambleshore/nimbrook#630),\n"
                     "so cert renewal does NOT invalidate the encrypted file.\n");

  // Both outputs are expected to be readable and writable by their owner only.
  EXPECT_EQ(Mode(sealed_), 0600u);
  EXPECT_THAT(ReadAll(sealed_), ::testing::StartsWith("version: 2\n"));
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_EQ(ReadAll(key_).size(), 64u);
  // Opening the blob with the freshly minted key must give back exactly the set that was saved.
  auto opened = auth::LoadEncrypted(sealed_, key_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, set);

  // A second run refuses and leaves both files as they are.
  const std::string sealed_before = ReadAll(sealed_);
  const std::string key_before = ReadAll(key_);
  std::string err2 = run(&status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "encrypted file already exists at " + sealed_ +
                                          " — remove it first if you want to re-encrypt");
  // Only the first line appears because the refusal returns before any success output, and neither
  // file is rewritten.
  EXPECT_EQ(err2, "Reading plaintext credentials from " + p + "...\n");
  EXPECT_EQ(ReadAll(sealed_), sealed_before);
  EXPECT_EQ(ReadAll(key_), key_before);
}

// No auth file is saved here, so the command finds no router entries and must create neither the
// key nor the sealed file.
TEST_F(EncryptAuthCmdTest, NothingToSealFails) {
  base::Status status;
  std::string err = run(&status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "plaintext auth file " + cfg_.AuthFile + " has no router entries — nothing to encrypt");
  EXPECT_EQ(err, "Reading plaintext credentials from " + cfg_.AuthFile + "...\n");
  EXPECT_FALSE(std::filesystem::exists(key_));
  EXPECT_FALSE(std::filesystem::exists(sealed_));
}

}  // namespace
}  // namespace nimbrook::agentcmd
