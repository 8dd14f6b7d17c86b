// The enrolment's edit of an operator's configuration file, over arbitrary text: the splice
// must never crash or read outside the text, and a double-quoted value must read back as the
// very text it was made from. The first byte picks the check; the rest is its input.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/webui/internal.h"

namespace {

// Well-formed UTF-8 (RFC 3629 table 3-7): no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    if (n > 1 && (b(i + 1) < lo || b(i + 1) > hi)) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((b(i + k) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::webui;
  if (size == 0 || size > 1 << 16) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    // As the enrolment does: only text that yaml-cpp reads reaches the splice.
    try {
      (void)YAML::Load(in);
    } catch (const YAML::Exception&) {
      return 0;
    }
    if (internal::setStringField(in, "agent_id", "0f8fad5b-d9cb-469f-a165-70867728950e")) {
      (void)internal::setStringField(in, "agent_token", "a.b.c");
    }
    return 0;
  }
  // Bytes that are not UTF-8 are escaped as code points of the same number, so only text
  // reads back unchanged.
  if (!validUTF8(in)) return 0;
  try {
    YAML::Node n = YAML::Load("k: " + internal::yamlDoubleQuoted(in) + "\n");
    if (n["k"].as<std::string>() != in) std::abort();
  } catch (const YAML::Exception&) {
    std::abort();
  }
  return 0;
}
