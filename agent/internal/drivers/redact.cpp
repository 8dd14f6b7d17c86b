#include "internal/drivers/redact.h"

#include <re2/re2.h>

namespace nimbrook::drivers {

std::string RedactSecrets(std::string_view text) {
  // "word value" (command lines, with an optional one-digit encryption type) and
  // "word=value" (RouterOS attributes such as tcp-md5-key=..., quoted or not).
  static const RE2* re = new RE2(
      R"((?i)(\b(?:password|secret|key)(?:\s+(?:[0-9]\s+)?|\s*=\s*))(?:"[^"]*"|[^\s'"]+))");  // never
                                                                                              // freed
  std::string out(text);
  RE2::GlobalReplace(&out, *re, R"(\1<redacted>)");
  return out;
}

}  // namespace nimbrook::drivers
