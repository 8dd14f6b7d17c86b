#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/rosapi/rosapi.h"

namespace nimbrook::mikrotik {

inline constexpr char kPlatform[] = "mikrotik";
inline constexpr char kSchedulerName[] = "nbrk-safety-rollback";
inline constexpr char kSchedulerInterval[] = "2m";
inline constexpr int kPortPlain = 8728;
inline constexpr int kPortTLS = 8729;

// MikroTik RouterOS over the RouterOS API: one logged-in client per driver, every command one
// after the other on it. RouterOS has no candidate configuration, so a deploy is guarded by a
// dead-man scheduler entry on the router that Commit and Rollback remove. One task uses a
// driver at a time; blocking operations close the client when the caller's context ends.
class Driver final : public drivers::Driver {
 public:
  explicit Driver(base::Clock& clock = base::SystemClock()) : clock_(&clock) {}
  // Dials through gate instead of the process's one (tests).
  Driver(base::Clock& clock, drivers::DialGate& gate) : clock_(&clock), gate_(&gate) {}
  ~Driver() override;

  base::Result<drivers::DriverResult> ApplyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts) override;
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope& scope) override;
  base::Result<drivers::DriverResult> Commit(const base::Context& ctx) override;
  // Port 0 is 8728; 8729 dials TLS verified by the host's roots plus auth.RouterCAFile.
  // Errors: "routeros api connect <host>:<port>: <cause>".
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

  // The snapshot text (export add lines) of every owned row the clean-up, the rollback or the
  // dead-man script may remove, read row by row (rosapi's SaveOwned); *rows gets each as the
  // words an add puts it back with. A menu this router lacks has no rows; any other failed read
  // fails it (a snapshot that misses a menu could not bring it back). "not connected" without
  // a client.
  base::Result<std::string> snapshotFilterRules(const base::Context& ctx,
                                                std::vector<rosapi::SavedRow>* rows = nullptr);
  // The restore point of the last apply as snapshot text; empty when there is none.
  std::string preApplySnapshot() const;
  // How long a restore of the last apply may take: at least the apply's own time limit.
  base::Duration restoreBudget() const;
  bool safetyActive() const { return safetyActive_; }
  // What the result says of an armed dead-man entry the driver did not see removed: "stays
  // armed" only when the router's last word about it showed it there (its creation answered,
  // or a print since); otherwise what the router answered: nothing before it cut the
  // connection, nothing before the agent stopped waiting, or a removal answered as done.
  std::string armedNote() const;
  const std::shared_ptr<rosapi::Client>& api() const { return api_; }

 private:
  // The restore point of the last apply, kept until it was restored in full.
  struct Snapshot {
    std::vector<rosapi::SavedRow> rows;  // what a restore adds back, each with its export line
    // Artifact lines that ran and that putting the rows back does not undo.
    std::vector<std::string> beyond;
  };

  // How one operation reaches the router: its context, the cancel watch armed on the client in
  // use, and the one fresh dial it may make when that client falls out of step.
  struct Link {
    const base::Context& ctx;
    drivers::CancelWatch& watch;
    bool redialed = false;
    std::optional<base::Error> lost;  // why the redial failed: every later step fails with it
  };

  base::Result<std::shared_ptr<rosapi::Client>> dial(const base::Context& ctx);
  drivers::CancelWatch watch(const base::Context& ctx) const;
  // The client the next step of l's operation sends on. One out of step (a reply cut off or
  // late) is closed and dialled afresh under l.ctx, once per operation, with l.watch moved to
  // the new client; past that its commands fail at once with why, so a dead router costs one
  // word bound and one dial inside the operation's context. A client closed because l.ctx
  // ended is handed back as it is: its commands fail with the context's error.
  base::Result<rosapi::Client*> live(Link& l);
  // Runs step on live(l)'s client, or fails with why there is none.
  template <class F>
  auto onLive(Link& l, F&& step) -> std::invoke_result_t<F, rosapi::Client&> {
    auto c = live(l);
    if (!c) return base::Fail(c.error());
    return step(**c);
  }
  base::Result<base::WallTime> readRouterClock(Link& l);
  // Removes the dead-man entry under ctx. What its prints showed (or the removal it sent
  // without seeing the outcome) is kept in doubt_.
  base::Status disarmSafety(const base::Context& ctx);
  // One RemoveScheduler on the current client, keeping what it showed in doubt_; success clears
  // safetyActive_.
  base::Status removeEntry(const base::Context& ctx);
  // disarmSafety under a budget of its own from the background, never merely the caller's: a
  // removal that went out is then always seen through (and, in a restore, followed by the
  // restore), even when the caller's context ends meanwhile. The caller's watcher closes only
  // the client current when its call began, so a first attempt blocked on it ends and the
  // disarm goes on over a new connection.
  base::Status disarmOnOwnBudget();
  // The context what follows a disarm runs under: ctx while it lasts; once ctx ended during the
  // disarm, a fresh one of the restore budget (the entry is gone, or may be, so the restore is
  // all that undoes the deploy), with a job-log line saying so.
  std::pair<base::Context, base::Context::CancelFunc> afterDisarm(const base::Context& ctx,
                                                                  std::vector<std::string>& logs);
  base::Status reconnectForDisarm(const base::Context& ctx);
  // The one restore of the pre-apply snapshot, for a failed apply and Rollback alike: dials
  // afresh when the connection is gone, removes the dead-man entry (it would remove what the
  // restore puts back) on its own budget, then clears the owned rows and adds the saved ones,
  // watched on the client it runs on. A ctx that has ended before it starts (shut-down) or a
  // router that cannot be dialled sends nothing and leaves the entry as it is; once the disarm
  // has started, the restore follows it whenever the router can still be reached, under a fresh
  // context if ctx ended meanwhile. What it did goes to the job log; a complete restore drops
  // the restore point, any other leaves it in res.RestorePoint as well.
  rosapi::RestoreResult restore(const base::Context& ctx, drivers::DriverResult& res);
  base::Result<drivers::DriverResult> failAndRestore(const base::Context& ctx,
                                                     drivers::DriverResult& res,
                                                     std::string message, bool retryable);
  // The stale-session lines; fails when the sessions could not be read.
  base::Result<std::vector<std::string>> detectGhostSessions(Link& l);
  // Every row a deploy's clean-out removes (rosapi::CleanedRow), read row by row.
  base::Result<std::vector<rosapi::SavedRow>> cleanedRows(Link& l);
  // The peer's row for the queries, chosen as the reset chooses its connections: the main
  // routing table's session for the peer (RouterOS 7), under a connection to the peer's address
  // or a listen range the peer came in by, with that connection; on RouterOS 6, which has no
  // connection menu, the /routing/bgp/peer row (V6). Addresses are compared parsed. "peer not
  // present" for op when the main table has no session for it; a failure naming them when only
  // other tables hold it, when a link-local peer is on more than one interface, or when several
  // of its main-table sessions leave no single established one.
  struct PeerRow {
    rosapi::Row Row;
    rosapi::Row Connection;
    bool V6 = false;
  };
  base::Result<PeerRow> findSession(Link& l, std::string_view op, const std::string& peer);

  base::Clock* clock_;
  drivers::DialGate* gate_ = nullptr;  // nullptr: DefaultDialGate()
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::shared_ptr<rosapi::Client> api_;
  bool safetyActive_ = false;
  // Why the entry's state is not what safetyActive_ says for certain, in the words of what the
  // router answered: the creation went out unanswered; a removal went out and the router cut
  // the connection before any answer, or ended the session in its answer ("!fatal"); a
  // removal's answer had not come when the agent stopped waiting (a busy router answers late);
  // the router answered a removal as done, and no look after it was answered.
  enum class Doubt {
    None,
    Creation,
    RemovalUnanswered,
    RemovalEnded,
    RemovalLate,
    RemovalAnswered
  };
  Doubt doubt_ = Doubt::None;
  std::optional<base::WallTime> applyStartedRouterTime_;
  // What the last apply's context allowed when it started; none without a deadline.
  std::optional<base::Duration> applyLimit_;
  std::optional<Snapshot> preApply_;
};

// A fresh driver on the system clock, as the platform table makes it.
std::unique_ptr<drivers::Driver> New();

// Small readers shared by the operations.
int64_t atoiOrZero(std::string_view s);
// "YYYY-MM-DD HH:MM:SS", read as UTC; nothing when the text is not in that form.
std::optional<base::WallTime> parseRouterTime(std::string_view s);
std::string formatRouterTime(base::WallTime t);
std::string mtFirstNonEmpty(const rosapi::Row& row, std::initializer_list<const char*> names);
std::string mtSessionState(const rosapi::Row& session);
// A RouterOS 6 peer state ("established", "openconfirm", ...) in the words every driver reports
// ("Established", "OpenConfirm"); any other text unchanged.
std::string mtPeerState(std::string_view state);
// Whole seconds of a RouterOS duration, in unit words ("1w4d1h16m55s", "4s70ms") or with a
// clock part ("01:22:53", "2d11:00:12"); 0 for a form it does not know.
int64_t mtParseDurationSeconds(std::string_view s);
std::string needsRecreate(std::string_view note);
std::vector<std::string> buildAddArgs(const rosapi::Row& row);
// The session each connection row reports, by its place in conns: one of the connection's own
// sessions (named after it, the longest name winning where names nest; or printing it as its
// "connection") with the connection's own peer address, compared parsed, an established one
// first. nullptr where there is none (a listen range, RouterOS 6's peer rows). Never another
// connection's session to the same address (another VRF's).
std::vector<const rosapi::Row*> connectionSessions(const rosapi::Rows& conns,
                                                   const rosapi::Rows& sessions);
// The sessions that came in through each listening range (a connection whose remote address
// covers more than one), by the connection's place in conns: one per peer address inside the
// range, an established one first, in session order. Empty for every other connection.
std::vector<std::vector<const rosapi::Row*>> rangeSessions(const rosapi::Rows& conns,
                                                           const rosapi::Rows& sessions);
// RouterOS 6 runs a VRF's BGP in an instance of its own (/routing/bgp/instance), whose
// routing-table says where its peers belong; a peer row names its instance, and one that names
// none is "default"'s.
class V6Instances {
 public:
  explicit V6Instances(const rosapi::Rows& instances);
  // The peer row's instance name.
  static std::string InstanceOf(const rosapi::Row& peer);
  // The routing table of the peer row's instance: empty for the main one ("main" or none set);
  // nothing when the instance is not listed.
  std::optional<std::string> TableOf(const rosapi::Row& peer) const;

 private:
  std::map<std::string, std::string> tables_;
};
// The cancel-rollback guard's comparison: the rows the clean-out removes (rosapi::CleanedRow)
// that the router holds against those the artifact's add lines write, object by object ("chain
// nbrk-in", "num-list L", "community-list L", "address-list L", "ipv6 address-list L", "bgp
// connection N", "bgp template N"), each row by the attributes the artifact wrote. Lines the
// clean-out does not take back go to Warnings. Fails with the first line the applier would
// refuse ("apply line [<line>]: <why>").
base::Result<drivers::DiffResult> compareCleanedRows(std::string_view artifactText,
                                                     const std::vector<rosapi::SavedRow>& held);
// What a post-deploy read of the rows the clean-out removes shows the deploy did not do, empty
// when nothing: the first object (as compareCleanedRows names it) the artifact's add lines
// write that the router does not hold, or one it holds that they do not write, which the
// clean-out or the artifact removed. An artifact the applier cannot read is said so.
std::string postDeployMismatch(std::string_view artifactText,
                               const std::vector<rosapi::SavedRow>& held);
// The rows of a snapshot the clean-out removes that the artifact's add lines do not put back,
// each as rosapi::RowName calls it; nothing when the artifact cannot be read.
std::vector<std::string> rowsNotPutBack(std::string_view artifactText,
                                        const std::vector<rosapi::SavedRow>& saved);
// The on-event script of the dead-man scheduler entry.
std::string safetyScript();
// Router text made safe for errors, logs and warnings (values after key/secret/password).
std::string redact(std::string_view text);
base::Error redact(const base::Error& e);
// Whether an attribute holds a secret: drivers::SecretName, the text masker's own rule
// ("tcp-md5-key", "auth-key", "ospf.key", "passphrase", "static-key-0"; never "public-key").
bool secretAttribute(std::string_view name);
// A restore-point line: the saved row's export add line with the value of every secret
// attribute replaced by drivers::kRedacted, and nothing else changed, so it stays one whole
// line the router's terminal takes (once the masked values are typed in).
std::string restorePointLine(const rosapi::SavedRow& row);
// The restore point as it goes with a result (and into the job's file): comment lines that say
// what pasting it into the router's terminal does, then a restorePointLine per saved row. A row
// the router holds, or may hold, as the restore left it (now: rosapi::RestoreResult::Now) is a
// comment saying so, so pasting adds only rows the router lacked; with now empty (nothing was
// tried) that is not known, and the header says so.
std::vector<std::string> restorePointFile(const std::vector<rosapi::SavedRow>& rows,
                                          const std::vector<rosapi::RestoreResult::Held>& now);

}  // namespace nimbrook::mikrotik
