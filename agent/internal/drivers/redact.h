#pragma once

#include <string>
#include <string_view>

namespace nimbrook::drivers {

// Router text made safe to copy into job logs, results, errors and agent logs: the value
// after a "password", "secret" or "key" word (any letter case, also as the end of a word such
// as "authentication-key", with an optional one-digit encryption type between, or followed by
// "=" as in RouterOS's "tcp-md5-key=value", quoted or not) becomes "<redacted>". Total: never
// fails; linear in the text.
std::string RedactSecrets(std::string_view text);

}  // namespace nimbrook::drivers
