// The peer queries: received and advertised prefixes, the neighbour's detail.
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/vtysh_output.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(
      ctx, fmt::format("show bgp {} neighbor {} routes json", PeerUnicastFamily(peer), peer),
      sshcmd::kMaxRouteOutput);
  if (!out.ok()) {
    return base::Fail(base::wrap(*out.Err, "vtysh show bgp routes for {}", peer));
  }
  auto list = ParseFRRRoutesJSON(out.Text);
  if (!list) {
    return base::Fail(FRRQueryFailure(out.Text, "GetReceivedPrefixes",
                                      fmt::format("vtysh show bgp routes for {}", peer),
                                      "reply is not a route table"));
  }
  return std::move(*list);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const Context& ctx,
                                                               const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(
      ctx,
      fmt::format("show bgp {} neighbor {} advertised-routes json", PeerUnicastFamily(peer), peer),
      sshcmd::kMaxRouteOutput);
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "vtysh show bgp advertised-routes"));
  auto list = ParseFRRAdvertisedRoutesJSON(out.Text);
  if (!list) {
    return base::Fail(FRRQueryFailure(out.Text, "GetAdvertisedPrefixes",
                                      "vtysh show bgp advertised-routes",
                                      "reply is not a route table"));
  }
  return std::move(*list);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, fmt::format("show bgp neighbor {} json", peer));
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "vtysh show bgp neighbor"));
  auto d = ParseFRRNeighborDetailJSON(out.Text, peer);
  if (!d && d.error().payload<drivers::DriverError>() == nullptr) {
    return base::Fail(base::wrap(d.error(), "vtysh show bgp neighbor {}", peer));
  }
  return d;
}

}  // namespace nimbrook::frr
