#include "internal/prefixcanon/ip_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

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
  char z[kMaxIPv6Text + 1];
  std::memcpy(z, s.data(), s.size());
  z[s.size()] = '\0';
  return inet_pton(AF_INET6, z, out) == 1;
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

char* writeDecimal(char* p, unsigned v) { return std::to_chars(p, p + 10, v).ptr; }

char* writeDottedQuad(char* p, const uint8_t* a) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = writeDecimal(p, a[i]);
  }
  return p;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::", and the dotted quad for an IPv4-mapped address.
char* writeIPv6(char* p, const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  bool mapped = std::all_of(g, g + 5, [](uint16_t x) { return x == 0; }) && g[5] == 0xffff;
  if (mapped) {
    std::memcpy(p, "::ffff:", 7);
    return writeDottedQuad(p + 7, a.data() + 12);
  }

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

  char* const start = p;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (p > start && p[-1] != ':') *p++ = ':';
    p = std::to_chars(p, p + 4, g[i], 16).ptr;
  }
  return p;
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
  char buf[kMaxText];
  return std::string(buf, Write(buf));
}

char* IPPrefix::Write(char* p) const {
  p = v6 ? writeIPv6(p, addr) : writeDottedQuad(p, addr.data());
  *p++ = '/';
  return writeDecimal(p, static_cast<unsigned>(bits));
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
