#include "internal/yamux/yamux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/testutil/eventually.h"
#include "testing/testutil/loopback.h"
#include "testing/testutil/subprocess.h"

namespace nimbrook::yamux {
namespace {

using namespace std::chrono_literals;

// The broker's end of a socket pair, speaking raw frames.
class RawPeer {
 public:
  RawPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agentFd_ = fds[0];
    fd_ = fds[1];
  }
  ~RawPeer() { ::close(fd_); }
  int takeAgentFd() { return agentFd_; }

  void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
            const std::string& payload = "") {
    std::string f = EncodeHeader(type, flags, id, length) + payload;
    ASSERT_EQ(::write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  void sendRaw(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The broker's end of the connection, as a closed socket shows it.
  void endStream() { ::shutdown(fd_, SHUT_WR); }

  struct Frame {
    uint8_t version = 0, type = 0;
    uint16_t flags = 0;
    uint32_t id = 0, length = 0;
    std::string payload;
  };
  // Whether a frame (or the end) is waiting to be read.
  bool readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // The next frame the agent sent; nullopt at the end of the stream.
  std::optional<Frame> next() {
    unsigned char h[12];
    if (!readFull(reinterpret_cast<char*>(h), 12)) return std::nullopt;
    Frame f;
    f.version = h[0];
    f.type = h[1];
    f.flags = static_cast<uint16_t>((h[2] << 8) | h[3]);
    f.id = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    f.length = (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | h[11];
    if (f.type == kTypeData) {
      f.payload.resize(f.length);
      if (!readFull(f.payload.data(), f.length)) return std::nullopt;
    }
    return f;
  }
  // The next frame of the given type, skipping others.
  std::optional<Frame> nextOf(uint8_t type) {
    for (auto f = next(); f; f = next()) {
      if (f->type == type) return f;
    }
    return std::nullopt;
  }

 private:
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1, agentFd_ = -1;
};

// A session that must start.
std::shared_ptr<Session> startClient(std::unique_ptr<Transport> t, Config cfg = {}) {
  auto s = Session::Client(std::move(t), std::move(cfg));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// A thread that cannot start fails the session at once: the transport is shut down (the broker
// sees the end) and no thread is left behind.
TEST(YamuxTest, RefusedThreadStartFailsTheSession) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    RawPeer peer;
    Config cfg;
    int starts = 0;
    cfg.startThread = [&](std::function<void()> fn) -> base::Status {
      if (starts++ >= allowed) return base::Failf("Resource temporarily unavailable");
      return base::StartThread(std::move(fn));
    };
    auto s = Session::Client(SocketTransport(peer.takeAgentFd()), cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "yamux: starting the session: Resource temporarily unavailable");
    EXPECT_FALSE(peer.nextOf(kTypeData)) << "the broker sees the end of the connection";
  }
}

TEST(YamuxTest, AcceptAcknowledgesAndCarriesDataBothWays) {
  RawPeer peer;
  auto s = startClient(SocketTransport(peer.takeAgentFd()));
  peer.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  peer.send(kTypeData, 0, 2, 5, "hello");
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)->ID(), 2u);
  auto ack = peer.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kTypeWindowUpdate);
  EXPECT_EQ(ack->flags, kFlagACK);
  EXPECT_EQ(ack->id, 2u);
  char buf[16];
  auto n = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  ASSERT_TRUE((*st)->Write("world"));
  auto data = peer.next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, kTypeData);
  EXPECT_EQ(data->payload, "world");
  // The broker's end of stream reads as 0; ours goes out as FIN.
  peer.send(kTypeWindowUpdate, kFlagFIN, 2, 0);
  n = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  (*st)->Close();
  auto fin = peer.next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, kFlagFIN);
  EXPECT_TRUE(testutil::Eventually([&] { return s->StreamCount() == 0; }));
  // A ping is answered with its own value.
  peer.send(kTypePing, kFlagSYN, 0, 77);
  auto pong = peer.nextOf(kTypePing);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->flags, kFlagACK);
  EXPECT_EQ(pong->length, 77u);
  s->Close();
  auto away = peer.nextOf(kTypeGoAway);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->length, kGoAwayNormal);
  EXPECT_FALSE(s->Ended().has_value());
  EXPECT_FALSE(s->Accept(base::Context::Background()));
}

// Accept's context ended while its callback still waits for a free callback runner, then the
// session ends: Accept returns the session's error. (Accept once stopped the callback while
// holding the session lock the callback takes, and hung.)
TEST(YamuxTest, AcceptReturnsWhileItsContextCallbackIsQueued) {
  RawPeer peer;
  auto s = startClient(SocketTransport(peer.takeAgentFd()));
  // Every callback runner busy until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [busy, endBusy] = base::Context::WithCancel(base::Context::Background());
  std::vector<base::AfterFuncHandle> blockers;
  for (int i = 0; i < 8; ++i) blockers.push_back(busy.AfterFunc([released] { released.wait(); }));
  endBusy();

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::promise<base::Result<std::unique_ptr<Stream>>> result;
  auto got = result.get_future();
  std::thread([s, ctx = ctx, &result] { result.set_value(s->Accept(ctx)); }).detach();
  std::this_thread::sleep_for(50ms);  // Accept is waiting
  cancel();
  peer.endStream();
  const bool returned = got.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(returned) << "Accept did not return";
  auto st = got.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "EOF");
}

// The window never grows past 256 KiB: an update goes out once the reader has consumed half.
TEST(YamuxTest, WindowUpdatesFollowTheReader) {
  RawPeer peer;
  auto s = startClient(SocketTransport(peer.takeAgentFd()));
  peer.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  ASSERT_TRUE(peer.next());  // the ACK
  const std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 4; ++i) peer.send(kTypeData, 0, 2, chunk.size(), chunk);
  std::string buf(64 * 1024, '\0');
  for (int i = 0; i < 2; ++i) {
    size_t got = 0;
    while (got < chunk.size()) {
      auto n = (*st)->Read(buf.data(), chunk.size() - got);
      ASSERT_TRUE(n);
      got += *n;
    }
  }
  auto upd = peer.nextOf(kTypeWindowUpdate);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->length, 128u * 1024);
  // Now 128 KiB more fit; one byte beyond the window is a protocol error.
  peer.send(kTypeData, 0, 2, chunk.size(), chunk);
  peer.send(kTypeData, 0, 2, chunk.size(), chunk);
  peer.send(kTypeData, 0, 2, 1, "x");
  auto away = peer.nextOf(kTypeGoAway);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->length, kGoAwayProtocolError);
  s->Wait();
  ASSERT_TRUE(s->Ended());
  EXPECT_NE(s->Ended()->message().find("beyond its window"), std::string::npos);
}

TEST(YamuxTest, ProtocolErrorsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const char* want;
  } cases[] = {
      {"bad version",
       [](RawPeer& p) { p.sendRaw(std::string("\x01\x00\x00\x01", 4) + std::string(8, '\0')); },
       "invalid version 1"},
      {"client-side id", [](RawPeer& p) { p.send(kTypeWindowUpdate, kFlagSYN, 3, 0); },
       "stream 3 is not a server-side id"},
      {"reused id",
       [](RawPeer& p) {
         // 2 arriving after 4 is fine (streams opened at once); 4 again is not.
         p.send(kTypeWindowUpdate, kFlagSYN, 4, 0);
         p.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
         p.send(kTypeWindowUpdate, kFlagSYN, 4, 0);
       },
       "stream 4 reused"},
      {"unknown type", [](RawPeer& p) { p.send(9, 0, 0, 0); }, "invalid frame type 9"},
      {"oversized frame", [](RawPeer& p) { p.send(kTypeData, 0, 2, 256 * 1024 + 1); },
       "data frame of 262145 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto s = startClient(SocketTransport(peer.takeAgentFd()));
    c.send(peer);
    auto away = peer.nextOf(kTypeGoAway);
    ASSERT_TRUE(away);
    EXPECT_EQ(away->length, kGoAwayProtocolError);
    s->Wait();
    ASSERT_TRUE(s->Ended());
    EXPECT_NE(s->Ended()->message().find(c.want), std::string::npos) << s->Ended()->message();
  }
}

// The connection may end between frames (the broker went away) but not inside one.
TEST(YamuxTest, EndOfConnectionInsideAFrameIsUnexpected) {
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"between frames", "", "EOF"},
      {"inside a header", EncodeHeader(kTypePing, 0, 0, 7).substr(0, 5), "unexpected EOF"},
      {"inside a payload",
       EncodeHeader(kTypeWindowUpdate, kFlagSYN, 2, 0) + EncodeHeader(kTypeData, 0, 2, 10) + "abc",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto s = startClient(SocketTransport(peer.takeAgentFd()));
    peer.sendRaw(c.bytes);
    peer.endStream();
    s->Wait();
    ASSERT_TRUE(s->Ended());
    EXPECT_EQ(s->Ended()->message(), c.want);
  }
}

TEST(YamuxTest, BacklogBeyondItsLimitIsReset) {
  RawPeer peer;
  Config cfg;
  cfg.AcceptBacklog = 2;
  auto s = startClient(SocketTransport(peer.takeAgentFd()), cfg);
  for (uint32_t id : {2, 4, 6}) peer.send(kTypeWindowUpdate, kFlagSYN, id, 0);
  auto rst = peer.next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->id, 6u);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(s->StreamCount(), 2u);
}

// A broker that never answers a ping ends the session a write time-out after the ping.
TEST(YamuxTest, SilentBrokerEndsTheSessionAfterThePingTimeOut) {
  RawPeer peer;
  base::FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  auto s = startClient(SocketTransport(peer.takeAgentFd()), cfg);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(30s);
  auto ping = peer.nextOf(kTypePing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->flags, kFlagSYN);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  EXPECT_FALSE(s->Ended());
  clock.Advance(1s);
  s->Wait();
  ASSERT_TRUE(s->Ended());
  EXPECT_EQ(s->Ended()->message(), "yamux: keepalive timeout");
}

TEST(YamuxTest, AnsweredPingsKeepTheSession) {
  RawPeer peer;
  base::FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  auto s = startClient(SocketTransport(peer.takeAgentFd()), cfg);
  // Time moves a second at a time until the agent's next frame shows up.
  auto advanceUntilFrame = [&](int maxSeconds) -> std::optional<RawPeer::Frame> {
    for (int i = 0; i < maxSeconds; ++i) {
      if (peer.readable(5ms)) return peer.next();
      clock.Advance(1s);
    }
    return peer.readable(5ms) ? peer.next() : std::nullopt;
  };
  for (int round = 0; round < 3; ++round) {
    auto ping = advanceUntilFrame(60);
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->type, kTypePing);
    peer.send(kTypePing, kFlagACK, 0, ping->length);
    // Frames are read in order: once our own ping is answered, so was the agent's.
    peer.send(kTypePing, kFlagSYN, 0, 1000 + round);
    auto pong = peer.nextOf(kTypePing);
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->length, 1000u + round);
  }
  // Past the last answer's check, nothing has ended the session.
  advanceUntilFrame(15);
  EXPECT_FALSE(s->Ended());
}

// A stream we closed whose broker never closes its side is reset after the close time-out.
TEST(YamuxTest, HalfClosedStreamIsResetAfterTheCloseTimeOut) {
  RawPeer peer;
  base::FakeClock clock;
  Config cfg;
  cfg.clock = &clock;
  cfg.StreamCloseTimeout = std::chrono::seconds(90);
  auto s = startClient(SocketTransport(peer.takeAgentFd()), cfg);
  peer.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  (*st)->Close();
  ASSERT_TRUE(peer.next());  // ACK
  auto fin = peer.next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, kFlagFIN);
  std::optional<RawPeer::Frame> rst;
  int seconds = 0;
  for (; seconds < 300 && !rst; ++seconds) {
    if (!peer.readable(5ms)) {
      clock.Advance(1s);
      continue;
    }
    auto f = peer.next();
    ASSERT_TRUE(f);
    if (f->type == kTypePing && f->flags == kFlagSYN) {
      peer.send(kTypePing, kFlagACK, 0, f->length);
      // Our own ping's answer shows the agent has read its own answer.
      peer.send(kTypePing, kFlagSYN, 0, 9999);
      auto pong = peer.nextOf(kTypePing);
      ASSERT_TRUE(pong);
    }
    if (f->type == kTypeWindowUpdate && (f->flags & kFlagRST)) rst = f;
  }
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->id, 2u);
  EXPECT_GE(seconds, 90);
  EXPECT_EQ(s->StreamCount(), 0u);
  EXPECT_FALSE(s->Ended());
}

// A stream whose owner gives up (its own time-out) is reset: a write blocked on a window the
// broker never reopens and a waiting read both fail, the broker gets RST, the session lives on.
TEST(YamuxTest, ResetEndsABlockedWriteAndRead) {
  RawPeer peer;
  auto s = startClient(SocketTransport(peer.takeAgentFd()));
  peer.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  std::shared_ptr<Stream> stream(std::move(*st));
  std::optional<base::Status> wrote, read;
  std::thread writer([&] { wrote = stream->Write(std::string(256 * 1024 + 1, 'x')); });
  std::thread reader([&] {
    char b[8];
    auto n = stream->Read(b, sizeof b);
    read = n ? base::Status() : base::Status(base::Fail(n.error()));
  });
  // The whole initial window goes out; the last byte waits for a window update that never
  // comes.
  size_t got = 0;
  while (got < 256 * 1024) {
    auto f = peer.nextOf(kTypeData);
    ASSERT_TRUE(f);
    got += f->length;
  }
  stream->Reset();
  writer.join();
  reader.join();
  ASSERT_TRUE(wrote && read);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(*read);
  auto rst = peer.nextOf(kTypeWindowUpdate);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, kFlagRST);
  EXPECT_EQ(rst->id, 2u);
  EXPECT_EQ(s->StreamCount(), 0u);
  EXPECT_FALSE(s->Ended());
  stream->Close();
  EXPECT_FALSE(peer.readable(100ms)) << "nothing more after the reset";
}

// Frames are read in order: once the broker's own ping is answered, the agent has handled
// every frame sent before it.
void syncWith(RawPeer& peer, uint32_t value) {
  peer.send(kTypePing, kFlagSYN, 0, value);
  auto pong = peer.nextOf(kTypePing);
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->length, value);
}

// What the broker sends to a stream we closed is dropped, unread data included, and the window
// keeps opening as if it had been read: a megabyte, four windows, goes through without a
// protocol error and nothing is buffered. The broker's end of stream then forgets the stream.
TEST(YamuxTest, DataForAClosedStreamIsDroppedAndTheWindowKeptInStep) {
  RawPeer peer;
  auto s = startClient(SocketTransport(peer.takeAgentFd()));
  peer.send(kTypeWindowUpdate, kFlagSYN, 2, 0);
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  ASSERT_TRUE(peer.next());  // the ACK
  peer.send(kTypeData, 0, 2, 100, std::string(100, 'u'));
  syncWith(peer, 1);
  EXPECT_EQ(s->Stats().BufferedBytes, 100u);
  (*st)->Close();
  auto fin = peer.next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, kFlagFIN);
  auto stats = s->Stats();
  EXPECT_EQ(stats.BufferedBytes, 0u);
  EXPECT_EQ(stats.ClosedHeld, 1u);
  char b[4];
  EXPECT_FALSE((*st)->Read(b, sizeof b));

  const std::string chunk(64 * 1024, 'f');
  uint64_t credit = 256 * 1024 - 100;
  for (int i = 0; i < 16; ++i) {
    while (credit < chunk.size()) {
      auto upd = peer.nextOf(kTypeWindowUpdate);
      ASSERT_TRUE(upd) << "no window update after " << i << " chunks";
      EXPECT_EQ(upd->id, 2u);
      credit += upd->length;
    }
    peer.send(kTypeData, 0, 2, chunk.size(), chunk);
    credit -= chunk.size();
  }
  syncWith(peer, 2);
  stats = s->Stats();
  EXPECT_EQ(stats.BufferedBytes, 0u);
  EXPECT_EQ(stats.DroppedBytes, 16u * chunk.size());
  EXPECT_EQ(stats.ClosedHeld, 1u);
  EXPECT_FALSE(s->Ended());

  peer.send(kTypeWindowUpdate, kFlagFIN, 2, 0);
  syncWith(peer, 3);
  stats = s->Stats();
  EXPECT_EQ(stats.Streams, 0u);
  EXPECT_EQ(stats.ClosedHeld, 0u);
}

// Past MaxClosedStreams streams that we closed and the broker keeps open, the oldest is reset
// and forgotten; a stream the broker ends leaves the count.
TEST(YamuxTest, ClosedStreamsHeldPastTheBoundAreReset) {
  RawPeer peer;
  Config cfg;
  cfg.MaxClosedStreams = 3;
  auto s = startClient(SocketTransport(peer.takeAgentFd()), cfg);
  std::vector<uint32_t> resets;
  for (uint32_t id = 2; id <= 10; id += 2) {
    peer.send(kTypeWindowUpdate, kFlagSYN, id, 0);
    auto st = s->Accept(base::Context::Background());
    ASSERT_TRUE(st);
    (*st)->Close();
    // ACK, the reset of the oldest when the bound is passed, then our FIN.
    for (auto f = peer.next(); f; f = peer.next()) {
      if (f->flags & kFlagRST) resets.push_back(f->id);
      if (f->flags & kFlagFIN) {
        EXPECT_EQ(f->id, id);
        break;
      }
    }
  }
  EXPECT_EQ(resets, (std::vector<uint32_t>{2, 4}));
  auto stats = s->Stats();
  EXPECT_EQ(stats.ClosedHeld, 3u);
  EXPECT_EQ(stats.Streams, 3u);
  // Late frames of a reset stream are dropped without a word.
  peer.send(kTypeData, 0, 2, 5, "late!");
  peer.send(kTypeWindowUpdate, kFlagFIN, 8, 0);
  syncWith(peer, 1);
  stats = s->Stats();
  EXPECT_EQ(stats.ClosedHeld, 2u);
  EXPECT_EQ(stats.Streams, 2u);
  EXPECT_EQ(stats.BufferedBytes, 0u);
  EXPECT_FALSE(s->Ended());
}

// ---- Against Debian's Go yamux, as the broker ----

struct Broker {
  std::unique_ptr<testutil::Subprocess> proc;
  int port = 0;
};

Broker startBroker(const std::vector<std::string>& args) {
  Broker b;
  b.proc = std::make_unique<testutil::Subprocess>(args, NB_YAMUX_BROKER);
  if (!b.proc->readUntil("\n", std::chrono::steady_clock::now() + 20s)) return b;
  const std::string& out = b.proc->out();
  auto at = out.find("addr=127.0.0.1:");
  if (at != std::string::npos) b.port = std::stoi(out.substr(at + 15));
  return b;
}

nlohmann::json brokerReport(Broker& b) {
  b.proc->finish(std::chrono::steady_clock::now() + 60s);
  auto lines = testutil::SplitLines(b.proc->out());
  return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back(), nullptr, false);
}

// Echoes every stream the broker opens until the session ends.
void echoAll(const std::shared_ptr<Session>& s, std::vector<std::thread>& workers) {
  for (;;) {
    auto st = s->Accept(base::Context::Background());
    if (!st) return;
    workers.emplace_back([stream = std::shared_ptr<Stream>(std::move(*st))] {
      std::string buf(32 * 1024, '\0');
      for (;;) {
        auto n = stream->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (!stream->Write(std::string_view(buf.data(), *n))) break;
      }
      stream->Close();
    });
  }
}

class GoBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(NB_YAMUX_BROKER, X_OK) != 0) GTEST_SKIP() << "the Go broker was not built";
  }
};

TEST_F(GoBrokerTest, MegabytesEchoedOnSeveralStreamsAtOnce) {
  auto b = startBroker({"-mode=echo", "-streams=6", "-bytes=1048576"});
  ASSERT_NE(b.port, 0) << b.proc->err();
  auto s = startClient(SocketTransport(testutil::DialLoopback(b.port)));
  std::vector<std::thread> workers;
  std::thread acceptor([&] { echoAll(s, workers); });
  auto rep = brokerReport(b);
  acceptor.join();
  for (auto& w : workers) w.join();
  EXPECT_TRUE(rep.value("ok", false)) << rep.dump();
  EXPECT_EQ(rep.value("served", 0), 6);
  EXPECT_EQ(rep.value("bytes", 0), 6 * 1048576);
  // The broker closed the session; every frame it sent stayed within our windows.
  ASSERT_TRUE(s->Ended());
  EXPECT_EQ(s->Ended()->message().find("protocol error"), std::string::npos)
      << s->Ended()->message();
}

// Go's opener itself waits once 256 of its streams are unacknowledged, so a paused agent holds
// exactly a full backlog; accepting again lets the rest through. (Beyond the backlog a SYN is
// reset: BacklogBeyondItsLimitIsReset.)
TEST_F(GoBrokerTest, APausedAgentHoldsAFullBacklog) {
  auto b = startBroker({"-mode=backlog", "-streams=300"});
  ASSERT_NE(b.port, 0) << b.proc->err();
  auto s = startClient(SocketTransport(testutil::DialLoopback(b.port)));
  ASSERT_TRUE(testutil::Eventually([&] { return s->StreamCount() == 256; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s->StreamCount(), 256u);
  std::vector<std::thread> workers;
  std::thread acceptor([&] { echoAll(s, workers); });
  auto rep = brokerReport(b);
  acceptor.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(rep.value("served", 0), 300) << rep.dump();
  EXPECT_EQ(rep.value("reset", 0), 0) << rep.dump();
}

// A broker that on each stream reads our answer, then writes 250 KB and never closes the
// stream: nothing of it is kept, and past the bound the oldest held streams are reset (the
// broker reads them as reset).
TEST_F(GoBrokerTest, AFloodIntoClosedStreamsIsDroppedAndHeldStreamsBounded) {
  constexpr int kStreams = 40, kBytes = 250 * 1000;
  auto b = startBroker(
      {"-mode=flood", "-streams=" + std::to_string(kStreams), "-bytes=" + std::to_string(kBytes)});
  ASSERT_NE(b.port, 0) << b.proc->err();
  Config cfg;
  cfg.MaxClosedStreams = 8;
  auto s = startClient(SocketTransport(testutil::DialLoopback(b.port)), cfg);
  std::thread server([s] {
    for (;;) {
      auto st = s->Accept(base::Context::Background());
      if (!st) return;
      std::string req;
      char buf[512];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*st)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        req.append(buf, *n);
      }
      (void)(*st)->Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      (*st)->Close();
    }
  });
  ASSERT_TRUE(b.proc->readUntil("flooded=" + std::to_string(kStreams) + "\n",
                                std::chrono::steady_clock::now() + 120s))
      << b.proc->out();
  auto stats = s->Stats();
  EXPECT_EQ(stats.BufferedBytes, 0u);
  EXPECT_EQ(stats.DroppedBytes, uint64_t(kStreams) * kBytes);
  EXPECT_EQ(stats.ClosedHeld, 8u);
  EXPECT_EQ(stats.Streams, 8u);
  ::kill(b.proc->pid(), SIGUSR1);
  auto rep = brokerReport(b);
  server.join();
  EXPECT_TRUE(rep.value("ok", false)) << rep.dump();
  EXPECT_EQ(rep.value("served", 0), kStreams) << rep.dump();
  EXPECT_EQ(rep.value("reset", 0), kStreams - 8) << rep.dump();
}

// After our end of stream the broker may still send: the stream keeps reading until its FIN.
TEST_F(GoBrokerTest, HalfCloseKeepsTheOtherDirectionOpen) {
  auto b = startBroker({"-mode=halfclose"});
  ASSERT_NE(b.port, 0) << b.proc->err();
  auto s = startClient(SocketTransport(testutil::DialLoopback(b.port)));
  auto st = s->Accept(base::Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  auto readAll = [&](size_t upTo) {
    std::string got;
    char buf[16];
    while (got.size() < upTo) {
      auto n = (*st)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  EXPECT_EQ(readAll(4), "ping");
  ASSERT_TRUE((*st)->Write("pong"));
  ASSERT_TRUE((*st)->CloseWrite());
  EXPECT_EQ(readAll(SIZE_MAX), "after");
  (*st)->Close();
  auto rep = brokerReport(b);
  EXPECT_TRUE(rep.value("ok", false)) << rep.dump();
}

}  // namespace
}  // namespace nimbrook::yamux
