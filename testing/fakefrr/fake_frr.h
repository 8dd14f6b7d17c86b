#pragma once

// An FRR router as the FRR driver's SSH transport sees it, for unit tests: vtysh answers
// scripted per command, files kept in memory, loads recorded, a clock the tests move. Every
// answer is synthetic.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/drivers/sshcmd/sshcmd.h"

namespace nimbrook::fakefrr {

// A clock that moves only when told or slept on: Sleep records the wait (and "wait <d>" in
// the journal, when there is one), moves the clock by it and returns at once; false when the
// context has ended.
class StepClock : public base::Clock {
 public:
  explicit StepClock(std::vector<std::string>* journal = nullptr) : journal_(journal) {}
  base::WallTime Now() const override;
  base::MonoTime Monotonic() const override;
  bool Sleep(const base::Context& ctx, base::Duration d) override;
  void Advance(base::Duration d);
  std::vector<base::Duration> waits;

 private:
  std::vector<std::string>* journal_;
  base::Duration at_{};
};

// What a load ("vtysh -f") gives back, after running Takes on the router's clock. A load whose
// end the agent does not see (Out.Unfinished) goes on running on the router for RunsOn more
// (by default until the bound its record names).
struct LoadReply {
  LoadReply() = default;
  LoadReply(sshcmd::Output out, base::Duration takes = {},
            std::optional<base::Duration> runsOn = std::nullopt)
      : Out(std::move(out)), Takes(takes), RunsOn(runsOn) {}
  sshcmd::Output Out;
  base::Duration Takes{};
  std::optional<base::Duration> RunsOn;
};

// The agent's view of a command whose connection was reset: no end, and the connection gone.
sshcmd::Output ConnectionReset(std::string_view command);
// The agent's own limit ran out: no end; the connection stays.
sshcmd::Output AgentTimedOut(std::string_view command, std::string_view limit = "25s");
// `timeout` stopped the load on the router: exit status 124 with what vtysh printed so far.
sshcmd::Output StoppedOnRouter(std::string_view command, std::string_view printed = "");

struct Router {
  // vtysh -c answers per command; the last one repeats. An answer whose end was not seen
  // (other than the agent's own time-out) cuts the connection it came on.
  std::map<std::string, std::deque<sshcmd::Output>> vtysh;
  std::deque<LoadReply> loadReplies;  // in turn; success when empty
  std::map<std::string, std::string> files;
  std::vector<std::string> cmds;  // every command line, in order
  // The command lines and the clock's waits, in order (give the clock this journal).
  std::vector<std::string> journal;
  std::vector<std::string> vtyshCmds;
  std::vector<std::string> loads;     // the text each load read
  std::vector<std::string> loadCmds;  // each load's command line
  // The agent's own limit of each command run with one (runFor), with its command line.
  std::vector<std::pair<std::string, base::Duration>> limits;
  bool failUpload = false;
  // The home filesystem's size in bytes (none: df prints nothing of it): what the files take counts
  // against it (df answers from it), and a write that does not fit writes what fits, then fails
  // with tee's "No space left on device".
  std::optional<int64_t> diskBytes = int64_t{1} << 30;
  bool dfUnknown = false;  // df prints nothing
  bool failKeep = false;   // a keep mark cannot be written
  // Every write fails with this on standard error, leaving nothing (empty: writes go through).
  std::string writeFails;
  // The next write of a path ending with this is cut: the connection is reset, and what arrived
  // stays under the write's temporary name, as its own clean-up never ran (empty: none).
  std::string cutWrite;
  // Each file's modification time on the router's clock, set when it is written (a file a test
  // puts in files without one is older than any written).
  std::map<std::string, base::WallTime> mtimes;
  std::function<void()> onLoad;  // runs when a load starts (then cleared)
  // What each command's context had left (none: no deadline), in the order of cmds (waits
  // excluded).
  std::vector<std::optional<base::Duration>> left;
  StepClock* clock = nullptr;  // moved by a load's Takes
  // A load recorded on the router (sshcmd::RecordWorkThenExec) runs as a process of its own
  // while its end was not seen: the record names it, the work check sees it (unless the login
  // cannot see root's processes: hidepid) until the clock passes its end.
  struct Process {
    std::string Cmd;
    base::WallTime Ends;
  };
  std::map<int64_t, Process> processes;
  int64_t nextPid = 4000;
  bool hidepid = false;
  // "ip -o -4 addr show" answers in turn; the last one repeats. None: no address at all.
  std::deque<sshcmd::Output> ipAddr;
  // The kernel's routes, `ip -o -N route show table all` of IPv4 and IPv6, in turn; the last
  // one repeats. The route read keeps the lines through the interfaces it names, leaves out
  // the kernel's own and counts the operator's and FRR's as the router's pipeline does. An
  // answer with an error fails the read. None: no route at all.
  std::deque<sshcmd::Output> ipRoute4, ipRoute6;
  // promote_secondaries by interface ("all" included); one not given is 0.
  std::map<std::string, int> promote;
  // A load's text, run when the load starts (before its reply), e.g. to change ipAddr.
  std::function<void(const std::string& text)> onLoadText;
  base::WallTime now() const;
  int64_t used() const;  // bytes the files under /home/frr take
  base::WallTime mtime(const std::string& path) const;
};

// One connection to the router. Close may come from the cancel watcher's thread.
class Runner : public sshcmd::Runner {
 public:
  explicit Runner(Router* r) : r_(r) {}
  sshcmd::Output run(const base::Context& ctx, std::string_view cmd, size_t) override;
  sshcmd::Output runWithStdin(const base::Context& ctx, std::string_view cmd,
                              std::string_view in) override;
  sshcmd::Output runFor(const base::Context& ctx, std::string_view cmd, base::Duration limit,
                        size_t maxOutput) override;
  base::Status Close() override;

 private:
  sshcmd::Output answer(sshcmd::Output o);
  Router* r_;
  std::atomic<bool> closed_{false};
};

// A single-quoted shell word back to its text.
std::string Unquote(std::string_view quoted);

}  // namespace nimbrook::fakefrr
