#pragma once

// The connection loop, templated on the byte stream so the same server core serves TCP,
// TLS and any other blocking stream (a tunnel's). Only httpd.cpp and stream owners include
// this; everything else sees httpd.h.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/httpd/httpd.h"

namespace nimbrook::httpd {

// What the serving loop tells its owner about the connection.
class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // The stream is to be aborted when this steady-clock time passes (nullopt: no limit).
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  // Waiting for the next request (a graceful stop may close it) or serving one.
  virtual void SetIdle(bool idle) = 0;
  // True once the server stops: the connection closes after the current reply.
  virtual bool Stopping() const = 0;
};

// A control without time-outs or stops, for streams whose owner limits them otherwise.
class NoConnControl : public ConnControl {
 public:
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  void SetIdle(bool) override {}
  bool Stopping() const override { return false; }
};

struct ConnInfo {
  std::string remoteAddr;
  bool tls = false;
  base::Context ctx = base::Context::Background();
};

namespace internal {
// Fills req from a parsed Beast request; false when the target is not origin-form.
bool fillRequest(const boost::beast::http::request<boost::beast::http::string_body>& in,
                 const ConnInfo& info, Request& req);
// The Beast reply for res; a header carrying CR, LF or NUL turns it into a 500.
boost::beast::http::response<boost::beast::http::string_body> toBeast(const Response& res,
                                                                      unsigned version,
                                                                      bool keepAlive, bool head);
}  // namespace internal

template <class Stream>
void ServeStream(Stream& stream, const ConnInfo& info, const Handler& handler, const Options& opts,
                 ConnControl& ctl) {
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  boost::beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    // Wait for the next request: a new connection gets the header time-out, a kept-alive
    // one the idle time-out before its first byte.
    ctl.SetIdle(true);
    if (ctl.Stopping()) return;
    if (buf.size() == 0) {
      ctl.SetDeadline(Clock::now() + (first ? opts.timeouts.readHeader : opts.timeouts.idle));
      size_t n = stream.read_some(buf.prepare(4096), ec);
      if (ec || n == 0) return;
      buf.commit(n);
    }
    ctl.SetIdle(false);
    first = false;
    const auto start = Clock::now();
    ctl.SetDeadline(start + opts.timeouts.readHeader);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(opts.maxBodyBytes);
    http::read_header(stream, buf, parser, ec);
    Response res;
    bool keepAlive = false;
    bool head = false;
    unsigned version = 11;
    if (ec) {
      if (ec == http::error::header_limit) {
        PlainError(res, 431, "Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        PlainError(res, 413, "Request Entity Too Large");
      } else if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
                 ec == boost::asio::error::operation_aborted ||
                 ec.category() == boost::asio::error::get_system_category()) {
        return;
      } else {
        PlainError(res, 400, "Bad Request");
      }
    } else {
      ctl.SetDeadline(start + opts.timeouts.read);
      http::read(stream, buf, parser, ec);
      if (ec == http::error::body_limit) {
        PlainError(res, 413, "Request Entity Too Large");
      } else if (ec) {
        if (ec.category() == boost::asio::error::get_system_category() ||
            ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
            ec == http::error::partial_message) {
          return;
        }
        PlainError(res, 400, "Bad Request");
      } else {
        const auto& in = parser.get();
        version = in.version();
        keepAlive = in.keep_alive();
        head = in.method() == http::verb::head;
        Request req;
        if (!internal::fillRequest(in, info, req)) {
          PlainError(res, 400, "Bad Request");
          keepAlive = false;
        } else {
          handler(req, res);
        }
      }
    }
    if (ctl.Stopping()) keepAlive = false;
    auto out = internal::toBeast(res, version, keepAlive, head);
    ctl.SetDeadline(Clock::now() + opts.timeouts.write);
    http::response_serializer<http::string_body> sr(out);
    if (head) {
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, sr, ec);
    }
    if (ec || !keepAlive) return;
  }
}

}  // namespace nimbrook::httpd
