#include "internal/netconf/junos_parsers.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/numeric.h"
#include "internal/base/text.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::netconf {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string trimmedValue(std::string_view text, std::string_view tag) {
  return trimmed(extractXMLValue(text, tag));
}

bool equalFoldUp(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)) == "up"; }

// Replies are matched as bytes: in UTF-8 mode "." would not cross a byte that is not UTF-8,
// and a warning around such a byte would be lost.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct Patterns {
  RE2 rpcError{"(?s)<rpc-error>(.*?)</rpc-error>", byteOptions()};
  RE2 severity{"(?s)<error-severity>\\s*(.*?)\\s*</error-severity>", byteOptions()};
  RE2 message{"(?s)<error-message>\\s*(.*?)\\s*</error-message>", byteOptions()};
  RE2 path{"(?s)<error-path>\\s*(.*?)\\s*</error-path>", byteOptions()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::map<std::string, std::string> ParseBGPNeighbors(std::string_view reply) {
  std::map<std::string, std::string> out;
  for (const auto& block : splitXMLBlocks(reply, "bgp-peer")) {
    std::string addr = normalizeJunosPeerAddress(extractXMLValue(block, "peer-address"));
    if (addr.empty()) continue;
    out[addr] = trimmedValue(block, "peer-state");
  }
  return out;
}

std::map<std::string, int64_t> ParseBGPSummaryUptimes(std::string_view reply) {
  std::map<std::string, int64_t> out;
  for (const auto& block : splitXMLBlocks(reply, "bgp-peer")) {
    std::string addr = normalizeJunosPeerAddress(extractXMLValue(block, "peer-address"));
    if (addr.empty()) continue;
    std::string secs = extractAttrValue(block, "elapsed-time", "junos:seconds");
    int64_t n = 0;
    if (parseDecimalInt64(base::TrimSpace(secs), &n) && n > 0) out[addr] = n;
  }
  return out;
}

std::vector<BGPNeighborFull> ParseBGPNeighborsFull(std::string_view reply) {
  std::vector<BGPNeighborFull> out;
  for (const auto& block : splitXMLBlocks(reply, "bgp-peer")) {
    BGPNeighborFull n;
    n.PeerIP = normalizeJunosPeerAddress(extractXMLValue(block, "peer-address"));
    if (n.PeerIP.empty()) continue;
    n.State = trimmedValue(block, "peer-state");
    n.ASN = trimmedValue(block, "peer-as");
    for (const auto& rib : splitXMLBlocks(block, "bgp-rib")) {
      n.ReceivedPrefixes =
          base::AddSaturating(n.ReceivedPrefixes, extractXMLInt(rib, "accepted-prefix-count"));
      n.AdvertisedPrefixes =
          base::AddSaturating(n.AdvertisedPrefixes, extractXMLInt(rib, "advertised-prefix-count"));
    }
    n.Uptime = trimmedValue(block, "elapsed-time");
    n.VRF = trimmedValue(block, "peer-fwd-rti");
    if (n.VRF == "master") n.VRF.clear();
    n.Instance = trimmedValue(block, "peer-cfg-rti");
    if (n.Instance == "master") n.Instance.clear();
    out.push_back(std::move(n));
  }
  return out;
}

BGPNeighborDetailInfo ParseBGPNeighborDetail(std::string_view reply) {
  BGPNeighborDetailInfo d;
  auto blocks = splitXMLBlocks(reply, "bgp-peer");
  if (blocks.empty()) return d;
  const std::string& b = blocks.front();
  d.PeerIP = normalizeJunosPeerAddress(extractXMLValue(b, "peer-address"));
  d.PeerAS = trimmedValue(b, "peer-as");
  d.PeerID = trimmedValue(b, "peer-id");
  d.Description = trimmedValue(b, "description");
  d.PeerGroup = trimmedValue(b, "peer-group");
  d.LocalIP = normalizeJunosPeerAddress(extractXMLValue(b, "local-address"));
  d.LocalAS = trimmedValue(b, "local-as");
  d.LocalID = trimmedValue(b, "local-id");
  d.State = trimmedValue(b, "peer-state");
  d.ElapsedTime = trimmedValue(b, "elapsed-time");
  d.LastError = trimmedValue(b, "last-error");
  d.FlapCount = extractXMLInt(b, "flap-count");
  d.ActiveHoldTime = extractXMLInt(b, "active-holdtime");
  d.KeepaliveInterval = extractXMLInt(b, "keepalive-interval");
  auto options = splitXMLBlocks(b, "bgp-option-information");
  if (!options.empty()) d.HoldTime = extractXMLInt(options.front(), "holdtime");
  for (const auto& rib : splitXMLBlocks(b, "bgp-rib")) {
    BGPNeighborAF af;
    af.Family = trimmedValue(rib, "name");
    af.Accepted = extractXMLInt(rib, "accepted-prefix-count");
    af.Advertised = extractXMLInt(rib, "advertised-prefix-count");
    af.Received = extractXMLInt(rib, "received-prefix-count");
    af.ActivePrefixCount = extractXMLInt(rib, "active-prefix-count");
    d.AddressFamilies.push_back(std::move(af));
  }
  return d;
}

std::vector<InterfaceInfo> ParseInterfaces(std::string_view reply) {
  std::vector<InterfaceInfo> out;
  for (const auto& phys : splitXMLBlocks(reply, "physical-interface")) {
    InterfaceInfo p;
    p.Name = trimmedValue(phys, "name");
    if (p.Name.empty()) continue;
    p.Kind = junosInterfaceKind(p.Name);
    p.AdminUp = equalFoldUp(extractXMLValue(phys, "admin-status"));
    p.OperUp = equalFoldUp(extractXMLValue(phys, "oper-status"));
    const std::string parent = p.Name;
    out.push_back(std::move(p));
    for (const auto& logical : splitXMLBlocks(phys, "logical-interface")) {
      InterfaceInfo l;
      l.Name = trimmedValue(logical, "name");
      if (l.Name.empty()) continue;
      l.Kind = "subinterface";
      l.Parent = parent;
      l.AdminUp = equalFoldUp(extractXMLValue(logical, "admin-status"));
      l.OperUp = equalFoldUp(extractXMLValue(logical, "oper-status"));
      for (const auto& v : extractAllTagValues(logical, "ifa-local")) {
        std::string a = trimmed(v);
        if (a.empty()) continue;
        (a.find(':') != std::string::npos ? l.IPv6 : l.IPv4).push_back(std::move(a));
      }
      out.push_back(std::move(l));
    }
  }
  return out;
}

std::vector<std::string> ParsePolicyNames(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& block : splitXMLBlocks(reply, "policy-statement")) {
    std::string name = trimmedValue(block, "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> ParsePrefixListNames(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view tag : {"prefix-list", "route-filter-list"}) {
    for (const auto& block : splitXMLBlocks(reply, tag)) {
      std::string name = trimmedValue(block, "name");
      if (name.empty() || !seen.insert(name).second) continue;
      out.push_back(std::move(name));
    }
  }
  return out;
}

std::vector<std::string> ParseReceivedPrefixes(std::string_view reply) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& block : splitXMLBlocks(reply, "rt")) {
    std::string dest = trimmedValue(block, "rt-destination");
    if (dest.empty() || !seen.insert(dest).second) continue;
    out.push_back(std::move(dest));
  }
  return out;
}

std::string ExtractJunosVersion(std::string_view reply) {
  return extractXMLValue(reply, "junos-version");
}

std::string ExtractJunosModel(std::string_view reply) {
  return extractXMLValue(reply, "product-model");
}

std::vector<std::string> ParseRPCWarnings(std::string_view reply) {
  std::vector<std::string> out;
  if (reply.find("<rpc-error>") == std::string_view::npos) return out;
  const Patterns& p = patterns();
  std::set<std::string> seen;
  re2::StringPiece input(reply.data(), reply.size());
  re2::StringPiece body;
  while (RE2::FindAndConsume(&input, p.rpcError, &body)) {
    re2::StringPiece sev, msg, path;
    std::string severity;
    if (RE2::PartialMatch(body, p.severity, &sev)) severity = trimmed({sev.data(), sev.size()});
    if (severity != "warning") continue;
    std::string message;
    if (RE2::PartialMatch(body, p.message, &msg)) message = collapse({msg.data(), msg.size()});
    if (message.empty()) continue;
    std::string entry = message;
    if (RE2::PartialMatch(body, p.path, &path)) {
      std::string where = collapse({path.data(), path.size()});
      if (!where.empty()) entry += " [" + where + "]";
    }
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

bool IsStatementNotFound(std::string_view text) {
  return base::ToLowerASCII(text).find("statement not found") != std::string::npos;
}

}  // namespace nimbrook::netconf
