#pragma once

#include <string>
#include <string_view>
#include <vector>

// Access-list entries as IOS stores them. IOS rewrites an entry on the way in (an address
// masked by its wildcard, "host A" for "A 0.0.0.0", a port or protocol by its name), so the
// entry a router prints under a sequence number and the one an artifact typed can mean the same
// while their texts differ. Pure.

namespace nimbrook::iosxe {

enum class EntryMatch {
  kSame,     // IOS stores both as one entry
  kDiffer,   // they mean different things
  kUnknown,  // the compare cannot tell (a form it does not know)
};

struct EntryCompare {
  EntryMatch Match = EntryMatch::kUnknown;
  std::string Why;  // for kUnknown: what could not be read, for the message
};

// Whether the list a chain of parent lines (outermost first) opens is an IPv4 standard or
// extended access list ("ip access-list standard NAME", "ip access-list extended NAME", keywords
// in any case and abbreviated); the entries of other lists are not compared by meaning.
enum class AclKind { kNone, kStandard, kExtended };
AclKind AclKindOf(const std::vector<std::string>& parents);

// Compares two numbered entries of one IPv4 list ("10 permit tcp host 10.0.0.1 any eq 179"):
// addresses masked by their wildcards, "any" as 0.0.0.0 255.255.255.255, ports of TCP and UDP
// by number or by IOS's name (each protocol its own table), protocols by number or name, ICMP
// messages by type and code or by name. Options after the addresses and ports are compared as
// words; where they differ in a word beyond "log", "log-input", "established" and "fragments"
// (a DSCP value by name or number, say) the compare cannot tell.
EntryCompare CompareEntries(AclKind kind, std::string_view running, std::string_view typed);

}  // namespace nimbrook::iosxe
