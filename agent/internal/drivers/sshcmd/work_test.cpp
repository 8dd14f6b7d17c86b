#include "internal/drivers/sshcmd/work.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::sshcmd {
namespace {

using namespace std::chrono_literals;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(("/bin/sh -c " + ShellQuote(cmd)).c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The record a command writes before it runs, and the check that reads it, through a real
// shell over this machine's /proc: running while it runs, ended once it has, and a record that
// is not ours counts as ended.
TEST(WorkRecord, RecordedProcessIsSeenRunningThenEnded) {
  testutil::TempDir dir;
  const std::string rec = dir.path() + "/nimbrook-x-work-t1-1";
  const std::string tag = dir.path() + "/it's a tag";
  // The recorded process is the one that runs: "exec" keeps the shell's pid.
  const std::string cmd =
      RecordWorkThenExec(rec, 90s, tag, "sh -c 'sleep 30; :' " + ShellQuote(tag));
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(rec); }, 10s));
  std::ofstream(dir.path() + "/nimbrook-x-work-t0-1") << "not a record\n";
  std::ofstream(dir.path() + "/nimbrook-x-work-t2-1.tmp") << "1 2 3 half written\n";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  RouterWorkState st = ParseWorkCheck(sh(WorkCheckCommand(dir.path(), "nimbrook-x-work-")));
  ASSERT_TRUE(st.Now);
  EXPECT_NEAR(static_cast<double>(*st.Now), static_cast<double>(now), 5);
  ASSERT_EQ(st.Work.size(), 2u);
  EXPECT_EQ(st.Work[0].Record.Name, "nimbrook-x-work-t0-1");
  EXPECT_EQ(st.Work[0].Seen, WorkSeen::Ended);
  const RouterWorkItem& w = st.Work[1];
  EXPECT_EQ(w.Record.Name, "nimbrook-x-work-t1-1");
  EXPECT_EQ(w.Record.Pid, child);
  EXPECT_EQ(w.Record.Tag, tag);
  EXPECT_NEAR(static_cast<double>(w.Record.Deadline), static_cast<double>(now + 90), 5);
  EXPECT_EQ(w.Seen, WorkSeen::Running);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  st = ParseWorkCheck(sh(WorkCheckCommand(dir.path(), "nimbrook-x-work-")));
  ASSERT_EQ(st.Work.size(), 2u);
  EXPECT_EQ(st.Work[1].Seen, WorkSeen::Ended);

  // A record that cannot be written runs nothing.
  const std::string blocked = RecordWorkThenExec(dir.path() + "/no/such/dir/rec", 1s, "x",
                                                 "touch " + ShellQuote(dir.path() + "/ran"));
  EXPECT_NE(std::system(("/bin/sh -c " + ShellQuote(blocked) + " 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"));
}

// What the check prints, as the parser reads it: a process with the record's start and a
// command line holding its tag runs; another start (a reused id) or command line has ended; a
// process this login cannot see (hidepid) may run until its deadline; a record garbled or cut
// short is no record of a running process.
TEST(WorkRecord, ParseTable) {
  const std::string rec = "rec nimbrook-frr-work-t1-1 42 777 2000 /h/.nimbrook/f 1.tmp\n";
  struct Case {
    const char* name;
    std::string out;
    WorkSeen want;
  } cases[] = {
      {"running",
       "now 1000\nproc visible\n" + rec + "stat 777\ncmd sudo vtysh -f /h/.nimbrook/f 1.tmp \n",
       WorkSeen::Running},
      {"a reused id: another start",
       "now 1000\nproc visible\n" + rec + "stat 778\ncmd sudo vtysh -f /h/.nimbrook/f 1.tmp\n",
       WorkSeen::Ended},
      {"a reused id: another command", "now 1000\nproc visible\n" + rec + "stat 777\ncmd bash\n",
       WorkSeen::Ended},
      {"gone", "now 1000\nproc visible\n" + rec + "stat -\ncmd \n", WorkSeen::Ended},
      {"a zombie: no command line", "now 1000\nproc visible\n" + rec + "stat 777\ncmd\n",
       WorkSeen::Ended},
      {"hidden (hidepid=2)", "now 1000\nproc hidden\n" + rec + "stat -\ncmd \n", WorkSeen::Hidden},
      {"hidden (hidepid=1)", "now 1000\nproc hidden\n" + rec + "stat hidden\ncmd \n",
       WorkSeen::Hidden},
      {"hidden past its deadline", "now 2000\nproc hidden\n" + rec + "stat -\ncmd \n",
       WorkSeen::Ended},
      {"the look cut short", "now 1000\nproc visible\n" + rec, WorkSeen::Hidden},
      {"a garbled record", "now 1000\nproc visible\nrec n x 777 2000 t\nstat -\ncmd \n",
       WorkSeen::Ended},
      {"an empty record", "now 1000\nproc visible\nrec n \nstat -\ncmd \n", WorkSeen::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouterWorkState st = ParseWorkCheck(c.out);
    ASSERT_EQ(st.Now, c.name == std::string("hidden past its deadline") ? 2000 : 1000);
    ASSERT_EQ(st.Work.size(), 1u);
    EXPECT_EQ(st.Work[0].Seen, c.want);
  }
  EXPECT_FALSE(ParseWorkCheck("garbage\x01\nrec\nstat\ncmd").Now);
  EXPECT_TRUE(ParseWorkCheck("").Work.empty());
}

// A router answering the check in turn, on a clock the test moves.
struct scriptedRouter {
  std::deque<std::string> answers;
  std::vector<std::string> cmds;
  std::vector<std::vector<WorkRecord>> cleaned;
  Output run(std::string_view cmd) {
    cmds.emplace_back(cmd);
    if (answers.empty()) return {"", base::Error("no answer")};
    std::string a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return {a, std::nullopt};
  }
};

class stepClock : public base::Clock {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::seconds(1000)) + at; }
  base::MonoTime Monotonic() const override { return base::MonoTime(at); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    waits.push_back(d);
    if (ctx.Done()) return false;
    at += d;
    return true;
  }
  base::Duration at{};
  std::vector<base::Duration> waits;
};

// The wait for recorded work: looked at again each poll while it is seen running, waited out
// to its deadline while it cannot be seen, ended work cleaned up; a job that cannot last until
// the deadline fails at once naming the time, as does one whose look fails.
TEST(WorkRecord, AwaitWork) {
  const std::string running = "now 1000\nproc visible\nrec w-1 42 7 1300 tag\nstat 7\ncmd x tag\n";
  const std::string ended = "now 1010\nproc visible\nrec w-1 42 7 1300 tag\nstat -\ncmd \n";
  const std::string hidden = "now 1000\nproc hidden\nrec w-1 42 7 1300 tag\nstat -\ncmd \n";
  const std::string none = "now 1000\nproc visible\n";
  struct Case {
    const char* name;
    std::deque<std::string> answers;
    std::optional<base::Duration> budget;
    std::vector<base::Duration> waits;
    std::string error;  // empty: the wait ends with nothing running
    size_t cleaned;     // cleanUp calls
  } cases[] = {
      {"nothing recorded", {none}, std::nullopt, {}, "", 0},
      {"running, then ended", {running, running, ended}, std::nullopt, {5s, 5s}, "", 1},
      {"hidden: waited out to its deadline", {hidden, ended}, std::nullopt, {300s}, "", 1},
      {"the deadline lies beyond the budget",
       {running},
       10min - 1s,
       {},
       "the router is still running the job's load (pid 42), until 1970-01-01T00:21:40Z at the "
       "latest, so nothing was sent: the operation has 4m58s left",
       0},
      {"the look fails",
       {},
       std::nullopt,
       {},
       "could not check the router for work of the agent",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedRouter r{c.answers};
    stepClock clock;
    clock.at = std::chrono::seconds(0);
    WorkAwaiter w;
    w.run = [&](const base::Context&, std::string_view cmd) { return r.run(cmd); };
    w.clock = &clock;
    w.dir = "/home/u/.nimbrook";
    w.prefix = "w-";
    w.what = [](const WorkRecord&) { return std::string("the job's load"); };
    w.cleanUp = [&](const std::vector<WorkRecord>& recs) { r.cleaned.push_back(recs); };
    auto [ctx, cancel] =
        c.budget ? base::Context::WithTimeout(base::Context::Background(), *c.budget - 5min)
                 : base::Context::WithCancel(base::Context::Background());
    std::vector<std::string> logs;
    auto s = AwaitWork(ctx, w, "loading", logs);
    cancel();
    EXPECT_EQ(clock.waits, c.waits);
    EXPECT_EQ(r.cleaned.size(), c.cleaned);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    }
    // One log line per wait, however many looks it took.
    EXPECT_EQ(logs.size(), c.waits.empty() ? 0u : 1u) << testing::PrintToString(logs);
  }
}

// Pruning a router's backups down to a number: strays (no result named them) go first, oldest
// first; then named ones whose time has passed on the router's clock; one within its time, and
// the job's own, never. Marks go with their files; a mark left without its file goes too.
TEST(WorkRecord, PruneTakesStraysFirstAndNeverANamedOneWithinItsTime) {
  enum Mark { None, Held, Passed, Garbled };
  struct File {
    std::string name;
    Mark mark;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    int keep;
    std::vector<std::string> left;
  } cases[] = {
      {"strays beyond the number go, oldest first",
       {{"b-1.conf", None}, {"b-2.conf", None}, {"b-3.conf", None}, {"b-own.conf", None}},
       2,
       {"b-2.conf", "b-3.conf", "b-own.conf"}},
      {"strays go before older named ones",
       {{"b-1.conf", Held}, {"b-2.conf", Passed}, {"b-3.conf", None}, {"b-4.conf", None}},
       2,
       {"b-1.conf", "b-1.conf.keep", "b-2.conf", "b-2.conf.keep"}},
      {"then named ones whose time passed, oldest first (an unreadable mark has passed)",
       {{"b-1.conf", Passed}, {"b-2.conf", Garbled}, {"b-3.conf", Passed}, {"b-4.conf", Held}},
       2,
       {"b-3.conf", "b-3.conf.keep", "b-4.conf", "b-4.conf.keep"}},
      {"one within its time stays beyond the number",
       {{"b-1.conf", Held}, {"b-2.conf", Held}, {"b-3.conf", Held}, {"b-4.conf", None}},
       0,
       {"b-1.conf", "b-1.conf.keep", "b-2.conf", "b-2.conf.keep", "b-3.conf", "b-3.conf.keep"}},
      {"under the number nothing goes but a mark without its file",
       {{"b-1.conf", None}, {"b-2.conf", Passed}, {"b-9.conf.keep", None}},
       5,
       {"b-1.conf", "b-2.conf", "b-2.conf.keep"}},
      {"the router's file times decide, not names stamped by an agent clock that was set back",
       {{"b-20270101T000000Z.conf", None},
        {"b-20270102T000000Z.conf", None},
        {"b-20261217T000000Z.conf", None},
        {"b-20261217T000100Z.conf", None}},
       2,
       {"b-20261217T000000Z.conf", "b-20261217T000100Z.conf"}},
      {"and among those whose time passed too",
       {{"b-20270101T000000Z.conf", Passed},
        {"b-20261217T000000Z.conf", Passed},
        {"b-20261217T000100Z.conf", Passed}},
       1,
       {"b-20261217T000100Z.conf", "b-20261217T000100Z.conf.keep"}},
      {"the job's own and other files are never counted",
       {{"b-own.conf", None}, {"b-1.conf", None}, {"b-2.tmp", None}, {"other.conf", None}},
       0,
       {"b-2.tmp", "b-own.conf", "other.conf"}},
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    // Each file written after the one before it, by the router's clock.
    auto written = std::filesystem::file_time_type::clock::now() - 1h;
    for (const auto& f : c.files) {
      std::ofstream(dir.path() + "/" + f.name) << "x";
      std::filesystem::last_write_time(dir.path() + "/" + f.name, written += 1min);
      const std::string mark = dir.path() + "/" + f.name + kKeepMarkSuffix;
      if (f.mark == Held) std::ofstream(mark) << now + 3600 << "\n";
      if (f.mark == Passed) std::ofstream(mark) << now - 10 << "\n";
      if (f.mark == Garbled) std::ofstream(mark) << "soon\n";
    }
    sh(PruneCommand(dir.path(), "b-", ".conf", "b-own.conf", c.keep));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(e.path().filename());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// Before a backup: other jobs' partial writes and unheld empty backups go, then the prune; the
// look shows the space a non-root user has left, every file with its size, time and mark, and
// the size of the file measured.
TEST(WorkRecord, CleanUpAndSpaceThroughARealShell) {
  testutil::TempDir dir;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto put = [&](const std::string& name, std::string_view text) {
    std::ofstream(dir.path() + "/" + name) << text;
  };
  put("b-1.conf.tmp", "half");    // a write cut short
  put("b-own.conf.tmp", "mine");  // this job's own, in flight
  put("b-2.conf", "");            // empty, unmarked
  put("b-3.conf", "");            // empty, held
  put("b-3.conf.keep", std::to_string(now + 3600) + "\n");
  put("b-4.conf", "a whole backup");
  put("b-4.conf.keep", std::to_string(now + 3600) + "\n");
  put("b-5.conf", "x");
  put("b-5.conf.keep", "100\n");
  put("measured", std::string(3000, 'm'));
  sh(CleanUpCommand(dir.path(), "b-", ".conf", "b-own.conf"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"b-3.conf", "b-3.conf.keep", "b-4.conf", "b-4.conf.keep",
                                      "b-5.conf", "b-5.conf.keep", "b-own.conf.tmp", "measured"}));
  RouterSpace sp = ParseSpace(sh(SpaceCommand(dir.path(), dir.path() + "/measured")));
  ASSERT_TRUE(sp.Now);
  EXPECT_NEAR(static_cast<double>(*sp.Now), static_cast<double>(now), 5);
  ASSERT_TRUE(sp.AvailableKiB);
  EXPECT_GT(*sp.AvailableKiB, 0);
  EXPECT_EQ(sp.Measured, 3000);
  ASSERT_EQ(sp.Files.size(), 5u);
  EXPECT_EQ(sp.Files[1].Name, "b-4.conf");
  EXPECT_EQ(sp.Files[1].Bytes, 14);
  EXPECT_NEAR(static_cast<double>(sp.Files[1].Modified), static_cast<double>(now), 5);
  EXPECT_EQ(sp.Files[1].KeptUntil, now + 3600);
  EXPECT_EQ(sp.Files[2].KeptUntil, 100);
  EXPECT_FALSE(sp.Files[4].KeptUntil);
  EXPECT_EQ(OwnFilesText(sp, "b-"),
            "b-4.conf (1 KiB, kept until " +
                base::FormatRFC3339(base::WallTime(std::chrono::seconds(now + 3600))) +
                "), b-own.conf.tmp (1 KiB), b-5.conf (1 KiB, its keep time passed), b-3.conf (0 "
                "KiB, kept until " +
                base::FormatRFC3339(base::WallTime(std::chrono::seconds(now + 3600))) + ")");
}

// What cut writes left goes, through the shells a router logs in with: regular files of exactly
// the kinds' names, directly in the directory, and a load file only while no record names it.
// Anything else of a like name stays, and a link is never followed.
TEST(WorkRecord, StrayTemporariesGoAndNothingElseThroughARealShell) {
  const std::vector<TempKind> kinds = {{"n-config-", ".tmp.tmp", ""},
                                       {"n-config-", ".tmp", "n-work-"},
                                       {"n-work-", ".tmp", ""},
                                       {"n-backup-", ".conf.keep.tmp", ""}};
  struct Case {
    const char* name;
    bool gone;
  } cases[] = {
      {"n-config-c1-1.tmp.tmp", true},  // a load file's write, cut
      {"n-config-20261217T144150Z-4021-0a9f3c-2.tmp.tmp", true},
      {"n-config-c1-2.tmp", true},          // a load file no record names
      {"n-config-c1-3.tmp", false},         // named by a record: its load may read it
      {"n-work-c1-3", false},               // that record
      {"n-work-c1-4.tmp", true},            // a record's write, cut
      {"n-backup-c1.conf.keep.tmp", true},  // a keep mark's write, cut
      {"n-backup-c1.conf.keep", false},     // the mark itself
      {"n-backup-c1.conf", false},          // the backup
      {"n-config-.tmp.tmp", false},         // no job's part
      {"n-config-a b.tmp.tmp", false},      // not a tag
      {"n-config-it's.tmp.tmp", false},
      {"n-config-x.y.tmp", false},
      {"n-config-\xc3\xa9.tmp.tmp", false},  // a letter outside the tag's
      {"n-config-c1-1.tmp.tmp.old", false},  // another suffix
      {"n-configs-c1-1.tmp.tmp", false},     // another prefix
      {"operator.tmp", false},
  };
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    if (access(shell, X_OK) != 0) continue;
    SCOPED_TRACE(shell);
    testutil::TempDir root;
    const std::string dir = root.path() + "/it's here";
    std::filesystem::create_directories(dir + "/n-config-d1-1.tmp.tmp");
    std::ofstream(dir + "/n-config-d1-1.tmp.tmp/n-config-c2-1.tmp.tmp") << "in a directory";
    std::ofstream(root.path() + "/n-config-c3-1.tmp.tmp") << "outside";
    std::ofstream(root.path() + "/target") << "the operator's";
    std::filesystem::create_symlink(root.path() + "/target", dir + "/n-config-l1-1.tmp.tmp");
    for (const auto& c : cases) std::ofstream(dir + "/" + c.name) << "x";
    std::string out;
    FILE* p = popen((std::string(shell) + " -c " + ShellQuote(StrayTempsCommand(dir, kinds)) +
                     "; echo \"status $?\"")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, "status 0\n");
    for (const auto& c : cases) {
      EXPECT_EQ(std::filesystem::exists(dir + "/" + c.name), !c.gone) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/n-config-d1-1.tmp.tmp/n-config-c2-1.tmp.tmp"));
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/n-config-c3-1.tmp.tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/n-config-l1-1.tmp.tmp"));
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/target"));
  }
}

// The look's figures come from df's line however the filesystem is named; odd lines are skipped.
TEST(WorkRecord, SpaceParseTable) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<int64_t> avail;
    size_t files;
  } cases[] = {
      {"plain", "now 5\ndf tmpfs 1024 900 124 88% /home/frr\nfile 10 4 b-1.conf\n", 124, 1},
      {"a name with blanks", "df my disk 1024 1000 24 98% /home\n", 24, 0},
      {"no df line", "now 5\nfile x y b\nfile 1 2\n", std::nullopt, 0},
      {"garbage", std::string(2000, '%') + "\ndf 1% 2% 3%\nkeep\nkeep a b\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterSpace sp = ParseSpace(c.out);
    EXPECT_EQ(sp.AvailableKiB, c.avail);
    EXPECT_EQ(sp.Files.size(), c.files);
  }
}

// The mark a failed result's backup gets: the router's clock plus the time, and what the result
// says of it; a mark that cannot be written says what may become of the file.
TEST(WorkRecord, AKeepMarkSaysUntilWhen) {
  testutil::TempDir dir;
  const std::string backup = dir.path() + "/b-t1.conf";
  std::ofstream(backup) << "x";
  const std::string note =
      MarkKept([](std::string_view cmd) { return Output{sh(std::string(cmd))}; }, backup, 5);
  std::ifstream mark(backup + kKeepMarkSuffix);
  int64_t until = 0;
  mark >> until;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(until), static_cast<double>(now + 7 * 24 * 3600), 5);
  EXPECT_EQ(note, drivers::KeptNote(backup, base::WallTime(std::chrono::seconds(until))));
  EXPECT_TRUE(note.starts_with("the backup " + backup + " is kept on the router until ")) << note;
  EXPECT_TRUE(
      note.ends_with(" (7 days): no job of the agent removes or writes over it before then"))
      << note;
  EXPECT_EQ(MarkKept(
                [](std::string_view) {
                  return Output{"", base::Error("connection lost")};
                },
                backup, 5),
            "the backup " + backup +
                " could not be marked as kept on the router (connection lost): a later job of "
                "the agent may remove it once more than 5 backups are there");
  EXPECT_EQ(ParseKeptUntil("motd\nkept until 1767225600"),
            base::WallTime(std::chrono::seconds(1767225600)));
  EXPECT_FALSE(ParseKeptUntil("kept until soon"));
}

TEST(WorkRecord, JobTagsAreSafeAndOrderedByTime) {
  const std::string a = NewJobTag(base::WallTime(std::chrono::seconds(1767225600)));
  const std::string b = NewJobTag(base::WallTime(std::chrono::seconds(1767225661)));
  EXPECT_TRUE(a.starts_with("20260101T000000Z-")) << a;
  EXPECT_LT(a, b);
  EXPECT_NE(NewJobTag(base::WallTime{}), NewJobTag(base::WallTime{}));
  for (char ch : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') << a;
}

}  // namespace
}  // namespace nimbrook::sshcmd
