#pragma once

#include <string>
#include <string_view>

namespace nimbrook::bgpcanon {

// The canonical text of a standard BGP community, so that communities compare across vendors:
// a decimal number of at most 32 bits becomes "high:low"; a well-known name (any letter case,
// "-" and "_" ignored) becomes its "65535:n" value; anything else comes back trimmed but
// otherwise unchanged. Never fails.
std::string Community(std::string_view text);

// Community appended to out, for readers that canonicalise many values.
void AppendCommunity(std::string& out, std::string_view text);

}  // namespace nimbrook::bgpcanon
