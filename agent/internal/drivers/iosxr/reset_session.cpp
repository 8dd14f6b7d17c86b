#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/html_entities.h"
#include "internal/drivers/normalize.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/reset_note.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxr {

std::string clearCommand(std::string_view peer, drivers::ResetMode mode) {
  // As IOS XR's own guide writes it: the address right after the family, no "neighbor" word.
  const std::string_view family =
      peer.find(':') != std::string_view::npos ? "ipv6 unicast" : "ipv4 unicast";
  std::string cmd = fmt::format("clear bgp {} {}", family, peer);
  if (mode == drivers::ResetMode::kSoft) cmd += " soft";
  return cmd;
}

drivers::IOSAnswer readCliExecResult(std::string_view reply) {
  std::string text;
  for (const auto& r : netconf::extractAllTagValues(reply, "result")) {
    internal::AppendUnescapedHTML(text, r);
    text.push_back('\n');
  }
  return drivers::ReadIOSAnswer(text);
}

base::Result<drivers::DriverResult> Driver::ResetSession(const base::Context& ctx,
                                                         const std::string& peer,
                                                         const std::string& mode) {
  drivers::DriverResult r;
  // A reset is never harder than asked: a mode this driver does not know sends nothing.
  const auto how = drivers::ParseResetMode(mode, kPlatformWord);
  if (!how) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(how.error().message());
    return base::Fail(drivers::WithPartial(how.error(), std::move(r)));
  }
  // The peer goes into a command line.
  if (auto st = drivers::CheckPeerAddress(peer); !st) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(st.error().message());
    return base::Fail(drivers::WithPartial(st.error(), std::move(r)));
  }
  if (!session_) {
    r.Status = drivers::kStatusFailed;
    return base::Fail(drivers::WithPartial(base::Error("not connected"), std::move(r)));
  }
  auto w = watch(ctx);
  const std::string cmd = clearCommand(peer, *how);
  auto sent = session_->RPC(cliExecRequest(cmd));
  const bool unanswered = !sent && netconf::SentWithoutReply(sent.error());
  auto reply = internal::masked(std::move(sent));
  if (unanswered) {
    // Sent and unanswered: the router may have reset the session, and running the command by
    // hand would reset it a second time.
    const base::Error e =
        drivers::MayHaveBeenReset(base::wrap(reply.error(), "cli-exec rpc failed"));
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(e.message());
    return base::Fail(drivers::WithPartial(e, std::move(r)));
  }
  if (!reply) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(fmt::format(
        "cli-exec rpc failed: {} \u2014 verify the user has 'exec' task privilege OR run "
        "manually: {}",
        reply.error().message(), cmd));
    return base::Fail(drivers::WithPartial(reply.error(), std::move(r)));
  }
  if (reply->find("<rpc-error>") != std::string::npos) {
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back("rpc-error from IOS-XR: response trimmed = " +
                       drivers::RedactSecrets(trimRPCError(*reply)));
    return base::Fail(drivers::WithPartial(base::Error("rpc-error response"), std::move(r)));
  }
  // The command's own answer is text: a refusal comes back as a result, not as an rpc-error.
  const drivers::IOSAnswer answer = readCliExecResult(*reply);
  if (!answer.Refusals.empty()) {
    std::string lines;
    for (const auto& l : answer.Refusals) {
      if (!lines.empty()) lines += "; ";
      lines += drivers::RedactSecrets(l);
    }
    const std::string text = fmt::format("iosxr rejected {}: {}", base::Quote(cmd), lines);
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(text);
    return base::Fail(drivers::WithPartial(base::Error(text), std::move(r)));
  }
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back("IOS-XR cli-exec issued: " + cmd);
  for (const auto& l : answer.Notices) {
    r.Logs.push_back("router noted: " + drivers::RedactSecrets(l));
  }
  return r;
}

}  // namespace nimbrook::iosxr
