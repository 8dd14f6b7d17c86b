#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The NETCONF requests the IOS XE driver sends, and the pure text work of its native-model
// apply. Every function here is pure and total.

namespace nimbrook::iosxe {

// The namespace each Cisco YANG module publishes.
inline constexpr std::string_view kNSNative = "http://cisco.com/ns/yang/Cisco-IOS-XE-native";
inline constexpr std::string_view kNSBGP = "http://cisco.com/ns/yang/Cisco-IOS-XE-bgp";
inline constexpr std::string_view kNSRouteMap = "http://cisco.com/ns/yang/Cisco-IOS-XE-route-map";
inline constexpr std::string_view kNSRPC = "http://cisco.com/ns/yang/Cisco-IOS-XE-rpc";
inline constexpr std::string_view kNSCiscoIA = "http://cisco.com/yang/cisco-ia";
inline constexpr std::string_view kNSBGPOper = "http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper";
inline constexpr std::string_view kNSIfOper =
    "http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper";

// The opening tag of a native document the legacy deletions go after (61 bytes).
std::string nativeOpenTag();

// "&", "<", ">" and '"' as entity references; apostrophes stay.
std::string xmlEscape(std::string_view text);

// Names of the legacy scheme this agent created and may delete.
bool isManagedLegacyIOSXEName(std::string_view name);
// The element's opening tag carries operation="delete".
bool isDeleteOp(std::string_view block);
// Texts between every exact <tag> and the next </tag>, left to right.
std::vector<std::string> allXMLValues(std::string_view text, std::string_view tag);
// The lines in a cli-config-data-block of cisco-ia; empty text for no lines.
std::string wrapCLIBlock(const std::vector<std::string>& lines);
// The document without the community lists that became command lines, and those lines
// (removals first). Values holding a control character give no line: a line feed inside a
// name would start a command of its own.
std::pair<std::string, std::vector<std::string>> extractCommunityListCLI(std::string_view doc);

// Request bodies (the rpc element is added by ncRPC).
namespace ncdoc {
std::string RPC(std::string_view body);  // message-id "100"
std::string Lock(std::string_view datastore);
std::string Unlock(std::string_view datastore);
std::string EditConfig(std::string_view datastore, std::string_view payload);
std::string Commit();
std::string DiscardChanges();
std::string SaveConfigIA();
std::string SaveConfigRPC();
std::string RollbackExec();
std::string CLIBlock(std::string_view escapedLines);
std::string LegacyCommunityLists();
std::string LegacyPrefixLists();
std::string LegacyRouteMaps();
std::string Version();
std::string BGPState();
std::string Interfaces();
std::string Health();
}  // namespace ncdoc

}  // namespace nimbrook::iosxe
