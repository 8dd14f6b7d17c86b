#include "netconf_responder.h"

#include <fmt/format.h>

#include <algorithm>

namespace nimbrook::fakerouter {

void Recorder::Add(Message m) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(m));
  cv_.notify_all();
}

void Recorder::Note(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  cv_.notify_all();
}

std::vector<Recorder::Message> Recorder::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> Recorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool Recorder::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

bool Recorder::WaitForEvent(std::string_view what, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const std::string& e) { return e.find(what) != std::string::npos; });
  });
}

void Recorder::ReleaseLate() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool Recorder::WaitLate() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_ || stopped_; });
  return !stopped_;
}

void Recorder::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

std::string WrapReply(std::string_view message_id, std::string_view body) {
  return fmt::format(
      "<rpc-reply message-id=\"{}\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">{}"
      "</rpc-reply>",
      message_id, body);
}

namespace {

constexpr std::string_view kEOM = "]]>]]>";

// Buffered reads over the stream, strict about the framing the client must use.
class Reader {
 public:
  explicit Reader(ByteStream& s) : s_(s) {}

  // Bytes up to and including the end-of-message marker; nullopt at the end of the stream.
  std::optional<std::string> UntilEOM() {
    std::string out;
    for (;;) {
      size_t at = buf_.find(kEOM);
      if (at != std::string::npos) {
        out = buf_.substr(0, at + kEOM.size());
        buf_.erase(0, at + kEOM.size());
        return out;
      }
      if (!more()) return std::nullopt;
    }
  }

  // One chunked message: "\n#<len>\n<data>" chunks then "\n##\n". The raw bytes go to *raw.
  // nullopt at the end of the stream or on a framing violation (noted in *error).
  std::optional<std::string> Chunked(std::string* raw, std::string* error) {
    std::string body;
    for (;;) {
      if (!need(3)) return std::nullopt;
      if (buf_[0] != '\n' || buf_[1] != '#') {
        *error = "chunk header does not start with LF #";
        return std::nullopt;
      }
      if (buf_[2] == '#') {
        if (!need(4)) return std::nullopt;
        if (buf_[3] != '\n') {
          *error = "end-of-chunks not followed by LF";
          return std::nullopt;
        }
        raw->append(buf_, 0, 4);
        buf_.erase(0, 4);
        return body;
      }
      size_t i = 2;
      size_t len = 0;
      for (;;) {
        if (!need(i + 1)) return std::nullopt;
        char c = buf_[i];
        if (c == '\n') break;
        if (c < '0' || c > '9' || i > 12 || (i == 2 && c == '0')) {
          *error = "bad chunk size";
          return std::nullopt;
        }
        len = len * 10 + static_cast<size_t>(c - '0');
        ++i;
      }
      if (i == 2) {
        *error = "empty chunk size";
        return std::nullopt;
      }
      if (!need(i + 1 + len)) return std::nullopt;
      raw->append(buf_, 0, i + 1 + len);
      body.append(buf_, i + 1, len);
      buf_.erase(0, i + 1 + len);
    }
  }

 private:
  bool more() {
    char tmp[4096];
    size_t n = s_.Read(tmp, sizeof tmp);
    if (n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!more()) return false;
    }
    return true;
  }

  ByteStream& s_;
  std::string buf_;
};

std::string frame(std::string_view msg, bool chunked) {
  if (chunked) return fmt::format("\n#{}\n{}\n##\n", msg.size(), msg);
  return std::string(msg) + std::string(kEOM);
}

std::string messageID(std::string_view request) {
  constexpr std::string_view kKey = "message-id=\"";
  size_t at = request.find(kKey);
  if (at == std::string_view::npos) return "";
  at += kKey.size();
  size_t end = request.find('"', at);
  if (end == std::string_view::npos) return "";
  return std::string(request.substr(at, end - at));
}

}  // namespace

void ServeNetconf(ByteStream& stream, NetconfOptions opts, Recorder& rec) {
  std::string hello =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>";
  for (const auto& c : opts.Capabilities) hello += "<capability>" + c + "</capability>";
  hello += "</capabilities><session-id>" + opts.SessionID + "</session-id></hello>";
  if (opts.NoHello) {
    char sink[1024];
    while (stream.Read(sink, sizeof sink) > 0) {
    }
    rec.Note("netconf: stream ended, no hello sent");
    return;
  }
  if (!stream.Write(frame(hello, false))) return;

  Reader reader(stream);
  auto client_hello = reader.UntilEOM();
  if (!client_hello) {
    rec.Note("netconf: stream ended before the client hello");
    return;
  }
  rec.Add({*client_hello, client_hello->substr(0, client_hello->size() - kEOM.size()), false});
  const bool server11 = std::find(opts.Capabilities.begin(), opts.Capabilities.end(),
                                  std::string(kBase11)) != opts.Capabilities.end();
  const bool chunked = server11 && client_hello->find(kBase11) != std::string::npos;
  std::function<std::optional<NetconfReply>(const std::string&)> handler;
  if (opts.Session) handler = opts.Session();

  for (;;) {
    std::string raw, body, error;
    if (chunked) {
      auto m = reader.Chunked(&raw, &error);
      if (!m) {
        rec.Note(error.empty() ? "netconf: end of stream" : "netconf: framing error: " + error);
        return;
      }
      body = std::move(*m);
    } else {
      auto m = reader.UntilEOM();
      if (!m) {
        rec.Note("netconf: end of stream");
        return;
      }
      raw = *m;
      body = m->substr(0, m->size() - kEOM.size());
    }
    rec.Add({raw, body, chunked});

    const std::string id = messageID(body);
    if (body.find("close-session/>") != std::string::npos) {  // with or without a prefix
      stream.Write(frame(WrapReply(id, "<ok/>"), chunked));
      rec.Note("netconf: close-session");
      stream.CloseWrite();
      return;
    }
    NetconfReply reply;
    std::optional<NetconfReply> handled;
    if (handler) handled = handler(body);
    if (handled) reply = std::move(*handled);
    for (auto& r : opts.Replies) {
      if (handled) break;
      if (r.Times == 0 || body.find(r.Match) == std::string::npos) continue;
      if (r.Times > 0) --r.Times;
      reply = r;
      break;
    }
    const std::string text = reply.Raw ? reply.Body : WrapReply(id, reply.Body);
    const std::string framed = frame(text, reply.Chunked.value_or(chunked));
    switch (reply.fault) {
      case Fault::None:
        if (!stream.Write(framed)) return;
        break;
      case Fault::NoReply:
        rec.Note("netconf: reply withheld");
        break;
      case Fault::PartialThenEOF:
        stream.Write(std::string_view(framed).substr(0, framed.size() / 2));
        rec.Note("netconf: partial reply then end of stream");
        stream.CloseWrite();
        return;
      case Fault::Late:
        rec.Note("netconf: reply held");
        if (!rec.WaitLate()) return;
        if (!stream.Write(framed)) return;
        rec.Note("netconf: late reply sent");
        break;
      case Fault::Drop:
        rec.Note("netconf: dropped without a reply");
        stream.CloseWrite();
        return;
      case Fault::GarbageChunkHeader:
        // The session stays open: a client that took the next request would read the rest.
        if (!stream.Write("\n#99999999999\n" + text)) return;
        rec.Note("netconf: garbage chunk header sent");
        break;
    }
  }
}

}  // namespace nimbrook::fakerouter
