#include "internal/drivers/vyos/ssh.h"

#include <fmt/format.h>

#include <algorithm>

namespace nimbrook::vyos {

using sshcmd::Output;

sshcmd::Output sshTransport::run(const base::Context& ctx, std::string_view command,
                                 size_t maxOutput) {
  const auto start = std::chrono::steady_clock::now();
  Output out = runner_->run(ctx, command, maxOutput);
  timings_.push_back({shortCmd(command), std::chrono::duration_cast<base::Duration>(
                                             std::chrono::steady_clock::now() - start)});
  return out;
}

sshcmd::Output sshTransport::runWithStdin(const base::Context& ctx, std::string_view command,
                                          std::string_view input) {
  return runner_->runWithStdin(ctx, command, input);
}

sshcmd::Output sshTransport::runScript(const base::Context& ctx, std::string_view script) {
  std::string input = fmt::format("source {}\n{}\nexit\n", kScriptTemplate, script);
  // The login shell reads the script from standard input (no terminal).
  Output out = runner_->runWithStdinFor(ctx, "exec \"$SHELL\" -s", input, kScriptLimit);
  if (out.ok() || !out.Text.empty()) return {std::move(out.Text), std::nullopt};
  return {std::move(out.Text), base::wrap(*out.Err, "script")};
}

sshcmd::Output sshTransport::readFile(const base::Context& ctx, std::string_view p) {
  const auto start = std::chrono::steady_clock::now();
  Output out = runner_->readFile(ctx, p, sshcmd::Privilege::User);
  timings_.push_back(
      {shortCmd(fmt::format("cat {}", p)),
       std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)});
  return out;
}

base::Status sshTransport::writeFile(const base::Context& ctx, std::string_view p,
                                     std::string_view content) {
  return runner_->writeFile(ctx, p, content, sshcmd::Privilege::User);
}

base::Result<std::string> sshTransport::path(const base::Context& ctx, std::string_view name) {
  auto dir = runner_->privateDir(ctx);
  if (!dir) return base::Fail(dir.error());
  return fmt::format("{}/{}", *dir, name);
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
