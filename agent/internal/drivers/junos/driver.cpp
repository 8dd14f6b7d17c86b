// Connecting, the capability check, health, the neighbour queries and the session reset.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/reset_note.h"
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
    s = gate.Dial(ctx, target_.Host, target_.RouterID, [&] {
      return netconf::DialKey(ctx, target_.Host, port, auth.Username, *key, auth.SSHKnownHosts,
                              kDialTimeout, opts);
    });
  } else if (!auth.Password.empty()) {
    s = gate.Dial(ctx, target_.Host, target_.RouterID, [&] {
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
  drivers::CapabilityResult r = drivers::PlatformCapability(artifact, "junos");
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

Result<Driver::MasterPeer> Driver::masterPeer(std::string_view op, const std::string& peer) {
  auto reply = session_->GetBGPNeighborDetail(peer);
  if (!reply)
    return base::Fail(scrubbed(base::wrap(reply.error(), "get-bgp-neighbor-information")));
  MasterPeer out;
  bool found = false;
  for (auto& p : ParseInstancePeers(*reply)) {
    if (p.Instance != kMasterInstance) out.Instances.insert(p.Instance);
    if (!junosSameAddress(p.Address, peer)) continue;
    if (p.Instance == kMasterInstance) {
      if (!found) out.Block = std::move(p.Block);
      found = true;
    } else if (std::find(out.Holding.begin(), out.Holding.end(), p.Instance) == out.Holding.end()) {
      out.Holding.push_back(p.Instance);
    }
  }
  if (found) return out;
  if (out.Holding.empty()) return base::Fail(drivers::ErrPeerNotPresent(op).ToError());
  std::string names;
  for (const auto& n : out.Holding) names += (names.empty() ? "" : ", ") + n;
  const bool one = out.Holding.size() == 1;
  return base::Fail(
      drivers::ErrPeerNotPresent(
          op, fmt::format("only routing instance{} {} {} peer {}; a job names the master "
                          "instance's session",
                          one ? "" : "s", names, one ? "holds" : "hold", peer))
          .ToError());
}

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) {
  if (!session_) return base::Failf("not connected");
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto master = masterPeer("GetReceivedPrefixes", peer);
  if (!master) return base::Fail(master.error());
  // The request names no instance: Junos lists the routes of every table the address fed, and
  // only the master's tables are kept.
  auto reply = session_->GetReceivedPrefixes(peer);
  if (!reply)
    return base::Fail(scrubbed(base::wrap(reply.error(), "get-route-information failed")));
  return MasterRouteDestinations(*reply, master->Instances);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) {
  if (!session_) return base::Failf("not connected");
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto master = masterPeer("GetAdvertisedPrefixes", peer);
  if (!master) return base::Fail(master.error());
  auto reply = session_->GetAdvertisedPrefixes(peer);
  if (!reply) {
    return base::Fail(
        scrubbed(base::wrap(reply.error(), "get-route-information (advertising-protocol)")));
  }
  return MasterRouteDestinations(*reply, master->Instances);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) {
  // The error paths hand back a record holding only the requested address, through the
  // partial-result channel of the error.
  drivers::BGPNeighborDetail only;
  only.PeerIP = peer;
  if (!session_) return base::Fail(base::Error("not connected").WithPayload(only));
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  auto master = masterPeer("GetNeighborDetail", peer);
  if (!master) return base::Fail(base::wrap(master.error(), "").WithPayload(only));
  netconf::BGPNeighborDetailInfo info = netconf::ParseBGPNeighborDetail(master->Block);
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
  auto fail = [&r](const base::Error& e) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(e.message());
    return base::Fail(drivers::WithPartial(e, r));
  };
  // A reset is never harder than asked: a mode this driver does not know sends nothing.
  const auto how = drivers::ParseResetMode(mode, "junos");
  if (!how) return fail(how.error());
  if (!session_) {
    r.Status = drivers::kStatusFailed;
    return base::Fail(drivers::WithPartial(base::Error("not connected"), r));
  }
  auto watch = drivers::CloseOnCancel(ctx, session_->GetCloser().get());
  // Only the master instance's session is reset: a clear that names no instance resets the
  // address in every instance, a customer's session with it included.
  auto master = masterPeer("ResetSession", peer);
  if (!master) return fail(master.error());
  // Junos selects instances by name prefix: a clear for "master" would also reset the session
  // of an instance whose name begins with it.
  for (const auto& inst : master->Holding) {
    if (inst.starts_with(kMasterInstance)) {
      return fail(base::Errorf(
          "routing instance {} also holds peer {}, and Junos takes instance {} as every instance "
          "whose name begins with it: a clear would reset that session too; nothing was sent",
          inst, peer, kMasterInstance));
    }
  }
  const bool soft = *how == drivers::ResetMode::kSoft;
  auto reply = session_->ClearBGPNeighbor(peer, soft, kMasterInstance);
  if (!reply) {
    base::Error e = scrubbed(reply.error());
    // Sent, and no answer: the router may have cleared the session.
    if (netconf::SentWithoutReply(reply.error())) e = drivers::MayHaveBeenReset(e);
    return fail(e);
  }
  if (std::string msg = netconf::ExtractXMLValue(*reply, "error-message"); !msg.empty()) {
    return fail(base::Error(redactSecrets(fmt::format("rpc-error: {}", msg))));
  }
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(fmt::format("Junos {} issued for peer {}",
                               soft ? "soft reset (inbound refresh)" : "hard reset", peer));
  return r;
}

}  // namespace nimbrook::junos
