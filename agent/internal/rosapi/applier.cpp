#include <algorithm>
#include <chrono>
#include <set>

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

Status Client::ApplyConfigText(const base::Context& ctx, std::string_view text, size_t* attempted) {
  for (auto line : commandLines(text)) {
    if (attempted != nullptr) ++*attempted;
    if (auto s = applyConfigLine(ctx, line); !s) {
      return base::Fail(base::wrap(s.error(), "apply line [{}]", line));
    }
  }
  return {};
}

namespace {

// A command line taken apart: the menu path, the verb and the words after it.
struct commandLine {
  std::string path;
  std::string verb;
  std::vector<std::string> rest;
};

// Lines that are no command (a menu line of the two-line export form, a line without a verb)
// give nothing.
std::optional<commandLine> parseCommandLine(std::string_view line) {
  auto tokens = splitConfigLine(line);
  if (tokens.size() < 4) return std::nullopt;
  size_t verb = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "add" || tokens[i] == "set" || tokens[i] == "remove") {
      verb = i;
      break;
    }
  }
  if (verb == tokens.size() || verb == 0) return std::nullopt;
  commandLine c;
  for (size_t i = 0; i < verb; ++i) {
    if (i > 0) c.path.push_back('/');
    c.path += tokens[i];
  }
  c.verb = tokens[verb];
  c.rest.assign(tokens.begin() + long(verb) + 1, tokens.end());
  return c;
}

// The attributes an add or set sends, the ownership comment last.
std::vector<std::pair<std::string, std::string>> sentAttributes(const commandLine& c) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> comment;
  for (const auto& t : c.rest) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(t).substr(0, eq);
    std::string_view value = unquote(std::string_view(t).substr(eq + 1));
    if (key == "comment") {
      comment = std::string(value);
      continue;
    }
    out.emplace_back(key, value);
  }
  if (c.path != "/routing/filter/num-list") {
    if (comment) {
      out.emplace_back("comment", ownedComment(*comment));
    } else if (c.verb == "add") {
      out.emplace_back("comment", std::string(kMarker));
    }
  }
  return out;
}

// Whether putting the owned rows back undoes what the line does: an add of a row the agent
// owns, or a remove that selects owned rows only, on a menu the snapshot holds.
bool undoneByRestore(const commandLine& c) {
  if (std::ranges::find(SnapshotPaths(), c.path) == SnapshotPaths().end()) return false;
  Row row;
  if (c.verb == "add") {
    for (auto& [k, v] : sentAttributes(c)) row[k] = std::move(v);
  } else if (c.verb == "remove") {
    // Only an exact value proves what a row is; a "~" condition may select anyone's.
    for (auto& [k, cond] : parseFindConditions(c.rest)) {
      if (!cond.Sub) row[k] = std::move(cond.Value);
    }
  } else {
    return false;
  }
  return OwnedRow(c.path, row);
}

}  // namespace

std::vector<std::string> LinesBeyondRestore(std::string_view text, size_t count) {
  std::vector<std::string> out;
  for (auto line : commandLines(text)) {
    if (count-- == 0) break;
    if (auto c = parseCommandLine(line); c && !undoneByRestore(*c)) out.emplace_back(line);
  }
  return out;
}

Status Client::applyConfigLine(const base::Context& ctx, std::string_view line) {
  auto c = parseCommandLine(line);
  if (!c) return {};
  const std::string& path = c->path;
  const std::string& v = c->verb;
  if (v == "remove") return removeWhere(ctx, path, parseFindConditions(c->rest));
  std::vector<std::string> words;
  for (const auto& [k, value] : sentAttributes(*c))
    words.push_back(fmt::format("={}={}", k, value));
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

Status Client::removeWhere(const base::Context& ctx, const std::string& path,
                           const findConditions& conds) {
  if (conds.empty()) return base::Failf("{}: remove [find] with no conditions refused", path);
  auto matches = [&](const Row& row) {
    for (const auto& [key, c] : conds) {
      auto it = row.find(key);
      if (it == row.end()) return false;
      bool ok = (c.Sub || key == "comment") ? it->second.find(c.Value) != std::string::npos
                                            : it->second == c.Value;
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::string> ids;
  auto s = PrintRows(ctx, path + "/print", {}, [&](Row&& row) -> size_t {
    if (!matches(row) || !Has(row, ".id")) return 0;
    ids.push_back(Get(row, ".id"));
    return ids.back().size() + kWordCost;
  });
  if (!s) return base::Fail(base::wrap(s.error(), "{}/print", path));
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    // A refused remove left the row in place: it is that row's failure.
    if (auto r = Exec(path + "/remove", {"=.id=" + id}); !r) {
      failures.push_back(fmt::format("{} id={}: {}", path, id, r.error().message()));
    }
  }
  return fromOptional(joinErrors(failures));
}

namespace {

// The .ids (and how errors call them) of the rows of a menu that select keeps, read row by
// row: memory follows the rows kept, not the table. A menu this router lacks has none.
template <class Select, class Describe>
Result<std::vector<std::pair<std::string, std::string>>> selectRows(Client& c,
                                                                    const base::Context& ctx,
                                                                    const std::string& path,
                                                                    Select select,
                                                                    Describe describe) {
  std::vector<std::pair<std::string, std::string>> out;
  auto s = c.PrintRows(ctx, path + "/print", {}, [&](Row&& row) -> size_t {
    if (!Has(row, ".id") || !select(row)) return 0;
    const auto& [id, what] = out.emplace_back(Get(row, ".id"), describe(row));
    return id.size() + what.size() + 2 * kWordCost;
  });
  if (!s) return base::Fail(s.error());
  return out;
}

// The shared shape of the three clearing operations.
template <class Select, class Describe>
std::pair<int, std::optional<Error>> clearRows(Client& c, const base::Context& ctx,
                                               const std::string& path, Select select,
                                               Describe describe) {
  auto rows = selectRows(c, ctx, path, select, describe);
  if (!rows) return {0, rows.error()};
  int removed = 0;
  std::vector<std::string> failures;
  for (const auto& [id, what] : *rows) {
    // A refused remove left the row in place: it is neither counted nor silent.
    if (auto r = c.Exec(path + "/remove", {"=.id=" + id}); !r) {
      failures.push_back(what + ": " + r.error().message());
    } else {
      ++removed;
    }
  }
  return {removed, joinErrors(failures)};
}

}  // namespace

std::pair<int, std::optional<Error>> Client::removeByComment(const base::Context& ctx,
                                                             const std::string& path,
                                                             std::string_view marker) {
  return clearRows(
      *this, ctx, path,
      [&](const Row& r) {
        auto it = r.find("comment");
        return it != r.end() && it->second.find(marker) != std::string::npos;
      },
      [&](const Row& r) { return fmt::format("{} id={}", path, Get(r, ".id")); });
}

std::pair<int, std::optional<Error>> Client::removeByChainPrefix(const base::Context& ctx,
                                                                 std::string_view prefix) {
  return clearRows(
      *this, ctx, "/routing/filter/rule",
      [&](const Row& r) {
        auto it = r.find("chain");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r) {
        return fmt::format("filter rule chain={} id={}", Get(r, "chain"), Get(r, ".id"));
      });
}

std::pair<int, std::optional<Error>> Client::removeByListPrefix(const base::Context& ctx,
                                                                std::string_view prefix) {
  return clearRows(
      *this, ctx, "/routing/filter/num-list",
      [&](const Row& r) {
        auto it = r.find("list");
        return it != r.end() && it->second.starts_with(prefix);
      },
      [&](const Row& r) {
        return fmt::format("num-list list={} id={}", Get(r, "list"), Get(r, ".id"));
      });
}

Status Client::RemoveByComment(const base::Context& ctx, const std::string& path,
                               std::string_view marker) {
  return fromOptional(removeByComment(ctx, path, marker).second);
}
Status Client::RemoveByChainPrefix(const base::Context& ctx, std::string_view prefix) {
  return fromOptional(removeByChainPrefix(ctx, prefix).second);
}
Status Client::RemoveByListPrefix(const base::Context& ctx, std::string_view prefix) {
  return fromOptional(removeByListPrefix(ctx, prefix).second);
}

CleanupResult Client::Cleanup(const base::Context& ctx, std::string_view prefix,
                              std::string_view marker, const std::vector<std::string>& paths) {
  CleanupResult out;
  std::tie(out.ChainPrefixRemoved, out.ChainPrefixErr) = removeByChainPrefix(ctx, prefix);
  std::tie(out.ListPrefixRemoved, out.ListPrefixErr) = removeByListPrefix(ctx, prefix);
  for (const auto& p : paths) {
    auto [n, err] = removeByComment(ctx, p, marker);
    out.ByPath.push_back(PathCleanupResult{p, n, err});
  }
  return out;
}

Status Client::ApplySetConfig(const base::Context& ctx, std::string_view text) {
  auto r = Cleanup(ctx, kOwnedPrefix, kMarker, OwnedCommentPaths());
  if (r.ChainPrefixErr) {
    return base::Fail(base::wrap(*r.ChainPrefixErr,
                                 "filter-rule cleanup failed (removed {} before error)",
                                 r.ChainPrefixRemoved));
  }
  return ApplyConfigText(ctx, text);
}

const std::vector<std::string>& SnapshotPaths() {
  static const std::vector<std::string> kPaths = {
      "/routing/filter/num-list",  "/routing/filter/community-list", "/routing/filter/address-list",
      "/ip/firewall/address-list", "/ipv6/firewall/address-list",    "/routing/filter/rule",
      "/routing/bgp/template",     "/routing/bgp/connection"};
  return kPaths;
}

bool OwnedRow(std::string_view path, const Row& row) {
  auto has = [&](const char* key, auto pred) {
    auto it = row.find(key);
    return it != row.end() && pred(it->second);
  };
  auto prefixed = [](const std::string& v) { return v.starts_with(kOwnedPrefix); };
  auto marked = [](const std::string& v) { return v.find(kMarker) != std::string::npos; };
  if (path == "/routing/filter/num-list") return has("list", prefixed);
  if (path == "/routing/filter/rule") return has("chain", prefixed) || has("comment", marked);
  return has("comment", marked);
}

namespace {

// A value as errors and logs show it: bare when it is plain printable text, else quoted with
// escapes (a line break or a byte that is not UTF-8 must not break the line it is written in).
std::string shown(std::string_view v) {
  bool plain = !v.empty() && base::ToValidUTF8(v) == v;
  for (unsigned char c : v) plain = plain && c > ' ' && c != '"' && c != '\\' && c != 0x7f;
  return plain ? std::string(v) : base::Quote(v);
}

// Attributes RouterOS prints but does not take back in an add: status flags and times. The
// comment is written last, apart from the rest.
bool writableKey(const std::string& k) {
  if (k.empty() || k[0] == '.') return false;
  static const char* const kReadOnly[] = {"comment", "dynamic", "inactive", "invalid",
                                          "builtin", "default", "running",  "creation-time"};
  for (const char* r : kReadOnly) {
    if (k == r) return false;
  }
  return true;
}

}  // namespace

std::string RowName(std::string_view path, const Row& row) {
  std::string out(path);
  auto add = [&](const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return false;
    out += fmt::format(" {}={}", key, shown(it->second));
    return true;
  };
  if (!add("name") && add("list")) add("address");
  if (!row.contains("name") && !row.contains("list")) add("chain");
  out += fmt::format(" ({})", shown(Get(row, ".id")));
  return out;
}

SavedRow SaveRow(std::string_view path, const Row& row) {
  SavedRow out{std::string(path), Get(row, ".id"), RowName(path, row), {}};
  for (const auto& [k, v] : row) {
    if (writableKey(k)) out.Words.push_back(fmt::format("={}={}", k, v));
  }
  if (auto c = row.find("comment"); c != row.end()) out.Words.push_back("=comment=" + c->second);
  return out;
}

RestoreResult Client::Restore(const base::Context& ctx, const std::vector<SavedRow>& rows) {
  RestoreResult out;
  // Menus where an owned row could not be removed or read: an "already have" there may be
  // that row, not the one being put back.
  std::set<std::string> stuck;
  std::set<std::string> uncleared;  // menus whose owned rows could not be read
  std::set<std::pair<std::string, std::string>> leftIds;
  const auto& paths = SnapshotPaths();
  // Connections before the templates they name, rules before the lists they test.
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
    const std::string& path = *p;
    if (broken()) {
      out.Left.push_back({"owned rows of " + path, "not cleared: the connection was lost"});
      stuck.insert(path);
      uncleared.insert(path);
      continue;
    }
    auto owned = selectRows(
        *this, ctx, path, [&](const Row& r) { return OwnedRow(path, r); },
        [&](const Row& r) { return RowName(path, r); });
    if (!owned) {
      out.Left.push_back({"owned rows of " + path, "not read: " + owned.error().message()});
      stuck.insert(path);
      uncleared.insert(path);
      continue;
    }
    for (const auto& [id, name] : *owned) {
      auto r = Exec(path + "/remove", {"=.id=" + id});
      // Gone since the print (a timed-out entry, another session): not on the router either way.
      const Trap* t = r ? nullptr : r.error().payload<Trap>();
      if (!r && !(t && t->Message == "no such item")) {
        out.Left.push_back({name, r.error().message()});
        leftIds.emplace(path, id);
        stuck.insert(path);
      } else {
        out.Removed.push_back(name);
      }
    }
  }
  for (const auto& row : rows) {
    // Still on the router (its removal failed): adding it again would make a second copy.
    if (leftIds.contains({row.Path, row.Id})) continue;
    if (broken()) {
      out.Missing.push_back({row.Name, "not put back: the connection was lost"});
      continue;
    }
    if (uncleared.contains(row.Path)) {
      // Its owned rows may all still be there: a second copy is worse than none.
      out.Missing.push_back({row.Name, "not put back: its menu was not cleared"});
      continue;
    }
    auto r = Exec(row.Path + "/add", row.Words);
    if (r) {
      out.Restored.push_back(row.Name);
    } else if (r.error().payload<Trap>() != nullptr && isAlreadyHaveErr(r.error()) &&
               !stuck.contains(row.Path)) {
      // Nothing of this menu stayed behind, so the row the router has is this one.
      out.Restored.push_back(row.Name);
    } else {
      out.Missing.push_back({row.Name, r.error().message()});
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

Status Client::CreateScheduler(const base::Context& ctx, const std::string& name,
                               const std::string& script, const std::string& interval) {
  auto r = collect(ctx, "/system/scheduler/add",
                   {"=name=" + name, "=on-event=" + script, "=interval=" + interval,
                    "=comment=nimbrook-safety"});
  if (!r) return base::Fail(r.error());
  bool found = false;
  const std::string* msg = firstTrapMessage(*r, &found);
  if (found) return base::Failf("create scheduler: {}", *msg);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto rows = Print(ctx, "/system/scheduler/print"); rows) {
      for (const auto& row : *rows) {
        if (Get(row, "name") == name) return {};
      }
    }
    // The add was answered, so the entry exists; a look that cannot be sent proves nothing more.
    if (broken() || ctx.Done()) return {};
    clock_->Sleep(ctx, std::chrono::milliseconds(200));
  }
  return {};
}

Status Client::RemoveScheduler(const base::Context& ctx, const std::string& name) {
  std::optional<Error> last;
  // A refusal may pass; a connection out of step (or a context that ended) never comes back.
  auto stopped = [&] { return broken() || ctx.Done(); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto rows = Print(ctx, "/system/scheduler/print");
    if (!rows) {
      last = base::wrap(rows.error(), "scheduler print");
      if (stopped()) return base::Fail(*last);
      clock_->Sleep(ctx, std::chrono::milliseconds(100));
      continue;
    }
    bool any = false;
    for (const auto& row : *rows) {
      if (Get(row, "name") != name) continue;
      any = true;
      if (!Has(row, ".id")) continue;
      const std::string& id = Get(row, ".id");
      if (auto rr = collect(ctx, "/system/scheduler/remove", {"=.id=" + id}); !rr) {
        last = base::wrap(rr.error(), "scheduler remove id={}", id);
        if (stopped()) return base::Fail(*last);
      }
    }
    if (!any) return {};
    clock_->Sleep(ctx, std::chrono::milliseconds(200));
  }
  const std::string lastText = last ? last->message() : "<nil>";
  auto rows = Print(ctx, "/system/scheduler/print");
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
