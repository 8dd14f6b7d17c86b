#include "internal/drivers/frr/ssh.h"

#include <fmt/format.h>

namespace nimbrook::frr {

using sshcmd::Output;
using sshcmd::ShellQuote;

Output sshTransport::vtysh(const base::Context& ctx, std::string_view command, size_t maxOutput) {
  return runner_->run(ctx, "sudo vtysh -c " + ShellQuote(command), maxOutput);
}

Output sshTransport::vtyshFile(const base::Context& ctx, std::string_view text) {
  auto file = path(ctx, kConfigFile);
  if (!file) return {"", base::wrap(file.error(), "write config to ~/.nimbrook/{}", kConfigFile)};
  if (auto w = writeFile(ctx, *file, text); !w) {
    return {"", base::wrap(w.error(), "write config to {}", *file)};
  }
  Output out = runner_->run(ctx, "sudo vtysh -f " + ShellQuote(*file));
  (void)runner_->run(ctx, "sudo rm -f " + ShellQuote(*file));
  return out;
}

Output sshTransport::readFile(const base::Context& ctx, std::string_view p) {
  return runner_->readFile(ctx, p, sshcmd::Privilege::Sudo);
}

base::Status sshTransport::writeFile(const base::Context& ctx, std::string_view p,
                                     std::string_view content) {
  return runner_->writeFile(ctx, p, content, sshcmd::Privilege::Sudo);
}

base::Result<std::string> sshTransport::path(const base::Context& ctx, std::string_view name) {
  auto dir = runner_->privateDir(ctx);
  if (!dir) return base::Fail(dir.error());
  return fmt::format("{}/{}", *dir, name);
}

base::Status sshTransport::Close() { return runner_ ? runner_->Close() : base::Status{}; }

}  // namespace nimbrook::frr
