#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::netconf {

// Text-search helpers for NETCONF replies. Replies are read by exact text search: element
// names match without namespace prefixes, entity references are never decoded, nesting is
// not tracked. Every helper is pure, linear in its input, and never fails.

// Blocks from "<tag" (a prefix match: "<tags" opens one too) through the next "</tag>", in
// order; an element nested inside an open block stays part of it.
std::vector<std::string> splitXMLBlocks(std::string_view text, std::string_view tag);
inline std::vector<std::string> SplitXMLBlocks(std::string_view text, std::string_view tag) {
  return splitXMLBlocks(text, tag);
}

// Text between the first exact "<tag>" (no attributes) and the next "</tag>", untrimmed.
std::string extractXMLValue(std::string_view text, std::string_view tag);
inline std::string ExtractXMLValue(std::string_view text, std::string_view tag) {
  return extractXMLValue(text, tag);
}

// extractXMLValue trimmed and read as a decimal integer; 0 when empty or not a number.
int64_t extractXMLInt(std::string_view text, std::string_view tag);

// Content of every <tag ...>...</tag> element (attributes allowed, self-closing ones skipped).
std::vector<std::string> extractAllTagValues(std::string_view text, std::string_view tag);

// Value of attr="..." inside the first opening "<tag" (prefix match).
std::string extractAttrValue(std::string_view text, std::string_view tag, std::string_view attr);

// Trimmed and cut before the first "+" (Junos appends "+<tcp port>" to peer addresses).
std::string normalizeJunosPeerAddress(std::string_view text);

// "subinterface", "lag", "loopback", "mgmt" or "physical" by the Junos interface name.
std::string junosInterfaceKind(std::string_view name);

// Every run of white space replaced by one space, then trimmed.
std::string collapse(std::string_view text);

// "&", "<" and ">" written as entity references, so inserted text stays element content.
std::string EscapeXMLText(std::string_view text);
// The same, appended to out (bodies built in one buffer).
void AppendEscapedXMLText(std::string& out, std::string_view text);

// Go-style decimal integer (optional sign, digits only, fits in 64 bits).
bool parseDecimalInt64(std::string_view s, int64_t* out);

}  // namespace nimbrook::netconf
