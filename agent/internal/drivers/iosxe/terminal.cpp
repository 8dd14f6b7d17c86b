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
  if (mode_ != Mode::kConfig) return;
  constexpr std::string_view kHostname = "hostname ";
  if (line == "no hostname") {
    renamed_ = "Router";  // IOS's own name for a router without one
  } else if (line.starts_with(kHostname)) {
    const std::string_view name = base::TrimSpace(line.substr(kHostname.size()));
    // IOS takes one word; anything else is refused and the name stays.
    if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
      renamed_ = std::string(name);
    }
  }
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
  if (name_.empty() || (replacing_ && open == std::string::npos)) {
    name_ = std::string(name);
  } else if (!renamed_.empty() && startsWithNameOf(renamed_)) {
    name_ = std::move(renamed_);
  } else if (!startsWithNameOf(name_)) {
    return false;
  }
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[kReadChunk];
  auto timedOut = [&] {
    return base::Failf("timeout waiting for prompt (last bytes: {})",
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
      if (tracker.Feed(std::string_view(buf, r.N))) return {};
    }
    if (r.Err) return base::Fail(*r.Err);
    if (r.TimedOut) return timedOut();
    if (r.N == 0) return base::Fail(base::Error("EOF"));
  }
}

std::vector<std::string> PercentLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = base::TrimSpace(text.substr(start, nl - start));
    if (!line.empty() && line[0] == '%') out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

std::optional<std::string> RefusalOf(std::string_view output) {
  // IOS marks where it stopped reading with a line holding only "^" above the message.
  auto caret = [](std::string_view l) { return l == "^"; };
  bool sawCaret = false;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = base::TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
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
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string clean = StripANSI(output.substr(start, nl - start));
    start = nl + 1;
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
  size_t number = 1, start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = base::TrimSpace(text.substr(start, nl - start));
    for (unsigned char c : line) {
      if (c < 0x20 || c == 0x7f) return number;
    }
    ++number;
    start = nl + 1;
  }
  return 0;
}

}  // namespace nimbrook::iosxe
