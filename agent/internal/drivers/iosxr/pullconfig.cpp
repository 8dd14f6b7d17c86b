/*
 * Reads a router's policy, BGP and interface configuration over the session and turns the XML
 * replies into one discovery record. PullConfig makes the three reads in turn. Each successful
 * reply goes through internal::masked, then through the parsers here, which split the reply into
 * blocks by element name, read values by tag and walk RPL text line by line. A failed BGP or
 * interface read adds a warning and leaves those sections unset. A failed policy read makes the
 * whole pull fail, with the parts already read attached.
 */
#include <algorithm>
#include <map>
#include <optional>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

namespace {

// Returns the tag's value inside block with leading and trailing whitespace removed, so a value
// made only of whitespace reads as empty.
std::string_view trimmedValue(std::string_view block, std::string_view tag) {
  return base::TrimSpace(extractXMLValue(block, tag));
}

// Every line of RPL text, trimmed; the set readers also drop one trailing comma.
template <class Fn>
void forEachRPLLine(std::string_view rpl, bool dropComma, Fn&& fn) {
  // Trimming again after dropping the comma turns "  a , " into "a". Lines that end up empty never
  // reach fn.
  internal::forEachLine(rpl, [&](std::string_view line) {
    std::string_view t = base::TrimSpace(line);
    if (dropComma && t.ends_with(',')) t = base::TrimSpace(t.substr(0, t.size() - 1));
    if (!t.empty()) fn(t);
  });
}

// A list that received no element stays absent (null in the JSON form).
template <class T>
std::optional<std::vector<T>> unlessEmpty(std::vector<T> v) {
  // An empty list becomes nullopt instead of an empty vector.
  if (v.empty()) return std::nullopt;
  return v;
}

// A value that does not parse as a decimal, an empty one included, gives 0.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  return netconf::parseDecimalInt64(s, &v) ? v : 0;
}

// The rest of line after prefix when it begins with it, else the whole line.
std::string_view after(std::string_view line, std::string_view prefix) {
  return line.starts_with(prefix) ? line.substr(prefix.size()) : line;
}

}  // namespace

std::vector<drivers::DiscoveredPrefixEntry> parseXRPrefixSetBody(std::string_view rpl) {
  std::vector<drivers::DiscoveredPrefixEntry> out;
  forEachRPLLine(rpl, true, [&](std::string_view t) {
    if (t.starts_with("prefix-set") || t == "end-set") return;
    const auto fields = base::Fields(t);
    if (fields.empty()) return;
    drivers::DiscoveredPrefixEntry e;
    e.Prefix = std::string(fields[0]);
    for (size_t i = 1; i + 1 < fields.size(); i += 2) {
      const int64_t v = decimalOrZero(fields[i + 1]);
      if (fields[i] == "eq") {
        e.GE = e.LE = v;
      } else if (fields[i] == "ge") {
        e.GE = v;
      } else if (fields[i] == "le") {
        e.LE = v;
      }
    }
    out.push_back(std::move(e));
  });
  return out;
}

// A block missing its name or body, or whose body yields no entries, adds no list at all.
std::vector<drivers::DiscoveredPrefixList> parseXRPrefixSets(std::string_view reply) {
  std::vector<drivers::DiscoveredPrefixList> out;
  for (std::string_view block : splitXMLBlocks(reply, "prefix-set")) {
    const std::string_view name = trimmedValue(block, "set-name");
    const std::string_view body = extractXMLValue(block, "rpl-prefix-set");
    if (name.empty() || body.empty()) continue;
    auto entries = parseXRPrefixSetBody(body);
    if (entries.empty()) continue;
    drivers::DiscoveredPrefixList pl;
    pl.Name = std::string(name);
    // The family follows the first entry alone: a colon in its prefix means ipv6.
    pl.Family = entries.front().Prefix.find(':') != std::string::npos ? "ipv6" : "ipv4";
    pl.Entries = std::move(entries);
    out.push_back(std::move(pl));
  }
  return out;
}

// Every line other than a header or end-set is kept as written, so "ios-regex '...'" members keep
// their keyword here.
std::vector<std::string> parseXRSetBody(std::string_view rpl) {
  std::vector<std::string> out;
  forEachRPLLine(rpl, true, [&](std::string_view t) {
    if (t.starts_with("community-set") || t.starts_with("large-community-set") || t == "end-set") {
      return;
    }
    out.emplace_back(t);
  });
  return out;
}

// All standard sets come out first, then all large ones, each in reply order. Sets with no members
// are left out.
std::vector<drivers::DiscoveredCommunity> parseXRCommunitySets(std::string_view reply) {
  std::vector<drivers::DiscoveredCommunity> out;
  auto read = [&](std::string_view tag, std::string_view bodyTag, std::string_view type) {
    for (std::string_view block : splitXMLBlocks(reply, tag)) {
      const std::string_view name = trimmedValue(block, "set-name");
      const std::string_view body = extractXMLValue(block, bodyTag);
      if (name.empty() || body.empty()) continue;
      auto members = parseXRSetBody(body);
      if (members.empty()) continue;
      out.push_back(
          drivers::DiscoveredCommunity{std::string(name), std::move(members), std::string(type)});
    }
  };
  read("community-set", "rpl-community-set", "standard");
  read("large-community-set", "large-community-set-as-text", "large");
  return out;
}

std::vector<drivers::DiscoveredASPathFilter> parseXRASPathSets(std::string_view reply) {
  std::vector<drivers::DiscoveredASPathFilter> out;
  for (std::string_view block : splitXMLBlocks(reply, "as-path-set")) {
    const std::string_view name = trimmedValue(block, "set-name");
    const std::string_view body = extractXMLValue(block, "rplas-path-set");
    if (name.empty() || body.empty()) continue;
    std::vector<drivers::DiscoveredASPathEntry> entries;
    forEachRPLLine(body, true, [&](std::string_view t) {
      if (t.starts_with("as-path-set") || t == "end-set") return;
      // Only a regex written with a keyword and a quote is unwrapped. Other lines, such as "length
      // ge 10", are kept whole.
      for (std::string_view p : {"ios-regex '", "dfa-regex '", "ios-regex \"", "dfa-regex \""}) {
        if (!t.starts_with(p)) continue;
        t.remove_prefix(p.size());
        while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
        break;
      }
      entries.push_back(drivers::DiscoveredASPathEntry{std::string(t)});
    });
    if (entries.empty()) continue;
    out.push_back(drivers::DiscoveredASPathFilter{std::string(name), std::move(entries)});
  }
  return out;
}

// Flattens a policy body into terms. Each if or elseif starts a term named clause-N carrying its
// condition, else starts clause-N-else, and endif closes the open term. A statement outside any
// term opens a new one. For example, "if med eq 10 then / set med 20 / else / drop / endif / pass"
// gives clause-1 (condition "med eq 10", med 20), clause-2-else (reject) and clause-3 (accept).
// Nested ifs come out as sibling terms.
std::vector<drivers::DiscoveredPolicyTerm> parseXRPolicyBody(std::string_view rpl) {
  std::vector<drivers::DiscoveredPolicyTerm> terms;
  std::optional<drivers::DiscoveredPolicyTerm> open;
  int count = 0;
  auto close = [&] {
    if (open) terms.push_back(std::move(*open));
    open.reset();
  };
  auto openTerm = [&](bool isElse) {
    ++count;
    open.emplace();
    // One counter serves every kind of clause, so names are unique within a policy and follow the
    // order of the source.
    open->Name = isElse ? fmt::format("clause-{}-else", count) : fmt::format("clause-{}", count);
  };
  forEachRPLLine(rpl, false, [&](std::string_view t) {
    if (t.starts_with("route-policy") || t == "end-policy") return;
    if (t.starts_with("if ") || t.starts_with("elseif ")) {
      close();
      openTerm(false);
      // The offsets are the lengths of "if " and "elseif ". Only one trailing " then" is removed.
      std::string_view cond = t.starts_with("if ") ? t.substr(3) : t.substr(7);
      if (cond.ends_with(" then")) cond.remove_suffix(5);
      open->Match["condition"] = std::string(cond);
      return;
    }
    if (t == "else") {
      close();
      openTerm(true);
      return;
    }
    if (t == "endif") {
      close();
      return;
    }
    // An unrecognised statement still opens a term here, and that term is kept without an action.
    if (!open) openTerm(false);
    auto setInt = [&](std::string_view key, std::string_view prefix) {
      const std::string_view rest = base::TrimSpace(after(t, prefix));
      int64_t v = 0;
      // A value that does not parse leaves the key unset instead of storing 0.
      if (netconf::parseDecimalInt64(rest, &v)) open->Set[std::string(key)] = v;
    };
    // "pass" and "done" both map to accept. A later action in the same term overwrites an earlier
    // one.
    if (t == "pass" || t == "done") {
      open->Action = "accept";
    } else if (t == "drop") {
      open->Action = "reject";
    } else if (t.starts_with("set local-preference")) {
      setInt("local_preference", "set local-preference ");
    } else if (t.starts_with("set med")) {
      setInt("med", "set med ");
    } else if (t.starts_with("set community")) {
      open->Set["community_set"] = std::string(after(t, "set community "));
    } else if (t.starts_with("prepend as-path")) {
      open->Set["as_path_prepend"] = std::string(after(t, "prepend as-path "));
    } else if (t.starts_with("apply")) {
      open->Set["apply_policy"] = std::string(after(t, "apply "));
    }
  });
  // Flushes a term still open at the end of the body, for example one that ends without endif.
  close();
  return terms;
}

// A policy with a name and body is kept even when no term comes out of it, and its terms are then
// null. Set readers, by contrast, drop sets that have no entries.
std::vector<drivers::DiscoveredPolicy> parseXRRoutePolicies(std::string_view reply) {
  std::vector<drivers::DiscoveredPolicy> out;
  for (std::string_view block : splitXMLBlocks(reply, "route-policy")) {
    const std::string_view name = trimmedValue(block, "route-policy-name");
    const std::string_view body = extractXMLValue(block, "rpl-route-policy");
    if (name.empty() || body.empty()) continue;
    out.push_back(
        drivers::DiscoveredPolicy{std::string(name), unlessEmpty(parseXRPolicyBody(body))});
  }
  return out;
}

namespace {

// "ipv4" or "ipv6" for an af-name such as "ipv4-unicast"; empty for other families.
std::string_view familyWord(std::string_view afName) {
  // Only the leading text is checked, so every ipv4-* or ipv6-* af-name maps to its bare family.
  if (afName.starts_with("ipv4")) return "ipv4";
  if (afName.starts_with("ipv6")) return "ipv6";
  return {};
}

// A linear search keeps the first-seen order and drops repeats.
void addOnce(std::vector<std::string>& v, std::string_view s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.emplace_back(s);
}

// Families and policies of the neighbor-af blocks of one neighbour or group.
template <class T>
void readFamilies(std::string_view block, T& into) {
  // Policies are collected from every neighbor-af block, including families that familyWord does
  // not map.
  for (std::string_view af : xrExactBlocks(block, "neighbor-af")) {
    if (auto w = familyWord(trimmedValue(af, "af-name")); !w.empty()) {
      addOnce(into.AddressFamilies, w);
    }
    if (auto in = trimmedValue(af, "route-policy-in"); !in.empty())
      addOnce(into.ImportPolicies, in);
    if (auto out = trimmedValue(af, "route-policy-out"); !out.empty()) {
      addOnce(into.ExportPolicies, out);
    }
  }
}

// The remote AS: as-xx * 65536 + as-yy, or a plain decimal text.
int64_t remoteAS(std::string_view block) {
  // A plain decimal is tried first. Otherwise as-xx and as-yy must both parse and lie in 0..65535:
  // xx=1, yy=10 gives 65546. Any other shape gives 0.
  const std::string_view ras = extractXMLValue(block, "remote-as");
  int64_t v = 0;
  if (netconf::parseDecimalInt64(base::TrimSpace(ras), &v)) return v;
  int64_t xx = 0;
  int64_t yy = 0;
  if (!netconf::parseDecimalInt64(trimmedValue(ras, "as-xx"), &xx) ||
      !netconf::parseDecimalInt64(trimmedValue(ras, "as-yy"), &yy) || xx < 0 || yy < 0 ||
      xx > 65535 || yy > 65535) {
    return 0;
  }
  return xx * 65536 + yy;
}

// The neighbour's own element inside a prefix block (which may open at a longer name first).
std::string_view ownElement(std::string_view block) {
  // When no neighbor tag is found, the whole block is used.
  const auto at = xrIndexOpenTag(block, "neighbor");
  return at ? block.substr(*at) : block;
}

}  // namespace

// Session groups are read first, because neighbour groups and neighbours look up their AS.
// Neighbour groups are read next, because neighbours inherit from them. Group membership counts
// are filled in last, once every neighbour is known.
XRBGPDiscovery parseXRBGPConfig(std::string_view reply) {
  XRBGPDiscovery d;
  // The AS each session group and neighbour group names, by name. Exact element names: a
  // neighbour's neighbor-group-add-member would otherwise open a group block of its own.
  // A remote-as the router printed but that does not read stays 0: it is not the group's.
  auto setAS = [](std::string_view block) -> std::optional<int64_t> {
    // nullopt means no remote-as element, so the AS search continues. An engaged 0 stops every
    // fallback below.
    if (extractXMLValue(block, "remote-as").empty()) return std::nullopt;
    return remoteAS(block);
  };
  std::map<std::string, std::optional<int64_t>, std::less<>> sessionAS;
  for (std::string_view block : xrExactBlocks(reply, "session-group")) {
    const std::string_view name = trimmedValue(block, "session-group-name");
    // try_emplace keeps the first block seen for a repeated session-group name.
    if (!name.empty()) sessionAS.try_emplace(std::string(name), setAS(block));
  }
  auto sessionGroupAS = [&](std::string_view block) -> std::optional<int64_t> {
    // A missing or unknown session-group name gives nullopt.
    auto it = sessionAS.find(trimmedValue(block, "session-group-add-member"));
    return it == sessionAS.end() ? std::nullopt : it->second;
  };
  // A neighbour group's AS: its own, its session group's, then that of the group it uses.
  struct GroupAS {
    std::optional<int64_t> own;
    std::string uses;
  };
  std::map<std::string, GroupAS, std::less<>> groupAS;
  auto ofGroup = [&](std::string_view name) -> std::optional<int64_t> {
    // Bounded: groups that use each other in a ring name no AS.
    for (int depth = 0; depth < 8; ++depth) {
      auto it = groupAS.find(name);
      if (it == groupAS.end()) return std::nullopt;
      if (it->second.own) return it->second.own;
      name = it->second.uses;
    }
    return std::nullopt;
  };
  for (std::string_view block : xrExactBlocks(reply, "neighbor-group")) {
    const std::string_view name = trimmedValue(block, "neighbor-group-name");
    if (name.empty()) continue;
    drivers::DiscoveredPeerGroup g;
    g.Name = std::string(name);
    g.Type = "external";
    readFamilies(block, g);
    std::optional<int64_t> own = setAS(block);
    // The group a neighbour group uses is only recorded here and resolved later in ofGroup, since
    // it may appear later in the reply.
    if (!own) own = sessionGroupAS(block);
    groupAS.try_emplace(
        g.Name, GroupAS{own, std::string(trimmedValue(block, "neighbor-group-add-member"))});
    d.PeerGroups.push_back(std::move(g));
  }
  // A member without a remote-as of its own takes its session group's, then its neighbour
  // group's; 0 where none names one.
  auto inherited = [&](std::string_view own, std::string_view group) -> std::optional<int64_t> {
    if (auto as = setAS(own)) return as;
    if (auto as = sessionGroupAS(own)) return as;
    return ofGroup(group);
  };
  for (std::string_view block : xrExactBlocks(reply, "neighbor")) {
    const std::string_view addr = trimmedValue(block, "neighbor-address");
    if (addr.empty()) continue;
    drivers::DiscoveredNeighbor n;
    n.PeerIP = std::string(addr);
    n.Description = std::string(trimmedValue(block, "description"));
    // Any "keychain" text anywhere in the neighbour's block counts as an auth key.
    n.AuthKeyPresent = block.find("keychain") != std::string_view::npos;
    // The group, AS and families come from the neighbour's own element, while the address,
    // description and prefix limits come from the whole block.
    const std::string_view own = ownElement(block);
    n.Group = std::string(trimmedValue(own, "neighbor-group-add-member"));
    // For example, a neighbour with no remote-as and no session group, in group G, where G names
    // no AS but uses H with remote-as 65001, gets 65001.
    n.PeerASN = inherited(own, n.Group).value_or(0);
    readFamilies(own, n);
    // A limit inside an IPv6 family is the IPv6 one; every other limit counts for IPv4.
    std::vector<std::string_view> v6Families;
    for (std::string_view af : xrExactBlocks(block, "neighbor-af")) {
      if (familyWord(trimmedValue(af, "af-name")) == "ipv6") v6Families.push_back(af);
    }
    // For each family, the last limit read wins.
    for (std::string_view mp : splitXMLBlocks(block, "maximum-prefixes")) {
      const std::string_view limit = trimmedValue(mp, "prefix-limit");
      if (limit.empty()) continue;
      // Both views point into block, so pointer range containment tells whether this
      // maximum-prefixes block lies inside an IPv6 neighbor-af.
      const bool v6 = std::any_of(v6Families.begin(), v6Families.end(), [&](std::string_view af) {
        return mp.data() >= af.data() && mp.data() < af.data() + af.size();
      });
      (v6 ? n.MaxPrefixV6 : n.MaxPrefixV4) = decimalOrZero(limit);
    }
    d.Neighbors.push_back(std::move(n));
  }
  for (auto& g : d.PeerGroups) {
    // Counts neighbours whose group name equals the group's name exactly.
    g.NeighborCount = std::count_if(d.Neighbors.begin(), d.Neighbors.end(),
                                    [&](const auto& n) { return n.Group == g.Name; });
  }
  return d;
}

// Management and loopback interfaces are skipped regardless of case, as are interfaces without any
// address. IPv4 addresses are written as address/prefix-length using maskToCIDR on the netmask.
// The MTU is 0 when it is absent or does not parse.
std::vector<drivers::DiscoveredInterface> parseXRInterfaces(std::string_view reply) {
  std::vector<drivers::DiscoveredInterface> out;
  for (std::string_view block : splitXMLBlocks(reply, "interface-configuration")) {
    const std::string_view name = trimmedValue(block, "interface-name");
    if (name.empty()) continue;
    const std::string lower = base::ToLowerASCII(name);
    if (lower.starts_with("mgmteth") || lower.starts_with("loopback")) continue;
    drivers::DiscoveredInterface i;
    i.Name = std::string(name);
    i.Description = std::string(trimmedValue(block, "description"));
    for (std::string_view p : splitXMLBlocks(block, "primary")) {
      const std::string_view addr = trimmedValue(p, "address");
      const std::string_view mask = trimmedValue(p, "netmask");
      if (!addr.empty() && !mask.empty()) {
        i.IPv4.push_back(fmt::format("{}/{}", addr, maskToCIDR(mask)));
      }
    }
    for (std::string_view r : splitXMLBlocks(block, "regular-addresses")) {
      const std::string_view addr = trimmedValue(r, "address");
      const std::string_view len = trimmedValue(r, "prefix-length");
      if (!addr.empty() && !len.empty()) i.IPv6.push_back(fmt::format("{}/{}", addr, len));
    }
    if (i.IPv4.empty() && i.IPv6.empty()) continue;
    i.MTU = decimalOrZero(trimmedValue(block, "mtu"));
    out.push_back(std::move(i));
  }
  return out;
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  auto w = watch(ctx);
  drivers::DiscoveredConfig dc;
  dc.CollectedAt = now();
  dc.Platform = "ios_xr";
  // Without a session, the plain error is returned with no partial data attached.
  if (!session_) return base::Fail(base::Error("not connected"));
  // A model whose read failed leaves its sections unset (null) with a warning, never empty;
  // one read is a list, empty when the router has none.
  auto notRead = [](std::string_view what, const base::Error& e) {
    return fmt::format("{} not read: {}", what, e.message());
  };
  std::optional<std::string> policiesUnread;
  // All four policy sections come from this one reply, so they are read or left unset together.
  if (auto rp = internal::masked(session_->XRGetRoutingPolicy())) {
    dc.PrefixLists = parseXRPrefixSets(*rp);
    dc.Communities = parseXRCommunitySets(*rp);
    dc.ASPathFilters = parseXRASPathSets(*rp);
    dc.Policies = parseXRRoutePolicies(*rp);
  } else {
    // The policy failure is held back instead of becoming a warning, so the BGP and interface
    // reads below still run and it can become the error at the end.
    policiesUnread = notRead("prefix lists, communities, AS-path filters and policies", rp.error());
  }
  if (auto bgp = internal::masked(session_->XRGetBGPConfig())) {
    auto d = parseXRBGPConfig(*bgp);
    dc.PeerGroups = std::move(d.PeerGroups);
    dc.Neighbors = std::move(d.Neighbors);
  } else {
    dc.Warnings.push_back(notRead("neighbors and peer groups", bgp.error()));
  }
  if (auto ifc = internal::masked(session_->XRGetInterfaceConfigs())) {
    dc.Interfaces = parseXRInterfaces(*ifc);
  } else {
    dc.Warnings.push_back(notRead("interfaces", ifc.error()));
  }
  // The summaries of prefix lists, AS-path filters and policies are always sent as lists: a
  // read that failed cannot be told from none there, so the discovery fails with what it read.
  if (policiesUnread) {
    // The partial record carries the warnings from the later reads along with the error.
    return base::Fail(drivers::WithPartialDiscovery(base::Error(*policiesUnread), std::move(dc)));
  }
  return dc;
}

}  // namespace nimbrook::iosxr
