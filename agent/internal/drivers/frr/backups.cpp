// The backups on the router: kept when a failed result names them, pruned when the job ends.
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

void Driver::noteNamed(DriverResult& r) {
  if (!sshcmd::FailedResultNames(r, backupPath_)) return;
  backupNamed_ = true;
  // Marked on the router at once, so no later job prunes it, whatever becomes of this one; under
  // a context of its own, as the operation's may be what ended it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMarkKeptBudget);
  r.Warnings.push_back(sshcmd::MarkKept(
      [&](std::string_view cmd) -> Output {
        if (auto s = redialIfClosed(ctx); !s) return {"", s.error()};
        return transport_->shell(ctx, cmd);
      },
      backupPath_, kKeptBackups));
  cancel();
}

void Driver::pruneBackups(const Context& ctx, int keep) {
  auto dir = transport_->dir(ctx);
  if (!dir) return;
  (void)transport_->shell(
      ctx, sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                                fmt::format("{}{}.conf", kBackupPrefix, tag()), keep));
}

}  // namespace nimbrook::frr
