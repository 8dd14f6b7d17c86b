#include "internal/drivers/iosxe/typing.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/base/text.h"

namespace nimbrook::iosxe {

namespace {

constexpr char kETX = '\x03';

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A keyword as IOS reads it: in any letter case, abbreviated down to min bytes.
bool abbreviates(std::string_view word, std::string_view keyword, size_t min) {
  return word.size() >= min && word.size() <= keyword.size() &&
         keyword.starts_with(base::ToLowerASCII(word));
}

// The next word of s from at (blanks before it skipped); at moves past it.
std::string_view nextWord(std::string_view s, size_t& at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  const size_t start = at;
  while (at < s.size() && !isBlank(s[at])) ++at;
  return s.substr(start, at - start);
}

size_t skipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && isBlank(s[at])) ++at;
  return at;
}

// A delimiter as the artifact writes it.
struct Delimiter {
  bool etx = false;  // "^C" or the ETX byte
  char c = 0;        // otherwise this character

  // Where the first closing delimiter in s begins, and its length.
  std::optional<std::pair<size_t, size_t>> find(std::string_view s) const {
    if (!etx) {
      const size_t at = s.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      return std::pair{at, size_t{1}};
    }
    const size_t caret = s.find("^C"), byte = s.find(kETX);
    if (caret == std::string_view::npos && byte == std::string_view::npos) return std::nullopt;
    if (byte == std::string_view::npos || (caret != std::string_view::npos && caret < byte)) {
      return std::pair{caret, size_t{2}};
    }
    return std::pair{byte, size_t{1}};
  }
};

// A line that opens a text: the words typed before the delimiter, and where the delimiter
// stands in the line (npos for a macro, whose text starts on the next line).
struct Opening {
  std::string words;
  size_t delimiterAt = std::string_view::npos;
};

bool isKindWord(std::string_view w) {
  if (w.empty() || !((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z'))) return false;
  for (char c : w) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<Opening> openingOf(std::string_view line) {
  size_t at = 0;
  const std::string_view first = nextWord(line, at);
  auto opened = [&](size_t delimiterAt) -> std::optional<Opening> {
    if (delimiterAt >= line.size()) return std::nullopt;  // no delimiter: IOS asks for one
    std::string words(line.substr(0, delimiterAt));
    while (!words.empty() && isBlank(words.back())) words.pop_back();
    return Opening{std::move(words), delimiterAt};
  };
  if (abbreviates(first, "banner", 2)) {
    // "banner motd #...", or "banner #..." (the message of the day).
    size_t after = at;
    const std::string_view kind = nextWord(line, after);
    if (isKindWord(kind)) return opened(skipBlanks(line, after));
    return opened(skipBlanks(line, at));
  }
  if (abbreviates(first, "refuse-message", 3) || abbreviates(first, "vacant-message", 2) ||
      abbreviates(first, "busy-message", 2)) {
    return opened(skipBlanks(line, at));
  }
  if (abbreviates(first, "macro", 4)) {
    size_t after = at;
    const std::string_view name = nextWord(line, after);
    if (abbreviates(name, "name", 1) && !nextWord(line, after).empty()) {
      return Opening{std::string(line), std::string_view::npos};
    }
  }
  return std::nullopt;
}

std::string lineName(size_t number, std::string_view line) {
  return fmt::format("line {} {}", number, base::Quote(RedactSecrets(base::TrimSpace(line))));
}

// A byte that acts on the terminal when typed; untyped lines are checked where they are sent.
bool hasControl(std::string_view s, bool typed) {
  for (unsigned char c : s) {
    if (typed && (c < 0x20 || c == 0x7f)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<PlannedLine>> PlanTyping(std::string_view config, bool typed) {
  std::vector<std::string_view> raw;
  for (size_t start = 0; start <= config.size();) {
    size_t nl = config.find('\n', start);
    if (nl == std::string_view::npos) nl = config.size();
    std::string_view l = config.substr(start, nl - start);
    if (l.ends_with('\r')) l.remove_suffix(1);
    raw.push_back(l);
    start = nl + 1;
  }
  std::vector<PlannedLine> plan;
  auto controlAt = [](size_t number) {
    return base::Failf("line {} holds a control character; nothing applied", number);
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t number = i + 1;
    const std::string_view line = base::TrimSpace(raw[i]);
    if (line.empty() || line[0] == '!') continue;
    const size_t indent = raw[i].find_first_not_of(" \t");
    std::optional<Opening> open = openingOf(line);
    if (!open) {
      if (hasControl(line, typed)) return controlAt(number);
      plan.push_back(
          {.Line = {.Text = std::string(line), .CtrlV = true}, .Number = number, .Indent = indent});
      continue;
    }
    if (hasControl(open->words, typed)) return controlAt(number);
    std::vector<std::pair<std::string, size_t>> text;  // the text's lines and their numbers
    bool closed = false;
    // The opening line, the text's lines, and the line that closes the text, which is the last
    // line read (raw[i]).
    auto planText = [&](std::string opening, std::string closing) {
      plan.push_back({.Line = {.Text = std::move(opening), .Until = TypedLine::Wait::kTextStart},
                      .Number = number,
                      .Indent = indent});
      for (auto& [t, n] : text) {
        plan.push_back({.Line = {.Text = std::move(t), .Until = TypedLine::Wait::kText},
                        .Number = n,
                        .InText = true});
      }
      plan.push_back({.Line = {.Text = std::move(closing)}, .Number = i + 1, .InText = true});
    };
    if (open->delimiterAt == std::string_view::npos) {
      // A macro: its lines up to one that is "@", none of them holding '@' (IOS would end
      // there).
      for (size_t j = i + 1; j < raw.size(); ++j) {
        if (base::TrimSpace(raw[j]) == "@") {
          closed = true;
          i = j;
          break;
        }
        if (raw[j].find('@') != std::string_view::npos) {
          return base::Failf(
              "{} opens a macro whose line {} holds its delimiter '@'; nothing "
              "applied",
              lineName(number, line), j + 1);
        }
        if (hasControl(raw[j], typed)) return controlAt(j + 1);
        text.emplace_back(raw[j], j + 1);
      }
      if (!closed) {
        return base::Failf("{} opens a macro never closed by a line \"@\"; nothing applied",
                           lineName(number, line));
      }
      planText(open->words, "@");
      continue;
    }
    Delimiter d;
    // The text on the opening line runs to the line's end, blanks included.
    std::string_view body = raw[i].substr(indent).substr(open->delimiterAt);
    if (body.starts_with("^C")) {
      d.etx = true;
      body.remove_prefix(2);
    } else if (body.front() == kETX) {
      d.etx = true;
      body.remove_prefix(1);
    } else {
      d.c = body.front();
      body.remove_prefix(1);
    }
    // Where the text closes in s (a line, or the rest of the opening line): the length of the
    // text before the delimiter. What follows a closing delimiter IOS does not keep.
    auto closeIn = [&](std::string_view s, size_t n,
                       std::string_view whole) -> base::Result<std::optional<size_t>> {
      auto at = d.find(s);
      if (!at) return std::optional<size_t>();
      if (!base::TrimSpace(s.substr(at->first + at->second)).empty()) {
        return base::Failf(
            "{} holds words after the closing delimiter of its text; nothing "
            "applied",
            lineName(n, whole));
      }
      return std::optional<size_t>(at->first);
    };
    // The text's pieces: on the opening line, on the lines between, on the closing line. Each
    // is typed on the line the artifact has it on, so the router holds exactly the text between
    // the delimiters, line ends included.
    std::string_view first = body, last;
    size_t lastNumber = number;
    auto c = closeIn(body, number, line);
    if (!c) return base::Fail(c.error());
    closed = c->has_value();
    if (closed) {
      first = body.substr(0, **c);
    } else {
      for (size_t j = i + 1; j < raw.size() && !closed; ++j) {
        c = closeIn(raw[j], j + 1, raw[j]);
        if (!c) return base::Fail(c.error());
        closed = c->has_value();
        if (closed) {
          last = raw[j].substr(0, **c);
          lastNumber = j + 1;
        } else {
          text.emplace_back(raw[j], j + 1);
        }
        i = j;
      }
    }
    if (!closed) {
      return base::Failf("{} opens a text never closed by its delimiter; nothing applied",
                         lineName(number, line));
    }
    if (hasControl(first, typed)) return controlAt(number);
    if (hasControl(last, typed)) return controlAt(lastNumber);
    for (const auto& [t, n] : text) {
      if (hasControl(t, typed)) return controlAt(n);
    }
    char free = 0;
    for (char cand : kTextDelimiters) {
      bool used =
          first.find(cand) != std::string_view::npos || last.find(cand) != std::string_view::npos;
      for (const auto& [t, n] : text) used = used || t.find(cand) != std::string::npos;
      if (!used) {
        free = cand;
        break;
      }
    }
    if (free == 0) {
      return base::Failf(
          "{} opens a text that holds every delimiter IOS could be given ({}); nothing applied",
          lineName(number, line), kTextDelimiters);
    }
    // The opening line is read by IOS's parser (a '?' there would ask for help); the lines
    // after it are text.
    std::string opening = open->words + " " + free + std::string(first);
    if (lastNumber == number) {
      plan.push_back(
          {.Line = {.Text = opening + free, .CtrlV = true}, .Number = number, .Indent = indent});
      continue;
    }
    plan.push_back(
        {.Line = {.Text = std::move(opening), .Until = TypedLine::Wait::kTextStart, .CtrlV = true},
         .Number = number,
         .Indent = indent});
    for (auto& [t, n] : text) {
      plan.push_back({.Line = {.Text = std::move(t), .Until = TypedLine::Wait::kText},
                      .Number = n,
                      .InText = true});
    }
    plan.push_back(
        {.Line = {.Text = std::string(last) + free}, .Number = lastNumber, .InText = true});
  }
  return plan;
}

std::vector<std::string> ParentsByIndent(const std::vector<PlannedLine>& plan, size_t i) {
  std::vector<std::string> chain;
  if (i >= plan.size()) return chain;
  size_t want = plan[i].Indent;
  for (size_t j = i; j-- > 0 && want > 0;) {
    if (plan[j].InText || plan[j].Indent >= want) continue;
    chain.insert(chain.begin(), plan[j].Line.Text);
    want = plan[j].Indent;
  }
  return chain;
}

namespace {

std::string collapsed(std::string_view s) {
  std::string out;
  for (std::string_view w : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

std::string_view firstWord(std::string_view s) {
  const auto words = base::Fields(s);
  return words.empty() ? std::string_view() : words[0];
}

}  // namespace

EntryLookup LookUpEntry(std::string_view running, const std::vector<std::string>& parents,
                        std::string_view entry) {
  struct Line {
    size_t indent;
    std::string_view text;
  };
  std::vector<Line> lines;
  for (size_t start = 0; start < running.size();) {
    size_t nl = running.find('\n', start);
    if (nl == std::string_view::npos) nl = running.size();
    std::string_view l = running.substr(start, nl - start);
    start = nl + 1;
    const std::string_view t = base::TrimSpace(l);
    if (t.empty() || t[0] == '!') continue;
    lines.push_back({l.find_first_not_of(" \t"), t});
  }
  // The direct children of the lines in [from, to): those at the least indentation there.
  auto childIndent = [&](size_t from, size_t to) {
    size_t least = std::string_view::npos;
    for (size_t i = from; i < to; ++i) least = std::min(least, lines[i].indent);
    return least;
  };
  EntryLookup out;
  size_t from = 0, to = lines.size();
  for (const auto& parent : parents) {
    const size_t at = childIndent(from, to);
    const std::string want = collapsed(parent);
    size_t found = to;
    for (size_t i = from; i < to; ++i) {
      if (lines[i].indent == at && collapsed(lines[i].text) == want) {
        found = i;
        break;
      }
    }
    if (found == to) return out;
    size_t end = found + 1;
    while (end < to && lines[end].indent > lines[found].indent) ++end;
    from = found + 1;
    to = end;
  }
  out.ParentFound = true;
  const size_t at = childIndent(from, to);
  const std::string want = collapsed(entry);
  const std::string_view number = firstWord(entry);
  for (size_t i = from; i < to; ++i) {
    if (lines[i].indent != at) continue;
    const std::string_view first = firstWord(lines[i].text);
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string_view::npos) {
      out.Numbered = true;
    }
    if (collapsed(lines[i].text) == want) {
      out.Exact = true;
      out.Existing.clear();
      return out;
    }
    if (out.Existing.empty() && !number.empty() && firstWord(lines[i].text) == number) {
      out.Existing = std::string(lines[i].text);
    }
  }
  return out;
}

}  // namespace nimbrook::iosxe
