#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/junos/xml_scan.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

namespace {

bool hasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Go's strings.Fields, stopping after the word wanted.
std::string_view fieldAt(std::string_view line, size_t index) {
  size_t i = 0, n = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (n++ == index) return line.substr(start, i - start);
  }
  return {};
}

}  // namespace

bool isManagedJunosName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"nbrk-", "NBRK-", "PEER-",
                                                                "PFX-",  "COM-",  "CAT-"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return hasPrefix(name, p); });
}

bool isCountedManagedName(std::string_view name) {
  return hasPrefix(name, "nbrk-") || hasPrefix(name, "NBRK-") || hasPrefix(name, "PEER-");
}

std::string deleteStatementsFor(std::string_view reply) {
  std::string out;
  for (std::string_view kind :
       {"policy-statement", "prefix-list", "route-filter-list", "community", "as-path-group"}) {
    for (const auto& block : xmlscan::blocks(reply, kind)) {
      const std::string value = xmlscan::valueString(block, "name");
      std::string_view name = base::TrimSpace(value);
      if (!isManagedJunosName(name)) continue;
      out.append("delete policy-options ").append(kind).append(" ").append(name).append("\n");
    }
  }
  return out;
}

bool hasConfigChanges(std::string_view reply) {
  size_t from = 0;
  while (from <= reply.size()) {
    size_t nl = reply.find('\n', from);
    if (nl == std::string_view::npos) nl = reply.size();
    std::string_view line = base::TrimSpace(reply.substr(from, nl - from));
    from = nl + 1;
    if (line.empty()) continue;
    if (hasPrefix(line, "set ") || hasPrefix(line, "delete ") || hasPrefix(line, "deactivate ") ||
        hasPrefix(line, "activate ")) {
      return true;
    }
    if ((line[0] == '+' || line[0] == '-') && !(line.size() > 1 && line[1] == '<')) return true;
  }
  return false;
}

int64_t countLines(std::string_view text) {
  text = base::TrimSpace(text);
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

Strings missingPolicies(std::string_view configText, std::string_view running) {
  constexpr std::string_view kPrefix = "set policy-options policy-statement ";
  Strings missing;
  std::unordered_map<std::string_view, bool> present;  // one search per distinct name
  size_t from = 0;
  while (from <= configText.size()) {
    size_t nl = configText.find('\n', from);
    if (nl == std::string_view::npos) nl = configText.size();
    std::string_view line = configText.substr(from, nl - from);
    from = nl + 1;
    if (!hasPrefix(line, kPrefix)) continue;
    std::string_view name = fieldAt(line, 3);
    if (name.empty()) continue;
    auto it = present.find(name);
    if (it == present.end()) {
      auto found = std::search(running.begin(), running.end(),
                               std::boyer_moore_horspool_searcher(name.begin(), name.end()));
      it = present.emplace(name, found != running.end()).first;
    }
    if (!it->second) missing.emplace_back(name);
  }
  return missing;
}

// ---- secrets ----

namespace {

constexpr std::array<std::string_view, 5> kSecretWords = {
    "authentication-key", "encrypted-password", "simple-password", "secret", "pre-shared-key"};
constexpr std::string_view kRedacted = "[redacted]";

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The secret word at text[i] as a statement keyword: a whole word followed by a blank.
std::string_view wordAt(std::string_view text, size_t i) {
  if (i > 0 && isWordChar(text[i - 1])) return {};
  for (std::string_view w : kSecretWords) {
    if (text.compare(i, w.size(), w) == 0 && i + w.size() < text.size() &&
        isBlank(text[i + w.size()])) {
      return w;
    }
  }
  return {};
}

// The secret element opened at text[i] ("<word>" or "<word attr...>"); its word or empty.
std::string_view elementAt(std::string_view text, size_t i) {
  for (std::string_view w : kSecretWords) {
    if (text.compare(i + 1, w.size(), w) != 0) continue;
    size_t after = i + 1 + w.size();
    if (after < text.size() && (text[after] == '>' || isBlank(text[after]))) return w;
  }
  return {};
}

size_t skipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && isBlank(text[i])) ++i;
  return i;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<') {
      std::string_view w = elementAt(text, i);
      if (w.empty()) {
        out.push_back(c);
        ++i;
        continue;
      }
      size_t gt = text.find('>', i);
      if (gt == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out.append(text.substr(i, gt + 1 - i));
      if (text[gt - 1] == '/') {  // self-closing: no value
        i = gt + 1;
        continue;
      }
      std::string close = "</";
      close.append(w).push_back('>');
      size_t end = text.find(close, gt + 1);
      if (end == std::string_view::npos) end = text.find('<', gt + 1);
      if (end == std::string_view::npos) end = text.size();
      out.append(kRedacted);
      i = end;
      continue;
    }
    std::string_view w =
        (c == 'a' || c == 'e' || c == 's' || c == 'p') ? wordAt(text, i) : std::string_view();
    if (w.empty()) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t v = skipBlanks(text, i + w.size());
    if (w == "pre-shared-key") {
      for (std::string_view form : {"ascii-text", "hexadecimal"}) {
        if (text.compare(v, form.size(), form) == 0 && v + form.size() < text.size() &&
            isBlank(text[v + form.size()])) {
          v = skipBlanks(text, v + form.size());
          break;
        }
      }
    }
    out.append(text.substr(i, v - i));
    i = v;
    if (i >= text.size() || text[i] == '\n' || text[i] == '\r' || text[i] == ';') continue;
    if (text[i] == '"' || text.compare(i, 6, "&quot;") == 0) {
      const bool entity = text[i] != '"';
      std::string_view quote = entity ? "&quot;" : "\"";
      size_t j = i + quote.size();
      while (j < text.size() && text[j] != '\n') {
        if (!entity && text[j] == '\\') {
          j += 2;
          continue;
        }
        if (text.compare(j, quote.size(), quote) == 0) break;
        ++j;
      }
      out.append(quote).append(kRedacted).append(quote);
      if (j < text.size() && text.compare(j, quote.size(), quote) == 0) j += quote.size();
      i = std::min(j, text.size());
      continue;
    }
    size_t j = i;
    while (j < text.size() && !isSpace(text[j]) && text[j] != ';' && text[j] != '<') ++j;
    out.append(kRedacted);
    i = j;
  }
  return out;
}

}  // namespace nimbrook::junos
