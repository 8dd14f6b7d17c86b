/*
 * Builds the NETCONF request bodies the IOS XE driver sends, and turns community lists in a
 * native-model document into CLI command lines. Each ncdoc function returns an XML fragment built
 * with fmt::format, with the namespace constants from the header quoted into it. RPC wraps any
 * such fragment in the NETCONF rpc envelope. extractCommunityListCLI finds each community-list
 * element with RE2 and reads its entries through the netconf helpers; wrapCLIBlock and CLIBlock
 * can then carry the resulting lines in a cisco-ia cli-config-data-block. No mutable state is
 * shared, so call order does not matter.
 */
#include "internal/drivers/iosxe/nc_requests.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxe {

namespace {

// A prefix longer than s is compared against all of s, so it returns false rather than reading out
// of range.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Counts bytes below 0x20 and DEL (0x7f) as control characters, so a tab or a line feed is
// rejected as well.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string quoted(std::string_view ns) { return fmt::format("\"{}\"", ns); }

}  // namespace

std::string nativeOpenTag() { return fmt::format("<native xmlns={}>", quoted(kNSNative)); }

// Only these four characters are replaced. The input size is reserved as a lower bound, since each
// replacement only makes the output longer.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isManagedLegacyIOSXEName(std::string_view name) {
  // Glob characters are rejected before the prefix test, so "RM-*" is refused even though it
  // starts with "RM-". The match is case-sensitive, and a bare prefix such as "PL-" counts as
  // managed.
  if (name.empty() || name.find_first_of("*[]?") != std::string_view::npos) return false;
  for (std::string_view p : {"CL-", "PL-", "RM-", "NBRK-", "PEER-"}) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

bool isDeleteOp(std::string_view block) {
  // Only the opening tag is searched, so operation="delete" on a nested child does not count. If
  // there is no '>', npos makes substr keep the whole block.
  auto gt = block.find('>');
  return block.substr(0, gt).find("operation=\"delete\"") != std::string_view::npos;
}

// Matches only the exact "<tag>", so an opening tag with attributes is skipped. Scanning stops at
// the first opening tag that has no closing tag after it.
std::vector<std::string> allXMLValues(std::string_view text, std::string_view tag) {
  std::vector<std::string> out;
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  size_t pos = 0;
  for (;;) {
    auto s = text.find(open, pos);
    if (s == std::string_view::npos) break;
    s += open.size();
    auto e = text.find(close, s);
    if (e == std::string_view::npos) break;
    out.emplace_back(text.substr(s, e - s));
    // Resumes after the closing tag, so values never overlap.
    pos = e + close.size();
  }
  return out;
}

// Joins the lines with line feeds and inserts them unescaped, so any XML escaping has to happen
// before this call.
std::string wrapCLIBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return ncdoc::CLIBlock(joined);
}

std::pair<std::string, std::vector<std::string>> extractCommunityListCLI(std::string_view doc) {
  // The non-greedy .*? ends each match at the nearest closing tag, and (?s) lets it run across
  // line feeds.
  static const RE2 block(R"((?s)<community-list[^>]*>.*?</community-list>)");
  // Matches an ip element that is empty or holds only whitespace.
  static const RE2 emptyIP(R"((?s)<ip>\s*</ip>)");
  std::vector<std::string> removals, creations;
  std::vector<std::string> blocks;
  {
    // Each match, then on from its end: one pass over the document.
    re2::StringPiece m;
    size_t pos = 0;
    re2::StringPiece whole(doc.data(), doc.size());
    while (pos <= doc.size() && block.Match(whole, pos, doc.size(), RE2::UNANCHORED, &m, 1)) {
      blocks.emplace_back(m.data(), m.size());
      // Continues from the end of the match. The max moves pos forward by at least one byte, so
      // the loop still advances if a match were ever empty.
      pos = static_cast<size_t>(m.data() - doc.data()) + std::max<size_t>(m.size(), 1);
    }
  }
  std::string out(doc);
  for (const auto& b : blocks) {
    std::vector<std::string> rm, cr;
    // Standard entries are read before expanded ones, so within a block the standard lines come
    // first whatever the document order.
    for (std::string_view kind : {"standard", "expanded"}) {
      for (const auto& el : netconf::SplitXMLBlocks(b, kind)) {
        std::string name(base::TrimSpace(netconf::ExtractXMLValue(el, "name")));
        // A name with a control character gives no line at all. For example, "CL-X\nusername evil"
        // would otherwise split into a second command.
        if (name.empty() || hasControl(name)) continue;
        // A deleted list yields only its removal line; its entries are not read.
        if (isDeleteOp(el)) {
          rm.push_back(fmt::format("no ip community-list {} {}", kind, name));
        } else if (kind == "expanded") {
          for (const auto& g : netconf::SplitXMLBlocks(el, "extended_grouping")) {
            std::string action(base::TrimSpace(netconf::ExtractXMLValue(g, "action")));
            std::string text(base::TrimSpace(netconf::ExtractXMLValue(g, "string")));
            if (action.empty() || text.empty() || hasControl(action) || hasControl(text)) continue;
            cr.push_back(fmt::format("ip community-list expanded {} {} {}", name, action, text));
          }
        } else {
          // Each standard permit-list value becomes its own permit line. Values are used as found,
          // so "A&amp;B" stays escaped.
          for (const auto& v : allXMLValues(el, "permit-list")) {
            std::string value(base::TrimSpace(v));
            if (value.empty() || hasControl(value)) continue;
            cr.push_back(fmt::format("ip community-list standard {} permit {}", name, value));
          }
        }
      }
    }
    // A block that produced no line is left in the document untouched.
    if (rm.empty() && cr.empty()) continue;
    // Erases the first occurrence of the block's text, which is the block itself unless an
    // identical block appears earlier.
    if (auto at = out.find(b); at != std::string::npos) out.erase(at, b.size());
    removals.insert(removals.end(), rm.begin(), rm.end());
    creations.insert(creations.end(), cr.begin(), cr.end());
  }
  // Runs over the whole output, so an ip element left empty after the erasures disappears.
  RE2::GlobalReplace(&out, emptyIP, "");
  // Removals from every block come before any creation, so no list is deleted after it has been
  // recreated.
  removals.insert(removals.end(), creations.begin(), creations.end());
  return {std::move(out), std::move(removals)};
}

namespace ncdoc {

// The message-id is always "100", whatever the body.
std::string RPC(std::string_view body) {
  return fmt::format(
      "<rpc message-id=\"100\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">{}</rpc>", body);
}
std::string Lock(std::string_view ds) {
  return fmt::format("<lock><target><{}/></target></lock>", ds);
}
std::string Unlock(std::string_view ds) {
  return fmt::format("<unlock><target><{}/></target></unlock>", ds);
}
// Merge is the default operation, and rollback-on-error asks the device to undo the whole edit if
// any part fails.
std::string EditConfig(std::string_view ds, std::string_view payload) {
  return fmt::format(
      "<edit-config>\n"
      "    <target><{}/></target>\n"
      "    <default-operation>merge</default-operation>\n"
      "    <error-option>rollback-on-error</error-option>\n"
      "    <config>{}</config>\n"
      "  </edit-config>",
      ds, payload);
}
std::string Commit() { return "<commit/>"; }
std::string DiscardChanges() { return "<discard-changes/>"; }
std::string SaveConfigIA() { return fmt::format("<save-config xmlns={}/>", quoted(kNSCiscoIA)); }
std::string SaveConfigRPC() { return fmt::format("<save-config xmlns={}/>", quoted(kNSRPC)); }
// Replaces the running configuration with the startup configuration stored in nvram.
std::string RollbackExec() {
  return fmt::format(
      "<cli xmlns={}><exec>configure replace nvram:startup-config force</exec></cli>",
      quoted(kNSRPC));
}
// The lines are inserted verbatim.
std::string CLIBlock(std::string_view lines) {
  return fmt::format("<cli-config-data-block xmlns={}>{}</cli-config-data-block>",
                     quoted(kNSCiscoIA), lines);
}
// A subtree filter on the running datastore that returns only the community-list container under
// native/ip.
std::string LegacyCommunityLists() {
  return fmt::format(
      "<get-config><source><running/></source><filter type=\"subtree\"><native xmlns={}><ip>"
      "<community-list xmlns={}/></ip></native></filter></get-config>",
      quoted(kNSNative), quoted(kNSBGP));
}
std::string LegacyPrefixLists() {
  return fmt::format(
      "<get-config><source><running/></source><filter type=\"subtree\"><native xmlns={}><ip>"
      "<prefix-list/></ip></native></filter></get-config>",
      quoted(kNSNative));
}
std::string LegacyRouteMaps() {
  return fmt::format(
      "<get-config><source><running/></source><filter type=\"subtree\"><native xmlns={}>"
      "<route-map xmlns={}/></native></filter></get-config>",
      quoted(kNSNative), quoted(kNSRouteMap));
}
std::string Version() {
  return fmt::format(
      "<get><filter type=\"subtree\"><native xmlns={}><version/></native></filter></get>",
      quoted(kNSNative));
}
std::string BGPState() {
  return fmt::format(
      "<get><filter type=\"subtree\"><bgp-state-data xmlns={}><neighbors><neighbor><afi-safi/>"
      "<vrf-name/><neighbor-id/><description/><up-time/><session-state/><prefix-activity/>"
      "</neighbor></neighbors><address-families><address-family><afi-safi/><vrf-name/>"
      "<bgp-neighbor-summaries/></address-family></address-families></bgp-state-data></filter>"
      "</get>",
      quoted(kNSBGPOper));
}
std::string Interfaces() {
  return fmt::format(
      "<get><filter type=\"subtree\"><interfaces xmlns={}><interface><name/><interface-type/>"
      "<admin-status/><oper-status/><description/><mtu/><vrf/><ipv4/><ipv4-subnet-mask/>"
      "<ipv6-addrs/></interface></interfaces></filter></get>",
      quoted(kNSIfOper));
}
// Requests only the version and hostname from the running config.
std::string Health() {
  return fmt::format(
      "<get-config><source><running/></source><filter type=\"subtree\"><native xmlns={}>"
      "<version/><hostname/></native></filter></get-config>",
      quoted(kNSNative));
}

}  // namespace ncdoc

}  // namespace nimbrook::iosxe
