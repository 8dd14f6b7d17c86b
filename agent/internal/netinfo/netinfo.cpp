#include "internal/netinfo/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "internal/prefixcanon/ip_prefix.h"

namespace nimbrook::netinfo {

namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

// Docker's default bridge networks; an address there is not how anyone reaches this host.
constexpr std::array<std::pair<uint8_t, uint8_t>, 3> kExcludedV4 = {
    {{172, 17}, {172, 18}, {172, 19}}};

constexpr V6 kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

std::optional<V4> mappedV4(const V6& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  return V4{a[12], a[13], a[14], a[15]};
}

std::string text4(const V4& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, a.data(), buf, sizeof buf) ? std::string(buf) : std::string();
}

// The RFC 5952 text; glibc's inet_ntop writes ::2:3 as ::0.2.0.3.
std::string text6(const V6& a) {
  const prefixcanon::IPPrefix host{.addr = a, .v6 = true, .bits = 128};
  std::string s = host.String();
  return s.substr(0, s.rfind('/'));
}

bool usableV4(const V4& a) {
  if (a[0] == 127) return false;                            // loopback
  if (a[0] == 169 && a[1] == 254) return false;             // link-local
  if (a[0] == 224 && a[1] == 0 && a[2] == 0) return false;  // link-local multicast
  for (auto [x, y] : kExcludedV4) {
    if (a[0] == x && a[1] == y) return false;
  }
  return true;
}

bool usableV6(const V6& a) {
  if (a == kLoopbackV6) return false;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xff && (a[1] & 0x0f) == 0x02) return false;  // link-local multicast
  return true;
}

bool privateOrLoopbackV4(const V4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         a[0] == 127;
}

}  // namespace

std::vector<std::string> EnumerateAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::set<std::string> v4;
  std::set<std::string> v6;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::optional<V4> four;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      V4 a;
      std::memcpy(a.data(), &sin->sin_addr, 4);
      four = a;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      V6 a;
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
      four = mappedV4(a);
      if (!four) {
        if (usableV6(a)) v6.insert(text6(a));
        continue;
      }
    } else {
      continue;
    }
    if (usableV4(*four)) v4.insert(text4(*four));
  }
  ::freeifaddrs(list);
  std::vector<std::string> out(v4.begin(), v4.end());
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::vector<std::string> NonPublic(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& s : addrs) {
    V4 a4;
    V6 a6;
    bool keep = false;
    if (s.find('\0') != std::string::npos) {
      keep = false;
    } else if (inet_pton(AF_INET, s.c_str(), a4.data()) == 1) {
      keep = privateOrLoopbackV4(a4);
    } else if (inet_pton(AF_INET6, s.c_str(), a6.data()) == 1) {
      if (auto m = mappedV4(a6)) {
        keep = privateOrLoopbackV4(*m);
      } else {
        keep = (a6[0] & 0xfe) == 0xfc || a6 == kLoopbackV6;
      }
    }
    if (keep) out.push_back(s);
  }
  return out;
}

}  // namespace nimbrook::netinfo
