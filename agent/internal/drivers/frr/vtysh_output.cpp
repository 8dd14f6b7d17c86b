#include "internal/drivers/frr/vtysh_output.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/drivers/driver.h"

namespace nimbrook::frr {

namespace {

using nlohmann::json;

// Typed field reads: absent or null leaves the field alone; any other type is a decoding
// failure of the whole document, as the readers promise.
bool readInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The object under key, nullptr when absent or null; false when of another type.
bool readObject(const json& obj, const char* key, const json*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

struct summaryPeer {
  std::string addr;
  int64_t remoteAs = 0, uptimeMsec = 0, pfxRcd = 0, pfxSnt = 0;
  std::string state, uptime;
};

struct summaryVRF {
  std::optional<std::vector<summaryPeer>> v4, v6;
};

bool decodeAF(const json& af, std::optional<std::vector<summaryPeer>>& out) {
  if (!af.is_object()) return false;
  std::vector<summaryPeer> peers;
  const json* p = nullptr;
  if (!readObject(af, "peers", p)) return false;
  if (p != nullptr) {
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it->is_null()) {
        peers.push_back({.addr = it.key()});
        continue;
      }
      if (!it->is_object()) return false;
      summaryPeer sp{.addr = it.key()};
      if (!readInt(*it, "remoteAs", sp.remoteAs) || !readText(*it, "state", sp.state) ||
          !readText(*it, "peerUptime", sp.uptime) ||
          !readInt(*it, "peerUptimeMsec", sp.uptimeMsec) || !readInt(*it, "pfxRcd", sp.pfxRcd) ||
          !readInt(*it, "pfxSnt", sp.pfxSnt)) {
        return false;
      }
      peers.push_back(std::move(sp));
    }
  }
  out = std::move(peers);
  return true;
}

bool decodeSummary(const json& v, summaryVRF& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto [key, part] : {std::pair{"ipv4Unicast", &out.v4}, std::pair{"ipv6Unicast", &out.v6}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!decodeAF(*it, *part)) return false;
  }
  return true;
}

// mergeFRRBGPSummary: one state per address within the VRF; counts add up over families.
void mergeFRRBGPSummary(const summaryVRF& s, const std::string& vrf, NeighborMap& merged) {
  for (const auto* part : {&s.v4, &s.v6}) {
    if (!*part) continue;
    for (const auto& p : **part) {
      auto [it, fresh] = merged.try_emplace(FRRBGPNeighborKey{vrf, p.addr});
      auto& st = it->second;
      if (fresh) st.PeerIP = p.addr;
      st.VRF = vrf;
      st.ASN = std::to_string(p.remoteAs);
      st.State = p.state.empty() ? "Established" : p.state;
      if (!p.uptime.empty()) st.Uptime = p.uptime;
      if (p.uptimeMsec > 0) st.UptimeSeconds = p.uptimeMsec / 1000;
      st.ReceivedPrefixes += p.pfxRcd;
      st.AdvertisedPrefixes += p.pfxSnt;
    }
  }
}

json parseJSON(std::string_view text) { return json::parse(text, nullptr, false); }

drivers::DriverError notPresent(std::string_view op) { return drivers::ErrUnsupported(op, "frr"); }

// spare: bytes readable after the end of out (the owning string's unused capacity). With
// enough of them the document is read in place; otherwise it is copied once with padding.
std::optional<std::vector<std::string>> routeKeys(std::string_view out, size_t spare,
                                                  std::string_view field) {
  std::string_view text = StripVtyshPrefix(out);
  spare += static_cast<size_t>((out.data() + out.size()) - (text.data() + text.size()));
  simdjson::ondemand::parser parser;
  simdjson::padded_string copy;
  simdjson::ondemand::document doc;
  simdjson::error_code err;
  if (spare >= simdjson::SIMDJSON_PADDING) {
    err = parser.iterate(text.data(), text.size(), text.size() + spare).get(doc);
  } else {
    copy = simdjson::padded_string(text);
    err = parser.iterate(copy).get(doc);
  }
  if (err != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string> keys;
  for (auto field_result : top) {
    simdjson::ondemand::field f;
    if (std::move(field_result).get(f) != simdjson::SUCCESS) return std::nullopt;
    std::string_view k;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS) return std::nullopt;
    if (k != field) continue;
    simdjson::ondemand::value v = f.value();
    if (v.is_null()) {
      keys.clear();
      continue;
    }
    simdjson::ondemand::object routes;
    if (v.get_object().get(routes) != simdjson::SUCCESS) return std::nullopt;
    keys.clear();
    for (auto r : routes) {
      simdjson::ondemand::field rf;
      if (std::move(r).get(rf) != simdjson::SUCCESS) return std::nullopt;
      std::string_view prefix;
      if (rf.unescaped_key().get(prefix) != simdjson::SUCCESS) return std::nullopt;
      keys.emplace_back(prefix);
    }
  }
  return keys;
}

}  // namespace

std::string_view StripVtyshPrefix(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  if (t.empty() || t.front() == '{' || t.front() == '[') return t;
  size_t i = t.find_first_of("{[");
  if (i == std::string_view::npos) return t;
  return t.substr(i);
}

bool ParseFRRBGPSummaryAllVRFsJSON(std::string_view out, NeighborMap& merged) {
  const json doc = parseJSON(StripVtyshPrefix(out));
  if (doc.is_discarded()) return false;
  // Read at all: the VRF-keyed form decoded (with or without peers), or the single-VRF form
  // holds an address family.
  bool vrfForm = false;
  if (doc.is_object()) {
    std::vector<std::pair<std::string, summaryVRF>> vrfs;
    bool ok = true, anyPart = false;
    for (auto it = doc.begin(); it != doc.end() && ok; ++it) {
      summaryVRF s;
      ok = decodeSummary(*it, s);
      anyPart = anyPart || s.v4 || s.v6;
      vrfs.emplace_back(it.key() == "default" ? "" : it.key(), std::move(s));
    }
    if (ok && anyPart) {
      for (const auto& [vrf, s] : vrfs) mergeFRRBGPSummary(s, vrf, merged);
      return true;
    }
    vrfForm = ok;
  }
  summaryVRF single;
  if (!doc.is_object() || !decodeSummary(doc, single)) return vrfForm;
  mergeFRRBGPSummary(single, "", merged);
  return vrfForm || single.v4 || single.v6;
}

base::Result<drivers::BGPNeighborDetail> ParseFRRNeighborDetailJSON(std::string_view out,
                                                                    std::string_view peer) {
  const json doc = parseJSON(StripVtyshPrefix(out));
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Failf("parse json: {}",
                       doc.is_discarded() ? "invalid JSON document" : "document is not an object");
  }
  if (auto it = doc.find("bgpNoSuchNeighbor");
      it != doc.end() && it->is_boolean() && it->get<bool>()) {
    return base::Fail(notPresent("GetNeighborDetail (peer not present)"));
  }
  const json* chosen = nullptr;
  if (auto it = doc.find(std::string(peer)); it != doc.end()) {
    chosen = &*it;
  } else if (doc.size() == 1) {
    if (!doc.begin()->is_object()) {
      return base::Fail(notPresent(
          fmt::format("GetNeighborDetail (peer not present, response={})", doc.begin().key())));
    }
    chosen = &*doc.begin();
  } else {
    return base::Fail(notPresent("GetNeighborDetail (peer not present)"));
  }
  if (!chosen->is_object()) return base::Failf("parse peer json: neighbour value is not an object");
  const json& p = *chosen;
  drivers::BGPNeighborDetail d;
  d.PeerIP = std::string(peer);
  int64_t remoteAs = 0, localAs = 0, holdCfg = 0, hold = 0, kaCfg = 0, ka = 0;
  const json* caps = nullptr;
  const json* afs = nullptr;
  bool ok = readInt(p, "remoteAs", remoteAs) && readInt(p, "localAs", localAs) &&
            readText(p, "nbrDesc", d.PeerDescription) && readText(p, "peerGroup", d.PeerGroup) &&
            readText(p, "remoteRouterId", d.PeerRouterID) &&
            readText(p, "localRouterId", d.LocalRouterID) && readText(p, "bgpState", d.State) &&
            readText(p, "bgpTimerUpString", d.Uptime) &&
            readInt(p, "bgpTimerConfiguredHoldTimeMsecs", holdCfg) &&
            readInt(p, "bgpTimerHoldTimeMsecs", hold) &&
            readInt(p, "bgpTimerConfiguredKeepAliveIntervalMsecs", kaCfg) &&
            readInt(p, "bgpTimerKeepAliveIntervalMsecs", ka) &&
            readObject(p, "neighborCapabilities", caps) && readObject(p, "addressFamilyInfo", afs);
  std::vector<drivers::BGPNeighborAF> families;
  if (ok && afs != nullptr) {
    for (auto it = afs->begin(); it != afs->end() && ok; ++it) {
      drivers::BGPNeighborAF af{.Family = frrAFIKeyToFamily(it.key())};
      if (it->is_null()) {
        families.push_back(af);
        continue;
      }
      ok = it->is_object() && readInt(*it, "acceptedPrefixCounter", af.Accepted) &&
           readInt(*it, "sentPrefixCounter", af.Advertised);
      families.push_back(af);
    }
  }
  if (!ok) return base::Failf("parse peer json: a field has the wrong JSON type");
  if (remoteAs > 0) d.PeerASN = std::to_string(remoteAs);
  if (localAs > 0) d.LocalASN = std::to_string(localAs);
  d.HoldTimeConfigured = holdCfg / 1000;
  d.HoldTimeNegotiated = hold / 1000;
  d.KeepaliveConfigured = kaCfg / 1000;
  d.KeepaliveNegotiated = ka / 1000;
  if (caps != nullptr) {
    for (auto it = caps->begin(); it != caps->end(); ++it) d.Capabilities.push_back(it.key());
  }
  d.AddressFamilies = std::move(families);
  return d;
}

std::optional<std::vector<std::string>> ParseFRRAdvertisedRoutesJSON(std::string_view out) {
  return routeKeys(out, 0, "advertisedRoutes");
}

std::optional<std::vector<std::string>> ParseFRRRoutesJSON(std::string_view out) {
  return routeKeys(out, 0, "routes");
}

std::optional<std::vector<std::string>> ParseFRRAdvertisedRoutesJSON(const std::string& out) {
  return routeKeys(out, out.capacity() - out.size(), "advertisedRoutes");
}

std::optional<std::vector<std::string>> ParseFRRRoutesJSON(const std::string& out) {
  return routeKeys(out, out.capacity() - out.size(), "routes");
}

std::string frrAFIKeyToFamily(std::string_view key) {
  if (key == "ipv4Unicast") return "ipv4-unicast";
  if (key == "ipv6Unicast") return "ipv6-unicast";
  return std::string(key);
}

}  // namespace nimbrook::frr
