/*
 * Reads the "router bgp" block of an IOS XR text configuration into an xrBGPConfig and renders
 * that model as one Cisco-IOS-XR-ipv4-bgp-cfg XML string. parseXRBGPSection walks the lines once.
 * It keeps at most one open neighbour, neighbour family, RPKI server and global family, and moves
 * each into the model when a "!", a sibling heading or the end of text closes it. buildXRBGPXML
 * then writes a fixed default-instance envelope holding the router id, global families, RPKI
 * servers and neighbours, in that order. The number helpers turn unreadable text into 0 instead of
 * failing.
 */
#include "internal/drivers/iosxr/bgp_config.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

using internal::appendElement;
using internal::appendNumber;

// Any failure yields 0, whether from trailing text, empty input or overflow: " 42 " gives 42 and
// "7x" gives 0.
int64_t atoiSafe(std::string_view text) {
  int64_t v = 0;
  return netconf::parseDecimalInt64(internal::trimmed(text), &v) ? v : 0;
}

// Splits at the first slash only, so "a/b/24" gives ("a", 0). Without a slash the address is
// empty, and the network and aggregate readers drop such a line.
std::pair<std::string_view, int64_t> splitPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {{}, 0};
  return {text.substr(0, slash), atoiSafe(text.substr(slash + 1))};
}

// Bits above 32 are masked off: 65536 gives (1, 0) and 4294967295 gives (65535, 65535).
std::pair<int64_t, int64_t> asXXYY(int64_t as) { return {(as >> 16) & 0xFFFF, as & 0xFFFF}; }

namespace {

// The rest of a line after its keyword, trimmed.
std::string_view rest(std::string_view line, std::string_view keyword) {
  // Only called after starts_with(keyword) has matched, so substr never starts past the end of the
  // line.
  return internal::trimmed(line.substr(keyword.size()));
}

}  // namespace

// Lines are trimmed before matching, so indentation carries no meaning. Which stanza a line feeds
// is decided only by which optionals are open.
xrBGPConfig parseXRBGPSection(std::string_view configText, std::vector<std::string_view>* carried) {
  xrBGPConfig cfg;
  bool inSection = false;
  bool inVRF = false;
  std::optional<xrNeighbor> neighbor;
  std::optional<xrNeighborAF> family;
  std::optional<xrRPKIServer> server;
  // closeAll never ends the global family. One left open stays current across neighbour and server
  // headings until a "!" reaches it or another top-level address-family replaces it.
  bool globalFamilyOpen = false;
  std::string globalFamily;
  // Lists each global family once, at its first appearance.
  std::unordered_set<std::string> globalSeen;

  auto closeServer = [&] {
    if (server) cfg.RPKIServer.push_back(std::move(*server));
    server.reset();
  };
  auto closeFamily = [&] {
    if (family && neighbor) neighbor->AFs.push_back(std::move(*family));
    family.reset();
  };
  auto closeNeighbor = [&] {
    if (neighbor) cfg.Neighbors.push_back(std::move(*neighbor));
    neighbor.reset();
  };
  // The family is closed before the neighbour because a family is kept only by pushing it into the
  // still-open neighbour's AFs.
  auto closeAll = [&] {
    closeServer();
    closeFamily();
    closeNeighbor();
  };

  internal::forEachLine(configText, [&](std::string_view line) {
    // Records the raw line only when the value on it was actually read.
    auto took = [&](bool value) {
      if (value && carried != nullptr) carried->push_back(line);
    };
    const std::string_view t = internal::trimmed(line);
    // "!!" lines are comments; a bare "!" is the stanza close, handled last.
    if (t.empty() || t.starts_with("!!")) return;
    if (t.starts_with("router bgp ")) {
      // Handled before the inSection check, so every "router bgp" line reopens the section. A
      // failed scan keeps the earlier ASN: "router bgp x" after "router bgp 65000" leaves 65000.
      took(internal::scanInt(rest(t, "router bgp "), &cfg.ASN) && cfg.ASN != 0);
      inSection = true;
      return;
    }
    if (!inSection) return;
    if (t.starts_with("vrf ")) {
      closeAll();
      // inVRF is never reset, so afterwards only "router bgp" lines still act, and they only
      // update ASN. Whatever was open before the vrf line is kept.
      inVRF = true;
      return;
    }
    if (inVRF) return;
    if (t.starts_with("bgp router-id ")) {
      cfg.RouterID = rest(t, "bgp router-id ");
      took(!cfg.RouterID.empty());
      return;
    }
    if (t.starts_with("rpki server ")) {
      closeAll();
      server = xrRPKIServer{.Address = std::string(rest(t, "rpki server "))};
      took(!server->Address.empty());
      return;
    }
    // Unmatched lines fall through, so neighbour and address-family headings after a server still
    // work. "preference" is accepted and stored nowhere.
    if (server) {
      if (t.starts_with("transport tcp port ")) {
        took(internal::scanInt(rest(t, "transport tcp port "), &server->Port) && server->Port > 0 &&
             !server->Address.empty());
        return;
      }
      if (t.starts_with("bind-source interface ")) {
        server->SourceInterface = rest(t, "bind-source interface ");
        took(!server->SourceInterface.empty() && !server->Address.empty());
        return;
      }
      if (t.starts_with("preference ")) return;
    }
    // Closes the previous neighbour, so consecutive neighbours need no "!" between them.
    if (t.starts_with("neighbor ")) {
      closeAll();
      neighbor = xrNeighbor{.Address = std::string(rest(t, "neighbor "))};
      took(!neighbor->Address.empty());
      return;
    }
    if (t.starts_with("address-family ")) {
      std::string name(rest(t, "address-family "));
      // Only the first space becomes a hyphen: "vpnv4 unicast extra" gives "vpnv4-unicast extra".
      if (const size_t sp = name.find(' '); sp != std::string::npos) name[sp] = '-';
      took(!neighbor || !neighbor->Address.empty());
      if (neighbor) {
        closeFamily();
        family = xrNeighborAF{.Family = std::move(name)};
      } else {
        if (globalSeen.insert(name).second) cfg.GlobalAFs.push_back(name);
        globalFamily = std::move(name);
        globalFamilyOpen = true;
      }
      return;
    }
    // Tested before the neighbour rules, so an open global family also takes network lines written
    // inside a neighbour family.
    if (globalFamilyOpen) {
      const bool network = t.starts_with("network ");
      if (network || t.starts_with("aggregate-address ")) {
        const auto fields = base::Fields(t);
        if (fields.size() < 2) return;
        const auto [addr, len] = splitPrefix(fields[1]);
        if (addr.empty()) return;
        took(true);
        if (network) {
          cfg.Networks.push_back(
              {.Family = globalFamily, .Prefix = std::string(addr), .PrefixLen = len});
        } else {
          // Both flags are substring matches anywhere in the line, and both can be set at once.
          cfg.Aggregates.push_back({.Family = globalFamily,
                                    .Prefix = std::string(addr),
                                    .PrefixLen = len,
                                    .SummaryOnly = t.find("summary-only") != t.npos,
                                    .AsSet = t.find("as-set") != t.npos});
        }
        return;
      }
    }
    if (neighbor) {
      if (t.starts_with("remote-as ")) {
        took(internal::scanInt(rest(t, "remote-as "), &neighbor->RemoteAS) &&
             neighbor->RemoteAS != 0 && !neighbor->Address.empty());
        return;
      }
      if (t.starts_with("description ")) {
        neighbor->Description = rest(t, "description ");
        took(!neighbor->Description.empty() && !neighbor->Address.empty());
        return;
      }
    }
    if (family) {
      if (t.starts_with("route-policy ")) {
        const auto fields = base::Fields(t);
        // The last word must be exactly "in" or "out", and the name is always the second word, so
        // "route-policy RP-X inout" stores nothing.
        if (fields.size() < 3) return;
        if (fields.back() == "in") family->PolicyIn = fields[1];
        if (fields.back() == "out") family->PolicyOut = fields[1];
        took((fields.back() == "in" || fields.back() == "out") && neighbor &&
             !neighbor->Address.empty());
        return;
      }
      if (t.starts_with("maximum-prefix ")) {
        const auto fields = base::Fields(t);
        // The third word is read as the percentage. "maximum-prefix 1000 discard-extra-paths"
        // therefore gives a limit of 1000, a percentage of 0 and DiscardXtra set.
        if (fields.size() >= 2) family->MaxPrefix = atoiSafe(fields[1]);
        if (fields.size() >= 3) family->MaxPfxPct = atoiSafe(fields[2]);
        family->DiscardXtra = t.find("discard-extra-paths") != t.npos;
        took(family->MaxPrefix > 0 && neighbor && !neighbor->Address.empty());
        return;
      }
    }
    if (t == "!") {
      // One level closes: the innermost open one.
      if (family) {
        closeFamily();
      } else if (globalFamilyOpen) {
        globalFamilyOpen = false;
        globalFamily.clear();
      } else if (neighbor) {
        closeNeighbor();
      } else if (server) {
        // rpki server stanzas come before the families and neighbours on IOS XR: closing the
        // server must not end the section, or every neighbour after it would be lost.
        closeServer();
      } else {
        // With nothing open, the section ends and lines are ignored until another "router bgp"
        // line.
        inSection = false;
      }
    }
  });
  closeAll();
  return cfg;
}

namespace {

// Points into cfg's vectors, so it is valid only while appendFamilies runs.
struct FamilyContent {
  std::vector<const xrNetwork*> networks;
  std::vector<const xrAggregate*> aggregates;
};

// Families are ordered as GlobalAFs first, then new families from aggregates, then new families
// from networks. Inside a family, networks come before aggregates.
void appendFamilies(std::string& out, const xrBGPConfig& cfg) {
  // The family list with networks and aggregates grouped per family in one pass each, so that
  // many families with many networks stay linear.
  std::vector<std::string_view> families(cfg.GlobalAFs.begin(), cfg.GlobalAFs.end());
  std::unordered_set<std::string_view> listed(families.begin(), families.end());
  std::unordered_map<std::string_view, FamilyContent> content;
  for (const auto& a : cfg.Aggregates) {
    if (listed.insert(a.Family).second) families.push_back(a.Family);
    content[a.Family].aggregates.push_back(&a);
  }
  for (const auto& n : cfg.Networks) {
    if (listed.insert(n.Family).second) families.push_back(n.Family);
    content[n.Family].networks.push_back(&n);
  }
  if (families.empty()) return;
  out += "<global-afs>";
  for (std::string_view f : families) {
    out += "<global-af>";
    // Escaped like every other artifact text: a family word holding "<" would otherwise open
    // elements of its own in the document.
    appendElement(out, "af-name", f);
    out += "<enable/>";
    if (auto it = content.find(f); it != content.end()) {
      const FamilyContent& c = it->second;
      if (!c.networks.empty()) {
        out += "<sourced-networks>";
        for (const xrNetwork* n : c.networks) {
          out += "<sourced-network>";
          appendElement(out, "network-addr", n->Prefix);
          appendNumber(out, "network-prefix", n->PrefixLen);
          out += "</sourced-network>";
        }
        out += "</sourced-networks>";
      }
      if (!c.aggregates.empty()) {
        out += "<aggregate-addresses>";
        for (const xrAggregate* a : c.aggregates) {
          out += "<aggregate-address>";
          appendElement(out, "aggregate-addr", a->Prefix);
          appendNumber(out, "aggregate-prefix", a->PrefixLen);
          if (a->AsSet) out += "<generate-set-info>true</generate-set-info>";
          if (a->SummaryOnly) out += "<summary-only>true</summary-only>";
          out += "</aggregate-address>";
        }
        out += "</aggregate-addresses>";
      }
    }
    out += "</global-af>";
  }
  out += "</global-afs>";
}

// Servers with an empty address are skipped. The transport is always tcp, and the port is written
// only when it is positive.
void appendRPKI(std::string& out, const std::vector<xrRPKIServer>& servers) {
  out += "<rpki-servers>";
  for (const auto& s : servers) {
    if (s.Address.empty()) continue;
    out += "<rpki-server>";
    appendElement(out, "server", s.Address);
    if (!s.SourceInterface.empty()) {
      out += "<bindsrc><bindsrc-type>interface</bindsrc-type>";
      appendElement(out, "bind-src", s.SourceInterface);
      out += "</bindsrc>";
    }
    out += "<transport><transport>tcp</transport>";
    if (s.Port > 0) appendNumber(out, "port", s.Port);
    out += "</transport><enable/></rpki-server>";
  }
  out += "</rpki-servers>";
}

void appendNeighbor(std::string& out, const xrNeighbor& n) {
  out += "<neighbor>";
  appendElement(out, "neighbor-address", n.Address);
  out += "<create/>";
  // RemoteAS 0 writes no remote-as element; 65536 becomes as-xx 1 and as-yy 0.
  if (n.RemoteAS != 0) {
    const auto [xx, yy] = asXXYY(n.RemoteAS);
    out += "<remote-as>";
    appendNumber(out, "as-xx", xx);
    appendNumber(out, "as-yy", yy);
    out += "</remote-as>";
  }
  if (!n.Description.empty()) appendElement(out, "description", n.Description);
  if (!n.AFs.empty()) {
    out += "<neighbor-afs>";
    for (const auto& af : n.AFs) {
      out += "<neighbor-af>";
      appendElement(out, "af-name", af.Family);
      out += "<activate/>";
      if (af.MaxPrefix > 0) {
        out += "<maximum-prefixes>";
        appendNumber(out, "prefix-limit", af.MaxPrefix);
        // A percentage of 0, meaning not given, is written as 75.
        appendNumber(out, "warning-percentage", af.MaxPfxPct == 0 ? 75 : af.MaxPfxPct);
        if (af.DiscardXtra) out += "<discard-extra-paths>true</discard-extra-paths>";
        out += "</maximum-prefixes>";
      }
      if (!af.PolicyIn.empty()) appendElement(out, "route-policy-in", af.PolicyIn);
      if (!af.PolicyOut.empty()) appendElement(out, "route-policy-out", af.PolicyOut);
      out += "</neighbor-af>";
    }
    out += "</neighbor-afs>";
  }
  out += "</neighbor>";
}

// Capacity guess for reserve; a low guess only costs reallocations.
size_t estimate(const xrBGPConfig& cfg) {
  size_t n = 512 + cfg.RouterID.size() + cfg.Networks.size() * 160 + cfg.Aggregates.size() * 220 +
             cfg.RPKIServer.size() * 256;
  for (const auto& f : cfg.GlobalAFs) n += f.size() + 64;
  for (const auto& nb : cfg.Neighbors) {
    n += 160 + nb.Address.size() + nb.Description.size();
    for (const auto& af : nb.AFs) n += 256 + af.PolicyIn.size() + af.PolicyOut.size();
  }
  return n;
}

}  // namespace

// Returns empty when ASN is 0 or when there is nothing beyond a router id and global families to
// write.
std::string buildXRBGPXML(const xrBGPConfig& cfg) {
  if (cfg.ASN == 0 || (cfg.Neighbors.empty() && cfg.Aggregates.empty() && cfg.Networks.empty() &&
                       cfg.RPKIServer.empty())) {
    return {};
  }
  std::string out;
  out.reserve(estimate(cfg));
  internal::openWithNamespace(out, "bgp", "Cisco-IOS-XR-ipv4-bgp-cfg");
  // The two-byte as element is fixed at 0; the real ASN goes inside four-byte-as.
  out += "<instance><instance-name>default</instance-name><instance-as><as>0</as><four-byte-as>";
  appendNumber(out, "as", cfg.ASN);
  out += "<bgp-running/><default-vrf><global>";
  if (!cfg.RouterID.empty()) appendElement(out, "router-id", cfg.RouterID);
  appendFamilies(out, cfg);
  if (!cfg.RPKIServer.empty()) appendRPKI(out, cfg.RPKIServer);
  out += "</global><bgp-entity><neighbors>";
  for (const auto& n : cfg.Neighbors) {
    if (!n.Address.empty()) appendNeighbor(out, n);
  }
  out += "</neighbors></bgp-entity></default-vrf></four-byte-as></instance-as></instance></bgp>";
  return out;
}

}  // namespace nimbrook::iosxr
