/*
 * Holds Writer to Dump byte for byte. The tests cover texts over exhaustive and random inputs,
 * hand-built structures, whole trees of either nlohmann type, non-finite numbers and complete
 * event bodies. Every write goes through written, which runs the same callback twice, once into a
 * string and once counting only. Each case therefore also checks that size() agrees with the bytes
 * produced.
 */
#include "internal/schemas/envelope/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/base/text.h"
#include "internal/schemas/envelope/envelope.h"

namespace nimbrook::envelope {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The callback runs twice, so it must do the same thing on each run; an ASSERT inside it ends only
// that run.
std::string written(const std::function<void(Writer&)>& fn) {
  std::string out;
  Writer w(&out);
  fn(w);
  Writer counter;
  fn(counter);
  EXPECT_EQ(counter.size(), out.size()) << "counting and writing disagree";
  EXPECT_EQ(w.size(), out.size());
  return out;
}

std::string text(std::string_view s) {
  return written([&](Writer& w) { w.String(s); });
}

// Wrapping the text as a JSON string value makes Dump produce its quoted and escaped form, the
// reference for String.
std::string dumped(const std::string& s) { return Dump(ordered_json(s)); }

// Every text comes out as the tree's Dump writes it, invalid UTF-8 and control characters
// included: every string of one or two bytes, every string of up to four bytes over the bytes
// where UTF-8's rules change, named cases, and random bytes.
TEST(WriterTest, TextsAsDumpWritesThem) {
  // All 256 single bytes and all 65,536 byte pairs.
  for (int a = 0; a < 256; ++a) {
    std::string one(1, char(a));
    ASSERT_EQ(text(one), dumped(one)) << a;
    for (int b = 0; b < 256; ++b) {
      std::string two = {char(a), char(b)};
      ASSERT_EQ(text(two), dumped(two)) << a << " " << b;
    }
  }
  // Bytes where escaping or UTF-8 rules change: control and printable limits, quote, backslash,
  // the continuation subranges and each group of lead bytes.
  const unsigned char edges[] = {0x00, 0x1F, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F,
                                 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  const size_t k = sizeof(edges);
  // That gives 24^3 = 13,824 strings of three bytes and 24^4 = 331,776 strings of four.
  for (size_t n = 3; n <= 4; ++n) {
    size_t total = 1;
    for (size_t i = 0; i < n; ++i) total *= k;
    for (size_t code = 0; code < total; ++code) {
      std::string s;
      // code is read as base-24 digits, lowest first: with n 3, code 25 gives the digits 1, 1, 0,
      // which are the bytes 0x1F 0x1F 0x00.
      for (size_t c = code, i = 0; i < n; ++i, c /= k) s.push_back(char(edges[c % k]));
      ASSERT_EQ(text(s), dumped(s)) << testing::PrintToString(s);
    }
  }
  const std::string named[] = {
      "",
      "plain 10.0.0.0/8",
      "quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b nul " + std::string(1, '\0'),
      "\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // two-, three- and four-byte characters
      "cut \xE2\x82",                               // a character cut at the end
      "\xE2\x82 then text",                         // cut in the middle
      "\xC0\xAF overlong, \xED\xA0\x80 surrogate, \xF4\x90\x80\x80 past U+10FFFF",
      "\xF4\x8F\xBF\xBF last code point",
      "\xFF\xFE\x80 stray bytes",
  };
  for (const auto& s : named) EXPECT_EQ(text(s), dumped(s)) << testing::PrintToString(s);

  // A fixed seed makes a failing random string reproducible.
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 40);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 40, and each byte is uniform over 0..255.
    std::string s(size_t(len(rng)), '\0');
    for (auto& c : s) c = char(byte(rng));
    ASSERT_EQ(text(s), dumped(s)) << testing::PrintToString(s);
  }
}

TEST(WriterTest, StructureAndScalars) {
  EXPECT_EQ(written([](Writer& w) {
              w.BeginObject();
              w.Key("a");
              w.BeginArray();
              w.EndArray();
              w.Key("b");
              w.BeginObject();
              w.EndObject();
              w.Key("c");
              // Strings puts commas between its elements, and a comma before its own array as for
              // any value.
              w.Strings({"x", "y"});
              w.Key("d");
              w.BeginArray();
              w.Int(-5);
              w.Bool(true);
              w.Bool(false);
              w.Null();
              // An empty list still writes [].
              w.Strings({});
              w.EndArray();
              w.EndObject();
            }),
            R"({"a":[],"b":{},"c":["x","y"],"d":[-5,true,false,null,[]]})");
}

// Keys sorted at every level, numbers through a double; the same for either kind of tree.
TEST(WriterTest, ValuesAsAnEventCarriesThem) {
  // In the number cases, 2^53+1 has no exact double and rounds to 2^53, int64 max rounds to 2^63
  // and prints as unsigned, and uint64 max rounds to 2^64 and stays a double.
  const struct {
    const char* name;
    ordered_json in;
    const char* want;
  } cases[] = {
      {"keys sorted at every level",
       ordered_json{{"z", 1},
                    {"a", {{"y", true}, {"b", nullptr}}},
                    {"m", {ordered_json{{"d", 1}, {"c", 2}}}}},
       R"({"a":{"b":null,"y":true},"m":[{"c":2,"d":1}],"z":1})"},
      {"byte order, not letter order", ordered_json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"_", 4}},
       R"({"B":2,"_":4,"b":1,"é":3})"},
      {"whole doubles lose their fraction", ordered_json{{"f", 2.0}, {"g", 0.1}, {"h", -0.0}},
       R"({"f":2,"g":0.1,"h":0})"},
      {"integers through a double", ordered_json{{"n", int64_t(9007199254740993)}},
       R"({"n":9007199254740992})"},
      {"the top of int64 becomes unsigned",
       ordered_json{{"max", std::numeric_limits<int64_t>::max()},
                    {"min", std::numeric_limits<int64_t>::min()}},
       R"({"max":9223372036854775808,"min":-9223372036854775808})"},
      {"past uint64 stays a double",
       ordered_json{{"u", std::numeric_limits<uint64_t>::max()}, {"big", 1e300}},
       R"({"big":1e+300,"u":1.8446744073709552e+19})"},
      {"unsigned and scalars", ordered_json{{"c", size_t(950000)}, {"t", "x"}},
       R"({"c":950000,"t":"x"})"},
      {"a bare array", ordered_json::array({3, "a"}), R"([3,"a"])"},
      {"null", ordered_json(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { ASSERT_TRUE(w.Value(c.in)); }), c.want) << c.name;
    // json(c.in) re-sorts keys in its std::map, so both object paths of value are held to the same
    // expected text.
    EXPECT_EQ(written([&](Writer& w) { ASSERT_TRUE(w.Value(json(c.in))); }), c.want) << c.name;
  }
}

TEST(WriterTest, NumbersJSONCannotCarryFail) {
  const struct {
    double v;
    const char* want;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {HUGE_VAL, "json: unsupported value: +Inf"},
               {-HUGE_VAL, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out);
    // The bad number sits in an array after a good key, so its failure has to rise out of a nested
    // value.
    auto st = w.Value(ordered_json{{"ok", 1}, {"x", {c.v}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// The event's text is the one nlohmann writes for the same tree, whatever its payload.
TEST(WriterTest, EventAsTheTreeDumps) {
  // A two-digit fraction, a nine-digit one and none, each tried with every payload.
  const base::WallTime times[] = {
      base::WallTime(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(120000000)),
      base::WallTime(std::chrono::seconds(1767225600) + std::chrono::nanoseconds(7)),
      base::WallTime(std::chrono::seconds(0))};
  // Null, a non-empty object and an empty object.
  const json payloads[] = {json(), json{{"z", {true}}, {"b", 1}}, json::object()};
  const std::string agentID = "agent-\xE2\x82";  // cut text is replaced here too
  for (const auto& at : times) {
    for (const auto& p : payloads) {
      const std::string got = written([&](Writer& w) {
        ASSERT_TRUE(WriteEvent(
            w, agentID, [&](Writer& pw) { return pw.Value(p); }, at, kTypeAgentState));
      });
      // The keys are inserted in ascending order and ordered_json keeps that order, so Dump gives
      // the expected text without sorting.
      ordered_json tree = ordered_json::object();
      tree["agent_id"] = agentID;
      tree["payload"] = ordered_json(p);
      tree["schema_version"] = kSchemaVersion;
      tree["timestamp"] = base::FormatRFC3339Nano(at);
      tree["type"] = kTypeAgentState;
      EXPECT_EQ(got, Dump(tree));
    }
  }
}

}  // namespace
}  // namespace nimbrook::envelope
