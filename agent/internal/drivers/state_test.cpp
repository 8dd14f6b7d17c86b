#include "internal/drivers/state.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrook::drivers {
namespace {

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
template <class T>
std::string dumpOf(const T& v) {
  return dump(Json(v));
}

TEST(RecordJSON, BGPNeighborState) {
  BGPNeighborState s{"192.0.2.1", "Established", "65001", 10, 2, "1h0m", 3600, ""};
  EXPECT_EQ(dumpOf(s),
            R"({"PeerIP":"192.0.2.1","State":"Established","ASN":"65001","ReceivedPrefixes":10,)"
            R"("AdvertisedPrefixes":2,"Uptime":"1h0m","UptimeSeconds":3600})");
  s.VRF = "blue";
  EXPECT_EQ(Json(s).back(), "blue");
  EXPECT_EQ(Json(s).size(), 8u);
  EXPECT_TRUE(Json(s).contains("vrf"));
  // Zero counters and empty texts are still written: only the VRF is optional.
  EXPECT_EQ(dumpOf(BGPNeighborState{}),
            R"({"PeerIP":"","State":"","ASN":"","ReceivedPrefixes":0,"AdvertisedPrefixes":0,)"
            R"("Uptime":"","UptimeSeconds":0})");
}

TEST(RecordJSON, BGPNeighborDetail) {
  BGPNeighborDetail d;
  d.PeerIP = "x";
  EXPECT_EQ(dumpOf(d), R"({"peer_ip":"x"})");

  d.PeerASN = "65001";
  d.State = "Established";
  d.HoldTimeNegotiated = 90;
  d.Capabilities = {"4-octet-as", "route-refresh"};
  d.MessagesSent = 7;
  d.AddressFamilies = {{"ipv4-unicast", 12, 3, 0, 0, 0, 1}, {"ipv6-unicast"}};
  d.RawText = "raw";
  EXPECT_EQ(dumpOf(d),
            R"({"peer_ip":"x","peer_asn":"65001","state":"Established",)"
            R"("hold_time_negotiated":90,"capabilities":["4-octet-as","route-refresh"],)"
            R"("messages_sent":7,"address_families":[{"family":"ipv4-unicast","accepted":12,)"
            R"("advertised":3,"route_refresh_received":1},{"family":"ipv6-unicast"}],)"
            R"("raw_text":"raw"})");
}

TEST(RecordJSON, DiscoveredInterfaceAlwaysCarriesAdminAndOperUp) {
  DiscoveredInterface i;
  i.Name = "ge-0/0/0";
  EXPECT_EQ(dumpOf(i), R"({"name":"ge-0/0/0","admin_up":false,"oper_up":false})");

  i.Kind = kKindMgmt;
  i.Description = "uplink";
  i.AdminUp = true;
  i.MTU = 1500;
  i.VLAN = 10;
  i.IPv4 = {"192.0.2.1/24"};
  i.IPv6 = {"2001:db8::1/64"};
  i.Parent = "ge-0/0/1";
  i.LAGMembers = {"xe-0/0/0"};
  i.TrunkVlans = {10, 20};
  i.VRF = "mgmt";
  EXPECT_EQ(dumpOf(i),
            R"({"name":"ge-0/0/0","kind":"mgmt","description":"uplink","admin_up":true,)"
            R"("oper_up":false,"mtu":1500,"vlan":10,"ipv4":["192.0.2.1/24"],)"
            R"("ipv6":["2001:db8::1/64"],"parent":"ge-0/0/1","lag_members":["xe-0/0/0"],)"
            R"("trunk_vlans":[10,20],"vrf":"mgmt"})");
}

TEST(RecordJSON, DiscoveredConfigNullVersusEmptyLists) {
  DiscoveredConfig never;
  never.Platform = "junos";
  never.CollectedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(dumpOf(never),
            R"({"platform":"junos","collected_at":"2026-01-01T00:00:00Z","neighbors":null,)"
            R"("peer_groups":null,"communities":null,"prefix_lists":null,)"
            R"("as_path_filters":null,"policies":null,"interfaces":null})");

  DiscoveredConfig empty = never;
  empty.Neighbors.emplace();
  empty.PeerGroups.emplace();
  empty.Communities.emplace();
  empty.PrefixLists.emplace();
  empty.ASPathFilters.emplace();
  empty.Policies.emplace();
  empty.Interfaces.emplace();
  EXPECT_EQ(dumpOf(empty),
            R"({"platform":"junos","collected_at":"2026-01-01T00:00:00Z","neighbors":[],)"
            R"("peer_groups":[],"communities":[],"prefix_lists":[],"as_path_filters":[],)"
            R"("policies":[],"interfaces":[]})");

  empty.RawConfig = "set x";
  empty.OriginatedDefaults = {{"ipv4", "always"}};
  Json j(empty);
  EXPECT_EQ(dump(j["raw_config"]), R"("set x")");
  EXPECT_EQ(dump(j["originated_defaults"]), R"([{"family":"ipv4","type":"always"}])");
}

TEST(RecordJSON, DiscoveryRecords) {
  struct Case {
    const char* name;
    Json got;
    std::string want;
  } cases[] = {
      {"neighbor minimal", Json(DiscoveredNeighbor{.PeerIP = "192.0.2.1"}),
       R"({"peer_ip":"192.0.2.1","peer_asn":0})"},
      {"neighbor full",
       Json(DiscoveredNeighbor{"192.0.2.1",
                               65001,
                               "d",
                               "G",
                               {"ipv4"},
                               100,
                               50,
                               {"in"},
                               {"out"},
                               "10.0.0.1",
                               2,
                               true,
                               true,
                               65000}),
       R"({"peer_ip":"192.0.2.1","peer_asn":65001,"description":"d","group":"G",)"
       R"("address_families":["ipv4"],"max_prefix_v4":100,"max_prefix_v6":50,)"
       R"("import_policies":["in"],"export_policies":["out"],"local_address":"10.0.0.1",)"
       R"("multihop":2,"auth_key_present":true,"passive":true,"local_as":65000})"},
      {"peer group minimal", Json(DiscoveredPeerGroup{.Name = "PEERS"}),
       R"({"name":"PEERS","neighbor_count":0})"},
      {"peer group full",
       Json(DiscoveredPeerGroup{
           "T", "external", 65000, {"i"}, {"e"}, {"ipv6"}, 3, "1.1.1.1", true, true}),
       R"({"name":"T","type":"external","local_as":65000,"import_policies":["i"],)"
       R"("export_policies":["e"],"address_families":["ipv6"],"neighbor_count":3,)"
       R"("cluster":"1.1.1.1","bfd_enabled":true,"graceful_restart":true})"},
      {"community unset", Json(DiscoveredCommunity{.Name = "C"}),
       R"({"name":"C","members":null,"type":""})"},
      {"community", Json(DiscoveredCommunity{"C", std::vector<std::string>{"65000:1"}, "standard"}),
       R"({"name":"C","members":["65000:1"],"type":"standard"})"},
      {"prefix list",
       Json(DiscoveredPrefixList{
           "PL", "ipv4",
           std::vector<DiscoveredPrefixEntry>{{"10.0.0.0/8", 0, 0}, {"10.0.0.0/8", 16, 24}}}),
       R"({"name":"PL","family":"ipv4","entries":[{"prefix":"10.0.0.0/8"},)"
       R"({"prefix":"10.0.0.0/8","ge":16,"le":24}]})"},
      {"prefix list unset", Json(DiscoveredPrefixList{.Name = "PL", .Family = "ipv6"}),
       R"({"name":"PL","family":"ipv6","entries":null})"},
      {"as-path filter",
       Json(DiscoveredASPathFilter{"A", std::vector<DiscoveredASPathEntry>{{"^65000_"}}}),
       R"({"name":"A","entries":[{"regex":"^65000_"}]})"},
      {"policy unset", Json(DiscoveredPolicy{.Name = "P"}), R"({"name":"P","terms":null})"},
      {"policy term empty", Json(DiscoveredPolicyTerm{}), R"({})"},
      {"policy term",
       Json(DiscoveredPolicyTerm{"t1",
                                 {{"prefix_list", Json("PL")}, {"community", Json::array({"a"})}},
                                 "accept",
                                 {{"local_pref", Json(200)}}}),
       R"({"name":"t1","match":{"community":["a"],"prefix_list":"PL"},"action":"accept",)"
       R"("set":{"local_pref":200}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.got), c.want) << c.name;
}

TEST(RecordJSON, ObservedRecords) {
  EXPECT_EQ(dumpOf(ObservedStaticRoute{"", "0.0.0.0/0", "discard", ""}),
            R"({"vrf":"","prefix":"0.0.0.0/0","type":"discard","next_hop":""})");
  EXPECT_EQ(dumpOf(ObservedIGP{"ospf", "0", std::nullopt}),
            R"({"protocol":"ospf","instance":"0","interfaces":null})");
  EXPECT_EQ(dumpOf(ObservedIGP{"isis", "", std::vector<std::string>{}}),
            R"({"protocol":"isis","instance":"","interfaces":[]})");
  EXPECT_EQ(dumpOf(ObservedMPLS{std::vector<std::string>{"ldp"}, std::nullopt}),
            R"({"protocols":["ldp"],"interfaces":null})");
}

TEST(DeviceState, ObservedConfigMapKeysAscend) {
  DeviceState st;
  st.ObservedConfig[kObsVRFs] = std::vector<std::string>{"blue"};
  st.ObservedConfig[kObsCommunityMembers] =
      std::map<std::string, std::vector<std::string>>{{"zeta", {"1:1"}}, {"alpha", {"2:2"}}};
  st.ObservedConfig[kObsStaticRoutes] =
      std::vector<ObservedStaticRoute>{{"", "10.0.0.0/8", "address", "192.0.2.1"}};
  EXPECT_EQ(dump(Json(st.ObservedConfig)),
            R"({"community_members":{"alpha":["2:2"],"zeta":["1:1"]},)"
            R"("static_routes":[{"vrf":"","prefix":"10.0.0.0/8","type":"address",)"
            R"("next_hop":"192.0.2.1"}],"vrfs":["blue"]})");
}

TEST(DeviceState, NoteDomainErrorFirstPerDomainWins) {
  DeviceState st;
  EXPECT_FALSE(st.DomainErrors.has_value());

  st.NoteDomainError("", base::Error("ignored"));
  EXPECT_FALSE(st.DomainErrors.has_value()) << "an empty domain name changes nothing";

  st.NoteDomainError(kDomainBGPNeighbors, base::Error("rpc timed out"));
  st.NoteDomainError(kDomainBGPNeighbors, base::Error("second"));
  st.NoteDomainError(kDomainInterfaces, std::nullopt);
  st.NoteDomainErrorf(kDomainPrefixLists, "parsing {}: {}", "prefix lists", 3);
  st.NoteDomainErrorf(kDomainPolicyNames, "as is: 100%");
  st.NoteDomainErrorf(kDomainPolicyNames, "later {}", 1);
  st.NoteDomainErrorf("vendor_raw", "reply {{not json}} {");  // no values: kept as it stands

  ASSERT_TRUE(st.DomainErrors.has_value());
  EXPECT_EQ(*st.DomainErrors, (std::map<std::string, std::string>{
                                  {"bgp_neighbors", "rpc timed out"},
                                  {"interfaces", "not collected"},
                                  {"policy_names", "as is: 100%"},
                                  {"prefix_lists", "parsing prefix lists: 3"},
                                  {"vendor_raw", "reply {{not json}} {"},
                              }));
}

}  // namespace
}  // namespace nimbrook::drivers
