#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrook::prefixcanon {

// The canonical prefix-list entry "prefix|ge|le": the prefix masked to its length, ge (the
// length when 0) and le (when 0, the larger of that ge and the length). Empty text when the
// prefix does not parse. Never fails.
std::string Key(std::string_view prefix, int64_t ge, int64_t le);

// Key appended to out, for readers that build many keys: false, with out unchanged, when the
// prefix does not parse.
bool AppendKey(std::string& out, std::string_view prefix, int64_t ge, int64_t le);

// The entry matching the prefix and every longer one: Key with ge = the length and le = 32
// (IPv4) or 128 (IPv6). Empty text when the prefix does not parse.
std::string OrLonger(std::string_view prefix);

}  // namespace nimbrook::prefixcanon
