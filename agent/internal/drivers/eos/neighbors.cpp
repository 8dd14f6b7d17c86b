// BGP neighbour queries: received and advertised prefixes, and one neighbour in detail.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/eos/parsers.h"

namespace nimbrook::eos {
namespace {

bool isV6(const std::string& peer) { return peer.find(':') != std::string::npos; }

// The neighbour in the default VRF, not the summary: a summary leaves out a peer that has no
// IPv4 unicast.
std::string neighborCommand(const std::string& peer) {
  return isV6(peer) ? fmt::format("show ipv6 bgp peers {}", peer)
                    : fmt::format("show ip bgp neighbors {}", peer);
}

}  // namespace

base::Status Driver::requirePeer(const base::Context& ctx, std::string_view op,
                                 const std::string& peer) {
  const std::string cmd = neighborCommand(peer);
  auto ans = runCmds(ctx, {cmd});
  if (!ans) return base::Fail(base::wrap(ans.error(), "eAPI {}", base::Quote(cmd)));
  // A job names no VRF: only the default VRF's session with the peer is the job's.
  if (ans->size() < 2 || eosDefaultVRFPeer((*ans)[1], peer) == nullptr) {
    return base::Fail(drivers::ErrPeerNotPresent(op).ToError());
  }
  return {};
}

base::Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                                   const std::string& peer) {
  if (auto st = requirePeer(ctx, "GetReceivedPrefixes", peer); !st) return base::Fail(st.error());
  return routeQuery(ctx, isV6(peer) ? fmt::format("show ipv6 bgp peers {} routes", peer)
                                    : fmt::format("show ip bgp neighbors {} routes", peer));
}

base::Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context& ctx,
                                                                     const std::string& peer) {
  if (auto st = requirePeer(ctx, "GetAdvertisedPrefixes", peer); !st) {
    return base::Fail(st.error());
  }
  return routeQuery(ctx, isV6(peer)
                             ? fmt::format("show ipv6 bgp peers {} advertised-routes", peer)
                             : fmt::format("show ip bgp neighbors {} advertised-routes", peer));
}

base::Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx,
                                                                   const std::string& peer) {
  std::vector<std::string> cmds =
      isV6(peer) ? std::vector<std::string>{"show ipv6 bgp summary", neighborCommand(peer)}
                 : std::vector<std::string>{"show ip bgp summary", neighborCommand(peer)};
  auto ans = runCmds(ctx, cmds);
  if (!ans) return base::Fail(base::wrap(ans.error(), "eAPI show"));
  if (ans->size() < 3) {
    return base::Failf("eAPI returned {} results, expected 3 (enable + 2 cmds)", ans->size());
  }
  drivers::BGPNeighborDetail d;
  if (!parseEOSNeighborDetail((*ans)[1], (*ans)[2], peer, d)) {
    // The detail returned beside the error holds only the address; the error says why.
    return base::Fail(drivers::ErrPeerNotPresent("GetNeighborDetail").ToError());
  }
  return d;
}

}  // namespace nimbrook::eos
