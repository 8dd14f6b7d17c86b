// The reset of a BGP session.
#include "internal/drivers/frr/clear_output.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/reset_note.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

Result<DriverResult> Driver::ResetSession(const Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  auto w = watch(ctx);
  DriverResult r{.Status = drivers::kStatusFailed};
  // A mode read wrongly could reset harder than asked: refused before anything is sent.
  auto how = drivers::ParseResetMode(mode, kPlatform);
  if (!how) {
    r.Errors.push_back(how.error().message());
    return base::Fail(drivers::WithPartial(how.error(), r));
  }
  if (!transport_) return base::Fail(drivers::WithPartial(base::Error("not connected"), r));
  const std::string cmd = ClearBGPCommand(peer, *how == drivers::ResetMode::kSoft);
  Output out = transport_->vtysh(ctx, cmd);
  if (!out.ok()) {
    // Sent, with its end never seen (a time-out, a cut connection): bgpd may have taken it.
    const Error e = out.Unfinished ? drivers::MayHaveBeenReset(*out.Err) : *out.Err;
    r.Errors.push_back(e.message());
    return base::Fail(drivers::WithPartial(e, r));
  }
  // vtysh exits 0 whether bgpd took the command or not: its answer is the verdict.
  return SettleClearBGP(out.Text, std::move(r), "vtysh", fmt::format("FRR `{}` issued", cmd));
}

}  // namespace nimbrook::frr
