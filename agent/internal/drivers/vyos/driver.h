#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/driver.h"
#include "internal/drivers/frr/managed_names.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/router_work.h"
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
// router's own configuration files, written and read by the API server, which offers no way to
// remove one. A job takes one of kAPIBackupSlots numbered names ("<prefix>N.conf"): the first
// no failed result named, else the one whose stated time ended first. A name a failed result
// gave is held for drivers::kNamedBackupKept (recorded in the agent's state directory); while
// every name is so held, a deploy is refused, sending nothing, rather than write over one.
inline constexpr char kAPIBackupPrefix[] = "/config/nimbrook-vyos-backup-";
inline constexpr int kAPIBackupSlots = kKeptBackups + 1;
// The mark that keeps a named backup is written under a context of its own.
inline constexpr base::Duration kMarkKeptBudget = 30s;
// The restore after a failed apply runs under a fresh context of its own, never on what is
// left of the operation's, long enough for the step it runs: over SSH a dial, the read of the
// backup, the wait for one load-and-commit script and the read-back of what it left; over the API
// one load request and the read-back, and one request more for a rollback that saves. A restore
// that first waits for work on the router the agent gave up on (restoreBudget) gets that wait on
// top.
inline constexpr base::Duration kSSHRestoreBudget = 7min;
inline constexpr base::Duration kAPIRestoreBudget = 2 * kAPITimeout;
static_assert(kSSHRestoreBudget >= sshcmd::kConnectTimeout + sshcmd::kCommandLimit +
                                       kRestoreScript.Wait + sshcmd::kCommandLimit);

using frr::isManagedCommunityList;
using frr::isManagedPrefixList;
using frr::isManagedRouteMap;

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
// The configure-session script of ops: each step reports its own failure with one marker
// line; a failed set/delete discards the session before commit; a marker line goes out right
// before the commit; the last line marks the end. Nothing is saved.
std::string buildApplyScript(const std::vector<apiRequest>& ops);
// load of file and commit, then save when asked, then the running configuration saved to
// check for the read-back; a failed step discards the session.
std::string buildLoadScript(std::string_view file, bool save, std::string_view check);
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
// What a read-back found against the restore point, one line each: "left on the router: ..."
// (in got only), "not put back: ..." (in want only), "differs: ..." (API trees); empty when
// they match. Configuration text is compared line by line as a multiset (blank lines aside),
// each list in its text's order; API trees as configuration trees.
std::vector<std::string> textDifferences(std::string_view want, std::string_view got);
std::vector<std::string> treeDifferences(const nlohmann::json& want, const nlohmann::json& got);

// A policy object: its kind (one of the six kinds the purge knows) and whole name.
using policyObject = std::pair<std::string, std::string>;
// The policy objects a configuration holds, each once: from the API's JSON tree (the names
// under policy), or from set lines ("set policy KIND NAME ...", quotes removed) in their order.
std::vector<policyObject> policyObjects(std::string_view text);
// The policy objects the set operations among ops name, each once, in their order.
std::vector<policyObject> policyObjectsSet(std::vector<apiRequest> ops);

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
    Dialer dial;                               // empty: SSH as the profile says
    sshcmd::Options ssh;                       // limits of the SSH dial, and the gate of every dial
    int apiPort = kAPIPort;                    // tests only
    base::Duration apiDial = kAPIDialTimeout;  // tests only
    base::Clock* clock = nullptr;              // nullptr: the system clock
    ScriptLimits script;                       // tests only: the apply's and every other script's
    ScriptLimits restoreScript = kRestoreScript;  // tests only
    // Where what the agent must remember of a router is kept across drivers and restarts
    // (work over the API only the router can show ended, kept restore points); nullptr: the
    // process's table.
    drivers::RouterWork* work = nullptr;
    // The name of this job's files on the router; empty: a new one (sshcmd::NewJobTag).
    std::string tag;
    // How often a configure session of the agent still running on the router is looked at
    // while waiting.
    base::Duration workPoll = std::chrono::seconds(5);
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
    // Every step ran, but the read-back differs from the restore point; why names how.
    bool partial = false;
    // The agent stopped waiting for a load and commit that the router may run until then
    // (a time-out, a lost connection): nothing was read back; why names the cause.
    std::optional<base::WallTime> runningUntil;
    // Over the API: the load's answer was lost, and the router may still be loading, with
    // nothing there to bound it.
    bool loadUnanswered = false;
    // Over the API: the load never reached the router (httpc::IsNotSent).
    bool loadNotSent = false;
    std::string output;  // the load script's (SSH)
    std::string why;     // empty: restored, as the read-back shows
  };
  base::Result<std::unique_ptr<sshcmd::Runner>> dialSSH(const base::Context& ctx);
  // Saves the running configuration to the backup file (over the API when present, else in a
  // configure session, once there is room for it) and remembers its path; the failure's
  // message, empty on success. What it did to make room goes into logs.
  std::string takeRestorePoint(const base::Context& ctx, std::vector<std::string>& logs);
  // Puts the backup file back into the running configuration (load, commit, and save when
  // asked), dialling again when the connection is gone; a second try loads a fresh copy.
  restoreOutcome restoreBackup(const base::Context& ctx, bool save);
  // The restore on the apply's channel, for the failed apply and Rollback alike: first the
  // wait for work on the router the agent gave up on, then the backup file loaded (and
  // committed), saved when asked, and the running configuration read back. Logs the wait.
  restoreOutcome restore(const base::Context& ctx, bool save, std::vector<std::string>& logs);
  // The read-back over the API: the running tree against the one before the apply.
  restoreOutcome readBackTree(const base::Context& ctx, restoreOutcome res);
  // Long enough for the step the restore runs on the apply's channel, and for the wait before.
  base::Duration restoreBudget(bool save);
  // Waits, under ctx, until the router has ended work a driver of it gave up on (this one or
  // an earlier job's, of this agent process or another): a configure session the router
  // records as running (over SSH, asked there), a configure request whose answer was lost (the
  // state directory's record) by an empty configure request the router answers only once it
  // has ended. Each wait is logged as waiting before `next` (when logs is given). Fails when
  // ctx ends first or the end cannot be awaited: nothing may be sent then.
  base::Status awaitRouterWork(const base::Context& ctx, std::string_view next,
                               std::vector<std::string>* logs);
  // The job's tag, made on first use.
  const std::string& tag();
  base::Result<drivers::DriverResult> applyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts);
  base::Result<drivers::DriverResult> rollback(const base::Context& ctx);
  // A file of this job in the private directory: prefix, tag, ".conf".
  std::string ownFile(std::string_view dir, std::string_view prefix);
  // Notes whether a failed result names the backup: such a backup is marked kept for its
  // stated time at once (over SSH on the router, over the API in the agent's record of the
  // router), and r says until when.
  void noteNamed(drivers::DriverResult& r);
  // The job's files go: the read-back, second copy and session files always (unless a session
  // of this job may still run, which a later job's look cleans up after), the backup unless a
  // failed result named it. Of other jobs' backups at most kKeptBackups stay beside a job's
  // own named one (sshcmd::PruneCommand: strays first, never one within its time).
  void removeOwnFiles(const base::Context& ctx);
  // A commit succeeded: backups of jobs that were cut, and named ones whose time has passed,
  // go (over SSH).
  void releaseKept(const base::Context& ctx);
  // restore, with the backup marked kept before it starts (on the router over SSH, in the
  // agent's record of the router over the API), so that a job after an agent stopped
  // mid-restore keeps it; only a confirmed restore releases the mark (noteNamed may write it
  // again). A mark that cannot be written is noted for the result's warnings.
  restoreOutcome restoreKept(const base::Context& ctx, bool save, std::vector<std::string>& logs);
  void keepForRestore(const base::Context& ctx);
  // A mark keepForRestore could not write goes into the result's warnings.
  void afterRestore(drivers::DriverResult& r);
  // The outputs of earlier jobs' detached restores, read and told in logs before they go.
  void tellEarlierRestores(const base::Context& ctx, const std::string& dir,
                           std::vector<std::string>& logs);
  // The API slot this job's restore point takes; fails, naming why, when the agent's record of
  // the router cannot be read or every slot holds a backup a failed result named.
  base::Result<int> freeSlot();
  // A command as the login user; a connection gone (its context's end closed it, the router
  // dropped it) is made again first.
  sshcmd::Output runAnew(const base::Context& ctx, std::string_view command);
  // A configure-session script under limits, started only once the router has ended the work
  // the agent gave up on; one the agent gives up on now is noted in turn, its end counted from
  // the latest moment the router can have started it, and that end is put in *until.
  // A detached one runs on the router whatever becomes of the connection (detachedScriptShell).
  sshcmd::Output script(const base::Context& ctx, std::string_view text, const ScriptLimits& limits,
                        base::MonoTime* until = nullptr, bool detached = false);
  // After an apply that failed once the router may have committed part of it: loads the
  // backup file on the apply's channel under a fresh context of the restore's budget.
  void restoreAfterFailedApply(const base::Context& ctx, drivers::DriverResult& r);
  // Why the running configuration does not show the deploy: a read that failed or came back
  // empty, a policy object the artifact sets that the router lacks (by kind and whole name), a
  // path the deploy removed (a delete line, the purge) that the router still holds. Empty when
  // it shows it.
  std::string missingFromDevice(const base::Context& ctx, const client::Artifact& artifact);
  std::optional<std::string> version(const base::Context& ctx, base::Error* lastErr);
  // A read's outcome, noted in heard_ while a collection runs: an SSH command that ended with a
  // status was answered, a refusal too, one whose end never came back was lost; an API request
  // was answered when a reply came, whatever it said.
  sshcmd::Output noted(sshcmd::Output o);
  base::Result<std::string> noted(base::Result<std::string> r);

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
  base::Clock* clock_;
  drivers::RouterWork* work_;
  std::string workKey_;                           // this router's key in work_
  std::vector<std::vector<std::string>> purged_;  // the paths the last apply's purge removed
  std::string preApplyTree_;  // the API's running tree before the apply: the read-back's measure
  std::string tag_;
  int sessions_ = 0;  // configure sessions this job sent: each recorded on the router
  bool routerClear_ =
      false;  // the router showed no session of the agent running since the last look
  bool backupNamed_ = false;        // a failed result named the backup: it stays when the job ends
  int apiSlot_ = 0;                 // the numbered name of the API restore point, 0 when none
  bool restoreMarked_ = false;      // keepForRestore marked the backup
  std::string restoreMarkWarning_;  // keepForRestore could not: for the result's warnings
  // What the reads of the collection running now heard; null outside one.
  drivers::Heard* heard_ = nullptr;
};

// The empty driver.
std::unique_ptr<drivers::Driver> New();

}  // namespace nimbrook::vyos
