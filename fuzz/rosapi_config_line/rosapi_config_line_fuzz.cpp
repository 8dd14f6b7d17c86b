// Splits arbitrary text into export-line tokens and reads find conditions from them, and names
// the lines of it a restore would not undo.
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
  ownedComment(text);
  // Every line named is one of the text's own.
  for (const auto& line : LinesBeyondRestore(text, size)) {
    if (line.empty() || text.find(line) == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
