/*
 * Renders an IOS XR artifact's CLI text into NETCONF XML bodies, deploys them to the router's
 * candidate datastore, and reads the router's state and configuration back. Connect keeps one
 * session in session_, which every later operation uses; each operation that talks to the router
 * first opens a cancel watch that closes that session if the context is cancelled. ApplyConfig
 * calls renderXRArtifact, which uses parseXRConfig and the static, interface and BGP readers, then
 * sends each non-empty body in turn under the candidate lock before validating and committing. The
 * read paths (validation, diff, received prefixes, health, state collection) pass their errors
 * through masked so secrets are redacted. They pick values out of replies with the substring
 * helpers splitXMLBlocks and extractXMLValue.
 */
#include "internal/drivers/iosxr/driver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include "internal/base/files.h"
#include "internal/base/numeric.h"
#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/iosxr/bgp_config.h"
#include "internal/drivers/iosxr/interface_config.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/iosxr/static_config.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/redact.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

namespace internal {

namespace {

// Only C0 control bytes other than tab, line feed and carriage return, which XML 1.0 forbids in
// any form; bytes from 0x80 up are left to the UTF-8 handling in xmlChars.
bool forbiddenInXML(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Text a document can carry as it stands: printable ASCII plus tab, line feed, carriage return.
// No early exit, so the compiler tests many bytes at once (RPL texts are most of a body).
bool plainText(std::string_view s) {
  unsigned char bad = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bitwise & and | on the comparisons, rather than && and ||, keep each byte's test free of
    // branches; bad turns non-zero once any byte is non-ASCII or a forbidden control byte.
    bad |= (c >= 0x80) | ((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r'));
  }
  return bad == 0;
}

// A router's XML parser refuses a document holding them, so the whole deploy would fail on a
// stray byte; each becomes U+FFFD instead, as text cut by bytes is written elsewhere.
std::string xmlChars(std::string_view s) {
  // The loop below scans the output of base::ToValidUTF8, so the 0xEF test meets a three-byte
  // sequence's lead byte.
  const std::string valid = base::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  // The UTF-8 encoding of U+FFFD, three bytes, so one forbidden control byte grows by two bytes in
  // the output.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (forbiddenInXML(c)) {
      out += kReplacement;
    } else if (c == 0xEF && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(valid[i + 2]) & 0xFE) == 0xBE) {
      out += kReplacement;  // U+FFFE, U+FFFF
      // Skips the two continuation bytes already replaced: EF BF BE (U+FFFE) and EF BF BF (U+FFFF)
      // both give 0xBE once the low bit of the third byte is masked, and each becomes one U+FFFD.
      i += 2;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

}  // namespace

// Printable ASCII needs no cleaning, so it is escaped in place; anything with a control byte or a
// non-ASCII byte is first copied through xmlChars, whose copy the escaping then reads.
void appendText(std::string& out, std::string_view text) {
  if (plainText(text)) {
    netconf::AppendEscapedXMLText(out, text);
  } else {
    netconf::AppendEscapedXMLText(out, xmlChars(text));
  }
}

// The tag is written as given and only the text is cleaned and escaped, so callers pass fixed
// element names.
void appendElement(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  appendText(out, text);
  out += "</";
  out += tag;
  out += '>';
}

// Twenty-four chars hold any int64_t in decimal (at most twenty with the sign), so to_chars cannot
// run out of room and res.ptr is used without checking its error code.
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

// Opens the element with the default namespace of the named XR module; the caller writes the
// matching close tag as a plain </tag>.
void openWithNamespace(std::string& out, std::string_view tag, std::string_view module) {
  out += '<';
  out += tag;
  out += " xmlns=\"";
  out += netconf::doc::XRNamespace(module);
  out += "\">";
}

// The new error is built from the redacted message text and, when one is set, the error code. That
// is why checks on an error's payload, such as sentWithoutAnswer's or CollectState's rpcError, are
// made on the error before it is masked.
base::Error masked(const base::Error& e) {
  base::Error out(drivers::RedactSecrets(e.message()));
  if (const std::error_code code = e.code()) out.WithCode(code);
  return out;
}

// Reads the integer at the front of the trimmed text and ignores whatever follows the digits: "
// -12abc" gives -12, while "", "+" or "abc" give false; the range check is left to
// parseDecimalInt64.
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
using internal::masked;
using internal::openWithNamespace;

// The same cleaning and escaping as element text, returned as its own string; cliExecRequest puts
// the command through it.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  internal::appendText(out, text);
  return out;
}

// Unlike scanInt, the whole trimmed string must be digits after one optional sign: "12a", "" and
// "-" all give 0. A digit string past the int64_t range is clamped rather than rejected, and a
// non-digit after the clamp still gives 0.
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
    // v * 10 + d stays within limit exactly when v <= (limit - d) / 10. With limit
    // 9223372036854775807 and v = 922337203685477580, the digit 7 fits (the bound is
    // 922337203685477580) and the digit 8 saturates (the bound is 922337203685477579).
    if (saturated || v > (limit - d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (saturated) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The subtraction is done in uint64_t, so it wraps to the two's-complement form; for
  // "-9223372036854775808", v is 2^63 and the cast gives INT64_MIN.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int maskToCIDR(std::string_view mask) {
  std::array<std::string_view, 4> parts;
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = mask.find('.', start);
    // The test comes before storing, so a fifth part returns 0: for "1.2.3.4.5" the loop comes
    // round with n at 4.
    if (n == parts.size()) return 0;
    // When no dot remains, substr(start, npos) takes the rest of the mask as the last part.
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

// header must be followed by one name; endLine is matched against a whole trimmed line; map is a
// pointer to member that picks which RPLObjects map receives the object.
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

// A line-by-line state machine. Outside an object, blank lines, a lone "!" and "!!" comments are
// skipped, and a header followed by exactly one word starts an object. Inside an object, every
// line is taken until a trimmed line equals that kind's end line. "route-policy A B" starts
// nothing, and the same kind and name seen twice keeps the later text (insert_or_assign).
RPLObjects parseXRConfig(std::string_view configText) {
  RPLObjects objects;
  // The object being collected: its kind, name and where its header line starts. Lines are
  // joined with the "\n" they were split at, so an object's text is one slice of the input.
  const RPLKind* kind = nullptr;
  std::string_view name;
  size_t start = 0;
  // end is an exclusive offset into configText, so the stored slice runs from the header's first
  // byte to the end of its closing line.
  auto store = [&](size_t end) {
    (objects.*(kind->map)).insert_or_assign(name, configText.substr(start, end - start));
    kind = nullptr;
  };
  forEachLine(configText, [&](std::string_view line) {
    const std::string_view t = internal::trimmed(line);
    // The line's start measured from configText by pointer difference, so the line must be a view
    // into configText itself.
    const size_t offset = static_cast<size_t>(line.data() - configText.data());
    if (kind != nullptr) {
      // Compared after trimming, so an indented "end-set" closes the set too. While collecting, no
      // other line is examined, so a "!" inside a policy stays part of its text.
      if (t == kind->endLine) store(offset + line.size());
      return;
    }
    if (t.empty() || t == "!" || t.starts_with("!!")) return;
    for (const RPLKind& k : kRPLKinds) {
      if (!t.starts_with(k.header)) continue;
      const auto words = base::Fields(t.substr(k.header.size()));
      // After the header, "prefix-set PS-A" yields one word and starts an object; a header line
      // with zero or several words matches a kind but is dropped.
      if (words.size() == 1) {
        kind = &k;
        name = words[0];
        start = offset;
      }
      // The first header that matches ends the search for this line whether or not it started an
      // object.
      return;
    }
  });
  // An object still open at the end of the text, with no end line, is kept up to the end of the
  // input.
  if (kind != nullptr) store(configText.size());
  return objects;
}

namespace {

// Writes the group, then one entry per object holding its name and its escaped text. An empty map
// writes nothing, so an empty kind leaves no empty container in the body.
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

// Only a capacity hint for reserve: 128 bytes per entry cover the tags around a name and its text,
// and escaping that grows the text past the estimate just makes the string reallocate.
size_t mapBytes(const RPLMap& m) {
  size_t n = 0;
  for (const auto& [name, text] : m) n += name.size() + text.size() + 128;
  return n;
}

}  // namespace

// Returns an empty string when all five maps are empty, which makes ApplyConfig skip the
// routing-policy step. The four set kinds share one sets element, written only when at least one
// of them has an entry, and route-policies sit beside it.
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

// Besides the bodies and counts, the result lists the artifact lines that no body carries. A line
// counts as carried if it lies inside an RPL object's text, or if a reader took values from it and
// that reader's body came out non-empty. Blank lines, lines starting with "!" and a bare "end" are
// never listed.
RenderedArtifact renderXRArtifact(std::string_view configText) {
  RenderedArtifact r;
  // Pointer difference from configText, so every part given must be a view into configText, as the
  // parser's object texts and the readers' recorded lines are used here.
  auto offset = [&](std::string_view part) {
    return static_cast<size_t>(part.data() - configText.data());
  };
  std::vector<std::pair<size_t, size_t>> rplSpans;  // [begin, end) of each object deployed
  {
    // Inside a block, so the parsed objects go out of scope once the counts, spans and XML are
    // taken; rplSpans keeps plain offsets, not views.
    const RPLObjects rpl = parseXRConfig(configText);
    for (const RPLMap* m : {&rpl.PrefixSets, &rpl.CommunitySets, &rpl.LargeCommunitySets,
                            &rpl.ASPathSets, &rpl.RoutePolicies}) {
      for (const auto& [name, text] : *m) {
        rplSpans.emplace_back(offset(text), offset(text) + text.size());
      }
    }
    r.PrefixSets = rpl.PrefixSets.size();
    r.CommunitySets = rpl.CommunitySets.size();
    r.LargeCommunitySets = rpl.LargeCommunitySets.size();
    r.ASPathSets = rpl.ASPathSets.size();
    r.RoutePolicies = rpl.RoutePolicies.size();
    r.RoutingPolicy =
        buildRoutingPolicyXML(rpl.PrefixSets, rpl.CommunitySets, rpl.LargeCommunitySets,
                              rpl.ASPathSets, rpl.RoutePolicies);
  }
  // The lines each reader took values from, kept only when its body goes out.
  std::vector<std::string_view> staticLines, ifaceLines, bgpLines;
  // The static body may come out empty; its recorded lines then count as not carried, through the
  // test on r.Static below.
  r.Static = buildXRStaticXML(parseXRStaticSection(configText, &staticLines));
  const std::vector<xrIface> ifaces = parseXRInterfaceStanzas(configText, &ifaceLines);
  // With no interface stanzas, r.Interfaces stays empty and InterfacesSent stays 0, and
  // ApplyConfig skips the interfaces step.
  if (!ifaces.empty()) {
    r.Interfaces = buildXRInterfaceXML(ifaces);
    r.InterfacesSent = ifaces.size();
  }
  const xrBGPConfig bgp = parseXRBGPSection(configText, &bgpLines);
  r.BGP = buildXRBGPXML(bgp);
  r.ASN = bgp.ASN;
  r.Neighbors = bgp.Neighbors.size();

  // Start offsets of the lines whose reader produced a non-empty body; the lines of a reader whose
  // body came out empty stay out and so are reported as undeployed.
  std::vector<size_t> carried;
  for (const auto* lines :
       {r.Static.empty() ? nullptr : &staticLines, r.Interfaces.empty() ? nullptr : &ifaceLines,
        r.BGP.empty() ? nullptr : &bgpLines}) {
    if (lines == nullptr) continue;
    for (std::string_view l : *lines) carried.push_back(offset(l));
  }
  // Both lists are sorted so the walk below can move each cursor forward only, since forEachLine
  // yields lines in ascending offset order.
  std::sort(carried.begin(), carried.end());
  std::sort(rplSpans.begin(), rplSpans.end());
  // One walk over the lines, the spans and the carried offsets all in ascending order.
  size_t lineNo = 0, span = 0, next = 0;
  forEachLine(configText, [&](std::string_view line) {
    // Counted before any line is skipped, so line numbers are 1-based positions in the whole
    // artifact, blank and comment lines included.
    ++lineNo;
    const size_t at = offset(line);
    const std::string_view t = internal::trimmed(line);
    if (t.empty() || t.starts_with('!') || t == "end") return;
    while (span < rplSpans.size() && rplSpans[span].second <= at) ++span;
    // Spans ending at or before this line were passed by the loop above; a line starting inside
    // [first, second) belongs to an RPL object. For a span [10, 40), lines starting at 10 or 35
    // are skipped and a line at 40 is not.
    if (span < rplSpans.size() && rplSpans[span].first <= at) return;
    while (next < carried.size() && carried[next] < at) ++next;
    // A carried offset matches only when it equals the start of the line as forEachLine yields it,
    // so a reader's recorded line must begin where that line begins.
    if (next < carried.size() && carried[next] == at) return;
    r.Undeployed.push_back({lineNo, t});
  });
  return r;
}

}  // namespace nimbrook::iosxr

// ---- text functions of the operations ----

namespace nimbrook::iosxr {

// A substring scan, not an XML parser: a block opens at "<tag", which also matches longer names
// such as "<neighbor-address" for "neighbor", and ends at the first "</tag>" after it. Scanning
// resumes after that close, so blocks never overlap, and an opening with no close ends the scan.
std::vector<std::string_view> splitXMLBlocks(std::string_view text, std::string_view tag) {
  std::vector<std::string_view> blocks;
  std::string open;
  open.reserve(tag.size() + 1);
  open.append("<").append(tag);
  std::string close;
  close.reserve(tag.size() + 3);
  close.append("</").append(tag).append(">");
  size_t from = 0;
  for (;;) {
    const size_t start = text.find(open, from);
    if (start == std::string_view::npos) break;
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) break;
    end += close.size();
    blocks.push_back(text.substr(start, end - start));
    from = end;
  }
  return blocks;
}

// Finds the first "<tag>" written with no attributes and returns the raw text up to the next
// "</tag>", with no unescaping. The result is a view into text; it is empty when either tag is
// absent or the element is empty.
std::string_view extractXMLValue(std::string_view text, std::string_view tag) {
  std::string open;
  open.reserve(tag.size() + 2);
  open.append("<").append(tag).append(">");
  size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  // Inserting '/' after '<' turns "<tag>" into "</tag>" without building a second string.
  open.insert(1, "/");  // now the end tag
  const size_t end = text.find(open, start);
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

// Counts matches that do not overlap: "aaaa" holds "aa" twice. An empty needle returns 0 instead
// of matching at every position.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Prefers the trimmed text of the first error-message element. Otherwise it returns the whole
// reply, cut to 200 bytes with an ellipsis appended when longer; the cut is by bytes.
std::string trimRPCError(std::string_view reply) {
  constexpr std::string_view kOpen = "<error-message>";
  constexpr std::string_view kClose = "</error-message>";
  const size_t start = reply.find(kOpen);
  if (start != std::string_view::npos) {
    const size_t end = reply.find(kClose, start + kOpen.size());
    if (end != std::string_view::npos) {
      return std::string(
          base::TrimSpace(reply.substr(start + kOpen.size(), end - start - kOpen.size())));
    }
  }
  if (reply.size() <= 200) return std::string(reply);
  return std::string(reply.substr(0, 200)) + "\u2026";
}

// Targets the candidate datastore with rollback-on-error and sets no default-operation. The body
// goes in as it is, so it must already be escaped XML; the builders above produce it that way.
std::string editConfigRequest(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 256);
  out +=
      "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
      "  <edit-config>\n"
      "    <target><candidate/></target>\n"
      "    <error-option>rollback-on-error</error-option>\n"
      "    <config>\n";
  out += body;
  out +=
      "\n    </config>\n"
      "  </edit-config>\n"
      "</rpc>";
  return out;
}

// Unlike the edit-config body, the command is plain text and is escaped here.
std::string cliExecRequest(std::string_view command) {
  std::string out =
      "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
      "  <cli-exec xmlns=\"";
  out += netconf::doc::XRNamespace("Cisco-IOS-XR-cli-act");
  out += "\">\n    <command>";
  out += xmlEscape(command);
  out +=
      "</command>\n"
      "  </cli-exec>\n"
      "</rpc>";
  return out;
}

// ---- connection and operations ----

namespace {

// Passed to the platform capability check and reported as the platform fact.
constexpr std::string_view kPlatform = "ios_xr";
constexpr auto kDialTimeout = std::chrono::seconds(30);

// The message is compared word for word in sentWithoutAnswer, so an operation with no session
// counts as a request that was never sent.
base::Error notConnected() { return base::Error("not connected"); }

// Whether a failed request went out and no answer of the router followed (a time-out, a cut
// connection, the cancel watcher's close): the router may have run it. An rpc-error is the
// router's answer; no session, or one that refuses to send ("unusable", closed), sent nothing.
bool sentWithoutAnswer(const base::Error& e) {
  // A reply carrying an rpc-error payload is the router's own answer, so the request did not go
  // unanswered.
  if (e.payload<netconf::RPCErrorReply>() != nullptr) return false;
  const std::string& m = e.message();
  return m != "not connected" && !m.starts_with("netconf session unusable") &&
         m != "send rpc: session closed" && m != "send rpc: connection closed";
}

// An action without output is done when its reply says <ok/>; any other reply without an
// rpc-error does not say it ran.
bool answersOK(std::string_view reply) {
  // Three spellings of an empty ok element, found anywhere in the reply by substring search.
  for (std::string_view ok : {"<ok/>", "<ok />", "<ok></ok>"}) {
    if (reply.find(ok) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// With no session, there is nothing to close and the watch is empty. Otherwise the closer is taken
// now and held by the callback's shared_ptr, and cancelling the context closes the session under
// any request in flight; callers keep the returned watch alive in a local for the whole operation.
drivers::CancelWatch Driver::watch(const base::Context& ctx) const {
  if (!session_) return {};
  std::shared_ptr<sshx::Closer> closer = session_->GetCloser();
  return drivers::CloseOnCancel(ctx, std::vector<std::function<void()>>{[closer] {
                                  if (closer) (void)closer->Close();
                                }});
}

// The clock's current time cut to whole seconds and formatted as RFC 3339.
std::string Driver::now() const {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock_->Now()));
}

// Stores the target and auth for later operations, with a port of 0 replaced by kDefaultPort. A
// key file is preferred over a password, and each dial goes through the injected gate_, or the
// default gate when none is set, for this host and router ID. A failed dial returns an error and
// leaves session_ as it was.
base::Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                             const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = kDefaultPort;
  auth_ = auth;
  const int port = static_cast<int>(target_.Port);
  netconf::DialOptions opts;
  opts.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
  drivers::DialGate& gate = gate_ != nullptr ? *gate_ : drivers::DefaultDialGate();
  base::Result<std::unique_ptr<netconf::Session>> dialled;
  if (!auth_.SSHKeyFile.empty()) {
    auto key = base::ReadFile(auth_.SSHKeyFile);
    // An unreadable key file stops here, before any dial, with the path quoted in the error.
    if (!key)
      return base::Fail(base::wrap(key.error(), "read ssh key {}", base::Quote(auth_.SSHKeyFile)));
    dialled = gate.Dial(ctx, target_.Host, target_.RouterID, [&] {
      return netconf::DialKey(ctx, target_.Host, port, auth_.Username, *key, auth_.SSHKnownHosts,
                              kDialTimeout, opts);
    });
  } else if (!auth_.Password.empty()) {
    dialled = gate.Dial(ctx, target_.Host, target_.RouterID, [&] {
      return netconf::DialPassword(ctx, target_.Host, port, auth_.Username, auth_.Password,
                                   auth_.SSHKnownHosts, kDialTimeout, opts);
    });
  } else {
    return base::Failf("no authentication method configured for {}", target_.Host);
  }
  if (!dialled) {
    return base::Fail(
        base::wrap(dialled.error(), "netconf connect to {}:{}", target_.Host, target_.Port));
  }
  session_ = std::move(*dialled);
  return base::Ok();
}

// The session is dropped even when Close fails, and Close's status is returned; with no session
// this succeeds.
base::Status Driver::Disconnect(const base::Context&) {
  if (!session_) return base::Ok();
  auto st = session_->Close();
  session_.reset();
  return st;
}

// A schema version above 1 adds a warning and never fails the check.
base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(
    const base::Context&, const client::Artifact& artifact) {
  drivers::CapabilityResult r = drivers::PlatformCapability(artifact, kPlatform);
  if (artifact.SchemaVersion > 1) {
    r.Warnings.push_back(fmt::format(
        "artifact schema version {} is newer than expected; proceeding", artifact.SchemaVersion));
  }
  return r;
}

// Reports success without asking the router, since ApplyConfig commits on its own.
base::Result<drivers::DriverResult> Driver::Commit(const base::Context&) {
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back("commit: no-op (already committed)");
  return r;
}

// Success needs an ok element in the reply. A failure is logged in one of three ways: a reply
// without ok, a request sent with no answer (the rollback may have happened), or a request never
// sent. The last log line also becomes r.Restore.
base::Result<drivers::DriverResult> Driver::Rollback(const base::Context& ctx) {
  auto w = watch(ctx);
  drivers::DriverResult r;
  r.Logs.push_back("requesting rollback to previous commit");
  // With no session, the "not connected" failure is classed by sentWithoutAnswer as never sent.
  auto reply = session_ ? session_->RPC(netconf::doc::XRRollback()) : base::Fail(notConnected());
  if (reply && answersOK(*reply)) {
    r.Success = r.Restored = true;
    r.Status = drivers::kStatusSuccess;
    r.Logs.push_back("rollback committed");
    r.Restore = "rolled back to the previous commit";
    return r;
  }
  r.Status = drivers::kStatusFailed;
  if (reply) {
    r.Logs.push_back("rollback failed: the router's answer holds no <ok/>: " +
                     drivers::RedactSecrets(trimRPCError(*reply)));
  } else if (sentWithoutAnswer(reply.error())) {
    r.Logs.push_back(fmt::format(
        "rollback failed: {}; its answer was lost, so the router may have rolled back, or may "
        "still be rolling back: check its commit list (show configuration commit list)",
        masked(reply.error()).message()));
  } else {
    r.Logs.push_back("rollback failed: " + masked(reply.error()).message());
  }
  // How the rollback ended, first in the job's error.
  r.Restore = r.Logs.back();
  return r;
}

namespace {

// The first RPL object the artifact defines that the router's RPL text does not hold by that
// whole name, said as a validation error; empty when it holds them all. The deploy merges and
// never removes an object, so nothing is checked gone.
std::string missingRPL(std::string_view routerRPL, std::string_view artifactText) {
  // Both texts go through the same parser. Kinds are checked in a fixed order, and the first
  // object the router lacks is returned. Only whole names are compared, never the object's text.
  const RPLObjects want = parseXRConfig(artifactText);
  const RPLObjects have = parseXRConfig(routerRPL);
  struct Kind {
    std::string_view name;
    const RPLMap* want;
    const RPLMap* have;
  };
  const Kind kinds[] = {
      {"prefix-set", &want.PrefixSets, &have.PrefixSets},
      {"community-set", &want.CommunitySets, &have.CommunitySets},
      {"large-community-set", &want.LargeCommunitySets, &have.LargeCommunitySets},
      {"as-path-set", &want.ASPathSets, &have.ASPathSets},
      {"route-policy", &want.RoutePolicies, &have.RoutePolicies},
  };
  for (const Kind& k : kinds) {
    for (const auto& [name, _] : *k.want) {
      if (k.have->contains(name)) continue;
      return drivers::NotOnDevice(fmt::format("{} {}", k.name, name));
    }
  }
  return "";
}

}  // namespace

// Both reads run even when the first fails, and each failure adds its own error. The BGP neighbour
// and route-policy counts are only logged, are taken by substring counting over the whole reply,
// and never decide the result. The result fails on an empty routing-policy reply, or when an
// artifact RPL object is absent by name.
base::Result<drivers::DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx,
                                                               const client::Artifact& artifact) {
  auto w = watch(ctx);
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back("running post-deploy validation");
  auto summary = session_ ? masked(session_->XRGetBGPSummary()) : base::Fail(notConnected());
  // A read that failed checked nothing: the validation fails rather than pass unseen.
  auto failed = [&](std::string why) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(std::move(why));
  };
  if (!summary) {
    failed("could not query BGP summary: " + summary.error().message());
  } else {
    r.Logs.push_back(fmt::format("BGP neighbors: {} total, {} established",
                                 countOccurrences(*summary, "<neighbor-address>"),
                                 countOccurrences(*summary, "Established")));
  }
  auto rp = session_ ? masked(session_->XRGetRoutingPolicy()) : base::Fail(notConnected());
  if (!rp) {
    failed("could not query routing-policy: " + rp.error().message());
  } else {
    r.Logs.push_back(fmt::format("route-policies on device: {} total, {} managed by nimbrook.",
                                 countOccurrences(*rp, "<route-policy-name>"),
                                 countOccurrences(*rp, "RP-")));
    if (base::TrimSpace(*rp).empty()) {
      failed("the routing-policy read to check the deploy came back empty");
    } else if (std::string why = missingRPL(xrRoutingPolicyToCLI(*rp), artifact.ConfigText);
               !why.empty()) {
      // The missing object's name comes from the artifact text, so it is redacted before it goes
      // into the errors.
      failed(drivers::RedactSecrets(why));
    }
  }
  return r;
}

// Only the routing-policy read is returned, whatever the scope; the diff, the validation and
// CollectState's policy names all use this text.
base::Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                                   const drivers::ManagedScope&) {
  if (!session_) return base::Fail(notConnected());
  auto w = watch(ctx);
  return masked(session_->XRGetRoutingPolicy());
}

// A failed read is reported as a diff with HasDiff set, not as an error, so a caller sees drift
// rather than a clean comparison.
base::Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx,
                                                              const client::Artifact& artifact,
                                                              const drivers::ManagedScope&) {
  drivers::DiffResult d;
  auto running = GetRunningConfig(ctx, drivers::ManagedScope{});
  if (!running) {
    d.HasDiff = true;
    d.Summary = "could not get running config: " + running.error().message();
    return d;
  }
  // Whole names, each read from a header line of the router's RPL text: RP-CUST is not held
  // because RP-CUST-IN is, nor because a set of that name is; and each by what it says.
  return rplDrift(xrRoutingPolicyToCLI(*running), artifact.ConfigText);
}

// The first pass finds whether the reply names the peer and whether it names any other neighbour.
// Each prefix is then written as "address/length", from the address and prefix-length of every
// prefix block that belongs to the peer.
base::Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                                   const std::string& peer) {
  if (!session_) return base::Fail(notConnected());
  auto w = watch(ctx);
  auto reply = masked(session_->XRGetReceivedPrefixes(peer));
  if (!reply) return base::Fail(reply.error());
  // The neighbour is named by its whole address: 10.0.0.1 is not 10.0.0.10. A reply that
  // names it nowhere does not hold the peer, which is no empty table.
  bool present = false, others = false;
  for (std::string_view a : splitXMLBlocks(*reply, "neighbor-address")) {
    const std::string_view addr = base::TrimSpace(extractXMLValue(a, "neighbor-address"));
    if (addr.empty()) continue;
    (drivers::SameAddress(addr, peer) ? present : others) = true;
  }
  if (!present) {
    return base::Fail(drivers::ErrPeerNotPresent("GetReceivedPrefixes"));
  }
  std::vector<std::string> out;
  for (std::string_view block : splitXMLBlocks(*reply, "ipv4-neighbor")) {
    const std::string_view own = base::TrimSpace(extractXMLValue(block, "neighbor-address"));
    if (own.empty() ? others : !drivers::SameAddress(own, peer)) continue;
    for (std::string_view entry : splitXMLBlocks(block, "prefix")) {
      const std::string_view addr = extractXMLValue(entry, "address");
      if (addr.empty()) continue;
      out.push_back(fmt::format("{}/{}", base::TrimSpace(addr),
                                base::TrimSpace(extractXMLValue(entry, "prefix-length"))));
    }
  }
  return out;
}

// Failures go into h.Errors with a successful result, so a caller reads Healthy rather than an
// error. Healthy is set only after the version read succeeds, and the version is stored under two
// keys.
base::Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  drivers::HealthResult h;
  if (!session_) {
    h.Errors.push_back("not connected");
    return h;
  }
  auto w = watch(ctx);
  auto reply = masked(session_->XRGetVersion());
  if (!reply) {
    h.Errors.push_back(reply.error().message());
    return h;
  }
  h.Healthy = true;
  h.RouterFacts["platform"] = std::string(kPlatform);
  h.RouterFacts["host"] = target_.Host;
  const std::string_view version = extractXMLValue(*reply, "software-version");
  if (!version.empty()) {
    h.RouterFacts["version"] = std::string(version);
    h.RouterFacts["xr_version"] = std::string(version);
  }
  return h;
}

// Always fails as unsupported, without touching the session.
base::Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context&,
                                                                     const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetAdvertisedPrefixes", kPlatformWord));
}

}  // namespace nimbrook::iosxr

// ---- deploy ----

namespace nimbrook::iosxr {

// The steps run in a fixed order: a dry run returns before rendering or locking, then lock, up to
// four edit-configs, validate, commit and unlock. After the lock, a refused step runs cleanUp
// (discard, then unlock) before returning. The one exception is a commit whose answer was lost,
// which leaves the candidate and the lock as they are. Every failure carries r as the partial
// result, so its logs and Restore travel with the error.
base::Result<drivers::DriverResult> Driver::ApplyConfig(const base::Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ApplyOptions& opts) {
  auto w = watch(ctx);
  const auto started = clock_->Monotonic();
  drivers::DriverResult r;
  r.Logs.push_back(fmt::format("connecting to {}:{} via NETCONF", target_.Host, target_.Port));
  if (opts.DryRun) {
    r.Logs.push_back("DRY RUN: skipping NETCONF edit-config");
    r.Success = true;
    r.Status = drivers::kStatusSkipped;
    return r;
  }
  // Only lock failures are marked retryable; failures after the lock are not.
  auto fail = [&](std::string_view category, std::string message, bool retryable) {
    drivers::DriverError de{std::string(category), std::move(message), "", retryable};
    return base::Fail(drivers::WithPartial(de.ToError(), r));
  };
  if (!session_) return fail("lock_error", "lock candidate: not connected", true);

  // Rendering reads only the artifact text, so it happens before the lock and adds no router state
  // to clean up.
  const RenderedArtifact art = renderXRArtifact(artifact.ConfigText);
  if (auto st = masked(session_->Lock()); !st) {
    return fail("lock_error", "lock candidate: " + st.error().message(), true);
  }
  // A refused step commits nothing: how the router was left goes first in the job's error.
  auto cleanUp = [&] {
    // The discard's outcome chooses the Restore text; the unlock's outcome is ignored.
    const bool discarded = session_->DiscardChanges().has_value();
    (void)session_->Unlock();
    r.Restored = true;
    r.Restore = discarded ? "nothing was committed: the candidate was discarded, and the router "
                            "runs the configuration from before"
                          : "nothing was committed, and the router runs the configuration from "
                            "before; the candidate could not be discarded and may hold the "
                            "artifact";
  };
  r.Logs.push_back("candidate datastore locked");
  struct Step {
    // A reference to one of art's strings, which outlives the loop below.
    const std::string& body;
    std::string_view what;
    std::string log;
  };
  const Step steps[] = {
      {art.RoutingPolicy, "routing-policy",
       fmt::format("routing-policy config loaded ({} prefix-sets, {} community-sets, {} "
                   "large-community-sets, {} as-path-sets, {} route-policies)",
                   art.PrefixSets, art.CommunitySets, art.LargeCommunitySets, art.ASPathSets,
                   art.RoutePolicies)},
      {art.Static, "static", "static routes loaded"},
      {art.Interfaces, "interfaces", fmt::format("interfaces loaded ({})", art.InterfacesSent)},
      {art.BGP, "bgp",
       fmt::format("bgp config loaded (as {}, {} neighbors)", art.ASN, art.Neighbors)},
  };
  for (const Step& s : steps) {
    // An empty body sends nothing: an artifact holding only route-policies sends a single
    // edit-config.
    if (s.body.empty()) continue;
    if (auto reply = masked(session_->RPC(editConfigRequest(s.body))); !reply) {
      cleanUp();
      return fail("load_error",
                  fmt::format("edit-config ({}): {}", s.what, reply.error().message()), false);
    }
    r.Logs.push_back(s.log);
  }
  if (auto st = masked(session_->XRValidate()); !st) {
    cleanUp();
    return fail("validate_error", "validate failed: " + st.error().message(), false);
  }
  r.Logs.push_back("configuration validated");
  // Only the commit changes what the router runs.
  drivers::ReportRestorePoint(opts,
                              "the router's commit history (the configuration before this "
                              "commit: \"rollback configuration last 1\")");
  // The unmasked error is kept for sentWithoutAnswer, and only the message put into the logs and
  // the error is masked.
  if (base::Status raw = session_->XRCommit(); !raw) {
    const std::string why = masked(raw.error()).message();
    if (sentWithoutAnswer(raw.error())) {
      // No answer (a time-out, the session cut): a commit the router took runs to its end
      // without the session, so nothing is discarded and the result says what may be left.
      r.Logs.push_back(fmt::format(
          "commit's answer lost: {}; the router may have committed this change, or may still "
          "be committing it",
          why));
      // Set before fail is called, so the partial result attached to the error carries it.
      r.Restore =
          "not restored: the router may hold this change: check its commit list (show "
          "configuration commit list) and roll it back there if it landed";
      return fail("commit_error",
                  fmt::format("commit: {}; the answer was lost, so the router may hold this "
                              "change: check its commit list (show configuration commit list) "
                              "and roll it back there if it landed",
                              why),
                  false);
    }
    r.Logs.push_back(fmt::format("commit failed: {}; discarding changes", why));
    cleanUp();
    return fail("commit_error", "commit: " + why, false);
  }
  r.Logs.push_back("committed successfully");
  (void)session_->Unlock();
  // The warning shows at most the first five lines, and the log lists every one. With n = 7, it
  // reads "7 artifact lines were not deployed ...: " followed by five "line N: text" items and ";
  // ...".
  if (const size_t n = art.Undeployed.size(); n > 0) {
    // The rendering takes four kinds of content; an operator must not read the rest as live.
    constexpr size_t kShown = 5;
    auto text = [](const UndeployedLine& l) {
      return fmt::format("line {}: {}", l.Line, drivers::RedactSecrets(l.Text));
    };
    std::vector<std::string> shown;
    for (size_t i = 0; i < std::min(n, kShown); ++i) shown.push_back(text(art.Undeployed[i]));
    r.Warnings.push_back(fmt::format(
        "{} artifact line{} not deployed (only RPL objects, router static routes, interface "
        "descriptions, VRFs, VLANs and addresses, and router bgp neighbours, families, networks, "
        "aggregates and RPKI servers are): {}{}",
        n, n == 1 ? " was" : "s were", fmt::join(shown, "; "), n > kShown ? "; ..." : ""));
    r.Logs.push_back(
        fmt::format("{} artifact line{} not deployed:", n, n == 1 ? " was" : "s were"));
    for (const auto& l : art.Undeployed) r.Logs.push_back("not deployed: " + text(l));
  }
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  // The duration is set only on the successful path, from the monotonic clock reading taken at
  // entry.
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - started).count();
  return r;
}

}  // namespace nimbrook::iosxr

// ---- state collection ----

namespace nimbrook::iosxr {

// A value not in the table, such as an unknown state name, is returned trimmed but otherwise
// unchanged.
std::string normalizeXRBGPState(std::string_view text) {
  const std::string_view v = base::TrimSpace(text);
  static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
      {"bgp-st-idle", "Idle"},
      {"bgp-st-connect", "Connect"},
      {"bgp-st-active", "Active"},
      {"bgp-st-opensent", "OpenSent"},
      {"bgp-st-openconfirm", "OpenConfirm"},
      {"bgp-st-estab", "Established"},
  };
  for (const auto& [router, state] : kStates) {
    if (v == router) return std::string(state);
  }
  return std::string(v);
}

// For example, 3725 seconds gives h = 1, m = 2, s = 5, so "1h2m5s"; 65 gives "1m5s"; zero or less
// gives "".
std::string xrUptime(int64_t seconds) {
  if (seconds <= 0) return "";
  const int64_t h = seconds / 3600;
  const int64_t m = seconds % 3600 / 60;
  const int64_t s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Neighbours under default-vrf get an empty VRF, and those under each vrf element get its
// vrf-name. A neighbour block with no address is skipped.
std::vector<drivers::BGPNeighborState> parseIOSXRBGPNeighbors(std::string_view reply) {
  std::vector<drivers::BGPNeighborState> out;
  auto read = [&](std::string_view block, std::string_view vrf) {
    const std::string_view addr = extractXMLValue(block, "neighbor-address");
    if (addr.empty()) return;
    drivers::BGPNeighborState n;
    n.PeerIP = std::string(base::TrimSpace(addr));
    n.State = normalizeXRBGPState(extractXMLValue(block, "connection-state"));
    n.ASN = drivers::PlainASN(extractXMLValue(block, "remote-as"));
    // Summed per address family, held at the limit instead of wrapping.
    for (std::string_view af : splitXMLBlocks(block, "af-data")) {
      n.ReceivedPrefixes = base::AddSaturating(
          n.ReceivedPrefixes, parseIntOrZero(extractXMLValue(af, "prefixes-accepted")));
      n.AdvertisedPrefixes = base::AddSaturating(
          n.AdvertisedPrefixes, parseIntOrZero(extractXMLValue(af, "prefixes-advertised")));
    }
    // A missing or non-numeric time parses to 0, which xrUptime turns into an empty string.
    n.UptimeSeconds = parseIntOrZero(extractXMLValue(block, "connection-established-time"));
    n.Uptime = xrUptime(n.UptimeSeconds);
    n.VRF = std::string(vrf);
    out.push_back(std::move(n));
  };
  // Exact element names: every neighbour carries a vrf-name leaf of its own, and a block opened
  // there (or at vrfs) would relabel the default instance's sessions and read them twice.
  for (std::string_view dv : xrExactBlocks(reply, "default-vrf")) {
    for (std::string_view nb : xrExactBlocks(dv, "neighbor")) read(nb, "");
  }
  for (std::string_view v : xrExactBlocks(reply, "vrf")) {
    const std::string_view name = base::TrimSpace(extractXMLValue(v, "vrf-name"));
    for (std::string_view nb : xrExactBlocks(v, "neighbor")) read(nb, name);
  }
  return out;
}

namespace {

drivers::Json stringList(std::vector<std::string> v) { return drivers::Json(std::move(v)); }

// The session fails a reply only for an rpc-error of severity error; one of any other severity
// still means the router did not answer the read, and its domain is not sent as empty.
base::Result<std::string> refusedRead(base::Result<std::string> r) {
  // Any rpc-error in a reply that otherwise came back successfully turns the read into a failure,
  // with the router's message trimmed and masked.
  if (r && r->find("<rpc-error") != std::string::npos) {
    return base::Fail(masked(base::Errorf("rpc-error in response: {}", trimRPCError(*r))));
  }
  return r;
}

// A get's answer holds a data element (prefixed or not, empty when nothing matched); it comes
// first, so the walk ends early on every real answer.
bool hasDataElement(std::string_view reply) {
  // Reads each tag name up to a blank, '/' or '>', then drops any namespace prefix: "<nc:data>"
  // and "<data/>" both give "data". A '<' with no terminator after it ends the walk with false.
  for (size_t lt = reply.find('<'); lt != std::string_view::npos; lt = reply.find('<', lt + 1)) {
    const size_t end = reply.find_first_of(" \t\r\n/>", lt + 1);
    if (end == std::string_view::npos) return false;
    std::string_view name = reply.substr(lt + 1, end - lt - 1);
    if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    if (name == "data") return true;
  }
  return false;
}

// Each map key becomes a JSON object key whose value is its list.
drivers::Json nameLists(const NameLists& m) {
  drivers::Json j = drivers::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Each domain is read separately, and one failure never stops the others. BGP neighbours,
// interfaces and the RPL names record domain errors on failure, while observed-config reads that
// fail just leave their keys unset. Reads that combine several requests need all of them, and a
// failed earlier request means the later ones are not sent. Every reply goes through heard, which
// Finish uses to judge whether the router answered at all.
base::Result<drivers::DeviceState> Driver::CollectState(const base::Context& ctx,
                                                        const drivers::ManagedScope&) {
  auto w = watch(ctx);
  drivers::DeviceState st;
  st.Platform = "ios_xr";
  st.RouterFacts =
      std::map<std::string, std::string>{{"platform", "ios_xr"}, {"host", target_.Host}};
  st.CollectedAt = now();
  auto& facts = *st.RouterFacts;
  // An rpc-error is the router's answer (the running configuration's comes masked, by its
  // words); any other failure was lost on the way.
  drivers::Heard heard;
  auto rpcError = [](const base::Error& e) {
    return e.payload<netconf::RPCErrorReply>() != nullptr ||
           e.message().starts_with("rpc-error in response: ");
  };
  // Without a session every request fails as a closed one would.
  auto ask = [&](auto request) -> base::Result<std::string> {
    if (!session_) return base::Fail(base::Error("not connected"));
    // request is a pointer to a Session member function. It is called on the live session, its
    // outcome is noted in heard before masking so that rpcError still sees the payload, and the
    // result is then masked.
    return masked(heard.Note((session_.get()->*request)(), rpcError));
  };
  auto& obs = st.ObservedConfig;

  if (auto v = ask(&netconf::Session::XRGetVersion)) {
    if (auto sv = extractXMLValue(*v, "software-version"); !sv.empty()) {
      facts["version"] = std::string(sv);
      facts["xr_version"] = std::string(sv);
    }
    if (auto model = extractXMLValue(*v, "device-family"); !model.empty()) {
      facts["model"] = std::string(model);
    }
  }
  // Revisions come from the session rather than a request; an empty revision leaves its key unset.
  if (session_) {
    static constexpr std::pair<const char*, const char*> kRevisions[] = {
        {"bgp_cfg_revision", "Cisco-IOS-XR-ipv4-bgp-cfg"},
        {"policy_cfg_revision", "Cisco-IOS-XR-policy-repository-cfg"},
        {"ifmgr_cfg_revision", "Cisco-IOS-XR-ifmgr-cfg"},
        {"static_cfg_revision", "Cisco-IOS-XR-ip-static-cfg"},
    };
    for (const auto& [key, module] : kRevisions) {
      if (std::string rev = session_->ModuleRevision(module); !rev.empty()) facts[key] = rev;
    }
  }

  if (auto r = refusedRead(ask(&netconf::Session::XRGetBGPNeighbors)); !r) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors, r.error());
  } else if (!hasDataElement(*r)) {
    // Not the answer to a get: no sessions read, which is not "no sessions".
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "BGP neighbor reply carried no <data>");
  } else {
    st.BGPNeighbors = parseIOSXRBGPNeighbors(*r);
  }

  if (auto r = refusedRead(ask(&netconf::Session::XRGetInterfaceConfigs)); !r) {
    st.NoteDomainError(drivers::kDomainInterfaces, r.error());
  } else if (r->find("<interface-configuration") == std::string::npos) {
    st.NoteDomainErrorf(drivers::kDomainInterfaces,
                        "get-config for {} returned no interface-configuration elements; the "
                        "filter matched nothing on this software version",
                        "Cisco-IOS-XR-ifmgr-cfg");
  } else {
    st.Interfaces = parseXRInterfaceInventory(*r);
  }

  // Goes through GetRunningConfig, which opens its own watch and masks the reply. With no session,
  // it fails as not connected without asking.
  auto running =
      refusedRead(session_ ? heard.Note(GetRunningConfig(ctx, drivers::ManagedScope{}), rpcError)
                           : base::Result<std::string>(base::Fail(base::Error("not connected"))));
  // One failed read is recorded against both domains it would have filled.
  if (!running) {
    st.NoteDomainError(drivers::kDomainPolicyNames, running.error());
    st.NoteDomainError(drivers::kDomainPrefixLists, running.error());
  } else {
    const std::string rpl = xrRoutingPolicyToCLI(*running);
    st.PolicyNames = ParseIosXrPolicyNames(rpl);
    st.PrefixLists = ParseIosXrPrefixListNames(rpl);
    obs[drivers::kObsCommunities] = stringList(ParseIosXrCommunityNames(rpl));
    obs[drivers::kObsLargeCommunities] = stringList(ParseIosXrLargeCommunityNames(rpl));
    obs[drivers::kObsASPathSets] = stringList(ParseIosXrAsPathNames(rpl));
    obs[drivers::kObsPrefixListEntries] = nameLists(ParseIosXrPrefixEntries(rpl));
    obs[drivers::kObsCommunityMembers] = nameLists(ParseIosXrCommunityMembers(rpl));
    obs[drivers::kObsASPathMembers] = nameLists(ParseIosXrAsPathMembers(rpl));
    // The observed policy and prefix-list names are copied from the same lists just stored in the
    // state.
    obs[drivers::kObsPolicies] = stringList(*st.PolicyNames);
    obs[drivers::kObsPrefixLists] = stringList(*st.PrefixLists);
  }

  if (auto r = ask(&netconf::Session::XRGetBGPConfig)) {
    // A parser that fails gives an empty list or map, so the key is still written once the read
    // itself succeeded.
    obs[drivers::kObsBGPGroups] = nameLists(ParseIosXrBgpCfgGroups(*r).value_or(NameLists{}));
    obs[drivers::kObsBGPNeighborsConfigured] =
        stringList(ParseIosXrBgpCfgNeighborsConfigured(*r).value_or(std::vector<std::string>{}));
    obs[drivers::kObsPolicyBindings] =
        stringList(ParseIosXrBgpCfgPolicyBindings(*r).value_or(std::vector<std::string>{}));
    obs[drivers::kObsSessionKnobs] =
        stringList(ParseIosXrBgpCfgSessionKnobs(*r).value_or(std::vector<std::string>{}));
  }

  // The IPv6 ACLs are requested only after the IPv4 read succeeds, and the interface
  // configurations only after both ACL reads succeed; all three are needed to fill kObsFirewall.
  if (auto v4 = ask(&netconf::Session::XRGetIPv4ACL)) {
    if (auto v6 = ask(&netconf::Session::XRGetIPv6ACL)) {
      if (auto ifc = ask(&netconf::Session::XRGetInterfaceConfigs)) {
        ObservedFirewall fw;
        for (auto& n :
             ParseIosXrAclNames(*v4, "access-list-name").value_or(std::vector<std::string>{})) {
          fw.Policies.push_back(ObservedFilter{std::move(n), "ipv4"});
        }
        for (auto& n : ParseIosXrAclNames(*v6, "name").value_or(std::vector<std::string>{})) {
          fw.Policies.push_back(ObservedFilter{std::move(n), "ipv6"});
        }
        fw.Bindings = ParseIosXrAclBindings(*ifc).value_or(std::vector<ObservedBinding>{});
        obs[drivers::kObsFirewall] = fw;
      }
    }
  }

  if (auto r = ask(&netconf::Session::XRGetVrfDefinitions)) {
    obs[drivers::kObsVRFs] =
        stringList(ParseIosXrVrfDefinitions(*r).value_or(std::vector<std::string>{}));
  }
  // Each parsed route is appended in the parser's order; a parser failure leaves an empty array.
  if (auto r = ask(&netconf::Session::XRGetStaticRoutes)) {
    drivers::Json routes = drivers::Json::array();
    for (const auto& route :
         ParseIosXrStaticRoutesXML(*r).value_or(std::vector<drivers::ObservedStaticRoute>{})) {
      routes.push_back(route);
    }
    obs[drivers::kObsStaticRoutes] = std::move(routes);
  }
  // MPLS is written only when both the LDP read and the RSVP read succeed.
  if (auto ldp = ask(&netconf::Session::XRGetMplsLdp)) {
    if (auto rsvp = ask(&netconf::Session::XRGetRsvp)) {
      obs[drivers::kObsMPLS] = ParseIosXrMPLS(*ldp, *rsvp);
    }
  }
  // The three IGP reads are nested the same way, and all three must succeed before any IGP entry
  // is written.
  if (auto ospf = ask(&netconf::Session::XRGetOspf)) {
    if (auto ospfv3 = ask(&netconf::Session::XRGetOspfv3)) {
      if (auto isis = ask(&netconf::Session::XRGetIsis)) {
        drivers::Json igps = drivers::Json::array();
        for (const auto& igp : ParseIosXrIGP(*ospf, *ospfv3, *isis)) igps.push_back(igp);
        obs[drivers::kObsIGP] = std::move(igps);
      }
    }
  }
  // A session that took the login and then lost every request reports no state, but why.
  return heard.Finish(std::move(st));
}

}  // namespace nimbrook::iosxr
