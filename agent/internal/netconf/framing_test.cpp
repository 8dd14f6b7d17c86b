#include "internal/netconf/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nimbrook::netconf {
namespace {

// Serves the input in the pieces given (then the rest in one), like a stream whose reads
// return whatever has arrived. Records the largest read asked for.
struct PieceSource {
  std::string data;
  std::vector<size_t> cuts;  // offsets where one read ends
  size_t pos = 0;
  size_t largest_request = 0;

  ReadFn fn() {
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      largest_request = std::max(largest_request, n);
      size_t end = data.size();
      for (size_t c : cuts) {
        if (c > pos) {
          end = std::min(end, c);
          break;
        }
      }
      size_t take = std::min(n, end - pos);
      std::memcpy(buf, data.data() + pos, take);
      pos += take;
      return take;
    };
  }
};

struct Outcome {
  std::string text;
  std::string error;  // empty on success
  bool chunked = false;
};

Outcome readOne(const std::string& input, std::vector<size_t> cuts = {},
                size_t max = kMaxMessageBytes) {
  PieceSource src{input, std::move(cuts)};
  FrameReader r(src.fn(), max);
  Outcome o;
  auto m = r.ReadMessage(&o.chunked);
  if (m) {
    o.text = *m;
  } else {
    o.error = m.error().message();
  }
  return o;
}

std::string chunkedOf(const std::string& doc, size_t piece) {
  std::string out;
  for (size_t i = 0; i < doc.size(); i += piece) {
    std::string part = doc.substr(i, piece);
    out += "\n#" + std::to_string(part.size()) + "\n" + part;
  }
  return out + "\n##\n";
}

struct Case {
  const char* name;
  std::string input;
  std::string want;        // message, when no error is expected
  std::string want_error;  // exact error text
  bool want_chunked;
};

TEST(FrameReaderTest, Messages) {
  const std::string doc(1000, 'x');
  const Case cases[] = {
      {"eom reply", "<rpc-reply><ok/></rpc-reply>]]>]]>", "<rpc-reply><ok/></rpc-reply>", "",
       false},
      {"eom trims both ends", "\n  <hello/>\n]]>]]>\n", "<hello/>", "", false},
      {"eom keeps inner markers text", "<a>]]></a>]]>]]>", "<a>]]></a>", "", false},
      {"chunked one chunk", "\n#5\nhello\n##\n", "hello", "", true},
      {"chunk boundary inside a tag", "\n#4\n<rpc\n#7\n-reply>\n#3\nok/\n##\n", "<rpc-reply>ok/",
       "", true},
      {"many small chunks", chunkedOf(doc, 1), doc, "", true},
      {"blank lines between chunks", "\n#3\nabc\n\n\n#3\ndef\n##\n", "abcdef", "", true},
      {"chunked data trimmed", "\n#9\n  <ok/>  \n##\n", "<ok/>", "", true},
      {"non-numeric header skipped", "\n#abc\n#3\nxyz\n##\n", "xyz", "", true},
      {"### ends the message", "\n#3\nxyz\n###\n", "xyz", "", true},
      {"leading blank lines before a chunked message", "\n\n\n#2\nok\n##\n", "ok", "", true},
      {"empty stream", "", "", "EOF", false},
      {"white space only", " \n\t ", "", "EOF", false},
      {"eof inside eom message", "<rpc-reply><ok/>", "", "unexpected EOF", false},
      {"eof before eom marker completes", "<ok/>]]>]]", "", "unexpected EOF", false},
      {"eof inside chunk data", "\n#10\nabc", "", "read chunk data (10 bytes): unexpected EOF",
       true},
      {"eof before end of chunks", "\n#5\nhello", "", "read chunk header: EOF", true},
      {"eof inside a chunk header", "\n#5\nhello\n#", "", "read chunk header: EOF", true},
      {"negative chunk size", "\n#-5\nhello\n##\n", "",
       "read chunk header: chunk size \"-5\" out of range (limit 268435456 bytes)", true},
      {"chunk size beyond the bound", "\n#268435457\nxx", "",
       "read chunk header: chunk size \"268435457\" out of range (limit 268435456 bytes)", true},
      {"chunk size overflowing 64 bits", "\n#99999999999999999999999\nxx", "",
       "read chunk header: chunk size \"99999999999999999999999\" out of range (limit "
       "268435456 bytes)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = readOne(c.input);
    EXPECT_EQ(o.error, c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(o.text, c.want);
    }
    EXPECT_EQ(o.chunked, c.want_chunked);
  }
}

TEST(FrameReaderTest, SizeBounds) {
  // A small bound shows the same rule that guards 256 MiB in production.
  EXPECT_EQ(readOne(std::string(100, 'a') + "]]>]]>", {}, 64).error,
            "message exceeds the 64-byte limit");
  EXPECT_EQ(readOne(chunkedOf(std::string(100, 'a'), 10), {}, 64).error,
            "read chunk header: chunk size \"10\" out of range (limit 64 bytes)");
  EXPECT_EQ(readOne("\n#65\n" + std::string(65, 'a') + "\n##\n", {}, 64).error,
            "read chunk header: chunk size \"65\" out of range (limit 64 bytes)");
  EXPECT_EQ(readOne(std::string(100, '\n') + "<a/>]]>]]>", {}, 64).error,
            "message exceeds the 64-byte limit");
  // Exactly at the bound is fine.
  EXPECT_EQ(readOne(std::string(64, 'a') + "]]>]]>", {}, 64).text, std::string(64, 'a'));
  EXPECT_EQ(readOne(chunkedOf(std::string(64, 'a'), 16), {}, 64).text, std::string(64, 'a'));
}

TEST(FrameReaderTest, AnnouncedChunkIsNotAllocatedUpFront) {
  // 200 MB announced, 10 bytes sent: the reader asks its source for modest pieces and fails at
  // the end of the stream instead of sizing a buffer to the announcement.
  PieceSource src{"\n#200000000\n0123456789"};
  FrameReader r(src.fn());
  auto m = r.ReadMessage(nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read chunk data (200000000 bytes): unexpected EOF");
  EXPECT_LE(src.largest_request, size_t{1} << 20);
}

TEST(FrameReaderTest, SplitAtEveryByteBoundary) {
  const std::string eom = "<rpc-reply message-id=\"1\"><data>a&amp;b</data></rpc-reply>\n]]>]]>";
  const std::string chunked = "\n#12\n<rpc-reply>\n\n#7\n<data/>\n#12\n</rpc-reply>\n##\n";
  const struct {
    std::string input;
    std::string want;
  } streams[] = {
      {eom, "<rpc-reply message-id=\"1\"><data>a&amp;b</data></rpc-reply>"},
      {chunked, "<rpc-reply>\n<data/></rpc-reply>"},
  };
  for (const auto& s : streams) {
    for (size_t i = 0; i <= s.input.size(); ++i) {
      SCOPED_TRACE(i);
      Outcome o = readOne(s.input, {i});
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.text, s.want);
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < s.input.size(); ++i) every.push_back(i);
    Outcome o = readOne(s.input, every);
    EXPECT_EQ(o.text, s.want);
  }
}

TEST(FrameReaderTest, ConsecutiveMessagesInMixedFraming) {
  // A server hello in end-of-message framing, a line feed the server left behind, then
  // chunked replies: the stray white space must not make the chunked reply unreadable.
  PieceSource src{"<hello/>]]>]]>\n\n#5\nfirst\n##\n\n#6\nsecond\n##\n<third/>]]>]]>"};
  FrameReader r(src.fn());
  bool chunked = false;
  auto m1 = r.ReadMessage(&chunked);
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, "<hello/>");
  EXPECT_FALSE(chunked);
  auto m2 = r.ReadMessage(&chunked);
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, "first");
  EXPECT_TRUE(chunked);
  auto m3 = r.ReadMessage(&chunked);
  ASSERT_TRUE(m3);
  EXPECT_EQ(*m3, "second");
  auto m4 = r.ReadMessage(&chunked);
  ASSERT_TRUE(m4);
  EXPECT_EQ(*m4, "<third/>");
  EXPECT_TRUE(chunked);  // once chunked, the flag stays set
  EXPECT_EQ(r.ReadMessage(&chunked).error().message(), "EOF");
}

TEST(FrameReaderTest, SourceErrorsPassThrough) {
  FrameReader r([](char*, size_t) -> base::Result<size_t> {
    return base::Fail(base::Error("connection reset"));
  });
  EXPECT_EQ(r.ReadMessage(nullptr).error().message(), "connection reset");
}

TEST(FrameRequestTest, BothFramings) {
  EXPECT_EQ(FrameRequest("<rpc/>", true), "\n#6\n<rpc/>\n##\n");
  EXPECT_EQ(FrameRequest("<rpc/>", false), "<rpc/>\n]]>]]>\n");
}

}  // namespace
}  // namespace nimbrook::netconf
