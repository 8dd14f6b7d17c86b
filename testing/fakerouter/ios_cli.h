#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// An IOS-like command line for driver tests: exec and configuration modes with their prompts
// ("R1#", "R1(config-router)#", "R1(dhcp-config)#", "R1(cfg-call-home-profile)#"), a hostname
// line renaming the router (its keyword in any case and abbreviated; "no hostname" gives the
// platform's name), echo, help on '?' and Ctrl-V before a '?' to enter it, texts read up to a
// delimiter (banners, macros, a line's messages: "^C" pasted back is '^' followed by a 'C' of
// text, as IOS takes it), access-list entries numbered twice ("% Duplicate sequence number",
// the old entry kept; ports printed by name), interfaces put in a VRF that does not exist ("%
// VRF X not configured."), paging with "--More--", "write memory", "configure replace",
// scripted refusals ("% Invalid input", "Command authorization failed", any text), notices
// after a command that took effect, and delays, a running and a startup configuration shared
// by every session, and the lines each session received. It runs on any byte stream: an SSH
// channel of the fake router or a real terminal (the nimbrook-fake-ioscli program).

namespace nimbrook::fakerouter {

// The terminal the CLI talks to.
class ShellIO {
 public:
  virtual ~ShellIO() = default;
  // Up to n bytes of input: the count, 0 at the end of input, -1 when `wait` passed first.
  virtual long Read(char* buf, size_t n, std::chrono::milliseconds wait) = 0;
  virtual void Write(std::string_view data) = 0;
  // A signal the client sent ("KILL"), or empty.
  virtual std::string Signal() { return ""; }
  virtual void ExitStatus(int) {}
  // Waits while still taking in the client's requests (a signal after the end of input).
  virtual void Idle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }
  // True once the client is gone (the connection or the channel closed).
  virtual bool Gone() { return false; }
};

// Configuration and sessions, shared by the sessions of one fake router. Thread-safe.
class IosCliState {
 public:
  explicit IosCliState(std::vector<std::string> running = {});

  // One entry per line, indented one blank per mode, except a text (a banner, a macro, a line's
  // message), which is one entry of its lines as "show running-config" prints them.
  std::vector<std::string> Running() const;
  // The name a "hostname" line of the running configuration gives, else fallback.
  std::string Hostname(const std::string& fallback) const;
  std::vector<std::string> Startup() const;
  // Every line each session received, one list per session in start order.
  std::vector<std::vector<std::string>> Sessions() const;
  // All sessions' lines in order.
  std::vector<std::string> AllLines() const;
  std::vector<std::string> Signals() const;
  // Commands run over exec channels, in order.
  std::vector<std::string> Execs() const;
  void AddExec(std::string command);

  // Used by the CLI.
  size_t BeginSession();
  void AddLine(size_t session, std::string line);
  void AddSignal(std::string s);
  void SetRunning(std::vector<std::string> lines);
  void Save();     // startup := running
  void Restore();  // running := startup
  // A line typed under the lines that opened the modes it was typed in (outermost first): it
  // goes at the end of the innermost one's block, once.
  void Apply(const std::string& line, const std::vector<std::string>& parents);
  // A text: replaces the entry whose first line is the text's, under the same parents.
  void ApplyText(const std::string& rendered, const std::vector<std::string>& parents);
  // The lines directly under the parents, without their indentation.
  std::vector<std::string> Children(const std::vector<std::string>& parents) const;
  // Called after every change (outside the lock), so a program can keep the state in files.
  void OnChange(std::function<void()> fn) { changed_ = std::move(fn); }

 private:
  void changed() {
    if (changed_) changed_();
  }
  void applyLocked(const std::string& line, const std::vector<std::string>& parents);
  std::pair<size_t, size_t> blockLocked(const std::vector<std::string>& parents) const;
  std::function<void()> changed_;
  mutable std::mutex mu_;
  std::vector<std::string> running_;             // guarded by mu_
  std::vector<std::string> startup_;             // guarded by mu_
  std::vector<std::vector<std::string>> lines_;  // guarded by mu_
  std::vector<std::string> signals_;             // guarded by mu_
  std::vector<std::string> execs_;               // guarded by mu_
};

struct IosCliOptions {
  std::string Hostname = "R1";
  // The name "no hostname" gives: "Router", or "Switch" on a Catalyst.
  std::string DefaultName = "Router";
  // Ctrl-V enters nothing, so a '?' after it still asks for help (a router whose terminal took
  // Ctrl-V away).
  bool IgnoreCtrlV = false;
  // Printed before the first prompt; may hold '#' and '>' anywhere.
  std::string Banner;
  // Any single command can be refused, on exec channels and in the shell, in either mode, the
  // built-in ones ("show running-config", "write memory", "configure replace ...") included;
  // a refused command changes nothing. Answered under a caret line with "% Invalid input
  // detected at '^' marker." (an image without the command, a VRF without the family):
  std::set<std::string> Invalid;
  // ... or with "Command authorization failed." (an AAA server refusing it):
  std::set<std::string> Unauthorized;
  // ... or with this text (any of the router's refusals: "% Incomplete command.", "%Error ...").
  std::map<std::string, std::string> Refuse;
  // Command -> text printed after the command took effect (a "% Warning: ...", a log message).
  std::map<std::string, std::string> Notice;
  // Exec command -> output ("show ..."); "show running-config" is built from the state. An
  // exec command that is neither scripted nor built in is refused as Invalid is.
  std::map<std::string, std::string> Show;
  // Command -> pause before its answer (refused or not), on exec channels and in the shell: a
  // slow router where a test needs one. A shell session cut off meanwhile does nothing more...
  std::map<std::string, std::chrono::milliseconds> Delays;
  // ... unless this is set: as IOS does, the command the session was running when it was cut
  // off runs to its end (a save, a configuration line), and then the session ends.
  bool FinishCutCommands = false;
  // Exec commands at which the router drops off the network: the request is noted, then the
  // whole connection is cut without an answer (on the fake router's exec channels).
  std::set<std::string> Drop;
  // ... or at which its TCP stack resets the connection (RST) instead.
  std::set<std::string> Reset;
  // Answers of "write memory" and "configure replace"; empty: the router's usual success.
  // A scripted answer leaves the configuration as it was.
  std::string WriteMemoryOutput;
  std::string ReplaceOutput;
  // Neither "exit" nor the end of input ends the session (a shell that has to be killed).
  bool IgnoreExit = false;
  // Configuration prompts show at most this many bytes of the host name (0: all).
  size_t ConfigNameMax = 0;
  // Lines per page until "terminal length 0".
  size_t PageLength = 24;
  // Echo typed bytes and end lines with CR LF: what a pty seen through SSH shows. A real
  // terminal does both itself.
  bool Echo = true;
  bool CRLF = true;
  // With Echo off, the line end is echoed all the same: a terminal that shows nothing of what
  // is typed.
  bool EchoLineEnd = false;
  // The echo of a typed line goes on on a new line every this many characters (0: never), as
  // a terminal that narrow shows a long line.
  size_t EchoWidth = 0;
  // The first this many lines typed in a session are echoed otherwise than typed (each 'l'
  // shown as 'L'), as a log message landing inside an echo, or a terminal that changes bytes,
  // shows them; negative: every line.
  int MisEchoLines = 0;
  // Prompt ends with '>' until "enable" (no password).
  bool StartUnprivileged = false;
};

// Serves one session until the client leaves ("exit"), input ends or a signal arrives.
void ServeIosCli(ShellIO& io, const IosCliOptions& opts, IosCliState& state);

// What one exec-mode command prints, as over an SSH exec channel (no echo, no prompt); the
// command is noted in the state's exec list.
std::string IosExecOutput(const std::string& command, const IosCliOptions& opts,
                          IosCliState& state);

}  // namespace nimbrook::fakerouter
