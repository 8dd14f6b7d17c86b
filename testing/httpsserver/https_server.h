#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::testpki {
class TestCA;
}

namespace nimbrook::httpsserver {

using base::Result;

struct Header {
  std::string name;
  std::string value;
};

// One request as the server read it.
struct Request {
  uint64_t connection_id = 0;   // 1 for the first accepted connection, and so on
  std::string method;           // "GET"
  std::string target;           // as sent: "/api/v1/jobs?x=1"
  std::string path;             // target before '?'
  std::string query;            // target after '?', without it
  std::vector<Header> headers;  // in arrival order
  std::string body;
  std::string peer_cert_pem;     // the client's certificate; empty when it sent none
  std::string peer_common_name;  // its subject common name
  // The first value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Content-Length is always set from body; "Connection: close" ends the connection after it.
  static Response Text(int status, std::string body);
  static Response JSON(int status, std::string body);
};

// A one-shot misbehaviour, applied to the next request whose path matches (FIFO).
struct Fault {
  std::string path;           // empty: any request
  std::optional<int> status;  // answer with this status and an empty body, skip the handler
  base::Duration delay{0};    // wait this long before answering (ended early by Stop)
  bool hang = false;          // never answer; the connection ends at Stop
  bool drop = false;          // close the connection without answering (after any delay)
  // Answer with the status line, the headers (Content-Length of the whole body) and only
  // this many bytes of the body, then close the connection (with hang: wait for Stop).
  std::optional<size_t> cut_body;
  // Answer with the status line and headers at once, then the body one byte at a time, this
  // long apart (a peer dripping its answer); the connection ends after it.
  base::Duration drip{0};
};

enum class ClientCertMode { kNone, kRequest, kRequire };

struct Options {
  bool tls = true;
  // Server certificate chain and key (PEM files). When empty, a certificate for "localhost",
  // 127.0.0.1 and ::1 is issued from ca.
  std::string cert_file;
  std::string key_file;
  testpki::TestCA* ca = nullptr;
  // Client certificates are verified against client_ca_file (default: ca's file).
  ClientCertMode client_certs = ClientCertMode::kNone;
  std::string client_ca_file;
  // TLS version bounds as OpenSSL numbers (TLS1_2_VERSION ...); 0 leaves the library's.
  // A maximum below TLS 1.2 also lowers the security level so the old version really works.
  int min_tls_version = 0;
  int max_tls_version = 0;
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;  // 0: chosen by the system
  size_t max_body_bytes = 16u << 20;
  // False keeps no record of requests (long runs such as benchmarks).
  bool record_requests = true;
};

// An HTTP/1.1 server on a loopback port chosen by the system, one thread per connection,
// keep-alive honoured. Records every request; faults on demand. Thread-safe.
class Server {
 public:
  using Handler = std::function<Response(const Request&)>;

  static Result<std::unique_ptr<Server>> Start(Options opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, ends delays and hangs, joins all threads.
  void Stop();

  uint16_t port() const;
  // "https://127.0.0.1:<port>" (or http://), with another host name when given ("localhost").
  std::string URL(std::string_view host = "") const;

  void SetHandler(Handler handler);
  void AddFault(Fault fault);

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Blocks until at least n requests have been recorded; false when the timeout passed first.
  bool AwaitRequests(size_t n, base::Duration timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far (TLS handshakes that failed included).
  uint64_t Connections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrook::httpsserver
