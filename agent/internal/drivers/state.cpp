#include "internal/drivers/state.h"

namespace nimbrook::drivers {

namespace {

// Keys that are left out when their value is empty, zero or false.
template <class T>
void omitEmpty(Json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}
void omitZero(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void omitFalse(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// A list that is always written: null when never set, otherwise an array (possibly empty).
template <class T>
void nullable(Json& j, const char* key, const std::optional<std::vector<T>>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

void DeviceState::NoteDomainError(std::string_view domain, const std::optional<base::Error>& err) {
  if (domain.empty()) return;
  if (!DomainErrors) DomainErrors.emplace();
  std::string key(domain);
  if (DomainErrors->contains(key)) return;
  DomainErrors->emplace(std::move(key), err ? err->message() : "not collected");
}

void to_json(Json& j, const BGPNeighborState& v) {
  j = Json::object();
  j["PeerIP"] = v.PeerIP;
  j["State"] = v.State;
  j["ASN"] = v.ASN;
  j["ReceivedPrefixes"] = v.ReceivedPrefixes;
  j["AdvertisedPrefixes"] = v.AdvertisedPrefixes;
  j["Uptime"] = v.Uptime;
  j["UptimeSeconds"] = v.UptimeSeconds;
  omitEmpty(j, "vrf", v.VRF);
}

void to_json(Json& j, const BGPNeighborAF& v) {
  j = Json::object();
  j["family"] = v.Family;
  omitZero(j, "accepted", v.Accepted);
  omitZero(j, "advertised", v.Advertised);
  omitZero(j, "max_prefix", v.MaxPrefix);
  omitZero(j, "max_prefix_threshold", v.MaxPrefixThreshold);
  omitZero(j, "route_refresh_sent", v.RouteRefreshSent);
  omitZero(j, "route_refresh_received", v.RouteRefreshRecv);
}

void to_json(Json& j, const BGPNeighborDetail& v) {
  j = Json::object();
  j["peer_ip"] = v.PeerIP;
  omitEmpty(j, "peer_asn", v.PeerASN);
  omitEmpty(j, "peer_router_id", v.PeerRouterID);
  omitEmpty(j, "peer_description", v.PeerDescription);
  omitEmpty(j, "peer_group", v.PeerGroup);
  omitEmpty(j, "local_ip", v.LocalIP);
  omitEmpty(j, "local_asn", v.LocalASN);
  omitEmpty(j, "local_router_id", v.LocalRouterID);
  omitEmpty(j, "state", v.State);
  omitEmpty(j, "uptime", v.Uptime);
  omitEmpty(j, "last_state_change", v.LastStateChange);
  omitZero(j, "connections_up", v.ConnectionsUp);
  omitZero(j, "connections_down", v.ConnectionsDown);
  omitEmpty(j, "last_error", v.LastError);
  omitEmpty(j, "last_error_code", v.LastErrorCode);
  omitZero(j, "hold_time_configured", v.HoldTimeConfigured);
  omitZero(j, "hold_time_negotiated", v.HoldTimeNegotiated);
  omitZero(j, "keepalive_configured", v.KeepaliveConfigured);
  omitZero(j, "keepalive_negotiated", v.KeepaliveNegotiated);
  omitEmpty(j, "capabilities", v.Capabilities);
  omitZero(j, "messages_received", v.MessagesReceived);
  omitZero(j, "messages_sent", v.MessagesSent);
  omitZero(j, "updates_received", v.UpdatesReceived);
  omitZero(j, "updates_sent", v.UpdatesSent);
  omitEmpty(j, "address_families", v.AddressFamilies);
  omitEmpty(j, "raw_text", v.RawText);
}

void to_json(Json& j, const DiscoveredInterface& v) {
  j = Json::object();
  j["name"] = v.Name;
  omitEmpty(j, "kind", v.Kind);
  omitEmpty(j, "description", v.Description);
  j["admin_up"] = v.AdminUp;
  j["oper_up"] = v.OperUp;
  omitZero(j, "mtu", v.MTU);
  omitZero(j, "vlan", v.VLAN);
  omitEmpty(j, "ipv4", v.IPv4);
  omitEmpty(j, "ipv6", v.IPv6);
  omitEmpty(j, "parent", v.Parent);
  omitEmpty(j, "lag_members", v.LAGMembers);
  omitEmpty(j, "trunk_vlans", v.TrunkVlans);
  omitEmpty(j, "vrf", v.VRF);
}

void to_json(Json& j, const DiscoveredNeighbor& v) {
  j = Json::object();
  j["peer_ip"] = v.PeerIP;
  j["peer_asn"] = v.PeerASN;
  omitEmpty(j, "description", v.Description);
  omitEmpty(j, "group", v.Group);
  omitEmpty(j, "address_families", v.AddressFamilies);
  omitZero(j, "max_prefix_v4", v.MaxPrefixV4);
  omitZero(j, "max_prefix_v6", v.MaxPrefixV6);
  omitEmpty(j, "import_policies", v.ImportPolicies);
  omitEmpty(j, "export_policies", v.ExportPolicies);
  omitEmpty(j, "local_address", v.LocalAddress);
  omitZero(j, "multihop", v.Multihop);
  omitFalse(j, "auth_key_present", v.AuthKeyPresent);
  omitFalse(j, "passive", v.Passive);
  omitZero(j, "local_as", v.LocalAS);
}

void to_json(Json& j, const DiscoveredPeerGroup& v) {
  j = Json::object();
  j["name"] = v.Name;
  omitEmpty(j, "type", v.Type);
  omitZero(j, "local_as", v.LocalAS);
  omitEmpty(j, "import_policies", v.ImportPolicies);
  omitEmpty(j, "export_policies", v.ExportPolicies);
  omitEmpty(j, "address_families", v.AddressFamilies);
  j["neighbor_count"] = v.NeighborCount;
  omitEmpty(j, "cluster", v.Cluster);
  omitFalse(j, "bfd_enabled", v.BfdEnabled);
  omitFalse(j, "graceful_restart", v.GracefulRestart);
}

void to_json(Json& j, const DiscoveredCommunity& v) {
  j = Json::object();
  j["name"] = v.Name;
  nullable(j, "members", v.Members);
  j["type"] = v.Type;
}

void to_json(Json& j, const DiscoveredPrefixEntry& v) {
  j = Json::object();
  j["prefix"] = v.Prefix;
  omitZero(j, "ge", v.GE);
  omitZero(j, "le", v.LE);
}

void to_json(Json& j, const DiscoveredPrefixList& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["family"] = v.Family;
  nullable(j, "entries", v.Entries);
}

void to_json(Json& j, const DiscoveredASPathEntry& v) { j = Json{{"regex", v.Regex}}; }

void to_json(Json& j, const DiscoveredASPathFilter& v) {
  j = Json::object();
  j["name"] = v.Name;
  nullable(j, "entries", v.Entries);
}

void to_json(Json& j, const DiscoveredPolicyTerm& v) {
  j = Json::object();
  omitEmpty(j, "name", v.Name);
  omitEmpty(j, "match", v.Match);
  omitEmpty(j, "action", v.Action);
  omitEmpty(j, "set", v.Set);
}

void to_json(Json& j, const DiscoveredPolicy& v) {
  j = Json::object();
  j["name"] = v.Name;
  nullable(j, "terms", v.Terms);
}

void to_json(Json& j, const DiscoveredOriginatedDefault& v) {
  j = Json::object();
  j["family"] = v.Family;
  j["type"] = v.Type;
}

void to_json(Json& j, const DiscoveredConfig& v) {
  j = Json::object();
  j["platform"] = v.Platform;
  j["collected_at"] = v.CollectedAt;
  nullable(j, "neighbors", v.Neighbors);
  nullable(j, "peer_groups", v.PeerGroups);
  nullable(j, "communities", v.Communities);
  nullable(j, "prefix_lists", v.PrefixLists);
  nullable(j, "as_path_filters", v.ASPathFilters);
  nullable(j, "policies", v.Policies);
  nullable(j, "interfaces", v.Interfaces);
  omitEmpty(j, "raw_config", v.RawConfig);
  omitEmpty(j, "originated_defaults", v.OriginatedDefaults);
}

void to_json(Json& j, const ObservedStaticRoute& v) {
  j = Json::object();
  j["vrf"] = v.VRF;
  j["prefix"] = v.Prefix;
  j["type"] = v.Type;
  j["next_hop"] = v.NextHop;
}

void to_json(Json& j, const ObservedIGP& v) {
  j = Json::object();
  j["protocol"] = v.Protocol;
  j["instance"] = v.Instance;
  nullable(j, "interfaces", v.Interfaces);
}

void to_json(Json& j, const ObservedMPLS& v) {
  j = Json::object();
  nullable(j, "protocols", v.Protocols);
  nullable(j, "interfaces", v.Interfaces);
}

}  // namespace nimbrook::drivers
