#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace nimbrook::netconf {

// No single NETCONF message, and no single chunk, may be larger than this: a peer that
// announces more gets a framing error instead of the memory it asked for.
inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;

// The end-of-message marker of base:1.0 framing.
inline constexpr std::string_view kEndOfMessage = "]]>]]>";

// Reads up to n bytes into buf. Returns the count read, 0 at the end of the stream, or an
// error. It may block; the caller's source decides how long.
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Reads whole NETCONF messages from a byte stream, in whichever framing each one arrives.
// Not thread-safe: one reader per stream. Once a read fails the stream is left mid-message
// and no further message should be read from it.
class FrameReader {
 public:
  explicit FrameReader(ReadFn read, size_t max_message = kMaxMessageBytes);

  // One message with its framing removed and surrounding white space trimmed. *chunked is
  // set to true when the message arrived in chunked framing (it is never set to false).
  // A stream that ends before the message does is an error in both framings.
  base::Result<std::string> ReadMessage(bool* chunked);

 private:
  base::Result<std::string> readMessage10();
  base::Result<std::string> readMessage11();
  // Makes at least one more byte available; false at the end of the stream.
  base::Result<bool> fill();
  size_t buffered() const { return end_ - pos_; }

  ReadFn read_;
  size_t max_message_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The framing error text for a message beyond the bound (also used by the writers' peers).
base::Error MessageTooLargeError(size_t limit);

// A request document framed for the wire: chunked "\n#<len>\n<doc>\n##\n", or the document,
// "\n", "]]>]]>", "\n".
std::string FrameRequest(std::string_view document, bool chunked);

}  // namespace nimbrook::netconf
