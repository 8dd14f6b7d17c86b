/*
 * Writes compact JSON piece by piece, either into a caller's string or by counting bytes only.
 * Every emitting method goes through put, which always adds to the count, and through separate,
 * which reads the comma_ flag to put commas between siblings. escaped checks UTF-8 against the
 * leadOf table and escapes control characters. value walks either nlohmann tree with its keys
 * sorted and sends every number through number. WriteEvent builds one event body from these,
 * handing the writer to a payload callback between fixed keys.
 */
#include "internal/schemas/envelope/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/schemas/envelope/envelope.h"

namespace nimbrook::envelope {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes a well-formed UTF-8 sequence has after its lead byte, and the range its second
// byte must fall in (which rules out overlong forms, surrogates and code points past
// U+10FFFF); 0 for a byte that cannot lead.
struct Lead {
  int more = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// Example: 0xE0 needs two more bytes with the second in A0..BF, so the overlong E0 80 80 fails at
// its second byte; 0xC0, 0xC1, 0xF5..0xFF and the continuation bytes 80..BF all fall through to
// zero.
Lead leadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

}  // namespace

void Writer::put(std::string_view s) {
  // The count grows even when out_ is null, so size() in counting mode equals the length a real
  // write gives.
  size_ += s.size();
  if (out_ != nullptr) out_->append(s);
}

void Writer::put(char c) {
  ++size_;
  if (out_ != nullptr) out_->push_back(c);
}

void Writer::separate() {
  // comma_ is false right after an opening bracket or a key and true after any finished value, so
  // only siblings get a comma.
  if (comma_) put(',');
}

void Writer::BeginObject() {
  separate();
  put('{');
  comma_ = false;
}

void Writer::EndObject() {
  put('}');
  comma_ = true;
}

void Writer::BeginArray() {
  separate();
  put('[');
  comma_ = false;
}

void Writer::EndArray() {
  put(']');
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  separate();
  escaped(key);
  put(':');
  // Left false so the value after the colon gets no comma.
  comma_ = false;
}

void Writer::String(std::string_view s) {
  separate();
  escaped(s);
  comma_ = true;
}

void Writer::Int(int64_t v) {
  separate();
  char buf[24];
  // 24 bytes hold the longest int64 text (20 characters for the minimum), so to_chars cannot run
  // out of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  put(std::string_view(buf, size_t(end - buf)));
  comma_ = true;
}

void Writer::Bool(bool v) {
  separate();
  put(v ? std::string_view("true") : std::string_view("false"));
  comma_ = true;
}

void Writer::Null() {
  separate();
  put(std::string_view("null"));
  comma_ = true;
}

void Writer::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  EndArray();
}

// As Dump escapes: a sequence that breaks off is one U+FFFD, and the byte that broke it is
// read again as the start of what follows; a byte that cannot begin a character is one U+FFFD.
void Writer::escaped(std::string_view s) {
  put('"');
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet written, all to be copied as they are
  // Copies the pending unchanged stretch in a single put, before anything replaced or escaped is
  // written.
  auto flush = [&](size_t to) {
    if (to > run) put(s.substr(run, to - run));
  };
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Lead l = leadOf(c);
      if (l.more == 0) {
        flush(i);
        put(kReplacement);
        run = ++i;
        continue;
      }
      // k counts the continuation bytes that are present and valid, stopping at the first missing
      // or wrong one.
      int k = 1;
      for (; k <= l.more; ++k) {
        if (i + size_t(k) >= n) break;
        const auto b = static_cast<unsigned char>(s[i + size_t(k)]);
        const bool ok = k == 1 ? (b >= l.lo && b <= l.hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
      }
      // Example: E2 82 followed by a space accepts 0x82, rejects the space, so k is 2; one U+FFFD
      // replaces E2 82 and the space is read again. E2 82 at the very end stops at k 2 too,
      // because i + 2 reaches n.
      if (k <= l.more) {
        flush(i);
        put(kReplacement);
        i += size_t(k);
        run = i;
        continue;
      }
      // A complete character stays in the pending stretch and is copied as is.
      i += size_t(l.more) + 1;
      continue;
    }
    // Bytes from 0x20 up, 0x7F included, go out unescaped unless they are a quote or a backslash.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        put(std::string_view("\\\""));
        break;
      case '\\':
        put(std::string_view("\\\\"));
        break;
      case '\b':
        put(std::string_view("\\b"));
        break;
      case '\t':
        put(std::string_view("\\t"));
        break;
      case '\n':
        put(std::string_view("\\n"));
        break;
      case '\f':
        put(std::string_view("\\f"));
        break;
      case '\r':
        put(std::string_view("\\r"));
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(u, sizeof(u)));
      }
    }
    run = ++i;
  }
  flush(n);
  put('"');
}

// Through a double, as the core's readers take every number.
base::Status Writer::number(double d) {
  // Non-finite values have no JSON text, so they fail before anything is written for this number.
  if (!std::isfinite(d)) {
    return base::Failf("json: unsupported value: {}",
                       std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  }
  // Integral doubles print without a fraction; -0.0 equals its trunc and prints as 0.
  if (d == std::trunc(d)) {
    // The int64 range is [-2^63, 2^63). int64 max rounds up to 2^63 as a double, misses this range
    // and prints through the unsigned branch as 9223372036854775808.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      Int(static_cast<int64_t>(d));
      return base::Ok();
    }
    // uint64 max rounds to 2^64 as a double, fails this test and falls through to the double text
    // 1.8446744073709552e+19.
    if (d >= 0 && d < 18446744073709551616.0) {
      separate();
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), static_cast<uint64_t>(d));
      put(std::string_view(buf, size_t(end - buf)));
      comma_ = true;
      return base::Ok();
    }
  }
  separate();
  // Fractions and values past 2^64 take nlohmann's double text, for example 1e+300.
  put(nlohmann::json(d).dump());
  comma_ = true;
  return base::Ok();
}

template <class J>
base::Status Writer::value(const J& v) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::object: {
      BeginObject();
      const auto& obj = v.template get_ref<const typename J::object_t&>();
      if constexpr (std::is_same_v<J, nlohmann::json>) {
        for (const auto& [k, e] : obj) {  // a std::map: already in byte order
          Key(k);
          // A failure in a nested value returns at once and leaves the object unclosed.
          if (auto st = value(e); !st) return st;
        }
      } else {
        // ordered_json keeps insertion order, so entries are sorted here through pointers, with
        // std::string's byte-wise comparison and no copies.
        std::vector<const typename J::object_t::value_type*> sorted;
        sorted.reserve(obj.size());
        for (const auto& kv : obj) sorted.push_back(&kv);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* kv : sorted) {
          Key(kv->first);
          if (auto st = value(kv->second); !st) return st;
        }
      }
      EndObject();
      return base::Ok();
    }
    case T::array:
      BeginArray();
      for (const auto& e : v) {
        if (auto st = value(e); !st) return st;
      }
      EndArray();
      return base::Ok();
    case T::string:
      String(v.template get_ref<const std::string&>());
      return base::Ok();
    case T::boolean:
      Bool(v.template get<bool>());
      return base::Ok();
    case T::null:
      Null();
      return base::Ok();
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      // Every numeric kind becomes a double first, so integers past 2^53 lose precision:
      // 9007199254740993 becomes 9007199254740992.
      return number(v.template get<double>());
    default:  // binary and discarded values: as Dump writes them
      separate();
      put(v.dump(-1, ' ', false, J::error_handler_t::replace));
      comma_ = true;
      return base::Ok();
  }
}

base::Status Writer::Value(const nlohmann::json& v) { return value(v); }
base::Status Writer::Value(const nlohmann::ordered_json& v) { return value(v); }

base::Status WriteEvent(Writer& w, std::string_view agentID, const PayloadFunc& payload,
                        base::WallTime at, std::string_view type) {
  // The keys go out in ascending byte order, which makes the body equal to the Dump of a sorted
  // tree.
  w.BeginObject();
  w.Key("agent_id");
  w.String(agentID);
  w.Key("payload");
  // The callback must write exactly one value; if it fails, its status is returned with the object
  // still open.
  if (auto st = payload(w); !st) return st;
  w.Key("schema_version");
  w.Int(kSchemaVersion);
  w.Key("timestamp");
  w.String(base::FormatRFC3339Nano(at));
  w.Key("type");
  w.String(type);
  w.EndObject();
  return base::Ok();
}

}  // namespace nimbrook::envelope
