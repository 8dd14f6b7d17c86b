#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::frr {

using namespace std::chrono_literals;

// File names inside the SSH user's private directory on the router, each followed by the
// job's tag: a job's backup ("<prefix><tag>.conf"), the text of its Nth load
// ("<prefix><tag>-N.tmp") and the record of that load while it may run ("<prefix><tag>-N").
inline constexpr char kBackupPrefix[] = "nimbrook-frr-backup-";
inline constexpr char kConfigPrefix[] = "nimbrook-frr-config-";
inline constexpr char kWorkPrefix[] = "nimbrook-frr-work-";
// Backups other than a job's own left on the router: at most this many, strays (no result
// named them) pruned first; one a failed result named stays for its stated time all the same.
inline constexpr int kKeptBackups = 5;
// The mark that keeps a named backup is written under a context of its own.
inline constexpr base::Duration kMarkKeptBudget = 30s;

// A load runs under coreutils' `timeout` on the router, itself under sudo so that its KILL
// reaches a root vtysh: TERM after its bound, KILL kLoadKillGrace later. An apply's load is
// bounded by kLoadLimit, and the agent waits kLoadAnswerSlack beyond that for its answer: a
// restore follows one that is cut. A restore's (and a rollback's) reload is what repairs, and
// nothing follows it to repair a reload cut part-way: its bound, kRestoreLoadLimit, only ends a
// runaway, far past any wait of the agent's (FRR 8.4 reloads a 5,000-entry prefix list in about
// 335 s).
inline constexpr base::Duration kLoadLimit = 20s;
inline constexpr base::Duration kRestoreLoadLimit = 1h;
inline constexpr base::Duration kLoadKillGrace = 2s;
inline constexpr base::Duration kLoadAnswerSlack = 3s;
// What may pass between sshd taking the load's exec request and `timeout` starting on the
// router (the shell, sudo).
inline constexpr base::Duration kLoadStartSlack = 5s;

// What a load through the load file gave.
struct Load {
  sshcmd::Output Out;
  // Set only when the load's end never came back (the agent's wait ran out or the connection
  // was cut): it may still run on the router until then, on the driver's clock.
  std::optional<base::MonoTime> Until;
};

// FRR's commands on one SSH connection: vtysh under sudo, whole-configuration loads through a
// file, files read and written under sudo. Used by the driver's task; Close from any thread.
class sshTransport {
 public:
  // clock stamps the loads.
  explicit sshTransport(std::unique_ptr<sshcmd::Runner> runner,
                        base::Clock& clock = base::SystemClock())
      : runner_(std::move(runner)), clock_(clock) {}

  // "sudo vtysh -c '<command>'".
  sshcmd::Output vtysh(const base::Context& ctx, std::string_view command,
                       size_t maxOutput = sshcmd::kMaxOutput);
  // Writes text to the load file of `name` ("<tag>-N"), runs "sudo timeout -k GRACE LIMIT
  // vtysh -f FILE" on it (limit: the router-side bound, whole seconds, at least one), recorded
  // on the router as work that may run until its bound has passed (sshcmd::RecordWorkThenExec),
  // and waits for its end `wait` long (by default past its bound: loadAnswerLimit); returns the
  // load's output and error. The file and the record are removed once the load's end was seen,
  // and left for a later job to find otherwise. A load vtysh ended with status 0 although FRR
  // refused some of its lines (its output says so) is a failure too.
  Load vtyshFile(const base::Context& ctx, std::string_view text, base::Duration limit,
                 std::string_view name, std::optional<base::Duration> wait = std::nullopt);
  // A command as the login user, without sudo.
  sshcmd::Output shell(const base::Context& ctx, std::string_view command);
  sshcmd::Output readFile(const base::Context& ctx, std::string_view path);
  base::Status writeFile(const base::Context& ctx, std::string_view path, std::string_view content);
  // The private directory's path.
  base::Result<std::string> dir(const base::Context& ctx);
  // The full path of a file in the private directory.
  base::Result<std::string> path(const base::Context& ctx, std::string_view name);
  base::Status Close();
  // A command's end was lost on this connection, or no channel opened on it: it is not used
  // for anything that must hold (a restore dials afresh).
  bool lost() const { return lost_; }

 private:
  const sshcmd::Output& note(const sshcmd::Output& out);

  std::unique_ptr<sshcmd::Runner> runner_;
  base::Clock& clock_;
  bool lost_ = false;
};

static_assert(kLoadLimit + kLoadKillGrace + kLoadAnswerSlack <= sshcmd::kCommandLimit);

// The command line of a load of path bounded by limit on the router.
std::string loadCommand(std::string_view path, base::Duration limit);
// The same, recorded on the router in the file `record` before it starts.
std::string recordedLoadCommand(std::string_view path, std::string_view record,
                                base::Duration limit);
// The router-side bound a load gets for limit: whole seconds, at least one.
constexpr base::Duration loadBound(base::Duration limit) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
  return s < 1s ? base::Duration(1s) : base::Duration(s);
}
// How long after sshd took its request a load bounded by limit is over on the router for sure.
constexpr base::Duration loadWaitOut(base::Duration limit) {
  return loadBound(limit) + kLoadKillGrace + kLoadStartSlack;
}
// How long the agent waits for the answer of a load bounded by limit.
constexpr base::Duration loadAnswerLimit(base::Duration limit) {
  return loadBound(limit) + kLoadKillGrace + kLoadAnswerSlack;
}

}  // namespace nimbrook::frr
