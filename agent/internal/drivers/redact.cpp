#include "internal/drivers/redact.h"

#include <re2/re2.h>

namespace nimbrook::drivers {

std::string RedactSecrets(std::string_view text) {
  static const RE2* re =
      new RE2(R"((?i)(\b(?:password|secret|key)\s+(?:[0-9]\s+)?)[^\s'"]+)");  // never freed
  std::string out(text);
  RE2::GlobalReplace(&out, *re, R"(\1<redacted>)");
  return out;
}

}  // namespace nimbrook::drivers
