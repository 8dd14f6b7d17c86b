// The restore point: taking it, keeping it when a failed result names it, removing the job's files.
#include <algorithm>

#include "internal/drivers/sshcmd/work.h"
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

std::string Driver::takeRestorePoint(const Context& ctx) {
  if (api_) {
    // A numbered name no kept restore point holds: the API cannot remove a file.
    auto slot = freeSlot();
    if (!slot) return drivers::RedactSecrets(slot.error().message());
    // What the name held is written over: kept no more.
    if (auto s = work_->Drop(workKey_, *slot); !s) {
      return drivers::RedactSecrets(
          fmt::format("no restore point taken, so nothing was sent: {}", s.error().message()));
    }
    const std::string file = fmt::format("{}{}.conf", kAPIBackupPrefix, *slot);
    if (auto s = api_->configFile(ctx, "save", file); !s) {
      return drivers::RedactSecrets(
          fmt::format("save backup to {}: {}", file, s.error().message()));
    }
    backupPath_ = file;
    apiSlot_ = *slot;
    return "";
  }
  auto dir = ssh_->dir(ctx);
  if (!dir) {
    return fmt::format("save backup to ~/.nimbrook/{}{}.conf: {}", kBackupPrefix, tag(),
                       drivers::RedactSecrets(dir.error().message()));
  }
  auto file = std::optional<std::string>(ownFile(*dir, kBackupPrefix));
  Output out = script(ctx, buildBackupScript(*file), opts_.script);
  const std::string why = out.ok() ? scriptFailure(out.Text, 4) : out.Err->message();
  if (!why.empty()) {
    return drivers::RedactSecrets(fmt::format("save backup to {}: {}", *file, why));
  }
  backupPath_ = *file;
  return "";
}

void Driver::noteNamed(DriverResult& r) {
  if (!sshcmd::FailedResultNames(r, backupPath_)) return;
  backupNamed_ = true;
  // Held from the moment a result names it, so an agent killed before it disconnects never
  // hands it to a later job.
  if (apiSlot_ != 0) {
    const base::WallTime until = clock_->Now() + drivers::kNamedBackupKept;
    if (auto s = work_->Keep(workKey_, apiSlot_, until); !s) {
      r.Warnings.push_back(fmt::format(
          "the backup {} could not be recorded as kept ({}): a later job of the agent may write "
          "over it",
          backupPath_, s.error().message()));
    } else {
      r.Warnings.push_back(drivers::KeptNote(backupPath_, until));
    }
    return;
  }
  if (!ssh_) return;
  // Under a context of its own: the operation's may be what ended it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMarkKeptBudget);
  r.Warnings.push_back(sshcmd::MarkKept([&](std::string_view cmd) { return runAnew(ctx, cmd); },
                                        backupPath_, kKeptBackups));
  cancel();
}

void Driver::removeOwnFiles(const Context& ctx) {
  if (backupPath_.empty() || apiSlot_ != 0) return;
  if (!ssh_) return;
  auto dir = ssh_->dir(ctx);
  if (!dir) return;
  std::string cmd;
  // A session of this job that may still run reads or writes them (and an earlier job's may
  // load its backup); a later look removes them, and prunes.
  if (routerClear_) {
    cmd = fmt::format("rm -f {} {} {}{}-*; ", ShellQuote(ownFile(*dir, kCheckPrefix)),
                      ShellQuote(ownFile(*dir, kRollbackPrefix)),
                      ShellQuote(fmt::format("{}/{}", *dir, kSessionPrefix)), ShellQuote(tag())) +
          sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                               fmt::format("{}{}.conf", kBackupPrefix, tag()),
                               kKeptBackups - (backupNamed_ ? 1 : 0));
  }
  if (!backupNamed_) {
    cmd += (cmd.empty() ? "" : "; ") + fmt::format("rm -f {}", ShellQuote(backupPath_));
  }
  if (!cmd.empty()) (void)ssh_->run(ctx, cmd);
}

void Driver::releaseKept(const Context& ctx) {
  if (apiSlot_ != 0 || !ssh_ || !routerClear_) return;
  if (auto dir = ssh_->dir(ctx)) {
    (void)ssh_->run(ctx, sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                                              fmt::format("{}{}.conf", kBackupPrefix, tag()), 0));
  }
}

Result<int> Driver::freeSlot() {
  auto kept = work_->Kept(workKey_);
  if (!kept) return Fail(base::wrap(kept.error(), "no restore point taken, so nothing was sent"));
  const base::WallTime now = clock_->Now();
  for (int slot = 1; slot <= kAPIBackupSlots; ++slot) {
    if (std::ranges::none_of(*kept, [&](const auto& k) { return k.Slot == slot; })) return slot;
  }
  // Every name was given by a failed result: the one whose time ended first, if any has.
  const auto first = std::ranges::min_element(
      *kept, [](const auto& a, const auto& b) { return a.Until < b.Until; });
  if (first->Until <= now) return first->Slot;
  return base::Failf(
      "no restore point taken, so nothing was sent: each of the {} restore-point files on the "
      "router ({}1.conf to -{}) holds a backup a failed result named; the oldest, {}{}.conf, is "
      "kept until {}, and none is written over before its time",
      kAPIBackupSlots, kAPIBackupPrefix, kAPIBackupSlots, kAPIBackupPrefix, first->Slot,
      base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(first->Until)));
}

}  // namespace nimbrook::vyos
