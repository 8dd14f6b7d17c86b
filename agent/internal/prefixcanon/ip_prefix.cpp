#include "internal/prefixcanon/ip_prefix.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace nimbrook::prefixcanon {

namespace {

// The longest textual IPv6 address: eight full groups, or six and a dotted quad.
constexpr size_t kMaxIPv6Text = 45;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts of 0..255, no leading zeros, nothing else.
bool parseIPv4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parseIPv6(std::string_view s, uint8_t* out) {
  if (s.empty() || s.size() > kMaxIPv6Text) return false;
  // inet_pton reads up to a NUL; a NUL inside the text must not cut it short.
  if (s.find('\0') != std::string_view::npos) return false;
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

// Decimal length without sign or leading zero, at most max.
bool parseBits(std::string_view s, int max, int& bits) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  bits = v;
  return true;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::", and the dotted quad for an IPv4-mapped address.
std::string formatIPv6(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  bool mapped = std::all_of(g, g + 5, [](uint16_t x) { return x == 0; }) && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;

  std::string out;
  out.reserve(kMaxIPv6Text);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", g[i]);
  }
  return out;
}

}  // namespace

bool IPPrefix::HasHostBits() const { return Masked().addr != addr; }

IPPrefix IPPrefix::Masked() const {
  IPPrefix m = *this;
  int width = MaxBits() / 8;
  for (int i = 0; i < width; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    m.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return m;
}

std::string IPPrefix::String() const {
  if (v6) return fmt::format("{}/{}", formatIPv6(addr), bits);
  return fmt::format("{}.{}.{}.{}/{}", addr[0], addr[1], addr[2], addr[3], bits);
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view a = s.substr(0, slash);
  IPPrefix p;
  if (a.find(':') != std::string_view::npos) {
    if (!parseIPv6(a, p.addr.data())) return std::nullopt;
    p.v6 = true;
  } else if (!parseIPv4(a, p.addr.data())) {
    return std::nullopt;
  }
  if (!parseBits(s.substr(slash + 1), p.MaxBits(), p.bits)) return std::nullopt;
  return p;
}

}  // namespace nimbrook::prefixcanon
