/*
 * Runs a loopback SSH server for tests. Start creates a host key and a listening socket, then
 * starts an accept thread. acceptLoop waits on the listener and on an eventfd that Stop writes to,
 * and it gives each connection a worker thread running serve. serve runs the key exchange, a
 * scripted authentication loop and then session channels one at a time: a netconf subsystem, exec
 * requests or a shell. Stop, acceptLoop and each worker share conn_fds_, workers_ and stopped_
 * under mu_. Stop shuts down the open sockets so that blocked workers return and can be joined.
 */
#include "fake_router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "channel_shell.h"
#include "internal/base/files.h"

namespace nimbrook::fakerouter {

namespace {

// An SSH channel as the NETCONF responder's byte stream.
class ChannelStream : public ByteStream {
 public:
  explicit ChannelStream(ssh_channel ch) : ch_(ch) {}
  // Blocking read; an error and EOF both come back as 0, the same as the end of the stream.
  size_t Read(char* buf, size_t n) override {
    int rc = ssh_channel_read(ch_, buf, static_cast<uint32_t>(n), 0);
    return rc > 0 ? static_cast<size_t>(rc) : 0;
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      int rc = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(data.size()));
      if (rc <= 0) return false;
      data.remove_prefix(static_cast<size_t>(rc));
    }
    return true;
  }
  void CloseWrite() override {
    ssh_channel_send_eof(ch_);
    ssh_channel_close(ch_);
  }

 private:
  ssh_channel ch_;
};

std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Each entry is split on whitespace as "<type> <base64> [comment]". Entries with fewer than two
// words, or whose key fails to import, are skipped. Only the public parts of the keys are
// compared.
bool keyAuthorized(ssh_key offered, const std::vector<std::string>& authorized) {
  for (const auto& line : authorized) {
    auto words = splitWords(line);
    if (words.size() < 2) continue;
    ssh_key k = nullptr;
    if (ssh_pki_import_pubkey_base64(words[1].c_str(), ssh_key_type_from_name(words[0].c_str()),
                                     &k) != SSH_OK) {
      continue;
    }
    bool same = ssh_key_cmp(k, offered, SSH_KEY_CMP_PUBLIC) == 0;
    ssh_key_free(k);
    if (same) return true;
  }
  return false;
}

// Loops over partial writes; a zero or failed write ends it without a report.
void writeAll(ssh_channel ch, std::string_view data, bool stderr_stream = false) {
  while (!data.empty()) {
    int rc = stderr_stream
                 ? ssh_channel_write_stderr(ch, data.data(), static_cast<uint32_t>(data.size()))
                 : ssh_channel_write(ch, data.data(), static_cast<uint32_t>(data.size()));
    if (rc <= 0) return;
    data.remove_prefix(static_cast<size_t>(rc));
  }
}

// Puts a CR before each LF: "a\nb" becomes "a\r\nb". An existing "\r\n" becomes "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A set cli.Serve takes the whole channel; otherwise lines are answered from the Commands table
// until "exit" or the end of input.
void serveShell(ssh_channel ch, const CliOptions& cli, bool pty, Recorder& rec) {
  if (cli.Serve) {
    cli.Serve(*NewChannelShellIO(ch));
    return;
  }
  if (!cli.Banner.empty()) writeAll(ch, crlf(cli.Banner) + "\r\n");
  writeAll(ch, cli.Prompt);
  std::string line;
  char buf[1024];
  bool last_cr = false;
  for (;;) {
    int n = ssh_channel_read(ch, buf, sizeof buf, 0);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      char c = buf[i];
      // A CR LF pair is one line end: the LF after a CR is skipped, so "show\r\n" ends one line
      // and not two (which would print two prompts).
      if (c == '\n' && last_cr) {
        last_cr = false;
        continue;
      }
      last_cr = c == '\r';
      if (c != '\r' && c != '\n') {
        line += c;
        if (pty) writeAll(ch, std::string_view(&c, 1));  // terminal echo
        continue;
      }
      if (pty) writeAll(ch, "\r\n");
      rec.Note("cli: " + line);
      // The exit status is sent here; serve's finish() then closes the channel.
      if (line == "exit") {
        ssh_channel_request_send_exit_status(ch, 0);
        return;
      }
      // An empty line only brings a new prompt. An unknown line gets the invalid-input message,
      // and an output without a final newline gets one.
      if (!line.empty()) {
        auto it = cli.Commands.find(line);
        std::string out =
            it != cli.Commands.end() ? it->second : "% Invalid input detected at '^' marker.\n";
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        writeAll(ch, pty ? crlf(out) : out);
      }
      line.clear();
      writeAll(ch, cli.Prompt);
    }
  }
}

// Answered means output and status were sent and the channel may be closed as usual.
enum class ExecEnd { Answered, Drop, Reset };

// Drop or Reset: nothing was sent and the caller cuts the connection.
ExecEnd serveExec(ssh_channel ch, const std::string& command, const FakeRouterOptions& opts,
                  Recorder& rec) {
  // Standard input is read until the client's EOF or a channel error, so Exec sees all of it. A
  // client that never sends EOF keeps this loop waiting.
  std::string input;
  char buf[4096];
  for (;;) {
    int n = ssh_channel_read(ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  rec.Note("exec: " + command);
  ExecReply reply;
  if (opts.Exec) {
    reply = opts.Exec(command, input);
  } else {
    // With no Exec set, every command answers like a missing program: stderr text and status 127.
    reply.Stderr = "sh: " + command + ": not found\n";
    reply.ExitStatus = 127;
  }
  // Reset is checked first, so a reply with both flags set resets.
  if (reply.ResetConnection) {
    rec.Note("exec: connection reset: " + command);
    return ExecEnd::Reset;
  }
  if (reply.DropConnection) {
    rec.Note("exec: connection dropped: " + command);
    return ExecEnd::Drop;
  }
  writeAll(ch, reply.Stdout);
  writeAll(ch, reply.Stderr, true);
  // An exit signal takes precedence over the exit status; with NoExitStatus and no signal, neither
  // is sent.
  if (!reply.Signal.empty()) {
    ssh_channel_request_send_exit_signal(ch, reply.Signal.c_str(), 0, "", "");
  } else if (!reply.NoExitStatus) {
    ssh_channel_request_send_exit_status(ch, reply.ExitStatus);
  }
  return ExecEnd::Answered;
}

// An abortive close of the socket's last descriptor sends a reset. The session's number is
// pointed at /dev/null in the same step (the session still closes it when it is freed), then
// ours, the last one, is closed.
void resetConnection(int& fd, int lib) {
  // Linger on with a zero timeout makes the final close discard unsent data and send a reset
  // instead of a FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // While lib still names the socket, closing fd would not be the last close and would send
  // nothing. When /dev/null cannot take lib's number over, both directions are shut down instead.
  if (null < 0 || dup2(null, lib) < 0) {
    shutdown(fd, SHUT_RDWR);
  } else {
    close(fd);
    // Set to -1 so Owned's destructor does not close the number again.
    fd = -1;
  }
  if (null >= 0) close(null);
}

}  // namespace

base::Result<std::unique_ptr<FakeRouter>> FakeRouter::Start(FakeRouterOptions opts) {
  std::unique_ptr<FakeRouter> r(new FakeRouter());
  r->opts_ = std::move(opts);

  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    return base::Failf("fake router: generate host key");
  }
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  r->key_type_ = ssh_key_type_to_char(ssh_key_type(key));
  r->key_b64_ = b64;
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen);
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  r->fingerprint_ = fp;
  ssh_string_free_char(fp);
  ssh_clean_pubkey_hash(&hash);

  ssh_bind bind = ssh_bind_new();
  // Stored before the import so that a failed Start still frees the bind in the destructor.
  r->bind_ = bind;
  // The bind takes the key over and frees it with itself.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    return base::Failf("fake router: import host key: {}", ssh_get_error(bind));
  }

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads the chosen one back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return base::Failf("fake router: listen: {}", std::strerror(errno));
  }
  r->listen_fd_ = fd;
  r->port_ = ntohs(addr.sin_port);
  r->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // The raw pointer stays valid because the destructor runs Stop, which joins this thread before
  // any member is destroyed.
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

FakeRouter::~FakeRouter() {
  Stop();
  if (bind_ != nullptr) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::string FakeRouter::KnownHostsLine(std::optional<int> port) const {
  const int p = port.value_or(port_);
  std::string name = p == 22 ? Host() : fmt::format("[{}]:{}", Host(), p);
  return fmt::format("{} {} {}\n", name, key_type_, key_b64_);
}

void FakeRouter::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shut down, not closed: each number stays owned by its worker's Owned, which closes it. The
    // shutdown wakes libssh reads that are blocked on it.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  rec_.Stop();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void FakeRouter::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Interrupted waits are retried; any other poll error ends the loop.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable eventfd means Stop has run.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checking stopped_ under the lock that Stop holds while shutting sockets down means a
    // connection accepted after that pass is closed here rather than left running.
    if (stopped_) {
      close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeRouter::serve(int fd) {
  // libssh closes the number it was given itself when its peer goes, so it gets a dup: fd stays
  // ours (Stop shuts it down from another thread) until the session is freed. Once the session
  // holds the dup, libssh alone closes it (on a failure, at disconnect or when freed).
  struct Owned {
    FakeRouter* r;
    int fd;
    int lib;
    ssh_session s = ssh_new();
    bool accepted = false;
    bool libTook = false;
    // fd leaves conn_fds_ first, so Stop cannot shut down a number that is closed below and may be
    // reused. The session is disconnected only if it was accepted, and lib is closed only when
    // libssh never took it.
    ~Owned() {
      {
        std::lock_guard lock(r->mu_);
        std::erase(r->conn_fds_, fd);
      }
      if (accepted) ssh_disconnect(s);
      ssh_free(s);
      if (!libTook && lib >= 0) close(lib);
      if (fd >= 0) close(fd);
    }
  } own{this, fd, fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  ssh_session session = own.s;
  // Without a dup there is nothing to serve; Owned closes fd.
  if (own.lib < 0) return;
  const int rc = ssh_bind_accept_fd(static_cast<ssh_bind>(bind_), session, own.lib);
  // After a failed accept, the session may still hold the dup, and ssh_free then closes it;
  // closing it in Owned as well would close it twice.
  own.libTook = rc == SSH_OK || ssh_get_fd(session) == own.lib;
  if (rc != SSH_OK) return;
  own.accepted = true;
  // libssh's server goes on waiting on a socket it has already closed itself (a client that
  // leaves without its goodbye during the key exchange), which no shut-down can wake: a wait
  // starts only on a socket libssh still holds, and is bounded far beyond any pause of a
  // test's client.
  long waitLimit = 120;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &waitLimit);
  auto nextMessage = [&]() -> ssh_message {
    // Stops at once when libssh has dropped its socket, instead of waiting on a closed one.
    return ssh_get_fd(session) == SSH_INVALID_SOCKET ? nullptr : ssh_message_get(session);
  };

  if (ssh_handle_key_exchange(session) != SSH_OK) {
    rec_.Note(std::string("ssh: key exchange failed: ") + ssh_get_error(session));
    return;
  }
  // The methods listed in each refusal, built only from the options that were set.
  int methods = 0;
  if (opts_.Password) methods |= SSH_AUTH_METHOD_PASSWORD;
  if (!opts_.KbdPrompts.empty()) methods |= SSH_AUTH_METHOD_INTERACTIVE;
  if (!opts_.AuthorizedKeys.empty()) methods |= SSH_AUTH_METHOD_PUBLICKEY;

    // The message-based server API is the one that can script keyboard-interactive challenges;
    // its accessors are marked deprecated in favour of callbacks that cannot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  bool authed = false;
  std::string kbd_user;  // an info response does not repeat the user name of its challenge
  while (!authed) {
    ssh_message msg = nextMessage();
    if (msg == nullptr) return;
    bool ok = false;
    if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
      const std::string user = ssh_message_auth_user(msg) ? ssh_message_auth_user(msg) : "";
      switch (ssh_message_subtype(msg)) {
        case SSH_AUTH_METHOD_PASSWORD: {
          const char* pw = ssh_message_auth_password(msg);
          // Passes only with the option set, the configured user and an exact password match.
          ok = opts_.Password && user == opts_.User && pw != nullptr && *opts_.Password == pw;
          rec_.Note(std::string("auth: password ") + (ok ? "accepted" : "refused"));
          break;
        }
        case SSH_AUTH_METHOD_INTERACTIVE: {
          if (opts_.KbdPrompts.empty()) break;
          // The first request gets one challenge with every prompt, echo off. The user is stored
          // for the response, and no default reply is sent.
          if (!ssh_message_auth_kbdint_is_response(msg)) {
            std::vector<const char*> prompts;
            std::vector<char> echo;
            for (const auto& p : opts_.KbdPrompts) {
              prompts.push_back(p.Prompt.c_str());
              echo.push_back(0);
            }
            ssh_message_auth_interactive_request(
                msg, opts_.KbdName.c_str(), opts_.KbdInstruction.c_str(),
                static_cast<unsigned>(prompts.size()), prompts.data(), echo.data());
            rec_.Note("auth: keyboard-interactive challenge");
            kbd_user = user;
            ssh_message_free(msg);
            continue;
          }
          const int n = ssh_userauth_kbdint_getnanswers(session);
          // Needs the stored user and exactly one answer per prompt, each equal in order. Two
          // prompts with one answer is refused before any answer is compared.
          ok = kbd_user == opts_.User && n == static_cast<int>(opts_.KbdPrompts.size());
          for (int i = 0; ok && i < n; ++i) {
            const char* a = ssh_userauth_kbdint_getanswer(session, static_cast<unsigned>(i));
            ok = a != nullptr && opts_.KbdPrompts[static_cast<size_t>(i)].Answer == a;
          }
          rec_.Note("auth: keyboard-interactive " + std::to_string(n) + " answers " +
                    (ok ? "accepted" : "refused"));
          break;
        }
        case SSH_AUTH_METHOD_PUBLICKEY: {
          ssh_key offered = ssh_message_auth_pubkey(msg);
          if (user != opts_.User || offered == nullptr ||
              !keyAuthorized(offered, opts_.AuthorizedKeys)) {
            rec_.Note("auth: publickey refused");
            break;
          }
          const auto state = ssh_message_auth_publickey_state(msg);
          // State NONE is the client asking whether the key is acceptable: PK_OK answers it, and a
          // signed request follows. Only a verified signature (VALID) passes.
          if (state == SSH_PUBLICKEY_STATE_NONE) {
            ssh_message_auth_reply_pk_ok_simple(msg);
            ssh_message_free(msg);
            continue;
          }
          ok = state == SSH_PUBLICKEY_STATE_VALID;
          rec_.Note(std::string("auth: publickey ") + (ok ? "accepted" : "refused"));
          break;
        }
        default:
          break;
      }
    }
    // Success ends the loop; a refusal lists the methods so that the client may try another.
    if (ok) {
      ssh_message_auth_reply_success(msg, 0);
      authed = true;
    } else {
      ssh_message_auth_set_methods(msg, methods);
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
#pragma GCC diagnostic pop

  // Channels, one at a time, until the client leaves.
  ssh_channel ch = nullptr;
  bool pty = false;
  // Safe to call twice because ch is reset; pty is reset so that the next channel starts without a
  // terminal.
  auto finish = [&] {
    if (ch == nullptr) return;
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    ch = nullptr;
    pty = false;
  };
  for (;;) {
    ssh_message msg = nextMessage();
    if (msg == nullptr) break;
    const int type = ssh_message_type(msg);
    const int sub = ssh_message_subtype(msg);
    // Only one session channel at a time; another open while one is held is refused by the default
    // reply.
    if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && ch == nullptr) {
      ch = ssh_message_channel_request_open_reply_accept(msg);
      ssh_message_free(msg);
      continue;
    }
    // Global requests, other message types and channel requests with no open channel are refused.
    if (type != SSH_REQUEST_CHANNEL || ch == nullptr) {
      ssh_message_reply_default(msg);
      ssh_message_free(msg);
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_PTY || sub == SSH_CHANNEL_REQUEST_ENV) {
      // pty stays true once requested; env requests are accepted and ignored.
      pty = pty || sub == SSH_CHANNEL_REQUEST_PTY;
      ssh_message_channel_request_reply_success(msg);
      ssh_message_free(msg);
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      std::string name = ssh_message_channel_request_subsystem(msg);
      if (name != "netconf") {
        rec_.Note("subsystem refused: " + name);
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
        continue;
      }
      ssh_message_channel_request_reply_success(msg);
      ssh_message_free(msg);
      rec_.Note("subsystem: netconf");
      // The responder runs on this channel until it returns; finish() then frees the channel and
      // the loop waits for the next one.
      ChannelStream stream(ch);
      ServeNetconf(stream, opts_.Netconf, rec_);
      finish();
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_EXEC) {
      std::string command = ssh_message_channel_request_command(msg);
      if (opts_.RefuseExec && opts_.RefuseExec(command)) {
        rec_.Note("exec refused: " + command);
        ssh_message_reply_default(msg);
        ssh_message_free(msg);
        continue;
      }
      ssh_message_channel_request_reply_success(msg);
      ssh_message_free(msg);
      // The socket is cut before the loop ends, so the finish() that follows cannot get an EOF or
      // a close onto the wire.
      if (const ExecEnd end = serveExec(ch, command, opts_, rec_); end != ExecEnd::Answered) {
        // Gone without a word: no channel close, no disconnect message.
        if (end == ExecEnd::Reset) {
          {
            std::lock_guard lock(mu_);  // Stop must not shut down what the number names next
            std::erase(conn_fds_, fd);
          }
          // own.fd is passed by reference so that Owned skips a number already closed.
          resetConnection(own.fd, own.lib);
        } else {
          // Drop ends TCP with a FIN in both directions and sends no SSH close.
          shutdown(fd, SHUT_RDWR);
        }
        break;
      }
      finish();
      // The channel has already closed cleanly; only then is the socket cut.
      if (opts_.OneExecPerConnection) {
        rec_.Note("exec: connection closed after the answer");
        shutdown(fd, SHUT_RDWR);
        break;
      }
      continue;
    }
    if (sub == SSH_CHANNEL_REQUEST_SHELL) {
      ssh_message_channel_request_reply_success(msg);
      ssh_message_free(msg);
      rec_.Note(pty ? "shell: pty" : "shell: no pty");
      serveShell(ch, opts_.Cli, pty, rec_);
      finish();
      continue;
    }
    // Any other channel request (for example window-change or x11) is refused.
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
  finish();
}

}  // namespace nimbrook::fakerouter
