#include "internal/drivers/frr/ssh.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/drivers/frr/load_output.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::frr {

using sshcmd::Output;
using sshcmd::ShellQuote;

namespace {

// timeout's exit status when it stopped the command: TERM, or KILL after the grace.
bool stoppedByTimeout(const Output& o) {
  return o.ExitStatus && (*o.ExitStatus == 124 || *o.ExitStatus == 128 + 9);
}

}  // namespace

std::string loadCommand(std::string_view path, base::Duration limit) {
  using std::chrono::seconds;
  return fmt::format("sudo timeout -k {} {} vtysh -f {}",
                     std::chrono::duration_cast<seconds>(loadBound(kLoadKillGrace)).count(),
                     std::chrono::duration_cast<seconds>(loadBound(limit)).count(),
                     ShellQuote(path));
}

std::string recordedLoadCommand(std::string_view path, std::string_view record,
                                base::Duration limit) {
  // The recorded process is sudo's (or timeout's, should sudo run it in its place): either
  // lives as long as the load, and its command line holds the load file's path.
  return sshcmd::RecordWorkThenExec(record, loadWaitOut(limit), path, loadCommand(path, limit));
}

const Output& sshTransport::note(const Output& out) {
  // A channel that would not open: the connection itself is gone.
  if (out.Unfinished ||
      (out.Err && out.Err->message().find("new ssh session") != std::string::npos)) {
    lost_ = true;
  }
  return out;
}

Output sshTransport::vtysh(const base::Context& ctx, std::string_view command, size_t maxOutput) {
  Output out = runner_->run(ctx, "sudo vtysh -c " + ShellQuote(command), maxOutput);
  note(out);
  return out;
}

Load sshTransport::vtyshFile(const base::Context& ctx, std::string_view text, base::Duration limit,
                             std::string_view name, std::optional<base::Duration> wait) {
  const std::string fileName = fmt::format("{}{}.tmp", kConfigPrefix, name);
  auto file = path(ctx, fileName);
  if (!file) {
    return {{"", base::wrap(file.error(), "write config to ~/.nimbrook/{}", fileName)}, {}};
  }
  if (auto w = writeFile(ctx, *file, text); !w) {
    return {{"", base::wrap(w.error(), "write config to {}", *file)}, {}};
  }
  auto rec = path(ctx, fmt::format("{}{}", kWorkPrefix, name));
  if (!rec) return {{"", base::wrap(rec.error(), "record the load")}, {}};
  Load l;
  const base::MonoTime called = clock_.Monotonic();
  l.Out = runner_->runFor(ctx, recordedLoadCommand(*file, *rec, limit),
                          wait.value_or(loadAnswerLimit(limit)));
  note(l.Out);
  // The router's bound counts from when the load started there, at the latest when sshd took
  // its request: opening the channel may have taken most of the dial time-out.
  if (l.Out.Unfinished) l.Until = called + l.Out.StartedWithin + loadWaitOut(limit);
  if (stoppedByTimeout(l.Out)) {
    l.Out.Err = base::wrap(*l.Out.Err, "vtysh -f did not finish within {} on the router",
                           base::FormatDuration(loadBound(limit)));
  } else if (l.Out.ok()) {
    if (auto refused = loadRefusals(l.Out.Text); !refused.empty()) {
      l.Out.Err =
          base::Errorf("vtysh -f exited 0 but FRR refused part of the load:\n{}", l.Out.Text);
    }
  }
  // A load that may still run reads its file, and its record tells a later job so.
  if (!l.Out.Unfinished) {
    note(runner_->run(ctx, fmt::format("sudo rm -f {} {}", ShellQuote(*file), ShellQuote(*rec))));
  }
  return l;
}

Output sshTransport::shell(const base::Context& ctx, std::string_view command) {
  Output out = runner_->run(ctx, command);
  note(out);
  return out;
}

Output sshTransport::readFile(const base::Context& ctx, std::string_view p) {
  Output out = runner_->readFile(ctx, p, sshcmd::Privilege::Sudo);
  note(out);
  return out;
}

base::Status sshTransport::writeFile(const base::Context& ctx, std::string_view p,
                                     std::string_view content) {
  auto s = runner_->writeFile(ctx, p, content, sshcmd::Privilege::Sudo);
  if (!s) note({"", s.error()});
  return s;
}

base::Result<std::string> sshTransport::dir(const base::Context& ctx) {
  auto d = runner_->privateDir(ctx);
  if (!d) {
    note({"", d.error()});
    return base::Fail(d.error());
  }
  return *d;
}

base::Result<std::string> sshTransport::path(const base::Context& ctx, std::string_view name) {
  auto d = dir(ctx);
  if (!d) return base::Fail(d.error());
  return fmt::format("{}/{}", *d, name);
}

base::Status sshTransport::Close() { return runner_ ? runner_->Close() : base::Status{}; }

}  // namespace nimbrook::frr
