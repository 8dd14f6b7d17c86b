// Readers of the switch's JSON answers: generic values, BGP summaries and per-VRF neighbours,
// interfaces, addresses, switchports and VLANs.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::eos {
namespace {

constexpr double kMaxInt = 9223372036854775807.0;

int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kMaxInt) return std::numeric_limits<int64_t>::max();
  if (d <= -kMaxInt) return std::numeric_limits<int64_t>::min();
  return int64_t(d);  // toward zero
}

// A JSON number truncated toward zero; anything else 0.
int64_t numberOf(const JSON* v) {
  if (v == nullptr) return 0;
  switch (v->type()) {
    case JSON::value_t::number_integer:
      return v->get<int64_t>();
    case JSON::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                               : int64_t(u);
    }
    case JSON::value_t::number_float:
      return truncated(v->get<double>());
    default:
      return 0;
  }
}

bool isNumber(const JSON* v) { return v != nullptr && v->is_number(); }

const JSON* member(const JSON& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const JSON* objectMember(const JSON& obj, std::string_view name) {
  const JSON* v = member(obj, name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string textOf(const JSON& obj, std::string_view name) {
  return stringFromJSON(member(obj, name));
}

// A whole text of decimal digits (optional sign), as a number; nothing otherwise.
std::optional<int64_t> atoiStrict(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t upSeconds(const std::string& state, const JSON* upDown, base::WallTime now) {
  if (!isNumber(upDown) || upDown->get<double>() <= 0) return 0;
  if (base::ToLowerASCII(state) != "established") return 0;
  int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t v = nowS - numberOf(upDown);
  return v < 0 ? 0 : v;
}

}  // namespace

const JSON* deepGet(const JSON* v, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (v == nullptr || !v->is_object()) return nullptr;
    auto it = v->find(n);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

std::string stringFromJSON(const JSON* v) {
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

int64_t intFromJSON(const JSON* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return numberOf(v);
  if (!v->is_string()) return 0;
  std::string_view s = v->get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t out = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (out > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    out = out * 10 + d;
  }
  return neg ? -out : out;
}

InterfaceClass eosClassifyInterface(std::string_view name) {
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    auto vlan = atoiStrict(name.substr(dot + 1));
    return {drivers::kKindSubinterface, std::string(name.substr(0, dot)), vlan.value_or(0)};
  }
  if (name.starts_with("Loopback")) return {drivers::kKindLoopback, "", 0};
  if (name.starts_with("Port-Channel")) return {drivers::kKindLAG, "", 0};
  if (name.starts_with("Management")) return {drivers::kKindMgmt, "", 0};
  if (name.starts_with("Vlan")) return {drivers::kKindOther, "", 0};
  if (name.starts_with("Ethernet")) return {drivers::kKindPhysical, "", 0};
  return {drivers::kKindOther, "", 0};
}

std::string eosIPToCIDR(const JSON& addr) {
  std::string a = textOf(addr, "address");
  if (a.empty() || a == "0.0.0.0") return "";
  int64_t len = 0;
  if (const JSON* m = member(addr, "maskLen"); isNumber(m)) {
    len = numberOf(m);
  } else if (const JSON* m2 = member(addr, "masklen"); isNumber(m2)) {
    len = numberOf(m2);
  } else if (const JSON* s = member(addr, "subnet"); s != nullptr && s->is_string()) {
    std::string_view sub = s->get_ref<const std::string&>();
    size_t slash = sub.rfind('/');
    if (slash != std::string_view::npos) len = atoiStrict(sub.substr(slash + 1)).value_or(0);
  }
  return fmt::format("{}/{}", a, len);
}

std::vector<drivers::BGPNeighborState> eosExtractPeers(const JSON& summary, base::WallTime now) {
  std::vector<drivers::BGPNeighborState> out;
  const JSON* peers = deepGet(&summary, {"vrfs", "default", "peers"});
  if (peers == nullptr || !peers->is_object()) return out;
  for (const auto& [ip, p] : peers->items()) {
    if (!p.is_object()) continue;
    drivers::BGPNeighborState n;
    n.PeerIP = base::ToLowerASCII(ip);
    n.State = textOf(p, "peerState");
    n.ASN = drivers::PlainASN(textOf(p, "asn"));
    n.ReceivedPrefixes = numberOf(member(p, "prefixAccepted"));
    n.AdvertisedPrefixes = numberOf(member(p, "prefixAdvertised"));
    n.UptimeSeconds = upSeconds(n.State, member(p, "upDownTime"), now);
    out.push_back(std::move(n));
  }
  return out;
}

void parseEOSBGPNeighbors(const JSON& answer, NeighborTable& table, base::WallTime now) {
  const JSON* vrfs = objectMember(answer, "vrfs");
  if (vrfs == nullptr) return;
  for (const auto& [vrfName, vrf] : vrfs->items()) {
    const JSON* list = member(vrf, "peerList");
    if (list == nullptr || !list->is_array()) continue;
    const std::string vrfKey = vrfName == "default" ? "" : vrfName;
    for (const JSON& p : *list) {
      if (!p.is_object()) continue;
      std::string addr = textOf(p, "peerAddress");
      if (addr.empty()) continue;
      auto [it, fresh] = table.try_emplace({vrfKey, addr});
      drivers::BGPNeighborState& n = it->second;
      if (fresh) {
        n.PeerIP = addr;
        n.VRF = vrfKey;
      }
      if (std::string asn = textOf(p, "asn"); !asn.empty()) {
        n.ASN = drivers::PlainASN(asn);
      } else if (const JSON* a = member(p, "asn"); isNumber(a)) {
        n.ASN = fmt::format("{}", numberOf(a));
      }
      n.State = textOf(p, "state");
      n.UptimeSeconds = upSeconds(n.State, member(p, "upDownTime"), now);
      n.ReceivedPrefixes += numberOf(member(p, "prefixesAccepted"));
      n.AdvertisedPrefixes += numberOf(member(p, "prefixesSent"));
    }
  }
}

std::vector<drivers::BGPNeighborState> nonDefaultVRFNeighbors(const NeighborTable& table) {
  std::vector<drivers::BGPNeighborState> out;
  for (const auto& [key, n] : table) {  // the map's order: VRF, then address
    if (!key.first.empty()) out.push_back(n);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseEOSv6Addresses(const JSON* answer) {
  std::map<std::string, std::vector<std::string>> out;
  if (answer == nullptr) return out;
  const JSON* ifs = objectMember(*answer, "interfaces");
  if (ifs == nullptr) return out;
  for (const auto& [name, intf] : ifs->items()) {
    if (!intf.is_object()) continue;
    const JSON* addrs = member(intf, "addresses");
    if (addrs == nullptr || !addrs->is_array()) continue;
    for (const JSON& a : *addrs) {
      if (!a.is_object()) continue;
      if (std::string c = eosIPToCIDR(a); !c.empty()) out[name].push_back(std::move(c));
    }
  }
  return out;
}

std::vector<drivers::DiscoveredInterface> parseEOSInterfaces(const JSON* interfaces,
                                                             const JSON* ipv6) {
  std::vector<drivers::DiscoveredInterface> out;
  if (interfaces == nullptr) return out;
  const JSON* ifs = objectMember(*interfaces, "interfaces");
  if (ifs == nullptr) return out;
  auto v6 = parseEOSv6Addresses(ipv6);
  for (const auto& [name, intf] : ifs->items()) {
    if (!intf.is_object()) continue;
    drivers::DiscoveredInterface d;
    d.Name = name;
    InterfaceClass c = eosClassifyInterface(name);
    d.Kind = c.Kind;
    d.Parent = c.Parent;
    d.VLAN = c.VLAN;
    d.Description = textOf(intf, "description");
    d.AdminUp = base::ToLowerASCII(textOf(intf, "interfaceStatus")) != "disabled";
    d.OperUp = base::ToLowerASCII(textOf(intf, "lineProtocolStatus")) == "up";
    d.MTU = numberOf(member(intf, "mtu"));
    if (const JSON* list = member(intf, "interfaceAddress"); list != nullptr && list->is_array()) {
      for (const JSON& ia : *list) {
        if (!ia.is_object()) continue;
        if (const JSON* p = objectMember(ia, "primaryIp")) {
          if (std::string cidr = eosIPToCIDR(*p); !cidr.empty()) d.IPv4.push_back(std::move(cidr));
        }
        if (const JSON* sec = objectMember(ia, "secondaryIps")) {
          std::vector<std::string> more;
          for (const auto& [k, s] : sec->items()) {
            if (!s.is_object()) continue;
            if (std::string cidr = eosIPToCIDR(s); !cidr.empty()) more.push_back(std::move(cidr));
          }
          std::sort(more.begin(), more.end());
          d.IPv4.insert(d.IPv4.end(), more.begin(), more.end());
        }
      }
    }
    if (auto it = v6.find(name); it != v6.end()) d.IPv6 = it->second;
    if (const JSON* members = objectMember(intf, "memberInterfaces");
        members && !members->empty()) {
      for (const auto& [m, unused] : members->items()) d.LAGMembers.push_back(m);
      std::sort(d.LAGMembers.begin(), d.LAGMembers.end());
    }
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::vector<int64_t> parseEOSVlanIDs(const JSON* vlans) {
  std::vector<int64_t> out;
  if (vlans == nullptr) return out;
  const JSON* obj = objectMember(*vlans, "vlans");
  if (obj == nullptr) return out;
  for (const auto& [name, unused] : obj->items()) {
    if (auto id = atoiStrict(name)) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> expandEOSVlanRange(std::string_view text,
                                        const std::vector<int64_t>& existing) {
  std::vector<int64_t> out;
  std::string_view t = base::TrimSpace(text);
  const std::string upper = base::ToLowerASCII(t);
  if (t.empty() || upper == "none") return out;
  if (upper == "all") {
    for (int64_t id : existing) {
      if (id != 1) out.push_back(id);
    }
    return out;
  }
  std::unordered_set<int64_t> seen;
  auto add = [&](int64_t v) {
    if (v >= 1 && v <= 4094 && seen.insert(v).second) out.push_back(v);
  };
  for (size_t pos = 0; pos <= t.size();) {
    size_t comma = t.find(',', pos);
    if (comma == std::string_view::npos) comma = t.size();
    std::string_view item = base::TrimSpace(t.substr(pos, comma - pos));
    pos = comma + 1;
    if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      auto lo = atoiStrict(base::TrimSpace(item.substr(0, dash)));
      auto hi = atoiStrict(base::TrimSpace(item.substr(dash + 1)));
      if (!lo || !hi || *hi < *lo || *hi - *lo > 4094) continue;
      for (int64_t v = std::max<int64_t>(*lo, 1); v <= std::min<int64_t>(*hi, 4094); ++v) add(v);
    } else if (auto v = atoiStrict(item)) {
      add(*v);
    }
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> parseEOSSwitchports(const JSON* switchports,
                                                                const JSON* vlans) {
  std::map<std::string, std::vector<int64_t>> out;
  if (switchports == nullptr) return out;
  const JSON* ports = objectMember(*switchports, "switchports");
  if (ports == nullptr) return out;
  const auto existing = parseEOSVlanIDs(vlans);
  for (const auto& [name, port] : ports->items()) {
    if (!port.is_object()) continue;
    if (const JSON* en = member(port, "enabled"); en != nullptr && en->is_boolean() && !*en) {
      continue;
    }
    const JSON* info = objectMember(port, "switchportInfo");
    if (info == nullptr) continue;
    const std::string mode = base::ToLowerASCII(textOf(*info, "mode"));
    std::vector<int64_t> ids;
    if (mode == "trunk") {
      ids = expandEOSVlanRange(textOf(*info, "trunkAllowedVlans"), existing);
    } else if (mode == "access") {
      if (int64_t id = numberOf(member(*info, "accessVlanId")); id > 0) ids.push_back(id);
    } else {
      continue;
    }
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    out[name] = std::move(ids);
  }
  return out;
}

// ---- BGP neighbour detail ----

std::string eosCapabilityName(std::string_view m) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"grCaps", "graceful-restart"},
      {"addPathsCaps", "add-paths"},
      {"fourOctetAsnCap", "4-byte-asn"},
      {"routeRefreshCap", "route-refresh"},
      {"sendEorMessages", "end-of-rib"},
      {"multiprotocolCaps", "multiprotocol"},
      {"enhancedRouteRefreshCap", "enhanced-route-refresh"},
  };
  for (const auto& [from, to] : kNames) {
    if (m == from) return std::string(to);
  }
  return std::string(m);
}

bool eosSameAddress(std::string_view printed, std::string_view asked) {
  // A link-local peer is printed with its interface ("fe80::1%Et1"); a job names none.
  if (const size_t pct = printed.find('%'); pct != std::string_view::npos) {
    printed = printed.substr(0, pct);
  }
  return drivers::SameAddress(printed, asked);
}

const JSON* eosDefaultVRFPeer(const JSON& neighbors, std::string_view peer) {
  const JSON* list = deepGet(&neighbors, {"vrfs", "default", "peerList"});
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const JSON& e : *list) {
    const JSON* a = member(e, "peerAddress");
    if (a != nullptr && a->is_string() && eosSameAddress(a->get_ref<const std::string&>(), peer)) {
      return &e;
    }
  }
  return nullptr;
}

bool parseEOSNeighborDetail(const JSON& summary, const JSON& neighbors, const std::string& peer,
                            drivers::BGPNeighborDetail& d) {
  d = drivers::BGPNeighborDetail{};
  d.PeerIP = peer;
  int64_t accepted = 0, advertised = 0;
  if (const JSON* peers = deepGet(&summary, {"vrfs", "default", "peers"});
      peers != nullptr && peers->is_object()) {
    for (const auto& [key, p] : peers->items()) {
      if (!p.is_object() || !eosSameAddress(key, peer)) continue;
      accepted = intFromJSON(member(p, "prefixAccepted"));
      advertised = intFromJSON(member(p, "prefixAdvertised"));
      break;
    }
  }
  const JSON* n = eosDefaultVRFPeer(neighbors, peer);
  if (n == nullptr) return false;
  const JSON& o = *n;
  d.PeerASN = drivers::PlainASN(textOf(o, "asn"));
  d.PeerRouterID = textOf(o, "routerId");
  d.PeerDescription = textOf(o, "description");
  d.PeerGroup = textOf(o, "peerGroupName");
  d.LocalASN = drivers::PlainASN(textOf(o, "localAsn"));
  d.LocalRouterID = textOf(o, "localRouterId");
  d.State = textOf(o, "state");
  d.HoldTimeConfigured = intFromJSON(member(o, "configHoldTime"));
  d.HoldTimeNegotiated = intFromJSON(member(o, "holdTime"));
  d.KeepaliveConfigured = intFromJSON(member(o, "configKeepaliveTime"));
  d.KeepaliveNegotiated = intFromJSON(member(o, "keepaliveTime"));
  d.MessagesReceived = intFromJSON(member(o, "lastRcvd"));
  d.MessagesSent = intFromJSON(member(o, "lastSent"));
  if (int64_t up = intFromJSON(member(o, "establishedTransitions")); up > 0) d.ConnectionsUp = up;
  if (std::string code = textOf(o, "lastErrorRcvdCode"); !code.empty()) {
    d.LastErrorCode = code;
    std::string sub = textOf(o, "lastErrorRcvdSubcode");
    d.LastError = !sub.empty() && sub != code ? fmt::format("{}: {}", code, sub) : code;
  } else if (std::string code2 = textOf(o, "lastErrorCode"); !code2.empty()) {
    d.LastError = code2;
    d.LastErrorCode = code2;
  }
  if (const JSON* caps = objectMember(o, "neighborCapabilities")) {
    for (const auto& [name, cap] : caps->items()) {
      const JSON* en = member(cap, "enabled");
      if (en != nullptr && en->is_boolean() && en->get<bool>()) {
        d.Capabilities.push_back(eosCapabilityName(name));
      }
    }
  }
  drivers::BGPNeighborAF af;
  af.Family = peer.find(':') != std::string::npos ? "ipv6-unicast" : "ipv4-unicast";
  af.Accepted = accepted;
  af.Advertised = advertised;
  d.AddressFamilies.push_back(std::move(af));
  return true;
}

}  // namespace nimbrook::eos
