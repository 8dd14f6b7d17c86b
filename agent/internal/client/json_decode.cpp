#include "internal/client/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "internal/base/text.h"

namespace nimbrook::client::internal {

using nlohmann::json;

namespace {

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

int FirstValueDepth(std::string_view s) {
  const std::string_view trimmed = base::TrimSpace(s);
  if (trimmed.empty() || (trimmed[0] != '[' && trimmed[0] != '{')) return 0;
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJSONDepth) return deepest;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return deepest;
    }
  }
  return deepest;
}

base::Result<json> ParseFirstValue(std::string_view body) {
  if (base::TrimSpace(body).empty()) return base::Fail(base::Error("EOF"));
  if (FirstValueDepth(body) > kMaxJSONDepth) {
    return base::Failf("json: nesting deeper than {} levels", kMaxJSONDepth);
  }
  // Stream extraction stops after the first value, so trailing text is never looked at.
  std::istringstream in{std::string(body)};
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return v;
}

json NumbersAsDouble(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return json(static_cast<double>(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return json(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(NumbersAsDouble(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, e] : v.items()) out[k] = NumbersAsDouble(e);
      return out;
    }
    default:
      return v;
  }
}

base::Error TypeError(const json& v, std::string_view what) {
  return base::Errorf("json: cannot unmarshal {} into {}", kindOf(v), what);
}

ObjectReader::ObjectReader(const json& obj, std::string record)
    : obj_(obj), record_(std::move(record)) {}

const json* ObjectReader::Value(const char* key) {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::Mismatch(const char* key, const json& v, const char* want) {
  if (!error_.empty()) return;
  error_ = TypeError(v, fmt::format("field {}.{} of type {}", record_, key, want)).message();
}

void ObjectReader::Text(const char* key, std::string& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void ObjectReader::Int(const char* key, int64_t& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    Mismatch(key, *v, "int64");
  }
}

void ObjectReader::Bool(const char* key, bool& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::TextList(const char* key, std::vector<std::string>& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return Mismatch(key, e, "string");
    }
  }
  out = std::move(list);
}

void ObjectReader::TextMap(const char* key, std::map<std::string, std::string>& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Mismatch(key, *v, "map[string]string");
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      m[k];
    } else if (e.is_string()) {
      m[k] = e.get<std::string>();
    } else {
      return Mismatch(key, e, "string");
    }
  }
  out = std::move(m);
}

void ObjectReader::AnyMap(const char* key, std::map<std::string, json>& out) {
  const json* v = Value(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Mismatch(key, *v, "map[string]interface {}");
  std::map<std::string, json> m;
  for (const auto& [k, e] : v->items()) m[k] = NumbersAsDouble(e);
  out = std::move(m);
}

base::Status ObjectReader::status() const {
  if (error_.empty()) return base::Ok();
  return base::Fail(base::Error(error_));
}

}  // namespace nimbrook::client::internal
