#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/rosapi/rosapi.h"

namespace nimbrook::rosapi {

using base::Error;
using base::Result;
using base::Status;

namespace {

std::optional<Error> joinErrors(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += msgs[i];
  }
  return Error(std::move(text));
}

Status fromOptional(const std::optional<Error>& e) {
  if (e) return base::Fail(*e);
  return {};
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

const std::vector<std::string>& OwnedCommentPaths() {
  static const std::vector<std::string> kPaths = {
      "/routing/bgp/connection", "/routing/bgp/template", "/routing/filter/community-list",
      "/ip/firewall/address-list", "/ipv6/firewall/address-list"};
  return kPaths;
}

std::vector<std::string> splitConfigLine(std::string_view raw, std::string* stray) {
  const std::string line = base::ToValidUTF8(raw);
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  bool escaped = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (escaped || quoted) {
      cur.push_back(c);
      ++i;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      cur.push_back(c);
      quoted = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
      ++i;
      continue;
    }
    // One character, whole: a multi-byte one may be white space RouterOS does not take as a
    // blank (the line is valid UTF-8 by now).
    char32_t r = static_cast<unsigned char>(c);
    const size_t n = r < 0x80 ? 1 : std::max<size_t>(base::DecodeRune(line, i, r), 1);
    const std::string_view ch(line.data() + i, n);
    if (stray != nullptr && stray->empty() && base::TrimSpace(ch).empty()) {
      *stray = fmt::format("U+{:04X}", uint32_t(r));
    }
    cur.append(ch);
    i += n;
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

std::string ownedComment(std::string_view comment) {
  if (comment.empty()) return std::string(kMarker);
  if (comment.find("nbrk") != std::string_view::npos ||
      comment.find(kMarker) != std::string_view::npos)
    return std::string(comment);
  return "nimbrook. " + std::string(comment);
}

bool isAlreadyHaveErr(const Error& e) {
  return e.message().find("already have") != std::string::npos;
}

std::vector<std::string> CommandLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string joined;
  bool going = false;  // the line before ended in a continuation
  // Where the logical line stands at the end of what was joined so far.
  bool quoted = false;
  bool escaped = false;
  for (std::string_view raw : base::Lines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (!going) {
      // A comment is not continued by a backslash at its end.
      if (line.empty() || line.front() == '#') continue;
      joined.clear();
      quoted = escaped = false;
    }
    for (char c : line) {
      if (escaped) {
        escaped = false;
      } else if (quoted) {
        if (c == '\\') escaped = true;
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      }
    }
    joined.append(line);
    // A backslash that opens an escape inside quotes, or any last backslash outside them, joins
    // the next line.
    going = !line.empty() && line.back() == '\\' && (escaped || !quoted);
    if (going) {
      joined.pop_back();
      escaped = false;
      continue;
    }
    std::string_view whole = base::TrimSpace(joined);
    if (!whole.empty()) lines.emplace_back(whole);
  }
  if (going) {
    std::string_view whole = base::TrimSpace(joined);
    if (!whole.empty()) lines.emplace_back(whole);
  }
  return lines;
}

namespace {

bool isVerb(std::string_view t) { return t == "add" || t == "set" || t == "remove"; }

// Commands a menu path may end in that are not add, set or remove: the applier sends none of
// them, and taken as a menu they would hide that.
bool isOtherCommand(std::string_view t) {
  static constexpr std::string_view kOther[] = {
      "print", "enable", "disable", "move",  "unset",  "comment",  "export", "import",
      "edit",  "get",    "find",    "reset", "reboot", "shutdown", "run",    "monitor"};
  return std::ranges::find(kOther, t) != std::end(kOther);
}

// A menu name as RouterOS writes them: lower-case letters, digits and "-", not a number.
bool menuWord(std::string_view t) {
  if (t.empty() || std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::ranges::all_of(
      t, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// An attribute name: no quote, bracket, escape or variable in it.
bool keyWord(std::string_view k) {
  return !k.empty() && k.find_first_of("\"[]\\$#~=!<>(){};") == std::string_view::npos;
}

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// What of a line RouterOS would read otherwise than the applier sends it, outside the words.
std::optional<std::string> lexicalProblem(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '$') {
        return "\"$\" inside double quotes: RouterOS reads it as a variable; write \\$ for the "
               "character";
      } else if (c == '\\') {
        ++i;  // what it escapes is checked when the value is read
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '#':
        return "\"#\" outside double quotes: RouterOS reads the rest of the line as a comment, "
               "and the applier would send it; quote the value that holds it, or put the "
               "comment on a line of its own";
      case '$':
        return "\"$\" outside double quotes: RouterOS reads it as a variable; quote the value "
               "and write \\$";
      case '\\':
        return "a backslash outside double quotes: RouterOS reads one only at the end of a line, "
               "as a continuation";
      case ';':
        return "\";\" outside double quotes: RouterOS reads it as the end of a command, and the "
               "applier would send it as part of a value; put each command on a line of its own";
      default:
        break;
    }
  }
  if (quoted) {
    return "a double quote that is never closed: the value would be sent with the quote in it";
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ReadValue(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') {
    if (raw.find_first_of("\"\\$") != std::string_view::npos) {
      return base::Failf(
          "{}: quotes, a backslash or \"$\" in a value not enclosed in double quotes whole",
          std::string(raw));
    }
    if (raw.find_first_of("[]") != std::string_view::npos) {
      return base::Failf(
          "{}: a bracket expression as a value: RouterOS runs [ ... ] as a command and uses what "
          "it returns, the applier would send the words as text",
          std::string(raw));
    }
    return std::string(raw);
  }
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      if (i + 1 != raw.size()) {
        return base::Failf("{}: double quotes that do not enclose the whole value",
                           std::string(raw));
      }
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == raw.size()) break;
    const char e = raw[i];
    switch (e) {
      case '"':
      case '\\':
      case '$':
      case '?':
        out.push_back(e);
        continue;
      case '_':
        out.push_back(' ');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      default:
        break;
    }
    if (i + 1 < raw.size() && hexDigit(e) && hexDigit(raw[i + 1])) {
      out.push_back(char(hexValue(e) * 16 + hexValue(raw[i + 1])));
      ++i;
      continue;
    }
    return base::Failf("{}: unknown escape \\{} inside double quotes", std::string(raw),
                       std::string(1, e));
  }
  return base::Failf("{}: a double quote that is never closed", std::string(raw));
}

namespace {

constexpr std::string_view kRegexSubset =
    "the applier takes only anchors, \".\", \"*\", \"+\", \"?\", \"|\", groups and bracket "
    "expressions without a backslash inside, which RouterOS and the agent read alike";

// A "~" value as RouterOS matches it: POSIX regular expressions on the bytes of the value, "."
// taking any byte (a line feed too), searched anywhere in the value. Only the subset both read
// alike gets here (CheckFindRegex).
std::unique_ptr<RE2> compileFind(std::string_view re) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  o.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(re.data(), re.size()), o);
}

}  // namespace

Status CheckFindRegex(std::string_view re) {
  auto refuse = [&](std::string_view why) {
    return base::Failf("regular expression {}: {}; {}", ExportValue(re), why, kRegexSubset);
  };
  if (re.empty()) return refuse("empty, it selects every row");
  // What came before the character at hand: whether a repetition has something to repeat, and
  // whether a group or an alternative is empty (RE2 and POSIX disagree on those).
  enum class Prev { Start, Open, Bar, Anchor, Atom, Repeat };
  Prev prev = Prev::Start;
  int depth = 0;
  for (size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    switch (c) {
      case '\\':
        return refuse("a backslash");
      case '{':
      case '}':
        return refuse("braces (a repetition count)");
      case ']':
        return refuse("\"]\" outside a bracket expression");
      case '[': {
        size_t j = i + 1;
        if (j < re.size() && re[j] == '^') ++j;
        if (j < re.size() && re[j] == ']') return refuse("\"]\" first in a bracket expression");
        for (; j < re.size() && re[j] != ']'; ++j) {
          if (re[j] == '\\') return refuse("a backslash inside a bracket expression");
          if (re[j] == '[') return refuse("\"[\" inside a bracket expression (a class)");
        }
        if (j == re.size()) return refuse("a bracket expression that is never closed");
        i = j;
        prev = Prev::Atom;
        break;
      }
      case '(':
        if (i + 1 < re.size() && re[i + 1] == '?') return refuse("\"(?\"");
        ++depth;
        prev = Prev::Open;
        break;
      case ')':
        if (depth == 0) return refuse("\")\" with no \"(\" before it");
        if (prev == Prev::Open) return refuse("an empty group");
        if (prev == Prev::Bar) return refuse("an empty alternative");
        --depth;
        prev = Prev::Atom;
        break;
      case '|':
        if (prev == Prev::Start || prev == Prev::Open || prev == Prev::Bar) {
          return refuse("an empty alternative");
        }
        prev = Prev::Bar;
        break;
      case '*':
      case '+':
      case '?':
        if (prev == Prev::Repeat) return refuse("two repetition operators in a row");
        if (prev != Prev::Atom) {
          return refuse(fmt::format("\"{}\" with nothing before it to repeat", c));
        }
        prev = Prev::Repeat;
        break;
      case '^':
      case '$':
        prev = Prev::Anchor;
        break;
      default:
        prev = Prev::Atom;
        break;
    }
  }
  if (depth > 0) return refuse("a \"(\" never closed");
  if (prev == Prev::Bar) return refuse("an empty alternative");
  if (auto compiled = compileFind(re); !compiled->ok()) return refuse(compiled->error());
  return {};
}

Result<findConditions> ReadFind(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s.push_back(' ');
    s += w;
  }
  if (s.empty() || s.front() != '[') {
    return base::Failf(
        "{}remove without a [find ...] expression: the applier removes only the rows a find "
        "expression selects, never by item number or name",
        s.empty() ? std::string() : s + ": ");
  }
  // The closing bracket is the first one outside double quotes; another opening one before it
  // would be a command of its own inside the expression.
  size_t close = std::string::npos;
  bool quoted = false;
  for (size_t i = 1; i < s.size() && close == std::string::npos; ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      return base::Failf(
          "{}: a bracket expression inside [find ...]: RouterOS runs it as a command of its own",
          s);
    } else if (c == ']') {
      close = i;
    }
  }
  if (close == std::string::npos) {
    return base::Failf("{}: an unclosed [find: RouterOS does not run the line", s);
  }
  if (auto after = base::TrimSpace(std::string_view(s).substr(close + 1)); !after.empty()) {
    return base::Failf("{}: words after the closing ]: RouterOS does not run the line",
                       std::string(after));
  }
  const auto tokens = splitConfigLine(std::string_view(s).substr(1, close - 1));
  if (tokens.empty() || tokens.front() != "find") {
    return base::Failf("{}: only a [find ...] expression selects the rows a remove takes",
                       s.substr(0, close + 1));
  }
  findConditions out;
  // "and" joins two conditions; RouterOS does not run an expression with one anywhere else.
  bool joined = false;
  const auto strayAnd = [&] {
    return base::Failf(
        "{}: \"and\" stands only between two conditions: RouterOS does not run the line",
        s.substr(0, close + 1));
  };
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (i == 1 && t == "where") continue;
    if (t == "and") {
      if (out.empty() || joined) return strayAnd();
      joined = true;
      continue;
    }
    joined = false;
    const size_t sep = t.find_first_of("~=");
    if (sep == std::string::npos || !keyWord(std::string_view(t).substr(0, sep))) {
      return base::Failf(
          "{}: the applier reads a find expression of key=value and key~value conditions joined "
          "by \"and\" only",
          t);
    }
    std::string key = t.substr(0, sep);
    auto v = ReadValue(std::string_view(t).substr(sep + 1));
    if (!v) return base::Fail(v.error());
    const bool sub = t[sep] == '~';
    if (sub) {
      if (auto ok = CheckFindRegex(*v); !ok) return base::Fail(base::wrap(ok.error(), "{}", t));
    }
    if (out.contains(key)) return base::Failf("{}: a second condition on {}", t, key);
    out.emplace(std::move(key), findCondition{std::move(*v), sub});
  }
  if (joined) return strayAnd();
  return out;
}

findConditions parseFindConditions(const std::vector<std::string>& tokens) {
  return ReadFind(tokens).value_or(findConditions{});
}

Result<CommandLine> ParseCommandLine(std::string_view line) {
  std::string stray;
  auto tokens = splitConfigLine(line, &stray);
  if (!stray.empty()) {
    return base::Failf(
        "white space {} outside double quotes: RouterOS reads it as part of a word, not as a "
        "blank; write a space between attributes, or quote the value that holds it",
        stray);
  }
  if (auto why = lexicalProblem(line)) return base::Fail(Error(std::move(*why)));
  if (tokens.empty()) return base::Failf("no command");
  CommandLine c;
  size_t i = 0;
  if (tokens[0].front() == '/') {
    // The path, each token one or more menu names joined by "/"; the verb may end the last.
    for (; i < tokens.size() && c.Verb.empty(); ++i) {
      const std::string& t = tokens[i];
      if (isVerb(t)) {
        c.Verb = t;
        continue;
      }
      if (i > 0 && t.front() == '/') {
        return base::Failf("{}: a second menu path from / on one line", t);
      }
      std::string_view rest = t;
      while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty()) continue;
        if (isVerb(seg) && rest.empty() && t.back() != '/') {
          c.Verb = seg;
          break;
        }
        if (isVerb(seg) || isOtherCommand(seg)) {
          return base::Failf(
              "{}: \"{}\" is a command the applier does not send; it sends add, set and remove", t,
              seg);
        }
        if (!menuWord(seg)) {
          return base::Failf(
              "{}: no add, set or remove after the menu path; the applier sends only those", t);
        }
        c.Path += "/";
        c.Path.append(seg);
      }
    }
    if (c.Path.empty()) return base::Failf("no menu path before the command");
    if (c.Verb.empty()) return c;  // a menu line
  } else if (isVerb(tokens[0])) {
    return base::Failf(
        "no menu path: a line that begins with its verb needs a menu line (such as "
        "/ip firewall address-list) before it");
  } else {
    return base::Failf(
        "no menu path from / in front: the applier reads a menu path (on this line or a menu "
        "line before it), then add, set or remove");
  }
  c.Rest.assign(std::make_move_iterator(tokens.begin() + long(i)),
                std::make_move_iterator(tokens.end()));
  if (c.Verb != "remove") {
    for (const auto& t : c.Rest) {
      const size_t eq = t.find('=');
      if (eq == std::string::npos || !keyWord(std::string_view(t).substr(0, eq))) {
        return base::Failf(
            "{}: not key=value; the applier sends attributes only, never an item number, a name "
            "or a find expression",
            t);
      }
      if (auto v = ReadValue(std::string_view(t).substr(eq + 1)); !v) return base::Fail(v.error());
    }
    return c;
  }
  auto conds = ReadFind(c.Rest);
  if (!conds) return base::Fail(conds.error());
  // Refused here too, so the text's earlier lines are not sent either.
  if (conds->empty()) return base::Failf("{}: remove [find] with no conditions refused", c.Path);
  return c;
}

std::vector<std::pair<std::string, std::string>> SentAttributes(const CommandLine& c) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> comment;
  for (const auto& t : c.Rest) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(t).substr(0, eq);
    const std::string_view raw = std::string_view(t).substr(eq + 1);
    std::string value = ReadValue(raw).value_or(std::string(unquote(raw)));
    if (key == "comment") {
      comment = std::move(value);
      continue;
    }
    out.emplace_back(key, std::move(value));
  }
  if (c.Path != "/routing/filter/num-list") {
    if (comment) {
      out.emplace_back("comment", ownedComment(*comment));
    } else if (c.Verb == "add") {
      out.emplace_back("comment", std::string(kMarker));
    }
  }
  return out;
}

Result<std::vector<ConfigCommand>> ReadConfigText(std::string_view text) {
  std::vector<ConfigCommand> out;
  std::string menuLine;                 // the menu line in force, as written
  std::optional<std::string> idleMenu;  // a menu line no command has followed yet
  auto unused = [&] {
    return base::Failf(
        "apply line [{}]: a menu line with no add, set or remove after it: RouterOS may read it as "
        "a command of its own, and the applier sends nothing for it",
        *idleMenu);
  };
  for (auto& line : CommandLines(text)) {
    // A line under a menu line is named as the one-line form writes it, its menu in front.
    const bool under = line.front() != '/' && !menuLine.empty();
    if (under) line = menuLine + " " + line;
    auto c = ParseCommandLine(line);
    if (!c) return base::Fail(base::wrap(c.error(), "apply line [{}]", line));
    if (c->Verb.empty()) {
      if (idleMenu) return unused();
      menuLine = line;
      idleMenu = std::move(line);
      continue;
    }
    if (under) idleMenu.reset();
    out.push_back(ConfigCommand{std::move(line), std::move(*c)});
  }
  if (idleMenu) return unused();
  return out;
}

Status CheckConfigText(std::string_view text) {
  auto r = ReadConfigText(text);
  if (!r) return base::Fail(r.error());
  return {};
}

namespace {

// Whether putting the owned rows back undoes what the line does: an add of a row the agent
// owns, or a remove that selects owned rows only, on a menu the snapshot holds.
bool undoneByRestore(const CommandLine& c) {
  if (std::ranges::find(SnapshotPaths(), c.Path) == SnapshotPaths().end()) return false;
  Row row;
  if (c.Verb == "add") {
    for (auto& [k, v] : SentAttributes(c)) row[k] = std::move(v);
  } else if (c.Verb == "remove") {
    // Only an exact value proves what a row is; a "~" condition may select anyone's.
    for (auto& [k, cond] : parseFindConditions(c.Rest)) {
      if (!cond.Sub) row[k] = std::move(cond.Value);
    }
  } else {
    return false;
  }
  return OwnedRow(c.Path, row);
}

}  // namespace

Status Client::ApplyConfigText(const base::Context& ctx, std::string_view text, size_t* attempted,
                               std::vector<std::string>* warnings) {
  // Every line is read before the first goes out: one the applier cannot read changes nothing.
  auto commands = ReadConfigText(text);
  if (!commands) return base::Fail(commands.error());
  for (const auto& [line, c] : *commands) {
    if (attempted != nullptr) ++*attempted;
    std::vector<std::string> said;
    Status s = applyCommand(ctx, c, &said);
    if (warnings != nullptr) {
      for (auto& w : said) warnings->push_back(fmt::format("apply line [{}]: {}", line, w));
    }
    // A line whose exchange left the connection out of step (a "!fatal", a reply cut off) did
    // not apply as far as anyone can tell, even when its own answer read as success.
    if (s) {
      if (auto e = stepError()) s = base::Fail(*e);
    }
    if (!s) return base::Fail(base::wrap(s.error(), "apply line [{}]", line));
  }
  return {};
}

std::vector<std::string> LinesBeyondRestore(std::string_view text, size_t count) {
  std::vector<std::string> out;
  auto commands = ReadConfigText(text);
  if (!commands) return out;
  for (auto& [line, c] : *commands) {
    if (count-- == 0) break;
    if (!undoneByRestore(c)) out.push_back(std::move(line));
  }
  return out;
}

Status Client::applyCommand(const base::Context& ctx, const CommandLine& c,
                            std::vector<std::string>* warnings) {
  const std::string& path = c.Path;
  const std::string& v = c.Verb;
  if (v == "remove") {
    auto conds = ReadFind(c.Rest);
    if (!conds) return base::Fail(conds.error());
    return removeWhere(ctx, path, *conds, warnings);
  }
  std::vector<std::string> words;
  for (const auto& [k, value] : SentAttributes(c)) words.push_back(fmt::format("={}={}", k, value));
  // A failed exchange is the line's failure whatever its text: the router's answer is unknown.
  auto reply = RunArgs(path + "/" + v, words);
  if (!reply) return base::Fail(reply.error());
  for (const auto& s : *reply) {
    const std::string& msg = Get(s.Attrs, "message");
    // The router ended the session: whatever came before, the line is not known to be applied.
    if (s.Tag == "!fatal") return base::Failf("{}: connection closed by the router: {}", path, msg);
    if (s.Tag != "!trap") continue;
    if (v == "add" && msg.find("already have") != std::string::npos) continue;
    return base::Failf("{}: {}", path, msg);
  }
  return {};
}

namespace {

// A value's meaning when it is a boolean as RouterOS writes one: the API prints true/false, an
// export and a terminal take yes/no as well.
std::optional<bool> boolMeaning(std::string_view v) {
  if (v == "yes" || v == "true") return true;
  if (v == "no" || v == "false") return false;
  return std::nullopt;
}

}  // namespace

bool BooleanAttribute(std::string_view key) {
  // The yes/no properties of the menus an artifact's remove lines name (lists, filter rules,
  // BGP connections and templates). Names such as "list", "name" or "chain" are text.
  static constexpr std::string_view kBoolean[] = {
      "disabled", "dynamic", "invalid", "inactive", "active", "running", "log", "multihop",
  };
  return std::ranges::find(kBoolean, key) != std::end(kBoolean);
}

Status Client::removeWhere(const base::Context& ctx, const std::string& path,
                           const findConditions& conds, std::vector<std::string>* warnings) {
  if (conds.empty()) return base::Failf("{}: remove [find] with no conditions refused", path);
  // Every expression compiles before anything is sent.
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> regex;
  for (const auto& [key, c] : conds) {
    if (!c.Sub) continue;
    if (auto ok = CheckFindRegex(c.Value); !ok) {
      return base::Fail(base::wrap(ok.error(), "{}: {}~", path, key));
    }
    regex.emplace(key, compileFind(c.Value));
  }
  // As RouterOS selects: a value it does not print reads as empty; "=" takes the whole value, by
  // its meaning for a boolean attribute. asBoolean reads yes/no as a boolean whatever the key,
  // so that a line whose two readings part can be refused.
  auto holds = [&](const std::string& key, const findCondition& c, std::string_view v,
                   bool asBoolean) {
    if (c.Sub) return RE2::PartialMatch(v, *regex.at(key));
    if (v == c.Value) return true;
    if (key == "comment") {
      // The applier wrote an artifact row commented V with its ownership comment.
      return !c.Value.empty() && v == ownedComment(c.Value);
    }
    if (!asBoolean && !BooleanAttribute(key)) return false;
    auto want = boolMeaning(c.Value);
    auto have = boolMeaning(v);
    return want && have && *want == *have;
  };
  auto matches = [&](const Row& row, bool asBoolean) {
    return std::ranges::all_of(conds, [&](const auto& kc) {
      return holds(kc.first, kc.second, Get(row, kc.first), asBoolean);
    });
  };
  std::vector<std::string> ids;
  size_t rows = 0;
  std::set<std::string, std::less<>> printed;  // the condition keys some row prints
  std::optional<std::string> parted;           // a row the two readings select differently
  std::string partedBy;                        // the conditions whose readings part on it
  auto s = PrintRows(
      ctx, path + "/print", {},
      [&](Row&& row) -> size_t {
        ++rows;
        for (const auto& [key, c] : conds) {
          if (Has(row, key)) printed.insert(key);
        }
        const bool selected = matches(row, false);
        if (!parted && selected != matches(row, true)) {
          parted = Get(row, ".id");
          for (const auto& [key, c] : conds) {
            const std::string& v = Get(row, key);
            if (holds(key, c, v, false) == holds(key, c, v, true)) continue;
            partedBy +=
                fmt::format("{}{}={}", partedBy.empty() ? "" : ", ", key, ExportValue(c.Value));
          }
          return KeptBytes(*parted) + KeptBytes(partedBy);
        }
        if (!selected || !Has(row, ".id")) return 0;
        ids.push_back(Get(row, ".id"));
        return KeptBytes(ids.back());
      },
      nullptr, /*missingFails=*/true);
  // A refusal (or an ended context) names its print already; a failed exchange is named here.
  if (!s && !s.error().message().starts_with(path + "/print: ")) {
    return base::Fail(base::wrap(s.error(), "{}/print", path));
  }
  if (!s) return s;
  if (parted) {
    return base::Failf(
        "{}: remove [find]: {} selects other rows read as text than read as yes/no (row {}); "
        "write the value as the router prints it; nothing removed",
        path, partedBy, ExportValue(*parted));
  }
  std::vector<std::string> unprinted;
  for (const auto& [key, c] : conds) {
    if (printed.contains(key)) continue;
    // Every row reads an attribute it does not print as empty: a condition that holds on the
    // empty value would take rows for lacking it, a typo's way to select a whole menu.
    if (!ids.empty() && holds(key, c, "", false)) {
      return base::Failf(
          "{}: remove [find]: no row prints {}, and {}{}{} would select rows only for not "
          "printing it; nothing removed",
          path, key, key, c.Sub ? "~" : "=", ExportValue(c.Value));
    }
    unprinted.push_back(key);
  }
  if (!unprinted.empty()) {
    // Nothing was selected. The API leaves unset attributes out, so that proves no typo; the
    // router's own list of the menu's attributes can.
    auto args = findArguments(ctx, path);
    if (!args) return base::Fail(args.error());
    std::string missing, names;
    for (const auto& key : unprinted) {
      if (*args && !(*args)->contains(key)) missing += (missing.empty() ? "" : ", ") + key;
      names += (names.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) {
      return base::Failf(
          "{}: remove [find]: the router lists no attribute {} in this menu (/console/inspect), "
          "so RouterOS refuses the line; nothing removed",
          path, missing);
    }
    if (warnings != nullptr) {
      warnings->push_back(
          rows == 0 ? fmt::format("{}: remove [find]: the menu has no rows, so none printed {}; "
                                  "nothing removed",
                                  path, names)
                    : fmt::format("{}: remove [find]: no row prints {}; nothing removed (RouterOS "
                                  "leaves out what is not set, or the name is misspelt)",
                                  path, names));
    }
  }
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    // A refused remove left the row in place: it is that row's failure.
    if (auto r = Exec(path + "/remove", {"=.id=" + id}); !r) {
      failures.push_back(fmt::format("{} id={}: {}", path, ExportValue(id), r.error().message()));
    }
  }
  return fromOptional(joinErrors(failures));
}

Result<std::optional<std::set<std::string, std::less<>>>> Client::findArguments(
    const base::Context& ctx, std::string_view path) {
  std::string node;
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty()) continue;
    node.append(seg);
    node.push_back(',');
  }
  node += "find";
  AttributeNames names;
  bool self = false;
  auto s = PrintRows(
      ctx, "/console/inspect", {"=request=child", "=path=" + node},
      [&](Row&& row) -> size_t {
        const std::string& type = Get(row, "type");
        if (type == "self" && Get(row, "name") == "find") self = true;
        if (type != "child" || Get(row, "node-type") != "arg") return 0;
        auto [it, added] = names.insert(Get(row, "name"));
        return added ? KeptBytes(*it) : 0;
      },
      nullptr, /*missingFails=*/true);
  // A refusal says nothing of the attributes (RouterOS 6 has no /console/inspect); a failed
  // exchange leaves the connection out of step, and the line fails with it.
  if (!s && s.error().payload<Trap>() != nullptr) return std::optional<AttributeNames>();
  if (!s) return base::Fail(s.error());
  // Only an answer that names the find command and lists attributes among its arguments (not
  // "where" alone) is that list.
  names.erase("where");
  if (!self || names.empty()) return std::optional<AttributeNames>();
  return std::optional(std::move(names));
}

namespace {

// The .ids (and how errors call them) of the rows of a menu that select keeps, read row by
// row: memory follows the rows kept, not the table. A menu this router lacks has none.
template <class Select, class Describe>
Result<std::vector<std::pair<std::string, std::string>>> selectRows(Client& c,
                                                                    const base::Context& ctx,
                                                                    const std::string& path,
                                                                    Select select,
                                                                    Describe describe) {
  std::vector<std::pair<std::string, std::string>> out;
  auto s = c.PrintRows(ctx, path + "/print", {}, [&](Row&& row) -> size_t {
    if (!Has(row, ".id") || !select(row)) return 0;
    out.emplace_back(Get(row, ".id"), describe(row));
    return KeptBytes(out.back());
  });
  if (!s) return base::Fail(s.error());
  return out;
}

// The shared shape of the three clearing operations.
template <class Select, class Describe>
std::pair<int, std::optional<Error>> clearRows(Client& c, const base::Context& ctx,
                                               const std::string& path, Select select,
                                               Describe describe) {
  auto rows = selectRows(c, ctx, path, select, describe);
  if (!rows) return {0, rows.error()};
  int removed = 0;
  std::vector<std::string> failures;
  for (const auto& [id, what] : *rows) {
    // A refused remove left the row in place: it is neither counted nor silent.
    if (auto r = c.Exec(path + "/remove", {"=.id=" + id}); !r) {
      failures.push_back(what + ": " + r.error().message());
    } else {
      ++removed;
    }
  }
  return {removed, joinErrors(failures)};
}

}  // namespace

std::pair<int, std::optional<Error>> Client::removeByComment(const base::Context& ctx,
                                                             const std::string& path,
                                                             std::string_view marker) {
  return clearRows(
      *this, ctx, path,
      [&](const Row& r) {
        auto it = r.find("comment");
        return it != r.end() && it->second.find(marker) != std::string::npos;
      },
      [&](const Row& r) { return fmt::format("{} id={}", path, ExportValue(Get(r, ".id"))); });
}

std::pair<int, std::optional<Error>> Client::removeByChainPrefix(const base::Context& ctx,
                                                                 std::string_view prefix) {
  return clearRows(
      *this, ctx, "/routing/filter/rule",
      [&](const Row& r) {
        auto it = r.find("chain");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r) {
        return fmt::format("filter rule chain={} id={}", ExportValue(Get(r, "chain")),
                           ExportValue(Get(r, ".id")));
      });
}

std::pair<int, std::optional<Error>> Client::removeByListPrefix(const base::Context& ctx,
                                                                std::string_view prefix) {
  return clearRows(
      *this, ctx, "/routing/filter/num-list",
      [&](const Row& r) {
        auto it = r.find("list");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r) {
        return fmt::format("num-list list={} id={}", ExportValue(Get(r, "list")),
                           ExportValue(Get(r, ".id")));
      });
}

Status Client::RemoveByComment(const base::Context& ctx, const std::string& path,
                               std::string_view marker) {
  return fromOptional(removeByComment(ctx, path, marker).second);
}
Status Client::RemoveByChainPrefix(const base::Context& ctx, std::string_view prefix) {
  return fromOptional(removeByChainPrefix(ctx, prefix).second);
}
Status Client::RemoveByListPrefix(const base::Context& ctx, std::string_view prefix) {
  return fromOptional(removeByListPrefix(ctx, prefix).second);
}

CleanupResult Client::Cleanup(const base::Context& ctx, std::string_view prefix,
                              std::string_view marker, const std::vector<std::string>& paths) {
  CleanupResult out;
  std::tie(out.ChainPrefixRemoved, out.ChainPrefixErr) = removeByChainPrefix(ctx, prefix);
  std::tie(out.ListPrefixRemoved, out.ListPrefixErr) = removeByListPrefix(ctx, prefix);
  for (const auto& p : paths) {
    auto [n, err] = removeByComment(ctx, p, marker);
    out.ByPath.push_back(PathCleanupResult{p, n, err});
  }
  return out;
}

const std::vector<std::string>& CleanedPaths() {
  static const std::vector<std::string> kPaths = [] {
    std::vector<std::string> p = {"/routing/filter/rule", "/routing/filter/num-list"};
    p.insert(p.end(), OwnedCommentPaths().begin(), OwnedCommentPaths().end());
    return p;
  }();
  return kPaths;
}

bool CleanedRow(std::string_view path, const Row& row) {
  auto starts = [&](const char* key, std::string_view with) {
    auto it = row.find(key);
    return it != row.end() && it->second.starts_with(with);
  };
  if (path == "/routing/filter/rule") return starts("chain", kOwnedPrefix);
  if (path == "/routing/filter/num-list") return starts("list", kOwnedPrefix);
  if (std::ranges::find(OwnedCommentPaths(), path) == OwnedCommentPaths().end()) return false;
  auto it = row.find("comment");
  return it != row.end() && it->second.find(kMarker) != std::string::npos;
}

Status Client::ApplySetConfig(const base::Context& ctx, std::string_view text) {
  auto r = Cleanup(ctx, kOwnedPrefix, kMarker, OwnedCommentPaths());
  if (r.ChainPrefixErr) {
    return base::Fail(base::wrap(*r.ChainPrefixErr,
                                 "filter-rule cleanup failed (removed {} before error)",
                                 r.ChainPrefixRemoved));
  }
  // A later step that left the connection out of step: nothing can be applied on it, and an
  // empty text must not read as applied either.
  if (auto e = stepError()) return base::Fail(base::wrap(*e, "cleanup"));
  return ApplyConfigText(ctx, text);
}

const std::vector<std::string>& SnapshotPaths() {
  static const std::vector<std::string> kPaths = {
      "/routing/filter/num-list",  "/routing/filter/community-list", "/routing/filter/address-list",
      "/ip/firewall/address-list", "/ipv6/firewall/address-list",    "/routing/filter/rule",
      "/routing/bgp/template",     "/routing/bgp/connection"};
  return kPaths;
}

bool OwnedRow(std::string_view path, const Row& row) {
  auto has = [&](const char* key, auto pred) {
    auto it = row.find(key);
    return it != row.end() && pred(it->second);
  };
  auto prefixed = [](const std::string& v) { return v.starts_with(kOwnedPrefix); };
  auto marked = [](const std::string& v) { return v.find(kMarker) != std::string::npos; };
  if (path == "/routing/filter/num-list") return has("list", prefixed);
  if (path == "/routing/filter/rule") return has("chain", prefixed) || has("comment", marked);
  return has("comment", marked);
}

namespace {

// Attributes RouterOS prints but does not take back in an add: status flags and times. The
// comment is written last, apart from the rest.
bool writableKey(const std::string& k) {
  if (k.empty() || k[0] == '.') return false;
  static const char* const kReadOnly[] = {"comment", "dynamic", "inactive", "invalid",
                                          "builtin", "default", "running",  "creation-time"};
  for (const char* r : kReadOnly) {
    if (k == r) return false;
  }
  return true;
}

}  // namespace

bool OrderedMenu(std::string_view path) { return path == "/routing/filter/rule"; }

namespace {

// Plain ASCII the terminal reads as it stands outside quotes.
bool bareByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._:/,+*@%=").find(char(c)) != std::string_view::npos;
}

// Code points that break or reorder a line where people read it.
bool unsafeRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

void hexEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string ExportValue(std::string_view v) {
  if (!v.empty() && std::ranges::all_of(v, [](char c) { return bareByte(c); })) {
    return std::string(v);
  }
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '$':
          out += "\\$";
          break;
        case '?':
          out += "\\?";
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
        default:
          if (c < 0x20 || c == 0x7f) {
            hexEscape(out, c);
          } else {
            out.push_back(char(c));
          }
      }
      continue;
    }
    char32_t r = 0;
    const size_t n = base::DecodeRune(v, i, r);
    if (n == 0 || unsafeRune(r)) {
      // Byte by byte: the router reads the same bytes back.
      for (size_t end = i + std::max<size_t>(n, 1); i < end; ++i) {
        hexEscape(out, static_cast<unsigned char>(v[i]));
      }
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string RowName(std::string_view path, const Row& row) {
  std::string out(path);
  auto add = [&](const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return false;
    out += fmt::format(" {}={}", key, ExportValue(it->second));
    return true;
  };
  if (!add("name") && add("list")) add("address");
  if (!row.contains("name") && !row.contains("list")) add("chain");
  out += fmt::format(" ({})", ExportValue(Get(row, ".id")));
  return out;
}

namespace {

// "=key=value" of each attribute an add takes, byte for byte as printed, the comment last.
std::vector<std::string> addWords(const Row& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row) {
    if (writableKey(k)) out.push_back(fmt::format("={}={}", k, v));
  }
  if (auto c = row.find("comment"); c != row.end()) out.push_back("=comment=" + c->second);
  return out;
}

// The export add line of a menu's row: "/ip firewall address-list add list=x ...".
std::string exportLine(std::string_view path, const std::vector<std::string>& words,
                       const std::function<bool(std::string_view)>& hide, std::string_view mask) {
  std::string line(path);
  std::replace(line.begin() + (line.empty() ? 0 : 1), line.end(), '/', ' ');
  line += " add";
  for (std::string_view w : words) {
    w.remove_prefix(1);
    const size_t eq = w.find('=');
    const std::string_view key = w.substr(0, eq);
    line += ' ';
    line += ExportValue(key);
    line += '=';
    if (hide && hide(key)) {
      line += mask;
    } else {
      line += ExportValue(eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1));
    }
  }
  line.shrink_to_fit();
  return line;
}

}  // namespace

SavedRow SaveRow(std::string_view path, const Row& row) {
  SavedRow out{std::string(path), Get(row, ".id"), RowName(path, row), addWords(row), {}, {}};
  out.Line = exportLine(path, out.Words, nullptr, {});
  return out;
}

std::string ExportLine(const SavedRow& row, const std::function<bool(std::string_view)>& hide,
                       std::string_view mask) {
  return exportLine(row.Path, row.Words, hide, mask);
}

size_t HeapBytes(const SavedRow& r) {
  return HeapBytes(r.Path) + HeapBytes(r.Id) + HeapBytes(r.Name) + HeapBytes(r.Words) +
         HeapBytes(r.Before) + HeapBytes(r.Line);
}

Result<std::vector<SavedRow>> Client::SaveOwned(const base::Context& ctx) {
  std::vector<SavedRow> rows;
  KeptBudget budget;
  for (const auto& path : SnapshotPaths()) {
    const bool ordered = OrderedMenu(path);
    // The last row saved of an ordered menu, until the row after it arrives.
    std::optional<size_t> waiting;
    // Row by row, holding the owned rows only: the operator's tables on these menus (block
    // lists of 100,000+ addresses) are never kept.
    auto s = PrintRows(
        ctx, path + "/print", {},
        [&](Row&& r) -> size_t {
          size_t kept = 0;
          if (waiting) {
            std::string& before = rows[*waiting].Before;
            before = Get(r, ".id");
            kept += HeapBytes(before);
            waiting.reset();
          }
          if (!OwnedRow(path, r)) return kept;
          const size_t had = rows.capacity();
          rows.push_back(SaveRow(path, r));
          if (ordered) waiting = rows.size() - 1;
          // The vector's own growth counts too: it holds every row's fixed part.
          return kept + HeapBytes(rows.back()) + (rows.capacity() - had) * sizeof(SavedRow);
        },
        &budget);
    if (!s) return base::Fail(s.error());
  }
  return rows;
}

namespace {

// Whether the router refused an add for the row it was to go before: gone ("no such item"), or
// an item number or place-before value it does not take.
bool anchorRefused(const Error& e) {
  const Trap* t = e.payload<Trap>();
  if (t == nullptr) return false;
  for (const char* m : {"no such item", "invalid internal item number", "place-before"}) {
    if (t->Message.find(m) != std::string::npos) return true;
  }
  return false;
}

// An owned row as the restore finds it on the router.
struct OwnedNow {
  std::string id;
  std::string name;
  std::optional<size_t> saved;  // the saved row it still is (same .id and words)
};

}  // namespace

RestoreResult Client::Restore(const base::Context& ctx, const std::vector<SavedRow>& rows) {
  RestoreResult out;
  std::map<std::pair<std::string_view, std::string_view>, size_t> byId;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].Id.empty()) {
      byId.emplace(std::pair<std::string_view, std::string_view>(rows[i].Path, rows[i].Id), i);
    }
  }
  // Where each saved row stands: still on the router as saved (in place), still there because
  // its removal failed (left), added back (with its new .id), or not put back.
  enum class At { Unknown, InPlace, Left, Added, NotBack };
  std::vector<At> at(rows.size(), At::Unknown);
  std::vector<std::string> newId(rows.size());
  std::set<size_t> standsIn;  // rows refused as "already have": another row holds their place
  // Menus where an owned row could not be removed or read: an "already have" there may be
  // that row, not the one being put back.
  std::set<std::string> stuck;
  std::set<std::string> uncleared;  // menus whose owned rows could not be read
  const auto& paths = SnapshotPaths();
  // Connections before the templates they name, rules before the lists they test.
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
    const std::string& path = *p;
    if (broken()) {
      out.Left.push_back({"owned rows of " + path, "not cleared: the connection was lost"});
      stuck.insert(path);
      uncleared.insert(path);
      continue;
    }
    std::vector<OwnedNow> owned;
    auto s = PrintRows(ctx, path + "/print", {}, [&](Row&& r) -> size_t {
      if (!Has(r, ".id") || !OwnedRow(path, r)) return 0;
      OwnedNow& o = owned.emplace_back(OwnedNow{Get(r, ".id"), RowName(path, r), {}});
      auto it = byId.find({path, o.id});
      if (it != byId.end() && addWords(r) == rows[it->second].Words) o.saved = it->second;
      return KeptBytes(o, o.id, o.name);
    });
    if (!s) {
      out.Left.push_back({"owned rows of " + path, "not read: " + s.error().message()});
      stuck.insert(path);
      uncleared.insert(path);
      continue;
    }
    for (const auto& o : owned) {
      if (o.saved) {
        at[*o.saved] = At::InPlace;
        out.Unchanged.push_back(o.name);
        continue;
      }
      auto r = Exec(path + "/remove", {"=.id=" + o.id});
      // Gone since the print (a timed-out entry, another session): not on the router either way.
      const Trap* t = r ? nullptr : r.error().payload<Trap>();
      if (!r && !(t && t->Message == "no such item")) {
        out.Left.push_back({o.name, r.error().message()});
        // Still on the router: adding its saved row again would make a second copy.
        if (auto it = byId.find({path, o.id}); it != byId.end()) at[it->second] = At::Left;
        stuck.insert(path);
      } else {
        out.Removed.push_back(o.name);
      }
    }
  }
  // The ".id" a row goes before: that of the row that followed it, as it is now. A follower
  // not put back hands on its own place; one whose new .id is unknown gives none, as does a
  // row that was last.
  auto anchorOf = [&](size_t i) -> std::pair<std::optional<std::string>, bool /*known*/> {
    std::string before = rows[i].Before;
    for (size_t steps = 0; !before.empty(); ++steps) {
      if (steps > rows.size()) return {std::nullopt, false};  // a loop: no row to go by
      auto it = byId.find({rows[i].Path, before});
      if (it == byId.end()) return {before, true};  // the operator's row, as it was
      const size_t j = it->second;
      switch (at[j]) {
        case At::InPlace:
        case At::Left:
          return {before, true};
        case At::Added:
          if (newId[j].empty()) return {std::nullopt, false};
          return {newId[j], true};
        case At::NotBack:
        case At::Unknown:
          before = rows[j].Before;
          break;
      }
    }
    return {std::nullopt, true};
  };
  // Menus in the order rows go back; an ordered menu's from its last row up, so the row each
  // one goes before is back first.
  std::vector<std::vector<size_t>> byMenu(paths.size() + 1);  // the last: any other menu
  for (size_t i = 0; i < rows.size(); ++i) {
    byMenu[size_t(std::ranges::find(paths, rows[i].Path) - paths.begin())].push_back(i);
  }
  std::vector<size_t> order;
  order.reserve(rows.size());
  for (auto& menu : byMenu) {
    if (!menu.empty() && OrderedMenu(rows[menu.front()].Path)) std::ranges::reverse(menu);
    order.insert(order.end(), menu.begin(), menu.end());
  }
  for (size_t i : order) {
    const SavedRow& row = rows[i];
    if (at[i] != At::Unknown) continue;
    at[i] = At::NotBack;
    if (broken()) {
      out.Missing.push_back({row.Name, "the connection was lost"});
      continue;
    }
    if (uncleared.contains(row.Path)) {
      // Its owned rows may all still be there: a second copy is worse than none.
      out.Missing.push_back({row.Name, "its menu was not cleared"});
      continue;
    }
    std::vector<std::string> words = row.Words;
    std::optional<std::string> anchor;
    std::optional<std::string> misplaced;
    if (OrderedMenu(row.Path) && !row.Before.empty()) {
      auto [a, known] = anchorOf(i);
      anchor = std::move(a);
      if (!known)
        misplaced = "put back at the end of its menu: the row it stood before has no known .id";
    }
    if (anchor) words.push_back("=place-before=" + *anchor);
    auto r = Exec(row.Path + "/add", words);
    if (!r && anchor && anchorRefused(r.error())) {
      // The row it stood before is gone (or cannot be named): the end of the menu is the
      // nearest place left.
      const std::string& why = r.error().payload<Trap>()->Message;
      misplaced = fmt::format(
          "put back at the end of its menu: the row it stood before ({}) {}", ExportValue(*anchor),
          why.find("no such item") != std::string::npos ? "is gone" : "was refused: " + why);
      words.pop_back();
      r = Exec(row.Path + "/add", words);
    }
    if (r) {
      at[i] = At::Added;
      newId[i] = *r;
      out.Restored.push_back(row.Name);
      if (misplaced) out.Misplaced.push_back({row.Name, *misplaced});
    } else if (r.error().payload<Trap>() != nullptr && isAlreadyHaveErr(r.error()) &&
               !stuck.contains(row.Path)) {
      // Nothing of this menu stayed behind, so the row the router has is this one.
      at[i] = At::Added;
      out.Restored.push_back(row.Name);
    } else if (r.error().payload<Trap>() == nullptr) {
      // It went out and no answer to it was read (or the router ended the session in its
      // answer): the router may have added it all the same.
      out.MayBeBack.push_back({row.Name, r.error().message()});
      out.MayBeBackRows.push_back(i);
    } else {
      out.Missing.push_back({row.Name, r.error().message()});
      // A row the agent could not remove stands in its place.
      if (isAlreadyHaveErr(r.error())) standsIn.insert(i);
    }
  }
  out.Now.assign(rows.size(), RestoreResult::Held::No);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (at[i] == At::NotBack && uncleared.contains(rows[i].Path)) {
      // Its menu's owned rows were never read: the row may be there as it was.
      out.Now[i] = RestoreResult::Held::Unknown;
    } else if (at[i] == At::InPlace || at[i] == At::Added) {
      out.Now[i] = RestoreResult::Held::Yes;
    } else if (at[i] == At::Left || standsIn.contains(i)) {
      out.Now[i] = RestoreResult::Held::Other;
    }
  }
  for (size_t i : out.MayBeBackRows) out.Now[i] = RestoreResult::Held::Maybe;
  return out;
}

namespace {
Status directAdd(Client& c, std::string_view cmd, const std::vector<std::string>& words,
                 std::string_view what) {
  auto r = c.RunArgs(cmd, words);
  if (!r) return base::Fail(r.error());
  return fromOptional(Refusal(what, *r));
}
}  // namespace

Status Client::AddFilterRule(const std::map<std::string, std::string>& attrs) {
  std::vector<std::string> words;
  for (const auto& [k, v] : attrs) words.push_back(fmt::format("={}={}", k, v));
  return directAdd(*this, "/routing/filter/rule/add", words, "add filter rule");
}

Status Client::AddAddressListEntry(const std::string& list, const std::string& address,
                                   const std::string& comment) {
  return directAdd(*this, "/ip/firewall/address-list/add",
                   {"=list=" + list, "=address=" + address, "=comment=" + comment},
                   "add address-list entry");
}

Status Client::AddIPv6AddressListEntry(const std::string& list, const std::string& address,
                                       const std::string& comment) {
  return directAdd(*this, "/ipv6/firewall/address-list/add",
                   {"=list=" + list, "=address=" + address, "=comment=" + comment},
                   "add ipv6 address-list entry");
}

Status Client::CreateScheduler(const base::Context& ctx, const std::string& name,
                               const std::string& script, const std::string& interval) {
  auto r = collect(ctx, "/system/scheduler/add",
                   {"=name=" + name, "=on-event=" + script, "=interval=" + interval,
                    "=comment=nimbrook-safety"});
  if (!r) return base::Fail(r.error());
  if (auto e = Refusal("create scheduler", *r)) return base::Fail(*e);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto rows = Print(ctx, "/system/scheduler/print"); rows) {
      for (const auto& row : *rows) {
        if (Get(row, "name") == name) return {};
      }
    }
    // The add was answered, so the entry exists; a look that cannot be sent proves nothing more.
    if (broken() || ctx.Done()) return {};
    clock_->Sleep(ctx, std::chrono::milliseconds(200));
  }
  return {};
}

Status Client::RemoveScheduler(const base::Context& ctx, const std::string& name,
                               SchedulerLeft* left) {
  std::optional<Error> last;
  SchedulerLeft seen = SchedulerLeft::Untouched;
  auto fail = [&](Error e) -> Status {
    if (left != nullptr) *left = seen;
    return base::Fail(std::move(e));
  };
  auto gone = [&]() -> Status {
    if (left != nullptr) *left = SchedulerLeft::Gone;
    return {};
  };
  // A refusal may pass; a connection out of step (or a context that ended) never comes back.
  auto stopped = [&] { return broken() || ctx.Done(); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto rows = Print(ctx, "/system/scheduler/print");
    if (!rows) {
      last = base::wrap(rows.error(), "scheduler print");
      if (stopped()) return fail(*last);
      clock_->Sleep(ctx, std::chrono::milliseconds(100));
      continue;
    }
    bool any = false;
    bool sent = false;
    for (const auto& row : *rows) {
      if (Get(row, "name") != name) continue;
      any = true;
      if (!Has(row, ".id")) continue;
      const std::string& id = Get(row, ".id");
      // Written or not, the removal may have reached the router.
      sent = true;
      seen = SchedulerLeft::Unknown;
      auto rr = collect(ctx, "/system/scheduler/remove", {"=.id=" + id});
      if (!rr) {
        last = base::wrap(rr.error(), "scheduler remove id={}", id);
        if (stopped()) return fail(*last);
        continue;
      }
      // The router's own refusal is what the caller reports, should the entry stay; a session
      // it ended in its answer says so in its own words.
      if (auto e = Refusal("refused", *rr)) {
        if (e->payload<Trap>() == nullptr) e = Refusal("/system/scheduler/remove", *rr);
        last = base::wrap(*e, "scheduler remove id={}", id);
        if (stopped()) return fail(*last);
        // Answered, and not removed: the print before it still holds.
        if (e->payload<Trap>() != nullptr) seen = SchedulerLeft::Shown;
        continue;
      }
      seen = SchedulerLeft::Answered;
    }
    if (!any) return gone();
    if (!sent) seen = SchedulerLeft::Shown;
    clock_->Sleep(ctx, std::chrono::milliseconds(200));
  }
  const std::string lastText = last ? last->message() : "<nil>";
  auto rows = Print(ctx, "/system/scheduler/print");
  if (!rows) {
    return fail(base::Errorf("scheduler verify after remove: {} (last: {})", rows.error().message(),
                             lastText));
  }
  for (const auto& row : *rows) {
    if (Get(row, "name") == name) {
      seen = SchedulerLeft::Shown;
      return fail(base::Errorf("scheduler {} still present after {} attempts (last: {})",
                               base::Quote(name), 3, lastText));
    }
  }
  return gone();
}

}  // namespace nimbrook::rosapi
