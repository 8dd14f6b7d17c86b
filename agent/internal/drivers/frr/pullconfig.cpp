#include "internal/drivers/frr/pullconfig.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/drivers/frr/driver_kit.h"
#include "internal/drivers/normalize.h"
#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::frr {

namespace {

using drivers::Json;

using internal::eachLine;

std::string join(const std::vector<std::string_view>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += w[i];
  }
  return out;
}

int64_t number(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// An AS number in the notation the router was told to print ("bgp as-notation dot": 1.10);
// 0 when the text is none.
int64_t asNumber(std::string_view s) { return drivers::ParseASN(s).value_or(0); }

void appendUnique(std::vector<std::string>& list, std::string_view s) {
  for (const auto& x : list) {
    if (x == s) return;
  }
  list.emplace_back(s);
}

bool isIP(std::string_view name) { return name.find_first_of(".:") != std::string_view::npos; }

// An IPv4 or IPv6 address, whole.
bool isAddress(std::string_view name) {
  const bool v6 = name.find(':') != std::string_view::npos;
  return prefixcanon::ParseIPPrefix(std::string(name) + (v6 ? "/128" : "/32")).has_value();
}

// A table keyed by name that gives its records back in first-appearance order.
template <class T>
class Table {
 public:
  T& get(std::string_view name, bool* fresh = nullptr) {
    auto it = index_.find(std::string(name));
    if (fresh) *fresh = it == index_.end();
    if (it != index_.end()) return items_[it->second];
    index_.emplace(std::string(name), items_.size());
    items_.emplace_back();
    return items_.back();
  }
  T* find(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &items_[it->second];
  }
  std::vector<T> take() { return std::move(items_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<T> items_;
};

}  // namespace

std::pair<std::vector<drivers::DiscoveredNeighbor>, std::vector<drivers::DiscoveredPeerGroup>>
parseBGP(std::string_view cfg) {
  bool inBGP = false;
  int block = 0;  // which router bgp block (one per VRF) the scan is in
  std::string family;
  std::vector<drivers::DiscoveredNeighbor> neighbors;
  // Per neighbour: its block, and whether a remote-as line of its own gave its AS.
  struct origin {
    int block;
    bool ownAS;
  };
  std::vector<origin> origins;
  Table<drivers::DiscoveredPeerGroup> groups;
  std::map<std::string, int64_t, std::less<>> groupAS;
  // Looked up by name: the first neighbour of an address, and each block's.
  std::map<std::string, size_t, std::less<>> first;
  std::map<std::pair<int, std::string>, size_t> inBlocks;
  auto inBlock = [&](std::string_view name) -> std::optional<size_t> {
    auto it = inBlocks.find({block, std::string(name)});
    if (it == inBlocks.end()) return std::nullopt;
    return it->second;
  };
  auto add = [&](drivers::DiscoveredNeighbor n, bool ownAS) {
    first.try_emplace(n.PeerIP, neighbors.size());
    inBlocks.try_emplace({block, n.PeerIP}, neighbors.size());
    neighbors.push_back(std::move(n));
    origins.push_back({block, ownAS});
  };
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    if (T.starts_with("router bgp")) {
      inBGP = true;
      ++block;
      return;
    }
    if (!inBGP) return;
    if (!L.empty() && L[0] != ' ' && L[0] != '\t' && L[0] != '!' && !T.empty()) {
      inBGP = false;
      family.clear();
      return;
    }
    auto w = base::Fields(T);
    if (T.starts_with("address-family")) {
      if (w.size() >= 3) family = std::string(w[1]);
      return;
    }
    if (T.starts_with("exit-address-family")) {
      family.clear();
      return;
    }
    if (!T.starts_with("neighbor ") || w.size() < 3) return;
    const std::string_view name = w[1], kw = w[2];
    if (kw == "remote-as" && w.size() >= 4) {
      if (isIP(name)) {
        // A member listed by its peer-group line takes the AS of its own remote-as line.
        if (auto member = inBlock(name); member && !origins[*member].ownAS) {
          neighbors[*member].PeerASN = asNumber(w[3]);
          origins[*member].ownAS = true;
        } else {
          add({.PeerIP = std::string(name), .PeerASN = asNumber(w[3])}, true);
        }
      } else {
        groups.get(name) = {.Name = std::string(name), .Type = "external"};
        groupAS.insert_or_assign(std::string(name), asNumber(w[3]));
      }
      return;
    }
    drivers::DiscoveredNeighbor* target = nullptr;
    if (auto it = first.find(name); it != first.end()) target = &neighbors[it->second];
    if (kw == "peer-group" && w.size() >= 4) {
      // A neighbour that takes its AS from its peer group has no remote-as line: its
      // peer-group line lists it. An unnumbered one ("neighbor eth0 interface peer-group G")
      // carries no address and stays out.
      auto member = inBlock(name);
      if (!member && isAddress(name)) {
        add({.PeerIP = std::string(name)}, false);
        member = neighbors.size() - 1;
      }
      target = member ? &neighbors[*member] : nullptr;
    }
    if (kw == "passive" && target) {
      target->Passive = true;
    } else if (kw == "local-as" && target && w.size() >= 4) {
      target->LocalAS = asNumber(w[3]);
    } else if (kw == "password" && target) {
      target->AuthKeyPresent = true;
    } else if (kw == "route-map" && w.size() >= 5) {
      if (w[4] == "in" || w[4] == "out") {
        const bool in = w[4] == "in";
        if (target) appendUnique(in ? target->ImportPolicies : target->ExportPolicies, w[3]);
        if (auto* g = groups.find(name)) {
          appendUnique(in ? g->ImportPolicies : g->ExportPolicies, w[3]);
        }
      }
    } else if (kw == "peer-group" && target && w.size() >= 4) {
      target->Group = std::string(w[3]);
    } else if (kw == "description" && target) {
      target->Description = join(w, 3);
    } else if (kw == "ebgp-multihop" && target && w.size() >= 4) {
      target->Multihop = number(w[3]);
    } else if (kw == "update-source" && target && w.size() >= 4) {
      target->LocalAddress = std::string(w[3]);
    } else if (kw == "maximum-prefix" && target && w.size() >= 4) {
      (family == "ipv6" ? target->MaxPrefixV6 : target->MaxPrefixV4) = number(w[3]);
    }
    if (!family.empty() && target) appendUnique(target->AddressFamilies, family);
  });
  // Members count whatever the order of the lines. One without a remote-as of its own peers
  // with its group's AS, when that is a number ("external" and "internal" are none).
  for (size_t i = 0; i < neighbors.size(); ++i) {
    if (auto* g = neighbors[i].Group.empty() ? nullptr : groups.find(neighbors[i].Group)) {
      g->NeighborCount++;
    }
    if (origins[i].ownAS) continue;
    auto it = groupAS.find(neighbors[i].Group);
    neighbors[i].PeerASN = it == groupAS.end() ? 0 : it->second;
  }
  return {std::move(neighbors), groups.take()};
}

std::vector<drivers::DiscoveredCommunity> parseCommunityLists(std::string_view cfg) {
  Table<drivers::DiscoveredCommunity> lists;
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    const bool large = T.starts_with("bgp large-community-list");
    if (!large && !T.starts_with("bgp community-list")) return;
    auto w = base::Fields(T);
    if (w.size() < 6) return;
    // FRR writes "seq N" before the action: the member starts after the action word.
    size_t action = 4;
    if (w[4] == "seq" && w.size() >= 8) action = 6;
    bool fresh = false;
    auto& c = lists.get(w[3], &fresh);
    if (fresh)
      c = {.Name = std::string(w[3]),
           .Members = std::vector<std::string>{},
           .Type = large ? "large" : "standard"};
    if (large) {
      c.Type = "large";
    } else if (w[2] == "expanded") {
      c.Type = "extended";
    }
    c.Members->push_back(join(w, action + 1));
  });
  return lists.take();
}

std::vector<drivers::DiscoveredPrefixList> parsePrefixLists(std::string_view cfg) {
  Table<drivers::DiscoveredPrefixList> lists;
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    std::string family;
    if (T.starts_with("ip prefix-list")) {
      family = "ipv4";
    } else if (T.starts_with("ipv6 prefix-list")) {
      family = "ipv6";
    } else {
      return;
    }
    auto w = base::Fields(T);
    if (w.size() < 5) return;
    size_t a = 0;
    while (a < w.size() && w[a] != "permit" && w[a] != "deny") ++a;
    if (a + 1 >= w.size()) return;
    drivers::DiscoveredPrefixEntry e{.Prefix = std::string(w[a + 1])};
    for (size_t i = a + 2; i + 1 < w.size(); ++i) {
      if (w[i] == "ge") e.GE = number(w[i + 1]);
      if (w[i] == "le") e.LE = number(w[i + 1]);
    }
    bool fresh = false;
    auto& l = lists.get(w[2], &fresh);
    if (fresh) {
      l = {.Name = std::string(w[2]),
           .Family = family,
           .Entries = std::vector<drivers::DiscoveredPrefixEntry>{}};
    }
    l.Entries->push_back(std::move(e));
  });
  return lists.take();
}

std::vector<drivers::DiscoveredASPathFilter> parseASPathLists(std::string_view cfg) {
  Table<drivers::DiscoveredASPathFilter> lists;
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    if (!T.starts_with("bgp as-path access-list")) return;
    auto w = base::Fields(T);
    if (w.size() < 6) return;
    size_t action = 4;
    if (w[4] == "seq" && w.size() >= 8) action = 6;
    bool fresh = false;
    auto& l = lists.get(w[3], &fresh);
    if (fresh) {
      l = {.Name = std::string(w[3]), .Entries = std::vector<drivers::DiscoveredASPathEntry>{}};
    }
    l.Entries->push_back({.Regex = join(w, action + 1)});
  });
  return lists.take();
}

std::vector<drivers::DiscoveredPolicy> parseRouteMaps(std::string_view cfg) {
  Table<drivers::DiscoveredPolicy> policies;
  std::optional<std::pair<std::string, size_t>> current;  // policy name, term index
  auto term = [&]() -> drivers::DiscoveredPolicyTerm& {
    return (*policies.find(current->first)->Terms)[current->second];
  };
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    auto w = base::Fields(T);
    if (T.starts_with("route-map ")) {
      if (w.size() < 4) return;
      bool fresh = false;
      auto& p = policies.get(w[1], &fresh);
      if (fresh)
        p = {.Name = std::string(w[1]), .Terms = std::vector<drivers::DiscoveredPolicyTerm>{}};
      p.Terms->push_back(
          {.Name = "seq-" + std::string(w[3]), .Action = w[2] == "deny" ? "reject" : "accept"});
      current = {std::string(w[1]), p.Terms->size() - 1};
      return;
    }
    if (!current) return;
    if (T == "!" || T.empty()) {
      current.reset();
      return;
    }
    auto& t = term();
    if (T.starts_with("match ") && w.size() >= 3) {
      if ((w[1] == "ip" || w[1] == "ipv6") && w.size() >= 5 && w[2] == "address" &&
          w[3] == "prefix-list") {
        t.Match["prefix_list"] = std::string(w[4]);
      } else if (w[1] == "as-path") {
        t.Match["as_path"] = std::string(w[2]);
      } else if (w[1] == "community") {
        t.Match["community"] = std::string(w[2]);
      } else if (w[1] == "large-community") {
        t.Match["large_community"] = std::string(w[2]);
      }
    } else if (T.starts_with("set ") && w.size() >= 3) {
      auto communities = [&] {
        std::string s = join(w, 2);
        if (s.ends_with(" additive")) s.resize(s.size() - 9);
        std::vector<std::string> list;
        for (auto x : base::Fields(s)) list.emplace_back(x);
        return list;
      };
      if (w[1] == "metric") {
        t.Set["med"] = number(w[2]);
      } else if (w[1] == "as-path" && w[2] == "prepend" && w.size() >= 4) {
        t.Set["as_path_prepend"] = static_cast<int64_t>(w.size() - 3);
      } else if (w[1] == "comm-list" && w.size() >= 4 && w[3] == "delete") {
        t.Set["community_delete"] = std::string(w[2]);
      } else if (w[1] == "community") {
        t.Set["community_add"] = communities();
      } else if (w[1] == "large-community") {
        t.Set["large_community_add"] = communities();
      } else if (w[1] == "local-preference") {
        t.Set["local_preference"] = number(w[2]);
      }
    } else if (T.starts_with("description ")) {
      t.Name = std::string(T.substr(12));
    } else if (T.starts_with("on-match")) {
      if (T.find("next") != std::string_view::npos || T.find("goto") != std::string_view::npos) {
        t.Action = "next-term";
      }
    }
  });
  return policies.take();
}

std::vector<drivers::DiscoveredInterface> parseInterfaces(std::string_view cfg) {
  Table<drivers::DiscoveredInterface> ifaces;
  std::optional<std::string> current;
  eachLine(cfg, [&](std::string_view L) {
    std::string_view T = base::TrimSpace(L);
    if (T.starts_with("interface ") && T.find(" ip ") == std::string_view::npos) {
      auto w = base::Fields(T);
      if (w.size() >= 2) {
        bool fresh = false;
        auto& i = ifaces.get(w[1], &fresh);
        if (fresh) i.Name = std::string(w[1]);
        current = std::string(w[1]);
      }
      return;
    }
    if (!current) return;
    auto* i = ifaces.find(*current);
    auto w = base::Fields(T);
    if (T.starts_with("description ")) {
      i->Description = std::string(T.substr(12));
    } else if (T.starts_with("ip address ") && w.size() >= 3) {
      i->IPv4.emplace_back(w[2]);
    } else if (T.starts_with("ipv6 address ") && w.size() >= 3) {
      i->IPv6.emplace_back(w[2]);
    } else if (T.starts_with("mtu ") && w.size() >= 2) {
      i->MTU = number(w[1]);
    } else if (T == "!" || T.empty()) {
      current.reset();
    }
  });
  return ifaces.take();
}

}  // namespace nimbrook::frr
