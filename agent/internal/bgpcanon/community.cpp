#include "internal/bgpcanon/community.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/text.h"

namespace nimbrook::bgpcanon {

namespace {

constexpr std::pair<std::string_view, std::string_view> wellKnownCommunities[] = {
    {"gshut", "65535:0"},
    {"gracefulshutdown", "65535:0"},
    {"noexport", "65535:65281"},
    {"noadvertise", "65535:65282"},
    {"noexportsubconfed", "65535:65283"},
    {"localas", "65535:65283"},
    {"nopeer", "65535:65284"},
};

bool isAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Community(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (isAllDigits(s)) {
    uint64_t v = 0;
    bool fits = true;
    for (char c : s) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) {
        fits = false;
        break;
      }
    }
    if (fits) return fmt::format("{}:{}", v / 65536, v % 65536);
  }
  std::string folded;
  folded.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The names are ASCII, so of Unicode lower-casing only the two runes whose lower case is
    // ASCII can change a lookup: U+0130 (capital I with dot) and U+212A (Kelvin sign).
    if (s.compare(i, 2, "\xC4\xB0") == 0) {
      folded.push_back('i');
      ++i;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded.push_back('k');
      i += 2;
    } else if (s[i] >= 'A' && s[i] <= 'Z') {
      folded.push_back(static_cast<char>(s[i] - 'A' + 'a'));
    } else if (s[i] != '-' && s[i] != '_') {
      folded.push_back(s[i]);
    }
  }
  for (const auto& [name, value] : wellKnownCommunities) {
    if (folded == name) return std::string(value);
  }
  return std::string(s);
}

}  // namespace nimbrook::bgpcanon
