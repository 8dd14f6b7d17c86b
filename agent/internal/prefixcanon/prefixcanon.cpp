#include "internal/prefixcanon/prefixcanon.h"

#include <algorithm>
#include <charconv>

#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::prefixcanon {

namespace {

// The longest key: the longest prefix text and two signed 64-bit numbers with their bars.
constexpr size_t kMaxKey = IPPrefix::kMaxText + 2 * 21;

// Writes the key of a parsed prefix at buf (room for kMaxKey bytes) and returns the end.
char* writeKey(char* buf, const IPPrefix& p, int64_t ge, int64_t le) {
  int64_t n = p.bits;
  int64_t g = ge != 0 ? ge : n;
  int64_t l = le != 0 ? le : std::max(g, n);
  char* e = p.Masked().Write(buf);
  *e++ = '|';
  e = std::to_chars(e, e + 20, g).ptr;
  *e++ = '|';
  return std::to_chars(e, e + 20, l).ptr;
}

}  // namespace

bool AppendKey(std::string& out, std::string_view prefix, int64_t ge, int64_t le) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return false;
  char buf[kMaxKey];
  out.append(buf, writeKey(buf, *p, ge, le));
  return true;
}

std::string Key(std::string_view prefix, int64_t ge, int64_t le) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return "";
  char buf[kMaxKey];
  return std::string(buf, writeKey(buf, *p, ge, le));
}

std::string OrLonger(std::string_view prefix) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return "";
  char buf[kMaxKey];
  return std::string(buf, writeKey(buf, *p, p->bits, p->MaxBits()));
}

}  // namespace nimbrook::prefixcanon
