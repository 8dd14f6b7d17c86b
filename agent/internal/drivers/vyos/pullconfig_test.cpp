// The discovery readers of "set" command text on the cases where VyOS's form is easy to read
// wrongly: attributes in any line order, names that are not addresses, rules spread over
// lines, shared names, repeated values. Synthetic configurations.
#include "internal/drivers/vyos/pullconfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace nimbrook::vyos {
namespace {

using drivers::Json;

// Lists come in no defined order: each case picks records by name (or sorts the whole list).
template <class T>
Json named(const std::vector<T>& list, std::string_view name) {
  for (const auto& r : list) {
    if (r.Name == name) return Json(r);
  }
  return Json("no record " + std::string(name));
}

Json neighbors(std::string_view text) {
  auto list = parseBGPFromSetCmds(text).first;
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.PeerIP < b.PeerIP; });
  return Json(list);
}

Json groups(std::string_view text) {
  auto list = parseBGPFromSetCmds(text).second;
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return Json(list);
}

std::function<Json(std::string_view)> group(std::string name) {
  return [name](std::string_view t) { return named(parseBGPFromSetCmds(t).second, name); };
}
std::function<Json(std::string_view)> prefixList(std::string name) {
  return [name](std::string_view t) { return named(parsePrefixListsFromSetCmds(t), name); };
}
std::function<Json(std::string_view)> community(std::string name) {
  return [name](std::string_view t) { return named(parseCommunityListsFromSetCmds(t), name); };
}
std::function<Json(std::string_view)> policy(std::string name) {
  return [name](std::string_view t) { return named(parseRouteMapsFromSetCmds(t), name); };
}
std::function<Json(std::string_view)> interface(std::string name) {
  return [name](std::string_view t) { return named(parseInterfacesFromSetCmds(t), name); };
}

TEST(VyOSDiscovery, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Json(std::string_view)> pick;
    std::string want;
  } cases[] = {
      {"a neighbour's lines in either quoting form make one neighbour",
       "set protocols bgp neighbor 192.0.2.1 remote-as '100'\n"
       "set protocols bgp neighbor '192.0.2.1' description 'core link'\n",
       neighbors, R"([{"peer_ip":"192.0.2.1","peer_asn":100,"description":"core link"}])"},
      {"an AS number before neighbor is not recognised",
       "set protocols bgp 65000 neighbor 192.0.2.2 remote-as '200'\n", neighbors, "[]"},
      {"members counted in either line order; the group's remote-as is not its local AS",
       "set protocols bgp neighbor 192.0.2.1 peer-group 'PG'\n"
       "set protocols bgp peer-group PG address-family ipv4-unicast route-map import 'RM-IN'\n"
       "set protocols bgp peer-group PG remote-as '65001'\n"
       "set protocols bgp neighbor 192.0.2.2 peer-group 'PG'\n",
       group("PG"),
       R"({"name":"PG","type":"external","import_policies":["RM-IN"],)"
       R"("address_families":["ipv4"],"neighbor_count":2})"},
      {"a neighbour named by an interface is no peer group",
       "set protocols bgp neighbor eth1 interface v6only\n", groups, "[]"},
      {"nor a neighbour: it carries no address, even with a dot in its name",
       "set protocols bgp neighbor eth1 interface v6only\n"
       "set protocols bgp neighbor eth1.100 interface remote-as 'external'\n",
       neighbors, "[]"},
      {"members take their group's numeric AS; their own remote-as wins",
       "set protocols bgp peer-group TRANSIT remote-as '65010'\n"
       "set protocols bgp peer-group EXT remote-as 'external'\n"
       "set protocols bgp neighbor 198.51.100.20 peer-group 'TRANSIT'\n"
       "set protocols bgp neighbor 198.51.100.21 remote-as '65011'\n"
       "set protocols bgp neighbor 198.51.100.21 peer-group 'TRANSIT'\n"
       "set protocols bgp neighbor 198.51.100.22 peer-group 'EXT'\n",
       neighbors,
       R"([{"peer_ip":"198.51.100.20","peer_asn":65010,"group":"TRANSIT"},)"
       R"({"peer_ip":"198.51.100.21","peer_asn":65011,"group":"TRANSIT"},)"
       R"({"peer_ip":"198.51.100.22","peer_asn":0,"group":"EXT"}])"},
      {"maximum-prefix lands by family",
       "set protocols bgp neighbor 2001:db8::1 address-family ipv6-unicast maximum-prefix '500'\n"
       "set protocols bgp neighbor 192.0.2.3 address-family ipv4-unicast maximum-prefix '100'\n",
       neighbors,
       R"([{"peer_ip":"192.0.2.3","peer_asn":0,"address_families":["ipv4"],"max_prefix_v4":100},)"
       R"({"peer_ip":"2001:db8::1","peer_asn":0,"address_families":["ipv6"],)"
       R"("max_prefix_v6":500}])"},
      {"ge and le stay with their own rule, whatever the line order",
       "set policy prefix-list PL-A rule 10 le '24'\n"
       "set policy prefix-list PL-A rule 20 ge '16'\n"
       "set policy prefix-list PL-A rule 10 prefix '10.0.0.0/8'\n"
       "set policy prefix-list PL-A rule 20 prefix '172.16.0.0/12'\n",
       prefixList("PL-A"),
       R"({"name":"PL-A","family":"ipv4","entries":[{"prefix":"10.0.0.0/8","le":24},)"
       R"({"prefix":"172.16.0.0/12","ge":16}]})"},
      {"a repeated prefix gives one entry, the first rule's",
       "set policy prefix-list6 PL-6 rule 10 prefix '2001:db8::/32'\n"
       "set policy prefix-list6 PL-6 rule 10 le '48'\n"
       "set policy prefix-list6 PL-6 rule 20 prefix '2001:db8::/32'\n",
       prefixList("PL-6"),
       R"({"name":"PL-6","family":"ipv6","entries":[{"prefix":"2001:db8::/32","le":48}]})"},
      {"a name shared by both list kinds is typed by its first line (large)",
       "set policy large-community-list CL rule 10 regex '65000:1:1'\n"
       "set policy community-list CL rule 10 regex '65000:1'\n",
       community("CL"), R"({"name":"CL","members":["65000:1:1","65000:1"],"type":"large"})"},
      {"a name shared by both list kinds is typed by its first line (standard)",
       "set policy community-list CL rule 10 regex '65000:1'\n"
       "set policy large-community-list CL rule 10 regex '65000:1:1'\n",
       community("CL"), R"({"name":"CL","members":["65000:1","65000:1:1"],"type":"standard"})"},
      {"a rule's later lines update its term; a rule without action has none",
       "set policy route-map RM rule 20 action 'deny'\n"
       "set policy route-map RM rule 10 match ip address prefix-list 'PL-A'\n"
       "set policy route-map RM rule 20 set metric '50'\n"
       "set policy route-map RM rule 10 action 'permit'\n"
       "set policy route-map RM rule 30 set local-preference '200'\n",
       policy("RM"),
       R"({"name":"RM","terms":[{"name":"rule-20","action":"reject","set":{"med":50}},)"
       R"({"name":"rule-10","match":{"prefix_list":"PL-A"},"action":"accept"},)"
       R"({"name":"rule-30","set":{"local_preference":200}}]})"},
      {"on-match goto changes nothing; prepend counts ASNs; community add lines accumulate",
       "set policy route-map RM rule 10 action 'permit'\n"
       "set policy route-map RM rule 10 on-match goto '20'\n"
       "set policy route-map RM rule 10 set as-path prepend '100 100'\n"
       "set policy route-map RM rule 10 set community add '65000:1'\n"
       "set policy route-map RM rule 10 set community add '65000:2'\n"
       "set policy route-map RM rule 20 on-match next\n",
       policy("RM"),
       R"({"name":"RM","terms":[{"name":"rule-10","action":"accept","set":)"
       R"({"as_path_prepend":2,"community_add":["65000:1","65000:2"]}},)"
       R"({"name":"rule-20","action":"next-term"}]})"},
      {"a loopback is named with its type", "set interfaces loopback lo\n",
       interface("loopback lo"), R"({"name":"loopback lo","admin_up":false,"oper_up":false})"},
      {"a VLAN's address stays off its parent",
       "set interfaces ethernet eth0 vif 100 address '192.0.2.1/24'\n", interface("eth0"),
       R"({"name":"eth0","admin_up":false,"oper_up":false})"},
      {"dhcp is an IPv4 address value",
       "set interfaces ethernet eth1 address 'dhcp'\n"
       "set interfaces ethernet eth1 address '2001:db8::1/64'\n",
       interface("eth1"),
       R"({"name":"eth1","admin_up":false,"oper_up":false,"ipv4":["dhcp"],)"
       R"("ipv6":["2001:db8::1/64"]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.pick(tc.text).dump(), tc.want);
  }
}

}  // namespace
}  // namespace nimbrook::vyos
