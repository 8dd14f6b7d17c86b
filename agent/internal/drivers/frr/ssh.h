#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::frr {

// File names inside the SSH user's private directory on the router.
inline constexpr char kBackupFile[] = "nimbrook-frr-backup.conf";
inline constexpr char kConfigFile[] = "nimbrook-frr-config.tmp";

// FRR's commands on one SSH connection: vtysh under sudo, whole-configuration loads through a
// file, files read and written under sudo. Used by the driver's task; Close from any thread.
class sshTransport {
 public:
  explicit sshTransport(std::unique_ptr<sshcmd::Runner> runner) : runner_(std::move(runner)) {}

  // "sudo vtysh -c '<command>'".
  sshcmd::Output vtysh(const base::Context& ctx, std::string_view command,
                       size_t maxOutput = sshcmd::kMaxOutput);
  // Writes text to the load file, runs "sudo vtysh -f" on it (the command limit covers the
  // load), removes the file whatever the load gave; returns the load's output and error.
  sshcmd::Output vtyshFile(const base::Context& ctx, std::string_view text);
  sshcmd::Output readFile(const base::Context& ctx, std::string_view path);
  base::Status writeFile(const base::Context& ctx, std::string_view path, std::string_view content);
  // The full path of a file in the private directory.
  base::Result<std::string> path(const base::Context& ctx, std::string_view name);
  base::Status Close();

 private:
  std::unique_ptr<sshcmd::Runner> runner_;
};

}  // namespace nimbrook::frr
