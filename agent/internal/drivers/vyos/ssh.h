#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::vyos {

using namespace std::chrono_literals;

inline constexpr char kScriptTemplate[] = "/opt/vyatta/etc/functions/script-template";
inline constexpr char kConfigBoot[] = "/config/config.boot";
// Files inside the SSH user's private directory on the router, each followed by the job's tag
// and ".conf": the backup, the second copy a restore loads when the first load failed, and the
// running configuration as a restore left it, saved as the backup was (the read-back). Each
// configure session is recorded there while it may run ("<prefix><tag>-N").
inline constexpr char kBackupPrefix[] = "nimbrook-vyos-backup-";
inline constexpr char kRollbackPrefix[] = "nimbrook-vyos-rollback-";
inline constexpr char kCheckPrefix[] = "nimbrook-vyos-restored-";
inline constexpr char kWorkPrefix[] = "nimbrook-vyos-work-";
// A session run detached from the connection keeps its script and its output there, as
// "<prefix><tag>-N.sh" and "<prefix><tag>-N.out".
inline constexpr char kSessionPrefix[] = "nimbrook-vyos-session-";
// Backups other than a job's own left on the router: at most this many, strays (no result
// named them) pruned first; one a failed result named stays for its stated time all the same.
inline constexpr int kKeptBackups = 5;
// What the agent waits for one configure-session script.
inline constexpr base::Duration kScriptLimit = 120s;
// The router ends a script on its own (coreutils timeout: TERM to the whole process group, KILL
// 5 s later), within the agent's wait: a script the agent gave up on, by a time-out, a cancel or
// a lost connection, which closes only the channel and leaves the shell running, is gone by the
// bound, its kill grace and a slack after the router took the exec request.
inline constexpr base::Duration kScriptBound = 110s;
inline constexpr base::Duration kScriptKillAfter = 5s;
inline constexpr base::Duration kScriptSlack = 5s;
static_assert(kScriptBound + kScriptKillAfter + kScriptSlack <= kScriptLimit);

// The figures of a script's time (whole seconds); tests shorten them.
struct ScriptLimits {
  base::Duration Wait = kScriptLimit;   // the agent's wait, from the call
  base::Duration Bound = kScriptBound;  // the router's, from the script's start
  base::Duration KillAfter = kScriptKillAfter;
  // Past the bound and its grace: the shell's children gone, the exit on its way.
  base::Duration Slack = kScriptSlack;
};
// A restore's load and commit is never cut where nothing follows to repair it: cut halfway it
// leaves the router between two configurations. The router ends it only as a runaway, an hour
// on, far past any wait of the agent (VyOS commits policy through FRR's reload, which slows
// faster than the table grows). The agent waits for it within the restore's budget; when that
// wait ends first, the router's mark is kept to the runaway bound's end.
inline constexpr ScriptLimits kRestoreScript{
    .Wait = 340s, .Bound = 3600s, .KillAfter = 5s, .Slack = 5s};
static_assert(kRestoreScript.Bound >= 10 * kRestoreScript.Wait);
static_assert(kRestoreScript.Wait > kScriptLimit);
// Printed by a configure-session script for each step that failed, then the step's name.
inline constexpr char kStepFailedMarker[] = "NIMBROOK-STEP-FAILED ";
// Printed by a configure-session script as its last line: the script ran to its end.
inline constexpr char kScriptDoneMarker[] = "NIMBROOK-SCRIPT-DONE";
// Printed by the apply script right before its commit: from here on the running
// configuration may have changed.
inline constexpr char kCommitStartMarker[] = "NIMBROOK-COMMIT-START";
// The script runner's exec request: the login user's shell reading the script from standard
// input, as a plain (non-login) shell, under timeout so that the router ends it by itself:
// "exec timeout -k 5 110 \"$SHELL\" -s" with the default limits.
std::string scriptShell(const ScriptLimits& limits = {});
// The same for a session recorded on the router in the file record: timeout's command line
// carries the record's name ("env NIMBROOK_WORK=<name>"), so that the record names it.
std::string recordedScriptShell(std::string_view record, const ScriptLimits& limits = {});
// The last line of a script a detached session reads from its file: the file arrived whole.
inline constexpr char kScriptFileEnd[] = "# NIMBROOK-SCRIPT-FILE-END";
// A recorded session that no lost connection can end: the script on standard input is first
// written to files + ".sh" (refused, exit 125, unless it arrived whole), then run by the recorded
// shell in a session of its own (setsid), reading that file, its output going to files + ".out";
// the command waits for it and prints that output. A connection that drops leaves the session
// running to its end, with nothing of it on the channel to fail a write on.
std::string detachedScriptShell(std::string_view record, std::string_view files,
                                const ScriptLimits& limits = {});

struct timing {
  std::string cmd;
  base::Duration dur{};
};

// VyOS's commands on one SSH connection: timed single commands, configure-session scripts
// through the login shell with the script template, files in ~/.nimbrook. The owning task only.
class sshTransport {
 public:
  // clock times the commands for the profile.
  explicit sshTransport(std::unique_ptr<sshcmd::Runner> runner,
                        base::Clock& clock = base::SystemClock())
      : runner_(std::move(runner)), clock_(&clock) {}

  // A command bounded by 25 s; its label and duration join the timings whatever the outcome.
  sshcmd::Output run(const base::Context& ctx, std::string_view command,
                     size_t maxOutput = sshcmd::kMaxOutput);
  sshcmd::Output runWithStdin(const base::Context& ctx, std::string_view command,
                              std::string_view input);
  // "source <template>\n" + script + "\nexit\n" on the login shell's standard input, bounded
  // by the limits' wait and by ctx, and on the router by their bound. A shell that ended
  // unsuccessfully after writing to standard output is not an error here: the caller reads the
  // markers in the output. A failed shell with nothing on standard output, or one the agent
  // stopped waiting for: "script: %w\n%s"; an exec request the router refused:
  // "start shell: %w". StartedWithin is the runner's.
  // With a record path, the session is recorded there (recordedScriptShell); with files as
  // well, it runs detached from the connection (detachedScriptShell) and removes its script file
  // as its last step.
  sshcmd::Output runScript(const base::Context& ctx, std::string_view script,
                           const ScriptLimits& limits = {}, std::string_view record = {},
                           std::string_view files = {});
  sshcmd::Output readFile(const base::Context& ctx, std::string_view path);
  base::Status writeFile(const base::Context& ctx, std::string_view path, std::string_view content);
  // The private directory's path.
  base::Result<std::string> dir(const base::Context& ctx);
  // "label=Nms ..." longest first; empty when nothing ran.
  std::string profile() const;
  base::Status close();

  const std::vector<timing>& timings() const { return timings_; }

 private:
  std::vector<timing> timings_;
  std::unique_ptr<sshcmd::Runner> runner_;
  base::Clock* clock_;
};

// True when the command never ran on the router: its session could not be opened (the
// connection is gone) or the router refused the request.
bool neverStarted(const sshcmd::Output& out);
// True when the command may still run on the router: it started, and the agent stopped
// waiting (a time-out, a cancel, a lost connection) before the router reported its end.
bool mayStillRun(const sshcmd::Output& out);

std::string shortCmd(std::string_view command);
// The first configure-session failure marker in the output, in the fixed order; empty when none.
std::string sessionFailure(std::string_view output);

}  // namespace nimbrook::vyos
