// The streaming readers of large replies against the tree readers, on generated replies: the
// same result whenever the streaming reader answers, an answer for every well-formed reply,
// and the tree readers' answer (errors included) through the public mappers. Also the fast
// grammar check of stripModulePrefixes against nlohmann's verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/srlinux/models.h"
#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"

namespace nimbrook::srlinux {
namespace {

// A fixed wall time passed to every neighbour reader, so the tree, streaming and public forms
// derive any time-based fields from the same instant and their outputs can be compared exactly.
const base::WallTime kNow{std::chrono::seconds(1767225600)};

// The shape of the models: what each member holds.
struct Shape {
  // kind picks how Gen::value writes a member: kNumText as a bare or a quoted number, kInteger
  // from a short fixed list, kTextList as an array of up to two strings or nulls, and kObject and
  // kList through their members.
  enum Kind { kObject, kList, kText, kNumText, kInteger, kTextList, kBool } kind;
  // Pointers to other namespace-scope shapes, so a shape must be defined after every shape it
  // names. For a kList these describe each element object, not the list itself.
  std::vector<std::pair<std::string, const Shape*>> members;  // kObject, and kList's elements
};

// Leaf shapes have no members; only their kind matters to the generator.
const Shape kText{Shape::kText, {}};
const Shape kNum{Shape::kNumText, {}};
const Shape kInt{Shape::kInteger, {}};
const Shape kTexts{Shape::kTextList, {}};
const Shape kBool{Shape::kBool, {}};
const Shape kMaxRoutes{Shape::kObject, {{"max-received-routes", &kNum}}};
const Shape kLimit{Shape::kObject, {{"prefix-limit", &kMaxRoutes}}};
// The address-family list is shared by groups and neighbours; its prefix-limit nesting is what
// show() prints as v4MaxReceived and v6MaxReceived.
const Shape kAfiSafi{Shape::kList,
                     {{"afi-safi-name", &kText},
                      {"admin-state", &kText},
                      {"received-routes", &kNum},
                      {"sent-routes", &kNum},
                      {"ipv4-unicast", &kLimit},
                      {"ipv6-unicast", &kLimit}}};
const Shape kLocalAS{Shape::kObject, {{"as-number", &kNum}}};
const Shape kGroups{Shape::kList,
                    {{"group-name", &kText},
                     {"admin-state", &kText},
                     {"peer-as", &kNum},
                     {"local-as", &kLocalAS},
                     {"import-policy", &kTexts},
                     {"export-policy", &kTexts},
                     {"afi-safi", &kAfiSafi}}};
const Shape kTransport{Shape::kObject, {{"local-address", &kText}}};
const Shape kAuth{Shape::kObject, {{"keychain", &kText}}};
const Shape kNeighbors{Shape::kList,
                       {{"peer-address", &kText},
                        {"peer-as", &kNum},
                        {"peer-group", &kText},
                        {"description", &kText},
                        {"admin-state", &kText},
                        {"session-state", &kText},
                        {"last-established", &kText},
                        {"local-as", &kLocalAS},
                        {"import-policy", &kTexts},
                        {"export-policy", &kTexts},
                        {"transport", &kTransport},
                        {"authentication", &kAuth},
                        {"afi-safi", &kAfiSafi},
                        {"dynamic-neighbor", &kBool}}};
// Used both nested under protocols and on its own as the reply shape for the neighbour and
// BGP-container readers.
const Shape kBGP{Shape::kObject,
                 {{"autonomous-system", &kNum},
                  {"router-id", &kText},
                  {"group", &kGroups},
                  {"neighbor", &kNeighbors},
                  {"import-policy", &kTexts},
                  {"export-policy", &kTexts}}};
const Shape kAddrList{Shape::kList, {{"ip-prefix", &kText}}};
const Shape kAddrs{Shape::kObject, {{"address", &kAddrList}}};
const Shape kVlanID{Shape::kObject, {{"vlan-id", &kNum}}};
const Shape kEncap{Shape::kObject, {{"single-tagged", &kVlanID}}};
const Shape kVlan{Shape::kObject, {{"encap", &kEncap}}};
const Shape kSubs{Shape::kList,
                  {{"index", &kNum},
                   {"admin-state", &kText},
                   {"oper-state", &kText},
                   {"ipv4", &kAddrs},
                   {"ipv6", &kAddrs},
                   {"vlan", &kVlan}}};
const Shape kInterfaces{Shape::kList,
                        {{"name", &kText},
                         {"admin-state", &kText},
                         {"oper-state", &kText},
                         {"mtu", &kInt},
                         {"description", &kText},
                         {"subinterface", &kSubs}}};
const Shape kSet{Shape::kObject, {{"set", &kNum}}};
const Shape kPrepend{Shape::kObject, {{"as-number", &kNum}, {"repeat-n", &kNum}}};
const Shape kActionASPath{Shape::kObject, {{"prepend", &kPrepend}}};
const Shape kCommunities{Shape::kObject, {{"add", &kText}, {"remove", &kText}}};
const Shape kActionBGP{Shape::kObject,
                       {{"local-preference", &kSet},
                        {"med", &kSet},
                        {"as-path", &kActionASPath},
                        {"communities", &kCommunities}}};
const Shape kAction{Shape::kObject, {{"policy-result", &kText}, {"bgp", &kActionBGP}}};
const Shape kMatchPrefix{Shape::kObject, {{"prefix-set", &kText}}};
const Shape kMatchASPath{Shape::kObject, {{"as-path-set", &kText}}};
const Shape kMatchBGP{Shape::kObject, {{"community-set", &kText}, {"as-path", &kMatchASPath}}};
const Shape kMatch{Shape::kObject, {{"prefix", &kMatchPrefix}, {"bgp", &kMatchBGP}}};
const Shape kPrefixes{Shape::kList, {{"ip-prefix", &kText}, {"mask-length-range", &kText}}};
const Shape kPrefixSets{Shape::kList, {{"name", &kText}, {"prefix", &kPrefixes}}};
const Shape kCommunitySets{Shape::kList, {{"name", &kText}, {"member", &kTexts}}};
const Shape kASPathSets{Shape::kList, {{"name", &kText}, {"expression", &kText}}};
const Shape kStatements{
    Shape::kList,
    {{"name", &kText}, {"sequence-id", &kNum}, {"match", &kMatch}, {"action", &kAction}}};
const Shape kPolicies{
    Shape::kList, {{"name", &kText}, {"statement", &kStatements}, {"default-action", &kAction}}};
const Shape kRoutingPolicy{Shape::kObject,
                           {{"prefix-set", &kPrefixSets},
                            {"community-set", &kCommunitySets},
                            {"as-path-set", &kASPathSets},
                            {"policy", &kPolicies}}};
const Shape kProtocols{Shape::kObject, {{"bgp", &kBGP}}};
const Shape kNetworkInstances{Shape::kList, {{"name", &kText}, {"protocols", &kProtocols}}};
// The top-level reply shape for the configuration readers and the interface and routing-policy
// decoders.
const Shape kConfig{Shape::kObject,
                    {{"interface", &kInterfaces},
                     {"network-instance", &kNetworkInstances},
                     {"routing-policy", &kRoutingPolicy}}};

// Writes replies of a shape with the variations routers and broken peers give: module
// prefixes, escaped names, nulls, repeated and unknown members, numbers in every form, and
// (when wrongKinds) a member of the wrong kind now and then.
class Gen {
 public:
  // A seed fixes the whole reply sequence, so a failing case can be reproduced from the reply the
  // test prints. A clean and a broken generator with the same seed drift apart once wrongKinds
  // changes how many numbers are drawn.
  Gen(uint32_t seed, bool wrongKinds) : rnd_(seed), wrong_(wrongKinds) {}

  // Clears the buffer so each call returns exactly one reply. The top level itself can come out as
  // "null" through value's 4% chance, a case the tests check separately.
  std::string reply(const Shape& s) {
    out_.clear();
    value(s, 0);
    return out_;
  }

 private:
  // Each call draws from the generator, so adding or reordering draws changes every later reply of
  // that seed.
  bool chance(int percent) { return int(rnd_() % 100) < percent; }
  // n must be above zero, since taking a remainder by zero is undefined.
  size_t below(size_t n) { return rnd_() % n; }
  // Whitespace between tokens: one of space, newline, tab or carriage return, 10% of the time.
  void ws() {
    if (chance(10)) out_ += " \n\t\r"[below(4)];
  }

  // The entries are already in JSON-escaped form and go between the quotes unchanged. Backslash
  // sequences, a surrogate pair and the empty string therefore reach the readers in their raw
  // form.
  void text() {
    static const char* kTexts[] = {"default",
                                   "ethernet-1/1",
                                   "G",
                                   "10.0.0.1",
                                   "192.0.2.1",
                                   "10.0.0.0/8",
                                   "16..24",
                                   "exact",
                                   "enable",
                                   "disable",
                                   "ESTABLISHED",
                                   "2025-12-31T23:00:00.5Z since boot",
                                   "srl_nokia-common:ipv4-unicast",
                                   "65000:1:2",
                                   "",
                                   "12",
                                   "1.5e3",
                                   "-0",
                                   "2001:db8::/32",
                                   "x\\\"y",
                                   "caf\\u00e9",
                                   "\\ud83d\\ude00",
                                   "tab\\there",
                                   "P"};
    out_ += '"';
    out_ += kTexts[below(std::size(kTexts))];
    out_ += '"';
  }
  // Covers signed zero, the edges of the signed and unsigned 64-bit ranges, fractions and
  // exponents in several spellings.
  void number() {
    static const char* kNums[] = {"0",
                                  "-0",
                                  "65000",
                                  "4200000000",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "18446744073709551615",
                                  "1.5",
                                  "1e6",
                                  "1E+2",
                                  "-12",
                                  "1000000",
                                  "2.50",
                                  "0.1e-3",
                                  "123456789012345678901234567890"};
    // The last one is beyond 64 bits, which the parser refuses: only in broken replies.
    out_ += kNums[below(std::size(kNums) - (wrong_ ? 0 : 1))];
  }
  void name(const std::string& n) {
    out_ += '"';
    if (chance(25)) out_ += chance(50) ? "srl_nokia-x:" : "a:b:";
    if (chance(5) && !n.empty()) {
      out_ += "\\u00";  // the first letter escaped
      char hex[3];
      // For the ASCII names used here this is exactly two hex digits; the buffer holds those two
      // and the terminating NUL.
      snprintf(hex, sizeof hex, "%02x", unsigned(n[0]));
      out_ += hex;
      out_ += n.substr(1);
    } else {
      out_ += n;
    }
    out_ += '"';
    ws();
    out_ += ':';
    ws();
  }
  // Any JSON value, for unknown members and wrong-kind members. Beyond depth 3 only the four
  // scalar cases can be picked, which bounds the recursion. Case 4 wraps a value in an object with
  // one member "u"; the default wraps it in an array ending with an empty object.
  void anyValue(int depth) {
    switch (below(depth > 3 ? 4 : 6)) {
      case 0:
        return text();
      case 1:
        return number();
      case 2:
        out_ += chance(50) ? "true" : "false";
        return;
      case 3:
        out_ += "null";
        return;
      case 4:
        out_ += "{\"u\":";
        anyValue(depth + 1);
        out_ += '}';
        return;
      default:
        out_ += '[';
        anyValue(depth + 1);
        out_ += ",{}]";
    }
  }
  // Writes the shape's members in their declared order, skipping each 15% of the time. sep puts a
  // comma before every member but the first, so skipped, unknown and repeated members still give
  // valid JSON.
  void object(const Shape& s, int depth) {
    out_ += '{';
    ws();
    bool first = true;
    auto sep = [&] {
      if (!first) out_ += ',';
      first = false;
      ws();
    };
    for (const auto& [n, child] : s.members) {
      if (chance(15)) continue;
      sep();
      // An unknown member, named from the real one, is placed before it so readers must skip
      // values of any kind.
      if (chance(5)) {
        name("unknown-" + n);
        anyValue(depth + 1);
        sep();
      }
      name(n);
      value(*child, depth + 1);
      // The repeat gets an independently generated value, which may be null or of a different kind
      // from the first.
      if (chance(5)) {  // a repeated member: the first one counts
        sep();
        name(n);
        value(*child, depth + 1);
      }
    }
    ws();
    out_ += '}';
  }
  // Any member is null 4% of the time. In broken generators a further 2% get an arbitrary value,
  // which may be of the wrong kind for the shape.
  void value(const Shape& s, int depth) {
    if (chance(4)) {
      out_ += "null";
      return;
    }
    if (wrong_ && chance(2)) return anyValue(depth);
    switch (s.kind) {
      case Shape::kText:
        return text();
      case Shape::kNumText:
        // 30% of numeric members are written as strings holding the number, such as "1e6" with its
        // quotes.
        if (chance(70)) return number();
        out_ += '"';
        number();
        out_ += '"';
        return;
      case Shape::kInteger: {
        static const char* kInts[] = {"0", "9232", "-12", "9223372036854775807", "1500"};
        out_ += kInts[below(std::size(kInts))];
        return;
      }
      case Shape::kBool:
        out_ += chance(50) ? "true" : "false";
        return;
      case Shape::kTextList: {
        out_ += '[';
        // Lists of text have zero to two entries, each null 10% of the time.
        for (size_t i = 0, n = below(3); i < n; ++i) {
          if (i) out_ += ',';
          if (chance(10))
            out_ += "null";
          else
            text();
        }
        out_ += ']';
        return;
      }
      case Shape::kObject:
        return object(s, depth);
      case Shape::kList: {
        out_ += '[';
        // Each list element is written as an object with the list's members.
        Shape elem{Shape::kObject, s.members};
        // Lists shallower than depth 4 get zero to four elements and deeper ones at most one,
        // which keeps reply size bounded.
        for (size_t i = 0, n = below(depth < 4 ? 5 : 2); i < n; ++i) {
          if (i) out_ += ',';
          ws();
          if (chance(5))
            out_ += "null";
          else
            object(elem, depth + 1);
        }
        out_ += ']';
        return;
      }
    }
  }

  std::mt19937 rnd_;
  bool wrong_;
  std::string out_;
};

// Compact output without ASCII escaping. Invalid UTF-8 is replaced instead of throwing, so
// comparing models with odd bytes cannot end the test.
std::string dump(const drivers::Json& j) {
  return j.dump(-1, ' ', false, drivers::Json::error_handler_t::replace);
}

// Both readers on one reply; the streaming one, when it answers, must give the tree's answer.
// Returns whether it answered.
bool sameConfig(const std::string& reply) {
  // Passing capacity rather than size tells the streaming reader how many bytes of the buffer it
  // may touch past the text.
  auto tree = internal::mapSRLConfigTree(reply);
  auto stream = internal::streamSRLConfig(reply, reply.capacity());
  auto pub = mapSRLConfig(reply);
  // The public mapper must match the tree reader in success, content, warnings and, on failure,
  // the error message.
  EXPECT_EQ(tree.has_value(), pub.has_value()) << reply;
  if (tree && pub) {
    EXPECT_EQ(dump(drivers::Json(*tree)), dump(drivers::Json(*pub))) << reply;
    EXPECT_EQ(tree->Warnings, pub->Warnings) << reply;
  }
  if (!tree && !pub) {
    EXPECT_EQ(tree.error().message(), pub.error().message()) << reply;
  }
  // A streaming reader may decline a reply and leave it to the tree reader, which is not a
  // failure. When it answers, the tree reader must have succeeded with the same model and
  // warnings.
  if (!stream) return false;
  EXPECT_TRUE(tree.has_value()) << reply;
  if (tree) {
    EXPECT_EQ(dump(drivers::Json(*tree)), dump(drivers::Json(*stream))) << reply;
    EXPECT_EQ(tree->Warnings, stream->Warnings) << reply;
  }
  return true;
}

// Every field of a decoded BGP configuration, as text.
std::string show(const base::Result<std::optional<srlBGPConfig>>& r) {
  // Errors and an empty optional get distinct markers, so a difference in outcome shows in the
  // failure message as clearly as a difference in fields.
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  const srlBGPConfig& b = **r;
  std::string s;
  auto add = [&](const std::string& t) { s += t + "|"; };
  auto list = [&](const std::vector<std::string>& l) {
    s += "[";
    for (const auto& t : l) add(t);
    s += "]";
  };
  // An absent optional prints "-" and a present one "=value", so absent and empty strings differ.
  auto opt = [&](const std::optional<std::string>& t) { add(t ? "=" + *t : "-"); };
  auto afs = [&](const std::vector<srlAfiSafi>& l) {
    for (const auto& a : l) {
      add(a.afiSafiName);
      add(a.adminState);
      opt(a.v4MaxReceived);
      opt(a.v6MaxReceived);
    }
  };
  add(b.autonomousSystem);
  add(b.routerId);
  list(b.importPolicy);
  list(b.exportPolicy);
  // Groups and neighbours open with a marker but never close one. The "|" separators still keep
  // fields from running together.
  for (const auto& g : b.group) {
    s += "G{";
    for (const auto* t : {&g.groupName, &g.adminState, &g.peerAs}) add(*t);
    add(g.localAs ? "=" + g.localAs->asNumber : "-");
    list(g.importPolicy);
    list(g.exportPolicy);
    afs(g.afiSafi);
  }
  for (const auto& n : b.neighbor) {
    s += "N{";
    for (const auto* t : {&n.peerAddress, &n.peerAs, &n.peerGroup, &n.description, &n.adminState})
      add(*t);
    add(n.localAs ? "=" + n.localAs->asNumber : "-");
    list(n.importPolicy);
    list(n.exportPolicy);
    opt(n.transportLocalAddress);
    opt(n.keychain);
    afs(n.afiSafi);
  }
  return s;
}

// Every field of decoded interfaces and routing policies, as text.
struct Text {
  std::string s;
  void add(const std::string& t) { s += t + "|"; }
  void list(const std::vector<std::string>& l) {
    s += "[";
    for (const auto& t : l) add(t);
    s += "]";
  }
  // An absent action prints "-"; a present one prints its seven text fields, then "bgp" or an
  // empty field for hasBgp.
  void action(const std::optional<srlAction>& a) {
    if (!a) return add("-");
    for (const auto* t : {&a->policyResult, &a->localPreference, &a->med, &a->prependAS,
                          &a->repeatN, &a->communitiesAdd, &a->communitiesRemove}) {
      add(*t);
    }
    add(a->hasBgp ? "bgp" : "");
  }
};
std::string show(const base::Result<std::vector<srlInterface>>& r) {
  if (!r) return "error: " + r.error().message();
  Text t;
  for (const auto& i : *r) {
    t.s += "I{";
    for (const auto* x : {&i.name, &i.adminState, &i.operState, &i.description}) t.add(*x);
    // The MTU is printed as a number, so differences in integer decoding show up.
    t.add(std::to_string(i.mtu));
    for (const auto& u : i.subinterface) {
      t.s += "S{";
      for (const auto* x : {&u.index, &u.adminState, &u.operState, &u.vlanId}) t.add(*x);
      t.add(u.hasVlan ? "vlan" : "");
      t.list(u.ipv4);
      t.list(u.ipv6);
    }
  }
  return t.s;
}
std::string show(const base::Result<srlRoutingPolicy>& r) {
  if (!r) return "error: " + r.error().message();
  Text t;
  for (const auto& p : r->prefixSet) {
    t.s += "P{" + p.name;
    for (const auto& e : p.prefix) t.add(e.ipPrefix + "," + e.maskLengthRange);
  }
  for (const auto& c : r->communitySet) {
    t.s += "C{" + c.name;
    t.list(c.member);
  }
  for (const auto& a : r->asPathSet) t.add("A{" + a.name + "," + a.expression);
  for (const auto& p : r->policy) {
    t.s += "Y{" + p.name;
    for (const auto& st : p.statement) {
      t.add("st:" + st.name + "," + st.sequenceId);
      if (st.match)
        t.add(st.match->prefixSet + "," + st.match->communitySet + "," + st.match->asPathSet);
      t.action(st.action);
    }
    t.action(p.defaultAction);
  }
  return t.s;
}

// The interface and routing-policy decoders against their tree forms.
void sameModelDecoders(const std::string& reply, bool wantAnswer) {
  // The public decoders are always compared with their tree forms. The streaming forms are
  // compared only when they answer, and they must answer when wantAnswer is set.
  auto ifs = internal::streamSRLInterfaces(reply, reply.capacity());
  auto treeIfs = internal::decodeInterfacesTree(reply);
  EXPECT_EQ(show(treeIfs), show(decodeInterfaces(reply))) << reply;
  if (ifs) {
    // Wrapped in a Result so the same show overload prints both sides.
    EXPECT_EQ(show(treeIfs), show(base::Result<std::vector<srlInterface>>(*ifs))) << reply;
  }
  auto rp = internal::streamSRLRoutingPolicy(reply, reply.capacity());
  auto treeRP = internal::decodeRoutingPolicyTree(reply);
  EXPECT_EQ(show(treeRP), show(decodeRoutingPolicy(reply))) << reply;
  if (rp) {
    EXPECT_EQ(show(treeRP), show(base::Result<srlRoutingPolicy>(*rp))) << reply;
  }
  if (wantAnswer) {
    EXPECT_TRUE(ifs.has_value()) << reply;
    EXPECT_TRUE(rp.has_value()) << reply;
  }
}

template <class T>
std::string show(const std::optional<std::map<std::string, T>>& m) {
  if (!m) return "none";
  std::string s;
  for (const auto& [k, v] : *m)
    s += k + "=" + std::to_string(v.size()) + (v.empty() ? "" : v[0]) + ";";
  return s;
}
std::string show(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "none";
  std::string s;
  for (const auto& t : *v) s += t + ";";
  return s;
}

// The other three readers of the BGP container against their tree forms.
bool sameBGPReaders(const std::string& reply) {
  // The result reports only whether the groups reader answered; the other streaming readers are
  // compared but not counted.
  bool answered = false;
  auto groups = internal::streamSRLBgpGroups(reply, reply.capacity());
  EXPECT_EQ(show(internal::mapSRLBgpGroupsTree(reply)), show(mapSRLBgpGroups(reply))) << reply;
  if (groups) {
    answered = true;
    EXPECT_EQ(show(internal::mapSRLBgpGroupsTree(reply)), show(groups)) << reply;
  }
  auto conf = internal::streamSRLNeighborsConfigured(reply, reply.capacity());
  EXPECT_EQ(show(internal::mapSRLNeighborsConfiguredTree(reply)),
            show(mapSRLNeighborsConfigured(reply)))
      << reply;
  if (conf) {
    EXPECT_EQ(show(internal::mapSRLNeighborsConfiguredTree(reply)), show(conf)) << reply;
  }
  auto bgp = internal::streamSRLBGPConfig(reply, reply.capacity());
  EXPECT_EQ(show(internal::decodeBGPConfigTree(reply)), show(decodeBGPConfig(reply))) << reply;
  if (bgp) {
    // Wrapped as a present optional inside a Result to reuse the tree reader's printer.
    EXPECT_EQ(show(internal::decodeBGPConfigTree(reply)),
              show(base::Result<std::optional<srlBGPConfig>>(std::optional(*bgp))))
        << reply;
  }
  // The bindings collection writes: as ParseSRLPolicyBindings of the decoded model.
  auto tree = internal::decodeBGPConfigTree(reply);
  std::optional<std::vector<std::string>> want;
  // want stays empty when the tree decoder fails or finds nothing, and then policyBindingsOf must
  // also give none.
  if (tree && *tree) want = ParseSRLPolicyBindings(*tree);
  EXPECT_EQ(show(want), show(internal::policyBindingsOf(reply))) << reply;
  if (auto b = internal::streamSRLPolicyBindings(reply, reply.capacity())) {
    EXPECT_EQ(show(want), show(b)) << reply;
  }
  return answered;
}

// Also runs every BGP-container reader, but the result is only whether the neighbour streaming
// reader answered.
bool sameNeighbors(const std::string& reply) {
  sameBGPReaders(reply);
  auto tree = internal::mapSRLNeighborsTree(reply, kNow);
  auto stream = internal::streamSRLNeighbors(reply, reply.capacity(), kNow);
  auto pub = mapSRLNeighbors(reply, kNow);
  // Prints the neighbour list as JSON, or "none" when the reader gave nothing.
  auto js = [](const std::optional<std::vector<drivers::BGPNeighborState>>& v) {
    return v ? dump(drivers::Json(*v)) : std::string("none");
  };
  EXPECT_EQ(js(tree), js(pub)) << reply;
  if (!stream) return false;
  EXPECT_EQ(js(tree), js(stream)) << reply;
  return true;
}

// 400 seeds, each giving clean and broken replies of the configuration, BGP and routing-policy
// shapes, plus damaged copies of the clean ones.
TEST(SRLStreamReaders, MatchTreeReadersOnGeneratedReplies) {
  int answered = 0, cases = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Gen clean(seed, false), broken(seed, true);
    std::string a = clean.reply(kConfig), b = broken.reply(kConfig);
    // Well-formed replies of the right kinds are always taken by the streaming reader (a null
    // top level is left to the tree readers).
    EXPECT_EQ(sameConfig(a), a != "null") << a;
    // Stripping module prefixes from a well-formed reply must not stop the streaming reader from
    // answering.
    EXPECT_EQ(sameConfig(stripModulePrefixes(a)), a != "null") << a;
    // Broken replies may be declined; they only count towards the final threshold.
    answered += sameConfig(b);
    std::string n = clean.reply(kBGP), m = broken.reply(kBGP);
    EXPECT_EQ(sameNeighbors(n), n != "null") << n;
    EXPECT_EQ(sameBGPReaders(n), n != "null") << n;
    sameModelDecoders(a, a != "null");
    // Broken replies carry no demand that the streaming decoders answer.
    sameModelDecoders(b, false);
    std::string rp = clean.reply(kRoutingPolicy), rq = broken.reply(kRoutingPolicy);
    sameModelDecoders(rp, false);
    sameModelDecoders(rq, false);
    // A routing-policy reply of the right kinds is always taken.
    if (rp != "null") {
      EXPECT_TRUE(internal::streamSRLRoutingPolicy(rp, rp.capacity()).has_value()) << rp;
    }
    answered += sameNeighbors(m);
    // Cut and damaged texts: whatever the streaming reader accepts, the tree accepts alike.
    std::mt19937 rnd(seed);
    for (const std::string* s : {&a, &n, &rp}) {
      if (s->empty()) continue;
      // A cut at a random length, which may be empty, then trailing junk and an extra closing
      // brace. The loop adds six more copies, alternately with one byte replaced from a
      // twelve-character set or one byte deleted.
      std::vector<std::string> damaged = {s->substr(0, rnd() % s->size()), *s + " x", *s + "}"};
      for (int k = 0; k < 6; ++k) {
        std::string t = *s;
        size_t at = rnd() % t.size();
        if (k % 2) {
          t.erase(at, 1);
        } else {
          t[at] = "{}[],:\"\\ x0n"[rnd() % 12];
        }
        damaged.push_back(std::move(t));
      }
      for (const std::string& t : damaged) {
        sameConfig(t);
        sameNeighbors(t);
        sameModelDecoders(t, false);
      }
    }
    // Two broken replies per seed, b and m, count towards answered. Over 400 seeds, cases reaches
    // 800, so more than 200 of them must be answered.
    cases += 2;
  }
  EXPECT_GT(answered, cases / 4);  // the wrong-kind replies are not all handed over
}

// A member without a peer-as of its own peers with its group's, on both readers; a group that
// names none leaves it 0, and another instance's group of the same name lends nothing.
TEST(SRLStreamReaders, MembersTakeTheirGroupsAS) {
  const std::string reply = R"({"network-instance":[
    {"name":"blue","protocols":{"bgp":{"group":[{"group-name":"NOAS","peer-as":65999}]}}},
    {"name":"default","protocols":{"bgp":{"autonomous-system":65000,
     "group":[{"group-name":"TRANSIT","peer-as":65100},{"group-name":"NOAS"}],
     "neighbor":[{"peer-address":"192.0.2.1","peer-group":"TRANSIT"},
                 {"peer-address":"192.0.2.2","peer-group":"TRANSIT","peer-as":65200},
                 {"peer-address":"192.0.2.3","peer-group":"NOAS"},
                 {"peer-address":"192.0.2.4","peer-group":"UNDEFINED"},
                 {"peer-address":"192.0.2.5"}]}}}]})";
  // In reply order: .1 takes TRANSIT's 65100, .2 keeps its own 65200, .3 gets 0 from an AS-less
  // group, .4 names an undefined group and .5 names none.
  const std::vector<std::pair<std::string, int64_t>> want = {{"192.0.2.1", 65100},
                                                             {"192.0.2.2", 65200},
                                                             {"192.0.2.3", 0},
                                                             {"192.0.2.4", 0},
                                                             {"192.0.2.5", 0}};
  auto tree = internal::mapSRLConfigTree(reply);
  auto stream = internal::streamSRLConfig(reply, reply.capacity());
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_TRUE(stream);
  // Both readers are held to the same expected list, in the same order.
  for (const auto* dc : {&*tree, &*stream}) {
    ASSERT_TRUE(dc->Neighbors);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& n : *dc->Neighbors) got.emplace_back(n.PeerIP, n.PeerASN);
    EXPECT_EQ(got, want);
  }
}

// Only agreement between the readers is checked here; no outcome is fixed for any case.
TEST(SRLStreamReaders, EdgeReplies) {
  // Empty, scalar and odd top levels, nesting, escapes, NUL bytes and trailing text.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // 1000 levels of nesting hidden in an unknown member of an interface, which the readers must
  // skip or refuse alike.
  std::string deepIn =
      R"({"interface":[{"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}]}";
  // Besides the odd top levels, the cases cover NUL bytes, a lone surrogate, integers just past
  // both 64-bit ends, duplicate names with differing kinds, an escaped member name, trailing text,
  // missing separators, bad literals, a leading zero, an overflowing exponent, and repeated
  // network instances of the same name.
  const std::string cases[] = {
      "",
      " ",
      "null",
      "{}",
      "[]",
      "1",
      "\"s\"",
      deep,
      deepIn,
      R"({"interface":[{"name":"a\u0000b"}]})",
      std::string("{\"interface\":[{\"name\":\"a\0b\"}]}", 30),
      R"({"interface":[{"name":"bad \x escape"}]})",
      R"({"interface":[{"name":"\ud800"}]})",
      R"({"interface":[{"mtu":1.0}]})",
      R"({"interface":[{"mtu":9223372036854775808}]})",
      R"({"interface":[{"mtu":-9223372036854775808}]})",
      R"({"interface":[{"name":"x","name":5}]})",
      R"({"interface":[{"name":null,"name":"x"}]})",
      R"({"interface":[{"na\u006de":"x"}], "inter\"face":1})",
      R"({"interface":[1]})",
      R"({"interface":[{"name":"a"}]}{})",
      R"({"interface":[{"name":"a"},]})",
      R"({"interface":[{"name":"a"} {"name":"b"}]})",
      R"({"interface":[{"name" "a"}]})",
      R"({"interface":[{"name":tru}]})",
      R"({"interface":[{"name":"a","z":nul}]})",
      R"({"interface":[{"name":"a","z":[1 2]}]})",
      R"({"interface":[{"name":"a","z":01}]})",
      R"({"interface":[{"name":"a","z":1e999}]})",
      R"({"neighbor":[{"peer-address":"a","afi-safi":[{"received-routes":"1.5"},null]},null]})",
      R"({"neighbor":[{"peer-as":"12x"}]})",
      R"({"network-instance":[{"protocols":{"bgp":{"neighbor":[{"peer-address":"b"}]}},"name":"default"},)"
      R"({"name":"default","protocols":{"bgp":{"group":[{"group-name":"X"}]}}},)"
      R"({"name":"other","protocols":{"bgp":{"neighbor":[{"peer-as":true}]}}}]})",
      R"({"network-instance":[{"name":"default"},{"name":"default","protocols":{"bgp":{}}}]})",
      R"({"routing-policy":null,"routing-policy":{"policy":[{"name":"p"}]}})",
      R"({"routing-policy":{}})",
  };
  for (const auto& c : cases) {
    sameConfig(c);
    sameNeighbors(c);
    sameModelDecoders(c, false);
  }
}

TEST(SRLStreamReaders, ReplyWithoutSpareCapacity) {
  // The readers copy a reply that lacks simdjson's padding instead of reading past it.
  std::string reply = R"({"interface":[{"name":"ethernet-1/1","mtu":1500}]})";
  // shrink_to_fit is only a request, so capacity may still exceed size.
  reply.shrink_to_fit();
  // Passing size as the limit declares no spare bytes, whatever the buffer's real capacity.
  auto v = internal::streamSRLConfig(reply, reply.size());
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->Interfaces->size(), 1u);
  EXPECT_EQ((*v->Interfaces)[0].MTU, 1500);
}

// Whether a string of text holds an escape or a control byte (where simdjson is laxer than
// nlohmann's accept()).
bool oddStrings(std::string_view text) {
  // Tracks string state by toggling at each quote. A backslash inside a string returns before the
  // next quote is reached, so escaped quotes never flip the state wrongly. Control bytes outside
  // strings are ignored.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (inString && (c == '\\' || c < 0x20)) return true;
    if (c == '"') inString = !inString;
  }
  return false;
}

// stripModulePrefixes keeps nlohmann's verdict: text it refuses comes back unchanged, and the
// fast check never says yes where nlohmann (or the depth bound) says no, odd strings aside.
void sameStripVerdict(const std::string& text) {
  // The reference verdict needs both the depth bound and nlohmann's grammar check.
  const bool judge = base::JSONDepthWithin(text, kMaxJSONDepth) && nlohmann::json::accept(text);
  const bool fast = internal::simdjsonAccepts(text, kMaxJSONDepth);
  // A yes from the fast check must always imply the depth bound holds. It implies nlohmann's yes
  // only for texts without escapes or control bytes in strings.
  if (fast) {
    EXPECT_TRUE(base::JSONDepthWithin(text, kMaxJSONDepth)) << text;
    if (!oddStrings(text)) {
      EXPECT_TRUE(judge) << text;
    }
  }
  // Text the reference refuses must come back byte for byte.
  if (!judge) {
    EXPECT_EQ(stripModulePrefixes(text), text) << text;
  }
}

TEST(SRLStreamReaders, StripKeepsTheJSONVerdict) {
  // The explicit lengths keep the embedded NULs. The deep texts come in pairs one level apart,
  // probing the depth bound from both sides; the object wrapper adds a level, so 511 wrapped
  // arrays mirror 512 bare ones.
  std::vector<std::string> texts = {
      "{\"a\":\"x\ty\"}",                    // a raw tab in a string
      std::string("{\"a:b\":\"x\0\"}", 11),  // a NUL in a string
      std::string("{\"a:b\":1}\0{", 12),     // text after a NUL
      R"({"a:b":"\udc00"})",                 // a lone low surrogate
      R"({"a:b":"\ud800"})",
      R"({"a:b":"\ud83d\ude00"})",
      R"({"a:b":123456789012345678901234567890})",
      R"({"a:b":1e999})",
      R"({"a:b":-})",
      "{\"a:b\":\"\xc0\xaf\"}",  // an overlong encoding
      "{\"a:b\":\"\xed\xa0\x80\"}",
      "[1,2]",
      "\"s\"",
      "1",
      "",
      std::string(512, '[') + std::string(512, ']'),
      std::string(513, '[') + std::string(513, ']'),
      "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}",
      "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}",
  };
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    Gen g(seed, true);
    std::string t = g.reply(kConfig);
    std::mt19937 rnd(seed);
    texts.push_back(t);
    if (!t.empty()) {
      std::string d = t;
      // The replacement set includes a tab, a low control byte and a high byte, giving raw control
      // characters and invalid UTF-8 inside strings.
      d[rnd() % d.size()] = "{}[],:\"\\ \t\x01\x80"[rnd() % 12];
      texts.push_back(d);
      texts.push_back(t.substr(0, rnd() % t.size()));
    }
  }
  for (const auto& t : texts) sameStripVerdict(t);
}

// sortBy must order keys by raw bytes and keep equal keys in their input order.
TEST(SRLStreamReaders, SortByKeepsByteOrderAndTies) {
  // Keys sharing their first eight bytes, prefixes of each other, NUL and high bytes, ties.
  std::mt19937 rnd(7);
  // Pairs of these parts give keys that share their first eight bytes, are prefixes of one
  // another, hold NUL or high bytes, or are empty. With 3000 draws, many keys are equal.
  const std::string parts[] = {"",        "a",    "ab",       std::string("a\0", 2), "\xff",
                               "PS1",     "PS10", "abcdefgh", "abcdefghi",           "abcdefgh\x01",
                               "10.0.0.1"};
  std::vector<std::pair<std::string, int>> v;
  for (int i = 0; i < 3000; ++i) {
    v.push_back({parts[rnd() % std::size(parts)] + parts[rnd() % std::size(parts)], i});
  }
  auto want = v;
  std::sort(want.begin(), want.end());  // by key, then by position: stable by construction
  internal::sortBy(v, [](const auto& x) -> const std::string& { return x.first; });
  EXPECT_EQ(v, want);
  // Sorting input that is already in order must leave it unchanged.
  std::vector<std::pair<std::string, int>> sorted = want;
  internal::sortBy(sorted, [](const auto& x) -> const std::string& { return x.first; });
  EXPECT_EQ(sorted, want);
}

TEST(SRLStreamReaders, RouteCountSumsSaturate) {
  // Per-family counts summed per neighbour: held at the 64-bit limits (no undefined overflow,
  // no wrapped negative count), alike in both readers.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::string families;
    int64_t received, sent;
  } cases[] = {
      {"plain", R"({"received-routes":10,"sent-routes":"3"},{"received-routes":"5"})", 15, 3},
      {"two at the limit",
       R"({"received-routes":9223372036854775807},{"received-routes":"9223372036854775807"})", kMax,
       0},
      {"one past the limit",
       R"({"received-routes":"9223372036854775807","sent-routes":"9223372036854775806"},)"
       R"({"received-routes":1,"sent-routes":"1"},{"sent-routes":1})",
       kMax, kMax},
      {"ten near the limit",
       R"({"received-routes":"999999999999999999"},{"received-routes":"999999999999999999"},)"
       R"({"received-routes":"999999999999999999"},{"received-routes":"999999999999999999"},)"
       R"({"received-routes":"999999999999999999"},{"received-routes":"999999999999999999"},)"
       R"({"received-routes":"999999999999999999"},{"received-routes":"999999999999999999"},)"
       R"({"received-routes":"999999999999999999"},{"received-routes":"999999999999999999"})",
       kMax, 0},
      {"negative limit", R"({"received-routes":"-9223372036854775808"},{"received-routes":-1})",
       kMin, 0},
      {"beyond 64 bits counts 0",
       R"({"received-routes":"9223372036854775808"},{"received-routes":4})", 4, 0},
  };
  for (const auto& c : cases) {
    // Each case becomes the address-family list of a single neighbour.
    const std::string reply =
        R"({"neighbor":[{"peer-address":"192.0.2.1","afi-safi":[)" + c.families + "]}]}";
    auto v = mapSRLNeighbors(reply, kNow);
    ASSERT_TRUE(v.has_value()) << c.name;
    ASSERT_EQ(v->size(), 1u) << c.name;
    EXPECT_EQ((*v)[0].ReceivedPrefixes, c.received) << c.name;
    EXPECT_EQ((*v)[0].AdvertisedPrefixes, c.sent) << c.name;
    // The streaming neighbour reader must answer these well-formed replies and agree with the tree
    // reader.
    EXPECT_TRUE(sameNeighbors(reply)) << c.name;
  }
}

}  // namespace
}  // namespace nimbrook::srlinux
