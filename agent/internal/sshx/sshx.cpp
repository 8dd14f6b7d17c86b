#include "internal/sshx/sshx.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/faults.h"
#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/base/text.h"

namespace nimbrook::sshx {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace internal {

// The libssh session and its socket, shared by the client and its channels so that a channel
// never outlives the session memory it points into.
//
// libssh closes the descriptor it was given itself when a read or write on it fails (a router
// that resets the connection, or our own shutdown by a cancel watcher), so it gets a dup of its
// own and the number we dialled stays ours alone: the closer shuts it down from any thread and
// it is closed once, when the connection is destroyed. Once libssh's socket has taken its copy
// (at ssh_connect) that copy is libssh's to close, on a failure, on a silent disconnect or when
// the session is freed; we never touch or probe that number again, since another thread may
// already have it.
struct Conn {
  ssh_session session = nullptr;
  int fd = -1;     // ours
  int libFd = -1;  // the dup handed to libssh; ours to close only while libssh has not taken it
  bool libTookFd = false;
  std::shared_ptr<Closer> closer = std::make_shared<Closer>();
  bool disconnected = false;
  // Channels still held by their owners: libssh frees a session's channels when it
  // disconnects, so they must forget theirs then.
  std::vector<ssh_channel_struct**> channels;

  void disconnect() {
    if (disconnected) return;
    disconnected = true;
    if (session != nullptr) {
      for (auto** ch : channels) *ch = nullptr;
      channels.clear();
      // ssh_disconnect would forget a given number without closing it, or close it after a
      // failed goodbye, and not say which: the silent form always leaves it closed by libssh.
      ssh_silent_disconnect(session);
    }
    if (!libTookFd && libFd >= 0) ::close(libFd);
    libFd = -1;
    // Ends the TCP connection now; the number itself stays reserved until destruction.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void forget(ssh_channel_struct** ch) { std::erase(channels, ch); }
  ~Conn() {
    disconnect();
    if (session != nullptr) ssh_free(session);
    closer->detach();
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace internal

namespace {

constexpr int kMaxTimeoutMs = 24 * 3600 * 1000;

Error sessionError(ssh_session s) {
  const char* msg = ssh_get_error(s);
  return Error(msg != nullptr && *msg != '\0' ? msg : "ssh failure");
}

// Milliseconds left before the earlier of the context's deadline and `deadline`; -1 when
// neither is set. 0 means already passed.
int remainingMs(const Context& ctx, std::optional<base::SteadyTime> deadline) {
  std::optional<base::SteadyTime> d = ctx.Deadline();
  if (deadline && (!d || *deadline < *d)) d = deadline;
  if (!d) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), kMaxTimeoutMs));
}

// The context's error once it has ended, counting a passed deadline as its end even before
// the deadline timer has marked it so (a wait bounded by that deadline can return first).
std::optional<Error> endedErr(const Context& ctx) {
  if (auto e = ctx.Err()) return e;
  const auto d = ctx.Deadline();
  if (d && *d <= std::chrono::steady_clock::now()) return base::DeadlineExceededError();
  return std::nullopt;
}

// The error to report when a libssh call failed: the context's when it ended (its end is
// what shut the socket down, or what libssh's own time-out ran into), else the session's own.
Error failure(const Context& ctx, ssh_session s) {
  if (auto e = endedErr(ctx)) return *e;
  Error e = sessionError(s);
  // The library's socket state, not the peer's words: the server closed or reset it.
  if ((ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0)
    e.WithPayload(base::ClosedByPeer{});
  return e;
}

// The error for a context seen ended before its watcher ran: shut the connection down here,
// so a caller finds it closed however the race between the two went.
Error ended(const Context& ctx, Closer& closer) {
  closer.Close();
  return ctx.Err().value_or(base::DeadlineExceededError());
}

bool isIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

Error errnoError(int err) {
  return Error(std::generic_category().message(err), std::error_code(err, std::generic_category()));
}

// Non-blocking connect bounded by the deadline; the closer lets the context abort it.
Result<int> tcpConnect(const Context& ctx, const std::string& host, int port,
                       base::SteadyTime deadline, Closer& closer) {
  auto res = base::ResolveTCP(ctx, host, std::to_string(port), base::SystemClock(), deadline);
  if (!res) return Fail(res.error());
  Error last("no addresses");
  for (const addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errnoError(errno);
      continue;
    }
    closer.attach(fd);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      for (;;) {
        if (auto e = ctx.Err()) {
          err = -1;
          last = *e;
          break;
        }
        int ms = remainingMs(ctx, deadline);
        if (ms == 0) {
          err = -1;
          last = endedErr(ctx).value_or(
              Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int pr = poll(&p, 1, ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) {
          err = errno;
          break;
        }
        if (pr == 0) continue;
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0 && ctx.Done()) err = ECANCELED;
        break;
      }
    }
    closer.detach();
    if (err == 0) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (err > 0) last = (err == ECANCELED && ctx.Err()) ? *ctx.Err() : errnoError(err);
    close(fd);
    if (ctx.Done()) break;
  }
  return Fail(last);
}

Result<HostKey> serverHostKey(ssh_session s, std::string* fingerprint) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return Fail(sessionError(s));
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> kg(key, ssh_key_free);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return base::Failf("export host key");
  HostKey hk{ssh_key_type_to_char(ssh_key_type(key)), b64};
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp != nullptr) {
      *fingerprint = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  return hk;
}

// One lock for every first-use append in the process, so two dials cannot lose each
// other's lines.
std::mutex& knownHostsMu() {
  static std::mutex mu;
  return mu;
}

// The file reached under the link rule (run as root, only links of root's are followed) and
// read from the directory found; a file not made yet reads as empty.
Result<std::string> readKnownHosts(const std::string& path) {
  auto where = base::ResolveForWrite(path);
  auto content =
      where ? base::ReadResolved(*where, 16u << 20) : Result<std::string>(Fail(where.error()));
  if (!content) {
    if (content.error().IsNotExist()) return std::string();
    return Fail(base::wrap(content.error(), "read known-hosts file"));
  }
  return content;
}

Status verifyHostKey(const ClientConfig& cfg, const HostKey& key, const std::string& fingerprint) {
  std::lock_guard lock(knownHostsMu());
  // Read and, on first use, replaced at the one place resolved here: the links to it stay, and
  // nothing is looked up by its path again between the read and the write.
  auto place = base::ResolveForWrite(cfg.KnownHostsFile);
  Result<std::string> content = std::string();
  if (place && place->exists) {
    content = base::ReadResolved(*place, 16u << 20);
  } else if (!place && !place.error().IsNotExist()) {
    content = Fail(place.error());
  }
  if (!content) return Fail(base::wrap(content.error(), "read known-hosts file"));
  switch (LookupKnownHost(*content, cfg.Host, cfg.Port, key)) {
    case HostKeyMatch::Known:
      return {};
    case HostKeyMatch::Revoked:
      return base::Failf(
          "host key verification failed: {} port {} presented key {}, which "
          "known-hosts file {} marks as revoked",
          cfg.Host, cfg.Port, fingerprint, cfg.KnownHostsFile);
    case HostKeyMatch::Changed:
      return base::Failf(
          "host key verification failed: {} port {} presented key {}, which "
          "does not match known-hosts file {} (a changed host key is never "
          "accepted)",
          cfg.Host, cfg.Port, fingerprint, cfg.KnownHostsFile);
    case HostKeyMatch::Unknown:
      break;
  }
  if (!cfg.TrustOnFirstUse) {
    return base::Failf(
        "host key verification failed: {} port {} with key {} is not listed in "
        "known-hosts file {}",
        cfg.Host, cfg.Port, fingerprint, cfg.KnownHostsFile);
  }
  std::string updated = *content;
  if (!updated.empty() && !updated.ends_with('\n')) updated.push_back('\n');
  updated += KnownHostsLine(cfg.Host, cfg.Port, key);
  // The file keeps its owner, group and mode (no write for group or others); a new one is
  // private, or run as root with the service account known, root's with the service's group
  // reading, as the tools make files for the service.
  base::AtomicWriteOptions opts;
  opts.made_owner = base::MadeForService();
  opts.mode = opts.made_owner ? 0640 : 0600;
  opts.keep_owner = true;
  opts.keep_mode = true;
  opts.keep_mode_mask = base::kKeepPublicMode;
  if (!place) {
    // A directory missing on the way is made now, the way walked once more under the rule.
    place =
        base::ResolveForWrite(cfg.KnownHostsFile, opts.made_owner ? 0750 : 0700, opts.made_owner);
    if (!place) return Fail(base::wrap(place.error(), "record host key in {}", cfg.KnownHostsFile));
  }
  if (auto s = base::WriteFileAtomicAt(*place, updated, opts); !s) {
    return Fail(base::wrap(s.error(), "record host key in {}", cfg.KnownHostsFile));
  }
  base::Logger log = cfg.Logger ? *cfg.Logger : base::Logger();
  log.Warn("ssh host key trusted on first use", {{"host", cfg.Host},
                                                 {"port", cfg.Port},
                                                 {"fingerprint", fingerprint},
                                                 {"known_hosts", cfg.KnownHostsFile}});
  return {};
}

std::string hostKeyAlgorithms(const std::vector<std::string>& types) {
  std::string out;
  auto add = [&](std::string_view a) {
    if (!out.empty()) out += ",";
    out += a;
  };
  for (const auto& t : types) {
    if (t == "ssh-rsa") {
      add("rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    } else {
      add(t);
    }
  }
  return out;
}

Status authenticate(const Context& ctx, ssh_session s, const ClientConfig& cfg) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Fail(failure(ctx, s));
  const int offered = ssh_userauth_list(s, nullptr);
  std::vector<std::string> tried;
  if (cfg.Key && (offered & SSH_AUTH_METHOD_PUBLICKEY)) {
    tried.push_back("publickey");
    rc = ssh_userauth_publickey(s, nullptr, cfg.Key->get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return Fail(failure(ctx, s));
  }
  if (cfg.Password && (offered & SSH_AUTH_METHOD_PASSWORD)) {
    tried.push_back("password");
    rc = ssh_userauth_password(s, nullptr, cfg.Password->c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return Fail(failure(ctx, s));
  }
  if (cfg.Password && cfg.KeyboardInteractive && (offered & SSH_AUTH_METHOD_INTERACTIVE)) {
    tried.push_back("keyboard-interactive");
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // Every prompt of every challenge gets the password; the round limit stops a server that
    // keeps asking.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 16; ++round) {
      const int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), cfg.Password->c_str()) < 0) {
          return Fail(failure(ctx, s));
        }
      }
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return Fail(failure(ctx, s));
  }
  std::string list;
  for (const auto& t : tried) list += (list.empty() ? "" : " ") + t;
  auto refused = base::Errorf("unable to authenticate user {}, attempted methods [{}]",
                              base::Quote(cfg.User), list);
  refused.WithPayload(base::LoginRefused{});
  return Fail(refused);
}

}  // namespace

// ---- Closer ----

Status Closer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

bool Closer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Closer::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  if (closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Closer::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

// ---- CancelGuard ----

CancelGuard::CancelGuard(const Context& ctx, std::shared_ptr<Closer> closer)
    : handle_(ctx.AfterFunc([c = std::move(closer)] { c->Close(); })) {}

CancelGuard::~CancelGuard() { Disarm(); }

bool CancelGuard::Disarm() {
  if (!armed_) return true;
  armed_ = false;
  return handle_.Stop();
}

// ---- keys and addresses ----

Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  ssh_key key = nullptr;
  std::string pem(text);
  if (pem.empty() ||
      ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return base::Failf("not an unencrypted private key in PEM or OpenSSH form");
  }
  PrivateKey k;
  k.key_ = std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
  return k;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (isIPv6Literal(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- Client ----

Result<std::unique_ptr<Client>> Client::Dial(const Context& parent, const ClientConfig& cfg) {
  const std::string addr = JoinHostPort(cfg.Host, cfg.Port);
  auto [ctx, cancel] = Context::WithTimeout(parent, cfg.Timeout);
  struct CancelOnExit {
    Context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Nothing is dialled without a known-hosts file to check the server against.
  if (cfg.KnownHostsFile.empty()) {
    return base::Failf("ssh handshake: no known-hosts file given: host keys are always verified");
  }
  auto known = readKnownHosts(cfg.KnownHostsFile);
  if (!known) return Fail(base::wrap(known.error(), "ssh handshake"));

  auto conn = std::make_shared<internal::Conn>();
  const auto deadline = std::chrono::steady_clock::now() + cfg.Timeout;
  {
    CancelGuard guard(ctx, conn->closer);
    auto fd = tcpConnect(ctx, cfg.Host, cfg.Port, deadline, *conn->closer);
    if (!fd) return Fail(base::wrap(fd.error(), "tcp connect {}", addr));
    conn->closer->attach(*fd);
    if (!guard.Disarm() || ctx.Done()) {
      conn->closer->detach();
      close(*fd);
      return Fail(
          base::wrap(ctx.Err().value_or(base::ContextCanceledError()), "tcp connect {}", addr));
    }
    conn->fd = *fd;  // closed with the connection from here on
    conn->session = ssh_new();
    if (conn->session == nullptr) return base::Failf("ssh handshake: out of memory");
    socket_t sock = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (sock < 0) return Fail(base::wrap(errnoError(errno), "ssh handshake: dup socket"));
    conn->libFd = sock;
    ssh_options_set(conn->session, SSH_OPTIONS_FD, &sock);
  }
  ssh_session s = conn->session;
  auto handshakeError = [&](const Error& e) { return Fail(base::wrap(e, "ssh handshake")); };

  int off = 0;
  int verbosity = SSH_LOG_NOLOG;
  // libssh's own time-out is only a backstop, a second past ours: the context ends a dial that
  // runs out of time, so the failure reads the same whichever wait noticed first.
  const auto ours = std::chrono::ceil<std::chrono::seconds>(cfg.Timeout).count();
  long timeout_s = std::max<long>(1, static_cast<long>(ours)) + 1;
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, cfg.Host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &cfg.Port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, cfg.KnownHostsFile.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s) == SSH_OK;
  if (ok) {
    // Ask for a host key type the file lists, so a host known by one of its keys is not
    // refused for presenting another.
    std::string algs = hostKeyAlgorithms(KnownHostKeyTypes(*known, cfg.Host, cfg.Port));
    if (!algs.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algs.c_str());
  }
  if (!ok) return handshakeError(sessionError(s));

  std::unique_ptr<Client> client(new Client(conn));
  CancelGuard guard(ctx, conn->closer);
  const int rc = ssh_connect(s);
  // libssh's socket takes the number unless the connect stopped while applying the options
  // (libssh's own words), before any socket work.
  conn->libTookFd =
      rc == SSH_OK || ssh_get_fd(s) == conn->libFd ||
      std::string_view(ssh_get_error(s)).find("Couldn't apply options") == std::string_view::npos;
  if (rc != SSH_OK) return handshakeError(failure(ctx, s));
  auto hk = serverHostKey(s, &client->fingerprint_);
  if (!hk) return handshakeError(hk.error());
  if (auto v = verifyHostKey(cfg, *hk, client->fingerprint_); !v) return handshakeError(v.error());
  if (auto a = authenticate(ctx, s, cfg); !a) return handshakeError(a.error());
  if (!guard.Disarm() || ctx.Done()) {
    return handshakeError(ctx.Err().value_or(base::ContextCanceledError()));
  }
  return client;
}

Client::Client(std::shared_ptr<internal::Conn> conn) : conn_(std::move(conn)) { claim(); }

Client::~Client() = default;

std::shared_ptr<Closer> Client::GetCloser() const { return conn_->closer; }

Status Client::Close() {
  if (std::this_thread::get_id() != owner_.load()) return conn_->closer->Close();
  conn_->disconnect();
  return {};
}

Result<std::unique_ptr<Channel>> Client::NewSession(const Context& ctx) {
  claim();
  ssh_session s = conn_->session;
  if (conn_->disconnected) return base::Failf("new ssh session: connection closed");
  CancelGuard guard(ctx, conn_->closer);
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Fail(base::wrap(failure(ctx, s), "new ssh session"));
  std::unique_ptr<Channel> c(new Channel(conn_, ch));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    return Fail(base::wrap(failure(ctx, s), "new ssh session"));
  }
  return c;
}

Result<std::unique_ptr<Channel>> Client::OpenSubsystem(const Context& ctx, std::string_view name) {
  auto c = NewSession(ctx);
  if (!c) return c;
  if (auto r = (*c)->RequestSubsystem(ctx, name); !r) {
    return Fail(base::wrap(r.error(), "request {} subsystem", name));
  }
  return c;
}

Result<std::unique_ptr<Channel>> Client::OpenExec(const Context& ctx, std::string_view command) {
  auto c = NewSession(ctx);
  if (!c) return c;
  if (auto r = (*c)->RequestExec(ctx, command); !r)
    return Fail(base::wrap(r.error(), "request exec"));
  return c;
}

Result<std::unique_ptr<Channel>> Client::OpenShell(const Context& ctx,
                                                   const std::optional<PtyRequest>& pty) {
  auto c = NewSession(ctx);
  if (!c) return c;
  if (pty) {
    if (auto r = (*c)->RequestPty(ctx, *pty); !r) return Fail(base::wrap(r.error(), "request pty"));
  }
  if (auto r = (*c)->RequestShell(ctx); !r) return Fail(base::wrap(r.error(), "request shell"));
  return c;
}

namespace {

struct ExecState {
  ExecResult result;
  size_t max_output = 0;
  bool overflow = false;
  bool eof = false;
  bool closed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* st = static_cast<ExecState*>(user);
  std::string& out = is_stderr ? st->result.Stderr : st->result.Stdout;
  const size_t total = st->result.Stdout.size() + st->result.Stderr.size();
  if (total + len > st->max_output) {
    st->overflow = true;  // keep consuming so the remote side is never stalled on us
  } else {
    out.append(static_cast<const char*>(data), len);
  }
  return static_cast<int>(len);
}

void onEOF(ssh_session, ssh_channel, void* user) { static_cast<ExecState*>(user)->eof = true; }
void onClose(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ExecState*>(user);
  st->eof = true;
  st->closed = true;
}
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ExecState*>(user)->result.ExitStatus = status;
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* user) {
  static_cast<ExecState*>(user)->result.ExitSignal = signal != nullptr ? signal : "";
}

}  // namespace

Result<ExecResult> Client::Exec(const Context& ctx, std::string_view command,
                                std::string_view stdin_data, size_t max_output,
                                std::optional<base::SteadyTime> deadline,
                                std::optional<base::SteadyTime>* started) {
  auto opened = NewSession(ctx);
  if (!opened) return Fail(Error(opened.error()).WithPayload(ExecNotStarted{}));
  CancelGuard guard(ctx, conn_->closer);
  ssh_session s = conn_->session;
  std::unique_ptr<Channel> c = std::move(*opened);
  ssh_channel ch = c->ch_;

  ExecState st;
  st.max_output = max_output;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_data_function = onData;
  cb.channel_eof_function = onEOF;
  cb.channel_close_function = onClose;
  cb.channel_exit_status_function = onExitStatus;
  cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);
  struct Unset {
    ssh_channel ch;
    ssh_channel_callbacks cb;
    ~Unset() { ssh_remove_channel_callbacks(ch, cb); }
  } unset{ch, &cb};

  // Past the command's own deadline only its channel goes; the caller's context is checked
  // first so that its end is reported as such.
  auto timedOut = [&]() -> std::unexpected<Error> {
    if (endedErr(ctx)) return Fail(ended(ctx, *conn_->closer));
    (void)c->Close();
    return Fail(Error("command timed out", std::make_error_code(std::errc::timed_out)));
  };

  if (ssh_channel_request_exec(ch, std::string(command).c_str()) != SSH_OK) {
    return Fail(failure(ctx, s).WithPayload(ExecNotStarted{}));
  }
  if (started != nullptr) *started = std::chrono::steady_clock::now();
  // Input goes no faster than the remote window allows, so a peer that stops reading cannot
  // hold the write past the deadline.
  while (!stdin_data.empty()) {
    int ms = remainingMs(ctx, deadline);
    if (ms == 0) return timedOut();
    uint32_t window = ssh_channel_window_size(ch);
    if (window == 0) {
      int rc = ssh_channel_poll_timeout(ch, ms < 0 ? 100 : std::min(ms, 100), 0);
      if (rc == SSH_ERROR) return Fail(failure(ctx, s));
      if (st.closed || ssh_channel_is_closed(ch)) break;
      continue;
    }
    const uint32_t chunk =
        static_cast<uint32_t>(std::min<size_t>({stdin_data.size(), window, size_t{1} << 20}));
    int rc = ssh_channel_write(ch, stdin_data.data(), chunk);
    if (rc < 0) return Fail(failure(ctx, s));
    stdin_data.remove_prefix(static_cast<size_t>(rc));
  }
  if (!st.closed && ssh_channel_send_eof(ch) != SSH_OK) return Fail(failure(ctx, s));
  while (!st.eof) {
    int ms = remainingMs(ctx, deadline);
    if (ms == 0) return timedOut();
    int rc = ssh_channel_poll_timeout(ch, ms, 0);
    if (rc == SSH_ERROR) return Fail(failure(ctx, s));
    if (rc == SSH_EOF) st.eof = true;
  }
  // The exit status may follow the end of output; wait for it or for the channel's close.
  if (!st.result.ExitStatus && st.result.ExitSignal.empty() && !st.closed) {
    int status = ssh_channel_get_exit_status(ch);
    if (status >= 0 && !st.result.ExitStatus) st.result.ExitStatus = status;
  }
  if (ctx.Err()) return Fail(ended(ctx, *conn_->closer));
  if (st.overflow) return base::Failf("command output exceeds {} bytes", max_output);
  return std::move(st.result);
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<internal::Conn> conn, ssh_channel_struct* ch)
    : conn_(std::move(conn)), ch_(ch) {
  conn_->channels.push_back(&ch_);
}

Channel::~Channel() {
  conn_->forget(&ch_);
  if (ch_ != nullptr) ssh_channel_free(ch_);
}

namespace {
Error channelGone() { return Error("channel closed: connection ended"); }
}  // namespace

Status Channel::RequestSubsystem(const Context& ctx, std::string_view name) {
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  if (ssh_channel_request_subsystem(ch_, std::string(name).c_str()) != SSH_OK) {
    return Fail(failure(ctx, conn_->session));
  }
  return {};
}

Status Channel::RequestExec(const Context& ctx, std::string_view command) {
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  if (ssh_channel_request_exec(ch_, std::string(command).c_str()) != SSH_OK) {
    return Fail(failure(ctx, conn_->session));
  }
  return {};
}

Status Channel::RequestPty(const Context& ctx, const PtyRequest& pty) {
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  if (ssh_channel_request_pty_size(ch_, pty.Term.c_str(), pty.Cols, pty.Rows) != SSH_OK) {
    return Fail(failure(ctx, conn_->session));
  }
  return {};
}

Status Channel::RequestShell(const Context& ctx) {
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  if (ssh_channel_request_shell(ch_) != SSH_OK) return Fail(failure(ctx, conn_->session));
  return {};
}

Result<size_t> Channel::Read(const Context& ctx, char* buf, size_t n,
                             std::optional<base::SteadyTime> deadline) {
  if (n == 0) return size_t{0};
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, 1u << 30));
  for (;;) {
    int ms = remainingMs(ctx, deadline);
    if (ms == 0) {
      if (endedErr(ctx)) return Fail(ended(ctx, *conn_->closer));
      return Fail(Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
    }
    int rc = ssh_channel_read_timeout(ch_, buf, want, 0, ms < 0 ? -1 : ms);
    if (rc == SSH_ERROR) return Fail(failure(ctx, conn_->session));
    if (rc > 0) return static_cast<size_t>(rc);
    if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return size_t{0};
    // Nothing yet: the wait ran out; the loop tells a passed deadline from an early return.
  }
}

Status Channel::Write(const Context& ctx, std::string_view data) {
  if (ch_ == nullptr) return Fail(channelGone());
  CancelGuard guard(ctx, conn_->closer);
  while (!data.empty()) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 20));
    int rc = ssh_channel_write(ch_, data.data(), chunk);
    if (rc < 0) return Fail(failure(ctx, conn_->session));
    data.remove_prefix(static_cast<size_t>(rc));
  }
  return {};
}

Status Channel::SendEOF() {
  if (ch_ == nullptr) return Fail(channelGone());
  if (ssh_channel_send_eof(ch_) != SSH_OK) return Fail(sessionError(conn_->session));
  return {};
}

Status Channel::SendSignal(std::string_view signal) {
  if (ch_ == nullptr) return Fail(channelGone());
  if (ssh_channel_request_send_signal(ch_, std::string(signal).c_str()) != SSH_OK) {
    return Fail(sessionError(conn_->session));
  }
  return {};
}

bool Channel::RemoteEnded() const {
  return ch_ == nullptr || ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_);
}

Status Channel::Close() {
  if (ch_ == nullptr || ssh_channel_is_closed(ch_)) return {};
  if (ssh_channel_close(ch_) != SSH_OK) return Fail(sessionError(conn_->session));
  return {};
}

}  // namespace nimbrook::sshx
