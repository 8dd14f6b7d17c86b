#include "internal/netconf/framing.h"

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace nimbrook::netconf {

namespace {

constexpr size_t kBufferBytes = 4096;
// Large chunks are read straight into the message in pieces of this size, so memory grows
// with what actually arrives rather than with what the header announced.
constexpr size_t kDirectPiece = size_t{1} << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Grows the message eight-fold ahead of the data, up to the bound: re-copying what has already
// arrived is what dominates decoding a large reply, and reserved pages that are never written
// cost address space only.
void reserveFor(std::string& out, size_t more, size_t limit) {
  const size_t need = out.size() + more;
  if (need <= out.capacity()) return;
  out.reserve(std::max(need, std::min(out.capacity() * 8, limit)));
}

// Trims in place so a large message is not copied once more.
void trimInPlace(std::string& s) {
  std::string_view t = base::TrimSpace(s);
  if (t.size() == s.size()) return;
  size_t start = static_cast<size_t>(t.data() - s.data());
  size_t len = t.size();
  s.resize(start + len);
  s.erase(0, start);
}

base::Error eofError(bool partial) { return base::Error(partial ? "unexpected EOF" : "EOF"); }

// Decimal number as a chunk header carries it; false when the text is not one.
bool parseChunkSize(std::string_view s, bool* negative, uint64_t* value, bool* overflow) {
  *negative = false;
  *overflow = false;
  *value = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (*value > (UINT64_MAX - 9) / 10) {
      *overflow = true;
    } else {
      *value = *value * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return true;
}

}  // namespace

base::Error MessageTooLargeError(size_t limit) {
  return base::Errorf("message exceeds the {}-byte limit", limit);
}

FrameReader::FrameReader(ReadFn read, size_t max_message)
    : read_(std::move(read)), max_message_(max_message), buf_(new char[kBufferBytes]) {}

base::Result<bool> FrameReader::fill() {
  if (eof_) return false;
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == kBufferBytes) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto n = read_(buf_.get() + end_, kBufferBytes - end_);
  if (!n) return base::Fail(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

base::Result<std::string> FrameReader::ReadMessage(bool* chunked) {
  // White space between messages carries nothing; a chunked message is told by the "#" of
  // its first header, whatever white space the peer left after the previous marker.
  size_t skipped = 0;
  for (;;) {
    while (pos_ < end_ && isSpace(buf_[pos_])) {
      ++pos_;
      ++skipped;
    }
    if (skipped > max_message_) return base::Fail(MessageTooLargeError(max_message_));
    if (pos_ < end_) break;
    auto more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(eofError(false));
  }
  if (buf_[pos_] == '#') {
    if (chunked != nullptr) *chunked = true;
    return readMessage11();
  }
  return readMessage10();
}

base::Result<std::string> FrameReader::readMessage10() {
  std::string out;
  for (;;) {
    if (buffered() == 0) {
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(eofError(true));
    }
    const char* p = buf_.get() + pos_;
    const size_t n = buffered();
    const char* gt = static_cast<const char*>(std::memchr(p, '>', n));
    const size_t take = gt != nullptr ? static_cast<size_t>(gt - p) + 1 : n;
    if (out.size() + take > max_message_ + kEndOfMessage.size()) {
      return base::Fail(MessageTooLargeError(max_message_));
    }
    reserveFor(out, take, max_message_ + kEndOfMessage.size());
    out.append(p, take);
    pos_ += take;
    if (gt != nullptr && out.ends_with(kEndOfMessage)) break;
  }
  out.resize(out.size() - kEndOfMessage.size());
  trimInPlace(out);
  return out;
}

base::Result<std::string> FrameReader::readMessage11() {
  std::string out;
  std::string line;
  // Header lines and stray text between chunks have a bound of their own beside the data's.
  size_t overhead = 0;
  for (;;) {
    // One header line, up to and including its line feed.
    line.clear();
    for (;;) {
      if (buffered() == 0) {
        auto more = fill();
        if (!more) return base::Fail(base::wrap(more.error(), "read chunk header"));
        if (!*more) return base::Fail(base::wrap(eofError(false), "read chunk header"));
      }
      const char* p = buf_.get() + pos_;
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', buffered()));
      const size_t take = lf != nullptr ? static_cast<size_t>(lf - p) + 1 : buffered();
      overhead += take;
      if (overhead > max_message_) return base::Fail(MessageTooLargeError(max_message_));
      line.append(p, take);
      pos_ += take;
      if (lf != nullptr) break;
    }
    std::string_view h = base::TrimSpace(line);
    if (h == "##") break;
    if (h.empty() || h[0] != '#') continue;  // stray text between chunks is skipped
    std::string_view rest = h.substr(1);
    bool negative = false, overflow = false;
    uint64_t size = 0;
    if (!parseChunkSize(rest, &negative, &size, &overflow)) {
      if (!rest.empty() && rest[0] == '#') break;
      continue;
    }
    if (negative || overflow || size > max_message_ || out.size() + size > max_message_) {
      return base::Failf("read chunk header: chunk size {} out of range (limit {} bytes)",
                         base::Quote(rest.substr(0, 24)), max_message_);
    }
    size_t remaining = size;
    const size_t from_buffer = std::min(remaining, buffered());
    reserveFor(out, from_buffer, max_message_);
    out.append(buf_.get() + pos_, from_buffer);
    pos_ += from_buffer;
    remaining -= from_buffer;
    while (remaining > 0) {
      if (remaining >= kBufferBytes && !eof_) {
        // Straight into the message: no second copy through the small buffer.
        const size_t want = std::min(remaining, kDirectPiece);
        const size_t old = out.size();
        reserveFor(out, want, max_message_);
        base::Result<size_t> got = size_t{0};
        out.resize_and_overwrite(old + want, [&](char* d, size_t) {
          got = read_(d + old, want);
          return old + (got ? *got : 0);
        });
        if (!got) {
          return base::Fail(base::wrap(got.error(), "read chunk data ({} bytes)", size));
        }
        if (*got == 0) {
          eof_ = true;
          return base::Fail(base::wrap(eofError(true), "read chunk data ({} bytes)", size));
        }
        remaining -= *got;
        continue;
      }
      auto more = fill();
      if (!more) return base::Fail(base::wrap(more.error(), "read chunk data ({} bytes)", size));
      if (!*more) {
        return base::Fail(base::wrap(eofError(true), "read chunk data ({} bytes)", size));
      }
      const size_t take = std::min(remaining, buffered());
      reserveFor(out, take, max_message_);
      out.append(buf_.get() + pos_, take);
      pos_ += take;
      remaining -= take;
    }
  }
  trimInPlace(out);
  return out;
}

std::string FrameRequest(std::string_view document, bool chunked) {
  if (chunked) return fmt::format("\n#{}\n{}\n##\n", document.size(), document);
  std::string out;
  out.reserve(document.size() + kEndOfMessage.size() + 2);
  out.append(document);
  out.push_back('\n');
  out.append(kEndOfMessage);
  out.push_back('\n');
  return out;
}

}  // namespace nimbrook::netconf
