#pragma once

// The EOS driver's readers of switch output. None of them fails or throws on any input; each
// makes one pass over what it reads.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/state.h"

namespace nimbrook::eos {

// ---- eAPI replies ----

// Decodes a reply body into its answer list (absent or null result: an empty list). Errors
// as the runner's: "parse eAPI response: <cause>" and the two "eAPI error" forms.
base::Result<JSON> decodeReply(std::string_view body);

// Reads the prefixes of result[1].vrfs.default.bgpRouteEntries without building a tree of
// the reply; an answer of another shape gives no prefixes. Errors as decodeReply. body must
// have at least 64 spare bytes of capacity (it is used in place; its text is not changed).
base::Result<std::vector<std::string>> readRouteEntries(std::string& body);
// The two ways readRouteEntries reads: the whole reply at once (up to kWholeReplyBytes), or a
// walk that hands the entries to simdjson window bytes at a time, so memory stays near the
// reply's own size. Both give the same answer for the same reply.
inline constexpr size_t kWholeReplyBytes = 16u << 20;
inline constexpr size_t kRouteWindowBytes = 4u << 20;
base::Result<std::vector<std::string>> readRouteEntriesWhole(std::string& body);
base::Result<std::vector<std::string>> readRouteEntriesWindowed(std::string& body, size_t window);

// ---- generic JSON readers ----

// The value reached by walking names through objects; nullptr at a non-object or a missing
// member.
const JSON* deepGet(const JSON* v, std::initializer_list<std::string_view> names);
// The value when it is a text, else empty.
std::string stringFromJSON(const JSON* v);
// Absent or null: 0; an integer: itself; a double: truncated toward zero; a text: its leading
// decimal integer (after blanks, an optional sign), 0 when none; anything else 0.
int64_t intFromJSON(const JSON* v);

// ---- state collection ----

struct InterfaceClass {
  std::string Kind;
  std::string Parent;
  int64_t VLAN = 0;
};
InterfaceClass eosClassifyInterface(std::string_view name);
// "address/length" of an address object, or empty for none or "0.0.0.0".
std::string eosIPToCIDR(const JSON& addr);
// The peers of one summary answer's default VRF; UptimeSeconds against now.
std::vector<drivers::BGPNeighborState> eosExtractPeers(const JSON& summary, base::WallTime now);
// Entries of the per-VRF neighbour answers, keyed by VRF ("" for default) and address,
// shared by the IPv4 and IPv6 answers so their counters add up.
using NeighborTable = std::map<std::pair<std::string, std::string>, drivers::BGPNeighborState>;
void parseEOSBGPNeighbors(const JSON& answer, NeighborTable& table, base::WallTime now);
// The entries of VRFs other than the default one, ordered by VRF then address.
std::vector<drivers::BGPNeighborState> nonDefaultVRFNeighbors(const NeighborTable& table);
std::map<std::string, std::vector<std::string>> parseEOSv6Addresses(const JSON* answer);
std::vector<drivers::DiscoveredInterface> parseEOSInterfaces(const JSON* interfaces,
                                                             const JSON* ipv6);
std::vector<int64_t> parseEOSVlanIDs(const JSON* vlans);
std::vector<int64_t> expandEOSVlanRange(std::string_view text,
                                        const std::vector<int64_t>& existing);
std::map<std::string, std::vector<int64_t>> parseEOSSwitchports(const JSON* switchports,
                                                                const JSON* vlans);

// ---- BGP neighbour detail ----

std::string eosCapabilityName(std::string_view member);
// Whether an address the switch printed is the one a job named, compared parsed; the interface
// of a link-local address ("fe80::1%Et1") is not part of it.
bool eosSameAddress(std::string_view printed, std::string_view asked);
// The default VRF's entry for peer in a neighbour answer ("show ip bgp neighbors <a>", "show
// ipv6 bgp peers <a>"); nullptr when it lists none.
const JSON* eosDefaultVRFPeer(const JSON& neighbors, std::string_view peer);
// The detail for peer from the summary (element 1) and neighbour (element 2) answers; false
// when the neighbour answer does not list the peer.
bool parseEOSNeighborDetail(const JSON& summary, const JSON& neighbors, const std::string& peer,
                            drivers::BGPNeighborDetail& out);

// ---- running configuration ----

struct ObservedFilter {
  std::string Name;
  std::string Family;  // "ipv4" or "ipv6"
};
struct ObservedBinding {
  std::string Interface;
  std::string Direction;  // "in" or "out"
  std::string Policy;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> Policies;
  std::vector<ObservedBinding> Bindings;
};
void to_json(drivers::Json& j, const ObservedFilter& v);
void to_json(drivers::Json& j, const ObservedBinding& v);
void to_json(drivers::Json& j, const ObservedFirewall& v);

using NameList = std::vector<std::string>;
using MemberMap = std::map<std::string, std::vector<std::string>>;

NameList ParseEosPolicyNames(std::string_view text);
NameList ParseEosPrefixListNames(std::string_view text);
NameList ParseEosCommunityNames(std::string_view text);
NameList ParseEosLargeCommunityNames(std::string_view text);
NameList ParseEosAsPathNames(std::string_view text);
NameList ParseEosBgpNeighborsConfigured(std::string_view text);
NameList ParseEosVRFs(std::string_view text);
MemberMap ParseEosCommunityMembers(std::string_view text);
MemberMap ParseEosAsPathMembers(std::string_view text);
MemberMap ParseEosBgpGroups(std::string_view text);
NameList ParseEosPolicyBindings(std::string_view text);
NameList ParseEosSessionKnobs(std::string_view text);
MemberMap ParseEosPrefixEntries(std::string_view text);
std::vector<drivers::ObservedStaticRoute> ParseEosStaticRoutes(std::string_view text);
std::vector<drivers::ObservedIGP> ParseEosIGP(std::string_view text);
drivers::ObservedMPLS ParseEosMPLS(std::string_view text);
ObservedFirewall ParseEosFirewall(std::string_view text);

// Fills PolicyNames, PrefixLists and every observed-configuration key from one running
// configuration.
void fillFromRunningConfig(std::string_view text, drivers::DeviceState& st);

}  // namespace nimbrook::eos
