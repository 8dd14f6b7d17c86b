#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/state.h"
#include "internal/rosapi/rosapi.h"

namespace nimbrook::mikrotik {

using rosapi::Row;
using rosapi::Rows;
using NameList = std::vector<std::string>;
using MemberMap = std::map<std::string, std::vector<std::string>>;

// The value of the observed key "firewall" (the same shape as the other drivers that write it).
struct ObservedFilter {
  std::string Name;
  std::string Family;  // "ipv4" or "ipv6"
  bool operator==(const ObservedFilter&) const = default;
};
struct ObservedBinding {
  std::string Interface;
  std::string Direction;  // "in" or "out"
  std::string Policy;
  bool operator==(const ObservedBinding&) const = default;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> Policies;
  std::vector<ObservedBinding> Bindings;
  // This one's entries, then other's; no de-duplication.
  ObservedFirewall Merge(const ObservedFirewall& other) const;
};
void to_json(drivers::Json& j, const ObservedFilter& v);
void to_json(drivers::Json& j, const ObservedBinding& v);
void to_json(drivers::Json& j, const ObservedFirewall& v);

// Observed-configuration readers: pure, never fail, linear in their rows.
ObservedFirewall ParseMikrotikFilters(std::string_view family, const Rows& rows);
std::vector<drivers::ObservedIGP> mikrotikIGP(const Rows& ospfInstances, const Rows& ospfAreas,
                                              const Rows& ospfTemplates, const Rows& isisInstances,
                                              const Rows& isisTemplates);
drivers::ObservedMPLS mikrotikMPLS(const Rows& interfaces, const Rows& ldp);
std::vector<drivers::ObservedStaticRoute> mikrotikStaticRoutes(const Rows& v4, const Rows& v6);
NameList mikrotikVrfNames(const Rows& rows);
MemberMap ParseMikrotikCommunityMembers(const Rows& rules);
MemberMap ParseMikrotikPrefixEntries(const Rows& rules);
NameList ParseMikrotikPolicyBindings(const Rows& rows);
MemberMap ParseMikrotikBgpGroups(const Rows& rows);
NameList ParseMikrotikBgpNeighborsConfigured(const Rows& rows);
bool isTemplate(const Row& row);
// Whether a connection's remote address covers more than one address (a prefix shorter than /32
// or /128): a listening range for incoming sessions, never one peer.
bool mtAddressRange(std::string_view address);
// The group a connection joins: its "template", else the first of its "templates" other than
// "default"; empty for none.
std::string mtConnectionGroup(const Row& row);
bool isBuiltinRow(const Row& row, std::string_view name);
int64_t atoiMT(std::string_view s);

// State-collection readers.
bool mtBool(std::string_view s);
std::string mtInterfaceKind(std::string_view type, std::string_view name);
std::optional<std::vector<std::string>> splitCommaList(std::string_view s);
std::map<std::string, std::vector<std::string>> indexAddrsByInterface(const Rows& rows);
std::vector<drivers::DiscoveredInterface> buildDiscoveredInterfaces(const Rows& interfaces,
                                                                    const Rows& bonding,
                                                                    const Rows& vlans,
                                                                    const Rows& v4, const Rows& v6);
NameList ParseMikrotikPolicyNames(const Rows& rules);

// Row-by-row readers of the operator's tables (interfaces, addresses, routes, address lists),
// which may hold tens of thousands of rows: each Add keeps only the fields reported and returns
// what it kept, in the measure of rosapi's bounds (a rosapi::RowFn's answer); Take gives what
// the whole-table reader of the same rows gives.
class StaticRouteReader {
 public:
  size_t Add(const Row& row);
  std::vector<drivers::ObservedStaticRoute> Take();

 private:
  std::vector<drivers::ObservedStaticRoute> routes_;
};

// The interfaces of state collection: interface rows first, then the side tables in any order.
class InterfaceReader {
 public:
  size_t AddInterface(const Row& row);
  size_t AddBonding(const Row& row);
  size_t AddVlan(const Row& row);
  size_t AddIPv4(const Row& row);
  size_t AddIPv6(const Row& row);
  std::vector<drivers::DiscoveredInterface> Take();

 private:
  std::vector<drivers::DiscoveredInterface> ifs_;
  std::map<std::string, std::optional<std::vector<std::string>>> lag_;
  std::map<std::string, std::pair<int64_t, std::string>> vlan_;
  std::map<std::string, std::vector<std::string>> v4_, v6_;
};

// Address-list entries grouped into discovered prefix lists.
class PrefixListReader {
 public:
  size_t Add(const Row& row);
  // Each list named namePrefix + its name.
  std::vector<drivers::DiscoveredPrefixList> Take(std::string_view namePrefix);

 private:
  std::map<std::string, std::vector<drivers::DiscoveredPrefixEntry>> lists_;
};

// The interfaces of discovery: interface rows first, then the addresses.
class DiscoveredInterfaceReader {
 public:
  size_t AddInterface(const Row& row);
  size_t AddIPv4(const Row& row);
  size_t AddIPv6(const Row& row);
  std::vector<drivers::DiscoveredInterface> Take();

 private:
  struct Iface {
    std::string name, comment, mtu;
  };
  std::vector<Iface> ifs_;
  std::map<std::string, std::vector<std::string>> v4_, v6_;
};

// Discovery readers.
std::vector<drivers::DiscoveredNeighbor> parseMikrotikNeighbors(const Rows& rows);
std::vector<drivers::DiscoveredPeerGroup> parseMikrotikTemplates(const Rows& templates,
                                                                 const Rows& connections);
std::vector<drivers::DiscoveredCommunity> parseMikrotikCommunities(const Rows& rows);
std::vector<drivers::DiscoveredPrefixList> parseMikrotikPrefixLists(const Rows& rows);
std::vector<drivers::DiscoveredPrefixList> parseMikrotikFWAddressLists(const Rows& rows);
std::vector<drivers::DiscoveredPolicy> parseMikrotikFilterRules(const Rows& rows);
std::vector<drivers::DiscoveredASPathFilter> parseMikrotikASPathFilters(const Rows& rows);
std::vector<drivers::DiscoveredInterface> parseMikrotikInterfaces(const Rows& interfaces,
                                                                  const Rows& v4, const Rows& v6);

}  // namespace nimbrook::mikrotik
