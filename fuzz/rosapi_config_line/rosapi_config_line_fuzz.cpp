// Splits arbitrary text into export-line tokens and reads find conditions from them (and the
// text as a find expression's regular expression), reads it as a whole export text
// (continuations, menu lines, every refusal), and names the lines of it a restore would not
// undo.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/rosapi/rosapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::rosapi;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = splitConfigLine(text);
  for (const auto& t : tokens) {
    if (t.empty()) __builtin_trap();  // runs of spaces never give empty tokens
  }
  auto conds = parseFindConditions(tokens);
  for (const auto& [k, c] : conds) {
    if (k.empty()) __builtin_trap();
  }
  // What a find expression reads is what parseFindConditions selects by, and each "~" value is
  // one the regular-expression check takes.
  if (auto find = ReadFind(tokens)) {
    if (*find != conds) __builtin_trap();
    for (const auto& [k, c] : *find) {
      if (c.Sub && !CheckFindRegex(c.Value)) __builtin_trap();
    }
  } else if (!conds.empty()) {
    __builtin_trap();
  }
  (void)CheckFindRegex(text);
  ownedComment(text);
  (void)ReadValue(text);
  // A logical line is never blank, never a comment, and never ends in the line break it joined.
  for (const auto& line : CommandLines(text)) {
    if (line.empty() || line.front() == '#' || line.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  // What is read is sent as read: a command under a menu path from /, with its verb, and every
  // attribute value readable.
  auto commands = ReadConfigText(text);
  if (CheckConfigText(text).has_value() != commands.has_value()) __builtin_trap();
  if (commands) {
    for (const auto& [line, c] : *commands) {
      if (line.empty() || c.Path.size() < 2 || c.Path.front() != '/') __builtin_trap();
      if (c.Verb != "add" && c.Verb != "set" && c.Verb != "remove") __builtin_trap();
      if (c.Verb == "remove") continue;
      // Every word is sent (comments become the one ownership comment).
      size_t words = 0;
      for (const auto& t : c.Rest) words += !t.starts_with("comment=");
      if (SentAttributes(c).size() < words) __builtin_trap();
    }
  }
  for (const auto& line : LinesBeyondRestore(text, size)) {
    if (line.empty()) __builtin_trap();
  }
  return 0;
}
