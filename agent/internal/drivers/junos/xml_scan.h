#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"

// The package's text search over configuration replies: the semantics of the NETCONF
// package's SplitXMLBlocks and ExtractXMLValue, on views into the reply instead of copies and
// with memmem, which skips ahead instead of stopping at every "<" of the reply.
namespace nimbrook::junos::xmlscan {

inline size_t find(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<size_t>(static_cast<const char*>(p) - hay.data());
}

inline bool contains(std::string_view hay, std::string_view needle) {
  return find(hay, needle) != std::string_view::npos;
}

// The text between the first exact "<tag>" and the next "</tag>", untrimmed; empty when either
// is missing.
inline std::string_view value(std::string_view text, std::string_view tag) {
  char open[128], close[128];
  if (tag.size() + 3 > sizeof open) return {};
  open[0] = '<';
  memcpy(open + 1, tag.data(), tag.size());
  open[tag.size() + 1] = '>';
  close[0] = '<';
  close[1] = '/';
  memcpy(close + 2, tag.data(), tag.size());
  close[tag.size() + 2] = '>';
  const std::string_view o(open, tag.size() + 2), c(close, tag.size() + 3);
  size_t start = find(text, o);
  if (start == std::string_view::npos) return {};
  start += o.size();
  size_t end = find(text, c, start);
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

inline std::string valueString(std::string_view text, std::string_view tag) {
  return std::string(value(text, tag));
}

// value, trimmed, as a string.
inline std::string tv(std::string_view text, std::string_view tag) {
  return std::string(base::TrimSpace(value(text, tag)));
}

// Calls fn with each block from "<tag" (a prefix match) through the next "</tag>", in order;
// the search goes on after each block and stops at an opening without a closing tag.
template <class Fn>
void forEachBlock(std::string_view text, std::string_view tag, Fn fn) {
  // Built by appending: GCC 12 reports a false overlap for "<" + std::string(tag) at -O2.
  std::string open, close;
  open.reserve(tag.size() + 1);
  open.append("<").append(tag);
  close.reserve(tag.size() + 3);
  close.append("</").append(tag).append(">");
  size_t from = 0;
  for (;;) {
    size_t start = find(text, open, from);
    if (start == std::string_view::npos) return;
    size_t end = find(text, close, start);
    if (end == std::string_view::npos) return;
    end += close.size();
    fn(text.substr(start, end - start), start);
    from = end;
  }
}

// The blocks of forEachBlock, as views into text.
inline std::vector<std::string_view> blocks(std::string_view text, std::string_view tag) {
  std::vector<std::string_view> out;
  forEachBlock(text, tag, [&](std::string_view b, size_t) { out.push_back(b); });
  return out;
}

}  // namespace nimbrook::junos::xmlscan
