#include "internal/drivers/frr/kernel_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/drivers/frr/driver_kit.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::frr {

namespace {

using internal::eachLine;

bool digits(std::string_view w) {
  return !w.empty() && w.size() <= 10 &&
         std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A destination as iproute2 prints one: "default", or an address with an optional length.
bool destination(std::string_view w) {
  if (w == "default") return true;
  return !w.empty() && w.size() <= 43 && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':' || c == '/';
  });
}

// A word no shell reads more into than its characters.
bool plainWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '@' || c == '+' || c == '-' || c == '/';
  });
}

std::string shellWord(std::string_view w) {
  return plainWord(w) ? std::string(w) : sshcmd::ShellQuote(w);
}

// Route attributes that `ip route add` takes as a metric, with an optional "lock".
bool metricKey(std::string_view k) {
  for (std::string_view m : {"mtu", "advmss", "window", "rtt", "rttvar", "reordering", "hoplimit",
                             "initcwnd", "initrwnd", "features", "quickack", "cwnd", "ssthresh",
                             "rto_min", "congctl", "fastopen_no_cookie"}) {
    if (k == m) return true;
  }
  return false;
}

// Flags iproute2 prints of a route's state; none is part of what adds it.
bool stateFlag(std::string_view k) {
  for (std::string_view f : {"linkdown", "pervasive", "offload", "trap", "notify", "rt_offload",
                             "rt_trap", "rt_offload_failed", "unresolved"}) {
    if (k == f) return true;
  }
  return false;
}

// iproute2's route types by number (-N prints them so), for a command.
std::string_view typeName(std::string_view n) {
  static constexpr std::string_view kNames[] = {"",         "unicast",   "local",     "broadcast",
                                                "anycast",  "multicast", "blackhole", "unreachable",
                                                "prohibit", "throw",     "nat"};
  unsigned v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || p != n.data() + n.size() || v == 0 || v >= std::size(kNames)) return n;
  return kNames[v];
}

// The words of one next hop ("via X dev Y weight 1 onlink"), from i on; false on a word this
// reader does not know.
bool parseHopWords(const std::vector<std::string_view>& w, size_t i, routeHop& h,
                   kernelRoute* route) {
  for (; i < w.size(); ++i) {
    const std::string_view k = w[i];
    const bool hasValue = i + 1 < w.size();
    if (k == "via" && hasValue) {
      if ((w[i + 1] == "inet" || w[i + 1] == "inet6") && i + 2 < w.size()) h.ViaFamily = w[++i];
      h.Via = w[++i];
      if (!destination(h.Via)) return false;
    } else if (k == "dev" && hasValue) {
      h.Dev = w[++i];
    } else if (k == "weight" && hasValue && digits(w[i + 1])) {
      h.Weight = w[++i];
    } else if (k == "onlink") {
      h.Onlink = true;
    } else if (k == "dead") {
      h.Dead = true;
    } else if (stateFlag(k)) {
    } else if (route != nullptr && hasValue &&
               (k == "table" || k == "proto" || k == "scope" || k == "metric" || k == "src" ||
                k == "tos" || k == "dsfield" || k == "pref" || k == "from" || k == "nhid" ||
                k == "realms" || k == "expires")) {
      const std::string_view v = w[++i];
      if (k == "table") route->Table = v;
      if (k == "scope") route->Scope = v;
      if (k == "metric") route->Metric = v;
      if (k == "src") route->Src = v;
      if (k == "tos" || k == "dsfield") route->Tos = v;
      if (k == "pref") route->Pref = v;
      if (k == "from") route->From = v;
      if (k == "nhid") route->Nhid = v;
      if (k == "realms") route->Realms = v;
      if (k == "proto") {
        // -N prints the number; a name is a listing read without it.
        if (!digits(v)) return false;
        route->Protocol = 0;
        std::from_chars(v.data(), v.data() + v.size(), route->Protocol);
      }
    } else if (route != nullptr && hasValue && metricKey(k)) {
      std::string m(k);
      if (w[i + 1] == "lock" && i + 2 < w.size()) {
        m += " lock";
        ++i;
      }
      route->Metrics.push_back(m + " " + std::string(w[++i]));
    } else {
      return false;
    }
  }
  return true;
}

// One route: its head and any next-hop parts (as printed on lines of their own, or joined
// with '\' by -o).
bool parseRoute(std::string_view head, const std::vector<std::string_view>& hops, int family,
                kernelRoute& r) {
  const auto w = base::Fields(head);
  size_t i = 0;
  r.Family = family;
  if (w.size() >= 2 && digits(w[0])) r.Type = w[i++];
  if (i >= w.size() || !destination(w[i])) return false;
  r.Dst = w[i++];
  routeHop h;
  if (!parseHopWords(w, i, h, &r)) return false;
  for (const auto& part : hops) {
    const auto hw = base::Fields(part);
    if (hw.empty() || hw[0] != "nexthop") return false;
    routeHop nh;
    if (!parseHopWords(hw, 1, nh, nullptr)) return false;
    r.Hops.push_back(std::move(nh));
    r.Multipath = true;
  }
  if (!r.Multipath && (!h.Via.empty() || !h.Dev.empty())) r.Hops.push_back(std::move(h));
  return true;
}

std::string orDefault(std::string_view v, std::string_view def) {
  return std::string(v.empty() ? def : v);
}

// What tells two routes apart in the kernel, and the next hops they go through. Not the
// nexthop object's id, which zebra makes anew when it installs the same route again.
std::string routeKey(const kernelRoute& r) {
  std::vector<std::string> hops;
  for (const auto& h : r.Hops) hops.push_back(h.ViaFamily + " " + h.Via + " " + h.Dev);
  std::sort(hops.begin(), hops.end());
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}", r.Family, orDefault(r.Table, "254"),
                                orDefault(r.Type, "1"), r.Dst, orDefault(r.Tos, "0"),
                                orDefault(r.Metric, "0"), r.From);
  for (const auto& h : hops) key += "|" + h;
  return key;
}

std::string hopText(const routeHop& h) {
  std::string out;
  if (!h.Via.empty()) {
    out += " via ";
    if (!h.ViaFamily.empty()) out += h.ViaFamily + " ";
    out += h.Via;
  }
  if (!h.Dev.empty()) out += " dev " + h.Dev;
  return out;
}

bool throughAny(const kernelRoute& r, const std::set<std::string, std::less<>>& interfaces) {
  return std::any_of(r.Hops.begin(), r.Hops.end(),
                     [&](const routeHop& h) { return interfaces.contains(h.Dev); });
}

// Whether an unknown line names one of the interfaces as a device.
bool namesAny(std::string_view line, const std::set<std::string, std::less<>>& interfaces) {
  const auto w = base::Fields(line);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "dev" && interfaces.contains(w[i + 1])) return true;
  }
  return false;
}

std::string addressOf(std::string_view prefix) {
  return std::string(prefix.substr(0, prefix.find('/')));
}

}  // namespace

routeListing parseRoutes(std::string_view out, int family) {
  routeListing l;
  std::string_view head;
  std::vector<std::string_view> hops;
  std::string raw;
  auto flush = [&] {
    if (head.empty()) return;
    kernelRoute r;
    if (parseRoute(head, hops, family, r)) {
      l.Routes.push_back(std::move(r));
    } else {
      l.Unknown.push_back(raw);
    }
    head = {};
    hops.clear();
    raw.clear();
  };
  eachLine(out, [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) return;
    const bool continued = line.front() == ' ' || line.front() == '\t';
    if (continued && !head.empty()) {
      hops.push_back(line);
      raw += "\n" + std::string(line);
      return;
    }
    flush();
    if (continued) {
      l.Unknown.emplace_back(line);
      return;
    }
    // -o joins a route's lines with '\'.
    raw = line;
    size_t cut = line.find('\\');
    head = line.substr(0, cut);
    while (cut != std::string_view::npos) {
      const size_t next = line.find('\\', cut + 1);
      hops.push_back(line.substr(cut + 1, next == std::string_view::npos ? next : next - cut - 1));
      cut = next;
    }
    if (base::TrimSpace(head).empty()) head = " ";  // a route with no head is not understood
  });
  flush();
  return l;
}

bool frrProtocol(int protocol) {
  return protocol == 11 || protocol == 42 || (protocol >= 186 && protocol <= 198);
}

std::vector<kernelRoute> routesThrough(const routeListing& listing,
                                       const std::set<std::string, std::less<>>& interfaces,
                                       bool frrs, std::vector<std::string>* unknown) {
  std::vector<kernelRoute> out;
  for (const auto& r : listing.Routes) {
    if (r.Protocol == 2 || frrProtocol(r.Protocol) != frrs || !throughAny(r, interfaces)) continue;
    out.push_back(r);
  }
  if (unknown != nullptr) {
    for (const auto& u : listing.Unknown) {
      if (namesAny(u, interfaces)) unknown->push_back(u);
    }
  }
  return out;
}

std::string routeText(const kernelRoute& r) {
  std::string out;
  if (!r.Type.empty()) out += std::string(typeName(r.Type)) + " ";
  out += r.Dst;
  if (!r.From.empty()) out += " from " + r.From;
  if (!r.Nhid.empty()) out += " nhid " + r.Nhid;
  for (const auto& h : r.Hops) out += (r.Multipath ? " nexthop" : "") + hopText(h);
  if (!r.Table.empty()) out += " table " + r.Table;
  if (!r.Metric.empty()) out += " metric " + r.Metric;
  if (!r.Src.empty()) out += " src " + r.Src;
  return out + fmt::format(" proto {}", r.Protocol);
}

std::string routeCommand(const kernelRoute& r, std::string_view verb) {
  std::vector<std::string> w = {"sudo", "ip", r.Family == 6 ? "-6" : "-4", "route",
                                std::string(verb)};
  if (!r.Type.empty()) w.emplace_back(typeName(r.Type));
  w.push_back(r.Dst);
  auto kv = [&](std::string_view k, std::string_view v) {
    if (!v.empty()) {
      w.emplace_back(k);
      w.emplace_back(v);
    }
  };
  kv("from", r.From);
  kv("tos", r.Tos);
  kv("table", r.Table);
  kv("proto", std::to_string(r.Protocol));
  kv("scope", r.Scope);
  kv("metric", r.Metric);
  kv("src", r.Src);
  kv("realms", r.Realms);
  kv("pref", r.Pref);
  for (const auto& m : r.Metrics) {
    for (auto part : base::Fields(m)) w.emplace_back(part);
  }
  if (!r.Nhid.empty()) {
    kv("nhid", r.Nhid);
  } else {
    for (const auto& h : r.Hops) {
      if (r.Multipath) w.emplace_back("nexthop");
      if (!h.Via.empty()) {
        w.emplace_back("via");
        if (!h.ViaFamily.empty()) w.push_back(h.ViaFamily);
        w.push_back(h.Via);
      }
      kv("dev", h.Dev);
      if (r.Multipath) kv("weight", h.Weight);
      if (h.Onlink) w.emplace_back("onlink");
    }
  }
  std::string out;
  for (const auto& x : w) out += (out.empty() ? "" : " ") + shellWord(x);
  return out;
}

namespace {

// The listing's routes by key, so that each recorded route is looked up once.
using routeIndex = std::unordered_multimap<std::string, const kernelRoute*>;

routeIndex indexOf(const routeListing& now) {
  routeIndex idx;
  idx.reserve(now.Routes.size());
  for (const auto& n : now.Routes) idx.emplace(routeKey(n), &n);
  return idx;
}

bool presentIn(const kernelRoute& r, const routeIndex& idx) {
  auto [from, to] = idx.equal_range(routeKey(r));
  for (auto it = from; it != to; ++it) {
    const kernelRoute& n = *it->second;
    // A next hop the kernel marked dead does not carry the route; one dead before counts as
    // it was.
    const bool alive = std::all_of(n.Hops.begin(), n.Hops.end(), [&](const routeHop& h) {
      return !h.Dead || std::any_of(r.Hops.begin(), r.Hops.end(), [&](const routeHop& was) {
        return was.Dead && was.Via == h.Via && was.Dev == h.Dev;
      });
    });
    if (alive) return true;
  }
  return false;
}

}  // namespace

bool routePresent(const kernelRoute& r, const routeListing& now) {
  return presentIn(r, indexOf(now));
}

std::vector<std::string> missingRoutes(const std::vector<kernelRoute>& recorded,
                                       const routeListing& now, bool frrs) {
  std::vector<std::string> out;
  const routeIndex idx = indexOf(now);
  for (const auto& r : recorded) {
    if (presentIn(r, idx)) continue;
    if (frrs) {
      out.push_back(fmt::format("FRR's route {} was in the kernel before the deploy and is not now",
                                routeText(r)));
    } else {
      out.push_back(fmt::format(
          "the route {} (not FRR's) was in the kernel before the deploy and is gone; putting "
          "it back is the operator's call: {}",
          routeText(r), routeCommand(r, "add")));
    }
  }
  return out;
}

std::vector<kernelRoute> droppedRoutes(const std::vector<kernelRoute>& recorded,
                                       std::string_view dev,
                                       const std::vector<std::string>& removed, bool empties) {
  std::vector<kernelRoute> out;
  for (const auto& r : recorded) {
    if (r.Family != 4) continue;
    const bool through =
        std::any_of(r.Hops.begin(), r.Hops.end(), [&](const routeHop& h) { return h.Dev == dev; });
    const bool src =
        !r.Src.empty() && std::any_of(removed.begin(), removed.end(),
                                      [&](const std::string& a) { return addressOf(a) == r.Src; });
    if ((through && empties) || src) out.push_back(r);
  }
  return out;
}

std::string routesCommand(int family, const std::set<std::string, std::less<>>& interfaces) {
  std::string cmd = fmt::format(
      "{{ ip -o -{} -N route show table all; echo \"ip-exit $?\"; }} | grep -F -e 'ip-exit '",
      family);
  for (const auto& i : interfaces) cmd += " -e " + sshcmd::ShellQuote(" dev " + i + " ");
  cmd += fmt::format(
      " | awk '/^ip-exit / {{ print; next }} / proto (2|11|42|18[6-9]|19[0-8]) / {{ if ($0 ~ "
      "/ proto 2 /) next; if (f++ < {0}) print; next }} {{ if (o++ < {0}) print }} END {{ "
      "print \"routes \" o+0 \" \" f+0 }}'",
      kRoutesRead);
  return cmd;
}

base::Result<routeRead> parseRouteRead(std::string_view out, int family) {
  routeRead r;
  std::string body;
  bool exited = false, counted = false;
  std::string status;
  eachLine(out, [&](std::string_view line) {
    const std::string_view t = base::TrimSpace(line);
    if (t.starts_with("ip-exit ")) {
      exited = true;
      status = base::TrimSpace(t.substr(8));
      return;
    }
    if (exited && t.starts_with("routes ")) {
      const auto w = base::Fields(t);
      if (w.size() == 3 && digits(w[1]) && digits(w[2])) {
        counted = true;
        std::from_chars(w[1].data(), w[1].data() + w[1].size(), r.Operators);
        std::from_chars(w[2].data(), w[2].data() + w[2].size(), r.Frrs);
      }
      return;
    }
    if (!exited) {
      body.append(line);
      body += '\n';
    }
  });
  if (!exited || !counted) return base::Failf("the route listing came back cut short");
  if (status != "0") return base::Failf("ip route show exited with status {}", status);
  if (r.Operators > kRoutesRead) {
    return base::Failf("{} routes not FRR's go through the interfaces, more than the {} read",
                       r.Operators, kRoutesRead);
  }
  r.Listing = parseRoutes(body, family);
  return r;
}

}  // namespace nimbrook::frr
