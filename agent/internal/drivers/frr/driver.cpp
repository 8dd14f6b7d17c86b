#include "internal/drivers/frr/driver.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/frr/clear_output.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/pullconfig.h"
#include "internal/drivers/frr/vtysh_output.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/restore_context.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;

namespace {

const std::vector<std::string> kRequiredDaemons = {"zebra", "bgpd"};
constexpr auto kDaemonWait = std::chrono::seconds(3);
constexpr int kDaemonAttempts = 3;

// What follows a restore's load: the load file's removal, the daemon look, the read-back and
// the save, each at the command limit.
constexpr base::Duration kAfterRestoreLoad = 4 * sshcmd::kCommandLimit;
// A Rollback's commands at their limits before its reload: a dial, the private directory, the
// daemon check, the backup read, the running configuration and the upload, after the wait for
// an apply's load whose end was not seen (its bound from when sshd took it, which may have
// taken the dial time-out). What is left is the wait for the reload's end.
static_assert(kRestoreBudget >= sshcmd::Options{}.ConnectTimeout + sshcmd::kStdinLimit +
                                    (kDaemonAttempts + 3) * sshcmd::kCommandLimit +
                                    (kDaemonAttempts - 1) * kDaemonWait +
                                    sshcmd::Options{}.ConnectTimeout + loadWaitOut(kLoadLimit) +
                                    kReloadWaitAtLeast + kAfterRestoreLoad);
static_assert(kReloadWaitAtLeast < kRestoreLoadLimit);
// A restore or rollback that stopped waiting for work that may still run on the router: it
// says until when, what a later job does meanwhile, and that the backup is to be loaded by
// hand only after that.
std::string notWaitedOut(std::string_view head, std::string_view running, std::string_view backup,
                         std::string_view cause) {
  return fmt::format(
      "{}: {}; {}; backup at {}: restore by hand only once nothing is loading (the agent stopped "
      "waiting: {})",
      head, running, sshcmd::kLaterJobsWait, backup, cause);
}

// A restore or rollback that did not start because earlier work may still run there.
std::string notStarted(std::string_view head, std::string_view why, std::string_view backup) {
  return fmt::format("{}: {}; {}; backup at {}: restore by hand only once nothing is loading", head,
                     why, sshcmd::kLaterJobsWait, backup);
}

// A kernel's addresses that differ from what they were are looked at this many times, this far
// apart, before they count.
constexpr int kKernelLooks = 3;
constexpr auto kKernelSettle = std::chrono::seconds(1);
// How long a repair waits for the kernel to drop the addresses it removes before adding them.
constexpr int kKernelGoneLooks = 20;
constexpr auto kKernelGoneLook = std::chrono::milliseconds(250);

// Lines of a restore's read-back named in its error, and in the job log. The job log keeps
// only its first lines: a read-back that differs in thousands of lines (a large list not put
// back) must leave room after them for the restore's verdict and the step's error.
constexpr size_t kNamedInError = 20;
constexpr size_t kLoggedDifferences = 50;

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

DriverResult failResult(std::string msg) {
  DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(msg));
  return r;
}

DriverResult notConnected() { return failResult("not connected"); }

std::string persistFailureMessage(std::string_view cause) {
  return fmt::format(
      "config is LIVE but NOT saved: it is in the running configuration and will be lost on "
      "the next restart. Re-run the deploy once the daemons are up, or save manually with "
      "`vtysh -c \"write memory\"`. Cause: {}",
      cause);
}

std::string versionFact(std::string_view out) {
  std::string v;
  bool found = false;
  eachLine(out, [&](std::string_view line) {
    if (!found && line.starts_with("FRRouting")) {
      v = std::string(base::TrimSpace(line));
      found = true;
    }
  });
  return v;
}

std::string afi(std::string_view peer) {
  return peer.find(':') != std::string_view::npos ? "ipv6 unicast" : "ipv4 unicast";
}

Error errText(const Output& o) { return o.Err.value_or(Error("unknown failure")); }

// Whether a failed vtysh command was refused because daemon is not running.
bool notRunning(const Output& o, std::string_view daemon) {
  if (o.ok()) return false;
  const std::string said = fmt::format("{} is not running", daemon);
  return o.Text.find(said) != std::string::npos || o.Err->message().find(said) != std::string::npos;
}

// Route maps the configuration binds to a neighbour but does not define.
std::vector<std::string> danglingBindings(std::string_view running) {
  std::vector<std::string> warnings;
  auto defined = ParseFrrPolicyNames(running);
  std::set<std::string> names(defined.begin(), defined.end());
  for (const auto& b : ParseFrrPolicyBindings(running)) {
    // neighbour|direction|route-map
    size_t a = b.find('|'), z = b.rfind('|');
    std::string map = b.substr(z + 1), peer = b.substr(0, a);
    if (!names.contains(map)) {
      warnings.push_back(fmt::format("route-map {} is bound to {} but not defined", map, peer));
    }
  }
  return warnings;
}

// The first lines of a read-back that differs, for the job log, masked; how many more there
// are, and where the whole pre-apply configuration is.
void logDifference(const configDifference& d, std::string_view backup,
                   std::vector<std::string>& logs) {
  size_t logged = 0;
  auto list = [&](std::string_view what, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (logged == kLoggedDifferences) return;
      ++logged;
      logs.push_back(redactSecrets(fmt::format("{}: {}", what, l)));
    }
  };
  list("left on the router", d.Left);
  list("not put back", d.Missing);
  if (const size_t all = d.Left.size() + d.Missing.size(); all > logged) {
    logs.push_back(
        fmt::format("and {} more lines differ: compare `show running-config` with the backup at {}",
                    all - logged, backup));
  }
}

// The first lines of a read-back that differs, for a failed result's router output, masked.
std::string namedDifference(const configDifference& d) {
  std::string out;
  size_t named = 0;
  auto list = [&](std::string_view what, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      if (named == kNamedInError) return;
      ++named;
      out += fmt::format("{}{}: {}", out.empty() ? "" : "\n", what, l);
    }
  };
  list("left on the router", d.Left);
  list("not put back", d.Missing);
  if (const size_t all = d.Left.size() + d.Missing.size(); all > kLoggedDifferences) {
    out += fmt::format("\nand {} more (the job log lists the first {} of all {})", all - named,
                       kLoggedDifferences, all);
  } else if (all > named) {
    out += fmt::format("\nand {} more (listed in the job log)", all - named);
  }
  return redactSecrets(out);
}

// What a restore that ended without bringing the pre-apply configuration back tells besides
// its verdict: each address of the kernel that differs, in the agent's words, and the lines of
// the read-back that differ, as the router printed them.
void tellDifference(DriverResult& r, const configDifference& d,
                    const std::vector<std::string>& kernel) {
  for (const auto& k : kernel) r.Errors.push_back(redactSecrets("kernel: " + k));
  drivers::AddRouterOutput(r, namedDifference(d));
}

// A failure's own words, for a verdict; what the router printed goes to the result's output.
// Words too long for a verdict go there too, so that the backup's path after them survives.
std::string tellCause(DriverResult& r, const Error& e) {
  const auto [words, output] = drivers::SplitRouterOutput(e.message());
  drivers::AddRouterOutput(r, redactSecrets(output));
  return drivers::VerdictCause(r, redactSecrets(words));
}

// Why a route reply holds no route table: FRR's {"warning": "..."} text when it sent one.
std::string routeRefusal(std::string_view out) {
  std::string_view doc = StripVtyshPrefix(out);
  if (doc.size() <= 4096) {
    const auto j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("warning"); it != j.end() && it->is_string()) {
        return redactSecrets(it->get<std::string>());
      }
    }
  }
  return "reply is not a route table";
}

}  // namespace

// ---- deploy helpers ----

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

managedObjects enumerateManagedObjects(std::string_view cfg) {
  managedObjects m;
  std::set<std::string, std::less<>> entries;  // a large policy has thousands
  eachLine(cfg, [&](std::string_view raw) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.front() == '!') return;
    auto w = base::Fields(t);
    if (w.size() < 2) return;
    if (w[0] == "route-map") {
      if (!isManagedRouteMap(w[1])) return;
      addOnce(m.RouteMaps, w[1]);
      if (w.size() >= 4 && (w[2] == "permit" || w[2] == "deny")) {
        std::string e = fmt::format("{} {} {}", w[1], w[2], w[3]);
        if (entries.insert(e).second) m.RouteMapEntries.push_back(std::move(e));
      }
    } else if ((w[0] == "ip" || w[0] == "ipv6") && w.size() >= 3 && w[1] == "prefix-list") {
      if (!w[2].empty() && isManagedPrefixList(w[2])) {
        addOnce(w[0] == "ip" ? m.PrefixListsV4 : m.PrefixListsV6, w[2]);
      }
    } else if (w[0] == "bgp" && w.size() >= 4) {
      if (w[1] == "as-path" && w[2] == "access-list") {
        addOnce(m.ASPathLists, w[3]);
      } else if (w[1] == "community-list" && isManagedCommunityList(w[3])) {
        if (w[2] == "standard") addOnce(m.CommunityStandard, w[3]);
        if (w[2] == "expanded") addOnce(m.CommunityExpanded, w[3]);
      } else if (w[1] == "large-community-list" && isManagedCommunityList(w[3])) {
        addOnce(m.CommunityLarge, w[3]);
      }
    }
  });
  return m;
}

// bgpd 8.4 keeps a pointer to the route map a neighbour uses. When a community, large-community
// or AS-path list is added or removed while such a map stands deleted ("no route-map NAME", and
// bgpd's delayed route-map pass has not yet re-pointed the neighbour), bgpd frees the map under
// the neighbour and dies at the next UPDATE from it (SIGSEGV in route_map_apply_ext), whether or
// not the map was defined again meanwhile. So a managed route map loses its entries one by one
// and is never deleted whole: the emptied map object stays (it matches nothing and no longer
// shows in the configuration) and the artifact's entries fill it again.
std::string buildManagedPurgeLines(std::string_view cfg) {
  const managedObjects m = enumerateManagedObjects(cfg);
  std::string out;
  auto add = [&](const std::vector<std::string>& names, std::string_view fmtText) {
    for (const auto& n : names) {
      if (!out.empty()) out.push_back('\n');
      out += fmt::format(fmt::runtime(fmtText), n);
    }
  };
  add(m.RouteMapEntries, "no route-map {}");
  add(m.PrefixListsV4, "no ip prefix-list {}");
  add(m.PrefixListsV6, "no ipv6 prefix-list {}");
  add(m.CommunityStandard, "no bgp community-list standard {}");
  add(m.CommunityExpanded, "no bgp community-list expanded {}");
  add(m.CommunityLarge, "no bgp large-community-list standard {}");
  add(m.ASPathLists, "no bgp as-path access-list {}");
  return out;
}

std::vector<std::string> missingDaemons(std::string_view out,
                                        const std::vector<std::string>& want) {
  std::vector<std::string> missing;
  for (const auto& d : want) {
    if (out.find(d) == std::string_view::npos) missing.push_back(d);
  }
  return missing;
}

namespace {

// How a line of a configuration, as FRR prints it, counts.
enum class lineKind { skip, closer, content };

struct walkedLine {
  std::string_view raw;   // as printed, white space at the end dropped
  std::string_view text;  // without its indentation
  size_t indent = 0;
  lineKind kind = lineKind::skip;
};

// Each line of cfg with its indentation and kind. FRR's header and comment lines, the "frr
// version" line and "end" are skipped; "exit" and "exit-..." close the block opened at their
// indentation.
template <class Fn>
void walkLines(std::string_view cfg, Fn&& fn) {
  eachLine(cfg, [&](std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) {
      raw.remove_suffix(1);
    }
    const size_t indent = raw.find_first_not_of(" \t");
    if (indent == std::string_view::npos) return;
    walkedLine l{raw, raw.substr(indent), indent};
    const std::string_view t = l.text;
    if (t.front() == '!' || t.starts_with("frr version ") || t == "Building configuration..." ||
        t == "Current configuration:" || t == "end") {
      l.kind = lineKind::skip;
    } else if (t == "exit" || t.starts_with("exit-")) {
      l.kind = lineKind::closer;
    } else {
      l.kind = lineKind::content;
    }
    fn(l);
  });
}

// A block a walk is in: the line that opened it.
struct openBlock {
  size_t indent;
  std::string_view raw, text;
};

// The content lines of cfg, each as content(line, key, open): its key (the lines of the blocks
// that hold it, then the line, joined by " > ") and those blocks, outermost first. A closing
// line ends the block opened at its indentation: closed(line, depth) with that block's depth
// first. A line indented no deeper than a block's line is outside that block.
template <class Content, class Closed>
void walkBlocks(std::string_view cfg, Content&& content, Closed&& closed) {
  std::vector<openBlock> open;
  std::string key;
  walkLines(cfg, [&](const walkedLine& l) {
    if (l.kind == lineKind::skip) return;
    if (l.kind == lineKind::closer) {
      while (!open.empty() && open.back().indent > l.indent) open.pop_back();
      if (!open.empty() && open.back().indent == l.indent) {
        closed(l, open.size() - 1);
        open.pop_back();
      }
      return;
    }
    while (!open.empty() && open.back().indent >= l.indent) open.pop_back();
    key.clear();
    for (const auto& b : open) {
      key += b.text;
      key += " > ";
    }
    key += l.text;
    content(l, std::string_view(key), std::as_const(open));
    open.push_back({l.indent, l.raw, l.text});
  });
}

// The content lines of cfg: fn(line, key, top) with the top-level line that holds the line
// (itself at the top).
template <class Fn>
void eachKeyed(std::string_view cfg, Fn&& fn) {
  walkBlocks(
      cfg,
      [&](const walkedLine& l, std::string_view key, const std::vector<openBlock>& open) {
        fn(l, key, open.empty() ? l.text : open.front().text);
      },
      [](const walkedLine&, size_t) {});
}

// A configuration's lines as compareConfigs counts them.
std::vector<std::string> keyedLines(std::string_view cfg) {
  std::vector<std::string> out;
  eachKeyed(cfg, [&](const walkedLine&, std::string_view key, std::string_view) {
    out.emplace_back(key);
  });
  return out;
}

// With `service password-encryption` each daemon encrypts the vty passwords with a salt of
// its own: the running configuration prints one "password 8 ..." (and "enable password 8 ...")
// per daemon, and after a reload only the form loaded last, which every daemon then holds.
// The kind of such a line, empty for any other line.
std::string_view saltedPasswordKind(std::string_view key) {
  for (std::string_view kind : {"password 8 ", "enable password 8 "}) {
    if (key.starts_with(kind) && key.size() > kind.size() &&
        key.find(' ', kind.size()) == std::string_view::npos) {
      return kind;
    }
  }
  return {};
}

// The lines of a that b lacks and that count, each once, in a's order. Lines count once: a
// block that opens twice is one block, as it is to FRR.
template <class Counts>
std::vector<std::string> surplus(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b, Counts&& counts) {
  std::set<std::string_view> have(b.begin(), b.end()), named;
  std::vector<std::string> out;
  for (const auto& l : a) {
    if (!have.contains(l) && counts(l) && named.insert(l).second) out.push_back(l);
  }
  return out;
}

}  // namespace

configDifference compareConfigs(std::string_view want, std::string_view have) {
  const auto w = keyedLines(want), h = keyedLines(have);
  // A salted password is there when the router shows one of the wanted forms: a reload keeps
  // one of them. A form the wanted configuration lacks is another password and counts.
  std::set<std::string_view> shown(h.begin(), h.end()), kept;
  for (const auto& l : w) {
    if (auto kind = saltedPasswordKind(l); !kind.empty() && shown.contains(l)) kept.insert(kind);
  }
  auto any = [](const std::string&) { return true; };
  auto missing = [&](const std::string& l) {
    const std::string_view kind = saltedPasswordKind(l);
    return kind.empty() || !kept.contains(kind);
  };
  return {surplus(h, w, any), surplus(w, h, missing)};
}

namespace {

// The managed object a top-level line belongs to, named as its purge line names it after
// "no " ("route-map RM-A permit 10", "ip prefix-list PL-A", ...); empty for any other line.
std::string managedObjectOf(std::string_view top) {
  const auto w = base::Fields(top);
  if (w.size() < 2) return {};
  if (w[0] == "route-map") {
    if (w.size() >= 4 && isManagedRouteMap(w[1]) && (w[2] == "permit" || w[2] == "deny")) {
      return fmt::format("route-map {} {} {}", w[1], w[2], w[3]);
    }
  } else if ((w[0] == "ip" || w[0] == "ipv6") && w.size() >= 3 && w[1] == "prefix-list") {
    if (isManagedPrefixList(w[2])) return fmt::format("{} prefix-list {}", w[0], w[2]);
  } else if (w[0] == "bgp" && w.size() >= 4) {
    if (w[1] == "as-path" && w[2] == "access-list") {
      return fmt::format("bgp as-path access-list {}", w[3]);
    }
    if (w[1] == "community-list" && isManagedCommunityList(w[3]) &&
        (w[2] == "standard" || w[2] == "expanded")) {
      return fmt::format("bgp community-list {} {}", w[2], w[3]);
    }
    if (w[1] == "large-community-list" && isManagedCommunityList(w[3])) {
      return fmt::format("bgp large-community-list standard {}", w[3]);
    }
  }
  return {};
}

// Whether the lines of a top-level block act together, so that the router holding one of them
// is no proof that it is in effect: the kernel drops an interface's secondary addresses with its
// primary (without promote_secondaries) while zebra keeps their lines, and loading such a line
// again puts the address back.
bool actsTogether(std::string_view top) { return top.starts_with("interface "); }

// Each managed object of cfg with its lines' keys, sorted; every key of cfg into keys.
std::map<std::string, std::vector<std::string>, std::less<>> managedContents(
    std::string_view cfg, std::set<std::string, std::less<>>* keys) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  std::string_view lastTop;
  std::vector<std::string>* current = nullptr;
  eachKeyed(cfg, [&](const walkedLine&, std::string_view key, std::string_view top) {
    if (keys != nullptr) keys->emplace(key);
    if (top.data() != lastTop.data()) {  // a new top-level line
      lastTop = top;
      const std::string obj = managedObjectOf(top);
      current = obj.empty() ? nullptr : &out[obj];
    }
    if (current != nullptr) current->emplace_back(key);
  });
  for (auto& [_, lines] : out) std::sort(lines.begin(), lines.end());
  return out;
}

}  // namespace

restoreLoad buildRestoreLoad(std::string_view backup, std::string_view running) {
  std::set<std::string, std::less<>> have;
  const auto now = managedContents(running, &have);
  const auto want = managedContents(backup, nullptr);
  // A managed object is purged and loaded again only when it differs: a purged list is
  // loaded entry by entry, and that is what makes a large one slow.
  std::set<std::string_view> changed;
  for (const auto& [obj, lines] : now) {
    auto it = want.find(obj);
    if (it == want.end() || it->second != lines) changed.insert(obj);
  }
  for (const auto& [obj, lines] : want) {
    auto it = now.find(obj);
    if (it == now.end() || it->second != lines) changed.insert(obj);
  }
  restoreLoad out;
  eachLine(buildManagedPurgeLines(running), [&](std::string_view line) {
    if (line.starts_with("no ") && changed.contains(line.substr(3))) {
      out.Text.append(line).push_back('\n');
      ++out.PurgeLines;
    }
  });
  // Blocks whose lines act together go whole when any of their lines is needed.
  std::set<std::string, std::less<>> whole;
  eachKeyed(backup, [&](const walkedLine&, std::string_view key, std::string_view top) {
    if (actsTogether(top) && !have.contains(key)) whole.emplace(top);
  });
  // The backup's lines in its order, each that is needed with the block lines that hold it
  // and the lines that close those blocks: FRR reads a line in the block it was printed in.
  std::vector<bool> sent;  // per open block: its line went out
  std::string obj;
  bool wholeBlock = false;
  auto send = [&](std::string_view raw) {
    out.Text.append(raw).push_back('\n');
    ++out.BackupLines;
  };
  walkBlocks(
      backup,
      [&](const walkedLine& l, std::string_view key, const std::vector<openBlock>& open) {
        sent.resize(open.size());
        sent.push_back(false);
        if (open.empty()) {
          obj = managedObjectOf(l.text);
          wholeBlock = whole.contains(l.text);
        }
        const bool needed = obj.empty() ? wholeBlock || !have.contains(key) : changed.contains(obj);
        if (!needed) return;
        for (size_t i = 0; i < sent.size(); ++i) {
          if (!sent[i]) send(i < open.size() ? open[i].raw : l.raw);
          sent[i] = true;
        }
      },
      [&](const walkedLine& l, size_t depth) {
        if (depth < sent.size() && sent[depth]) send(l.raw);
        sent.resize(depth);
      });
  return out;
}

std::string loadableConfig(std::string_view running) {
  size_t pos = 0;
  while (pos < running.size()) {
    size_t nl = running.find('\n', pos);
    std::string_view line =
        running.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (base::TrimSpace(line).starts_with("!")) return std::string(running.substr(pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(running);
}

// ---- Driver ----

Driver::Driver(Options opts) : opts_(std::move(opts)) {}

base::Clock& Driver::clock() const {
  return opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
}

const std::string& Driver::tag() {
  if (tag_.empty()) tag_ = opts_.tag.empty() ? sshcmd::NewJobTag(clock().Now()) : opts_.tag;
  return tag_;
}

std::unique_ptr<sshTransport> Driver::newTransport(std::unique_ptr<sshcmd::Runner> runner) {
  return std::make_unique<sshTransport>(std::move(runner), clock());
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

drivers::CancelWatch Driver::watch(const Context& ctx) {
  sshTransport* t = transport_.get();
  if (t == nullptr) return {};
  return drivers::CloseOnCancel(ctx, {[this, t] {
                                  (void)t->Close();
                                  closed_ = true;
                                }});
}

Status Driver::Connect(const Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = 22;
  auth_ = auth;
  transport_.reset();
  closed_ = false;
  auto runner = dialSSH(ctx);
  if (!runner) return base::Fail(runner.error());
  transport_ = newTransport(std::move(*runner));
  Output v = transport_->vtysh(ctx, "show version");
  if (!v.ok()) {
    (void)transport_->Close();
    transport_.reset();
    return base::Fail(base::wrap(errText(v), "vtysh not available on {}", target_.Host));
  }
  return {};
}

Result<std::unique_ptr<sshcmd::Runner>> Driver::dialSSH(const Context& ctx) {
  Result<std::unique_ptr<sshcmd::Runner>> runner = base::Failf("unset");
  if (opts_.dial) {
    runner = opts_.dial(ctx, target_, auth_);
  } else {
    sshcmd::Options so = opts_.ssh;
    so.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
    const int port = static_cast<int>(target_.Port);
    if (!auth_.SSHKeyFile.empty()) {
      auto key = base::ReadFile(auth_.SSHKeyFile, 1 << 20);
      if (!key) {
        return base::Fail(
            base::wrap(key.error(), "read ssh key {}", base::Quote(auth_.SSHKeyFile)));
      }
      auto c =
          sshcmd::dialKey(ctx, target_.Host, port, auth_.Username, *key, auth_.SSHKnownHosts, so);
      runner = c ? Result<std::unique_ptr<sshcmd::Runner>>(std::move(*c)) : base::Fail(c.error());
    } else if (auth_.Password.empty()) {
      return base::Failf("no authentication method configured for {}", target_.Host);
    } else {
      auto c = sshcmd::dialPassword(ctx, target_.Host, port, auth_.Username, auth_.Password,
                                    auth_.SSHKnownHosts, so);
      runner = c ? Result<std::unique_ptr<sshcmd::Runner>>(std::move(*c)) : base::Fail(c.error());
    }
  }
  if (!runner) {
    return base::Fail(
        base::wrap(runner.error(), "ssh connect to {}:{}", target_.Host, target_.Port));
  }
  return runner;
}

Status Driver::redialIfClosed(const Context& ctx) {
  if (!closed_ && !transport_->lost()) return {};
  auto runner = dialSSH(ctx);
  if (!runner) return base::Fail(runner.error());
  (void)transport_->Close();
  transport_ = newTransport(std::move(*runner));
  closed_ = false;
  return {};
}

Status Driver::Disconnect(const Context& ctx) {
  if (!transport_) return {};
  // The job's files go when it ends, but for a backup a failed result named: that one stays
  // for its stated time (its mark on the router). Of the others, at most kKeptBackups stay
  // beside it, strays going first.
  if (!backupPath_.empty() && !closed_ && !transport_->lost()) {
    if (!backupNamed_) (void)transport_->shell(ctx, "rm -f " + sshcmd::ShellQuote(backupPath_));
    pruneBackups(ctx, kKeptBackups - (backupNamed_ ? 1 : 0));
  }
  Status s = transport_->Close();
  transport_.reset();
  return s;
}

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const Context&,
                                                               const client::Artifact& a) {
  drivers::CapabilityResult r;
  if (a.Platform == kPlatform) {
    r.Supported = true;
  } else {
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles frr",
                                   base::Quote(a.Platform)));
  }
  return r;
}

Driver::daemonCheck Driver::assertDaemonsUp(const Context& ctx,
                                            const std::vector<std::string>& names) {
  std::string last;
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    Output out = transport_->vtysh(ctx, "show daemons");
    if (!out.ok()) {
      return {fmt::format("could not verify FRR daemons are running ({}); proceeding",
                          redactSecrets(errText(out).message())),
              std::nullopt};
    }
    auto missing = missingDaemons(out.Text, names);
    if (missing.empty()) return {};
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    last =
        fmt::format("required FRR daemon(s) not running: {} (deploy aborted; `show daemons`: {})",
                    joined, base::Quote(base::TrimSpace(out.Text)));
    if (attempt < kDaemonAttempts && !clock().Sleep(ctx, kDaemonWait)) {
      return {"", ctx.Err().value_or(base::ContextCanceledError()).message()};
    }
  }
  return {"", last};
}

std::optional<std::string> Driver::daemonsGone(const Context& ctx) {
  Output daemons = transport_->vtysh(ctx, "show daemons");
  if (!daemons.ok()) return std::nullopt;  // unknown: what the caller read stands
  auto missing = missingDaemons(daemons.Text, kRequiredDaemons);
  if (missing.empty()) return std::nullopt;
  std::string joined;
  for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  return fmt::format("{} (`show daemons`: {})", joined, base::Quote(base::TrimSpace(daemons.Text)));
}

base::WallTime Driver::wallTime(base::MonoTime t) const {
  return std::chrono::ceil<std::chrono::seconds>(
      clock().Now() +
      std::chrono::duration_cast<base::WallTime::duration>(t - clock().Monotonic()));
}

Load Driver::load(const Context& ctx, std::string_view text, base::Duration limit,
                  std::optional<base::Duration> wait) {
  Load l = transport_->vtyshFile(ctx, text, limit, fmt::format("{}-{}", tag(), ++loads_), wait);
  if (l.Until) {
    routerClear_ = false;  // its record on the router says whether it still runs
    return l;              // what the daemons look like now says nothing yet
  }
  if (auto gone = daemonsGone(ctx)) {
    l.Out.Err = base::Errorf("required FRR daemon(s) not running after the load: {}", *gone);
  }
  return l;
}

Status Driver::awaitRouterWork(const Context& ctx, std::string_view next,
                               std::vector<std::string>& logs) {
  if (routerClear_) return {};
  auto dir = transport_->dir(ctx);
  if (!dir) {
    return base::Failf("could not check the router for work of the agent, so nothing was sent: {}",
                       dir.error().message());
  }
  sshcmd::WorkAwaiter w;
  w.run = [this](const Context& c, std::string_view cmd) { return transport_->shell(c, cmd); };
  w.clock = &clock();
  w.dir = *dir;
  w.prefix = kWorkPrefix;
  w.poll = opts_.workPoll;
  w.what = [](const sshcmd::WorkRecord&) { return std::string("an earlier load of the agent"); };
  w.cleanUp = [this, &ctx, d = *dir](const std::vector<sshcmd::WorkRecord>& ended) {
    // Each record goes with its load's file, which the load it records may have been reading.
    std::string cmd = "sudo rm -f";
    for (const auto& r : ended) {
      const std::string_view name = std::string_view(r.Name).substr(
          std::min(r.Name.size(), std::string_view(kWorkPrefix).size()));
      cmd += " " + sshcmd::ShellQuote(fmt::format("{}/{}", d, r.Name));
      cmd += " " + sshcmd::ShellQuote(fmt::format("{}/{}{}.tmp", d, kConfigPrefix, name));
    }
    (void)transport_->shell(ctx, cmd);
  };
  if (auto s = sshcmd::AwaitWork(ctx, w, next, logs); !s) return s;
  routerClear_ = true;
  return {};
}

Driver::restored Driver::restoreBackup(const Context& ctx, std::string_view backupText,
                                       std::vector<std::string>& logs) {
  restored out;
  Load l = reload(ctx, backupText, logs);
  out.load = std::move(l.Out);
  out.until = l.Until;
  // A reload that may still run says nothing yet of what the router will run, and vtysh
  // leaves a daemon that is not running out of the read-back without a word.
  if (out.until || out.load.Unfinished || (!out.load.ok() && daemonsGone(ctx))) return out;
  // "Restored" is what the router shows: objects of the artifact that the purge does not
  // reach (an unmanaged list, a static route) stay after the reload, and a reload that failed
  // may have put back all that counts, or not.
  Output back = transport_->vtysh(ctx, "show running-config");
  if (!back.ok()) {
    out.unread = base::wrap(errText(back), "read back running config");
    return out;
  }
  out.readBack = true;
  out.diff = compareConfigs(backupText, back.Text);
  logDifference(out.diff, backupPath_, logs);
  out.dangling = danglingBindings(back.Text);
  checkKernel(ctx, out, logs);
  return out;
}

Result<kernelAddrs> Driver::readKernel(const Context& ctx) {
  Output ip = transport_->shell(ctx, "ip -o -4 addr show");
  if (!ip.ok()) return base::Fail(base::wrap(*ip.Err, "ip -o -4 addr show"));
  return parseIPAddrs(ip.Text);
}

Result<kernelDifference> Driver::kernelNow(const Context& ctx, kernelAddrs& seen) {
  // zebra hands addresses to the kernel on a thread of its own: a difference is looked at
  // again a little later before it counts.
  for (int look = 1;; ++look) {
    auto now = readKernel(ctx);
    if (!now) return base::Fail(base::wrap(now.error(), "read back the kernel's addresses"));
    // It held FRR's addresses before: a listing with no address line at all was not understood,
    // and is no proof that they are gone.
    if (now->empty())
      return base::Failf("read back the kernel's addresses: no address line understood");
    seen = std::move(*now);
    kernelDifference d = compareKernel(kernelHeld_, seen);
    if (d.empty() || look == kKernelLooks || !clock().Sleep(ctx, kKernelSettle)) return d;
  }
}

void Driver::checkKernel(const Context& ctx, restored& out, std::vector<std::string>& logs) {
  if (kernelHeld_.empty()) return;
  kernelAddrs seen;
  auto first = kernelNow(ctx, seen);
  if (!first) {
    out.unread = first.error();
    return;
  }
  // The addresses FRR does not own: one the deploy lost is named whatever the restore comes
  // to; any other change is the operator's, or a lease's, and only noted.
  foreignChanges foreign = compareForeign(kernelHeld_, kernelBefore_, seen);
  out.lost = std::move(foreign.Lost);
  for (auto& n : foreign.Notes) logs.push_back(std::move(n));
  if (first->empty()) return;
  for (const auto& l : first->Lines) logs.push_back("the kernel's addresses differ: " + l);
  kernelRepair plan = planRepair(kernelHeld_, kernelBefore_, seen);
  kernelAddrs then = std::move(seen);
  if (!plan.Redo.empty()) {
    // A removal takes with the primary whatever the subnet holds at that moment: it is looked
    // at once more right before.
    auto fresh = readKernel(ctx);
    if (!fresh) {
      out.unread = base::wrap(fresh.error(), "read the kernel's addresses before the repair");
      return;
    }
    then = std::move(*fresh);
    plan = planRepair(kernelHeld_, kernelBefore_, then);
  }
  auto run = [&](std::string_view what, const std::string& text) {
    Load l = load(ctx, text, opts_.restoreLoadLimit, restoreWait(ctx));
    if (l.Until) {
      out.until = l.Until;
      out.load = std::move(l.Out);
      return false;
    }
    if (!l.Out.ok()) {
      logs.push_back(
          redactSecrets(fmt::format("the addresses' {} failed: {}", what, l.Out.Err->message())));
    }
    return true;
  };
  if (!plan.Redo.empty()) {
    // zebra holds the lines but the kernel took another address as primary: the subnet's
    // addresses go and, once the kernel shows them gone, come back in the order the kernel held
    // them, the first primary.
    logs.push_back(
        fmt::format("removing and adding back the addresses of {} subnet(s) in their "
                    "pre-apply order",
                    plan.Redo.size()));
    if (!run("removal", removeText(plan.Redo))) return;
    for (int look = 0; look < kKernelGoneLooks; ++look) {
      auto now = readKernel(ctx);
      if (!now || !anyHeld(plan.Redo, *now) || !clock().Sleep(ctx, kKernelGoneLook)) break;
    }
  }
  std::vector<subnetAddrs> adds = plan.Redo;
  for (const auto& s : plan.Add) {
    std::string addrs;
    for (const auto& p : s.Order) addrs += (addrs.empty() ? "" : ", ") + p;
    logs.push_back(fmt::format("{}: adding back {} of {}", s.Interface, addrs, s.Subnet));
    adds.push_back(s);
  }
  if (!adds.empty() && !run("reload", addText(adds))) return;
  kernelAddrs after;
  auto again = kernelNow(ctx, after);
  if (!again) {
    out.unread = again.error();
    return;
  }
  // Only a subnet the kernel now holds as before was put back.
  for (const auto& s : plan.Redo) {
    if (std::ranges::any_of(again->Subnets, [&](const subnetAddrs& left) {
          return left.Interface == s.Interface && left.Subnet == s.Subnet;
        })) {
      continue;
    }
    std::string addrs;
    for (const auto& p : s.Order) addrs += (addrs.empty() ? "" : ", ") + p;
    out.repaired.push_back(fmt::format(
        "{}: the addresses of {} ({}) were removed and added back in their pre-apply order; "
        "the interface lost them briefly",
        s.Interface, s.Subnet, addrs));
  }
  // "Restored" needs back whatever the repair's own removal took with it.
  out.kernel = std::move(again->Lines);
  for (auto& d : droppedWith(plan.Redo, then, after)) out.kernel.push_back(std::move(d));
  for (auto& r : plan.Refused) out.kernel.push_back(std::move(r));
  for (const auto& k : out.kernel) logs.push_back("the kernel's addresses still differ: " + k);
}

void Driver::noteNamed(DriverResult& r) {
  if (!sshcmd::FailedResultNames(r, backupPath_)) return;
  backupNamed_ = true;
  // Marked on the router at once, so no later job prunes it, whatever becomes of this one; under
  // a context of its own, as the operation's may be what ended it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMarkKeptBudget);
  r.Warnings.push_back(sshcmd::MarkKept(
      [&](std::string_view cmd) -> Output {
        if (auto s = redialIfClosed(ctx); !s) return {"", s.error()};
        return transport_->shell(ctx, cmd);
      },
      backupPath_, kKeptBackups));
  cancel();
}

void Driver::pruneBackups(const Context& ctx, int keep) {
  auto dir = transport_->dir(ctx);
  if (!dir) return;
  (void)transport_->shell(
      ctx, sshcmd::PruneCommand(*dir, kBackupPrefix, ".conf",
                                fmt::format("{}{}.conf", kBackupPrefix, tag()), keep));
}

base::Duration Driver::restoreWait(const Context& ctx) const {
  base::Duration wait = loadAnswerLimit(opts_.restoreLoadLimit);
  if (auto left = ctx.Remaining()) wait = std::min(wait, *left - kAfterRestoreLoad);
  return std::max<base::Duration>(std::chrono::floor<std::chrono::seconds>(wait),
                                  std::chrono::seconds(1));
}

Load Driver::reload(const Context& ctx, std::string_view backupText,
                    std::vector<std::string>& logs) {
  Output running = transport_->vtysh(ctx, "show running-config");
  if (!running.ok()) return {{"", base::wrap(errText(running), "read running config")}, {}};
  const restoreLoad rl = buildRestoreLoad(backupText, running.Text);
  if (rl.Text.empty()) {
    logs.push_back("nothing to reload: the router runs every line of the pre-apply config");
    return {};
  }
  // Nothing follows a reload to repair one cut part-way: the router stops it only as a
  // runaway, and the agent waits for its end as long as the restore's time allows.
  const base::Duration wait = restoreWait(ctx);
  logs.push_back(fmt::format(
      "reloading {} lines of the pre-apply config after {} stale-object purge lines, waiting up "
      "to {} for its end (the router stops it only after {}); the rest runs as it is",
      rl.BackupLines, rl.PurgeLines, base::FormatDuration(wait),
      base::FormatDuration(loadBound(opts_.restoreLoadLimit))));
  return load(ctx, rl.Text, opts_.restoreLoadLimit, wait);
}

Result<DriverResult> Driver::ApplyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto r = applyConfig(ctx, artifact, opts);
  if (r) noteNamed(*r);
  return r;
}

Result<DriverResult> Driver::applyConfig(const Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!transport_) return notConnected();
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(*dc.error);
  if (!dc.warning.empty()) r.Warnings.push_back(dc.warning);
  // The backup is what runs once an earlier load that may still run there (a restore of an
  // earlier job cut off, of this agent process or another) has ended.
  if (auto s = awaitRouterWork(ctx, "taking the backup", r.Logs); !s) {
    DriverResult f = failResult("apply not started: " + s.error().message());
    f.Logs = std::move(r.Logs);
    f.Warnings = std::move(r.Warnings);
    f.DurationMs = elapsed();
    return f;
  }

  Output running = transport_->vtysh(ctx, "show running-config");
  if (!running.ok()) {
    return failResult(
        redactSecrets(fmt::format("backup running config: {}", errText(running).message())));
  }
  const std::string backupName = fmt::format("{}{}.conf", kBackupPrefix, tag());
  auto backup = transport_->path(ctx, backupName);
  if (!backup) {
    return failResult(
        fmt::format("save backup to ~/.nimbrook/{}: {}", backupName, backup.error().message()));
  }
  const std::string backupText = loadableConfig(running.Text);
  if (auto s = transport_->writeFile(ctx, *backup, backupText); !s) {
    return failResult(fmt::format("save backup to {}: {}", *backup, s.error().message()));
  }
  backupPath_ = *backup;
  hasBackup_ = true;
  r.Logs.push_back("backed up running config");
  if (opts.DryRun) {
    r.Logs.push_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    r.DurationMs = elapsed();
    return r;
  }
  if (artifact.ConfigText.empty()) {
    r.Logs.push_back("empty config, nothing to apply");
    r.DurationMs = elapsed();
    return r;
  }
  // Which address of each subnet the kernel holds as primary is not in FRR's text: the kernel
  // is asked, for the interfaces the artifact touches, so that a restore can be checked.
  kernelHeld_.clear();
  kernelBefore_.clear();
  const auto touched = interfacesOf(artifact.ConfigText);
  addressExtras extras;
  const auto owned = interfaceAddresses(backupText, &extras);
  if (std::any_of(touched.begin(), touched.end(), [&](const std::string& i) {
        auto it = owned.find(i);
        return it != owned.end() && !it->second.empty();
      })) {
    auto kernel = readKernel(ctx);
    if (!kernel) {
      DriverResult f = failResult(redactSecrets(fmt::format(
          "read the kernel's addresses before the apply: {}", kernel.error().message())));
      f.Logs = std::move(r.Logs);
      f.Warnings = std::move(r.Warnings);
      f.DurationMs = elapsed();
      return f;
    }
    kernelHeld_ = ownedSubnets(owned, *kernel, touched, extras);
    kernelBefore_ = onInterfaces(*kernel, kernelHeld_);
  }
  const std::string purge = buildManagedPurgeLines(running.Text);
  std::string text = artifact.ConfigText;
  int64_t purgeCount = 0;
  if (!purge.empty()) {
    text = purge + "\n" + artifact.ConfigText;
    purgeCount = std::count(purge.begin(), purge.end(), '\n') + 1;
  }
  const int64_t pieces = std::count(text.begin(), text.end(), '\n') + 1;
  r.Logs.push_back(
      fmt::format("applying {} config lines via vtysh -f ({} stale-object purge lines prepended)",
                  pieces, purgeCount));
  Output out = load(ctx, text, opts_.loadLimit).Out;
  if (!out.Text.empty()) {
    r.Logs.push_back("vtysh output: " + redactSecrets(out.Text));
    // What FRR says of lines that took ("There is already same aggregate network.").
    if (out.ok()) r.Warnings.push_back("vtysh -f notices: " + redactSecrets(out.Text));
  }
  if (!out.ok()) {
    // A partial load must not be saved by a later Commit: put the pre-apply configuration back.
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    const auto [words, output] = drivers::SplitRouterOutput(out.Err->message());
    r.Errors.push_back(redactSecrets(fmt::format("vtysh apply failed: {}", words)));
    w.Stop();  // the restore may replace the transport this watch holds
    restoreAfterFailedApply(ctx, backupText, *backup, r);
    // What the router said of the artifact comes after what it says of the restore.
    drivers::AddRouterOutput(r, redactSecrets(output));
    r.DurationMs = elapsed();
    return r;
  }
  r.NeedsConfirm = true;
  r.Logs.push_back("config applied, pending write memory");
  r.DurationMs = elapsed();
  return r;
}

Result<DriverResult> Driver::ValidatePostDeploy(const Context& ctx, const client::Artifact&) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  if (!transport_) return notConnected();
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(*dc.error);
  Output out = transport_->vtysh(ctx, "show bgp summary json");
  if (!out.ok()) {
    r.Warnings.push_back(
        redactSecrets(fmt::format("could not check BGP summary: {}", out.Err->message())));
  } else {
    r.Logs.push_back("post-deploy BGP summary check passed");
    if (out.Text.find("\"Idle\"") != std::string::npos ||
        out.Text.find("\"Active\"") != std::string::npos) {
      r.Warnings.push_back("some BGP sessions are not Established");
    }
  }
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return r;
}

Result<DriverResult> Driver::Commit(const Context& ctx) {
  auto w = watch(ctx);
  const auto start = std::chrono::steady_clock::now();
  if (!transport_) return notConnected();
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return failResult(persistFailureMessage(*dc.error));
  Output out = transport_->vtysh(ctx, "write memory");
  if (!out.ok()) {
    if (out.Unfinished) saveUnsure_ = true;
    return failResult(persistFailureMessage(redactSecrets(out.Err->message())));
  }
  DriverResult r{.Success = true, .Status = drivers::kStatusSuccess};
  r.Logs.push_back("write memory: " + out.Text);
  // Once a commit succeeds on the router, the backups of jobs that were cut, and named ones
  // whose time has passed, go; those still within their time stay.
  pruneBackups(ctx, 0);
  if (!dc.warning.empty()) r.Warnings.push_back(dc.warning);
  hasBackup_ = false;
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return r;
}

void Driver::restoreAfterFailedApply(const Context& ctx, std::string_view backupText,
                                     const std::string& backupPath, DriverResult& r) {
  // Never what is left of the operation's context: a job time-out or a shut-down would cut
  // the reload off halfway.
  auto [rctx, cancel] = Context::WithTimeout(Context::Background(), kRestoreBudget);
  if (ctx.Done()) {
    r.Logs.push_back(
        fmt::format("the operation ended during the apply; restoring under a fresh {} context",
                    base::FormatDuration(kRestoreBudget)));
  }
  // The verdict comes first in the job's error, with the backup's path; what the router said,
  // last.
  auto verdict = [&](std::string text) { r.Restore = redactSecrets(text); };
  auto failed = [&](std::string_view what, const Error& e) {
    verdict(fmt::format("{}: {}; restore manually from {}", what, tellCause(r, e), backupPath));
  };
  // A load the apply gave up on is waited out first: its record on the router tells its end.
  if (auto s = redialIfClosed(rctx); !s) {
    failed("restore failed", s.error());
  } else if (auto busy = awaitRouterWork(rctx, "restoring", r.Logs); !busy) {
    verdict(notStarted("restore not started",
                       drivers::VerdictCause(r, redactSecrets(busy.error().message())),
                       backupPath));
  } else {
    auto w = watch(rctx);
    const restored res = restoreBackup(rctx, backupText, r.Logs);
    // Whatever the restore came to, the operator learns of an address the deploy cost them.
    r.Warnings.insert(r.Warnings.end(), res.lost.begin(), res.lost.end());
    if (res.until) {
      Error cause = errText(res.load);
      verdict(notWaitedOut("restore incomplete",
                           fmt::format("the reload may still be running on the router until {}",
                                       base::FormatRFC3339(wallTime(*res.until))),
                           backupPath, tellCause(r, cause)));
    } else if (!res.load.ok() && !res.matches()) {
      // A reload that ended is reported as the router shows it after it.
      if (res.readBack && !res.unread) {
        tellDifference(r, res.diff, res.kernel);
        verdict(fmt::format(
            "restore failed: {}; the router does not run the pre-apply configuration; restore "
            "manually from {}",
            tellCause(r, errText(res.load)), backupPath));
      } else {
        failed("restore failed", errText(res.load));
      }
    } else if (res.unread) {
      failed("restore not confirmed", *res.unread);
    } else if (!res.matches()) {
      tellDifference(r, res.diff, res.kernel);
      verdict(fmt::format(
          "restore partial: the router does not run the pre-apply configuration; restore "
          "manually from {}",
          backupPath));
    } else {
      r.Warnings.insert(r.Warnings.end(), res.repaired.begin(), res.repaired.end());
      if (!res.load.ok()) {
        r.Warnings.push_back(redactSecrets(
            fmt::format("the restore's reload reported errors, but the router runs the "
                        "pre-apply configuration: {}",
                        errText(res.load).message())));
      }
      r.Logs.push_back("restored pre-apply config");
      verdict("restored the pre-apply configuration");
      r.Restored = true;
    }
  }
  cancel();
}

Result<DriverResult> Driver::Rollback(const Context& callerCtx) {
  if (!transport_) return notConnected();
  // A reload cut off halfway may leave the router half restored.
  drivers::RestoreContext rc(callerCtx, kRestoreBudget);
  auto r = rollback(rc.ctx());
  if (r && rc.fresh()) r->Logs.insert(r->Logs.begin(), rc.Note());
  if (r) noteNamed(*r);
  return r;
}

Result<DriverResult> Driver::rollback(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  if (!hasBackup_) {
    DriverResult r = failResult("no backup available for rollback");
    r.DurationMs = elapsed();
    return r;
  }
  const std::string& where = backupPath_;
  // A failed rollback says first how it ended and where the backup is (Restore), the router's
  // output last; it keeps what it logged (a wait for an earlier load) and its duration.
  DriverResult r{.Status = drivers::kStatusFailed};
  auto fail = [&](std::string verdict) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Restore = redactSecrets(verdict);
    r.DurationMs = elapsed();
    return r;
  };
  auto couldNotRun = [&](std::string_view why) {
    return fail(fmt::format(
        "rollback could not run: {}. The device is still carrying the NEW config in its running "
        "configuration; restore manually from {}",
        drivers::VerdictCause(r, redactSecrets(why)), where));
  };
  // The end of an earlier operation's context (a job time-out) closed the connection, or a
  // command's end was lost on it.
  if (auto s = redialIfClosed(ctx); !s) return couldNotRun(tellCause(r, s.error()));
  if (auto busy = awaitRouterWork(ctx, "rolling back", r.Logs); !busy) {
    return fail(notStarted("rollback could not run",
                           drivers::VerdictCause(r, redactSecrets(busy.error().message())), where));
  }
  auto w = watch(ctx);
  auto dc = assertDaemonsUp(ctx, kRequiredDaemons);
  if (dc.error) return couldNotRun(*dc.error);
  Output text = transport_->readFile(ctx, where);
  if (!text.ok()) {
    return couldNotRun(fmt::format("read backup: {}", tellCause(r, errText(text))));
  }
  const restored res = restoreBackup(ctx, text.Text, r.Logs);
  // Whatever the rollback came to, the operator learns of an address the deploy cost them.
  r.Warnings.insert(r.Warnings.end(), res.lost.begin(), res.lost.end());
  const Output& out = res.load;
  if (res.until) {
    return fail(notWaitedOut("rollback incomplete",
                             fmt::format("the reload may still be running on the router until {}",
                                         base::FormatRFC3339(wallTime(*res.until))),
                             where, tellCause(r, errText(out))));
  }
  if (!out.ok()) {
    // A reload that ended is reported as the router shows it after it.
    if (!res.readBack || res.unread) {
      return fail(fmt::format("rollback apply failed: {}; restore manually from {}",
                              tellCause(r, *out.Err), where));
    }
    if (!res.matches()) {
      tellDifference(r, res.diff, res.kernel);
      return fail(fmt::format(
          "rollback apply failed: {}; the router does not run the pre-apply configuration; "
          "restore manually from {}",
          tellCause(r, *out.Err), where));
    }
    r.Warnings.push_back(redactSecrets(
        fmt::format("the rollback's reload reported errors, but the router runs the pre-apply "
                    "configuration: {}",
                    out.Err->message())));
  }
  // Nothing is saved over a configuration the router does not show as the pre-apply one: the
  // startup configuration then still holds what ran before the deploy.
  if (res.unread) {
    return fail(fmt::format(
        "rollback not confirmed: {}; the backup was reloaded but what the router runs is "
        "unknown, and nothing was saved; check it against {}",
        tellCause(r, *res.unread), where));
  }
  r.Warnings.insert(r.Warnings.end(), res.repaired.begin(), res.repaired.end());
  if (!res.matches()) {
    tellDifference(r, res.diff, res.kernel);
    r.Warnings.push_back(
        "rollback not saved: the running configuration is not the pre-apply one, and saving "
        "would write it into the startup configuration, which the deploy never overwrote");
    r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
    fail(fmt::format(
        "rollback partial: the router does not run the pre-apply configuration; restore "
        "manually from {}",
        where));
    r.Status = drivers::kStatusPartial;
    return r;
  }
  Output saved = transport_->vtysh(ctx, "write memory");
  if (!saved.ok()) {
    // The router runs the pre-apply configuration again, and boots into it: the apply never
    // saves, so the startup configuration is the pre-deploy one. Unless a Commit's save went
    // out and was cut off: it may have written the deployed configuration.
    r.Status = drivers::kStatusPartial;
    r.Success = !saveUnsure_;
    r.Warnings.push_back(redactSecrets(
        saveUnsure_
            ? "rollback applied but not saved: the previous config is back in the running "
              "configuration, but the commit's write memory was cut off before its end was "
              "seen, so the startup config may hold the deployed one and a restart may land on "
              "it. Cause: " +
                  saved.Err->message()
            : "rollback applied but not saved: the previous config is back in the running "
              "configuration. Startup config was never overwritten, so a restart also lands on "
              "it. Cause: " +
                  saved.Err->message()));
    r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
    r.Restored = r.Success;
    r.Restore = saveUnsure_
                    ? fmt::format(
                          "rollback not saved: the pre-apply configuration runs again, but the "
                          "startup configuration may hold the deployed one; restore manually "
                          "from {}",
                          where)
                    : "rolled back to the pre-apply configuration (not saved: the startup "
                      "configuration was never overwritten)";
    r.DurationMs = elapsed();
    return r;
  }
  hasBackup_ = false;
  saveUnsure_ = false;
  r.Success = true;
  r.Restored = true;
  r.Status = drivers::kStatusSuccess;
  r.Restore = "rolled back to the pre-apply configuration";
  r.Logs.push_back("rolled back to pre-apply config");
  r.Logs.push_back("write memory: " + saved.Text);
  r.Warnings.insert(r.Warnings.end(), res.dangling.begin(), res.dangling.end());
  r.DurationMs = elapsed();
  return r;
}

// ---- state and queries ----

Result<drivers::DeviceState> Driver::CollectState(const Context& ctx,
                                                  const drivers::ManagedScope&) {
  auto w = watch(ctx);
  drivers::DeviceState st;
  st.Platform = kPlatform;
  st.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  st.RouterFacts.emplace();
  if (!transport_) return base::Failf("not connected");
  // A command that ended with a status was answered, a refusal too; one whose end never came
  // back was lost on the way.
  drivers::Heard heard;
  auto vtysh = [&](std::string_view command) {
    Output o = transport_->vtysh(ctx, command);
    if (o.ok() || o.ExitStatus) {
      heard.Answer();
    } else {
      heard.Lost(base::Error(redactSecrets(o.Err->message())));
    }
    return o;
  };

  // A summary that cannot be read is not "no neighbours": the domain is left unobserved.
  Output sum = vtysh("show bgp vrf all summary json");
  NeighborMap merged;
  if (!sum.ok()) {
    st.NoteDomainError(drivers::kDomainBGPNeighbors,
                       base::Error(redactSecrets(sum.Err->message())));
  } else if (!ParseFRRBGPSummaryAllVRFsJSON(sum.Text, merged)) {
    st.NoteDomainErrorf(drivers::kDomainBGPNeighbors, "BGP summary is not JSON in a known form");
  } else {
    std::vector<drivers::BGPNeighborState> list;
    list.reserve(merged.size());
    for (auto& [_, s] : merged) list.push_back(std::move(s));
    st.BGPNeighbors = std::move(list);
  }
  if (Output v = vtysh("show version"); v.ok()) {
    if (auto f = versionFact(v.Text); !f.empty()) (*st.RouterFacts)["version"] = f;
  }
  Output cfg = vtysh("show running-config");
  Output ifs = vtysh("show interface json");
  // vtysh leaves a daemon that is not running out of "show running-config" without a word and
  // exits 0: with bgpd or zebra down the text lacks their lists, route maps and BGP blocks, and
  // would read as a router without them. The summary and the interface table say so.
  std::string down;
  if (notRunning(sum, "bgpd")) down = "bgpd";
  if (notRunning(ifs, "zebra")) down += down.empty() ? "zebra" : ", zebra";
  if (!cfg.ok() || !down.empty()) {
    base::Error e(!cfg.ok()
                      ? redactSecrets(cfg.Err->message())
                      : fmt::format("running configuration incomplete: {} not running", down));
    st.NoteDomainError(drivers::kDomainPolicyNames, e);
    st.NoteDomainError(drivers::kDomainPrefixLists, e);
  } else {
    st.PolicyNames = ParseFrrPolicyNames(cfg.Text);
    st.PrefixLists = ParseFrrPrefixListNames(cfg.Text);
    for (auto& [k, v] : ObservedConfigFrr(cfg.Text)) st.ObservedConfig[k] = std::move(v);
  }
  if (!ifs.ok()) {
    st.NoteDomainError(drivers::kDomainInterfaces, base::Error(redactSecrets(ifs.Err->message())));
  } else if (auto list = parseFRRInterfacesJSON(ifs.Text)) {
    st.Interfaces = std::move(*list);
  } else {
    st.NoteDomainErrorf(drivers::kDomainInterfaces, "interface table is not JSON");
  }
  // A connection that took the login and then lost every command reports no state, but why.
  return heard.Finish(std::move(st));
}

Result<std::string> Driver::GetRunningConfig(const Context& ctx, const drivers::ManagedScope&) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, "show running-config");
  if (!out.ok()) return base::Fail(*out.Err);
  return out.Text;
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope& scope) {
  if (!transport_) return base::Failf("not connected");
  auto running = GetRunningConfig(ctx, scope);
  if (!running) return base::Fail(running.error());
  drivers::DiffResult d{.Summary = "FRR diff check"};
  // vtysh drops comments, so the marker is rarely there: the artifact's managed objects all
  // being present also counts as no drift.
  bool inSync = running->find(kDriftMarker) != std::string::npos;
  if (!inSync) {
    const managedObjects want = enumerateManagedObjects(artifact.ConfigText);
    const managedObjects have = enumerateManagedObjects(*running);
    size_t named = 0;
    bool all = true;
    auto check = [&](const std::vector<std::string>& w, const std::vector<std::string>& h) {
      for (const auto& n : w) {
        ++named;
        if (std::find(h.begin(), h.end(), n) == h.end()) all = false;
      }
    };
    check(want.RouteMaps, have.RouteMaps);
    check(want.PrefixListsV4, have.PrefixListsV4);
    check(want.PrefixListsV6, have.PrefixListsV6);
    check(want.CommunityStandard, have.CommunityStandard);
    check(want.CommunityExpanded, have.CommunityExpanded);
    check(want.CommunityLarge, have.CommunityLarge);
    check(want.ASPathLists, have.ASPathLists);
    inSync = named > 0 && all;
  }
  d.HasDiff = !inSync;
  return d;
}

Result<drivers::HealthResult> Driver::HealthCheck(const Context& ctx) {
  auto w = watch(ctx);
  drivers::HealthResult h{.Healthy = true};
  if (!transport_) {
    h.Healthy = false;
    h.Errors.push_back("not connected");
    return h;
  }
  Output v = transport_->vtysh(ctx, "show version");
  if (!v.ok()) {
    h.Healthy = false;
    h.Errors.push_back(redactSecrets(fmt::format("show version failed: {}", v.Err->message())));
    return h;
  }
  if (auto f = versionFact(v.Text); !f.empty()) h.RouterFacts["version"] = f;
  h.RouterFacts["platform"] = kPlatform;
  return h;
}

Result<std::vector<std::string>> Driver::GetReceivedPrefixes(const Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out =
      transport_->vtysh(ctx, fmt::format("show bgp {} neighbor {} routes json", afi(peer), peer),
                        sshcmd::kMaxRouteOutput);
  if (!out.ok()) {
    return base::Fail(base::wrap(*out.Err, "vtysh show bgp routes for {}", peer));
  }
  auto list = ParseFRRRoutesJSON(out.Text);
  if (!list) return base::Failf("vtysh show bgp routes for {}: {}", peer, routeRefusal(out.Text));
  return std::move(*list);
}

Result<std::vector<std::string>> Driver::GetAdvertisedPrefixes(const Context& ctx,
                                                               const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(
      ctx, fmt::format("show bgp {} neighbor {} advertised-routes json", afi(peer), peer),
      sshcmd::kMaxRouteOutput);
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "vtysh show bgp advertised-routes"));
  auto list = ParseFRRAdvertisedRoutesJSON(out.Text);
  if (!list) return base::Failf("vtysh show bgp advertised-routes: {}", routeRefusal(out.Text));
  return std::move(*list);
}

Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const Context& ctx,
                                                             const std::string& peer) {
  auto w = watch(ctx);
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, fmt::format("show bgp neighbor {} json", peer));
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "vtysh show bgp neighbor"));
  return ParseFRRNeighborDetailJSON(out.Text, peer);
}

Result<DriverResult> Driver::ResetSession(const Context& ctx, const std::string& peer,
                                          const std::string& mode) {
  auto w = watch(ctx);
  DriverResult r{.Status = drivers::kStatusFailed};
  // A mode read wrongly could reset harder than asked: refused before anything is sent.
  auto how = drivers::ParseResetMode(mode, kPlatform);
  if (!how) {
    r.Errors.push_back(how.error().message());
    return base::Fail(drivers::WithPartial(how.error(), r));
  }
  if (!transport_) return base::Fail(drivers::WithPartial(base::Error("not connected"), r));
  const std::string cmd = *how == drivers::ResetMode::kSoft ? fmt::format("clear bgp {} soft", peer)
                                                            : fmt::format("clear bgp {}", peer);
  Output out = transport_->vtysh(ctx, cmd);
  if (!out.ok()) {
    r.Errors.push_back(out.Err->message());
    return base::Fail(drivers::WithPartial(*out.Err, r));
  }
  // vtysh exits 0 whether bgpd took the command or not: its answer is the verdict.
  const ClearAnswer answer = ReadClearBGPAnswer(out.Text);
  if (!answer.Refusal.empty()) {
    r.Errors.push_back(answer.Refusal);
    return base::Fail(drivers::WithPartial(base::Errorf("vtysh: {}", answer.Refusal), r));
  }
  r.Warnings = answer.Notices;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(fmt::format("FRR `{}` issued", cmd));
  return r;
}

Result<drivers::DiscoveredConfig> Driver::PullConfig(const Context& ctx) {
  auto w = watch(ctx);
  drivers::DiscoveredConfig d;
  d.CollectedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  d.Platform = kPlatform;
  if (!transport_) return base::Failf("not connected");
  Output out = transport_->vtysh(ctx, "show running-config");
  if (!out.ok()) return base::Fail(base::wrap(*out.Err, "show running-config"));
  // A daemon that is not running is missing from the text without a word (see CollectState).
  if (auto gone = daemonsGone(ctx)) {
    return base::Failf("show running-config: incomplete: required FRR daemon(s) not running: {}",
                       *gone);
  }
  auto [neighbors, groups] = parseBGP(out.Text);
  d.Neighbors = std::move(neighbors);
  d.PeerGroups = std::move(groups);
  d.Communities = parseCommunityLists(out.Text);
  d.PrefixLists = parsePrefixLists(out.Text);
  d.ASPathFilters = parseASPathLists(out.Text);
  d.Policies = parseRouteMaps(out.Text);
  d.Interfaces = parseInterfaces(out.Text);
  d.RawConfig = std::move(out.Text);
  return d;
}

}  // namespace nimbrook::frr
