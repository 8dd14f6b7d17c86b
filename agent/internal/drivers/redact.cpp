#include "internal/drivers/redact.h"

#include <re2/re2.h>

#include <algorithm>

namespace nimbrook::drivers {

namespace {

constexpr std::string_view kQuotEntity = "&quot;";
constexpr std::string_view kShellQuote = R"('\'')";

bool lineEnd(char c) { return c == '\r' || c == '\n'; }
bool blank(char c) { return c == ' ' || c == '\t' || lineEnd(c); }

// Just past a line break ("\n" or "\r\n") at text[i]; i when none starts there.
size_t pastLineBreak(std::string_view text, size_t i) {
  if (i < text.size() && text[i] == '\n') return i + 1;
  if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') return i + 2;
  return i;
}

// The end of a double-quoted value whose opening quote ends just before text[j]: at the
// closing quote, unless escaped by a backslash; a backslash at the line's end continues the value
// on the next line, as a RouterOS export wraps a long one. Nested: the value sits inside an outer
// string written with backslash escapes (a quoted command in an error), whose escaping is undone
// first: there "\"" is the value's quote, "\\" a backslash of the value, and a bare '"' ends
// the outer string and so the value.
size_t quotedEnd(std::string_view text, size_t j, bool nested) {
  const size_t n = text.size();
  bool escaped = false;
  while (j < n) {
    char c = text[j];
    if (lineEnd(c)) {
      if (!escaped) return j;
      escaped = false;
      j = std::max(pastLineBreak(text, j), j + 1);
      continue;
    }
    size_t width = 1;
    if (nested) {
      if (c == '"') return j;
      if (c == '\\' && j + 1 < n && !lineEnd(text[j + 1])) {
        c = text[j + 1];
        width = 2;
      }
    }
    j += width;
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return j;
    }
  }
  return n;
}

// The end of the value that starts at text[i] (i itself when there is none).
size_t valueEnd(std::string_view text, size_t i, BareValue bare) {
  const size_t n = text.size();
  const std::string_view rest = text.substr(i);
  if (rest.starts_with(kRedacted)) return i + kRedacted.size();
  if (rest.starts_with('"')) return quotedEnd(text, i + 1, false);
  if (rest.starts_with("\\\"")) return quotedEnd(text, i + 2, true);
  if (rest.starts_with('\'')) {
    for (size_t j = i + 1; j < n; ++j) {
      if (lineEnd(text[j])) return j;
      if (text[j] != '\'') continue;
      // A shell word writes a quote inside single quotes as '\'' (close, escaped, reopen).
      if (text.substr(j).starts_with(kShellQuote)) {
        j += kShellQuote.size() - 1;
        continue;
      }
      return j + 1;
    }
    return n;
  }
  if (rest.starts_with(kQuotEntity)) {
    for (size_t j = i + kQuotEntity.size(); j < n; ++j) {
      if (text.substr(j).starts_with(kQuotEntity)) return j + kQuotEntity.size();
      if (lineEnd(text[j])) return j;
    }
    return n;
  }
  size_t j = i;
  if (bare == BareValue::ToLineEnd) {
    while (j < n && !lineEnd(text[j])) ++j;
    return j;
  }
  while (j < n) {
    if (!blank(text[j])) {
      ++j;
      continue;
    }
    // A bare value wrapped onto the next line ("...\" at the line's end) goes on there.
    const size_t next = pastLineBreak(text, j);
    if (next == j || j == i || text[j - 1] != '\\') break;
    j = next;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
  }
  return j;
}

}  // namespace

std::string RedactSecrets(std::string_view text, BareValue bare) {
  // The secret word and what separates it from its value; the value itself is found by hand
  // (quotes of several kinds, escapes, wrapped lines), which a regular expression says poorly.
  // "_" as well as a word boundary: "auth_key=" is the end of a word here too.
  // Never freed: shared by every caller for the life of the process.
  static const RE2* key =
      new RE2(R"((?i)(?:\b|_)(?:key-string|password|secret|key)(?:[ \t]*=[ \t]*|[ \t]+)"
              R"((?:(?:level[ \t]+[0-9]+|[0-9]+[ \t]+md5|ascii-text|hexadecimal)[ \t]+)?)"
              R"((?:[0-9][ \t]+)?))");
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && key->Match(re2::StringPiece(text.data(), text.size()), pos,
                                         text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const std::string_view before = text.substr(0, start);
    if (before.ends_with('<') || before.ends_with("</")) {
      // An XML element's name: what follows are its attributes, not its value.
      out.append(text.substr(pos, start + 1 - pos));
      pos = start + 1;
      continue;
    }
    const size_t value = start + match.size();
    const size_t end = valueEnd(text, value, bare);
    out.append(text.substr(pos, value - pos));
    if (end > value) out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace nimbrook::drivers
