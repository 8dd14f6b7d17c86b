#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The "router bgp" section of an artifact, read into a small model of the default VRF and
// rendered as one Cisco-IOS-XR-ipv4-bgp-cfg document.
namespace nimbrook::iosxr {

struct xrNeighborAF {
  std::string Family;  // hyphen form: "ipv4-unicast"
  std::string PolicyIn;
  std::string PolicyOut;
  int64_t MaxPrefix = 0;  // 0: no limit
  int64_t MaxPfxPct = 0;  // 0: not given (written as 75)
  bool DiscardXtra = false;

  bool operator==(const xrNeighborAF&) const = default;
};

struct xrNeighbor {
  std::string Address;
  int64_t RemoteAS = 0;
  std::string Description;
  std::vector<xrNeighborAF> AFs;

  bool operator==(const xrNeighbor&) const = default;
};

struct xrAggregate {
  std::string Family;
  std::string Prefix;
  int64_t PrefixLen = 0;
  bool SummaryOnly = false;
  bool AsSet = false;

  bool operator==(const xrAggregate&) const = default;
};

struct xrNetwork {
  std::string Family;
  std::string Prefix;
  int64_t PrefixLen = 0;

  bool operator==(const xrNetwork&) const = default;
};

struct xrRPKIServer {
  std::string Address;
  int64_t Port = 0;  // 0: not given
  std::string SourceInterface;

  bool operator==(const xrRPKIServer&) const = default;
};

struct xrBGPConfig {
  int64_t ASN = 0;  // 0: no usable "router bgp" line
  std::string RouterID;
  std::vector<std::string> GlobalAFs;  // first appearance, no repeats
  std::vector<xrAggregate> Aggregates;
  std::vector<xrNetwork> Networks;
  std::vector<xrNeighbor> Neighbors;  // in the order they were closed
  std::vector<xrRPKIServer> RPKIServer;

  bool operator==(const xrBGPConfig&) const = default;
};

// Finds the "router bgp" section in the whole configuration text and reads it; what it does
// not understand it skips. With carried, every line a value was read from (and the neighbour,
// family and server lines that hold them) is added to it (views into configText); they are
// deployed when the body is not empty.
xrBGPConfig parseXRBGPSection(std::string_view configText,
                              std::vector<std::string_view>* carried = nullptr);

// The one-line bgp document; empty when ASN is 0 or there is no neighbour, aggregate, network
// or RPKI server.
std::string buildXRBGPXML(const xrBGPConfig& cfg);

// The decimal value of the trimmed text (optional sign); 0 when it is not a decimal integer
// or does not fit in 64 bits.
int64_t atoiSafe(std::string_view text);

// The text before the first "/" and atoiSafe of the text after it; ("", 0) without "/".
std::pair<std::string_view, int64_t> splitPrefix(std::string_view text);

// An AS number as its high and low 16-bit halves (asdot "xx.yy").
std::pair<int64_t, int64_t> asXXYY(int64_t as);

}  // namespace nimbrook::iosxr
