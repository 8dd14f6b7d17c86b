#include "internal/drivers/sshcmd/work.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/base/text.h"

namespace nimbrook::sshcmd {

namespace {

int64_t wholeSeconds(base::Duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string deadlineText(int64_t unix) {
  return base::FormatRFC3339(base::WallTime(std::chrono::seconds(unix)));
}

// Calls fn(line) for every line a remote command printed, its "\r" removed (a terminal's line
// end); nothing follows a final "\n".
template <class Fn>
void forEachOutputLine(std::string_view out, Fn&& fn) {
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(i, nl - i);
    i = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

}  // namespace

std::string RecordWorkThenExec(std::string_view file, base::Duration bound, std::string_view tag,
                               std::string_view command) {
  // Field 22 of /proc/PID/stat is the process's start; the fields are counted after the
  // command name, which ends with the last ") ". The record appears whole or not at all.
  return fmt::format(
      "umask 077; r={}; s=$(cat /proc/$$/stat) && s=${{s##*') '}} && set -- $s && "
      "printf '%s %s %s %s\\n' \"$$\" \"${{20}}\" \"$(($(date +%s) + {}))\" {} > \"$r.tmp\" && "
      "mv -f \"$r.tmp\" \"$r\" || {{ echo \"could not record the work in $r\" >&2; exit 125; }}; "
      "exec {}",
      ShellQuote(file), wholeSeconds(bound), ShellQuote(tag), command);
}

std::string WorkCheckCommand(std::string_view dir, std::string_view prefix) {
  // A login that cannot read the stat of process 1 (root's) sees no process of another user:
  // /proc is mounted with hidepid and the login is not in its exempt group.
  return fmt::format(
      "d={}; echo \"now $(date +%s)\"; "
      "if cat /proc/1/stat >/dev/null 2>&1; then echo 'proc visible'; else echo 'proc hidden'; fi; "
      "for f in \"$d\"/{}*; do "
      "[ -f \"$f\" ] || continue; case \"$f\" in *.tmp) continue;; esac; "
      "r=; IFS= read -r r < \"$f\"; echo \"rec ${{f##*/}} $r\"; set -- $r; p=$1; "
      "case \"$p\" in ''|*[!0-9]*) echo 'stat -'; echo 'cmd '; continue;; esac; "
      "if s=$(cat \"/proc/$p/stat\" 2>/dev/null); then s=${{s##*') '}}; set -- $s; "
      "echo \"stat ${{20}}\"; elif [ -e \"/proc/$p\" ]; then echo 'stat hidden'; "
      "else echo 'stat -'; fi; "
      "echo \"cmd $(tr '\\000\\n' '  ' 2>/dev/null < \"/proc/$p/cmdline\")\"; done",
      ShellQuote(dir), ShellQuote(prefix));
}

RouterWorkState ParseWorkCheck(std::string_view out) {
  RouterWorkState st;
  bool procHidden = false;
  struct pending {
    WorkRecord rec;
    bool valid = false;
    std::optional<std::string> stat, cmd;
  };
  std::vector<pending> recs;
  forEachOutputLine(out, [&](std::string_view line) {
    if (line.starts_with("now ")) {
      st.Now = number(base::TrimSpace(line.substr(4)));
    } else if (line == "proc hidden") {
      procHidden = true;
    } else if (line.starts_with("rec ")) {
      pending p;
      std::string_view rest = line.substr(4);
      // NAME PID START DEADLINE TAG...
      std::string_view f[4];
      bool ok = true;
      for (auto& w : f) {
        const size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) {
          w = rest;
          rest = {};
        } else {
          w = rest.substr(0, sp);
          rest = rest.substr(sp + 1);
        }
        ok = ok && !w.empty();
      }
      p.rec.Name = std::string(f[0]);
      const auto pid = number(f[1]), deadline = number(f[3]);
      if (ok && pid && *pid > 0 && deadline && number(f[2]) && !rest.empty()) {
        p.rec.Pid = *pid;
        p.rec.Start = std::string(f[2]);
        p.rec.Deadline = *deadline;
        p.rec.Tag = std::string(rest);
        p.valid = true;
      }
      recs.push_back(std::move(p));
    } else if (line.starts_with("stat ") && !recs.empty() && !recs.back().stat) {
      recs.back().stat = std::string(line.substr(5));
    } else if (line.starts_with("cmd") && !recs.empty() && !recs.back().cmd) {
      recs.back().cmd = std::string(line.size() > 4 ? line.substr(4) : std::string_view());
    }
  });
  for (auto& p : recs) {
    RouterWorkItem item{std::move(p.rec), WorkSeen::Ended};
    if (p.valid) {
      if (!p.stat || *p.stat == "hidden" || (*p.stat == "-" && procHidden)) {
        item.Seen = WorkSeen::Hidden;
      } else if (*p.stat == item.Record.Start && p.cmd &&
                 p.cmd->find(item.Record.Tag) != std::string::npos) {
        item.Seen = WorkSeen::Running;
      }
      // Past its deadline a process nobody can see has been stopped there.
      if (item.Seen == WorkSeen::Hidden && st.Now && *st.Now >= item.Record.Deadline) {
        item.Seen = WorkSeen::Ended;
      }
    }
    st.Work.push_back(std::move(item));
  }
  return st;
}

std::string KeepCommand(std::string_view path, base::Duration keep) {
  return fmt::format(
      "umask 077; k={}; u=$(($(date +%s) + {})) && printf '%s\\n' \"$u\" > \"$k.tmp\" && "
      "mv -f \"$k.tmp\" \"$k\" && echo \"kept until $u\"",
      ShellQuote(std::string(path) + kKeepMarkSuffix), wholeSeconds(keep));
}

std::optional<base::WallTime> ParseKeptUntil(std::string_view out) {
  const size_t p = out.rfind("kept until ");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = out.substr(p + 11);
  rest = rest.substr(0, rest.find('\n'));
  auto n = number(base::TrimSpace(rest));
  if (!n) return std::nullopt;
  return base::WallTime(std::chrono::seconds(*n));
}

std::string MarkKept(const std::function<Output(std::string_view)>& run, std::string_view path,
                     int keptBeside) {
  Output out = run(KeepCommand(path, drivers::kNamedBackupKept));
  std::optional<base::WallTime> until = out.ok() ? ParseKeptUntil(out.Text) : std::nullopt;
  if (until) return drivers::KeptNote(path, *until);
  return fmt::format(
      "the backup {} could not be marked as kept on the router ({}): a later job of the agent "
      "may remove it once more than {} backups are there",
      path, out.ok() ? "no time in " + base::Quote(out.Text.substr(0, 200)) : out.Err->message(),
      keptBeside);
}

std::string PruneCommand(std::string_view dir, std::string_view prefix, std::string_view suffix,
                         std::string_view own, int keep) {
  // Oldest first by the files' times (ls -tr: modification time, the router's clock). Held: a
  // mark whose time has not come (a mark that does not read as a time counts as passed). n
  // counts every file but own. A subshell, so it joins other commands.
  return fmt::format(
      "(cd {0} || exit 1; now=$(date +%s) || exit 1; n=0; strays=; passed=; "
      "for f in $(ls -1tr -- {1}*{2} 2>/dev/null); do [ \"$f\" = {3} ] && continue; n=$((n+1)); "
      "if [ -f \"$f{5}\" ]; then u=; IFS= read -r u < \"$f{5}\"; "
      "case \"$u\" in ''|*[!0-9]*) u=0;; esac; "
      "[ \"$u\" -gt \"$now\" ] || passed=\"$passed $f\"; else strays=\"$strays $f\"; fi; done; "
      "for f in $strays $passed; do [ \"$n\" -gt {4} ] || break; rm -f -- \"$f\" \"$f{5}\"; "
      "n=$((n-1)); done; "
      "for k in $(ls -1 -- {1}*{2}{5} 2>/dev/null); do [ -e \"${{k%{5}}}\" ] || rm -f -- \"$k\"; "
      "done; exit 0)",
      ShellQuote(dir), ShellQuote(prefix), ShellQuote(suffix), ShellQuote(own), keep,
      kKeepMarkSuffix);
}

std::string CleanUpCommand(std::string_view dir, std::string_view prefix, std::string_view suffix,
                           std::string_view own) {
  // An empty file is no backup, unless a mark holds it: a mark is never overruled here.
  return fmt::format(
      "(cd {0} || exit 1; now=$(date +%s) || exit 1; "
      "for f in $(ls -1 -- {1}*{2}.tmp 2>/dev/null); do [ \"$f\" = {3}.tmp ] || rm -f -- \"$f\"; "
      "done; "
      "for f in $(ls -1 -- {1}*{2} 2>/dev/null); do [ \"$f\" = {3} ] && continue; "
      "[ -s \"$f\" ] && continue; u=; [ -f \"$f{4}\" ] && IFS= read -r u < \"$f{4}\"; "
      "case \"$u\" in ''|*[!0-9]*) u=0;; esac; [ \"$u\" -gt \"$now\" ] || rm -f -- \"$f\" "
      "\"$f{4}\"; "
      "done; exit 0)",
      ShellQuote(dir), ShellQuote(prefix), ShellQuote(suffix), ShellQuote(own), kKeepMarkSuffix);
}

std::string StrayTempsCommand(std::string_view dir, const std::vector<TempKind>& kinds) {
  // The name is matched whole: what lies between prefix and suffix is a job's part, never a
  // path or another name that merely starts or ends alike. Its letters are spelled out, as a
  // range's meaning follows the router's locale.
  std::string cmd = fmt::format("(cd {} || exit 1; ", ShellQuote(dir));
  for (const auto& k : kinds) {
    const std::string p = ShellQuote(k.prefix), s = ShellQuote(k.suffix);
    cmd += fmt::format(
        "for f in {0}*{1}; do [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue; m=${{f#{0}}}; "
        "m=${{m%{1}}}; case \"$m\" in ''|*[!{2}-]*) continue;; esac; ",
        p, s, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (!k.record.empty())
      cmd += fmt::format("[ -e {}\"$m\" ] && continue; ", ShellQuote(k.record));
    cmd += "rm -f -- \"$f\"; done; ";
  }
  return cmd + "exit 0)";
}

std::string SpaceCommand(std::string_view dir, std::string_view measure) {
  return fmt::format(
      "d={0}; m={1}; echo \"now $(date +%s)\"; df -Pk -- \"$d\" 2>/dev/null | sed -n '2,$s/^/df "
      "/p'; "
      "(cd \"$d\" 2>/dev/null && for f in *; do [ -f \"$f\" ] || continue; case \"$f\" in "
      "*{2}) u=; IFS= read -r u < \"$f\"; echo \"keep ${{f%{2}}} $u\";; "
      "*) echo \"file $(stat -c '%s %Y' -- \"$f\" 2>/dev/null) $f\";; esac; done); "
      "if [ -n \"$m\" ]; then echo \"measure $(stat -L -c %s -- \"$m\" 2>/dev/null)\"; fi; exit 0",
      ShellQuote(dir), ShellQuote(measure), kKeepMarkSuffix);
}

RouterSpace ParseSpace(std::string_view out) {
  RouterSpace sp;
  std::vector<std::pair<std::string, int64_t>> marks;
  forEachOutputLine(out, [&](std::string_view line) {
    if (line.starts_with("now ")) {
      sp.Now = number(base::TrimSpace(line.substr(4)));
    } else if (line.starts_with("measure ")) {
      sp.Measured = number(base::TrimSpace(line.substr(8)));
    } else if (line.starts_with("df ")) {
      // Filesystem 1024-blocks Used Available Capacity Mounted-on: the name may hold blanks,
      // so the figure is the one before the first "N%" that follows three numbers.
      const auto f = base::Fields(line.substr(3));
      for (size_t k = 3; k < f.size(); ++k) {
        std::string_view cap = f[k];
        if (cap.size() < 2 || cap.back() != '%' || !number(cap.substr(0, cap.size() - 1))) {
          continue;
        }
        if (number(f[k - 1]) && number(f[k - 2]) && number(f[k - 3])) {
          sp.AvailableKiB = number(f[k - 1]);
          break;
        }
      }
    } else if (line.starts_with("file ")) {
      // file BYTES MODIFIED NAME
      std::string_view rest = line.substr(5);
      std::string_view w[2];
      bool ok = true;
      for (auto& x : w) {
        const size_t sp2 = rest.find(' ');
        if (sp2 == std::string_view::npos) {
          ok = false;
          break;
        }
        x = rest.substr(0, sp2);
        rest = rest.substr(sp2 + 1);
      }
      const auto bytes = ok ? number(w[0]) : std::nullopt;
      const auto mtime = ok ? number(w[1]) : std::nullopt;
      if (bytes && mtime && !rest.empty()) {
        sp.Files.push_back({std::string(rest), *bytes, *mtime, std::nullopt});
      }
    } else if (line.starts_with("keep ")) {
      std::string_view rest = line.substr(5);
      const size_t sp2 = rest.rfind(' ');
      if (sp2 == std::string_view::npos) return;
      if (auto u = number(rest.substr(sp2 + 1))) marks.emplace_back(rest.substr(0, sp2), *u);
    }
  });
  std::sort(sp.Files.begin(), sp.Files.end(),
            [](const RouterFile& a, const RouterFile& b) { return a.Name < b.Name; });
  for (const auto& [name, until] : marks) {
    auto it =
        std::lower_bound(sp.Files.begin(), sp.Files.end(), name,
                         [](const RouterFile& f, const std::string& n) { return f.Name < n; });
    if (it != sp.Files.end() && it->Name == name) it->KeptUntil = until;
  }
  return sp;
}

int64_t BackupRoomNeeded(int64_t bytes) { return 3 * bytes + (int64_t{64} << 10); }

namespace {

int64_t kib(int64_t bytes) { return (bytes + 1023) / 1024; }

bool held(const RouterFile& f, const RouterSpace& sp) {
  return f.KeptUntil && (!sp.Now || *f.KeptUntil > *sp.Now);
}

}  // namespace

std::string OwnFilesText(const RouterSpace& space, std::string_view prefix) {
  std::vector<const RouterFile*> own;
  for (const auto& f : space.Files) {
    if (f.Name.starts_with(prefix)) own.push_back(&f);
  }
  // Largest first; equal sizes keep the listing's order (the pointers run in that order).
  std::sort(own.begin(), own.end(), [](const RouterFile* a, const RouterFile* b) {
    return a->Bytes != b->Bytes ? a->Bytes > b->Bytes : a < b;
  });
  std::string out;
  for (const RouterFile* f : own) {
    out += fmt::format("{}{} ({} KiB", out.empty() ? "" : ", ", f->Name, kib(f->Bytes));
    if (held(*f, space)) {
      out += ", kept until " + deadlineText(*f->KeptUntil);
    } else if (f->KeptUntil) {
      out += ", its keep time passed";
    }
    out += ")";
  }
  return out;
}

std::string WriteFailureWords(std::string_view text) {
  auto has = [&](std::string_view w) { return text.find(w) != std::string_view::npos; };
  if (has("No space left on device")) return "no space left on the router's filesystem";
  if (has("Disk quota exceeded")) return "the login user's disk quota on the router is exceeded";
  if (has("Read-only file system")) return "the router's filesystem is read-only";
  if (has("Permission denied") || has("Operation not permitted")) {
    return "permission denied on the router";
  }
  return "";
}

base::Status MakeRoomForBackup(const BackupRoom& b, std::optional<int64_t> bytes,
                               std::vector<std::string>& logs) {
  auto look = [&](std::optional<int> cleanTo) -> std::optional<RouterSpace> {
    if (cleanTo) {
      // What a job cut before its end left goes first; a failure here only leaves more files.
      if (*cleanTo != 0) {
        (void)b.run(CleanUpCommand(b.dir, b.prefix, b.suffix, b.own));
        if (!b.temps.empty()) (void)b.run(StrayTempsCommand(b.dir, b.temps));
      }
      (void)b.run(PruneCommand(b.dir, b.prefix, b.suffix, b.own, *cleanTo));
    }
    Output out = b.run(SpaceCommand(b.dir, b.measure));
    if (!out.ok()) {
      logs.push_back(fmt::format(
          "could not look at the space left in {} before the backup; writing it all the same: {}",
          b.dir, out.Err->message()));
      return std::nullopt;
    }
    return ParseSpace(out.Text);
  };
  auto sp = look(b.keep);
  if (!sp) return {};
  const std::optional<int64_t> size = bytes ? bytes : sp->Measured;
  if (!sp->AvailableKiB || !size) {
    logs.push_back(fmt::format(
        "the router showed no figure for the space left in {} or for the backup's size; writing "
        "it all the same",
        b.dir));
    return {};
  }
  const int64_t need = BackupRoomNeeded(*size);
  auto fits = [&](const RouterSpace& s) {
    return s.AvailableKiB && *s.AvailableKiB * 1024 >= need;
  };
  if (fits(*sp)) return {};
  const bool freeable = std::ranges::any_of(sp->Files, [&](const RouterFile& f) {
    return f.Name.starts_with(b.prefix) && f.Name.ends_with(b.suffix) && f.Name != b.own &&
           !held(f, *sp);
  });
  if (freeable) {
    if (auto again = look(0)) {
      sp = std::move(again);
      if (fits(*sp)) {
        logs.push_back(fmt::format(
            "made room for the backup in {}: removed backups of jobs that were cut and those whose "
            "keep time had passed",
            b.dir));
        return {};
      }
    }
  }
  const std::string files = OwnFilesText(*sp, b.filesOf);
  const bool kept = std::ranges::any_of(sp->Files, [&](const RouterFile& f) {
    return f.Name.starts_with(b.filesOf) && held(f, *sp);
  });
  return base::Failf(
      "no room for the backup on the router, so nothing was sent: {} has {} KiB left for a "
      "non-root user, and the backup needs {} KiB there with room for a restore's files beside "
      "it; the agent's own files there: {}{}",
      b.dir, sp->AvailableKiB.value_or(0), kib(need), files.empty() ? "none" : files,
      kept ? "; no job of the agent removes a kept backup before its time: remove one by hand "
             "once its configuration is not needed, or free space on that filesystem"
           : "; free space on that filesystem");
}

std::string NewJobTag(base::WallTime now) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string stamp;
  for (char c : base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now))) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return fmt::format("{}-{}-{:06x}", stamp, getpid(), rng() & 0xffffff);
}

base::Status AwaitWork(const base::Context& ctx, const WorkAwaiter& w, std::string_view next,
                       std::vector<std::string>& logs) {
  std::set<int64_t> logged;
  for (;;) {
    Output out = w.run(ctx, WorkCheckCommand(w.dir, w.prefix));
    if (!out.ok()) {
      return base::Failf(
          "could not check the router for work of the agent, so nothing was sent: {}",
          out.Err->message());
    }
    RouterWorkState st = ParseWorkCheck(out.Text);
    if (!st.Now) {
      return base::Failf(
          "could not check the router for work of the agent, so nothing was sent: no clock "
          "reading in {}",
          base::Quote(out.Text.substr(0, 200)));
    }
    std::vector<WorkRecord> ended;
    const RouterWorkItem* latest = nullptr;
    bool visible = false;
    std::set<int64_t> pids;
    for (const auto& item : st.Work) {
      if (item.Seen == WorkSeen::Ended) {
        ended.push_back(item.Record);
        continue;
      }
      pids.insert(item.Record.Pid);
      visible = visible || item.Seen == WorkSeen::Running;
      if (latest == nullptr || item.Record.Deadline > latest->Record.Deadline) latest = &item;
    }
    if (!ended.empty() && w.cleanUp) w.cleanUp(ended);
    if (latest == nullptr) return {};
    const WorkRecord& r = latest->Record;
    const bool seen = latest->Seen == WorkSeen::Running;
    const std::string what = fmt::format(
        "{} {} (pid {})", seen ? "the router is still running" : "the router may still be running",
        w.what ? w.what(r) : "earlier work of the agent", r.Pid);
    const base::Duration left = std::chrono::seconds(std::max<int64_t>(0, r.Deadline - *st.Now));
    // A wait the operation cannot see to its end only holds it up.
    if (auto rem = ctx.Remaining(); rem && !ctx.Done() && *rem < left) {
      return base::Failf(
          "{}, until {} at the latest, so nothing was sent: the operation has {} left", what,
          deadlineText(r.Deadline),
          base::FormatDuration(std::chrono::floor<std::chrono::seconds>(*rem)));
    }
    if (pids != logged) {
      logs.push_back(
          seen ? fmt::format(
                     "{}, stopped there by {} at the latest: waiting for it to end before {}", what,
                     deadlineText(r.Deadline), next)
               : fmt::format("{}; this login cannot see the router's processes (/proc is mounted "
                             "with hidepid): waiting until {}, when it is stopped there, before {}",
                             what, deadlineText(r.Deadline), next));
      logged = pids;
    }
    // A process the login sees is looked at again and again; one it cannot see is waited out.
    base::Duration wait = !visible                        ? left
                          : left > base::Duration::zero() ? std::min(w.poll, left)
                                                          : w.poll;
    if (wait <= base::Duration::zero()) wait = std::chrono::seconds(1);
    if (!w.clock->Sleep(ctx, wait)) {
      return base::Failf("{}, and the wait for its end was cut short, so nothing was sent: {}",
                         what, ctx.Err().value_or(base::ContextCanceledError()).message());
    }
  }
}

bool FailedResultNames(const drivers::DriverResult& r, std::string_view path) {
  if (path.empty() || r.Success) return false;
  auto names = [&](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(path) != std::string::npos; });
  };
  return r.Restore.find(path) != std::string::npos || names(r.Errors) || names(r.Warnings);
}

}  // namespace nimbrook::sshcmd
