#include "testing/fakevyos/fake_vyos.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/drivers/vyos/driver.h"

namespace nimbrook::fakevyos {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool writeAll(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return chmod(path.c_str(), mode) == 0;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

constexpr char kTemplate[] =
    R"TPL(# A stand-in for the VyOS script template. The active configuration is $NB_ROOT/commands.txt
# (set lines), the saved one $NB_ROOT/config.boot; configure copies the active one into a
# working copy that set, delete, load and discard change, commit makes it active and save
# writes the active one to the saved file. Each verb records its arguments in calls.log.
nb_rec() { printf '%s\n' "$*" >> "$HOME/calls.log"; }
nb_fail() { [ -e "$HOME/fail-$1" ]; }
nb_work="$NB_ROOT/working.txt"
nb_active="$NB_ROOT/commands.txt"
# A word the test marked (one line of $HOME/<verb>-rejects) makes that verb fail.
nb_rejected() { [ -s "$HOME/$1-rejects" ] && printf '%s\n' "$2" | grep -qF -f "$HOME/$1-rejects"; }
# Tells the test (fd 3 of the fake shell) that the verb got here, then waits to be killed: the
# test ends the caller's context at this point.
nb_cancel_point() {
  [ -e "$HOME/cancel-at-$1" ] || return 0
  rm -f "$HOME/cancel-at-$1"
  { printf '%s\n' "$1" >&3; } 2>/dev/null || return 0
  kill -STOP $$
}
# hold-at-VERB: the verb says so in held-at-VERB and waits until the test removes hold-at-VERB
# (a commit that takes as long as the test wants, whatever becomes of the connection).
nb_hold() {
  [ -e "$HOME/hold-at-$1" ] || return 0
  : > "$HOME/held-at-$1"
  while [ -e "$HOME/hold-at-$1" ]; do sleep 0.05; done
}
# Outside a configure session the configuration verbs are not commands at all.
nb_session() { [ -n "$NB_IN_CONFIG" ] || { echo "Invalid command: [$1]"; return 1; }; }
configure() {
  nb_rec configure
  # session-broken holding a number N lets N more sessions open first.
  if [ -e "$HOME/session-broken" ]; then
    local n; n=$(cat "$HOME/session-broken")
    if [ "${n:-0}" -gt 0 ] 2>/dev/null; then echo $((n - 1)) > "$HOME/session-broken"
    else echo "Invalid command: [configure]"; return 1; fi
  fi
  NB_IN_CONFIG=1
  cp "$nb_active" "$nb_work" 2>/dev/null || : > "$nb_work"
}
set() {
  nb_rec set "$@"
  nb_session set || return 1
  if nb_fail set || nb_rejected set "$*"; then echo "  Configuration path: [$*] is not valid"; return 1; fi
  python3 "$NB_ROOT/bin/nbcfg.py" "$nb_work" set "$@"
}
delete() {
  nb_rec delete "$@"
  nb_session delete || return 1
  if nb_fail delete; then echo "  Nothing to delete"; return 1; fi
  python3 "$NB_ROOT/bin/nbcfg.py" "$nb_work" delete "$@"
}
# VyOS commits node by node: a node that fails leaves the others active. fail-commit: every
# commit fails at its end, with the working copy already active; a line of the working copy
# holding a word of commit-rejects stays out of the active configuration and fails the commit.
commit() {
  nb_rec commit
  nb_session commit || return 1
  if nb_fail commit; then cp "$nb_work" "$nb_active"; echo "Commit failed"; return 1; fi
  if [ -s "$HOME/commit-rejects" ] && grep -qF -f "$HOME/commit-rejects" "$nb_work"; then
    grep -vF -f "$HOME/commit-rejects" "$nb_work" > "$nb_active"
    echo "[ $(grep -F -f "$HOME/commit-rejects" "$nb_work" | head -n 1) ]"
    echo "Commit failed"
    return 1
  fi
  nb_cancel_point commit-start
  nb_hold commit
  # A line of the active configuration holding a word of commit-keeps stays active whatever
  # the commit says: a node the router reports committed but never removed.
  local kept=""
  [ -s "$HOME/commit-keeps" ] && kept=$(grep -F -f "$HOME/commit-keeps" "$nb_active")
  cp "$nb_work" "$nb_active"
  if [ -n "$kept" ]; then printf '%s\n' "$kept" | grep -vxF -f "$nb_active" >> "$nb_active"; fi
  nb_cancel_point commit
}
# save writes the active configuration (never the working copy) to the saved file, or to the
# file it names; a new file is made under the session's umask.
save() {
  nb_rec save "$@"
  nb_session save || return 1
  if nb_fail save || nb_rejected save "$*"; then echo "Save failed"; return 1; fi
  local to="${1:-$NB_ROOT/config.boot}"
  # save-full: the disk fills part-way through the write.
  if [ -e "$HOME/save-full" ]; then
    head -c 10 "$nb_active" > "$to"; echo "cat: write error: No space left on device"; return 1
  fi
  cat "$nb_active" > "$to" 2>/dev/null || { echo "Cannot write $to"; return 1; }
  echo "Saving configuration to '$to'..."
}
load() {
  nb_rec load "$@"
  nb_session load || return 1
  if nb_fail load; then echo "Load failed"; return 1; fi
  if [ -e "$HOME/fail-load-once" ]; then rm -f "$HOME/fail-load-once"; echo "Load failed"; return 1; fi
  [ -r "$1" ] || { echo "Cannot open $1"; return 1; }
  sed -e '$a\' "$1" > "$nb_work"
}
discard() { nb_rec discard; nb_session discard || return 1; cp "$nb_active" "$nb_work" 2>/dev/null || : > "$nb_work"; }
show() {
  if [ "$*" = "configuration commands" ]; then cat "$nb_active"; return; fi
  nb_rec show "$@"; echo "show: $*"
}
exit() {
  if [ -n "$NB_IN_CONFIG" ]; then nb_rec exit; NB_IN_CONFIG=; rm -f "$nb_work"; else builtin exit "$@"; fi
}
)TPL";

// set and delete on a working copy of set lines: set adds the line unless it is there,
// delete drops every line under the path. Words are compared after the shell's quoting rules.
constexpr char kConfigEdit[] = R"PY(import re, shlex, sys
path, verb, words = sys.argv[1], sys.argv[2], sys.argv[3:]
try:
    lines = open(path).read().splitlines()
except OSError:
    lines = []
def words_of(line):
    try:
        w = shlex.split(line)
    except ValueError:
        w = line.split()
    return w[1:] if w[:1] == ["set"] else w
def render(ws):
    return "set " + " ".join(w if re.fullmatch(r"[A-Za-z0-9_./:@+-]+", w) else
                              "'" + w.replace("'", "'\\''") + "'" for w in ws)
if verb == "set":
    if all(words_of(l) != words for l in lines):
        lines.append(render(words))
elif verb == "delete":
    lines = [l for l in lines if words_of(l)[:len(words)] != words]
with open(path, "w") as f:
    f.write("".join(l + "\n" for l in lines))
)PY";

constexpr char kVtysh[] = R"SH(#!/bin/bash
printf '%s\n' "$*" >> "$HOME/vtysh.log"
f="$NB_ROOT/vtysh/$(printf %s "$2" | tr ' /:' '___')"
if [ -f "$f" ]; then cat "$f"; exit 0; fi
echo "% Unknown command: $2"
exit 1
)SH";

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view kv = body.substr(i, amp - i);
    size_t eq = kv.find('=');
    if (!kv.empty()) {
      out.emplace_back(formDecode(kv.substr(0, eq)),
                       eq == std::string_view::npos ? "" : formDecode(kv.substr(eq + 1)));
    }
    i = amp + 1;
  }
  return out;
}

// ---- API ----

base::Result<std::unique_ptr<FakeAPI>> FakeAPI::Start(testpki::TestCA* ca, std::string key,
                                                      std::string bind, uint16_t port,
                                                      std::function<void(const APICall&)> onCall) {
  std::unique_ptr<FakeAPI> f(new FakeAPI());
  f->key_ = std::move(key);
  f->onCall_ = std::move(onCall);
  FakeAPI* self = f.get();
  auto s =
      httpsserver::Server::Start({.ca = ca, .bind_address = std::move(bind), .port = port},
                                 [self](const httpsserver::Request& r) { return self->answer(r); });
  if (!s) return base::Fail(s.error());
  f->server_ = std::move(*s);
  return f;
}

namespace {

nlohmann::json parseTree(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::string dumpTree(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// VyOS's nodes as nested objects, the last word of a set being the value of the one before.
void setNode(nlohmann::json& tree, const std::vector<std::string>& path) {
  if (path.empty()) return;
  nlohmann::json* cur = &tree;
  const size_t inner = path.size() == 1 ? 1 : path.size() - 1;
  for (size_t i = 0; i < inner; ++i) {
    if (!cur->is_object()) *cur = nlohmann::json::object();
    cur = &(*cur)[path[i]];
  }
  if (path.size() == 1) {
    if (!cur->is_object()) *cur = nlohmann::json::object();
  } else {
    *cur = path.back();
  }
}

// Drops the node at path (or the value it names) and the objects it leaves empty.
bool deleteNode(nlohmann::json& node, const std::vector<std::string>& path, size_t i) {
  if (!node.is_object() || i >= path.size()) return false;
  auto it = node.find(path[i]);
  if (it == node.end()) return false;
  const bool last = i + 1 == path.size();
  const bool valueNamed = i + 2 == path.size() && it->is_string() && *it == path[i + 1];
  if (last || valueNamed) {
    node.erase(it);
    return true;
  }
  if (!deleteNode(*it, path, i + 1)) return false;
  if (it->is_object() && it->empty()) node.erase(it);
  return true;
}

httpsserver::Response envelope(int status, std::string_view error) {
  nlohmann::json j = {{"success", false}, {"error", error}, {"data", nullptr}};
  return httpsserver::Response::JSON(status, dumpTree(j));
}

// An operational command as the API takes it: {"op": op, "path": [its words]}, answered from
// outputs (keyed by the words joined by blanks); anything else is refused as VyOS refuses it.
httpsserver::Response opCommand(const nlohmann::json& data, std::string_view op,
                                const std::map<std::string, std::string>& outputs) {
  if (!data.is_object() || !data.contains("op")) {
    return envelope(400, fmt::format("Malformed command '{}': missing 'op' field", dumpTree(data)));
  }
  auto p = data.find("path");
  if (p == data.end()) {
    return envelope(400,
                    fmt::format("Malformed command '{}': missing 'path' field", dumpTree(data)));
  }
  if (!p->is_array() ||
      !std::all_of(p->begin(), p->end(), [](const auto& w) { return w.is_string(); })) {
    return envelope(400, fmt::format("Malformed command '{}': 'path' field must be a list of "
                                     "strings",
                                     dumpTree(data)));
  }
  if (data["op"] != op) {
    return envelope(400, fmt::format("'{}' is not a valid operation",
                                     data["op"].is_string() ? data["op"].get<std::string>()
                                                            : dumpTree(data["op"])));
  }
  std::vector<std::string> words;
  for (const auto& w : *p) words.push_back(w.get<std::string>());
  const std::string command = fmt::format("{}", fmt::join(words, " "));
  auto it = outputs.find(command);
  if (it == outputs.end()) {
    return envelope(400, fmt::format("Invalid command: [{} {}]", op, command));
  }
  return httpsserver::Response::JSON(
      200, R"({"success":true,"data":)" + jsonString(it->second) + R"(,"error":null})");
}

}  // namespace

void FakeAPI::SetConfigTree(std::string json) {
  std::lock_guard l(mu_);
  running_ = saved_ = parseTree(json);
}
void FakeAPI::SetRunningTree(std::string json) {
  std::lock_guard l(mu_);
  running_ = parseTree(json);
}
std::string FakeAPI::RunningTree() const {
  std::lock_guard l(mu_);
  return dumpTree(running_);
}
std::string FakeAPI::SavedTree() const {
  std::lock_guard l(mu_);
  return dumpTree(saved_);
}
void FakeAPI::RefusePath(std::string word) {
  std::lock_guard l(mu_);
  refusePath_ = std::move(word);
}
void FakeAPI::SetFileOpReply(std::string op, httpsserver::Response r) {
  std::lock_guard l(mu_);
  fileOpReply_[std::move(op)] = std::move(r);
}
void FakeAPI::ClearFileOpReply(const std::string& op) {
  std::lock_guard l(mu_);
  fileOpReply_.erase(op);
}
void FakeAPI::SetShow(std::string command, std::string output) {
  std::lock_guard l(mu_);
  show_[std::move(command)] = std::move(output);
}
void FakeAPI::SetReset(std::string command, std::string output) {
  std::lock_guard l(mu_);
  reset_[std::move(command)] = std::move(output);
}
void FakeAPI::SetReply(std::string endpoint, httpsserver::Response r) {
  std::lock_guard l(mu_);
  reply_[std::move(endpoint)] = std::move(r);
}
void FakeAPI::ClearReply(const std::string& endpoint) {
  std::lock_guard l(mu_);
  reply_.erase(endpoint);
}
std::vector<APICall> FakeAPI::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
void FakeAPI::Clear() {
  std::lock_guard l(mu_);
  calls_.clear();
}
void FakeAPI::FailAfterCommit(bool on) {
  std::lock_guard l(mu_);
  failAfterCommit_ = on;
}

void FakeAPI::AfterConfigure(std::function<void()> fn) {
  std::lock_guard l(mu_);
  afterConfigure_ = std::move(fn);
}

void FakeAPI::HoldConfigure(std::function<void()> fn) {
  std::lock_guard l(mu_);
  holdConfigure_ = std::move(fn);
}

httpsserver::Response FakeAPI::answer(const httpsserver::Request& r) {
  APICall call{r.path, "", ""};
  for (auto& [k, v] : ParseForm(r.body)) {
    if (k == "data") call.data = v;
    if (k == "key") call.key = v;
  }
  if (onCall_) onCall_(call);
  {
    std::lock_guard l(mu_);
    calls_.push_back(call);
    called_.notify_all();
  }
  std::unique_lock<std::mutex> configuring;
  if (r.path == "/configure") {
    configuring = std::unique_lock(configureMu_);
    std::function<void()> hold;
    {
      std::lock_guard l(mu_);
      const nlohmann::json data = parseTree(call.data);
      if (data.is_array() && !data.empty()) hold = std::exchange(holdConfigure_, nullptr);
    }
    if (hold) hold();
  }
  std::function<void()> after;
  httpsserver::Response resp = respond(call, after);
  if (after) after();
  return resp;
}

bool FakeAPI::AwaitCall(const std::string& endpoint, base::Duration timeout,
                        const std::string& dataHas) const {
  return AwaitCallWhere(
             [&](const APICall& c) {
               return c.endpoint == endpoint && c.data.find(dataHas) != std::string::npos;
             },
             timeout)
      .has_value();
}

std::optional<APICall> FakeAPI::AwaitCallWhere(const std::function<bool(const APICall&)>& pred,
                                               base::Duration timeout) const {
  std::unique_lock l(mu_);
  std::optional<APICall> found;
  called_.wait_for(l, timeout, [&] {
    auto it = std::find_if(calls_.begin(), calls_.end(), pred);
    if (it != calls_.end()) found = *it;
    return found.has_value();
  });
  return found;
}

httpsserver::Response FakeAPI::respond(const APICall& call, std::function<void()>& after) {
  const std::string& path = call.endpoint;
  std::lock_guard l(mu_);
  if (call.key != key_) {
    return httpsserver::Response::JSON(403,
                                       R"({"success":false,"error":"Valid API key is required"})");
  }
  if (auto it = reply_.find(path); it != reply_.end()) return it->second;
  const nlohmann::json data = parseTree(call.data);
  if (path == "/retrieve") {
    if (call.data.find("host-name") != std::string::npos) {
      return httpsserver::Response::JSON(200, R"({"success":true,"data":"vyos-test"})");
    }
    return httpsserver::Response::JSON(200,
                                       R"({"success":true,"data":)" + dumpTree(running_) + "}");
  }
  if (path == "/show") return opCommand(data, "show", show_);
  if (path == "/reset") return opCommand(data, "reset", reset_);
  if (path == "/configure") {
    if (!data.is_array()) return envelope(400, "Request is not a list of operations");
    nlohmann::json working = running_;
    for (const auto& op : data) {
      std::vector<std::string> words;
      if (auto p = op.find("path"); p != op.end() && p->is_array()) {
        for (const auto& w : *p) words.push_back(w.is_string() ? w.get<std::string>() : w.dump());
      }
      const std::string verb = op.value("op", "");
      const std::string joined = fmt::format("{}", fmt::join(words, " "));
      if (!refusePath_.empty() && joined.find(refusePath_) != std::string::npos) {
        // The session is discarded before its commit: nothing of the request took effect.
        return envelope(400, fmt::format("Configuration path: [{}] is not valid\n{} failed", joined,
                                         verb == "delete" ? "Delete" : "Set"));
      }
      if (verb == "set") {
        setNode(working, words);
      } else if (verb == "delete") {
        deleteNode(working, words, 0);
      }
    }
    running_ = std::move(working);
    if (!data.empty()) after = afterConfigure_;
    if (failAfterCommit_) {
      return httpsserver::Response::JSON(200, R"({"success":false,"error":"Commit failed"})");
    }
    return httpsserver::Response::JSON(200, R"({"success":true,"data":null})");
  }
  if (path == "/config-file") {
    const std::string op = data.is_object() ? data.value("op", "") : "";
    if (auto it = fileOpReply_.find(op); it != fileOpReply_.end()) return it->second;
    const bool named = data.is_object() && data.contains("file") && data["file"].is_string();
    const std::string file = named ? data["file"].get<std::string>() : "";
    if (op == "save") {
      (named ? files_[file] : saved_) = running_;
    } else if (op == "load") {
      if (!named) return envelope(400, "Missing required field \"file\"");
      if (file == vyos::kConfigBoot) {
        running_ = saved_;
      } else if (auto f = files_.find(file); f != files_.end()) {
        running_ = f->second;
      } else {
        return envelope(400, fmt::format("Failed to load configuration file {}", file));
      }
    } else {
      return envelope(400, fmt::format("\"{}\" is not a valid operation", op));
    }
    return httpsserver::Response::JSON(200, R"({"success":true,"data":null})");
  }
  return httpsserver::Response::JSON(404, R"({"success":false,"error":"not found"})");
}

// ---- shell ----

RouterShell::RouterShell(std::string root) : root_(std::move(root)) {}

base::Status RouterShell::Prepare(const std::string& root) {
  for (const char* d : {"", "/home", "/bin", "/vtysh"}) {
    std::string p = root + d;
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return base::Failf("mkdir {}", p);
  }
  bool ok = writeAll(root + "/template.sh", kTemplate) &&
            writeAll(root + "/bin/vtysh", kVtysh, 0755) &&
            writeAll(root + "/bin/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755) &&
            writeAll(root + "/bin/nbcfg.py", kConfigEdit);
  if (!ok) return base::Failf("writing the router shell into {}", root);
  return base::Ok();
}

base::Status RouterShell::SetDiskSize(const std::string& root, int64_t kib) {
  const std::string df = fmt::format(
      "#!/bin/sh\nu=$(du -sk \"$HOME\" 2>/dev/null | cut -f1); a=$(({0} - u)); "
      "[ \"$a\" -ge 0 ] || a=0\n"
      "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
      "echo \"tmpfs {0} $u $a 50% $HOME\"\n",
      kib);
  if (!writeAll(root + "/bin/df", df, 0755)) return base::Failf("writing {}/bin/df", root);
  return base::Ok();
}

std::string RouterShell::map(std::string_view text) const {
  std::string s(text);
  auto replace = [&](std::string_view from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
  };
  replace(vyos::kConfigCommandsCmd, "cat " + root_ + "/commands.txt");
  replace(vyos::kScriptTemplate, root_ + "/template.sh");
  replace(vyos::kConfigBoot, root_ + "/config.boot");
  replace("/etc/vyos/release", root_ + "/release");
  replace("ip -j addr show", "cat " + root_ + "/ip.json");
  return s;
}

sshcmd::Output RouterShell::run(const base::Context& ctx, std::string_view command, size_t) {
  sshcmd::Output out = exec(ctx, command, "");
  out.StartedWithin = startedWithin_;
  return out;
}
sshcmd::Output RouterShell::runWithStdin(const base::Context& ctx, std::string_view command,
                                         std::string_view input) {
  sshcmd::Output out = exec(ctx, command, input);
  out.StartedWithin = startedWithin_;
  return out;
}
sshcmd::Output RouterShell::runWithStdinFor(const base::Context& ctx, std::string_view command,
                                            std::string_view input, base::Duration limit) {
  sshcmd::Output out = exec(ctx, command, input, limit);
  out.StartedWithin = startedWithin_;
  return out;
}
base::Status RouterShell::Close() {
  closed_ = true;
  return base::Ok();
}

void RouterShell::Continue(int pid) { kill(-pid, SIGCONT); }

std::vector<int> RouterShell::Sessions(const std::string& root) {
  std::vector<int> out;
  const std::string mark = "NB_ROOT=" + root;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || getsid(static_cast<pid_t>(pid)) != pid) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string stat = readAll(dir + "/stat");
    if (auto p = stat.rfind(") "); p == std::string::npos || stat.substr(p + 2, 1) == "Z") continue;
    const std::string cmd = readAll(dir + "/cmdline");
    const std::string env = readAll(dir + "/environ");
    bool ours = false;
    for (size_t i = 0; i < env.size();) {
      const size_t nul = std::min(env.find('\0', i), env.size());
      ours = ours || env.compare(i, nul - i, mark) == 0;
      i = nul + 1;
    }
    if (ours && cmd.find("NIMBROOK_WORK=") != std::string::npos) out.push_back(int(pid));
  }
  closedir(proc);
  return out;
}

int RouterShell::AwaitEnd(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

sshcmd::Output RouterShell::exec(const base::Context& ctx, std::string_view command,
                                 std::string_view input, std::optional<base::Duration> limit) {
  commands_->emplace_back(command);
  budgets_->push_back(ctx.Remaining());
  // As over SSH: once the caller's context has ended the connection is gone.
  if (closed_ || ctx.Done()) {
    closed_ = true;
    return {"", base::Error("new ssh session: connection closed")};
  }
  if (refusal_) {
    return {*refusal_,
            base::Errorf("command {}: Process exited with status 1\n{}", base::Quote(command),
                         *refusal_),
            0, false, 1};
  }
  if (dropAt_ && command.find(*dropAt_) != std::string_view::npos) {
    dropAt_.reset();
    dropped_ = true;
  }
  // A command's own limit ends the wait for it and closes its channel only: the connection
  // stays for the next command.
  base::Context wait = ctx;
  base::Context::CancelFunc endWait = [] {};
  if (limit) std::tie(wait, endWait) = base::Context::WithTimeout(ctx, *limit);
  struct ender {
    base::Context::CancelFunc& fn;
    ~ender() { fn(); }
  } endsWait{endWait};
  // Files of their own per command: one left running still writes to its own.
  const std::string n = std::to_string(commands_->size());
  const std::string in = root_ + "/.stdin" + n, out = root_ + "/.stdout" + n,
                    err = root_ + "/.stderr" + n;
  writeAll(in, map(input), 0600);
  const std::string cmd = map(command);
  const std::string home = root_ + "/home";
  std::vector<std::string> env = {"HOME=" + home, "NB_ROOT=" + root_, "SHELL=/bin/bash",
                                  "PATH=" + root_ + "/bin:/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  int points[2];
  if (pipe2(points, O_CLOEXEC) != 0) return {"", base::Error("new ssh session: pipe failed")};
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (points[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(points[1], 3);
    }
    if (chdir(home.c_str()) != 0) _exit(126);
    execle("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(points[1]);
  if (pid < 0) {
    close(points[0]);
    return {"", base::Error("new ssh session: fork failed")};
  }
  setpgid(pid, pid);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(points[0]);
    return {"", base::Error("new ssh session: pipe failed")};
  }
  // The context's end kills what runs, as a shut-down connection would; a router that leaves
  // it running is only told that the caller left.
  // Either way the wait ends then, not at the end of output: a session the command detached
  // from it may hold its descriptors on.
  const bool leave = leaveRunning_;
  base::AfterFuncHandle stop = wait.AfterFunc([pid, leave, w = wake[1]] {
    if (!leave) kill(-pid, SIGKILL);
    (void)!write(w, leave ? "l" : "k", 1);
  });
  char buf[256];
  bool left = false;
  for (;;) {
    pollfd fds[2] = {{points[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char why = 0;
      left = read(wake[0], &why, 1) == 1 && why == 'l';
      break;
    }
    ssize_t n = read(points[0], buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n < 0) continue;
    if (cancelPoint_) {
      cancelPoint_();
      if (dropped_) break;
    } else {
      kill(-pid, SIGKILL);  // nobody to end the context: fail the command instead of hanging
    }
  }
  close(points[0]);
  if (dropped_ && !left) {
    // The connection went with the command in flight: its end is never seen.
    closed_ = true;
    const std::string why = fmt::format("command {}: connection lost", base::Quote(command));
    if (leave) {
      stop.Stop();
      close(wake[0]);
      close(wake[1]);
      leftRunning_->push_back(pid);
      return {"", base::Error(why), 0, true};
    }
    kill(-pid, SIGKILL);
    siginfo_t gone{};
    waitid(P_PID, static_cast<id_t>(pid), &gone, WEXITED | WNOWAIT);
    stop.Stop();
    close(wake[0]);
    close(wake[1]);
    waitpid(pid, nullptr, 0);
    for (const auto& f : {in, out, err}) std::remove(f.c_str());
    return {"", base::Error(why), 0, true};
  }
  if (left) {
    // The command goes on without the caller; the test ends it (AwaitEnd reaps it).
    stop.Stop();
    close(wake[0]);
    close(wake[1]);
    closed_ = ctx.Done();
    leftRunning_->push_back(pid);
    return {"", base::wrap(*wait.Err(), "command {}", base::Quote(command)), 0, true};
  }
  // Not reaped before the watcher is stopped, so its pid cannot have been reused.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  stop.Stop();
  close(wake[0]);
  close(wake[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (auto e = wait.Err()) {
    // As over a cut connection: the caller never saw the command's end.
    closed_ = ctx.Done();
    return {"", base::wrap(*e, "command {}", base::Quote(command)), 0, true};
  }
  std::string so = readAll(out), se = readAll(err);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto& f : {in, out, err}) std::remove(f.c_str());
  std::optional<int> exitStatus;
  if (WIFEXITED(status)) exitStatus = code;
  if (code == 0) return {std::string(base::TrimSpace(so)), std::nullopt, so.size(), false, 0};
  std::string joined(base::TrimSpace(so + "\n" + se));
  return {joined,
          base::Errorf("command {}: Process exited with status {}\n{}", base::Quote(command), code,
                       joined),
          so.size(), false, exitStatus};
}

}  // namespace nimbrook::fakevyos
