#include "internal/drivers/failure.h"

namespace nimbrook::drivers {

namespace {

constexpr std::string_view kMark = kCutMark;

}  // namespace

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  if (max < kMark.size()) return std::string(kMark.substr(0, max));
  size_t keep = max - kMark.size();
  // A continuation byte starts no character: the cut goes before the character it is part of.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += kMark;
  return out;
}

SplitMessage SplitRouterOutput(std::string_view message) {
  const size_t nl = message.find('\n');
  if (nl == std::string_view::npos) return {message, {}};
  std::string_view rest = message.substr(nl + 1);
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  return {message.substr(0, nl), rest};
}

void AddRouterOutput(DriverResult& r, std::string_view text) {
  if (text.empty()) return;
  if (!r.RouterOutput.empty()) r.RouterOutput.push_back('\n');
  r.RouterOutput.append(text);
}

std::string VerdictCause(DriverResult& r, std::string_view cause) {
  if (cause.size() <= kVerdictCauseBytes) return std::string(cause);
  AddRouterOutput(r, cause);
  return CutText(cause, kVerdictCauseBytes);
}

std::string FailureText::Build(size_t cap) const {
  std::string head = Phrase;
  std::string_view detail = Detail;
  if (!Restore.empty()) {
    head += ": ";
    head += Restore;
    if (detail.starts_with(": ")) {
      head += "; ";
      detail.remove_prefix(2);
    }
  }
  std::string words = head;
  words.append(detail);
  words += Suffix;
  const size_t need = words.size() + (RouterOutput.empty() ? 0 : 1 + RouterOutput.size());
  if (need <= cap) {
    if (!RouterOutput.empty()) {
      words.push_back('\n');
      words += RouterOutput;
    }
    return words;
  }
  // The router's output is what gives way, as much of it kept as fits after a line break.
  if (!RouterOutput.empty() && words.size() + 1 + kMark.size() <= cap) {
    words.push_back('\n');
    words += CutText(RouterOutput, cap - words.size());
    return words;
  }
  if (words.size() <= cap) return words;
  // The agent's words alone are too long: the verdict stays, the detail gives way.
  if (head.size() + kMark.size() <= cap) {
    std::string body(detail);
    body += Suffix;
    return head + CutText(body, cap - head.size());
  }
  return CutText(head, cap);
}

}  // namespace nimbrook::drivers
