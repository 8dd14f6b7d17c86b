// The reset of a BGP session.
#include "internal/drivers/frr/clear_output.h"
#include "internal/drivers/reset_note.h"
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

Result<DriverResult> Driver::ResetSession(const Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  DriverResult r{.Status = drivers::kStatusFailed};
  // A mode read wrongly could reset harder than asked: refused before anything is sent.
  auto how = drivers::ParseResetMode(mode, kPlatform);
  if (!how) {
    r.Errors.push_back(how.error().message());
    return Fail(drivers::WithPartial(how.error(), r));
  }
  const bool soft = *how == drivers::ResetMode::kSoft;
  Result<std::string> out = base::Failf("not connected");
  std::string via, issued;
  bool unanswered = false;  // a failure after the request went out, with no answer of the router
  if (ssh_) {
    const std::string cmd = frr::ClearBGPCommand(peer, soft);
    Output o = ssh_->run(ctx, "sudo vtysh -c " + ShellQuote(cmd));
    unanswered = o.Unfinished;
    out = textOf(std::move(o));
    via = "vtysh";
    issued = fmt::format("VyOS `vtysh -c \"{}\"` issued", cmd);
  } else if (api_) {
    // The operational command "reset ip bgp <peer> [soft]", which VyOS 1.3 and 1.4 both take
    // ("reset bgp" is 1.4's only).
    std::vector<std::string> path = {"ip", "bgp", peer};
    if (soft) path.emplace_back("soft");
    out = api_->reset(ctx, path);
    unanswered = !out && mayHaveRun(out.error());
    via = "api reset";
    issued = fmt::format("VyOS API `reset {}` issued", fmt::join(path, " "));
  } else {
    return Fail(drivers::WithPartial(Error("not connected"), r));
  }
  if (!out) {
    const Error e = unanswered ? drivers::MayHaveBeenReset(out.error()) : out.error();
    r.Errors.push_back(drivers::RedactSecrets(e.message()));
    return Fail(drivers::WithPartial(e, r));
  }
  // Both transports hand on FRR's own answer, which is the verdict: vtysh exits 0 either way,
  // and the API reports success for whatever it ran.
  return frr::SettleClearBGP(*out, std::move(r), via, std::move(issued));
}

}  // namespace nimbrook::vyos
