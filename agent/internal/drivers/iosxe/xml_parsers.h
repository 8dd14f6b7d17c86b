#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/state.h"

// Readers of the XML replies IOS XE sends over NETCONF: the BGP and interface operational
// data and the running configuration of the native model (with a routing tree's static routes
// when the device returns one). Elements go by local name (prefixes and namespaces ignored),
// entities are decoded, a DOCTYPE is never processed. Every reader is pure and total: any
// input gives a value, and a malformed reply gives at most what preceded the damage.

namespace nimbrook::iosxe {

using StringListMap = std::map<std::string, std::vector<std::string>>;

struct NativeObserved {
  std::vector<std::string> PolicyNames;
  std::vector<std::string> PrefixLists;
  StringListMap PrefixListEntries;
  std::vector<std::string> Communities;
  StringListMap CommunityMembers;
  std::vector<std::string> AsPathSets;
  StringListMap AsPathMembers;
  std::vector<std::string> PolicyBindings;
  std::vector<std::string> Vrfs;
};

// One event of the document-order walk over a configuration reply.
class XMLVisitor {
 public:
  virtual ~XMLVisitor() = default;
  // path holds the local names of the open elements, outermost first; for onStart it ends with
  // the new element, for onEnd it still ends with the closing one.
  virtual void onStart(const std::vector<std::string_view>& path) = 0;
  virtual void onEnd(const std::vector<std::string_view>& path) = 0;
  // One piece of character data (a text node or a CDATA section), entities decoded.
  virtual void onText(const std::vector<std::string_view>& path, std::string_view text) = 0;
};

// Walks the document in order. On malformed input the walk covers what was read before the
// damage: elements still open there get no end event and a trailing text piece is dropped.
void WalkXML(std::string_view text, XMLVisitor& v);

// nullopt when the reply does not decode (malformed, or a non-integer in an integer element).
std::optional<std::vector<drivers::BGPNeighborState>> parseXEBGPOper(std::string_view reply);
// The interfaces and whether the reply held an interfaces container that decoded.
std::pair<std::vector<drivers::DiscoveredInterface>, bool> parseXEIfOper(std::string_view reply);
// Prefix length of a contiguous IPv4 mask, else -1.
int maskToPrefixLen(std::string_view mask);

// Fills LAGMembers of the Port-channel interfaces from the members' channel-group numbers.
void enrichXEInterfacesFromNativeConfig(std::vector<drivers::DiscoveredInterface>& interfaces,
                                        std::string_view config);

// The four configuration readers give nullopt only for blank or non-XML text.
std::optional<NativeObserved> ParseIosXeNativeConfig(std::string_view config);
std::optional<std::vector<drivers::ObservedStaticRoute>> ParseIosXeNativeStaticRoutes(
    std::string_view config);
std::optional<drivers::ObservedMPLS> ParseIosXeNativeMPLS(std::string_view config);
std::optional<std::vector<drivers::ObservedIGP>> ParseIosXeNativeIGP(std::string_view config);

// The observed-configuration keys the native path writes, with PolicyNames and PrefixLists;
// nullopt when ParseIosXeNativeConfig gives none.
struct NativeState {
  std::vector<std::string> PolicyNames;
  std::vector<std::string> PrefixLists;
  std::map<std::string, drivers::Json> Observed;
};
std::optional<NativeState> NativeStateFromConfig(std::string_view config);

// Empty texts dropped, first occurrences kept, sorted byte-wise.
std::vector<std::string> dedupeSorted(const std::vector<std::string>& list);

}  // namespace nimbrook::iosxe
