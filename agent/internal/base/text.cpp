/*
 * Text helpers: duration formatting, quoting with escapes, UTF-8 decoding, checking and repair,
 * Unicode-aware trimming and splitting, RFC 3339 formatting and parsing, a JSON nesting-depth
 * check, and hex and unpadded base64url encoding. The UTF-8 helpers all rest on decodeRune, which
 * rejects overlong forms, surrogates and values above 0x10FFFF, so every helper treats the same
 * bytes as invalid. FormatDuration builds its text backwards, so digits can be emitted from the
 * least significant end.
 */
#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace nimbrook::base {

namespace {

// Writes the fraction v / 10^prec, trailing zeros (and a bare point) left out, into the front
// of the reversed buffer.
uint64_t fracReversed(std::string& rev, uint64_t v, int prec) {
  // print turns on at the first non-zero digit from the low end, so trailing zeros are skipped.
  // Example: v=1500000, prec 6 writes "5." reversed and returns 1, which then becomes "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  // The return value is the integer part left after dividing out prec digits.
  return v;
}

void intReversed(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid, not read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Example: the bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so that overlong
  // form is rejected.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Control characters, the soft hyphen, zero-width and direction marks, line and paragraph
// separators, U+FEFF and private-use runes count as unprintable, so Quote escapes them.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Below one second, the unit is picked by size and a fraction is shown: 1500000ns gives "1.5ms"
// and 999ns gives "999ns". From one second up, hours, minutes and seconds are shown: 3723.5s gives
// "1h2m3.5s" and 90s gives "1m30s".
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also covers the most negative count, whose magnitude has no
  // signed form.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    int prec;
    rev = "s";
    if (u < 1000ull) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ull) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 micro sign, reversed bytes
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fracReversed(rev, u, prec);
    intReversed(rev, u);
  } else {
    rev = "s";
    u = fracReversed(rev, u, 9);
    intReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      intReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        intReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < ' ' || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

size_t DecodeRune(std::string_view s, size_t i, char32_t& r) { return decodeRune(s, i, r); }

namespace {

// Truncating division leaves a negative fraction for times before the epoch. Example: -1ns gives
// secs 0 and frac -1, corrected to secs -1 and frac 999999999, so gmtime_r sees the previous whole
// second.
std::string formatRFC3339(WallTime t, bool with_fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_fraction && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out.push_back('Z');
  return out;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(WallTime t) { return formatRFC3339(t, true); }

// Fields sit at fixed positions and each must parse over its exact width. Fraction digits past the
// ninth are read but ignored once scale reaches 0. A numeric offset is subtracted, so "+02:00"
// names a moment two hours earlier in UTC. Second 60 is accepted and timegm carries it into the
// next minute.
Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not RFC 3339", Quote(s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest form: the 19-character date and time followed by a bare "Z".
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return bad();
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, sec))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // An offset must be exactly "+hh:mm" or "-hh:mm" and must end the string.
    if (i + 6 != s.size() || s[i + 3] != ':' || !num(i + 1, 2, oh) || !num(i + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // Years 0000-9999 reach past what the clock's nanosecond count holds (about 1678-2261).
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return bad();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

// Leading runes are skipped while they decode as space. From the end, the code steps back over at
// most three continuation bytes to find a rune's start. If the decoded length does not reach
// exactly to e, the tail is not a whole rune and trimming stops there.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, b, r);
    if (n == 0 || !isSpaceRune(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    char32_t r;
    size_t n = decodeRune(s, k, r);
    if (n != e - k || !isSpaceRune(r)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// ASCII bytes take a fast path. An invalid byte counts as one non-space byte, so it stays inside a
// word instead of splitting it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      char32_t r;
      n = decodeRune(s, i, r);
      space = n != 0 && isSpaceRune(r);
      if (n == 0) n = 1;
    }
    if (space && inWord) {
      out.push_back(s.substr(start, i - start));
      inWord = false;
    } else if (!space && !inWord) {
      start = i;
      inWord = true;
    }
    i += n;
  }
  if (inWord) out.push_back(s.substr(start));
  return out;
}

// Each invalid byte is replaced on its own by the same three-byte sequence, so a truncated
// two-byte sequence becomes a single replacement followed by whatever comes next.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// storage is written only when s needs repair; the returned view then points into storage, which
// must outlive it.
std::string_view AsValidUTF8(std::string_view s, std::string& storage) {
  if (IsValidUTF8(s)) return s;
  storage = ToValidUTF8(s);
  return storage;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Counts bracket nesting outside strings, where a backslash skips the next character so an escaped
// quote does not end the string. Example: with limit 2, "[[[" fails at the third bracket. The text
// is not otherwise checked as JSON.
bool JSONDepthWithin(std::string_view s, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

namespace {
constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the position in the alphabet, or -1 for any other character, '=' included, so padded
// input is rejected.
int b64val(char c) {
  size_t p = kBase64URLAlphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}
}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0x1f encodes as "1f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Exact for unpadded output: one leftover byte encodes as two characters and two leftover bytes
  // as three.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
    out += kBase64URLAlphabet[(v >> 6) & 63];
    out += kBase64URLAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kBase64URLAlphabet[(v >> 18) & 63];
    out += kBase64URLAlphabet[(v >> 12) & 63];
    out += kBase64URLAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // No unpadded encoding has a length of 4k+1, since a single character holds only six bits.
  if (text.size() % 4 == 1) return Failf("illegal base64 data at input byte {}", text.size());
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = b64val(text[i]);
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    // Older bits shift out of acc's top; only the low bits still pending are ever read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero. Example: "QQ" decodes to "A", while "QR" leaves the low bits
  // 0001 and is rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Failf("illegal base64 data at input byte {}", text.size() - 1);
  }
  return out;
}

}  // namespace nimbrook::base
