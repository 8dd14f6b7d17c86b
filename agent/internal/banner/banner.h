#pragma once

#include <string>
#include <string_view>

namespace nimbrook::banner {

// The start-up banner: an 8-line logo, an empty line, "Nimbrook Agent", "version <version>"
// and a closing notice, each line ended by a newline.
std::string Text(std::string_view version);

}  // namespace nimbrook::banner
