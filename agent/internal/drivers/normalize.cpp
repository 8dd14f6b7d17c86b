#include "internal/drivers/normalize.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "internal/base/text.h"
#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::drivers {

namespace {

// Empty and repeated texts dropped, the rest in byte order.
std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::erase(v, std::string());
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<ObservedIGP> NormalizeObservedIGPs(const std::vector<ObservedIGP>& igps) {
  std::vector<ObservedIGP> out;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& igp : igps) {
    if (igp.Protocol.empty()) continue;
    auto [it, fresh] = index.try_emplace({igp.Protocol, igp.Instance}, out.size());
    if (fresh) {
      out.push_back(ObservedIGP{igp.Protocol, igp.Instance, std::vector<std::string>()});
    }
    auto& into = *out[it->second].Interfaces;
    if (igp.Interfaces) into.insert(into.end(), igp.Interfaces->begin(), igp.Interfaces->end());
  }
  for (auto& igp : out) igp.Interfaces = sortedUnique(std::move(*igp.Interfaces));
  std::sort(out.begin(), out.end(), [](const ObservedIGP& a, const ObservedIGP& b) {
    return std::tie(a.Protocol, a.Instance) < std::tie(b.Protocol, b.Instance);
  });
  return out;
}

ObservedMPLS NormalizeObservedMPLS(const ObservedMPLS& mpls) {
  auto [protocols, interfaces] =
      NormalizeObservedMPLS(mpls.Protocols.value_or(std::vector<std::string>()),
                            mpls.Interfaces.value_or(std::vector<std::string>()));
  return ObservedMPLS{std::move(protocols), std::move(interfaces)};
}

std::pair<std::vector<std::string>, std::vector<std::string>> NormalizeObservedMPLS(
    const std::vector<std::string>& protocols, const std::vector<std::string>& interfaces) {
  return {sortedUnique(protocols), sortedUnique(interfaces)};
}

void SortObservedStaticRoutes(std::vector<ObservedStaticRoute>& routes) {
  std::sort(routes.begin(), routes.end(),
            [](const ObservedStaticRoute& a, const ObservedStaticRoute& b) {
              return std::tie(a.VRF, a.Prefix, a.Type, a.NextHop) <
                     std::tie(b.VRF, b.Prefix, b.Type, b.NextHop);
            });
}

std::string CanonicalPrefix(std::string_view prefix) {
  auto p = prefixcanon::ParseIPPrefix(prefix);
  if (!p || p->HasHostBits()) return "";
  return p->String();
}

std::string FormatUptime(int64_t seconds) {
  if (seconds <= 0) return "";
  int64_t d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60,
          s = seconds % 60;
  if (d > 0) return fmt::format("{}d{}h", d, h);
  if (h > 0) return fmt::format("{}h{}m", h, m);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

namespace {

// Decimal digits only, at most limit.
std::optional<uint32_t> decimalUpTo(std::string_view s, uint32_t limit) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<uint32_t> ParseASN(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return decimalUpTo(text, UINT32_MAX);
  auto high = decimalUpTo(text.substr(0, dot), 65535);
  auto low = decimalUpTo(text.substr(dot + 1), 65535);
  if (!high || !low) return std::nullopt;
  return (*high << 16) | *low;
}

std::string PlainASN(std::string_view text) {
  if (auto n = ParseASN(text)) return std::to_string(*n);
  return std::string(base::TrimSpace(text));
}

base::Status CheckPeerAddress(const std::string& peer) {
  unsigned char buf[16];
  if (!peer.empty() && peer.size() <= 45 &&
      (inet_pton(AF_INET, peer.c_str(), buf) == 1 || inet_pton(AF_INET6, peer.c_str(), buf) == 1)) {
    return {};
  }
  return base::Failf("invalid peer address {}: not an IPv4 or IPv6 address", base::Quote(peer));
}

namespace {

// The address family of text that is one literal address, its bytes in out; 0 otherwise.
int addressBytes(std::string_view t, unsigned char out[16]) {
  // inet_pton reads up to a NUL, which would make "1.2.3.4\0x" that address.
  if (t.empty() || t.size() > 45 || t.find('\0') != std::string_view::npos) return 0;
  char buf[46];
  std::memcpy(buf, t.data(), t.size());
  buf[t.size()] = '\0';
  if (inet_pton(AF_INET, buf, out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, buf, out) == 1) return AF_INET6;
  return 0;
}

}  // namespace

bool SameAddress(std::string_view a, std::string_view b) {
  unsigned char x[16] = {}, y[16] = {};
  const int fx = addressBytes(a, x), fy = addressBytes(b, y);
  if (fx == 0 || fy == 0) return base::ToLowerASCII(a) == base::ToLowerASCII(b);
  return fx == fy && std::memcmp(x, y, fx == AF_INET ? 4 : 16) == 0;
}

bool IsIPAddress(std::string_view text) {
  unsigned char b[16];
  return addressBytes(text, b) != 0;
}

}  // namespace nimbrook::drivers
