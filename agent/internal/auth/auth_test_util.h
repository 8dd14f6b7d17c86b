#pragma once

// Test-only helpers shared by the auth package's tests.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "testing/testutil/files.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::auth::testutil {

// A fresh directory per test (and per TearDown/SetUp pair), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();
    ASSERT_FALSE(tmp_->path().empty());
    dir_ = tmp_->path();
    path_ = dir_ + "/auth.yaml";
    sealed_ = EncryptedPath(path_);
    key_ = EncryptionKeyPath(path_);
  }

  void TearDown() override { tmp_.reset(); }

  std::optional<nimbrook::testutil::TempDir> tmp_;
  std::string dir_, path_, sealed_, key_;
};

using nimbrook::testutil::Exists;
using nimbrook::testutil::Mode;
using nimbrook::testutil::ReadAll;
using nimbrook::testutil::WriteFile;

// Names in dir other than the given ones (leftover temporaries, for instance).
inline std::vector<std::string> OtherNames(const std::string& dir,
                                           const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    bool k = false;
    for (const auto& n : known) k = k || n == name;
    if (!k) out.push_back(name);
  }
  return out;
}

inline AuthFile ThreeRouters() {
  return AuthFile{{
      {"r1", "admin", "s3cret", "", ""},
      {"r2", "ops", "", "/etc/nimbrook-agent/keys/r2", ""},
      {"r3", "", "", "", "tok-123"},
  }};
}

// Standard Base64 through OpenSSL, for editing sealed copies in tests.
inline std::string B64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  size_t pad = 0;
  while (pad < in.size() && pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n < 0 ? 0 : n) - pad);
  return out;
}

inline std::string B64Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Rewrites a sealed copy through yaml-cpp after edit has changed its node.
template <class F>
void EditSealed(const std::string& path, F edit) {
  YAML::Node n = YAML::Load(ReadAll(path));
  edit(n);
  YAML::Emitter out;
  out << n;
  WriteFile(path, std::string(out.c_str()) + "\n");
}

}  // namespace nimbrook::auth::testutil
