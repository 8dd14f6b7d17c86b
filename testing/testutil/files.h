#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace nimbrook::testutil {

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission bits of path (07777); 0 when it does not exist.
inline mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace nimbrook::testutil
