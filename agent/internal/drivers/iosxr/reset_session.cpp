#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/redact.h"

namespace nimbrook::iosxr {

std::string clearCommand(std::string_view peer, std::string_view mode) {
  const std::string_view family =
      peer.find(':') != std::string_view::npos ? "ipv6 unicast" : "ipv4 unicast";
  std::string cmd = fmt::format("clear bgp {} neighbor {}", family, peer);
  if (base::ToLowerASCII(mode) == "soft") cmd += " soft";
  return cmd;
}

base::Result<drivers::DriverResult> Driver::ResetSession(const base::Context& ctx,
                                                         const std::string& peer,
                                                         const std::string& mode) {
  drivers::DriverResult r;
  if (!session_) {
    r.Status = drivers::kStatusFailed;
    return base::Fail(drivers::WithPartial(base::Error("not connected"), std::move(r)));
  }
  auto w = watch(ctx);
  const std::string cmd = clearCommand(peer, mode);
  auto reply = internal::masked(session_->RPC(cliExecRequest(cmd)));
  if (!reply) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(fmt::format(
        "cli-exec rpc failed: {} \u2014 verify the user has 'exec' task privilege OR run "
        "manually: {}",
        reply.error().message(), cmd));
    return base::Fail(drivers::WithPartial(reply.error(), std::move(r)));
  }
  if (reply->find("<rpc-error>") == std::string::npos) {
    r.Success = true;
    r.Status = drivers::kStatusSuccess;
    r.Logs.push_back("IOS-XR cli-exec issued: " + cmd);
    return r;
  }
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back("rpc-error from IOS-XR: response trimmed = " +
                     drivers::RedactSecrets(trimRPCError(*reply)));
  return base::Fail(drivers::WithPartial(base::Error("rpc-error response"), std::move(r)));
}

}  // namespace nimbrook::iosxr
