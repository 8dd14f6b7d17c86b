/*
 * Decodes HTML character references by scanning for each "&", copying the text before it, and
 * handing the rest to decodeOne. decodeOne either appends the decoded text and reports how many
 * bytes it used, or reports 0 so the caller copies the "&" literally and resumes after it. Named
 * references are found by binary search in kNamedReferences; numeric ones are clamped, remapped
 * through kC1 or to U+FFFD, and written by appendUTF8.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/drivers/iosxr/html_entities.h"

namespace nimbrook::iosxr::internal {

namespace {

// Windows-1252 meanings of 0x80..0x9F, as the HTML standard reads numeric references there.
constexpr std::array<char32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest name the standard also accepts without its ";".
constexpr size_t kLongestLegacyName = 6;

// Standard UTF-8 by range. Callers never pass more than 0x10FFFF, so four bytes is the most
// written. For example, U+FFFD takes the three-byte branch and yields EF BF BD.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The search needs kNamedReferences sorted in the same byte-wise string_view order the comparator
// uses. The match must be exact, so a prefix of a longer name is not found here.
const NamedReference* lookup(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it =
      std::lower_bound(kNamedReferences, end, name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at s[0] == '&'; returns the bytes consumed, 0 when it is none.
size_t decodeOne(std::string& out, std::string_view s) {
  // An "&" as the last byte of the text is no reference.
  if (s.size() < 2) return 0;
  if (s[1] == '#') {
    size_t i = 2;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const size_t first = i;
    uint32_t v = 0;
    for (; i < s.size(); ++i) {
      const int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Saturating at 0x110000 keeps the value out of range but small enough that one more step
      // (times 16 plus 15) still fits in 32 bits, so a long digit run cannot wrap back into a
      // valid code point.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    // With no digits, as in "&#;" or "&#x", nothing is consumed and the "&" stays literal.
    if (i == first) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t c = v;
    // For example, "&#133;" is 0x85 and reads kC1[5], while "&#0;" and "&#x110000;" both become
    // U+FFFD.
    if (c >= 0x80 && c <= 0x9F) {
      c = kC1[c - 0x80];
    } else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && alnum(s[i])) ++i;
  if (i == 1) return 0;
  // Without a ";" the whole name was looked up already, so the legacy names tried are shorter.
  const size_t run = i - 1;
  size_t longest = run;
  // substr(1, i) spans the name and its ";", so "&amp;" looks up "amp;".
  if (i < s.size() && s[i] == ';') {
    if (const NamedReference* r = lookup(s.substr(1, i))) {
      out += r->text;
      return i + 1;
    }
  } else if (const NamedReference* r = lookup(s.substr(1, run))) {
    out += r->text;
    return i;
  } else {
    longest = run - 1;
  }
  // Tries shorter prefixes of the run, longest first, down to two characters. For "&ampx", the
  // full run "ampx" fails; if the table lists "amp" without ";", that prefix matches, 4 bytes are
  // consumed and "x" stays plain text.
  for (size_t n = std::min(longest, kLongestLegacyName); n > 1; --n) {
    if (const NamedReference* r = lookup(s.substr(1, n))) {
      out += r->text;
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

// Each pass moves from at least one byte past the "&", so the loop ends and the whole call stays
// linear.
void AppendUnescapedHTML(std::string& out, std::string_view text) {
  size_t from = 0;
  for (;;) {
    const size_t amp = text.find('&', from);
    if (amp == std::string_view::npos) {
      out.append(text.substr(from));
      return;
    }
    out.append(text.substr(from, amp - from));
    const size_t used = decodeOne(out, text.substr(amp));
    if (used == 0) {
      out.push_back('&');
      from = amp + 1;
    } else {
      from = amp + used;
    }
  }
}

}  // namespace nimbrook::iosxr::internal
