#include "internal/drivers/frr/kernel_addrs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/base/text.h"

namespace nimbrook::frr {

namespace {

template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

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
    for (size_t i = 4; i < w.size(); ++i) a.Secondary = a.Secondary || w[i] == "secondary";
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

}  // namespace nimbrook::frr
