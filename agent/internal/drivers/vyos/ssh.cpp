#include "internal/drivers/vyos/ssh.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::vyos {

using sshcmd::Output;

sshcmd::Output sshTransport::run(const base::Context& ctx, std::string_view command,
                                 size_t maxOutput) {
  const base::MonoTime start = clock_->Monotonic();
  Output out = runner_->run(ctx, command, maxOutput);
  timings_.push_back({shortCmd(command), clock_->Monotonic() - start});
  return out;
}

sshcmd::Output sshTransport::runWithStdin(const base::Context& ctx, std::string_view command,
                                          std::string_view input) {
  return runner_->runWithStdin(ctx, command, input);
}

bool neverStarted(const sshcmd::Output& out) {
  if (out.ok()) return false;
  return out.Err->payload<sshx::ExecNotStarted>() != nullptr ||
         out.Err->message().starts_with("new ssh session");
}

std::string scriptShell(const ScriptLimits& limits) {
  auto secs = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  return fmt::format("exec timeout -k {} {} \"$SHELL\" -s", secs(limits.KillAfter),
                     secs(limits.Bound));
}

std::string recordedScriptShell(std::string_view record, const ScriptLimits& limits) {
  auto secs = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  const size_t slash = record.rfind('/');
  const std::string tag = fmt::format(
      "NIMBROOK_WORK={}", record.substr(slash == std::string_view::npos ? 0 : slash + 1));
  return sshcmd::RecordWorkThenExec(
      record, limits.Bound + limits.KillAfter + limits.Slack, tag,
      fmt::format("timeout -k {} {} env {} \"$SHELL\" -s", secs(limits.KillAfter),
                  secs(limits.Bound), sshcmd::ShellQuote(tag)));
}

std::string detachedScriptShell(std::string_view record, std::string_view files,
                                const ScriptLimits& limits) {
  using sshcmd::ShellQuote;
  const std::string script = std::string(files) + ".sh", out = std::string(files) + ".out";
  // The background job is no process-group leader (a shell without job control), so setsid
  // makes its own session in place, and $! is the recorded process.
  return fmt::format(
      "umask 077; s={}; o={}; cat > \"$s\" && [ \"$(tail -n 1 \"$s\")\" = {} ] || "
      "{{ echo \"the script did not arrive whole in $s\" >&2; rm -f \"$s\"; exit 125; }}; "
      "setsid /bin/sh -c {} < \"$s\" > \"$o\" 2>&1 & p=$!; wait \"$p\"; st=$?; "
      "cat -- \"$o\" && rm -f -- \"$o\"; exit \"$st\"",
      ShellQuote(script), ShellQuote(out), ShellQuote(kScriptFileEnd),
      ShellQuote(recordedScriptShell(record, limits)));
}

bool mayStillRun(const sshcmd::Output& out) {
  return !out.ok() && out.Unfinished && !neverStarted(out);
}

sshcmd::Output sshTransport::runScript(const base::Context& ctx, std::string_view script,
                                       const ScriptLimits& limits, std::string_view record,
                                       std::string_view files) {
  // A recorded session removes its record as its last step (a detached one its script file
  // too); one that never gets there leaves it for a later look to find ended.
  std::string input;
  std::string shell;
  if (record.empty()) {
    input = fmt::format("source {}\n{}\nexit\n", kScriptTemplate, script);
    shell = scriptShell(limits);
  } else if (files.empty()) {
    input = fmt::format("source {}\n{}\nrm -f {}\nexit\n", kScriptTemplate, script,
                        sshcmd::ShellQuote(record));
    shell = recordedScriptShell(record, limits);
  } else {
    input = fmt::format("source {}\n{}\nrm -f {} {}\nexit\n{}\n", kScriptTemplate, script,
                        sshcmd::ShellQuote(record), sshcmd::ShellQuote(std::string(files) + ".sh"),
                        kScriptFileEnd);
    shell = detachedScriptShell(record, files, limits);
  }
  // An exec request rather than a login-shell request: the router's profile scripts stay out
  // of standard output (what a started script wrote is all there is), and the command runs
  // with the exit status, time limit and cancellation of every other command.
  Output out = runner_->runWithStdinFor(ctx, shell, input, limits.Wait);
  Output res;
  res.StartedWithin = out.StartedWithin;
  // Started: the shell wrote to standard output. A shell that failed with only a complaint on
  // standard error never ran the script.
  if (out.ok() || (out.StdoutBytes > 0 && !out.Unfinished)) {
    res.Text = std::move(out.Text);
    res.StdoutBytes = out.StdoutBytes;
  } else if (out.Err->message().starts_with("new ssh session")) {
    res.Err = std::move(out.Err);
  } else if (neverStarted(out)) {
    res.Err = base::wrap(*out.Err, "start shell");
  } else {
    res.Text = std::move(out.Text);
    res.Err = base::wrap(*out.Err, "script");
    res.StdoutBytes = out.StdoutBytes;
    res.Unfinished = out.Unfinished;
    res.ExitStatus = out.ExitStatus;
  }
  return res;
}

sshcmd::Output sshTransport::readFile(const base::Context& ctx, std::string_view p) {
  const base::MonoTime start = clock_->Monotonic();
  Output out = runner_->readFile(ctx, p, sshcmd::Privilege::User);
  timings_.push_back({shortCmd(fmt::format("cat {}", p)), clock_->Monotonic() - start});
  return out;
}

base::Status sshTransport::writeFile(const base::Context& ctx, std::string_view p,
                                     std::string_view content) {
  return runner_->writeFile(ctx, p, content, sshcmd::Privilege::User);
}

base::Result<std::string> sshTransport::dir(const base::Context& ctx) {
  return runner_->privateDir(ctx);
}

std::string sshTransport::profile() const {
  if (timings_.empty()) return "";
  // Slowest first; equal durations in the order they ran.
  std::vector<timing> t = timings_;
  std::vector<size_t> ran(t.size());
  for (size_t i = 0; i < ran.size(); ++i) ran[i] = i;
  std::sort(ran.begin(), ran.end(), [&](size_t a, size_t b) {
    return t[a].dur > t[b].dur || (t[a].dur == t[b].dur && a < b);
  });
  std::vector<timing> byDuration;
  byDuration.reserve(t.size());
  for (size_t i : ran) byDuration.push_back(t[i]);
  t = std::move(byDuration);
  std::string out;
  for (const auto& r : t) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}ms", r.cmd,
                       std::chrono::duration_cast<std::chrono::milliseconds>(r.dur).count());
  }
  return out;
}

base::Status sshTransport::close() { return runner_ ? runner_->Close() : base::Status{}; }

std::string shortCmd(std::string_view c) {
  auto has = [&](std::string_view w) { return c.find(w) != std::string_view::npos; };
  if (has("vyos.configtree")) return "config-commands";
  if (has("config.boot")) return "config-boot";
  if (has("vtysh")) return "vtysh";
  if (has("ip -j addr")) return "interfaces";
  if (has("/etc/vyos/release") || has("os-release")) return "version";
  return std::string(c.substr(0, 24));
}

std::string sessionFailure(std::string_view output) {
  for (const char* m :
       {"without config session", "Invalid command: [configure]", "Invalid command: [commit]",
        "Invalid command: [_vyatta_cfg_init]", "syntax error near unexpected token"}) {
    if (output.find(m) != std::string_view::npos) return m;
  }
  return "";
}

}  // namespace nimbrook::vyos
