/*
 * Finds XML elements by exact name in reply text, then reads BGP neighbours, neighbour groups,
 * per-family policy bindings, default-originate settings and VRF names. xrIndexOpenTag and
 * xrExactBlocks slice the text without parsing it. The BGP readers apply them to neighbor and
 * neighbor-af elements and pull trimmed child values with extractXMLValue. Every reader returns
 * nullopt when its root marker is missing from the text. The list readers keep first appearances
 * and drop repeats through a seen set.
 */
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

std::optional<size_t> xrIndexOpenTag(std::string_view text, std::string_view name) {
  std::string open;
  open.reserve(name.size() + 1);
  open.append("<").append(name);
  // Each hit of "<name" must be followed by a blank, tab, CR, LF or ">", so "<neighbor" does not
  // match "<neighbor-af" or "<neighbors". A hit at the very end of text has no next byte, and the
  // search ends with nullopt.
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const size_t next = at + open.size();
    if (next >= text.size()) return std::nullopt;
    const char c = text[next];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>') return at;
  }
  return std::nullopt;
}

// Each block runs from the open tag to the first "</name>" after it, and the search resumes past
// that end tag, so same-name elements nested inside are not paired. An open tag with no end tag
// stops the scan. For name neighbor, "<neighbor attr="1">...</neighbor>" is one block, because the
// blank after the name passes the separator check.
std::vector<std::string_view> xrExactBlocks(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  std::string close;
  close.reserve(name.size() + 3);
  close.append("</").append(name).append(">");
  for (;;) {
    const auto at = xrIndexOpenTag(text, name);
    if (!at) break;
    const size_t end = text.find(close, *at);
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(*at, end + close.size() - *at));
    text.remove_prefix(end + close.size());
  }
  return out;
}

namespace {

std::string_view trimmedValue(std::string_view block, std::string_view tag) {
  return base::TrimSpace(extractXMLValue(block, tag));
}

// Appends v unless seen before.
void addUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
               std::string v) {
  if (seen.insert(v).second) out.push_back(std::move(v));
}

}  // namespace

std::optional<std::vector<std::string>> ParseIosXrBgpCfgNeighborsConfigured(
    std::string_view reply) {
  // The "<bgp" check is only a substring test, so a reply holding "<bgpx" passes it too.
  if (reply.find("<bgp") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& v : xrCollectElementText(reply, "neighbor-address")) {
    addUnique(out, seen, std::move(v));
  }
  return out;
}

std::optional<NameLists> ParseIosXrBgpCfgGroups(std::string_view reply) {
  if (reply.find("<bgp") == std::string_view::npos) return std::nullopt;
  NameLists out;
  // operator[] gives every defined group an entry, even one with no members.
  for (std::string& g : xrCollectElementText(reply, "neighbor-group-name")) out[std::move(g)];
  // Exact neighbour elements: a neighbour group that uses another names it in a
  // neighbor-group-add-member of its own, which is no neighbour's membership.
  for (std::string_view block : xrExactBlocks(reply, "neighbor")) {
    const std::string_view addr = trimmedValue(block, "neighbor-address");
    const std::string_view group = trimmedValue(block, "neighbor-group-add-member");
    if (addr.empty() || group.empty()) continue;
    // A group named only by a neighbour is created here, so a neighbour's membership in a group
    // with no definition still shows.
    out[std::string(group)].emplace_back(addr);
  }
  return out;
}

std::optional<std::vector<std::string>> ParseIosXrBgpCfgPolicyBindings(std::string_view reply) {
  if (reply.find("<bgp") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view nb : xrExactBlocks(reply, "neighbor")) {
    const std::string_view addr = trimmedValue(nb, "neighbor-address");
    if (addr.empty()) continue;
    for (std::string_view af : xrExactBlocks(nb, "neighbor-af")) {
      const std::string_view afName = trimmedValue(af, "af-name");
      const std::string subject =
          afName.empty() ? std::string(addr) : fmt::format("{}/{}", addr, afName);
      const std::string_view in = trimmedValue(af, "route-policy-in");
      if (!in.empty()) addUnique(out, seen, fmt::format("{}|import|{}", subject, in));
      const std::string_view outPolicy = trimmedValue(af, "route-policy-out");
      if (!outPolicy.empty()) addUnique(out, seen, fmt::format("{}|export|{}", subject, outPolicy));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ParseIosXrBgpCfgSessionKnobs(std::string_view reply) {
  if (reply.find("<bgp") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view nb : xrExactBlocks(reply, "neighbor")) {
    const std::string_view addr = trimmedValue(nb, "neighbor-address");
    if (addr.empty()) continue;
    for (std::string_view af : xrExactBlocks(nb, "neighbor-af")) {
      // An af counts only when its default-originate value holds "<enable>true<". A false enable,
      // or no default-originate element, gives nothing.
      if (extractXMLValue(af, "default-originate").find("<enable>true<") ==
          std::string_view::npos) {
        continue;
      }
      // The family is read from any '6' in af-name, so vpnv4-unicast counts as ipv4.
      const bool v6 = extractXMLValue(af, "af-name").find('6') != std::string_view::npos;
      addUnique(out, seen, fmt::format("{}/{}|default-originate", addr, v6 ? "ipv6" : "ipv4"));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ParseIosXrVrfDefinitions(std::string_view reply) {
  if (reply.find("<vrfs") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // VRF blocks come from splitXMLBlocks; trimmed names are kept once and empty names are dropped.
  for (std::string_view block : splitXMLBlocks(reply, "vrf")) {
    const std::string_view name = trimmedValue(block, "vrf-name");
    if (!name.empty()) addUnique(out, seen, std::string(name));
  }
  return out;
}

}  // namespace nimbrook::iosxr
