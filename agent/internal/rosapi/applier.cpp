#include <chrono>

#include "internal/base/text.h"
#include "internal/rosapi/rosapi.h"

namespace nimbrook::rosapi {

using base::Error;
using base::Result;
using base::Status;

namespace {

std::optional<Error> joinErrors(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += msgs[i];
  }
  return Error(std::move(text));
}

Status fromOptional(const std::optional<Error>& e) {
  if (e) return base::Fail(*e);
  return {};
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

const std::string* firstTrapMessage(const std::vector<Sentence>& reply, bool* found) {
  static const std::string empty;
  for (const auto& s : reply) {
    if (s.Tag == "!trap") {
      *found = true;
      auto it = s.Attrs.find("message");
      return it == s.Attrs.end() ? &empty : &it->second;
    }
  }
  *found = false;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& OwnedCommentPaths() {
  static const std::vector<std::string> kPaths = {
      "/routing/bgp/connection", "/routing/bgp/template", "/routing/filter/community-list",
      "/ip/firewall/address-list", "/ipv6/firewall/address-list"};
  return kPaths;
}

std::vector<std::string> splitConfigLine(std::string_view raw) {
  const std::string line = base::ToValidUTF8(raw);
  std::vector<std::string> tokens;
  std::string cur;
  bool quoted = false;
  bool escaped = false;
  for (char c : line) {
    if (escaped) {
      cur.push_back(c);
      escaped = false;
      continue;
    }
    if (c == '\\' && quoted) {
      cur.push_back(c);
      escaped = true;
      continue;
    }
    if (c == '"') {
      cur.push_back(c);
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

findConditions parseFindConditions(const std::vector<std::string>& tokens) {
  findConditions out;
  for (const auto& t : tokens) {
    std::string_view s = t;
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    if (s.empty() || s == "find" || s == "where") continue;
    size_t tilde = s.find('~');
    size_t eq = s.find('=');
    size_t sep;
    bool sub;
    if (tilde != std::string_view::npos && (eq == std::string_view::npos || tilde < eq)) {
      sep = tilde;
      sub = true;
    } else {
      sep = eq;
      sub = false;
    }
    if (sep == std::string_view::npos || sep == 0) continue;
    out.insert_or_assign(std::string(s.substr(0, sep)),
                         findCondition{std::string(unquote(s.substr(sep + 1))), sub});
  }
  return out;
}

std::string ownedComment(std::string_view comment) {
  if (comment.empty()) return std::string(kMarker);
  if (comment.find("nbrk") != std::string_view::npos ||
      comment.find(kMarker) != std::string_view::npos)
    return std::string(comment);
  return "nimbrook. " + std::string(comment);
}

bool isAlreadyHaveErr(const Error& e) {
  return e.message().find("already have") != std::string::npos;
}

namespace {

// The lines of an export text that carry a command: trimmed, without blanks and comments.
std::vector<std::string_view> commandLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view line = base::TrimSpace(raw);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
  }
  return lines;
}

}  // namespace

Status Client::ApplyConfigText(std::string_view text) {
  for (auto line : commandLines(text)) {
    if (auto s = applyConfigLine(line); !s) {
      return base::Fail(base::wrap(s.error(), "apply line [{}]", line));
    }
  }
  return {};
}

Status Client::applyConfigLine(std::string_view line, bool keepComment) {
  auto tokens = splitConfigLine(line);
  if (tokens.size() < 4) return {};
  size_t verb = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "add" || tokens[i] == "set" || tokens[i] == "remove") {
      verb = i;
      break;
    }
  }
  if (verb == tokens.size() || verb == 0) return {};
  std::string path;
  for (size_t i = 0; i < verb; ++i) {
    if (i > 0) path.push_back('/');
    path += tokens[i];
  }
  const std::string& v = tokens[verb];
  std::vector<std::string> rest(tokens.begin() + long(verb) + 1, tokens.end());
  if (v == "remove") return removeWhere(path, parseFindConditions(rest));

  std::vector<std::string> words;
  std::optional<std::string> comment;
  for (const auto& t : rest) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(t).substr(0, eq);
    std::string_view value = unquote(std::string_view(t).substr(eq + 1));
    if (key == "comment") {
      comment = std::string(value);
      continue;
    }
    words.push_back(fmt::format("={}={}", key, value));
  }
  if (keepComment) {
    if (comment) words.push_back("=comment=" + *comment);
  } else if (path != "/routing/filter/num-list") {
    if (comment) {
      words.push_back("=comment=" + ownedComment(*comment));
    } else if (v == "add") {
      words.push_back("=comment=nimbrook");
    }
  }
  auto reply = RunArgs(path + "/" + v, words);
  if (!reply) {
    if (v == "add" && isAlreadyHaveErr(reply.error())) return {};
    return base::Fail(reply.error());
  }
  for (const auto& s : *reply) {
    if (s.Tag != "!trap") continue;
    const std::string& msg = Get(s.Attrs, "message");
    if (v == "add" && msg.find("already have") != std::string::npos) continue;
    return base::Failf("{}: {}", path, msg);
  }
  return {};
}

Status Client::removeWhere(const std::string& path, const findConditions& conds) {
  if (conds.empty()) return base::Failf("{}: remove [find] with no conditions refused", path);
  auto rows = Print(path + "/print");
  if (!rows) return base::Fail(base::wrap(rows.error(), "{}/print", path));
  std::vector<std::string> failures;
  for (const auto& row : *rows) {
    bool match = true;
    for (const auto& [key, c] : conds) {
      auto it = row.find(key);
      if (it == row.end()) {
        match = false;
        break;
      }
      bool ok = (c.Sub || key == "comment") ? it->second.find(c.Value) != std::string::npos
                                            : it->second == c.Value;
      if (!ok) {
        match = false;
        break;
      }
    }
    if (!match || !Has(row, ".id")) continue;
    const std::string& id = Get(row, ".id");
    // A refused remove left the row in place: it is that row's failure.
    if (auto r = Exec(path + "/remove", {"=.id=" + id}); !r) {
      failures.push_back(fmt::format("{} id={}: {}", path, id, r.error().message()));
    }
  }
  return fromOptional(joinErrors(failures));
}

namespace {
// The shared shape of the three clearing operations.
template <class Select, class Describe>
std::pair<int, std::optional<Error>> clearRows(Client& c, const std::string& print,
                                               const std::string& remove, Select select,
                                               Describe describe) {
  auto rows = c.Print(print);
  if (!rows) return {0, rows.error()};
  int removed = 0;
  std::vector<std::string> failures;
  for (const auto& row : *rows) {
    if (!select(row) || !Has(row, ".id")) continue;
    const std::string& id = Get(row, ".id");
    // A refused remove left the row in place: it is neither counted nor silent.
    if (auto r = c.Exec(remove, {"=.id=" + id}); !r) {
      failures.push_back(describe(row, id) + ": " + r.error().message());
    } else {
      ++removed;
    }
  }
  return {removed, joinErrors(failures)};
}
}  // namespace

std::pair<int, std::optional<Error>> Client::removeByComment(const std::string& path,
                                                             std::string_view marker) {
  return clearRows(
      *this, path + "/print", path + "/remove",
      [&](const Row& r) {
        auto it = r.find("comment");
        return it != r.end() && it->second.find(marker) != std::string::npos;
      },
      [&](const Row&, const std::string& id) { return fmt::format("{} id={}", path, id); });
}

std::pair<int, std::optional<Error>> Client::removeByChainPrefix(std::string_view prefix) {
  return clearRows(
      *this, "/routing/filter/rule/print", "/routing/filter/rule/remove",
      [&](const Row& r) {
        auto it = r.find("chain");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r, const std::string& id) {
        return fmt::format("filter rule chain={} id={}", Get(r, "chain"), id);
      });
}

std::pair<int, std::optional<Error>> Client::removeByListPrefix(std::string_view prefix) {
  return clearRows(
      *this, "/routing/filter/num-list/print", "/routing/filter/num-list/remove",
      [&](const Row& r) {
        auto it = r.find("list");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r, const std::string& id) {
        return fmt::format("num-list list={} id={}", Get(r, "list"), id);
      });
}

Status Client::RemoveByComment(const std::string& path, std::string_view marker) {
  return fromOptional(removeByComment(path, marker).second);
}
Status Client::RemoveByChainPrefix(std::string_view prefix) {
  return fromOptional(removeByChainPrefix(prefix).second);
}
Status Client::RemoveByListPrefix(std::string_view prefix) {
  return fromOptional(removeByListPrefix(prefix).second);
}

CleanupResult Client::Cleanup(std::string_view prefix, std::string_view marker,
                              const std::vector<std::string>& paths) {
  CleanupResult out;
  std::tie(out.ChainPrefixRemoved, out.ChainPrefixErr) = removeByChainPrefix(prefix);
  std::tie(out.ListPrefixRemoved, out.ListPrefixErr) = removeByListPrefix(prefix);
  for (const auto& p : paths) {
    auto [n, err] = removeByComment(p, marker);
    out.ByPath.push_back(PathCleanupResult{p, n, err});
  }
  return out;
}

Status Client::ApplySetConfig(std::string_view text) {
  auto r = Cleanup(kOwnedPrefix, kMarker, OwnedCommentPaths());
  if (r.ChainPrefixErr) {
    return base::Fail(base::wrap(*r.ChainPrefixErr,
                                 "filter-rule cleanup failed (removed {} before error)",
                                 r.ChainPrefixRemoved));
  }
  return ApplyConfigText(text);
}

RestoreResult Client::RestoreSetConfig(std::string_view text) {
  RestoreResult out;
  const std::vector<std::string_view> lines = commandLines(text);
  out.Lines = int(lines.size());
  auto r = Cleanup(kOwnedPrefix, kMarker, OwnedCommentPaths());
  if (r.ChainPrefixErr) {
    out.Failed = out.Lines;
    out.Errors.push_back(fmt::format("filter-rule cleanup failed (removed {} before error): {}",
                                     r.ChainPrefixRemoved, r.ChainPrefixErr->message()));
    return out;
  }
  out.Cleared = true;
  for (auto line : lines) {
    if (auto s = applyConfigLine(line, true); !s) {
      ++out.Failed;
      out.Errors.push_back(fmt::format("apply line [{}]: {}", line, s.error().message()));
    }
  }
  return out;
}

namespace {
Status directAdd(Client& c, std::string_view cmd, const std::vector<std::string>& words,
                 std::string_view what) {
  auto r = c.RunArgs(cmd, words);
  if (!r) return base::Fail(r.error());
  bool found = false;
  const std::string* msg = firstTrapMessage(*r, &found);
  if (found) return base::Failf("{}: {}", what, *msg);
  return {};
}
}  // namespace

Status Client::AddFilterRule(const std::map<std::string, std::string>& attrs) {
  std::vector<std::string> words;
  for (const auto& [k, v] : attrs) words.push_back(fmt::format("={}={}", k, v));
  return directAdd(*this, "/routing/filter/rule/add", words, "add filter rule");
}

Status Client::AddAddressListEntry(const std::string& list, const std::string& address,
                                   const std::string& comment) {
  return directAdd(*this, "/ip/firewall/address-list/add",
                   {"=list=" + list, "=address=" + address, "=comment=" + comment},
                   "add address-list entry");
}

Status Client::AddIPv6AddressListEntry(const std::string& list, const std::string& address,
                                       const std::string& comment) {
  return directAdd(*this, "/ipv6/firewall/address-list/add",
                   {"=list=" + list, "=address=" + address, "=comment=" + comment},
                   "add ipv6 address-list entry");
}

Status Client::CreateScheduler(const std::string& name, const std::string& script,
                               const std::string& interval) {
  auto r = RunArgs("/system/scheduler/add", {"=name=" + name, "=on-event=" + script,
                                             "=interval=" + interval, "=comment=nimbrook-safety"});
  if (!r) return base::Fail(r.error());
  bool found = false;
  const std::string* msg = firstTrapMessage(*r, &found);
  if (found) return base::Failf("create scheduler: {}", *msg);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto rows = Print("/system/scheduler/print"); rows) {
      for (const auto& row : *rows) {
        if (Get(row, "name") == name) return {};
      }
    }
    clock_->Sleep(base::Context::Background(), std::chrono::milliseconds(200));
  }
  return {};
}

Status Client::RemoveScheduler(const std::string& name) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto rows = Print("/system/scheduler/print");
    if (!rows) {
      last = base::wrap(rows.error(), "scheduler print");
      clock_->Sleep(base::Context::Background(), std::chrono::milliseconds(100));
      continue;
    }
    bool any = false;
    for (const auto& row : *rows) {
      if (Get(row, "name") != name) continue;
      any = true;
      if (!Has(row, ".id")) continue;
      const std::string& id = Get(row, ".id");
      if (auto rr = RunArgs("/system/scheduler/remove", {"=.id=" + id}); !rr) {
        last = base::wrap(rr.error(), "scheduler remove id={}", id);
      }
    }
    if (!any) return {};
    clock_->Sleep(base::Context::Background(), std::chrono::milliseconds(200));
  }
  const std::string lastText = last ? last->message() : "<nil>";
  auto rows = Print("/system/scheduler/print");
  if (!rows) {
    return base::Failf("scheduler verify after remove: {} (last: {})", rows.error().message(),
                       lastText);
  }
  for (const auto& row : *rows) {
    if (Get(row, "name") == name) {
      return base::Failf("scheduler {} still present after {} attempts (last: {})",
                         base::Quote(name), 3, lastText);
    }
  }
  return {};
}

}  // namespace nimbrook::rosapi
