// Connecting, the capability check, health, the neighbour queries and the session reset.
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/netconf/junos_parsers.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

using base::Result;
using base::Status;
using drivers::DriverResult;

namespace {

// Errors built from router replies may echo configuration: secret values never leave the
// driver in them.
base::Error scrubbed(const base::Error& e) {
  std::string text = redactSecrets(e.message());
  if (text == e.message()) return e;
  return base::Error(std::move(text));
}

}  // namespace

Driver::~Driver() {
  if (session_) (void)session_->Close();
}

std::unique_ptr<Driver> New(base::Clock& clock) { return std::make_unique<Driver>(clock); }

Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = kDefaultPort;
  auth_ = auth;
  confirmDeadline_.reset();
  const int port = static_cast<int>(target_.Port);
  netconf::DialOptions opts{.TrustOnFirstUse = auth.SSHTrustOnFirstUse, .Logger = std::nullopt};
  drivers::DialGate& gate = gate_ != nullptr ? *gate_ : drivers::DefaultDialGate();
  Result<std::unique_ptr<netconf::Session>> s;
  if (!auth.SSHKeyFile.empty()) {
    auto key = base::ReadFile(auth.SSHKeyFile);
    if (!key)
      return base::Fail(base::wrap(key.error(), "read ssh key {}", base::Quote(auth.SSHKeyFile)));
    s = gate.Dial(ctx, target_.Host, port, [&] {
      return netconf::DialKey(ctx, target_.Host, port, auth.Username, *key, auth.SSHKnownHosts,
                              kDialTimeout, opts);
    });
  } else if (!auth.Password.empty()) {
    s = gate.Dial(ctx, target_.Host, port, [&] {
      return netconf::DialPassword(ctx, target_.Host, port, auth.Username, auth.Password,
                                   auth.SSHKnownHosts, kDialTimeout, opts);
    });
  } else {
    return base::Failf("no authentication method configured for {}", target_.Host);
  }
  if (!s) {
    return base::Fail(base::wrap(s.error(), "netconf connect to {}:{}", target_.Host, port));
  }
  session_ = std::move(*s);
  return {};
}

Status Driver::Disconnect(const base::Context&) {
  if (!session_) return {};
  auto st = session_->Close();
  session_.reset();
  return st;
}

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const base::Context&,
                                                               const client::Artifact& artifact) {
  drivers::CapabilityResult r;
  r.Supported = true;
  if (artifact.Platform != "junos") {
    r.Supported = false;
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles junos",
                                   base::Quote(artifact.Platform)));
  }
  if (artifact.SchemaVersion > 1) {
    r.Warnings.push_back(fmt::format(
        "artifact schema version {} is newer than expected; proceeding", artifact.SchemaVersion));
  }
  return r;
}

Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  drivers::HealthResult h;
  if (!session_) {
    h.Errors.push_back("not connected");
    return h;
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto reply = session_->GetSystemInformation();
  if (!reply) {
    h.Errors.push_back(
        redactSecrets(fmt::format("get-software-information failed: {}", reply.error())));
    return h;
  }
  h.Healthy = true;
  h.RouterFacts = {{"platform", "junos"}, {"host", target_.Host}};
  if (std::string v = netconf::ExtractJunosVersion(*reply); !v.empty()) {
    h.RouterFacts["version"] = v;
    h.RouterFacts["junos_version"] = v;
  }
  return h;
}

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) {
  if (!session_) return base::Failf("not connected");
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto reply = session_->GetReceivedPrefixes(peer);
  if (!reply)
    return base::Fail(scrubbed(base::wrap(reply.error(), "get-route-information failed")));
  return netconf::ParseReceivedPrefixes(*reply);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) {
  if (!session_) return base::Failf("not connected");
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto reply = session_->GetAdvertisedPrefixes(peer);
  if (!reply) {
    return base::Fail(
        scrubbed(base::wrap(reply.error(), "get-route-information (advertising-protocol)")));
  }
  return netconf::ParseReceivedPrefixes(*reply);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) {
  // The error paths hand back a record holding only the requested address, through the
  // partial-result channel of the error.
  drivers::BGPNeighborDetail only;
  only.PeerIP = peer;
  if (!session_) return base::Fail(base::Error("not connected").WithPayload(only));
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto reply = session_->GetBGPNeighborDetail(peer);
  if (!reply) {
    return base::Fail(
        scrubbed(base::wrap(reply.error(), "get-bgp-neighbor-information")).WithPayload(only));
  }
  netconf::BGPNeighborDetailInfo info = netconf::ParseBGPNeighborDetail(*reply);
  if (info.PeerIP.empty()) {
    base::Error e = drivers::ErrPeerNotPresent("GetNeighborDetail").ToError();
    return base::Fail(base::wrap(e, "").WithPayload(only));
  }
  drivers::BGPNeighborDetail d;
  d.PeerIP = info.PeerIP;
  d.PeerASN = drivers::PlainASN(info.PeerAS);
  d.PeerRouterID = info.PeerID;
  d.PeerDescription = info.Description;
  d.PeerGroup = info.PeerGroup;
  d.LocalIP = info.LocalIP;
  d.LocalASN = drivers::PlainASN(info.LocalAS);
  d.LocalRouterID = info.LocalID;
  d.State = info.State;
  d.Uptime = info.ElapsedTime;
  d.LastError = info.LastError;
  if (info.FlapCount > 0) d.ConnectionsDown = info.FlapCount;
  d.HoldTimeConfigured = info.HoldTime;
  d.HoldTimeNegotiated = info.ActiveHoldTime;
  d.KeepaliveNegotiated = info.KeepaliveInterval;
  for (const auto& af : info.AddressFamilies) {
    drivers::BGPNeighborAF a;
    a.Family = af.Family == "inet.0"    ? "ipv4-unicast"
               : af.Family == "inet6.0" ? "ipv6-unicast"
                                        : af.Family;
    a.Accepted = af.Accepted;
    a.Advertised = af.Advertised;
    d.AddressFamilies.push_back(std::move(a));
  }
  return d;
}

Result<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  DriverResult r;
  // A reset is never harder than asked: a mode this driver does not know sends nothing.
  const auto how = drivers::ParseResetMode(mode, "junos");
  if (!how) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(how.error().message());
    return base::Fail(drivers::WithPartial(how.error(), r));
  }
  if (!session_) {
    r.Status = drivers::kStatusFailed;
    return base::Fail(drivers::WithPartial(base::Error("not connected"), r));
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  const bool soft = *how == drivers::ResetMode::kSoft;
  auto reply = session_->ClearBGPNeighbor(peer, soft);
  if (!reply) {
    base::Error e = scrubbed(reply.error());
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(e.message());
    return base::Fail(drivers::WithPartial(e, r));
  }
  if (std::string msg = netconf::ExtractXMLValue(*reply, "error-message"); !msg.empty()) {
    std::string text = redactSecrets(fmt::format("rpc-error: {}", msg));
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(text);
    return base::Fail(drivers::WithPartial(base::Error(text), r));
  }
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(fmt::format("Junos {} issued for peer {}",
                               soft ? "soft reset (inbound refresh)" : "hard reset", peer));
  return r;
}

}  // namespace nimbrook::junos
