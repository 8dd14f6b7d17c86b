/*
 * Reads IOS XE NETCONF XML into the driver's observed state. Operational replies for BGP neighbors
 * and interfaces are loaded whole with pugixml and read record by record, and unparseable text or
 * a bad number fails the reply. Native configuration is instead replayed by WalkXML as start, text
 * and end events, in document order, to XMLVisitor subclasses. These keep the current list,
 * neighbor or route in member fields, set on start or text and used on end. For a document pugixml
 * could not finish, WalkXML withholds the events of elements and text cut by the damage.
 * NativeStateFromConfig runs several walks over one configuration and files the results under
 * observed keys.
 */
#include "internal/drivers/iosxe/xml_parsers.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <pugixml.hpp>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/iosxe/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/netconf/xml_text.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::iosxe {

namespace {

using Path = std::vector<std::string_view>;

// Entities and CDATA decoded; comments, processing instructions and the DOCTYPE are skipped,
// never expanded.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;

// Drops a namespace prefix: "ios:interface" gives "interface", and a name without ':' is returned
// whole. Every element match in this file is made on local names.
std::string_view localName(const char* name) {
  std::string_view n(name);
  if (auto c = n.rfind(':'); c != std::string_view::npos) n.remove_prefix(c + 1);
  return n;
}

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// True when the last elements of the path equal tail in order: {native, ip, prefix-list, prefixes}
// ends with {prefix-list, prefixes}. A path shorter than tail never does.
bool endsWith(const Path& p, std::initializer_list<std::string_view> tail) {
  if (p.size() < tail.size()) return false;
  size_t i = p.size() - tail.size();
  for (auto t : tail) {
    if (p[i++] != t) return false;
  }
  return true;
}

bool closing(const Path& p, std::string_view name) { return !p.empty() && p.back() == name; }

// The element holding the current one; a path of one element gives an empty view, which equals no
// element name.
std::string_view parentOf(const Path& p) {
  return p.size() >= 2 ? p[p.size() - 2] : std::string_view{};
}

bool inPath(const Path& p, std::string_view name) {
  return std::find(p.begin(), p.end(), name) != p.end();
}

bool isText(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Unparseable or empty text counts as 0, which is what prefix-list ge and le take when they are
// absent.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  if (!netconf::parseDecimalInt64(trim(s), &v)) return 0;
  return v;
}

// ---- record decoding of the operational replies ----

template <typename F>
void eachChild(const pugi::xml_node& n, std::string_view name, F&& f) {
  // Visits only direct element children, in document order, matched by local name; deeper
  // descendants are not visited.
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) f(c);
  }
}

// The element's own character data; a repeated element leaves its last value.
std::string leafText(const pugi::xml_node& n, std::string_view name) {
  std::string out;
  eachChild(n, name, [&](const pugi::xml_node& c) {
    out.clear();
    // Only text and CDATA directly inside the element count; the text of nested elements is left
    // out.
    for (auto t = c.first_child(); t; t = t.next_sibling()) {
      if (isText(t)) out += t.value();
    }
  });
  return out;
}

// Decimal text, surrounding white space allowed, empty as 0; false for anything else.
bool leafInt(const pugi::xml_node& n, std::string_view name, int64_t* out) {
  // An absent element leaves *out untouched and returns true. Each repeat is parsed into *out in
  // turn, and any unparsable one makes the result false.
  bool ok = true;
  eachChild(n, name, [&](const pugi::xml_node& c) {
    std::string text;
    for (auto t = c.first_child(); t; t = t.next_sibling()) {
      if (isText(t)) text += t.value();
    }
    auto s = trim(text);
    if (s.empty()) {
      *out = 0;
    } else if (!netconf::parseDecimalInt64(s, out)) {
      ok = false;
    }
  });
  return ok;
}

// Unlike WalkXML, any parse fault rejects the reply, and so does a document without a root
// element.
bool loadWhole(pugi::xml_document& doc, std::string_view text) {
  auto res = doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
  return res.status == pugi::status_ok && doc.document_element();
}

// Maps the session-state identities to the state names shown; parseXEBGPOper passes on any state
// not listed as received.
const std::unordered_map<std::string_view, std::string_view>& sessionStates() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"fsm-idle", "Idle"},
      {"fsm-connect", "Connect"},
      {"fsm-active", "Active"},
      {"fsm-opensent", "OpenSent"},
      {"fsm-openconfirm", "OpenConfirm"},
      {"fsm-established", "Established"}};
  return table;
}

bool isLinkLocal(std::string_view text) {
  std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 169 && b[1] == 254;
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) return b[12] == 169 && b[13] == 254;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }
  return false;
}

}  // namespace

// ---- document-order walk ----

namespace {

// Skips blanks, comments and processing instructions before a tag. An unterminated comment or
// instruction runs to the end of the text, where no tag can follow.
size_t skipMisc(std::string_view text, size_t pos) {
  for (;;) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
    if (text.substr(pos, 4) == "<!--") {
      auto e = text.find("-->", pos + 4);
      if (e == std::string_view::npos) return text.size();
      pos = e + 3;
    } else if (text.substr(pos, 2) == "<?") {
      auto e = text.find("?>", pos + 2);
      if (e == std::string_view::npos) return text.size();
      pos = e + 2;
    } else {
      return pos;
    }
  }
}

// The position after "</name>" when it starts at pos (after comments and blanks) and ends
// before limit; npos otherwise.
size_t endTagAt(std::string_view text, size_t pos, std::string_view name, size_t limit) {
  pos = skipMisc(text, pos);
  // The name compared is the element's qualified name, prefix included. Blanks may follow it
  // before '>', as XML allows, and a longer name such as "</ab>" for "a" fails at the '>' check.
  if (text.substr(pos, 2) != "</" || text.substr(pos + 2, name.size()) != name) {
    return std::string_view::npos;
  }
  pos += 2 + name.size();
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  if (pos >= limit || pos >= text.size() || text[pos] != '>') return std::string_view::npos;
  return pos + 1;
}

// Where the source text of the chain's nodes ends, deepest first, or npos where it was cut.
void markDamage(const pugi::xml_document& doc, std::string_view text, size_t limit,
                std::unordered_set<const void*>& unclosed, const void*& droppedText,
                const void*& unstarted) {
  constexpr size_t npos = std::string_view::npos;
  limit = std::min(limit, text.size());
  std::vector<pugi::xml_node> chain;
  for (auto n = doc.last_child(); n; n = n.last_child()) chain.push_back(n);
  size_t end = npos;  // of the node below the current one
  // Deepest first, so each element looks for its end tag where its last child ended. Example: if
  // the kept chain is a, b, then text "x" with nothing after it, the text finds no '<' and is
  // dropped. Then b and a find no end position, and both are marked unclosed, so the walk starts a
  // and b and emits nothing more for them.
  for (size_t i = chain.size(); i-- > 0;) {
    const auto& n = chain[i];
    const ptrdiff_t o = n.offset_debug();
    // pugixml reports a negative offset when it has none, and that counts as unknown.
    const size_t off = o < 0 ? npos : static_cast<size_t>(o);
    const bool deepest = i + 1 == chain.size();
    if (isText(n)) {
      // Character data ends where markup begins; a CDATA section at its "]]>".
      if (off != npos && n.type() == pugi::node_cdata) {
        auto e = text.find("]]>", off);
        end = e == npos || e >= limit ? npos : e + 3;
      } else {
        auto lt = off == npos ? npos : text.find('<', off);
        end = lt == npos || lt > limit ? npos : lt;
      }
      if (end == npos) droppedText = n.internal_object();
      continue;
    }
    // Any other kind of node leaves the end unknown, so the element above it is marked unclosed.
    if (n.type() != pugi::node_element) {
      end = npos;
      continue;
    }
    size_t pos = npos;
    // An element above the deepest one can only close after its last child, so its end tag is
    // looked for at that child's end.
    if (!deepest) {
      pos = end;
    } else if (off != npos) {
      // The deepest element's start tag is found by its '>'. If there is none before the limit,
      // the tag was cut; a '/' just before it marks an empty element, which is complete with no
      // end tag.
      auto gt = text.find('>', off);
      if (gt == npos || gt >= limit) {
        unstarted = n.internal_object();
      } else if (text[gt - 1] == '/') {
        end = gt + 1;  // <name/>
        continue;
      } else {
        pos = gt + 1;
      }
    }
    end = pos == npos ? npos : endTagAt(text, pos, n.name(), limit);
    if (end == npos) unclosed.insert(n.internal_object());
  }
}

}  // namespace

// Emits onStart on entering an element, onText for each text or CDATA node and onEnd on leaving,
// each with the path of local names from the root to the element. In a well-formed document every
// start gets its end. The tree is walked depth first without recursion, so deep nesting costs no
// stack.
void WalkXML(std::string_view text, XMLVisitor& v) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
  const bool broken = res.status != pugi::status_ok;
  // What pugixml kept of a broken document ends in the chain of last children. Those elements
  // whose end tag is not in the text before the damage get no end event, a text piece not ended
  // by markup is dropped, and an element whose opening tag was cut never starts.
  std::unordered_set<const void*> unclosed;
  const void* droppedText = nullptr;
  const void* unstarted = nullptr;
  // pugixml stops at the first fault, so markup it accepted ends before it: the limit is the
  // text's end (its error offset may point at the last byte of a tag it did accept).
  if (broken) markDamage(doc, text, text.size(), unclosed, droppedText, unstarted);
  Path path;
  // onEnd sees the path still ending in the element, which is then popped; a withheld end still
  // pops, so later paths stay right.
  auto finish = [&](const pugi::xml_node& n) {
    if (!broken || !unclosed.contains(n.internal_object())) v.onEnd(path);
    if (!path.empty()) path.pop_back();
  };
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      // The cut element is the deepest last child, the last node in document order, so nothing
      // follows it and the walk ends.
      if (node.internal_object() == unstarted) return;
      path.push_back(localName(node.name()));
      v.onStart(path);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      finish(node);
    } else if (isText(node) && node.internal_object() != droppedText) {
      v.onText(path, node.value());
    }
    // Climbs out of every element whose children are done, ending each, until a sibling is found
    // or the document node is reached.
    while (!node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) return;
      finish(node);
    }
    node = node.next_sibling();
  }
}

// ---- operational replies ----

std::optional<std::vector<drivers::BGPNeighborState>> parseXEBGPOper(std::string_view reply) {
  // Any parse fault, or a current-prefixes count that is not decimal, makes the whole reply
  // nullopt. Neighbor rows come from bgp-state-data/neighbors. AS numbers come separately from the
  // per-family neighbor summaries and are joined to the rows by session key.
  pugi::xml_document doc;
  if (!loadWhole(doc, reply)) return std::nullopt;
  struct Entry {
    std::string afi, vrf, id, uptime, state;
    int64_t sent = 0, received = 0;
  };
  std::vector<Entry> entries;
  // A session is its instance and its address: the same address in a VRF is another peer, and
  // its AS must not stand in for the default instance's.
  auto sessionKey = [](std::string_view vrf, std::string_view id) {
    // The default VRF and no VRF give the same key. The address is lowercased so IPv6 spellings in
    // either case meet, and the NUL keeps vrf "a" with "bc" apart from vrf "ab" with "c".
    vrf = trim(vrf);
    if (vrf == "default") vrf = {};
    std::string key(vrf);
    key += '\0';
    key += base::ToLowerASCII(trim(id));
    return key;
  };
  std::unordered_map<std::string, std::string> asOf;
  bool ok = true;
  const auto root = doc.document_element();
  eachChild(root, "data", [&](const pugi::xml_node& data) {
    eachChild(data, "bgp-state-data", [&](const pugi::xml_node& bsd) {
      eachChild(bsd, "neighbors", [&](const pugi::xml_node& ns) {
        eachChild(ns, "neighbor", [&](const pugi::xml_node& n) {
          Entry e;
          e.afi = leafText(n, "afi-safi");
          e.vrf = leafText(n, "vrf-name");
          e.id = leafText(n, "neighbor-id");
          e.uptime = leafText(n, "up-time");
          e.state = leafText(n, "session-state");
          eachChild(n, "prefix-activity", [&](const pugi::xml_node& pa) {
            eachChild(pa, "sent", [&](const pugi::xml_node& s) {
              // leafInt runs before the &&, so every count is read even after a failure, and one
              // failure sticks.
              ok = leafInt(s, "current-prefixes", &e.sent) && ok;
            });
            eachChild(pa, "received", [&](const pugi::xml_node& r) {
              ok = leafInt(r, "current-prefixes", &e.received) && ok;
            });
          });
          entries.push_back(std::move(e));
        });
      });
      eachChild(bsd, "address-families", [&](const pugi::xml_node& afs) {
        eachChild(afs, "address-family", [&](const pugi::xml_node& af) {
          const std::string vrf = leafText(af, "vrf-name");
          eachChild(af, "bgp-neighbor-summaries", [&](const pugi::xml_node& sums) {
            eachChild(sums, "bgp-neighbor-summary", [&](const pugi::xml_node& s) {
              std::string id = leafText(s, "id");
              std::string as = leafText(s, "as");
              // A summary without address or AS is ignored; a later summary for the same session
              // overwrites an earlier one.
              if (!id.empty() && !as.empty()) asOf[sessionKey(vrf, id)] = std::move(as);
            });
          });
        });
      });
    });
  });
  if (!ok) return std::nullopt;
  std::vector<drivers::BGPNeighborState> out;
  for (auto& e : entries) {
    // Rows of other address families are dropped, so a neighbor gives one row per unicast family
    // it reports.
    if (e.afi != "ipv4-unicast" && e.afi != "ipv6-unicast") continue;
    drivers::BGPNeighborState row;
    row.PeerIP = base::ToLowerASCII(trim(e.id));
    if (row.PeerIP.empty()) continue;
    row.VRF = e.vrf == "default" ? "" : e.vrf;
    auto st = sessionStates().find(e.state);
    row.State = st != sessionStates().end() ? std::string(st->second) : e.state;
    // The row's address is already trimmed and lowercased, so it meets the summaries' keys
    // whatever case either side used.
    if (auto a = asOf.find(sessionKey(e.vrf, row.PeerIP)); a != asOf.end()) {
      row.ASN = drivers::PlainASN(a->second);
    }
    row.ReceivedPrefixes = e.received;
    row.AdvertisedPrefixes = e.sent;
    auto up = trim(e.uptime);
    // "never" or an empty uptime leaves Uptime and UptimeSeconds at their defaults.
    if (!up.empty() && up != "never") {
      row.Uptime = std::string(up);
      row.UptimeSeconds = parseIOSXEUptimeSeconds(up);
    }
    out.push_back(std::move(row));
  }
  return out;
}

int maskToPrefixLen(std::string_view mask) {
  if (mask.empty() || mask.size() > 64) return -1;
  std::string s(mask);
  unsigned char b[16];
  uint32_t m = 0;
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    m = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  } else if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) != 0) return -1;
    m = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  } else {
    return -1;
  }
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len)) != 0) ++len;
  // Shifting a 32-bit value by 32 is undefined in C++, so a full mask is set directly.
  const uint32_t run = len == 0 ? 0 : (len == 32 ? 0xffffffffu : ~(0xffffffffu >> len));
  return m == run ? len : -1;
}

// Returns false with no rows when the reply has no "<interfaces" text, fails to parse, or holds a
// non-decimal MTU; otherwise it returns true, possibly with no rows.
std::pair<std::vector<drivers::DiscoveredInterface>, bool> parseXEIfOper(std::string_view reply) {
  if (reply.find("<interfaces") == std::string_view::npos) return {{}, false};
  pugi::xml_document doc;
  if (!loadWhole(doc, reply)) return {{}, false};
  struct Entry {
    std::string name, admin, oper, desc, vrf, ipv4, mask;
    int64_t mtu = 0;
    std::vector<std::string> v6;
  };
  std::vector<Entry> entries;
  bool ok = true;
  eachChild(doc.document_element(), "data", [&](const pugi::xml_node& data) {
    eachChild(data, "interfaces", [&](const pugi::xml_node& ifs) {
      eachChild(ifs, "interface", [&](const pugi::xml_node& n) {
        Entry e;
        e.name = leafText(n, "name");
        e.admin = leafText(n, "admin-status");
        e.oper = leafText(n, "oper-status");
        e.desc = leafText(n, "description");
        ok = leafInt(n, "mtu", &e.mtu) && ok;
        e.vrf = leafText(n, "vrf");
        e.ipv4 = leafText(n, "ipv4");
        e.mask = leafText(n, "ipv4-subnet-mask");
        // Each ipv6-addrs element holds one address, so repeats build the list.
        eachChild(n, "ipv6-addrs", [&](const pugi::xml_node& a) {
          std::string t;
          for (auto c = a.first_child(); c; c = c.next_sibling()) {
            if (isText(c)) t += c.value();
          }
          e.v6.push_back(std::move(t));
        });
        entries.push_back(std::move(e));
      });
    });
  });
  if (!ok) return {{}, false};
  std::vector<drivers::DiscoveredInterface> out;
  for (const auto& e : entries) {
    auto name = trim(e.name);
    // Rows without a name are skipped.
    if (name.empty()) continue;
    drivers::DiscoveredInterface d;
    d.Name = std::string(name);
    d.Kind = iosxeIfKind(name);
    d.Description = std::string(trim(e.desc));
    d.MTU = e.mtu;
    d.VRF = std::string(trim(e.vrf));
    d.AdminUp = trim(e.admin) == "if-state-up";
    d.OperUp = trim(e.oper) == "if-oper-state-ready";
    // A dotted name is a subinterface: "GigabitEthernet0/0/0.100" gets parent
    // "GigabitEthernet0/0/0" and VLAN 100. A suffix that is not all digits sets only the parent.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
      d.Parent = std::string(name.substr(0, dot));
      auto suffix = name.substr(dot + 1);
      int64_t vlan = 0;
      if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), ::isdigit) &&
          netconf::parseDecimalInt64(suffix, &vlan)) {
        d.VLAN = vlan;
      }
    }
    auto v4 = trim(e.ipv4);
    if (!v4.empty() && v4 != "0.0.0.0") {
      int len = maskToPrefixLen(trim(e.mask));
      d.IPv4.push_back(len < 0 ? std::string(v4) : fmt::format("{}/{}", v4, len));
    }
    for (const auto& a : e.v6) {
      auto t = trim(a);
      // Link-local IPv6 addresses are left out.
      if (t.empty() || isLinkLocal(t)) continue;
      d.IPv6.emplace_back(t);
    }
    out.push_back(std::move(d));
  }
  return {std::move(out), true};
}

// ---- interface aggregation ----

namespace {

// Collects Port-channel membership from native configuration. Each element directly under an
// interface element names an interface type, and its name and channel-group number make a member.
// Type "GigabitEthernet" with name "1/0/1" and channel-group number 5 is filed as
// members["Port-channel5"] = {"GigabitEthernet1/0/1"}.
class LAGWalk final : public XMLVisitor {
 public:
  std::map<std::string, std::vector<std::string>> members;

  void onStart(const Path& p) override {
    if (parentOf(p) != "interface") return;
    // The previous type is flushed first, so a member is kept even when its end event was withheld
    // in a damaged document.
    flush();
    type_ = std::string(p.back());
    name_.clear();
    number_.clear();
  }
  void onEnd(const Path& p) override {
    if (parentOf(p) != "interface") return;
    flush();
    type_.clear();
    name_.clear();
    number_.clear();
  }
  void onText(const Path& p, std::string_view text) override {
    auto t = trim(text);
    if (t.empty() || type_.empty() || !inPath(p, "interface")) return;
    // The name must sit directly under the type element; the channel-group number may sit deeper.
    if (endsWith(p, {type_, "name"})) {
      name_ = std::string(t);
    } else if (endsWith(p, {"channel-group", "number"})) {
      number_ = std::string(t);
    }
  }
  void flush() {
    if (type_.empty() || name_.empty() || number_.empty()) return;
    // A port-channel's own channel-group is not counted as membership.
    if (base::ToLowerASCII(type_) == "port-channel") return;
    members["Port-channel" + number_].push_back(type_ + name_);
  }

 private:
  std::string type_, name_, number_;
};

}  // namespace

void enrichXEInterfacesFromNativeConfig(std::vector<drivers::DiscoveredInterface>& interfaces,
                                        std::string_view config) {
  // With no interfaces to fill in, or no channel-group anywhere, the walk is skipped.
  if (interfaces.empty() || config.find("channel-group") == std::string_view::npos) return;
  LAGWalk w;
  WalkXML(config, w);
  // The last interface may never get an end event in a cut document.
  w.flush();
  for (auto& i : interfaces) {
    // Interfaces with no members keep the LAGMembers they had.
    if (auto it = w.members.find(i.Name); it != w.members.end()) i.LAGMembers = it->second;
  }
}

// ---- native configuration ----

std::vector<std::string> dedupeSorted(const std::vector<std::string>& list) {
  // Sorting first gives the same list as keeping first occurrences, without a hash set.
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    // Empty strings are dropped.
    if (!v.empty()) out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Blank text, or text that does not look like NETCONF XML, makes each native parser below return
// nullopt.
bool configText(std::string_view config) {
  return !trim(config).empty() && looksLikeNetconfXML(config);
}

// Collects route-map, prefix-list, community-list, as-path list and VRF names, the members of each
// list, and neighbor route-map bindings. A name's text makes its list current, members wait in
// fields until their entry element ends, and the current list is cleared when its element closes.
// finish() must run after the walk to sort and dedupe.
class NativeWalk final : public XMLVisitor {
 public:
  NativeObserved o;

  void onStart(const Path& p) override {
    // prefixFlag_ marks prefixes inside an ip or ipv6 prefix-list, so a name under any other
    // prefixes element is not taken for a prefix list.
    if (p.back() != "prefixes") return;
    if (endsWith(p, {"ip", "prefix-list", "prefixes"}) ||
        endsWith(p, {"ipv6", "prefix-list", "prefixes"})) {
      prefixFlag_ = true;
    }
  }

  void onText(const Path& p, std::string_view raw) override {
    // Most text sits in elements no rule reads: leave before copying anything.
    if (p.empty()) return;
    const std::string_view last = p.back();
    // Only these last names are read, since every branch below ends in one of them.
    if (last != "name" && last != "permit-list" && last != "action" && last != "string" &&
        last != "id" && last != "inout" && last != "route-map-name" && last != "ip" &&
        last != "ge" && last != "le") {
      return;
    }
    auto t = trim(raw);
    if (t.empty()) return;
    std::string text(t);
    // A community or as-path list name becomes the current list; try_emplace keeps the members
    // already gathered under the same name.
    if (endsWith(p, {"community-list", "standard", "name"}) ||
        endsWith(p, {"community-list", "expanded", "name"})) {
      o.Communities.push_back(text);
      communityMembers_ = &o.CommunityMembers.try_emplace(text).first->second;
      community_ = text;
    } else if (endsWith(p, {"as-path", "access-list", "name"})) {
      o.AsPathSets.push_back(text);
      asPathMembers_ = &o.AsPathMembers.try_emplace(text).first->second;
      asPath_ = text;
    } else if (endsWith(p, {"standard", "permit", "permit-list"}) && !community_.empty()) {
      communityMembers_->push_back(bgpcanon::Community(text));
    } else if (endsWith(p, {"extended_grouping", "action"})) {
      action_ = text;
    } else if (endsWith(p, {"extended_grouping", "string"})) {
      match_ = text;
    } else if (endsWith(p, {"neighbor", "id"})) {
      neighbor_ = base::ToLowerASCII(text);
    } else if (endsWith(p, {"neighbor", "route-map", "inout"})) {
      direction_ = text;
    } else if (endsWith(p, {"neighbor", "route-map", "route-map-name"})) {
      routeMap_ = text;
    } else if (endsWith(p, {"vrf", "definition", "name"})) {
      o.Vrfs.push_back(text);
    } else if (endsWith(p, {"route-map", "name"})) {
      o.PolicyNames.push_back(text);
    } else if (endsWith(p, {"prefixes", "name"}) && prefixFlag_) {
      // A new prefix list is current; its entry list is looked up only at its first entry.
      o.PrefixLists.push_back(text);
      prefixList_ = text;
      prefixEntries_ = nullptr;
    } else if (endsWith(p, {"seq", "ip"}) || endsWith(p, {"permit", "ip"}) ||
               endsWith(p, {"deny", "ip"})) {
      prefix_ = text;
    } else if (endsWith(p, {"seq", "ge"}) || endsWith(p, {"permit", "ge"}) ||
               endsWith(p, {"deny", "ge"})) {
      ge_ = text;
    } else if (endsWith(p, {"seq", "le"}) || endsWith(p, {"permit", "le"}) ||
               endsWith(p, {"deny", "le"})) {
      le_ = text;
    }
  }

  void onEnd(const Path& p) override {
    if (p.empty()) return;
    const std::string_view last = p.back();
    if (last != "seq" && last != "extended_grouping" && last != "standard" && last != "expanded" &&
        last != "route-map" && last != "prefixes" && last != "neighbor" && last != "access-list") {
      return;
    }
    if (closing(p, "seq")) {
      if (!prefixList_.empty() && !prefix_.empty()) {
        // A missing ge or le counts as 0, and an entry whose key comes back empty is skipped. The
        // fields are cleared either way, so the next entry starts empty.
        auto key = prefixcanon::Key(prefix_, decimalOrZero(ge_), decimalOrZero(le_));
        if (!key.empty()) {
          if (prefixEntries_ == nullptr) {
            prefixEntries_ = &o.PrefixListEntries.try_emplace(prefixList_).first->second;
          }
          prefixEntries_->push_back(std::move(key));
        }
      }
      prefix_.clear();
      ge_.clear();
      le_.clear();
    }
    if (closing(p, "extended_grouping")) {
      // Only permit entries with a match string are kept, in the current community list if there
      // is one, otherwise in the current as-path list.
      if (action_ == "permit" && !match_.empty()) {
        if (!community_.empty()) {
          communityMembers_->push_back(match_);
        } else if (!asPath_.empty()) {
          asPathMembers_->push_back(match_);
        }
      }
      action_.clear();
      match_.clear();
    }
    if (endsWith(p, {"community-list", "standard"}) ||
        endsWith(p, {"community-list", "expanded"})) {
      community_.clear();
    }
    if (endsWith(p, {"neighbor", "route-map"})) {
      if (!neighbor_.empty() && !routeMap_.empty()) {
        std::string dir = direction_ == "in"    ? "import"
                          : direction_ == "out" ? "export"
                                                : direction_;
        std::string key = neighbor_ + "|" + dir + "|" + routeMap_;
        o.PolicyBindings.push_back(std::move(key));  // repeats go when the list is sorted
      }
      routeMap_.clear();
      direction_.clear();
    }
    if (closing(p, "prefixes")) {
      // A prefix list with no entries still gets an empty entry list.
      if (!prefixList_.empty()) o.PrefixListEntries.try_emplace(prefixList_);
      prefixList_.clear();
      prefixEntries_ = nullptr;
      prefixFlag_ = false;
    }
    if (closing(p, "neighbor")) neighbor_.clear();
    if (endsWith(p, {"as-path", "access-list"})) asPath_.clear();
  }

  // Sorts each name list and each member list, dropping empties and repeats.
  void finish() {
    o.PolicyNames = dedupeSorted(o.PolicyNames);
    o.PrefixLists = dedupeSorted(o.PrefixLists);
    o.Communities = dedupeSorted(o.Communities);
    o.AsPathSets = dedupeSorted(o.AsPathSets);
    o.Vrfs = dedupeSorted(o.Vrfs);
    for (auto* m : {&o.PrefixListEntries, &o.CommunityMembers, &o.AsPathMembers}) {
      for (auto& [k, v] : *m) v = dedupeSorted(v);
    }
    // Sorted, each key once: the same as keeping first emissions and sorting them.
    std::sort(o.PolicyBindings.begin(), o.PolicyBindings.end());
    o.PolicyBindings.erase(std::unique(o.PolicyBindings.begin(), o.PolicyBindings.end()),
                           o.PolicyBindings.end());
  }

 private:
  std::string community_, asPath_, prefixList_;
  bool prefixFlag_ = false;
  std::string prefix_, ge_, le_, action_, match_, neighbor_, direction_, routeMap_;
  // The member lists of the current lists (map nodes stay put), so a member costs no lookup.
  std::vector<std::string>* communityMembers_ = nullptr;
  std::vector<std::string>* asPathMembers_ = nullptr;
  std::vector<std::string>* prefixEntries_ = nullptr;
};

// Walks whose rules read the text between two tags as one piece.
class JoinedTextWalk : public XMLVisitor {
 public:
  // Both start and end clear the buffer, so a leaf's text pieces are joined into one, while an
  // element with children gets only the text after its last child.
  void onStart(const Path& p) final {
    text_.clear();
    start(p);
  }
  void onEnd(const Path& p) final {
    end(p, trim(text_));
    text_.clear();
  }
  void onText(const Path&, std::string_view t) final { text_.append(t); }

 protected:
  virtual void start(const Path& p) = 0;
  virtual void end(const Path& p, std::string_view text) = 0;

 private:
  std::string text_;
};

// Reads static routes in two shapes. One is ip/ipv6 route lists: an IPv4 prefix with mask, or an
// IPv6 prefix, with its fwd entries. The other is static-routes/ipv4|ipv6/route entries with a
// destination and a next hop. vrf_ comes from a vrf name inside a native route element or from a
// routing-instance name, with "default" as empty, and tags every route added until it is cleared.
class StaticRouteWalk final : public JoinedTextWalk {
 public:
  std::vector<drivers::ObservedStaticRoute> routes;

 private:
  void start(const Path& p) override {
    const auto el = p.back();
    if (el == "route" && (parentOf(p) == "ip" || parentOf(p) == "ipv6")) {
      native_ = true;
      vrf_.clear();
    } else if (el == "routing-instance") {
      vrf_.clear();
    } else if (endsWith(p, {"static-routes", "ipv4", "route"}) ||
               endsWith(p, {"static-routes", "ipv6", "route"})) {
      entry_ = true;
      dest_.clear();
      nextHop_.clear();
      special_.clear();
      oif_.clear();
    } else if (el == "ip-route-interface-forwarding-list" || el == "ipv6-route-list") {
      // A new list entry starts with no prefix, mask or forwarding entries.
      v4_.clear();
      mask_.clear();
      v6_.clear();
      fwd_.clear();
    }
  }

  void end(const Path& p, std::string_view text) override {
    const auto el = p.back();
    if ((native_ && endsWith(p, {"vrf", "name"})) || endsWith(p, {"routing-instance", "name"})) {
      vrf_ = text == "default" ? "" : std::string(text);
    } else if (endsWith(p, {"ip-route-interface-forwarding-list", "prefix"})) {
      v4_ = text;
    } else if (endsWith(p, {"ipv6-route-list", "prefix"})) {
      v6_ = text;
    } else if (endsWith(p, {"ip-route-interface-forwarding-list", "mask"})) {
      mask_ = text;
    } else if (el == "fwd") {
      fwd_.emplace_back(text);
    } else if (el == "ip-route-interface-forwarding-list") {
      // A negative length marks an unusable mask. xeClassify splits each fwd entry into a type and
      // a next hop, and each gives one route.
      const int len = xeMaskToLen(mask_);
      if (len >= 0 && !v4_.empty()) {
        auto prefix = drivers::CanonicalPrefix(fmt::format("{}/{}", v4_, len));
        for (const auto& f : fwd_) {
          auto [type, hop] = xeClassify(f);
          add(prefix, type, hop);
        }
      }
      v4_.clear();
      mask_.clear();
      fwd_.clear();
    } else if (el == "ipv6-route-list") {
      auto prefix = drivers::CanonicalPrefix(v6_);
      for (const auto& f : fwd_) {
        auto [type, hop] = xeClassify(f);
        add(prefix, type, hop);
      }
      v6_.clear();
      fwd_.clear();
    } else if (entry_ && el == "destination-prefix") {
      dest_ = text;
    } else if (entry_ && el == "next-hop-address") {
      nextHop_ = text;
    } else if (entry_ && el == "special-next-hop") {
      special_ = text;
    } else if (entry_ && el == "outgoing-interface") {
      oif_ = text;
    } else if (entry_ && el == "route") {
      auto prefix = drivers::CanonicalPrefix(dest_);
      // Adds at most one route per entry, by precedence. Blackhole is discard, unreachable or
      // prohibit is reject, then comes a next-hop address, then an outgoing interface; an entry
      // with none of these adds nothing.
      if (special_ == "blackhole") {
        add(prefix, "discard", "");
      } else if (special_ == "unreachable" || special_ == "prohibit") {
        add(prefix, "reject", "");
      } else if (!nextHop_.empty()) {
        add(prefix, "address", nextHop_);
      } else if (!oif_.empty()) {
        add(prefix, "interface", oif_);
      }
      entry_ = false;
    } else if (native_ && el == "vrf") {
      vrf_.clear();
    } else if (el == "route") {
      vrf_.clear();
      native_ = false;
    } else if (el == "routing-instance") {
      vrf_.clear();
    }
  }

  void add(const std::string& prefix, const std::string& type, const std::string& hop) {
    // Routes with no canonical prefix are dropped. For repeats of VRF, prefix, type and next hop,
    // only the first occurrence is kept.
    if (prefix.empty()) return;
    if (!seen_.emplace(vrf_, prefix, type, hop).second) return;
    routes.push_back({.VRF = vrf_, .Prefix = prefix, .Type = type, .NextHop = hop});
  }

  bool native_ = false, entry_ = false;
  std::string vrf_, dest_, nextHop_, special_, oif_, v4_, mask_, v6_;
  std::vector<std::string> fwd_;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen_;
};

// Each element directly under a native interface element is an interface type. Once its name is
// read, an mpls element inside it records ldp on that interface. Outside interfaces, mpls ldp
// records ldp, mpls traffic-eng records rsvp, and segment-routing anywhere in native is recorded.
// Repeats are left to NormalizeObservedMPLS.
class MPLSWalk final : public JoinedTextWalk {
 public:
  std::vector<std::string> protocols, interfaces;

 private:
  void start(const Path& p) override {
    const auto el = p.back();
    if (parentOf(p) == "interface" && inPath(p, "native")) {
      inIf_ = true;
      type_ = std::string(el);
      full_.clear();
    } else if (el == "mpls" && inIf_ && !full_.empty()) {
      protocols.emplace_back("ldp");
      interfaces.push_back(full_);
    } else if (el == "ldp" && inPath(p, "mpls") && !inIf_) {
      protocols.emplace_back("ldp");
    } else if (el == "traffic-eng" && inPath(p, "mpls") && !inIf_) {
      protocols.emplace_back("rsvp");
    } else if (el == "segment-routing" && inPath(p, "native")) {
      protocols.emplace_back("segment-routing");
    }
  }
  void end(const Path& p, std::string_view text) override {
    if (!inIf_) return;
    if (p.back() == "name" && parentOf(p) == type_) {
      full_ = type_ + std::string(text);
    } else if (p.back() == type_ && parentOf(p) == "interface") {
      inIf_ = false;
      type_.clear();
      full_.clear();
    }
  }

  bool inIf_ = false;
  std::string type_, full_;
};

// Records each ospf, ospfv3 or isis process under router. Each id or tag directly under it gives
// one instance, and a process with neither gives one unnamed instance when it closes. depth_ holds
// the process's path length, so ids of nested elements are not taken.
class IGPWalk final : public JoinedTextWalk {
 public:
  std::vector<drivers::ObservedIGP> igps;

 private:
  void start(const Path& p) override {
    const auto el = p.back();
    if (parentOf(p) == "router" && (el == "ospf" || el == "ospfv3" || el == "isis")) {
      protocol_ = std::string(el);
      depth_ = p.size();
      seen_ = false;
    }
  }
  void end(const Path& p, std::string_view text) override {
    if (protocol_.empty()) return;
    const auto el = p.back();
    if ((el == "id" || el == "tag") && p.size() == depth_ + 1) {
      igps.push_back({.Protocol = protocol_, .Instance = std::string(text), .Interfaces = {}});
      seen_ = true;
    } else if (p.size() == depth_ && el == protocol_) {
      if (!seen_) igps.push_back({.Protocol = protocol_, .Instance = "", .Interfaces = {}});
      protocol_.clear();
    }
  }

  std::string protocol_;
  size_t depth_ = 0;
  bool seen_ = false;
};

}  // namespace

// Returns nullopt only when the text does not look like NETCONF XML; a damaged document gives what
// the walk saw.
std::optional<NativeObserved> ParseIosXeNativeConfig(std::string_view config) {
  if (!configText(config)) return std::nullopt;
  NativeWalk w;
  WalkXML(config, w);
  w.finish();
  return std::move(w.o);
}

std::optional<std::vector<drivers::ObservedStaticRoute>> ParseIosXeNativeStaticRoutes(
    std::string_view config) {
  if (!configText(config)) return std::nullopt;
  StaticRouteWalk w;
  WalkXML(config, w);
  drivers::SortObservedStaticRoutes(w.routes);
  return std::move(w.routes);
}

std::optional<drivers::ObservedMPLS> ParseIosXeNativeMPLS(std::string_view config) {
  if (!configText(config)) return std::nullopt;
  MPLSWalk w;
  WalkXML(config, w);
  auto [protocols, interfaces] = drivers::NormalizeObservedMPLS(w.protocols, w.interfaces);
  return drivers::ObservedMPLS{.Protocols = std::move(protocols),
                               .Interfaces = std::move(interfaces)};
}

std::optional<std::vector<drivers::ObservedIGP>> ParseIosXeNativeIGP(std::string_view config) {
  if (!configText(config)) return std::nullopt;
  IGPWalk w;
  WalkXML(config, w);
  return drivers::NormalizeObservedIGPs(w.igps);
}

// The configuration is walked once by each parser, four times in all. Static routes, MPLS and IGPs
// are filed only when their parse returns a value.
std::optional<NativeState> NativeStateFromConfig(std::string_view config) {
  auto n = ParseIosXeNativeConfig(config);
  if (!n) return std::nullopt;
  NativeState st;
  auto& m = st.Observed;
  m[drivers::kObsPolicies] = n->PolicyNames;
  m[drivers::kObsPrefixLists] = n->PrefixLists;
  m[drivers::kObsPrefixListEntries] = n->PrefixListEntries;
  m[drivers::kObsCommunities] = n->Communities;
  m[drivers::kObsCommunityMembers] = n->CommunityMembers;
  m[drivers::kObsASPathSets] = n->AsPathSets;
  m[drivers::kObsASPathMembers] = n->AsPathMembers;
  m[drivers::kObsPolicyBindings] = n->PolicyBindings;
  m[drivers::kObsVRFs] = n->Vrfs;
  if (auto r = ParseIosXeNativeStaticRoutes(config)) m[drivers::kObsStaticRoutes] = *r;
  if (auto r = ParseIosXeNativeMPLS(config)) m[drivers::kObsMPLS] = *r;
  if (auto r = ParseIosXeNativeIGP(config)) m[drivers::kObsIGP] = *r;
  // These are moved only after being copied into the observed map above.
  st.PolicyNames = std::move(n->PolicyNames);
  st.PrefixLists = std::move(n->PrefixLists);
  return st;
}

}  // namespace nimbrook::iosxe
