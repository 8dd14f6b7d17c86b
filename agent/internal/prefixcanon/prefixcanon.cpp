#include "internal/prefixcanon/prefixcanon.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::prefixcanon {

std::string Key(std::string_view prefix, int64_t ge, int64_t le) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return "";
  int64_t n = p->bits;
  int64_t g = ge != 0 ? ge : n;
  int64_t l = le != 0 ? le : std::max(g, n);
  return fmt::format("{}|{}|{}", p->Masked().String(), g, l);
}

std::string OrLonger(std::string_view prefix) {
  auto p = ParseIPPrefix(prefix);
  if (!p) return "";
  return Key(prefix, p->bits, p->MaxBits());
}

}  // namespace nimbrook::prefixcanon
