/*
 * Turns JSON_IETF replies into srl* records and maps those records onto the drivers' state and
 * discovery shapes. Most public readers first ask an internal streaming reader and, when it
 * returns nothing, fall back to a tree reader of the same name ending in Tree. Each tree reader
 * parses the whole reply with parseDoc and walks it with one Dec, which matches members by bare
 * name, checks their kinds, and keeps only the first error. The decode functions report that error
 * through base::Result, while the state mappers return nullopt instead. The discovery mappers then
 * drop unnamed entries and sort what is left.
 */
#include "internal/drivers/srlinux/models.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <numeric>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/bgpcanon/community.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::srlinux {

// A JSON number's grammar (RFC 8259), for number text held in a string.
bool internal::isNumberText(std::string_view s) {
  // Single-pass scan: i only moves forward, and each part must consume exactly its grammar. For
  // example, "-0.5e+3" is accepted; "01" stops after the '0' with i=1 of 2, so it fails; "1." and
  // "+1" fail because no digits follow.
  size_t i = 0, n = s.size();
  // Consumes a run of decimal digits starting at i and reports whether at least one was read; it
  // shares i with the scan by reference.
  auto digits = [&] {
    size_t b = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero stands alone, so the integer part is either "0" or a digit run; a run that
  // begins with 0 has been ruled out here.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The text is a number only when nothing trails it, so "12 " and "12x" fail here.
  return i == n;
}

// The member name without its module prefix, so raw JSON_IETF replies read the same as
// prefix-free ones (a name is compared by what follows its last ":").
std::string_view internal::bareName(std::string_view k) {
  // Cuts at the last colon, so "a:b:c" reads as "c", and a name with no colon comes back whole.
  auto p = k.rfind(':');
  return p == std::string_view::npos ? k : k.substr(p + 1);
}

namespace {

using JSON = simdjson::dom::element;
using drivers::DiscoveredInterface;
using internal::addCount;
using internal::bareName;
using internal::isNumberText;
using internal::sortBy;

// Returns an empty view when s is only whitespace, because find_first_not_of then gives npos;
// otherwise both ends are trimmed together.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Gives the kind names used in error texts such as "want object, got array"; every numeric type
// (signed, unsigned, double) reads as "number".
const char* kindName(const JSON& v) {
  switch (v.type()) {
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

bool isNull(const JSON& v) { return v.type() == simdjson::dom::element_type::NULL_VALUE; }
bool isObject(const JSON& v) { return v.type() == simdjson::dom::element_type::OBJECT; }

// The number as text: integers exactly, others in their shortest round-trip form.
std::string numberText(const JSON& v) {
  // Integers stay exact, so a uint64 above INT64_MAX such as 18446744073709551615 is written in
  // full; a double such as 1.5 comes out as "1.5" through to_chars's shortest form.
  switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      return std::to_string(int64_t(v.get_int64()));
    case simdjson::dom::element_type::UINT64:
      return std::to_string(uint64_t(v.get_uint64()));
    default: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, double(v.get_double()));
      return std::string(buf, r.ptr);
    }
  }
}

// Reads members of one JSON object by the strict rules; the first wrong kind is kept in err
// and every later read is a no-op.
class Dec {
 public:
  // Holds the first failure only. fail() writes it just while it is still empty, and every reader
  // checks ok() first through member(), so after one error nothing else is read or changed.
  std::string err;
  bool ok() const { return err.empty(); }

  // The member, or nothing when absent or null. The first member whose bare name matches wins.
  std::optional<JSON> member(const JSON& o, std::string_view k) {
    // A value that is not an object, such as a null list element passed in by objects(), has no
    // members; reading from it yields absence, not an error.
    if (!ok() || !isObject(o)) return std::nullopt;
    for (auto field : simdjson::dom::object(o)) {
      if (bareName(field.key) == k) {
        // A null member counts as absent, so the caller's default stays in place. Because the
        // first bare-name match wins, a later duplicate key, even a non-null one, is never looked
        // at.
        if (isNull(field.value)) return std::nullopt;
        return field.value;
      }
    }
    return std::nullopt;
  }
  void fail(std::string_view k, const char* want, const JSON& got) {
    if (ok()) err = fmt::format("member \"{}\": want {}, got {}", k, want, kindName(got));
  }
  // A missing or null member leaves out untouched; a member of any other kind than string records
  // the error and also leaves out unchanged.
  void text(const JSON& o, std::string_view k, std::string& out) {
    if (auto v = member(o, k)) {
      if (v->type() == simdjson::dom::element_type::STRING) {
        out = std::string(std::string_view(v->get_string()));
      } else {
        fail(k, "text", *v);
      }
    }
  }
  // Accepts a JSON number, or a string that passes isNumberText, and yields it as text. For
  // example, 65000 and "65000" both give "65000", while "65k" records a "want number text" error.
  void numText(const JSON& o, std::string_view k, std::string& out) {
    if (auto v = member(o, k)) {
      if (v->is_number()) {
        out = numberText(*v);
      } else if (v->type() == simdjson::dom::element_type::STRING &&
                 isNumberText(std::string_view(v->get_string()))) {
        out = std::string(std::string_view(v->get_string()));
      } else {
        fail(k, "number text", *v);
      }
    }
  }
  // Only whole numbers that fit int64 are taken; a uint64 above INT64_MAX, or a double such as
  // 1500.0, records an "integer" error.
  void integer(const JSON& o, std::string_view k, int64_t& out) {
    if (auto v = member(o, k)) {
      if (v->type() == simdjson::dom::element_type::INT64) {
        out = int64_t(v->get_int64());
      } else if (v->type() == simdjson::dom::element_type::UINT64 &&
                 uint64_t(v->get_uint64()) <= uint64_t(INT64_MAX)) {
        out = int64_t(uint64_t(v->get_uint64()));
      } else {
        fail(k, "integer", *v);
      }
    }
  }
  void flag(const JSON& o, std::string_view k, bool& out) {
    if (auto v = member(o, k)) {
      if (v->type() == simdjson::dom::element_type::BOOL) {
        out = bool(v->get_bool());
      } else {
        fail(k, "boolean", *v);
      }
    }
  }
  // Absent or null gives nullopt without an error, so callers tell "missing" from "wrong kind"
  // only through ok(). A wrong kind records the error and also returns nullopt.
  std::optional<JSON> object(const JSON& o, std::string_view k) {
    auto v = member(o, k);
    if (v && !isObject(*v)) {
      fail(k, "object", *v);
      return std::nullopt;
    }
    return v;
  }
  // Same rule as object(), but the member must be an array.
  std::optional<JSON> list(const JSON& o, std::string_view k) {
    auto v = member(o, k);
    if (v && v->type() != simdjson::dom::element_type::ARRAY) {
      fail(k, "list", *v);
      return std::nullopt;
    }
    return v;
  }
  // Null elements become empty strings, so positions are kept; later users skip those blanks. The
  // first element of another kind records an error and stops the list, so elements already
  // appended stay.
  void textList(const JSON& o, std::string_view k, std::vector<std::string>& out) {
    if (auto a = list(o, k)) {
      for (JSON e : simdjson::dom::array(*a)) {
        if (isNull(e)) {
          out.emplace_back();
        } else if (e.type() == simdjson::dom::element_type::STRING) {
          out.emplace_back(std::string_view(e.get_string()));
        } else {
          fail(k, "list of text", e);
          return;
        }
      }
    }
  }
  // Calls fn(element) for each object element of list k; null elements read as empty objects.
  template <class F>
  void objects(const JSON& o, std::string_view k, F&& fn) {
    if (auto a = list(o, k)) {
      for (JSON e : simdjson::dom::array(*a)) {
        // Checked before each element, so an error raised inside fn for one element stops the rest
        // of the list from being read.
        if (!ok()) return;
        if (isNull(e) || isObject(e)) {
          fn(e);  // a null reads as an object with no members
        } else {
          fail(k, "list of objects", e);
          return;
        }
      }
    }
  }
};

// A parsed reply; the elements point into the parser, which lives as long as the document.
struct Doc {
  // The parser owns the parsed tree, and root points into it, so root is valid only while this Doc
  // lives; it is held in a unique_ptr so that moving the result does not move the parser.
  simdjson::dom::parser parser;
  JSON root;
  const JSON& operator*() const { return root; }
  const JSON* operator->() const { return &root; }
};

// Called by every tree reader; it returns a failure only for text that simdjson cannot parse.
base::Result<std::unique_ptr<Doc>> parseDoc(const std::string& json) {
  auto d = std::make_unique<Doc>();
  // Parsing in place needs SIMDJSON_PADDING readable bytes after the text; replies from the
  // client carry them, anything else is copied once.
  // A description holding a byte that is not UTF-8 costs that text, never the whole reply.
  std::string fixed;
  // fixed is the storage for the repaired copy, so it must outlive the parse; text may point into
  // either json or fixed.
  const std::string_view text = base::AsValidUTF8(json, fixed);
  // The final argument lets simdjson copy the text when the padding it needs cannot be found after
  // it, rather than fail.
  auto err = d->parser.parse(text.data(), text.size(), true).get(d->root);
  if (err) return base::Failf("invalid JSON: {}", simdjson::error_message(err));
  return d;
}

// Turns Dec's recorded error into a failure, so a reply with one wrongly typed member yields no
// partial value at all.
template <class T>
base::Result<T> finish(Dec& d, T v) {
  if (!d.ok()) return base::Fail(base::Error(d.err));
  return v;
}

srlLocalAS readLocalAS(Dec& d, const JSON& o) {
  srlLocalAS l;
  d.numText(o, "as-number", l.asNumber);
  return l;
}

// readAfiSafi reads one afi-safi entry: its name, admin state and the per-family receive limits.
srlAfiSafi readAfiSafi(Dec& d, const JSON& o) {
  srlAfiSafi a;
  d.text(o, "afi-safi-name", a.afiSafiName);
  d.text(o, "admin-state", a.adminState);
  // The optional is set as soon as a prefix-limit object exists, even with no max-received-routes
  // inside. In that case it holds an empty string, which numOrZero later reads as 0.
  auto fam = [&](const char* k, std::optional<std::string>& out) {
    if (auto f = d.object(o, k)) {
      if (auto pl = d.object(*f, "prefix-limit")) {
        out.emplace();
        d.numText(*pl, "max-received-routes", *out);
      }
    }
  };
  fam("ipv4-unicast", a.v4MaxReceived);
  fam("ipv6-unicast", a.v6MaxReceived);
  return a;
}

void readAfiSafis(Dec& d, const JSON& o, std::vector<srlAfiSafi>& out) {
  d.objects(o, "afi-safi", [&](const JSON& e) { out.push_back(readAfiSafi(d, e)); });
}

// Reads one BGP container in a fixed order: groups, then neighbours, then the global policies.
// Once any read records an error, the later reads do nothing, and the partly filled value is
// thrown away by finish.
srlBGPConfig readBGP(Dec& d, const JSON& o) {
  srlBGPConfig b;
  d.numText(o, "autonomous-system", b.autonomousSystem);
  d.text(o, "router-id", b.routerId);
  d.objects(o, "group", [&](const JSON& g) {
    srlBGPGroup x;
    d.text(g, "group-name", x.groupName);
    d.text(g, "admin-state", x.adminState);
    d.numText(g, "peer-as", x.peerAs);
    // local-as is optional: absent or null leaves localAs empty, which asNumber later reads as 0.
    if (auto l = d.object(g, "local-as")) x.localAs = readLocalAS(d, *l);
    d.textList(g, "import-policy", x.importPolicy);
    d.textList(g, "export-policy", x.exportPolicy);
    readAfiSafis(d, g, x.afiSafi);
    b.group.push_back(std::move(x));
  });
  d.objects(o, "neighbor", [&](const JSON& n) {
    srlBGPNeighbor x;
    d.text(n, "peer-address", x.peerAddress);
    d.numText(n, "peer-as", x.peerAs);
    d.text(n, "peer-group", x.peerGroup);
    d.text(n, "description", x.description);
    d.text(n, "admin-state", x.adminState);
    if (auto l = d.object(n, "local-as")) x.localAs = readLocalAS(d, *l);
    d.textList(n, "import-policy", x.importPolicy);
    d.textList(n, "export-policy", x.exportPolicy);
    // Setting the optional when the transport object exists marks that transport was present, even
    // if local-address is missing and the text stays empty.
    if (auto t = d.object(n, "transport")) {
      x.transportLocalAddress.emplace();
      d.text(*t, "local-address", *x.transportLocalAddress);
    }
    if (auto a = d.object(n, "authentication")) {
      x.keychain.emplace();
      d.text(*a, "keychain", *x.keychain);
    }
    readAfiSafis(d, n, x.afiSafi);
    d.flag(n, "dynamic-neighbor", x.dynamicNeighbor);
    b.neighbor.push_back(std::move(x));
  });
  d.textList(o, "import-policy", b.importPolicy);
  d.textList(o, "export-policy", b.exportPolicy);
  return b;
}

// Each address entry adds one string, and an entry with no ip-prefix adds an empty one;
// appendInterface later skips those.
void readAddrs(Dec& d, const JSON& sub, const char* fam, std::vector<std::string>& out) {
  if (auto f = d.object(sub, fam)) {
    d.objects(*f, "address", [&](const JSON& a) {
      std::string p;
      d.text(a, "ip-prefix", p);
      out.push_back(std::move(p));
    });
  }
}

std::vector<srlInterface> readInterfaces(Dec& d, const JSON& o) {
  std::vector<srlInterface> out;
  d.objects(o, "interface", [&](const JSON& i) {
    srlInterface x;
    d.text(i, "name", x.name);
    d.text(i, "admin-state", x.adminState);
    d.text(i, "oper-state", x.operState);
    d.integer(i, "mtu", x.mtu);
    d.text(i, "description", x.description);
    d.objects(i, "subinterface", [&](const JSON& s) {
      srlSubinterface y;
      d.numText(s, "index", y.index);
      d.text(s, "admin-state", y.adminState);
      d.text(s, "oper-state", y.operState);
      readAddrs(d, s, "ipv4", y.ipv4);
      readAddrs(d, s, "ipv6", y.ipv6);
      // hasVlan records only that a vlan container exists; vlanId stays empty unless
      // encap/single-tagged/vlan-id is present, and appendInterface then sets no VLAN.
      if (auto v = d.object(s, "vlan")) {
        y.hasVlan = true;
        if (auto e = d.object(*v, "encap")) {
          if (auto st = d.object(*e, "single-tagged")) d.numText(*st, "vlan-id", y.vlanId);
        }
      }
      x.subinterface.push_back(std::move(y));
    });
    out.push_back(std::move(x));
  });
  return out;
}

// hasBgp is set when the bgp container exists even if empty; setClauses then finds nothing to set
// and returns nullopt.
srlAction readAction(Dec& d, const JSON& o) {
  srlAction a;
  d.text(o, "policy-result", a.policyResult);
  if (auto b = d.object(o, "bgp")) {
    a.hasBgp = true;
    if (auto lp = d.object(*b, "local-preference")) d.numText(*lp, "set", a.localPreference);
    if (auto m = d.object(*b, "med")) d.numText(*m, "set", a.med);
    if (auto ap = d.object(*b, "as-path")) {
      if (auto pp = d.object(*ap, "prepend")) {
        d.numText(*pp, "as-number", a.prependAS);
        d.numText(*pp, "repeat-n", a.repeatN);
      }
    }
    if (auto c = d.object(*b, "communities")) {
      d.text(*c, "add", a.communitiesAdd);
      d.text(*c, "remove", a.communitiesRemove);
    }
  }
  return a;
}

srlRoutingPolicy readRoutingPolicy(Dec& d, const JSON& o) {
  srlRoutingPolicy rp;
  d.objects(o, "prefix-set", [&](const JSON& s) {
    srlPrefixSet x;
    d.text(s, "name", x.name);
    d.objects(s, "prefix", [&](const JSON& p) {
      srlPrefixEntry e;
      d.text(p, "ip-prefix", e.ipPrefix);
      d.text(p, "mask-length-range", e.maskLengthRange);
      x.prefix.push_back(std::move(e));
    });
    rp.prefixSet.push_back(std::move(x));
  });
  d.objects(o, "community-set", [&](const JSON& s) {
    srlNamedMembers x;
    d.text(s, "name", x.name);
    d.textList(s, "member", x.member);
    rp.communitySet.push_back(std::move(x));
  });
  d.objects(o, "as-path-set", [&](const JSON& s) {
    srlASPathSet x;
    d.text(s, "name", x.name);
    d.text(s, "expression", x.expression);
    rp.asPathSet.push_back(std::move(x));
  });
  d.objects(o, "policy", [&](const JSON& s) {
    srlPolicy x;
    d.text(s, "name", x.name);
    d.objects(s, "statement", [&](const JSON& st) {
      srlStatement y;
      d.text(st, "name", y.name);
      d.numText(st, "sequence-id", y.sequenceId);
      // A match container is kept even when it names no set, so the statement still carries an
      // empty match.
      if (auto m = d.object(st, "match")) {
        srlMatch mm;
        if (auto p = d.object(*m, "prefix")) d.text(*p, "prefix-set", mm.prefixSet);
        if (auto b = d.object(*m, "bgp")) {
          d.text(*b, "community-set", mm.communitySet);
          if (auto ap = d.object(*b, "as-path")) d.text(*ap, "as-path-set", mm.asPathSet);
        }
        y.match = mm;
      }
      if (auto a = d.object(st, "action")) y.action = readAction(d, *a);
      x.statement.push_back(std::move(y));
    });
    if (auto da = d.object(s, "default-action")) x.defaultAction = readAction(d, *da);
    rp.policy.push_back(std::move(x));
  });
  return rp;
}

// substr clamps to s, so a prefix longer than s simply fails to match.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whole text only: "42" and "-7" parse, while "+5", " 5", "5x" and values outside int64
// (from_chars reports out of range) all fail, leaving callers to fall back to 0.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') return false;
  auto r = std::from_chars(b, s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The same cut as bareName: "x:ip-vrf" gives "ip-vrf".
std::string_view afterLastColon(std::string_view s) {
  auto p = s.rfind(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Takes "lo..hi" with spaces allowed around each side. For example, " 24 .. 32 " gives lo=24 and
// hi=32; "24" (no "..") and "24..-1" fail, and lo and hi keep their prior values only when the
// first parse fails.
bool parseRange(std::string_view text, int64_t& lo, int64_t& hi) {
  auto p = text.find("..");
  if (p == std::string_view::npos) return false;
  std::string_view a = trimSpace(text.substr(0, p)), b = trimSpace(text.substr(p + 2));
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Decimal digits only (a sign is not a decimal integer of a length range).
  if (!digits(a) || !digits(b)) return false;
  return parseInt64(a, lo) && parseInt64(b, hi);
}

}  // namespace

// Returns the first instance with that exact name; the pointer refers into networkInstance and is
// valid only while that vector is not changed.
const srlNetworkInstance* srlConfigRoot::networkInstanceNamed(std::string_view name) const {
  for (const auto& ni : networkInstance) {
    if (ni.name == name) return &ni;
  }
  return nullptr;
}

// json.capacity() is passed along with the text, so any spare room reserved behind it, as
// firstJSONIETF reserves, is visible to the streaming reader.
base::Result<std::vector<srlInterface>> decodeInterfaces(const std::string& json) {
  if (auto v = internal::streamSRLInterfaces(json, json.capacity())) return std::move(*v);
  return internal::decodeInterfacesTree(json);
}

base::Result<std::vector<srlInterface>> internal::decodeInterfacesTree(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc) return base::Fail(doc.error());
  // Unlike the routing-policy and BGP readers, a null root is refused here: it fails with "want
  // object, got null".
  if (!isObject((*doc)->root)) return base::Failf("want object, got {}", kindName((*doc)->root));
  Dec d;
  auto v = readInterfaces(d, (*doc)->root);
  return finish(d, std::move(v));
}

base::Result<std::optional<srlBGPConfig>> decodeBGPConfig(const std::string& json) {
  if (auto v = internal::streamSRLBGPConfig(json, json.capacity())) {
    return std::optional<srlBGPConfig>(std::move(*v));
  }
  return internal::decodeBGPConfigTree(json);
}

base::Result<std::optional<srlBGPConfig>> internal::decodeBGPConfigTree(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc) return base::Fail(doc.error());
  // A null reply means there is no BGP at that path, which is a success with an empty optional and
  // not a failure.
  if (isNull((*doc)->root)) return std::optional<srlBGPConfig>();
  if (!isObject((*doc)->root)) return base::Failf("want object, got {}", kindName((*doc)->root));
  Dec d;
  auto v = readBGP(d, (*doc)->root);
  return finish(d, std::optional<srlBGPConfig>(std::move(v)));
}

base::Result<srlRoutingPolicy> decodeRoutingPolicy(const std::string& json) {
  if (auto v = internal::streamSRLRoutingPolicy(json, json.capacity())) return std::move(*v);
  return internal::decodeRoutingPolicyTree(json);
}

base::Result<srlRoutingPolicy> internal::decodeRoutingPolicyTree(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc) return base::Fail(doc.error());
  // A null root is accepted and reads as an empty policy, because every member read on a
  // non-object finds nothing.
  if (!isObject((*doc)->root) && !isNull((*doc)->root))
    return base::Failf("want object, got {}", kindName((*doc)->root));
  Dec d;
  auto v = readRoutingPolicy(d, (*doc)->root);
  return finish(d, std::move(v));
}

// Reads the whole configuration in one Dec: interfaces at the root, then each network-instance's
// protocols/bgp, then routing-policy. Only the tree reader exists for this shape.
base::Result<srlConfigRoot> decodeConfigRoot(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc) return base::Fail(doc.error());
  if (!isObject((*doc)->root) && !isNull((*doc)->root))
    return base::Failf("want object, got {}", kindName((*doc)->root));
  Dec d;
  srlConfigRoot r;
  r.interface = readInterfaces(d, (*doc)->root);
  d.objects((*doc)->root, "network-instance", [&](const JSON& ni) {
    srlNetworkInstance x;
    d.text(ni, "name", x.name);
    if (auto p = d.object(ni, "protocols")) {
      if (auto b = d.object(*p, "bgp")) x.bgp = readBGP(d, *b);
    }
    r.networkInstance.push_back(std::move(x));
  });
  if (auto rp = d.object((*doc)->root, "routing-policy"))
    r.routingPolicy = readRoutingPolicy(d, *rp);
  return finish(d, std::move(r));
}

// ---- state collection ----

std::string srlIfaceKind(std::string_view name) {
  // Prefix tests in this order decide the kind: "lag1" is a LAG, "lo0" a loopback, "mgmt0"
  // management, "irb…" or "system…" other, and any other name, e.g. "ethernet-1/1", is physical.
  if (startsWith(name, "lag")) return drivers::kKindLAG;
  if (startsWith(name, "lo")) return drivers::kKindLoopback;
  if (startsWith(name, "mgmt")) return drivers::kKindMgmt;
  if (startsWith(name, "irb") || startsWith(name, "system")) return drivers::kKindOther;
  return drivers::kKindPhysical;
}

// Emits the interface, then one entry per subinterface named parent.index, e.g. "ethernet-1/1"
// with index "0" gives "ethernet-1/1.0". Admin is up only for the exact text "enable", and oper is
// up only for "up".
void internal::appendInterface(std::vector<DiscoveredInterface>& out, const srlInterface& i) {
  DiscoveredInterface e;
  e.Name = i.name;
  e.Kind = srlIfaceKind(i.name);
  e.Description = i.description;
  e.AdminUp = i.adminState == "enable";
  e.OperUp = i.operState == "up";
  e.MTU = i.mtu;
  out.push_back(std::move(e));
  for (const auto& s : i.subinterface) {
    DiscoveredInterface se;
    se.Name = i.name + "." + s.index;
    se.Parent = i.name;
    se.AdminUp = s.adminState == "enable";
    se.OperUp = s.operState == "up";
    for (const auto& a : s.ipv4)
      if (!a.empty()) se.IPv4.push_back(a);
    for (const auto& a : s.ipv6)
      if (!a.empty()) se.IPv6.push_back(a);
    int64_t vid = 0;
    // VLAN is set only when a vlan container was read and vlan-id parses as a whole integer; an
    // empty or non-numeric id leaves it unset.
    if (s.hasVlan && parseInt64(s.vlanId, vid)) se.VLAN = vid;
    out.push_back(std::move(se));
  }
}

std::vector<DiscoveredInterface> mapSRLInterfaces(const std::vector<srlInterface>& in) {
  std::vector<DiscoveredInterface> out;
  for (const auto& i : in) internal::appendInterface(out, i);
  return out;
}

// Text that is not a whole int64, e.g. "", "1.5" or an overflowing count, reads as 0 rather than
// failing the reply.
int64_t srlCount(std::string_view text) {
  int64_t v = 0;
  return parseInt64(text, v) ? v : 0;
}

Uptime srlUptime(std::string_view text, base::WallTime now) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return {};
  // Only the part before the first space is parsed as RFC 3339; a reply with no valid time gives
  // an empty Uptime.
  if (auto sp = t.find(' '); sp != std::string_view::npos) t = t.substr(0, sp);
  auto when = base::ParseRFC3339(t);
  if (!when) return {};
  // Whole seconds and the rest apart: two far-apart instants can differ by more than the
  // clock's nanosecond count holds.
  auto split = [](base::WallTime t) {
    // Seconds are floored, with the remainder kept in [0,1e9). For example, -1.5e9 ns gives s=-2
    // and rest=500000000.
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t s = ns / 1000000000, rest = ns % 1000000000;
    if (rest < 0) rest += 1000000000, --s;
    return std::pair{s, rest};
  };
  auto [nowS, nowRest] = split(now);
  auto [whenS, whenRest] = split(*when);
  // A borrow when now's fraction is smaller: now at 100.2 s and when at 40.7 s gives 100-40-1 = 59
  // seconds.
  int64_t secs = nowS - whenS - (nowRest < whenRest ? 1 : 0);
  // A start time in the future yields an empty Uptime rather than a negative one.
  if (secs < 0) return {};
  return {secs, drivers::FormatUptime(secs)};
}

std::string normalizeSRLSessionState(std::string_view s) {
  // Matching ignores case, so "OPEN-SENT" and "opensent" both give "OpenSent"; a state not in the
  // table is returned as given, in its original case.
  std::string l(s);
  for (auto& c : l) c = char(std::tolower((unsigned char)c));
  static const std::map<std::string, std::string, std::less<>> kStates = {
      {"idle", "Idle"},
      {"active", "Active"},
      {"connect", "Connect"},
      {"opensent", "OpenSent"},
      {"open-sent", "OpenSent"},
      {"openconfirm", "OpenConfirm"},
      {"open-confirm", "OpenConfirm"},
      {"established", "Established"}};
  auto it = kStates.find(l);
  return it == kStates.end() ? std::string(s) : it->second;
}

drivers::BGPNeighborState internal::neighborStateOf(const srlNeighborEntry& e, base::WallTime now) {
  drivers::BGPNeighborState s;
  s.PeerIP = e.peerAddress;
  s.ASN = e.peerAs;
  s.ReceivedPrefixes = e.received;
  s.AdvertisedPrefixes = e.sent;
  s.State = normalizeSRLSessionState(e.sessionState);
  auto up = srlUptime(e.lastEstablished, now);
  s.UptimeSeconds = up.seconds;
  s.Uptime = std::move(up.text);
  return s;
}

std::optional<std::vector<drivers::BGPNeighborState>> mapSRLNeighbors(const std::string& json,
                                                                      base::WallTime now) {
  if (auto v = internal::streamSRLNeighbors(json, json.capacity(), now)) return v;
  return internal::mapSRLNeighborsTree(json, now);
}

std::optional<std::vector<drivers::BGPNeighborState>> internal::mapSRLNeighborsTree(
    const std::string& json, base::WallTime now) {
  auto doc = parseDoc(json);
  // Any failure (unparsable text, a root that is not an object or null, or a wrongly typed member)
  // drops the whole list, since the caller gets nullopt.
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  std::vector<drivers::BGPNeighborState> out;
  d.objects((*doc)->root, "neighbor", [&](const JSON& n) {
    internal::srlNeighborEntry e;
    d.text(n, "peer-address", e.peerAddress);
    d.numText(n, "peer-as", e.peerAs);
    d.text(n, "session-state", e.sessionState);
    d.text(n, "last-established", e.lastEstablished);
    d.objects(n, "afi-safi", [&](const JSON& a) {
      std::string name, rx, tx;
      d.text(a, "afi-safi-name", name);
      d.numText(a, "received-routes", rx);
      d.numText(a, "sent-routes", tx);
      // Every afi-safi entry's counts are handed to addCount with the neighbour's fields; counts
      // that are not whole integers arrive as 0 through srlCount.
      addCount(e.received, srlCount(rx));
      addCount(e.sent, srlCount(tx));
    });
    out.push_back(internal::neighborStateOf(e, now));
  });
  if (!d.ok()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> mapSRLBgpGroups(
    const std::string& json) {
  if (auto v = internal::streamSRLBgpGroups(json, json.capacity())) return v;
  return internal::mapSRLBgpGroupsTree(json);
}

std::optional<std::map<std::string, std::vector<std::string>>> internal::mapSRLBgpGroupsTree(
    const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  // Sets both deduplicate and sort: a neighbour listed twice appears once, and groups come out in
  // name order.
  std::map<std::string, std::set<std::string>> groups;
  d.objects((*doc)->root, "group", [&](const JSON& g) {
    std::string name;
    d.text(g, "group-name", name);
    // A configured group is created even when no neighbour names it, so it appears with an empty
    // member list.
    if (!name.empty()) groups[name];
  });
  d.objects((*doc)->root, "neighbor", [&](const JSON& n) {
    std::string addr, group;
    bool dynamic = false;
    d.text(n, "peer-address", addr);
    d.text(n, "peer-group", group);
    d.flag(n, "dynamic-neighbor", dynamic);
    // Dynamic neighbours and entries with no address or group are left out; a neighbour naming a
    // group absent from the group list still creates that group here.
    if (!dynamic && !addr.empty() && !group.empty()) groups[group].insert(addr);
  });
  if (!d.ok()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [g, m] : groups) out[g] = std::vector<std::string>(m.begin(), m.end());
  return out;
}

std::optional<std::vector<std::string>> mapSRLNeighborsConfigured(const std::string& json) {
  if (auto v = internal::streamSRLNeighborsConfigured(json, json.capacity())) return v;
  return internal::mapSRLNeighborsConfiguredTree(json);
}

std::optional<std::vector<std::string>> internal::mapSRLNeighborsConfiguredTree(
    const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  std::set<std::string> addrs;
  d.objects((*doc)->root, "neighbor", [&](const JSON& n) {
    std::string addr;
    bool dynamic = false;
    d.text(n, "peer-address", addr);
    d.flag(n, "dynamic-neighbor", dynamic);
    // Addresses are deduplicated and returned in sorted order, and dynamic neighbours are never
    // included.
    if (!dynamic && !addr.empty()) addrs.insert(addr);
  });
  if (!d.ok()) return std::nullopt;
  return std::vector<std::string>(addrs.begin(), addrs.end());
}

void internal::addPolicyBindings(std::set<std::string>& out, const std::string& subject,
                                 const char* dir, const std::vector<std::string>& names) {
  // Each binding is one text "subject|direction|policy", e.g. "group:g1|import|p1"; blank names
  // are skipped, and the set collapses duplicates.
  for (const auto& n : names) {
    auto t = trimSpace(n);
    if (!t.empty()) out.insert(fmt::format("{}|{}|{}", subject, dir, t));
  }
}

void internal::addGroupBindings(std::set<std::string>& out, const srlBGPGroup& g) {
  if (g.groupName.empty()) return;
  addPolicyBindings(out, "group:" + g.groupName, "import", g.importPolicy);
  addPolicyBindings(out, "group:" + g.groupName, "export", g.exportPolicy);
}

void internal::addNeighborBindings(std::set<std::string>& out, const srlBGPNeighbor& n) {
  // Dynamic neighbours and neighbours without an address carry no binding.
  if (n.peerAddress.empty() || n.dynamicNeighbor) return;
  addPolicyBindings(out, n.peerAddress, "import", n.importPolicy);
  addPolicyBindings(out, n.peerAddress, "export", n.exportPolicy);
}

// No BGP gives an empty list. Bindings are global first, then groups, then neighbours, but the set
// leaves them in plain text order.
std::vector<std::string> ParseSRLPolicyBindings(const std::optional<srlBGPConfig>& bgp) {
  if (!bgp) return {};
  std::set<std::string> out;
  internal::addPolicyBindings(out, "global", "import", bgp->importPolicy);
  internal::addPolicyBindings(out, "global", "export", bgp->exportPolicy);
  for (const auto& g : bgp->group) internal::addGroupBindings(out, g);
  for (const auto& n : bgp->neighbor) internal::addNeighborBindings(out, n);
  return std::vector<std::string>(out.begin(), out.end());
}

std::optional<std::vector<std::string>> internal::policyBindingsOf(const std::string& json) {
  if (auto v = streamSRLPolicyBindings(json, json.capacity())) return v;
  // Both a reply that fails to decode and one whose root is null (no BGP) give nullopt here, not
  // an empty list.
  if (auto b = decodeBGPConfigTree(json); b && *b) return ParseSRLPolicyBindings(*b);
  return std::nullopt;
}

std::optional<std::vector<drivers::ObservedIGP>> mapSRLIGP(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  std::vector<drivers::ObservedIGP> igps;
  d.objects((*doc)->root, "network-instance", [&](const JSON& ni) {
    std::string niName;
    d.text(ni, "name", niName);
    // Inside "default" the instance name stands alone. In "blue", instance "main" becomes
    // "blue/main", and an unnamed instance becomes "blue".
    auto qualify = [&](const std::string& inst) {
      if (niName == "default") return inst;
      return inst.empty() ? niName : niName + "/" + inst;
    };
    auto protocols = d.object(ni, "protocols");
    if (!protocols) return;
    if (auto ospf = d.object(*protocols, "ospf")) {
      d.objects(*ospf, "instance", [&](const JSON& inst) {
        std::string name, version;
        d.text(inst, "name", name);
        d.text(inst, "version", version);
        drivers::ObservedIGP g;
        // The version is compared after its last colon, so a prefixed identity ending in "ospf-v3"
        // counts as OSPFv3 and any other value, including none, as OSPF.
        g.Protocol = afterLastColon(version) == "ospf-v3" ? "ospfv3" : "ospf";
        g.Instance = qualify(name);
        // Set before the areas are read, so an instance without interfaces still reports an empty
        // list rather than none.
        g.Interfaces.emplace();
        d.objects(inst, "area", [&](const JSON& area) {
          d.objects(area, "interface", [&](const JSON& i) {
            std::string n;
            d.text(i, "interface-name", n);
            g.Interfaces->push_back(std::move(n));
          });
        });
        igps.push_back(std::move(g));
      });
    }
    if (auto isis = d.object(*protocols, "isis")) {
      d.objects(*isis, "instance", [&](const JSON& inst) {
        std::string name;
        d.text(inst, "name", name);
        drivers::ObservedIGP g;
        g.Protocol = "isis";
        g.Instance = qualify(name);
        g.Interfaces.emplace();
        d.objects(inst, "interface", [&](const JSON& i) {
          std::string n;
          d.text(i, "interface-name", n);
          g.Interfaces->push_back(std::move(n));
        });
        igps.push_back(std::move(g));
      });
    }
  });
  if (!d.ok()) return std::nullopt;
  return drivers::NormalizeObservedIGPs(igps);
}

std::optional<drivers::ObservedMPLS> mapSRLMPLS(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  drivers::ObservedMPLS m;
  // Both lists exist even when no instance runs LDP, so the result states "none" instead of
  // "unknown".
  m.Protocols.emplace();
  m.Interfaces.emplace();
  d.objects((*doc)->root, "network-instance", [&](const JSON& ni) {
    auto p = d.object(ni, "protocols");
    if (!p) return;
    auto ldp = d.object(*p, "ldp");
    if (!ldp) return;
    // Added once per network-instance that has an ldp container, whether or not discovery
    // interfaces follow.
    m.Protocols->push_back("ldp");
    if (auto disc = d.object(*ldp, "discovery")) {
      if (auto ifs = d.object(*disc, "interfaces")) {
        d.objects(*ifs, "interface", [&](const JSON& i) {
          std::string n;
          d.text(i, "name", n);
          m.Interfaces->push_back(std::move(n));
        });
      }
    }
  });
  if (!d.ok()) return std::nullopt;
  return drivers::NormalizeObservedMPLS(m);
}

std::optional<std::vector<drivers::ObservedStaticRoute>> mapSRLStaticRoutes(
    const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  struct groupInfo {
    bool blackhole = false;
    std::vector<std::string> hops;
  };
  std::vector<drivers::ObservedStaticRoute> out;
  // Keys on VRF, prefix, type and next hop, so the same route met twice, e.g. through two equal
  // group hops, is reported once.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  auto add = [&](drivers::ObservedStaticRoute r) {
    if (seen.insert({r.VRF, r.Prefix, r.Type, r.NextHop}).second) out.push_back(std::move(r));
  };
  d.objects((*doc)->root, "network-instance", [&](const JSON& ni) {
    std::string name;
    d.text(ni, "name", name);
    // The default instance reports an empty VRF name; every other instance reports its own name.
    std::string vrf = name == "default" ? "" : name;
    // Next-hop groups are looked up only within the same network-instance, and a later group with
    // the same name replaces an earlier one.
    std::map<std::string, groupInfo> groups;
    if (auto nhg = d.object(ni, "next-hop-groups")) {
      d.objects(*nhg, "group", [&](const JSON& g) {
        std::string gname;
        d.text(g, "name", gname);
        groupInfo gi;
        // Only the presence of a non-null blackhole member matters; its content is not read, and
        // "blackhole": null does not count.
        gi.blackhole = d.member(g, "blackhole").has_value();
        d.objects(g, "nexthop", [&](const JSON& h) {
          std::string ip;
          d.text(h, "ip-address", ip);
          if (!ip.empty()) gi.hops.push_back(std::move(ip));
        });
        groups[gname] = std::move(gi);
      });
    }
    if (auto sr = d.object(ni, "static-routes")) {
      d.objects(*sr, "route", [&](const JSON& r) {
        std::string prefix, group;
        d.text(r, "prefix", prefix);
        d.text(r, "next-hop-group", group);
        std::string canon = drivers::CanonicalPrefix(prefix);
        // Routes whose prefix has no canonical form are dropped silently.
        if (canon.empty()) return;
        auto it = groups.find(group);
        groupInfo none;
        const groupInfo& gi = it == groups.end() ? none : it->second;
        if (gi.blackhole) {
          add({vrf, canon, "discard", ""});
        } else if (!gi.hops.empty()) {
          for (const auto& h : gi.hops) add({vrf, canon, "address", h});
        } else {
          add({vrf, canon, "", ""});
        }
      });
    }
  });
  if (!d.ok()) return std::nullopt;
  drivers::SortObservedStaticRoutes(out);
  return out;
}

std::optional<std::vector<std::string>> mapSRLVrfs(const std::string& json) {
  auto doc = parseDoc(json);
  if (!doc || !(isObject((*doc)->root) || isNull((*doc)->root))) return std::nullopt;
  Dec d;
  std::vector<std::string> out;
  d.objects((*doc)->root, "network-instance", [&](const JSON& ni) {
    std::string name, type;
    d.text(ni, "name", name);
    d.text(ni, "type", type);
    // Only instances whose type ends in "ip-vrf" after its last colon, and that have a name, are
    // listed; the list is sorted but not deduplicated.
    if (!name.empty() && afterLastColon(type) == "ip-vrf") out.push_back(std::move(name));
  });
  if (!d.ok()) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::string srlPrefixKey(std::string_view prefix, std::string_view range) {
  std::string_view p = trimSpace(prefix);
  if (p.empty()) return {};
  std::string_view r = trimSpace(range);
  int64_t lo = 0, hi = 0;
  // "exact", an empty range or one parseRange cannot read all give the key with lengths 0 and 0;
  // "24..32" gives lengths 24 and 32.
  if (!r.empty() && r != "exact" && parseRange(r, lo, hi)) return prefixcanon::Key(p, lo, hi);
  return prefixcanon::Key(p, 0, 0);
}

// Builds the observed view of routing policy: names of each kind, plus per-name canonical members.
// Absent policy gives nullopt, while present but empty gives empty lists.
std::optional<srlObserved> mapSRLObserved(const std::optional<srlRoutingPolicy>& rp) {
  if (!rp) return std::nullopt;
  srlObserved o;
  for (const auto& p : rp->policy) {
    if (!p.name.empty()) o.Policies.push_back(p.name);
  }
  for (const auto& s : rp->prefixSet) {
    if (s.name.empty()) continue;
    o.PrefixLists.push_back(s.name);
    std::set<std::string> keys;
    for (const auto& e : s.prefix) {
      auto k = srlPrefixKey(e.ipPrefix, e.maskLengthRange);
      if (!k.empty()) keys.insert(std::move(k));
    }
    // Entries are canonical keys, deduplicated and sorted, and empty keys are dropped.
    o.PrefixListEntries[s.name] = std::vector<std::string>(keys.begin(), keys.end());
  }
  for (const auto& c : rp->communitySet) {
    if (c.name.empty()) continue;
    o.Communities.push_back(c.name);
    std::set<std::string> members;
    for (const auto& m : c.member) {
      // Members are trimmed and canonicalised; those that come back empty are dropped, and the set
      // removes duplicates.
      auto v = bgpcanon::Community(trimSpace(m));
      if (!v.empty()) members.insert(std::move(v));
    }
    o.CommunityMembers[c.name] = std::vector<std::string>(members.begin(), members.end());
  }
  for (const auto& a : rp->asPathSet) {
    if (a.name.empty()) continue;
    o.ASPathSets.push_back(a.name);
    auto e = trimSpace(a.expression);
    // An AS-path set holds one expression, so its member list has at most one entry; a blank
    // expression gives an empty list.
    o.ASPathMembers[a.name] =
        e.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(e)};
  }
  std::sort(o.Policies.begin(), o.Policies.end());
  std::sort(o.PrefixLists.begin(), o.PrefixLists.end());
  std::sort(o.Communities.begin(), o.Communities.end());
  std::sort(o.ASPathSets.begin(), o.ASPathSets.end());
  return o;
}

// ---- discovery ----

int64_t numOrZero(std::string_view text) {
  int64_t v = 0;
  return parseInt64(text, v) ? v : 0;
}

// Cuts at the first colon, not the last as afterLastColon does: "a:b:c" gives "b:c". A name
// without a colon is returned trimmed.
std::string identityValue(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (auto p = t.find(':'); p != std::string_view::npos) return std::string(t.substr(p + 1));
  return std::string(t);
}

// An absent local-as, or an AS text that is not a whole integer, reads as 0.
int64_t asNumber(const std::optional<srlLocalAS>& las) {
  return las ? numOrZero(las->asNumber) : 0;
}

std::vector<std::string> enabledFamilies(const std::vector<srlAfiSafi>& afs) {
  std::vector<std::string> out;
  for (const auto& a : afs) {
    // Only the exact text "disable" excludes a family, so an empty admin state counts as enabled.
    if (a.adminState == "disable") continue;
    auto n = identityValue(a.afiSafiName);
    if (!n.empty()) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<int64_t, int64_t> prefixLimits(const std::vector<srlAfiSafi>& afs) {
  int64_t v4 = 0, v6 = 0;
  for (const auto& a : afs) {
    // When several afi-safi entries carry a limit for the same family, the last one read wins.
    if (a.v4MaxReceived) v4 = numOrZero(*a.v4MaxReceived);
    if (a.v6MaxReceived) v6 = numOrZero(*a.v6MaxReceived);
  }
  return {v4, v6};
}

std::optional<std::vector<drivers::DiscoveredPeerGroup>> mapSRLPeerGroups(
    const std::optional<srlBGPConfig>& bgp) {
  if (!bgp) return std::nullopt;
  std::vector<drivers::DiscoveredPeerGroup> out;
  int64_t localASys = numOrZero(bgp->autonomousSystem);
  for (const auto& g : bgp->group) {
    if (auto pg = internal::peerGroupOf(g, localASys)) out.push_back(std::move(*pg));
  }
  sortBy(out, [](const auto& x) -> const std::string& { return x.Name; });
  return out;
}

std::optional<drivers::DiscoveredPeerGroup> internal::peerGroupOf(const srlBGPGroup& g,
                                                                  int64_t localASys) {
  if (g.groupName.empty()) return std::nullopt;
  drivers::DiscoveredPeerGroup pg;
  pg.Name = g.groupName;
  pg.ImportPolicies = g.importPolicy;
  pg.ExportPolicies = g.exportPolicy;
  pg.AddressFamilies = enabledFamilies(g.afiSafi);
  pg.LocalAS = asNumber(g.localAs);
  int64_t peer = numOrZero(g.peerAs);
  // The type is decided only when both AS numbers are known and non-zero: peer 65001 with local
  // 65001 gives "internal", and 65002 gives "external"; otherwise Type stays as default.
  if (peer != 0 && localASys != 0) pg.Type = peer == localASys ? "internal" : "external";
  return pg;
}

std::optional<std::vector<drivers::DiscoveredNeighbor>> mapSRLDiscoveredNeighbors(
    const std::optional<srlBGPConfig>& bgp) {
  if (!bgp) return std::nullopt;
  std::vector<drivers::DiscoveredNeighbor> out;
  for (const auto& n : bgp->neighbor) {
    if (auto dn = internal::discoveredNeighborOf(n)) out.push_back(std::move(*dn));
  }
  std::map<std::string, int64_t> groupAS;
  // try_emplace keeps the first group of a given name, so a later duplicate group cannot change
  // the AS used.
  for (const auto& g : bgp->group) groupAS.try_emplace(g.groupName, numOrZero(g.peerAs));
  // Runs after every neighbour has been built, so a neighbour without its own peer-as takes its
  // group's, which can still be 0.
  internal::takeGroupPeerAS(out, groupAS);
  sortBy(out, [](const auto& x) -> const std::string& { return x.PeerIP; });
  return out;
}

std::optional<drivers::DiscoveredNeighbor> internal::discoveredNeighborOf(const srlBGPNeighbor& n) {
  if (n.peerAddress.empty()) return std::nullopt;
  drivers::DiscoveredNeighbor dn;
  dn.PeerIP = n.peerAddress;
  dn.PeerASN = numOrZero(n.peerAs);
  dn.Description = n.description;
  dn.Group = n.peerGroup;
  dn.ImportPolicies = n.importPolicy;
  dn.ExportPolicies = n.exportPolicy;
  dn.AddressFamilies = enabledFamilies(n.afiSafi);
  dn.LocalAS = asNumber(n.localAs);
  dn.AuthKeyPresent = n.keychain && !n.keychain->empty();
  if (n.transportLocalAddress) dn.LocalAddress = *n.transportLocalAddress;
  std::tie(dn.MaxPrefixV4, dn.MaxPrefixV6) = prefixLimits(n.afiSafi);
  return dn;
}

void internal::takeGroupPeerAS(std::vector<drivers::DiscoveredNeighbor>& neighbors,
                               const std::map<std::string, int64_t>& groupAS) {
  for (auto& n : neighbors) {
    if (n.PeerASN != 0) continue;
    if (auto it = groupAS.find(n.Group); it != groupAS.end()) n.PeerASN = it->second;
  }
}

void countNeighborsPerGroup(std::vector<drivers::DiscoveredPeerGroup>& groups,
                            const std::vector<drivers::DiscoveredNeighbor>& neighbors) {
  std::map<std::string, int64_t> count;
  // Neighbours without a group are counted under "", which no discovered group carries, since
  // peerGroupOf drops unnamed groups.
  for (const auto& n : neighbors) ++count[n.Group];
  for (auto& g : groups) {
    auto it = count.find(g.Name);
    g.NeighborCount = it == count.end() ? 0 : it->second;
  }
}

std::pair<int64_t, int64_t> parseMaskLengthRange(std::string_view text) {
  std::string_view t = trimSpace(text);
  // "16..24" gives {16, 24}; "exact", an empty text or an unreadable range gives {0, 0}.
  if (t.empty() || t == "exact") return {0, 0};
  int64_t lo = 0, hi = 0;
  if (parseRange(t, lo, hi)) return {lo, hi};
  return {0, 0};
}

std::string communityType(const std::vector<std::string>& members) {
  for (const auto& m : members) {
    // Any member with two or more colons, e.g. "65000:1:2", makes the whole set "large"; an empty
    // set is "standard".
    if (std::count(m.begin(), m.end(), ':') >= 2) return "large";
  }
  return "standard";
}

std::optional<std::vector<drivers::DiscoveredPrefixList>> mapSRLPrefixSets(
    const std::optional<srlRoutingPolicy>& rp) {
  if (!rp) return std::nullopt;
  std::vector<drivers::DiscoveredPrefixList> out;
  for (const auto& s : rp->prefixSet) {
    if (auto pl = internal::prefixListOf(s)) out.push_back(std::move(*pl));
  }
  sortBy(out, [](const auto& x) -> const std::string& { return x.Name; });
  return out;
}

std::optional<drivers::DiscoveredPrefixList> internal::prefixListOf(const srlPrefixSet& s) {
  if (s.name.empty()) return std::nullopt;
  drivers::DiscoveredPrefixList pl;
  pl.Name = s.name;
  pl.Entries.emplace();
  size_t v6 = 0;
  for (const auto& e : s.prefix) {
    // Entries without a prefix are skipped before the family count, so they affect neither the
    // list nor its family.
    if (e.ipPrefix.empty()) continue;
    auto [ge, le] = parseMaskLengthRange(e.maskLengthRange);
    pl.Entries->push_back({e.ipPrefix, ge, le});
    if (e.ipPrefix.find(':') != std::string::npos) ++v6;
  }
  // The family is "ipv4" when no entry has a colon and "ipv6" when every entry does; a mixed or
  // empty list leaves it unset.
  if (!pl.Entries->empty()) {
    if (v6 == 0)
      pl.Family = "ipv4";
    else if (v6 == pl.Entries->size())
      pl.Family = "ipv6";
  }
  return pl;
}

std::optional<std::vector<drivers::DiscoveredCommunity>> mapSRLCommunitySets(
    const std::optional<srlRoutingPolicy>& rp) {
  if (!rp) return std::nullopt;
  std::vector<drivers::DiscoveredCommunity> out;
  for (const auto& c : rp->communitySet) {
    if (auto dc = internal::communityOf(c)) out.push_back(std::move(*dc));
  }
  sortBy(out, [](const auto& x) -> const std::string& { return x.Name; });
  return out;
}

std::optional<drivers::DiscoveredCommunity> internal::communityOf(const srlNamedMembers& c) {
  if (c.name.empty()) return std::nullopt;
  drivers::DiscoveredCommunity dc;
  dc.Name = c.name;
  // Members are copied as written; unlike mapSRLObserved they are neither trimmed nor
  // canonicalised.
  dc.Members = c.member;
  dc.Type = communityType(c.member);
  return dc;
}

std::optional<std::vector<drivers::DiscoveredASPathFilter>> mapSRLASPathSets(
    const std::optional<srlRoutingPolicy>& rp) {
  if (!rp) return std::nullopt;
  std::vector<drivers::DiscoveredASPathFilter> out;
  for (const auto& a : rp->asPathSet) {
    if (auto f = internal::asPathFilterOf(a)) out.push_back(std::move(*f));
  }
  sortBy(out, [](const auto& x) -> const std::string& { return x.Name; });
  return out;
}

std::optional<drivers::DiscoveredASPathFilter> internal::asPathFilterOf(const srlASPathSet& a) {
  if (a.name.empty()) return std::nullopt;
  drivers::DiscoveredASPathFilter f;
  f.Name = a.name;
  f.Entries.emplace();
  if (!a.expression.empty()) f.Entries->push_back({a.expression});
  return f;
}

std::optional<std::map<std::string, drivers::Json>> setClauses(const std::optional<srlAction>& a) {
  // Returns nullopt both when the action has no bgp container and when that container sets
  // nothing, so callers never get an empty map.
  if (!a || !a->hasBgp) return std::nullopt;
  std::map<std::string, drivers::Json> m;
  // Number texts that are not whole integers, e.g. "100.5", are stored as 0 here.
  if (!a->localPreference.empty()) m["local_preference"] = numOrZero(a->localPreference);
  if (!a->med.empty()) m["med"] = numOrZero(a->med);
  drivers::Json prepend = drivers::Json::object();
  if (!a->prependAS.empty()) prepend["as_number"] = numOrZero(a->prependAS);
  // repeat_n appears only when positive, while as_number appears whenever its text is present. For
  // example, prepend 65000 repeat 3 gives {"as_number":65000,"repeat_n":3}.
  if (int64_t n = numOrZero(a->repeatN); n > 0) prepend["repeat_n"] = n;
  if (!prepend.empty()) m["as_path_prepend"] = std::move(prepend);
  if (!a->communitiesAdd.empty()) m["community_add"] = a->communitiesAdd;
  if (!a->communitiesRemove.empty()) m["community_remove"] = a->communitiesRemove;
  if (m.empty()) return std::nullopt;
  return m;
}

drivers::DiscoveredPolicyTerm mapSRLStatement(const srlStatement& st) {
  drivers::DiscoveredPolicyTerm t;
  // An unnamed statement is named by its sequence-id text, e.g. "10", and may be empty when both
  // are missing.
  t.Name = st.name.empty() ? st.sequenceId : st.name;
  if (st.match) {
    if (!st.match->prefixSet.empty()) t.Match["prefix_set"] = st.match->prefixSet;
    if (!st.match->communitySet.empty()) t.Match["community_set"] = st.match->communitySet;
    if (!st.match->asPathSet.empty()) t.Match["as_path_set"] = st.match->asPathSet;
  }
  if (st.action) t.Action = st.action->policyResult;
  if (auto s = setClauses(st.action)) t.Set = std::move(*s);
  return t;
}

std::optional<std::vector<drivers::DiscoveredPolicy>> mapSRLPolicies(
    const std::optional<srlRoutingPolicy>& rp) {
  if (!rp) return std::nullopt;
  std::vector<drivers::DiscoveredPolicy> out;
  for (const auto& p : rp->policy) {
    if (auto dp = internal::policyOf(p)) out.push_back(std::move(*dp));
  }
  sortBy(out, [](const auto& x) -> const std::string& { return x.Name; });
  return out;
}

std::optional<drivers::DiscoveredPolicy> internal::policyOf(const srlPolicy& p) {
  if (p.name.empty()) return std::nullopt;
  drivers::DiscoveredPolicy dp;
  dp.Name = p.name;
  dp.Terms.emplace();
  // Statements keep the order of the reply, and the default action, when it says anything, comes
  // after them as the last term.
  for (const auto& st : p.statement) dp.Terms->push_back(mapSRLStatement(st));
  if (p.defaultAction) {
    drivers::DiscoveredPolicyTerm t;
    t.Name = "default-action";
    t.Action = p.defaultAction->policyResult;
    if (auto s = setClauses(p.defaultAction)) t.Set = std::move(*s);
    // A default-action that has neither a result nor set clauses adds no term.
    if (!t.Action.empty() || !t.Set.empty()) dp.Terms->push_back(std::move(t));
  }
  return dp;
}

std::optional<std::string> internal::otherInstancesBGPWarning(
    const std::vector<std::string>& names) {
  std::vector<std::string> seen;
  for (const auto& n : names) {
    // Skips blanks, "default" and repeats while keeping first-seen order, e.g.
    // ["default","blue","red","blue"] gives "blue, red".
    if (n.empty() || n == "default" || std::find(seen.begin(), seen.end(), n) != seen.end()) {
      continue;
    }
    seen.push_back(n);
  }
  if (seen.empty()) return std::nullopt;
  std::string list;
  for (const auto& n : seen) list += (list.empty() ? "" : ", ") + n;
  return fmt::format(
      "BGP of network-instance {} not read: discovery reads the BGP of the default "
      "network-instance only",
      list);
}

base::Result<drivers::DiscoveredConfig> mapSRLConfig(const std::string& stripped) {
  // The streamed result is used when present; otherwise the tree path below decodes and maps the
  // same text.
  if (auto dc = internal::streamSRLConfig(stripped, stripped.capacity())) return std::move(*dc);
  return internal::mapSRLConfigTree(stripped);
}

base::Result<drivers::DiscoveredConfig> internal::mapSRLConfigTree(const std::string& stripped) {
  auto root = decodeConfigRoot(stripped);
  // Only a decode failure fails discovery, and it is wrapped as "response could not be parsed";
  // everything after this point only fills or leaves fields.
  if (!root) return base::Fail(base::wrap(root.error(), "response could not be parsed"));
  drivers::DiscoveredConfig dc;
  dc.Platform = "srlinux";
  // BGP is read from the "default" instance alone; with no such instance, peer groups and
  // neighbours stay absent rather than empty.
  if (const auto* ni = root->networkInstanceNamed("default")) {
    dc.PeerGroups = mapSRLPeerGroups(ni->bgp);
    dc.Neighbors = mapSRLDiscoveredNeighbors(ni->bgp);
    // Counts are filled only when both lists exist, which holds exactly when the default instance
    // carried BGP.
    if (dc.PeerGroups && dc.Neighbors) countNeighborsPerGroup(*dc.PeerGroups, *dc.Neighbors);
  }
  dc.PrefixLists = mapSRLPrefixSets(root->routingPolicy);
  dc.Communities = mapSRLCommunitySets(root->routingPolicy);
  dc.ASPathFilters = mapSRLASPathSets(root->routingPolicy);
  dc.Policies = mapSRLPolicies(root->routingPolicy);
  dc.Interfaces = mapSRLInterfaces(root->interface);
  std::vector<std::string> others;
  // Every instance with BGP is collected, "default" included; otherInstancesBGPWarning then drops
  // "default", so only the others are named in the warning.
  for (const auto& ni : root->networkInstance) {
    if (ni.bgp) others.push_back(ni.name);
  }
  if (auto w = otherInstancesBGPWarning(others)) dc.Warnings.push_back(std::move(*w));
  return dc;
}

}  // namespace nimbrook::srlinux
