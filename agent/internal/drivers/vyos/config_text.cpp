// Configuration text: managed objects and their purge, the configure-session scripts, comparing
// configurations, refusals of show commands.
#include <algorithm>
#include <map>
#include <set>

#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/driver_internal.h"

namespace nimbrook::vyos {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using drivers::DriverResult;
using nlohmann::json;
using sshcmd::Output;
using sshcmd::ShellQuote;
using namespace internal;

namespace {

// Walks the configuration tree depth first and gathers the non-empty string values of the "import"
// and "export" keys under any "route-map" node, whether each is one string or an array, plus the
// value of any "call" key. Only object children are descended into, and the walk stops past depth
// 200. Example: {"neighbor":{"n":{"route-map":{"import":"RM-IN"}}}} adds RM-IN.
void collectRouteMapRefs(const json& v, std::set<std::string>& refs, int depth = 0) {
  if (!v.is_object() || depth > 200) return;
  auto addStr = [&](const json& s) {
    if (s.is_string() && !s.get_ref<const std::string&>().empty())
      refs.insert(s.get<std::string>());
  };
  if (auto it = v.find("route-map"); it != v.end() && it->is_object()) {
    for (const char* k : {"import", "export"}) {
      if (auto e = it->find(k); e != it->end()) {
        if (e->is_array()) {
          for (const auto& x : *e) addStr(x);
        } else {
          addStr(*e);
        }
      }
    }
  }
  if (auto it = v.find("call"); it != v.end()) addStr(*it);
  for (const auto& [_, child] : v.items()) {
    if (child.is_object()) collectRouteMapRefs(child, refs, depth + 1);
  }
}

// Strips every leading and every trailing quote of either kind, each end on its own, so 'RM-IN'
// gives RM-IN and a mismatched "'x" gives x. Quotes inside the name stay.
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

// Ties a policy kind's word to the managedObjects vector that receives its names, through a
// pointer to member, and to the test that decides which names of that kind count as managed.
struct kindSlot {
  const char* kind;
  std::vector<std::string> managedObjects::*list;
  bool (*test)(std::string_view);
};
// Accepts any non-empty name, so every as-path list counts as managed, while the other kinds pass
// through their own tests.
bool anyName(std::string_view n) { return !n.empty(); }
// The order here is the order in which names are gathered and deletes are emitted, with route-maps
// first. Both prefix-list kinds share one test.
constexpr kindSlot kKinds[] = {
    {"route-map", &managedObjects::RouteMaps, &isManagedRouteMap},
    {"prefix-list", &managedObjects::PrefixLists, &isManagedPrefixList},
    {"prefix-list6", &managedObjects::PrefixLists6, &isManagedPrefixList},
    {"community-list", &managedObjects::CommunityLists, &isManagedCommunityList},
    {"large-community-list", &managedObjects::LargeCommunityLists, &isManagedCommunityList},
    {"as-path-list", &managedObjects::ASPathLists, &anyName},
};
}  // namespace

// Reads policy.<kind> keys when the text parses as a JSON tree. A tree without a policy object
// gives no names. Otherwise it reads line by line.
managedObjects enumerateManagedObjects(std::string_view text) {
  managedObjects m;
  if (auto tree = jsonTree(text)) {
    auto pol = tree->find("policy");
    if (pol == tree->end() || !pol->is_object()) return m;
    for (const auto& k : kKinds) {
      auto it = pol->find(k.kind);
      if (it == pol->end() || !it->is_object()) continue;
      for (const auto& [name, _] : it->items()) {
        if (k.test(name)) addOnce(m.*k.list, name);
      }
    }
    return m;
  }
  // Only lines starting "set " or a bare "policy" count; a "delete policy ..." line has f[0] ==
  // "delete" and is skipped. At least four words are needed, so "policy route-map RM" alone is
  // ignored, while "set policy route-map RM rule 10 action permit" yields RM.
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("set ")) line.remove_prefix(4);
    auto f = base::Fields(line);
    if (f.size() < 4 || f[0] != "policy") return;
    for (const auto& k : kKinds) {
      if (f[1] == k.kind && k.test(f[2])) addOnce(m.*k.list, f[2]);
    }
  });
  return m;
}

// The result is sorted and holds each name once, because it is built from a std::set.
std::vector<std::string> referencedRouteMaps(std::string_view text) {
  std::set<std::string> refs;
  if (auto tree = jsonTree(text)) {
    collectRouteMapRefs(*tree, refs);
  } else {
    // A line must contain "route-map" or " call " before it is split. Example: "set protocols bgp
    // neighbor N address-family ipv4-unicast route-map import 'RM-IN'" gives RM-IN, and "set
    // policy route-map A rule 10 call B" gives B. The "route-map A" in the second line is not
    // followed by import or export, so A is not a reference.
    eachLine(text, [&](std::string_view raw) {
      std::string_view line = base::TrimSpace(raw);
      if (line.find("route-map") == std::string_view::npos &&
          line.find(" call ") == std::string_view::npos) {
        return;
      }
      auto f = base::Fields(line);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        std::string ref;
        // The route-map branch needs a third word; "route-map import" at the end of a line gives
        // nothing.
        if (f[i] == "route-map" && (f[i + 1] == "import" || f[i + 1] == "export") &&
            i + 2 < f.size()) {
          ref = trimQuotes(f[i + 2]);
        } else if (f[i] == "call") {
          ref = trimQuotes(f[i + 1]);
        }
        if (!ref.empty()) refs.insert(std::move(ref));
      }
    });
  }
  return {refs.begin(), refs.end()};
}

// Emits one delete per managed object of the text. Route-maps that the same text still references
// are skipped; the other kinds are deleted whether referenced or not.
std::vector<apiRequest> buildManagedDeleteOps(std::string_view text) {
  const managedObjects m = enumerateManagedObjects(text);
  const auto refsList = referencedRouteMaps(text);
  const std::set<std::string> refs(refsList.begin(), refsList.end());
  std::vector<apiRequest> out;
  for (const auto& k : kKinds) {
    for (const auto& name : m.*k.list) {
      if (k.list == &managedObjects::RouteMaps && refs.contains(name)) continue;
      out.push_back({"delete", {"policy", k.kind, name}});
    }
  }
  return out;
}

// Two ops share a key when their first three path words match, as in policy|prefix-list|PL-A. A
// delete whose key matches a set op is dropped, so an object the artifact re-creates is not
// purged. Deletes shorter than three words always pass.
std::vector<apiRequest> filterDeletesAlsoBeingSet(const std::vector<apiRequest>& deletes,
                                                  const std::vector<apiRequest>& ops) {
  auto key = [](const apiRequest& r) { return r.Path[0] + "|" + r.Path[1] + "|" + r.Path[2]; };
  std::set<std::string> setKeys;
  for (const auto& o : ops) {
    if (o.Op == "set" && o.Path.size() >= 3) setKeys.insert(key(o));
  }
  std::vector<apiRequest> out;
  for (const auto& d : deletes) {
    if (d.Op == "delete" && d.Path.size() >= 3 && setKeys.contains(key(d))) continue;
    out.push_back(d);
  }
  return out;
}

// The op word goes out as it is and each path word through ShellQuote, joined by single spaces.
std::string renderOpLine(const apiRequest& op) {
  std::string line = op.Op;
  for (const auto& w : op.Path) {
    line.push_back(' ');
    line += ShellQuote(w);
  }
  return line;
}

// Only delete ops are rendered, newline separated with no trailing newline; with none, the result
// is empty.
std::string renderDeleteLines(const std::vector<apiRequest>& deletes) {
  std::string out;
  for (const auto& d : deletes) {
    if (d.Op != "delete") continue;
    if (!out.empty()) out.push_back('\n');
    out += renderOpLine(d);
  }
  return out;
}

namespace {

// "<command> || { echo '<marker><step>'; nb_failed=1; }", run only while nothing failed when
// gated.
std::string step(std::string_view command, std::string_view name, bool gated) {
  // A failing command prints the failed-step marker followed by the step name and sets nb_failed,
  // and the script goes on. A gated step is skipped once anything has failed.
  std::string line =
      fmt::format("{} || {{ echo '{}{}'; nb_failed=1; }}", command, kStepFailedMarker, name);
  if (!gated) return line + "\n";
  return fmt::format("if [ \"$nb_failed\" = 0 ]; then {}; fi\n", line);
}

// Any failure discards what the session changed. The session then exits and the done marker is
// echoed last, so its absence tells scriptFailure that the script was cut short.
std::string scriptEnd() {
  return fmt::format("if [ \"$nb_failed\" != 0 ]; then discard; fi\nexit\necho {}",
                     kScriptDoneMarker);
}

}  // namespace

// Every set and delete runs ungated, so each failing line reports itself. A step's number is its
// 1-based index in ops, counting skipped ops. The commit-start marker is printed only when nothing
// failed, just before the gated commit, and commitMayHaveRun looks for it.
std::string buildApplyScript(const std::vector<apiRequest>& ops) {
  std::string s = "configure\nnb_failed=0\n";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Op != "set" && ops[i].Op != "delete") continue;
    s += step(renderOpLine(ops[i]), fmt::format("{} line {}", ops[i].Op, i + 1), false);
  }
  s += fmt::format("if [ \"$nb_failed\" = 0 ]; then echo {}; fi\n", kCommitStartMarker);
  s += step("commit", "commit", true);
  return s + scriptEnd();
}

std::string buildLoadScript(std::string_view file, bool save, std::string_view check) {
  // The check file holds the configuration, secrets included, as the backup does.
  std::string s = "umask 077\nconfigure\nnb_failed=0\n";
  s += step("load " + ShellQuote(file), "load", false);
  s += step("commit", "commit", true);
  // A failed save leaves the commit in place: the read-back still runs, so what the router
  // runs is known whether or not it was saved.
  if (save) {
    // The save is not a step: a failure prints the marker but leaves nb_failed at 0, so scriptEnd
    // does not discard.
    s += fmt::format("if [ \"$nb_failed\" = 0 ]; then save || echo '{}save'; fi\n",
                     kStepFailedMarker);
  }
  // The read-back runs only when both the load and the commit succeeded.
  s += step("save " + ShellQuote(check), "read-back", true);
  return s + scriptEnd();
}

std::string buildBackupScript(std::string_view file) {
  // The file is made under umask 077 (the session's commands and what they run inherit it),
  // under a name of its own, renamed only once whole and not empty; a failed save removes what
  // it wrote.
  const std::string tmp = ShellQuote(std::string(file) + ".tmp");
  // [ -s ] fails on a missing or empty file; that counts as a backup failure, and the temp file is
  // then removed. "--" keeps a name starting with "-" from being read as an option.
  return "umask 077\nconfigure\nnb_failed=0\n" + step("save " + tmp, "backup", false) +
         step(fmt::format("[ -s {0} ] && mv -f -- {0} {1}", tmp, ShellQuote(file)), "backup",
              true) +
         fmt::format("if [ \"$nb_failed\" != 0 ]; then rm -f -- {}; fi\n", tmp) + scriptEnd();
}

// With no commit, the discard in scriptEnd can run only after a failed save.
std::string buildSaveScript() {
  return "configure\nnb_failed=0\n" + step("save", "save", false) + scriptEnd();
}

// Drops the script's own marker lines, keeping what the router printed, trimmed at both ends. The
// commit-start and done markers are matched only as whole lines.
std::string deviceOutput(std::string_view output) {
  std::string out;
  eachLine(output, [&](std::string_view line) {
    if (line.starts_with(kStepFailedMarker) || line == kCommitStartMarker ||
        line == kScriptDoneMarker) {
      return;
    }
    out.append(line);
    out.push_back('\n');
  });
  return std::string(base::TrimSpace(out));
}

// An empty result means success. The checks run in order: the session never opened, then the first
// failed step, then a missing done marker. lines appears only in the first message.
std::string scriptFailure(std::string_view output, size_t lines) {
  const std::string out = deviceOutput(output);
  if (std::string m = sessionFailure(output); !m.empty()) {
    return fmt::format(
        "the configure session never opened ({} in device output), so none of the {} commands "
        "were applied -- the shell accepted them but VyOS never saw them: {}",
        base::Quote(m), lines, out);
  }
  if (std::string step = firstLineAfter(output, kStepFailedMarker); !step.empty()) {
    return fmt::format("configure session step {} failed: {}", base::Quote(step), out);
  }
  if (output.find(kScriptDoneMarker) == std::string_view::npos) {
    return fmt::format("configure session did not run to its end: {}", out);
  }
  return "";
}

namespace {

// Lines are kept untrimmed, so a change in indentation alone makes two lines differ.
std::vector<std::string_view> nonBlankLines(std::string_view text) {
  std::vector<std::string_view> out;
  eachLine(text, [&](std::string_view line) {
    if (!base::TrimSpace(line).empty()) out.push_back(line);
  });
  return out;
}

// The lines of from that to does not hold as often, in from's order (a block's first line
// before its inner ones).
std::vector<std::string_view> linesNotIn(const std::vector<std::string_view>& from,
                                         const std::vector<std::string_view>& to) {
  // A multiset difference: from [a, a, b] and to [a] give [a, b].
  std::map<std::string_view, size_t> have;
  for (auto l : to) ++have[l];
  std::vector<std::string_view> out;
  for (auto l : from) {
    if (auto it = have.find(l); it != have.end() && it->second > 0) {
      --it->second;
    } else {
      out.push_back(l);
    }
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& path) {
  return fmt::format("{}", fmt::join(path, " "));
}

// Equal subtrees end the walk. A non-object on either side, or depth past 200, reports the whole
// path once as "differs". Keys only the router holds are reported before the wanted keys are
// walked. path is pushed and popped so it always names the current node.
void treeWalk(const json& want, const json& got, std::vector<std::string>& path,
              std::vector<std::string>& out, int depth) {
  if (want == got) return;
  if (!want.is_object() || !got.is_object() || depth > 200) {
    out.push_back("differs: " + joinPath(path));
    return;
  }
  for (const auto& [k, v] : got.items()) {
    if (!want.contains(k)) {
      path.push_back(k);
      out.push_back("left on the router: " + joinPath(path));
      path.pop_back();
    }
  }
  for (const auto& [k, v] : want.items()) {
    path.push_back(k);
    if (auto it = got.find(k); it == got.end()) {
      out.push_back("not put back: " + joinPath(path));
    } else {
      treeWalk(v, *it, path, out, depth + 1);
    }
    path.pop_back();
  }
}

}  // namespace

// Lines are counted: a line the router holds twice but the artifact wants once gives one "left on
// the router" entry.
std::vector<std::string> textDifferences(std::string_view want, std::string_view got) {
  const auto w = nonBlankLines(want), g = nonBlankLines(got);
  std::vector<std::string> out;
  for (auto l : linesNotIn(g, w)) {
    out.push_back(fmt::format("left on the router: {}", base::TrimSpace(l)));
  }
  for (auto l : linesNotIn(w, g)) {
    out.push_back(fmt::format("not put back: {}", base::TrimSpace(l)));
  }
  return out;
}

// When the roots themselves differ and one is not an object, the entry is "differs: " with an
// empty path.
std::vector<std::string> treeDifferences(const json& want, const json& got) {
  std::vector<std::string> path, out;
  treeWalk(want, got, path, out, 0);
  return out;
}

// False when the script never started or the configure session never opened. True once the
// commit-start marker was printed.
bool commitMayHaveRun(const Output& out) {
  if (neverStarted(out) || !sessionFailure(out.Text).empty()) return false;
  if (out.Text.find(kCommitStartMarker) != std::string::npos) return true;
  // No commit marker: certain only when a failed step stopped the script before its commit.
  return out.Text.find(kStepFailedMarker) == std::string::npos;
}

namespace {

// FRR's answer for a BGP instance (or VRF) without neighbours: one line per such VRF, before,
// between or after the tables of the others.
bool noNeighborsAnswer(std::string_view line) {
  // Matches both the bare message and its per-VRF form.
  return line == "% No BGP neighbors found" || line.starts_with("% No BGP neighbors found in VRF ");
}

}  // namespace

// Skips blank lines and no-neighbour answers and judges only the first other line: it is the
// refusal if it starts with "%", otherwise there is none. The returned view points into output.
// Example: "% No BGP neighbors found\n% Unknown command" gives "% Unknown command".
std::string_view showRefusal(std::string_view output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || noNeighborsAnswer(line)) continue;
    return line.starts_with("%") ? line : std::string_view();
  }
  return {};
}

namespace {

bool isPolicyKind(std::string_view kind) {
  return std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](const kindSlot& k) { return kind == k.kind; });
}

}  // namespace

namespace internal {

// Lists every name under a known kind, with no managed-name test, as (kind, name) pairs.
std::vector<policyObject> policyObjectsOfTree(const json& tree) {
  std::vector<policyObject> out;
  auto pol = tree.find("policy");
  if (pol == tree.end() || !pol->is_object()) return out;
  for (const auto& [kind, objects] : pol->items()) {
    if (!isPolicyKind(kind) || !objects.is_object()) continue;
    for (const auto& [name, _] : objects.items()) out.emplace_back(kind, name);
  }
  return out;
}

}  // namespace internal

std::vector<policyObject> policyObjects(std::string_view text) {
  if (auto tree = jsonTree(text)) return policyObjectsOfTree(*tree);
  return policyObjectsSet(parseSetCommands(text));
}

// Takes the ops by value and moves their words out. Only set ops of at least three words under
// policy of a known kind count, each pair once, in first-seen order. Example: "set policy
// prefix-list PL rule 10 ..." and "... rule 20 ..." yield one (prefix-list, PL).
std::vector<policyObject> policyObjectsSet(std::vector<apiRequest> ops) {
  std::vector<policyObject> out;
  std::set<policyObject> seen;
  for (auto& op : ops) {
    if (op.Op != "set" || op.Path.size() < 3 || op.Path[0] != "policy" ||
        !isPolicyKind(op.Path[1])) {
      continue;
    }
    policyObject o{std::move(op.Path[1]), std::move(op.Path[2])};
    if (seen.insert(o).second) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace nimbrook::vyos
