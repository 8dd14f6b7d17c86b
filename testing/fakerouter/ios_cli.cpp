#include "ios_cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace nimbrook::fakerouter {

IosCliState::IosCliState(std::vector<std::string> running)
    : running_(running), startup_(std::move(running)) {}

std::vector<std::string> IosCliState::Running() const {
  std::lock_guard l(mu_);
  return running_;
}
std::vector<std::string> IosCliState::Startup() const {
  std::lock_guard l(mu_);
  return startup_;
}
std::vector<std::vector<std::string>> IosCliState::Sessions() const {
  std::lock_guard l(mu_);
  return lines_;
}
std::vector<std::string> IosCliState::AllLines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& s : lines_) out.insert(out.end(), s.begin(), s.end());
  return out;
}
std::vector<std::string> IosCliState::Signals() const {
  std::lock_guard l(mu_);
  return signals_;
}
std::vector<std::string> IosCliState::Execs() const {
  std::lock_guard l(mu_);
  return execs_;
}
void IosCliState::AddExec(std::string command) {
  {
    std::lock_guard l(mu_);
    execs_.push_back(std::move(command));
  }
  changed();
}
size_t IosCliState::BeginSession() {
  std::lock_guard l(mu_);
  lines_.emplace_back();
  return lines_.size() - 1;
}
void IosCliState::AddLine(size_t session, std::string line) {
  {
    std::lock_guard l(mu_);
    lines_.at(session).push_back(std::move(line));
  }
  changed();
}
void IosCliState::AddSignal(std::string s) {
  {
    std::lock_guard l(mu_);
    signals_.push_back(std::move(s));
  }
  changed();
}
void IosCliState::SetRunning(std::vector<std::string> lines) {
  {
    std::lock_guard l(mu_);
    running_ = std::move(lines);
  }
  changed();
}
void IosCliState::Save() {
  {
    std::lock_guard l(mu_);
    startup_ = running_;
  }
  changed();
}
void IosCliState::Restore() {
  {
    std::lock_guard l(mu_);
    running_ = startup_;
  }
  changed();
}
void IosCliState::Apply(const std::string& line, int depth) {
  applyLocked(line, depth);
  changed();
}

std::string IosCliState::Hostname(const std::string& fallback) const {
  std::lock_guard l(mu_);
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
    if (it->starts_with("hostname ")) return it->substr(9);
  }
  return fallback;
}

void IosCliState::applyLocked(const std::string& line, int depth) {
  std::lock_guard l(mu_);
  std::string indented = std::string(static_cast<size_t>(depth), ' ') + line;
  if (depth == 0 && line.starts_with("hostname ")) {
    std::erase_if(running_, [](const std::string& l) { return l.starts_with("hostname "); });
    running_.push_back(std::move(indented));
    return;
  }
  if (line.rfind("no ", 0) == 0) {
    std::string target = std::string(static_cast<size_t>(depth), ' ') + line.substr(3);
    auto it = std::find(running_.begin(), running_.end(), target);
    if (it != running_.end()) running_.erase(it);
    return;
  }
  if (std::find(running_.begin(), running_.end(), indented) == running_.end() || depth > 0) {
    running_.push_back(std::move(indented));
  }
}

namespace {

constexpr char kInvalid[] = "% Invalid input detected at '^' marker.";
constexpr char kUnauthorized[] = "Command authorization failed.";

bool starts(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

class Session {
 public:
  Session(ShellIO& io, const IosCliOptions& o, IosCliState& st)
      : io_(io),
        o_(o),
        st_(st),
        id_(st.BeginSession()),
        privileged_(!o.StartUnprivileged),
        page_(o.PageLength) {}

  // One exec-mode command, its output only.
  static std::string Once(const std::string& cmd, const IosCliOptions& o, IosCliState& st) {
    struct Capture final : ShellIO {
      std::string out;
      long Read(char*, size_t, std::chrono::milliseconds) override { return 0; }
      void Write(std::string_view d) override { out += d; }
    } cap;
    Session s(cap, o, st, nullptr);
    (void)s.pause(cmd);
    if (!s.refused(cmd)) {
      s.exec(cmd);
      s.notice(cmd);
    }
    return cap.out;
  }

  void Run() {
    if (!o_.Banner.empty()) out(o_.Banner + "\n");
    prompt();
    std::string line;
    char buf[1024];
    bool lastCR = false;
    for (;;) {
      long n = io_.Read(buf, sizeof buf, std::chrono::milliseconds(100));
      if (auto sig = io_.Signal(); !sig.empty()) {
        st_.AddSignal(sig);
        return;
      }
      if (n < 0) continue;
      if (n == 0 && o_.IgnoreExit) {
        // A shell that outlives its input: it only ends by a signal (or gives up after 30 s).
        for (int i = 0; i < 300 && io_.Signal().empty(); ++i) {
          io_.Idle(std::chrono::milliseconds(100));
        }
        continue;
      }
      if (n == 0) return;
      for (long i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == '\n' && lastCR) {
          lastCR = false;
          continue;
        }
        lastCR = c == '\r';
        if (c != '\r' && c != '\n') {
          line += c;
          if (o_.Echo) io_.Write(std::string_view(&c, 1));
          continue;
        }
        if (o_.Echo) io_.Write(o_.CRLF ? "\r\n" : "\n");
        std::string cmd = trim(line);
        line.clear();
        st_.AddLine(id_, cmd);
        if (!handle(cmd)) {
          io_.ExitStatus(0);
          return;
        }
        prompt();
      }
    }
  }

 private:
  static std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
  }

  void out(std::string_view text) {
    if (!o_.CRLF) {
      io_.Write(text);
      return;
    }
    std::string s;
    for (char c : text) {
      if (c == '\n') s += '\r';
      s += c;
    }
    io_.Write(s);
  }

  // Long output stops every page at "--More--" until a key comes (q stops it).
  void paged(const std::string& text) {
    if (page_ == 0) {
      out(text);
      return;
    }
    size_t lines = 0, start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      out(std::string_view(text).substr(start, end - start));
      start = end;
      if (page_ > 1 && ++lines % (page_ - 1) == 0 && start < text.size()) {
        io_.Write(" --More-- ");
        char k = 0;
        long n;
        while ((n = io_.Read(&k, 1, std::chrono::milliseconds(100))) < 0) {
          if (!io_.Signal().empty()) return;
        }
        io_.Write("\r          \r");
        if (n == 0 || k == 'q') return;
      }
    }
  }

  void prompt() {
    std::string name = st_.Hostname(o_.Hostname);
    if (!modes_.empty() && o_.ConfigNameMax > 0 && name.size() > o_.ConfigNameMax) {
      name.resize(o_.ConfigNameMax);
    }
    if (!modes_.empty()) {
      io_.Write(fmt::format("{}({})#", name, modes_.back()));
    } else {
      io_.Write(name + (privileged_ ? "#" : ">"));
    }
  }

  Session(ShellIO& io, const IosCliOptions& o, IosCliState& st, std::nullptr_t)
      : io_(io), o_(o), st_(st), id_(0), privileged_(true), page_(0) {}

  // False when the client went away meanwhile: a session cut off mid-command does nothing more,
  // unless the router finishes what it started (then the command runs, and the session ends).
  bool pause(const std::string& cmd) {
    auto it = o_.Delays.find(cmd);
    if (it == o_.Delays.end()) return true;
    const auto end = std::chrono::steady_clock::now() + it->second;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto step = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
              std::chrono::milliseconds(1),
          std::chrono::milliseconds(50));
      if (cut_) {
        std::this_thread::sleep_for(step);
        continue;
      }
      io_.Idle(step);
      if (io_.Gone()) {
        if (!o_.FinishCutCommands) return false;
        cut_ = true;
      }
    }
    return true;
  }

  std::string runningText() const {
    std::string body;
    for (const auto& l : st_.Running()) {
      if (!l.starts_with("hostname ")) body += l + "\n";
    }
    std::string cfg =
        fmt::format("!\nversion 17.9\nhostname {}\n!\n{}end\n", st_.Hostname(o_.Hostname), body);
    return fmt::format("Building configuration...\n\nCurrent configuration : {} bytes\n{}",
                       cfg.size(), cfg);
  }

  // True when the command was refused (and answered so), in whatever mode: an AAA server's
  // refusal, or the parser's, as an image without the command gives.
  bool refused(const std::string& cmd) {
    if (o_.Unauthorized.contains(cmd)) {
      out(std::string(kUnauthorized) + "\n");
      return true;
    }
    if (o_.Invalid.contains(cmd)) {
      out("                ^\n" + std::string(kInvalid) + "\n\n");
      return true;
    }
    if (auto it = o_.Refuse.find(cmd); it != o_.Refuse.end()) {
      out(it->second + "\n");
      return true;
    }
    return false;
  }

  void notice(const std::string& cmd) {
    if (auto it = o_.Notice.find(cmd); it != o_.Notice.end()) out(it->second + "\n");
  }

  // false when the session ends.
  bool handle(const std::string& cmd) {
    if (!pause(cmd)) return false;
    if (cmd.empty()) return !cut_;
    if (refused(cmd)) return !cut_;
    if (modes_.empty()) {
      const bool goOn = exec(cmd);
      notice(cmd);
      return goOn && !cut_;
    }
    config(cmd);
    notice(cmd);
    return !cut_;
  }

  bool exec(const std::string& cmd) {
    if (cmd == "exit" || cmd == "logout" || cmd == "quit") return o_.IgnoreExit;
    if (cmd == "enable") {
      privileged_ = true;
      return true;
    }
    if (cmd == "terminal length 0") {
      page_ = 0;
      return true;
    }
    if (starts(cmd, "terminal ")) return true;
    if (!privileged_) {
      out(std::string(kInvalid) + "\n\n");
      return true;
    }
    if (cmd == "configure terminal" || cmd == "conf t" || cmd == "config term") {
      out("Enter configuration commands, one per line.  End with CNTL/Z.\n");
      modes_ = {"config"};
      return true;
    }
    if (cmd == "write memory" || cmd == "write mem" || cmd == "wr" ||
        cmd == "copy running-config startup-config") {
      if (!o_.WriteMemoryOutput.empty()) {
        out(o_.WriteMemoryOutput + "\n");
      } else {
        st_.Save();
        out("Building configuration...\n[OK]\n");
      }
      return true;
    }
    if (cmd == "configure replace nvram:startup-config force") {
      if (!o_.ReplaceOutput.empty()) {
        out(o_.ReplaceOutput + "\n");
      } else {
        st_.Restore();
        out("Total number of passes: 1\nRollback Done\n\n");
      }
      return true;
    }
    if (cmd == "show running-config") {
      paged(runningText());
      return true;
    }
    if (cmd == "show running-config | include hostname") {
      out("hostname " + st_.Hostname(o_.Hostname) + "\n");
      return true;
    }
    if (cmd == "show startup-config") {
      std::string body;
      for (const auto& l : st_.Startup()) body += l + "\n";
      paged(body);
      return true;
    }
    if (auto it = o_.Show.find(cmd); it != o_.Show.end()) {
      std::string text = it->second;
      if (!text.empty() && text.back() != '\n') text += '\n';
      paged(text);
      return true;
    }
    out("                ^\n" + std::string(kInvalid) + "\n\n");
    return true;
  }

  void config(const std::string& cmd) {
    if (cmd == "end") {
      modes_.clear();
      return;
    }
    if (cmd == "exit" || (cmd == "exit-address-family" && modes_.back().ends_with("-af"))) {
      modes_.pop_back();
      return;
    }
    if (cmd == "file prompt quiet") return;
    // A global command typed in a sub-mode leaves it, as IOS's parser falls back to the
    // global mode.
    if (cmd.starts_with("hostname ")) {
      modes_ = {"config"};
      st_.Apply(cmd, 0);
      return;
    }
    for (const auto& m : kModes) {
      if (m.Whole ? cmd != m.Words : !cmd.starts_with(m.Words)) continue;
      if (m.Under.empty()) {
        modes_ = {"config"};
      } else {
        auto parent = std::find(modes_.begin(), modes_.end(), m.Under);
        if (parent == modes_.end()) continue;
        modes_.erase(parent + 1, modes_.end());
      }
      st_.Apply(cmd, static_cast<int>(modes_.size()) - 1);
      modes_.emplace_back(m.Mode);
      return;
    }
    st_.Apply(cmd, static_cast<int>(modes_.size()) - 1);
  }

  // Where a line leads, by IOS XE's names of the modes. Under: the mode it opens a sub-mode
  // of (empty: a global command, from any mode); the first entry that fits is taken.
  struct SubMode {
    std::string_view Words;
    bool Whole;  // the line is Words, not a line beginning with them
    std::string_view Under;
    std::string_view Mode;
  };
  static constexpr SubMode kModes[] = {
      {"address-family ", false, "config-router", "config-router-af"},
      {"address-family ", false, "config-vrf", "config-vrf-af"},
      {"profile ", false, "cfg-call-home", "cfg-call-home-profile"},
      {"router ", false, "", "config-router"},
      {"interface ", false, "", "config-if"},
      {"route-map ", false, "", "config-route-map"},
      {"ip access-list standard ", false, "", "config-std-nacl"},
      {"ip access-list ", false, "", "config-ext-nacl"},
      {"ipv6 access-list ", false, "", "config-ipv6-acl"},
      {"vrf definition ", false, "", "config-vrf"},
      {"line ", false, "", "config-line"},
      {"ip dhcp pool ", false, "", "dhcp-config"},
      {"crypto pki trustpoint ", false, "", "ca-trustpoint"},
      {"crypto ipsec transform-set ", false, "", "cfg-crypto-trans"},
      {"crypto ipsec profile ", false, "", "ipsec-profile"},
      {"crypto isakmp profile ", false, "", "conf-isa-prof"},
      {"crypto isakmp policy ", false, "", "config-isakmp"},
      {"call-home", true, "", "cfg-call-home"},
      {"control-plane", true, "", "config-cp"},
      {"redundancy", true, "", "config-red"},
  };

  ShellIO& io_;
  const IosCliOptions& o_;
  IosCliState& st_;
  size_t id_;
  bool privileged_;
  size_t page_;
  // The configuration modes entered, outermost ("config") first; empty in exec mode.
  std::vector<std::string> modes_;
  bool cut_ = false;  // the client went away during the command being finished
};

}  // namespace

void ServeIosCli(ShellIO& io, const IosCliOptions& opts, IosCliState& state) {
  Session(io, opts, state).Run();
}

std::string IosExecOutput(const std::string& command, const IosCliOptions& opts,
                          IosCliState& state) {
  state.AddExec(command);
  return Session::Once(command, opts, state);
}

}  // namespace nimbrook::fakerouter
