#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

// OpenSSL's handle types, declared here so callers need not include OpenSSL.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace nimbrook::httpc {

using base::Context;
using base::Result;

class RouterTrust;  // router_trust.h

// The largest PEM file (client certificate, key, CA bundle) a client loads, and the largest
// CA bundle given as text: a value saved for a later start is held to it first.
inline constexpr size_t kMaxPEMFileBytes = 4u << 20;

// TLS 1.2 or later, server always verified (unless insecure_skip_verify), no session cache,
// no renegotiation.
struct TLSOptions {
  // Trust the system's roots: the bundle named by SSL_CERT_FILE, else OpenSSL's default file,
  // else Debian's bundle. When none can be loaded, the extra CA bundle alone is trusted.
  bool system_roots = true;
  // Extra CA bundle (PEM path) trusted besides the system's roots. Skipped when empty or when
  // the file does not exist; a file that exists but cannot be read (or is larger than
  // kMaxPEMFileBytes) fails New with "reading CA file: <cause>". A file with no readable
  // certificate adds nothing and is no error (the caller may warn: CACertificateCount), nor
  // are blocks that are not readable certificates.
  std::string ca_file;
  // Extra CA bundle given as PEM text (a bundle not yet saved, tests); one larger than
  // kMaxPEMFileBytes fails New with "reading CA bundle: larger than <n> bytes", one with no
  // readable certificate with "reading CA bundle: it holds no certificate".
  std::string ca_pem;
  // Client certificate (PEM, leaf first, then any chain) and key (PEM: "EC PRIVATE KEY",
  // "PRIVATE KEY" or "RSA PRIVATE KEY"). Offered only when both paths are set and the
  // certificate file exists when the client is built; the pair is then loaded once as a check
  // (failure: "loading client cert: <cause>", e.g. "tls: private key does not match public
  // key", or "open <key>: no such file or directory") and loaded again from disk at every
  // handshake in which the server asks for a certificate. A failure at a handshake fails that
  // request with the loader's error.
  std::string cert_file;
  std::string key_file;
  // Skip server verification: only for router APIs whose operator asked for it.
  bool insecure_skip_verify = false;
};

struct ClientOptions {
  TLSOptions tls;
  // Whole-request time-out (connect, send, receive); zero means none beyond the context.
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
  // Bound on the connection phase alone: TCP connect and TLS handshake (zero: none of its
  // own). Past it the request fails with "connection not made within <d>" or "TLS handshake
  // not done within <d>", with the code timed_out; nothing was sent.
  std::chrono::nanoseconds connect_timeout{0};
  // Bound on the wait for the answer's first byte from when the request goes out on a
  // connection (zero: none). Past it the request fails with "no answer within <d> of
  // sending the request", with the code timed_out. An answer that has begun is bounded only by
  // the whole-request time-out.
  std::chrono::nanoseconds first_byte_timeout{0};
  // Honour http_proxy/https_proxy/no_proxy from the environment (default: no proxy at all).
  bool use_env_proxy = false;
  // Follow redirects, only to https, never carrying Authorization to another scheme, host or
  // port.
  bool follow_redirects = true;
  // Response bodies larger than this fail the request.
  size_t max_body_bytes = 64u << 20;
  // Instead of failing, stop reading at max_body_bytes and answer with what was read (for
  // callers that only ever look at the start of a body).
  bool truncate_body = false;
  // Router-facing TLS: when set, the server is decided by this trust for the URL's host
  // (a pinned leaf, or chain and name) instead of tls's roots. See router_trust.h.
  std::shared_ptr<const RouterTrust> router_trust;
};

// Spare capacity kept after a response body whose length was announced.
inline constexpr size_t kBodyPadding = 64;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Per-request time-out, overriding the client's when set (zero: none).
  std::optional<std::chrono::nanoseconds> timeout;
  // Per-request body bound, overriding the client's max_body_bytes when set.
  std::optional<size_t> max_body_bytes;
  // Per-request first-byte bound, overriding the client's first_byte_timeout when set (zero:
  // none).
  std::optional<std::chrono::nanoseconds> first_byte_timeout;
  // Connect and finish the TLS handshake (the server verified as for any request), then
  // close: nothing is sent, and the answer is status 0 with no headers or body.
  bool connect_only = false;
  // Sent on a connection made for it, never on a kept-alive one, and sent once whatever the
  // method (see Client::Do): for a read that hands something out (a job) or a change to a
  // router.
  bool fresh_connection = false;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  // When the server announced its length, the buffer is reserved once for it plus
  // kBodyPadding spare bytes, so a large body is never copied while it grows and a parser
  // that reads past the end (simdjson) can use it in place.
  std::string body;
  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// An HTTPS/HTTP client with its own connection pool (one pool per TLS identity). Safe for
// concurrent use: each Do runs its own transfer; idle connections are shared. HTTP/1.1 only.
class Client {
 public:
  // Fails when the TLS material cannot be loaded, with the texts of TLSOptions.
  static Result<std::unique_ptr<Client>> New(ClientOptions opts);
  virtual ~Client() = default;

  // Runs one request and returns whatever status the server answered. Cancelled by ctx from
  // any thread. A URL that does not parse fails with "parse \"<url>\": <reason>"; every other
  // failure names the method and URL: "Get \"https://x/y\": <reason>" ("Post", "Put", ...),
  // carrying the code of "context canceled" / "context deadline exceeded" when the context
  // ended, and timed_out for the client's own time-out. A POST/PUT/PATCH without body sends
  // "Content-Length: 0" and no Content-Type unless req.headers has one. Redirects (at most
  // 10) are followed only to https; Authorization and cookies are dropped when the redirect
  // leaves the original scheme, host and port; 301/302/303 turn the method into GET without
  // body.
  // A request goes out at most once when its method is not GET or HEAD, or when it asks for a
  // fresh connection: when the connection ends after the request went out and before any
  // answer, Do fails with "<Op> \"<url>\": the connection ended after the request went out and
  // before any answer; it may have been received, so it is not sent again" (the code
  // connection_reset; IsSentWithoutAnswer). A GET or HEAD on a kept-alive connection that ends
  // so is sent once more on a new connection: only reads are repeated.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;

  // Drops pooled connections so the next request dials afresh (and re-reads the client
  // certificate). Requests in flight finish on their connections, which close afterwards.
  virtual void CloseIdleConnections() = 0;
};

// True for the error Do returns when the request's URL does not parse: nothing was sent.
bool IsURLParseError(const base::Error& e);
// True for an error of Do from before the first byte of the request went out (a bad URL, the
// name not resolved, no connection, the TLS handshake or certificate check failed, a time-out
// or cancel while connecting): the server never saw it. A time-out, a send or receive error or
// a reply cut short after that is not.
bool IsNotSent(const base::Error& e);

// True for the error of Do for a request sent once that met a connection ending before any
// answer: the server may have received it and run it.
bool IsSentWithoutAnswer(const base::Error& e);

// For the error Do returns when a response's status line and headers arrived but its body
// could not be read (the connection ended early, the body passed max_body_bytes): that
// response's status. Empty for every other error, cancellation and time-outs included, and
// for a redirect that was to be followed.
std::optional<int> BodyReadFailureStatus(const base::Error& e);

// Whether url can serve as the base of every request to the core: an http or https scheme
// (any letter case), a host, a port of digits when one is written, and no blank or control
// byte anywhere. Errors name what is wrong ("no host", "the scheme \"ftp\" is not https or
// http", ...); the caller names the setting.
base::Status CheckBaseURL(std::string_view url);

// Percent-encodes s as one URL path segment: "/" "?" "#" ";" "," and everything outside
// the unreserved set (and ":@&=+$") is escaped; a segment that is exactly "." or ".." comes
// out as "%2E" / "%2E%2E" so it cannot climb the path. UUID-like ids are unchanged.
std::string PathEscape(std::string_view s);

struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// A client-side OpenSSL context with the same rules as Client (TLS 1.2+, the same trusted
// roots, client certificate re-read at every handshake that asks for it, no session cache,
// no renegotiation). Fails as Client::New does. Server verification is on (unless
// insecure_skip_verify); the name to check is per connection: call PrepareClientSSL.
Result<SSLCtxPtr> NewClientSSLContext(const TLSOptions& tls);

// The readable certificates in a CA bundle file, read as a client reads ca_file (the same
// bound and errors), so a caller can say that one adds nothing.
Result<int> CACertificateCount(const std::string& path);

// Sets SNI (for host names, not IP addresses) and the name or address the server's
// certificate must carry on one connection made from a NewClientSSLContext context.
base::Status PrepareClientSSL(SSL* ssl, std::string_view host);

}  // namespace nimbrook::httpc
