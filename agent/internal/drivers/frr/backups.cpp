// The backups on the router: written whole where they fit, kept while a restore of them runs or
// when a failed result names them, pruned when the job ends and before the next one is written.
#include "internal/base/text.h"
#include "internal/drivers/failure.h"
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

namespace {

std::vector<sshcmd::TempKind> strayTemps() {
  // The backup is written once no load of the agent runs on the router (and records of ended
  // ones went with their load files), so what is left of these no work will read: a load file's
  // write cut short, a load file no record names (the job stopped before its load started), a
  // record's and a keep mark's writes cut short.
  return {{kConfigPrefix, ".tmp.tmp", ""},
          {kConfigPrefix, ".tmp", kWorkPrefix},
          {kWorkPrefix, ".tmp", ""},
          {kBackupPrefix, std::string(".conf") + sshcmd::kKeepMarkSuffix + ".tmp", ""}};
}

}  // namespace

Status Driver::writeBackup(const Context& ctx, const std::string& path, std::string_view text,
                           std::vector<std::string>& logs) {
  // A running configuration is never empty: an empty backup restores nothing.
  if (base::TrimSpace(text).empty()) return base::Failf("the router printed no configuration");
  auto dir = transport_->dir(ctx);
  if (!dir) return base::Fail(dir.error());
  const std::string name = path.substr(path.rfind('/') + 1);
  sshcmd::BackupRoom room{.run = [&](std::string_view cmd) { return transport_->shell(ctx, cmd); },
                          .dir = *dir,
                          .prefix = kBackupPrefix,
                          .suffix = ".conf",
                          .own = name,
                          .keep = kKeptBackups,
                          .filesOf = "nimbrook-frr-",
                          .temps = strayTemps()};
  if (auto s = sshcmd::MakeRoomForBackup(room, static_cast<int64_t>(text.size()), logs); !s) {
    return s;
  }
  auto s = transport_->writeFile(ctx, path, text);
  if (s) return s;
  // Why, in words, with what of the agent's own takes space there; the router's words last.
  const auto [words, output] = drivers::SplitRouterOutput(s.error().message());
  std::string why = sshcmd::WriteFailureWords(output);
  if (why.empty()) {
    std::string line;
    why = sshcmd::TellStep(words, "the upload", &line);
    if (!line.empty()) logs.push_back("the upload ran: " + line);
  }
  Output look = transport_->shell(ctx, sshcmd::SpaceCommand(*dir));
  const std::string files =
      look.ok() ? sshcmd::OwnFilesText(sshcmd::ParseSpace(look.Text), "nimbrook-frr-") : "";
  return base::Failf("{}; no part of it was left there; the agent's own files in {}: {}\n{}", why,
                     *dir, files.empty() ? (look.ok() ? "none" : "not listed") : files, output);
}

void Driver::keepForRestore(const Context& ctx, std::vector<std::string>& warnings) {
  if (backupPath_.empty()) return;
  Output out = [&]() -> Output {
    if (auto s = redialIfClosed(ctx); !s) return {"", s.error()};
    return transport_->shell(ctx, sshcmd::KeepCommand(backupPath_, drivers::kNamedBackupKept));
  }();
  if (out.ok() && sshcmd::ParseKeptUntil(out.Text)) {
    restoreMarked_ = true;
    return;
  }
  warnings.push_back(redactSecrets(fmt::format(
      "the backup {} could not be marked as kept before its restore ({}): should the agent stop "
      "during the restore, a later job of the agent may remove it",
      backupPath_,
      out.ok() ? "no time in " + base::Quote(out.Text.substr(0, 200)) : out.Err->message())));
}

void Driver::releaseRestored(const Context& ctx, const DriverResult& r) {
  if (!restoreMarked_ || !r.Restored || !transport_) return;
  if (redialIfClosed(ctx) &&
      transport_->shell(ctx, "rm -f " + sshcmd::ShellQuote(backupPath_ + sshcmd::kKeepMarkSuffix))
          .ok()) {
    restoreMarked_ = false;
  }
}

}  // namespace nimbrook::frr
