#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/numeric.h"
#include "internal/drivers/srlinux/models.h"

// Pieces shared by the tree readers (models.cpp) and the streaming readers of large replies
// (models_stream.cpp). Not part of the package's interface.
namespace nimbrook::srlinux::internal {

// Whether s is a JSON number as RFC 8259 writes one (for number text held in a string).
bool isNumberText(std::string_view s);
// The member name without its module prefix (what follows its last ":"), so raw JSON_IETF
// replies read the same as prefix-free ones.
std::string_view bareName(std::string_view k);

// Sorts by a text key in byte order; equal keys keep their order. Positions break ties (no
// scratch buffer as std::stable_sort's), the keys are compared as views gathered once (the
// elements stay put while sorting), and the permutation is applied in place, so a large list
// is never held twice. A list already in order is left as it is.
template <class T, class K>
void sortBy(std::vector<T>& v, K key) {
  // The first eight bytes of a key as a big-endian number order most pairs without reading
  // the keys again.
  struct Item {
    uint64_t head;
    std::string_view key;
    size_t pos;
  };
  auto headOf = [](std::string_view k) {
    uint64_t h = 0;
    for (size_t b = 0; b < 8; ++b) h = (h << 8) | (b < k.size() ? uint8_t(k[b]) : 0);
    return h;
  };
  std::vector<Item> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view k(key(v[i]));
    items.push_back({headOf(k), k, i});
  }
  auto before = [](const Item& a, const Item& b) {
    if (a.head != b.head) return a.head < b.head;
    int c = a.key.compare(b.key);
    return c < 0 || (c == 0 && a.pos < b.pos);
  };
  if (std::is_sorted(items.begin(), items.end(), before)) return;
  std::sort(items.begin(), items.end(), before);
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = items[i].pos;
  items = {};
  // Slot i takes the element at order[i]; each cycle of the permutation is walked once.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    T held = std::move(v[i]);
    size_t j = i;
    while (order[j] != i) {
      size_t from = order[j];
      v[j] = std::move(v[from]);
      order[j] = j;
      j = from;
    }
    v[j] = std::move(held);
    order[j] = j;
  }
}

// One list entry each, as the whole-list mappers make them; nothing for a skipped entry.
void appendInterface(std::vector<drivers::DiscoveredInterface>& out, const srlInterface& i);
std::optional<drivers::DiscoveredPeerGroup> peerGroupOf(const srlBGPGroup& g, int64_t localASys);
std::optional<drivers::DiscoveredNeighbor> discoveredNeighborOf(const srlBGPNeighbor& n);
// A member without a peer-as of its own peers with its group's (group name to AS, 0 for none).
void takeGroupPeerAS(std::vector<drivers::DiscoveredNeighbor>& neighbors,
                     const std::map<std::string, int64_t>& groupAS);
std::optional<drivers::DiscoveredPrefixList> prefixListOf(const srlPrefixSet& s);
std::optional<drivers::DiscoveredCommunity> communityOf(const srlNamedMembers& c);
std::optional<drivers::DiscoveredASPathFilter> asPathFilterOf(const srlASPathSet& a);
std::optional<drivers::DiscoveredPolicy> policyOf(const srlPolicy& p);

// The fields of one "neighbor" entry of a BGP state reply.
struct srlNeighborEntry {
  std::string peerAddress, peerAs, sessionState, lastEstablished;
  int64_t received = 0, sent = 0;  // summed over the address families
};
// Adds one family's route count to a neighbour's sum, held at the 64-bit limits rather than
// overflowing or wrapping to a negative count (a router may report any count).
inline void addCount(int64_t& sum, int64_t n) { sum = base::AddSaturating(sum, n); }
drivers::BGPNeighborState neighborStateOf(const srlNeighborEntry& e, base::WallTime now);

// The policy bindings of ParseSRLPolicyBindings, one subject at a time.
void addPolicyBindings(std::set<std::string>& out, const std::string& subject, const char* dir,
                       const std::vector<std::string>& names);
void addGroupBindings(std::set<std::string>& out, const srlBGPGroup& g);
void addNeighborBindings(std::set<std::string>& out, const srlBGPNeighbor& n);

// The discovery warning for BGP in network-instances other than "default" (names: those
// instances, in configuration order, repeats allowed); nothing for none.
std::optional<std::string> otherInstancesBGPWarning(const std::vector<std::string>& names);

// ParseSRLPolicyBindings of a BGP container reply decoded as srlBGPConfig; nothing when the
// reply does not decode or is null. A large reply is read entry by entry, never as a whole
// model.
std::optional<std::vector<std::string>> policyBindingsOf(const std::string& json);

// The readers over a whole parsed tree. They give the answer for every input (errors
// included); the streaming readers hand every reply they cannot take over to them.
base::Result<drivers::DiscoveredConfig> mapSRLConfigTree(const std::string& json);
std::optional<std::vector<drivers::BGPNeighborState>> mapSRLNeighborsTree(const std::string& json,
                                                                          base::WallTime now);
std::optional<std::map<std::string, std::vector<std::string>>> mapSRLBgpGroupsTree(
    const std::string& json);
std::optional<std::vector<std::string>> mapSRLNeighborsConfiguredTree(const std::string& json);
base::Result<std::optional<srlBGPConfig>> decodeBGPConfigTree(const std::string& json);
base::Result<std::vector<srlInterface>> decodeInterfacesTree(const std::string& json);
base::Result<srlRoutingPolicy> decodeRoutingPolicyTree(const std::string& json);

// Streaming readers (simdjson On-Demand, no tree): the same results as the tree readers, or
// nothing when the reply must go to them (not valid JSON, a member of the wrong kind, a top
// level that is not an object, nesting near the parser's limit). capacity is the size of the
// buffer json sits in; without kReplyPadding spare bytes the text is copied once.
std::optional<drivers::DiscoveredConfig> streamSRLConfig(std::string_view json, size_t capacity);
std::optional<std::vector<drivers::BGPNeighborState>> streamSRLNeighbors(std::string_view json,
                                                                         size_t capacity,
                                                                         base::WallTime now);
std::optional<std::map<std::string, std::vector<std::string>>> streamSRLBgpGroups(
    std::string_view json, size_t capacity);
std::optional<std::vector<std::string>> streamSRLNeighborsConfigured(std::string_view json,
                                                                     size_t capacity);
// The BGP container's content; nothing also for a null top level (the tree reader's case).
std::optional<srlBGPConfig> streamSRLBGPConfig(std::string_view json, size_t capacity);
std::optional<std::vector<std::string>> streamSRLPolicyBindings(std::string_view json,
                                                                size_t capacity);
std::optional<std::vector<srlInterface>> streamSRLInterfaces(std::string_view json,
                                                             size_t capacity);
// Nothing also for a null top level (the tree reader's case).
std::optional<srlRoutingPolicy> streamSRLRoutingPolicy(std::string_view json, size_t capacity);

// Whether json is one object or array, nested at most maxDepth deep, that simdjson reads
// through without error, every value checked. A fast yes for the JSON grammar: together with
// "no string holds an escape or a control byte" (where simdjson is laxer) it implies
// nlohmann's accept() and base::JSONDepthWithin(json, maxDepth); anything else must be
// decided by those.
bool simdjsonAccepts(std::string_view json, int maxDepth);

}  // namespace nimbrook::srlinux::internal
