#pragma once

// Decoding helpers for the core's answers, shared by the record decoders and registration.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::client::internal {

// The deepest nesting a JSON reply may have before a tree is built from it.
inline constexpr int kMaxJSONDepth = 512;

// The nesting depth of the first JSON value in s, counted without parsing (strings skipped;
// 0 when s does not start with an object or array), stopping once past kMaxJSONDepth: a
// hostile body cannot drive recursive steps after parsing into the stack's end.
int FirstValueDepth(std::string_view s);

// Parses the first JSON value of body; text after it is not read. An empty body fails with
// "EOF".
base::Result<nlohmann::json> ParseFirstValue(std::string_view body);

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
