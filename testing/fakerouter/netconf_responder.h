#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The NETCONF side of the fake router: a scripted server that speaks RFC 6241/6242 over any
// byte stream (an SSH channel of the fake router, or standard input and output when run as
// an sshd subsystem). Its framing code is its own, independent of the agent's, so the two
// check each other. Synthetic: replies come from the test's table, never from a real device.

namespace nimbrook::fakerouter {

inline constexpr std::string_view kBase10 = "urn:ietf:params:netconf:base:1.0";
inline constexpr std::string_view kBase11 = "urn:ietf:params:netconf:base:1.1";

enum class Fault {
  None,
  NoReply,             // the request is swallowed
  PartialThenEOF,      // half of the framed reply, then the channel ends
  Late,                // the reply waits for Recorder::ReleaseLate
  GarbageChunkHeader,  // a chunk header announcing far more than any message may hold,
                       // then the reply text; the session goes on
  Drop,                // no reply: the channel ends (the router dropped off mid-request)
};

struct NetconfReply {
  // Selects the reply: the first entry whose Match occurs in the request (empty: any).
  std::string Match;
  // The content of <rpc-reply message-id="<the request's>" xmlns="...base:1.0">...</rpc-reply>,
  // or with Raw the whole reply text.
  std::string Body = "<ok/>";
  bool Raw = false;
  Fault fault = Fault::None;
  // Forces this reply's framing (chunked or end-of-message) whatever was negotiated.
  std::optional<bool> Chunked;
  // Used for this many requests, then passed over (-1: always).
  int Times = -1;
};

struct NetconfOptions {
  std::vector<std::string> Capabilities = {std::string(kBase10), std::string(kBase11)};
  std::string SessionID = "4242";
  std::vector<NetconfReply> Replies;
  // The server hello is never sent (the client's hello wait must run out).
  bool NoHello = false;
  // When set, called once per session: the handler it returns answers each request (its
  // framing removed) before the table does; nullopt leaves the request to the table. The
  // handler is destroyed when the session ends. Lets a responder keep state per session.
  std::function<std::function<std::optional<NetconfReply>(const std::string&)>()> Session;
};

// What the responders saw; shared between the test and the server threads.
class Recorder {
 public:
  struct Message {
    std::string Raw;   // the bytes as framed on the wire
    std::string Body;  // the message with its framing removed
    bool Chunked = false;
  };

  void Add(Message m);
  void Note(std::string event);
  std::vector<Message> Messages() const;
  std::vector<std::string> Events() const;
  // Blocks until at least n messages were received or the timeout passes.
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;
  // Blocks until an event containing `what` is noted or the timeout passes.
  bool WaitForEvent(std::string_view what, std::chrono::milliseconds timeout) const;

  // Lets replies held by Fault::Late go.
  void ReleaseLate();
  // Used by responders: waits for ReleaseLate or Stop; false on Stop.
  bool WaitLate();
  void Stop();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;    // guarded by mu_
  std::vector<std::string> events_;  // guarded by mu_
  bool released_ = false;            // guarded by mu_
  bool stopped_ = false;             // guarded by mu_
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the end of the stream or on failure.
  virtual size_t Read(char* buf, size_t n) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Ends the stream towards the client (used by the fault modes).
  virtual void CloseWrite() = 0;
};

// Serves one NETCONF session: hello, then requests until close-session, the end of the
// stream, or a fault that ends it. Recorded messages start with the client hello.
void ServeNetconf(ByteStream& stream, NetconfOptions opts, Recorder& rec);

// The rpc-reply the responder sends for a request with the given message-id.
std::string WrapReply(std::string_view message_id, std::string_view body);

}  // namespace nimbrook::fakerouter
