#pragma once

// The client side of a yamux session that only accepts streams: the broker opens a stream per
// browser connection and the agent serves each as one byte stream. Frames of 12 bytes
// (version, type, flags, stream id, length; big-endian), a fixed 256 KiB receive window per
// stream that never grows, keep-alive pings, Go Away on protocol errors.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::yamux {

// The connection under the session (TLS in the agent, a socket in tests). Read and Write
// block; Shutdown may be called from any thread and makes both return.
class Transport {
 public:
  virtual ~Transport() = default;
  // At least one byte, or an error ("EOF" at the end of the stream).
  virtual base::Result<size_t> Read(char* buf, size_t len) = 0;
  // All of data, or an error; gives up after timeout.
  virtual base::Status Write(std::string_view data, base::Duration timeout) = 0;
  virtual void Shutdown() = 0;
};

// A transport over a connected socket descriptor, which it owns.
std::unique_ptr<Transport> SocketTransport(int fd);

struct Config {
  size_t AcceptBacklog = 256;
  base::Duration KeepAliveInterval = std::chrono::seconds(30);
  // Also how long a ping may wait for its answer.
  base::Duration WriteTimeout = std::chrono::seconds(10);
  uint32_t MaxStreamWindow = 256 * 1024;
  base::Duration StreamCloseTimeout = std::chrono::minutes(5);
  // Streams we closed that wait for the broker's end of stream. Each costs a few hundred bytes
  // (what the broker still sends to it is dropped), so the bound is wide: a broker that keeps
  // this many open has the oldest reset.
  size_t MaxClosedStreams = 1024;
  base::Clock* clock = nullptr;  // keep-alive and close timing; the system clock when null
  // Starts the reader and keep-alive threads.
  base::ThreadStarter startThread = base::StartThread;
};

class Session;
struct StreamState;

// What a session holds, for its owner's checks.
struct SessionStats {
  size_t Streams = 0;         // in the table: waiting, served, or closed by us and held
  size_t ClosedHeld = 0;      // closed by us, waiting for the broker's end of stream
  size_t BufferedBytes = 0;   // received and not yet read, over every stream
  uint64_t DroppedBytes = 0;  // received for streams we had closed, and dropped
};

// One stream the broker opened: a blocking byte stream. Not copyable; one reader and one
// writer thread may use it at once.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const;
  // At least one byte; 0 at the broker's end of stream (FIN); an error after a reset, the
  // session's end, or the read deadline.
  base::Result<size_t> Read(char* buf, size_t len);
  // All of data, as the broker's window allows; an error after a reset or the session's end.
  base::Status Write(std::string_view data);
  // Sends our end of stream (FIN); reads go on.
  base::Status CloseWrite();
  // Ends the stream for us: our end of stream goes out, unread data and whatever the broker
  // still sends are dropped (its window kept open), and the stream is forgotten once the
  // broker has closed its side too (or reset after the close time-out, or when more than
  // MaxClosedStreams wait). Reads fail from here on.
  void Close();
  // Abandons the stream at once (RST to the broker): blocked and later reads and writes fail.
  // For an owner whose own time-out ran out; callable from any thread.
  void Reset();
  // Deadline for reads; nullopt clears it.
  void SetReadDeadline(std::optional<base::MonoTime> t);

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> s, std::shared_ptr<StreamState> st);
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's reader and keep-alive over t (the client side: the broker opens
  // even-numbered streams). Fails, with t shut down, when a thread cannot start.
  static base::Result<std::shared_ptr<Session>> Client(std::unique_ptr<Transport> t,
                                                       Config cfg = {});
  ~Session();

  // The next stream the broker opened; an error once the session has ended (the error that
  // ended it, or "session closed" after Close) or when ctx ends.
  base::Result<std::unique_ptr<Stream>> Accept(const base::Context& ctx);
  // Sends Go Away (normal), ends every stream and shuts the transport down. Idempotent.
  void Close();
  // Set once the session has ended: the error that ended it, or none after Close.
  std::optional<base::Error> Ended() const;
  // Blocks until the session has ended.
  void Wait() const;
  size_t StreamCount() const;
  SessionStats Stats() const;

 private:
  friend class Stream;
  Session(std::unique_ptr<Transport> t, Config cfg);
  base::Status start();
  // Runs fn on a thread of its own that the destructor waits for.
  base::Status startThread(void (Session::*fn)());
  void readLoop();
  void keepAlive();
  base::Status sendFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                         std::string_view payload = {});
  // Ends the session with err (none for a local close), sending Go Away with code.
  void fail(std::optional<base::Error> err, uint32_t goAwayCode);
  base::Status handleFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  // frameStarted: the bytes asked for continue a frame already begun.
  base::Status readFull(char* buf, size_t len, bool frameStarted = false);
  void forget(uint32_t id);
  // Takes the stream out of the table and of the held closed ones; caller holds mu_.
  void forgetLocked(uint32_t id);
  base::Status sendWindowUpdate(StreamState& st, uint16_t flags);

  std::unique_ptr<Transport> t_;
  Config cfg_;
  base::Clock& clock_;
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int threads_ = 0;     // guarded by threadsMu_: reader and keep-alive threads still running
  std::mutex writeMu_;  // one frame at a time on the wire

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;                                        // guarded by mu_
  std::optional<base::Error> endErr_;                         // guarded by mu_
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;  // guarded by mu_
  std::deque<std::shared_ptr<StreamState>> backlog_;          // guarded by mu_
  uint32_t pingID_ = 0;                                       // guarded by mu_
  uint32_t highestID_ = 0;                                    // guarded by mu_
  std::set<uint32_t> skippedIDs_;                             // guarded by mu_
  std::optional<uint32_t> pingAnswered_;                      // guarded by mu_
  // Streams closed by us and still held, oldest first: close order to id.
  std::map<uint64_t, uint32_t> closedHeld_;  // guarded by mu_
  uint64_t closeSeq_ = 0;                    // guarded by mu_
  uint64_t droppedBytes_ = 0;                // guarded by mu_
  std::pair<base::Context, base::Context::CancelFunc> life_;
  // Partial reads across frames of the reader thread (owned by it).
  std::string readBuf_;
  size_t readPos_ = 0;
  // One data frame's payload (owned by the reader thread, reused).
  std::string payload_;
};

// Frame types, flags and Go Away codes of the protocol.
inline constexpr uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
inline constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2;

// A frame header as sent on the wire (tests write raw frames with it).
std::string EncodeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);

}  // namespace nimbrook::yamux
