#include "internal/drivers/iosxr/driver.h"

#include <array>
#include <bit>
#include <charconv>
#include <limits>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/interface_config.h"
#include "internal/drivers/iosxr/static_config.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

namespace internal {

namespace {

bool forbiddenInXML(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Text a document can carry as it stands: printable ASCII plus tab, line feed, carriage return.
// No early exit, so the compiler tests many bytes at once (RPL texts are most of a body).
bool plainText(std::string_view s) {
  unsigned char bad = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= (c >= 0x80) | ((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r'));
  }
  return bad == 0;
}

// A router's XML parser refuses a document holding them, so the whole deploy would fail on a
// stray byte; each becomes U+FFFD instead, as text cut by bytes is written elsewhere.
std::string xmlChars(std::string_view s) {
  const std::string valid = base::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (forbiddenInXML(c)) {
      out += kReplacement;
    } else if (c == 0xEF && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xBE) {
      out += kReplacement;  // U+FFFE, U+FFFF
      i += 2;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

void appendText(std::string& out, std::string_view text) {
  if (plainText(text)) {
    netconf::AppendEscapedXMLText(out, text);
  } else {
    netconf::AppendEscapedXMLText(out, xmlChars(text));
  }
}

void appendElement(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  appendText(out, text);
  out += "</";
  out += tag;
  out += '>';
}

void appendNumber(std::string& out, std::string_view tag, int64_t n) {
  std::array<char, 24> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  out += '<';
  out += tag;
  out += '>';
  out.append(buf.data(), res.ptr);
  out += "</";
  out += tag;
  out += '>';
}

void openWithNamespace(std::string& out, std::string_view tag, std::string_view module) {
  out += '<';
  out += tag;
  out += " xmlns=\"";
  out += netconf::doc::XRNamespace(module);
  out += "\">";
}

bool scanInt(std::string_view text, int64_t* out) {
  text = internal::trimmed(text);
  size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const size_t firstDigit = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == firstDigit) return false;
  return netconf::parseDecimalInt64(text.substr(0, i), out);
}

}  // namespace internal

using internal::appendElement;
using internal::forEachLine;
using internal::openWithNamespace;

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  internal::appendText(out, text);
  return out;
}

int64_t parseIntOrZero(std::string_view text) {
  text = internal::trimmed(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  // Unsigned accumulation, stopped at the limit, so no digit string overflows.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    if (saturated || v > (limit - d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (saturated) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int maskToCIDR(std::string_view mask) {
  std::array<std::string_view, 4> parts;
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = mask.find('.', start);
    if (n == parts.size()) return 0;
    parts[n++] = mask.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != parts.size()) return 0;
  int bits = 0;
  for (std::string_view p : parts) {
    int64_t v = 0;
    if (netconf::parseDecimalInt64(p, &v) && v > 0) bits += std::popcount(static_cast<uint64_t>(v));
  }
  return bits;
}

namespace {

struct RPLKind {
  std::string_view header;  // keyword and the blank after it
  std::string_view endLine;
  RPLMap RPLObjects::*map;
};

// Tried in this order; the first header that matches decides.
constexpr std::array<RPLKind, 5> kRPLKinds = {{
    {"prefix-set ", "end-set", &RPLObjects::PrefixSets},
    {"community-set ", "end-set", &RPLObjects::CommunitySets},
    {"large-community-set ", "end-set", &RPLObjects::LargeCommunitySets},
    {"as-path-set ", "end-set", &RPLObjects::ASPathSets},
    {"route-policy ", "end-policy", &RPLObjects::RoutePolicies},
}};

}  // namespace

RPLObjects parseXRConfig(std::string_view configText) {
  RPLObjects objects;
  // The object being collected: its kind, name and where its header line starts. Lines are
  // joined with the "\n" they were split at, so an object's text is one slice of the input.
  const RPLKind* kind = nullptr;
  std::string_view name;
  size_t start = 0;
  auto store = [&](size_t end) {
    (objects.*(kind->map)).insert_or_assign(name, configText.substr(start, end - start));
    kind = nullptr;
  };
  forEachLine(configText, [&](std::string_view line) {
    const std::string_view t = internal::trimmed(line);
    const size_t offset = static_cast<size_t>(line.data() - configText.data());
    if (kind != nullptr) {
      if (t == kind->endLine) store(offset + line.size());
      return;
    }
    if (t.empty() || t == "!" || t.starts_with("!!")) return;
    for (const RPLKind& k : kRPLKinds) {
      if (!t.starts_with(k.header)) continue;
      const auto words = base::Fields(t.substr(k.header.size()));
      if (words.size() == 1) {
        kind = &k;
        name = words[0];
        start = offset;
      }
      return;
    }
  });
  if (kind != nullptr) store(configText.size());
  return objects;
}

namespace {

void appendGroup(std::string& out, const RPLMap& m, std::string_view group, std::string_view entry,
                 std::string_view nameTag, std::string_view textTag) {
  if (m.empty()) return;
  out += '<';
  out += group;
  out += '>';
  for (const auto& [name, text] : m) {
    out += '<';
    out += entry;
    out += '>';
    appendElement(out, nameTag, name);
    appendElement(out, textTag, text);
    out += "</";
    out += entry;
    out += '>';
  }
  out += "</";
  out += group;
  out += '>';
}

size_t mapBytes(const RPLMap& m) {
  size_t n = 0;
  for (const auto& [name, text] : m) n += name.size() + text.size() + 128;
  return n;
}

}  // namespace

std::string buildRoutingPolicyXML(const RPLMap& prefixSets, const RPLMap& communitySets,
                                  const RPLMap& largeCommunitySets, const RPLMap& asPathSets,
                                  const RPLMap& routePolicies) {
  const bool anySet = !prefixSets.empty() || !communitySets.empty() ||
                      !largeCommunitySets.empty() || !asPathSets.empty();
  if (!anySet && routePolicies.empty()) return {};
  std::string out;
  out.reserve(256 + mapBytes(prefixSets) + mapBytes(communitySets) + mapBytes(largeCommunitySets) +
              mapBytes(asPathSets) + mapBytes(routePolicies));
  openWithNamespace(out, "routing-policy", "Cisco-IOS-XR-policy-repository-cfg");
  if (anySet) {
    out += "<sets>";
    appendGroup(out, prefixSets, "prefix-sets", "prefix-set", "set-name", "rpl-prefix-set");
    appendGroup(out, communitySets, "community-sets", "community-set", "set-name",
                "rpl-community-set");
    appendGroup(out, largeCommunitySets, "large-community-sets", "large-community-set", "set-name",
                "large-community-set-as-text");
    appendGroup(out, asPathSets, "as-path-sets", "as-path-set", "set-name", "rplas-path-set");
    out += "</sets>";
  }
  appendGroup(out, routePolicies, "route-policies", "route-policy", "route-policy-name",
              "rpl-route-policy");
  out += "</routing-policy>";
  return out;
}

RenderedArtifact renderXRArtifact(std::string_view configText) {
  RenderedArtifact r;
  {
    const RPLObjects rpl = parseXRConfig(configText);
    r.PrefixSets = rpl.PrefixSets.size();
    r.CommunitySets = rpl.CommunitySets.size();
    r.LargeCommunitySets = rpl.LargeCommunitySets.size();
    r.ASPathSets = rpl.ASPathSets.size();
    r.RoutePolicies = rpl.RoutePolicies.size();
    r.RoutingPolicy =
        buildRoutingPolicyXML(rpl.PrefixSets, rpl.CommunitySets, rpl.LargeCommunitySets,
                              rpl.ASPathSets, rpl.RoutePolicies);
  }
  r.Static = buildXRStaticXML(parseXRStaticSection(configText));
  const std::vector<xrIface> ifaces = parseXRInterfaceStanzas(configText);
  if (!ifaces.empty()) {
    r.Interfaces = buildXRInterfaceXML(ifaces);
    r.InterfacesSent = ifaces.size();
  }
  const xrBGPConfig bgp = parseXRBGPSection(configText);
  r.BGP = buildXRBGPXML(bgp);
  r.ASN = bgp.ASN;
  r.Neighbors = bgp.Neighbors.size();
  return r;
}

}  // namespace nimbrook::iosxr
