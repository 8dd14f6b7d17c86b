#pragma once

#include <string>
#include <vector>

namespace nimbrook::netinfo {

// The host's own unicast addresses on interfaces that are up and not loopback: IPv4 texts
// sorted byte-wise, then IPv6 texts sorted byte-wise, without duplicates. Loopback,
// link-local and link-local multicast addresses are left out, and so are IPv4 addresses in
// the container bridge networks 172.17.0.0/16 to 172.19.0.0/16. Empty when the interfaces
// cannot be listed. Looks afresh at every call; safe from any thread.
std::vector<std::string> EnumerateAddresses();

// The members that parse as private (10/8, 172.16/12, 192.168/16, fc00::/7) or loopback
// (127/8, ::1) addresses, in their given order.
std::vector<std::string> NonPublic(const std::vector<std::string>& addrs);

}  // namespace nimbrook::netinfo
