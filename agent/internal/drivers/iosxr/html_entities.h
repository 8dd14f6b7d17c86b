#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrook::iosxr::internal {

// One named character reference of the HTML standard: its name as written after "&" (with the
// ";" when the standard lists it so) and the UTF-8 text it stands for.
struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// Sorted byte-wise by name (generated, see scripts/gen-html-entities).
extern const NamedReference kNamedReferences[];
extern const size_t kNamedReferenceCount;

// Appends text to out with every HTML character reference decoded as a browser decodes text
// content: named references (the longest legacy name when no ";" follows), decimal and
// hexadecimal numeric ones (NUL, surrogates and values beyond U+10FFFF become U+FFFD, the C1
// range is read as Windows-1252). Anything else stays as written. Linear, never fails.
void AppendUnescapedHTML(std::string& out, std::string_view text);

}  // namespace nimbrook::iosxr::internal
