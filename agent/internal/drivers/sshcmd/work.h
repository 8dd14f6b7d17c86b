#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/router_work.h"
#include "internal/drivers/sshcmd/sshcmd.h"

// Work the agent leaves running on a router (a load, a configure session it stopped waiting
// for) is recorded on the router itself, in a file of the private directory written by the
// command that starts the work: its process id, that process's start, its runaway deadline on
// the router's clock, and a word its command line holds. A later job, of this agent process or
// of one started after it, reads the records there before it changes anything, so a restart
// forgets nothing and a job sees the work end as soon as it has.
namespace nimbrook::sshcmd {

// What a later job does about work a result says may still run on the router.
inline constexpr char kLaterJobsWait[] =
    "a later deploy or rollback on this router sends nothing there while it runs: it waits for "
    "its end when its own time allows, and fails at once otherwise";

// One record as the router holds it.
struct WorkRecord {
  std::string Name;  // the file's name in the private directory
  int64_t Pid = 0;
  std::string Start;     // field 22 of /proc/PID/stat when the work began
  int64_t Deadline = 0;  // Unix seconds on the router's clock: stopped there by then
  std::string Tag;       // text of the process's command line
};

// What the router showed of a recorded process.
enum class WorkSeen {
  Running,  // the process with that id, start and command line is there
  Ended,    // it is not (or the record is not one the agent wrote)
  Hidden,   // this login cannot see it (/proc mounted with hidepid): it may run until its deadline
};

struct RouterWorkItem {
  WorkRecord Record;
  WorkSeen Seen = WorkSeen::Ended;
};

struct RouterWorkState {
  std::optional<int64_t> Now;  // the router's clock, Unix seconds
  std::vector<RouterWorkItem> Work;
};

// The command line that records the work of `command` in file, then runs it in place of the
// shell (exec), so that the recorded process is the work itself. The deadline is the router's
// clock plus bound; tag is a text of command's command line once it runs. Nothing runs when
// the record cannot be written (exit status 125).
std::string RecordWorkThenExec(std::string_view file, base::Duration bound, std::string_view tag,
                               std::string_view command);
// The check of every record named prefix* in dir, as the login user (no sudo): the router's
// clock, whether this login sees other users' processes, and for each record what /proc shows
// of its process.
std::string WorkCheckCommand(std::string_view dir, std::string_view prefix);
// What the check printed. Never fails: a record it cannot read back counts as ended, a process
// whose look is missing as hidden.
RouterWorkState ParseWorkCheck(std::string_view out);

// The mark beside a file a failed result named (its path with this appended): the router's
// clock, in Unix seconds, until which no job of the agent removes that file.
inline constexpr char kKeepMarkSuffix[] = ".keep";

// Marks path kept for `keep` from the router's clock now, and prints that time (Unix seconds).
// Run as the login user.
std::string KeepCommand(std::string_view path, base::Duration keep);
// The time KeepCommand printed; nullopt when out holds none.
std::optional<base::WallTime> ParseKeptUntil(std::string_view out);
// Marks path, a backup a failed result named, kept on the router for drivers::kNamedBackupKept
// (run: one command as the login user). Gives what the result says of it: drivers::KeptNote, or,
// when the mark could not be written, what a later job may do to the file.
std::string MarkKept(const std::function<Output(std::string_view)>& run, std::string_view path,
                     int keptBeside);

// Prunes, in dir, the files named prefix*suffix other than own until at most keep of them are
// left: first the strays (no keep mark: no result named them), oldest first, then those whose
// mark has passed on the router's clock, oldest first. One whose mark still holds is never
// removed, so more than keep may stay; it counts all the same, so strays go first. Age is the
// file's modification time on the router's clock, never the agent's stamp in a name (the
// agent's clock may have run ahead and been set back). A mark goes with its file, and one whose
// file has gone goes too. Run as the login user, the owner of dir; a subshell of its own, so
// other commands may follow.
std::string PruneCommand(std::string_view dir, std::string_view prefix, std::string_view suffix,
                         std::string_view own, int keep);

// Partial files a job cut short left, removed before a backup is written (with PruneCommand, the
// clean-up a job cut before its end never ran): the writes of other jobs in flight when they
// stopped (prefix*suffix.tmp), and their empty files of that name without a mark that holds.
// Run as the login user.
std::string CleanUpCommand(std::string_view dir, std::string_view prefix, std::string_view suffix,
                           std::string_view own);

// One kind of temporary the agent writes in its private directory: prefix, then a job's part
// (its tag, perhaps "-N"; letters, digits and "-" only), then suffix. With a record prefix, a
// file whose record (record prefix + the same part) is there belongs to work that may still
// read it, and stays.
struct TempKind {
  std::string prefix, suffix, record;
};

// What writes a job cut short left of the given kinds, removed (with CleanUpCommand): only
// regular files of exactly such a name directly in dir; links, directories and other names
// stay. Run as the login user, the owner of dir, when no write of the job is in flight; a
// subshell of its own, so other commands may follow.
std::string StrayTempsCommand(std::string_view dir, const std::vector<TempKind>& kinds);

// One file of the private directory as the router lists it.
struct RouterFile {
  std::string Name;
  int64_t Bytes = 0;
  int64_t Modified = 0;              // Unix seconds on the router's clock
  std::optional<int64_t> KeptUntil;  // its keep mark, when it has one that reads as a time
};

// The space where the agent writes, and what of it the agent's own files take.
struct RouterSpace {
  std::optional<int64_t> Now;           // the router's clock, Unix seconds
  std::optional<int64_t> AvailableKiB;  // left for a non-root user (df -Pk), not root's reserve
  std::optional<int64_t> Measured;      // bytes of the file measured, when one was named
  std::vector<RouterFile> Files;        // the directory's files, marks aside, by name
};

// The look at dir: the router's clock, `df -Pk` of dir, every file there with its size and time
// and every keep mark, and the size of measure when not empty (a file the backup copies). Run as
// the login user.
std::string SpaceCommand(std::string_view dir, std::string_view measure = {});
// What SpaceCommand printed. Never fails: a line it does not know is skipped, a figure missing
// stays unset.
RouterSpace ParseSpace(std::string_view out);

// Bytes a backup of `bytes` needs free before it is written: itself, as much again twice for
// what a restore of it writes beside it (its reload or second copy, its read-back), and a spare.
int64_t BackupRoomNeeded(int64_t bytes);

// The files of space's listing named prefix* (the agent's own), largest first, each with its
// size and, for a kept one, until when: "NAME (N KiB, kept until T)"; empty when none.
std::string OwnFilesText(const RouterSpace& space, std::string_view prefix);

// What a write's failure says, in words, when the router's text shows why: "no space left on
// the router's filesystem", "permission denied", "read-only filesystem"; empty otherwise.
std::string WriteFailureWords(std::string_view routerText);

// How MakeRoomForBackup reaches the router.
struct BackupRoom {
  std::function<Output(std::string_view)> run;  // one command as the login user
  std::string dir, prefix, suffix, own;
  int keep = 0;         // other backups a job's end leaves
  std::string measure;  // a router file the backup copies, when its size is not known here
  std::string filesOf;  // the prefix of every file of the agent's kind there ("nimbrook-frr-")
  // The driver's other temporaries there, removed with the backups' (StrayTempsCommand).
  std::vector<TempKind> temps;
};

// Before a backup of `bytes` (or of the measured file's size when bytes is unset) is written: the
// clean-up (the backups' partial files and the driver's other temporaries), then the space left.
// When the backup would not fit with room to spare, strays and backups whose mark has passed go too
// (never one within its time), and the space is looked at again. Fails, having written nothing,
// when it still does not fit, naming the agent's own files there with their sizes and until when
// they are kept. A look that fails or shows no figure does not stop the backup: logs says so.
base::Status MakeRoomForBackup(const BackupRoom& b, std::optional<int64_t> bytes,
                               std::vector<std::string>& logs);

// The process id, a clock reading and a random part: a name of its own for each job's files,
// ordered by time, of letters, digits and "-" only.
std::string NewJobTag(base::WallTime now);

// Whether a failed result names path (a backup an operator is told to restore from) in its
// errors or warnings: such a file stays when the job ends.
bool FailedResultNames(const drivers::DriverResult& r, std::string_view path);

// How AwaitWork reaches the router.
struct WorkAwaiter {
  // Runs one command as the login user.
  std::function<Output(const base::Context&, std::string_view)> run;
  base::Clock* clock = nullptr;
  std::string dir;     // the private directory
  std::string prefix;  // the records' names begin with it
  // What a record stands for in texts: "an earlier load of the agent".
  std::function<std::string(const WorkRecord&)> what;
  // Removes the records of ended work, and the files that go with them; failures are ignored.
  std::function<void(const std::vector<WorkRecord>&)> cleanUp;
  // How often a visible process is looked at again while waiting for it.
  base::Duration poll = std::chrono::seconds(5);
};

// Waits, under ctx, until no work the router records runs there, logging each wait in logs
// ("...: waiting for it to end before <next>"). Ended work is cleaned up. Fails, having sent
// nothing else to the router, when the check cannot run, when the latest deadline of what runs
// lies beyond what ctx leaves (naming that time), or when ctx ends during the wait.
base::Status AwaitWork(const base::Context& ctx, const WorkAwaiter& w, std::string_view next,
                       std::vector<std::string>& logs);

}  // namespace nimbrook::sshcmd
