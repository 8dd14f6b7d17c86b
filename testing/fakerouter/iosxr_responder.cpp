#include "iosxr_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/files.h"

namespace nimbrook::fakerouter {

namespace {

std::string ns(std::string_view module) {
  return fmt::format("http://cisco.com/ns/yang/{}", module);
}

// The get-config filter element of a module, exactly as the client writes it.
std::string filter(std::string_view element, std::string_view module) {
  return fmt::format("<{} xmlns=\"{}\"/>", element, ns(module));
}

// An rpc-error as the router words a request its schema does not allow: error-info names the
// element, and there is no error-message.
std::string schemaError(std::string_view tag, std::string_view element) {
  return fmt::format(
      "<rpc-error><error-type>{}</error-type><error-tag>{}</error-tag>"
      "<error-severity>error</error-severity><error-info><bad-element>{}</bad-element>"
      "</error-info></rpc-error>",
      tag == "unknown-element" ? "protocol" : "application", tag, element);
}

NetconfReply replyOf(std::string body) {
  NetconfReply r;
  r.Body = std::move(body);
  return r;
}

std::string between(std::string_view s, std::string_view open, std::string_view close) {
  const size_t a = s.find(open);
  if (a == std::string_view::npos) return "";
  const size_t b = s.find(close, a + open.size());
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(a + open.size(), b - a - open.size()));
}

// The rollback action's module defines roll-back-configuration-last (count 1..100, mandatory;
// force a boolean; the leaves straight under the RPC element) and three RPCs naming a commit id.
// Any other element in its namespace is an RPC the router does not know.
std::optional<NetconfReply> judgeRollback(const std::string& req) {
  const std::string attr = fmt::format("xmlns=\"{}\"", ns("Cisco-IOS-XR-cfgmgr-rollback-act"));
  const size_t at = req.find(attr);
  if (at == std::string::npos) return std::nullopt;
  const size_t lt = req.rfind('<', at);
  const std::string element = req.substr(lt + 1, req.find_first_of(" \t\r\n", lt) - lt - 1);
  if (element == "roll-back-configuration" || element == "roll-back-configuration-to" ||
      element == "roll-back-configuration-to-exclude") {
    return std::nullopt;
  }
  if (element != "roll-back-configuration-last") {
    return replyOf(schemaError("unknown-element", element));
  }
  if (req.find("<input") != std::string::npos)
    return replyOf(schemaError("unknown-element", "input"));
  if (req.find("<count>") == std::string::npos) {
    return replyOf(schemaError("missing-element", "count"));
  }
  const std::string count = between(req, "<count>", "</count>");
  const bool digits = !count.empty() && count.size() <= 3 &&
                      count.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(count) < 1 || std::stoi(count) > 100) {
    return replyOf(schemaError("invalid-value", "count"));
  }
  if (req.find("<force") != std::string::npos) {
    const std::string force = between(req, "<force>", "</force>");
    if (force != "true" && force != "false") return replyOf(schemaError("invalid-value", "force"));
  }
  return std::nullopt;
}

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The router's exec parser for "clear bgp": "clear bgp {ipv4|ipv6} unicast <address> [soft]".
// Anything else it refuses under a caret, in the result text, as its terminal would.
std::optional<NetconfReply> judgeClear(const std::string& req) {
  if (req.find("<cli-exec") == std::string::npos) return std::nullopt;
  std::string cmd = between(req, "<command>", "</command>");
  for (const auto& [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t i = cmd.find(from); i != std::string::npos; i = cmd.find(from, i + 1)) {
      cmd.replace(i, std::string_view(from).size(), to);
    }
  }
  if (!cmd.starts_with("clear bgp ")) return std::nullopt;
  std::vector<std::pair<size_t, std::string>> words;  // offset, word
  for (size_t i = 0; i < cmd.size();) {
    const size_t end = std::min(cmd.find(' ', i), cmd.size());
    if (end > i) words.emplace_back(i, cmd.substr(i, end - i));
    i = end + 1;
  }
  size_t bad = 0;  // the first word the parser cannot take; 0: none
  if (words.size() < 5) {
    bad = words.size();
  } else if (words[2].second != "ipv4" && words[2].second != "ipv6") {
    bad = 2;
  } else if (words[3].second != "unicast") {
    bad = 3;
  } else if (!isAddress(words[4].second)) {
    bad = 4;
  } else if (words.size() > 6 || (words.size() == 6 && words[5].second != "soft")) {
    bad = 5;
  }
  if (bad == 0) return std::nullopt;
  const size_t column = bad < words.size() ? words[bad].first : cmd.size();
  return replyOf(fmt::format(
      "<result xmlns=\"{}\">\nThu Jan  1 00:00:00.000 UTC\n{}^\n% Invalid input detected at "
      "'^' marker.\n</result>",
      ns("Cisco-IOS-XR-cli-act"), std::string(column, ' ')));
}

// The routing-policy objects the router runs beyond its fixture: what commits loaded, shared by
// every session of one responder, as a router's running configuration is.
struct rplKind {
  std::string_view group, entry, nameTag;
};
constexpr rplKind kRPLKinds[] = {
    {"route-policies", "route-policy", "route-policy-name"},
    {"prefix-sets", "prefix-set", "set-name"},
    {"community-sets", "community-set", "set-name"},
    {"large-community-sets", "large-community-set", "set-name"},
    {"as-path-sets", "as-path-set", "set-name"},
};

// Each "<entry>...</entry>" element of one kind in text, keyed by its name.
std::vector<std::pair<std::string, std::string>> rplEntries(std::string_view text,
                                                            const rplKind& k) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string open = fmt::format("<{}>", k.entry), close = fmt::format("</{}>", k.entry);
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at);
    if (end == std::string_view::npos) break;
    std::string element(text.substr(at, end + close.size() - at));
    std::string name =
        between(element, fmt::format("<{}>", k.nameTag), fmt::format("</{}>", k.nameTag));
    out.emplace_back(std::move(name), std::move(element));
    at = end + close.size();
  }
  return out;
}

class xrPolicyStore {
 public:
  using Objects = std::map<std::string, std::string>;  // "entry name" -> element
  // The running routing-policy reply: the fixture's, each committed object in place of the
  // fixture's one of that name or added to its group.
  std::string Render(std::string body) {
    std::lock_guard lk(mu_);
    for (const rplKind& k : kRPLKinds) {
      for (const auto& [key, element] : running_) {
        if (!key.starts_with(std::string(k.entry) + " ")) continue;
        const std::string name = key.substr(k.entry.size() + 1);
        bool replaced = false;
        for (const auto& [have, old] : rplEntries(body, k)) {
          if (have != name) continue;
          body.replace(body.find(old), old.size(), element);
          replaced = true;
          break;
        }
        if (replaced) continue;
        const std::string close = fmt::format("</{}>", k.group);
        if (size_t at = body.find(close); at != std::string::npos) {
          body.insert(at, element);
          continue;
        }
        const std::string wrapped = fmt::format("<{}>{}{}", k.group, element, close);
        const bool isSet = k.group != "route-policies";
        size_t at = body.find(isSet ? "</sets>" : "</routing-policy>");
        if (at != std::string::npos) {
          body.insert(at, wrapped);
        } else if ((at = body.find("</routing-policy>")) != std::string::npos) {
          body.insert(at, "<sets>" + wrapped + "</sets>");
        }
      }
    }
    return body;
  }
  bool Changed() {
    std::lock_guard lk(mu_);
    return !running_.empty() || !history_.empty();
  }
  void Commit(const Objects& candidate) {
    std::lock_guard lk(mu_);
    history_.push_back(running_);
    for (const auto& [k, v] : candidate) running_[k] = v;
  }
  void RollBackLast() {
    std::lock_guard lk(mu_);
    if (history_.empty()) return;
    running_ = std::move(history_.back());
    history_.pop_back();
  }

 private:
  std::mutex mu_;
  Objects running_;               // guarded by mu_
  std::vector<Objects> history_;  // guarded by mu_; before each commit
};

// One session's candidate: routing-policy objects its edit-configs loaded, committed into the
// store by <commit/>, dropped by <discard-changes/>.
std::function<std::optional<NetconfReply>(const std::string&)> policySession(
    std::shared_ptr<xrPolicyStore> store, std::string fixtureBody) {
  auto candidate = std::make_shared<xrPolicyStore::Objects>();
  return [store, candidate, fixtureBody = std::move(fixtureBody)](
             const std::string& req) -> std::optional<NetconfReply> {
    const std::string rpl = ns("Cisco-IOS-XR-policy-repository-cfg");
    if (req.find("<edit-config") != std::string::npos && req.find(rpl) != std::string::npos) {
      for (const rplKind& k : kRPLKinds) {
        for (auto& [name, element] : rplEntries(req, k)) {
          (*candidate)[fmt::format("{} {}", k.entry, name)] = std::move(element);
        }
      }
    } else if (req.find("<discard-changes/>") != std::string::npos) {
      candidate->clear();
    } else if (req.find("<commit/>") != std::string::npos) {
      store->Commit(*candidate);
      candidate->clear();
    } else if (req.find("<roll-back-configuration-last") != std::string::npos) {
      store->RollBackLast();
    } else if (req.find("<get-config") != std::string::npos &&
               req.find(filter("routing-policy", "Cisco-IOS-XR-policy-repository-cfg")) !=
                   std::string::npos &&
               store->Changed()) {
      return replyOf(store->Render(fixtureBody));
    }
    return std::nullopt;
  };
}

}  // namespace

std::function<std::optional<NetconfReply>(const std::string&)> IosXrJudge() {
  return [](const std::string& req) -> std::optional<NetconfReply> {
    if (auto r = judgeRollback(req)) return r;
    return judgeClear(req);
  };
}

std::string IosXrFixtureDir() { return NB_IOSXR_FIXTURE_DIR; }

const std::vector<IosXrFixture>& IosXrFixtures() {
  static const std::vector<IosXrFixture> kTable = {
      {"<process-info/>", "bgp-oper-summary.xml"},
      {"<neighbor-address>", "bgp-oper-received.xml"},
      {ns("Cisco-IOS-XR-ipv4-bgp-oper"), "bgp-oper-neighbors.xml"},
      {filter("system-time", "Cisco-IOS-XR-shellutil-oper"), "version.xml"},
      {filter("routing-policy", "Cisco-IOS-XR-policy-repository-cfg"), "routing-policy.xml"},
      {filter("router-static", "Cisco-IOS-XR-ip-static-cfg"), "router-static.xml"},
      {filter("ipv4-acl-and-prefix-list", "Cisco-IOS-XR-ipv4-acl-cfg"), "ipv4-acl.xml"},
      {filter("ipv6-acl-and-prefix-list", "Cisco-IOS-XR-ipv6-acl-cfg"), "ipv6-acl.xml"},
      {filter("interface-configurations", "Cisco-IOS-XR-ifmgr-cfg"),
       "interface-configurations.xml"},
      {filter("mpls-ldp", "Cisco-IOS-XR-mpls-ldp-cfg"), "mpls-ldp.xml"},
      {filter("rsvp", "Cisco-IOS-XR-ip-rsvp-cfg"), "rsvp.xml"},
      {filter("ospf", "Cisco-IOS-XR-ipv4-ospf-cfg"), "ospf.xml"},
      {filter("ospfv3", "Cisco-IOS-XR-ipv6-ospfv3-cfg"), "ospfv3.xml"},
      {filter("isis", "Cisco-IOS-XR-clns-isis-cfg"), "isis.xml"},
      {filter("bgp", "Cisco-IOS-XR-ipv4-bgp-cfg"), "bgp-cfg.xml"},
      {filter("vrfs", "Cisco-IOS-XR-infra-rsi-cfg"), "vrfs.xml"},
  };
  return kTable;
}

base::Result<std::string> ReadIosXrFixture(std::string_view file, const std::string& dir) {
  return base::ReadFile(dir + "/" + std::string(file));
}

std::vector<std::string> IosXrCapabilities() {
  std::vector<std::string> caps = {
      std::string(kBase10),
      std::string(kBase11),
      "urn:ietf:params:netconf:capability:candidate:1.0",
      "urn:ietf:params:netconf:capability:validate:1.1",
      "urn:ietf:params:netconf:capability:rollback-on-error:1.0",
  };
  const std::pair<std::string_view, std::string_view> modules[] = {
      {"Cisco-IOS-XR-ipv4-bgp-cfg", "2023-03-01"},
      {"Cisco-IOS-XR-policy-repository-cfg", "2022-09-08"},
      {"Cisco-IOS-XR-ifmgr-cfg", "2021-11-10"},
      {"Cisco-IOS-XR-ip-static-cfg", "2020-01-29"},
      {"Cisco-IOS-XR-ipv4-bgp-oper", "2023-01-12"},
  };
  for (const auto& [m, rev] : modules) {
    caps.push_back(fmt::format("{}?module={}&amp;revision={}", ns(m), m, rev));
  }
  return caps;
}

base::Result<NetconfOptions> IosXrNetconf(const std::string& dir) {
  NetconfOptions opts;
  opts.SessionID = "2718";
  opts.Capabilities = IosXrCapabilities();
  for (const auto& f : IosXrFixtures()) {
    auto body = ReadIosXrFixture(f.File, dir);
    if (!body) return base::Fail(base::wrap(body.error(), "fixture {}", f.File));
    NetconfReply r;
    r.Match = f.Match;
    r.Body = std::move(*body);
    opts.Replies.push_back(std::move(r));
  }
  // A command the exec parser took: the router's time stamp, then nothing more.
  NetconfReply exec;
  exec.Match = "<cli-exec";
  exec.Body = fmt::format("<result xmlns=\"{}\">\nThu Jan  1 00:00:00.000 UTC\n</result>",
                          ns("Cisco-IOS-XR-cli-act"));
  opts.Replies.push_back(std::move(exec));
  auto policyFixture = ReadIosXrFixture("routing-policy.xml", dir);
  if (!policyFixture) return base::Fail(base::wrap(policyFixture.error(), "fixture"));
  auto store = std::make_shared<xrPolicyStore>();
  opts.Session = [store, body = std::move(*policyFixture)] {
    auto judge = IosXrJudge();
    auto policies = policySession(store, body);
    return [judge, policies](const std::string& req) -> std::optional<NetconfReply> {
      if (auto r = judge(req)) return r;
      return policies(req);
    };
  };
  return opts;
}

std::string IosXrRPCError(std::string_view message) {
  return fmt::format(
      "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
      "<error-severity>error</error-severity><error-message xml:lang=\"en\">{}</error-message>"
      "</rpc-error>",
      message);
}

}  // namespace nimbrook::fakerouter
