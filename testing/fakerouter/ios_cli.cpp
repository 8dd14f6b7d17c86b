#include "ios_cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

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
void IosCliState::Apply(const std::string& line, const std::vector<std::string>& parents) {
  applyLocked(line, parents);
  changed();
}

std::string IosCliState::Hostname(const std::string& fallback) const {
  std::lock_guard l(mu_);
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
    if (it->starts_with("hostname ")) return it->substr(9);
  }
  return fallback;
}

namespace {

size_t indentOf(const std::string& entry) {
  const size_t at = entry.find_first_not_of(' ');
  return at == std::string::npos ? entry.size() : at;
}

std::string firstLine(const std::string& entry) { return entry.substr(0, entry.find('\n')); }

}  // namespace

std::pair<size_t, size_t> IosCliState::blockLocked(const std::vector<std::string>& parents) const {
  size_t from = 0, to = running_.size();
  for (size_t d = 0; d < parents.size(); ++d) {
    const std::string want = std::string(d, ' ') + parents[d];
    size_t found = to;
    for (size_t i = from; i < to; ++i) {
      if (running_[i] == want) {
        found = i;
        break;
      }
    }
    if (found == to) return {std::string::npos, std::string::npos};
    size_t end = found + 1;
    while (end < to && indentOf(running_[end]) > d) ++end;
    from = found + 1;
    to = end;
  }
  return {from, to};
}

void IosCliState::applyLocked(const std::string& line, const std::vector<std::string>& parents) {
  std::lock_guard l(mu_);
  const size_t depth = parents.size();
  std::string indented = std::string(depth, ' ') + line;
  if (depth == 0 && line.starts_with("hostname ")) {
    std::erase_if(running_, [](const std::string& l) { return l.starts_with("hostname "); });
    running_.push_back(std::move(indented));
    return;
  }
  auto [from, to] = blockLocked(parents);
  if (from == std::string::npos) {
    from = 0;
    to = running_.size();
  }
  if (line.rfind("no ", 0) == 0) {
    const std::string target = std::string(depth, ' ') + line.substr(3);
    for (size_t i = from; i < to; ++i) {
      if (running_[i] == target || firstLine(running_[i]) == target) {
        running_.erase(running_.begin() + static_cast<long>(i));
        break;
      }
    }
    return;
  }
  for (size_t i = from; i < to; ++i) {
    if (running_[i] == indented) return;
  }
  running_.insert(running_.begin() + static_cast<long>(to), std::move(indented));
}

void IosCliState::ApplyText(const std::string& rendered, const std::vector<std::string>& parents) {
  {
    std::lock_guard l(mu_);
    const std::string entry = std::string(parents.size(), ' ') + rendered;
    auto [from, to] = blockLocked(parents);
    if (from == std::string::npos) {
      from = 0;
      to = running_.size();
    }
    // A text is known by its header: the words before its delimiter, or a macro's first line.
    auto header = [](const std::string& t) {
      const size_t d = t.find(" ^C");
      return d == std::string::npos ? firstLine(t) : t.substr(0, d);
    };
    bool replaced = false;
    for (size_t i = from; i < to && !replaced; ++i) {
      if (header(running_[i]) == header(entry)) {
        running_[i] = entry;
        replaced = true;
      }
    }
    if (!replaced) running_.insert(running_.begin() + static_cast<long>(to), entry);
  }
  changed();
}

std::vector<std::string> IosCliState::Children(const std::vector<std::string>& parents) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  auto [from, to] = blockLocked(parents);
  if (from == std::string::npos) return out;
  for (size_t i = from; i < to; ++i) {
    if (indentOf(running_[i]) == parents.size()) out.push_back(running_[i].substr(parents.size()));
  }
  return out;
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
          // A text keeps every byte; the parser's line takes Ctrl-V as "enter the next key as
          // it is" (echoing nothing for it) and a '?' otherwise as a request for help.
          if (!text_ && !literal_ && c == '\x16') {
            literal_ = !o_.IgnoreCtrlV;
            continue;
          }
          if (!text_ && !std::exchange(literal_, false) && c == '?') {
            help(line);
            continue;
          }
          line += c;
          if (o_.Echo) {
            const bool mis = o_.MisEchoLines < 0 || linesEnded_ < size_t(o_.MisEchoLines);
            const char shown = mis && c == 'l' ? 'L' : c;
            io_.Write(std::string_view(&shown, 1));
            if (o_.EchoWidth > 0 && line.size() % o_.EchoWidth == 0) io_.Write("\r\n");
          }
          continue;
        }
        literal_ = false;
        ++linesEnded_;
        if (o_.Echo || o_.EchoLineEnd) io_.Write(o_.CRLF ? "\r\n" : "\n");
        if (text_) {
          st_.AddLine(id_, line);
          const bool ended = textLine(line);
          line.clear();
          if (ended) prompt();
          continue;
        }
        std::string cmd = trim(line);
        typed_ = line;
        line.clear();
        st_.AddLine(id_, cmd);
        if (!handle(cmd)) {
          io_.ExitStatus(0);
          return;
        }
        if (!text_) prompt();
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

  std::string promptText() const {
    std::string name = st_.Hostname(o_.Hostname);
    if (!modes_.empty() && o_.ConfigNameMax > 0 && name.size() > o_.ConfigNameMax) {
      name.resize(o_.ConfigNameMax);
    }
    if (!modes_.empty()) return fmt::format("{}({})#", name, modes_.back());
    return name + (privileged_ ? "#" : ">");
  }
  void prompt() { io_.Write(promptText()); }

  // IOS's help for a '?': the '?' is shown, then what may follow, then the prompt and the line
  // so far, which the '?' did not join.
  void help(const std::string& line) {
    std::string text = o_.Echo ? "?" : "";
    text += line.empty() || line.back() == ' '
                ? "\n  WORD    a keyword or value\n  <cr>    <cr>\n\n"
                : "\n  <cr>    <cr>\n\n";
    if (o_.CRLF) {
      std::string crlf;
      for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      text = std::move(crlf);
    }
    // One write, as IOS sends it: the prompt never stands alone at the end of a read.
    io_.Write(text + promptText() + line);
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

  static std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      const size_t start = s.find_first_not_of(" \t", at);
      if (start == std::string::npos) break;
      at = s.find_first_of(" \t", start);
      if (at == std::string::npos) at = s.size();
      out.push_back(s.substr(start, at - start));
    }
    return out;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // A keyword as IOS's parser reads it: any letter case, abbreviated down to min letters.
  static bool abbreviates(const std::string& word, std::string_view keyword, size_t min) {
    return word.size() >= min && word.size() <= keyword.size() && keyword.starts_with(lower(word));
  }

  // A line opening a text read up to a delimiter: true when it was taken (the invitation shown
  // and text_ set, or a text closed on the same line stored).
  bool openText(const std::string& cmd) {
    const auto w = words(cmd);
    if (w.empty()) return false;
    const std::string first = lower(w[0]);
    std::string header;
    size_t after = 0;  // where the delimiter is looked for in cmd
    // Banners and macros are global commands: typed in a sub-mode, they leave it.
    auto global = [&] {
      modes_ = {"config"};
      heads_.clear();
    };
    if (first == "macro" && w.size() == 3 && lower(w[1]) == "name") {
      global();
      text_ = Text{.header = "macro name " + w[2], .delimiter = '@', .body = {}, .macro = true};
      out("Enter macro commands one per line. End with the character '@'.\n");
      return true;
    }
    static constexpr std::string_view kKinds[] = {
        "motd", "login", "exec", "incoming", "slip-ppp", "prompt-timeout", "config-save"};
    if (abbreviates(first, "banner", 3)) {
      global();
      std::string kind = "motd";
      after = cmd.find(w[0]) + w[0].size();
      if (w.size() > 1 &&
          std::find(std::begin(kKinds), std::end(kKinds), lower(w[1])) != std::end(kKinds)) {
        kind = lower(w[1]);
        after = cmd.find(w[1], after) + w[1].size();
      }
      header = "banner " + kind;
    } else if ((first == "refuse-message" || first == "vacant-message" ||
                first == "busy-message") &&
               modes_.back() == "config-line") {
      header = first;
      after = cmd.find(w[0]) + w[0].size();
    } else {
      return false;
    }
    const size_t at = cmd.find_first_not_of(" \t", after);
    if (at == std::string::npos) {
      out("% Incomplete command.\n");
      return true;
    }
    // The first character is the delimiter: the two characters "^C" are '^' and a 'C' of text.
    text_ = Text{.header = header, .delimiter = cmd[at], .body = {}, .macro = false};
    // The text on the opening line keeps its blanks at the end.
    const size_t lead = typed_.find_first_not_of(" \t");
    const std::string rest = lead != std::string::npos && typed_.compare(lead, cmd.size(), cmd) == 0
                                 ? typed_.substr(lead + at + 1)
                                 : cmd.substr(at + 1);
    if (textLine(rest)) return true;
    out(fmt::format("Enter TEXT message.  End with the character '{}'.\n", cmd[at]));
    return true;
  }

  // A line of the open text (or the rest of its opening line); true when its delimiter ended
  // it. What follows the delimiter on that line is not kept.
  bool textLine(const std::string& line) {
    const size_t end = line.find(text_->delimiter);
    if (end == std::string::npos) {
      text_->body += line + "\n";
      return false;
    }
    text_->body += line.substr(0, end);
    std::string rendered;
    if (text_->macro) {
      rendered = text_->header + "\n" + text_->body + "@";
    } else {
      rendered = text_->header + " ^C" + text_->body + "^C";
    }
    st_.ApplyText(rendered, heads_);
    text_.reset();
    return true;
  }

  // A numbered access-list entry: IOS prints "% Duplicate sequence number" for a number it
  // holds already and keeps its own entry. True when the line was answered so.
  bool duplicateEntry(const std::string& cmd) {
    const std::string& mode = modes_.back();
    if (mode != "config-ext-nacl" && mode != "config-std-nacl" && mode != "config-ipv6-acl") {
      return false;
    }
    const auto w = words(cmd);
    if (w.empty() || w[0].find_first_not_of("0123456789") != std::string::npos) return false;
    for (const auto& child : st_.Children(heads_)) {
      const auto cw = words(child);
      if (!cw.empty() && cw[0] == w[0]) {
        out("% Duplicate sequence number\n");
        return true;
      }
    }
    return false;
  }

  // IOS prints an access-list entry's well-known ports by name, and an address masked by its
  // wildcard ("host A" for a wildcard of 0.0.0.0).
  static std::string canonicalEntry(const std::string& cmd) {
    static constexpr std::pair<std::string_view, std::string_view> kPorts[] = {
        {"80", "www"}, {"179", "bgp"}, {"23", "telnet"}, {"21", "ftp"}};
    auto w = words(cmd);
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i - 1] != "eq") continue;
      for (const auto& [num, name] : kPorts) {
        if (w[i] == num) w[i] = name;
      }
    }
    auto ipv4 = [](const std::string& t) -> std::optional<uint32_t> {
      unsigned a, b, c, d;
      char tail;
      if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
          b > 255 || c > 255 || d > 255) {
        return std::nullopt;
      }
      return (a << 24) | (b << 16) | (c << 8) | d;
    };
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      auto addr = ipv4(w[i]);
      auto wild = ipv4(w[i + 1]);
      if (!addr || !wild) continue;
      if (*wild == 0) {
        w[i + 1] = w[i];
        w[i] = "host";
      } else {
        const uint32_t m = *addr & ~*wild;
        w[i] = fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
      }
      ++i;
    }
    std::string outText;
    for (const auto& x : w) outText += (outText.empty() ? "" : " ") + x;
    return outText;
  }

  // An interface put in a VRF that is not defined: IOS refuses it, and the interface stays in
  // the global table.
  bool missingVRF(const std::string& cmd) {
    if (modes_.back() != "config-if") return false;
    const auto w = words(cmd);
    std::string vrf;
    if (w.size() == 3 && w[0] == "vrf" && w[1] == "forwarding") vrf = w[2];
    if (w.size() == 4 && w[0] == "ip" && w[1] == "vrf" && w[2] == "forwarding") vrf = w[3];
    if (vrf.empty()) return false;
    for (const auto& l : st_.Running()) {
      if (l == "vrf definition " + vrf || l == "ip vrf " + vrf) return false;
    }
    out(fmt::format("% VRF {} not configured.\n", vrf));
    return true;
  }

  void config(const std::string& cmd) {
    if (cmd == "end") {
      modes_.clear();
      heads_.clear();
      return;
    }
    if (cmd == "exit" || (cmd == "exit-address-family" && modes_.back().ends_with("-af"))) {
      modes_.pop_back();
      if (!heads_.empty()) heads_.pop_back();
      return;
    }
    if (cmd == "file prompt quiet") return;
    if (openText(cmd)) return;
    // A global command typed in a sub-mode leaves it, as IOS's parser falls back to the
    // global mode.
    if (const auto w = words(cmd); !w.empty()) {
      const bool negated = lower(w[0]) == "no" || lower(w[0]) == "default";
      const size_t at = negated ? 1 : 0;
      if (at < w.size() && abbreviates(w[at], "hostname", 4)) {
        if (!negated && w.size() != 2) {
          out("% Incomplete command.\n");
          return;
        }
        modes_ = {"config"};
        heads_.clear();
        st_.Apply("hostname " + (negated ? o_.DefaultName : w[1]), heads_);
        return;
      }
    }
    if (duplicateEntry(cmd) || missingVRF(cmd)) return;
    for (const auto& m : kModes) {
      if (m.Whole ? cmd != m.Words : !cmd.starts_with(m.Words)) continue;
      if (m.Under.empty()) {
        modes_ = {"config"};
      } else {
        auto parent = std::find(modes_.begin(), modes_.end(), m.Under);
        if (parent == modes_.end()) continue;
        modes_.erase(parent + 1, modes_.end());
      }
      heads_.resize(modes_.size() - 1);
      st_.Apply(cmd, heads_);
      modes_.emplace_back(m.Mode);
      heads_.push_back(cmd);
      return;
    }
    const std::string& mode = modes_.back();
    const bool acl =
        mode == "config-ext-nacl" || mode == "config-std-nacl" || mode == "config-ipv6-acl";
    st_.Apply(acl ? canonicalEntry(cmd) : cmd, heads_);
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
  // The lines that opened each mode after "config", in the same order.
  std::vector<std::string> heads_;
  bool cut_ = false;       // the client went away during the command being finished
  bool literal_ = false;   // Ctrl-V came: the next key is entered as it is
  std::string typed_;      // the parser's last line as typed, blanks at its ends included
  size_t linesEnded_ = 0;  // lines typed in this session
  // A text being read up to its delimiter, with no prompt in between.
  struct Text {
    std::string header;  // as "show running-config" prints it, before the text
    char delimiter;
    std::string body;
    bool macro;  // printed with its lines after the header and "@" after them; else between
                 // "^C" and "^C"
  };
  std::optional<Text> text_;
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
