#include "internal/drivers/frr/kernel_addrs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/frr/driver_kit.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::frr {

namespace {

using internal::eachLine;

// "A.B.C.D/L" as an address and a length; nullopt for anything else.
std::optional<std::pair<uint32_t, int>> parseV4Prefix(std::string_view p) {
  const size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  uint32_t addr = 0;
  int octets = 0;
  std::string_view a = p.substr(0, slash);
  while (octets < 4) {
    const size_t dot = a.find('.');
    std::string_view o = a.substr(0, dot);
    if (o.empty() || o.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : o) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
    ++octets;
    if (dot == std::string_view::npos) {
      a = {};
      break;
    }
    a = a.substr(dot + 1);
  }
  if (octets != 4 || !a.empty()) return std::nullopt;
  std::string_view l = p.substr(slash + 1);
  if (l.empty() || l.size() > 2) return std::nullopt;
  int len = 0;
  for (char c : l) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  if (len > 32) return std::nullopt;
  return std::make_pair(addr, len);
}

// The subnet of "A/L" ("N/L"), or the text itself when it is no IPv4 prefix.
std::string subnetOf(std::string_view prefix) {
  auto p = parseV4Prefix(prefix);
  if (!p) return std::string(prefix);
  const uint32_t mask = p->second == 0 ? 0 : ~uint32_t{0} << (32 - p->second);
  const uint32_t n = p->first & mask;
  return fmt::format("{}.{}.{}.{}/{}", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255,
                     p->second);
}

// A word that no shell reads more into than its characters.
bool plainWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '@' || c == '+' || c == '-' || c == '/';
  });
}

// The flags iproute2 prints for an address between its scope and its label.
bool addressFlag(std::string_view w) {
  for (std::string_view f : {"secondary", "dynamic", "noprefixroute", "deprecated", "tentative",
                             "dadfailed", "temporary", "mngtmpaddr", "home", "nodad", "optimistic",
                             "autojoin", "permanent", "stable-privacy"}) {
    if (w == f) return true;
  }
  return false;
}

// A word of a command for the operator's shell.
std::string shellWord(std::string_view w) {
  return plainWord(w) ? std::string(w) : sshcmd::ShellQuote(w);
}

std::string addCommand(std::string_view dev, const kernelAddr& a) {
  std::string out = "sudo ip addr add " + a.Prefix;
  if (!a.Brd.empty()) out += " brd " + a.Brd;
  if (!a.Scope.empty() && a.Scope != "global") out += " scope " + a.Scope;
  if (!a.Label.empty()) out += " label " + shellWord(a.Label);
  return out + " dev " + shellWord(dev);
}

std::string delCommand(std::string_view dev, std::string_view prefix) {
  return fmt::format("sudo ip addr del {} dev {}", prefix, shellWord(dev));
}

}  // namespace

kernelAddrs parseIPAddrs(std::string_view out) {
  kernelAddrs all;
  eachLine(out, [&](std::string_view line) {
    // "2: eth1    inet 198.51.100.1/30 brd ... scope global secondary eth1:1\       valid_lft ..."
    const size_t cut = line.find('\\');
    const auto w = base::Fields(line.substr(0, cut == std::string_view::npos ? line.size() : cut));
    if (w.size() < 4 || !w[0].ends_with(':') || w[2] != "inet") return;
    std::string_view name = w[1];
    if (name.ends_with(':')) name.remove_suffix(1);
    if (const size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
    if (name.empty() || !parseV4Prefix(w[3])) return;
    kernelAddr a{std::string(w[3]), false};
    bool valueLast = false;  // the line's last word is the value of a keyword before it
    for (size_t i = 4; i < w.size(); ++i) {
      const std::string_view k = w[i];
      if (k == "secondary") {
        a.Secondary = true;
      } else if (i + 1 < w.size() &&
                 (k == "brd" || k == "scope" || k == "peer" || k == "metric" || k == "proto")) {
        const std::string_view v = w[++i];
        valueLast = i + 1 == w.size();
        if (k == "brd" && parseV4Prefix(fmt::format("{}/32", v))) a.Brd = v;
        if (k == "scope" && plainWord(v)) a.Scope = v;
      }
    }
    // iproute2 ends an IPv4 address's line with its label, the interface's name by default.
    if (w.size() > 4 && !valueLast && !addressFlag(w.back()) && w.back() != name) {
      a.Label = w.back();
    }
    auto it = all.find(name);
    if (it == all.end()) it = all.emplace(std::string(name), std::vector<kernelAddr>{}).first;
    it->second.push_back(std::move(a));
  });
  return all;
}

std::map<std::string, std::vector<std::string>, std::less<>> interfaceAddresses(
    std::string_view cfg, addressExtras* extras) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  std::vector<std::string>* block = nullptr;
  std::string_view name;
  eachLine(cfg, [&](std::string_view raw) {
    if (raw.empty()) return;
    const bool top = raw.front() != ' ' && raw.front() != '\t';
    const auto w = base::Fields(raw);
    if (w.empty()) return;
    if (top) {
      block = nullptr;
      if (w[0] == "interface" && w.size() >= 2) {
        block = &out[std::string(w[1])];
        name = w[1];
      }
      return;
    }
    if (block != nullptr && w.size() >= 3 && w[0] == "ip" && w[1] == "address" &&
        parseV4Prefix(w[2])) {
      block->emplace_back(w[2]);
      if (extras != nullptr && w.size() > 3) {
        const auto at = static_cast<size_t>(w[3].data() - raw.data());  // a view into raw
        (*extras)[std::string(name)][std::string(w[2])] = base::TrimSpace(raw.substr(at));
      }
    }
  });
  return out;
}

std::set<std::string, std::less<>> interfacesOf(std::string_view cfg) {
  std::set<std::string, std::less<>> out;
  eachLine(cfg, [&](std::string_view raw) {
    const auto w = base::Fields(raw);
    if (w.size() >= 2 && w[0] == "interface") out.emplace(w[1]);
  });
  return out;
}

namespace {

// Each subnet's primary in one interface's list: the first of its addresses the kernel does
// not mark secondary.
std::map<std::string, std::string, std::less<>> primaries(const std::vector<kernelAddr>& addrs) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& a : addrs) {
    if (!a.Secondary) out.emplace(subnetOf(a.Prefix), a.Prefix);
  }
  return out;
}

}  // namespace

std::vector<subnetAddrs> ownedSubnets(
    const std::map<std::string, std::vector<std::string>, std::less<>>& owned,
    const kernelAddrs& kernel, const std::set<std::string, std::less<>>& interfaces,
    const addressExtras& extras) {
  std::vector<subnetAddrs> out;
  for (const auto& name : interfaces) {
    auto o = owned.find(name);
    auto k = kernel.find(name);
    if (o == owned.end() || k == kernel.end()) continue;
    const std::set<std::string_view> mine(o->second.begin(), o->second.end());
    const auto primary = primaries(k->second);
    std::map<std::string, size_t, std::less<>> at;  // subnet -> index in out
    std::set<std::string_view> seen;
    for (const auto& a : k->second) {
      if (!mine.contains(a.Prefix) || !seen.insert(a.Prefix).second) continue;
      const std::string subnet = subnetOf(a.Prefix);
      auto it = at.find(subnet);
      if (it == at.end()) {
        auto p = primary.find(subnet);
        it = at.emplace(subnet, out.size()).first;
        out.push_back({name, subnet, {}, p != primary.end() && p->second == a.Prefix});
      }
      out[it->second].Order.push_back(a.Prefix);
      if (auto e = extras.find(name); e != extras.end()) {
        if (auto x = e->second.find(a.Prefix); x != e->second.end()) {
          out[it->second].Extra.emplace(x->first, x->second);
        }
      }
    }
  }
  return out;
}

kernelDifference compareKernel(const std::vector<subnetAddrs>& held, const kernelAddrs& now) {
  kernelDifference d;
  // Per interface, its addresses and each subnet's primary now.
  std::map<std::string_view,
           std::pair<std::set<std::string_view>, std::map<std::string, std::string, std::less<>>>>
      views;
  for (const auto& s : held) {
    if (views.contains(s.Interface)) continue;
    auto& v = views[s.Interface];
    if (auto k = now.find(s.Interface); k != now.end()) {
      for (const auto& a : k->second) v.first.insert(a.Prefix);
      v.second = primaries(k->second);
    }
  }
  for (const auto& s : held) {
    const auto& [have, primary] = views[s.Interface];
    bool differs = false;
    for (const auto& p : s.Order) {
      if (!have.contains(p)) {
        d.Lines.push_back(fmt::format("{}: {} is missing", s.Interface, p));
        differs = true;
      }
    }
    if (s.Primary) {
      if (auto p = primary.find(s.Subnet); p != primary.end() && p->second != s.Order[0]) {
        d.Lines.push_back(fmt::format("{}: {} is the primary of {} in place of {}", s.Interface,
                                      p->second, s.Subnet, s.Order[0]));
        differs = true;
      }
    }
    if (differs) d.Subnets.push_back(s);
  }
  return d;
}

std::string removeText(const std::vector<subnetAddrs>& subnets) {
  std::string out;
  for (const auto& s : subnets) {
    out += fmt::format("interface {}\n", s.Interface);
    for (auto it = s.Order.rbegin(); it != s.Order.rend(); ++it) {
      out += fmt::format(" no ip address {}\n", *it);
    }
    out += "exit\n";
  }
  return out;
}

std::string addText(const std::vector<subnetAddrs>& subnets) {
  std::string out;
  for (const auto& s : subnets) {
    out += fmt::format("interface {}\n", s.Interface);
    for (const auto& p : s.Order) {
      auto x = s.Extra.find(p);
      out += fmt::format(" ip address {}{}{}\n", p, x == s.Extra.end() ? "" : " ",
                         x == s.Extra.end() ? "" : x->second);
    }
    out += "exit\n";
  }
  return out;
}

bool anyHeld(const std::vector<subnetAddrs>& subnets, const kernelAddrs& now) {
  for (const auto& s : subnets) {
    auto k = now.find(s.Interface);
    if (k == now.end()) continue;
    for (const auto& a : k->second) {
      if (std::find(s.Order.begin(), s.Order.end(), a.Prefix) != s.Order.end()) return true;
    }
  }
  return false;
}

kernelAddrs onInterfaces(const kernelAddrs& all, const std::vector<subnetAddrs>& subnets) {
  kernelAddrs out;
  for (const auto& s : subnets) {
    if (out.contains(s.Interface)) continue;
    if (auto k = all.find(s.Interface); k != all.end()) out.emplace(k->first, k->second);
  }
  return out;
}

namespace {

// The addresses of one subnet of one interface in a listing, in its order.
std::vector<kernelAddr> inSubnet(const kernelAddrs& listing, std::string_view dev,
                                 std::string_view subnet) {
  std::vector<kernelAddr> out;
  if (auto k = listing.find(dev); k != listing.end()) {
    for (const auto& a : k->second) {
      if (subnetOf(a.Prefix) == subnet) out.push_back(a);
    }
  }
  return out;
}

bool listed(const std::vector<kernelAddr>& list, std::string_view prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const kernelAddr& a) { return a.Prefix == prefix; });
}

bool owns(const subnetAddrs& s, std::string_view prefix) {
  return std::find(s.Order.begin(), s.Order.end(), prefix) != s.Order.end();
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The commands that put every address of a subnet back in its pre-apply order by hand: each
// address it holds now removed (secondaries first, so that none is promoted), then each added
// back, the pre-apply primary first, and what came since after them; then the routes that
// removal drops, put back.
std::string handCommands(std::string_view dev, const std::vector<kernelAddr>& then,
                         const std::vector<kernelAddr>& now,
                         const std::vector<kernelRoute>& dropped) {
  std::vector<std::string> cmds;
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    if (it->Secondary) cmds.push_back(delCommand(dev, it->Prefix));
  }
  for (const auto& a : now) {
    if (!a.Secondary) cmds.push_back(delCommand(dev, a.Prefix));
  }
  for (const auto& a : then) cmds.push_back(addCommand(dev, a));
  for (const auto& a : now) {
    if (!listed(then, a.Prefix)) cmds.push_back(addCommand(dev, a));
  }
  for (const auto& r : dropped) cmds.push_back(routeCommand(r, "replace"));
  return joined(cmds, "; ");
}

std::string routeList(const std::vector<kernelRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(routeText(r));
  return joined(out, ", ");
}

// Whether the interface holds an IPv4 address outside the subnet: removing the subnet whole
// then leaves it one, and the kernel keeps the routes through it.
bool holdsOther(const kernelAddrs& listing, std::string_view dev, std::string_view subnet) {
  auto k = listing.find(dev);
  return k != listing.end() &&
         std::any_of(k->second.begin(), k->second.end(),
                     [&](const kernelAddr& a) { return subnetOf(a.Prefix) != subnet; });
}

}  // namespace

kernelRepair planRepair(const std::vector<subnetAddrs>& held, const kernelAddrs& before,
                        const kernelAddrs& now, const std::set<std::string, std::less<>>& promote,
                        const std::vector<kernelRoute>& routes) {
  kernelRepair out;
  for (const auto& s : held) {
    if (s.Order.empty()) continue;
    std::vector<kernelAddr> here = inSubnet(now, s.Interface, s.Subnet);
    subnetAddrs missing = s;
    missing.Order.clear();
    for (const auto& p : s.Order) {
      if (!listed(here, p)) missing.Order.push_back(p);
    }
    auto primary =
        std::find_if(here.begin(), here.end(), [](const kernelAddr& a) { return !a.Secondary; });
    if (!missing.Order.empty()) out.Add.push_back(missing);
    if (!s.Primary || primary == here.end() || primary->Prefix == s.Order[0]) {
      // The subnet's primary is right, or there is none and the first added becomes it.
      continue;
    }
    const std::string wrong = primary->Prefix;
    const std::vector<kernelAddr> then = inSubnet(before, s.Interface, s.Subnet);
    // What the kernel lists once the missing addresses are in: they come last, as secondaries.
    for (const auto& p : missing.Order) {
      auto b = std::find_if(then.begin(), then.end(),
                            [&](const kernelAddr& x) { return x.Prefix == p; });
      kernelAddr a = b == then.end() ? kernelAddr{p, true} : *b;
      a.Secondary = true;
      here.push_back(std::move(a));
    }
    const bool empties = !holdsOther(now, s.Interface, s.Subnet);
    if (promote.contains(s.Interface)) {
      // The kernel promotes the first secondary of the subnet in its list: the wrong primary
      // goes, and so do FRR's secondaries before the right one. One of the operator's there, or
      // a wrong primary that is the operator's, would have to go too, and never does.
      std::vector<std::string> remove = {wrong}, foreign;
      if (!owns(s, wrong)) foreign.push_back(wrong);
      for (const auto& a : here) {
        if (!a.Secondary) continue;
        if (a.Prefix == s.Order[0]) break;
        (owns(s, a.Prefix) ? remove : foreign).push_back(a.Prefix);
      }
      if (foreign.empty()) {
        subnetAddrs d = s;
        d.Order = remove;
        out.Demote.push_back(std::move(d));
        continue;
      }
      std::vector<std::string> all;
      for (const auto& a : here) all.push_back(a.Prefix);
      out.Refused.push_back(fmt::format(
          "{}: the primary of {} was left as it is: the kernel promotes secondaries on {}, but "
          "putting {} first means removing {} (not FRR's), and the agent removes only FRR's "
          "addresses. To put it right by hand: {}",
          s.Interface, s.Subnet, s.Interface, s.Order[0], joined(foreign, ", "),
          handCommands(s.Interface, then, here, droppedRoutes(routes, s.Interface, all, empties))));
      continue;
    }
    // Without promotion the kernel drops every address of the subnet with its primary, and the
    // routes that had one as their source; the routes through the interface go too when it is
    // left with none.
    std::vector<std::string> all, drops;
    for (const auto& a : here) {
      all.push_back(a.Prefix);
      if (a.Prefix != wrong) {
        drops.push_back(owns(s, a.Prefix) ? a.Prefix : a.Prefix + " (not FRR's)");
      }
    }
    const auto dropped = droppedRoutes(routes, s.Interface, all, empties);
    if (!dropped.empty()) drops.push_back("the routes " + routeList(dropped));
    out.Refused.push_back(fmt::format(
        "{}: the primary of {} was left as it is: the kernel does not promote secondaries on {}, "
        "so putting {} first means removing {}, and the kernel would drop {} with it. To put it "
        "right by hand: {}",
        s.Interface, s.Subnet, s.Interface, s.Order[0], wrong,
        drops.empty() ? std::string("nothing else") : joined(drops, ", "),
        handCommands(s.Interface, then, here, dropped)));
  }
  return out;
}

std::string promoteCommand(const std::set<std::string, std::less<>>& interfaces) {
  std::string cmd = "grep -H . /proc/sys/net/ipv4/conf/all/promote_secondaries";
  for (const auto& i : interfaces) {
    cmd += " " + sshcmd::ShellQuote("/proc/sys/net/ipv4/conf/" + i + "/promote_secondaries");
  }
  return cmd;
}

base::Result<std::set<std::string, std::less<>>> parsePromote(
    std::string_view out, const std::set<std::string, std::less<>>& interfaces) {
  std::map<std::string, bool, std::less<>> seen;
  eachLine(out, [&](std::string_view line) {
    constexpr std::string_view dir = "/proc/sys/net/ipv4/conf/";
    constexpr std::string_view file = "/promote_secondaries:";
    const size_t at = line.rfind(file);
    if (!line.starts_with(dir) || at == std::string_view::npos || at < dir.size()) return;
    const std::string_view v = base::TrimSpace(line.substr(at + file.size()));
    seen[std::string(line.substr(dir.size(), at - dir.size()))] = !v.empty() && v != "0";
  });
  auto all = seen.find("all");
  if (all == seen.end()) return base::Failf("promote_secondaries of all not shown");
  std::set<std::string, std::less<>> on;
  for (const auto& i : interfaces) {
    auto it = seen.find(i);
    if (it == seen.end()) return base::Failf("promote_secondaries of {} not shown", i);
    if (all->second || it->second) on.insert(i);
  }
  return on;
}

foreignChanges compareForeign(const std::vector<subnetAddrs>& held, const kernelAddrs& before,
                              const kernelAddrs& now) {
  foreignChanges out;
  std::map<std::string_view, std::pair<std::set<std::string_view>, std::set<std::string_view>>>
      ifs;  // per interface: FRR's addresses, and the subnets whose primary was FRR's
  for (const auto& s : held) {
    auto& [mine, primaries] = ifs[s.Interface];
    mine.insert(s.Order.begin(), s.Order.end());
    if (s.Primary) primaries.insert(s.Subnet);
  }
  static const std::vector<kernelAddr> kNone;
  for (const auto& [dev, sets] : ifs) {
    const auto& [mine, primaries] = sets;
    auto b = before.find(dev);
    auto n = now.find(dev);
    const auto& was = b == before.end() ? kNone : b->second;
    const auto& is = n == now.end() ? kNone : n->second;
    for (const auto& a : was) {
      if (mine.contains(a.Prefix) || listed(is, a.Prefix)) continue;
      if (a.Secondary && primaries.contains(subnetOf(a.Prefix))) {
        out.Lost.push_back(fmt::format(
            "{}: {} (not FRR's) was there before the deploy and is gone: the kernel drops a "
            "secondary address with its primary; if it is still wanted, put it back by hand: {}",
            dev, a.Prefix, addCommand(dev, a)));
      } else {
        out.Notes.push_back(
            fmt::format("note: {}: {} (not FRR's) is gone since before the deploy", dev, a.Prefix));
      }
    }
    for (const auto& a : is) {
      if (!mine.contains(a.Prefix) && !listed(was, a.Prefix)) {
        out.Notes.push_back(
            fmt::format("note: {}: {} (not FRR's) came during the deploy", dev, a.Prefix));
      }
    }
  }
  return out;
}

std::vector<std::string> droppedWith(const std::vector<subnetAddrs>& subnets,
                                     const kernelAddrs& then, const kernelAddrs& now) {
  std::vector<std::string> out;
  for (const auto& s : subnets) {
    const auto after = inSubnet(now, s.Interface, s.Subnet);
    for (const auto& a : inSubnet(then, s.Interface, s.Subnet)) {
      if (owns(s, a.Prefix) || listed(after, a.Prefix)) continue;
      out.push_back(fmt::format(
          "{}: {} (not FRR's) went with the primary the repair removed and is not back; put it "
          "back by hand: {}",
          s.Interface, a.Prefix, addCommand(s.Interface, a)));
    }
  }
  return out;
}

}  // namespace nimbrook::frr
