#include "internal/drivers/vyos/driver.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/frr/clear_output.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/restore_context.h"
#include "internal/drivers/sshcmd/work.h"
#include "internal/drivers/vyos/observed.h"
#include "internal/drivers/vyos/pullconfig.h"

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

namespace {

using namespace std::chrono_literals;

constexpr char kVersionCmd[] = "cat /etc/vyos/release";
constexpr char kVersionFallbackCmd[] =
    "grep ^VERSION_ID /etc/os-release | cut -d= -f2 | tr -d '\"'";

DriverResult failResult(std::string msg) {
  DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(msg));
  return r;
}

// A rollback that did not bring the restore point back: its verdict goes first in the job's
// error.
DriverResult notRolledBack(std::string verdict) {
  DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Restore = std::move(verdict);
  return r;
}

template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

void addOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

Result<std::string> textOf(Output o) {
  if (!o.ok()) return Fail(*o.Err);
  return std::move(o.Text);
}

// The configuration tree when the text is the API's JSON rendering.
std::optional<json> jsonTree(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("{")) return std::nullopt;
  json j = json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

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

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return std::string(s);
}

bool hasSetLine(std::string_view text) {
  bool found = false;
  eachLine(text, [&](std::string_view line) {
    if (!found && base::TrimSpace(line).starts_with("set ")) found = true;
  });
  return found;
}

Error notSetCommands(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return Error("the configuration as set commands is empty");
  return Error(fmt::format("the configuration as set commands holds no set command: {}",
                           base::Quote(drivers::RedactSecrets(t.substr(0, 200)))));
}

// At most this many differences are named in an error.
constexpr size_t kNamedDifferences = 8;

std::string describeDifferences(const std::vector<std::string>& diff) {
  std::string out = "the running configuration read back differs from the restore point: ";
  for (size_t i = 0; i < diff.size() && i < kNamedDifferences; ++i) {
    if (i > 0) out += "; ";
    out += diff[i];
  }
  if (diff.size() > kNamedDifferences) {
    out += fmt::format("; and {} more", diff.size() - kNamedDifferences);
  }
  return out;
}

std::string firstLineAfter(std::string_view out, std::string_view marker) {
  size_t p = out.find(marker);
  if (p == std::string_view::npos) return "";
  p += marker.size();
  size_t e = out.find('\n', p);
  return std::string(base::TrimSpace(out.substr(p, e == std::string_view::npos ? e : e - p)));
}

}  // namespace

// ---- managed objects and purge ----

bool isManagedRouteMap(std::string_view n) {
  if (n.empty()) return false;
  for (auto p : {"nbrk-", "RM-", "NBRK-", "PEER-"}) {
    if (n.starts_with(p)) return true;
  }
  return n.ends_with("-IMPORT") || n.ends_with("-EXPORT");
}
bool isManagedPrefixList(std::string_view n) {
  return n.starts_with("nbrk-") || n.starts_with("PL-") || n.starts_with("NBRK-");
}
bool isManagedCommunityList(std::string_view n) {
  return n.starts_with("nbrk-cl-") || n.starts_with("CL-");
}

namespace {
struct kindSlot {
  const char* kind;
  std::vector<std::string> managedObjects::*list;
  bool (*test)(std::string_view);
};
bool anyName(std::string_view n) { return !n.empty(); }
constexpr kindSlot kKinds[] = {
    {"route-map", &managedObjects::RouteMaps, &isManagedRouteMap},
    {"prefix-list", &managedObjects::PrefixLists, &isManagedPrefixList},
    {"prefix-list6", &managedObjects::PrefixLists6, &isManagedPrefixList},
    {"community-list", &managedObjects::CommunityLists, &isManagedCommunityList},
    {"large-community-list", &managedObjects::LargeCommunityLists, &isManagedCommunityList},
    {"as-path-list", &managedObjects::ASPathLists, &anyName},
};
}  // namespace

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

std::vector<std::string> referencedRouteMaps(std::string_view text) {
  std::set<std::string> refs;
  if (auto tree = jsonTree(text)) {
    collectRouteMapRefs(*tree, refs);
  } else {
    eachLine(text, [&](std::string_view raw) {
      std::string_view line = base::TrimSpace(raw);
      if (line.find("route-map") == std::string_view::npos &&
          line.find(" call ") == std::string_view::npos) {
        return;
      }
      auto f = base::Fields(line);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        std::string ref;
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

std::string renderOpLine(const apiRequest& op) {
  std::string line = op.Op;
  for (const auto& w : op.Path) {
    line.push_back(' ');
    line += ShellQuote(w);
  }
  return line;
}

std::string renderDeleteLines(const std::vector<apiRequest>& deletes) {
  std::string out;
  for (const auto& d : deletes) {
    if (d.Op != "delete") continue;
    if (!out.empty()) out.push_back('\n');
    out += renderOpLine(d);
  }
  return out;
}

int countDroppedLines(std::string_view text) {
  int n = 0;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    std::string_view rest;
    if (line.starts_with("set ")) {
      rest = line.substr(4);
    } else if (line.starts_with("delete ")) {
      rest = line.substr(7);
    } else {
      ++n;
      return;
    }
    if (parsePathFromSetCommand(rest).empty()) ++n;
  });
  return n;
}

namespace {

// "<command> || { echo '<marker><step>'; nb_failed=1; }", run only while nothing failed when
// gated.
std::string step(std::string_view command, std::string_view name, bool gated) {
  std::string line =
      fmt::format("{} || {{ echo '{}{}'; nb_failed=1; }}", command, kStepFailedMarker, name);
  if (!gated) return line + "\n";
  return fmt::format("if [ \"$nb_failed\" = 0 ]; then {}; fi\n", line);
}

std::string scriptEnd() {
  return fmt::format("if [ \"$nb_failed\" != 0 ]; then discard; fi\nexit\necho {}",
                     kScriptDoneMarker);
}

}  // namespace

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
    s += fmt::format("if [ \"$nb_failed\" = 0 ]; then save || echo '{}save'; fi\n",
                     kStepFailedMarker);
  }
  s += step("save " + ShellQuote(check), "read-back", true);
  return s + scriptEnd();
}

std::string buildBackupScript(std::string_view file) {
  // The file is made under umask 077 (the session's commands and what they run inherit it).
  return "umask 077\nconfigure\nnb_failed=0\n" + step("save " + ShellQuote(file), "backup", false) +
         scriptEnd();
}

std::string buildSaveScript() {
  return "configure\nnb_failed=0\n" + step("save", "save", false) + scriptEnd();
}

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

std::vector<std::string> treeDifferences(const json& want, const json& got) {
  std::vector<std::string> path, out;
  treeWalk(want, got, path, out, 0);
  return out;
}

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
  return line == "% No BGP neighbors found" || line.starts_with("% No BGP neighbors found in VRF ");
}

}  // namespace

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

// ---- Driver: connection and routing ----

Driver::Driver(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &base::SystemClock()),
      work_(opts_.work != nullptr ? opts_.work : &drivers::DefaultRouterWork()) {}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

Status Driver::Connect(const Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  workKey_ = drivers::RouterWorkKey(target_);
  const std::string& host = target_.Host;
  if (!auth_.APIToken.empty()) {
    auto apiErr = [&](const Error& e) {
      return Fail(base::wrap(e, "vyos HTTP API at {}:{}", host, opts_.apiPort));
    };
    auto trust = httpc::RouterTrust::Load(auth_.RouterCAFile);
    if (!trust) return apiErr(trust.error());
    auto c = httpClient::newHTTPClient(host, opts_.apiPort, auth_.APIToken, std::move(*trust),
                                       opts_.apiDial);
    if (!c) return apiErr(c.error());
    api_ = std::move(*c);
    // The probe is the API's dial: paced per host, with the SSH dials.
    drivers::DialGate& gate =
        opts_.ssh.Gate != nullptr ? *opts_.ssh.Gate : drivers::DefaultDialGate();
    if (auto p = gate.Dial(ctx, host, int(target_.Port), [&] { return api_->ping(ctx); }); !p) {
      return apiErr(p.error());
    }
  }
  bool trySSH = false;
  if (!auth_.SSHKeyFile.empty()) {
    auto k = base::ReadFile(auth_.SSHKeyFile, 1 << 20);
    if (!k) {
      if (api_) return base::Ok();
      return Fail(base::wrap(k.error(), "read ssh key {}", base::Quote(auth_.SSHKeyFile)));
    }
    sshKey_ = std::move(*k);
    trySSH = true;
  } else if (!auth_.Password.empty()) {
    trySSH = true;
  }
  if (trySSH) {
    auto runner = dialSSH(ctx);
    if (!runner) {
      if (api_) return base::Ok();
      return Fail(base::wrap(runner.error(), "ssh connect to {}:{}", host, kSSHPort));
    }
    ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
    useSSH_ = true;
  }
  if (!api_ && !ssh_) {
    return base::Failf("no connection to VyOS {}: need API token or SSH credentials", host);
  }
  return base::Ok();
}

Result<std::unique_ptr<sshcmd::Runner>> Driver::dialSSH(const Context& ctx) {
  if (opts_.dial) return opts_.dial(ctx, target_.Host, kSSHPort, auth_, sshKey_);
  sshcmd::Options so = opts_.ssh;
  so.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
  so.RouterPort = int(target_.Port);
  auto c = auth_.SSHKeyFile.empty()
               ? sshcmd::dialPassword(ctx, target_.Host, kSSHPort, auth_.Username, auth_.Password,
                                      auth_.SSHKnownHosts, so)
               : sshcmd::dialKey(ctx, target_.Host, kSSHPort, auth_.Username, sshKey_,
                                 auth_.SSHKnownHosts, so);
  if (!c) return Fail(c.error());
  return std::unique_ptr<sshcmd::Runner>(std::move(*c));
}

Output Driver::runAnew(const Context& ctx, std::string_view command) {
  Output o = ssh_->run(ctx, command);
  if (neverStarted(o)) {
    if (auto runner = dialSSH(ctx)) {
      (void)ssh_->close();
      ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
      o = ssh_->run(ctx, command);
    }
  }
  return o;
}

void Driver::noteNamed(DriverResult& r) {
  if (!sshcmd::FailedResultNames(r, backupPath_)) return;
  backupNamed_ = true;
  // Held from the moment a result names it, so an agent killed before it disconnects never
  // hands it to a later job.
  if (apiSlot_ != 0) {
    const base::WallTime until = clock_->Now() + drivers::kNamedBackupKept;
    if (auto s = work_->Keep(workKey_, apiSlot_, until); !s) {
      r.Warnings.push_back(fmt::format(
          "the backup {} could not be recorded as kept ({}): a later job of the agent may write "
          "over it",
          backupPath_, s.error().message()));
    } else {
      r.Warnings.push_back(drivers::KeptNote(backupPath_, until));
    }
    return;
  }
  if (!ssh_) return;
  // Under a context of its own: the operation's may be what ended it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMarkKeptBudget);
  r.Warnings.push_back(sshcmd::MarkKept([&](std::string_view cmd) { return runAnew(ctx, cmd); },
                                        backupPath_, kKeptBackups));
  cancel();
}

void Driver::removeOwnFiles(const Context& ctx) {
  if (backupPath_.empty() || apiSlot_ != 0) return;
  if (!ssh_) return;
  auto dir = ssh_->dir(ctx);
  if (!dir) return;
  std::string cmd;
  // A session of this job that may still run reads or writes them (and an earlier job's may
  // load its backup); a later look removes them, and prunes.
  if (routerClear_) {
    cmd = fmt::format("rm -f {} {} {}{}-*; ", ShellQuote(ownFile(*dir, kCheckPrefix)),
                      ShellQuote(ownFile(*dir, kRollbackPrefix)),
                      ShellQuote(fmt::format("{}/{}", *dir, kSessionPrefix)), ShellQuote(tag())) +
          sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                               fmt::format("{}{}.conf", kBackupPrefix, tag()),
                               kKeptBackups - (backupNamed_ ? 1 : 0));
  }
  if (!backupNamed_) {
    cmd += (cmd.empty() ? "" : "; ") + fmt::format("rm -f {}", ShellQuote(backupPath_));
  }
  if (!cmd.empty()) (void)ssh_->run(ctx, cmd);
}

void Driver::releaseKept(const Context& ctx) {
  if (apiSlot_ != 0 || !ssh_ || !routerClear_) return;
  if (auto dir = ssh_->dir(ctx)) {
    (void)ssh_->run(ctx, sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                                              fmt::format("{}{}.conf", kBackupPrefix, tag()), 0));
  }
}

Result<int> Driver::freeSlot() {
  auto kept = work_->Kept(workKey_);
  if (!kept) return Fail(base::wrap(kept.error(), "no restore point taken, so nothing was sent"));
  const base::WallTime now = clock_->Now();
  for (int slot = 1; slot <= kAPIBackupSlots; ++slot) {
    if (std::ranges::none_of(*kept, [&](const auto& k) { return k.Slot == slot; })) return slot;
  }
  // Every name was given by a failed result: the one whose time ended first, if any has.
  const auto first = std::ranges::min_element(
      *kept, [](const auto& a, const auto& b) { return a.Until < b.Until; });
  if (first->Until <= now) return first->Slot;
  return base::Failf(
      "no restore point taken, so nothing was sent: each of the {} restore-point files on the "
      "router ({}1.conf to -{}) holds a backup a failed result named; the oldest, {}{}.conf, is "
      "kept until {}, and none is written over before its time",
      kAPIBackupSlots, kAPIBackupPrefix, kAPIBackupSlots, kAPIBackupPrefix, first->Slot,
      base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(first->Until)));
}

Status Driver::Disconnect(const Context& ctx) {
  removeOwnFiles(ctx);
  if (!ssh_) return base::Ok();
  Status s = ssh_->close();
  ssh_.reset();
  return s;
}

Result<std::string> Driver::GetRunningConfig(const Context& ctx, const drivers::ManagedScope&) {
  return getRunningConfig(ctx);
}

Result<std::string> Driver::getRunningConfig(const Context& ctx) {
  if (api_) return noted(api_->retrieve(ctx, "showConfig", {}));
  if (ssh_) return textOf(noted(ssh_->run(ctx, fmt::format("cat {}", kConfigBoot))));
  return base::Failf("not connected");
}

Result<std::string> Driver::configCommands(const Context& ctx) {
  if (!ssh_) return base::Failf("not connected over ssh");
  auto text = textOf(noted(ssh_->run(ctx, kConfigCommandsCmd)));
  if (!text) return text;
  // A VyOS configuration is never empty: a reply without a set line is a read that failed
  // (the configuration tool printed nothing, or only its complaint).
  if (!hasSetLine(*text)) return Fail(notSetCommands(*text));
  return text;
}

Result<std::string> Driver::showCommand(const Context& ctx, std::string_view command,
                                        size_t maxOutput) {
  Result<std::string> out = base::Failf("not connected");
  if (ssh_) {
    if (command.starts_with("bgp ") || command.starts_with("ip bgp ")) {
      out = textOf(noted(ssh_->run(
          ctx, "sudo vtysh -c " + ShellQuote("show " + std::string(command)), maxOutput)));
    } else {
      // Each word reaches the operational show command as one word, whatever it holds.
      std::string line = fmt::format("source {} && show", kScriptTemplate);
      for (auto w : base::Fields(command)) {
        line.push_back(' ');
        line += ShellQuote(w);
      }
      out = textOf(noted(ssh_->run(ctx, line, maxOutput)));
    }
  } else if (api_) {
    out = noted(api_->showCommand(ctx, command));
  }
  if (!out) return out;
  // A refusal is a failed read, never output to parse as an empty table.
  if (std::string_view refused = showRefusal(*out); !refused.empty()) {
    return base::Failf("show {} refused: {}", command, drivers::RedactSecrets(refused));
  }
  return out;
}

// ---- deploy ----

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const Context&,
                                                               const client::Artifact& a) {
  drivers::CapabilityResult r;
  if (a.Platform == kPlatform) {
    r.Supported = true;
  } else {
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles vyos",
                                   base::Quote(a.Platform)));
  }
  return r;
}

namespace {

// A restore the agent stopped waiting for: not a success, and nothing to redo while it may run.
std::string stillRunning(std::string_view what, base::WallTime until, std::string_view backup) {
  return fmt::format(
      "{} incomplete: the load and commit may still be running on the router until {}; {}; "
      "backup at {}: restore by hand only once nothing is loading",
      what, base::FormatRFC3339(until), sshcmd::kLaterJobsWait, backup);
}

// A load over the API whose answer was lost: the router serves it outside the configure lock,
// so no request can tell its end.
std::string loadUnanswered(std::string_view what, std::string_view backup) {
  return fmt::format(
      "{} incomplete: the load may still be running on the router, where nothing bounds it; the "
      "next job on this router does not wait for it; backup at {}: restore by hand only once "
      "nothing is loading",
      what, backup);
}

std::string stoppedWaiting(std::string_view why) {
  return fmt::format("the agent stopped waiting for the restore's load and commit: {}", why);
}

constexpr char kLeftLive[] =
    "the running configuration may hold part of this artifact, committed but not saved";
constexpr char kUnchanged[] = "nothing was committed; the running configuration is unchanged";

}  // namespace

const std::string& Driver::tag() {
  if (tag_.empty()) tag_ = opts_.tag.empty() ? sshcmd::NewJobTag(clock_->Now()) : opts_.tag;
  return tag_;
}

std::string Driver::ownFile(std::string_view dir, std::string_view prefix) {
  return fmt::format("{}/{}{}.conf", dir, prefix, tag());
}

std::string Driver::takeRestorePoint(const Context& ctx) {
  if (api_) {
    // A numbered name no kept restore point holds: the API cannot remove a file.
    auto slot = freeSlot();
    if (!slot) return drivers::RedactSecrets(slot.error().message());
    // What the name held is written over: kept no more.
    if (auto s = work_->Drop(workKey_, *slot); !s) {
      return drivers::RedactSecrets(
          fmt::format("no restore point taken, so nothing was sent: {}", s.error().message()));
    }
    const std::string file = fmt::format("{}{}.conf", kAPIBackupPrefix, *slot);
    if (auto s = api_->configFile(ctx, "save", file); !s) {
      return drivers::RedactSecrets(
          fmt::format("save backup to {}: {}", file, s.error().message()));
    }
    backupPath_ = file;
    apiSlot_ = *slot;
    return "";
  }
  auto dir = ssh_->dir(ctx);
  if (!dir) {
    return fmt::format("save backup to ~/.nimbrook/{}{}.conf: {}", kBackupPrefix, tag(),
                       drivers::RedactSecrets(dir.error().message()));
  }
  auto file = std::optional<std::string>(ownFile(*dir, kBackupPrefix));
  Output out = script(ctx, buildBackupScript(*file), opts_.script);
  const std::string why = out.ok() ? scriptFailure(out.Text, 4) : out.Err->message();
  if (!why.empty()) {
    return drivers::RedactSecrets(fmt::format("save backup to {}: {}", *file, why));
  }
  backupPath_ = *file;
  return "";
}

Driver::restoreOutcome Driver::restoreBackup(const Context& ctx, bool save) {
  restoreOutcome res;
  Output backup = ssh_->readFile(ctx, backupPath_);
  if (neverStarted(backup)) {
    // The connection is gone (its context ended, the router dropped it) and the read never
    // ran: a new connection for the restore.
    auto runner = dialSSH(ctx);
    if (!runner) {
      res.backupUnreadable = true;
      res.why =
          base::wrap(runner.error(), "ssh connect to {}:{}", target_.Host, kSSHPort).message();
      return res;
    }
    (void)ssh_->close();
    ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
    backup = ssh_->readFile(ctx, backupPath_);
  }
  if (!backup.ok()) {
    res.backupUnreadable = true;
    res.why = backup.Err->message();
    return res;
  }
  // Loading an empty file and committing it would empty the router.
  if (base::TrimSpace(backup.Text).empty()) {
    res.backupUnreadable = true;
    res.why = fmt::format("{} is empty", backupPath_);
    return res;
  }
  const size_t lines = save ? 6 : 5;
  const std::string dir = backupPath_.substr(0, backupPath_.rfind('/'));
  const std::string check = ownFile(dir, kCheckPrefix);
  bool mayRun = false;  // an attempt the agent gave up on may still load on the router
  auto attempt = [&](const std::string& file) {
    // A restore is never cut by the apply's bound: the router bounds it only as a runaway.
    base::MonoTime until{};
    Output out = script(ctx, buildLoadScript(file, save, check), opts_.restoreScript, &until, true);
    mayRun = mayStillRun(out);
    if (mayRun) {
      // At the latest, in whole seconds on the wall clock.
      res.runningUntil =
          std::chrono::ceil<std::chrono::seconds>(clock_->Now() + (until - clock_->Monotonic()));
    }
    res.output = out.Text;
    res.why = out.ok() ? scriptFailure(out.Text, lines) : out.Err->message();
    const std::string failedStep = out.ok() ? firstLineAfter(out.Text, kStepFailedMarker) : "";
    res.saveFailed = failedStep == "save";
    if (failedStep == "read-back") {
      res.why = fmt::format(
          "loaded and committed, but the running configuration could not be "
          "saved to {} for the read-back: {}",
          check, deviceOutput(out.Text));
    }
  };
  attempt(backupPath_);
  // A second try with a fresh copy of what was read back, started only with the script's whole
  // limit ahead: a load and commit cut off halfway may leave the router half restored. Never
  // over a first one that may still run: it would only wait that one out, with too little left.
  if (!res.why.empty() && !res.saveFailed && !mayRun &&
      drivers::TimeFor(ctx, opts_.restoreScript.Wait)) {
    const std::string second = ownFile(dir, kRollbackPrefix);
    // A copy that could not be written may hold an older restore point: never load it.
    if (auto w = ssh_->writeFile(ctx, second, backup.Text); !w) {
      res.why += fmt::format("; second copy {}: {}", second, w.error().message());
    } else if (drivers::TimeFor(ctx, opts_.restoreScript.Wait)) {
      attempt(second);
    }
  }
  if (!res.why.empty() && !res.saveFailed) return res;
  // "Restored" is what the router holds now, saved the way the restore point was. A running
  // configuration the read-back cannot confirm is no unsaved restore either.
  const std::string unsaved = res.saveFailed ? fmt::format("not saved ({}); ", res.why) : "";
  Output now = ssh_->readFile(ctx, check);
  if (!now.ok()) {
    res.saveFailed = false;
    res.why = fmt::format("{}loaded and committed, but the read-back of {} failed: {}", unsaved,
                          check, now.Err->message());
    return res;
  }
  if (auto diff = textDifferences(backup.Text, now.Text); !diff.empty()) {
    res.saveFailed = false;
    res.partial = true;
    res.why = unsaved + describeDifferences(diff);
  }
  return res;
}

Driver::restoreOutcome Driver::restore(const Context& ctx, bool save,
                                       std::vector<std::string>& logs) {
  restoreOutcome res;
  if (auto w = awaitRouterWork(ctx, "restoring", &logs); !w) {
    res.why = w.error().message();
    return res;
  }
  if (appliedVia_ == Path::SSH) return restoreBackup(ctx, save);
  if (auto l = api_->configFile(ctx, "load", backupPath_); !l) {
    res.loadNotSent = httpc::IsNotSent(l.error());
    res.why =
        res.loadNotSent ? "the load was not sent: " + l.error().message() : l.error().message();
    res.loadUnanswered = !res.loadNotSent && l.error().payload<requestEnded>() == nullptr;
    return res;
  }
  if (save) {
    if (auto s = api_->configFile(ctx, "save"); !s) {
      res.saveFailed = true;
      res.why = s.error().message();
    }
  }
  return readBackTree(ctx, std::move(res));
}

Driver::restoreOutcome Driver::readBackTree(const Context& ctx, restoreOutcome res) {
  // A running configuration the read-back cannot confirm is no unsaved restore either.
  const std::string unsaved = res.saveFailed ? fmt::format("not saved ({}); ", res.why) : "";
  auto fail = [&](std::string why) {
    res.saveFailed = false;
    res.why = unsaved + std::move(why);
    return res;
  };
  auto now = api_->retrieve(ctx, "showConfig", {});
  if (!now) {
    return fail(fmt::format("loaded, but the read-back of the running configuration failed: {}",
                            now.error().message()));
  }
  const std::optional<json> want = jsonTree(preApplyTree_), got = jsonTree(*now);
  if (!want || !got) {
    return fail("loaded, but the running configuration read back is not a configuration tree");
  }
  if (auto diff = treeDifferences(*want, *got); !diff.empty()) {
    res.partial = true;
    return fail(describeDifferences(diff));
  }
  return res;
}

namespace {

constexpr char kConfigureLost[] =
    "the router may still be applying the configure request whose answer was lost";

}  // namespace

base::Duration Driver::restoreBudget(bool save) {
  // The wait before the restore: an apply-type session this driver gave up on (one of a
  // restore, whose bound is an hour, is not worth waiting out here: a restore held up that
  // long fails at once instead), or the barrier request.
  base::Duration wait{};
  if (ssh_ && !routerClear_) wait += kScriptLimit;
  if (auto lost = work_->Unbounded(workKey_); api_ && (!lost || *lost)) wait += kAPITimeout;
  if (appliedVia_ == Path::API) {
    return kAPIRestoreBudget + (save ? base::Duration(kAPITimeout) : base::Duration::zero()) + wait;
  }
  return kSSHRestoreBudget + wait;
}

Status Driver::awaitRouterWork(const Context& ctx, std::string_view next,
                               std::vector<std::string>* logs) {
  std::vector<std::string> dropped;
  std::vector<std::string>& out = logs != nullptr ? *logs : dropped;
  if (ssh_ && !routerClear_) {
    // The look needs a connection: one its context's end closed, or the router dropped, is
    // made again.
    auto run = [this](const Context& c, std::string_view cmd) { return runAnew(c, cmd); };
    auto d = ssh_->dir(ctx);
    if (!d) {
      if (auto runner = dialSSH(ctx)) {
        (void)ssh_->close();
        ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
        d = ssh_->dir(ctx);
      }
    }
    if (!d) {
      return base::Failf(
          "could not check the router for work of the agent, so nothing was sent: {}",
          d.error().message());
    }
    sshcmd::WorkAwaiter w;
    w.run = run;
    w.clock = clock_;
    w.dir = *d;
    w.prefix = kWorkPrefix;
    w.poll = opts_.workPoll;
    w.what = [](const sshcmd::WorkRecord&) {
      return std::string("a configure session of the agent");
    };
    w.cleanUp = [this, &ctx, dd = *d](const std::vector<sshcmd::WorkRecord>& ended) {
      std::string cmd = "rm -f";
      for (const auto& r : ended) cmd += " " + ShellQuote(fmt::format("{}/{}", dd, r.Name));
      (void)ssh_->run(ctx, cmd);
    };
    if (auto s = sshcmd::AwaitWork(ctx, w, next, out); !s) return s;
    if (!routerClear_ && sessions_ == 0) {
      // No session of the agent runs: what earlier jobs' sessions left beside their backups
      // (a read-back, a second copy, a detached session's script and output, written by a
      // session the agent stopped waiting for) goes. A backup stays: a failed result may name it.
      (void)ssh_->run(
          ctx, fmt::format("for f in {0}/{1}*'.conf' {0}/{2}*'.conf' {0}/{4}*; do case \"$f\" in "
                           "*-{3}'.conf'|*/{4}{3}-*) ;; *) rm -f -- \"$f\";; esac; done",
                           ShellQuote(*d), ShellQuote(kCheckPrefix), ShellQuote(kRollbackPrefix),
                           ShellQuote(tag()), ShellQuote(kSessionPrefix)));
    }
    routerClear_ = true;
  }
  auto recorded = work_->Unbounded(workKey_);
  if (!recorded) return base::Failf("{}; nothing was sent", recorded.error().message());
  const std::optional<std::string>& lost = *recorded;
  if (!lost) return base::Ok();
  out.push_back(fmt::format("{}; waiting for it to end before {}", *lost, next));
  // Only the router's configure lock tells the end of work nothing bounds on it.
  if (!api_) {
    return base::Failf(
        "{}, and its end could not be awaited, so nothing was sent: only the router's HTTP API "
        "can tell it, and this connection has none",
        *lost);
  }
  if (auto w = api_->awaitConfigureIdle(ctx); !w) {
    return base::Failf("{}, and its end could not be awaited, so nothing was sent: {}", *lost,
                       w.error().message());
  }
  (void)work_->ClearUnbounded(workKey_);
  return base::Ok();
}

Output Driver::script(const Context& ctx, std::string_view text, const ScriptLimits& limits,
                      base::MonoTime* until, bool detached) {
  if (auto w = awaitRouterWork(ctx, "a configure session", nullptr); !w) {
    return {"", Error(w.error()).WithPayload(sshx::ExecNotStarted{})};
  }
  auto dir = ssh_->dir(ctx);
  if (!dir) {
    return {"", base::wrap(dir.error(), "record the configure session")
                    .WithPayload(sshx::ExecNotStarted{})};
  }
  const std::string session = fmt::format("{}-{}", tag(), ++sessions_);
  const std::string record = fmt::format("{}/{}{}", *dir, kWorkPrefix, session);
  const std::string files = detached ? fmt::format("{}/{}{}", *dir, kSessionPrefix, session) : "";
  const base::MonoTime called = clock_->Monotonic();
  Output out = ssh_->runScript(ctx, text, limits, record, files);
  if (mayStillRun(out)) {
    // Its record on the router says whether it still runs. Bounded there from its start,
    // which came at the latest when the router took the exec request: opening the channel may
    // take longer than any slack.
    routerClear_ = false;
    if (until != nullptr) {
      *until = called + out.StartedWithin + limits.Bound + limits.KillAfter + limits.Slack;
    }
  }
  return out;
}

void Driver::restoreAfterFailedApply(const Context& ctx, DriverResult& r) {
  // Never what is left of the operation's context: a job time-out or a shut-down would cut the
  // load and commit off halfway. A fresh context, long enough for the step the restore runs.
  const base::Duration budget = restoreBudget(false);
  auto [rctx, cancel] = Context::WithTimeout(Context::Background(), budget);
  if (ctx.Done()) {
    r.Logs.push_back(
        fmt::format("the operation ended during the apply; restoring under a fresh {} context",
                    base::FormatDuration(budget)));
  }
  const restoreOutcome res = restore(rctx, false, r.Logs);
  cancel();
  // How the restore ended goes first in the job's error (Restore).
  if (res.why.empty()) {
    r.Logs.push_back("restored pre-apply config");
    r.Restore = r.Logs.back();
    r.Restored = true;
    return;
  }
  if (res.runningUntil) {
    r.Logs.push_back(drivers::RedactSecrets(stoppedWaiting(res.why)));
    r.Restore = stillRunning("restore", *res.runningUntil, backupPath_);
    return;
  }
  if (res.loadUnanswered) {
    r.Logs.push_back(drivers::RedactSecrets(
        fmt::format("the restore's load got no answer from the router's API: {}", res.why)));
    r.Restore = loadUnanswered("restore", backupPath_);
    return;
  }
  // The cause may hold the router's output: the verdict holds its first words, so that the
  // backup's path after them survives every cap.
  const std::string cause = drivers::VerdictCause(r, drivers::RedactSecrets(res.why));
  if (res.partial) {
    r.Restore = drivers::RedactSecrets(
        fmt::format("restore partial: {}; restore manually from {}", cause, backupPath_));
    return;
  }
  r.Restore = drivers::RedactSecrets(fmt::format("restore failed: {}; {}; restore manually from {}",
                                                 cause, kLeftLive, backupPath_));
}

Result<DriverResult> Driver::ApplyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto r = applyConfig(ctx, artifact, opts);
  if (r) noteNamed(*r);
  return r;
}

Result<DriverResult> Driver::applyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!api_ && !ssh_) return failResult("not connected");
  if (artifact.ConfigText.empty()) {
    r.Logs.push_back("empty config, nothing to apply");
    r.DurationMs = msSince(start);
    return r;
  }
  // Over the API the restore point needs a name no failed result holds: without one nothing
  // goes out, not even a read.
  if (api_ && !opts.DryRun) {
    if (auto slot = freeSlot(); !slot) {
      return failResult(drivers::RedactSecrets(slot.error().message()));
    }
  }
  // Work an earlier job gave up on may still change the router: the restore point and the
  // purge are taken from what the router holds once it has ended.
  if (!opts.DryRun) {
    if (auto w = awaitRouterWork(ctx, "taking the restore point", &r.Logs); !w) {
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Errors.push_back(drivers::RedactSecrets(w.error().message()));
      r.DurationMs = msSince(start);
      return r;
    }
  }
  // The API path purges by the configuration tree; the SSH path by the set commands below.
  std::string running;
  if (api_) {
    auto tree = getRunningConfig(ctx);
    if (!tree) {
      return failResult(
          drivers::RedactSecrets(fmt::format("backup running config: {}", tree.error().message())));
    }
    running = std::move(*tree);
  }
  // A dry run writes nothing on the router, not even a restore point; having taken none, it
  // leaves the restore state as it was, so a Rollback never loads a file this run did not take.
  if (opts.DryRun) {
    r.Logs.push_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    r.DurationMs = msSince(start);
    return r;
  }
  // The restore point is the running configuration as it is now, with what an operator
  // committed and never saved, in a file on the router that its load reads back.
  if (std::string why = takeRestorePoint(ctx); !why.empty()) return failResult(why);
  // What the API's read-back after a restore must show again.
  if (api_) preApplyTree_ = running;
  hasBackup_ = true;
  saveRan_ = false;
  appliedVia_ = api_ ? Path::API : Path::SSH;
  r.Logs.push_back("backed up running config");
  std::vector<apiRequest> deletes;
  if (api_) {
    deletes = buildManagedDeleteOps(running);
  } else if (auto cmds = configCommands(ctx)) {
    deletes = buildManagedDeleteOps(*cmds);
  } else {
    r.Warnings.push_back(drivers::RedactSecrets(
        fmt::format("could not read the configuration as set commands, no stale objects purged: {}",
                    cmds.error().message())));
  }
  std::vector<apiRequest> ops = parseSetCommands(artifact.ConfigText);
  if (int dropped = countDroppedLines(artifact.ConfigText); dropped > 0) {
    r.Warnings.push_back(
        fmt::format("dropped {} lines that are not set or delete commands", dropped));
  }
  if (ops.empty()) {
    r.Logs.push_back("no operations parsed from config");
    r.DurationMs = msSince(start);
    return r;
  }
  deletes = filterDeletesAlsoBeingSet(deletes, ops);
  r.Logs.push_back(fmt::format("purging {} stale managed objects, applying {} set operations",
                               deletes.size(), ops.size()));
  std::vector<apiRequest> all = ops;
  all.insert(all.end(), deletes.begin(), deletes.end());
  // The agent's words; what the router printed goes last in the job's error.
  auto fail = [&](std::string_view msg) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    const auto [words, output] = drivers::SplitRouterOutput(msg);
    r.Errors.push_back(drivers::RedactSecrets(words));
    drivers::AddRouterOutput(r, drivers::RedactSecrets(output));
  };
  if (api_) {
    // The router commits node by node and a lost reply hides a finished commit, or one still
    // running, which no driver may send to the router over until it has ended. The mark goes
    // down before the request goes out: an agent killed while the router commits (a stop
    // time-out, the kernel's OOM killer) leaves it for the next job. A definite answer clears it.
    if (auto noted = work_->NoteUnbounded(workKey_, kConfigureLost); !noted) {
      (void)work_->ClearUnbounded(workKey_);  // nothing went out: this process holds no mark
      fail(fmt::format(
          "API configure not sent: the mark that the router may be applying it could not be "
          "recorded, and an agent started after this one would not wait for it: {}",
          noted.error().message()));
      r.Logs.push_back(kUnchanged);
      r.DurationMs = msSince(start);
      return r;
    }
    auto s = api_->configure(ctx, all);
    if (s || s.error().payload<nothingCommitted>() != nullptr ||
        s.error().payload<requestEnded>() != nullptr) {
      // A mark that stays costs the next job one empty configure request.
      (void)work_->ClearUnbounded(workKey_);
    }
    if (!s) {
      fail(fmt::format("API configure failed: {}", s.error().message()));
      if (s.error().payload<nothingCommitted>() != nullptr) {
        r.Logs.push_back(kUnchanged);
      } else {
        restoreAfterFailedApply(ctx, r);
      }
      r.DurationMs = msSince(start);
      return r;
    }
    r.Logs.push_back("config applied via HTTP API");
  } else {
    Output out = script(ctx, buildApplyScript(all), opts_.script);
    std::string why = out.ok() ? scriptFailure(out.Text, all.size() + 3)
                               : fmt::format("configure session: {}\noutput: {}",
                                             out.Err->message(), deviceOutput(out.Text));
    if (!why.empty()) {
      fail(fmt::format("SSH apply failed: {}", why));
      if (commitMayHaveRun(out)) {
        restoreAfterFailedApply(ctx, r);
      } else {
        r.Logs.push_back(kUnchanged);
      }
      r.DurationMs = msSince(start);
      return r;
    }
    r.Logs.push_back("config applied via SSH (committed; saved on confirm)");
  }
  // Both paths leave the change live but unsaved until Commit.
  r.NeedsConfirm = true;
  r.DurationMs = msSince(start);
  return r;
}

Result<DriverResult> Driver::Commit(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  if (api_ && appliedVia_ != Path::SSH) {
    saveRan_ = true;
    if (auto s = api_->configFile(ctx, "save"); !s) {
      return failResult(
          drivers::RedactSecrets(fmt::format("save config: {}", s.error().message())));
    }
  } else if (appliedVia_ == Path::SSH || useSSH_) {
    if (!ssh_) return failResult("save config: not connected over ssh");
    saveRan_ = true;
    Output out = script(ctx, buildSaveScript(), opts_.script);
    std::string why = out.ok() ? scriptFailure(out.Text, 3) : out.Err->message();
    if (!why.empty()) {
      return failResult(drivers::RedactSecrets(fmt::format("save config: {}", why)));
    }
  }
  hasBackup_ = false;
  saveRan_ = false;
  releaseKept(ctx);
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  r.Logs.push_back("config saved to disk");
  r.DurationMs = msSince(start);
  return r;
}

Result<DriverResult> Driver::Rollback(const Context& ctx) {
  auto r = rollback(ctx);
  if (r) noteNamed(*r);
  return r;
}

Result<DriverResult> Driver::rollback(const Context& callerCtx) {
  const auto start = std::chrono::steady_clock::now();
  if (!hasBackup_) {
    DriverResult r = failResult("no backup available for rollback");
    r.DurationMs = msSince(start);
    return r;
  }
  const bool viaSSH = appliedVia_ == Path::SSH;
  if (viaSSH && !ssh_) return failResult("read backup: not connected over ssh");
  // A load and commit cut off halfway may leave the router half restored.
  drivers::RestoreContext rc(callerCtx, restoreBudget(saveRan_));
  std::vector<std::string> waitLogs;
  // After a save the saved file may hold the change too: it is written again.
  const restoreOutcome res = restore(rc.ctx(), saveRan_, waitLogs);
  auto withLogs = [&](DriverResult f) {
    if (rc.fresh()) f.Logs.push_back(rc.Note());
    f.Logs.insert(f.Logs.end(), waitLogs.begin(), waitLogs.end());
    return f;
  };
  if (res.backupUnreadable) {
    return withLogs(failResult(drivers::RedactSecrets(fmt::format("read backup: {}", res.why))));
  }
  if (res.runningUntil) {
    // The restore point stays; a later rollback first waits the load out.
    DriverResult p =
        withLogs(notRolledBack(stillRunning("rollback", *res.runningUntil, backupPath_)));
    p.Logs.push_back(drivers::RedactSecrets(stoppedWaiting(res.why)));
    p.Status = drivers::kStatusPartial;
    p.DurationMs = msSince(start);
    return p;
  }
  if (res.loadUnanswered) {
    DriverResult p = withLogs(notRolledBack(loadUnanswered("rollback", backupPath_)));
    p.Logs.push_back(drivers::RedactSecrets(
        fmt::format("the rollback's load got no answer from the router's API: {}", res.why)));
    p.Status = drivers::kStatusPartial;
    p.DurationMs = msSince(start);
    return p;
  }
  if (res.partial) {
    // Every step ran, but the router does not hold the restore point: what differs is named,
    // and the restore point stays for another try.
    DriverResult p = withLogs(notRolledBack(""));
    const std::string cause = drivers::VerdictCause(p, drivers::RedactSecrets(res.why));
    p.Restore = drivers::RedactSecrets(
        fmt::format("rollback partial: {}; restore manually from {}", cause, backupPath_));
    p.Status = drivers::kStatusPartial;
    return p;
  }
  if (!res.why.empty() && !res.saveFailed) {
    // The cause may hold the router's output: the verdict holds its first words (a longer one
    // goes whole to the router's output), so that the backup's path survives every cap.
    DriverResult f = withLogs(notRolledBack(""));
    const std::string cause = drivers::VerdictCause(f, drivers::RedactSecrets(res.why));
    f.Restore = drivers::RedactSecrets(fmt::format("{}: {}; restore manually from {}",
                                                   viaSSH ? "rollback failed" : "rollback load",
                                                   cause, backupPath_));
    if (viaSSH && f.RouterOutput.empty()) {
      f.RouterOutput = drivers::RedactSecrets(deviceOutput(res.output));
    }
    return f;
  }
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (rc.fresh()) r.Logs.push_back(rc.Note());
  r.Logs.insert(r.Logs.end(), waitLogs.begin(), waitLogs.end());
  r.Logs.push_back("rolled back to pre-apply config");
  r.Restore = r.Logs.back();
  r.Restored = true;
  if (viaSSH) r.Logs.push_back(drivers::RedactSecrets("output: " + deviceOutput(res.output)));
  if (res.saveFailed) {
    // Not a success: a restart would bring back what the rollback removed. The restore point
    // stays for another try.
    r.Success = r.Restored = false;
    r.Status = drivers::kStatusPartial;
    r.Warnings.push_back(drivers::RedactSecrets(fmt::format(
        "rollback applied but not saved: the pre-apply configuration is running again, while "
        "the saved configuration may still hold the rolled-back one; save on the router or "
        "restore from {}. Cause: {}",
        backupPath_, res.why)));
    r.Restore = fmt::format(
        "rollback not saved: the pre-apply configuration runs again, but the saved one may hold "
        "the rolled-back one; save on the router or restore from {}",
        backupPath_);
  } else {
    hasBackup_ = false;
    saveRan_ = false;
  }
  r.DurationMs = msSince(start);
  return r;
}

std::pair<std::string, size_t> Driver::missingFromDevice(const Context& ctx,
                                                         const client::Artifact& artifact) {
  if (!ssh_) return {"", 0};
  auto names = ParseVyOSDeclaredNames(artifact.ConfigText);
  if (names.empty()) return {"", 0};
  auto text = configCommands(ctx);
  if (!text || base::TrimSpace(*text).empty()) return {"", 0};
  for (size_t i = 0; i < names.size(); ++i) {
    if (text->find(names[i]) == std::string::npos) return {names[i], i + 1};
  }
  return {"", names.size()};
}

Result<DriverResult> Driver::ValidatePostDeploy(const Context& ctx,
                                                const client::Artifact& artifact) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  auto [name, count] = missingFromDevice(ctx, artifact);
  if (count > 0 && !name.empty()) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(fmt::format(
        "deploy reported success but {} is not on the device -- the configuration was not "
        "applied",
        name));
    r.DurationMs = msSince(start);
    return r;
  }
  auto sum = showCommand(ctx, "bgp summary");
  if (!sum) {
    r.Warnings.push_back(drivers::RedactSecrets(
        fmt::format("could not check BGP summary: {}", sum.error().message())));
  } else {
    r.Logs.push_back("post-deploy BGP summary check passed");
    for (const char* w : {"Idle", "Active", "Connect"}) {
      if (sum->find(w) != std::string::npos) {
        r.Warnings.push_back("some BGP sessions are not Established");
        break;
      }
    }
    if (auto rm = showCommand(ctx, "route-map"); rm && !rm->empty()) {
      r.Logs.push_back("route-maps verified");
    }
  }
  r.DurationMs = msSince(start);
  return r;
}

// ---- state and queries ----

std::optional<std::string> Driver::version(const Context& ctx, Error* lastErr) {
  Output v = noted(ssh_->run(ctx, kVersionCmd));
  if (v.ok()) return std::string(base::TrimSpace(v.Text));
  Output f = noted(ssh_->run(ctx, kVersionFallbackCmd));
  if (f.ok()) return std::string(base::TrimSpace(f.Text));
  if (lastErr != nullptr) *lastErr = *f.Err;
  return std::nullopt;
}

Output Driver::noted(Output o) {
  if (heard_ == nullptr) return o;
  if (o.ok() || o.ExitStatus) {
    heard_->Answer();
  } else {
    heard_->Lost(Error(drivers::RedactSecrets(o.Err->message())));
  }
  return o;
}

Result<std::string> Driver::noted(Result<std::string> r) {
  if (heard_ == nullptr) return r;
  if (r || answered(r.error())) {
    heard_->Answer();
  } else {
    heard_->Lost(Error(drivers::RedactSecrets(r.error().message())));
  }
  return r;
}

namespace {

// Route-map and prefix-list names of the API's configuration tree.
std::pair<std::vector<std::string>, std::vector<std::string>> namesFromTree(const json& tree) {
  std::vector<std::string> maps, lists;
  auto pol = tree.find("policy");
  if (pol == tree.end() || !pol->is_object()) return {maps, lists};
  if (auto it = pol->find("route-map"); it != pol->end() && it->is_object()) {
    for (const auto& [k, _] : it->items()) maps.push_back(k);
  }
  for (const char* kind : {"prefix-list", "prefix-list6"}) {
    if (auto it = pol->find(kind); it != pol->end() && it->is_object()) {
      for (const auto& [k, _] : it->items()) addOnce(lists, k);
    }
  }
  return {maps, lists};
}

}  // namespace

Result<drivers::DeviceState> Driver::CollectState(const Context& ctx,
                                                  const drivers::ManagedScope&) {
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  st.RouterFacts.emplace();
  drivers::Heard heard;
  heard_ = &heard;
  struct forget {
    drivers::Heard*& h;
    ~forget() { h = nullptr; }
  } unset{heard_};

  auto sum = showCommand(ctx, "bgp vrf all summary json");
  frr::NeighborMap merged;
  if (!sum) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors,
                       Error(drivers::RedactSecrets(sum.error().message())));
  } else if (!frr::ParseFRRBGPSummaryAllVRFsJSON(*sum, merged)) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "BGP summary is not JSON in a known form");
  } else {
    std::vector<drivers::BGPNeighborState> list;
    list.reserve(merged.size());
    for (auto& [_, s] : merged) list.push_back(std::move(s));
    st.BGPNeighbors = std::move(list);
  }
  if (ssh_) {
    if (auto v = version(ctx, nullptr)) (*st.RouterFacts)["version"] = *v;
  }
  (*st.RouterFacts)["platform"] = kPlatform;

  std::optional<std::string> cmds;
  Error cmdsErr("not connected over ssh");
  if (ssh_) {
    if (auto c = configCommands(ctx)) {
      cmds = std::move(*c);
    } else {
      cmdsErr = c.error();
    }
  }
  // The name lists come from the set commands; without them from the running configuration.
  // A list that text cannot give is a domain error, never an empty list.
  if (cmds) {
    st.PolicyNames = extractRouteMapNames(*cmds);
    st.PrefixLists = extractPrefixListNames(*cmds);
  } else {
    auto running = getRunningConfig(ctx);
    std::optional<json> tree = running && api_ ? jsonTree(*running) : std::nullopt;
    if (!running) {
      Error e(drivers::RedactSecrets(running.error().message()));
      st.NoteDomainError(drivers::kDomainPolicyNames, e);
      st.NoteDomainError(drivers::kDomainPrefixLists, e);
    } else if (tree) {
      auto [maps, lists] = namesFromTree(*tree);
      st.PolicyNames = std::move(maps);
      st.PrefixLists = std::move(lists);
    } else if (api_) {
      st.NoteDomainErrorf(drivers::kDomainPolicyNames,
                          "the running configuration is not a JSON configuration tree");
      st.NoteDomainErrorf(drivers::kDomainPrefixLists,
                          "the running configuration is not a JSON configuration tree");
    } else {
      // The saved file (braces) names its route-maps; its prefix lists need the set commands.
      st.PolicyNames = extractRouteMapNames(*running);
      st.NoteDomainErrorf(drivers::kDomainPrefixLists,
                          "prefix lists are read from the configuration as set commands: {}",
                          drivers::RedactSecrets(cmdsErr.message()));
    }
  }
  if (ssh_) {
    Output ifs = noted(ssh_->run(ctx, "ip -j addr show"));
    if (!ifs.ok()) {
      st.NoteDomainError(drivers::kDomainInterfaces,
                         Error(drivers::RedactSecrets(ifs.Err->message())));
    } else if (auto list = parseIPJSONInterfaces(ifs.Text)) {
      st.Interfaces = std::move(*list);
    } else {
      st.NoteDomainErrorf(drivers::kDomainInterfaces, "interface list is not JSON");
    }
  } else {
    st.NoteDomainErrorf(
        drivers::kDomainInterfaces,
        "interface inventory needs SSH; this router is connected over the HTTP API only");
  }
  if (cmds) {
    for (auto& [k, v] : observedConfigVyOS(*cmds)) st.ObservedConfig[k] = std::move(v);
  }
  if (ssh_) {
    if (std::string p = ssh_->profile(); !p.empty()) (*st.RouterFacts)["collect_profile"] = p;
  }
  // A router that took the login or the probe and then lost every read reports no state, but
  // why.
  return heard.Finish(std::move(st));
}

namespace {

bool isPolicyKind(std::string_view kind) {
  return std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](const kindSlot& k) { return kind == k.kind; });
}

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

}  // namespace

std::vector<policyObject> policyObjects(std::string_view text) {
  if (auto tree = jsonTree(text)) return policyObjectsOfTree(*tree);
  std::vector<policyObject> out;
  std::set<policyObject> seen;
  for (auto& op : parseSetCommands(text)) {
    if (op.Op != "set" || op.Path.size() < 3 || op.Path[0] != "policy" ||
        !isPolicyKind(op.Path[1])) {
      continue;
    }
    policyObject o{std::move(op.Path[1]), std::move(op.Path[2])};
    if (seen.insert(o).second) out.push_back(std::move(o));
  }
  return out;
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope&) {
  // The cancelled deploy's objects by whole name against the router's running configuration: a
  // word somewhere in the text says nothing of them.
  drivers::DiffResult d{.HasDiff = true, .Summary = "VyOS diff check"};
  const std::vector<policyObject> want = policyObjects(artifact.ConfigText);
  if (want.empty()) {
    d.Summary += ": the cancelled deploy sets no policy object to compare with the router";
    return d;
  }
  std::vector<policyObject> held;
  if (api_) {
    auto running = api_->retrieve(ctx, "showConfig", {});
    if (!running) return Fail(running.error());
    auto tree = jsonTree(*running);
    if (!tree) return base::Failf("the running configuration is not a JSON configuration tree");
    held = policyObjectsOfTree(*tree);
  } else if (ssh_) {
    // The active configuration; the saved file may not hold what was committed since.
    auto cmds = configCommands(ctx);
    if (!cmds) return Fail(cmds.error());
    held = policyObjects(*cmds);
  } else {
    return base::Failf("not connected");
  }
  const std::set<policyObject> have(std::make_move_iterator(held.begin()),
                                    std::make_move_iterator(held.end()));
  std::vector<std::string> missing;
  for (const auto& o : want) {
    if (!have.contains(o)) missing.push_back(o.first + " " + o.second);
  }
  if (missing.empty()) {
    d.HasDiff = false;
    d.Summary += fmt::format(": the router holds all {} policy objects the cancelled deploy set",
                             want.size());
    return d;
  }
  d.Summary += ": not on the router: ";
  for (size_t i = 0; i < missing.size() && i < kNamedDifferences; ++i) {
    if (i > 0) d.Summary += ", ";
    d.Summary += missing[i];
  }
  if (missing.size() > kNamedDifferences) {
    d.Summary += fmt::format(" and {} more", missing.size() - kNamedDifferences);
  }
  return d;
}

Result<drivers::HealthResult> Driver::HealthCheck(const Context& ctx) {
  drivers::HealthResult h{.Healthy = true};
  if (api_) {
    if (auto p = api_->ping(ctx); !p) {
      h.Healthy = false;
      h.Errors.push_back(
          drivers::RedactSecrets(fmt::format("API health check failed: {}", p.error().message())));
      return h;
    }
    h.RouterFacts["transport"] = "http_api";
  }
  if (ssh_) {
    Error last("version unreadable");
    if (auto v = version(ctx, &last)) {
      h.RouterFacts["version"] = *v;
    } else if (!api_) {
      h.Healthy = false;
      h.Errors.push_back(
          drivers::RedactSecrets(fmt::format("SSH health check failed: {}", last.message())));
      return h;
    }
    h.RouterFacts["transport"] = "ssh+http_api";
  }
  if (!api_ && !ssh_) {
    h.Healthy = false;
    h.Errors.push_back("not connected");
    return h;
  }
  h.RouterFacts["platform"] = kPlatform;
  return h;
}

namespace {
std::string afi(std::string_view peer) {
  return peer.find(':') != std::string_view::npos ? "ipv6 unicast" : "ipv4 unicast";
}
}  // namespace

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const Context& ctx,
                                                             const std::string& peer) {
  auto out = showCommand(ctx, fmt::format("bgp {} neighbor {} routes json", afi(peer), peer),
                         sshcmd::kMaxRouteOutput);
  if (!out) return Fail(base::wrap(out.error(), "show bgp routes for {}", peer));
  // A reply that does not decode is not "no prefixes".
  auto list = frr::ParseFRRRoutesJSON(*out);
  if (!list) return base::Failf("show bgp routes for {}: reply is not JSON", peer);
  return std::move(*list);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const Context& ctx,
                                                               const std::string& peer) {
  auto out =
      showCommand(ctx, fmt::format("bgp {} neighbor {} advertised-routes json", afi(peer), peer),
                  sshcmd::kMaxRouteOutput);
  if (!out) return Fail(base::wrap(out.error(), "show bgp advertised-routes"));
  auto list = frr::ParseFRRAdvertisedRoutesJSON(*out);
  if (!list) return base::Failf("show bgp advertised-routes: reply is not JSON");
  return std::move(*list);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const Context& ctx,
                                                             const std::string& peer) {
  auto out = showCommand(ctx, fmt::format("bgp neighbor {} json", peer));
  if (!out) return Fail(base::wrap(out.error(), "show bgp neighbor"));
  return frr::ParseFRRNeighborDetailJSON(*out, peer);
}

Result<DriverResult> Driver::ResetSession(const Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  DriverResult r{.Status = drivers::kStatusFailed};
  // A mode read wrongly could reset harder than asked: refused before anything is sent.
  auto how = drivers::ParseResetMode(mode, kPlatform);
  if (!how) {
    r.Errors.push_back(how.error().message());
    return Fail(drivers::WithPartial(how.error(), r));
  }
  const bool soft = *how == drivers::ResetMode::kSoft;
  Result<std::string> out = base::Failf("not connected");
  std::string refusal, issued;
  if (ssh_) {
    const std::string cmd =
        soft ? fmt::format("clear bgp {} soft", peer) : fmt::format("clear bgp {}", peer);
    out = textOf(ssh_->run(ctx, "sudo vtysh -c " + ShellQuote(cmd)));
    refusal = "vtysh: {}";
    issued = fmt::format("VyOS `vtysh -c \"{}\"` issued", cmd);
  } else if (api_) {
    // The operational command "reset ip bgp <peer> [soft]", which VyOS 1.3 and 1.4 both take
    // ("reset bgp" is 1.4's only).
    std::vector<std::string> path = {"ip", "bgp", peer};
    if (soft) path.emplace_back("soft");
    out = api_->reset(ctx, path);
    refusal = "api reset: {}";
    issued = fmt::format("VyOS API `reset {}` issued", fmt::join(path, " "));
  } else {
    return Fail(drivers::WithPartial(Error("not connected"), r));
  }
  if (!out) {
    r.Errors.push_back(drivers::RedactSecrets(out.error().message()));
    return Fail(drivers::WithPartial(out.error(), r));
  }
  // Both transports hand on FRR's own answer, which is the verdict: vtysh exits 0 either way,
  // and the API reports success for whatever it ran.
  const frr::ClearAnswer answer = frr::ReadClearBGPAnswer(*out);
  if (!answer.Refusal.empty()) {
    r.Errors.push_back(answer.Refusal);
    return Fail(drivers::WithPartial(Error(fmt::format(fmt::runtime(refusal), answer.Refusal)), r));
  }
  r.Warnings = answer.Notices;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(issued);
  return r;
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const Context& ctx) {
  drivers::DiscoveredConfig d;
  d.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  d.Platform = kPlatform;
  std::string text;
  if (ssh_) {
    Output out =
        ssh_->run(ctx, fmt::format("source {} && show configuration commands", kScriptTemplate));
    // A reply without a set line is a refusal or an empty read, not an empty router.
    if (out.ok() && !hasSetLine(out.Text)) out.Err = notSetCommands(out.Text);
    // A running configuration that cannot be read fails the discovery, and nothing else is
    // read: the saved file is not what the router runs, and nothing of it would reach the core.
    if (!out.ok()) {
      // A router that did not finish answering, or a job out of time, keeps its cause.
      if (out.Unfinished || ctx.Err()) return Fail(base::wrap(*out.Err, "get config"));
      return Fail(base::Errorf("get config: {}", drivers::RedactSecrets(out.Err->message())));
    }
    text = std::move(out.Text);
  } else if (api_) {
    auto tree = api_->retrieve(ctx, "showConfig", {});
    if (!tree) return Fail(base::wrap(tree.error(), "showConfig"));
    d.RawConfig = *tree;
    text = setLinesFromJSONTree(*tree);
    if (text.empty()) return base::Failf("showConfig: the reply is not a configuration tree");
  } else {
    return base::Failf("not connected");
  }
  auto [neighbors, groups] = parseBGPFromSetCmds(text);
  d.Neighbors = std::move(neighbors);
  d.PeerGroups = std::move(groups);
  d.Communities = parseCommunityListsFromSetCmds(text);
  d.PrefixLists = parsePrefixListsFromSetCmds(text);
  d.ASPathFilters = parseASPathListsFromSetCmds(text);
  d.Policies = parseRouteMapsFromSetCmds(text);
  d.Interfaces = parseInterfacesFromSetCmds(text);
  if (d.RawConfig.empty()) d.RawConfig = std::move(text);
  return d;
}

}  // namespace nimbrook::vyos
