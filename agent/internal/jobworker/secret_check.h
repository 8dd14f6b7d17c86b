#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::jobworker {

// Where a secret's placeholder stands in the artifact's text, as the format reads it.
enum class SecretPosition {
  kBare,       // outside quotes, within a word or standing alone
  kBareValue,  // outside quotes, a whole value (a word of its own, or RouterOS "key=<here>")
  kQuoted,     // inside double quotes
};

// Why a secret's value cannot be filled into an artifact of this platform (and, for IOS XE,
// the router's transport) at this position and reach the router as it is, or nothing when it
// can. The driver reads the filled-in text in its own format, where some characters are
// syntax: a line break ends a line, a quote ends a quoted value, markup changes an XML
// document. The text names the secret's reference and the character's code, never the value.
//
// Every platform: line breaks and other control characters (C0, DEL, C1), except inside the
// double quotes of RouterOS and SR Linux JSON, whose escapes carry any byte. Line formats
// (Junos set, IOS XR, IOS XE command lines, EOS, VyOS, MikroTik, FRR): white space at either
// end, outside quotes. Junos, SR Linux JSON: '"' and '\' outside quotes (inside, escaped).
// Junos outside quotes also '[', ']', '{', '}', ';' and blanks, RouterOS '"', '\', '$', '[', ']',
// ';', '#' and blanks, unless the placeholder is a whole value (a word of its own in Junos,
// "key=<here>" in RouterOS), which is then filled in double quotes. VyOS: '\''. IOS XE native-YANG
// XML, sent as it is: '<' and '&'.
std::optional<std::string> secretRefusal(std::string_view platform, std::string_view transport,
                                         std::string_view ref, std::string_view value,
                                         SecretPosition at = SecretPosition::kBare);

// The artifact's text with each placeholder whose reference secrets holds replaced by its
// value, written for where the placeholder stands so that the router reads the value exactly:
// escaped inside the double quotes of Junos, RouterOS and SR Linux JSON, a whole Junos or
// RouterOS value that needs it put in double quotes. Fails with secretRefusal's text for the first
// placeholder whose value cannot be carried there; nothing is filled then.
struct FilledSecrets {
  std::string Text;
  // Each value as written into the text, where that differs from the value, with its
  // placeholder: a router's echo of the line shows this form.
  std::vector<std::pair<std::string, std::string>> Forms;
};
base::Result<FilledSecrets> fillSecrets(std::string_view platform, std::string_view transport,
                                        std::string_view text,
                                        const std::map<std::string, std::string>& secrets);

}  // namespace nimbrook::jobworker
