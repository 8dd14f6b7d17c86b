/*
 * Speaks the RouterOS API over plain TCP, TLS or an in-memory stream, then offers typed getters
 * that each run one print command. Dial and DialTLS connect, wrap the socket in a Conn, build a
 * Client and log in under the dial's bound. Every command goes through exchange: writeSentence
 * sends one length-prefixed sentence, then readReply reads words until a "!done" or "!fatal"
 * sentence and hands each finished sentence to a callback. A failed exchange marks the client out
 * of step, and a passed size bound closes it. After either, stepError refuses every later command
 * so that stale reply bytes are never read as a new answer.
 */
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/faults.h"
#include "internal/base/net.h"
#include "internal/base/openssl_errors.h"
#include "internal/base/scoped_after_func.h"
#include "internal/base/text.h"
#include "internal/httpc/router_trust.h"
#include "internal/rosapi/rosapi.h"

namespace nimbrook::rosapi {

using base::Error;
using base::MonoTime;
using base::Result;
using base::Status;

namespace {

// Waits are cut into slices so that a deadline on an injected clock (which may move without
// real time passing) and a socket shut down by Close are both seen promptly.
constexpr int kSliceMs = 50;

// The errc::timed_out code lets callers tell a missed deadline from other failures without parsing
// the text.
Error timeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }
Error closedError() { return Error("use of closed network connection"); }
// The router ended the connection.
Error eofError(const char* text) {
  Error e(text);
  // The ClosedByPeer payload marks that the router ended the connection, as opposed to a local
  // failure.
  e.WithPayload(base::ClosedByPeer{});
  return e;
}

// Gives the next poll slice: the time left, capped at kSliceMs, or 0 once the deadline has passed.
// For example, 120 ms left gives 50, 30 ms left gives 30, and an overdue deadline gives 0.
int sliceMs(base::Clock& clock, MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count(), kSliceMs));
}

// Waits until fd is ready for events, the deadline passes or the socket is shut down.
Status waitFD(int fd, short events, base::Clock& clock, MonoTime deadline,
              const std::atomic<bool>& shut) {
  // The shut flag is checked before each slice, so a Shutdown from another thread ends the wait
  // within one slice.
  for (;;) {
    if (shut.load()) return base::Fail(closedError());
    int ms = sliceMs(clock, deadline);
    if (ms == 0) return base::Fail(timeoutError());
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    // A poll interrupted by a signal is retried; the remaining time is recomputed on the next
    // pass.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::Fail(Error::FromErrno(errno, "poll"));
    // A result of 0 means the slice ran out with no event, so the loop re-checks the deadline and
    // the shut flag.
    if (rc > 0) return {};
  }
}

// Used for writes, which stop only on error or shutdown and never on time.
constexpr MonoTime kNoDeadline = MonoTime::max();

// A Conn over a connected TCP descriptor, which it owns and closes on destruction. Each call tries
// the operation without blocking and, on EAGAIN, waits in slices through waitFD.
class SocketConn : public Conn {
 public:
  SocketConn(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {}
  ~SocketConn() override { ::close(fd_); }

  Result<size_t> Read(char* buf, size_t n, MonoTime deadline) override {
    for (;;) {
      if (shut_.load()) return base::Fail(closedError());
      // MSG_DONTWAIT keeps each call non-blocking whatever mode the descriptor is in; all blocking
      // happens in waitFD, where the deadline and the shut flag are seen.
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r >= 0) {
        // After Shutdown, recv returns 0. That 0 is reported as a closed connection rather than as
        // the router's EOF.
        if (r == 0 && shut_.load()) return base::Fail(closedError());
        return size_t(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Fail(Error::FromErrno(errno, "read"));
      if (auto s = waitFD(fd_, POLLIN, clock_, deadline, shut_); !s) return base::Fail(s.error());
    }
  }

  Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (shut_.load()) return base::Fail(closedError());
      // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error instead of a
      // SIGPIPE.
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        data.remove_prefix(size_t(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Fail(Error::FromErrno(errno, "write"));
      // A write that would block waits only on the shut flag. Close, whether called directly or by
      // a context watcher, is what ends a stuck write.
      if (auto s = waitFD(fd_, POLLOUT, clock_, kNoDeadline, shut_); !s) return s;
    }
    return {};
  }

  void Shutdown() override {
    // The exchange makes Shutdown idempotent: only the first call shuts the socket down, which
    // wakes any thread blocked in poll on it.
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 protected:
  int fd_;
  base::Clock& clock_;
  std::atomic<bool> shut_{false};
};

// Runs TLS over the same descriptor, which stays non-blocking. OpenSSL's want-read and want-write
// results are turned into slice waits on the matching poll event, since a TLS read may need to
// write, and the reverse.
class TLSConn : public SocketConn {
 public:
  TLSConn(int fd, SSL* ssl, base::Clock& clock) : SocketConn(fd, clock), ssl_(ssl) {}
  // The SSL object is freed before the base destructor closes the descriptor.
  ~TLSConn() override { SSL_free(ssl_); }

  Result<size_t> Read(char* buf, size_t n, MonoTime deadline) override {
    for (;;) {
      if (shut_.load()) return base::Fail(closedError());
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, buf, n, &got);
      if (rc == 1) return got;
      int err = SSL_get_error(ssl_, rc);
      // A clean TLS close_notify from the router reads as 0 bytes, which fill reports as EOF.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t(0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (auto s = waitFD(fd_, ev, clock_, deadline, shut_); !s) return base::Fail(s.error());
        continue;
      }
      // A failure caused by our own Shutdown is reported as closed rather than as a TLS error.
      if (shut_.load()) return base::Fail(closedError());
      std::string why = base::DrainOpenSSLErrors();
      // A syscall failure with an empty error queue is the peer dropping TCP without close_notify,
      // so it is also reported as EOF.
      if (err == SSL_ERROR_SYSCALL && why.empty()) return size_t(0);
      return base::Fail(
          Error("tls read: " + (why.empty() ? std::string("connection error") : why)));
    }
  }

  Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (shut_.load()) return base::Fail(closedError());
      size_t put = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (auto s = waitFD(fd_, ev, clock_, kNoDeadline, shut_); !s) return s;
        continue;
      }
      std::string why = base::DrainOpenSSLErrors();
      return base::Fail(
          Error("tls write: " + (why.empty() ? std::string("connection error") : why)));
    }
    return {};
  }

 private:
  SSL* ssl_;
};

// A Conn over fixed input bytes. It ignores deadlines and appends every write to *out_ when out_
// is given.
class MemoryConn : public Conn {
 public:
  MemoryConn(std::string in, std::string* out) : in_(std::move(in)), out_(out) {}
  Result<size_t> Read(char* buf, size_t n, MonoTime) override {
    if (shut_) return base::Fail(closedError());
    // Once the input is used up, reads return 0, which the client sees as EOF.
    size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status WriteAll(std::string_view data) override {
    if (shut_) return base::Fail(closedError());
    if (out_ != nullptr) out_->append(data);
    return {};
  }
  void Shutdown() override { shut_ = true; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string* out_;
  std::atomic<bool> shut_{false};
};

// The clock in the options, or the system clock when none is given.
base::Clock& clockOf(const DialOptions& o) { return o.clock ? *o.clock : base::SystemClock(); }

// The login error carries the reply's message attribute, or an empty text when it has none, plus a
// LoginRefused payload that callers can test for.
Error loginFailed(const Sentence& s) {
  auto it = s.Attrs.find("message");
  auto e = base::Errorf("login failed: {}", it == s.Attrs.end() ? std::string() : it->second);
  e.WithPayload(base::LoginRefused{});
  return e;
}

}  // namespace

std::unique_ptr<Conn> NewMemoryConn(std::string input, std::string* written) {
  return std::make_unique<MemoryConn>(std::move(input), written);
}

// Returns a reference to a static empty string when the key is absent. Otherwise the reference
// stays valid only while the row lives.
const std::string& Get(const Row& row, const std::string& key) {
  static const std::string empty;
  auto it = row.find(key);
  return it == row.end() ? empty : it->second;
}

bool Has(const Row& row, const std::string& key) { return row.contains(key); }

std::string JoinHostPort(std::string_view host, int port) {
  // A host containing a colon is taken as IPv6 and bracketed: "::1" with port 8728 gives
  // "[::1]:8728".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Writes a word length as 1 to 4 bytes, and the high bits of the first byte tell how many follow.
// For example, 200 is at least 0x80 and below 0x4000, so it becomes 0x80 then 0xC8. decodeLength
// reads 0x80 as one extra byte with a top part of 0, then gives (0 << 8) | 0xC8 = 200.
void encodeLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(char(n));
  } else if (n < 0x4000) {
    out.push_back(char(0x80 | (n >> 8)));
    out.push_back(char(n & 0xFF));
  } else if (n < 0x200000) {
    out.push_back(char(0xC0 | (n >> 16)));
    out.push_back(char((n >> 8) & 0xFF));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(0xE0 | ((n >> 24) & 0x0F)));
    out.push_back(char((n >> 16) & 0xFF));
    out.push_back(char((n >> 8) & 0xFF));
    out.push_back(char(n & 0xFF));
  }
}

// The reserve allows up to 4 length bytes per word, plus 1 for the empty word that ends the
// sentence.
std::string encodeSentence(std::string_view command, const std::vector<std::string>& args) {
  size_t total = command.size() + 5;
  for (const auto& a : args) total += a.size() + 4;
  std::string out;
  out.reserve(total);
  encodeLength(out, command.size());
  out.append(command);
  for (const auto& a : args) {
    encodeLength(out, a.size());
    out.append(a);
  }
  // The zero byte is the length of an empty word, which marks the end of the sentence for the
  // router.
  out.push_back('\0');
  return out;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0) {
      out.push_back('\0');
    } else if (lo < 0) {
      out.push_back(char(hi));
    } else {
      out.push_back(char(hi * 16 + lo));
    }
  }
  return out;
}

// Answers a login challenge with the MD5 of a zero byte, the password and the challenge's decoded
// bytes, returned as hex. login sends it with "00" in front.
std::string challengeResponse(std::string_view password, std::string_view challenge) {
  std::string input(1, '\0');
  input.append(password);
  input.append(decodeHex(challenge));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Counts only heap memory. A string that fits in the inline capacity of a default-constructed
// string counts as 0, and a longer one counts as its capacity plus one for the terminator.
size_t HeapBytes(const std::string& s) {
  // A short string lives inside the object; a longer one owns its capacity and a terminator.
  static const size_t inlineCapacity = std::string().capacity();
  return s.capacity() > inlineCapacity ? s.capacity() + 1 : 0;
}

// Keeps only the attributes of data sentences ("!re"), so "!done", "!trap" and other sentences are
// dropped.
Rows sentencesToMaps(std::vector<Sentence>&& sentences) {
  Rows rows;
  for (auto& s : sentences) {
    if (s.Tag == "!re") rows.push_back(std::move(s.Attrs));
  }
  return rows;
}

// --- Client ---

Client::Client(std::unique_ptr<Conn> conn, const DialOptions& opts)
    : conn_(std::move(conn)),
      clock_(&clockOf(opts)),
      word_timeout_(opts.word_timeout),
      max_kept_(opts.max_kept),
      max_sentence_(opts.max_sentence),
      max_drain_(opts.max_drain) {
  // 64 KiB read buffer: words up to this size are returned as views into it, and longer ones are
  // built in word_.
  buf_.resize(64 * 1024);
}

Client::~Client() = default;

std::shared_ptr<Client> Client::ForConn(std::unique_ptr<Conn> conn, const DialOptions& opts) {
  return std::make_shared<Client>(std::move(conn), opts);
}

// Safe to call from the context watcher while another thread is inside a command: the shutdown
// unblocks that command's wait, and only the first call acts.
Status Client::Close() {
  if (!closed_.exchange(true)) conn_->Shutdown();
  return {};
}

namespace {

// The login runs under the caller's context like the connect before it: a router that accepts
// and never answers costs the caller's time-out, not the word bound. The watcher shares the
// client, so a late close never reaches a freed connection.
// The login is the dial's last step: all of its answer comes within the dial's bound, however
// the router spaces its words (each word alone has a longer bound of its own).
Status loginUnder(const base::Context& ctx, const std::shared_ptr<Client>& c,
                  const std::string& user, const std::string& password, base::Duration bound) {
  // The bound's end is taken on the steady clock just before the timer is armed, so it can be
  // compared with the caller's deadline below.
  const auto boundEnd = std::chrono::steady_clock::now() + bound;
  auto [lctx, cancel] = base::Context::WithTimeout(ctx, bound);
  // The watcher holds its own shared_ptr copy of the client, so a Close that fires late still has
  // a live object.
  base::ScopedAfterFunc watch(lctx, [c] { (void)c->Close(); });
  auto s = c->login(user, password);
  const bool stopped = watch.Stop();
  cancel();
  // The caller's deadline and the bound are two timers that a busy host may serve in either
  // order: the failure names the one whose end came first, the caller's on a tie.
  const auto callerEnd = ctx.Deadline();
  // A false result from Stop is read as the watcher having already closed the client. The bound
  // counts as first only when it fired and the caller has no deadline or a strictly later one.
  const bool boundFirst = !stopped && (!callerEnd || boundEnd < *callerEnd);
  auto callerErr = ctx.Err();
  // The watcher fired, but the caller's deadline was earlier and its context has not reported yet,
  // so the failure is named as the caller's deadline.
  if (!callerErr && !stopped && !boundFirst) callerErr = base::DeadlineExceededError();
  // The caller's error wins unless it is a deadline and the bound ended first. For example, a
  // caller cancellation is reported as such even when the bound also fired.
  if (callerErr && !(boundFirst && base::IsDeadlineExceeded(*callerErr))) {
    (void)c->Close();
    return base::Fail(base::wrap(*callerErr, "login"));
  }
  // Only the bound fired, so the login gets its own time-out error that names the bound's length.
  if (!stopped) {
    return base::Fail(
        base::Error(fmt::format("login: not answered within {}", base::FormatDuration(bound)),
                    std::make_error_code(std::errc::timed_out)));
  }
  if (!s) {
    (void)c->Close();
    return base::Fail(base::wrap(s.error(), "login"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx, const std::string& host,
                                             int port, const std::string& user,
                                             const std::string& password, const DialOptions& opts) {
  base::Clock& clock = clockOf(opts);
  const std::string addr = JoinHostPort(host, port);
  // The TCP connect and the login each get their own dial_timeout bound, and both also run under
  // ctx.
  auto fd = base::ConnectTCP(ctx, host, std::to_string(port), clock,
                             clock.Monotonic() + opts.dial_timeout);
  if (!fd) return base::Fail(base::wrap(fd.error(), "connect to {}", addr));
  // From here on the SocketConn owns the descriptor, so every early return closes it.
  auto c = std::make_shared<Client>(std::make_unique<SocketConn>(*fd, clock), opts);
  if (auto s = loginUnder(ctx, c, user, password, opts.dial_timeout); !s) {
    return base::Fail(s.error());
  }
  return c;
}

Result<std::shared_ptr<Client>> Client::DialTLS(const base::Context& ctx, const std::string& host,
                                                int port, const std::string& user,
                                                const std::string& password,
                                                const DialOptions& opts) {
  base::Clock& clock = clockOf(opts);
  const std::string addr = JoinHostPort(host, port);
  auto fail = [&](const Error& e) { return base::Fail(base::wrap(e, "tls connect to {}", addr)); };
  // When no trust is given in the options, one is loaded with an empty path. A load failure stops
  // the dial before any connection is made.
  auto trust = opts.trust;
  if (!trust) {
    auto t = httpc::RouterTrust::Load("");
    if (!t) return fail(t.error());
    trust = *t;
  }
  auto sslctx = httpc::NewRouterSSLContext(trust);
  if (!sslctx) return fail(sslctx.error());
  // One deadline covers both the TCP connect and the TLS handshake. The login gets a fresh bound
  // after them.
  const MonoTime deadline = clock.Monotonic() + opts.dial_timeout;
  auto fd = base::ConnectTCP(ctx, host, std::to_string(port), clock, deadline);
  if (!fd) return fail(fd.error());
  SSL* ssl = SSL_new(sslctx->get());
  if (ssl == nullptr) {
    ::close(*fd);
    return fail(Error("ssl: " + base::DrainOpenSSLErrors()));
  }
  auto conn = std::make_unique<TLSConn>(*fd, ssl, clock);  // owns fd and ssl from here
  if (auto p = httpc::PrepareRouterSSL(ssl, host); !p) return fail(p.error());
  // The descriptor is attached after PrepareRouterSSL, so a preparation failure returns before any
  // TLS bytes move.
  SSL_set_fd(ssl, *fd);
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The handshake waits through base::WaitFD, which takes ctx, so a cancelled caller also
      // stops the handshake.
      auto w =
          base::WaitFD(ctx, *fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, clock, deadline);
      if (!w) return fail(w.error());
      continue;
    }
    // A certificate verification failure takes precedence over the queued OpenSSL errors, which
    // are cleared so they do not leak into later calls.
    if (auto v = httpc::RouterVerifyError(ssl)) {
      base::DrainOpenSSLErrors();
      return fail(*v);
    }
    std::string why = base::DrainOpenSSLErrors();
    // An empty error queue means the router dropped the connection during the handshake, so the
    // error carries the ClosedByPeer payload.
    if (why.empty()) return fail(eofError("handshake: connection closed"));
    return fail(Error("handshake: " + why));
  }
  auto c = std::make_shared<Client>(std::move(conn), opts);
  if (auto s = loginUnder(ctx, c, user, password, opts.dial_timeout); !s) {
    return base::Fail(s.error());
  }
  return c;
}

Status Client::login(const std::string& user, const std::string& password) {
  // The first attempt sends the password itself. A router that wants a challenge answer replies
  // with a "ret" attribute instead of accepting it.
  auto reply = RunArgs("/login", {"=name=" + user, "=password=" + password});
  if (!reply) return base::Fail(reply.error());
  for (const auto& s : *reply) {
    if (s.Tag == "!trap" || s.Tag == "!fatal") return base::Fail(loginFailed(s));
    auto ret = s.Attrs.find("ret");
    // The challenge may come on a data sentence or on "!done". The second /login answers it with
    // the hashed response.
    if ((s.Tag == "!re" || s.Tag == "!done") && ret != s.Attrs.end()) {
      auto second = RunArgs(
          "/login", {"=name=" + user, "=response=00" + challengeResponse(password, ret->second)});
      if (!second) return base::Fail(second.error());
      for (const auto& t : *second) {
        if (t.Tag == "!done") return {};
        if (t.Tag == "!trap" || t.Tag == "!fatal") return base::Fail(loginFailed(t));
      }
      return {};
    }
    if (s.Tag == "!done") return {};
  }
  return {};
}

std::optional<Error> Client::stepError() const {
  // Closed takes precedence over out of step, since a bound that closed the client may also have
  // marked it broken.
  if (closed_.load()) {
    // Closed by a bound this client met: later commands say which, not just "closed".
    if (closedBy_) return base::Errorf("{} ({})", closedError().message(), *closedBy_);
    return closedError();
  }
  if (broken_.load()) {
    return base::Errorf("connection out of step after {}; not reused",
                        stepCause_.value_or("a failed exchange"));
  }
  return std::nullopt;
}

void Client::outOfStep(std::string cause) {
  // Only the first cause is kept, so later failures do not hide what first put the connection out
  // of step.
  if (!broken_.load()) stepCause_ = std::move(cause);
  broken_ = true;
}

// Nothing goes out on a connection that is out of step: the rest of a reply that was cut off
// may still arrive, and it would be read as this command's answer.
Status Client::writeSentence(std::string_view command, const std::vector<std::string>& args) {
  // A refused command carries NotSent, which tells callers the router never saw it.
  if (auto e = stepError()) return base::Fail(e->WithPayload(NotSent{}));
  // The router's time to answer runs from when the command goes out.
  firstWordDeadline_ = clock_->Monotonic() + word_timeout_;
  auto s = conn_->WriteAll(encodeSentence(command, args));
  if (!s) {
    // Part of the sentence may have gone out, so the stream can no longer be trusted to line up
    // with replies.
    outOfStep(fmt::format("{}: {}", command, s.error().message()));
    // A sentence the router did not get whole (its empty word ends it) is not run.
    Error e = s.error();
    return base::Fail(e.WithPayload(NotSent{}));
  }
  return s;
}

// Makes sure at least need unread bytes are in buf_[pos_, end_), reading as much as fits on each
// pass. need must not exceed the buffer size, which decodeLength (at most 4) and readWord (checks
// len first) keep.
Status Client::fill(size_t need, MonoTime deadline) {
  if (end_ - pos_ >= need) return {};
  // The unread bytes are moved to the front only when the request would not fit after pos_, which
  // avoids copying on most calls.
  if (pos_ + need > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < need) {
    auto n = conn_->Read(buf_.data() + end_, buf_.size() - end_, deadline);
    if (!n) return base::Fail(n.error());
    // EOF on a word boundary is plain "EOF", while EOF inside a word is "unexpected EOF". Callers
    // that were midway through rewrite the plain form.
    if (*n == 0) return base::Fail(eofError(end_ == pos_ ? "EOF" : "unexpected EOF"));
    end_ += *n;
  }
  return {};
}

Result<size_t> Client::decodeLength(MonoTime deadline) {
  if (auto s = fill(1, deadline); !s) return base::Fail(s.error());
  const auto b = uint8_t(buf_[pos_]);
  size_t extra;
  size_t len;
  // The top bits choose the form: below 0x80 is a one-byte length, then 10xxxxxx, 110xxxxx and
  // 1110xxxx add 1, 2 or 3 bytes.
  if (b < 0x80) {
    extra = 0;
    len = b;
  } else if (b < 0xC0) {
    extra = 1;
    len = b & 0x3F;
  } else if (b < 0xE0) {
    extra = 2;
    len = b & 0x1F;
  } else if (b < 0xF0) {
    extra = 3;
    len = b & 0x0F;
  } else {
    // The bad byte is consumed, but the stream is already lost. readReply marks the client out of
    // step for any such error.
    ++pos_;
    return base::Failf("unsupported length encoding: 0x{:02x}", b);
  }
  if (auto s = fill(1 + extra, deadline); !s) {
    // The first byte was read, so running out here is always mid-word.
    if (s.error().message() == "EOF") return base::Fail(eofError("unexpected EOF"));
    return base::Fail(s.error());
  }
  for (size_t i = 1; i <= extra; ++i) len = (len << 8) | uint8_t(buf_[pos_ + i]);
  pos_ += 1 + extra;
  return len;
}

namespace {
const std::error_code kBound = std::make_error_code(std::errc::message_size);

std::string mib(size_t n) {
  if (n % (size_t(1) << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}
}  // namespace

Result<std::string_view> Client::readWord() {
  // Only the first word after a command uses the deadline set when the command was sent, which
  // takes it in the exchange. Each later word gets a fresh word_timeout_ from when its read
  // starts.
  const MonoTime deadline =
      std::exchange(firstWordDeadline_, std::nullopt).value_or(clock_->Monotonic() + word_timeout_);
  auto len = decodeLength(deadline);
  if (!len) return base::Fail(len.error());
  // The check runs before any buffer or string is sized, so an announced length alone never
  // allocates more than kMaxWord.
  if (*len > kMaxWord) {
    return base::Fail(
        Error(fmt::format("word of {} bytes exceeds the {} bound", *len, mib(kMaxWord)), kBound));
  }
  if (*len <= buf_.size()) {
    if (auto s = fill(*len, deadline); !s) {
      if (s.error().message() == "EOF") return base::Fail(eofError("unexpected EOF"));
      return base::Fail(s.error());
    }
    // The view points into buf_ and stays valid only until the next read moves or overwrites the
    // buffer.
    std::string_view w(buf_.data() + pos_, *len);
    pos_ += *len;
    return w;
  }
  // Longer than the buffer: grow the word as its bytes arrive, never by the announced length.
  word_.clear();
  while (word_.size() < *len) {
    if (end_ == pos_) {
      // Once the buffer is drained, it is refilled from the front. word_ grows only by the bytes
      // that actually arrived, so a false length costs memory only as data comes in.
      pos_ = end_ = 0;
      auto n = conn_->Read(buf_.data(), buf_.size(), deadline);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(eofError("unexpected EOF"));
      end_ = *n;
    }
    size_t k = std::min(end_ - pos_, *len - word_.size());
    word_.append(buf_.data() + pos_, k);
    pos_ += k;
  }
  return std::string_view(word_);
}

// Past a word or sentence bound, or a drain that does not end, the rest of the reply is never
// read (it may not end), so the connection cannot serve another command: it is closed, and the
// caller's next round dials afresh.
Error Client::boundError(std::string_view command, const std::string& what) {
  // The reason is kept so that later commands, refused by stepError, say which bound closed the
  // client.
  closedBy_ = fmt::format("{}: {}", command, what);
  (void)Close();
  // The message_size code lets readReply and callers recognise a bound failure.
  return Error(fmt::format("{}: {}; connection closed", command, what), kBound);
}

// Reads one reply word by word, builds sentences, and passes each finished one with its byte cost
// to fn, which returns how much of it the caller kept. held is the starting total (a shared
// budget), and kept names the bound in messages.
Status Client::readReply(std::string_view command, const SentenceFn& fn, std::string_view kept,
                         size_t held) {
  // A long word's buffer is let go with the reply; the client may live on for more commands.
  struct ReleaseLongWord {
    std::string& w;
    // Swapping with an empty string frees the capacity on every exit, including error returns.
    ~ReleaseLongWord() { std::string().swap(w); }
  } release{word_};
  std::optional<Sentence> open;
  size_t sentence = 0;
  // Set once what the caller keeps passed max_kept_: the rest of the reply is only read.
  std::optional<std::string> over;
  size_t drained = 0;
  for (;;) {
    auto w = readWord();
    if (!w) {
      // A word over kMaxWord closes the connection. Any other read failure leaves it open but out
      // of step.
      if (w.error().Is(std::errc::message_size)) {
        return base::Fail(boundError(command, w.error().message()));
      }
      outOfStep(fmt::format("{}: read word: {}", command, w.error().message()));
      return base::Fail(base::wrap(w.error(), "read word"));
    }
    std::string_view word = *w;
    // Each word is charged its length plus a fixed overhead, so a flood of empty or tiny words
    // still counts toward max_sentence_.
    const size_t cost = word.size() + kWordCost;
    sentence += cost;
    if (sentence > max_sentence_) {
      return base::Fail(
          boundError(command, fmt::format("sentence exceeds the {} bound", mib(max_sentence_))));
    }
    if (over) {
      // In drain mode, each word read after the kept bound counts its length plus one toward
      // max_drain_. A reply that never ends is cut off there.
      drained += word.size() + 1;
      if (drained > max_drain_) return base::Fail(boundError(command, *over));
    }
    if (word.empty()) {
      // The cost is handed over, and the counter reset, when the empty word ends the sentence. An
      // empty word with no open sentence is skipped.
      const size_t whole = sentence;
      sentence = 0;
      if (!open) continue;
      const bool last = open->Tag == "!done" || open->Tag == "!fatal";
      if (open->Tag == "!fatal") {  // the router closes the connection
        outOfStep(fmt::format("{}: connection closed by the router: {}", command,
                              Get(open->Attrs, "message")));
      }
      if (!over) {
        // Past the kept bound, sentences are no longer handed to fn, but reading goes on to the
        // reply's end so that the connection stays in step.
        held += fn(std::move(*open), whole);
        if (held > max_kept_) over = fmt::format("{} the {} bound", kept, mib(max_kept_));
      }
      open.reset();
      if (last) {
        // The whole reply was read, so the connection is kept open, but the caller still gets a
        // bound error for what it did not receive.
        if (over) return base::Fail(Error(fmt::format("{}: {}", command, *over), kBound));
        return {};
      }
      continue;
    }
    if (word[0] == '!') {
      open.emplace();
      open->Tag.assign(word);
      // A tag starts a new sentence: its cost restarts at the tag word's own cost, and any
      // sentence still open is dropped unsent.
      sentence = cost;
      continue;
    }
    // Words that arrive before any tag are gathered into a sentence with an empty tag.
    if (!open) open.emplace();
    // In drain mode the attributes are neither parsed nor stored.
    if (over) continue;
    if (word[0] != '=') {
      // RouterOS gives the reason it closes the session as a bare word of its "!fatal".
      if (open->Tag == "!fatal" && word[0] != '.') open->Attrs.try_emplace("message", word);
      continue;
    }
    word.remove_prefix(1);
    // Only the first '=' after the leading one splits the word: "=a=b=c" gives key "a" and value
    // "b=c", and "=a" gives key "a" with an empty value. A repeated key keeps its last value.
    size_t eq = word.find('=');
    std::string key(word.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1));
    open->Attrs.insert_or_assign(std::move(key), std::move(value));
  }
}

Result<std::vector<Sentence>> Client::RunArgs(std::string_view command,
                                              const std::vector<std::string>& args) {
  // Runs without a context, so nothing but the word deadlines and the size bounds limit this call.
  return collect(base::Context::Background(), command, args);
}

Result<std::vector<Sentence>> Client::collect(const base::Context& ctx, std::string_view command,
                                              const std::vector<std::string>& args) {
  std::vector<Sentence> out;
  auto r = exchange(
      ctx, command, args,
      [&](Sentence&& s, size_t cost) {
        out.push_back(std::move(s));
        // Every sentence is kept whole, so its full cost counts toward max_kept_.
        return cost;
      },
      "reply exceeds");
  if (!r) return base::Fail(r.error());
  return out;
}

namespace {

// The failure a refusing reply stands for, or nothing: the first "!trap", else a "!fatal".
std::optional<Error> refusal(std::string_view command, const Sentence& s) {
  // Returns an error only for "!trap" (carrying a Trap payload with the message) or "!fatal".
  // Other tags give nothing.
  if (s.Tag != "!trap" && s.Tag != "!fatal") return std::nullopt;
  auto it = s.Attrs.find("message");
  const std::string msg = it == s.Attrs.end() ? std::string() : it->second;
  if (s.Tag == "!fatal")
    return base::Errorf("{}: connection closed by the router: {}", command, msg);
  Error e = base::Errorf("{}: {}", command, msg);
  e.WithPayload(Trap{msg});
  return e;
}

}  // namespace

// Scans in order and returns the first refusing sentence, so a "!trap" that comes before a
// "!fatal" is the one reported.
std::optional<Error> Refusal(std::string_view what, const std::vector<Sentence>& reply) {
  for (const auto& s : reply) {
    if (auto e = refusal(what, s)) return e;
  }
  return std::nullopt;
}

bool IsMissingMenu(const base::Error& e) {
  const Trap* t = e.payload<Trap>();
  // These two router messages are what mark a menu as absent on this router.
  return t && (t->Message == "no such command prefix" || t->Message == "no such command");
}

Result<std::string> Client::Exec(std::string_view command, const std::vector<std::string>& args) {
  auto r = RunArgs(command, args);
  if (!r) return base::Fail(r.error());
  // A refusal is a failure even though the exchange itself succeeded.
  if (auto e = Refusal(command, *r)) return base::Fail(*e);
  std::string ret;
  for (const auto& sen : *r) {
    // When several "!done" sentences appear, the last one's "ret" wins. Without any, the result is
    // empty.
    if (sen.Tag == "!done") ret = Get(sen.Attrs, "ret");
  }
  return ret;
}

Status Client::exchange(const base::Context& ctx, std::string_view command,
                        const std::vector<std::string>& args, const SentenceFn& fn,
                        std::string_view kept, size_t held) {
  // A context that is already done fails at once with NotSent, before anything is written.
  if (ctx.Done()) return base::Fail(base::wrap(*ctx.Err(), "{}", command).WithPayload(NotSent{}));
  // Stop below, or the end of the scope on any way out (a failed allocation included), waits for
  // a running callback, so it may use this client.
  base::ScopedAfterFunc watch(ctx, [this] { (void)Close(); });
  Status s = writeSentence(command, args);
  // Records whether the whole sentence went out, so a context failure can still say that the
  // router never saw the command.
  const bool sent = s.has_value();
  if (s) s = readReply(command, fn, kept, held);
  watch.Stop();
  // When the context ended and the command failed, the context's error is reported in place of the
  // closed-connection error its watcher caused.
  if (ctx.Done() && !s) {
    Error e = base::wrap(*ctx.Err(), "{}", command);
    if (!sent) e.WithPayload(NotSent{});
    return base::Fail(e);
  }
  return s;
}

Status Client::Stream(const base::Context& ctx, std::string_view command,
                      const std::vector<std::string>& args,
                      const std::function<void(const Sentence&)>& fn) {
  // Only the first refusal is kept, and fn is not called from that sentence on.
  std::optional<Error> refused;
  auto s = exchange(
      ctx, command, args,
      [&](Sentence&& sen, size_t) -> size_t {
        if (!refused) refused = refusal(command, sen);
        if (!refused) fn(sen);
        // Returning 0 keeps held at zero, so max_kept_ never applies to a stream. Only the
        // sentence and word bounds limit it.
        return 0;
      },
      "reply exceeds");
  if (!s) return s;
  if (refused) return base::Fail(*refused);
  return {};
}

Status Client::PrintRows(const base::Context& ctx, std::string_view command,
                         const std::vector<std::string>& args, const RowFn& fn, KeptBudget* shared,
                         bool missingFails) {
  std::optional<Error> refused;
  auto s = exchange(
      ctx, command, args,
      [&](Sentence&& sen, size_t) -> size_t {
        if (refused) return 0;
        if (sen.Tag == "!re") {
          const size_t kept = fn(std::move(sen.Attrs));
          if (shared != nullptr) shared->used += kept;
          return kept;
        }
        refused = refusal(command, sen);
        return 0;
      },
      "rows kept exceed", shared != nullptr ? shared->used : 0);
  if (!s) return s;
  // A missing menu counts as no rows unless missingFails is set. Any other refusal always fails.
  if (refused && (missingFails || !IsMissingMenu(*refused))) return base::Fail(*refused);
  return {};
}

Result<int64_t> Client::CountRows(const base::Context& ctx, std::string_view command,
                                  const std::vector<std::string>& args) {
  int64_t n = 0;
  auto s = Stream(ctx, command, args, [&](const Sentence& s) {
    // Only data rows are counted, and a refusal makes Stream fail, so no partial count is
    // returned.
    if (s.Tag == "!re") ++n;
  });
  if (!s) return base::Fail(s.error());
  return n;
}

// --- print getters ---

Result<Rows> Client::Print(const base::Context& ctx, std::string_view command,
                           const std::vector<std::string>& args) {
  auto r = collect(ctx, command, args);
  if (!r) return base::Fail(r.error());
  for (const auto& sen : *r) {
    // Any "!trap" or "!fatal" fails the whole print, even after data rows have arrived.
    if (auto e = refusal(command, sen)) return base::Fail(*e);
  }
  return sentencesToMaps(std::move(*r));
}

// A menu this router lacks (an older version, a package turned off) has nothing in it.
Result<Rows> Client::printKnown(const base::Context& ctx, std::string_view command,
                                const std::vector<std::string>& args) {
  auto r = Print(ctx, command, args);
  // Only a missing-menu refusal becomes an empty result. Every other failure passes through
  // unchanged.
  if (!r && IsMissingMenu(r.error())) return Rows{};
  return r;
}

namespace {
// Turns a print into its first row, or nothing when it has no rows. Any rows after the first are
// dropped.
Result<std::optional<Row>> firstRow(Result<Rows> r) {
  if (!r) return base::Fail(r.error());
  if (r->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(r->front()));
}
}  // namespace

Result<Rows> Client::GetFilterRules(const base::Context& ctx) {
  return printKnown(ctx, "/routing/filter/rule/print");
}
Result<Rows> Client::GetFirewallFilters(const base::Context& ctx, std::string_view family) {
  // Any family other than "ipv6" reads the IPv4 menu.
  std::string_view f = (family == "ipv6") ? "ipv6" : "ip";
  return printKnown(ctx, fmt::format("/{}/firewall/filter/print", f));
}
Result<Rows> Client::GetAddressLists(const base::Context& ctx) {
  return printKnown(ctx, "/ip/firewall/address-list/print");
}
Result<Rows> Client::GetIPv6AddressLists(const base::Context& ctx) {
  return printKnown(ctx, "/ipv6/firewall/address-list/print");
}
Result<Rows> Client::GetRoutingFilterAddressLists(const base::Context& ctx) {
  return printKnown(ctx, "/routing/filter/address-list/print");
}
Result<Rows> Client::GetBGPPeers(const base::Context& ctx, bool* older) {
  // older is reset first, so it is true only when the rows come from the older menu.
  if (older != nullptr) *older = false;
  auto r = Print(ctx, "/routing/bgp/connection/print");
  // The older menu is asked only when the router refused the newer one; after a failed
  // exchange the connection is out of step and the first failure is the answer.
  if (r || broken() || ctx.Done()) return r;
  auto old = Print(ctx, "/routing/bgp/peer/print");
  if (old) {
    if (older != nullptr) *older = true;
    return old;
  }
  // A router with neither menu has no BGP (the routing package is off): no rows.
  if (IsMissingMenu(r.error()) && IsMissingMenu(old.error())) return Rows{};
  // Refused: the newer menu's reason is the one worth reading.
  return base::Fail(
      base::Errorf("{} (older menu: {})", r.error().message(), old.error().message()));
}
Result<Rows> Client::GetRoutesFromPeer(const base::Context& ctx, std::string_view peer) {
  return printKnown(ctx, "/ip/route/print", {"?received-from=" + std::string(peer)});
}
Result<Rows> Client::GetBGPSessions(const base::Context& ctx) {
  return printKnown(ctx, "/routing/bgp/session/print");
}
Result<Rows> Client::GetBGPAdvertisements(const base::Context& ctx) {
  return printKnown(ctx, "/routing/bgp/advertisements/print");
}
Result<Rows> Client::GetActiveRoutesFromBGPSession(const base::Context& ctx,
                                                   std::string_view session) {
  return printKnown(ctx, "/routing/route/print",
                    {"?bgp.session=" + std::string(session), "?contribution=active"});
}
Result<Rows> Client::GetVRFs(const base::Context& ctx) { return printKnown(ctx, "/ip/vrf/print"); }
Result<std::pair<Rows, Rows>> Client::GetStaticRoutes(const base::Context& ctx) {
  // Both families are read in turn, and the first failure aborts the pair. A missing menu gives an
  // empty side.
  auto v4 = printKnown(ctx, "/ip/route/print", {"?static=true"});
  if (!v4) return base::Fail(v4.error());
  auto v6 = printKnown(ctx, "/ipv6/route/print", {"?static=true"});
  if (!v6) return base::Fail(v6.error());
  return std::pair{std::move(*v4), std::move(*v6)};
}
Result<std::pair<Rows, Rows>> Client::GetMPLSInventory(const base::Context& ctx) {
  auto a = printKnown(ctx, "/mpls/interface/print");
  if (!a) return base::Fail(a.error());
  auto b = printKnown(ctx, "/mpls/ldp/print");
  if (!b) return base::Fail(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}
Result<std::array<Rows, 5>> Client::GetIGPInventory(const base::Context& ctx) {
  // The result's slots follow this order: three OSPF menus, then two IS-IS menus.
  static const char* const kCmds[5] = {"/routing/ospf/instance/print", "/routing/ospf/area/print",
                                       "/routing/ospf/interface-template/print",
                                       "/routing/isis/instance/print",
                                       "/routing/isis/interface-template/print"};
  std::array<Rows, 5> out;
  for (int i = 0; i < 5; ++i) {
    auto r = printKnown(ctx, kCmds[i]);
    // The first failed menu ends the whole inventory. Menus this router lacks come back empty.
    if (!r) return base::Fail(r.error());
    out[size_t(i)] = std::move(*r);
  }
  return out;
}
Result<std::optional<Row>> Client::GetSystemResource(const base::Context& ctx) {
  // The menus in these single-row getters hold one row, and firstRow returns it, or nothing if the
  // menu is missing or empty.
  return firstRow(printKnown(ctx, "/system/resource/print"));
}
Result<std::optional<Row>> Client::GetSystemClock(const base::Context& ctx) {
  return firstRow(printKnown(ctx, "/system/clock/print"));
}
Result<std::optional<Row>> Client::GetRouterboardInfo(const base::Context& ctx) {
  return firstRow(printKnown(ctx, "/system/routerboard/print"));
}
Result<Rows> Client::GetBGPTemplates(const base::Context& ctx) {
  return printKnown(ctx, "/routing/bgp/template/print");
}
Result<Rows> Client::GetRoutingFilterCommunityLists(const base::Context& ctx) {
  return printKnown(ctx, "/routing/filter/community-list/print");
}
Result<Rows> Client::GetInterfaces(const base::Context& ctx) {
  return printKnown(ctx, "/interface/print");
}
Result<Rows> Client::GetIPAddresses(const base::Context& ctx) {
  return printKnown(ctx, "/ip/address/print");
}
Result<Rows> Client::GetIPv6Addresses(const base::Context& ctx) {
  return printKnown(ctx, "/ipv6/address/print");
}

}  // namespace nimbrook::rosapi
