#pragma once

// The text of an event, written straight from the agent's own records into one string. A
// full table's answer (950,000 prefixes) is written once, with no tree in between; the text is
// byte for byte what Dump gives for the same value after the post's normalisation.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::envelope {

// Compact JSON written value by value. Texts are written as Dump writes them: invalid UTF-8
// becomes U+FFFD, control characters are escaped, nothing else is. The caller keeps the
// structure well formed (a Key before each value of an object). Not thread-safe.
class Writer {
 public:
  // Appends to *out; without a string it only counts the bytes it would write, so a body can
  // be measured first and then written into a string reserved to its exact size.
  explicit Writer(std::string* out = nullptr) : out_(out) {}

  // Bytes written (or counted) so far.
  size_t size() const { return size_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // A list of texts.
  void Strings(const std::vector<std::string>& list);

  // Any JSON value as an event carries it: the keys of every object in ascending byte order,
  // every number passed through a double (integral values without a fraction). Fails with
  // "json: unsupported value: NaN" (or "+Inf", "-Inf"); what was written is then of no use.
  base::Status Value(const nlohmann::json& v);
  base::Status Value(const nlohmann::ordered_json& v);

 private:
  void put(std::string_view s);
  void put(char c);
  void separate();
  void escaped(std::string_view s);
  base::Status number(double d);
  template <class J>
  base::Status value(const J& v);

  std::string* out_;
  size_t size_ = 0;
  bool comma_ = false;  // the next value or key follows another in its container
};

// Writes one value with the writer.
using PayloadFunc = std::function<base::Status(Writer&)>;

// The body of an event post: agent_id, payload (written by `payload`), schema_version,
// timestamp (UTC, RFC 3339 with at most nine fraction digits) and type, in that order.
base::Status WriteEvent(Writer& w, std::string_view agentID, const PayloadFunc& payload,
                        base::WallTime at, std::string_view type);

}  // namespace nimbrook::envelope
