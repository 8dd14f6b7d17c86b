#include "internal/drivers/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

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
  // comment="... password X"): an unescaped '"' ends that value, and so a bare secret (one that
  // starts with a quote is a quoted one, as anywhere: masking more is the safe side).
  bool inString = false;
  // The value of a JSON member: a bare one (a number, null) ends at ',', '}' or ']' too.
  bool json = false;
  // XML text, where a "<" is always markup: a bare value ends at the tag after it.
  bool xml = false;
};

bool jsonEnd(char c) { return c == ',' || c == '}' || c == ']'; }

// The end of the value that starts at text[i] (i itself when there is none).
size_t valueEnd(std::string_view text, size_t i, const ValueRules& rules) {
  const size_t n = text.size();
  const std::string_view rest = text.substr(i);
  if (rest.starts_with(kRedacted)) return i + kRedacted.size();
  if (rest.starts_with("\\\"")) return quotedEnd(text, i + 2, true);
  if (rest.starts_with('"')) return quotedEnd(text, i + 1, false);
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
    {"", FormKind::kNumber},
    {"level", FormKind::kNumbered},  // IOS "enable secret level 15 5 $1$.."
    // FRR "isis password md5 W", "area-password md5 W", VyOS "area-password md5 'W'".
    {"md5", FormKind::kWord},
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
    {"sha1", FormKind::kWord},           // EOS "ntp authentication-key 1 sha1 K"
    {"sha256", FormKind::kWord},         // EOS "ntp authentication-key 1 sha256 K"
    {"sha384", FormKind::kWord},         // EOS "ip ospf message-digest-key 1 sha384 7 K"
    {"sha512", FormKind::kWord},         // EOS "username u secret sha512 $6$.."
    {"type", FormKind::kWord},           // Junos "authentication-key 1 type md5 value "$9$..""
    {"value", FormKind::kWord},          // (the same)
    // VyOS "area-password plaintext-password 'W'", "interface eth1 password plaintext-password W"
    {"plaintext-password", FormKind::kWord},
    {"encrypted-password", FormKind::kWord},  // "password encrypted-password '$6$..'"
    {"ascii-text", FormKind::kWord},          // Junos "pre-shared-key ascii-text "W""
    {"hexadecimal", FormKind::kWord},         // Junos "pre-shared-key hexadecimal 0a1b"
    {"password", FormKind::kWord},            // XR "key-string password 0822.."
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
  if (f->kind == FormKind::kNumber && w.size() <= 2) return end;  // an encryption type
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

// What the text before a word says about it, read from the masked text as it is written, so that
// a second pass sees what the first one saw: whether a "community" names an SNMP community, a
// RouterOS "name=" one of the SNMP community menu, and whether the word stands inside a RouterOS
// attribute's double-quoted value. Lines continued by a "\" at their end count as one.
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
  // The line, or the menu line above it, is RouterOS "/snmp community".
  bool SnmpCommunityMenu() const {
    return line_.rosCommunity || (!line_.menu && menu_ == Menu::kCommunity);
  }
  // The line, or the menu line above it, is RouterOS "/snmp" or "/snmp community".
  bool SnmpMenu() const { return line_.rosSnmp || (!line_.menu && menu_ != Menu::kNone); }
  bool InString() const { return inString_; }

 private:
  enum class Menu { kNone, kSnmp, kCommunity };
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
  };
  static constexpr size_t kWordLimit = 24;  // longer words are none of those above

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
    wordLen_ = 0;
  }

  void endLine() {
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
  bool inString_ = false;
  bool escaped_ = false;
  char prev_ = 0;
};

// What a word of the pattern starts.
enum class Word {
  kSecret,            // "password", "secret", "key", "key-string", "passphrase", RIP's
                      // "authentication string", HSRP and VRRP "authentication text"
  kSnmpUser,          // SNMPv3 "auth sha X", "priv aes 128 Y"
  kCommunity,         // "community X", "community-name X": a secret where it names an SNMP one
  kSnmpHost,          // "snmp-server host ADDRESS ... COMMUNITY"
  kRosName,           // RouterOS "name=" of the SNMP community menu
  kRosTrapCommunity,  // RouterOS "trap-community=" of the SNMP menu
};
enum class Sep { kBlank, kEquals, kJson };

struct Hit {
  size_t start = 0;   // the word's first byte
  size_t sepEnd = 0;  // where its forms or value start
  Word word = Word::kSecret;
  Sep sep = Sep::kBlank;
};

// The secret words and what separates each from its value; the forms and the value are found by
// hand (quotes of several kinds, escapes, wrapped lines), which a regular expression says poorly.
// "_" as well as a word boundary: "auth_key=" is the end of a word here too.
const RE2& pattern() {
  // Never freed: shared by every caller for the life of the process.
  static const RE2* re =
      new RE2(R"((?i)(?:\b|_)(?:)"
              R"((key-string|password|passphrase|secret|key|authentication[ \t]+(?:string|text)))"
              R"(|(auth[ \t]+(?:md5|sha[0-9]*)|)"
              R"(priv[ \t]+(?:des(?:56)?|3des|aes(?:128|192|256)?(?:[ \t]+(?:128|192|256))?)))"
              R"(|(community(?:-name)?))"
              R"(|(snmp-server[ \t]+host))"
              R"(|(name|trap-community)))"
              R"((?:([ \t]*=[ \t]*)|(\\?"[ \t]*:[ \t]*)|[ \t]+))");
  return *re;
}

bool nextHit(std::string_view text, size_t pos, RE2::Anchor anchor, Hit* hit) {
  constexpr int kGroups = 8;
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
  constexpr std::array<Word, 5> kWords = {Word::kSecret, Word::kSnmpUser, Word::kCommunity,
                                          Word::kSnmpHost, Word::kRosName};
  for (size_t k = 0; k < kWords.size(); ++k) {
    const re2::StringPiece& w = g[k + 1];
    if (w.data() == nullptr) continue;
    hit->word = kWords[k];
    if (hit->word == Word::kRosName && asciiLower(w[0]) == 't') hit->word = Word::kRosTrapCommunity;
    break;
  }
  hit->sep = g[6].data() != nullptr   ? Sep::kEquals
             : g[7].data() != nullptr ? Sep::kJson
                                      : Sep::kBlank;
  return true;
}

// What to do with a word of the pattern.
struct Step {
  bool mask = false;  // mask the value at `at`; otherwise go on searching from `at`
  size_t at = 0;
  ValueRules rules;
};

Step goOn(size_t at) { return {.mask = false, .at = at, .rules = {}}; }

// A word of its own: at the text's start or after a blank.
bool ownWord(std::string_view text, size_t start) { return start == 0 || blank(text[start - 1]); }

// Whether the word at text[value] is itself a secret's word, written with blanks, whose own value
// follows on its line: "secret" in Junos "key 0 secret "$9$..."". The search then starts again
// there, so that the word stays and its value goes.
bool startsSecret(std::string_view text, size_t value, const ValueRules& rules) {
  Hit inner;
  if (!nextHit(text, value, RE2::ANCHOR_START, &inner)) return false;
  if (inner.word != Word::kSecret || inner.sep != Sep::kBlank || inner.start != value) return false;
  const size_t v = skipForms(text, inner.sepEnd, kSecretForms);
  // A block opened after it holds its value when its first line starts with a form.
  if (const size_t block = blockStart(text, v); block != std::string_view::npos) {
    return skipForms(text, block, kSecretForms) != block;
  }
  return hasValue(text, v, rules);
}

Step locate(std::string_view text, const Hit& hit, const Context& ctx, BareValue bare,
            Markup markup) {
  const std::string_view before = text.substr(0, hit.start);
  // An XML element's name: what follows are its attributes, not its value.
  if (before.ends_with('<') || before.ends_with("</")) return goOn(hit.start + 1);
  // Secrets of a fixed syntax: one word, whatever the dialect does with a password.
  const bool xml = markup == Markup::kXml;
  const ValueRules oneWord{
      .bare = BareValue::ToBlank, .inString = ctx.InString(), .json = false, .xml = xml};
  switch (hit.word) {
    case Word::kSecret: {
      ValueRules rules{.bare = bare,
                       .inString = bare == BareValue::ToBlank && ctx.InString(),
                       .json = false,
                       .xml = xml};
      if (hit.sep == Sep::kEquals) return {.mask = true, .at = hit.sepEnd, .rules = rules};
      if (hit.sep == Sep::kJson) {
        // An object or array holds members of its own, searched as any text.
        if (hit.sepEnd < text.size() && (text[hit.sepEnd] == '{' || text[hit.sepEnd] == '[')) {
          return goOn(hit.sepEnd);
        }
        rules.json = true;
        return {.mask = true, .at = hit.sepEnd, .rules = rules};
      }
      size_t value = skipForms(text, hit.sepEnd, kSecretForms);
      if (const size_t inner = blockStart(text, value); inner != std::string_view::npos) {
        // The block's first line holds the form and the value ("md5 W"); a block that starts
        // otherwise holds statements of its own, which the search goes on into.
        const size_t blockValue = skipForms(text, inner, kSecretForms);
        if (blockValue == inner) return goOn(value + 1);
        value = blockValue;
      }
      // Where a value runs to the line's end it holds any word after it, secret words too.
      if (bare == BareValue::ToBlank && startsSecret(text, value, rules)) return goOn(value);
      return {.mask = true, .at = value, .rules = rules};
    }
    case Word::kSnmpUser:
      if (hit.sep != Sep::kBlank || !ownWord(text, hit.start)) return goOn(hit.start + 1);
      return {.mask = true, .at = skipForms(text, hit.sepEnd, kSnmpForms), .rules = oneWord};
    case Word::kCommunity: {
      if (hit.sep != Sep::kBlank || !ownWord(text, hit.start) || !ctx.SnmpStatement()) {
        return goOn(hit.start + 1);
      }
      const size_t value = skipForms(text, hit.sepEnd, kSnmpForms);
      if (value < text.size() && text[value] == '{') return goOn(value);
      return {.mask = true, .at = value, .rules = oneWord};
    }
    case Word::kSnmpHost: {
      if (hit.sep != Sep::kBlank || !ownWord(text, hit.start)) return goOn(hit.start + 1);
      const size_t address = wordEnd(text, hit.sepEnd);
      const size_t next = nextWordOnLine(text, address);
      if (next == std::string_view::npos) return goOn(address);
      return {.mask = true, .at = skipForms(text, next, kHostForms), .rules = oneWord};
    }
    case Word::kRosName:
    case Word::kRosTrapCommunity: {
      const char prev = hit.start == 0 ? ' ' : text[hit.start - 1];
      const bool menu = hit.word == Word::kRosName ? ctx.SnmpCommunityMenu() : ctx.SnmpMenu();
      if (hit.sep != Sep::kEquals || !(blank(prev) || prev == '=' || prev == '?') || !menu) {
        return goOn(hit.start + 1);
      }
      return {.mask = true, .at = hit.sepEnd, .rules = oneWord};
    }
  }
  return goOn(hit.start + 1);
}

}  // namespace

std::string RedactSecrets(std::string_view text, BareValue bare, Markup markup) {
  std::string out;
  out.reserve(text.size());
  Context ctx(markup);
  size_t fed = 0;  // how much of out ctx has read
  size_t pos = 0;
  Hit hit;
  while (pos < text.size() && nextHit(text, pos, RE2::UNANCHORED, &hit)) {
    out.append(text.substr(pos, hit.start - pos));
    ctx.Feed(std::string_view(out).substr(fed));
    ctx.Settle();
    fed = out.size();
    const Step step = locate(text, hit, ctx, bare, markup);
    out.append(text.substr(hit.start, step.at - hit.start));
    pos = step.at;
    if (!step.mask) continue;
    const size_t end = valueEnd(text, step.at, step.rules);
    if (end > step.at) out.append(kRedacted);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace nimbrook::drivers
