#pragma once

// Decoding helpers for the core's answers, shared by the record decoders and registration.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::client::internal {

// The deepest nesting a JSON reply may have before a tree is built from it.
inline constexpr int kMaxJSONDepth = 512;

// The nesting depth of the first JSON value in s, counted without parsing (strings skipped;
// a leading UTF-8 byte-order mark skipped as the parser skips it; 0 when s does not start with
// an object or array), stopping once past kMaxJSONDepth: a
// hostile body cannot drive recursive steps after parsing into the stack's end.
int FirstValueDepth(std::string_view s);

// What one reply may decode into. The transport bounds a body at 64 MiB, but bytes are not
// memory: "{}," is three bytes on the wire and a record of several texts in memory, "[]," a
// tree node. Lists of records and the values kept from lists and maps are counted as they are
// read, and a reply past either count is refused before it grows further.
inline constexpr size_t kMaxRouters = 100'000;        // records of a router list
inline constexpr size_t kMaxReplyValues = 1'000'000;  // values kept from lists and maps

// Parses the first JSON value of body; text after it is not read. An empty body fails with
// "EOF". Read in one pass straight from body (no copy of it), under kMaxJSONDepth and
// kMaxReplyValues.
base::Result<nlohmann::json> ParseFirstValue(std::string_view body);

struct Field;

// A nested record: open() makes it (in the parent) and gives its fields.
struct NestedRecord {
  const char* record;
  std::function<std::vector<Field>()> open;
};

// Where one key of a record goes. Free-form maps hold their numbers as doubles.
struct Field {
  const char* key;
  std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*,
               std::map<std::string, std::string>*, std::map<std::string, nlohmann::json>*,
               NestedRecord>
      out;
};

// Decodes the first JSON value of body into one record, reading body once with no tree of
// it: keys the record lacks are skipped, absent and null keys leave their fields as they are,
// and null leaves the whole record so. The first value of the wrong type fails the decoding
// ("json: cannot unmarshal <kind> into field <record>.<key> of type <type>"), unless the body
// is not JSON at all, which fails with the parser's message.
base::Status DecodeRecord(std::string_view body, const char* record, std::vector<Field> fields);

// The same for a JSON list of records (null: none). add() appends a record and gives its
// fields. More than maxEntries records fail with "<label> holds more than <n> entries" as soon
// as the next one begins.
base::Status DecodeRecordList(std::string_view body, const char* record, const char* label,
                              size_t maxEntries, const std::function<std::vector<Field>()>& add);

// Every number in v turned into a double, as the core's free-form maps are read.
nlohmann::json NumbersAsDouble(const nlohmann::json& v);

// Reads one object's fields by key. The first type mismatch is remembered and reported by
// status(); absent and null keys leave the field as it is.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& obj, std::string record);

  void Text(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Bool(const char* key, bool& out);
  void TextList(const char* key, std::vector<std::string>& out);
  void TextMap(const char* key, std::map<std::string, std::string>& out);
  void AnyMap(const char* key, std::map<std::string, nlohmann::json>& out);
  // The raw value of key, or nullptr when absent or null.
  const nlohmann::json* Value(const char* key);
  void Mismatch(const char* key, const nlohmann::json& v, const char* want);

  base::Status status() const;

 private:
  const nlohmann::json& obj_;
  std::string record_;
  std::string error_;
};

// "json: cannot unmarshal <kind> into <what>" for a value of the wrong type.
base::Error TypeError(const nlohmann::json& v, std::string_view what);

}  // namespace nimbrook::client::internal
