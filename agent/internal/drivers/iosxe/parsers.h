#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/state.h"

// Readers of IOS XE command-line text. All of them are pure and total: any input gives a
// value (blank or unrecognised text gives empty ones), in time linear in the input.

namespace nimbrook::iosxe {

using Json = drivers::Json;
using StringMap = std::map<std::string, std::vector<std::string>>;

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
void to_json(Json& j, const ObservedFilter& v);
void to_json(Json& j, const ObservedBinding& v);
void to_json(Json& j, const ObservedFirewall& v);

// Compiles the package's patterns; later calls do nothing. Called before the first driver runs
// (parsers call it too, so a parser used on its own works as well).
void InitPatterns();

// Running configuration ("show running-config").
std::vector<std::string> ParseIosXePolicyNames(std::string_view text);
std::vector<std::string> ParseIosXePrefixListNames(std::string_view text);
ObservedFirewall ParseIosXeFirewall(std::string_view text);
std::vector<std::string> ParseIosXeCommunityNames(std::string_view text);
std::vector<std::string> ParseIosXeAsPathNames(std::string_view text);
std::vector<std::string> ParseIosXePolicyBindings(std::string_view text);
StringMap ParseIosXeBgpGroups(std::string_view text);
std::vector<std::string> ParseIosXeBgpNeighborsConfigured(std::string_view text);
std::vector<std::string> ParseIosXeVRFs(std::string_view text);
std::vector<drivers::ObservedStaticRoute> ParseIosXeStaticRoutes(std::string_view text);
drivers::ObservedMPLS ParseIosXeMPLS(std::string_view text);
std::vector<drivers::ObservedIGP> ParseIosXeIGP(std::string_view text);
StringMap ParseIosXePrefixEntries(std::string_view text);
StringMap ParseIosXeCommunityMembers(std::string_view text);
StringMap ParseIosXeAsPathMembers(std::string_view text);
std::vector<std::string> ParseIosXeSessionKnobs(std::string_view text);

// Every observed-configuration key the command-line path writes (sixteen), empty or not.
std::map<std::string, Json> ObservedConfigFromText(std::string_view text);

// Interfaces: "show ip interface brief", "show interfaces description", "show etherchannel
// summary".
std::vector<drivers::DiscoveredInterface> parseIOSXEInterfaces(std::string_view brief,
                                                               std::string_view descriptions,
                                                               std::string_view etherchannel);
std::map<std::string, std::string> parseIOSXEDescriptions(std::string_view text);
StringMap parseIOSXEEtherChannel(std::string_view text);
std::string normalizeIOSXEIfName(std::string_view name);
std::string stripIOSXEFlag(std::string_view word);
std::string iosxeIfKind(std::string_view name);

// Small conversions shared with the NETCONF readers.
int xeMaskToLen(std::string_view mask);  // -1 when not one run of leading ones
std::pair<std::string, std::string> xeClassify(std::string_view hop);  // type, next hop
bool looksLikeNetconfXML(std::string_view text);
int64_t parseIOSXEUptimeSeconds(std::string_view text);

// BGP show commands.
std::vector<drivers::BGPNeighborState> parseIOSXEBGPSummary(std::string_view text,
                                                            std::string_view vrf);
struct PrefixCounts {
  int64_t Received = 0;
  int64_t Advertised = 0;
};
std::map<std::string, PrefixCounts> parseIOSXEAllNeighborsPrefixes(std::string_view text);
base::Result<drivers::BGPNeighborDetail> ParseIOSXENeighborDetail(std::string_view text,
                                                                  std::string_view peer);
// A route list ("show ip bgp neighbors ... advertised-routes" or "... routes"): each network
// once, in the order first seen. The header's "Network" column says where codes end and the
// network starts; a line that can still be read as more than one network (codes such as "a"
// or "f" running into an IPv6 network) is counted as unreadable, never guessed.
struct RouteList {
  static constexpr size_t kShown = 3;
  std::vector<std::string> Prefixes;
  size_t Unreadable = 0;
  std::vector<std::string> UnreadableLines;  // the first kShown of them, trimmed, cut short
};
RouteList ParseIOSXEAdvertisedRoutes(std::string_view text);
std::string iosxeAFToFamily(std::string_view title);
std::string iosxeCapabilityName(std::string_view title);

// "show vrf brief" through the given runner; VRF names that could change a command they are
// put into ('|', blanks, control or non-ASCII bytes) are skipped.
using CommandFunc = std::function<base::Result<std::string>(const std::string& command)>;
std::vector<std::string> listIOSXEVRFs(const CommandFunc& run);

}  // namespace nimbrook::iosxe
