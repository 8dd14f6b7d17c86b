// The peer queries: received and advertised prefixes, the neighbour's detail.
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"

namespace nimbrook::vyos {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using drivers::DriverResult;
using nlohmann::json;
using sshcmd::Output;
using sshcmd::ShellQuote;
using namespace internal;

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const Context& ctx,
                                                             const std::string& peer) {
  auto out = showCommand(
      ctx, fmt::format("bgp {} neighbor {} routes json", frr::PeerUnicastFamily(peer), peer),
      sshcmd::kMaxRouteOutput);
  if (!out) return Fail(base::wrap(out.error(), "show bgp routes for {}", peer));
  // A reply that does not decode is not "no prefixes".
  auto list = frr::ParseFRRRoutesJSON(*out);
  if (!list) {
    return Fail(frr::FRRQueryFailure(*out, "GetReceivedPrefixes",
                                     fmt::format("show bgp routes for {}", peer),
                                     "reply is not JSON"));
  }
  return std::move(*list);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const Context& ctx,
                                                               const std::string& peer) {
  auto out = showCommand(
      ctx,
      fmt::format("bgp {} neighbor {} advertised-routes json", frr::PeerUnicastFamily(peer), peer),
      sshcmd::kMaxRouteOutput);
  if (!out) return Fail(base::wrap(out.error(), "show bgp advertised-routes"));
  auto list = frr::ParseFRRAdvertisedRoutesJSON(*out);
  if (!list) {
    return Fail(frr::FRRQueryFailure(*out, "GetAdvertisedPrefixes", "show bgp advertised-routes",
                                     "reply is not JSON"));
  }
  return std::move(*list);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const Context& ctx,
                                                             const std::string& peer) {
  auto out = showCommand(ctx, fmt::format("bgp neighbor {} json", peer));
  if (!out) return Fail(base::wrap(out.error(), "show bgp neighbor"));
  auto d = frr::ParseFRRNeighborDetailJSON(*out, peer);
  if (!d && d.error().payload<drivers::DriverError>() == nullptr) {
    return Fail(base::wrap(d.error(), "show bgp neighbor {}", peer));
  }
  return d;
}

}  // namespace nimbrook::vyos
