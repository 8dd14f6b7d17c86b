// The token walk over a NETCONF reply in one pass, holding nothing but the chain of open
// elements: a full routing table's reply is read without a tree beside it. It reads the reply
// as the XML parser the readers were written against does (pugixml with its default options
// and character data made of blanks kept): the same tokens, the same decoded text, and the
// same first error, after which nothing more is reported.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace {

// Byte classes of the parser: blanks, name characters, name starts, and the bytes that end a
// run of plain character data.
enum : uint8_t { kBlank = 1, kName = 2, kNameStart = 4, kTextStop = 8 };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\r'}) t[static_cast<size_t>(c)] |= kBlank;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':' || c >= 0x80)
      t[static_cast<size_t>(c)] |= kNameStart | kName;
    if (c >= '0' && c <= '9') t[static_cast<size_t>(c)] |= kName;
  }
  t['-'] |= kName;
  t['.'] |= kName;
  for (int c : {int{0}, int{'&'}, int{'\r'}, int{'<'}}) t[static_cast<size_t>(c)] |= kTextStop;
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = makeClasses();

std::string_view localName(std::string_view n) {
  if (const size_t colon = n.rfind(':'); colon != std::string_view::npos)
    n.remove_prefix(colon + 1);
  return n;
}

// A character reference's code point as UTF-8 bytes, in the parser's own way: values past
// U+10FFFF and surrogates are written as they come, a zero ends the text.
void appendCodePoint(std::string& out, uint32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(static_cast<uint8_t>(0xF0 | (ch >> 18)));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

class Walker {
 public:
  Walker(std::string_view in, const XMLWalk& walk) : in_(in), walk_(walk) {}

  void run() {
    size_t s = in_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (at(s) != 0) {
      if (at(s) == '<') {
        if (!tag(s + 1, s)) return;
        continue;
      }
      if (!open_.empty()) {
        s = text(s);
        if (at(s) == 0) return;  // the reply ends inside an element
        ++s;                     // past '<'
        if (at(s) == 0) return;
      } else {
        // Character data outside every element is no node: skipped to the next tag.
        while (at(s) != 0 && at(s) != '<') ++s;
        if (at(s) == 0) return;
        ++s;
      }
      if (!tag(s, s)) return;
    }
  }

 private:
  char at(size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  uint8_t cls(size_t i) const { return kClasses[static_cast<unsigned char>(at(i))]; }
  void skipBlanks(size_t& s) const {
    while (cls(s) & kBlank) ++s;
  }

  void start(std::string_view name) {
    open_.push_back(name);
    if (walk_.Start) walk_.Start(localName(name));
  }
  void end() {
    const std::string_view name = open_.back();
    open_.pop_back();
    if (walk_.End) walk_.End(localName(name));
  }
  void emitText(std::string_view t) {
    if (walk_.Text) walk_.Text(t);
  }

  // One tag from s (just past its '<'); false at a syntax error. next is where reading goes on.
  bool tag(size_t s, size_t& next) {
    const char c = at(s);
    if (cls(s) & kNameStart) return element(s, next);
    if (c == '/') return endTag(s + 1, next);
    if (c == '?') return instruction(s + 1, next);
    if (c == '!') return exclamation(s + 1, next);
    return false;
  }

  bool element(size_t s, size_t& next) {
    const size_t name = s;
    while (cls(s) & kName) ++s;
    start(in_.substr(name, s - name));
    const char ch = at(s++);
    if (ch == '>') {
      next = s;
      return true;
    }
    if (ch == '/') {
      if (at(s) != '>') return false;
      end();
      next = s + 1;
      return true;
    }
    if (!(kClasses[static_cast<unsigned char>(ch)] & kBlank)) return false;
    // Attributes: read for their syntax only.
    for (;;) {
      skipBlanks(s);
      const char a = at(s);
      if (cls(s) & kNameStart) {
        while (cls(s) & kName) ++s;
        char sep = at(s++);
        if (kClasses[static_cast<unsigned char>(sep)] & kBlank) {
          skipBlanks(s);
          sep = at(s++);
        }
        if (sep != '=') return false;
        skipBlanks(s);
        const char quote = at(s);
        if (quote != '"' && quote != '\'') return false;
        ++s;
        while (at(s) != quote && at(s) != 0) ++s;
        if (at(s) == 0) return false;
        ++s;
        if (cls(s) & kNameStart) return false;  // the next attribute needs a blank first
      } else if (a == '/') {
        if (at(s + 1) != '>') return false;
        end();
        next = s + 2;
        return true;
      } else if (a == '>') {
        next = s + 1;
        return true;
      } else {
        return false;
      }
    }
  }

  bool endTag(size_t s, size_t& next) {
    if (open_.empty()) return false;
    const std::string_view name = open_.back();
    size_t i = 0;
    while (cls(s) & kName) {
      if (i >= name.size() || at(s) != name[i]) return false;
      ++s;
      ++i;
    }
    if (i != name.size()) return false;
    skipBlanks(s);
    // The element counts as ended only once its end tag is whole.
    if (at(s) != '>') return false;
    end();
    next = s + 1;
    return true;
  }

  // Processing instructions and the declaration are passed over.
  bool instruction(size_t s, size_t& next) {
    if (!(cls(s) & kNameStart)) return false;
    while (cls(s) & kName) ++s;
    while (at(s) != 0 && !(at(s) == '?' && at(s + 1) == '>')) ++s;
    if (at(s) == 0) return false;
    next = s + 2;
    return true;
  }

  bool exclamation(size_t s, size_t& next) {
    if (at(s) == '-') {
      if (at(s + 1) != '-') return false;
      s += 2;
      while (at(s) != 0 && !(at(s) == '-' && at(s + 1) == '-' && at(s + 2) == '>')) ++s;
      if (at(s) == 0) return false;
      next = s + 3;
      return true;
    }
    if (at(s) == '[') {
      if (in_.substr(s + 1, 6) != "CDATA[") return false;
      return cdata(s + 7, next);
    }
    if (in_.substr(s, 7) == "DOCTYPE") {
      // Allowed only outside every element, and never processed: its extent is read.
      if (!open_.empty()) return false;
      s = doctype(s - 2);
      if (s == kFail) return false;
      next = s + 1;
      return true;
    }
    return false;
  }

  bool cdata(size_t s, size_t& next) {
    const size_t begin = s;
    std::string decoded;
    size_t run = s;
    for (;;) {
      while (at(s) != 0 && at(s) != '\r' &&
             !(at(s) == ']' && at(s + 1) == ']' && at(s + 2) == '>')) {
        ++s;
      }
      if (at(s) == '\r') {
        decoded.append(in_.substr(run, s - run)).push_back('\n');
        s += at(s + 1) == '\n' ? 2 : 1;
        run = s;
        continue;
      }
      if (at(s) == 0) {
        emitText(unterminatedCDATA(begin, s));
        return false;
      }
      decoded.append(in_.substr(run, s - run));
      emitText(decoded);
      next = s + 3;
      return true;
    }
  }

  // What the parser keeps of a CDATA section the reply ends in: its bytes converted in place,
  // line ends made "\n" with the last gap the conversion opened left unclosed.
  std::string unterminatedCDATA(size_t begin, size_t end) const {
    std::string buf(in_.substr(begin, end - begin));
    size_t gapEnd = std::string::npos;
    size_t gapSize = 0;
    for (size_t i = 0; i < buf.size();) {
      if (buf[i] != '\r') {
        ++i;
        continue;
      }
      buf[i++] = '\n';
      if (i < buf.size() && buf[i] == '\n') {
        if (gapEnd != std::string::npos) {
          std::memmove(&buf[gapEnd - gapSize], &buf[gapEnd], i - gapEnd);
        }
        ++i;
        gapEnd = i;
        ++gapSize;
      }
    }
    return buf;
  }

  static constexpr size_t kFail = static_cast<size_t>(-1);

  // From the '<' of "<!DOCTYPE": the position of its closing '>', or kFail.
  size_t doctype(size_t s) const {
    size_t depth = 0;
    s += 2;
    while (at(s) != 0) {
      if (at(s) == '<' && at(s + 1) == '!' && at(s + 2) != '-') {
        if (at(s + 2) == '[') {
          s = doctypeIgnore(s);
          if (s == kFail) return kFail;
        } else {
          s += 2;
          ++depth;
        }
      } else if (at(s) == '<' || at(s) == '"' || at(s) == '\'') {
        s = doctypePrimitive(s);
        if (s == kFail) return kFail;
      } else if (at(s) == '>') {
        if (depth == 0) return s;
        --depth;
        ++s;
      } else {
        ++s;
      }
    }
    return kFail;
  }

  size_t doctypePrimitive(size_t s) const {
    if (at(s) == '"' || at(s) == '\'') {
      const char q = at(s++);
      while (at(s) != 0 && at(s) != q) ++s;
      return at(s) == 0 ? kFail : s + 1;
    }
    if (at(s) == '<' && at(s + 1) == '?') {
      s += 2;
      while (at(s) != 0 && !(at(s) == '?' && at(s + 1) == '>')) ++s;
      return at(s) == 0 ? kFail : s + 2;
    }
    if (at(s) == '<' && at(s + 1) == '!' && at(s + 2) == '-' && at(s + 3) == '-') {
      s += 4;
      while (at(s) != 0 && !(at(s) == '-' && at(s + 1) == '-' && at(s + 2) == '>')) ++s;
      return at(s) == 0 ? kFail : s + 3;
    }
    return kFail;
  }

  size_t doctypeIgnore(size_t s) const {
    size_t depth = 0;
    s += 3;
    while (at(s) != 0) {
      if (at(s) == '<' && at(s + 1) == '!' && at(s + 2) == '[') {
        s += 3;
        ++depth;
      } else if (at(s) == ']' && at(s + 1) == ']' && at(s + 2) == '>') {
        s += 3;
        if (depth == 0) return s;
        --depth;
      } else {
        ++s;
      }
    }
    return kFail;
  }

  // Character data from s to the next '<' or the end, references decoded and line ends made
  // "\n"; returns where it stopped. A decoded zero ends the text, as in the parser's strings.
  size_t text(size_t s) {
    const size_t begin = s;
    while (!(cls(s) & kTextStop)) ++s;
    if (at(s) == '<' || at(s) == 0) {
      emitText(in_.substr(begin, s - begin));
      return s;
    }
    scratch_.assign(in_.substr(begin, s - begin));
    for (;;) {
      const size_t run = s;
      while (!(cls(s) & kTextStop)) ++s;
      scratch_.append(in_.substr(run, s - run));
      const char c = at(s);
      if (c == '<' || c == 0) break;
      if (c == '\r') {
        scratch_ += '\n';
        s += at(s + 1) == '\n' ? 2 : 1;
        continue;
      }
      // '&': a reference, or its bytes as they are up to where the match stopped.
      const size_t from = s;
      const size_t before = scratch_.size();
      s = reference(s, scratch_);
      if (scratch_.size() == before) scratch_.append(in_.substr(from, s - from));
    }
    if (const size_t zero = scratch_.find('\0'); zero != std::string::npos) scratch_.resize(zero);
    emitText(scratch_);
    return s;
  }

  // The reference at s ('&'): its bytes into out and the position after it, or out left empty
  // and the position where the match stopped.
  size_t reference(size_t s, std::string& out) const {
    size_t e = s + 1;
    auto match = [&](std::string_view rest, char value) {
      for (char want : rest) {
        if (at(e) != want) return false;
        ++e;
      }
      out += value;
      return true;
    };
    switch (at(e)) {
      case '#': {
        uint32_t code = 0;
        if (at(e + 1) == 'x') {
          e += 2;
          if (at(e) == ';') return e;
          for (;;) {
            const char ch = at(e);
            if (ch >= '0' && ch <= '9') {
              code = 16 * code + static_cast<uint32_t>(ch - '0');
            } else if ((ch | ' ') >= 'a' && (ch | ' ') <= 'f') {
              code = 16 * code + static_cast<uint32_t>((ch | ' ') - 'a' + 10);
            } else if (ch == ';') {
              break;
            } else {
              return e;
            }
            ++e;
          }
        } else {
          ++e;
          if (at(e) == ';') return e;
          for (;;) {
            const char ch = at(e);
            if (ch >= '0' && ch <= '9') {
              code = 10 * code + static_cast<uint32_t>(ch - '0');
            } else if (ch == ';') {
              break;
            } else {
              return e;
            }
            ++e;
          }
        }
        appendCodePoint(out, code);
        return e + 1;
      }
      case 'a':
        ++e;
        if (at(e) == 'm') {
          ++e;
          if (match("p;", '&')) return e;
        } else if (at(e) == 'p') {
          ++e;
          if (match("os;", '\'')) return e;
        }
        return e;
      case 'g':
        ++e;
        if (match("t;", '>')) return e;
        return e;
      case 'l':
        ++e;
        if (match("t;", '<')) return e;
        return e;
      case 'q':
        ++e;
        if (match("uot;", '"')) return e;
        return e;
      default:
        return e;
    }
  }

  std::string_view in_;
  const XMLWalk& walk_;
  std::vector<std::string_view> open_;  // names as written, outermost first
  std::string scratch_;
};

}  // namespace

void xrTokenWalk(std::string_view reply, const XMLWalk& walk) { Walker(reply, walk).run(); }

}  // namespace nimbrook::iosxr
