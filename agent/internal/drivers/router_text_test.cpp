// What routers print, read across drivers: a byte that is not UTF-8 costs at most the text it
// stands in, and names are taken whole, as bytes. Synthetic replies and configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/iosxe/parsers.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/mikrotik/readers.h"
#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/vyos/httpclient.h"
#include "internal/drivers/vyos/observed.h"

namespace nimbrook::drivers {
namespace {

// "Caf" then U+FFFD: what a lone 0xE9 reads as.
constexpr std::string_view kCafReplaced = "Caf\xEF\xBF\xBD";

using Read = std::function<std::vector<std::string>(std::string_view)>;

struct JSONCase {
  const char* what;
  std::string reply;
  Read read;
  std::vector<std::string> want;
};

std::vector<std::string> frrSummary(std::string_view out) {
  frr::NeighborMap merged;
  if (!frr::ParseFRRBGPSummaryAllVRFsJSON(out, merged)) return {"not read"};
  std::vector<std::string> got;
  for (const auto& [_, n] : merged) got.push_back(n.PeerIP + " " + n.State + " AS" + n.ASN);
  return got;
}

std::vector<std::string> frrDetail(std::string_view out) {
  auto d = frr::ParseFRRNeighborDetailJSON(out, "127.0.0.2");
  if (!d) return {d.error().message()};
  return {d->PeerDescription, d->PeerASN};
}

std::vector<std::string> interfaceLines(
    const std::optional<std::vector<DiscoveredInterface>>& list) {
  if (!list) return {"not read"};
  std::vector<std::string> got;
  for (const auto& i : *list) got.push_back(i.Name + ": " + i.Description);
  return got;
}

std::vector<std::string> eosReply(std::string_view body) {
  auto answers = eos::decodeReply(body);
  if (!answers) return {answers.error().message()};
  std::vector<std::string> got;
  for (const char* name : {"Ethernet1", "Ethernet2"}) {
    got.push_back(
        eos::stringFromJSON(eos::deepGet(&(*answers)[0], {"interfaces", name, "description"})));
  }
  return got;
}

std::vector<std::string> vyosAPI(std::string_view body) {
  auto env = vyos::parseEnvelope(body);
  if (!env || !env->Data) return {"not read"};
  std::vector<std::string> got;
  for (const auto& [name, v] : (*env->Data)["interfaces"]["ethernet"].items()) {
    got.push_back(name + ": " + v.value("description", ""));
  }
  return got;
}

TEST(RouterText, AByteThatIsNotUTF8CostsOnlyTheTextItStandsIn) {
  const std::string caf = std::string(kCafReplaced) + " b";
  const JSONCase cases[] = {
      {"FRR summary, a description and a peer's host name",
       R"({"default":{"ipv4Unicast":{"peers":{
           "127.0.0.2":{"remoteAs":65002,"state":"Established","desc":"Caf)"
       "\xe9"
       R"( b","hostname":"r)"
       "\xe9"
       R"(mote","pfxRcd":1},
           "127.0.0.3":{"remoteAs":65003,"state":"Active"}}}}})",
       frrSummary,
       {"127.0.0.2 Established AS65002", "127.0.0.3 Active AS65003"}},
      {"FRR neighbour detail",
       R"({"127.0.0.2":{"remoteAs":65002,"nbrDesc":"Caf)"
       "\xe9"
       R"( b","hostname":"r)"
       "\xe9"
       R"(mote","bgpState":"Established"}})",
       frrDetail,
       {caf, "65002"}},
      {"FRR interfaces",
       R"({"eth0":{"administrativeStatus":"up","description":"Caf)"
       "\xe9"
       R"( b"},"lo":{"administrativeStatus":"up"}})",
       [](std::string_view out) { return interfaceLines(frr::parseFRRInterfacesJSON(out)); },
       {"eth0: " + caf, "lo: "}},
      {"EOS eAPI reply",
       R"({"jsonrpc":"2.0","id":"1","result":[{"interfaces":{
           "Ethernet1":{"description":"Caf)"
       "\xe9"
       R"( b"},"Ethernet2":{"description":"Caf)"
       "\xc3\xa9"
       R"( b"}}}]})",
       eosReply,
       {caf, "Caf\xc3\xa9 b"}},
      {"VyOS API reply",
       R"({"success":true,"error":null,"data":{"interfaces":{"ethernet":{
           "eth0":{"description":"Caf)"
       "\xe9"
       R"( b"},"eth1":{"description":"up"}}}}})",
       vyosAPI,
       {"eth0: " + caf, "eth1: up"}},
      {"VyOS ip -j addresses",
       R"([{"ifname":"eth0","ifalias":"Caf)"
       "\xe9"
       R"( b","flags":["UP"],"operstate":"UP","addr_info":[]},
           {"ifname":"eth1","flags":["UP"],"operstate":"UP","addr_info":[]}])",
       [](std::string_view out) { return interfaceLines(vyos::parseIPJSONInterfaces(out)); },
       {"eth0: " + caf, "eth1: "}},
      {"SR Linux gNMI interfaces",
       R"({"interface":[{"name":"ethernet-1/1","description":"Caf)"
       "\xe9"
       R"( b"},{"name":"ethernet-1/2"}]})",
       [](std::string_view out) -> std::vector<std::string> {
         auto list = srlinux::decodeInterfaces(std::string(out));
         if (!list) return {list.error().message()};
         std::vector<std::string> got;
         for (const auto& i : *list) got.push_back(i.name + ": " + i.description);
         return got;
       },
       {"ethernet-1/1: " + caf, "ethernet-1/2: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(base::IsValidUTF8(c.reply));
    EXPECT_EQ(c.read(c.reply), c.want);
  }
}

template <class Map>
std::vector<std::string> entries(const Map& m) {
  std::vector<std::string> got;
  for (const auto& [name, list] : m) {
    std::string line = name + ":";
    for (const auto& e : list) line += " " + e;
    got.push_back(std::move(line));
  }
  return got;
}

struct NameCase {
  const char* what;
  Read read;
  std::string text;
  std::vector<std::string> want;
};

// Latin-1 bytes stay in the name as the router printed them (the reply to the core replaces
// them when it is written); a valid UTF-8 name comes out byte for byte.
TEST(RouterText, NamesAreTakenWholeWhateverTheirBytes) {
  const NameCase cases[] = {
      {"IOS XE route maps",
       [](std::string_view t) { return iosxe::ParseIosXePolicyNames(t); },
       "route-map RM-Caf\xe9 permit 10\nroute-map RM-Caf\xc3\xa9 permit 10\n",
       {"RM-Caf\xc3\xa9", "RM-Caf\xe9"}},
      {"IOS XE prefix list and its entries",
       [](std::string_view t) { return entries(iosxe::ParseIosXePrefixEntries(t)); },
       "ip prefix-list PL-\xc9TAGE seq 5 permit 10.0.0.0/8 le 24\n"
       "ip prefix-list PL-\xc3\x89TAGE seq 5 permit 10.1.0.0/16\n",
       {"PL-\xc3\x89TAGE: 10.1.0.0/16|16|16", "PL-\xc9TAGE: 10.0.0.0/8|8|24"}},
      {"IOS XE neighbour description",
       [](std::string_view t) -> std::vector<std::string> {
         auto d = iosxe::ParseIOSXENeighborDetail(t, "127.0.0.2");
         if (!d) return {d.error().message()};
         return {d->PeerDescription};
       },
       "BGP neighbor is 127.0.0.2,  remote AS 65002, external link\n"
       " Description: Caf\xe9 b\n"
       "  BGP state = Established, up for 01:02:03\n",
       {"Caf\xe9 b"}},
      {"EOS route maps",
       [](std::string_view t) { return eos::ParseEosPolicyNames(t); },
       "route-map RM-Caf\xe9 permit 10\nroute-map RM-Caf\xc3\xa9 permit 10\n",
       {"RM-Caf\xc3\xa9", "RM-Caf\xe9"}},
      {"EOS prefix list and its entries",
       [](std::string_view t) { return entries(eos::ParseEosPrefixEntries(t)); },
       "ip prefix-list PL-\xc9TAGE\n   seq 10 permit 10.0.0.0/8 le 24\n"
       "ip prefix-list PL-\xc3\x89TAGE\n   seq 10 permit 10.1.0.0/16\n",
       {"PL-\xc3\x89TAGE: 10.1.0.0/16|16|16", "PL-\xc9TAGE: 10.0.0.0/8|8|24"}},
      {"IOS XR route policies",
       [](std::string_view t) { return iosxr::ParseIosXrPolicyNames(t); },
       "route-policy RP-Caf\xe9\n  pass\nend-policy\n"
       "route-policy RP-Caf\xc3\xa9\n  pass\nend-policy\n",
       {"RP-Caf\xc3\xa9", "RP-Caf\xe9"}},
      {"FRR prefix list and its entries",
       [](std::string_view t) { return entries(frr::ParseFrrPrefixEntries(t)); },
       "ip prefix-list PL-\xc9TAGE seq 5 permit 10.0.0.0/8 le 24\n"
       "ip prefix-list PL-\xc3\x89TAGE seq 5 permit 10.1.0.0/16\n",
       {"PL-\xc3\x89TAGE: 10.1.0.0/16|16|16", "PL-\xc9TAGE: 10.0.0.0/8|8|24"}},
      {"VyOS route maps",
       [](std::string_view t) {
         return vyos::extractRouteMapNames(t).value_or(vyos::NameList{"none"});
       },
       "set policy route-map 'RM-Caf\xe9' rule 10 action 'permit'\n"
       "set policy route-map RM-Caf\xc3\xa9 rule 10 action 'permit'\n",
       {"RM-Caf\xc3\xa9", "RM-Caf\xe9"}},
      {"RouterOS filter chains and their prefixes",
       [](std::string_view) {
         return entries(mikrotik::ParseMikrotikPrefixEntries(
             {{{"chain", "PL-\xc9TAGE"},
               {"rule", "if (dst in 10.0.0.0/8 && dst-len in 8-24) { accept }"}},
              {{"chain", "PL-\xc3\x89TAGE"}, {"rule", "if (dst in 10.1.0.0/16) { accept }"}}}));
       },
       "",
       {"PL-\xc3\x89TAGE: 10.1.0.0/16|16|16", "PL-\xc9TAGE: 10.0.0.0/8|8|24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.read(c.text);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    for (const auto& name : got) {
      // What the core is sent: the same bytes where they are UTF-8, U+FFFD where they are not.
      const std::string sent = Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ(sent, Json(base::ToValidUTF8(name)).dump()) << base::Quote(name);
    }
  }
}

}  // namespace
}  // namespace nimbrook::drivers
