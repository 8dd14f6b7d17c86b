#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

// The records drivers answer with. Their JSON forms are fixed by the core: keys in field
// order (ordered_json), JSON maps with ascending keys (std::map). A list that may be absent
// is std::optional: absent goes out as null, present and empty as []. Lists that are left out
// of the JSON when empty are plain vectors.
namespace nimbrook::drivers {

using Json = nlohmann::ordered_json;

// Domains the collector acts on; a failed read of one is noted with NoteDomainError.
inline constexpr char kDomainBGPNeighbors[] = "bgp_neighbors";
inline constexpr char kDomainPrefixLists[] = "prefix_lists";
inline constexpr char kDomainPolicyNames[] = "policy_names";
inline constexpr char kDomainInterfaces[] = "interfaces";

// Interface kind words of DiscoveredInterface.Kind.
inline constexpr char kKindPhysical[] = "physical";
inline constexpr char kKindLoopback[] = "loopback";
inline constexpr char kKindLAG[] = "lag";
inline constexpr char kKindSubinterface[] = "subinterface";
inline constexpr char kKindVLAN[] = "vlan";
inline constexpr char kKindTunnel[] = "tunnel";
inline constexpr char kKindMgmt[] = "mgmt";
inline constexpr char kKindOther[] = "other";

// Keys of the observed-configuration map, each with its one value shape.
inline constexpr char kObsPolicies[] = "policies";                      // list of text
inline constexpr char kObsPrefixLists[] = "prefix_lists";               // list of text
inline constexpr char kObsCommunities[] = "communities";                // list of text
inline constexpr char kObsLargeCommunities[] = "large_communities";     // list of text
inline constexpr char kObsASPathSets[] = "as_path_sets";                // list of text
inline constexpr char kObsCommunityMembers[] = "community_members";     // map to list
inline constexpr char kObsASPathMembers[] = "as_path_members";          // map to list
inline constexpr char kObsPrefixListEntries[] = "prefix_list_entries";  // map to list
inline constexpr char kObsPolicyBindings[] = "policy_bindings";         // list of text
inline constexpr char kObsSessionKnobs[] = "session_knobs";             // list of text
inline constexpr char kObsBGPGroups[] = "bgp_groups";                   // map to list
inline constexpr char kObsBGPNeighborsConfigured[] = "bgp_neighbors_configured";
inline constexpr char kObsVRFs[] = "vrfs";                   // list of text
inline constexpr char kObsStaticRoutes[] = "static_routes";  // ObservedStaticRoute list
inline constexpr char kObsMPLS[] = "mpls";                   // ObservedMPLS
inline constexpr char kObsIGP[] = "igp";                     // ObservedIGP list
inline constexpr char kObsFirewall[] = "firewall";           // the firewall record

// One BGP session as collected.
struct BGPNeighborState {
  std::string PeerIP;
  std::string State;
  std::string ASN;
  int64_t ReceivedPrefixes = 0;
  int64_t AdvertisedPrefixes = 0;
  std::string Uptime;
  int64_t UptimeSeconds = 0;
  std::string VRF;  // empty for the default VRF
};

// The counters of one address family of a neighbour.
struct BGPNeighborAF {
  std::string Family;
  int64_t Accepted = 0;
  int64_t Advertised = 0;
  int64_t MaxPrefix = 0;
  int64_t MaxPrefixThreshold = 0;
  int64_t RouteRefreshSent = 0;
  int64_t RouteRefreshRecv = 0;
};

// One neighbour in detail, for the neighbour-detail job.
struct BGPNeighborDetail {
  std::string PeerIP;
  std::string PeerASN;
  std::string PeerRouterID;
  std::string PeerDescription;
  std::string PeerGroup;
  std::string LocalIP;
  std::string LocalASN;
  std::string LocalRouterID;
  std::string State;
  std::string Uptime;
  std::string LastStateChange;
  int64_t ConnectionsUp = 0;
  int64_t ConnectionsDown = 0;
  std::string LastError;
  std::string LastErrorCode;
  int64_t HoldTimeConfigured = 0;   // seconds
  int64_t HoldTimeNegotiated = 0;   // seconds
  int64_t KeepaliveConfigured = 0;  // seconds
  int64_t KeepaliveNegotiated = 0;  // seconds
  std::vector<std::string> Capabilities;
  int64_t MessagesReceived = 0;
  int64_t MessagesSent = 0;
  int64_t UpdatesReceived = 0;
  int64_t UpdatesSent = 0;
  std::vector<BGPNeighborAF> AddressFamilies;
  std::string RawText;  // the router's own output the record was read from
};

// One interface, in DeviceState and in DiscoveredConfig.
struct DiscoveredInterface {
  std::string Name;
  std::string Kind;  // one of the kind words above
  std::string Description;
  bool AdminUp = false;
  bool OperUp = false;
  int64_t MTU = 0;
  int64_t VLAN = 0;
  std::vector<std::string> IPv4;  // address/length
  std::vector<std::string> IPv6;  // address/length
  std::string Parent;
  std::vector<std::string> LAGMembers;
  std::vector<int64_t> TrunkVlans;
  std::string VRF;
};

// A configured BGP neighbour. The authentication key itself is never carried.
struct DiscoveredNeighbor {
  std::string PeerIP;
  int64_t PeerASN = 0;
  std::string Description;
  std::string Group;
  std::vector<std::string> AddressFamilies;
  int64_t MaxPrefixV4 = 0;
  int64_t MaxPrefixV6 = 0;
  std::vector<std::string> ImportPolicies;
  std::vector<std::string> ExportPolicies;
  std::string LocalAddress;
  int64_t Multihop = 0;  // the multihop TTL
  bool AuthKeyPresent = false;
  bool Passive = false;
  int64_t LocalAS = 0;
};

struct DiscoveredPeerGroup {
  std::string Name;
  std::string Type;
  int64_t LocalAS = 0;
  std::vector<std::string> ImportPolicies;
  std::vector<std::string> ExportPolicies;
  std::vector<std::string> AddressFamilies;
  int64_t NeighborCount = 0;
  std::string Cluster;
  bool BfdEnabled = false;
  bool GracefulRestart = false;
};

struct DiscoveredCommunity {
  std::string Name;
  std::optional<std::vector<std::string>> Members;
  std::string Type;
};

struct DiscoveredPrefixEntry {
  std::string Prefix;
  int64_t GE = 0;
  int64_t LE = 0;
};

struct DiscoveredPrefixList {
  std::string Name;
  std::string Family;  // "ipv4" or "ipv6"
  std::optional<std::vector<DiscoveredPrefixEntry>> Entries;
};

struct DiscoveredASPathEntry {
  std::string Regex;
};

struct DiscoveredASPathFilter {
  std::string Name;
  std::optional<std::vector<DiscoveredASPathEntry>> Entries;
};

struct DiscoveredPolicyTerm {
  std::string Name;
  std::map<std::string, Json> Match;
  std::string Action;
  std::map<std::string, Json> Set;
};

struct DiscoveredPolicy {
  std::string Name;
  std::optional<std::vector<DiscoveredPolicyTerm>> Terms;
};

// A default route the router originates towards neighbours.
struct DiscoveredOriginatedDefault {
  std::string Family;
  std::string Type;
};

// The result of PullConfig.
struct DiscoveredConfig {
  std::string Platform;
  std::string CollectedAt;  // RFC 3339, UTC
  std::optional<std::vector<DiscoveredNeighbor>> Neighbors;
  std::optional<std::vector<DiscoveredPeerGroup>> PeerGroups;
  std::optional<std::vector<DiscoveredCommunity>> Communities;
  std::optional<std::vector<DiscoveredPrefixList>> PrefixLists;
  std::optional<std::vector<DiscoveredASPathFilter>> ASPathFilters;
  std::optional<std::vector<DiscoveredPolicy>> Policies;
  std::optional<std::vector<DiscoveredInterface>> Interfaces;
  std::string RawConfig;
  std::vector<DiscoveredOriginatedDefault> OriginatedDefaults;
  // One line per read that failed and what it left unset; not part of the JSON form.
  std::vector<std::string> Warnings;
};

// One element of "static_routes".
struct ObservedStaticRoute {
  std::string VRF;      // empty for the default table
  std::string Prefix;   // in the form of CanonicalPrefix
  std::string Type;     // "address", "interface", "discard" or "reject"
  std::string NextHop;  // empty for a null route
};

// One element of "igp".
struct ObservedIGP {
  std::string Protocol;  // "ospf", "ospfv3" or "isis"
  std::string Instance;
  std::optional<std::vector<std::string>> Interfaces;
};

// The value of "mpls".
struct ObservedMPLS {
  std::optional<std::vector<std::string>> Protocols;  // "mpls", "ldp", "rsvp", "segment-routing"
  std::optional<std::vector<std::string>> Interfaces;
};

// The result of CollectState. Filled by the one task that runs the driver, then handed over.
struct DeviceState {
  std::optional<std::vector<BGPNeighborState>> BGPNeighbors;
  std::optional<std::vector<std::string>> PrefixLists;
  std::optional<std::vector<std::string>> PolicyNames;
  std::optional<std::vector<DiscoveredInterface>> Interfaces;
  std::optional<std::map<std::string, std::string>> RouterFacts;
  std::map<std::string, Json> ObservedConfig;  // keys kObs*; values in their one shape
  std::string Platform;
  std::string CollectedAt;                                         // RFC 3339, UTC; may be empty
  std::optional<std::map<std::string, std::string>> DomainErrors;  // only via NoteDomainError

  // Records the domain as not read: the first error per domain wins; no error stores
  // "not collected"; an empty domain name changes nothing.
  void NoteDomainError(std::string_view domain, const std::optional<base::Error>& err);
  // A format given without values is recorded as it stands: braces are not interpreted.
  void NoteDomainErrorf(std::string_view domain, std::string_view text) {
    NoteDomainError(domain, base::Error(std::string(text)));
  }
  template <class... Args>
  void NoteDomainErrorf(std::string_view domain, fmt::format_string<Args...> f, Args&&... args) {
    NoteDomainError(domain, base::Errorf(f, std::forward<Args>(args)...));
  }
};

// JSON forms (found by nlohmann through argument-dependent lookup).
void to_json(Json& j, const BGPNeighborState& v);
void to_json(Json& j, const BGPNeighborAF& v);
void to_json(Json& j, const BGPNeighborDetail& v);
void to_json(Json& j, const DiscoveredInterface& v);
void to_json(Json& j, const DiscoveredNeighbor& v);
void to_json(Json& j, const DiscoveredPeerGroup& v);
void to_json(Json& j, const DiscoveredCommunity& v);
void to_json(Json& j, const DiscoveredPrefixEntry& v);
void to_json(Json& j, const DiscoveredPrefixList& v);
void to_json(Json& j, const DiscoveredASPathEntry& v);
void to_json(Json& j, const DiscoveredASPathFilter& v);
void to_json(Json& j, const DiscoveredPolicyTerm& v);
void to_json(Json& j, const DiscoveredPolicy& v);
void to_json(Json& j, const DiscoveredOriginatedDefault& v);
void to_json(Json& j, const DiscoveredConfig& v);
void to_json(Json& j, const ObservedStaticRoute& v);
void to_json(Json& j, const ObservedIGP& v);
void to_json(Json& j, const ObservedMPLS& v);

}  // namespace nimbrook::drivers
