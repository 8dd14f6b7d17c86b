#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/state.h"

// Readers of FRR's JSON answers to vtysh show commands. Shared with the VyOS driver, whose
// routing runs on FRR; their not-present errors always name the platform "frr". Pure and total:
// no input makes them fail other than by their documented result.
namespace nimbrook::frr {

// The key of the merged neighbour map: the VRF ("" for default) and the peer address as FRR
// wrote it.
struct FRRBGPNeighborKey {
  std::string VRF;
  std::string IP;
  auto operator<=>(const FRRBGPNeighborKey&) const = default;
};

using NeighborMap = std::map<FRRBGPNeighborKey, drivers::BGPNeighborState>;

// Drops whatever vtysh printed ahead of the JSON document (a warning line); trimmed.
std::string_view StripVtyshPrefix(std::string_view out);

// A JSON document as vtysh printed it, bytes that are not UTF-8 read as U+FFFD; discarded when
// it does not parse.
nlohmann::json ParseFRRJSON(std::string_view text);

// Merges a "show bgp vrf all summary json" (or a single-VRF "show bgp summary json") into
// merged. Returns false when the text decodes in neither form (nothing merged): a valid
// VRF-keyed document without peers merges nothing and returns true; one whose values have the
// wrong JSON type, or a single-VRF document without an address family, returns false.
bool ParseFRRBGPSummaryAllVRFsJSON(std::string_view out, NeighborMap& merged);

// Sets st.BGPNeighbors from a read of "show bgp vrf all summary json". A summary whose read
// failed (its error, redacted) or that does not decode is noted as the domain's error instead:
// it is not "no neighbours".
void SetBGPNeighborsFromSummary(drivers::DeviceState& st,
                                const base::Result<std::string_view>& summary);

// The address family a query about one neighbour's routes names: "ipv6 unicast" for an IPv6
// peer, else "ipv4 unicast".
std::string PeerUnicastFamily(std::string_view peer);

// What FRR 8.4 answers, in the default view, about an address no neighbour of that view has:
// absent, or held only by a VRF.
inline constexpr std::string_view kFRRNoSuchNeighbor = "No such neighbor in this view/vrf";

// The text of FRR's {"warning": "..."} answer to a query about one neighbour; nullopt when the
// reply is anything else.
std::optional<std::string> FRRQueryWarning(std::string_view out);

// Why a query about one neighbour got no table, from FRR's reply: the "unsupported" peer not
// present DriverError for operation when FRR says the default view has no such neighbour; FRR's
// own words after context for any other warning; else context and notTable.
base::Error FRRQueryFailure(std::string_view out, std::string_view operation,
                            std::string_view context, std::string_view notTable);

// One neighbour of "show bgp neighbor %s json", the peer found by its address compared
// parsed. Errors: "parse json: ...", "parse peer json: ...", FRR's own words for a warning
// other than kFRRNoSuchNeighbor, or the "unsupported" DriverError when the peer is not present
// (bgpNoSuchNeighbor, kFRRNoSuchNeighbor, or a neighbour table without it).
base::Result<drivers::BGPNeighborDetail> ParseFRRNeighborDetailJSON(std::string_view out,
                                                                    std::string_view peer);

// The prefixes under "advertisedRoutes" / "routes", in document order; nullopt when the text
// does not decode or has no such key (FRR's {"warning": ...} refusal). Linear, without building a
// tree of the document; beyond the reply itself it holds about one 4 MB window of it.
std::optional<std::vector<std::string>> ParseFRRAdvertisedRoutesJSON(std::string_view out);
std::optional<std::vector<std::string>> ParseFRRRoutesJSON(std::string_view out);

namespace internal {
// The reader with its window size (tests use small ones).
std::optional<std::vector<std::string>> routeKeys(std::string_view out, std::string_view field,
                                                  size_t window);
}  // namespace internal

// "ipv4Unicast" -> "ipv4-unicast", "ipv6Unicast" -> "ipv6-unicast"; others unchanged.
std::string frrAFIKeyToFamily(std::string_view key);

}  // namespace nimbrook::frr
