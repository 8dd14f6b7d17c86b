#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/drivers/driver.h"

// The SR Linux JSON models (YANG member names, read after stripModulePrefixes) and the
// mappers of state collection and configuration discovery. Decoding is strict: a member of
// the wrong kind fails the whole decode; absent or null leaves the field empty. "Number text"
// is a JSON number or a string holding one, kept as text. Nothing here fails on any input.
namespace nimbrook::srlinux {

struct srlLocalAS {
  std::string asNumber;
};

struct srlAfiSafi {
  std::string afiSafiName;
  std::string adminState;
  std::optional<std::string> v4MaxReceived;  // set when ipv4-unicast.prefix-limit is present
  std::optional<std::string> v6MaxReceived;
};

struct srlBGPGroup {
  std::string groupName, adminState, peerAs;
  std::optional<srlLocalAS> localAs;
  std::vector<std::string> importPolicy, exportPolicy;
  std::vector<srlAfiSafi> afiSafi;
};

struct srlBGPNeighbor {
  std::string peerAddress, peerAs, peerGroup, description, adminState;
  std::optional<srlLocalAS> localAs;
  std::vector<std::string> importPolicy, exportPolicy;
  std::optional<std::string> transportLocalAddress;  // set when "transport" is present
  std::optional<std::string> keychain;               // set when "authentication" is present
  std::vector<srlAfiSafi> afiSafi;
  // "dynamic-neighbor" (state only): a peer the router accepted by itself (a dynamic-neighbors
  // range, LLDP discovery), never configured. Absent (older releases) reads as false.
  bool dynamicNeighbor = false;
};

struct srlBGPConfig {
  std::string autonomousSystem, routerId;
  std::vector<srlBGPGroup> group;
  std::vector<srlBGPNeighbor> neighbor;
  std::vector<std::string> importPolicy, exportPolicy;
};

struct srlSubinterface {
  std::string index, adminState, operState;
  std::vector<std::string> ipv4, ipv6;  // ip-prefix of each address, as given
  bool hasVlan = false;
  std::string vlanId;
};

struct srlInterface {
  std::string name, adminState, operState, description;
  int64_t mtu = 0;
  std::vector<srlSubinterface> subinterface;
};

struct srlPrefixEntry {
  std::string ipPrefix, maskLengthRange;
};
struct srlPrefixSet {
  std::string name;
  std::vector<srlPrefixEntry> prefix;
};
struct srlNamedMembers {
  std::string name;
  std::vector<std::string> member;
};
struct srlASPathSet {
  std::string name, expression;
};
struct srlMatch {
  std::string prefixSet, communitySet, asPathSet;
};
struct srlAction {
  std::string policyResult;
  bool hasBgp = false;
  std::string localPreference, med, prependAS, repeatN, communitiesAdd, communitiesRemove;
};
struct srlStatement {
  std::string name, sequenceId;
  std::optional<srlMatch> match;
  std::optional<srlAction> action;
};
struct srlPolicy {
  std::string name;
  std::vector<srlStatement> statement;
  std::optional<srlAction> defaultAction;
};
struct srlRoutingPolicy {
  std::vector<srlPrefixSet> prefixSet;
  std::vector<srlNamedMembers> communitySet;
  std::vector<srlASPathSet> asPathSet;
  std::vector<srlPolicy> policy;
};

struct srlNetworkInstance {
  std::string name;
  std::optional<srlBGPConfig> bgp;
};
struct srlConfigRoot {
  std::vector<srlInterface> interface;
  std::vector<srlNetworkInstance> networkInstance;
  std::optional<srlRoutingPolicy> routingPolicy;
  const srlNetworkInstance* networkInstanceNamed(std::string_view name) const;
};

// Decoders of prefix-free JSON text. Errors describe the first member of the wrong kind.
base::Result<std::vector<srlInterface>> decodeInterfaces(
    const std::string& json);  // {"interface":[...]}
// The BGP container's content; nothing for a JSON null.
base::Result<std::optional<srlBGPConfig>> decodeBGPConfig(const std::string& json);
base::Result<srlRoutingPolicy> decodeRoutingPolicy(const std::string& json);
base::Result<srlConfigRoot> decodeConfigRoot(const std::string& json);

// State collection.
std::string srlIfaceKind(std::string_view name);
std::vector<drivers::DiscoveredInterface> mapSRLInterfaces(const std::vector<srlInterface>& in);
int64_t srlCount(std::string_view text);
struct Uptime {
  int64_t seconds = 0;
  std::string text;
};
Uptime srlUptime(std::string_view text, base::WallTime now);
std::string normalizeSRLSessionState(std::string_view s);
std::optional<std::vector<drivers::BGPNeighborState>> mapSRLNeighbors(const std::string& json,
                                                                      base::WallTime now);
std::optional<std::map<std::string, std::vector<std::string>>> mapSRLBgpGroups(
    const std::string& json);
std::optional<std::vector<std::string>> mapSRLNeighborsConfigured(const std::string& json);
std::vector<std::string> ParseSRLPolicyBindings(const std::optional<srlBGPConfig>& bgp);
std::optional<std::vector<drivers::ObservedIGP>> mapSRLIGP(const std::string& json);
std::optional<drivers::ObservedMPLS> mapSRLMPLS(const std::string& json);
std::optional<std::vector<drivers::ObservedStaticRoute>> mapSRLStaticRoutes(
    const std::string& json);
std::optional<std::vector<std::string>> mapSRLVrfs(const std::string& json);

struct srlObserved {
  std::vector<std::string> Policies, PrefixLists, Communities, ASPathSets;
  std::map<std::string, std::vector<std::string>> PrefixListEntries, CommunityMembers,
      ASPathMembers;
};
std::string srlPrefixKey(std::string_view prefix, std::string_view range);
std::optional<srlObserved> mapSRLObserved(const std::optional<srlRoutingPolicy>& rp);

// Configuration discovery.
int64_t numOrZero(std::string_view text);
std::string identityValue(std::string_view text);
int64_t asNumber(const std::optional<srlLocalAS>& las);
std::vector<std::string> enabledFamilies(const std::vector<srlAfiSafi>& afs);
std::pair<int64_t, int64_t> prefixLimits(const std::vector<srlAfiSafi>& afs);
std::optional<std::vector<drivers::DiscoveredPeerGroup>> mapSRLPeerGroups(
    const std::optional<srlBGPConfig>& bgp);
std::optional<std::vector<drivers::DiscoveredNeighbor>> mapSRLDiscoveredNeighbors(
    const std::optional<srlBGPConfig>& bgp);
void countNeighborsPerGroup(std::vector<drivers::DiscoveredPeerGroup>& groups,
                            const std::vector<drivers::DiscoveredNeighbor>& neighbors);
std::pair<int64_t, int64_t> parseMaskLengthRange(std::string_view text);
std::string communityType(const std::vector<std::string>& members);
std::optional<std::vector<drivers::DiscoveredPrefixList>> mapSRLPrefixSets(
    const std::optional<srlRoutingPolicy>& rp);
std::optional<std::vector<drivers::DiscoveredCommunity>> mapSRLCommunitySets(
    const std::optional<srlRoutingPolicy>& rp);
std::optional<std::vector<drivers::DiscoveredASPathFilter>> mapSRLASPathSets(
    const std::optional<srlRoutingPolicy>& rp);
std::optional<std::vector<drivers::DiscoveredPolicy>> mapSRLPolicies(
    const std::optional<srlRoutingPolicy>& rp);
drivers::DiscoveredPolicyTerm mapSRLStatement(const srlStatement& st);
std::optional<std::map<std::string, drivers::Json>> setClauses(const std::optional<srlAction>& a);

// The whole discovery mapping of one prefix-free configuration (raw_config and collected_at
// are the caller's). Errors: "response could not be parsed: <decode error>".
base::Result<drivers::DiscoveredConfig> mapSRLConfig(const std::string& stripped);

}  // namespace nimbrook::srlinux
