/*
 * Tests the MikroTik readers declared in readers.h by feeding hand-built rosapi Rows to each pure
 * reader and checking the structs, maps or JSON dumps that come back. Every test builds its rows
 * inline, so there is no router, shared fixture or required order between tests. Many expectations
 * compare whole vectors or exact JSON strings, so they pin order and de-duplication as well as
 * content. The last two tests cross-check readers against each other: an address range is no peer
 * in any neighbor or group reader, and discovery reads AS numbers as drivers::PlainASN does.
 */
#include "internal/drivers/mikrotik/readers.h"

#include <gtest/gtest.h>

#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::mikrotik {
namespace {

using drivers::Json;

TEST(MikrotikReaders, FirewallTable) {
  struct Case {
    const char* name;
    Rows rows;
    std::vector<ObservedFilter> policies;
    std::vector<ObservedBinding> bindings;
  };
  // A binding needs a jump-target plus an in- or out-interface, which sets its direction. Rows in
  // the same non-built-in chain give that chain once as a policy. A built-in chain such as input
  // gives no policy. The bare "nimbrook" comment is not read, and identical bindings collapse to
  // one.
  const std::vector<Case> cases = {
      {"in binding",
       {{{"comment", "nbrk:ingress"},
         {"chain", "forward"},
         {"jump-target", "c-in"},
         {"in-interface", "ether1"}}},
       {},
       {{"ether1", "in", "c-in"}}},
      {"out binding",
       {{{"comment", "nbrk:x"},
         {"chain", "forward"},
         {"jump-target", "c-in"},
         {"out-interface", "ether2"}}},
       {},
       {{"ether2", "out", "c-in"}}},
      {"no interface",
       {{{"comment", "nbrk:x"}, {"chain", "forward"}, {"jump-target", "c-in"}}},
       {},
       {}},
      {"policy once",
       {{{"comment", "nbrk:a"}, {"chain", "c-in"}}, {{"comment", "nbrk:b"}, {"chain", "c-in"}}},
       {{"c-in", "ipv6"}},
       {}},
      {"built-in chain without jump", {{{"comment", "nbrk:a"}, {"chain", "input"}}}, {}, {}},
      {"marker comment only is not read", {{{"comment", "nimbrook"}, {"chain", "c-in"}}}, {}, {}},
      {"duplicate binding once",
       {{{"comment", "nbrk:1"}, {"chain", "input"}, {"jump-target", "j"}, {"in-interface", "e1"}},
        {{"comment", "nbrk:2"}, {"chain", "input"}, {"jump-target", "j"}, {"in-interface", "e1"}}},
       {},
       {{"e1", "in", "j"}}},
  };
  for (const auto& c : cases) {
    // Every case passes family "ipv6", which is why the one expected policy carries "ipv6".
    auto fw = ParseMikrotikFilters("ipv6", c.rows);
    EXPECT_EQ(fw.Policies, c.policies) << c.name;
    EXPECT_EQ(fw.Bindings, c.bindings) << c.name;
  }
  // An empty table still dumps both keys, as empty arrays.
  EXPECT_EQ(Json(ParseMikrotikFilters("ip", {})).dump(), R"({"policies":[],"bindings":[]})");
  auto merged = ParseMikrotikFilters("ip", {{{"comment", "nbrk:a"}, {"chain", "c"}}})
                    .Merge(ParseMikrotikFilters("ipv6", {{{"comment", "nbrk:a"}, {"chain", "c"}}}));
  EXPECT_EQ(merged.Policies, (std::vector<ObservedFilter>{{"c", "ipv4"}, {"c", "ipv6"}}));
}

TEST(MikrotikReaders, IGPAndMPLS) {
  // OSPF version "3" gives ospfv3, while "2" and "3a" both give ospf. Disabled instances are
  // dropped, and with them their templates, as the isoff template and its ether3 show. In "all,
  // ether1, , ether2" the "all" and empty items go and spaces are trimmed. Area "nowhere" has no
  // area row and adds nothing.
  auto igp = mikrotikIGP({{{"name", "v3"}, {"version", "3"}},
                          {{"name", "v2"}, {"version", "2"}},
                          {{"name", "v3a"}, {"version", "3a"}},
                          {{"name", "off"}, {"disabled", "true"}}},
                         {{{"name", "backbone"}, {"instance", "v2"}}},
                         {{{"area", "backbone"}, {"interfaces", "all, ether1, , ether2"}},
                          {{"area", "nowhere"}, {"interfaces", "ether9"}}},
                         {{{"name", "is1"}}, {{"name", "isoff"}, {"disabled", "true"}}},
                         {{{"instance", "isoff"}, {"interfaces", "ether3"}},
                          {{"instance", "is1"}, {"interfaces", "ether4"}}});
  Json j = igp;
  // The expected array is ordered by protocol, then instance name.
  EXPECT_EQ(
      j.dump(),
      R"([{"protocol":"isis","instance":"is1","interfaces":["ether4"]},{"protocol":"ospf","instance":"v2","interfaces":["ether1","ether2"]},{"protocol":"ospf","instance":"v3a","interfaces":[]},{"protocol":"ospfv3","instance":"v3","interfaces":[]}])");
  // An "all" interface and a disabled row are left out. An ldp row adds "ldp" beside "mpls".
  Json m = mikrotikMPLS({{{"interface", "ether1"}},
                         {{"interface", "all"}},
                         {{"interface", "x"}, {"disabled", "true"}}},
                        {{{"transport-addresses", "1"}}});
  EXPECT_EQ(m.dump(), R"({"protocols":["ldp","mpls"],"interfaces":["ether1"]})");
}

TEST(MikrotikReaders, StaticRoutesAndVRFs) {
  auto routes = mikrotikStaticRoutes(
      {{{"static", "true"},
        {"dst-address", "10.9.0.0/16"},
        {"blackhole", ""},
        {"gateway", "10.0.0.1"}},
       {{"static", "true"},
        {"dst-address", "10.1.0.0/16"},
        {"gateway", "10.0.0.1%ether1@main"},
        {"routing-table", "main"}},
       {{"static", "true"},
        {"dst-address", "10.2.0.0/16"},
        {"gateway", "10.0.0.1@main"},
        {"routing-table", "red"}},
       {{"static", "true"}, {"dst-address", "10.3.0.0/16"}, {"gateway", "ether1"}},
       {{"static", "true"}, {"dst-address", "10.0.0.1/24"}, {"gateway", "ether1"}},
       {{"static", "true"}, {"dynamic", "true"}, {"dst-address", "10.4.0.0/16"}},
       {{"static", "true"}, {"dst-address", "10.3.0.0/16"}, {"gateway", "ether1"}}},
      {{{"static", "true"}, {"dst-address", "2001:db8::/32"}, {"gateway", "2001:db8::1"}}});
  Json j = routes;
  // Expected order is by vrf, then prefix as text: 10.1, 10.3, 10.9, then the IPv6 prefix, then
  // vrf red.
  EXPECT_EQ(
      j.dump(),
      R"([{"vrf":"","prefix":"10.1.0.0/16","type":"interface","next_hop":"10.0.0.1%ether1"},{"vrf":"","prefix":"10.3.0.0/16","type":"interface","next_hop":"ether1"},{"vrf":"","prefix":"10.9.0.0/16","type":"discard","next_hop":""},{"vrf":"","prefix":"2001:db8::/32","type":"address","next_hop":"2001:db8::1"},{"vrf":"red","prefix":"10.2.0.0/16","type":"address","next_hop":"10.0.0.1"}])");
  // main, marked builtin "true", is left out while b, marked "yes", stays. The two a rows give one
  // name, and the result is sorted.
  EXPECT_EQ(mikrotikVrfNames({{{"name", "main"}, {"builtin", "true"}},
                              {{"name", "b"}, {"builtin", "yes"}},
                              {{"name", "a"}},
                              {{"name", "a"}}}),
            (NameList{"a", "b"}));
}

TEST(MikrotikReaders, CommunityAndPrefixEntries) {
  // The quoted chain "\"c1\"" is read as c1, and the row with an empty chain is skipped by both
  // readers.
  Rows rules = {
      {{"chain", "\"c1\""},
       {"rule",
        "if (bgp-communities includes 65000:100 && bgp-large-communities includes 65000:1:2) { "
        "accept }"}},
      {{"chain", "c2"}, {"rule", "if (dst in 10.1.2.0/24 && dst-len in 24-32) { accept }"}},
      {{"chain", "c2"}, {"rule", "if (dst in 10.9.0.0/16) { accept }"}},
      {{"chain", ""}, {"rule", "if (dst in 10.0.0.0/8) { accept }"}},
  };
  auto cm = ParseMikrotikCommunityMembers(rules);
  EXPECT_EQ(cm.at("c1"), (std::vector<std::string>{"65000:100", "65000:1:2"}));
  EXPECT_TRUE(cm.at("c2").empty());
  auto pe = ParseMikrotikPrefixEntries(rules);
  // "dst-len in 24-32" becomes the Key's bounds 24 and 32; a rule without dst-len gets 0 and 0.
  EXPECT_EQ(pe.at("c2"), (std::vector<std::string>{prefixcanon::Key("10.1.2.0/24", 24, 32),
                                                   prefixcanon::Key("10.9.0.0/16", 0, 0)}));
  // Each named chain appears in both maps, empty where it holds no entries of that kind.
  EXPECT_TRUE(pe.at("c1").empty());
  EXPECT_EQ(pe.size(), 2u);
  EXPECT_EQ(atoiMT("12"), 12);
  // atoiMT reads plain digits only, so a sign or an empty text gives 0.
  EXPECT_EQ(atoiMT("+12"), 0);
  EXPECT_EQ(atoiMT(""), 0);
}

TEST(MikrotikReaders, BindingsGroupsNeighbours) {
  auto tmpl = [](Row r) {
    r["_nbrk_kind"] = "template";
    return r;
  };
  // c1 and c1b share a remote address. byname uses the dashed "remote-address" spelling. The
  // templates named default and "" carry filters that must not turn into bindings.
  Rows rows = {
      {{"name", "c1"},
       {"remote.address", "10.0.0.1"},
       {"input.filter", "\"in1\""},
       {"output.filter-chain", "out1"},
       {"templates", "default,t1, t2"}},
      {{"name", "c1b"}, {"remote.address", "10.0.0.1"}, {"templates", "t1"}},
      {{"name", "byname"}, {"remote-address", "10.0.0.9"}, {"output.filter", "o"}},
      tmpl({{"name", "default"}}),
      tmpl({{"name", "t3"}, {"input.filter", "tin"}}),
      tmpl({{"name", ""}, {"input.filter", "x"}}),
  };
  // Connections read with "remote.address" are keyed by that address, but byname, read with
  // "remote-address", is keyed by its name. Templates appear as "group:" plus their name.
  // "output.filter-chain" counts as an export filter, and quoted filter names lose their quotes.
  EXPECT_EQ(ParseMikrotikPolicyBindings(rows),
            (NameList{"10.0.0.1|import|in1", "10.0.0.1|export|out1", "byname|export|o",
                      "group:t3|import|tin"}));
  auto groups = ParseMikrotikBgpGroups(rows);
  EXPECT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("t1"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(groups.at("t2"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(groups.at("t3").empty());
  EXPECT_FALSE(groups.contains("default"));
  // A template named default is kept only when its builtin field says "no".
  EXPECT_TRUE(
      ParseMikrotikBgpGroups({tmpl({{"name", "default"}, {"builtin", "no"}})}).contains("default"));
  EXPECT_EQ(ParseMikrotikBgpNeighborsConfigured(rows), (NameList{"10.0.0.1", "10.0.0.9"}));
}

TEST(MikrotikReaders, InterfacesAndPolicyNames) {
  auto ifs = buildDiscoveredInterfaces(
      {{{"name", "bond1"}, {"type", "bond"}},
       {{"name", "bond2"}, {"type", "bond"}},
       {{"name", "v10"}, {"type", "vlan"}, {"mtu", "1500"}},
       {{"name", "Lo0"}, {"type", "bridge"}},
       {{"name", "bridge1"}, {"type", "bridge"}, {"disabled", "true"}, {"running", "yes"}},
       {{"name", ""}}},
      {{{"name", "bond1"}, {"slaves", "none"}}, {{"name", "bond2"}, {"slaves", "ether1, ether2"}}},
      {{{"name", "v10"}, {"vlan-id", "10"}, {"interface", "ether1"}}},
      {{{"interface", "v10"}, {"address", "10.0.0.1/24"}},
       {{"interface", "v10"}, {"address", "10.0.0.2/24"}, {"disabled", "true"}},
       {{"address", "10.0.0.3/24"}}},
      {{{"interface", "v10"}, {"address", "fe80::1/64"}}});
  // The row with an empty name is dropped, leaving five of six.
  ASSERT_EQ(ifs.size(), 5u);
  EXPECT_EQ(ifs[0].Kind, "lag");
  // slaves "none" gives no LAG members, while "ether1, ether2" gives two trimmed names.
  EXPECT_TRUE(ifs[0].LAGMembers.empty());
  EXPECT_EQ(ifs[1].LAGMembers, (std::vector<std::string>{"ether1", "ether2"}));
  EXPECT_EQ(ifs[2].Kind, "subinterface");
  EXPECT_EQ(ifs[2].VLAN, 10);
  EXPECT_EQ(ifs[2].Parent, "ether1");
  EXPECT_EQ(ifs[2].MTU, 1500);
  // The disabled address and the one with no interface field are not attached.
  EXPECT_EQ(ifs[2].IPv4, std::vector<std::string>{"10.0.0.1/24"});
  EXPECT_EQ(ifs[2].IPv6, std::vector<std::string>{"fe80::1/64"});
  // Lo0 is typed bridge yet reads as loopback, while bridge1 reads as other.
  EXPECT_EQ(ifs[3].Kind, "loopback");
  EXPECT_EQ(ifs[4].Kind, "other");
  // disabled "true" clears AdminUp, and running "yes" sets OperUp.
  EXPECT_FALSE(ifs[4].AdminUp);
  EXPECT_TRUE(ifs[4].OperUp);
  // Comments "nbrk:x" and "nimbrook-import" mark a policy; no comment, or the bare marker, does
  // not. c1 is listed once.
  EXPECT_EQ(ParseMikrotikPolicyNames({{{"chain", "c1"}, {"comment", "nbrk:x"}},
                                      {{"chain", "c2"}, {"comment", "nimbrook-import"}},
                                      {{"chain", "c3"}},
                                      {{"chain", "c1"}, {"comment", "nimbrook"}}}),
            (NameList{"c1", "c2"}));
}

// A connection whose remote address covers more than one address listens for a range: it is
// no peer in discovery, the configured list or a group, while a /32 or /128 is one peer. A
// connection joins its group by "template" or by the first of its "templates".
TEST(MikrotikReaders, RangesAreNoPeersAndTemplatesAreGroups) {
  struct Case {
    std::string address;
    bool range;
  };
  // A quoted range still counts as a range. A scoped link-local address has no prefix length, and
  // "/x" is no length, so neither is a range.
  const Case cases[] = {
      {"203.0.113.0/24", true},     {"2001:db8::/64", true},    {"0.0.0.0/0", true},
      {"203.0.113.7/32", false},    {"2001:db8::7/128", false}, {"203.0.113.7", false},
      {"\"203.0.113.0/31\"", true}, {"fe80::1%ether1", false},  {"10.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(mtAddressRange(c.address), c.range);
    // The same connection goes through all four readers; the template row is marked by
    // "_nbrk_kind".
    Rows conns = {{{"name", "c"}, {"remote.address", c.address}, {"templates", "T"}}};
    auto withTemplate = conns;
    withTemplate.push_back({{"_nbrk_kind", "template"}, {"name", "T"}});
    const bool peer = !c.range;
    EXPECT_EQ(parseMikrotikNeighbors(conns).size(), peer ? 1u : 0u);
    EXPECT_EQ(ParseMikrotikBgpNeighborsConfigured(conns).size(), peer ? 1u : 0u);
    EXPECT_EQ(ParseMikrotikBgpGroups(withTemplate).at("T").size(), peer ? 1u : 0u);
    // The template itself is always returned; only its count depends on whether the connection is
    // a peer.
    auto gs = parseMikrotikTemplates({{{"name", "T"}}}, conns);
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0].NeighborCount, peer ? 1 : 0);
  }
  // Row one skips default and takes EDGE, not CORE. Row two's "template" wins over "templates".
  // Row three names only default and so has no group.
  auto ns = parseMikrotikNeighbors({
      {{"remote.address", "10.0.0.1"}, {"templates", "default, EDGE,CORE"}},
      {{"remote.address", "10.0.0.2"}, {"template", "OLD"}, {"templates", "EDGE"}},
      {{"remote.address", "10.0.0.3"}, {"templates", "default"}},
  });
  ASSERT_EQ(ns.size(), 3u);
  EXPECT_EQ(ns[0].Group, "EDGE");
  EXPECT_EQ(ns[1].Group, "OLD");
  EXPECT_EQ(ns[2].Group, "");
}

TEST(MikrotikReaders, DiscoveryReaders) {
  auto ns = parseMikrotikNeighbors({
      {{"remote-address", "10.0.0.1"},
       {"remote-as", "65001"},
       {"address-families", "ip,ipv6,l2vpn"},
       {"multihop", "yes"},
       {"tcp-md5-key", "x"}},
      {{"remote.address", "10.0.0.2"},
       {"remote.as", "AS1"},
       {"remote-as", "65002"},
       {"input.filter", "in"},
       {"output.filter", "out"},
       {"local.as", "x"}},
      {{"remote.address", "10.0.0.2"}},
      {{"name", "none"}},
  });
  ASSERT_EQ(ns.size(), 3u);
  // l2vpn is dropped and ip becomes ipv4; multihop "yes" reads as 1; any tcp-md5-key marks a key
  // present.
  EXPECT_EQ(ns[0].PeerASN, 65001);
  EXPECT_EQ(ns[0].AddressFamilies, (std::vector<std::string>{"ipv4", "ipv6"}));
  EXPECT_EQ(ns[0].Multihop, 1);
  EXPECT_TRUE(ns[0].AuthKeyPresent);
  // remote.as "AS1" wins over remote-as "65002" and, not being a number, gives 0.
  EXPECT_EQ(ns[1].PeerASN, 0);
  EXPECT_EQ(ns[1].ExportPolicies, std::vector<std::string>{"out"});
  Rows conns = {{{"template", "t1"}},
                {{"templates", "t2, t1"}},
                {{"template", "t1"}, {"templates", "t1"}},
                {{"templates", "t10"}}};
  auto gs = parseMikrotikTemplates(
      {{{"name", "default"}}, {{"name", "t1"}}, {{"name", "t2"}, {"local.as", "65000"}}}, conns);
  ASSERT_EQ(gs.size(), 2u);
  // A connection counts in every template it names, once each. So t1 counts rows one to three and
  // t2 counts row two. t10 does not match t1, and default is not returned.
  EXPECT_EQ(gs[0].NeighborCount, 3);
  EXPECT_EQ(gs[1].NeighborCount, 1);
  EXPECT_EQ(gs[1].Type, "external");
  EXPECT_EQ(gs[1].LocalAS, 65000);
  auto cs = parseMikrotikCommunities({{{"list", "big"}, {"communities", "65000:100"}},
                                      {{"list", "big"}, {"communities", "65000:1:2"}},
                                      {{"name", "std"}, {"community", "65000:100"}},
                                      {{"list", "empty"}}});
  // big holds a large community and so is typed large. The empty list has no communities and is
  // omitted.
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Type, "large");
  EXPECT_EQ(cs[1].Type, "standard");
  auto fw = parseMikrotikFWAddressLists({{{"list", "blocked"}, {"address", "192.0.2.1"}},
                                         {{"list", "blocked"}, {"address", "2001:db8::/32"}}});
  ASSERT_EQ(fw.size(), 1u);
  // Lists are named with the "fw-" prefix, and this mixed list is reported as ipv4.
  EXPECT_EQ(fw[0].Name, "fw-blocked");
  EXPECT_EQ(fw[0].Family, "ipv4");
  auto pol = parseMikrotikFilterRules(
      {{{"chain", "c"}, {"set-bgp-local-pref", "150"}},
       {{"chain", "c"}, {"set-bgp-local-pref", "15O"}, {"action", "accept"}},
       {{"chain", "c"}, {"bgp-as-path", "_65000_"}},
       {{"chain", "d"}, {"bgp-as-path", "_65000_"}}});
  ASSERT_EQ(pol.size(), 2u);
  // Rules group by chain and their terms are named by position, so the third rule in c is rule-3.
  ASSERT_EQ(pol[0].Terms->size(), 3u);
  EXPECT_EQ((*pol[0].Terms)[2].Name, "rule-3");
  EXPECT_EQ((*pol[0].Terms)[0].Set.at("local_preference"), 150);
  // "15O" has a letter O, not a zero, so no local preference is set.
  EXPECT_TRUE((*pol[0].Terms)[1].Set.empty());
  // Identical AS-path texts give one filter.
  EXPECT_EQ(parseMikrotikASPathFilters({{{"bgp-as-path", "_65000_"}}, {{"bgp-as-path", "_65000_"}}})
                .size(),
            1u);
  auto ifs = parseMikrotikInterfaces({{{"name", "lo"}},
                                      {{"name", "lo1"}},
                                      {{"name", "ether1"}},
                                      {{"name", "ether2"}, {"mtu", "9000"}}},
                                     {{{"interface", "lo"}, {"address", "127.0.0.1/8"}},
                                      {{"interface", "lo1"}, {"address", "10.255.0.1/32"}}},
                                     {{{"interface", "ether1"}, {"address", "FE80::1/64"}},
                                      {{"interface", "ether2"}, {"address", "2001:db8::1/64"}}});
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0].Name, "lo1");
  EXPECT_EQ(ifs[1].MTU, 9000);
}

// Discovery reads a peer's AS as state does: a form state reads is never 0 here, and a text
// that is no AS number is 0 in both.
TEST(MikrotikReaders, DiscoveryReadsASNumbersAsStateDoes) {
  // The dotted form means high×65536+low, so "65000.100" is 65000×65536+100 = 4259840100 and
  // "0.65000" is 65000. "65000.70000" gives 0 because the low half exceeds 65535. "4294967296" is
  // 2^32, past the 32-bit range, and also gives 0.
  const std::pair<std::string_view, int64_t> cases[] = {
      {"65001", 65001},   {"4200000000", 4200000000}, {"65000.100", 4259840100},
      {"0.65000", 65000}, {" 65002 ", 65002},         {"AS1", 0},
      {"65000.70000", 0}, {"4294967296", 0},          {"", 0},
  };
  for (const auto& [in, want] : cases) {
    const std::string text(in);
    // The same text goes to the peer AS, the local AS and a template's local AS, which must all
    // agree.
    auto ns = parseMikrotikNeighbors(
        {{{"remote.address", "127.0.0.2"}, {"remote.as", text}, {"local.as", text}}});
    auto gs = parseMikrotikTemplates({{{"name", "t1"}, {"local.as", text}}}, {});
    ASSERT_EQ(ns.size(), 1u);
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(ns[0].PeerASN, want) << text;
    EXPECT_EQ(ns[0].LocalAS, want) << text;
    EXPECT_EQ(gs[0].LocalAS, want) << text;
    // PlainASN is compared only where a number was read, since 0 stands for unreadable text.
    if (want != 0) {
      EXPECT_EQ(drivers::PlainASN(text), std::to_string(want)) << text;
    }
  }
}

}  // namespace
}  // namespace nimbrook::mikrotik
