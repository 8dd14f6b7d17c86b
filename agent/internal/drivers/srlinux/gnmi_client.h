#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gnmi/gnmi.grpc.pb.h"
#include "gnmi/gnmi.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/srlinux/paths.h"
#include "internal/httpc/router_trust.h"

namespace nimbrook::srlinux {

inline constexpr int64_t kDefaultGNMIPort = 57400;
inline constexpr std::chrono::seconds kGetTimeout{30};
inline constexpr std::chrono::seconds kSetTimeout{60};
// How long the channel may take to connect (TCP, TLS and HTTP/2 set-up): in line with the SSH
// dial of the other platforms.
inline constexpr std::chrono::seconds kDialTimeout{30};
// A whole-configuration Get of a big router exceeds gRPC's 4 MiB default; the same bound as
// the NETCONF reader.
inline constexpr int kMaxReceiveBytes = 256 << 20;

// One update of a Set: the path text and the JSON bytes sent unchanged.
struct SetUpdate {
  std::string path;
  std::string_view json;
};

// Carried by a Set's failure when the Set went out on a connected channel and no answer of the
// router followed (the call's deadline, a cancel, a connection dropped under it): the router
// may have applied it. A refusal the router answered never carries it, nor a Set that was not
// sent (the channel could not be connected first, or the operation had ended).
struct SetAnswerLost {};

// Carried by a Get's failure that is the router's own answer (a status other than those a
// client sees when no answer came: a cancel, a deadline, the connection gone, an unknown or
// internal fault, lost data).
struct GetAnswered {
  bool NotFound = false;  // the router holds nothing at the path
};

// The requests exactly as sent; exposed for the wire-bytes tests.
base::Result<gnmi::GetRequest> buildGetRequest(std::string_view path, std::string_view dataType);
base::Result<gnmi::SetRequest> buildSetRequest(const std::vector<SetUpdate>& updates,
                                               const std::vector<std::string>& deletes);
// The bytes of the first JSON_IETF value of the reply's updates; nothing when there is none.
std::string firstJSONIETF(const gnmi::GetResponse& resp);

// gNMI over gRPC with TLS to one router. dialGNMI makes the channel without contacting the
// router and waitReady connects it; every Get/Set carries "username"/"password" metadata and
// its own deadline inside the caller's context, whose end cancels the call in flight. The
// channel has a subchannel of its own, so no other driver's failed connection (and gRPC's
// back-off after it) stands in for this one. Used by one task at a time.
class gnmiClient {
 public:
  // Port 0 means 57400. The router's certificate is decided by trust alone (gRPC's own roots
  // are never consulted). Errors: "gnmi dial %s:%d: %w".
  static base::Result<std::unique_ptr<gnmiClient>> dialGNMI(
      const std::string& host, int64_t port, const std::string& user, const std::string& pass,
      std::shared_ptr<const httpc::RouterTrust> trust);

  // Connects the channel within bound and ctx: ok once it is ready. Errors: the connection's
  // failure as gRPC gives it ("rpc error: code = Unavailable desc = ..."), "no connection
  // within <bound>", or the context's error.
  base::Status waitReady(const base::Context& ctx, base::Duration bound);

  // Forgets the channel; a second Close is a no-op. Never fails.
  base::Status Close();

  // One Get of path (JSON_IETF); the first JSON_IETF value, or empty. Errors:
  // "gnmi get %q: %w", or the path's parse error.
  base::Result<std::string> getJSON(const base::Context& ctx, std::string_view path,
                                    std::string_view dataType);
  // One Set of every update then every delete, sent only on a connected channel (it is
  // connected first, within the dial bound, when it is not). Errors: "gnmi set: not sent: the
  // router could not be reached: %w" when it could not be; "gnmi set: %w" (with SetAnswerLost
  // when the Set may have been applied); or a path's parse error (nothing sent).
  base::Status setJSON(const base::Context& ctx, const std::vector<SetUpdate>& updates,
                       const std::vector<std::string>& deletes);

 private:
  gnmiClient() = default;
  // The per-call context: metadata, deadline, and cancellation by ctx. Releases on destruction.
  class authCtx;

  // Why the channel did not connect: the error of a call that fails at once on a channel in
  // failure (nothing reaches the router); none when the call was answered after all.
  std::optional<base::Error> connectFailure(const base::Context& ctx);

  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<gnmi::gNMI::Stub> cl_;
  std::string user_;
  std::string pass_;
};

}  // namespace nimbrook::srlinux
