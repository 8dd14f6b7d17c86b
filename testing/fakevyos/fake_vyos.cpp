#include "testing/fakevyos/fake_vyos.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    R"TPL(# A stand-in for the VyOS script template: configure-mode verbs record their arguments.
nb_rec() { printf '%s\n' "$*" >> "$HOME/calls.log"; }
nb_fail() { [ -e "$HOME/fail-$1" ]; }
configure() {
  nb_rec configure
  if [ -e "$HOME/session-broken" ]; then echo "Invalid command: [configure]"; return 1; fi
  NB_IN_CONFIG=1
}
set() { nb_rec set "$@"; if nb_fail set; then echo "  Configuration path: [$*] is not valid"; return 1; fi; }
delete() { nb_rec delete "$@"; if nb_fail delete; then echo "  Nothing to delete"; return 1; fi; }
commit() { nb_rec commit; if nb_fail commit; then echo "Commit failed"; return 1; fi; }
save() { nb_rec save; if nb_fail save; then echo "Save failed"; return 1; fi; echo "Saving configuration to '/config/config.boot'..."; }
load() {
  nb_rec load "$@"
  if nb_fail load; then echo "Load failed"; return 1; fi
  if [ -e "$HOME/fail-load-once" ]; then rm -f "$HOME/fail-load-once"; echo "Load failed"; return 1; fi
  [ -r "$1" ] || { echo "Cannot open $1"; return 1; }
}
discard() { nb_rec discard; }
show() {
  if [ "$*" = "configuration commands" ]; then cat "$NB_ROOT/commands.txt"; return; fi
  nb_rec show "$@"; echo "show: $*"
}
exit() { if [ -n "$NB_IN_CONFIG" ]; then nb_rec exit; NB_IN_CONFIG=; else builtin exit "$@"; fi; }
)TPL";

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

void FakeAPI::SetConfigTree(std::string json) {
  std::lock_guard l(mu_);
  tree_ = std::move(json);
}
void FakeAPI::SetShow(std::string op, std::string output) {
  std::lock_guard l(mu_);
  show_[std::move(op)] = std::move(output);
}
void FakeAPI::SetReply(std::string endpoint, httpsserver::Response r) {
  std::lock_guard l(mu_);
  reply_[std::move(endpoint)] = std::move(r);
}
std::vector<APICall> FakeAPI::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
void FakeAPI::Clear() {
  std::lock_guard l(mu_);
  calls_.clear();
}

httpsserver::Response FakeAPI::answer(const httpsserver::Request& r) {
  APICall call{r.path, "", ""};
  for (auto& [k, v] : ParseForm(r.body)) {
    if (k == "data") call.data = v;
    if (k == "key") call.key = v;
  }
  if (onCall_) onCall_(call);
  std::lock_guard l(mu_);
  calls_.push_back(call);
  if (call.key != key_) {
    return httpsserver::Response::JSON(403,
                                       R"({"success":false,"error":"Valid API key is required"})");
  }
  if (auto it = reply_.find(r.path); it != reply_.end()) return it->second;
  if (r.path == "/retrieve") {
    if (call.data.find("host-name") != std::string::npos) {
      return httpsserver::Response::JSON(200, R"({"success":true,"data":"vyos-test"})");
    }
    return httpsserver::Response::JSON(200, R"({"success":true,"data":)" + tree_ + "}");
  }
  if (r.path == "/show") {
    // The op is the whole command text: {"op":"...","path":[]}.
    for (const auto& [op, out] : show_) {
      if (call.data.find(jsonString(op)) != std::string::npos) {
        return httpsserver::Response::JSON(200,
                                           R"({"success":true,"data":)" + jsonString(out) + "}");
      }
    }
    return httpsserver::Response::JSON(200, R"({"success":false,"error":"unknown command"})");
  }
  if (r.path == "/configure" || r.path == "/config-file") {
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
            writeAll(root + "/bin/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
  if (!ok) return base::Failf("writing the router shell into {}", root);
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

sshcmd::Output RouterShell::run(const base::Context&, std::string_view command, size_t) {
  return exec(command, "");
}
sshcmd::Output RouterShell::runWithStdin(const base::Context&, std::string_view command,
                                         std::string_view input) {
  return exec(command, input);
}
base::Status RouterShell::Close() {
  closed_ = true;
  return base::Ok();
}

sshcmd::Output RouterShell::exec(std::string_view command, std::string_view input) {
  commands_->emplace_back(command);
  if (closed_) return {"", base::Error("ssh connection closed")};
  const std::string in = root_ + "/.stdin", out = root_ + "/.stdout", err = root_ + "/.stderr";
  writeAll(in, map(input), 0600);
  const std::string cmd = map(command);
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    const std::string home = root_ + "/home";
    if (chdir(home.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("NB_ROOT", root_.c_str(), 1);
    setenv("SHELL", "/bin/bash", 1);
    setenv("PATH", (root_ + "/bin:/usr/bin:/bin").c_str(), 1);
    execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string so = readAll(out), se = readAll(err);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return {std::string(base::TrimSpace(so)), std::nullopt};
  std::string joined(base::TrimSpace(so + "\n" + se));
  return {joined, base::Errorf("command {}: Process exited with status {}\n{}",
                               base::Quote(command), code, joined)};
}

}  // namespace nimbrook::fakevyos
