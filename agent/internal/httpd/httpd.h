#pragma once

#include <openssl/ssl.h>

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::httpd {

using base::Result;
using base::Status;

struct Header {
  std::string name;
  std::string value;
};

// Decoded query or form values, first value per key wins for lookups.
struct Values {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The first value of key, or "" when absent; valid while these values are. A view: a form
  // field may be near the whole body's size.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// Parses application/x-www-form-urlencoded text ('+' is a blank). A bad %-escape fails.
Result<Values> ParseQuery(std::string_view raw);

struct Request {
  std::string method;
  std::string target;    // as received
  std::string rawPath;   // the target's path, escapes kept
  std::string path;      // the path with %-escapes decoded
  std::string rawQuery;  // text after "?", without it
  std::vector<Header> headers;
  std::string body;
  std::string remoteAddr;  // peer "host:port" ("[v6]:port"), "" when unknown
  bool tls = false;
  // Ends when the server's graceful stop runs out of time.
  base::Context ctx = base::Context::Background();
  // What a guard learnt about the request (the web UI's session), for the handler behind it.
  std::any session;

  // The first value of the header (case-insensitive name), or "".
  std::string_view HeaderValue(std::string_view name) const;
  // The first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Every cookie of every Cookie header, in order (pairs without "=" or a name are skipped).
  std::vector<std::pair<std::string, std::string>> Cookies() const;
  // The first value of the URL query parameter ("" when absent or the query is malformed).
  std::string Query(std::string_view key) const;
  // URL query and, for a form-encoded body, its values in front of them. Fails on bad escapes.
  Result<Values> Form() const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  std::string_view Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Plain-text error reply: the status, text/plain, nosniff, body = text + "\n".
void PlainError(Response& res, int status, std::string_view text);
// Redirect with the target made absolute against the request path's directory and cleaned;
// blanks, control bytes, backslashes and bytes outside ASCII are %-escaped wherever they stand
// (a browser would drop or reread them); GET and HEAD get an HTML content type, GET a link.
void Redirect(const Request& req, Response& res, std::string_view target, int status);
// A decoded path as URL text: every byte outside the unreserved, sub-delimiter, ":", "@" and
// "/" characters is %-escaped ("%" itself included), so it reads back as the same path.
std::string EscapePath(std::string_view path);
// Resolves doubled slashes, "." and ".." of an absolute path; a trailing slash stays.
std::string CleanPath(std::string_view p);

// Routes: exact paths, subtree patterns ending in "/" (longest wins), "/" catches the rest.
// A path not in clean form is answered 301 to its clean form; "/x" is answered 301 to "/x/"
// when only the subtree "/x/" is registered.
class Mux {
 public:
  void Handle(std::string pattern, Handler h);
  void operator()(Request& req, Response& res) const;

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler> subtree_;
};

struct Timeouts {
  std::chrono::nanoseconds readHeader = std::chrono::seconds(10);
  std::chrono::nanoseconds read = std::chrono::seconds(30);
  std::chrono::nanoseconds write = std::chrono::seconds(30);
  std::chrono::nanoseconds idle = std::chrono::seconds(120);
};

// Connections one listener serves at once. An operator UI sees a few browsers, each opening up
// to six connections, so 128 leaves ample room for people, while a flood of idle or dribbling
// clients holds at most 128 threads beside the agent's own few dozen. Under a tighter task
// limit a connection whose thread cannot start is closed instead. Which connection makes room
// at the bound: ConnSet in serve_stream.h.
inline constexpr size_t kMaxConns = 128;

// The client a connection's peer address counts for when slots are shared out and log lines
// paced: an IPv4 address itself (also written IPv4-mapped), an IPv6 address by its /64 (one
// host's usual allocation, "2001:db8:1:2::/64"). Text that is no address stands for itself.
std::string AddressGroup(std::string_view ip);

// The pace a connection must keep for its slot to be safe when room is made for another (see
// ConnSet): at least `minRate` bytes a second. A new connection's bytes count from its
// accepting, with no grace: a browser sends its request in one go, and a connection that has
// sent nothing yet only waits. A request on a kept-alive connection counts from its first byte,
// a reply from its start (bytes the client took), each only once `grace` has passed: a
// request's body or a reply may wait a moment on a slow link before it flows.
struct Pace {
  std::chrono::nanoseconds grace = std::chrono::seconds(5);
  size_t minRate = 1024;
};

struct Options {
  Timeouts timeouts;
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // Past it, a waiting or slow connection is closed to make room (see ConnSet), and when none
  // can be, the new connection is closed at once.
  size_t maxConns = kMaxConns;
  Pace pace;
  // Asked with the peer's address (no port, no brackets) before a new connection holds a slot
  // (a listener's allowlist); false closes it at once, unanswered. Empty: everyone.
  std::function<bool(const std::string& ip)> acceptAddress;
  // Starts each connection's thread; a refusal closes that connection and serving goes on.
  base::ThreadStarter startThread = base::StartThread;
  // Where the paced warnings of refused connections go; the process's default logger when
  // empty.
  std::optional<base::Logger> logger;
};

// Splits "host:port" ("[v6]:port"); false when there is no port.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// HTTP/1.1 over TCP or TLS: one thread per connection (at most maxConns at once), the four
// time-outs enforced by a watchdog that shuts a late connection's socket down. Thread-safe.
class Server {
 public:
  Server(Handler handler, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve TLS with this context, which the server and every connection hold (with whatever
  // its callbacks use) until the last of them ends. Call before Serve.
  void SetTLS(std::shared_ptr<SSL_CTX> ctx);
  // Opens the listening socket ("host:port"; an empty host listens on every address).
  Status Listen(const std::string& bind);
  // The bound address ("127.0.0.1:41234"); valid after Listen.
  std::string Addr() const;
  // Accepts until Shutdown; an error when accepting fails for another reason or the watchdog
  // thread cannot start.
  Status Serve();
  // Stops accepting, closes idle connections and waits for active requests until the
  // deadline ("context deadline exceeded" when it passes; those connections end on their own).
  Status Shutdown(std::chrono::nanoseconds deadline);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace nimbrook::httpd
