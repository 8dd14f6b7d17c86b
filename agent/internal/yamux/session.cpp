#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/scoped_after_func.h"
#include "internal/yamux/yamux.h"

namespace nimbrook::yamux {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// Per-stream state, guarded by the session's mu_.
struct StreamState {
  explicit StreamState(uint32_t id, uint32_t window) : id(id), recvWindow(window) {}
  uint32_t id;
  std::string recvBuf;
  size_t recvPos = 0;
  uint32_t recvWindow;               // what the broker may still send
  uint64_t sendWindow = 256 * 1024;  // what we may still send (the protocol's initial window)
  bool remoteFin = false;
  bool localFin = false;
  bool reset = false;
  bool closed = false;  // Close called
  std::optional<base::MonoTime> closedAt;
  std::optional<uint64_t> heldSeq;  // key in the session's closedHeld_ while held there
  std::optional<base::MonoTime> readDeadline;
  std::condition_variable cv;
};

namespace {

constexpr uint8_t kVersion = 0;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxDataFrame = 16 * 1024;
// Ids skipped by SYNs that arrived out of order, kept until their own SYN comes.
constexpr size_t kMaxSkippedIDs = 4096;

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class FdTransport final : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}
  ~FdTransport() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Error("EOF"));
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
  }
  Status Write(std::string_view data, base::Duration timeout) override {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Error("write: i/o timeout"));
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno(errno, "write"));
      if (r == 0) continue;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "write"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

Error protocolError(std::string what) { return Error("yamux: protocol error: " + what); }

}  // namespace

std::unique_ptr<Transport> SocketTransport(int fd) { return std::make_unique<FdTransport>(fd); }

std::string EncodeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::string h;
  h.reserve(kHeaderSize);
  h.push_back(static_cast<char>(kVersion));
  h.push_back(static_cast<char>(type));
  h.push_back(static_cast<char>(flags >> 8));
  h.push_back(static_cast<char>(flags & 0xff));
  put32(h, id);
  put32(h, length);
  return h;
}

// ---- Session ----

Session::Session(std::unique_ptr<Transport> t, Config cfg)
    : t_(std::move(t)),
      cfg_(cfg),
      clock_(cfg.clock != nullptr ? *cfg.clock : base::SystemClock()),
      life_(base::Context::WithCancel(base::Context::Background())) {}

Result<std::shared_ptr<Session>> Session::Client(std::unique_ptr<Transport> t, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(t), cfg));
  if (auto st = s->start(); !st) return Fail(st.error());
  return s;
}

Status Session::startThread(void (Session::*fn)()) {
  {
    std::lock_guard lk(threadsMu_);
    ++threads_;
  }
  auto started = cfg_.startThread([this, fn] {
    (this->*fn)();
    std::lock_guard lk(threadsMu_);
    --threads_;
    threadsCv_.notify_all();
  });
  if (!started) {
    std::lock_guard lk(threadsMu_);
    --threads_;
  }
  return started;
}

Status Session::start() {
  auto st = startThread(&Session::readLoop);
  if (st) st = startThread(&Session::keepAlive);
  if (!st) {
    // The threads that did start end with the session.
    Close();
    return Fail(base::wrap(st.error(), "yamux: starting the session"));
  }
  return base::Ok();
}

Session::~Session() {
  Close();
  std::unique_lock lk(threadsMu_);
  threadsCv_.wait(lk, [&] { return threads_ == 0; });
}

Status Session::sendFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                          std::string_view payload) {
  std::string frame = EncodeHeader(type, flags, id, length);
  frame.append(payload);
  Status st;
  {
    std::lock_guard w(writeMu_);
    {
      std::lock_guard lk(mu_);
      if (ended_) return Fail(endErr_.value_or(Error("session closed")));
    }
    st = t_->Write(frame, cfg_.WriteTimeout);
  }
  // Outside the write lock: fail() may send the Go Away itself.
  if (!st) fail(base::wrap(st.error(), "yamux: write"), kGoAwayInternalError);
  return st;
}

void Session::fail(std::optional<Error> err, uint32_t goAwayCode) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    endErr_ = err;
    for (auto& [id, st] : streams_) st->cv.notify_all();
    for (auto& st : backlog_) st->cv.notify_all();
  }
  cv_.notify_all();
  life_.second();
  // Best effort: the broker learns why, unless the connection itself is what broke.
  if (!err || goAwayCode == kGoAwayProtocolError) {
    // A frame being written finishes first, unless the connection is stuck.
    std::unique_lock w(writeMu_, std::try_to_lock);
    for (int i = 0; i < 200 && !w.owns_lock(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      w.try_lock();
    }
    if (w.owns_lock()) {
      (void)t_->Write(EncodeHeader(kTypeGoAway, 0, 0, goAwayCode), cfg_.WriteTimeout);
    }
  }
  t_->Shutdown();
}

void Session::Close() { fail(std::nullopt, kGoAwayNormal); }

std::optional<Error> Session::Ended() const {
  std::lock_guard lk(mu_);
  if (!ended_) return std::nullopt;
  return endErr_;
}

void Session::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_; });
}

size_t Session::StreamCount() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

SessionStats Session::Stats() const {
  std::lock_guard lk(mu_);
  SessionStats out;
  out.Streams = streams_.size();
  out.ClosedHeld = closedHeld_.size();
  out.DroppedBytes = droppedBytes_;
  for (const auto& [id, st] : streams_) out.BufferedBytes += st->recvBuf.size() - st->recvPos;
  return out;
}

Result<std::unique_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  // Declared before the lock below: on any way out the lock is released before this ends.
  base::ScopedAfterFunc watch(ctx, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::shared_ptr<StreamState> st;
  std::optional<Error> err;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || !backlog_.empty() || ctx.Done(); });
    if (!backlog_.empty() && !ended_) {
      st = backlog_.front();
      backlog_.pop_front();
    } else if (ended_) {
      err = endErr_.value_or(Error("session closed"));
    } else {
      err = ctx.Err();
    }
  }
  // Never under mu_: once the context has ended, Stop waits for the callback, which takes mu_.
  watch.Stop();
  if (err) return Fail(*err);
  // Accepting acknowledges the broker's SYN.
  if (auto s = sendWindowUpdate(*st, kFlagACK); !s) return Fail(s.error());
  return std::unique_ptr<Stream>(new Stream(shared_from_this(), st));
}

Status Session::sendWindowUpdate(StreamState& st, uint16_t flags) {
  uint32_t delta = 0;
  {
    std::lock_guard lk(mu_);
    const size_t unread = st.recvBuf.size() - st.recvPos;
    const uint64_t room = cfg_.MaxStreamWindow > unread ? cfg_.MaxStreamWindow - unread : 0;
    delta = room > st.recvWindow ? static_cast<uint32_t>(room - st.recvWindow) : 0;
    // The window never grows beyond its maximum; an update goes out once half is consumed.
    if (delta < cfg_.MaxStreamWindow / 2 && flags == 0) return base::Ok();
    st.recvWindow += delta;
  }
  return sendFrame(kTypeWindowUpdate, flags, st.id, delta);
}

void Session::forget(uint32_t id) {
  std::lock_guard lk(mu_);
  forgetLocked(id);
}

void Session::forgetLocked(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (it->second->heldSeq) closedHeld_.erase(*it->second->heldSeq);
  it->second->heldSeq.reset();
  streams_.erase(it);
}

Status Session::readFull(char* buf, size_t len, bool frameStarted) {
  bool midFrame = frameStarted;
  while (len > 0) {
    if (readPos_ < readBuf_.size()) {
      size_t n = std::min(len, readBuf_.size() - readPos_);
      std::memcpy(buf, readBuf_.data() + readPos_, n);
      readPos_ += n;
      buf += n;
      len -= n;
      midFrame = true;
      continue;
    }
    readBuf_.resize(64 * 1024);
    readPos_ = 0;
    auto n = t_->Read(readBuf_.data(), readBuf_.size());
    if (!n) {
      readBuf_.clear();
      // The connection may end between frames, never inside one.
      if (midFrame && n.error().message() == "EOF") return Fail(Error("unexpected EOF"));
      return Fail(n.error());
    }
    readBuf_.resize(*n);
  }
  return base::Ok();
}

void Session::readLoop() {
  unsigned char hdr[kHeaderSize];
  for (;;) {
    if (auto s = readFull(reinterpret_cast<char*>(hdr), kHeaderSize); !s) {
      fail(s.error(), kGoAwayNormal);
      return;
    }
    if (hdr[0] != kVersion) {
      fail(protocolError(fmt::format("invalid version {}", hdr[0])), kGoAwayProtocolError);
      return;
    }
    const uint8_t type = hdr[1];
    const uint16_t flags = static_cast<uint16_t>((hdr[2] << 8) | hdr[3]);
    if (auto s = handleFrame(type, flags, get32(hdr + 4), get32(hdr + 8)); !s) {
      fail(s.error(), kGoAwayProtocolError);
      return;
    }
    std::lock_guard lk(mu_);
    if (ended_) return;
  }
}

Status Session::handleFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  switch (type) {
    case kTypePing:
      if (flags & kFlagSYN) {
        (void)sendFrame(kTypePing, kFlagACK, 0, length);
      } else if (flags & kFlagACK) {
        std::lock_guard lk(mu_);
        pingAnswered_ = length;
      }
      return base::Ok();
    case kTypeGoAway: {
      fail(Error(fmt::format("yamux: session ended by the broker (go away code {})", length)),
           kGoAwayNormal);
      return base::Ok();
    }
    case kTypeData:
    case kTypeWindowUpdate:
      break;
    default:
      return Fail(protocolError(fmt::format("invalid frame type {}", type)));
  }
  if (type == kTypeData && length > cfg_.MaxStreamWindow) {
    return Fail(protocolError(fmt::format("data frame of {} bytes on stream {}", length, id)));
  }

  std::shared_ptr<StreamState> st;
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    if (flags & kFlagSYN) {
      // The broker is the server side: its streams are even, new, and ascending.
      if (id == 0 || id % 2 == 1) {
        return Fail(protocolError(fmt::format("stream {} is not a server-side id", id)));
      }
      // Ids are handed out in order but SYNs of streams opened at once may cross: an id below
      // the highest seen is new only while it is one of the skipped ones.
      if (id > highestID_) {
        if ((id - highestID_) / 2 > kMaxSkippedIDs - skippedIDs_.size()) {
          return Fail(protocolError(fmt::format("stream {} skips too many ids", id)));
        }
        for (uint32_t skipped = highestID_ + 2; skipped < id; skipped += 2) {
          skippedIDs_.insert(skipped);
        }
        highestID_ = id;
      } else if (skippedIDs_.erase(id) == 0) {
        return Fail(protocolError(fmt::format("stream {} reused", id)));
      }
      if (backlog_.size() >= cfg_.AcceptBacklog) {
        refused = true;
      } else {
        st = std::make_shared<StreamState>(id, cfg_.MaxStreamWindow);
        streams_[id] = st;
        backlog_.push_back(st);
        cv_.notify_all();
      }
    } else if (auto it = streams_.find(id); it != streams_.end()) {
      st = it->second;
    }
  }

  payload_.clear();
  if (type == kTypeData && length > 0) {
    payload_.resize(length);
    if (auto s = readFull(payload_.data(), length, true); !s) return s;
  }
  if (refused) {
    (void)sendFrame(kTypeWindowUpdate, kFlagRST, id, 0);
    return base::Ok();
  }
  if (!st) return base::Ok();  // a stream already forgotten: its late frames are dropped

  bool forgetIt = false;
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    if (type == kTypeData) {
      if (length > st->recvWindow) {
        return Fail(protocolError(
            fmt::format("stream {} sent {} bytes beyond its window", id, length - st->recvWindow)));
      }
      st->recvWindow -= length;
      if (st->closed || st->reset) {
        // Nobody reads a stream we closed: its data is dropped as if read, so the window
        // stays in step with the broker and the stream costs no memory.
        droppedBytes_ += length;
        dropped = length > 0;
      } else {
        if (st->recvPos > 0 && st->recvPos * 2 >= st->recvBuf.size()) {
          st->recvBuf.erase(0, st->recvPos);
          st->recvPos = 0;
        }
        st->recvBuf.append(payload_);
      }
    } else {
      st->sendWindow = std::min<uint64_t>(st->sendWindow + length, UINT32_MAX);
    }
    if (flags & kFlagFIN) st->remoteFin = true;
    if (flags & kFlagRST) st->reset = true;
    forgetIt = st->reset || (st->remoteFin && st->localFin && st->closed);
    st->cv.notify_all();
  }
  if (forgetIt) {
    forget(id);
  } else if (dropped) {
    (void)sendWindowUpdate(*st, 0);
  }
  return base::Ok();
}

void Session::keepAlive() {
  const base::Context& ctx = life_.first;
  const auto wait = std::min(cfg_.WriteTimeout, cfg_.KeepAliveInterval);
  // A ping every interval; each answer is looked for wait after its ping.
  if (!clock_.Sleep(ctx, cfg_.KeepAliveInterval)) return;
  for (;;) {
    uint32_t id;
    {
      std::lock_guard lk(mu_);
      id = ++pingID_;
    }
    if (!sendFrame(kTypePing, kFlagSYN, 0, id)) return;
    if (!clock_.Sleep(ctx, wait)) return;
    std::vector<uint32_t> expired;
    bool answered;
    {
      std::lock_guard lk(mu_);
      answered = pingAnswered_ == id;
      const auto now = clock_.Monotonic();
      for (auto& [sid, st] : streams_) {
        if (st->closed && !st->remoteFin && st->closedAt &&
            now - *st->closedAt >= cfg_.StreamCloseTimeout) {
          expired.push_back(sid);
        }
      }
    }
    if (!answered) {
      fail(Error("yamux: keepalive timeout"), kGoAwayNormal);
      return;
    }
    // A stream closed here whose broker never closed its side is reset after the time-out.
    for (uint32_t sid : expired) {
      forget(sid);
      (void)sendFrame(kTypeWindowUpdate, kFlagRST, sid, 0);
    }
    if (!clock_.Sleep(ctx, cfg_.KeepAliveInterval - wait)) return;
  }
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st)
    : session_(std::move(s)), st_(std::move(st)) {}

Stream::~Stream() { Close(); }

uint32_t Stream::ID() const { return st_->id; }

void Stream::SetReadDeadline(std::optional<base::MonoTime> t) {
  std::lock_guard lk(session_->mu_);
  st_->readDeadline = t;
  st_->cv.notify_all();
}

Result<size_t> Stream::Read(char* buf, size_t len) {
  Session& s = *session_;
  size_t n = 0;
  {
    std::unique_lock lk(s.mu_);
    for (;;) {
      if (st_->closed) return Fail(Error("yamux: read after close"));
      if (st_->recvPos < st_->recvBuf.size()) break;
      if (st_->remoteFin) return size_t{0};
      if (st_->reset) return Fail(Error("yamux: stream reset"));
      if (s.ended_) return Fail(s.endErr_.value_or(Error("session closed")));
      if (st_->readDeadline) {
        if (st_->cv.wait_until(lk, *st_->readDeadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= *st_->readDeadline &&
            st_->recvPos >= st_->recvBuf.size()) {
          return Fail(Error("yamux: read deadline exceeded"));
        }
      } else {
        st_->cv.wait(lk);
      }
    }
    n = std::min(len, st_->recvBuf.size() - st_->recvPos);
    std::memcpy(buf, st_->recvBuf.data() + st_->recvPos, n);
    st_->recvPos += n;
  }
  (void)s.sendWindowUpdate(*st_, 0);
  return n;
}

Status Stream::Write(std::string_view data) {
  Session& s = *session_;
  while (!data.empty()) {
    size_t n = 0;
    {
      std::unique_lock lk(s.mu_);
      st_->cv.wait(lk, [&] { return st_->sendWindow > 0 || st_->reset || s.ended_; });
      if (s.ended_) return Fail(s.endErr_.value_or(Error("session closed")));
      if (st_->reset) return Fail(Error("yamux: stream reset"));
      if (st_->localFin) return Fail(Error("yamux: write after close"));
      n = std::min<uint64_t>({data.size(), st_->sendWindow, kMaxDataFrame});
      st_->sendWindow -= n;
    }
    if (auto st = s.sendFrame(kTypeData, 0, st_->id, static_cast<uint32_t>(n), data.substr(0, n));
        !st) {
      return st;
    }
    data.remove_prefix(n);
  }
  return base::Ok();
}

Status Stream::CloseWrite() {
  Session& s = *session_;
  {
    std::lock_guard lk(s.mu_);
    if (st_->localFin || st_->reset || s.ended_) return base::Ok();
    st_->localFin = true;
  }
  return s.sendFrame(kTypeWindowUpdate, kFlagFIN, st_->id, 0);
}

void Stream::Reset() {
  Session& s = *session_;
  {
    std::lock_guard lk(s.mu_);
    if (st_->reset || s.ended_) return;
    st_->reset = true;
    st_->cv.notify_all();
  }
  (void)s.sendFrame(kTypeWindowUpdate, kFlagRST, st_->id, 0);
  s.forget(st_->id);
}

void Stream::Close() {
  if (!st_) return;
  Session& s = *session_;
  bool sendFin = false, forgetIt = false;
  std::optional<uint32_t> evicted;
  {
    // Marked closed before our FIN goes out: whatever the broker sends after seeing it finds
    // the stream closed and is dropped.
    std::lock_guard lk(s.mu_);
    if (st_->closed) return;
    st_->closed = true;
    st_->closedAt = s.clock_.Monotonic();
    std::string().swap(st_->recvBuf);
    st_->recvPos = 0;
    sendFin = !st_->localFin && !st_->reset && !s.ended_;
    st_->localFin = true;
    forgetIt = st_->reset || st_->remoteFin || s.ended_;
    if (forgetIt) {
      s.forgetLocked(st_->id);
    } else if (s.streams_.contains(st_->id)) {
      st_->heldSeq = s.closeSeq_++;
      s.closedHeld_.emplace(*st_->heldSeq, st_->id);
      if (s.closedHeld_.size() > std::max<size_t>(s.cfg_.MaxClosedStreams, 1)) {
        const uint32_t oldest = s.closedHeld_.begin()->second;
        if (auto it = s.streams_.find(oldest); it != s.streams_.end()) {
          it->second->reset = true;
          it->second->cv.notify_all();
        }
        s.forgetLocked(oldest);
        evicted = oldest;
      }
    }
  }
  if (evicted) (void)s.sendFrame(kTypeWindowUpdate, kFlagRST, *evicted, 0);
  if (sendFin) (void)s.sendFrame(kTypeWindowUpdate, kFlagFIN, st_->id, 0);
  // The unread data just dropped counts as read.
  if (!forgetIt) (void)s.sendWindowUpdate(*st_, 0);
}

}  // namespace nimbrook::yamux
