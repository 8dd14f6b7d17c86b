#include "internal/drivers/frr/vtysh_output.h"

#include <fmt/ranges.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/redact.h"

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

// An AS number: FRR writes it as a number, or as a string in the notation "bgp as-notation"
// chose ("1.10", "0.65000", "65546"); a string that is no AS number does not decode.
bool readASN(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) {
    auto n = drivers::ParseASN(it->get_ref<const std::string&>());
    if (!n) return false;
    out = *n;
    return true;
  }
  return readInt(obj, key, out);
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
      if (!readASN(*it, "remoteAs", sp.remoteAs) || !readText(*it, "state", sp.state) ||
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

}  // namespace

// FRR prints descriptions and peers' host names as the bytes it was given: one byte that is not
// UTF-8 costs the text it stands in, never the whole reply.
json ParseFRRJSON(std::string_view text) {
  std::string fixed;
  return json::parse(base::AsValidUTF8(text, fixed), nullptr, false);
}

namespace {

json parseJSON(std::string_view text) { return ParseFRRJSON(text); }

drivers::DriverError notPresent() { return drivers::ErrPeerNotPresent("GetNeighborDetail"); }

// A document's keys, each quoted and cut short, the first few of them: enough to say what came.
std::vector<std::string> keysOf(const json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end() && out.size() < 4; ++it) {
    out.push_back(base::Quote(drivers::CutText(it.key(), 64)));
  }
  if (doc.size() > out.size()) out.push_back(fmt::format("and {} more", doc.size() - out.size()));
  return out;
}

// A route table can be hundreds of MB, and simdjson's index of a document costs about as much
// again as the document. So the document is walked once by a structure scanner that only finds
// where values begin and end, and the route object is handed to simdjson On-Demand in windows
// of whole members: simdjson checks and unescapes each window, and the memory beyond the reply
// stays at about one window.
class jsonScanner {
 public:
  explicit jsonScanner(std::string_view s) : s_(s) {}
  size_t pos() const { return i_; }
  void ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool at(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  // Past a string starting here; false when it does not close.
  bool skipString() {
    if (!at('"')) return false;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      } else if (static_cast<unsigned char>(s_[i_]) < 0x20) {
        return false;
      }
    }
    return false;
  }
  // Past one value of any kind, nested ones included, checking JSON's grammar on the way.
  bool skipValue(size_t depth = 0) {
    ws();
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    const char c = s_[i_];
    if (c == '"') return skipString();
    if (c != '{' && c != '[') return skipScalar();
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    ++i_;
    if (eat(close)) return true;
    for (;;) {
      if (object && (!skipString() || !eat(':'))) return false;
      if (!skipValue(depth + 1)) return false;
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  // Past true, false, null or a number in JSON's own form.
  bool skipScalar() {
    const size_t from = i_;
    while (i_ < s_.size() &&
           std::string_view(",}] \t\n\r:{[\"").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    std::string_view t = s_.substr(from, i_ - from);
    if (t == "true" || t == "false" || t == "null") return true;
    size_t k = 0;
    auto digitsFrom = [&](size_t at) {
      size_t e = at;
      while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
      return e;
    };
    if (k < t.size() && t[k] == '-') ++k;
    if (k < t.size() && t[k] == '0') {
      ++k;
    } else {
      const size_t e = digitsFrom(k);
      if (e == k) return false;
      k = e;
    }
    if (k < t.size() && t[k] == '.') {
      const size_t e = digitsFrom(k + 1);
      if (e == k + 1) return false;
      k = e;
    }
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
      const size_t e = digitsFrom(k);
      if (e == k) return false;
      k = e;
    }
    return k == t.size() && !t.empty();
  }

  static constexpr size_t kMaxDepth = 1024;
  std::string_view s_;
  size_t i_ = 0;
};

// The unescaped text of a JSON string (quotes included in raw); nullopt when it is not one.
std::optional<std::string> unescapeKey(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(raw);
  simdjson::ondemand::document doc;
  std::string_view v;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.get_string().get(v) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return std::string(v);
}

// Appends the keys of "{" members "}" (members: whole members with their commas).
bool windowKeys(simdjson::ondemand::parser& parser, std::string& buf, std::string_view members,
                std::vector<std::string>& keys) {
  buf.clear();
  buf.reserve(members.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf.push_back('{');
  buf.append(members);
  buf.push_back('}');
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(buf.data(), buf.size(), buf.capacity()).get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(obj) != simdjson::SUCCESS) {
    return false;
  }
  for (auto r : obj) {
    simdjson::ondemand::field f;
    std::string_view k;
    if (std::move(r).get(f) != simdjson::SUCCESS || f.unescaped_key().get(k) != simdjson::SUCCESS) {
      return false;
    }
    keys.emplace_back(k);
  }
  return true;
}

}  // namespace

namespace internal {

std::optional<std::vector<std::string>> routeKeys(std::string_view out, std::string_view field,
                                                  size_t window) {
  jsonScanner sc(StripVtyshPrefix(out));
  if (!sc.eat('{')) return std::nullopt;
  simdjson::ondemand::parser parser;
  std::string buf;
  std::vector<std::string> keys;
  bool first = true, seen = false;
  while (!sc.eat('}')) {
    if (!first && !sc.eat(',')) return std::nullopt;
    first = false;
    sc.ws();
    const size_t k0 = sc.pos();
    if (!sc.skipString()) return std::nullopt;
    auto key = unescapeKey(sc.slice(k0, sc.pos()));
    if (!key || !sc.eat(':')) return std::nullopt;
    if (*key != field) {
      if (!sc.skipValue()) return std::nullopt;
      continue;
    }
    keys.clear();  // a repeated key: the last one counts
    seen = true;
    if (sc.at('n')) {
      const size_t v0 = sc.pos();
      if (!sc.skipValue() || sc.slice(v0, sc.pos()) != "null") return std::nullopt;
      continue;
    }
    if (!sc.eat('{')) return std::nullopt;
    sc.ws();
    size_t from = sc.pos(), to = from;
    bool firstMember = true;
    while (!sc.eat('}')) {
      if (!firstMember && !sc.eat(',')) return std::nullopt;
      firstMember = false;
      if (!sc.skipString() || !sc.eat(':') || !sc.skipValue()) return std::nullopt;
      to = sc.pos();
      if (to - from >= window) {
        if (!windowKeys(parser, buf, sc.slice(from, to), keys)) return std::nullopt;
        sc.ws();
        if (sc.eat(',')) {
          if (sc.at('}')) return std::nullopt;
          firstMember = true;
        }
        from = to = sc.pos();
      }
    }
    if (to > from && !windowKeys(parser, buf, sc.slice(from, to), keys)) return std::nullopt;
  }
  // FRR answers a neighbour, family or instance it does not have with {"warning": "..."}: a
  // reply without the key is a refusal, not an empty table.
  if (!sc.atEnd() || !seen) return std::nullopt;
  return keys;
}

}  // namespace internal

namespace {

constexpr size_t kRouteWindow = size_t{4} << 20;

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

void SetBGPNeighborsFromSummary(drivers::DeviceState& st,
                                const base::Result<std::string_view>& summary) {
  NeighborMap merged;
  if (!summary) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors,
                       base::Error(drivers::RedactSecrets(summary.error().message())));
  } else if (!ParseFRRBGPSummaryAllVRFsJSON(*summary, merged)) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "BGP summary is not JSON in a known form");
  } else {
    std::vector<drivers::BGPNeighborState> list;
    list.reserve(merged.size());
    for (auto& [_, s] : merged) list.push_back(std::move(s));
    st.BGPNeighbors = std::move(list);
  }
}

std::string PeerUnicastFamily(std::string_view peer) {
  return peer.find(':') != std::string_view::npos ? "ipv6 unicast" : "ipv4 unicast";
}

std::optional<std::string> FRRQueryWarning(std::string_view out) {
  std::string_view doc = StripVtyshPrefix(out);
  // A warning is one short object; a route table is never read into a tree here.
  if (doc.size() > 4096) return std::nullopt;
  const json j = parseJSON(doc);
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  auto it = j.find("warning");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

base::Error FRRQueryFailure(std::string_view out, std::string_view operation,
                            std::string_view context, std::string_view notTable) {
  auto warning = FRRQueryWarning(out);
  if (!warning) return base::Errorf("{}: {}", context, notTable);
  if (*warning == kFRRNoSuchNeighbor) return drivers::ErrPeerNotPresent(operation).ToError();
  return base::Errorf("{}: {}", context, drivers::RedactSecrets(*warning));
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
    return base::Fail(notPresent());
  }
  if (auto it = doc.find("warning"); it != doc.end() && it->is_string()) {
    std::string_view said = base::TrimSpace(it->get_ref<const std::string&>());
    if (said == kFRRNoSuchNeighbor) return base::Fail(notPresent());
    return base::Fail(base::Error(drivers::RedactSecrets(said)));
  }
  // FRR keys the neighbour by its address as FRR writes it, which need not be the job's text.
  const json* chosen = nullptr;
  bool table = true;  // every value a neighbour object: a table the peer is not in
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    table = table && it->is_object();
    if (chosen == nullptr && drivers::SameAddress(it.key(), peer)) chosen = &*it;
  }
  if (chosen == nullptr) {
    // A reply of a shape this reader does not know says nothing of the peer.
    if (!table || doc.empty()) {
      return base::Failf("parse json: no neighbour entry in a reply with keys {}",
                         fmt::join(keysOf(doc), ", "));
    }
    return base::Fail(notPresent());
  }
  if (!chosen->is_object()) return base::Failf("parse peer json: neighbour value is not an object");
  const json& p = *chosen;
  drivers::BGPNeighborDetail d;
  d.PeerIP = std::string(peer);
  int64_t remoteAs = 0, localAs = 0, holdCfg = 0, hold = 0, kaCfg = 0, ka = 0;
  const json* caps = nullptr;
  const json* afs = nullptr;
  bool ok = readASN(p, "remoteAs", remoteAs) && readASN(p, "localAs", localAs) &&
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
  return internal::routeKeys(out, "advertisedRoutes", kRouteWindow);
}

std::optional<std::vector<std::string>> ParseFRRRoutesJSON(std::string_view out) {
  return internal::routeKeys(out, "routes", kRouteWindow);
}

std::string frrAFIKeyToFamily(std::string_view key) {
  if (key == "ipv4Unicast") return "ipv4-unicast";
  if (key == "ipv6Unicast") return "ipv6-unicast";
  return std::string(key);
}

}  // namespace nimbrook::frr
