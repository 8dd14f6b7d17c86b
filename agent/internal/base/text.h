#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::base {

// Durations written as the core and the operators expect them: "1m0s", "22.5s", "300ms",
// "0s", "25h1m1s".
std::string FormatDuration(Duration d);

// A double-quoted string with escapes, as %q prints it.
std::string Quote(std::string_view s);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(WallTime t);
// As above with the fraction of the second, trailing zeros removed ("...05.12Z").
std::string FormatRFC3339Nano(WallTime t);
// Accepts "Z" or a numeric offset and an optional fraction.
Result<WallTime> ParseRFC3339(std::string_view s);

// Trims leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The words of s: runs of bytes between the white space TrimSpace removes, in order, as views
// into s. Bytes that are not valid UTF-8 belong to words.
std::vector<std::string_view> Fields(std::string_view s);

// Whether no bracket of the JSON text s nests deeper than limit (strings skipped), counted
// without parsing: a reader that recurses refuses deeper documents before building a tree.
bool JSONDepthWithin(std::string_view s, int limit);

// The pieces of text between "\n" bytes, in order, as views into text, the empty one after a
// final "\n" included (an empty text is one empty line): for (std::string_view l : Lines(t)).
// One pass, no copy; the text must outlive the loop.
class Lines {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, size_t at) : text_(text), at_(at) { find(); }
    std::string_view operator*() const { return text_.substr(at_, end_ - at_); }
    iterator& operator++() {
      at_ = end_ + 1;
      find();
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    void find() {
      if (at_ > text_.size()) return;
      const size_t nl = text_.find('\n', at_);
      end_ = nl == std::string_view::npos ? text_.size() : nl;
    }
    std::string_view text_;
    size_t at_ = 0, end_ = 0;
  };
  explicit Lines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size() + 1); }

 private:
  std::string_view text_;
};

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Whether s is valid UTF-8 throughout (overlong forms and surrogates are not).
bool IsValidUTF8(std::string_view s);

// s itself when it is valid UTF-8; otherwise ToValidUTF8(s), kept in storage. A reader of
// router text pays for a copy only when the router printed a byte that is not UTF-8.
std::string_view AsValidUTF8(std::string_view s, std::string& storage);

// Decodes the UTF-8 sequence at s[i] into r; its length, or 0 when it is not valid UTF-8
// (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

// Lower-cased ASCII copy.
std::string ToLowerASCII(std::string_view s);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);

// Unpadded base64url (RFC 4648 §5). Decoding is strict: no padding, no other alphabet, no
// stray bits in the last character.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace nimbrook::base
