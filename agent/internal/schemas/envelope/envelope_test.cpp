/*
 * Checks the exact bytes of event bodies against golden texts, and how Dump treats a cut UTF-8
 * character. The event helper writes one body through WriteEvent into a fresh string and fails the
 * test if writing fails. Each case then compares the whole text at once. The golden cases differ
 * only in the timestamp, which pins how its fraction is formatted.
 */
#include "internal/schemas/envelope/envelope.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/schemas/envelope/writer.h"

namespace nimbrook::envelope {
namespace {

base::WallTime at(int64_t seconds, int64_t nanos) {
  return base::WallTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

std::string event(std::string_view agentID, const PayloadFunc& payload, base::WallTime t,
                  std::string_view type) {
  std::string out;
  Writer w(&out);
  EXPECT_TRUE(WriteEvent(w, agentID, payload, t, type));
  return out;
}

TEST(EnvelopeTest, GoldenKeyOrderAndTimestamp) {
  struct Case {
    const char* name;
    base::WallTime ts;
    const char* want;
  };
  // 1767225600 = 2026-01-01T00:00:00Z.
  const Case cases[] = {
      {"fraction", at(1767225600, 120000000),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00.12Z","type":"agent.state"})"},
      {"nanoseconds", at(1767225600, 7),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00.000000007Z","type":"agent.state"})"},
      {"whole second", at(1767225600, 0),
       R"({"agent_id":"a1","payload":{"b":1,"z":[true]},"schema_version":1,)"
       R"("timestamp":"2026-01-01T00:00:00Z","type":"agent.state"})"},
  };
  // The tree is std::map-backed and given as z then b, yet the golden text has b first; the braced
  // {true} becomes the array [true].
  const nlohmann::json payload{{"z", {true}}, {"b", 1}};
  for (const auto& c : cases) {
    // Fractions drop trailing zeros: 120000000 ns prints as .12, 7 ns keeps all nine digits as
    // .000000007, and 0 ns prints none.
    EXPECT_EQ(event(
                  "a1", [&](Writer& w) { return w.Value(payload); }, c.ts, kTypeAgentState),
              c.want)
        << c.name;
  }
}

TEST(EnvelopeTest, NullPayloadStaysNull) {
  EXPECT_EQ(event(
                "a",
                [](Writer& w) {
                  // The callback must write exactly one value; Null alone makes the payload the
                  // JSON null.
                  w.Null();
                  return base::Ok();
                },
                at(0, 0), kTypeJobStatus),
            R"({"agent_id":"a","payload":null,"schema_version":1,)"
            R"("timestamp":"1970-01-01T00:00:00Z","type":"job.status"})");
}

TEST(EnvelopeTest, InvalidUTF8IsReplacedInDump) {
  // Six bytes: the last two start a three-byte character and stop short, so Dump writes one U+FFFD
  // in their place.
  EXPECT_EQ(Dump(nlohmann::ordered_json{{"logs", {std::string("cut \xE2\x82", 6)}}}),
            "{\"logs\":[\"cut \xEF\xBF\xBD\"]}");
}

}  // namespace
}  // namespace nimbrook::envelope
