#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "ios_cli.h"
#include "netconf_responder.h"

// An in-process SSH server on libssh's server API that plays a router for tests: scripted
// authentication, a per-run host key, a "netconf" subsystem answering from a table, exec
// with exit status and a pty shell with a small scripted CLI. A harness, never linked into
// the agent.

namespace nimbrook::fakerouter {

struct ExecReply {
  std::string Stdout;
  std::string Stderr;
  int ExitStatus = 0;
  std::string Signal;         // when set, the command "dies" of this signal instead of exiting
  bool NoExitStatus = false;  // the command ends without an exit status (as IOS often does)
  // The router drops off instead of answering: the whole connection is cut once the request
  // arrived, with no output and no exit status.
  bool DropConnection = false;
  // The router's TCP stack aborts instead: a reset (RST) once the request arrived.
  bool ResetConnection = false;
};

struct CliOptions {
  std::string Banner;
  std::string Prompt = "router#";
  // Command line -> output (lines separated by "\n"; sent with "\r\n" on the terminal).
  std::map<std::string, std::string> Commands;
  // When set, serves the shell instead of the table (the IOS-like CLI of ios_cli.h).
  std::function<void(ShellIO&)> Serve;
};

struct KbdPrompt {
  std::string Prompt;
  std::string Answer;  // the answer that passes
};

struct FakeRouterOptions {
  std::string User = "admin";
  // Password authentication passes with this password; not offered when absent.
  std::optional<std::string> Password;
  // Keyboard-interactive: one challenge with these prompts; not offered when empty.
  std::string KbdName = "router login";
  std::string KbdInstruction;
  std::vector<KbdPrompt> KbdPrompts;
  // Public keys ("<type> <base64> [comment]") accepted for public-key authentication.
  std::vector<std::string> AuthorizedKeys;
  NetconfOptions Netconf;
  // Answers exec requests: (command line, standard input) -> reply. Unset: exit status 127.
  std::function<ExecReply(const std::string&, const std::string&)> Exec;
  // When set and true for a command line, its exec request is refused (nothing runs).
  std::function<bool(const std::string&)> RefuseExec;
  // As IOS and IOS XR do: the whole connection ends once an exec channel has answered.
  bool OneExecPerConnection = false;
  CliOptions Cli;
};

class FakeRouter {
 public:
  // Listens on 127.0.0.1 at a free port with a freshly generated Ed25519 host key.
  static base::Result<std::unique_ptr<FakeRouter>> Start(FakeRouterOptions opts);
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  const std::string& HostKeyType() const { return key_type_; }
  const std::string& HostKeyBase64() const { return key_b64_; }
  // "SHA256:..." as OpenSSH prints it.
  const std::string& Fingerprint() const { return fingerprint_; }
  // The known-hosts line for this server under the given name and port (default: its own).
  std::string KnownHostsLine(std::optional<int> port = std::nullopt) const;

  Recorder& recorder() { return rec_; }
  int Connections() const { return connections_.load(); }

  // Closes the listener and every connection; joins the server threads. Idempotent.
  void Stop();

 private:
  FakeRouter() = default;
  void acceptLoop();
  void serve(int fd);

  FakeRouterOptions opts_;
  Recorder rec_;
  void* bind_ = nullptr;  // ssh_bind
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::string key_type_, key_b64_, fingerprint_;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conn_fds_;         // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace nimbrook::fakerouter
