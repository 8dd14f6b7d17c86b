// Configuration text: managed objects, their purge, comparing configurations, the restore load.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/driver_internal.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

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
  // Whole names: "zebra is not running" on the same output does not make zebra run.
  const auto words = base::Fields(out);
  std::vector<std::string> missing;
  for (const auto& d : want) {
    if (std::find(words.begin(), words.end(), d) == words.end()) missing.push_back(d);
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

std::optional<size_t> vtyLineLimit(std::string_view showVersion) {
  constexpr size_t kBuffered = 4095;
  std::optional<size_t> limit = kBuffered;
  bool found = false;
  eachLine(showVersion, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (found || !line.starts_with("FRRouting ")) return;
    found = true;
    line.remove_prefix(10);
    int major = 0, minor = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), major);
    if (ec != std::errc() || p == line.data() + line.size() || *p != '.') return;
    ++p;
    auto [q, ec2] = std::from_chars(p, line.data() + line.size(), minor);
    if (ec2 != std::errc() || q == p) return;
    if (major > 10 || (major == 10 && minor >= 6)) limit = std::nullopt;
  });
  return limit;
}

std::string overlongLine(std::string_view text, size_t limit) {
  size_t i = 0;
  for (size_t no = 1; i < text.size(); ++no) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl - i > limit) {
      return fmt::format("line {} ({} bytes): {}", no, nl - i,
                         base::Quote(redactSecrets(text.substr(i, std::min<size_t>(nl - i, 60)))));
    }
    i = nl + 1;
  }
  return "";
}

}  // namespace nimbrook::frr
