#include "internal/bgpcanon/community.h"

#include <charconv>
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

namespace {

// The well-known value a trimmed text names, or empty.
std::string_view wellKnown(std::string_view s) {
  // Folded in place: no name is longer than this, so a longer fold names none.
  char folded[18];
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c;
    // The names are ASCII, so of Unicode lower-casing only the two runes whose lower case is
    // ASCII can change a lookup: U+0130 (capital I with dot) and U+212A (Kelvin sign).
    if (s.compare(i, 2, "\xC4\xB0") == 0) {
      c = 'i';
      ++i;
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      c = 'k';
      i += 2;
    } else if (s[i] >= 'A' && s[i] <= 'Z') {
      c = static_cast<char>(s[i] - 'A' + 'a');
    } else if (s[i] != '-' && s[i] != '_') {
      c = s[i];
    } else {
      continue;
    }
    if (n == sizeof folded) return {};
    folded[n++] = c;
  }
  const std::string_view f(folded, n);
  for (const auto& [name, value] : wellKnownCommunities) {
    if (f == name) return value;
  }
  return {};
}

}  // namespace

void AppendCommunity(std::string& out, std::string_view text) {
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
    if (fits) {
      char buf[12];
      char* e = std::to_chars(buf, buf + 5, v / 65536).ptr;
      *e++ = ':';
      e = std::to_chars(e, e + 5, v % 65536).ptr;
      out.append(buf, e);
      return;
    }
  }
  const std::string_view known = wellKnown(s);
  out.append(known.empty() ? s : known);
}

std::string Community(std::string_view text) {
  std::string out;
  AppendCommunity(out, text);
  return out;
}

}  // namespace nimbrook::bgpcanon
