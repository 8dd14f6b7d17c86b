#include "internal/tunnel/tunnel.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/base/net.h"
#include "internal/base/openssl_errors.h"
#include "internal/httpc/httpc.h"
#include "internal/httpd/serve_stream.h"

namespace nimbrook::tunnel {

using base::Error;
using base::Fail;
using base::Failf;
using base::MonoTime;
using base::Status;

namespace {

constexpr base::Duration kDefaultMinBackoff = std::chrono::seconds(1);
constexpr base::Duration kDefaultMaxBackoff = std::chrono::seconds(30);
constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(15);
// The TLS connection under a session. The session reads on one thread and writes on others,
// so every OpenSSL call on the connection runs under one lock, and waits for the socket
// happen outside it on the non-blocking descriptor.
class TLSTransport final : public yamux::Transport {
 public:
  TLSTransport(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TLSTransport() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      if (shut_.load()) return Fail(Error("use of closed network connection"));
      size_t got = 0;
      int err = 0;
      std::string why;
      {
        std::lock_guard l(mu_);
        int rc = SSL_read_ex(ssl_, buf, len, &got);
        if (rc == 1) return got;
        err = SSL_get_error(ssl_, rc);
        // A broker that closes its socket without close_notify has still ended the stream
        // between records; the frame reader catches a cut inside a frame.
        if (err == SSL_ERROR_SSL &&
            ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          err = SSL_ERROR_ZERO_RETURN;
        }
        why = base::DrainOpenSSLErrors();
      }
      if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error("EOF"));
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          return Fail(Error::FromErrno(errno, "poll"));
        }
        continue;
      }
      if (shut_.load()) return Fail(Error("use of closed network connection"));
      if (err == SSL_ERROR_SYSCALL && why.empty()) return Fail(Error("EOF"));
      return Fail(Error("tls read: " + (why.empty() ? std::string("connection error") : why)));
    }
  }

  Status Write(std::string_view data, base::Duration timeout) override {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      if (shut_.load()) return Fail(Error("use of closed network connection"));
      size_t put = 0;
      int err = 0;
      std::string why;
      {
        std::lock_guard l(mu_);
        int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
        if (rc == 1) {
          data.remove_prefix(put);
          continue;
        }
        err = SSL_get_error(ssl_, rc);
        why = base::DrainOpenSSLErrors();
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(Error("write: i/o timeout"));
        pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
          return Fail(Error::FromErrno(errno, "poll"));
        }
        continue;
      }
      return Fail(Error("tls write: " + (why.empty() ? std::string("connection error") : why)));
    }
    return base::Ok();
  }

  void Shutdown() override {
    shut_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  SSL* ssl_;
  std::mutex mu_;  // one OpenSSL call at a time on ssl_
  std::atomic<bool> shut_{false};
};

struct Dialled {
  std::unique_ptr<yamux::Transport> transport;
  std::string peer;
};

// TCP and TLS to one target, both within the one deadline.
base::Result<Dialled> dialTLS(const dialTarget& t, SSL_CTX* ctx, base::Clock& clock,
                              MonoTime deadline) {
  std::string host, port;
  if (!httpd::SplitHostPort(t.addr, host, port) || port.empty()) {
    return Failf("dial tcp {}: missing port in address", t.addr);
  }
  auto fd = base::ConnectTCP(base::Context::Background(), host, port, clock, deadline);
  if (!fd) return Fail(base::wrap(fd.error(), "dial tcp {}", t.addr));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ::close(*fd);
    return Failf("tls: {}", base::DrainOpenSSLErrors());
  }
  auto tr = std::make_unique<TLSTransport>(*fd, ssl);  // owns fd and ssl from here
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (auto p = httpc::PrepareClientSSL(ssl, t.serverName.empty() ? host : t.serverName); !p) {
    return Fail(p.error());
  }
  SSL_set_fd(ssl, *fd);
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = base::WaitFD(base::Context::Background(), *fd,
                            err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, clock, deadline);
      if (!w) return Fail(base::wrap(w.error(), "tls handshake with {}", t.addr));
      continue;
    }
    std::string why = base::DrainOpenSSLErrors();
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) why = X509_verify_cert_error_string(v);
    return Failf("tls handshake with {}: {}", t.addr,
                 why.empty() ? std::string("connection closed") : why);
  }
  return Dialled{std::move(tr), t.addr};
}

// A yamux stream as Beast's synchronous stream.
class BeastStream {
 public:
  explicit BeastStream(yamux::Stream& s) : s_(s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.Read(static_cast<char*>(b.data()), b.size());
      if (!n) {
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!s_.Write(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      return b.size();
    }
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  yamux::Stream& s_;
};

void serveStream(const std::shared_ptr<httpd::ConnSet::Slot>& slot,
                 const std::shared_ptr<yamux::Stream>& stream, const httpd::Handler& handler,
                 const httpd::ConnInfo& info, const httpd::Options& opts) {
  BeastStream bs(*stream);
  httpd::ServeStream(bs, info, handler, opts, *slot);
  slot->Release();
  stream->Close();
}

}  // namespace

yamux::Config yamuxConfig(base::Clock* clock) {
  yamux::Config c;
  c.AcceptBacklog = 256;
  c.KeepAliveInterval = std::chrono::seconds(30);
  c.WriteTimeout = std::chrono::seconds(10);
  c.MaxStreamWindow = 256 * 1024;
  c.StreamCloseTimeout = std::chrono::minutes(5);
  c.MaxClosedStreams = 1024;
  c.clock = clock;
  return c;
}

httpd::Options streamOptions() {
  httpd::Options o;
  o.timeouts.readHeader = std::chrono::seconds(10);
  o.timeouts.read = std::chrono::seconds(60);
  o.timeouts.write = std::chrono::seconds(60);
  o.timeouts.idle = std::chrono::seconds(120);
  o.maxConns = kMaxStreams;
  return o;
}

Client::Client(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger.value_or(base::Logger()).With({{"component", "tunnel"}})),
      handler_(std::make_shared<const httpd::Handler>(
          BuildHandler(cfg_.Verifier, cfg_.AgentID, cfg_.Handler))),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : base::SystemClock()) {}

std::unique_ptr<Client> New(Config cfg) {
  if (cfg.MinBackoff <= base::Duration::zero()) cfg.MinBackoff = kDefaultMinBackoff;
  if (cfg.MaxBackoff <= base::Duration::zero()) cfg.MaxBackoff = kDefaultMaxBackoff;
  if (cfg.DialTimeout <= base::Duration::zero()) cfg.DialTimeout = kDefaultDialTimeout;
  return std::make_unique<Client>(std::move(cfg));
}

std::vector<dialTarget> Client::dialTargets() const {
  std::string host, port;
  if (!httpd::SplitHostPort(cfg_.BrokerAddr, host, port) || port.empty()) port = "443";
  std::vector<dialTarget> out;
  if (cfg_.Endpoint) {
    if (auto ep = cfg_.Endpoint()) {
      auto add = [&](const std::string& a) {
        out.push_back({a.find(':') != std::string::npos ? "[" + a + "]:" + port : a + ":" + port,
                       ep->ServerName});
      };
      for (const auto& a : ep->IPv6) add(a);
      for (const auto& a : ep->IPv4) add(a);
    }
  }
  if (!cfg_.BrokerAddr.empty()) out.push_back({cfg_.BrokerAddr, ""});
  return out;
}

Status Client::serveOnce(const base::Context& ctx) {
  auto targets = dialTargets();
  if (targets.empty()) return Failf("no dial targets");
  auto sslctx = httpc::NewClientSSLContext(cfg_.TLSConfig);
  if (!sslctx) return Fail(sslctx.error());
  std::optional<Dialled> conn;
  Error last;
  // A dial does not watch ctx: each target is bounded by DialTimeout alone.
  for (const auto& t : targets) {
    auto d = dialTLS(t, sslctx->get(), clock_, clock_.Monotonic() + cfg_.DialTimeout);
    if (d) {
      conn = std::move(*d);
      break;
    }
    log_.Debug("tunnel dial target failed", {{"addr", t.addr}, {"err", d.error()}});
    last = d.error();
  }
  if (!conn) return Fail(last);
  auto started = yamux::Session::Client(std::move(conn->transport), yamuxConfig(cfg_.Clock));
  if (!started) return Fail(started.error());
  auto session = std::move(*started);
  log_.Info("tunnel session established", {{"broker", cfg_.BrokerAddr}});
  auto st = serveSession(ctx, session, conn->peer);
  session->Close();
  return st;
}

Status Client::serveSession(const base::Context& ctx,
                            const std::shared_ptr<yamux::Session>& session,
                            const std::string& peer) {
  // Requests' contexts end with the session, so handlers waiting on the network give up.
  auto [reqCtx, cancelRequests] = base::Context::WithCancel(ctx);
  const httpd::Options opts = streamOptions();
  // Every stream comes from the broker: the bound is the session's own, not shared out by
  // client address.
  auto streams = std::make_shared<httpd::ConnSet>(
      opts.maxConns, log_.Limited(peer, base::LogSource::Client),
      "tunnel stream limit reached; closing slow, idle or new streams", std::vector<base::Attr>{},
      opts.pace);
  if (auto s = streams->StartWatchdog(opts.startThread); !s) {
    cancelRequests();
    return s;
  }
  Status result = base::Ok();
  for (;;) {
    auto accepted = session->Accept(ctx);
    if (!accepted) {
      if (ctx.Done()) {
        // The run is over: close the session ourselves, which is a clean end.
        session->Close();
      } else if (auto ended = session->Ended()) {
        result = Fail(*ended);
      }
      break;
    }
    std::shared_ptr<yamux::Stream> stream(std::move(*accepted));
    auto slot = streams->Admit([stream] { stream->Reset(); });
    if (!slot) {
      // Every stream is busy: this one is refused and the session goes on.
      stream->Reset();
      continue;
    }
    httpd::ConnInfo info{.remoteAddr = peer, .tls = false, .ctx = reqCtx};
    auto started = opts.startThread([slot, stream, handler = handler_, info, opts] {
      serveStream(slot, stream, *handler, info, opts);
    });
    if (!started) {
      slot->Release();
      stream->Reset();
      log_.Limited(peer, base::LogSource::Client)
          .Warn("tunnel stream thread failed to start; stream refused", {{"err", started.error()}});
    }
  }
  cancelRequests();
  streams->Stop();
  return result;
}

void Client::Run(const base::Context& ctx) {
  if (cfg_.BrokerAddr.empty()) {
    log_.Warn("tunnel enabled but no broker address configured — not starting");
    return;
  }
  base::Duration delay = cfg_.MinBackoff;
  while (!ctx.Done()) {
    auto st = serveOnce(ctx);
    if (ctx.Done()) return;
    if (!st) {
      log_.Warn("tunnel session ended; reconnecting", {{"err", st.error()}, {"backoff", delay}});
    }
    if (!clock_.Sleep(ctx, delay)) return;
    // Never reset, not even after a long session: a flapping broker is not hammered.
    delay = std::min(delay * 2, cfg_.MaxBackoff);
  }
}

}  // namespace nimbrook::tunnel
