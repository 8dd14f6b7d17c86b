#pragma once

// The advertised-routes reader as it was first written (a word list and a copied set entry per
// line): kept only as the reference the one-pass reader is checked against, in tests and the
// fuzz target, never linked into the agent.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nimbrook::iosxe::reference {

inline std::vector<std::string> ParseIOSXEAdvertisedRoutes(std::string_view text) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  auto words = [&](std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && isSpace(s[i])) ++i;
      size_t j = i;
      while (j < s.size() && !isSpace(s[j])) ++j;
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  };
  std::unordered_set<std::string> seen;
  std::vector<std::string> list;
  auto onLine = [&](std::string_view line) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos) return;
    line.remove_prefix(i);
    if (line[0] != '*' && line[0] != '>') return;
    for (auto w : words(line)) {
      if (w.find('/') != std::string_view::npos) {
        if (seen.insert(std::string(w)).second) list.emplace_back(w);
        return;
      }
    }
  };
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      onLine(text.substr(start));
      break;
    }
    onLine(text.substr(start, nl - start));
    start = nl + 1;
  }
  return list;
}

}  // namespace nimbrook::iosxe::reference
