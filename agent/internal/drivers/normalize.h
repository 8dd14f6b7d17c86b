#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/state.h"

// Canonical forms every driver applies, so that the core compares like with like across
// vendors. All of them are total: no input fails, throws or crashes.
namespace nimbrook::drivers {

// Drops entries without a protocol, merges entries of equal protocol and instance into the
// first (appending the others' interfaces), de-duplicates and sorts each interface list, then
// sorts by protocol and instance. Every list in the result is present, even when empty.
std::vector<ObservedIGP> NormalizeObservedIGPs(const std::vector<ObservedIGP>& igps);

// Each list loses empty and repeated texts and is sorted; both come back present.
ObservedMPLS NormalizeObservedMPLS(const ObservedMPLS& mpls);
std::pair<std::vector<std::string>, std::vector<std::string>> NormalizeObservedMPLS(
    const std::vector<std::string>& protocols, const std::vector<std::string>& interfaces);

// In place, ascending by VRF, Prefix, Type, NextHop, each compared byte-wise.
void SortObservedStaticRoutes(std::vector<ObservedStaticRoute>& routes);

// The canonical text of an IPv4 or IPv6 prefix (dotted quad, or RFC 5952 lower-case IPv6),
// or empty text when the text is no prefix or has host bits set (refused, not corrected).
std::string CanonicalPrefix(std::string_view prefix);

// Uptime text from seconds: "1d1h", "1h0m", "1m1s", "59s"; empty for 0 or less.
std::string FormatUptime(int64_t seconds);

// An AS number in any of the notations routers print: plain ("65546"), asdot ("1.10" for
// 65546, small numbers plain) and asdot+ ("0.65000"), blanks around it allowed. nullopt for
// any other text, a number past 32 bits included.
std::optional<uint32_t> ParseASN(std::string_view text);
// The plain decimal text of an AS number in any notation, for the state's text fields; text
// that is no AS number comes back trimmed and otherwise as it was.
std::string PlainASN(std::string_view text);
// A peer address that goes into a command line: only a literal IPv4 or IPv6 address, nothing
// around it ("invalid peer address "X": not an IPv4 or IPv6 address").
base::Status CheckPeerAddress(const std::string& peer);
// Whether two texts name one IPv4 or IPv6 address, whatever the letter case or IPv6
// compression ("2001:DB8::1" is "2001:db8:0::1"); texts that are no address compare whole,
// letter case ignored.
bool SameAddress(std::string_view a, std::string_view b);
// Whether text is one literal IPv4 or IPv6 address and nothing else.
bool IsIPAddress(std::string_view text);

}  // namespace nimbrook::drivers
