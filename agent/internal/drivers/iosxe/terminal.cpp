#include "internal/drivers/iosxe/terminal.h"

#include <re2/re2.h>

#include <chrono>
#include <utility>

#include "internal/base/text.h"
#include "internal/drivers/ios_answer.h"

namespace nimbrook::iosxe {

namespace {

// Longer lines are output, never a prompt; the check stays linear in the input.
constexpr size_t kMaxPromptLine = 1024;
constexpr size_t kMaxTextLine = 4096;
constexpr size_t kNamePrefix = 16;

const RE2& promptRE() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9][^\s#>()]*(\([^\s()]*\))?[#>]$)");
  return *re;
}

}  // namespace

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != '[') {
      ++i;  // a two-byte escape
      continue;
    }
    size_t j = i + 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x3f) {
      ++j;
    }
    i = j;  // the final byte (or the end) is dropped with the rest
  }
  return out;
}

bool PromptTracker::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      line_.clear();
      overlong_ = false;
      continue;
    }
    if (line_.size() >= kMaxPromptLine) {
      overlong_ = true;
      line_.erase(0, line_.size() / 2);  // keep the tail for the error message
    }
    line_ += c;
  }
  return !overlong_ && isPrompt();
}

void PromptTracker::Typed(std::string_view line) {
  line = base::TrimSpace(line);
  if (mode_ == Mode::kExec) {
    // The configuration put in place may name the router otherwise, or not at all.
    if (line.starts_with("configure replace ")) replacing_ = true;
    return;
  }
  // IOS reads keywords in any letter case and abbreviated, and "no hostname" gives a name of
  // the platform's own ("Router", "Switch"): the prompt that answers the line tells the name.
  if (mode_ != Mode::kConfig || !IsHostnameLine(line)) return;
  renaming_ = true;
  // The name a plain "hostname NAME" gives, in full: configuration prompts may show less.
  const auto words = base::Fields(line);
  const std::string first = base::ToLowerASCII(words[0]);
  renamed_ = first == "no" || first == "default" ? "" : std::string(words[1]);
}

bool IsHostnameLine(std::string_view line) {
  const auto words = base::Fields(line);
  if (words.empty()) return false;
  const std::string first = base::ToLowerASCII(words[0]);
  const bool negated = first == "no" || first == "default";
  const size_t at = negated ? 1 : 0;
  // IOS takes one word as the name, and none or one after "no" or "default".
  if (at >= words.size() || words.size() > 3 || (!negated && words.size() != 2)) return false;
  // "h" alone is ambiguous (hw-module): IOS refuses it.
  constexpr std::string_view kWord = "hostname";
  const std::string w = base::ToLowerASCII(words[at]);
  return w.size() >= 2 && kWord.starts_with(w);
}

std::string_view PromptMode(std::string_view prompt) {
  if (!prompt.ends_with(")#")) return {};
  const size_t open = prompt.find('(');
  if (open == std::string_view::npos || open == 0) return {};
  return prompt.substr(open + 1, prompt.size() - open - 3);
}

bool PromptTracker::isPrompt() {
  std::string line = StripANSI(line_);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty() || line.find("--More--") != std::string::npos) return false;
  if (!RE2::FullMatch(line, promptRE())) return false;
  const size_t open = line.find('(');
  const std::string_view name(line.data(), open == std::string::npos ? line.size() - 1 : open);
  auto startsWithNameOf = [&](std::string_view full) {
    const std::string_view want = full.substr(0, kNamePrefix);
    return name.substr(0, want.size()) == want;
  };
  const bool configPrompt = open != std::string::npos && line.back() == '#';
  if (renaming_ && configPrompt && !renamed_.empty() && startsWithNameOf(renamed_)) {
    name_ = std::move(renamed_);
  } else if (name_.empty() || (replacing_ && open == std::string::npos) ||
             (renaming_ && configPrompt)) {
    name_ = std::string(name);
  } else if (!startsWithNameOf(name_)) {
    return false;
  }
  renaming_ = false;
  renamed_.clear();
  replacing_ = false;
  if (open == std::string::npos) {
    mode_ = Mode::kExec;
  } else {
    mode_ = line.back() == '#' ? Mode::kConfig : Mode::kOther;
  }
  return true;
}

base::Status waitForXEPrompt(const ReadFunc& read, std::string& transcript, base::Duration timeout,
                             PromptTracker& tracker) {
  auto end = waitForXEText(read, transcript, timeout, tracker, nullptr, true);
  if (!end) return base::Fail(end.error());
  return {};
}

base::Result<WaitEnd> waitForXEText(const ReadFunc& read, std::string& transcript,
                                    base::Duration timeout, PromptTracker& tracker,
                                    const std::function<bool(std::string_view)>& lineDone,
                                    bool prompts) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[kReadChunk];
  std::string line;  // the line being read, its first kMaxTextLine bytes
  auto timedOut = [&] {
    return base::Failf("timeout waiting for {} (last bytes: {})", prompts ? "prompt" : "echo",
                       base::Quote(RedactSecrets(tracker.CurrentLine())));
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return timedOut();
    ReadOutcome r = read(buf, sizeof buf, deadline);
    if (r.N > 0) {
      if (transcript.size() + r.N > kMaxTranscript) {
        return base::Failf("terminal output exceeds 64 MiB");
      }
      transcript.append(buf, r.N);
      const bool prompt = tracker.Feed(std::string_view(buf, r.N));
      for (size_t i = 0; lineDone && i < r.N; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < kMaxTextLine) line += buf[i];
          continue;
        }
        if (lineDone(line)) return WaitEnd::kLine;
        line.clear();
      }
      if (prompts && prompt) return WaitEnd::kPrompt;
    }
    if (r.Err) return base::Fail(*r.Err);
    if (r.TimedOut) return timedOut();
    if (r.N == 0) return base::Fail(base::Error("EOF"));
  }
}

bool IsTextInvitation(std::string_view line) {
  return base::ToLowerASCII(line).find("end with the character") != std::string::npos;
}

std::string KeysOf(const TypedLine& line) {
  if (!line.CtrlV) return line.Text;
  std::string keys;
  keys.reserve(line.Text.size() + 8);
  for (char c : line.Text) {
    if (c == '?') keys += '\x16';
    keys += c;
  }
  return keys;
}

namespace {

// The output's complete lines as the terminal shows them: escapes and carriage returns removed;
// end: where the next line begins.
struct ShownLine {
  std::string Text;
  size_t End;
};
std::vector<ShownLine> shownLines(std::string_view output) {
  std::vector<ShownLine> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string text = StripANSI(output.substr(start, nl - start));
    std::erase(text, '\r');
    out.push_back({std::move(text), nl + 1});
    start = nl + 1;
  }
  return out;
}

enum class Fit { kEqual, kBeginning, kDiffers };

// How echo stands to typed: the same, a beginning of it, or neither. Before a '?' of typed the
// echo may show the Ctrl-V that entered it, as the byte or as "^V".
Fit fitOf(std::string_view typed, std::string_view echo) {
  size_t i = 0;
  for (size_t j = 0; j < echo.size(); ++i, ++j) {
    if (i == typed.size()) return Fit::kDiffers;
    if (typed[i] == '?' && echo[j] != '?') {
      if (echo[j] == '\x16') {
        j += 1;
      } else if (echo.substr(j, 2) == "^V") {
        j += 2;
      } else {
        return Fit::kDiffers;
      }
      if (j == echo.size()) return Fit::kBeginning;
    }
    if (typed[i] != echo[j]) return Fit::kDiffers;
  }
  return i == typed.size() ? Fit::kEqual : Fit::kBeginning;
}

}  // namespace

LineEcho EchoOf(std::string_view output, std::string_view typed, std::string_view prompt) {
  typed = base::TrimSpace(typed);
  const std::vector<ShownLine> lines = shownLines(output);
  LineEcho e;
  if (lines.empty()) return e;
  size_t k = 0;
  std::string text = lines[0].Text;
  if (!prompt.empty()) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (lines[i].Text.starts_with(prompt)) {
        k = i;
        text = lines[i].Text.substr(prompt.size());
        break;
      }
    }
  }
  auto fit = [&](std::string_view t) { return fitOf(typed, base::TrimSpace(t)); };
  while (k + 1 < lines.size() && fit(text) == Fit::kBeginning) {
    std::string joined = text + lines[k + 1].Text;
    if (fit(joined) == Fit::kDiffers) break;
    text = std::move(joined);
    ++k;
  }
  e.Seen = true;
  e.Text = std::string(base::TrimSpace(text));
  e.Matches = fit(e.Text) == Fit::kEqual;
  e.AnswerFrom = lines[k].End;
  return e;
}

bool EchoGoesOn(std::string_view typed, std::string_view shown) {
  return fitOf(base::TrimSpace(typed), base::TrimSpace(shown)) == Fit::kBeginning;
}

std::vector<std::string> PercentLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : base::Lines(text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && line[0] == '%') out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> RefusalOf(std::string_view output) {
  // IOS marks where it stopped reading with a line holding only "^" above the message.
  auto caret = [](std::string_view l) { return l == "^"; };
  bool sawCaret = false;
  for (std::string_view raw : base::Lines(output)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (caret(line)) {
      sawCaret = true;
      continue;
    }
    std::string_view words = line;
    if (words.ends_with('.')) words.remove_suffix(1);
    if (line.front() == '%' || base::ToLowerASCII(words) == "command authorization failed" ||
        sawCaret) {
      return RedactSecrets(line);
    }
    return std::nullopt;
  }
  if (sawCaret) return std::string("^");
  return std::nullopt;
}

LineAnswer AnswerOf(std::string_view output, std::string_view line) {
  // What follows the last line end is the prompt.
  const size_t lastNL = output.rfind('\n');
  output = lastNL == std::string_view::npos ? std::string_view() : output.substr(0, lastNL);
  const std::string_view typed = base::TrimSpace(line);
  std::string answer;  // the lines after the echo, without escapes
  answer.reserve(output.size());
  bool first = true;
  for (std::string_view raw : base::Lines(output)) {
    const std::string clean = StripANSI(raw);
    if (std::exchange(first, false) && !typed.empty() && base::TrimSpace(clean).ends_with(typed)) {
      continue;  // the echo
    }
    answer.append(clean).push_back('\n');
  }
  drivers::IOSAnswer read = drivers::ReadIOSAnswer(answer);
  LineAnswer a;
  for (const auto& l : read.Refusals) a.Refusals.push_back(RedactSecrets(l));
  for (const auto& l : read.Notices) a.Notices.push_back(RedactSecrets(l));
  return a;
}

size_t FirstControlLine(std::string_view text) {
  size_t number = 1;
  for (std::string_view raw : base::Lines(text)) {
    for (unsigned char c : base::TrimSpace(raw)) {
      if (c < 0x20 || c == 0x7f) return number;
    }
    ++number;
  }
  return 0;
}

}  // namespace nimbrook::iosxe
