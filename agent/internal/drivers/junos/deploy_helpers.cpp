#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/drift.h"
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

namespace {

bool tagEnds(char c) { return c == '>' || c == '/' || isSpace(c); }

// The five predefined entities decoded; any other "&" stays as it is.
std::string decodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [ent, ch] : kEntities) {
        if (s.substr(i).starts_with(ent)) {
          out.push_back(ch);
          i += ent.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// The text of the element's first child when that child is <name>: an element's own name,
// never a name further down (a term's, a prefix-list item's). nullopt when it has none.
std::optional<std::string> ownName(std::string_view block, size_t tagSize) {
  if (block.size() <= tagSize + 1 || !tagEnds(block[tagSize + 1])) return std::nullopt;
  size_t gt = block.find('>', tagSize + 1);
  if (gt == std::string_view::npos || block[gt - 1] == '/') return std::nullopt;
  size_t i = gt + 1;
  while (i < block.size() && isSpace(block[i])) ++i;
  std::string_view rest = block.substr(i);
  if (!rest.starts_with("<name") || rest.size() < 6 || !tagEnds(rest[5])) return std::nullopt;
  size_t open = rest.find('>');
  if (open == std::string_view::npos || rest[open - 1] == '/') return std::nullopt;
  size_t close = rest.find("</name>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return decodeEntities(base::TrimSpace(rest.substr(open + 1, close - open - 1)));
}

}  // namespace

Strings policyStatementNames(std::string_view reply) {
  constexpr std::string_view kTag = "policy-statement";
  Strings out;
  xmlscan::forEachBlock(reply, kTag, [&](std::string_view block, size_t) {
    if (auto name = ownName(block, kTag.size()); name && !name->empty()) {
      out.push_back(std::move(*name));
    }
  });
  return out;
}

Strings missingPolicies(std::string_view configText, std::string_view running) {
  constexpr std::string_view kPrefix = "set policy-options policy-statement ";
  Strings missing;
  // Whole names as the reply's elements carry them: "nbrk-in" is not present because
  // "nbrk-in-transit", or a prefix list of that name, is.
  const Strings names = policyStatementNames(running);
  const std::unordered_set<std::string_view> present(names.begin(), names.end());
  size_t from = 0;
  while (from <= configText.size()) {
    size_t nl = configText.find('\n', from);
    if (nl == std::string_view::npos) nl = configText.size();
    std::string_view line = configText.substr(from, nl - from);
    from = nl + 1;
    if (!hasPrefix(line, kPrefix)) continue;
    std::string_view name = fieldAt(line, 3);
    if (name.empty()) continue;
    if (!present.contains(name)) missing.emplace_back(name);
  }
  return missing;
}

// ---- the cancel-rollback guard ----

namespace {

// The kinds of policy-options object a deploy's clean-out deletes (deleteStatementsFor).
bool purgedKind(std::string_view kind) {
  for (std::string_view k :
       {"policy-statement", "prefix-list", "route-filter-list", "community", "as-path-group"}) {
    if (kind == k) return true;
  }
  return false;
}

std::string_view localName(const char* name) {
  std::string_view n(name);
  if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

}  // namespace

namespace {

// The policy-options objects of the five purged kinds a reply holds, as "KIND NAME", each once
// in document order; only managed names when managedOnly. nullopt when the reply is not XML.
std::optional<Strings> policyObjectsOf(std::string_view reply, bool managedOnly) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(reply.data(), reply.size(),
                                      pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol,
                                      pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  Strings out;
  std::unordered_set<std::string> seen;
  // Only the objects themselves, each a child of policy-options: a term's "from prefix-list"
  // names a list without defining it.
  std::vector<pugi::xml_node> stack{doc};
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    if (localName(node.name()) != "policy-options") {
      for (const pugi::xml_node& c : node.children()) {
        if (c.type() == pugi::node_element) stack.push_back(c);
      }
      continue;
    }
    for (const pugi::xml_node& obj : node.children()) {
      if (obj.type() != pugi::node_element || !purgedKind(localName(obj.name()))) continue;
      for (const pugi::xml_node& n : obj.children()) {
        if (n.type() != pugi::node_element || localName(n.name()) != "name") continue;
        std::string name(base::TrimSpace(n.child_value()));
        if (name.empty() || (managedOnly && !isManagedJunosName(name))) break;
        std::string key = fmt::format("{} {}", localName(obj.name()), name);
        if (seen.insert(key).second) out.push_back(std::move(key));
        break;
      }
    }
  }
  return out;
}

// The objects of the five purged kinds the text's lines of the verb ("set", "delete") name,
// as "KIND NAME", each once in order. A delete removes the object only when it names nothing
// below it (a term, a member); a set of anything below an object defines it.
Strings linePolicyObjects(std::string_view configText, std::string_view verb, bool managedOnly) {
  Strings out;
  std::unordered_set<std::string> seen;
  size_t from = 0;
  while (from <= configText.size()) {
    size_t nl = configText.find('\n', from);
    if (nl == std::string_view::npos) nl = configText.size();
    const std::string_view line = configText.substr(from, nl - from);
    from = nl + 1;
    if (fieldAt(line, 0) != verb || fieldAt(line, 1) != "policy-options") continue;
    if (verb == "delete" && !fieldAt(line, 4).empty()) continue;
    const std::string_view kind = fieldAt(line, 2);
    std::string_view name = fieldAt(line, 3);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    if (name.empty() || !purgedKind(kind) || (managedOnly && !isManagedJunosName(name))) continue;
    std::string key = fmt::format("{} {}", kind, name);
    if (seen.insert(key).second) out.push_back(std::move(key));
  }
  return out;
}

}  // namespace

std::optional<Strings> managedPolicyObjects(std::string_view reply) {
  return policyObjectsOf(reply, true);
}

Strings artifactPolicyObjects(std::string_view configText) {
  return linePolicyObjects(configText, "set", true);
}

std::string postDeployMismatch(std::string_view reply, std::string_view artifactText,
                               std::string_view purgeText) {
  if (base::TrimSpace(reply).empty()) {
    return "the policy-options read to check the deploy came back empty";
  }
  const auto held = policyObjectsOf(reply, false);
  if (!held) return "the policy-options read to check the deploy is not XML";
  const std::unordered_set<std::string> have(held->begin(), held->end());
  const Strings set = linePolicyObjects(artifactText, "set", false);
  for (const auto& o : set) {
    if (!have.contains(o)) {
      return drivers::NotOnDevice("policy-options " + o);
    }
  }
  // A removal the artifact's own set lines put back is no removal.
  const std::unordered_set<std::string> setAgain(set.begin(), set.end());
  Strings removed = linePolicyObjects(purgeText, "delete", false);
  for (auto& o : linePolicyObjects(artifactText, "delete", false)) removed.push_back(std::move(o));
  for (const auto& o : removed) {
    if (!setAgain.contains(o) && have.contains(o)) {
      return drivers::StillOnDevice("policy-options " + o);
    }
  }
  return "";
}

// ---- commit history ----

namespace {

// The number the digits at the start of s spell (at most 12 of them, so that nothing
// overflows, even as minutes turned into seconds); -1 when there are none.
int64_t leadingNumber(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && i < 12 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
  return i == 0 ? -1 : n;
}

// The element's text whatever attributes its opening tag carries ("<date-time
// junos:seconds=...>"), trimmed; empty when it is missing.
std::string textOf(std::string_view block, std::string_view tag) {
  std::string open = "<";
  open.append(tag);
  for (size_t at = xmlscan::find(block, open); at != std::string_view::npos;
       at = xmlscan::find(block, open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= block.size() || !tagEnds(block[after])) continue;
    const size_t gt = block.find('>', after);
    if (gt == std::string_view::npos || block[gt - 1] == '/') return "";
    const size_t close = xmlscan::find(block, "</" + std::string(tag) + ">", gt);
    if (close == std::string_view::npos) return "";
    return decodeEntities(base::TrimSpace(block.substr(gt + 1, close - gt - 1)));
  }
  return "";
}

// Whether the block holds the element, empty ("<tag/>") or not, whatever its attributes.
bool hasElement(std::string_view block, std::string_view tag) {
  std::string open = "<";
  open.append(tag);
  for (size_t at = xmlscan::find(block, open); at != std::string_view::npos;
       at = xmlscan::find(block, open, at + 1)) {
    const size_t after = at + open.size();
    if (after < block.size() && tagEnds(block[after])) return true;
  }
  return false;
}

int64_t secondsOf(std::string_view block, std::string_view tag) {
  const std::string v = netconf::extractAttrValue(block, tag, "junos:seconds");
  return std::max<int64_t>(leadingNumber(base::TrimSpace(v)), 0);
}

}  // namespace

CommitHistory parseCommitHistory(std::string_view reply) {
  CommitHistory h;
  std::string_view newest;
  int64_t newestSeq = -1;
  xmlscan::forEachBlock(reply, "commit-history", [&](std::string_view block, size_t) {
    if (block.size() <= 15 || !tagEnds(block[15])) return;
    const int64_t seq = leadingNumber(textOf(block, "sequence-number"));
    // Newest first, as the router lists them; a numbered entry of a lower number is newer.
    if (newest.empty() || (seq >= 0 && (newestSeq < 0 || seq < newestSeq))) {
      newest = block;
      newestSeq = seq;
    }
    h.HasEntries = true;
  });
  if (newest.empty()) return h;
  // "rollback in N mins" where the text gives it: the comment, the log, or the marker's own text.
  constexpr std::string_view kRollbackIn = "rollback in";
  auto minutesIn = [&](const std::string& text) -> int64_t {
    const size_t at = text.find(kRollbackIn);
    if (at == std::string::npos) return 0;
    return std::max<int64_t>(
        leadingNumber(base::TrimSpace(std::string_view(text).substr(at + kRollbackIn.size()))), 0);
  };
  std::string comment = textOf(newest, "comment");
  if (comment.empty()) comment = textOf(newest, "log");
  constexpr std::string_view kComment = "commit confirmed, rollback in";
  const bool commented = comment.find(kComment) != std::string::npos && minutesIn(comment) > 0;
  const bool marked = hasElement(newest, "commit-confirmed");
  if (!commented && !marked) return h;
  PendingCommit p;
  p.User = textOf(newest, "user");
  p.Client = textOf(newest, "client");
  p.DateTime = textOf(newest, "date-time");
  p.CommittedAt = secondsOf(newest, "date-time");
  p.Minutes = commented ? minutesIn(comment) : minutesIn(textOf(newest, "commit-confirmed"));
  p.Marked = marked;
  h.Pending = std::move(p);
  return h;
}

int64_t ConfirmWindowEnd(const PendingCommit& p) {
  if (p.CommittedAt <= 0 || p.Minutes <= 0) return 0;
  return p.CommittedAt + p.Minutes * 60;
}

int64_t parseRouterTime(std::string_view reply) {
  std::string_view block = xmlscan::value(reply, "current-time");
  return block.empty() ? 0 : secondsOf(block, "date-time");
}

// ---- secrets ----

std::string redactSecrets(std::string_view text) {
  // Statements (set form, curly form, text escaped in XML) and the secret elements of XML, by
  // the rule every driver shares.
  return drivers::RedactSecrets(text, drivers::BareValue::ToBlank, drivers::Markup::kXml);
}

}  // namespace nimbrook::junos
