#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/sshx/known_hosts.h"

// The one SSH client of the agent, on libssh. libssh reads no ssh_config file and no
// known-hosts file of its own choosing; host keys are verified here against the file given.

struct ssh_key_struct;
struct ssh_session_struct;
struct ssh_channel_struct;

namespace nimbrook::sshx {

namespace internal {
struct Conn;
}

// Ends a connection from any thread by shutting its socket down, which makes every pending
// and later read or write on it fail at once. The owner still frees the connection; once it
// has, Close does nothing (the descriptor is never touched after it was released).
class Closer {
 public:
  Closer() = default;
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Thread-safe and idempotent.
  base::Status Close();
  bool Closed() const;

  // For the connection's owner: the descriptor Close shuts down, and its release before
  // the descriptor is closed. A Close that came first applies to an attached descriptor.
  void attach(int fd);
  void detach();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;          // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A parsed private key (unencrypted; PEM or OpenSSH form). Cheap to copy.
class PrivateKey {
 public:
  ssh_key_struct* get() const { return key_.get(); }

 private:
  friend base::Result<PrivateKey> ParsePrivateKey(std::string_view text);
  std::shared_ptr<ssh_key_struct> key_;
};

// Fails with a short reason (callers add their own context, "parse private key: ...").
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

struct ClientConfig {
  std::string Host;
  int Port = 22;
  std::string User;
  // Password authentication, when set.
  std::optional<std::string> Password;
  // Keyboard-interactive authentication answering every prompt with Password.
  bool KeyboardInteractive = false;
  // Public-key authentication with this key, when set (tried first).
  std::optional<PrivateKey> Key;
  // OpenSSH known-hosts file the server's host key must be listed in. Required.
  std::string KnownHostsFile;
  // Add an unknown host's key to KnownHostsFile (a changed key is refused all the same).
  bool TrustOnFirstUse = false;
  // Bounds the TCP connection, the SSH handshake and authentication together.
  base::Duration Timeout = std::chrono::seconds(30);
  // Receives the Warn record of a key trusted on first use; standard output when absent.
  std::optional<base::Logger> Logger;
};

// "host:port", with an IPv6 literal in square brackets.
std::string JoinHostPort(std::string_view host, int port);

struct PtyRequest {
  std::string Term = "vt100";
  int Cols = 200;
  int Rows = 48;
};

// One channel of a Client: an exec, a shell or a subsystem. Used by the owning thread only. It
// keeps its connection's memory alive; once the connection is closed its operations fail.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Requests on a fresh session channel; each fails with the server's or the context's error.
  base::Status RequestSubsystem(const base::Context& ctx, std::string_view name);
  base::Status RequestExec(const base::Context& ctx, std::string_view command);
  base::Status RequestPty(const base::Context& ctx, const PtyRequest& pty);
  base::Status RequestShell(const base::Context& ctx);

  // Reads up to n bytes of the channel's standard output; 0 at its end. Fails with a
  // timed_out error when `deadline` passes first (the connection stays usable), with the
  // context's error when ctx ends (the connection is shut down, as by Closer).
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n,
                            std::optional<base::SteadyTime> deadline = std::nullopt);
  // Writes all of data.
  base::Status Write(const base::Context& ctx, std::string_view data);
  // Tells the remote side that no more input follows.
  base::Status SendEOF();
  // Asks the remote side to deliver a signal ("KILL", "TERM", ...; no "SIG" prefix) to what
  // runs on the channel. Servers may ignore it.
  base::Status SendSignal(std::string_view signal);
  // True once the remote side sent end of output or closed the channel.
  bool RemoteEnded() const;
  base::Status Close();

 private:
  friend class Client;
  Channel(std::shared_ptr<internal::Conn> conn, ssh_channel_struct* ch);
  std::shared_ptr<internal::Conn> conn_;
  ssh_channel_struct* ch_;
};

// Carried by an Exec failure that happened before the server accepted the exec request:
// the command has not run, so running it again elsewhere runs it once.
struct ExecNotStarted {};
inline bool IsExecNotStarted(const base::Error& e) {
  return e.payload<ExecNotStarted>() != nullptr;
}

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  std::optional<int> ExitStatus;  // absent when the command ended without one
  std::string ExitSignal;         // e.g. "KILL" when a signal ended it
};

// An authenticated SSH connection. Owned by one thread (the one that dialled it or last opened
// a channel on it); from any other thread only Close and GetCloser may be used.
class Client {
 public:
  // Dials, verifies the host key and authenticates, all bounded by cfg.Timeout and by ctx.
  // Errors: "tcp connect <addr>: ...", "ssh handshake: ..." (host-key and authentication
  // failures included).
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    const ClientConfig& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new session channel with nothing requested on it yet. Error: "new ssh session: ...".
  base::Result<std::unique_ptr<Channel>> NewSession(const base::Context& ctx);
  // NewSession plus the request; request failures read "request <what>: ...".
  base::Result<std::unique_ptr<Channel>> OpenSubsystem(const base::Context& ctx,
                                                       std::string_view name);
  base::Result<std::unique_ptr<Channel>> OpenExec(const base::Context& ctx,
                                                  std::string_view command);
  // A shell, on a pseudo-terminal when pty is given.
  base::Result<std::unique_ptr<Channel>> OpenShell(const base::Context& ctx,
                                                   const std::optional<PtyRequest>& pty);

  // Runs a command with the given standard input (then end of input) and collects both
  // outputs and the exit status. Output beyond max_output bytes fails the run. When
  // `deadline` passes first, only this command's channel is closed and the run fails with a
  // timed_out error; the connection stays usable (ctx ending shuts the whole connection).
  // `started`, when given, receives the moment the server accepted the exec request, failed
  // run or not: the command cannot have started later than that.
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view command,
                                std::string_view stdin_data = {},
                                size_t max_output = size_t{64} << 20,
                                std::optional<base::SteadyTime> deadline = std::nullopt,
                                std::optional<base::SteadyTime>* started = nullptr);

  // The shut-down handle for cancel watchers; valid for any thread, outlives the client.
  std::shared_ptr<Closer> GetCloser() const;
  // The server's host key fingerprint, "SHA256:...".
  const std::string& HostKeyFingerprint() const { return fingerprint_; }

  // On the owner's thread: disconnects; later channel operations fail. On any other thread
  // (a cancel watcher): only shuts the socket down, so whatever the owner is blocked on fails
  // at once; the owner frees the connection.
  base::Status Close();

 private:
  explicit Client(std::shared_ptr<internal::Conn> conn);
  void claim() { owner_.store(std::this_thread::get_id()); }

  std::shared_ptr<internal::Conn> conn_;
  std::string fingerprint_;
  std::atomic<std::thread::id> owner_;
};

// Arms ctx so that its end shuts the connection down; disarmed on destruction. The pattern
// every blocking libssh call here runs under.
class CancelGuard {
 public:
  CancelGuard(const base::Context& ctx, std::shared_ptr<Closer> closer);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  // Disarms now; false when the context already ended and the shutdown ran or is running.
  bool Disarm();

 private:
  base::AfterFuncHandle handle_;
  bool armed_ = true;
};

}  // namespace nimbrook::sshx
