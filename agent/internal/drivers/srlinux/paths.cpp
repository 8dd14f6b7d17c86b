#include "internal/drivers/srlinux/paths.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/drivers/srlinux/models_internal.h"

namespace nimbrook::srlinux {

namespace {

using JSON = nlohmann::json;

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A key leaf as text: strings as they are, booleans as words, integers in plain decimal,
// other numbers in their shortest form with an exponent outside 1e-4..1e6.
std::string leafText(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string:
      return v.get<std::string>();
    case JSON::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case JSON::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case JSON::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case JSON::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return std::to_string(int64_t(d));
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string sci(buf, r.ptr);
      auto epos = sci.find('e');
      int exp = epos == std::string::npos ? 0 : std::atoi(sci.c_str() + epos + 1);
      if (exp >= -4 && exp < 6) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        return std::string(buf, r.ptr);
      }
      return sci;
    }
    default:
      return {};  // never equal to a key text of a real entry: objects, arrays, null
  }
}

std::string_view afterLastColon(std::string_view s) {
  auto p = s.rfind(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

}  // namespace

base::Result<GNMIPath> parseGNMIPath(std::string_view raw) {
  std::string_view p = trimSpace(raw);
  GNMIPath out;
  PathElem cur;
  bool hasKey = false;
  auto close = [&] {
    if (!cur.name.empty() || hasKey) out.elems.push_back(std::move(cur));
    cur = PathElem{};
    hasKey = false;
  };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      close();
    } else if (c == '[') {
      auto end = p.find(']', i + 1);
      if (end == std::string_view::npos) {
        return base::Failf("unbalanced [ in path {}", base::Quote(raw));
      }
      std::string_view content = p.substr(i + 1, end - i - 1);
      auto eq = content.find('=');
      if (eq == std::string_view::npos) {
        return base::Failf("bad key {} in path {}", base::Quote(content), base::Quote(raw));
      }
      cur.keys[std::string(content.substr(0, eq))] = std::string(content.substr(eq + 1));
      hasKey = true;
      i = end;
    } else {
      cur.name.push_back(c);
    }
  }
  close();
  return out;
}

std::pair<std::string, std::string> splitParent(std::string_view path) {
  int depth = 0;
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '/' && depth == 0) {
      last = i;
    }
  }
  if (last != std::string_view::npos && last >= 1) {
    return {std::string(path.substr(0, last)), std::string(path.substr(last + 1))};
  }
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return {"/", std::string(rest)};
}

bool entryPresent(std::string_view parent, std::string_view list, const KeyMap& keys) {
  if (!base::JSONDepthWithin(parent, kMaxJSONDepth)) return false;
  JSON doc = JSON::parse(parent, nullptr, false);
  if (!doc.is_object()) return false;
  const JSON* arr = nullptr;
  for (auto& [k, v] : doc.items()) {
    if (afterLastColon(k) == list) {
      arr = &v;
      break;
    }
  }
  if (arr == nullptr || !arr->is_array()) return false;
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    bool match = true;
    for (const auto& [name, want] : keys) {
      auto it = el.find(name);
      if (it == el.end() || leafText(*it) != want) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

bool keyOnlyBody(std::string_view body, const KeyMap& keys) {
  if (keys.empty() || !base::JSONDepthWithin(body, kMaxJSONDepth)) return false;
  JSON doc = JSON::parse(body, nullptr, false);
  if (!doc.is_object()) return false;
  for (auto& [k, v] : doc.items()) {
    (void)v;
    if (!keys.contains(k)) return false;
  }
  return true;
}

std::string stripModulePrefixes(std::string_view json) {
  // Decoded first (without building a tree), so text that is not JSON comes back unchanged.
  // nlohmann's accept() is the judge; simdjson's much faster check stands in for it when no
  // string holds an escape or a control byte (seen by the copy loop below), the only places
  // where simdjson accepts more.
  const bool fast = internal::simdjsonAccepts(json, kMaxJSONDepth);
  if (!fast && (!base::JSONDepthWithin(json, kMaxJSONDepth) || !JSON::accept(json))) {
    return std::string(json);
  }
  bool doubt = false;  // a string with an escape or a control byte
  // One pass over valid JSON: a string followed by ":" is a member name and loses everything
  // up to its last ":"; all other bytes are copied, so numbers keep their literal form.
  std::string out;
  out.reserve(json.size() + kReplyPadding);
  const size_t n = json.size();
  size_t i = 0;
  while (i < n) {
    char c = json[i];
    if (c != '"') {
      size_t next = json.find('"', i);
      if (next == std::string_view::npos) next = n;
      out.append(json.substr(i, next - i));
      i = next;
      continue;
    }
    size_t j = i + 1;
    bool escaped = false;
    while (j < n && json[j] != '"') {
      if (json[j] == '\\') {
        escaped = doubt = true;
        ++j;
      } else if (static_cast<unsigned char>(json[j]) < 0x20) {
        doubt = true;
      }
      ++j;
    }
    // The JSON reader stops at a NUL byte, so text after one was never checked and may hold
    // an unterminated string: keep the rest as written.
    if (j >= n) {
      out.append(json.substr(i));
      break;
    }
    std::string_view str = json.substr(i + 1, j - i - 1);
    size_t k = j + 1;
    while (k < n && (json[k] == ' ' || json[k] == '\t' || json[k] == '\n' || json[k] == '\r')) ++k;
    if (k < n && json[k] == ':') {
      if (escaped) {
        // An escaped name ("\u003a" is a colon too): decode, cut, encode again.
        JSON name = JSON::parse(json.substr(i, j - i + 1), nullptr, false);
        std::string plain = name.is_string() ? name.get<std::string>() : std::string(str);
        out += JSON(std::string(afterLastColon(plain)))
                   .dump(-1, ' ', false, JSON::error_handler_t::replace);
      } else {
        out += '"';
        out.append(afterLastColon(str));
        out += '"';
      }
    } else {
      out.append(json.substr(i, j - i + 1));
    }
    i = j + 1;
  }
  if (fast && doubt && !JSON::accept(json)) return std::string(json);
  return out;
}

}  // namespace nimbrook::srlinux
