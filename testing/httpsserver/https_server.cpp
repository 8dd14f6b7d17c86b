#include "testing/httpsserver/https_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/openssl_errors.h"
#include "internal/base/text.h"
#include "testing/pki/test_ca.h"

namespace nimbrook::httpsserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using base::Fail;
using base::Failf;

std::string firstHeader(const std::vector<Header>& headers, std::string_view name) {
  std::string want = base::ToLowerASCII(name);
  for (const auto& h : headers) {
    if (base::ToLowerASCII(h.name) == want) return h.value;
  }
  return "";
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  std::string want = base::ToLowerASCII(name);
  for (const auto& h : headers) {
    if (base::ToLowerASCII(h.name) == want) return true;
  }
  return false;
}

std::atomic<uint64_t> server_serial{0};

}  // namespace

std::string Request::header(std::string_view name) const { return firstHeader(headers, name); }
bool Request::has_header(std::string_view name) const { return hasHeader(headers, name); }

Response Response::Text(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::JSON(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct Server::Impl {
  Options opts;
  std::unique_ptr<testpki::TestCA> own_ca;
  asio::io_context io;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;

  struct Conn {
    int fd = -1;  // guarded by Impl::mu; -1 once the owning thread is about to close it
    std::thread thread;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;                         // guarded by mu
  std::deque<Fault> faults;                // guarded by mu
  std::vector<Request> requests;           // guarded by mu
  std::list<std::shared_ptr<Conn>> conns;  // guarded by mu
  uint64_t connections = 0;                // guarded by mu
  bool stopping = false;                   // guarded by mu
  bool stopped = false;                    // guarded by mu

  base::Status setupTLS();
  void acceptLoop();
  void runConnection(std::shared_ptr<Conn> conn, tcp::socket sock, uint64_t id);
  template <class Stream>
  void serve(Stream& stream, uint64_t id, const std::string& peer_pem);
  // Waits d (or for ever when d is nullopt) unless the server stops first.
  void pause(std::optional<base::Duration> d);
};

base::Status Server::Impl::setupTLS() {
  if (opts.cert_file.empty()) {
    testpki::TestCA* ca = opts.ca;
    if (ca == nullptr) {
      auto made = testpki::TestCA::New();
      if (!made) return Fail(made.error());
      own_ca = std::move(*made);
      ca = own_ca.get();
      if (opts.client_ca_file.empty()) opts.client_ca_file = ca->ca_file();
    }
    auto issued = ca->IssueServer(fmt::format("https-server-{}", ++server_serial));
    if (!issued) return Fail(issued.error());
    opts.cert_file = issued->cert_file;
    opts.key_file = issued->key_file;
  }
  if (opts.client_ca_file.empty() && opts.ca != nullptr) opts.client_ca_file = opts.ca->ca_file();
  try {
    ssl.emplace(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Failf("ssl context: {}", e.what());
  }
  SSL_CTX* ctx = ssl->native_handle();
  if (opts.max_tls_version != 0 && opts.max_tls_version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
  }
  if ((opts.min_tls_version != 0 && !SSL_CTX_set_min_proto_version(ctx, opts.min_tls_version)) ||
      (opts.max_tls_version != 0 && !SSL_CTX_set_max_proto_version(ctx, opts.max_tls_version))) {
    return Failf("tls versions: {}", base::DrainOpenSSLErrors());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Failf("server certificate {}: {}", opts.cert_file, base::DrainOpenSSLErrors());
  }
  if (opts.client_certs != ClientCertMode::kNone) {
    if (opts.client_ca_file.empty()) return Failf("client certificates need a CA file");
    if (SSL_CTX_load_verify_locations(ctx, opts.client_ca_file.c_str(), nullptr) != 1) {
      return Failf("client CA {}: {}", opts.client_ca_file, base::DrainOpenSSLErrors());
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opts.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    int mode = SSL_VERIFY_PEER;
    if (opts.client_certs == ClientCertMode::kRequire) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // Without a session id context OpenSSL refuses resumed sessions once it verifies peers.
    static const unsigned char kSessionContext[] = "nimbrook-httpsserver";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return base::Ok();
}

void Server::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    std::unique_lock lk(mu);
    if (stopping) return;
    if (ec) {
      // A transient failure (EMFILE, ECONNABORTED): try again shortly rather than spin.
      cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return stopping; });
      continue;
    }
    // Reap connections whose threads have finished.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->fd < 0 && (*it)->thread.joinable()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = sock.native_handle();
    uint64_t id = ++connections;
    conns.push_back(conn);
    conn->thread = std::thread(
        [this, conn, id, s = std::move(sock)]() mutable { runConnection(conn, std::move(s), id); });
  }
}

void Server::Impl::runConnection(std::shared_ptr<Conn> conn, tcp::socket sock, uint64_t id) {
  try {
    if (!opts.tls) {
      serve(sock, id, "");
    } else {
      asio::ssl::stream<tcp::socket&> stream(sock, *ssl);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        std::string peer_pem;
        if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
          BIO* b = BIO_new(BIO_s_mem());
          PEM_write_bio_X509(b, peer);
          char* data = nullptr;
          long n = BIO_get_mem_data(b, &data);
          peer_pem.assign(data, n > 0 ? size_t(n) : 0);
          BIO_free(b);
          X509_free(peer);
        }
        serve(stream, id, peer_pem);
      }
      ERR_clear_error();
    }
  } catch (const std::exception&) {
    // A handler's malformed response (a body on a 204, say) ends the connection.
  }
  // Stop must not shut down a descriptor number that another socket has reused.
  std::lock_guard lk(mu);
  conn->fd = -1;
}

void Server::Impl::pause(std::optional<base::Duration> d) {
  std::unique_lock lk(mu);
  if (d) {
    cv.wait_for(lk, *d, [&] { return stopping; });
  } else {
    cv.wait(lk, [&] { return stopping; });
  }
}

template <class Stream>
void Server::Impl::serve(Stream& stream, uint64_t id, const std::string& peer_pem) {
  std::string peer_cn = peer_pem.empty() ? "" : testpki::CertCommonName(peer_pem);
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(opts.max_body_bytes);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();

    Request req;
    req.connection_id = id;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) {
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    req.body = msg.body();
    req.peer_cert_pem = peer_pem;
    req.peer_common_name = peer_cn;

    std::optional<Fault> fault;
    Handler h;
    {
      std::lock_guard lk(mu);
      if (opts.record_requests) requests.push_back(req);
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->path.empty() || it->path == req.path) {
          fault = *it;
          faults.erase(it);
          break;
        }
      }
      h = handler;
    }
    cv.notify_all();

    Response res;
    if (fault) {
      if (fault->hang && !fault->cut_body) {
        pause(std::nullopt);
        return;
      }
      if (fault->delay.count() > 0) pause(fault->delay);
      if (fault->drop) return;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
      }
    }
    if (fault && fault->status) {
      res.status = *fault->status;
    } else if (h) {
      res = h(req);
    } else {
      res = Response::Text(404, "no handler\n");
    }

    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    bool close = !msg.keep_alive();
    for (const auto& hd : res.headers) {
      if (base::ToLowerASCII(hd.name) == "connection" && base::ToLowerASCII(hd.value) == "close") {
        close = true;
      }
      out.insert(hd.name, hd.value);
    }
    out.body() = std::move(res.body);
    out.prepare_payload();
    out.keep_alive(!close);
    if (fault && fault->cut_body) {
      http::response_serializer<http::string_body> sr(out);
      http::write_header(stream, sr, ec);
      if (ec) return;
      const std::string& b = out.body();
      asio::write(stream, asio::buffer(b.data(), std::min(*fault->cut_body, b.size())), ec);
      if (fault->hang) pause(std::nullopt);
      return;
    }
    if (fault && fault->drip.count() > 0) {
      http::response_serializer<http::string_body> sr(out);
      http::write_header(stream, sr, ec);
      for (char c : out.body()) {
        if (ec) return;
        pause(fault->drip);
        {
          std::lock_guard lk(mu);
          if (stopping) return;
        }
        asio::write(stream, asio::buffer(&c, 1), ec);
      }
      return;
    }
    http::write(stream, out, ec);
    if (ec || close) return;
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->handler = std::move(handler);
  if (impl->opts.tls) {
    if (auto s = impl->setupTLS(); !s) return Fail(s.error());
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(impl->opts.bind_address, ec);
  if (ec) return Failf("bind address {}: {}", impl->opts.bind_address, ec.message());
  tcp::endpoint ep(addr, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen {}: {}", impl->opts.bind_address, ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    // Waking accept and blocked reads from this thread: their owners then return and free.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : impl_->conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  impl_->cv.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::URL(std::string_view host) const {
  std::string h(host);
  if (h.empty()) {
    h = impl_->opts.bind_address;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
  }
  return fmt::format("{}://{}:{}", impl_->opts.tls ? "https" : "http", h, impl_->port);
}

void Server::SetHandler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

void Server::AddFault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

bool Server::AwaitRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

uint64_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace nimbrook::httpsserver
