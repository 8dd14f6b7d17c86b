#include "internal/drivers/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrook::drivers {

namespace {

constexpr std::string_view kQuotEntity = "&quot;";
constexpr std::string_view kShellQuote = R"('\'')";

bool lineEnd(char c) { return c == '\r' || c == '\n'; }
bool blank(char c) { return c == ' ' || c == '\t' || lineEnd(c); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Where a value written without quotes ends, beyond the dialect's rule.
struct ValueRules {
  BareValue bare = BareValue::ToBlank;
  // The secret's word stands inside a double-quoted attribute value (RouterOS
  // comment="... password X") or a JSON string value ("location": "key cabinet 4"): an unescaped
  // '"' ends that value, and so a bare secret (one that starts with a quote is a quoted one, as
  // anywhere: masking more is the safe side).
  bool inString = false;
  // The value of a JSON member: a bare one (a number, null) ends at ',', '}' or ']' too.
  bool json = false;
  // XML text, where a "<" is always markup: a bare value ends at the tag after it.
  bool xml = false;
};

bool jsonEnd(char c) { return c == ',' || c == '}' || c == ']'; }

// Where the last quote of a kind stands on a line, for positions that never go back on it: each
// line is searched once per kind, so that many broken quotes on one long line stay linear.
class LastQuote {
 public:
  explicit LastQuote(std::string_view quote) : quote_(quote) {}
  // The end of the last quote on the line of text[from] that starts at or after from; npos when
  // there is none.
  size_t After(std::string_view text, size_t from) {
    if (from >= lineEnd_ || from < lineStart_) {
      lineStart_ = from;
      lineEnd_ = from;
      while (lineEnd_ < text.size() && !lineEnd(text[lineEnd_])) ++lineEnd_;
      const size_t at = text.substr(from, lineEnd_ - from).rfind(quote_);
      last_ = at == std::string_view::npos ? at : from + at;
    }
    if (last_ == std::string_view::npos || last_ < from) return std::string_view::npos;
    return last_ + quote_.size();
  }

 private:
  std::string_view quote_;
  size_t lineStart_ = 0;
  size_t lineEnd_ = 0;
  size_t last_ = std::string_view::npos;
};

// The last quote of each kind on the current line, shared by one masking pass.
struct Quotes {
  LastQuote dq{"\""};
  LastQuote sq{"'"};
  LastQuote entity{kQuotEntity};
};

// Whether a quoted value really ended at text[end]: something other than a blank or a mark that
// ends a value (";" of a Junos statement, "," "]" "}" of JSON, ")" "]" of a message, a tag)
// right after the closing quote says the quote belonged to the value, which was written with a
// quote inside it unescaped ("Xq"Zr..."); such a value runs to the last quote of its kind on the
// line, or to the next blank.
size_t pastBrokenQuote(std::string_view text, size_t end, LastQuote& last) {
  if (end >= text.size()) return end;
  const char c = text[end];
  if (blank(c) || c == ';' || c == ',' || c == ')' || c == ']' || c == '}' || c == '<' ||
      c == '>' || c == '\\') {
    return end;
  }
  if (const size_t q = last.After(text, end); q != std::string_view::npos) return q;
  size_t j = end;
  while (j < text.size() && !blank(text[j])) ++j;
  return j;
}

// The end of the value that starts at text[i] (i itself when there is none).
size_t valueEnd(std::string_view text, size_t i, const ValueRules& rules, Quotes& quotes) {
  const size_t n = text.size();
  const std::string_view rest = text.substr(i);
  if (rest.starts_with(kRedacted)) return i + kRedacted.size();
  if (rest.starts_with("\\\"")) return quotedEnd(text, i + 2, true);
  if (rest.starts_with('"')) return pastBrokenQuote(text, quotedEnd(text, i + 1, false), quotes.dq);
  if (rest.starts_with('\'')) {
    for (size_t j = i + 1; j < n; ++j) {
      if (lineEnd(text[j])) return j;
      if (text[j] != '\'') continue;
      // A shell word writes a quote inside single quotes as '\'' (close, escaped, reopen).
      if (text.substr(j).starts_with(kShellQuote)) {
        j += kShellQuote.size() - 1;
        continue;
      }
      return pastBrokenQuote(text, j + 1, quotes.sq);
    }
    return n;
  }
  if (rest.starts_with(kQuotEntity)) {
    for (size_t j = i + kQuotEntity.size(); j < n; ++j) {
      if (lineEnd(text[j])) return j;
      // Junos escapes a quote inside a quoted value: \&quot; is the value's.
      if (text[j] == '\\' && j + 1 < n && !lineEnd(text[j + 1])) {
        ++j;
        continue;
      }
      if (text.substr(j).starts_with(kQuotEntity)) {
        return pastBrokenQuote(text, j + kQuotEntity.size(), quotes.entity);
      }
    }
    return n;
  }
  size_t j = i;
  while (j < n) {
    const char c = text[j];
    if (rules.inString && c == '"') break;
    if (rules.inString && c == '\\' && j + 1 < n && !lineEnd(text[j + 1])) {
      j += 2;
      continue;
    }
    if ((rules.json && jsonEnd(c)) || (rules.xml && c == '<')) break;
    if (!blank(c) || (rules.bare == BareValue::ToLineEnd && !rules.json && !lineEnd(c))) {
      ++j;
      continue;
    }
    if (rules.bare == BareValue::ToLineEnd && !rules.json) break;
    // A bare value wrapped onto the next line ("...\" at the line's end) goes on there.
    const size_t next = pastLineBreak(text, j);
    if (next == j || j == i || text[j - 1] != '\\') break;
    j = next;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
  }
  return j;
}

// Whether valueEnd finds a value at text[i], without reading it to its end.
bool hasValue(std::string_view text, size_t i, const ValueRules& rules) {
  if (i >= text.size()) return false;
  if (text.substr(i).starts_with(kRedacted)) return true;
  const char c = text[i];
  if (lineEnd(c) || (rules.json && jsonEnd(c)) || (rules.xml && c == '<')) return false;
  return !blank(c) || (rules.bare == BareValue::ToLineEnd && !rules.json);
}

// How a secret's value is written when it is not written bare: the words that stand between a
// secret's word and its value in the router forms the drivers read and write. Matched whole and
// in any letter case, after blanks (never after "=": there the value follows at once). A form is
// taken as one only when a value follows it on its line, so "area-password md5" at a line's end
// has "md5" as its value.
enum class FormKind {
  kWord,      // the word alone
  kNumbered,  // the word and the number after it
  kNumber,    // a number: an encryption type of one or two digits, or a key id before a kWord
  kNamed,     // the word and any word after it ("vrf MGMT")
};
// The secrets a form belongs to.
enum FormSet : uint8_t {
  kSecretForms = 1,  // after "password", "secret", "key" and the like
  kSnmpForms = 2,    // after an SNMP community's word and SNMPv3 "auth sha", "priv aes 128"
  kHostForms = 4,    // between "snmp-server host ADDRESS" and the community
  kIpsecForms = 8,   // after OSPFv3 "ipsec spi N": the algorithms, key lengths and types
  kTypeForms = 16,   // an encryption type alone, before a second value on the line
};
struct Form {
  std::string_view word;  // empty for kNumber
  FormKind kind;
  uint8_t sets = kSecretForms;
};
constexpr Form kForms[] = {
    // IOS, EOS "password 7 0822455D0A16", "secret 5 $1$..", "key-string 7 0605..", XR
    // "secret 10 $6$.."; a key id: "ip ospf message-digest-key 1 md5 K", "authentication-key 1
    // md5 7 K", EOS "ntp authentication-key 1 sha1 K".
    // OSPFv3 "ipsec spi 256 sha1 7 K", "esp aes-cbc 128 7 K"; MACsec "key CKN 7 K".
    {"", FormKind::kNumber, kSecretForms | kIpsecForms | kTypeForms},
    {"level", FormKind::kNumbered},  // IOS "enable secret level 15 5 $1$.."
    // FRR "isis password md5 W", "area-password md5 W", VyOS "area-password md5 'W'".
    {"md5", FormKind::kWord, kSecretForms | kIpsecForms},
    // FRR "area-password clear W", "domain-password clear W"; XR "password clear W",
    // "snmp-server community clear W", "auth sha clear W".
    {"clear", FormKind::kWord, kSecretForms | kSnmpForms | kHostForms},
    // XR "password encrypted 0822..", "md5 encrypted 0822..", "snmp-server community encrypted
    // 0822..", "priv aes 128 encrypted 0822..".
    {"encrypted", FormKind::kWord, kSecretForms | kSnmpForms | kHostForms},
    {"text", FormKind::kWord},       // XR "lsp-password text clear W"
    {"accept", FormKind::kWord},     // XR "lsp-password accept hmac-md5 encrypted 0822.. level 2"
    {"hmac-md5", FormKind::kWord},   // XR "hello-password hmac-md5 encrypted 0822.."
    {"hmac-sha1", FormKind::kWord},  // IOS XE "ntp authentication-key 1 hmac-sha1 K"
    {"hmac-sha2-256", FormKind::kWord},  // IOS XE "ntp authentication-key 1 hmac-sha2-256 K"
    {"cmac-aes-128", FormKind::kWord},   // IOS XE "ntp authentication-key 1 cmac-aes-128 K"
    {"sha1", FormKind::kWord, kSecretForms | kIpsecForms},  // EOS "ntp authentication-key 1 sha1 K"
    {"sha256", FormKind::kWord},  // EOS "ntp authentication-key 1 sha256 K"
    {"sha384", FormKind::kWord},  // EOS "ip ospf message-digest-key 1 sha384 7 K"
    {"sha512", FormKind::kWord},  // EOS "username u secret sha512 $6$.."
    {"type", FormKind::kWord},    // Junos "authentication-key 1 type md5 value "$9$..""
    {"value", FormKind::kWord},   // (the same)
    // VyOS "area-password plaintext-password 'W'", "interface eth1 password plaintext-password W"
    {"plaintext-password", FormKind::kWord},
    {"encrypted-password", FormKind::kWord},  // "password encrypted-password '$6$..'"
    {"ascii-text", FormKind::kWord},          // Junos "pre-shared-key ascii-text "W""
    {"hexadecimal", FormKind::kWord},         // Junos "pre-shared-key hexadecimal 0a1b"
    {"password", FormKind::kWord},            // XR "key-string password 0822.."
    {"ascii", FormKind::kWord},               // IOS "wpa-psk ascii 7 W"
    {"hex", FormKind::kWord},                 // IOS "wpa-psk hex 0 W"
    {"local", FormKind::kWord},               // IOS XE "pre-shared-key local 6 W"
    {"remote", FormKind::kWord},              // IOS XE "pre-shared-key remote W"
    // IOS XE "key config-key password-encrypt W" (the master key of type 6).
    {"config-key", FormKind::kWord},
    {"password-encrypt", FormKind::kWord},
    // "snmp-server host 10.0.0.1 vrf M informs version 2c C", XR "... traps version 3 priv U".
    {"vrf", FormKind::kNamed, kHostForms},
    {"informs", FormKind::kWord, kHostForms},
    {"traps", FormKind::kWord, kHostForms},
    {"version", FormKind::kNamed, kHostForms},
    {"auth", FormKind::kWord, kHostForms},
    {"noauth", FormKind::kWord, kHostForms},
    {"priv", FormKind::kWord, kHostForms},
    // OSPFv3 "ipsec spi 256 esp aes-cbc 128 7 K sha1 7 K", "esp null sha1 K".
    {"esp", FormKind::kWord, kIpsecForms},
    {"aes-cbc", FormKind::kWord, kIpsecForms},
    {"3des", FormKind::kWord, kIpsecForms},
    {"des", FormKind::kWord, kIpsecForms},
    {"null", FormKind::kWord, kIpsecForms},
};

// Longer than any form: how much of a word a form test looks at.
constexpr size_t kFormWordLimit = 20;

// The word at text[i], up to the next blank; cut after kFormWordLimit bytes (too long for a form).
std::string_view wordAt(std::string_view text, size_t i) {
  size_t j = i;
  while (j < text.size() && j - i <= kFormWordLimit && !blank(text[j])) ++j;
  return text.substr(i, j - i);
}

// The end of the word at text[i], however long.
size_t wordEnd(std::string_view text, size_t i) {
  while (i < text.size() && !blank(text[i])) ++i;
  return i;
}

// The start of the next word after text[i] on the same line (past spaces and tabs, at least
// one); npos when the line ends first.
size_t nextWordOnLine(std::string_view text, size_t i) {
  size_t j = i;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == i || j >= text.size() || lineEnd(text[j])) return std::string_view::npos;
  return j;
}

bool number(std::string_view w) {
  return !w.empty() && w.size() <= kFormWordLimit && std::ranges::all_of(w, asciiDigit);
}

const Form* formOf(std::string_view w, FormSet set) {
  if (w.size() > kFormWordLimit) return nullptr;
  for (const Form& f : kForms) {
    if ((f.sets & set) == 0) continue;
    if (f.kind == FormKind::kNumber) {
      if (number(w)) return &f;
      continue;
    }
    if (std::ranges::equal(w, f.word, [](char a, char b) { return asciiLower(a) == b; })) return &f;
  }
  return nullptr;
}

// The end of the form at text[i] (one word, or two: "level 15", a key id and its kWord, "vrf M");
// i when none starts there. Only the words of the form decide, never what follows it, so a value
// that is masked already gives the same answer.
size_t formEnd(std::string_view text, size_t i, FormSet set) {
  const std::string_view w = wordAt(text, i);
  const Form* f = formOf(w, set);
  if (f == nullptr) return i;
  const size_t end = i + w.size();
  if (f->kind == FormKind::kWord) return end;
  // An encryption type; OSPFv3 key lengths too.
  if (f->kind == FormKind::kNumber && (w.size() <= 2 || set == kIpsecForms)) return end;
  const size_t next = nextWordOnLine(text, end);
  if (next == std::string_view::npos) return i;
  if (f->kind == FormKind::kNamed) return wordEnd(text, next);
  const std::string_view second = wordAt(text, next);
  const Form* g = formOf(second, set);
  if (f->kind == FormKind::kNumbered ? number(second)
                                     : g != nullptr && g->kind == FormKind::kWord) {
    return next + second.size();
  }
  return i;
}

// Past the forms at text[i] to where the value starts: each form is passed only when a value
// follows it on its line.
size_t skipForms(std::string_view text, size_t i, FormSet set) {
  for (;;) {
    const size_t end = formEnd(text, i, set);
    if (end == i) return i;
    const size_t next = nextWordOnLine(text, end);
    if (next == std::string_view::npos) return i;
    i = next;
  }
}

// The start of the next line when text[i] is a "{" that ends its line or the text (a block opened
// after a secret's word: "area-password {" in a configuration tree); npos otherwise.
size_t blockStart(std::string_view text, size_t i) {
  if (i >= text.size() || text[i] != '{') return std::string_view::npos;
  size_t j = i + 1;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j == text.size()) return j;
  const size_t line = pastLineBreak(text, j);
  if (line == j) return std::string_view::npos;
  j = line;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  return j;
}

bool asciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciiLowerCase(char c) { return c >= 'a' && c <= 'z'; }
// A byte of an identifier: a secret's word never starts or ends next to one.
bool identByte(char c) {
  return asciiUpper(c) || asciiLowerCase(c) || asciiDigit(c) || c == '-' || c == '_';
}

bool lowerEquals(std::string_view w, std::string_view x) {
  return std::ranges::equal(w, x, [](char a, char b) { return asciiLower(a) == b; });
}

// The last part of a word, split at "-", "_" and camel-case humps, and the part before it (empty
// when there is none).
struct Parts {
  std::string_view last;
  std::string_view before;
  size_t lastAt = 0;  // where the last part starts
};
Parts lastParts(std::string_view w) {
  Parts p;
  size_t part = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '-' || w[i] == '_') {
      p.before = w.substr(part, i - part);
      part = i + 1;
    } else if (i > 0 && asciiUpper(w[i]) && (asciiLowerCase(w[i - 1]) || asciiDigit(w[i - 1]))) {
      p.before = w.substr(part, i - part);
      part = i;
    }
  }
  p.last = w.substr(part);
  p.lastAt = part;
  return p;
}

// The kind of secret a word names by its last part, numbers at its end left aside
// ("static-key-0", "authKey", "sharedSecret", "wpa-psk"). A last part "value" after a secret's
// part names that secret's value (Junos "plain-text-password-value"); a public key is none.
enum class Family { kNone, kSecret, kCommunity };
Family secretFamily(std::string_view w) {
  while (!w.empty() && (asciiDigit(w.back()) || w.back() == '-' || w.back() == '_')) {
    w.remove_suffix(1);
  }
  if (lowerEquals(w, "key-string")) return Family::kSecret;
  // "md5-key-string": a key string of a kind.
  if (w.size() > 11 && (w[w.size() - 11] == '-' || w[w.size() - 11] == '_') &&
      lowerEquals(w.substr(w.size() - 10), "key-string")) {
    return Family::kSecret;
  }
  if (lowerEquals(w, "community-name") || lowerEquals(w, "trap-group")) return Family::kCommunity;
  Parts p = lastParts(w);
  bool value = false;
  if (lowerEquals(p.last, "value") && !p.before.empty()) {
    value = true;
    w = w.substr(0, p.lastAt);
    while (!w.empty() && (w.back() == '-' || w.back() == '_')) w.remove_suffix(1);
    p = lastParts(w);
  }
  if (lowerEquals(p.last, "key") && lowerEquals(p.before, "public")) return Family::kNone;
  for (std::string_view f : {"password", "secret", "key", "psk", "passphrase"}) {
    if (lowerEquals(p.last, f)) return Family::kSecret;
  }
  return !value && lowerEquals(p.last, "community") ? Family::kCommunity : Family::kNone;
}

std::string_view localName(std::string_view q) {
  const size_t colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// The key of an SNMP community or trap group: "name", "group-name", "community-name".
bool keyName(std::string_view local) { return local == "name" || local.ends_with("-name"); }

// The marks of JSON's structure, which end a bare token.
bool jsonMark(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// The end of the JSON token (a string, or a bare number, word or masked value) at text[i]. A
// string never runs past its line; in XML text neither runs into a tag.
size_t jsonTokenEnd(std::string_view text, size_t i, bool xml) {
  const size_t n = text.size();
  const auto tag = [&](size_t j) {
    return xml && (text[j] == '>' || (text[j] == '<' && !text.substr(j).starts_with(kRedacted)));
  };
  if (text[i] == '"') {
    for (size_t j = i + 1; j < n; ++j) {
      if (lineEnd(text[j]) || tag(j)) return j;
      if (text.substr(j).starts_with(kRedacted)) {
        j += kRedacted.size() - 1;
      } else if (text[j] == '\\') {
        if (j + 1 < n && !lineEnd(text[j + 1]) && !tag(j + 1)) ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return n;
  }
  size_t j = i;
  while (j < n && !blank(text[j]) && !jsonMark(text[j]) && !tag(j)) {
    j += text.substr(j).starts_with(kRedacted) ? kRedacted.size() : 1;
  }
  return j;
}

// Words after which the next word on the line is a name the operator chose, never a secret's word:
// a route map, a prefix or community list or set, a policy, a key chain.
bool namesNext(std::string_view w) {
  constexpr std::string_view kWords[] = {"route-map",        "prefix-list",         "prefix-list6",
                                         "policy-statement", "route-policy",        "prefix-set",
                                         "community-set",    "large-community-set", "key-chain"};
  return std::ranges::find(kWords, w) != std::end(kWords) || w.ends_with("community-list");
}

// What the text before a word says about it, read from the masked text as it is written, so that
// a second pass sees what the first one saw: whether a "community" names an SNMP community, a
// RouterOS "name=" one of the SNMP community menu, whether the word stands inside a RouterOS
// attribute's double-quoted value, whether it is a name after a list's keyword, and where it
// stands in a JSON document. Lines continued by a "\" at their end count as one.
class Context {
 public:
  explicit Context(Markup markup) : xml_(markup == Markup::kXml) {}
  void Feed(std::string_view s) {
    for (char c : s) xml_ ? putMarkup(c) : put(c);
  }
  // Before the context is asked about a word: a "<" held back opens a tag, since no word of the
  // pattern goes on to make it "<redacted>".
  void Settle() {
    if (matched_ > 0) openTag();
  }
  // An "snmp" or "snmp-server" word before it on its line (IOS, EOS, Junos and VyOS set lines,
  // Junos "[edit snmp ...]"), or a block opened by a line "snmp {" around it (Junos, VyOS).
  bool SnmpStatement() const { return line_.snmp || snmpDepth_.has_value(); }
  // A quoted element "snmp" ('snmp', \"snmp\") stands before it in the list it is in, on its
  // line: a VyOS path (["service", "snmp", "community", "C"]).
  bool SnmpList() const { return list_.snmp; }
  // The line, or the menu line above it, is RouterOS "/snmp community".
  bool SnmpCommunityMenu() const {
    return line_.rosCommunity || (!line_.menu && menu_ == Menu::kCommunity);
  }
  // The line, or the menu line above it, is RouterOS "/snmp" or "/snmp community".
  bool SnmpMenu() const { return line_.rosSnmp || (!line_.menu && menu_ != Menu::kNone); }
  // Inside a RouterOS attribute's double-quoted value, or a JSON document's string value.
  bool InString() const { return inString_ || (json_.inString && json_.valueString); }
  // The word before it on its line names a list, a policy or a key chain ("route-map NAME",
  // "ip prefix-list NAME", "bgp community-list standard NAME", "ip as-path access-list NAME",
  // "key chain NAME"), so that it is that name.
  bool NameNext() const { return wordLen_ == 0 && line_.nameNext; }
  // The byte written just before it.
  char Prev() const { return prev_; }
  // The word before it on its line is "ntp" ("ntp trusted-key 1").
  bool AfterNtp() const { return wordLen_ == 0 && line_.lastWord == Last::kNtp; }
  // The word before it on its line is "crypto" ("crypto key generate rsa").
  bool AfterCrypto() const { return wordLen_ == 0 && line_.lastWord == Last::kCrypto; }
  // The words before it on its line end in "system login" (Junos "set system login password").
  bool AfterSystemLogin() const { return wordLen_ == 0 && line_.lastWord == Last::kSystemLogin; }
  // Its line holds "ntp server" or "ntp peer" before it ("ntp server 10.0.0.1 key 1").
  bool NtpServerLine() const { return line_.ntpServer; }
  // It is the first word of its line, and the nearest line above with less indentation is a
  // "key chain" line: a key's id there ("key chain KC" then " key 1").
  bool FirstInKeyChain() const {
    return wordLen_ == 0 && line_.words == 0 && chainOpen_ && line_.indent > chainIndent_ &&
           line_.indent <= chainMinSince_;
  }

  // The end of the JSON token at text[i] when it is an SNMP community by where it stands in its
  // document, read by its nesting across lines; npos otherwise. Inside a member "snmp" (its name
  // after any module prefix: "srl_nokia-snmp:snmp"): the value of a member of the community family
  // (SR Linux "community": "C", VyOS "trap-target" ... "community": "C"), every scalar of such a
  // member's array, every member's name and scalar value in such a member's object (VyOS
  // "community": {"C": {...}}), and the key ("name", "...-name") of the objects in such a
  // member's array (Junos "community": [{"name": "C"}]).
  size_t JsonSecretEnd(std::string_view text, size_t i) const {
    constexpr size_t kNone = std::string_view::npos;
    const Json& j = json_;
    if (matched_ > 0 || j.inString || j.inBare || j.frames.empty() || !j.frames.back().snmp) {
      return kNone;
    }
    const char c = text[i];
    if (blank(c) || (jsonMark(c) && c != '"') || text.substr(i).starts_with(kRedacted) ||
        (xml_ && (c == '<' || c == '>'))) {
      return kNone;
    }
    const Frame& top = j.frames.back();
    const size_t end = jsonTokenEnd(text, i, xml_);
    // Decided by what was read only, never by what follows: masking inside a token may move
    // where it ends.
    switch (j.expect) {
      case Expect::kKey:
        return top.holds == Holds::kCommunities ? end : kNone;
      case Expect::kValue: {
        if (top.holds == Holds::kCommunities) return end;
        if (!j.named) return kNone;
        const std::string_view member(j.name.data(), j.nameLen);
        if (secretFamily(member) == Family::kCommunity) return end;
        return top.holds == Holds::kCommunity && keyName(member) ? end : kNone;
      }
      case Expect::kElement:
        return top.holds == Holds::kCommunityList ? end : kNone;
      case Expect::kNone:
        return kNone;
    }
    return kNone;
  }

 private:
  enum class Menu { kNone, kSnmp, kCommunity };
  // A word whose next word makes the word after that a name ("key chain NAME").
  enum class Before : uint8_t { kNone, kAsPath, kKey, kCommunityList };
  // The word just read, where a key's id or a password's option may follow.
  enum class Last : uint8_t { kNone, kNtp, kCrypto, kSystem, kSystemLogin };
  // What a JSON token read next would be.
  enum class Expect : uint8_t { kNone, kKey, kValue, kElement };
  // What an object or array inside "snmp" holds.
  enum class Holds : uint8_t {
    kOther,
    kCommunities,    // the object of a community member: communities by their member names
    kCommunityList,  // the array of a community member
    kCommunity,      // an object in that array
  };
  struct Frame {
    bool snmp = false;  // inside a member "snmp"
    bool array = false;
    Holds holds = Holds::kOther;
  };
  static constexpr size_t kNameLimit = 32;  // longer member names are none of those above
  struct Json {
    std::vector<Frame> frames;
    Expect expect = Expect::kNone;
    bool inString = false;
    bool valueString = false;  // the string is a member's value or an array's element
    bool escaped = false;
    bool inBare = false;                  // a bare token is being read
    bool key = false;                     // a key was read, its ":" not yet
    bool keyString = false;               // the string being read is a key: its name goes to `name`
    bool named = false;                   // the value read next is that of the member `name`
    std::array<char, kNameLimit> name{};  // the key's local name, lower case
    size_t nameLen = 0;                   // kNameLimit + 1 when longer
  };
  struct Line {
    char first = 0;  // the first and last bytes other than blanks
    char last = 0;
    size_t words = 0;
    bool firstSnmp = false;     // the first word is "snmp"
    bool menu = false;          // the first word is a RouterOS menu ("/snmp community")
    bool snmp = false;          // an "snmp" or "snmp-server" word
    bool rosSnmp = false;       // a RouterOS "/snmp" word, or a path under it
    bool rosCommunity = false;  // "/snmp community", "/snmp/community/add"
    bool afterRosSnmp = false;  // the last word was "/snmp"
    bool nameNext = false;      // the last word names what the next one is (namesNext)
    Before before = Before::kNone;
    Last lastWord = Last::kNone;
    bool ntpServer = false;  // "ntp server" or "ntp peer"
    bool keyChain = false;   // the line is "key chain NAME"
    size_t indent = 0;       // blanks before its first word
  };
  static constexpr size_t kWordLimit = 24;  // longer words are none of those above
  // A list on one line, and whether one of its elements so far is "snmp" in quotes.
  struct List {
    bool open = false;
    bool snmp = false;
    bool matching = false;  // the bytes since a quote are a start of "snmp"
    size_t matched = 0;
  };

  // XML text: every tag starts the context afresh, so that what an element held never changes
  // how the text after it reads (masking its text whole leaves the rest as it was). A "<" is
  // held back until it is known whether "<redacted>" follows, which is a value, not a tag.
  void putMarkup(char c) {
    if (matched_ > 0) {
      if (c == kRedacted[matched_]) {
        if (++matched_ < kRedacted.size()) return;
        matched_ = 0;
        for (char r : kRedacted) put(r);
        return;
      }
      openTag();
    }
    if (c == '<') {
      matched_ = 1;
    } else if (c == '>') {
      endWord();
      json_ = {};  // the text after a tag is read afresh
      list_ = {};
      prev_ = c;
    } else {
      put(c);
    }
  }

  void openTag() {
    const size_t matched = matched_;
    matched_ = 0;
    *this = Context(Markup::kXml);
    for (size_t k = 1; k < matched; ++k) put(kRedacted[k]);
  }

  void put(char c) {
    putJson(c);
    putList(c);
    if (c == '\n') {
      // A "\" at the line's end: RouterOS goes on on the next line.
      const bool wrapped = escaped_;
      escaped_ = false;
      endWord();
      if (!wrapped) {
        endLine();
        inString_ = false;
      }
      prev_ = c;
      return;
    }
    if (c != '\r') {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (inString_) {
        inString_ = c != '"';
      } else {
        inString_ = c == '"' && prev_ == '=';
      }
    }
    if (blank(c)) {
      if (line_.first == 0 && c != '\r') ++line_.indent;
      endWord();
    } else {
      if (line_.first == 0) line_.first = c;
      line_.last = c;
      if (wordLen_ < kWordLimit) word_[wordLen_] = asciiLower(c);
      if (wordLen_ <= kWordLimit) ++wordLen_;
    }
    prev_ = c;
  }

  void endWord() {
    if (wordLen_ == 0) return;
    const std::string_view w(word_.data(), std::min(wordLen_, kWordLimit));
    const bool whole = wordLen_ <= kWordLimit;
    if (line_.words++ == 0) {
      line_.firstSnmp = whole && w == "snmp";
      line_.menu = w.starts_with('/');
    }
    if (whole) {
      if (w == "snmp" || w == "snmp-server") line_.snmp = true;
      if (w == "/snmp" || w.starts_with("/snmp/")) line_.rosSnmp = true;
      if ((line_.afterRosSnmp && w == "community") || w == "/snmp/community" ||
          w.starts_with("/snmp/community/")) {
        line_.rosCommunity = true;
      }
    }
    line_.afterRosSnmp = whole && w == "/snmp";
    const Before before = line_.before;
    line_.nameNext =
        whole && (namesNext(w) || (before == Before::kAsPath && w == "access-list") ||
                  (before == Before::kKey && w == "chain") ||
                  (before == Before::kCommunityList && (w == "standard" || w == "expanded")));
    const Last last = line_.lastWord;
    if (line_.words == 2 && before == Before::kKey && whole && w == "chain") line_.keyChain = true;
    if (last == Last::kNtp && whole && (w == "server" || w == "peer")) line_.ntpServer = true;
    line_.lastWord = !whole                                  ? Last::kNone
                     : w == "ntp"                            ? Last::kNtp
                     : w == "crypto"                         ? Last::kCrypto
                     : w == "system"                         ? Last::kSystem
                     : last == Last::kSystem && w == "login" ? Last::kSystemLogin
                                                             : Last::kNone;
    line_.before = !whole                          ? Before::kNone
                   : w == "as-path"                ? Before::kAsPath
                   : w == "key"                    ? Before::kKey
                   : w.ends_with("community-list") ? Before::kCommunityList
                                                   : Before::kNone;
    wordLen_ = 0;
  }

  // Lists: "[" opens one and "]" or the line's end closes it; a quote (or the backslash of an
  // escaped one) right after the letters "snmp" that another quote opened marks the list.
  void putList(char c) {
    constexpr std::string_view kSnmp = "snmp";
    List& l = list_;
    if (lineEnd(c) || c == ']') {
      l = {};
    } else if (c == '[') {
      l = {.open = true, .snmp = false, .matching = false, .matched = 0};
    } else if (c == '"' || c == '\'' || c == '\\') {
      if (l.open && l.matching && l.matched == kSnmp.size()) l.snmp = true;
      l.matching = c != '\\';
      l.matched = 0;
    } else if (l.matching) {
      l.matching = l.matched < kSnmp.size() && asciiLower(c) == kSnmp[l.matched];
      if (l.matching) ++l.matched;
    }
  }

  // JSON: strings, bare tokens and the marks between them, for JsonSecretEnd.
  void putJson(char c) {
    Json& j = json_;
    if (j.inString) {
      if (lineEnd(c)) {
        j.inString = false;
        j.escaped = false;
      } else if (j.escaped) {
        j.escaped = false;
        addName(c);
      } else if (c == '\\') {
        j.escaped = true;
      } else if (c == '"') {
        j.inString = false;
      } else {
        addName(c);
      }
      return;
    }
    if (blank(c)) {
      j.inBare = false;
      return;
    }
    switch (c) {
      case '{':
      case '[':
        open(c == '[');
        return;
      case '}':
      case ']':
        if (!j.frames.empty()) j.frames.pop_back();
        j.expect = Expect::kNone;
        break;
      case ',':
        j.expect = j.frames.empty()        ? Expect::kNone
                   : j.frames.back().array ? Expect::kElement
                                           : Expect::kKey;
        break;
      case ':':
        j.named = j.key && j.keyString && j.nameLen <= kNameLimit;
        j.expect = j.key ? Expect::kValue : Expect::kNone;
        break;
      case '"':
        j.valueString = j.expect == Expect::kValue || j.expect == Expect::kElement;
        startToken(true);
        j.inString = true;
        return;
      default:
        if (!j.inBare) startToken(false);
        j.inBare = true;
        return;
    }
    j.inBare = false;
    j.key = false;
    j.keyString = false;
  }

  void startToken(bool string) {
    Json& j = json_;
    j.key = j.expect == Expect::kKey;
    j.keyString = j.key && string;
    if (j.keyString) j.nameLen = 0;
    j.expect = Expect::kNone;
  }

  // A key's name after any module prefix, in lower case.
  void addName(char c) {
    Json& j = json_;
    if (!j.keyString) return;
    if (c == ':') {
      j.nameLen = 0;
    } else if (j.nameLen < kNameLimit) {
      j.name[j.nameLen++] = asciiLower(c);
    } else {
      j.nameLen = kNameLimit + 1;
    }
  }

  void open(bool array) {
    Json& j = json_;
    const Frame* top = j.frames.empty() ? nullptr : &j.frames.back();
    Frame f{.snmp = top != nullptr && top->snmp, .array = array, .holds = Holds::kOther};
    if (j.expect == Expect::kValue && j.named) {
      const std::string_view member(j.name.data(), j.nameLen);
      if (member == "snmp") {
        f.snmp = true;
      } else if (f.snmp && secretFamily(member) == Family::kCommunity) {
        f.holds = array ? Holds::kCommunityList : Holds::kCommunities;
      }
    } else if (j.expect == Expect::kElement && top != nullptr &&
               top->holds == Holds::kCommunityList && !array) {
      f.holds = Holds::kCommunity;
    }
    j.frames.push_back(f);
    j.expect = array ? Expect::kElement : Expect::kKey;
    j.inBare = false;
    j.key = false;
    j.keyString = false;
  }

  void endLine() {
    // The key chain a line's parent may be: the latest "key chain" line, as long as every line
    // after it was indented deeper; the least indentation since then bounds its children's.
    if (line_.keyChain) {
      chainOpen_ = true;
      chainIndent_ = line_.indent;
      chainMinSince_ = SIZE_MAX;
    } else if (chainOpen_ && line_.first != 0) {
      if (line_.indent <= chainIndent_) {
        chainOpen_ = false;
      } else {
        chainMinSince_ = std::min(chainMinSince_, line_.indent);
      }
    }
    if (line_.first == '}') {
      if (depth_ > 0) --depth_;
      if (snmpDepth_ && *snmpDepth_ >= depth_) snmpDepth_.reset();
    }
    if (line_.last == '{') {
      if (line_.firstSnmp && !snmpDepth_) snmpDepth_ = depth_;
      ++depth_;
    }
    if (line_.menu) {
      menu_ = line_.rosCommunity ? Menu::kCommunity : line_.rosSnmp ? Menu::kSnmp : Menu::kNone;
    }
    line_ = {};
  }

  bool xml_ = false;
  size_t matched_ = 0;  // bytes of "<redacted>" read after a held-back "<"
  std::array<char, kWordLimit> word_{};
  size_t wordLen_ = 0;  // kWordLimit + 1 for a longer word
  Line line_;
  size_t depth_ = 0;                 // blocks open, from lines ending in "{" and starting "}"
  std::optional<size_t> snmpDepth_;  // the depth outside the "snmp {" block the line is in
  Menu menu_ = Menu::kNone;
  bool chainOpen_ = false;
  size_t chainIndent_ = 0;
  size_t chainMinSince_ = SIZE_MAX;
  bool inString_ = false;
  bool escaped_ = false;
  char prev_ = 0;
  Json json_;
  List list_;
};

// What a word of the pattern starts.
enum class Word {
  kSecret,          // a word of the secret family, "key-string", RIP's "authentication string",
                    // HSRP and VRRP "authentication text", IOS XR "text-authentication"
  kSnmpUser,        // SNMPv3 "auth sha X", "priv aes 128 Y"
  kCommunity,       // a word of the community family, "community-name", Junos "trap-group": a
                    // secret where it names an SNMP one
  kSnmpHost,        // "snmp-server host ADDRESS ... COMMUNITY"
  kRosName,         // RouterOS "name=" of the SNMP community menu
  kAuthentication,  // first-hop redundancy and NHRP "authentication X"
  kIpsec,           // OSPFv3 "ipsec spi N [esp ...] md5|sha1 [type] K"
  kAuthorization,   // an HTTP header "Authorization: Bearer v", "Authorization: Basic v",
                    // "Proxy-Authorization" too
};
// What stands between a word and its value: blanks, "=", a JSON member's colon, a colon and
// blanks ("password: v"), or the end of a quoted list element and a comma (a path written as a
// list: ["...", "password", "v"]).
enum class Sep { kBlank, kEquals, kJson, kColon, kList };

struct Hit {
  size_t start = 0;      // the word's first byte
  size_t wordStart = 0;  // where the pattern's word starts inside it (after a prefix)
  size_t wordEnd = 0;    // the word's end, before its separator
  size_t sepEnd = 0;     // where its forms or value start
  Word word = Word::kSecret;
  bool family = false;  // the word was found by its last part, not as written
  Sep sep = Sep::kBlank;
};

// The secret words and what separates each from its value; the forms and the value are found by
// hand (quotes of several kinds, escapes, wrapped lines), which a regular expression says poorly.
// A word of a family may have parts in front of it ("authentication-key", "authKey"): the
// pattern takes the whole identifier, and secretFamily decides. The shortest prefix is tried
// first, so that a word written out ("community-name") wins over a shorter word inside it.
const RE2& pattern() {
  // Never freed: shared by every caller for the life of the process.
  static const RE2* re =
      new RE2(R"((?i)([a-z0-9_-]*?)(?:)"
              R"((key-string|authentication[ \t]+(?:string|text)|text-authentication|cak))"
              R"(|((?:password|passphrase|secret|key|psk)(?:[-_]?[0-9]+)*(?:[-_]?value)?))"
              R"(|(auth[ \t]+(?:md5|sha[0-9]*)|)"
              R"(priv[ \t]+(?:des(?:56)?|3des|aes(?:128|192|256)?(?:[ \t]+(?:128|192|256))?)))"
              R"(|(community-name|trap-group|community))"
              R"(|(snmp-server[ \t]+host))"
              R"(|(name))"
              R"(|(authentication))"
              R"(|(ipsec[ \t]+spi[ \t]+[0-9]+))"
              R"(|(authorization)))"
              R"((?:([ \t]*=[ \t]*)|((?:\\?"|&quot;)[ \t]*:[ \t]*)|(:[ \t]+))"
              R"(|((?:\\?["'])[ \t]*,[ \t]*)|[ \t]+))");
  return *re;
}

bool nextHit(std::string_view text, size_t pos, RE2::Anchor anchor, Hit* hit) {
  constexpr int kGroups = 15;
  std::array<re2::StringPiece, kGroups> g;
  if (!pattern().Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), anchor,
                       g.data(), kGroups)) {
    return false;
  }
  const auto at = [&](const re2::StringPiece& s) {
    return static_cast<size_t>(s.data() - text.data());
  };
  hit->start = at(g[0]);
  hit->sepEnd = hit->start + g[0].size();
  constexpr std::array<Word, 9> kWords = {
      Word::kSecret,  Word::kSecret,         Word::kSnmpUser, Word::kCommunity,    Word::kSnmpHost,
      Word::kRosName, Word::kAuthentication, Word::kIpsec,    Word::kAuthorization};
  for (size_t k = 0; k < kWords.size(); ++k) {
    const re2::StringPiece& w = g[k + 2];
    if (w.data() == nullptr) continue;
    hit->word = kWords[k];
    hit->wordStart = at(w);
    hit->wordEnd = hit->wordStart + w.size();
    // A key string of a kind ("md5-key-string") is a family's word too.
    hit->family = k == 1 || (k == 3 && asciiLower(w[w.size() - 1]) == 'y') ||
                  (k == 0 && hit->wordStart != hit->start && lowerEquals(w, "key-string"));
    break;
  }
  hit->sep = g[11].data() != nullptr   ? Sep::kEquals
             : g[12].data() != nullptr ? Sep::kJson
             : g[13].data() != nullptr ? Sep::kColon
             : g[14].data() != nullptr ? Sep::kList
                                       : Sep::kBlank;
  return true;
}

// Whether a word before a blank is written as routers print their keywords: lower case, camel
// humps allowed ("authKey"), or one family word alone in any case ("SECRET", "Key"). A name the
// operator chose ("route-map RM-KEY permit 10") is an operand, not a keyword, and has no value.
bool keywordLike(std::string_view w) {
  if (w.find_first_of("-_") == std::string_view::npos) {
    std::string_view bare = w;
    while (!bare.empty() && asciiDigit(bare.back())) bare.remove_suffix(1);
    const bool upper = std::ranges::all_of(bare, asciiUpper);
    if (upper || (!bare.empty() && std::ranges::all_of(bare.substr(1), asciiLowerCase))) {
      return true;
    }
  }
  for (size_t i = 0; i < w.size(); ++i) {
    if (!asciiUpper(w[i])) continue;
    if (i == 0 || !(asciiLowerCase(w[i - 1]) || asciiDigit(w[i - 1]))) return false;
    if (i + 1 < w.size() && asciiUpper(w[i + 1])) return false;
  }
  return true;
}

// What to do with a word of the pattern.
struct Step {
  bool mask = false;  // mask the value at `at`; otherwise go on searching from `at`
  size_t at = 0;
  ValueRules rules;
  // After the value, on its line: forms of this set and a second value, masked too ("key CKN 7
  // K", "esp aes-cbc 128 7 K sha1 7 K"); 0 for none.
  uint8_t then = 0;
};

Step goOn(size_t at) { return {.mask = false, .at = at, .rules = {}, .then = 0}; }

// The word in lower case, for the comparisons below (cut after kFormWordLimit bytes).
std::string lowerWord(std::string_view w) {
  std::string out;
  for (char c : w.substr(0, kFormWordLimit + 1)) out += asciiLower(c);
  return out;
}

// Whether a word's last part, numbers at its end left aside, is "password": the words that take
// a value after a colon ("password: v", "Password: v").
bool passwordWord(std::string_view w) {
  while (!w.empty() && (asciiDigit(w.back()) || w.back() == '-' || w.back() == '_')) {
    w.remove_suffix(1);
  }
  return lowerEquals(lastParts(w).last, "password");
}

// The end of the digits at text[i] (i when none start there).
size_t digitsEnd(std::string_view text, size_t i) {
  while (i < text.size() && asciiDigit(text[i])) ++i;
  return i;
}

// The end of a key's id at text[i] that stands alone as a word ("key 1"); npos when none does.
size_t idEnd(std::string_view text, size_t i) {
  const size_t end = digitsEnd(text, i);
  if (end == i || (end < text.size() && !blank(text[end]))) return std::string_view::npos;
  return end;
}

// Whether only blanks follow text[i] on its line.
bool restBlank(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i >= text.size() || text[i] == '\n';
}

// The options of Junos "system login password", which name a rule, not a password.
bool loginPasswordOption(std::string_view w) {
  constexpr std::string_view kOptions[] = {"change-type",         "format",
                                           "maximum-length",      "minimum-length",
                                           "minimum-changes",     "minimum-character-changes",
                                           "minimum-lower-cases", "minimum-upper-cases",
                                           "minimum-numerics",    "minimum-punctuations",
                                           "minimum-reuse",       "maximum-lifetime",
                                           "minimum-lifetime"};
  return std::ranges::find(kOptions, w) != std::end(kOptions);
}

// Where the visible part ends of a secret's word written with blanks that takes no secret at
// text[hit.sepEnd] by where it stands; npos for every other word. Numbers after "key" are
// mostly encryption types or all-digit secrets, so only these are ids: "ntp server|peer ADDRESS
// ... key N", "ntp trusted-key N [- M]", a line "key N" alone right under "key chain NAME"; and
// "crypto key generate|zeroize ...", Junos "system login password OPTION", IOS's message
// "% Password expiry warning".
size_t visibleEnd(std::string_view text, size_t start, size_t sepEnd, std::string_view word,
                  const Context& ctx) {
  constexpr size_t kNone = std::string_view::npos;
  const std::string w = lowerWord(word);
  if (w == "key") {
    if (ctx.AfterCrypto()) {
      const std::string next = lowerWord(wordAt(text, sepEnd));
      return next == "generate" || next == "zeroize" ? sepEnd : kNone;
    }
    const size_t id = idEnd(text, sepEnd);
    if (id == kNone) return kNone;
    if (ctx.NtpServerLine()) return id;
    return ctx.FirstInKeyChain() && restBlank(text, id) ? id : kNone;
  }
  if (w == "trusted-key" && ctx.AfterNtp()) {
    const size_t id = idEnd(text, sepEnd);
    if (id == kNone) return kNone;
    const size_t dash = nextWordOnLine(text, id);
    if (dash == kNone || text[dash] != '-' || dash + 1 >= text.size() || !blank(text[dash + 1])) {
      return id;
    }
    const size_t last = nextWordOnLine(text, dash + 1);
    const size_t lastEnd = last == kNone ? kNone : idEnd(text, last);
    return lastEnd == kNone ? id : lastEnd;
  }
  if (w == "password" && ctx.AfterSystemLogin()) {
    return loginPasswordOption(lowerWord(wordAt(text, sepEnd))) ? sepEnd : kNone;
  }
  if (word == "Password") {
    constexpr std::string_view kWarning = "Password expiry warning";
    if (start < 2 || text.substr(start - 2, 2) != "% ") return kNone;
    size_t j = start - 2;
    while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
    if ((j > 0 && !lineEnd(text[j - 1])) || !text.substr(start).starts_with(kWarning)) {
      return kNone;
    }
    return restBlank(text, start + kWarning.size()) ? start + kWarning.size() : kNone;
  }
  return kNone;
}

// ---- paths written as lists: ["protocols", "bgp", "neighbor", "N", "password", "v"] ----

// A quoted list element at text[i], written with the quote q, short enough to be a keyword or a
// form: its text and where it ends, past its closing quote (end npos when there is none).
struct Element {
  std::string_view word;
  size_t end = std::string_view::npos;
};
Element elementAt(std::string_view text, size_t i, std::string_view q) {
  if (!text.substr(i).starts_with(q)) return {};
  const size_t start = i + q.size();
  size_t j = start;
  while (j < text.size() && j - start <= kFormWordLimit && identByte(text[j])) ++j;
  if (j == start || !text.substr(j).starts_with(q)) return {};
  return {text.substr(start, j - start), j + q.size()};
}

// The start of the element after a comma that follows text[end] on its line; npos when none.
size_t listNext(std::string_view text, size_t end) {
  size_t j = end;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j >= text.size() || text[j] != ',') return std::string_view::npos;
  ++j;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j >= text.size() || lineEnd(text[j])) return std::string_view::npos;
  return j;
}

// The element before the one whose opening quote q starts at text[open], lower case; empty when
// there is none.
std::string elementBefore(std::string_view text, size_t open, std::string_view q) {
  size_t j = open;
  while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
  if (j == 0 || text[j - 1] != ',') return {};
  --j;
  while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
  if (!text.substr(0, j).ends_with(q)) return {};
  j -= q.size();
  const size_t end = j;
  while (j > 0 && end - j <= kFormWordLimit && identByte(text[j - 1])) --j;
  if (!text.substr(0, j).ends_with(q)) return {};
  return lowerWord(text.substr(j, end - j));
}

// Whether the word of a hit is "key" of "key chain NAME".
bool keyChain(std::string_view text, const Hit& hit) {
  return lowerEquals(text.substr(hit.start, hit.wordEnd - hit.start), "key") &&
         lowerEquals(wordAt(text, hit.sepEnd), "chain");
}

// Whether the word at text[value] is itself a secret's word, written with blanks, whose own value
// follows on its line: "secret" in Junos "key 0 secret "$9$..."". The search then starts again
// there, so that the word stays and its value goes.
bool startsSecret(std::string_view text, size_t value, const ValueRules& rules) {
  Hit inner;
  if (!nextHit(text, value, RE2::ANCHOR_START, &inner)) return false;
  if (inner.word != Word::kSecret || inner.sep != Sep::kBlank || inner.start != value) return false;
  if (keyChain(text, inner)) return false;
  const std::string_view w = text.substr(inner.start, inner.wordEnd - inner.start);
  if (inner.family && (secretFamily(w) != Family::kSecret || !keywordLike(w))) return false;
  if (!inner.family && inner.wordStart != inner.start) return false;
  const size_t v = skipForms(text, inner.sepEnd, kSecretForms);
  // A block opened after it holds its value when its first line starts with a form.
  if (const size_t block = blockStart(text, v); block != std::string_view::npos) {
    return skipForms(text, block, kSecretForms) != block;
  }
  return hasValue(text, v, rules);
}

// The word before text[end] on its line (blanks between), empty when there is none; its start
// goes to *from.
std::string_view wordBefore(std::string_view text, size_t end, size_t* from) {
  size_t j = end;
  while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
  const size_t e = j;
  while (j > 0 && !blank(text[j - 1])) --j;
  *from = j;
  return text.substr(j, e - j);
}

// Whether "authentication" at text[start] is the plain-text authentication of first-hop
// redundancy or NHRP: "standby 10 authentication X", "vrrp 2 [peer] authentication X", "hsrp 1
// authentication X", "ip nhrp authentication X".
bool redundancyAuthentication(std::string_view text, size_t start) {
  size_t at = start;
  std::string_view w = wordBefore(text, at, &at);
  if (lowerEquals(w, "nhrp")) return true;
  if (lowerEquals(w, "peer")) w = wordBefore(text, at, &at);
  if (!number(w)) return false;
  w = wordBefore(text, at, &at);
  return lowerEquals(w, "standby") || lowerEquals(w, "vrrp") || lowerEquals(w, "hsrp");
}

// Words after such an "authentication" that say how it is done, not what its secret is.
bool authenticationMode(std::string_view w) {
  std::string lower;
  for (char c : w) lower += asciiLower(c);
  const std::string_view l = lower;
  return l.ends_with("md5") || l.starts_with("sha") || l.starts_with("hmac-") || l == "key-chain" ||
         l == "key-string" || l == "text" || l == "string" || l == "mode" || l == "type";
}

// The quote a list element that holds the word of a hit is written with; empty when the word is
// not a whole element, opened by the same quote.
std::string_view listQuote(std::string_view text, const Hit& hit) {
  const std::string_view q =
      text[hit.wordEnd] == '\\' ? std::string_view("\\\"") : text.substr(hit.wordEnd, 1);
  return text.substr(0, hit.start).ends_with(q) ? q : std::string_view();
}

// A secret's word as a whole element of a list (a VyOS path in an API request or error): the
// element after it is the value, past elements that are forms ("md5", "plaintext-password");
// where that element is itself a secret's word with an element after it, the search starts again
// there. The search goes on after the value, so that every secret of the list goes.
Step listValue(std::string_view text, const Hit& hit, bool xml) {
  const Step skip = goOn(hit.wordEnd);
  const std::string_view q = listQuote(text, hit);
  if (q.empty()) return skip;
  const std::string word = lowerWord(text.substr(hit.start, hit.wordEnd - hit.start));
  // A name after a list's keyword (["policy", "route-map", "nbrk-key", ...]), "key" of a key
  // chain.
  if (namesNext(elementBefore(text, hit.start - q.size(), q))) return skip;
  if (word == "key" && lowerEquals(elementAt(text, hit.sepEnd, q).word, "chain")) return skip;
  const ValueRules rules{.bare = BareValue::ToBlank, .inString = false, .json = true, .xml = xml};
  size_t value = hit.sepEnd;
  for (;;) {
    const Element e = elementAt(text, value, q);
    if (e.end == std::string_view::npos) break;
    const size_t next = listNext(text, e.end);
    if (next == std::string_view::npos || !hasValue(text, next, rules)) break;
    if (secretFamily(e.word) == Family::kSecret && keywordLike(e.word)) return goOn(value);
    const Form* f = formOf(e.word, kSecretForms);
    if (f == nullptr ||
        (f->kind != FormKind::kWord && (f->kind != FormKind::kNumber || e.word.size() > 2))) {
      break;
    }
    value = next;
  }
  return {.mask = true, .at = value, .rules = rules};
}

// An SNMP community's word as a whole element of a list that holds "snmp" before it (a VyOS
// path: ["service", "snmp", "community", "v", ...]): the element after it is the community.
Step communityListValue(std::string_view text, const Hit& hit, const Context& ctx, bool xml) {
  const Step skip = goOn(hit.wordEnd);
  if (!ctx.SnmpList() || listQuote(text, hit).empty()) return skip;
  const ValueRules rules{.bare = BareValue::ToBlank, .inString = false, .json = true, .xml = xml};
  if (!hasValue(text, hit.sepEnd, rules)) return skip;
  return {.mask = true, .at = hit.sepEnd, .rules = rules};
}

Step locate(std::string_view text, const Hit& hit, const Context& ctx, BareValue bare,
            Markup markup) {
  const Step skip = goOn(hit.wordEnd);
  // Never inside an identifier.
  if (hit.start > 0 && identByte(text[hit.start - 1])) return skip;
  // An XML element's name, prefixed or not: what follows are its attributes, not its value.
  size_t nameStart = hit.start;
  if (nameStart > 0 && text[nameStart - 1] == ':') {
    --nameStart;
    while (nameStart > 0 && (identByte(text[nameStart - 1]) || text[nameStart - 1] == '.')) {
      --nameStart;
    }
  }
  const std::string_view before = text.substr(0, nameStart);
  if (before.ends_with('<') || before.ends_with("</")) return skip;
  const std::string_view word = text.substr(hit.start, hit.wordEnd - hit.start);
  // A word written out is taken whole, a family's word by its last part; before a blank, only as
  // routers print a keyword.
  if (hit.family) {
    const Family want = hit.word == Word::kCommunity ? Family::kCommunity : Family::kSecret;
    if (secretFamily(word) != want) return skip;
    if (hit.sep != Sep::kEquals && hit.sep != Sep::kJson && !keywordLike(word)) return skip;
  } else if (hit.wordStart != hit.start &&
             !(hit.word == Word::kAuthorization &&
               lowerEquals(text.substr(hit.start, hit.wordStart - hit.start), "proxy-"))) {
    // Only a proxy's credentials have a word in front ("Proxy-Authorization").
    return skip;
  }
  if (hit.sep == Sep::kBlank && (hit.word == Word::kSecret || hit.word == Word::kCommunity)) {
    // A list's or policy's name ("route-map nbrk-key permit 10"), an attribute's value
    // (RouterOS "auth-method=pre-shared-key"), "key chain": no secret's word.
    if (ctx.NameNext() || ctx.Prev() == '=' || keyChain(text, hit)) return skip;
  }
  // Secrets of a fixed syntax: one word, whatever the dialect does with a password.
  const bool xml = markup == Markup::kXml;
  const ValueRules oneWord{
      .bare = BareValue::ToBlank, .inString = ctx.InString(), .json = false, .xml = xml};
  ValueRules rules{.bare = bare,
                   .inString = bare == BareValue::ToBlank && ctx.InString(),
                   .json = false,
                   .xml = xml};
  switch (hit.word) {
    case Word::kSecret: {
      if (hit.sep == Sep::kEquals) return {.mask = true, .at = hit.sepEnd, .rules = rules};
      if (hit.sep == Sep::kJson) {
        // An object or array holds members of its own, searched as any text.
        if (hit.sepEnd < text.size() && (text[hit.sepEnd] == '{' || text[hit.sepEnd] == '[')) {
          return goOn(hit.sepEnd);
        }
        rules.json = true;
        return {.mask = true, .at = hit.sepEnd, .rules = rules};
      }
      if (hit.sep == Sep::kColon) {
        // A YAML key, a prompt answered on its line, a message naming a bad value; a prompt
        // with nothing after it stays.
        if (!passwordWord(word) || !hasValue(text, hit.sepEnd, rules)) return skip;
        // The string the word stands in ends there: nothing follows it.
        if (ctx.InString() && text[hit.sepEnd] == '"') return skip;
        return {.mask = true, .at = hit.sepEnd, .rules = rules};
      }
      if (hit.sep == Sep::kList) return listValue(text, hit, xml);
      if (const size_t shown = visibleEnd(text, hit.start, hit.sepEnd, word, ctx);
          shown != std::string_view::npos) {
        return goOn(shown);
      }
      // A key to import or export: its passphrase is the line's last word.
      if (ctx.AfterCrypto() && lowerEquals(word, "key")) {
        const std::string next = lowerWord(wordAt(text, hit.sepEnd));
        if (next == "import" || next == "export") {
          rules.bare = BareValue::ToLineEnd;
          rules.inString = false;
          return {.mask = true, .at = hit.sepEnd, .rules = rules};
        }
      }
      size_t value = skipForms(text, hit.sepEnd, kSecretForms);
      // MACsec "pre-shared-key ckn N cak V" and "pre-shared-key cak V ckn N": the key is the
      // value of "cak", and the key's name stays.
      if (lowerEquals(word, "pre-shared-key")) {
        const std::string next = lowerWord(wordAt(text, value));
        if (next == "cak" || next == "ckn") return goOn(value);
      }
      if (const size_t inner = blockStart(text, value); inner != std::string_view::npos) {
        // The block's first line holds the form and the value ("md5 W"); a block that starts
        // otherwise holds statements of its own, which the search goes on into.
        const size_t blockValue = skipForms(text, inner, kSecretForms);
        if (blockValue == inner) return goOn(value + 1);
        value = blockValue;
      }
      // Where a value runs to the line's end it holds any word after it, secret words too.
      if (bare == BareValue::ToBlank && startsSecret(text, value, rules)) return goOn(value);
      return {.mask = true, .at = value, .rules = rules, .then = kTypeForms};
    }
    case Word::kAuthentication: {
      if (hit.sep != Sep::kBlank || !redundancyAuthentication(text, hit.start)) return skip;
      if (authenticationMode(wordAt(text, hit.sepEnd)) || startsSecret(text, hit.sepEnd, rules)) {
        return goOn(hit.sepEnd);
      }
      return {.mask = true, .at = hit.sepEnd, .rules = rules};
    }
    case Word::kIpsec:
      if (hit.sep != Sep::kBlank) return skip;
      return {.mask = true,
              .at = skipForms(text, hit.sepEnd, kIpsecForms),
              .rules = rules,
              .then = kIpsecForms};
    case Word::kSnmpUser:
      if (hit.sep != Sep::kBlank) return skip;
      return {.mask = true, .at = skipForms(text, hit.sepEnd, kSnmpForms), .rules = oneWord};
    case Word::kCommunity: {
      // RouterOS "trap-community=" of the SNMP menu.
      if (hit.sep == Sep::kEquals && ctx.SnmpMenu()) {
        return {.mask = true, .at = hit.sepEnd, .rules = oneWord};
      }
      if (hit.sep == Sep::kList) return communityListValue(text, hit, ctx, xml);
      if (hit.sep != Sep::kBlank || !ctx.SnmpStatement()) return skip;
      const size_t value = skipForms(text, hit.sepEnd, kSnmpForms);
      if (value < text.size() && text[value] == '{') return goOn(value);
      return {.mask = true, .at = value, .rules = oneWord};
    }
    case Word::kSnmpHost: {
      if (hit.sep != Sep::kBlank) return skip;
      size_t address = wordEnd(text, hit.sepEnd);
      if (xml) {
        // A tag ends the address: the element after it is masked whole or not, never read as
        // part of this line.
        for (size_t j = hit.sepEnd; j < address; ++j) {
          if (text[j] == '<' && !text.substr(j).starts_with(kRedacted)) {
            address = j;
            break;
          }
        }
      }
      const size_t next = nextWordOnLine(text, address);
      if (next == std::string_view::npos) return goOn(address);
      // A tag ends the words the forms may pass over too: an element's masking can join the
      // words after it, and a second pass must find the community where the first did.
      std::string_view line = text;
      if (xml) {
        for (size_t j = next; j < text.size() && text[j] != '\n'; ++j) {
          if (text[j] == '<' && !text.substr(j).starts_with(kRedacted)) {
            line = text.substr(0, j);
            break;
          }
        }
      }
      return {.mask = true, .at = skipForms(line, next, kHostForms), .rules = oneWord};
    }
    case Word::kAuthorization: {
      // "Authorization: Bearer v", "Authorization: Basic v" (a user and a password), as a header
      // or as a JSON member; "Proxy-Authorization" alike.
      if (hit.sep != Sep::kColon && hit.sep != Sep::kJson) return skip;
      size_t at = hit.sepEnd;
      bool quoted = ctx.InString();
      if (hit.sep == Sep::kJson) {
        if (text.substr(at).starts_with("\\\"")) {
          at += 2;
        } else if (at < text.size() && text[at] == '"') {
          ++at;
        } else {
          return skip;
        }
        quoted = true;
      }
      const std::string scheme = lowerWord(wordAt(text, at));
      if (scheme != "bearer" && scheme != "basic") return skip;
      const size_t value = nextWordOnLine(text, at + scheme.size());
      if (value == std::string_view::npos) return skip;
      return {.mask = true,
              .at = value,
              .rules = {.bare = BareValue::ToBlank, .inString = quoted, .json = false, .xml = xml}};
    }
    case Word::kRosName:
      if (hit.sep != Sep::kEquals || !ctx.SnmpCommunityMenu()) return skip;
      return {.mask = true, .at = hit.sepEnd, .rules = oneWord};
  }
  return skip;
}

// ---- XML elements ----

// A tag of XML text: where it starts and ends, its kind and qualified name.
struct Tag {
  size_t start = 0;
  size_t end = 0;  // just past its ">"
  enum Kind : uint8_t { kOpen, kClose, kEmpty } kind = kOpen;
  std::string_view name;
};

// The end of a markup construct that starts at text[i] and ends with `close`; the text's end
// when it is never closed. A masked value inside it ("<a password=<redacted>>") is no end.
size_t markupEnd(std::string_view text, size_t i, std::string_view close) {
  for (size_t j = i; j < text.size();) {
    if (text.substr(j).starts_with(kRedacted)) {
      j += kRedacted.size();
      continue;
    }
    if (text.substr(j).starts_with(close)) return j + close.size();
    ++j;
  }
  return text.size();
}

bool nameByte(char c) { return identByte(c) || c == ':' || c == '.'; }

// Every tag of the text, in order; comments, CDATA, declarations and masked values are text.
std::vector<Tag> tagsOf(std::string_view text) {
  std::vector<Tag> tags;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kRedacted)) {
      i += kRedacted.size();
    } else if (rest.starts_with("<!--")) {
      i = markupEnd(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = markupEnd(text, i + 9, "]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      i = markupEnd(text, i + 2, ">");
    } else {
      const bool close = rest.starts_with("</");
      size_t j = i + (close ? 2 : 1);
      const size_t nameAt = j;
      while (j < text.size() && nameByte(text[j])) ++j;
      if (j == nameAt) {
        ++i;
        continue;
      }
      Tag t{.start = i, .end = markupEnd(text, j, ">"), .kind = Tag::kOpen, .name = {}};
      t.name = text.substr(nameAt, j - nameAt);
      if (close) {
        t.kind = Tag::kClose;
      } else if (t.end >= 2 && text[t.end - 1] == '>' && text[t.end - 2] == '/') {
        t.kind = Tag::kEmpty;
      }
      tags.push_back(t);
      i = t.end;
    }
  }
  return tags;
}

// Junos XML: the text of an element of the secret family masked, children and all (up to its
// closing tag, else the next tag); inside <snmp>, the text of an element of the community family
// and of such an element's key child ("<community><name>public</name>"). Linear: each tag's
// closing tag is found by one walk with a stack.
std::string maskElements(std::string_view text) {
  const std::vector<Tag> tags = tagsOf(text);
  if (tags.empty()) return std::string(text);
  constexpr size_t kNone = std::string_view::npos;
  enum Action : uint8_t { kKeep, kAll, kText };
  std::vector<size_t> closeOf(tags.size(), kNone);
  std::vector<Action> action(tags.size(), kKeep);
  struct Open {
    size_t tag;
    bool community;      // a community-family element inside <snmp>
    bool loginPassword;  // Junos <system><login><password>: rules, whose options stay
  };
  std::vector<Open> stack;
  std::unordered_map<std::string_view, size_t> openNamed;
  size_t snmp = 0;  // <snmp> elements open
  const auto pop = [&] {
    const std::string_view name = tags[stack.back().tag].name;
    if (--openNamed[name] == 0) openNamed.erase(name);
    if (localName(name) == "snmp") --snmp;
    stack.pop_back();
  };
  for (size_t k = 0; k < tags.size(); ++k) {
    const Tag& t = tags[k];
    if (t.kind == Tag::kClose) {
      if (!openNamed.contains(t.name)) continue;  // a stray closing tag closes nothing
      while (tags[stack.back().tag].name != t.name) pop();
      closeOf[stack.back().tag] = k;
      pop();
      continue;
    }
    const std::string_view local = localName(t.name);
    const Family family = secretFamily(local);
    const bool community = snmp > 0 && family == Family::kCommunity;
    const auto localAt = [&](size_t up) {
      return stack.size() < up ? std::string_view()
                               : localName(tags[stack[stack.size() - up].tag].name);
    };
    const bool loginPassword =
        local == "password" && localAt(1) == "login" && localAt(2) == "system";
    if (loginPassword) {
      action[k] = kText;
    } else if (!stack.empty() && stack.back().loginPassword) {
      if (!loginPasswordOption(local)) action[k] = kAll;
    } else if (family == Family::kSecret) {
      action[k] = kAll;
    } else if (community ||
               (snmp > 0 && !stack.empty() && stack.back().community && keyName(local))) {
      action[k] = kText;
    }
    if (t.kind == Tag::kEmpty) continue;
    stack.push_back({k, community, loginPassword});
    ++openNamed[t.name];
    if (local == "snmp") ++snmp;
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t k = 0; k < tags.size(); ++k) {
    const Tag& t = tags[k];
    if (t.start < pos || action[k] == kKeep) continue;
    const size_t nextTag = k + 1 < tags.size() ? tags[k + 1].start : text.size();
    size_t end = nextTag;
    if (action[k] == kAll && closeOf[k] != kNone) end = tags[closeOf[k]].start;
    const std::string_view inner = text.substr(t.end, end - t.end);
    if (inner.empty() || (action[k] == kText && std::ranges::all_of(inner, blank))) continue;
    out.append(text.substr(pos, t.end - pos));
    out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// ---- PEM private keys ----

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
constexpr size_t kPemLabelLimit = 40;  // longer than any label ("ENCRYPTED PRIVATE KEY")

// The end of a private key's begin marker at text[i] ("-----BEGIN RSA PRIVATE KEY-----", EC,
// ENCRYPTED, OPENSSH or none before it); npos for any other marker (a certificate, a public key).
size_t privateKeyBody(std::string_view text, size_t i) {
  const size_t label = i + kPemBegin.size();
  size_t j = label;
  while (j < text.size() && j - label <= kPemLabelLimit &&
         (asciiUpper(text[j]) || asciiDigit(text[j]) || text[j] == ' ')) {
    ++j;
  }
  if (!text.substr(j).starts_with(kPemDashes)) return std::string_view::npos;
  if (text.substr(label, j - label).find("PRIVATE KEY") == std::string_view::npos) {
    return std::string_view::npos;
  }
  return j + kPemDashes.size();
}

// Line breaks as a PEM block is written: as they are, or escaped inside a quoted string.
constexpr std::string_view kBreaks[] = {"\r\n", "\n", "\\r\\n", "\\n"};

// Every private key's body masked, from its begin marker to its end marker, else to the text's
// end; the markers and the line breaks next to them stay, so that masking again changes nothing.
// nullopt when there is none.
std::optional<std::string> maskPrivateKeys(std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  size_t at = text.find(kPemBegin);
  if (at == kNone) return std::nullopt;
  std::string out;
  size_t pos = 0;
  while (at != kNone) {
    const size_t body = privateKeyBody(text, at);
    if (body == kNone) {
      at = text.find(kPemBegin, at + 1);
      continue;
    }
    const size_t bodyEnd = std::min(text.find(kPemEnd, body), text.size());
    std::string_view inner = text.substr(body, bodyEnd - body);
    for (std::string_view b : kBreaks) {
      if (inner.starts_with(b)) {
        inner.remove_prefix(b.size());
        break;
      }
    }
    for (std::string_view b : kBreaks) {
      if (inner.ends_with(b)) {
        inner.remove_suffix(b.size());
        break;
      }
    }
    if (!inner.empty()) {
      if (out.empty()) out.reserve(text.size());
      const size_t innerAt = static_cast<size_t>(inner.data() - text.data());
      out.append(text.substr(pos, innerAt - pos));
      out.append(kRedacted);
      pos = innerAt + inner.size();
    }
    at = bodyEnd >= text.size() ? kNone : text.find(kPemBegin, bodyEnd);
  }
  if (pos == 0) return std::nullopt;
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool SecretName(std::string_view name) {
  // A path's last step names the value ("ospf.key").
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    name.remove_prefix(dot + 1);
  }
  return secretFamily(name) == Family::kSecret;
}

std::string RedactSecrets(std::string_view text, BareValue bare, Markup markup) {
  // A key's body holds no words; its markers and the text around it are read as any text.
  const std::optional<std::string> keys = maskPrivateKeys(text);
  if (keys) text = *keys;
  std::string out;
  out.reserve(text.size());
  Context ctx(markup);
  Quotes quotes;
  // What is written is read at once, so that every question is answered from the masked text.
  const auto emit = [&](std::string_view s) {
    out.append(s);
    ctx.Feed(s);
  };
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    Hit hit;
    const bool found = nextHit(text, pos, RE2::UNANCHORED, &hit);
    const size_t stop = found ? hit.start : n;
    // Up to the word, and at it, a JSON token may be a secret by where it stands; one that holds
    // the word takes it with it.
    size_t i = pos;
    for (;;) {
      if (i < n) {
        if (const size_t end = ctx.JsonSecretEnd(text, i); end != std::string_view::npos) {
          emit(kRedacted);
          i = end;
          if (i > stop) break;
          continue;
        }
      }
      if (i >= stop) break;
      emit(text.substr(i, 1));
      ++i;
    }
    pos = i;
    if (!found || pos > stop) continue;
    ctx.Settle();
    const Step step = locate(text, hit, ctx, bare, markup);
    emit(text.substr(hit.start, step.at - hit.start));
    pos = step.at;
    if (!step.mask) continue;
    size_t end = valueEnd(text, step.at, step.rules, quotes);
    if (end > step.at) emit(kRedacted);
    // A second value on the line after forms of its own ("key CKN 7 K").
    while (step.then != 0 && end > step.at && step.rules.bare == BareValue::ToBlank) {
      const size_t next = nextWordOnLine(text, end);
      if (next == std::string_view::npos) break;
      const size_t value = skipForms(text, next, static_cast<FormSet>(step.then));
      if (value == next || !hasValue(text, value, step.rules)) break;
      const size_t valueStop = valueEnd(text, value, step.rules, quotes);
      emit(text.substr(end, value - end));
      emit(kRedacted);
      end = valueStop;
    }
    pos = end;
  }
  if (markup == Markup::kXml) return maskElements(out);
  return out;
}

}  // namespace nimbrook::drivers
