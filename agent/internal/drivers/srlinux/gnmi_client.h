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
// A whole-configuration Get of a big router exceeds gRPC's 4 MiB default; the same bound as
// the NETCONF reader.
inline constexpr int kMaxReceiveBytes = 256 << 20;

// One update of a Set: the path text and the JSON bytes sent unchanged.
struct SetUpdate {
  std::string path;
  std::string_view json;
};

// Carried by a Set's failure when the Set went out and no answer of the router followed (the
// call's deadline, a cancel, a dropped or unreachable connection): the router may have
// applied it. A refusal the router answered never carries it, nor a Set that was not sent.
struct SetAnswerLost {};

// The requests exactly as sent; exposed for the wire-bytes tests.
base::Result<gnmi::GetRequest> buildGetRequest(std::string_view path, std::string_view dataType);
base::Result<gnmi::SetRequest> buildSetRequest(const std::vector<SetUpdate>& updates,
                                               const std::vector<std::string>& deletes);
// The bytes of the first JSON_IETF value of the reply's updates; nothing when there is none.
std::string firstJSONIETF(const gnmi::GetResponse& resp);

// gNMI over gRPC with TLS to one router. The channel is made without contacting the router;
// every Get/Set carries "username"/"password" metadata and its own deadline inside the
// caller's context, whose end cancels the call in flight. Used by one task at a time.
class gnmiClient {
 public:
  // Port 0 means 57400. The router's certificate is decided by trust alone (gRPC's own roots
  // are never consulted). Errors: "gnmi dial %s:%d: %w".
  static base::Result<std::unique_ptr<gnmiClient>> dialGNMI(
      const std::string& host, int64_t port, const std::string& user, const std::string& pass,
      std::shared_ptr<const httpc::RouterTrust> trust);

  // Forgets the channel; a second Close is a no-op. Never fails.
  base::Status Close();

  // One Get of path (JSON_IETF); the first JSON_IETF value, or empty. Errors:
  // "gnmi get %q: %w", or the path's parse error.
  base::Result<std::string> getJSON(const base::Context& ctx, std::string_view path,
                                    std::string_view dataType);
  // One Set of every update then every delete. Errors: "gnmi set: %w" (with SetAnswerLost when
  // the Set may have been applied), or a path's parse error (nothing sent).
  base::Status setJSON(const base::Context& ctx, const std::vector<SetUpdate>& updates,
                       const std::vector<std::string>& deletes);

 private:
  gnmiClient() = default;
  // The per-call context: metadata, deadline, and cancellation by ctx. Releases on destruction.
  class authCtx;

  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<gnmi::gNMI::Stub> cl_;
  std::string user_;
  std::string pass_;
};

}  // namespace nimbrook::srlinux
