#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/state.h"

// Readers of the replies state collection gets from an IOS XR router. Every one is a pure
// function of the reply text: it keeps nothing, never fails, and skips what it does not know.
namespace nimbrook::iosxr {

// Set name -> members (or prefix-entry keys), keys in byte order.
using NameLists = std::map<std::string, std::vector<std::string>>;

// ---- routing policy (RPL text rebuilt from the policy-repository reply) ----

// The RPL source of every RPL element, character references decoded, one "\n" after each; the
// reply unchanged when it holds no RPL element marker.
std::string xrRoutingPolicyToCLI(std::string_view reply);

// Capture 1 of every match, first appearance, repeats and empty values dropped.
std::vector<std::string> uniqueNamesIosXr(const RE2& pattern, std::string_view rpl);
// The same with leading and trailing quotes (' and ") removed from each value.
std::vector<std::string> uniqueObjectNamesIosXr(const RE2& pattern, std::string_view rpl);
std::vector<std::string> ParseIosXrPolicyNames(std::string_view rpl);
std::vector<std::string> ParseIosXrPrefixListNames(std::string_view rpl);
std::vector<std::string> ParseIosXrCommunityNames(std::string_view rpl);
std::vector<std::string> ParseIosXrLargeCommunityNames(std::string_view rpl);
std::vector<std::string> ParseIosXrAsPathNames(std::string_view rpl);

// Members of the sets whose header lines match header (capture 1 = set name).
NameLists blockMembersIosXr(const RE2& header, std::string_view rpl);
NameLists ParseIosXrCommunityMembers(std::string_view rpl);
NameLists ParseIosXrAsPathMembers(std::string_view rpl);
// Prefix-set name -> canonical entry keys (prefix|ge|le).
NameLists ParseIosXrPrefixEntries(std::string_view rpl);
// Digits read one by one; 0 for empty text or at the first non-digit.
int64_t atoiIosXr(std::string_view text);

// ---- configuration models ----

// Position of the first "<name" followed by a blank, tab, CR, LF or ">".
std::optional<size_t> xrIndexOpenTag(std::string_view text, std::string_view name);
// Elements named exactly name (attributes allowed), to the next "</name>"; not nested.
std::vector<std::string_view> xrExactBlocks(std::string_view text, std::string_view name);

// The token walk, in one pass over the reply with nothing kept but the open elements: start
// tags, character data (references decoded, line ends made "\n") and end tags, element names as
// local names (views into the reply), up to the end or the first syntax error. An element ends
// only at its whole end tag; one still open at the error gets no end call.
struct XMLWalk {
  std::function<void(std::string_view name)> Start;
  std::function<void(std::string_view text)> Text;
  std::function<void(std::string_view name)> End;
};
void xrTokenWalk(std::string_view reply, const XMLWalk& walk);
std::vector<std::string> xrCollectElementText(std::string_view reply, std::string_view name);
std::vector<std::string> xrCollectInterfaceNames(std::string_view reply);

std::optional<std::vector<std::string>> ParseIosXrBgpCfgNeighborsConfigured(std::string_view reply);
std::optional<NameLists> ParseIosXrBgpCfgGroups(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrBgpCfgPolicyBindings(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrBgpCfgSessionKnobs(std::string_view reply);
std::optional<std::vector<std::string>> ParseIosXrVrfDefinitions(std::string_view reply);

struct ObservedFilter {
  std::string Name;
  std::string Family;  // "ipv4" or "ipv6"
};
struct ObservedBinding {
  std::string Interface;
  std::string Direction;  // "ingress" or "egress"
  std::string Policy;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> Policies;
  std::vector<ObservedBinding> Bindings;
};
void to_json(drivers::Json& j, const ObservedFilter& v);
void to_json(drivers::Json& j, const ObservedBinding& v);
void to_json(drivers::Json& j, const ObservedFirewall& v);

std::optional<std::vector<std::string>> ParseIosXrAclNames(std::string_view reply,
                                                           std::string_view nameElement);
std::optional<std::vector<ObservedBinding>> ParseIosXrAclBindings(std::string_view reply);

std::string classifyXRInterface(std::string_view name);
std::optional<std::vector<drivers::DiscoveredInterface>> parseXRInterfaceInventory(
    std::string_view reply);

drivers::ObservedMPLS ParseIosXrMPLS(std::string_view ldp, std::string_view rsvp);
std::vector<drivers::ObservedIGP> ParseIosXrIGP(std::string_view ospf, std::string_view ospfv3,
                                                std::string_view isis);
std::optional<std::vector<drivers::ObservedStaticRoute>> ParseIosXrStaticRoutesXML(
    std::string_view reply);

// ---- BGP operational state ----

std::vector<drivers::BGPNeighborState> parseIOSXRBGPNeighbors(std::string_view reply);
std::string normalizeXRBGPState(std::string_view text);
// Hours, minutes and seconds, leading zero units left out, hours never folded into days.
std::string xrUptime(int64_t seconds);

// ---- discovery ----

std::vector<drivers::DiscoveredPrefixList> parseXRPrefixSets(std::string_view reply);
std::vector<drivers::DiscoveredPrefixEntry> parseXRPrefixSetBody(std::string_view rpl);
std::vector<drivers::DiscoveredCommunity> parseXRCommunitySets(std::string_view reply);
std::vector<std::string> parseXRSetBody(std::string_view rpl);
std::vector<drivers::DiscoveredASPathFilter> parseXRASPathSets(std::string_view reply);
std::vector<drivers::DiscoveredPolicy> parseXRRoutePolicies(std::string_view reply);
std::vector<drivers::DiscoveredPolicyTerm> parseXRPolicyBody(std::string_view rpl);
struct XRBGPDiscovery {
  std::vector<drivers::DiscoveredPeerGroup> PeerGroups;
  std::vector<drivers::DiscoveredNeighbor> Neighbors;
};
XRBGPDiscovery parseXRBGPConfig(std::string_view reply);
std::vector<drivers::DiscoveredInterface> parseXRInterfaces(std::string_view reply);

}  // namespace nimbrook::iosxr
