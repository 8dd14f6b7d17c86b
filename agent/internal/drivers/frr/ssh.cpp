#include "internal/drivers/frr/ssh.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/drivers/frr/load_output.h"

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
                             std::optional<base::Duration> wait) {
  auto file = path(ctx, kConfigFile);
  if (!file) {
    return {{"", base::wrap(file.error(), "write config to ~/.nimbrook/{}", kConfigFile)}, {}};
  }
  if (auto w = writeFile(ctx, *file, text); !w) {
    return {{"", base::wrap(w.error(), "write config to {}", *file)}, {}};
  }
  Load l;
  const base::MonoTime called = clock_.Monotonic();
  l.Out = runner_->runFor(ctx, loadCommand(*file, limit), wait.value_or(loadAnswerLimit(limit)));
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
  note(runner_->run(ctx, "sudo rm -f " + ShellQuote(*file)));
  return l;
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

base::Result<std::string> sshTransport::path(const base::Context& ctx, std::string_view name) {
  auto dir = runner_->privateDir(ctx);
  if (!dir) {
    note({"", dir.error()});
    return base::Fail(dir.error());
  }
  return fmt::format("{}/{}", *dir, name);
}

base::Status sshTransport::Close() { return runner_ ? runner_->Close() : base::Status{}; }

}  // namespace nimbrook::frr
