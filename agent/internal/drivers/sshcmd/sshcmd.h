#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sshx/sshx.h"

// The SSH command transport of the routers driven through a remote shell (FRR, VyOS): one SSH
// connection per driver, one channel per command, every remote word single-quoted, router
// files kept in the login user's private directory.
namespace nimbrook::drivers {
class DialGate;
}

namespace nimbrook::sshcmd {

using namespace std::chrono_literals;

inline constexpr base::Duration kCommandLimit = 25s;  // one command of run
inline constexpr base::Duration kStdinLimit = 60s;    // one runWithStdin (file uploads)
inline constexpr size_t kMaxOutput = size_t{64} << 20;
inline constexpr size_t kMaxRouteOutput = size_t{1} << 30;  // route-table queries
// The directory, under the login user's home, that holds every file the agent leaves.
inline constexpr char kPrivateDirName[] = ".nimbrook";

// What a command gave back: its output text and, when it failed, why. The output is kept with
// a failure because the router's complaint is in it.
struct Output {
  std::string Text;
  std::optional<base::Error> Err;
  // Bytes the command wrote to standard output (Text joins standard error on a failure).
  size_t StdoutBytes = 0;
  // The command went out and its end (exit status or signal) never came back: the limit ran
  // out or the connection was cut, so it may still run on the router.
  bool Unfinished = false;
  std::optional<int> ExitStatus;  // the command's, when it ended with one
  // If the command started at all, it started at most this long after the call: when the
  // router accepted the exec request, else when the call gave up. Opening the channel can take
  // the whole connect time-out, so a router-side bound counts from here, not from the call.
  base::Duration StartedWithin{};
  bool ok() const { return !Err.has_value(); }
};

// One shell word: the text in single quotes, each ' inside written as '\''. The remote shell
// hands the text over unchanged whatever it holds.
std::string ShellQuote(std::string_view word);

// A command's failure told as the step it was, in words: the first `command "<line>"` of the
// message's first line gives way to step, and the quoted line goes to *command (left empty when
// the message names none). The line is the agent's own shell text: it belongs in the job log,
// never in an error whose cap would cut the router's words after it.
std::string TellStep(std::string_view message, std::string_view step, std::string* command);

// Who runs the file commands on the router.
enum class Privilege { User, Sudo };

// The commands of one connection. run and runWithStdin are used by the owning task only;
// Close may be called from any thread (the cancel watcher) and makes the command in flight and
// every later one fail without touching the closed connection.
class Runner {
 public:
  virtual ~Runner() = default;

  // A command bounded by the command limit (25 s): on success the trimmed standard output; on
  // a non-zero exit stdout + "\n" + stderr trimmed, with "command %q: <exit>\n<output>"; past
  // the limit empty output and "command %q did not finish within 25s" (the connection stays).
  virtual Output run(const base::Context& ctx, std::string_view command,
                     size_t maxOutput = kMaxOutput) = 0;
  // The same with input on standard input, bounded by the input limit (60 s).
  virtual Output runWithStdin(const base::Context& ctx, std::string_view command,
                              std::string_view input) = 0;
  virtual base::Status Close() = 0;
  // run with a limit of its own in place of the command limit (a command bounded on the
  // router for longer than that); runners without one of their own fall back to run.
  virtual Output runFor(const base::Context& ctx, std::string_view command, base::Duration limit,
                        size_t maxOutput = kMaxOutput) {
    (void)limit;
    return run(ctx, command, maxOutput);
  }
  // runWithStdin with a limit of its own (long configure-session scripts); runners without
  // one of their own fall back to runWithStdin.
  virtual Output runWithStdinFor(const base::Context& ctx, std::string_view command,
                                 std::string_view input, base::Duration limit) {
    (void)limit;
    return runWithStdin(ctx, command, input);
  }

  // The absolute path of ~/.nimbrook of the login user, made 0700 under umask 077 on first
  // use in this connection; refused when it is a symbolic link, not a directory or not owned
  // by the user.
  base::Result<std::string> privateDir(const base::Context& ctx);
  // cat of the path (trimmed content), through sudo when asked.
  Output readFile(const base::Context& ctx, std::string_view path, Privilege p);
  // Replaces the file's content (base64 on standard input), through path + ".tmp" renamed once
  // whole; a failed write leaves neither. A new file is 0600.
  base::Status writeFile(const base::Context& ctx, std::string_view path, std::string_view content,
                         Privilege p);

 private:
  std::optional<std::string> dir_;
};

// The default bound on connecting and logging in; restore budgets are sized from it.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);

struct Options {
  base::Duration CommandLimit = kCommandLimit;
  base::Duration StdinLimit = kStdinLimit;
  base::Duration ConnectTimeout = kConnectTimeout;
  bool TrustOnFirstUse = false;
  drivers::DialGate* Gate = nullptr;  // nullptr: the process-wide gate
  // The router id under which the gate keeps the dial's outcome.
  std::string RouterID;
};

// A Runner on an SSH connection.
class Conn : public Runner {
 public:
  Conn(std::unique_ptr<sshx::Client> client, const Options& opts);
  ~Conn() override;

  Output run(const base::Context& ctx, std::string_view command,
             size_t maxOutput = kMaxOutput) override;
  Output runWithStdin(const base::Context& ctx, std::string_view command,
                      std::string_view input) override;
  Output runWithStdinFor(const base::Context& ctx, std::string_view command, std::string_view input,
                         base::Duration limit) override;
  Output runFor(const base::Context& ctx, std::string_view command, base::Duration limit,
                size_t maxOutput = kMaxOutput) override;
  base::Status Close() override;

 private:
  Output exec(const base::Context& ctx, std::string_view command, std::string_view input,
              size_t maxOutput, base::Duration limit);
  Output finish(const base::Context& ctx, std::string_view command, base::Duration limit,
                base::Result<sshx::ExecResult> r);

  std::unique_ptr<sshx::Client> client_;  // owner's; freed by the destructor only
  std::shared_ptr<sshx::Closer> closer_;  // any thread
  Options opts_;
};

// Dials with exactly one authentication method each, verifying the host key against
// knownHosts. The dial gate is asked first, keyed by the host as given. Errors:
// "parse private key: %w" (no dial), the gate's refusal unchanged, "ssh dial <addr>: %w".
base::Result<std::unique_ptr<Conn>> dialPassword(const base::Context& ctx, const std::string& host,
                                                 int port, const std::string& user,
                                                 const std::string& password,
                                                 const std::string& knownHosts,
                                                 const Options& opts = {});
base::Result<std::unique_ptr<Conn>> dialKey(const base::Context& ctx, const std::string& host,
                                            int port, const std::string& user,
                                            std::string_view keyBytes,
                                            const std::string& knownHosts,
                                            const Options& opts = {});
base::Result<std::unique_ptr<Conn>> dial(const base::Context& ctx, sshx::ClientConfig cfg,
                                         const Options& opts = {});

}  // namespace nimbrook::sshcmd
