#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/frr/kernel_addrs.h"
#include "internal/drivers/frr/kernel_routes.h"
#include "internal/drivers/frr/managed_names.h"
#include "internal/drivers/frr/ssh.h"
#include "internal/drivers/redact.h"

// The FRRouting driver: SSH to the router, every routing command through `sudo vtysh`. Deploys
// keep a backup of the running configuration in the SSH user's private directory, purge stale
// managed objects, load the artifact with `vtysh -f`, and save only on Commit.
namespace nimbrook::frr {

inline constexpr char kPlatform[] = "frr";
// The restore after a failed apply, and a Rollback with less than this left of the caller's
// time, run under a fresh context of this budget (never on what is left of a job's time-out,
// which would cut a reload off halfway). It holds a dial, the wait for an apply's load whose
// end was not seen, every command a Rollback runs at its own limit, and still leaves the wait
// for the reload's end at least kReloadWaitAtLeast; what follows the reload is kept out of that
// wait. The reload itself is never cut by it (see kRestoreLoadLimit): when the wait ends first,
// the result says the reload may still run.
inline constexpr base::Duration kRestoreBudget = std::chrono::minutes(15);
// FRR 8.4 reloads a 5,000-entry prefix list in about 335 s.
inline constexpr base::Duration kReloadWaitAtLeast = std::chrono::minutes(8);

// The managed objects of a running configuration, each list in first-appearance order.
struct managedObjects {
  std::vector<std::string> RouteMaps, PrefixListsV4, PrefixListsV6, CommunityStandard,
      CommunityExpanded, CommunityLarge, ASPathLists;
  // The entries of the managed route maps as "NAME ACTION SEQUENCE".
  std::vector<std::string> RouteMapEntries;
};

managedObjects enumerateManagedObjects(std::string_view cfg);
// One "no ..." line per managed object, joined by "\n"; empty when there is none. A managed
// route map is emptied entry by entry, never deleted whole (see the definition).
std::string buildManagedPurgeLines(std::string_view cfg);
// What a post-deploy read of the running configuration shows the deploy did not do, empty when
// nothing: a route-map entry, prefix list, community, large-community or AS-path list the
// artifact defines that the text does not hold by its whole name, or one the artifact's "no"
// lines or the purge lines removed whole that it still holds and the artifact does not define
// again. A blank text checked nothing and is said so.
std::string postDeployMismatch(std::string_view running, std::string_view artifact,
                               std::string_view purge);
// Names of the daemons, in the order given, that the "show daemons" output does not list as a
// word of its own.
std::vector<std::string> missingDaemons(std::string_view out, const std::vector<std::string>& want);
// Router text made fit for logs and results: the masking rule every driver shares.
inline std::string redactSecrets(std::string_view text) { return drivers::RedactSecrets(text); }
// A running configuration as vtysh -f accepts it back: the lines before the first "!" line
// ("Building configuration...", "Current configuration:") dropped.
std::string loadableConfig(std::string_view running);

// How a running configuration differs from the one wanted, line by line, each line named
// with the block lines that hold it ("router bgp 65001 > address-family ipv4 unicast > ...").
// What FRR rewrites by itself does not count: the header, comment lines, the "frr version"
// line, block ends, and the order of lines within a block and of the blocks.
struct configDifference {
  std::vector<std::string> Left;     // the router runs them, the wanted configuration has not
  std::vector<std::string> Missing;  // the wanted configuration has them, the router does not
  bool empty() const { return Left.empty() && Missing.empty(); }
};
configDifference compareConfigs(std::string_view want, std::string_view have);

// What a restore loads over the running configuration to bring the backup back: the purge of
// each managed object that differs from the backup's, then every line of the backup that the
// running configuration does not hold as it is or that the purge removes, in the backup's
// order, each with the block lines that hold it and the lines that close those blocks. Lines
// the router holds as they are change nothing when loaded again, and make large tables slow;
// but a block whose lines act together (an interface's addresses) goes whole, in order, when
// any of its lines is missing or changed.
struct restoreLoad {
  std::string Text;
  size_t PurgeLines = 0, BackupLines = 0;
};
restoreLoad buildRestoreLoad(std::string_view backup, std::string_view running);

// The longest line, in bytes without its newline, that the FRR release named by a "show
// version" output reads in one piece: releases before 10.6 (and an output that names none)
// read lines into a 4,096-byte vty buffer, where a longer line makes vtysh -f wait forever.
// None: the release answers a longer line with "% Command is too long.".
std::optional<size_t> vtyLineLimit(std::string_view showVersion);
// The first line of text longer than limit, as "line N (L bytes): <its start>"; empty when
// there is none.
std::string overlongLine(std::string_view text, size_t limit);
// What FRR answers a line longer than its vty buffer with.
inline constexpr std::string_view kCommandTooLong = "% Command is too long.";

class Driver final : public drivers::Driver {
 public:
  // Makes the connection of Connect; tests give their own.
  using Dialer = std::function<base::Result<std::unique_ptr<sshcmd::Runner>>(
      const base::Context&, const drivers::Target&, const drivers::AuthProfile&)>;
  struct Options {
    Dialer dial;  // empty: SSH as the profile says
    base::Clock* clock =
        nullptr;          // the daemon check's and the loads' waits; empty: the system clock
    sshcmd::Options ssh;  // limits and gate of the SSH dial
    // The router-side bounds (whole seconds) of an apply's load and of a restore's reload (the
    // latter only against a runaway).
    base::Duration loadLimit = kLoadLimit;
    base::Duration restoreLoadLimit = kRestoreLoadLimit;
    // The name of this job's files on the router; empty: a new one (sshcmd::NewJobTag).
    std::string tag;
    // How often a load of the agent that still runs on the router is looked at while waiting.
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

 private:
  struct daemonCheck {
    std::string warning;
    std::optional<std::string> error;
  };
  daemonCheck assertDaemonsUp(const base::Context& ctx, const std::vector<std::string>& names);
  drivers::CancelWatch watch(const base::Context& ctx);
  // The required daemons that "show daemons" does not list, with its output; nullopt when all
  // are there or the command failed.
  std::optional<std::string> daemonsGone(const base::Context& ctx);
  // What a restore of the backup came to.
  struct restored {
    sshcmd::Output load;                  // the reload
    std::optional<base::MonoTime> until;  // the reload's end was not seen: it may run till then
    bool readBack = false;                // diff, kernel and dangling hold the read-back
    std::optional<base::Error> unread;    // the read-back failed
    configDifference diff;                // the read-back against the backup
    // The kernel's addresses against the ones it held before the apply, after any repair, and
    // the routes recorded then that it lacks.
    std::vector<std::string> kernel;
    std::vector<std::string> repaired;  // subnets whose addresses were removed and added back
    // Addresses FRR does not own that the deploy lost, each with how to put it back: named in
    // the result's warnings whatever the restore came to.
    std::vector<std::string> lost;
    std::vector<std::string> dangling;  // bindings to route maps the read-back lacks
    // The router runs the pre-apply configuration, the kernel's addresses and routes included.
    bool matches() const { return readBack && diff.empty() && kernel.empty(); }
  };

  base::Clock& clock() const;
  std::unique_ptr<sshTransport> newTransport(std::unique_ptr<sshcmd::Runner> runner);
  // The wall-clock time of a moment on the driver's monotonic clock, rounded up to the second.
  base::WallTime wallTime(base::MonoTime t) const;
  // vtysh -f of text bounded on the router by limit, waited for `wait` (default: past the
  // bound), then one look at the daemons: one that died during the load (bgpd can) makes the
  // load a failure even when vtysh itself exited 0. A load whose end was not seen is marked in
  // the router's work table until its bound has passed. Callers wait out earlier work first
  // (awaitRouterWork): never two loads at once, the second would race the first's lines.
  Load load(const base::Context& ctx, std::string_view text, base::Duration limit,
            std::optional<base::Duration> wait = std::nullopt);
  // The job's tag, made on first use.
  const std::string& tag();
  // Loads what brings backupText back over the configuration running now (buildRestoreLoad),
  // bounded on the router only against a runaway and waited for as long as ctx allows.
  Load reload(const base::Context& ctx, std::string_view backupText,
              std::vector<std::string>& logs);
  // How long the agent waits for a restore's reload: what ctx leaves after what follows it.
  base::Duration restoreWait(const base::Context& ctx) const;
  // Waits until no load of the agent that the router records (of this job or an earlier one,
  // of this agent process or another) runs there, noting the wait in logs; fails, having
  // loaded nothing, when ctx ends first or cannot last that long. Not asked again while
  // nothing this driver gave up on can run since the last look.
  base::Status awaitRouterWork(const base::Context& ctx, std::string_view next,
                               std::vector<std::string>& logs);
  // The kernel's IPv4 addresses (`ip -o -4 addr show`).
  base::Result<kernelAddrs> readKernel(const base::Context& ctx);
  // The kernel's addresses against those held before the apply, looked at again a little
  // later while they differ; the listing of the last look into seen.
  base::Result<kernelDifference> kernelNow(const base::Context& ctx, kernelAddrs& seen);
  // After a restore's read-back: the kernel's addresses against those held before the apply,
  // put right as planRepair says, then looked at again.
  void checkKernel(const base::Context& ctx, restored& out, std::vector<std::string>& logs);
  void checkAddresses(const base::Context& ctx, restored& out, std::vector<std::string>& logs);
  // The routes recorded before the apply against the kernel's now: each one missing named.
  void checkRoutes(const base::Context& ctx, restored& out, std::vector<std::string>& logs);
  // The kernel's routes of a family through routeIfs_ (routesCommand); a route through them in
  // a form not understood fails the read.
  base::Result<routeRead> readRoutes(const base::Context& ctx, int family);
  // Notes whether a result names the backup (a failed one tells the operator to restore from
  // it): such a backup is marked kept on the router for its stated time, and r says until when.
  void noteNamed(drivers::DriverResult& r);
  // Prunes other jobs' backups down to `keep` (sshcmd::PruneCommand: strays first, never one
  // whose keep mark holds, never this job's own).
  void pruneBackups(const base::Context& ctx, int keep);
  // Writes the backup text to path once what earlier jobs left is cleaned up and the space left
  // there holds it with room to spare (sshcmd::MakeRoomForBackup); fails, leaving no file, with
  // why in words, the agent's own files there, and the router's output after a newline.
  base::Status writeBackup(const base::Context& ctx, const std::string& path, std::string_view text,
                           std::vector<std::string>& logs);
  // Marks the backup kept before a restore of it starts, so that a job after an agent stopped
  // mid-restore keeps it; a mark that cannot be written only adds a warning.
  void keepForRestore(const base::Context& ctx, std::vector<std::string>& warnings);
  // A confirmed "restored" releases the mark keepForRestore wrote (noteNamed may write it again).
  void releaseRestored(const base::Context& ctx, const drivers::DriverResult& r);
  // The backup text reloaded, then read back (unless the reload may still run).
  restored restoreBackup(const base::Context& ctx, std::string_view backupText,
                         std::vector<std::string>& logs);
  // The SSH connection Connect makes, with Connect's errors.
  base::Result<std::unique_ptr<sshcmd::Runner>> dialSSH(const base::Context& ctx);
  // A new connection in place of one the cancel watcher closed or on which a command's end
  // was lost; none needed is no error.
  base::Status redialIfClosed(const base::Context& ctx);
  // After a failed load: the backup restored under a fresh context of the restore budget, on
  // a new connection when the old one is closed or lost. Its outcome goes into r.
  void restoreAfterFailedApply(const base::Context& ctx, std::string_view backupText,
                               const std::string& backupPath, drivers::DriverResult& r);
  base::Result<drivers::DriverResult> rollback(const base::Context& ctx);
  base::Result<drivers::DriverResult> applyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts);

  Options opts_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::unique_ptr<sshTransport> transport_;
  bool hasBackup_ = false;
  // The purge lines the last apply loaded ahead of its artifact: what the post-deploy
  // validation checks is gone.
  std::string purged_;
  std::atomic<bool> closed_{false};  // the cancel watcher closed transport_
  // A Commit's "write memory" went out and its end was not seen: the startup configuration
  // may hold the deployed configuration.
  bool saveUnsure_ = false;
  std::string tag_;
  int loads_ = 0;             // loads this job sent: each has a file and a record of its own
  bool routerClear_ = false;  // the router showed no load of the agent running since the last look
  std::string version_;       // "show version" as Connect read it
  std::string backupPath_;    // this job's backup on the router, once written
  bool backupNamed_ = false;  // a failed result named it: it stays when the job ends
  bool restoreMarked_ = false;  // keepForRestore marked it
  // The kernel's addresses of the interfaces the artifact touches, as it held them before the
  // apply: what a restore must leave.
  std::vector<subnetAddrs> kernelHeld_;
  kernelAddrs kernelBefore_;  // every address of their interfaces then, FRR's or not
  // The kernel's routes through the interfaces the artifact touches, before the apply: the
  // operator's (neither the kernel's nor FRR's), and FRR's (unless more than were read).
  std::set<std::string, std::less<>> routeIfs_;
  std::vector<int> routeFamilies_;
  std::vector<kernelRoute> routesHeld_, frrRoutesHeld_;
};

// The empty driver.
std::unique_ptr<drivers::Driver> New();

}  // namespace nimbrook::frr
