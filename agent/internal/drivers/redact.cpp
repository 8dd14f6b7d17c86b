#include "internal/drivers/redact.h"

#include <re2/re2.h>

namespace nimbrook::drivers {

std::string RedactSecrets(std::string_view text) {
  // "word value" (command lines, with an optional one-digit encryption type) and
  // "word=value" (RouterOS attributes such as tcp-md5-key=..., quoted or not). A quoted value
  // may hold escaped quotes, as an export line writes them; its tail must not show.
  // Never freed: shared by every caller for the life of the process.
  static const RE2* re = new RE2(
      R"((?i)(\b(?:password|secret|key)(?:\s*=\s*|\s+(?:[0-9]\s+)?))(?:"(?:[^"\\\n]|\\.)*"?|[^\s'"]+))");
  std::string out(text);
  RE2::GlobalReplace(&out, *re, R"(\1<redacted>)");
  return out;
}

}  // namespace nimbrook::drivers
