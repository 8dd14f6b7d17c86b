#include "internal/netconf/xml_text.h"

#include <re2/re2.h>

#include "internal/base/text.h"

namespace nimbrook::netconf {

namespace {

// Built by appending: GCC 12 reports a false overlap for `"<" + std::string(tag)` at -O2.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

std::vector<std::string> splitXMLBlocks(std::string_view text, std::string_view tag) {
  std::vector<std::string> blocks;
  const std::string open = join("<", tag);
  const std::string close = join("</", tag, ">");
  size_t from = 0;
  for (;;) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) break;
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) break;
    end += close.size();
    blocks.emplace_back(text.substr(start, end - start));
    from = end;
  }
  return blocks;
}

std::string extractXMLValue(std::string_view text, std::string_view tag) {
  const std::string open = join("<", tag, ">");
  const std::string close = join("</", tag, ">");
  size_t start = text.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end - start));
}

bool parseDecimalInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t extractXMLInt(std::string_view text, std::string_view tag) {
  std::string v = extractXMLValue(text, tag);
  int64_t n = 0;
  if (!parseDecimalInt64(base::TrimSpace(v), &n)) return 0;
  return n;
}

std::vector<std::string> extractAllTagValues(std::string_view text, std::string_view tag) {
  std::vector<std::string> values;
  const std::string open = join("<", tag);
  const std::string close = join("</", tag, ">");
  size_t from = 0;
  for (;;) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) break;
    size_t after = start + open.size();
    if (after >= text.size()) break;
    char c = text[after];
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '/') {
      from = after;
      continue;
    }
    size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) break;
    if (text[gt - 1] == '/') {
      from = gt + 1;
      continue;
    }
    size_t end = text.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    values.emplace_back(text.substr(gt + 1, end - gt - 1));
    from = end + close.size();
  }
  return values;
}

std::string extractAttrValue(std::string_view text, std::string_view tag, std::string_view attr) {
  size_t start = text.find(join("<", tag));
  if (start == std::string_view::npos) return "";
  size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return "";
  std::string_view open = text.substr(start, gt - start + 1);
  const std::string key = join(attr, "=\"");
  size_t at = open.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  size_t quote = open.find('"', at);
  if (quote == std::string_view::npos) return "";
  return std::string(open.substr(at, quote - at));
}

std::string normalizeJunosPeerAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t plus = t.find('+');
  if (plus != std::string_view::npos) t = t.substr(0, plus);
  return std::string(t);
}

std::string junosInterfaceKind(std::string_view name) {
  if (name.find('.') != std::string_view::npos) return "subinterface";
  if (name.starts_with("ae")) return "lag";
  if (name.starts_with("lo")) return "loopback";
  if (name.starts_with("fxp")) return "mgmt";
  return "physical";
}

std::string collapse(std::string_view text) {
  static const RE2 kSpaceRun("\\s+");
  std::string s(text);
  RE2::GlobalReplace(&s, kSpaceRun, " ");
  return std::string(base::TrimSpace(s));
}

void AppendEscapedXMLText(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      default:
        continue;
    }
    out.append(text, from, i - from);
    out += ref;
    from = i + 1;
  }
  out.append(text, from);
}

std::string EscapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedXMLText(out, text);
  return out;
}

}  // namespace nimbrook::netconf
