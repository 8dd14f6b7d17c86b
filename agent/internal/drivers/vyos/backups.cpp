// The restore point: taking it, keeping it when a failed result names it, removing the job's files.
#include <algorithm>

#include "internal/drivers/failure.h"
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

namespace {

std::vector<sshcmd::TempKind> strayTemps() {
  // The backup is taken once no session of the agent runs on the router, so what is left of
  // these no work will read: a restore's second copy, a record and a keep mark, each a write
  // cut short.
  return {{kRollbackPrefix, ".conf.tmp", ""},
          {kWorkPrefix, ".tmp", ""},
          {kBackupPrefix, std::string(".conf") + sshcmd::kKeepMarkSuffix + ".tmp", ""}};
}

}  // namespace

std::string Driver::takeRestorePoint(const Context& ctx, std::vector<std::string>& logs) {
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
  // What jobs cut before their end left goes first, and the backup is written only where it
  // fits with room to spare; its size is the saved configuration's.
  sshcmd::BackupRoom room{.run = [&](std::string_view cmd) { return ssh_->run(ctx, cmd); },
                          .dir = *dir,
                          .prefix = kBackupPrefix,
                          .suffix = ".conf",
                          .own = file->substr(file->rfind('/') + 1),
                          .keep = kKeptBackups,
                          .measure = kConfigBoot,
                          .filesOf = "nimbrook-vyos-",
                          .temps = strayTemps()};
  if (auto s = sshcmd::MakeRoomForBackup(room, std::nullopt, logs); !s) {
    return drivers::RedactSecrets(fmt::format("save backup to {}: {}", *file, s.error().message()));
  }
  Output out = script(ctx, buildBackupScript(*file), opts_.script);
  const std::string why = out.ok() ? scriptFailure(out.Text, 6) : out.Err->message();
  if (!why.empty()) {
    // Why, in words, with what of the agent's own takes space there.
    std::string words = sshcmd::WriteFailureWords(out.Text);
    Output look = ssh_->run(ctx, sshcmd::SpaceCommand(*dir));
    const std::string files =
        look.ok() ? sshcmd::OwnFilesText(sshcmd::ParseSpace(look.Text), "nimbrook-vyos-") : "";
    return drivers::RedactSecrets(fmt::format(
        "save backup to {}: {}{}; no part of it was left there; the agent's own files in {}: {}",
        *file, words.empty() ? "" : words + ": ", why, *dir,
        files.empty() ? (look.ok() ? "none" : "not listed") : files));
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

Driver::restoreOutcome Driver::restoreKept(const Context& ctx, bool save,
                                           std::vector<std::string>& logs) {
  keepForRestore(ctx);
  restoreOutcome res = restore(ctx, save, logs);
  if (!res.why.empty() || !restoreMarked_) return res;
  if (apiSlot_ != 0) {
    if (work_->Drop(workKey_, apiSlot_)) restoreMarked_ = false;
  } else if (ssh_ &&
             runAnew(ctx, "rm -f " + ShellQuote(backupPath_ + sshcmd::kKeepMarkSuffix)).ok()) {
    restoreMarked_ = false;
  }
  return res;
}

void Driver::keepForRestore(const Context& ctx) {
  if (backupPath_.empty()) return;
  restoreMarkWarning_.clear();
  if (apiSlot_ != 0) {
    if (auto s = work_->Keep(workKey_, apiSlot_, clock_->Now() + drivers::kNamedBackupKept); !s) {
      restoreMarkWarning_ = fmt::format(
          "the backup {} could not be recorded as kept before its restore ({}): should the agent "
          "stop during the restore, a later job of the agent may write over it",
          backupPath_, s.error().message());
      return;
    }
    restoreMarked_ = true;
    return;
  }
  if (!ssh_) return;
  Output out = runAnew(ctx, sshcmd::KeepCommand(backupPath_, drivers::kNamedBackupKept));
  if (out.ok() && sshcmd::ParseKeptUntil(out.Text)) {
    restoreMarked_ = true;
    return;
  }
  restoreMarkWarning_ = drivers::RedactSecrets(fmt::format(
      "the backup {} could not be marked as kept before its restore ({}): should the agent stop "
      "during the restore, a later job of the agent may remove it",
      backupPath_,
      out.ok() ? "no time in " + base::Quote(out.Text.substr(0, 200)) : out.Err->message()));
}

void Driver::afterRestore(DriverResult& r) {
  if (!restoreMarkWarning_.empty()) r.Warnings.push_back(std::exchange(restoreMarkWarning_, ""));
}

void Driver::tellEarlierRestores(const Context& ctx, const std::string& dir,
                                 std::vector<std::string>& logs) {
  // Each output of an earlier job's detached restore, cut, after a line naming it.
  Output out = ssh_->run(
      ctx,
      fmt::format("for f in {0}/{1}*.out; do [ -f \"$f\" ] || continue; case \"$f\" in "
                  "*/{1}{2}-*) continue;; esac; echo \"== ${{f##*/}}\"; head -c 4096 -- \"$f\"; "
                  "echo; done",
                  ShellQuote(dir), ShellQuote(kSessionPrefix), ShellQuote(tag())));
  if (!out.ok()) return;
  std::string name, text;
  auto tell = [&] {
    if (name.empty()) return;
    const std::string failed = firstLineAfter(text, kStepFailedMarker);
    const std::string outcome =
        !failed.empty() ? fmt::format("its step {} failed", base::Quote(failed))
        : text.find(kScriptDoneMarker) != std::string::npos ? "it ran to its end"
                                                            : "it stopped before its end";
    std::string device = deviceOutput(text);
    if (device.size() > 512) device = drivers::CutText(device, 512);
    logs.push_back(drivers::RedactSecrets(fmt::format(
        "an earlier restore of the agent on this router ended with no job to hear it ({}): {}; "
        "its output: {}",
        name, outcome, device.empty() ? "none" : device)));
  };
  eachLine(out.Text, [&](std::string_view line) {
    if (line.starts_with("== ")) {
      tell();
      name = std::string(line.substr(3));
      text.clear();
    } else {
      text.append(line);
      text.push_back('\n');
    }
  });
  tell();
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
