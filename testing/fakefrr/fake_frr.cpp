#include "testing/fakefrr/fake_frr.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::fakefrr {

using sshcmd::Output;

namespace {

std::string unbase64(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

Output closedConnection() { return {"", base::Error("new ssh session: connection closed")}; }

}  // namespace

// ---- StepClock ----

base::WallTime StepClock::Now() const {
  return base::WallTime(std::chrono::seconds(1767225600)) +
         std::chrono::duration_cast<base::WallTime::duration>(at_);
}

base::MonoTime StepClock::Monotonic() const {
  return base::MonoTime(std::chrono::hours(1)) +
         std::chrono::duration_cast<base::MonoTime::duration>(at_);
}

bool StepClock::Sleep(const base::Context& ctx, base::Duration d) {
  waits.push_back(d);
  if (journal_ != nullptr) journal_->push_back("wait " + base::FormatDuration(d));
  if (ctx.Done()) return false;
  at_ += d;
  return true;
}

void StepClock::Advance(base::Duration d) { at_ += d; }

// ---- replies ----

Output ConnectionReset(std::string_view command) {
  Output o{
      "", base::Errorf("command {}: Socket error: Connection reset by peer", base::Quote(command))};
  o.Unfinished = true;
  return o;
}

Output AgentTimedOut(std::string_view command, std::string_view limit) {
  Output o{"", base::Errorf("command {} did not finish within {}", base::Quote(command), limit)};
  o.Unfinished = true;
  return o;
}

Output StoppedOnRouter(std::string_view command, std::string_view printed) {
  Output o{std::string(printed), base::Errorf("command {}: Process exited with status 124\n{}",
                                              base::Quote(command), printed)};
  o.ExitStatus = 124;
  return o;
}

std::string Unquote(std::string_view q) {
  if (q.size() < 2) return std::string(q);
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "'\\''") == 0) {
      out.push_back('\'');
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- Router ----

base::WallTime Router::now() const {
  return clock != nullptr ? clock->Now() : base::WallTime(std::chrono::seconds(1767225600));
}

namespace {

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The single-quoted words of a command line, unquoted, in order.
std::vector<std::string> quotedWords(std::string_view cmd) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = cmd.find('\'', i)) != std::string_view::npos) {
    size_t j = i + 1;
    std::string w;
    for (;;) {
      size_t q = cmd.find('\'', j);
      if (q == std::string_view::npos) return out;
      w += cmd.substr(j, q - j);
      if (cmd.compare(q, 4, "'\\''") == 0) {
        w.push_back('\'');
        j = q + 4;
        continue;
      }
      i = q + 1;
      break;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string_view between(std::string_view s, std::string_view a, std::string_view b) {
  size_t i = s.find(a);
  if (i == std::string_view::npos) return {};
  i += a.size();
  size_t j = s.find(b, i);
  return s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
}

}  // namespace

int64_t Router::used() const {
  int64_t n = 0;
  for (const auto& [path, content] : files) {
    if (path.starts_with("/home/frr/")) n += static_cast<int64_t>(content.size());
  }
  return n;
}

base::WallTime Router::mtime(const std::string& path) const {
  auto it = mtimes.find(path);
  return it == mtimes.end() ? base::WallTime{} : it->second;
}

// ---- Runner ----

Output Runner::answer(Output o) {
  if (o.Unfinished && o.Err &&
      o.Err->message().find("did not finish within") == std::string::npos) {
    closed_ = true;
  }
  return o;
}

Output Runner::run(const base::Context& ctx, std::string_view cmd, size_t) {
  r_->cmds.emplace_back(cmd);
  r_->journal.emplace_back(cmd);
  r_->left.push_back(ctx.Remaining());
  // As a connection its context's end shut down: no new channel opens on it.
  if (closed_) return closedConnection();
  if (cmd.starts_with("umask 077; d=")) return {"/home/frr/.nimbrook", {}};
  if (cmd.starts_with("d=") && cmd.find("echo \"now ") != std::string_view::npos &&
      cmd.find("df -Pk") == std::string_view::npos) {
    // The work check: every record of the directory and what /proc shows of its process.
    const auto words = quotedWords(cmd);
    const std::string prefix = words[0] + "/" + Unquote(between(cmd, "\"$d\"/", "*"));
    const int64_t now = unixSeconds(r_->now());
    std::string out = fmt::format("now {}\nproc {}\n", now, r_->hidepid ? "hidden" : "visible");
    for (const auto& [path, content] : r_->files) {
      if (!path.starts_with(prefix) || path.ends_with(".tmp")) continue;
      out += fmt::format("rec {} {}\n", path.substr(path.rfind('/') + 1), content);
      const int64_t pid = std::atoll(content.c_str());
      auto p = r_->processes.find(pid);
      if (p == r_->processes.end() || p->second.Ends <= r_->now() || r_->hidepid) {
        out += "stat -\ncmd \n";
      } else {
        out += fmt::format("stat {}\ncmd {}\n", pid * 10, p->second.Cmd);
      }
    }
    return {out, {}};
  }
  if (cmd == "ip -o -4 addr show") {
    if (r_->ipAddr.empty()) return {};
    Output o = r_->ipAddr.front();
    if (r_->ipAddr.size() > 1) r_->ipAddr.pop_front();
    return o;
  }
  if (cmd.starts_with("{ ip -o -4 -N route show table all;") ||
      cmd.starts_with("{ ip -o -6 -N route show table all;")) {
    auto& q = cmd[9] == '4' ? r_->ipRoute4 : r_->ipRoute6;
    Output o;
    if (!q.empty()) {
      o = q.front();
      if (q.size() > 1) q.pop_front();
    }
    if (!o.ok()) return o;
    // The words after "-e", as grep -F takes them: the interfaces' " dev NAME ".
    const auto words = quotedWords(cmd.substr(0, cmd.find(" | awk ")));
    std::string out;
    size_t ops = 0, frrs = 0;
    std::string_view text = o.Text;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string line(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      const bool through = std::any_of(words.begin() + 1, words.end(), [&](const std::string& w) {
        return line.find(w) != std::string::npos;
      });
      if (!through || line.find(" proto 2 ") != std::string::npos) continue;
      bool frr = false;
      for (int p : {11, 42, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198}) {
        frr = frr || line.find(fmt::format(" proto {} ", p)) != std::string::npos;
      }
      if ((frr ? frrs++ : ops++) < 5000) out += line + "\n";
    }
    return {out + fmt::format("ip-exit 0\nroutes {} {}\n", ops, frrs), {}};
  }
  if (cmd.starts_with("grep -H . /proc/sys/net/ipv4/conf/all/promote_secondaries")) {
    std::string out =
        fmt::format("/proc/sys/net/ipv4/conf/all/promote_secondaries:{}\n", r_->promote["all"]);
    for (const auto& w : quotedWords(cmd)) {
      const std::string dev = w.substr(24, w.size() - 24 - 20);
      out += fmt::format("{}:{}\n", w, r_->promote[dev]);
    }
    return {out, {}};
  }
  if (cmd.starts_with("d=") && cmd.find("df -Pk") != std::string_view::npos) {
    // The look at the space (sshcmd::SpaceCommand): the clock, df of the home filesystem, every
    // file of the directory with its size, time and mark, and the size of the file measured.
    const auto words = quotedWords(cmd);
    const std::string dir = words[0] + "/";
    const int64_t now = unixSeconds(r_->now());
    std::string out = fmt::format("now {}\n", now);
    if (r_->diskBytes && !r_->dfUnknown) {
      const int64_t used = r_->used();
      out += fmt::format("df tmpfs {} {} {} {}% /home/frr\n", *r_->diskBytes / 1024, used / 1024,
                         (*r_->diskBytes - used) / 1024, 100 * used / *r_->diskBytes);
    }
    for (const auto& [path, content] : r_->files) {
      if (!path.starts_with(dir) || path.find('/', dir.size()) != std::string::npos) continue;
      const std::string name = path.substr(dir.size());
      if (name.ends_with(sshcmd::kKeepMarkSuffix)) {
        out +=
            fmt::format("keep {} {}\n", name.substr(0, name.size() - 5), base::TrimSpace(content));
      } else {
        out += fmt::format("file {} {} {}\n", content.size(), unixSeconds(r_->mtime(path)), name);
      }
    }
    if (words.size() > 1 && !words[1].empty()) {
      auto m = r_->files.find(words[1]);
      out +=
          fmt::format("measure {}\n", m == r_->files.end() ? "" : std::to_string(m->second.size()));
    }
    return {out, {}};
  }
  if (cmd.starts_with("(cd ") && cmd.find("ls -1 -- ") != std::string_view::npos &&
      cmd.find("ls -1tr -- ") == std::string_view::npos) {
    // The clean-up of partial files (sshcmd::CleanUpCommand): other jobs' temporaries of the
    // kind, and their empty files without a mark that holds.
    const auto words = quotedWords(cmd);
    const std::string prefix = words[0] + "/" + words[1];
    const std::string suffix = words[2];
    const std::string own = words[0] + "/" + words[3];
    const int64_t now = unixSeconds(r_->now());
    std::vector<std::string> gone;
    for (const auto& [path, content] : r_->files) {
      if (!path.starts_with(prefix) || path == own || path == own + ".tmp") continue;
      if (path.ends_with(suffix + ".tmp")) gone.push_back(path);
      if (path.ends_with(suffix) && content.empty()) {
        auto mark = r_->files.find(path + sshcmd::kKeepMarkSuffix);
        if (mark == r_->files.end() || std::atoll(mark->second.c_str()) <= now) {
          gone.push_back(path);
          gone.push_back(path + sshcmd::kKeepMarkSuffix);
        }
      }
    }
    for (const auto& g : gone) r_->files.erase(g);
    return {};
  }
  if (cmd.starts_with("(cd ") && cmd.find("; for f in ") != std::string_view::npos &&
      cmd.find("ls -1") == std::string_view::npos) {
    // The removal of stray temporaries (sshcmd::StrayTempsCommand), one loop per kind:
    // "for f in 'PREFIX'*'SUFFIX'; ... ${f#'PREFIX'} ... ${m%'SUFFIX'} ... '' ...
    // [ -e 'RECORD'"$m" ]": regular files of exactly that name directly in the directory, the
    // part between of a tag's letters, and no record of that part there.
    const std::string dir = quotedWords(cmd)[0] + "/";
    std::string_view rest = cmd;
    std::vector<std::string> gone;
    for (size_t at; (at = rest.find("; for f in ")) != std::string_view::npos;) {
      rest = rest.substr(at + 11);
      const auto w = quotedWords(rest.substr(0, rest.find("; done")));
      if (w.size() < 2) continue;
      const std::string &prefix = w[0], &suffix = w[1];
      const std::string record = w.size() > 5 ? w[5] : "";
      for (const auto& [path, _] : r_->files) {
        if (!path.starts_with(dir)) continue;
        const std::string name = path.substr(dir.size());
        if (name.find('/') != std::string::npos || name.size() <= prefix.size() + suffix.size() ||
            !name.starts_with(prefix) || !name.ends_with(suffix)) {
          continue;
        }
        const std::string part =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!std::all_of(part.begin(), part.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            })) {
          continue;
        }
        if (!record.empty() && r_->files.contains(dir + record + part)) continue;
        gone.push_back(path);
      }
    }
    for (const auto& g : gone) r_->files.erase(g);
    return {};
  }
  if (cmd.starts_with("(cd ") && cmd.find("ls -1tr -- ") != std::string_view::npos) {
    // The pruning of other jobs' backups down to a number (sshcmd::PruneCommand): strays
    // first, then those whose keep mark has passed on the router's clock, oldest first by the
    // files' times; one whose mark holds never.
    const auto words = quotedWords(cmd);
    const std::string pattern(between(cmd, "ls -1tr -- ", " "));
    const std::string prefix = words[0] + "/" + Unquote(pattern.substr(0, pattern.find('*')));
    const std::string suffix = Unquote(pattern.substr(pattern.find('*') + 1));
    const std::string own = words[0] + "/" + words[3];
    const size_t keep =
        std::strtoul(std::string(between(cmd, "\"$n\" -gt ", " ")).c_str(), nullptr, 10);
    const int64_t now = unixSeconds(r_->now());
    std::vector<std::string> strays, passed;
    size_t n = 0;
    for (const auto& [path, _] : r_->files) {
      if (!path.starts_with(prefix) || !path.ends_with(suffix) || path == own) continue;
      ++n;
      auto mark = r_->files.find(path + sshcmd::kKeepMarkSuffix);
      if (mark == r_->files.end()) {
        strays.push_back(path);
      } else if (std::atoll(mark->second.c_str()) <= now) {
        passed.push_back(path);
      }
    }
    auto older = [&](const std::string& a, const std::string& b) {
      return std::pair(r_->mtime(a), a) < std::pair(r_->mtime(b), b);
    };
    std::sort(strays.begin(), strays.end(), older);
    std::sort(passed.begin(), passed.end(), older);
    strays.insert(strays.end(), passed.begin(), passed.end());
    for (const auto& path : strays) {
      if (n <= keep) break;
      r_->files.erase(path);
      r_->files.erase(path + sshcmd::kKeepMarkSuffix);
      --n;
    }
    return {};
  }
  if (cmd.starts_with("umask 077; k=") && r_->failKeep) {
    return {"Read-only file system", base::Error("command 'keep': Read-only file system")};
  }
  if (cmd.starts_with("umask 077; k=")) {
    // A keep mark: the router's clock plus the time.
    const auto words = quotedWords(cmd);
    const int64_t until = unixSeconds(r_->now()) +
                          std::atoll(std::string(between(cmd, "$(date +%s) + ", ")")).c_str());
    r_->files[words[0]] = std::to_string(until);
    return {fmt::format("kept until {}", until), {}};
  }
  if (cmd.starts_with("rm -f ")) {
    for (const auto& w : quotedWords(cmd)) r_->files.erase(w);
    return {};
  }
  if (cmd.starts_with("sudo vtysh -c ")) {
    std::string c = Unquote(cmd.substr(14));
    r_->vtyshCmds.push_back(c);
    auto& q = r_->vtysh[c];
    if (q.empty()) return {"", base::Errorf("command {}: unscripted", base::Quote(cmd))};
    Output o = q.front();
    if (q.size() > 1) q.pop_front();
    return answer(std::move(o));
  }
  if (const size_t at = cmd.find(" vtysh -f "); at != cmd.npos) {
    // "umask 077; r='RECORD'; ...; exec sudo timeout ... vtysh -f 'FILE'": the record, then the
    // load.
    const std::string_view load = cmd.substr(cmd.find("sudo timeout "));
    const std::string file = Unquote(cmd.substr(at + 10));
    r_->loadCmds.emplace_back(load);
    r_->loads.push_back(r_->files[file]);
    int64_t pid = 0;
    if (cmd.starts_with("umask 077; r=")) {
      const auto words = quotedWords(cmd);
      pid = r_->nextPid++;
      const int64_t bound = std::atoll(std::string(between(cmd, "$(date +%s) + ", ")")).c_str());
      r_->files[words[0]] =
          fmt::format("{} {} {} {}", pid, pid * 10, unixSeconds(r_->now()) + bound, file);
      r_->processes[pid] = {
          std::string(load.substr(0, load.find(" vtysh -f "))) + " vtysh -f " + file,
          r_->now() + std::chrono::seconds(bound)};
    }
    if (r_->onLoadText) r_->onLoadText(r_->loads.back());
    if (auto fn = std::exchange(r_->onLoad, nullptr)) {
      fn();
      if (auto e = ctx.Err()) {
        Output o{"", *e};
        o.Unfinished = true;
        return o;
      }
    }
    if (r_->loadReplies.empty()) {
      r_->processes.erase(pid);
      return {"", {}, 0, false, 0};
    }
    LoadReply l = std::move(r_->loadReplies.front());
    r_->loadReplies.pop_front();
    if (r_->clock != nullptr) r_->clock->Advance(l.Takes);
    if (!l.Out.Unfinished) {
      r_->processes.erase(pid);
    } else if (auto p = r_->processes.find(pid); p != r_->processes.end() && l.RunsOn) {
      p->second.Ends = r_->now() + *l.RunsOn;
    }
    return answer(std::move(l.Out));
  }
  if (cmd.starts_with("sudo rm -f ")) {
    for (const auto& w : quotedWords(cmd)) r_->files.erase(w);
    return {};
  }
  if (cmd.starts_with("sudo cat ")) {
    auto it = r_->files.find(Unquote(cmd.substr(9)));
    if (it == r_->files.end()) return {"cat: x: No such file or directory", base::Error("no file")};
    return {std::string(base::TrimSpace(it->second)), {}};
  }
  return {"", base::Error("unexpected command")};
}

Output Runner::runFor(const base::Context& ctx, std::string_view cmd, base::Duration limit,
                      size_t maxOutput) {
  r_->limits.emplace_back(cmd, limit);
  return run(ctx, cmd, maxOutput);
}

Output Runner::runWithStdin(const base::Context& ctx, std::string_view cmd, std::string_view in) {
  r_->cmds.emplace_back(cmd);
  r_->journal.emplace_back(cmd);
  r_->left.push_back(ctx.Remaining());
  if (closed_) return closedConnection();
  // "umask 077; t='PATH.tmp'; base64 -d | sudo tee "$t" > /dev/null && sudo mv -f -- "$t" 'PATH'
  // || { sudo rm -f -- "$t"; exit 1; }": the temporary, renamed once whole, removed otherwise.
  if (r_->failUpload || !cmd.starts_with("umask 077; t=") ||
      cmd.find("base64 -d | sudo tee \"$t\"") == std::string_view::npos) {
    return {"", base::Error("upload refused")};
  }
  const auto words = quotedWords(cmd);
  const std::string tmp = words[0], path = words[1];
  std::string content = unbase64(in);
  if (!r_->cutWrite.empty() && path.ends_with(r_->cutWrite)) {
    r_->cutWrite.clear();
    r_->files[tmp] = content.substr(0, content.size() / 2);
    r_->mtimes[tmp] = r_->now();
    return answer(ConnectionReset(cmd));
  }
  if (!r_->writeFails.empty()) {
    return {r_->writeFails,
            base::Errorf("command {}: Process exited with status 1\n{}", base::Quote(cmd),
                         r_->writeFails),
            0, false, 1};
  }
  if (r_->diskBytes) {
    const int64_t left = *r_->diskBytes - r_->used();
    if (static_cast<int64_t>(content.size()) > left) {
      // What fits was written, then the script removed it.
      const std::string msg = fmt::format("tee: {}: No space left on device", tmp);
      return {msg,
              base::Errorf("command {}: Process exited with status 1\n{}", base::Quote(cmd), msg),
              0, false, 1};
    }
  }
  r_->files[path] = std::move(content);
  r_->mtimes[path] = r_->now();
  return {};
}

base::Status Runner::Close() {
  closed_ = true;
  return {};
}

}  // namespace nimbrook::fakefrr
