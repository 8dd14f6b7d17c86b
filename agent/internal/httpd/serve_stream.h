#pragma once

// The connection loop, templated on the byte stream so the same server core serves TCP,
// TLS and any other blocking stream (a tunnel's). Only httpd.cpp and stream owners include
// this; everything else sees httpd.h.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/httpd/httpd.h"

namespace nimbrook::httpd {

// What the serving loop tells its owner about the connection.
class ConnControl {
 public:
  virtual ~ConnControl() = default;
  // The stream is to be aborted when this steady-clock time passes (nullopt: no limit).
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  // Waiting for the next request (a graceful stop may close it) or reading one.
  virtual void SetIdle(bool idle) = 0;
  // Bytes of a request that arrived.
  virtual void Received(size_t n) = 0;
  // The whole request is in (or refused): until its reply is written the connection only waits
  // on the agent.
  virtual void RequestRead() = 0;
  // The reply is being written: from here the connection waits on the client to take it.
  virtual void Replying() = 0;
  // Bytes of a reply the stream took.
  virtual void Sent(size_t n) = 0;
  // True once the server stops: the connection closes after the current reply.
  virtual bool Stopping() const = 0;
};

// A control without time-outs or stops, for streams whose owner limits them otherwise.
class NoConnControl : public ConnControl {
 public:
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  void SetIdle(bool) override {}
  void Received(size_t) override {}
  void RequestRead() override {}
  void Replying() override {}
  void Sent(size_t) override {}
  bool Stopping() const override { return false; }
};

// The connections of one listener, or the streams of one tunnel session: their deadlines,
// what each is doing, and the bound on how many are served at once. A watchdog thread cuts off
// a connection whose deadline passed. Thread-safe; every slot and the watchdog hold the set,
// so it outlives its owner while any of them runs.
//
// At the bound, room is made for a newcomer by closing one connection that waits (its slot
// costs its holder nothing to keep) or one that has fallen behind:
// - waiting: a kept-alive connection between requests, from the end of its last reply; a new
//   connection that has not yet given a whole request (a TLS handshake included) and whose
//   bytes, counted from its accepting, come slower than the pace (see Pace), from its
//   accepting. Whichever address holds it.
// - behind, after every waiting one: a request on a kept-alive connection, or a reply, past
//   the grace time and slower than the pace.
// The first candidates are those of an address holding at least two more slots than the
// newcomer's own (the most first); otherwise the candidate of any address that has waited
// longest goes, then the one furthest behind. A request or reply keeping the pace, and a
// request wholly read, is never cut, so when every slot is taken that way the newcomer is
// closed at once. One address alone (a proxy, a NAT) may use the whole bound.
class ConnSet : public std::enable_shared_from_this<ConnSet> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  class Slot : public ConnControl, public std::enable_shared_from_this<Slot> {
   public:
    ~Slot() override;
    void SetDeadline(std::optional<TimePoint> t) override;
    void SetIdle(bool idle) override;
    void Received(size_t n) override;
    void RequestRead() override;
    void Replying() override;
    void Sent(size_t n) override;
    bool Stopping() const override;
    // Leaves the set; the cut-off function is not called after this returns. The owner calls
    // it before it closes the connection (a descriptor may be reused at once).
    void Release();

   private:
    friend class ConnSet;
    enum class Phase { Waiting, Reading, Served, Replying };
    // Runs the cut-off function once, unless released.
    void abort();

    std::shared_ptr<ConnSet> set_;
    std::function<void()> cut_;
    std::mutex cutMu_;
    bool released_ = false;  // guarded by cutMu_
    bool cutDone_ = false;   // guarded by cutMu_
    // All guarded by set_->mu_.
    std::string group_;
    std::optional<TimePoint> deadline_;
    Phase phase_ = Phase::Waiting;
    bool keptAlive_ = false;  // a request was served before this one
    // When the current wait, request or reply started; a new connection's request from its
    // accepting.
    TimePoint since_;
    size_t received_ = 0;  // bytes of the current request so far
    size_t sent_ = 0;      // bytes of the current reply so far
    bool listed_ = false;
    bool leaving_ = false;  // cut to make room
  };

  // limitMsg is logged at Warn, with "limit" and attrs, when a connection finds every slot
  // taken (whether room was then made or the new one was closed), paced per the logger's
  // limits. The pace of connections is judged on `clock` (the system's when null); deadlines
  // are always the steady clock's.
  ConnSet(size_t max, base::Logger log, std::string limitMsg, std::vector<base::Attr> attrs = {},
          Pace pace = {}, const base::Clock* clock = nullptr);

  // Starts the watchdog (once); it runs until the set is stopped and empty.
  Status StartWatchdog(const base::ThreadStarter& start);
  // A slot for a new connection from the client address group `group` that `cut` cuts off
  // (from any thread). When every slot is taken, room is made as the class says; when none can
  // be, or the set is stopped, null: the caller closes the new connection at once. Called by
  // one accepting thread.
  std::shared_ptr<Slot> Admit(std::function<void()> cut, std::string group = {});
  // No further admissions; waiting connections are cut now, busy ones when their reply is out.
  void Stop();
  // Waits until every slot has left; false when `until` passed first.
  bool WaitEmpty(TimePoint until);
  size_t Size() const;

 private:
  // How long an admission waits for the connection it cut to leave.
  static constexpr std::chrono::seconds kLeaveWait{1};
  void runWatchdog();
  // The connection to cut for a newcomer of `group`, or null; caller holds mu_.
  Slot* pickVictim(const std::string& group, TimePoint now) const;

  const size_t max_;
  const base::Logger log_;
  const std::string limitMsg_;
  const std::vector<base::Attr> attrs_;
  const Pace pace_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Slot*> slots_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  bool watchdog_ = false;   // guarded by mu_
};

struct ConnInfo {
  std::string remoteAddr;
  bool tls = false;
  base::Context ctx = base::Context::Background();
};

namespace internal {
// What a request may carry besides its header and its body: chunk-size lines with their
// extensions, and trailers. Real clients send a few bytes per chunk and no trailers.
inline constexpr size_t kFramingAllowance = 64 * 1024;
// The first read of a request asks for this much.
inline constexpr size_t kFirstRead = 4096;

// The most a connection's read buffer holds: the parser keeps a header, a chunk-size line or
// a trailer section whole in it (body bytes leave it as they are parsed), so the header limit
// and one read's worth bound it.
inline size_t readBufferLimit(const Options& o) { return o.maxHeaderBytes + kFirstRead; }
// The most one request may send, framing included.
inline size_t requestBudget(const Options& o) {
  return o.maxHeaderBytes + o.maxBodyBytes + kFramingAllowance;
}

// The stream as the serving loop uses it: every byte that arrives and every byte of a reply
// the stream takes is told to the connection's control, which judges by them whether a request
// still comes and whether the client takes its reply.
template <class Stream>
class Counted {
 public:
  Counted(Stream& s, ConnControl& ctl) : s_(s), ctl_(ctl) {}
  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    const size_t n = s_.read_some(b, ec);
    if (n > 0) ctl_.Received(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    const size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    const size_t n = s_.write_some(b, ec);
    if (n > 0) ctl_.Sent(n);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    const size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Stream& s_;
  ConnControl& ctl_;
};

// True when a chunk's extensions hold a control byte other than a horizontal tab. Outside
// quotes the parser takes only tokens; inside them RFC 9112's quoted-string allows no other
// control byte, and a bare line end there would end the line for whatever reads the message
// before or after this server.
bool badChunkExtension(std::string_view ext);

// A request refused before its body is read; the connection closes after the answer.
struct Refusal {
  int status;
  std::string text;
};

// Why a request's Host header fields are unacceptable (RFC 9112, section 3.2): more than one,
// none in an HTTP/1.1 request, or a value that is not host[:port] (a port that is not digits,
// "@", "/" or "\" anywhere, an unclosed IPv6 bracket); nullopt when they are fine.
std::optional<std::string> hostProblem(
    const boost::beast::http::request<boost::beast::http::string_body>& in);
// Why the request's framing cannot be trusted (RFC 9112, section 6): Transfer-Encoding beside
// Content-Length or in HTTP/1.0, chunked not the final coding or given twice (400), a coding
// this server does not decode (501); nullopt when it is fine.
std::optional<Refusal> framingProblem(
    const boost::beast::http::request<boost::beast::http::string_body>& in);
// Fills req from a parsed Beast request, whose body it takes over; false when the target is not
// origin-form.
bool fillRequest(boost::beast::http::request<boost::beast::http::string_body>& in,
                 const ConnInfo& info, Request& req);
// The Beast reply for res; a header carrying CR, LF or NUL turns it into a 500.
boost::beast::http::response<boost::beast::http::string_body> toBeast(const Response& res,
                                                                      unsigned version,
                                                                      bool keepAlive, bool head);
}  // namespace internal

template <class RawStream>
void ServeStream(RawStream& raw, const ConnInfo& info, const Handler& handler, const Options& opts,
                 ConnControl& ctl) {
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  internal::Counted<RawStream> stream(raw, ctl);
  // Bounded, so a chunk-size line or a trailer section that never ends fails the read instead
  // of growing the buffer.
  boost::beast::flat_buffer buf(internal::readBufferLimit(opts));
  const size_t budget = internal::requestBudget(opts);
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    // Wait for the next request: a new connection gets the header time-out, a kept-alive
    // one the idle time-out before its first byte.
    ctl.SetIdle(true);
    if (ctl.Stopping()) return;
    // A new connection's header time-out runs from the start, so a client cannot stretch it
    // by waiting before its first byte; a kept-alive one's from its next request's first byte.
    const auto waited = Clock::now();
    if (buf.size() == 0) {
      ctl.SetDeadline(waited + (first ? opts.timeouts.readHeader : opts.timeouts.idle));
      size_t n = stream.read_some(buf.prepare(internal::kFirstRead), ec);
      if (ec || n == 0) return;
      buf.commit(n);
    }
    ctl.SetIdle(false);
    const auto start = first ? waited : Clock::now();
    first = false;
    ctl.SetDeadline(start + opts.timeouts.readHeader);
    bool badExtension = false;
    auto checkChunk = [&badExtension](std::uint64_t, boost::beast::string_view ext,
                                      boost::system::error_code& e) {
      if (internal::badChunkExtension({ext.data(), ext.size()})) {
        badExtension = true;
        e = http::error::bad_chunk_extension;
      }
    };
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(opts.maxBodyBytes);
    parser.on_chunk_header(checkChunk);
    size_t consumed = http::read_header(stream, buf, parser, ec);
    Response res;
    bool keepAlive = false;
    bool head = false;
    unsigned version = 11;
    // The peer went away or the connection was cut: nobody to answer.
    auto gone = [](const boost::system::error_code& e) {
      return e == http::error::end_of_stream || e == boost::asio::error::eof ||
             e == boost::asio::error::operation_aborted ||
             e.category() == boost::asio::error::get_system_category();
    };
    if (ec) {
      if (ec == http::error::header_limit) {
        PlainError(res, 431, "Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        PlainError(res, 413, "Request Entity Too Large");
      } else if (gone(ec)) {
        return;
      } else {
        PlainError(res, 400, "Bad Request");
      }
    } else {
      const auto& hdr = parser.get();
      version = hdr.version();
      head = hdr.method() == http::verb::head;
      if (auto why = internal::hostProblem(hdr)) {
        PlainError(res, 400, *why);
      } else if (auto bad = internal::framingProblem(hdr)) {
        PlainError(res, bad->status, bad->text);
      } else {
        ctl.SetDeadline(start + opts.timeouts.read);
        bool overBudget = false;
        while (!parser.is_done()) {
          consumed += http::read_some(stream, buf, parser, ec);
          if (ec) break;
          if (consumed > budget) {
            overBudget = true;
            break;
          }
        }
        if (ec == http::error::body_limit || overBudget) {
          PlainError(res, 413, "Request Entity Too Large");
        } else if (ec == http::error::buffer_overflow) {
          PlainError(res, 400, "Bad Request: chunk line or trailer section too long");
        } else if (badExtension) {
          PlainError(res, 400, "Bad Request: control byte in a chunk extension");
        } else if (ec) {
          if (gone(ec) || ec == http::error::partial_message) return;
          PlainError(res, 400, "Bad Request");
        } else {
          ctl.RequestRead();
          auto& in = parser.get();
          keepAlive = in.keep_alive();
          Request req;
          if (!internal::fillRequest(in, info, req)) {
            PlainError(res, 400, "Bad Request");
            keepAlive = false;
          } else {
            try {
              handler(req, res);
            } catch (const std::bad_alloc&) {
              // This request alone fails; the listener and its other clients go on.
              res = Response{};
              PlainError(res, 503, "Service Unavailable: the agent ran out of memory on its host");
              keepAlive = false;
              opts.logger.value_or(base::Logger())
                  .Error("out of memory while serving a request", {{"path", req.path}});
            }
          }
        }
      }
    }
    ctl.RequestRead();
    if (ctl.Stopping()) keepAlive = false;
    auto out = internal::toBeast(res, version, keepAlive, head);
    ctl.Replying();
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
