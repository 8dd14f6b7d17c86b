#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/junos/xml_scan.h"
#include "internal/drivers/redact.h"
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

std::string redactSecrets(std::string_view text) {
  // Statements (set form, curly form, text escaped in XML) and the secret elements of XML, by
  // the rule every driver shares.
  return drivers::RedactSecrets(text, drivers::BareValue::ToBlank, drivers::Markup::kXml);
}

}  // namespace nimbrook::junos
