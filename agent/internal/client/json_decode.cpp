#include "internal/client/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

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
  // The parser skips a UTF-8 byte-order mark at the very start, before any white space.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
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

namespace {

enum class Kind { Null, Bool, Int, Uint, Float, String, Object, Array };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
    default:
      return "number";
  }
}

// One SAX event that is a value, or the start of one.
struct Event {
  Kind kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string* s = nullptr;  // the parser's buffer: taken, not copied
};

// A JSON value for a scalar event; numbers as doubles when asDouble.
json scalarValue(const Event& e, bool asDouble) {
  switch (e.kind) {
    case Kind::Bool:
      return json(e.b);
    case Kind::Int:
      return asDouble ? json(static_cast<double>(e.i)) : json(e.i);
    case Kind::Uint:
      return asDouble ? json(static_cast<double>(e.u)) : json(e.u);
    case Kind::Float:
      return json(e.d);
    case Kind::String:
      return json(std::move(*e.s));
    default:
      return json();
  }
}

// Reads the SAX events of one JSON value into records, lists, maps or a tree, keeping nothing
// of what no record asks for. Every container on the way is a frame; the nesting and the
// values kept are counted, and a bound passed stops the parse at once.
class Decoder {
 public:
  enum class Mode { Record, List, Tree };

  struct Frame {
    enum class Kind { Top, Record, List, TextList, TextMap, AnyMap, Tree, Skip };
    Kind kind;
    const char* record = nullptr;    // Record: its name; TextList/TextMap/AnyMap: the owner
    const char* key = nullptr;       // TextList/TextMap/AnyMap: the field's key
    std::vector<Field> fields;       // Record
    const Field* pending = nullptr;  // Record: the field whose value comes next
    bool unknownKey = false;         // Record: the value that comes next is skipped
    std::string nextKey;             // TextMap/AnyMap/Tree object: the key of the next value
    void* out = nullptr;             // TextList/TextMap/AnyMap: the field; Tree: the container node
    bool asDouble = false;
  };

  Decoder(Mode mode, const char* record) : mode_(mode), record_(record) {
    frames_.push_back(Frame{Frame::Kind::Top});
  }

  // Record mode: where the top-level object goes.
  void setFields(std::vector<Field> f) { topFields_ = std::move(f); }
  // List mode.
  void setList(const char* label, size_t max, const std::function<std::vector<Field>()>* add) {
    label_ = label;
    maxEntries_ = max;
    add_ = add;
  }
  // Tree mode: numbers as they came.
  json& root() { return root_; }

  base::Status run(std::string_view body) {
    if (base::TrimSpace(body).empty()) return base::Fail(base::Error("EOF"));
    try {
      json::sax_parse(body.begin(), body.end(), this, json::input_format_t::json, false);
    } catch (const json::exception& e) {
      if (!fatal_) fatal_ = base::Error(e.what());
    }
    if (fatal_) return base::Fail(*fatal_);
    if (!mismatch_.empty()) return base::Fail(base::Error(mismatch_));
    return base::Ok();
  }

  // The SAX interface.
  bool null() { return value(Event{Kind::Null}); }
  bool boolean(bool v) { return value(Event{Kind::Bool, v}); }
  bool number_integer(int64_t v) { return value(Event{Kind::Int, false, v}); }
  bool number_unsigned(uint64_t v) { return value(Event{Kind::Uint, false, 0, v}); }
  bool number_float(double v, const std::string&) {
    return value(Event{Kind::Float, false, 0, 0, v});
  }
  bool string(std::string& v) { return value(Event{Kind::String, false, 0, 0, 0, &v}); }
  bool binary(json::binary_t&) { return value(Event{Kind::Null}); }
  bool start_object(size_t) { return open() && value(Event{Kind::Object}); }
  bool start_array(size_t) { return open() && value(Event{Kind::Array}); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::Record: {
        f.pending = nullptr;
        f.unknownKey = true;
        for (const Field& field : f.fields) {
          if (k == field.key) {
            f.pending = &field;
            f.unknownKey = false;
            break;
          }
        }
        return true;
      }
      case Frame::Kind::Skip:
        return true;
      default:
        f.nextKey = std::move(k);
        return true;
    }
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    fatal_ = base::Error(e.what());
    return false;
  }

 private:
  bool open() {
    if (++depth_ > kMaxJSONDepth) {
      return fail(base::Errorf("json: nesting deeper than {} levels", kMaxJSONDepth));
    }
    return true;
  }

  bool fail(base::Error e) {
    fatal_ = std::move(e);
    return false;
  }

  void mismatch(Kind got, std::string_view what) {
    if (mismatch_.empty()) {
      mismatch_ = fmt::format("json: cannot unmarshal {} into {}", kindName(got), what);
    }
  }
  void fieldMismatch(Kind got, const char* record, const char* key, const char* want) {
    if (mismatch_.empty()) mismatch(got, fmt::format("field {}.{} of type {}", record, key, want));
  }

  bool isContainer(Kind k) { return k == Kind::Object || k == Kind::Array; }

  // A value nobody keeps: a container is read through to its end.
  bool skip(const Event& e) {
    if (isContainer(e.kind)) frames_.push_back(Frame{Frame::Kind::Skip});
    return true;
  }

  bool kept() {
    if (++values_ > kMaxReplyValues) {
      return fail(
          base::Errorf("reply holds more than {} values in its lists and maps", kMaxReplyValues));
    }
    return true;
  }

  void pushRecord(const char* record, std::vector<Field> fields) {
    Frame f{Frame::Kind::Record};
    f.record = record;
    f.fields = std::move(fields);
    frames_.push_back(std::move(f));
  }

  void pushField(Frame::Kind kind, const char* record, const char* key, void* out,
                 bool asDouble = false) {
    Frame f{kind};
    f.record = record;
    f.key = key;
    f.out = out;
    f.asDouble = asDouble;
    frames_.push_back(std::move(f));
  }

  // A value (or the start of one) for the innermost frame.
  bool value(const Event& e) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Kind::Top:
        return topValue(e);
      case Frame::Kind::Record: {
        const Field* field = f.pending;
        const bool unknown = f.unknownKey;
        f.pending = nullptr;
        f.unknownKey = false;
        if (unknown || field == nullptr) return skip(e);
        return fieldValue(f.record, *field, e);
      }
      case Frame::Kind::List:
        return listElement(e);
      case Frame::Kind::TextList: {
        auto* out = static_cast<std::vector<std::string>*>(f.out);
        if (e.kind == Kind::String) {
          out->push_back(std::move(*e.s));
        } else if (e.kind == Kind::Null) {
          out->emplace_back();
        } else {
          fieldMismatch(e.kind, f.record, f.key, "string");
          return skip(e);
        }
        return kept();
      }
      case Frame::Kind::TextMap: {
        auto* out = static_cast<std::map<std::string, std::string>*>(f.out);
        if (e.kind == Kind::String) {
          (*out)[std::move(f.nextKey)] = std::move(*e.s);
        } else if (e.kind == Kind::Null) {
          (*out)[std::move(f.nextKey)];
        } else {
          fieldMismatch(e.kind, f.record, f.key, "string");
          return skip(e);
        }
        return kept();
      }
      case Frame::Kind::AnyMap: {
        auto* out = static_cast<std::map<std::string, json>*>(f.out);
        json& slot = (*out)[std::move(f.nextKey)];
        return treeValue(slot, e, true);
      }
      case Frame::Kind::Tree: {
        auto* node = static_cast<json*>(f.out);
        const bool asDouble = f.asDouble;
        json* slot = nullptr;
        if (node->is_array()) {
          node->push_back(json());
          slot = &node->back();
        } else {
          slot = &node->get_ref<json::object_t&>()[std::move(f.nextKey)];
        }
        return treeValue(*slot, e, asDouble);
      }
      case Frame::Kind::Skip:
        return skip(e);
    }
    return true;
  }

  // Fills slot (a node of a tree being built) with e; a container gets a frame of its own.
  bool treeValue(json& slot, const Event& e, bool asDouble) {
    if (e.kind == Kind::Object) {
      slot = json::object();
      pushField(Frame::Kind::Tree, nullptr, nullptr, &slot, asDouble);
    } else if (e.kind == Kind::Array) {
      slot = json::array();
      pushField(Frame::Kind::Tree, nullptr, nullptr, &slot, asDouble);
    } else {
      slot = scalarValue(e, asDouble);
    }
    return kept();
  }

  bool topValue(const Event& e) {
    switch (mode_) {
      case Mode::Tree:
        if (e.kind == Kind::Object) {
          root_ = json::object();
          pushField(Frame::Kind::Tree, nullptr, nullptr, &root_);
        } else if (e.kind == Kind::Array) {
          root_ = json::array();
          pushField(Frame::Kind::Tree, nullptr, nullptr, &root_);
        } else {
          root_ = scalarValue(e, false);
        }
        return true;
      case Mode::Record:
        if (e.kind == Kind::Object) {
          pushRecord(record_, std::move(topFields_));
          return true;
        }
        if (e.kind != Kind::Null) mismatch(e.kind, fmt::format("{} value", record_));
        return skip(e);
      case Mode::List:
        if (e.kind == Kind::Array) {
          frames_.push_back(Frame{Frame::Kind::List});
          return true;
        }
        if (e.kind != Kind::Null) mismatch(e.kind, fmt::format("value of type []{}", record_));
        return skip(e);
    }
    return true;
  }

  bool listElement(const Event& e) {
    if (e.kind != Kind::Object && e.kind != Kind::Null) {
      mismatch(e.kind, fmt::format("{} value", record_));
      return skip(e);
    }
    if (++entries_ > maxEntries_) {
      return fail(base::Errorf("{} holds more than {} entries", label_, maxEntries_));
    }
    std::vector<Field> fields = (*add_)();
    if (e.kind == Kind::Object) pushRecord(record_, std::move(fields));
    return true;
  }

  bool wrongField(const char* record, const Field& field, const Event& e, const char* want) {
    fieldMismatch(e.kind, record, field.key, want);
    return skip(e);
  }

  bool fieldValue(const char* record, const Field& field, const Event& e) {
    if (e.kind == Kind::Null) return true;  // leaves the field as it is
    return std::visit(
        [&](auto& target) -> bool {
          using T = std::remove_cvref_t<decltype(target)>;
          if constexpr (std::is_same_v<T, NestedRecord>) {
            if (e.kind != Kind::Object) {
              mismatch(e.kind, fmt::format("{} value", target.record));
              return skip(e);
            }
            pushRecord(target.record, target.open());
          } else if constexpr (std::is_same_v<T, std::string*>) {
            if (e.kind != Kind::String) return wrongField(record, field, e, "string");
            *target = std::move(*e.s);
          } else if constexpr (std::is_same_v<T, int64_t*>) {
            if (e.kind == Kind::Int) {
              *target = e.i;
            } else if (e.kind == Kind::Uint &&
                       e.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
              *target = static_cast<int64_t>(e.u);
            } else {
              return wrongField(record, field, e, "int64");
            }
          } else if constexpr (std::is_same_v<T, bool*>) {
            if (e.kind != Kind::Bool) return wrongField(record, field, e, "bool");
            *target = e.b;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
            if (e.kind != Kind::Array) return wrongField(record, field, e, "[]string");
            target->clear();
            pushField(Frame::Kind::TextList, record, field.key, target);
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>*>) {
            if (e.kind != Kind::Object) return wrongField(record, field, e, "map[string]string");
            target->clear();
            pushField(Frame::Kind::TextMap, record, field.key, target);
          } else {
            static_assert(std::is_same_v<T, std::map<std::string, json>*>);
            if (e.kind != Kind::Object) {
              return wrongField(record, field, e, "map[string]interface {}");
            }
            target->clear();
            pushField(Frame::Kind::AnyMap, record, field.key, target, true);
          }
          return true;
        },
        field.out);
  }

  bool close() {
    --depth_;
    frames_.pop_back();
    return true;
  }

  const Mode mode_;
  const char* const record_;
  std::vector<Frame> frames_;
  std::vector<Field> topFields_;
  const char* label_ = "";
  size_t maxEntries_ = 0;
  const std::function<std::vector<Field>()>* add_ = nullptr;
  json root_;
  int depth_ = 0;
  size_t values_ = 0;
  size_t entries_ = 0;
  std::string mismatch_;              // the first value of the wrong type
  std::optional<base::Error> fatal_;  // not JSON, or past a bound: the parse stopped
};

}  // namespace

base::Result<json> ParseFirstValue(std::string_view body) {
  Decoder d(Decoder::Mode::Tree, "");
  if (auto st = d.run(body); !st) return base::Fail(st.error());
  return std::move(d.root());
}

base::Status DecodeRecord(std::string_view body, const char* record, std::vector<Field> fields) {
  Decoder d(Decoder::Mode::Record, record);
  d.setFields(std::move(fields));
  return d.run(body);
}

base::Status DecodeRecordList(std::string_view body, const char* record, const char* label,
                              size_t maxEntries, const std::function<std::vector<Field>()>& add) {
  Decoder d(Decoder::Mode::List, record);
  d.setList(label, maxEntries, &add);
  return d.run(body);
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
