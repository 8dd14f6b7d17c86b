#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrook::jobworker {

// Why a secret's value cannot be filled into an artifact of this platform (and, for IOS XE,
// the router's transport) and reach the router as it is, or nothing when it can. The driver
// reads the filled-in text in its own format, where some characters are syntax: a line
// break ends a line, a quote ends a quoted value, markup changes an XML document. The text
// names the secret's reference and the character's code, never the value.
//
// Every platform: line breaks and other control characters (C0, DEL, C1). Line formats
// (Junos set, IOS XR, IOS XE command lines, EOS, VyOS, MikroTik, FRR): white space at either
// end. SR Linux JSON, Junos, MikroTik: '"' and '\'. VyOS: '\''. IOS XE native-YANG XML, sent
// as it is: '<' and '&'.
std::optional<std::string> secretRefusal(std::string_view platform, std::string_view transport,
                                         std::string_view ref, std::string_view value);

}  // namespace nimbrook::jobworker
