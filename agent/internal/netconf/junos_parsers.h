#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::netconf {

// Readers of Junos replies: pure, never fail; blank or unrecognised input gives empty values.

// One BGP peer of a neighbour listing.
struct BGPNeighborFull {
  std::string PeerIP;
  std::string State;
  std::string ASN;
  int64_t ReceivedPrefixes = 0;
  int64_t AdvertisedPrefixes = 0;
  std::string Uptime;
  std::string VRF;  // empty for the master instance
  // The routing instance that holds the peer (peer-cfg-rti); empty for the master instance.
  std::string Instance;
  bool operator==(const BGPNeighborFull&) const = default;
};

// One physical or logical interface.
struct InterfaceInfo {
  std::string Name;
  std::string Kind;
  bool AdminUp = false;
  bool OperUp = false;
  std::string Parent;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  bool operator==(const InterfaceInfo&) const = default;
};

// Counters of one routing table of a peer.
struct BGPNeighborAF {
  std::string Family;
  int64_t Accepted = 0;
  int64_t Advertised = 0;
  int64_t Received = 0;
  int64_t ActivePrefixCount = 0;
  bool operator==(const BGPNeighborAF&) const = default;
};

// One peer in detail; the all-empty record means the reply held no peer.
struct BGPNeighborDetailInfo {
  std::string PeerIP;
  std::string PeerAS;
  std::string PeerID;
  std::string Description;
  std::string PeerGroup;
  std::string LocalIP;
  std::string LocalAS;
  std::string LocalID;
  std::string State;
  std::string ElapsedTime;
  std::string LastError;
  int64_t FlapCount = 0;
  int64_t HoldTime = 0;
  int64_t ActiveHoldTime = 0;
  int64_t KeepaliveInterval = 0;
  std::vector<BGPNeighborAF> AddressFamilies;
  bool operator==(const BGPNeighborDetailInfo&) const = default;
};

// Peer address -> state; a later block for an address overwrites an earlier one.
std::map<std::string, std::string> ParseBGPNeighbors(std::string_view reply);
// Peer address -> seconds from the junos:seconds attribute (only values above 0).
std::map<std::string, int64_t> ParseBGPSummaryUptimes(std::string_view reply);
std::vector<BGPNeighborFull> ParseBGPNeighborsFull(std::string_view reply);
BGPNeighborDetailInfo ParseBGPNeighborDetail(std::string_view reply);
// Each physical interface followed by its logical interfaces.
std::vector<InterfaceInfo> ParseInterfaces(std::string_view reply);
std::vector<std::string> ParsePolicyNames(std::string_view reply);
std::vector<std::string> ParsePrefixListNames(std::string_view reply);
std::vector<std::string> ParseReceivedPrefixes(std::string_view reply);
std::string ExtractJunosVersion(std::string_view reply);
std::string ExtractJunosModel(std::string_view reply);

// Messages of the rpc-error elements of severity "warning" (exact case), each with
// " [path]" when the element names a path; repeats dropped, first-appearance order.
std::vector<std::string> ParseRPCWarnings(std::string_view reply);
// True when the text, lower-cased, contains "statement not found".
bool IsStatementNotFound(std::string_view text);

}  // namespace nimbrook::netconf
