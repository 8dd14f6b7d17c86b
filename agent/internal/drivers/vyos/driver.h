#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/driver.h"
#include "internal/drivers/vyos/httpclient.h"
#include "internal/drivers/vyos/ssh.h"

// The VyOS driver: the HTTP API when the credentials carry a token, SSH configure sessions
// otherwise, both when both are given (reads pick their channel). Deploys back up the running
// configuration, purge stale managed objects and apply; the API path saves only on Commit.
namespace nimbrook::vyos {

inline constexpr char kPlatform[] = "vyos";
inline constexpr int kAPIPort = 443;
inline constexpr int kSSHPort = 22;
inline constexpr char kConfigCommandsCmd[] =
    "python3 -c \"from vyos.configtree import ConfigTree; import subprocess; "
    "cfg=subprocess.run(['cli-shell-api','showCfg'],capture_output=True,text=True).stdout; "
    "print(ConfigTree(cfg).to_commands())\"";

// The restore point over the API: the API has no login user, so the file sits beside the
// router's own configuration files, written and read by the API server.
inline constexpr char kAPIBackupFile[] = "/config/nimbrook-vyos-backup.conf";
// The restore after a failed apply runs under a fresh context of its own, never on what is
// left of the operation's, long enough for the step it runs: over SSH a dial, the read of the
// backup and one whole load-and-commit script; over the API one load request.
inline constexpr base::Duration kSSHRestoreBudget = 3min;
inline constexpr base::Duration kAPIRestoreBudget = kAPITimeout;
static_assert(kSSHRestoreBudget >=
              sshcmd::Options{}.ConnectTimeout + sshcmd::kCommandLimit + kScriptLimit);

bool isManagedRouteMap(std::string_view name);
bool isManagedPrefixList(std::string_view name);
bool isManagedCommunityList(std::string_view name);

// The six managed name lists of a running configuration (the API's JSON or set lines).
struct managedObjects {
  std::vector<std::string> RouteMaps, PrefixLists, PrefixLists6, CommunityLists,
      LargeCommunityLists, ASPathLists;
};
managedObjects enumerateManagedObjects(std::string_view text);
std::vector<std::string> referencedRouteMaps(std::string_view text);
std::vector<apiRequest> buildManagedDeleteOps(std::string_view text);
std::vector<apiRequest> filterDeletesAlsoBeingSet(const std::vector<apiRequest>& deletes,
                                                  const std::vector<apiRequest>& ops);
// One operation as a configure-session line, every path word single-quoted.
std::string renderOpLine(const apiRequest& op);
std::string renderDeleteLines(const std::vector<apiRequest>& deletes);
// Non-blank, non-comment lines of an artifact that are not set or delete commands.
int countDroppedLines(std::string_view text);
// The configure-session script of ops: each step reports its own failure with one marker
// line; a failed set/delete discards the session before commit; a marker line goes out right
// before the commit; the last line marks the end. Nothing is saved.
std::string buildApplyScript(const std::vector<apiRequest>& ops);
// load of file and commit, then save when asked; a failed step discards the session.
std::string buildLoadScript(std::string_view file, bool save);
// save of the running configuration to file, readable by its owner only.
std::string buildBackupScript(std::string_view file);
std::string buildSaveScript();
// The router's own lines of a script's output, without the script's markers.
std::string deviceOutput(std::string_view output);
// Why a script's output is not a success: a session-failure marker, a failed step, or a
// script that never reached its end; empty when it succeeded.
std::string scriptFailure(std::string_view output, size_t lines);
// Whether a failed apply script may have changed the running configuration: its commit
// started, or the output does not show that it stopped before the commit.
bool commitMayHaveRun(const sshcmd::Output& out);
// The line of a show command's output that refuses it ("% Unknown command", "% BGP instance
// not found"), or empty when the output is an answer. FRR's answers for a BGP table without
// neighbours ("% No BGP neighbors found ...") are answers, not refusals.
std::string_view showRefusal(std::string_view output);

class Driver final : public drivers::Driver {
 public:
  using Dialer = std::function<base::Result<std::unique_ptr<sshcmd::Runner>>(
      const base::Context&, const std::string& host, int port, const drivers::AuthProfile&,
      std::string_view keyBytes)>;
  struct Options {
    Dialer dial;             // empty: SSH as the profile says
    sshcmd::Options ssh;     // limits and gate of the SSH dial
    int apiPort = kAPIPort;  // tests only
  };

  Driver() : Driver(Options{}) {}
  explicit Driver(Options opts);

  base::Result<drivers::DriverResult> ApplyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts) override;
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope& scope) override;
  base::Result<drivers::DriverResult> Commit(const base::Context& ctx) override;
  base::Status Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) override;
  base::Result<drivers::DiffResult> DiffAgainstArtifact(
      const base::Context& ctx, const client::Artifact& artifact,
      const drivers::ManagedScope& scope) override;
  base::Status Disconnect(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) override;
  base::Result<drivers::BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::vector<std::string>> GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::string> GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope& scope) override;
  base::Result<drivers::HealthResult> HealthCheck(const base::Context& ctx) override;
  base::Result<drivers::DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  base::Result<drivers::DriverResult> ResetSession(const base::Context& ctx,
                                                   const std::string& peer,
                                                   const std::string& mode) override;
  base::Result<drivers::DriverResult> Rollback(const base::Context& ctx) override;
  base::Result<drivers::CapabilityResult> ValidateCapabilities(
      const base::Context& ctx, const client::Artifact& artifact) override;
  base::Result<drivers::DriverResult> ValidatePostDeploy(const base::Context& ctx,
                                                         const client::Artifact& artifact) override;

  // The driver's own reads.
  base::Result<std::string> getRunningConfig(const base::Context& ctx);
  base::Result<std::string> configCommands(const base::Context& ctx);
  base::Result<std::string> showCommand(const base::Context& ctx, std::string_view command,
                                        size_t maxOutput = sshcmd::kMaxOutput);

  bool hasAPI() const { return api_ != nullptr; }
  bool hasSSH() const { return ssh_ != nullptr; }

 private:
  enum class Path { None, API, SSH };
  // What a restore of the backup file did.
  struct restoreOutcome {
    bool backupUnreadable = false;  // why: the read of the backup file failed
    bool saveFailed = false;        // loaded and committed, but the save failed
    std::string output;             // the load script's (SSH)
    std::string why;                // empty: restored
  };
  base::Result<std::unique_ptr<sshcmd::Runner>> dialSSH(const base::Context& ctx);
  // Saves the running configuration to the backup file (over the API when present, else in a
  // configure session) and remembers its path; the failure's message, empty on success.
  std::string takeRestorePoint(const base::Context& ctx);
  // Puts the backup file back into the running configuration (load, commit, and save when
  // asked), dialling again when the connection is gone; a second try loads a fresh copy.
  restoreOutcome restoreBackup(const base::Context& ctx, bool save);
  // The restore on the apply's channel, for the failed apply and Rollback alike: the backup
  // file loaded (and committed), then saved when asked.
  restoreOutcome restore(const base::Context& ctx, bool save);
  // Long enough for the step the restore runs on the apply's channel.
  base::Duration restoreBudget() const;
  // After an apply that failed once the router may have committed part of it: loads the
  // backup file on the apply's channel under a fresh context of the restore's budget.
  void restoreAfterFailedApply(const base::Context& ctx, drivers::DriverResult& r);
  std::pair<std::string, size_t> missingFromDevice(const base::Context& ctx,
                                                   const client::Artifact& artifact);
  std::optional<std::string> version(const base::Context& ctx, base::Error* lastErr);

  Options opts_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::string sshKey_;  // the key file's bytes, for a dial again
  std::unique_ptr<httpClient> api_;
  std::unique_ptr<sshTransport> ssh_;
  bool hasBackup_ = false;
  bool useSSH_ = false;
  Path appliedVia_ = Path::None;
  std::string backupPath_;  // the backup file on the router
  bool saveRan_ = false;    // a save ran after the backup: the saved file may hold the change
};

// The empty driver.
std::unique_ptr<drivers::Driver> New();

}  // namespace nimbrook::vyos
